// ROC curves of the IPCW curve estimator: the "ROCCurve" table in its two
// forms against the CurvePt cells and points worked out by hand on the
// fixture (NOTES.md), missing points, the At width, bad positions and the
// no-tables byte; the ROC-point data set through the driver (order, the
// variables, appending, a time listed twice).
#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>
#include "evaluate/roc/zroctab.h"
#include "tests/evaluate/roc/rocfix.h"

namespace hx {
std::map<std::string, std::vector<double>> readcsv(const std::string &path);
}

namespace {

using rocfix::m;

struct Curve : ::testing::Test, rocfix::RocFix {
    AnalysisReq req{};
    std::vector<double> times;
    void SetUp() override
    {
        setup();
        fixturexneg();
        req.kind = REQ_ROCCURVE;
        req.method = ROC_IPCW;
        req.curves = 1;
        req.tlimit = DBL_MAX;
    }
    void TearDown() override { teardown(); }
    void settimes(const std::vector<double> &t)
    {
        times = t;
        req.ntimes = int32_t(times.size());
        req.times = times.data();
    }
    // A curve state over the distinct times, filled by the estimator.
    RocState *curves(const std::vector<double> &t)
    {
        RocState *rs = state(t, ROCE_CURVE_IPCW);
        for (int32_t i = 0; i < rs->nsrc; ++i) {
            RqAvlTree *lt = rs->leveltrees[i];
            for (auto *ln = static_cast<LevelNode *>(lt->first(&lt->root)); ln; ln = static_cast<LevelNode *>(lt->next(ln))) {
                auto *pts = static_cast<CurvePt *>(rs->pool->alloc(rs->pool, sizeof(CurvePt) * t.size(), ALLOCF_ZFILL2));
                for (size_t k = 0; k < t.size(); ++k) pts[k] = CurvePt{zmissval(), zmissval()};
                ln->points = pts;
            }
        }
        EXPECT_EQ(zrocipcw(&mi, rs), 0);
        return rs;
    }
    void forget(RocState *rs)
    {
        for (int32_t i = 0; i < rs->nsrc; ++i) {
            RqAvlTree *lt = rs->leveltrees[i];
            for (auto *ln = static_cast<LevelNode *>(lt->first(&lt->root)); ln; ln = static_cast<LevelNode *>(lt->next(ln)))
                ln->points = nullptr;
        }
    }
};

const double kX[8] = {-1.0, 0.1, 0.2, 0.5, 0.8, 0.9, 1.5, 2.0};   // the fixture's distinct x, ascending

// Form 0 at t = 2: columns Source, ID, Cutoff, At, FN, TP; one row per value
// (8 for x, 8 for negx), no corner rows; the points worked out by hand: the
// cases weigh 1 (x 2), 7/6 (x 1.5) and 7/2 (x 0.5), A = 17/3; the 7 controls
// weigh 1 each except x 0.1 (2). Cutoff -1: TP 1, FN 6/7; 0.5: TP
// (1 + 7/6) / A = 13/34, FN 2/7; 2.0: TP 0, FN 0. Every row equals its cells.
TEST_F(Curve, FormOneAgainstCellsAndHand)
{
    RocState *rs = curves({2.0, 4.0});
    ASSERT_EQ(zroctab(&mi, rs, ROCTAB_ONE, 0, 0, nullptr), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    const sh::OutTab &t = tabs[0];
    EXPECT_EQ(t.name, "ROCCurve");
    EXPECT_EQ(t.title, "");
    EXPECT_EQ(t.tmplpath, "Stat.VELTA.ROCCurve");
    std::vector<std::string> names;
    for (auto &c : t.cols) names.push_back(c.name + "/" + c.tmplcol + "/" + c.label);
    EXPECT_EQ(names, (std::vector<std::string>{"Source//" + m(172), "ID//" + m(125), "Cutoff/Cutoff/" + m(127),
                                               "At/At/" + m(121), "FN/FN/" + m(128), "TP/TP/" + m(129)}));
    EXPECT_EQ(t.cols[1].fmtwidth, 4);
    EXPECT_EQ(t.cols[3].charwidth, 5);
    ASSERT_EQ(t.rows.size(), 16u);
    for (size_t r = 0; r < 16; ++r) {
        SCOPED_TRACE(r);
        const auto &row = t.rows[r];
        const int32_t col = r < 8 ? 0 : 1;
        EXPECT_EQ(row[0].s, col == 0 ? "x" : "negx");
        EXPECT_EQ(row[1].i, col + 1);
        EXPECT_EQ(row[2].d, col == 0 ? kX[r] : -kX[7 - (r - 8)]);
        EXPECT_EQ(row[3].s, "2");
        RqAvlTree *lt = rs->leveltrees[col];
        auto *ln = static_cast<LevelNode *>(lt->find(&lt->root, &row[2].d));
        ASSERT_NE(ln, nullptr);
        const CurvePt &p = static_cast<CurvePt *>(ln->points)[0];
        EXPECT_EQ(row[4].d, 1.0 - p.spcf);
        EXPECT_EQ(row[5].d, p.sens);
    }
    EXPECT_NEAR(t.rows[0][4].d, 6.0 / 7, 1e-15);
    EXPECT_NEAR(t.rows[0][5].d, 1.0, 1e-15);
    EXPECT_NEAR(t.rows[3][4].d, 2.0 / 7, 1e-15);
    EXPECT_NEAR(t.rows[3][5].d, 13.0 / 34, 1e-15);
    EXPECT_NEAR(t.rows[7][4].d, 0.0, 1e-15);
    EXPECT_NEAR(t.rows[7][5].d, 0.0, 1e-15);
    EXPECT_NEAR(t.rows[15][5].d, 0.0, 1e-15);   // TP 0 at the largest value of negx too
    // The second time: position 1.
    ASSERT_EQ(zroctab(&mi, rs, ROCTAB_ONE, 1, 1, nullptr), 0);
    EXPECT_EQ(sh::out_tables().back().rows[0][3].s, "4");
    forget(rs);
}

// Form 2 over positions 1 .. 3 of {1, 2, 7} with a title: FN1, TP1, At1, ...
// bound to the template columns FN, TP, At; the values per time equal form
// 0's; at t = 7 nobody is a control: the specificity is missing, so FN3 is
// missing, TP3 is not, and the text shows ".".
TEST_F(Curve, PanelFormAndMissingPoints)
{
    RocState *rs = curves({1.0, 7.0, 2.0});
    ASSERT_EQ(zroctab(&mi, rs, ROCTAB_PANEL, 1, 3, rqstrnew("Panel title", 11)), 0);
    auto t = sh::out_tables().back();
    EXPECT_EQ(t.title, "Panel title");
    std::vector<std::string> names;
    for (auto &c : t.cols) names.push_back(c.name + "/" + c.tmplcol);
    EXPECT_EQ(names, (std::vector<std::string>{"Source/", "ID/", "Cutoff/Cutoff", "FN1/FN", "TP1/TP", "At1/At", "FN2/FN",
                                               "TP2/TP", "At2/At", "FN3/FN", "TP3/TP", "At3/At"}));
    ASSERT_EQ(t.rows.size(), 16u);
    EXPECT_EQ(t.rows[0][5].s, "1");
    EXPECT_EQ(t.rows[0][8].s, "2");
    EXPECT_EQ(t.rows[0][11].s, "7");
    EXPECT_NEAR(t.rows[3][6].d, 2.0 / 7, 1e-15);
    EXPECT_NEAR(t.rows[3][7].d, 13.0 / 34, 1e-15);
    for (auto &row : t.rows) {
        EXPECT_TRUE(std::isnan(row[9].d));
        EXPECT_FALSE(std::isnan(row[10].d));
    }
    EXPECT_NE(t.text.find(" . "), std::string::npos);
    // Positions 2 .. 3: two times, FN1 is the time at position 2.
    ASSERT_EQ(zroctab(&mi, rs, ROCTAB_PANEL, 2, 3, nullptr), 0);
    t = sh::out_tables().back();
    EXPECT_EQ(t.cols.size(), 9u);
    EXPECT_EQ(t.rows[0][5].s, "2");
    forget(rs);
}

// Wt is the longest "%g" text of the accepted times, at least 5; form 0's
// Source of a 32-byte name is the name (the blank after it lies beyond the
// declared width).
TEST_F(Curve, WidthsAndBounds)
{
    const double t1[3] = {1, 2, 7}, t2[2] = {2, 123456.5}, t3[1] = {-1.5e-100};
    EXPECT_EQ(zroctimew(t1, 3), 5);
    EXPECT_EQ(zroctimew(t2, 2), 6);
    EXPECT_EQ(zroctimew(t3, 1), 9);
    names[0] = std::string(32, 'a');
    sd[0].name = names[0].c_str();
    sd[0].namelen = 32;
    ec->labelmax = 32;
    RocState *rs = curves({2.0});
    ASSERT_EQ(zroctab(&mi, rs, ROCTAB_ONE, 0, 0, nullptr), 0);
    auto t = sh::out_tables().back();
    EXPECT_EQ(t.cols[0].charwidth, 32);
    EXPECT_EQ(t.rows[0][0].s, std::string(32, 'a'));
    // Positions outside the accepted times, and missing inputs: 1, nothing written.
    size_t before = sh::out_calltext().size();
    EXPECT_EQ(zroctab(&mi, rs, ROCTAB_ONE, 1, 1, nullptr), 1);
    EXPECT_EQ(zroctab(&mi, rs, ROCTAB_PANEL, 1, 2, nullptr), 1);
    EXPECT_EQ(zroctab(&mi, rs, ROCTAB_PANEL, 0, 1, nullptr), 1);
    EXPECT_EQ(sh::out_calltext().size(), before);
    // The no-tables byte: 0 and nothing written.
    mi.notables = 1;
    EXPECT_EQ(zroctab(&mi, rs, ROCTAB_ONE, 0, 0, nullptr), 0);
    EXPECT_EQ(sh::out_calltext().size(), before);
    forget(rs);
}

// The ROC-point data set through the driver: T x (L_x + L_negx) = 3 x 16
// observations ordered by time, column, value; the time variable, _ID_,
// _Source_, _Cutoff_, _Specificity_, _Sensitivity_ in that order; a missing
// specificity at t = 7 is written missing. A second request lists a time
// twice and appends the same 48 rows; the no-output byte does not stop it.
TEST_F(Curve, PointDataSet)
{
    sh::OutDsTarget *tg = sh::outds_target("rocpts");
    req.kind = REQ_ROCDATA;
    req.outds = tg;
    settimes({7.0, 2.0, 1.0});
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto ds = sh::outds_all();
    ASSERT_EQ(ds.size(), 1u);
    std::vector<std::string> vars;
    for (auto &v : ds[0]->vars) vars.push_back(v.name + "=" + v.label);
    EXPECT_EQ(vars, (std::vector<std::string>{"days=Days on Study", "_ID_=" + m(125), "_Source_=" + m(172), "_Cutoff_=" + m(127),
                                              "_Specificity_=" + m(130), "_Sensitivity_=" + m(129)}));
    EXPECT_EQ(ds[0]->declared, 6);
    ASSERT_EQ(ds[0]->rows.size(), 48u);
    const double tt[3] = {1, 2, 7};
    for (size_t r = 0; r < 48; ++r) {
        SCOPED_TRACE(r);
        const auto &row = ds[0]->rows[r];
        const size_t k = r / 16, j = r % 16;
        const int col = j < 8 ? 0 : 1;
        EXPECT_EQ(row.num[0], tt[k]);
        EXPECT_EQ(row.num[1], col + 1);
        EXPECT_EQ(row.chr[2], col == 0 ? "x" : "negx");
        EXPECT_EQ(row.num[3], col == 0 ? kX[j] : -kX[7 - (j - 8)]);
        if (k == 2) EXPECT_TRUE(std::isnan(row.num[4]));
        else EXPECT_FALSE(std::isnan(row.num[4]));
    }
    EXPECT_NEAR(ds[0]->rows[16 + 3].num[4], 5.0 / 7, 1e-15);
    EXPECT_NEAR(ds[0]->rows[16 + 3].num[5], 13.0 / 34, 1e-15);
    EXPECT_EQ(tg->nextcalls, 48);
    // Again with 2 listed twice, under the no-output byte: the same rows appended.
    mi.nooutput = 1;
    settimes({2.0, 7.0, 1.0, 2.0});
    ASSERT_EQ(zroc(&mi, &req), 0);
    ds = sh::outds_all();
    ASSERT_EQ(ds.size(), 1u);
    ASSERT_EQ(ds[0]->rows.size(), 96u);
    for (size_t r = 0; r < 48; ++r)
        for (size_t v = 0; v < 6; ++v) {
            const double a = ds[0]->rows[r].num[v], b = ds[0]->rows[48 + r].num[v];
            EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << r << " " << v;
        }
    EXPECT_TRUE(sh::out_calltext().empty());
}

}  // namespace
