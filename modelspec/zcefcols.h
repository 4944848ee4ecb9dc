// Column values of constructed effects (modelspec/zcefcols.cpp).
#pragma once
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"

// zcefcols: the column values of one constructed effect for the current
// observation, into its evalues.
void zcefcols(DesignCtx *dc, EftVar *ev);
