// Constructed effects at data time through zmoddef + zlev: the percentile
// files and knots (the reference knots of design_knots.csv, hand cases, no
// usable observation, injected file and sort failures), union columns and
// maps, polynomial centres and scales (row 0 of design_poly.csv), the
// polynomial messages, lag subject tables from small hand tables and their
// messages, collection and lag column counts.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zcode.h"
#include "design/zdesrow.h"
#include "design/zlev.h"
#include "design/zobsstat.h"
#include "frame/zstmts.h"
#include "host/data/shfile.h"
#include "modelspec/zcefcols.h"
#include "modelspec/zcefprep.h"
#include "modelspec/zmoddef.h"
#include "modelspec/zsplknots.h"
#include "tests/modelspec/kvcef.h"

namespace {

using kvcef::Cef;
using kvcef::slurp;

const std::string kRef = std::string(KV_REFDIR) + "/";

std::map<std::string, std::vector<double>> refknots()
{
    std::map<std::string, std::vector<double>> cs;
    for (auto &r : kv::csvrows(kRef + "design_knots.csv")) cs[r["case"]].push_back(std::strtod(r["knot"].c_str(), nullptr));
    return cs;
}

RqEffStmtInfo *pctlspline(Cef &c, const std::string &var, std::vector<double> *pctl, int count = 0)
{
    RqEffStmtInfo *in = c.p.effect("sp", CEFTYPE_SPLINE, {var});
    in->knotmethod = {1, {}, double(KNOTM_PERCENTILE)};
    if (count) {
        in->knotform = KNOTFORM_COUNT;
        in->count = count;
    } else {
        in->knotform = 1;
        in->npctl = int32_t(pctl->size());
        in->pctl = pctl->data();
    }
    return in;
}

std::vector<double> knots(const Cef &c, int rec = 0)
{
    const SplineControl *sc = c.md.cefs[rec].splinectl;
    return {sc->knotvecs[0], sc->knotvecs[0] + sc->varknots[0]};
}

std::vector<double> interior(const std::vector<double> &v, int d) { return {v.begin() + d, v.end() - d}; }

// ------------------------------------------------------------------ percentiles
TEST(CefPrep, PercentileKnotsOfSmallData)
{
    struct Case {
        const char *csv;
        bool freq;
        std::vector<double> pctl;
        int count;
        std::vector<double> want;
    };
    const Case cases[] = {
        {"x,f\n4,1\n2,1\n1,1\n3,1\n", false, {}, 3, {1.5, 2.5, 3.5}},
        {"x,f\n4,1\n2,1\n1,1\n3,1\n", true, {}, 3, {1.5, 2.5, 3.5}},
        {"x,f\n4,1\n2,1\n1,1\n3,1\n", false, {0, 50, 100}, 0, {1, 2.5, 4}},
        {"x,f\n4,1\n2,1\n1,1\n3,1\n", true, {0, 50, 100}, 0, {1, 2.5, 4}},
        // 1, 2, 2, 2, 5 as frequencies: the record of 3 straddles the exact 40th.
        {"x,f\n2,3\n5,1\n1,1\n", true, {20, 40, 80, 100}, 0, {1.5, 2, 3.5, 5}},
        // A frequency below 1 drops the record; 2.7 counts as 2.
        // 1, 2, 2, 5 (T = 4): 0.2 -> x(1), 0.4 -> x(2), 0.8 -> x(4), 1 -> x(4).
        {"x,f\n2,2.7\n9,0.5\n1,1\n5,1\n", true, {20, 40, 80, 100}, 0, {1, 2, 5, 5}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case &k = cases[i];
        Cef c(k.csv);
        std::vector<double> p = k.pctl;
        pctlspline(c, "x", &p, k.count);
        c.build("", "sp", k.freq);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(interior(knots(c), 3), k.want);
        EXPECT_EQ(sh::uf_count(), 0u) << "the percentile files are closed";
    }
}

// The reference cases: lung age without a frequency and with an all-ones
// one give the same knots; synth2000 x2 with its frequencies (records of
// frequency 0 count for nothing).
TEST(CefPrep, PercentileKnotsOfTheReference)
{
    auto ref = refknots();
    std::string lung = slurp(kRef + "lung.csv");
    for (bool ones : {false, true}) {
        std::string csv = lung;
        if (ones) {
            std::stringstream in(lung), out;
            std::string line;
            bool head = true;
            while (std::getline(in, line)) {
                out << line << (head ? ",one" : ",1") << "\n";
                head = false;
            }
            csv = out.str();
        }
        Cef c(csv);
        std::vector<double> p = {25, 50, 75};
        pctlspline(c, "age", &p);
        c.build("", "sp", ones, ones ? "one" : "f");
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(knots(c), ref.at(ones ? "lung_age_pctl_f1" : "lung_age_pctl"));
    }
    Cef c(slurp(kRef + "synth2000.csv"));
    std::vector<double> p = {10, 25, 50, 75, 90, 100};
    pctlspline(c, "x2", &p);
    c.build("", "sp", true);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    EXPECT_EQ(knots(c), ref.at("synth_x2_pctl_f"));
}

// No counted observation: preparation 3, zlev 6, no file left open.
TEST(CefPrep, NoUsableObservationForPercentiles)
{
    Cef c("x,f\n1,0\n2,0\n");
    std::vector<double> p = {50};
    pctlspline(c, "x", &p);
    c.build("", "sp", true);
    c.md.flags2 |= MDFLAG2_ZEROWGT;  // the level pass still sees the range
    EXPECT_EQ(zlev(&c.dc), 6);
    EXPECT_EQ(sh::uf_count(), 0u);
}

// Injected create, write and sort failures: the host's message for the
// status, step code 1020, result 3 (zlev 6), every file closed, no leak.
TEST(CefPrep, PercentileFileFailures)
{
    // The blocks a successful preparation leaves in the default pool (the
    // fetch rows of the context): a failed one leaves the same.
    long kept = -1;
    for (const char *svc : {"", "rqufnew", "rqufwrite", "rqsortrun", "rqsortrun:late"}) {
        SCOPED_TRACE(svc);
        Cef c("x\n1\n2\n3\n4\n");
        std::vector<double> p = {50};
        pctlspline(c, "x", &p);
        c.build("", "sp", false);
        const long before = long(sh::live_blocks(sh::host().defpool));
        if (!*svc) {
            ASSERT_EQ(zlev(&c.dc), 0);
            kept = long(sh::live_blocks(sh::host().defpool)) - before;
            continue;
        }
        sh::host().failsvc.insert(svc);
        sh::host().steprc.clear();
        EXPECT_EQ(zlev(&c.dc), 6);
        sh::host().failsvc.clear();
        EXPECT_EQ(sh::uf_count(), 0u);
        ASSERT_FALSE(sh::host().steprc.empty());
        EXPECT_EQ(sh::host().steprc.back(), 1020);
        EXPECT_EQ(long(sh::live_blocks(sh::host().defpool)) - before, kept) << "scratch arrays freed";
    }
}

// ------------------------------------------------------------------ unions and collections
// {A, B} and {B, C}: three columns, the two B levels on one column; a
// member of width 8 pads the texts of width 4 before they are compared.
TEST(CefPrep, UnionColumnsAndMaps)
{
    {
        Cef c("u1$,u2$\nA,B\nB,C\n");
        c.p.effect("un", CEFTYPE_UNION, {"u1", "u2"});
        c.build("u1 u2", "un", false);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        const EftVar &ev = c.md.cefs[0];
        ASSERT_EQ(ev.ecols, 3);
        EXPECT_EQ(ev.nvalslots, 3);
        EXPECT_EQ(kvcef::labels(ev), (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(ev.levcolmap[0][0], 0);
        EXPECT_EQ(ev.levcolmap[0][1], 1);
        EXPECT_EQ(ev.levcolmap[1][0], 1);
        EXPECT_EQ(ev.levcolmap[1][1], 2);
        EXPECT_EQ(ev.maxlablen, 1);
    }
    {
        Cef c("u1$,u2$\nab,abcdefg\nabcd,ab\n");
        c.p.effect("un", CEFTYPE_UNION, {"u1", "u2"});
        c.build("u1 u2", "un", false);
        c.md.classvars[0].dispw = 4;  // as a width-4 variable shows them
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        const EftVar &ev = c.md.cefs[0];
        EXPECT_EQ(kvcef::labels(ev), (std::vector<std::string>{"ab", "abcd", "abcdefg"}));
        EXPECT_EQ(ev.levcolmap[1][0], 0);  // "ab" of the wide member meets "ab" of the narrow one
        EXPECT_EQ(ev.maxlablen, 7);
    }
}

// Collection and lag columns with and without full rank.
TEST(CefPrep, CollectionAndLagColumns)
{
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full rank" : "not full rank");
        Cef c("A,B,x,S,T\n1,1,0.5,1,1\n2,2,1.5,1,2\n3,1,2.5,2,1\n3,2,0,2,2\n");
        c.p.effect("col", CEFTYPE_COLLECTION, {"x", "A", "B"});
        RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
        lg->period.items = c.p.intlist({"T"}, &lg->period.count);
        lg->subjects.items = c.p.intlist({"S"}, &lg->subjects.count);
        c.build("A B", "col lg", false, "", full);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(c.md.cefs[0].ecols, full ? 1 + 2 + 1 : 1 + 3 + 2);
        EXPECT_EQ(c.md.cefs[1].ecols, full ? 2 : 3);
        EXPECT_EQ(c.md.cefs[1].lagctl->nperiods, 2);
        EXPECT_EQ(c.md.cefs[1].lagctl->subjects.nsubj, 2) << "the subject variable's levels";
        EXPECT_EQ(c.md.cefs[1].lagctl->subjects.root, nullptr);
        EXPECT_EQ(c.md.ready, 1);
    }
}

// ------------------------------------------------------------------ polynomials
// Row 0 of design_poly.csv: centres and scales with frequency weights
// (source 1) and from the range (source 3).
TEST(CefPrep, PolynomialCentresAndScales)
{
    std::map<std::string, std::map<std::string, double>> want;
    for (auto &r : kv::csvrows(kRef + "design_poly.csv"))
        if (r["row"] == "0") want[r["case"]][r["term"]] = std::stod(r["value"]);
    struct Case {
        const char *name, *data, *x, *y;
        int source;
        bool freq;
    };
    const Case cases[] = {
        {"lung_age_wtloss_freq_d3_p2", "lung.csv", "age", "wt_loss", POLYSRC_FREQ, false},
        {"lung_age_wtloss_range_d2", "lung.csv", "age", "wt_loss", POLYSRC_RANGE, false},
        {"synth_x1_x2_freq_d2", "synth2000.csv", "x1", "x2", POLYSRC_FREQ, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Cef c(slurp(kRef + k.data));
        RqEffStmtInfo *in = c.p.effect("pl", CEFTYPE_POLY, {k.x, k.y});
        in->pdegree = {1, {}, 2};
        in->stdsource = {1, {}, double(k.source)};
        c.p.nodes.back().opt = EFFSTF_STANDARDIZE | EFFSTF_ONEPOLY;
        c.build("", "pl", k.freq);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        const PolyControl *pc = c.md.cefs[0].polyctl;
        auto &w = want.at(k.name);
        const std::string vx = k.x, vy = k.y;
        auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-13 * std::max(1.0, std::fabs(b)); };
        EXPECT_PRED2(near, pc->centres[0], w.at("centre." + vx));
        EXPECT_PRED2(near, pc->centres[1], w.at("centre." + vy));
        EXPECT_PRED2(near, pc->scales[0], w.at("scale." + vx));
        EXPECT_PRED2(near, pc->scales[1], w.at("scale." + vy));
    }
}

// 174/70 and 174/71 (frequencies give a weight total of 0 or a sum below
// 2), and a range source with a variable of zero range: scale 1.
TEST(CefPrep, PolynomialMessagesAndZeroRange)
{
    struct Case { const char *csv; int method; int msg; };
    const Case cases[] = {
        {"x,y,w\n1,2,1\n", POLYSTD_SCALE, 71},
        {"x,y,w\n1,2,1\n", POLYSTD_CENTER, 0},
    };
    for (const Case &k : cases) {
        Cef c(k.csv);
        RqEffStmtInfo *in = c.p.effect("pl", CEFTYPE_POLY, {"x", "y"});
        in->stdsource = {1, {}, double(POLYSRC_FREQ)};
        in->stdmethod = {1, {}, double(k.method)};
        c.p.nodes.back().opt = EFFSTF_STANDARDIZE | EFFSTF_ONEPOLY;
        c.build("", "pl", false);
        sh::host().msgs.clear();
        EXPECT_EQ(zlev(&c.dc), k.msg ? 6 : 0);
        if (k.msg) {
            EXPECT_TRUE(sh::sent(174, k.msg)) << kvcef::msgs();
            EXPECT_EQ(sh::lastmsg(), "The scales of the polynomial effect pl cannot be computed: the frequency sum is below 2.");
        }
    }
    {
        // The weight total of stddizew is 0 when every weight... is absent:
        // frequencies all below 1 leave both totals 0 -> 174/70.
        Cef c("x,y,f\n1,2,0.5\n2,3,0.5\n");
        RqEffStmtInfo *in = c.p.effect("pl", CEFTYPE_POLY, {"x", "y"});
        in->stdsource = {1, {}, double(POLYSRC_FREQ)};
        c.p.nodes.back().opt = EFFSTF_STANDARDIZE | EFFSTF_ONEPOLY;
        c.build("", "pl", true);
        c.md.flags2 |= MDFLAG2_ZEROWGT;
        sh::host().msgs.clear();
        EXPECT_EQ(zlev(&c.dc), 6);
        EXPECT_TRUE(sh::sent(174, 70)) << kvcef::msgs();
    }
    {
        Cef c("x,y\n1,2\n1,3\n");
        RqEffStmtInfo *in = c.p.effect("pl", CEFTYPE_POLY, {"x", "y"});
        in->stdsource = {1, {}, double(POLYSRC_RANGE)};
        c.p.nodes.back().opt = EFFSTF_STANDARDIZE | EFFSTF_ONEPOLY;
        c.build("", "pl", false);
        ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        EXPECT_EQ(c.md.cefs[0].polyctl->scales[0], 1);
        EXPECT_EQ(c.md.cefs[0].polyctl->centres[0], 1);
        EXPECT_EQ(c.md.cefs[0].polyctl->scales[1], 0.5);
    }
}

// ------------------------------------------------------------------ lag tables
// Subjects (S1, S2) renumbered in key order, whatever order the data bring
// them in; the period tables hold level + 1.
TEST(CefPrep, LagTablesOfTwoSubjectVariables)
{
    // levels: A 1..3, P 1..2, S1 a..b, S2 1..2
    Cef c("A,P,S1$,S2\n1,1,b,2\n2,2,b,2\n3,1,a,1\n1,2,a,1\n2,1,a,2\n");
    RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
    lg->period.items = c.p.intlist({"P"}, &lg->period.count);
    lg->subjects.items = c.p.intlist({"S1", "S2"}, &lg->subjects.count);
    c.build("A", "lg", false);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    const LagControl *l = c.md.cefs[0].lagctl;
    ASSERT_EQ(l->subjects.nsubj, 3);
    ASSERT_NE(l->subjects.root, nullptr);
    // key order: (a,1) (a,2) (b,2) -> subjects 0, 1, 2
    const std::vector<int> cells(l->subjects.cells, l->subjects.cells + 6);
    EXPECT_EQ(cells, (std::vector<int>{3, 1, 2, 0, 1, 2}));
}

// A switch variable: observations with a non-zero value go to the main
// table, those with 0 to the alternate one; with MDFLAG_NOSTD the switch
// keeps its range.
TEST(CefPrep, LagTablesWithASwitchVariable)
{
    // Observations with a missing z are unusable for the level pass: the
    // usable ones bring the levels (S 1..2, A 1..3) and Q's range.
    Cef c("A,P,S,Q,z\n1,1,1,1,1\n2,2,1,1,1\n3,1,1,0,.\n1,1,2,0,.\n3,2,2,1,1\n");
    RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
    lg->period.items = c.p.intlist({"P"}, &lg->period.count);
    lg->subjects.items = c.p.intlist({"S"}, &lg->subjects.count);
    lg->switchvar.items = c.p.intlist({"Q"}, &lg->switchvar.count);
    c.build("A", "lg z", false);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    const LagControl *l = c.md.cefs[0].lagctl;
    ASSERT_NE(l->altsubjects, nullptr);
    EXPECT_EQ(l->subjects.nsubj, 2);
    EXPECT_EQ(l->altsubjects->nsubj, 2);
    EXPECT_EQ(std::vector<int>(l->subjects.cells, l->subjects.cells + 4), (std::vector<int>{1, 2, 0, 3}));
    EXPECT_EQ(std::vector<int>(l->altsubjects->cells, l->altsubjects->cells + 4), (std::vector<int>{3, 0, 1, 0}));
    const QuantVar &q = c.md.quantvars[l->splitvar];
    EXPECT_EQ(q.centre, 1) << "not forced to 0 with MDFLAG_NOSTD";
    EXPECT_EQ(q.halfrange, 0);
}

// With MDFLAG_NOSTD a switch variable that is also a spline variable keeps
// its range: the spline's knots lie on [1, 4] (the usable observations'
// range), not on [-1, 1].
TEST(CefPrep, SwitchVariableThatIsAlsoASplineVariable)
{
    Cef c("A,P,S,Q,z\n1,1,1,0,.\n2,2,1,4,1\n1,1,2,2,1\n2,2,2,1,1\n");
    RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
    lg->period.items = c.p.intlist({"P"}, &lg->period.count);
    lg->subjects.items = c.p.intlist({"S"}, &lg->subjects.count);
    lg->switchvar.items = c.p.intlist({"Q"}, &lg->switchvar.count);
    RqEffStmtInfo *sp = c.p.effect("sp", CEFTYPE_SPLINE, {"Q"});
    sp->knotform = KNOTFORM_COUNT;
    sp->count = 3;
    c.build("A", "sp z", false);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    const std::vector<double> k = knots(c, 1);
    ASSERT_EQ(k.size(), 9u);
    EXPECT_EQ(std::vector<double>(k.begin() + 3, k.begin() + 6), (std::vector<double>{1.75, 2.5, 3.25}));
}

// The lag messages: 77 (two in one cell, no switch), 78 / 79 (main /
// alternate table), 82 / 83 (no subjects), 92 (alternate observation
// without a missing continuous value).
TEST(CefPrep, LagMessages)
{
    struct Case { const char *csv; bool sw; int msg; };
    const Case cases[] = {
        {"A,P,S,Q,z\n1,1,1,1,1\n2,1,1,1,1\n", false, 77},
        {"A,P,S,Q,z\n1,1,1,1,1\n2,1,1,1,1\n", true, 78},
        {"A,P,S,Q,z\n1,1,1,0,.\n2,1,1,0,.\n1,2,1,1,1\n2,1,2,1,1\n", true, 79},
        {"A,P,S,Q,z\n1,1,.,1,1\n2,1,.,1,1\n", false, 82},
        {"A,P,S,Q,z\n1,1,1,0,.\n2,2,1,0,.\n", true, 83},
        {"A,P,S,Q,z\n1,1,1,0,1\n2,2,1,1,1\n", true, 92},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE("174/" + std::to_string(k.msg));
        Cef c(k.csv);
        RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
        lg->period.items = c.p.intlist({"P"}, &lg->period.count);
        lg->subjects.items = c.p.intlist({"S"}, &lg->subjects.count);
        if (k.sw) lg->switchvar.items = c.p.intlist({"Q"}, &lg->switchvar.count);
        c.build("A", "lg z", false);
        c.md.flags2 |= MDFLAG2_KEEPALL;  // a subject variable without levels
        sh::host().msgs.clear();
        EXPECT_EQ(zlev(&c.dc), 6);
        EXPECT_TRUE(sh::sent(174, k.msg)) << kvcef::msgs();
        EXPECT_EQ(c.md.severity, 1012);
    }
}

}  // namespace

// ------------------------------------------------------------------ subset copies
// A subset copy (zsubcopy) prepared on data of another range leaves the
// fitted design's knots, centres and scales, union maps, lag tables and
// accumulators as they were; they stay readable after the copy's context
// is released.
namespace {

struct Snapshot {
    std::vector<double> knots, centres, scales, sums;
    std::vector<int> map, cells;
    const void *knotptr, *mapptr, *cellptr;
    int nsubj;
    explicit Snapshot(const ModelDesign &md)
    {
        const SplineControl *sc = md.cefs[0].splinectl;
        knots.assign(sc->knotvecs[0], sc->knotvecs[0] + sc->varknots[0]);
        knotptr = sc->knotvecs[0];
        const PolyControl *pc = md.cefs[1].polyctl;
        centres.assign(pc->centres, pc->centres + 2);
        scales.assign(pc->scales, pc->scales + 2);
        const EftVar &un = md.cefs[2];
        map.assign(un.levcolmap[1], un.levcolmap[1] + md.classvars[un.cmembers[1]].nclasses);
        mapptr = un.levcolmap[1];
        const LagControl *lg = md.cefs[3].lagctl;
        nsubj = lg->subjects.nsubj;
        cells.assign(lg->subjects.cells, lg->subjects.cells + size_t(nsubj) * size_t(lg->nperiods));
        cellptr = lg->subjects.cells;
        sums.assign(md.stdacc->sums, md.stdacc->sums + md.nquant);
    }
    bool operator==(const Snapshot &o) const
    {
        return knots == o.knots && centres == o.centres && scales == o.scales && sums == o.sums && map == o.map &&
               cells == o.cells && knotptr == o.knotptr && mapptr == o.mapptr && cellptr == o.cellptr && nsubj == o.nsubj;
    }
};

void subsetmodel(Cef &c)
{
    RqEffStmtInfo *sp = c.p.effect("sp", CEFTYPE_SPLINE, {"x"});
    sp->knotform = KNOTFORM_COUNT;
    sp->count = 2;
    RqEffStmtInfo *pl = c.p.effect("pl", CEFTYPE_POLY, {"x", "y"});
    pl->stdsource = {1, {}, double(POLYSRC_FREQ)};
    c.p.nodes.back().opt = EFFSTF_STANDARDIZE | EFFSTF_ONEPOLY;
    c.p.effect("un", CEFTYPE_UNION, {"A", "B"});
    RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
    lg->period.items = c.p.intlist({"P"}, &lg->period.count);
    lg->subjects.items = c.p.intlist({"A", "B"}, &lg->subjects.count);
    c.p.effect("co", CEFTYPE_COLLECTION, {"B"});
    c.build("A B", "sp pl un lg co", false);
}

}  // namespace

TEST(CefPrep, SubsetCopyLeavesTheFittedDesignAlone)
{
    Cef fit("x,y,A,B,P\n0,1,1,1,1\n4,2,2,2,1\n2,5,1,1,2\n1,3,2,3,2\n");
    subsetmodel(fit);
    ASSERT_EQ(zlev(&fit.dc), 0) << kvcef::msgs();
    const Snapshot before(fit.md);

    // The scoring data: other ranges, other levels.
    std::string why;
    sh::DataSet *ds = sh::dataset_parse("x,y,A,B,P\n10,-1,2,4,1\n30,2,3,4,2\n20,7,2,4,2\n", "work.score", &why);
    ASSERT_NE(ds, nullptr) << why;
    sh::Pool *ipool = sh::poolnew("instance", nullptr);
    std::vector<uint8_t> mib(sizeof(ModInstance), 0);
    ModInstance *mi = reinterpret_cast<ModInstance *>(mib.data());
    mi->poola = sh::alloc_of(ipool);
    ModelDesign *copy = nullptr;
    ASSERT_EQ(zsubcopy(mi, &fit.md, &copy), 0);
    {
        sh::Pool *sub = sh::poolnew("subset", nullptr);
        ObsSource os{};
        os.reader = static_cast<RqReader *>(sh::dataset_handle(ds));
        os.alloc = sh::alloc_of(sub);
        DesignCtx dc{};
        dc.obssrc = &os;
        dc.design = copy;
        ASSERT_EQ(zlev(&dc), 0) << kvcef::msgs();
        const SplineControl *sc = copy->cefs[0].splinectl;
        EXPECT_NE(sc, fit.md.cefs[0].splinectl);
        EXPECT_EQ(sc->knotvecs[0][3], 10 + 20.0 / 3) << "the copy's knots come from its own data";
        EXPECT_NE(copy->cefs[1].polyctl->centres, fit.md.cefs[1].polyctl->centres);
        EXPECT_NE(copy->cefs[1].evalues, fit.md.cefs[1].evalues);
        EXPECT_NE(copy->lagtabs[0], fit.md.lagtabs[0]);
        EXPECT_EQ(copy->lagtabs[0], copy->cefs[3].lagctl);
        // The collection's labels follow the subset's levels of B (one, "4").
        EXPECT_EQ(kvcef::labels(copy->cefs[4]), (std::vector<std::string>{"B:4"}));
        EXPECT_EQ(kvcef::labels(fit.md.cefs[4]), (std::vector<std::string>{"B:1", "B:2", "B:3"}));
        EXPECT_TRUE(Snapshot(fit.md) == before);
        for (RqThunk **slot : {&dc.fetch, &dc.nextobs, &dc.startpass, &dc.access.usableresp, &dc.access.usablewgt,
                               &dc.access.sscpacc, &dc.access.sscproot, &dc.access.sscpcross, &dc.access.sscpmata,
                               &dc.access.sscpmatb, &dc.access.sscpsolve})
            if (*slot) rqcbfree(*slot);
        zfree(zg_host->defalloc, os.fmtrow);
        zfree(zg_host->defalloc, os.rawrow);
        sh::pooldel(sub);
    }
    // The fitted design still scores: its columns from its own blocks.
    EXPECT_TRUE(Snapshot(fit.md) == before);
    int rows = 0;
    std::vector<double> row(size_t(fit.md.ncols));
    fit.each([&](int, int st) {
        if (st & OBS_NOTUSABLE) return;
        ASSERT_EQ(zdesrow(&fit.dc, nullptr, nullptr, row.data()), 0);
        ++rows;
    });
    EXPECT_GT(rows, 0);
    zsubfree(copy);
    sh::pooldel(ipool);
    sh::dataset_free(ds);
}

// Allocation n of the preparation fails, n = 1, 2, ...: every attempt ends
// with a failure code, leaves no default-allocator block and no file
// behind, and the attempt that completes gives the knots, centres, columns
// and subjects of the first run (a repeated preparation starts afresh).
TEST(CefPrep, FaultLoop)
{
    Cef c("x,y,A$,B$,P,f\n0,1,a,b,1,1\n4,2,b,c,1,2\n2,5,a,b,2,1\n1,3,b,a,2,3\n3,4,c,c,1,1\n");
    std::vector<double> p = {25, 50, 75};
    pctlspline(c, "x", &p);
    RqEffStmtInfo *pl = c.p.effect("pl", CEFTYPE_POLY, {"x", "y"});
    pl->stdsource = {1, {}, double(POLYSRC_FREQ)};
    c.p.nodes.back().opt = EFFSTF_STANDARDIZE | EFFSTF_ONEPOLY;
    c.p.effect("un", CEFTYPE_UNION, {"A", "B"});
    RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
    lg->period.items = c.p.intlist({"P"}, &lg->period.count);
    lg->subjects.items = c.p.intlist({"A", "B"}, &lg->subjects.count);
    c.build("A B", "sp pl un lg", true);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    const std::vector<double> want = knots(c);
    const std::vector<double> centres(c.md.cefs[1].polyctl->centres, c.md.cefs[1].polyctl->centres + 2);
    long a0 = sh::alloc_count();
    ASSERT_EQ(zcefprep(&c.dc), 0) << kvcef::msgs();
    const long nalloc = sh::alloc_count() - a0;
    kv::Fault f;
    // 0: the walk block of a subject tree could not be had; the subjects
    // keep their numbers in the order first seen, which fill the tables as well.
    f.failrc = {0, 1, 3, 5};
    f.run = [&] { return zcefprep(&c.dc); };
    f.check = [&](int, long) { EXPECT_EQ(sh::uf_count(), 0u); };
    EXPECT_EQ(kv::faultloop(f), nalloc);
    EXPECT_GT(nalloc, 20);
    EXPECT_EQ(knots(c), want);
    EXPECT_EQ(std::vector<double>(c.md.cefs[1].polyctl->centres, c.md.cefs[1].polyctl->centres + 2), centres);
    EXPECT_EQ(c.md.cefs[2].ecols, 3);
    EXPECT_EQ(c.md.cefs[3].lagctl->subjects.nsubj, 4);
}

// ------------------------------------------------------------------ passes that cannot start
// The preparation's passes in order: the percentile files, the
// standardization sums, the lag subject trees, the lag tables. The nth
// start fails: 174/99, severity 1012, a failed preparation (zlev would give
// 6), the files closed; never empty sums or all-missing lag columns.
static long g_starts = 0, g_startfail = 0;
static DcStartFn g_realstart = nullptr;
static int countedstart(DesignCtx *dc, ModelDesign *md, void *arg)
{
    if (++g_starts == g_startfail) return 1;
    return g_realstart(dc, md, arg);
}

TEST(CefPrep, PassesThatCannotStartFail)
{
    Cef c("x,y,A$,B$,P,f\n0,1,a,b,1,1\n4,2,b,c,1,2\n2,5,a,b,2,1\n1,3,b,a,2,3\n3,4,c,c,1,1\n");
    std::vector<double> p = {25, 50, 75};
    pctlspline(c, "x", &p);
    RqEffStmtInfo *pl = c.p.effect("pl", CEFTYPE_POLY, {"x", "y"});
    pl->stdsource = {1, {}, double(POLYSRC_FREQ)};
    c.p.nodes.back().opt = EFFSTF_STANDARDIZE | EFFSTF_ONEPOLY;
    RqEffStmtInfo *lg = c.p.effect("lg", CEFTYPE_LAG, {"A"});
    lg->period.items = c.p.intlist({"P"}, &lg->period.count);
    lg->subjects.items = c.p.intlist({"A", "B"}, &lg->subjects.count);
    c.build("A B", "sp pl lg", true);
    ASSERT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
    RqThunk *real = c.dc.startpass;
    g_realstart = zmethod<DcStartFn>(real);
    RqThunk *counted = nullptr;
    ASSERT_EQ(zbindm(reinterpret_cast<void *>(&countedstart), &counted), 0);
    c.dc.startpass = counted;
    for (long k = 1; k <= 5; ++k) {
        SCOPED_TRACE("failing start " + std::to_string(k));
        sh::host().msgs.clear();
        c.md.severity = 0;
        g_starts = 0;
        g_startfail = k;
        const int rc = zcefprep(&c.dc);
        EXPECT_EQ(sh::uf_count(), 0u);
        if (k == 5) {
            EXPECT_EQ(g_starts, 4) << "four passes";
            EXPECT_EQ(rc, 0) << kvcef::msgs();
            break;
        }
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(sh::sent(174, 99));
        EXPECT_GE(c.md.severity, 1012);
        EXPECT_EQ(g_starts, k) << "the first failure ends the preparation";
    }
    g_startfail = 0;
    c.dc.startpass = real;
    rqcbfree(counted);
}

// No usable observation for percentile knots: said so (174/100).
TEST(CefPrep, NoUsableObservationForPercentilesIsSaid)
{
    Cef c("x,f\n1,0\n2,0\n");
    std::vector<double> p = {50};
    pctlspline(c, "x", &p);
    c.build("", "sp", true);
    c.md.flags2 |= MDFLAG2_ZEROWGT;
    EXPECT_EQ(zlev(&c.dc), 6);
    EXPECT_TRUE(sh::sent(174, 100));
    EXPECT_GE(c.md.severity, 1012);
}

// ------------------------------------------------------------------ NOSPLIT and the knot index
// MDFLAG2_NOSPLIT keeps a split-by-variable or split-by-column spline of x
// and y in one record with the columns of the unsplit spline (3 knots,
// degree 3: 7 per variable); a multilevel spline is split all the same,
// one record per variable and scale level, as without NOSPLIT.
TEST(CefPrep, NoSplitAgreesWithTheSplitFlags)
{
    const std::string csv = "x,y\n0,1\n4,2\n2,5\n1,3\n3,4\n";
    struct Out {
        std::vector<std::string> names;
        std::vector<int> ecols;
        int ncols = -1;
        bool operator==(const Out &) const = default;
    };
    auto run = [&](uint8_t flag28, bool multilevel, bool nosplit) {
        Out o;
        Cef c(csv);
        RqEffStmtInfo *in = c.p.effect("sp", CEFTYPE_SPLINE, {"x", "y"});
        c.p.nodes.back().flag28 = flag28;
        if (multilevel) {
            in->knotmethod = {1, {}, double(KNOTM_MULTILEVEL)};
            in->scalefirst = {1, {}, 0};
            in->scalelast = {1, {}, 1};
        }
        if (nosplit) c.md.flags2 |= MDFLAG2_NOSPLIT;
        c.build("", "sp", false);
        EXPECT_EQ(zlev(&c.dc), 0) << kvcef::msgs();
        for (int i = 0; i < c.md.ncef; ++i) {
            const EftVar &e = c.md.cefs[i];
            o.names.emplace_back(e.ename, size_t(e.enamelen));
            o.ecols.push_back(e.ecols);
            if (multilevel) {
                EXPECT_NE(e.splinectl->scalelevel, nullptr) << i;
            }
        }
        o.ncols = c.md.ncols;
        return o;
    };
    const Out plain = run(0, false, false);
    ASSERT_EQ(plain.ecols, std::vector<int>{14});
    for (uint8_t f : {uint8_t(EFFSTF_SPLITVARS), uint8_t(EFFSTF_SPLITCOLS)}) {
        SCOPED_TRACE(f == EFFSTF_SPLITVARS ? "split by variable" : "split by column");
        EXPECT_EQ(run(f, false, true), plain);
    }
    const Out ml = run(0, true, false);
    EXPECT_EQ(ml.names, (std::vector<std::string>{"sp_x_S0", "sp_x_S1", "sp_y_S0", "sp_y_S1"}));
    EXPECT_EQ(ml.ecols, (std::vector<int>{5, 6, 5, 6})) << "q + d + 1 columns for q = 2^s";
    EXPECT_EQ(run(0, true, true), ml) << "multilevel splits under NOSPLIT";
}

// A full knot list of one knot and degree 0 has no knot at position
// len - 2 to compare with the data's maximum: refused as not reaching into
// the data range (174/91), never read before the list.
TEST(CefPrep, OneKnotFullListOfDegreeZero)
{
    Cef c("x\n1\n2\n3\n");
    RqEffStmtInfo *in = c.p.effect("sp", CEFTYPE_SPLINE, {"x"});
    std::vector<double> k = {2};
    in->knotmethod = {1, {}, double(KNOTM_FULLLIST)};
    in->degree = {1, {}, 0};
    in->knots.count = 1;
    in->knots.items = k.data();
    c.build("", "sp", false);
    EXPECT_EQ(zlev(&c.dc), 6);
    EXPECT_TRUE(sh::sent(174, 91)) << kvcef::msgs();
}
