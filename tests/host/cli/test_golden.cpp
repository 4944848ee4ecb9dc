// The tables of four jobs on the lung and synth2000 data (Cox fits with and
// without CLASS, Harrell's and Uno's concordance with their standard errors,
// the IPCW AUC with replicate limits and differences) equal, byte for byte,
// the CSV files written by the build before the stand-in's data path and
// memory were reworked (tests/data/golden/<job>/): a change of the host's
// files, sort or reader may not move any number.
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;


TEST(Golden, TablesEqualTheEarlierBuildByteForByte)
{
    fs::path exe = fs::path(KV_MODULE_PATH).parent_path() / "kovalder-run";
    if (!fs::exists(exe)) GTEST_SKIP() << "kovalder-run is not built";
    fs::path gold = fs::path(KV_DATADIR) / "golden";
    fs::path out = fs::temp_directory_path() / ("kv-golden-" + std::to_string(::getpid()));
    for (const char *job : {"lung_all", "lung_uno", "synth_all", "synth_uno"}) {
        SCOPED_TRACE(job);
        fs::path o = out / job;
        fs::remove_all(o);
        std::string cmd = "cd '" + gold.string() + "' && '" + exe.string() + "' " + job + ".json --out '" + o.string() +
                          "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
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

}  // namespace
