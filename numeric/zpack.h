// Packed symmetric matrices and small vector kernels.
//
// A symmetric n x n matrix is kept as its lower triangle packed by rows:
// element (i, j) sits at min(i, j) + max(i, j)(max(i, j) + 1)/2, row i fills
// positions i(i + 1)/2 .. i(i + 1)/2 + i, the whole matrix n(n + 1)/2 values.
//
// The hot kernels exist for AVX and for SSE2 and are picked once from the
// processor's features. Both variants add in one fixed order (the "lane
// order" below), which depends only on the lengths, never on addresses, so
// they give the same bits; the build has contraction off (no FMA anywhere).
//
// Lane order of a sum of n terms p_0 .. p_{n-1} (zdot, the dot products
// inside zsymquad, the sum of squares inside znrm2):
//   1. the first 8*floor(n/8) terms go to eight partial sums, term k to
//      partial k mod 8, each starting from +0 and added in index order;
//   2. s = ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7));
//   3. the rest in blocks of 4, 2 and 1: s += (q0 + q2) + (q1 + q3) for
//      four terms left, s += q0 + q1 for two, s += q0 for one.
#pragma once
#include <cstdint>

// Position of element (i, j) (0-based, either order) in the packed layout.
// Valid for max(i, j) < 46341 (the position must fit an int).
int zpackidx(int i, int j);

// Dot product sum_k x_k y_k of n values in lane order; 0 for n <= 0.
// NaN or infinities propagate by the usual rules.
double zdot(const double *x, const double *y, int n);

// y_k = a x_k for k < n (nothing for n <= 0); y may be x.
void zvscale(double *y, const double *x, int n, double a);

// C = A B, all row-major: A is nra x nca, B is nca x ncb, C is nra x ncb.
// C[i][j] = sum over k of A[i][k] B[k][j], added for k = 0, 1, ... in order
// starting from +0 (nca <= 0 gives zeros). C must not overlap A or B.
// Nothing is done when nra or ncb is 0 or less.
void zmatmul(double *C, const double *A, const double *B, int nra, int nca, int ncb);

// Quadratic forms with the packed symmetric n x n matrix A.
//   X    k vectors of n values one after another (x_0, x_1, ...)
//   out  packed k x k result: element (i, l), l <= i, receives x_l' A x_i;
//        for k = 1 that is out[0] = x' A x
//   work n doubles of scratch; on return it holds A x_{k-1}
//   accum 0: store the values; non-zero: add them to what out holds
// work = A x_i is formed row by row: work[r] = (row r of the triangle) . x
// in lane order, then each later row r' adds A(r', r) x_{r'} in order.
// Nothing is done for k <= 0; n <= 0 gives zero forms.
void zsymquad(const double *A, int n, const double *X, int k, double *out, double *work, int accum);

// Row n of a Cholesky factor. L holds rows 0 .. n-1 of the packed lower
// factor followed by row n of the matrix itself (n + 1 values at n(n+1)/2),
// which is replaced in place by
//   l_{n,i} = (a_{n,i} - sum_{k<i} l_{i,k} l_{n,k}) / l_{i,i}, or 0 when l_{i,i} = 0,
//   l_{n,n} = sqrt(a_{n,n} - sum_{k<n} l_{n,k}^2), or 0 when that difference
//             is at most tol.
// Sums are zdot. Returns 1 when the new pivot is kept (l_{n,n} set from the
// square root), 0 when it was set to 0; a NaN difference gives l_{n,n} NaN
// and 1. The off-diagonal values of a row with a dropped pivot are kept.
int zcholrow(int n, double *L, double tol);

// Rank-one update A <- A + w v v' of the packed lower triangle of order n.
// Row i gets zaxpyrow (in place) with factor w v_i over v_0 .. v_i; rows
// with v_i = 0 are skipped. Returns 0 and changes nothing when w is 0, when
// w or any v_i has its top 16 bits all ones (zanymiss: the missing value and
// every negative NaN with the top mantissa bits set); otherwise 1 (also for
// n <= 0). A positive NaN or an infinity is not treated as missing.
int zsymrk1(const double *v, int n, double w, double *A);

// y = y0 + a x over n elements (nothing for n <= 0). y and y0 are either the
// same array or do not overlap.
//   out of place: a = 0 copies y0 into y, else y_k = a x_k + y0_k;
//   in place: a = 0 changes nothing; n = 1 or 2 inline (y_k += a x_k);
//   otherwise BLAS daxpy with every flag cleared before the call and the
//   first of overflow, division by zero, invalid operation raised after it
//   through zraise (then all flags are cleared).
void zaxpyrow(double *y, const double *y0, const double *x, int n, double a);

// |x_k| of the element that BLAS idamax (n, x, 1) picks (the first of the
// largest); 0 for n <= 0. NaN handling is that of the BLAS.
double zamax(const double *x, int n);

// Largest |x_{k*stride}| for k < n, starting from |x_0| and taking a later
// element only when strictly larger (a NaN is never taken after x_0);
// 0 for n <= 0, and then x is not read.
double zamaxinc(const double *x, int stride, int n);

// Euclidean norm of x_0, x_stride, ..., x_{(n-1)stride}, scaled by the
// largest magnitude m (zamax for stride 1, else zamaxinc): with d = sqrt(m)
// when m > 1, else d = m, an element adds 0 when |x_k| + d == d, else with
// t = x_k / m it adds 0 when 1 + t == 1, else t^2 (sum in lane order); the
// norm is m sqrt(sum). m = 0 (or n <= 0) gives 0; an infinite m gives +inf;
// a NaN element gives NaN.
double znrm2(int n, int stride, const double *x);

// ------------------------------------------------------------------ variants
// The per-processor kernels. Each entry has exactly the meaning of the
// public routine of the same name; the public routines call the table of
// the running processor.
enum ZPACKVAR : int {
    ZPV_AUTO = 0,  // the variant chosen for this processor
    ZPV_SSE2 = 1,  // SSE2 (every x86-64 processor)
    ZPV_AVX  = 2,  // AVX, 256-bit, no FMA
};

struct ZPackKern {
    const char *name;  // "sse2" or "avx"
    double (*dot)(const double *x, const double *y, int n);
    void (*vscale)(double *y, const double *x, int n, double a);
    void (*matmul)(double *C, const double *A, const double *B, int nra, int nca, int ncb);
    void (*symquad)(const double *A, int n, const double *X, int k, double *out, double *work, int accum);
    void (*axpyrow)(double *y, const double *y0, const double *x, int n, double a);
    double (*nrm2)(int n, int stride, const double *x);
};

// Kernel table of a variant (ZPACKVAR); null when the processor or the
// operating system cannot run it. ZPV_AUTO never gives null.
const ZPackKern *zpackkern(int variant);

// Shared pieces the variants call (built without AVX, in zpack.cpp).
void zaxpyinpl(double *y, const double *x, int n, double a);  // in-place branch of zaxpyrow
double znrm2str(const double *x, int stride, int n, double m, double d);  // strided sum of squares, lane order
extern const ZPackKern zpk_sse2;  // zpack_sse2.cpp
extern const ZPackKern zpk_avx;   // zpack_avx.cpp
