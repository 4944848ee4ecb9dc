// The item methods onputitem and onfreeitem: the fitted estimates and
// covariance handed over into the FitModel's holders (restore/zhold.h; the
// rules H1-H3 cited are there).
#include "frame/zitem.h"
#include <cstring>
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "base/zmem.h"
#include "evaluate/zeval.h"
#include "restore/zhold.h"

// zputitem (onputitem): kind 2 or 3; data the caller's doubles; mode 'L'
// gives the buffer to the holder, 1 makes a copy, any other character lends
// it. Returns 0, or 13 for another kind, no FitModel, no design context or
// p = 0 (H1). A copy that cannot be allocated runs the mandatory-block
// protocol (step code 1016) and still returns 0; the holder then holds nothing.
int zputitem(ModInstance *mi, int kind, double *data, int mode)
{
    ParmHolder **slot = zholdslot(mi, kind);
    if (!slot) return ZRC_NOCTX;
    DesignCtx *dc = mi->fit && mi->fit->dctx ? mi->fit->dctx : mi->curdctx;  // H1
    if (!dc) return ZRC_NOCTX;
    int32_t n = zholdcount(kind, dc->design ? dc->design->ncols : 0);
    if (n == 0) return ZRC_NOCTX;
    ParmRequest r{};
    r.mode = PRQMODE_PUT;
    r.kind = kind;
    r.count = n;
    r.elemsize = int32_t(sizeof(double));
    r.copy = mode == HOLDMODE_COPY;
    r.data = data;
    zholdset(mi, *slot, &r, mode == HOLDMODE_TAKE);
    return ZRC_OK;
}

// zfreeitem (onfreeitem): frees the buffer the FitModel's holder of the kind
// owns, zeroes the holder, and clears the evaluation context's flag and
// pointer of the kind. Another kind, or no holder, leaves the holders alone.
// Returns 0.
int zfreeitem(ModInstance *mi, int kind)
{
    ParmHolder **slot = zholdslot(mi, kind);
    if (!slot) return ZRC_OK;
    if (ParmHolder *h = *slot) {
        if (h->owns && h->data) zfree(mi->poolb, h->data);
        std::memset(static_cast<void *>(h), 0, sizeof *h);
    }
    if (mi->ectx) zevalparmclr(mi, kind);
    return ZRC_OK;
}

