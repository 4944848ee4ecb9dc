// Parameter holders: onputitem and onfreeitem through the real load and the
// method table, zholdwrap/zholdset/zholdclr on the module's internal copy.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "abi/rqparm.h"
#include "frame/zmodinit.h"
#include "frame/zmodule.h"
#include "host/kernel/shload.h"
#include "restore/zhold.h"


namespace {


// A design context with a design of p columns, built the way the procedure
// hands the fitted model over.
struct Design {
    // dc.design points at this object's own md, so a Design must not be copied or moved; a copy
    // would still point at the original.
    ModelDesign md{};
    DesignCtx dc{};
    explicit Design(int p) { md.ncols = p; dc.design = &md; }
};

// Number of blocks still live in the pool behind allocator a.
size_t live(RqAlloc *a) { return sh::live_blocks(sh::pool_of(a)); }

// A pool-B block holding vals, as a host would hand one over with 'L'.
double *poolb_copy(RqAlloc *b, const std::vector<double> &vals)
{
    // Allocated without fill and then filled in full from vals.
    double *p = static_cast<double *>(b->alloc(b, vals.size() * sizeof(double), ALLOCF_NOFILL2));
    std::memcpy(p, vals.data(), vals.size() * sizeof(double));
    return p;
}

class Hold : public ::testing::Test {
protected:
    sh::Use u{nullptr};
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        // Host state is reset before init, so counters and messages start from this test.
        sh::reset();
        u.mod = kv::module();
        ASSERT_EQ(u.init(false), 0);
    }
    void TearDown() override
    {
        // The streamed message is evaluated only on failure, so front() is never called on an
        // empty list.
        EXPECT_TRUE(sh::host().interr.empty()) << sh::host().interr.front();
        // The instance is terminated only if init filled in its method table.
        if (u.mi.methods) u.m()->onterm(&u.mi);
    }
    int put(int kind, double *data, int mode) { return u.m()->onputitem(&u.mi, kind, data, mode); }
    int freeitem(int kind) { return u.m()->onfreeitem(&u.mi, kind); }
};

TEST_F(Hold, ModesTakeCopyLend)
{
    // mode, whether the holder owns its buffer, whether it is the caller's buffer
    struct Case { int mode; bool owns; bool same; };
    // 'L' takes over a pool-B buffer (owned, same pointer), 1 copies (owned, new buffer), and '1',
    // 0 and 'C' lend the caller's buffer (not owned, same pointer).
    const Case cases[] = {{'L', true, true}, {1, true, false}, {'1', false, true}, {0, false, true}, {'C', false, true}};
    const std::vector<double> vals = {1.5, -2.0, 0.25};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        Design d(3);
        u.mi.fit->dctx = &d.dc;
        u.mi.fit->esth = nullptr;
        std::vector<double> caller = vals;
        double *buf = c.mode == 'L' ? poolb_copy(u.mi.poolb, vals) : caller.data();
        // Counted after the 'L' buffer is allocated, so that buffer is already part of before.
        size_t before = live(u.mi.poolb);
        ASSERT_EQ(put(HOLDKIND_EST, buf, c.mode), 0) << "case " << i;
        ParmHolder *h = u.mi.fit->esth;
        ASSERT_NE(h, nullptr) << "case " << i;
        EXPECT_EQ(h->count, 3) << "case " << i;
        EXPECT_EQ(h->owns, c.owns ? 1 : 0) << "case " << i;
        EXPECT_EQ(h->data == buf, c.same) << "case " << i;
        ASSERT_NE(h->data, nullptr) << "case " << i;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(h->data[k], vals[size_t(k)]) << "case " << i << " value " << k;
        // the holder record, plus the copy when mode 1 made one
        EXPECT_EQ(live(u.mi.poolb), before + 1 + (c.mode == 1 ? 1 : 0)) << "case " << i;

        ASSERT_EQ(freeitem(HOLDKIND_EST), 0) << "case " << i;
        // 'L': the caller's pool-B buffer is gone; 1: the copy is gone; else nothing freed.
        size_t expect = before + 1 - (c.mode == 'L' ? 1 : 0);
        EXPECT_EQ(live(u.mi.poolb), expect) << "case " << i;
        // The holder record outlives the release, so it can still be read, now empty.
        EXPECT_EQ(h->data, nullptr) << "case " << i;
        EXPECT_EQ(h->count, 0) << "case " << i;
        EXPECT_EQ(h->owns, 0) << "case " << i;
        // Freed once: a second release frees nothing more.
        ASSERT_EQ(freeitem(HOLDKIND_EST), 0) << "case " << i;
        EXPECT_EQ(live(u.mi.poolb), expect) << "case " << i;
        EXPECT_EQ(caller, vals) << "case " << i << ": the caller's buffer is untouched";
        // d goes out of scope at the end of each iteration; the context is cleared so it cannot
        // dangle into the next case or TearDown.
        u.mi.fit->dctx = nullptr;
    }
}

TEST_F(Hold, CovarianceOfFourColumnsHoldsTen)
{
    Design d(4);
    u.mi.fit->dctx = &d.dc;
    // A packed covariance of p = 4 columns holds p(p + 1) / 2 = 10 values.
    std::vector<double> cov(10);
    for (int i = 0; i < 10; ++i) cov[size_t(i)] = i + 1;
    ASSERT_EQ(put(HOLDKIND_COV, cov.data(), 1), 0);
    ParmHolder *h = u.mi.fit->covh;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->count, 10);
    EXPECT_EQ(h->covword, 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(h->data[i], i + 1.0) << "value " << i;
    EXPECT_EQ(u.mi.fit->esth, nullptr) << "the estimates holder is not touched";
    freeitem(HOLDKIND_COV);
    u.mi.fit->dctx = nullptr;
}

TEST_F(Hold, BadKindOrNoColumnsIs13)
{
    double v[4] = {1, 2, 3, 4};
    Design d3(3), d0(0);
    ModelDesign *none = nullptr;
    struct Case { int kind; DesignCtx *cur; DesignCtx *fit; bool nodesign; };
    // Kinds 1, 4 and 0 are rejected; so is p = 0, even when a current context of 3 columns exists;
    // so are no context at all and a context whose design is null. Each returns 13 and creates no
    // holder.
    const Case cases[] = {
        {1, nullptr, &d3.dc, false},  {4, nullptr, &d3.dc, false}, {0, &d3.dc, nullptr, false},
        {2, nullptr, &d0.dc, false},  {3, &d3.dc, &d0.dc, false},  // the fitted model's context wins, even with p = 0
        {2, nullptr, nullptr, false}, {3, nullptr, &d3.dc, true},   // no context; a context without design
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        Design nd(3);
        // nd's context is left with no design; it is used only for the last case.
        nd.dc.design = none;
        u.mi.curdctx = c.cur;
        u.mi.fit->dctx = c.nodesign ? &nd.dc : c.fit;
        EXPECT_EQ(put(c.kind, v, 1), 13) << "case " << i;
        EXPECT_EQ(u.mi.fit->esth, nullptr) << "case " << i;
        EXPECT_EQ(u.mi.fit->covh, nullptr) << "case " << i;
    }
    u.mi.curdctx = nullptr;
    u.mi.fit->dctx = nullptr;
    EXPECT_EQ(freeitem(5), 0) << "onfreeitem of another kind does nothing";
}

// A restored stored source leaves its context current: the host's arrays
// are still the fitted model's.
TEST_F(Hold, FittedContextBeforeCurrentOne)
{
    // With both contexts set, the fitted one (p = 2) decides the count; once it is cleared, the
    // current one (p = 3) does.
    Design cur(3), fit(2);
    double v[6] = {1, 2, 3, 4, 5, 6};
    u.mi.curdctx = &cur.dc;
    u.mi.fit->dctx = &fit.dc;
    // Mode 0 lends v, so a second put needs no release in between.
    ASSERT_EQ(put(HOLDKIND_COV, v, 0), 0);
    EXPECT_EQ(u.mi.fit->covh->count, 3) << "p = 2 from the fitted model's context";
    u.mi.fit->dctx = nullptr;
    ASSERT_EQ(put(HOLDKIND_COV, v, 0), 0);
    EXPECT_EQ(u.mi.fit->covh->count, 6) << "p = 3 from the current context";
    u.mi.curdctx = nullptr;
}

TEST_F(Hold, PuttingTheOwnedBufferAgainKeepsIt)
{
    Design d(2);
    u.mi.fit->dctx = &d.dc;
    double *buf = poolb_copy(u.mi.poolb, {7, 8});
    ASSERT_EQ(put(HOLDKIND_EST, buf, 'L'), 0);
    ParmHolder *h = u.mi.fit->esth;
    size_t n = live(u.mi.poolb);
    // Again with each mode: never freed first, still owned, values intact.
    for (int mode : {int('L'), 1, int('x')}) {
        ASSERT_EQ(put(HOLDKIND_EST, buf, mode), 0) << "mode " << mode;
        EXPECT_EQ(u.mi.fit->esth, h) << "mode " << mode << ": the holder is reused";
        EXPECT_EQ(h->data, buf) << "mode " << mode;
        EXPECT_EQ(h->owns, 1) << "mode " << mode;
        EXPECT_EQ(live(u.mi.poolb), n) << "mode " << mode;
        EXPECT_EQ(buf[0], 7.0) << "mode " << mode;
        EXPECT_EQ(buf[1], 8.0) << "mode " << mode;
    }
    ASSERT_EQ(freeitem(HOLDKIND_EST), 0);
    // The buffer is freed exactly once, although it was put four times.
    EXPECT_EQ(live(u.mi.poolb), n - 1) << "freed once";
    u.mi.fit->dctx = nullptr;
}

TEST_F(Hold, ReplacingFreesTheOwnedBuffer)
{
    Design d(2);
    u.mi.fit->dctx = &d.dc;
    double *a = poolb_copy(u.mi.poolb, {1, 2});
    ASSERT_EQ(put(HOLDKIND_EST, a, 'L'), 0);
    size_t n = live(u.mi.poolb);
    double lent[2] = {3, 4};
    // Putting a lent buffer over a taken-over one frees the old buffer, and the holder no longer
    // owns its data.
    ASSERT_EQ(put(HOLDKIND_EST, lent, 'x'), 0);
    EXPECT_EQ(live(u.mi.poolb), n - 1) << "the taken-over buffer is freed when replaced";
    EXPECT_EQ(u.mi.fit->esth->data, lent);
    EXPECT_EQ(u.mi.fit->esth->owns, 0);
    // A null buffer with mode 1 copies nothing and leaves a count of 0.
    ASSERT_EQ(put(HOLDKIND_EST, nullptr, 1), 0);
    EXPECT_EQ(u.mi.fit->esth->count, 0) << "no data: count 0";
    freeitem(HOLDKIND_EST);
    u.mi.fit->dctx = nullptr;
}

TEST_F(Hold, FailedCopyRunsTheMandatoryProtocol)
{
    Design d(3);
    u.mi.fit->dctx = &d.dc;
    double v[3] = {1, 2, 3};
    // First the holder record (allocation 1), then the copy (allocation 2).
    struct Case { long failnth; bool holder; };
    const Case cases[] = {{1, false}, {2, true}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Reset for each case, so the message and step code checked below come from this put
        // alone.
        sh::reset();
        u.mi.fit->esth = nullptr;
        sh::host().failnth = sh::alloc_count() + cases[i].failnth;
        // The put itself returns 0 even when an allocation fails; the failure shows as message
        // 1054/390 and step code 1016.
        ASSERT_EQ(put(HOLDKIND_EST, v, 1), 0) << "case " << i;
        EXPECT_TRUE(sh::sent(1054, 390)) << "case " << i;
        ASSERT_FALSE(sh::host().steprc.empty()) << "case " << i;
        EXPECT_EQ(sh::host().steprc.back(), 1016) << "case " << i;
        ParmHolder *h = u.mi.fit->esth;
        EXPECT_EQ(h != nullptr, cases[i].holder) << "case " << i;
        if (h) {
            EXPECT_EQ(h->data, nullptr) << "case " << i;
            EXPECT_EQ(h->count, 0) << "case " << i;
            EXPECT_EQ(h->owns, 0) << "case " << i;
        }
    }
    // 0 turns the forced allocation failure off again.
    sh::host().failnth = 0;
    u.mi.fit->dctx = nullptr;
}

// ------------------------------------------------------------------ the module's internal copy
class HoldInternal : public ::testing::Test {
protected:
    // This instance is built by zmodinit directly rather than through the real load, so the
    // internal functions can be called on it.
    ModInstance mi{};
    void SetUp() override
    {
        // The handshake is done before init.
        kv::handshake();
        sh::reset();
        ASSERT_EQ(zmodinit(&mi), 0);
    }
    void TearDown() override
    {
        EXPECT_TRUE(sh::host().interr.empty()) << sh::host().interr.front();
        zterm(&mi);
    }
};

TEST_F(HoldInternal, WrapCopiesIntoTheGivenHolder)
{
    const double est[3] = {0.5, -1, 2};
    const double cov[6] = {1, 2, 3, 4, 5, 6};
    struct Case { int kind; const double *data; int p; int rc; int count; };
    // A 3-column covariance holds 6 values and a 1-column one holds 1. A count of 0, a negative
    // count or kind 1 returns 13 and leaves the holder's count at 0.
    const Case cases[] = {
        {HOLDKIND_EST, est, 3, 0, 3}, {HOLDKIND_COV, cov, 3, 0, 6}, {HOLDKIND_COV, cov, 1, 0, 1},
        {HOLDKIND_EST, est, 0, 13, 0}, {1, est, 3, 13, 0}, {HOLDKIND_EST, est, -2, 13, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        ParmHolder h{};
        EXPECT_EQ(zholdwrap(&mi, c.kind, c.data, c.p, &h), c.rc) << "case " << i;
        EXPECT_EQ(h.count, c.count) << "case " << i;
        if (c.rc == 0) {
            // A successful wrap always copies, and the holder owns the copy.
            EXPECT_NE(h.data, c.data) << "case " << i << ": a copy";
            EXPECT_EQ(h.owns, 1) << "case " << i;
            for (int k = 0; k < c.count; ++k) EXPECT_EQ(h.data[k], c.data[k]) << "case " << i << " value " << k;
        }
        // Only the holder passed in is filled; the instance's own holders stay null.
        EXPECT_EQ(mi.fit->esth, nullptr) << "case " << i << ": the FitModel's holders are not touched";
        EXPECT_EQ(mi.fit->covh, nullptr) << "case " << i;
    }
    EXPECT_EQ(zholdwrap(&mi, HOLDKIND_EST, est, 3, nullptr), 13) << "no holder";
}

TEST_F(HoldInternal, FailedWrapCopyIsReported)
{
    const double est[2] = {1, 2};
    ParmHolder h{};
    // Failing the first allocation, the copy, makes wrap return 1, leave the holder empty and send
    // message 1054/390.
    sh::host().failnth = sh::alloc_count() + 1;
    EXPECT_EQ(zholdwrap(&mi, HOLDKIND_EST, est, 2, &h), 1);
    EXPECT_EQ(h.data, nullptr);
    EXPECT_EQ(h.count, 0);
    EXPECT_TRUE(sh::sent(1054, 390));
}

TEST_F(HoldInternal, SecondDataPointerWins)
{
    double first[2] = {1, 2}, second[3] = {7, 8, 9};
    ParmRequest r{};
    r.mode = PRQMODE_READ;
    r.kind = HOLDKIND_COV;
    r.data = first;
    r.count = 2;
    r.data2 = second;
    r.count2 = 3;
    // When data2 is set, data2 and count2 are used instead of data and count, and without copy the
    // holder only lends the buffer.
    ASSERT_EQ(zholdset(&mi, nullptr, &r, 0), 0);
    ParmHolder *h = mi.fit->covh;
    ASSERT_NE(h, nullptr) << "a new holder becomes the FitModel's holder of the kind";
    EXPECT_EQ(h->data, second);
    EXPECT_EQ(h->count, 3);
    EXPECT_EQ(h->owns, 0);
    r.kind = 7;
    // Only the estimate and covariance kinds have a holder slot; kind 7 returns 13.
    EXPECT_EQ(zholdset(&mi, nullptr, &r, 0), 13) << "no holder slot for another kind";
}

TEST_F(HoldInternal, ClearForgetsWithoutFreeing)
{
    ParmRequest r{};
    r.kind = HOLDKIND_EST;
    r.count = 2;
    r.copy = 1;
    double v[2] = {1, 2};
    r.data = v;
    ASSERT_EQ(zholdset(&mi, nullptr, &r, 0), 0);
    ParmHolder *h = mi.fit->esth;
    ASSERT_NE(h, nullptr);
    size_t n = live(mi.poolb);
    // Clearing detaches the holder from the FitModel without freeing anything, so the copy it owns
    // stays live.
    zholdclr(&mi, HOLDKIND_EST);
    EXPECT_EQ(mi.fit->esth, nullptr);
    EXPECT_EQ(live(mi.poolb), n) << "nothing freed";
    EXPECT_EQ(h->count, 2) << "the holder itself is left as it was";
    zholdclr(&mi, 9);  // another kind: nothing
}

TEST(HoldCount, ByKind)
{
    struct Case { int kind; int64_t p; int32_t n; };
    // Kind 2 counts p and kind 3 counts p(p + 1) / 2; any other kind, and p = 0, counts 0. For p =
    // 65535 the count is 65535 * 65536 / 2 = 2147450880, which fits in int32. For p = 65536 the
    // count would exceed INT32_MAX, so it is 0.
    const Case cases[] = {{2, 4, 4}, {3, 4, 10}, {3, 1, 1}, {2, 0, 0}, {3, 0, 0}, {1, 4, 0},
                          {3, 65535, 2147450880}, {3, 65536, 0} /* 2147516416 does not fit */};
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(zholdcount(cases[i].kind, cases[i].p), cases[i].n) << "case " << i;
}

}  // namespace
