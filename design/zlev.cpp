// Levelization driver of a covariate-subset design.
// XXX placeholder: the levelization driver is not built yet.
#include "design/zlev.h"
#include "base/zplace.h"

int zlev(DesignCtx *) { return zplaceholder("zlev"); }
