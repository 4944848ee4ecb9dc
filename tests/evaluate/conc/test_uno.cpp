// Uno's concordance and its perturbation resampling on real evaluation
// files (written here, blocked by zpredtab as in a run):
//   - the counts and C of every row of expected_uno.csv (the peer's brute
//     force over all pairs) and of a brute-force count here;
//   - in lattice mode the standard errors of source and pair rows, of data,
//     VELTA and TORVEXA columns, against a literal transcription of the
//     resampling: N unit weights, the censoring pass with the influence
//     values and sequence-tree pair sums (zcntdrop + zcntadd), the weighted
//     pair counter over every pair of units, the coefficient shift by the
//     same tree sums, re-ranking through an ordered set;
//   - the edge rules: unit weights all 1, identical columns, B = 1, events
//     only at or after tau, seed folding;
//   - lung at tau = 730 with B = 2000 against the peers' resampled standard
//     errors (a statistical check).
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "evaluate/conc/zconc.h"
#include "evaluate/conc/zuno.h"
#include "evaluate/zcntree.h"
#include "evaluate/zeval.h"
#include "evaluate/zpredtab.h"
#include "frame/zmodule.h"
#include "host/kernel/shhost.h"
#include "tests/evaluate/conc/hx.h"
#include "tests/evaluate/conc/unolit.h"
#include "tests/kvtest.h"

namespace {

// ------------------------------------------------------------------ data and the literal oracle

using unolit::Data;
using unolit::Model;
using unolit::est3;
using unolit::literal_wpr;
using unolit::literal_wu;

// zcntdrop + zcntadd with the records' values and the unit weights.
double treepairs(const std::vector<double> &val, std::vector<std::vector<double>> &U, const std::vector<double> &f)
{
    int32_t n = int32_t(val.size());
    std::vector<double *> uw(n);
    int64_t N = 0;
    for (int32_t k = 0; k < n; ++k) {
        uw[k] = U[k].empty() ? nullptr : U[k].data();
        N += int64_t(f[k]);
    }
    std::vector<double> tree(2 * size_t(N > 0 ? N : 1));
    return zcntdrop(tree.data(), N, n, val.data(), nullptr, uw.data(), f.data()) +
           zcntadd(tree.data(), N, n, val.data(), nullptr, uw.data(), f.data());
}

double literal_dev(const Data &d, size_t j, double H, const std::vector<double> &Wu, const std::vector<double> &Wp,
                   std::vector<std::vector<double>> &U)
{
    auto c0 = literal_wpr(d, d.x[j], Wu, nullptr);
    auto c1 = literal_wpr(d, d.x[j], Wp, nullptr);
    auto c2 = literal_wpr(d, d.x[j], Wu, &U);
    double den0 = c0[0] + c0[1] + c0[2], den1 = c1[0] + c1[1] + c1[2];
    double dev = (c2[0] * (1 - H) + c2[2] * (0.5 - H) - c2[1] * H) / den0 -
                 (c0[0] * (1 - H) - c0[1] * H + c0[2] * (0.5 - H)) / den1 +
                 (c1[0] * (1 - H) - c1[1] * H + c1[2] * (0.5 - H)) / den1;
    const Model &m = d.model[j];
    if (m.p == 0) return dev;
    // The shift of the estimates, the shifted predictor, its ranks by an ordered set.
    double N = 0;
    for (double f : d.f) N += std::trunc(f);
    std::vector<double> xs(d.n());
    std::vector<double> b(m.beta);
    for (int e = 0; e < m.p; ++e) {
        std::vector<double> v(d.n());
        for (size_t k = 0; k < d.n(); ++k) v[k] = m.IF[k * m.p + e];
        b[e] += treepairs(v, U, d.f) / (N * (N - 1));
    }
    for (size_t k = 0; k < d.n(); ++k) {
        double s = 0;
        for (int e = 0; e < m.p; ++e) s += b[e] * m.X[k * m.p + e];
        xs[k] = m.torvexa ? -s : s;
    }
    std::set<double> vals(xs.begin(), xs.end());
    std::vector<double> rk(d.n());
    for (size_t k = 0; k < d.n(); ++k) rk[k] = double(std::distance(vals.begin(), vals.find(xs[k])));
    auto cs = literal_wpr(d, rk, Wu, nullptr);
    return dev - H + est3(cs[0], cs[1], cs[2]);
}

// The literal standard error in lattice mode of the row of columns cols (one
// or two) with estimates H. nopos, when given, gets the number of replicates
// in which the perturbed censoring survival g is not positive at the time of
// an event that weighs (Wu > 0) and has a later unit to pair with.
double literal_se(const Data &d, const std::vector<size_t> &cols, const std::vector<double> &H, double tau, int B,
                  int32_t seed = 1, int *nopos = nullptr)
{
    if (nopos) *nopos = 0;
    size_t n = d.n();
    double N = 0;
    for (double f : d.f) N += std::trunc(f);
    double tot = 0, tot2 = 0;
    RandState st;
    zraninit(&st, zranfold(seed));
    for (int b = 0; b < B; ++b) {
        std::vector<std::vector<double>> U(n);
        const std::vector<double> lat = kv::latticeuniforms(&st, int64_t(N));
        int64_t k = 0;
        for (size_t i = 0; i < n; ++i)
            for (int a = 0; a < int(d.f[i]); ++a, ++k) U[i].push_back(-std::log(lat[size_t(k)]));
        // Censoring pass over the distinct times, ascending.
        std::set<double> times(d.t.begin(), d.t.end());
        std::vector<double> infl(n, 0.0), Wu(n, 0.0), Wp(n, 0.0);
        std::vector<int> flag(n, 0);
        double L = 1, I = 0, K = 0;
        for (double f : d.f) I += f;
        double Ip = I;
        bool bad = false;
        for (double s : times) {
            for (size_t i = 0; i < n; ++i)
                if (d.t[i] == s) Wu[i] = (d.st[i] == 0 || tau <= s) ? 0 : 1 / (L * L);
            double O = Ip > 0 ? -K * N / Ip : 0;
            for (size_t i = 0; i < n; ++i)
                if (flag[i] != 1) {
                    infl[i] += O;
                    if (flag[i] == 2) flag[i] = 1;
                }
            double S = treepairs(infl, U, d.f);
            double g = 1 - S / (N * (N - 1));
            for (size_t i = 0; i < n && !(g > 0); ++i) {
                if (d.t[i] != s || d.st[i] != 1 || Wu[i] == 0 || d.f[i] < 1) continue;
                for (size_t l = 0; l < n; ++l)
                    if (d.t[l] > s && d.f[l] >= 1) bad = true;
            }
            double cf = 0, bf = 0;
            for (size_t i = 0; i < n; ++i)
                if (d.t[i] == s) {
                    Wp[i] = (d.st[i] == 0 || tau <= s) ? 0 : 1 / (g * g);
                    bf += d.f[i];
                    if (d.st[i] == 0) cf += d.f[i];
                }
            K = I > 0 ? cf / I : 0;
            for (size_t i = 0; i < n; ++i)
                if (d.t[i] == s) {
                    if (d.st[i] == 0) {
                        if (I > 0) infl[i] += (N / I) * (1 - K);
                        flag[i] = 1;
                    } else {
                        flag[i] = 2;
                    }
                }
            Ip = I;
            I -= bf;
            L *= 1 - K;
        }
        for (size_t i = 0; i < n; ++i) Wp[i] *= Wu[i];
        if (nopos && bad) ++*nopos;
        double t = 0;
        for (size_t c = 0; c < cols.size(); ++c) {
            double dev = literal_dev(d, cols[c], H[c], Wu, Wp, U);
            t += c == 0 ? dev : -dev;
        }
        tot += t;
        tot2 += t * t;
    }
    return std::sqrt((tot2 - tot * tot / B) / (B - 1));
}

std::array<double, 3> brute_counts(const Data &d, size_t j, double tau)
{
    return literal_wpr(d, d.x[j], literal_wu(d, tau), nullptr);
}

// ------------------------------------------------------------------ the fixture

struct Uno : ::testing::Test {
    ModInstance mi{};
    EvalContext *ec = nullptr;
    FitModel fit{};
    ProcInfo proc{};
    ConcState cs{};
    std::vector<std::string> names;
    std::vector<SourceDesc> sd;
    // model sources of the columns
    std::vector<PredSource> ps;
    std::vector<DesignCtx> dc;
    std::vector<ModelDesign> md;
    std::vector<ParmHolder> eh;
    Data data;

    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        ec = new EvalContext{};
        mi.ectx = ec;
        mi.fit = &fit;
        mi.proc = &proc;
    }
    void TearDown() override
    {
        zevalclr(&mi);
        delete ec;
    }

    // The evaluation files of d and the ConcState of a Uno request.
    void load(const Data &d, double tau, int nrep, int quasi = 1, int32_t seed = 1)
    {
        data = d;
        ASSERT_EQ(zevalctx(&mi), 0);
        int32_t m = int32_t(d.x.size());
        names.assign(m, "c");
        sd.assign(m, SourceDesc{});
        for (int32_t i = 0; i < m; ++i) {
            sd[i].name = names[i].c_str();
            sd[i].namelen = 1;
        }
        ec->nsrc = m;
        ec->srcdesc = sd.data();
        ec->labelmax = 1;
        RqUfile *f = nullptr;
        ASSERT_EQ(rqufnew(&f, &RQ_UFSPEC, 0, 0), 0);
        ASSERT_EQ(rqufseek(f, RQUF_REWRITE), 0);
        ASSERT_EQ(rqufseek(f, 0), 0);
        std::vector<double> rec(m + 4);
        for (size_t k = 0; k < d.n(); ++k) {
            rec[EVO_TIME] = d.t[k];
            rec[EVO_STATUS] = d.st[k];
            rec[EVO_FREQ] = d.f[k];
            rec[EVO_INDEX] = double(k);
            for (int32_t i = 0; i < m; ++i) rec[EVO_PRED + i] = d.x[i][k];
            ASSERT_EQ(rqufwrite(f, rec.data(), int(rec.size() * 8)), 0);
        }
        ec->lay.obsfile = f;
        ec->lay.obsreclen = 8 * (m + 4);
        ec->lay.blkrecn = m + 4;
        ec->lay.nobs = int32_t(d.n());
        ASSERT_EQ(zpredtab(&mi, ec), 0);
        cs = ConcState{};
        cs.pool = ec->pool;
        cs.uno = 1;
        cs.unose = 1;
        cs.tau = tau;
        cs.seed = seed;
        cs.nrep = nrep;
        cs.quasi = uint8_t(quasi);
        cs.inst = &mi;
        cs.lay = ec->lay;
        cs.nsrc = m;
        // Model sources for the model columns.
        ps.assign(m, PredSource{});
        dc.assign(m, DesignCtx{});
        md.assign(m, ModelDesign{});
        eh.assign(m, ParmHolder{});
        for (int32_t i = 0; i < m; ++i) {
            Model &mo = data.model[i];
            if (mo.p == 0) continue;
            md[i].ncols = mo.p;
            dc[i].design = &md[i];
            eh[i].data = mo.beta.data();
            eh[i].count = mo.p;
            ps[i].dctx = &dc[i];
            ps[i].esth = &eh[i];
            ps[i].rows = mo.X.data();
            ps[i].infl = mo.IF.data();
            ps[i].type = mo.torvexa ? SRC_TORVEXA : SRC_VELTA;
            ps[i].column = i;
        }
    }
    PredSource *src(size_t j) { return data.model[j].p ? &ps[j] : nullptr; }
    double est(int32_t j)
    {
        double pc[CONC_NPC];
        EXPECT_EQ(zunopr(&cs, j, pc), 0);
        return est3(pc[UNO_CONC], pc[UNO_DISC], pc[UNO_TIED]);
    }
    ConcRow row(int32_t j)
    {
        ConcRow r{};
        r.col1 = j;
        r.est = est(j);
        r.src1 = src(size_t(j));
        return r;
    }
    ConcRow pairrow(int32_t i, int32_t j)
    {
        ConcRow r{};
        r.pair = 1;
        r.col1 = i;
        r.col2 = j;
        r.est1 = est(i);
        r.est2 = est(j);
        r.src1 = src(size_t(i));
        r.src2 = src(size_t(j));
        return r;
    }
};

Data refdata(const std::string &file, const std::vector<std::string> &px)
{
    auto c = hx::readcsv(std::string(KV_REFDIR) + "/" + file);
    Data d;
    d.t = c["time"];
    d.st = c["status"];
    d.f = c.count("f") ? c["f"] : std::vector<double>(d.t.size(), 1.0);
    for (const std::string &p : px) d.x.push_back(c[p]);
    d.model.assign(px.size(), Model{});
    return d;
}

// A small data set with every kind of tie: a censored first block, an event
// and a censoring at one time, two events at one time, frequencies 0 and 3,
// events at and after tau = 6, predictor ties. Column 0 a data variable,
// column 1 a model column of p = 2 (random rows, influence and estimates).
Data tieset(bool torvexa, uint64_t seed)
{
    Data d;
    d.t = {0.5, 1, 1, 2, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8};
    d.st = {0, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0};
    d.f = {1, 2, 1, 1, 3, 1, 0, 1, 2, 1, 1, 2, 1, 1};
    d.x.push_back({0.3, 1.2, 0.3, 1.2, -0.4, 0.9, 2.0, 0.3, 0.0, 1.5, -1.0, 0.3, 0.7, 0.1});
    std::mt19937_64 g(seed);
    std::normal_distribution<double> nd(0, 1);
    Model m;
    m.p = 2;
    m.torvexa = torvexa;
    m.beta = {0.6, -0.3};
    for (size_t k = 0; k < d.t.size(); ++k) {
        // Whole-number covariates give ties in the linear predictor too.
        m.X.push_back(double(int(3 * nd(g))));
        m.X.push_back(double(int(2 * nd(g))));
        m.IF.push_back(nd(g));
        m.IF.push_back(nd(g));
    }
    std::vector<double> lp(d.t.size());
    for (size_t k = 0; k < d.t.size(); ++k) {
        double s = m.beta[0] * m.X[2 * k] + m.beta[1] * m.X[2 * k + 1];
        lp[k] = torvexa ? -s : s;
    }
    d.x.push_back(lp);
    d.model = {Model{}, m};
    return d;
}

double rel(double a, double b) { return std::fabs(a - b) / std::fmax(1e-300, std::fabs(b)); }

// ------------------------------------------------------------------ the tests

// The sweep with the frequencies as weights counts by rank (exact whole
// numbers); given the same weights as real ones (tw) it walks the rank
// tree. On random records, with and without multipliers and per-block
// counts, both give the same bits.
TEST(UnoSweep, WholeWeightCountsEqualTheTreeBitForBit)
{
    const unsigned seed = 424242u;
    std::printf("seed %u\n", seed);
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> U(0.0, 2.0);
    for (int cs = 0; cs < 40; ++cs) {
        const int32_t n = 1 + int32_t(g() % 300), L = 1 + int32_t(g() % (cs % 2 ? 20 : 400));
        std::vector<int32_t> bpos{0}, obs(n), rank(n), map(2 * L);
        std::vector<double> freq(n), btime, bcfreq, bfreq;
        std::vector<uint8_t> ev(n);
        for (int32_t p = 0; p < n; ++p) {
            if (p > 0 && g() % 3 == 0) bpos.push_back(p);
            freq[p] = double(g() % 4);
            ev[p] = uint8_t(g() % 2);
            rank[p] = int32_t(g() % uint32_t(L));
            obs[p] = p;
        }
        bpos.push_back(n);
        const int32_t nb = int32_t(bpos.size()) - 1;
        std::vector<double> bw(nb), pw(n), perA(3 * nb, -1.0), perB(3 * nb, -2.0);
        for (int32_t b = 0; b < nb; ++b) bw[b] = b > 2 * nb / 3 ? 0.0 : U(g);  // trailing zeros stop the sweep
        for (double &w : pw) w = U(g);
        UnoObs uo{};
        uo.n = n;
        uo.nblk = nb;
        uo.bpos = bpos.data();
        uo.freq = freq.data();
        uo.event = ev.data();
        uo.obs = obs.data();
        zrktree(L, map.data());
        std::vector<double> treeA(2 * L, 7.0), treeB(2 * L, 7.0);
        for (int form = 0; form < 4; ++form) {
            const double *bwp = form & 1 ? bw.data() : nullptr, *pwp = form & 2 ? pw.data() : nullptr;
            double pa[3] = {0.5, 0, 0}, pb[3] = {0.5, 0, 0};
            zunosweep(&uo, rank.data(), L, map.data(), nullptr, bwp, pwp, treeA.data(), pa, form == 1 ? perA.data() : nullptr);
            zunosweep(&uo, rank.data(), L, map.data(), freq.data(), bwp, pwp, treeB.data(), pb,
                      form == 1 ? perB.data() : nullptr);
            EXPECT_EQ(std::memcmp(pa, pb, sizeof pa), 0) << "case " << cs << " form " << form;
        }
        EXPECT_EQ(std::memcmp(perA.data(), perB.data(), perA.size() * sizeof(double)), 0) << "case " << cs;
    }
}

// Counts and C of every row of the peer table, and a brute-force count.
TEST_F(Uno, ReferenceCounts)
{
    auto rows = hx::readrows(std::string(KV_REFDIR) + "/expected_uno.csv");
    ASSERT_EQ(rows.size(), 18u);
    for (auto &r : rows) {
        SCOPED_TRACE(r["dataset"] + " " + r["predictor"] + " " + r["tau"]);
        Data d = refdata(r["dataset"] + ".csv", {r["predictor"]});
        double tau = std::stod(r["tau"]);
        load(d, tau, 10);
        double pc[CONC_NPC];
        ASSERT_EQ(zunopr(&cs, 0, pc), 0);
        EXPECT_LE(rel(pc[UNO_CONC], std::stod(r["concordant"])), 1e-12);
        EXPECT_LE(rel(pc[UNO_DISC], std::stod(r["discordant"])), 1e-12);
        EXPECT_LE(rel(pc[UNO_TIED], std::stod(r["tied"])), 1e-12);
        EXPECT_LE(rel(est3(pc[UNO_CONC], pc[UNO_DISC], pc[UNO_TIED]), std::stod(r["C"])), 1e-12);
        if (d.n() < 300) {
            auto b = brute_counts(d, 0, tau);
            EXPECT_LE(rel(pc[UNO_CONC], b[0]), 1e-12);
            EXPECT_LE(rel(pc[UNO_DISC], b[1]), 1e-12);
            EXPECT_LE(rel(pc[UNO_TIED], b[2]), 1e-12);
        }
        zevalclr(&mi);
    }
}

// Lattice mode: the fast resampling equals the literal one, for source and
// pair rows of data, VELTA and TORVEXA columns.
TEST_F(Uno, LatticeMatchesLiteral)
{
    struct Case {
        std::string what;
        Data d;
        double tau;
    };
    std::vector<Case> cases = {{"fixture10 tau 5", refdata("fixture10.csv", {"x"}), 5.0},
                               {"fixture10 tau 7.5", refdata("fixture10.csv", {"x"}), 7.5},
                               {"ties velta", tieset(false, 11), 6.0},
                               {"ties torvexa", tieset(true, 12), 6.0},
                               {"ties velta, no limit", tieset(false, 13), 1e300}};
    const int B = 7;
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.d, c.tau, B);
        size_t m = c.d.x.size();
        for (size_t j = 0; j < m; ++j) {
            ConcRow r = row(int32_t(j));
            ASSERT_EQ(zunorsmp(&cs, &r), 0);
            double want = literal_se(data, {j}, {r.est}, c.tau, B);
            EXPECT_LE(rel(r.se, want), 1e-12) << "column " << j << ": " << r.se << " vs " << want;
        }
        if (m == 2) {
            ConcRow r = pairrow(0, 1);
            ASSERT_EQ(zunorsmp(&cs, &r), 0);
            double want = literal_se(data, {0, 1}, {r.est1, r.est2}, c.tau, B);
            EXPECT_LE(rel(r.se, want), 1e-12) << "pair: " << r.se << " vs " << want;
        }
        zevalclr(&mi);
    }
}

// Unit weights all 1: the replicate of a data column is 0 (up to rounding).
TEST_F(Uno, UnitWeightsOneGiveZero)
{
    Data d = tieset(false, 3);
    load(d, 6.0, 5);
    ConcRow r = row(0);
    UnoRep rep;
    ASSERT_EQ(zunorepopen(&cs, &r, &rep), 0);
    for (int32_t p = 0; p < rep.uo.n; ++p) {
        rep.A[rep.uo.obs[p]] = rep.uo.freq[p];
        rep.B[rep.uo.obs[p]] = rep.uo.freq[p];
    }
    double H[2] = {r.est, 0};
    EXPECT_NEAR(zunorepone(&cs, &rep, H), 0.0, 1e-14);
    zunorepclose(&cs, &rep);
}

// Identical columns: the pair's standard error is 0; B = 1 and events only
// at or after tau give a missing one; so do a zero seed and zero replicates.
TEST_F(Uno, EdgeRows)
{
    Data d = tieset(false, 5);
    d.x[1] = d.x[0];
    d.model[1] = Model{};
    load(d, 6.0, 20, 0, 77);
    ConcRow r = pairrow(0, 1);
    ASSERT_EQ(zunorsmp(&cs, &r), 0);
    EXPECT_EQ(r.se, 0.0);
    cs.nrep = 1;
    r = row(0);
    EXPECT_EQ(zunorsmp(&cs, &r), 1);
    EXPECT_TRUE(std::isnan(r.se));
    cs.nrep = 0;
    EXPECT_EQ(zunorsmp(&cs, &r), 1);
    cs.nrep = 20;
    cs.seed = 0;
    EXPECT_EQ(zunorsmp(&cs, &r), 1);
    cs.seed = 77;
    // Every event at or after the limit: no weighted pair, no estimate, no SE.
    cs.tau = 0.75;
    r = row(0);
    EXPECT_TRUE(std::isnan(r.est));
    EXPECT_EQ(zunorsmp(&cs, &r), 1);
    EXPECT_TRUE(std::isnan(r.se));
}

// The resampling of all of a request's rows at once (the unit weights drawn
// once, ZUNO_LANES replicates through one walk of each tree, the shifted
// columns counted by blocks) gives every row the standard error of the
// one-row form that takes one replicate at a time and counts the shifted
// columns by rank (zunorsmpone), bit for bit: random data sets with tied
// times and values, frequencies 0 to 3, a data column, a VELTA and a TORVEXA
// model column, source and pair rows, replicate counts below, at and above
// the lanes, the generator and the lattice; the lanes in the processor's
// variant and in the one every x86-64 processor runs, each tree walked
// whole or in two parts (a top and its subtrees).
TEST_F(Uno, AllRowsAtOnceEqualTheOneRowFormBitForBit)
{
    const unsigned seed = 4747u;
    std::mt19937_64 g(seed);
    std::normal_distribution<double> nd(0, 1);
    for (int cs_ = 0; cs_ < 12; ++cs_) {
        SCOPED_TRACE(cs_);
        const size_t n = 20 + g() % (cs_ % 3 == 0 ? 2000 : 200);
        Data d;
        d.x.assign(3, {});
        d.model.assign(3, Model{});
        for (int j = 1; j < 3; ++j) {
            Model &m = d.model[j];
            m.p = j + 1;
            m.torvexa = j == 2;
            for (int e = 0; e < m.p; ++e) m.beta.push_back(nd(g));
        }
        for (size_t k = 0; k < n; ++k) {
            d.t.push_back(double(1 + g() % 30));
            d.st.push_back(g() % 3 ? 1.0 : 0.0);
            d.f.push_back(double(g() % 4));
            d.x[0].push_back(double(int(4 * nd(g))) / 2);
            for (int j = 1; j < 3; ++j) {
                Model &m = d.model[j];
                double s = 0;
                for (int e = 0; e < m.p; ++e) {
                    // Whole-number covariates in some sets: ties in the predictor.
                    double x = cs_ % 2 ? double(int(2 * nd(g))) : nd(g);
                    m.X.push_back(x);
                    m.IF.push_back(nd(g));
                    s += m.beta[size_t(e)] * x;
                }
                d.x[j].push_back(m.torvexa ? -s : s);
            }
        }
        const int B = std::array<int, 6>{2, 3, 4, 5, 9, 13}[size_t(cs_) % 6];
        load(d, 25.0 - double(cs_ % 4), B, cs_ % 4 == 1, 1 + int32_t(g() % 1000));
        std::vector<ConcRow> rows;
        for (int32_t j = 0; j < 3; ++j) rows.push_back(row(j));
        for (int32_t i = 0; i < 3; ++i)
            for (int32_t j = i + 1; j < 3; ++j) rows.push_back(pairrow(i, j));
        std::vector<ConcRow> one = rows, plain = rows;
        zunorsmps(&cs, rows.data(), int32_t(rows.size()));
        // The lanes as every x86-64 processor runs them (the processor's own
        // variant above).
        zunolanevar = 1;
        zunorsmps(&cs, plain.data(), int32_t(plain.size()));
        zunolanevar = 0;
        // Every tree walked in two parts (a top and its subtrees), in both variants.
        std::vector<ConcRow> split = one, splitplain = one;
        const int32_t from = zunosplitfrom;
        zunosplitfrom = 2;
        zunorsmps(&cs, split.data(), int32_t(split.size()));
        zunolanevar = 1;
        zunorsmps(&cs, splitplain.data(), int32_t(splitplain.size()));
        zunolanevar = 0;
        zunosplitfrom = from;
        for (size_t r = 0; r < rows.size(); ++r) {
            zunorsmpone(&cs, &one[r]);
            EXPECT_TRUE(std::isfinite(one[r].se)) << "row " << r;
            EXPECT_EQ(std::memcmp(&rows[r].se, &one[r].se, sizeof(double)), 0)
                << "row " << r << ": " << rows[r].se << " vs " << one[r].se;
            EXPECT_EQ(std::memcmp(&plain[r].se, &one[r].se, sizeof(double)), 0)
                << "row " << r << ", the plain lanes: " << plain[r].se << " vs " << one[r].se;
            EXPECT_EQ(std::memcmp(&split[r].se, &one[r].se, sizeof(double)), 0)
                << "row " << r << ", trees in two parts: " << split[r].se << " vs " << one[r].se;
            EXPECT_EQ(std::memcmp(&splitplain[r].se, &one[r].se, sizeof(double)), 0)
                << "row " << r << ", trees in two parts, plain lanes: " << splitplain[r].se << " vs " << one[r].se;
        }
        zevalclr(&mi);
    }
}

// A replicate whose perturbed censoring survival is not positive where an
// event weighs has no value, and a row with such a replicate no standard
// error (its sums would not be finite); every other row keeps the literal
// value. Six censored records before three events make such replicates
// common: over 40 seeds of 40 replicates both kinds of row occur.
TEST_F(Uno, ReplicateWithoutPositiveSurvivalLeavesNoStandardError)
{
    Data d;
    d.t = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    d.st = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0};
    d.f.assign(10, 1.0);
    d.x.push_back({0.3, 1.2, -0.4, 0.9, 2.0, 0.1, 0.7, 1.5, -1.0, 0.2});
    d.model.assign(1, Model{});
    const int B = 40;
    int without = 0, with = 0;
    for (int32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        load(d, 100.0, B, 1, seed);
        ConcRow r = row(0);
        int nopos = 0;
        double want = literal_se(data, {0}, {r.est}, 100.0, B, seed, &nopos);
        int rc = zunorsmp(&cs, &r);
        if (nopos > 0) {
            ++without;
            EXPECT_EQ(rc, 1);
            EXPECT_TRUE(std::isnan(r.se)) << r.se;
        } else {
            ++with;
            EXPECT_EQ(rc, 0);
            EXPECT_LE(rel(r.se, want), 1e-12) << r.se << " vs " << want;
        }
        zevalclr(&mi);
    }
    EXPECT_GT(without, 0);
    EXPECT_GT(with, 0);
    std::printf("rows without a standard error: %d of 40\n", without);
}

// A record of frequency 0 after the last time of positive frequency, whose
// records are all censored: the censoring survival is 0 at its time. Its
// block weighs 0, so C is that of the same data without it. By hand, times
// 1 (event, x 2), 2 (event, x 1), 3 (censored, x 3): the pairs (1,2)
// concordant, (1,3) and (2,3) discordant, each weighing 1: C = 1/3 (and so
// with x 5, 1, 9 in the data column). The
// replicates (data column and a model column, whose shifted sweep weighs
// the blocks alike) equal those of the data without the record, and the
// literal transcription, which counts over units and so never meets 1/0.
TEST_F(Uno, AZeroFrequencyRecordWhereTheCensoringSurvivalIsZeroWeighsNothing)
{
    Data with;
    with.t = {1, 2, 3, 4};
    with.st = {1, 1, 0, 1};
    with.f = {1, 1, 1, 0};
    with.x.push_back({5, 1, 9, 0});
    with.x.push_back({2, 1, 3, 5});
    Model mo;  // x = x1 + x2, beta (1, 1): the shift moves the ranks
    mo.p = 2;
    mo.X = {1, 1, 0.5, 0.5, 2, 1, 3, 2};
    mo.IF = {0.3, -0.1, -0.2, 0.25, 0.1, 0.05, 0.4, -0.3};
    mo.beta = {1.0, 1.0};
    with.model = {Model{}, mo};
    Data without = with;
    for (auto *v : {&without.t, &without.st, &without.f, &without.x[0], &without.x[1]}) v->pop_back();
    for (auto *v : {&without.model[1].X, &without.model[1].IF}) v->resize(v->size() - 2);
    const int B = 9;
    double se[2][3];
    for (int w = 0; w < 2; ++w) {
        SCOPED_TRACE(w ? "without the record" : "with the record");
        load(w ? without : with, 1e300, B);
        for (int32_t j = 0; j < 2; ++j) {
            ConcRow r = row(j);
            EXPECT_NEAR(r.est, 1.0 / 3.0, 1e-15) << "column " << j;
            ASSERT_EQ(zunorsmp(&cs, &r), 0) << "column " << j;
            EXPECT_TRUE(std::isfinite(r.se)) << "column " << j;
            EXPECT_LE(rel(r.se, literal_se(data, {size_t(j)}, {r.est}, 1e300, B)), 1e-12) << "column " << j;
            se[w][j] = r.se;
        }
        ConcRow r = pairrow(0, 1);
        ASSERT_EQ(zunorsmp(&cs, &r), 0);
        EXPECT_TRUE(std::isfinite(r.se));
        se[w][2] = r.se;
        zevalclr(&mi);
    }
    for (int k = 0; k < 2; ++k) EXPECT_LE(rel(se[0][k], se[1][k]), 1e-13) << "row " << k;
    // The two columns order the three units alike: the pair's replicates are 0 up to rounding.
    EXPECT_NEAR(se[0][2], se[1][2], 1e-15);
}

// Frequencies in the thousands (11 records of 1100 to 2500 units, two of
// frequency 0): C worked in exact rational arithmetic (the censoring
// Kaplan-Meier and the pair sums as fractions) is 0.34538627173701355928,
// and 1 - C for the reversed predictor. The sweep and the literal form give
// it to rounding; the literal form, adding one term per pair of units (four
// million a pair of records), was 3.7e-11 off, 2.4e-10 of the difference.
TEST_F(Uno, FrequenciesInTheThousandsGiveTheExactCount)
{
    Data d;
    d.t = {2, 7, 7, 6, 5, 3, 2, 4, 2, 7, 5};
    d.st = {1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1};
    d.f = {1800, 1800, 1100, 0, 1800, 1800, 1100, 0, 2500, 1100, 1100};
    d.x.push_back({2, 1, 2, -1, -0.5, 1.5, 1, -2, -1, -0.5, -0.5});
    d.x.push_back({});
    for (double v : d.x[0]) d.x[1].push_back(-v);
    d.model.assign(2, Model{});
    const double C = 0.34538627173701355928;
    load(d, 1e300, 10);
    const double want[2] = {C, 1 - C};
    for (int32_t j = 0; j < 2; ++j) {
        EXPECT_NEAR(est(j), want[j], 1e-15) << "column " << j;
        const auto b = brute_counts(data, size_t(j), 1e300);
        EXPECT_NEAR(est3(b[0], b[1], b[2]), want[j], 1e-15) << "literal, column " << j;
    }
}

// The standard error of a model source includes the estimation of its
// coefficients: the same predictor (x1 + x2, beta = (1, 1)) as a data column
// and as a model column with influence rows gives two standard errors, each
// the literal transcription's; with influence rows of 0 (the coefficients
// held fixed, as R's functions hold them) the model column's is the data
// column's.
TEST_F(Uno, ModelStandardErrorsCarryTheEstimationOfTheCoefficients)
{
    Data d;
    d.t = {1, 2, 2, 3, 4, 5, 6, 7};
    d.st = {1, 0, 1, 1, 0, 1, 1, 0};
    d.f = {1, 2, 1, 1, 1, 1, 1, 2};
    const std::vector<double> x1 = {0.9, 0.1, 1.4, -0.2, 0.5, 0.3, -1.1, 0.0}, x2 = {0.2, 0.7, -0.4, 0.6, 0.1, -0.3, 0.5, 0.9};
    std::vector<double> x(8);
    Model mo;
    mo.p = 2;
    for (size_t k = 0; k < 8; ++k) {
        x[k] = x1[k] + x2[k];
        mo.X.push_back(x1[k]);
        mo.X.push_back(x2[k]);
    }
    d.x = {x, x};
    mo.IF = {0.8, -0.3, 0.6, 0.2, -0.5, 0.4, -0.9, 0.1, 0.3, 0.7, -0.6, 0.2, 0.5, -0.4, 0.1, -0.8};
    mo.beta = {1.0, 1.0};
    d.model = {Model{}, mo};
    const int B = 11;
    double se[2][2];
    for (int fixed = 0; fixed < 2; ++fixed) {
        Data e = d;
        if (fixed) e.model[1].IF.assign(2 * e.n(), 0.0);
        load(e, 6.5, B);
        for (int32_t j = 0; j < 2; ++j) {
            ConcRow r = row(j);
            ASSERT_EQ(zunorsmp(&cs, &r), 0);
            EXPECT_LE(rel(r.se, literal_se(data, {size_t(j)}, {r.est}, 6.5, B)), 1e-12) << fixed << " " << j;
            se[fixed][j] = r.se;
        }
        zevalclr(&mi);
    }
    EXPECT_GT(std::fabs(se[0][1] - se[0][0]), 1e-3 * se[0][0]) << se[0][1] << " vs " << se[0][0];
    EXPECT_LE(rel(se[1][1], se[1][0]), 1e-14) << se[1][1] << " vs " << se[1][0];
}

// Seeds above the generator's range are folded: 2147483399 draws as 1.
TEST_F(Uno, SeedFolding)
{
    Data d = tieset(true, 9);
    load(d, 6.0, 30, 0, 1);
    ConcRow r1 = row(1), r2 = row(1);
    ASSERT_EQ(zunorsmp(&cs, &r1), 0);
    cs.seed = 2147483399;
    ASSERT_EQ(zunorsmp(&cs, &r2), 0);
    EXPECT_EQ(r1.se, r2.se);
    EXPECT_GT(r1.se, 0.0);
}

// lung, tau = 730, B = 2000: the Cox column (lp_efron with the peer's
// influence rows) within 8% of the peer's perturbation SE 0.02639, and age
// within 8% of the peer's 0.02440.
TEST_F(Uno, LungStatistical)
{
    Data d = refdata("lung.csv", {"age", "lp_efron"});
    auto c = hx::readcsv(std::string(KV_REFDIR) + "/lung.csv");
    auto inf = hx::readrows(std::string(KV_REFDIR) + "/lung_influence.csv");
    Model m;
    m.p = 3;
    m.beta = {0.013476353694813512, -0.5721176105253079, 0.45651152641474724};
    size_t n = d.n();
    m.IF.assign(3 * n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        m.X.push_back(c["age"][k]);
        m.X.push_back(c["sex"][k]);
        m.X.push_back(c["ph_ecog"][k]);
    }
    const std::map<std::string, int> term = {{"age", 0}, {"sex", 1}, {"ph_ecog", 2}};
    for (auto &r : inf)
        if (r["model"] == "cox_efron") m.IF[(std::stoul(r["row"]) - 1) * 3 + term.at(r["term"])] = std::stod(r["infl"]);
    d.model[1] = m;
    load(d, 730, 2000, 0, 20240501);
    ConcRow ra = row(0), rc = row(1);
    EXPECT_NEAR(rc.est, 0.6303821014788815, 1e-12);
    ASSERT_EQ(zunorsmp(&cs, &ra), 0);
    ASSERT_EQ(zunorsmp(&cs, &rc), 0);
    EXPECT_NEAR(rc.se, 0.02639, 0.08 * 0.02639) << rc.se;
    EXPECT_NEAR(ra.se, 0.02440, 0.08 * 0.02440) << ra.se;
}

}  // namespace

namespace {

// Lattice mode at B = 400: Uno's standard errors of data columns and of
// their difference lie within 10% of the generator's (same seed) on lung
// (tau 730) and synth2000 (tau 40).
TEST_F(Uno, LatticeStandardErrorsMatchTheGenerator)
{
    struct Case {
        const char *file;
        std::vector<std::string> cols;
        double tau;
    };
    const Case cases[] = {{"lung.csv", {"age", "ph_karno"}, 730.0}, {"synth2000.csv", {"x1", "x2"}, 40.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        double se[2][3];
        for (int q = 0; q < 2; ++q) {
            load(refdata(c.file, c.cols), c.tau, 400, q, 20261216);
            ConcRow r0 = row(0), r1 = row(1), rp = pairrow(0, 1);
            ASSERT_EQ(zunorsmp(&cs, &r0), 0);
            ASSERT_EQ(zunorsmp(&cs, &r1), 0);
            ASSERT_EQ(zunorsmp(&cs, &rp), 0);
            se[q][0] = r0.se;
            se[q][1] = r1.se;
            se[q][2] = rp.se;
            zevalclr(&mi);
        }
        double worst = 0.0;
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(se[0][k] > 0.0) << k;
            EXPECT_NEAR(se[1][k], se[0][k], 0.10 * se[0][k]) << k;
            worst = std::max(worst, std::fabs(se[1][k] / se[0][k] - 1.0));
        }
        std::printf("%s: lattice / generator standard errors, worst %.3f\n", c.file, worst);
    }
}

}  // namespace
