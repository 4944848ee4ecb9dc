// The stand-in kernel's threads, events, waits, named pools, host property
// and memory figure (see shthread.h).
#include "host/kernel/shthread.h"
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <pthread.h>
#include <mutex>
#include <string>
#include <thread>
#include "abi/rqbind.h"
#include "host/kernel/shhost.h"

namespace sh {
namespace {

// The one lock and condition of every event and wait.
std::mutex &emu()
{
    static std::mutex m;
    return m;
}
std::condition_variable &ecv()
{
    static std::condition_variable c;
    return c;
}

std::atomic<long> g_threads{0}, g_events{0}, g_kpools{0}, g_started{0};
std::atomic<int> g_anyabort{0};  // some abort is waiting to be picked up
std::atomic<int32_t> g_memkb{4194304};
std::atomic<int> g_taskwatch{0};      // count the process's other threads at each worker start
std::atomic<long> g_foreign{0};       // the most seen (threads not named as workers)

constexpr const char *WORKER_NAME = "kv-worker";

// Threads of this process whose name is not the workers' name.
long count_foreign()
{
    long n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (!std::getline(in, name)) continue;  // ended meanwhile
        if (name != WORKER_NAME) ++n;
    }
    closedir(d);
    return n;
}

// Held while a thread is started and named (when watching), and while the
// threads are counted: a counted thread is never one not yet named.
std::mutex &namemu()
{
    static std::mutex m;
    return m;
}

void watch_foreign()
{
    long n;
    {
        std::lock_guard<std::mutex> g(namemu());
        n = count_foreign();
    }
    for (long m = g_foreign.load(); n > m && !g_foreign.compare_exchange_weak(m, n);) {}
}

// Knobs: per kind, calls so far and the failing ordinal.
struct Knob {
    long calls = 0, nth = 0;
};
std::mutex &kmu()
{
    static std::mutex m;
    return m;
}
std::map<std::string, Knob> &knobs()
{
    static std::map<std::string, Knob> m;
    return m;
}
bool khit(const char *kind)
{
    std::lock_guard<std::mutex> g(kmu());
    Knob &k = knobs()[kind];
    ++k.calls;
    return k.nth && k.calls == k.nth;
}
std::map<long, int> &aborts()  // thread ordinal -> reason (guarded by kmu)
{
    static std::map<long, int> m;
    return m;
}
std::map<long, long> &wfails()  // thread ordinal -> failing named-pool allocation (guarded by kmu)
{
    static std::map<long, long> m;
    return m;
}

// ------------------------------------------------------------------ threads
struct Thread {
    RqThread rt{};                       // must stay first
    std::thread th;
    RqThreadSpec ts{};
    long ordinal = 0;
    RqAbortFn handler = nullptr;         // written and read on the thread itself
    void *harg = nullptr;
    std::atomic<int> abortreason{0};     // pending abort reason + 1 (0: none)
    bool delivered = false;
    long wfailnth = 0;                   // kfailworker: its failing named-pool allocation (set before start)
    long wcalls = 0;                     // its named-pool allocations so far (on the thread itself)
};
thread_local Thread *t_cur = nullptr;

void pickup_abort(Thread *t);

// The abort point at the entry of a host call: no lock held, no object with
// a destructor in this frame (the handler does not return).
void abortpoint()
{
    Thread *t = t_cur;
    if (!t || t->delivered || !t->handler) return;
    if (g_anyabort.load(std::memory_order_relaxed)) pickup_abort(t);
    int r = t->abortreason.load(std::memory_order_acquire);
    if (r == 0) return;
    t->delivered = true;
    t->handler(&t->rt, t->harg, r - 1);
}

void pickup_abort(Thread *t)
{
    std::lock_guard<std::mutex> g(kmu());
    auto it = aborts().find(t->ordinal);
    if (it != aborts().end()) {
        t->abortreason.store(it->second + 1, std::memory_order_release);
        aborts().erase(it);
        if (aborts().empty()) g_anyabort.store(0);
    }
}

// ------------------------------------------------------------------ events
struct Event {
    RqEvent ev{};                        // must stay first
    bool posted = false;                 // guarded by emu()
    uint32_t word = 0;
};

void ev_post(RqEvent *e, uint32_t word)
{
    abortpoint();
    {
        std::lock_guard<std::mutex> g(emu());
        Event *x = reinterpret_cast<Event *>(e);
        x->posted = true;
        x->word = word;
    }
    ecv().notify_all();
}

void ev_reset(RqEvent *e)
{
    abortpoint();
    std::lock_guard<std::mutex> g(emu());
    Event *x = reinterpret_cast<Event *>(e);
    x->posted = false;
    x->word = 0;
}

int ev_test(RqEvent *e, uint32_t *word)
{
    abortpoint();
    std::this_thread::yield();
    std::lock_guard<std::mutex> g(emu());
    Event *x = reinterpret_cast<Event *>(e);
    if (x->posted && word) *word = x->word;
    return x->posted ? 1 : 0;
}

void ev_release(RqEvent *e)
{
    if (!e) return;
    delete reinterpret_cast<Event *>(e);
    g_events.fetch_sub(1);
}

RqEvent *k_eventnew(RqKernel *, int)
{
    if (khit("event")) return nullptr;
    Event *x = new (std::nothrow) Event;
    if (!x) return nullptr;
    x->ev.post = ev_post;
    x->ev.reset = ev_reset;
    x->ev.test = ev_test;
    x->ev.release = ev_release;
    g_events.fetch_add(1);
    return &x->ev;
}

// ------------------------------------------------------------------ waits
enum { WAIT_GOT = 0, WAIT_ABORT = 1 };

int wait_inner(Thread *t, int count, void **events, int64_t *which)
{
    std::unique_lock<std::mutex> g(emu());
    for (;;) {
        for (int i = 0; i < count; ++i) {
            Event *x = reinterpret_cast<Event *>(events[i]);
            if (x && x->posted) {
                if (which) *which = i;
                return WAIT_GOT;
            }
        }
        if (t && !t->delivered && t->handler) {
            if (g_anyabort.load(std::memory_order_relaxed)) pickup_abort(t);
            if (t->abortreason.load(std::memory_order_acquire)) return WAIT_ABORT;
        }
        ecv().wait(g);
    }
}

int32_t th_wait(RqThread *w, int count, void **events, int64_t *which, int, int)
{
    abortpoint();
    if (khit("wait")) {
        if (which) *which = 2;
        return int32_t(RQST_NOWAIT);
    }
    Thread *t = t_cur == reinterpret_cast<Thread *>(w) ? t_cur : nullptr;
    if (count <= 0 || !events) {
        if (which) *which = 2;
        return int32_t(RQST_NOWAIT);
    }
    while (wait_inner(t, count, events, which) == WAIT_ABORT) abortpoint();  // a handler that returns: wait on
    return 0;
}

void *th_addabort(RqThread *rt, RqAbortFn fn, void *arg)
{
    Thread *t = reinterpret_cast<Thread *>(rt);
    t->handler = fn;
    t->harg = arg;
    return &t->handler;
}

int th_rmabort(RqThread *rt, void *handle)
{
    Thread *t = reinterpret_cast<Thread *>(rt);
    if (handle != &t->handler) return 1;
    t->handler = nullptr;
    t->harg = nullptr;
    return 0;
}

int th_prestop(RqThread *, int, int) { return 0; }

void th_release(RqThread *rt)
{
    if (!rt) return;
    Thread *t = reinterpret_cast<Thread *>(rt);
    if (t->th.joinable()) t->th.join();
    delete t;
    g_threads.fetch_sub(1);
}

RqThread *k_threadstart(RqKernel *, const RqThreadSpec *ts)
{
    if (!ts || !ts->entry || khit("thread")) return nullptr;
    Thread *t = new (std::nothrow) Thread;
    if (!t) return nullptr;
    t->rt.rmabort = th_rmabort;
    t->rt.addabort = th_addabort;
    t->rt.wait = th_wait;
    t->rt.prestop = th_prestop;
    t->rt.release = th_release;
    t->ts = *ts;
    t->ordinal = g_started.fetch_add(1);
    pickup_abort(t);
    {
        std::lock_guard<std::mutex> g(kmu());
        auto it = wfails().find(t->ordinal);
        if (it != wfails().end()) t->wfailnth = it->second;
    }
    std::unique_lock<std::mutex> named(namemu(), std::defer_lock);
    if (g_taskwatch.load(std::memory_order_relaxed)) named.lock();
    try {
        t->th = std::thread([t] {
            t_cur = t;
            if (g_taskwatch.load(std::memory_order_relaxed)) watch_foreign();
            t->ts.entry(t->ts.arg);
            t_cur = nullptr;
            if (t->ts.done) {
                {
                    std::lock_guard<std::mutex> g(emu());
                    Event *x = reinterpret_cast<Event *>(t->ts.done);
                    x->posted = true;
                    x->word = 0;
                }
                ecv().notify_all();
            }
        });
    } catch (...) {
        delete t;
        return nullptr;
    }
    pthread_setname_np(t->th.native_handle(), WORKER_NAME);
    if (named.owns_lock()) named.unlock();
    g_threads.fetch_add(1);
    return &t->rt;
}

RqThread *k_curthread(RqKernel *) { return t_cur ? &t_cur->rt : nullptr; }

// ------------------------------------------------------------------ named pools
struct KPool {
    RqKPool kp{};                        // must stay first
    Pool *pool = nullptr;
};

void *kp_alloc(RqAlloc *a, size_t size, int flags)
{
    abortpoint();
    if (t_cur && khit("wpool")) return nullptr;
    if (t_cur && t_cur->wfailnth && ++t_cur->wcalls == t_cur->wfailnth) return nullptr;
    RqAlloc *inner = alloc_of(reinterpret_cast<KPool *>(a)->pool);
    return inner->alloc(inner, size, flags);
}

void kp_free(RqAlloc *a, void *block, long m1, int f4)
{
    RqAlloc *inner = alloc_of(reinterpret_cast<KPool *>(a)->pool);
    inner->free(inner, block, m1, f4);
}

void kp_release(RqKPool *p)
{
    if (!p) return;
    KPool *k = reinterpret_cast<KPool *>(p);
    pooldel(k->pool);
    delete k;
    g_kpools.fetch_sub(1);
}

RqKPool *k_kpoolnew(RqKernel *, const char *name, int kind)
{
    if (kind == KPOOL_SUB && khit("subpool")) return nullptr;
    KPool *k = new (std::nothrow) KPool;
    if (!k) return nullptr;
    k->pool = poolnew(name ? name : "kernel sub-pool", nullptr);
    k->kp.al.alloc = kp_alloc;
    k->kp.al.free = kp_free;
    k->kp.release = kp_release;
    g_kpools.fetch_add(1);
    return &k->kp;
}

// ------------------------------------------------------------------ property, extensions, memory
// "RQNLS.ZOR_SESSION_CEI" (kind 3): the session encoding id as 8 bytes.
int k_property(RqKernel *, const char16_t *name, int len, int kind, void *out, int room)
{
    static const char16_t cei[] = u"RQNLS.ZOR_SESSION_CEI";
    if (khit("property")) return int(0x803fc00cu);
    if (!name || len != 21 || std::memcmp(name, cei, 42) != 0 || kind != 3 || !out || room < 8) return int(0x803fc00du);
    int64_t id = host().locale.encid;
    std::memcpy(out, &id, 8);
    return 0;
}

void *(*g_extload)(RqKernel *, const char16_t *, int, int) = nullptr;
void *k_extload(RqKernel *k, const char16_t *name, int len, int zero)
{
    if (khit("extension")) return nullptr;
    return g_extload(k, name, len, zero);
}

int sh_meminfo(int32_t *rec)
{
    if (!rec) return 1;
    rec[0] = g_memkb.load();
    return 0;
}

void knobs_reset()
{
    std::lock_guard<std::mutex> g(kmu());
    knobs().clear();
    aborts().clear();
    wfails().clear();
    g_anyabort.store(0);
    g_started.store(0);
    g_memkb.store(4194304);
}

Registrar s_thread([] {
    Host &h = host();
    h.kernel.eventnew = k_eventnew;
    h.kernel.kpoolnew = k_kpoolnew;
    h.kernel.threadstart = k_threadstart;
    h.kernel.curthread = k_curthread;
    h.kernel.property = k_property;
    if (!g_extload) g_extload = h.kernel.extload;
    h.kernel.extload = k_extload;
    SH_PROVIDE(rqmeminfo, sh_meminfo);
    on_reset(knobs_reset);
});

}  // namespace

long live_threads() { return g_threads.load(); }
long live_events() { return g_events.load(); }
long live_kpools() { return g_kpools.load(); }
long threads_started() { return g_started.load(); }

void task_watch(bool on)
{
    g_foreign.store(0);
    g_taskwatch.store(on ? 1 : 0);
    if (on) watch_foreign();
}
long foreign_threads() { return g_foreign.load(); }

void kfail(const char *kind, long nth)
{
    std::lock_guard<std::mutex> g(kmu());
    Knob &k = knobs()[kind];
    k.calls = 0;
    k.nth = nth;
}

void kfailworker(long k, long nth)
{
    std::lock_guard<std::mutex> g(kmu());
    wfails()[k] = nth;
}

bool on_worker() { return t_cur != nullptr; }

void kabort(long k, int reason)
{
    {
        std::lock_guard<std::mutex> g(kmu());
        aborts()[k] = reason;
        g_anyabort.store(1);
    }
    // A waiter checks for aborts and goes to sleep under emu(): taking it
    // here means the waiter has either not checked yet or is asleep, so the
    // wake-up below cannot fall between its check and its sleep.
    { std::lock_guard<std::mutex> g(emu()); }
    ecv().notify_all();
}

void set_memkb(int32_t kb) { g_memkb.store(kb); }

}  // namespace sh
