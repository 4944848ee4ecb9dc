// Observation status: zobsstat classifies the current observation for one
// model and zcefobschk checks the constructed-effect members of one effect.
//
// zobsstat, by step:
//   1. fetch "zcywf" (binding zfetch when the context has no fetch);
//   2. the clshook marks the CLASS variables in use for this observation;
//   3. level indices; an unknown level of a response is 0x04, of another
//      variable 0x0A (full rank: a pending 0x20 when the model uses it);
//   4. lagged levels (design ready);
//   5. an unknown level that no used effect needs is forgiven when the design
//      has constructed effects;
//   6. continuous values checked and standardized;
//   7. roles, weight, frequency;
//   8. each effect's product of continuous values;
//   9. each effect's combination row (not full rank): the mixed-radix guess,
//      row 0, then a binary search below the guess; a member with an unknown
//      (negative) level is the missing combination at once, without a search;
//  10. the pending 0x20.
#include <cmath>
#include <cstring>
#include "design/zobsstat.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/levels/zlevpass.h"
#include "base/ztree.h"
#include "design/levels/zcombpass.h"

namespace {


// An item the active mask leaves out.
bool masked(const UsageMask *m, const char *s, int i) { return m && m->active == '1' && s && s[i] == '0'; }

RqAlloc *ctxalloc(const DesignCtx *dc)
{
    return dc->obssrc && dc->obssrc->alloc ? dc->obssrc->alloc : zdefalloc();
}

char *maskstr(RqAlloc *a, int n)
{
    if (n <= 0) return nullptr;
    char *s = static_cast<char *>(zalloc(a, size_t(n) + 1, ALLOCF_NOFILL));
    if (s) {
        std::memset(s, '0', size_t(n));
        s[n] = 0;
    }
    return s;
}

void mark(char *s, int n, int i)
{
    if (s && i >= 0 && i < n) s[i] = '1';
}

// The usage mask of a full-rank design's first unknown level: what the model
// uses ('1'); active stays '0'.
UsageMask *zbuildmask(DesignCtx *dc, ModelDesign *md)
{
    RqAlloc *a = ctxalloc(dc);
    UsageMask *m = static_cast<UsageMask *>(zalloc(a, sizeof(UsageMask), ALLOCF_ZFILL));
    if (!m) return nullptr;
    m->active = '0';
    m->effmask = maskstr(a, md->neff);
    m->cefmask = maskstr(a, md->ncef);
    m->quantmask = maskstr(a, md->nquant);
    m->classmask = maskstr(a, md->nclass);
    for (int e = 0; e < md->neff; ++e) {
        const GlmEffect *g = &md->effects[e];
        mark(m->effmask, md->neff, e);
        for (int i = 0; i < g->ncont; ++i) mark(m->quantmask, md->nquant, g->contm[i]);
        for (int i = 0; i < g->nclassm; ++i) mark(m->classmask, md->nclass, g->classm[i]);
        for (int i = 0; i < g->ncefm; ++i) {
            int c = g->cefm[i];
            mark(m->cefmask, md->ncef, c);
            if (c < 0 || c >= md->ncef) continue;
            const EftVar *ev = &md->cefs[c];
            for (int j = 0; j < ev->ncmembers; ++j) mark(m->classmask, md->nclass, ev->cmembers[j]);
            for (int j = 0; j < ev->nqmembers; ++j) mark(m->quantmask, md->nquant, ev->qmembers[j]);
            if (ev->ceftype == CEFTYPE_LAG && ev->lagctl) {
                const LagControl *lg = ev->lagctl;
                for (int j = 0; j < lg->nwithin; ++j) mark(m->classmask, md->nclass, lg->within[j]);
                if (lg->periodvar != 0) mark(m->classmask, md->nclass, lg->periodvar);
            }
        }
    }
    for (int j = 0; j < dc->nresp; ++j) {
        const RqVarDesc *rd = dc->resp[j].desc;
        if (!rd) continue;
        for (int k = 0; k < md->nclass; ++k)
            if (md->classvars[k].desc && md->classvars[k].desc->varnum == rd->varnum) mark(m->classmask, md->nclass, k);
    }
    return m;
}

// Combination row of effect g for the current levels (step 9).
int zcomborow(const DesignCtx *dc, const GlmEffect *g)
{
    if (g->effcols == 0) return -1;
    if (g->nclassm == 0) return 0;
    if (!g->combos) return -1;
    const int n = g->nclassm, nc = g->ncross, nr = g->ncombos;
    for (int i = 0; i < n; ++i)
        if (dc->levidx[g->classm[i]] < 0) return nr;  // unknown level: missing combination, no search
    if (nr <= 0) return nr;
    // Row r against the observation, nested part first: <0 when the row is smaller.
    auto cmp = [&](int r) {
        const int32_t *row = g->combos + size_t(r) * size_t(n);
        for (int pass = 0; pass < 2; ++pass) {
            int from = pass == 0 ? nc : 0, to = pass == 0 ? n : nc;
            for (int i = from; i < to; ++i) {
                int32_t v = dc->levidx[g->classm[i]];
                if (row[i] != v) return row[i] < v ? -1 : 1;
            }
        }
        return 0;
    };
    int guess = nr - 1;
    if (g->radix) {
        long long s = 0;
        for (int i = 0; i < n; ++i) {
            s += (long long)g->radix[i] * dc->levidx[g->classm[i]];
            if (s > nr - 1) s = nr - 1;
        }
        guess = int(s);
    }
    if (cmp(guess) == 0) return guess;
    if (cmp(0) == 0) return 0;
    int lo = 0, hi = guess;
    while (lo < hi - 1) {
        int mid = (lo + hi) / 2;
        int c = cmp(mid);
        if (c == 0) return mid;
        if (c < 0) lo = mid;
        else hi = mid;
    }
    return nr;
}

bool zbadweight(double w, const ModelDesign *md)
{
    if (zismiss(w)) return true;
    return (md->flags2 & MDFLAG2_ZEROWGT) ? w < 0 : w <= 0;
}

}  // namespace

// ------------------------------------------------------------------ lagged levels
int zlagfind(DesignCtx *dc, ModelDesign *md, LagControl *lg)
{
    lg->curlag = -1;
    if (lg->nolag) return OBS_UNUSABLE;
    const SubjTable *tab;
    if (lg->lagsubjover) {
        tab = lg->lagsubjover;
    } else if (!lg->altsubjects || lg->splitvar < 0 || lg->splitvar >= md->nquant) {
        tab = &lg->subjects;
    } else {
        double v = dc->contvals[lg->splitvar];
        if (zismiss(v)) return OBS_UNUSABLE;
        tab = v == 0 ? lg->altsubjects : &lg->subjects;
    }
    int s = -1;
    if (!tab->root) {
        if (lg->nwithin > 0) s = dc->levidx[lg->within[0]];
    } else if (lg->subjkey) {
        bool neg = false;
        for (int i = 0; i < lg->nwithin; ++i) {
            int v = dc->levidx[lg->within[i]];
            if (v < 0) neg = true;
            lg->subjkey->key[i] = v;
        }
        if (!neg) {
            ZTreeNode *root = reinterpret_cast<ZTreeNode *>(tab->root);
            const ZTreeNode *n = ztrefind(&root, lg->subjkey, 4 * lg->nwithin, 32, &ztuplecmp);
            if (n) s = reinterpret_cast<const SubjNode *>(n)->subjno;
        }
    }
    int t = (lg->periodvar >= 0 && lg->periodvar < md->nclass) ? dc->levidx[lg->periodvar] : -1;
    // Bounds guard: a subject or period beyond the table has no lagged level.
    if (s >= 0 && t >= 0 && s < tab->nsubj && t < lg->nperiods && tab->cells) {
        lg->curlag = t < lg->nlag ? -2 : tab->cells[size_t(s) * size_t(lg->nperiods) + size_t(t - lg->nlag)] - 1;
    }
    return lg->curlag == -1 ? OBS_UNUSABLE : 0;
}

// ------------------------------------------------------------------ constructed members
int zcefobschk(int *status, DesignCtx *dc, ModelDesign *md, int k)
{
    if (*status & OBS_EFFMISS) return 0;
    GlmEffect *g = &md->effects[k];
    g->zerorow = 0;
    const int32_t *lev = dc->levidx;
    const double *cv = dc->contvals;
    bool fail = false;
    for (int i = 0; i < g->ncefm && !fail; ++i) {
        const EftVar *ev = &md->cefs[g->cefm[i]];
        switch (ev->ceftype) {
        case CEFTYPE_UNION: {
            const int n = ev->ncmembers;
            const bool hasw = ev->nqmembers != 0;
            bool allmiss = true;
            double w = 0;
            for (int j = 0; j < n && !fail; ++j) {
                int l = lev[ev->cmembers[j]];
                if (l < 0) continue;
                allmiss = false;
                if (hasw) {
                    double x = cv[ev->qmembers[j]];
                    if (zismiss(x)) fail = true;  // a known level without its weight
                    else w += x;
                }
            }
            if (fail) break;
            if (!allmiss) {
                if (ev->wnormalize && hasw && (zismiss(w) || w == 0)) fail = true;
            } else if (ev->zerorowok) {
                *status |= OBS_ZEROROW;
                g->zerorow = 1;
            } else {
                fail = true;
            }
            break;
        }
        case CEFTYPE_COLLECTION:
            for (int j = 0; j < ev->ncmembers && !fail; ++j)
                if (lev[ev->cmembers[j]] == -1) fail = true;
            for (int j = 0; j < ev->nqmembers && !fail; ++j)
                if (zismiss(cv[ev->qmembers[j]])) fail = true;
            break;
        case CEFTYPE_SPLINE:
        case CEFTYPE_POLY:
            for (int j = 0; j < ev->nqmembers && !fail; ++j)
                if (zismiss(cv[ev->qmembers[j]])) fail = true;
            break;
        case CEFTYPE_LAG:
            if (md->ready && ev->lagctl && ev->lagctl->curlag == -1) fail = true;
            break;
        default:
            break;
        }
    }
    if (fail) {
        *status |= OBS_UNUSABLE | OBS_EFFMISS;
        return 0;
    }
    return 1;
}

// ------------------------------------------------------------------ the status
int zobsstat(DesignCtx *dc, double *resp, double *wgt, double *freq)
{
    ModelDesign *md = dc->design;
    if (!md) return OBS_UNUSABLE;
    zbindm(reinterpret_cast<void *>(&zfetch), &dc->fetch);
    DcFetchFn fetch = dc->fetch ? zmethod<DcFetchFn>(dc->fetch) : &zfetch;
    fetch(dc, "zcywf", dc->contvals, dc->fmtvals, resp, wgt, freq);

    int st = 0;
    bool pending20 = false;
    int32_t *inuse = nullptr;
    if (md->nclass > 0 && dc->clshook) {
        inuse = static_cast<int32_t *>(zalloc(ctxalloc(dc), zmulsize(size_t(md->nclass), 4), ALLOCF_ZFILL));
        if (inuse) zmethod<DcClsHookFn>(dc->clshook)(inuse, md->owner);
    }

    // 3. level indices
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        if (masked(md->usemask, md->usemask ? md->usemask->classmask : nullptr, k) || !cv->desc) continue;
        // A value longer than given levels is none of them (zfmtslot).
        const bool own = !dc->fetch || rqthunkfn(dc->fetch) == reinterpret_cast<void *>(&zfetch);
        dc->levidx[k] = own && zfmtcut(cv, dc->fmtvals[k]) ? -1 : zlevfind(cv, dc->fmtvals[k]);
        if (dc->levidx[k] >= 0 || (inuse && !inuse[k])) continue;
        bool isresp = false;
        for (int j = 0; j < dc->nresp && dc->resplink; ++j)
            if (dc->resplink[j] == &dc->levidx[k]) isresp = true;
        if (isresp) {
            st |= OBS_ROLEMISS;
            continue;
        }
        st |= OBS_UNUSABLE | OBS_NEWLEVEL;
        if (md->flags & MDFLAG_FULLRANK) {
            if (!md->usemask) md->usemask = zbuildmask(dc, md);
            if (md->usemask && md->usemask->classmask && md->usemask->classmask[k] == '1') pending20 = true;
        }
    }
    const UsageMask *um = md->usemask;

    // 4. lagged levels
    if (md->ready) {
        for (int c = 0; c < md->ncef; ++c) {
            EftVar *ev = &md->cefs[c];
            if (ev->ceftype != CEFTYPE_LAG || !ev->lagctl) continue;
            if (masked(um, um ? um->cefmask : nullptr, c)) continue;
            st |= zlagfind(dc, md, ev->lagctl);
        }
    }

    // 5. forgive an unknown level no used effect needs
    if ((st & OBS_UNUSABLE) && md->ncef != 0) {
        bool allok = true;
        for (int e = 0; e < md->neff && allok; ++e) {
            if (masked(um, um ? um->effmask : nullptr, e)) continue;
            const GlmEffect *g = &md->effects[e];
            if (g->ncefm > 0 && zcefobschk(&st, dc, md, e) != 1) allok = false;
            for (int i = 0; i < g->nclassm && allok; ++i)
                if (dc->levidx[g->classm[i]] == -1) allok = false;
        }
        if (allok) {
            st &= ~OBS_UNUSABLE;
            pending20 = false;
        }
    }

    // 6. continuous values
    for (int k = 0; k < md->nquant; ++k) {
        const QuantVar *q = &md->quantvars[k];
        if (masked(um, um ? um->quantmask : nullptr, k) || !q->desc) continue;
        double x = dc->contvals[k];
        if (zismiss(x)) st |= OBS_UNUSABLE | OBS_CONTMISS;
        else if (!(md->flags & MDFLAG_NOSTD)) dc->contvals[k] = q->halfrange > 0 ? (x - q->centre) / q->halfrange : 0;
    }

    // 7. roles
    if (dc->xrole2 && zismiss(dc->xrole2->value)) st |= OBS_UNUSABLE;
    if (dc->xrole3 && zismiss(dc->xrole3->value)) st |= OBS_ROLEMISS;
    if (resp)
        for (int j = 0; j < dc->nresp; ++j)
            if (std::isnan(resp[j])) st |= OBS_ROLEMISS;
    if (dc->xrole1 && zismiss(dc->xrole1->value)) st |= OBS_ROLEMISS;
    if (wgt && dc->wgt && zbadweight(*wgt, md)) st |= OBS_BADWGT;
    if (freq && dc->freq && zbadweight(*freq, md)) st |= OBS_BADWGT;

    // 8. products of the continuous members
    for (int e = 0; e < md->neff; ++e) {
        if (masked(um, um ? um->effmask : nullptr, e)) continue;
        GlmEffect *g = &md->effects[e];
        if (g->ncefm > 0) zcefobschk(&st, dc, md, e);
        double prod = 1.0;
        for (int i = 0; i < g->ncont; ++i) {
            int q = g->contm[i];
            if (!md->quantvars[q].desc) continue;
            double x = dc->contvals[q];
            if (zismiss(x) || zismiss(prod)) {
                prod = zmissval();
                st |= OBS_EFFMISS;
                break;
            }
            prod *= x;
            if (zismiss(prod)) {  // overflow: the product is missing too
                prod = zmissval();
                st |= OBS_EFFMISS;
                break;
            }
        }
        if (md->effscratch) std::memcpy(md->effscratch + 16 * size_t(e), &prod, 8);
    }

    // 9. combination rows
    if (!(md->flags & MDFLAG_FULLRANK)) {
        for (int e = 0; e < md->neff; ++e) {
            if (masked(um, um ? um->effmask : nullptr, e)) continue;
            const GlmEffect *g = &md->effects[e];
            int32_t row = zcomborow(dc, g);
            if (md->effscratch) std::memcpy(md->effscratch + 16 * size_t(e) + 8, &row, 4);
            if (row >= g->ncombos && g->effcols != 0 && g->nclassm != 0 && g->combos) st |= OBS_UNUSABLE | OBS_EFFMISS;
        }
    }

    if (pending20) st |= OBS_EFFMISS;
    if (inuse) zfree(ctxalloc(dc), inuse);
    return st;
}
