// Counting trees: the rank map against an in-order walk, the side weights
// against direct sums over ranks, zcntadd + zcntdrop against the sum over
// ordered pairs of distinct units, the strided walks against a transcription
// of the 0-based walks (bit for bit) and the Fenwick counts against a rank
// tree's sides.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#include "evaluate/zcntree.h"

namespace {

// In-order numbering of the heap-shaped tree of count nodes (1-based positions).
void inorder(int32_t pos, int32_t count, std::vector<int32_t> &out)
{
    if (pos > count) return;
    inorder(2 * pos, count, out);
    out.push_back(pos);
    inorder(2 * pos + 1, count, out);
}

TEST(Cntree, RankMapEqualsInOrderWalk)
{
    for (int32_t count = 1; count <= 17; ++count) {
        std::vector<int32_t> map(2 * count, -7), walk;
        zrktree(count, map.data());
        inorder(1, count, walk);
        ASSERT_EQ(int(walk.size()), count);
        for (int32_t r = 0; r < count; ++r) EXPECT_EQ(map[r], walk[r]) << "count " << count << " rank " << r;
    }
}

TEST(Cntree, RankMapFixedValues)
{
    int32_t m1[2];
    zrktree(1, m1);
    EXPECT_EQ(m1[0], 1);
    int32_t m5[10];
    zrktree(5, m5);
    const int32_t want[5] = {4, 2, 5, 1, 3};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(m5[r], want[r]) << "rank " << r;
}

// Larger and smaller sides of a rank tree equal the direct sums of the
// weights of larger and smaller ranks, and own the weight at the rank.
TEST(Cntree, SidesEqualSumsOverRanks)
{
    const unsigned seed = 20240611u;
    std::printf("seed %u\n", seed);
    std::mt19937 g(seed);
    for (int32_t L = 1; L <= 40; ++L) {
        std::vector<int32_t> map(2 * L);
        zrktree(L, map.data());
        std::vector<double> tree(2 * L, 0.0), w(L, 0.0);
        for (int k = 0; k < 3 * L; ++k) {
            int32_t r = int32_t(g() % L);
            double q = double(g() % 5);
            zcntins(tree.data(), L, map[r] - 1, q);
            w[r] += q;
            if (k % 4 == 3) {  // and take some away again
                int32_t r2 = int32_t(g() % L);
                if (w[r2] >= 1.0) { zcntrem(tree.data(), L, map[r2] - 1, 1.0); w[r2] -= 1.0; }
            }
        }
        for (int32_t r = 0; r < L; ++r) {
            double lo = 0, hi = 0;
            for (int32_t s = 0; s < r; ++s) lo += w[s];
            for (int32_t s = r + 1; s < L; ++s) hi += w[s];
            double sm, lg;
            zcntside(tree.data(), L, map[r] - 1, &sm, &lg);
            EXPECT_EQ(sm, lo) << "L " << L << " rank " << r;
            EXPECT_EQ(lg, hi) << "L " << L << " rank " << r;
            EXPECT_EQ(tree[L + map[r] - 1], w[r]) << "L " << L << " rank " << r;
        }
    }
}

// Sum over ordered pairs of distinct units (a, b) of v(a) q(a) q(b).
double pairsum(const std::vector<double> &val, const std::vector<std::vector<double>> &units)
{
    std::vector<std::pair<double, double>> all;  // (value, weight) per unit
    for (size_t j = 0; j < units.size(); ++j)
        for (double q : units[j]) all.push_back({val[j], q});
    double s = 0;
    for (size_t a = 0; a < all.size(); ++a)
        for (size_t b = 0; b < all.size(); ++b)
            if (a != b) s += all[a].first * all[a].second * all[b].second;
    return s;
}

TEST(Cntree, AddPlusDropEqualsOrderedPairSum)
{
    const unsigned seed = 77031u;
    std::printf("seed %u\n", seed);
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> U(-2.0, 3.0);
    for (int cs = 0; cs < 60; ++cs) {
        int32_t nobs = 1 + int32_t(g() % 12);
        std::vector<double> val(nobs), unitn(nobs), obsw(nobs);
        std::vector<std::vector<double>> units(nobs);
        std::vector<double *> uw(nobs);
        int64_t N = 0;
        for (int32_t j = 0; j < nobs; ++j) {
            val[j] = (cs % 5 == 0 && j % 2) ? 0.0 : U(g);  // some zero values (zcntdrop skips them)
            unitn[j] = double(g() % 4);                    // 0 to 3 units
            for (int k = 0; k < int(unitn[j]); ++k) units[j].push_back(0.25 + U(g) * U(g));
            N += int64_t(unitn[j]);
        }
        for (int32_t j = 0; j < nobs; ++j) uw[j] = units[j].data();
        double want = pairsum(val, units);
        std::vector<double> tree(2 * (N + nobs), 99.0);  // dirty: both routines zero it first
        double got = zcntadd(tree.data(), N, nobs, val.data(), nullptr, uw.data(), unitn.data());
        got += zcntdrop(tree.data(), N, nobs, val.data(), nullptr, uw.data(), unitn.data());
        EXPECT_NEAR(got, want, 1e-12 * (1.0 + std::abs(want))) << "case " << cs;

        // One unit per observation of weight obsw[j] (unitn null).
        std::vector<std::vector<double>> one(nobs);
        for (int32_t j = 0; j < nobs; ++j) { obsw[j] = 0.5 + U(g); one[j] = {obsw[j]}; }
        want = pairsum(val, one);
        got = zcntadd(tree.data(), nobs, nobs, val.data(), obsw.data(), nullptr, nullptr) +
              zcntdrop(tree.data(), nobs, nobs, val.data(), obsw.data(), nullptr, nullptr);
        EXPECT_NEAR(got, want, 1e-12 * (1.0 + std::abs(want))) << "case " << cs << " (one unit each)";
    }
}

// All unit weights 1: the total is the sum over units of v (N - 1).
TEST(Cntree, UnitWeightsOneGiveValueTimesNMinusOne)
{
    const std::vector<double> val = {1.5, -2.0, 0.0, 4.0};
    const std::vector<double> unitn = {2, 1, 3, 1};
    std::vector<std::vector<double>> units = {{1, 1}, {1}, {1, 1, 1}, {1}};
    std::vector<double *> uw;
    for (auto &u : units) uw.push_back(u.data());
    int64_t N = 7;
    std::vector<double> tree(2 * N);
    double got = zcntadd(tree.data(), N, 4, val.data(), nullptr, uw.data(), unitn.data()) +
                 zcntdrop(tree.data(), N, 4, val.data(), nullptr, uw.data(), unitn.data());
    // (2 * 1.5 - 2.0 + 0 + 4.0) * 6 = 5 * 6
    EXPECT_EQ(got, 30.0);
    EXPECT_EQ(zcntadd(tree.data(), 0, 4, val.data(), nullptr, uw.data(), unitn.data()), 0.0);
}

// The walks as first written (0-based, parent (y - 1) / 2), node stride S,
// own weights at own + S u: the transcription the walks of zcntree.h must
// match bit for bit.
template <int S>
void lit_ins(double *t, int64_t own, int64_t u, double w)
{
    t[own + S * u] += w;
    for (;;) {
        t[S * u] += w;
        if (u == 0) break;
        u = (u - 1) / 2;
    }
}
template <int S>
void lit_side(const double *t, int64_t L, int64_t u, double *ps, double *pg)
{
    double s = (2 * u + 1 < L) ? t[S * (2 * u + 1)] : 0.0;
    double g = (2 * u + 2 < L) ? t[S * (2 * u + 2)] : 0.0;
    for (int64_t y = u; y > 0;) {
        int64_t p = (y - 1) / 2;
        if (y & 1) g += t[S * p] - t[S * y];
        else s += t[S * p] - t[S * y];
        y = p;
    }
    *ps = s;
    *pg = g;
}

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Real weights inserted and removed in a random order: every sum, own
// weight and side of the strided walks (the one-array form, S = 2 and S = 6
// at an offset) has the bits of the transcription.
template <int S>
void walks_match(std::mt19937 &g, int64_t off)
{
    std::uniform_real_distribution<double> U(0.0, 3.0);
    for (int64_t L = 1; L <= 70; L += 3) {
        const int64_t own = S == 1 ? L : S / 2;
        std::vector<double> a(size_t(S * L + L + 8), 0.0), b = a;
        std::vector<std::pair<int64_t, double>> in;
        for (int k = 0; k < 4 * L; ++k) {
            if (!in.empty() && g() % 3 == 0) {  // take one out again
                size_t at = g() % in.size();
                auto [u, w] = in[at];
                in.erase(in.begin() + int64_t(at));
                zcntremk<S>(a.data() + off, own, u, w);
                lit_ins<S>(b.data() + off, own, u, -w);
                continue;
            }
            int64_t u = int64_t(g() % uint64_t(L));
            double w = U(g) * U(g);
            in.push_back({u, w});
            zcntinsk<S>(a.data() + off, own, u, w);
            lit_ins<S>(b.data() + off, own, u, w);
        }
        for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(samebits(a[i], b[i])) << "S " << S << " L " << L << " at " << i;
        for (int64_t u = 0; u < L; ++u) {
            double s1, g1, s2, g2, s3, g3;
            zcntsidek<S>(a.data() + off, L, u, &s1, &g1);
            zcntsidenbk<S>(a.data() + off, L, u, &s2, &g2);
            lit_side<S>(b.data() + off, L, u, &s3, &g3);
            EXPECT_TRUE(samebits(s1, s3) && samebits(g1, g3)) << "S " << S << " L " << L << " u " << u;
            EXPECT_TRUE(samebits(s2, s3) && samebits(g2, g3)) << "branch-free, S " << S << " L " << L << " u " << u;
            EXPECT_TRUE(samebits(zcntlargek<S>(a.data() + off, L, u), g3)) << "larger side, S " << S << " L " << L;
        }
    }
}

TEST(Cntree, StridedWalksMatchTheTranscriptionBitForBit)
{
    const unsigned seed = 5150u;
    std::printf("seed %u\n", seed);
    std::mt19937 g(seed);
    walks_match<1>(g, 0);
    walks_match<2>(g, 0);
    walks_match<6>(g, 2);
}

// Whole-number weights: the Fenwick counts give the rank tree's sides and
// own weights exactly, after insertions, a build and removals.
TEST(Cntree, FenwickCountsEqualRankTreeSides)
{
    const unsigned seed = 80211u;
    std::printf("seed %u\n", seed);
    std::mt19937 g(seed);
    for (int32_t L = 1; L <= 60; ++L) {
        std::vector<int32_t> map(2 * L);
        zrktree(L, map.data());
        std::vector<double> tree(2 * L, 0.0), fw(L, 0.0), own(L, 0.0);
        std::vector<int32_t> rk;
        std::vector<double> wt;
        for (int k = 0; k < 3 * L; ++k) {
            rk.push_back(int32_t(g() % L));
            wt.push_back(double(g() % 4));
            zcntins(tree.data(), L, map[rk.back()] - 1, wt.back());
            own[rk.back()] += wt.back();
        }
        fw = own;
        zfwbuild(fw.data(), L);
        double tot = 0;
        for (double w : wt) tot += w;
        for (size_t k = 0; k < rk.size(); k += 2) {  // every other record leaves
            zcntrem(tree.data(), L, map[rk[k]] - 1, wt[k]);
            zfwadd(fw.data(), L, rk[k], -wt[k]);
            own[rk[k]] -= wt[k];
            tot -= wt[k];
            int32_t r = int32_t(g() % L);
            double sm, lg;
            zcntside(tree.data(), L, map[r] - 1, &sm, &lg);
            double fs = zfwbelow(fw.data(), r);
            EXPECT_TRUE(samebits(fs, sm)) << "L " << L << " rank " << r;
            EXPECT_TRUE(samebits(tot - fs - own[r], lg)) << "L " << L << " rank " << r;
            EXPECT_TRUE(samebits(own[r], tree[L + map[r] - 1])) << "L " << L << " rank " << r;
        }
    }
}

}  // namespace
