// Elementary functions (see zelem.h). The non-integer power follows the
// extra-precision method of fdlibm 5.3's pow: log2 a as a 21-bit head plus a
// tail, the product with b split the same way, then 2^z by a rational.
// Every operation below is one binary64 rounding in the order written; the
// build has contraction off, which this code relies on.
#include "numeric/zelem.h"
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include "base/znumutil.h"
#include "base/zraise.h"

namespace {

// High word (signed), low word (unsigned) and assembly of a double.
inline int32_t hiw(double x) { return int32_t(uint32_t(std::bit_cast<uint64_t>(x) >> 32)); }
inline uint32_t low(double x) { return uint32_t(std::bit_cast<uint64_t>(x)); }
inline double mkd(int32_t h, uint32_t l) { return std::bit_cast<double>((uint64_t(uint32_t(h)) << 32) | l); }
// x with its low word cleared (x truncated to 21 significant bits).
inline double clrlo(double x) { return mkd(hiw(x), 0); }

// Constants of the log2 / exp2 method, given by bit pattern.
inline double cbits(uint64_t u) { return std::bit_cast<double>(u); }
const double bp[2] = {1.0, 1.5};
const double dp_h[2] = {0.0, cbits(0x3FE2B80340000000ull)};  // head of log2(1.5)
const double dp_l[2] = {0.0, cbits(0x3E4CFDEB43CFD006ull)};  // log2(1.5) - head
const double two53 = cbits(0x4340000000000000ull);
const double L1 = cbits(0x3FE3333333333303ull);
const double L2 = cbits(0x3FDB6DB6DB6FABFFull);
const double L3 = cbits(0x3FD55555518F264Dull);
const double L4 = cbits(0x3FD17460A91D4101ull);
const double L5 = cbits(0x3FCD864A93C9DB65ull);
const double L6 = cbits(0x3FCA7E284A454EEFull);
const double P1 = cbits(0x3FC555555555553Eull);
const double P2 = cbits(0xBF66C16C16BEBD93ull);
const double P3 = cbits(0x3F11566AAF25DE2Cull);
const double P4 = cbits(0xBEBBBD41C5D26BF1ull);
const double P5 = cbits(0x3E66376972BEA4D0ull);
const double lg2 = cbits(0x3FE62E42FEFA39EFull);
const double lg2_h = cbits(0x3FE62E4300000000ull);
const double lg2_l = cbits(0xBE205C610CA86C39ull);
const double ovt = cbits(0x3C971547652B82FEull);  // 2^-54 / ln 2
const double cp = cbits(0x3FEEC709DC3A03FDull);   // 2 / (3 ln 2)
const double cp_h = cbits(0x3FEEC709E0000000ull);
const double cp_l = cbits(0xBE3E2FE0145B01F5ull);

enum PWR { PWR_OK, PWR_OVER, PWR_UNDER };

// a^b for finite a > 0 (subnormal allowed), a != 1, and a non-integer b with
// |b| < 2^31 (so the huge-b branch of the method is never needed).
// Returns PWR_OVER or PWR_UNDER when the result leaves the range, else PWR_OK
// with the power in *pr.
PWR powlog2(double a, double b, double *pr)
{
    // log2 a = t1 + t2, t1 with 21 significant bits.
    double ax = a;
    int32_t n = 0;
    int32_t ix = hiw(ax);
    if (ix < 0x00100000) { ax *= two53; n -= 53; ix = hiw(ax); }
    n += (ix >> 20) - 0x3FF;
    int32_t j = ix & 0x000FFFFF;
    ix = j | 0x3FF00000;
    int k;
    if (j <= 0x3988E) k = 0;
    else if (j < 0xBB67A) k = 1;
    else { k = 0; n += 1; ix -= 0x00100000; }
    ax = mkd(ix, low(ax));

    double u = ax - bp[k];
    double v = 1.0 / (ax + bp[k]);
    double ss = u * v;
    double s_h = clrlo(ss);
    double t_h = mkd(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18), 0);
    double t_l = ax - (t_h - bp[k]);
    double s_l = v * ((u - s_h * t_h) - s_h * t_l);
    double s2 = ss * ss;
    double r = s2 * s2 * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
    r += s_l * (s_h + ss);
    s2 = s_h * s_h;
    t_h = clrlo((3.0 + s2) + r);
    t_l = r - ((t_h - 3.0) - s2);
    u = s_h * t_h;
    v = s_l * t_h + t_l * ss;
    double p_h = clrlo(u + v);
    double p_l = v - (p_h - u);
    double z_h = cp_h * p_h;
    double z_l = (cp_l * p_h + p_l * cp) + dp_l[k];
    double tn = double(n);
    double t1 = clrlo(((z_h + z_l) + dp_h[k]) + tn);
    double t2 = z_l - (((t1 - tn) - dp_h[k]) - z_h);

    // z = b * log2 a = p_h + p_l; p_h exact.
    double y1 = clrlo(b);
    p_l = (b - y1) * t1 + b * t2;
    p_h = y1 * t1;
    double z = p_l + p_h;
    int32_t jz = hiw(z);
    uint32_t iz = low(z);
    if (jz >= 0x40900000) {                                    // z >= 1024
        if (((uint32_t(jz) - 0x40900000u) | iz) != 0) return PWR_OVER;
        if (p_l + ovt > z - p_h) return PWR_OVER;
    } else if ((jz & 0x7FFFFFFF) >= 0x4090CC00) {              // z <= -1075
        if (((uint32_t(jz) - 0xC090CC00u) | iz) != 0) return PWR_UNDER;
        if (p_l <= z - p_h) return PWR_UNDER;
    }

    // 2^z: remove the nearest integer m, then e^((p_h + p_l) ln 2).
    int32_t i = jz & 0x7FFFFFFF;
    int32_t e = (i >> 20) - 0x3FF;
    int32_t m = 0;
    if (i > 0x3FE00000) {
        m = jz + (0x00100000 >> (e + 1));
        e = ((m & 0x7FFFFFFF) >> 20) - 0x3FF;
        double t = mkd(m & ~(0x000FFFFF >> e), 0);
        m = ((m & 0x000FFFFF) | 0x00100000) >> (20 - e);
        if (jz < 0) m = -m;
        p_h -= t;
    }
    double t = clrlo(p_l + p_h);
    u = t * lg2_h;
    v = (p_l - (t - p_h)) * lg2 + t * lg2_l;
    z = u + v;
    double w = v - (z - u);
    t = z * z;
    double c = z - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    r = (z * c) / (c - 2.0) - (w + z * w);
    z = 1.0 - (r - z);
    int32_t jr = int32_t(uint32_t(hiw(z)) + (uint32_t(m) << 20));  // two's complement wrap
    if ((jr >> 20) <= 0) z = std::ldexp(z, int(m));  // subnormal: one rounding
    else z = mkd(jr, low(z));
    *pr = z;
    return PWR_OK;
}

}  // namespace

double zexp(double x)
{
    if (std::isnan(x)) return x;
    if (x > 709.78271289339) {
        zraise(XC_FLT_OVERFLOW);
        // The reduction below would overflow in the scaling to +inf; give it
        // directly (for large x the integer conversion would be undefined).
        return HUGE_VAL;
    }
    if (x < -708.3964185) return 0.0;
    if (std::fabs(x) < 2.710505e-20) return 1.0;
    int n = int(std::fabs(x) * 1.4426950408889634 + 0.5);  // |x|/ln2 < 1025: fits
    if (x < 0.0) n = -n;
    double r = x - double(n) * 0.6931471805599453;
    double z = r * r;
    double p = r * ((1.6520330026827912e-05 * z + 0.006943600015117929) * z + 0.25);
    double q = (0.0004958628849054413 * z + 0.05555386669690012) * z + 0.5;
    return zldexp(0.5 + p / (q - p), n + 1);
}

double zpow(double a, double b)
{
    if (a == 0.0) return b == 0.0 ? 1.0 : 0.0;
    if (std::isnan(a) || std::isnan(b)) return a + b;
    if (std::fabs(b) > 2147483647.0) {
        if (a < 0.0) { zraise(XC_NEGPOW); return DBL_MAX; }
        double t = std::log(a) * b;
        if (t > 709.782712893384) { zraise(XC_FLT_OVERFLOW); return DBL_MAX; }
        if (t < -708.3964185) return 0.0;
        return zexp(t);  // NaN for a = 1 and b infinite
    }
    int ib = int(b);  // |b| <= 2147483647: defined
    if (double(ib) == b) {
        if (ib == 0) return 1.0;
        double q = ib < 0 ? 1.0 / a : a;
        // |b| as unsigned: -2147483647 is the most negative value reaching here.
        unsigned mb = ib < 0 ? unsigned(-int64_t(ib)) : unsigned(ib);
        double p = 1.0;
        for (;;) {
            if (mb & 1u) p *= q;
            mb >>= 1;
            if (!mb) break;
            q *= q;  // not squared after the last bit: no spurious overflow
        }
        return p;
    }
    if (a < 0.0) { zraise(XC_NEGPOW); return DBL_MAX; }
    if (b == 0.5) return std::sqrt(a);
    if (std::isinf(a)) return b < 0.0 ? 0.0 : a;
    if (a == 1.0) return 1.0;
    double r;
    switch (powlog2(a, b, &r)) {
    case PWR_OVER: return zmissval();
    case PWR_UNDER: return 0.0;
    default: return r;
    }
}

double zexpm1(double x)
{
    if (std::fabs(x) > 0.01) return zexp(x) - 1.0;
    return x * (1.0 + x / 2.0 * (1.0 + x / 3.0 * (1.0 + x / 4.0 * (1.0 + x / 5.0 * (1.0 + x / 6.0)))));
}

double zlog1p(double x)
{
    if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
    double u = x / (1.0 + x / 2.0);
    double u2 = u * u;
    return u + u * u2 * (0.08333333333333427 - 0.0023812878804825234 * u2) / (1.0 - 0.178575454351365 * u2);
}
