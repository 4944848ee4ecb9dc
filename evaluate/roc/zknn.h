// The KM and NNE estimators of AUC(t) (evaluate/roc/zknn.cpp): one upward
// sweep of the blocks per column serves every time point; the fast forms
// and a worked example are in evaluate/roc/NOTES.md. zrocknn (codes 2 and
// 8) is declared in zroc.h.
#pragma once
#include <cstdint>
#include "evaluate/roc/zroc.h"

// zknncount: the NNE window count G = floor(span * totfreq + 1e-8 + 0.5), or
// floor(span * totfreq + 1e-8) with span rounding; a span that is not
// finite or below 0 gives 0.
int64_t zknncount(double span, int64_t totfreq, uint8_t spanround);

// zknnsweep: the KM (nne 0) or NNE (nne 1) AUC of column col at every
// time-point node with cells of the request, in one sweep over the blocks.
// With out (one double per node with cells, ascending time) the AUCs go
// there: KM min(1, area), NNE the area, missing where they are undefined
// (KM S(t) <= 0, NNE Smix <= 0 or >= 1). Without out, source cell col of
// each node gets the AUC when it is positive, else missing. Mode 2 also
// writes the ROC points of every LevelNode (CurvePt[tpos]; missing where
// the AUC is undefined). Returns 0; 1 out of memory (505/72) or a column
// without values; 3 or 9 a block that cannot be read.
int zknnsweep(RocState *rs, int32_t col, int32_t nne, double span, uint8_t spanround, int32_t mode, double *out);

// zaucknn: the same computation for one column at one time (ac->time,
// ac->tpos for mode 2; ac->nne, ac->span, ac->spanround). Sets ac->result
// (missing where undefined or on a failure); the caller judges positivity.
void zaucknn(AucCall *ac);
