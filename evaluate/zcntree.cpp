// The counting trees shared by the concordance and ROC estimators
// (evaluate/zcntree.h).
#include "evaluate/zcntree.h"
#include <cstring>

void zrktree(int32_t count, int32_t *map)
{
    if (count <= 0) return;
    int32_t *list = map + count;  // the ranks not yet placed, in ascending order
    int32_t nlist = count;
    for (int32_t r = 0; r < count; ++r) list[r] = r;
    int32_t e = 1;  // largest power of two not above count
    while (e <= count / 2) e *= 2;
    // Bottom level: positions e .. count take the ranks at even list places;
    // then each level above, b = e/2 .. 1, positions b .. 2b-1 likewise.
    int32_t lo = e, hi = count;
    for (;;) {
        int32_t pos = lo, keep = 0;
        for (int32_t k = 0; k < nlist; ++k) {
            if ((k & 1) == 0 && pos <= hi) map[list[k]] = pos++;
            else list[keep++] = list[k];
        }
        nlist = keep;
        if (lo == 1) break;
        lo /= 2;
        hi = 2 * lo - 1;
    }
}

// Number of units of observation j and the weight of its unit k.
static inline int64_t zcntunits(int32_t j, const double *unitn)
{
    return unitn ? int64_t(unitn[j]) : 1;
}
static inline double zcntw(int32_t j, int64_t k, const double *obsw, double *const *unitw, const double *unitn)
{
    return unitn ? unitw[j][k] : obsw[j];
}

// Weight of the whole tree but node i's own: its children, then every step
// to the root adds the parent and the parent's other side.
static inline double zcntrest(const double *sum, int64_t L, int64_t i)
{
    double s = 0.0;
    if (2 * i + 1 < L) s += sum[2 * i + 1];
    if (2 * i + 2 < L) s += sum[2 * i + 2];
    for (int64_t y = i; y > 0;) {
        int64_t p = (y - 1) / 2;
        s += sum[p] - sum[y];
        y = p;
    }
    return s;
}

double zcntadd(double *tree, int64_t nunits, int32_t nobs, const double *val, const double *obsw,
               double *const *unitw, const double *unitn)
{
    if (nunits <= 0) return 0.0;
    std::memset(tree, 0, size_t(2 * nunits) * sizeof(double));
    double tot = 0.0;
    int64_t i = 0;
    for (int32_t j = 0; j < nobs; ++j) {
        int64_t nu = zcntunits(j, unitn);
        for (int64_t k = 0; k < nu && i < nunits; ++k, ++i) {
            double q = zcntw(j, k, obsw, unitw, unitn);
            zcntins(tree, nunits, i, q);
            tot += val[j] * q * zcntrest(tree, nunits, i);
        }
    }
    return tot;
}

double zcntdrop(double *tree, int64_t nunits, int32_t nobs, const double *val, const double *obsw,
                double *const *unitw, const double *unitn)
{
    if (nunits <= 0) return 0.0;
    std::memset(tree, 0, size_t(2 * nunits) * sizeof(double));
    int64_t i = 0;
    for (int32_t j = 0; j < nobs; ++j) {
        int64_t nu = zcntunits(j, unitn);
        for (int64_t k = 0; k < nu && i < nunits; ++k, ++i) zcntins(tree, nunits, i, zcntw(j, k, obsw, unitw, unitn));
    }
    double tot = 0.0;
    i = 0;
    for (int32_t j = 0; j < nobs; ++j) {
        int64_t nu = zcntunits(j, unitn);
        for (int64_t k = 0; k < nu && i < nunits; ++k, ++i) {
            double q = zcntw(j, k, obsw, unitw, unitn);
            zcntrem(tree, nunits, i, q);
            if (val[j] != 0.0) tot += val[j] * q * zcntrest(tree, nunits, i);
        }
    }
    return tot;
}

