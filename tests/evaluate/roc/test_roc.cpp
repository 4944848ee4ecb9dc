// The ROC and AUC request driver through zroc on the fixture's evaluation
// files with the IPCW estimator: requested times against the event-time
// range (105 and 106 once each, a time twice is one time), all times
// dropped, label-only times, one-column differences (101, no stale note on
// the next table), an HZ request (110, the next request runs), the
// no-output byte; then the "AUC" and "AUCDiff" tables and the AUC data set
// on hand-filled cells (call logs, clipping, pair numbering, skipped
// estimates, appending across requests).
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include "tests/evaluate/roc/rocfix.h"

namespace hx {
std::map<std::string, std::vector<double>> readcsv(const std::string &path);
}

namespace {

using Lines = std::vector<std::string>;
using rocfix::m;

struct Roc : ::testing::Test, rocfix::RocFix {
    AnalysisReq req{};
    std::vector<double> times;

    void SetUp() override
    {
        setup();
        req.kind = REQ_AUC;
        req.method = ROC_IPCW;
        req.aucgrp = 1;
        req.reps = 50;
        req.alpha = 0.05;
        req.seed = 7;
        req.tlimit = std::numeric_limits<double>::max();
    }
    void TearDown() override { teardown(); }

    void fixture(int ncol = 1)
    {
        auto c = hx::readcsv(std::string(KV_REFDIR) + "/fixture10.csv");
        std::vector<std::array<double, 3>> recs;
        for (size_t i = 0; i < c["time"].size(); ++i) recs.push_back({c["time"][i], c["status"][i], c["f"][i]});
        std::vector<std::vector<double>> cols;
        std::vector<std::string> nm;
        for (int k = 0; k < ncol; ++k) {
            std::vector<double> x = c["x"];
            for (double &v : x) v = k == 1 ? -v : v + k;
            cols.push_back(x);
            nm.push_back(k == 0 ? "x" : "col" + std::to_string(k));
        }
        load(recs, cols, nm);
    }
    void settimes(const std::vector<double> &t)
    {
        times = t;
        req.ntimes = int32_t(times.size());
        req.times = times.data();
    }
    static int count(int id) { return rocfix::msgcount(id); }
};

// Times below the first event time (1), at it, between, at the last (7),
// above it, twice and NaN: 105 and 106 once each, severity 4, one row per
// distinct accepted time; AUC 1 at t = 1 and missing at t = 7 (no control).
TEST_F(Roc, RequestedTimesAgainstTheEventRange)
{
    fixture();
    settimes({0.5, 1.0, 3.0, 7.0, 9.0, 3.0, std::nan(""), 0.25});
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_EQ(count(105), 1);
    EXPECT_EQ(count(106), 1);
    // each dropped time named once, with the bound it lies beyond
    for (auto &x : sh::host().msgs) {
        if (x.set == 1054 && x.id == 105) {
            EXPECT_EQ(x.text, "roc_options.times: 9, nan after the last event time (7) or not a number: dropped.");
        }
        if (x.set == 1054 && x.id == 106) {
            EXPECT_EQ(x.text, "roc_options.times: 0.5, 0.25 before the first event time (1): dropped.");
        }
    }
    EXPECT_EQ(mi.severity, 4);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0].rows.size(), 3u);
    const auto &r = tabs[0].rows;
    EXPECT_EQ(r[0][1].d, 1.0);
    EXPECT_EQ(r[1][1].d, 3.0);
    EXPECT_EQ(r[2][1].d, 7.0);
    EXPECT_NEAR(r[0][0].d, 1.0, 1e-15);
    EXPECT_TRUE(std::isnan(r[2][0].d));
    EXPECT_EQ(r[0][2].i, 1);
    EXPECT_EQ(r[0][3].s, "x");
    // Everything the request set in the run's trees is gone.
    for (int32_t k = 0; k < ec->lay.nblk; ++k) EXPECT_EQ(ec->lay.timenodes[k].cells, nullptr);
}

// Every requested time dropped: the table is written with no row.
TEST_F(Roc, AllTimesDropped)
{
    fixture();
    settimes({0.5, 9.0});
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_TRUE(tabs[0].rows.empty());
    EXPECT_EQ(count(105), 1);
    EXPECT_EQ(count(106), 1);
}

// A label-only RocTimes leaves the count at 0 (with or without a pointer):
// every event time, ascending (1, 2, 4, 5, 7).
TEST_F(Roc, LabelOnlyTimesMeanEveryEventTime)
{
    fixture();
    double dummy = 3.0;
    req.ntimes = 0;
    req.times = &dummy;
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    std::vector<double> got;
    for (auto &r : tabs[0].rows) got.push_back(r[1].d);
    EXPECT_EQ(got, (std::vector<double>{1, 2, 4, 5, 7}));
    EXPECT_NEAR(tabs[0].rows[1][0].d, 0.7794117647058824, 1e-12);
    EXPECT_EQ(mi.severity, 0);
}

// Differences with one column: 101, result 0, no table; the ProcInfo note of
// that request does not reach the next request's table.
TEST_F(Roc, OneColumnDifferencesLeaveNoNote)
{
    fixture();
    proc.note = rqstrnew("a note", 6);
    req.kind = REQ_AUCDIFF;
    req.diffs = 1;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_EQ(count(101), 1);
    EXPECT_EQ(mi.severity, 4);
    EXPECT_TRUE(sh::out_tables().empty());
    EXPECT_EQ(ec->out->note, nullptr);
    proc.note = nullptr;
    req.kind = REQ_AUC;
    req.diffs = 0;
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].note, "");
}

// HZ, and a method outside 1 to 5: 110, result 0, severity 4; the next
// request runs.
TEST_F(Roc, UnavailableMethodSkipsTheRequest)
{
    fixture();
    for (uint32_t meth : {uint32_t(ROC_HZ), 9u}) {
        req.method = int32_t(meth);
        ASSERT_EQ(zroc(&mi, &req), 0);
    }
    EXPECT_EQ(count(110), 2);
    EXPECT_EQ(mi.severity, 4);
    EXPECT_TRUE(sh::out_tables().empty());
    req.method = ROC_IPCW;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_EQ(sh::out_tables().size(), 1u);
}

// The no-output byte: no table; an output data set is still written.
TEST_F(Roc, NoOutputByteKeepsTheDataSet)
{
    fixture();
    mi.nooutput = 1;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_TRUE(sh::out_tables().empty());
    sh::OutDsTarget *t = sh::outds_target("aucs");
    req.kind = REQ_AUCDATA;
    req.outds = t;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_TRUE(sh::out_tables().empty());
    auto ds = sh::outds_all();
    ASSERT_EQ(ds.size(), 1u);
    // Estimates at 1, 2, 4, 5 (7 is missing): four observations.
    EXPECT_EQ(ds[0]->rows.size(), 4u);
    EXPECT_EQ(t->nextcalls, 4);
}

// The "AUC" call sequence without limits.
TEST_F(Roc, AucTableCalls)
{
    fixture();
    settimes({2.0});
    ASSERT_EQ(zroc(&mi, &req), 0);
    const Lines want = {
        "create P1 {kind t:qxr, subkind t:data, newobj o:out, minus1 i:-1, name s:AUC, label s:" + m(123) + "}",
        "setattr T1 {attrname s:Title, value s:" + m(123) + "}",
        "setattr T1 {attrname s:FirstSpace, value i:1}",
        "set T1 {tablabel s:" + m(117) + "}",
        "column T1 {celltype i:5, cell cell, label s:" + m(163) + ", name s:Estimate}",
        "column T1 {celltype i:5, cell cell, label s:Days on Study, name s:Time, tmplcol s:Time}",
        "column T1 {celltype i:3, cell cell, label s:" + m(125) + ", name s:SourceID, tmplcol s:ID}",
        "column T1 {celltype i:6, charwidth i:1, cell cell, label s:" + m(172) + ", name s:Source}",
        "colend T1",
        "template P1 {pos o:out, pos o:T1, tmplcol s:Stat.VELTA.AUC, graph g:null, plotflag b:0}",
        "row T1",
        "close T1",
        "publish P1 {pos o:M1}",
    };
    EXPECT_EQ(sh::out_calltext(), want);
}

// With limits: the "alpha" attribute "95" and the three limit columns; the
// standard error from the resampling, the limits est +- z se.
TEST_F(Roc, AucTableWithLimits)
{
    fixture();
    settimes({2.0});
    req.clim = 1;
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto calls = sh::out_calltext();
    ASSERT_GE(calls.size(), 10u);
    EXPECT_EQ(calls[4], "setattr T1 {attrname s:alpha, value s:95}");
    EXPECT_EQ(calls[7], "column T1 {celltype i:5, cell cell, label s:" + m(165) + ", name s:StdErr}");
    EXPECT_EQ(calls[8], "column T1 {celltype i:5, cell cell, label s:" + m(166) + ", name s:Upper}");
    EXPECT_EQ(calls[9], "column T1 {celltype i:5, cell cell, label s:" + m(167) + ", name s:Lower}");
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0].rows.size(), 1u);
    const auto &r = tabs[0].rows[0];
    EXPECT_NEAR(r[0].d, 0.7794117647058824, 1e-12);
    const double se = r[2].d;
    EXPECT_TRUE(se > 0.0 && se < 0.5) << se;
    EXPECT_NEAR(r[3].d, std::min(1.0, r[0].d + 1.959963984540054 * se), 1e-12);
    EXPECT_NEAR(r[4].d, std::max(0.0, r[0].d - 1.959963984540054 * se), 1e-12);
    // Message 103: the limits of a data-variable column take it as given.
    EXPECT_EQ(count(103), 1);
}

// Hand-filled cells: the "AUC" limits and the data set's are clipped to
// [0, 1]; estimates of 0 or below and missing ones reach the table only.
TEST_F(Roc, ClippingAndSkippedEstimates)
{
    fixture(2);
    RocState *rs = state({2.0, 4.0, 5.0});
    rs->limits = 1;
    rs->alpha = 0.05;
    rs->z = 2.0;
    const double est[2][3] = {{0.9, 0.05, 0.0}, {-0.1, std::nan(""), 0.5}};
    const double se[2][3] = {{0.1, 0.1, 0.1}, {0.1, 0.1, std::nan("")}};
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 3; ++k) {
            AucCell &c = cell(rs, std::vector<double>{2, 4, 5}[size_t(k)], i);
            c.est = est[i][k];
            c.sumsq = se[i][k];
        }
    ASSERT_EQ(zauctab(&mi, rs), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0].rows.size(), 6u);
    const auto &r = tabs[0].rows;
    EXPECT_DOUBLE_EQ(r[0][3].d, 1.0);   // 0.9 + 0.2 clipped
    EXPECT_DOUBLE_EQ(r[0][4].d, 0.7);
    EXPECT_DOUBLE_EQ(r[1][4].d, 0.0);   // 0.05 - 0.2 clipped
    EXPECT_DOUBLE_EQ(r[1][3].d, 0.25);
    EXPECT_TRUE(std::isnan(r[5][3].d)); // missing standard error
    EXPECT_EQ(r[3][5].i, 2);
    EXPECT_EQ(r[3][6].s, "col1");
    sh::OutDsTarget *t = sh::outds_target("aucs");
    rs->outds = t;
    zaucds(&mi, rs);
    auto ds = sh::outds_all();
    ASSERT_EQ(ds.size(), 1u);
    ASSERT_EQ(ds[0]->vars.size(), 7u);
    const char *vn[7] = {"_ID_", "_Source_", "days", "_AUC_", "_StdErr_", "_UpperAUC_", "_LowerAUC_"};
    for (int v = 0; v < 7; ++v) EXPECT_EQ(ds[0]->vars[size_t(v)].name, vn[v]);
    EXPECT_EQ(ds[0]->vars[2].label, "Days on Study");
    ASSERT_EQ(ds[0]->rows.size(), 3u);   // 0.9, 0.05 and 0.5; 0, -0.1 and missing skipped
    EXPECT_DOUBLE_EQ(ds[0]->rows[0].num[5], 1.0);
    EXPECT_DOUBLE_EQ(ds[0]->rows[1].num[6], 0.0);
    EXPECT_EQ(ds[0]->rows[2].chr[1], "col1");
    EXPECT_TRUE(std::isnan(ds[0]->rows[2].num[5]));
    // A second request appends with the first one's variables (no limits now).
    rs->limits = 0;
    zaucds(&mi, rs);
    ASSERT_EQ(ds[0]->rows.size(), 6u);
    EXPECT_TRUE(std::isnan(ds[0]->rows[3].num[4]));
    EXPECT_EQ(sh::outds_all().size(), 1u);
    EXPECT_EQ(t->nextcalls, 6);
}

// "AUCDiff" of three columns on hand-filled pair cells: PairIDs 1 (0-1),
// 2 (0-2), 3 (1-2), the pair texts, and limits that are not clipped.
TEST_F(Roc, DiffTablePairs)
{
    fixture(3);
    RocState *rs = state({2.0}, ROCE_DIFF_IPCW);
    rs->diffs = 1;
    rs->limits = 1;
    rs->alpha = 0.1;
    rs->z = 10.0;
    AucCell pairs[6];
    for (int i = 0; i < 3; ++i)
        for (int k = i + 1; k < 3; ++k) pairs[i + k * (k + 1) / 2] = AucCell{0.1 * (i + 1) + k, 0.0, 0.1};
    auto *tn = static_cast<TimeNode *>(rs->reqtree->first(&rs->reqtree->root));
    tn->cells = pairs;
    ASSERT_EQ(zaucdtab(&mi, rs), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].attrs["alpha"], "90");
    ASSERT_EQ(tabs[0].rows.size(), 3u);
    const auto &r = tabs[0].rows;
    const char *pt[3] = {"x - col1", "x - col2", "col1 - col2"};
    const double want[3] = {1.1, 2.1, 2.2};
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(r[size_t(p)][5].i, p + 1);
        EXPECT_EQ(r[size_t(p)][6].s, pt[p]);
        EXPECT_DOUBLE_EQ(r[size_t(p)][0].d, want[p]);
        EXPECT_DOUBLE_EQ(r[size_t(p)][3].d, want[p] + 1.0);   // not clipped
    }
    EXPECT_EQ(tabs[0].title, sh::msgf(1054, 119, int(m(123).size()), m(123).c_str()));
    tn->cells = nullptr;
}

}  // namespace
