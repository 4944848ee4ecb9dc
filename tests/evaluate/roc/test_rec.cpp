// The Recursive estimator on real evaluation files: the fixture's AUC by
// hand, the literal unit-by-unit routine (trees as plain per-rank counts,
// the ROC-point masses per unit over every value) against the sweep on
// random small sets at and between event times with every floating-point
// trap armed, the pair share without censoring, S(t) = 0, blocks of
// frequency 0 as time points, and the differences.
#include <gtest/gtest.h>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "evaluate/roc/ziauc.h"
#include "evaluate/roc/zrec.h"
#include "evaluate/zblock.h"
#include "tests/evaluate/roc/rocfix.h"
#include "tests/evaluate/roc/roclit.h"

namespace {

using rocfix::RocFix;
using rocfix::same;

struct Rec : ::testing::Test, RocFix {
    void SetUp() override { setup(); }
    void TearDown() override { teardown(); }
};

std::vector<std::array<double, 3>> fixrecs(std::vector<double> *x)
{
    auto c = hx::readcsv(std::string(KV_REFDIR) + "/fixture10.csv");
    std::vector<std::array<double, 3>> recs;
    for (size_t i = 0; i < c["time"].size(); ++i) recs.push_back({c["time"][i], c["status"][i], c["f"][i]});
    *x = c["x"];
    return recs;
}

// A RocState of code 10 over requested times with CurvePt arrays (one entry per time).
RocState *curvereq(RocFix &f, const std::vector<double> &times)
{
    RocState *rs = f.state(times, ROCE_CURVE_REC);
    rs->curves = 1;
    const size_t nt = times.size();
    RqAvlTree *t = rs->leveltrees[0];
    for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln; ln = static_cast<LevelNode *>(t->next(ln))) {
        auto *pts = static_cast<CurvePt *>(rs->pool->alloc(rs->pool, sizeof(CurvePt) * nt, ALLOCF_ZFILL2));
        for (size_t k = 0; k < nt; ++k) pts[k] = CurvePt{zmissval(), zmissval()};
        ln->points = pts;
    }
    return rs;
}

using roclit::LitOut;
using roclit::litrec;

// Compares the sweep's cells (and points) with the literal routine.
void compare(RocState *rs, const LitOut &lit, bool curves, int *compared, double tol = 1e-12)
{
    RqAvlTree *tt = zrocpoints(rs);
    size_t q = 0;
    int32_t tpos = -1;
    for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd)) {
        ++tpos;
        auto *tn = static_cast<TimeNode *>(nd);
        if (!tn->cells) continue;
        const double got = static_cast<AucCell *>(tn->cells)[0].est;
        EXPECT_TRUE(same(got, lit.auc[q], tol)) << "t=" << tn->time << " got " << got << " want " << lit.auc[q];
        if (curves) {
            auto pts = RocFix::points(rs, tpos);
            ASSERT_EQ(pts.size(), lit.pts[q].size());
            for (size_t i = 0; i < pts.size(); ++i) {
                EXPECT_TRUE(same(pts[i]->sens, lit.pts[q][i].first, tol)) << "t=" << tn->time << " i=" << i;
                EXPECT_TRUE(same(pts[i]->spcf, lit.pts[q][i].second, tol)) << "t=" << tn->time << " i=" << i;
            }
        }
        ++q;
        ++*compared;
    }
}

// The fixture at t = 1 and t = 2 by hand (NOTES.md): AUC(1) = 1, AUC(2) =
// 36/49 (the earlier cases in Kaplan-Meier mass); the ROC points at t = 2
// and at t = 3.5, after the censored-only block of t = 3: sensitivity the
// jump mass above the cutoff over 9/22, specificity the share of the known
// controls at or below it (seven at t = 2, six at t = 3.5).
TEST_F(Rec, FixtureByHand)
{
    std::vector<double> x;
    auto recs = fixrecs(&x);
    load(recs, {x}, {"x"});
    RocState *rs = state({1.0, 2.0}, ROCE_AUC_REC);
    ASSERT_EQ(zrocrec(&mi, rs), 0);
    EXPECT_NEAR(cell(rs, 1.0, 0).est, 1.0, 1e-15);
    EXPECT_NEAR(cell(rs, 2.0, 0).est, 36.0 / 49.0, 1e-15);

    RocState *rc = curvereq(*this, {2.0, 3.5});
    ASSERT_EQ(zrocrec(&mi, rc), 0);
    EXPECT_NEAR(cell(rc, 3.5, 0).est, 36.0 / 49.0, 1e-15);
    // Values ascending: -1.0, 0.1, 0.2, 0.5, 0.8, 0.9, 1.5, 2.0.
    const double sens[] = {1, 1, 1, 8.0 / 21, 8.0 / 21, 8.0 / 21, 11.0 / 63, 0};
    const double sp2[] = {1.0 / 7, 3.0 / 7, 4.0 / 7, 5.0 / 7, 6.0 / 7, 1, 1, 1};
    const double sp35[] = {1.0 / 6, 3.0 / 6, 4.0 / 6, 5.0 / 6, 5.0 / 6, 1, 1, 1};
    for (int k = 0; k < 2; ++k) {
        auto pts = points(rc, k);
        ASSERT_EQ(pts.size(), 8u);
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_NEAR(pts[i]->sens, sens[i], 1e-15) << k << " " << i;
            EXPECT_NEAR(pts[i]->spcf, (k == 0 ? sp2 : sp35)[i], 1e-15) << k << " " << i;
        }
        EXPECT_EQ(pts[7]->spcf, 1.0);   // no residue: 1 - specificity is 0
        EXPECT_EQ(pts[7]->sens, 0.0);
    }
}

// An AUC of 0 is missing, not a rounding above 0 (nine records, three
// predictor values a < c < b). By hand, N = 9: the events at 0, 1 and the
// first at 2 are of the lowest value with no earlier case above them, so
// they add nothing; the second at 2 (value c, S_old = 5/9, p = 1/3) gains
// (2/3)(5/9)(1/2) (5/27) = 25/729 (one of the two at risk below it), and S(2)
// = 10/27: AUC(2) = (25/729) / ((17/27)(10/27)) = 5/34. At 3.5 (value a,
// S_old = 10/27, p = 1/2) the case c above it, mass 5/27 of 17/27, loses
// (17/27)(5/17) (5/27) = 25/729: acc is 0 and AUC(3.5) missing (the only
// control is b, above every case). Summed in floating point the two 25/729
// left 4.6e-17, an AUC of 4.6e-17 that the integrated AUC took with its
// mass (0.098 for 5/34). The integrated AUC is AUC(2) alone, the one
// defined (0 and 1: no case above a control; 4.5: S = 0).
TEST_F(Rec, AnAucOfZeroIsMissingNotARounding)
{
    const std::vector<std::array<double, 3>> recs = {{1, 1, 1},   {4.5, 1, 1}, {1, 0, 1}, {2, 1, 1}, {0.5, 0, 1},
                                                     {2, 1, 1},   {3.5, 1, 1}, {0, 1, 1}, {0, 0, 1}};
    const std::vector<double> x = {-1.4, 1.05, 0.35, -1.4, 0.35, 0.35, -1.4, -1.4, 1.05};
    load(recs, {x}, {"x"});
    RocState *rs = allstate(ROCE_AUC_REC);
    ASSERT_EQ(zrocrec(&mi, rs), 0);
    EXPECT_TRUE(std::isnan(cell(rs, 0.0, 0).est));
    EXPECT_TRUE(std::isnan(cell(rs, 1.0, 0).est));
    EXPECT_NEAR(cell(rs, 2.0, 0).est, 5.0 / 34.0, 1e-15);
    EXPECT_TRUE(std::isnan(cell(rs, 3.5, 0).est)) << cell(rs, 3.5, 0).est;
    EXPECT_TRUE(std::isnan(cell(rs, 4.5, 0).est));
    EXPECT_NEAR(ziauc(rs->timetree, 0, rs->lay.totfreq, DBL_MAX), 5.0 / 34.0, 1e-15);
}

// Whether acc is above 0 is read from its pairs, not from a tolerance on
// its terms: on three records, or each of frequency 2000 (taken in closed
// form, whose rounding differs). By hand, records (time, status, x)
// (1, 1, 1), (3, 1, 0), (6, 0, 2): at t = 1 the case x = 1 is above one of
// its two controls, AUC 1/2; at t = 3 the case x = 0 takes back the
// earlier case's pair with it, acc = 1/9 - 1/9, and both cases are below
// the one control: missing, at t = 3 and 4. With a censoring at t = 2
// above the cases: AUC(1) = 1/3, acc(3) = 1/16 - 3/32 < 0, missing.
TEST_F(Rec, AnAucOfZeroIsReadFromThePairs)
{
    struct Case {
        const char *what;
        std::vector<std::array<double, 3>> recs;
        std::vector<double> x;
        double auc1;
    } cases[] = {
        {"three records", {{1, 1, 1}, {3, 1, 1}, {6, 0, 1}}, {1, 0, 2}, 0.5},
        {"of frequency 2000", {{1, 1, 2000}, {3, 1, 2000}, {6, 0, 2000}}, {1, 0, 2}, 0.5},
        {"a censoring above the cases", {{1, 1, 1}, {3, 1, 1}, {6, 0, 1}, {2, 0, 1}}, {1, 0, 2, 3}, 1.0 / 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RocFix f;
        f.setup();
        f.load(c.recs, {c.x}, {"x"});
        RocState *rs = f.state({1.0, 3.0, 4.0}, ROCE_AUC_REC);
        ASSERT_EQ(zrocrec(&f.mi, rs), 0);
        EXPECT_NEAR(RocFix::cell(rs, 1.0, 0).est, c.auc1, 1e-15);
        EXPECT_TRUE(std::isnan(RocFix::cell(rs, 3.0, 0).est)) << RocFix::cell(rs, 3.0, 0).est;
        EXPECT_TRUE(std::isnan(RocFix::cell(rs, 4.0, 0).est)) << RocFix::cell(rs, 4.0, 0).est;
        f.teardown();
    }
}

// A pair kept (a case above a unit still at risk) does not make acc
// positive: a pair taken back after a censoring nets below 0 and can cancel
// it. Records (time, status, x): (0.5, 1, -1), (3, 1, -1.5), (5.5, 0, -1),
// (0, 0, -0.5), (0, 1, -0.5), (0.5, 1, -2), (0, 1, -1.5). Worked in
// fractions, unit by unit (events before the censoring at a time): at 0
// acc = 5/49, S = 5/7, AUC 1/2; at 0.5 acc = 45/784, S = 5/14, AUC 1/4; at 3
// the case x = -0.5 (jump 1/7) keeps 1/28 with the control x = -1 (its mass
// 1/7 less the 3/28 the cases below it took back at 5/28 each after the
// censoring at 0) and the case x = -1.5 (jump 1/7) nets -1/28 with the case
// x = -2: acc = 0, missing (the sum left 1e-16, an AUC of 5.2e-16). The
// integrated AUC leaves out t = 3: (1/2 2/7 + 1/4 5/14) / (2/7 + 5/14) =
// 13/36, where the rounding gave 6.5/23.
TEST_F(Rec, AKeptPairCancelledExactlyIsAnAucOfZero)
{
    const std::vector<std::array<double, 3>> recs = {{0.5, 1, 1}, {3, 1, 1}, {5.5, 0, 1}, {0, 0, 1},
                                                     {0, 1, 1},   {0.5, 1, 1}, {0, 1, 1}};
    const std::vector<double> x = {-1, -1.5, -1, -0.5, -0.5, -2, -1.5};
    load(recs, {x}, {"x"});
    RocState *rs = allstate(ROCE_AUC_REC);
    ASSERT_EQ(zrocrec(&mi, rs), 0);
    EXPECT_NEAR(cell(rs, 0.0, 0).est, 0.5, 1e-15);
    EXPECT_NEAR(cell(rs, 0.5, 0).est, 0.25, 1e-15);
    EXPECT_TRUE(std::isnan(cell(rs, 3.0, 0).est)) << cell(rs, 3.0, 0).est;
    EXPECT_NEAR(ziauc(rs->timetree, 0, rs->lay.totfreq, DBL_MAX), 13.0 / 36.0, 1e-15);
    int compared = 0;
    compare(rs, litrec(rs, 0), false, &compared);
    EXPECT_GT(compared, 0);
}

// S(7) = 0: the AUC and the ROC points of t = 7 are missing, t = 2's are not;
// no trap fires.
TEST_F(Rec, ZeroSurvivalIsMissing)
{
    std::vector<double> x;
    auto recs = fixrecs(&x);
    load(recs, {x}, {"x"});
    RocState *rs = curvereq(*this, {2.0, 7.0});
    int rc = rocfix::trapped([&] { return zrocrec(&mi, rs); });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(std::isnan(cell(rs, 7.0, 0).est));
    for (auto &pt : points(rs, 1)) {
        EXPECT_TRUE(std::isnan(pt->sens));
        EXPECT_TRUE(std::isnan(pt->spcf));
    }
    EXPECT_NEAR(cell(rs, 2.0, 0).est, 36.0 / 49.0, 1e-14);
    for (auto &pt : points(rs, 0)) EXPECT_FALSE(std::isnan(pt->sens) || std::isnan(pt->spcf));
    int compared = 0;
    compare(rs, litrec(rs, 0), true, &compared);
    EXPECT_EQ(compared, 2);
}

// Records of frequency 0: a block of its own between events (t = 3.5, which
// is the values' block of t = 3 and 3.5), a new largest value and a later
// time. Every time point on and after that block keeps the values of the
// set without them, ROC points included.
TEST_F(Rec, FrequencyZeroBlocks)
{
    std::vector<double> x;
    auto recs = fixrecs(&x);
    RocFix a, b;
    a.setup();
    a.load(recs, {x}, {"x"});
    recs.push_back({3.5, 1.0, 0.0});
    x.push_back(0.7);
    recs.push_back({3.5, 0.0, 0.0});
    x.push_back(0.5);
    recs.push_back({9.0, 1.0, 0.0});
    x.push_back(40.0);
    b.setup();
    b.load(recs, {x}, {"x"});
    const std::vector<double> times = {2.0, 3.0, 3.5, 3.7, 4.0, 5.0, 6.5};
    RocState *ra = curvereq(a, times), *rb = curvereq(b, times);
    ASSERT_EQ(zrocrec(&a.mi, ra), 0);
    ASSERT_EQ(zrocrec(&b.mi, rb), 0);
    for (size_t p = 0; p < times.size(); ++p) {
        const double t = times[p];
        const double va = RocFix::cell(ra, t, 0).est, vb = RocFix::cell(rb, t, 0).est;
        EXPECT_FALSE(std::isnan(vb)) << "t=" << t;
        EXPECT_TRUE(same(vb, va, 1e-13)) << "t=" << t;
        auto pa = RocFix::points(ra, int32_t(p));
        std::vector<double> xa, xb;
        RqAvlTree *ta = ra->leveltrees[0], *tb = rb->leveltrees[0];
        for (auto *l = static_cast<LevelNode *>(ta->first(&ta->root)); l; l = static_cast<LevelNode *>(ta->next(l))) xa.push_back(l->key);
        for (auto *l = static_cast<LevelNode *>(tb->first(&tb->root)); l; l = static_cast<LevelNode *>(tb->next(l))) xb.push_back(l->key);
        auto pb = RocFix::points(rb, int32_t(p));
        for (size_t i = 0; i < xa.size(); ++i)
            for (size_t j = 0; j < xb.size(); ++j) {
                if (xa[i] != xb[j]) continue;
                EXPECT_TRUE(same(pb[j]->sens, pa[i]->sens, 1e-13)) << "t=" << t << " x=" << xa[i];
                EXPECT_TRUE(same(pb[j]->spcf, pa[i]->spcf, 1e-13)) << "t=" << t << " x=" << xa[i];
            }
    }
    int compared = 0;
    compare(rb, litrec(rb, 0), true, &compared);
    EXPECT_EQ(compared, int(times.size()));
    a.teardown();
    b.teardown();
}

// The sweep against the literal routine on 160 random small sets: tied
// times and values, censored records at, between and before events,
// frequencies 0 to 3, one value; every event time (with ROC points) and
// times between blocks; no trap fires.
TEST_F(Rec, SweepAgainstLiteral)
{
    const unsigned seed = 20261217;
    std::mt19937 g(seed);
    int compared = 0;
    for (int set = 0; set < 160; ++set) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " set " << set);
        std::vector<std::array<double, 3>> recs;
        std::vector<double> x;
        rocfix::randomset(g, &recs, &x);
        RocFix f;
        f.setup();
        f.load(recs, {x}, {"x"});
        std::vector<double> times;
        for (int32_t k = 0; k < f.ec->lay.nblk; ++k) {
            times.push_back(f.ec->lay.timenodes[k].time);
            if (k + 1 < f.ec->lay.nblk) times.push_back(0.5 * (f.ec->lay.timenodes[k].time + f.ec->lay.timenodes[k + 1].time));
        }
        // One state at a time: the CurvePt arrays hang on the shared LevelNodes.
        for (int pass = 0; pass < 2; ++pass) {
            RocState *rs = pass == 0 ? f.curvestate() : curvereq(f, times);
            rs->code = ROCE_CURVE_REC;
            int rc = rocfix::trapped([&] { return zrecsweep(rs, 0, 1); });
            ASSERT_EQ(rc, 0);
            compare(rs, litrec(rs, 0), true, &compared);
        }
        f.teardown();
    }
    EXPECT_GT(compared, 1500);
}

// Records of more than 1024 units are taken in closed form: the random sets
// with every frequency f as 700 f + 400 (so f = 2 and 3 exceed 1024, f = 1
// does not), against the literal unit-by-unit routine, to 1e-10: its
// product of thousands of factors (1 - 1/n) carries about 1e-12 of
// rounding (set 30's AUC(7.5) is 43/77: the closed form gives it to 1e-16,
// the literal routine to 1.5e-12).
TEST_F(Rec, LargeFrequenciesAgainstLiteral)
{
    const unsigned seed = 20261218;
    std::mt19937 g(seed);
    int compared = 0;
    for (int set = 0; set < 40; ++set) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " set " << set);
        std::vector<std::array<double, 3>> recs;
        std::vector<double> x;
        rocfix::randomset(g, &recs, &x);
        for (auto &r : recs)
            if (r[2] > 0) r[2] = 700 * r[2] + 400;
        RocFix f;
        f.setup();
        f.load(recs, {x}, {"x"});
        RocState *rs = f.curvestate();
        rs->code = ROCE_CURVE_REC;
        int rc = rocfix::trapped([&] { return zrecsweep(rs, 0, 1); });
        ASSERT_EQ(rc, 0);
        compare(rs, litrec(rs, 0), true, &compared, 1e-10);
        f.teardown();
    }
    EXPECT_GT(compared, 100);
}

// Without censoring, AUC(t) is the frequency-weighted share of case-control
// pairs whose case has the larger predictor, ties counting 0.
TEST_F(Rec, PairShareWithoutCensoring)
{
    std::mt19937 g(20261218);
    int compared = 0;
    for (int set = 0; set < 60; ++set) {
        SCOPED_TRACE(set);
        std::vector<std::array<double, 3>> recs;
        std::vector<double> x;
        const int n = 2 + int(g() % 25);
        for (int k = 0; k < n; ++k) {
            recs.push_back({double(1 + g() % 10), 1.0, double(g() % 4)});
            x.push_back(double(g() % 7));
        }
        recs[0][2] = 1.0;
        RocFix f;
        f.setup();
        f.load(recs, {x}, {"x"});
        RocState *rs = f.allstate(ROCE_AUC_REC);
        ASSERT_EQ(zrocrec(&f.mi, rs), 0);
        for (int32_t k = 0; k < rs->lay.nblk; ++k) {
            const TimeNode &tn = rs->lay.timenodes[k];
            if (!tn.cells) continue;
            double num = 0, cf = 0, kf = 0;
            for (int a = 0; a < n; ++a) {
                if (recs[size_t(a)][0] <= tn.time) cf += recs[size_t(a)][2];
                else kf += recs[size_t(a)][2];
                for (int b = 0; b < n; ++b)
                    if (recs[size_t(a)][0] <= tn.time && recs[size_t(b)][0] > tn.time && x[size_t(a)] > x[size_t(b)])
                        num += recs[size_t(a)][2] * recs[size_t(b)][2];
            }
            const double want = cf > 0 && kf > 0 && num > 0 ? num / (cf * kf) : zmissval();
            // A share of 0 is missing, whatever residue the recursion's rounding leaves.
            EXPECT_TRUE(same(static_cast<AucCell *>(tn.cells)[0].est, want, 1e-12))
                << "t=" << tn.time << " got " << static_cast<AucCell *>(tn.cells)[0].est << " want " << want << " " << num << " " << cf << " " << kf;
            ++compared;
        }
        f.teardown();
    }
    EXPECT_GT(compared, 200);
}

// Code 4: pair cell i + k(k+1)/2 = AUC_i - AUC_k of code 0; two identical
// columns give 0.
TEST_F(Rec, Differences)
{
    auto c = hx::readcsv(std::string(KV_REFDIR) + "/lung.csv");
    std::vector<std::array<double, 3>> recs;
    for (size_t i = 0; i < c["time"].size(); ++i) recs.push_back({c["time"][i], c["status"][i], 1.0});
    load(recs, {c["ph_karno"], c["wt_loss"], c["ph_karno"]}, {"ph_karno", "wt_loss", "again"});
    const std::vector<double> times = {180.0, 365.0, 540.0, 883.0};
    RocState *r0 = state(times, ROCE_AUC_REC);
    ASSERT_EQ(zrocrec(&mi, r0), 0);
    std::vector<std::array<double, 3>> auc;
    for (double t : times) auc.push_back({cell(r0, t, 0).est, cell(r0, t, 1).est, cell(r0, t, 2).est});
    RocState *r4 = state(times, ROCE_DIFF_REC);
    ASSERT_EQ(zrocrec(&mi, r4), 0);
    for (size_t p = 0; p < times.size(); ++p) {
        RqAvlTree *tt = zrocpoints(r4);
        auto *tn = static_cast<TimeNode *>(tt->find(&tt->root, &times[p]));
        ASSERT_TRUE(tn && tn->cells);
        const AucCell *pc = static_cast<AucCell *>(tn->cells);
        const auto &a = auc[p];
        for (auto [i, k] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
            const double want = a[size_t(i)] > 0 && a[size_t(k)] > 0 ? a[size_t(i)] - a[size_t(k)] : zmissval();
            EXPECT_TRUE(same(pc[i + k * (k + 1) / 2].est, want, 1e-15)) << "t=" << times[p] << " " << i << "-" << k;
        }
        if (!std::isnan(a[0])) {
            EXPECT_EQ(pc[0 + 2 * 3 / 2].est, 0.0);
        }
    }
}

}  // namespace
