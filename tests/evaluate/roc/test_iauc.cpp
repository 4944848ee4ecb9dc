// The integrated AUC: ziauc over the IPCW AUC(t) at every event time
// against the reference rows (the 18 IPCW rows, with the peer's value beside
// it as a loose cross-check), its Kaplan-Meier masses against the reference
// masses, trailing frequency-0 times with every floating-point trap armed;
// the "IAUC" table through the driver (title, columns, the Limit column only
// with a limit, 0.5 below the first event time, the no-tables byte).
#include <gtest/gtest.h>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <vector>
#include "evaluate/roc/ziauc.h"
#include "tests/evaluate/roc/rocfix.h"

namespace {

using rocfix::m;
using rocfix::RocFix;
using rocfix::loadref;

const std::map<std::string, std::pair<std::string, std::vector<std::string>>> kSets = {
    {"fixture10", {"fixture10.csv", {"x"}}},
    {"lung", {"lung.csv", {"lp_breslow", "lp_efron", "age", "ph_ecog", "ph_karno", "wt_loss"}}},
    {"synth2000", {"synth2000.csv", {"x1", "x2"}}},
};

// AUC(t) at every event time of every column by the IPCW sweep.
RocState *filled(RocFix &f)
{
    RocState *rs = f.allstate();
    EXPECT_EQ(zrocgwt(rs, rs->ipcw), 0);
    for (int32_t i = 0; i < rs->nsrc; ++i) EXPECT_EQ(zrocsweep(rs, i, rs->ipcw, 0, nullptr), 0);
    return rs;
}

// The 18 IPCW rows to 1e-12 relative; the number of event times up to the
// limit; the peer's value within 2e-3 (it differs in its censoring rule).
TEST(Iauc, ReferenceRows)
{
    auto exp = hx::readrows(std::string(KV_REFDIR) + "/expected_iauc.csv");
    int seen = 0;
    for (const auto &[name, spcf] : kSets) {
        SCOPED_TRACE(name);
        RocFix f;
        f.setup();
        loadref(f, spcf.first, spcf.second);
        RocState *rs = filled(f);
        for (auto &e : exp) {
            if (e["dataset"] != name || e["method"] != "IPCW") continue;
            size_t i = 0;
            while (i < spcf.second.size() && spcf.second[i] != e["predictor"]) ++i;
            ASSERT_LT(i, spcf.second.size()) << e["predictor"];
            const double limit = e["limit"] == "NA" ? DBL_MAX : std::stod(e["limit"]);
            const double want = std::stod(e["iauc"]), peer = std::stod(e["iauc_peer"]);
            const double got = ziauc(rs->timetree, int32_t(i), rs->lay.totfreq, limit);
            EXPECT_NEAR(got, want, 1e-12 * want) << e["predictor"] << " limit " << e["limit"];
            EXPECT_NEAR(got, peer, 2e-3) << "peer " << e["predictor"] << " limit " << e["limit"];
            int nt = 0;
            for (int32_t k = 0; k < rs->lay.nblk; ++k)
                nt += rs->lay.timenodes[k].events > 0 && rs->lay.timenodes[k].time <= limit;
            EXPECT_EQ(nt, std::stoi(e["n_times"]));
            ++seen;
        }
        f.teardown();
    }
    EXPECT_EQ(seen, 18);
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
// the fixture's reference value.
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
    EXPECT_NEAR(got, 0.6402391231722047, 1e-12);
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
    EXPECT_NEAR(t.rows[0][0].d, 0.6402391231722047, 1e-12);
    EXPECT_EQ(t.rows[0][1].s, "x");
    EXPECT_EQ(t.rows[1][1].s, "negx");
    // The reversed predictor: ties count one half, so AUC(t) becomes 1 -
    // AUC(t) where present and the missing AUC at t = 7 still counts 0 with
    // its mass 0.24621212...: 1 - 0.6402... - 0.2462...
    EXPECT_NEAR(t.rows[1][0].d, 1.0 - 0.6402391231722047 - 0.24621212121212124, 1e-12);
}

// With limit 5 the Limit column (label 178) sits between Estimate and
// Source; a limit below the first event time gives 0.5 in every row.
TEST_F(IaucTab, LimitColumnAndNoMass)
{
    req.tlimit = 5.0;
    ASSERT_EQ(zroc(&mi, &req), 0);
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
        EXPECT_EQ(r[0].d, 0.5);
        EXPECT_EQ(r[1].d, 0.5);
    }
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
