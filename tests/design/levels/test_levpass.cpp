// The level pass on the calling thread, on tests/data/levels.csv:
//
//   obs  g  v     x   fr   s
//   1    b  1.04  3   1    bz
//   2    a  2     .   1    q     x missing: rejected
//   3    b  1.01  5   2    ba
//   4    "" 3     1   1    bb    g blank: rejected unless g's flags allow it
//   5    c  .     2   1    cc    v missing: rejected unless v's flags allow it
//   6    a  2     -1  0.5  ax    frequency 0.5 counts 0
//   7    b  1.04  4   3    bq
//
// ClassVars g (dispw 4), v (dispw -1: its format width 5; format 5.1 makes
// 1.04 and 1.01 both "1.0"), s (dispw 1: "bz", "ba", "bb", "bq" all "b");
// QuantVar x; frequency fr. Expected levels worked out by hand per case.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "design/levels/zlevpass.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztree.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"


namespace {

const std::string kData = std::string(KV_SOURCE_DIR) + "/tests/data/";
// The bit pattern of the ordinary missing value, so the walk can print "." for it and ".?" for any
// other missing pattern.
const uint64_t MISS = RQ_MISSING_BITS;

// Reads the double's 8 bytes as an integer through memcpy, which keeps the read well defined where
// a pointer cast would not be.
uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

// One level as the walk reports it; first is the level's rank in order of first appearance (0 for
// the first level seen), not an observation number, and equality compares all four fields so a
// case fails on any of them.
struct Lev {
    std::string key;   // trimmed formatted text
    int64_t freq, first;
    std::string raw;   // character raw text, or the number printed with %.17g ("." missing)
    bool operator==(const Lev &o) const { return key == o.key && freq == o.freq && first == o.first && raw == o.raw; }
};
// Lets gtest print a Lev when a vector comparison fails.
std::ostream &operator<<(std::ostream &os, const Lev &l)
{
    return os << "{" << l.key << " f" << l.freq << " #" << l.first << " " << l.raw << "}";
}

// Removes trailing blanks only; keys are padded to dispw, so "b" with dispw 4 comes back from "b
// ".
std::string trim(std::string s)
{
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The levels.csv design: ClassVars g, v and s, QuantVar x and frequency fr; build must run before
// h() or levels is used.
struct Pass {
    sh::DataSet *ds = nullptr;
    ClassVar cls[3]{};
    QuantVar q[1]{};
    ClassVar frq{};
    ModelDesign md{};

    void build()
    {
        std::string err;
        ds = sh::dataset_load(kData + "levels.csv", &err);
        ASSERT_NE(ds, nullptr) << err;
        // Looks a variable up by name and returns its descriptor in ds.
        auto var = [&](const char *n) { return sh::dataset_var(ds, sh::dataset_varnum(ds, n)); };
        cls[0].desc = var("g");
        cls[0].dispw = 4;
        cls[1].desc = var("v");
        // dispw -1 takes v's format width, 5, so 1.04 and 1.01 both format to "1.0" and share one
        // level.
        cls[1].dispw = -1;
        cls[2].desc = var("s");
        // dispw 1 cuts s to one byte, so bz, ba, bb and bq share "b"; this is the width that
        // count172 expects one warning for.
        cls[2].dispw = 1;
        q[0].desc = var("x");
        frq.desc = var("fr");
        md.nclass = 3;
        md.classvars = cls;
        md.nquant = 1;
        md.quantvars = q;
        // The frequency variable is reached through md.freqvar; a case sets it to null to count
        // every observation as 1.
        md.freqvar = &frq;
    }
    ~Pass() { sh::dataset_free(ds); }
    // The data set handle, passed to zlevctx and zlevpass as the reader.
    void *h() { return sh::dataset_handle(ds); }

    // Levels of ClassVar j in key order, by the module's own walk.
    std::vector<Lev> levels(LevelizeCtx *lc, int j)
    {
        std::vector<Lev> out;
        // Each call of ZTREORD on the root gives the next node in key order until it gives null.
        ZTreeNode *root = static_cast<ZTreeNode *>(lc->levtree[j]);
        const bool isnum = cls[j].desc->type == 1;
        for (ZTreeNode *n = ZTREORD(root); n; n = ZTREORD(root)) {
            const LevTreeNode *l = reinterpret_cast<const LevTreeNode *>(n);
            std::string raw;
            if (isnum) {
                char b[40];
                // Missing numeric raw values print "." when they are the ordinary missing bits and
                // ".?" otherwise.
                if (zismiss(l->raw.num)) std::snprintf(b, sizeof b, ".%s", bits(l->raw.num) == MISS ? "" : "?");
                else std::snprintf(b, sizeof b, "%.17g", l->raw.num);
                raw = b;
            } else {
                raw = trim(std::string(l->raw.text, size_t(l->rawlen)));
            }
            // The key is the node's first dispw bytes with trailing blanks removed.
            out.push_back({trim(std::string(l->key, size_t(cls[j].dispw))), l->freq, l->first, raw});
        }
        // The walk must find exactly as many nodes as the pass counted in levcount.
        EXPECT_EQ(int(out.size()), lc->levcount[j]) << "ClassVar " << j;
        return out;
    }
};

// Releases the thunks of a pass context, then its pool.
void done(LevelizeCtx *lc)
{
    // An entry whose rqthunkfn is the entry itself, such as the plain routine address the hook
    // test stores in lhook, is not passed to rqcbfree; the pool goes last, after the thunks.
    for (RqThunk *t : {lc->lstart, lc->lnext, lc->lfetch, lc->lhook})
        if (t && rqthunkfn(t) != static_cast<void *>(t)) rqcbfree(t);
    rqpooldel(lc->lpool);
}

class LevPass : public ::testing::Test {
protected:
    // Each test starts with the handshake and a reset host, so messages, failure settings and
    // counts from earlier tests do not carry over.
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
};

// Counts warnings of set 172, id 14; the case table expects exactly one per pass, for s's display
// length 2 against dispw 1.
int count172()
{
    int n = 0;
    for (auto &m : sh::host().msgs)
        if (m.set == 172 && m.id == 14) ++n;
    return n;
}

// Hook that turns off collection of g for the current observation and returns 1 so the observation
// is still used.
int clear_g(LevelizeCtx *lc)
{
    lc->usef[0] = 0;
    return 1;
}
// Hook that returns 0, which skips the observation entirely.
int skip_all(LevelizeCtx *) { return 0; }

// ------------------------------------------------------------------ the case table
TEST_F(LevPass, LevelsFrequenciesFirstAppearances)
{
    // setup changes the Pass before zlevctx; g, v and s are the expected levels in key order, and
    // cmin and cmax are x's range over the used observations.
    struct Case {
        const char *name;
        void (*setup)(Pass &);
        std::vector<Lev> g, v, s;
        double cmin, cmax;
    } cases[] = {
        {"default", [](Pass &) {},
         {{"a", 0, 1, "a"}, {"b", 6, 0, "b"}},
         {{"1.0", 6, 0, "1.01"}, {"2.0", 0, 1, "2"}},
         {{"a", 0, 1, "ax"}, {"b", 6, 0, "ba"}},
         -1, 5},
        {"g misslevel: the blank value is a level", [](Pass &p) { p.cls[0].misslevel = 1; },
         {{"", 1, 1, ""}, {"a", 0, 2, "a"}, {"b", 6, 0, "b"}},
         {{"1.0", 6, 0, "1.01"}, {"2.0", 0, 2, "2"}, {"3.0", 1, 1, "3"}},
         {{"a", 0, 1, "ax"}, {"b", 7, 0, "ba"}},
         -1, 5},
        {"v second flag: kept, no level of v", [](Pass &p) { p.cls[1].miss2 = 1; },
         {{"a", 0, 2, "a"}, {"b", 6, 0, "b"}, {"c", 1, 1, "c"}},
         {{"1.0", 6, 0, "1.01"}, {"2.0", 0, 1, "2"}},
         {{"a", 0, 2, "ax"}, {"b", 6, 0, "ba"}, {"c", 1, 1, "cc"}},
         -1, 5},
        {"v misslevel: the missing value is a level", [](Pass &p) { p.cls[1].misslevel = 1; },
         {{"a", 0, 2, "a"}, {"b", 6, 0, "b"}, {"c", 1, 1, "c"}},
         {{".", 1, 1, "."}, {"1.0", 6, 0, "1.01"}, {"2.0", 0, 2, "2"}},
         {{"a", 0, 2, "ax"}, {"b", 6, 0, "ba"}, {"c", 1, 1, "cc"}},
         -1, 5},
        {"keep all: rejected observations still count, missing ones pass over",
         [](Pass &p) { p.md.flags2 |= MDFLAG2_KEEPALL; },
         {{"a", 1, 1, "a"}, {"b", 6, 0, "b"}, {"c", 1, 2, "c"}},
         {{"1.0", 6, 0, "1.01"}, {"2.0", 1, 1, "2"}, {"3.0", 1, 2, "3"}},
         {{"a", 0, 3, "ax"}, {"b", 7, 0, "ba"}, {"c", 1, 2, "cc"}, {"q", 1, 1, "q"}},
         -1, 5},
        {"no frequency variable: every observation counts 1", [](Pass &p) { p.md.freqvar = nullptr; },
         {{"a", 1, 1, "a"}, {"b", 3, 0, "b"}},
         {{"1.0", 3, 0, "1.01"}, {"2.0", 1, 1, "2"}},
         {{"a", 1, 1, "ax"}, {"b", 3, 0, "ba"}},
         -1, 5},
    };
    // Worked default: obs 2, 4 and 5 are rejected, leaving b(1), b(2), a(0.5 counts 0), b(3); b
    // has frequency 6 and rank 0, a has 0 and rank 1, and x over 3, 5, -1, 4 gives -1 to 5. Raw
    // keeps the smallest value of a level: v keeps 1.01 over 1.04, s keeps ba over bz and bq.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::string("case ") + std::to_string(i) + ": " + cases[i].name);
        // A new Pass and reset host per case, so each case's counts and warnings stand alone.
        sh::reset();
        Pass p;
        p.build();
        cases[i].setup(p);
        LevelizeCtx *lc = zlevctx(p.h(), &p.md);
        ASSERT_NE(lc, nullptr);
        EXPECT_EQ(zlevpass(p.h(), lc, &p.md), 0);
        EXPECT_EQ(p.levels(lc, 0), cases[i].g);
        EXPECT_EQ(p.levels(lc, 1), cases[i].v);
        EXPECT_EQ(p.levels(lc, 2), cases[i].s);
        EXPECT_EQ(lc->cmin[0], cases[i].cmin);
        EXPECT_EQ(lc->cmax[0], cases[i].cmax);
        EXPECT_EQ(count172(), 1) << "s (display length 2, dispw 1) warned once";
        // After the pass no variable is left waiting for its format preparation.
        EXPECT_EQ(p.ds->unprepfmt, 0);
        done(lc);
    }
}

TEST_F(LevPass, ContextWidthsAndMethods)
{
    Pass p;
    p.build();
    // Width 0 becomes 16; the offsets then run 0, 16, 21 (16 + 5) and total 22 (16 + 5 + 1), with
    // the widest at 16.
    p.cls[0].dispw = 0;  // 0 means 16
    // A reference index of 0 is turned into REFLEV_LAST, while REFLEV_FIRST is kept as given.
    p.cls[1].refidx = 0; // becomes REFLEV_LAST
    p.cls[2].refidx = REFLEV_FIRST;
    LevelizeCtx *lc = zlevctx(p.h(), &p.md);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(p.cls[0].dispw, 16);
    EXPECT_EQ(p.cls[1].dispw, 5) << "the format width";
    EXPECT_EQ(p.cls[2].dispw, 1);
    EXPECT_EQ(p.cls[0].fmtoff, 0);
    EXPECT_EQ(p.cls[1].fmtoff, 16);
    EXPECT_EQ(p.cls[2].fmtoff, 21);
    EXPECT_EQ(p.md.totfmtw, 22);
    EXPECT_EQ(p.md.maxfmtw, 16);
    EXPECT_EQ(lc->nodesize, 16 + 63);
    EXPECT_EQ(lc->keyoff, 56u);
    EXPECT_EQ(p.cls[1].refidx, REFLEV_LAST);
    EXPECT_EQ(p.cls[2].refidx, REFLEV_FIRST);
    // Numeric and character ClassVars are indexed apart: v is the one numeric (index 1), g and s
    // the two character ones (0 and 2); charraw[1].len is s's length 2.
    EXPECT_EQ(lc->nnum, 1);
    EXPECT_EQ(lc->nchar, 2);
    EXPECT_EQ(lc->numidx[0], 1);
    EXPECT_EQ(lc->charidx[0], 0);
    EXPECT_EQ(lc->charidx[1], 2);
    EXPECT_EQ(lc->charraw[1].len, 2);
    // x's range starts at the largest double and its negative, so any value seen replaces both;
    // the hook test checks it stays there when nothing is seen.
    EXPECT_EQ(lc->cmin[0], 1.7976931348623157e308);
    EXPECT_EQ(lc->cmax[0], -1.7976931348623157e308);
    // Without a DesignCtx the pass reads the data set directly through the zlvd routines, with the
    // handle as their context.
    EXPECT_EQ(rqthunkfn(lc->lstart), reinterpret_cast<void *>(&zlvdstart));
    EXPECT_EQ(rqthunkfn(lc->lnext), reinterpret_cast<void *>(&zlvdnext));
    EXPECT_EQ(rqthunkfn(lc->lfetch), reinterpret_cast<void *>(&zlvdfetch));
    EXPECT_EQ(lc->lctx, p.h());
    for (int k = 0; k < 3; ++k) EXPECT_EQ(lc->usef[k], 1);
    done(lc);
    // A display length shorter than the variable's: 16 needs no warning.
    EXPECT_EQ(count172(), 0);
}

TEST_F(LevPass, HookClearsAVariableOrSkipsTheObservation)
{
    Pass p;
    p.build();
    LevelizeCtx *lc = zlevctx(p.h(), &p.md);
    // A plain routine address in lhook is accepted as well as a bound callback; the second run
    // binds one with zbindm.
    lc->lhook = reinterpret_cast<RqThunk *>(&clear_g);  // a plain routine address
    EXPECT_EQ(zlevpass(p.h(), lc, &p.md), 0);
    // g's flag is cleared on every observation, so g gets no levels while v is still collected
    // with its 2 levels.
    EXPECT_EQ(lc->levcount[0], 0) << "g is never collected";
    EXPECT_EQ(lc->levcount[1], 2);
    done(lc);

    lc = zlevctx(p.h(), &p.md);
    ASSERT_EQ(zbindm(reinterpret_cast<void *>(&skip_all), &lc->lhook), 0);
    EXPECT_EQ(zlevpass(p.h(), lc, &p.md), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(lc->levcount[k], 0);
    // With every observation skipped x's range keeps its starting values.
    EXPECT_EQ(lc->cmin[0], 1.7976931348623157e308) << "no value seen";
    done(lc);
}

TEST_F(LevPass, FailedRewindFailsThePass)
{
    Pass p;
    p.build();
    LevelizeCtx *lc = zlevctx(p.h(), &p.md);
    // A failed rewind fails the pass before any observation is read, so every count stays 0.
    sh::host().failsvc.insert("rqdsrewind");
    EXPECT_EQ(zlevpass(p.h(), lc, &p.md), ZRC_FAIL);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(lc->levcount[k], 0);
    done(lc);
}

TEST_F(LevPass, NodeAllocationFailureIsReported)
{
    Pass p;
    p.build();
    LevelizeCtx *lc = zlevctx(p.h(), &p.md);
    // Allocations of the first observation: g's node, g's raw text, v's node.
    for (long nth : {2, 3}) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        sh::reset();
        LevelizeCtx *lc2 = zlevctx(p.h(), &p.md);
        // failnth is an absolute allocation count: alloc_count() + nth makes the nth allocation
        // from here fail, 2 for g's raw text and 3 for v's node.
        sh::host().failnth = sh::alloc_count() + nth;
        EXPECT_EQ(zlevpass(p.h(), lc2, &p.md), ZRC_NOMEM);
        EXPECT_TRUE(sh::sent(505, 72));
        EXPECT_EQ(lc2->levcount[0], 1) << "the level collected before the failure stays";
        EXPECT_EQ(lc2->levcount[1], 0);
        const LevTreeNode *n = static_cast<const LevTreeNode *>(lc2->levtree[0]);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->rawlen, nth == 2 ? 0 : 1) << "a level whose text copy failed has no raw text";
        EXPECT_EQ(n->freq, 1);
        sh::host().failnth = 0;
        done(lc2);
    }
    done(lc);
}

// A host whose insert gives nothing back on its nth call: the level pass
// fails (out of memory) instead of losing the observation's level.
static long g_putn = 0, g_putfail = 0;
static rqsig_rqtreeput *g_realput = nullptr;
// Counts inserts and gives null on the g_putfail-th; otherwise it hands the call to the host's own
// insert, so with g_putfail 0 it never fails.
static void *spyput(void **root, void *node, int keylen, int keyoff)
{
    if (++g_putn == g_putfail) return nullptr;
    return g_realput(root, node, keylen, keyoff);
}

TEST_F(LevPass, FailedHostInsertFailsThePass)
{
    // The host's insert is saved, replaced by the spy for the loop and put back after it.
    void *old = sh::host().famslots[rqfam_rqtreeput][rqslot_rqtreeput];
    g_realput = reinterpret_cast<rqsig_rqtreeput *>(old);
    sh::provide(rqfam_rqtreeput, rqslot_rqtreeput, reinterpret_cast<void *>(&spyput));
    // Failing the 1st, 2nd or 5th insert each fails the pass as out of memory and sends message
    // 505, 72.
    for (long nth : {1L, 2L, 5L}) {
        SCOPED_TRACE("failing insert " + std::to_string(nth));
        sh::reset();
        Pass p;
        p.build();
        LevelizeCtx *lc = zlevctx(p.h(), &p.md);
        g_putn = 0;
        g_putfail = nth;
        EXPECT_EQ(zlevpass(p.h(), lc, &p.md), ZRC_NOMEM);
        EXPECT_TRUE(sh::sent(505, 72));
        g_putfail = 0;
        done(lc);
    }
    sh::provide(rqfam_rqtreeput, rqslot_rqtreeput, old);
}

// Through a DesignCtx with the forwarders zlev installs: the same levels.
TEST_F(LevPass, ThroughTheDesignContext)
{
    Pass p;
    p.build();
    sh::Pool *pool = sh::poolnew("dctx", nullptr);
    DesignCtx dc{};
    dc.design = &p.md;
    dc.freq = &p.frq;
    // zevalinit makes the observation source from the pool's allocator; its reader is set
    // afterwards to the data set.
    ASSERT_EQ(zevalinit(&dc, sh::alloc_of(pool)), 0);
    dc.obssrc->reader = static_cast<RqReader *>(p.h());
    LevelizeCtx *lc = zlevctx(&dc, &p.md);
    ASSERT_NE(lc, nullptr);
    // The direct-data-set thunks are replaced by zlevstart, zlevnext and zlevfetch, which go
    // through the DesignCtx.
    for (RqThunk *t : {lc->lstart, lc->lnext, lc->lfetch}) rqcbfree(t);
    lc->lstart = lc->lnext = lc->lfetch = nullptr;
    zbindm(reinterpret_cast<void *>(&zlevstart), &lc->lstart);
    zbindm(reinterpret_cast<void *>(&zlevnext), &lc->lnext);
    zbindm(reinterpret_cast<void *>(&zlevfetch), &lc->lfetch);
    // Cleared so the check after the pass shows zlevstart setting it.
    dc.fetchfmt = 0;
    EXPECT_EQ(zlevpass(&dc, lc, &p.md), 0);
    EXPECT_EQ(dc.fetchfmt, 1) << "zlevstart hands fmtwanted on";
    EXPECT_EQ(p.ds->rewindarg, &dc) << "the default startpass gets the DesignCtx as reader argument";
    std::vector<Lev> g = {{"a", 0, 1, "a"}, {"b", 6, 0, "b"}};
    std::vector<Lev> v = {{"1.0", 6, 0, "1.01"}, {"2.0", 0, 1, "2"}};
    std::vector<Lev> s = {{"a", 0, 1, "ax"}, {"b", 6, 0, "ba"}};
    EXPECT_EQ(p.levels(lc, 0), g);
    EXPECT_EQ(p.levels(lc, 1), v);
    EXPECT_EQ(p.levels(lc, 2), s);
    EXPECT_EQ(lc->cmin[0], -1);
    EXPECT_EQ(lc->cmax[0], 5);
    // All seven observations of levels.csv are read, rejected ones included.
    EXPECT_EQ(static_cast<RqReader *>(p.h())->nread, 7);
    done(lc);
    // Cleanup runs level context first, then the design context's callbacks, the row buffers from
    // the default allocator, and the pool last.
    for (RqThunk *t : {dc.fetch, dc.startpass, dc.nextobs}) rqcbfree(t);
    zfree(zg_host->defalloc, dc.obssrc->fmtrow);
    zfree(zg_host->defalloc, dc.obssrc->rawrow);
    sh::pooldel(pool);
}

// ------------------------------------------------------------------ finding a level
struct Table {
    std::vector<std::string> store;
    std::vector<char *> lev, sorted;
    std::vector<int32_t> map;
    // Pads each text with blanks to dispw, keeps them in the given order in lev, and builds sorted
    // pointers in byte order with map giving each sorted entry's original index.
    void make(ClassVar &cv, int dispw, std::vector<std::string> texts)
    {
        store.clear();
        for (auto &t : texts) {
            std::string s = t;
            s.resize(size_t(dispw), ' ');
            store.push_back(s);
        }
        lev.clear();
        for (auto &s : store) lev.push_back(s.data());
        std::vector<int> idx(texts.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = int(i);
        std::sort(idx.begin(), idx.end(), [&](int a, int b) { return store[size_t(a)] < store[size_t(b)]; });
        sorted.clear();
        map.clear();
        for (int i : idx) {
            sorted.push_back(lev[size_t(i)]);
            map.push_back(i);
        }
        cv.dispw = dispw;
        cv.nclasses = int(texts.size());
        cv.levtexts = lev.data();
        cv.sorttexts = sorted.data();
        cv.sortmap = map.data();
    }
};

TEST(LevFind, BinarySearchAndLinearScan)
{
    // none has no levels, so any search in it finds nothing.
    ClassVar big{}, small{}, none{};
    Table tb, ts;
    tb.make(big, 3, {"d", "b", "h", "a", "f", "c", "g", "e"});  // 8 levels: bisection first
    ts.make(small, 3, {"y", "x", "z"});
    none.dispw = 3;
    struct Case {
        ClassVar *cv;
        const char *text;
        int keep;
        int want;
        const char *after;  // the text after the call
    } cases[] = {
        {&big, "d  ", 0, 0, "d  "}, {&big, "a  ", 0, 3, "a  "}, {&big, "h  ", 0, 2, "h  "},
        {&big, "  e", 0, 7, "e  "}, {&big, " c ", 0, 5, "c  "}, {&big, "zz ", 0, -1, "zz "},
        {&big, "   ", 0, -1, "   "}, {&big, "0  ", 0, -1, "0  "}, {&big, " g ", 1, -1, " g "},
        {&small, "z  ", 0, 2, "z  "}, {&small, "  x", 0, 1, "x  "}, {&small, "w  ", 0, -1, "w  "},
        {&none, "a  ", 0, -1, "a  "},
    };
    // With keeptext 0 leading blanks are moved off and the buffer ends left-justified ("  e"
    // becomes "e  " and is found at 7); with keeptext 1 the text is left as given and " g " is not
    // found.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char buf[4];
        std::memcpy(buf, cases[i].text, 3);
        cases[i].cv->keeptext = cases[i].keep;
        EXPECT_EQ(zlevfind(cases[i].cv, buf), cases[i].want) << "case " << i;
        EXPECT_EQ(std::string(buf, 3), cases[i].after) << "case " << i;
    }
    // Every level of a larger table is found (the bisection bounds hold).
    ClassVar many{};
    Table tm;
    std::vector<std::string> t;
    // Since 11 and 37 share no factor, (i * 11) % 37 takes each value 0 to 36 once, so every first
    // byte differs; i = 1 gives 'A' + 11, text "L1".
    for (int i = 0; i < 37; ++i) t.push_back(std::string(1, char('A' + (i * 11) % 37)) + std::to_string(i % 3));
    tm.make(many, 4, t);
    for (int i = 0; i < 37; ++i) {
        char buf[4];
        // Only the 4 padded bytes are copied, and they are passed without a terminator.
        std::memcpy(buf, tm.store[size_t(i)].data(), 4);
        EXPECT_EQ(zlevfind(&many, buf), i) << "level " << i;
    }
}

}  // namespace
