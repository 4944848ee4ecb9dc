// Crossproducts services: SSCP accumulation (dense and sparse steps), root,
// sweep, estimates, response blocks, linear hypotheses and the result cache.
// Costs: the SSCP O(n neff^2) with the sparse steps and O(n (p+h)^2) with the
// dense one (zsymrk1 skips zero entries); the sweep p pivots of O((p+h)^2);
// the solve O(n p^2 + n^3) for L of n rows. Nothing is quadratic in the
// number of observations.
#include "design/zsscp.h"
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zdesrow.h"
#include "design/zobs.h"
#include "design/zobsstat.h"
#include "numeric/zpack.h"

namespace {

// The largest packed matrix the services build, in bytes.
constexpr double SSCP_MAXBYTES = 2104533974.06;

RqAlloc *ctxalloc(const DesignCtx *dc)
{
    return dc->obssrc && dc->obssrc->alloc ? dc->obssrc->alloc : zdefalloc();
}

// Packed position in 64 bits (orders up to the size guard fit an int, but
// the products are formed wide).
inline size_t pk(int i, int j)
{
    if (i < j) { int t = i; i = j; j = t; }
    return size_t(j) + size_t(i) * (size_t(i) + 1) / 2;
}

inline size_t packedn(int n) { return n > 0 ? size_t(n) * (size_t(n) + 1) / 2 : 0; }

double *dblk(RqAlloc *a, size_t n, int flags) { return static_cast<double *>(zoptblk(a, zmulsize(n ? n : 1, 8), flags)); }

// The size guard: 172/405 and step code 1012 when the packed matrix of
// order n would pass the limit. Computed in doubles from 64-bit integers.
bool guard(int n)
{
    const double bytes = 4.0 * double(int64_t(n)) * double(int64_t(n) + 1);
    if (bytes <= SSCP_MAXBYTES) return true;
    rqmsgput(MSGSET_LEV, 405, 4, "SSCP", n);
    rqsteprc(1012, 0);
    return false;
}

SvcCacheEntry *cfind(const DesignAccess *da, int code)
{
    for (SvcCacheEntry *e = da->svccache; e; e = e->next)
        if (e->code == code) return e;
    return nullptr;
}

// Enters result under code; an entry that cannot be had leaves it uncached.
void cput(DesignCtx *dc, int code, void *result)
{
    SvcCacheEntry *e = static_cast<SvcCacheEntry *>(zoptblk(ctxalloc(dc), sizeof(SvcCacheEntry), ALLOCF_ZFILL));
    if (!e) return;
    e->code = code;
    e->result = result;
    e->next = dc->access.svccache;
    dc->access.svccache = e;
}

bool masked(const ModelDesign *md, int e)
{
    const UsageMask *m = md->usemask;
    return m && m->active == '1' && m->effmask && m->effmask[e] == '0';
}

// Effect e's nonzero: its SSCP row (through map when given) and product;
// false when it contributes nothing.
bool effnz(const ModelDesign *md, const int32_t *map, int p, int e, int *b, double *prod)
{
    const GlmEffect *g = &md->effects[e];
    if (masked(md, e)) return false;
    int32_t r;
    std::memcpy(&r, md->effscratch + 16 * size_t(e) + 8, sizeof r);
    if (r < 0 || r >= g->effcols) return false;
    int col = g->firstcol + r;
    if (col < 0 || col >= md->ncols) return false;
    int m = map ? map[col] : col;
    if (m < 0 || m >= p) return false;
    *b = m;
    std::memcpy(prod, md->effscratch + 16 * size_t(e), sizeof *prod);
    return true;
}

// Both sparse steps: row holds 2 neff doubles of scratch.
void sparse(DesignCtx *dc, DesignAccess *da, ModelDesign *md, double *row, double *sscp, double w,
            const int32_t *map)
{
    const int p = da->nsscprow, h = da->nrespbuf;
    int32_t *bs = reinterpret_cast<int32_t *>(row + md->neff);
    int k = 0;
    if (md->effscratch)
        for (int e = 0; e < md->neff; ++e) {
            int b;
            double pr;
            if (!effnz(md, map, p, e, &b, &pr)) continue;
            row[k] = pr;
            bs[k] = b;
            const double wp = w * pr;
            for (int f = 0; f <= k; ++f) sscp[pk(b, bs[f])] += wp * row[f];
            ++k;
        }
    const double *y = da->respbuf;
    for (int j = 0; j < h && y; ++j) {
        const int r = p + j;
        const double wy = w * y[j];
        for (int f = 0; f < k; ++f) sscp[pk(r, bs[f])] += wy * row[f];
        for (int l = 0; l <= j; ++l) sscp[pk(r, p + l)] += wy * y[l];
    }
    ++dc->nused;
}

// Tolerances of the design pivots, from the matrix before any sweep.
void pivtol(const double *a, int p, double *t, const DesignAccess *da)
{
    for (int i = 0; i < p; ++i) {
        double v = a[pk(i, i)] * SSCP_RELTOL;
        v = v < 1e-4 ? v : 1e-4;
        if ((da->sweepflags & DASWEEP_FLOOR) && v < da->tolfloor) v = da->tolfloor;
        t[i] = v;
    }
}

// Code 1: the SSCP swept on its design rows (and the SweepRecord, code 12).
double *swept(DesignCtx *dc)
{
    DesignAccess *da = &dc->access;
    double *s = static_cast<double *>(zsvccache(dc, SVCC_SSCP, -1));
    if (!s) return nullptr;
    const int p = da->nsscprow, n = p + (da->nrespbuf > 0 ? da->nrespbuf : 0);
    RqAlloc *a = ctxalloc(dc), *sa = zdefalloc();
    SweepRecord *rec = nullptr;
    if (SvcCacheEntry *e = cfind(da, SVCC_SWEEPREC)) rec = static_cast<SweepRecord *>(e->result);
    if (!rec) {
        rec = static_cast<SweepRecord *>(zoptblk(a, sizeof(SweepRecord), ALLOCF_ZFILL));
        if (!rec) return nullptr;
        rec->design = dc->design;
        rec->deps = dblk(a, size_t(n) * size_t(n), ALLOCF_ZFILL);
        rec->swept = static_cast<int32_t *>(zoptblk(a, zmulsize(size_t(n ? n : 1), 4), ALLOCF_ZFILL));
        rec->tol = 1e-8;
        if (!rec->deps || !rec->swept) return nullptr;
        cput(dc, SVCC_SWEEPREC, rec);
    }
    double *tol = dblk(sa, size_t(p), ALLOCF_NOFILL);
    double *work = dblk(sa, size_t(n), ALLOCF_NOFILL);
    char *flags = static_cast<char *>(zoptblk(sa, size_t(n) + 1, ALLOCF_NOFILL));
    double *m = nullptr;
    if (tol && work && flags) {
        SvcCacheEntry *e0 = cfind(da, SVCC_SSCP);
        if ((da->sweepflags & DASWEEP_INPLACE) && e0 && e0->result == s) {
            m = s;
            e0->code = SVCC_SWEPT;
        } else if ((m = dblk(a, packedn(n), ALLOCF_NOFILL)) != nullptr) {
            std::memcpy(m, s, packedn(n) * 8);
            cput(dc, SVCC_SWEPT, m);
        }
    }
    if (m) {
        pivtol(m, p, tol, da);
        for (int i = 0; i < n; ++i) flags[i] = '0';
        flags[n] = 0;
        for (int i = 0; i < p; ++i) rec->swept[i] = zsvcsweep(m, i, n, flags, work, tol[i], rec);
    }
    zfree(sa, tol);
    zfree(sa, work);
    zfree(sa, flags);
    return m;
}

// Code 2: h blocks of p estimates.
double *estimates(DesignCtx *dc)
{
    DesignAccess *da = &dc->access;
    double *m = static_cast<double *>(zsvccache(dc, SVCC_SWEPT, -1));
    if (!m) return nullptr;
    const int p = da->nsscprow, h = da->nrespbuf > 0 ? da->nrespbuf : 0;
    double *b = dblk(ctxalloc(dc), size_t(h) * size_t(p), ALLOCF_ZFILL);
    if (!b) return nullptr;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < p; ++j) b[size_t(i) * size_t(p) + size_t(j)] = m[pk(p + i, j)];
    cput(dc, SVCC_EST, b);
    return b;
}

// The response block of the packed matrix m (order p + h).
double *respblock(DesignCtx *dc, const double *m)
{
    const int p = dc->access.nsscprow, h = dc->access.nrespbuf;
    if (!m || h <= 0) return nullptr;
    double *r = dblk(ctxalloc(dc), packedn(h), ALLOCF_NOFILL);
    if (!r)
        return nullptr;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j <= i; ++j) r[pk(i, j)] = m[pk(p + i, p + j)];
    return r;
}

}  // namespace

// ------------------------------------------------------------------ binding
int zdessvc(DesignAccess *da)
{
    int rc = 0;
    struct { void *fn; RqThunk **slot; } b[] = {
        {reinterpret_cast<void *>(&zsvcsscp), &da->sscpacc},   {reinterpret_cast<void *>(&zsvcroot), &da->sscproot},
        {reinterpret_cast<void *>(&zsvccross), &da->sscpcross}, {reinterpret_cast<void *>(&zsvcmata), &da->sscpmata},
        {reinterpret_cast<void *>(&zsvcmatb), &da->sscpmatb},   {reinterpret_cast<void *>(&zsvcsolve), &da->sscpsolve},
    };
    for (auto &e : b)
        if (int r = zbindm(e.fn, e.slot); r && !rc) rc = r;
    return rc == 0 ? 0 : rc;
}

int zsvcprep(DesignCtx *dc)
{
    DesignAccess *da = &dc->access;
    int rc = zbindm(reinterpret_cast<void *>(&zobsresp), &da->usableresp);
    if (int r = zbindm(reinterpret_cast<void *>(&zobswgt), &da->usablewgt); r && !rc) rc = r;
    da->nrespbuf = dc->nresp > 0 ? dc->nresp : 0;
    da->respbuf = nullptr;
    if (da->nrespbuf > 0) {
        da->respbuf = dblk(ctxalloc(dc), size_t(da->nrespbuf), ALLOCF_ZFILL);
        if (!da->respbuf) {
            da->nrespbuf = 0;
            return ZRC_NOMEM;
        }
    }
    da->svccache = nullptr;
    if (int r = zdessvc(da); r && !rc) rc = r;
    return rc;
}

int zobsresp(DesignCtx *dc, double *responses, void *)
{
    return (zobsstat(dc, responses, nullptr, nullptr) & OBS_NOTUSABLE) ? 0 : 1;
}

int zobswgt(DesignCtx *dc, double *weight, void *)
{
    return (zobsstat(dc, nullptr, weight, nullptr) & OBS_NOTUSABLE) ? 0 : 1;
}

// ------------------------------------------------------------------ accumulation
void zsscpdense(DesignCtx *dc, DesignAccess *da, ModelDesign *md, double *row, double *sscp, double w)
{
    const int nc = md->ncols, p = da->nsscprow, h = da->nrespbuf > 0 ? da->nrespbuf : 0;
    if (zdesrow(dc, nullptr, nullptr, row) != 0) return;
    for (int j = 0; j < h; ++j) row[nc + j] = da->respbuf[j];
    double *v = row;
    if (da->colmap) {
        // Scatter through the map into the p + h values after the row.
        v = row + nc + h;
        std::memset(v, 0, size_t(p + h) * 8);
        for (int c = 0; c < nc; ++c) {
            int m = da->colmap[c];
            if (m >= 0 && m < p) v[m] += row[c];
        }
        for (int j = 0; j < h; ++j) v[p + j] = row[nc + j];
    }
    dc->nused += zsymrk1(v, p + h, w, sscp);
}

void zsscpmap(DesignCtx *dc, DesignAccess *da, ModelDesign *md, double *row, double *sscp, double w)
{
    sparse(dc, da, md, row, sscp, w, da->colmap);
}

void zsscpsparse(DesignCtx *dc, DesignAccess *da, ModelDesign *md, double *row, double *sscp, double w)
{
    sparse(dc, da, md, row, sscp, w, nullptr);
}

double *zsvcsscp(DesignCtx *dc)
{
    if (!dc || !dc->design) return nullptr;
    ModelDesign *md = dc->design;
    DesignAccess *da = &dc->access;
    const int nc = md->ncols > 0 ? md->ncols : 0, h = da->nrespbuf > 0 ? da->nrespbuf : 0;
    // 1. p
    int p = nc;
    if (da->colmap) {
        p = 0;
        for (int c = 0; c < nc; ++c)
            if (da->colmap[c] + 1 > p) p = da->colmap[c] + 1;
    }
    da->nsscprow = p;
    // 2. the size guard, before anything is allocated
    if (!guard(p + h)) return nullptr;
    // 3. the SSCP
    RqAlloc *a = ctxalloc(dc), *sa = zdefalloc();
    double *sscp = dblk(a, packedn(p + h), ALLOCF_ZFILL);
    if (!sscp) return nullptr;
    // 4. the step and its row buffer
    typedef void (*StepFn)(DesignCtx *, DesignAccess *, ModelDesign *, double *, double *, double);
    StepFn step;
    size_t nbuf;
    if ((md->flags & MDFLAG_FULLRANK) || md->ncef > 0) {
        step = &zsscpdense;
        nbuf = size_t(nc) + size_t(h) + (da->colmap ? size_t(p) + size_t(h) : 0);
    } else {
        step = da->colmap ? &zsscpmap : &zsscpsparse;
        nbuf = 2 * size_t(md->neff > 0 ? md->neff : 0);
    }
    double *row = dblk(sa, nbuf, ALLOCF_ZFILL);
    if (!row) {
        zfree(a, sscp);
        return nullptr;
    }
    // 5. the pass
    DaUsableFn usew = da->usablewgt ? zmethod<DaUsableFn>(da->usablewgt) : &zobswgt;
    DaUsableFn user = da->usableresp ? zmethod<DaUsableFn>(da->usableresp) : &zobsresp;
    DcStartFn start = dc->startpass ? zmethod<DcStartFn>(dc->startpass) : &zobsrewind;
    DcNextFn next = dc->nextobs ? zmethod<DcNextFn>(dc->nextobs) : &zobsnext;
    dc->nused = 0;
    if (start(dc, md, nullptr) != 0) {
        zfree(sa, row);
        zfree(a, sscp);
        return nullptr;
    }
    double scratchy = 0;
    double *resp = da->respbuf ? da->respbuf : &scratchy;
    while (next(dc, md)) {
        // The weight starts at 1 for every observation: without a weight
        // variable nothing writes it, and one zeroed by wgtmin must not stay 0.
        double w = 1.0;
        if (!usew(dc, &w, da->wgtdata)) continue;
        if (da->wgtmin >= w) w = 0;
        if (user(dc, resp, da->respdata)) step(dc, da, md, row, sscp, w);
    }
    // 6.
    zfree(sa, row);
    return sscp;
}

// ------------------------------------------------------------------ results
void *zsvccache(DesignCtx *dc, int code, int response)
{
    if (!dc) return nullptr;
    DesignAccess *da = &dc->access;
    if (code == SVCC_EST) {
        const int h = da->nrespbuf;
        if (response >= h && response >= 0) return nullptr;
        double *b = nullptr;
        if (SvcCacheEntry *e = cfind(da, SVCC_EST)) b = static_cast<double *>(e->result);
        else b = estimates(dc);
        if (!b) return nullptr;
        return b + size_t(response > 0 ? response : 0) * size_t(da->nsscprow);
    }
    if (SvcCacheEntry *e = cfind(da, code)) return e->result;
    if (code == SVCC_SSCP) {
        double *s = zsvcsscp(dc);
        if (s) cput(dc, SVCC_SSCP, s);
        return s;
    }
    if (code == SVCC_SWEPT) return swept(dc);
    return nullptr;
}

double *zsvcroot(DesignCtx *dc)
{
    double *s = static_cast<double *>(zsvccache(dc, SVCC_SSCP, -1));
    if (!s) return nullptr;
    const int n = dc->access.nsscprow + (dc->access.nrespbuf > 0 ? dc->access.nrespbuf : 0);
    if (!guard(n)) return nullptr;
    double *L = dblk(ctxalloc(dc), packedn(n), ALLOCF_NOFILL);
    if (!L) return nullptr;
    std::memcpy(L, s, packedn(n) * 8);
    for (int i = 0; i < n; ++i) {
        double t = s[pk(i, i)] * SSCP_RELTOL;
        // A dropped pivot gives a zero row: zcholrow keeps its off-diagonal values.
        if (zcholrow(i, L, t) == 0) std::memset(L + pk(i, 0), 0, size_t(i + 1) * 8);
    }
    return L;
}

double *zsvccross(DesignCtx *dc) { return static_cast<double *>(zsvccache(dc, SVCC_EST, -1)); }

double *zsvcmata(DesignCtx *dc) { return respblock(dc, static_cast<double *>(zsvccache(dc, SVCC_SWEPT, -1))); }

double *zsvcmatb(DesignCtx *dc) { return respblock(dc, static_cast<double *>(zsvccache(dc, SVCC_SSCP, -1))); }

int zsvcsweep(double *a, int pivot, int order, char *flags, double *work, double tol, SweepRecord *rec)
{
    rqsweep(a, pivot, order, flags, work, tol);
    if (flags[pivot] == '1') {
        if (rec) rec->deps[size_t(pivot) * size_t(order) + size_t(pivot)] = 1;
        return 1;
    }
    for (int j = 0; j < pivot; ++j) {
        double &v = a[pk(pivot, j)];
        if (rec && std::fabs(v) > tol) rec->deps[size_t(pivot) * size_t(order) + size_t(j)] = v;
        v = 0;
    }
    for (int i = pivot; i < order; ++i) a[pk(i, pivot)] = 0;
    return 0;
}

SolveResult *zsvcsolve(DesignCtx *dc, HypoSpec *hs, int response, const char *options)
{
    if (!dc || !hs || (hs->n > 0 && !hs->L) || hs->n < 0) return nullptr;
    DesignAccess *da = &dc->access;
    const int h = da->nrespbuf > 0 ? da->nrespbuf : 0;
    if (response >= h) return nullptr;
    double *M = static_cast<double *>(zsvccache(dc, SVCC_SWEPT, -1));
    if (!M) return nullptr;
    const int p = da->nsscprow, n = hs->n, hp = response < 0 ? h : 1;
    RqAlloc *a = ctxalloc(dc), *sa = zdefalloc();
    // 1. the result (zero-filled: callers read unset fields) and the work areas
    SolveResult *r = static_cast<SolveResult *>(zoptblk(a, sizeof(SolveResult), ALLOCF_ZFILL));
    if (!r) return nullptr;
    double *work = dblk(sa, size_t(p > n ? p : n), ALLOCF_NOFILL);
    double *C = dblk(sa, packedn(n), ALLOCF_ZFILL);
    double *tol = dblk(sa, size_t(n), ALLOCF_NOFILL);
    double *E = dblk(sa, size_t(n) * size_t(hp), ALLOCF_ZFILL);
    char *flags = static_cast<char *>(zoptblk(sa, size_t(n) + 1, ALLOCF_NOFILL));
    const char *opt = options ? options : "";
    bool ok = work && C && tol && E && flags;
    // 2. C = L M L' with M the p x p design block (the leading rows of the swept SSCP)
    if (ok) zsymquad(M, p, hs->L, n, C, work, 0);
    // 3. first pass over the options
    for (const char *o = opt; ok && *o; ++o) {
        if (*o == 'e') r->count = hp * n;
        if (*o == 'v') {
            r->count = hp * n;
            if (!r->cov && (r->cov = dblk(a, packedn(n), ALLOCF_NOFILL)) != nullptr) std::memcpy(r->cov, C, packedn(n) * 8);
            if (!r->cov) ok = false;
        }
    }
    // 4. sweep C on every pivot; an unswept one is zeroed
    int rank = 0;
    if (ok) {
        for (int i = 0; i < n; ++i) {
            double t = C[pk(i, i)] * SSCP_RELTOL;
            tol[i] = t < 1e-4 ? t : 1e-4;
        }
        for (int i = 0; i < n; ++i) flags[i] = '0';
        flags[n > 0 ? n : 0] = 0;
        for (int i = 0; i < n; ++i) rank += zsvcsweep(C, i, n, flags, work, tol[i], nullptr);
    }
    // 5. E = L b per requested response
    for (int k = 0; ok && k < hp; ++k) {
        const double *b = static_cast<double *>(zsvccache(dc, SVCC_EST, response < 0 ? k : response));
        if (!b) { ok = false; break; }
        for (int j = 0; j < n; ++j) E[size_t(k) * size_t(n) + size_t(j)] = zdot(hs->L + size_t(j) * size_t(p), b, p);
    }
    // 6. second pass
    for (const char *o = opt; ok && *o; ++o) {
        if (*o == 'd') r->rank = rank;
        if (*o == 's' && !r->hypss) {
            if ((r->hypss = dblk(a, packedn(hp), ALLOCF_ZFILL)) == nullptr) ok = false;
            else zsymquad(C, n, E, hp, r->hypss, work, 0);
        }
        if (*o == 'e') {
            r->count = n;
            if (!r->est && (r->est = dblk(a, size_t(n) * size_t(hp), ALLOCF_NOFILL)) != nullptr)
                std::memcpy(r->est, E, size_t(n) * size_t(hp) * 8);
            if (!r->est) ok = false;
        }
    }
    // 7.
    zfree(sa, work);
    zfree(sa, C);
    zfree(sa, tol);
    zfree(sa, E);
    zfree(sa, flags);
    return ok ? r : nullptr;
}
