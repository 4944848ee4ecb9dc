// Survival-distribution pairs: for each error distribution of a TORVEXA
// model, the negative log-likelihood contribution of one observation (nll)
// and its derivatives with respect to the standardized residual (der).
//
// A member is f(kind, resid, parm, out) -> 0 computed, 1 numerical failure
// (outputs then unspecified).
//   kind  CENS_KIND: exact, right, left (resid[0] = z) or interval
//         (resid[0] = centre c, resid[1] = half-width w).
//   parm  SurvDistParm, six doubles: only the generalized gamma reads it.
//   out   nll: one value. der: (d/dz, d2/dz2) for the exact, right and
//         left kinds; (d/dc, d2/dc2, d/dw, d2/dcdw, d2/dw2) for the interval
//         kind. The generalized gamma's der writes nine doubles: those, then
//         the shape derivatives, which are zero.
// With f the standardized density, S the survivor function and F = 1 - S:
// exact -log f(z), right -log S(z), left -log F(z), interval
// -log(F(c + w) - F(c - w)). The extreme-value pair treats any other kind
// value as right-censored; the other pairs answer 1 for it.
//
// The routes below the thresholds each routine states are ours; the left
// and interval kinds are formed without cancellation (extreme value, left:
// -log(-expm1(-e^z))).
#pragma once
#include "abi/rqsource.h"   // SurvDistFn

enum CENS_KIND : int {
    CENS_EXACT    = 0,
    CENS_RIGHT    = -1,
    CENS_LEFT     = -2,
    CENS_INTERVAL = -3,
};

// SurvDistParm: the generalized gamma's shape block.
enum SDP : int {
    SDP_Q     = 0,   // shape q
    SDP_A     = 1,   // a = 1/q^2
    SDP_LGAM  = 2,   // log Gamma(a)
    SDP_DIGAM = 3,   // digamma(a) (not read)
    SDP_TRIG  = 4,   // trigamma(a) (not read)
    SDP_CONST = 5,   // -log|q| - a log a + log Gamma(a) + a: -log f = const - a(1 + qz - e^qz)
    SDP_N     = 6,
};

// zgamparm: the block of shape q (q = 0 gives zeros: the normal limit).
// Digamma and trigamma are left 0.
void zgamparm(double q, double *parm);

// Extreme value: f = e^(z - e^z), S = e^(-e^z).
//   der: z >= 709.782712893384 fails, except the left kind (0, 0).
//   nll: z >= 354.891356446692 fails (out = 1.3407807929943e154), except
//        the left kind, which gives 0.
int zextvnll(int kind, const double *resid, const double *parm, double *out);
int zextvder(int kind, const double *resid, const double *parm, double *out);
// Logistic: f = e^z / (1 + e^z)^2, S = 1 / (1 + e^z).
int zlogisnll(int kind, const double *resid, const double *parm, double *out);
int zlogisder(int kind, const double *resid, const double *parm, double *out);
// Normal: tails and ratios from znormlog (numeric/znormal.h).
int znormnll(int kind, const double *resid, const double *parm, double *out);
int znormder(int kind, const double *resid, const double *parm, double *out);
// Generalized gamma of shape q = parm[SDP_Q]: e^(qW) is Gamma(a)/a
// distributed for q > 0 (q < 0 mirrors it). |q| <= 1/64 uses the expansion
// to third order in q, which is the normal at q = 0.
int zgamnll(int kind, const double *resid, const double *parm, double *out);
int zgamder(int kind, const double *resid, const double *parm, double *out);

// zgamtail: the log of the smaller tail of the generalized gamma at z:
// returns 1 when that is the lower tail F(z), 0 the upper S(z), -1 a
// failure. out[0] = the log tail; with deriv set also out[1], out[2] = its
// first and second derivatives in z. small: the normal approximation with
// argument b = z + q/3 + q z^2 (1 + q z/9)/6 (q signed); otherwise the
// incomplete gamma in x = a e^(qz) (series below a + 1, continued fraction
// above; at most 80 steps, running values rescaled by 1.491668147e-154 when
// they pass 1.3407807929943e154).
int zgamtail(double z, const double *parm, int deriv, int small, double *out);

// zdistpair: the pair of a DIST_CODE (1 generalized gamma, 2 normal,
// 3 logistic, any other the extreme value). Returns 0.
int zdistpair(int dist, SurvDistFn *nll, SurvDistFn *der);
