// ROC curves at many times through the stand-in's driver and the module:
// 40 records, VELTA x with its estimate given, the IPCW curves of the model
// at N requested times (panels of six times: a "ROCCurve" table and a
// ROCPanel render each, drawn on a recording surface as no output folder
// is set).
//
//   BM_nocurves  the same job with the "AUC" table at the N times instead
//                of the curves, the baseline of its N;
//   BM_curves    the curves.
//
// Only drive_run is timed. Counters: per_time (the time of one requested
// time). Before timing, the curves job is run once and its renders counted
// (one per six times) and its tables checked (one ROCCurve table a panel).
//
//   ninja -C build bench_panels && ./build/bench_panels
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include "bench/kvbench.h"
#include "tests/kvtest.h"
#include "frame/zmodinit.h"
#include "host/out/shgraph.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"

namespace {

const std::string kDir = "/tmp/kv_bench_panels";

// The data set (once) and a job asking for the N times.
std::string job(int64_t N, bool curves)
{
    const std::string csv = kDir + "/panels.csv";
    if (!std::filesystem::exists(csv)) {
        std::filesystem::create_directories(kDir);
        std::mt19937_64 r(4242);
        std::normal_distribution<double> z(0, 1);
        std::exponential_distribution<double> e(1.0);
        std::uniform_real_distribution<double> u(0, 1);
        std::ofstream out(csv);
        out << "t,c,x\n";
        char line[96];
        for (int i = 0; i < 40; ++i) {
            const double x = z(r), t = std::round(e(r) * std::exp(-0.5 * x) * 1000) / 10 + 1;
            std::snprintf(line, sizeof line, "%.17g,%d,%.17g\n", t, u(r) < 0.7 ? 1 : 0, x);
            out << line;
        }
    }
    // Times spread over (20, 120): the curves at each are from the same
    // few events, so that every time costs alike.
    std::string times;
    for (int64_t k = 0; k < N; ++k) {
        char b[40];
        std::snprintf(b, sizeof b, "%s%.10g", k ? "," : "", 20 + 100 * (double(k) + 0.5) / double(N));
        times += b;
    }
    return R"({"procedure": "VELTA", "data": ")" + csv +
           R"(", "response": {"time": "t", "censor": "c", "censor_values": [0]}, "model": "x",
               "fit": {"estimates": [0.5], "covariance": [0.01]},
               "roc_options": {"label": "Fitted", "method": "ipcw", "times": [)" + times + "], " +
           (curves ? R"("curves": true)" : R"("auc_table": true)") + "}}";
}

struct Case {
    std::string curves, nocurves;
    bool ok = false;
};

bool run(const std::string &text)
{
    sh::reset();
    sh::out_reset();
    sh::graph_reset();
    sh::Drive d;
    std::string err;
    int rc = -1;
    if (!sh::drive_parse(text, kDir, &d, &err) || sh::drive_prepare(&d, zmodinit) != 0 || (rc = sh::drive_run(&d)) != 0) {
        std::fprintf(stderr, "bench_panels: %s (result %d)\n", err.c_str(), rc);
        return false;
    }
    return true;
}

Case &setup(int64_t N)
{
    static std::map<int64_t, std::unique_ptr<Case>> all;
    auto &c = all[N];
    if (c) return *c;
    c = std::make_unique<Case>();
    kv::handshake();
    sh::out_keeprows(40);  // as kovalder-run keeps them
    c->curves = job(N, true);
    c->nocurves = job(N, false);
    if (!run(c->nocurves) || !run(c->curves)) return *c;
    size_t tabs = 0;
    for (const sh::OutTab &t : sh::out_tables()) tabs += t.name == "ROCCurve";
    const size_t panels = size_t((N + 5) / 6), renders = sh::graph_all().size();
    c->ok = tabs == panels && renders == panels;
    if (!c->ok) std::fprintf(stderr, "bench_panels N=%lld: %zu tables, %zu renders, %zu panels\n", (long long)N, tabs, renders, panels);
    sh::out_reset();
    sh::graph_reset();
    return *c;
}

void runjob(benchmark::State &st, bool curves)
{
    const int64_t N = st.range(0);
    Case &c = setup(N);
    if (!c.ok) {
        st.SkipWithError("setup failed");
        return;
    }
    kvbench::timedrives(st, curves ? c.curves : c.nocurves, kDir, [] { sh::graph_reset(); });
    st.counters["per_time"] = benchmark::Counter(double(N), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_nocurves(benchmark::State &st) { runjob(st, false); }
void BM_curves(benchmark::State &st) { runjob(st, true); }

void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
}

BENCHMARK(BM_nocurves)->Apply(sizes);
BENCHMARK(BM_curves)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
