// Reading a data set, and the whole run a user times: a generated CSV file
// of 10^6 rows and 8 numeric columns (time with 2 decimals, a 0/1 status,
// six normal values with 3 decimals; about 43 MB), in the same run:
//
//   BM_baseline  fread of the file's bytes into memory plus std::sort of its
//                10^6 records (8 doubles, by the first two);
//   BM_load      the stand-in's dataset_load (parse, columns, descriptors),
//                on 1, 2, 4 threads and every core, against BM_fastparse,
//                one thread of a fast parser, at 2*10^5, 10^6 and 10^7 rows
//                (files of the same kind; --benchmark_filter=/10000000 for
//                the largest, about 473 MB);
//   BM_job       kovalder-run on a VELTA job over the file: the model of
//                three columns with its estimates, Harrell's concordance with
//                its standard error for the model and two data variables;
//                a child process, so its peak memory is its own;
//   BM_ipcwjob   the same data and model, the IPCW AUC(t) of the model and
//                two data variables at 3 times, no limits (a child process);
//   BM_unojob    kovalder-run on a VELTA job over a file of 2*10^5 rows of the
//                same kind: the model fitted, Uno's concordance at tau = 200
//                of the model and one data variable with its standard error
//                from 50 replicates (a child process), against BM_baseline200k,
//                the baseline of that file.
//
// Each benchmark reports "x_baseline": its time over the baseline's (the
// median of three baseline runs made first; the load at 10^6 rows only),
// and the load "x_fastparse": its time over the median of three fast
// parses of its file. BM_job also reports the
// child's peak resident memory ("peak_MB", its own high-water mark after
// exec, read from /proc while it runs), that peak over the stored
// values (8 doubles a row, "peak_per_values") and over the CSV file's
// size ("peak_per_file"). Before timing, every value of
// 1000 rows spread over the file is compared with strtod of its text.
//
// Figures of the project machine: see bench/README.md. Targets: the load
// within 1.2 x the baseline; the whole Harrell job within 2 x, its peak
// memory within twice the stored values and within 4 x the file's size;
// the IPCW job within 1.5 x; the Uno job with 50 replicates within 3 x the
// baseline of its own file.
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
#include <charconv>
#include <random>
#include <string>
#include <vector>
#include "bench/kvchild.h"
#include "host/data/shdata.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kBig = 1000000, kSmall = 200000, kHuge = 10000000;
constexpr int kCols = 8;

struct File {
    int64_t rows = 0;
    fs::path dir, csv, job, ipcw, uno;
    std::vector<double> values;        // kRows x kCols, row-major, as written (not kept at kHuge)
    std::vector<std::string> text;     // the text of the checked rows' cells
    std::vector<int64_t> checked;      // their row numbers
    ~File() { fs::remove_all(dir); }
};

void make(File &f, int64_t kRows)
{
    {
        f.rows = kRows;
        f.dir = fs::temp_directory_path() / ("kv-bench-csv-" + std::to_string(::getpid()) + "-" + std::to_string(kRows));
        fs::create_directories(f.dir);
        f.csv = f.dir / "big.csv";
        f.job = f.dir / "big.json";
        std::mt19937_64 g(20261215);
        std::normal_distribution<double> nd;
        std::exponential_distribution<double> ex(0.01);
        std::uniform_real_distribution<double> u;
        std::FILE *o = std::fopen(f.csv.c_str(), "wb");
        std::fputs("time,status,x1,x2,x3,x4,x5,x6\n", o);
        const bool keepvalues = kRows < kHuge;  // only the baselines sort them
        if (keepvalues) f.values.resize(size_t(kRows * kCols));
        char cell[kCols][32];
        for (int64_t i = 0; i < kRows; ++i) {
            std::snprintf(cell[0], 32, "%.2f", ex(g));
            std::snprintf(cell[1], 32, "%d", u(g) < 0.7 ? 1 : 0);
            for (int k = 2; k < kCols; ++k) std::snprintf(cell[k], 32, "%.3f", nd(g));
            bool keep = i % (kRows / 1000) == 7;
            for (int k = 0; k < kCols; ++k) {
                if (keepvalues) f.values[size_t(i * kCols + k)] = std::strtod(cell[k], nullptr);
                std::fputs(cell[k], o);
                std::fputc(k + 1 < kCols ? ',' : '\n', o);
                if (keep) f.text.push_back(cell[k]);
            }
            if (keep) f.checked.push_back(i);
        }
        std::fclose(o);
        std::ofstream(f.job) << R"({"procedure": "VELTA", "data": "big.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimates": [0.3, -0.2, 0.1]},
  "roc": [{"var": "x4"}, {"var": "x5"}],
  "concordance": {"type": "harrell", "se": true}})";
        f.ipcw = f.dir / "ipcw.json";
        std::ofstream(f.ipcw) << R"({"procedure": "VELTA", "data": "big.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimates": [0.3, -0.2, 0.1]},
  "roc": [{"var": "x4"}, {"var": "x5"}],
  "roc_options": {"method": "ipcw", "times": [50, 100, 200], "auc_table": true}})";
        f.uno = f.dir / "uno.json";
        std::ofstream(f.uno) << R"({"procedure": "VELTA", "data": "big.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimate": true},
  "roc": [{"var": "x4"}],
  "roc_options": {"time_limit": 200},
  "concordance": {"type": "uno", "se": true, "seed": 11, "replicates": 50}})";
    }
}

File &file(int64_t rows = kBig)
{
    static File big, small, huge;
    File &f = rows == kBig ? big : rows == kSmall ? small : huge;
    if (!f.rows) make(f, rows);
    return f;
}

double seconds(std::chrono::steady_clock::time_point a)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

double baseline_once(int64_t kRows)
{
    File &f = file(kRows);
    std::vector<double> recs = f.values;  // the records to sort (copied outside the timing)
    auto t0 = std::chrono::steady_clock::now();
    std::FILE *in = std::fopen(f.csv.c_str(), "rb");
    std::vector<char> bytes(size_t(fs::file_size(f.csv)));
    size_t n = std::fread(bytes.data(), 1, bytes.size(), in);
    std::fclose(in);
    struct Rec {
        double v[kCols];
    };
    Rec *r = reinterpret_cast<Rec *>(recs.data());
    std::sort(r, r + kRows, [](const Rec &a, const Rec &b) { return a.v[0] != b.v[0] ? a.v[0] < b.v[0] : a.v[1] < b.v[1]; });
    double s = seconds(t0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(r[0].v[0]);
    return s;
}

double baseline(int64_t rows = kBig)
{
    auto med = [](int64_t r) {
        double t[3] = {baseline_once(r), baseline_once(r), baseline_once(r)};
        std::sort(t, t + 3);
        return t[1];
    };
    static double b = med(kBig);
    if (rows == kBig) return b;
    static double s = med(kSmall);
    return s;
}

void BM_baseline(benchmark::State &st)
{
    const int64_t rows = st.range(0);
    double sum = 0;
    for (auto _ : st) {
        double s = baseline_once(rows);
        st.SetIterationTime(s);
        sum += s;
    }
    st.counters["x_baseline"] = sum / double(st.iterations()) / baseline(rows);
}

// One thread of a fast parser: the file's bytes read whole, each line
// split at its commas with memchr and every cell read by std::from_chars
// into its column (no types, no messages): the floor the load is held to.
double fastparse_once(int64_t rows)
{
    File &f = file(rows);
    auto t0 = std::chrono::steady_clock::now();
    std::FILE *in = std::fopen(f.csv.c_str(), "rb");
    std::vector<char> bytes(size_t(fs::file_size(f.csv)));
    size_t n = std::fread(bytes.data(), 1, bytes.size(), in);
    std::fclose(in);
    std::vector<std::vector<double>> cols(kCols);
    for (auto &c : cols) c.reserve(size_t(f.rows));
    const char *p = bytes.data(), *e = p + n;
    p = static_cast<const char *>(std::memchr(p, '\n', size_t(e - p))) + 1;  // the header
    while (p < e) {
        for (int k = 0; k < kCols; ++k) {
            const char *end = static_cast<const char *>(std::memchr(p, k + 1 < kCols ? ',' : '\n', size_t(e - p)));
            if (!end) end = e;
            double x = 0;
            std::from_chars(p, end, x);
            cols[size_t(k)].push_back(x);
            p = end + 1;
        }
    }
    double s = seconds(t0);
    benchmark::DoNotOptimize(cols[0].data());
    return s;
}

// The median of three fast parses of the file of `rows` rows, made once.
double fastparse(int64_t rows)
{
    auto med = [](int64_t r) {
        double t[3] = {fastparse_once(r), fastparse_once(r), fastparse_once(r)};
        std::sort(t, t + 3);
        return t[1];
    };
    static double b[3] = {-1, -1, -1};
    double &m = b[rows == kSmall ? 0 : rows == kBig ? 1 : 2];
    if (m < 0) m = med(rows);
    return m;
}

// range(0): the file's rows.
void BM_fastparse(benchmark::State &st)
{
    const int64_t rows = st.range(0);
    double sum = 0;
    for (auto _ : st) {
        double s = fastparse_once(rows);
        st.SetIterationTime(s);
        sum += s;
    }
    st.counters["x_fastparse"] = sum / double(st.iterations()) / fastparse(rows);
}

// range(0): the file's rows; range(1): the load's threads (1 the calling
// thread alone, as the load was; 0 every core); x_fastparse its time over
// one thread of the fast parser on the same file.
void BM_load(benchmark::State &st)
{
    sh::dataset_setthreads(int(st.range(1)));
    File &f = file(st.range(0));
    const int64_t kRows = f.rows;
    std::string err;
    sh::DataSet *ds = sh::dataset_load(f.csv.string(), &err);
    if (!ds || ds->nobs != kRows) {
        st.SkipWithError(("load failed: " + err).c_str());
        return;
    }
    for (size_t c = 0; c < f.checked.size(); ++c)
        for (int k = 0; k < kCols; ++k) {
            double want = std::strtod(f.text[c * kCols + size_t(k)].c_str(), nullptr);
            if (sh::dataset_num(ds, f.checked[c], k + 1) != want) {
                st.SkipWithError("a number does not read back exactly");
                sh::dataset_free(ds);
                return;
            }
        }
    sh::dataset_free(ds);
    double sum = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        sh::DataSet *d = sh::dataset_load(f.csv.string(), &err);
        benchmark::DoNotOptimize(d);
        sh::dataset_free(d);
        double s = seconds(t0);
        st.SetIterationTime(s);
        sum += s;
    }
    if (kRows == kBig) st.counters["x_baseline"] = sum / double(st.iterations()) / baseline();
    st.counters["x_fastparse"] = sum / double(st.iterations()) / fastparse(kRows);
    sh::dataset_setthreads(0);
}

// kovalder-run on job `which` (0 Harrell, 1 IPCW, 2 Uno) of the file of
// `rows` rows, as a child process.
void run_job(benchmark::State &st, int which, int64_t kRows)
{
    File &f = file(kRows);
    const fs::path &job = which == 0 ? f.job : which == 1 ? f.ipcw : f.uno;
    if (!fs::exists(kvbench::kovalder_run())) {
        st.SkipWithError("kovalder-run is not built");
        return;
    }
    double sum = 0;
    long peakkb = 0;
    for (auto _ : st) {
        const kvbench::ChildRun r = kvbench::run_child(job, f.dir / "out", false, 1000);
        const double s = r.seconds;
        if (!r.ok) {
            st.SkipWithError("kovalder-run failed");
            return;
        }
        st.SetIterationTime(s);
        sum += s;
        peakkb = std::max(peakkb, r.peakkb);
    }
    st.counters["x_baseline"] = sum / double(st.iterations()) / baseline(kRows);
    st.counters["peak_MB"] = double(peakkb) / 1024.0;
    st.counters["peak_per_values"] = double(peakkb) * 1024.0 / double(kRows * kCols * 8);
    st.counters["peak_per_file"] = double(peakkb) * 1024.0 / double(fs::file_size(f.csv));
}

void BM_job(benchmark::State &st) { run_job(st, 0, kBig); }
void BM_ipcwjob(benchmark::State &st) { run_job(st, 1, kBig); }
void BM_unojob(benchmark::State &st) { run_job(st, 2, kSmall); }

BENCHMARK(BM_baseline)->Arg(kBig)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_fastparse)->Arg(kSmall)->Arg(kBig)->Arg(kHuge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_load)->ArgsProduct({{kSmall, kBig, kHuge}, {1, 2, 4, 0}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_job)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ipcwjob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_baseline)->Name("BM_baseline200k")->Arg(kSmall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_unojob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
