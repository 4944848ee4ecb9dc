// Gamma functions and the chi-square tail (see zgamma.h).
// zincgam works with g = s (s >= 1) or g = s + 1 (s < 1, corrected at the end
// by the recurrence P(s) = P(s+1) + x^s e^-x / Gamma(s+1)). Its steps, cited
// in the code:
//   1. invalid arguments; 2. s = 0 or x = 0;
//   3. l = log(x^(g-1) e^-x / Gamma(g)), and the side: lower (P) when x <= g
//      or x <= 1, upper (Q) otherwise;
//   4. g >= 1e9 near its mean: Wilson-Hilferty normal approximation with a
//      correction term;
//   5. g >= 1e9, lower side: continued fraction of the lower series;
//   6. lower side: the series; upper side: the continued fraction of Q;
//   7. F = d e^l and the density e^l;  8. the shift back for s < 1;
//   9. clamp and assign.
#include "numeric/zgamma.h"
#include <cfloat>
#include <cmath>
#include "base/znumutil.h"
#include "numeric/zelem.h"
#include "numeric/znormal.h"

namespace {

const double EPS = 5.551115123125785e-16;   // 5 * 2^-53: the stopping ratio
const double LNSQRT2PI = 0.9189385332046728;
const double BIGA = 1.3407807929943e154;    // 2^512: rescaling bounds of the
const double SMALLA = 1.491668147e-154;     // continued-fraction numerators

// Divide the running numerators and denominators by the power of two of the
// current numerator when it leaves [SMALLA, BIGA].
void cfscale(double *a1, double *a2, double *b1, double *b2)
{
    double m = std::fabs(*a1);
    if (m >= SMALLA && m <= BIGA) return;
    int e;
    zfrexp(m, &e);
    *a1 = zldexp(*a1, -e);
    *a2 = zldexp(*a2, -e);
    *b1 = zldexp(*b1, -e);
    *b2 = zldexp(*b2, -e);
}

// Step 5: x S(g, x), S = sum x^n / (g (g+1) ... (g+n)), by its continued
// fraction (x/g) / (1 - (x/(g+1)) / (1 + w2 / (1 + w3 / ...))). 0 or 1.
int lowercf(double x, double g, double *pd)
{
    double m = g + 1.0;
    double a1 = x / g, a2 = x / g;
    double b1 = 1.0 - x / m, b2 = 1.0;
    double prev = a1 / b1;
    double v = 0.0;
    for (int i = 2; i <= 1000; i++) {
        m += 1.0;
        double w;
        if (i & 1) {
            w = -x * (g + v) / ((m - 1.0) * m);
        } else {
            w = x * (v + 1.0) / ((m - 1.0) * m);
            v += 1.0;
        }
        double an = a1 + w * a2, bn = b1 + w * b2;
        a2 = a1; a1 = an;
        b2 = b1; b1 = bn;
        double d = an / bn;
        if (EPS * d > std::fabs(d - prev)) { *pd = d; return 0; }
        prev = d;
        cfscale(&a1, &a2, &b1, &b2);
    }
    return 1;
}

// Step 6, lower side: x S(g, x) by summing the series. 0 or 1.
int lowerseries(double x, double g, double *pd)
{
    double d = 1.0 / g, term = 1.0 / g;
    for (int i = 1; i <= 2000; i++) {
        term = term * x / (g + i);
        d += term;
        if (term / d <= EPS) { *pd = d * x; return 0; }
    }
    return 1;
}

// Step 6, upper side: Q e^-l = 1/(1 + w0/(1 + w1/(1 + ...))) with
// w(2j) = (j + 1 - g)/x and w(2j+1) = (j + 1)/x. 0 or 1.
int uppercf(double x, double g, double *pd)
{
    double a2 = 0.0, a1 = 1.0, b2 = 1.0, b1 = 1.0;
    double prev = 1.0;
    for (int k = 1; k <= 1001; k++) {
        int j = k - 1;
        double w = (j & 1) ? ((j + 1) / 2) / x : ((j / 2) + 1 - g) / x;
        double an = a1 + w * a2, bn = b1 + w * b2;
        a2 = a1; a1 = an;
        b2 = b1; b1 = bn;
        double d = an / bn;
        if (EPS * d > std::fabs(d - prev)) { *pd = d; return 0; }
        prev = d;
        cfscale(&a1, &a2, &b1, &b2);
    }
    return 1;
}

// e^l, 0 below and the largest double above the exponential's range.
double densof(double l)
{
    if (l < -709.782712893384) return 0.0;
    if (l > 709.782712893384) return DBL_MAX;
    return zexp(l);
}

void put(double *pp, double *pq, double *pdens, double p, double q, double dens)
{
    if (pp) *pp = p;
    if (pq) *pq = q;
    if (pdens) *pdens = dens;
}

}  // namespace

double zlgamcor(double x)
{
    double z = 1.0 / (x * x);
    return (1.0 / x) * (0.08333333333333333 + z * (-0.002777777777777778 + z * (0.0007936507936507937
           + z * (-0.0005952380952380953 + z * (0.0008417508417508417 - 0.0019175269175269176 * z)))));
}

double zlgamma(double x)
{
    if (std::isnan(x)) return x;
    if (x <= 2.225073858507202e-308) return -99.0;
    if (std::isinf(x)) return x;
    if (std::fabs(x - 1.0) < 1.110223024625157e-16 || std::fabs(x - 2.0) < 1.110223024625157e-16) return 0.0;
    if (x >= 15.0) return LNSQRT2PI - x + (x - 0.5) * std::log(x) + zlgamcor(x);
    double a = 1.0, b = x;
    while (b < 1.0) { a = a / b; b = b + 1.0; }
    while (b > 2.0) { b = b - 1.0; a = a * b; }
    if (std::fabs(x - 0.5 - std::trunc(x)) < 1.110223024625157e-16)
        return std::log(a) - 0.12078223763524522;  // log Gamma(1.5)
    double lg;
    if (b < 1.5) {
        double r = b - 1.0;
        double n = ((((((0.002126546376940967 * r + 0.05692342633165193) * r + 0.36252537533106266) * r
                       + 0.7494577256954738) * r + 0.2079812846119617) * r - 0.8017986934675778) * r
                    - 0.5772156649015329);
        double d = (((((0.0005124543681927987 * r + 0.026724016735058816) * r + 0.31469269123782706) * r
                      + 1.4276752135116328) * r + 2.9550965510668346) * r + 2.8139668163177345);
        lg = r * n / (1.0 + r * d);
    } else {
        double t = b - 2.0;
        double n = (((((9.627912858833401e-05 * t + 0.004410493669232917) * t + 0.05678875296955259) * t
                      + 0.3098673634213962) * t + 0.8058203645027399) * t + 0.9712118746069075) * t
                   + 0.42278433509846713;
        double d = ((((2.1326962979603636e-05 * t + 0.0016767266689027731) * t + 0.03194668377437606) * t
                     + 0.24611091348667924) * t + 0.8949255863507323) * t + 1.5344580849517535;
        lg = t * n / (1.0 + d * t);
    }
    return std::log(a) + lg;
}

int zincgam(double x, double s, double *pp, double *pq, double *pdens)
{
    if (std::isnan(x) || std::isnan(s) || (std::isinf(x) && std::isinf(s))) {
        double nan = std::nan("");
        put(pp, pq, pdens, nan, nan, nan);
        return 1;
    }
    if (s < 0.0 || x < 0.0) { put(pp, pq, pdens, -2.0, -2.0, 0.0); return 1; }  // 1
    if (s == 0.0) { put(pp, pq, pdens, 1.0, 0.0, 0.0); return 0; }             // 2
    if (x == 0.0) { put(pp, pq, pdens, 0.0, 1.0, s == 1.0 ? 1.0 : 0.0); return 0; }
    if (std::isinf(x)) { put(pp, pq, pdens, 1.0, 0.0, 0.0); return 0; }
    if (std::isinf(s)) { put(pp, pq, pdens, 0.0, 1.0, 0.0); return 0; }

    double g = s < 1.0 ? s + 1.0 : s;                                           // 3
    double h = x / g;
    double l;
    if (g < 10.0 || std::fabs(h - 1.0) > 0.3)
        l = (g - 1.0) * std::log(x) - x - zlgamma(g);
    else
        l = g - LNSQRT2PI - x + (g - 1.0) * std::log(h) - 0.5 * std::log(g) - zlgamcor(g);
    bool blower = x <= g || x <= 1.0;

    if (g >= 1e9 && std::fabs(x - g) <= 0.7 * std::sqrt(g) + 0.02 * g) {     // 4
        double p, q;
        if (h > 1000.0) {
            q = 0.0; p = 1.0;
        } else if (h < 0.001) {
            q = 1.0; p = 0.0;
        } else {
            double gg = 9.0 * g;
            double rg = std::sqrt(gg);
            double u = (std::cbrt(h) - 1.0 + 1.0 / gg) * rg;
            double v = u * u;
            double k = 0.3989422804014327 * zexp(-v / 2.0)
                       * ((v / 3.0 - 1.0) * u / 4.0 - (7.0 - v * (4.0 + v)) / (15.0 * rg)) / gg;
            if (u > 0.0) {
                q = znormcdf(-std::fabs(u)) - k;
                q = q < 0.0 ? 0.0 : q > 1.0 ? 1.0 : q;
                p = 1.0 - q;
            } else {
                p = znormcdf(-std::fabs(u)) + k;
                p = p < 0.0 ? 0.0 : p > 1.0 ? 1.0 : p;
                q = 1.0 - p;
            }
        }
        put(pp, pq, pdens, p, q, densof(l));
        return 0;
    }

    double d;
    int rc;
    if (blower) rc = g >= 1e9 ? lowercf(x, g, &d) : lowerseries(x, g, &d);     // 5, 6
    else rc = uppercf(x, g, &d);
    if (rc) { put(pp, pq, pdens, -2.0, -2.0, 0.0); return 1; }

    double f = d > 0.0 ? zexp(std::log(d) + l) : 0.0;                           // 7
    double dens = densof(l);
    if (s < 1.0) {                                                               // 8
        f = blower ? f + dens : f - dens;
        dens = dens * (g - 1.0) / x;
    }
    f = f < 0.0 ? 0.0 : f > 1.0 ? 1.0 : f;                                       // 9
    if (blower) put(pp, pq, pdens, f, 1.0 - f, dens);
    else put(pp, pq, pdens, 1.0 - f, f, dens);
    return 0;
}

double zchiprob(double x, int df)
{
    double p, q, dens;
    if (zincgam(x / 2.0, df / 2.0, &p, &q, &dens)) return zmissval();
    return q;
}
