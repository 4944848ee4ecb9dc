// Survival-distribution pairs (see zsurvdist.h).
//
// Routes:
//   - the interval kind of every pair comes from the pair's own exact,
//     right and left members: with a = c - w, b = c + w, P = F(b) - F(a)
//     taken from the smaller tails, and the density ratios f/P, f'/P
//     (f' = f d log f), -log P and its derivatives in c and w follow;
//   - the extreme value's left kind is -log(-expm1(-u)), u = e^z, and its
//     derivatives -u e^-u / (1 - e^-u) and u e^-u (u - 1 + e^-u) / (1 - e^-u)^2
//     (the bracket by its series for small u);
//   - the generalized gamma's tails above the small shape come from the
//     incomplete gamma in log form, and their z-derivatives from
//     h = x^a e^-x / Gamma(a): d log Q / dz = -q h/Q, d log P / dz = q h/P.
#include "numeric/zsurvdist.h"
#include <cmath>
#include "numeric/zelem.h"
#include "numeric/zgamma.h"
#include "numeric/znormal.h"

namespace {

constexpr double LNSQRT2PI = 0.9189385332046728;
constexpr double EXTV_DERMAX = 709.782712893384;
constexpr double EXTV_NLLMAX = 354.891356446692;
constexpr double EXTV_BIG = 1.3407807929943e154;
constexpr double GAM_SMALL = 1.0 / 64.0;

bool zknown(int kind) { return kind == CENS_EXACT || kind == CENS_RIGHT || kind == CENS_LEFT; }

// e^(l1 - l2), both logarithms first shifted by the truncation of the larger
// one. 1 when that exceeds the 32-bit range.
int zsdratio(double l1, double l2, double *out)
{
    double c = std::trunc(l1 > l2 ? l1 : l2);
    if (!(std::fabs(c) < 2147483647.0)) return 1;
    *out = zexp((l1 - c) - (l2 - c));
    return 0;
}

// log(1 - e^l) for l < 0.
double zlog1mexp(double l) { return l > -0.6931471805599453 ? std::log(-zexpm1(l)) : zlog1p(-zexp(l)); }

// u - 1 + e^-u for u >= 0, without cancellation for small u.
double zextvgap(double u)
{
    if (u > 0.1) return u + zexpm1(-u);
    // u^2/2 - u^3/6 + u^4/24 - ...: the terms fall by u/k, below 2^-53 by k = 16.
    double term = u * u / 2.0, sum = term;
    for (int k = 3; k <= 16; ++k) {
        term *= -u / double(k);
        sum += term;
    }
    return sum;
}

// The tail r(x) = 1/M(x) - x of the Mills ratio M = (1 - Phi)/phi for x >= 5,
// from its continued fraction r = 1/(x + 2/(x + 3/(x + ...))) evaluated from
// the bottom up (300 terms: converged to the last bit from x = 5 on), so
// that lambda - z needs no subtraction.
double zmillsgap(double x)
{
    double t = x;
    for (int k = 300; k >= 2; --k) t = x + k / t;
    return 1.0 / t;
}

// The pieces of a distribution the interval kind needs at x: log S, log F,
// log f and d log f / dx, from the pair's own members.
struct ZSdKit {
    double lsf, lcdf, lf, dlf;
};
typedef int (*ZSdMember)(int, const double *, const double *, double *);

int zsdkit(ZSdMember nll, ZSdMember der, double x, const double *parm, ZSdKit *k)
{
    double v[9];
    if (nll(CENS_RIGHT, &x, parm, v)) return 1;
    k->lsf = -v[0];
    if (nll(CENS_LEFT, &x, parm, v)) return 1;
    k->lcdf = -v[0];
    if (nll(CENS_EXACT, &x, parm, v)) return 1;
    k->lf = -v[0];
    if (der(CENS_EXACT, &x, parm, v)) return 1;
    k->dlf = -v[0];
    return 0;
}

// The interval kind: resid = (c, w).
int zsdinterval(ZSdMember nll, ZSdMember der, const double *resid, const double *parm, double *out, bool wantder)
{
    double c = resid[0], w = resid[1];
    ZSdKit ka, kb;
    if (zsdkit(nll, der, c - w, parm, &ka) || zsdkit(nll, der, c + w, parm, &kb)) return 1;
    // log P from the smaller tails: S(a) - S(b) in the upper half, else F(b) - F(a).
    double lp;
    if (ka.lsf < kb.lcdf) {
        if (!(kb.lsf < ka.lsf)) return 1;
        lp = ka.lsf + zlog1mexp(kb.lsf - ka.lsf);
    } else {
        if (!(ka.lcdf < kb.lcdf)) return 1;
        lp = kb.lcdf + zlog1mexp(ka.lcdf - kb.lcdf);
    }
    if (!std::isfinite(lp)) return 1;
    if (!wantder) {
        out[0] = -lp;
        return 0;
    }
    auto ratio = [lp](const ZSdKit &k, double *pf, double *pfd) {
        if (k.lf == -HUGE_VAL) {
            *pf = *pfd = 0.0;
            return 0;
        }
        if (zsdratio(k.lf, lp, pf)) return 1;
        *pfd = *pf * k.dlf;
        return 0;
    };
    double fa, fda, fb, fdb;
    if (ratio(ka, &fa, &fda) || ratio(kb, &fb, &fdb)) return 1;
    double rc = fb - fa, rw = fb + fa, rcc = fdb - fda, rcw = fdb + fda, rww = fdb - fda;
    out[0] = -rc;
    out[1] = -rcc + rc * rc;
    out[2] = -rw;
    out[3] = -rcw + rc * rw;
    out[4] = -rww + rw * rw;
    return 0;
}

// -------------------------------------------------------------- generalized gamma tails

// log P(a, x) by its series (x < a + 1) or log Q(a, x) by the continued
// fraction; *plower says which. 1 when 2000 steps do not converge.
int zlgamtail(double a, double lx, double x, double lpre, double *pl, int *plower)
{
    const int NMAX = 2000;
    const double EPS = 1e-15;
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term;
        int n = 1;
        for (; n <= NMAX; ++n) {
            term *= x / (a + n);
            sum += term;
            if (term < sum * EPS) break;
            if (sum > 1.3407807929943e154) return 1;
        }
        if (n > NMAX) return 1;
        *pl = lpre + std::log(sum);
        *plower = 1;
        return 0;
    }
    (void)lx;
    const double FPMIN = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / FPMIN, d = 1.0 / b, h = d;
    int i = 1;
    for (; i <= NMAX; ++i) {
        double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < FPMIN) d = FPMIN;
        c = b + an / c;
        if (std::fabs(c) < FPMIN) c = FPMIN;
        d = 1.0 / d;
        double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < EPS) break;
    }
    if (i > NMAX) return 1;
    *pl = lpre + std::log(h);
    *plower = 0;
    return 0;
}

// The other tail's log, log(1 - e^l), and its derivatives from l's.
void zgamother(const double *t, int deriv, double *o)
{
    double l = t[0];
    o[0] = zlog1mexp(l);
    if (!deriv) return;
    double T = zexp(l), om = -zexpm1(l);  // e^l and 1 - e^l
    double l1 = t[1], l2 = t[2];
    o[1] = -T * l1 / om;
    o[2] = -T * (l1 * l1 + l2) / om - (T * l1 / om) * (T * l1 / om);
}

}  // namespace

// -------------------------------------------------------------- extreme value

int zextvnll(int kind, const double *resid, const double *parm, double *out)
{
    if (kind == CENS_INTERVAL) return zsdinterval(zextvnll, zextvder, resid, parm, out, false);
    double z = resid[0];
    if (kind == CENS_LEFT) {
        if (z >= EXTV_NLLMAX) {
            out[0] = 0.0;
            return 0;
        }
        double u = zexp(z), em = zexp(-u);
        // -log(1 - e^-u) = -log(-expm1(-u)); below z = -21 it is -z - log((1 - e^-u)/u).
        out[0] = em < 0.5 ? -zlog1p(-em) : -std::log(-zexpm1(-u));
        return 0;
    }
    if (z >= EXTV_NLLMAX) {
        out[0] = EXTV_BIG;
        return 1;
    }
    double u = zexp(z);
    out[0] = kind == CENS_EXACT ? u - z : u;
    return 0;
}

int zextvder(int kind, const double *resid, const double *parm, double *out)
{
    if (kind == CENS_INTERVAL) return zsdinterval(zextvnll, zextvder, resid, parm, out, true);
    double z = resid[0];
    if (kind == CENS_LEFT) {
        if (z >= EXTV_DERMAX) {
            out[0] = out[1] = 0.0;
            return 0;
        }
        double u = zexp(z), em = zexp(-u), om = -zexpm1(-u);
        double r = u * em / om;                   // u e^-u / (1 - e^-u)
        out[0] = -r;
        out[1] = r * (zextvgap(u) / om);
        return 0;
    }
    if (z >= EXTV_DERMAX) return 1;
    double u = zexp(z);
    out[0] = kind == CENS_EXACT ? u - 1.0 : u;
    out[1] = u;
    return 0;
}

// -------------------------------------------------------------- logistic

int zlogisnll(int kind, const double *resid, const double *parm, double *out)
{
    if (kind == CENS_INTERVAL) return zsdinterval(zlogisnll, zlogisder, resid, parm, out, false);
    if (!zknown(kind)) return 1;
    double z = resid[0];
    double m = -std::fabs(z), L = zlog1p(zexp(m));
    switch (kind) {
    case CENS_EXACT: out[0] = 2.0 * L - m; break;
    case CENS_RIGHT: out[0] = z > 0.0 ? L - m : L; break;
    default: out[0] = z <= 0.0 ? L - m : L; break;
    }
    return 0;
}

int zlogisder(int kind, const double *resid, const double *parm, double *out)
{
    if (kind == CENS_INTERVAL) return zsdinterval(zlogisnll, zlogisder, resid, parm, out, true);
    if (!zknown(kind)) return 1;
    double z = resid[0];
    double t = zexp(-std::fabs(z)), g = t / ((1.0 + t) * (1.0 + t));
    double F = z >= 0.0 ? 1.0 / (1.0 + t) : t / (1.0 + t);   // e^z / (1 + e^z)
    switch (kind) {
    case CENS_EXACT:
        out[0] = (z > 0.0 ? 1.0 : z < 0.0 ? -1.0 : 0.0) * (1.0 - t) / (1.0 + t);
        out[1] = 2.0 * g;
        break;
    case CENS_RIGHT:
        out[0] = F;
        out[1] = g;
        break;
    default:  // left: -1/(1 + e^z)
        out[0] = -(z >= 0.0 ? t / (1.0 + t) : 1.0 / (1.0 + t));
        out[1] = g;
        break;
    }
    return 0;
}

// -------------------------------------------------------------- normal

int znormnll(int kind, const double *resid, const double *parm, double *out)
{
    if (kind == CENS_INTERVAL) return zsdinterval(znormnll, znormder, resid, parm, out, false);
    if (!zknown(kind)) return 1;
    double z = resid[0];
    if (kind == CENS_EXACT) {
        out[0] = z * z / 2.0 + LNSQRT2PI;
        return 0;
    }
    double lc, ls;
    if (znormlog(z, &lc, &ls, nullptr)) return 1;
    out[0] = kind == CENS_RIGHT ? -ls : -lc;
    return 0;
}

int znormder(int kind, const double *resid, const double *parm, double *out)
{
    if (kind == CENS_INTERVAL) return zsdinterval(znormnll, znormder, resid, parm, out, true);
    if (!zknown(kind)) return 1;
    double z = resid[0];
    if (kind == CENS_EXACT) {
        out[0] = z;
        out[1] = 1.0;
        return 0;
    }
    double lc, ls, lphi;
    if (znormlog(z, &lc, &ls, &lphi)) return 1;
    double r;
    // Deep in the tail the bracket lambda - z (kappa - z) comes from the
    // Mills ratio's continued fraction instead of a cancelling difference.
    if (kind == CENS_RIGHT) {
        if (zsdratio(lphi, ls, &r)) return 1;   // lambda = phi / (1 - Phi)
        out[0] = r;
        out[1] = r * (z >= 5.0 ? zmillsgap(z) : r - z);
    } else {
        if (zsdratio(lphi, lc, &r)) return 1;   // kappa = -phi / Phi
        out[0] = -r;
        out[1] = -r * (z <= -5.0 ? -zmillsgap(-z) : -r - z);
    }
    return 0;
}

// -------------------------------------------------------------- generalized gamma

void zgamparm(double q, double *parm)
{
    for (int k = 0; k < SDP_N; ++k) parm[k] = 0.0;
    if (q == 0.0 || !std::isfinite(q)) return;
    double a = 1.0 / (q * q);
    parm[SDP_Q] = q;
    parm[SDP_A] = a;
    parm[SDP_LGAM] = zlgamma(a);
    parm[SDP_CONST] = -std::log(std::fabs(q)) - a * std::log(a) + parm[SDP_LGAM] + a;
}

int zgamtail(double z, const double *parm, int deriv, int small, double *out)
{
    double q = parm[SDP_Q];
    if (small) {
        double B = q * z;
        double b = z + q / 3.0 + q * z * z * (1.0 + B / 9.0) / 6.0;
        double b1 = 1.0 + B * (1.0 + B / 6.0) / 3.0;      // db/dz
        double b2 = q * (1.0 + B / 3.0) / 3.0;            // d2b/dz2
        double lc, ls, lphi;
        if (znormlog(b, &lc, &ls, &lphi)) return -1;
        if (b > 0.0) {  // the upper tail Phi(-b) is the smaller
            out[0] = ls;
            if (deriv) {
                double lam;
                if (zsdratio(lphi, ls, &lam)) return -1;
                out[1] = -lam * b1;
                out[2] = -(lam * (lam - b) * b1 * b1 + lam * b2);
            }
            return 0;
        }
        out[0] = lc;
        if (deriv) {
            double mu;
            if (zsdratio(lphi, lc, &mu)) return -1;
            out[1] = mu * b1;
            out[2] = -mu * (mu + b) * b1 * b1 + mu * b2;
        }
        return 1;
    }
    double a = parm[SDP_A];
    if (!(a > 0.0) || q == 0.0) return -1;
    double lx = std::log(a) + q * z;
    if (lx > 709.782712893384) {
        // x beyond the double range: the upper gamma tail is 0 (log -inf).
        out[0] = -HUGE_VAL;
        if (deriv) out[1] = out[2] = -HUGE_VAL;
        return q > 0.0 ? 0 : 1;
    }
    double x = zexp(lx);
    double lpre = a * lx - x - parm[SDP_LGAM];    // log(x^a e^-x / Gamma(a))
    double l;
    int lower;
    if (x <= 0.0) {
        l = -HUGE_VAL;
        lower = 1;
    } else if (zlgamtail(a, lx, x, lpre, &l, &lower)) {
        return -1;
    }
    double t[3] = {l, 0.0, 0.0};
    if (deriv && l > -HUGE_VAL) {
        double r = zexp(lpre - l);
        if (lower) {  // P: d log P / dz = q h / P
            t[1] = q * r;
            t[2] = q * q * r * (a - x - r);
        } else {      // Q: d log Q / dz = -q h / Q
            t[1] = -q * r;
            t[2] = -q * q * r * (a - x + r);
        }
    }
    // The smaller of the two gamma tails.
    if (l > -0.6931471805599453) {
        double o[3];
        zgamother(t, deriv, o);
        t[0] = o[0];
        t[1] = o[1];
        t[2] = o[2];
        lower = !lower;
    }
    out[0] = t[0];
    if (deriv) {
        out[1] = t[1];
        out[2] = t[2];
    }
    // W's lower tail F(z) is the gamma's lower tail for q > 0, its upper one for q < 0.
    bool wlower = q > 0.0 ? lower != 0 : lower == 0;
    return wlower ? 1 : 0;
}

namespace {

// log S(z) (want 0) or log F(z) (want 1) of the generalized gamma, with derivatives.
int zgamlog(double z, const double *parm, int deriv, int want, double *o)
{
    double t[3] = {0.0, 0.0, 0.0};
    int small = std::fabs(parm[SDP_Q]) <= GAM_SMALL;
    int r = zgamtail(z, parm, deriv, small, t);
    if (r < 0) return 1;
    if (r == want) {
        o[0] = t[0];
        o[1] = t[1];
        o[2] = t[2];
    } else {
        zgamother(t, deriv, o);
    }
    return 0;
}

}  // namespace

int zgamnll(int kind, const double *resid, const double *parm, double *out)
{
    if (kind == CENS_INTERVAL) return zsdinterval(zgamnll, zgamder, resid, parm, out, false);
    if (!zknown(kind)) return 1;
    double q = parm[SDP_Q], z = resid[0];
    if (kind == CENS_EXACT) {
        double d = q * z;
        if (std::fabs(q) <= GAM_SMALL) {
            out[0] = q * q / 12.0 + LNSQRT2PI + z * z / 2.0 * (1.0 + d * (1.0 + d / 4.0) / 3.0);
            return 0;
        }
        if (d >= EXTV_NLLMAX) return 1;
        out[0] = parm[SDP_CONST] - (1.0 + d - zexp(d)) * parm[SDP_A];
        return 0;
    }
    double o[3];
    if (zgamlog(z, parm, 0, kind == CENS_LEFT ? 1 : 0, o)) return 1;
    out[0] = -o[0];
    return 0;
}

int zgamder(int kind, const double *resid, const double *parm, double *out)
{
    for (int k = 0; k < 9; ++k) out[k] = 0.0;
    if (kind == CENS_INTERVAL) return zsdinterval(zgamnll, zgamder, resid, parm, out, true);
    if (!zknown(kind)) return 1;
    double q = parm[SDP_Q], z = resid[0];
    bool small = std::fabs(q) <= GAM_SMALL;
    if (kind == CENS_EXACT) {
        double v = q * z;
        if (small) {
            out[0] = z * (1.0 + v * (0.5 + v / 6.0));
            out[1] = 1.0 + v * (1.0 + v / 2.0);
            return 0;
        }
        if (v >= EXTV_DERMAX) return 1;
        out[0] = zexpm1(v) / q;
        out[1] = zexp(v);
        return 0;
    }
    if (small) {
        // Normal approximation in b; lambda from log phi(b) and the tail.
        double B = q * z;
        double c = 1.0 + B * (1.0 + B / 6.0) / 3.0;
        double w = q / 3.0 + z + z * B * (B / 9.0 + 1.0) / 6.0;
        double lf = -w * w / 2.0 - LNSQRT2PI;
        double o[3];
        if (zgamlog(z, parm, 0, kind == CENS_LEFT ? 1 : 0, o)) return 1;
        double lam;
        if (zsdratio(lf, o[0], &lam)) return 1;
        if (kind == CENS_LEFT) lam = -lam;
        // w - lambda deep in the tail from the Mills ratio, as for the normal.
        double gap = w - lam;
        if (kind == CENS_RIGHT && w >= 5.0) gap = -zmillsgap(w);
        if (kind == CENS_LEFT && w <= -5.0) gap = zmillsgap(-w);
        out[0] = lam * c;
        out[1] = lam * (q * (1.0 + B / 3.0) / 3.0 - c * c * gap);
        return 0;
    }
    double o[3];
    if (zgamlog(z, parm, 1, kind == CENS_LEFT ? 1 : 0, o)) return 1;
    if (!std::isfinite(o[1]) || !std::isfinite(o[2])) return 1;
    out[0] = -o[1];
    out[1] = -o[2];
    return 0;
}

int zdistpair(int dist, SurvDistFn *nll, SurvDistFn *der)
{
    switch (dist) {
    case 1: *nll = zgamnll; *der = zgamder; break;
    case 2: *nll = znormnll; *der = znormder; break;
    case 3: *nll = zlogisnll; *der = zlogisder; break;
    default: *nll = zextvnll; *der = zextvder; break;
    }
    return 0;
}
