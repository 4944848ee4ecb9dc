// The KM, NNE (span 0.05) and Recursive estimators of AUC(t) for one
// prediction column (zrocknn, zrocrec over evaluation files made
// beforehand), against std::sort of the same records (time, status, index
// and predictor, by time, status descending, index) in the same run, as in
// bench_harrell.
//
// Data: a continuous normal predictor (every value distinct), 60% events,
// frequencies 1 to 3. "Distinct": continuous times, n = 5,000, one
// requested time (the median time). "Times1000": times from 1,000 whole
// values, n = 10^5 and 10^6, T = 3 requested times or every event time.
// Before timing, each case prints its AUCs (a checksum; the tests check the
// values against the literal routines) and the KM result at the first time
// is compared with the one-time zaucknn. BM_rep times one perturbation
// replicate of the IPCW AUC(t), of the column as a data variable or as the
// predictor of a VELTA model of p = 3 (design and influence rows given:
// each replicate shifts and re-ranks every value).
//
// Measured figures: bench/README.md (bench_roc).
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>
#include "abi/rqbind.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "evaluate/roc/zknn.h"
#include "evaluate/roc/zrec.h"
#include "evaluate/roc/zroc.h"
#include "evaluate/roc/zrep.h"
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

enum Method { KM, NNE, REC };

struct Data {
    std::vector<R4> recs;
    std::vector<double> freq;
    ModInstance mi{};
    FitModel fit{};
    std::unique_ptr<EvalContext> ec;
    SourceDesc sd{};
    RocState rsreq{};     // the requested times
    RocState rsall{};     // every event time
    std::vector<double> times;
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
    rs.inst = &d.mi;
    rs.lay = ec->lay;
    rs.nsrc = 1;
    rs.timetree = ec->lay.timetree;
    rs.leveltrees = ec->lay.leveltrees;
    const int64_t nt = int64_t(d.times.size());
    int64_t ncell = req ? nt : ec->lay.ntimes;
    rs.cellblock = static_cast<AucCell *>(zoptblk(rs.pool, sizeof(AucCell) * size_t(ncell), ALLOCF_ZFILL2));
    if (!req) return;
    rs.reqtree = ec->trees->create(ec->trees, &ZEVAL_TREEDESC.d, nullptr, nullptr);
    for (int64_t k = 0; k < nt; ++k) {
        auto *tn = static_cast<TimeNode *>(zoptblk(rs.pool, sizeof(TimeNode), ALLOCF_ZFILL2));
        tn->key = tn->time = d.times[size_t(k)];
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

// The estimator settings of a method on a state.
void method(RocState &rs, Method mth)
{
    rs.code = mth == REC ? ROCE_AUC_REC : ROCE_AUC_KMNNE;
    rs.nne = mth == NNE ? 1 : 0;
    rs.span = 0.05;
    rs.spanround = 0;
}
int estimate(Data &d, RocState &rs, Method mth)
{
    method(rs, mth);
    return mth == REC ? zrocrec(&d.mi, &rs) : zrocknn(&d.mi, &rs);
}

Data &data(int64_t n, bool distinct)
{
    static std::map<std::pair<int64_t, bool>, std::unique_ptr<Data>> cache;
    std::unique_ptr<Data> &pd = cache[{n, distinct}];
    if (pd) return *pd;
    hostup();
    pd = std::make_unique<Data>();
    Data &d = *pd;
    std::mt19937_64 g(919u + uint64_t(n));
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1000.0);
    d.recs.resize(size_t(n));
    d.freq.resize(size_t(n));
    for (int64_t k = 0; k < n; ++k) {
        double t = distinct ? 1.0 + u(g) : double(1 + g() % 1000);
        double st = (g() % 10) < 6 ? 1.0 : 0.0;
        d.recs[size_t(k)] = R4{t, st, double(k), z(g)};
        d.freq[size_t(k)] = double(1 + g() % 3);
    }
    d.times = distinct ? std::vector<double>{500.5} : std::vector<double>{200.5, 450.5, 700.5};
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
    stateup(d, d.rsreq, true);
    stateup(d, d.rsall, false);
    d.ok = true;
    for (Method mth : {KM, NNE, REC}) {
        if (estimate(d, d.rsreq, mth) != 0) d.ok = false;
        std::printf("check %s n=%lld %s:", distinct ? "distinct" : "times1000", (long long)n,
                    mth == KM ? "KM" : mth == NNE ? "NNE" : "Recursive");
        for (size_t k = 0; k < d.times.size(); ++k) std::printf(" AUC(%g) %.12f", d.times[k], d.rsreq.cellblock[k].est);
        std::printf(" (%d blocks, %d levels)\n", ec->lay.nblk, ec->lay.nlevels[0]);
    }
    // One computation: the one-time routine gives the sweep's KM value.
    method(d.rsreq, KM);
    zrocknn(&d.mi, &d.rsreq);
    AucCall ac{};
    ac.state = &d.rsreq;
    ac.tree = d.rsreq.leveltrees[0];
    ac.time = d.times[0];
    zaucknn(&ac);
    const double got = d.rsreq.cellblock[0].est;
    const bool agree = std::fabs(got - ac.result) <= 1e-12 * std::fabs(ac.result);
    std::printf("check KM sweep %.15f, one-time %.15f %s\n", got, ac.result, agree ? "agree" : "MISMATCH");
    d.ok = d.ok && agree;
    return d;
}

void BM_roc(benchmark::State &state, Method mth, bool distinct, bool every)
{
    Data &d = data(state.range(0), distinct);
    if (!d.ok) {
        state.SkipWithError("set-up or check failed");
        return;
    }
    RocState &rs = every ? d.rsall : d.rsreq;
    if (every) allcells(d);
    for (auto _ : state) {
        int rc = estimate(d, rs, mth);
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_stdsort(benchmark::State &state, bool distinct)
{
    Data &d = data(state.range(0), distinct);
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

// The column as a VELTA model's predictor for BM_rep: p = 3 design rows and
// influence rows (standard normal), so each replicate shifts every value and
// ranks the shifted values afresh.
struct RepModel {
    static constexpr int P = 3;
    std::vector<double> X, IF, beta{0.4, -0.2, 0.1};
    ModelDesign md{};
    DesignCtx dc{};
    ParmHolder eh{};
    PredSource ps{};
    explicit RepModel(int64_t n)
    {
        std::mt19937_64 g(4242u + uint64_t(n));
        std::normal_distribution<double> z(0.0, 1.0);
        X.resize(size_t(n) * P);
        IF.resize(size_t(n) * P);
        for (double &x : X) x = z(g);
        for (double &x : IF) x = z(g);
        md.ncols = P;
        dc.design = &md;
        eh.data = beta.data();
        eh.count = P;
        ps.dctx = &dc;
        ps.esth = &eh;
        ps.rows = X.data();
        ps.infl = IF.data();
        ps.type = SRC_VELTA;
        ps.column = 0;
    }
};

// One perturbation replicate of a column (weights, multipliers, shifts,
// every time point's AUC into the cells): the three requested times, or
// every event time; a data-variable column, or the column of a model
// source (model).
void BM_rep(benchmark::State &state, bool every, bool model = false)
{
    Data &d = data(state.range(0), false);
    if (!d.ok) {
        state.SkipWithError("set-up or check failed");
        return;
    }
    std::unique_ptr<RepModel> rm = model ? std::make_unique<RepModel>(state.range(0)) : nullptr;
    d.mi.srchead = model ? &rm->ps : nullptr;
    RocState &rs = every ? d.rsall : d.rsreq;
    if (every) allcells(d);
    rs.code = ROCE_AUC_IPCW;
    rs.seed = 20261215;
    if (!rs.ipcw) {
        rs.ipcw = static_cast<double *>(zoptblk(rs.pool, sizeof(double) * size_t(rs.lay.nobs), ALLOCF_ZFILL2));
        zrocgwt(&rs, rs.ipcw);
    }
    RepWork rw{};
    if (zrocrini(&rs, &rw) != 0) {
        state.SkipWithError("zrocrini failed");
        return;
    }
    AucCall ac{};
    ac.state = &rs;
    ac.rep = &rw;
    int32_t b = 0;
    for (auto _ : state) {
        rw.b = b;
        int rc = zrocwgt(&rs, &rw) | zrocrep(&rs, &rw);
        zrocacc(&rs, &ac, b++);
        benchmark::DoNotOptimize(rc);
    }
    zrocrfree(&rs, &rw);
    d.mi.srchead = nullptr;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void small(benchmark::internal::Benchmark *b) { b->Arg(5000)->Unit(benchmark::kMillisecond); }
void large(benchmark::internal::Benchmark *b)
{
    for (int64_t n : {100000, 1000000}) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(BM_stdsort, Distinct, true)->Apply(small);
BENCHMARK_CAPTURE(BM_roc, KmDistinctT1, KM, true, false)->Apply(small);
BENCHMARK_CAPTURE(BM_roc, NneDistinctT1, NNE, true, false)->Apply(small);
BENCHMARK_CAPTURE(BM_roc, RecDistinctT1, REC, true, false)->Apply(small);
BENCHMARK_CAPTURE(BM_stdsort, Times1000, false)->Apply(large);
BENCHMARK_CAPTURE(BM_roc, KmT3, KM, false, false)->Apply(large);
BENCHMARK_CAPTURE(BM_roc, NneT3, NNE, false, false)->Apply(large);
BENCHMARK_CAPTURE(BM_roc, RecT3, REC, false, false)->Apply(large);
BENCHMARK_CAPTURE(BM_roc, KmEvery, KM, false, true)->Apply(large);
BENCHMARK_CAPTURE(BM_roc, NneEvery, NNE, false, true)->Apply(large);
BENCHMARK_CAPTURE(BM_roc, RecEvery, REC, false, true)->Apply(large);

void reps(benchmark::internal::Benchmark *b)
{
    for (int64_t n : {100000, 200000}) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_stdsort, RepTimes1000, false)->Apply(reps);
BENCHMARK_CAPTURE(BM_rep, DataColumnT3, false)->Apply(reps);
BENCHMARK_CAPTURE(BM_rep, DataColumnEvery, true)->Apply(reps);
BENCHMARK_CAPTURE(BM_rep, ModelColumnT3, false, true)->Apply(reps);

BENCHMARK_MAIN();
