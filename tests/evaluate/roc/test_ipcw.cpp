// The IPCW estimator on real evaluation files (the stand-in's utility files,
// sort and trees, zpredtab as in a run): the reference values of the
// fixture, the lung data and the synthetic set with their case and control
// totals, the missing AUC without controls, and the upward sweep against
// the literal one-time computation (AUC and ROC points) on random small sets
// with every floating-point trap armed.
#include <gtest/gtest.h>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "tests/evaluate/roc/rocfix.h"

namespace {

using rocfix::loadref;
using rocfix::RocFix;
using rocfix::loadref;

struct Ipcw : ::testing::Test, RocFix {
    void SetUp() override { setup(); }
    void TearDown() override { teardown(); }
};

// AUC(t) of the reference file to 1e-12 relative, the sweep's case and
// control totals exactly the reference's, the literal computation the same.
TEST_F(Ipcw, ReferenceValues)
{
    auto exp = hx::readrows(std::string(KV_REFDIR) + "/expected_auc_ipcw.csv");
    const std::map<std::string, std::pair<std::string, std::vector<std::string>>> sets = {
        {"fixture10", {"fixture10.csv", {"x"}}},
        {"lung", {"lung.csv", {"lp_breslow", "lp_efron", "age", "ph_ecog", "ph_karno", "wt_loss"}}},
        {"synth2000", {"synth2000.csv", {"x1", "x2"}}},
    };
    int seen = 0;
    for (const auto &[name, spcf] : sets) {
        SCOPED_TRACE(name);
        RocFix f;
        f.setup();
        loadref(f, spcf.first, spcf.second);
        std::vector<double> times;
        for (auto &e : exp)
            if (e["dataset"] == name && e["predictor"] == spcf.second[0]) times.push_back(std::stod(e["time"]));
        RocState *rs = f.state(times);
        ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
        for (size_t i = 0; i < spcf.second.size(); ++i) {
            std::vector<double> tot(2 * times.size());
            ASSERT_EQ(zrocsweep(rs, int32_t(i), rs->ipcw, 0, tot.data()), 0);
            for (auto &e : exp) {
                if (e["dataset"] != name || e["predictor"] != spcf.second[i]) continue;
                double t = std::stod(e["time"]), want = std::stod(e["auc"]);
                size_t p = 0;
                while (p < times.size() && f.sorted(times)[p] != t) ++p;
                ASSERT_LT(p, times.size());
                const AucCell &c = f.cell(rs, t, int32_t(i));
                EXPECT_NEAR(c.est, want, 1e-12 * want) << e["predictor"] << " t=" << t;
                EXPECT_EQ(tot[2 * p], std::stod(e["cases_freq"])) << e["predictor"] << " t=" << t;
                EXPECT_EQ(tot[2 * p + 1], std::stod(e["controls_freq"])) << e["predictor"] << " t=" << t;
                AucCall ac{};
                ac.state = rs;
                ac.col = int32_t(i);
                ac.tree = rs->leveltrees[i];
                ac.time = t;
                zaucipcw(&ac);
                EXPECT_NEAR(ac.result, want, 1e-12 * want) << "literal " << e["predictor"] << " t=" << t;
                ++seen;
            }
        }
        f.teardown();
    }
    EXPECT_EQ(seen, 3 + 6 * 3 + 2 * 3);
}

// The last event time of the fixture leaves no control: missing, not 0 or 1/2.
TEST_F(Ipcw, NoControlsIsMissing)
{
    loadref(*this, "fixture10.csv", {"x"});
    RocState *rs = state({7.0});
    ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
    ASSERT_EQ(zrocsweep(rs, 0, rs->ipcw, 0, nullptr), 0);
    EXPECT_TRUE(std::isnan(cell(rs, 7.0, 0).est));
    AucCall ac{};
    ac.state = rs;
    ac.tree = rs->leveltrees[0];
    ac.time = 7.0;
    zaucipcw(&ac);
    EXPECT_TRUE(std::isnan(ac.result));
}

// An AUC of 0 is 0, not a rounding beside it: at t = 5 every case (the
// events up to 5, x 0.5 and below) lies below every control (t 7 and 8, x
// 1.25 and 1), so no pair is concordant (by hand). The sweep's numerator
// gains each new case's pairs and loses each leaving control's, and these
// cancel: before, 9.6e-17 was left, and an AUC difference with it was made
// where the same records with frequencies (an exact 0) made it missing.
TEST_F(Ipcw, AnAucOfZeroIsZeroNotARounding)
{
    const double t[] = {3, 3, 7, 7, 7, 0, 0, 0, 4, 4, 4, 1, 0, 0, 1, 1, 1, 8, 8, 8, 5};
    const double st[] = {1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1};
    const double x[] = {0.5, 0.5, 1.25, 1.25, 1.25, 0.5, 0.5, 0.5, -0.5, -0.5, -0.5, 0.5, 0.5, 0.5, -0.5, -0.25, -0.25,
                        1, 1, 1, -1.25};
    std::vector<std::array<double, 3>> recs;
    for (size_t k = 0; k < 21; ++k) recs.push_back({t[k], st[k], 1.0});
    load(recs, {std::vector<double>(x, x + 21)}, {"x"});
    RocState *rs = state({3.0, 5.0});
    ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
    ASSERT_EQ(zrocsweep(rs, 0, rs->ipcw, 0, nullptr), 0);
    EXPECT_EQ(cell(rs, 5.0, 0).est, 0.0);
    EXPECT_GT(cell(rs, 3.0, 0).est, 0.0);
}

// The censoring weights of the fixture, worked out by hand (NOTES.md): G
// = 1 before t = 1; t = 1 (Y = 14, 2 censored) 6/7; t = 3 (Y = 7, 1
// censored) 36/49; t = 4 (Y = 6, 1 censored) 30/49; t = 6 (Y = 2) 15/49.
TEST_F(Ipcw, CensoringWeightsByHand)
{
    loadref(*this, "fixture10.csv", {"x"});
    RocState *rs = state({2.0});
    ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
    const double want[10] = {1.0, 0.0, 7.0 / 6, 7.0 / 6, 0.0, 49.0 / 36, 0.0, 49.0 / 30, 0.0, 49.0 / 15};
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(rs->ipcw[k], want[k], 1e-15) << k;
}

// The sweep against the literal computation on 300 random small sets at
// every event time: AUC, and in mode 2 every ROC point and the trapezoid
// of the points, to 1e-12; no trap fires.
TEST_F(Ipcw, SweepAgainstLiteral)
{
    std::mt19937 g(20261215);
    int compared = 0;
    for (int set = 0; set < 300; ++set) {
        SCOPED_TRACE(set);
        std::vector<std::array<double, 3>> recs;
        std::vector<double> x;
        int n = 1 + int(g() % 24);
        bool allcens = g() % 10 == 0;
        if (g() % 3 == 0) {  // a censored record first
            recs.push_back({0.0, 0.0, double(1 + g() % 3)});
            x.push_back(double(g() % 5));
        }
        for (int k = 0; k < n; ++k) {
            recs.push_back({double(1 + g() % 8), allcens ? 0.0 : double(g() % 2), double(g() % 4)});
            x.push_back(double(g() % 6) * 0.5);
        }
        if (g() % 3 == 0)  // trailing blocks of frequency 0
            for (int k = 0; k < 2; ++k) {
                recs.push_back({double(20 + k), double(g() % 2), 0.0});
                x.push_back(double(g() % 6));
            }
        recs[0][2] = std::max(recs[0][2], 1.0);
        RocFix f;
        f.setup();
        f.load(recs, {x}, {"x"});
        RocState *rs = f.curvestate();
        ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
        const int32_t L = rs->lay.nlevels[0];
        std::vector<double> lit;      // per node with cells: AUC, then L (sens, spcf) pairs
        std::fenv_t env;
        std::feholdexcept(&env);
        feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
        AucCall ac{};
        ac.state = rs;
        ac.mode = 2;
        ac.tree = rs->leveltrees[0];
        ac.tpos = -1;
        RqAvlTree *tt = rs->timetree;
        for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd)) {
            ++ac.tpos;
            auto *tn = static_cast<TimeNode *>(nd);
            if (!tn->cells) continue;
            ac.time = tn->time;
            zaucipcw(&ac);
            lit.push_back(ac.result);
            for (auto &pt : f.points(rs, ac.tpos)) {
                lit.push_back(pt->sens);
                lit.push_back(pt->spcf);
                pt->sens = pt->spcf = -7.0;  // the sweep must write them again
            }
        }
        int rc = zrocsweep(rs, 0, rs->ipcw, 2, nullptr);
        fedisableexcept(FE_ALL_EXCEPT);
        std::fesetenv(&env);
        ASSERT_EQ(rc, 0);
        size_t q = 0;
        int32_t tpos = -1;
        for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd)) {
            ++tpos;
            auto *tn = static_cast<TimeNode *>(nd);
            if (!tn->cells) continue;
            double a = static_cast<AucCell *>(tn->cells)[0].est, want = lit[q++];
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(a)) << "t=" << tn->time;
            else EXPECT_NEAR(a, want, 1e-12 * std::fabs(want) + 1e-15) << "t=" << tn->time;
            double sens0 = 1.0, spcf0 = 0.0, area = 0.0;
            bool miss = false;
            for (auto &pt : f.points(rs, tpos)) {
                double ws = lit[q++], wp = lit[q++];
                for (auto [got, w] : {std::pair{pt->sens, ws}, std::pair{pt->spcf, wp}}) {
                    if (std::isnan(w)) EXPECT_TRUE(std::isnan(got));
                    else EXPECT_NEAR(got, w, 1e-12);
                }
                if (std::isnan(pt->sens) || std::isnan(pt->spcf)) {
                    miss = true;
                    continue;
                }
                area += (sens0 + pt->sens) * 0.5 * std::fabs(pt->spcf - spcf0);
                sens0 = pt->sens;
                spcf0 = pt->spcf;
            }
            if (!miss) EXPECT_NEAR(area, a, 1e-12) << "trapezoid t=" << tn->time;
            else EXPECT_TRUE(std::isnan(a));
            ++compared;
        }
        EXPECT_EQ(int32_t(f.points(rs, 0).size()), L);
        f.teardown();
    }
    EXPECT_GT(compared, 600);
}

}  // namespace
