// The utility-file sort and the definition copy (see zsort.h).
//
// Thunk slots of a request during zsortrun: +0x10 zsortinit, +0x18 the second
// callback, +0xf0 .. +0x128 the further callbacks. Slot +0xf0 first carries the
// saved first callback to zsortinit, which replaces it by the thunk of the
// first further callback.
#include "base/zsort.h"
#include <cstddef>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zglobal.h"

void zsortfill(RqSortReq *req, RqSortIn *in, RqUfile *out, int nkeys, RqSortKey *keys)
{
    std::memset(static_cast<void *>(req), 0, sizeof *req);
    req->cb1 = reinterpret_cast<void *>(rqsortcb5);
    req->cb2 = reinterpret_cast<void *>(rqsortcb6);
    req->cbmore[0] = reinterpret_cast<void *>(rqsortcb7);
    req->cbmore[1] = reinterpret_cast<void *>(rqsortcb8);
    req->cbmore[2] = reinterpret_cast<void *>(rqsortcb9);
    req->input = in;
    req->output = out;
    req->nkeys = nkeys;
    req->keys = keys;
}

// Thunk of routine into *slot; the slot is null unless the bind succeeded.
static int zbind(void *routine, RqThunk **slot)
{
    RqThunk *t = nullptr;
    int rc = rqcbbind(routine, &t, ztaskctx(), zg_hostdata);
    *slot = rc == 0 ? t : nullptr;
    return rc;
}

static void zunbind(RqThunk **slot)
{
    RqThunk *t = *slot;
    *slot = nullptr;
    if (t) rqcbfree(t);
}

int32_t zsortrun(RqSortReq *req)
{
    void *first = req->cb1;
    req->cbthunk[0] = reinterpret_cast<RqThunk *>(first);
    int32_t rc = zbind(reinterpret_cast<void *>(&zsortinit), &req->initthunk);
    if (rc == 0 && req->cb2) rc = zbind(req->cb2, &req->cb2thunk);
    if (rc == 0) rc = rqsortrun(req);

    for (int i = RQSORT_NMORE - 1; i >= 0; --i) {
        if (i == 0 && first && req->cbthunk[0] == reinterpret_cast<RqThunk *>(first)) {
            req->cbthunk[0] = nullptr;  // zsortinit never ran: the saved address is no thunk
            continue;
        }
        zunbind(&req->cbthunk[i]);
    }
    zunbind(&req->cb2thunk);
    zunbind(&req->initthunk);
    return rc;
}

int zsortinit(void *blk, void *h1, void *h2, void *h3)
{
    RqSortReq *req = reinterpret_cast<RqSortReq *>(static_cast<uint8_t *>(blk) - offsetof(RqSortReq, blk));
    void *first = reinterpret_cast<void *>(req->cbthunk[0]);
    if (first != req->cb1) return 0;  // already run for this request: slot 0 is a thunk or empty
    req->cbthunk[0] = nullptr;
    int rc = first ? reinterpret_cast<RqSortFirstCb>(first)(blk, h1, h2, h3) : 0;
    for (int i = 0; i < RQSORT_NMORE; ++i) {
        if (!req->cbmore[i] || req->cbthunk[i]) continue;
        int brc = zbind(req->cbmore[i], &req->cbthunk[i]);
        if (brc != 0 && rc == 0) rc = brc;
    }
    return rc;
}

// |v| as a variable number, or 0 when it names none.
static int zvarabs(int32_t v)
{
    int64_t a = v < 0 ? -int64_t(v) : int64_t(v);
    return a > INT32_MAX ? 0 : int(a);
}

// Sets (on != 0) or clears VARF_COPYMARK on the variables concerned.
static void zcopymark(void *in, const int32_t *list, int n, bool on)
{
    for (int i = 0; i < n; ++i) {
        int v = list ? zvarabs(list[i]) : i + 1;
        if (v <= 0) continue;
        RqVarDesc *d = nullptr;
        if (rqvarinfo(in, v, &d) != 0 || !d) continue;  // not fetched: not marked
        if (on) d->flags = uint16_t(d->flags | VARF_COPYMARK);
        else d->flags = uint16_t(d->flags & ~VARF_COPYMARK);
    }
}

int32_t zcopyvars(void *out, void *in, const int32_t *list, int count, int extra)
{
    int32_t mark = 0;
    if (rqdsattr(in, DSATTR_COPYMARK, &mark) != 0) mark = 0;
    if (mark && !list) {
        int32_t nv = 0;
        if (rqdsattr(in, DSATTR_NVARS, &nv) == 0) count = nv;
        else mark = 0;
    }
    if (mark) zcopymark(in, list, count, true);
    int32_t rc = rqdscopyvars(out, in, list, count, extra);
    if (mark) zcopymark(in, list, count, false);
    return rc;
}
