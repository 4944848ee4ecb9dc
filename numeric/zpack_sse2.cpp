// SSE2 variant of the packed-matrix kernels (zpack.h). Sums follow the lane
// order of zpack.h with four 2-wide partial sums: (s0,s1) (s2,s3) (s4,s5)
// (s6,s7). Loads are unaligned so that the order never depends on where the
// arrays start. Element-wise kernels (scaling, axpy, the matrix product,
// whose every element adds its k terms in order) need no care.
//
// Only intrinsics and static functions here: nothing that the linker could
// share with the AVX file.
#include "numeric/zpack.h"
#include <emmintrin.h>

namespace {

// The largest finite double; nrm2 compares the maximum magnitude against it, so only an infinite
// maximum takes the early return.
constexpr double ZDBLMAX = 1.7976931348623157e308;

// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7))
inline double hsum8(__m128d a01, __m128d a23, __m128d a45, __m128d a67)
{
    // With a01 = (s0,s1), a23 = (s2,s3), a45 = (s4,s5) and a67 = (s6,s7), w becomes
    // ((s0+s4)+(s2+s6), (s1+s5)+(s3+s7)). The next line adds its high lane to the low one, giving
    // the bits of the AVX hsum8.
    __m128d w = _mm_add_pd(_mm_add_pd(a01, a45), _mm_add_pd(a23, a67));
    return _mm_cvtsd_f64(_mm_add_sd(w, _mm_unpackhi_pd(w, w)));
}

// (q0 + q2) + (q1 + q3) for the pairs (q0, q1), (q2, q3)
inline double hsum4(__m128d q01, __m128d q23)
{
    // w = (q0+q2, q1+q3); adding the high lane to the low gives the lane-order sum of a four-term
    // block.
    __m128d w = _mm_add_pd(q01, q23);
    return _mm_cvtsd_f64(_mm_add_sd(w, _mm_unpackhi_pd(w, w)));
}

double dot(const double *x, const double *y, int n)
{
    // Each register holds two of the eight partial sums (a0 = s0,s1 up to a3 = s6,s7), so term k
    // lands in partial k mod 8 as in the scalar zdot.
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(x + k), _mm_loadu_pd(y + k)));
        a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(x + k + 2), _mm_loadu_pd(y + k + 2)));
        a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(x + k + 4), _mm_loadu_pd(y + k + 4)));
        a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(x + k + 6), _mm_loadu_pd(y + k + 6)));
    }
    double r = hsum8(a0, a1, a2, a3);
    // The tail uses blocks of 4, 2 and 1. For n = 15, terms 0..7 go through the loop, 8..11 are
    // one block, 12..13 a pair and 14 is added alone.
    if (k + 4 <= n) {
        r += hsum4(_mm_mul_pd(_mm_loadu_pd(x + k), _mm_loadu_pd(y + k)),
                   _mm_mul_pd(_mm_loadu_pd(x + k + 2), _mm_loadu_pd(y + k + 2)));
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
    __m128d va = _mm_set1_pd(a);
    int k = 0;
    // Each output depends only on its own input, so any grouping gives the same bits. All four
    // loads come before the stores, so y may be x.
    for (; k + 8 <= n; k += 8) {
        __m128d v0 = _mm_mul_pd(va, _mm_loadu_pd(x + k));
        __m128d v1 = _mm_mul_pd(va, _mm_loadu_pd(x + k + 2));
        __m128d v2 = _mm_mul_pd(va, _mm_loadu_pd(x + k + 4));
        __m128d v3 = _mm_mul_pd(va, _mm_loadu_pd(x + k + 6));
        _mm_storeu_pd(y + k, v0);
        _mm_storeu_pd(y + k + 2, v1);
        _mm_storeu_pd(y + k + 4, v2);
        _mm_storeu_pd(y + k + 6, v3);
    }
    for (; k < n; k++) y[k] = a * x[k];
}

void matmul(double *C, const double *A, const double *B, int nra, int nca, int ncb)
{
    // When nca <= 0 the k loops are empty, and each C element is stored as +0.
    if (nra <= 0 || ncb <= 0) return;
    for (int i = 0; i < nra; i++) {
        const double *arow = A + (long long)i * nca;
        double *crow = C + (long long)i * ncb;
        int j = 0;
        // Each lane adds its k terms in order from +0, exactly like the scalar loop below. Column
        // blocks are 8, then 2, then 1; for ncb = 11 that is columns 0..7, 8..9 and 10.
        for (; j + 8 <= ncb; j += 8) {
            __m128d c0 = _mm_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
            const double *pb = B + j;
            for (int k = 0; k < nca; k++, pb += ncb) {
                __m128d a = _mm_set1_pd(arow[k]);
                c0 = _mm_add_pd(c0, _mm_mul_pd(a, _mm_loadu_pd(pb)));
                c1 = _mm_add_pd(c1, _mm_mul_pd(a, _mm_loadu_pd(pb + 2)));
                c2 = _mm_add_pd(c2, _mm_mul_pd(a, _mm_loadu_pd(pb + 4)));
                c3 = _mm_add_pd(c3, _mm_mul_pd(a, _mm_loadu_pd(pb + 6)));
            }
            _mm_storeu_pd(crow + j, c0);
            _mm_storeu_pd(crow + j + 2, c1);
            _mm_storeu_pd(crow + j + 4, c2);
            _mm_storeu_pd(crow + j + 6, c3);
        }
        for (; j + 2 <= ncb; j += 2) {
            __m128d c0 = _mm_setzero_pd();
            const double *pb = B + j;
            for (int k = 0; k < nca; k++, pb += ncb)
                c0 = _mm_add_pd(c0, _mm_mul_pd(_mm_set1_pd(arow[k]), _mm_loadu_pd(pb)));
            _mm_storeu_pd(crow + j, c0);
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
    __m128d va = _mm_set1_pd(a);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        __m128d w0 = _mm_add_pd(_mm_loadu_pd(work + k), _mm_mul_pd(_mm_loadu_pd(p + k), va));
        __m128d w1 = _mm_add_pd(_mm_loadu_pd(work + k + 2), _mm_mul_pd(_mm_loadu_pd(p + k + 2), va));
        _mm_storeu_pd(work + k, w0);
        _mm_storeu_pd(work + k + 2, w1);
    }
    for (; k < n; k++) work[k] += p[k] * a;
}

void symquad(const double *A, int n, const double *X, int k, double *out, double *work, int accum)
{
    // pout walks the packed k x k output row by row: for each i, the entries l = 0..i.
    double *pout = out;
    for (int i = 0; i < k; i++) {
        const double *xi = X + (long long)i * n;
        const double *prow = A;
        // Row r of the packed triangle holds A(r,0..r). addrow adds A(r,c) x_r to work[c] for c <
        // r, which by symmetry is column r above the diagonal; then work[r] starts from that row's
        // dot with x_0..x_r. Every work[c] is written before it is read, so work needs no zeroing.
        // For n = 2: work[0] = A00 x0, then work[0] += A10 x1 and work[1] = A10 x0 + A11 x1.
        for (int r = 0; r < n; r++) {
            addrow(work, prow, r, xi[r]);  // the upper part of column r
            work[r] = dot(prow, xi, r + 1);
            prow += r + 1;
        }
        // x_l' A x_i for each l <= i, as a lane-order dot with the finished work.
        for (int l = 0; l <= i; l++, pout++) {
            double v = dot(X + (long long)l * n, work, n);
            *pout = accum ? *pout + v : v;
        }
    }
}

void axpyrow(double *y, const double *y0, const double *x, int n, double a)
{
    // The in-place case goes to zaxpyinpl in zpack.cpp, which runs the BLAS and raises any flag it
    // left set.
    if (n <= 0) return;
    if (y == y0) {
        zaxpyinpl(y, x, n, a);
        return;
    }
    int k = 0;
    // Out of place with a = 0 only copies y0, so x is never read.
    if (a == 0) {
        for (; k + 2 <= n; k += 2) _mm_storeu_pd(y + k, _mm_loadu_pd(y0 + k));
        for (; k < n; k++) y[k] = y0[k];
        return;
    }
    __m128d va = _mm_set1_pd(a);
    // y_k = a x_k + y0_k, multiplied then added per element, four at a time.
    for (; k + 4 <= n; k += 4) {
        __m128d v0 = _mm_add_pd(_mm_mul_pd(va, _mm_loadu_pd(x + k)), _mm_loadu_pd(y0 + k));
        __m128d v1 = _mm_add_pd(_mm_mul_pd(va, _mm_loadu_pd(x + k + 2)), _mm_loadu_pd(y0 + k + 2));
        _mm_storeu_pd(y + k, v0);
        _mm_storeu_pd(y + k + 2, v1);
    }
    for (; k < n; k++) y[k] = a * x[k] + y0[k];
}

// One element's share of the sum of squares (zpack.h, znrm2).
inline double nrm2term(double v, double m, double d)
{
    // With m = 4 and d = 2, v = 1e-16 gives 2 + 1e-16 == 2 and adds 0. A larger v still adds 0
    // when t = v/m is too small to change 1.
    if (__builtin_fabs(v) + d == d) return 0.0;
    double t = v / m;
    return 1.0 + t == 1.0 ? 0.0 : t * t;
}

// The same share for two elements at once.
inline __m128d nrm2term2(__m128d v, __m128d vm, __m128d vd)
{
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d one = _mm_set1_pd(1.0);
    // The andnot with -0.0 clears the sign, giving |v|. cmpeq is ordered, so a NaN lane fails both
    // tests, and its NaN t*t survives the final andnot.
    __m128d e = _mm_cmpeq_pd(_mm_add_pd(_mm_andnot_pd(sign, v), vd), vd);
    __m128d t = _mm_div_pd(v, vm);
    e = _mm_or_pd(e, _mm_cmpeq_pd(_mm_add_pd(one, t), one));
    return _mm_andnot_pd(e, _mm_mul_pd(t, t));
}

double nrm2sum(const double *x, int n, double m, double d)
{
    __m128d vm = _mm_set1_pd(m), vd = _mm_set1_pd(d);
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    int k = 0;
    // This uses the same partial-sum layout as dot, so the AVX and SSE2 sums agree bit for bit.
    for (; k + 8 <= n; k += 8) {
        a0 = _mm_add_pd(a0, nrm2term2(_mm_loadu_pd(x + k), vm, vd));
        a1 = _mm_add_pd(a1, nrm2term2(_mm_loadu_pd(x + k + 2), vm, vd));
        a2 = _mm_add_pd(a2, nrm2term2(_mm_loadu_pd(x + k + 4), vm, vd));
        a3 = _mm_add_pd(a3, nrm2term2(_mm_loadu_pd(x + k + 6), vm, vd));
    }
    double r = hsum8(a0, a1, a2, a3);
    if (k + 4 <= n) {
        r += hsum4(nrm2term2(_mm_loadu_pd(x + k), vm, vd), nrm2term2(_mm_loadu_pd(x + k + 2), vm, vd));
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
    // A NaN m fails both tests below, and d, s and the result become NaN.
    double m = stride == 1 ? zamax(x, n) : zamaxinc(x, stride, n);
    if (m == 0) return 0.0;
    if (m > ZDBLMAX) return m;  // an infinite element: the norm is infinite
    double d = m > 1 ? __builtin_sqrt(m) : m;
    double s = stride == 1 ? nrm2sum(x, n, m, d) : znrm2str(x, stride, n, m, d);
    // For x = (3, 4): m = 4 and d = 2, so the terms are 0.5625 and 1, s = 1.5625 and the norm is 4
    // * 1.25 = 5.
    return m * __builtin_sqrt(s);
}

}  // namespace

// The initialiser order must follow the ZPackKern fields; zpackkern returns this table for
// ZPV_SSE2, and for ZPV_AUTO when AVX is not usable.
const ZPackKern zpk_sse2 = {"sse2", dot, vscale, matmul, symquad, axpyrow, nrm2};
