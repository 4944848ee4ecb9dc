// Number helpers shared by every subsystem: the module's missing value, the
// larger of two ints, NaN and missing-value scans, exponent arithmetic
// (zldexp, zfrexp), and a base-2 logarithm exact for powers of two. None of them holds state or sends a message; the
// only exception raised is the floating-point overflow of zldexp.
// The text helpers live in base/ztext.h.
#pragma once
#include <bit>
#include <cstdint>
#include "abi/rqhost.h"

// The missing numeric value the module writes (exponent bits all ones).
inline constexpr uint64_t ZMISSBITS = RQ_MISSING_BITS;  // 0xFFFFD10000000000
static_assert(ZMISSBITS == 0xFFFFD10000000000ull, "the module's missing value");
inline double zmissval() { return std::bit_cast<double>(ZMISSBITS); }

// zmax: the larger of a and b.
int zmax(int a, int b);

// zanynan: 1 when any of x[0 .. n) is a NaN (the missing values included),
// else 0; 0 for n <= 0 or a null array.
int zanynan(const double *x, int64_t n);

// zanymiss: 1 when any of x[0 .. n) has its top 16 bits all ones (the
// module's missing value, and every negative NaN whose top mantissa bits are
// set), else 0; 0 for n <= 0 or a null array. +inf, -inf and positive NaNs
// do not count.
int zanymiss(const double *x, int64_t n);

// zldexp: x * 2^n by exponent arithmetic.
//   1. x = +0 or -0: x unchanged (the sign kept).
//   2. x infinite or NaN: x unchanged (the bit pattern kept).
//   3. a subnormal x is first normalized (scaled by 2^54, exactly).
//   4. biased exponent e + n in 1 .. 2046: the exponent is replaced (sign and
//      mantissa kept), which is exact.
//   5. e + n above 2046: raises XC_FLT_OVERFLOW, then gives +inf or -inf with
//      the sign of x.
//   6. e + n in -53 .. 0: the subnormal x * 2^n, rounded once to nearest;
//      below -53: +0 or -0 with the sign of x.
double zldexp(double x, int n);

// zfrexp: split x into mantissa * 2^exponent.
//   x = ±0, ±inf or NaN: *pexp = 0 and x is returned unchanged.
//   Otherwise the mantissa has the sign of x and magnitude in [0.5, 1), and
//   x = mantissa * 2^*pexp exactly (a subnormal x is normalized first).
double zfrexp(double x, int *pexp);

// zlog2: log2(x). When zfrexp gives the mantissa 0.5 exactly (x a positive
// power of two) the result is the exponent - 1, exact; otherwise
// log(x) * 1.4426950408889634. 0 gives -inf, a negative x or a NaN gives NaN,
// +inf gives +inf.
double zlog2(double x);
