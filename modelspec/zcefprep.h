// XXX placeholder until the constructed-effect preparation lands: zcefprep
// and zceflabels with the signatures of their own headers.
#pragma once
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"

int zcefprep(DesignCtx *dc);
int zceflabels(DesignCtx *dc, EftVar *ev);
