// Uno's concordance with perturbation-resampling standard errors (zunopr +
// zunorsmp over the time-blocked file), n = 10^5, 2*10^5 and 10^6, B = 50,
// tau at the 80th percentile of the times, against std::sort of the same
// records (time, status, index, two predictors) in the same run:
//   - a data column (the predictor taken as given);
//   - a VELTA model column of p = 5: its rows X and influence rows IF given
//     (so each replicate shifts the estimates, re-ranks and sweeps). The
//     influence rows themselves (zinfl, O(n p^2) once per source) are not in
//     this timing: zinfl needs a whole run of the module.
//
// Data: bench_harrell's (times from 1000 whole values, administrative
// censoring at 900, 60% events, frequencies 1 to 3); the data column a normal
// value rounded to 4 decimals; the model's X standard normal, beta =
// (0.5, -0.3, 0.2, 0.1, -0.4), IF normal with SD 1. Before timing each row's C
// and SE are printed and must be finite.
//
// The measured figures and the target are in bench/README.md.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "evaluate/conc/zconc.h"
#include "evaluate/conc/zuno.h"
#include "evaluate/zeval.h"
#include "frame/zmodule.h"
#include "host/kernel/shhost.h"

namespace {

constexpr int P = 5;

struct R5 {
    double time, status, index, x, lp;
};

struct Data {
    std::vector<R5> recs;
    ModInstance mi{};
    FitModel fit{};
    ProcInfo proc{};
    std::unique_ptr<EvalContext> ec;
    ConcState cs{};
    SourceDesc sd[2]{};
    std::vector<double> X, IF, beta;
    ModelDesign md{};
    DesignCtx dc{};
    ParmHolder eh{};
    PredSource ps{};
    ConcRow rdata{}, rmodel{};
    bool ok = false;
};

double est3(const double *pc)
{
    const double c = pc[UNO_CONC], d = pc[UNO_DISC], t = pc[UNO_TIED];
    return c + d + t > 0 ? (c + 0.5 * t) / (c + d + t) : NAN;
}

Data &data(int64_t n)
{
    static std::map<int64_t, std::unique_ptr<Data>> cache;
    std::unique_ptr<Data> &pd = cache[n];
    if (pd) return *pd;
    static bool up = false;
    if (!up) {
        kv::handshake();
        up = true;
    }
    pd = std::make_unique<Data>();
    Data &d = *pd;
    std::mt19937_64 g(777u + uint64_t(n));
    std::normal_distribution<double> z(0.0, 1.0);
    const double beta[P] = {0.5, -0.3, 0.2, 0.1, -0.4};
    d.beta.assign(beta, beta + P);
    d.recs.resize(size_t(n));
    std::vector<double> freq(static_cast<size_t>(n)), times(static_cast<size_t>(n));
    d.X.resize(size_t(n) * P);
    d.IF.resize(size_t(n) * P);
    for (int64_t k = 0; k < n; ++k) {
        double t = double(1 + g() % 1000);
        double st = (g() % 10) < 6 ? 1.0 : 0.0;
        if (t >= 900) t = 900, st = 0.0;
        double lp = 0;
        for (int j = 0; j < P; ++j) {
            d.X[size_t(k) * P + j] = z(g);
            d.IF[size_t(k) * P + j] = z(g);
            lp += beta[j] * d.X[size_t(k) * P + j];
        }
        d.recs[size_t(k)] = R5{t, st, double(k), std::round(z(g) * 1e4) / 1e4, lp};
        freq[size_t(k)] = double(1 + g() % 3);
        times[size_t(k)] = t;
    }
    std::nth_element(times.begin(), times.begin() + int64_t(0.8 * double(n)), times.end());
    const double tau = times[size_t(0.8 * double(n))];
    d.ec = std::make_unique<EvalContext>();
    d.mi.ectx = d.ec.get();
    d.mi.fit = &d.fit;
    d.mi.proc = &d.proc;
    if (zevalctx(&d.mi) != 0) return d;
    EvalContext *ec = d.ec.get();
    static const char name[] = "x";
    for (SourceDesc &s : d.sd) {
        s.name = name;
        s.namelen = 1;
    }
    ec->nsrc = 2;
    ec->srcdesc = d.sd;
    ec->labelmax = 1;
    RqUfile *f = nullptr;
    rqufnew(&f, &RQ_UFSPEC, 0, 0);
    rqufseek(f, RQUF_REWRITE);
    rqufseek(f, 0);
    for (int64_t k = 0; k < n; ++k) {
        const R5 &r = d.recs[size_t(k)];
        double rec[6] = {r.time, r.status, freq[size_t(k)], double(k), r.x, r.lp};
        rqufwrite(f, rec, int(sizeof rec));
    }
    ec->lay.obsfile = f;
    ec->lay.obsreclen = 48;
    ec->lay.blkrecn = 6;
    ec->lay.nobs = int32_t(n);
    if (zpredtab(&d.mi, ec) != 0) return d;
    ConcState &cs = d.cs;
    cs.pool = ec->pool;
    cs.uno = 1;
    cs.unose = 1;
    cs.tau = tau;
    cs.seed = 1;
    cs.nrep = 50;
    cs.inst = &d.mi;
    cs.lay = ec->lay;
    cs.nsrc = 2;
    d.md.ncols = P;
    d.dc.design = &d.md;
    d.eh.data = d.beta.data();
    d.eh.count = P;
    d.ps.dctx = &d.dc;
    d.ps.esth = &d.eh;
    d.ps.rows = d.X.data();
    d.ps.infl = d.IF.data();
    d.ps.type = SRC_VELTA;
    d.ps.column = 1;
    double pc[CONC_NPC];
    if (zunopr(&cs, 0, pc) != 0) return d;
    d.rdata.col1 = 0;
    d.rdata.est = est3(pc);
    if (zunopr(&cs, 1, pc) != 0) return d;
    d.rmodel.col1 = 1;
    d.rmodel.est = est3(pc);
    d.rmodel.src1 = &d.ps;
    ConcRow a = d.rdata, b = d.rmodel;
    const int ra = zunorsmp(&cs, &a), rb = zunorsmp(&cs, &b);
    d.ok = ra == 0 && rb == 0 && std::isfinite(a.se) && std::isfinite(b.se);
    std::printf("check n=%lld tau=%g: data column C %.6f SE %.6f; model column C %.6f SE %.6f %s\n", (long long)n, tau,
                a.est, a.se, b.est, b.se, d.ok ? "" : "FAILED");
    return d;
}

void BM_uno(benchmark::State &state, int model)
{
    Data &d = data(state.range(0));
    if (!d.ok) {
        state.SkipWithError("set-up or check failed");
        return;
    }
    for (auto _ : state) {
        ConcRow r = model ? d.rmodel : d.rdata;
        double pc[CONC_NPC];
        zunopr(&d.cs, r.col1, pc);
        zunorsmp(&d.cs, &r);
        benchmark::DoNotOptimize(r.se);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Time per replicate (the estimate and the row's set-up included, 1/50
    // of the work or less), to compare with one BM_stdsort of the same n.
    state.counters["per_rep"] = benchmark::Counter(double(state.iterations()) * double(d.cs.nrep),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_stdsort(benchmark::State &state)
{
    Data &d = data(state.range(0));
    std::vector<R5> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = d.recs;
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), [](const R5 &a, const R5 &b) {
            if (a.time != b.time) return a.time < b.time;
            if (a.status != b.status) return a.status > b.status;
            return a.index < b.index;
        });
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_stdsort)->Arg(100000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_uno, DataColumn, 0)->Arg(100000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_uno, ModelColumn, 1)->Arg(100000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
