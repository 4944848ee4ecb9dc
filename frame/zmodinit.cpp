// The module handler and the three methods that manage an instance's life:
// zmodinit (handler), zterm (onterm), zpassbeg (onpassbeg), zreset (onreset).
//
// Pools: A (+0x20) the instance pool, handler to onterm; B (+0x28) the pass
// pool, recreated by onreset; C (+0x30) stored parameter names. See README.
#include <cstring>
#include "frame/zmodinit.h"
#include "evaluate/zeval.h"
#include "frame/zitem.h"
#include "frame/zrun.h"
#include "frame/zstmts.h"
#include "restore/zstore.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "abi/rqbind.h"

static int zpoolopen(RqAlloc **pool)
{
    return rqpoolopen(pool, 0, 1024, POOLF_INST, ztaskctx());
}

// Method name and label message by ROC_METHOD code.
struct MethodName { const char *name; int msgid; };
static constexpr MethodName s_methods[6] = {
    {nullptr, 0}, {"Recursive", 113}, {"IPCW", 112}, {"KM", 114}, {"NNE", 115}, {"HZ", 116},
};

static bool zanyroc(const RocOptions *ro)
{
    return ro && (ro->flags || ro->auctab || ro->aucdifftab || ro->aucds || ro->rocds || ro->iauctab);
}

static void zlabelfill(MethodLabel *ml, uint32_t method)
{
    if (method < 1 || method > 5) return;  // no name or label is defined for other codes
    const MethodName &m = s_methods[method];
    int len = rqmsgget(ml->label, int(sizeof ml->label), int(MSGSET_OWN), m.msgid);
    // A failed fetch (-1) or a text that fills the field must not write outside it.
    if (len < 0) len = 0;
    if (len > int(sizeof ml->label) - 1) len = int(sizeof ml->label) - 1;
    ml->labellen = len;
    ml->label[len] = 0;
    int nl = int(std::strlen(m.name));
    std::memcpy(ml->name, m.name, size_t(nl));
    ml->name[nl] = 0;
    ml->namelen = nl;
}

// zmodinit: creates pools A and B (only when absent), allocates ModMethods,
// FitModel and ProcInfo where still null, MethodLabel when a ROC choice is
// set, and fills the nine method slots.
// Returns 0, or 9 when a pool or one of the three records is missing.
int zmodinit(ModInstance *mi)
{
    if ((!mi->poola && zpoolopen(&mi->poola) != 0) || (!mi->poolb && zpoolopen(&mi->poolb) != 0)) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_MISSING;
    }
    struct { void **field; size_t size; } recs[3] = {
        {reinterpret_cast<void **>(&mi->methods), sizeof(ModMethods)},
        {reinterpret_cast<void **>(&mi->fit), sizeof(FitModel)},
        {reinterpret_cast<void **>(&mi->proc), sizeof(ProcInfo)},
    };
    for (auto &r : recs) {
        if (*r.field) continue;
        void *p = zmandblk(mi, mi->poola, r.size, ALLOCF_ZFILL2);
        if (p) { *r.field = p; mi->lastblock = p; }
    }
    if (zanyroc(mi->rocopt) && !mi->mlabel) {
        MethodLabel *ml = static_cast<MethodLabel *>(zmandblk(mi, mi->poola, sizeof(MethodLabel), ALLOCF_ZFILL2));
        if (ml) {
            mi->mlabel = ml;
            mi->lastblock = ml;
            zlabelfill(ml, mi->rocopt->method);
        }
    }
    if (!mi->methods || !mi->fit || !mi->proc) return ZRC_MISSING;
    ModMethods *m = mi->methods;
    m->onterm = zterm;
    m->ongetitem = zgetitem;
    m->onputitem = zputitem;
    m->onfreeitem = zfreeitem;
    m->onpassbeg = zpassbeg;
    m->onstmts = zstmts;
    m->onbindsub = zbindsub;
    m->onrun = zrun;
    m->onreset = zreset;
    return ZRC_OK;
}

template <typename F> static void zslotfree(F *&slot)
{
    if (slot) {
        rqcbfree(reinterpret_cast<void *>(slot));
        slot = nullptr;
    }
}

// zterm (onterm): releases the method entries, the stored sources, the
// evaluation context and the pools, then zeroes the instance. Never fails.
int zterm(ModInstance *mi)
{
    if (ModMethods *m = mi->methods) {
        // Slot order 4, 8, 0, 2, 3, 1, 7, 5, 6.
        zslotfree(m->onpassbeg);
        zslotfree(m->onreset);
        zslotfree(m->onterm);
        zslotfree(m->onputitem);
        zslotfree(m->onfreeitem);
        zslotfree(m->ongetitem);
        zslotfree(m->onrun);
        zslotfree(m->onstmts);
        zslotfree(m->onbindsub);
    }
    if (mi->srchead) zsrcrelease(mi);
    if (mi->ectx) zevalclr(mi);
    if (mi->poolc) rqpooldel(mi->poolc);
    if (mi->poola) rqpooldel(mi->poola);
    if (mi->poolb) rqpooldel(mi->poolb);
    if (mi->storetrees) mi->storetrees->release(mi->storetrees);
    std::memset(static_cast<void *>(mi), 0, sizeof *mi);
    return ZRC_OK;
}

// zpassbeg (onpassbeg): clears the skip flag; advances every stored source
// to its next stored BY group, each made current in turn as onrun does,
// then makes the current one current again. Returns 0, 3 (an advance
// failed) or 12 (a stored group has no model; the skip flag may be set).
int zpassbeg(ModInstance *mi)
{
    mi->skip = 0;
    StoreState *cst = mi->curstore;
    StoredModel *cm = mi->curmodel;
    ByBinding *cby = mi->curby;
    DesignCtx *cdc = mi->curdctx;
    int32_t cord = mi->curord;
    int rc = ZRC_OK;
    bool any = false;
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) {
        if (!ps->stored || !ps->store) continue;
        any = true;
        mi->curstore = ps->store;
        mi->curdctx = ps->dctx;
        mi->curord = ps->storeord;
        mi->curmodel = ps->model;
        mi->curby = ps->by;
        int r = zpassone(mi);
        if (r == ZRC_FAIL) rc = ZRC_FAIL;
        else if (r == ZRC_NOMODEL && rc == ZRC_OK) rc = ZRC_NOMODEL;
    }
    mi->curstore = cst;
    mi->curmodel = cm;
    mi->curby = cby;
    mi->curdctx = cdc;
    mi->curord = cord;
    if (!any && cst) rc = zpassone(mi);  // a source not yet in the list
    return rc;
}

// zreset (onreset): resets the evaluation context, recreates pool B and
// forgets what lived in it. Returns 0, or 1 when pool B cannot be made.
int zreset(ModInstance *mi)
{
    if (mi->ectx) zevalclr(mi);
    if (mi->poolb) rqpooldel(mi->poolb);
    mi->poolb = nullptr;
    if (zpoolopen(&mi->poolb) != 0) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_NOMEM;
    }
    if (mi->fit) {
        mi->fit->esth = nullptr;
        mi->fit->covh = nullptr;
    }
    // The record goes back to pool A: the next onrun allocates a fresh one,
    // and one kept per pass would grow the instance with every BY group.
    if (mi->ectx) zfree(mi->poola, mi->ectx);
    mi->ectx = nullptr;
    return ZRC_OK;
}
