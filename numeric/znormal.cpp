// Normal distribution (see znormal.h). The error function is Cody's rational
// Chebyshev approximation in his evaluation order (coefficients as printed,
// 0-based here: A[i] is the published A(i+1)):
//   range 1, |y| <= 0.46875: erf(y) = y (A4 + A3 z + ... + A5 z^4) /
//                            (B4 + B3 z + ... + z^4), z = y^2;
//   range 2, y <= 4:         erfc(y) = e^-y^2 R2(y), R2 of degree 8/8;
//   range 3, y > 4:          erfc(y) = e^-y^2 (1/sqrt(pi) - z R3(z)) / y,
//                            z = 1/y^2.
// e^-y^2 is formed as e^(-q^2) e^(-(y-q)(y+q)) with q = trunc(16 y)/16, so
// the rounding of y^2 does not enter.
#include "numeric/znormal.h"
#include <cmath>
#include "base/znumutil.h"
#include "numeric/zelem.h"

namespace {

const double A[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                     3.20937758913846947e03, 1.85777706184603153e-1};
const double B[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                     2.84423683343917062e03};
const double C[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                     2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                     2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
const double D[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                     1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                     3.43936767414372164e03, 1.23033935480374942e03};
const double P[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                     1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
const double Q[5] = {2.56852019228982242e00, 1.87295284992346047e00, 5.27905102951428412e-1,
                     6.05183413124413191e-2, 2.33520497626869185e-3};
const double SQRPI = 5.6418958354775628695e-1;  // 1/sqrt(pi)
const double RSQRT2 = 0.7071067811865476;       // 1/sqrt(2)
const double LNSQRT2PI = 0.9189385332046728;    // log sqrt(2 pi)

// erf(y) for |y| <= 0.46875 (range 1), y signed.
double erfsmall(double y)
{
    double z = std::fabs(y) >= 4.2e-16 ? y * y : 0.0;
    double n = A[4] * z, m = z;
    for (int i = 0; i < 3; i++) {
        n = (n + A[i]) * z;
        m = (m + B[i]) * z;
    }
    return y * (n + A[3]) / (m + B[3]);
}

// erfc(y) for y > 0.46875 (ranges 2 and 3); 0 once e^-y^2 leaves the
// normal range or y > 1003.7843389117924.
double erfcbig(double y)
{
    if (y > 1003.7843389117924 || -(y * y) < -708.3964185) return 0.0;
    double r;
    if (y <= 4.0) {
        double n = C[8] * y, m = y;
        for (int i = 0; i < 7; i++) {
            n = (n + C[i]) * y;
            m = (m + D[i]) * y;
        }
        r = (n + C[7]) / (m + D[7]);
    } else {
        double z = 1.0 / (y * y);
        double n = P[5] * z, m = z;
        for (int i = 0; i < 4; i++) {
            n = (n + P[i]) * z;
            m = (m + Q[i]) * z;
        }
        r = z * (n + P[4]) / (m + Q[4]);
        r = (SQRPI - r) / y;
    }
    double q = std::trunc(y * 16.0) / 16.0;
    double del = (y - q) * (y + q);
    return zexp(-q * q) * zexp(-del) * r;
}

// erfc(y) for y >= 0.
double erfcpos(double y) { return y <= 0.46875 ? 1.0 - erfsmall(y) : erfcbig(y); }

}  // namespace

double znormcdf(double x)
{
    if (std::isnan(x)) return x;
    double y = x * RSQRT2;
    if (std::fabs(y) <= 0.46875) return zldexp(1.0 + erfsmall(y), -1);
    double h = zldexp(erfcbig(std::fabs(y)), -1);
    return x > 0.0 ? 1.0 - h : h;
}

int zmills(double x, double *pr)
{
    double r;
    int rc = 0;
    if (std::isnan(x)) {
        r = x;
    } else if (x < 5.0) {
        r = zexp(x * x / 2.0 + LNSQRT2PI);  // 1/phi(x)
        if (x >= -10.0) r *= znormcdf(-x);
    } else {
        // Convergents of a/(1 + b/(1 + 2b/(1 + 3b/ ...))), a = 1/x, b = a^2.
        double a = 1.0 / x, b = a * a;
        double a2 = 0.0, a1 = a;  // A(k-2), A(k-1)
        double b2 = 1.0, b1 = 1.0;
        double prev = a, h = a;
        rc = 1;
        for (int k = 1; k <= 100; k++) {
            double an = a1 + k * b * a2;
            double bn = b1 + k * b * b2;
            h = an / bn;
            if (std::fabs(h - prev) <= 5.551115123125785e-16 * h) { rc = 0; break; }
            prev = h;
            a2 = a1; a1 = an;
            b2 = b1; b1 = bn;
        }
        r = h;
    }
    if (pr) *pr = r;
    return rc;
}

int znormlog(double x, double *plcdf, double *plsf, double *plphi)
{
    double lphi = -(x * x) / 2.0 - LNSQRT2PI;
    if (plphi) *plphi = lphi;
    if (std::isnan(x)) {
        if (plcdf) *plcdf = x;
        if (plsf) *plsf = x;
        return 0;
    }
    double ax = std::fabs(x);
    double l;  // log Phi(-|x|), the smaller tail
    if (ax >= 5.0) {
        double r;
        if (zmills(ax, &r)) return 1;
        l = std::log(r) + lphi;
    } else {
        l = std::log(zldexp(erfcpos(ax * RSQRT2), -1));
    }
    double other = zlog1p(-zexp(l));
    if (x <= 0.0) {
        if (plcdf) *plcdf = l;
        if (plsf) *plsf = other;
    } else {
        if (plsf) *plsf = l;
        if (plcdf) *plcdf = other;
    }
    return 0;
}

double zprobit(double p)
{
    if (!(p >= 0.0 && p <= 1.0)) return std::nan("");
    if (p == 0.0) return -37.64030867301702;
    if (p == 1.0) return 7.941345326170997;
    if (p < 1e-16) {
        // Newton on log Phi(z) = log p: the step is -f Phi(z)/phi(z).
        double l = std::log(p);
        double tau = std::fabs(l) * 1e-12;
        double z = -std::sqrt(-2.0 * l);
        for (int k = 1; k <= 30; k++) {
            double lc, lphi;
            if (znormlog(z, &lc, nullptr, &lphi)) return -37.51776241585513;
            double f = lc - l;
            z = z - zexp(lc - lphi) * f;
            if (std::fabs(f) < tau) return z;
        }
        return -37.51776241585513;
    }
    double q = p > 0.5 ? 1.0 - p : p;
    double t = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
    double z;
    if (q > 0.01) {
        double n = ((((((0.00023850990628812184 * t + 0.007748014532123519) * t + 0.09433047102597236) * t
                       + 0.5906175347671243) * t + 2.0524292014826053) * t + 3.926527220876258) * t
                    + 3.827787912267809) * t + 1.4756646266356057;
        double m = (((((0.00023846672191006805 * t + 0.007472090148248392) * t + 0.08675117268832777) * t
                      + 0.5155497927835685) * t + 1.6853868285749263) * t + 3.0193046324086072) * t
                   + 2.757985744718407;
        z = t * n / (1.0 + t * m);
    } else {
        double u = 1.0 / t;
        double n = (((((((2.2366406817573622e-07 * u + 1.4756630668977935) * u + 2.9349133839409465) * u
                        + 2.302486886454419) * u + 0.9208235553699621) * u + 0.1971184884114817) * u
                     + 0.021322238814693088) * u + 0.0009933095513250212) * u + 1.3896718225467155e-05;
        double d = u * ((((((u + 2.152916059924272) * u + 1.8195065884540687) * u + 0.7785719242838022) * u
                          + 0.1775558927085442) * u + 0.020255719894916695) * u + 0.000977052221781334)
                   + 1.389640654034189e-05;
        z = t * n / d;
    }
    return p > 0.5 ? z : -z;
}
