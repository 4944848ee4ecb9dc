// Survival-distribution pairs: the negative log-likelihood contribution and
// its derivatives for the TORVEXA error distributions (numeric/zsurvdist.cpp).
#pragma once
#include "abi/rqsource.h"

// zdistpair: the pair of a DIST_CODE. Returns 0, or 3 with both null.
int zdistpair(int dist, SurvDistFn *nll, SurvDistFn *der);
