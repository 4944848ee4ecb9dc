// Packed-matrix kernels, SSE2 against AVX: dot product, norm, scaled axpy,
// quadratic form and matrix product. Each run first checks that the two
// variants agree bit for bit on its input.
#include "numeric/zpack.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Uniform values in [-1, 1); a fixed seed gives both variants and every run the same input.
std::vector<double> randvec(size_t n, unsigned seed)
{
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> v(n);
    for (auto &x : v) x = u(g);
    return v;
}

// Maps a variant code to its kernel table; a null result makes each benchmark skip.
const ZPackKern *kern(int64_t v) { return zpackkern((int)v); }

// Compares the bit patterns, so 0.0 and -0.0 differ while two NaNs with the same bits match.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check(benchmark::State &st, double got, double other)
{
    if (!same(got, other)) st.SkipWithError("variants differ");
}

void BM_dot(benchmark::State &st)
{
    const ZPackKern *k = kern(st.range(0));
    if (!k) return st.SkipWithError("variant not available");
    int n = (int)st.range(1);
    auto x = randvec(n, 1), y = randvec(n, 2);
    // The measured variant's result is compared with SSE2 on the same inputs; for the SSE2 case
    // this compares it with itself.
    check(st, k->dot(x.data(), y.data(), n), zpackkern(ZPV_SSE2)->dot(x.data(), y.data(), n));
    for (auto _ : st) benchmark::DoNotOptimize(k->dot(x.data(), y.data(), n));
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_nrm2(benchmark::State &st)
{
    const ZPackKern *k = kern(st.range(0));
    if (!k) return st.SkipWithError("variant not available");
    int n = (int)st.range(1);
    auto x = randvec(n, 3);
    check(st, k->nrm2(n, 1, x.data()), zpackkern(ZPV_SSE2)->nrm2(n, 1, x.data()));
    for (auto _ : st) benchmark::DoNotOptimize(k->nrm2(n, 1, x.data()));
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_symquad(benchmark::State &st)
{
    const ZPackKern *k = kern(st.range(0));
    if (!k) return st.SkipWithError("variant not available");
    int n = (int)st.range(1);
    // A is a packed symmetric matrix of n(n+1)/2 entries: n = 10 gives 55.
    auto A = randvec((size_t)n * (n + 1) / 2, 4), x = randvec(n, 5);
    std::vector<double> work(n);
    double out = 0, ref = 0;
    k->symquad(A.data(), n, x.data(), 1, &out, work.data(), 0);
    zpackkern(ZPV_SSE2)->symquad(A.data(), n, x.data(), 1, &ref, work.data(), 0);
    check(st, out, ref);
    for (auto _ : st) {
        k->symquad(A.data(), n, x.data(), 1, &out, work.data(), 0);
        benchmark::DoNotOptimize(out);
    }
    // Items are counted as packed entries, not as n.
    st.SetItemsProcessed(st.iterations() * (int64_t)n * (n + 1) / 2);
}

void BM_matmul(benchmark::State &st)
{
    const ZPackKern *k = kern(st.range(0));
    if (!k) return st.SkipWithError("variant not available");
    // A is 1000 x p and B is p x q with q = p; at p = 300 one call is 1000 x 300 x 300 = 9e7
    // multiply-adds, the item count.
    int m = 1000, p = (int)st.range(1), q = (int)st.range(1);
    auto A = randvec((size_t)m * p, 6), B = randvec((size_t)p * q, 7);
    std::vector<double> C((size_t)m * q), R((size_t)m * q);
    k->matmul(C.data(), A.data(), B.data(), m, p, q);
    zpackkern(ZPV_SSE2)->matmul(R.data(), A.data(), B.data(), m, p, q);
    // The whole product is compared byte for byte, not only one value.
    if (std::memcmp(C.data(), R.data(), C.size() * sizeof(double)) != 0) st.SkipWithError("variants differ");
    for (auto _ : st) {
        k->matmul(C.data(), A.data(), B.data(), m, p, q);
        benchmark::DoNotOptimize(C.data());
    }
    st.SetItemsProcessed(st.iterations() * (int64_t)m * p * q);
}

void sweep(benchmark::internal::Benchmark *b)
{
    // Sizes 1000, 10^4, 10^5 and 10^6 for each variant: eight cases.
    for (int v : {ZPV_SSE2, ZPV_AVX})
        for (int n = 1000; n <= 1000000; n *= 10) b->Args({v, n});
}

void orders(benchmark::internal::Benchmark *b)
{
    // Orders 10, 30, 100 and 300 for each variant, used by both the quadratic form and the matrix
    // product.
    for (int v : {ZPV_SSE2, ZPV_AVX})
        for (int n : {10, 30, 100, 300}) b->Args({v, n});
}

}  // namespace

BENCHMARK(BM_dot)->Apply(sweep);
BENCHMARK(BM_nrm2)->Apply(sweep);
BENCHMARK(BM_symquad)->Apply(orders);
BENCHMARK(BM_matmul)->Apply(orders);
BENCHMARK_MAIN();
