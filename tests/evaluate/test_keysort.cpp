// The radix sort of (value, position) pairs: the same order as a stable
// comparison sort by value on a table of value sets (random, few distinct
// values, negatives, infinities, values that differ only in their lowest or
// only in their highest bits, a bucket whose parts are large and small,
// sizes 0 to 7*10^4: the narrow digits below 2^16 pairs, the wide ones
// from there), with -0 directly before +0 and NaNs
// at the ends by their sign; the carried word moves with its pair.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>
#include "evaluate/zkeysort.h"

namespace {

std::vector<ZValKey> sorted(std::vector<ZValKey> a)
{
    std::vector<ZValKey> tmp(a.size());
    std::vector<uint32_t> count(ZKEY_NCOUNT, 7u);
    const ZValKey *r = zkeysort(a.data(), tmp.data(), count.data(), int32_t(a.size()));
    return std::vector<ZValKey>(r, r + a.size());
}

std::vector<ZValKey> keys(const std::vector<double> &v)
{
    std::vector<ZValKey> a(v.size());
    for (size_t i = 0; i < v.size(); ++i) a[i] = ZValKey{v[i], int32_t(i), int32_t(3 * i + 1)};
    return a;
}

TEST(Keysort, SameOrderAsAStableSortByValue)
{
    std::mt19937_64 g(31);
    std::normal_distribution<double> nd(0, 1);
    struct Case {
        std::string what;
        std::vector<double> v;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"one", {2.5}});
    cases.push_back({"two descending", {3.0, -1.0}});
    std::vector<double> v;
    for (int i = 0; i < 20000; ++i) v.push_back(nd(g) * 1e3);
    cases.push_back({"random", v});
    v.clear();
    for (int i = 0; i < 20000; ++i) v.push_back(double(int(g() % 7)) - 3.0);
    cases.push_back({"seven values", v});
    v.clear();
    for (int i = 0; i < 5000; ++i) v.push_back(1.0 + double(g() % 64) * std::numeric_limits<double>::epsilon());
    cases.push_back({"lowest bits only", v});
    v.clear();
    for (int i = 0; i < 5000; ++i) v.push_back(std::ldexp(g() % 2 ? 1.0 : -1.0, int(g() % 2000) - 1000));
    cases.push_back({"powers of two of both signs", v});
    // Small buckets (values spread over many binades) with repeated values:
    // the buckets' insertion keeps equal values in their order.
    std::vector<double> pool;
    for (int i = 0; i < 25000; ++i)
        pool.push_back(std::ldexp((g() % 2 ? 1.0 : -1.0) * (1.0 + double(g() % 4096) / 4096.0), int(g() % 1000) - 500));
    v.clear();
    for (int i = 0; i < 70000; ++i) v.push_back(pool[g() % pool.size()]);
    cases.push_back({"repeated values in small buckets, wide digits", v});
    for (int wide : {70000, ZKEY_WIDEFROM}) {
        v.clear();
        for (int i = 0; i < wide; ++i) v.push_back(nd(g) * 1e3);
        cases.push_back({"random, wide digits", v});
        v.clear();
        for (int i = 0; i < wide; ++i) v.push_back(double(int(g() % 7)) - 3.0);
        cases.push_back({"seven values, wide digits", v});
        v.clear();
        for (int i = 0; i < wide; ++i) v.push_back(1.0 + double(g() % 64) * std::numeric_limits<double>::epsilon());
        cases.push_back({"lowest bits only, wide digits", v});
    }
    // A bucket split by its next bits into parts, some of them large (a
    // few values repeated among random ones), some one pair.
    v.clear();
    std::uniform_real_distribution<double> un(1.0, 2.0);
    for (int i = 0; i < 40000; ++i) v.push_back(un(g));
    for (int k = 1; k <= 5; ++k)
        for (int i = 0; i < 300; ++i) v.push_back(1.0 + k / 100.0);
    std::shuffle(v.begin(), v.end(), g);
    cases.push_back({"large parts of a bucket, wide digits", v});
    v.clear();
    const double inf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 70000; ++i) {  // wide digits
        double x[] = {inf, -inf, std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min(),
                      std::numeric_limits<double>::denorm_min(), nd(g)};
        v.push_back(x[g() % 6]);
    }
    cases.push_back({"infinities and extremes", v});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZValKey> want = keys(c.v);
        std::stable_sort(want.begin(), want.end(), [](const ZValKey &a, const ZValKey &b) { return a.v < b.v; });
        std::vector<ZValKey> got = sorted(keys(c.v));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].p, want[i].p) << "at " << i;
            ASSERT_EQ(got[i].x, want[i].x) << "at " << i;
            ASSERT_EQ(std::memcmp(&got[i].v, &want[i].v, sizeof(double)), 0) << "at " << i;
        }
    }
}

TEST(Keysort, SignedZerosAndNaNs)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v = {0.0, 1.0, -0.0, nan, -1.0, -nan, 0.0, -0.0};
    std::vector<ZValKey> got = sorted(keys(v));
    // -NaN, -1, -0 (positions 2, 7), +0 (0, 6), 1, NaN.
    const int32_t want[] = {5, 4, 2, 7, 0, 6, 1, 3};
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i].p, want[i]) << "at " << i;
    // The same eight values 10^4 times over (wide digits): each value's
    // copies together in the same order, each run in position order.
    std::vector<double> many;
    for (int r = 0; r < 10000; ++r) many.insert(many.end(), v.begin(), v.end());
    got = sorted(keys(many));
    ASSERT_EQ(got.size(), many.size());
    size_t at = 0;
    for (int32_t w : {5, 4, 2, 7, 0, 6, 1, 3}) {
        // The copies of -0 (at 2 and 7) make one run, those of +0 (0 and 6) another.
        if (w == 7 || w == 6) continue;
        const int32_t mate = w == 2 ? 7 : w == 0 ? 6 : -1;
        for (int r = 0; r < 10000; ++r) {
            ASSERT_EQ(got[at++].p, 8 * r + w) << "value at " << w << ", copy " << r;
            if (mate >= 0) {
                ASSERT_EQ(got[at++].p, 8 * r + mate) << "value at " << mate << ", copy " << r;
            }
        }
    }
}

}  // namespace
