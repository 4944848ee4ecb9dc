// AVX variant of the packed-matrix kernels (zpack.h), built with -mavx and
// without FMA. Sums follow the lane order of zpack.h with two 4-wide
// partial sums (s0..s3) (s4..s7), which the SSE2 variant reproduces with
// four 2-wide ones, so both give the same bits. Loads are unaligned so that
// the order never depends on where the arrays start.
//
// Only intrinsics and static functions here: an inline function shared with
// another file could be kept by the linker in its AVX form and then run on a
// processor without AVX.
#include "numeric/zpack.h"
#include <immintrin.h>

namespace {

constexpr double ZDBLMAX = 1.7976931348623157e308;

// (w0 + w1) of the pair w
inline double hadd2(__m128d w) { return _mm_cvtsd_f64(_mm_add_sd(w, _mm_unpackhi_pd(w, w))); }

// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)) for a0 = s0..s3, a1 = s4..s7
inline double hsum8(__m256d a0, __m256d a1)
{
    __m256d u = _mm256_add_pd(a0, a1);
    return hadd2(_mm_add_pd(_mm256_castpd256_pd128(u), _mm256_extractf128_pd(u, 1)));
}

// (q0 + q2) + (q1 + q3)
inline double hsum4(__m256d q)
{
    return hadd2(_mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1)));
}

double dot(const double *x, const double *y, int n)
{
    __m256d a0 = _mm256_setzero_pd(), a1 = a0;
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k)));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(x + k + 4), _mm256_loadu_pd(y + k + 4)));
    }
    double r = hsum8(a0, a1);
    if (k + 4 <= n) {
        r += hsum4(_mm256_mul_pd(_mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k)));
        k += 4;
    }
    if (k + 2 <= n) {
        r += x[k] * y[k] + x[k + 1] * y[k + 1];
        k += 2;
    }
    if (k < n) r += x[k] * y[k];
    return r;
}

void vscale(double *y, const double *x, int n, double a)
{
    __m256d va = _mm256_set1_pd(a);
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        __m256d v0 = _mm256_mul_pd(va, _mm256_loadu_pd(x + k));
        __m256d v1 = _mm256_mul_pd(va, _mm256_loadu_pd(x + k + 4));
        __m256d v2 = _mm256_mul_pd(va, _mm256_loadu_pd(x + k + 8));
        __m256d v3 = _mm256_mul_pd(va, _mm256_loadu_pd(x + k + 12));
        _mm256_storeu_pd(y + k, v0);
        _mm256_storeu_pd(y + k + 4, v1);
        _mm256_storeu_pd(y + k + 8, v2);
        _mm256_storeu_pd(y + k + 12, v3);
    }
    for (; k + 4 <= n; k += 4) _mm256_storeu_pd(y + k, _mm256_mul_pd(va, _mm256_loadu_pd(x + k)));
    for (; k < n; k++) y[k] = a * x[k];
}

void matmul(double *C, const double *A, const double *B, int nra, int nca, int ncb)
{
    if (nra <= 0 || ncb <= 0) return;
    for (int i = 0; i < nra; i++) {
        const double *arow = A + (long long)i * nca;
        double *crow = C + (long long)i * ncb;
        int j = 0;
        for (; j + 16 <= ncb; j += 16) {
            __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
            const double *pb = B + j;
            for (int k = 0; k < nca; k++, pb += ncb) {
                __m256d a = _mm256_set1_pd(arow[k]);
                c0 = _mm256_add_pd(c0, _mm256_mul_pd(a, _mm256_loadu_pd(pb)));
                c1 = _mm256_add_pd(c1, _mm256_mul_pd(a, _mm256_loadu_pd(pb + 4)));
                c2 = _mm256_add_pd(c2, _mm256_mul_pd(a, _mm256_loadu_pd(pb + 8)));
                c3 = _mm256_add_pd(c3, _mm256_mul_pd(a, _mm256_loadu_pd(pb + 12)));
            }
            _mm256_storeu_pd(crow + j, c0);
            _mm256_storeu_pd(crow + j + 4, c1);
            _mm256_storeu_pd(crow + j + 8, c2);
            _mm256_storeu_pd(crow + j + 12, c3);
        }
        for (; j + 8 <= ncb; j += 8) {
            __m256d c0 = _mm256_setzero_pd(), c1 = c0;
            const double *pb = B + j;
            for (int k = 0; k < nca; k++, pb += ncb) {
                __m256d a = _mm256_set1_pd(arow[k]);
                c0 = _mm256_add_pd(c0, _mm256_mul_pd(a, _mm256_loadu_pd(pb)));
                c1 = _mm256_add_pd(c1, _mm256_mul_pd(a, _mm256_loadu_pd(pb + 4)));
            }
            _mm256_storeu_pd(crow + j, c0);
            _mm256_storeu_pd(crow + j + 4, c1);
        }
        for (; j + 4 <= ncb; j += 4) {
            __m256d c0 = _mm256_setzero_pd();
            const double *pb = B + j;
            for (int k = 0; k < nca; k++, pb += ncb)
                c0 = _mm256_add_pd(c0, _mm256_mul_pd(_mm256_set1_pd(arow[k]), _mm256_loadu_pd(pb)));
            _mm256_storeu_pd(crow + j, c0);
        }
        for (; j < ncb; j++) {
            double c = 0.0;
            const double *pb = B + j;
            for (int k = 0; k < nca; k++, pb += ncb) c += arow[k] * *pb;
            crow[j] = c;
        }
    }
}

// work[0 .. n-1] += a p[0 .. n-1], element by element.
void addrow(double *work, const double *p, int n, double a)
{
    __m256d va = _mm256_set1_pd(a);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256d w0 = _mm256_add_pd(_mm256_loadu_pd(work + k), _mm256_mul_pd(_mm256_loadu_pd(p + k), va));
        __m256d w1 = _mm256_add_pd(_mm256_loadu_pd(work + k + 4), _mm256_mul_pd(_mm256_loadu_pd(p + k + 4), va));
        _mm256_storeu_pd(work + k, w0);
        _mm256_storeu_pd(work + k + 4, w1);
    }
    for (; k < n; k++) work[k] += p[k] * a;
}

void symquad(const double *A, int n, const double *X, int k, double *out, double *work, int accum)
{
    double *pout = out;
    for (int i = 0; i < k; i++) {
        const double *xi = X + (long long)i * n;
        const double *prow = A;
        for (int r = 0; r < n; r++) {
            addrow(work, prow, r, xi[r]);  // the upper part of column r
            work[r] = dot(prow, xi, r + 1);
            prow += r + 1;
        }
        for (int l = 0; l <= i; l++, pout++) {
            double v = dot(X + (long long)l * n, work, n);
            *pout = accum ? *pout + v : v;
        }
    }
}

void axpyrow(double *y, const double *y0, const double *x, int n, double a)
{
    if (n <= 0) return;
    if (y == y0) {
        zaxpyinpl(y, x, n, a);
        return;
    }
    int k = 0;
    if (a == 0) {
        for (; k + 4 <= n; k += 4) _mm256_storeu_pd(y + k, _mm256_loadu_pd(y0 + k));
        for (; k < n; k++) y[k] = y0[k];
        return;
    }
    __m256d va = _mm256_set1_pd(a);
    for (; k + 8 <= n; k += 8) {
        __m256d v0 = _mm256_add_pd(_mm256_mul_pd(va, _mm256_loadu_pd(x + k)), _mm256_loadu_pd(y0 + k));
        __m256d v1 = _mm256_add_pd(_mm256_mul_pd(va, _mm256_loadu_pd(x + k + 4)), _mm256_loadu_pd(y0 + k + 4));
        _mm256_storeu_pd(y + k, v0);
        _mm256_storeu_pd(y + k + 4, v1);
    }
    for (; k < n; k++) y[k] = a * x[k] + y0[k];
}

// One element's share of the sum of squares (zpack.h, znrm2).
inline double nrm2term(double v, double m, double d)
{
    if (__builtin_fabs(v) + d == d) return 0.0;
    double t = v / m;
    return 1.0 + t == 1.0 ? 0.0 : t * t;
}

// The same share for four elements at once (ordered, non-signalling
// compares: a NaN element is never zeroed, as in the scalar form).
inline __m256d nrm2term4(__m256d v, __m256d vm, __m256d vd)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d e = _mm256_cmp_pd(_mm256_add_pd(_mm256_andnot_pd(sign, v), vd), vd, _CMP_EQ_OQ);
    __m256d t = _mm256_div_pd(v, vm);
    e = _mm256_or_pd(e, _mm256_cmp_pd(_mm256_add_pd(one, t), one, _CMP_EQ_OQ));
    return _mm256_andnot_pd(e, _mm256_mul_pd(t, t));
}

double nrm2sum(const double *x, int n, double m, double d)
{
    __m256d vm = _mm256_set1_pd(m), vd = _mm256_set1_pd(d);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0;
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        a0 = _mm256_add_pd(a0, nrm2term4(_mm256_loadu_pd(x + k), vm, vd));
        a1 = _mm256_add_pd(a1, nrm2term4(_mm256_loadu_pd(x + k + 4), vm, vd));
    }
    double r = hsum8(a0, a1);
    if (k + 4 <= n) {
        r += hsum4(nrm2term4(_mm256_loadu_pd(x + k), vm, vd));
        k += 4;
    }
    if (k + 2 <= n) {
        double q0 = nrm2term(x[k], m, d), q1 = nrm2term(x[k + 1], m, d);
        r += q0 + q1;
        k += 2;
    }
    if (k < n) r += nrm2term(x[k], m, d);
    return r;
}

double nrm2(int n, int stride, const double *x)
{
    double m = stride == 1 ? zamax(x, n) : zamaxinc(x, stride, n);
    if (m == 0) return 0.0;
    if (m > ZDBLMAX) return m;  // an infinite element: the norm is infinite
    double d = m > 1 ? __builtin_sqrt(m) : m;
    double s = stride == 1 ? nrm2sum(x, n, m, d) : znrm2str(x, stride, n, m, d);
    return m * __builtin_sqrt(s);
}

}  // namespace

const ZPackKern zpk_avx = {"avx", dot, vscale, matmul, symquad, axpyrow, nrm2};
