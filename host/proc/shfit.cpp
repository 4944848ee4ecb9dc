// The stand-in's model fitter (shfit.h). Rules, cited in the code:
//   F1 a record is used as the data pass uses it: a finite time >= 0, a status
//      that is not NaN, a frequency that is not NaN, >= 0 and <= 2^31 - 1,
//      truncated to a whole number (0 leaves the record out), a weight > 0
//      and finite design values; under log time a time of 0 is left out with
//      a note.
//   F2 the design columns are centred inside (by the f*w-weighted means) and
//      the results put back on the columns as given.
//   F3 a column whose centred values are (within 1e-9 of their sum of squares)
//      a combination of the columns before it is collinear: estimate 0, zero
//      covariance row, a note. The residuals come from a Cholesky factor of
//      the kept columns' sums grown a column at a time.
//   F4 Newton with the exact Hessian from beta = 0 (VELTA) or from the mean
//      and log standard deviation of y (TORVEXA); a step that lowers the log
//      likelihood is halved, up to 40 times; an information that is not
//      positive definite is damped (Marquardt) for the step only.
//   F5 converged when the log likelihood changed by at most 1e-10 W, every
//      |U_j| / W <= 1e-8 (W = sum f*w, the weighted total: the log likelihood's
//      changes and the score scale with the weights, so the test does not
//      depend on their scale) and no estimate moved by more than
//      1e-6 (1 + |beta_j|); else after maxiter iterations the column whose
//      estimate the last step moved most is named as still moving: under
//      separation the separating column's estimate runs away by steps of
//      about constant size while the others settle. (A step taken relative
//      to the estimate shrinks as the estimate grows, and ties the columns
//      of an effect-coded CLASS variable, which all run away in proportion.)
//      Run far enough, the separating records' terms vanish to rounding: the
//      log likelihood stops changing, the score is rounding and a step can
//      come out small, so the test above can pass where no maximum is. At a
//      maximum the information is positive definite: a parameter whose
//      Cholesky pivot of the information at the estimates is at most 1e-12
//      of its information at the start (the data determine it no more) is
//      named as still moving, the one of the smallest ratio.
//   F6 VELTA: records by descending time; a time's records all join the risk
//      set before its events are scored; e^eta is taken relative to the
//      running maximum of eta, so a large eta cannot overflow.
//   F7 Breslow weighs each record by f*w; Efron runs over the D = sum f event
//      units of a time, each with the tied events' mean weight sum(f*w)/D.
//      Above FitIn::efronlit units (1024) the D terms are summed in closed
//      form: with g = E1/E0 and c = S1 - S0 g, unit r's mean is
//      g + c / A_r, A_r = S0 - (r/D) E0, so every sum needs only
//      sum 1/A_r, sum 1/A_r^2 and sum ln A_r (numeric/zapsum.h), and the
//      information's sum of m m' is two rank-one rows (the Cholesky factor
//      of [[D, s1], [s1, s2]]). The same numbers to rounding, without a
//      loop over the units of a time of frequency 2^31 - 1.
//   F8 TORVEXA: z = (y - x'beta)/sigma; exact times add -nll(z) - log sigma,
//      right-censored ones -nll(z); under log time the log likelihood is of t
//      (minus ln t for each event), as the peers report it.
//   F9 the variance is the inverse of the information at the estimates.
//   F10 a column whose values are -1, 0 or 1 and 0 on at least half of the
//      records (the indicator and effect-coded columns of a CLASS variable)
//      is not centred, and only a record's non-zero values enter its sums:
//      a record costs the square of its non-zero count, not of the columns.
//      The proportional-hazards information is put together from each
//      record's x x' once and each term's mean vectors (cox_eval; a fit
//      without uncentred columns keeps the full per-record sums, faster on
//      many records and few columns), and a halved step is tried on the log
//      likelihood alone. FitIn::dense keeps the full per-record sums for
//      every column as the oracle of the tests.
//   F11 VELTA: the likelihood reads a column only through the records at
//      risk at the event times, so a column that is there (within 1e-9 of
//      its information at beta = 0) a combination of the columns before it
//      is not estimable, whatever the estimates: the records of a CLASS
//      level that none of the event times find at risk, say. Its estimate is
//      0 with a zero covariance row and a note, as under F3 (the likelihood
//      is flat along it: not a separation, and not refused as one). A
//      column whose information itself is rounding (under an orthogonal
//      coding such a level's direction can be one column: 7e-18 with
//      frequencies, -4e-17 on the records repeated) is measured against
//      what the events would give it were it spread in every risk set as
//      in the data, D_w times its weighted variance (D_w the events' f*w):
//      at most 1e-9 of that, it is not estimable either.
#include "host/proc/shfit.h"
#include "host/kernel/shprogress.h"
#include "host/proc/modlink.h"
#include <Eigen/Dense>
#include <algorithm>
#include <cerf.h>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>
#include <sys/mman.h>

namespace sh {

namespace {

constexpr double FREQ_MAX = 2147483647.0;
constexpr double LOG_SQRT_2PI = 0.91893853320467274178;  // ln sqrt(2 pi)

using Eigen::MatrixXd;
using Eigen::VectorXd;

// A large array of the fit, in 2 MiB pages where the system gives them: a
// fit touches each of its arrays once when it fills them, and small pages
// make that first touch cost more than the iterations.
template <class T>
struct Big {
    T *p = nullptr;
    Big() = default;
    explicit Big(size_t n)
    {
        const size_t bytes = std::max<size_t>(n, 1) * sizeof(T);
        constexpr size_t HUGE2M = size_t(2) << 20;
        if (bytes >= HUGE2M) {
            void *m = nullptr;
            if (posix_memalign(&m, HUGE2M, (bytes + HUGE2M - 1) / HUGE2M * HUGE2M) == 0) {
                madvise(m, (bytes + HUGE2M - 1) / HUGE2M * HUGE2M, MADV_HUGEPAGE);
                p = static_cast<T *>(m);
            }
        } else {
            p = static_cast<T *>(std::malloc(bytes));
        }
        if (!p) throw std::bad_alloc();
    }
    Big(const Big &) = delete;
    Big &operator=(const Big &) = delete;
    Big &operator=(Big &&o) noexcept
    {
        std::swap(p, o.p);
        return *this;
    }
    ~Big() { std::free(p); }
    T &operator[](size_t i) { return p[i]; }
    const T &operator[](size_t i) const { return p[i]; }
};

// The records in use, kept columns only (F10): the centred columns first,
// held in full, then the uncentred ones, held by their non-zero values.
struct Data {
    int64_t n = 0;
    int q = 0;                        // kept columns
    int qd = 0;                       // of which the first qd are centred and held in full
    Big<double> t, st, f, c;          // time (y under log time), status, frequency, f*w
    Big<double> x;                    // n*qd, centred
    std::vector<int64_t> spbeg;       // n+1 when q > qd: record r's non-zero uncentred values are spbeg[r] .. spbeg[r+1]-1
    std::vector<int> spcol;           // their columns (qd .. q-1, ascending within a record)
    std::vector<double> spval;        // their values
    std::vector<int64_t> blkend;      // VELTA: end of each block of equal time (descending order)
};

// Record r's linear predictor.
inline double rowdot(const Data &d, int64_t r, const double *b)
{
    const double *xi = &d.x[size_t(r) * size_t(d.qd)];
    double eta = 0;
    for (int j = 0; j < d.qd; ++j) eta += xi[j] * b[j];
    if (d.q == d.qd) return eta;
    for (int64_t k = d.spbeg[size_t(r)]; k < d.spbeg[size_t(r) + 1]; ++k) eta += d.spval[size_t(k)] * b[d.spcol[size_t(k)]];
    return eta;
}

// v += a x_r.
inline void rowadd(const Data &d, int64_t r, double a, double *v)
{
    const double *xi = &d.x[size_t(r) * size_t(d.qd)];
    for (int j = 0; j < d.qd; ++j) v[j] += a * xi[j];
    if (d.q == d.qd) return;
    for (int64_t k = d.spbeg[size_t(r)]; k < d.spbeg[size_t(r) + 1]; ++k) v[d.spcol[size_t(k)]] += a * d.spval[size_t(k)];
}

// S += a x_r x_r' on the packed lower triangle (row j at j(j+1)/2): the
// pairs of non-zero values only.
inline void rowouter(const Data &d, int64_t r, double a, double *S)
{
    const double *xi = &d.x[size_t(r) * size_t(d.qd)];
    for (int j = 0, k = 0; j < d.qd; ++j) {
        const double aj = a * xi[j];
        for (int l = 0; l <= j; ++l, ++k) S[k] += aj * xi[l];
    }
    if (d.q == d.qd) return;
    const int64_t lo = d.spbeg[size_t(r)], hi = d.spbeg[size_t(r) + 1];
    for (int64_t m = lo; m < hi; ++m) {
        const int j = d.spcol[size_t(m)];
        const double aj = a * d.spval[size_t(m)];
        double *Sj = &S[size_t(j) * size_t(j + 1) / 2];
        for (int l = 0; l < d.qd; ++l) Sj[l] += aj * xi[l];
        for (int64_t m2 = lo; m2 <= m; ++m2) Sj[d.spcol[size_t(m2)]] += aj * d.spval[size_t(m2)];
    }
}

// ------------------------------------------------------------------ distributions
// nll, d nll/dz and d2 nll/dz2 of one standardized residual; exact or right-censored.
struct Nll {
    double v, d1, d2;
};

Nll nll_extreme(double z, bool exact)
{
    const double u = std::exp(z);
    if (exact) return {u - z, std::expm1(z), u};
    return {u, u, u};
}

Nll nll_logistic(double z, bool exact)
{
    const double a = std::fabs(z);
    const double lf = -a - 2 * std::log1p(std::exp(-a));  // log density
    const double dens = std::exp(lf);
    if (exact) return {-lf, std::tanh(z / 2), 2 * dens};
    // -log S(z) = log(1 + e^z)
    const double sp = z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
    const double pz = z >= 0 ? 1 / (1 + std::exp(-z)) : std::exp(z) / (1 + std::exp(z));
    return {sp, pz, dens};
}

Nll nll_normal(double z, bool exact)
{
    if (exact) return {z * z / 2 + LOG_SQRT_2PI, z, 1};
    // S(z) = erfc(z/sqrt2)/2; for z > 0 through erfcx so that the tail keeps its digits.
    const double r = z * M_SQRT1_2;
    double v, lam;
    if (z > 0) {
        const double ex = erfcx(r);
        v = z * z / 2 - std::log(ex / 2);
        lam = M_2_SQRTPI * M_SQRT1_2 / ex;  // phi(z)/S(z) = sqrt(2/pi)/erfcx(z/sqrt2)
    } else {
        const double s = 1 - std::erfc(-r) / 2;
        v = -std::log(s);
        lam = std::exp(-z * z / 2 - LOG_SQRT_2PI) / s;
    }
    return {v, lam, lam * (lam - z)};
}

Nll dist_nll(int dist, double z, bool exact)
{
    if (dist == 2) return nll_normal(z, exact);
    if (dist == 3) return nll_logistic(z, exact);
    return nll_extreme(z, exact);
}

// ------------------------------------------------------------------ evaluations
// Log likelihood, score U and information I (minus the Hessian) at theta.
struct Eval {
    double ll = 0;
    VectorXd u;
    MatrixXd info;
};

// F7: the D Efron units of a time in closed form, their terms of the log
// likelihood and the score (weight mw each, risk-set sums s0, s1 and the
// tied events' e0, e1 relative to the shift); g = e1/e0 and c = s1 - s0 g
// are left for the information. Returns the sums over A_r.
ZapSums efron_closed(int q, double mw, double D, double shift, double s0, double e0, const double *s1, const double *e1,
                     double *g, double *c, double *ll, double *u)
{
    const ZapSums h = zapsums(s0, e0 / D, D);
    const double ie0 = e0 > 0 ? 1.0 / e0 : 0.0;
    *ll -= mw * (h.sl + D * shift);
    for (int j = 0; j < q; ++j) {
        g[j] = e1[j] * ie0;
        c[j] = s1[j] - s0 * g[j];
        u[j] -= mw * (D * g[j] + h.s1 * c[j]);
    }
    return h;
}

// F6, F7, accumulated in full per record (every column centred, qd = q):
// the fit without uncentred columns, and the oracle of cox_eval.
void cox_eval_dense(const Data &d, int ties, double efronlit, const VectorXd &beta, Eval *e)
{
    const int q = d.q;
    const int nq2 = q * (q + 1) / 2;
    const size_t uq = static_cast<size_t>(q), uq2 = static_cast<size_t>(nq2);
    std::vector<double> s1(uq), s2(uq2), e1(uq), e2(uq2), tmp1(uq), a1(uq), a2(uq2);
    std::vector<double> u(uq, 0.0), inf(uq2, 0.0);
    double s0 = 0, shift = -HUGE_VAL, ll = 0;
    const double *b = beta.data();
    int64_t i = 0;
    for (int64_t end : d.blkend) {
        double e0 = 0, dw = 0, D = 0, evl = 0;
        std::fill(e1.begin(), e1.end(), 0.0);
        std::fill(e2.begin(), e2.end(), 0.0);
        for (; i < end; ++i) {
            const double *xi = &d.x[size_t(i) * size_t(q)];
            double eta = 0;
            for (int j = 0; j < q; ++j) eta += xi[j] * b[j];
            if (eta > shift) {  // F6: rescale the sums to the new maximum
                const double g = std::isfinite(shift) ? std::exp(shift - eta) : 0.0;
                s0 *= g;
                for (double &v : s1) v *= g;
                for (double &v : s2) v *= g;
                e0 *= g;
                for (double &v : e1) v *= g;
                for (double &v : e2) v *= g;
                shift = eta;
            }
            const double a = d.c[size_t(i)] * std::exp(eta - shift);
            const bool ev = d.st[size_t(i)] != 0;
            s0 += a;
            if (ev) e0 += a;
            for (int j = 0, k = 0; j < q; ++j) {
                const double aj = a * xi[j];
                s1[size_t(j)] += aj;
                if (ev) e1[size_t(j)] += aj;
                for (int l = 0; l <= j; ++l, ++k) {
                    s2[size_t(k)] += aj * xi[l];
                    if (ev) e2[size_t(k)] += aj * xi[l];
                }
            }
            if (ev) {
                dw += d.c[size_t(i)];
                D += d.f[size_t(i)];
                evl += d.c[size_t(i)] * eta;
                for (int j = 0; j < q; ++j) u[size_t(j)] += d.c[size_t(i)] * xi[j];
            }
        }
        if (dw == 0) continue;
        ll += evl;
        auto term = [&](double wt, double a0, const double *a1, const double *a2) {
            ll -= wt * (std::log(a0) + shift);
            for (int j = 0; j < q; ++j) {
                tmp1[size_t(j)] = a1[j] / a0;
                u[size_t(j)] -= wt * tmp1[size_t(j)];
            }
            for (int j = 0, k = 0; j < q; ++j)
                for (int l = 0; l <= j; ++l, ++k) inf[size_t(k)] += wt * (a2[k] / a0 - tmp1[size_t(j)] * tmp1[size_t(l)]);
        };
        if (ties != 2 || D <= 1) {
            term(dw, s0, s1.data(), s2.data());
            continue;
        }
        // Efron: unit r of D takes the risk set less r/D of the tied events.
        const double mw = dw / D;
        if (D > efronlit) {  // F7: the D terms in closed form
            const ZapSums h = efron_closed(q, mw, D, shift, s0, e0, s1.data(), e1.data(), a1.data(), tmp1.data(), &ll, u.data());
            const double ie0 = e0 > 0 ? 1.0 / e0 : 0.0;
            for (int j = 0, k = 0; j < q; ++j)
                for (int l = 0; l <= j; ++l, ++k) {
                    const double g2 = e2[size_t(k)] * ie0, c2 = s2[size_t(k)] - s0 * g2;
                    const double gj = a1[size_t(j)], gl = a1[size_t(l)], cj = tmp1[size_t(j)], cl = tmp1[size_t(l)];
                    inf[size_t(k)] += mw * (D * g2 + h.s1 * c2 - D * gj * gl - h.s1 * (gj * cl + cj * gl) - h.s2 * cj * cl);
                }
            continue;
        }
        for (double r = 0; r < D; ++r) {
            const double fr = r / D;
            for (int j = 0; j < q; ++j) a1[size_t(j)] = s1[size_t(j)] - fr * e1[size_t(j)];
            for (int k = 0; k < nq2; ++k) a2[size_t(k)] = s2[size_t(k)] - fr * e2[size_t(k)];
            term(mw, s0 - fr * e0, a1.data(), a2.data());
        }
    }
    e->ll = ll;
    e->u = Eigen::Map<VectorXd>(u.data(), q);
    e->info.resize(q, q);
    for (int j = 0, k = 0; j < q; ++j)
        for (int l = 0; l <= j; ++l, ++k) e->info(j, l) = e->info(l, j) = inf[size_t(k)];
}

// F8, accumulated in full per record: the oracle of aft_eval (qd = q).
void aft_eval_dense(const Data &d, const FitIn &in, double fixedlogs, const VectorXd &theta, Eval *e)
{
    const int q = d.q;
    const bool frees = !in.fixscale;
    const int np = q + (frees ? 1 : 0);
    const double s = frees ? theta[q] : fixedlogs;
    const double sig = std::exp(s);
    std::vector<double> u(size_t(np), 0.0);
    MatrixXd inf = MatrixXd::Zero(np, np);
    double ll = 0;
    for (int64_t i = 0; i < d.n; ++i) {
        const double *xi = &d.x[size_t(i) * size_t(q)];
        double eta = 0;
        for (int j = 0; j < q; ++j) eta += xi[j] * theta[j];
        const double z = (d.t[size_t(i)] - eta) / sig;
        const bool ex = d.st[size_t(i)] != 0;
        const Nll r = dist_nll(in.dist, z, ex);
        const double c = d.c[size_t(i)];
        ll -= c * (r.v + (ex ? s : 0.0));
        const double gb = c * r.d1 / sig;             // d ll / d eta
        const double hb = c * r.d2 / (sig * sig);     // - d2 ll / d eta2
        const double hbs = c * (z * r.d2 + r.d1) / sig;
        for (int j = 0; j < q; ++j) {
            u[size_t(j)] += gb * xi[j];
            for (int l = 0; l <= j; ++l) inf(j, l) += hb * xi[j] * xi[l];
        }
        if (frees) {
            u[size_t(q)] += c * (r.d1 * z - (ex ? 1.0 : 0.0));
            for (int j = 0; j < q; ++j) inf(q, j) += hbs * xi[j];
            inf(q, q) += c * z * (z * r.d2 + r.d1);
        }
    }
    for (int j = 0; j < np; ++j)
        for (int l = 0; l < j; ++l) inf(l, j) = inf(j, l);
    e->ll = ll;
    e->u = Eigen::Map<VectorXd>(u.data(), np);
    e->info = inf;
}

// F6, F7, F10. The information is sum over terms wt (S2/S0 - m m'), m = S1/S0,
// each term a time's (Breslow) or an event unit's (Efron) risk set. The
// S2/S0 parts are linear in the records' x x', so each record's x x' is
// added once with its coefficient: c e^(eta - shift) times the sum, over the
// terms whose risk set holds it, of wt/S0 (Efron: less wt r/D / S0 in its own
// time's units), carried from the last time back in one sweep. The m m'
// parts go in blocks of rows, one rank update each. With info false only
// the log likelihood and the score are made.
void cox_eval(const Data &d, int ties, double efronlit, const VectorXd &beta, Eval *e, bool info)
{
    const int q = d.q;
    const size_t uq = static_cast<size_t>(q);
    const size_t nb = d.blkend.size();
    std::vector<double> s1(uq), e1(uq), tmp1(uq), a1(uq), u(uq, 0.0);
    // Per record its a = c e^(eta - shift) and the shift when it joined; per
    // block the shift at its end and its terms' sums of wt/S0 and wt fr/S0.
    std::vector<double> aj(info ? size_t(d.n) : 0), sj(info ? size_t(d.n) : 0);
    std::vector<double> shiftb(info ? nb : 0), alpha(info ? nb : 0), betab(info ? nb : 0);
    constexpr int ROWS = 64;  // rows of m m' per rank update
    MatrixXd mm, buf;
    int nbuf = 0;
    if (info) {
        mm = MatrixXd::Zero(q, q);
        buf.resize(ROWS, q);
    }
    auto flush = [&]() {
        if (nbuf == 0) return;
        mm.selfadjointView<Eigen::Lower>().rankUpdate(buf.topRows(nbuf).transpose());
        nbuf = 0;
    };
    double s0 = 0, shift = -HUGE_VAL, ll = 0;
    const double *b = beta.data();
    int64_t i = 0;
    for (size_t blk = 0; blk < nb; ++blk) {
        const int64_t end = d.blkend[blk];
        double e0 = 0, dw = 0, D = 0, evl = 0;
        std::fill(e1.begin(), e1.end(), 0.0);
        for (; i < end; ++i) {
            const double et = rowdot(d, i, b);
            if (et > shift) {  // F6: rescale the sums to the new maximum
                const double g = std::isfinite(shift) ? std::exp(shift - et) : 0.0;
                s0 *= g;
                for (double &v : s1) v *= g;
                e0 *= g;
                for (double &v : e1) v *= g;
                shift = et;
            }
            const double a = d.c[size_t(i)] * std::exp(et - shift);
            const bool ev = d.st[size_t(i)] != 0;
            if (info) {
                aj[size_t(i)] = a;
                sj[size_t(i)] = shift;
            }
            s0 += a;
            rowadd(d, i, a, s1.data());
            if (ev) {
                e0 += a;
                rowadd(d, i, a, e1.data());
                dw += d.c[size_t(i)];
                D += d.f[size_t(i)];
                evl += d.c[size_t(i)] * et;
                rowadd(d, i, d.c[size_t(i)], u.data());
            }
        }
        if (info) shiftb[blk] = shift;
        if (dw == 0) continue;
        ll += evl;
        auto term = [&](double wt, double a0, const double *am, double fr) {
            ll -= wt * (std::log(a0) + shift);
            for (int j = 0; j < q; ++j) {
                tmp1[size_t(j)] = am[j] / a0;
                u[size_t(j)] -= wt * tmp1[size_t(j)];
            }
            if (!info) return;
            alpha[blk] += wt / a0;
            betab[blk] -= wt * fr / a0;
            const double sw = std::sqrt(wt);
            for (int j = 0; j < q; ++j) buf(nbuf, j) = sw * tmp1[size_t(j)];
            if (++nbuf == ROWS) flush();
        };
        if (ties != 2 || D <= 1) {
            term(dw, s0, s1.data(), 0.0);
            continue;
        }
        // Efron: unit r of D takes the risk set less r/D of the tied events.
        const double mw = dw / D;
        if (D > efronlit) {  // F7: the D terms in closed form
            const ZapSums h = efron_closed(q, mw, D, shift, s0, e0, s1.data(), e1.data(), a1.data(), tmp1.data(), &ll, u.data());
            if (!info) continue;
            alpha[blk] += mw * h.s1;
            // sum of r/D / A_r = (S0 sum 1/A_r - D) / E0; E0 = 0: A_r = S0, sum r/D = (D - 1)/2
            betab[blk] -= mw * (e0 > 0 ? (s0 * h.s1 - D) / e0 : 0.5 * (D - 1) / s0);
            const double rd = std::sqrt(D), s1d = h.s1 / rd, v2 = std::sqrt(std::max(h.s2 - h.s1 * s1d / rd, 0.0));
            const double sw = std::sqrt(mw);
            for (int j = 0; j < q; ++j) buf(nbuf, j) = sw * (rd * a1[size_t(j)] + s1d * tmp1[size_t(j)]);
            if (++nbuf == ROWS) flush();
            for (int j = 0; j < q; ++j) buf(nbuf, j) = sw * v2 * tmp1[size_t(j)];
            if (++nbuf == ROWS) flush();
            continue;
        }
        for (double r = 0; r < D; ++r) {
            const double fr = r / D;
            for (int j = 0; j < q; ++j) a1[size_t(j)] = s1[size_t(j)] - fr * e1[size_t(j)];
            term(mw, s0 - fr * e0, a1.data(), fr);
        }
    }
    e->ll = ll;
    e->u = Eigen::Map<VectorXd>(u.data(), q);
    if (!info) return;
    flush();
    // T[blk] = sum over blocks k >= blk of alpha[k] e^(shift[blk] - shift[k]).
    std::vector<double> T(nb, 0.0);
    for (size_t k = nb; k-- > 0;) T[k] = alpha[k] + (k + 1 < nb ? std::exp(shiftb[k] - shiftb[k + 1]) * T[k + 1] : 0.0);
    std::vector<double> S(uq * (uq + 1) / 2, 0.0);
    i = 0;
    for (size_t blk = 0; blk < nb; ++blk) {
        for (; i < d.blkend[blk]; ++i) {
            const double h = T[blk] + (d.st[size_t(i)] != 0 ? betab[blk] : 0.0);
            const double g = sj[size_t(i)] == shiftb[blk] ? 1.0 : std::exp(sj[size_t(i)] - shiftb[blk]);
            const double coef = aj[size_t(i)] * g * h;
            if (coef != 0) rowouter(d, i, coef, S.data());
        }
    }
    e->info.resize(q, q);
    for (int j = 0, k = 0; j < q; ++j)
        for (int l = 0; l <= j; ++l, ++k) e->info(j, l) = e->info(l, j) = S[size_t(k)] - mm(j, l);
}

// F8, F10: theta = (beta, log sigma) or beta alone when sigma is fixed.
void aft_eval(const Data &d, const FitIn &in, double fixedlogs, const VectorXd &theta, Eval *e, bool info)
{
    const int q = d.q;
    const bool frees = !in.fixscale;
    const int np = q + (frees ? 1 : 0);
    const double s = frees ? theta[q] : fixedlogs;
    const double sig = std::exp(s);
    std::vector<double> u(size_t(np), 0.0), S(info ? size_t(q) * size_t(q + 1) / 2 : 0, 0.0), hs(info ? size_t(q) : 0, 0.0);
    double hss = 0, ll = 0;
    for (int64_t i = 0; i < d.n; ++i) {
        const double eta = rowdot(d, i, theta.data());
        const double z = (d.t[size_t(i)] - eta) / sig;
        const bool ex = d.st[size_t(i)] != 0;
        const Nll r = dist_nll(in.dist, z, ex);
        const double c = d.c[size_t(i)];
        ll -= c * (r.v + (ex ? s : 0.0));
        const double gb = c * r.d1 / sig;             // d ll / d eta
        rowadd(d, i, gb, u.data());
        if (frees) u[size_t(q)] += c * (r.d1 * z - (ex ? 1.0 : 0.0));
        if (!info) continue;
        const double hb = c * r.d2 / (sig * sig);     // - d2 ll / d eta2
        rowouter(d, i, hb, S.data());
        if (frees) {
            rowadd(d, i, c * (z * r.d2 + r.d1) / sig, hs.data());
            hss += c * z * (z * r.d2 + r.d1);
        }
    }
    e->ll = ll;
    e->u = Eigen::Map<VectorXd>(u.data(), np);
    if (!info) return;
    e->info.resize(np, np);
    for (int j = 0, k = 0; j < q; ++j)
        for (int l = 0; l <= j; ++l, ++k) e->info(j, l) = e->info(l, j) = S[size_t(k)];
    if (frees) {
        for (int j = 0; j < q; ++j) e->info(q, j) = e->info(j, q) = hs[size_t(j)];
        e->info(q, q) = hss;
    }
}

// F4: the Newton step info^-1 u, damped when info is not positive definite.
VectorXd newton_step(const MatrixXd &info, const VectorXd &u)
{
    Eigen::LLT<MatrixXd> llt(info);
    if (llt.info() == Eigen::Success) return llt.solve(u);
    const double dmax = std::max(1.0, info.diagonal().cwiseAbs().maxCoeff());
    for (double lam = 1e-8 * dmax; lam < 1e20 * dmax; lam *= 10) {
        MatrixXd m = info;
        m.diagonal().array() += lam;
        Eigen::LLT<MatrixXd> l2(m);
        if (l2.info() == Eigen::Success) return l2.solve(u);
    }
    return VectorXd::Zero(u.size());
}

std::string colname(const FitIn &in, int j)
{
    if (in.names && j < int(in.names->size()) && !(*in.names)[size_t(j)].empty()) return (*in.names)[size_t(j)];
    std::string nm = std::to_string(j + 1);
    nm.insert(nm.begin(), 'x');
    return nm;
}

bool refuse(FitOut *out, const std::string &why, int code = FITWHY_OTHER)
{
    out->ok = false;
    out->error = why;
    out->why = code;
    return false;
}

// ------------------------------------------------------------------ the steps of fit_model
// The settings a fit refuses before it reads a record. False (out says why) when refused.
bool fit_settings(const FitIn &in, FitOut *out)
{
    const bool cox = in.proc == FIT_VELTA;
    if (cox && (in.ties == 3 || in.ties == 4))
        return refuse(out, std::string("ties ") + (in.ties == 3 ? "discrete" : "exact") +
                               " is not fitted here: give fit.estimates");
    if (!cox && in.dist == 1) return refuse(out, "dist gamma is not fitted here: give fit.estimates and scale");
    if (!cox && in.fixscale && !(in.scale > 0 && std::isfinite(in.scale))) return refuse(out, "the scale must be above 0");
    if (in.p < 0 || in.n < 0 || (in.n > 0 && (!in.time || !in.status || (in.p > 0 && !in.x))))
        return refuse(out, "no records to fit");
    return true;
}

// F1's pass: the records in use, with their weighted sums about the first
// one's values (F2, F3 in one pass: shifted sums keep the digits of columns
// with a large mean), and what F10 needs of each column.
struct UseKey {
    double t;
    int64_t i;
};
struct Use {
    Big<UseKey> use;
    int64_t n = 0;
    int64_t zerot = 0;                // log time: records of time 0 left out
    double sumc = 0, sumf = 0, nev = 0;
    std::vector<double> x0, s1;       // the first record's values; the sums of c (x - x0)
    MatrixXd g;                       // the sums of c (x - x0)(x - x0)'
    std::vector<int64_t> nzcount;     // F10: records with a non-zero value
    std::vector<char> unit;           // F10: every value is -1, 0 or 1
};

void fit_records(const FitIn &in, bool cox, Use *u)
{
    const int p = in.p;
    u->use = Big<UseKey>(size_t(std::max<int64_t>(in.n, 0)));
    u->x0.assign(size_t(p), 0.0);
    u->s1.assign(size_t(p), 0.0);
    u->g = MatrixXd::Zero(p, p);
    u->nzcount.assign(size_t(p), 0);
    u->unit.assign(size_t(p), 1);
    std::vector<double> xs(static_cast<size_t>(p));
    std::vector<int> nzx;  // the columns where a record differs from the first
    for (int64_t i = 0; i < in.n; ++i) {
        const double t = in.time[i], st = in.status[i];
        const double f = in.freq ? in.freq[i] : 1.0, w = in.weight ? in.weight[i] : 1.0;
        if (!std::isfinite(t) || t < 0 || std::isnan(st)) continue;
        if (std::isnan(f) || f < 0 || f > FREQ_MAX || std::trunc(f) == 0) continue;
        if (!(w > 0) || !std::isfinite(w)) continue;
        const double *xi = &in.x[size_t(i) * size_t(p)];
        bool fin = true;
        for (int j = 0; j < p && fin; ++j) fin = std::isfinite(xi[j]);
        if (!fin) continue;
        if (!cox && in.logtime && t == 0) {
            ++u->zerot;
            continue;
        }
        if (u->n == 0)
            for (int j = 0; j < p; ++j) u->x0[size_t(j)] = xi[j];
        u->use[size_t(u->n++)] = {t, i};
        const double fi = std::trunc(f), c = fi * w;
        u->sumf += fi;
        u->sumc += c;
        if (st != 0) u->nev += fi;
        nzx.clear();
        for (int j = 0; j < p; ++j) {
            xs[size_t(j)] = xi[j] - u->x0[size_t(j)];
            u->s1[size_t(j)] += c * xs[size_t(j)];
            if (xs[size_t(j)] != 0) nzx.push_back(j);
            if (xi[j] != 0) ++u->nzcount[size_t(j)];
            if (xi[j] != 0 && xi[j] != 1 && xi[j] != -1) u->unit[size_t(j)] = 0;
        }
        for (size_t a = 0; a < nzx.size(); ++a) {  // the pairs of non-zero differences only
            const int j = nzx[a];
            const double cj = c * xs[size_t(j)];
            for (size_t b = 0; b <= a; ++b) u->g(j, nzx[b]) += cj * xs[size_t(nzx[b])];
        }
    }
}

// What the records in use allow: the note on time 0, F6's order and the
// counts in out. False (out says why) without a record, an event, or as
// many records as parameters.
bool fit_counts(const FitIn &in, bool cox, Use &u, FitOut *out)
{
    const int64_t n = u.n;
    if (u.zerot > 0)
        out->notes.push_back(std::to_string(u.zerot) + (u.zerot == 1 ? " record" : " records") +
                             " with time 0 left out: the log of 0 is not defined");
    if (cox)  // F6: descending time; equal times in record order
        std::sort(u.use.p, u.use.p + n, [](const UseKey &a, const UseKey &b) { return a.t > b.t || (a.t == b.t && a.i < b.i); });
    out->nrec = n;
    out->sumf = u.sumf;
    out->nevent = u.nev;
    if (n == 0) return refuse(out, "no usable record", FITWHY_NORECORD);
    if (u.nev == 0) return refuse(out, "no record has an event: there is nothing to fit");
    const int npar = in.p + (!cox && !in.fixscale ? 1 : 0);
    if (n < npar)
        return refuse(out, std::to_string(n) + (n == 1 ? " record" : " records") + " for " + std::to_string(npar) +
                               " parameters: fewer records than parameters");
    return true;
}

// F2: the weighted means of the columns (not of the intercept) into mean;
// F3: their centred sums of squares and products, and the columns kept, in
// order (a collinear one is marked in out->aliased, with a note). The
// residual of column j on the kept columns before it comes through the
// Cholesky factor L of their sums (row m of L for the m-th kept column),
// grown a row at a time.
std::vector<int> fit_collinear(const FitIn &in, int icpt, Use &u, std::vector<double> *mean, FitOut *out)
{
    const int p = in.p;
    MatrixXd &g = u.g;
    mean->assign(static_cast<size_t>(p), 0.0);
    for (int j = 0; j < p; ++j)
        if (j != icpt) (*mean)[size_t(j)] = u.x0[size_t(j)] + u.s1[size_t(j)] / u.sumc;
    for (int j = 0; j < p; ++j)
        for (int l = 0; l <= j; ++l) g(l, j) = g(j, l) = g(j, l) - u.s1[size_t(j)] * u.s1[size_t(l)] / u.sumc;
    std::vector<int> keep, prev;
    MatrixXd chol(std::max(p, 1), std::max(p, 1));
    out->aliased.assign(size_t(p), 0);
    for (int j = 0; j < p; ++j) {
        if (j == icpt) {
            keep.push_back(j);
            continue;
        }
        const int m = int(prev.size());
        double resid = g(j, j);
        VectorXd y(m);
        if (m > 0 && resid > 0) {
            for (int a = 0; a < m; ++a) y[a] = g(prev[size_t(a)], j);
            chol.topLeftCorner(m, m).triangularView<Eigen::Lower>().solveInPlace(y);
            resid -= y.squaredNorm();
        }
        if (!(resid > 1e-9 * g(j, j))) {
            out->aliased[size_t(j)] = 1;
            out->notes.push_back(colname(in, j) + " is a linear combination of the columns before it: its estimate is set to 0");
        } else {
            keep.push_back(j);
            if (m > 0) chol.row(m).head(m) = y.transpose();
            chol(m, m) = std::sqrt(resid);
            prev.push_back(j);
        }
    }
    return keep;
}

// F10: the kept columns mostly 0 whose values are -1, 0 or 1 (indicator and
// effect-coded CLASS columns) stay uncentred (mean 0) and go last. Returns
// the number of centred columns, which keep now lists first.
int fit_order(const FitIn &in, int icpt, const Use &u, std::vector<int> *keep, std::vector<double> *mean)
{
    auto uncentred = [&](int j) { return !in.dense && j != icpt && u.unit[size_t(j)] && 2 * u.nzcount[size_t(j)] <= u.n; };
    std::vector<int> order;
    for (int j : *keep)
        if (!uncentred(j)) order.push_back(j);
    const int qd = int(order.size());
    for (int j : *keep)
        if (uncentred(j)) {
            order.push_back(j);
            (*mean)[size_t(j)] = 0;
        }
    *keep = order;
    return qd;
}

// F1, F2, F10: the records in use gathered in F6's order: time (y under log
// time), status, frequency, f*w, the centred columns in full and the
// uncentred ones by their non-zero values; VELTA's blocks of equal time.
// The order is released.
void fit_gather(const FitIn &in, bool cox, Use &u, const std::vector<int> &keep, const std::vector<double> &mean, int qd,
                Data *pd)
{
    Data &d = *pd;
    const int p = in.p, q = int(keep.size());
    const int64_t n = u.n;
    d.n = n;
    d.q = q;
    d.t = Big<double>(size_t(n));
    d.st = Big<double>(size_t(n));
    d.f = Big<double>(size_t(n));
    d.c = Big<double>(size_t(n));
    d.qd = qd;
    d.x = Big<double>(size_t(n) * size_t(qd));
    if (q > qd) d.spbeg.assign(size_t(n) + 1, 0);
    constexpr int64_t AHEAD = 12;  // records fetched ahead: the gather is bound by memory latency
    for (int64_t r = 0; r < n; ++r) {
        if (r + AHEAD < n) {
            const int64_t a = u.use[size_t(r + AHEAD)].i;
            __builtin_prefetch(&in.x[size_t(a) * size_t(p)]);
            __builtin_prefetch(&in.x[size_t(a) * size_t(p) + size_t(p) - 1]);
            __builtin_prefetch(&in.time[a]);
            __builtin_prefetch(&in.status[a]);
            if (in.freq) __builtin_prefetch(&in.freq[a]);
            if (in.weight) __builtin_prefetch(&in.weight[a]);
        }
        const int64_t i = u.use[size_t(r)].i;
        const double t = in.time[i];
        d.t[size_t(r)] = (!cox && in.logtime) ? std::log(t) : t;
        d.st[size_t(r)] = in.status[i] != 0 ? 1.0 : 0.0;
        d.f[size_t(r)] = std::trunc(in.freq ? in.freq[i] : 1.0);
        d.c[size_t(r)] = d.f[size_t(r)] * (in.weight ? in.weight[i] : 1.0);
        const double *xi = &in.x[size_t(i) * size_t(p)];
        double *xo = &d.x[size_t(r) * size_t(qd)];
        for (int k = 0; k < qd; ++k) xo[k] = xi[keep[size_t(k)]] - mean[size_t(keep[size_t(k)])];
        for (int k = qd; k < q; ++k)
            if (xi[keep[size_t(k)]] != 0) {
                d.spcol.push_back(k);
                d.spval.push_back(xi[keep[size_t(k)]]);
            }
        if (q > qd) d.spbeg[size_t(r) + 1] = int64_t(d.spcol.size());
        if (cox && r > 0 && u.use[size_t(r - 1)].t != t) d.blkend.push_back(r);
    }
    if (cox) d.blkend.push_back(n);
}

// F4: the start values (VELTA 0; TORVEXA the intercept at the weighted mean
// of y and log sigma at the log of its standard deviation, or the fixed
// scale's log in *fixedlogs).
VectorXd fit_start(const FitIn &in, bool cox, const Data &d, const std::vector<int> &keep, int icpt, double sumc, int np,
                   double *fixedlogs)
{
    VectorXd theta = VectorXd::Zero(np);
    *fixedlogs = 0;
    if (cox) return theta;
    const int64_t n = d.n;
    const int q = d.q;
    double my = 0, vy = 0;
    for (int64_t r = 0; r < n; ++r) my += d.c[size_t(r)] * d.t[size_t(r)];
    my /= sumc;
    for (int64_t r = 0; r < n; ++r) vy += d.c[size_t(r)] * (d.t[size_t(r)] - my) * (d.t[size_t(r)] - my);
    vy /= sumc;
    for (int k = 0; k < q; ++k)
        if (keep[size_t(k)] == icpt) theta[k] = my;
    if (in.fixscale) *fixedlogs = std::log(in.scale);
    else theta[q] = vy > 0 ? 0.5 * std::log(vy) : 0.0;
    return theta;
}

// F10: one evaluation. Without uncentred columns the Cox sums are made per
// record in full, which on many records and few columns is the faster form.
struct Evaluator {
    const FitIn &in;
    const Data &d;
    bool cox;
    double fixedlogs;
    // The evaluation can leave the information out (a halved step is tried on the log likelihood alone).
    bool llonly() const { return !in.dense && !(cox && d.qd == d.q); }
    void operator()(const VectorXd &th, Eval *e, bool info) const
    {
        if (in.dense) {
            if (cox) cox_eval_dense(d, in.ties, in.efronlit, th, e);
            else aft_eval_dense(d, in, fixedlogs, th, e);
        } else if (cox && d.qd == d.q) {
            cox_eval_dense(d, in.ties, in.efronlit, th, e);
        } else if (cox) {
            cox_eval(d, in.ties, in.efronlit, th, e, info);
        } else {
            aft_eval(d, in, fixedlogs, th, e, info);
        }
    }
};

// F5: each parameter's Cholesky pivot of the information, as a share of
// its information at the start (d0); a pivot at most 1e-12 of it counts as
// 0 for the later ones. True when some pivot is so small.
bool fit_flat(const MatrixXd &info, const VectorXd &d0, std::vector<double> *ratio)
{
    const int np = int(info.rows());
    MatrixXd l = MatrixXd::Zero(np, np);
    ratio->assign(size_t(np), 1.0);
    bool flat = false;
    for (int j = 0; j < np; ++j) {
        double piv = info(j, j) - l.row(j).head(j).squaredNorm();
        const double r = d0[j] > 0 ? piv / d0[j] : (piv > 0 ? 1.0 : 0.0);
        (*ratio)[size_t(j)] = r;
        if (!(r > 1e-12)) {
            flat = true;
            continue;
        }
        l(j, j) = std::sqrt(piv);
        for (int i = j + 1; i < np; ++i) l(i, j) = (info(i, j) - l.row(i).head(j).dot(l.row(j).head(j))) / l(j, j);
    }
    return flat;
}

// F11: the kept columns whose Cholesky pivot of the information at beta = 0
// (info, in keep's order) is at most 1e-9 of their information, or whose
// information is at most 1e-9 of scale (per original column: D_w times its
// weighted variance): marked in out->aliased with a note and taken out of
// *keep (and of the *qd centred ones). True when there is one.
bool fit_unidentified(const FitIn &in, const MatrixXd &info, const std::vector<double> &scale, std::vector<int> *keep,
                      int *qd, FitOut *out)
{
    const int q = int(keep->size());
    MatrixXd l = MatrixXd::Zero(std::max(q, 1), std::max(q, 1));
    std::vector<int> kept, prev;
    int qd1 = 0;
    for (int k = 0; k < q; ++k) {
        const int m = int(prev.size());
        double piv = info(k, k);
        VectorXd y(m);
        for (int a = 0; a < m; ++a) y[a] = info(prev[size_t(a)], k);
        if (m > 0) {
            l.topLeftCorner(m, m).triangularView<Eigen::Lower>().solveInPlace(y);
            piv -= y.squaredNorm();
        }
        const int j = (*keep)[size_t(k)];
        if (!(piv > 1e-9 * info(k, k)) || !(info(k, k) > 1e-9 * scale[size_t(j)])) {
            out->aliased[size_t(j)] = 1;
            out->notes.push_back(colname(in, j) +
                                 " is not estimable: on the records at risk at the event times it is a linear combination "
                                 "of the columns before it (a CLASS level with no record at risk at an event time, say); "
                                 "its estimate is set to 0");
            continue;
        }
        if (m > 0) l.row(m).head(m) = y.transpose();
        l(m, m) = std::sqrt(piv);
        prev.push_back(k);
        kept.push_back(j);
        qd1 += k < *qd;
    }
    if (int(kept.size()) == q) return false;
    *keep = kept;
    *qd = qd1;
    return true;
}

// F4, F5: Newton's iterations from *theta (*cur its evaluation). Returns whether they converged;
// *theta and *cur are the last estimates and their evaluation, *lastmove
// the last step taken, out->iter and out->loglik0 are set; *flat holds
// fit_flat's ratios when the test of F5 passed where the information is
// not positive definite (empty otherwise).
bool fit_newton(const FitIn &in, const Evaluator &eval, double sumc, VectorXd *theta, Eval *cur, VectorXd *lastmove,
                std::vector<double> *flat, FitOut *out)
{
    const int np = int(theta->size());
    const bool llonly = eval.llonly();
    out->loglik0 = cur->ll;
    const VectorXd d0 = cur->info.diagonal();
    flat->clear();
    bool conv = false;
    *lastmove = VectorXd::Zero(np);
    int it = 0;
    const int maxiter = std::max(in.maxiter, 0);
    while (it < maxiter) {
        ++it;
        progress_asidedetail("iteration " + std::to_string(it));
        const VectorXd step = newton_step(cur->info, cur->u);
        Eval nxt;
        VectorXd th;
        double fac = 1;
        bool took = false;
        for (int h = 0; h <= 40; ++h, fac /= 2) {
            th = *theta + fac * step;
            eval(th, &nxt, h == 0 || !llonly);  // a halved step: the log likelihood decides, the information follows
            if (std::isfinite(nxt.ll) && nxt.ll >= cur->ll - 1e-12 * std::max(std::fabs(cur->ll), sumc)) {
                took = true;
                if (h > 0 && llonly) eval(th, &nxt, true);
                break;
            }
        }
        if (!took) {  // no step raises the log likelihood: at the optimum to rounding, or stuck
            th = *theta;
            nxt = *cur;
        }
        *lastmove = th - *theta;
        const double dll = std::fabs(nxt.ll - cur->ll);
        *theta = th;
        *cur = nxt;
        // F5
        bool small = dll <= 1e-10 * sumc;
        for (int k = 0; k < np && small; ++k) small = std::fabs(cur->u[k]) / sumc <= 1e-8;
        for (int k = 0; k < np && small; ++k) small = std::fabs((*lastmove)[k]) <= 1e-6 * (1 + std::fabs((*theta)[k]));
        if (small) {
            std::vector<double> ratio;
            conv = !fit_flat(cur->info, d0, &ratio);
            if (!conv) *flat = ratio;
            break;
        }
        if (!took) break;
    }
    out->iter = it;
    return conv;
}

// F5: a fit that did not converge names the column whose estimate the last
// step moved most, or of the smallest share of its information (flat) when
// the information vanished (the intercept only when it is the only one).
// False.
bool fit_stuck(const FitIn &in, const std::vector<int> &keep, int icpt, const VectorXd &lastmove,
               const std::vector<double> &flat, FitOut *out)
{
    const int q = int(keep.size());
    int worst = -1;
    double wv = -1;
    for (int k = 0; k < q; ++k) {
        if (keep[size_t(k)] == icpt && q > 1) continue;
        const double v = flat.empty() ? std::fabs(lastmove[k]) : -flat[size_t(k)];
        if (v > wv || worst < 0) { wv = v; worst = k; }
    }
    const std::string nm = worst >= 0 ? colname(in, keep[size_t(worst)]) : std::string("the scale");
    return refuse(out, "the estimate of " + nm + " is still moving: does " + nm +
                           " separate events from censored records?");
}

// F9, F2: the inverse information at theta, and the estimates, put back on
// the columns as given (kept parameter k -> column keep[k], log sigma -> p;
// the intercept takes back the centring of the other columns).
void fit_putback(const FitIn &in, bool cox, int icpt, const std::vector<int> &keep, const std::vector<double> &mean,
                 const VectorXd &theta, const MatrixXd &info, FitOut *out)
{
    const int p = in.p, q = int(keep.size());
    const int np = int(theta.size());
    MatrixXd vc;
    {
        Eigen::LDLT<MatrixXd> ld(info);
        vc = ld.solve(MatrixXd::Identity(np, np));
    }
    const int npo = p + (!cox && !in.fixscale ? 1 : 0);
    MatrixXd a = MatrixXd::Zero(npo, np);  // original = a * centred
    VectorXd est = VectorXd::Zero(npo);
    for (int k = 0; k < q; ++k) a(keep[size_t(k)], k) = 1;
    if (np > q) a(p, q) = 1;
    int kicpt = -1;
    for (int k = 0; k < q; ++k)
        if (keep[size_t(k)] == icpt) kicpt = k;
    if (kicpt >= 0)
        for (int k = 0; k < q; ++k)
            if (k != kicpt) a(icpt, k) = -mean[size_t(keep[size_t(k)])];
    est = a * theta;
    const MatrixXd vo = a * vc * a.transpose();
    out->est.assign(size_t(p), 0.0);
    out->se.assign(size_t(p), 0.0);
    out->cov.assign(size_t(p) * size_t(p + 1) / 2, 0.0);
    out->fullcov.assign(size_t(npo) * size_t(npo + 1) / 2, 0.0);
    for (int j = 0; j < npo; ++j)
        for (int l = 0; l <= j; ++l) out->fullcov[size_t(j) * size_t(j + 1) / 2 + size_t(l)] = vo(j, l);
    for (int j = 0; j < p; ++j) {
        out->est[size_t(j)] = est[j];
        out->se[size_t(j)] = std::sqrt(std::max(vo(j, j), 0.0));
        for (int l = 0; l <= j; ++l) out->cov[size_t(j) * size_t(j + 1) / 2 + size_t(l)] = vo(j, l);
    }
    if (!cox) {
        out->scale = in.fixscale ? in.scale : std::exp(theta[q]);
        out->logscale_se = in.fixscale ? 0.0 : std::sqrt(std::max(vo(p, p), 0.0));
    }
}

}  // namespace

bool fit_model(const FitIn &in, FitOut *out)
{
    *out = FitOut{};
    if (!fit_settings(in, out)) return false;
    const bool cox = in.proc == FIT_VELTA;
    const int icpt = cox ? -1 : in.intercept;
    Use u;
    fit_records(in, cox, &u);                                   // F1
    if (!fit_counts(in, cox, u, out)) return false;
    std::vector<double> mean;
    std::vector<int> keep = fit_collinear(in, icpt, u, &mean, out);  // F2, F3
    std::vector<double> scale(size_t(in.p));                          // F11: each column's weighted variance, then
    for (int j = 0; j < in.p; ++j) scale[size_t(j)] = u.g(j, j) / u.sumc;  // times D_w
    u.g = MatrixXd();
    int qd = fit_order(in, icpt, u, &keep, &mean);             // F10
    Data d;
    double fixedlogs = 0;
    VectorXd theta;
    Eval cur;
    for (int pass = 0; pass < 2; ++pass) {
        const int np = int(keep.size()) + (!cox && !in.fixscale ? 1 : 0);
        if (pass > 0) d = Data{};
        fit_gather(in, cox, u, keep, mean, qd, &d);
        theta = fit_start(in, cox, d, keep, icpt, u.sumc, np, &fixedlogs);  // F4
        Evaluator{in, d, cox, fixedlogs}(theta, &cur, true);
        if (pass == 0 && cox) {
            double dw = 0;
            for (int64_t r = 0; r < d.n; ++r)
                if (d.st[size_t(r)] != 0) dw += d.c[size_t(r)];
            for (double &v : scale) v *= dw;
        }
        if (pass > 0 || !cox || !fit_unidentified(in, cur.info, scale, &keep, &qd, out)) break;  // F11
    }
    u.use = Big<UseKey>();
    if (keep.empty()) return refuse(out, "no column is estimable");
    const Evaluator eval{in, d, cox, fixedlogs};
    VectorXd lastmove;
    std::vector<double> flat;
    const bool conv = fit_newton(in, eval, u.sumc, &theta, &cur, &lastmove, &flat, out);  // F4, F5
    out->loglik = cur.ll;
    if (!cox && in.logtime)  // F8: the log likelihood of t
        for (int64_t r = 0; r < d.n; ++r)
            if (d.st[size_t(r)] != 0) out->loglik -= d.c[size_t(r)] * d.t[size_t(r)];
    if (!conv) return fit_stuck(in, keep, icpt, lastmove, flat, out);
    fit_putback(in, cox, icpt, keep, mean, theta, cur.info, out);  // F9, F2
    out->ok = true;
    return true;
}

}  // namespace sh
