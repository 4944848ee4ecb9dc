// The Recursive estimator of AUC(t) (evaluate/roc/zrec.cpp): one sweep
// through time per column with two counting trees over the ranks; the
// derivation, the fast form and a worked example are in
// evaluate/roc/NOTES.md. zrocrec (codes 0, 4 and 10) is declared in zroc.h.
#pragma once
#include <cstdint>
#include "evaluate/roc/zroc.h"

// zrecsweep: the Recursive AUC of column col at every time-point node with
// cells (source cell col: acc / ((1 - S) S) when that is positive and acc >
// 0, else missing); with curves also the ROC points of every LevelNode
// (CurvePt[walk index of the node]; missing where S <= 0 or 1 - S <= 0).
// Returns 0; 1 out of memory or a column without values (505/72); 3 or 9
// a block that cannot be read.
int zrecsweep(RocState *rs, int32_t col, int32_t curves);
