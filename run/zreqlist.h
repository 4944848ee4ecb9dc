// Analysis requests: the chain of AnalysisReq records that zreqlist builds
// from the procedure's RocOptions, one per table, plot or data set asked
// for. The run driver executes them in chain order: kinds 1 and 2 by the
// concordance driver, kinds 3 to 8 by the time-dependent ROC driver.
#pragma once
#include "abi/rqmodule.h"
#include "abi/rqreq.h"

// zreqlist: builds the request chain from the instance's RocOptions (see
// run/zreqlist.cpp for the order and the refusals) and writes two
// corrections back into them (NNE span 0 -> 0.05; standard errors or
// confidence limits cleared where the ties code rules them out).
// Returns the head of the chain, or null: no RocOptions, nothing asked for,
// or an allocation failure (505/72; the run then has no requests).
AnalysisReq *zreqlist(ModInstance *mi);
