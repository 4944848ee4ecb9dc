// Number helpers (see znumutil.h for each routine's rules; the numbers in
// the comments refer to the numbered cases there).
#include "base/znumutil.h"
#include <cmath>
#include <cstring>
#include "base/zraise.h"

namespace {

// These two helpers reinterpret the bits of a double exactly, with no numeric conversion.
inline uint64_t bitsof(double x) { return std::bit_cast<uint64_t>(x); }
inline double fromb(uint64_t u) { return std::bit_cast<double>(u); }

constexpr uint64_t SIGN = 0x8000000000000000ull;
constexpr uint64_t EXPM = 0x7FF0000000000000ull;
constexpr uint64_t MANT = 0x000FFFFFFFFFFFFFull;
constexpr double TWO54 = 18014398509481984.0;     // 2^54
constexpr double TWOM54 = 5.551115123125783e-17;  // 2^-54

}  // namespace

int zmax(int a, int b) { return a > b ? a : b; }

int zanynan(const double *x, int64_t n)
{
    if (!x) return 0;
    for (int64_t i = 0; i < n; i++)
        if (std::isnan(x[i])) return 1;
    return 0;
}

int zanymiss(const double *x, int64_t n)
{
    if (!x) return 0;
    for (int64_t i = 0; i < n; i++)
        if ((bitsof(x[i]) >> 48) == 0xFFFFu) return 1;
    return 0;
}

double zldexp(double x, int n)
{
    uint64_t u = bitsof(x);
    if ((u & ~SIGN) == 0) return x;                 // 1
    if ((u & EXPM) == EXPM) return x;               // 2
    // This is the biased exponent; it is 0 only for subnormals at this point, since zero, infinity
    // and NaN have already returned.
    int64_t e = int64_t((u & EXPM) >> 52);
    if (e == 0) {                                   // 3: exact scaling up
        u = bitsof(x * TWO54);
        // Subtracting 54 gives the subnormal's true biased exponent, from -51 for the smallest up
        // to 0, so en can be negative.
        e = int64_t((u & EXPM) >> 52) - 54;
    }
    int64_t en = e + n;                             // 64-bit: no overflow for any int n
    if (en >= 1 && en <= 2046)                      // 4
        return fromb((u & ~EXPM) | (uint64_t(en) << 52));
    if (en > 2046) {                                // 5
        zraise(XC_FLT_OVERFLOW);
        return std::copysign(HUGE_VAL, x);
    }
    if (en >= -53)                                  // 6: one rounding, in the multiply
        return fromb((u & ~EXPM) | (uint64_t(en + 54) << 52)) * TWOM54;
    // Below -53 the result is a signed zero, and no exception is raised.
    return std::copysign(0.0, x);
}

double zfrexp(double x, int *pexp)
{
    uint64_t u = bitsof(x);
    int e = 0;
    // Only finite non-zero values are split; zero, infinity and NaN keep e at 0.
    if ((u & ~SIGN) != 0 && (u & EXPM) != EXPM) {
        int be = int((u & EXPM) >> 52);
        if (be == 0) {                              // subnormal: normalize exactly
            u = bitsof(x * TWO54);
            be = int((u & EXPM) >> 52) - 54;
        }
        e = be - 1022;
        // Setting the biased exponent to 1022 puts the magnitude in [0.5, 1). For example, 8.0 has
        // be 1026, so e = 4 and the mantissa is 0.5.
        x = fromb((u & (SIGN | MANT)) | (uint64_t(1022) << 52));
    }
    if (pexp) *pexp = e;
    return x;
}

double zlog2(double x)
{
    int e;
    double m = zfrexp(x, &e);
    // For 8.0, zfrexp gives 0.5 and 4, so the result is exactly 3. Negative powers of two give
    // -0.5 and take the logarithm path.
    if (m == 0.5) return double(e - 1);
    // The constant is 1 / ln 2, which turns the natural logarithm into base 2.
    return std::log(x) * 1.4426950408889634;
}
