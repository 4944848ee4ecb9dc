// Uno's concordance and its perturbation resampling (see zuno.h). The fast
// forms, their derivation and a worked example: evaluate/conc/NOTES.md.
//
//   U1 with A_k, B_k the sums of xi and xi^2 over observation k's units,
//      Q = sum A and c_k = A_k Q - B_k, every sum over ordered pairs of
//      distinct units of v(obs of the first) xi xi' is sum_k v_k c_k;
//   U2 the censoring pass carries S = sum infl c and the c-sum of the
//      records still open, O(n + nblk) per replicate;
//   U3 (C0, D0, T0) once per row; (C1, D1, T1) = sum_b g_b^-2 (block b's
//      unperturbed counts); (C2, D2, T2) one sweep with record weights A;
//   U4 the shift of the estimates is sum_k IF_k c_k / (N(N - 1));
//   U5 xi is folded into A and B as it is drawn: no array of N values.
#include "evaluate/conc/zuno.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "evaluate/zblock.h"
#include "evaluate/zcntree.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"

namespace {

int zunonomem()
{
    rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    return ZRC_NOMEM;
}

template <class T>
T *zunoarr(RqAlloc *a, int64_t n, int flags = ALLOCF_NOFILL2)
{
    return static_cast<T *>(zoptblk(a, zmulsize(size_t(n > 0 ? n : 1), sizeof(T)), flags));
}

double zunoest(double c, double d, double t)
{
    double den = c + d + t;
    return den > 0.0 ? (c + 0.5 * t) / den : zmissval();
}

void zunofreeobs(RqAlloc *a, UnoObs *uo)
{
    zfree(a, uo->bpos);
    zfree(a, uo->btime);
    zfree(a, uo->bcfreq);
    zfree(a, uo->bfreq);
    zfree(a, uo->freq);
    zfree(a, uo->event);
    zfree(a, uo->obs);
    zfree(a, uo->rank[0]);
    zfree(a, uo->rank[1]);
    *uo = UnoObs{};
}

// Reads the block file once into uo (block order), with the ranks of
// columns cols[0 .. ncol). Returns 0; 1 out of memory or no levels (505/72);
// 3 a block that does not agree with the layout; 9 a host file failure.
int zunoload(ConcState *cs, const int32_t *cols, int ncol, UnoObs *uo)
{
    *uo = UnoObs{};
    const EvalLayout &lay = cs->lay;
    RqAlloc *a = cs->pool;
    for (int j = 0; j < ncol; ++j)
        if (!lay.nlevels || cols[j] < 0 || cols[j] >= cs->nsrc || lay.nlevels[cols[j]] <= 0) return zunonomem();
    int32_t n = lay.nobs, nb = lay.nblk;
    if (n <= 0 || nb <= 0) return ZRC_MISSING;
    uo->bpos = zunoarr<int32_t>(a, int64_t(nb) + 1);
    uo->btime = zunoarr<double>(a, nb);
    uo->bcfreq = zunoarr<double>(a, nb);
    uo->bfreq = zunoarr<double>(a, nb);
    uo->freq = zunoarr<double>(a, n);
    uo->event = zunoarr<uint8_t>(a, n);
    uo->obs = zunoarr<int32_t>(a, n);
    bool ok = uo->bpos && uo->btime && uo->bcfreq && uo->bfreq && uo->freq && uo->event && uo->obs;
    for (int j = 0; ok && j < ncol; ++j) {
        uo->rank[j] = zunoarr<int32_t>(a, n);
        uo->nlev[j] = lay.nlevels[cols[j]];
        ok = uo->rank[j] != nullptr;
    }
    if (!ok) {
        zunofreeobs(a, uo);
        return zunonomem();
    }
    ZBlkRd rd;
    int rc = zblkopen(&rd, &lay, a);
    if (rc != ZRC_OK) {
        zunofreeobs(a, uo);
        return rc;
    }
    int32_t p = 0;
    double N = 0.0;
    for (int32_t k = 0; rc == ZRC_OK && k < nb; ++k) {
        rc = zblkread(&rd, k);
        if (rc != ZRC_OK) break;
        int32_t c = zblkcount(&rd);
        if (c <= 0 || p + c > n) {
            rc = ZRC_FAIL;
            break;
        }
        uo->bpos[k] = p;
        uo->btime[k] = zblktime(&rd);
        uo->bcfreq[k] = zblkcfreq(&rd);
        uo->bfreq[k] = zblkfreq(&rd);
        for (int32_t j = 0; j < c; ++j, ++p) {
            uo->freq[p] = zblkfrq(&rd, j);
            uo->event[p] = zblkstat(&rd, j) == 1 ? 1 : 0;
            int32_t o = zblkidx(&rd, j);
            if (o < 0 || o >= n) rc = ZRC_FAIL;
            uo->obs[p] = o;
            for (int q = 0; q < ncol; ++q) {
                int32_t r = zblkrank(&rd, cols[q], j);
                if (r < 0 || r >= uo->nlev[q]) rc = ZRC_FAIL;
                uo->rank[q][p] = r;
            }
            N += uo->freq[p];
        }
    }
    zblkclose(&rd);
    if (rc == ZRC_OK && p != n) rc = ZRC_FAIL;
    if (rc != ZRC_OK) {
        zunofreeobs(a, uo);
        return rc;
    }
    uo->bpos[nb] = n;
    uo->n = n;
    uo->nblk = nb;
    uo->N = N;
    return ZRC_OK;
}

}  // namespace

// ------------------------------------------------------------------ the array routines

void zunowu(const UnoObs *uo, double tau, double *wu)
{
    double L = 1.0, I = uo->N;
    for (int32_t b = 0; b < uo->nblk; ++b) {
        // A block after the censoring survival reached 0 holds only records
        // of frequency 0 (every unit has left): like a block without an
        // event of positive frequency it weighs 0, not 1/0 (whose products
        // with its zero counts would be NaN).
        bool none = !(uo->bfreq[b] - uo->bcfreq[b] > 0.0) || !(L > 0.0);
        wu[b] = none || tau <= uo->btime[b] ? 0.0 : 1.0 / (L * L);
        double K = I > 0.0 ? uo->bcfreq[b] / I : 0.0;
        I -= uo->bfreq[b];
        L *= 1.0 - K;
    }
}

namespace {

// The sweep's two counters. Both hold the records still to come: insert
// (fill) every record, remove (rem) a block's records, read the sides of
// an event's node (side: smaller, larger, own).
//
// ZunoHeap: a rank tree (evaluate/zcntree.h: sums t[0 .. L), own weights
// t[L .. 2L)) for real weights, so the additions keep the order of the
// records. The leaves (and parents) of the records ZUNO_AHEAD places on
// are asked of the cache before their walks.
enum { ZUNO_AHEAD = 8 };
struct ZunoHeap {
    double *t;
    int64_t L;
    template <class NodeOf>
    void fill(int32_t n, NodeOf node, const double *w)
    {
        std::memset(t, 0, size_t(2 * L) * sizeof(double));
        for (int32_t p = 0; p < n; ++p) {
            if (p + ZUNO_AHEAD < n) ahead(node(p + ZUNO_AHEAD));
            if (w[p] != 0.0) zcntins(t, L, node(p), w[p]);
        }
    }
    void ahead(int64_t u) const
    {
        __builtin_prefetch(t + u, 1);
        __builtin_prefetch(t + L + u, 1);
        __builtin_prefetch(t + ((u - 1) / 2), 1);
    }
    void rem(int64_t u, double w) { zcntrem(t, L, u, w); }
    void side(int64_t u, double *sm, double *lg, double *own) const
    {
        zcntsidenb(t, L, u, sm, lg);
        *own = t[L + u];
    }
};

// ZunoCount: the same counts for whole-number weights (the frequencies)
// from a Fenwick array over the ranks (zfw*, fw[0 .. L)) and each rank's
// own weight (own[0 .. L)): every sum is exact, so the sides are the doubles
// the rank tree gives, at half its memory and without a rank map. The fill
// is O(n + L).
struct ZunoCount {
    double *fw, *own;
    int64_t L;
    double tot;
    template <class NodeOf>
    void fill(int32_t n, NodeOf rank, const double *w)
    {
        std::memset(own, 0, size_t(L) * sizeof(double));
        tot = 0.0;
        for (int32_t p = 0; p < n; ++p) {
            own[rank(p)] += w[p];
            tot += w[p];
        }
        std::memcpy(fw, own, size_t(L) * sizeof(double));
        zfwbuild(fw, L);
    }
    void ahead(int64_t r) const
    {
        __builtin_prefetch(fw + r, 1);
        __builtin_prefetch(own + r, 1);
    }
    void rem(int64_t r, double w)
    {
        own[r] -= w;
        tot -= w;
        zfwadd(fw, L, r, -w);
    }
    void side(int64_t r, double *sm, double *lg, double *po) const
    {
        double s = zfwbelow(fw, r), o = own[r];
        *sm = s;
        *lg = tot - s - o;
        *po = o;
    }
};

// The sweep of zunosweep with the counter tr and the node (or rank) of each
// position from node(p). Blocks after the last one with a nonzero
// multiplier add nothing (their counts are multiplied by 0), so without
// perblk the sweep stops there.
template <class Tree, class NodeOf>
void zunosweepk(const UnoObs *uo, Tree &tr, NodeOf node, const double *w, const double *bw, const double *pw,
                double *pc, double *perblk)
{
    const int32_t n = uo->n;
    tr.fill(n, node, w);
    int32_t nb = uo->nblk;
    if (bw && !perblk)
        while (nb > 0 && bw[nb - 1] == 0.0) --nb;
    for (int32_t b = 0; b < nb; ++b) {
        int32_t lo = uo->bpos[b], hi = uo->bpos[b + 1];
        for (int32_t p = lo; p < hi; ++p) {
            if (p + ZUNO_AHEAD < n) tr.ahead(node(p + ZUNO_AHEAD));
            if (w[p] != 0.0) tr.rem(node(p), w[p]);
        }
        double c = 0.0, d = 0.0, t = 0.0;
        double v = bw ? bw[b] : 1.0;
        if (v != 0.0) {
            for (int32_t p = lo; p < hi; ++p) {
                if (!uo->event[p] || w[p] == 0.0) continue;
                double q = pw ? pw[p] * w[p] : w[p];
                if (q == 0.0) continue;
                double sm, lg, own;
                tr.side(node(p), &sm, &lg, &own);
                c += q * sm;
                d += q * lg;
                t += q * own;
            }
        }
        if (perblk) {
            perblk[3 * b] = c;
            perblk[3 * b + 1] = d;
            perblk[3 * b + 2] = t;
        }
        pc[0] += v * c;
        pc[1] += v * d;
        pc[2] += v * t;
    }
}

}  // namespace

void zunosweep(const UnoObs *uo, const int32_t *rank, int32_t L, const int32_t *map, const double *tw,
               const double *bw, const double *pw, double *tree, double *pc, double *perblk)
{
    if (!tw) {  // the frequencies: whole numbers, exact counts by rank
        ZunoCount tr{tree, tree + L, L, 0.0};
        zunosweepk(uo, tr, [rank](int32_t p) { return int64_t(rank[p]); }, uo->freq, bw, pw, pc, perblk);
        return;
    }
    ZunoHeap tr{tree, L};
    zunosweepk(uo, tr, [rank, map](int32_t p) { return int64_t(map[rank[p]] - 1); }, tw, bw, pw, pc, perblk);
}

void zunocens(const UnoObs *uo, const double *c, double *g)
{
    double N = uo->N, nn1 = N * (N - 1.0);
    // R: the c-sum of the records of this block and later.
    double R = 0.0;
    for (int32_t p = 0; p < uo->n; ++p) R += c[uo->obs[p]];
    double S = 0.0, I = N;
    for (int32_t b = 0; b < uo->nblk; ++b) {
        g[b] = 1.0 - S / nn1;
        int32_t lo = uo->bpos[b], hi = uo->bpos[b + 1];
        double cc = 0.0, call = 0.0;
        for (int32_t p = lo; p < hi; ++p) {
            double v = c[uo->obs[p]];
            call += v;
            if (!uo->event[p]) cc += v;
        }
        if (I > 0.0) {
            double K = uo->bcfreq[b] / I;
            S += (N / I) * (cc - K * R);
        }
        R -= call;
        I -= uo->bfreq[b];
    }
}

double zunodev(UnoRep *rep, int32_t j, double H)
{
    const UnoObs *uo = &rep->uo;
    const double *c0 = rep->c0[j];
    double c1 = 0.0, d1 = 0.0, t1 = 0.0;
    const double *pb = rep->perblk[j];
    for (int32_t b = 0; b < uo->nblk; ++b) {
        if (rep->wu[b] == 0.0) continue;
        const double *x = pb + 3 * b;
        if (x[0] == 0.0 && x[1] == 0.0 && x[2] == 0.0) continue;
        double g = rep->g[b];
        if (!(g > 0.0)) return zmissval();
        double s = rep->wu[b] / (g * g);
        c1 += s * x[0];
        d1 += s * x[1];
        t1 += s * x[2];
    }
    // (C2, D2, T2): record weights A (per position, rep->aw), event weights Wu.
    double pc2[3] = {0.0, 0.0, 0.0};
    const int32_t *node = rep->node[j];
    ZunoHeap tr{rep->tree, uo->nlev[j]};
    zunosweepk(uo, tr, [node](int32_t p) { return int64_t(node[p]); }, rep->aw, rep->wu, nullptr, pc2, nullptr);
    double den0 = c0[0] + c0[1] + c0[2], den1 = c1 + d1 + t1;
    if (!(den0 > 0.0) || !(den1 > 0.0)) return zmissval();
    return (pc2[0] * (1.0 - H) + pc2[2] * (0.5 - H) - pc2[1] * H) / den0
           - (c0[0] * (1.0 - H) - c0[1] * H + c0[2] * (0.5 - H)) / den1
           + (c1 * (1.0 - H) - d1 * H + t1 * (0.5 - H)) / den1;
}

namespace {

// dbeta[e] = sum over observations k, ascending, of infl[k][e] c[k], for P
// columns (0: p of them), each sum in its registers.
template <int P>
void zunodbeta(const double *infl, const double *c, int32_t n, int32_t p, double *dbeta)
{
    if (P == 0) {
        for (int32_t e = 0; e < p; ++e) dbeta[e] = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            const double *f = infl + int64_t(k) * p;
            double ck = c[k];
            for (int32_t e = 0; e < p; ++e) dbeta[e] += f[e] * ck;
        }
        return;
    }
    double s[P > 0 ? P : 1];
    for (int e = 0; e < P; ++e) s[e] = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        const double *f = infl + int64_t(k) * P;
        double ck = c[k];
        for (int e = 0; e < P; ++e) s[e] += f[e] * ck;
    }
    for (int e = 0; e < P; ++e) dbeta[e] = s[e];
}

// key[k] = (sgn * sum_e dbeta[e] x[k][e], k), the sum in e order from 0.
template <int P>
void zunoxkeys(const double *rows, const double *dbeta, double sgn, int32_t n, int32_t p, ZValKey *key)
{
    const int32_t np = P > 0 ? P : p;
    for (int32_t k = 0; k < n; ++k) {
        const double *x = rows + int64_t(k) * np;
        double s = 0.0;
        for (int32_t e = 0; e < np; ++e) s += dbeta[e] * x[e];
        key[k] = ZValKey{sgn * s, k};
    }
}

}  // namespace

double zunoshift(ConcState *cs, UnoRep *rep, PredSource *ps, int32_t j)
{
    const UnoObs *uo = &rep->uo;
    int32_t p = ps->dctx && ps->dctx->design ? ps->dctx->design->ncols : 0;
    if (p <= 0 || !ps->infl || !ps->rows || !ps->esth || !ps->esth->data) return zmissval();
    const double *beta = ps->esth->data;
    const int32_t n = uo->n;
    double *db = rep->dbeta;
    // U4: the shift of the estimates.
    switch (p) {
    case 1: zunodbeta<1>(ps->infl, rep->c, n, p, db); break;
    case 2: zunodbeta<2>(ps->infl, rep->c, n, p, db); break;
    case 3: zunodbeta<3>(ps->infl, rep->c, n, p, db); break;
    case 4: zunodbeta<4>(ps->infl, rep->c, n, p, db); break;
    case 5: zunodbeta<5>(ps->infl, rep->c, n, p, db); break;
    case 6: zunodbeta<6>(ps->infl, rep->c, n, p, db); break;
    default: zunodbeta<0>(ps->infl, rep->c, n, p, db); break;
    }
    for (int32_t e = 0; e < p; ++e) db[e] = beta[e] + db[e] / rep->nn1;
    // The shifted values in observation order (the rows' order), each key
    // with its observation; the ranks go to the positions through pos.
    double sgn = ps->type == SRC_TORVEXA ? -1.0 : 1.0;
    switch (p) {
    case 1: zunoxkeys<1>(ps->rows, db, sgn, n, p, rep->skey); break;
    case 2: zunoxkeys<2>(ps->rows, db, sgn, n, p, rep->skey); break;
    case 3: zunoxkeys<3>(ps->rows, db, sgn, n, p, rep->skey); break;
    case 4: zunoxkeys<4>(ps->rows, db, sgn, n, p, rep->skey); break;
    case 5: zunoxkeys<5>(ps->rows, db, sgn, n, p, rep->skey); break;
    case 6: zunoxkeys<6>(ps->rows, db, sgn, n, p, rep->skey); break;
    default: zunoxkeys<0>(ps->rows, db, sgn, n, p, rep->skey); break;
    }
    // Ranks of the distinct shifted values, ascending (the order among equal
    // values does not matter: they share a rank).
    const ZValKey *sk = zkeysort(rep->skey, rep->skey + n, rep->skcnt, n);
    int32_t L = zkeyrank(sk, n, rep->srank, rep->pos);
    if (L == 0) L = 1;
    // L <= n: the row's tree (2 max(n, levels)) has room. The weights are
    // the frequencies: exact counts by rank.
    const int32_t *sr = rep->srank;
    ZunoCount tr{rep->tree, rep->tree + L, L, 0.0};
    double pc[3] = {0.0, 0.0, 0.0};
    zunosweepk(uo, tr, [sr](int32_t q) { return int64_t(sr[q]); }, uo->freq, rep->wu, nullptr, pc, nullptr);
    (void)cs;
    (void)j;
    return zunoest(pc[0], pc[1], pc[2]);
}

int zunodraw(UnoRep *rep, int quasi)
{
    const UnoObs *uo = &rep->uo;
    // Frequencies by observation index.
    double *fobs = rep->c;  // scratch until c is formed
    for (int32_t k = 0; k < uo->n; ++k) fobs[k] = uo->freq[rep->pos[k]];
    return zranexpsums(&rep->rs, quasi, rep->b, uo->n, fobs, uo->N, rep->A, rep->B, rep->perm);
}

// ------------------------------------------------------------------ the file-level routines

int zunopr(ConcState *cs, int32_t col, double *pc)
{
    for (int k = 0; k < CONC_NPC; ++k) pc[k] = 0.0;
    UnoObs uo;
    int rc = zunoload(cs, &col, 1, &uo);
    if (rc != ZRC_OK) return ZRC_NOMEM;
    RqAlloc *a = cs->pool;
    int32_t L = uo.nlev[0];
    double *wu = zunoarr<double>(a, uo.nblk);
    int32_t *map = zunoarr<int32_t>(a, 2 * int64_t(L));
    double *tree = zunoarr<double>(a, 2 * int64_t(L));
    if (!wu || !map || !tree) {
        rc = zunonomem();
    } else {
        zrktree(L, map);
        zunowu(&uo, cs->tau, wu);
        double c3[3] = {0.0, 0.0, 0.0};
        zunosweep(&uo, uo.rank[0], L, map, nullptr, wu, nullptr, tree, c3, nullptr);
        pc[UNO_CONC] = c3[0];
        pc[UNO_DISC] = c3[1];
        pc[UNO_TIED] = c3[2];
        // Event pairs tied in time, weighted only by frequency.
        double tt = 0.0;
        for (int32_t b = 0; b < uo.nblk; ++b) {
            double T = 0.0, t2 = 0.0, self = 0.0;
            for (int32_t p = uo.bpos[b]; p < uo.bpos[b + 1]; ++p) {
                if (!uo.event[p]) continue;
                double t = uo.freq[p];
                T += t;
                t2 += t * t;
                self += t * (t - 1.0) * 0.5;
            }
            tt += (T * T - t2) * 0.5 + self;
        }
        pc[UNO_TIEDT] = tt;
    }
    zfree(a, wu);
    zfree(a, map);
    zfree(a, tree);
    zunofreeobs(a, &uo);
    return rc;
}

int zconcwpr(ConcState *cs, int32_t col, double *pc, const double *W, double *const *U, const int32_t *R,
             int32_t size)
{
    for (int k = 0; k < CONC_NPC; ++k) pc[k] = 0.0;
    UnoObs uo;
    int rc = zunoload(cs, &col, 1, &uo);
    if (rc != ZRC_OK) return ZRC_NOMEM;
    RqAlloc *a = cs->pool;
    int32_t L = R ? (size > 0 ? size : uo.nlev[0]) : uo.nlev[0];
    int32_t *map = zunoarr<int32_t>(a, 2 * int64_t(L));
    double *tree = zunoarr<double>(a, 2 * int64_t(L));
    double *tw = zunoarr<double>(a, uo.n);
    double *pw = zunoarr<double>(a, uo.n);
    int32_t *rk = R ? zunoarr<int32_t>(a, uo.n) : nullptr;
    if (!map || !tree || !tw || !pw || (R && !rk)) {
        rc = zunonomem();
    } else {
        zrktree(L, map);
        for (int32_t p = 0; p < uo.n; ++p) {
            int32_t o = uo.obs[p];
            double s = uo.freq[p];
            if (U) {
                s = 0.0;
                for (int64_t i = 0; i < int64_t(uo.freq[p]); ++i) s += U[o][i];
            }
            tw[p] = s;
            pw[p] = W[o];
            if (rk) rk[p] = (R[o] >= 0 && R[o] < L) ? R[o] : 0;
        }
        double c3[3] = {0.0, 0.0, 0.0};
        zunosweep(&uo, rk ? rk : uo.rank[0], L, map, tw, nullptr, pw, tree, c3, nullptr);
        pc[UNO_CONC] = c3[0];
        pc[UNO_DISC] = c3[1];
        pc[UNO_TIED] = c3[2];
    }
    zfree(a, map);
    zfree(a, tree);
    zfree(a, tw);
    zfree(a, pw);
    zfree(a, rk);
    zunofreeobs(a, &uo);
    return rc;
}

void zunorepclose(ConcState *cs, UnoRep *r)
{
    RqAlloc *a = cs->pool;
    zfree(a, r->wu);
    zfree(a, r->g);
    zfree(a, r->A);
    zfree(a, r->B);
    zfree(a, r->c);
    zfree(a, r->tree);
    zfree(a, r->map[0]);
    zfree(a, r->map[1]);
    zfree(a, r->perblk[0]);
    zfree(a, r->perblk[1]);
    zfree(a, r->node[0]);
    zfree(a, r->node[1]);
    zfree(a, r->skey);
    zfree(a, r->skcnt);
    zfree(a, r->srank);
    zfree(a, r->dbeta);
    zfree(a, r->perm);
    zfree(a, r->aw);
    zfree(a, r->pos);
    zunofreeobs(a, &r->uo);
    *r = UnoRep{};
}

namespace {

bool zunohasinfl(const PredSource *ps)
{
    return ps && !ps->stored && ps->infl && ps->rows && ps->dctx && ps->dctx->design && ps->dctx->design->ncols > 0;
}

}  // namespace

int zunorepopen(ConcState *cs, const ConcRow *row, UnoRep *rep)
{
    *rep = UnoRep{};
    int ncol = row->pair ? 2 : 1;
    rep->ncol = ncol;
    int32_t cols[2] = {row->col1, row->col2};
    rep->src[0] = zunohasinfl(row->src1) ? row->src1 : nullptr;
    rep->src[1] = row->pair && zunohasinfl(row->src2) ? row->src2 : nullptr;
    RqAlloc *a = cs->pool;
    int rc = zunoload(cs, cols, ncol, &rep->uo);
    if (rc != ZRC_OK) return rc;
    const UnoObs *uo = &rep->uo;
    int32_t n = uo->n;
    rep->nn1 = uo->N * (uo->N - 1.0);
    int32_t Lmax = n, pmax = 1;
    for (int j = 0; j < ncol; ++j) Lmax = std::max(Lmax, uo->nlev[j]);
    for (int j = 0; j < ncol; ++j)
        if (rep->src[j]) pmax = std::max(pmax, rep->src[j]->dctx->design->ncols);
    rep->wu = zunoarr<double>(a, uo->nblk);
    rep->g = zunoarr<double>(a, uo->nblk);
    rep->A = zunoarr<double>(a, n);
    rep->B = zunoarr<double>(a, n);
    rep->c = zunoarr<double>(a, n);
    rep->tree = zunoarr<double>(a, 2 * int64_t(Lmax));
    rep->skey = zunoarr<ZValKey>(a, 2 * int64_t(n));
    rep->skcnt = zunoarr<uint32_t>(a, ZKEY_NCOUNT);
    rep->srank = zunoarr<int32_t>(a, n);
    rep->dbeta = zunoarr<double>(a, pmax);
    rep->aw = zunoarr<double>(a, n);
    rep->pos = zunoarr<int32_t>(a, n, ALLOCF_ZFILL2);
    bool ok = rep->wu && rep->g && rep->A && rep->B && rep->c && rep->tree && rep->skey && rep->skcnt && rep->srank &&
              rep->dbeta && rep->aw && rep->pos;
    for (int j = 0; ok && j < ncol; ++j) {
        rep->map[j] = zunoarr<int32_t>(a, 2 * int64_t(uo->nlev[j]));
        rep->perblk[j] = zunoarr<double>(a, 3 * int64_t(uo->nblk));
        rep->node[j] = zunoarr<int32_t>(a, n);
        ok = rep->map[j] && rep->perblk[j] && rep->node[j];
    }
    if (!ok) {
        zunorepclose(cs, rep);
        return zunonomem();
    }
    // Once per row: the weights Wu and each column's unperturbed counts.
    zunowu(uo, cs->tau, rep->wu);
    for (int32_t q = 0; q < n; ++q) rep->pos[uo->obs[q]] = q;
    for (int j = 0; j < ncol; ++j) {
        zrktree(uo->nlev[j], rep->map[j]);
        for (int32_t p = 0; p < n; ++p) rep->node[j][p] = rep->map[j][uo->rank[j][p]] - 1;
        double pc[3] = {0.0, 0.0, 0.0};
        zunosweep(uo, uo->rank[j], uo->nlev[j], rep->map[j], nullptr, rep->wu, nullptr, rep->tree, pc, rep->perblk[j]);
        for (int k = 0; k < 3; ++k) rep->c0[j][k] = pc[k];
    }
    return ZRC_OK;
}

double zunorepone(ConcState *cs, UnoRep *rep, const double *H)
{
    const UnoObs *uo = &rep->uo;
    int32_t n = uo->n;
    double Q = 0.0;
    for (int32_t k = 0; k < n; ++k) Q += rep->A[k];
    for (int32_t k = 0; k < n; ++k) rep->c[k] = rep->A[k] * Q - rep->B[k];
    zunocens(uo, rep->c, rep->g);
    for (int32_t q = 0; q < n; ++q) rep->aw[q] = rep->A[uo->obs[q]];
    double t = 0.0;
    for (int j = 0; j < rep->ncol; ++j) {
        double dev = zunodev(rep, j, H[j]);
        if (rep->src[j]) dev = dev - H[j] + zunoshift(cs, rep, rep->src[j], j);
        t += j == 0 ? dev : -dev;
    }
    return t;
}

int zunorsmp(ConcState *cs, ConcRow *row)
{
    row->se = zmissval();
    int32_t B = cs->nrep;
    if (B <= 0 || cs->lay.nobs <= 0 || cs->seed == 0) return 1;
    double H[2] = {row->pair ? row->est1 : row->est, row->est2};
    for (int j = 0; j < (row->pair ? 2 : 1); ++j)
        if (std::isnan(H[j])) return 1;  // no estimate: no resampling
    UnoRep rep;
    if (zunorepopen(cs, row, &rep) != ZRC_OK) return 1;
    if (!(rep.uo.N >= 2.0)) {  // N < 2: no pair of units
        zunorepclose(cs, &rep);
        return 1;
    }
    if (cs->quasi) {
        // The lattice's order of the N grid points, drawn afresh each replicate.
        rep.perm = rep.uo.N <= 2147483647.0 ? zunoarr<int32_t>(cs->pool, int64_t(rep.uo.N)) : nullptr;
        if (!rep.perm) {
            zunorepclose(cs, &rep);
            return zunonomem();
        }
    }
    zraninit(&rep.rs, zranfold(cs->seed));
    double st = 0.0, st2 = 0.0;
    bool fin = true;
    // Every replicate goes into the sums: one without a finite value (a
    // perturbed censoring survival g <= 0 where an event weighs) leaves them
    // not finite and the row without a standard error, so the loop stops
    // there (unlike the IPCW cells, nothing is passed over).
    for (int32_t b = 0; b < B && fin; ++b) {
        rep.b = b;
        if (zunodraw(&rep, cs->quasi)) {
            fin = false;
            break;
        }
        double t = zunorepone(cs, &rep, H);
        fin = std::isfinite(t);
        st += t;
        st2 += t * t;
    }
    zunorepclose(cs, &rep);
    if (!fin || B < 2) return 1;
    double v = (st2 - st * st / B) / (B - 1);
    if (!(v >= 0.0)) return 1;
    row->se = std::sqrt(v);
    return 0;
}
