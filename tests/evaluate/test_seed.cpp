// The seed of a request that resamples (zevalseed) with a stand-in clock: a
// given seed is kept and not published; a seed of 0 is replaced by the
// clock's and published as SYSRANDOM; the symbol keeps the run's first
// clock seed while the host sees every one; a new run starts afresh.
#include <gtest/gtest.h>
#include <cstdint>
#include <vector>
#include "abi/rqbind.h"
#include "evaluate/zeval.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shopt.h"
#include "tests/kvtest.h"

namespace {

double g_ms;
double fakeclock() { return g_ms; }

struct Seed : ::testing::Test {
    void *saved = nullptr;
    ModInstance mi{};
    EvalContext ec{};
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::sym_reset();
        saved = sh::host().famslots[rqfam_rqclockms][rqslot_rqclockms];
        sh::provide(rqfam_rqclockms, rqslot_rqclockms, reinterpret_cast<void *>(&fakeclock));
        mi.ectx = &ec;
    }
    void TearDown() override { sh::provide(rqfam_rqclockms, rqslot_rqclockms, saved); }
    double sym() const
    {
        double v = -1;
        return sh::sym_get("SYSRANDOM", &v) ? v : -1;
    }
};

TEST_F(Seed, OnlyClockSeedsArePublishedAndTheFirstIsKept)
{
    int32_t given = 123456;
    zevalseed(&mi, &given);
    EXPECT_EQ(given, 123456);
    EXPECT_EQ(sym(), -1) << "a given seed is not published";
    // Clock readings 1.5 s, 2.25 s, 2.25 s: seeds 500000001, 250000001 (twice).
    g_ms = 1500;
    int32_t a = 0;
    zevalseed(&mi, &a);
    EXPECT_EQ(a, 500000001);
    EXPECT_EQ(sym(), 500000001);
    g_ms = 2250;
    int32_t b = 0, c = 0;
    zevalseed(&mi, &b);
    zevalseed(&mi, &c);
    EXPECT_EQ(b, 250000001);
    EXPECT_EQ(c, 250000001);
    EXPECT_EQ(sym(), 500000001) << "the symbol keeps the first";
    std::vector<double> seen = sh::sym_modsets("SYSRANDOM");
    const std::vector<double> want = {500000001, 250000001, 500000001, 250000001, 500000001};
    EXPECT_EQ(seen, want) << "the host sees every seed";
    // A new run (the context cleared) publishes its own first seed.
    zevalclr(&mi);
    g_ms = 3875;
    int32_t d = 0;
    zevalseed(&mi, &d);
    EXPECT_EQ(d, 875000001);
    EXPECT_EQ(sym(), 875000001);
}

}  // namespace
