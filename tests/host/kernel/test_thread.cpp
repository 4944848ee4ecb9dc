// The stand-in kernel's events, threads, waits, abort handlers, named pools
// and session-encoding property (host/kernel/shthread.h).
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include "abi/rqbind.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shthread.h"
#include "tests/kvtest.h"

namespace {

RqKernel *K() { return &sh::host().kernel; }

// Each test must release every thread, event and kernel pool it makes, because TearDown fails the
// test if any of them is still counted as live.
class KThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
    void TearDown() override
    {
        EXPECT_EQ(sh::live_threads(), 0);
        EXPECT_EQ(sh::live_events(), 0);
        EXPECT_EQ(sh::live_kpools(), 0);
    }
};

// Shared between the test and the started thread; -1 in seen or reason means the thread has not
// yet got that far.
struct Job {
    RqEvent *go = nullptr, *stop = nullptr;
    std::atomic<int> seen{-1};
    std::atomic<int> reason{-1};
    std::atomic<bool> hadthread{false};
    int value = 0;  // written before go is posted, read after the wait
};

// Records the abort reason; AbortWhileWaitingRunsTheHandlerOnTheThread shows that after it returns
// 2 the thread's wait carries on.
int handler(RqThread *, void *arg, int reason)
{
    static_cast<Job *>(arg)->reason = reason;
    return 2;
}

// Runs on the started thread: it registers the abort handler, waits on go (index 0) or stop (index
// 1), stores the outcome in seen, then removes the handler.
int entry(void *arg)
{
    Job *j = static_cast<Job *>(arg);
    RqThread *t = K()->curthread(K());
    j->hadthread = t != nullptr;
    void *hd = t->addabort(t, handler, j);
    void *ev[2] = {j->go, j->stop};
    int64_t which = -1;
    int32_t st = t->wait(t, 2, ev, &which, 0, -1);
    // A failed wait gives -2; otherwise the index is the tens digit, e.g. stop posted with value 3
    // already written gives 1 * 10 + 3 = 13.
    j->seen = st == 0 ? int(which) * 10 + j->value : -2;
    t->rmabort(t, hd);
    return 0;
}

}  // namespace

TEST_F(KThread, EventsPostTestReset)
{
    RqEvent *e = K()->eventnew(K(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(sh::live_events(), 1);
    uint32_t w = 7;
    EXPECT_EQ(e->test(e, &w), 0);
    EXPECT_EQ(w, 7u) << "not filled when not posted";
    // The posted word comes back unchanged from test, and only while the event stays posted.
    e->post(e, 0x803fc002u);
    EXPECT_EQ(e->test(e, &w), 1);
    EXPECT_EQ(w, 0x803fc002u);
    e->reset(e);
    EXPECT_EQ(e->test(e, nullptr), 0);
    e->release(e);
    EXPECT_EQ(K()->curthread(K()), nullptr) << "the calling thread has no thread object";
}

TEST_F(KThread, ThreadWaitsAndEndsWithItsDoneEvent)
{
    Job j;
    j.go = K()->eventnew(K(), 0);
    j.stop = K()->eventnew(K(), 0);
    RqEvent *done = K()->eventnew(K(), 0);
    RqThreadSpec ts{entry, &j, done, THREADSPEC_WORD};
    RqThread *t = K()->threadstart(K(), &ts);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sh::live_threads(), 1);
    j.value = 3;
    j.stop->post(j.stop, 0);
    // The thread posts done when it finishes, so spinning on it stands in for a join.
    while (!done->test(done, nullptr)) {
    }
    EXPECT_EQ(j.seen, 13) << "which 1 (the second event); the value written before the post is seen";
    EXPECT_TRUE(j.hadthread);
    EXPECT_EQ(t->prestop(t, 0, 0), 0);
    t->release(t);
    for (RqEvent *e : {j.go, j.stop, done}) e->release(e);
}

TEST_F(KThread, AbortWhileWaitingRunsTheHandlerOnTheThread)
{
    Job j;
    j.go = K()->eventnew(K(), 0);
    j.stop = K()->eventnew(K(), 0);
    RqEvent *done = K()->eventnew(K(), 0);
    RqThreadSpec ts{entry, &j, done, THREADSPEC_WORD};
    RqThread *t = K()->threadstart(K(), &ts);
    ASSERT_NE(t, nullptr);
    // Reason 9 must reach handler on the waiting thread, which is the only place reason is
    // written.
    sh::kabort(0, 9);
    while (j.reason.load() < 0) {
    }
    EXPECT_EQ(j.reason, 9);
    j.go->post(j.go, 0);  // the handler returned: the wait goes on
    while (!done->test(done, nullptr)) {
    }
    // The wait ended on go (index 0) with value still 0.
    EXPECT_EQ(j.seen, 0);
    t->release(t);
    for (RqEvent *e : {j.go, j.stop, done}) e->release(e);
}

TEST_F(KThread, KnobsFailTheNthCall)
{
    // The count is per kind: the first eventnew succeeds and only the second returns null.
    sh::kfail("event", 2);
    RqEvent *a = K()->eventnew(K(), 0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(K()->eventnew(K(), 0), nullptr);
    a->release(a);
    sh::kfail("thread", 1);
    RqThreadSpec ts{entry, nullptr, nullptr, 0};
    EXPECT_EQ(K()->threadstart(K(), &ts), nullptr);
    sh::kfail("subpool", 1);
    EXPECT_EQ(K()->kpoolnew(K(), nullptr, KPOOL_SUB), nullptr);
    RqKPool *p = K()->kpoolnew(K(), "named", KPOOL_NAMED);
    ASSERT_NE(p, nullptr);
    void *b = p->al.alloc(&p->al, 100, ALLOCF_ZFILL);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(b)[99], 0);
    p->release(p);
    uint8_t cei[8] = {};
    EXPECT_EQ(K()->property(K(), u"RQNLS.ZOR_SESSION_CEI", 21, 3, cei, 8), 0);
    int64_t id = 0;
    // The property writes an 8-byte integer that is read back here in host byte order.
    std::memcpy(&id, cei, 8);
    EXPECT_EQ(id, 20);
    sh::kfail("property", 1);
    EXPECT_NE(K()->property(K(), u"RQNLS.ZOR_SESSION_CEI", 21, 3, cei, 8), 0);
    int32_t rec[4] = {};
    EXPECT_EQ(rqmeminfo(rec), 0);
    EXPECT_EQ(rec[0], 4194304);
}
