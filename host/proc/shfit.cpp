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
//      covariance row, a note.
//   F4 Newton with the exact Hessian from beta = 0 (VELTA) or from the mean
//      and log standard deviation of y (TORVEXA); a step that lowers the log
//      likelihood is halved, up to 40 times; an information that is not
//      positive definite is damped (Marquardt) for the step only.
//   F5 converged when the log likelihood changed by at most 1e-10 relative,
//      every |U_j| / N <= 1e-8 (N = sum f) and no estimate moved by more than
//      1e-6 (1 + |beta_j|); else after maxiter iterations the column that
//      moved most is named as still moving.
//   F6 VELTA: records by descending time; a time's records all join the risk
//      set before its events are scored; e^eta is taken relative to the
//      running maximum of eta, so a large eta cannot overflow.
//   F7 Breslow weighs each record by f*w; Efron runs over the D = sum f event
//      units of a time, each with the tied events' mean weight sum(f*w)/D.
//   F8 TORVEXA: z = (y - x'beta)/sigma; exact times add -nll(z) - log sigma,
//      right-censored ones -nll(z); under log time the log likelihood is of t
//      (minus ln t for each event), as the peers report it.
//   F9 the variance is the inverse of the information at the estimates.
#include "host/proc/shfit.h"
#include "host/kernel/shprogress.h"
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

// The records in use, centred, kept columns only.
struct Data {
    int64_t n = 0;
    int q = 0;                        // kept columns
    Big<double> t, st, f, c;          // time (y under log time), status, frequency, f*w
    Big<double> x;                    // n*q, centred
    std::vector<int64_t> blkend;      // VELTA: end of each block of equal time (descending order)
};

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

// F6, F7.
void cox_eval(const Data &d, int ties, const VectorXd &beta, Eval *e)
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

// F8: theta = (beta, log sigma) or beta alone when sigma is fixed.
void aft_eval(const Data &d, const FitIn &in, double fixedlogs, const VectorXd &theta, Eval *e)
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

bool refuse(FitOut *out, const std::string &why)
{
    out->ok = false;
    out->error = why;
    return false;
}

}  // namespace

bool fit_model(const FitIn &in, FitOut *out)
{
    *out = FitOut{};
    const bool cox = in.proc == FIT_VELTA;
    const int p = in.p;
    if (cox && (in.ties == 3 || in.ties == 4))
        return refuse(out, std::string("ties ") + (in.ties == 3 ? "discrete" : "exact") +
                               " is not fitted here: give fit.estimates");
    if (!cox && in.dist == 1) return refuse(out, "dist gamma is not fitted here: give fit.estimates and scale");
    if (!cox && in.fixscale && !(in.scale > 0 && std::isfinite(in.scale))) return refuse(out, "the scale must be above 0");
    if (p < 0 || in.n < 0 || (in.n > 0 && (!in.time || !in.status || (p > 0 && !in.x))))
        return refuse(out, "no records to fit");
    const int icpt = cox ? -1 : in.intercept;

    // F1: the records in use, with their weighted sums about the first
    // one's values (F2, F3 in one pass: shifted sums keep the digits of
    // columns with a large mean).
    struct Key {
        double t;
        int64_t i;
    };
    Big<Key> use(size_t(std::max<int64_t>(in.n, 0)));
    int64_t n = 0;
    int64_t zerot = 0;
    double sumc = 0, sumf = 0, nev = 0;
    std::vector<double> x0(static_cast<size_t>(p), 0.0), s1(static_cast<size_t>(p), 0.0), xs(static_cast<size_t>(p));
    MatrixXd g = MatrixXd::Zero(p, p);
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
            ++zerot;
            continue;
        }
        if (n == 0)
            for (int j = 0; j < p; ++j) x0[size_t(j)] = xi[j];
        use[size_t(n++)] = {t, i};
        const double fi = std::trunc(f), c = fi * w;
        sumf += fi;
        sumc += c;
        if (st != 0) nev += fi;
        for (int j = 0; j < p; ++j) {
            xs[size_t(j)] = xi[j] - x0[size_t(j)];
            s1[size_t(j)] += c * xs[size_t(j)];
        }
        for (int j = 0; j < p; ++j)
            for (int l = 0; l <= j; ++l) g(j, l) += c * xs[size_t(j)] * xs[size_t(l)];
    }
    if (zerot > 0)
        out->notes.push_back(std::to_string(zerot) + (zerot == 1 ? " record" : " records") +
                             " with time 0 left out: the log of 0 is not defined");
    if (cox)  // F6: descending time; equal times in record order
        std::sort(use.p, use.p + n, [](const Key &a, const Key &b) { return a.t > b.t || (a.t == b.t && a.i < b.i); });
    out->nrec = n;
    out->sumf = sumf;
    out->nevent = nev;
    if (n == 0) return refuse(out, "no usable record");
    if (nev == 0) return refuse(out, "no record has an event: there is nothing to fit");

    const int npar = p + (!cox && !in.fixscale ? 1 : 0);
    if (n < npar)
        return refuse(out, std::to_string(n) + (n == 1 ? " record" : " records") + " for " + std::to_string(npar) +
                               " parameters: fewer records than parameters");

    // F2: weighted means of the columns (not of the intercept); F3: their
    // centred sums of squares and products.
    std::vector<double> mean(static_cast<size_t>(p), 0.0);
    for (int j = 0; j < p; ++j)
        if (j != icpt) mean[size_t(j)] = x0[size_t(j)] + s1[size_t(j)] / sumc;
    for (int j = 0; j < p; ++j)
        for (int l = 0; l <= j; ++l) g(l, j) = g(j, l) = g(j, l) - s1[size_t(j)] * s1[size_t(l)] / sumc;
    // F3: collinear columns, in order.
    std::vector<int> keep;
    out->aliased.assign(size_t(p), 0);
    for (int j = 0; j < p; ++j) {
        if (j == icpt) {
            keep.push_back(j);
            continue;
        }
        std::vector<int> prev;
        for (int k : keep)
            if (k != icpt) prev.push_back(k);
        double resid = g(j, j);
        if (!prev.empty() && resid > 0) {
            const int m = int(prev.size());
            MatrixXd gk(m, m);
            VectorXd gj(m);
            for (int a = 0; a < m; ++a) {
                gj[a] = g(prev[size_t(a)], j);
                for (int b = 0; b < m; ++b) gk(a, b) = g(prev[size_t(a)], prev[size_t(b)]);
            }
            Eigen::LDLT<MatrixXd> ld(gk);
            resid -= gj.dot(ld.solve(gj));
        }
        if (!(resid > 1e-9 * g(j, j))) {
            out->aliased[size_t(j)] = 1;
            out->notes.push_back(colname(in, j) + " is a linear combination of the columns before it: its estimate is set to 0");
        } else {
            keep.push_back(j);
        }
    }
    const int q = int(keep.size());
    const int np = q + (!cox && !in.fixscale ? 1 : 0);

    Data d;
    d.n = n;
    d.q = q;
    d.t = Big<double>(size_t(n));
    d.st = Big<double>(size_t(n));
    d.f = Big<double>(size_t(n));
    d.c = Big<double>(size_t(n));
    d.x = Big<double>(size_t(n) * size_t(q));
    constexpr int64_t AHEAD = 12;  // records fetched ahead: the gather is bound by memory latency
    for (int64_t r = 0; r < n; ++r) {
        if (r + AHEAD < n) {
            const int64_t a = use[size_t(r + AHEAD)].i;
            __builtin_prefetch(&in.x[size_t(a) * size_t(p)]);
            __builtin_prefetch(&in.x[size_t(a) * size_t(p) + size_t(p) - 1]);
            __builtin_prefetch(&in.time[a]);
            __builtin_prefetch(&in.status[a]);
            if (in.freq) __builtin_prefetch(&in.freq[a]);
            if (in.weight) __builtin_prefetch(&in.weight[a]);
        }
        const int64_t i = use[size_t(r)].i;
        const double t = in.time[i];
        d.t[size_t(r)] = (!cox && in.logtime) ? std::log(t) : t;
        d.st[size_t(r)] = in.status[i] != 0 ? 1.0 : 0.0;
        d.f[size_t(r)] = std::trunc(in.freq ? in.freq[i] : 1.0);
        d.c[size_t(r)] = d.f[size_t(r)] * (in.weight ? in.weight[i] : 1.0);
        const double *xi = &in.x[size_t(i) * size_t(p)];
        double *xo = &d.x[size_t(r) * size_t(q)];
        for (int k = 0; k < q; ++k) xo[k] = xi[keep[size_t(k)]] - mean[size_t(keep[size_t(k)])];
        if (cox && r > 0 && use[size_t(r - 1)].t != t) d.blkend.push_back(r);
    }
    use = Big<Key>();
    if (cox) d.blkend.push_back(n);

    // F4: start values.
    VectorXd theta = VectorXd::Zero(np);
    double fixedlogs = 0;
    if (!cox) {
        double my = 0, vy = 0;
        for (int64_t r = 0; r < n; ++r) my += d.c[size_t(r)] * d.t[size_t(r)];
        my /= sumc;
        for (int64_t r = 0; r < n; ++r) vy += d.c[size_t(r)] * (d.t[size_t(r)] - my) * (d.t[size_t(r)] - my);
        vy /= sumc;
        for (int k = 0; k < q; ++k)
            if (keep[size_t(k)] == icpt) theta[k] = my;
        if (in.fixscale) fixedlogs = std::log(in.scale);
        else theta[q] = vy > 0 ? 0.5 * std::log(vy) : 0.0;
    }
    auto eval = [&](const VectorXd &th, Eval *e) {
        if (cox) cox_eval(d, in.ties, th, e);
        else aft_eval(d, in, fixedlogs, th, e);
    };
    Eval cur;
    eval(theta, &cur);
    out->loglik0 = cur.ll;
    bool conv = false;
    VectorXd lastmove = VectorXd::Zero(np);
    int it = 0;
    const int maxiter = std::max(in.maxiter, 0);
    while (it < maxiter) {
        ++it;
        progress_asidedetail("iteration " + std::to_string(it));
        const VectorXd step = newton_step(cur.info, cur.u);
        Eval nxt;
        VectorXd th;
        double fac = 1;
        bool took = false;
        for (int h = 0; h <= 40; ++h, fac /= 2) {
            th = theta + fac * step;
            eval(th, &nxt);
            if (std::isfinite(nxt.ll) && nxt.ll >= cur.ll - 1e-12 * std::fabs(cur.ll)) {
                took = true;
                break;
            }
        }
        if (!took) {  // no step raises the log likelihood: at the optimum to rounding, or stuck
            th = theta;
            nxt = cur;
        }
        lastmove = th - theta;
        const double dll = std::fabs(nxt.ll - cur.ll);
        theta = th;
        cur = nxt;
        // F5
        bool small = dll <= 1e-10 * std::fabs(cur.ll);
        for (int k = 0; k < np && small; ++k) small = std::fabs(cur.u[k]) / sumf <= 1e-8;
        for (int k = 0; k < np && small; ++k) small = std::fabs(lastmove[k]) <= 1e-6 * (1 + std::fabs(theta[k]));
        if (small) {
            conv = true;
            break;
        }
        if (!took) break;
    }
    out->iter = it;
    out->loglik = cur.ll;
    if (!cox && in.logtime)
        for (int64_t r = 0; r < n; ++r)
            if (d.st[size_t(r)] != 0) out->loglik -= d.c[size_t(r)] * d.t[size_t(r)];
    if (!conv) {
        int worst = -1;
        double wv = -1;
        for (int k = 0; k < q; ++k) {
            if (keep[size_t(k)] == icpt && q > 1) continue;
            const double v = std::fabs(lastmove[k]) / (1 + std::fabs(theta[k]));
            if (v > wv) { wv = v; worst = k; }
        }
        const std::string nm = worst >= 0 ? colname(in, keep[size_t(worst)]) : std::string("the scale");
        return refuse(out, "the estimate of " + nm + " is still moving: does " + nm +
                               " separate events from censored records?");
    }

    // F9, F2: the inverse information, put back on the columns as given.
    MatrixXd vc;
    {
        Eigen::LDLT<MatrixXd> ld(cur.info);
        vc = ld.solve(MatrixXd::Identity(np, np));
    }
    // Map: kept parameter k -> original column keep[k]; log sigma -> p.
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
    out->ok = true;
    return true;
}

}  // namespace sh
