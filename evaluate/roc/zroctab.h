// ROC curves of a curve request (evaluate/roc/zroctab.cpp): the "ROCCurve"
// table (`zroctab`), the plots (`zrocplot`, declared in zroc.h) and the
// ROC-point data set (`zrocds`, zroc.h), all read from the CurvePt points
// the curve estimator wrote; and the output data-set pieces the AUC data
// set shares.
#pragma once
#include <cstdint>
#include "abi/rqdata.h"
#include "evaluate/roc/zroc.h"

// Forms of the "ROCCurve" table.
enum ROCTAB_FORM : int {
    ROCTAB_ONE   = 0,   // one time: columns At, FN, TP
    ROCTAB_PANEL = 2,   // a panel: FN1, TP1, At1, ... per time of the panel
};

// zroctab: the "ROCCurve" table. Form ROCTAB_ONE writes the time at
// 0-based position first (title null: none); ROCTAB_PANEL the times at
// 1-based positions first .. last under title. One row per value of each
// column (the curve's (0, 0) and (1, 1) corners are not rows); a missing
// sensitivity or specificity shows as a missing TP or FN (FN is never
// computed from a missing specificity). Returns 1 without an EvalContext,
// column trees, requested-time tree or columns, with positions outside
// 0 .. nreq - 1, or when a buffer cannot be allocated (505/72); else 0
// (also when the no-tables byte suppresses the table).
int zroctab(ModInstance *mi, RocState *rs, int form, int32_t first, int32_t last, RqStr *title);
// zroctab with the accepted times (zroctimes) and their width Wt
// (zroctimew) given, as the plots make them once for all their tables.
int zroctabt(ModInstance *mi, RocState *rs, int form, int32_t first, int32_t last, RqStr *title, const double *times,
             int wt);

// The time of every accepted position (the walk of reqtree), from the
// request pool; null (505/72) when it cannot be allocated or there is none.
double *zroctimes(RocState *rs);

// Wt: the longest "%g" text of the accepted times, at least 5.
int zroctimew(const double *times, int32_t n);

// Pieces of the instance's output data sets (the AUC data set, the ROC
// points), made once per instance with their cells in pool A:
// zrocdsnew: the data set of nvars variables plus the BY variables of the
// scoring data (FitModel +0x20), whose definitions come first (zcopyvars);
// a failing copy is reported (rqmsgrc) and the data set goes on without them.
RqOutDs *zrocdsnew(ModInstance *mi, void *outds, int nvars);
// zrocdsvar: a cleared descriptor with name, label and type, bound to cell.
int zrocdsvar(RqOutDs *ds, RqVarDesc *d, const char *name, const char *label, int lablen, int type, int len, void *cell);
// zrocdstime: the time variable of the EvalContext as its own descriptor
// ("Time" without one), bound to cell.
int zrocdstime(RqOutDs *ds, RqVarDesc *d, const EvalContext *ec, double *cell);
// zrocdsemit: write one observation of the bound cells (the data set's own
// write routine, else rqdsput), then hand the output target's status for it
// to the host when it is nonzero or the target asks for every status.
void zrocdsemit(RqOutDs *ds, void *outds);
