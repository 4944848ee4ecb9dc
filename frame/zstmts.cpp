// Statements and prediction sources: onstmts (zstmts) turns the ROC
// statements into sources, onbindsub (zbindsub) gives every covariate subset
// a design of its own, and the small routines both use.
//
// Rules of onstmts, cited below:
//   S1  no statement or no scoring data set: 5.
//   S2  only MODEL (first 5 characters) and ROC (first 3) statements count;
//       a ROC statement's ordinal (its default name "ROC%d") advances for
//       every form except a refused covariate list (before MODEL: 1054/214,
//       worst severity 4; empty: 1054/142).
//   S3  variable form: a variable whose descriptor cannot be had (rqvarinfo
//       failing, or no variable number) counts as non-numeric: data-set
//       attribute 167 is asked for and step code 2000 set; no source.
//   S4  stored form: the restore's 10 passes the statement over; any other
//       non-zero result ends the walk with that result.
//   S5  the result is that of the last restore (0 or 10), else 0.
//   S6  names are made before records, so that a failed allocation (505/72,
//       result 1) never leaves a source without a name.
#include <cstring>
#include "frame/zstmts.h"
#include "restore/zstore.h"
#include "base/zglobal.h"
#include "frame/zmodinit.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "abi/rqbind.h"
#include "abi/rqdctx.h"

const ZSrcCalls zsrccalls_default = {zrestore, zstorecreator, zmoddef, zdistpair};
#ifdef KV_SEAMS
ZSrcCalls zsrccalls = zsrccalls_default;
#endif

enum : int { DSATTR_TYPEERR = 167 };  // asked for before a variable-form statement is refused

// ------------------------------------------------------------------ small helpers
void zsrclink(ModInstance *mi, PredSource *ps)
{
    ps->next = nullptr;
    ps->prev = mi->srctail;
    if (mi->srctail) mi->srctail->next = ps;
    else mi->srchead = ps;
    mi->srctail = ps;
}

int32_t zsrckind(const char *creator, int n)
{
    if (creator && n >= 10 && std::memcmp(creator, "PROC VELTA", 10) == 0) return SRC_VELTA;
    if (creator && n >= 12 && std::memcmp(creator, "PROC TORVEXA", 12) == 0) return SRC_TORVEXA;
    return SRC_OTHER;
}

static bool zprocis(const ProcInfo *pi, const char *name)
{
    int n = int(std::strlen(name));
    return pi && pi->procnamelen == n && std::memcmp(pi->procname, name, size_t(n)) == 0;
}

void zsrcproc(const ModInstance *mi, PredSource *ps)
{
    const FitModel *f = mi->fit;
    ps->type = SRC_FOREIGN;
    ps->der = ps->nll = nullptr;
    if (!f) return;
    if (zprocis(mi->proc, "TORVEXA")) {
        ps->type = SRC_TORVEXA;
        SurvDistFn nll = nullptr, der = nullptr;
        if (ZSRCCALL(distpair)(f->dist, &nll, &der) != 0) nll = der = nullptr;
        ps->nll = nll;
        ps->der = der;
        ps->scale = f->scale;
        ps->logtime = f->logtime;
    } else if (zprocis(mi->proc, "VELTA")) {
        ps->type = SRC_VELTA;
        ps->ties = f->ties;
    }
}

// The label text of a ROC statement, or null when it has none (or it is empty).
static const char *zstmtlabel(const RqStmtInfo *si)
{
    const char *t = si ? static_cast<const char *>(si->slot[RQSLOT_LABEL].items) : nullptr;
    return (t && t[0]) ? t : nullptr;
}

// Source name (S6): the label, else "ROC%d" in 32 bytes of pool A.
static const char *zsrcname(ModInstance *mi, const RqStmtInfo *si, int ordinal)
{
    if (const char *t = zstmtlabel(si)) return t;
    char *b = static_cast<char *>(zoptblk(mi->poola, 32, ALLOCF_ZFILL));
    if (!b) return nullptr;
    int n = rqfmtbuf(b, 32, "ROC%d", ordinal);
    b[(n >= 0 && n < 32) ? n : 0] = 0;
    return b;
}

// ------------------------------------------------------------------ onstmts
// zstmts (onstmts): walks the statements from first and makes the sources of
// the ROC statements (rules S1 to S6 above).
//   mi     the instance; its FitModel must hold the scoring data set.
//   first  the first statement node.
// Returns 0; 1 out of memory; 5 nothing to work on; 10 the last stored-model
// statement was passed over; another restore result that ended the walk.
int zstmts(ModInstance *mi, RqStmt *first)
{
    if (!first || !mi->fit || !mi->fit->scoreds) return ZRC_NODESIGN;  // S1
    void *ds = mi->fit->scoreds;
    bool model = false;
    int ordinal = 0, rc = ZRC_OK;
    for (RqStmt *s = first; s; s = s->next) {
        if (std::strncmp(s->word, "MODEL", 5) == 0) { model = true; continue; }
        if (std::strncmp(s->word, "ROC", 3) != 0) continue;  // S2
        RqStmtInfo *si = s->info;
        if (s->form & STMTF_VARIABLE) {
            ++mi->nvarstmt;
            ++ordinal;
            RqVarDesc *d = nullptr;
            const int32_t *vn = si ? static_cast<const int32_t *>(si->slot[RQSLOT_VARNUM].items) : nullptr;
            if (!vn || rqvarinfo(ds, *vn, &d) != 0) d = nullptr;  // S3
            if (!d || d->type != 1) {
                uint8_t scratch[64] = {};
                rqdsattr(ds, DSATTR_TYPEERR, scratch);
                rqsteprc(STEPRC_SYNTAX, 0);
                continue;
            }
            const char *name = zsrcname(mi, si, ordinal);
            VarSource *v = name ? static_cast<VarSource *>(zoptblk(mi->poola, sizeof(VarSource), ALLOCF_ZFILL)) : nullptr;
            if (!v) return ZRC_NOMEM;
            v->desc = d;
            v->name = name;
            if (mi->vartail) mi->vartail->next = v;
            else mi->varhead = v;
            mi->vartail = v;
        } else if (s->form & STMTF_COVARIATES) {
            if (!model) {
                rqmsgput(MSGSET_OWN, 214);
                zsevup(mi, SEV_WARN);
                continue;
            }
            if (!si || si->slot[RQSLOT_COVARS].count <= 0) {
                rqmsgput(MSGSET_OWN, 142);
                continue;
            }
            ++mi->nsubstmt;
            ++ordinal;
            const char *name = zsrcname(mi, si, ordinal);
            SubsetSource *sub = name ? static_cast<SubsetSource *>(zoptblk(mi->poola, sizeof(SubsetSource), ALLOCF_ZFILL)) : nullptr;
            if (!sub) return ZRC_NOMEM;
            sub->name = name;
            sub->stmt = s;
            if (mi->subtail) mi->subtail->next = sub;
            else mi->subhead = sub;
            mi->subtail = sub;
        } else {
            ++mi->nstorestmt;
            ++ordinal;
            int r = ZSRCCALL(restore)(mi, s);
            if (r == ZRC_PASSED) { rc = ZRC_PASSED; continue; }  // S4
            if (r != ZRC_OK) return r;
            rc = ZRC_OK;  // S5
            const char *name = zsrcname(mi, si, ordinal);
            PredSource *ps = name ? static_cast<PredSource *>(zoptblk(mi->poola, sizeof(PredSource), ALLOCF_ZFILL)) : nullptr;
            if (!ps) {
                zrestfree(mi);  // the kept store would have no source to be released through
                return ZRC_NOMEM;
            }
            ps->stored = 1;
            ps->storeord = mi->nstorestmt - 1 - (mi->mainsrc ? 1 : 0);
            ps->store = mi->curstore;
            ps->model = mi->curmodel;
            ps->by = mi->curby;
            ps->dctx = mi->curdctx;
            ps->name = name;
            int n = 0;
            const char *creator = mi->curstore ? ZSRCCALL(creator)(mi->curstore, &n) : nullptr;
            ps->type = zsrckind(creator, n);
            zsrclink(mi, ps);
        }
    }
    return rc;
}

// ------------------------------------------------------------------ onbindsub pieces
static bool zisintercept(const GlmEffect *e)
{
    return e->name && std::strlen(e->name) == 9 && rqnamecmpi(e->name, 9, "INTERCEPT", 9) == 0;
}

static bool zsamename(const EffectNode *n, const GlmEffect *e)
{
    const char *en = e->name ? e->name : "";
    return zblkcmp(n->name, n->namelen, en, int(std::strlen(en))) == 0;
}

int zsubfilter(const ModelDesign *md, const EffectNode *first, int ncov, EffectNode *out, int *pnfit)
{
    int ncopies = 0, nfit = 0;
    const int neff = md->effects ? md->neff : 0;
    for (int e = 0; e < neff; ++e) {
        const GlmEffect *g = &md->effects[e];
        if (zisintercept(g)) continue;
        ++nfit;
        int i = 0;
        for (const EffectNode *n = first; n && i < ncov; n = n->next, ++i) {
            if (!zsamename(n, g)) continue;
            EffectNode *c = &out[ncopies];
            std::memcpy(static_cast<void *>(c), n, sizeof *c);
            c->next = nullptr;
            if (ncopies > 0) out[ncopies - 1].next = c;
            ++ncopies;
            break;  // one copy per fitted effect
        }
    }
    if (pnfit) *pnfit = nfit;
    return ncopies;
}

// The constructed-effect blocks a subset copy owns: every block its
// preparation writes (spline controls with their knot-vector arrays,
// polynomial controls with centres, scales and standardized values, the
// polynomial value arrays, union level-map slots, lag controls and their
// alternate tables, the lag-table list, the standardization accumulators).
// Names, member lists, knot and percentile lists and term tables stay
// shared with the fitted design. A block several records share is copied
// once (records are matched by the fitted pointer).
namespace {

template <typename T> T *zsubdup(RqAlloc *da, const T *src, size_t n)
{
    T *p = static_cast<T *>(zalloc(da, zmulsize(n ? n : 1, sizeof(T)), ALLOCF_ZFILL));
    if (p && src && n) std::memcpy(static_cast<void *>(p), src, n * sizeof(T));
    return p;
}

// Index of the first record before k whose field (by member pointer) equals v; -1.
template <typename T> int zsubfirst(const EftVar *cefs, int k, T *EftVar::*field, const T *v)
{
    for (int j = 0; j < k; ++j)
        if (cefs[j].*field == v) return j;
    return -1;
}

StdAccum *zsubacc(RqAlloc *da, const StdAccum *f, int nquant, bool *ok)
{
    if (!f) return nullptr;
    StdAccum *a = zsubdup(da, f, 1);
    if (!a) return *ok = false, nullptr;
    a->sums = zsubdup(da, f->sums, size_t(nquant));
    a->sumsq = zsubdup(da, f->sumsq, size_t(nquant));
    if (!a->sums || !a->sumsq) *ok = false;
    return a;
}

void zsubaccfree(RqAlloc *da, StdAccum *a)
{
    if (!a) return;
    zfree(da, a->sums);
    zfree(da, a->sumsq);
    zfree(da, a);
}

}  // namespace

// The owned blocks of copy c (cefs already copied from md byte for byte).
// false when a block cannot be had; what was made is then freed by zsubfree.
static bool zsubcefs(ModelDesign *c, const ModelDesign *md)
{
    RqAlloc *da = zdefalloc();
    const int n = c->cefs ? c->ncef : 0;
    // First clear every pointer to an owned block, so that a failure midway
    // leaves nothing of the fitted design for zsubfree to free.
    c->stdacc = c->stdaccw = nullptr;
    c->lagtabs = nullptr;
    for (int k = 0; k < n; ++k) {
        EftVar *e = &c->cefs[k];
        e->splinectl = nullptr;
        e->polyctl = nullptr;
        e->lagctl = nullptr;
        if (e->ceftype == CEFTYPE_UNION) e->levcolmap = nullptr;
        if (e->ceftype == CEFTYPE_POLY) e->evalues = nullptr;
        // Labels that follow the data's levels and knots are the copy's own,
        // made by its own preparation (a polynomial's come with its statement).
        if (e->ceftype != CEFTYPE_POLY) {
            e->elabels = nullptr;
            e->lablens = nullptr;
            e->maxlablen = 0;
        }
    }
    bool ok = true;
    c->stdacc = zsubacc(da, md->stdacc, md->nquant, &ok);
    c->stdaccw = zsubacc(da, md->stdaccw, md->nquant, &ok);
    for (int k = 0; k < n && ok; ++k) {
        const EftVar *f = &md->cefs[k];
        EftVar *e = &c->cefs[k];
        if (f->splinectl) {
            const int j = zsubfirst(md->cefs, k, &EftVar::splinectl, f->splinectl);
            if (j >= 0) {
                e->splinectl = c->cefs[j].splinectl;
            } else if ((e->splinectl = zsubdup(da, f->splinectl, 1))) {
                const size_t nv = size_t(f->nqmembers > f->nstmtvars ? f->nqmembers : f->nstmtvars);
                e->splinectl->varknots = zsubdup(da, static_cast<const int32_t *>(nullptr), nv);
                e->splinectl->knotvecs = zsubdup(da, static_cast<double *const *>(nullptr), nv);
                ok = e->splinectl->varknots && e->splinectl->knotvecs;
            } else {
                ok = false;
            }
        }
        if (ok && f->polyctl) {
            const int j = zsubfirst(md->cefs, k, &EftVar::polyctl, f->polyctl);
            if (j >= 0) {
                e->polyctl = c->cefs[j].polyctl;
            } else if ((e->polyctl = zsubdup(da, f->polyctl, 1))) {
                PolyControl *pc = e->polyctl;
                const size_t u = size_t(pc->npvars > 0 ? pc->npvars : 0);
                if (pc->centres && !(pc->centres = zsubdup(da, f->polyctl->centres, u))) ok = false;
                if (pc->scales && !(pc->scales = zsubdup(da, f->polyctl->scales, u))) ok = false;
                if (pc->stdvals && !(pc->stdvals = zsubdup(da, f->polyctl->stdvals, u))) ok = false;
            } else {
                ok = false;
            }
            if (ok && f->ceftype == CEFTYPE_POLY) {
                if (!f->sharesvals) {
                    const int nt = e->polyctl->nterms;
                    if (f->evalues && !(e->evalues = zsubdup(da, static_cast<const double *>(nullptr), size_t(nt > 0 ? nt : 0))))
                        ok = false;
                } else if (f->grpfirst >= 0 && f->grpfirst < k && c->cefs[f->grpfirst].evalues) {
                    e->evalues = c->cefs[f->grpfirst].evalues + (f->evalues - md->cefs[f->grpfirst].evalues);
                }
            }
        }
        if (ok && f->ceftype == CEFTYPE_UNION && f->levcolmap)
            ok = (e->levcolmap = zsubdup(da, f->levcolmap, size_t(f->ncmembers > 0 ? f->ncmembers : 0))) != nullptr;
        if (ok && f->lagctl) {
            if (!(e->lagctl = zsubdup(da, f->lagctl, 1))) {
                ok = false;
            } else {
                e->lagctl->altsubjects = nullptr;
                e->lagctl->subjkey = nullptr;
                if (f->lagctl->altsubjects && !(e->lagctl->altsubjects = zsubdup(da, f->lagctl->altsubjects, 1))) ok = false;
            }
        }
    }
    if (ok && md->nlagtab > 0 && md->lagtabs) {
        c->lagtabs = zsubdup(da, static_cast<LagControl *const *>(nullptr), size_t(md->nlagtab));
        ok = c->lagtabs != nullptr;
        for (int t = 0; ok && t < md->nlagtab; ++t)
            for (int k = 0; k < n; ++k)
                if (md->cefs[k].lagctl == md->lagtabs[t]) c->lagtabs[t] = c->cefs[k].lagctl;
    }
    return ok;
}

static void zsubcefsfree(ModelDesign *c)
{
    RqAlloc *da = zdefalloc();
    const int n = c->cefs ? c->ncef : 0;
    for (int k = 0; k < n; ++k) {
        EftVar *e = &c->cefs[k];
        if (e->splinectl && zsubfirst(c->cefs, k, &EftVar::splinectl, e->splinectl) < 0) {
            zfree(da, e->splinectl->varknots);
            zfree(da, e->splinectl->knotvecs);
            zfree(da, e->splinectl);
        }
        if (e->polyctl && zsubfirst(c->cefs, k, &EftVar::polyctl, e->polyctl) < 0) {
            if (e->ceftype == CEFTYPE_POLY && !e->sharesvals) zfree(da, e->evalues);
            zfree(da, e->polyctl->centres);
            zfree(da, e->polyctl->scales);
            zfree(da, e->polyctl->stdvals);
            zfree(da, e->polyctl);
        }
        if (e->ceftype == CEFTYPE_UNION) zfree(da, e->levcolmap);
        if (e->lagctl) {
            zfree(da, e->lagctl->altsubjects);
            zfree(da, e->lagctl);
        }
        e->splinectl = nullptr;
        e->polyctl = nullptr;
        e->lagctl = nullptr;
    }
    zfree(da, c->lagtabs);
    zsubaccfree(da, c->stdacc);
    zsubaccfree(da, c->stdaccw);
    c->lagtabs = nullptr;
    c->stdacc = c->stdaccw = nullptr;
}

void zsubfree(ModelDesign *c)
{
    RqAlloc *da = zdefalloc();
    zsubcefsfree(c);
    zfree(da, c->classvars);
    zfree(da, c->quantvars);
    zfree(da, c->effects);
    zfree(da, c->cefs);
    c->classvars = nullptr;
    c->quantvars = nullptr;
    c->effects = nullptr;
    c->cefs = nullptr;
}

// Display width of a CLASS variable for the design's fmtwidth setting.
static int32_t zclsdispw(int32_t fmtwidth, const RqVarDesc *d)
{
    if (fmtwidth == 0) return 16;
    if (fmtwidth != -1) return fmtwidth;
    if (d && d->fmtw != 0) return d->fmtw;
    if (d && d->type == 2) return d->displen;
    return 12;
}

int zsubcopy(ModInstance *mi, const ModelDesign *md, ModelDesign **pcopy)
{
    *pcopy = nullptr;
    ModelDesign *c = static_cast<ModelDesign *>(zoptblk(mi->poola, sizeof(ModelDesign), ALLOCF_ZFILL));
    if (!c) return ZRC_NOMEM;
    std::memcpy(static_cast<void *>(c), md, sizeof *c);
    c->classvars = nullptr;
    c->quantvars = nullptr;
    c->effects = nullptr;
    c->cefs = nullptr;
    c->stdacc = c->stdaccw = nullptr;  // the copy's own, made with its constructed effects
    c->lagtabs = nullptr;
    // Records sized by the fitted design's effects or columns: the subset's
    // own are made when first needed.
    c->usemask = nullptr;
    c->colnames = nullptr;
    c->collabels = nullptr;
    c->maxname = c->maxlabel = 0;
    RqAlloc *da = zdefalloc();
    bool ok = true;
    const int nclass = md->classvars ? md->nclass : 0;  // counts without arrays give no records
    const int nquant = md->quantvars ? md->nquant : 0;
    const int neff = md->effects ? md->neff : 0;
    c->nclass = nclass;
    c->nquant = nquant;
    c->neff = neff;
    if (nclass > 0) {
        c->classvars = static_cast<ClassVar *>(zalloc(da, zmulsize(size_t(nclass), sizeof(ClassVar)), ALLOCF_ZFILL));
        ok = c->classvars != nullptr;
    }
    if (ok && nquant > 0) {
        c->quantvars = static_cast<QuantVar *>(zalloc(da, zmulsize(size_t(nquant), sizeof(QuantVar)), ALLOCF_ZFILL));
        ok = c->quantvars != nullptr;
    }
    if (ok && neff > 0) {
        c->effects = static_cast<GlmEffect *>(zalloc(da, zmulsize(size_t(neff), sizeof(GlmEffect)), ALLOCF_ZFILL));
        ok = c->effects != nullptr;
    }
    if (ok && md->ncef > 0 && md->cefs) {
        c->cefs = static_cast<EftVar *>(zalloc(da, zmulsize(size_t(md->ncef), sizeof(EftVar)), ALLOCF_ZFILL));
        ok = c->cefs != nullptr;
    }
    if (!ok) {
        zsubfree(c);
        rqsteprc(STEPRC_ERROR, 0);
        return ZRC_FAIL;
    }
    c->maxfmtw = c->totfmtw = 0;
    for (int i = 0; i < nclass; ++i) {
        const ClassVar *f = &md->classvars[i];
        ClassVar *v = &c->classvars[i];
        v->desc = f->desc;
        v->order = f->order;
        v->param = f->param;
        v->misslevel = f->misslevel;
        v->refidx = f->refidx;
        v->refgiven = f->refgiven;
        v->reflev = f->reflev;
        v->descending = f->descending;
        v->dispw = zclsdispw(md->fmtwidth, f->desc);
        v->fmtoff = c->totfmtw;
        c->totfmtw += v->dispw;
        if (v->dispw > c->maxfmtw) c->maxfmtw = v->dispw;
    }
    for (int i = 0; i < nquant; ++i) c->quantvars[i].desc = md->quantvars[i].desc;
    for (int i = 0; i < neff; ++i) {
        GlmEffect *e = &c->effects[i];
        std::memcpy(static_cast<void *>(e), &md->effects[i], sizeof *e);
        e->design = c;
        if (e->ncefm > 0) e->cefowner = &c->ncef;
    }
    if (c->cefs) std::memcpy(static_cast<void *>(c->cefs), md->cefs, size_t(md->ncef) * sizeof(EftVar));
    if (!zsubcefs(c, md)) {
        zsubfree(c);
        rqsteprc(STEPRC_ERROR, 0);
        return ZRC_FAIL;
    }
    c->fmtwidth = -1;
    *pcopy = c;
    return ZRC_OK;
}

int zsubmap(const ModelDesign *md, const ModelDesign *sub, int32_t *map)
{
    for (int i = 0; i < md->neff; ++i) map[i] = -1;
    int n = 0;
    const int nsub = sub->effects ? sub->neff : 0;
    for (int e = 0; md->effects && e < md->neff; ++e) {
        const GlmEffect *g = &md->effects[e];
        if (zisintercept(g)) continue;
        const char *gn = g->name ? g->name : "";
        for (int p = 0; p < nsub; ++p) {
            const char *sn = sub->effects[p].name ? sub->effects[p].name : "";
            if (zblkcmp(sn, int(std::strlen(sn)), gn, int(std::strlen(gn))) != 0) continue;
            if (p < md->neff) {
                map[p] = e;
                ++n;
            }
            break;
        }
    }
    return n;
}

// Puts a field back when the scope ends, on every exit.
template <typename T> struct ZRestore {
    T *field;
    T saved;
    ZRestore(T *f) : field(f), saved(f ? *f : T()) {}
    ~ZRestore() { if (field) *field = saved; }
};

static void zsubdrop(ModInstance *mi, SubsetSource *prev, SubsetSource *sub)
{
    if (prev) prev->next = sub->next;
    else mi->subhead = sub->next;
    if (mi->subtail == sub) mi->subtail = prev;
    sub->next = nullptr;
}

// One subset: 0 bound; 1 out of memory; -1 dropped from the list.
static int zbindone(ModInstance *mi, const ModelDesign *md, SubsetSource *sub, RqStmtInfo *si)
{
    RqListSlot *cl = &si->slot[RQSLOT_COVARS];
    int ncov = cl->count;
    const EffectNode *first = (ncov > 0 && cl->items) ? *static_cast<EffectNode *const *>(cl->items) : nullptr;
    EffectNode *copies = static_cast<EffectNode *>(zoptblk(mi->poola, zmulsize(size_t(ncov > 0 ? ncov : 1), sizeof(EffectNode)), ALLOCF_ZFILL));
    if (!copies) return ZRC_NOMEM;
    int nfit = 0;
    int ncopies = zsubfilter(md, first, ncov, copies, &nfit);
    int namelen = sub->name ? int(std::strlen(sub->name)) : 0;
    if (ncopies == 0) {
        rqmsgput(MSGSET_OWN, 142);  // no covariate names an effect of the model
        zsevup(mi, SEV_WARN);
        return -1;
    }
    if (ncopies == nfit) {
        rqmsgput(MSGSET_OWN, 215, namelen, sub->name);  // the subset names the whole model
        zsevup(mi, SEV_WARN);
        return -1;
    }
    ModelDesign *c = nullptr;
    int rc = zsubcopy(mi, md, &c);
    if (rc == ZRC_NOMEM) return ZRC_NOMEM;
    if (rc != ZRC_OK) return -1;
    int brc;
    {
        // For the build only, the statement's covariate list is the chain of copies.
        ZRestore<int32_t> keepn(&cl->count);
        ZRestore<void *> keepi(&cl->items);
        EffectNode *head[1] = {copies};
        cl->count = ncopies;
        cl->items = head;
        brc = ZSRCCALL(moddef)(c, zfitdata(mi), -1, -1, sub->stmt, 1, 1, (md->flags & MDFLAG_FULLRANK) ? 1 : 0);
    }
    if (brc != 0) {
        rqsteprc(STEPRC_ERROR, 0);
        zsubfree(c);
        return -1;
    }
    c->flags = uint8_t(c->flags & ~MDFLAG_NOINT);
    int32_t *map = static_cast<int32_t *>(zoptblk(mi->poola, zmulsize(size_t(md->neff > 0 ? md->neff : 1), sizeof(int32_t)), ALLOCF_ZFILL));
    if (!map) return ZRC_NOMEM;
    sub->nmapped = zsubmap(md, c, map);
    sub->design = c;
    sub->map = map;
    return ZRC_OK;
}

void *zfitdata(const ModInstance *mi)
{
    const FitModel *f = mi->fit;
    if (!f) return nullptr;
    const DesignCtx *dc = f->dctx;
    if (dc && dc->obssrc && dc->obssrc->reader) return dc->obssrc->reader;
    return f->scoreds;
}

// zbindsub (onbindsub): builds every covariate subset's own design from the
// fitted design md, matching the subset's covariates to md's effects by name.
//   A subset naming every effect of the model (1054/215) or none of them
//   (1054/142), and one whose design cannot be built (step code 1012), are
//   taken out of the subset list, with worst severity 4 for the first two.
//   The instance's replacement effect-name limit (+0x158) stands in the
//   statement context for the length of the call; the statement's own
//   covariate list is back when each build ends, whatever its outcome.
// Returns 0; 1 out of memory (505/72); 5 no design or no scoring data set.
int zbindsub(ModInstance *mi, ModelDesign *md)
{
    if (!md || !mi->fit || !mi->fit->scoreds) return ZRC_NODESIGN;
    RqStmtCtx *ctx = rq_stmtctx(zg_host);
    ZRestore<void *> keeplimit(mi->namelimit && ctx ? &ctx->parse : nullptr);
    if (mi->namelimit && ctx) ctx->parse = mi->namelimit;
    SubsetSource *prev = nullptr;
    for (SubsetSource *sub = mi->subhead; sub;) {
        SubsetSource *next = sub->next;
        RqStmtInfo *si = sub->stmt ? sub->stmt->info : nullptr;
        int rc = si ? zbindone(mi, md, sub, si) : -1;
        if (rc == ZRC_NOMEM) return ZRC_NOMEM;
        if (rc < 0) zsubdrop(mi, prev, sub);
        else prev = sub;
        sub = next;
    }
    return ZRC_OK;
}
