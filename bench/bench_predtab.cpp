// The evaluation data pass and zpredtab (sort, blocks, trees) for one
// prediction column, n = 10^3 to 10^6, with heavy time ties: 50 distinct
// event times and 30% of the records censored at one common time (one block
// of 0.3 n records), and a predictor rounded to 3 decimals (tied values).
//
//   BM_predpass  one run of onrun (zrun, keep 1) whose only request is stood
//                in: the data pass over the stand-in's data set (zobsstat,
//                zdesrow and the linear predictor per record), the
//                per-observation file, the sort, the blocks and the trees;
//   BM_stdsort   std::sort of the same EvalObs records (time ascending,
//                status descending, index ascending) in memory;
//   BM_hostsort  the sort of the evaluation files alone (zsortrun on the
//                stand-in, into a new utility file) of n EvalObs records of
//                three columns (7 doubles) with about 10 records a time, as
//                in a survival data set with times to two decimals;
//   BM_hostsort_std  std::sort of the same records in memory, its baseline.
//
// Counters: blkrec_per_obs and file_bytes_per_obs (the block file's records
// and both files' bytes per observation) stay flat as n grows: the block file
// is linear in n even with one block of 0.3 n records. Before timing, the
// first run's block file is checked against the sorted records (counts and
// order of the observation indices).
//
//   ninja -C build bench_predtab && ./build/bench_predtab
#include <benchmark/benchmark.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "evaluate/zblock.h"
#include "evaluate/zeval.h"
#include "frame/zmodule.h"
#include "frame/zmodinit.h"
#include "host/proc/shdriver.h"
#include "host/data/shfile.h"
#include "abi/rqbind.h"
#include "base/zsort.h"


namespace {

struct Obs {
    double t, s, f, idx, x;
};

// The data: t (time), c (1 event, 0 censored), x (the model's covariate).
std::vector<Obs> makedata(int64_t n, unsigned seed)
{
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Obs> v(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
        Obs &o = v[size_t(k)];
        bool admin = u(g) < 0.3;
        o.t = admin ? 100.0 : std::floor(u(g) * 50);
        o.s = admin ? 0 : (u(g) < 0.8 ? 1 : 0);
        o.f = 1;
        o.idx = double(k);
        o.x = std::round(u(g) * 4000) / 1000;
    }
    return v;
}

std::string writecsv(const std::vector<Obs> &v, int64_t n)
{
    std::string path = "/tmp/kv_bench_predtab_" + std::to_string(n) + ".csv";
    std::ofstream out(path);
    out << "t,c,x\n";
    char line[96];
    for (const Obs &o : v) {
        std::snprintf(line, sizeof line, "%.17g,%d,%.17g\n", o.t, int(o.s), o.x);
        out << line;
    }
    return path;
}

int stand_in_request(ModInstance *, AnalysisReq *) { return 0; }

struct Setup {
    std::unique_ptr<sh::Drive> d;
    std::vector<Obs> obs;
    bool ok = false;
};

// One prepared use of n records (kept across the benchmark's repetitions).
Setup &setup(int64_t n)
{
    static std::map<int64_t, std::unique_ptr<Setup>> all;
    auto &s = all[n];
    if (s) return *s;
    s = std::make_unique<Setup>();
    kv::handshake();
    s->obs = makedata(n, 20240601u);
    std::string path = writecsv(s->obs, n);
    std::string job = R"({"procedure": "VELTA", "data": ")" + path +
                      R"(", "response": {"time": "t", "censor": "c", "censor_values": [0]}, "model": "x",
                          "fit": {"estimates": [0.75]}, "concordance": {"type": "harrell"}})";
    s->d = std::make_unique<sh::Drive>();
    std::string err;
    if (!sh::drive_parse(job, "/tmp", s->d.get(), &err) || sh::drive_prepare(s->d.get(), zmodinit) != 0) {
        std::fprintf(stderr, "bench_predtab: %s\n", err.c_str());
        return *s;
    }
    ModInstance &mi = s->d->mi();
    zstmts(&mi, s->d->run->first());
    zruncalls.conc = stand_in_request;
    s->ok = true;
    return *s;
}

bool less(const Obs &a, const Obs &b)
{
    if (a.t != b.t) return a.t < b.t;
    if (a.s != b.s) return a.s > b.s;
    return a.idx < b.idx;
}

// The block file against the sorted records: every block in order, every
// observation index in its place.
bool verify(ModInstance &mi, const std::vector<Obs> &obs)
{
    std::vector<Obs> sorted = obs;
    std::sort(sorted.begin(), sorted.end(), less);
    const EvalLayout &L = mi.ectx->lay;
    ZBlkRd rd;
    if (zblkopen(&rd, &L, mi.ectx->pool) != 0) return false;
    size_t pos = 0;
    bool good = L.nobs == int32_t(obs.size());
    for (int32_t k = 0; good && k < L.nblk; ++k) {
        if (zblkread(&rd, k) != 0) { good = false; break; }
        for (int32_t j = 0; good && j < zblkcount(&rd); ++j, ++pos)
            good = pos < sorted.size() && zblkidx(&rd, j) == int32_t(sorted[pos].idx) && zblktime(&rd) == sorted[pos].t;
    }
    zblkclose(&rd);
    return good && pos == sorted.size();
}

void BM_predpass(benchmark::State &st)
{
    const int64_t n = st.range(0);
    Setup &s = setup(n);
    if (!s.ok) return st.SkipWithError("the job could not be prepared");
    ModInstance &mi = s.d->mi();
    double est = 0.75;
    mi.fit->est = &est;
    if (zrun(&mi, 1) != 0) return st.SkipWithError("the run failed");
    if (!verify(mi, s.obs)) return st.SkipWithError("the block file does not hold the sorted records");
    const EvalLayout &L = mi.ectx->lay;
    st.counters["nblk"] = double(L.nblk);
    st.counters["tiemax"] = double(L.tiemax);
    st.counters["blkrec_per_obs"] = double(L.blkpos[L.nblk]) / double(n);
    st.counters["file_bytes_per_obs"] = double(sh::uf_bytes()) / double(n);
    for (auto _ : st) {
        mi.fit->est = &est;
        int rc = zrun(&mi, 1);
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_stdsort(benchmark::State &st)
{
    const int64_t n = st.range(0);
    Setup &s = setup(n);
    if (!s.ok) return st.SkipWithError("the job could not be prepared");
    std::vector<Obs> work;
    for (auto _ : st) {
        st.PauseTiming();
        work = s.obs;
        st.ResumeTiming();
        std::sort(work.begin(), work.end(), less);
        benchmark::DoNotOptimize(work.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

// EvalObs records of 3 columns: time (10^5 distinct values), status, 1,
// index, three predictors.
constexpr int kW = 7;
using Rec7 = std::array<double, kW>;
std::vector<Rec7> recs7(int64_t n)
{
    std::mt19937_64 g(20240602u);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Rec7> v(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k)
        v[size_t(k)] = {std::round(u(g) * 100000) / 100, double(u(g) < 0.6), 1, double(k), u(g), u(g), u(g)};
    return v;
}

void BM_hostsort(benchmark::State &st)
{
    const int64_t n = st.range(0);
    kv::handshake();
    std::vector<Rec7> v = recs7(n);
    RqUfile *in = nullptr;
    if (rqufnew(&in, &RQ_UFSPEC, 0, 0) != 0 || rqufseek(in, 0) != 0) return st.SkipWithError("no utility file");
    for (const Rec7 &r : v) rqufwrite(in, r.data(), int(sizeof(Rec7)));
    RqSortKey keys[3] = {{8 * EVO_TIME, 8, RQSORTK_DOUBLE, RQSORT_ASC},
                         {8 * EVO_STATUS, 8, RQSORTK_DOUBLE, RQSORT_DESC},
                         {8 * EVO_INDEX, 8, RQSORTK_DOUBLE, RQSORT_ASC}};
    Rec7 buf{};
    for (auto _ : st) {
        RqUfile *out = nullptr;
        rqufnew(&out, &RQ_UFSPEC, RQUF_SORTOUT_A, RQUF_SORTOUT_B);
        rqufseek(out, 0);
        RqSortIn sin{in, int32_t(sizeof(Rec7)), {}, n, buf.data()};
        RqSortReq req;
        zsortfill(&req, &sin, out, 3, keys);
        if (zsortrun(&req) != 0) st.SkipWithError("the sort failed");
        rqufclose(out, RQUF_DISCARD);
    }
    rqufclose(in, RQUF_DISCARD);
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_hostsort_std(benchmark::State &st)
{
    const int64_t n = st.range(0);
    std::vector<Rec7> v = recs7(n), work;
    for (auto _ : st) {
        st.PauseTiming();
        work = v;
        st.ResumeTiming();
        std::sort(work.begin(), work.end(), [](const Rec7 &a, const Rec7 &b) {
            if (a[0] != b[0]) return a[0] < b[0];
            if (a[1] != b[1]) return a[1] > b[1];
            return a[3] < b[3];
        });
        benchmark::DoNotOptimize(work.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

BENCHMARK(BM_predpass)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stdsort)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hostsort)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hostsort_std)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
