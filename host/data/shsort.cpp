// The stand-in host's sort utility, rqsortrun, and its default first callback.
//
// rqsortrun(request):
//   1. calls the bound first callback (+0x10, zsortinit) with the block at
//      request +0x20 and the host's words (input description, output file, null);
//      a non-zero answer stops the sort (RQST_SORT_CB);
//   2. checks that every callback the request carries has its thunk (the host
//      cannot call a plain module address): RQST_SORT_CB otherwise;
//   3. orders the input description's records by the keys: each key an 8-byte
//      double compared numerically (-0 equals +0; NaN, the missing values
//      included, equal to each other and below every number), ascending or
//      descending, lexicographic over the keys; records equal in every key
//      keep their input order;
//   4. replaces the output file's contents by the ordered records and
//      positions it at its start. The input file is left unchanged.
// The order: (encoded key, record index) pairs sorted by the leading key (a
// stable LSD radix sort, or a comparison sort of the pairs for short ranges),
// then each run of equal leading keys by the next key in the same way, and so on.
// A large sort runs on several threads, in chunks that the threads take
// in turn: the keys are encoded, then one pass scatters the entries to
// buckets by the leading bits in which the keys differ and each bucket is
// ordered whole (its runs of equal leading keys too) by one thread, in
// cache; when one bucket would take more than a thread's share, the radix
// passes histogram and scatter in chunks instead and the runs of equal
// leading keys are ordered chunk by chunk. The records are copied out in
// chunks. Every scatter puts a chunk's entries after those of the chunks
// before it, and entries with equal keys stand in record order, so the
// order is the one thread's, bit for bit.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>
#include "host/data/shfile.h"
#include "host/kernel/shbig.h"
#include "host/kernel/shhost.h"

using namespace sh;

namespace {

constexpr uint64_t THUNK_MAGIC = 0x6b767468756e6b31ull;  // the core's RqThunk mark

// Is t a thunk of routine? (A slot still holding a plain address, such as the
// saved first callback, is not read as a thunk.)
bool thunk_of(const RqThunk *t, const void *routine, const void *plain)
{
    const void *tp = t;
    return t && tp != routine && tp != plain && t->magic == THUNK_MAGIC && t->routine == routine;
}

// A double as an unsigned word whose order is the sort's ascending order.
inline uint64_t enckey(const uint8_t *p)
{
    double x;
    std::memcpy(&x, p, 8);
    if (std::isnan(x)) return 0;            // every NaN alike, below -inf (whose code is above 0)
    if (x == 0) return uint64_t(1) << 63;   // -0 as +0
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return (b >> 63) ? ~b : (b | (uint64_t(1) << 63));
}

struct Key {
    size_t off;
    bool desc;
};

struct Ent {
    uint64_t k;   // encoded leading key
    uint64_t i;   // record index
};

inline uint64_t keyat(const uint8_t *base, size_t reclen, uint64_t i, const Key &k)
{
    uint64_t e = enckey(base + i * reclen + k.off);
    return k.desc ? ~e : e;
}

constexpr int BITS = 11, NB = 1 << BITS, NPASS = (64 + BITS - 1) / BITS;

// Stable LSD radix sort of e[0 .. n) by k (11-bit digits; constant digits
// skipped); tmp holds n entries of scratch, hist (when given) NPASS * NB
// counters of scratch.
void radix(Ent *e, size_t n, Ent *tmp, size_t *hist = nullptr)
{
    std::vector<size_t> own;
    if (!hist) {
        own.resize(size_t(NPASS) * NB);
        hist = own.data();
    }
    std::fill(hist, hist + size_t(NPASS) * NB, size_t(0));
    for (size_t i = 0; i < n; ++i)
        for (int p = 0; p < NPASS; ++p) ++hist[size_t(p) * NB + ((e[i].k >> (p * BITS)) & (NB - 1))];
    Ent *src = e, *dst = tmp;
    for (int p = 0; p < NPASS; ++p) {
        size_t *h = &hist[size_t(p) * NB];
        if (h[(src[0].k >> (p * BITS)) & (NB - 1)] == n) continue;  // every word has this digit
        size_t sum = 0;
        for (int b = 0; b < NB; ++b) { size_t c = h[b]; h[b] = sum; sum += c; }
        for (size_t i = 0; i < n; ++i) dst[h[(src[i].k >> (p * BITS)) & (NB - 1)]++] = src[i];
        std::swap(src, dst);
    }
    if (src != e) std::memcpy(static_cast<void *>(e), src, n * sizeof(Ent));
}

// Threads of the sort (sort_setthreads); a sort of fewer than kParMin
// records runs on the calling thread.
int g_threads = 0;
constexpr uint64_t kParMin = uint64_t(1) << 16;

int threadsfor(uint64_t n)
{
    if (n < kParMin) return 1;
    int t = g_threads > 0 ? g_threads : usable_cores();
    if (t < 1) t = 1;
    const uint64_t most = n / (kParMin / 2);  // at least 32768 records a thread
    return int(std::min<uint64_t>(uint64_t(t), std::max<uint64_t>(most, 1)));
}

// The chunks of [0, n) that T threads share: four a thread (at least
// 16384 records each, so at least two a thread from kParMin on), one on
// a single thread.
int nchunks(int T, uint64_t n)
{
    if (T <= 1) return 1;
    return int(std::max<uint64_t>(std::min<uint64_t>(uint64_t(T) * 4, n / 16384), 1));
}

// f(k, lo, hi) for the k-th of the nchunks(T, n) chunks of [0, n), the
// chunks taken in turn by T threads (the calling thread one of them): a
// thread that the system holds up holds up the chunk it has, and the
// others take the rest.
template <class F>
void parchunks(int T, uint64_t n, F f)
{
    const int C = nchunks(T, n);
    if (T <= 1 || C <= 1) {
        f(0, 0, n);
        return;
    }
    std::atomic<int> next{0};
    auto work = [&] {
        for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < C;)
            f(k, n * uint64_t(k) / uint64_t(C), n * uint64_t(k + 1) / uint64_t(C));
    };
    std::vector<std::thread> th;
    th.reserve(size_t(T));
    for (int k = 0; k + 1 < T; ++k) th.emplace_back(work);
    work();
    for (std::thread &t : th) t.join();
}

// radix() on T threads: per pass, each chunk's digit histogram, then each
// chunk's entries scattered after every earlier chunk's of the same digit.
void radixpar(Ent *e, size_t n, Ent *tmp, int T)
{
    const int C = nchunks(T, n);
    std::vector<size_t> hist(size_t(C) * NB);
    Ent *src = e, *dst = tmp;
    for (int p = 0; p < NPASS; ++p) {
        const int sh = p * BITS;
        parchunks(T, n, [&](int k, uint64_t lo, uint64_t hi) {
            size_t *h = &hist[size_t(k) * NB];
            std::fill(h, h + NB, size_t(0));
            for (uint64_t i = lo; i < hi; ++i) ++h[(src[i].k >> sh) & (NB - 1)];
        });
        size_t first = 0;  // entries with src[0]'s digit, over the chunks
        const size_t d0 = (src[0].k >> sh) & (NB - 1);
        for (int k = 0; k < C; ++k) first += hist[size_t(k) * NB + d0];
        if (first == n) continue;  // every word has this digit
        size_t sum = 0;
        for (int b = 0; b < NB; ++b)
            for (int k = 0; k < C; ++k) {
                size_t c = hist[size_t(k) * NB + b];
                hist[size_t(k) * NB + b] = sum;
                sum += c;
            }
        parchunks(T, n, [&](int k, uint64_t lo, uint64_t hi) {
            size_t *h = &hist[size_t(k) * NB];
            for (uint64_t i = lo; i < hi; ++i) dst[h[(src[i].k >> sh) & (NB - 1)]++] = src[i];
        });
        std::swap(src, dst);
    }
    if (src != e)
        parchunks(T, n, [&](int, uint64_t lo, uint64_t hi) {
            std::memcpy(static_cast<void *>(e + lo), src + lo, size_t(hi - lo) * sizeof(Ent));
        });
}

struct Sorter {
    const uint8_t *base;
    size_t reclen;
    const std::vector<Key> &keys;

    // e[0 .. n) agree in every key before key j and stand in ascending record
    // order; orders them by key j, then each run of equal key j by the next
    // keys. tmp: n entries of scratch.
    void level(Ent *e, size_t n, size_t j, Ent *tmp)
    {
        for (size_t i = 0; i < n; ++i) e[i].k = keyat(base, reclen, e[i].i, keys[j]);
        if (n < 4096) std::sort(e, e + n, [](const Ent &a, const Ent &b) { return a.k != b.k ? a.k < b.k : a.i < b.i; });
        else radix(e, n, tmp);  // stable: equal keys keep ascending record order
        if (j + 1 == keys.size()) return;
        runs(e, n, 0, n, j, tmp);
    }
    // Each run of equal key j of e[0 .. n) (sorted by key j) that starts in
    // [s, end), ordered by the keys after j.
    void runs(Ent *e, size_t n, size_t s, size_t end, size_t j, Ent *tmp)
    {
        while (s < end) {
            size_t t = s + 1;
            while (t < n && e[t].k == e[s].k) ++t;
            if (t - s > 1) level(e + s, t - s, j + 1, tmp + s);
            s = t;
        }
    }

    // e[0 .. n) sorted by the leading key on T threads, then each run of
    // equal leading keys by the next keys; vary: the bits in which the
    // leading keys differ. The eleven leading bits of vary pick each
    // entry's bucket; one pass scatters the entries to their buckets, each
    // chunk after the ones before it (stable), and each bucket is then
    // ordered by its lower bits and its runs by the next keys on one
    // thread, in cache (a bucket holds about n / 2048 entries), the
    // buckets dealt out with the chunks whose ranges hold their starts.
    // False, with nothing done, when one bucket would hold more than n / T
    // entries (or every key is alike).
    bool buckets(Ent *e, size_t n, Ent *tmp, int T, uint64_t vary)
    {
        if (vary == 0) return false;
        const int top = 63 - __builtin_clzll(vary), sh = top >= BITS - 1 ? top - (BITS - 1) : 0;
        const int C = nchunks(T, n);
        std::vector<size_t> hist(size_t(C) * NB);
        parchunks(T, n, [&](int k, uint64_t lo, uint64_t hi) {
            size_t *h = &hist[size_t(k) * NB];
            std::fill(h, h + NB, size_t(0));
            for (uint64_t i = lo; i < hi; ++i) ++h[(e[i].k >> sh) & (NB - 1)];
        });
        std::vector<size_t> start(size_t(NB) + 1, 0);
        size_t sum = 0, most = 0;
        for (int b = 0; b < NB; ++b) {
            start[size_t(b)] = sum;
            for (int k = 0; k < C; ++k) {
                size_t c = hist[size_t(k) * NB + b];
                hist[size_t(k) * NB + b] = sum;
                sum += c;
            }
            most = std::max(most, sum - start[size_t(b)]);
        }
        start[NB] = n;
        if (most > n / size_t(T)) return false;
        parchunks(T, n, [&](int k, uint64_t lo, uint64_t hi) {
            size_t *h = &hist[size_t(k) * NB];
            for (uint64_t i = lo; i < hi; ++i) tmp[h[(e[i].k >> sh) & (NB - 1)]++] = e[i];
        });
        // Bucket b goes with the chunk of [0, n) that holds its start.
        parchunks(T, n, [&](int, uint64_t lo, uint64_t hi) {
            std::vector<size_t> h(size_t(NPASS) * NB);
            for (int b = 0; b < NB; ++b) {
                const size_t s = start[size_t(b)], t = start[size_t(b) + 1];
                if (s < lo || s >= hi || s == t) continue;
                std::memcpy(static_cast<void *>(e + s), tmp + s, (t - s) * sizeof(Ent));
                if (t - s < 4096) std::sort(e + s, e + t, [](const Ent &x, const Ent &y) { return x.k != y.k ? x.k < y.k : x.i < y.i; });
                else radix(e + s, t - s, tmp + s, h.data());
                if (keys.size() > 1) runs(e + s, t - s, 0, t - s, 0, tmp + s);
            }
        });
        return true;
    }

    // The first level on T threads: the keys encoded in chunks (e[i] is
    // set here, to record i); then the buckets, or else the radix passes
    // in chunks and the runs of equal leading keys, each chunk of runs (a
    // chunk's first run is the one that starts at or after its start) on
    // its own thread.
    void top(Ent *e, size_t n, Ent *tmp, int T)
    {
        const int C = nchunks(T, n);
        std::vector<uint64_t> all(size_t(C), ~uint64_t(0)), any(size_t(C), 0);  // the bits every key has, some key has
        parchunks(T, n, [&](int k, uint64_t lo, uint64_t hi) {
            uint64_t a = ~uint64_t(0), o = 0;
            for (uint64_t i = lo; i < hi; ++i) {
                const uint64_t x = keyat(base, reclen, i, keys[0]);
                e[i] = {x, i};
                a &= x;
                o |= x;
            }
            all[size_t(k)] = a;
            any[size_t(k)] = o;
        });
        uint64_t a = ~uint64_t(0), o = 0;
        for (int k = 0; k < C; ++k) {
            a &= all[size_t(k)];
            o |= any[size_t(k)];
        }
        if (buckets(e, n, tmp, T, a ^ o)) return;
        if (a != o) radixpar(e, n, tmp, T);
        if (keys.size() == 1) return;
        // Each chunk's first run, found before any thread writes the next
        // keys over the leading ones (a run begun before is the earlier chunk's).
        std::vector<size_t> from(size_t(C) + 1, n);
        for (int k = 0; k < C; ++k) {
            size_t s = size_t(uint64_t(n) * uint64_t(k) / uint64_t(C));
            while (s > 0 && s < n && e[s].k == e[s - 1].k) ++s;
            from[size_t(k)] = s;
        }
        // A chunk's runs end at the next chunk's first run, which no scan
        // passes (another thread writes over the keys there).
        parchunks(T, n, [&](int k, uint64_t, uint64_t) {
            const size_t end = from[size_t(k) + 1];
            runs(e, end, from[size_t(k)], end, 0, tmp);
        });
    }
};

// The n records in sort order: entry q holds the index of the q-th record
// (the radix scratch is gone when this returns).
// Neither array is zero-filled: every entry is written before it is read.
std::unique_ptr<BigArr<Ent>> order(const uint8_t *base, size_t reclen, uint64_t n, const std::vector<Key> &keys)
{
    auto e = std::make_unique<BigArr<Ent>>(size_t(n));
    Ent *ep = e->get();
    const int T = threadsfor(n);
    if (T == 1 || n < 2 || keys.empty())
        parchunks(T, n, [&](int, uint64_t lo, uint64_t hi) {
            for (uint64_t i = lo; i < hi; ++i) ep[i] = {0, i};
        });
    if (n > 1 && !keys.empty()) {
        BigArr<Ent> tmp{size_t(n)};
        Sorter so{base, reclen, keys};
        if (T > 1) so.top(ep, size_t(n), tmp.get(), T);
        else so.level(ep, size_t(n), 0, tmp.get());
    }
    return e;
}

}  // namespace

static int sh_sortrun(RqSortReq *req)
{
    logcall("rqsortrun", req);
    if (!req) return int(RQST_SORT_REQ);
    if (failing("rqsortrun")) return int(RQST_SORT_FAIL);

    // 1. The first callback, through its thunk.
    if (!req->initthunk || req->initthunk->magic != THUNK_MAGIC) return int(RQST_SORT_CB);
    auto first = reinterpret_cast<RqSortFirstCb>(req->initthunk->routine);
    if (first(req->blk, req->input, req->output, nullptr) != 0) return int(RQST_SORT_CB);

    // 2. Every other callback must have its thunk now.
    if (req->cb2 && !thunk_of(req->cb2thunk, req->cb2, req->cb1)) return int(RQST_SORT_CB);
    for (int i = 0; i < RQSORT_NMORE; ++i)
        if (req->cbmore[i] && !thunk_of(req->cbthunk[i], req->cbmore[i], req->cb1)) return int(RQST_SORT_CB);
    if (failing("rqsortrun:late")) return int(RQST_SORT_FAIL);

    // The request's records and keys.
    const RqSortIn *in = req->input;
    RqUfile *src = in ? ufopen(in->file) : nullptr;
    RqUfile *dst = ufopen(req->output);
    if (!src || !dst || in->reclen <= 0 || in->count < 0) return int(RQST_SORT_REQ);
    size_t reclen = size_t(in->reclen);
    uint64_t n = uint64_t(in->count);
    if (n && (src->reclen != in->reclen || src->data.size() / reclen < n)) return int(RQST_SORT_REQ);
    if (req->nkeys < 0 || (req->nkeys > 0 && !req->keys)) return int(RQST_SORT_KEY);
    std::vector<Key> keys;
    for (int j = 0; j < req->nkeys; ++j) {
        const RqSortKey &k = req->keys[j];
        if (k.type != RQSORTK_DOUBLE || k.len != 8 || k.off < 0 || size_t(k.off) + 8 > reclen ||
            (k.order != RQSORT_ASC && k.order != RQSORT_DESC))
            return int(RQST_SORT_KEY);
        keys.push_back({size_t(k.off), k.order == RQSORT_DESC});
    }

    // 3 and 4. Order, then write the output (a new buffer, so output = input works too).
    try {
        std::unique_ptr<BigArr<Ent>> e = order(src->data.data(), reclen, n, keys);
        UfBytes out;
        out.resize(size_t(n) * reclen);
        const uint8_t *base = src->data.data();
        const Ent *ep = e->get();
        uint8_t *o = out.data();
        parchunks(threadsfor(n), n, [&](int, uint64_t lo, uint64_t hi) {
            constexpr uint64_t AHEAD = 16;  // records fetched ahead of the copy (a gather waits on memory)
            for (uint64_t i = lo; i < hi; ++i) {
                if (i + AHEAD < hi) __builtin_prefetch(base + ep[i + AHEAD].i * reclen);
                std::memcpy(o + i * reclen, base + ep[i].i * reclen, reclen);
            }
        });
        dst->data.swap(out);
        dst->reclen = n ? in->reclen : 0;
        dst->pos = 0;
    } catch (const std::bad_alloc &) {
        return int(RQST_SORT_FAIL);
    }
    return 0;
}

void sh::sort_setthreads(int n) { g_threads = n < 0 ? 0 : n; }

// The default first callback: the host's own preparation (nothing to do here).
static int sh_sortcb5(void *blk, void *, void *, void *)
{
    logcall("rqsortcb5", blk);
    return failing("rqsortcb5") ? int(RQST_SORT_CB) : 0;
}

static Registrar s_sort([] {
    SH_PROVIDE(rqsortrun, sh_sortrun);
    SH_PROVIDE(rqsortcb5, sh_sortcb5);
});
