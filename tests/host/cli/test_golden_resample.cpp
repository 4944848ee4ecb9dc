// The tables of the resampling jobs on a generated 20,000-record data set
// (Harrell's concordance with its standard error; Uno's with resampled
// standard errors for a fitted VELTA model, a data variable, a refitted
// covariate subset, their differences, a TORVEXA model and the lattice
// weights; the IPCW AUC with replicate limits and differences; the ROC
// curves with the IAUC, and by every method, beside an AUC with limits and
// with the ROC-point data set) equal, byte for byte, what the build before the
// replicates were reworked wrote: each file's size and 64-bit FNV-1a hash
// are in tests/data/golden/resample20k.txt. The data set is made here from
// its generator and seed (gen20k below); the lung jobs of
// the same kinds are test_golden.cpp's.
// Like those, a regression check: the manifest is what the program wrote.
//
// A second set of 100,000 records (gen100k: times with 2 decimals, so
// tens of thousands of blocks, and more records than the sizes from which
// the replicates' sorts and walks take their large-data paths) holds the
// Harrell, Uno-with-SE and IPCW-with-limits tables the same way, pinned in
// tests/data/golden/resample100k.txt by the build before the replicate
// walks of the Uno and IPCW resampling were reworked once more.
//
// KV_GOLDEN_WRITE=FILE writes the manifest of this build to FILE instead of
// comparing, and the data set, the jobs and their tables to FILE.d (how the
// manifest was made, on the build before the change).
#include <gtest/gtest.h>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

// 20,000 records: whole-number times 1 .. 400 (ties), about 65% events,
// frequencies 0 .. 3, x1 .. x3 with 3 decimals (the model), x4 with one
// decimal (ties in the predictor), x5 with 3 decimals. mt19937_64's raw
// output only (its sequence is fixed by the standard), turned into values here.
void gen20k(const fs::path &csv)
{
    std::mt19937_64 g(20261217);
    auto u = [&g] { return double(g() >> 11) * 0x1.0p-53; };
    std::FILE *o = std::fopen(csv.c_str(), "wb");
    ASSERT_NE(o, nullptr);
    std::fputs("time,status,f,x1,x2,x3,x4,x5\n", o);
    for (int i = 0; i < 20000; ++i) {
        double x[5];
        for (double &v : x) v = (u() + u() + u() + u() - 2.0) * 1.7;
        double lp = 0.6 * x[0] - 0.4 * x[1] + 0.2 * x[2];
        int t = 1 + int(400.0 * u() / (0.6 + 0.8 * u()) * (lp > 0 ? 0.6 : 1.0)) % 400;
        int st = u() < 0.65 ? 1 : 0;
        int f = int(g() % 4);
        std::fprintf(o, "%d,%d,%d,%.3f,%.3f,%.3f,%.1f,%.3f\n", t, st, f, x[0], x[1], x[2], x[3] + 0.5 * lp, x[4] - lp);
    }
    std::fclose(o);
}

// 100,000 records: exponential times with 2 decimals (few ties), about 70%
// events, frequencies 0 .. 3, x1 .. x3 with 3 decimals, x4 with one
// decimal, x5 with 3 decimals; mt19937_64's raw output only.
void gen100k(const fs::path &csv)
{
    std::mt19937_64 g(20261218);
    auto u = [&g] { return double(g() >> 11) * 0x1.0p-53; };
    std::FILE *o = std::fopen(csv.c_str(), "wb");
    ASSERT_NE(o, nullptr);
    std::fputs("time,status,f,x1,x2,x3,x4,x5\n", o);
    for (int i = 0; i < 100000; ++i) {
        double x[5];
        for (double &v : x) v = (u() + u() + u() + u() - 2.0) * 1.7;
        double lp = 0.6 * x[0] - 0.4 * x[1] + 0.2 * x[2];
        double t = -std::log(1.0 - u()) * 100.0 * std::exp(-0.5 * lp);
        int st = u() < 0.7 ? 1 : 0;
        int f = int(g() % 4);
        std::fprintf(o, "%.2f,%d,%d,%.3f,%.3f,%.3f,%.1f,%.3f\n", t, st, f, x[0], x[1], x[2], x[3] + 0.5 * lp,
                     x[4] - lp);
    }
    std::fclose(o);
}

struct Job {
    const char *name;
    const char *json;
};

const Job kJobs[] = {
    {"harrell", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "efron", "fit": {"estimate": true},
  "roc": [{"var": "x4"}, {"var": "x5"}],
  "concordance": {"type": "harrell", "se": true}})"},
    {"uno", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "breslow", "fit": {"estimate": true},
  "roc": [{"var": "x4"}, {"var": "x5"}],
  "roc_options": {"time_limit": 300},
  "concordance": {"type": "uno", "se": true, "seed": 11, "replicates": 40}})"},
    {"unodiff", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "efron", "fit": {"estimate": true},
  "roc": [{"covariates": "x1 x2", "label": "sub"}, {"var": "x4"}],
  "roc_options": {"time_limit": 250},
  "concordance": {"type": "uno", "se": true, "diff": true, "seed": 5, "replicates": 30}})"},
    {"unotorv", R"({"procedure": "TORVEXA", "data": "gen20k.csv", "freq": "f", "dist": "weibull",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2", "fit": {"estimate": true},
  "roc": [{"var": "x5"}],
  "roc_options": {"time_limit": 350},
  "concordance": {"type": "uno", "se": true, "seed": 3, "replicates": 20, "lattice": true}})"},
    {"ipcw", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "breslow", "fit": {"estimate": true},
  "roc": [{"var": "x4"}, {"covariates": "x2 x3", "label": "sub"}],
  "roc_options": {"method": "ipcw", "times": [60, 150, 300], "auc_table": true, "aucdiff_table": true,
                  "clm": true, "replicates": 40, "seed": 7}})"},
    {"ipcwtorv", R"({"procedure": "TORVEXA", "data": "gen20k.csv", "freq": "f", "dist": "lognormal",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimate": true},
  "roc": [{"var": "x5"}],
  "roc_options": {"method": "ipcw", "times": [100, 200], "auc_table": true, "clm": true,
                  "replicates": 20, "seed": 9, "lattice": true}})"},
    {"curves", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "efron", "fit": {"estimate": true},
  "roc": [{"var": "x4"}],
  "roc_options": {"method": "ipcw", "times": [50, 120, 250], "curves": true, "iauc_table": true,
                  "time_limit": 300, "seed": 7}})"},
    {"curvesclm", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "breslow", "fit": {"estimate": true},
  "roc": [{"var": "x5"}],
  "roc_options": {"method": "ipcw", "times": [60, 150, 300], "auc_table": true, "clm": true,
                  "replicates": 20, "seed": 13, "curves": true, "roc_data": "rocpts"}})"},
    {"curvesrec", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "efron", "fit": {"estimate": true},
  "roc": [{"var": "x4"}],
  "roc_options": {"method": "recursive", "times": [20, 50, 90, 120, 200, 250, 320], "curves": true,
                  "iauc_table": true}})"},
    {"curveskm", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "efron", "fit": {"estimate": true},
  "roc": [{"var": "x4"}],
  "roc_options": {"method": "km", "times": [60, 150, 300], "curves": true, "curve_option": 1}})"},
    {"curvesnne", R"({"procedure": "VELTA", "data": "gen20k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2", "ties": "efron", "fit": {"estimate": true},
  "roc": [{"var": "x4"}],
  "roc_options": {"method": "nne", "span": 0.05, "times": [60, 150], "curves": true}})"},
};

const Job kJobs100k[] = {
    {"harrell", R"({"procedure": "VELTA", "data": "gen100k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "breslow", "fit": {"estimate": true},
  "roc": [{"var": "x4"}],
  "concordance": {"type": "harrell", "se": true}})"},
    {"uno", R"({"procedure": "VELTA", "data": "gen100k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "efron", "fit": {"estimate": true},
  "roc": [{"var": "x4"}, {"var": "x5"}],
  "roc_options": {"time_limit": 120},
  "concordance": {"type": "uno", "se": true, "seed": 21, "replicates": 10}})"},
    {"unodiff", R"({"procedure": "VELTA", "data": "gen100k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "breslow", "fit": {"estimate": true},
  "roc": [{"var": "x4"}, {"covariates": "x1 x2", "label": "sub"}],
  "roc_options": {"time_limit": 150},
  "concordance": {"type": "uno", "se": true, "diff": true, "seed": 13, "replicates": 11}})"},
    {"unotorv", R"({"procedure": "TORVEXA", "data": "gen100k.csv", "freq": "f", "dist": "weibull",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimate": true},
  "roc": [{"var": "x5"}],
  "roc_options": {"time_limit": 200},
  "concordance": {"type": "uno", "se": true, "seed": 4, "replicates": 9, "lattice": true}})"},
    {"ipcw", R"({"procedure": "VELTA", "data": "gen100k.csv", "freq": "f",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "ties": "breslow", "fit": {"estimate": true},
  "roc": [{"var": "x4"}, {"covariates": "x2 x3", "label": "sub"}],
  "roc_options": {"method": "ipcw", "times": [20, 70, 160], "auc_table": true, "aucdiff_table": true,
                  "clm": true, "replicates": 11, "seed": 8}})"},
    {"ipcwtorv", R"({"procedure": "TORVEXA", "data": "gen100k.csv", "freq": "f", "dist": "lognormal",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "x1 x2 x3", "fit": {"estimate": true},
  "roc": [{"var": "x5"}],
  "roc_options": {"method": "ipcw", "times": [40, 120], "auc_table": true, "clm": true,
                  "replicates": 9, "seed": 10, "lattice": true}})"},
};

uint64_t fnv1a(const std::string &s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// job/file -> "size hash" of every CSV file the jobs write.
template <size_t K>
std::map<std::string, std::string> runall(const fs::path &dir, const Job (&jobs)[K])
{
    std::map<std::string, std::string> got;
    for (const Job &j : jobs) {
        SCOPED_TRACE(j.name);
        fs::path json = dir / (std::string(j.name) + ".json");
        std::ofstream(json) << j.json;
        fs::path o = dir / j.name;
        EXPECT_EQ(kvcli::run(dir, kvcli::quote(json.string()) + " --out " + kvcli::quote(o.string())).status, 0);
        for (const auto &e : fs::directory_iterator(o)) {
            if (e.path().extension() != ".csv") continue;
            std::string b = kv::slurp(e.path());
            char v[64];
            std::snprintf(v, sizeof v, "%zu %016" PRIx64, b.size(), fnv1a(b));
            got[std::string(j.name) + "/" + e.path().filename().string()] = v;
        }
    }
    return got;
}

// Runs the jobs over the data set gen made in dir and compares their files
// with the manifest (or writes it, with KV_GOLDEN_WRITE).
template <size_t K>
void golden(const fs::path &dir, const char *data, void (*gen)(const fs::path &), const Job (&jobs)[K],
            const char *manifest, size_t least)
{
    fs::create_directories(dir);
    gen(dir / data);
    std::map<std::string, std::string> got = runall(dir, jobs);
    if (const char *w = std::getenv("KV_GOLDEN_WRITE")) {
        std::ofstream out(w);
        for (const auto &[k, v] : got) out << k << ' ' << v << '\n';
        // The data set, the jobs and their tables beside it, to be looked at.
        fs::path keep = std::string(w) + ".d";
        fs::remove_all(keep);
        fs::copy(dir, keep, fs::copy_options::recursive);
        GTEST_SKIP() << "manifest written to " << w << ", the tables to " << keep;
    }
    std::ifstream in(fs::path(KV_DATADIR) / "golden" / manifest);
    ASSERT_TRUE(in) << "no manifest";
    std::map<std::string, std::string> want;
    for (std::string k, sz, h; in >> k >> sz >> h;) want[k] = sz + " " + h;
    EXPECT_GE(want.size(), least);
    for (const auto &[k, v] : want) {
        auto at = got.find(k);
        ASSERT_NE(at, got.end()) << k << " was not written";
        EXPECT_EQ(at->second, v) << k << " differs";
    }
    EXPECT_EQ(got.size(), want.size()) << "a job wrote a file the manifest does not list";
}

TEST(Golden, ResamplingTablesOf20000RecordsEqualTheEarlierBuild)
{
    if (!fs::exists(kvcli::exe())) GTEST_SKIP() << "kovalder-run is not built";
    golden(kv::tmpdir() / "golden20k", "gen20k.csv", gen20k, kJobs, "resample20k.txt", 10);
}

TEST(Golden, ResamplingTablesOf100000RecordsEqualTheEarlierBuild)
{
    if (!fs::exists(kvcli::exe())) GTEST_SKIP() << "kovalder-run is not built";
    golden(kv::tmpdir() / "golden100k", "gen100k.csv", gen100k, kJobs100k, "resample100k.txt", 10);
}

}  // namespace
