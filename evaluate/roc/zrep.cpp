// Perturbation resampling of the IPCW AUC(t) and of AUC differences (see
// zrep.h; the closed forms are derived in evaluate/roc/NOTES.md).
//
//   R1 a replicate needs per record only a_k and b_k, the sum and the sum of
//      squares of its unit weights: every sum over ordered pairs of distinct
//      units of v(record of the first) xi xi' is sum_k v_k c_k with
//      c_k = a_k Xi - b_k, Xi = sum a_k (no tree, no array of N weights);
//   R2 the censoring values of the weight pass are one running offset for
//      the records not yet done plus the frozen values of the records done,
//      so each block's S costs O(1) after an O(n) pass;
//   R3 a model column's shift is x_k . (sum_k IF_k c_k / (N(N - 1))); the
//      shifted values are ranked among themselves once per replicate (every
//      record moves, by a common part that can be large when the design is
//      not centred, so they are not placed among the unshifted values);
//   R4 each column's replicate AUC at every time point comes from one pass:
//      per-slot totals per time point when there are few, else one upward
//      sweep over time with two counting trees over the slots (a slot past
//      the last value, L, is in the totals and on no control's side: the
//      zaucipcw rule, kept though ranked shifts never use it);
//   R5 a seed is folded into the generator's range (zranfold) and the
//      generator's refusal stops the resampling; a perturbed survival
//      1 - S <= 0 where an event weighs stops it too; any stop leaves every
//      standard error of the request missing (1054/141), the estimates stay.
#include "evaluate/roc/zrep.h"
#include "evaluate/roc/zknn.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqsource.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "evaluate/zblock.h"
#include "evaluate/zcntree.h"
#include "evaluate/zinfl.h"

namespace {

// The replicate AUC of a time point whose cases hold an event without a
// perturbed weight (outside [0, 1], so never an AUC).
constexpr double ZREP_BAD = -1.0;

template <class T>
T *zrarr(RqAlloc *a, int64_t n, int flags = ALLOCF_NOFILL2)
{
    return static_cast<T *>(zoptblk(a, zmulsize(size_t(n > 0 ? n : 1), sizeof(T)), flags));
}

int zrnomem()
{
    rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    return ZRC_NOMEM;
}

bool zrshifted(const PredSource *ps)
{
    return ps && !ps->excluded && !ps->stored && ps->infl && ps->rows;
}

int32_t zrpcols(const PredSource *ps) { return ps->dctx && ps->dctx->design ? ps->dctx->design->ncols : 0; }

// Reads the blocks once into rw (block order) and the frequencies by
// observation index. Returns 0, or the reader's failure.
int zrload(RocState *rs, RepWork *rw)
{
    ZBlkRd br;
    int rc = zblkopen(&br, &rs->lay, rs->pool);
    if (rc != ZRC_OK) return rc;
    const int32_t n = rw->nrec, m = rw->m;
    int32_t p = 0;
    double N = 0.0;
    for (int32_t k = 0; k < br.nblk && rc == ZRC_OK; ++k) {
        if ((rc = zblkread(&br, k)) != ZRC_OK) break;
        const int32_t c = zblkcount(&br);
        if (p + c > n) {
            rc = ZRC_FAIL;
            break;
        }
        rw->bpos[k] = p;
        rw->bfreq[k] = zblkfreq(&br);
        rw->bcfreq[k] = zblkcfreq(&br);
        for (int32_t j = 0; j < c; ++j, ++p) {
            int32_t o = zblkidx(&br, j);
            if (o < 0 || o >= n) {
                rc = ZRC_FAIL;
                break;
            }
            rw->obs[p] = o;
            rw->event[p] = zblkstat(&br, j) == 1 ? 1 : 0;
            double f = std::trunc(zblkfrq(&br, j));
            rw->freq[o] = f > 0.0 ? f : 0.0;
            N += rw->freq[o];
            for (int32_t i = 0; i < m; ++i) {
                int32_t r = zblkrank(&br, i, j);
                if (r < 0 || r >= rs->lay.nlevels[i]) rc = ZRC_FAIL;
                rw->rank[int64_t(i) * n + p] = r;
            }
        }
    }
    zblkclose(&br);
    if (rc == ZRC_OK && p != n) rc = ZRC_FAIL;
    rw->bpos[rw->nblk] = p;
    rw->nunits = N;
    return rc;
}

// The time points in ascending order with their cut positions.
int zrpoints(RocState *rs, RepWork *rw)
{
    RqAvlTree *tt = zrocpoints(rs);
    int32_t np = 0;
    for (void *n = tt->first(&tt->root); n; n = tt->next(n))
        if (static_cast<TimeNode *>(n)->cells) ++np;
    rw->pts = zrarr<RepPoint>(rs->pool, np);
    if (!rw->pts) return zrnomem();
    int32_t k = 0, b = 0;
    for (void *n = tt->first(&tt->root); n; n = tt->next(n)) {
        auto *tn = static_cast<TimeNode *>(n);
        if (!tn->cells) continue;
        // Blocks at or before the time: the block times are ascending.
        while (b < rw->nblk && rs->lay.timenodes && rs->lay.timenodes[b].time <= tn->time) ++b;
        rw->pts[k++] = RepPoint{tn, tn->time, rw->bpos[b]};
    }
    rw->npts = k;
    return ZRC_OK;
}

}  // namespace

// ------------------------------------------------------------------ the work area

int zrocrini(RocState *rs, RepWork *rw)
{
    const int32_t n = rs->lay.nobs, m = rs->nsrc;
    if (n <= 0 || m <= 0 || rs->seed == 0 || !rs->lay.nlevels || !rs->lay.timenodes) return ZRC_NOMEM;
    RqAlloc *a = rs->pool;
    rw->nrec = n;
    rw->m = m;
    rw->nblk = rs->lay.nblk;
    rw->freq = zrarr<double>(a, n, ALLOCF_ZFILL2);
    rw->mult = zrarr<double>(a, n, ALLOCF_ZFILL2);
    rw->usum = zrarr<double>(a, n, ALLOCF_ZFILL2);
    rw->usq = zrarr<double>(a, n, ALLOCF_ZFILL2);
    rw->rand = zrarr<RandState>(a, 1, ALLOCF_ZFILL2);
    rw->modelcol = zrarr<uint8_t>(a, m, ALLOCF_ZFILL2);
    rw->src = zrarr<PredSource *>(a, m, ALLOCF_ZFILL2);
    rw->slot = zrarr<int32_t *>(a, m, ALLOCF_ZFILL2);
    rw->lvals = zrarr<double *>(a, m, ALLOCF_ZFILL2);
    rw->bpos = zrarr<int32_t>(a, int64_t(rw->nblk) + 1);
    rw->bfreq = zrarr<double>(a, rw->nblk);
    rw->bcfreq = zrarr<double>(a, rw->nblk);
    rw->obs = zrarr<int32_t>(a, n);
    rw->event = zrarr<uint8_t>(a, n);
    rw->rank = zrarr<int32_t>(a, int64_t(n) * m);
    rw->acw = zrarr<double>(a, 2 * int64_t(n));
    rw->cp = zrarr<double>(a, n);
    rw->ipcwp = zrarr<double>(a, n, ALLOCF_ZFILL2);
    rw->xobs = zrarr<double *>(a, m, ALLOCF_ZFILL2);
    if (!rw->cp || !rw->xobs || !rw->ipcwp) return zrnomem();
    if (!rw->freq || !rw->mult || !rw->usum || !rw->usq || !rw->rand || !rw->modelcol || !rw->src || !rw->slot ||
        !rw->lvals || !rw->bpos || !rw->bfreq || !rw->bcfreq || !rw->obs || !rw->event || !rw->rank || !rw->acw)
        return zrnomem();
    int32_t pmax = 1;
    for (PredSource *ps = rs->inst ? rs->inst->srchead : nullptr; ps; ps = ps->next) {
        if (ps->excluded || ps->column < 0 || ps->column >= m) continue;
        rw->modelcol[ps->column] = ps->stored ? 0 : 1;
        // A model column moves only by the influence rows of its own estimates.
        if (zrshifted(ps)) {
            rw->src[ps->column] = ps;
            pmax = std::max(pmax, zrpcols(ps));
        }
    }
    rw->dbeta = zrarr<double>(a, pmax);
    rw->nl = zrarr<int32_t>(a, m);
    if (!rw->dbeta || !rw->nl) return zrnomem();
    rw->lmax = 1;
    for (int32_t i = 0; i < m; ++i) {
        rw->nl[i] = rs->lay.nlevels[i];
        rw->lmax = std::max(rw->lmax, rs->lay.nlevels[i]);
        if (!rw->src[i]) continue;
        rw->lmax = std::max(rw->lmax, n);   // up to n distinct shifted values
        if (!rw->skcnt) {
            rw->skcnt = zrarr<uint32_t>(a, ZKEY_NCOUNT);
            rw->ssk = zrarr<ZValKey *>(a, m, ALLOCF_ZFILL2);
            rw->ssorted = zrarr<const ZValKey *>(a, m, ALLOCF_ZFILL2);
            if (!rw->skcnt || !rw->ssk || !rw->ssorted) return zrnomem();
        }
        if (!(rw->ssk[i] = zrarr<ZValKey>(a, 2 * int64_t(n)))) return zrnomem();
        const int32_t L = rs->lay.nlevels[i];
        rw->slot[i] = zrarr<int32_t>(a, n);
        rw->lvals[i] = zrarr<double>(a, L);
        if (!rw->slot[i] || !rw->lvals[i]) return zrnomem();
        RqAvlTree *t = rs->leveltrees[i];
        int32_t r = 0;
        for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln && r < L;
             ln = static_cast<LevelNode *>(t->next(ln)))
            rw->lvals[i][r++] = ln->key;
        if (r != L) return ZRC_NOMEM;
    }
    rw->work = zrarr<double>(a, 4 * (int64_t(rw->lmax) + 1));
    rw->map = zrarr<int32_t>(a, 2 * (int64_t(rw->lmax) + 1));
    if (!rw->work || !rw->map) return zrnomem();
    if (zrload(rs, rw) != ZRC_OK) return ZRC_NOMEM;
    if (rs->ipcw)
        for (int32_t p = 0; p < n; ++p) rw->ipcwp[p] = rs->ipcw[rw->obs[p]];
    // A shifted column's unshifted values by observation index, and the
    // slots' array by position.
    for (int32_t i = 0; i < m; ++i) {
        if (!rw->src[i]) continue;
        if (!rw->spos) {
            rw->spos = zrarr<int32_t>(a, n);
            rw->posof = zrarr<int32_t>(a, n);
            if (!rw->spos || !rw->posof) return zrnomem();
            for (int32_t p = 0; p < n; ++p) rw->posof[rw->obs[p]] = p;
        }
        if (!(rw->xobs[i] = zrarr<double>(a, n))) return zrnomem();
        const int32_t *rk = rw->rank + int64_t(i) * n;
        for (int32_t p = 0; p < n; ++p) rw->xobs[i][rw->obs[p]] = rw->lvals[i][rk[p]];
    }
    if (zrpoints(rs, rw) != ZRC_OK) return ZRC_NOMEM;
    rw->auc = zrarr<double>(a, int64_t(m) * (rw->npts > 0 ? rw->npts : 1));
    if (rw->spos && !(rw->tpw = zrarr<double>(a, 6 * int64_t(rw->npts > 0 ? rw->npts : 1)))) return zrnomem();
    rw->cnt = zrarr<double>(a, int64_t(m) * (m + 1) / 2 * (rw->npts > 0 ? rw->npts : 1), ALLOCF_ZFILL2);
    if (!rw->auc || !rw->cnt) return zrnomem();
    // The data pass refuses a total frequency below 2: N(N - 1) > 0.
    if (rw->nunits < 1.0) return zrnomem();
    if (!(rw->nunits >= 2.0)) return ZRC_NOMEM;
    if (rs->quasi) {
        // The lattice's order of the N grid points, drawn afresh each replicate.
        if (rw->nunits > 2147483647.0) return zrnomem();
        rw->perm = zrarr<int32_t>(a, int64_t(rw->nunits));
        if (!rw->perm) return zrnomem();
    }
    zraninit(rw->rand, zranfold(rs->seed));
    return ZRC_OK;
}

void zrocrfree(RocState *rs, RepWork *rw)
{
    RqAlloc *a = rs->pool;
    for (int32_t i = 0; i < rw->m; ++i) {
        if (rw->slot) zfree(a, rw->slot[i]);
        if (rw->lvals) zfree(a, rw->lvals[i]);
        if (rw->xobs) zfree(a, rw->xobs[i]);
        if (rw->ssk) zfree(a, rw->ssk[i]);
    }
    zfree(a, rw->ssk);
    zfree(a, rw->ssorted);
    zfree(a, rw->posof);
    zfree(a, rw->tpw);
    zfree(a, rw->cp);
    zfree(a, rw->ipcwp);
    zfree(a, rw->xobs);
    zfree(a, rw->spos);
    void *blocks[] = {rw->freq, rw->mult, rw->usum, rw->usq, rw->rand, rw->modelcol, rw->src, rw->slot,
                      rw->lvals, rw->bpos, rw->bfreq, rw->bcfreq, rw->obs, rw->event, rw->rank, rw->pts,
                      rw->auc, rw->cnt, rw->work, rw->map, rw->acw, rw->dbeta, rw->nl, rw->skcnt, rw->perm};
    for (void *p : blocks) zfree(a, p);
    *rw = RepWork{};
}

// ------------------------------------------------------------------ the weights

int32_t zrocfailat = -1;

int zrocwgt(RocState *rs, RepWork *rw)
{
    const int32_t n = rw->nrec;
    const double N = rw->nunits;
    if (!(N * (N - 1.0) > 0.0) || rw->b == zrocfailat) return ZRC_NOMEM;
    // The unit weights xi = -log u, units in record order, folded into a_k, b_k.
    if (zranexpsums(rw->rand, rs->quasi, rw->b, n, rw->freq, N, rw->usum, rw->usq, rw->perm) != 0) return ZRC_NOMEM;
    return zrocmult(rs, rw);
}

int zrocmult(RocState *rs, RepWork *rw)
{
    const int32_t n = rw->nrec;
    const double N = rw->nunits, nn1 = N * (N - 1.0);
    if (!(nn1 > 0.0)) return ZRC_NOMEM;
    double Xi = 0.0;
    for (int32_t k = 0; k < n; ++k) Xi += rw->usum[k];
    // c_k = a_k Xi - b_k, by position.
    double *c = rw->cp;
    double R = 0.0;   // the c-sum of the records of this block and later
    for (int32_t p = 0; p < n; ++p) {
        // The records' sums in the observations' order, asked for ahead.
        if (p + 16 < n) {
            __builtin_prefetch(rw->usum + rw->obs[p + 16]);
            __builtin_prefetch(rw->usq + rw->obs[p + 16]);
        }
        int32_t o = rw->obs[p];
        const double us = rw->usum[o];
        rw->acw[2 * int64_t(p) + 1] = us;  // the record's control weight
        c[p] = us * Xi - rw->usq[o];
        R += c[p];
    }
    // Per block j: S_j N(N - 1) = C R_j + done, C the running offset of the
    // records not yet done (and of the previous block's events), done the
    // c-weighted frozen values of the records before.
    double C = 0.0, done = 0.0, Y = double(rs->lay.totfreq), Yprev = Y, hprev = 0.0, evprev = 0.0;
    rw->badpos = n;
    for (int32_t j = 0; j < rw->nblk; ++j) {
        const int32_t lo = rw->bpos[j], hi = rw->bpos[j + 1];
        const double h = Y > 0.0 ? rw->bcfreq[j] / Y : 0.0;
        if (Yprev > 0.0) C -= hprev * N / Yprev;
        done += C * evprev;   // the previous block's events stop here
        const double S = (C * R + done) / nn1;
        const double m1 = 1.0 - S;
        double ev = 0.0, cc = 0.0, all = 0.0;
        const double mu = m1 > 0.0 ? 1.0 / m1 : 0.0;
        for (int32_t p = lo; p < hi; ++p) {
            if (p + 16 < n) __builtin_prefetch(rw->mult + rw->obs[p + 16], 1);
            int32_t o = rw->obs[p];
            all += c[p];
            if (rw->event[p]) {
                ev += c[p];
                // 1 - S <= 0: the perturbed survival has no inverse; the
                // time points whose cases hold this event get no value.
                if (!(m1 > 0.0) && p < rw->badpos && rw->freq[o] > 0.0 && rw->ipcwp[p] > 0.0) rw->badpos = p;
                rw->mult[o] = mu;
                // The case weight with the multiplier (every column's
                // replicate AUC counts it).
                rw->acw[2 * int64_t(p)] = rw->ipcwp[p] * mu * rw->acw[2 * int64_t(p) + 1];
            } else {
                cc += c[p];
                rw->mult[o] = 0.0;
                rw->acw[2 * int64_t(p)] = 0.0;
            }
        }
        // The censored records of the block stop at C + (N/Y)(1 - h).
        if (Y > 0.0) done += (C + (N / Y) * (1.0 - h)) * cc;
        else done += C * cc;
        R -= all;
        evprev = ev;
        Yprev = Y;
        hprev = h;
        Y -= rw->bfreq[j];
    }
    return ZRC_OK;
}

// ------------------------------------------------------------------ the shifts

int zrocrep(RocState *rs, RepWork *rw)
{
    const int32_t n = rw->nrec;
    const double N = rw->nunits, nn1 = N * (N - 1.0);
    double Xi = 0.0;
    for (int32_t k = 0; k < n; ++k) Xi += rw->usum[k];
    for (int32_t i = 0; i < rw->m; ++i) {
        PredSource *ps = rw->src[i];
        if (!ps) continue;
        const int32_t p = zrpcols(ps);
        if (p <= 0) return zrnomem();
        double *e = rw->dbeta;
        for (int32_t j = 0; j < p; ++j) e[j] = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            const double ck = rw->usum[k] * Xi - rw->usq[k];
            if (ck == 0.0) continue;
            const double *f = ps->infl + int64_t(k) * p;
            for (int32_t j = 0; j < p; ++j) e[j] += f[j] * ck;
        }
        for (int32_t j = 0; j < p; ++j) e[j] /= nn1;
        const double sgn = ps->type == SRC_TORVEXA ? -1.0 : 1.0;
        // In observation order: the rows and the unshifted values are read
        // in their own order.
        const double *xv = rw->xobs[i];
        ZValKey *key = rw->ssk[i];
        for (int32_t o = 0; o < n; ++o) {
            const double *x = ps->rows + int64_t(o) * p;
            double s = 0.0;
            for (int32_t j = 0; j < p; ++j) s += e[j] * x[j];
            s *= sgn;
            if (!std::isfinite(s)) return ZRC_NOMEM;
            key[o] = ZValKey{xv[o] + s, o, rw->posof[o]};
        }
        // The shifted values ranked among themselves: every record of the
        // column moves, so they are not compared with the unshifted values.
        // Equal values share a rank, so their order in the sort is free.
        const ZValKey *sk = zkeysort(key, key + n, rw->skcnt, n);
        rw->ssorted[i] = sk;
        rw->nl[i] = zkeyrank(sk, n, rw->slot[i], nullptr);
    }
    return ZRC_OK;
}

// ------------------------------------------------------------------ the replicate AUCs

namespace {

// U from per-slot totals a[0 .. L], c[0 .. L]: sum over r < L of
// c_r (cases above r, slot L included, + a_r / 2).
double zrpairu(const double *a, const double *c, int32_t L)
{
    double above = a[L], u = 0.0;
    for (int32_t r = L - 1; r >= 0; --r) {
        if (c[r] != 0.0) u += c[r] * (above + 0.5 * a[r]);
        above += a[r];
    }
    return u;
}

// Sweep state over the L + 1 slots of one column.
struct RepSweep {
    int32_t S;          // L + 1 nodes
    int32_t L;
    const int32_t *map;
    double *ctl, *cas;  // [2S] each
    double ct, casetot, u, ctref;
};

void zrsrecompute(RepSweep *s)
{
    double above = 0.0, u = 0.0;
    for (int32_t r = s->S - 1; r >= 0; --r) {
        int64_t node = s->map[r] - 1;
        double c = s->cas[s->S + node], f = s->ctl[s->S + node];
        if (r < s->L && f != 0.0) u += f * (above + 0.5 * c);
        above += c;
    }
    s->u = u;
}

}  // namespace

namespace {

// The replicate AUCs of a shifted column at every time point (the per-point
// path of zrocrepauc, how 1) from its sorted shifted values, walked once
// from the largest down, one run of equal values (one slot) at a time:
// slot r's case total a_r(t) and control total c_r(t) at each point t are
// its records' weights added in position order (the run's records put in
// that order), as the per-slot passes add them, and zrpairu's terms follow
// in its order, r descending (slot L, past the last value, holds nothing).
// The totals A(t), C(t) are sums over the positions, in position order.
void zrshiftauc(RepWork *rw, int32_t col, double *out)
{
    const int32_t n = rw->nrec, np = rw->npts;
    const double mv = zmissval();
    const ZValKey *sk = rw->ssorted[col];
    const double *acw = rw->acw;
    double *A = rw->tpw, *C = A + np, *u = C + np, *above = u + np, *ar = above + np, *cr = ar + np;
    double Atot = 0.0;
    int32_t done = 0;
    for (int32_t t = 0; t < np; ++t) {
        const int32_t cut = rw->pts[t].cut;
        for (int32_t p = done; p < cut; ++p)
            if (acw[2 * int64_t(p)] != 0.0) Atot += acw[2 * int64_t(p)];
        if (cut > done) done = cut;
        A[t] = Atot;
        double Ct = 0.0;
        for (int32_t p = cut; p < n; ++p)
            if (acw[2 * int64_t(p) + 1] != 0.0) Ct += acw[2 * int64_t(p) + 1];
        C[t] = Ct;
        u[t] = 0.0;
        above[t] = 0.0;
    }
    // The records' weights in the sorted order, fetched in one pass whose
    // reads do not wait on each other, a record's two weights side by side
    // (work has 4 (n + 1) doubles here).
    double *wac = rw->work;
    for (int32_t q = 0; q < n; ++q) {
        if (q + 16 < n) __builtin_prefetch(acw + 2 * int64_t(sk[q + 16].x));
        wac[2 * int64_t(q)] = acw[2 * int64_t(sk[q].x)];
        wac[2 * int64_t(q) + 1] = acw[2 * int64_t(sk[q].x) + 1];
    }
    int32_t *run = rw->spos;
    const RepPoint *pts = rw->pts;
    for (int32_t e = n; e > 0;) {
        int32_t q = e - 1;
        while (q > 0 && sk[q - 1].v == sk[e - 1].v) --q;
        const int32_t m = e - q;
        if (m == 1) {
            // A value of one record: its slot's totals are its own weights
            // (0 + w = w), and above + 0.5 * 0 = above. Without a branch on
            // the record's side of each time point: a sum given +0 stays as
            // it is (above and u are sums of weights >= +0, never -0).
            const int32_t p = sk[q].x;
            const double a = wac[2 * int64_t(q)], c = wac[2 * int64_t(q) + 1];
            for (int32_t t = 0; t < np; ++t) {
                const bool iscase = p < pts[t].cut;
                u[t] += iscase ? 0.0 : c * above[t];
                above[t] += iscase ? a : 0.0;
            }
            e = q;
            continue;
        }
        // The run's records in position order.
        for (int32_t i = 0; i < m; ++i) run[i] = q + i;
        std::sort(run, run + m, [sk](int32_t x, int32_t y) { return sk[x].x < sk[y].x; });
        for (int32_t t = 0; t < np; ++t) ar[t] = cr[t] = 0.0;
        for (int32_t i = 0; i < m; ++i) {
            const int32_t p = sk[run[i]].x;
            const double a = wac[2 * int64_t(run[i])], c = wac[2 * int64_t(run[i]) + 1];
            for (int32_t t = 0; t < np; ++t) {
                if (p < pts[t].cut) {
                    if (a != 0.0) ar[t] += a;
                } else if (c != 0.0) {
                    cr[t] += c;
                }
            }
        }
        for (int32_t t = 0; t < np; ++t) {
            if (cr[t] != 0.0) u[t] += cr[t] * (above[t] + 0.5 * ar[t]);
            above[t] += ar[t];
        }
        e = q;
    }
    for (int32_t t = 0; t < np; ++t) {
        out[t] = (A[t] > 0.0 && C[t] > 0.0) ? u[t] / (A[t] * C[t]) : mv;
        if (rw->pts[t].cut > rw->badpos) out[t] = ZREP_BAD;
    }
}

}  // namespace

void zrocrepauc(RocState *rs, RepWork *rw, int32_t col)
{
    const int32_t n = rw->nrec, L = rw->nl[col], np = rw->npts;
    double *out = rw->auc + int64_t(col) * np;
    const double mv = zmissval();
    const double *acw = rw->acw;
    int how = rw->how;
    if (how == 0) {
        double direct = double(np) * double(n + L);
        double lg = std::log2(double(L) + 2.0);
        double sweep = 2.0 * double(n) * lg + double(L + 1) * std::log2(rw->nunits + 2.0);
        how = direct <= sweep ? 1 : 2;
    }
    if (how == 1 && rw->slot[col] && rw->ssorted && rw->ssorted[col]) {
        zrshiftauc(rw, col, out);
        return;
    }
    // Slots by position: the column's ranks, or its shifted slots brought
    // to the positions once for every time point's pass.
    const int32_t *rk = rw->rank + int64_t(col) * n;
    if (rw->slot[col]) {
        const int32_t *shifted = rw->slot[col];
        for (int32_t p = 0; p < n; ++p) rw->spos[p] = shifted[rw->obs[p]];
        rk = rw->spos;
    }
    auto slotof = [rk](int32_t p) { return rk[p]; };
    if (how == 1) {
        // The case totals of a time point go on from the previous point's
        // (the same additions in the same order); the control totals, sums
        // over the records after the point, are made afresh.
        double *a = rw->work, *c = rw->work + (L + 1);
        std::memset(a, 0, sizeof(double) * size_t(L + 1));
        double A = 0.0;
        int32_t done = 0;
        for (int32_t t = 0; t < np; ++t) {
            std::memset(c, 0, sizeof(double) * size_t(L + 1));
            const int32_t cut = rw->pts[t].cut;
            double C = 0.0;
            for (int32_t p = done; p < cut; ++p)
                if (acw[2 * int64_t(p)] != 0.0) {
                    a[slotof(p)] += acw[2 * int64_t(p)];
                    A += acw[2 * int64_t(p)];
                }
            if (cut > done) done = cut;
            for (int32_t p = cut; p < n; ++p)
                if (acw[2 * int64_t(p) + 1] != 0.0) {
                    c[slotof(p)] += acw[2 * int64_t(p) + 1];
                    C += acw[2 * int64_t(p) + 1];
                }
            out[t] = (A > 0.0 && C > 0.0) ? zrpairu(a, c, L) / (A * C) : mv;
            if (cut > rw->badpos) out[t] = ZREP_BAD;
        }
        return;
    }
    // One sweep over time: every record starts as a control.
    RepSweep s{};
    s.S = L + 1;
    s.L = L;
    int32_t *map = rw->map;
    zrktree(s.S, map);
    s.map = map;
    s.ctl = rw->work;
    s.cas = rw->work + 2 * (int64_t(L) + 1);
    std::memset(s.cas, 0, sizeof(double) * 2 * size_t(s.S));
    // The control tree from the records that are still controls (positions
    // from q0): per-slot totals, then the subtree sums bottom-up, O(n + L).
    auto build = [&](int32_t q0) {
        const int32_t S = s.S;
        std::memset(s.ctl, 0, sizeof(double) * 2 * size_t(S));
        double ct = 0.0;
        for (int32_t q = q0; q < n; ++q) {
            double f = acw[2 * int64_t(q) + 1];
            if (f == 0.0) continue;
            s.ctl[S + map[slotof(q)] - 1] += f;
            ct += f;
        }
        for (int64_t v = S - 1; v >= 0; --v) {
            double x = s.ctl[S + v];
            if (2 * v + 1 < S) x += s.ctl[2 * v + 1];
            if (2 * v + 2 < S) x += s.ctl[2 * v + 2];
            s.ctl[v] = x;
        }
        s.ct = ct;
        s.ctref = ct;
    };
    build(0);
    int32_t p = 0, blk = 0;
    for (int32_t t = 0; t < np; ++t) {
        const int32_t cut = rw->pts[t].cut;
        while (p < cut) {
            const int32_t hi = rw->bpos[blk + 1];
            for (int32_t q = p; q < hi; ++q) {
                double f = acw[2 * int64_t(q) + 1];
                if (f == 0.0) continue;
                int32_t r = slotof(q);
                int64_t node = map[r] - 1;
                if (r < L) {
                    double small, large;
                    zcntsidenb(s.cas, s.S, node, &small, &large);
                    s.u -= f * (large + 0.5 * s.cas[s.S + node]);
                }
                zcntrem(s.ctl, s.S, node, f);
                s.ct -= f;
            }
            for (int32_t q = p; q < hi; ++q) {
                double a = acw[2 * int64_t(q)];
                if (!(a > 0.0)) continue;
                int32_t r = slotof(q);
                int64_t node = map[r] - 1;
                double small, large;
                zcntsidenb(s.ctl, s.S, node, &small, &large);
                s.u += a * (small + (r < L ? 0.5 * s.ctl[s.S + node] : 0.0));
                zcntins(s.cas, s.S, node, a);
                s.casetot += a;
            }
            p = hi;
            ++blk;
            // Real weights leave the control tree: it and the numerator are
            // rebuilt from the remaining controls each time their total halves.
            if (s.ct < 0.5 * s.ctref) {
                build(p);
                zrsrecompute(&s);
            }
        }
        out[t] = (s.ct > 0.0 && s.casetot > 0.0) ? s.u / (s.ct * s.casetot) : mv;
        if (cut > rw->badpos) out[t] = ZREP_BAD;
    }
}

namespace {

// A replicate value that cannot be added: missing (nothing added), or one
// whose perturbed survival had no inverse, which leaves the cell without a
// standard error (its sum becomes missing for good).
bool zrbad(AucCell &c, double v)
{
    if (std::isnan(c.sum)) return true;
    if (v == ZREP_BAD) {
        c.sum = zmissval();
        return true;
    }
    return std::isnan(v);
}

}  // namespace

void zrocacc(RocState *rs, AucCall *ac, int32_t b)
{
    auto *rw = static_cast<RepWork *>(ac->rep);
    const int32_t m = rs->nsrc;
    if (!rw || m <= 0 || (ac->mode != 0 && ac->mode != 1)) return;
    for (int32_t i = 0; i < m; ++i) zrocrepauc(rs, rw, i);
    const int32_t np = rw->npts;
    const int64_t nc = int64_t(m) * (m + 1) / 2;
    for (int32_t t = 0; t < np; ++t) {
        auto *cells = static_cast<AucCell *>(rw->pts[t].node->cells);
        if (!cells) continue;
        double *cnt = rw->cnt ? rw->cnt + t * nc : nullptr;
        if (ac->mode == 0) {
            for (int32_t i = 0; i < m; ++i) {
                AucCell &c = cells[i];
                if (b == 0) {
                    c.sum = c.sumsq = 0.0;
                    if (cnt) cnt[i] = 0.0;
                }
                double v = rw->auc[int64_t(i) * np + t];
                if (zrbad(c, v)) continue;
                c.sum += v;
                c.sumsq += v * v;
                if (cnt) cnt[i] += 1.0;
            }
        } else {
            for (int32_t k = 1; k < m; ++k)
                for (int32_t i = 0; i < k; ++i) {
                    const int64_t q = i + int64_t(k) * (k + 1) / 2;
                    AucCell &c = cells[q];
                    if (b == 0) {
                        c.sum = c.sumsq = 0.0;
                        if (cnt) cnt[q] = 0.0;
                    }
                    double ai = rw->auc[int64_t(i) * np + t], ak = rw->auc[int64_t(k) * np + t];
                    if (zrbad(c, ai) || zrbad(c, ak)) continue;
                    double d = ak - ai;
                    c.sum += d;
                    c.sumsq += d * d;
                    if (cnt) cnt[q] += 1.0;
                }
        }
    }
}

// ------------------------------------------------------------------ the standard errors

namespace {

// f(cell, t, q): every cell of the request, t the index of its time point
// among the points with cells (ascending), q its index among the point's
// cells.
template <class F>
void zrseach(RocState *rs, int32_t mode, F f)
{
    RqAvlTree *tt = zrocpoints(rs);
    const int32_t m = rs->nsrc;
    if (!tt) return;
    int64_t t = 0;
    for (void *n = tt->first(&tt->root); n; n = tt->next(n)) {
        auto *cells = static_cast<AucCell *>(static_cast<TimeNode *>(n)->cells);
        if (!cells) continue;
        if (mode == 0)
            for (int32_t i = 0; i < m; ++i) f(cells[i], t, int64_t(i));
        else
            for (int32_t k = 1; k < m; ++k)
                for (int32_t i = 0; i < k; ++i) f(cells[i + k * (k + 1) / 2], t, i + int64_t(k) * (k + 1) / 2);
        ++t;
    }
}

}  // namespace

void zrocse(RocState *rs, AucCall *ac, int32_t B)
{
    const double mv = zmissval();
    const auto *rw = static_cast<const RepWork *>(ac->rep);
    const int64_t nc = int64_t(rs->nsrc) * (rs->nsrc + 1) / 2;
    const bool counted = rw && rw->cnt && rw->npts > 0;
    zrseach(rs, ac->mode, [&](AucCell &c, int64_t t, int64_t q) {
        // Replicates that gave the cell no value are not in its variance.
        const double k = counted ? (t < rw->npts ? rw->cnt[t * nc + q] : 0.0) : double(B);
        if (k < 2.0 || !std::isfinite(c.sum) || !std::isfinite(c.sumsq)) {
            c.sumsq = mv;
            return;
        }
        double v = (c.sumsq - c.sum * c.sum / k) / (k - 1.0);
        c.sumsq = (v > 0.0 && std::isfinite(v)) ? std::sqrt(v) : mv;
    });
}

void zrocsemiss(RocState *rs, int32_t mode)
{
    const double mv = zmissval();
    zrseach(rs, mode, [&](AucCell &c, int64_t, int64_t) { c.sumsq = mv; });
}

// ------------------------------------------------------------------ the resampling run

int zrocresamp(ModInstance *mi, RocState *rs, int32_t mode)
{
    if (rs->nrep > 0 && mi && !zevalunits(mi, rs->lay.totfreq, "the standard errors and confidence limits")) {
        zrocsemiss(rs, mode);
        return ZRC_OK;
    }
    bool models = false;
    for (const PredSource *ps = mi ? mi->srchead : nullptr; ps; ps = ps->next)
        if (!ps->excluded) models = true;
    if (models && zinfl(mi) != ZRC_OK) {
        rqmsgput(MSGSET_OWN, RMSG_NOINFL);
        zsevup(mi, SEV_WARN);
        return ZRC_NOMEM;
    }
    if (rs->nrep <= 0) return ZRC_OK;
    RepWork rw{};
    AucCall ac{};
    ac.mode = mode;
    ac.state = rs;
    ac.rep = &rw;
    bool ok = zrocrini(rs, &rw) == ZRC_OK;

    for (int32_t b = 0; ok && b < rs->nrep; ++b) {
        rw.b = b;
        ok = zrocwgt(rs, &rw) == ZRC_OK && zrocrep(rs, &rw) == ZRC_OK;
        if (ok) zrocacc(rs, &ac, b);
    }
    if (ok) {
        zrocse(rs, &ac, rs->nrep);
    } else {
        zrocsemiss(rs, mode);
        rqmsgput(MSGSET_OWN, RMSG_EARLYSTOP);
        if (mi) zsevup(mi, SEV_WARN);
    }
    zrocrfree(rs, &rw);
    return ZRC_OK;
}

// ------------------------------------------------------------------ AUC differences

int zrocdiff(ModInstance *mi, RocState *rs)
{
    RqAvlTree *tt = zrocpoints(rs);
    const int32_t m = rs->nsrc;
    if (rs->lay.totfreq <= 0 || !tt || m <= 0 || rs->lay.nobs <= 0) return ZRC_NOMEM;
    rs->ipcw = zrarr<double>(rs->pool, rs->lay.nobs, ALLOCF_ZFILL2);
    if (!rs->ipcw) return zrnomem();
    if (zrocgwt(rs, rs->ipcw) != ZRC_OK) return ZRC_NOMEM;
    // Each column's AUC at every time point into the node's source cells:
    // one upward sweep per column (IPCW, or KM and NNE).
    if (rs->code == ROCE_DIFF_IPCW) {
        for (int32_t i = 0; i < m; ++i)
            if (zrocsweep(rs, i, rs->ipcw, 0, nullptr) != ZRC_OK) return ZRC_NOMEM;
    } else {
        for (int32_t i = 0; i < m; ++i)
            if (zknnsweep(rs, i, rs->nne, rs->span, rs->spanround, 0, nullptr) != ZRC_OK) return ZRC_NOMEM;
    }
    // Pair cells: i < k at i + k(k + 1)/2, AUC_i - AUC_k when both are positive.
    const int64_t np = int64_t(m) * (m + 1) / 2;
    const double mv = zmissval();
    for (void *n = tt->first(&tt->root); n; n = tt->next(n)) {
        auto *tn = static_cast<TimeNode *>(n);
        auto *src = static_cast<AucCell *>(tn->cells);
        if (!src) continue;
        auto *pc = zrarr<AucCell>(rs->pool, np);
        if (!pc) {
            tn->cells = nullptr;
            return zrnomem();
        }
        for (int64_t q = 0; q < np; ++q) pc[q] = AucCell{mv, 0.0, mv};
        for (int32_t k = 1; k < m; ++k)
            for (int32_t i = 0; i < k; ++i) {
                double ai = src[i].est, ak = src[k].est;
                if (!std::isnan(ai) && !std::isnan(ak) && ai > 0.0 && ak > 0.0) pc[i + k * (k + 1) / 2].est = ai - ak;
            }
        tn->cells = pc;
    }
    if (rs->code != ROCE_DIFF_IPCW || !rs->limits) return ZRC_OK;
    return zrocresamp(mi, rs, 1);
}
