// Influence of the estimates of the model sources.
// XXX placeholder: the influence rows are not built yet.
#include "evaluate/zinfl.h"
#include "base/zplace.h"

int zinfl(ModInstance *) { return zplaceholder("zinfl"); }
