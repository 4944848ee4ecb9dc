// zroc: the time-dependent ROC and AUC request driver (kinds 3 to 8).
#pragma once
#include "abi/rqmodule.h"
#include "abi/rqreq.h"

int zroc(ModInstance *mi, AnalysisReq *req);
