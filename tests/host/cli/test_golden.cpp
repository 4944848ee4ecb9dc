// The tables of four jobs on the lung and synth2000 data (Cox fits with and
// without CLASS, Harrell's and Uno's concordance with their standard errors,
// the IPCW AUC with replicate limits and differences) equal, byte for byte,
// the CSV files written by the build before the stand-in's data path and
// memory were reworked (tests/data/golden/<job>/): a change of the host's
// files, sort or reader may not move any number.
//
// These are regression checks: the fixtures are what the program itself
// wrote, not values worked out independently. They hold the output still;
// the statistics are checked against independent values (hand-worked
// numbers, the literal oracles, the peers' values in tests/data/reference/)
// by the estimators' own tests.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;


TEST(Golden, TablesEqualTheEarlierBuildByteForByte)
{
    if (!fs::exists(kvcli::exe())) GTEST_SKIP() << "kovalder-run is not built";
    fs::path gold = fs::path(KV_DATADIR) / "golden";
    fs::path out = kv::tmpdir() / "golden";
    fs::create_directories(out);
    for (const char *job : {"lung_all", "lung_uno", "synth_all", "synth_uno"}) {
        SCOPED_TRACE(job);
        fs::path o = out / job;
        fs::remove_all(o);
        const kvcli::Result r = kvcli::run(out, kvcli::quote((gold / job).string() + ".json") + " --out " + job);
        ASSERT_EQ(r.status, 0) << r.err;
        int n = 0;
        for (const auto &e : fs::directory_iterator(gold / job)) {
            ++n;
            fs::path got = o / e.path().filename();
            ASSERT_TRUE(fs::exists(got)) << got;
            EXPECT_EQ(kv::slurp(got), kv::slurp(e.path())) << e.path().filename();
        }
        EXPECT_GE(n, 3);
    }
    fs::remove_all(out);
}

// The ROC curves of seven jobs on the lung data (IPCW: the panels, one plot
// per time, the ROC-point data set, beside an AUC with replicate limits; KM
// in two panels, NNE with the ROC-point data set, Recursive one plot per
// time; with and without IAUC) equal, byte for byte, what the build before
// the curve rows (and then the module's curve cells) were kept compactly
// wrote: the ROCCurve
// CSV files, the ROC-point data set, the graphs and the printed output (its
// ROCCurve tables cut at 40 rows), less the line of the seed taken from the
// clock, and with the golden folder's path written GOLDDIR.
TEST(Golden, CurvesEqualTheEarlierBuildByteForByte)
{
    if (!fs::exists(kvcli::exe())) GTEST_SKIP() << "kovalder-run is not built";
    fs::path gold = fs::path(KV_DATADIR) / "golden";
    fs::path out = kv::tmpdir() / "golden-curves";
    fs::create_directories(out);
    for (const char *job : {"lung_curves", "lung_curveplots", "lung_rocpoints", "lung_curveclm", "lung_curvekm",
                            "lung_curvenne", "lung_curverec"}) {
        SCOPED_TRACE(job);
        fs::remove_all(out / job);
        const kvcli::Result r = kvcli::run(out, kvcli::quote((gold / job).string() + ".json") + " --out " + job);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream said(r.out);  // what it prints (a sanitizer's report goes to stderr)
        std::string shown, line;
        while (std::getline(said, line))
            if (line.rfind("NOTE: The resampling seed was taken from the clock", 0) != 0) shown += line + "\n";
        // The data set's path names the checkout: the fixtures say GOLDDIR for the golden folder.
        for (size_t at; (at = shown.find(gold.string())) != std::string::npos;) shown.replace(at, gold.string().size(), "GOLDDIR");
        int n = 0;
        for (const auto &e : fs::directory_iterator(gold / job)) {
            ++n;
            if (e.path().filename() == "stdout.txt") {
                EXPECT_EQ(shown, kv::slurp(e.path()));
                continue;
            }
            fs::path got = out / job / e.path().filename();
            ASSERT_TRUE(fs::exists(got)) << got;
            EXPECT_TRUE(kv::slurp(got) == kv::slurp(e.path())) << e.path().filename() << " differs";
        }
        EXPECT_GE(n, 2);
    }
    fs::remove_all(out);
}

}  // namespace
