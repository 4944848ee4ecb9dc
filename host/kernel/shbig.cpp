// Large memory of the stand-in (shbig.h): at most KEEP_MAX mappings of at
// most KEEP_BYTES together are kept, newest first; a request takes the
// smallest kept mapping it fits (a tail of 1 MiB or more it does not need
// stays kept as a mapping of its own), a growing one (a utility file being
// written) the largest, which it will grow into. A sized request that no
// kept mapping fits is made of the kept ones, moved side by side into one
// range (mremap moves page tables, never bytes), and new pages for the
// rest: such a mapping is several pieces, each a mapping of the system of
// its own, and the keep remembers their lengths so that every later move
// or growth moves them piece by piece.
#include "host/kernel/shbig.h"
#include <sys/mman.h>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace sh {

namespace {

constexpr size_t PAGE = 4096, HUGE_MIN = size_t(4) << 20;
constexpr int KEEP_MAX = 8;
constexpr size_t KEEP_BYTES = size_t(1) << 30;
constexpr size_t PIECES_MAX = 32;  // a mapping of more pieces takes new pages for the rest

struct Kept {
    void *p;
    size_t cap;
};

struct Keep {
    std::mutex mu;
    Kept k[KEEP_MAX];
    int n = 0;
    size_t bytes = 0;
    // Mappings of more than one piece (kept or in use): their pieces' lengths
    // in address order. A mapping not listed is one piece.
    std::map<uintptr_t, std::vector<size_t>> pieces;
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

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Under the keep's lock: the pieces of mapping p, cut to its first cap bytes
// (a mapping whose tail was given back is listed shorter from then on).
std::vector<size_t> pieces_of(Keep &K, void *p, size_t cap)
{
    auto it = K.pieces.find(addr(p));
    if (it == K.pieces.end()) return {cap};
    std::vector<size_t> out;
    size_t at = 0;
    for (size_t len : it->second) {
        if (at >= cap) break;
        size_t take = len < cap - at ? len : cap - at;
        out.push_back(take);
        at += take;
    }
    return out;
}

void set_pieces(Keep &K, void *p, std::vector<size_t> lens)
{
    if (lens.size() <= 1) K.pieces.erase(addr(p));
    else K.pieces[addr(p)] = std::move(lens);
}

void unmap(Keep &K, void *p, size_t cap)
{
    munmap(p, cap);
    K.pieces.erase(addr(p));
}

// Under the keep's lock: every kept mapping back to the system.
void drop_locked(Keep &K)
{
    for (int i = 0; i < K.n; ++i) unmap(K, K.k[i].p, K.k[i].cap);
    K.n = 0;
    K.bytes = 0;
}

Kept take_entry(Keep &K, int i)
{
    Kept got = K.k[i];
    for (int j = i; j + 1 < K.n; ++j) K.k[j] = K.k[j + 1];
    --K.n;
    K.bytes -= got.cap;
    return got;
}

// Moves the len bytes at src (within one mapping of the system) to dst,
// a range of a mapping of ours; with keep, their bytes are copied when the
// system cannot move them. src is gone afterwards either way.
bool move_piece(void *src, size_t len, uint8_t *dst, bool keepbytes)
{
    void *q = mremap(src, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, dst);
    if (q != MAP_FAILED) return true;
    if (keepbytes) std::memcpy(dst, src, len);
    munmap(src, len);
    return keepbytes;
}

// Under the keep's lock: [dst, dst + len), new pages of a mapping of ours,
// taken over by kept memory, largest mapping first, piece by piece; the
// pieces placed are appended to lens (the new pages left at the end are
// one more). Whatever stays kept goes back to the system. The bytes reused.
size_t fill(Keep &K, uint8_t *dst, size_t len, std::vector<size_t> *lens)
{
    size_t done = 0;
    while (done < len && K.n > 0 && lens->size() + 1 < PIECES_MAX) {
        int big = 0;
        for (int i = 1; i < K.n; ++i)
            if (K.k[i].cap > K.k[big].cap) big = i;
        Kept got = take_entry(K, big);
        std::vector<size_t> parts = pieces_of(K, got.p, got.cap);
        K.pieces.erase(addr(got.p));
        uint8_t *src = static_cast<uint8_t *>(got.p);
        for (size_t part : parts) {
            size_t take = part < len - done ? part : len - done;
            if (lens->size() + 1 >= PIECES_MAX) take = 0;
            if (take > 0 && move_piece(src, take, dst + done, false)) {
                lens->push_back(take);
                done += take;
            }
            if (part > take) munmap(src + take, part - take);
            src += part;
        }
    }
    drop_locked(K);
    if (done < len) lens->push_back(len - done);
    return done;
}

void *newmap(size_t want)
{
    void *p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    hugepages(p, want);
    return p;
}

}  // namespace

void *big_take(size_t n, size_t *cap, bool *fresh, bool grows)
{
    const size_t want = pageup(n < PAGE ? PAGE : n);
    Keep &K = keep();
    std::lock_guard<std::mutex> g(K.mu);
    int best = -1;
    for (int i = 0; i < K.n; ++i)
        if (K.k[i].cap >= want && (best < 0 || (grows ? K.k[i].cap > K.k[best].cap : K.k[i].cap < K.k[best].cap)))
            best = i;
    if (best >= 0) {
        Kept got = take_entry(K, best);
        if (!grows && got.cap > want) {
            // The tail stays kept as a mapping of its own (its pages at
            // hand for the next request), or goes when it is small.
            std::vector<size_t> all = pieces_of(K, got.p, got.cap), front, tail;
            size_t at = 0;
            for (size_t len : all) {
                if (at + len <= want) front.push_back(len);
                else if (at >= want) tail.push_back(len);
                else {
                    front.push_back(want - at);
                    tail.push_back(at + len - want);
                }
                at += len;
            }
            uint8_t *rest = static_cast<uint8_t *>(got.p) + want;
            const size_t restcap = got.cap - want;
            set_pieces(K, got.p, std::move(front));
            got.cap = want;
            if (restcap >= BIG_MIN) {
                set_pieces(K, rest, std::move(tail));
                for (int i = K.n; i > 0; --i) K.k[i] = K.k[i - 1];
                K.k[0] = {rest, restcap};
                ++K.n;
                K.bytes += restcap;
            } else {
                munmap(rest, restcap);
            }
        }
        *cap = got.cap;
        *fresh = false;
        return got.p;
    }
    void *p = newmap(want);
    if (!p) {
        drop_locked(K);
        if (!(p = newmap(want))) return nullptr;
    }
    *cap = want;
    *fresh = true;
    if (K.n == 0) return p;
    if (grows) {  // a file that grows: new pages, as it will not fill them at once
        drop_locked(K);
        return p;
    }
    std::vector<size_t> lens;
    if (fill(K, static_cast<uint8_t *>(p), want, &lens) > 0) *fresh = false;
    set_pieces(K, p, std::move(lens));
    return p;
}

void big_give(void *p, size_t cap)
{
    if (!p) return;
    Keep &K = keep();
    std::lock_guard<std::mutex> g(K.mu);
    set_pieces(K, p, pieces_of(K, p, cap));
    if (cap > KEEP_BYTES) {
        unmap(K, p, cap);
        return;
    }
    while (K.n > 0 && (K.n == KEEP_MAX || K.bytes + cap > KEEP_BYTES)) {  // the oldest go
        --K.n;
        unmap(K, K.k[K.n].p, K.k[K.n].cap);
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
    Keep &K = keep();
    std::lock_guard<std::mutex> g(K.mu);
    drop_locked(K);
    std::vector<size_t> parts = pieces_of(K, p, *cap);
    if (parts.size() == 1) {
        void *q = mremap(p, *cap, want, MREMAP_MAYMOVE);
        if (q != MAP_FAILED) {
            hugepages(q, want);
            *cap = want;
            return q;
        }
    }
    // Several pieces (or one the system would not grow in one call): a new
    // range, each piece moved to its place in it.
    auto *q = static_cast<uint8_t *>(newmap(want));
    if (!q) return nullptr;
    K.pieces.erase(addr(p));
    uint8_t *src = static_cast<uint8_t *>(p);
    size_t at = 0;
    for (size_t part : parts) {
        move_piece(src, part, q + at, true);
        src += part;
        at += part;
    }
    parts.push_back(want - *cap);
    set_pieces(K, q, std::move(parts));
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
