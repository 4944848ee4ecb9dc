// B-spline basis by the de Boor-Cox recursion (numeric/zbspline.h).
#include "numeric/zbspline.h"
#include <cassert>

int zbspline(double x, int d, int m, int *pidx, const double *t,
             double *out, double *R, double *L)
{
    assert(d >= 0 && *pidx >= d && (d == 0 ? m >= 1 : m >= 2 * d));
    int i = *pidx;
    // Capping i at m - max(d, 1) keeps t[i + d - 1], the highest knot the recursion reads, inside
    // t[0..m-1].
    int lim = m - (d > 1 ? d : 1);                       // 1
    while (i < lim && x >= t[i]) i++;
    *pidx = i;
    double b = t[i];
    int res = 0;
    // Clamping x to the boundary knot makes a point outside the range take that knot's basis.
    if (x > b) {                                         // 2
        res = 1;
        x = b;
    } else if (d >= 1 && x < t[d - 1]) {
        res = -1;
        x = t[d - 1];
    }
    // Each pass j raises the degree by one, and the values keep summing to 1 while no s is 0. For
    // d = 1, t[i-1] = 0, t[i] = 2 and x = 0.5, out is 0.75, 0.25.
    out[0] = 1.0;                                        // 3
    for (int j = 0; j < d; j++) {
        R[j] = t[i + j] - x;
        L[j] = x - t[i - 1 - j];
        double saved = 0.0;
        for (int r = 0; r <= j; r++) {
            double s = R[r] + L[j - r];
            double q = s != 0.0 ? out[r] / s : 0.0;
            out[r] = saved + R[r] * q;
            saved = L[j - r] * q;
        }
        out[j + 1] = saved;
    }
    return res;
}
