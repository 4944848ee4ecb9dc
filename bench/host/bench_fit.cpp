// The stand-in's fitter (host/proc/shfit.h) at n = 10^6 records, p = 5
// covariates: VELTA with Breslow and Efron ties on distinct and on tied
// times, and a Weibull TORVEXA fit (intercept, 5 covariates, log sigma),
// each against std::sort of the same records (time, status, 5 covariates) by
// time in the same run.
//
// Data: x ~ N(0, 1) independent, beta = (0.5, -0.3, 0.2, 0.1, -0.4); event
// times exponential with hazard e^{x'beta}, censoring times exponential with
// rate 0.5 (about a third censored); "Tied" rounds the times up to 1/20
// (about 80 distinct times, so each block holds thousands of records).
// Before timing each fit is run once and its estimates printed against beta
// (the Weibull's covariate estimates are -beta: scale 1 on log time).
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
#include "host/proc/shfit.h"

namespace {

constexpr int P = 5;
const double kBeta[P] = {0.5, -0.3, 0.2, 0.1, -0.4};

struct Rec {
    double t, st, x[P];
};

struct Data {
    std::vector<Rec> recs;
    std::vector<double> t, st, x, x1;  // x1: with a first column of 1
};

Data &data(int64_t n, bool tied)
{
    static std::map<std::pair<int64_t, bool>, std::unique_ptr<Data>> cache;
    auto &pd = cache[{n, tied}];
    if (pd) return *pd;
    pd = std::make_unique<Data>();
    Data &d = *pd;
    std::mt19937_64 g(4242u + uint64_t(n));
    std::normal_distribution<double> z(0.0, 1.0);
    std::exponential_distribution<double> e(1.0);
    d.recs.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        Rec &r = d.recs[size_t(i)];
        double eta = 0;
        for (int j = 0; j < P; ++j) {
            r.x[j] = z(g);
            eta += r.x[j] * kBeta[j];
        }
        const double te = e(g) / std::exp(eta), tc = e(g) / 0.5;
        r.t = std::min(te, tc);
        r.st = te <= tc ? 1 : 0;
        if (tied) r.t = std::ceil(r.t * 20) / 20;
        d.t.push_back(r.t);
        d.st.push_back(r.st);
        d.x1.push_back(1);
        for (int j = 0; j < P; ++j) {
            d.x.push_back(r.x[j]);
            d.x1.push_back(r.x[j]);
        }
    }
    return d;
}

sh::FitIn input(const Data &d, int proc, int ties)
{
    sh::FitIn in;
    in.proc = proc;
    in.ties = ties;
    in.dist = 4;
    in.n = int64_t(d.t.size());
    in.time = d.t.data();
    in.status = d.st.data();
    if (proc == sh::FIT_VELTA) {
        in.p = P;
        in.x = d.x.data();
    } else {
        in.p = P + 1;
        in.intercept = 0;
        in.x = d.x1.data();
    }
    return in;
}

void check(const char *what, const sh::FitIn &in)
{
    sh::FitOut out;
    const bool ok = sh::fit_model(in, &out);
    std::printf("check %s n=%lld: %s, %d iterations, estimates", what, (long long)in.n, ok ? "converged" : out.error.c_str(),
                out.iter);
    for (double v : out.est) std::printf(" %.4f", v);
    if (in.proc == sh::FIT_TORVEXA) std::printf(", scale %.4f", out.scale);
    std::printf("\n");
}

void BM_sort(benchmark::State &state, bool tied)
{
    const Data &d = data(state.range(0), tied);
    std::vector<Rec> work;
    for (auto _ : state) {
        state.PauseTiming();
        work = d.recs;
        state.ResumeTiming();
        std::sort(work.begin(), work.end(), [](const Rec &a, const Rec &b) { return a.t > b.t; });
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_fit(benchmark::State &state, bool tied, int proc, int ties, const char *what)
{
    const Data &d = data(state.range(0), tied);
    const sh::FitIn in = input(d, proc, ties);
    static std::map<std::string, bool> checked;
    if (!checked[what]) {
        check(what, in);
        checked[what] = true;
    }
    for (auto _ : state) {
        sh::FitOut out;
        benchmark::DoNotOptimize(sh::fit_model(in, &out));
        benchmark::DoNotOptimize(out.est.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_sort, Distinct, false)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_fit, CoxBreslowDistinct, false, sh::FIT_VELTA, 1, "Breslow distinct")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_fit, CoxEfronDistinct, false, sh::FIT_VELTA, 2, "Efron distinct")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_fit, Weibull, false, sh::FIT_TORVEXA, 1, "Weibull")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sort, Tied, true)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_fit, CoxBreslowTied, true, sh::FIT_VELTA, 1, "Breslow tied")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_fit, CoxEfronTied, true, sh::FIT_VELTA, 2, "Efron tied")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
