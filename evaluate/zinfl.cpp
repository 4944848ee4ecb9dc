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
//      total frequency of the fitted records (I9), or under I7 their
//      weighted total sum f w;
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
//      (numeric/zapsum.h), the same numbers to rounding;
//   I9 the sums run over the records the model was fitted on: besides the
//      evaluation's, every record the data pass left out whose time,
//      censoring value and frequency are usable and that the fitted model
//      (and each source that gets rows) scores: one with a missing
//      data-variable predictor, or one another source cannot score. Such a
//      record joins the risk sets at its time and adds its score term to U
//      (and to W), and has no row: the resampling draws the evaluation's
//      records only. Without it the score summed over fewer records than the
//      fit's is not 0 at the optimum, and the check refused the estimates.
#include "evaluate/zinfl.h"
#include <algorithm>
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


// I9: the fitted records the evaluation leaves out, n records of stride
// doubles: time, status, frequency, weight (I7; 1 without), then the design
// row of each source that gets rows (src[i] at off[i]); ord: the records by
// descending time.
struct ZinFit {
    int32_t nsrc, stride;
    PredSource **src;
    int32_t *off;
    double *v;
    int64_t n, cap;
    int64_t *ord;
};
enum { ZFX_TIME, ZFX_STATUS, ZFX_FREQ, ZFX_WGT, ZFX_ROW };

inline const double *zfxrec(const ZinFit &fx, int64_t i) { return fx.v + fx.ord[i] * fx.stride; }

void zfxfree(RqAlloc *pool, ZinFit *fx)
{
    zfree(pool, fx->src);
    zfree(pool, fx->off);
    zfree(pool, fx->v);
    zfree(pool, fx->ord);
    *fx = ZinFit{};
}

// The design-row offset of source ps in a record of fx, -1 when it has none.
int32_t zfxoff(const ZinFit &fx, const PredSource *ps)
{
    for (int32_t i = 0; i < fx.nsrc; ++i)
        if (fx.src[i] == ps) return fx.off[i];
    return -1;
}

// Appends the observation zppfitobs accepted; 0 or 1 (out of memory).
int zfxadd(RqAlloc *pool, ZinFit *fx, const ZppPass &pp, const double *rec)
{
    if (fx->n == fx->cap) {
        const int64_t cap = fx->cap ? 2 * fx->cap : 64;
        double *v = static_cast<double *>(zoptblk(pool, zmulsize(size_t(cap), size_t(fx->stride) * sizeof(double)), ALLOCF_NOFILL2));
        if (!v) return zinnomem();
        if (fx->n) std::memcpy(v, fx->v, size_t(fx->n) * size_t(fx->stride) * sizeof(double));
        zfree(pool, fx->v);
        fx->v = v;
        fx->cap = cap;
    }
    double *r = fx->v + fx->n * fx->stride;
    r[ZFX_TIME] = rec[EVO_TIME];
    r[ZFX_STATUS] = rec[EVO_STATUS];
    r[ZFX_FREQ] = rec[EVO_FREQ];
    r[ZFX_WGT] = std::isfinite(pp.wgt) && pp.wgt > 0 ? pp.wgt : 0.0;  // I7
    for (int q = 0; q < pp.nmod; ++q) {
        const int32_t o = zfxoff(*fx, pp.srcs[q]);
        if (o >= 0) std::memcpy(r + o, pp.rows[q], size_t(zincols(pp.srcs[q])) * sizeof(double));
    }
    ++fx->n;
    return ZRC_OK;
}

// I1: the second pass; under I7 also each observation's weight into wgt
// (nobs entries, by observation index); the total sum f w (or f) of the
// fitted records into *W; I9's records into *fx. Returns 0, 1 or 9.
int zinrows(ModInstance *mi, EvalContext *ec, double *wgt, double *W, ZinFit *fx)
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
    // I9: the sources that score a fitted record: the fitted model and each that gets rows.
    char *want = static_cast<char *>(zoptblk(pool, size_t(pp.nmod > 0 ? pp.nmod : 1), ALLOCF_ZFILL2));
    *fx = ZinFit{};
    fx->src = static_cast<PredSource **>(zoptblk(pool, size_t(pp.nmod > 0 ? pp.nmod : 1) * sizeof(PredSource *), ALLOCF_ZFILL2));
    fx->off = static_cast<int32_t *>(zoptblk(pool, size_t(pp.nmod > 0 ? pp.nmod : 1) * sizeof(int32_t), ALLOCF_ZFILL2));
    if (!rec || !obs || !want || !fx->src || !fx->off) {
        zfree(pool, rec);
        zfree(pool, obs);
        zfree(pool, want);
        zfxfree(pool, fx);
        zppclose(&pp);
        return zinnomem();
    }
    fx->stride = ZFX_ROW;
    for (int q = 0; q < pp.nmod; ++q) {
        PredSource *ps = pp.srcs[q];
        const bool rows = ps->rows && zinflwanted(mi, ps);
        want[q] = rows || ps->main;
        if (!rows) continue;
        fx->src[fx->nsrc] = ps;
        fx->off[fx->nsrc++] = fx->stride;
        fx->stride += zincols(ps);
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
        const int kept = zppobs(&pp, rec, &c218, &c219);
        const int fitted = kept == 0 && fx->nsrc > 0 ? zppfitobs(&pp, want, rec) : 0;
        if (kept < 0 || fitted < 0) {  // the observation could not be read (505/72 sent)
            rc = ZRC_NOMEM;
            break;
        }
        if (!kept) {
            if (fitted) {  // I9
                rc = zfxadd(pool, fx, pp, rec);
                if (rc != ZRC_OK) break;
                const double *r = fx->v + (fx->n - 1) * fx->stride;
                sumw += r[ZFX_FREQ] * (wgt ? r[ZFX_WGT] : 1.0);
            }
            continue;
        }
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
        } else {
            sumw += rec[EVO_FREQ];
        }
        ++k;
    }
    if (rc == ZRC_OK && (bad || k != L.nobs)) {
        rqinterr("zinfl: the second pass over the data matched %d of the evaluation file's %d records", int(k),
                 int(L.nobs));
        rc = ZRC_MISSING;
    }
    // I9: the fitted records by descending time.
    if (rc == ZRC_OK && fx->n > 0) {
        fx->ord = static_cast<int64_t *>(zoptblk(pool, zmulsize(size_t(fx->n), sizeof(int64_t)), ALLOCF_NOFILL2));
        if (!fx->ord) rc = zinnomem();
        else {
            for (int64_t i = 0; i < fx->n; ++i) fx->ord[i] = i;
            const ZinFit &f = *fx;
            std::sort(f.ord, f.ord + f.n, [&f](int64_t a, int64_t b) {
                const double ta = f.v[a * f.stride + ZFX_TIME], tb = f.v[b * f.stride + ZFX_TIME];
                return ta > tb || (ta == tb && a < b);
            });
        }
    }
    *W = sumw;
    zfree(pool, rec);
    zfree(pool, obs);
    zfree(pool, want);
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

// VELTA (Breslow or Efron), blocks in descending time; I9's records (fx,
// at offset o of their records) join the risk sets at their times, merged
// with the blocks, and add their score terms to U.
int zinvelta(ZBlkRd *rd, int32_t nblk, PredSource *ps, ZinWork &w, const ZinFit &fx, int32_t o)
{
    const int32_t p = w.p;
    const double *beta = ps->esth->data;
    const bool efron = ps->ties == TIES_EFRON;
    double S0 = 0.0, emax = -HUGE_VAL, E0 = 0.0, d = 0.0;
    for (int32_t e = 0; e < p; ++e) w.S1[e] = 0.0;
    // A record of frequency f and weight wk at x joins the risk set (an event also Efron's sums).
    auto join = [&](const double *x, double f, double wk, bool event) {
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
        double r = f * wk * std::exp(eta - emax);  // I7
        S0 += r;
        for (int32_t e = 0; e < p; ++e) w.S1[e] += r * x[e];
        if (efron && event) {
            E0 += r;
            for (int32_t e = 0; e < p; ++e) w.E1[e] += r * x[e];
            d += f;
        }
    };
    int32_t b = nblk - 1, loaded = -1;
    int64_t i = 0;
    while (b >= 0 || i < fx.n) {
        // The next time: the block's or the next fitted record's, the later.
        double tb = -HUGE_VAL;
        if (b >= 0) {
            if (loaded != b) {
                int rc = zblkread(rd, b);
                if (rc != ZRC_OK) return rc;
                loaded = b;
            }
            tb = zblktime(rd);
        }
        const double tx = i < fx.n ? zfxrec(fx, i)[ZFX_TIME] : -HUGE_VAL;
        const double T = tb > tx ? tb : tx;
        const bool blk = b >= 0 && tb == T;
        int64_t i1 = i;
        while (i1 < fx.n && zfxrec(fx, i1)[ZFX_TIME] == T) ++i1;
        E0 = 0.0;
        d = 0.0;
        for (int32_t e = 0; e < p; ++e) w.E1[e] = 0.0;
        const int32_t c = blk ? zblkcount(rd) : 0;
        for (int32_t j = 0; j < c; ++j) {
            int32_t k = zblkidx(rd, j);
            join(ps->rows + int64_t(k) * p, zblkfrq(rd, j), zinwgt(w, k), zblkstat(rd, j) == 1);
        }
        for (int64_t q = i; q < i1; ++q) {
            const double *r = zfxrec(fx, q);
            join(r + o, r[ZFX_FREQ], r[ZFX_WGT], r[ZFX_STATUS] == 1);
        }
        // The time's risk-set term M (Efron: averaged over r/d, r = 0 .. d-1).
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
        for (int32_t j = 0; j < c && have; ++j) {
            if (zblkstat(rd, j) != 1) continue;  // censored records, d = 0: zero rows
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
        for (int64_t q = i; q < i1 && have; ++q) {  // I9: the score term, no row
            const double *r = zfxrec(fx, q);
            if (r[ZFX_STATUS] != 1) continue;
            for (int32_t e = 0; e < p; ++e) w.U[e] += r[ZFX_FREQ] * r[ZFX_WGT] * (r[o + e] - w.M[e]);
        }
        if (blk) --b;
        i = i1;
    }
    return ZRC_OK;
}

// TORVEXA (I4); I9's records (fx, rows at offset o) add their score terms to U.
int zintorvexa(ZBlkRd *rd, int32_t nblk, PredSource *ps, ZinWork &w, const ZinFit &fx, int32_t o)
{
    const int32_t p = w.p;
    const double *beta = ps->esth->data;
    const double sigma = ps->scale;
    const double parm[6] = {0, 0, 0, 0, 0, 0};
    // Record k's term a (w.a) from x at time t, status st and weight wk; false: none.
    auto term = [&](const double *x, double t, int st, double wk) {
        if (ps->logtime && !(t > 0.0)) return false;  // ln 0: zero rows
        double y = ps->logtime ? std::log(t) : t;
        double eta = 0.0;
        for (int32_t e = 0; e < p; ++e) eta += beta[e] * x[e];
        double z = (y - eta) / sigma;
        double out[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
        int kind = st - 1;  // 0 exact, -1 right
        if (!ps->der || ps->der(kind, &z, parm, out) != 0 || !std::isfinite(out[0])) return false;
        for (int32_t e = 0; e < p; ++e) w.a[e] = wk * out[0] * x[e] / sigma;  // I7
        return true;
    };
    for (int32_t b = nblk - 1; b >= 0; --b) {
        int rc = zblkread(rd, b);
        if (rc != ZRC_OK) return rc;
        double t = zblktime(rd);
        for (int32_t j = 0; j < zblkcount(rd); ++j) {
            int32_t k = zblkidx(rd, j);
            double f = zblkfrq(rd, j);
            if (!term(ps->rows + int64_t(k) * p, t, zblkstat(rd, j), zinwgt(w, k))) continue;
            for (int32_t e = 0; e < p; ++e) w.U[e] += f * w.a[e];
            zinrow(w, ps->infl, k);
        }
    }
    for (int64_t q = 0; q < fx.n; ++q) {  // I9
        const double *r = fx.v + q * fx.stride;
        if (!term(r + o, r[ZFX_TIME], int(r[ZFX_STATUS]), r[ZFX_WGT])) continue;
        for (int32_t e = 0; e < p; ++e) w.U[e] += r[ZFX_FREQ] * w.a[e];
    }
    return ZRC_OK;
}

// Step 4 for one source: 0, 1, 9 or 16. wgt, W: I7 and I6; fx: I9.
int zinsource(ModInstance *mi, EvalContext *ec, PredSource *ps, ZBlkRd *rd, const double *wgt, double W,
              const ZinFit &fx)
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
    const int32_t o = zfxoff(fx, ps);
    const ZinFit none{};
    const ZinFit &f = o >= 0 ? fx : none;
    if (ps->type == SRC_VELTA && (ps->ties == TIES_BRESLOW || ps->ties == TIES_EFRON)) rc = zinvelta(rd, L.nblk, ps, w, f, o);
    else if (ps->type == SRC_TORVEXA) rc = zintorvexa(rd, L.nblk, ps, w, f, o);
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
    ZinFit fx{};  // I9
    int rc = zinrows(mi, ec, wgt, &W, &fx);
    ZBlkRd rd;
    if (rc == ZRC_OK && (rc = zblkopen(&rd, &L, ec->pool)) != ZRC_OK) rc = rc == ZRC_NOMEM ? ZRC_NOMEM : ZRC_MISSING;
    if (rc != ZRC_OK) {
        zfxfree(ec->pool, &fx);
        zfree(ec->pool, wgt);
        return rc;
    }
    if (!(W > 0.0)) W = double(L.totfreq);  // no weight above 0: the fit had no record
    for (PredSource *ps = mi->srchead; ps && rc == ZRC_OK; ps = ps->next)
        if (zinflwanted(mi, ps)) rc = zinsource(mi, ec, ps, &rd, wgt, W, fx);
    zblkclose(&rd);
    zfxfree(ec->pool, &fx);
    zfree(ec->pool, wgt);
    return rc;
}
