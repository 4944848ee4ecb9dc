// What the run driver asks of a stored source's StoreState (the BY groups
// themselves: restore/zby.cpp).
#include "restore/zbygroup.h"
#include "restore/zstore.h"

uint32_t zstoreflags(const StoreState *st)
{
    if (!st) return 0;
    uint32_t f = 0;
    if (st->quiet) f |= ZSTF_QUIET;
    if (st->nbyvars > 0 && !st->byorder) f |= ZSTF_BYVARS;  // after 1054/372 the groups go in order
    if (st->storeinfo) f |= ZSTF_STOREINFO;
    return f;
}

const char *zstorename(const StoreState *st, int *plen)
{
    *plen = st ? st->storenamelen : 0;
    return st ? st->storename : nullptr;
}
