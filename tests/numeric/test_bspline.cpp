// B-spline basis: the rule's edge cases, every row of the reference basis
// table (knot vectors and values computed outside the module: the values by
// a peer's spline design routine on the same knots), and the interval index
// that only moves forward.
#include "tests/kvtest.h"
#include "numeric/zbspline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

struct Basis {
    std::vector<double> out, R, L;
    int res = 0, idx = 0;
};

Basis eval(double x, int d, const std::vector<double> &t, int start)
{
    Basis b;
    b.out.assign(d + 1, -7.0);
    b.R.assign(d > 0 ? d : 1, 0.0);
    b.L.assign(d > 0 ? d : 1, 0.0);
    b.idx = start;
    b.res = zbspline(x, d, int(t.size()), &b.idx, t.data(), b.out.data(), b.R.data(), b.L.data());
    return b;
}

// Knot vectors and degrees of the reference cases, by case name.
struct Case {
    int degree = 0;
    std::vector<double> knots;
};
std::map<std::string, Case> refknots()
{
    std::map<std::string, Case> cs;
    for (auto &r : kv::csvrows(std::string(KV_REFDIR) + "/design_knots.csv")) {
        Case &c = cs[r["case"]];
        c.degree = std::stoi(r["degree"]);
        EXPECT_EQ(size_t(std::stoi(r["pos"])), c.knots.size() + 1) << r["case"];
        c.knots.push_back(std::strtod(r["knot"].c_str(), nullptr));
    }
    return cs;
}

TEST(BSpline, DegreeZeroOnlySearches)
{
    const std::vector<double> t = {0, 1, 2, 3};
    struct { double x; int idx, res; } cases[] = {
        {-1, 0, 0}, {0, 1, 0}, {1.5, 2, 0}, {2.99, 3, 0}, {3, 3, 0}, {9, 3, 1},
    };
    for (auto &c : cases) {
        Basis b = eval(c.x, 0, t, 0);
        EXPECT_EQ(b.out[0], 1.0) << c.x;
        EXPECT_EQ(b.idx, c.idx) << c.x;
        EXPECT_EQ(b.res, c.res) << c.x;
    }
}

TEST(BSpline, LinearHatFunctions)
{
    Basis b = eval(0.25, 1, {0, 1, 2}, 1);
    EXPECT_EQ(b.res, 0);
    EXPECT_EQ(b.idx, 1);
    EXPECT_EQ(b.out[0], 0.75);
    EXPECT_EQ(b.out[1], 0.25);
}

// Cubic splines on the knots -2 -1 0 1 2 3 4 5 6 (range [0, 4]): the four
// values sum to 1 inside; outside the range the basis is the boundary's.
TEST(BSpline, CubicPartitionAndClamping)
{
    const std::vector<double> t = {-2, -1, 0, 1, 2, 3, 4, 5, 6};
    for (double x = 0; x <= 4; x += 0.0625) {
        Basis b = eval(x, 3, t, 3);
        EXPECT_EQ(b.res, 0) << x;
        double s = 0;
        for (double v : b.out) {
            EXPECT_GE(v, 0.0) << x;
            s += v;
        }
        EXPECT_NEAR(s, 1.0, 4e-16) << x;
    }
    Basis lo = eval(-0.5, 3, t, 3), atlo = eval(0, 3, t, 3);
    EXPECT_EQ(lo.res, -1);
    EXPECT_EQ(lo.out, atlo.out);
    Basis hi = eval(4.5, 3, t, 3), athi = eval(4, 3, t, 3);
    EXPECT_EQ(hi.res, 1);
    EXPECT_EQ(hi.idx, 6);
    EXPECT_EQ(hi.out, athi.out);
    // Uniform cubic at a knot: 1/6, 2/3, 1/6, 0.
    Basis k = eval(2, 3, t, 3);
    EXPECT_EQ(k.idx, 5);
    EXPECT_NEAR(k.out[0], 1.0 / 6, 1e-16);
    EXPECT_NEAR(k.out[1], 2.0 / 3, 1e-16);
    EXPECT_NEAR(k.out[2], 1.0 / 6, 1e-16);
    EXPECT_EQ(k.out[3], 0.0);
}

// Every row of the reference table: value to 1e-14; value_bs (the clamped
// vectors, a second peer) to 1e-12. out[k] is column i - d + k.
TEST(BSpline, ReferenceRows)
{
    auto cs = refknots();
    auto rows = kv::csvrows(std::string(KV_REFDIR) + "/design_bspline.csv");
    ASSERT_EQ(rows.size(), 6996u);
    std::string lastkey;
    Basis b;
    size_t nbs = 0;
    for (auto &r : rows) {
        auto it = cs.find(r["case"]);
        ASSERT_NE(it, cs.end()) << r["case"];
        const Case &c = it->second;
        double x = std::strtod(r["x"].c_str(), nullptr);
        std::string key = r["case"] + "/" + r["row"];
        if (key != lastkey) {
            b = eval(x, c.degree, c.knots, c.degree);
            lastkey = key;
        }
        int col = std::stoi(r["col"]) - 1;        // 0-based column of the block
        int k = col - (b.idx - c.degree);
        double got = (k >= 0 && k <= c.degree) ? b.out[k] : 0.0;
        double want = std::strtod(r["value"].c_str(), nullptr);
        EXPECT_NEAR(got, want, 1e-14) << key << " col " << col + 1;
        if (r["value_bs"] != "NA") {
            ++nbs;
            EXPECT_NEAR(got, std::strtod(r["value_bs"].c_str(), nullptr), 1e-12) << key << " col " << col + 1;
        }
    }
    EXPECT_GT(nbs, 1000u);
}

// Over ascending x the index carried from one point to the next gives the
// same basis as a fresh start at d and never moves back; a smaller x after a
// larger one leaves the index where it was.
TEST(BSpline, IndexMovesForwardOnly)
{
    auto cs = refknots();
    for (const char *name : {"eq_d3_q3", "multilevel_s2", "eq_d12_q2", "fulllist_d2"}) {
        const Case &c = cs.at(name);
        double a = c.knots[c.degree - 1], z = c.knots[c.knots.size() - std::max(c.degree, 1)];
        int idx = c.degree, last = idx;
        for (int s = -4; s <= 104; ++s) {
            double x = a + (z - a) * s / 100.0;
            Basis fresh = eval(x, c.degree, c.knots, c.degree);
            Basis carried = eval(x, c.degree, c.knots, idx);
            idx = carried.idx;
            EXPECT_GE(idx, last) << name << " " << x;
            last = idx;
            EXPECT_EQ(carried.idx, fresh.idx) << name << " " << x;
            EXPECT_EQ(carried.out, fresh.out) << name << " " << x;
        }
        Basis back = eval(a, c.degree, c.knots, idx);
        EXPECT_EQ(back.idx, idx) << name;
    }
}

}  // namespace
