// The utility-file sort: records of four doubles sorted through zsortrun
// (thunks, the stand-in's rqsortrun, a new output file) against std::sort of
// the same records in memory, n = 10^3 .. 10^6, on two kinds of data:
//   Random  four uniform doubles (ties almost never);
//   Tied    the evaluation files' shape: a time from 100 values, a 0/1 status,
//           then two uniform doubles (long runs of equal leading keys).
// Keys: all four, ascending. Before timing, each data set's zsortrun output is
// checked against a stable sort of the records (exact bits); a mismatch stops
// the benchmark with an error.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "base/zsort.h"
#include "host/data/shfile.h"


namespace {

struct R4 {
    double k[4];
};
bool less4(const R4 &a, const R4 &b)
{
    for (int j = 0; j < 4; ++j)
        if (a.k[j] != b.k[j]) return a.k[j] < b.k[j];
    return false;
}

struct Data {
    std::vector<R4> recs;
    RqUfile *file = nullptr;  // the same records in a utility file
    bool checked = false, ok = false;
};

void hostup()
{
    static bool done = false;
    if (!done) {
        kv::handshake();
        done = true;
    }
}

Data &data(int64_t n, bool tied)
{
    static std::map<std::pair<int64_t, bool>, Data> cache;
    Data &d = cache[{n, tied}];
    if (d.file) return d;
    hostup();
    std::mt19937_64 rng(20240611u + uint64_t(n) + (tied ? 1 : 0));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    d.recs.resize(size_t(n));
    for (R4 &r : d.recs) {
        if (tied) {
            r.k[0] = double(rng() % 100);
            r.k[1] = double(rng() % 2);
        } else {
            r.k[0] = u(rng);
            r.k[1] = u(rng);
        }
        r.k[2] = u(rng);
        r.k[3] = u(rng);
    }
    rqufnew(&d.file, &RQ_UFSPEC, 0, 0);
    rqufseek(d.file, RQUF_REWRITE);
    rqufseek(d.file, 0);
    for (const R4 &r : d.recs) rqufwrite(d.file, &r, int(sizeof r));
    return d;
}

// One sort of d's file into a new output file; the output is returned open.
RqUfile *sortonce(Data &d, int32_t *st)
{
    static RqSortKey keys[4] = {{0, 8, RQSORTK_DOUBLE, RQSORT_ASC}, {8, 8, RQSORTK_DOUBLE, RQSORT_ASC},
                                {16, 8, RQSORTK_DOUBLE, RQSORT_ASC}, {24, 8, RQSORTK_DOUBLE, RQSORT_ASC}};
    RqUfile *out = nullptr;
    rqufnew(&out, &RQ_UFSPEC, RQUF_SORTOUT_A, RQUF_SORTOUT_B);
    rqufseek(out, 0);
    R4 buf;
    RqSortIn in{d.file, int32_t(sizeof(R4)), {}, int64_t(d.recs.size()), &buf};
    RqSortReq req;
    zsortfill(&req, &in, out, 4, keys);
    *st = zsortrun(&req);
    return out;
}

bool check(Data &d)
{
    if (d.checked) return d.ok;
    d.checked = true;
    int32_t st = 0;
    RqUfile *out = sortonce(d, &st);
    std::vector<R4> want = d.recs;
    std::stable_sort(want.begin(), want.end(), less4);
    const RqUfile *o = sh::ufopen(out);
    d.ok = st == 0 && o && o->data.size() == want.size() * sizeof(R4) &&
           std::memcmp(o->data.data(), want.data(), o->data.size()) == 0;
    double sum = 0;
    for (size_t i = 0; i < want.size(); ++i) sum += want[i].k[3] * double(i % 97);
    std::printf("check n=%zu: %s, checksum %.17g\n", d.recs.size(), d.ok ? "sorted output equals the stable sort" : "MISMATCH", sum);
    rqufclose(out, RQUF_DISCARD);
    return d.ok;
}

void BM_zsortrun(benchmark::State &state, bool tied)
{
    Data &d = data(state.range(0), tied);
    if (!check(d)) { state.SkipWithError("zsortrun output differs from the stable sort"); return; }
    for (auto _ : state) {
        int32_t st = 0;
        RqUfile *out = sortonce(d, &st);
        benchmark::DoNotOptimize(st);
        rqufclose(out, RQUF_DISCARD);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same sort on range(1) threads (1: the calling thread alone, the
// sort as it was before it took several); "x_onethread", its time over
// that of threads 1 in the same run (the /1 run comes first), is the
// goal's figure (half on 4 cores).
void BM_zsortrun_threads(benchmark::State &state, bool tied)
{
    static std::map<std::pair<int64_t, bool>, double> one;  // a sort's seconds on one thread, per data set
    Data &d = data(state.range(0), tied);
    if (!check(d)) { state.SkipWithError("zsortrun output differs from the stable sort"); return; }
    sh::sort_setthreads(int(state.range(1)));
    double sum = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        int32_t st = 0;
        RqUfile *out = sortonce(d, &st);
        benchmark::DoNotOptimize(st);
        rqufclose(out, RQUF_DISCARD);
        sum += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    sh::sort_setthreads(0);
    const double per = sum / double(state.iterations());
    double &first = one[{state.range(0), tied}];
    if (state.range(1) == 1) first = per;
    if (first > 0) state.counters["x_onethread"] = per / first;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_stdsort(benchmark::State &state, bool tied)
{
    Data &d = data(state.range(0), tied);
    std::vector<R4> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = d.recs;
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), less4);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_zsortrun, Random, false)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_stdsort, Random, false)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_zsortrun, Tied, true)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_stdsort, Tied, true)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_zsortrun_threads, Random, false)->ArgsProduct({{200000, 1000000, 10000000}, {1, 2, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_zsortrun_threads, Tied, true)->ArgsProduct({{200000, 1000000, 10000000}, {1, 2, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
