// zlev: the levelization driver of a design that is described but not fitted
// (design/zlev.cpp).
#pragma once
#include "abi/rqdctx.h"

int zlev(DesignCtx *dc);
