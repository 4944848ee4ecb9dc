// The utility-file sort through zsortrun and the stand-in's rqsortrun, and the
// definition copy zcopyvars.
//
// Orders are checked against hand-worked tables and against a literal
// stable lexicographic comparison of the doubles (random, seeded: KV_SEED=n
// replays a run). The thunk protocol is read from the host's call log and from
// a snapshot of the request taken inside the sort. zcopyvars runs on small
// registered data-set views with a test rqvarinfo over them.
#include "tests/kvtest.h"
#include "tests/kvseed.h"
#include <gtest/gtest.h>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zsort.h"
#include "host/data/shfile.h"


namespace {

using Rec = std::vector<double>;

double bits2d(uint64_t b)
{
    double x;
    std::memcpy(&x, &b, 8);
    return x;
}
const double MISS = bits2d(RQ_MISSING_BITS);
const double QNAN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

bool samebits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// ------------------------------------------------------------------ files
RqUfile *mkfile(const std::vector<Rec> &recs)
{
    RqUfile *f = nullptr;
    EXPECT_EQ(rqufnew(&f, &RQ_UFSPEC, 0, 0), 0);
    EXPECT_EQ(rqufseek(f, RQUF_REWRITE), 0);
    EXPECT_EQ(rqufseek(f, 0), 0);
    for (const Rec &r : recs) EXPECT_EQ(rqufwrite(f, r.data(), int(r.size() * 8)), 0);
    return f;
}

// Every record from the current position on.
std::vector<Rec> readrest(RqUfile *f, size_t width)
{
    std::vector<Rec> out;
    Rec r(width);
    while (rqufread(f, r.data(), int(width * 8)) == 0) out.push_back(r);
    return out;
}

std::vector<Rec> readall(RqUfile *f, size_t width)
{
    EXPECT_EQ(rqufseek(f, 0), 0);
    return readrest(f, width);
}

RqSortKey key(int slot, int order) { return RqSortKey{slot * 8, 8, RQSORTK_DOUBLE, order}; }

// ------------------------------------------------------------------ oracle
// -1, 0, +1 by the rule: numbers compared numerically (-0 == +0), every NaN
// alike and below every number.
int cmpd(double a, double b)
{
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na && nb ? 0 : na ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
}

std::vector<Rec> oracle(std::vector<Rec> recs, const std::vector<RqSortKey> &keys)
{
    std::stable_sort(recs.begin(), recs.end(), [&](const Rec &a, const Rec &b) {
        for (const RqSortKey &k : keys) {
            int c = cmpd(a[size_t(k.off / 8)], b[size_t(k.off / 8)]);
            if (k.order == RQSORT_DESC) c = -c;
            if (c) return c < 0;
        }
        return false;
    });
    return recs;
}

bool samerecs(const std::vector<Rec> &a, const std::vector<Rec> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[i].size(); ++j)
            if (!samebits(a[i][j], b[i][j])) return false;
    return true;
}

// ------------------------------------------------------------------ fixture
rqsig_rqsortrun *g_realsort = nullptr;
RqSortReq g_snap;                 // the request as the sort left it
std::vector<void *> g_snaproutine;  // routines of its live thunks, slots +0xf0 .. +0x128

int spysort(RqSortReq *r)
{
    int st = g_realsort(r);
    g_snap = *r;
    g_snaproutine.assign(RQSORT_NMORE, nullptr);
    for (int i = 0; i < RQSORT_NMORE; ++i)
        if (r->cbthunk[i] && r->cbthunk[i] != reinterpret_cast<RqThunk *>(r->cb1)) g_snaproutine[size_t(i)] = r->cbthunk[i]->routine;
    return st;
}

rqsig_rqcbbind *g_realbind = nullptr;
long g_bindn = 0, g_bindfail = 0;  // binds so far; fail the bind with this ordinal
std::set<RqThunk *> g_made;        // thunks made and not yet freed by the test's count

int spybind(void *routine, RqThunk **thunk, void *tc, void *hd)
{
    if (++g_bindn == g_bindfail) { *thunk = nullptr; return -1; }
    int rc = g_realbind(routine, thunk, tc, hd);
    if (rc == 0) g_made.insert(*thunk);
    return rc;
}

struct Sort : ::testing::Test {
    void *oldsort = nullptr, *oldbind = nullptr;
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::uf_reset();
        oldsort = sh::host().famslots[rqfam_rqsortrun][rqslot_rqsortrun];
        oldbind = sh::host().famslots[rqfam_rqcbbind][rqslot_rqcbbind];
        g_realsort = reinterpret_cast<rqsig_rqsortrun *>(oldsort);
        g_realbind = reinterpret_cast<rqsig_rqcbbind *>(oldbind);
        sh::provide(rqfam_rqsortrun, rqslot_rqsortrun, reinterpret_cast<void *>(&spysort));
        sh::provide(rqfam_rqcbbind, rqslot_rqcbbind, reinterpret_cast<void *>(&spybind));
        std::memset(static_cast<void *>(&g_snap), 0, sizeof g_snap);
        g_snaproutine.clear();
        g_bindn = g_bindfail = 0;
        g_made.clear();
    }
    void TearDown() override
    {
        sh::provide(rqfam_rqsortrun, rqslot_rqsortrun, oldsort);
        sh::provide(rqfam_rqcbbind, rqslot_rqcbbind, oldbind);
        sh::reset();
        sh::uf_reset();
    }

    // Sorts recs by keys into a new file; returns the status, the output in *out.
    // w: record width in doubles (0: that of the first record, 1 without records).
    int32_t sort(const std::vector<Rec> &recs, std::vector<RqSortKey> keys, std::vector<Rec> *out, RqSortReq *reqout = nullptr,
                 size_t w = 0)
    {
        if (!w) w = recs.empty() ? 1 : recs[0].size();
        RqUfile *in = mkfile(recs), *o = nullptr;
        EXPECT_EQ(rqufnew(&o, &RQ_UFSPEC, RQUF_SORTOUT_A, RQUF_SORTOUT_B), 0);
        EXPECT_EQ(rqufseek(o, 0), 0);
        Rec buf(w);
        RqSortIn sin{in, int32_t(w * 8), {}, int64_t(recs.size()), buf.data()};
        RqSortReq req;
        zsortfill(&req, &sin, o, int(keys.size()), keys.data());
        int32_t st = zsortrun(&req);
        if (out) *out = readrest(o, w);  // the output stands at its start
        if (reqout) *reqout = req;
        EXPECT_TRUE(samerecs(readall(in, w), recs)) << "the input file changed";
        rqufclose(in, RQUF_DISCARD);
        rqufclose(o, RQUF_DISCARD);
        return st;
    }
};

std::vector<const void *> logged(const char *op)
{
    std::vector<const void *> v;
    for (const sh::LogEntry &e : sh::host().log)
        if (e.op == op) v.push_back(e.p);
    return v;
}

// ------------------------------------------------------------------ orders
// EvalObs records (time, status, frequency, index) under the evaluation
// files' three keys: time ascending, status descending, index ascending.
TEST_F(Sort, TiesInTheLeadingKeysFallToTheLaterKeys)
{
    std::vector<Rec> recs = {
        {5, 0, 1, 0}, {3, 1, 1, 1}, {5, 1, 2, 2}, {3, 0, 1, 3}, {5, 1, 1, 4}, {1, 0, 1, 5},
    };
    // time 1: 5; time 3: event 1, censored 3; time 5: events 2, 4, censored 0.
    const double want[] = {5, 1, 3, 2, 4, 0};
    std::vector<Rec> out;
    ASSERT_EQ(sort(recs, {key(0, RQSORT_ASC), key(1, RQSORT_DESC), key(3, RQSORT_ASC)}, &out), 0);
    ASSERT_EQ(out.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i][3], want[i]) << "position " << i;
}

TEST_F(Sort, TableOfOrders)
{
    struct Case {
        std::vector<Rec> recs;
        std::vector<RqSortKey> keys;
        std::vector<double> want;  // slot 0 of the records in output order
    };
    const Case cases[] = {
        // 0. One descending key at offset 32 (a block's time); equal times keep input order.
        {{{0, 0, 0, 0, 2}, {1, 0, 0, 0, 7}, {2, 0, 0, 0, 7}, {3, 0, 0, 0, 1}, {4, 0, 0, 0, 9}},
         {key(4, RQSORT_DESC)}, {4, 1, 2, 0, 3}},
        // 1. Descending leading key, ascending second key.
        {{{0, 1, 5}, {1, 2, 3}, {2, 1, 4}, {3, 2, 1}, {4, 1, 4}},
         {key(1, RQSORT_DESC), key(2, RQSORT_ASC)}, {3, 1, 2, 4, 0}},
        // 2. Both descending; records equal in both keys keep input order.
        {{{0, 1, 1}, {1, 1, 2}, {2, 2, 1}, {3, 1, 2}, {4, 2, 1}},
         {key(1, RQSORT_DESC), key(2, RQSORT_DESC)}, {2, 4, 1, 3, 0}},
        // 3. Special values ascending: NaN and missing first (input order), -inf,
        //    -1, -0 and +0 equal (input order), the smallest denormal, 1, +inf.
        {{{0, 1}, {1, QNAN}, {2, 0.0}, {3, INF}, {4, -0.0}, {5, -INF}, {6, MISS}, {7, -1}, {8, 4.9e-324}},
         {key(1, RQSORT_ASC)}, {1, 6, 5, 7, 2, 4, 8, 0, 3}},
        // 4. The same descending: the exact reverse of the groups, ties in input order.
        {{{0, 1}, {1, QNAN}, {2, 0.0}, {3, INF}, {4, -0.0}, {5, -INF}, {6, MISS}, {7, -1}, {8, 4.9e-324}},
         {key(1, RQSORT_DESC)}, {3, 0, 8, 2, 4, 7, 5, 1, 6}},
        // 5. No keys: the input order.
        {{{2}, {0}, {1}}, {}, {2, 0, 1}},
        // 6. One record; 7. no record.
        {{{7, 3}}, {key(1, RQSORT_ASC)}, {7}},
        {{}, {key(0, RQSORT_ASC)}, {}},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        std::vector<Rec> out;
        ASSERT_EQ(sort(cases[c].recs, cases[c].keys, &out), 0) << "case " << c;
        ASSERT_EQ(out.size(), cases[c].want.size()) << "case " << c;
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i][0], cases[c].want[i]) << "case " << c << " position " << i;
    }
}

TEST_F(Sort, RandomRecordsAgainstTheLiteralComparison)
{
    unsigned seed = unsigned(kvseed("Sort"));
    std::mt19937 rng(seed);
    const double pool[] = {0, -0.0, 1, 2, 3, -1, 0.5, QNAN, MISS, INF, -INF, 1e300, -1e-300};
    for (int t = 0; t < 60; ++t) {
        size_t n = t < 50 ? rng() % 600 : 3000 + rng() % 20000;  // small ones and the radix path
        size_t w = 1 + rng() % 6;
        int spread = 1 + int(rng() % 13);  // few distinct values: many ties
        std::vector<Rec> recs(n, Rec(w));
        for (Rec &r : recs)
            for (double &x : r) x = rng() % 4 == 0 ? std::ldexp(double(rng()), -int(rng() % 40)) : pool[rng() % size_t(spread)];
        std::vector<RqSortKey> keys(1 + rng() % 4);
        for (RqSortKey &k : keys) k = key(int(rng() % w), rng() % 2 ? RQSORT_ASC : RQSORT_DESC);
        std::vector<Rec> out;
        ASSERT_EQ(sort(recs, keys, &out, nullptr, w), 0) << "trial " << t << " seed " << seed;
        EXPECT_TRUE(samerecs(out, oracle(recs, keys))) << "trial " << t << " n " << n << " seed " << seed;
    }
}

// Sorts large enough for several threads give the literal order whatever
// the thread count: runs of equal leading keys that cross the chunks, one
// run of all the records, special values, descending keys; leading keys
// spread over many buckets of their leading bits, large and small ones,
// with ties and special values among them, ascending and descending.
TEST_F(Sort, SeveralThreadsGiveTheOrderOfOne)
{
    unsigned seed = unsigned(kvseed("SortThreads"));
    std::mt19937 rng(seed);
    const double pool[] = {0, -0.0, 1, 2, 3, -1, 0.5, QNAN, MISS, INF, -INF};
    // spread0: distinct leading keys (0: random doubles; -1: 60,000 values
    // of both signs, one key in ten from the pool; -2: 100,000 values in
    // [0, 1)); desc0: the leading key descending.
    struct Shape { size_t n; int spread0; bool desc0; };
    const Shape shapes[] = {{200000, 0, false}, {150000, 3, false}, {140000, 1, false}, {300000, 11, false},
                            {200000, -1, false}, {200000, -1, true}, {200000, -2, false}, {200000, -2, true}};
    for (const Shape &sh : shapes) {
        const size_t w = 3;
        std::vector<Rec> recs(sh.n, Rec(w));
        for (Rec &r : recs) {
            if (sh.spread0 == -1) r[0] = rng() % 10 == 0 ? pool[rng() % 11] : double(int(rng() % 60000) - 30000) / 4;
            else if (sh.spread0 == -2) r[0] = double(rng() % 100000) / 100000;
            else r[0] = sh.spread0 ? pool[rng() % size_t(sh.spread0)] : std::ldexp(double(rng()), -int(rng() % 40));
            r[1] = pool[rng() % 7];
            r[2] = double(rng() % 1000);
        }
        const std::vector<RqSortKey> keys = {key(0, sh.desc0 ? RQSORT_DESC : RQSORT_ASC), key(1, RQSORT_DESC),
                                             key(2, RQSORT_ASC)};
        const std::vector<Rec> want = oracle(recs, keys);
        for (int threads : {1, 2, 3, 8}) {
            sh::sort_setthreads(threads);
            std::vector<Rec> out;
            ASSERT_EQ(sort(recs, keys, &out, nullptr, w), 0);
            EXPECT_TRUE(samerecs(out, want)) << sh.n << " records, spread " << sh.spread0 << (sh.desc0 ? " descending, " : ", ")
                                             << threads << " threads, seed " << seed;
        }
    }
    sh::sort_setthreads(0);
}

TEST_F(Sort, InputStaysAsItWasAndOutputStandsAtItsStart)
{
    std::vector<Rec> recs = {{3, 30}, {1, 10}, {2, 20}, {1, 11}};
    RqUfile *in = mkfile(recs), *o = nullptr;
    ASSERT_EQ(rqufnew(&o, &RQ_UFSPEC, RQUF_SORTOUT_A, RQUF_SORTOUT_B), 0);
    ASSERT_EQ(rqufseek(o, 0), 0);
    ASSERT_EQ(rqufseek(in, 2), 0);  // the input's position must survive the sort
    RqSortKey k = key(0, RQSORT_ASC);
    Rec buf(2);
    RqSortIn sin{in, 16, {}, 4, buf.data()};
    RqSortReq req;
    zsortfill(&req, &sin, o, 1, &k);
    ASSERT_EQ(zsortrun(&req), 0);
    std::vector<Rec> rest = readrest(in, 2);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0][1], 20);
    EXPECT_TRUE(samerecs(readall(in, 2), recs));
    std::vector<Rec> out = readrest(o, 2);
    ASSERT_EQ(out.size(), 4u);
    const double want[] = {10, 11, 20, 30};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i][1], want[i]) << "position " << i;
    // Sorting a leading part only: the first two records.
    sin.count = 2;
    ASSERT_EQ(zsortrun(&req), 0);
    out = readall(o, 2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][1], 10);
    EXPECT_EQ(out[1][1], 30);
}

TEST_F(Sort, MalformedRequestsGiveTheirStatusAndReleaseEveryThunk)
{
    struct Case { RqSortKey k; int32_t reclen; int64_t count; uint32_t want; };
    const Case cases[] = {
        {{0, 8, 2, 1}, 16, 3, RQST_SORT_KEY},   // 0 key type 2
        {{0, 4, 1, 1}, 16, 3, RQST_SORT_KEY},   // 1 key length 4
        {{0, 8, 1, 3}, 16, 3, RQST_SORT_KEY},   // 2 order 3
        {{12, 8, 1, 1}, 16, 3, RQST_SORT_KEY},  // 3 key beyond the record
        {{-8, 8, 1, 1}, 16, 3, RQST_SORT_KEY},  // 4 negative offset
        {{0, 8, 1, 1}, 8, 3, RQST_SORT_REQ},    // 5 record length differs from the file's
        {{0, 8, 1, 1}, 16, 4, RQST_SORT_REQ},   // 6 more records than the file holds
        {{0, 8, 1, 1}, 16, -1, RQST_SORT_REQ},  // 7 negative count
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        sh::reset();
        g_made.clear();
        RqUfile *in = mkfile({{3, 0}, {1, 0}, {2, 0}}), *o = nullptr;
        ASSERT_EQ(rqufnew(&o, &RQ_UFSPEC, 2, 8), 0);
        Rec buf(2);
        RqSortIn sin{in, cases[c].reclen, {}, cases[c].count, buf.data()};
        RqSortKey k = cases[c].k;
        RqSortReq req;
        zsortfill(&req, &sin, o, 1, &k);
        int32_t st = zsortrun(&req);
        EXPECT_EQ(uint32_t(st), cases[c].want) << "case " << c;
        EXPECT_LT(st, 0) << "case " << c;
        EXPECT_EQ(readall(o, 2).size(), 0u) << "case " << c << ": nothing written";
        std::vector<const void *> freed = logged("rqcbfree");
        EXPECT_EQ(std::set<const void *>(freed.begin(), freed.end()), std::set<const void *>(g_made.begin(), g_made.end()))
            << "case " << c;
        rqufclose(in, 1);
        rqufclose(o, 1);
    }
}

// ------------------------------------------------------------------ thunks
int g_firstcalls = 0;
void *g_firstargs[4];
int g_firstrc = 0;
int testfirst(void *blk, void *h1, void *h2, void *h3)
{
    ++g_firstcalls;
    g_firstargs[0] = blk;
    g_firstargs[1] = h1;
    g_firstargs[2] = h2;
    g_firstargs[3] = h3;
    return g_firstrc;
}
int testcb(void) { return 0; }
int testcb2(void) { return 0; }

TEST_F(Sort, DefaultRequestBindsFiveThunksAndReleasesThemInSlotOrder)
{
    RqSortReq req;
    ASSERT_EQ(sort({{2}, {1}}, {key(0, RQSORT_ASC)}, nullptr, &req), 0);
    // Binds: zsortinit, the second callback, then (inside zsortinit) the three further callbacks.
    std::vector<const void *> bound = logged("rqcbbind");
    ASSERT_EQ(bound.size(), 5u);
    EXPECT_EQ(bound[0], reinterpret_cast<const void *>(&zsortinit));
    EXPECT_EQ(bound[1], reinterpret_cast<const void *>(rqsortcb6));
    EXPECT_EQ(bound[2], reinterpret_cast<const void *>(rqsortcb7));
    EXPECT_EQ(bound[3], reinterpret_cast<const void *>(rqsortcb8));
    EXPECT_EQ(bound[4], reinterpret_cast<const void *>(rqsortcb9));
    // The host's default first callback ran once, on the block at +0x20.
    std::vector<const void *> cb5 = logged("rqsortcb5");
    ASSERT_EQ(cb5.size(), 1u);
    std::vector<const void *> sorts = logged("rqsortrun");
    ASSERT_EQ(sorts.size(), 1u);
    EXPECT_EQ(cb5[0], static_cast<const uint8_t *>(sorts[0]) + 0x20);
    // In the sort: slot i held the thunk of further callback i.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g_snaproutine[size_t(i)], g_snap.cbmore[i]) << "slot " << i;
    for (int i = 3; i < RQSORT_NMORE; ++i) EXPECT_EQ(g_snap.cbthunk[i], nullptr) << "slot " << i;
    // Released from +0x128 down, then +0x18, then +0x10.
    std::vector<const void *> freed = logged("rqcbfree");
    std::vector<const void *> want = {g_snap.cbthunk[2], g_snap.cbthunk[1], g_snap.cbthunk[0], g_snap.cb2thunk, g_snap.initthunk};
    EXPECT_EQ(freed, want);
    EXPECT_EQ(std::set<const void *>(g_made.begin(), g_made.end()), std::set<const void *>(want.begin(), want.end()));
    // Every slot is clear again.
    EXPECT_EQ(req.initthunk, nullptr);
    EXPECT_EQ(req.cb2thunk, nullptr);
    for (int i = 0; i < RQSORT_NMORE; ++i) EXPECT_EQ(req.cbthunk[i], nullptr) << "slot " << i;
}

TEST_F(Sort, FirstCallbackGetsTheBlockAndTheHostsWords)
{
    RqUfile *in = mkfile({{2}, {1}}), *o = nullptr;
    ASSERT_EQ(rqufnew(&o, &RQ_UFSPEC, 2, 8), 0);
    double buf[1];
    RqSortIn sin{in, 8, {}, 2, buf};
    RqSortKey k = key(0, RQSORT_ASC);
    RqSortReq req;
    zsortfill(&req, &sin, o, 1, &k);
    req.cb1 = reinterpret_cast<void *>(&testfirst);
    for (int rc : {7, 0}) {  // the refusal first, while the output is still empty
        g_firstcalls = 0;
        g_firstrc = rc;
        sh::reset();
        g_made.clear();
        int32_t st = zsortrun(&req);
        EXPECT_EQ(g_firstcalls, 1);
        EXPECT_EQ(g_firstargs[0], static_cast<void *>(req.blk));
        EXPECT_EQ(g_firstargs[1], static_cast<void *>(&sin));
        EXPECT_EQ(g_firstargs[2], static_cast<void *>(o));
        EXPECT_EQ(g_firstargs[3], nullptr);
        EXPECT_TRUE(logged("rqsortcb5").empty());
        if (rc == 0) {
            EXPECT_EQ(st, 0);
        } else {
            EXPECT_EQ(uint32_t(st), RQST_SORT_CB) << "a refusing first callback stops the sort";
            EXPECT_TRUE(readall(o, 1).empty());
        }
        std::vector<const void *> freed = logged("rqcbfree");
        EXPECT_EQ(std::set<const void *>(freed.begin(), freed.end()), std::set<const void *>(g_made.begin(), g_made.end()));
        EXPECT_EQ(freed.size(), 5u);
    }
}

// A request without a second callback makes and releases one thunk in
// zsortrun, plus one per non-null further callback.
TEST_F(Sort, ThunkCountFollowsTheCallbacksPresent)
{
    struct Case { bool second; std::vector<int> more; };  // further slots that hold a callback
    const Case cases[] = {
        {false, {}}, {true, {}}, {false, {0}}, {false, {0, 1, 2}}, {true, {0, 1, 2}}, {false, {4}}, {true, {1, 7}},
        {false, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        sh::reset();
        g_made.clear();
        g_bindn = 0;
        RqUfile *in = mkfile({{1}}), *o = nullptr;
        ASSERT_EQ(rqufnew(&o, &RQ_UFSPEC, 2, 8), 0);
        double buf[1];
        RqSortIn sin{in, 8, {}, 1, buf};
        RqSortKey k = key(0, RQSORT_ASC);
        RqSortReq req;
        zsortfill(&req, &sin, o, 1, &k);
        req.cb2 = cases[c].second ? reinterpret_cast<void *>(&testcb2) : nullptr;
        for (int i = 0; i < RQSORT_NMORE; ++i) req.cbmore[i] = nullptr;
        for (int i : cases[c].more) req.cbmore[i] = reinterpret_cast<void *>(&testcb);
        ASSERT_EQ(zsortrun(&req), 0) << "case " << c;
        size_t want = 1 + (cases[c].second ? 1 : 0) + cases[c].more.size();
        EXPECT_EQ(logged("rqcbbind").size(), want) << "case " << c;
        std::vector<const void *> freed = logged("rqcbfree");
        EXPECT_EQ(freed.size(), want) << "case " << c;
        EXPECT_EQ(std::set<const void *>(freed.begin(), freed.end()), std::set<const void *>(g_made.begin(), g_made.end()))
            << "case " << c;
        for (int i : cases[c].more) EXPECT_EQ(g_snaproutine[size_t(i)], reinterpret_cast<void *>(&testcb)) << "case " << c;
        rqufclose(in, 1);
        rqufclose(o, 1);
    }
}

// The host fails before calling zsortinit: slot 0 still holds the first
// callback, a plain address that must not reach rqcbfree.
TEST_F(Sort, SortFailingBeforeTheFirstCallbackFreesNoPlainAddress)
{
    sh::host().failsvc.insert("rqsortrun");
    RqSortReq req;
    std::vector<Rec> out;
    int32_t st = sort({{2}, {1}}, {key(0, RQSORT_ASC)}, &out, &req);
    EXPECT_EQ(uint32_t(st), RQST_SORT_FAIL);
    EXPECT_EQ(rqst_class(st), 0x2b000u);
    EXPECT_FALSE(rqst_soft(st));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logged("rqsortcb5").empty());
    std::vector<const void *> freed = logged("rqcbfree");
    ASSERT_EQ(freed.size(), 2u) << "the second callback's thunk and zsortinit's";
    EXPECT_EQ(std::set<const void *>(freed.begin(), freed.end()), std::set<const void *>(g_made.begin(), g_made.end()));
    for (const void *p : freed) EXPECT_NE(p, reinterpret_cast<const void *>(rqsortcb5));
    EXPECT_EQ(req.cbthunk[0], nullptr);
    EXPECT_EQ(req.initthunk, nullptr);
    EXPECT_EQ(req.cb2thunk, nullptr);
}

TEST_F(Sort, SortFailingAfterTheCallbacksReleasesAllFive)
{
    sh::host().failsvc.insert("rqsortrun:late");
    std::vector<Rec> out;
    EXPECT_EQ(uint32_t(sort({{2}, {1}}, {key(0, RQSORT_ASC)}, &out)), RQST_SORT_FAIL);
    EXPECT_TRUE(out.empty());
    std::vector<const void *> freed = logged("rqcbfree");
    EXPECT_EQ(freed.size(), 5u);
    EXPECT_EQ(std::set<const void *>(freed.begin(), freed.end()), std::set<const void *>(g_made.begin(), g_made.end()));
}

// Fail bind 1, 2, ... in turn: every run ends with a failure status, nothing
// sorted, and every thunk made released exactly once.
TEST_F(Sort, EachFailingBindEndsCleanly)
{
    for (long nth = 1; nth <= 6; ++nth) {
        sh::reset();
        g_made.clear();
        g_bindn = 0;
        g_bindfail = nth;
        std::vector<Rec> out;
        RqSortReq req;
        int32_t st = sort({{2}, {1}}, {key(0, RQSORT_ASC)}, &out, &req);
        std::vector<const void *> freed = logged("rqcbfree");
        EXPECT_EQ(std::set<const void *>(freed.begin(), freed.end()), std::set<const void *>(g_made.begin(), g_made.end()))
            << "bind " << nth;
        EXPECT_EQ(freed.size(), g_made.size()) << "bind " << nth << ": released once each";
        for (int i = 0; i < RQSORT_NMORE; ++i) EXPECT_EQ(req.cbthunk[i], nullptr) << "bind " << nth;
        if (nth <= 2) {
            EXPECT_EQ(st, -1) << "bind " << nth << ": the bind's status, no sort";
            EXPECT_TRUE(logged("rqsortrun").empty()) << "bind " << nth;
        } else if (nth <= 5) {
            EXPECT_EQ(uint32_t(st), RQST_SORT_CB) << "bind " << nth << ": zsortinit refuses";
        } else {
            EXPECT_EQ(st, 0) << "bind " << nth << ": only five binds";
            EXPECT_EQ(out.size(), 2u);
        }
        if (nth <= 5) {
            EXPECT_TRUE(out.empty()) << "bind " << nth;
        }
    }
}

TEST_F(Sort, ZsortinitRunsTheFirstCallbackOnce)
{
    RqSortReq req;
    std::memset(static_cast<void *>(&req), 0, sizeof req);
    req.cb1 = reinterpret_cast<void *>(&testfirst);
    req.cbmore[0] = reinterpret_cast<void *>(&testcb);
    req.cbmore[2] = reinterpret_cast<void *>(&testcb2);
    req.cbthunk[0] = reinterpret_cast<RqThunk *>(req.cb1);  // as zsortrun leaves it
    g_firstcalls = 0;
    g_firstrc = 0;
    int dummy;
    EXPECT_EQ(zsortinit(req.blk, &dummy, nullptr, &req), 0);
    EXPECT_EQ(g_firstcalls, 1);
    EXPECT_EQ(g_firstargs[0], static_cast<void *>(req.blk));
    EXPECT_EQ(g_firstargs[1], static_cast<void *>(&dummy));
    EXPECT_EQ(g_firstargs[3], static_cast<void *>(&req));
    ASSERT_NE(req.cbthunk[0], nullptr);
    ASSERT_NE(req.cbthunk[0], reinterpret_cast<RqThunk *>(req.cb1));
    EXPECT_EQ(req.cbthunk[0]->routine, req.cbmore[0]);
    EXPECT_EQ(req.cbthunk[1], nullptr);
    ASSERT_NE(req.cbthunk[2], nullptr);
    EXPECT_EQ(req.cbthunk[2]->routine, req.cbmore[2]);
    // Again: no second call of the first callback, no new thunks.
    RqThunk *t0 = req.cbthunk[0], *t2 = req.cbthunk[2];
    EXPECT_EQ(zsortinit(req.blk, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g_firstcalls, 1);
    EXPECT_EQ(req.cbthunk[0], t0);
    EXPECT_EQ(req.cbthunk[2], t2);
    EXPECT_EQ(g_made.size(), 2u);
    rqcbfree(t0);
    rqcbfree(t2);
    // The first callback's answer is zsortinit's.
    std::memset(static_cast<void *>(&req), 0, sizeof req);
    req.cb1 = reinterpret_cast<void *>(&testfirst);
    req.cbthunk[0] = reinterpret_cast<RqThunk *>(req.cb1);
    g_firstrc = 42;
    EXPECT_EQ(zsortinit(req.blk, nullptr, nullptr, nullptr), 42);
}

// ------------------------------------------------------------------ zcopyvars
struct TestDs : sh::DsView {
    std::vector<RqVarDesc> vars;
    int32_t mark = 0;
    struct Copy { std::string name; bool marked; int extra; uint16_t flags; };
    std::vector<Copy> copies;    // definitions added, when this is an output
    bool isout = false;
    explicit TestDs(int n, uint16_t flags = 0)
    {
        static const char *names[] = {"Alpha", "Beta", "Gamma", "Delta", "Eps"};
        vars.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            std::memset(static_cast<void *>(&vars[size_t(i)]), 0, sizeof(RqVarDesc));
            vars[size_t(i)].name = names[i % 5];
            vars[size_t(i)].namelen = int16_t(std::strlen(names[i % 5]));
            vars[size_t(i)].varnum = i + 1;
            vars[size_t(i)].type = 1;
            vars[size_t(i)].flags = flags;
        }
    }
    int nvars() override { return int(vars.size()); }
    RqVarDesc *var(int v) override { return v >= 1 && v <= nvars() ? &vars[size_t(v - 1)] : nullptr; }
    int32_t copymark() override { return mark; }
    int32_t adddef(const RqVarDesc &d, bool marked, int extra) override
    {
        if (!isout) return int32_t(sh::RQST_DS_NOTOUT);
        copies.push_back({std::string(d.name, size_t(d.namelen)), marked, extra, d.flags});
        return 0;
    }
};

int g_varinfocalls = 0;
std::set<int> g_unfetchable;
int testvarinfo(void *ds, int v, RqVarDesc **d)
{
    ++g_varinfocalls;
    sh::DsView *view = sh::dsview(ds);
    *d = view && !g_unfetchable.count(v) ? view->var(v) : nullptr;
    return *d ? 0 : -1;
}

struct CopyVars : ::testing::Test {
    void *oldvarinfo = nullptr;
    TestDs in{4, 0x1002}, out{0};
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        oldvarinfo = sh::host().famslots[rqfam_rqvarinfo][rqslot_rqvarinfo];
        sh::provide(rqfam_rqvarinfo, rqslot_rqvarinfo, reinterpret_cast<void *>(&testvarinfo));
        g_varinfocalls = 0;
        g_unfetchable.clear();
        out.isout = true;
        sh::dsview_add(&in, &in);
        sh::dsview_add(&out, &out);
    }
    void TearDown() override
    {
        sh::provide(rqfam_rqvarinfo, rqslot_rqvarinfo, oldvarinfo);
        sh::dsview_drop(&in);
        sh::dsview_drop(&out);
        sh::reset();
    }
    std::string names() const
    {
        std::string s;
        for (auto &c : out.copies) s += c.name + (c.marked ? "*" : "") + " ";
        return s;
    }
    bool allclear() const
    {
        for (const RqVarDesc &d : in.vars)
            if (d.flags != 0x1002) return false;
        return true;
    }
};

TEST_F(CopyVars, Cases)
{
    struct Case {
        int32_t mark;
        std::vector<int32_t> list;  // empty: no list
        int count;
        std::set<int> unfetchable;
        bool failcopy;
        uint32_t want;             // status
        const char *copied;        // names in copy order, * = marked during the copy
        int varinfo;               // rqvarinfo calls
    };
    const Case cases[] = {
        // 0. Switch off: copied as listed, no descriptor touched.
        {0, {2, -3}, 2, {}, false, 0, "Beta Gamma ", 0},
        // 1. Switch off, no list: the caller's count stands.
        {0, {}, 2, {}, false, 0, "Alpha Beta ", 0},
        // 2. Switch on: the listed variables (absolute values) are marked while copied.
        {1, {2, -3, 1}, 3, {}, false, 0, "Beta* Gamma* Alpha* ", 6},
        // 3. Switch on, no list: variables 1 .. n, n = attribute 95 replaces the count.
        {1, {}, 0, {}, false, 0, "Alpha* Beta* Gamma* Delta* ", 8},
        // 4. A descriptor that cannot be fetched is not marked; the copy goes on.
        {1, {1, 2, 3}, 3, {2}, false, 0, "Alpha* Beta Gamma* ", 6},
        // 5. The copy fails: its status comes back, the marks are cleared all the same.
        {1, {1, 4}, 2, {}, true, sh::RQST_DS_COPY, "", 4},
        // 6. The most negative entry names no variable: not marked; the host refuses the copy.
        {1, {1, INT32_MIN}, 2, {}, false, sh::RQST_DS_VARNUM, "", 2},
        // 7. A count below the list's length concerns only the first entries.
        {1, {4, 3, 2}, 1, {}, false, 0, "Delta* ", 2},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        const Case &k = cases[c];
        sh::reset();
        in.mark = k.mark;
        out.copies.clear();
        g_varinfocalls = 0;
        g_unfetchable = k.unfetchable;
        if (k.failcopy) sh::host().failsvc.insert("rqdscopyvars");
        int32_t st = zcopyvars(&out, &in, k.list.empty() ? nullptr : k.list.data(), k.count, 17);
        EXPECT_EQ(uint32_t(st), k.want) << "case " << c;
        EXPECT_EQ(names(), k.copied) << "case " << c;
        EXPECT_EQ(g_varinfocalls, k.varinfo) << "case " << c;
        EXPECT_TRUE(allclear()) << "case " << c << ": every mark cleared, other flag bits kept";
        for (auto &cp : out.copies) EXPECT_EQ(cp.extra, 17) << "case " << c << ": the extra argument passes unchanged";
    }
}

TEST_F(CopyVars, HostAnswersBothAttributes)
{
    int32_t a = -5;
    in.mark = 3;
    EXPECT_EQ(rqdsattr(&in, DSATTR_NVARS, &a), 0);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(rqdsattr(&in, DSATTR_COPYMARK, &a), 0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(uint32_t(rqdsattr(&in, 94, &a)), sh::RQST_DS_ATTR);
    int other;
    EXPECT_EQ(uint32_t(rqdsattr(&other, DSATTR_NVARS, &a)), sh::RQST_DS_HANDLE);
    EXPECT_EQ(a, 3) << "a failed query leaves the answer alone";
    // Copying into something that is no output under construction.
    int32_t list[] = {1};
    EXPECT_EQ(uint32_t(rqdscopyvars(&in, &out, list, 1, 0)), sh::RQST_DS_VARNUM) << "out has no variable 1";
    EXPECT_EQ(uint32_t(rqdscopyvars(&out, &in, nullptr, 5, 0)), sh::RQST_DS_VARNUM) << "in has 4 variables";
    TestDs notout(1);
    sh::dsview_add(&notout, &notout);
    EXPECT_EQ(uint32_t(rqdscopyvars(&notout, &in, list, 1, 0)), sh::RQST_DS_NOTOUT);
    sh::dsview_drop(&notout);
}

}  // namespace
