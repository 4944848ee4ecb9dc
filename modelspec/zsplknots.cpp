// Spline knots at data time (modelspec/zsplknots.h).
#include "modelspec/zsplknots.h"
#include <cmath>
#include "abi/rqbind.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "design/zobs.h"  // zismiss
#include "modelspec/zsplopts.h"

namespace {

// Tolerance for treating p T as a whole count, and the first offset that zsploffs tries.
constexpr double KNOT_EPS = 1.110223024625157e-13;

// The weighted walk: the current record and the one before it, each with the
// running frequency sum through it.
struct Walk {
    const PctlSrc *src;
    bool any = false, hasprev = false;
    // v and S belong to the current record and pv and pS to the one before it (valid once hasprev
    // is set); firstv is the first value read; st keeps the status of the read that stopped the
    // walk.
    double v = 0, S = 0, pv = 0, pS = 0, firstv = 0;
    int st = 0;
    // On a failed read the records already held stay as they are and false is returned, so callers
    // take the status from st.
    bool next()
    {
        double rec[2] = {0, 0};
        st = src->read(src->ctx, rec);
        if (st) return false;
        if (any) { pv = v; pS = S; hasprev = true; }
        else firstv = rec[0];
        any = true;
        v = rec[0];
        S += rec[1];
        return true;
    }
    // The value of the first record whose running sum reaches k.
    bool find(double k, double *out)
    {
        // The walk only moves forward, so targets must not decrease; zpctlknots keeps to this
        // because p is ascending.
        if (!any && !next()) return false;
        // The walk never moves back, so the record before the current one is checked first.
        if (hasprev && pS >= k) { *out = pv; return true; }
        // Example: frequencies 2 and 3 give running sums 2 and 5, so k = 3 stops on the second
        // record.
        while (S < k)
            if (!next()) return false;
        *out = v;
        return true;
    }
};

// On a failed seek *v gets 0 and the status is returned.
int readat(const PctlSrc *src, int64_t recno, double *v)
{
    double rec[2] = {0, 0};
    int st = src->seek(src->ctx, recno);
    if (!st) st = src->read(src->ctx, rec);
    *v = rec[0];
    return st;
}

}  // namespace

int zpctlknots(const PctlSrc *src, int weighted, double n, double T, const double *p, int np, double *out)
{
    if (!weighted) T = n;
    Walk w{src};
    for (int k = 0; k < np; k++) {
        // Unweighted example: n = 10 and p = 0.25 give t = 2.5 and j = 2, not exact, so record 2
        // (0-based), x(3), is read; p = 0.5 gives t = 5, exact, and the mean of records 4 and 5.
        double t = p[k] * T;
        // The tolerance lets a t that rounding has left just below a whole number floor up to it.
        double j = std::floor(t + KNOT_EPS);
        bool exact = std::fabs(t - j) <= KNOT_EPS;
        if (!weighted) {
            int st;
            if (j <= 0) st = readat(src, 0, &out[k]);
            else if (j >= n) st = readat(src, int64_t(n) - 1, &out[k]);
            else if (!exact) st = readat(src, int64_t(j), &out[k]);
            else {
                double lo = 0, hi = 0;
                st = readat(src, int64_t(j) - 1, &lo);
                if (!st) {
                    double rec[2] = {0, 0};
                    // This plain read continues after record j - 1, so it gives record j, which is
                    // x(j + 1).
                    st = src->read(src->ctx, rec);
                    hi = rec[0];
                }
                out[k] = (lo + hi) / 2;
            }
            if (st) return st;
            continue;
        }
        bool ok;
        if (j <= 0) {
            // firstv is kept however far the walk has gone, so j = 0 reads a record only when none
            // has been read yet.
            ok = w.any || w.next();
            out[k] = w.firstv;
        } else if (j >= T) {
            ok = w.find(T, &out[k]);
        } else if (!exact) {
            // Example: values a and b with frequencies 2 and 3, so T = 5; p = 0.5 gives t = 2.5
            // and j = 2, and find(3) gives b.
            ok = w.find(j + 1, &out[k]);
        } else {
            double lo = 0, hi = 0;
            ok = w.find(j, &lo) && w.find(j + 1, &hi);
            // With the same data, p = 0.4 gives t = 2, exact: find(2) gives a and find(3) gives b,
            // so out is their mean; when one record covers both targets its own value is kept.
            out[k] = lo == hi ? lo : (lo + hi) / 2;
        }
        // A failed read gives its status; running out of records before the target is reached
        // gives -1.
        if (!ok) return w.st ? w.st : -1;
    }
    return 0;
}

void zpctlfracs(const SplineControl *sc, double *out)
{
    // Example: pctlmode 2 with nknots = 3 gives 0.25, 0.5 and 0.75.
    for (int k = 0; k < sc->nknots; k++)
        out[k] = sc->pctlmode == 2 ? double(k + 1) / double(sc->nknots + 1) : sc->pctllist[k] / 100;
}

int zsploffs(double a, double b, int d, double *o, double *u)
{
    double m0 = KNOT_EPS;
    // Example: d = 12 gives lim of about -29.52, and log(m0) is about -29.83, so m0 is multiplied
    // by 100 once.
    if (d >= 12) {
        double lim = -708.3964185322641 / (2.0 * d);
        while (std::log(m0) < lim) m0 *= 100;
    }
    double m = m0;
    *o = a - m;
    // A small m can be lost to rounding at large |a|: for a = 1e6, m grows tenfold from m0 to
    // about 1.1e-10 before a - m falls below a. A NaN or infinite a never passes this test, so m
    // overflows and 1 is returned.
    while (!(*o < a)) {
        m *= 10;
        if (!std::isfinite(m)) return 1;
        *o = a - m;
    }
    // The upper offset starts again from m0 and does not reuse the lower one's growth.
    m = m0;
    *u = b + m;
    while (!(*u > b)) {
        m *= 10;
        if (!std::isfinite(m)) return 1;
        *u = b + m;
    }
    return 0;
}

namespace {

// The sorted file of a percentile variable as a PctlSrc.
struct FileSrc {
    // Records are 16 bytes when weighted and 8 otherwise; a seek goes to byte recno * reclen.
    RqUfile *f;
    int reclen;
};
int fseekrec(void *c, int64_t recno)
{
    FileSrc *fs = static_cast<FileSrc *>(c);
    return rqufseekb(fs->f, recno * fs->reclen);
}
int freadrec(void *c, double *rec)
{
    FileSrc *fs = static_cast<FileSrc *>(c);
    // Only reclen bytes are read, so an unweighted record fills rec[0] alone.
    return rqufread(fs->f, rec, fs->reclen);
}

const char *qname(const ModelDesign *md, int qi, int *len)
{
    // A variable with no descriptor gives an empty name of length 0.
    const RqVarDesc *d = md->quantvars[qi].desc;
    *len = d ? d->namelen : 0;
    return d ? d->name : "";
}

int rangefail(ModelDesign *md, int id, int qi)
{
    int len;
    const char *nm = qname(md, qi, &len);
    rqmsgput(174, id, len, nm);
    zsevup(&md->severity, SEV_BADLEN);
    return ZKNOT_RANGE;
}

// The q interior knots of variable qi on [a, b] into out, by the knot method
// (equal and multilevel: a + k h; the truncated power basis passes tpf for
// its own order of operations). ZKNOT.
int interior(const SplineControl *sc, ModelDesign *md, PctlFiles *pf, int qi, double a, double b, int q,
             bool tpf, double *out)
{
    switch (sc->knotmethod) {
    case KNOTM_EQUAL:
    case KNOTM_MULTILEVEL: {
        // Example: a = 0, b = 10 and q = 4 give h = 2 and knots 2, 4, 6 and 8.
        double h = (b - a) / (q + 1);
        for (int k = 1; k <= q; k++) out[k - 1] = tpf ? a + k * (b - a) / (q + 1) : a + k * h;
        return ZKNOT_OK;
    }
    case KNOTM_LIST:
        // zsplopts sorts the list, so checking its first and last entries covers all of them.
        if (q > 0 && (sc->knotlist[0] < a || sc->knotlist[q - 1] > b)) return rangefail(md, 63, qi);
        for (int k = 0; k < q; k++) out[k] = sc->knotlist[k];
        return ZKNOT_OK;
    case KNOTM_RANGEFRAC:
        // Example: a fraction of 0.5 on [2, 6] gives 4.
        for (int k = 0; k < q; k++) out[k] = a + sc->knotlist[k] * (b - a);
        return ZKNOT_OK;
    case KNOTM_PERCENTILE: {
        // The slot is -1 when there is no pf, when qi is past nquant, or when the variable has no
        // percentile file.
        int s = pf && qi < md->nquant ? pf->slot[qi] : -1;
        if (s < 0 || !pf->sorted[s]) return ZKNOT_FILE;
        bool weighted = pf->freqsum != 0;
        FileSrc fs{pf->sorted[s], weighted ? 16 : 8};
        PctlSrc src{&fs, fseekrec, freadrec};
        for (int k = 0; k < q; k++) out[k] = 0;
        // out first holds the fractions and is then passed to zpctlknots as both p and out, which
        // its header allows.
        zpctlfracs(sc, out);
        // The weighted walk reads sequentially, so the sorted file is rewound first.
        int st = rqufseekb(fs.f, 0);
        if (!st) st = zpctlknots(&src, weighted, pf->nobs, pf->freqsum, out, q, out);
        pf->status = st;
        if (st) {
            rqmsgrc(0, st);
            return ZKNOT_FILE;
        }
        return ZKNOT_OK;
    }
    default:
        return ZKNOT_OK;
    }
}

// Per-variable arrays and the work arrays of a record, from allocator a.
template <typename T> T *blk(RqAlloc *a, size_t n)
{
    // A count of 0 still asks for one element, so the caller always gets a zero-filled block it
    // can use.
    return static_cast<T *>(zoptblk(a, zmulsize(n ? n : 1, sizeof(T)), ALLOCF_ZERO));
}

}  // namespace

namespace {

// The shapes of zsplshape by basis.
ZSplShape bsplshape(const SplineControl *sc)
{
    const int64_t d = sc->degree, n = sc->nknots;
    // A degree or knot count out of range gives the -1 pair.
    if (d < 0 || d > ZSPL_MAXDEGREE || n < 0 || n > (int64_t(1) << 24)) return {-1, -1};
    int64_t q = n;
    if (sc->knotmethod == KNOTM_MULTILEVEL) {
        if (!sc->scalelevel || sc->scalelevel[0] < 0 || sc->scalelevel[0] > 24) return {-1, -1};
        // Example: scale level 3 gives q = 8.
        q = int64_t(1) << sc->scalelevel[0];
    }
    // Example: d = 3 and q = 3 give 9 knots and 7 columns; d = 0 and q = 3 give 4 knots and 4
    // columns.
    const int64_t len = sc->knotmethod == KNOTM_FULLLIST ? n : d + q + (d > 1 ? d : 1);
    return {len, d == 0 ? len : len - d + 1};
}

ZSplShape tpfshape(const SplineControl *sc)
{
    const int64_t d = sc->degree, n = sc->nknots;
    if (d < 0 || d > ZSPL_MAXDEGREE || n < 0 || n > (int64_t(1) << 24)) return {-1, -1};
    const int s = sc->splcols;
    // Example: d = 3, n = 5 and splcols 2 give 9 columns, or 5 for a natural spline.
    return {n, sc->natural ? (n > 2 ? n - 2 : 0) + (s >= 1) + (s == 2) : n + (s >= 1 ? d : 0) + (s == 2)};
}

}  // namespace

ZSplShape zsplshape(const SplineControl *sc)
{
    if (sc->basis == SPLBASIS_BSPLINE) return bsplshape(sc);
    if (sc->basis == SPLBASIS_TPF) return tpfshape(sc);
    return {-1, -1};
}

int zsplknots(EftVar *ev, ModelDesign *md, RqAlloc *a, PctlFiles *pf)
{
    SplineControl *sc = ev->splinectl;
    // The vector is d lower boundary knots, q interior knots and g upper boundary knots.
    int d = sc->degree, g = d > 1 ? d : 1;
    int q = sc->knotmethod == KNOTM_MULTILEVEL ? (1 << sc->scalelevel[0]) : sc->nknots;
    bool full = sc->knotmethod == KNOTM_FULLLIST;
    const ZSplShape shape = bsplshape(sc);
    int len = int(shape.knots);
    bool lbgiven = !zismiss(sc->lowerbound), ubgiven = !zismiss(sc->upperbound);
    sc->totknots = 0;
    for (int j = 0; j < ev->nqmembers; j++) {
        int qi = ev->qmembers[j];
        const QuantVar &qv = md->quantvars[qi];
        double lo = qv.centre - qv.halfrange, hi = qv.centre + qv.halfrange;
        double o, u;
        // Offsets that cannot be made are reported as range message 63.
        if (zsploffs(lo, hi, d, &o, &u)) return rangefail(md, 63, qi);
        double *t = blk<double>(a, len);
        if (!t) return ZKNOT_NOMEM;
        if (full) {
            for (int k = 0; k < len; k++) t[k] = sc->knotlist[k];
            // A list too short to hold the knots at d and len - g - 1 (one
            // knot of degree 0) cannot reach into the data range either.
            if (d >= len || len - g - 1 < 0 || lo > t[d] || hi < t[len - g - 1]) return rangefail(md, 91, qi);
        } else {
            int rc = interior(sc, md, pf, qi, lo, hi, q, false, t + d);
            if (rc) return rc;
            bool equal = sc->knotmethod == KNOTM_EQUAL || sc->knotmethod == KNOTM_MULTILEVEL;
            double h = (hi - lo) / (q + 1);
            // A given lower bound is spread evenly up to o. Example: d = 3, lowerbound -10 and o
            // about 0 give -10, -5 and o.
            if (lbgiven && sc->lowerbound < o) {
                if (d >= 1) t[0] = sc->lowerbound;
                for (int k = 1; k <= d - 1; k++) t[k] = sc->lowerbound + k * (o - sc->lowerbound) / (d - 1);
            } else if (!equal || sc->dataknots) {
                for (int k = 0; k < d; k++) t[k] = o;
            } else {
                // Equal spacing continues below lo. Example: lo = 0, hi = 10, q = 4 and d = 3 give
                // h = 2, so -4, -2 and then o.
                for (int k = 0; k < d - 1; k++) t[k] = lo - (d - 1 - k) * h;
                if (d >= 1) t[d - 1] = o;
            }
            // up points just past the lower and interior knots.
            double *up = t + d + q;
            if (ubgiven && sc->upperbound > u) {
                // The g upper knots run from u to the given bound, with the last one at the bound;
                // at degree 0 or 1 there is only the bound itself.
                if (d < 2) up[0] = sc->upperbound;
                else
                    for (int k = 0; k < g; k++) up[k] = u + k * (sc->upperbound - u) / (d - 1);
            } else if (!equal || sc->dataknots) {
                for (int k = 0; k < g; k++) up[k] = u;
            } else {
                up[0] = u;
                // Mirrors the lower side, with steps of h above hi.
                for (int k = 1; k < g; k++) up[k] = hi + k * h;
            }
        }
        sc->knotvecs[j] = t;
        sc->varknots[j] = len;
        sc->totknots += len;
    }
    sc->varcols = int(shape.cols);
    // The work arrays are sized by the degree, 2 d and d + 1.
    if (!(sc->bsplwork = blk<double>(a, 2 * size_t(d))) || !(sc->basiswork = blk<double>(a, d + 1)))
        return ZKNOT_NOMEM;
    ev->ecols = sc->varcols * ev->nqmembers;
    return ZKNOT_OK;
}

int zspltpknots(EftVar *ev, ModelDesign *md, RqAlloc *a, PctlFiles *pf)
{
    SplineControl *sc = ev->splinectl;
    int q = sc->nknots;
    sc->totknots = 0;
    for (int j = 0; j < ev->nqmembers; j++) {
        int qi = ev->qmembers[j];
        const QuantVar &qv = md->quantvars[qi];
        double lo = qv.centre - qv.halfrange, hi = qv.centre + qv.halfrange;
        // The truncated power basis has no boundary knots, so each vector holds exactly the q
        // interior knots.
        double *t = blk<double>(a, q);
        if (!t) return ZKNOT_NOMEM;
        int rc = interior(sc, md, pf, qi, lo, hi, q, true, t);
        if (rc) return rc;
        // Adjacent equal knots, such as percentiles of tied data, are refused for a natural spline
        // with at least 3 knots.
        if (sc->natural && q >= 3)
            for (int k = 1; k < q; k++)
                if (t[k] == t[k - 1]) {
                    rqmsgput(174, 89);
                    zsevup(&md->severity, SEV_ERROR);
                    return ZKNOT_REPEAT;
                }
        sc->knotvecs[j] = t;
        sc->varknots[j] = q;
        sc->totknots += q;
    }
    sc->varcols = int(tpfshape(sc).cols);
    ev->ecols = sc->varcols * ev->nqmembers;
    return ZKNOT_OK;
}
