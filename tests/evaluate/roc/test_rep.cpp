// The perturbation resampling of the IPCW AUC(t): the closed-form pair sums
// and case multipliers against the literal weight pass over frequency units
// (zcntadd + zcntdrop), the shifted slots of model columns against the
// literal walk (VELTA, TORVEXA negated, stored sources unshifted), the
// replicate AUCs of both fast paths against the literal replicate path of
// zaucipcw, unit weights of 1, the standard errors of lung and synth2000
// against the reference's influence-function values (B = 2000), lattice
// weights that do not depend on the seed, early stops, one replicate, and
// the AUC differences.
#include <gtest/gtest.h>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "evaluate/roc/zrep.h"
#include "evaluate/zblock.h"
#include "evaluate/zcntree.h"
#include "abi/rqsource.h"
#include "tests/evaluate/roc/rocfix.h"
#include "tests/kvtest.h"

namespace hx {  // tests/evaluate/conc/test_harrell.cpp
std::map<std::string, std::vector<double>> readcsv(const std::string &path);
std::vector<std::map<std::string, std::string>> readrows(const std::string &path);
}  // namespace hx

namespace {

using rocfix::loadref;
using rocfix::RocFix;


// A random small set: tied times and values, censored at and between
// events, frequencies 0-3, sometimes trailing frequency-0 blocks.
void randomset(std::mt19937 &g, RocFix &f, int ncol)
{
    std::vector<std::array<double, 3>> recs;
    std::vector<std::vector<double>> cols(static_cast<size_t>(ncol));
    int n = 3 + int(g() % 20);
    for (int k = 0; k < n; ++k) {
        recs.push_back({double(1 + g() % 7), double(g() % 2), double(g() % 4)});
        for (auto &c : cols) c.push_back(double(g() % 6) * 0.5);
    }
    if (g() % 3 == 0)
        for (int k = 0; k < 2; ++k) {
            recs.push_back({double(20 + k), double(g() % 2), 0.0});
            for (auto &c : cols) c.push_back(double(g() % 7));
        }
    recs[0][2] = 2.0;  // at least two units
    recs[0][1] = 1.0;
    std::vector<std::string> nm;
    for (int i = 0; i < ncol; ++i) nm.push_back(std::string(1, char('a' + i)));
    f.load(recs, cols, nm);
}

// The unit weights of replicate b, by observation index, drawn as the
// resampling draws them: the lattice, or the generator's stream.
std::vector<std::vector<double>> units(const RepWork &rw, bool quasi, int b, RandState *st)
{
    std::vector<std::vector<double>> u(size_t(rw.nrec));
    const double N = rw.nunits;
    std::vector<double> all(static_cast<size_t>(N));
    (void)b;
    if (quasi) {
        all = kv::latticeuniforms(st, int64_t(N));
    } else {
        EXPECT_EQ(zranuni(st, int(all.size()), all.data()), 0);
    }
    size_t q = 0;
    for (int32_t k = 0; k < rw.nrec; ++k)
        for (double i = 0; i < rw.freq[k]; i += 1.0) u[size_t(k)].push_back(-std::log(all[q++]));
    return u;
}

// PairSum(v) by the counting trees over the units.
double pairsum(const std::vector<double> &v, const std::vector<std::vector<double>> &u)
{
    int64_t N = 0;
    std::vector<double *> uw;
    std::vector<double> un;
    for (auto &x : u) {
        N += int64_t(x.size());
        uw.push_back(const_cast<double *>(x.data()));
        un.push_back(double(x.size()));
    }
    std::vector<double> tree(2 * size_t(N) + 2);
    int32_t n = int32_t(u.size());
    return zcntadd(tree.data(), N, n, v.data(), nullptr, uw.data(), un.data()) +
           zcntdrop(tree.data(), N, n, v.data(), nullptr, uw.data(), un.data());
}

// The literal weight pass: censoring values per record with states, one
// pair sum per block.
std::vector<double> litmult(RocState *rs, const std::vector<std::vector<double>> &u, double N)
{
    const int32_t n = rs->lay.nobs;
    std::vector<double> dv(size_t(n), 0.0), mult(size_t(n), 0.0);
    std::vector<int> state(size_t(n), 0);
    ZBlkRd br;
    EXPECT_EQ(zblkopen(&br, &rs->lay, rs->pool), 0);
    double Y = double(rs->lay.totfreq), Yprev = Y, hprev = 0.0;
    for (int32_t k = 0; k < br.nblk; ++k) {
        EXPECT_EQ(zblkread(&br, k), 0);
        double h = Y > 0.0 ? zblkcfreq(&br) / Y : 0.0;
        for (int32_t j = 0; j < n; ++j) {
            if (state[size_t(j)] == 1) continue;
            if (Yprev > 0.0) dv[size_t(j)] += -hprev * N / Yprev;
            if (state[size_t(j)] == 2) state[size_t(j)] = 1;
        }
        double S = pairsum(dv, u) / (N * (N - 1.0));
        for (int32_t j = 0; j < zblkcount(&br); ++j) {
            int32_t o = zblkidx(&br, j);
            bool ev = zblkstat(&br, j) == 1;
            mult[size_t(o)] = ev ? 1.0 / (1.0 - S) : 0.0;
            if (!ev && Y > 0.0) dv[size_t(o)] += (N / Y) * (1.0 - h);
            state[size_t(o)] = ev ? 2 : 1;
        }
        Yprev = Y;
        hprev = h;
        Y -= zblkfreq(&br);
    }
    zblkclose(&br);
    return mult;
}

struct Rep : ::testing::Test, RocFix {
    void SetUp() override { setup(); }
    void TearDown() override
    {
        zrocfailat = -1;
        teardown();
    }
};

// The closed forms against the literal sums over units: PairSum = Xi sum v a
// - sum v b for random v; the case multipliers of three replicates, by the
// generator (seed 2147483646 folded into its range) and by the lattice.
TEST_F(Rep, MultipliersAgainstTheLiteralPass)
{
    std::mt19937 g(515);
    int compared = 0;
    for (int set = 0; set < 60; ++set) {
        SCOPED_TRACE(set);
        RocFix f;
        f.setup();
        randomset(g, f, 1);
        RocState *rs = f.allstate();
        rs->seed = set % 2 ? 2147483646 : int32_t(1 + g() % 1000);
        rs->quasi = uint8_t(set % 3 == 0);
        ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
        RepWork rw{};
        ASSERT_EQ(zrocrini(rs, &rw), 0);
        RandState st{};
        zraninit(&st, zranfold(rs->seed));
        for (int b = 0; b < 3; ++b) {
            rw.b = b;
            auto u = units(rw, rs->quasi, b, &st);
            ASSERT_EQ(zrocwgt(rs, &rw), 0);
            double Xi = 0.0;
            for (int32_t k = 0; k < rw.nrec; ++k) {
                double a = 0.0;
                for (double x : u[size_t(k)]) a += x;
                EXPECT_NEAR(rw.usum[k], a, 1e-12 * (1.0 + a));
                Xi += rw.usum[k];
            }
            std::vector<double> v(size_t(rw.nrec));
            for (double &x : v) x = double(int(g() % 9)) - 4.0;
            double closed = 0.0;
            for (int32_t k = 0; k < rw.nrec; ++k) closed += v[size_t(k)] * (Xi * rw.usum[k] - rw.usq[k]);
            double lit = pairsum(v, u);
            EXPECT_NEAR(closed, lit, 1e-12 * (1.0 + std::fabs(lit)));
            auto want = litmult(rs, u, rw.nunits);
            for (int32_t k = 0; k < rw.nrec; ++k)
                EXPECT_NEAR(rw.mult[k], want[size_t(k)], 1e-12 * (1.0 + std::fabs(want[size_t(k)]))) << k;
            ++compared;
        }
        zrocrfree(rs, &rw);
        f.teardown();
    }
    EXPECT_EQ(compared, 180);
}

// Unit weights all 1: S = 0 (the censoring values sum to 0 over the data),
// every multiplier 1, and a data-variable column's replicate AUC is its
// estimate at every event time, by both fast paths.
TEST_F(Rep, UnitWeightsOfOneGiveTheEstimate)
{
    std::mt19937 g(99);
    for (int set = 0; set < 40; ++set) {
        SCOPED_TRACE(set);
        RocFix f;
        f.setup();
        randomset(g, f, 2);
        RocState *rs = f.allstate();
        rs->seed = 5;
        ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
        for (int32_t i = 0; i < rs->nsrc; ++i) ASSERT_EQ(zrocsweep(rs, i, rs->ipcw, 0, nullptr), 0);
        RepWork rw{};
        ASSERT_EQ(zrocrini(rs, &rw), 0);
        for (int32_t k = 0; k < rw.nrec; ++k) rw.usum[k] = rw.usq[k] = rw.freq[k];
        ASSERT_EQ(zrocmult(rs, &rw), 0);
        for (int32_t k = 0; k < rw.nrec; ++k)
            if (rs->ipcw[k] > 0.0) {
                EXPECT_NEAR(rw.mult[k], 1.0, 1e-12);
            }
        for (int how = 1; how <= 2; ++how) {
            rw.how = how;
            for (int32_t i = 0; i < rs->nsrc; ++i) {
                zrocrepauc(rs, &rw, i);
                for (int32_t t = 0; t < rw.npts; ++t) {
                    double est = static_cast<AucCell *>(rw.pts[t].node->cells)[i].est;
                    double got = rw.auc[int64_t(i) * rw.npts + t];
                    if (std::isnan(est)) EXPECT_TRUE(std::isnan(got));
                    else EXPECT_NEAR(got, est, 1e-12) << "how " << how << " t " << rw.pts[t].time;
                }
            }
        }
        zrocrfree(rs, &rw);
        f.teardown();
    }
}

// A model source over column 1 of the set (p = 2 design columns).
struct Model {
    ModelDesign md{};
    DesignCtx dc{};
    PredSource ps{};
    std::vector<double> rows, infl;
    void make(std::mt19937 &g, int32_t n, int32_t col, int32_t type, bool stored)
    {
        md.ncols = 2;
        dc.design = &md;
        ps.dctx = &dc;
        ps.column = col;
        ps.type = type;
        ps.stored = uint8_t(stored);
        rows.resize(size_t(2 * n));
        infl.resize(size_t(2 * n));
        std::uniform_real_distribution<double> ud(-1.0, 1.0);
        for (double &x : rows) x = std::floor(ud(g) * 3.0);
        for (double &x : infl) x = 5.0 * ud(g);
        ps.rows = rows.data();
        ps.infl = infl.data();
    }
};

// Shifts: the ranks of the shifted values against the order of x + the
// literal shift (PairSum(column j of the influence rows)/(N(N - 1)) times
// the design row, negated for TORVEXA); a stored source is never shifted;
// then both fast paths against the literal replicate AUC at every event
// time, traps armed for the weights.
TEST_F(Rep, ShiftsAndReplicateAucsAgainstTheLiteral)
{
    std::mt19937 g(4242);
    int compared = 0, walked = 0;
    for (int set = 0; set < 80; ++set) {
        SCOPED_TRACE(set);
        RocFix f;
        f.setup();
        randomset(g, f, 3);
        Model mv, mt, ms;
        const int32_t n = f.ec->lay.nobs;
        mv.make(g, n, 1, SRC_VELTA, false);
        mt.make(g, n, 2, SRC_TORVEXA, false);
        ms.make(g, n, 0, SRC_VELTA, true);
        mv.ps.next = &mt.ps;
        mt.ps.next = &ms.ps;
        f.mi.srchead = &mv.ps;
        RocState *rs = f.allstate();
        rs->seed = int32_t(1 + g() % 100000);
        rs->quasi = uint8_t(set % 4 == 0);
        ASSERT_EQ(zrocgwt(rs, rs->ipcw), 0);
        RepWork rw{};
        ASSERT_EQ(zrocrini(rs, &rw), 0);
        EXPECT_EQ(rw.modelcol[0], 0);
        EXPECT_EQ(rw.modelcol[1], 1);
        EXPECT_EQ(rw.modelcol[2], 1);
        EXPECT_EQ(rw.slot[0], nullptr);
        RandState st{};
        zraninit(&st, zranfold(rs->seed));
        for (int b = 0; b < 2; ++b) {
            rw.b = b;
            auto u = units(rw, rs->quasi, b, &st);
            std::fenv_t env;
            std::feholdexcept(&env);
            feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
            int rc = zrocwgt(rs, &rw);
            int rc2 = rc == 0 ? zrocrep(rs, &rw) : rc;
            fedisableexcept(FE_ALL_EXCEPT);
            std::fesetenv(&env);
            if (rc != 0) continue;  // 1 - S <= 0 on a tiny set: the replicate stops
            ASSERT_EQ(rc2, 0);
            const double N = rw.nunits;
            for (Model *md : {&mv, &mt}) {
                const int32_t c = md->ps.column;
                std::vector<double> e(2);
                for (int j = 0; j < 2; ++j) {
                    std::vector<double> col(static_cast<size_t>(n));
                    for (int32_t k = 0; k < n; ++k) col[size_t(k)] = md->infl[size_t(2 * k + j)];
                    e[size_t(j)] = pairsum(col, u) / (N * (N - 1.0));
                }
                std::vector<double> vals;
                RqAvlTree *t = rs->leveltrees[c];
                for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln; ln = static_cast<LevelNode *>(t->next(ln)))
                    vals.push_back(ln->key);
                std::vector<std::pair<double, int32_t>> xs;   // (x + delta, observation)
                for (int32_t p = 0; p < n; ++p) {
                    int32_t o = rw.obs[p];
                    double d = e[0] * md->rows[size_t(2 * o)] + e[1] * md->rows[size_t(2 * o + 1)];
                    if (md->ps.type == SRC_TORVEXA) d = -d;
                    xs.push_back({vals[size_t(rw.rank[int64_t(c) * n + p])] + d, o});
                }
                std::sort(xs.begin(), xs.end());
                int32_t distinct = 1;
                for (size_t q = 1; q < xs.size(); ++q) {
                    int32_t s0 = rw.slot[c][xs[q - 1].second], s1 = rw.slot[c][xs[q].second];
                    double gap = xs[q].first - xs[q - 1].first;
                    if (gap > 1e-9) {
                        EXPECT_EQ(s1, s0 + 1) << "col " << c;
                        ++distinct;
                    } else if (gap == 0.0) {
                        EXPECT_EQ(s1, s0) << "col " << c;
                    }
                }
                if (distinct == rw.nl[c]) ++compared;
                EXPECT_EQ(rw.slot[c][xs.front().second], 0);
                EXPECT_EQ(rw.slot[c][xs.back().second], rw.nl[c] - 1);
            }
            for (int how = 1; how <= 2; ++how) {
                rw.how = how;
                for (int32_t i = 0; i < rs->nsrc; ++i) {
                    zrocrepauc(rs, &rw, i);
                    for (int32_t t = 0; t < rw.npts; ++t) {
                        AucCall ac{};
                        ac.state = rs;
                        ac.rep = &rw;
                        ac.col = i;
                        ac.tree = rs->leveltrees[i];
                        ac.time = rw.pts[t].time;
                        zaucipcw(&ac);
                        double got = rw.auc[int64_t(i) * rw.npts + t];
                        if (std::isnan(ac.result)) EXPECT_TRUE(std::isnan(got));
                        else EXPECT_NEAR(got, ac.result, 1e-12) << "how " << how << " col " << i << " t " << ac.time;
                        ++compared;
                    }
                }
            }
            // A shifted column's per-point AUCs from its sorted values equal,
            // bit for bit, those of the per-slot passes over the positions
            // (the form before the walk, reached without the sorted values).
            rw.how = 1;
            for (int32_t i = 1; i <= 2; ++i) {
                zrocrepauc(rs, &rw, i);
                std::vector<double> walk(rw.auc + int64_t(i) * rw.npts, rw.auc + int64_t(i + 1) * rw.npts);
                const ZValKey *keep = rw.ssorted[i];
                rw.ssorted[i] = nullptr;
                zrocrepauc(rs, &rw, i);
                rw.ssorted[i] = keep;
                EXPECT_EQ(std::memcmp(walk.data(), rw.auc + int64_t(i) * rw.npts, walk.size() * sizeof(double)), 0)
                    << "col " << i;
                ++walked;
            }
        }
        zrocrfree(rs, &rw);
        f.mi.srchead = nullptr;
        f.teardown();
    }
    EXPECT_GT(compared, 1000);
    EXPECT_GT(walked, 100);
}

// The standard-error step on hand sums: B = 4 values 0.5, 0.7, 0.6, 0.8:
// variance 1/60; a constant gives 0, so missing; B = 1 missing.
TEST_F(Rep, StandardErrorStep)
{
    loadref(*this, "fixture10.csv", {"x"});
    RocState *rs = state({2.0, 4.0});
    AucCell &a = cell(rs, 2.0, 0), &b = cell(rs, 4.0, 0);
    a.sum = 2.6;
    a.sumsq = 0.25 + 0.49 + 0.36 + 0.64;
    b.sum = 2.0;
    b.sumsq = 1.0;
    AucCall ac{};
    zrocse(rs, &ac, 4);
    EXPECT_NEAR(a.sumsq, std::sqrt(1.0 / 60.0), 1e-12);
    EXPECT_TRUE(std::isnan(b.sumsq));
    a.sum = 0.5;
    a.sumsq = 0.25;
    zrocse(rs, &ac, 1);
    EXPECT_TRUE(std::isnan(a.sumsq));
}

// Replicates that gave a cell no value are not in its variance: of B = 5,
// t = 2 was given 0.5, 0.7, 0.6 (k = 3: mean 0.6, variance 0.02 / 2, SE
// 0.1, where dividing by B would give sqrt(0.452 / 4)); t = 4 one value
// (k = 1): missing though B is 5.
TEST_F(Rep, StandardErrorCountsTheValuesAdded)
{
    loadref(*this, "fixture10.csv", {"x"});
    RocState *rs = state({2.0, 4.0});
    AucCell &a = cell(rs, 2.0, 0), &b = cell(rs, 4.0, 0);
    a.sum = 1.8;
    a.sumsq = 0.25 + 0.49 + 0.36;
    b.sum = 0.7;
    b.sumsq = 0.49;
    double cnt[2] = {3.0, 1.0};
    RepWork rw{};
    rw.cnt = cnt;
    rw.npts = 2;
    AucCall ac{};
    ac.rep = &rw;
    zrocse(rs, &ac, 5);
    EXPECT_NEAR(a.sumsq, 0.1, 1e-12);
    EXPECT_TRUE(std::isnan(b.sumsq));
}

// The request driver around the resampling.
struct RepRun : Rep {
    AnalysisReq req{};
    std::vector<double> times;
    void SetUp() override
    {
        Rep::SetUp();
        req.kind = REQ_AUC;
        req.method = ROC_IPCW;
        req.aucgrp = 1;
        req.clim = 1;
        req.reps = 50;
        req.alpha = 0.05;
        req.seed = 11;
        req.tlimit = std::numeric_limits<double>::max();
    }
    void settimes(const std::vector<double> &t)
    {
        times = t;
        req.ntimes = int32_t(times.size());
        req.times = times.data();
    }
    static int count(int id) { return rocfix::msgcount(id); }
    // Rows of the last table: (estimate, time, se, upper, lower).
    std::vector<std::vector<double>> rows()
    {
        std::vector<std::vector<double>> r;
        auto tabs = sh::out_tables();
        if (tabs.empty()) return r;
        for (auto &row : tabs.back().rows) {
            std::vector<double> v;
            for (int k = 0; k < 5 && k < int(row.size()); ++k) v.push_back(row[size_t(k)].d);
            r.push_back(v);
        }
        return r;
    }
};

// B = 2000: the standard errors of the reference's predictors, given as
// data variables, lie within 10% of the influence-function values
// (se_score); the Monte Carlo error of B = 2000 is about 1.6%.
TEST_F(RepRun, ReferenceStandardErrors)
{
    auto exp = hx::readrows(std::string(KV_REFDIR) + "/expected_auc_ipcw.csv");
    const std::map<std::string, std::pair<std::string, std::vector<std::string>>> sets = {
        {"lung", {"lung.csv", {"lp_breslow", "age", "ph_ecog", "ph_karno", "wt_loss"}}},
        {"synth2000", {"synth2000.csv", {"x1", "x2"}}},
    };
    int seen = 0;
    for (const auto &[name, spcf] : sets) {
        SCOPED_TRACE(name);
        Rep::TearDown();
        Rep::SetUp();
        loadref(*this, spcf.first, spcf.second);
        std::vector<double> t;
        for (auto &e : exp)
            if (e["dataset"] == name && e["predictor"] == spcf.second[0]) t.push_back(std::stod(e["time"]));
        settimes(t);
        req.reps = 2000;
        ASSERT_EQ(zroc(&mi, &req), 0);
        auto r = rows();
        ASSERT_EQ(r.size(), spcf.second.size() * t.size());
        for (size_t i = 0; i < spcf.second.size(); ++i)
            for (size_t k = 0; k < t.size(); ++k) {
                const auto &row = r[i * t.size() + k];
                for (auto &e : exp) {
                    if (e["dataset"] != name || e["predictor"] != spcf.second[i] || std::stod(e["time"]) != row[1]) continue;
                    double want = std::stod(e["se_score"]);
                    EXPECT_NEAR(row[2], want, 0.10 * want) << spcf.second[i] << " t=" << row[1];
                    ++seen;
                }
            }
    }
    EXPECT_EQ(seen, 5 * 3 + 2 * 3);
}

// Lattice weights follow the seed: the same seed gives the same standard
// errors, another seed other ones (each replicate draws its shift and its
// order of the grid points from the generator).
TEST_F(RepRun, LatticeFollowsTheSeed)
{
    std::vector<double> se[3];
    for (int s = 0; s < 3; ++s) {
        Rep::TearDown();
        Rep::SetUp();
        loadref(*this, "lung.csv", {"age", "wt_loss"});
        settimes({180.0, 365.0});
        req.lattice = 1;
        req.seed = s == 1 ? 987654 : 3;
        ASSERT_EQ(zroc(&mi, &req), 0);
        for (auto &r : rows()) se[s].push_back(r[2]);
    }
    ASSERT_EQ(se[0].size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(se[0][k] > 0.0 && se[1][k] > 0.0);
        EXPECT_NE(se[0][k], se[1][k]);
        EXPECT_EQ(se[0][k], se[2][k]);
    }
}

// The lattice's standard errors at B = 400 lie within 10% of the
// generator's (B = 400, the same seed) on lung and synth2000: the
// replicates are independent, each spreading its N uniforms one to a
// stratum. (Rotating one lattice by b units gave 2-25 times too small
// standard errors for B much below N.)
TEST_F(RepRun, LatticeStandardErrorsMatchTheGenerator)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
        {"lung.csv", {"lp_breslow", "age", "ph_karno", "wt_loss"}}, {"synth2000.csv", {"x1", "x2"}}};
    const std::map<std::string, std::vector<double>> times = {{"lung.csv", {180.0, 365.0, 540.0}},
                                                              {"synth2000.csv", {10.0, 25.0, 40.0}}};
    int seen = 0;
    for (const auto &[file, cols] : sets) {
        SCOPED_TRACE(file);
        std::vector<double> se[2];
        for (int q = 0; q < 2; ++q) {
            Rep::TearDown();
            Rep::SetUp();
            loadref(*this, file, cols);
            settimes(times.at(file));
            req.reps = 400;
            req.seed = 20261216;
            req.lattice = uint8_t(q);
            ASSERT_EQ(zroc(&mi, &req), 0);
            for (auto &r : rows()) se[q].push_back(r[2]);
        }
        ASSERT_EQ(se[0].size(), cols.size() * 3);
        ASSERT_EQ(se[1].size(), se[0].size());
        double worst = 0.0;
        for (size_t k = 0; k < se[0].size(); ++k) {
            ASSERT_TRUE(se[0][k] > 0.0) << k;
            EXPECT_NEAR(se[1][k], se[0][k], 0.10 * se[0][k]) << k;
            worst = std::max(worst, std::fabs(se[1][k] / se[0][k] - 1.0));
            ++seen;
        }
        std::printf("%s: lattice / generator standard errors, worst %.3f\n", file.c_str(), worst);
    }
    EXPECT_EQ(seen, 18);
}

// A failure injected at replicate k: every standard error and limit
// missing, 1054/141 once, the estimates kept, result 0; one replicate:
// missing standard errors without 141.
TEST_F(RepRun, EarlyStopAndOneReplicate)
{
    for (int k : {0, 7, 49}) {
        SCOPED_TRACE(k);
        Rep::TearDown();
        Rep::SetUp();
        loadref(*this, "fixture10.csv", {"x"});
        settimes({2.0, 4.0, 5.0});
        zrocfailat = k;
        ASSERT_EQ(zroc(&mi, &req), 0);
        zrocfailat = -1;
        EXPECT_EQ(count(141), 1);
        auto r = rows();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_NEAR(r[0][0], 0.7794117647058824, 1e-12);
        for (auto &row : r)
            for (int c = 2; c <= 4; ++c) EXPECT_TRUE(std::isnan(row[size_t(c)])) << c;
    }
    Rep::TearDown();
    Rep::SetUp();
    loadref(*this, "fixture10.csv", {"x"});
    settimes({2.0});
    req.reps = 1;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_EQ(count(141), 0);
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(r[0][0], 0.7794117647058824, 1e-12);
    EXPECT_TRUE(std::isnan(r[0][2]));
}

// Differences by IPCW: each equals AUC_i - AUC_k of the AUC rows; two
// identical columns give 0 and, with limits, a missing standard error; an
// early stop leaves every pair's standard error missing.
TEST_F(RepRun, Differences)
{
    const std::vector<std::string> px = {"age", "ph_karno", "wt_loss", "age"};
    loadref(*this, "lung.csv", px);
    settimes({180.0, 365.0, 540.0});
    req.clim = 0;
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto auc = rows();
    ASSERT_EQ(auc.size(), 12u);
    req.diffs = 1;
    req.kind = REQ_AUCDIFF;
    req.clim = 1;
    ASSERT_EQ(zroc(&mi, &req), 0);
    auto d = rows();
    ASSERT_EQ(d.size(), 6u * 3u);
    size_t q = 0;
    for (int i = 0; i < 4; ++i)
        for (int k = i + 1; k < 4; ++k)
            for (int t = 0; t < 3; ++t, ++q) {
                EXPECT_NEAR(d[q][0], auc[size_t(i * 3 + t)][0] - auc[size_t(k * 3 + t)][0], 1e-12) << i << k << t;
                if (i == 0 && k == 3) {
                    EXPECT_EQ(d[q][0], 0.0);
                    EXPECT_TRUE(std::isnan(d[q][2]));
                } else {
                    EXPECT_TRUE(d[q][2] > 0.0) << i << k << t;
                    EXPECT_NEAR(d[q][3], d[q][0] + 1.959963984540054 * d[q][2], 1e-12);
                }
            }
    zrocfailat = 3;
    ASSERT_EQ(zroc(&mi, &req), 0);
    EXPECT_EQ(count(141), 1);
    for (auto &row : rows()) EXPECT_TRUE(std::isnan(row[2]));
}

}  // namespace

namespace {

// Differences by KM and NNE: AUC_i - AUC_k of the AUC rows of the same
// method, identical columns 0; no standard errors.
TEST_F(RepRun, DifferencesByKmAndNne)
{
    for (uint32_t method : {uint32_t(ROC_KM), uint32_t(ROC_NNE)}) {
        SCOPED_TRACE(method);
        Rep::TearDown();
        Rep::SetUp();
        loadref(*this, "lung.csv", {"age", "ph_karno", "age"});
        settimes({180.0, 365.0});
        req.method = method;
        req.clim = 0;
        req.span = 0.05;
        req.diffs = 0;
        req.kind = REQ_AUC;
        ASSERT_EQ(zroc(&mi, &req), 0);
        auto auc = rows();
        ASSERT_EQ(auc.size(), 6u);
        req.diffs = 1;
        req.kind = REQ_AUCDIFF;
        ASSERT_EQ(zroc(&mi, &req), 0);
        auto d = rows();
        ASSERT_EQ(d.size(), 3u * 2u);
        size_t q = 0;
        for (int i = 0; i < 3; ++i)
            for (int k = i + 1; k < 3; ++k)
                for (int t = 0; t < 2; ++t, ++q) {
                    EXPECT_NEAR(d[q][0], auc[size_t(i * 2 + t)][0] - auc[size_t(k * 2 + t)][0], 1e-12);
                    if (i == 0 && k == 2) {
                        EXPECT_EQ(d[q][0], 0.0);
                    }
                }
    }
}

}  // namespace
