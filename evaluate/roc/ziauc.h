// The integrated AUC (evaluate/roc/ziauc.cpp): AUC(t) of one prediction
// column over the event times up to a time limit, each weighted by the
// Kaplan-Meier probability mass of its time; and the "IAUC" table.
#pragma once
#include <cstdint>
#include "evaluate/roc/zroc.h"

// What ziauc left out: the event times (time <= limit, positive mass) whose
// AUC(t) is missing, and their Kaplan-Meier mass.
struct IaucLeft {
    int32_t ntimes;   // event times left out
    double mass;      // their summed Kaplan-Meier mass (of 1)
};

// ziauc: the integrated AUC of column col over the TimeNodes of tree with
// time <= limit, from the estimates of their source cells (total frequency
// totfreq): the mean of AUC(t) over the event times where it is defined,
// each weighted by its Kaplan-Meier mass. Walking up with S = 1 and
// Y = totfreq:
//   I1 a node without events (or with Y <= 0) leaves S unchanged: no 0/0
//      at trailing frequency-0 times;
//   I2 a node with events has mass w = S - S(1 - d/Y);
//   I3 a missing AUC(t), or a node without cells, is left out of both sums
//      (its time and mass are counted in *left);
//   I4 no event time with a defined AUC(t) (a limit below the first event
//      time, no events, every AUC(t) missing) gives the missing value.
// Returns sum(a w) / sum(w) over the defined times. With mass non-null,
// mass[j] receives the mass of the j-th node walked (0 for nodes without
// events); mass holds one entry per node of the tree. With left non-null,
// *left receives what was left out.
double ziauc(RqAvlTree *tree, int32_t col, int64_t totfreq, double limit, double *mass = nullptr,
             IaucLeft *left = nullptr);
