// Stored-model sources: the release at onterm, BY-group advance, ongetitem.
// XXX placeholder: the item-store restore is not built yet.
#include "restore/zstore.h"
#include "base/zplace.h"

// Only stored sources hold anything to release here, and none can exist
// before the restore is built: nothing to do.
void zsrcrelease(ModInstance *) {}
int zbynext(ModInstance *) { return zplaceholder("zbynext"); }
int zpassnomodel(ModInstance *) { return zplaceholder("zpassnomodel") != 0; }
int zgetitem(ModInstance *, ParmRequest *) { return zplaceholder("ongetitem"); }
