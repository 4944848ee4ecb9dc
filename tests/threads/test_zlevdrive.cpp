// zlev's threaded path as the stand-in's driver takes it: the lung CLASS job
// (sex and ph_ecog) with its covariate subset "age sex", THREADS 1 and
// CPUCOUNT 4 (8 workers) against the calling thread, full rank (reference
// coding: the level pass threaded) and not (glm coding: the combination pass
// threaded too, the subset refitted by the stand-in). The fitted design's
// columns, levels with frequencies and rank and the Concordance table are
// identical, the subset's own zlev runs threaded, and nothing is left.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "host/kernel/shfmt.h"
#include "host/kernel/shload.h"
#include "host/kernel/shopt.h"
#include "host/kernel/shthread.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"

namespace {

const std::string LUNG = std::string(KV_SOURCE_DIR) + "/examples/lung";

// lung_class.json, glm-coded and fitted by the stand-in when glm is set.
std::string jobtext(bool glm)
{
    std::ifstream in(LUNG + "/lung_class.json");
    nlohmann::json j = nlohmann::json::parse(in);
    j.erase("output");
    if (glm) {
        for (auto &c : j["class"]) {
            c["param"] = "glm";
            c.erase("ref");
        }
        j["fit"] = {{"estimate", true}};
        j["roc"][0].erase("fit");
    }
    return j.dump();
}

struct Result {
    std::string design;                      // fit_describe: columns, levels, frequencies, rank
    std::vector<std::vector<double>> rows;   // the Concordance table's numbers
    long openthreads = 0, runthreads = 0;    // threads started by the fitted design's zlev, then by the run
};

Result drive(bool glm, int threads)
{
    Result r;
    sh::reset();
    sh::out_reset();
    sh::opt_reset();
    sh::sym_reset();
    sh::opt_set("THREADS", threads);
    sh::opt_set("CPUCOUNT", 4);
    {
        sh::Drive d;
        std::string err;
        EXPECT_TRUE(sh::drive_parse(jobtext(glm), LUNG, &d, &err)) << err;
        if (!d.run) return r;
        r.openthreads = sh::threads_started();
        EXPECT_EQ(sh::live_threads(), 0);
        EXPECT_EQ(sh::live_events(), 0);
        EXPECT_EQ(sh::live_kpools(), 0) << "the fitted design keeps no pool of its threads";
        r.design = sh::fit_describe(&d.fd);
        EXPECT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
        EXPECT_EQ(sh::drive_run(&d), 0);
        r.runthreads = sh::threads_started() - r.openthreads;
        for (const auto &t : sh::out_tables())
            if (t.name == "Concordance")
                for (const auto &row : t.rows) {
                    std::vector<double> v;
                    for (size_t c = 0; c < 6 && c < row.size(); ++c) v.push_back(row[c].d);
                    r.rows.push_back(v);
                }
    }
    EXPECT_EQ(sh::live_threads(), 0);
    EXPECT_EQ(sh::live_events(), 0);
    EXPECT_EQ(sh::live_kpools(), 0);
    EXPECT_EQ(sh::live_fmthandles(), 0);
    EXPECT_EQ(sh::live_extensions(), 0);
    sh::out_reset();
    sh::opt_reset();
    return r;
}

}  // namespace

TEST(ZlevDrive, ThreadedEqualsTheCallingThreadWithSubsets)
{
    ASSERT_NE(kv::module(), nullptr);
    for (bool glm : {false, true}) {
        SCOPED_TRACE(glm ? "glm coding (not full rank)" : "reference coding (full rank)");
        Result one = drive(glm, 0), thr = drive(glm, 1);
        EXPECT_EQ(one.openthreads + one.runthreads, 0);
        // 8 workers for the level pass; without full rank 8 more for the combination pass.
        EXPECT_EQ(thr.openthreads, glm ? 16 : 8);
        EXPECT_GE(thr.runthreads, 8) << "the subset's zlev ran threaded";
        EXPECT_EQ(thr.design, one.design);
        EXPECT_NE(one.design.find("CLASS ph_ecog: 0 (61) 1 (106) 2 (45) 3 (1)"), std::string::npos) << one.design;
        ASSERT_EQ(one.rows.size(), 2u) << "the subset and the fitted model";
        EXPECT_EQ(thr.rows, one.rows);
    }
}
