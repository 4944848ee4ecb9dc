// kovalder-run's graphs and printed tables as a statistician reads them:
// a BY group's graphs name the group in their titles and files (and the
// run says which file is which), the AUC-difference plot keeps its legend
// on the page and its y axis on the data, a printed column keeps one
// notation in every table of its name, and the notes say what FN is and
// the level of the limits. Each case is a small job run as a user runs it:
// its exit status, its message line, its tables and files.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

using kvcli::exe;
using kvcli::quote;

struct Result : kvcli::Result {
    std::string log;   // run.log
    fs::path dir;      // the output folder
};

class Outputs : public kvcli::Folder {
protected:
    Outputs() : Folder("outputs") {}
    // The job name.json with its output folder out-<name>.
    Result run(const std::string &name) const
    {
        Result r;
        r.dir = dir / ("out-" + name);
        fs::remove_all(r.dir);
        static_cast<kvcli::Result &>(r) = kvcli::run(dir, quote(name + ".json") + " --out " + quote(r.dir.string()));
        r.log = fs::exists(r.dir / "run.log") ? kv::slurp(r.dir / "run.log") : std::string();
        return r;
    }
};

// The lines of a text under the line `head` up to the first empty line.
std::vector<std::string> section(const std::string &text, const std::string &head)
{
    std::vector<std::string> r;
    std::istringstream in(text);
    std::string l;
    bool on = false;
    while (std::getline(in, l)) {
        if (on && (l.empty() || l[0] != ' ')) break;
        if (on) r.push_back(l.substr(l.find_first_not_of(' ')));
        if (l == head) on = true;
    }
    return r;
}

// ------------------------------------------------------------------ BY groups' graphs
// Twelve records in each of two BY groups (the second group's records are
// the first's, its times shifted by one).
std::string bydata(const std::string &var, const std::string &v1, const std::string &v2)
{
    const char *recs[] = {"2,1,0.3", "4,1,0.9", "5,0,0.1", "6,1,0.7", "8,1,0.5", "9,0,0.2",
                          "11,1,0.8", "12,1,0.4", "14,0,0.6", "15,1,0.95", "17,1,0.15", "19,0,0.35"};
    std::string t = var + ",t,s,x\n";
    for (const std::string &v : {v1, v2})
        for (const char *r : recs) {
            std::string rec = r;
            if (v == v2) rec = std::to_string(std::stoi(rec.substr(0, rec.find(','))) + 1) + rec.substr(rec.find(','));
            t += v + "," + rec + "\n";
        }
    return t;
}

std::string byjob(const std::string &data, const std::string &var, int curve_option)
{
    return R"({"procedure": "VELTA", "data": ")" + data + R"(", "by": [")" + var +
           R"("], "response": {"time": "t", "censor": "s", "censor_values": [0]}, "model": "x",
        "fit": {"by_groups": [{"estimates": [0.8], "covariance": [0.04]}, {"estimates": [0.6], "covariance": [0.04]}]},
        "roc_options": {"method": "ipcw", "times": [7, 13], "curves": true, "curve_option": )" +
           std::to_string(curve_option) + R"(}, "graphs": ["svg"]})";
}

TEST_F(Outputs, ByGroupGraphsNameTheirGroupInTitleAndFile)
{
    struct Case {
        const char *name, *var, *v1, *v2;
        int curve_option;
        // the graph files in the order written, each with its BY line and time
        std::vector<std::pair<std::string, std::string>> files;
    } cases[] = {
        // One plot per time: every group's plot of each time; the numbers count within the group's name.
        {"laser", "laser", "argon", "xenon", 1,
         {{"ROCPlot_laser=argon.svg", "t = 7 (laser=argon)"}, {"ROCPlot_laser=argon_2.svg", "t = 13 (laser=argon)"},
          {"ROCPlot_laser=xenon.svg", "t = 7 (laser=xenon)"}, {"ROCPlot_laser=xenon_2.svg", "t = 13 (laser=xenon)"}}},
        // Panels of a numeric BY variable, as ROCPanel_sex=1.svg.
        {"sex", "sex", "1", "2", 0, {{"ROCPanel_sex=1.svg", "(sex=1)"}, {"ROCPanel_sex=2.svg", "(sex=2)"}}},
        // Values with characters a file name cannot hold, made "_": the two
        // groups' names meet, and the later group's files take numbers no
        // earlier file has.
        {"unsafe", "site", "a b", "a/b", 1,
         {{"ROCPlot_site=a_b.svg", "t = 7 (site=a b)"}, {"ROCPlot_site=a_b_2.svg", "t = 13 (site=a b)"},
          {"ROCPlot_site=a_b_3.svg", "t = 7 (site=a/b)"}, {"ROCPlot_site=a_b_4.svg", "t = 13 (site=a/b)"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(std::string(c.name) + ".csv", bydata(c.var, c.v1, c.v2));
        put(std::string(c.name) + ".json", byjob(std::string(c.name) + ".csv", c.var, c.curve_option));
        Result r = run(c.name);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.firsterr(), "");
        // run.log and the printed summary: each file with its title as drawn.
        const std::vector<std::string> logged = section(r.log, "graphs:");
        const std::vector<std::string> said = section(r.out, "Graphs:");
        ASSERT_EQ(logged.size(), c.files.size()) << r.log;
        EXPECT_EQ(said, logged) << r.out;
        std::vector<std::string> svgs;
        for (const auto &e : fs::directory_iterator(r.dir))
            if (e.path().extension() == ".svg") svgs.push_back(e.path().filename().string());
        EXPECT_EQ(svgs.size(), c.files.size());
        for (size_t k = 0; k < c.files.size(); ++k) {
            const auto &[file, title] = c.files[k];
            EXPECT_TRUE(fs::exists(r.dir / file)) << file;
            EXPECT_EQ(logged[k].rfind(file + ": ", 0), 0u) << logged[k];
            EXPECT_NE(logged[k].find(title), std::string::npos) << logged[k];
            EXPECT_NE(r.out.find(" " + file), std::string::npos) << "in the files written";
        }
        // Every group's table rows in one CSV file, as before.
        EXPECT_TRUE(fs::exists(r.dir / "ROCCurve.csv"));
    }
}

// ------------------------------------------------------------------ the AUC-difference plot
struct Svg {
    double w = 0, h = 0;
    struct Path {
        std::string style;
        std::vector<std::pair<double, double>> pts;   // the M and L points of d
    };
    std::vector<Path> paths;                           // outside <defs> (the glyphs' shapes)
    std::vector<std::pair<double, double>> glyphs;     // the origins of the <use> glyphs
};

std::vector<std::pair<double, double>> points(const std::string &d)
{
    std::vector<std::pair<double, double>> r;
    std::istringstream in(d);
    std::string tok;
    while (in >> tok)
        if (tok == "M" || tok == "L") {
            double x, y;
            if (in >> x >> y) r.push_back({x, y});
        }
    return r;
}

Svg readsvg(const fs::path &p)
{
    Svg s;
    xmlDocPtr doc = xmlReadFile(p.c_str(), nullptr, XML_PARSE_NONET);
    EXPECT_NE(doc, nullptr) << p;
    if (!doc) return s;
    auto get = [](xmlNodePtr n, const char *a) {
        xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(a));
        std::string t = v ? reinterpret_cast<const char *>(v) : "";
        xmlFree(v);
        return t;
    };
    xmlNodePtr root = xmlDocGetRootElement(doc);
    std::istringstream vb(get(root, "viewBox"));
    double x0, y0;
    vb >> x0 >> y0 >> s.w >> s.h;
    std::vector<xmlNodePtr> stack{root};
    while (!stack.empty()) {
        xmlNodePtr n = stack.back();
        stack.pop_back();
        const std::string name = n->type == XML_ELEMENT_NODE ? reinterpret_cast<const char *>(n->name) : "";
        if (name == "defs") continue;
        for (xmlNodePtr c = n->children; c; c = c->next) stack.push_back(c);
        if (name == "path") s.paths.push_back({get(n, "style"), points(get(n, "d"))});
        if (name == "use") s.glyphs.push_back({std::stod(get(n, "x")), std::stod(get(n, "y"))});
    }
    xmlFreeDoc(doc);
    return s;
}

// Sixty records; three sources of much the same skill (x1, x2 and x3 a
// little apart), so that every AUC difference lies within +-0.1.
std::string similar()
{
    std::string t = "t,s,x1,x2,x3\n";
    for (int i = 0; i < 60; ++i) {
        const double x1 = (i * 37 % 61) / 61.0;
        const long tt = std::lround(1000 * std::exp(-2 * x1) * ((i * 53 % 59) + 1) / 59.0) + 1;
        const double x2 = x1 + 0.15 * ((i * 17 % 13) / 13.0 - 0.5), x3 = x1 + 0.15 * ((i * 29 % 11) / 11.0 - 0.5);
        char b[96];
        std::snprintf(b, sizeof b, "%ld,%d,%.4f,%.4f,%.4f\n", tt, i % 4 ? 1 : 0, x1, x2, x3);
        t += b;
    }
    return t;
}

TEST_F(Outputs, AucDiffPlotKeepsItsLegendOnThePageAndItsAxisOnTheData)
{
    put("similar.csv", similar());
    struct Case {
        const char *name, *a, *b;   // the two data sources' labels; the model is "Model"
        size_t pairlen;             // the longest pair label
    } cases[] = {
        {"usual", "thick+ulcer", "x2", 19},       // "thick+ulcer - Model"
        {"long", "physician_score_v1a", "patient_score_v2ab", 40},   // "physician_score_v1a - patient_score_v2ab"
        {"longest", "a_label_of_thirty_one_bytes_xy1", "a_label_of_thirty_one_bytes_xy2", 65},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(std::string(c.name) + ".json",
            R"({"procedure": "VELTA", "data": "similar.csv", "response": {"time": "t", "censor": "s", "censor_values": [0]},
                "model": "x3", "fit": {"estimates": [1.0], "covariance": [0.01]},
                "roc": [{"var": "x1", "label": ")" + std::string(c.a) + R"("}, {"var": "x2", "label": ")" + c.b + R"("}],
                "roc_options": {"method": "ipcw", "aucdiff_plot": true}, "graphs": ["svg"]})");
        Result r = run(c.name);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.firsterr(), "");
        // The differences drawn: every row of the AUCDiff table.
        std::istringstream csv(kv::slurp(r.dir / "AUCDiff.csv"));
        std::string line;
        std::getline(csv, line);
        ASSERT_EQ(line, "Estimate,Time,PairID,Pair");
        double lo = 0, hi = 0;   // the data and 0
        size_t longest = 0;
        while (std::getline(csv, line)) {
            const std::string est = line.substr(0, line.find(','));
            if (!est.empty()) lo = std::min(lo, std::stod(est)), hi = std::max(hi, std::stod(est));
            longest = std::max(longest, line.size() - line.rfind(',') - 1);
        }
        EXPECT_EQ(longest, c.pairlen);
        ASSERT_LT(hi - lo, 0.25) << "the case: differences far inside [-1, 1]";
        const Svg s = readsvg(r.dir / "AUCDiffPlot.svg");
        ASSERT_GT(s.w, 0);
        // The legend's box (its frame of stroke width 0.8) is on the page, and
        // its labels' glyphs are in it; no glyph starts off the page.
        const Svg::Path *frame = nullptr;
        for (const auto &p : s.paths)
            if (p.style.find("stroke-width:0.8;") != std::string::npos) frame = &p;
        EXPECT_NE(frame, nullptr) << "the legend's frame";
        double fx0 = 1e9, fx1 = -1e9, fy0 = 1e9, fy1 = -1e9;
        if (frame) {
            for (const auto &[x, y] : frame->pts) fx0 = std::min(fx0, x), fx1 = std::max(fx1, x), fy0 = std::min(fy0, y), fy1 = std::max(fy1, y);
            EXPECT_GE(fx0, 0);
            EXPECT_LE(fx1, s.w);
            EXPECT_GE(fy0, 0);
            EXPECT_LE(fy1, s.h);
        }
        int inlegend = 0;
        for (const auto &[x, y] : s.glyphs) {
            EXPECT_GE(x, 0);
            EXPECT_LT(x, s.w - 2) << "a glyph at the page's right edge or beyond";
            if (y > fy0 && y < fy1) {
                EXPECT_LT(x, fx1 - 2) << "a label runs out of the legend's box";
                inlegend += x > fx0;
            }
        }
        if (frame) {
            EXPECT_GE(inlegend, int(c.pairlen) - 10) << "the labels are drawn in the legend";
        }
        // The y axis: the plot's frame (the largest stroked rectangle of
        // stroke width 1) and the curves (stroke width 2.5) give the scale;
        // the axis holds the data and 0 and spans at most 2.5 times their range.
        double top = 1e9, bottom = -1e9, ymin = 1e9, ymax = -1e9, area = 0;
        for (const auto &p : s.paths) {
            if (p.style.find("stroke-width:1;") == std::string::npos || p.pts.size() < 4) continue;
            double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
            for (const auto &[x, y] : p.pts) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            if ((x1 - x0) * (y1 - y0) > area) area = (x1 - x0) * (y1 - y0), top = y0, bottom = y1;
        }
        ASSERT_GT(area, 0) << "the plot's frame";
        for (const auto &p : s.paths)
            if (p.style.find("stroke-width:2.5;") != std::string::npos)
                for (const auto &[x, y] : p.pts) ymin = std::min(ymin, y), ymax = std::max(ymax, y);
        double zero = -1;   // the dashed line at 0
        for (const auto &p : s.paths)
            if (p.style.find("stroke-dasharray") != std::string::npos && p.pts.size() == 2 && p.pts[0].second == p.pts[1].second)
                zero = p.pts[0].second;
        ASSERT_GT(ymax, ymin);
        ASSERT_GT(zero, top) << "0 is in view";
        ASSERT_LT(zero, bottom);
        double dmin = 1e9, dmax = -1e9;  // the data without 0
        std::istringstream again(kv::slurp(r.dir / "AUCDiff.csv"));
        std::getline(again, line);
        while (std::getline(again, line))
            if (line[0] != ',') dmin = std::min(dmin, std::stod(line)), dmax = std::max(dmax, std::stod(line));
        const double perunit = (ymax - ymin) / (dmax - dmin);   // pixels per unit of difference
        EXPECT_NEAR(zero - dmax * perunit, ymin, 0.01) << "the scale";
        const double axtop = (zero - top) / perunit, axbottom = (zero - bottom) / perunit;
        EXPECT_GE(axtop, hi);
        EXPECT_LE(axbottom, lo);
        EXPECT_LE(axtop - axbottom, 2.5 * (hi - lo)) << "from " << axbottom << " to " << axtop << " for data from " << lo
                                                      << " to " << hi;
    }
    // --help says what the plot draws.
    fs::path o = dir / "help.txt";
    ASSERT_EQ(std::system((quote(exe().string()) + " --help >" + quote(o.string()) + " 2>&1").c_str()), 0);
    std::string help = kv::slurp(o), flat;
    for (char ch : help) flat += ch == '\n' ? ' ' : ch;
    flat = std::regex_replace(flat, std::regex(" +"), " ");
    EXPECT_NE(flat.find("the AUC(t) difference of every pair of sources at every event time, as the \"AUCDiff\" table "
                        "gives them"),
              std::string::npos);
    EXPECT_EQ(flat.find("differences from the first source"), std::string::npos);
}

// ------------------------------------------------------------------ printed notation
// The ROCCurve tables of one plot per time, their printed rows as fields.
std::vector<std::vector<std::vector<std::string>>> printed(const std::string &out, const std::string &first)
{
    std::vector<std::vector<std::vector<std::string>>> tabs;
    std::istringstream in(out);
    std::string l;
    bool rows = false;
    while (std::getline(in, l)) {
        if (l.rfind(first, 0) == 0) {
            tabs.emplace_back();
            continue;
        }
        if (!tabs.empty() && l.rfind("---", 0) == 0 && tabs.back().empty()) {
            rows = true;
            continue;
        }
        if (l.empty()) rows = false;
        if (!rows) continue;
        std::istringstream f(l);
        std::vector<std::string> v;
        for (std::string w; f >> w;) v.push_back(w);
        tabs.back().push_back(v);
    }
    return tabs;
}

TEST_F(Outputs, APrintedColumnHasOneNotationInEveryTableOfItsName)
{
    // Fourteen records where the IPCW sensitivity of z above 1 at time 10
    // comes out as 1.0209768007806905e-16, not 0 (rounding): one plot per
    // time, a ROCCurve table each.
    put("round.csv", "t,s,x,z\n2,1,0.361,1\n10,1,0.212,0\n19,1,1.0,5\n13,0,0.86,4\n12,1,0.445,2\n2,0,0.364,2\n"
                     "13,1,0.884,1\n18,1,0.231,1\n11,1,0.51,2\n17,1,0.182,3\n14,0,0.907,2\n19,1,0.981,3\n6,0,0.4,5\n"
                     "15,1,0.25,2\n");
    put("round.json", R"({"procedure": "VELTA", "data": "round.csv", "response": {"time": "t", "censor": "s", "censor_values": [0]},
        "model": "x", "fit": {"estimates": [0.7], "covariance": [0.1]}, "roc": [{"var": "z", "label": "z"}],
        "roc_options": {"label": "M", "method": "ipcw", "times": [5, 10, 15], "curves": true, "curve_option": 1}})");
    Result r = run("round");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.firsterr(), "");
    // The CSV keeps every digit.
    EXPECT_NE(kv::slurp(r.dir / "ROCCurve_2.csv").find(",1.0209768007806905e-16"), std::string::npos);
    const auto tabs = printed(r.out, "Source  Source ID");
    ASSERT_EQ(tabs.size(), 3u) << r.out;
    // Source, ID, Cutoff, At, FN, TP: FN and TP with four decimals in all
    // three tables (the first time's TP is 0 or 1 throughout, the second's
    // holds the rounding), the rounding shown as 0.
    const std::regex four("-?[0-9]+\\.[0-9]{4}");
    int zeros = 0;
    for (size_t k = 0; k < tabs.size(); ++k) {
        SCOPED_TRACE("table " + std::to_string(k + 1));
        ASSERT_GE(tabs[k].size(), 10u);
        for (const auto &row : tabs[k]) {
            ASSERT_EQ(row.size(), 6u);
            for (size_t j : {2, 4, 5}) EXPECT_TRUE(std::regex_match(row[j], four)) << row[j];
            zeros += k == 1 && row[5] == "0.0000";
        }
    }
    EXPECT_GT(zeros, 0);
    EXPECT_EQ(r.out.find("E-"), std::string::npos);
}

// ------------------------------------------------------------------ notes
TEST_F(Outputs, NotesSayWhatFnIsAndTheLevelOfTheLimits)
{
    put("similar.csv", similar());
    struct Case {
        const char *name, *alpha, *level;
    } cases[] = {{"lim95", "0.05", "95"}, {"lim90", "0.1", "90"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(std::string(c.name) + ".json",
            R"({"procedure": "VELTA", "data": "similar.csv", "response": {"time": "t", "censor": "s", "censor_values": [0]},
                "model": "x3", "fit": {"estimate": true}, "roc": [{"var": "x1", "label": "x1"}],
                "roc_options": {"method": "ipcw", "times": [100, 300], "auc_table": true, "aucdiff_table": true,
                "clm": true, "replicates": 20, "seed": 11, "alpha": )" + std::string(c.alpha) + R"(, "curves": true}})");
        Result r = run(c.name);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.firsterr(), "");
        const std::string lim = std::string("Note: Upper and Lower are the ") + c.level +
                                "% confidence limits (roc_options.alpha), the estimate plus and minus the normal "
                                "quantile times StdErr";
        const size_t auc = r.out.find(lim + ", kept within [0, 1].\n"), diff = r.out.find(lim + " (not clipped).\n");
        EXPECT_NE(auc, std::string::npos) << r.out;
        EXPECT_NE(diff, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("FN the share of controls above v (the false-positive fraction, 1 - specificity; not false "
                             "negatives)"),
                  std::string::npos);
        // The names and the order of the columns stay.
        EXPECT_EQ(kv::slurp(r.dir / "AUC.csv").substr(0, 46), "Estimate,Time,StdErr,Upper,Lower,SourceID,Sour");
        EXPECT_EQ(kv::slurp(r.dir / "ROCCurve.csv").substr(0, 39), "Source,ID,Cutoff,FN1,TP1,At1,FN2,TP2,At");
    }
}

}  // namespace
