// Log gamma, its Stirling correction, the regularized incomplete gamma
// functions with the gamma density, and the upper tail of the chi-square
// distribution (the p-values of the concordance differences).
#pragma once

// zlgamma: log Gamma(x) for x > 0.
//   1. x <= 2.225073858507202e-308 (0, negative, subnormal): -99.
//   2. x within 2^-53 of 1 or 2: 0.
//   3. x >= 15: Stirling's form with zlgamcor.
//   4. otherwise x is moved into [1, 2] by the recurrence; half-integers use
//      log Gamma(1.5) exactly, the rest one of two rationals (b < 1.5 around
//      1, b >= 1.5 around 2).
//   NaN gives NaN, +inf gives +inf.
double zlgamma(double x);

// zlgamcor: the Stirling correction log Gamma(x) - ((x - 1/2) log x - x +
// log sqrt(2 pi)) by its series 1/(12x) - 1/(360x^3) + ... - 691/(360360x^11),
// meant for x >= 10 or so.
double zlgamcor(double x);

// zincgam: regularized incomplete gamma functions at x with shape s.
//   *pp = P(s, x), *pq = Q(s, x) = 1 - P, *pdens = x^(s-1) e^-x / Gamma(s).
//   Returns 0, or 1 on failure: s < 0 or x < 0, a series or continued
//   fraction that does not converge (large shapes with x near s), or a NaN
//   argument. On failure P = Q = -2 and the density is 0 (NaN in all three
//   for a NaN argument, or x and s both infinite).
//   s = 0 gives P = 1, Q = 0, density 0; x = 0 gives P = 0, Q = 1 and the
//   density 1 when s = 1, else 0. Any output pointer may be null.
int zincgam(double x, double s, double *pp, double *pq, double *pdens);

// zchiprob: upper tail Q(df/2, x/2) of a chi-square variable with df degrees
// of freedom; the missing value when zincgam fails (x < 0, df < 0, NaN x).
// zchiprob(0, df) = 1 for df > 0. Relative error below 1e-12 for df 1 to 20
// and x up to 100; at df 1 it grows like x^2 2^-53 beyond (the shape 1/2 is
// computed at 3/2 and shifted down, which cancels by about x).
double zchiprob(double x, int df);
