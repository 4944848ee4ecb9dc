// Parameterization codings of CLASS levels: the coded vector of a level under
// each PCODE (zlevcode), the coding matrix of the orthogonal codings
// (zcodemat) and the two-pass modified Gram-Schmidt that makes it (zqrmgs).
// In a full-rank design every crossed CLASS member of an effect is written as
// the coded vector of its level; non-full-rank designs use indicator columns.
// Hand-worked tables for every code are in tests/design/test_code.cpp.
#pragma once
#include <cstdint>

struct ClassVar;

// The parameterization of a CLASS variable (ClassVar.param). k is the number
// of coded columns (nlev - 1 in designs), a the scale factor, L the level
// index in level order, R the reference level.
enum PCODE : int32_t {
    PCODE_EFFECT = 0,   // L < R: v[L] = a; L = R: every v[j] = -a; L > R: v[L-1] = a
    PCODE_OEFF   = 1,   // a x row L of the coding matrix (orthogonal effect coding)
    PCODE_REF    = 2,   // L < R: v[L] = a; L = R: zeros; L > R: v[L-1] = a
    PCODE_OREF   = 3,   // orthogonal reference coding
    PCODE_POLY   = 4,   // v[j] = a x^(j+1), x the raw value (numeric) or L + 1 (character)
    PCODE_OPOLY  = 5,   // orthogonal polynomial coding
    PCODE_GLM    = 6,   // matrix of zero rows: zeros under full rank
    PCODE_ORD    = 7,   // thermometer: v[0 .. L-1] = a
    PCODE_OORD   = 8,   // orthogonal thermometer coding
    PCODE_BATH   = 9,   // b = a sqrt(1.5 n / (n^2 - 1)), n = k + 1: v[0 .. L-1] = b, the rest -b
    PCODE_OBATH  = 10,  // orthogonal form of code 9 (equals code 8)
};

// zlevcode: writes the k values of the coded vector of `level` of variable cv
// into v, scaled by a.
//   1. k <= 0 writes nothing.
//   2. Otherwise v[0 .. k-1] are all set: first to +0, then by the code.
//   3. Codes 0, 2, 4, 7, 9 are computed; every other code (1, 3, 5, 6, 8, 10
//      and unknown codes) reads row `level` of cv->codemat (row stride
//      nclasses - 1, at most k values read) times a. A null codemat gives
//      zeros (the result code 6 documents), as does a level >= nclasses.
//   4. The reference R is refidx when it lies in 0 .. k; REFLEV_FIRST gives 0
//      and any other value (REFLEV_LAST, an unresolved REFLEV_TEXT, an index
//      past the last level) gives k, the last level.
//   5. A level outside 0 .. k (an unknown level is -1) gives zeros.
//   6. Code 4: x is rawvals[level].num for a numeric variable (desc type 1)
//      with raw values, else L + 1; x = 0 gives zeros; powers are repeated
//      products x, x*x, ... A missing raw value gives NaN values.
// cv null gives zeros. v must not overlap cv->codemat.
void zlevcode(const ClassVar *cv, double *v, int level, int k, double a);

// zqrmgs: orthonormalizes the n columns of the m x n row-major matrix A into
// Q (m x n row-major; Q may be A itself) by modified Gram-Schmidt in two
// passes, and writes the triangular factor R into the packed layout of
// zpackidx: position zpackidx(j, i) holds R(i, j) for i <= j (n(n+1)/2
// values; all set, to 0 first).
//   1. First pass, each column i: nu = znrm2 of the column; nu > 1.491668147e-154
//      gives R(i,i) = nu and Q column = A column / nu, else a zero Q column.
//   2. Second pass, each column i in order: nu = norm of the Q column; when
//      nu > 1.110223024625157e-13 (relative, as every column was scaled to 1)
//      R(i,i) *= nu, the column is divided by nu, and every later column j
//      loses s = (Q col i . Q col j) times column i, with R(i,j) = s R(j,j);
//      otherwise the column is dependent: R(i,i), R(i,j>i) and the Q column
//      become 0.
// Returns the number of dependent columns (n for m <= 0; 0 for n <= 0, when
// nothing is written). Dot products add over the rows in row order; the
// sweep is done row by row, which gives the same numbers as the column form.
// NaN in a column makes that column's norm, its Q column and R row NaN.
int zqrmgs(int m, int n, const double *A, double *Q, double *R);

// zcodehasmat: 1 when a variable of code param with nlev levels carries a
// coding matrix (the orthogonal codes 1, 3, 5, 8, 10, and nlev >= 2), else
// 0. Code 6 (and an unknown code) has none: its rows are zeros, which
// zlevcode gives for a missing matrix, so no n x (n - 1) block is built.
int zcodehasmat(int param, int nlev);

// zcodemat: fills the coding matrix of cv (nlev = nclasses rows x nlev - 1
// columns, row-major) into mat, using q (nlev x (nlev - 1) doubles) and r
// ((nlev - 1) nlev / 2 doubles) as work:
//   1. row L = the base vector of level L under the non-orthogonal
//      counterpart (code - 1) with a = 1; code 5 uses x = (L - k/2)/(k/2)
//      (k = nlev - 1) for a character variable and, for a numeric one, the
//      raw level value centred and scaled, (x - centre)/half-range with the
//      centre and half-range of the raw level values (half-range 0 gives
//      x = 0; a missing raw value makes the matrix NaN);
//   2. every column is centred (its mean over the nlev rows subtracted);
//   3. zqrmgs; 4. mat = Q times sqrt(nlev).
// Returns the number of dependent columns, or -1 when the variable carries
// no matrix (zcodehasmat 0, code 6 among them; nothing written).
int zcodemat(const ClassVar *cv, double *mat, double *q, double *r);

// zcoderef: the reference level of cv as zlevcode uses it, in 0 .. k (rule 4
// of zlevcode).
int zcoderef(const ClassVar *cv, int k);

// zcodelevel: the level that coded column `digit` (0 .. nlev - 2) stands for
// in a full-rank design: for codes 0, 2 and 7 digit + 1 when digit >= the
// reference (zcoderef with k = nlev - 1), else digit; for every other code
// the digit itself. zcodedigit is its inverse (level -> column; -1 for the
// reference level of codes 0, 2 and 7, which has no column of its own).
int zcodelevel(const ClassVar *cv, int digit);
int zcodedigit(const ClassVar *cv, int level);
