// Parameter holders and the item methods onputitem and onfreeitem.
//
// A holder (ParmHolder, 32 bytes, pool B) points at the doubles of one kind:
// the estimates (kind 2) or the packed covariance (kind 3). It either lends
// a buffer (owns 0) or owns one in pool B (owns 1) and frees it when it is
// replaced or released. Rules the routines below cite:
//   H1 the count follows p, the ncols of the current design context's design;
//      without a current context, that of the fitted model's context.
//   H2 a buffer handed over again to the holder that owns it stays owned and
//      is never freed first.
//   H3 a holder whose copy could not be made keeps no data and a count of 0.
#include <cstring>
#include "restore/zhold.h"
#include "frame/zinst.h"
#include "frame/zmem.h"
#include "frame/host/rqdctx.h"
#include "frame/host/rqdesign.h"

ParmHolder **zholdslot(ModInstance *mi, int kind)
{
    if (!mi || !mi->fit) return nullptr;
    if (kind == HOLDKIND_EST) return &mi->fit->esth;
    if (kind == HOLDKIND_COV) return &mi->fit->covh;
    return nullptr;
}

int zholdset(ModInstance *mi, ParmHolder *h, const ParmRequest *r, int take)
{
    if (!h) {
        ParmHolder **slot = zholdslot(mi, r->kind);
        if (!slot) return ZRC_NOCTX;
        h = static_cast<ParmHolder *>(zmandblk(mi, mi->poolb, sizeof(ParmHolder), ALLOCF_2006));
        if (!h) return ZRC_NOMEM;
        *slot = h;
    }
    void *src = r->data2 ? r->data2 : r->data;
    int32_t n = r->data2 ? r->count2 : r->count;
    if (!src) {
        h->count = 0;
        return ZRC_OK;
    }
    if (r->kind == HOLDKIND_COV) h->covword = 0;
    if (n < 0) n = 0;
    h->count = n;
    double *given = static_cast<double *>(src);
    if (h->owns && h->data == given) return ZRC_OK;  // H2: already ours, nothing to free or copy
    if (h->owns && h->data) zfree(mi->poolb, h->data);
    h->data = nullptr;
    h->owns = 0;
    if (take || !r->copy) {
        h->data = given;
        h->owns = take ? 1 : 0;
        return ZRC_OK;
    }
    if (n == 0) return ZRC_OK;  // a copy of nothing: no block, no failure
    size_t bytes = zmulsize(size_t(n), sizeof(double));
    double *c = static_cast<double *>(zmandblk(mi, mi->poolb, bytes, ALLOCF_2004));
    if (!c) {
        h->count = 0;  // H3
        return ZRC_NOMEM;
    }
    std::memcpy(c, given, bytes);
    h->data = c;
    h->owns = 1;
    return ZRC_OK;
}

// zputitem (onputitem): kind 2 or 3; data the caller's doubles; mode 'L'
// gives the buffer to the holder, 1 makes a copy, any other character lends
// it. Returns 0, or 13 for another kind, no FitModel, no design context or
// p = 0 (H1). A copy that cannot be allocated runs the mandatory-block
// protocol (step code 1016) and still returns 0; the holder then holds nothing.
int zputitem(ModInstance *mi, int kind, double *data, int mode)
{
    ParmHolder **slot = zholdslot(mi, kind);
    if (!slot) return ZRC_NOCTX;
    DesignCtx *dc = mi->curdctx ? mi->curdctx : mi->fit->dctx;  // H1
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

int zholdwrap(ModInstance *mi, int kind, const double *data, int p, ParmHolder *h)
{
    if (!h) return ZRC_NOCTX;
    int32_t n = zholdcount(kind, p);
    if (n == 0) return ZRC_NOCTX;
    ParmRequest r{};
    r.mode = PRQMODE_PUT;
    r.kind = kind;
    r.count = n;
    r.elemsize = int32_t(sizeof(double));
    r.copy = 1;
    r.data = const_cast<double *>(data);  // only read: the holder copies it
    return zholdset(mi, h, &r, 0);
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

void zholdclr(ModInstance *mi, int kind)
{
    if (ParmHolder **slot = zholdslot(mi, kind)) *slot = nullptr;
}
