// The stand-in host's pools: small blocks taken one by one (a statement
// parse takes about eight per effect) and given back with the pool, against
// malloc and free of the same sizes in the same run.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <vector>
#include "abi/rqhost.h"
#include "host/kernel/shhost.h"

namespace {

constexpr int kBlocks = 80000;

size_t blksize(int i) { return size_t(8 + (i % 4) * 24); }

void BM_pool(benchmark::State &s)
{
    for (auto _ : s) {
        sh::Pool *p = sh::poolnew("bench", nullptr);
        RqAlloc *a = sh::alloc_of(p);
        for (int i = 0; i < kBlocks; ++i) benchmark::DoNotOptimize(a->alloc(a, blksize(i), ALLOCF_ZFILL));
        sh::pooldel(p);
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * kBlocks);
}

// The baseline: calloc of the same sizes, free of each at the end.
void BM_calloc(benchmark::State &s)
{
    std::vector<void *> v(kBlocks);
    for (auto _ : s) {
        for (int i = 0; i < kBlocks; ++i) benchmark::DoNotOptimize(v[size_t(i)] = std::calloc(1, blksize(i)));
        for (void *b : v) std::free(b);
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * kBlocks);
}

BENCHMARK(BM_calloc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pool)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
