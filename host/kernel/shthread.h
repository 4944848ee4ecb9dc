// The stand-in kernel's threads, events, waits, named pools and host
// property (RqKernel +0x10, +0x30, +0x50, +0x58, +0x70 and the thread
// object's entries), and the knobs tests turn. Threads are std::threads;
// every event and wait goes through one std::mutex and one
// std::condition_variable. The current thread is thread_local (null on the
// calling thread). A test of an event yields the processor first, so a
// polling reader does not starve the workers. An abort is delivered only at
// the entry of a host call on the aborted thread (an event call, a wait, a
// named-pool allocation, a format call), holding no lock; a thread waiting
// when it is aborted wakes for it.
#pragma once
#include <cstdint>

namespace sh {

// Live objects (0 after every pass that released what it made).
long live_threads();
long live_events();
long live_kpools();
long threads_started();           // threads started since the last reset
// Workers are named "kv-worker". task_watch(true) counts the process's other
// threads now and at every worker's start; foreign_threads() is the most
// counted since (a process whose libraries start no thread of their own: 1).
void task_watch(bool on);
long foreign_threads();

// Knobs (cleared by sh::reset()). kind: "event", "thread", "subpool" (an
// unnamed pool), "extension", "property", "wpool" (an allocation from a
// named pool or sub-pool on a worker thread), "wait" (the wait reports
// which = 2, RQST_NOWAIT). The nth call of that kind from now on fails
// (1-based; 0 = never).
void kfail(const char *kind, long nth);
// Fail the nth allocation from a named pool or sub-pool on the thread that
// will be started k-th (0-based since the last reset): unlike kfail's
// "wpool", which counts every worker's calls in whatever order they come,
// it picks one worker and one point of its work.
void kfailworker(long k, long nth);
// Is the current thread one the stand-in started (a worker)?
bool on_worker();
// Abort the thread started k-th (0-based since the last reset) with reason
// r at its next host call (also while it waits).
void kabort(long k, int reason);
// The memory figure of rqmeminfo in KB (default 4194304).
void set_memkb(int32_t kb);

}  // namespace sh
