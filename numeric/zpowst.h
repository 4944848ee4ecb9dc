// A power with a status instead of a raised exception (numeric/zpowst.cpp).
#pragma once

// zpowst status codes.
enum ZPOWST : int {
    ZPOWST_OK    = 0,  // a^b computed (possibly 0 by underflow)
    ZPOWST_OVER  = 1,  // the result would overflow: missing value
    ZPOWST_NEG   = 2,  // negative base with a non-integer exponent: missing value
    ZPOWST_DOM   = 3,  // 0 to a power <= 0, or a NaN argument: missing value
};

// zpowst: a^b with a status (*pstatus, one of ZPOWST).
//   1. a or b NaN: ZPOWST_DOM and the missing value.
//   2. a = 0: b <= 0 gives ZPOWST_DOM and the missing value, b > 0 gives 0.
//   3. b = 1 gives a, b = 0 gives 1.
//   4. b counts as an integer d when |b| < 2147483647 and (int)|b| = |b|;
//      a negative a with a non-integer b gives ZPOWST_NEG and the missing value.
//   5. |a| = 1 gives 1, or -1 for a negative a with an odd d.
//   6. |b| >= 1.3407807929943e154: ZPOWST_OVER and the missing value when
//      (|a| > 1) equals (b > 0), else 0.
//   7. f = 1.0000000000000007 * b * log|a|; f >= 709.782712893384 gives
//      ZPOWST_OVER and the missing value; f <= -708.3964185 gives 0.
//   8. an integer b with |f| < 72.0873067782343: repeated squaring on |d|
//      (the reciprocal of the power for b < 0); otherwise zpow(|a|, b).
//      A negative a with an odd d negates the result.
//   pstatus may be null.
double zpowst(double a, double b, int *pstatus);
