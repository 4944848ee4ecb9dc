// Harrell's concordance of one prediction column with its U-statistic
// standard error (zconcpr + zconcse over the time-blocked file), n = 10^4 ..
// 10^6, against std::sort of the same records (time, status, index and
// predictor, by time, status descending, index) in the same run.
//
// Data: times from 1000 whole values with administrative censoring at 900
// (one block holds about a tenth of the records), 60% events, frequencies 1
// to 3, the predictor a normal value rounded to 4 decimals (tens of
// thousands of distinct values). The evaluation files are made once per n
// by zpredtab, outside the timing. Before timing, the pair total
// concordant + discordant + tied is checked against a direct count of the
// usable pairs (event units times the units of later times or censored at
// the same time), and C and its standard error are printed.
//
// The measured figures and the target are in bench/README.md.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>
#include "tests/kvtest.h"
#include "evaluate/conc/zconc.h"
#include "evaluate/zeval.h"
#include "frame/zmodule.h"
#include "abi/rqbind.h"
#include "frame/zmodinit.h"
#include "base/zmem.h"
#include "host/kernel/shhost.h"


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
    ConcState cs{};
    SourceDesc sd{};
    bool ok = false;
};

void hostup()
{
    static bool done = false;
    if (!done) {
        kv::handshake();
        done = true;
    }
}

// Usable pairs counted directly: per event unit, the units with a later time
// or censored at its time.
double usablepairs(const Data &d)
{
    std::map<double, std::pair<double, double>> at;  // time -> (all units, censored units)
    double tot = 0;
    for (size_t k = 0; k < d.recs.size(); ++k) {
        auto &p = at[d.recs[k].time];
        p.first += d.freq[k];
        if (d.recs[k].status == 0) p.second += d.freq[k];
        tot += d.freq[k];
    }
    std::map<double, double> later;  // time -> units with a later time
    double run = tot;
    for (auto &[t, p] : at) {
        run -= p.first;
        later[t] = run;
    }
    double s = 0;
    for (size_t k = 0; k < d.recs.size(); ++k)
        if (d.recs[k].status == 1) s += d.freq[k] * (later[d.recs[k].time] + at[d.recs[k].time].second);
    return s;
}

Data &data(int64_t n)
{
    static std::map<int64_t, std::unique_ptr<Data>> cache;
    std::unique_ptr<Data> &pd = cache[n];
    if (pd) return *pd;
    hostup();
    pd = std::make_unique<Data>();
    Data &d = *pd;
    std::mt19937_64 g(777u + uint64_t(n));
    std::normal_distribution<double> z(0.0, 1.0);
    d.recs.resize(size_t(n));
    d.freq.resize(size_t(n));
    for (int64_t k = 0; k < n; ++k) {
        double t = double(1 + g() % 1000);
        double st = (g() % 10) < 6 ? 1.0 : 0.0;
        if (t >= 900) t = 900, st = 0.0;  // administrative censoring
        d.recs[k] = R4{t, st, double(k), std::round(z(g) * 1e4) / 1e4};
        d.freq[k] = double(1 + g() % 3);
    }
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
        double rec[5] = {d.recs[k].time, d.recs[k].status, d.freq[k], double(k), d.recs[k].x};
        rqufwrite(f, rec, int(sizeof rec));
    }
    ec->lay.obsfile = f;
    ec->lay.obsreclen = 40;
    ec->lay.blkrecn = 5;
    ec->lay.nobs = int32_t(n);
    if (zpredtab(&d.mi, ec) != 0) return d;
    d.cs.lay = ec->lay;
    d.cs.nsrc = 1;
    d.cs.inst = &d.mi;
    d.cs.harrell = d.cs.harrellse = 1;
    if (rqpoolopen(&d.cs.pool, 0, 1024, POOLF_REQ, ztaskctx()) != 0) return d;
    double pc[CONC_NPC];
    if (zconcpr(&d.cs, 0, pc) != 0) return d;
    double se = zconcse(&d.cs, 0);
    double want = usablepairs(d), got = pc[CONC_CONC] + pc[CONC_DISC] + pc[CONC_TIEDX];
    d.ok = got == want && std::isfinite(se);
    std::printf("check n=%lld: usable pairs %.17g (direct count %.17g) %s; C %.15f, SE %.15f, %d blocks, %d levels\n",
                (long long)n, got, want, d.ok ? "agree" : "MISMATCH",
                (pc[CONC_CONC] + 0.5 * pc[CONC_TIEDX]) / got, se, ec->lay.nblk, ec->lay.nlevels[0]);
    return d;
}

void BM_harrell(benchmark::State &state, int what)
{
    Data &d = data(state.range(0));
    if (!d.ok) { state.SkipWithError("set-up or check failed"); return; }
    double pc[CONC_NPC];
    for (auto _ : state) {
        if (what & 1) {
            zconcpr(&d.cs, 0, pc);
            benchmark::DoNotOptimize(pc[0]);
        }
        if (what & 2) benchmark::DoNotOptimize(zconcse(&d.cs, 0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_stdsort(benchmark::State &state)
{
    Data &d = data(state.range(0));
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

}  // namespace

BENCHMARK_CAPTURE(BM_harrell, EstimateAndSE, 3)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_harrell, Estimate, 1)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_harrell, SE, 2)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stdsort)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
