// Levelization driver of a covariate-subset design.
// XXX placeholder: the levelization driver is not built yet.
#include "evaluate/zeval.h"
#include "frame/zplace.h"

int zlev(DesignCtx *) { return zplaceholder("zlev"); }
