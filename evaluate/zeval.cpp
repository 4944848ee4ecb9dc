// The run's evaluation context: zevalctx sets it up for a run, zevalclr
// resets it, zevalparmclr forgets a handed-over item (records in zeval.h).
#include "evaluate/zeval.h"
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqsource.h"
#include "abi/rqparm.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zobs.h"
#include "numeric/zrandom.h"
#include "run/zopt.h"
#include "run/zout.h"

// zevalctx: the pool, flag pair, tree service and output table of the
// instance's EvalContext (a pool left by an earlier run is reset first).
// Returns 0; 1 the pool cannot be made (505/72); 3 the tree extension
// "rqeavl" cannot be loaded; 13 no EvalContext or no FitModel. A flag pair or
// OutTable that cannot be allocated runs the mandatory-block protocol and the
// run goes on without it.
int zevalctx(ModInstance *mi)
{
    EvalContext *ec = mi->ectx;
    if (!ec || !mi->fit) return ZRC_NOCTX;
    if (ec->pool) zevalclr(mi);
    if (rqpoolopen(&ec->pool, 0, 1024, POOLF_INST, ztaskctx()) != 0 || !ec->pool) {
        ec->pool = nullptr;
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_NOMEM;
    }
    ec->marks.flags = static_cast<uint8_t *>(zmandblk(mi, ec->pool, 2, ALLOCF_ZFILL2));
    mi->curmarks = &ec->marks;
    if (!ec->trees) {
        static const char16_t name[] = u"rqeavl";
        ec->trees = zg_kernel ? static_cast<RqAvlSvc *>(rqkextload(zg_kernel, name, 6, 0)) : nullptr;
        if (!ec->trees) return ZRC_FAIL;
    }
    ProcInfo *pi = mi->proc;
    if (!pi || !pi->outobj) return ZRC_OK;
    OutTable *ot = static_cast<OutTable *>(zmandblk(mi, ec->pool, sizeof(OutTable), ALLOCF_ZFILL2));
    if (!ot) return ZRC_OK;
    ot->parent = pi->outobj;
    ot->mi = mi;
    ec->out = ot;
    // Without a prefix or a name the table has no template path.
    if (pi->tmplprefixlen <= 0 || pi->procnamelen <= 0) return ZRC_OK;
    int np = pi->tmplprefixlen < 32 ? pi->tmplprefixlen : 32;
    int nn = pi->procnamelen < 32 ? pi->procnamelen : 32;
    RqStr *a = rqstrfmt("%*s", 3, np, pi->tmplprefix);
    RqStr *b = rqstrfmt("%*s", 3, nn, pi->procname);
    ot->outpath = rqstrfmt("%k.%k", -1, a, b);
    return ZRC_OK;
}

// zevalclr: resets the instance's EvalContext: discards both evaluation files,
// releases the tree service (and with it every tree of the run), deletes the
// pool, clears every run field and every pointer into the pool that the
// sources hold (their design rows and influence rows). The design contexts'
// per-observation buffers that zevalinit took from the pool are not touched:
// zevalinit makes them again before any later use. The record stays in pool A.
void zevalclr(ModInstance *mi)
{
    EvalContext *ec = mi->ectx;
    if (!ec) return;
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) {
        ps->rows = nullptr;
        ps->rowcur = nullptr;
        ps->infl = nullptr;
        if (ps->subset && ps->dctx) {  // its context is made anew every run: its ObsSource and its host thunks go
            zfetchforget(ps->dctx->obssrc);
            zdcunbind(ps->dctx);
        }
    }
    zfetchforget(ec->dctx.obssrc);
    if (ec->lay.obsfile) rqufclose(ec->lay.obsfile, RQUF_DISCARD);
    if (ec->lay.blkfile) rqufclose(ec->lay.blkfile, RQUF_DISCARD);
    if (ec->trees && ec->trees->release) ec->trees->release(ec->trees);
    ec->trees = nullptr;
    if (ec->pool) rqpooldel(ec->pool);
    ec->pool = nullptr;
    ec->out = nullptr;
    ec->marks = HoldMarks{};
    mi->curmarks = nullptr;
    zdcunbind(&ec->dctx);  // the data pass's zobsstat bound its fetch: else one thunk a run is lost
    std::memset(static_cast<void *>(&ec->dctx), 0, sizeof ec->dctx);
    ec->ncensvar = ec->ncensval = 0;
    ec->censvals = nullptr;
    ec->timedesc = ec->censdesc = ec->freqdesc = ec->wgtdesc = nullptr;
    ec->nsrc = ec->labelmax = ec->nroles = 0;
    ec->srcdesc = nullptr;
    ec->seed1 = 0;
    std::memset(static_cast<void *>(&ec->lay), 0, sizeof ec->lay);
}

void zevalseed(ModInstance *mi, int32_t *seed)
{
    if (*seed >= 1 && *seed <= 2147483646) return;
    zseed(seed, 1);
    EvalContext *ec = mi->ectx;
    if (!ec) return;
    if (ec->seed1 == 0) ec->seed1 = *seed;
    else if (ec->seed1 != *seed) zseed(&ec->seed1, 1);  // kept (in range) and published again
}

bool zevalunits(ModInstance *mi, int64_t totfreq, const char *what)
{
    if (double(totfreq) <= ZRAN_UNITMAX) return true;
    rqmsgput(MSGSET_OWN, EVMSG_UNITS, double(totfreq), int(ZRAN_UNITMAX), int(std::strlen(what)), what);
    zsevup(mi, SEV_WARN);
    return false;
}

// zevalparmclr: forgets the handed-over flag and value of the item kind
// (2 estimates, 3 covariance); other kinds, or no flag pair (R5): nothing.
void zevalparmclr(ModInstance *mi, int kind)
{
    if (mi->ectx) zholdunmark(&mi->ectx->marks, kind);
}

