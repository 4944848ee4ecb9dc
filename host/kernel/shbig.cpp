// Large memory of the stand-in (shbig.h): at most KEEP_MAX mappings of at
// most KEEP_BYTES together are kept, newest first; a request takes the
// smallest kept mapping it fits, a growing one (a utility file being
// written) the largest, which it will grow into.
#include "host/kernel/shbig.h"
#include <sys/mman.h>
#include <cstdint>
#include <mutex>

namespace sh {

namespace {

constexpr size_t PAGE = 4096, HUGE_MIN = size_t(4) << 20;
constexpr int KEEP_MAX = 8;
constexpr size_t KEEP_BYTES = size_t(1) << 30;

struct Kept {
    void *p;
    size_t cap;
};

struct Keep {
    std::mutex mu;
    Kept k[KEEP_MAX];
    int n = 0;
    size_t bytes = 0;
};

Keep &keep()
{
    static Keep *k = new Keep;  // never destroyed: blocks may be given back during exit
    return *k;
}

size_t pageup(size_t n) { return n > SIZE_MAX - PAGE ? SIZE_MAX : (n + PAGE - 1) & ~(PAGE - 1); }

void hugepages(void *p, size_t cap)
{
    if (cap >= HUGE_MIN) madvise(p, cap, MADV_HUGEPAGE);
}

// Under the keep's lock: every kept mapping back to the system.
void drop_locked(Keep &K)
{
    for (int i = 0; i < K.n; ++i) munmap(K.k[i].p, K.k[i].cap);
    K.n = 0;
    K.bytes = 0;
}

}  // namespace

void *big_take(size_t n, size_t *cap, bool *fresh, bool grows)
{
    const size_t want = pageup(n < PAGE ? PAGE : n);
    Keep &K = keep();
    {
        std::lock_guard<std::mutex> g(K.mu);
        int best = -1;
        for (int i = 0; i < K.n; ++i)
            if (K.k[i].cap >= want && (best < 0 || (grows ? K.k[i].cap > K.k[best].cap : K.k[i].cap < K.k[best].cap)))
                best = i;
        if (best >= 0) {
            Kept got = K.k[best];
            for (int i = best; i + 1 < K.n; ++i) K.k[i] = K.k[i + 1];
            --K.n;
            K.bytes -= got.cap;
            if (!grows && got.cap > want && munmap(static_cast<char *>(got.p) + want, got.cap - want) == 0) got.cap = want;
            *cap = got.cap;
            *fresh = false;
            return got.p;
        }
        drop_locked(K);
    }
    void *p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    hugepages(p, want);
    *cap = want;
    *fresh = true;
    return p;
}

void big_give(void *p, size_t cap)
{
    if (!p) return;
    Keep &K = keep();
    std::lock_guard<std::mutex> g(K.mu);
    if (cap > KEEP_BYTES) {
        munmap(p, cap);
        return;
    }
    while (K.n > 0 && (K.n == KEEP_MAX || K.bytes + cap > KEEP_BYTES)) {  // the oldest go
        --K.n;
        munmap(K.k[K.n].p, K.k[K.n].cap);
        K.bytes -= K.k[K.n].cap;
    }
    for (int i = K.n; i > 0; --i) K.k[i] = K.k[i - 1];
    K.k[0] = {p, cap};
    ++K.n;
    K.bytes += cap;
}

void *big_grow(void *p, size_t *cap, size_t n)
{
    const size_t want = pageup(n);
    if (want <= *cap) return p;
    big_drop();
    void *q = mremap(p, *cap, want, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) return nullptr;
    hugepages(q, want);
    *cap = want;
    return q;
}

void big_drop()
{
    Keep &K = keep();
    std::lock_guard<std::mutex> g(K.mu);
    drop_locked(K);
}

void big_hint(void *p, size_t n)
{
    constexpr size_t H = size_t(2) << 20;
    if (!p || n < HUGE_MIN) return;
    uintptr_t a = (reinterpret_cast<uintptr_t>(p) + H - 1) & ~(H - 1), e = (reinterpret_cast<uintptr_t>(p) + n) & ~(H - 1);
    if (e > a) madvise(reinterpret_cast<void *>(a), e - a, MADV_HUGEPAGE);
}

size_t big_kept()
{
    Keep &K = keep();
    std::lock_guard<std::mutex> g(K.mu);
    return K.bytes;
}

}  // namespace sh
