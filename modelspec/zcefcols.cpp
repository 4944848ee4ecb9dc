// Labels and column values of prepared constructed effects: zceflabels once
// per record after the preparation, zcefcols once per record and
// observation (after zobsstat has filled levidx and contvals).
//   V1: a record with sharesvals works on the record grpfirst; the values of
//       a group are computed once per observation (valsdone, cleared by
//       zdesrow before each row);
//   V2: a spline variable whose value is missing gives its block the missing
//       value (the observation is unusable for the effect anyway);
//   V3: a union level index or lag level outside its variable's levels
//       counts as absent;
//   V4: the lag lookup only finds (zlagfind): a subject the preparation did
//       not see has no lagged level and gets missing values.
// Per observation zcefcols allocates nothing: O(q + d^2) per spline
// variable, O(terms) per polynomial, O(log S) per lag.
#include "modelspec/zcefcols.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zcode.h"
#include "design/zobsstat.h"
#include "modelspec/zcefprep.h"
#include "numeric/zbspline.h"
#include "numeric/zpack.h"
#include "numeric/zpowst.h"

namespace {

constexpr double WSUM_EPS = 1.110223024625157e-12;

RqAlloc *ctxalloc(const DesignCtx *dc)
{
    return dc->obssrc && dc->obssrc->alloc ? dc->obssrc->alloc : zdefalloc();
}

// ------------------------------------------------------------------ labels
// The label of level k of cv into buf (at least 32 + dispw bytes); its length.
// The label of column k of a CLASS member: the coded column number for the
// orthogonal and polynomial codes, else the text of the level the column
// holds (under full rank the coded vector without the reference level,
// which need not be the last: zcodelevel).
int levlabel(const ClassVar &cv, int k, bool full, char *buf, size_t cap)
{
    const char *fmt = nullptr;
    switch (cv.param) {
    case PCODE_OEFF: fmt = "OEFF%d"; break;
    case PCODE_OREF: fmt = "OREF%d"; break;
    case PCODE_POLY: fmt = "POLY%d"; break;
    case PCODE_OPOLY: fmt = "OPOLY%d"; break;
    case PCODE_OORD: fmt = "OORD%d"; break;
    case PCODE_OBATH: fmt = "OBATH%d"; break;
    default: break;
    }
    if (fmt) return std::snprintf(buf, cap, fmt, k + 1);
    if (full) k = zcodelevel(&cv, k);
    int n = k >= 0 && k < cv.nclasses && cv.levtexts && cv.levtexts[k] ? cv.dispw : 0;
    if (size_t(n) >= cap) n = int(cap) - 1;
    if (n > 0) std::memcpy(buf, cv.levtexts[k], size_t(n));
    while (n > 0 && buf[n - 1] == ' ') --n;
    buf[n] = 0;
    return n;
}

struct Labels {
    EftVar *ev;
    RqAlloc *a;
    int next = 0;
    // Appends label parts p1 (n1 bytes) and p2 (n2 bytes); false when no block.
    bool put(const char *p1, int n1, const char *p2 = nullptr, int n2 = 0)
    {
        if (next >= ev->ecols) return true;
        char *t = static_cast<char *>(zoptblk(a, size_t(n1) + size_t(n2) + 1, ALLOCF_ZFILL));
        if (!t) return false;
        if (n1 > 0) std::memcpy(t, p1, size_t(n1));
        if (n2 > 0) std::memcpy(t + n1, p2, size_t(n2));
        ev->elabels[next] = t;
        ev->lablens[next] = n1 + n2;
        if (n1 + n2 > ev->maxlablen) ev->maxlablen = n1 + n2;
        ++next;
        return true;
    }
};

const char *vname(const RqVarDesc *d, int *len)
{
    *len = d ? d->namelen : 0;
    return d ? d->name : "";
}

// ------------------------------------------------------------------ values
// The block of CLASS member cv at level lev into v (nc columns, nc - 1 under
// full rank): the caller's value vector, the coded vector, or an indicator.
void levblock(const DesignCtx *dc, const ModelDesign *md, int var, int lev, bool full, double *v, bool missneg)
{
    const ClassVar &cv = md->classvars[var];
    const int nc = cv.nclasses, k = full ? nc - 1 : nc;
    if (k <= 0) return;
    const double *vec = dc->levvals ? static_cast<const double *>(dc->levvals[var]) : nullptr;
    if (vec) {
        const int ref = full ? zcoderef(&cv, k) : -1;
        for (int l = 0, o = 0; l < nc; ++l)
            if (l != ref) v[o++] = vec[l];
        return;
    }
    if (lev < 0 || lev >= nc) {
        if (missneg)
            for (int j = 0; j < k; ++j) v[j] = zmissval();
        return;
    }
    if (full) zlevcode(&cv, v, lev, k, 1.0);
    else v[lev] = 1;
}

void splinecols(const DesignCtx *dc, const EftVar *ev, double *vals)
{
    SplineControl *sc = ev->splinectl;
    const int nv = ev->nqmembers, vc = sc->varcols, d = sc->degree;
    for (int j = 0; j < nv; ++j) {
        double *blk = vals + size_t(j) * size_t(vc);
        const double x = dc->contvals[ev->qmembers[j]];
        if (zismiss(x)) {  // V2
            for (int c = 0; c < vc; ++c) blk[c] = zmissval();
            continue;
        }
        const double *t = sc->knotvecs[j];
        const int K = sc->varknots[j];
        if (sc->basis != SPLBASIS_TPF) {
            int i = d;
            zbspline(x, d, K, &i, t, sc->basiswork, sc->bsplwork, sc->bsplwork + d);
            for (int k = 0; k <= d; ++k) {
                const int c = i - d + k;
                if (c >= 0 && c < vc) blk[c] = sc->basiswork[k];
            }
            continue;
        }
        int c = 0;
        if (sc->splcols == SPLCOLS_ALL) blk[c++] = 1;
        if (!sc->natural) {
            if (sc->splcols >= SPLCOLS_NOCONST) {
                double p = 1;
                for (int e = 1; e <= d; ++e) blk[c++] = p *= x;
            }
            int pw = d;
            for (int k = 0; k < K; ++k) {
                if (k > 0 && t[k] == t[k - 1]) pw = pw > 0 ? pw - 1 : 0;
                else pw = d;
                blk[c++] = x > t[k] ? zpowst(x - t[k], pw, nullptr) : 0;
            }
            continue;
        }
        if (sc->splcols >= SPLCOLS_NOCONST) blk[c++] = x;
        if (K > 2) {
            auto cube = [x](double u) { return x > u ? (x - u) * (x - u) * (x - u) : 0.0; };
            const double cK = cube(t[K - 1]);
            const double D = (cube(t[K - 2]) - cK) / (t[K - 1] - t[K - 2]);
            for (int k = 0; k < K - 2; ++k) blk[c++] = (cube(t[k]) - cK) / (t[K - 1] - t[k]) - D;
        }
    }
}

void polycols(const DesignCtx *dc, const EftVar *ev, double *vals)
{
    const PolyControl *pc = ev->polyctl;
    const int u = pc->npvars, D = pc->pdegree;
    for (int i = 0; i < u; ++i) {
        double z = dc->contvals[pc->termvars[i]];
        if (!zismiss(z)) {
            if (pc->centres && (pc->stdmethod == POLYSTD_CENTER || pc->stdmethod == POLYSTD_BOTH)) z -= pc->centres[i];
            if (pc->scales && (pc->stdmethod == POLYSTD_SCALE || pc->stdmethod == POLYSTD_BOTH)) z /= pc->scales[i];
        }
        if (pc->stdvals) pc->stdvals[i] = z;
        if (i < pc->nterms) vals[i] = z;
    }
    int t = u;
    for (int d = 1; d < D; ++d) {
        const int last = pc->degstart[d];
        for (int i = 0; i < u; ++i) {
            const double z = vals[i];
            for (int s = pc->termnext[size_t(d - 1) * size_t(u) + size_t(i)]; s < last && t < pc->nterms; ++s) {
                const double p = vals[s];
                double r = zismiss(z) || zismiss(p) ? zmissval() : z * p;
                if (zismiss(r)) r = zmissval();
                vals[t++] = r;
            }
        }
    }
}

}  // namespace

int zceflabels(DesignCtx *dc, EftVar *ev)
{
    if (!dc || !dc->design || !ev || ev->elabels) return 0;
    const ModelDesign *md = dc->design;
    const int type = ev->ceftype;
    if (type != CEFTYPE_COLLECTION && type != CEFTYPE_SPLINE && type != CEFTYPE_POLY && type != CEFTYPE_LAG) return 0;
    if (type == CEFTYPE_POLY && !ev->grpmember) return 0;
    RqAlloc *a = ctxalloc(dc);
    const int n = ev->ecols > 0 ? ev->ecols : 0;
    ev->elabels = static_cast<char **>(zoptblk(a, zmulsize(size_t(n ? n : 1), sizeof(char *)), ALLOCF_ZFILL));
    ev->lablens = static_cast<int32_t *>(zoptblk(a, zmulsize(size_t(n ? n : 1), 4), ALLOCF_ZFILL));
    if (!ev->elabels || !ev->lablens) return 1;
    ev->maxlablen = 0;
    const bool full = md->flags & MDFLAG_FULLRANK;
    Labels L{ev, a};
    char buf[512];
    switch (type) {
    case CEFTYPE_COLLECTION:
        for (int j = 0; j < ev->nqmembers; ++j) {
            int len;
            const char *nm = vname(md->quantvars[ev->qmembers[j]].desc, &len);
            if (!L.put(nm, len)) return 1;
        }
        for (int m = 0; m < ev->ncmembers; ++m) {
            const ClassVar &cv = md->classvars[ev->cmembers[m]];
            int len;
            const char *nm = vname(cv.desc, &len);
            const int nl = full ? cv.nclasses - 1 : cv.nclasses;
            for (int k = 0; k < nl; ++k) {
                int o = std::snprintf(buf, sizeof buf, "%.*s:", len, nm);
                if (o >= int(sizeof buf)) o = int(sizeof buf) - 1;
                const int ll = levlabel(cv, k, full, buf + o, sizeof buf - size_t(o));
                if (!L.put(buf, o + ll)) return 1;
            }
        }
        break;
    case CEFTYPE_SPLINE: {
        const SplineControl *sc = ev->splinectl;
        if (!sc || sc->splitcols) break;
        for (int j = 0; j < ev->nqmembers; ++j) {
            int len;
            const char *nm = vname(md->quantvars[ev->qmembers[j]].desc, &len);
            for (int k = 1; k <= sc->varcols; ++k) {
                int o = ev->nqmembers > 1 ? std::snprintf(buf, sizeof buf, "%.*s:%d", len, nm, k)
                                          : std::snprintf(buf, sizeof buf, "%d", k);
                if (o >= int(sizeof buf)) o = int(sizeof buf) - 1;
                if (!L.put(buf, o)) return 1;
            }
        }
        break;
    }
    case CEFTYPE_POLY:
        if (!L.put("", 0)) return 1;
        break;
    case CEFTYPE_LAG: {
        const ClassVar &cv = md->classvars[ev->lagctl ? ev->lagctl->lagvar : ev->cmembers[0]];
        const int nl = full ? cv.nclasses - 1 : cv.nclasses;
        for (int k = 0; k < nl; ++k) {
            const int ll = levlabel(cv, k, full, buf, sizeof buf);
            if (!L.put(buf, ll)) return 1;
        }
        break;
    }
    default:
        break;
    }
    // Labels left empty (split columns) are empty texts, never null.
    for (int k = L.next; k < n; ++k)
        if (!L.put("", 0)) return 1;
    return 0;
}

void zcefcols(DesignCtx *dc, EftVar *ev)
{
    ModelDesign *md = dc ? dc->design : nullptr;
    if (!md || !ev) return;
    EftVar *r = ev;
    if (ev->sharesvals) {  // V1
        if (ev->grpfirst < 0 || ev->grpfirst >= md->ncef) return;
        r = &md->cefs[ev->grpfirst];
        if (r->valsdone) return;
    }
    double *vals = r->evalues;
    if (!vals) return;
    for (int k = 0; k < r->nvalslots; ++k) vals[k] = 0;
    const bool full = md->flags & MDFLAG_FULLRANK;
    switch (r->ceftype) {
    case CEFTYPE_UNION: {
        const bool hasw = r->nqmembers != 0;
        double sum = 0;
        for (int e = 0; e < r->ncmembers; ++e) {
            const int var = r->cmembers[e], lev = dc->levidx[var];
            if (lev < 0 || lev >= md->classvars[var].nclasses || !r->levcolmap || !r->levcolmap[e]) continue;  // V3
            const double w = hasw ? dc->contvals[r->qmembers[e]] : 1;
            vals[r->levcolmap[e][lev]] += w;
            sum += w;
        }
        r->wsum = sum;
        if (r->wnormalize && sum != 0) {
            if (std::fabs(sum) > WSUM_EPS) zvscale(vals, vals, r->ecols, 1 / sum);
            else
                for (int k = 0; k < r->ecols; ++k) vals[k] = 0;
        }
        break;
    }
    case CEFTYPE_COLLECTION: {
        int c = 0;
        for (int j = 0; j < r->nqmembers; ++j) vals[c++] = dc->contvals[r->qmembers[j]];
        for (int m = 0; m < r->ncmembers; ++m) {
            const int var = r->cmembers[m], nc = md->classvars[var].nclasses;
            levblock(dc, md, var, dc->levidx[var], full, vals + c, false);
            c += full ? (nc > 0 ? nc - 1 : 0) : nc;
        }
        break;
    }
    case CEFTYPE_SPLINE:
        if (r->splinectl) splinecols(dc, r, vals);
        break;
    case CEFTYPE_POLY:
        if (r->polyctl) polycols(dc, r, vals);
        break;
    case CEFTYPE_LAG: {
        LagControl *lg = r->lagctl;
        if (!lg) break;
        if (lg->curlag == -1) zlagfind(dc, md, lg);  // V4
        const int lev = lg->curlag;
        const int var = lg->lagvar;
        if (lev == -2 && !dc->levvals) {
            lg->curlag = -1;
            break;
        }
        if (dc->levvals && dc->levvals[var]) levblock(dc, md, var, lev, full, vals, true);
        else if (lev != -2) levblock(dc, md, var, lev, full, vals, true);
        lg->curlag = -1;
        break;
    }
    default:
        break;
    }
    r->valsdone = 1;
}
