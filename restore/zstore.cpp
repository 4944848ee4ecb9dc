// Stored-model sources over the life of an instance (records in
// restore/zstore.h): the store name, open and close, the pass level, the
// release at onterm, the advance of onpassbeg, ongetitem, and what the run
// driver asks of a StoreState (zstoreflags, zstorenameget).
//
// Rules the routines below cite:
//   T1 a reader that finds the root closed opens it again (zstoreopen); the
//      store of a source without BY variables is closed at every onpassbeg
//      and opened again by the next reader.
//   T2 a store without BY variables keeps its group pool across passes: it
//      holds the level tables the source is scored with.
//   T3 ongetitem hands a holder only as many values as were read: an item of
//      another element size than 8, or with fewer elements than the design
//      has columns (or covariance cells), fails the request (2).
//   T4 a store with BY groups is left by the restore on its first usable
//      group; the first onpassbeg before that group is scored keeps it.
#include <cstring>
#include "restore/zstore.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "abi/rqsource.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "restore/zby.h"
#include "restore/zhold.h"
#include "restore/zparms.h"

int zstorename(const char *member, int memberlen, const char *lib, int liblen, StoreState *st)
{
    std::memset(st->libname, ' ', 8);
    for (int i = 0; i < liblen && i < 8; ++i) st->libname[i] = lib[i];
    if (std::memcmp(st->libname, "        ", 8) == 0) rqdeflib(st->libname);
    if (std::memcmp(st->libname, "NUVHELP ", 8) == 0) {
        rqmsgput(MSGSET_OWN, 381);
        rqsteprc(STEPRC_FATAL, 0);
    }
    if (memberlen == 7 && (std::memcmp(member, "PROFILE", 7) == 0 || std::memcmp(member, "REGSTRY", 7) == 0 ||
                           std::memcmp(member, "TEMPLAT", 7) == 0)) {
        rqmsgput(MSGSET_OWN, 382, memberlen, member);
        rqsteprc(STEPRC_FATAL, 0);
    }
    st->memberlen = int16_t(memberlen);
    st->member = const_cast<char *>(member);
    int ll = 8;
    while (ll > 0 && st->libname[ll - 1] == ' ') --ll;
    st->storenamelen = ll + 1 + memberlen;
    st->storename = static_cast<char *>(zalloc(zdefalloc(), size_t(st->storenamelen), ALLOCF_NOFILL));
    if (!st->storename) {
        st->storenamelen = 0;
        return ZRC_NOMEM;
    }
    std::memcpy(st->storename, st->libname, size_t(ll));
    st->storename[ll] = '.';
    if (memberlen) std::memcpy(st->storename + ll + 1, member, size_t(memberlen));
    return 0;
}

int32_t zclose(StoreState *st, void *entry, int mode)
{
    if (!entry) return 0;
    int32_t rc = rqitemclose(entry, mode);
    return rc ? zrdfail(st, rc) : 0;
}

static void zforget(StoreState *st)
{
    st->root = st->grpdir = st->classdir = st->contdir = st->modeldir = st->fitdir = nullptr;
}

int32_t zstoreopen(StoreState *st, int mode)
{
    if (st->root) {
        int32_t rc = rqitemclose(st->root, 1);
        zforget(st);
        if (rc) {
            rqmsgrc(0, rc);
            if (!rqst_soft(rc)) rqsteprc(STEPRC_HOSTIO, 0);
        }
    }
    RqItemHdr hdr{};
    void *root = nullptr;
    int32_t rc = rqitemopen(nullptr, &root, st->storename, st->storenamelen, nullptr, ISKIND_STORE, mode, &hdr);
    if (uint32_t(rc) == ISST_NOTFOUND || (rc == 0 && !root)) {
        rqmsgput(MSGSET_OWN, 312, st->storenamelen, st->storename);
        if (rc == 0) rc = int32_t(ISST_NOTFOUND);
        return rc;
    }
    if (rc) {
        rqmsgrc(0, rc);
        zsevup(&st->severity, rc < 0 ? SEV_ERROR : SEV_WARN);
        return rc;
    }
    st->root = root;
    if (!hdr.bytes || hdr.len < 6 || hdr.bytes[2] != 0 || hdr.bytes[3] != 5) {
        rqmsgput(MSGSET_OWN, 370, st->storenamelen, st->storename);
        rqsteprc(STEPRC_FATAL, 0);
    }
    st->openmode = 1;
    st->modeldir = nullptr;
    st->grpdir = st->root;
    st->modelinfo = 1;
    if (st->curgroup > 0) {
        char name[32];
        int n = rqfmtbuf(name, int(sizeof name), "By.%d", st->curgroup);
        void *g = nullptr;
        if (int32_t r = zrdopen(st, st->root, name, n, ISKIND_DIR, &g, false)) return r;
        st->grpdir = g;
        if (int32_t r = zrdopen(st, g, "Model", 5, ISKIND_DIR, &st->modeldir, false, &st->modelinfo)) return r;
    }
    return 0;
}

int32_t zstoreclose(StoreState *st, int mode)
{
    if (!st || !st->root) return 0;
    int32_t rc = rqitemclose(st->root, mode == 4 ? 5 : mode);
    if (rc) {
        rqmsgrc(0, rc);
        if (!rqst_soft(rc)) rqsteprc(STEPRC_HOSTIO, 0);
    }
    zforget(st);
    return rc;
}

int32_t zpassdir(StoreState *st, void *dir, void **out, int mode)
{
    if (st->pass == 0) {
        *out = dir;
        return 0;
    }
    char name[32];
    int n = rqfmtbuf(name, int(sizeof name), "Pass%d", st->pass);
    return zrdopen(st, dir, name, n, ISKIND_DIR, out, false);
}

// ------------------------------------------------------------------ release
// What a stored source holds outside pool A: the open store, the group
// pool, the store name, the model's own pool.
static void zstatefree(StoreState *st, StoredModel *sm)
{
    if (st) {
        zstoreclose(st, 1);
        if (st->grppool) rqpooldel(st->grppool);
        st->grppool = nullptr;
        if (st->storename) zfree(zdefalloc(), st->storename);
        st->storename = nullptr;
    }
    if (sm) {
        if (sm->pool) rqpooldel(sm->pool);
        sm->pool = nullptr;
    }
}

static void zcurclear(ModInstance *mi)
{
    mi->curstore = nullptr;
    mi->curmodel = nullptr;
    mi->curby = nullptr;
    mi->curdctx = nullptr;
    mi->curdesign = nullptr;
}

void zrestfree(ModInstance *mi)
{
    zstatefree(mi->curstore, mi->curmodel);
    zfree(mi->poola, mi->curstore);
    zfree(mi->poola, mi->curmodel);
    zfree(mi->poola, mi->curby);
    zcurclear(mi);
}

void zsrcrelease(ModInstance *mi)
{
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) {
        if (!ps->stored) continue;
        if (ps->store) zbyrelease(ps->store);
        zstatefree(ps->store, ps->model);
        if (ps->store) zsevup(mi, ps->store->severity);
        ps->dctx = nullptr;
    }
    zcurclear(mi);
}

// ------------------------------------------------------------------ onpassbeg
int zpassnomodel(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    if (!st || !st->grpdir) return 0;
    if (st->modeldir) return 0;
    void *m = nullptr;
    int32_t rc = zrdopen(st, st->grpdir, "Model", 5, ISKIND_DIR, &m, true, &st->modelinfo);
    if (rc == 0) {
        zclose(st, m, 1);
        return 0;
    }
    return 1;
}

int zpassone(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    if (!st) return ZRC_OK;
    // T4: the group the restore's walk left is the first one scored, whether
    // or not the host calls onpassbeg between onstmts and the first onrun.
    if (st->walked) {
        st->walked = 0;
        return ZRC_OK;
    }
    if (zbynext(mi) != 0) return ZRC_FAIL;
    if (!zpassnomodel(mi)) return ZRC_OK;
    // A group without a model is reported where groups are scored in order;
    // in matching mode the group zbynext names is not the one scored.
    if (st->nbyvars > 0 && st->grpdir && !st->quiet && (!mi->bymatch || st->byorder)) {
        rqmsgput(MSGSET_OWN, 322, st->storenamelen, st->storename);
        zsevup(mi, SEV_WARN);
        mi->skip = 1;
    }
    return ZRC_NOMODEL;
}

// ------------------------------------------------------------------ ongetitem
// Reads an array item ("ll": element size and count, then the bytes) into
// the request (rules of zfitinfo). 0 or 2.
int zrdparm(ModInstance *mi, StoreState *st, void *item, ParmRequest *r)
{
    int32_t s = 0, n = 0;
    int32_t rc = rqitemread(item, "ll", &s, &n);
    if (rc) {
        zrdfail(st, rc);
        if (!rqst_soft(rc)) rqsteprc(STEPRC_HOSTIO, 0);
        return 2;
    }
    r->elemsize = s;
    if (n < 0 || s <= 0) {
        r->count = 0;
        return 2;
    }
    // Estimates and covariance are doubles: an item of another element size
    // is refused before a byte of it reaches the caller's buffer (T3).
    if ((r->kind == HOLDKIND_EST || r->kind == HOLDKIND_COV) && s != 8) {
        r->count = 0;
        return 2;
    }
    if (r->count) {
        if (r->count > n) {
            r->count = 0;
            return 2;
        }
        n = r->count;
    }
    r->count = n;
    int64_t bytes = int64_t(n) * int64_t(s);
    if (double(bytes) > 2104533974.06) {
        rqmsgput(MSGSET_OWN, 392, double(bytes) / 1024.0 / 1024.0);
        rqsteprc(STEPRC_NOMEM, 0);
        return 2;
    }
    if (!r->data && bytes > 0) {
        void *blk = nullptr;
        int32_t rr = zrdarray(st, item, 'b', bytes, mi->poolb, ALLOCF_NOFILL2, &blk);
        if (rr == ZRC_NOMEM) {
            zmemfail(mi);
            return 2;
        }
        if (rr) return 2;
        r->data = blk;
        st->lastbuf = blk;
    } else if (bytes > 0) {
        if (zrdinto(st, item, 'b', bytes, r->data)) return 2;
    }
    r->entry = item;
    return 0;
}

int zfitinfo(ModInstance *mi, StoreState *st, ParmRequest *r)
{
    if (!st->modeldir) {
        if (zrdopen(st, st->grpdir, "Model", 5, ISKIND_DIR, &st->modeldir, false, &st->modelinfo)) return 2;
    }
    void *fit = nullptr, *pd = nullptr, *item = nullptr;
    if (zrdopen(st, st->modeldir, "FitInfo", 7, ISKIND_DIR, &fit, false)) return 2;
    st->fitdir = fit;
    int rc = 2;
    if (zpassdir(st, fit, &pd, 1) == 0) {
        const char *nm = r->kind == HOLDKIND_EST ? "Parameters" : "Covariance";
        if (zrdopen(st, pd, nm, -1, ISKIND_ITEM, &item, false) == 0) {
            rc = zrdparm(mi, st, item, r);
            zclose(st, item, 0);
            r->entry = nullptr;
        }
        if (pd != fit) zclose(st, pd, 1);
    }
    zclose(st, fit, 1);
    st->fitdir = nullptr;
    zsevup(mi, st->severity);
    return rc;
}

int zgetitem(ModInstance *mi, ParmRequest *req)
{
    if (!req || req->mode != PRQMODE_READ) return 1;
    StoreState *st = mi->curstore;
    if (!st) return 2;
    bool skipread = false;
    if (st->openmode != 1 || !st->root) {  // T1
        int32_t rc = zstoreopen(st, 1);
        if (rc) {
            zsevup(mi, rc < 0 ? SEV_ERROR : SEV_WARN);
            if (rc < 0) return 2;
            skipread = true;
        }
    }
    bool owned = !req->data;
    // A caller's buffer of estimates or covariance holds what the design
    // needs: "all" (count 0) reads that many, never what the store claims.
    if (!owned && !req->count && (req->kind == HOLDKIND_EST || req->kind == HOLDKIND_COV)) {
        DesignCtx *dc0 = mi->curdctx;
        req->count = zholdcount(req->kind, dc0 && dc0->design ? dc0->design->ncols : 0);
        if (req->count <= 0) return 2;
    }
    if (!skipread) {
        if (req->name && req->namelen > 0) {
            if (!req->noread) {
                void *item = nullptr;
                int32_t rc = zrdopen(st, st->grpdir, req->name, req->namelen, ISKIND_ITEM, &item, false);
                if (rc) {
                    zsevup(mi, rc < 0 ? SEV_ERROR : SEV_WARN);
                    if (rc < 0) return 2;
                } else {
                    int r = zrdparm(mi, st, item, req);
                    zclose(st, item, 0);
                    req->entry = nullptr;
                    if (r) return 2;
                }
            }
        } else if (req->kind == HOLDKIND_EST || req->kind == HOLDKIND_COV) {
            if (zfitinfo(mi, st, req) != 0) {
                if (owned && req->data) zfree(mi->poolb, req->data);
                req->data = nullptr;
                return 2;
            }
        } else {
            return 2;
        }
    }
    zsevup(mi, st->severity);
    if (req->kind != HOLDKIND_EST && req->kind != HOLDKIND_COV) return ZRC_NOCTX;
    DesignCtx *dc = mi->curdctx;
    int32_t need = zholdcount(req->kind, dc && dc->design ? dc->design->ncols : 0);
    if (need == 0) return ZRC_NOCTX;
    if (req->data && (req->elemsize != 8 || req->count < need)) {  // T3
        if (owned) zfree(mi->poolb, req->data);
        req->data = nullptr;
        return 2;
    }
    ParmRequest h{};
    h.mode = PRQMODE_PUT;
    h.kind = req->kind;
    h.count = need;
    h.elemsize = 8;
    h.copy = req->copy == 1;
    h.data = req->data;
    zholdset(mi, nullptr, &h, owned && !h.copy);
    if (owned && h.copy && req->data) zfree(mi->poolb, req->data);
    return 0;
}

uint32_t zstoreflags(const StoreState *st)
{
    if (!st) return 0;
    uint32_t f = 0;
    if (st->quiet) f |= ZSTF_QUIET;
    if (st->nbyvars > 0 && !st->byorder) f |= ZSTF_BYVARS;  // after 1054/372 the groups go in order
    if (st->storeinfo) f |= ZSTF_STOREINFO;
    return f;
}

const char *zstorenameget(const StoreState *st, int *plen)
{
    *plen = st ? st->storenamelen : 0;
    return st ? st->storename : nullptr;
}
