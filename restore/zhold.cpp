// Parameter holders and the item methods (onputitem, onfreeitem).
// XXX placeholder: the holders are not built yet.
#include "frame/zinst.h"
#include "frame/zplace.h"

int zputitem(ModInstance *, int, double *, int) { return zplaceholder("onputitem"); }
int zfreeitem(ModInstance *, int) { return zplaceholder("onfreeitem"); }
