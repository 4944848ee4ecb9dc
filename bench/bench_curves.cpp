// ROC curves of a large job, against the same job without them: a generated
// CSV file of 2*10^5 rows (time with 2 decimals, a 0/1 status, x1-x3 normal
// with 5 decimals, so that the model's linear predictor has about 2*10^5
// distinct values, x4-x6 with 3 decimals), a VELTA job with the model x1 x2
// x3 and the data variables x4 and x5, the IPCW AUC at the times 50, 100 and
// 200 with the IAUC table; in the same run:
//
//   BM_nocurves  kovalder-run on that job (a child process);
//   BM_curves    the same job with "curves": the panels (one ROCCurve table
//                of about 2*10^5 rows and 12 columns, about 31 MB of CSV,
//                and the graph of its 6*10^5 points);
//   BM_csvwrite  the CSV writing alone: the ROCCurve table BM_curves wrote,
//                read back into a stand-in table (its store) beforehand, then
//                timed: its CSV text made and written to a file.
//
// Each job reports its peak resident memory ("peak_MB", the child's own
// high-water mark, read from /proc while it runs, as bench_csv does).
// BM_curves also reports "x_time", its time over BM_nocurves's;
// "x_time_less_csv", its time less BM_csvwrite's over BM_nocurves's; and
// "x_peak", its peak over BM_nocurves's. Targets: x_time_less_csv within 2,
// and x_peak within 1.5 at 10^6 and 10^7 rows (KV_BENCH_ROWS; at 10^7
// --benchmark_filter='BM_nocurves|BM_curves/' leaves out the CSV writing,
// whose read-back table alone takes gigabytes). "points_MB" is what the
// plot's points take at 16 bytes a point.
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
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "bench/kvchild.h"
#include "host/kernel/shhost.h"
#include "host/out/shout.h"

namespace {

namespace fs = std::filesystem;
int64_t rows()
{
    const char *e = std::getenv("KV_BENCH_ROWS");
    const long long n = e ? std::atoll(e) : 0;
    return n > 0 ? int64_t(n) : 200000;
}

struct Files {
    fs::path dir, csv, curves, nocurves;
    ~Files() { fs::remove_all(dir); }
};

Files &files()
{
    static Files f;
    if (!f.dir.empty()) return f;
    f.dir = fs::temp_directory_path() / ("kv-bench-curves-" + std::to_string(::getpid()));
    fs::create_directories(f.dir);
    f.csv = f.dir / "big.csv";
    std::mt19937_64 g(20261215);
    std::normal_distribution<double> nd;
    std::exponential_distribution<double> ex(0.01);
    std::uniform_real_distribution<double> u;
    std::FILE *o = std::fopen(f.csv.c_str(), "wb");
    std::fputs("time,status,x1,x2,x3,x4,x5,x6\n", o);
    for (int64_t i = 0, n = rows(); i < n; ++i) {
        std::fprintf(o, "%.2f,%d", ex(g), u(g) < 0.7 ? 1 : 0);
        for (int k = 0; k < 6; ++k) std::fprintf(o, k < 3 ? ",%.5f" : ",%.3f", nd(g));
        std::fputc('\n', o);
    }
    std::fclose(o);
    const std::string head = R"({"procedure": "VELTA", "data": "big.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimates": [0.3, -0.2, 0.1]},
  "roc": [{"var": "x4"}, {"var": "x5"}],
  "roc_options": {"method": "ipcw", "times": [50, 100, 200], "iauc_table": true)";
    f.nocurves = f.dir / "nocurves.json";
    std::ofstream(f.nocurves) << head << "}}";
    f.curves = f.dir / "curves.json";
    std::ofstream(f.curves) << head << R"(, "curves": true}})";
    return f;
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double seconds(std::chrono::steady_clock::time_point a)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

struct Figures {
    double time = 0;   // mean seconds
    double peakmb = 0;
};
Figures g_nocurves, g_csv;

// kovalder-run on the job into <dir>/<out>; false when it failed.
bool run_job(benchmark::State &st, const fs::path &job, const std::string &out, Figures *fig)
{
    if (!fs::exists(kvbench::kovalder_run())) {
        st.SkipWithError("kovalder-run is not built");
        return false;
    }
    double sum = 0;
    long peakkb = 0;
    for (auto _ : st) {
        const kvbench::ChildRun r = kvbench::run_child(job, files().dir / out, false, 1000);
        const double s = r.seconds;
        if (!r.ok) {
            st.SkipWithError("kovalder-run failed");
            return false;
        }
        st.SetIterationTime(s);
        sum += s;
        peakkb = std::max(peakkb, r.peakkb);
    }
    fig->time = sum / double(st.iterations());
    fig->peakmb = double(peakkb) / 1024.0;
    st.counters["peak_MB"] = fig->peakmb;
    return true;
}

void BM_nocurves(benchmark::State &st) { run_job(st, files().nocurves, "nocurves", &g_nocurves); }

void BM_curves(benchmark::State &st)
{
    Figures f;
    if (!run_job(st, files().curves, "curves", &f)) return;
    if (!fs::exists(files().dir / "curves/ROCCurve.csv")) {
        st.SkipWithError("no ROCCurve.csv");
        return;
    }
    size_t lines = 0;
    {
        std::ifstream in(files().dir / "curves/ROCCurve.csv");
        std::string l;
        while (std::getline(in, l)) ++lines;
    }
    const double points = double(lines - 1) * 3;  // three times a row
    st.counters["points_MB"] = points * 16 / 1048576.0;
    if (g_nocurves.time > 0) {
        st.counters["x_time"] = f.time / g_nocurves.time;
        st.counters["x_peak"] = f.peakmb / g_nocurves.peakmb;
        st.counters["x_peak_less_points"] = (f.peakmb - points * 16 / 1048576.0) / g_nocurves.peakmb;
    }
    if (g_nocurves.time > 0 && g_csv.time > 0) st.counters["x_time_less_csv"] = (f.time - g_csv.time) / g_nocurves.time;
}

// The ROCCurve table BM_curves wrote, as the stand-in keeps it: Source and
// the At columns character, ID int, the others double.
sh::OutTab readback(const fs::path &p, bool *ok)
{
    sh::OutTab t;
    std::ifstream in(p);
    std::string line;
    *ok = bool(std::getline(in, line));
    std::vector<std::string> names;
    {
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, ',')) names.push_back(c);
    }
    for (const std::string &n : names) {
        sh::OutCol c;
        c.name = n;
        c.celltype = n == "Source" || n.rfind("At", 0) == 0 ? 6 : n == "ID" ? 3 : 5;
        t.cols.push_back(c);
    }
    auto store = std::make_shared<sh::OutStore>();
    std::vector<sh::OutVal> row(names.size());
    while (std::getline(in, line)) {
        size_t at = 0;
        for (size_t j = 0; j < names.size(); ++j) {
            size_t e = line.find(',', at);
            if (e == std::string::npos) e = line.size();
            std::string cell = line.substr(at, e - at);
            at = e + 1;
            sh::OutVal &v = row[j];
            v = sh::OutVal{t.cols[j].celltype, 0, 0, std::string()};
            if (v.type == 6) v.s = cell;
            else if (v.type == 3) v.i = int32_t(std::strtol(cell.c_str(), nullptr, 10));
            else v.d = cell.empty() ? std::nan("") : std::strtod(cell.c_str(), nullptr);
        }
        store->add(row);
    }
    t.nrows = store->n;
    t.store = store;
    return t;
}

void BM_csvwrite(benchmark::State &st)
{
    const fs::path src = files().dir / "curves/ROCCurve.csv";
    if (!fs::exists(src)) {
        st.SkipWithError("run BM_curves first");
        return;
    }
    bool ok = false;
    sh::OutTab t = readback(src, &ok);
    const std::string want = slurp(src);
    if (!ok || sh::out_csv(t) != want) {
        st.SkipWithError("the table read back does not write the same CSV");
        return;
    }
    const std::string dest = (files().dir / "again.csv").string();
    double sum = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        std::string why;
        bool w = sh::out_writefile(dest, sh::out_csv(t), &why);
        double s = seconds(t0);
        if (!w) {
            st.SkipWithError(why.c_str());
            return;
        }
        st.SetIterationTime(s);
        sum += s;
    }
    g_csv.time = sum / double(st.iterations());
    st.counters["MB"] = double(want.size()) / 1048576.0;
}

BENCHMARK(BM_nocurves)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_curves)->Name("BM_curves_first")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_csvwrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_curves)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
