// Run driver and evaluation context (onrun).
// XXX placeholder: the run driver is not built yet.
#include "frame/zinst.h"
#include "frame/zplace.h"
#include "restore/zhold.h"

int zrun(ModInstance *, int) { return zplaceholder("onrun"); }
void zevalclr(ModInstance *) { zplaceholder("zevalclr"); }
void zevalparmclr(ModInstance *, int) { zplaceholder("zevalparmclr"); }
