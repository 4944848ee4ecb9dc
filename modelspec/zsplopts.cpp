// Spline options (modelspec/zsplopts.h).
#include "modelspec/zsplopts.h"
#include <climits>
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqeffstmt.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "modelspec/zsplknots.h"

int zsortthin(double *v, int n, int maxcopies, bool *dropped)
{
    *dropped = false;
    if (n < 2) return n;
    int gap = 1;
    while (gap * 2 < n) gap *= 2;
    for (; gap >= 1; gap /= 2)
        for (int i = gap; i < n; ++i)
            for (int j = i; j >= gap && v[j - gap] > v[j]; j -= gap) {
                double t = v[j];
                v[j] = v[j - gap];
                v[j - gap] = t;
            }
    // Run positions are counted on the values as they were, not on marked ones.
    int run = 0, marked = 0;
    double prev = v[0];
    for (int i = 1; i < n; ++i) {
        double cur = v[i];
        run = cur == prev ? run + 1 : 0;
        prev = cur;
        if (run > maxcopies - 1) {
            v[i] = zmissval();
            ++marked;
        }
    }
    if (!marked) return n;
    int k = 1;
    for (int i = 1; i < n; ++i)
        if (v[i] == v[i]) v[k++] = v[i];
    *dropped = true;
    return k;
}

int zsplvarcols(const SplineControl *sc, int q)
{
    // The column rule of modelspec/zsplknots.h, for q knots of the statement
    // (the basis not yet B-spline: the truncated power one).
    SplineControl c = *sc;
    c.nknots = q;
    if (c.knotmethod != KNOTM_FULLLIST) c.knotmethod = KNOTM_EQUAL;
    if (c.basis != SPLBASIS_BSPLINE) c.basis = SPLBASIS_TPF;
    const int64_t cols = zsplshape(&c).cols;
    return cols > INT_MAX ? INT_MAX : int(cols);
}

int zsplopts(ModelDesign *md, SplineControl *sc, int u, RqStmt *s, const char *name, int namelen, int quiet)
{
    RqEffStmtInfo *in = rq_effinfo(s);
    auto warn = [&](int id) {
        if (quiet) return false;
        zsevup(&md->severity, SEV_WARN);
        return true;
    };
    auto reject = [&] {
        if (!quiet) zsevup(&md->severity, SEV_ERROR);
    };
    const bool bound = in->lower.given || in->upper.given;
    // 1. flags
    sc->natural = (s->flag28 & EFFSTF_NATURAL) ? 1 : 0;
    sc->splitcols = ((s->flag28 & EFFSTF_SPLITCOLS) || (md->flags2 & MDFLAG2_SPLITCOLS)) ? 1 : 0;
    sc->splitvars = ((s->flag28 & EFFSTF_SPLITVARS) || sc->splitcols) ? 1 : 0;
    // 2. values. A degree outside 0 to ZSPL_MAXDEGREE (or not a number) is
    // refused before it sizes anything: the basis, its work arrays and the
    // knot vector all grow with it.
    if (in->degree.given && !(in->degree.value >= 0 && in->degree.value <= ZSPL_MAXDEGREE)) {
        if (!quiet) rqmsgput(174, 103, namelen, name, in->degree.value, ZSPL_MAXDEGREE);
        reject();
        return ZSPL_REJECT;
    }
    sc->degree = in->degree.given ? int32_t(in->degree.value) : 3;
    int basis = in->basis.given ? int(in->basis.value) : SPLBASIS_AUTO;
    sc->lowerbound = in->lower.given ? in->lower.value : zmissval();
    sc->upperbound = in->upper.given ? in->upper.value : zmissval();
    sc->knotmethod = uint8_t(in->knotmethod.given ? int(in->knotmethod.value) : KNOTM_EQUAL);
    // 3. basis
    if (basis == SPLBASIS_BSPLINE && sc->natural) {
        if (warn(88)) rqmsgput(174, 88, namelen, name);
        basis = SPLBASIS_TPF;
    }
    if (basis == SPLBASIS_AUTO) basis = sc->natural ? SPLBASIS_TPF : SPLBASIS_BSPLINE;
    sc->basis = uint8_t(basis);
    // 4. columns and boundary knots
    sc->splcols = SPLCOLS_ALL;
    if (s->flag28 & EFFSTF_NOCONST) sc->splcols = SPLCOLS_NOCONST;
    if (s->flag28 & EFFSTF_KNOTSONLY) sc->splcols = SPLCOLS_KNOTS;
    sc->dataknots = (s->flag28 & EFFSTF_DATAKNOTS) ? 1 : 0;
    // 5. what the basis cannot use
    if (basis == SPLBASIS_TPF) {
        if (sc->knotmethod == KNOTM_MULTILEVEL) {
            if (warn(26)) rqmsgput(174, 26);
            sc->knotmethod = KNOTM_EQUAL;
        }
        if (bound && warn(27)) rqmsgput(174, 27);
        if (sc->dataknots && warn(28)) rqmsgput(174, 28);
        if (sc->knotmethod == KNOTM_FULLLIST) {
            if (warn(60)) rqmsgput(174, 60);
            sc->knotmethod = KNOTM_LIST;
        }
    } else if (basis == SPLBASIS_BSPLINE) {
        if (sc->dataknots && bound) {
            if (warn(29)) rqmsgput(174, 29);
            sc->lowerbound = sc->upperbound = zmissval();
        }
        bool b2 = sc->lowerbound == sc->lowerbound || sc->upperbound == sc->upperbound;
        if (sc->knotmethod == KNOTM_FULLLIST && b2) {
            if (warn(68)) rqmsgput(174, 68);
            sc->lowerbound = sc->upperbound = zmissval();
        }
    }
    // 6. natural splines are cubic
    if (sc->natural && sc->degree != 3) {
        if (warn(87)) rqmsgput(174, 87, namelen, name);
        sc->degree = 3;
    }
    // NOSPLIT keeps the statement in one record: no split by variable or by
    // column. The multilevel method always makes a record per variable and
    // scale level (it needs one level per record), so it is not affected.
    if ((md->flags2 & MDFLAG2_NOSPLIT) && sc->knotmethod != KNOTM_MULTILEVEL) sc->splitcols = sc->splitvars = 0;
    // 7. per-variable arrays
    int nv = sc->splitvars ? 1 : u;
    if (!quiet && nv > 0) {
        sc->varknots = static_cast<int32_t *>(zalloc(zdefalloc(), sizeof(int32_t) * size_t(nv), ALLOCF_ZFILL));
        sc->knotvecs = static_cast<double **>(zalloc(zdefalloc(), sizeof(double *) * size_t(nv), ALLOCF_ZFILL));
        if (!sc->varknots || !sc->knotvecs) {
            rqmsgput(505, 72);
            return -1;
        }
    }
    // Knots beyond the bound are refused before any list is sorted or any
    // column is built (a list of a million knots would take gigabytes).
    {
        double asked = 0;
        if (sc->knotmethod == KNOTM_LIST || sc->knotmethod == KNOTM_RANGEFRAC || sc->knotmethod == KNOTM_FULLLIST)
            asked = in->knots.count;
        else if (sc->knotmethod == KNOTM_PERCENTILE && in->knotform != KNOTFORM_COUNT)
            asked = in->npctl;
        else if ((sc->knotmethod == KNOTM_EQUAL || sc->knotmethod == KNOTM_PERCENTILE) && in->knotform == KNOTFORM_COUNT)
            asked = in->count;
        if (asked > ZSPL_MAXKNOTS) {
            if (!quiet) rqmsgput(174, 101, namelen, name, asked, ZSPL_MAXKNOTS);
            reject();
            return ZSPL_REJECT;
        }
    }
    // 8, 9. by method; lists sorted and thinned
    auto thin = [&](double *list, int n, double **keep, int *count) -> int {
        double *work = list;
        if (quiet && n > 0) {
            work = static_cast<double *>(zalloc(zdefalloc(), sizeof(double) * size_t(n), ALLOCF_NOFILL));
            if (!work) {
                rqmsgput(505, 72);
                return -1;
            }
            std::memcpy(work, list, sizeof(double) * size_t(n));
        }
        bool dropped;
        int k = zsortthin(work, n, sc->degree + 1, &dropped);
        if (dropped && warn(62)) rqmsgput(174, 62, namelen, name, sc->degree + 1);
        *count = k;
        if (quiet) zfree(zdefalloc(), work);
        else *keep = list;
        return 0;
    };
    switch (sc->knotmethod) {
    case KNOTM_EQUAL:
        sc->nknots = in->knotform != KNOTFORM_NONE ? int32_t(in->count) : 3;
        break;
    case KNOTM_MULTILEVEL:
        sc->scalefirst = in->scalefirst.given ? int32_t(in->scalefirst.value) : 0;
        sc->scalelast = in->scalelast.given ? int32_t(in->scalelast.value) : 7;
        sc->splitvars = 1;
        break;
    case KNOTM_LIST:
    case KNOTM_RANGEFRAC:
    case KNOTM_FULLLIST: {
        int n = in->knots.count;
        if (thin(in->knots.items, n, &sc->knotlist, &n) < 0) return -1;
        sc->nknots = n;
        if (!quiet) in->knots.count = n;
        if (sc->knotmethod == KNOTM_FULLLIST && basis == SPLBASIS_BSPLINE && n < 2 * sc->degree) {
            if (!quiet) rqmsgput(174, 61, sc->degree, 2 * sc->degree);
            reject();
            return ZSPL_REJECT;
        }
        break;
    }
    case KNOTM_PERCENTILE:
        sc->pctlmode = in->knotform;
        if (in->knotform == KNOTFORM_COUNT) {
            sc->nknots = int32_t(in->count);
        } else {
            int n = in->npctl;
            for (int i = 0; i < n; ++i)
                if (in->pctl[i] < 0 || in->pctl[i] > 100) {
                    if (!quiet) rqmsgput(174, 96, in->pctl[i]);
                    reject();
                    return ZSPL_PCTL;
                }
            if (n == 0) {
                if (warn(95)) rqmsgput(174, 95);
                sc->pctlmode = KNOTFORM_COUNT;
                sc->nknots = 3;
            } else {
                if (thin(in->pctl, n, &sc->pctllist, &n) < 0) return -1;
                sc->nknots = n;
                if (!quiet) in->npctl = n;
            }
        }
        break;
    default: break;
    }
    // 10. a natural spline cannot have repeated knots
    if (sc->natural && sc->knotlist)
        for (int i = 1; i < sc->nknots; ++i)
            if (sc->knotlist[i] == sc->knotlist[i - 1]) {
                rqmsgput(174, 90, namelen, name);
                reject();
                return ZSPL_REJECT;
            }
    if (sc->natural && quiet && in->knots.count > 1 &&
        (sc->knotmethod == KNOTM_LIST || sc->knotmethod == KNOTM_RANGEFRAC)) {
        // the quiet pass sees the same refusal as the filling one
        double *w = in->knots.items;
        bool rep = false;
        for (int i = 0; i < in->knots.count && !rep; ++i)
            for (int j = i + 1; j < in->knots.count && !rep; ++j) rep = w[i] == w[j];
        if (rep) return ZSPL_REJECT;
    }
    return ZSPL_OK;
}
