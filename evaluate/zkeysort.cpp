// Radix sort of (value, position) pairs (see zkeysort.h).
#include "evaluate/zkeysort.h"
#include <cstring>

namespace {

inline uint64_t zkeyof(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}

// The LSD sort by the key's low bits: PASSES digits of BITS bits from bit 0
// (the pairs agree above them), with tmp as the second array. Returns the
// array that holds the sorted pairs.
template <int32_t BITS, int32_t PASSES>
ZValKey *zkeysortk(ZValKey *a, ZValKey *tmp, uint32_t *count, int32_t n)
{
    constexpr uint32_t mask = (1u << BITS) - 1;
    std::memset(count, 0, sizeof(uint32_t) * (size_t(PASSES) << BITS));
    // Every pass's digit counts in one read.
    for (int32_t i = 0; i < n; ++i) {
        uint64_t k = zkeyof(a[i].v);
        for (int32_t d = 0; d < PASSES; ++d) count[(d << BITS) + ((k >> (d * BITS)) & mask)]++;
    }
    ZValKey *src = a, *dst = tmp;
    for (int32_t d = 0; d < PASSES; ++d) {
        uint32_t *c = count + (d << BITS);
        // A digit every key shares does not move anything.
        uint32_t first = uint32_t((zkeyof(src[0].v) >> (d * BITS)) & mask);
        if (c[first] == uint32_t(n)) continue;
        uint32_t at = 0;
        for (uint32_t r = 0; r <= mask; ++r) {
            uint32_t k = c[r];
            c[r] = at;
            at += k;
        }
        const int32_t sh = d * BITS;
        for (int32_t i = 0; i < n; ++i) {
            uint32_t r = uint32_t((zkeyof(src[i].v) >> sh) & mask);
            dst[c[r]++] = src[i];
        }
        ZValKey *t = src;
        src = dst;
        dst = t;
    }
    return src;
}

// Stable insertion sort of a[0 .. n) by the whole key.
void zkeyinsert(ZValKey *a, int32_t n)
{
    for (int32_t i = 1; i < n; ++i) {
        const ZValKey x = a[i];
        const uint64_t k = zkeyof(x.v);
        int32_t j = i;
        for (; j > 0 && zkeyof(a[j - 1].v) > k; --j) a[j] = a[j - 1];
        a[j] = x;
    }
}

// One bucket of the wide sort, a[0 .. n) (its keys share the top 16 bits),
// sorted by the low 48 into out (a or t, t the other array): stable
// insertion below ZKEY_SMALL pairs; else one stable pass by the next
// bits (about log2 n of them, at most 16) into t, each part then by
// insertion, or by the four passes of 12 bits when it is large; the four
// passes over the whole bucket when one part would hold most of it.
// count: 2^16 + 1 + 4 x 2^12 entries.
constexpr int32_t ZKEY_SMALL = 48;
void zkeybucket(ZValKey *a, ZValKey *t, int32_t n, ZValKey *out, uint32_t *count)
{
    ZValKey *src = a;
    if (n < ZKEY_SMALL) {
        zkeyinsert(a, n);
    } else {
        int32_t bits = 1;
        while (bits < 16 && (int32_t(1) << bits) < n) ++bits;
        const int32_t sh = 48 - bits;
        const uint32_t mask = (1u << bits) - 1;
        uint32_t *start = count, *low = count + 65537;
        std::memset(start, 0, sizeof(uint32_t) * (size_t(mask) + 2));
        for (int32_t i = 0; i < n; ++i) start[((zkeyof(a[i].v) >> sh) & mask) + 1]++;
        bool spread = true;
        for (uint32_t r = 0; r <= mask && spread; ++r) spread = start[r + 1] <= uint32_t(n) / 2;
        if (!spread) {
            src = zkeysortk<12, 4>(a, t, low, n);
        } else {
            for (uint32_t r = 0; r <= mask; ++r) start[r + 1] += start[r];
            // start[r] becomes the end of part r as the pairs are placed.
            for (int32_t i = 0; i < n; ++i) t[start[(zkeyof(a[i].v) >> sh) & mask]++] = a[i];
            int32_t lo = 0;
            for (uint32_t r = 0; r <= mask; ++r) {
                const int32_t hi = int32_t(start[r]), m = hi - lo;
                if (m > 1) {
                    if (m < ZKEY_SMALL) {
                        zkeyinsert(t + lo, m);
                    } else {
                        ZValKey *r2 = zkeysortk<12, 4>(t + lo, a + lo, low, m);
                        if (r2 != t + lo) std::memcpy(t + lo, r2, sizeof(ZValKey) * size_t(m));
                    }
                }
                lo = hi;
            }
            src = t;
        }
    }
    if (src != out) std::memcpy(out, src, sizeof(ZValKey) * size_t(n));
}

}  // namespace

ZValKey *zkeysort(ZValKey *a, ZValKey *tmp, uint32_t *count, int32_t n)
{
    if (n <= 1) return a;
    if (n < ZKEY_WIDEFROM) return zkeysortk<ZKEY_BITS, ZKEY_PASSES>(a, tmp, count, n);
    // Large: one stable pass by the key's top 16 bits from a into tmp, then
    // each bucket, which fits the caches far better than the whole, by the
    // low 48 bits in place (a's part of it as the second array). When one
    // bucket holds most pairs, the LSD passes over the whole instead.
    uint32_t *start = count, *at = count + 65537, *low = count + 65537 + 65536;
    std::memset(start, 0, sizeof(uint32_t) * 65537);
    for (int32_t i = 0; i < n; ++i) start[(zkeyof(a[i].v) >> 48) + 1]++;
    for (int32_t r = 0; r < 65536; ++r)
        if (start[r + 1] > uint32_t(n) / 2) return zkeysortk<ZKEY_WIDEBITS, ZKEY_WIDEPASSES>(a, tmp, count, n);
    for (int32_t r = 0; r < 65536; ++r) start[r + 1] += start[r];
    std::memcpy(at, start, sizeof(uint32_t) * 65536);
    for (int32_t i = 0; i < n; ++i) tmp[at[zkeyof(a[i].v) >> 48]++] = a[i];
    for (int32_t r = 0; r < 65536; ++r) {
        const int32_t lo = int32_t(start[r]), m = int32_t(start[r + 1]) - lo;
        if (m > 1) zkeybucket(tmp + lo, a + lo, m, tmp + lo, low);
    }
    return tmp;
}
