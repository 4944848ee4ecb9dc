// Elementary functions of the numerical library: exponential, power,
// exp(x) - 1 and log(1 + x), computed by the module itself so that every
// special function gives the same bits on every processor (logarithms, floors
// and square roots come from the platform). No state, no messages: domain and
// range errors are raised through zraise (base/zraise.h) and, when the
// handler lets execution continue, the routine returns the value stated
// below. A caller that needs a status uses zpowst (numeric/zpowst.h).
#pragma once

// zexp: e^x (Cody and Waite's reduction, a rational of r^2 on |r| <= ln2/2).
//   1. x > 709.78271289339: raises XC_FLT_OVERFLOW, then +inf.
//   2. x < -708.3964185: 0 (no subnormal results).
//   3. |x| < 2.710505e-20: exactly 1.
//   NaN gives NaN. Relative error below about 1e-13 over the whole range
//   (the reduction uses the single constant ln 2).
double zexp(double x);

// zpow: a^b.
//   1. a = 0: 1 when b = 0, otherwise 0 (negative and NaN b included).
//   2. a or b NaN (a != 0): NaN, no exception.
//   3. |b| > 2147483647: a < 0 raises XC_NEGPOW, then the largest double;
//      otherwise t = log(a) * b; t > 709.782712893384 raises XC_FLT_OVERFLOW,
//      then the largest double; t < -708.3964185 gives 0; else zexp(t).
//   4. b an integer: binary powering of a (of 1/a for b < 0) by |b|, lowest
//      bit first; b = 0 gives 1. No exception: the arithmetic overflows to
//      ±inf and underflows as it will.
//   5. b not an integer: a < 0 raises XC_NEGPOW, then the largest double.
//      b = 0.5 gives sqrt(a); a = +inf gives +inf (0 for b < 0); a = 1 gives 1.
//      Otherwise the power of the extra-precision log2 method (see zelem.cpp):
//      a result that would overflow is the missing value, one that would
//      underflow (below 2^-1075) is 0; subnormal results are kept.
double zpow(double a, double b);

// zexpm1: e^x - 1; zexp(x) - 1 for |x| > 0.01 (raising as zexp does),
// otherwise a Taylor polynomial of degree 6 (full relative accuracy near 0).
// NaN gives NaN.
double zexpm1(double x);

// zlog1p: log(1 + x); the platform's log(1 + x) for |x| > 0.03125, otherwise
// a rational in u = x / (1 + x/2) (full relative accuracy near 0). x = -1
// gives -inf, x < -1 and NaN give NaN.
double zlog1p(double x);
