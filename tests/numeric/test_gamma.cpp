// Gamma functions and the chi-square tail: zlgamma against the C library's
// lgammal and exact factorials, zlgamcor against its series, zincgam against
// long double evaluations of the published definitions (the lower series
// and the Legendre continued fraction of the upper tail), and zchiprob
// against the closed forms of integer and half-integer shapes.
//
// Random tests print their seed; set KV_SEED to replay one.
#include "tests/kvseed.h"
#include "numeric/zgamma.h"
#include "base/znumutil.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
double relerr(double got, long double want)
{
    return want == 0 ? std::fabs(got) : double(std::fabs((got - want) / want));
}

uint64_t testseed()
{
    static uint64_t seed = kvseed("test_gamma");
    return seed;
}

// P(s, x) = x^s e^-x / Gamma(s + 1) * sum_n x^n / ((s+1) ... (s+n)), long double.
long double pref(long double x, long double s)
{
    long double sum = 0, t = 1;
    for (long n = 1; n < 10000000 && t > 1e-22L * sum; n++) {
        sum += t;
        t *= x / (s + n);
    }
    return std::exp(s * std::log(x) - x - std::lgamma(s + 1)) * sum;
}

// Q(s, x) = e^-x x^s / Gamma(s) / (x + 1 - s - 1(1 - s)/(x + 3 - s - 2(2 - s)/ ...)),
// modified Lentz in long double; for x well above s.
long double qref(long double x, long double s)
{
    const long double tiny = 1e-4000L;
    long double b = x + 1 - s, c = 1 / tiny, d = 1 / b, h = d;
    for (int i = 1; i < 100000; i++) {
        long double an = -i * (i - s);
        b += 2;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        long double del = d * c;
        h *= del;
        if (std::fabs(del - 1) < 1e-20L) break;
    }
    return std::exp(-x + s * std::log(x) - std::lgamma(s)) * h;
}

long double densref(long double x, long double s) { return std::exp((s - 1) * std::log(x) - x - std::lgamma(s)); }

// ------------------------------------------------------------------ zlgamma
TEST(Gamma, LgammaFixedValues)
{
    EXPECT_EQ(zlgamma(1.0), 0.0);
    EXPECT_EQ(zlgamma(2.0), 0.0);
    EXPECT_EQ(zlgamma(1.0 + 1e-16), 0.0);
    EXPECT_EQ(zlgamma(0.0), -99.0);
    EXPECT_EQ(zlgamma(-3.5), -99.0);
    EXPECT_EQ(zlgamma(1e-310), -99.0);  // subnormal
    EXPECT_EQ(zlgamma(DBL_MIN), -99.0);
    EXPECT_NEAR(zlgamma(0.5), 0.5723649429247001, 2e-16);  // log sqrt(pi)
    EXPECT_EQ(zlgamma(HUGE_VAL), HUGE_VAL);
    EXPECT_TRUE(std::isnan(zlgamma(std::nan(""))));
    // log 19! (Stirling form at 20): 19! = 121645100408832000.
    EXPECT_LE(relerr(zlgamma(20.0), std::log(121645100408832000.0L)), 4e-16);
    // Half-integers: Gamma(n + 1/2) = (2n)! sqrt(pi) / (4^n n!); 7.5 -> n = 7.
    long double g75 = 87178291200.0L * std::sqrt(3.141592653589793238462643383279502884L) / (16384.0L * 5040.0L);
    EXPECT_LE(relerr(zlgamma(7.5), std::log(g75)), 4e-16);
}

TEST(Gamma, LgammaTable)
{
    const double xs[] = {1e-300, 1e-10, 0.1,  0.5,   0.9,  0.999, 1.001,  1.2,  1.4999, 1.5,
                         1.5001, 1.9,   1.999, 2.001, 2.5,  3.0,   3.7,    7.25, 10.5,   14.99,
                         15.0,   20.0,  100.0, 1e5,   1e15, 1e300};
    for (size_t i = 0; i < sizeof xs / sizeof xs[0]; i++) {
        double x = xs[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << x);
        long double want = std::lgamma((long double)x);
        // Relative to |log Gamma|, absolute near its zeros at 1 and 2.
        EXPECT_LE(std::fabs(zlgamma(x) - want), 2e-15L * std::fmax(1.0L, std::fabs(want)));
    }
}

TEST(Gamma, LgammaSweep)
{
    std::mt19937_64 g(testseed());
    std::uniform_real_distribution<double> u(0.0, 30.0), le(-30.0, 30.0);
    for (int i = 0; i < 100000; i++) {
        double x = (i & 1) ? u(g) : std::exp(le(g));
        if (x <= DBL_MIN) continue;
        long double want = std::lgamma((long double)x);
        double err = double(std::fabs(zlgamma(x) - want) / std::fmax(1.0L, std::fabs(want)));
        if (err > 2e-15) FAIL() << "x=" << x << " err=" << err;
    }
}

TEST(Gamma, Lgamcor)
{
    // The correction is log Gamma(x) - ((x - 1/2) log x - x + log sqrt(2 pi));
    // the series' truncation error at 15 is below 1/(156 x^13) = 3.5e-18.
    const double xs[] = {15.0, 20.0, 50.0, 1e3, 1e6};
    const long double lnsqrt2pi = 0.918938533204672741780329736405617639861L;
    for (size_t i = 0; i < sizeof xs / sizeof xs[0]; i++) {
        long double x = xs[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << xs[i]);
        long double series = 1 / (12 * x) - 1 / (360 * x * x * x) + 1 / (1260 * std::pow(x, 5))
                             - 1 / (1680 * std::pow(x, 7)) + 1 / (1188 * std::pow(x, 9))
                             - 691 / (360360 * std::pow(x, 11));
        EXPECT_LE(relerr(zlgamcor(xs[i]), series), 4e-16);
        if (x <= 50) {
            long double direct = std::lgamma(x) - ((x - 0.5L) * std::log(x) - x + lnsqrt2pi);
            EXPECT_LE(relerr(zlgamcor(xs[i]), direct), 1e-13);  // cancellation in direct
        }
    }
}

// ------------------------------------------------------------------ zincgam
TEST(Gamma, IncgamFixedCases)
{
    struct Case { double x, s; int rc; double p, q, dens; };
    const Case cases[] = {
        {0.0, 2.0, 0, 0.0, 1.0, 0.0},  {0.0, 1.0, 0, 0.0, 1.0, 1.0},   {0.0, 0.5, 0, 0.0, 1.0, 0.0},
        {3.0, 0.0, 0, 1.0, 0.0, 0.0},  {0.0, 0.0, 0, 1.0, 0.0, 0.0},
        {-1.0, 2.0, 1, -2.0, -2.0, 0.0}, {2.0, -0.5, 1, -2.0, -2.0, 0.0}, {-1.0, -1.0, 1, -2.0, -2.0, 0.0},
        {HUGE_VAL, 3.0, 0, 1.0, 0.0, 0.0}, {3.0, HUGE_VAL, 0, 0.0, 1.0, 0.0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << c.x << " s=" << c.s);
        double p = 9, q = 9, d = 9;
        EXPECT_EQ(zincgam(c.x, c.s, &p, &q, &d), c.rc);
        EXPECT_EQ(p, c.p);
        EXPECT_EQ(q, c.q);
        EXPECT_EQ(d, c.dens);
    }
    double p, q, d;
    EXPECT_EQ(zincgam(std::nan(""), 2.0, &p, &q, &d), 1);
    EXPECT_TRUE(std::isnan(p) && std::isnan(q) && std::isnan(d));
    EXPECT_EQ(zincgam(1.0, std::nan(""), &p, &q, &d), 1);
    EXPECT_TRUE(std::isnan(p));
    EXPECT_EQ(zincgam(1.0, 2.0, nullptr, nullptr, nullptr), 0);
}

TEST(Gamma, IncgamTable)
{
    // Each path: shapes below 1 (computed at s + 1 and shifted), the lower
    // series, the upper continued fraction, and the Stirling form of the
    // density factor (g >= 10, x/g within 0.3 of 1). tol is relative, on the
    // smaller of P and Q against the reference and on the density, and
    // absolute on the larger of the two.
    struct Case { double x, s, tol; };
    const Case cases[] = {
        {0.3, 0.5, 1e-14}, {0.8, 0.5, 1e-14}, {1e-5, 0.2, 1e-14}, {1.2, 0.3, 1e-14},  // s < 1, lower
        {2.0, 0.5, 1e-14}, {10.0, 0.5, 1e-13}, {1.4, 0.3, 1e-14},
        {30.0, 0.1, 1e-12},  // s < 1, upper: Q(s+1) - density cancels by about x/s
        {1.0, 3.0, 1e-14}, {2.5, 2.5, 1e-14}, {0.5, 1.0, 1e-14}, {1.5, 1.0, 1e-14},  // g < 10
        {5.0, 3.0, 1e-14}, {20.0, 4.5, 1e-14}, {50.0, 7.3, 1e-13}, {2.0, 1.0, 1e-14},
        {5.0, 20.0, 1e-14}, {40.0, 20.0, 1e-13},                                    // |x/g - 1| > 0.3
        {45.0, 50.0, 1e-13}, {50.0, 50.0, 1e-13}, {60.0, 50.0, 1e-13}, {130.0, 100.0, 1e-13},  // Stirling l
        {9000.0, 1e4, 1e-12}, {1e4, 1e4, 1e-12}, {10100.0, 1e4, 1e-12},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << c.x << " s=" << c.s);
        double p, q, d;
        ASSERT_EQ(zincgam(c.x, c.s, &p, &q, &d), 0);
        long double pr = pref(c.x, c.s);
        long double qr = pr < 0.5L ? 1 - pr : qref(c.x, c.s);
        if (pr < 0.5L) {
            EXPECT_LE(relerr(p, pr), c.tol);
            EXPECT_LE(std::fabs(q - qr), (long double)c.tol);
        } else {
            EXPECT_LE(relerr(q, qr), c.tol);
            EXPECT_LE(std::fabs(p - (1 - qr)), (long double)c.tol);
        }
        EXPECT_LE(relerr(d, densref(c.x, c.s)), c.tol);
        EXPECT_EQ(p + q, 1.0);
    }
}

TEST(Gamma, IncgamLargeShape)
{
    // g >= 1e9 near its mean: the corrected normal approximation. The
    // reference sums the lower series in long double with the Stirling form
    // of log(x^g e^-x / Gamma(g + 1)).
    const double g = 1e9;
    const double zs[] = {-3.0, -1.0, 0.0, 0.5, 2.0, 5.0};
    for (size_t i = 0; i < sizeof zs / sizeof zs[0]; i++) {
        double x = g + zs[i] * std::sqrt(g);
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << x);
        double p, q, d;
        ASSERT_EQ(zincgam(x, g, &p, &q, &d), 0);
        long double xl = x, gl = g, sum = 0, t = 1;
        for (long n = 1; n < 10000000 && t > 1e-22L * sum; n++) {
            sum += t;
            t *= xl / (gl + n);
        }
        long double lpre = gl * std::log1p((xl - gl) / gl) - (xl - gl)
                           - 0.5L * std::log(2 * 3.141592653589793238462643383279502884L * gl) - 1 / (12 * gl);
        long double pr = std::exp(lpre) * sum;
        EXPECT_LE(std::fabs(p - pr), 2e-11L);
        EXPECT_EQ(p + q, 1.0);
        // The density factor l sums terms of size g (g - x, (g - 1) log(x/g)):
        // an absolute error of about g 2^-53 = 1e-7 in l.
        EXPECT_LE(relerr(d, std::exp(lpre) * gl / xl), 1e-6);
    }
    // Far from the mean: the lower continued fraction and the upper one.
    double p, q, d;
    EXPECT_EQ(zincgam(0.9e9, g, &p, &q, &d), 0);
    EXPECT_EQ(p, 0.0);
    EXPECT_EQ(q, 1.0);
    EXPECT_EQ(zincgam(1.1e9, g, &p, &q, &d), 0);
    EXPECT_EQ(p, 1.0);
    EXPECT_EQ(q, 0.0);
}

TEST(Gamma, IncgamNoConvergence)
{
    // Shapes near 1e6 with x near the shape need more than the 2000 series
    // terms (about sqrt(70 s)): the documented failure.
    double p = 0, q = 0, d = 9;
    EXPECT_EQ(zincgam(1e6, 1e6, &p, &q, &d), 1);
    EXPECT_EQ(p, -2.0);
    EXPECT_EQ(q, -2.0);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(bits(zchiprob(2e6, 2000000)), ZMISSBITS);
}

// ------------------------------------------------------------------ zchiprob
// Upper tail of chi-square with df degrees of freedom, h = x/2:
//   df even: e^-h sum_{j < df/2} h^j / j!
//   df odd:  erfc(sqrt h) + e^-h sum_{j=1}^{(df-1)/2} h^(j-1/2) / Gamma(j + 1/2)
long double chiref(long double x, int df)
{
    long double h = x / 2, s = 0;
    if (df % 2 == 0) {
        long double t = 1;
        for (int j = 0; j < df / 2; j++) {
            s += t;
            t *= h / (j + 1);
        }
        return std::exp(-h) * s;
    }
    long double t = std::sqrt(h) / std::tgamma(1.5L);
    for (int j = 1; j <= (df - 1) / 2; j++) {
        s += t;
        t *= h / (j + 0.5L);
    }
    return std::erfc(std::sqrt(h)) + std::exp(-h) * s;
}

TEST(Gamma, ChiprobFixedValues)
{
    EXPECT_LE(relerr(zchiprob(3.841458820694124, 1), 0.05L), 1e-14);
    EXPECT_LE(relerr(zchiprob(5.991464547107979, 2), 0.05L), 1e-14);
    for (int k = 1; k <= 20; k++) EXPECT_EQ(zchiprob(0.0, k), 1.0) << "df " << k;
    EXPECT_EQ(zchiprob(3.0, 0), 0.0);  // shape 0: all mass at 0
    EXPECT_EQ(bits(zchiprob(-1.0, 2)), ZMISSBITS);
    EXPECT_EQ(bits(zchiprob(1.0, -2)), ZMISSBITS);
    EXPECT_EQ(bits(zchiprob(std::nan(""), 2)), ZMISSBITS);
}

TEST(Gamma, ChiprobAgainstClosedForms)
{
    // 1e-12 relative up to x = 100 (tails down to about 1e-23 at df 1). At
    // df 1 the shape 1/2 is computed at 3/2 and shifted: Q(3/2) - density
    // cancels by about x, so far out the error grows like x^2 2^-53.
    for (int df = 1; df <= 20; df++)
        for (double x = 1e-6; x < 700; x *= 1.01) {
            double tol = x <= 100 ? 1e-12 : 1e-10;
            double e = relerr(zchiprob(x, df), chiref(x, df));
            if (e > tol) FAIL() << "df " << df << " x=" << x << " relerr=" << e;
        }
    std::mt19937_64 g(testseed() + 1);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    for (int i = 0; i < 20000; i++) {
        int df = 1 + i % 20;
        double x = u(g);
        double e = relerr(zchiprob(x, df), chiref(x, df));
        if (e > 1e-12) FAIL() << "df " << df << " x=" << x << " relerr=" << e;
    }
}

}  // namespace
