// Sorting (value, position) pairs by value, for the per-replicate ranking of
// shifted predictor values (the Uno and the IPCW resampling).
//
// A radix sort on each value's order-preserving 64-bit key (the sign bit
// set for a positive value, every bit flipped for a negative one): below
// 2^16 pairs LSD, 11 bits a pass; from 2^16 pairs on one stable pass by the
// top 16 bits, then each bucket by the low 48 (LSD 12 bits a pass, or
// insertion when small), in the caches (when one bucket holds more than
// half of the pairs, LSD over the whole, 16 bits a pass). A pass whose digit
// is the same for every key is skipped. The order a stable sort by the
// whole key gives does not depend on how the digits are taken.
// Stable. Equal values end up next to each other; -0 directly before +0;
// NaNs with the sign bit set first, the others last. O(n) per call, no
// allocation: the caller gives a second array of n pairs and the counts.
#pragma once
#include <cstdint>

// A value and its position, and a word carried along with them (the sort
// moves it, never reads it).
struct ZValKey {
    double v;
    int32_t p;
    int32_t x = 0;
};
static_assert(sizeof(ZValKey) == 16, "ZValKey: 16 bytes");

// The count array of zkeysort: ZKEY_NCOUNT uint32 entries (the wide
// digits' 4 x 2^16; the buckets' pass 2 x 2^16 + 1 and 4 x 2^12; the narrow
// digits 6 x 2^11).
constexpr int32_t ZKEY_BITS = 11;
constexpr int32_t ZKEY_PASSES = 6;  // 6 x 11 >= 64
constexpr int32_t ZKEY_WIDEBITS = 16;
constexpr int32_t ZKEY_WIDEPASSES = 4;  // 4 x 16 = 64
constexpr int32_t ZKEY_WIDEFROM = 1 << 16;  // pairs from which the digits are wide
constexpr int32_t ZKEY_NCOUNT = ZKEY_WIDEPASSES << ZKEY_WIDEBITS;
static_assert((ZKEY_PASSES << ZKEY_BITS) <= ZKEY_NCOUNT, "zkeysort counts");
static_assert(2 * 65536 + 1 + (4 << 12) <= ZKEY_NCOUNT, "zkeysort bucket counts");

// zkeysort: sorts a[0 .. n) by v ascending, using tmp[0 .. n) and
// count[0 .. ZKEY_NCOUNT). Returns the array that holds the sorted pairs
// (a or tmp); the other one is left in an unspecified order.
ZValKey *zkeysort(ZValKey *a, ZValKey *tmp, uint32_t *count, int32_t n);

// zkeyrank: the ranks of the sorted pairs sk[0 .. n) (0-based, ascending,
// equal values sharing one): pair q's rank goes to out[sk[q].p], or to
// out[at[sk[q].p]] when at is given. Returns the number of distinct values.
inline int32_t zkeyrank(const ZValKey *sk, int32_t n, int32_t *out, const int32_t *at)
{
    int32_t r = 0;
    for (int32_t q = 0; q < n; ++q) {
        if (q > 0 && sk[q].v != sk[q - 1].v) ++r;
        out[at ? at[sk[q].p] : sk[q].p] = r;
    }
    return n > 0 ? r + 1 : 0;
}
