// Harrell's concordance: the counting sweeps against a brute-force count over
// all pairs of records and against the literal double loop of the U-statistic
// standard error, on small data sets and on the reference data sets; the
// sweeps by rank against the tree forms, bit for bit.
//
// Helpers (namespace hx, declared in hx.h for test_conc.cpp too): records, the blocking of the
// evaluation layout (time ascending, events first, then record order; ranks
// of the distinct predictor values), the counting sweeps of the module run on
// those blocks, a brute-force count over all pairs of records and the
// literal double loop of the U-statistic standard error.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <cstring>
#include <utility>
#include <random>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "evaluate/zcntree.h"
#include "evaluate/conc/zconc.h"
#include "tests/evaluate/conc/hx.h"
#include "tests/evaluate/conc/hxlit.h"

namespace hx {

// Blocks of the layout, as ConcBlk views with their storage.
struct Blocks {
    int32_t L = 0;
    std::vector<int32_t> map;
    std::vector<std::vector<int32_t>> node, rank;
    std::vector<std::vector<double>> freq;
    std::vector<std::vector<uint8_t>> event;
    std::vector<ConcBlk> view, rview;  // by tree node, by rank
};

Blocks makeblocks(const Data &d)
{
    Blocks b;
    std::vector<double> xs;
    for (const Rec &r : d) xs.push_back(r.x);
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    b.L = int32_t(xs.size());
    b.map.assign(2 * size_t(b.L) + 2, 0);
    zrktree(b.L, b.map.data());
    std::vector<size_t> ord(d.size());
    for (size_t i = 0; i < d.size(); ++i) ord[i] = i;
    std::stable_sort(ord.begin(), ord.end(), [&](size_t a, size_t c) {
        if (d[a].time != d[c].time) return d[a].time < d[c].time;
        return d[a].status > d[c].status;
    });
    for (size_t k = 0; k < ord.size(); ++k) {
        const Rec &r = d[ord[k]];
        if (k == 0 || r.time != d[ord[k - 1]].time) {
            b.node.emplace_back();
            b.rank.emplace_back();
            b.freq.emplace_back();
            b.event.emplace_back();
        }
        int32_t rank = int32_t(std::lower_bound(xs.begin(), xs.end(), r.x) - xs.begin());
        b.node.back().push_back(b.map[rank] - 1);
        b.rank.back().push_back(rank);
        b.freq.back().push_back(r.f);
        b.event.back().push_back(r.status == 1.0 ? 1 : 0);
    }
    for (size_t i = 0; i < b.node.size(); ++i) {
        b.view.push_back(ConcBlk{int32_t(b.node[i].size()), b.node[i].data(), b.freq[i].data(), b.event[i].data()});
        b.rview.push_back(ConcBlk{int32_t(b.node[i].size()), b.rank[i].data(), b.freq[i].data(), b.event[i].data()});
    }
    return b;
}

// The module's sweeps on the blocks.
Counts fastcounts(const Data &d)
{
    Blocks b = makeblocks(d);
    std::vector<double> tree(2 * size_t(b.L), 0.0);
    double pc[CONC_NPC] = {0};
    for (const ConcBlk &v : b.view) zharblkpr(tree.data(), b.L, &v, pc);
    return Counts{pc[CONC_DISC], pc[CONC_CONC], pc[CONC_TIEDX], pc[CONC_TIEDT]};
}

double fastse(const Data &d)
{
    Blocks b = makeblocks(d);
    std::vector<double> tree(zharsetree(b.L), 0.0);
    for (const ConcBlk &v : b.view) zharblkall(tree.data(), &v);
    std::vector<double> rec(3 * d.size() + 3);
    HarSeAcc acc{};
    acc.rec = rec.data();
    for (const ConcBlk &v : b.view) zharblkse(tree.data(), b.L, &v, &acc);
    return zharsefin(&acc);
}

// The sweeps by rank (zharcnt*), as the file-level routines run them: the
// pair counts alone, and the standard error with the pair counts.
Counts rankcounts(const Data &d)
{
    Blocks b = makeblocks(d);
    std::vector<double> w(zharcntsize(b.L), 0.0);
    HarCnt c{b.L, w.data(), {0, 0}};
    double pc[CONC_NPC] = {0};
    for (const ConcBlk &v : b.rview) zharcntpr(&c, &v, pc);
    return Counts{pc[CONC_DISC], pc[CONC_CONC], pc[CONC_TIEDX], pc[CONC_TIEDT]};
}

double rankboth(const Data &d, Counts *cnt)
{
    Blocks b = makeblocks(d);
    std::vector<double> w(zharcntsize(b.L), 0.0);
    HarCnt c{b.L, w.data(), {0, 0}};
    for (const ConcBlk &v : b.rview) zharcntall(&c, &v);
    zharcntfix(&c);
    std::vector<double> rec(3 * d.size() + 3);
    HarSeAcc acc{};
    acc.rec = rec.data();
    double pc[CONC_NPC] = {0};
    for (const ConcBlk &v : b.rview) zharcntse(&c, &v, &acc, pc);
    *cnt = Counts{pc[CONC_DISC], pc[CONC_CONC], pc[CONC_TIEDX], pc[CONC_TIEDT]};
    return zharsefin(&acc);
}

// The standard error's second sweep with the pair counts (zharblkboth).
double fastboth(const Data &d, Counts *c)
{
    Blocks b = makeblocks(d);
    std::vector<double> tree(zharsetree(b.L), 0.0);
    for (const ConcBlk &v : b.view) zharblkall(tree.data(), &v);
    std::vector<double> rec(3 * d.size() + 3);
    HarSeAcc acc{};
    acc.rec = rec.data();
    double pc[CONC_NPC] = {0};
    for (const ConcBlk &v : b.view) zharblkboth(tree.data(), b.L, &v, &acc, pc);
    *c = Counts{pc[CONC_DISC], pc[CONC_CONC], pc[CONC_TIEDX], pc[CONC_TIEDT]};
    return zharsefin(&acc);
}

// A numeric CSV file with a header row: column name -> values.
std::map<std::string, std::vector<double>> readcsv(const std::string &path)
{
    std::map<std::string, std::vector<double>> out;
    for (const auto &row : kv::csvrows(path))
        for (const auto &[name, c] : row) out[name].push_back(c == "NA" ? NAN : std::strtod(c.c_str(), nullptr));
    return out;
}

// Rows of a CSV file with text fields: header name -> field, per row.
std::vector<std::map<std::string, std::string>> readrows(const std::string &path)
{
    return kv::csvrows(path);
}

// One reference data set with the predictor column px (f = 1 without an f column).
Data refdata(const std::string &file, const std::string &px)
{
    auto c = readcsv(file);
    Data d;
    const auto &t = c["time"];
    for (size_t i = 0; i < t.size(); ++i)
        d.push_back(Rec{t[i], c["status"][i], c.count("f") ? c["f"][i] : 1.0, c[px][i]});
    return d;
}

}  // namespace hx

namespace {

using hx::Counts;
using hx::Data;
using hx::Rec;

double estimate(const Counts &c)
{
    double den = c.conc + c.disc + c.tiedx;
    return den > 0 ? (c.conc + 0.5 * c.tiedx) / den : NAN;
}

bool samese(double a, double b, double rel)
{
    bool ma = !(a == a) || kv::ismissbits(a);  // NaN or the missing value
    bool mb = !(b == b);
    if (ma || mb) return ma == mb;
    return std::abs(a - b) <= rel * std::abs(b);
}

struct SmallCase {
    const char *what;
    Data d;
    double conc, disc, tiedx, tiedt;  // worked out by hand; -1: brute force only
};

// Hand counts: the pair (a, b) is usable when a's event comes first (an event
// and a censoring at one time: the event first); weight f(a) f(b).
const std::vector<SmallCase> &smallcases()
{
    static const std::vector<SmallCase> cs = {
        {"event and censored at one time, event larger", {{1, 1, 1, 2}, {1, 0, 1, 1}}, 1, 0, 0, 0},
        {"event and censored at one time, event smaller", {{1, 0, 1, 2}, {1, 1, 1, 1}}, 0, 1, 0, 0},
        {"two events at one time", {{2, 1, 1, 1}, {2, 1, 1, 5}}, 0, 0, 0, 1},
        {"an event of frequency 3", {{2, 1, 3, 1}}, 0, 0, 0, 3},
        // all x equal: usable pairs (1,2) 1, (1,3) 2, (1,4) 1, (3,4) 2, all tied; record 3 has 2 copies
        {"all predictors equal", {{1, 1, 1, 7}, {2, 0, 1, 7}, {3, 1, 2, 7}, {4, 1, 1, 7}}, 0, 0, 6, 1},
        // censored at t=1 first: it pairs with nobody; (2,3): 2 earlier event, x 3 > 1 concordant
        {"a censored record first", {{1, 0, 1, 9}, {2, 1, 1, 3}, {3, 1, 1, 1}}, 1, 0, 0, 0},
        // ties in time and x with frequencies: t=1 events x=1 (f2), x=2 (f1); t=1 censored x=1 (f1);
        // t=3 event x=2 (f1). Usable: events at 1 vs censored at 1: (x1 vs x1) tied 2, (x2 vs x1) conc 1;
        // events at 1 vs event at 3: x1 vs x2 disc 2, x2 vs x2 tied 1. Time-tied at 1: 2*1 + 1 (copies) = 3.
        {"time, predictor and frequency ties",
         {{1, 1, 2, 1}, {1, 1, 1, 2}, {1, 0, 1, 1}, {3, 1, 1, 2}}, 1, 2, 3, 3},
        {"frequency 0 counts for nothing", {{1, 1, 0, 5}, {2, 1, 1, 1}, {3, 0, 1, 0}}, 1, 0, 0, 0},
        {"only censored records", {{1, 0, 1, 1}, {2, 0, 3, 2}}, 0, 0, 0, 0},
    };
    return cs;
}

TEST(Harrell, SmallSetsAgainstHandAndBruteForce)
{
    const auto &cs = smallcases();
    for (size_t i = 0; i < cs.size(); ++i) {
        Counts f = hx::fastcounts(cs[i].d), b = hx::brutecounts(cs[i].d);
        EXPECT_EQ(f.conc, cs[i].conc) << "case " << i << ": " << cs[i].what;
        EXPECT_EQ(f.disc, cs[i].disc) << "case " << i << ": " << cs[i].what;
        EXPECT_EQ(f.tiedx, cs[i].tiedx) << "case " << i << ": " << cs[i].what;
        EXPECT_EQ(f.tiedt, cs[i].tiedt) << "case " << i << ": " << cs[i].what;
        EXPECT_EQ(b.conc, f.conc) << "case " << i;
        EXPECT_EQ(b.disc, f.disc) << "case " << i;
        EXPECT_EQ(b.tiedx, f.tiedx) << "case " << i;
        EXPECT_EQ(b.tiedt, f.tiedt) << "case " << i;
    }
    EXPECT_EQ(estimate(hx::fastcounts(cs[4].d)), 0.5);
}

// Random small sets with heavy ties of every kind: counts equal to the brute
// force exactly, the standard error equal to the literal double loop.
TEST(Harrell, RandomSetsAgainstBruteForceAndLiteralLoop)
{
    const unsigned seed = 5150u;
    std::printf("seed %u\n", seed);
    std::mt19937 g(seed);
    int nse = 0, ndegen = 0, nmiss = 0;
    for (int cs = 0; cs < 400; ++cs) {
        int n = 1 + int(g() % 40);
        int ntimes = 1 + int(g() % 8), nx = 1 + int(g() % 6);
        Data d;
        for (int i = 0; i < n; ++i)
            d.push_back(Rec{double(g() % ntimes), double(g() % 3 != 0), double(g() % 4), 0.5 * double(g() % nx)});
        if (cs % 7 == 0) for (Rec &r : d) r.f = 1;
        Counts f = hx::fastcounts(d), b = hx::brutecounts(d);
        ASSERT_EQ(f.conc, b.conc) << "case " << cs;
        ASSERT_EQ(f.disc, b.disc) << "case " << cs;
        ASSERT_EQ(f.tiedx, b.tiedx) << "case " << cs;
        ASSERT_EQ(f.tiedt, b.tiedt) << "case " << cs;
        // Where the variance is 0 in exact arithmetic (every usable pair
        // concordant, say) the literal loop leaves rounding noise of either
        // sign; the module's form gives 0 there, hence a missing value.
        double sf = hx::fastse(d), so = hx::oraclese(d), tot = 0;
        // The counts from the standard error's sweep: the same bits as its
        // own sweep's (the same sums in the same order), the same error.
        Counts both;
        double sb = hx::fastboth(d, &both);
        for (auto [x, y] : {std::pair{both.conc, f.conc}, {both.disc, f.disc}, {both.tiedx, f.tiedx}, {both.tiedt, f.tiedt}})
            ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "case " << cs;
        ASSERT_EQ(std::memcmp(&sb, &sf, sizeof sb), 0) << "case " << cs;
        for (const Rec &r : d) tot += r.f;
        if (tot < 4 || b.conc + b.disc + b.tiedx == 0) {
            EXPECT_TRUE(kv::ismissbits(sf)) << "case " << cs;
            ++nmiss;
        } else if (!(so > 1e-6)) {
            EXPECT_TRUE(!(sf == sf) || kv::ismissbits(sf) || sf < 1e-6)
                << "case " << cs << ": " << sf << " vs " << so;
            ++ndegen;
        } else {
            EXPECT_TRUE(samese(sf, so, 1e-12)) << "case " << cs << ": " << sf << " vs " << so;
            ++nse;
        }
    }
    std::printf("%d standard errors compared, %d with variance 0, %d missing\n", nse, ndegen, nmiss);
    EXPECT_GT(nse, 200);  // most sets have a standard error to compare
}

// The sweeps by rank give the tree forms' bits: the pair counts, the
// standard error and the counts of its sweep, on random sets with up to
// 500 distinct values (deep Fenwick walks) and frequencies 0 to 3.
TEST(Harrell, RankFormsEqualTheTreeFormsBitForBit)
{
    const unsigned seed = 90210u;
    std::printf("seed %u\n", seed);
    std::mt19937 g(seed);
    auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    for (int cs = 0; cs < 60; ++cs) {
        int n = 1 + int(g() % 2000);
        int ntimes = 1 + int(g() % (cs % 3 ? 300 : 5)), nx = 1 + int(g() % 500);
        Data d;
        for (int i = 0; i < n; ++i)
            d.push_back(Rec{double(g() % ntimes), double(g() % 3 != 0), double(g() % 4), 0.25 * double(g() % nx)});
        Counts f = hx::fastcounts(d), r = hx::rankcounts(d), tb, rb;
        double st = hx::fastboth(d, &tb), sr = hx::rankboth(d, &rb);
        for (auto [x, y] : {std::pair{r.conc, f.conc}, {r.disc, f.disc}, {r.tiedx, f.tiedx}, {r.tiedt, f.tiedt},
                            {rb.conc, tb.conc}, {rb.disc, tb.disc}, {rb.tiedx, tb.tiedx}, {rb.tiedt, tb.tiedt}})
            ASSERT_TRUE(same(x, y)) << "case " << cs;
        ASSERT_TRUE(same(sr, st)) << "case " << cs << ": " << sr << " vs " << st;
    }
}

// Negating the predictor turns C into 1 - C (ties count one half); the
// standard error stays.
TEST(Harrell, NegatedPredictor)
{
    Data d = hx::refdata(std::string(KV_REFDIR) + "/fixture10.csv", "x");
    Data m = d;
    for (Rec &r : m) r.x = -r.x;
    EXPECT_NEAR(estimate(hx::fastcounts(m)), 1.0 - estimate(hx::fastcounts(d)), 1e-15);
    EXPECT_NEAR(hx::fastse(m), hx::fastse(d), 1e-15);
}

// Too few frequency units, no usable pair: the standard error is missing.
TEST(Harrell, MissingStandardError)
{
    const std::vector<Data> cs = {
        {{1, 1, 1, 1}, {2, 1, 1, 2}, {3, 0, 1, 3}},                // total frequency 3
        {{1, 1, 2, 1}, {2, 1, 0, 2}, {3, 0, 1, 3}, {4, 0, 0, 1}},  // 4 records, total frequency 3
        {{1, 0, 1, 1}, {2, 0, 1, 2}, {3, 0, 1, 3}, {4, 0, 2, 1}},  // no event: no usable pair
        {{5, 1, 2, 1}, {5, 1, 3, 2}},                              // only time-tied pairs
        {{1, 1, 1, 5}, {2, 1, 2, 4}, {3, 1, 1, 3}, {4, 0, 1, 2}},  // every pair concordant: variance 0
        {{1, 1, 1, 2}, {2, 0, 2, 2}, {3, 1, 1, 2}, {4, 1, 1, 2}},  // one predictor value: variance 0
    };
    for (size_t i = 0; i < cs.size(); ++i)
        EXPECT_TRUE(kv::ismissbits(hx::fastse(cs[i]))) << "case " << i;
}

// The sums behind the fixture's standard error: b = 2 (38 + 9 + 3) usable
// ordered pairs, r = 2 (9 - 38), e = 2 (38 + 9).
TEST(Harrell, FixtureSums)
{
    Data d = hx::refdata(std::string(KV_REFDIR) + "/fixture10.csv", "x");
    hx::Blocks b = hx::makeblocks(d);
    std::vector<double> tree(zharsetree(b.L), 0.0), rec(3 * d.size());
    for (const ConcBlk &v : b.view) zharblkall(tree.data(), &v);
    HarSeAcc acc{};
    acc.rec = rec.data();
    for (const ConcBlk &v : b.view) zharblkse(tree.data(), b.L, &v, &acc);
    EXPECT_EQ(acc.n, 14);
    EXPECT_EQ(acc.b, 100);
    EXPECT_EQ(acc.r, -58);
    EXPECT_EQ(acc.e, 94);
    EXPECT_EQ(acc.nrec, 10);
    EXPECT_NEAR(zharsefin(&acc), 0.10543248306308871, 1e-10 * 0.10543248306308871);
}

// The reference data sets: counts and estimate exact, the standard error
// equal to the reference's direct evaluation of the same formula and within
// 2% of the infinitesimal jackknife on expanded rows.
TEST(Harrell, ReferenceSets)
{
    const std::string dir = KV_REFDIR;
    auto rows = hx::readrows(dir + "/expected_harrell.csv");
    ASSERT_EQ(rows.size(), 9u);
    for (size_t i = 0; i < rows.size(); ++i) {
        auto &r = rows[i];
        Data d = hx::refdata(dir + "/" + r["dataset"] + ".csv", r["predictor"]);
        ASSERT_EQ(double(d.size()), std::stod(r["n_records"])) << "row " << i;
        Counts c = hx::fastcounts(d);
        std::string tag = r["dataset"] + "/" + r["predictor"];
        EXPECT_EQ(c.conc, std::stod(r["concordant"])) << tag;
        EXPECT_EQ(c.disc, std::stod(r["discordant"])) << tag;
        EXPECT_EQ(c.tiedx, std::stod(r["tied_x"])) << tag;
        EXPECT_EQ(c.tiedt, std::stod(r["tied_time"])) << tag;
        double C = std::stod(r["C"]);
        EXPECT_NEAR(estimate(c), C, 1e-12 * C) << tag;
        double se = hx::fastse(d), want = std::stod(r["se_ustat"]), ij = std::stod(r["se_ij_expanded"]);
        EXPECT_NEAR(se, want, 1e-10 * want) << tag;
        EXPECT_NEAR(se, ij, 0.02 * ij) << tag;
        if (d.size() <= 2000) {
            double so = hx::oraclese(d);
            EXPECT_NEAR(se, so, 1e-12 * so) << tag << " (literal loop)";
        }
    }
}

}  // namespace
