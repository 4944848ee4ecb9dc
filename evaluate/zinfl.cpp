// Influence of the estimates of the model sources (see zinfl.h).
//
//   I1 the design rows come from a second pass over the scoring data with
//      the data pass's own row selection (zppobs), so row k belongs to
//      EvalObs index k; the pass must give exactly nobs rows whose times
//      and frequencies match the per-observation file, else 9 with an
//      internal-error line;
//   I2 the design rows and the influence matrix are allocated once per
//      source per run (the run driver forgets them when a run begins);
//   I3 the blocks are read from the last to the first (descending time);
//      the Cox risk sets are running sums, e^(beta x) relative to the
//      running maximum of the linear predictor (sums rescaled when it
//      grows), Efron's term once per block: O(n p + d p) for the sums and
//      O(n p^2) for the products H a;
//   I4 TORVEXA: a = out[0] x / sigma from the distribution's derivative
//      member (output zeroed before each call), U += f a; time 0 under log
//      time, or a failed derivative, gives a zero row that adds nothing;
//   I5 generalized-gamma sources and TORVEXA subsets get no rows and no
//      optimum check (the module evaluates the gamma at shape 0, which is
//      the normal, and a subset has no intercept nor a scale of its own):
//      they are resampled without a shift;
//   I6 the optimum check: U[0] / W > 0.01 gives 1054/220, severity at least
//      1012, result 16, and the remaining sources are left alone; W is the
//      total frequency, or under I7 the weighted total sum f w;
//   I7 a fit the host made with case weights (the data pass reads the
//      weight, EvalContext wgtdesc) is weighed as the fitter weighs it: a
//      weight that is not finite or not above 0 is 0 (the fit left the
//      record out); the Cox risk sets sum f w e^(beta x) (Efron: the tied
//      events' sums weighted alike over the sum f units of the time), a
//      record's score contribution is w a, U sums f w a and its influence
//      row is H w a (H = totfreq V as without weights). The statistics
//      themselves never see the weights;
//   I8 Efron's mean over the d units of a time takes more than ZINFL_EFRONLIT
//      units in closed form: with g = E1/E0 and c = S1 - S0 g, unit r's term
//      is g + c / (S0 - (r/d) E0), so M = g + c sum_r 1/(S0 - (r/d) E0) / d
//      (numeric/zapsum.h), the same numbers to rounding.
#include "evaluate/zinfl.h"
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zobs.h"
#include "evaluate/zblock.h"
#include "evaluate/zeval.h"
#include "evaluate/zpredpass.h"
#include "numeric/zapsum.h"
#include "numeric/zpack.h"

namespace {

constexpr double ZINFL_EFRONLIT = 1024.0;  // I8: Efron's units of a time taken one by one

int zinnomem()
{
    rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    return ZRC_NOMEM;
}

int32_t zincols(const PredSource *ps) { return ps->dctx && ps->dctx->design ? ps->dctx->design->ncols : 0; }


// I1: the second pass; under I7 also each observation's weight into wgt
// (nobs entries, by observation index) and their total sum f w into *W.
// Returns 0, 1 or 9.
int zinrows(ModInstance *mi, EvalContext *ec, double *wgt, double *W)
{
    RqAlloc *pool = ec->pool;
    EvalLayout &L = ec->lay;
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) {
        if (!zinflwanted(mi, ps) || ps->rows) continue;  // I2
        int64_t p = zincols(ps);
        ps->rows = static_cast<double *>(zoptblk(pool, zmulsize(size_t(L.nobs), size_t(p) * sizeof(double)), ALLOCF_ZFILL2));
        if (!ps->rows) return zinnomem();
    }
    ZppPass pp{};
    int rc = zppopen(mi, ec, &pp);
    if (rc != ZRC_OK) return rc;
    int w = L.blkrecn > 0 ? L.blkrecn : zevorecn(L.npred);
    double *rec = static_cast<double *>(zoptblk(pool, zmulsize(size_t(w), sizeof(double)), ALLOCF_ZFILL2));
    double *obs = static_cast<double *>(zoptblk(pool, zmulsize(size_t(w), sizeof(double)), ALLOCF_ZFILL2));
    if (!rec || !obs) {
        zfree(pool, rec);
        zfree(pool, obs);
        zppclose(&pp);
        return zinnomem();
    }
    int32_t k = 0;
    double sumw = 0.0;
    bool bad = false;
    rc = ZRC_OK;
    if (int32_t st = rqdsrewind(mi->fit->scoreds, DSREWIND_PASS, nullptr)) {
        if (!rqst_soft(st)) {
            rqmsgrc(0, st);
            zsevup(mi, SEV_HOSTERR);
            rc = ZRC_MISSING;
        }
    }
    if (rc == ZRC_OK && (rqufseek(L.obsfile, 0) != 0)) rc = ZRC_MISSING;
    RqReader *rd = static_cast<RqReader *>(mi->fit->scoreds);
    while (rc == ZRC_OK && zobsread(rd)) {
        bool c218 = false, c219 = false;
        if (!zppobs(&pp, rec, &c218, &c219)) continue;
        if (k >= L.nobs || rqufread(L.obsfile, obs, int(sizeof(double)) * L.obsreclen / 8) != 0 ||
            obs[EVO_TIME] != rec[EVO_TIME] || obs[EVO_FREQ] != rec[EVO_FREQ]) {
            bad = true;
            break;
        }
        for (int q = 0; q < pp.nmod; ++q) {
            PredSource *ps = pp.srcs[q];
            if (!ps->rows || !zinflwanted(mi, ps)) continue;
            int64_t p = zincols(ps);
            std::memcpy(ps->rows + int64_t(k) * p, pp.rows[q], size_t(p) * sizeof(double));
        }
        if (wgt) {  // I7
            wgt[k] = std::isfinite(pp.wgt) && pp.wgt > 0 ? pp.wgt : 0.0;
            sumw += rec[EVO_FREQ] * wgt[k];
        }
        ++k;
    }
    if (rc == ZRC_OK && (bad || k != L.nobs)) {
        rqinterr("zinfl: the second pass over the data matched %d of the evaluation file's %d records", int(k),
                 int(L.nobs));
        rc = ZRC_MISSING;
    }
    if (wgt) *W = sumw;
    zfree(pool, rec);
    zfree(pool, obs);
    zppclose(&pp);
    return rc;
}

// Work of one source; wgt: the weights of I7 by observation index, or null.
struct ZinWork {
    int32_t p;
    double *S1, *E1, *a, *U, *M, *H;
    const double *wgt;
};

inline double zinwgt(const ZinWork &w, int32_t k) { return w.wgt ? w.wgt[k] : 1.0; }

// IF[k] = H a.
inline void zinrow(const ZinWork &w, double *infl, int32_t k)
{
    zmatmul(infl + int64_t(k) * w.p, w.H, w.a, w.p, w.p, 1);
}

// VELTA (Breslow or Efron), blocks in descending time.
int zinvelta(ZBlkRd *rd, int32_t nblk, PredSource *ps, ZinWork &w)
{
    const int32_t p = w.p;
    const double *beta = ps->esth->data;
    const bool efron = ps->ties == TIES_EFRON;
    double S0 = 0.0, emax = -HUGE_VAL;
    for (int32_t e = 0; e < p; ++e) w.S1[e] = 0.0;
    for (int32_t b = nblk - 1; b >= 0; --b) {
        int rc = zblkread(rd, b);
        if (rc != ZRC_OK) return rc;
        int32_t c = zblkcount(rd);
        double E0 = 0.0, d = 0.0;
        for (int32_t e = 0; e < p; ++e) w.E1[e] = 0.0;
        for (int32_t j = 0; j < c; ++j) {
            int32_t k = zblkidx(rd, j);
            double f = zblkfrq(rd, j);
            const double *x = ps->rows + int64_t(k) * p;
            double eta = 0.0;
            for (int32_t e = 0; e < p; ++e) eta += beta[e] * x[e];
            if (eta > emax) {  // a new running maximum: rescale what is summed
                if (emax > -HUGE_VAL) {
                    double s = std::exp(emax - eta);
                    S0 *= s;
                    E0 *= s;
                    for (int32_t e = 0; e < p; ++e) {
                        w.S1[e] *= s;
                        w.E1[e] *= s;
                    }
                }
                emax = eta;
            }
            double r = f * zinwgt(w, k) * std::exp(eta - emax);  // I7
            S0 += r;
            for (int32_t e = 0; e < p; ++e) w.S1[e] += r * x[e];
            if (efron && zblkstat(rd, j) == 1) {
                E0 += r;
                for (int32_t e = 0; e < p; ++e) w.E1[e] += r * x[e];
                d += f;
            }
        }
        // The block's risk-set term M (Efron: averaged over r/d, r = 0 .. d-1).
        bool have = S0 > 0.0;
        if (efron) {
            have = have && d > 0.0;
            if (have && d > ZINFL_EFRONLIT) {  // I8
                const ZapSums h = zapsums(S0, E0 / d, d);
                const double ie0 = E0 > 0.0 ? 1.0 / E0 : 0.0;
                for (int32_t e = 0; e < p; ++e) {
                    const double g = w.E1[e] * ie0;
                    w.M[e] = g + (w.S1[e] - S0 * g) * h.s1 / d;
                }
            } else if (have) {
                for (int32_t e = 0; e < p; ++e) w.M[e] = 0.0;
                int64_t nd = int64_t(d);
                for (int64_t r = 0; r < nd; ++r) {
                    double t = double(r) / d, den = S0 - t * E0;
                    for (int32_t e = 0; e < p; ++e) w.M[e] += (w.S1[e] - t * w.E1[e]) / den;
                }
                for (int32_t e = 0; e < p; ++e) w.M[e] /= d;
            }
        } else if (have) {
            for (int32_t e = 0; e < p; ++e) w.M[e] = w.S1[e] / S0;
        }
        for (int32_t j = 0; j < c; ++j) {
            if (zblkstat(rd, j) != 1 || !have) continue;  // censored records, d = 0: zero rows
            int32_t k = zblkidx(rd, j);
            double f = zblkfrq(rd, j);
            const double *x = ps->rows + int64_t(k) * p;
            const double wk = zinwgt(w, k);
            for (int32_t e = 0; e < p; ++e) {
                w.a[e] = wk * (x[e] - w.M[e]);  // I7
                w.U[e] += f * w.a[e];
            }
            zinrow(w, ps->infl, k);
        }
    }
    return ZRC_OK;
}

// TORVEXA (I4).
int zintorvexa(ZBlkRd *rd, int32_t nblk, PredSource *ps, ZinWork &w)
{
    const int32_t p = w.p;
    const double *beta = ps->esth->data;
    const double sigma = ps->scale;
    const double parm[6] = {0, 0, 0, 0, 0, 0};
    for (int32_t b = nblk - 1; b >= 0; --b) {
        int rc = zblkread(rd, b);
        if (rc != ZRC_OK) return rc;
        double t = zblktime(rd);
        if (ps->logtime && !(t > 0.0)) continue;  // ln 0: zero rows
        double y = ps->logtime ? std::log(t) : t;
        for (int32_t j = 0; j < zblkcount(rd); ++j) {
            int32_t k = zblkidx(rd, j);
            double f = zblkfrq(rd, j);
            const double *x = ps->rows + int64_t(k) * p;
            double eta = 0.0;
            for (int32_t e = 0; e < p; ++e) eta += beta[e] * x[e];
            double z = (y - eta) / sigma;
            double out[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
            int kind = zblkstat(rd, j) - 1;  // 0 exact, -1 right
            if (!ps->der || ps->der(kind, &z, parm, out) != 0 || !std::isfinite(out[0])) continue;
            const double wk = zinwgt(w, k);
            for (int32_t e = 0; e < p; ++e) {
                w.a[e] = wk * out[0] * x[e] / sigma;  // I7
                w.U[e] += f * w.a[e];
            }
            zinrow(w, ps->infl, k);
        }
    }
    return ZRC_OK;
}

// Step 4 for one source: 0, 1, 9 or 16. wgt, W: I7 and I6.
int zinsource(ModInstance *mi, EvalContext *ec, PredSource *ps, ZBlkRd *rd, const double *wgt, double W)
{
    RqAlloc *pool = ec->pool;
    const EvalLayout &L = ec->lay;
    const int32_t p = zincols(ps);
    if (!ps->esth || !ps->esth->data || ps->esth->count < p || !ps->covh || !ps->covh->data) return ZRC_MISSING;
    if (!ps->infl) {  // I2
        ps->infl = static_cast<double *>(zoptblk(pool, zmulsize(size_t(L.nobs), size_t(p) * sizeof(double)), ALLOCF_NOFILL2));
        if (!ps->infl) return zinnomem();
    }
    std::memset(ps->infl, 0, size_t(L.nobs) * size_t(p) * sizeof(double));
    ZinWork w{};
    w.p = p;
    w.wgt = wgt;
    double *blk = static_cast<double *>(zoptblk(pool, zmulsize(size_t(5) * size_t(p) + size_t(p) * size_t(p), sizeof(double)), ALLOCF_ZFILL2));
    if (!blk) return zinnomem();
    w.S1 = blk;
    w.E1 = blk + p;
    w.a = blk + 2 * p;
    w.U = blk + 3 * p;
    w.M = blk + 4 * p;
    w.H = blk + 5 * p;
    // H = totfreq x the covariance, full symmetric.
    const double *cov = ps->covh->data;
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double v = double(L.totfreq) * cov[int64_t(i) * (i + 1) / 2 + j];
            w.H[int64_t(i) * p + j] = v;
            w.H[int64_t(j) * p + i] = v;
        }
    int rc = ZRC_OK;
    if (ps->type == SRC_VELTA && (ps->ties == TIES_BRESLOW || ps->ties == TIES_EFRON)) rc = zinvelta(rd, L.nblk, ps, w);
    else if (ps->type == SRC_TORVEXA) rc = zintorvexa(rd, L.nblk, ps, w);
    if (rc == ZRC_OK && w.U[0] / W > 0.01) {  // I6
        const char *name = ps->name ? ps->name : ps->subset ? "EFFECT=" : "Model";  // as the tables label it
        rqmsgput(MSGSET_OWN, ZINFL_MSG_NOTOPT, int(std::strlen(name)), name);
        zsevup(mi, SEV_ERROR);
        rc = ZRC_NOTOPT;
    }
    zfree(pool, blk);
    return rc == ZRC_NOMEM || rc == ZRC_NOTOPT || rc == ZRC_OK ? rc : ZRC_MISSING;
}

}  // namespace

// I5: sources that get rows and influence.
bool zinflwanted(const ModInstance *mi, const PredSource *ps)
{
    if (!ps || ps->excluded || ps->stored) return false;
    if (ps->type == SRC_TORVEXA && (ps->subset || (mi->fit && mi->fit->dist == DIST_GAMMA))) return false;
    return zincols(ps) > 0;
}

int zinfl(ModInstance *mi)
{
    EvalContext *ec = mi->ectx;
    if (!mi->srchead || !ec || !ec->pool || !mi->fit || !mi->fit->scoreds || !mi->srchead->dctx) return ZRC_MISSING;
    const EvalLayout &L = ec->lay;
    if (L.nobs == 0 || L.totfreq == 0 || !L.blkfile || L.nblk == 0 || L.blkreclen == 0) return ZRC_MISSING;
    double *wgt = nullptr;  // I7
    if (ec->wgtdesc) {
        wgt = static_cast<double *>(zoptblk(ec->pool, zmulsize(size_t(L.nobs), sizeof(double)), ALLOCF_ZFILL2));
        if (!wgt) return zinnomem();
    }
    double W = double(L.totfreq);  // I6
    int rc = zinrows(mi, ec, wgt, &W);
    ZBlkRd rd;
    if (rc == ZRC_OK && (rc = zblkopen(&rd, &L, ec->pool)) != ZRC_OK) rc = rc == ZRC_NOMEM ? ZRC_NOMEM : ZRC_MISSING;
    if (rc != ZRC_OK) {
        zfree(ec->pool, wgt);
        return rc;
    }
    if (!(W > 0.0)) W = double(L.totfreq);  // no weight above 0: the fit had no record
    for (PredSource *ps = mi->srchead; ps && rc == ZRC_OK; ps = ps->next)
        if (zinflwanted(mi, ps)) rc = zinsource(mi, ec, ps, &rd, wgt, W);
    zblkclose(&rd);
    zfree(ec->pool, wgt);
    return rc;
}
