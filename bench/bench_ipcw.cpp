// The IPCW estimator of AUC(t) for one prediction column (zrocipcw:
// censoring weights, then the upward sweep over the time-blocked file), n =
// 10^5, 2 x 10^5 and 10^6, at T = 3 requested times and at every event
// time, against std::sort of the same records (time, status, index and
// predictor, by time, status descending, index) in the same run. Also the
// IAUC request (AUC at every event time, then ziauc with and without a
// limit) at 10^5 and 10^6, and the ROC-point estimator (mode 2) at T = 3 with
// a continuous predictor (L = n), against the sort of their own records.
//
// Data: "Tied" is bench_harrell's generator (times from 1000 whole values,
// administrative censoring at 900, 60% events, frequencies 1 to 3, a normal
// predictor rounded to 4 decimals); "Distinct" draws continuous times (no
// ties) with the same censoring share. The evaluation files are made once
// per case by zpredtab, outside the timing. Before timing, the AUC at the
// three times is checked against the literal one-time computation
// (zaucipcw) to 1e-12 and printed.
//
// Measured on the project machine (8 cores, Release build), median of 5:
// see bench/README.md (bench_ipcw).
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "evaluate/roc/ziauc.h"
#include "evaluate/roc/zroc.h"
#include "evaluate/zeval.h"
#include "evaluate/zpredtab.h"
#include "frame/zmodule.h"
#include "host/kernel/shhost.h"

extern "C" const ImageInfo *mcn_main(RqHost *host, void *hostdata);

namespace {

struct R4 {
    double time, status, index, x;
};
bool less3(const R4 &a, const R4 &b)
{
    if (a.time != b.time) return a.time < b.time;
    if (a.status != b.status) return a.status > b.status;
    return a.index < b.index;
}

struct Data {
    std::vector<R4> recs;
    std::vector<double> freq;
    ModInstance mi{};
    FitModel fit{};
    std::unique_ptr<EvalContext> ec;
    SourceDesc sd{};
    RocState rs3{};       // three requested times
    RocState rsall{};     // every event time
    RocState rscurve{};   // ROC points at the three times
    double times[3] = {0, 0, 0};
    bool ok = false;
};

void hostup()
{
    static bool done = false;
    if (!done) {
        mcn_main(&sh::host().rq, &sh::host());
        done = true;
    }
}

void stateup(Data &d, RocState &rs, bool req)
{
    EvalContext *ec = d.ec.get();
    rqpoolopen(&rs.pool, 0, 1024, POOLF_REQ, ztaskctx());
    rs.code = ROCE_AUC_IPCW;
    rs.inst = &d.mi;
    rs.lay = ec->lay;
    rs.nsrc = 1;
    rs.timetree = ec->lay.timetree;
    rs.leveltrees = ec->lay.leveltrees;
    int64_t ncell = req ? 3 : ec->lay.ntimes;
    rs.cellblock = static_cast<AucCell *>(zoptblk(rs.pool, sizeof(AucCell) * size_t(ncell), ALLOCF_ZFILL2));
    if (!req) return;
    rs.reqtree = ec->trees->create(ec->trees, &ZEVAL_TREEDESC.d, nullptr, nullptr);
    for (int k = 0; k < 3; ++k) {
        auto *tn = static_cast<TimeNode *>(zoptblk(rs.pool, sizeof(TimeNode), ALLOCF_ZFILL2));
        tn->key = tn->time = d.times[k];
        tn->cells = rs.cellblock + k;
        rs.reqtree->insert(&rs.reqtree->root, tn, nullptr);
    }
}

// The cells of every event time (the TimeNode tree is the run's: set before each use).
void allcells(Data &d)
{
    EvalLayout &L = d.ec->lay;
    int64_t next = 0;
    for (int32_t k = 0; k < L.nblk; ++k) L.timenodes[k].cells = L.timenodes[k].events ? d.rsall.cellblock + next++ : nullptr;
}

// The CurvePt arrays of the curve state: three entries per value.
bool curvepts(Data &d)
{
    RqAvlTree *t = d.rscurve.leveltrees[0];
    for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln; ln = static_cast<LevelNode *>(t->next(ln))) {
        auto *pts = static_cast<CurvePt *>(zoptblk(d.rscurve.pool, 3 * sizeof(CurvePt), ALLOCF_ZFILL2));
        if (!pts) return false;
        ln->points = pts;
    }
    return true;
}

Data &data(int64_t n, bool tied, bool cont = false)
{
    static std::map<std::tuple<int64_t, bool, bool>, std::unique_ptr<Data>> cache;
    std::unique_ptr<Data> &pd = cache[{n, tied, cont}];
    if (pd) return *pd;
    hostup();
    pd = std::make_unique<Data>();
    Data &d = *pd;
    std::mt19937_64 g(777u + uint64_t(n));
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1000.0);
    d.recs.resize(size_t(n));
    d.freq.resize(size_t(n));
    for (int64_t k = 0; k < n; ++k) {
        double t = tied ? double(1 + g() % 1000) : 1.0 + u(g);
        double st = (g() % 10) < 6 ? 1.0 : 0.0;
        if (tied && t >= 900) t = 900, st = 0.0;
        const double x = z(g);
        d.recs[size_t(k)] = R4{t, st, double(k), cont ? x : std::round(x * 1e4) / 1e4};
        d.freq[size_t(k)] = double(1 + g() % 3);
    }
    d.times[0] = 200.5;
    d.times[1] = 450.5;
    d.times[2] = 700.5;
    d.ec = std::make_unique<EvalContext>();
    d.mi.ectx = d.ec.get();
    d.mi.fit = &d.fit;
    if (zevalctx(&d.mi) != 0) return d;
    EvalContext *ec = d.ec.get();
    static const char name[] = "x";
    d.sd.name = name;
    d.sd.namelen = 1;
    ec->nsrc = 1;
    ec->srcdesc = &d.sd;
    ec->labelmax = 1;
    RqUfile *f = nullptr;
    rqufnew(&f, &RQ_UFSPEC, 0, 0);
    rqufseek(f, RQUF_REWRITE);
    rqufseek(f, 0);
    for (int64_t k = 0; k < n; ++k) {
        double rec[5] = {d.recs[size_t(k)].time, d.recs[size_t(k)].status, d.freq[size_t(k)], double(k), d.recs[size_t(k)].x};
        rqufwrite(f, rec, int(sizeof rec));
    }
    ec->lay.obsfile = f;
    ec->lay.obsreclen = 40;
    ec->lay.blkrecn = 5;
    ec->lay.nobs = int32_t(n);
    if (zpredtab(&d.mi, ec) != 0) return d;
    stateup(d, d.rs3, true);
    stateup(d, d.rsall, false);
    stateup(d, d.rscurve, true);
    d.rscurve.code = ROCE_CURVE_IPCW;
    if (cont && !curvepts(d)) return d;
    if (zrocipcw(&d.mi, &d.rs3) != 0) return d;
    d.ok = true;
    for (int k = 0; k < 3; ++k) {
        AucCall ac{};
        ac.state = &d.rs3;
        ac.tree = d.rs3.leveltrees[0];
        ac.time = d.times[k];
        zaucipcw(&ac);
        double got = d.rs3.cellblock[k].est;
        bool agree = std::fabs(got - ac.result) <= 1e-12 * std::fabs(ac.result);
        d.ok = d.ok && agree;
        std::printf("check %s n=%lld t=%g: AUC %.15f, literal %.15f %s (%d blocks, %d levels)\n", tied ? "tied" : "distinct",
                    (long long)n, d.times[k], got, ac.result, agree ? "agree" : "MISMATCH", ec->lay.nblk,
                    ec->lay.nlevels[0]);
    }
    return d;
}

void BM_ipcw(benchmark::State &state, bool tied, bool every)
{
    Data &d = data(state.range(0), tied);
    if (!d.ok) {
        state.SkipWithError("set-up or check failed");
        return;
    }
    RocState &rs = every ? d.rsall : d.rs3;
    if (every) allcells(d);
    for (auto _ : state) {
        int rc = zrocipcw(&d.mi, &rs);
        benchmark::DoNotOptimize(rc);
        // The estimator's arrays live in the request pool: give them back.
        zfree(rs.pool, rs.ipcw);
        rs.ipcw = nullptr;
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The IAUC request: AUC at every event time, then ziauc (with and without
// a time limit at the median time).
void BM_iauc(benchmark::State &state, bool tied)
{
    Data &d = data(state.range(0), tied);
    if (!d.ok) {
        state.SkipWithError("set-up or check failed");
        return;
    }
    allcells(d);
    double sum = 0.0;
    for (auto _ : state) {
        int rc = zrocipcw(&d.mi, &d.rsall);
        benchmark::DoNotOptimize(rc);
        sum = ziauc(d.rsall.timetree, 0, d.rsall.lay.totfreq, DBL_MAX) + ziauc(d.rsall.timetree, 0, d.rsall.lay.totfreq, 450.5);
        benchmark::DoNotOptimize(sum);
        zfree(d.rsall.pool, d.rsall.ipcw);
        d.rsall.ipcw = nullptr;
    }
    state.counters["iauc"] = sum / 2;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The curve estimator (mode 2) at T = 3 with a continuous predictor (L = n).
void BM_curve(benchmark::State &state)
{
    Data &d = data(state.range(0), false, true);
    if (!d.ok) {
        state.SkipWithError("set-up or check failed");
        return;
    }
    for (auto _ : state) {
        int rc = zrocipcw(&d.mi, &d.rscurve);
        benchmark::DoNotOptimize(rc);
        zfree(d.rscurve.pool, d.rscurve.ipcw);
        d.rscurve.ipcw = nullptr;
    }
    state.counters["L"] = double(d.ec->lay.nlevels[0]);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_stdsort(benchmark::State &state, bool tied, bool cont)
{
    Data &d = data(state.range(0), tied, cont);
    std::vector<R4> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = d.recs;
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), less3);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int64_t n : {100000, 200000, 1000000}) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

void sizes2(benchmark::internal::Benchmark *b)
{
    for (int64_t n : {100000, 1000000}) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(BM_ipcw, TiedT3, true, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ipcw, TiedEvery, true, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_iauc, Tied, true)->Apply(sizes2);
BENCHMARK_CAPTURE(BM_stdsort, Tied, true, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ipcw, DistinctT3, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ipcw, DistinctEvery, false, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_iauc, Distinct, false)->Apply(sizes2);
BENCHMARK_CAPTURE(BM_stdsort, Distinct, false, false)->Apply(sizes);
BENCHMARK(BM_curve)->Apply(sizes2);
BENCHMARK_CAPTURE(BM_stdsort, Continuous, false, true)->Apply(sizes2);

BENCHMARK_MAIN();
