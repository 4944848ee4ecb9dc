// Uno's concordance and its perturbation resampling.
// XXX placeholder: Uno's counts and resampled standard errors are not built yet.
#include "evaluate/conc/zuno.h"
#include "base/zplace.h"

int zunopr(ConcState *, int32_t, double *) { return zplaceholder("zunopr"); }
int zunorsmp(ConcState *, ConcRow *) { return zplaceholder("zunorsmp"); }
