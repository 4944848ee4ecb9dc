// End to end: the KM, NNE (span 0.05, with and without span rounding) and
// Recursive jobs of examples/lung run by the stand-in's procedure driver on
// the loaded module. The "AUC" rows of the fitted Cox model, ph_karno and
// wt_loss must hold the reference AUC(t) of lp_efron, ph_karno and wt_loss
// (1e-12 relative); the Recursive job's "AUCDiff" rows must be the
// differences of its "AUC" rows.
#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include "tests/kvjob.h"
#include "tests/kvtest.h"
#include "host/proc/shdriver.h"
#include "host/kernel/shload.h"
#include "host/out/shout.h"

namespace {

namespace fs = std::filesystem;

// Reference AUC of lung: (predictor, time, method, window) -> auc.
std::map<std::tuple<std::string, double, std::string, std::string>, double> reference()
{
    std::map<std::tuple<std::string, double, std::string, std::string>, double> out;
    std::ifstream in(std::string(KV_REFDIR) + "/expected_auc_km_nne.csv");
    std::string line;
    std::vector<std::string> names;
    for (int k = 0; std::getline(in, line); ++k) {
        std::stringstream ss(line);
        std::string c;
        std::map<std::string, std::string> row;
        std::vector<std::string> f;
        while (std::getline(ss, c, ',')) f.push_back(c);
        if (k == 0) {
            names = f;
            continue;
        }
        for (size_t i = 0; i < f.size() && i < names.size(); ++i) row[names[i]] = f[i];
        if (row["dataset"] != "lung" || (row["method"] == "NNE" && row["span_label"] != "0.05")) continue;
        out[{row["predictor"], std::stod(row["time"]), row["method"], row["window"]}] = std::stod(row["auc"]);
    }
    return out;
}

struct OutGuard {
    ~OutGuard()
    {
        sh::out_setdir("");
        sh::out_reset();
    }
};

// Runs examples/lung/lung-NAME.json; the tables it made.
std::vector<sh::OutTab> run(const std::string &name)
{
    sh::reset();
    sh::out_reset();
    fs::path dir = kv::tmpdir() / ("lungroc-" + name);
    fs::remove_all(dir);
    sh::Drive d;
    std::string err;
    EXPECT_TRUE(sh::drive_open(std::string(KV_SOURCE_DIR) + "/examples/lung/lung-" + name + ".json", &d, &err)) << err;
    d.dj.outdir = dir.string();
    EXPECT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    sh::out_setdir(dir.string());
    EXPECT_EQ(sh::drive_run(&d), 0) << sh::out_text();
    auto tabs = sh::out_tables();
    fs::remove_all(dir);
    return tabs;
}

const sh::OutTab *table(const std::vector<sh::OutTab> &tabs, const char *name)
{
    for (const auto &t : tabs)
        if (t.name == name) return &t;
    return nullptr;
}

int col(const sh::OutTab &t, const char *name)
{
    for (size_t k = 0; k < t.cols.size(); ++k)
        if (t.cols[k].name == name) return int(k);
    return -1;
}

TEST(LungRocE2E, KmAndNneTablesEqualTheReference)
{
    ASSERT_NE(kv::module(), nullptr);
    OutGuard guard;
    const auto ref = reference();
    const std::map<std::string, std::string> refname = {{"Cox model", "lp_efron"}, {"ph_karno", "ph_karno"}, {"wt_loss", "wt_loss"}};
    struct Job {
        const char *name, *method, *window;
    };
    for (Job j : {Job{"km", "KM", ""}, Job{"nne", "NNE", "symmetric"}, Job{"nne-round", "NNE", "asymmetric"}}) {
        SCOPED_TRACE(j.name);
        auto tabs = run(j.name);
        const sh::OutTab *t = table(tabs, "AUC");
        ASSERT_NE(t, nullptr) << sh::out_text();
        const int ce = col(*t, "Estimate"), ct = col(*t, "Time"), cs = col(*t, "Source");
        ASSERT_TRUE(ce >= 0 && ct >= 0 && cs >= 0);
        ASSERT_EQ(t->rows.size(), 9u);
        for (const auto &r : t->rows) {
            auto it = ref.find({refname.at(r[size_t(cs)].s), r[size_t(ct)].d, j.method, j.window});
            ASSERT_NE(it, ref.end()) << r[size_t(cs)].s << " " << r[size_t(ct)].d;
            EXPECT_NEAR(r[size_t(ce)].d, it->second, 1e-12 * it->second) << r[size_t(cs)].s << " t=" << r[size_t(ct)].d;
        }
    }
}

TEST(LungRocE2E, RecursiveDifferencesAreTheAucDifferences)
{
    ASSERT_NE(kv::module(), nullptr);
    OutGuard guard;
    auto tabs = run("recursive");
    const sh::OutTab *a = table(tabs, "AUC"), *d = table(tabs, "AUCDiff");
    ASSERT_TRUE(a && d) << sh::out_text();
    std::map<std::pair<std::string, double>, double> auc;
    const int ce = col(*a, "Estimate"), ct = col(*a, "Time"), cs = col(*a, "Source");
    for (const auto &r : a->rows) {
        EXPECT_GT(r[size_t(ce)].d, 0.0);
        EXPECT_LT(r[size_t(ce)].d, 1.0);
        auc[{r[size_t(cs)].s, r[size_t(ct)].d}] = r[size_t(ce)].d;
    }
    ASSERT_EQ(auc.size(), 9u);
    const int de = col(*d, "Estimate"), dt = col(*d, "Time"), dp = col(*d, "Pair");
    ASSERT_EQ(d->rows.size(), 9u);
    for (const auto &r : d->rows) {
        const std::string pair = r[size_t(dp)].s;
        const size_t at = pair.find(" - ");
        ASSERT_NE(at, std::string::npos) << pair;
        const double t = r[size_t(dt)].d;
        const double want = auc[{pair.substr(0, at), t}] - auc[{pair.substr(at + 3), t}];
        EXPECT_EQ(r[size_t(de)].d, want) << pair << " t=" << t;
    }
}

// The IPCW AUC(180) of the Cox model with the sex estimate set to exactly 0
// and the fit's 3 x 3 covariance: the sex row and column are left out of
// the covariance, so the estimate, its standard error and limits are those
// of the model age ph_ecog with the 2 x 2 covariance of age and ph_ecog
// (the same resampling seed). A zeroed row beside a kept column gave a
// different standard error (an indefinite matrix).
TEST(LungRocE2E, AZeroEstimateLeavesItsRowAndColumnOut)
{
    auto se = [](const nlohmann::json &j, double *est) {
        sh::Drive d;
        std::string err;
        EXPECT_TRUE(kv::prepjob(j, kv::lungdir(), &d, &err)) << err;
        EXPECT_EQ(sh::drive_run(&d), 0) << sh::out_text();
        const auto tabs = sh::out_tables();
        const sh::OutTab *t = table(tabs, "AUC");
        if (!t || t->rows.size() != 1) {
            ADD_FAILURE() << sh::out_text();
            return -1.0;
        }
        *est = t->rows[0][size_t(col(*t, "Estimate"))].d;
        return t->rows[0][size_t(col(*t, "StdErr"))].d;
    };
    nlohmann::json three = kv::lungjob("lung-auc-clm.json");
    for (const char *k : {"roc", "output", "concordance"}) three.erase(k);
    three["roc_options"].erase("aucdiff_table");
    three["roc_options"]["times"] = {180};
    three["fit"]["estimates"][1] = 0.0;
    const nlohmann::json e = three["fit"]["estimates"], c = three["fit"]["covariance"];
    nlohmann::json two = three;
    two["model"] = "age ph_ecog";
    two["fit"]["estimates"] = {e[0], e[2]};
    two["fit"]["covariance"] = {c[0], c[3], c[5]};   // (age, age), (ph_ecog, age), (ph_ecog, ph_ecog)
    double est3 = 0, est2 = 0;
    const double se3 = se(three, &est3), se2 = se(two, &est2);
    EXPECT_NEAR(est3, est2, 1e-14);
    EXPECT_NEAR(se3, se2, 1e-12 * se2);
}

}  // namespace

// The Recursive ROC points of the lung job at 180, 365, 540 and 850 days (one
// "ROCCurve" table per time): every sensitivity and 1 - specificity lies in
// [0, 1] and, at each source's largest cutoff, TP and FN are exactly 0 (no
// rounding residue); late in follow-up too, where few subjects are at risk.
TEST(LungRocE2E, RecursiveRocPointsAreShares)
{
    ASSERT_NE(kv::module(), nullptr);
    OutGuard guard;
    nlohmann::json j = kv::lungjob("lung-recursive.json");
    j["roc_options"]["times"] = {180, 365, 540, 850};
    j["roc_options"]["curves"] = true;
    j["roc_options"]["curve_option"] = 1;
    j["roc_options"].erase("aucdiff_table");
    j.erase("output");
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(kv::prepjob(j, kv::lungdir(), &d, &err)) << err;
    ASSERT_EQ(sh::drive_run(&d), 0) << sh::out_text();
    int tables = 0, points = 0;
    for (const auto &t : sh::out_tables()) {
        if (t.name != "ROCCurve") continue;
        ++tables;
        const int fn = col(t, "FN"), tp = col(t, "TP"), cs = col(t, "Source"), cc = col(t, "Cutoff");
        ASSERT_TRUE(fn >= 0 && tp >= 0 && cs >= 0 && cc >= 0);
        std::map<std::string, std::pair<double, std::pair<double, double>>> top;   // source -> largest cutoff, (FN, TP)
        for (const auto &r : t.rows) {
            const double f = r[size_t(fn)].d, s = r[size_t(tp)].d;
            ASSERT_FALSE(std::isnan(f) || std::isnan(s));
            EXPECT_TRUE(f >= 0.0 && f <= 1.0) << r[size_t(cs)].s << " FN " << f;
            EXPECT_TRUE(s >= 0.0 && s <= 1.0) << r[size_t(cs)].s << " TP " << s;
            auto it = top.find(r[size_t(cs)].s);
            if (it == top.end() || r[size_t(cc)].d >= it->second.first) top[r[size_t(cs)].s] = {r[size_t(cc)].d, {f, s}};
            ++points;
        }
        ASSERT_EQ(top.size(), 3u);
        for (const auto &[src, v] : top) {
            EXPECT_EQ(v.second.first, 0.0) << src;
            EXPECT_EQ(v.second.second, 0.0) << src;
        }
    }
    EXPECT_EQ(tables, 4);
    EXPECT_GT(points, 400);
}
