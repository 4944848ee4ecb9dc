// Constructed-effect preparation at data time (modelspec/zcefprep.cpp) and
// the labels of constructed-effect columns (modelspec/zcefcols.cpp).
#pragma once
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"

// zcefprep: prepares the data-dependent parts of the constructed effects of
// dc's design, in this order: 1. the percentile files (zsplpctl); 2. the
// standardization pass (stdacc, stdaccw); 3. the lag subject trees of
// lagtabs, renumbered in key order; 4. per record: union columns, labels and
// level maps; collection and lag column counts; spline knots (zsplknots,
// zspltpknots); polynomial centres and scales (a scale of 0 becomes 1); lag
// period tables (not with MDFLAG_ALTDATA; sets the design's ready byte);
// value arrays. Data-time arrays come from the context's allocator.
// Returns 0; 1 a block could not be had (505/72 sent); 3 percentile files or
// knots failed, or the standardization pass could not start (174/99); 4
// polynomial statistics missing (174/70, 174/71); 5 a lag table failed
// (174/77, 78, 79, 82, 83, 92; 174/99 when its pass could not start). The
// first failure ends it.
int zcefprep(DesignCtx *dc);

// zceflabels: the column labels of one constructed effect (elabels, lablens,
// maxlablen, ecols entries from the context's allocator); nothing when
// elabels already exists. Collection: the continuous members' names, then
// name:level for each labelled level of each CLASS member; spline: k, or
// name:k with more than one variable, none with splitcols; a split
// polynomial term: one empty label; lag: the level labels. Level labels are
// OEFF%d, OREF%d, POLY%d, OPOLY%d, OORD%d, OBATH%d (level + 1) under those
// codings, else the formatted text without trailing blanks; under full rank
// the last level gets none. Returns 0, or 1 when a block cannot be had.
int zceflabels(DesignCtx *dc, EftVar *ev);
