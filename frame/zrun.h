// onrun (frame/zrun.cpp) and the routines of other subsystems it calls.
#pragma once
#include "abi/rqreq.h"
#include "design/zlev.h"
#include "evaluate/conc/zconc.h"
#include "evaluate/roc/zroc.h"
#include "evaluate/zpredpass.h"
#include "restore/zby.h"
#include "restore/zparms.h"
#include "restore/zstore.h"

int zrun(ModInstance *mi, int keep);                   // onrun
// The "StoreInfo" table of the current stored source: the run's output table
// handed to the restore's writer (frame/zstinfo.cpp; restore/zstinfo.h).
void zstoreinfo(ModInstance *mi);
// The request chain of an instance whose first run built no request (kind 0, alone).
extern AnalysisReq zreqnone;

// The routines of other subsystems that onrun and the data pass call, in one
// table; the tests' internal library can stand its own in. The defaults are
// the module's.
struct ZRunCalls {
    int (*conc)(ModInstance *mi, AnalysisReq *req);       // concordance (kinds 1, 2)
    int (*roc)(ModInstance *mi, AnalysisReq *req);        // ROC and AUC (kinds 3 to 8)
    int (*bymatch)(ModInstance *mi);                      // stored BY group of the scoring group
    int (*parmload)(ModInstance *mi);                     // stored estimates and covariance
    void (*storeinfo)(ModInstance *mi);                   // the "StoreInfo" table
    uint32_t (*storeflags)(const StoreState *st);         // ZSTF bits; 0 without a store
    int (*lev)(DesignCtx *dc);                            // levelization of a subset design
    int (*predpass)(ModInstance *mi, RqStmt *model);      // the data pass
};
extern const ZRunCalls zruncalls_default;
#ifdef KV_SEAMS
extern ZRunCalls zruncalls;           // test seam, in the tests' internal library only
#define ZRUNCALL(fn) zruncalls.fn
#else
#define ZRUNCALL(fn) zruncalls_default.fn
#endif
