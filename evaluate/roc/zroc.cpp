// ROC and AUC requests (kinds 3 to 8 of the request chain).
// XXX placeholder: the time-dependent ROC driver is not built yet.
#include "evaluate/roc/zroc.h"
#include "base/zplace.h"

int zroc(ModInstance *, AnalysisReq *) { return zplaceholder("zroc"); }
