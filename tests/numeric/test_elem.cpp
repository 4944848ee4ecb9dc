// Elementary functions: zexp, zpow, zexpm1 and zlog1p against the C library
// (long double expm1l and log1pl for the near-zero branches)
// on tables that reach every branch, the values fixed at the thresholds, the
// power table of the numeric data notes (fdlibm column bit for bit) and the
// sequence of raised exception codes.
//
// Random tests print their seed; set KV_SEED to replay one.
#include "tests/kvtest.h"
#include "tests/kvseed.h"
#include "numeric/zelem.h"
#include "base/znumutil.h"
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

constexpr double U = 0x1p-53;  // unit roundoff
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
double dbl(uint64_t u) { return std::bit_cast<double>(u); }
double relerr(double got, double want) { return want == 0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want); }
// Distance in units in the last place between two finite doubles of one sign.
int64_t ulps(double a, double b) { return std::llabs(std::bit_cast<int64_t>(a) - std::bit_cast<int64_t>(b)); }

uint64_t testseed()
{
    static uint64_t seed = kvseed("test_elem");
    return seed;
}

// Records every raised code; the hook returns, so the routines continue.
std::vector<uint32_t> &g_raised = kv::RaiseRecorder::codes();

class Elem : public ::testing::Test {
protected:
    kv::RaiseRecorder rec;
};

// ------------------------------------------------------------------ zexp
TEST_F(Elem, ExpAgainstLibm)
{
    // Every branch of the reduction: n = 0 (|x| < ln2/2), n = +-1 around the
    // rounding point x = ln2/2, large n at both ends of the range.
    const double xs[] = {3e-20,  -3e-20, 1e-10, -1e-10, 0.25,  -0.25,  0.34657359027997264,
                         0.3466, -0.3466, 0.5,  -0.5,   1.0,   -1.0,   2.302585092994046,
                         10.0,   -10.0,  100.5, -100.5, 700.0, -700.0, 709.78,
                         709.7827128933, -708.39, -708.3964185};
    for (size_t i = 0; i < sizeof xs / sizeof xs[0]; i++) {
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << xs[i]);
        EXPECT_LE(relerr(zexp(xs[i]), std::exp(xs[i])), 1e-13);
    }
    EXPECT_TRUE(g_raised.empty());
}

TEST_F(Elem, ExpRandomSweep)
{
    std::mt19937_64 g(testseed());
    std::uniform_real_distribution<double> wide(-708.39, 709.78), near0(-0.7, 0.7);
    for (int i = 0; i < 200000; i++) {
        double x = (i & 1) ? wide(g) : near0(g);
        double e = relerr(zexp(x), std::exp(x));
        // The single-constant reduction costs about |n| * 2^-53 * ln2 relative.
        double tol = (i & 1) ? 1e-13 : 4 * U;
        if (e > tol) FAIL() << "x=" << x << " relerr=" << e;
    }
}

TEST_F(Elem, ExpThresholds)
{
    EXPECT_TRUE(std::isfinite(zexp(709.78)));
    EXPECT_TRUE(g_raised.empty());
    EXPECT_EQ(zexp(-708.4), 0.0);
    EXPECT_EQ(zexp(-1e300), 0.0);
    EXPECT_EQ(zexp(-HUGE_VAL), 0.0);
    EXPECT_EQ(zexp(1e-21), 1.0);
    EXPECT_EQ(zexp(-1e-21), 1.0);
    EXPECT_EQ(zexp(2.7e-20), 1.0);
    EXPECT_EQ(zexp(0.0), 1.0);
    EXPECT_GE(zexp(-708.3964185), DBL_MIN);  // the last argument computed stays normal
    EXPECT_TRUE(std::isnan(zexp(std::nan(""))));
    EXPECT_TRUE(g_raised.empty());

    EXPECT_EQ(zexp(709.79), HUGE_VAL);
    ASSERT_EQ(g_raised.size(), 1u);
    EXPECT_EQ(g_raised[0], XC_FLT_OVERFLOW);
    g_raised.clear();
    EXPECT_EQ(zexp(1e300), HUGE_VAL);
    EXPECT_EQ(zexp(HUGE_VAL), HUGE_VAL);
    EXPECT_EQ(g_raised, (std::vector<uint32_t>{XC_FLT_OVERFLOW, XC_FLT_OVERFLOW}));
}

// ------------------------------------------------------------------ zpow
// The 20 cases of the numeric data notes: a, b, the C library's a^b, and
// the bits of the extra-precision log2 method (identical bits required).
// Case 17 overflows (missing value here) and case 18 underflows (0).
TEST_F(Elem, PowReferenceTable)
{
    struct Case { uint64_t a, b, libc, method; };
    const Case cases[] = {
        {0x3FF8000000000000, 0x3FE8000000000000, 0x3FF5AFBB0FD2812C, 0x3FF5AFBB0FD2812C},  // 1 centre 1.5
        {0x3FF3333333333333, 0x4004000000000000, 0x3FF93D32BCEAFC29, 0x3FF93D32BCEAFC29},  // 2 centre 1
        {0x3FFE666666666666, 0x3FD3333333333333, 0x3FF365C371F6871C, 0x3FF365C371F6871C},  // 3 halved
        {0x4024000000000000, 0x3FD3333333333333, 0x3FFFEC982D5BB8AF, 0x3FFFEC982D5BB8AF},  // 4
        {0x3FB999999999999A, 0x4004000000000000, 0x3F69E7C6E43390B8, 0x3F69E7C6E43390B8},  // 5 a < 1
        {0x4008000000000000, 0xBFFB333333333333, 0x3FC3C640A29F909B, 0x3FC3C640A29F909B},  // 6 b < 0
        {0x4005BF0A8B145769, 0x400921F9F01B866E, 0x4037240068789161, 0x4037240068789162},  // 7
        {0x405EDD2F1A9FBE77, 0x401F8F5C28F5C28F, 0x435C37E53D5E93D2, 0x435C37E53D5E93D2},  // 8
        {0x3EE4F8B588E368F1, 0xBFD7AE147AE147AE, 0x4051B2DA5F85C603, 0x4051B2DA5F85C603},  // 9
        {0x3FD3333333333333, 0x4025000000000000, 0x3ECB217E0D9F69C1, 0x3ECB217E0D9F69C2},  // 10
        {0x7E37E43C8800759C, 0x3FD5555555555555, 0x54B249AD2594C33B, 0x54B249AD2594C33B},  // 11
        {0x01A56E1FC2F8F359, 0x3F847AE147AE147B, 0x3F50624DD2F1A9FB, 0x3F50624DD2F1A9FB},  // 12
        {0x00002E055C9A3F6C, 0x3FE8000000000000, 0x0FB8FCEE1CE02597, 0x0FB8FCEE1CE02597},  // 13 subnormal a
        {0x0000000000000001, 0x3FD0000000000000, 0x2F26A09E667F3BCD, 0x2F26A09E667F3BCC},  // 14
        {0x3FE0000000000000, 0x4090C53333333333, 0x0000000000000002, 0x0000000000000002},  // 15 subnormal result
        {0x4000000000000000, 0x408FFF3333333333, 0x7FEDDB680117AA8E, 0x7FEDDB680117AA8E},  // 16
        {0x4000000000000000, 0x4090020000000000, 0x7FF0000000000000, ZMISSBITS},           // 17 overflow
        {0x3FE0000000000000, 0x4090CE0000000000, 0x0000000000000000, 0x0000000000000000},  // 18 underflow
        {0x3FF000001AD7F29B, 0x40FE240C9FBE76C9, 0x3FF032E19F20143E, 0x3FF032E19F20143E},  // 19
        {0x401C000000000000, 0x3FE0000000000000, 0x40052A7FA9D2F8EA, 0x40052A7FA9D2F8EA},  // 20 sqrt
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(testing::Message() << "case " << i + 1);
        double r = zpow(dbl(cases[i].a), dbl(cases[i].b));
        EXPECT_EQ(bits(r), cases[i].method) << std::hexfloat << r;
        if (i + 1 != 17) { EXPECT_LE(ulps(r, dbl(cases[i].libc)), 1); }
    }
    EXPECT_TRUE(g_raised.empty());
}

TEST_F(Elem, PowLargeExponent)
{
    // |b| > 2^31 - 1 goes through zexp(b log a): 1.0000000001 ^ 1.0000000001e10.
    double r = zpow(dbl(0x3FF000000006DF38), dbl(0x4202A05F20080000));
    EXPECT_LE(relerr(r, dbl(0x4005BF0AA948EAC6)), 1e-13);
    EXPECT_EQ(zpow(0.5, 3e9), 0.0);
    EXPECT_EQ(zpow(2.0, -3e9), 0.0);
    EXPECT_LE(relerr(zpow(1.0 + 1e-12, 4e9), std::pow(1.0 + 1e-12, 4e9)), 1e-13);
    EXPECT_TRUE(g_raised.empty());
}

TEST_F(Elem, PowFixedCases)
{
    struct Case { double a, b, want; };
    const Case cases[] = {
        {0.0, 0.0, 1.0}, {0.0, -2.0, 0.0}, {0.0, 3.5, 0.0}, {-0.0, 2.0, 0.0},
        {0.0, std::nan(""), 0.0},
        {2.0, -3.0, 0.125}, {-2.0, 3.0, -8.0}, {-2.0, -3.0, -0.125}, {4.0, 0.5, 2.0},
        {5.0, 0.0, 1.0}, {-5.0, 0.0, 1.0}, {7.0, 1.0, 7.0}, {1.0, 2.5, 1.0},
        {HUGE_VAL, 1.5, HUGE_VAL}, {HUGE_VAL, -1.5, 0.0}, {HUGE_VAL, 0.5, HUGE_VAL},
        {2.0, -1074.0, 0x1p-1074}, {-2.0, 1023.0, -0x1p1023},
        {10.0, 400.0, HUGE_VAL}, {10.0, -400.0, 0.0},  // the integer path overflows as it will
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(testing::Message() << "case " << i << " a=" << cases[i].a << " b=" << cases[i].b);
        EXPECT_EQ(zpow(cases[i].a, cases[i].b), cases[i].want);
    }
    EXPECT_TRUE(std::isnan(zpow(std::nan(""), 2.0)));
    EXPECT_TRUE(std::isnan(zpow(2.0, std::nan(""))));
    EXPECT_TRUE(std::isnan(zpow(std::nan(""), 0.0)));
    EXPECT_TRUE(g_raised.empty());
}

TEST_F(Elem, PowIntegerPowering)
{
    // Binary powering: the relative error grows at most like 2 |b| roundings
    // (each squaring doubles the error carried so far).
    const double as[] = {1.1, -1.3, 0.7, 3.0, 10.0, 0.999, -2.5};
    const int bs[] = {2, 3, 7, -5, 31, 100, -100, 257, -1000};
    for (double a : as)
        for (int b : bs) {
            SCOPED_TRACE(testing::Message() << "a=" << a << " b=" << b);
            double want = std::pow(a, double(b));
            if (!std::isfinite(want) || std::fabs(want) < DBL_MIN) continue;
            EXPECT_LE(relerr(zpow(a, double(b)), want), (2.0 * std::abs(b) + 2.0) * U);
        }
    EXPECT_TRUE(g_raised.empty());
}

TEST_F(Elem, PowRandomAgainstLibm)
{
    std::mt19937_64 g(testseed() + 1);
    std::uniform_real_distribution<double> la(-20.0, 20.0), ub(-40.0, 40.0);
    for (int i = 0; i < 200000; i++) {
        double a = std::exp(la(g)), b = ub(g);
        if (b == std::trunc(b)) continue;
        double r = zpow(a, b), want = std::pow(a, b);
        if (!std::isfinite(want) || want < DBL_MIN) continue;
        if (ulps(r, want) > 1) FAIL() << std::hexfloat << "a=" << a << " b=" << b << " got " << r << " want " << want;
    }
    EXPECT_TRUE(g_raised.empty());
}

TEST_F(Elem, PowRaises)
{
    EXPECT_EQ(zpow(-2.0, 0.5), DBL_MAX);
    EXPECT_EQ(g_raised, (std::vector<uint32_t>{XC_NEGPOW}));
    g_raised.clear();
    EXPECT_EQ(zpow(2.0, 3e9), DBL_MAX);     // log 2 * 3e9 > 709.78
    EXPECT_EQ(zpow(-2.0, 3e9), DBL_MAX);    // |b| > 2^31 - 1 with a negative base
    EXPECT_EQ(zpow(-1.5, 2.25), DBL_MAX);
    EXPECT_EQ(zpow(HUGE_VAL, 3e9), DBL_MAX);
    EXPECT_EQ(g_raised, (std::vector<uint32_t>{XC_FLT_OVERFLOW, XC_NEGPOW, XC_NEGPOW, XC_FLT_OVERFLOW}));
}

TEST_F(Elem, RaisedSequence)
{
    // The first code raised by each call, in call order; the values after
    // the handler returns are the ones documented.
    EXPECT_EQ(zexp(709.79), HUGE_VAL);
    EXPECT_EQ(zpow(-2.0, 0.5), DBL_MAX);
    EXPECT_EQ(zexpm1(710.0), HUGE_VAL);
    EXPECT_EQ(zpow(2.0, 0.5), std::sqrt(2.0));  // no raise in between
    EXPECT_EQ(zpow(-8.0, 1.0 / 3.0), DBL_MAX);
    EXPECT_EQ(g_raised, (std::vector<uint32_t>{XC_FLT_OVERFLOW, XC_NEGPOW, XC_FLT_OVERFLOW, XC_NEGPOW}));
}

// ------------------------------------------------------------------ zexpm1, zlog1p
TEST_F(Elem, Expm1AgainstLibm)
{
    struct Case { double x, tol; };
    const Case cases[] = {
        // Taylor branch, |x| <= 0.01: full relative accuracy (a few roundings;
        // the truncation error x^6/5040 is below 2^-52 there).
        {1e-3, 5 * U}, {-1e-3, 5 * U}, {1e-10, 5 * U}, {-1e-10, 5 * U}, {1e-300, 5 * U},
        {0.0099, 5 * U}, {-0.0099, 5 * U}, {0.01, 5 * U}, {-0.01, 5 * U},
        // zexp(x) - 1: the cancellation scales zexp's error by e^x/|e^x - 1|.
        {0.0101, 1.5e-14}, {-0.0101, 1.5e-14}, {0.1, 2e-15}, {-0.1, 2e-15}, {0.5, 1e-15},
        {-0.5, 1e-15}, {3.0, 1e-15}, {-3.0, 1e-15}, {40.0, 1e-14}, {-40.0, 1e-15},
        {700.0, 1e-13},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << cases[i].x);
        EXPECT_LE(relerr(zexpm1(cases[i].x), double(std::expm1l(cases[i].x))), cases[i].tol);
    }
    EXPECT_EQ(zexpm1(0.0), 0.0);
    EXPECT_EQ(zexpm1(-800.0), -1.0);
    EXPECT_TRUE(std::isnan(zexpm1(std::nan(""))));
    EXPECT_TRUE(g_raised.empty());

    std::mt19937_64 g(testseed() + 2);
    std::uniform_real_distribution<double> d(-0.01, 0.01);
    for (int i = 0; i < 100000; i++) {
        double x = d(g);
        if (relerr(zexpm1(x), double(std::expm1l(x))) > 5 * U) FAIL() << "x=" << x;
    }
}

TEST_F(Elem, Log1pAgainstLibm)
{
    struct Case { double x, tol; };
    const Case cases[] = {
        // Rational branch, |x| <= 0.03125.
        {1e-3, 5 * U}, {-1e-3, 5 * U}, {1e-12, 5 * U}, {-1e-12, 5 * U}, {1e-300, 5 * U},
        {0.03125, 5 * U}, {-0.03125, 5 * U}, {0.03, 5 * U}, {-0.02, 5 * U},
        // log(1 + x): the rounding of 1 + x costs 2^-53 / |log(1 + x)|.
        {0.0313, 4e-15}, {-0.0313, 4e-15}, {0.5, 1e-15}, {-0.5, 1e-15}, {10.0, 1e-15},
        {-0.9, 1e-15}, {1e300, 1e-15}, {-0.999999, 1e-15},  // 1 + x exact for x in [-1, -0.5]
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << cases[i].x);
        EXPECT_LE(relerr(zlog1p(cases[i].x), double(std::log1pl(cases[i].x))), cases[i].tol);
    }
    EXPECT_EQ(zlog1p(0.0), 0.0);
    EXPECT_EQ(zlog1p(-1.0), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(zlog1p(-2.0)));
    EXPECT_TRUE(std::isnan(zlog1p(std::nan(""))));

    std::mt19937_64 g(testseed() + 3);
    std::uniform_real_distribution<double> d(-0.03125, 0.03125);
    for (int i = 0; i < 100000; i++) {
        double x = d(g);
        if (relerr(zlog1p(x), double(std::log1pl(x))) > 5 * U) FAIL() << "x=" << x;
    }
}

}  // namespace
