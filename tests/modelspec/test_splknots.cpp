// Spline knots at data time: knot vectors from the data range against the
// reference knots (placed outside the module by the same rule), truncated
// power knots, the range checks, and the percentile rule on the reference
// data with and without frequencies.
#include "tests/kvtest.h"
#include "modelspec/zsplknots.h"
#include "base/zglobal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A design with one continuous variable x on [lo, hi] and one spline record.
struct Spline {
    RqVarDesc desc{};
    QuantVar qv{};
    ModelDesign md{};
    SplineControl sc{};
    EftVar ev{};
    int32_t qm[1] = {0}, varknots[1] = {0}, level[1] = {0};
    double *knotvecs[1] = {nullptr};
    std::vector<double> list;
    Spline(double lo, double hi, int degree, int method, int nknots)
    {
        kv::handshake();
        desc.name = "x";
        desc.namelen = 1;
        qv.desc = &desc;
        qv.centre = (lo + hi) / 2;
        qv.halfrange = (hi - lo) / 2;
        md.nquant = 1;
        md.quantvars = &qv;
        sc.degree = degree;
        sc.knotmethod = uint8_t(method);
        sc.basis = SPLBASIS_BSPLINE;
        sc.splcols = SPLCOLS_ALL;
        sc.nknots = nknots;
        sc.lowerbound = sc.upperbound = kv::missing();
        sc.varknots = varknots;
        sc.knotvecs = knotvecs;
        sc.scalelevel = level;
        ev.ceftype = CEFTYPE_SPLINE;
        ev.nqmembers = 1;
        ev.qmembers = qm;
        ev.splinectl = &sc;
        ev.grplead = 1;
    }
    void setlist(std::vector<double> v)
    {
        list = std::move(v);
        sc.knotlist = list.data();
        sc.nknots = int(list.size());
    }
    std::vector<double> knots() const { return {knotvecs[0], knotvecs[0] + varknots[0]}; }
};

std::map<std::string, std::vector<double>> refknots(std::map<std::string, int> *varcols = nullptr)
{
    std::map<std::string, std::vector<double>> cs;
    for (auto &r : kv::csvrows(std::string(KV_REFDIR) + "/design_knots.csv")) {
        cs[r["case"]].push_back(std::strtod(r["knot"].c_str(), nullptr));
        if (varcols) (*varcols)[r["case"]] = std::stoi(r["varcols"]);
    }
    return cs;
}

// Distance in units in the last place.
int64_t ulps(double a, double b)
{
    int64_t ia = std::bit_cast<int64_t>(a), ib = std::bit_cast<int64_t>(b);
    if (ia < 0) ia = INT64_MIN - ia;
    if (ib < 0) ib = INT64_MIN - ib;
    return ia > ib ? ia - ib : ib - ia;
}

// The cases of the reference whose knots come from the range and the options.
TEST(SplKnots, FromTheDataRange)
{
    std::map<std::string, int> vc;
    auto ref = refknots(&vc);
    struct Case {
        const char *name;
        double lo, hi;
        int degree, method, nknots;
        int level = 0;
        bool dataknots = false;
        double lb = NAN, ub = NAN;
        std::vector<double> list = {};
    };
    const Case cases[] = {
        {"eq_d3_q3", 0, 4, 3, KNOTM_EQUAL, 3},
        {"eq_d3_q3_dataknots", 0, 4, 3, KNOTM_EQUAL, 3, 0, true},
        {"eq_d3_q3_bounds", 0, 4, 3, KNOTM_EQUAL, 3, 0, false, -3, 7},
        {"eq_d2_q1", 0, 4, 2, KNOTM_EQUAL, 1},
        {"eq_d1_q3", 0, 4, 1, KNOTM_EQUAL, 3},
        {"eq_d3_q0", 0, 4, 3, KNOTM_EQUAL, 0},
        {"eq_d12_q2", 0, 4, 12, KNOTM_EQUAL, 2},
        {"multilevel_s0", 0, 4, 3, KNOTM_MULTILEVEL, 0, 0},
        {"multilevel_s1", 0, 4, 3, KNOTM_MULTILEVEL, 0, 1},
        {"multilevel_s2", 0, 4, 3, KNOTM_MULTILEVEL, 0, 2},
        {"list_d3", 0, 4, 3, KNOTM_LIST, 0, 0, false, NAN, NAN, {0, 1.5, 3}},
        {"rangefrac_d2", 0, 4, 2, KNOTM_RANGEFRAC, 0, 0, false, NAN, NAN, {0.1, 0.5}},
        {"lung_age_eq", 39, 82, 3, KNOTM_EQUAL, 3},
        {"lung_age_eq_dataknots", 39, 82, 3, KNOTM_EQUAL, 3, 0, true},
        {"lung_age_list", 39, 82, 3, KNOTM_LIST, 0, 0, false, NAN, NAN, {50, 60, 70}},
        {"fulllist_d2", 0, 4, 2, KNOTM_FULLLIST, 0, 0, false, NAN, NAN, {-1, 0, 1, 2, 3, 4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Spline s(c.lo, c.hi, c.degree, c.method, c.nknots);
        s.level[0] = c.level;
        s.sc.dataknots = c.dataknots;
        if (!std::isnan(c.lb)) s.sc.lowerbound = c.lb;
        if (!std::isnan(c.ub)) s.sc.upperbound = c.ub;
        if (!c.list.empty()) s.setlist(c.list);
        ASSERT_EQ(zsplknots(&s.ev, &s.md, zdefalloc(), nullptr), ZKNOT_OK);
        const auto &want = ref.at(c.name);
        auto got = s.knots();
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) EXPECT_LE(ulps(got[k], want[k]), 4) << "knot " << k << " " << got[k];
        EXPECT_EQ(s.sc.varcols, vc.at(c.name));
        EXPECT_EQ(s.ev.ecols, vc.at(c.name));
        EXPECT_EQ(s.sc.totknots, int(want.size()));
        ASSERT_NE(s.sc.bsplwork, nullptr);
        ASSERT_NE(s.sc.basiswork, nullptr);
    }
}

// The rule's example on [0, 4]: o just below 0, u just above 4.
TEST(SplKnots, OffsetsAndDegreeTwelve)
{
    double o, u;
    ASSERT_EQ(zsploffs(0, 4, 3, &o, &u), 0);
    EXPECT_EQ(o, -1.110223024625157e-13);
    EXPECT_EQ(u, 4 + 1.110223024625157e-13);
    ASSERT_EQ(zsploffs(0, 4, 12, &o, &u), 0);
    EXPECT_EQ(o, -1.110223024625157e-11);
    // Large values: m grows by 10 until o moves.
    ASSERT_EQ(zsploffs(1e6, 1e6, 3, &o, &u), 0);
    EXPECT_LT(o, 1e6);
    EXPECT_GT(u, 1e6);
    EXPECT_EQ(zsploffs(-INFINITY, 4, 3, &o, &u), 1);
}

// A listed knot at the minimum is accepted; one below it or above the
// maximum is rejected with 174/63 and severity 112; a full list that does
// not reach into the range with 174/91; a range that gives no offsets with
// 174/63.
TEST(SplKnots, RangeChecks)
{
    struct Case { int method; std::vector<double> list; double lo, hi; int rc, msg; };
    const Case cases[] = {
        {KNOTM_LIST, {0, 2}, 0, 4, ZKNOT_OK, 0},
        {KNOTM_LIST, {-1e-9, 2}, 0, 4, ZKNOT_RANGE, 63},
        {KNOTM_LIST, {1, 4.5}, 0, 4, ZKNOT_RANGE, 63},
        {KNOTM_FULLLIST, {-1, 0, 1, 2, 3, 4, 5}, 0.5, 4, ZKNOT_OK, 0},
        {KNOTM_FULLLIST, {-1, 0, 1, 2, 3, 4, 5}, 1.5, 4, ZKNOT_RANGE, 91},
        {KNOTM_FULLLIST, {-1, 0, 1, 2, 3, 4, 5}, 0, 2.5, ZKNOT_RANGE, 91},
        {KNOTM_EQUAL, {}, -INFINITY, 4, ZKNOT_RANGE, 63},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case &c = cases[i];
        Spline s(c.lo, c.hi, 2, c.method, 3);
        if (std::isinf(c.lo)) { s.qv.centre = -INFINITY; s.qv.halfrange = 0; }
        if (!c.list.empty()) s.setlist(c.list);
        sh::host().msgs.clear();
        EXPECT_EQ(zsplknots(&s.ev, &s.md, zdefalloc(), nullptr), c.rc);
        EXPECT_EQ(s.md.severity, c.msg ? 112 : 0);
        if (c.msg) {
            EXPECT_TRUE(sh::sent(174, c.msg)) << sh::lastmsg();
        }
        // The truncated power basis applies the same interior checks.
        if (c.method == KNOTM_LIST) {
            Spline t(c.lo, c.hi, 3, c.method, 3);
            t.setlist(c.list);
            EXPECT_EQ(zspltpknots(&t.ev, &t.md, zdefalloc(), nullptr), c.rc);
        }
    }
}

// Truncated power knots: no boundary knots; columns by the basis options;
// a natural spline with equal neighbouring knots gives 174/89.
TEST(SplKnots, TruncatedPower)
{
    Spline s(0, 4, 3, KNOTM_EQUAL, 3);
    s.sc.basis = SPLBASIS_TPF;
    ASSERT_EQ(zspltpknots(&s.ev, &s.md, zdefalloc(), nullptr), ZKNOT_OK);
    EXPECT_EQ(s.knots(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(s.sc.varcols, 3 + 3 + 1);
    s.sc.splcols = SPLCOLS_NOCONST;
    ASSERT_EQ(zspltpknots(&s.ev, &s.md, zdefalloc(), nullptr), ZKNOT_OK);
    EXPECT_EQ(s.sc.varcols, 6);
    s.sc.splcols = SPLCOLS_KNOTS;
    ASSERT_EQ(zspltpknots(&s.ev, &s.md, zdefalloc(), nullptr), ZKNOT_OK);
    EXPECT_EQ(s.sc.varcols, 3);

    Spline r(0, 4, 3, KNOTM_RANGEFRAC, 0);
    r.setlist({0.25, 0.5});
    ASSERT_EQ(zspltpknots(&r.ev, &r.md, zdefalloc(), nullptr), ZKNOT_OK);
    EXPECT_EQ(r.knots(), (std::vector<double>{1, 2}));

    Spline n(0, 4, 3, KNOTM_EQUAL, 5);
    n.sc.natural = 1;
    ASSERT_EQ(zspltpknots(&n.ev, &n.md, zdefalloc(), nullptr), ZKNOT_OK);
    EXPECT_EQ(n.sc.varcols, 3 + 1 + 1);
    EXPECT_EQ(n.ev.ecols, 5);
    Spline nr(0, 4, 3, KNOTM_LIST, 0);
    nr.sc.natural = 1;
    nr.setlist({1, 2, 2, 3});
    sh::host().msgs.clear();
    EXPECT_EQ(zspltpknots(&nr.ev, &nr.md, zdefalloc(), nullptr), ZKNOT_REPEAT);
    EXPECT_TRUE(sh::sent(174, 89));
}

// ------------------------------------------------------------------ the percentile rule
struct MemSrc {
    std::vector<std::pair<double, double>> recs;   // sorted (value, frequency)
    size_t pos = 0;
    int seeks = 0, reads = 0;
    static int seek(void *c, int64_t r)
    {
        auto *m = static_cast<MemSrc *>(c);
        m->seeks++;
        if (r < 0 || size_t(r) > m->recs.size()) return 7;
        m->pos = size_t(r);
        return 0;
    }
    static int read(void *c, double *rec)
    {
        auto *m = static_cast<MemSrc *>(c);
        if (m->pos >= m->recs.size()) return 8;
        m->reads++;
        rec[0] = m->recs[m->pos].first;
        rec[1] = m->recs[m->pos].second;
        m->pos++;
        return 0;
    }
};

std::vector<double> pctl(MemSrc &m, bool weighted, std::vector<double> p)
{
    double n = double(m.recs.size()), T = 0;
    for (auto &r : m.recs) T += r.second;
    std::sort(m.recs.begin(), m.recs.end());
    PctlSrc src{&m, MemSrc::seek, MemSrc::read};
    std::vector<double> out(p.size(), -99);
    EXPECT_EQ(zpctlknots(&src, weighted, n, weighted ? T : 0, p.data(), int(p.size()), out.data()), 0);
    return out;
}

// 1, 2, 3, 4 at the quarters: 1.5, 2.5, 3.5, with and without unit
// frequencies (the weighted walk is not one record low); p = 0 and 100.
TEST(Percentiles, SmallCases)
{
    for (bool w : {false, true}) {
        SCOPED_TRACE(w ? "unit frequencies" : "no frequency");
        MemSrc m{{{4, 1}, {2, 1}, {1, 1}, {3, 1}}};
        EXPECT_EQ(pctl(m, w, {0.25, 0.5, 0.75}), (std::vector<double>{1.5, 2.5, 3.5}));
        MemSrc m2{{{4, 1}, {2, 1}, {1, 1}, {3, 1}}};
        EXPECT_EQ(pctl(m2, w, {0, 0.5, 0.5, 0.6, 1}), (std::vector<double>{1, 2.5, 2.5, 3, 4}));
    }
    // A frequency of 3 that straddles an exact target gives its own value:
    // 1, 2, 2, 2, 5 (T = 5): 0.4 -> t = 2 exact -> (x2 + x3) / 2 = 2.
    MemSrc s{{{1, 1}, {2, 3}, {5, 1}}};
    EXPECT_EQ(pctl(s, true, {0.2, 0.4, 0.8, 1}), (std::vector<double>{1.5, 2, 3.5, 5}));
    // Collapsing identical records into a frequency keeps the knots.
    MemSrc e{{{1, 1}, {2, 1}, {2, 1}, {2, 1}, {5, 1}}};
    EXPECT_EQ(pctl(e, false, {0.2, 0.4, 0.8, 1}), (std::vector<double>{1.5, 2, 3.5, 5}));
}

// Unweighted reads are direct seeks; weighted ones one forward scan.
TEST(Percentiles, AccessPattern)
{
    MemSrc m;
    for (int i = 0; i < 1000; ++i) m.recs.push_back({double(i), 1});
    pctl(m, false, {0.1, 0.5, 0.9});
    EXPECT_EQ(m.seeks, 3);
    EXPECT_LE(m.reads, 6);
    MemSrc w = m;
    w.seeks = w.reads = 0;
    w.pos = 0;
    pctl(w, true, {0.1, 0.5, 0.9});
    EXPECT_EQ(w.seeks, 0);
    EXPECT_LE(w.reads, 902);
}

// The reference percentile cases: lung age without a frequency and with an
// all-ones one; synth2000 x2 with its frequencies and without them.
TEST(Percentiles, ReferenceCases)
{
    auto ref = refknots();
    auto interior = [&](const char *name, int d, int q) {
        auto &v = ref.at(name);
        return std::vector<double>(v.begin() + d, v.begin() + d + q);
    };
    auto lung = kv::csvrows(std::string(KV_REFDIR) + "/lung.csv");
    for (bool w : {false, true}) {
        MemSrc m;
        for (auto &r : lung) m.recs.push_back({std::stod(r["age"]), 1});
        EXPECT_EQ(pctl(m, w, {0.25, 0.5, 0.75}), interior("lung_age_pctl", 3, 3)) << w;
    }
    {
        MemSrc m;
        for (auto &r : lung) m.recs.push_back({std::stod(r["wt_loss"]), 1});
        EXPECT_EQ(pctl(m, false, {0.2, 0.4, 0.6, 0.8}), interior("lung_wtloss_pctl_count4", 2, 4));
    }
    auto synth = kv::csvrows(std::string(KV_REFDIR) + "/synth2000.csv");
    const std::vector<double> p = {0.10, 0.25, 0.50, 0.75, 0.90, 1.00};
    MemSrc f, nf;
    for (auto &r : synth) {
        double fr = std::floor(std::stod(r["f"]));
        if (fr < 1) continue;
        f.recs.push_back({std::stod(r["x2"]), fr});
        nf.recs.push_back({std::stod(r["x2"]), 1});
    }
    ASSERT_EQ(f.recs.size(), 1787u);
    EXPECT_EQ(pctl(f, true, p), interior("synth_x2_pctl_f", 3, 6));
    EXPECT_EQ(pctl(nf, false, p), interior("synth_x2_pctl_nof", 3, 6));
}

// The fractions: equally spaced k / (n + 1), or the list over 100.
TEST(Percentiles, Fractions)
{
    SplineControl sc{};
    sc.pctlmode = 2;
    sc.nknots = 4;
    double out[4];
    zpctlfracs(&sc, out);
    EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{0.2, 0.4, 0.6, 0.8}));
    double list[2] = {10, 100};
    sc.pctlmode = 0;
    sc.nknots = 2;
    sc.pctllist = list;
    zpctlfracs(&sc, out);
    EXPECT_EQ(out[0], 0.1);
    EXPECT_EQ(out[1], 1.0);
}

}  // namespace
