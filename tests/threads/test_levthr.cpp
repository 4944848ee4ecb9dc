// The threaded level and combination passes against the calling thread:
// levels (texts, frequencies, first appearances, raw values), continuous
// ranges and, through zlev, level order, combination tables and column
// names are identical for 2 and 8 workers; worker failures and aborts send
// their messages and leave the calling thread's results; nothing (thread,
// event, named pool, format handle) is left after any pass.
#include <gtest/gtest.h>
#include <bit>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztree.h"
#include "design/levels/zcombpass.h"
#include "design/levels/zlevpass.h"
#include "design/levels/zthrpool.h"
#include "design/zcode.h"
#include "design/zlev.h"
#include "host/kernel/shfmt.h"
#include "host/kernel/shopt.h"
#include "host/kernel/shthread.h"
#include "modelspec/zmoddef.h"
#include "tests/design/kvlev.h"
#include "tests/modelspec/kveff.h"

namespace {

using kveff::Proc;

// n rows: a numeric 5.1 (1.01 and 1.04 format alike; some missing), b
// character (leading blanks, "bb" and "b", blanks), c numeric without a
// format (0..999, some missing), f a frequency (0.5, 0, missing), x continuous.
// zeros: about one c in five is 0 or -0 (equal, not bit-identical).
std::string gen(int n, unsigned seed, bool freq = true, bool zeros = false)
{
    std::mt19937 rng(seed);
    std::ostringstream o;
    o << "a:5.1,b$:4,c" << (freq ? ",f" : "") << ",x\n";
    const char *bs[] = {"bb", "b", " b", "aa", "", "c", "  zz", "b b"};
    const char *fs[] = {"1", "2", "0.5", "3", ".", "0", "1", "1"};
    for (int i = 0; i < n; ++i) {
        unsigned r = rng();
        if (r % 23 == 0) o << ".";
        else o << (r % 9) << ".0" << (r % 2 ? 1 : 4);
        o << "," << bs[(r >> 5) % 8] << ",";
        if ((r >> 9) % 31 == 0) o << ".";
        else if (zeros && (r >> 14) % 5 == 0) o << ((r >> 17) % 2 ? "-0" : "0");
        else o << (r >> 12) % 1000;
        if (freq) o << "," << fs[(r >> 3) % 8];
        o << "," << ((r >> 20) % 97 == 0 ? std::string(".") : std::to_string(double(r % 1000) / 7));
        o << "\n";
    }
    return o.str();
}

struct Level {
    std::string key;
    int64_t freq, first;
    std::string raw;  // bits of the double, or the text
    bool operator==(const Level &) const = default;
};
struct PassOut {
    std::vector<std::vector<Level>> levels;
    std::vector<double> cmin, cmax;
    bool operator==(const PassOut &) const = default;
};
std::ostream &operator<<(std::ostream &os, const PassOut &p)
{
    for (size_t j = 0; j < p.levels.size(); ++j) {
        os << "var " << j << ": " << p.levels[j].size() << " levels;";
        for (size_t k = 0; k < p.levels[j].size() && k < 12; ++k) {
            const Level &l = p.levels[j][k];
            os << " [" << l.key << "|" << l.freq << "|" << l.first << "]";
        }
        os << "\n";
    }
    return os;
}

// The level pass's hook (the reading thread calls it once per observation,
// in data order, on either path): every 7th observation is skipped, and on
// every 3rd b is not collected, so the rows carry their use flags.
long g_hookcalls = 0;
int hook(LevelizeCtx *lc)
{
    const long k = g_hookcalls++;
    for (int j = 0; j < 3; ++j) lc->usef[j] = 1;
    if (k % 3 == 0) lc->usef[1] = 0;
    return k % 7 == 6 ? 0 : 1;
}

struct Job : kvlev::LevJob {
    explicit Job(std::string text) : LevJob(std::move(text), "levthr") {}
    void build(const std::string &cls, const std::string &model, bool fullrank, char order, bool desc, bool keepall,
               bool misslevel)
    {
        LevJob::build(cls, model, PCODE_GLM, fullrank);
        for (int k = 0; k < md.nclass; ++k) {
            md.classvars[k].order = order;
            md.classvars[k].descending = desc ? 1 : 0;
            md.classvars[k].misslevel = misslevel && k == 0;
        }
        if (keepall) md.flags2 |= MDFLAG2_KEEPALL;
        if (dc.freq) md.freqvar = &frq;
    }
    // The level pass alone (zlevctx, zlevpool when threaded, zlevpass), with
    // the hook when usehook is set; failat > 0 fails the calling thread's
    // failat-th allocation from zlevpool on (worker threads never fail).
    bool usehook = false;
    int rows = 0;      // rows per buffer of the threaded pass
    bool failhit = false;  // the failat-th allocation was reached
    PassOut pass(bool threaded, int *workers = nullptr, long failat = 0)
    {
        PassOut out;
        void *ds = p.ctx.ds;
        LevelizeCtx *lc = zlevctx(ds, &md);
        EXPECT_NE(lc, nullptr);
        if (!lc) return out;
        g_hookcalls = 0;
        if (usehook) {
            EXPECT_EQ(zbindm(reinterpret_cast<void *>(&hook), &lc->lhook), 0);
        }
        if (failat > 0) {
            sh::host().failcaller = true;
            sh::host().failnth = sh::alloc_count() + failat;
        }
        dc.usethreads = threaded ? 1 : 0;
        int w = 0;
        if (threaded && zlevpool(&dc, lc)) w = dc.levpool->nworkers;
        if (workers) *workers = w;
        rows = dc.levpool ? dc.levpool->rows : 0;
        EXPECT_EQ(zlevpass(ds, lc, &md), 0);
        if (failat > 0) {  // the test's own walks below must not fail
            failhit = sh::alloc_count() >= sh::host().failnth;
            sh::host().failnth = 0;
        }
        if (dc.levpool && dc.levpool->kpool) zlevfree(dc.levpool, &md, 1);
        for (int j = 0; j < md.nclass; ++j) {
            std::vector<Level> v;
            ZTreeNode *root = static_cast<ZTreeNode *>(lc->levtree[j]);
            const ClassVar &cv = md.classvars[j];
            while (ZTreeNode *z = ZTREORD(root)) {
                const LevTreeNode *n = reinterpret_cast<const LevTreeNode *>(z);
                Level l{std::string(n->key, size_t(cv.dispw)), n->freq, n->first, ""};
                if (cv.desc->type == 1) l.raw = std::to_string(std::bit_cast<uint64_t>(n->raw.num));
                else l.raw = std::string(n->raw.text, size_t(n->rawlen));
                v.push_back(l);
            }
            EXPECT_EQ(int(v.size()), lc->levcount[j]);
            out.levels.push_back(v);
        }
        for (int k = 0; k < md.nquant; ++k) {
            out.cmin.push_back(lc->cmin[k]);
            out.cmax.push_back(lc->cmax[k]);
        }
        for (RqThunk *t : {lc->lstart, lc->lnext, lc->lfetch, lc->lhook})
            if (t) rqcbfree(t);
        rqpooldel(lc->lpool);
        return out;
    }
};

// What zlev leaves: levels in order with raw values, combination tables, names.
struct ZlevOut {
    int rc = -1;
    std::vector<std::vector<std::string>> levels, raws;
    std::vector<std::vector<int>> combos;
    std::vector<std::string> names;
    bool operator==(const ZlevOut &) const = default;
};
ZlevOut designout(Job &r, int rc)
{
    ZlevOut o;
    o.rc = rc;
    ModelDesign &md = r.md;
    for (int k = 0; k < md.nclass; ++k) {
        const ClassVar &cv = md.classvars[k];
        std::vector<std::string> t, w;
        for (int l = 0; l < cv.nclasses; ++l) {
            t.emplace_back(cv.levtexts[l], size_t(cv.dispw));
            if (cv.desc->type == 1) w.push_back(std::to_string(std::bit_cast<uint64_t>(cv.rawvals[l].num)));
            else w.emplace_back(cv.rawvals[l].text, size_t(cv.rawvals[l].len));
        }
        o.levels.push_back(t);
        o.raws.push_back(w);
    }
    for (int e = 0; e < md.neff; ++e) {
        const GlmEffect &g = md.effects[e];
        std::vector<int> v{g.ncombos};
        for (int i = 0; g.combos && i < g.ncombos * g.nclassm; ++i) v.push_back(g.combos[i]);
        o.combos.push_back(v);
    }
    for (int c = 0; md.colnames && c < md.ncols; ++c) o.names.push_back(md.colnames[c] ? md.colnames[c] : "");
    return o;
}
ZlevOut zlevout(Job &r) { return designout(r, zlev(&r.dc)); }

class LevThr : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::opt_reset();
        sh::opt_set("THREADS", 1);
        sh::sym_reset();
    }
    void TearDown() override
    {
        EXPECT_EQ(sh::live_threads(), 0);
        EXPECT_EQ(sh::live_events(), 0);
        EXPECT_EQ(sh::live_kpools(), 0);
        EXPECT_EQ(sh::live_fmthandles(), 0);
        EXPECT_EQ(sh::live_extensions(), 0);
        sh::opt_reset();
    }
};

}  // namespace

// memkb: the memory figure of rqmeminfo (0: the default). 1 KB gives fewer
// rows than the least, so a buffer holds 20; INT32_MAX KB overflows 256 x M
// in 32 bits (the rows then come from the observation count).
TEST_F(LevThr, LevelPassEqualsTheCallingThread)
{
    const struct {
        int rows;
        bool freq, keepall, misslevel, hook;
        int32_t memkb;
        int bufrows;  // rows per buffer with CPUCOUNT 1 (0: not checked)
        bool zeros = false;  // c holds 0 and -0: the raw value's bits as the calling thread keeps them
    } data[] = {{0, true, false, false, false, 0, 0},     {1, true, false, false, false, 0, 0},
                {19, true, false, false, false, 0, 0},    {20, false, false, false, false, 0, 0},
                {21, true, true, false, false, 0, 0},     {5000, true, false, true, false, 0, 2500 / 2},
                {5000, false, true, true, false, 0, 0},   {3000, true, false, false, true, 0, 0},
                {3000, true, true, true, true, 0, 0},     {3000, true, false, false, false, 1, 20},
                {3000, false, false, false, true, 1, 20}, {3000, true, false, false, false, INT32_MAX, 1500 / 2},
                {3000, true, false, false, false, 0, 0, true},  {3000, false, true, true, false, 1, 20, true}};
    for (size_t c = 0; c < std::size(data); ++c)
        for (int cpu : {1, 4}) {
            sh::opt_set("CPUCOUNT", cpu);
            const std::string csv = gen(data[c].rows, unsigned(c + 1), data[c].freq, data[c].zeros);
            PassOut want, got;
            int workers = 0;
            {
                Job one(csv);
                one.build("a b c", "a b c x a*b", false, 'D', false, data[c].keepall, data[c].misslevel);
                one.usehook = data[c].hook;
                want = one.pass(false);
            }
            {
                Job thr(csv);
                thr.build("a b c", "a b c x a*b", false, 'D', false, data[c].keepall, data[c].misslevel);
                thr.usehook = data[c].hook;
                if (data[c].memkb) sh::set_memkb(data[c].memkb);
                got = thr.pass(true, &workers);
                if (cpu == 1 && data[c].bufrows) {
                    EXPECT_EQ(thr.rows, data[c].bufrows) << "case " << c;
                }
            }
            EXPECT_EQ(workers, 2 * cpu) << "case " << c;
            EXPECT_EQ(got, want) << "case " << c << " cpu " << cpu;
            if (data[c].hook) {
                EXPECT_EQ(g_hookcalls, data[c].rows) << "case " << c << ": once per observation";
            }
            EXPECT_EQ(sh::live_threads(), 0) << "case " << c;
        }
}

// 0 and -0 format alike and compare equal: the level keeps the bits of the
// first in data order, as on the calling thread, whichever worker the merge
// meets first. With 20 rows a buffer, 0 comes in the second buffer and -0
// in later ones (so in other workers than the first); and the reverse.
TEST_F(LevThr, SignedZeroKeepsTheFirstInDataOrder)
{
    for (bool negfirst : {false, true})
        for (int cpu : {1, 4}) {
            sh::opt_set("CPUCOUNT", cpu);
            std::ostringstream o;
            o << "a:5.1,b$:4,c,f,x\n";
            for (int i = 0; i < 400; ++i) {
                const char *c = i == 25 ? (negfirst ? "-0" : "0") : (i % 20 == 3 && i > 25) ? (negfirst ? "0" : "-0") : "5";
                o << "1.0,bb," << c << ",1," << i << "\n";
            }
            PassOut want, got;
            {
                Job one(o.str());
                one.build("a b c", "a b c x a*b", false, 'D', false, false, false);
                want = one.pass(false);
            }
            {
                Job thr(o.str());
                thr.build("a b c", "a b c x a*b", false, 'D', false, false, false);
                sh::set_memkb(1);
                got = thr.pass(true);
            }
            ASSERT_EQ(want.levels.size(), 3u);
            ASSERT_EQ(want.levels[2].size(), 2u);
            EXPECT_EQ(want.levels[2][0].raw, std::to_string(std::bit_cast<uint64_t>(negfirst ? -0.0 : 0.0)));
            EXPECT_EQ(got, want) << "cpu " << cpu << " negfirst " << negfirst;
        }
}

TEST_F(LevThr, ZlevEqualsTheCallingThreadOverOrders)
{
    const std::string csv = gen(1500, 7);
    for (char order : {'D', 'F', 'I', 'M', 'X', 'Y', 'Z'})
        for (bool desc : {false, true})
            for (int cpu : {1, 4}) {
                sh::opt_set("CPUCOUNT", cpu);
                ZlevOut want, got;
                {
                    Job one(csv);
                    one.build("a b c", "a b c x a*b b*c", false, order, desc, false, false);
                    want = zlevout(one);
                }
                {
                    Job thr(csv);
                    thr.build("a b c", "a b c x a*b b*c", false, order, desc, false, false);
                    thr.dc.usethreads = 1;
                    got = zlevout(thr);
                    EXPECT_EQ(thr.dc.usethreads, 1) << "the threaded passes ran";
                }
                ASSERT_EQ(want.rc, 0);
                EXPECT_EQ(got, want) << "order " << order << " desc " << desc << " cpu " << cpu;
                EXPECT_EQ(sh::live_threads(), 0);
                EXPECT_EQ(sh::live_kpools(), 0);
            }
}

TEST_F(LevThr, ZlevFullRankAndTheReferenceData)
{
    sh::opt_set("CPUCOUNT", 2);
    for (bool fullrank : {true, false}) {
        ZlevOut want, got;
        {
            Job one(gen(500, 3));
            one.build("a b c", "a b c x a*b", fullrank, 'M', false, false, false);
            want = zlevout(one);
        }
        {
            Job thr(gen(500, 3));
            thr.build("a b c", "a b c x a*b", fullrank, 'M', false, false, false);
            thr.dc.usethreads = 1;
            got = zlevout(thr);
        }
        EXPECT_EQ(got, want) << "full rank " << fullrank;
        EXPECT_EQ(sh::live_threads(), 0);
        EXPECT_EQ(sh::live_events(), 0);
        EXPECT_EQ(sh::live_kpools(), 0);
    }
}

TEST_F(LevThr, WorkerFailuresLeaveTheCallingThreadsResults)
{
    sh::opt_set("CPUCOUNT", 2);
    const std::string csv = gen(4000, 11);
    PassOut want;
    {
        Job ref(csv);
        ref.build("a b c", "a b c x a*b", false, 'D', false, false, false);
        want = ref.pass(false);
    }
    const struct {
        const char *what;
        int msg;
    } cases[] = {{"wpool", 56}, {"block", 56}, {"abort4", 47}, {"abort9", 55}, {"abortwait", 47}, {"wait", 55}};
    for (size_t c = 0; c < std::size(cases); ++c) {
        Job r(csv);  // (its data set's set-up resets the stand-in: knobs after it)
        r.build("a b c", "a b c x a*b", false, 'D', false, false, false);
        std::string w = cases[c].what;
        if (w == "wpool") sh::kfail("wpool", 40);
        else if (w == "block") sh::kfailworker(0, 12);  // worker 0's first buffer, past its first blocks
        else if (w == "abort4") sh::kabort(1, 4);
        else if (w == "abort9") sh::kabort(0, 9);
        else if (w == "wait") sh::kfail("wait", 3);
        else sh::kabort(3, 4);  // a worker that may never get a buffer: aborted in its first wait
        int workers = 0;
        PassOut got = r.pass(true, &workers);
        EXPECT_EQ(workers, 4) << cases[c].what;
        EXPECT_EQ(got, want) << cases[c].what;
        EXPECT_TRUE(sh::sent(174, 66)) << cases[c].what;
        EXPECT_TRUE(sh::sent(174, cases[c].msg)) << cases[c].what;
        EXPECT_GE(r.md.severity, 1012) << cases[c].what;
        EXPECT_EQ(r.dc.levpool->nworkers, 0) << cases[c].what << ": the pass fell back";
        EXPECT_EQ(sh::live_threads(), 0) << cases[c].what;
    }
}

TEST_F(LevThr, SetUpFailuresFallBackLeavingNothing)
{
    sh::opt_set("CPUCOUNT", 2);
    const std::string csv = gen(300, 5);
    PassOut want;
    {
        Job ref(csv);
        ref.build("a b c", "a b c x a*b", false, 'D', false, false, false);
        want = ref.pass(false);
    }
    for (const char *kind : {"event", "thread", "subpool", "extension", "property"})
        for (long nth : {1L, 3L}) {
            Job r(csv);
            r.build("a b c", "a b c x a*b", false, 'D', false, false, false);
            sh::kfail(kind, nth);
            int workers = -1;
            PassOut got = r.pass(true, &workers);
            EXPECT_EQ(got, want) << kind << " " << nth;
            if (workers == 0) {
                EXPECT_EQ(r.dc.usethreads, 0) << kind << " " << nth;
            }
            EXPECT_EQ(sh::live_threads(), 0) << kind << " " << nth;
            EXPECT_EQ(sh::live_events(), 0) << kind << " " << nth;
            EXPECT_EQ(sh::live_kpools(), 0) << kind << " " << nth;
            EXPECT_EQ(sh::live_fmthandles(), 0) << kind << " " << nth;
        }
}

// A block that worker 0 of the combination pass cannot have, mid-data (its
// first blocks come with the first row; 50 nodes later c needs another):
// 174/66 and 174/56, then the calling thread's tables. The level pass before
// it ran threaded and is untouched.
TEST_F(LevThr, CombinationPassBlockFailureMidData)
{
    sh::opt_set("CPUCOUNT", 2);
    const std::string csv = gen(4000, 13);
    ZlevOut want;
    {
        Job one(csv);
        one.build("a b c", "a b c x a*b b*c", false, 'D', false, false, false);
        want = zlevout(one);
        ASSERT_EQ(want.rc, 0);
    }
    Job thr(csv);
    thr.build("a b c", "a b c x a*b b*c", false, 'D', false, false, false);
    sh::kfailworker(4, 8);  // threads 0-3 serve the level pass, 4-7 the combination pass
    thr.dc.usethreads = 1;
    ZlevOut got = zlevout(thr);
    EXPECT_EQ(sh::threads_started(), 8) << "both passes ran threaded";
    EXPECT_EQ(got, want);
    EXPECT_TRUE(sh::sent(174, 66));
    EXPECT_TRUE(sh::sent(174, 56));
    EXPECT_GE(thr.md.severity, 1012);
    EXPECT_EQ(sh::live_threads(), 0);
    EXPECT_EQ(sh::live_events(), 0);
    EXPECT_EQ(sh::live_kpools(), 0);
}

// The calling thread's allocations fail one by one from zlevpool on (the
// workers' never do, so every run takes the same path): a failure in the
// set-up falls back, one in the merge sends 505/72 and the pass runs again
// on the calling thread from an emptied context. Every run gives the calling
// thread's levels and leaves nothing.
TEST_F(LevThr, FailedAllocationsInSetUpAndMerge)
{
    sh::opt_set("CPUCOUNT", 1);
    const std::string csv = gen(150, 17);
    PassOut want;
    {
        Job ref(csv);
        ref.build("a b c", "a b c x a*b", false, 'D', false, false, false);
        want = ref.pass(false);
    }
    int merges = 0, fallbacks = 0;
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        Job r(csv);
        r.build("a b c", "a b c x a*b", false, 'D', false, false, false);
        int workers = -1;
        PassOut got = r.pass(true, &workers, n);
        const bool hit = r.failhit;
        EXPECT_EQ(got, want);
        EXPECT_EQ(sh::live_threads(), 0);
        EXPECT_EQ(sh::live_events(), 0);
        EXPECT_EQ(sh::live_kpools(), 0);
        EXPECT_EQ(sh::live_fmthandles(), 0);
        if (!hit) break;
        if (workers == 0) ++fallbacks;
        else if (sh::sent(505, 72)) {
            ++merges;
            EXPECT_EQ(r.dc.levpool->nworkers, 0) << "the pass ran again on the calling thread";
        }
        ASSERT_LT(n, 20000);
    }
    EXPECT_GT(fallbacks, 10);
    EXPECT_GT(merges, 50) << "the merge makes a node per level and a text per character level";
}

// The calling thread's allocations fail one by one over the whole threaded
// zlev (level pass, its merge, the combination pass's set-up, reader and
// merge, the tables): at no point is a thread, event or pool left, and a
// design that says "ready" is the calling thread's design; every other run
// gives result 1. The combination pass's set-up fails after worker 0's
// sub-pools exist on some of these runs.
TEST_F(LevThr, FailedAllocationsOverTheThreadedZlev)
{
    sh::opt_set("CPUCOUNT", 1);
    const std::string csv = gen(120, 23);
    ZlevOut want;
    {
        Job one(csv);
        one.build("a b c", "a b x a*b b*c", false, 'D', false, false, false);
        one.dc.usethreads = 0;
        want = zlevout(one);
        ASSERT_EQ(want.rc, 0);
    }
    int failed = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        bool hit = false;
        {
            Job r(csv);
            r.build("a b c", "a b x a*b b*c", false, 'D', false, false, false);
            r.dc.usethreads = 1;
            sh::host().failcaller = true;
            sh::host().failnth = sh::alloc_count() + n;
            const int rc = zlev(&r.dc);
            hit = sh::alloc_count() >= sh::host().failnth;
            sh::host().failnth = 0;
            sh::host().failcaller = false;
            if (rc == 0) {
                const ZlevOut got = designout(r, rc);  // ready after a failure is the whole design
                EXPECT_EQ(got.levels, want.levels);
                EXPECT_EQ(got.raws, want.raws);
                EXPECT_EQ(got.combos, want.combos);
                EXPECT_EQ(got.names, want.names);
            } else {
                EXPECT_EQ(rc, 1);
                ++failed;
            }
        }
        EXPECT_EQ(sh::live_threads(), 0);
        EXPECT_EQ(sh::live_events(), 0);
        ASSERT_EQ(sh::live_kpools(), 0);
        EXPECT_EQ(sh::live_fmthandles(), 0);
        if (!hit) break;
        ASSERT_LT(n, 20000);
    }
    EXPECT_GT(failed, 10);
}
