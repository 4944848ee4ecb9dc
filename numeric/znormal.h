// The standard normal distribution: distribution function, the logarithms of
// both tails and of the density, the Mills ratio and the quantile function.
// The complementary error function inside is W. J. Cody's rational Chebyshev
// approximation (three ranges); exponentials come from zexp.
#pragma once

// znormcdf: Phi(x).
//   With y = x * 0.7071067811865476: |y| <= 0.46875 gives (1 + erf(y)) / 2;
//   otherwise 1 - erfc(|y|)/2 for x > 0 and erfc(|y|)/2 for x <= 0, where
//   erfc = 0 once |y| > 1003.7843389117924 or y^2 > 708.3964185.
//   Phi(0) = 0.5, Phi(-inf) = 0, Phi(+inf) = 1, NaN gives NaN.
//   Relative error about 1e-15 + 2e-16 x^2 (the rounding of y, amplified in
//   the lower tail).
double znormcdf(double x);

// znormlog: logarithms of Phi(x), of 1 - Phi(x) and of the density phi(x).
//   *plphi = -x^2/2 - 0.9189385332046728. The smaller tail L = log Phi(-|x|)
//   comes from zmills for |x| >= 5 and from erfc otherwise; the other tail is
//   zlog1p(-e^L). Any output pointer may be null.
//   Returns 0, or 1 when zmills does not converge (the tails are then not
//   written; the density is). A NaN x gives NaN in all three and 0.
int znormlog(double x, double *plcdf, double *plsf, double *plphi);

// zmills: the Mills ratio R = (1 - Phi(x)) / phi(x).
//   x < 5: e^(x^2/2 + 0.9189385332046728) * Phi(-x) (for x < -10 without the
//   factor Phi(-x), which is 1 there); for x below about -37.65 the exponential
//   raises XC_FLT_OVERFLOW and R is +inf.
//   x >= 5: the continued fraction 1/(x + 1/(x + 2/(x + ...))), stopped when
//   two convergents differ by at most 5 * 2^-53 relative; +inf gives 0.
//   Returns 0, or 1 when the 100th convergent after the first has still not
//   converged (*pr is then that convergent). A NaN x gives NaN and 0.
int zmills(double x, double *pr);

// zprobit: the quantile Phi^-1(p).
//   p = 0 gives -37.64030867301702 and p = 1 gives 7.941345326170997 (fixed
//   values). p < 1e-16: Newton's method on log Phi(z) = log p (at most 30
//   steps; no convergence or a znormlog failure gives -37.51776241585513).
//   Otherwise a rational in t = sqrt(-2 log q) - sqrt(2 log 2),
//   q = min(p, 1 - p). A NaN p or p outside [0, 1] gives NaN.
double zprobit(double p);
