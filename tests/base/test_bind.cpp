// The host binding seen from inside the module: use flags, the kernel entry
// points, missing slots and the raise hook.
#include <gtest/gtest.h>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zraise.h"
#include "host/kernel/shhost.h"


namespace {

struct Bind : ::testing::Test {
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
};

TEST_F(Bind, McnMainKeepsTheThreeWords)
{
    EXPECT_EQ(zg_host, &sh::host().rq);
    EXPECT_EQ(zg_hostdata, static_cast<void *>(&sh::host()));
    EXPECT_EQ(zg_kernel, sh::host().rq.kernel);
}

TEST_F(Bind, CallMarksItsFamilyAndPassesArgumentsUnchanged)
{
    char buf[64];
    int n = rqfmtbuf(buf, int(sizeof buf), "%d|%g|%.*s", 42, 2.5, 3, "abcdef");
    EXPECT_EQ(n, 10);
    EXPECT_STREQ(buf, "42|2.5|abc");
    EXPECT_EQ(sh::host().useflags[39], 1);
    EXPECT_EQ(sh::host().useflags[0], 0);
}

// "%*s" takes a counted text, as rqstrfmt does: a stored name without a
// terminator is read no further than its count. A text that does not fit is
// cut and terminated, and the result is negative.
TEST_F(Bind, FmtbufReadsCountedText)
{
    const char name[4] = {'a', 'g', 'e', 'X'};  // no terminator after the count of 3
    char buf[32];
    EXPECT_EQ(rqfmtbuf(buf, 32, "%*s", 3, name), 3);
    EXPECT_STREQ(buf, "age");
    EXPECT_EQ(rqfmtbuf(buf, 32, "[%*s|%5d|%-4s]", 2, name, 7, "ab"), 15);
    EXPECT_STREQ(buf, "[ag|    7|ab  ]");
    EXPECT_EQ(rqfmtbuf(buf, 4, "%*s", 3, name), 3);
    EXPECT_LT(rqfmtbuf(buf, 3, "%*s", 3, name), 0);
    EXPECT_STREQ(buf, "ag");
}

TEST_F(Bind, WaitWithNothingToWaitOn)
{
    RqKernel &k = sh::host().kernel;
    ASSERT_EQ(k.defwait, nullptr);
    void *ev[2] = {nullptr, nullptr};
    int64_t which = 2;
    EXPECT_EQ(uint32_t(rqwaitany(nullptr, 2, ev, &which, 0, -1)), 0x803fc009u);
    EXPECT_EQ(uint32_t(rqwaitany(&k, 2, ev, &which, 0, -1)), 0x803fc009u) << "the kernel itself counts as none";
}

TEST_F(Bind, WaitGoesToTheDefaultWaitObject)
{
    struct W : RqThread {};
    static int calls = 0;
    W w{};
    w.wait = [](RqThread *, int count, void **, int64_t *which, int, int) -> int32_t {
        ++calls;
        *which = count - 1;
        return 0;
    };
    RqKernel &k = sh::host().kernel;
    k.defwait = &w;
    int64_t which = 2;
    EXPECT_EQ(rqwaitany(nullptr, 2, nullptr, &which, 0, -1), 0);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(calls, 1);
    k.defwait = nullptr;
}

TEST_F(Bind, KernelQueryAnswersItsInt) { EXPECT_EQ(rqkquery(), 0); }

TEST_F(Bind, RaiseReachesTheHostHook)
{
    zraise(XC_FLT_OVERFLOW);
    zraise(XC_NEGPOW);
    ASSERT_EQ(sh::host().raised.size(), 2u);
    EXPECT_EQ(sh::host().raised[0], 0xC0000091u);
    EXPECT_EQ(sh::host().raised[1], 0xE0000001u);
}

TEST_F(Bind, RaiseFlagsInTheFixedOrder)
{
    volatile double big = 1e308, zero = 0.0;
    volatile double r = big * 10.0;  // overflow
    r = 1.0 / zero;                  // division by zero
    (void)r;
    EXPECT_EQ(zraiseflags(), uint32_t(XC_FLT_OVERFLOW));
    EXPECT_EQ(zraiseflags(), 0u) << "flags are cleared";
    ASSERT_EQ(sh::host().raised.size(), 1u);
}

TEST(BindDeath, MissingSlotNamesFamilyAndSlot)
{
    kv::handshake();
    EXPECT_DEATH(rqbyaccept(), "family 46 slot 6 not provided");
}

}  // namespace
