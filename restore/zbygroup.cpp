// Stored sources at run time: matching the scoring BY group and the
// "StoreInfo" table (built with BY groups of stored models), and what the
// run driver asks of a StoreState.
#include "restore/zbygroup.h"
#include "base/zplace.h"
#include "restore/zstore.h"

int zbymatch(ModInstance *) { return zplaceholder("zbymatch"); }

uint32_t zstoreflags(const StoreState *st)
{
    if (!st) return 0;
    uint32_t f = 0;
    if (st->quiet) f |= ZSTF_QUIET;
    if (st->nbyvars > 0) f |= ZSTF_BYVARS;
    if (st->storeinfo) f |= ZSTF_STOREINFO;
    return f;
}

const char *zstorename(const StoreState *st, int *plen)
{
    *plen = st ? st->storenamelen : 0;
    return st ? st->storename : nullptr;
}
