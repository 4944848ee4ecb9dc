// The integrated AUC: ziauc over AUC(t) at every event time (IPCW, KM, NNE)
// against the reference rows of the defined-times rule (a missing AUC(t)
// left out with its mass), its Kaplan-Meier masses against the reference
// masses, trailing frequency-0 times with every floating-point trap armed;
// the "IAUC" table through the driver (title, columns, the Limit column only
// with a limit, a missing IAUC below the first event time, the notes on what
// was left out, a perfect predictor whose last time is an event, the
// no-tables byte).
#include <gtest/gtest.h>
#include <cfenv>
#include <cfloat>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>
#include "base/znumutil.h"
#include "evaluate/roc/ziauc.h"
#include "evaluate/roc/zknn.h"
#include "tests/evaluate/roc/rocfix.h"

namespace {

using rocfix::m;
using rocfix::msgcount;
using rocfix::RocFix;
using rocfix::loadref;

const std::map<std::string, std::pair<std::string, std::vector<std::string>>> kSets = {
    {"fixture10", {"fixture10.csv", {"x"}}},
    {"lung", {"lung.csv", {"lp_breslow", "lp_efron", "age", "ph_ecog", "ph_karno", "wt_loss"}}},
    {"synth2000", {"synth2000.csv", {"x1", "x2"}}},
};

// AUC(t) at every event time of every column by the IPCW sweep.
bool ismiss(double x) { return std::bit_cast<uint64_t>(x) == ZMISSBITS; }

RocState *filled(RocFix &f)
{
    RocState *rs = f.allstate();
    EXPECT_EQ(zrocgwt(rs, rs->ipcw), 0);
    for (int32_t i = 0; i < rs->nsrc; ++i) EXPECT_EQ(zrocsweep(rs, i, rs->ipcw, 0, nullptr), 0);
    return rs;
}

// AUC(t) at every event time of every column by KM (nne 0) or NNE (nne 1,
// span 0.05, symmetric window).
RocState *knnfilled(RocFix &f, int32_t nne)
{
    RocState *rs = f.allstate(ROCE_AUC_KMNNE);
    rs->nne = nne;
    rs->span = 0.05;
    EXPECT_EQ(zrocknn(&f.mi, rs), 0);
    return rs;
}

// All 54 rows (IPCW, KM, NNE) to 1e-12 relative against iauc_defined, the
// mean over the event times whose AUC(t) is defined (NA: missing); the
// number of event times up to the limit; the IPCW peer's value within 2e-3
// where no AUC(t) is missing (the peer's rule counts a missing one as 0).
TEST(Iauc, ReferenceRows)
{
    auto exp = hx::readrows(std::string(KV_REFDIR) + "/expected_iauc.csv");
    const char *method[3] = {"IPCW", "KM", "NNE span=0.05 symmetric"};
    int seen = 0, differ = 0;
    for (const auto &[name, spcf] : kSets) {
        SCOPED_TRACE(name);
        RocFix f;
        f.setup();
        loadref(f, spcf.first, spcf.second);
        // One way at a time: the TimeNodes point at the cells of the state made last.
        for (int way = 0; way < 3; ++way) {
            RocState *rs = way == 0 ? filled(f) : knnfilled(f, way - 1);
            for (auto &e : exp) {
                if (e["dataset"] != name || e["method"] != method[way]) continue;
                size_t i = 0;
                while (i < spcf.second.size() && spcf.second[i] != e["predictor"]) ++i;
                ASSERT_LT(i, spcf.second.size()) << e["predictor"];
                const double limit = e["limit"] == "NA" ? DBL_MAX : std::stod(e["limit"]);
                const double want = std::stod(e["iauc_defined"]);
                const double got = ziauc(rs->timetree, int32_t(i), rs->lay.totfreq, limit);
                EXPECT_NEAR(got, want, 1e-12 * want) << method[way] << " " << e["predictor"] << " limit " << e["limit"];
                const bool same = std::fabs(want - std::stod(e["iauc"])) <= 1e-12;
                differ += !same;
                if (way == 0 && same) {
                    EXPECT_NEAR(got, std::stod(e["iauc_peer"]), 2e-3) << "peer " << e["predictor"] << " limit " << e["limit"];
                }
                int nt = 0;
                for (int32_t k = 0; k < rs->lay.nblk; ++k)
                    nt += rs->lay.timenodes[k].events > 0 && rs->lay.timenodes[k].time <= limit;
                EXPECT_EQ(nt, std::stoi(e["n_times"]));
                ++seen;
            }
        }
        f.teardown();
    }
    EXPECT_EQ(seen, 54);
    EXPECT_EQ(differ, 4) << "fixture10 IPCW and KM, synth2000 x1 and x2 IPCW without a limit";
}

// The masses of the walk at the event times are the reference Kaplan-Meier
// masses (195 rows) to 1e-12 relative; nodes without events have mass 0.
TEST(Iauc, KaplanMeierMasses)
{
    auto exp = hx::readrows(std::string(KV_REFDIR) + "/km_mass.csv");
    int seen = 0;
    for (const auto &[name, spcf] : kSets) {
        SCOPED_TRACE(name);
        RocFix f;
        f.setup();
        loadref(f, spcf.first, {spcf.second[0]});
        RqAvlTree *tt = f.ec->lay.timetree;
        std::vector<double> mass(size_t(f.ec->lay.nblk), -1.0);
        ziauc(tt, 0, f.ec->lay.totfreq, DBL_MAX, mass.data());
        std::vector<std::pair<double, double>> got;   // (time, mass) at event times
        size_t j = 0;
        for (void *n = tt->first(&tt->root); n; n = tt->next(n), ++j) {
            auto *tn = static_cast<TimeNode *>(n);
            if (tn->events > 0) got.push_back({tn->time, mass[j]});
            else EXPECT_EQ(mass[j], 0.0) << tn->time;
        }
        size_t k = 0;
        for (auto &e : exp) {
            if (e["dataset"] != name) continue;
            ASSERT_LT(k, got.size());
            EXPECT_EQ(got[k].first, std::stod(e["time"]));
            const double want = std::stod(e["mass"]);
            EXPECT_NEAR(got[k].second, want, 1e-12 * want) << "t=" << e["time"];
            ++k;
            ++seen;
        }
        EXPECT_EQ(k, got.size());
        f.teardown();
    }
    EXPECT_EQ(seen, 195);
}

// Trailing records of frequency 0 (an event and a censored record after the
// last real time): Y is 0 there, and with invalid, division-by-zero and
// overflow traps armed the weights, the sweep and ziauc run through and give
// the fixture's reference value (AUC(7), without controls, left out).
TEST(Iauc, TrailingZeroFrequencyTimesUnderTraps)
{
    auto c = hx::readcsv(std::string(KV_REFDIR) + "/fixture10.csv");
    std::vector<std::array<double, 3>> recs;
    std::vector<double> x = c["x"];
    for (size_t i = 0; i < c["time"].size(); ++i) recs.push_back({c["time"][i], c["status"][i], c["f"][i]});
    recs.push_back({9.0, 1.0, 0.0});
    recs.push_back({11.0, 0.0, 0.0});
    x.push_back(3.0);
    x.push_back(-2.0);
    RocFix f;
    f.setup();
    f.load(recs, {x}, {"x"});
    RocState *rs = f.allstate();
    std::fenv_t env;
    std::feholdexcept(&env);
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    int rc = zrocgwt(rs, rs->ipcw);
    if (rc == 0) rc = zrocsweep(rs, 0, rs->ipcw, 0, nullptr);
    const double got = ziauc(rs->timetree, 0, rs->lay.totfreq, DBL_MAX);
    const double at9 = ziauc(rs->timetree, 0, rs->lay.totfreq, 9.5);
    fedisableexcept(FE_ALL_EXCEPT);
    std::fesetenv(&env);
    ASSERT_EQ(rc, 0);
    EXPECT_NEAR(got, 0.8493624548616182, 1e-12) << "the fixture's iauc_defined";
    EXPECT_EQ(at9, got);
    f.teardown();
}

struct IaucTab : ::testing::Test, RocFix {
    AnalysisReq req{};
    void SetUp() override
    {
        setup();
        fixturexneg();
        req.kind = REQ_IAUC;
        req.method = ROC_IPCW;
        req.aucgrp = 1;
        req.iauc = 1;
        req.tlimit = DBL_MAX;
    }
    void TearDown() override { teardown(); }
};

// Without a limit: title 124 with the text of 123, the label line, columns
// Estimate and Source only, one row per column; the fixture's reference
// value for x.
TEST_F(IaucTab, WithoutLimit)
{
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    const sh::OutTab &t = tabs[0];
    EXPECT_EQ(t.name, "IAUC");
    EXPECT_EQ(t.title, sh::msgf(1054, 124, int(m(123).size()), m(123).c_str()));
    EXPECT_EQ(t.label, "Integrated AUC(t)");
    EXPECT_EQ(t.tmplpath, "Stat.VELTA.IAUC");
    ASSERT_EQ(t.cols.size(), 2u);
    EXPECT_EQ(t.cols[0].name, "Estimate");
    EXPECT_EQ(t.cols[0].label, m(180));
    EXPECT_EQ(t.cols[1].name, "Source");
    EXPECT_EQ(t.cols[1].label, m(172));
    EXPECT_EQ(t.cols[1].charwidth, 4);
    ASSERT_EQ(t.rows.size(), 2u);
    // The AUC(t) at t = 7 is missing (no control): it and its mass 65/264
    // are left out, so the value is the one with limit 5 (the reference's
    // iauc_defined), and the reversed predictor, whose present AUC(t) are
    // 1 - AUC(t) at the same times, gives 1 - 0.8493...
    EXPECT_NEAR(t.rows[0][0].d, 0.8493624548616182, 1e-12);
    EXPECT_EQ(t.rows[0][1].s, "x");
    EXPECT_EQ(t.rows[1][1].s, "negx");
    EXPECT_NEAR(t.rows[1][0].d, 1.0 - 0.8493624548616182, 1e-12);
    // One NOTE per row, naming the source, the one time and its mass.
    EXPECT_EQ(msgcount(187), 2);
    const std::string mass = sh::msgf(1054, 187, 1, "x", 1, 65.0 / 264.0);
    EXPECT_NE(mass.find("x leaves out 1 event time(s) whose AUC(t) is missing, of Kaplan-Meier mass 0.2462:"),
              std::string::npos)
        << mass;
    std::vector<std::string> notes;
    for (auto &x : sh::host().msgs)
        if (x.set == 1054 && x.id == 187) notes.push_back(x.text);
    EXPECT_EQ(notes, (std::vector<std::string>{mass, sh::msgf(1054, 187, 4, "negx", 1, 65.0 / 264.0)}));
}

// With limit 5 the Limit column (label 178) sits between Estimate and
// Source and nothing is left out; a limit below the first event time leaves
// no event time: every row is missing, with 1054/188 naming its source.
TEST_F(IaucTab, LimitColumnAndNoMass)
{
    req.tlimit = 5.0;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_EQ(msgcount(187) + msgcount(188), 0);
    req.tlimit = 0.5;
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 2u);
    for (const sh::OutTab &t : tabs) {
        ASSERT_EQ(t.cols.size(), 3u);
        EXPECT_EQ(t.cols[1].name, "Limit");
        EXPECT_EQ(t.cols[1].label, m(178));
        ASSERT_EQ(t.rows.size(), 2u);
    }
    EXPECT_NEAR(tabs[0].rows[0][0].d, 0.8493624548616182, 1e-12);
    EXPECT_EQ(tabs[0].rows[0][1].d, 5.0);
    for (auto &r : tabs[1].rows) {
        EXPECT_TRUE(ismiss(r[0].d)) << r[0].d;
        EXPECT_EQ(r[1].d, 0.5);
    }
    ASSERT_EQ(msgcount(188), 2);
    EXPECT_EQ(sh::host().msgs.back().text, sh::msgf(1054, 188, 4, "negx"));
    EXPECT_EQ(sh::msgf(1054, 188, 1, "x"),
              "The integrated AUC of x is missing: no event time up to the time limit has an AUC(t).");
}

// Records (t, status, frequency 1) with one prediction column x, the IAUC
// table of them without a limit (IPCW AUC(t) at every event time).
struct IaucSmall : ::testing::Test, RocFix {
    AnalysisReq req{};
    void SetUp() override
    {
        setup();
        req.kind = REQ_IAUC;
        req.method = ROC_IPCW;
        req.aucgrp = 1;
        req.iauc = 1;
        req.tlimit = DBL_MAX;
    }
    void TearDown() override { teardown(); }
    double iauc(const std::vector<std::array<double, 2>> &ts, const std::vector<double> &x)
    {
        std::vector<std::array<double, 3>> recs;
        for (auto &r : ts) recs.push_back({r[0], r[1], 1.0});
        load(recs, {x}, {"x"});
        EXPECT_EQ(zroc(&mi, &req), 0);
        auto tabs = sh::out_tables();
        if (tabs.size() != 1 || tabs[0].rows.size() != 1) return -1.0;
        return tabs[0].rows[0][0].d;
    }
};

// Four events at 1..4 with x = 4, 3, 2, 1, a perfect predictor: AUC(t) = 1
// at t = 1, 2, 3 (each case above every later record), missing at t = 4
// (no control). Masses 1/4 each; the defined times give 1 (the old rule,
// counting the last as 0, gave 3/4). The note names the time left out.
TEST_F(IaucSmall, PerfectPredictorLastTimeAnEvent)
{
    EXPECT_EQ(iauc({{{1, 1}}, {{2, 1}}, {{3, 1}}, {{4, 1}}}, {4, 3, 2, 1}), 1.0);
    ASSERT_EQ(msgcount(187), 1);
    EXPECT_EQ(sh::host().msgs.back().text, sh::msgf(1054, 187, 1, "x", 1, 0.25));
}

// Events at 1, 3, 4, 5 and a censoring at 2; x = 2, 1, 3, 1, 0.5. With one
// case at each time its censoring weight cancels, and AUC(t) is the share
// of the later records below the case (ties 1/2): t = 1: 3/4 (1, 1, 0.5
// below 2; 3 above); t = 3: 1; t = 4: 1; t = 5: missing. Kaplan-Meier
// masses: 1/5 at 1 (Y 5), S = 4/5; 4/15 at 3 (Y 3), S = 8/15; 4/15 at 4,
// S = 4/15; 4/15 at 5. IAUC = (3/4 * 1/5 + 4/15 + 4/15) / (11/15) = 41/44
// (the old rule: 41/60).
TEST_F(IaucSmall, LastTimeEventWithCensoring)
{
    EXPECT_NEAR(iauc({{{1, 1}}, {{2, 0}}, {{3, 1}}, {{4, 1}}, {{5, 1}}}, {2, 1, 3, 1, 0.5}), 41.0 / 44.0, 1e-15);
    ASSERT_EQ(msgcount(187), 1);
    EXPECT_EQ(sh::host().msgs.back().text, sh::msgf(1054, 187, 1, "x", 1, 4.0 / 15.0));
}

// Two events at one time and nothing after it: the only AUC(t) is missing,
// the IAUC is missing with 1054/188.
TEST_F(IaucSmall, NoDefinedTimeIsMissing)
{
    EXPECT_TRUE(ismiss(iauc({{{1, 0}}, {{2, 1}}, {{2, 1}}}, {1, 2, 3})));
    EXPECT_EQ(msgcount(187), 0);
    EXPECT_EQ(msgcount(188), 1);
}

// The no-tables byte, and the no-output byte: the AUCs are computed (the
// estimator runs) and nothing reaches the output object.
TEST_F(IaucTab, SuppressedTables)
{
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        sh::out_reset();
        mi.notables = uint8_t(which == 0);
        mi.nooutput = uint8_t(which == 1);
        ASSERT_EQ(zroc(&mi, &req), 0);
        EXPECT_TRUE(sh::out_calltext().empty());
    }
    // Called on filled cells directly, the writer returns 0 and writes nothing.
    RocState *rs = allstate();
    ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
    ASSERT_EQ(zrocsweep(rs, 0, rs->ipcw, 0, nullptr), 0);
    EXPECT_FALSE(std::isnan(cell(rs, 2.0, 0).est));
    EXPECT_EQ(zrociauc(&mi, rs), 0);
    EXPECT_TRUE(sh::out_calltext().empty());
}

}  // namespace
