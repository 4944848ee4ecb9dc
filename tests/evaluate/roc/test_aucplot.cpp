// The AUC plot: zaucplot writes the "AUC" table with the plot flag and
// calls method 2826 with its six attributes and the dynamic variables; the
// stand-in renders Graphics.AUCPlot with cairo. The SVG parses with one
// line (path of stroke width 2.5) per source and one vertex per estimated
// event time; the PNG reads back at its size; without a plotted table the
// render draws empty axes, never an older table.
#include <gtest/gtest.h>
#include <cairo.h>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>
#include "host/out/shgraph.h"
#include "tests/evaluate/roc/rocfix.h"
#include "tests/kvtest.h"

namespace hx {
std::map<std::string, std::vector<double>> readcsv(const std::string &path);
}

namespace {

using rocfix::m;

struct Plot : ::testing::Test, rocfix::RocFix {
    std::string dir;
    void SetUp() override
    {
        setup();
        sh::graph_reset();
        dir = (kv::tmpdir() / "aucplot").string();
        std::filesystem::remove_all(dir);
        sh::out_setdir(dir);
        fixturexneg();
    }
    void TearDown() override
    {
        sh::out_setdir("");
        sh::graph_formats(true, false);
        std::filesystem::remove_all(dir);
        teardown();
    }
    RocState *filled()
    {
        RocState *rs = allstate();
        rs->plot = 1;
        EXPECT_EQ(zrocgwt(rs, rs->ipcw), 0);
        for (int32_t i = 0; i < rs->nsrc; ++i) EXPECT_EQ(zrocsweep(rs, i, rs->ipcw, 0, nullptr), 0);
        return rs;
    }
};

std::vector<int> lines(const std::string &svg) { return rocfix::svgpaths(svg, "2.5"); }

TEST_F(Plot, RenderCallAndSvg)
{
    RocState *rs = filled();
    zaucplot(&mi, rs);
    auto calls = sh::out_calltext();
    ASSERT_FALSE(calls.empty());
    const std::string want =
        "render P1 {name s:AUCPlot, label s:" + m(118) + ", tablabel s:" + m(118) +
        ", tmplcol s:Stat.VELTA.Graphics.AUCPlot, graphout w:1, dynvars l:["
        "attrname s:_YLABEL, value s:" + m(111) + ", attrname s:_TITLE, value s:" + m(123) +
        ", attrname s:_XVAR, value s:Time, attrname s:_YVAR, value s:Estimate, attrname s:_GROUP, value s:Source, "
        "attrname s:_GROUPID, value s:ID, attrname s:_VMIN, value d:0, attrname s:_REFLINE, value d:0.5]}";
    EXPECT_EQ(calls.back(), want);
    int plotted = 0;
    for (auto &c : calls) plotted += c.rfind("template ", 0) == 0 && c.find("plotflag b:1") != std::string::npos;
    EXPECT_EQ(plotted, 1);
    EXPECT_NE(ec->out->graph, nullptr);
    auto g = sh::graph_all();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].table, "AUC");
    EXPECT_EQ(g[0].svgpath, dir + "/AUCPlot.svg");
    // Event times 1, 2, 4, 5, 7; the AUC at 7 is missing: 4 points per
    // source, drawn as a step function (a corner before each later point).
    EXPECT_EQ(lines(g[0].svgpath), (std::vector<int>{7, 7}));
    // A second plot: its own file, drawn from its own table.
    zaucplot(&mi, rs);
    g = sh::graph_all();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].svgpath, dir + "/AUCPlot_2.svg");
}

TEST_F(Plot, PngAndEmptyAxes)
{
    RocState *rs = filled();
    sh::graph_formats(false, true);
    zaucplot(&mi, rs);
    auto g = sh::graph_all();
    ASSERT_EQ(g.size(), 1u);
    ASSERT_EQ(g[0].pngpath, dir + "/AUCPlot.png");
    EXPECT_EQ(g[0].svgpath, "");
    cairo_surface_t *s = cairo_image_surface_create_from_png(g[0].pngpath.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), sh::PNG_SCALE * sh::GRAPH_W);
    EXPECT_EQ(cairo_image_surface_get_height(s), sh::PNG_SCALE * sh::GRAPH_H);
    cairo_surface_destroy(s);
    // A render with no table published for it since: empty axes.
    sh::graph_formats(true, false);
    RqAttr dv[2] = {rqa_str(RQA_ATTRNAME, rqstrnew("_TITLE", 6)), rqa_str(RQA_VALUE, rqstrnew("t", 1))};
    void *gh = nullptr;
    RqAttr a[6] = {rqa_str(RQA_NAME, rqstrnew("AUCPlot", 7)), rqa_str(RQA_LABEL, rqstrnew("l", 1)),
                   rqa_str(RQA_TABLABEL, rqstrnew("t", 1)), rqa_str(RQA_TMPLCOL, rqstrnew("Stat.VELTA.Graphics.AUCPlot", 27)),
                   rqa_target(RQA_GRAPHOUT, &gh), rqa_list(RQA_DYNVARS, dv, 2)};
    EXPECT_EQ(zobjcall(proc.outobj, nullptr, RQOM_RENDER, 6, a), 0);
    g = sh::graph_all();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].table, "");
    EXPECT_EQ(g[1].nseries, 0);
    EXPECT_TRUE(lines(g[1].svgpath).empty());
}

// The no-output byte: neither table nor graph.
TEST_F(Plot, NoOutputByte)
{
    RocState *rs = filled();
    mi.nooutput = 1;
    zaucplot(&mi, rs);
    EXPECT_TRUE(sh::out_calltext().empty());
    EXPECT_TRUE(sh::graph_all().empty());
}

}  // namespace
