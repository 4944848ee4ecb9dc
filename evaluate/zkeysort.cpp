// LSD radix sort of (value, position) pairs (see zkeysort.h).
#include "evaluate/zkeysort.h"
#include <cstring>

namespace {

inline uint64_t zkeyof(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}

}  // namespace

namespace {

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

}  // namespace

ZValKey *zkeysort(ZValKey *a, ZValKey *tmp, uint32_t *count, int32_t n)
{
    if (n <= 1) return a;
    if (n >= ZKEY_WIDEFROM) return zkeysortk<ZKEY_WIDEBITS, ZKEY_WIDEPASSES>(a, tmp, count, n);
    return zkeysortk<ZKEY_BITS, ZKEY_PASSES>(a, tmp, count, n);
}
