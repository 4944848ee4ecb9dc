// The KM and NNE estimators on real evaluation files: the reference values
// of the fixture, the lung data and the synthetic set (every row, with the
// window count G), the literal routines (a group survival read from the
// blocks per cutoff or window, the walks of the windows, quadratic mixing)
// against the sweep on random small sets at and between event times with
// every floating-point trap armed, the undefined AUC at S(t) = 0, and
// records of frequency 0 that change nothing.
#include <gtest/gtest.h>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "evaluate/roc/zknn.h"
#include "evaluate/zblock.h"
#include "tests/evaluate/roc/rocfix.h"
#include "tests/evaluate/roc/roclit.h"

namespace {

using rocfix::RocFix;
using rocfix::loadref;
using rocfix::same;

struct Knn : ::testing::Test, RocFix {
    void SetUp() override { setup(); }
    void TearDown() override { teardown(); }
};

using roclit::litknn;
using roclit::nodes;

// ------------------------------------------------------------------ reference values
TEST_F(Knn, ReferenceValues)
{
    auto exp = hx::readrows(std::string(KV_REFDIR) + "/expected_auc_km_nne.csv");
    const std::map<std::string, std::pair<std::string, std::vector<std::string>>> sets = {
        {"fixture10", {"fixture10.csv", {"x"}}},
        {"lung", {"lung.csv", {"lp_breslow", "lp_efron", "age", "ph_ecog", "ph_karno", "wt_loss"}}},
        {"synth2000", {"synth2000.csv", {"x1", "x2"}}},
    };
    int seen = 0;
    std::printf("%-10s %-10s %6s %-4s %-20s %-10s %5s %20s %20s %s\n", "dataset", "predictor", "time", "meth", "span",
                "window", "G", "auc", "auc_survivalROC", "windows_differ");
    for (const auto &[name, spcf] : sets) {
        SCOPED_TRACE(name);
        RocFix f;
        f.setup();
        loadref(f, spcf.first, spcf.second);
        std::vector<double> times;
        for (auto &e : exp)
            if (e["dataset"] == name) times.push_back(std::stod(e["time"]));
        times = RocFix::sorted(times);
        RocState *rs = f.state(times);
        for (auto &e : exp) {
            if (e["dataset"] != name) continue;
            size_t col = 0;
            while (col < spcf.second.size() && spcf.second[col] != e["predictor"]) ++col;
            ASSERT_LT(col, spcf.second.size());
            const int nne = e["method"] == "NNE";
            const double span = nne ? std::stod(e["span"]) : 0.0, t = std::stod(e["time"]);
            const uint8_t sr = e["window"] == "asymmetric";
            if (nne) {
                EXPECT_EQ(zknncount(span, rs->lay.totfreq, sr), std::stoll(e["G"])) << e["span"] << e["window"];
            }
            std::vector<double> out(times.size());
            ASSERT_EQ(zknnsweep(rs, int32_t(col), nne, span, sr, 0, out.data()), 0);
            size_t p = 0;
            while (times[p] != t) ++p;
            const double want = e["auc"] == "NA" ? zmissval() : std::stod(e["auc"]);
            const double got = out[p] > 0.0 ? out[p] : zmissval();
            EXPECT_TRUE(same(got, want, 1e-12)) << e["predictor"] << " " << e["method"] << " " << e["span"] << " "
                                                << e["window"] << " t=" << t << " got " << got << " want " << want;
            std::vector<std::pair<double, double>> pts;
            double lit = litknn(rs, int32_t(col), t, nne, span, sr, &pts);
            EXPECT_TRUE(same(lit > 0.0 ? lit : zmissval(), want, 1e-12)) << "literal " << e["predictor"] << " t=" << t;
            std::printf("%-10s %-10s %6g %-4s %-20s %-10s %5s %20.15g %20s %s\n", name.c_str(), e["predictor"].c_str(), t,
                        e["method"].c_str(), e["span"].c_str(), e["window"].c_str(), e["G"].c_str(), got,
                        e["auc_survivalROC"].c_str(), e["windows_differ"].c_str());
            ++seen;
        }
        f.teardown();
    }
    EXPECT_EQ(seen, 135);
}

// The fixture's KM AUC at t = 2 by hand (NOTES.md): S(2) = 13/22.
TEST_F(Knn, FixtureByHand)
{
    loadref(*this, "fixture10.csv", {"x"});
    RocState *rs = state({2.0});
    double out = 0.0;
    ASSERT_EQ(zknnsweep(rs, 0, 0, 0.0, 0, 0, &out), 0);
    EXPECT_NEAR(out, 0.8270680189047536, 1e-15);
}

// S(7) = 0 in the fixture: no controls, so the KM AUC and every ROC point of
// that time are missing; the earlier times keep theirs.
TEST_F(Knn, KmAtZeroSurvivalIsMissing)
{
    loadref(*this, "fixture10.csv", {"x"});
    RocState *rs = curvestate();
    int rc = rocfix::trapped([&] { return zknnsweep(rs, 0, 0, 0.0, 0, 2, nullptr); });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(std::isnan(cell(rs, 7.0, 0).est));
    const int32_t last = rs->lay.ntimes - 1;
    ASSERT_EQ(rs->lay.timenodes[last].time, 7.0);
    for (auto &pt : points(rs, last)) {
        EXPECT_TRUE(std::isnan(pt->sens));
        EXPECT_TRUE(std::isnan(pt->spcf));
    }
    EXPECT_NEAR(cell(rs, 2.0, 0).est, 0.8270680189047536, 1e-12);
    for (auto &pt : points(rs, 1)) EXPECT_FALSE(std::isnan(pt->sens));
}

// Records of frequency 0 (a new largest value, a later time, an event block
// of frequency 0 between events) change no AUC and no existing ROC point.
TEST_F(Knn, FrequencyZeroRecordsChangeNothing)
{
    auto c = hx::readcsv(std::string(KV_REFDIR) + "/fixture10.csv");
    std::vector<std::array<double, 3>> recs;
    for (size_t i = 0; i < c["time"].size(); ++i) recs.push_back({c["time"][i], c["status"][i], c["f"][i]});
    std::vector<double> x = c["x"];
    RocFix a, b;
    a.setup();
    a.load(recs, {x}, {"x"});
    recs.push_back({9.0, 1.0, 0.0});
    x.push_back(50.0);
    recs.push_back({3.5, 1.0, 0.0});
    x.push_back(0.7);
    recs.push_back({6.0, 1.0, 0.0});
    x.push_back(0.5);
    b.setup();
    b.load(recs, {x}, {"x"});
    const std::vector<double> times = {1, 2, 4, 5, 6.5};
    struct Cfg {
        int nne;
        double span;
        uint8_t sr;
    };
    for (Cfg g : {Cfg{0, 0, 0}, Cfg{1, 0.05, 0}, Cfg{1, 0.2, 0}, Cfg{1, 0.2, 1}, Cfg{1, 0.6, 0}, Cfg{1, 1.0, 0}}) {
        SCOPED_TRACE(testing::Message() << g.nne << " " << g.span << " " << int(g.sr));
        RocState *ra = a.state(times), *rb = b.state(times);
        std::vector<double> oa(times.size()), ob(times.size());
        ASSERT_EQ(zknnsweep(ra, 0, g.nne, g.span, g.sr, 0, oa.data()), 0);
        ASSERT_EQ(zknnsweep(rb, 0, g.nne, g.span, g.sr, 0, ob.data()), 0);
        for (size_t p = 0; p < times.size(); ++p) EXPECT_TRUE(same(ob[p], oa[p], 1e-13)) << "t=" << times[p];
        // ROC points of the values both sets have.
        RocState *ca = a.curvestate(), *cb = b.curvestate();
        ASSERT_EQ(zknnsweep(ca, 0, g.nne, g.span, g.sr, 2, nullptr), 0);
        ASSERT_EQ(zknnsweep(cb, 0, g.nne, g.span, g.sr, 2, nullptr), 0);
        for (double t : {2.0, 4.0, 5.0}) {
            int32_t ka = 0, kb = 0;
            while (a.ec->lay.timenodes[ka].time != t) ++ka;
            while (b.ec->lay.timenodes[kb].time != t) ++kb;
            auto na = nodes(ca, 0), nb = nodes(cb, 0);
            for (LevelNode *la : na)
                for (LevelNode *lb : nb) {
                    if (la->key != lb->key) continue;
                    auto *pa = static_cast<CurvePt *>(la->points), *pb = static_cast<CurvePt *>(lb->points);
                    EXPECT_TRUE(same(pb[kb].sens, pa[ka].sens, 1e-13)) << "x=" << la->key << " t=" << t;
                    EXPECT_TRUE(same(pb[kb].spcf, pa[ka].spcf, 1e-13)) << "x=" << la->key << " t=" << t;
                }
        }
    }
    a.teardown();
    b.teardown();
}

// The sweep against the literal routines on 200 random small sets: tied
// times and values, censored records at and between events and first,
// frequencies 0 to 3, one value, G = 0; at every event time (AUC and ROC
// points) and between event times (AUC), to 1e-12; no trap fires.
TEST_F(Knn, SweepAgainstLiteral)
{
    const unsigned seed = 20261216;
    std::mt19937 g(seed);
    int compared = 0;
    struct Cfg {
        int nne;
        double span;
        uint8_t sr;
    };
    const Cfg cfgs[] = {{0, 0, 0}, {1, 0.0, 0}, {1, 0.0, 1}, {1, 0.05, 0}, {1, 0.2, 0}, {1, 0.2, 1}, {1, 0.5, 0}, {1, 1.0, 1}};
    for (int set = 0; set < 200; ++set) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " set " << set);
        std::vector<std::array<double, 3>> recs;
        std::vector<double> x;
        rocfix::randomset(g, &recs, &x);
        RocFix f;
        f.setup();
        f.load(recs, {x}, {"x"});
        // Between blocks, from the first event time on (the driver drops earlier times).
        std::vector<double> mids;
        bool event = false;
        for (int32_t k = 0; k + 1 < f.ec->lay.nblk; ++k) {
            event = event || f.ec->lay.timenodes[k].events > 0;
            if (event) mids.push_back(0.5 * (f.ec->lay.timenodes[k].time + f.ec->lay.timenodes[k + 1].time));
        }
        for (const Cfg &c : cfgs) {
            SCOPED_TRACE(testing::Message() << "nne " << c.nne << " span " << c.span << " sr " << int(c.sr));
            RocState *rs = f.curvestate();
            RocState *rm = mids.empty() ? nullptr : f.state(mids);
            std::vector<double> om(mids.size());
            int rc = rocfix::trapped([&] { return zknnsweep(rs, 0, c.nne, c.span, c.sr, 2, nullptr); });
            int rcm = rocfix::trapped([&] { return rm ? zknnsweep(rm, 0, c.nne, c.span, c.sr, 0, om.data()) : 0; });
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(rcm, 0);
            int32_t tpos = -1;
            for (int32_t k = 0; k < rs->lay.nblk; ++k) {
                ++tpos;
                const TimeNode &tn = rs->lay.timenodes[k];
                if (!tn.cells) continue;
                std::vector<std::pair<double, double>> lp;
                double lit = litknn(rs, 0, tn.time, c.nne, c.span, c.sr, &lp);
                double want = lit > 0.0 ? lit : zmissval();
                EXPECT_TRUE(same(static_cast<AucCell *>(tn.cells)[0].est, want, 1e-12)) << "t=" << tn.time << " got " << static_cast<AucCell *>(tn.cells)[0].est << " want " << want;
                auto pts = points(rs, tpos);
                ASSERT_EQ(pts.size(), lp.size());
                for (size_t i = 0; i < pts.size(); ++i) {
                    EXPECT_TRUE(same(pts[i]->sens, lp[i].first, 1e-12)) << "t=" << tn.time << " i=" << i;
                    EXPECT_TRUE(same(pts[i]->spcf, lp[i].second, 1e-12)) << "t=" << tn.time << " i=" << i;
                }
                ++compared;
            }
            for (size_t p = 0; p < mids.size(); ++p) {
                std::vector<std::pair<double, double>> lp;
                double lit = litknn(rm, 0, mids[p], c.nne, c.span, c.sr, &lp);
                EXPECT_TRUE(same(om[p], lit, 1e-12)) << "t=" << mids[p] << " got " << om[p] << " want " << lit;
                AucCall ac{};
                ac.state = rm;
                ac.col = 0;
                ac.time = mids[p];
                ac.nne = c.nne;
                ac.span = c.span;
                ac.spanround = c.sr;
                zaucknn(&ac);
                EXPECT_TRUE(same(ac.result, lit, 1e-12)) << "zaucknn t=" << mids[p];
                ++compared;
            }
        }
        f.teardown();
    }
    EXPECT_GT(compared, 3000);
}

// The estimator through its slot: every column, cells positive or missing.
TEST_F(Knn, EstimatorFillsEveryColumn)
{
    loadref(*this, "lung.csv", {"ph_karno", "wt_loss"});
    RocState *rs = state({180.0, 365.0, 540.0}, ROCE_AUC_KMNNE);
    rs->nne = 1;
    rs->span = 0.05;
    ASSERT_EQ(zrocknn(&mi, rs), 0);
    for (double t : {180.0, 365.0, 540.0})
        for (int32_t i = 0; i < 2; ++i) {
            const AucCell &c = cell(rs, t, i);
            EXPECT_TRUE(std::isnan(c.est) || c.est > 0.0);
            EXPECT_FALSE(std::isnan(c.est)) << t << " " << i;
        }
    RocState *none = base(ROCE_AUC_KMNNE);
    none->nsrc = 0;
    EXPECT_NE(zrocknn(&mi, none), 0);
}

}  // namespace
