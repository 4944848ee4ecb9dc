// Normal distribution: znormcdf against the published Phi table of the
// numeric data notes and against long double erfcl, znormlog and zmills
// against the definitions evaluated in long double, zprobit against a long
// double inversion of erfcl, and the fixed values at the ends.
//
// Random tests print their seed; set KV_SEED to replay one.
#include "tests/kvtest.h"
#include "tests/kvseed.h"
#include "numeric/znormal.h"
#include "base/zraise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

double dbl(uint64_t u) { return std::bit_cast<double>(u); }
double relerr(double got, long double want)
{
    return want == 0 ? std::fabs(got) : double(std::fabs((got - want) / want));
}

uint64_t testseed()
{
    static uint64_t seed = kvseed("test_normal");
    return seed;
}

const long double SQRT2L = 1.414213562373095048801688724209698079L;
const long double PIL = 3.141592653589793238462643383279502884L;

// Phi(x) = erfc(-x/sqrt 2)/2 in long double (64-bit mantissa).
long double phiref(long double x) { return 0.5L * std::erfcl(-x / SQRT2L); }
// log phi(x).
long double lphiref(long double x) { return -x * x / 2 - 0.5L * std::log(2 * PIL); }

// Mills ratio (1 - Phi(x)) / phi(x): erfcl below x = 20, else
// the continued fraction 1/(x + 1/(x + 2/(x + ...))) evaluated from the
// bottom up (the module evaluates it top down, by convergents).
long double millsref(long double x)
{
    if (x < 20) return phiref(-x) / std::exp(lphiref(x));
    long double t = x;
    for (int k = 400; k >= 1; k--) t = x + k / t;
    return 1 / t;
}

// Phi^-1(q) for q <= 1/2 by Newton's method in long double on log Phi
// (log Phi is concave, so the iteration converges monotonically), and
// Phi^-1(p) = -Phi^-1(1 - p) above 1/2 (1 - p is exact in long double).
long double probitlow(long double q)
{
    long double z = q > 0.1L ? 0.0L : -std::sqrt(-2 * std::log(q));
    for (int k = 0; k < 100; k++) {
        long double lc = std::log(phiref(z));
        long double step = (lc - std::log(q)) * std::exp(lc - lphiref(z));
        z -= step;
        if (std::fabs(step) < 1e-19L * (1 + std::fabs(z))) break;
    }
    return z;
}
long double probitref(double p) { return p > 0.5 ? -probitlow(1 - (long double)p) : probitlow(p); }

// Relative tolerance of Phi(x) by the erfc route (see CdfPublishedTable).
double tailtol(double x) { return 1.2e-15 + 3e-16 * x * x; }

// log Phi(-|x|), the smaller tail, in long double.
long double ltailref(long double x)
{
    x = std::fabs(x);
    return x < 20 ? std::log(phiref(-x)) : std::log(millsref(x)) + lphiref(x);
}

// ------------------------------------------------------------------ znormcdf
// Phi at the 20 points of the numeric data notes (R's pnorm, within 1 ulp of
// the correctly rounded Phi). The erfc route has relative error up to
// 1e-15 + 2e-16 x^2 there with an exact exponential (the rounding of
// x/sqrt 2, amplified in the tail); zexp's one-constant reduction adds up to
// about 1.5e-16 |t| at e^-t, t = x^2/2, so the bound used is 1.2e-15 + 3e-16 x^2.
TEST(Normal, CdfPublishedTable)
{
    struct Case { uint64_t x, phi; };
    const Case cases[] = {
        {0x0000000000000000, 0x3FE0000000000000}, {0xBDDB7CDFD9D7BDBB, 0x3FDFFFFFFFF508B1},
        {0x3FE0000000000000, 0x3FE62075E232AC76}, {0xBFE0000000000000, 0x3FD3BF143B9AA713},
        {0x3FF0000000000000, 0x3FEAEC4BD120D37D}, {0xBFF0000000000000, 0x3FC44ED0BB7CB20B},
        {0x3FFF5C0331EEFF84, 0x3FEF333333333333}, {0xBFFF5C0331EEFF84, 0x3F9999999999999D},
        {0x4004000000000000, 0x3FEFCD21635036C6}, {0xC008000000000000, 0x3F561DE1F985B5D7},
        {0x3FE5956B87528A49, 0x3FE8000000000000}, {0xC014000000000000, 0x3E933CA2F2133831},
        {0x4014000000000000, 0x3FEFFFFF661AE86F}, {0x4020000000000000, 0x3FEFFFFFFFFFFFFA},
        {0xC020000000000000, 0x3CC669D2C90D55CF}, {0xC024000000000000, 0x3B226C75E84FB10E},
        {0xC034000000000000, 0x2D8C0BD0F1880783}, {0xC042800000000000, 0x01CEACCC6BFEB0AF},
        {0xC042C00000000000, 0x00208EDA98086FD1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        double x = dbl(cases[i].x);
        SCOPED_TRACE(testing::Message() << "case " << i + 1 << " x=" << x);
        EXPECT_LE(relerr(znormcdf(x), dbl(cases[i].phi)), tailtol(x));
    }
    // Case 20 (x = -38.4): the erfc route gives 0 once y^2 leaves the range.
    EXPECT_EQ(znormcdf(dbl(0xC043333333333333)), 0.0);
}

TEST(Normal, CdfFixedValues)
{
    EXPECT_EQ(znormcdf(0.0), 0.5);
    EXPECT_EQ(znormcdf(-0.0), 0.5);
    EXPECT_EQ(znormcdf(-40.0), 0.0);
    EXPECT_EQ(znormcdf(40.0), 1.0);
    EXPECT_EQ(znormcdf(-HUGE_VAL), 0.0);
    EXPECT_EQ(znormcdf(HUGE_VAL), 1.0);
    EXPECT_EQ(znormcdf(1e300), 1.0);
    EXPECT_TRUE(std::isnan(znormcdf(std::nan(""))));
}

TEST(Normal, CdfSweep)
{
    // Central range: 1e-14 relative; the tails: tailtol.
    std::mt19937_64 g(testseed());
    std::uniform_real_distribution<double> central(-5.0, 5.0), tail(-37.5, 8.5);
    for (int i = 0; i < 100000; i++) {
        double x = (i & 1) ? tail(g) : central(g);
        double tol = (i & 1) ? tailtol(x) : 1e-14;
        double e = relerr(znormcdf(x), phiref(x));
        if (e > tol) FAIL() << "x=" << x << " relerr=" << e;
    }
    // Each range boundary of the rationals, from both sides.
    const double edges[] = {0.46875, 4.0, 26.543, 26.6};
    for (double y : edges)
        for (double s : {-1.0, 1.0})
            for (double d : {-1e-9, 0.0, 1e-9}) {
                double x = s * (y + d) * 1.4142135623730951;
                SCOPED_TRACE(testing::Message() << "x=" << x);
                EXPECT_LE(relerr(znormcdf(x), phiref(x)), tailtol(x));
            }
}

// ------------------------------------------------------------------ znormlog
TEST(Normal, LogAtZero)
{
    double lc = 1, ls = 1, lp = 1;
    ASSERT_EQ(znormlog(0.0, &lc, &ls, &lp), 0);
    EXPECT_EQ(lc, -std::log(2.0));
    EXPECT_EQ(ls, -std::log(2.0));
    EXPECT_EQ(lp, -0.9189385332046728);
}

TEST(Normal, LogTable)
{
    const double xs[] = {-40.0, -37.0, -20.0, -10.0, -5.0001, -5.0, -4.9999, -3.0, -1.0, -0.1, -1e-8,
                         1e-8,  0.1,   1.0,   3.0,   4.9999,  5.0,  5.0001,  10.0, 20.0, 40.0, 300.0};
    for (size_t i = 0; i < sizeof xs / sizeof xs[0]; i++) {
        double x = xs[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << x);
        double lc, ls, lp;
        ASSERT_EQ(znormlog(x, &lc, &ls, &lp), 0);
        long double small = ltailref(x), big = std::log1p(-std::exp(small));
        double gsmall = x <= 0 ? lc : ls, gbig = x <= 0 ? ls : lc;
        EXPECT_LE(relerr(gsmall, small), 1e-14);
        // The larger tail is zlog1p(-e^L): an absolute error of a few roundings
        // of |L| in L (from -x^2/2) and zexp's reduction error, together below
        // 3e-16 |L| relative; below the normal range it is 0.
        if (std::fabs(big) < DBL_MIN) EXPECT_EQ(gbig, 0.0);
        else EXPECT_LE(relerr(gbig, big), 2e-15 + 3e-16 * std::fabs(double(small)));
        EXPECT_LE(relerr(lp, lphiref(x)), 1e-15);
    }
    double lc, ls, lp;
    EXPECT_EQ(znormlog(std::nan(""), &lc, &ls, &lp), 0);
    EXPECT_TRUE(std::isnan(lc) && std::isnan(ls) && std::isnan(lp));
    EXPECT_EQ(znormlog(-HUGE_VAL, &lc, &ls, &lp), 0);
    EXPECT_EQ(lc, -HUGE_VAL);
    EXPECT_EQ(ls, 0.0);
    EXPECT_EQ(znormlog(2.0, nullptr, nullptr, nullptr), 0);
}

// ------------------------------------------------------------------ zmills
TEST(Normal, MillsTable)
{
    struct Case { double x, tol; };
    const Case cases[] = {
        {-12.0, 3e-14}, {-10.0, 3e-14},  // the rounding of x^2/2 + 0.919 enters e^(...)
        {-5.0, 4e-15}, {-1.0, 4e-15}, {0.0, 4e-15}, {1.0, 4e-15},
        {3.0, 4e-15},
        {4.999, 3e-15},  // closed form: e^(x^2/2 + log sqrt(2 pi)) Phi(-x)
        {5.0, 1e-15},    // continued fraction
        {5.001, 1e-15}, {7.0, 1e-15}, {10.0, 1e-15}, {30.0, 1e-15}, {1e3, 1e-15}, {1e10, 1e-15},
        {1e200, 1e-15},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        double x = cases[i].x;
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << x);
        double r = -1;
        ASSERT_EQ(zmills(x, &r), 0);
        long double want = millsref(x);
        EXPECT_LE(relerr(r, want), cases[i].tol);
    }
    // The two forms meet at 5: the ratio of neighbours matches the exact one.
    double r1, r2;
    zmills(4.999, &r1);
    zmills(5.0, &r2);
    EXPECT_LE(std::fabs(double((long double)r1 / r2 - millsref(4.999) / millsref(5.0))), 3e-15);

    double r;
    EXPECT_EQ(zmills(HUGE_VAL, &r), 0);
    EXPECT_EQ(r, 0.0);
    EXPECT_EQ(zmills(std::nan(""), &r), 0);
    EXPECT_TRUE(std::isnan(r));
}

TEST(Normal, MillsOverflowRaises)
{
    kv::RaiseRecorder rec;
    double r = 0;
    EXPECT_EQ(zmills(-40.0, &r), 0);  // 1/phi(-40) is beyond the largest double
    EXPECT_EQ(r, HUGE_VAL);
    EXPECT_EQ(rec.codes(), (std::vector<uint32_t>{XC_FLT_OVERFLOW}));
}

// ------------------------------------------------------------------ zprobit
TEST(Normal, ProbitFixedValues)
{
    EXPECT_EQ(zprobit(0.0), -37.64030867301702);
    EXPECT_EQ(zprobit(1.0), 7.941345326170997);
    EXPECT_EQ(zprobit(0.5), 0.0);  // t vanishes: sqrt(2 log 2) - 1.1774100225154747
    EXPECT_NEAR(zprobit(0.975), dbl(0x3FFF5C0331EEFF84), 1e-15);  // 1.959963984540054
    EXPECT_NEAR(zprobit(0.025), -1.959963984540054, 1e-14);
    EXPECT_TRUE(std::isnan(zprobit(std::nan(""))));
    EXPECT_TRUE(std::isnan(zprobit(-0.1)));
    EXPECT_TRUE(std::isnan(zprobit(1.5)));
}

TEST(Normal, ProbitTable)
{
    // Newton phase (p < 1e-16) and both rationals (q <= 0.01, q > 0.01).
    struct Case { double p, tol; };
    const Case cases[] = {
        {5e-324, 1e-12}, {1e-300, 1e-12}, {1e-100, 1e-12}, {1e-20, 1e-12}, {1e-17, 1e-12},
        {9.9e-17, 1e-12},
        {1e-16, 1e-14}, {1e-10, 1e-14}, {1e-3, 1e-14}, {0.01, 1e-14}, {0.0100001, 1e-14},
        {0.025, 1e-14}, {0.3, 1e-14}, {0.49, 1e-14}, {0.51, 1e-14}, {0.7, 1e-14}, {0.975, 1e-14},
        {0.99, 1e-14}, {0.999999, 1e-14}, {1 - 1e-15, 1e-14},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        double p = cases[i].p;
        SCOPED_TRACE(testing::Message() << "case " << i << " p=" << p);
        long double want = probitref(p);
        EXPECT_LE(std::fabs(zprobit(p) - want), cases[i].tol * std::fmax(1.0, std::fabs(double(want))));
    }
    EXPECT_NEAR(zprobit(1e-20), -9.262340089798408, 1e-11);  // through the Newton phase
}

TEST(Normal, ProbitSweep)
{
    std::mt19937_64 g(testseed() + 1);
    std::uniform_real_distribution<double> u(0.0, 1.0), e(-16.0, 0.0);
    for (int i = 0; i < 20000; i++) {
        double p = (i & 1) ? std::pow(10.0, e(g)) : u(g);
        if (p <= 0 || p >= 1) continue;
        long double want = probitref(p);
        double err = std::fabs(zprobit(p) - double(want)) / std::fmax(1.0, std::fabs(double(want)));
        if (err > 1e-14) FAIL() << "p=" << p << " err=" << err;
    }
    // The two tails agree: q = 1 - p is passed through as it is.
    for (double p : {0.6, 0.75, 0.9, 0.99, 0.999999})
        EXPECT_EQ(zprobit(p), -zprobit(1.0 - p)) << "p=" << p;
}

}  // namespace
