// B-spline basis by the de Boor-Cox recursion (numeric/zbspline.cpp).
#pragma once

// zbspline: the d + 1 B-splines of degree d that are not zero at x, for the
// knots t[0..m-1] (ascending).
//   *pidx   the knot-interval index, read and advanced (never moved back)
//           and written back; a caller starts it at d for each new point
//           sequence (the spline columns start it at d per observation).
//   out     d + 1 values: out[k] is the spline that starts at knot
//           i - 1 - d + k, i the final index (the splines nonzero on
//           [t[i-1], t[i])).
//   R, L    d doubles of work each (not read for d = 0).
// Result: -1 when x < t[d-1] (d >= 1), 1 when x lies above the knot found,
// 0 inside; outside the range the basis is that of the boundary knot.
//   1. i = *pidx; while i < m - max(d, 1) and x >= t[i], i++. b = t[i].
//   2. x > b: result 1, x = b; else for d >= 1, x < t[d-1]: result -1,
//      x = t[d-1]; else 0.
//   3. out[0] = 1; for j = 0..d-1: R[j] = t[i+j] - x, L[j] = x - t[i-1-j];
//      saved = 0; for r = 0..j: s = R[r] + L[j-r], q = out[r] / s (0 when
//      s = 0), out[r] = saved + R[r] q, saved = L[j-r] q; out[j+1] = saved.
// Preconditions (asserted in debug builds; a stored knot vector is checked
// against them before use): d >= 0, *pidx >= d, and m >= 2d for d >= 1
// (m >= 1 for d = 0), so every knot the recursion reads lies in t[0..m-1].
int zbspline(double x, int d, int m, int *pidx, const double *t,
             double *out, double *R, double *L);
