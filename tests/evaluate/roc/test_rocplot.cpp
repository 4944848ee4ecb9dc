// ROC plots through the driver: one plot per time inside one titled group
// (the 300 call, per time a "ROCCurve" table and a 2826 call of 16
// attributes with 8 + 4m list entries, the inset's AUCs in "%6.4g", "." when
// missing), one column (154, _MultiCurves 0), the no-tables and no-output
// bytes; the panel arithmetic as one table of cases; the stand-in's
// renderers: SVG paths per source and cell, the diagonal, the PNG, and a
// curve of 10^6 cutoffs under 1 MB.
#include <gtest/gtest.h>
#include <cairo.h>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include "evaluate/roc/zroctab.h"
#include "host/out/shgraph.h"
#include "base/zmem.h"
#include "tests/evaluate/roc/rocfix.h"
#include "tests/kvtest.h"

namespace {

using rocfix::m;

struct RocPlot : ::testing::Test, rocfix::RocFix {
    AnalysisReq req{};
    std::vector<double> times;
    std::string dir;
    void SetUp() override
    {
        setup();
        sh::graph_reset();
        dir = (kv::tmpdir() / "rocplot").string();
        std::filesystem::remove_all(dir);
        sh::out_setdir(dir);
        req.kind = REQ_ROCCURVE;
        req.method = ROC_IPCW;
        req.curves = 1;
        req.tlimit = DBL_MAX;
    }
    void TearDown() override
    {
        sh::out_setdir("");
        sh::graph_formats(true, false);
        std::filesystem::remove_all(dir);
        teardown();
    }
    void settimes(const std::vector<double> &t)
    {
        times = t;
        req.ntimes = int32_t(times.size());
        req.times = times.data();
    }
    // Events at 1 .. 16 (x = k mod 5) and two censored records at 20: every
    // time 1 .. 13 is accepted and has controls.
    void sixteen(int ncol)
    {
        std::vector<std::array<double, 3>> recs;
        std::vector<double> x, y;
        for (int k = 1; k <= 16; ++k) {
            recs.push_back({double(k), 1.0, 1.0});
            x.push_back(double(k % 5));
            y.push_back(double(k % 3));
        }
        for (int k = 0; k < 2; ++k) {
            recs.push_back({20.0, 0.0, 1.0});
            x.push_back(2.5 + k);
            y.push_back(1.0);
        }
        if (ncol == 1) load(recs, {x}, {"x"});
        else load(recs, {x, y}, {"x", "y"});
    }
};

// The value of a top-level {311 name, 287 value} pair of a call, as text.
std::string pairval(const sh::OutCall &c, const std::string &name)
{
    for (size_t k = 0; k + 1 < c.attrs.size(); ++k)
        if (c.attrs[k].num == RQA_ATTRNAME && c.attrs[k].s == name) {
            const sh::OutAttrLog &v = c.attrs[k + 1];
            return v.type == RQAT_INT ? std::to_string(v.i) : v.s;
        }
    return "(none)";
}
const sh::OutAttrLog *attr(const sh::OutCall &c, int num)
{
    for (auto &a : c.attrs)
        if (a.num == num) return &a;
    return nullptr;
}
std::vector<sh::OutCall> calls(int method)
{
    std::vector<sh::OutCall> v;
    for (auto &c : sh::out_calls())
        if (c.method == method) v.push_back(c);
    return v;
}

// Per time: the group once, then for t = 2, 4, 7 a table and a render of 16
// attributes; the list holds 8 + 4m entries (inset, then per column its
// label and "%6.4g" of its AUC); main title "<title> at days = t"; the AUC
// at 7 is missing: "     .". The files ROCPlot.svg, _2, _3 each hold one
// path per source (8 points and the (1, 1) start) and the diagonal.
TEST_F(RocPlot, OnePlotPerTime)
{
    fixturexneg();
    req.curveopt = 1;
    settimes({4.0, 2.0, 7.0});
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto grp = calls(RQOM_GROUP);
    ASSERT_EQ(grp.size(), 1u);
    EXPECT_EQ(grp[0].text(), "group P1 {newobj o:out, name s:ROCPlot, label s:" + m(157) + ", grouptoc b:0, groupnest b:0}");
    auto r = calls(RQOM_RENDER);
    ASSERT_EQ(r.size(), 3u);
    const std::string title = m(151) + " " + m(153);
    const char *tt[3] = {"2", "4", "7"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(r[size_t(k)].attrs.size(), 16u);
        EXPECT_EQ(attr(r[size_t(k)], RQA_TABLABEL)->s, std::string("days = ") + tt[k]);
        EXPECT_EQ(attr(r[size_t(k)], RQA_TMPLCOL)->s, "Stat.VELTA.Graphics.ROCPlot");
        EXPECT_EQ(pairval(r[size_t(k)], "_MainTitle"), title + " at days = " + tt[k]);
        EXPECT_EQ(pairval(r[size_t(k)], "_MultiCurves"), "1");
        EXPECT_EQ(pairval(r[size_t(k)], "_yName"), m(129));
        EXPECT_EQ(pairval(r[size_t(k)], "_xName"), m(128));
        EXPECT_EQ(pairval(r[size_t(k)], "_curveLegend"), "");
        EXPECT_EQ(attr(r[size_t(k)], RQA_DYNVARS)->i, 8 + 4 * 2);
    }
    EXPECT_EQ(attr(r[0], RQA_DYNVARS)->s,
              "attrname s:_INSET1, value b:1, attrname s:_I1_VALIGN, value s:BOTTOM, attrname s:_I1_HALIGN, value s:RIGHT, "
              "attrname s:_I1_HEADER, value s:AUC, attrname s:_LABEL1, value s:x, attrname s:_VALUE1, value s:0.7794, "
              "attrname s:_LABEL2, value s:negx, attrname s:_VALUE2, value s:0.2206");
    EXPECT_NE(attr(r[2], RQA_DYNVARS)->s.find("_VALUE1, value s:     ., "), std::string::npos);
    // Tables: one per time, before its render, in the group.
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 3u);
    for (auto &t : tabs) {
        EXPECT_EQ(t.name, "ROCCurve");
        EXPECT_EQ(t.group, m(157));
        EXPECT_EQ(t.plotflag, 1);
    }
    EXPECT_EQ(tabs[0].text.rfind(m(157) + "\n", 0), 0u);
    EXPECT_NE(tabs[1].text.rfind(m(157), 0), 0u);
    auto g = sh::graph_all();
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].svgpath, dir + "/ROCPlot.svg");
    EXPECT_EQ(g[1].svgpath, dir + "/ROCPlot_2.svg");
    EXPECT_EQ(g[2].svgpath, dir + "/ROCPlot_3.svg");
    EXPECT_EQ(g[0].group, m(157));
    EXPECT_EQ(g[0].ncells, 1);
    EXPECT_EQ(g[0].nseries, 2);
    // The renderer draws the (1, 1) start and one vertex per distinct point:
    // 9 at t = 2; at t = 4 the values 0.8 and 0.9 hold only records censored
    // at or before 4, so their points repeat the one of 0.5 and are merged: 7.
    // cairo joins collinear segments, so the file holds the corners: at t = 2
    // (NOTES.md) (1, 1), (3/7, 1), (2/7, 13/34), (0, 13/34), (0, 0) for x,
    // and as many for negx.
    const std::vector<int> drawn[2] = {{9, 9}, {7, 7}};
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(g[size_t(k)].npoints, drawn[k]) << k;
        auto p = rocfix::svgpaths(g[size_t(k)].svgpath, "2.5");
        ASSERT_EQ(p.size(), 2u) << k;
        for (int v : p) EXPECT_TRUE(v >= 2 && v <= 9) << k << " " << v;
        EXPECT_EQ(rocfix::svgpaths(g[size_t(k)].svgpath, "1.25"), (std::vector<int>{2})) << k;
    }
    EXPECT_EQ(rocfix::svgpaths(g[0].svgpath, "2.5"), (std::vector<int>{5, 5}));
    // At 7 every FN is missing: each curve is its (1, 1) start only, which
    // strokes nothing; the diagonal stays.
    EXPECT_EQ(g[2].npoints, (std::vector<int>{1, 1}));
    EXPECT_TRUE(rocfix::svgpaths(g[2].svgpath, "2.5").empty());
    EXPECT_EQ(rocfix::svgpaths(g[2].svgpath, "1.25"), (std::vector<int>{2}));
    // The group ends with the run: the next table is in none.
    sh::out_groupend();
    EXPECT_EQ(sh::out_group(), "");
}

// One column: title with 154, _MultiCurves 0, 8 + 4 list entries; the PNG
// reads back at the graph size.
TEST_F(RocPlot, OneColumnAndPng)
{
    sixteen(1);
    sh::graph_formats(false, true);
    req.curveopt = 1;
    settimes({3.0, 5.0});
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto r = calls(RQOM_RENDER);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(pairval(r[0], "_MultiCurves"), "0");
    EXPECT_EQ(pairval(r[0], "_MainTitle"), m(151) + " " + m(154) + " at days = 3");
    EXPECT_EQ(attr(r[0], RQA_DYNVARS)->i, 12);
    auto g = sh::graph_all();
    ASSERT_EQ(g.size(), 2u);
    ASSERT_EQ(g[0].pngpath, dir + "/ROCPlot.png");
    cairo_surface_t *s = cairo_image_surface_create_from_png(g[0].pngpath.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), sh::PNG_SCALE * sh::GRAPH_W);
    EXPECT_EQ(cairo_image_surface_get_height(s), sh::PNG_SCALE * sh::GRAPH_H);
    cairo_surface_destroy(s);
}

// The no-tables byte: the group and the renders, no table; the no-output
// byte: no output call at all.
TEST_F(RocPlot, SuppressionBytes)
{
    fixturexneg();
    req.curveopt = 1;
    settimes({2.0, 4.0});
    mi.notables = 1;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_EQ(calls(RQOM_GROUP).size(), 1u);
    EXPECT_EQ(calls(RQOM_RENDER).size(), 2u);
    EXPECT_TRUE(calls(RQOM_CREATE).empty());
    EXPECT_TRUE(sh::out_tables().empty());
    sh::out_reset();
    mi.notables = 0;
    mi.nooutput = 1;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_TRUE(sh::out_calltext().empty());
}

// The panel arithmetic. Per case: the listed times, the layout, and per
// panel its first and last 1-based positions. Checked: _nRows, _nColumns,
// _nplots, _PanelNum, the _AtTime list (two entries per time of the first
// panel, later panels overwrite their own), the table titles and subtitles
// (the panel number only with two or more panels), the FN/TP/At columns of
// each table, the 20 attributes of each render.
TEST_F(RocPlot, PanelArithmetic)
{
    struct Case {
        std::vector<double> times;
        int rows, cols;
        std::vector<std::pair<int, int>> panels;   // (first, last)
    };
    std::vector<double> t13;
    for (int k = 1; k <= 13; ++k) t13.push_back(k);
    const std::vector<Case> cases = {
        {{4}, 1, 1, {{1, 1}}},
        {{4, 2}, 2, 1, {{1, 2}}},
        {{3, 1, 2}, 2, 3, {{1, 3}}},
        {{1, 2, 3, 4, 5, 6}, 2, 3, {{1, 6}}},
        {{1, 2, 3, 4, 5, 6, 7}, 2, 3, {{1, 6}, {7, 7}}},
        {t13, 2, 3, {{1, 6}, {7, 12}, {13, 13}}},
        {{1, 2, 3, 4, 5, 6, 4, 7}, 2, 3, {{1, 6}, {7, 7}}},   // 4 listed twice: 7 times
    };
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        SCOPED_TRACE(ci);
        const Case &c = cases[ci];
        if (ci) {   // a fresh instance per case
            TearDown();
            mi = ModInstance{};
            fit = FitModel{};
            proc = ProcInfo{};
            SetUp();
        }
        sixteen(2);
        settimes(c.times);
        ASSERT_EQ(zroc(&mi, &req), 0);
        std::vector<double> sorted = c.times;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        const int nreq = int(sorted.size()), g = c.rows * c.cols;
        auto r = calls(RQOM_RENDER);
        auto tabs = sh::out_tables();
        ASSERT_EQ(r.size(), c.panels.size());
        ASSERT_EQ(tabs.size(), c.panels.size());
        const bool one = c.panels.size() == 1;
        const std::string title = m(151) + " " + m(153);
        for (size_t p = 0; p < c.panels.size(); ++p) {
            SCOPED_TRACE(p);
            const auto [first, last] = c.panels[p];
            const sh::OutCall &rc = r[p];
            EXPECT_EQ(rc.attrs.size(), 20u);
            EXPECT_EQ(attr(rc, RQA_NAME)->s, "ROCPanel");
            EXPECT_EQ(attr(rc, RQA_LABEL)->s, m(157));
            EXPECT_EQ(attr(rc, RQA_TMPLCOL)->s, "Stat.VELTA.Graphics.ROCPanel");
            EXPECT_EQ(pairval(rc, "_nRows"), std::to_string(c.rows));
            EXPECT_EQ(pairval(rc, "_nColumns"), std::to_string(c.cols));
            EXPECT_EQ(pairval(rc, "_nplots"), std::to_string(nreq));
            EXPECT_EQ(pairval(rc, "_PanelNum"), std::to_string(p));
            EXPECT_EQ(pairval(rc, "_MultiCurves"), "1");
            EXPECT_EQ(pairval(rc, "_MainTitle"), title);
            const std::string pm = sh::msgf(1054, 156, int(p + 1));
            EXPECT_EQ(attr(rc, RQA_TABLABEL)->s, one ? m(159) : m(159) + ": " + pm);
            EXPECT_EQ(tabs[p].title, one ? title : title + ": " + pm);
            // The list: the first panel's length; this panel's own times first.
            const sh::OutAttrLog *dv = attr(rc, RQA_DYNVARS);
            EXPECT_EQ(dv->i, 2 * std::min(g, nreq));
            for (int k = first; k <= last; ++k) {
                char b[64];
                std::snprintf(b, sizeof b, "attrname s:_AtTime%d, value s:days = %g", k - first + 1, sorted[size_t(k - 1)]);
                EXPECT_NE(dv->s.find(b), std::string::npos) << b;
            }
            // The table: Source, ID, Cutoff, then FN q, TP q, At q per time.
            const sh::OutTab &t = tabs[p];
            ASSERT_EQ(t.cols.size(), size_t(3 + 3 * (last - first + 1)));
            for (int q = 1; q <= last - first + 1; ++q) {
                EXPECT_EQ(t.cols[size_t(3 * q)].name, "FN" + std::to_string(q));
                EXPECT_EQ(t.cols[size_t(3 * q + 1)].name, "TP" + std::to_string(q));
                EXPECT_EQ(t.cols[size_t(3 * q + 2)].name, "At" + std::to_string(q));
            }
            char at[32];
            std::snprintf(at, sizeof at, "%g", sorted[size_t(first - 1)]);
            ASSERT_FALSE(t.rows.empty());
            EXPECT_EQ(t.rows[0][5].s, at);
        }
        // Files: one per panel; 7 times give 6 cells and then 1.
        auto gr = sh::graph_all();
        ASSERT_EQ(gr.size(), c.panels.size());
        for (size_t p = 0; p < gr.size(); ++p) {
            const int cells = c.panels[p].second - c.panels[p].first + 1;
            EXPECT_EQ(gr[p].ncells, cells);
            EXPECT_EQ(gr[p].svgpath, dir + (p == 0 ? "/ROCPanel.svg" : "/ROCPanel_" + std::to_string(p + 1) + ".svg"));
            EXPECT_EQ(rocfix::svgpaths(gr[p].svgpath, "2.5").size(), size_t(2 * cells));
            EXPECT_EQ(rocfix::svgpaths(gr[p].svgpath, "1.25").size(), size_t(cells));
        }
    }
}

// The second panel template is drawn as the first.
TEST_F(RocPlot, Panel2Template)
{
    sixteen(2);
    req.panel = 1;
    settimes({2, 3});
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto r = calls(RQOM_RENDER);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(attr(r[0], RQA_TMPLCOL)->s, "Stat.VELTA.Graphics.ROCPanel2");
    auto g = sh::graph_all();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].ncells, 2);
}

// A curve of 10^6 cutoffs: merging points within half a pixel keeps the SVG
// under 1 MB; the path still starts at (1, 1) and has at most a few
// vertices per pixel of the square.
TEST_F(RocPlot, MillionCutoffsStaySmall)
{
    fixturexneg();
    OutTable *ot = ec->out;
    int32_t id = 1;
    double fn = 0, tp = 0;
    zotbegin(ot, nullptr, nullptr, 0, "ROCCurve");
    zotcolf(ot, &id, RMSG_SRCID, "ID", 4);
    zotcolnt(ot, &fn, "FN", 2, "FN", "FN");
    zotcolnt(ot, &tp, "TP", 2, "TP", "TP");
    zotcolend(ot);
    zottmplx(ot, nullptr, rqstrnew("Stat.VELTA.ROCCurve", 19), 1);
#if defined(__SANITIZE_ADDRESS__)
    const int n = 100000;    // the stand-in logs and renders every row: 10^5 under the sanitizers
#else
    const int n = 1000000;
#endif
    for (int k = 0; k < n; ++k) {   // a smooth concave curve from near (1, 1) to (0, 0)
        double u = 1.0 - double(k + 1) / n;
        fn = u;
        tp = std::sqrt(u);
        zotrow(ot);
    }
    zotend(ot);
    void *gh = nullptr;
    RqAttr dv[2] = {rqa_str(RQA_ATTRNAME, rqstrnew("_INSET1", 7)), rqa_byte(RQA_VALUE, 0)};
    RqAttr a[6] = {rqa_str(RQA_NAME, rqstrnew("ROCPlot", 7)), rqa_str(RQA_LABEL, rqstrnew("l", 1)),
                   rqa_str(RQA_TABLABEL, rqstrnew("t", 1)), rqa_str(RQA_TMPLCOL, rqstrnew("Stat.VELTA.Graphics.ROCPlot", 27)),
                   rqa_target(RQA_GRAPHOUT, &gh), rqa_list(RQA_DYNVARS, dv, 2)};
    EXPECT_EQ(zobjcall(proc.outobj, nullptr, RQOM_RENDER, 6, a), 0);
    auto g = sh::graph_all();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_LT(std::filesystem::file_size(g[0].svgpath), 1000000u);
    auto p = rocfix::svgpaths(g[0].svgpath, "2.5");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_GT(p[0], 300);
    EXPECT_LT(p[0], 2 * (sh::GRAPH_W + sh::GRAPH_H));
}

}  // namespace

// Allocations failing one by one over curve requests in both plot forms and
// as a point data set: a run that could not make its output says so (result
// 3, 505/72), never 0 after "Out of memory"; nothing is left.
TEST_F(RocPlot, OutOfMemoryInTheCurveOutputsFailsTheRequest)
{
    struct Form {
        const char *name;
        int panel, curveopt;
        bool outds;
    } forms[] = {{"one plot per time", 0, 1, false}, {"panels", 1, 0, false}, {"point data set", 0, 0, true}};
    for (const Form &fm : forms) {
        SCOPED_TRACE(fm.name);
        fixturexneg();
        req.panel = fm.panel;
        req.curveopt = fm.curveopt;
        req.kind = fm.outds ? REQ_ROCDATA : REQ_ROCCURVE;
        req.outds = fm.outds ? sh::outds_target("rocpts") : nullptr;
        settimes({4.0, 2.0, 7.0});
        int failed = 0;
        kv::Fault f;
        f.run = [&] { return zroc(&mi, &req); };
        f.failrc = {ZRC_NOMEM, ZRC_FAIL};
        f.msgs = {{505, 72}};
        f.reset = [&] { sh::host().msgs.clear(); };
        f.check = [&](int, long) { ++failed; };
        EXPECT_GT(kv::faultloop(f), 5);
        EXPECT_GT(failed, 5);
        teardown();
        setup();
    }
}
