// Column values and labels of constructed effects: B-spline rows of
// design_bspline.csv, truncated power and natural rows of design_tpf.csv,
// polynomial rows of design_poly.csv, union weights, polynomial and lag
// edge cases, split spline records sharing values, no allocation per
// observation, and the labels.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "base/zglobal.h"
#include "design/zcode.h"
#include "design/zdesrow.h"
#include "design/zlev.h"
#include "modelspec/zcefcols.h"
#include "modelspec/zcefprep.h"
#include "modelspec/zsplknots.h"
#include "tests/modelspec/kvcef.h"

namespace {

using kvcef::Cef;
using kvcef::slurp;

const std::string kRef = std::string(KV_REFDIR) + "/";

bool relnear(double a, double b, double tol) { return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b)); }

// One spline record of one variable with a given knot vector, outside any
// design context: the columns of zcefcols at x.
struct OneSpline {
    RqVarDesc desc{};
    QuantVar qv{};
    ModelDesign md{};
    SplineControl sc{};
    EftVar ev{};
    DesignCtx dc{};
    int32_t qm[1] = {0}, varknots[1] = {0};
    double *knotvecs[1] = {nullptr};
    std::vector<double> knots, vals, work, basis;
    double x = 0;
    OneSpline(std::vector<double> t, int degree, int basiskind, int splcols, bool natural, int varcols)
        : knots(std::move(t))
    {
        kv::handshake();
        desc.name = "x";
        desc.namelen = 1;
        qv.desc = &desc;
        md.nquant = 1;
        md.quantvars = &qv;
        md.ncef = 1;
        md.cefs = &ev;
        sc.degree = degree;
        sc.basis = uint8_t(basiskind);
        sc.splcols = uint8_t(splcols);
        sc.natural = natural;
        sc.varknots = varknots;
        sc.knotvecs = knotvecs;
        varknots[0] = int(knots.size());
        knotvecs[0] = knots.data();
        sc.varcols = varcols;
        work.assign(size_t(2 * degree + 1), 0);
        basis.assign(size_t(degree + 1), 0);
        sc.bsplwork = work.data();
        sc.basiswork = basis.data();
        ev.ceftype = CEFTYPE_SPLINE;
        ev.nqmembers = 1;
        ev.qmembers = qm;
        ev.splinectl = &sc;
        ev.ecols = ev.nvalslots = varcols;
        vals.assign(size_t(varcols), -7);
        ev.evalues = vals.data();
        dc.design = &md;
        dc.contvals = &x;
    }
    const std::vector<double> &at(double v)
    {
        x = v;
        ev.valsdone = 0;
        zcefcols(&dc, &ev);
        return vals;
    }
};

std::vector<double> nums(const std::string &s)
{
    std::vector<double> v;
    std::stringstream ss(s);
    double d;
    while (ss >> d) v.push_back(d);
    return v;
}

// Every row of design_bspline.csv on the knot vectors of design_knots.csv:
// 1e-14 against the basis, 1e-12 against the second peer where it applies.
TEST(CefCols, BSplineRowsOfTheReference)
{
    std::map<std::string, std::vector<double>> knots;
    std::map<std::string, int> degree, varcols;
    for (auto &r : kv::csvrows(kRef + "design_knots.csv")) {
        knots[r["case"]].push_back(std::strtod(r["knot"].c_str(), nullptr));
        degree[r["case"]] = std::stoi(r["degree"]);
        varcols[r["case"]] = std::stoi(r["varcols"]);
    }
    std::map<std::pair<std::string, int>, std::vector<std::map<std::string, std::string>>> rows;
    for (auto &r : kv::csvrows(kRef + "design_bspline.csv")) rows[{r["case"], std::stoi(r["row"])}].push_back(r);
    size_t checked = 0;
    for (auto &[key, cells] : rows) {
        const std::string &cs = key.first;
        OneSpline s(knots.at(cs), degree.at(cs), SPLBASIS_BSPLINE, SPLCOLS_ALL, false, varcols.at(cs));
        const std::vector<double> &v = s.at(std::strtod(cells[0]["x"].c_str(), nullptr));
        double sum = 0;
        for (double d : v) sum += d;
        EXPECT_NEAR(sum, 1, 1e-14) << cs;
        for (auto &r : cells) {
            const int col = std::stoi(r["col"]) - 1;
            ASSERT_LT(col, int(v.size()));
            EXPECT_NEAR(v[size_t(col)], std::strtod(r["value"].c_str(), nullptr), 1e-14) << cs << " row " << key.second << " col " << col + 1;
            if (r["value_bs"] != "NA") {
                EXPECT_NEAR(v[size_t(col)], std::strtod(r["value_bs"].c_str(), nullptr), 1e-12) << cs << " col " << col + 1;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 6996u);
}

// Truncated power and natural columns of design_tpf.csv: the formula to
// 1e-13, the natural knot columns to 1e-12 of the peer.
TEST(CefCols, TruncatedPowerRowsOfTheReference)
{
    std::map<std::pair<std::string, int>, std::vector<std::map<std::string, std::string>>> rows;
    for (auto &r : kv::csvrows(kRef + "design_tpf.csv")) rows[{r["case"], std::stoi(r["row"])}].push_back(r);
    size_t checked = 0, peer = 0;
    for (auto &[key, cells] : rows) {
        auto &r0 = cells[0];
        const bool natural = r0["basis"] == "natural";
        const int d = std::stoi(r0["degree"]), sp = std::stoi(r0["splcols"]);
        std::vector<double> t = nums(r0["knots"]);
        const int q = int(t.size());
        const int vc = natural ? std::max(q - 2, 0) + (sp >= 1) + (sp == 2) : q + (sp >= 1 ? d : 0) + (sp == 2);
        ASSERT_EQ(size_t(vc), cells.size()) << key.first;
        OneSpline s(t, d, SPLBASIS_TPF, sp, natural, vc);
        const std::vector<double> &v = s.at(std::strtod(r0["x"].c_str(), nullptr));
        for (auto &r : cells) {
            const int col = std::stoi(r["col"]) - 1;
            EXPECT_PRED3(relnear, v[size_t(col)], std::strtod(r["value"].c_str(), nullptr), 1e-13) << key.first << " " << r["term"];
            if (r["value_peer"] != "NA") {
                EXPECT_PRED3(relnear, v[size_t(col)], std::strtod(r["value_peer"].c_str(), nullptr), 1e-12) << key.first;
                ++peer;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 1284u);
    EXPECT_GT(peer, 0u);
}

// Polynomial rows of design_poly.csv through zlev and the split records'
// labels (the term label with prefix s_).
TEST(CefCols, PolynomialRowsOfTheReference)
{
    std::map<std::string, std::vector<std::map<std::string, std::string>>> byc;
    for (auto &r : kv::csvrows(kRef + "design_poly.csv"))
        if (r["row"] != "0") byc[r["case"]].push_back(r);
    ASSERT_EQ(byc.size(), 3u);
    size_t checked = 0;
    for (auto &[cs, cells] : byc) {
        SCOPED_TRACE(cs);
        auto &r0 = cells[0];
        std::vector<std::string> vars;
        std::stringstream ss(r0["vars"]);
        for (std::string v; ss >> v;) vars.push_back(v);
        const bool synth = cs.rfind("synth", 0) == 0;
        Cef c(slurp(kRef + (synth ? "synth2000.csv" : "lung.csv")));
        RqEffStmtInfo *in = c.p.effect("pl", CEFTYPE_POLY, vars);
        in->pdegree = {1, {}, std::stod(r0["degree"])};
        in->maxpower = {1, {}, std::stod(r0["maxpower"])};
        in->stdsource = {1, {}, double(r0["source"] == "freq" ? POLYSRC_FREQ : POLYSRC_RANGE)};
        c.p.nodes.back().opt = EFFSTF_STANDARDIZE;
        c.build("", "pl", synth);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        std::map<std::string, int> term;
        for (int k = 0; k < c.md.ncef; ++k) term[std::string(c.md.cefs[k].ename, size_t(c.md.cefs[k].enamelen))] = k;
        std::map<int, std::vector<std::pair<std::string, double>>> want;
        for (auto &r : cells) want[std::stoi(r["row"])].push_back({r["label"], std::stod(r["value"])});
        // The reference's rows: synth2000's records of frequency at least 1.
        std::vector<double> f;
        if (synth)
            for (auto &r : kv::csvrows(kRef + "synth2000.csv")) f.push_back(std::floor(std::stod(r["f"])));
        int usable = 0;
        c.each([&](int obs, int st) {
            if (st & OBS_NOTUSABLE) return;
            if (synth && f[size_t(obs - 1)] < 1) return;
            ++usable;
            auto it = want.find(usable);
            if (it == want.end()) return;
            for (int k = 0; k < c.md.ncef; ++k) c.md.cefs[k].valsdone = 0;
            for (int k = 0; k < c.md.ncef; ++k) zcefcols(&c.dc, &c.md.cefs[k]);
            for (auto &[label, value] : it->second) {
                ASSERT_TRUE(term.count(label)) << label;
                EXPECT_PRED3(relnear, c.md.cefs[term[label]].evalues[0], value, 1e-13) << label << " row " << usable;
                ++checked;
            }
        });
    }
    EXPECT_EQ(checked, 3568u - 12u);
}

// ------------------------------------------------------------------ unions
TEST(CefCols, UnionWeights)
{
    struct Case { const char *w1, *w2; bool norm; std::vector<double> want; double wsum; };
    const Case cases[] = {
        {"2", "3", false, {2, 3}, 5},
        {"2", "3", true, {0.4, 0.6}, 5},
        {"0.5e-13", "0.5e-13", true, {0, 0}, 1e-13},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.w1) + " " + k.w2 + (k.norm ? " normalized" : ""));
        std::string csv = std::string("u1$,u2$,w1,w2\nA,B,") + k.w1 + "," + k.w2 + "\n";
        Cef c(csv);
        RqEffStmtInfo *in = c.p.effect("un", CEFTYPE_UNION, {"u1", "u2"});
        in->weights.items = c.p.intlist({"w1", "w2"}, &in->weights.count);
        if (k.norm) c.p.nodes.back().form = EFFSTF_WNORMALIZE;
        c.build("u1 u2", "un", false);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EftVar &ev = c.md.cefs[0];
        ASSERT_EQ(ev.ecols, 2);
        c.each([&](int, int) { zcefcols(&c.dc, &ev); });
        EXPECT_NEAR(ev.evalues[0], k.want[0], 1e-15);
        EXPECT_NEAR(ev.evalues[1], k.want[1], 1e-15);
        EXPECT_NEAR(ev.wsum, k.wsum, 1e-27);
    }
}

// ------------------------------------------------------------------ polynomial edge cases
// x*y with x missing is missing; with y = 0 it is 0.
TEST(CefCols, PolynomialMissingAndZero)
{
    Cef c("x,y\n2,0\n,3\n1,1\n");
    RqEffStmtInfo *in = c.p.effect("pl", CEFTYPE_POLY, {"x", "y"});
    in->pdegree = {1, {}, 2};
    c.p.nodes.back().opt = EFFSTF_ONEPOLY;
    c.build("", "pl", false);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    EftVar &ev = c.md.cefs[0];
    ASSERT_EQ(ev.ecols, 5);  // x y x^2 x*y y^2
    std::vector<std::vector<double>> got;
    c.each([&](int, int) {
        zcefcols(&c.dc, &ev);
        got.emplace_back(ev.evalues, ev.evalues + 5);
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::vector<double>{2, 0, 4, 0, 0}));
    EXPECT_TRUE(kv::ismissbits(got[1][0]) && kv::ismissbits(got[1][2]) && kv::ismissbits(got[1][3]));
    EXPECT_EQ(got[1][4], 9);
}

// ------------------------------------------------------------------ lags
// Zeros in the first nlag periods; missing values when the lagged period
// has no observation; the lagged level's indicator otherwise. A subject the
// preparation never saw is not added to the tree.
TEST(CefCols, LagColumns)
{
    Cef c("A,P,S1,S2\n1,1,1,1\n2,2,1,1\n1,1,2,1\n3,3,2,1\n2,3,1,1\n");
    RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
    lg->period.items = c.p.intlist({"P"}, &lg->period.count);
    lg->subjects.items = c.p.intlist({"S1", "S2"}, &lg->subjects.count);
    c.build("A", "lg", false);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    EftVar &ev = c.md.cefs[0];
    ASSERT_EQ(ev.ecols, 3);
    std::vector<std::vector<double>> got;
    c.each([&](int, int) {
        zcefcols(&c.dc, &ev);
        got.emplace_back(ev.evalues, ev.evalues + 3);
    });
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (std::vector<double>{0, 0, 0}));  // period 1
    EXPECT_EQ(got[1], (std::vector<double>{1, 0, 0}));  // subject (1,1) had A = 1 in period 1
    EXPECT_EQ(got[2], (std::vector<double>{0, 0, 0}));
    for (double v : got[3]) EXPECT_TRUE(kv::ismissbits(v)) << "subject (2,1) has no period 2";
    EXPECT_EQ(got[4], (std::vector<double>{0, 1, 0}));
    // A subject tuple the preparation did not see: no lagged level, the tree unchanged.
    const LagControl *l = ev.lagctl;
    const int before = l->subjects.nsubj;
    c.dc.levidx[l->within[0]] = 1;
    c.dc.levidx[l->within[1]] = 5;
    c.dc.levidx[l->periodvar] = 2;
    ev.lagctl->curlag = -1;
    zcefcols(&c.dc, &ev);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(kv::ismissbits(ev.evalues[k]));
    EXPECT_EQ(l->subjects.nsubj, before);
}

// ------------------------------------------------------------------ shared values, allocation
// A spline split by column: one value array, computed once per
// observation; no allocation per observation (the pools' counter).
TEST(CefCols, SplitSplineSharesValuesAndAllocatesNothing)
{
    Cef c("x\n0\n1\n2\n3\n4\n");
    RqEffStmtInfo *in = c.p.effect("sp", CEFTYPE_SPLINE, {"x"});
    in->knotmethod = {1, {}, double(KNOTM_EQUAL)};
    in->knotform = KNOTFORM_COUNT;
    in->count = 1;
    in->degree = {1, {}, 2};
    c.p.nodes.back().flag28 = EFFSTF_SPLITCOLS;
    c.build("", "sp", false);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    ASSERT_EQ(c.md.ncef, 4);  // degree 2, one knot: 4 columns
    for (int k = 1; k < 4; ++k) {
        EXPECT_EQ(c.md.cefs[k].sharesvals, 1);
        EXPECT_EQ(c.md.cefs[k].evalues, c.md.cefs[0].evalues + k);
        EXPECT_EQ(c.md.cefs[k].ecols, 1);
        EXPECT_EQ(c.md.cefs[k].nvalslots, 0);
    }
    EXPECT_EQ(c.md.cefs[0].ecols, 1);
    EXPECT_EQ(c.md.cefs[0].nvalslots, 4);
    EXPECT_EQ(kvcef::labels(c.md.cefs[1]), (std::vector<std::string>{""}));
    ASSERT_EQ(c.md.ncols, 5);  // intercept + 4
    std::vector<double> row(5);
    long allocs = -1;
    int n = 0;
    c.each([&](int, int) {
        if (n++ == 1) allocs = sh::alloc_count();
        ASSERT_EQ(zdesrow(&c.dc, nullptr, nullptr, row.data()), 0);
        double sum = row[1] + row[2] + row[3] + row[4];
        EXPECT_NEAR(sum, 1, 1e-14);
    });
    EXPECT_EQ(sh::alloc_count(), allocs) << "zdesrow and zcefcols allocate nothing per observation";
}

// ------------------------------------------------------------------ labels
TEST(CefCols, Labels)
{
    {
        // Two spline variables with varcols 4: x:1 .. x:4, y:1 .. y:4.
        Cef c("x,y\n0,0\n4,4\n");
        RqEffStmtInfo *in = c.p.effect("sp", CEFTYPE_SPLINE, {"x", "y"});
        in->knotmethod = {1, {}, double(KNOTM_EQUAL)};
        in->knotform = KNOTFORM_COUNT;
        in->count = 1;
        in->degree = {1, {}, 2};
        c.build("", "sp", false);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(kvcef::labels(c.md.cefs[0]),
                  (std::vector<std::string>{"x:1", "x:2", "x:3", "x:4", "y:1", "y:2", "y:3", "y:4"}));
        EXPECT_EQ(c.md.cefs[0].maxlablen, 3);
    }
    {
        // A collection: names, then name:level; OEFF%d under that coding.
        Cef c("x,A$,B\n1,lo,1\n2,hi,2\n");
        c.p.effect("col", CEFTYPE_COLLECTION, {"x", "A", "B"});
        c.build("A B", "col", false);
        c.md.classvars[1].param = PCODE_OEFF;
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(kvcef::labels(c.md.cefs[0]), (std::vector<std::string>{"x", "A:hi", "A:lo", "B:OEFF1", "B:OEFF2"}));
    }
    {
        // A lag under full rank: the levels but the last.
        Cef c("A,P,S\n1,1,1\n2,2,1\n3,1,2\n");
        RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
        lg->period.items = c.p.intlist({"P"}, &lg->period.count);
        lg->subjects.items = c.p.intlist({"S"}, &lg->subjects.count);
        c.build("A", "lg", false, "", true);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(kvcef::labels(c.md.cefs[0]), (std::vector<std::string>{"1", "2"}));
    }
    {
        // Full rank with the first level the reference: the columns hold
        // the levels after it, and so do their labels (B: 2, 3, 4 of 1 .. 4;
        // the lag: 2 and 3 of 1 .. 3).
        Cef c("x,B\n1,1\n2,2\n3,3\n4,4\n");
        c.p.effect("col", CEFTYPE_COLLECTION, {"x", "B"});
        c.build("B", "col", false, "", true);
        c.md.classvars[0].refidx = REFLEV_FIRST;
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(kvcef::labels(c.md.cefs[0]), (std::vector<std::string>{"x", "B:2", "B:3", "B:4"}));
    }
    {
        Cef c("A,P,S\n1,1,1\n2,2,1\n3,1,2\n");
        RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
        lg->period.items = c.p.intlist({"P"}, &lg->period.count);
        lg->subjects.items = c.p.intlist({"S"}, &lg->subjects.count);
        c.build("A", "lg", false, "", true);
        c.md.classvars[0].refidx = REFLEV_FIRST;
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(kvcef::labels(c.md.cefs[0]), (std::vector<std::string>{"2", "3"}));
    }
}

}  // namespace

namespace {

// ------------------------------------------------------------------ collections and coded lags
// A collection of x and A (3 levels): x, then indicators (not full rank) or
// the reference-coded vector (full rank, reference last); a caller's value
// vector for A replaces the block (without its reference element under full
// rank). A lag under full rank writes the coded vector of the lagged level.
TEST(CefCols, CollectionBlocksAndCodedLags)
{
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full rank" : "not full rank");
        Cef c("x,A,P,S\n0.5,1,1,1\n1.5,2,2,1\n2.5,3,3,1\n");
        c.p.effect("co", CEFTYPE_COLLECTION, {"x", "A"});
        RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
        lg->period.items = c.p.intlist({"P"}, &lg->period.count);
        lg->subjects.items = c.p.intlist({"S"}, &lg->subjects.count);
        c.build("A", "co lg", false, "", full);
        for (int k = 0; k < c.md.nclass; ++k) c.md.classvars[k].param = PCODE_REF;
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EftVar &co = c.md.cefs[0], &lv = c.md.cefs[1];
        std::vector<std::vector<double>> got, lags;
        c.each([&](int, int) {
            zcefcols(&c.dc, &co);
            zcefcols(&c.dc, &lv);
            got.emplace_back(co.evalues, co.evalues + co.ecols);
            lags.emplace_back(lv.evalues, lv.evalues + lv.ecols);
        });
        ASSERT_EQ(got.size(), 3u);
        if (!full) {
            EXPECT_EQ(got[0], (std::vector<double>{0.5, 1, 0, 0}));
            EXPECT_EQ(got[2], (std::vector<double>{2.5, 0, 0, 1}));
            EXPECT_EQ(lags[0], (std::vector<double>{0, 0, 0}));  // the first period
            EXPECT_EQ(lags[2], (std::vector<double>{0, 1, 0}));  // period 2 had A = 2
        } else {
            EXPECT_EQ(got[0], (std::vector<double>{0.5, 1, 0}));
            EXPECT_EQ(got[2], (std::vector<double>{2.5, 0, 0}));  // the reference level
            EXPECT_EQ(lags[1], (std::vector<double>{1, 0}));
            EXPECT_EQ(lags[2], (std::vector<double>{0, 1}));
        }
        // The caller's value vector of A.
        const int a = co.cmembers[0];
        std::vector<double> vec = {10, 20, 30};
        std::vector<void *> levvals(size_t(c.md.nclass), nullptr);
        levvals[size_t(a)] = vec.data();
        c.dc.levvals = levvals.data();
        c.each([&](int obs, int) {
            if (obs != 1) return;
            zcefcols(&c.dc, &co);
            EXPECT_EQ(std::vector<double>(co.evalues, co.evalues + co.ecols),
                      full ? (std::vector<double>{0.5, 10, 20}) : (std::vector<double>{0.5, 10, 20, 30}));
        });
        c.dc.levvals = nullptr;
    }
}

}  // namespace
