// Uniform random numbers: L'Ecuyer's combined multiplicative congruential
// generator with a Bays-Durham shuffle table of 50 entries. The caller owns
// the whole state (one RandState per resampling run), so a stream depends
// only on its seed; successive zranuni calls continue one stream.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int { ZRAN_NTAB = 50 };  // shuffle-table size

struct RandState {
    int32_t seed;             // the seed, 1 .. 2147483398 to be usable
    int32_t first;            // 1 until the shuffle table has been filled
    int32_t ntab;             // table size, always ZRAN_NTAB
    int32_t tab[ZRAN_NTAB];   // shuffle table of generator-1 values
    int32_t s1;               // state of generator 1 (modulus 2147483563)
    int32_t s2;               // state of generator 2 (modulus 2147483399)
    int32_t y;                // last combined output, 1 .. 2147483562
};
static_assert(sizeof(RandState) == 224, "sizeof RandState");
static_assert(offsetof(RandState, tab) == 12, "RandState.tab");
static_assert(offsetof(RandState, s1) == 212, "RandState.s1");
static_assert(offsetof(RandState, s2) == 216, "RandState.s2");
static_assert(offsetof(RandState, y) == 220, "RandState.y");

// Prepare st for seed: zero the whole record, store the seed, set the
// first-use flag and the table size. The seed is checked on the first draw.
void zraninit(RandState *st, int32_t seed);

// Write count uniform numbers, each strictly inside (0, 1), to out.
// Returns 0, or 1 when the first draw finds the seed outside 1 .. 2147483398
// (nothing is written and the state stays unfilled, so every later call
// answers 1 too). count <= 0 writes nothing but still fills the table on the
// first call.
int zranuni(RandState *st, int count, double *out);

// zranfold: the seed a resampling run gives the generator for a request
// seed s: (s - 1) mod 2147483398 + 1, so every seed from 1 to 2147483646
// that the request accepts is one the generator takes (2147483399 gives 1).
// s <= 0 is returned as it stands (the generator refuses it).
constexpr int32_t zranfold(int32_t s) { return s > 0 ? (s - 1) % 2147483398 + 1 : s; }

// The most frequency units zranexpsums draws weights for in one replicate,
// 2^26: a draw costs about 30 ns and a lattice 4 bytes per unit, so one
// replicate takes about 2 s and the lattice 256 MiB. The weights are drawn
// unit by unit (a sum of f exponentials in one draw would change every
// number), so a larger total is refused before the resampling starts.
constexpr double ZRAN_UNITMAX = 67108864.0;

// zranexpsums: the exponential unit weights xi = -log u of one perturbation
// replicate, summed per record: record k (0 .. n-1, in order) has freq[k]
// units (whole numbers; N their total) and gets A[k] = sum of its xi and
// B[k] = sum of xi^2. u comes from st, N draws in unit order; or with quasi
// from a stratified lattice drawn from st too: a shift U (one draw), then a
// shuffle of 0 .. N-1 in perm[N] (Fisher-Yates from the top: for i = N-1
// down to 1 one draw v, j = floor(v (i + 1)), swap i and j), and unit q gets
// u = (perm[q] + 1 - U)/N. Every replicate so spreads its N uniforms one to
// each stratum ((i - 1)/N, i/N], in a fresh order: replicates are
// independent across b and follow the seed. b is not used. Returns 0, or 1
// when the generator refuses its seed (or quasi without perm, or N outside
// 1 .. ZRAN_UNITMAX).
int zranexpsums(RandState *st, int quasi, int32_t b, int32_t n, const double *freq, double N, double *A, double *B,
                int32_t *perm);
