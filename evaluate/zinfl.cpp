// Influence of the estimates of the model sources.
// XXX placeholder: the influence rows are not built yet.
#include "evaluate/zconc.h"
#include "frame/zplace.h"

int zinfl(ModInstance *) { return zplaceholder("zinfl"); }
