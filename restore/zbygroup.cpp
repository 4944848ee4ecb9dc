// Stored sources at run time: matching the scoring BY group, loading a
// stored group's estimates, the "StoreInfo" table, and what the run driver
// asks of a StoreState.
// XXX placeholder: the item-store restore is not built yet. No StoreState can
// exist before it is; without one the answers are "nothing set".
#include "restore/zbygroup.h"
#include "base/zplace.h"

int zbymatch(ModInstance *) { return zplaceholder("zbymatch"); }
int zparmload(ModInstance *) { return zplaceholder("zparmload"); }
void zstoreinfo(ModInstance *) { zplaceholder("zstoreinfo"); }

uint32_t zstoreflags(const StoreState *st)
{
    if (!st) return 0;
    zplaceholder("zstoreflags");
    return ZSTF_QUIET;  // a store this build cannot read is unusable
}

const char *zstorename(const StoreState *st, int *plen)
{
    *plen = 0;
    if (st) zplaceholder("zstorename");
    return nullptr;
}
