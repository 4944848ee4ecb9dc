// The resampled standard errors as a user times them: whole kovalder-run
// jobs over a generated CSV file (time exponential with 2 decimals, a 0/1
// status with 70% events, six normal values with 3 decimals; about 47 bytes
// a row) at n = 2*10^5, 10^6 and 10^7 rows, each with its baseline measured
// in the same iteration:
//
//   BM_uno    Uno's concordance at tau = 200 of a fitted VELTA model (x1 x2
//             x3) and the data variable x4 with standard errors from 50
//             replicates, against the same job without standard errors;
//   BM_ipcw   the IPCW AUC(t) at 3 times of the same model and x4, x5 with
//             confidence limits from 50 replicates, against the same job
//             without limits.
//
// Each iteration runs the baseline job, then the job, as child processes
// (so each peak memory is its own). Counters: "x_baseline", the job's time
// over its baseline's (sums over the iterations), "base_ms", "peak_MB" of
// the job and the machine's one-minute load average at the end ("load").
// The goals: each within 2.5 x its baseline at 10^6. 10^7 (a 470 MB file,
// several GB of memory) runs only when asked for by name, e.g.
// --benchmark_filter=/10000000.
//
// Before timing, the job's table is checked to hold a finite standard
// error on every row. Figures of the project machine: bench/README.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "bench/kvchild.h"

namespace {

namespace fs = std::filesystem;

struct Files {
    fs::path dir;
    fs::path job[2][2];  // [uno, ipcw][baseline, with the standard errors]
    ~Files() { fs::remove_all(dir); }
};

const char *const kJobs[2][2] = {
    {R"({"procedure": "VELTA", "data": "big.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimate": true},
  "roc": [{"var": "x4"}], "roc_options": {"time_limit": 200},
  "concordance": {"type": "uno"}})",
     R"({"procedure": "VELTA", "data": "big.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimate": true},
  "roc": [{"var": "x4"}], "roc_options": {"time_limit": 200},
  "concordance": {"type": "uno", "se": true, "seed": 11, "replicates": 50}})"},
    {R"({"procedure": "VELTA", "data": "big.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimate": true},
  "roc": [{"var": "x4"}, {"var": "x5"}],
  "roc_options": {"method": "ipcw", "times": [50, 100, 200], "auc_table": true}})",
     R"({"procedure": "VELTA", "data": "big.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimate": true},
  "roc": [{"var": "x4"}, {"var": "x5"}],
  "roc_options": {"method": "ipcw", "times": [50, 100, 200], "auc_table": true,
                  "clm": true, "replicates": 50, "seed": 7}})"}};

Files &files(int64_t n)
{
    static std::map<int64_t, std::unique_ptr<Files>> all;
    auto &f = all[n];
    if (f) return *f;
    f = std::make_unique<Files>();
    f->dir = fs::temp_directory_path() / ("kv-bench-resample-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    fs::create_directories(f->dir);
    std::mt19937_64 g(20261217);
    std::normal_distribution<double> nd;
    std::exponential_distribution<double> ex(0.01);
    std::uniform_real_distribution<double> u;
    std::FILE *o = std::fopen((f->dir / "big.csv").c_str(), "wb");
    std::fputs("time,status,x1,x2,x3,x4,x5,x6\n", o);
    for (int64_t i = 0; i < n; ++i) {
        std::fprintf(o, "%.2f,%d", ex(g), u(g) < 0.7 ? 1 : 0);
        for (int k = 0; k < 6; ++k) std::fprintf(o, ",%.3f", nd(g));
        std::fputc('\n', o);
    }
    std::fclose(o);
    for (int j = 0; j < 2; ++j)
        for (int s = 0; s < 2; ++s) {
            f->job[j][s] = f->dir / ((j ? std::string("ipcw") : std::string("uno")) + (s ? "" : "-base") + ".json");
            std::ofstream(f->job[j][s]) << kJobs[j][s];
        }
    return *f;
}

// Runs a job into out; its wall time (negative: it failed) and peak.
double run(const fs::path &job, const fs::path &out, long *peakkb)
{
    const kvbench::ChildRun r = kvbench::run_child(job, out, true, 2000);
    *peakkb = r.peakkb;
    return r.ok ? r.seconds : -1.0;
}

// Every data row of the table's CSV file has a finite value in column col.
bool finite_column(const fs::path &csv, const char *col)
{
    std::ifstream in(csv);
    std::string line;
    if (!std::getline(in, line)) return false;
    int at = -1, k = 0;
    std::stringstream hs(line);
    for (std::string h; std::getline(hs, h, ','); ++k)
        if (h == col) at = k;
    if (at < 0) return false;
    int rows = 0;
    while (std::getline(in, line)) {
        std::stringstream ls(line);
        std::string v;
        for (int i = 0; i <= at; ++i) std::getline(ls, v, ',');
        if (!std::isfinite(std::strtod(v.c_str(), nullptr)) || v.empty()) return false;
        ++rows;
    }
    return rows > 0;
}

void BM_job(benchmark::State &st, int which)
{
    Files &f = files(st.range(0));
    if (!fs::exists(kvbench::kovalder_run())) {
        st.SkipWithError("kovalder-run is not built");
        return;
    }
    const fs::path out = f.dir / (which ? "out-ipcw" : "out-uno");
    double base = 0.0, job = 0.0;
    long peak = 0, kb = 0;
    bool checked = false;
    for (auto _ : st) {
        double b = run(f.job[which][0], f.dir / "out-base", &kb);
        double s = run(f.job[which][1], out, &kb);
        if (b < 0 || s < 0) {
            st.SkipWithError("kovalder-run failed");
            return;
        }
        if (!checked) {
            checked = true;
            if (!finite_column(out / (which ? "AUC.csv" : "Concordance.csv"), "StdErr")) {
                st.SkipWithError("a row has no finite standard error");
                return;
            }
        }
        st.SetIterationTime(s);
        base += b;
        job += s;
        peak = std::max(peak, kb);
    }
    double load[1] = {0.0};
    getloadavg(load, 1);
    st.counters["x_baseline"] = job / base;
    st.counters["base_ms"] = 1e3 * base / double(st.iterations());
    st.counters["peak_MB"] = double(peak) / 1024.0;
    st.counters["load"] = load[0];
}

}  // namespace

BENCHMARK_CAPTURE(BM_job, uno, 0)->Arg(200000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_job, ipcw, 1)->Arg(200000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_job, uno, 0)->Arg(10000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_job, ipcw, 1)->Arg(10000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    // 10^7 only when a filter asks for it: without one, the two smaller sizes.
    std::vector<char *> args(argv, argv + argc);
    static char deflt[] = "--benchmark_filter=/(200000|1000000)/";
    bool filter = false;
    for (int i = 1; i < argc; ++i) filter = filter || std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
    if (!filter) args.push_back(deflt);
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
