// The stand-in host's core: host object, task, kernel object, family
// tables, pools, messages, strings, thunks and the small services every
// module part calls.
#include "host/kernel/shhost.h"
#include "host/kernel/shthread.h"
#include "host/kernel/shbig.h"
#include "host/kernel/shprogress.h"
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

namespace sh {

// ------------------------------------------------------------------ missing slots
template <int F, int S> [[noreturn]] static void missing()
{
    // Instantiated once per family and slot by make_host, so each unprovided service has its own
    // address and can say which one it is; calling it prints the family and slot and aborts
    // instead of jumping through a null slot.
    std::fprintf(stderr, "stand-in host: family %d slot %d not provided\n", F, S);
    std::fflush(stderr);
    std::abort();
}

// The template argument is the field's byte offset inside RqKernel, so every kernel entry left
// unset gets its own function that reports exactly which field was called.
template <int Off> [[noreturn]] static void kmissing()
{
    std::fprintf(stderr, "stand-in host: kernel entry +0x%x not provided\n", Off);
    std::fflush(stderr);
    std::abort();
}

// ------------------------------------------------------------------ pools
static constexpr uint64_t BLK_MAGIC = 0x6b76626c6f636b31ull;
// Bytes after each block's user bytes, filled with GUARD_BYTE at allocation and checked by
// pool_free and check_guards to catch a write past the end.
static constexpr size_t BLK_GUARD = 8;
// GUARD_BYTE fills the guard, JUNK_BYTE the user bytes of a block not asked to be zeroed, and
// WIPE_BYTE a block once it is freed.
static constexpr uint8_t GUARD_BYTE = 0xAB, JUNK_BYTE = 0xCD, WIPE_BYTE = 0xDD;
// 256 KiB: the most user bytes that are filled with junk at allocation or with wipe bytes at free,
// so large blocks cost no full pass over memory.
static constexpr size_t JUNK_MAX = size_t(1) << 18;

struct Pool;

// Each block carries its own header: the pool keeps its blocks on intrusive
// lists, so allocating and freeing take no lookup.
struct BlkHead {
    // Set to BLK_MAGIC by pool_alloc and checked by pool_free and sh_realloc; blk_wipe overwrites
    // it, so a block freed into a free list no longer passes the check.
    uint64_t magic;
    // The byte count asked for; the guard starts right after that many user bytes.
    size_t size;
    // The pool whose lists hold the block; a free through another pool is refused.
    Pool *owner;
    BlkHead *prev, *next;     // the pool's list of live blocks; a free small block: next on its free list
    uint32_t cls;             // small blocks: size class (1..NCLASS); 0: a block of its own from malloc
    uint32_t capture;         // the DefCapture that took it (0: none)
    size_t mapcap;            // a large block: the size of its mapping (shbig.h); 0: from malloc
    // Pads the header to the multiple of 16 that the static_assert below requires, so user bytes
    // keep 16-byte alignment.
    uint64_t pad;
};
static constexpr size_t BLK_HEAD = sizeof(BlkHead);
static_assert(BLK_HEAD % 16 == 0, "blocks keep 16-byte alignment");

// Small blocks (header, bytes and guard up to SMALL_MAX) are cut from the
// pool's own chunks, a freed one kept on its size class's free list for the
// next block of that class; the chunks go back with the pool. A parse takes
// tens of thousands of such blocks, and malloc, calloc and free of each (with
// the fresh pages of a growing heap) cost more than the parse itself. Under
// AddressSanitizer every block stays a block of its own, so that it still
// sees each block's bounds and its use after the free.
#if defined(__SANITIZE_ADDRESS__)
#define SH_POOL_CHUNKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SH_POOL_CHUNKS 0
#endif
#endif
#ifndef SH_POOL_CHUNKS
#define SH_POOL_CHUNKS 1
#endif
// Class cls holds totals of up to cls * 16 bytes, header and guard included: with a 64-byte
// header, 100 bytes asked for give 64 + 100 + 8 = 172, class 11, a 176-byte block.
static constexpr size_t CLASS_STEP = 16;
static constexpr size_t SMALL_MAX = 1024;
// 64 classes; the free-list array has one more entry because classes are numbered from 1.
static constexpr size_t NCLASS = SMALL_MAX / CLASS_STEP;
// Each chunk has 64 KiB of room after its header; at most CHUNK_KEEP released chunks wait on the
// process-wide list.
static constexpr size_t CHUNK_BYTES = size_t(64) << 10, CHUNK_KEEP = 1024;

struct Chunk {
    Chunk *next;
    // used only grows: a block cut from a chunk is never given back to it, only to its class's
    // free list.
    size_t used, cap;         // bytes after the chunk header
    uint64_t pad;
};
static_assert(sizeof(Chunk) % 16 == 0, "chunk data keeps 16-byte alignment");

struct Pool {
    // pool_alloc, pool_free and pool_of cast an RqAlloc pointer straight to Pool, which only holds
    // while rq is at offset zero.
    RqAlloc rq;               // must stay first: the module sees an RqAlloc
    std::string name;
    std::mutex mu;
    // Blocks from malloc, calloc or big_take, doubly linked through prev and next so any one
    // unlinks in constant time.
    BlkHead *first = nullptr;     // live blocks of their own
    // Small blocks in use, linked the same way so DefCapture and check_guards can walk them.
    BlkHead *small = nullptr;     // live blocks cut from the chunks
    // Counts the blocks on both lists together.
    size_t nblocks = 0;
    size_t livebytes = 0;         // bytes asked for by its live blocks
    Chunk *chunks = nullptr;      // the newest first
    // Indexed by class; each list is singly linked through the freed blocks' next fields.
    BlkHead *freel[NCLASS + 1] = {};
    // Only the host's default pool sets this; blocks of other pools always get capture 0.
    bool capturable = false;      // the default allocator: its blocks may be captured
};

static void *pool_alloc(RqAlloc *a, size_t size, int flags);
static void pool_free(RqAlloc *a, void *block, long, int);

// Bytes of live blocks over every pool, and the most there were since the
// last alloc_peakreset.
static std::atomic<size_t> g_livebytes{0}, g_peakbytes{0};
// Called under the pool's lock; the global counters are atomic because pools lock separately. The
// compare-exchange loop raises the peak to now, retrying only while another thread's peak is still
// below it.
static void live_add(Pool *p, size_t n)
{
    p->livebytes += n;
    size_t now = g_livebytes.fetch_add(n) + n, peak = g_peakbytes.load();
    while (now > peak && !g_peakbytes.compare_exchange_weak(peak, now)) {}
}
// The peak is left as it is: it records the highest total since the last reset.
static void live_sub(Pool *p, size_t n)
{
    p->livebytes -= n;
    g_livebytes.fetch_sub(n);
}

// The capture whose scope is open on this thread (DefCapture::Scope).
static thread_local uint32_t tl_capture = 0;

// Function-local: other files' registrars may run before this file's statics.
static std::mutex &poolsmu() { static std::mutex m; return m; }
// The registry of live pools; pool_of and check_guards go through it, and pooldel removes a pool
// from it before freeing anything.
static std::set<Pool *> &pools() { static std::set<Pool *> s; return s; }
#define g_poolsmu poolsmu()
#define g_pools pools()

// The second argument is ignored; the pool is registered so pool_of accepts its allocator.
Pool *poolnew(const char *name, Pool *)
{
    Pool *p = new Pool;
    p->rq.alloc = pool_alloc;
    p->rq.free = pool_free;
    p->name = name ? name : "";
    std::lock_guard<std::mutex> g(g_poolsmu);
    g_pools.insert(p);
    return p;
}

RqAlloc *alloc_of(Pool *p) { return p ? &p->rq : nullptr; }

// The cast pointer is only compared against the registry, never dereferenced, so an unknown or
// deleted allocator yields null.
Pool *pool_of(RqAlloc *a)
{
    std::lock_guard<std::mutex> g(g_poolsmu);
    Pool *p = reinterpret_cast<Pool *>(a);
    return g_pools.count(p) ? p : nullptr;
}

static uint8_t *blk_user(BlkHead *b) { return reinterpret_cast<uint8_t *>(b) + BLK_HEAD; }
static BlkHead *blk_head(void *user) { return reinterpret_cast<BlkHead *>(static_cast<uint8_t *>(user) - BLK_HEAD); }

// The header and the first JUNK_MAX bytes are wiped, so a use after the free
// reads junk.
static void blk_wipe(BlkHead *b)
{
    // Wipes the header and the user bytes plus guard, but no more than JUNK_MAX bytes past the
    // header: 100 bytes asked for wipe the header and 108 bytes, a 1 MiB block only the header and
    // 256 KiB.
    std::memset(b, WIPE_BYTE, BLK_HEAD + (b->size < JUNK_MAX ? b->size + BLK_GUARD : JUNK_MAX));
}

// mapcap must be read before the wipe, which overwrites the header where it lives.
static void blk_release(BlkHead *b)
{
    const size_t mapcap = b->mapcap;
    blk_wipe(b);
    if (mapcap) big_give(b, mapcap);
    else std::free(b);
}

// When b has no predecessor it is the list head, so the head moves to its successor.
static void unlink_blk(BlkHead **list, BlkHead *b)
{
    if (b->prev) b->prev->next = b->next;
    else *list = b->next;
    if (b->next) b->next->prev = b->prev;
}

static void link_blk(BlkHead **list, BlkHead *b)
{
    b->prev = nullptr;
    b->next = *list;
    if (*list) (*list)->prev = b;
    *list = b;
}

// Chunks of deleted pools are kept (up to CHUNK_KEEP of them) for the next
// pools: returned to malloc, they go back to the system at the heap's top,
// and the next pool pays a page fault for every page again.
static std::mutex &chunksmu() { static std::mutex m; return m; }
// Guarded by chunksmu, as is the count below; chunks are linked through their next field.
static Chunk *g_freechunks = nullptr;
static size_t g_nfreechunks = 0;

// A reused chunk keeps stale used and cap values; small_take sets both before cutting from it.
static Chunk *chunk_new()
{
    {
        std::lock_guard<std::mutex> g(chunksmu());
        if (Chunk *c = g_freechunks) {
            g_freechunks = c->next;
            --g_nfreechunks;
            return c;
        }
    }
    // May return null, which small_take passes on and pool_alloc turns into a failed allocation.
    return static_cast<Chunk *>(std::malloc(sizeof(Chunk) + CHUNK_BYTES));
}

static void chunk_release(Chunk *c)
{
    // Only the bytes that were cut into blocks are wiped; the rest of the chunk was never handed
    // out.
    std::memset(c + 1, WIPE_BYTE, c->used);
    {
        std::lock_guard<std::mutex> g(chunksmu());
        if (g_nfreechunks < CHUNK_KEEP) {
            c->next = g_freechunks;
            g_freechunks = c;
            ++g_nfreechunks;
            return;
        }
    }
    std::free(c);
}

// A small block of class cls (under the pool's lock): a freed one, else cut
// from the newest chunk, else from a new chunk.
static BlkHead *small_take(Pool *p, size_t cls)
{
    // A freed block of this class is reused first; pool_alloc rewrites every header field it
    // relies on.
    if (BlkHead *b = p->freel[cls]) {
        p->freel[cls] = b->next;
        return b;
    }
    const size_t need = cls * CLASS_STEP;
    Chunk *c = p->chunks;
    // When the newest chunk lacks room the leftover is abandoned: the new chunk goes in front and
    // older chunks are never cut from again.
    if (!c || c->cap - c->used < need) {
        c = chunk_new();
        if (!c) return nullptr;
        c->next = p->chunks;
        c->used = 0;
        c->cap = CHUNK_BYTES;
        c->pad = 0;
        p->chunks = c;
    }
    auto *b = reinterpret_cast<BlkHead *>(reinterpret_cast<uint8_t *>(c + 1) + c->used);
    c->used += need;
    return b;
}

// Small blocks are not released one by one: they go with their chunks, and the free lists pointing
// into those chunks go with the pool.
void pooldel(Pool *p)
{
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(g_poolsmu);
        // Removing from the registry first makes a second pooldel of the same pool, or of an
        // unknown one, return at once.
        if (!g_pools.erase(p)) return;
    }
    // The whole pool's live bytes leave the global total in one step; the peak is not touched.
    g_livebytes.fetch_sub(p->livebytes);
    for (BlkHead *b = p->first; b;) {
        BlkHead *n = b->next;
        blk_release(b);
        b = n;
    }
    for (Chunk *c = p->chunks; c;) {
        Chunk *n = c->next;
        chunk_release(c);
        c = n;
    }
    delete p;
}

size_t live_blocks(Pool *p)
{
    std::lock_guard<std::mutex> g(p->mu);
    return p->nblocks;
}

// A process-wide counter; if it ever wraps to 0 it is skipped, since 0 on a block means not
// captured.
DefCapture::DefCapture()
{
    static std::atomic<uint32_t> next{1};
    id_ = next++;
    if (id_ == 0) id_ = next++;  // 0 is no capture
}

// Blocks are collected under the lock and freed after it, because pool_free takes the same
// non-recursive mutex itself. Only the default pool's blocks are looked at.
DefCapture::~DefCapture()
{
    Pool *p = host().defpool;
    std::vector<void *> mine;
    {
        std::lock_guard<std::mutex> g(p->mu);
        for (BlkHead *const list : {p->first, p->small})
            for (BlkHead *b = list; b; b = b->next)
                if (b->capture == id_) mine.push_back(blk_user(b));
    }
    for (void *u : mine) pool_free(&p->rq, u, -1, 4);
}

size_t DefCapture::live() const
{
    Pool *p = host().defpool;
    std::lock_guard<std::mutex> g(p->mu);
    size_t n = 0;
    for (BlkHead *const list : {p->first, p->small})
        for (const BlkHead *b = list; b; b = b->next) n += b->capture == id_;
    return n;
}

// The previous capture is saved and put back by the destructor, so scopes nest and the innermost
// wins.
DefCapture::Scope::Scope(DefCapture &c) : prev_(tl_capture) { tl_capture = c.id_; }
DefCapture::Scope::~Scope() { tl_capture = prev_; }

long alloc_count() { return host().nalloc.load(); }
size_t alloc_peak() { return g_peakbytes.load(); }
// Resets the peak to the present live total, not to zero.
void alloc_peakreset() { g_peakbytes.store(g_livebytes.load()); }

// With failcaller set, allocations on worker threads neither count nor fail. Otherwise each call
// raises nalloc and the failnth-th one fails: with failnth 3 the third allocation returns null.
// failnth 0 never fails.
static bool inject_fail()
{
    Host &h = host();
    if (h.failcaller.load() && on_worker()) return false;
    const long n = ++h.nalloc;
    const long f = h.failnth.load();
    return f && n == f;
}

static void *pool_alloc(RqAlloc *a, size_t size, int flags)
{
    Pool *p = reinterpret_cast<Pool *>(a);
    if (inject_fail()) return nullptr;
    // Over 1 TiB is refused; this also keeps total below from overflowing.
    if (size > (size_t(1) << 40)) return nullptr;
    // Zero-filled blocks of their own come from calloc, which skips the fill
    // for fresh pages; other blocks get junk so that a read of an unset field
    // shows, up to JUNK_MAX bytes (large arrays are written before they are
    // read, and filling them would cost a pass over memory).
    const bool zero = (flags & ALLOCF_ZERO) != 0;
    const size_t total = BLK_HEAD + size + BLK_GUARD;
    BlkHead *b = nullptr;
    // Header, bytes and guard together decide the path: up to SMALL_MAX the block is cut from a
    // chunk.
    if (SH_POOL_CHUNKS && total <= SMALL_MAX) {
        const size_t cls = (total + CLASS_STEP - 1) / CLASS_STEP;
        std::lock_guard<std::mutex> g(p->mu);
        b = small_take(p, cls);
        if (!b) return nullptr;
        b->cls = uint32_t(cls);
        b->mapcap = 0;
        link_blk(&p->small, b);
        ++p->nblocks;
        live_add(p, size);
    } else {
        // A large block reuses the large memory a pass has let go (shbig.h):
        // zeroed here only when it is not new.
        size_t mapcap = 0;
        // From BIG_MIN (1 MiB) total, large memory comes from the keep of shbig.h; under
        // AddressSanitizer or below that size it comes from calloc or malloc.
        if (SH_POOL_CHUNKS && SH_BIG_MAPS && total >= BIG_MIN) {
            bool fresh = false;
            b = static_cast<BlkHead *>(big_take(total, &mapcap, &fresh));
            // A fresh mapping is already all zero, so only a reused one is cleared, and only its
            // user bytes.
            if (b && zero && !fresh) std::memset(blk_user(b), 0, size);
        } else {
            b = static_cast<BlkHead *>(zero ? std::calloc(1, total) : std::malloc(total));
        }
        if (!b) return nullptr;
        b->cls = 0;
        b->mapcap = mapcap;
        std::lock_guard<std::mutex> g(p->mu);
        link_blk(&p->first, b);
        ++p->nblocks;
        live_add(p, size);
    }
    b->magic = BLK_MAGIC;
    b->size = size;
    b->owner = p;
    // The capture open on the allocating thread; the header of a small block always gets this
    // field set, since a reused block still holds wipe bytes.
    b->capture = p->capturable ? tl_capture : 0;
    uint8_t *user = blk_user(b);
    // Blocks not zeroed get junk; a zeroed small block is cleared here because a reused one holds
    // wipe bytes, while a zeroed large block is already zero from calloc, a fresh mapping or the
    // clear above.
    if (!zero) std::memset(user, JUNK_BYTE, size < JUNK_MAX ? size : JUNK_MAX);
    else if (b->cls) std::memset(user, 0, size);
    std::memset(user + size, GUARD_BYTE, BLK_GUARD);
    return user;
}

static bool guard_ok(const BlkHead *b)
{
    const uint8_t *u = reinterpret_cast<const uint8_t *>(b) + BLK_HEAD;
    for (size_t i = 0; i < BLK_GUARD; ++i)
        if (u[b->size + i] != GUARD_BYTE) return false;
    return true;
}

// The last two arguments are ignored; a null block does nothing.
static void pool_free(RqAlloc *a, void *block, long, int)
{
    if (!block) return;
    Pool *p = reinterpret_cast<Pool *>(a);
    BlkHead *b = blk_head(block);
    bool guard = true, small = false;
    {
        std::lock_guard<std::mutex> g(p->mu);
        // A block not headed by the magic or held by another pool, a block already freed into a
        // free list included, is reported and left alone, with the counters unchanged.
        if (b->magic != BLK_MAGIC || b->owner != p) {
            interr("free of a block that pool '" + p->name + "' does not hold");
            return;
        }
        --p->nblocks;
        live_sub(p, b->size);
        // The guard is checked before blk_wipe overwrites it; the wiped block then goes to the
        // front of its class's free list.
        if (b->cls) {
            small = true;
            unlink_blk(&p->small, b);
            guard = guard_ok(b);
            const size_t cls = b->cls;
            blk_wipe(b);
            b->next = p->freel[cls];
            p->freel[cls] = b;
        } else {
            unlink_blk(&p->first, b);
        }
    }
    // The report is made after the pool's lock is released; interr takes the host's lock and may
    // call a hook.
    if (small) {
        if (!guard) interr("guard byte overwritten after a block of pool '" + p->name + "'");
        return;
    }
    // Large blocks are unlinked under the lock but checked and released after it.
    if (!guard_ok(b)) interr("guard byte overwritten after a block of pool '" + p->name + "'");
    blk_release(b);
}

// Holds the registry lock and then each pool's lock in turn; stops at the first overwritten guard
// and names that pool in why.
bool check_guards(std::string *why)
{
    std::lock_guard<std::mutex> g(g_poolsmu);
    for (Pool *p : g_pools) {
        std::lock_guard<std::mutex> g2(p->mu);
        for (BlkHead *const list : {p->first, p->small})
            for (const BlkHead *b = list; b; b = b->next)
                if (!guard_ok(b)) {
                    if (why) *why = "pool '" + p->name + "'";
                    return false;
                }
    }
    return true;
}

// ------------------------------------------------------------------ host object
static void k_raise(RqKernel *, uint32_t code, uint32_t, uint32_t, const uint64_t *)
{
    // Raised conditions are only recorded, in order, for the caller to inspect; the other
    // arguments are ignored.
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    h.raised.push_back(code);
}

// Every query answers 0 and succeeds.
static int k_kquery(int, int *out, int)
{
    if (out) *out = 0;
    return 0;
}

static RqThread *k_curthread(RqKernel *) { return nullptr; }

static std::map<std::u16string, void *(*)()> &extensions()
{
    static std::map<std::u16string, void *(*)()> m;
    return m;
}

// The name is counted, not terminated; an unregistered name, or an injected failure of extload,
// gives null, else whatever the registered factory makes.
static void *k_extload(RqKernel *, const char16_t *name, int len, int)
{
    if (failing("extload")) return nullptr;
    auto it = extensions().find(std::u16string(name, size_t(len)));
    return it == extensions().end() ? nullptr : it->second();
}

static Host *make_host()
{
    Host *h = new Host;
    for (int f = 0; f < 512; ++f) h->famtable[f] = nullptr;
// The service list is expanded with this macro: each family named there gets a 512-slot vector on
// first use, and every listed slot points to its own missing stub.
#define RQSVC(name, F, S, ...)                                           \
    if (h->famslots[F].empty()) h->famslots[F].assign(512, nullptr);     \
    h->famslots[F][S] = reinterpret_cast<void *>(&missing<F, S>);
#define RQSVCV RQSVC
#include "abi/rqservices.def"
#undef RQSVC
#undef RQSVCV
    // famtable points at each vector's storage, so provide's later writes into famslots show
    // through it as long as no vector is resized.
    for (int f = 0; f < 512; ++f)
        if (!h->famslots[f].empty()) h->famtable[f] = h->famslots[f].data();
    h->rq.famtable = h->famtable;
    h->rq.useflags = h->useflags;
    // Only needs to be non-null; nothing here dereferences it.
    h->task.curtask = reinterpret_cast<void *>(1);
    h->task.taskctx = &h->taskctx;
    h->rq.task = &h->task;
    // colltab folds ASCII a-z to A-Z and leaves every other byte; chartab gives 1 for letters and
    // underscore, 2 for digits, 0 for the rest.
    for (int i = 0; i < 256; ++i) {
        h->colltab[i] = uint8_t((i >= 'a' && i <= 'z') ? i - 32 : i);
        h->chartab[i] = uint8_t(((i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z') || i == '_') ? 1
                                : (i >= '0' && i <= '9') ? 2 : 0);
    }
    h->rq.colltab = h->colltab;
    h->rq.chartab = h->chartab;
    h->nls.rec = h->nlsrec;
    h->rq.nls = &h->nls;
    h->locale.encid = 20;  // UTF-8 in this host's numbering
    h->rq.locale = &h->locale;
// A second pass over the same list: service entries expand to nothing and every kernel entry gets
// its kmissing stub, before the four provided here replace theirs.
#define RQSVC(name, F, S, ...)
#define RQSVCV RQSVC
#define RQKSVC(name, field, ...) \
    h->kernel.field = reinterpret_cast<decltype(h->kernel.field)>(&kmissing<int(offsetof(RqKernel, field))>);
#include "abi/rqservices.def"
#undef RQSVC
#undef RQSVCV
#undef RQKSVC
    h->kernel.raise = k_raise;
    h->kernel.kquery = k_kquery;
    h->kernel.curthread = k_curthread;
    h->kernel.extload = k_extload;
    h->rq.kernel = &h->kernel;
    return h;
}

// Both outlive the process's static objects: a thread may still take the
// lock while the process ends.
std::recursive_mutex &file_lock()
{
    // Created with new and never deleted, as the comment above says, so no destructor runs while a
    // thread still locks it.
    static auto *m = new std::recursive_mutex;
    return *m;
}

std::vector<std::string> &files_renamed()
{
    static auto *v = new std::vector<std::string>;
    return *v;
}

// The affinity mask counts the cores this process may use; failing that, the hardware count, and
// at least 1.
int usable_cores()
{
    cpu_set_t cs;
    CPU_ZERO(&cs);
    if (sched_getaffinity(0, sizeof cs, &cs) == 0 && CPU_COUNT(&cs) > 0) return CPU_COUNT(&cs);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared once the type is
// known to be a file or an allowed device. fail sets errno last, after close, so close cannot
// change it.
int open_input(const std::string &path, std::string *why, struct stat *sbout, bool devices)
{
    struct stat sb {};
    auto fail = [&](int fd, const std::string &w, int e) {
        if (fd >= 0) ::close(fd);
        if (why) *why = w;
        if (sbout) *sbout = sb;
        errno = e;
        return -1;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(-1, std::strerror(errno), errno);
    if (::fstat(fd, &sb) != 0) {
        const int e = errno;
        // A failed fstat leaves sb undefined, so the caller gets a zeroed stat.
        sb = {};
        return fail(fd, std::strerror(e), e);
    }
    if (S_ISDIR(sb.st_mode)) return fail(fd, std::strerror(EISDIR), EISDIR);
    // Character devices pass only when devices is set; FIFOs, sockets and everything else are
    // refused with EINVAL and a short reason.
    if (!S_ISREG(sb.st_mode) && !(devices && S_ISCHR(sb.st_mode)))
        return fail(fd, S_ISFIFO(sb.st_mode) ? "a FIFO, not a file" : S_ISSOCK(sb.st_mode) ? "a socket, not a file" : "not a regular file",
                    EINVAL);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(fd, std::strerror(errno), errno);
    if (sbout) *sbout = sb;
    return fd;
}

// Wraps the generator form: the generator hands over the whole text once and then reports the end.
bool write_whole(const std::string &path, const std::string &text, std::string *error, bool sync)
{
    bool given = false;
    return write_whole(path, [&](std::string &piece) {
        if (given) return false;
        given = true;
        piece = text;
        return true;
    }, error, sync);
}

namespace {
std::atomic<bool> g_filesstop{false};
// Set by files_stop; that thread alone may still write while the stop is in force.
std::thread::id g_stopper;  // the thread that stops the process, which still writes
// The temporary files of the WholeWriters not finished, removed by a stop.
std::mutex &g_openmu()
{
    static auto *m = new std::mutex;
    return *m;
}
std::vector<std::string> &g_open()
{
    static auto *v = new std::vector<std::string>;
    return *v;
}
void forget_open(const std::string &tmp)
{
    std::lock_guard<std::mutex> g(g_openmu());
    auto &v = g_open();
    v.erase(std::remove(v.begin(), v.end(), tmp), v.end());
}
}

// The stopper is recorded before the flag is raised. Holding g_openmu means a WholeWriter::begin
// either registers its file before this loop, which removes it, or sees the flag and opens
// nothing. Temporary files of write_whole are not listed.
void files_stop()
{
    g_stopper = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(g_openmu());
    g_filesstop = true;
    for (const std::string &t : g_open()) ::unlink(t.c_str());  // files begun and not finished: not whole
}

// Writes into a hidden temporary file in the target's folder, then renames it over the target, so
// the final name only ever names a complete file. Other threads wait while a stop is in force.
bool write_whole(const std::string &path, const std::function<bool(std::string &)> &next, std::string *error, bool sync)
{
    // A file that has its final name is complete.
    namespace fs = std::filesystem;
    static std::atomic<unsigned> seq{0};
    while (g_filesstop && std::this_thread::get_id() != g_stopper) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::recursive_mutex> held(file_lock());
    fs::path p(path);
    // The process id and a counter make the temporary name unique; O_EXCL below refuses any name
    // that exists.
    fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".tmp" + std::to_string(::getpid()) + "." +
                                      std::to_string(seq.fetch_add(1)));
    auto fail = [&](int e) {
        if (error) *error = std::strerror(e);
        ::unlink(tmp.c_str());
        return false;
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        if (error) *error = std::strerror(e);
        return false;
    }
    std::string text;
    // next fills the piece and returns false at the end; the progress moment is given after the
    // first piece is written.
    for (bool first = true; next(text); text.clear(), first = false) {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write of zero bytes is taken as a full disk.
            if (n <= 0) {
                int e = n < 0 ? errno : ENOSPC;
                ::close(fd);
                return fail(e);
            }
            done += size_t(n);
        }
        // Given once, after the first piece only.
        if (first) progress_moment("writing", path);
    }
    if (sync && ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    if (::close(fd) != 0) return fail(errno);
    // Only after a successful close is the file renamed into place; any failure before removes the
    // temporary file.
    if (std::rename(tmp.c_str(), p.c_str()) != 0) return fail(errno);
    files_renamed().push_back(path);
    if (sync) {  // the rename itself, in the folder
        // An empty parent path means the current folder.
        int dfd = ::open(p.parent_path().empty() ? "." : p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return true;
}

// The file must exist (no O_CREAT) and must not be a symbolic link. Its size is taken before
// writing so that a failed append is cut back to the former bytes.
bool append_whole(const std::string &path, const std::string &bytes, std::string *error)
{
    while (g_filesstop && std::this_thread::get_id() != g_stopper) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::recursive_mutex> held(file_lock());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    struct stat sb {};
    if (fd < 0 || ::fstat(fd, &sb) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        if (error) *error = std::strerror(e);
        return false;
    }
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            if (::ftruncate(fd, sb.st_size) != 0) {}  // the former bytes, whole
            ::close(fd);
            if (error) *error = std::strerror(e);
            return false;
        }
        done += size_t(n);
    }
    if (::close(fd) != 0) {
        int e = errno;
        if (error) *error = std::strerror(e);
        return false;
    }
    return true;
}

// Any unfinished file of this writer is dropped first. Errors of create_directories are ignored:
// the open below then fails and sets err_. A stop in force leaves the writer with EINTR and no
// file.
void WholeWriter::begin(const std::string &dir, const std::string &name)
{
    namespace fs = std::filesystem;
    static std::atomic<unsigned> seq{0};
    drop();
    err_ = 0;
    std::error_code ec;
    fs::create_directories(dir, ec);
    tmp_ = (fs::path(dir) / ("." + name + ".tmp" + std::to_string(::getpid()) + ".s" + std::to_string(seq.fetch_add(1))))
               .string();
    {
        std::lock_guard<std::mutex> g(g_openmu());
        if (g_filesstop) {
            err_ = EINTR;
            tmp_.clear();
            return;
        }
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            err_ = errno;
            tmp_.clear();
            return;
        }
        // Listed under the same lock as the stop check, so files_stop removes it if the process
        // stops before finish.
        g_open().push_back(tmp_);
    }
}

void WholeWriter::add(const std::string &bytes)
{
    // After the first error every later add does nothing; finish reports the error.
    if (fd_ < 0 || err_) return;
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err_ = n < 0 ? errno : ENOSPC;
            return;
        }
        done += size_t(n);
    }
}

bool WholeWriter::finish(const std::string &path, std::string *error)
{
    auto fail = [&](int e) {
        if (error) *error = std::strerror(e);
        drop();
        return false;
    };
    // A writer that never opened a file, or one that failed, reports err_, or EBADF when there is
    // none.
    if (fd_ < 0 || err_) return fail(err_ ? err_ : EBADF);
    progress_moment("writing", path);
    const int fd = fd_;
    // fd_ is cleared before the close so that drop, called by fail, does not close it again.
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno);
    while (g_filesstop && std::this_thread::get_id() != g_stopper) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::recursive_mutex> held(file_lock());
    if (std::rename(tmp_.c_str(), path.c_str()) != 0) return fail(errno);
    forget_open(tmp_);
    tmp_.clear();
    files_renamed().push_back(path);
    return true;
}

// Closes any open file and removes and unlists its temporary file; safe to call on a writer with
// nothing open.
void WholeWriter::drop()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) {
        ::unlink(tmp_.c_str());
        forget_open(tmp_);
    }
    tmp_.clear();
}

// make_host builds the host once; the first call then makes the default and task pools and
// installs their allocators. The default pool alone is capturable.
Host &host()
{
    static Host *h = make_host();
    static bool made = false;
    if (!made) {
        made = true;
        h->defpool = poolnew("default", nullptr);
        h->defpool->capturable = true;
        h->taskpool = poolnew("task", nullptr);
        h->rq.defalloc = alloc_of(h->defpool);
        h->rq.taskalloc = alloc_of(h->taskpool);
    }
    return *h;
}

static std::vector<void (*)()> &reset_hooks()
{
    static std::vector<void (*)()> v;
    return v;
}

// Hooks run at every reset, in the order they were added.
void on_reset(void (*fn)()) { reset_hooks().push_back(fn); }

namespace {
std::map<int32_t, std::string> &status_whys()
{
    static auto *m = new std::map<int32_t, std::string>;
    return *m;
}
}  // namespace

void status_note(int32_t status, const std::string &why)
{
    std::lock_guard<std::recursive_mutex> g(host().mu);
    status_whys()[status] = why;
}

std::string status_why(int32_t status)
{
    std::lock_guard<std::recursive_mutex> g(host().mu);
    auto it = status_whys().find(status);
    return it == status_whys().end() ? std::string() : it->second;
}

// Hooks run before the host's lock is taken. Messages, logs, errors, failure injection and use
// flags are cleared and both memory sizes set to 1 MiB; pools, files and the service tables stay
// as they are.
void reset()
{
    for (auto fn : reset_hooks()) fn();
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    h.msgs.clear();
    h.log.clear();
    h.interr.clear();
    h.raised.clear();
    h.steprc.clear();
    status_whys().clear();
    h.nalloc = 0;
    h.failnth = 0;
    h.failcaller = false;
    h.failsvc.clear();
    h.memsz1 = h.memsz2 = 1 << 20;
    std::memset(h.useflags, 0, sizeof h.useflags);
}

// Writes into the family's slot vector, which famtable points at, so the module sees the new
// function at once.
void provide(int fam, int slot, void *fn)
{
    Host &h = host();
    h.famslots[fam][size_t(slot)] = fn;
}

// Runs fn during static initialisation; the registrar lambdas call provide, which builds the host
// on first use.
Registrar::Registrar(void (*fn)()) { fn(); }

// A third expansion of the service list: a linear match on family and slot, with a generic name
// for any pair not listed.
static const char *svc_name(int fam, int slot)
{
#define RQSVC(name, F, S, ...) \
    if (fam == F && slot == S) return #name;
#define RQSVCV RQSVC
#include "abi/rqservices.def"
#undef RQSVC
#undef RQSVCV
    return "a service";
}

// interr may throw through its hook; then the line still reaches stderr.
void svc_threw(int fam, int slot, bool nomem)
{
    char line[160];
    std::snprintf(line, sizeof line, "%s: %s", svc_name(fam, slot),
                  nomem ? "the host ran out of memory inside the service" : "the host failed inside the service");
    try {
        interr(line);
    } catch (...) {
        std::fprintf(stderr, "INTERNAL ERROR: %s\n", line);
    }
}

void register_extension(const char16_t *name, void *(*make)()) { extensions()[name] = make; }

// The relaxed check of any skips the lock in the common case where no service is set to fail.
bool failing(const char *svc)
{
    Host &h = host();
    if (!h.failsvc.any.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::recursive_mutex> g(h.mu);
    return h.failsvc.count(svc) != 0;
}

void logcall(const char *op, const void *p, long v)
{
    Host &h = host();
    if (!h.logcalls.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::recursive_mutex> g(h.mu);
    h.log.push_back({op, p, v});
}

// A hook, when set, replaces the stderr line; the error is recorded either way.
void interr(const std::string &line)
{
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    h.interr.push_back(line);
    if (h.interrhook) h.interrhook(line);
    else std::fprintf(stderr, "internal error: %s\n", line.c_str());
}

// ------------------------------------------------------------------ messages
struct CatMsg {
    std::string text;
    int sev;
};

static std::map<std::pair<int, int>, CatMsg> &catalogue()
{
    // Built once on first use. Each line is a set, an id and a printf format; blank lines, lines
    // starting with '#' and lines without two numbers are skipped. A leading NOTE, WARNING or
    // ERROR word sets the severity and is removed: "3 14 WARNING: x" gives {3,14}, text "x",
    // warning. A later line with the same key replaces an earlier one.
    static std::map<std::pair<int, int>, CatMsg> cat = [] {
        std::map<std::pair<int, int>, CatMsg> m;
        static const char text[] =
#include "msgcat.inc"
            ;
        static const struct {
            const char *word;
            int sev;
        } words[] = {{"NOTE: ", SEV_NOTE}, {"WARNING: ", SEV_WARNING}, {"ERROR: ", SEV_ERRORMSG}};
        const char *p = text;
        while (*p) {
            const char *e = std::strchr(p, '\n');
            std::string line = e ? std::string(p, e) : std::string(p);
            // The last line may end without a newline; then p moves to the terminator and the loop
            // ends.
            p = e ? e + 1 : p + line.size();
            if (line.empty() || line[0] == '#') continue;
            int set = 0, id = 0, n = 0;
            // %n stores the offset after both numbers and the spaces that follow them, where the
            // text starts.
            if (std::sscanf(line.c_str(), "%d %d %n", &set, &id, &n) < 2) continue;
            CatMsg c{line.substr(size_t(n)), SEV_NOTE};
            for (const auto &w : words)
                if (c.text.rfind(w.word, 0) == 0) {
                    c.sev = w.sev;
                    c.text.erase(0, std::strlen(w.word));
                }
            m[{set, id}] = c;
        }
        return m;
    }();
    return cat;
}

// The pointer stays valid: the catalogue is never changed after it is built.
const char *msgtext(int set, int id)
{
    auto &c = catalogue();
    auto it = c.find({set, id});
    return it == c.end() ? nullptr : it->second.text.c_str();
}

int msgsev(int set, int id)
{
    auto &c = catalogue();
    auto it = c.find({set, id});
    return it == c.end() ? SEV_NOTE : it->second.sev;
}

const char *sevword(int sev) { return sev == SEV_ERRORMSG ? "ERROR" : sev == SEV_WARNING ? "WARNING" : "NOTE"; }

// The catalogue text is the format. The first vsnprintf only measures, on a copy of ap, since it
// consumes the arguments; the second writes n characters plus the terminator. A negative length
// gives an empty string.
std::string msgformat(int set, int id, va_list ap)
{
    const char *t = msgtext(set, id);
    if (!t) {
        char b[64];
        std::snprintf(b, sizeof b, "(message %d/%d has no text)", set, id);
        return b;
    }
    va_list aq;
    va_copy(aq, ap);
    int n = std::vsnprintf(nullptr, 0, t, aq);
    va_end(aq);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) std::vsnprintf(s.data(), size_t(n) + 1, t, ap);
    return s;
}

std::string msgf(int set, int id, ...)
{
    va_list ap;
    va_start(ap, id);
    std::string s = msgformat(set, id, ap);
    va_end(ap);
    return s;
}

// The hook is called after the message is stored, so it sees it as the last one.
static void record_msg(int set, int id, const std::string &s, int sev)
{
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    h.msgs.push_back({set, id, s, sev});
    if (h.echo) std::fprintf(stderr, "%s\n", s.c_str());
    if (h.msghook) h.msghook(h.msgs.back());
}

// Set -2 marks the host's own notes; sh_msgrc uses -1 with the status as id.
void host_note(const std::string &text) { record_msg(-2, 0, text, SEV_NOTE); }

std::string lastmsg()
{
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    return h.msgs.empty() ? std::string() : h.msgs.back().text;
}

// A linear scan of every message recorded since the last reset.
bool sent(int set, int id)
{
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    for (auto &m : h.msgs)
        if (m.set == set && m.id == id) return true;
    return false;
}

// Formats a language of its own: %k appends an RqStr, %*s a counted text, numbers with flags,
// width or precision go through snprintf, a plain %d through to_string, %% a percent sign. Any
// other pair, and a lone % at the end, are copied as they stand.
std::string strfmt(const char *fmt, int fmtlen, va_list ap)
{
    size_t n = fmtlen < 0 ? std::strlen(fmt) : size_t(fmtlen);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 >= n) { out += c; continue; }
        char d = fmt[++i];
        if (d == 'k') {
            RqStr *s = va_arg(ap, RqStr *);
            if (s) out += s->s;
        } else if (d == '*' && i + 1 < n && fmt[i + 1] == 's') {
            ++i;
            int len = va_arg(ap, int);
            const char *t = va_arg(ap, const char *);
            if (t && len > 0) out.append(t, size_t(len));
        } else if (d == 'g' || std::strchr("-+ #0123456789.", d)) {
            // A number with flags, width and precision ("%6.4g"); a missing
            // value (NaN) prints "." in the same width.
            size_t j = i;
            while (j < n && std::strchr("-+ #0123456789.", fmt[j])) ++j;
            // No conversion letter after the flags: "%" and the first character are copied, and
            // the rest is copied as plain text in later turns of the loop.
            if (j >= n || !std::strchr("gfeEd", fmt[j])) {
                out += '%';
                out += d;
                continue;
            }
            // fspec: "%", the flags, width and precision, the conversion; ws: the
            // same without the precision and with 's', for the missing value.
            char fspec[40], ws[40];
            // At most 30 characters of flags, width and precision are copied, which keeps both
            // buffers within their 40 bytes. For "%6.4g" of NaN, fspec is "%6.4g" and ws "%6s",
            // printing five spaces and a dot.
            size_t len = j - i < 30 ? j - i : 30, ns = 0, nw = 0;
            fspec[ns++] = '%';
            ws[nw++] = '%';
            bool prec = false;
            for (size_t q = 0; q < len; ++q) {
                fspec[ns++] = fmt[i + q];
                prec = prec || fmt[i + q] == '.';
                if (!prec) ws[nw++] = fmt[i + q];
            }
            const char conv = fmt[j];
            fspec[ns++] = conv;
            fspec[ns] = 0;
            ws[nw++] = 's';
            ws[nw] = 0;
            // i moves onto the conversion letter; the loop's increment steps past it.
            i = j;
            char b[128];
            if (conv == 'd') {
                std::snprintf(b, sizeof b, fspec, va_arg(ap, int));
                out += b;
                continue;
            }
            double v = va_arg(ap, double);
            if (std::isnan(v)) std::snprintf(b, sizeof b, ws, ".");
            else std::snprintf(b, sizeof b, fspec, v);
            out += b;
        } else if (d == 'd') {
            out += std::to_string(va_arg(ap, int));
        } else if (d == '%') {
            out += '%';
        } else {
            out += '%';
            out += d;
        }
    }
    return out;
}

// Only trailing spaces go; a string of spaces alone becomes empty.
std::string rtrim(std::string s)
{
    size_t e = s.find_last_not_of(' ');
    s.resize(e == std::string::npos ? 0 : e + 1);
    return s;
}

}  // namespace sh

using namespace sh;

// ------------------------------------------------------------------ services
static int sh_poolopen(RqAlloc **pool, int, int, int flags, void *)
{
    logcall("rqpoolopen", nullptr, flags);
    // An injected failure counts as an allocation, so failnth can make the opening of a pool fail.
    if (failing("rqpoolopen") || inject_fail()) { *pool = nullptr; return -1; }
    *pool = alloc_of(poolnew("instance", nullptr));
    return 0;
}

static RqAlloc *sh_poolnew(int, int, int flags)
{
    logcall("rqpoolnew", nullptr, flags);
    if (failing("rqpoolnew") || inject_fail()) return nullptr;
    return alloc_of(poolnew("free-standing", nullptr));
}

// An unknown allocator is ignored and still reported as success.
static int sh_pooldel(RqAlloc *a)
{
    logcall("rqpooldel", a);
    Pool *p = pool_of(a);
    if (p) pooldel(p);
    return 0;
}

// Grows or shrinks by allocating a new block, copying the smaller of the two sizes and freeing the
// old one. A foreign old block gives null without allocating; a failed allocation leaves the old
// block untouched.
static void *sh_realloc(RqAlloc *a, void *old, long, size_t size, int flags)
{
    if (failing("rqrealloc")) return nullptr;
    Pool *p = pool_of(a);
    if (!p) return nullptr;
    size_t oldsize = 0;
    uint32_t capture = 0;
    if (old) {
        std::lock_guard<std::mutex> g(p->mu);
        const BlkHead *b = blk_head(old);
        if (b->magic != BLK_MAGIC || b->owner != p) return nullptr;
        oldsize = b->size;
        capture = b->capture;
    }
    void *n = a->alloc(a, size, flags);
    if (!n) return nullptr;
    if (old) {
        // Without this the new block would take the capture open on this thread, or none.
        if (capture) {  // the grown block stays with the capture of the old one
            std::lock_guard<std::mutex> g(p->mu);
            blk_head(n)->capture = capture;
        }
        std::memcpy(n, old, oldsize < size ? oldsize : size);
        // The last two arguments are ignored by pool_free.
        a->free(a, old, -1, 4);
    }
    return n;
}

static int64_t sh_memsz1() { return host().memsz1; }
static int64_t sh_memsz2() { return host().memsz2; }

static int sh_msgput(int set, int id, ...)
{
    va_list ap;
    va_start(ap, id);
    // Formatting and recording run inside svc_try under this service's id.
    int r = svc_try<int>(SH_SVCID(rqmsgput), [&] {
        record_msg(set, id, msgformat(set, id, ap), msgsev(set, id));
        return 0;
    });
    va_end(ap);
    return r;
}

// Copies at most cap bytes and no terminator; cap of zero or less copies nothing. An unknown
// message, or an injected failure, returns -1 before anything is formatted.
static int sh_msgget(char *buf, int cap, int set, int id, ...)
{
    if (failing("rqmsgget") || !msgtext(set, id)) return -1;
    va_list ap;
    va_start(ap, id);
    int r = svc_try<int>(SH_SVCID(rqmsgget), [&] {
        std::string s = msgformat(set, id, ap);
        size_t n = s.size() < size_t(cap > 0 ? cap : 0) ? s.size() : size_t(cap > 0 ? cap : 0);
        std::memcpy(buf, s.data(), n);
        return int(s.size());  // the text's length; the caller terminates and clamps
    });
    va_end(ap);
    return r;
}

static int sh_msgtext(int set, int id, const char **text, int *len)
{
    const char *t = msgtext(set, id);
    if (text) *text = t;
    if (len) *len = t ? int(std::strlen(t)) : 0;
    return t ? 0 : -1;
}

// The status, its class and code, a note for the two host statuses and any reason given by
// status_note form one message; a negative status is an error, any other a warning.
static int sh_msgrc(int, int32_t status)
{
    char b[128];
    const char *what = uint32_t(status) == RQST_NOMEM      ? " The host ran out of memory."
                       : uint32_t(status) == RQST_HOSTFAIL ? " The host failed inside a service."
                                                           : "";
    std::snprintf(b, sizeof b, "Host status 0x%08X (class 0x%X, code 0x%X).%s", uint32_t(status),
                  rqst_class(status), rqst_code(status), what);
    std::string text = b;
    std::string why = status_why(status);
    if (!why.empty()) text += " " + why;
    record_msg(-1, status, text, status < 0 ? SEV_ERRORMSG : SEV_WARNING);
    return 0;
}

static int sh_steprc(int code, int)
{
    Host &h = host();
    std::lock_guard<std::recursive_mutex> g(h.mu);
    h.steprc.push_back(code);
    logcall("rqsteprc", nullptr, code);
    return 0;
}

// The text is formatted into 1024 bytes, longer texts cut; a null format gives an empty error
// line.
static int sh_interr(const char *text, ...)
{
    va_list ap;
    va_start(ap, text);
    char b[1024];
    std::vsnprintf(b, sizeof b, text ? text : "", ap);
    va_end(ap);
    return svc_try<int>(SH_SVCID(rqinterr), [&] {
        interr(b);
        return 0;
    });
}

static double sh_clockms()
{
    using namespace std::chrono;
    // Milliseconds of the steady clock, with microsecond resolution in the fraction.
    return double(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()) / 1000.0;
}

static std::mutex &thunkmu() { static std::mutex m; return m; }
// Thunks not released by the module live as long as the task, as in the
// host: never destroyed, so they stay reachable at exit.
static std::set<RqThunk *> &thunks() { static auto &s = *new std::set<RqThunk *>; return s; }
#define g_thunkmu thunkmu()
#define g_thunks thunks()

static int sh_cbbind(void *routine, RqThunk **thunk, void *, void *hostdata)
{
    logcall("rqcbbind", routine);
    if (failing("rqcbbind")) { *thunk = nullptr; return -1; }
    // The thunk is registered so that sh_cbfree deletes only thunks made here.
    RqThunk *t = new RqThunk{RQTHUNK_MAGIC, routine, hostdata};
    std::lock_guard<std::mutex> g(g_thunkmu);
    g_thunks.insert(t);
    *thunk = t;
    return 0;
}

static int sh_cbfree(void *p)
{
    logcall("rqcbfree", p);
    std::lock_guard<std::mutex> g(g_thunkmu);
    RqThunk *t = static_cast<RqThunk *>(p);
    if (g_thunks.erase(t)) delete t;  // a plain method address is accepted and left alone
    return 0;
}

// Strings are never freed: every handle stays valid for the process, and unique_ptr keeps each
// address stable as the vector grows.
static RqStr *newstr(std::string s)
{
    if (failing("rqstr")) return nullptr;
    // Handles live for the process, as host strings do; kept reachable here.
    static std::mutex mu;
    static std::vector<std::unique_ptr<RqStr>> all;
    std::lock_guard<std::mutex> g(mu);
    all.push_back(std::make_unique<RqStr>(RqStr{std::move(s)}));
    return all.back().get();
}

// A null text or a length of zero or less gives an empty string.
static RqStr *sh_strnew(const char *text, int len) { return newstr(std::string(text ? text : "", text && len > 0 ? size_t(len) : 0)); }

static RqStr *sh_strmsg(int set, int id) { return newstr(msgf(set, id)); }

static RqStr *sh_strmsgf(int set, int id, ...)
{
    va_list ap;
    va_start(ap, id);
    RqStr *r = svc_try<RqStr *>(SH_SVCID(rqstrmsgf), [&] { return newstr(msgformat(set, id, ap)); });
    va_end(ap);
    return r;
}

static RqStr *sh_strfmt(const char *fmt, int fmtlen, ...)
{
    va_list ap;
    va_start(ap, fmtlen);
    RqStr *r = svc_try<RqStr *>(SH_SVCID(rqstrfmt), [&] { return newstr(strfmt(fmt, fmtlen, ap)); });
    va_end(ap);
    return r;
}

// rqfmtbuf formats as printf does, except that "%*s" takes a counted text
// (an int length and a pointer, read no further than the length), as
// rqstrfmt does: the module passes stored names that have no terminator.
static std::string fmtbuf_text(const char *fmt, va_list ap)
{
    std::string out;
    for (const char *p = fmt; *p;) {
        if (*p != '%') { out += *p++; continue; }
        if (p[1] == '%') { out += '%'; p += 2; continue; }
        // A counted text: an int length, then a pointer read no further than that length.
        if (p[1] == '*' && p[2] == 's') {
            int len = va_arg(ap, int);
            const char *t = va_arg(ap, const char *);
            if (t && len > 0) out.append(t, size_t(len));
            p += 3;
            continue;
        }
        // One conversion: flags, width, precision, length, then the letter.
        const char *q = p + 1;
        // The conversion is rebuilt piece by piece and handed to snprintf with its own arguments.
        std::string fmtpart = "%";
        // A star width or precision is read from the arguments before the value, in the order
        // printf takes them.
        int stars[2], nstar = 0;
        while (*q && std::strchr("-+ #0", *q)) fmtpart += *q++;
        if (*q == '*') { stars[nstar++] = va_arg(ap, int); fmtpart += '*'; ++q; }
        while (*q >= '0' && *q <= '9') fmtpart += *q++;
        if (*q == '.') {
            fmtpart += *q++;
            if (*q == '*') { stars[nstar++] = va_arg(ap, int); fmtpart += '*'; ++q; }
            while (*q >= '0' && *q <= '9') fmtpart += *q++;
        }
        int longs = 0;
        // Any 'l' or 'z' reads the value as long or unsigned long; 'h' is kept in the format, and
        // the value is read as int since shorts are promoted.
        while (*q == 'l' || *q == 'h' || *q == 'z') { longs += *q == 'l' || *q == 'z' ? 1 : 0; fmtpart += *q++; }
        char conv = *q;
        // A format ending inside a conversion ends the text there.
        if (!conv) break;
        fmtpart += conv;
        p = q + 1;
        char b[512];
        auto put = [&](auto v) {
            int n = nstar == 2 ? std::snprintf(b, sizeof b, fmtpart.c_str(), stars[0], stars[1], v)
                  : nstar == 1 ? std::snprintf(b, sizeof b, fmtpart.c_str(), stars[0], v)
                               : std::snprintf(b, sizeof b, fmtpart.c_str(), v);
            // One conversion yields at most 511 bytes; snprintf cuts the rest.
            if (n > 0) out.append(b, size_t(n < int(sizeof b) ? n : int(sizeof b) - 1));
        };
        switch (conv) {
        case 'd': case 'i':
            if (longs) put(va_arg(ap, long)); else put(va_arg(ap, int));
            break;
        case 'u': case 'x': case 'X': case 'o': case 'c':
            if (longs) put(va_arg(ap, unsigned long)); else put(va_arg(ap, unsigned));
            break;
        case 'f': case 'F': case 'g': case 'G': case 'e': case 'E':
            put(va_arg(ap, double));
            break;
        case 's': {
            const char *t = va_arg(ap, const char *);
            put(t ? t : "");
            break;
        }
        case 'p':
            put(va_arg(ap, void *));
            break;
        // An unknown conversion is copied as text and takes no argument.
        default:
            out += fmtpart;
            break;
        }
    }
    return out;
}

static int sh_fmtbuf(char *buf, int cap, const char *fmt, ...)
{
    if (!buf || cap <= 0 || !fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    int r = svc_try<int>(SH_SVCID(rqfmtbuf), [&] {
        std::string s = fmtbuf_text(fmt, ap);
        // What does not fit is cut, the buffer terminated; the result says so.
        size_t n = s.size() < size_t(cap) ? s.size() : size_t(cap) - 1;
        std::memcpy(buf, s.data(), n);
        buf[n] = 0;
        return s.size() < size_t(cap) ? int(n) : -1;
    });
    va_end(ap);
    // A result below -1 means svc_try caught a failure inside; the buffer is then emptied and -1
    // returned.
    if (r < -1) buf[0] = 0;  // failed inside: an empty text
    return r < -1 ? -1 : r;
}

// Goes straight to stderr; nothing is recorded among the messages.
static int sh_logprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    return 0;
}

// Compares byte by byte through colltab, so a-z match A-Z; when one name is a prefix of the other
// the shorter sorts first: "ab" against "ABc" gives -1.
static int sh_namecmpi(const char *a, int la, const char *b, int lb)
{
    const uint8_t *t = host().colltab;
    int n = la < lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        int d = int(t[uint8_t(a[i])]) - int(t[uint8_t(b[i])]);
        if (d) return d < 0 ? -1 : 1;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

// Runs at static initialisation and fills this file's services into the host's slots in place of
// their missing stubs.
static Registrar s_core([] {
    SH_PROVIDE(rqpoolopen, sh_poolopen);
    SH_PROVIDE(rqpoolnew, sh_poolnew);
    SH_PROVIDE(rqpooldel, sh_pooldel);
    SH_PROVIDE(rqrealloc, sh_realloc);
    SH_PROVIDE(rqmemsz1, sh_memsz1);
    SH_PROVIDE(rqmemsz2, sh_memsz2);
    SH_PROVIDE(rqmsgput, sh_msgput);
    SH_PROVIDE(rqmsgget, sh_msgget);
    SH_PROVIDE(rqmsgtext, sh_msgtext);
    SH_PROVIDE(rqmsgrc, sh_msgrc);
    SH_PROVIDE(rqsteprc, sh_steprc);
    SH_PROVIDE(rqinterr, sh_interr);
    SH_PROVIDE(rqclockms, sh_clockms);
    SH_PROVIDE(rqcbbind, sh_cbbind);
    SH_PROVIDE(rqcbfree, sh_cbfree);
    SH_PROVIDE(rqstrnew, sh_strnew);
    SH_PROVIDE(rqstrmsg, sh_strmsg);
    SH_PROVIDE(rqstrmsgf, sh_strmsgf);
    SH_PROVIDE(rqstrfmt, sh_strfmt);
    SH_PROVIDE(rqfmtbuf, sh_fmtbuf);
    SH_PROVIDE(rqlogprintf, sh_logprintf);
    SH_PROVIDE(rqnamecmpi, sh_namecmpi);
});
