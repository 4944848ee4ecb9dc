// Options, the thread switch and random seeds: zthreadopt against the
// stand-in's options, ztestthr over the combinations of the two symbols (and
// the exact name of the routine symbol), zseed with a stand-in clock.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "run/zopt.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shopt.h"


namespace {

constexpr double NA = std::numeric_limits<double>::quiet_NaN();  // "unset" in the case tables
double missing()
{
    double v;
    uint64_t b = RQ_MISSING_BITS;
    std::memcpy(&v, &b, 8);
    return v;
}
const double MISS = missing();

struct Opt : ::testing::Test {
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::opt_reset();
        sh::sym_reset();
    }
    void TearDown() override
    {
        sh::opt_reset();
        sh::sym_reset();
    }
};

void setopt(const char *name, double v)
{
    if (v != v) sh::opt_unset(name);
    else sh::opt_set(name, v);
}

TEST_F(Opt, ThreadOptions)
{
    struct Case { double threads, cpus; uint8_t wthreads; int32_t wcpus; std::vector<std::string> interr; };
    const Case cases[] = {
        {1, 4, 1, 4, {}},
        {0, 2.9, 0, 2, {}},        // truncated
        {0.5, 8, 1, 8, {}},        // any value not 0 is on
        {NA, 3, 0, 3, {"problem with global threads option"}},
        {1, NA, 1, 1, {"problem with global cpucount option"}},
        {NA, NA, 0, 1, {"problem with global threads option", "problem with global cpucount option"}},
        {1, -3, 1, 1, {}},         // no count below 1
        {1, 1e12, 1, INT32_MAX, {}},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        sh::reset();
        setopt("THREADS", cases[k].threads);
        setopt("CPUCOUNT", cases[k].cpus);
        uint8_t th = 9;
        int32_t n = -9;
        zthreadopt(&th, &n);
        EXPECT_EQ(th, cases[k].wthreads) << "case " << k;
        EXPECT_EQ(n, cases[k].wcpus) << "case " << k;
        EXPECT_EQ(sh::host().interr, cases[k].interr) << "case " << k;
        EXPECT_EQ(sh::host().steprc, std::vector<int>(cases[k].interr.size(), 1012)) << "case " << k;
    }
}

TEST_F(Opt, CpuCountNotANumberGivesOne)
{
    sh::opt_set("CPUCOUNT", NA);  // set, but to a NaN
    uint8_t th;
    int32_t n;
    zthreadopt(&th, &n);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(sh::host().interr.empty());
}

void setsym(const char *name, double v)
{
    if (v != v && std::memcmp(&v, &MISS, 8) != 0) sh::sym_unset(name);
    else sh::sym_set(name, v);
}

TEST_F(Opt, TestThreadSwitch)
{
    struct Case { double global, routine; int want; };
    const Case cases[] = {
        {NA, NA, -1},    // neither set: THREADS decides
        {0, 1, 1},       // a routine 1 switches on over a global 0
        {1, 0, 1},       // a global 1 cannot be switched off for one routine
        {NA, 1, 1},
        {NA, 0, 0},      // the routine symbol alone forces the single-thread path
        {0, NA, 0},
        {1, NA, 1},
        {0, 0, 0},
        {2, NA, 1},      // any value not 0
        {MISS, NA, -1},  // a missing value counts as unset
        {MISS, 0, 0},
        {1, MISS, 1},
        {0, MISS, 0},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        sh::sym_reset();
        setsym("_testthread", cases[k].global);
        setsym("_testthreadzlev", cases[k].routine);
        EXPECT_EQ(ztestthr("zlev", 4), cases[k].want) << "case " << k;
        // Without a routine name only the global symbol counts.
        int g = cases[k].global != cases[k].global ? -1 : cases[k].global != 0 ? 1 : 0;
        EXPECT_EQ(ztestthr("", 0), g) << "case " << k;
        EXPECT_EQ(ztestthr(nullptr, 0), g) << "case " << k;
    }
}

TEST_F(Opt, RoutineSymbolNameIsComplete)
{
    // A buffer of len + 11 bytes cannot hold "_testthreadzlev" and its
    // terminator; the name read must be the whole one.
    sh::sym_set("_testthreadzle", 1);
    EXPECT_EQ(ztestthr("zlev", 4), -1);
    sh::sym_set("_TESTTHREADZLEV", 1);
    sh::reset();
    EXPECT_EQ(ztestthr("zlevel", 4), 1) << "only len bytes of the name count";
    std::vector<std::string> reads;
    for (auto &e : sh::host().log)
        if (e.op.rfind("rqsymgetn ", 0) == 0) reads.push_back(e.op);
    EXPECT_EQ(reads, (std::vector<std::string>{"rqsymgetn _TESTTHREAD", "rqsymgetn _TESTTHREADZLEV"}));
}

TEST_F(Opt, TestThreadBufferIsGivenBack)
{
    sh::sym_set("_testthreadzlev", 1);
    size_t before = sh::live_blocks(sh::host().taskpool);
    long nalloc = sh::alloc_count();
    EXPECT_EQ(ztestthr("zlev", 4), 1);
    EXPECT_EQ(sh::alloc_count(), nalloc + 1) << "one buffer from the task allocator";
    EXPECT_EQ(sh::live_blocks(sh::host().taskpool), before);
}

TEST_F(Opt, TestThreadFailuresCountAsUnset)
{
    sh::sym_set("_testthread", 1);
    sh::sym_set("_testthreadzlev", 1);
    sh::host().failsvc.insert("rqsymgetn");
    EXPECT_EQ(ztestthr("zlev", 4), -1);
    sh::host().failsvc = {"rqsymscope"};
    EXPECT_EQ(ztestthr("zlev", 4), -1);
    sh::host().failsvc.clear();
    sh::host().failnth = sh::alloc_count() + 1;  // the name buffer
    EXPECT_EQ(ztestthr("zlev", 4), 1) << "the global symbol still counts";
    sh::sym_set("_testthread", 0);
    sh::host().failnth = sh::alloc_count() + 1;
    EXPECT_EQ(ztestthr("zlev", 4), 0);
}

// ------------------------------------------------------------------ zseed with a stand-in clock
double g_clock;
double fakeclock() { return g_clock; }

struct Seed : Opt {
    void *saved = nullptr;
    void SetUp() override
    {
        Opt::SetUp();
        saved = sh::host().famslots[rqfam_rqclockms][rqslot_rqclockms];
        sh::provide(rqfam_rqclockms, rqslot_rqclockms, reinterpret_cast<void *>(&fakeclock));
    }
    void TearDown() override
    {
        sh::provide(rqfam_rqclockms, rqslot_rqclockms, saved);
        Opt::TearDown();
    }
};

TEST_F(Seed, KeptOrReplacedAndPublished)
{
    // Replaced seeds: x = ms / 1000, seed = floor(frac(x) * 1e9) + 1, with
    // clock readings whose thousandths are exact binary fractions.
    struct Case { int32_t seed; double ms; int32_t want; };
    const Case cases[] = {
        {2147483646, 1500, 2147483646},  // the largest kept
        {1, 1500, 1},                    // the smallest kept
        {123456, 1500, 123456},
        {0, 1500, 500000001},            // 1.5 s: 0.5e9 + 1
        {-5, 2250, 250000001},           // 2.25 s
        {2147483647, 3875, 875000001},   // 3.875 s
        {INT32_MIN, 0, 1},               // a whole second: 1
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        sh::sym_reset();
        g_clock = cases[k].ms;
        int32_t s = cases[k].seed;
        zseed(&s, 1);
        EXPECT_EQ(s, cases[k].want) << "case " << k;
        double v = -1;
        ASSERT_TRUE(sh::sym_get("SYSRANDOM", &v)) << "case " << k;
        EXPECT_EQ(v, double(cases[k].want)) << "case " << k;
    }
}

TEST_F(Seed, WithoutScopeTheSeedIsStillReplaced)
{
    sh::host().failsvc.insert("rqsymscope");
    g_clock = 1500;
    int32_t s = 0;
    zseed(&s, 1);
    EXPECT_EQ(s, 500000001);
    double v;
    EXPECT_FALSE(sh::sym_get("SYSRANDOM", &v));
}

TEST_F(Seed, NonFiniteClockGivesOne)
{
    g_clock = std::numeric_limits<double>::infinity();
    int32_t s = 0;
    zseed(&s, 1);
    EXPECT_EQ(s, 1);
}

TEST_F(Opt, RealClockSeedInRange)
{
    for (int k = 0; k < 20; ++k) {
        int32_t s = 0;
        zseed(&s, 1);
        EXPECT_GE(s, 1) << "draw " << k;
        EXPECT_LE(s, 1000000000) << "draw " << k;
        double v;
        ASSERT_TRUE(sh::sym_get("sysrandom", &v));
        EXPECT_EQ(v, double(s));
    }
}

}  // namespace
