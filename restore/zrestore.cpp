// Stored-model sources: zrestore opens the store a ROC statement names and
// restores its model into a design context of its own; zstorecreator gives
// the store's "CreatedBy" text. With them: the BY check of an open store
// (zbycheck), the stored variables and their binding (zvarinfo, zvarentry,
// zbindvars, zvarbyname, zvarbynum), the model restore (zrestmodel,
// zmodread, zeffread, zgrpread, zclsread). Records in restore/zstore.h.
//
// Rules the routines below cite:
//   R1 every value taken from the file is checked before it is used: counts
//      at least 0 and inside their item, indices inside the arrays they
//      index and each given once, "Index" a permutation, level widths of at
//      least 1 where there are levels. A failure is a failing read of its
//      item: the store is passed over with 1054/325 and the store name.
//   R2 every non-zero result of zrestore releases what it made: the store is
//      closed, the group pool and the model's pool deleted, the records
//      freed and the instance's current-source words cleared; the statement
//      context's action, parse state and instance word are put back.
//   R3 the restored design context, its descriptors and variable records
//      live in the stored model's own pool (deleted at onterm), so nothing
//      is left to free one by one.
//   R4 a lag effect's table-switch variable is bound with its subject and
//      period variables: without it every observation would miss its switch
//      value and be unusable.
//   R5 a store with a pass level ("Pass%d" directories under "Depvars",
//      numbered from 1 without gaps): each pass's responses are read from
//      its own directory, pass p's records following those of the passes
//      before it (its "listidx" counts from 0 within the pass); every other
//      pass-level read (the CLASS variables, the model's effects, "FitInfo")
//      goes through the last pass, the first model's too, so that one layout
//      serves them all. With more than one pass the responses are not the
//      design's. The writer writes no pass level.
//   R6 a group's records agree before a row is built: every zgrpread (the
//      first group's read and every BY group's load) ends with the check
//      pass of the store's records (restore/zschema.h: counts against the
//      records that determine them, indices and names against the records
//      that carry them too). A store that disagrees is damaged: 1054/327,
//      328, 329, 337, 338 or 339 name the store, the item and what
//      disagrees, and the group is not used. Before, an effect's count set
//      to 0 dropped its column, the first p estimates of a longer item were
//      taken, and another C was printed without a word.
//   R7 a source passed over (1054/302) is named with its store and the
//      first reason met (zwhyset): the store cannot be opened, its records
//      are damaged, it holds no model, or a variable it needs is missing
//      from the data (a renamed one is missing too), has another type there
//      or a format there that the store lacks. Before, 302 named neither.
#include "restore/zrestore.h"
#include <cstring>
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "design/zobs.h"
#include "modelspec/zeffact.h"
#include "modelspec/zmoddef.h"
#include "restore/zcefread.h"
#include "restore/zparms.h"
#include "restore/zschema.h"
#include "restore/zby.h"
#include "restore/zstore.h"

namespace {

bool zisortho(int param) { return param == 1 || param == 3 || param == 5 || param == 8 || param == 10; }

// The fields of an effect's "Sizes" in their ranges (restore/zschema.h).
// The base width stays inside the columns: a design row writes basecols
// values from the effect's first column; an effect without columns (a
// constructed member of none) writes nothing, whatever its base.
bool zsizesok(const GlmEffect *g)
{
    return zsin(ZSF_EFFFIRSTCOL, g->firstcol) && zsin(ZSF_EFFCOLS, g->effcols) && zsin(ZSF_EFFBASECOLS, g->basecols) &&
           (g->effcols == 0 || g->basecols <= g->effcols) && zsin(ZSF_EFFNCOMBOS, g->ncombos) &&
           zsin(ZSF_EFFSTRIDE, g->combostride) && zsin(ZSF_EFFNCLASSM, g->nclassm) && zsin(ZSF_EFFNCONT, g->ncont) &&
           zsin(ZSF_EFFNCEFM, g->ncefm);
}

}  // namespace

// Reads a VarInfo item: "i" its length (112 or refused), then its bytes.
int32_t zrdvarinfo(StoreState *st, void *dir, VarInfo *vi)
{
    void *item = nullptr;
    if (int32_t rc = zrdopen(st, dir, "VarInfo", 7, ISKIND_ITEM, &item, false)) return rc;
    int32_t n = 0;
    int32_t rc = zrdint(st, item, &n);
    if (rc == 0 && n != int32_t(sizeof(VarInfo))) rc = ZRD_BADVALUE;
    if (rc == 0) rc = zrdinto(st, item, 'b', int64_t(sizeof(VarInfo)), vi);
    zclose(st, item, 0);
    if (rc == 0 && (!zsin(ZSF_VARFMTLEN, vi->fmtlen) || !zsin(ZSF_VARNCLASSES, vi->nclasses) || !zsin(ZSF_VARTYPE, vi->vtype)))
        rc = ZRD_BADVALUE;
    return rc;
}

// ------------------------------------------------------------------ variables
int zvarinfo(StoreState *st, const VarInfo *vi, ClassVar *cv, RqVarDesc *d, RqAlloc *a, int lookup)
{
    d->fmtd = vi->fmtd;
    d->fmtw = vi->fmtw;
    d->dispw = vi->dispw;
    d->storlen = vi->vlen;
    d->displen = vi->vlen2;
    d->type = vi->vtype;
    d->varnum = vi->varno;
    if (cv) {
        cv->labw = vi->labwid;
        cv->nclasses = vi->nclasses;
        cv->dispw = vi->levwid;
        cv->order = vi->order;
        cv->param = vi->param;
        cv->descending = vi->descend;
        cv->refidx = vi->refidx;
        cv->levfixed = 1;  // the stored levels: a longer scoring value is none of them
    }
    if (lookup == -1) {
        d->fmtnamelen = vi->fmtnml;
        d->dispw = vi->dispw;
        if (d->fmtnamelen != 0) {
            if (!d->fmtname) {
                d->fmtname = static_cast<char *>(zalloc(a, 32, ALLOCF_NOFILL));
                if (!d->fmtname) return ZRC_NOMEM;
                std::memset(d->fmtname, ' ', 32);
                std::memcpy(d->fmtname, vi->fmtname, size_t(vi->fmtlen));
            }
            if (rqfmtfind(ztaskctx(), vi->fmtname, vi->fmtlen, 'F', 0, &d->fmtword) != 0) {
                rqmsgput(MSGSET_OWN, 379, vi->fmtlen, vi->fmtname, int(d->namelen), d->name, st->storenamelen,
                         st->storename);
                return 2;
            }
        }
    }
    return 0;
}

// One entry of a "Classvars", "Contvars" or "Depvars" listing into element
// listidx (+ offset) of recs (stride bytes, nrecs of them; seen marks the
// ones already given, R1). 1 restored, 0 stop.
static int zvarentry(StoredModel *sm, StoreState *st, void *dir, const DirEntry &de, char *recs, size_t stride,
                     int nrecs, int offset, uint8_t *seen, bool quant)
{
    void *ed = nullptr;
    if (zrdopen(st, dir, de.name, de.namelen, ISKIND_DIR, &ed, false)) return 0;
    VarInfo vi{};
    int ok = 0;
    if (zrdvarinfo(st, ed, &vi) == 0) {
        int64_t idx = int64_t(vi.listidx) + offset;
        if (zsbelow(ZSF_VARLISTIDX, idx, nrecs) && !seen[idx] && sm->ndescs > 0) {
            seen[idx] = 1;
            int k = 0;
            while (k < sm->ndescs && sm->descs[k].name) ++k;
            if (k < sm->ndescs) {
                RqVarDesc *d = &sm->descs[k];
                int nl = zsuffix(de.name, de.namelen);
                char *nm = static_cast<char *>(zalloc(sm->pool, size_t(nl) + 1, ALLOCF_NOFILL));
                if (nm) {
                    std::memcpy(nm, de.name, size_t(nl));
                    nm[nl] = 0;
                    d->name = nm;
                    d->namelen = int16_t(nl);
                    char *rec = recs + size_t(idx) * stride;
                    *reinterpret_cast<RqVarDesc **>(rec) = d;
                    if (zvarinfo(st, &vi, quant ? nullptr : reinterpret_cast<ClassVar *>(rec), d, sm->pool, -1) == 0) {
                        if (quant) {
                            std::memcpy(rec + 16, vi.w96, 8);
                            std::memcpy(rec + 24, vi.w104, 8);
                        }
                        ok = 1;
                        void *lab = nullptr;
                        if (zrdopen(st, ed, "Label", 5, ISKIND_ITEM, &lab, true) == 0) {
                            // Labels hold at most 256 characters: a longer
                            // one is cut there, as the host cuts its own.
                            int32_t tl = 0;
                            char *t = nullptr;
                            if (zrdint(st, lab, &tl) != 0 || !zsin(ZSF_LABELLEN, tl)) ok = 0;
                            if (ok && tl > 256) tl = 256;
                            if (ok && !(t = static_cast<char *>(zalloc(sm->pool, size_t(tl) + 1, ALLOCF_NOFILL)))) ok = 0;
                            if (ok && zrdinto(st, lab, 'c', tl, t) != 0) ok = 0;
                            if (ok) {
                                t[tl] = 0;
                                d->label = t;
                                d->labellen = int16_t(tl);
                            }
                            zclose(st, lab, 0);
                        }
                    }
                }
            }
        }
    }
    zclose(st, ed, 1);
    return ok;
}

// The scoring data's descriptor for a stored one (R: Part binding rules).
// 0 bound, 1 not found, 1008 type, 4 data format without stored format.
static int zbindone(void *ds, const RqVarDesc *sd, bool cls, RqVarDesc **out)
{
    *out = nullptr;
    int32_t num = 0;
    if (rqvarfind(ds, sd->name, sd->namelen, &num, 0) != 0 || num == 0) return 1;
    RqVarDesc *dd = nullptr;
    if (rqvarinfo(ds, num, &dd) != 0 || !dd) return 1;
    rqvarfmtprep(ds, 'F', &num, 1);
    if (dd->type != sd->type) {
        rqmsgput(MSGSET_BIND, 291, int(sd->namelen), sd->name);
        *out = dd;
        return SEV_HOSTERR;
    }
    if (cls) {
        bool dfmt = dd->fmtw || dd->fmtnamelen, sfmt = sd->fmtw || sd->fmtnamelen;
        if (dfmt && !sfmt) {
            int fl = dd->fmtname ? zlentrim(dd->fmtname, dd->fmtnamelen < 32 ? dd->fmtnamelen : 32) : 0;
            rqmsgput(MSGSET_BIND, 288, fl, dd->fmtname ? dd->fmtname : "", int(sd->namelen), sd->name);
            *out = dd;
            return SEV_WARN;
        }
        if (sfmt && !dfmt) {
            // The stored format is attached to the scoring variable by its
            // name (none: the plain W.D, whose width and decimals are set
            // here). The host's variable changes for the whole step: every
            // source that formats it sees the stored format from now on.
            int fl = sd->fmtname && sd->fmtnamelen ? zlentrim(sd->fmtname, sd->fmtnamelen < 32 ? sd->fmtnamelen : 32) : 0;
            bool attached = rqvarsetfmt(ds, dd, fl ? sd->fmtname : "", fl) == 0;
            dd->dispw = sd->dispw;
            dd->fmtword = sd->fmtword;
            if (attached) {
                dd->fmtw = sd->fmtw;
                dd->fmtd = sd->fmtd;
            } else {
                rqmsgput(MSGSET_BIND, 292, int(sd->namelen), sd->name, fl, fl ? sd->fmtname : "");
            }
        }
    }
    *out = dd;
    return 0;
}

int zbindvars(DesignCtx *dc, StoredModel *sm, int respcls)
{
    if (!sm->scoreds || !dc->obssrc) return 1;
    dc->obssrc->reader = static_cast<RqReader *>(sm->scoreds);
    // The record maps are laid out again for this binding: a BY group's
    // CLASS level widths, and with them the slots of its formatted values,
    // are its own.
    zfetchforget(dc->obssrc);
    ModelDesign *md = dc->design;
    for (int k = 0; k < md->nclass; ++k) sm->bndclass[k] = nullptr;
    for (int k = 0; k < md->nquant; ++k) sm->bndquant[k] = nullptr;
    bool unbound = false;
    auto bind = [&](bool cls, int idx) -> int {
        RqVarDesc **slot = cls ? &sm->bndclass[idx] : &sm->bndquant[idx];
        const RqVarDesc *sd = cls ? sm->stclass[idx] : sm->stquant[idx];
        if (!sd) { unbound = true; return 0; }
        RqVarDesc *dd = nullptr;
        int r = zbindone(sm->scoreds, sd, cls, &dd);
        if (r) zwhyset(sm, r == 1 ? 333 : r == SEV_HOSTERR ? 334 : 335, sd->name, sd->namelen);  // R7
        if (r == 1) { unbound = true; return 0; }
        if (r) return r;
        *slot = dd;
        return 0;
    };
    for (int e = 0; e < md->neff; ++e) {
        const GlmEffect &g = md->effects[e];
        for (int m = 0; m < g.nclassm; ++m)
            if (int r = bind(true, g.classm[m])) return r;
        for (int m = 0; m < g.ncont; ++m)
            if (int r = bind(false, g.contm[m])) return r;
        for (int m = 0; m < g.ncefm; ++m) {
            const EftVar &ev = md->cefs[g.cefm[m]];
            for (int j = 0; j < ev.ncmembers; ++j)
                if (int r = bind(true, ev.cmembers[j])) return r;
            for (int j = 0; j < ev.nqmembers; ++j)
                if (int r = bind(false, ev.qmembers[j])) return r;
            if (ev.ceftype == CEFTYPE_LAG && ev.lagctl) {
                const LagControl &lg = *ev.lagctl;
                for (int j = 0; j < lg.nwithin; ++j)
                    if (int r = bind(true, lg.within[j])) return r;
                if (int r = bind(true, lg.periodvar)) return r;
                // the table switch is read from the data as well (R4)
                if (lg.splitvar >= 0)
                    if (int r = bind(false, lg.splitvar)) return r;
            }
        }
    }
    if (unbound) return -1;
    if (respcls >= 0 && respcls < md->nclass && sm->stclass[respcls]) {
        RqVarDesc *dd = nullptr;
        int r = zbindone(sm->scoreds, sm->stclass[respcls], true, &dd);
        if (r == 0) sm->bndclass[respcls] = dd;
    }
    for (int k = 0; k < md->nclass; ++k) md->classvars[k].desc = sm->bndclass[k];
    for (int k = 0; k < md->nquant; ++k) md->quantvars[k].desc = sm->bndquant[k];
    sm->descbound = 1;
    return 0;
}

void zwhyset(StoredModel *sm, int id, const char *name, int len)
{
    if (!sm || sm->whyid) return;
    sm->whyid = id;
    sm->whylen = name && len > 0 ? (len < int(sizeof sm->why) ? len : int(sizeof sm->why)) : 0;
    if (sm->whylen) std::memcpy(sm->why, name, size_t(sm->whylen));
}

// R7: 1054/302 with the store's name and the reason (a text of set 1054).
static void zsaypassed(const StoreState *st, const StoredModel *sm)
{
    char b[256];
    const int id = sm && sm->whyid ? sm->whyid : 331;
    int n = rqmsgget(b, int(sizeof b) - 1, MSGSET_OWN, id, sm ? sm->whylen : 0, sm ? sm->why : "");
    if (n < 0) n = 0;
    if (n > int(sizeof b) - 1) n = int(sizeof b) - 1;
    const bool named = st && st->storename;
    rqmsgput(MSGSET_OWN, 302, named ? st->storenamelen : 0, named ? st->storename : "", n, b);
}

// The parser's name callbacks: the restored descriptors of the instance
// that is restoring (the word after the statement-context pointer).
static ModInstance *zrestinst()
{
    RqProcFrame *f = rq_procframe(zg_host);
    if (!f) return nullptr;
    if (f->stmtctx && f->stmtctx->status != 0) rqsteprc(STEPRC_ERROR, 0);
    return static_cast<ModInstance *>(f->restoreinst);
}

static bool zsamevar(const char *a, int la, const char *b, int lb)
{
    if (la == lb) return zcollcmp(a, la, b, lb, 0) == 0;
    int ta = zlentrim(a, la), tb = zlentrim(b, lb);
    return ta == tb && zcollcmp(a, ta, b, tb, 0) == 0;
}

static int zvarbyname(const char *name, int len, int32_t *num)
{
    *num = 0;
    ModInstance *mi = zrestinst();
    StoredModel *sm = mi ? mi->curmodel : nullptr;
    if (!sm) return 0;
    for (int k = 0; k < sm->ndescs; ++k) {
        const RqVarDesc &d = sm->descs[k];
        if (d.name && zsamevar(name, len, d.name, d.namelen)) {
            *num = d.varnum;
            if (*num) return 0;
            break;
        }
    }
    if (EffectParseState *p = sm->parse)
        for (int k = 0; k < p->ncefnames; ++k)
            if (p->cefnames[k] && zsamevar(name, len, p->cefnames[k], int(std::strlen(p->cefnames[k])))) return 0;
    RqStmtCtx *ctx = rq_stmtctx(zg_host);
    char w[32];
    std::memset(w, ' ', 32);
    if (ctx && ctx->cur) std::memcpy(w, ctx->cur->word, strnlen(ctx->cur->word, 32));
    rqmsgput(MSGSET_OWN, 311, len, name, zlentrim(w, 32), w);
    rqsteprc(STEPRC_FATAL, 0);
    return 0;
}

static int zvarbynum(int num, RqVarDesc **desc)
{
    *desc = nullptr;
    ModInstance *mi = zrestinst();
    StoredModel *sm = mi ? mi->curmodel : nullptr;
    if (!sm) return 0;
    for (int k = 0; k < sm->ndescs; ++k)
        if (sm->descs[k].varnum == num) {
            *desc = &sm->descs[k];
            break;
        }
    return 0;
}

// ------------------------------------------------------------------ the model
// Reads "stddize"/"stddizew" into acc: the totals, then the announced arrays.
static int32_t zrdstd(StoreState *st, void *item, RqAlloc *a, int nquant, StdAccum *acc, char flags[3], bool own)
{
    if (int32_t rc = zrdfail(st, rqitemread(item, "dddi", &acc->freqsum, &acc->nobs, &acc->wgtsum, &acc->nmembers)))
        return rc;
    if (own && zrdfail(st, rqitemread(item, "ccc", &flags[0], &flags[1], &flags[2]))) return 2;
    if (flags[0] && zrdarray(st, item, 'd', nquant, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&acc->sums))) return 2;
    if (flags[1] && zrdarray(st, item, 'd', nquant, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&acc->sumsq))) return 2;
    if (flags[2]) {
        if (zrdarray(st, item, 'i', nquant, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&acc->members))) return 2;
        for (int k = 0; k < nquant; ++k)
            if (!zsbelow(ZSF_STDMEMBER, acc->members[k], nquant)) return ZRD_BADVALUE;
    }
    return 0;
}

int32_t zeffread(ModelDesign *md, StoreState *st, RqAlloc *a, void *modeldir)
{
    if (modeldir) {
        st->effnodes = static_cast<EffectNode **>(zalloc(a, zmulsize(size_t(md->neff), 8), ALLOCF_ZFILL));
        if (!st->effnodes) return ZRC_NOMEM;
        st->neffnodes = md->neff;
    }
    void *eff = nullptr, *pd = nullptr;
    if (int32_t rc = zrdopen(st, modeldir ? modeldir : st->modeldir, "Effects", 7, ISKIND_DIR, &eff, false)) return rc;
    int32_t rc = zpassdir(st, eff, &pd, 1);
    uint8_t *seen = rc ? nullptr : static_cast<uint8_t *>(zalloc(a, size_t(md->neff), ALLOCF_ZFILL));
    if (!rc && !seen) rc = ZRC_NOMEM;
    if (!rc) rc = zlist(st, pd, [&](const DirEntry &de) -> int32_t {
        if (de.kind != ISKIND_DIR) return 0;
        void *ed = nullptr;
        if (zrdopen(st, pd, de.name, de.namelen, ISKIND_DIR, &ed, true)) return 0;
        int32_t r = 0;
        void *it = nullptr;
        if (st->effnodes && zrdopen(st, ed, "GLMEF", 5, ISKIND_ITEM, &it, true) == 0) {
            int32_t k = -1;
            r = zrdint(st, it, &k);
            if (!r && (!zsin(ZSF_GLMEFINDEX, k, md) || st->effnodes[k])) r = ZRD_BADVALUE;
            EffectNode *en = r ? nullptr : static_cast<EffectNode *>(zalloc(a, sizeof(EffectNode), ALLOCF_ZFILL));
            if (!r && !en) r = ZRC_NOMEM;
            if (!r) r = zrdtext(st, it, a, ALLOCF_NOFILL, &en->name, &en->namelen, int32_t(zsfields[ZSF_NAMELEN].hi));
            EffList *lists[4] = {en ? &en->contvars : nullptr, en ? &en->crossvars : nullptr,
                                 en ? &en->nestvars : nullptr, en ? &en->nestvvars : nullptr};
            for (int l = 0; l < 4 && !r; ++l) {
                int32_t n = 0;
                r = zrdint(st, it, &n);
                if (!r && !zsin(ZSF_GLMEFLIST, n)) r = ZRD_BADVALUE;
                if (!r && n) r = zrdarray(st, it, 'i', n, a, ALLOCF_NOFILL, &lists[l]->items);
                if (!r) lists[l]->count = lists[l]->cap = n;
            }
            int32_t after = 0;
            if (!r) r = zrdfail(st, rqitemread(it, "iii", &en->code, &after, &en->type));
            if (!r) st->effnodes[k] = en;
            zclose(st, it, 0);
        }
        if (!r) r = zrdopen(st, ed, "Sizes", 5, ISKIND_ITEM, &it, false);
        if (!r) {
            int32_t k = -1;
            r = zrdint(st, it, &k);
            if (!r && (!zsin(ZSF_EFFINDEX, k, md) || seen[k])) r = ZRD_BADVALUE;
            GlmEffect *g = r ? nullptr : &md->effects[k];
            if (g) {
                seen[k] = 1;
                g->design = md;
                g->cefowner = &md->ncef;
                r = zrdfail(st, rqitemread(it, "iiiiiiiiiicc", &g->firstcol, &g->effcols, &g->basecols, &g->ncombos,
                                           &g->sizew108, &g->combostride, &g->nallclass, &g->nclassm, &g->ncont,
                                           &g->ncefm, &g->zerorow, &g->splitcopy));
                if (!r && !zsizesok(g)) r = ZRD_BADVALUE;
            }
            zclose(st, it, 0);
            if (!r && (g->ncont || g->nclassm)) {
                r = zrdopen(st, ed, "varLists", 8, ISKIND_ITEM, &it, false);
                int32_t n = 0;
                if (!r) r = zrdint(st, it, &n);
                if (!r && n != g->ncont) r = ZRD_BADVALUE;
                if (!r) r = zrdarray(st, it, 'i', n, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&g->contm));
                if (!r) r = zrdint(st, it, &n);
                if (!r && n != g->nclassm) r = ZRD_BADVALUE;
                if (!r) r = zrdarray(st, it, 'i', n, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&g->classm));
                if (!r) {
                    g->crossm = g->classm;
                    g->ncross = g->nclassm;
                }
                zclose(st, it, 0);
            }
            void *ev = nullptr;
            if (!r && zrdopen(st, ed, "EftVarInfo", 10, ISKIND_DIR, &ev, true) == 0) {
                if (zrdopen(st, ev, "BaseName", 8, ISKIND_ITEM, &it, true) == 0) {
                    int32_t bl = 0;
                    r = zrdtext(st, it, a, ALLOCF_NOFILL, &g->basename, &bl, int32_t(zsfields[ZSF_NAMELEN].hi));
                    zclose(st, it, 0);
                }
                if (!r && g->ncefm && zrdopen(st, ev, "EfCt", 4, ISKIND_ITEM, &it, true) == 0) {
                    r = zrdarray(st, it, 'i', g->ncefm, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&g->cefm));
                    zclose(st, it, 0);
                }
                zclose(st, ev, 1);
            }
        }
        zclose(st, ed, 1);
        return r;
    });
    if (!rc)
        for (int k = 0; k < md->neff; ++k)
            if (!seen[k]) rc = ZRD_BADVALUE;  // every effect has its sizes (R1)
    if (seen) zfree(a, seen);
    if (pd && pd != eff) zclose(st, pd, 1);
    zclose(st, eff, 1);
    return rc;
}

int zmodread(ModInstance *mi, RqAlloc *a)
{
    StoreState *st = mi->curstore;
    if (!st) return 2;
    RqAlloc *A = a ? a : mi->poola;
    DesignCtx *dc = mi->curdctx;
    ModelDesign *md = dc && dc->design ? dc->design : mi->curdesign;
    if (!md) {
        md = static_cast<ModelDesign *>(zalloc(mi->poola, sizeof(ModelDesign), ALLOCF_ZFILL));
        if (!md) return 2;
        mi->curdesign = md;
    }
    if (!st->modeldir) {
        if (zrdopen(st, st->grpdir, "Model", 5, ISKIND_DIR, &st->modeldir, true, &st->modelinfo)) {
            if (!a) rqmsgput(MSGSET_OWN, 322, st->storenamelen, st->storename);
            zsevup(mi, SEV_WARN);
            return 2;
        }
    }
    int32_t rc = 0;
    void *it = nullptr;
    if ((rc = zrdopen(st, st->modeldir, "ZLEVMOD", 7, ISKIND_ITEM, &it, false))) return 2;
    rc = zrdfail(st, rqitemread(it, "iiiiiiiiiiiiii", &md->nhosteff, &md->neff, &md->deforder, &md->defparam, &md->defref,
                                &md->defdesc, &md->fmtwidth, &md->maxfmtw, &md->totfmtw, &md->defmiss, &md->keepw[0],
                                &md->keepw[1], &md->namelimit, &md->ncef));
    if (!rc) rc = zrdfail(st, rqitemread(it, "9ccc", &md->flags, &md->effcolnames, &md->gennames));
    zclose(st, it, 0);
    if (!rc && (!zsin(ZSF_NEFF, md->neff) || !zsin(ZSF_NCEF, md->ncef) || !zsin(ZSF_NHOSTEFF, md->nhosteff))) rc = ZRD_BADVALUE;
    if (rc) return 2;
    md->effects = nullptr;
    md->effscratch = nullptr;
    if (md->neff > 0) {
        // Every effect has a directory of its own: a count past them is
        // refused before records are allocated for it.
        void *eff = nullptr, *pd = nullptr;
        int32_t n = 0;
        if (zrdopen(st, st->modeldir, "Effects", 7, ISKIND_DIR, &eff, false)) return 2;
        int32_t r = zpassdir(st, eff, &pd, 1);
        if (!r) r = zcount(st, pd, &n);
        if (pd && pd != eff) zclose(st, pd, 1);
        zclose(st, eff, 1);
        if (r || md->neff > n) return 2;
        md->effects = static_cast<GlmEffect *>(zalloc(A, zmulsize(size_t(md->neff), sizeof(GlmEffect)), ALLOCF_ZFILL));
        md->effscratch = static_cast<uint8_t *>(zalloc(A, zmulsize(size_t(md->neff), 16), ALLOCF_ZFILL));
        if (!md->effects || !md->effscratch) return 2;
    }
    StoredModel *sm = mi->curmodel;
    int nquant = md->nquant ? md->nquant : sm ? sm->nstquant : 0;
    char flags[3] = {0, 0, 0};
    md->stdacc = md->stdaccw = nullptr;
    if (zrdopen(st, st->modeldir, "stddize", 7, ISKIND_ITEM, &it, true) == 0) {
        md->stdacc = static_cast<StdAccum *>(zalloc(A, sizeof(StdAccum), ALLOCF_ZFILL));
        rc = md->stdacc ? zrdstd(st, it, A, nquant, md->stdacc, flags, true) : 2;
        zclose(st, it, 0);
        if (rc) return 2;
        if (zrdopen(st, st->modeldir, "stddizew", 8, ISKIND_ITEM, &it, true) == 0) {
            md->stdaccw = static_cast<StdAccum *>(zalloc(A, sizeof(StdAccum), ALLOCF_ZFILL));
            rc = md->stdaccw ? zrdstd(st, it, A, nquant, md->stdaccw, flags, false) : 2;
            zclose(st, it, 0);
            if (rc) return 2;
        }
    }
    if (md->neff > 0 && zeffread(md, st, A, st->modeldir)) return 2;
    md->cefs = nullptr;
    if (md->ncef > 0 && zcefread(md, st, A, sm ? sm->parse : nullptr)) return 2;
    return 0;
}

int zclsread(ModelDesign *md, StoreState *st)
{
    void *cd = nullptr, *pd = nullptr;
    if (int32_t rc = zrdopen(st, st->grpdir, "Classvars", 9, ISKIND_DIR, &cd, false)) return rc;
    st->classdir = cd;
    int32_t rc = zpassdir(st, cd, &pd, 1);
    RqAlloc *gp = st->grppool;
    for (int i = 0; i < md->nclass && !rc; ++i) {
        ClassVar *cv = &md->classvars[i];
        const RqVarDesc *d = cv->desc;
        if (!d || !d->name) { rc = ZRD_BADVALUE; break; }
        // What this read gives lives in the group's pool: nothing of the group
        // read before stays (its pool is gone), whichever items this one lacks.
        cv->levtexts = cv->sorttexts = nullptr;
        cv->rawvals = nullptr;
        cv->sortmap = nullptr;
        cv->codemat = nullptr;
        int n = rqfmtbuf(st->namebuf, st->namebufsz, "%*s.%d", int(d->namelen), d->name, i);
        void *vd = nullptr;
        if ((rc = zrdopen(st, pd, st->namebuf, n, ISKIND_DIR, &vd, false))) break;
        void *it = nullptr;
        VarInfo vi{};
        void *vit = nullptr;
        if (zrdopen(st, vd, "VarInfo", 7, ISKIND_ITEM, &vit, true) == 0) {
            zclose(st, vit, 0);
            if (zrdvarinfo(st, vd, &vi)) rc = 2;
            else if (zvarinfo(st, &vi, cv, const_cast<RqVarDesc *>(d), gp, 0) != 0) rqsteprc(STEPRC_ERROR, 0);
        }
        bool levels = false;
        if (!rc && zrdopen(st, vd, "Levels", 6, ISKIND_ITEM, &it, true) == 0) {
            int32_t nc = 0;
            rc = zrdint(st, it, &nc);
            if (!rc && (!zsin(ZSF_CLSLEVELS, nc) || (nc > 0 && !zsin(ZSF_CLSDISPW, cv->dispw)) ||
                        cv->dispw > zsfields[ZSF_CLSDISPW].hi))
                rc = ZRD_BADVALUE;
            // The texts first, as they arrive (a count past the item's end
            // fails there), then one pointer per text that came.
            char *texts = nullptr;
            if (!rc && nc > 0)
                rc = zrdarray(st, it, 'b', int64_t(nc) * cv->dispw, gp, ALLOCF_NOFILL, reinterpret_cast<void **>(&texts));
            if (!rc) {
                cv->nclasses = nc;
                cv->levtexts = static_cast<char **>(zalloc(gp, zmulsize(size_t(nc), 8) + 8, ALLOCF_ZFILL));
                if (!cv->levtexts) rc = ZRC_NOMEM;
            }
            for (int l = 0; l < nc && !rc; ++l) cv->levtexts[l] = texts + size_t(l) * size_t(cv->dispw);
            zclose(st, it, 0);
            levels = true;
        }
        if (!rc && cv->nclasses > 0 && !levels) rc = ZRD_BADVALUE;  // levels without their texts
        if (!rc && zrdopen(st, vd, "True", 4, ISKIND_ITEM, &it, true) == 0) {
            cv->rawvals = static_cast<ClassRaw *>(zalloc(gp, zmulsize(size_t(cv->nclasses), 16) + 16, ALLOCF_ZFILL));
            if (!cv->rawvals) rc = ZRC_NOMEM;
            for (int l = 0; l < cv->nclasses && !rc; ++l) {
                if (d->type == 1) {
                    rc = zrddbl(st, it, &cv->rawvals[l].num);
                } else {
                    char *t = nullptr;
                    rc = zrdtext(st, it, gp, ALLOCF_NOFILL, &t, &cv->rawvals[l].len, int32_t(zsfields[ZSF_CLSTRUELEN].hi));
                    cv->rawvals[l].text = t;
                }
            }
            zclose(st, it, 0);
        }
        if (!rc && cv->nclasses > 0) {
            cv->sortmap = nullptr;
            if (st->readindex && zrdopen(st, vd, "Index", 5, ISKIND_ITEM, &it, true) == 0) {
                rc = zrdarray(st, it, 'i', cv->nclasses, gp, ALLOCF_NOFILL, reinterpret_cast<void **>(&cv->sortmap));
                zclose(st, it, 0);
                if (!rc) {  // a permutation (R1)
                    uint8_t *hit = static_cast<uint8_t *>(zalloc(gp, size_t(cv->nclasses), ALLOCF_ZFILL));
                    if (!hit) rc = ZRC_NOMEM;
                    for (int l = 0; l < cv->nclasses && !rc; ++l) {
                        int32_t v = cv->sortmap[l];
                        if (!zsbelow(ZSF_CLSINDEX, v, cv->nclasses) || hit[v]) rc = ZRD_BADVALUE;
                        else hit[v] = 1;
                    }
                }
            }
            if (!rc && !cv->sortmap) {
                cv->sortmap = static_cast<int32_t *>(zalloc(gp, zmulsize(size_t(cv->nclasses), 4), ALLOCF_NOFILL));
                if (!cv->sortmap) rc = ZRC_NOMEM;
                for (int l = 0; l < cv->nclasses && !rc; ++l) cv->sortmap[l] = l;
            }
            if (!rc) {
                cv->sorttexts = static_cast<char **>(zalloc(gp, zmulsize(size_t(cv->nclasses), 8), ALLOCF_ZFILL));
                if (!cv->sorttexts) rc = ZRC_NOMEM;
                for (int l = 0; l < cv->nclasses && !rc; ++l) cv->sorttexts[l] = cv->levtexts[cv->sortmap[l]];
            }
        }
        if (!rc && zisortho(cv->param) && cv->nclasses > 1 && zrdopen(st, vd, "OrthoColMat", 11, ISKIND_ITEM, &it, true) == 0) {
            rc = zrdarray(st, it, 'd', int64_t(cv->nclasses) * (cv->nclasses - 1), gp, ALLOCF_NOFILL,
                          reinterpret_cast<void **>(&cv->codemat));
            zclose(st, it, 0);
        }
        zclose(st, vd, 1);
    }
    if (pd && pd != cd) zclose(st, pd, 1);
    zclose(st, cd, 1);
    st->classdir = nullptr;
    return rc;
}

int zgrpread(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    DesignCtx *dc = mi->curdctx;
    ModelDesign *md = dc ? dc->design : nullptr;
    if (!st || !md) return 2;
    if (!st->root && zstoreopen(st, 1)) return 2;
    if (!st->modeldir && zrdopen(st, st->grpdir, "Model", 5, ISKIND_DIR, &st->modeldir, false, &st->modelinfo)) return 2;
    if (st->grppool) rqpooldel(st->grppool);
    st->grppool = nullptr;
    if (rqpoolopen(&st->grppool, 0, 1024, POOLF_REQ, ztaskctx()) != 0 || !st->grppool) return 3;
    RqAlloc *gp = st->grppool;
    if (md->nclass > 0 && zclsread(md, st)) return 2;
    int32_t rc = 0;
    if (md->neff > 0) {
        void *eff = nullptr, *pd = nullptr;
        if (zrdopen(st, st->modeldir, "Effects", 7, ISKIND_DIR, &eff, false)) return 2;
        rc = zpassdir(st, eff, &pd, 1);
        if (!rc) rc = zlist(st, pd, [&](const DirEntry &de) -> int32_t {
            if (de.kind != ISKIND_DIR) return 0;
            void *ed = nullptr, *it = nullptr;
            if (zrdopen(st, pd, de.name, de.namelen, ISKIND_DIR, &ed, true)) return 0;
            int32_t r = zrdopen(st, ed, "Sizes", 5, ISKIND_ITEM, &it, false);
            GlmEffect *g = nullptr;
            if (!r) {
                int32_t k = -1;
                r = zrdint(st, it, &k);
                if (!r && !zsin(ZSF_EFFINDEX, k, md)) r = ZRD_BADVALUE;
                if (!r) {
                    g = &md->effects[k];
                    int32_t ncl = g->nclassm, nco = g->ncont, nce = g->ncefm;
                    g->design = md;
                    g->cefowner = &md->ncef;
                    r = zrdfail(st, rqitemread(it, "iiiiiiiiiicc", &g->firstcol, &g->effcols, &g->basecols,
                                               &g->ncombos, &g->sizew108, &g->combostride, &g->nallclass,
                                               &g->nclassm, &g->ncont, &g->ncefm, &g->zerorow, &g->splitcopy));
                    // the member lists were read with the model: their counts stand
                    if (!r && (g->nclassm != ncl || g->ncont != nco || g->ncefm != nce || !zsizesok(g))) r = ZRD_BADVALUE;
                }
                zclose(st, it, 0);
            }
            if (!r && g->ncombos && g->nclassm) {
                r = zrdopen(st, ed, "Levels", 6, ISKIND_ITEM, &it, false);
                if (!r) {
                    r = zrdarray(st, it, 'i', int64_t(g->ncombos) * g->nclassm, gp, ALLOCF_NOFILL,
                                 reinterpret_cast<void **>(&g->combos));
                    zclose(st, it, 0);
                }
                for (int64_t c = 0; !r && c < int64_t(g->ncombos) * g->nclassm; ++c) {
                    int m = int(c % g->nclassm);
                    int cls = g->classm[m];
                    if (!zsin(ZSF_EFFCLASSM, cls, md) || !zsbelow(ZSF_EFFLEVEL, g->combos[c], md->classvars[cls].nclasses))
                        r = ZRD_BADVALUE;
                }
            }
            if (!r && zrdopen(st, ed, "Means", 5, ISKIND_ITEM, &it, true) == 0) {
                r = zrdarray(st, it, 'd', g->effcols, gp, ALLOCF_NOFILL, reinterpret_cast<void **>(&g->means));
                zclose(st, it, 0);
            }
            if (!r) {
                if (g->combostride && g->effcols) {
                    if (zrdopen(st, ed, "LevelsAll", 9, ISKIND_ITEM, &it, true) == 0) {
                        r = zrdarray(st, it, 'i', int64_t(g->combostride) * g->effcols, gp, ALLOCF_NOFILL,
                                     reinterpret_cast<void **>(&g->colcombo));
                        zclose(st, it, 0);
                    }
                } else {
                    g->combostride = g->nclassm;
                    g->colcombo = g->combos;
                }
            }
            zclose(st, ed, 1);
            return r;
        });
        if (pd && pd != eff) zclose(st, pd, 1);
        zclose(st, eff, 1);
    }
    if (rc) return 2;
    if (md->ncef > 0 && zcefgroup(md, st)) return 2;  // 5.
    int64_t ncols = 0;
    for (int k = 0; k < md->neff; ++k) {
        ncols += md->effects[k].effcols;
        if (ncols > ZS_MAXCOUNT) return 2;
    }
    md->ncols = int32_t(ncols);
    return zschemacheck(mi, st, md);  // R6
}

// Member indices of every effect inside their arrays (R1).
bool zmembersok(const ModelDesign *md)
{
    for (int e = 0; e < md->neff; ++e) {
        const GlmEffect &g = md->effects[e];
        for (int m = 0; m < g.ncont; ++m)
            if (!g.contm || !zsin(ZSF_EFFCONTM, g.contm[m], md)) return false;
        for (int m = 0; m < g.nclassm; ++m)
            if (!g.classm || !zsin(ZSF_EFFCLASSM, g.classm[m], md)) return false;
    }
    return true;
}

// Appends the variable number of each of the n records (stride bytes, the
// descriptor first) to list slot of the first statement unless it holds it.
static void zlistappend(int slot, const char *recs, size_t stride, int n)
{
    RqStmtCtx *ctx = rq_stmtctx(zg_host);
    RqStmtInfo *first = ctx && ctx->first ? ctx->first->info : nullptr;
    if (!first) return;
    RqListSlot *ls = &first->slot[slot];
    for (int k = 0; k < n; ++k) {
        const RqVarDesc *d = *reinterpret_cast<RqVarDesc *const *>(recs + size_t(k) * stride);
        if (!d) continue;
        int32_t num = d->varnum;
        if (ls->count > 0 && ls->items && zfindfixed(ls->items, ls->count, &num, 4) < ls->count) continue;
        ls->kind = 3;
        ls->b1 = 11;
        int ix = rqlistadd(ls, 4);
        if (ix < 0) {
            rqsteprc(ix == -1 ? STEPRC_SYNTAX : STEPRC_NOMEM, 0);
            continue;
        }
        static_cast<int32_t *>(ls->items)[ix] = num;
    }
}

int zrestmodel(ModInstance *mi, StoredModel *sm)
{
    StoreState *st = mi->curstore;
    // 1. The design context.
    DesignCtx *dc = static_cast<DesignCtx *>(zalloc(sm->pool, sizeof(DesignCtx), ALLOCF_ZFILL));
    if (!dc || !st) return ZRC_NOCTX;
    sm->dctx = dc;
    mi->curdctx = dc;
    ZRestWork *w = zrw(mi);
    std::memset(w, 0, sizeof *w);
    st->pass = 1;
    // 2. Count the responses ("Depvars", or its "Pass%d" directories, R5).
    void *dep = nullptr;
    int32_t rc = zrdopen(st, st->root, "Depvars", 7, ISKIND_DIR, &dep, true);
    if (rc && uint32_t(rc) != ISST_NOTFOUND) return ZRC_NOCTX;
    int32_t counts[ZS_MAXPASS];
    if (dep) {
        for (int p = 1;; ++p) {
            char nm[32];
            int n = rqfmtbuf(nm, int(sizeof nm), "Pass%d", p);
            void *pd = nullptr;
            rc = zrdopen(st, dep, nm, n, ISKIND_DIR, &pd, true);
            if (rc && p == 1 && uint32_t(rc) != ISST_NOTFOUND) {
                zclose(st, dep, 1);
                return ZRC_NOCTX;
            }
            if (rc) break;  // the first missing pass ends the walk
            int32_t k = 0;
            rc = zsin(ZSF_NPASS, p) ? zcount(st, pd, &k) : ZRD_BADVALUE;
            zclose(st, pd, 1);
            if (rc || !zsin(ZSF_NRESP, int64_t(w->nresp) + k)) {
                zclose(st, dep, 1);
                return ZRC_NOCTX;
            }
            counts[p - 1] = k;
            w->nresp += k;
            w->npassdirs = p;
        }
        if (w->npassdirs == 0 && zcount(st, dep, &w->nresp)) {
            zclose(st, dep, 1);
            return ZRC_NOCTX;
        }
        w->nrespnames = w->nresp;
        zclose(st, dep, 1);
    }
    if (w->npassdirs > 0) {  // per pass its responses and the index of its first record
        w->passcount = static_cast<int32_t *>(zalloc(sm->pool, zmulsize(size_t(w->npassdirs), 4), ALLOCF_ZFILL));
        w->passfirst = static_cast<int32_t *>(zalloc(sm->pool, zmulsize(size_t(w->npassdirs), 4), ALLOCF_ZFILL));
        if (!w->passcount || !w->passfirst) return ZRC_NOCTX;
        for (int p = 0, first = 0; p < w->npassdirs; first += counts[p], ++p) {
            w->passcount[p] = counts[p];
            w->passfirst[p] = first;
        }
    }
    // 3. Count the continuous variables, before the first model is read, so
    // that its standardization arrays have their length.
    void *cont = nullptr;
    if (zrdopen(st, st->root, "Contvars", 8, ISKIND_DIR, &cont, true) == 0) {
        rc = zcount(st, cont, &sm->nstquant);
        zclose(st, cont, 1);
        if (rc) return ZRC_NOCTX;
    }
    // 4. The parse state, then the walk to the first group with a model.
    if (!sm->parse) {
        sm->parse = zeffinstall(sm->pool, &zvarbyname, &zvarbynum, mi);
        if (!sm->parse) return ZRC_NOCTX;
    }
    st->pass = w->npassdirs;  // R5: every pass-level read goes through the last pass
    st->quiet = 1;
    if (st->nbyvars > 0) zgrpclose(st);
    st->grpdir = nullptr;
    st->modeldir = nullptr;
    st->curgroup = 0;
    // The walk advances this source only: the sources restored before it stay where they are.
    int r = zpassone(mi);
    while (st->grpdir) {
        if (r == ZRC_NOMODEL) {
            r = zpassone(mi);
            continue;
        }
        if (zmodread(mi, nullptr) != 0) {
            st->quiet = 0;
            return ZRC_NOCTX;
        }
        mi->firstmodel = 1;
        st->walked = st->nbyvars > 0;  // T4 (restore/zstore.cpp)
        break;
    }
    if (!st->root && zstoreopen(st, 1) != 0) return ZRC_NOCTX;
    st->quiet = 0;
    if (!mi->firstmodel) {
        zwhyset(sm, 332, nullptr, 0);  // R7: no group has a model
        return ZRC_NOCTX;
    }
    // 5. The stored effects chained into the parse state.
    dc->design = mi->curdesign;
    ModelDesign *md = dc->design;
    md->owner = sm;
    if (md->neff < 1) return ZRC_NOCTX;
    EffectParseState *ps = sm->parse;
    int nnodes = 0;
    for (int k = 0; k < md->neff && st->effnodes; ++k) {
        EffectNode *en = st->effnodes[k];
        if (!en) continue;
        en->next = nullptr;
        if (!ps->efhead) ps->efhead = en;
        else ps->eftail->next = en;
        ps->eftail = en;
        ++nnodes;
    }
    if (nnodes == 0 && (md->neff != 1 || md->effects[0].ncont || md->effects[0].nclassm || md->effects[0].ncefm))
        return ZRC_NOCTX;
    // 6. Count the CLASS variables.
    void *cls = nullptr;
    bool bad = false;
    if (zrdopen(st, st->grpdir, "Classvars", 9, ISKIND_DIR, &cls, true) == 0) {
        void *pd = nullptr;
        bad = zpassdir(st, cls, &pd, 1) != 0 || zcount(st, pd, &sm->nstclass) != 0;
        if (pd && pd != cls) zclose(st, pd, 1);
        zclose(st, cls, 1);
    }
    // 7. The records.
    sm->ndescs = sm->nstquant + w->nresp + sm->nstclass;
    sm->descs = static_cast<RqVarDesc *>(zalloc(sm->pool, zmulsize(size_t(sm->ndescs), sizeof(RqVarDesc)) + 8, ALLOCF_ZFILL));
    md->nquant = sm->nstquant;
    md->nclass = sm->nstclass;
    md->quantvars = sm->nstquant ? static_cast<QuantVar *>(zalloc(sm->pool, zmulsize(size_t(md->nquant), sizeof(QuantVar)), ALLOCF_ZFILL)) : nullptr;
    md->classvars = sm->nstclass ? static_cast<ClassVar *>(zalloc(sm->pool, zmulsize(size_t(md->nclass), sizeof(ClassVar)), ALLOCF_ZFILL)) : nullptr;
    w->resp = w->nresp ? static_cast<ClassVar *>(zalloc(sm->pool, zmulsize(size_t(w->nresp), sizeof(ClassVar)), ALLOCF_ZFILL)) : nullptr;
    dc->obssrc = static_cast<ObsSource *>(zalloc(sm->pool, sizeof(ObsSource), ALLOCF_ZFILL));
    if (!sm->descs || (md->nquant && !md->quantvars) || (md->nclass && !md->classvars) || (w->nresp && !w->resp) || !dc->obssrc)
        return ZRC_NOCTX;
    dc->obssrc->alloc = sm->pool;
    if (w->npassdirs < 2) {  // the responses of several passes are not the design's (R5)
        dc->nresp = w->nresp;
        dc->resp = w->resp;
    }
    uint8_t *seen = static_cast<uint8_t *>(zalloc(sm->pool, size_t(sm->ndescs) + 1, ALLOCF_ZFILL));
    if (!seen) return ZRC_NOCTX;
    // Lists directory name under parent, through the pass level of pass
    // (-1: the current one, 0: none), into recs at listidx + offset. fresh
    // empties seen first; check asks that every record was given once (R1):
    // the responses of several passes are checked after the last one.
    auto readlist = [&](void *parent, const char *name, char *recs, size_t stride, int nrecs, bool quant, int pass = -1,
                        int offset = 0, bool fresh = true, bool check = true) {
        void *dir = nullptr, *pd = nullptr;
        if (zrdopen(st, parent, name, -1, ISKIND_DIR, &dir, true)) return true;
        int keep = st->pass;
        if (pass >= 0) st->pass = pass;
        bool ok = zpassdir(st, dir, &pd, 1) == 0;
        st->pass = keep;
        if (fresh) std::memset(seen, 0, size_t(sm->ndescs) + 1);
        int32_t r2 = ok ? zlist(st, pd, [&](const DirEntry &de) -> int32_t {
            return zvarentry(sm, st, pd, de, recs, stride, nrecs, offset, seen, quant) ? 0 : 2;
        }) : 2;
        if (pd && pd != dir) zclose(st, pd, 1);
        zclose(st, dir, 1);
        for (int k = 0; k < nrecs && !r2 && check; ++k)
            if (!seen[k]) r2 = 2;  // each record given once (R1)
        return r2 == 0;
    };
    // 8. CLASS variables, continuous variables, responses; the first
    // two appended to the first statement's lists where they are missing.
    if (!bad && md->nclass) bad = !readlist(st->grpdir, "Classvars", reinterpret_cast<char *>(md->classvars), sizeof(ClassVar), md->nclass, false);
    if (!bad) zlistappend(RQSLOT_CLASS, reinterpret_cast<const char *>(md->classvars), sizeof(ClassVar), md->nclass);
    if (!bad && md->nquant) bad = !readlist(st->root, "Contvars", reinterpret_cast<char *>(md->quantvars), sizeof(QuantVar), md->nquant, true, 0);
    if (!bad) zlistappend(RQSLOT_CONT, reinterpret_cast<const char *>(md->quantvars), sizeof(QuantVar), md->nquant);
    if (!bad && w->nresp && w->npassdirs == 0)
        bad = !readlist(st->root, "Depvars", reinterpret_cast<char *>(w->resp), sizeof(ClassVar), w->nresp, false, 0);
    for (int p = 1; !bad && w->nresp && p <= w->npassdirs; ++p)  // pass p's records from its first index on
        bad = !readlist(st->root, "Depvars", reinterpret_cast<char *>(w->resp), sizeof(ClassVar), w->nresp, false, p,
                        w->passfirst[p - 1], p == 1, p == w->npassdirs);
    if (!bad) bad = !zmembersok(md) || !zcefmembersok(md);
    if (bad) {  // 9.
        rqmsgput(MSGSET_OWN, 325, st->storenamelen, st->storename);
        rqsteprc(STEPRC_ERROR, 0);
        return ZRC_NOCTX;
    }
    // The work words hold the last source restored: each source keeps its own.
    sm->resp = w->resp;
    sm->nresp = w->nresp;
    return 0;
}

// ------------------------------------------------------------------ zrestore
int zrestore(ModInstance *mi, RqStmt *stmt)
{
    RqProcFrame *frame = rq_procframe(zg_host);
    RqStmtCtx *ctx = frame ? frame->stmtctx : nullptr;
    void *savedaction = ctx ? ctx->action : nullptr, *savedparse = ctx ? ctx->parse : nullptr;
    void *savedinst = frame ? frame->restoreinst : nullptr;
    auto putback = [&] {  // R2 (and on success: nothing is parsed again later)
        if (ctx) {
            ctx->action = savedaction;
            ctx->parse = savedparse;
        }
        if (frame) frame->restoreinst = savedinst;
    };
    // 1.
    StoredModel *sm = static_cast<StoredModel *>(zalloc(mi->poola, sizeof(StoredModel), ALLOCF_ZFILL));
    ByBinding *by = sm ? static_cast<ByBinding *>(zalloc(mi->poola, sizeof(ByBinding), ALLOCF_ZFILL)) : nullptr;
    if (!by) {
        zfree(mi->poola, sm);
        return ZRC_NOMEM;
    }
    mi->curmodel = sm;
    mi->curby = by;
    sm->stmt = stmt;
    sm->scoreds = mi->fit ? mi->fit->scoreds : nullptr;
    if (rqpoolopen(&sm->pool, 0, 1024, POOLF_MODEL, ztaskctx()) != 0 || !sm->pool) {
        sm->pool = nullptr;
        zrestfree(mi);
        return ZRC_NOMEM;
    }
    // 2.
    StoreState *st = static_cast<StoreState *>(zalloc(mi->poola, sizeof(StoreState), ALLOCF_ZFILL));
    if (!st) {
        zrestfree(mi);
        return ZRC_NOMEM;
    }
    mi->curstore = st;
    st->readindex = 1;
    RqStmtInfo *si = stmt ? stmt->info : nullptr;
    const RqListSlot *ls = si ? &si->slot[RQSLOT_STORELIB] : nullptr, *ms = si ? &si->slot[RQSLOT_STOREMEM] : nullptr;
    int memlen = ms && ms->items && ms->count > 0 ? ms->count : 0;
    int liblen = ls && ls->items && ls->count > 0 ? ls->count : 0;
    if (zstorename(memlen ? static_cast<const char *>(ms->items) : "", memlen,
                   liblen ? static_cast<const char *>(ls->items) : "", liblen, st) != 0) {
        zrestfree(mi);
        return ZRC_NOMEM;
    }
    st->storeinfo = stmt && (stmt->opt & STMTOPT_STOREINFO) ? 1 : 0;
    sm->srcname = st->storename;
    sm->srcnamelen = st->storenamelen;
    // 3.
    int fail = 0;
    if (zstoreopen(st, 1) != 0) {
        fail = ZRC_PASSED;
        zwhyset(sm, 330, nullptr, 0);  // R7
    }
    else if ((fail = zbycheck(mi)) != 0) {}
    else if ((fail = zbyvars(mi)) != 0) {}
    else if (zrestmodel(mi, sm) != 0) fail = ZRC_PASSED;
    else if (zparmnames(mi, sm) != 0) fail = ZRC_PASSED;
    if (fail) {
        zsevup(mi, SEV_WARN);
        if (fail == ZRC_PASSED) zsaypassed(st, sm);  // R7, while the records stand
        zrestfree(mi);
        putback();
        mi->firstmodel = 0;
        if (fail == ZRC_NOMEM) return ZRC_NOMEM;
        if (fail == ZRC_NODESIGN) {
            rqmsgput(MSGSET_OWN, 301);
            return ZRC_NODESIGN;
        }
        return ZRC_PASSED;
    }
    // 4.
    int result = 0;
    DesignCtx *dc = sm->dctx;
    ModelDesign *md = dc ? dc->design : nullptr;
    if (!sm->scoreds || !dc || !dc->obssrc || !md) result = ZRC_PASSED;
    if (!result) {
        dc->obssrc->reader = static_cast<RqReader *>(sm->scoreds);
        for (int k = 0; k < md->nclass; ++k) sm->stclass[k] = md->classvars[k].desc;
        for (int k = 0; k < md->nquant; ++k) sm->stquant[k] = md->quantvars[k].desc;
        if (zbindvars(dc, sm, sm->respcls) != 0) {
            sm->bindfailed = 1;
            result = ZRC_PASSED;
        }
    }
    // 5. The responses by name in the scoring data.
    if (!result) {
        int j = 0;
        while (j < dc->nresp) {
            RqVarDesc *sd = dc->resp[j].desc;
            int32_t num = 0;
            RqVarDesc *dd = nullptr;
            if (!sd || rqvarfind(sm->scoreds, sd->name, sd->namelen, &num, 0) != 0 || num == 0 ||
                rqvarinfo(sm->scoreds, num, &dd) != 0 || !dd) {
                for (int k = j + 1; k < dc->nresp; ++k) dc->resp[k - 1] = dc->resp[k];  // later ones move up
                --dc->nresp;
                continue;
            }
            rqvarfmtprep(sm->scoreds, 'F', &num, 1);
            if (dd->type != sd->type) {
                rqmsgput(MSGSET_BIND, 291, int(sd->namelen), sd->name);
                rqmsgput(MSGSET_OWN, 304);
                zwhyset(sm, 336, sd->name, sd->namelen);  // R7
                zsevup(mi, SEV_HOSTERR);
                result = ZRC_PASSED;
                break;
            }
            dc->resp[j].desc = dd;
            ++j;
        }
    }
    // 6.
    if (!result && st->nbyvars > 0 && !st->byorder) result = zbybind(mi);
    // 7. A source passed over is named, 8. and its records released.
    if (result) {
        zsevup(mi, SEV_WARN);
        zsaypassed(st, sm);  // R7
    }
    mi->curdesign = nullptr;
    mi->firstmodel = 0;
    if (result) zrestfree(mi);
    putback();
    return result;
}

const char *zstorecreator(const StoreState *st, int *plen)
{
    if (plen) *plen = st ? st->createdbylen : 0;
    return st && st->createdbylen ? st->createdby : nullptr;
}
