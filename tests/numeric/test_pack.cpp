// Packed symmetric matrices and vector kernels: every kernel against plain
// long-double loops on random sizes (lengths across the 2/4/8/16 block
// widths, arrays starting off any alignment), the AVX and SSE2 variants
// against each other bit for bit, the lane order of sums written out here,
// the Cholesky row by reconstruction, the BLAS path's exceptions, and the
// edge cases of the layout.
//
// Random tests print their seed; set KV_SEED to replay one.
#include "tests/kvtest.h"
#include "tests/kvseed.h"
#include "numeric/zpack.h"
#include "base/zraise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// EPS is 2^-53. Every error bound below has the form c·(n+k)·EPS·mag, where mag is the sum of the
// absolute values of the terms, so a bound scales with the terms and not with a result that may
// have cancelled.
constexpr double EPS = 0x1p-53;  // unit roundoff of double
// A bit pattern that Symrk1RefusesMissing passes to zsymrk1 as a missing value. It is built with
// bit_cast so the exact bits reach the kernel.
const double MISS = std::bit_cast<double>(0xFFFFD10000000000ull);

// Comparing representations tells -0.0 from 0.0 and compares NaN payloads, where == would not.
// Every bit-for-bit check below uses this.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

uint64_t testseed()
{
    // The static local computes the seed once per process, so every Rng in this file derives from
    // it and one KV_SEED replays all the random tests.
    static uint64_t seed = kvseed("test_pack");
    return seed;
}

// Each test builds its own Rng with a distinct salt, so the tests draw independent streams from
// the one seed.
struct Rng {
    std::mt19937_64 g;
    // The product wraps modulo 2^64. Adding the salt after the multiplication gives each salt its
    // own starting state.
    explicit Rng(uint64_t salt) : g(testseed() * 0x9E3779B97F4A7C15ull + salt) {}
    // Both ends are included, because uniform_int_distribution is closed.
    int len(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
    // Half-open range: lo can be drawn, hi cannot.
    double unif(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g); }
    // Mixed signs and magnitudes over about six decades, so that the order of
    // summation shows in the last bits.
    double wide() { return unif(-1, 1) * std::ldexp(1.0, len(-10, 10)); }
    // n values from wide(), so signs and exponents vary within one vector.
    std::vector<double> vec(int n) {
        std::vector<double> v(n);
        for (auto &x : v) x = wide();
        return v;
    }
};

// The variants this processor runs: SSE2 always, AVX when it is usable.
std::vector<const ZPackKern *> variants()
{
    // SSE2 always comes first and AVX second when present. SymquadAgainstLongDouble relies on this
    // order when it pairs its results.
    std::vector<const ZPackKern *> v{zpackkern(ZPV_SSE2)};
    // zpackkern returns null for AVX when the processor lacks it, so the list then has one entry.
    if (const ZPackKern *k = zpackkern(ZPV_AVX)) v.push_back(k);
    return v;
}

// Lengths across the block widths, then a few random ones.
std::vector<int> lengths(Rng &r)
{
    std::vector<int> n;
    // 0 to 40 covers every remainder of the 8, 4, 2 and 1 steps several times over.
    for (int i = 0; i <= 40; i++) n.push_back(i);
    for (int i : {63, 64, 65, 127, 128, 129, 255, 1000, 1001, 1023}) n.push_back(i);
    // Twenty random lengths in [41, 3000], different on each seed.
    for (int i = 0; i < 20; i++) n.push_back(r.len(41, 3000));
    return n;
}

// A copy of v starting 'off' doubles into a fresh block (off = 0 .. 3 moves
// the start across 8-, 16- and 32-byte boundaries).
struct Shifted {
    // Four spare doubles, so an offset of up to 3 plus n elements fits. The padding stays zero.
    std::vector<double> buf;
    double *p;
    // Each step of off moves p by 8 bytes, so offsets 0 to 3 place the data at every phase of a
    // 32-byte boundary.
    Shifted(const std::vector<double> &v, int off) : buf(v.size() + 4, 0.0), p(buf.data() + off) {
        std::copy(v.begin(), v.end(), p);
    }
};

// The lane order of zpack.h, written out independently.
double lanesum(const std::vector<double> &p)
{
    // Eight running lane sums over the full blocks of 8, then the tails of 4, 2 and 1. For n = 15:
    // one block, then 4 elements, 2 elements and 1 element.
    int n = (int)p.size(), k = 0;
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (; k + 8 <= n; k += 8)
        for (int l = 0; l < 8; l++) s[l] = s[l] + p[k + l];
    // Lanes l and l+4 are combined first, then the even pairs with the odd pairs. Floating
    // addition is not associative, so any other grouping can change the last bits.
    double r = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
    // A tail of 4 adds (p0+p2)+(p1+p3) as one value to r, not element by element.
    if (n - k >= 4) r = r + ((p[k] + p[k + 2]) + (p[k + 1] + p[k + 3])), k += 4;
    if (n - k >= 2) r = r + (p[k] + p[k + 1]), k += 2;
    if (n - k >= 1) r = r + p[k];
    return r;
}

// Packed random symmetric matrix of order n.
std::vector<double> randpacked(Rng &r, int n)
{
    // Rows of the lower triangle one after another, diagonal included. All entries are random, so
    // the matrix need not be positive definite.
    std::vector<double> a(n * (n + 1) / 2);
    for (auto &x : a) x = r.wide();
    return a;
}

double sym(const std::vector<double> &a, int i, int j)
{
    // Row i starts at i(i+1)/2. For (2,1) that is 1 + 3 = 4, and j > i swaps the indices, which
    // gives symmetry.
    return i >= j ? a[j + i * (i + 1) / 2] : a[i + j * (j + 1) / 2];
}

// ------------------------------------------------------------------ layout
TEST(Pack, IndexHandCases)
{
    // (4,2) gives 2 + 4·5/2 = 12. For (46340,0), i(i+1) = 2147441940 is still below 2^31 - 1, so
    // the product fits in an int before halving and the result is 1073720970.
    struct Case { int i, j, want; } cases[] = {
        {2, 1, 4}, {1, 2, 4}, {0, 0, 0}, {3, 3, 9}, {3, 0, 6}, {0, 3, 6}, {4, 2, 12}, {46340, 0, 1073720970},
    };
    for (size_t c = 0; c < std::size(cases); c++)
        EXPECT_EQ(zpackidx(cases[c].i, cases[c].j), cases[c].want) << "case " << c;
}

TEST(Pack, IndexCoversTriangleOnce)
{
    const int n = 30;
    std::vector<int> seen(n * (n + 1) / 2, 0);
    int expect = 0;
    // Walking (i, j) with j ≤ i in row order must give 0, 1, 2, … with no gaps, and the transposed
    // index must give the same position.
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            int p = zpackidx(i, j);
            ASSERT_EQ(p, expect++) << "row " << i << " col " << j;  // rows one after another
            ASSERT_EQ(zpackidx(j, i), p);
            seen[p]++;
        }
    // Each position is hit exactly once, so no two cells of the triangle share storage.
    for (size_t p = 0; p < seen.size(); p++) EXPECT_EQ(seen[p], 1) << "position " << p;
}

TEST(Pack, VariantChoice)
{
    // Fills the processor feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    ASSERT_NE(zpackkern(ZPV_SSE2), nullptr);
    ASSERT_NE(zpackkern(ZPV_AUTO), nullptr);
    bool bavx = __builtin_cpu_supports("avx");
    // The AVX entry is present exactly when the processor reports AVX, and AUTO picks AVX in that
    // case and SSE2 otherwise.
    EXPECT_EQ(zpackkern(ZPV_AVX) != nullptr, bavx);
    EXPECT_STREQ(zpackkern(ZPV_AUTO)->name, bavx ? "avx" : "sse2");
    if (!bavx) std::printf("test_pack: no AVX here, only the SSE2 variant is exercised\n");
}

// ------------------------------------------------------------------ dot
TEST(Pack, DotAgainstLongDoubleAndLaneOrder)
{
    Rng r(1);
    auto kv = variants();
    for (int n : lengths(r)) {
        auto x = r.vec(n), y = r.vec(n);
        // exact is the long double sum of the products; mag is the sum of their magnitudes, for
        // the error bound.
        long double exact = 0, mag = 0;
        std::vector<double> prod(n);
        for (int k = 0; k < n; k++) {
            exact += (long double)x[k] * y[k];
            mag += std::fabs((long double)x[k] * y[k]);
            // Products rounded to double, for the lane-order check.
            prod[k] = x[k] * y[k];
        }
        double got = zdot(x.data(), y.data(), n);
        EXPECT_LE(std::fabs((long double)got - exact), 2 * (n + 1) * EPS * mag) << "n " << n;
        // Bit equality with lanesum of the rounded products requires zdot to round each product to
        // double and to add them in lanesum's order.
        EXPECT_EQ(bits(got), bits(lanesum(prod))) << "lane order, n " << n;
        for (auto *k : kv)
            for (int off = 0; off < 4; off++) {
                // The offsets off and 3 - off misalign x and y differently, so the kernels cannot
                // assume the two arrays share an alignment.
                Shifted sx(x, off), sy(y, 3 - off);
                EXPECT_EQ(bits(k->dot(sx.p, sy.p, n)), bits(got)) << k->name << " n " << n << " off " << off;
            }
    }
}

TEST(Pack, DotOrderShowsInCancellation)
{
    // x = (2^53, 1 x 7, -2^53), y = 1. Lanes: s0 = 2^53, s1..s7 = 1;
    // ((2^53 + 1) + (1 + 1)) + ((1 + 1) + (1 + 1)) = (2^53 + 2) + 4 (2^53 + 1
    // rounds to 2^53), then the tail -2^53 leaves 6. Adding in sequence would
    // give 0, the exact sum is 7.
    std::vector<double> x = {0x1p53, 1, 1, 1, 1, 1, 1, 1, -0x1p53}, y(9, 1.0);
    EXPECT_EQ(zdot(x.data(), y.data(), 9), 6.0);
    // With y all ones the products equal x, so lanesum(x) traces the same arithmetic as the
    // comment above.
    EXPECT_EQ(lanesum(x), 6.0);
    for (auto *k : variants()) EXPECT_EQ(k->dot(x.data(), y.data(), 9), 6.0) << k->name;
}

// ------------------------------------------------------------------ scaling
TEST(Pack, VscaleExactAndInPlace)
{
    Rng r(2);
    for (auto *k : variants())
        for (int n : lengths(r)) {
            auto x = r.vec(n);
            double a = r.wide();
            // off takes only 0 and 3: aligned and the farthest misalignment.
            for (int off = 0; off < 4; off += 3) {
                Shifted sx(x, off);
                // One sentinel past n catches a write beyond the length.
                std::vector<double> y(n + 1, 7.0);
                k->vscale(y.data(), sx.p, n, a);
                // Each output is a single rounded product, so every variant must match a·x[i] bit
                // for bit.
                for (int i = 0; i < n; i++) ASSERT_EQ(bits(y[i]), bits(a * x[i])) << k->name << " n " << n << " i " << i;
                ASSERT_EQ(y[n], 7.0) << "wrote past n";
                k->vscale(sx.p, sx.p, n, a);  // y may be x
                for (int i = 0; i < n; i++) ASSERT_EQ(bits(sx.p[i]), bits(a * x[i])) << k->name << " in place n " << n;
            }
        }
    double v[3] = {1, 2, 3};
    // n of 0 and of -2 must write nothing: v keeps its first value.
    zvscale(v, v, 0, 5.0);
    zvscale(v, v, -2, 5.0);
    EXPECT_EQ(v[0], 1.0);
}

// ------------------------------------------------------------------ matrix product
TEST(Pack, MatmulAgainstSequentialSum)
{
    Rng r(3);
    auto kv = variants();
    struct Dim { int m, p, q; };
    // Zero sizes: with p = 0 every C element must be +0.0, the starting value of s. With m or q =
    // 0 nothing is written, and the sentinel at index 0 must stay -1.
    std::vector<Dim> dims = {{1, 1, 1}, {3, 0, 5}, {0, 4, 4}, {2, 3, 0}, {5, 7, 17}, {37, 19, 41}, {4, 33, 16}};
    for (int i = 0; i < 30; i++) dims.push_back({r.len(1, 12), r.len(1, 40), r.len(1, 40)});
    for (size_t c = 0; c < dims.size(); c++) {
        auto [m, p, q] = dims[c];
        auto A = r.vec(m * p), B = r.vec(p * q);
        for (auto *k : kv) {
            // m·q elements plus one sentinel, all prefilled with -1, so an unwritten element fails
            // the bit check.
            std::vector<double> C(m * q + 1, -1.0);
            k->matmul(C.data(), A.data(), B.data(), m, p, q);
            for (int i = 0; i < m; i++)
                for (int j = 0; j < q; j++) {
                    double s = 0.0;  // the order the routine header states
                    long double e = 0, mag = 0;
                    for (int l = 0; l < p; l++) {
                        s += A[i * p + l] * B[l * q + j];
                        e += (long double)A[i * p + l] * B[l * q + j];
                        mag += std::fabs((long double)A[i * p + l] * B[l * q + j]);
                    }
                    double got = C[i * q + j];
                    // Bit equality pins the kernel to the plain left-to-right sum over l for each
                    // element.
                    ASSERT_EQ(bits(got), bits(s)) << k->name << " case " << c << " (" << i << "," << j << ")";
                    // Also within 2(p+1)·EPS·mag of the long double sum, which guards the
                    // reference loop itself.
                    ASSERT_LE(std::fabs(got - e), 2 * (p + 1) * EPS * mag) << "case " << c;
                }
            EXPECT_EQ(C[m * q], -1.0) << "case " << c << ": wrote past the product";
        }
    }
}

// ------------------------------------------------------------------ quadratic forms
TEST(Pack, SymquadAgainstLongDouble)
{
    Rng r(4);
    auto kv = variants();
    std::vector<int> ns = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 33};
    for (int i = 0; i < 12; i++) ns.push_back(r.len(1, 90));
    for (size_t c = 0; c < ns.size(); c++) {
        // kk cycles from 1 to 5 across the cases, so every n meets several block counts.
        int n = ns[c], kk = 1 + (int)(c % 5);
        auto A = randpacked(r, n);
        auto X = r.vec(n * kk);
        // The kk × kk result X A X' is symmetric and stored packed.
        int nout = kk * (kk + 1) / 2;
        // Random prior contents: accum = 1 must add to them, accum = 0 must overwrite them.
        auto pre = r.vec(nout);
        std::vector<std::vector<double>> results;
        for (auto *k : kv)
            for (int accum = 0; accum <= 1; accum++) {
                // work holds n values (SymquadSingleVectorHand finds A x left there). work[n] is a
                // sentinel.
                std::vector<double> out = pre, work(n + 1, 0.0);
                work[n] = 99.0;
                k->symquad(A.data(), n, X.data(), kk, out.data(), work.data(), accum);
                ASSERT_EQ(work[n], 99.0) << "case " << c << ": work past n";
                for (int i = 0; i < kk; i++)
                    for (int l = 0; l <= i; l++) {
                        long double e = 0, mag = 0;
                        for (int a = 0; a < n; a++)
                            for (int b = 0; b < n; b++) {
                                // Vector l occupies X[l·n] to X[l·n + n - 1]. Entry (i, l) is x_l'
                                // A x_i.
                                long double t = (long double)X[l * n + a] * sym(A, a, b) * X[i * n + b];
                                e += t;
                                mag += std::fabs(t);
                            }
                        // Packed position of (i, l), with l ≤ i.
                        int pos = l + i * (i + 1) / 2;
                        double base = accum ? pre[pos] : 0.0;
                        long double err = std::fabs((long double)out[pos] - base - e);
                        // 4(n+2)·EPS·mag covers the two products and the sum; the 2·EPS term
                        // covers the final addition to base.
                        ASSERT_LE(err, 4 * (n + 2) * EPS * mag + 2 * EPS * std::fabs(base + e))
                            << k->name << " case " << c << " n " << n << " (" << i << "," << l << ") accum " << accum;
                    }
                results.push_back(out);
            }
        // Results are stored as SSE2 accum 0, SSE2 accum 1, AVX accum 0, AVX accum 1. Comparing
        // index v with v % 2 checks AVX against SSE2 for the same accum flag; with SSE2 only, the
        // loop does not run.
        for (size_t v = 2; v < results.size(); v++)
            for (int p = 0; p < nout; p++)
                ASSERT_EQ(bits(results[v][p]), bits(results[v % 2][p])) << "variants differ, case " << c << " pos " << p;
    }
}

TEST(Pack, SymquadSingleVectorHand)
{
    // A = [[2, 1], [1, 3]] packed (2, 1, 3); x = (1, 2): x'Ax = 2 + 4 + 12 = 18.
    double A[3] = {2, 1, 3}, x[2] = {1, 2}, work[2];
    for (auto *k : variants()) {
        double out = 5;
        k->symquad(A, 2, x, 1, &out, work, 0);
        EXPECT_EQ(out, 18.0) << k->name;
        // accum = 1 adds the new 18 to the 18 already in out.
        k->symquad(A, 2, x, 1, &out, work, 1);
        EXPECT_EQ(out, 36.0) << k->name << " accumulated";
        EXPECT_EQ(work[0], 4.0);  // A x = (4, 7)
        EXPECT_EQ(work[1], 7.0);
    }
}

// ------------------------------------------------------------------ Cholesky rows
// Factor the packed matrix a row by row with zcholrow; returns the results.
std::vector<int> cholbyrows(std::vector<double> &L, const std::vector<double> &a, int n, double tolrel)
{
    std::vector<int> rc;
    // Rows not yet copied stay NaN, so a read of a later row would show up in the result.
    L.assign(a.size(), std::nan(""));
    for (int i = 0; i < n; i++) {
        // Row i of a is copied into place before zcholrow(i, …) factors it against rows 0 to i-1,
        // which are already factored in L.
        std::copy(a.begin() + i * (i + 1) / 2, a.begin() + (i + 1) * (i + 2) / 2, L.begin() + i * (i + 1) / 2);
        // The tolerance is tolrel times the original diagonal a_ii, so it is relative to each row.
        rc.push_back(zcholrow(i, L.data(), tolrel * a[i + i * (i + 1) / 2]));
    }
    return rc;
}

TEST(Pack, CholrowReconstructs)
{
    Rng r(5);
    std::vector<int> ns = {1, 2, 3, 8, 9, 17};
    for (int i = 0; i < 10; i++) ns.push_back(r.len(1, 60));
    for (size_t c = 0; c < ns.size(); c++) {
        // n random vectors in p = n + 3 dimensions: a = M M' is positive definite except on a set
        // of probability zero.
        int n = ns[c], p = n + 3;
        std::vector<double> M(n * p);
        for (auto &v : M) v = r.unif(-1, 1);
        std::vector<double> a(n * (n + 1) / 2);
        double amax = 0;
        for (int i = 0; i < n; i++)
            for (int j = 0; j <= i; j++) {
                long double s = 0;
                for (int l = 0; l < p; l++) s += (long double)M[i * p + l] * M[j * p + l];
                // Summed in long double and rounded once, so a is symmetric to the last bit.
                a[j + i * (i + 1) / 2] = (double)s;
                amax = std::max(amax, std::fabs((double)s));
            }
        std::vector<double> L;
        // A tolerance of 0 with a positive definite matrix: every row must return 1.
        auto rc = cholbyrows(L, a, n, 0.0);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(rc[i], 1) << "case " << c << " row " << i;
            ASSERT_GT(L[i + i * (i + 1) / 2], 0.0) << "case " << c << " row " << i;
            for (int j = 0; j <= i; j++) {
                long double s = 0;
                // (L L')_{ij} is the sum over l ≤ j of L_il L_jl.
                for (int l = 0; l <= j; l++) s += (long double)L[l + i * (i + 1) / 2] * L[l + j * (j + 1) / 2];
                // 8(n+2)·EPS·amax is an absolute bound, since the entries of a vary in size.
                ASSERT_LE(std::fabs(s - a[j + i * (i + 1) / 2]), 8 * (n + 2) * EPS * amax)
                    << "case " << c << " n " << n << " (" << i << "," << j << ")";
            }
        }
    }
}

TEST(Pack, CholrowHandCases)
{
    struct Case {
        int n;
        std::vector<double> a;     // packed matrix
        double tol;
        std::vector<double> want;  // packed factor
        std::vector<int> rc;
    } cases[] = {
        {1, {4}, 0, {2}, {1}},
        {1, {4}, 4, {0}, {0}},        // a difference at the tolerance drops the pivot
        {1, {4}, 3.999, {2}, {1}},
        {1, {-1}, 0, {0}, {0}},
        // [[4, 2], [2, 10]]: l10 = 2/2 = 1, l11 = sqrt(10 - 1) = 3
        {2, {4, 2, 10}, 0, {2, 1, 3}, {1, 1}},
        // a zero pivot gives zeros below it: l10 = 0, l11 = sqrt(4 - 0) = 2
        {2, {0, 3, 4}, 0, {0, 0, 2}, {0, 1}},
        // [[1,1,2],[1,1,2],[2,2,5]]: row 1 repeats row 0 -> l11 = 0 (dropped), l21 = 0,
        // l20 = 2, l22 = sqrt(5 - 4) = 1
        {3, {1, 1, 1, 2, 2, 5}, 0, {1, 1, 0, 2, 0, 1}, {1, 0, 1}},
    };
    // The same row-by-row driver as cholbyrows, but k.tol is passed as an absolute tolerance.
    for (size_t c = 0; c < std::size(cases); c++) {
        auto &k = cases[c];
        std::vector<double> L(k.a.size());
        std::vector<int> rc;
        for (int i = 0; i < k.n; i++) {
            std::copy(k.a.begin() + i * (i + 1) / 2, k.a.begin() + (i + 1) * (i + 2) / 2, L.begin() + i * (i + 1) / 2);
            rc.push_back(zcholrow(i, L.data(), k.tol));
        }
        EXPECT_EQ(rc, k.rc) << "case " << c;
        // Exact equality holds because every expected value, such as sqrt(9) = 3, is exact in
        // double.
        for (size_t p = 0; p < L.size(); p++) EXPECT_EQ(L[p], k.want[p]) << "case " << c << " pos " << p;
    }
}

TEST(Pack, CholrowRankDeficientKeepsOffDiagonal)
{
    // A = B B' with B 5 x 3: rank 3, so two pivots drop at a relative
    // tolerance; the kept values still reproduce A off the dropped diagonals.
    Rng r(6);
    const int n = 5, p = 3;
    std::vector<double> B(n * p);
    for (auto &v : B) v = r.unif(-1, 1);
    // Row 3 is exactly row 0 plus row 1, so it lies in the span of the earlier rows.
    for (int l = 0; l < p; l++) B[3 * p + l] = B[0 * p + l] + B[1 * p + l];  // row 3 = row 0 + row 1
    std::vector<double> a(n * (n + 1) / 2);
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            long double s = 0;
            for (int l = 0; l < p; l++) s += (long double)B[i * p + l] * B[j * p + l];
            a[j + i * (i + 1) / 2] = (double)s;
        }
    std::vector<double> L;
    // cholbyrows multiplies this relative tolerance by each a_ii.
    auto rc = cholbyrows(L, a, n, 1.110223024625157e-9);
    int kept = 0;
    for (int v : rc) kept += v;
    EXPECT_EQ(kept, 3);
    EXPECT_EQ(rc[3], 0);
    // Packed position 3 + 6 = 9 is L(3,3): the dropped pivot is zero.
    EXPECT_EQ(L[3 + 3 * 4 / 2], 0.0);
    double amax = 0;
    for (double v : a) amax = std::max(amax, std::fabs(v));
    // Only off-diagonal entries are checked: the dropped diagonals are zero and do not reproduce
    // a.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++) {
            long double s = 0;
            for (int l = 0; l <= j; l++) s += (long double)L[l + i * (i + 1) / 2] * L[l + j * (j + 1) / 2];
            EXPECT_NEAR((double)s, a[j + i * (i + 1) / 2], 1e-6 * amax) << "(" << i << "," << j << ")";
        }
}

// ------------------------------------------------------------------ rank-one update
TEST(Pack, Symrk1AgainstLongDouble)
{
    Rng r(7);
    std::vector<int> ns = {1, 2, 3, 4, 9, 16, 17, 40};
    for (int i = 0; i < 10; i++) ns.push_back(r.len(1, 120));
    for (size_t c = 0; c < ns.size(); c++) {
        int n = ns[c];
        auto v = r.vec(n);
        // Every third element is zero, v[0] included.
        for (int i = 0; i < n; i += 3) v[i] = 0.0;  // rows with v_i = 0 are skipped
        double w = r.unif(0.1, 3);
        auto A0 = randpacked(r, n), A = A0;
        // 1 means the update was done: v and w are clean here.
        ASSERT_EQ(zsymrk1(v.data(), n, w, A.data()), 1) << "case " << c;
        for (int i = 0; i < n; i++)
            for (int j = 0; j <= i; j++) {
                int p = j + i * (i + 1) / 2;
                // Rows with v_i = 0 must keep their bits. Entries (i, j) with v_j = 0 and v_i ≠ 0
                // are still checked against the formula, which adds zero there.
                if (v[i] == 0) {
                    ASSERT_EQ(bits(A[p]), bits(A0[p])) << "case " << c << ": skipped row " << i << " changed";
                    continue;
                }
                long double e = A0[p] + (long double)w * v[i] * v[j];
                long double mag = std::fabs((long double)A0[p]) + std::fabs((long double)w * v[i] * v[j]);
                // 4·EPS·mag covers the product w·v_i·v_j and the addition.
                ASSERT_LE(std::fabs(A[p] - e), 4 * EPS * mag) << "case " << c << " (" << i << "," << j << ")";
            }
    }
}

TEST(Pack, Symrk1RefusesMissing)
{
    const double negnan = std::bit_cast<double>(0xFFFF000000000001ull);  // top 16 bits ones
    // at = -1 leaves v clean, so only w varies. Every listed w other than the last is refused.
    struct Case { const char *what; int at; double val; double w; int want; } cases[] = {
        {"missing first", 0, MISS, 1.0, 0},
        {"missing middle", 2, MISS, 1.0, 0},
        {"missing last", 4, MISS, 1.0, 0},
        {"negative NaN in v", 3, negnan, 1.0, 0},
        {"w missing", -1, 0, MISS, 0},
        {"w negative NaN", -1, 0, negnan, 0},
        {"w zero", -1, 0, 0.0, 0},
        {"w minus zero", -1, 0, -0.0, 0},
        {"clean", -1, 0, 2.0, 1},
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        double v[5] = {1, 2, 3, 4, 5};
        if (cases[c].at >= 0) v[cases[c].at] = cases[c].val;
        double A[15];
        // Distinct values p + 0.5, so any write on a refused call is visible.
        for (int p = 0; p < 15; p++) A[p] = p + 0.5;
        EXPECT_EQ(zsymrk1(v, 5, cases[c].w, A), cases[c].want) << "case " << c << " " << cases[c].what;
        if (cases[c].want == 0)
            for (int p = 0; p < 15; p++) EXPECT_EQ(A[p], p + 0.5) << "case " << c << " pos " << p;
        else
            EXPECT_EQ(A[14], 14.5 + 2 * 25) << "case " << c;  // A(4,4) + w v4 v4
    }
    // Only the top-16-bit rule counts: +inf and a positive NaN are not missing.
    double v[2] = {std::numeric_limits<double>::infinity(), 1}, A[3] = {0, 0, 0};
    EXPECT_EQ(zsymrk1(v, 2, 1.0, A), 1);
}

// ------------------------------------------------------------------ axpy rows
std::vector<uint32_t> &g_raised = kv::RaiseRecorder::codes();

TEST(Pack, AxpyOutOfPlaceExact)
{
    Rng r(8);
    for (auto *k : variants())
        for (int n : lengths(r)) {
            auto x = r.vec(n), y0 = r.vec(n);
            double a = r.wide();
            std::vector<double> y(n + 1, 3.0);
            // The offset n % 4 changes the alignment of x with the length.
            Shifted sx(x, n % 4);
            k->axpyrow(y.data(), y0.data(), sx.p, n, a);
            // Out of place, each element is a·x[i] + y0[i] in double and must match bit for bit.
            // y[n] = 3 is the sentinel.
            for (int i = 0; i < n; i++) ASSERT_EQ(bits(y[i]), bits(a * x[i] + y0[i])) << k->name << " n " << n << " i " << i;
            ASSERT_EQ(y[n], 3.0);
            // a = 0 copies y0 exactly, whatever x holds
            std::vector<double> xn(n, std::nan("")), yc(n, 1.0);
            // With a = 0 and NaN in x, computing a·x + y0 would give NaN. Bit equality, including
            // -0.0 at y0[0], requires a copy.
            if (n > 0) y0[0] = -0.0;
            k->axpyrow(yc.data(), y0.data(), xn.data(), n, 0.0);
            for (int i = 0; i < n; i++) ASSERT_EQ(bits(yc[i]), bits(y0[i])) << k->name << " copy n " << n;
        }
}

TEST(Pack, AxpyInPlace)
{
    Rng r(9);
    for (auto *k : variants())
        for (int n : lengths(r)) {
            auto x = r.vec(n), y0 = r.vec(n), y = y0;
            double a = r.wide();
            // In place, results are held only to one rounding of each term, except n ≤ 2, which
            // must equal the plain expression bit for bit.
            k->axpyrow(y.data(), y.data(), x.data(), n, a);
            for (int i = 0; i < n; i++) {
                long double e = y0[i] + (long double)a * x[i];
                long double mag = std::fabs((long double)y0[i]) + std::fabs((long double)a * x[i]);
                ASSERT_LE(std::fabs(y[i] - e), 2 * EPS * mag) << k->name << " n " << n << " i " << i;
                if (n <= 2) { ASSERT_EQ(bits(y[i]), bits(y0[i] + a * x[i])) << "inline n " << n; }
            }
            // a = 0 in place changes nothing, even with NaNs in x
            std::vector<double> xn(n, std::nan("")), yk = y0;
            // a = 0 in place must leave y untouched, even with NaN in x.
            k->axpyrow(yk.data(), yk.data(), xn.data(), n, 0.0);
            for (int i = 0; i < n; i++) ASSERT_EQ(bits(yk[i]), bits(y0[i]));
        }
}

TEST(Pack, AxpyInPlaceRaisesFirstFlag)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double big = 1e308;
    struct Case {
        const char *what;
        int n;
        std::vector<double> y, x;
        double a;
        bool predivzero;            // a division-by-zero flag raised before the call
        std::vector<uint32_t> want;
    } cases[] = {
        {"clean", 5, {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, 2.0, false, {}},
        {"overflow", 5, {big, 0, 0, 0, 0}, {big, 0, 0, 0, 0}, 2.0, false, {XC_FLT_OVERFLOW}},
        {"invalid", 3, {inf, 0, 0}, {-inf, 0, 0}, 1.0, false, {XC_FLT_INVALID}},
        {"overflow before invalid", 4, {0, inf, big, 0}, {0, -inf, big, 0}, 1.0, false, {XC_FLT_OVERFLOW}},
        {"stale flag cleared first", 3, {1, 2, 3}, {1, 2, 3}, 1.0, true, {}},
        // n = 1 and 2 are done inline, outside the BLAS regime: nothing is raised
        {"inline n 1", 1, {big}, {big}, 2.0, false, {}},
        {"inline n 2", 2, {0, big}, {0, big}, 2.0, false, {}},
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        auto &k = cases[c];
        for (auto *kern : variants()) {
            // g_raised refers to kv::RaiseRecorder::codes(). The checks read it while cap is
            // alive.
            kv::RaiseRecorder cap;
            // Each variant starts with no flags, so one run cannot affect the next.
            feclearexcept(FE_ALL_EXCEPT);
            if (k.predivzero) {
                // volatile keeps the division at run time, so FE_DIVBYZERO is really set before
                // the call.
                volatile double zero = 0.0, one = 1.0;
                volatile double q = one / zero;
                (void)q;
                ASSERT_TRUE(fetestexcept(FE_DIVBYZERO));
            }
            auto y = k.y;
            kern->axpyrow(y.data(), y.data(), k.x.data(), k.n, k.a);
            // Only one code is recorded. With both an overflow and an invalid operation, overflow
            // is reported, though the invalid element comes first; a flag set before the call
            // raises nothing.
            EXPECT_EQ(g_raised, k.want) << kern->name << " case " << c << " " << k.what;
            // For n > 2 the call leaves none of the three flags set, including the one set before
            // it.
            if (k.n > 2) { EXPECT_EQ(fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID), 0) << "flags left, case " << c; }
        }
    }
    // Clears the flags so the tests that follow start clean.
    feclearexcept(FE_ALL_EXCEPT);
}

TEST(Pack, AxpyInPlaceLongRowSeesFlag)
{
    // Longer than the BLAS's threading threshold: the overflow in the last
    // element is still seen, once.
    const int n = 30001;
    std::vector<double> y(n, 1.0), x(n, 1.0);
    // Only the last element overflows: 1e308 + 1e308.
    y[n - 1] = x[n - 1] = 1e308;
    kv::RaiseRecorder cap;
    zaxpyrow(y.data(), y.data(), x.data(), n, 1.0);
    EXPECT_EQ(g_raised, std::vector<uint32_t>{XC_FLT_OVERFLOW});
    // The elements before it are still computed: 1 + 1 = 2.
    EXPECT_EQ(y[0], 2.0);
    EXPECT_TRUE(std::isinf(y[n - 1]));
}

TEST(Pack, AxpyInPlaceHand)
{
    double y = 3, x = 5;
    zaxpyrow(&y, &y, &x, 1, 2.0);  // 3 + 2 * 5
    EXPECT_EQ(y, 13.0);
    double yy[3] = {1, 1, 1}, xx[3] = {1, 2, 3};
    // n of 0 and of -1 leave yy unchanged.
    zaxpyrow(yy, yy, xx, 0, 2.0);
    zaxpyrow(yy, yy, xx, -1, 2.0);
    EXPECT_EQ(yy[0], 1.0);
    // 1 + 0.5·3 = 2.5.
    zaxpyrow(yy, yy, xx, 3, 0.5);
    EXPECT_EQ(yy[2], 2.5);
}

// ------------------------------------------------------------------ largest element, norms
TEST(Pack, AmaxCases)
{
    const double nan = std::nan("");
    // blas marks the cases with stride 1 that are also run through zamax, which has no stride
    // argument.
    struct Case { std::vector<double> x; int stride, n; double want; bool blas; } cases[] = {
        {{3, -7, 7, 2}, 1, 4, 7, true},
        {{3, -7, 7, 2}, 2, 2, 7, false},       // x0, x2
        {{3, -7, 1, 2}, 2, 2, 3, false},
        {{-1, 9, 9, -4, 5, 9, 2}, 3, 3, 4, false},  // x0, x3, x6
        {{1, nan, 3}, 1, 3, 3, false},          // a later NaN is not taken (the BLAS has its own rule)
        {{-2.5}, 5, 1, 2.5, true},
        {{0, -0.0}, 1, 2, 0, true},
        {{1, -4, 4, 2}, 1, 3, 4, true},
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        auto &k = cases[c];
        // The largest |x| over x[0], x[stride], and so on. In the stride 3 case: |−1|, |−4|, |2|
        // gives 4.
        EXPECT_EQ(zamaxinc(k.x.data(), k.stride, k.n), k.want) << "case " << c;
        if (k.blas) { EXPECT_EQ(zamax(k.x.data(), k.n), k.want) << "case " << c; }
    }
    // n <= 0 reads nothing
    EXPECT_EQ(zamaxinc(nullptr, 1, 0), 0.0);
    // With n ≤ 0 a null pointer is passed, and 0 must come back.
    EXPECT_EQ(zamaxinc(nullptr, 3, -2), 0.0);
    EXPECT_EQ(zamax(nullptr, 0), 0.0);
    EXPECT_EQ(zamax(nullptr, -1), 0.0);
    Rng r(10);
    for (int n : lengths(r)) {
        if (n == 0) continue;
        auto x = r.vec(n);
        double m = 0;
        // The random vectors hold no NaN, so both routines must equal this plain maximum exactly.
        for (double v : x) m = std::max(m, std::fabs(v));
        ASSERT_EQ(zamax(x.data(), n), m) << "n " << n;
        ASSERT_EQ(zamaxinc(x.data(), 1, n), m) << "n " << n;
    }
}

TEST(Pack, Nrm2HandCases)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { std::vector<double> x; int stride, n; double want; } cases[] = {
        {{3, 4}, 1, 2, 5},
        {{3, 99, 4}, 2, 2, 5},
        {{0, 0, 0}, 1, 3, 0},
        {{-0.0, 0}, 1, 2, 0},
        {{1, 2}, 1, 0, 0},
        {{1e300, 1e300, 1e300, 1e300}, 1, 4, 2e300},  // no overflow
        {{1e-300, -1e-300, 1e-300, 1e-300}, 1, 4, 2e-300},
        {{3e-320, 4e-320}, 1, 2, 5e-320},           // subnormal
        {{1, inf, 2}, 1, 3, inf},
        {{3, -inf, 4}, 2, 2, 5},                    // stride 2 skips the infinity
        {{-6}, 1, 1, 6},
    };
    for (auto *k : variants())
        for (size_t c = 0; c < std::size(cases); c++) {
            auto &t = cases[c];
            // Arguments are n, stride, then the array.
            double got = k->nrm2(t.n, t.stride, t.x.data());
            // Zero and infinity must be exact; other results must be within 4·EPS relative.
            if (t.want == 0 || std::isinf(t.want))
                EXPECT_EQ(got, t.want) << k->name << " case " << c;
            else
                EXPECT_NEAR(got, t.want, 4 * EPS * t.want) << k->name << " case " << c;
        }
    // A NaN element gives NaN, also where the largest-element search passes it over.
    double xn[3] = {1, std::nan(""), 2}, xs[3] = {1, 5, std::nan("")};
    for (auto *k : variants()) {
        EXPECT_TRUE(std::isnan(k->nrm2(3, 1, xn))) << k->name;
        EXPECT_TRUE(std::isnan(k->nrm2(2, 2, xs))) << k->name << " strided";
    }
}

TEST(Pack, Nrm2AgainstLongDoubleAndStrides)
{
    Rng r(11);
    auto kv = variants();
    for (int n : lengths(r)) {
        auto x = r.vec(n);
        // Scaling by 2^k with k in [-900, 900] pushes many squares outside the double range, so
        // nrm2 must not square the raw values.
        double scale = std::ldexp(1.0, r.len(-900, 900));  // beyond the square's range
        for (auto &v : x) v *= scale;
        // One element becomes 1e-17 times another, so its square is negligible against the sum.
        if (n > 5) x[n / 3] = x[n / 2] * 1e-17;  // negligible elements too
        long double ss = 0;
        // Long double's exponent range holds these squares without overflow or underflow.
        for (double v : x) ss += (long double)v * v;
        long double e = std::sqrt(ss);
        double ref = znrm2(n, 1, x.data());
        EXPECT_LE(std::fabs(ref - e), 2 * (n + 4) * EPS * e) << "n " << n;
        for (auto *k : kv)
            for (int off = 0; off < 4; off++) {
                Shifted sx(x, off);
                // Every variant at every alignment must give exactly znrm2's bits.
                ASSERT_EQ(bits(k->nrm2(n, 1, sx.p)), bits(ref)) << k->name << " n " << n << " off " << off;
            }
        // the same elements at strides 2 and 3 add the same terms in the same order
        for (int s : {2, 3}) {
            // The gaps hold 1e300, so reading a skipped slot would change the result. max(1, …)
            // keeps the vector non-empty when n = 0.
            std::vector<double> xs(std::max(1, n * s), 1e300);
            for (int i = 0; i < n; i++) xs[i * s] = x[i];
            for (auto *k : kv) ASSERT_EQ(bits(k->nrm2(n, s, xs.data())), bits(ref)) << k->name << " stride " << s << " n " << n;
        }
    }
}

}  // namespace
