// Column values of constructed effects (modelspec/zcefcols.cpp; the labels,
// zceflabels, are declared in modelspec/zcefprep.h).
#pragma once
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"

// zcefcols: the column values of one prepared constructed effect for the
// current observation (levidx, contvals and curlag as zobsstat left them),
// into its evalues, or into the value array of the record grpfirst for a
// record with sharesvals (computed once per observation: valsdone). Union:
// the members' weights (or 1) at their levels' columns, wsum, normalized
// with wnormalize (a sum within 1.11e-12 of 0 gives zeros); collection: the
// continuous values, then per CLASS member its caller vector, coded vector
// (full rank) or indicator; spline: B-spline basis (zbspline), truncated
// power or natural columns; polynomial: the products of the standardized
// values, missing when a factor is; lag: zeros in the first nlag periods,
// missing values without a lagged level, else the lagged level's coded
// vector or indicator. Allocates nothing.
void zcefcols(DesignCtx *dc, EftVar *ev);
