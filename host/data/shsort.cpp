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
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include "host/data/shfile.h"
#include "host/kernel/shbig.h"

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

// Stable LSD radix sort of e[0 .. n) by k (11-bit digits; constant digits
// skipped); tmp holds n entries of scratch.
void radix(Ent *e, size_t n, Ent *tmp)
{
    constexpr int BITS = 11, NB = 1 << BITS, NPASS = (64 + BITS - 1) / BITS;
    std::vector<size_t> hist(size_t(NPASS) * NB, 0);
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

struct Sorter {
    const uint8_t *base;
    size_t reclen;
    const std::vector<Key> &keys;
    Ent *tmp;

    // e[0 .. n) agree in every key before key j and stand in ascending record
    // order; orders them by key j, then each run of equal key j by the next keys.
    void level(Ent *e, size_t n, size_t j)
    {
        for (size_t i = 0; i < n; ++i) e[i].k = keyat(base, reclen, e[i].i, keys[j]);
        if (n < 4096) std::sort(e, e + n, [](const Ent &a, const Ent &b) { return a.k != b.k ? a.k < b.k : a.i < b.i; });
        else radix(e, n, tmp);  // stable: equal keys keep ascending record order
        if (j + 1 == keys.size()) return;
        for (size_t s = 0; s < n;) {
            size_t t = s + 1;
            while (t < n && e[t].k == e[s].k) ++t;
            if (t - s > 1) level(e + s, t - s, j + 1);
            s = t;
        }
    }
};

// The n records in sort order: entry q holds the index of the q-th record
// (the radix scratch is gone when this returns).
// Neither array is zero-filled: every entry is written before it is read.
std::unique_ptr<BigArr<Ent>> order(const uint8_t *base, size_t reclen, uint64_t n, const std::vector<Key> &keys)
{
    auto e = std::make_unique<BigArr<Ent>>(size_t(n));
    Ent *ep = e->get();
    for (uint64_t i = 0; i < n; ++i) ep[i] = {0, i};
    if (n > 1 && !keys.empty()) {
        BigArr<Ent> tmp{size_t(n)};
        Sorter{base, reclen, keys, tmp.get()}.level(ep, n, 0);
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
        for (uint64_t i = 0; i < n; ++i) std::memcpy(out.data() + i * reclen, base + ep[i].i * reclen, reclen);
        dst->data.swap(out);
        dst->reclen = n ? in->reclen : 0;
        dst->pos = 0;
    } catch (const std::bad_alloc &) {
        return int(RQST_SORT_FAIL);
    }
    return 0;
}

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
