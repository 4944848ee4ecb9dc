// The integrated AUC (evaluate/roc/ziauc.cpp): AUC(t) of one prediction
// column over the event times up to a time limit, each weighted by the
// Kaplan-Meier probability mass of its time; and the "IAUC" table.
#pragma once
#include <cstdint>
#include "evaluate/roc/zroc.h"

// ziauc: the integrated AUC of column col over the TimeNodes of tree with
// time <= limit, from the estimates of their source cells (total frequency
// totfreq). Walking up with S = 1 and Y = totfreq:
//   I1 a node without events (or with Y <= 0) leaves S unchanged: no 0/0
//      at trailing frequency-0 times;
//   I2 a node with events has mass w = S - S(1 - d/Y);
//   I3 a missing AUC(t), or a node without cells, counts as 0 with its
//      full mass (it lowers the integrated value);
//   I4 no mass at all (a limit below the first event time, no events)
//      gives 0.5.
// Returns sum(a w) / sum(w). With mass non-null, mass[j] receives the mass
// of the j-th node walked (0 for nodes without events); mass holds one
// entry per node of the tree.
double ziauc(RqAvlTree *tree, int32_t col, int64_t totfreq, double limit, double *mass = nullptr);
