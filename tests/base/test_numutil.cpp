// Number helpers: zmax, the NaN and missing-value scans, exponent arithmetic
// (zldexp, zfrexp against the C library's ldexp and frexp, signed zeros,
// subnormals, overflow with its raised code), zlog2 and zpowst's statuses.
#include "tests/kvtest.h"
#include "base/znumutil.h"
#include "base/zraise.h"
#include "numeric/zpowst.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
double dbl(uint64_t u) { return std::bit_cast<double>(u); }
const double QNAN = dbl(0x7FF8000000000000ull);   // positive quiet NaN
const double NNAN = dbl(0xFFF8000000000000ull);   // negative NaN, top 16 bits 0xFFF8
const double MISS = dbl(ZMISSBITS);               // the module's missing value
const double MISS2 = dbl(0xFFFF000000000001ull);  // another value with top 16 bits all ones

std::vector<uint32_t> &g_raised = kv::RaiseRecorder::codes();

class NumUtil : public ::testing::Test {
protected:
    kv::RaiseRecorder rec;
};

TEST_F(NumUtil, Max)
{
    struct Case { int a, b, want; };
    const Case cases[] = {{1, 2, 2}, {2, 1, 2}, {-3, -7, -3}, {5, 5, 5}, {INT_MIN, INT_MAX, INT_MAX}, {0, -1, 0}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(zmax(cases[i].a, cases[i].b), cases[i].want) << "case " << i;
}

TEST_F(NumUtil, AnyNanAnyMiss)
{
    struct Case { std::vector<double> x; int64_t n; int nan, miss; };
    const Case cases[] = {
        {{1.0, 2.0, 3.0}, 3, 0, 0},
        {{1.0, QNAN}, 2, 1, 0},         // a positive NaN is not a missing value
        {{NNAN, 1.0}, 2, 1, 0},         // top 16 bits 0xFFF8: not missing
        {{1.0, 2.0, MISS}, 3, 1, 1},    // the module's missing value
        {{MISS2}, 1, 1, 1},
        {{HUGE_VAL, -HUGE_VAL}, 2, 0, 0},
        {{1.0, MISS}, 1, 0, 0},         // only the first n count
        {{MISS}, 0, 0, 0},
        {{-0.0, DBL_MAX, -DBL_MAX, 5e-324}, 4, 0, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        EXPECT_EQ(zanynan(cases[i].x.data(), cases[i].n), cases[i].nan);
        EXPECT_EQ(zanymiss(cases[i].x.data(), cases[i].n), cases[i].miss);
    }
    EXPECT_EQ(zanynan(nullptr, 5), 0);
    EXPECT_EQ(zanymiss(nullptr, 5), 0);
    EXPECT_EQ(zanymiss(&MISS, -1), 0);
}

TEST_F(NumUtil, Ldexp)
{
    // Finite results against the C library's ldexp (exact or rounded once).
    struct Case { double x; int n; };
    const Case cases[] = {
        {1.0, 3}, {-1.5, -2}, {3.0, 0}, {1.0, 1023}, {1.0, -1022}, {0.75, 1024}, {DBL_MAX, -2046},
        {1.0, -1074}, {1.0, -1075}, {1.5, -1074}, {1.75, -1074}, {-1.0, -1060}, {1.0, -2000},
        {5e-324, 1}, {5e-324, 1074}, {5e-324, 2097}, {DBL_MIN / 3, 60}, {DBL_MIN / 3, -3},
        {0.1, INT_MIN}, {-0.1, INT_MIN},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << cases[i].x << " n=" << cases[i].n);
        double want = std::ldexp(cases[i].x, cases[i].n);
        EXPECT_EQ(bits(zldexp(cases[i].x, cases[i].n)), bits(want));
    }
    EXPECT_TRUE(g_raised.empty());
}

TEST_F(NumUtil, LdexpSpecialValues)
{
    // Signed zeros come back unchanged for any n (no overflow for -0 either).
    EXPECT_EQ(bits(zldexp(0.0, 5)), bits(0.0));
    EXPECT_EQ(bits(zldexp(-0.0, 5)), bits(-0.0));
    EXPECT_EQ(bits(zldexp(-0.0, 5000)), bits(-0.0));
    EXPECT_EQ(bits(zldexp(-0.0, INT_MAX)), bits(-0.0));
    // Infinities and NaNs (the missing value too) keep their bits.
    EXPECT_EQ(zldexp(HUGE_VAL, -3), HUGE_VAL);
    EXPECT_EQ(zldexp(-HUGE_VAL, 3), -HUGE_VAL);
    EXPECT_EQ(bits(zldexp(MISS, -1)), ZMISSBITS);
    EXPECT_EQ(bits(zldexp(QNAN, 4)), bits(QNAN));
    EXPECT_TRUE(g_raised.empty());

    // Overflow raises XC_FLT_OVERFLOW once and keeps the sign.
    EXPECT_EQ(zldexp(DBL_MAX, 1), HUGE_VAL);
    EXPECT_EQ(zldexp(-DBL_MAX, 1), -HUGE_VAL);
    EXPECT_EQ(zldexp(1.0, 1024), HUGE_VAL);
    EXPECT_EQ(zldexp(-1.0, INT_MAX), -HUGE_VAL);
    EXPECT_EQ(g_raised, (std::vector<uint32_t>(4, XC_FLT_OVERFLOW)));
}

TEST_F(NumUtil, Frexp)
{
    struct Case { double x, m; int e; };
    const Case cases[] = {
        {8.0, 0.5, 4}, {-3.0, -0.75, 2}, {1.0, 0.5, 1}, {0.5, 0.5, 0}, {0.1, 0.8, -3},
        {DBL_MAX, 1.0 - 0x1p-53, 1024}, {DBL_MIN, 0.5, -1021},
        {5e-324, 0.5, -1073},              // subnormals are normalized
        {3 * 5e-324, 0.75, -1072}, {-DBL_MIN / 4, -0.5, -1023},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(testing::Message() << "case " << i << " x=" << cases[i].x);
        int e = 99, le = 0;
        double m = zfrexp(cases[i].x, &e);
        EXPECT_EQ(m, cases[i].m);
        EXPECT_EQ(e, cases[i].e);
        EXPECT_EQ(m, std::frexp(cases[i].x, &le));
        EXPECT_EQ(e, le);
    }
    int e = 99;
    EXPECT_EQ(bits(zfrexp(0.0, &e)), bits(0.0));
    EXPECT_EQ(e, 0);
    e = 99;
    EXPECT_EQ(bits(zfrexp(-0.0, &e)), bits(-0.0));
    EXPECT_EQ(e, 0);
    e = 99;
    EXPECT_EQ(zfrexp(HUGE_VAL, &e), HUGE_VAL);
    EXPECT_EQ(e, 0);
    e = 99;
    EXPECT_EQ(bits(zfrexp(MISS, &e)), ZMISSBITS);
    EXPECT_EQ(e, 0);
}

TEST_F(NumUtil, Log2)
{
    struct Case { double x, want; };
    const Case cases[] = {
        {8.0, 3.0}, {1.0, 0.0}, {0.5, -1.0}, {1024.0, 10.0}, {0x1p-1022, -1022.0}, {0x1p-1074, -1074.0},
        {0x1p1023, 1023.0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(zlog2(cases[i].x), cases[i].want) << "case " << i;  // exact
    for (double x : {3.0, 10.0, 0.1, 1e300, 1e-300, 1.0000001})
        EXPECT_NEAR(zlog2(x), std::log2(x), 4e-16 * std::fmax(1.0, std::fabs(std::log2(x)))) << "x=" << x;
    EXPECT_EQ(zlog2(0.0), -HUGE_VAL);
    EXPECT_EQ(zlog2(HUGE_VAL), HUGE_VAL);
    EXPECT_TRUE(std::isnan(zlog2(-8.0)));
    EXPECT_TRUE(std::isnan(zlog2(QNAN)));
}

TEST_F(NumUtil, Powst)
{
    const double M = MISS;  // marks "the missing value expected"
    struct Case { double a, b; int st; double want; };
    const Case cases[] = {
        {-8.0, 1.0 / 3.0, ZPOWST_NEG, M},  // negative base, non-integer exponent
        {0.0, -1.0, ZPOWST_DOM, M}, {0.0, 0.0, ZPOWST_DOM, M}, {0.0, 2.0, ZPOWST_OK, 0.0},
        {-2.0, 3.0, ZPOWST_OK, -8.0}, {-2.0, 2.0, ZPOWST_OK, 4.0}, {-2.0, -3.0, ZPOWST_OK, -0.125},
        {2.0, 10.0, ZPOWST_OK, 1024.0}, {-1.5, 3.0, ZPOWST_OK, -3.375}, {7.0, 1.0, ZPOWST_OK, 7.0},
        {-7.0, 1.0, ZPOWST_OK, -7.0}, {5.0, 0.0, ZPOWST_OK, 1.0},
        {1.0, 1e300, ZPOWST_OK, 1.0}, {-1.0, 3.0, ZPOWST_OK, -1.0}, {-1.0, 4.0, ZPOWST_OK, 1.0},
        {-1.0, 0.5, ZPOWST_NEG, M}, {-1.0, 1e300, ZPOWST_NEG, M},  // 1e300 counts as non-integer
        {2.0, 1e155, ZPOWST_OVER, M}, {0.5, 1e155, ZPOWST_OK, 0.0},
        {2.0, -1e155, ZPOWST_OK, 0.0}, {0.5, -1e155, ZPOWST_OVER, M}, {2.0, HUGE_VAL, ZPOWST_OVER, M},
        {2.0, 1024.0, ZPOWST_OVER, M}, {2.0, 1023.0, ZPOWST_OK, 0x1p1023},
        {2.0, -1022.0, ZPOWST_OK, 0.0},  // f <= -708.3964185 gives 0
        {10.0, 308.5, ZPOWST_OVER, M}, {10.0, -400.0, ZPOWST_OK, 0.0}, {HUGE_VAL, 2.0, ZPOWST_OVER, M},
        {HUGE_VAL, -2.0, ZPOWST_OK, 0.0},
        {QNAN, 2.0, ZPOWST_DOM, M}, {2.0, QNAN, ZPOWST_DOM, M}, {MISS, 1.0, ZPOWST_DOM, M},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " a=" << c.a << " b=" << c.b);
        int st = -1;
        double r = zpowst(c.a, c.b, &st);
        EXPECT_EQ(st, c.st);
        if (bits(c.want) == ZMISSBITS) EXPECT_EQ(bits(r), ZMISSBITS);
        else EXPECT_EQ(r, c.want);
    }
    // Rounded results, against the C library: repeated squaring (|f| < 72),
    // zpow's integer powering and its non-integer method.
    struct RCase { double a, b, tol; };
    const RCase rcases[] = {
        {3.0, -2.0, 0x1p-53}, {-3.0, 41.0, 100 * 0x1p-53}, {-3.0, 101.0, 300 * 0x1p-53},
        {1.5, 2.5, 0x1p-52}, {0.3, 10.5, 0x1p-52}, {10.0, -0.37, 0x1p-52},
        {1.0001, -3e6, 2e-9},  // integer powering: error up to about 2 |b| roundings
    };
    for (size_t i = 0; i < sizeof rcases / sizeof rcases[0]; i++) {
        const RCase &c = rcases[i];
        SCOPED_TRACE(testing::Message() << "rcase " << i << " a=" << c.a << " b=" << c.b);
        int st = -1;
        double r = zpowst(c.a, c.b, &st), want = std::pow(c.a, c.b);
        EXPECT_EQ(st, ZPOWST_OK);
        EXPECT_LE(std::fabs(r - want), c.tol * std::fabs(want));
    }
    EXPECT_EQ(zpowst(-2.0, 3.0, nullptr), -8.0);  // the status pointer may be null
    EXPECT_TRUE(g_raised.empty());                // zpowst never raises
}

}  // namespace
