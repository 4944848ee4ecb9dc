// Stored parameter names and estimates: the effect records, "DVKInfo", the
// design column names and labels of a restored model (zparmnames), and the
// estimates and covariance of the current stored group (zparmload,
// zparmget; the reads themselves are ongetitem's, restore/zstore.cpp).
#include "restore/zparms.h"
#include <cmath>
#include <cstring>
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "restore/zby.h"
#include "restore/zhold.h"
#include "restore/zrestore.h"
#include "restore/zschema.h"
#include "restore/zstore.h"

namespace {

bool zisintercept(const char *s, int n)
{
    if (n == 9) return zcollcmp(s, 9, "Intercept", 9, 0) == 0;
    return zlentrim(s, n) == 9 && zcollcmp(s, 9, "Intercept", 9, 0) == 0;
}

// The default name of design column i (from 0), message 321 ("Prm1"), into
// b: its length, at most cap - 1; 0 when there is none.
int zdefparmname(char *b, int cap, int i)
{
    int n = rqmsgget(b, cap - 1, MSGSET_OWN, 321, i + 1);
    return n < 0 ? 0 : n > cap - 1 ? cap - 1 : n;
}

// Texts per column ("i" length, then the bytes) into ncols pointers of pool c.
int32_t zrdcoltexts(StoreState *st, void *item, RqAlloc *c, int ncols, char ***out)
{
    char **v = static_cast<char **>(zalloc(c, zmulsize(size_t(ncols), 8) + 8, ALLOCF_ZFILL));
    if (!v) return ZRC_NOMEM;
    for (int i = 0; i < ncols; ++i) {
        char *t = nullptr;
        int32_t n = 0;
        if (int32_t rc = zrdtext(st, item, c, ALLOCF_NOFILL, &t, &n, int32_t(zsfields[ZSF_COLTEXT].hi))) return rc;
        v[i] = n ? t : nullptr;
    }
    *out = v;
    return 0;
}

}  // namespace

// The member lists and name of effect g from its stored node (classm: the
// crossed then the nesting members, the constructed ones removed).
int zeffrebuild(GlmEffect *g, const EffectNode *en, RqAlloc *a)
{
    g->effnode = const_cast<EffectNode *>(en);
    int nc = en->crossvars.count, nn = en->nestvars.count;
    g->ncross = nc;
    g->nnest = nn;
    g->nclassm = nc + nn;
    g->classm = g->crossm = g->nestm = nullptr;
    g->radix = nullptr;
    if (g->nclassm) {
        int32_t *blk = static_cast<int32_t *>(zalloc(a, zmulsize(size_t(g->nclassm) * 2, 4), ALLOCF_NOFILL));
        if (!blk) return ZRC_NOMEM;
        if (nc) std::memcpy(blk, en->crossvars.items, size_t(nc) * 4);
        if (nn) std::memcpy(blk + nc, en->nestvars.items, size_t(nn) * 4);
        g->classm = g->crossm = blk;
        g->nestm = blk + nc;  // just after the crossed members, as the fitted design has it
        if (g->ncefm) {
            int kept = 0, dropped = 0;
            for (int m = 0; m < g->nclassm; ++m) {
                if (blk[m] < -9999999) ++dropped;
                else blk[kept++] = blk[m];
            }
            if (dropped != g->ncefm) return 2;  // the constructed codes number ncefm
            g->nclassm = kept;
            g->ncross -= g->ncefm;
            g->nestm = blk + g->ncross;
        }
        // The lists used from here on are the stored node's: each member a
        // CLASS variable of the model (the stored "varLists" were checked).
        const ModelDesign *md = g->design;
        for (int m = 0; m < g->nclassm; ++m)
            if (!md || blk[m] < 0 || blk[m] >= md->nclass) return 2;
    }
    int nl = en->namelen;
    char *nm = static_cast<char *>(zalloc(a, size_t(nl) + 1, ALLOCF_NOFILL));
    if (!nm) return ZRC_NOMEM;
    if (zisintercept(en->name, nl)) {
        std::memcpy(nm, "Intercept", 9);
        nl = 9;
    } else if (nl) {
        std::memcpy(nm, en->name, size_t(nl));
    }
    nm[nl] = 0;
    g->name = nm;
    return 0;
}

// Pool C made again, then the design's column names ("ParmNames", or the
// texts of 1054/321) and labels ("ParmLabels") of the current group. 0 or 1.
int zcolnames(ModInstance *mi, StoreState *st, ModelDesign *md)
{
    if (mi->poolc) rqpooldel(mi->poolc);
    mi->poolc = nullptr;
    md->colnames = md->collabels = nullptr;
    if (rqpoolopen(&mi->poolc, 0, 1024, POOLF_INST, ztaskctx()) != 0 || !mi->poolc) {
        mi->poolc = nullptr;
        return 1;
    }
    if (md->ncols > 0) {
        void *pn = nullptr;
        if (zrdopen(st, st->grpdir, "ParmNames", 9, ISKIND_ITEM, &pn, true) == 0) {
            if (zrdcoltexts(st, pn, mi->poolc, md->ncols, &md->colnames) != 0) {
                rqpooldel(mi->poolc);
                mi->poolc = nullptr;
                md->colnames = md->collabels = nullptr;
            }
            zclose(st, pn, 0);
        } else {
            md->colnames = static_cast<char **>(zalloc(mi->poolc, zmulsize(size_t(md->ncols), 8), ALLOCF_ZFILL));
            for (int i = 0; md->colnames && i < md->ncols; ++i) {
                char b[256];
                int n = zdefparmname(b, int(sizeof b), i);
                if (n == 0) continue;
                char *t = static_cast<char *>(zalloc(mi->poolc, size_t(n) + 1, ALLOCF_NOFILL));
                if (!t) continue;
                std::memcpy(t, b, size_t(n));
                t[n] = 0;
                md->colnames[i] = t;
            }
        }
        void *pl = nullptr;
        if (mi->poolc && zrdopen(st, st->grpdir, "ParmLabels", 10, ISKIND_ITEM, &pl, true) == 0) {
            if (zrdcoltexts(st, pl, mi->poolc, md->ncols, &md->collabels) != 0) md->collabels = nullptr;
            zclose(st, pl, 0);
        }
    }
    return 0;
}

int zparmnames(ModInstance *mi, StoredModel *sm)
{
    StoreState *st = mi->curstore;
    DesignCtx *dc = sm->dctx;
    ModelDesign *md = dc ? dc->design : nullptr;
    if (!st || !md) return 1;
    sm->model = md;
    // 2. The effect records.
    for (int k = 0; k < md->neff; ++k) {
        GlmEffect *g = &md->effects[k];
        const EffectNode *en = st->effnodes && k < st->neffnodes ? st->effnodes[k] : nullptr;
        if (en) {
            if (zeffrebuild(g, en, mi->poola) != 0) return 1;
        } else {
            g->name = const_cast<char *>("Intercept");
        }
    }
    // 3. "DVKInfo".
    sm->respcls = -1;
    sm->dvk3 = 0;
    int result = 0;
    if (!st->root && zstoreopen(st, 1) != 0) return 1;
    void *dvk = nullptr;
    if (zrdopen(st, st->grpdir, "DVKInfo", 7, ISKIND_ITEM, &dvk, false) != 0 ||
        zrdfail(st, rqitemread(dvk, "iii", &sm->respcls, &sm->dvk2, &sm->dvk3)) != 0)
        result = 1;
    if (!result && (sm->respcls < -1 || sm->respcls >= md->nclass)) result = 1;  // -1 or a CLASS variable
    // 7 first: the level tables and column counts of the first group.
    if (!result && zgrpread(mi) != 0) result = 1;
    // 4. Names.
    if (!result && zcolnames(mi, st, md) != 0) result = 1;
    zsevup(mi, st->severity);
    zclose(st, dvk, 0);
    if (result) return 1;
    // 6. The response's levels are those of its CLASS variable.
    if (sm->respcls >= 0 && dc->levidx && dc->resplink) dc->resplink[0] = &dc->levidx[sm->respcls];
    // 8.
    dc->maxlev = 0;
    for (int k = 0; k < md->nclass; ++k)
        if (md->classvars[k].nclasses > dc->maxlev) dc->maxlev = md->classvars[k].nclasses;
    // The coding buffer of the later crossed members of a design row: without
    // it a row gives up at the second crossed CLASS member.
    if (dc->maxlev > 0) {
        dc->codebuf = static_cast<double *>(zalloc(sm->pool, zmulsize(size_t(dc->maxlev), 8), ALLOCF_ZFILL));
        if (!dc->codebuf) {
            rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
            return 1;
        }
    }
    // 9.
    sm->bndclass = static_cast<RqVarDesc **>(zalloc(sm->pool, zmulsize(size_t(md->nclass), 8) + 8, ALLOCF_ZFILL));
    sm->stclass = static_cast<RqVarDesc **>(zalloc(sm->pool, zmulsize(size_t(md->nclass), 8) + 8, ALLOCF_ZFILL));
    sm->bndquant = static_cast<RqVarDesc **>(zalloc(sm->pool, zmulsize(size_t(md->nquant), 8) + 8, ALLOCF_ZFILL));
    sm->stquant = static_cast<RqVarDesc **>(zalloc(sm->pool, zmulsize(size_t(md->nquant), 8) + 8, ALLOCF_ZFILL));
    if (!sm->bndclass || !sm->stclass || !sm->bndquant || !sm->stquant) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return 1;
    }
    return 0;
}

int zparmget(ModInstance *mi, int kind)
{
    if (kind != HOLDKIND_EST && kind != HOLDKIND_COV) return 0;
    if (zholdhas(mi, kind)) return 0;
    if (!mi->curstore) return ZRC_MISSING;
    DesignCtx *dc = mi->curdctx;
    int p = dc && dc->design ? dc->design->ncols : 0;
    ParmRequest r{};
    r.mode = PRQMODE_READ;
    r.kind = kind;
    r.count = zholdcount(kind, p);
    r.data = nullptr;  // the reader allocates in pool B: a buffer of the run is never read into
    int rc = mi->methods && mi->methods->ongetitem ? mi->methods->ongetitem(mi, &r) : ZRC_FAIL;
    if (rc == 0) {
        ParmHolder *h = kind == HOLDKIND_EST ? mi->fit->esth : mi->fit->covh;
        // A stored estimate that is not finite would make every prediction
        // missing: the store is damaged, named with the estimate, and the
        // source is passed over (the holder is forgotten: pool B keeps it).
        for (int i = 0; kind == HOLDKIND_EST && h && h->data && i < h->count; ++i) {
            if (std::isfinite(h->data[i])) continue;
            StoreState *st = mi->curstore;
            const char *nm = i < p && dc->design->colnames ? dc->design->colnames[i] : nullptr;  // p > 0: a design
            char b[64];
            int nl = nm ? int(std::strlen(nm)) : zdefparmname(b, int(sizeof b), i);
            if (!nm) nm = b;
            rqmsgput(MSGSET_OWN, 326, st->storenamelen, st->storename, i + 1, nl, nm);
            zsevup(mi, SEV_WARN);
            zholdclr(mi, kind);
            return ZRC_PASSED;
        }
        if (h && h->data) zholdmark(mi, kind, h->data);
    }
    return zholdhas(mi, kind) ? 0 : ZRC_MISSING;
}

int zparmload(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    if (!mi->ectx || !mi->curdctx || !st) return ZRC_NOMEM;
    // Stored BY groups taken in order: the current group is loaded as a
    // match is (its model, levels and estimates), unless it is the one loaded.
    if (st->nbyvars > 0) {
        st->walked = 0;
        if (st->loadedgrp == st->curgroup && zholdhas(mi, HOLDKIND_EST) && zholdhas(mi, HOLDKIND_COV)) return 0;
        return zbyload(mi, st->curgroup);
    }
    st->quiet = 0;
    // Only what this store gives is scored: the holders the fitted model's
    // onputitem left are forgotten (they live in pool B), and a store
    // without estimates fails the load as one without covariance does.
    zholdclr(mi, HOLDKIND_EST);
    zholdclr(mi, HOLDKIND_COV);
    int rest = zparmget(mi, HOLDKIND_EST);
    if (!zholdhas(mi, HOLDKIND_EST) && st->nbyvars == 0 && rest != ZRC_PASSED) {  // 326 said why
        rqmsgput(MSGSET_OWN, 323, st->storenamelen, st->storename);
        zsevup(mi, SEV_WARN);
        mi->skip = 1;
    }
    int rc = zparmget(mi, HOLDKIND_COV);
    if (!zholdhas(mi, HOLDKIND_COV)) {
        if (st->nbyvars == 0) {
            rqmsgput(MSGSET_OWN, 324, st->storenamelen, st->storename);
            zsevup(mi, SEV_WARN);
            mi->skip = 1;
        }
        rc = ZRC_MISSING;
    }
    if (rest != 0) rc = ZRC_MISSING;
    if (rc != 0) {
        StoredModel *sm = mi->curmodel;
        rqmsgput(MSGSET_OWN, 313, sm ? sm->srcnamelen : 0, sm ? sm->srcname : "");
        zsevup(mi, SEV_WARN);
        mi->skip = 1;
        st->quiet = 1;
    }
    return rc;
}
