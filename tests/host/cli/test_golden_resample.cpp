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
// KV_GOLDEN_WRITE=FILE writes the manifest of this build to FILE instead of
// comparing, and the data set, the jobs and their tables to FILE.d (how the
// manifest was made, on the build before the change).
#include <gtest/gtest.h>
#include <cinttypes>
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
std::map<std::string, std::string> runall(const fs::path &dir)
{
    std::map<std::string, std::string> got;
    for (const Job &j : kJobs) {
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

TEST(Golden, ResamplingTablesOf20000RecordsEqualTheEarlierBuild)
{
    if (!fs::exists(kvcli::exe())) GTEST_SKIP() << "kovalder-run is not built";
    fs::path dir = kv::tmpdir() / "golden20k";
    fs::create_directories(dir);
    gen20k(dir / "gen20k.csv");
    std::map<std::string, std::string> got = runall(dir);
    if (const char *w = std::getenv("KV_GOLDEN_WRITE")) {
        std::ofstream out(w);
        for (const auto &[k, v] : got) out << k << ' ' << v << '\n';
        // The data set, the jobs and their tables beside it, to be looked at.
        fs::path keep = std::string(w) + ".d";
        fs::remove_all(keep);
        fs::copy(dir, keep, fs::copy_options::recursive);
        GTEST_SKIP() << "manifest written to " << w << ", the tables to " << keep;
    }
    std::ifstream in(fs::path(KV_DATADIR) / "golden" / "resample20k.txt");
    ASSERT_TRUE(in) << "no manifest";
    std::map<std::string, std::string> want;
    for (std::string k, sz, h; in >> k >> sz >> h;) want[k] = sz + " " + h;
    EXPECT_GE(want.size(), size_t(10));
    for (const auto &[k, v] : want) {
        auto at = got.find(k);
        ASSERT_NE(at, got.end()) << k << " was not written";
        EXPECT_EQ(at->second, v) << k << " differs";
    }
    EXPECT_EQ(got.size(), want.size()) << "a job wrote a file the manifest does not list";
}

}  // namespace
