// Packed symmetric matrices and vector kernels: the routines that need no
// vector variant, the BLAS wrappers and the choice of the variant (see
// zpack.h for the layout and the lane order of sums).
//
// This file is built without AVX: the variants call back into it for the
// BLAS path, and nothing here may be compiled for a processor feature that
// the running processor might lack.
#include "numeric/zpack.h"
#include "base/znumutil.h"
#include "base/zraise.h"
#include <cfenv>
#include <cmath>

extern "C" {
void daxpy_(const int *n, const double *a, const double *x, const int *incx, double *y, const int *incy);
int idamax_(const int *n, const double *x, const int *incx);
}

// The BLAS splits an axpy over threads above 10000 elements; flags raised
// on another thread would not be seen here, so long rows go in pieces.
static constexpr int ZAXPY_PIECE = 8192;

int zpackidx(int i, int j)
{
    int lo = i < j ? i : j;
    int hi = i < j ? j : i;
    return lo + (int)((long long)hi * (hi + 1) / 2);
}

// Lane order, written out for one pair of arrays (zpack.h).
double zdot(const double *x, const double *y, int n)
{
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int l = 0; l < 8; l++) s[l] += x[k + l] * y[k + l];
    double r = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
    if (k + 4 <= n) {
        r += (x[k] * y[k] + x[k + 2] * y[k + 2]) + (x[k + 1] * y[k + 1] + x[k + 3] * y[k + 3]);
        k += 4;
    }
    if (k + 2 <= n) {
        r += x[k] * y[k] + x[k + 1] * y[k + 1];
        k += 2;
    }
    if (k < n) r += x[k] * y[k];
    return r;
}

// The first call picks the table; the initialisation of a local static is
// safe when levelization threads get here first.
static const ZPackKern *zpackpick()
{
    static const ZPackKern *const kt = zpackkern(ZPV_AUTO);
    return kt;
}

const ZPackKern *zpackkern(int variant)
{
    __builtin_cpu_init();
    // The processor-feature test: AVX usable (the libgcc test includes the
    // operating system's saving of the 256-bit registers).
    bool bavx = __builtin_cpu_supports("avx");
    switch (variant) {
    case ZPV_SSE2: return &zpk_sse2;
    case ZPV_AVX: return bavx ? &zpk_avx : nullptr;
    default: return bavx ? &zpk_avx : &zpk_sse2;
    }
}

void zvscale(double *y, const double *x, int n, double a) { zpackpick()->vscale(y, x, n, a); }

void zmatmul(double *C, const double *A, const double *B, int nra, int nca, int ncb)
{
    zpackpick()->matmul(C, A, B, nra, nca, ncb);
}

void zsymquad(const double *A, int n, const double *X, int k, double *out, double *work, int accum)
{
    zpackpick()->symquad(A, n, X, k, out, work, accum);
}

void zaxpyrow(double *y, const double *y0, const double *x, int n, double a)
{
    zpackpick()->axpyrow(y, y0, x, n, a);
}

double znrm2(int n, int stride, const double *x) { return zpackpick()->nrm2(n, stride, x); }

int zcholrow(int n, double *L, double tol)
{
    double *prow = L + (long long)n * (n + 1) / 2;  // the new row
    const double *pi = L;                           // row i of the factor
    for (int i = 0; i < n; i++) {
        double lii = pi[i];
        prow[i] = lii == 0 ? 0.0 : (prow[i] - zdot(pi, prow, i)) / lii;
        pi += i + 1;
    }
    double dif = prow[n] - zdot(prow, prow, n);
    if (dif <= tol) {
        prow[n] = 0.0;
        return 0;
    }
    prow[n] = std::sqrt(dif);
    return 1;
}

int zsymrk1(const double *v, int n, double w, double *A)
{
    if (w == 0 || zanymiss(&w, 1) || zanymiss(v, n)) return 0;
    double *prow = A;
    for (int i = 0; i < n; i++) {
        if (v[i] != 0) zaxpyrow(prow, prow, v, i + 1, w * v[i]);
        prow += i + 1;
    }
    return 1;
}

void zaxpyinpl(double *y, const double *x, int n, double a)
{
    if (n <= 0 || a == 0) return;
    if (n == 1) {
        y[0] += a * x[0];
        return;
    }
    if (n == 2) {
        y[0] += a * x[0];
        y[1] += a * x[1];
        return;
    }
    // Every exception is masked on this platform; clear the flags, let the
    // BLAS run, and turn the first raised one into its exception.
    static const int one = 1;
    feclearexcept(FE_ALL_EXCEPT);
    for (int k = 0; k < n; k += ZAXPY_PIECE) {
        int m = n - k < ZAXPY_PIECE ? n - k : ZAXPY_PIECE;
        daxpy_(&m, &a, x + k, &one, y + k, &one);
    }
    zraiseflags();
}

double zamax(const double *x, int n)
{
    if (n <= 0) return 0.0;
    static const int one = 1;
    int k = idamax_(&n, x, &one);  // 1-based
    if (k < 1 || k > n) return 0.0;
    return std::fabs(x[k - 1]);
}

double zamaxinc(const double *x, int stride, int n)
{
    if (n <= 0) return 0.0;
    double m = std::fabs(x[0]);
    const double *p = x;
    for (int k = 1; k < n; k++) {
        p += stride;
        double a = std::fabs(*p);
        if (a > m) m = a;
    }
    return m;
}

// Sum of the squared scaled elements for a stride other than 1, in lane
// order; the contribution rule is that of znrm2.
double znrm2str(const double *x, int stride, int n, double m, double d)
{
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    auto term = [&](int k) {
        double v = x[(long long)k * stride];
        if (std::fabs(v) + d == d) return 0.0;
        double t = v / m;
        return 1.0 + t == 1.0 ? 0.0 : t * t;
    };
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int l = 0; l < 8; l++) s[l] += term(k + l);
    double r = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
    if (k + 4 <= n) {
        double q0 = term(k), q1 = term(k + 1), q2 = term(k + 2), q3 = term(k + 3);
        r += (q0 + q2) + (q1 + q3);
        k += 4;
    }
    if (k + 2 <= n) {
        double q0 = term(k), q1 = term(k + 1);
        r += q0 + q1;
        k += 2;
    }
    if (k < n) r += term(k);
    return r;
}
