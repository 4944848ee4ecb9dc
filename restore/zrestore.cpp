// Stored-model sources: zrestore opens the store a ROC statement names and
// restores its model; zstorecreator gives the store's "CreatedBy" text.
// XXX placeholder: the item-store restore is not built yet.
#include "restore/zrestore.h"
#include "base/zplace.h"

int zrestore(ModInstance *, RqStmt *) { return zplaceholder("zrestore"); }

const char *zstorecreator(const StoreState *, int *plen)
{
    zplaceholder("zstorecreator");
    if (plen) *plen = 0;
    return nullptr;
}
