// The stand-in's matrix service: rqsweep (family 11, slot 2).
//
// The packed lower triangle a of order n (element (i, j) at
// min + max(max + 1)/2) is swept on one pivot k. flags holds one character
// per row, '1' for the pivots already swept. With S the swept set, the
// matrix keeps this form after every sweep:
//   swept pairs              +A_SS^-1
//   (unswept u, swept s)     (A_uS A_SS^-1)_us, so row p + i holds response i's estimates
//   unswept pairs            A_uu - A_uS A_SS^-1 A_Su
// Sweeping k with pivot d = a_kk (row k of a copied into work first):
//   a_kk = 1/d; a_kj = -a_kj/d for swept j, +a_kj/d for unswept j;
//   a_ij = a_ij + a_ik a_kj/d when i and j are swept, a_ij - a_ik a_kj/d otherwise.
// A pivot at or below tol (or not a number), or one already swept, leaves
// the matrix and its flag as they are. The result is always 0.
#include <cmath>
#include "host/kernel/shhost.h"

namespace sh {
namespace {

inline size_t pk(int i, int j)
{
    if (i < j) std::swap(i, j);
    return size_t(j) + size_t(i) * (size_t(i) + 1) / 2;
}

int sh_sweep(double *a, int k, int n, char *flags, double *work, double tol)
{
    logcall("rqsweep", a, k);
    if (!a || !flags || !work || k < 0 || k >= n || flags[k] == '1') return 0;
    const double d = a[pk(k, k)];
    if (!(d > tol)) return 0;
    for (int j = 0; j < n; ++j) work[j] = j == k ? 0 : a[pk(k, j)];
    for (int i = 0; i < n; ++i) {
        if (i == k || work[i] == 0) continue;
        const double f = work[i] / d;
        const bool si = flags[i] == '1';
        for (int j = 0; j <= i; ++j) {
            if (j == k || work[j] == 0) continue;
            const bool both = si && flags[j] == '1';
            double &x = a[pk(i, j)];
            x = both ? x + f * work[j] : x - f * work[j];
        }
    }
    for (int j = 0; j < n; ++j)
        if (j != k) a[pk(k, j)] = flags[j] == '1' ? -work[j] / d : work[j] / d;
    a[pk(k, k)] = 1 / d;
    flags[k] = '1';
    return 0;
}

Registrar s_mat([] { SH_PROVIDE(rqsweep, sh_sweep); });

}  // namespace
}  // namespace sh
