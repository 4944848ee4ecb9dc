// End to end: the lung job of examples/lung run by the stand-in's procedure
// driver on the loaded module (and, when it is built, by the command-line
// program), with Harrell's concordance and its standard error for the two
// data variables and the fitted Cox linear predictor. The "Concordance"
// table must hold the reference values: the pair counts exactly, C to 1e-12
// relative, the U-statistic standard error to 1e-10 relative.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "tests/kvtest.h"
#include "host/proc/shdriver.h"
#include "host/kernel/shload.h"
#include "host/kernel/shopt.h"
#include "host/data/shoutds.h"
#include "host/out/shgraph.h"
#include "host/out/shout.h"

namespace {

namespace fs = std::filesystem;


// Expected rows of the lung set: predictor column of lung.csv -> fields.
std::map<std::string, std::map<std::string, std::string>> expected()
{
    std::map<std::string, std::map<std::string, std::string>> out;
    std::ifstream in(std::string(KV_REFDIR) + "/expected_harrell.csv");
    std::string line;
    std::vector<std::string> names;
    for (int k = 0; std::getline(in, line); ++k) {
        std::stringstream ss(line);
        std::string c;
        std::vector<std::string> f;
        while (std::getline(ss, c, ',')) f.push_back(c);
        if (k == 0) { names = f; continue; }
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < f.size() && i < names.size(); ++i) row[names[i]] = f[i];
        if (row["dataset"] == "lung") out[row["predictor"]] = row;
    }
    return out;
}

// The job's sources in table order and the reference predictor of each.
struct Src {
    const char *label, *ref;
};
const Src kSources[3] = {{"ph_karno", "ph_karno"}, {"wt_loss", "wt_loss"}, {"Cox model", "lp_efron"}};

// Leaves the stand-in's output state as other tests expect it: no output
// folder, no objects.
struct OutGuard {
    ~OutGuard()
    {
        sh::out_setdir("");
        sh::out_reset();
    }
};

std::string jobpath() { return std::string(KV_SOURCE_DIR) + "/examples/lung/lung.json"; }

fs::path scratch(const char *name)
{
    fs::path p = kv::tmpdir() / (std::string("lung-") + name);
    fs::remove_all(p);
    return p;
}

// Opens the job at path, runs it on the loaded module with its output in
// dir (opts: host options) and returns its "Concordance" table (empty name
// when there is none).
sh::OutTab run_concordance(const std::string &path, const fs::path &dir, const std::map<std::string, double> &opts = {})
{
    sh::Drive d;
    std::string err;
    EXPECT_TRUE(sh::drive_open(path, &d, &err)) << err;
    if (!d.run) return {};
    d.dj.outdir = dir.string();
    for (auto &o : opts) d.dj.options[o.first] = o.second;
    EXPECT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    sh::out_setdir(dir.string());
    EXPECT_EQ(sh::drive_run(&d), 0);
    for (const auto &x : sh::out_tables())
        if (x.name == "Concordance") return x;
    ADD_FAILURE() << sh::out_text();
    return {};
}

TEST(LungE2E, DriverTablesEqualTheReference)
{
    ASSERT_NE(kv::module(), nullptr);
    OutGuard guard;
    sh::reset();
    sh::out_reset();
    fs::path dir = scratch("driver");
    sh::OutTab tab = run_concordance(jobpath(), dir);
    const sh::OutTab *t = &tab;
    ASSERT_EQ(t->cols.size(), 7u);
    const char *cols[7] = {"Estimate", "StdErr", "NConc", "NDisc", "NTiesX", "NTiesT", "Source"};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(t->cols[k].name, cols[k]);
    ASSERT_EQ(t->rows.size(), 3u) << sh::out_text();
    auto exp = expected();
    for (int i = 0; i < 3; ++i) {
        const auto &r = t->rows[i];
        auto &e = exp[kSources[i].ref];
        ASSERT_FALSE(e.empty()) << kSources[i].ref;
        EXPECT_EQ(r[6].s, kSources[i].label) << "row " << i;
        double C = std::stod(e["C"]), se = std::stod(e["se_ustat"]);
        EXPECT_NEAR(r[0].d, C, 1e-12 * C) << kSources[i].label;
        EXPECT_NEAR(r[1].d, se, 1e-10 * se) << kSources[i].label;
        EXPECT_NEAR(r[1].d, std::stod(e["se_ij_expanded"]), 0.02 * se) << kSources[i].label;
        EXPECT_EQ(r[2].d, std::stod(e["concordant"])) << kSources[i].label;
        EXPECT_EQ(r[3].d, std::stod(e["discordant"])) << kSources[i].label;
        EXPECT_EQ(r[4].d, std::stod(e["tied_x"])) << kSources[i].label;
        EXPECT_EQ(r[5].d, std::stod(e["tied_time"])) << kSources[i].label;
    }
    // The CSV file of the table, in the output folder.
    EXPECT_EQ(t->csvpath, (dir / "Concordance.csv").string());
    std::ifstream csv(dir / "Concordance.csv");
    std::string head;
    ASSERT_TRUE(std::getline(csv, head));
    EXPECT_NE(head.find("Estimate"), std::string::npos);
    int lines = 0;
    for (std::string l; std::getline(csv, l);) lines += !l.empty();
    EXPECT_EQ(lines, 3);
    fs::remove_all(dir);
}

// The ROC demonstration (lung-roc.json): the "IAUC" table at limit 730 holds
// the reference integrated AUCs (the Cox model's linear predictor is the
// reference's lp_efron) to 1e-12 relative; the curves at 180, 365 and 540
// days are one panel of three cells (ROCPanel.svg), and the ROC points go
// to rocpts.csv, 3 times the values of the three columns.
TEST(LungE2E, RocDemoIaucAndCurves)
{
    ASSERT_NE(kv::module(), nullptr);
    OutGuard guard;
    sh::reset();
    sh::out_reset();
    sh::graph_reset();
    sh::outds_reset();
    fs::path dir = scratch("roc");
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_open(std::string(KV_SOURCE_DIR) + "/examples/lung/lung-roc.json", &d, &err)) << err;
    d.dj.outdir = dir.string();
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    sh::out_setdir(dir.string());
    ASSERT_EQ(sh::drive_run(&d), 0);
    std::map<std::string, double> want;
    std::ifstream in(std::string(KV_REFDIR) + "/expected_iauc.csv");
    for (std::string line; std::getline(in, line);) {
        std::stringstream ss(line);
        std::vector<std::string> f;
        for (std::string c; std::getline(ss, c, ',');) f.push_back(c);
        if (f.size() > 5 && f[0] == "lung" && f[2] == "IPCW" && f[3] == "730") want[f[1]] = std::stod(f[5]);
    }
    const sh::OutTab *t = nullptr;
    auto tabs = sh::out_tables();
    for (const auto &x : tabs)
        if (x.name == "IAUC") t = &x;
    ASSERT_NE(t, nullptr) << sh::out_text();
    ASSERT_EQ(t->rows.size(), 3u);
    const char *ref[3] = {"ph_karno", "wt_loss", "lp_efron"}, *label[3] = {"ph_karno", "wt_loss", "Cox model"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(want.count(ref[i])) << ref[i];
        EXPECT_EQ(t->rows[size_t(i)][2].s, label[i]);
        EXPECT_EQ(t->rows[size_t(i)][1].d, 730.0);
        EXPECT_NEAR(t->rows[size_t(i)][0].d, want[ref[i]], 1e-12 * want[ref[i]]) << label[i];
    }
    auto g = sh::graph_all();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].svgpath, (dir / "ROCPanel.svg").string());
    EXPECT_EQ(g[0].ncells, 3);
    EXPECT_EQ(g[0].vars["_AtTime1"], "time = 180");
    EXPECT_EQ(g[0].vars["_AtTime3"], "time = 540");
    auto ds = sh::outds_all();
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0]->path, (dir / "rocpts.csv").string());
    size_t values = 0;
    for (const auto &x : tabs)
        if (x.name == "ROCCurve") values = x.rows.size();
    EXPECT_EQ(ds[0]->rows.size(), 3 * values);
    fs::remove_all(dir);
}

// The command-line program prints the table with the reference values (in
// the column formats of the rendering) and writes Concordance.csv.
TEST(LungE2E, CommandLineProgram)
{
    fs::path exe = fs::path(KV_MODULE_PATH).parent_path() / "kovalder-run";
    if (!fs::exists(exe)) GTEST_SKIP() << "kovalder-run is not built";
    fs::path dir = scratch("cli");
    std::string cmd = exe.string() + " " + jobpath() + " --out " + dir.string() + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int st = pclose(p);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("Concordance"), std::string::npos) << out;
    // C and the counts of the three rows, as the table shows them.
    for (const char *s : {"0.4009", "0.5211", "0.6419", "0.0269", "0.0265", "10860", "6035", "4930", "8299", "3771"})
        EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    EXPECT_TRUE(fs::exists(dir / "Concordance.csv")) << out;
    fs::remove_all(dir);
}


// The CLASS job of examples/lung: sex and ph_ecog as CLASS effects
// (reference coding, the first level the reference) with the peer's fit, and
// the covariate subset "age sex" with its refit. Pair counts exactly and C to
// 1e-12 against lung_class_cox.csv; THREADS with 4 workers gives the same table.
TEST(LungE2E, ClassJobEqualsTheReference)
{
    ASSERT_NE(kv::module(), nullptr);
    std::map<std::string, std::map<std::string, std::string>> ref;
    for (auto &r : kv::csvrows(std::string(KV_REFDIR) + "/lung_class_cox.csv")) ref[r["model"]] = r;
    std::vector<std::vector<sh::OutVal>> first;
    for (int threads : {0, 1}) {
        SCOPED_TRACE(threads ? "THREADS 1, CPUCOUNT 4" : "calling thread");
        OutGuard guard;
        sh::reset();
        sh::out_reset();
        fs::path dir = scratch("class");
        sh::OutTab tab = run_concordance(std::string(KV_SOURCE_DIR) + "/examples/lung/lung_class.json", dir,
                                         {{"THREADS", threads}, {"CPUCOUNT", 4}});
        const sh::OutTab *t = &tab;
        ASSERT_EQ(t->rows.size(), 2u) << sh::out_text();
        const char *models[2] = {"subset", "full"}, *labels[2] = {"Age and sex", "Cox model"};
        for (int i = 0; i < 2; ++i) {
            const auto &r = t->rows[size_t(i)];
            auto &e = ref[models[i]];
            EXPECT_EQ(r[6].s, labels[i]);
            double C = std::stod(e["C"]);
            EXPECT_NEAR(r[0].d, C, 1e-12 * C) << models[i];
            EXPECT_GT(r[1].d, 0) << models[i];
            EXPECT_EQ(r[2].d, std::stod(e["concordant"])) << models[i];
            EXPECT_EQ(r[3].d, std::stod(e["discordant"])) << models[i];
            EXPECT_EQ(r[4].d, std::stod(e["tied_x"])) << models[i];
        }
        if (threads == 0) first = t->rows;
        else {
            ASSERT_EQ(t->rows.size(), first.size());
            for (size_t i = 0; i < first.size(); ++i)
                for (int c = 0; c < 6; ++c) EXPECT_EQ(t->rows[i][size_t(c)].d, first[i][size_t(c)].d) << i << " " << c;
        }
        fs::remove_all(dir);
    }
    sh::opt_reset();
}

}  // namespace
