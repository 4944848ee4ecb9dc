// Parameter holders (the item methods that use them: frame/zitem.cpp).
//
// A holder (ParmHolder, 32 bytes, pool B) points at the doubles of one kind:
// the estimates (kind 2) or the packed covariance (kind 3). It either lends
// a buffer (owns 0) or owns one in pool B (owns 1) and frees it when it is
// replaced or released. Rules the routines below cite:
//   H1 the count follows p, the ncols of the fitted model's design context's
//      design; without one, that of the current context (once a stored source
//      is restored the current context is its own, and the host's arrays
//      hold the fitted model's columns only).
//   H2 a buffer handed over again to the holder that owns it stays owned and
//      is never freed first.
//   H3 a holder whose copy could not be made keeps no data and a count of 0.
#include <cstring>
#include "restore/zhold.h"
#include "base/zmem.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"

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
        h = static_cast<ParmHolder *>(zmandblk(mi, mi->poolb, sizeof(ParmHolder), ALLOCF_ZFILL2));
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
    double *c = static_cast<double *>(zmandblk(mi, mi->poolb, bytes, ALLOCF_NOFILL2));
    if (!c) {
        h->count = 0;  // H3
        return ZRC_NOMEM;
    }
    std::memcpy(c, given, bytes);
    h->data = c;
    h->owns = 1;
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

void zholdclr(ModInstance *mi, int kind)
{
    if (ParmHolder **slot = zholdslot(mi, kind)) *slot = nullptr;
}

static int zmarkidx(int kind) { return kind == HOLDKIND_EST ? EVF_EST : kind == HOLDKIND_COV ? EVF_COV : -1; }

bool zholdhas(const ModInstance *mi, int kind)
{
    const HoldMarks *m = mi ? mi->curmarks : nullptr;
    int k = zmarkidx(kind);
    return m && m->flags && k >= 0 && m->flags[k];
}

void zholdmark(ModInstance *mi, int kind, double *values)
{
    HoldMarks *m = mi ? mi->curmarks : nullptr;
    int k = zmarkidx(kind);
    if (!m || !m->flags || k < 0) return;
    m->flags[k] = 1;
    m->hvals[k] = values;
}

void zholdunmark(HoldMarks *m, int kind)
{
    int k = zmarkidx(kind);
    if (!m || k < 0) return;
    if (m->flags) m->flags[k] = 0;
    m->hvals[k] = nullptr;
}
