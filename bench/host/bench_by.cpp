// BY groups end to end through the stand-in's driver and the module: n
// records sorted by a BY variable g of G groups, Harrell's concordance per
// group.
//
//   BM_byfitted  the job with the per-group fitted model (one estimate per
//                group, given in "fit.by_groups");
//   BM_bystored  the same job scoring the stored BY model instead (the main
//                model off), written once before timing by the same job with
//                "store": the first group builds the group index (G group
//                opens), every group one lookup and its own group's load;
//   BM_stdsort   std::sort of the same records by (g, t), the baseline.
//
// Only drive_run is timed (the job's parse, the per-group designs and the
// instance are made with the timer paused). Counters: per_group (the time of one group). Before
// timing, the stored job's Concordance rows are checked against the fitted
// job's (pair counts equal in every group).
//
//   ninja -C build bench_by && ./build/bench_by
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "bench/kvbench.h"
#include "tests/kvtest.h"
#include "frame/zmodinit.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"

namespace {

struct Rec {
    double g, t, c, x;
};

const std::string kDir = "/tmp/kv_bench_by";

std::vector<Rec> makedata(int64_t n, int64_t G)
{
    std::mt19937_64 r(77u + uint64_t(n) + uint64_t(G));
    std::normal_distribution<double> z(0, 1);
    std::exponential_distribution<double> e(1.0);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Rec> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        Rec &o = v[size_t(i)];
        o.g = double(i * G / n);
        o.x = z(r);
        o.t = std::round(e(r) * std::exp(-0.5 * o.x) * 1000) / 10;
        o.c = u(r) < 0.7 ? 1 : 0;
    }
    return v;
}

struct Case {
    std::vector<Rec> recs;
    std::string csv, fitted, stored;
    bool ok = false;
};

std::string job(const std::string &csv, int64_t G, const std::string &extra)
{
    std::string groups;
    for (int64_t k = 0; k < G; ++k) groups += std::string(k ? "," : "") + R"({"estimates": [0.5], "covariance": [0.01]})";
    return R"({"procedure": "VELTA", "data": ")" + csv +
           R"(", "response": {"time": "t", "censor": "c", "censor_values": [0]}, "model": "x", "by": ["g"],
               "concordance": {"type": "harrell"}, "roc_options": {"label": "Fitted"}, "libraries": {"fits": ")" + kDir + R"("},
               "fit": {"by_groups": [)" + groups + "]" + extra;
}

// Runs a job; its Concordance tables' (concordant, discordant) of the row named src.
bool run(const std::string &text, std::vector<std::pair<double, double>> *counts, const std::string &src)
{
    sh::reset();
    sh::out_reset();
    sh::Drive d;
    std::string err;
    int rc = -1;
    if (!sh::drive_parse(text, kDir, &d, &err) || sh::drive_prepare(&d, zmodinit) != 0 || (rc = sh::drive_run(&d)) != 0) {
        std::fprintf(stderr, "bench_by: %s %s (result %d)\n", err.c_str(), d.storeerr.c_str(), rc);
        for (const sh::Msg &m : sh::host().msgs) std::fprintf(stderr, "  %d/%d %s\n", m.set, m.id, m.text.c_str());
        return false;
    }
    for (const sh::OutTab &t : sh::out_tables()) {
        if (t.name != "Concordance") continue;
        for (const auto &row : t.rows)
            if (row.back().s == src) counts->push_back({row[1].d, row[2].d});
    }
    return true;
}

Case &setup(int64_t n, int64_t G)
{
    static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Case>> all;
    auto &c = all[{n, G}];
    if (c) return *c;
    c = std::make_unique<Case>();
    kv::handshake();
    std::filesystem::create_directories(kDir);
    c->recs = makedata(n, G);
    c->csv = kDir + "/by_" + std::to_string(n) + "_" + std::to_string(G) + ".csv";
    {
        std::ofstream out(c->csv);
        out << "g,t,c,x\n";
        char line[128];
        for (const Rec &o : c->recs) {
            std::snprintf(line, sizeof line, "%.0f,%.17g,%.0f,%.17g\n", o.g, o.t, o.c, o.x);
            out << line;
        }
    }
    const std::string member = "by" + std::to_string(G);
    c->fitted = job(c->csv, G, R"(}})");
    c->stored = job(c->csv, G, R"(, "no_main": true}, "roc": [{"store": "fits.)" + member + R"(", "label": "Stored"}]})");
    std::vector<std::pair<double, double>> fit, sto, none;
    if (!run(job(c->csv, G, R"(}, "store": "fits.)" + member + R"("})"), &none, "") ||
        !run(c->fitted, &fit, "Fitted") || !run(c->stored, &sto, "Stored"))
        return *c;
    c->ok = fit.size() == size_t(G) && fit == sto;
    if (!c->ok) std::fprintf(stderr, "bench_by: %zu fitted and %zu stored rows differ\n", fit.size(), sto.size());
    else std::printf("bench_by n=%lld G=%lld: the stored rows equal the fitted ones in every group\n", (long long)n, (long long)G);
    sh::out_reset();
    return *c;
}

void runjob(benchmark::State &st, bool stored)
{
    const int64_t n = st.range(0), G = st.range(1);
    Case &c = setup(n, G);
    if (!c.ok) {
        st.SkipWithError("setup failed");
        return;
    }
    kvbench::timedrives(st, stored ? c.stored : c.fitted, kDir);
    st.counters["per_group"] = benchmark::Counter(double(G), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_byfitted(benchmark::State &st) { runjob(st, false); }
void BM_bystored(benchmark::State &st) { runjob(st, true); }

void BM_stdsort(benchmark::State &st)
{
    const int64_t n = st.range(0), G = st.range(1);
    Case &c = setup(n, G);
    std::vector<Rec> v;
    for (auto _ : st) {
        st.PauseTiming();
        v = c.recs;
        std::reverse(v.begin(), v.end());
        st.ResumeTiming();
        std::sort(v.begin(), v.end(), [](const Rec &a, const Rec &b) { return a.g != b.g ? a.g < b.g : a.t < b.t; });
        benchmark::DoNotOptimize(v.data());
    }
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->Args({100000, 100})->Args({100000, 1000})->Args({100000, 10000})->Args({1000000, 1000});
    b->Unit(benchmark::kMillisecond)->Iterations(2);
}

BENCHMARK(BM_stdsort)->Apply(sizes);
BENCHMARK(BM_byfitted)->Apply(sizes);
BENCHMARK(BM_bystored)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
