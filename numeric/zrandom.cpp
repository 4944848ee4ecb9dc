// Uniform random numbers (zrandom.h).
//
// Both component generators use Schrage's factorisation m = a q + r with
// r < q, so every product fits 32 bits:
//   generator 1: a = 40014, m = 2147483563, q = 53668, r = 12211
//   generator 2: a = 40692, m = 2147483399, q = 52774, r = 3791
// The output y lies in 1 .. m1 - 1 and is scaled by 1/m1.
#include "numeric/zrandom.h"
#include <cmath>
#include <cstring>

static constexpr int32_t ZR_M1 = 2147483563, ZR_A1 = 40014, ZR_Q1 = 53668, ZR_R1 = 12211;
static constexpr int32_t ZR_M2 = 2147483399, ZR_A2 = 40692, ZR_Q2 = 52774, ZR_R2 = 3791;
static_assert(ZR_A1 * ZR_Q1 + ZR_R1 == ZR_M1 && ZR_R1 < ZR_Q1, "generator 1 factorisation");
static_assert(ZR_A2 * ZR_Q2 + ZR_R2 == ZR_M2 && ZR_R2 < ZR_Q2, "generator 2 factorisation");
static constexpr double ZR_SCALE = 4.656613057391769e-10;  // 1 / 2147483563

static inline int32_t zrannext1(int32_t s)
{
    s = ZR_A1 * (s % ZR_Q1) - ZR_R1 * (s / ZR_Q1);
    return s < 0 ? s + ZR_M1 : s;
}

static inline int32_t zrannext2(int32_t t)
{
    t = ZR_A2 * (t % ZR_Q2) - ZR_R2 * (t / ZR_Q2);
    return t < 0 ? t + ZR_M2 : t;
}

void zraninit(RandState *st, int32_t seed)
{
    std::memset(st, 0, sizeof *st);
    st->seed = seed;
    st->first = 1;
    st->ntab = ZRAN_NTAB;
}

namespace {

// The shuffled draws of zranuni; DIV > 0 is the table's divisor known at
// compile time (a multiplication instead of a division on the serial path
// from one draw to the next), else div.
template <int32_t DIV>
void zranrun(RandState *st, int32_t &s, int32_t &t, int32_t &y, int32_t div, int count, double *out)
{
    if (DIV > 0) div = DIV;
    for (int i = 0; i < count; i++) {
        s = zrannext1(s);
        t = zrannext2(t);
        int32_t j = y / div;
        y = st->tab[j] - t;
        if (y <= 0) y += ZR_M1 - 1;
        st->tab[j] = s;
        out[i] = y * ZR_SCALE;
    }
}

}  // namespace

int zranuni(RandState *st, int count, double *out)
{
    int32_t s = st->s1, t = st->s2, y = st->y;
    int32_t n = st->ntab;
    if (n < 1 || n > ZRAN_NTAB) return 1;  // a record zraninit did not prepare
    if (st->first) {
        if (st->seed < 1 || st->seed >= ZR_M2) return 1;
        s = t = st->seed;
        for (int i = 0; i < 10; i++) s = zrannext1(s);  // warm-up
        for (int i = 0; i < n; i++) st->tab[i] = s = zrannext1(s);
        y = st->tab[0];
        st->first = 0;
    }
    const int32_t div = 1 + (ZR_M1 - 1) / n;
    if (n == ZRAN_NTAB) zranrun<1 + (ZR_M1 - 1) / ZRAN_NTAB>(st, s, t, y, div, count, out);
    else zranrun<0>(st, s, t, y, div, count, out);
    st->s1 = s;
    st->s2 = t;
    st->y = y;
    return 0;
}

int zranexpsums(RandState *st, int quasi, int32_t b, int32_t n, const double *freq, double N, double *A, double *B,
                int32_t *perm)
{
    enum { CHUNK = 512 };
    double u[CHUNK];
    int have = 0, at = 0;
    double unit = 0.0;  // units drawn so far
    double shift = 0.0;
    (void)b;
    if (quasi) {
        // The stratified lattice: the grid points (i - U)/N, i = 1 .. N, in
        // a fresh order; U first, then the N - 1 draws of the shuffle.
        if (!perm || !(N >= 1.0) || N > ZRAN_UNITMAX) return 1;
        const int32_t nn = int32_t(N);
        for (int32_t i = 0; i < nn; ++i) perm[i] = i;
        if (zranuni(st, 1, &shift) != 0) return 1;
        for (int32_t i = nn - 1; i > 0;) {
            const int cnt = i < int32_t(CHUNK) ? int(i) : int(CHUNK);
            if (zranuni(st, cnt, u) != 0) return 1;
            for (int c = 0; c < cnt; ++c, --i) {
                int32_t j = int32_t(u[c] * double(i + 1));
                if (j > i) j = i;
                const int32_t t = perm[i];
                perm[i] = perm[j];
                perm[j] = t;
            }
        }
    }
    if (N > ZRAN_UNITMAX) return 1;
    int64_t q = 0;
    for (int32_t k = 0; k < n; ++k) {
        double sa = 0.0, sb = 0.0;
        for (double i = 0.0; i < freq[k]; i += 1.0, unit += 1.0) {
            double x;
            if (quasi) {
                x = (double(perm[q++]) + 1.0 - shift) / N;
            } else {
                if (at == have) {
                    double left = N - unit;
                    int cnt = left < double(CHUNK) ? int(left) : int(CHUNK);
                    if (zranuni(st, cnt, u) != 0) return 1;
                    have = cnt;
                    at = 0;
                }
                x = u[at++];
            }
            double xi = -std::log(x);
            sa += xi;
            sb += xi * xi;
        }
        A[k] = sa;
        B[k] = sb;
    }
    return 0;
}
