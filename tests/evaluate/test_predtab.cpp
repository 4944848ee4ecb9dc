// The evaluation files and trees made by zpredtab, read back slot by slot
// through the block reader (evaluate/zblock.h).
//
// Each table of records is checked twice: against values worked out by hand
// in the comments, and against a plain oracle in this file (std::stable_sort
// by time, status descending, index; std::set for the distinct values). A
// random sweep (seed printed; KV_SEED=n replays it) compares the oracle on
// many small tables with heavy ties and zero frequencies.
#include "tests/kvtest.h"
#include "tests/kvseed.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "evaluate/zblock.h"
#include "evaluate/zeval.h"
#include "frame/zmodule.h"
#include "abi/rqbind.h"
#include "frame/zmodinit.h"
#include "base/zmem.h"
#include "host/data/shfile.h"
#include "host/kernel/shhost.h"


namespace {

// One EvalObs record: time, status, frequency, predictors (the index is its position).
struct R {
    double t, s, f;
    std::vector<double> x;
};

struct Blk {                  // a block as the oracle sees it
    double time;
    std::vector<int> idx;     // observation indices in block order
};

// ------------------------------------------------------------------ oracle
std::vector<Blk> oracle_blocks(const std::vector<R> &recs)
{
    std::vector<int> order(recs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        if (recs[a].t != recs[b].t) return recs[a].t < recs[b].t;
        return recs[a].s > recs[b].s;  // events first; the index order is kept by stability
    });
    std::vector<Blk> out;
    for (int i : order) {
        if (out.empty() || out.back().time != recs[i].t) out.push_back({recs[i].t, {}});
        out.back().idx.push_back(i);
    }
    return out;
}

int oracle_rank(const std::vector<R> &recs, int col, double v)
{
    std::set<double> d;
    for (const R &r : recs) d.insert(r.x[col]);
    return int(std::distance(d.begin(), d.find(v)));
}

// ------------------------------------------------------------------ fixture
class PredTab : public ::testing::Test {
protected:
    ModInstance mi{};
    EvalContext *ec = nullptr;

    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::uf_reset();
        ASSERT_EQ(zmodinit(&mi), 0);
        mi.ectx = static_cast<EvalContext *>(zalloc(mi.poola, sizeof(EvalContext), ALLOCF_ZFILL));
        ASSERT_NE(mi.ectx, nullptr);
        ASSERT_EQ(zevalctx(&mi), 0);
        ec = mi.ectx;
    }
    void TearDown() override
    {
        EXPECT_TRUE(sh::host().interr.empty()) << sh::host().interr.front();
        zterm(&mi);
        EXPECT_EQ(sh::uf_count(), 0u) << "every evaluation file is discarded at the end";
    }

    // Writes recs as the per-observation file of m columns, as the data pass does.
    void writeobs(const std::vector<R> &recs, int m)
    {
        RqUfile *f = nullptr;
        ASSERT_EQ(rqufnew(&f, &RQ_UFSPEC, 0, 0), 0);
        ASSERT_EQ(rqufseek(f, RQUF_REWRITE), 0);
        for (size_t k = 0; k < recs.size(); ++k) {
            std::vector<double> rec = {recs[k].t, recs[k].s, recs[k].f, double(k)};
            rec.insert(rec.end(), recs[k].x.begin(), recs[k].x.end());
            ASSERT_EQ(rqufwrite(f, rec.data(), int(rec.size() * 8)), 0);
        }
        ec->nsrc = m;
        ec->lay.obsfile = f;
        ec->lay.obsreclen = 8 * (m + 4);
        ec->lay.nobs = int32_t(recs.size());
        ec->lay.blkrecn = m + 4;
    }

    // Every slot of every block, every TimeNode and every LevelNode against the oracle.
    void check_all(const std::vector<R> &recs, int m, const std::string &what)
    {
        SCOPED_TRACE(what);
        const EvalLayout &L = ec->lay;
        std::vector<Blk> want = oracle_blocks(recs);
        ASSERT_EQ(L.nblk, int32_t(want.size()));
        EXPECT_EQ(L.ntimes, L.nblk);
        EXPECT_EQ(L.npred, m);
        EXPECT_EQ(L.rankoff, 5);
        EXPECT_EQ(L.blkrecn, m + 8);
        EXPECT_EQ(L.blkreclen, 8 * (m + 8));
        size_t d = 1;
        int64_t nrec = 0;
        for (const Blk &b : want) {
            d = std::max(d, b.idx.size());
            nrec += (int64_t(b.idx.size()) * (m + 3) + 5 + (m + 8) - 1) / (m + 8);
        }
        EXPECT_EQ(L.tiemax, int32_t(d));
        EXPECT_EQ(L.statoff, int32_t(d * m + 5));
        EXPECT_EQ(L.freqoff, int32_t(d * (m + 1) + 5));
        EXPECT_EQ(L.idxoff, int32_t(d * (m + 2) + 5));
        EXPECT_EQ(L.blkpos[L.nblk], nrec) << "the block file takes its blocks' own widths";
        ZBlkRd rd;
        ASSERT_EQ(zblkopen(&rd, &L, ec->pool), 0);
        double tot = 0;
        for (size_t k = 0; k < want.size(); ++k) {
            const Blk &b = want[k];
            ASSERT_EQ(zblkread(&rd, int32_t(k)), 0) << "block " << k;
            ASSERT_EQ(zblkcount(&rd), int32_t(b.idx.size())) << "block " << k;
            double fs = 0, cfs = 0;
            int nc = 0;
            for (size_t j = 0; j < b.idx.size(); ++j) {
                const R &r = recs[b.idx[j]];
                fs += r.f;
                if (r.s == 0) { ++nc; cfs += r.f; }
                EXPECT_EQ(zblkidx(&rd, int32_t(j)), b.idx[j]) << "block " << k << " position " << j;
                EXPECT_EQ(zblkstat(&rd, int32_t(j)), int(r.s)) << "block " << k << " position " << j;
                EXPECT_EQ(zblkfrq(&rd, int32_t(j)), r.f) << "block " << k << " position " << j;
                for (int i = 0; i < m; ++i)
                    EXPECT_EQ(zblkrank(&rd, i, int32_t(j)), oracle_rank(recs, i, r.x[i]))
                        << "block " << k << " column " << i << " position " << j;
            }
            EXPECT_EQ(zblktime(&rd), b.time) << "block " << k;
            EXPECT_EQ(int32_t(rd.buf[EVB_NCENS]), nc) << "block " << k;
            EXPECT_EQ(zblkfreq(&rd), fs) << "block " << k;
            EXPECT_EQ(zblkcfreq(&rd), cfs) << "block " << k;
            const TimeNode &tn = L.timenodes[k];
            EXPECT_EQ(tn.key, b.time);
            EXPECT_EQ(tn.time, b.time);
            EXPECT_EQ(tn.total, int64_t(fs));
            EXPECT_EQ(tn.censored, int64_t(cfs));
            EXPECT_EQ(tn.events, int64_t(fs - cfs));
            tot += fs;
        }
        EXPECT_EQ(L.totfreq, int64_t(tot));
        // The time tree walks the TimeNodes in block order.
        RqAvlTree *tt = L.timetree;
        int k = 0;
        for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd), ++k) EXPECT_EQ(nd, &L.timenodes[k]);
        EXPECT_EQ(k, L.nblk);
        // Level trees: ranks, relative weights and their running sum.
        for (int i = 0; i < m; ++i) {
            std::map<double, double> w;
            for (const R &r : recs) w[r.x[i]] += r.f;
            EXPECT_EQ(L.nlevels[i], int32_t(w.size())) << "column " << i;
            RqAvlTree *t = L.leveltrees[i];
            auto it = w.begin();
            double cum = 0;
            int r = 0;
            for (LevelNode *nd = static_cast<LevelNode *>(t->first(&t->root)); nd;
                 nd = static_cast<LevelNode *>(t->next(nd)), ++it, ++r) {
                ASSERT_NE(it, w.end());
                double rel = tot > 0 ? it->second / tot : 0;
                cum += rel;
                EXPECT_EQ(nd->key, it->first) << "column " << i << " rank " << r;
                EXPECT_EQ(nd->rank, r) << "column " << i;
                EXPECT_EQ(nd->weight, rel) << "column " << i << " rank " << r;
                EXPECT_EQ(nd->cumprop, cum) << "column " << i << " rank " << r;
                EXPECT_EQ(nd->scratch, 0.0);
                EXPECT_EQ(nd->points, nullptr);
            }
            EXPECT_EQ(it, w.end()) << "column " << i;
        }
        zblkclose(&rd);
    }
};

// ------------------------------------------------------------------ hand-worked tables
// All records at one time (d = n): one block of 4. Events first by index (0,
// 2), then the censored ones (1, 3). Distinct values 0.1 < 0.2 < 0.3 have
// ranks 0, 1, 2. Frequencies 1, 2, 0, 3: total 6, censored 5, events 1.
// Weights 2/6, 3/6, 1/6 (0.3 carries 1 + 0); cumprop 2/6, 5/6, 6/6.
TEST_F(PredTab, AllRecordsAtOneTime)
{
    std::vector<R> recs = {{5, 1, 1, {0.3}}, {5, 0, 2, {0.1}}, {5, 1, 0, {0.3}}, {5, 0, 3, {0.2}}};
    writeobs(recs, 1);
    ASSERT_EQ(zpredtab(&mi, ec), 0);
    check_all(recs, 1, "oracle");
    const EvalLayout &L = ec->lay;
    EXPECT_EQ(L.nblk, 1);
    EXPECT_EQ(L.tiemax, 4);
    ZBlkRd rd;
    ASSERT_EQ(zblkopen(&rd, &L, ec->pool), 0);
    ASSERT_EQ(zblkread(&rd, 0), 0);
    // Block width 4(1 + 3) + 5 = 21 doubles over ceil(21 / 9) = 3 records of 9.
    EXPECT_EQ(L.blkpos[1], 3);
    const double want[21] = {4, 2, 6, 5, 5,      // count, censored, freq, censored freq, time
                             2, 2, 0, 1,         // ranks of idx 0, 2, 1, 3
                             1, 1, 0, 0,         // status
                             1, 0, 2, 3,         // frequency
                             0, 2, 1, 3};        // observation index
    for (int s = 0; s < 21; ++s) EXPECT_EQ(rd.buf[s], want[s]) << "slot " << s;
    for (int s = 21; s < 27; ++s) EXPECT_EQ(rd.buf[s], 0.0) << "padding slot " << s;
    EXPECT_EQ(L.timenodes[0].total, 6);
    EXPECT_EQ(L.timenodes[0].events, 1);
    EXPECT_EQ(L.timenodes[0].censored, 5);
    const LevelNode *n0 = static_cast<LevelNode *>(L.leveltrees[0]->first(&L.leveltrees[0]->root));
    EXPECT_EQ(n0->key, 0.1);
    EXPECT_EQ(n0->weight, 2.0 / 6);
    EXPECT_EQ(n0->cumprop, 2.0 / 6);
    zblkclose(&rd);
}

// No ties: d = 1, W = m + 8, one block per record, in ascending time
// (records written in descending time order: blocks 0, 1, 2 hold idx 2, 1, 0).
TEST_F(PredTab, NoTies)
{
    std::vector<R> recs = {{9, 1, 1, {3, -1}}, {4, 0, 1, {2, -2}}, {1, 1, 2, {1, -3}}};
    writeobs(recs, 2);
    ASSERT_EQ(zpredtab(&mi, ec), 0);
    check_all(recs, 2, "oracle");
    const EvalLayout &L = ec->lay;
    EXPECT_EQ(L.tiemax, 1);
    EXPECT_EQ(L.blkrecn, 10);
    ZBlkRd rd;
    ASSERT_EQ(zblkopen(&rd, &L, ec->pool), 0);
    const double b0[10] = {1, 0, 2, 0, 1, 0, 0, 1, 2, 2};  // idx 2: values 1 and -3, both rank 0
    const double b1[10] = {1, 1, 1, 1, 4, 1, 1, 0, 1, 1};  // idx 1 censored: values 2 and -2, rank 1
    ASSERT_EQ(zblkread(&rd, 0), 0);
    for (int s = 0; s < 10; ++s) EXPECT_EQ(rd.buf[s], b0[s]) << "block 0 slot " << s;
    ASSERT_EQ(zblkread(&rd, 1), 0);
    for (int s = 0; s < 10; ++s) EXPECT_EQ(rd.buf[s], b1[s]) << "block 1 slot " << s;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(L.blkpos[k], k);
    zblkclose(&rd);
}

// A block of only censored records: slot 1 = slot 0, slot 3 = slot 2, events 0.
// Records with frequency 0 keep their positions and ranks and add nothing; a
// value carried only by them (7) has a LevelNode of weight 0.
TEST_F(PredTab, CensoredBlockAndZeroFrequencies)
{
    std::vector<R> recs = {{2, 0, 3, {5}}, {1, 1, 1, {6}}, {2, 0, 0, {7}}, {2, 0, 2, {5}}, {3, 1, 0, {6}}};
    writeobs(recs, 1);
    ASSERT_EQ(zpredtab(&mi, ec), 0);
    check_all(recs, 1, "oracle");
    const EvalLayout &L = ec->lay;
    ZBlkRd rd;
    ASSERT_EQ(zblkopen(&rd, &L, ec->pool), 0);
    ASSERT_EQ(zblkread(&rd, 1), 0);  // time 2: idx 0, 2, 3, all censored
    EXPECT_EQ(zblkcount(&rd), 3);
    EXPECT_EQ(int32_t(rd.buf[EVB_NCENS]), 3);
    EXPECT_EQ(zblkfreq(&rd), 5);
    EXPECT_EQ(zblkcfreq(&rd), 5);
    EXPECT_EQ(L.timenodes[1].events, 0);
    EXPECT_EQ(zblkrank(&rd, 0, 1), 2) << "the frequency-0 record keeps its rank";
    EXPECT_EQ(zblkfrq(&rd, 1), 0.0);
    ASSERT_EQ(zblkread(&rd, 2), 0);  // time 3: one event of frequency 0
    EXPECT_EQ(zblkfreq(&rd), 0);
    EXPECT_EQ(L.timenodes[2].total, 0);
    RqAvlTree *t = L.leveltrees[0];
    const LevelNode *last = static_cast<LevelNode *>(t->last(&t->root));
    EXPECT_EQ(last->key, 7);
    EXPECT_EQ(last->weight, 0.0);
    EXPECT_EQ(last->cumprop, 1.0);  // 5/6 + 1/6 + 0
    EXPECT_EQ(L.totfreq, 6);
    zblkclose(&rd);
}

// -0 and +0 are one value: one LevelNode, one rank, holding the first zero
// in record order (as inserting the records one by one keeps it).
TEST_F(PredTab, SignedZerosAreOneLevel)
{
    struct Case {
        std::vector<double> x;
        bool negzero;  // the node of 0 holds -0
    };
    const Case cases[] = {{{1, -0.0, 0.0, 2}, true}, {{0.0, -0.0, -1}, false}, {{-0.0, -0.0, 0.0, 0.0, -2}, true}};
    for (const Case &c : cases) {
        std::vector<R> recs;
        for (size_t k = 0; k < c.x.size(); ++k) recs.push_back({double(k % 2), 1, 1, {c.x[k]}});
        zevalclr(&mi);
        ASSERT_EQ(zevalctx(&mi), 0);
        ec = mi.ectx;
        writeobs(recs, 1);
        ASSERT_EQ(zpredtab(&mi, ec), 0);
        check_all(recs, 1, "signed zeros");
        RqAvlTree *t = ec->lay.leveltrees[0];
        int zeros = 0;
        for (auto *nd = static_cast<LevelNode *>(t->first(&t->root)); nd; nd = static_cast<LevelNode *>(t->next(nd)))
            if (nd->key == 0.0) {
                ++zeros;
                EXPECT_EQ(std::signbit(nd->key), c.negzero);
                int nz = 0;
                for (double v : c.x) nz += v == 0.0;
                EXPECT_EQ(nd->weight, double(nz) / double(c.x.size()));
            }
        EXPECT_EQ(zeros, 1);
    }
}

// Two prediction columns with identical values: identical rank slots and trees.
TEST_F(PredTab, TwoIdenticalColumns)
{
    std::vector<R> recs;
    const double v[] = {0.5, -1, 0.5, 2, -1, 0.5, 3};
    for (int k = 0; k < 7; ++k) recs.push_back({double(k % 3), double(k % 2), double(k % 4), {v[k], v[k]}});
    writeobs(recs, 2);
    ASSERT_EQ(zpredtab(&mi, ec), 0);
    check_all(recs, 2, "oracle");
    const EvalLayout &L = ec->lay;
    ZBlkRd rd;
    ASSERT_EQ(zblkopen(&rd, &L, ec->pool), 0);
    for (int32_t k = 0; k < L.nblk; ++k) {
        ASSERT_EQ(zblkread(&rd, k), 0);
        for (int32_t j = 0; j < zblkcount(&rd); ++j)
            EXPECT_EQ(zblkrank(&rd, 0, j), zblkrank(&rd, 1, j)) << "block " << k << " position " << j;
    }
    RqAvlTree *a = L.leveltrees[0], *b = L.leveltrees[1];
    EXPECT_EQ(L.nlevels[0], L.nlevels[1]);
    LevelNode *x = static_cast<LevelNode *>(a->first(&a->root)), *y = static_cast<LevelNode *>(b->first(&b->root));
    for (; x && y; x = static_cast<LevelNode *>(a->next(x)), y = static_cast<LevelNode *>(b->next(y))) {
        EXPECT_EQ(x->key, y->key);
        EXPECT_EQ(x->rank, y->rank);
        EXPECT_EQ(x->weight, y->weight);
        EXPECT_EQ(x->cumprop, y->cumprop);
    }
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(y, nullptr);
    zblkclose(&rd);
}

// The per-observation file is left in data order; the sorted copy is gone.
TEST_F(PredTab, ObsFileKeptSortedCopyDiscarded)
{
    std::vector<R> recs = {{3, 1, 1, {1}}, {1, 0, 1, {2}}, {2, 1, 1, {3}}};
    writeobs(recs, 1);
    ASSERT_EQ(zpredtab(&mi, ec), 0);
    EXPECT_EQ(sh::uf_count(), 2u) << "obsfile and blkfile stay open; the sorted copy is discarded";
    ASSERT_EQ(rqufseek(ec->lay.obsfile, 0), 0);
    double rec[5];
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(rqufread(ec->lay.obsfile, rec, 40), 0);
        EXPECT_EQ(rec[EVO_TIME], recs[k].t);
        EXPECT_EQ(rec[EVO_INDEX], k);
    }
    zevalclr(&mi);
    EXPECT_EQ(sh::uf_count(), 0u) << "zevalclr closes and discards both files";
    EXPECT_EQ(ec->lay.obsfile, nullptr);
    EXPECT_EQ(ec->pool, nullptr);
}

// The reader: any order, out-of-range blocks, a descending walk equal to the ascending one.
TEST_F(PredTab, ReaderAnyOrder)
{
    std::vector<R> recs;
    for (int k = 0; k < 40; ++k) recs.push_back({double(k % 5 == 0 ? 10 : k % 7), double(k % 3 != 0), 1, {double(k % 4)}});
    writeobs(recs, 1);
    ASSERT_EQ(zpredtab(&mi, ec), 0);
    const EvalLayout &L = ec->lay;
    ZBlkRd rd;
    ASSERT_EQ(zblkopen(&rd, &L, ec->pool), 0);
    std::vector<std::vector<double>> up;
    for (int32_t k = 0; k < L.nblk; ++k) {
        ASSERT_EQ(zblkread(&rd, k), 0);
        up.emplace_back(rd.buf, rd.buf + zevbwidth(zblkcount(&rd), 1));
    }
    for (int32_t k = L.nblk - 1; k >= 0; --k) {
        ASSERT_EQ(zblkread(&rd, k), 0);
        EXPECT_EQ(std::vector<double>(rd.buf, rd.buf + zevbwidth(zblkcount(&rd), 1)), up[size_t(k)]) << "block " << k;
    }
    EXPECT_EQ(zblkread(&rd, -1), ZRC_FAIL);
    EXPECT_EQ(zblkread(&rd, L.nblk), ZRC_FAIL);
    zblkclose(&rd);
}

// Random small tables against the oracle: heavy time ties, tied predictors,
// zero frequencies, up to three columns; every third round with every
// frequency 1 (a run without a frequency variable).
TEST_F(PredTab, RandomTablesAgainstOracle)
{
    unsigned seed = unsigned(kvseed("PredTab.RandomTablesAgainstOracle"));
    std::mt19937 gen(seed);
    for (int round = 0; round < 90; ++round) {
        int n = 2 + int(gen() % 30), m = 1 + int(gen() % 3);
        std::vector<R> recs;
        for (int k = 0; k < n; ++k) {
            double f = double(gen() % 4);
            R r{double(gen() % 6) * 0.5, double(gen() % 2), round % 3 == 2 ? 1.0 : f, {}};
            for (int i = 0; i < m; ++i) r.x.push_back(double(int(gen() % 7) - 3) / 4);
            recs.push_back(r);
        }
        zevalclr(&mi);
        ASSERT_EQ(zevalctx(&mi), 0);
        ec = mi.ectx;
        writeobs(recs, m);
        ASSERT_EQ(zpredtab(&mi, ec), 0) << "round " << round;
        check_all(recs, m, "seed " + std::to_string(seed) + " round " + std::to_string(round));
    }
}

// ------------------------------------------------------------------ failures
TEST_F(PredTab, Failures)
{
    std::vector<R> recs = {{1, 1, 1, {1}}, {2, 0, 1, {2}}, {2, 1, 1, {3}}};
    struct Case {
        const char *fail;       // service told to fail
        long writenth;          // or the nth write from now
        int rc, msgset, msgid, sev;
        size_t open;            // files open after the failure: obsfile (and blkfile), never the sorted copy
    };
    const Case cases[] = {
        {"rqufnew", 0, ZRC_MISSING, MSGSET_OWN, 100, SEV_HOSTERR, 1},   // the sorted copy cannot be made
        {"rqsortrun", 0, ZRC_MISSING, 0, 0, SEV_HOSTERR, 1},          // the sort fails: its status reported
        {nullptr, 1, ZRC_MISSING, MSGSET_OWN, 100, SEV_HOSTERR, 2},     // the first block cannot be appended
        {"rqeavl.create", 0, ZRC_NOMEM, MSG_NOMEM_SET, MSG_NOMEM_ID, 0, 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        zevalclr(&mi);
        ASSERT_EQ(zevalctx(&mi), 0);
        ec = mi.ectx;
        writeobs(recs, 1);
        mi.severity = 0;
        sh::host().msgs.clear();
        if (c.fail) sh::host().failsvc.insert(c.fail);
        if (c.writenth) sh::uf_failwrite_nth(c.writenth);
        EXPECT_EQ(zpredtab(&mi, ec), c.rc) << "case " << i;
        sh::host().failsvc.clear();
        sh::uf_failwrite_nth(0);
        if (c.msgset) {
            EXPECT_TRUE(sh::sent(c.msgset, c.msgid)) << "case " << i;
        }
        EXPECT_EQ(mi.severity, c.sev) << "case " << i;
        EXPECT_EQ(sh::uf_count(), c.open) << "case " << i;
    }
    // A predictor that is not finite never becomes a key; m = 0 fails as out of memory.
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (double b : bad) {
        zevalclr(&mi);
        ASSERT_EQ(zevalctx(&mi), 0);
        ec = mi.ectx;
        writeobs({{1, 1, 1, {1}}, {2, 1, 1, {b}}}, 1);
        EXPECT_EQ(zpredtab(&mi, ec), ZRC_MISSING) << b;
    }
    zevalclr(&mi);
    ASSERT_EQ(zevalctx(&mi), 0);
    ec = mi.ectx;
    writeobs(recs, 1);
    ec->nsrc = 0;
    sh::host().msgs.clear();
    EXPECT_EQ(zpredtab(&mi, ec), ZRC_NOMEM);
    EXPECT_TRUE(sh::sent(MSG_NOMEM_SET, MSG_NOMEM_ID));
}

}  // namespace
