// Parameterization codings: coded level vectors, the coding matrix of the
// orthogonal codings and the modified Gram-Schmidt behind it. The routines
// hold no state, allocate nothing and send nothing. There is one build of
// them: they do no summation whose order could differ between processors
// except through the numeric kernels (znrm2), which give the same bits on
// every variant.
#include "design/zcode.h"
#include <bit>
#include <cmath>
#include <cstring>
#include "abi/rqdesign.h"
#include "numeric/zpack.h"

namespace {

constexpr double QR_TINY = 1.491668147e-154;          // first pass: absolute
constexpr double QR_DEP = 1.110223024625157e-13;      // second pass: relative to 1
constexpr int QR_CHUNK = 256;                          // columns per inner-product buffer

bool numericvar(const ClassVar *cv) { return cv->desc && cv->desc->type == 1 && cv->rawvals; }

bool ismiss(double x)
{
    return (std::bit_cast<uint64_t>(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

// The computed codes 0, 2, 4, 7, 9 (v already zeroed, 0 <= level <= k, k >= 1).
void computed(int code, const ClassVar *cv, double *v, int level, int k, double a)
{
    switch (code) {
    case PCODE_EFFECT:
    case PCODE_REF: {
        int r = zcoderef(cv, k);
        if (level < r)
            v[level] = a;
        else if (level > r)
            v[level - 1] = a;
        else if (code == PCODE_EFFECT)
            for (int j = 0; j < k; ++j) v[j] = -a;
        break;
    }
    case PCODE_POLY: {
        double x;
        if (numericvar(cv)) {
            if (level >= cv->nclasses) return;  // no raw value for it
            x = cv->rawvals[level].num;
        } else {
            x = level + 1.0;
        }
        if (x == 0.0) return;
        double p = x;
        for (int j = 0; j < k; ++j) {
            v[j] = a * p;
            p *= x;
        }
        break;
    }
    case PCODE_ORD:
        for (int j = 0; j < level; ++j) v[j] = a;
        break;
    case PCODE_BATH: {
        double n = k + 1.0;
        double b = a * std::sqrt(1.5 * n / (n * n - 1.0));
        for (int j = 0; j < k; ++j) v[j] = j < level ? b : -b;
        break;
    }
    default:
        break;
    }
}

bool iscomputed(int code)
{
    return code == PCODE_EFFECT || code == PCODE_REF || code == PCODE_POLY || code == PCODE_ORD ||
           code == PCODE_BATH;
}

}  // namespace

int zcoderef(const ClassVar *cv, int k)
{
    int r = cv->refidx;
    if (r >= 0 && r <= k) return r;
    if (r == REFLEV_FIRST) return 0;
    return k;
}

int zcodelevel(const ClassVar *cv, int digit)
{
    int p = cv->param;
    if (p == PCODE_EFFECT || p == PCODE_REF || p == PCODE_ORD)
        return digit >= zcoderef(cv, cv->nclasses - 1) ? digit + 1 : digit;
    return digit;
}

int zcodedigit(const ClassVar *cv, int level)
{
    int p = cv->param;
    if (p == PCODE_EFFECT || p == PCODE_REF || p == PCODE_ORD) {
        int r = zcoderef(cv, cv->nclasses - 1);
        if (level == r) return -1;
        return level > r ? level - 1 : level;
    }
    return level;
}

void zlevcode(const ClassVar *cv, double *v, int level, int k, double a)
{
    if (k <= 0) return;
    std::memset(v, 0, sizeof(double) * size_t(k));
    if (!cv || level < 0 || level > k) return;
    if (iscomputed(cv->param)) {
        computed(cv->param, cv, v, level, k, a);
        return;
    }
    // Matrix codes: the row of the coding matrix; none (not built, or a
    // restored model without it) leaves the zeros.
    int ncm = cv->nclasses - 1;
    if (!cv->codemat || ncm <= 0 || level >= cv->nclasses) return;
    const double *row = cv->codemat + size_t(level) * size_t(ncm);
    int m = k < ncm ? k : ncm;
    for (int j = 0; j < m; ++j) v[j] = a * row[j];
}

int zqrmgs(int m, int n, const double *A, double *Q, double *R)
{
    if (n <= 0) return 0;
    std::memset(R, 0, sizeof(double) * (size_t(n) * size_t(n + 1) / 2));
    if (m < 0) m = 0;
    auto rp = [](int i, int j) { return size_t(i) + size_t(j) * size_t(j + 1) / 2; };  // R(i, j), i <= j
    // 1. Scale every column to norm 1.
    for (int i = 0; i < n; ++i) {
        double nu = znrm2(m, n, A + i);
        if (nu > QR_TINY) {
            R[rp(i, i)] = nu;
            for (int r = 0; r < m; ++r) Q[size_t(r) * n + i] = A[size_t(r) * n + i] / nu;
        } else {
            for (int r = 0; r < m; ++r) Q[size_t(r) * n + i] = 0.0;
        }
    }
    // 2. Orthogonalize. For column i the inner products s_j with the later
    // columns are accumulated row by row into a small buffer (each still adds
    // over the rows in row order, as the column form does), then the later
    // columns are swept row by row; chunks of QR_CHUNK columns keep the
    // buffer on the stack. R(i, j) = s_j R(j, j).
    int ndep = 0;
    double s[QR_CHUNK];
    for (int i = 0; i < n; ++i) {
        double nu = znrm2(m, n, Q + i);
        if (nu > QR_DEP) {
            R[rp(i, i)] *= nu;
            for (int r = 0; r < m; ++r) Q[size_t(r) * n + i] /= nu;
            for (int j0 = i + 1; j0 < n; j0 += QR_CHUNK) {
                const int nj = (n - j0) < QR_CHUNK ? (n - j0) : QR_CHUNK;
                for (int t = 0; t < nj; ++t) s[t] = 0.0;
                for (int r = 0; r < m; ++r) {
                    const double *qr = Q + size_t(r) * n;
                    double qi = qr[i];
                    for (int t = 0; t < nj; ++t) s[t] += qi * qr[j0 + t];
                }
                for (int r = 0; r < m; ++r) {
                    double *qr = Q + size_t(r) * n;
                    double qi = qr[i];
                    for (int t = 0; t < nj; ++t) qr[j0 + t] -= s[t] * qi;
                }
                for (int t = 0; t < nj; ++t) R[rp(i, j0 + t)] = s[t] * R[rp(j0 + t, j0 + t)];
            }
        } else {
            R[rp(i, i)] = 0.0;
            for (int j = i + 1; j < n; ++j) R[rp(i, j)] = 0.0;
            for (int r = 0; r < m; ++r) Q[size_t(r) * n + i] = 0.0;
            ++ndep;
        }
    }
    return ndep;
}

int zcodehasmat(int param, int nlev)
{
    // Code 6 and unknown codes would carry rows of zeros, which zlevcode
    // gives without a matrix: an n x (n - 1) block of zeros is never built.
    const bool ortho = param == PCODE_OEFF || param == PCODE_OREF || param == PCODE_OPOLY || param == PCODE_OORD ||
                       param == PCODE_OBATH;
    return nlev >= 2 && ortho ? 1 : 0;
}

int zcodemat(const ClassVar *cv, double *mat, double *q, double *r)
{
    if (!cv || !zcodehasmat(cv->param, cv->nclasses)) return -1;
    const int n = cv->nclasses, k = n - 1;
    const size_t cells = size_t(n) * size_t(k);
    std::memset(mat, 0, sizeof(double) * cells);

    // 1. Base rows.
    switch (cv->param) {
    case PCODE_OEFF:
    case PCODE_OREF:
    case PCODE_OORD:
    case PCODE_OBATH:
        for (int L = 0; L < n; ++L) computed(cv->param - 1, cv, mat + size_t(L) * k, L, k, 1.0);
        break;
    case PCODE_OPOLY: {
        // Centre and scale the level values before raising them to powers:
        // raw values such as 2001 .. 2010 would otherwise lose every digit
        // that tells the higher powers apart. Exact in exact arithmetic, as
        // the columns are centred and orthogonalized afterwards.
        double c = 0.0, h = 0.0;
        bool num = numericvar(cv);
        if (num) {
            double lo = cv->rawvals[0].num, hi = lo;
            bool miss = false;
            for (int L = 0; L < n; ++L) {
                double x = cv->rawvals[L].num;
                if (ismiss(x)) miss = true;
                if (x < lo) lo = x;
                if (x > hi) hi = x;
            }
            c = miss ? std::nan("") : (hi + lo) * 0.5;
            h = miss ? std::nan("") : (hi - lo) * 0.5;
        }
        for (int L = 0; L < n; ++L) {
            double x;
            if (num) {
                x = cv->rawvals[L].num;
                x = (h > 0.0) ? (x - c) / h : (std::isnan(h) ? h : 0.0);
            } else {
                x = 2 * L == k ? 0.0 : (L - k / 2.0) / (k / 2.0);
            }
            if (x == 0.0) continue;
            double p = x;
            for (int j = 0; j < k; ++j) {
                mat[size_t(L) * k + j] = p;
                p *= x;
            }
        }
        break;
    }
    default:  // code 6 and unknown codes: zero rows
        break;
    }

    // 2. Centre the columns.
    for (int j = 0; j < k; ++j) {
        double s = 0.0;
        for (int L = 0; L < n; ++L) s += mat[size_t(L) * k + j];
        double mean = s / n;
        for (int L = 0; L < n; ++L) mat[size_t(L) * k + j] -= mean;
    }

    // 3. Orthonormalize; 4. scale so that Q'Q = nlev I.
    int ndep = zqrmgs(n, k, mat, q, r);
    double f = std::sqrt(double(n));
    for (size_t i = 0; i < cells; ++i) mat[i] = q[i] * f;
    return ndep;
}
