// Sums over an arithmetic progression (zapsum.h).
//
// Euler-Maclaurin over r = 0 .. n - 1 of f(r) = F(y0 - r d):
//   sum = integral_0^n f + (f(0) - f(n)) / 2
//         + sum_j B_2j / (2j)! (f^(2j-1)(n) - f^(2j-1)(0)),  j = 1, 2, 3,
// with B_2/2! = 1/12, B_4/4! = -1/720, B_6/6! = 1/30240 and
// f^(k)(x) = (-d)^k F^(k)(y). The integrals are written without the
// difference of two large numbers: ln(y0/yn) = log1p(n d / yn), and
// integral of ln y = n (ln y0 - 1) - (yn / d) log1p(-n d / y0).
#include "numeric/zapsum.h"
#include <cmath>

namespace {

// The Euler-Maclaurin part over n terms from y0 down by d (d > 0, yn = y0 - n d >= ZAP_NEAR d).
ZapSums zapem(double y0, double d, double n)
{
    const double yn = y0 - n * d, nd = n * d;
    const double a0 = 1.0 / y0, an = 1.0 / yn;
    const double d3 = d * d * d, d5 = d3 * d * d;
    auto p = [](double a, int k) {
        double v = 1.0;
        for (int i = 0; i < k; ++i) v *= a;
        return v;
    };
    ZapSums s;
    // F = 1/y: f' = d/y^2, f''' = 6 d^3/y^4, f^(5) = 120 d^5/y^6.
    s.s1 = std::log1p(nd / yn) / d + 0.5 * (a0 - an) + (d / 12.0) * (p(an, 2) - p(a0, 2)) -
           (6.0 * d3 / 720.0) * (p(an, 4) - p(a0, 4)) + (120.0 * d5 / 30240.0) * (p(an, 6) - p(a0, 6));
    // F = 1/y^2: integral n / (y0 yn); f' = 2d/y^3, f''' = 24 d^3/y^5, f^(5) = 720 d^5/y^7.
    s.s2 = n / (y0 * yn) + 0.5 * (a0 * a0 - an * an) + (2.0 * d / 12.0) * (p(an, 3) - p(a0, 3)) -
           (24.0 * d3 / 720.0) * (p(an, 5) - p(a0, 5)) + (720.0 * d5 / 30240.0) * (p(an, 7) - p(a0, 7));
    // F = ln y: f' = -d/y, f''' = -2 d^3/y^3, f^(5) = -24 d^5/y^5.
    s.sl = n * (std::log(y0) - 1.0) - (yn / d) * std::log1p(-nd / y0) + 0.5 * (std::log(y0) - std::log(yn)) -
           (d / 12.0) * (an - a0) + (2.0 * d3 / 720.0) * (p(an, 3) - p(a0, 3)) -
           (24.0 * d5 / 30240.0) * (p(an, 5) - p(a0, 5));
    return s;
}

}  // namespace

ZapSums zapsums(double y0, double d, double m)
{
    ZapSums s{0.0, 0.0, 0.0};
    if (!(m > 0.0)) return s;
    if (d == 0.0) return ZapSums{m / y0, m / (y0 * y0), m * std::log(y0)};
    // The terms below ZAP_NEAR d (the small end, r = m - 1 downwards) one by one.
    double top = m;  // r = 0 .. top - 1 are left
    while (top > 0.0 && (m <= ZAP_LITERAL || y0 - (top - 1.0) * d < ZAP_NEAR * d)) {
        const double y = y0 - (top - 1.0) * d;
        s.s1 += 1.0 / y;
        s.s2 += 1.0 / (y * y);
        s.sl += std::log(y);
        top -= 1.0;
    }
    if (top > 0.0) {
        // r = 0 .. top - 1: from y0 down to y0 - (top - 1) d >= ZAP_NEAR d, the
        // sum over top terms ending before yn = y0 - top d.
        const ZapSums e = zapem(y0, d, top);
        s.s1 += e.s1;
        s.s2 += e.s2;
        s.sl += e.sl;
    }
    return s;
}
