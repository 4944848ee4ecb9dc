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
#include "evaluate/conc/zunolanes.h"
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

// The lanes' arrays start on a line of 64 bytes (a node's or a record's
// lanes in one line, no wide load split between two): n doubles in a block
// of n + 16, the block's start kept in the 8 bytes before the array.
double *zunolanearr(RqAlloc *a, int64_t n, int flags = ALLOCF_NOFILL2)
{
    auto *raw = static_cast<char *>(zoptblk(a, zmulsize(size_t(n > 0 ? n : 1) + 16, sizeof(double)), flags));
    if (!raw) return nullptr;
    char *at = raw + 64 - (reinterpret_cast<uintptr_t>(raw) & 63);  // 8 to 64 bytes on (blocks are 8-aligned)
    std::memcpy(at - sizeof raw, &raw, sizeof raw);
    return reinterpret_cast<double *>(at);
}
void *zunoraw(double *arr)
{
    if (!arr) return nullptr;
    char *raw;
    std::memcpy(&raw, reinterpret_cast<char *>(arr) - sizeof raw, sizeof raw);
    return raw;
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
    for (int j = 0; uo->rank && j < uo->ncol; ++j) zfree(a, uo->rank[j]);
    zfree(a, uo->rank);
    zfree(a, uo->nlev);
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
    uo->rank = zunoarr<int32_t *>(a, ncol, ALLOCF_ZFILL2);
    uo->nlev = zunoarr<int32_t>(a, ncol, ALLOCF_ZFILL2);
    uo->ncol = ncol;
    bool ok = uo->bpos && uo->btime && uo->bcfreq && uo->bfreq && uo->freq && uo->event && uo->obs && uo->rank &&
              uo->nlev;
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

int32_t zunolanevar = 0;
int32_t zunosplitfrom = 1 << 15;

ZUNO_LANEKERN(zuno_lanes_sse2)

namespace {

// The lanes' sweeps for this processor (zunolanevar: 1 the variant every
// x86-64 processor runs; 2 AVX-512 when the processor and the system run
// it, else the first).
const ZunoLaneKern *zunolanekern()
{
    // The libgcc test includes the operating system's saving of the 512-bit
    // registers; a local static is set once, safely.
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    }();
    return (zunolanevar == 1 || !avx512) ? &zuno_lanes_sse2 : &zuno_lanes_avx512;
}

}  // namespace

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

namespace {

// zunocens with the c value of the record at position p from cof(p).
template <class COf>
void zunocensk(const UnoObs *uo, COf cof, double *g)
{
    double N = uo->N, nn1 = N * (N - 1.0);
    // R: the c-sum of the records of this block and later.
    double R = 0.0;
    for (int32_t p = 0; p < uo->n; ++p) R += cof(p);
    double S = 0.0, I = N;
    for (int32_t b = 0; b < uo->nblk; ++b) {
        g[b] = 1.0 - S / nn1;
        int32_t lo = uo->bpos[b], hi = uo->bpos[b + 1];
        double cc = 0.0, call = 0.0;
        for (int32_t p = lo; p < hi; ++p) {
            double v = cof(p);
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

}  // namespace

void zunocens(const UnoObs *uo, const double *c, double *g)
{
    const int32_t *obs = uo->obs;
    zunocensk(uo, [c, obs](int32_t p) { return c[obs[p]]; }, g);
}

namespace {

// The deviation of column j with estimate H from the replicate's perturbed
// censoring survival g (per block) and its counts pc2 = (C2, D2, T2).
double zunodevof(const UnoRep *rep, int32_t j, double H, const double *gb, const double *pc2)
{
    const UnoObs *uo = &rep->uo;
    const double *c0 = rep->c0[j];
    double c1 = 0.0, d1 = 0.0, t1 = 0.0;
    const double *pb = rep->perblk[j];
    for (int32_t b = 0; b < uo->nblk; ++b) {
        if (rep->wu[b] == 0.0) continue;
        const double *x = pb + 3 * b;
        if (x[0] == 0.0 && x[1] == 0.0 && x[2] == 0.0) continue;
        double g = gb[b];
        if (!(g > 0.0)) return zmissval();
        double s = rep->wu[b] / (g * g);
        c1 += s * x[0];
        d1 += s * x[1];
        t1 += s * x[2];
    }
    double den0 = c0[0] + c0[1] + c0[2], den1 = c1 + d1 + t1;
    if (!(den0 > 0.0) || !(den1 > 0.0)) return zmissval();
    return (pc2[0] * (1.0 - H) + pc2[2] * (0.5 - H) - pc2[1] * H) / den0
           - (c0[0] * (1.0 - H) - c0[1] * H + c0[2] * (0.5 - H)) / den1
           + (c1 * (1.0 - H) - d1 * H + t1 * (0.5 - H)) / den1;
}

}  // namespace

double zunodev(UnoRep *rep, int32_t j, double H)
{
    const UnoObs *uo = &rep->uo;
    // (C2, D2, T2): record weights A (per position, rep->aw), event weights Wu.
    double pc2[3] = {0.0, 0.0, 0.0};
    const int32_t *node = rep->node[j];
    ZunoHeap tr{rep->tree, uo->nlev[j]};
    zunosweepk(uo, tr, [node](int32_t p) { return int64_t(node[p]); }, rep->aw, rep->wu, nullptr, pc2, nullptr);
    return zunodevof(rep, j, H, rep->g, pc2);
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

// key[k] = (sgn * sum_e dbeta[e] x[k][e], k), the sum in e order from 0;
// with ob, (.., ob[k].b, ob[k].fe): the record's block, frequency and
// status instead of k.
template <int P>
void zunoxkeys(const double *rows, const double *dbeta, double sgn, int32_t n, int32_t p, ZValKey *key,
               const UnoOb *ob)
{
    const int32_t np = P > 0 ? P : p;
    for (int32_t k = 0; k < n; ++k) {
        const double *x = rows + int64_t(k) * np;
        double s = 0.0;
        for (int32_t e = 0; e < np; ++e) s += dbeta[e] * x[e];
        key[k] = ob ? ZValKey{sgn * s, ob[k].b, ob[k].fe} : ZValKey{sgn * s, k, 0};
    }
}

}  // namespace

namespace {

// U4 and the shifted values of model source ps, sorted: x* = X (beta +
// dbeta), negated for SRC_TORVEXA, with each value's observation. Null when
// the source has no design columns, influence rows or estimates.
const ZValKey *zunoshkeys(UnoRep *rep, PredSource *ps, const UnoOb *ob)
{
    const UnoObs *uo = &rep->uo;
    int32_t p = ps->dctx && ps->dctx->design ? ps->dctx->design->ncols : 0;
    if (p <= 0 || !ps->infl || !ps->rows || !ps->esth || !ps->esth->data) return nullptr;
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
    // with its observation.
    double sgn = ps->type == SRC_TORVEXA ? -1.0 : 1.0;
    switch (p) {
    case 1: zunoxkeys<1>(ps->rows, db, sgn, n, p, rep->skey, ob); break;
    case 2: zunoxkeys<2>(ps->rows, db, sgn, n, p, rep->skey, ob); break;
    case 3: zunoxkeys<3>(ps->rows, db, sgn, n, p, rep->skey, ob); break;
    case 4: zunoxkeys<4>(ps->rows, db, sgn, n, p, rep->skey, ob); break;
    case 5: zunoxkeys<5>(ps->rows, db, sgn, n, p, rep->skey, ob); break;
    case 6: zunoxkeys<6>(ps->rows, db, sgn, n, p, rep->skey, ob); break;
    default: zunoxkeys<0>(ps->rows, db, sgn, n, p, rep->skey, ob); break;
    }
    // Ascending (the order among equal values does not matter: they count
    // as one value).
    return zkeysort(rep->skey, rep->skey + n, rep->skcnt, n);
}

// The shifted estimate from the values sorted with each record's block,
// frequency and status (zunoshkeys with rep->ob), by blocks: the values are
// walked in ascending order, one run of equal values at a time, with a
// Fenwick array over the blocks holding the frequencies of the records with
// smaller values. An event record of block b with frequency f counts
// f (weight of the smaller values in the blocks after b) concordant, f (the
// run's weight there) tied, and f (the rest of those blocks' weight)
// discordant: zunoshift's sides for the same record. Every count is a sum of
// whole numbers below 2^53, so each block's (C, D, T) are exactly the
// doubles zunoshift's sweep makes in its order, and the blocks are then
// weighted in its order. Reads the sorted pairs only, once. The counts are
// kept in 64-bit integers while every one of them is below 2^53 (N^2 is),
// the same numbers with integer additions.
// The counts of zunoshiftblk in whole numbers of type I (int64_t when every
// count is below 2^53, so the same numbers as in doubles; else double): fw
// the Fenwick array over the blocks, cdt each block's counts, later each
// block's later weight. pc gets (C, D, T).
template <class I>
void zunoshiftcnt(const UnoRep *rep, const ZValKey *sk, I *fw, I *cdt, const I *later, double *pc)
{
    const UnoObs *uo = &rep->uo;
    const int32_t n = uo->n, nbk = uo->nblk;
    int32_t nb = nbk;
    while (nb > 0 && rep->wu[nb - 1] == 0.0) --nb;
    const double *wu = rep->wu;
    std::memset(fw, 0, sizeof(I) * size_t(nbk));
    std::memset(cdt, 0, sizeof(I) * 3 * size_t(nbk));
    // fw[i - 1] holds the weight of blocks i - (i & -i) .. i - 1.
    auto below = [fw](int64_t r) {
        I s = 0;
        for (int64_t i = r; i > 0; i &= i - 1) s += fw[i - 1];
        return s;
    };
    auto add = [fw, nbk](int64_t r, I w) {
        for (int64_t i = r + 1; i <= nbk; i += i & -i) fw[i - 1] += w;
    };
    // An event of positive frequency in a block that weighs.
    auto counts = [nb, wu](const ZValKey &k) { return (k.x & 1) && k.x > 1 && k.p < nb && wu[k.p] != 0.0; };
    I in = 0;  // the weight in the Fenwick array
    for (int32_t q = 0; q < n;) {
        int32_t e = q + 1;
        while (e < n && sk[e].v == sk[q].v) ++e;
        if (e == q + 1) {
            // A value of its own: nothing tied with it in the later blocks,
            // so its smaller and equal values there are its smaller ones.
            const ZValKey &k = sk[q];
            const I f = I(k.x >> 1);
            if (counts(k)) {
                const I sm = in - below(int64_t(k.p) + 1);
                cdt[3 * k.p] += f * sm;
                cdt[3 * k.p + 2] += f * sm;
                cdt[3 * k.p + 1] += f * (later[k.p] - sm);
            }
            if (f != 0) {
                add(k.p, f);
                in += f;
            }
            q = e;
            continue;
        }
        // The run's events, against the smaller values.
        for (int32_t i = q; i < e; ++i)
            if (counts(sk[i])) cdt[3 * sk[i].p] += I(sk[i].x >> 1) * (in - below(int64_t(sk[i].p) + 1));
        for (int32_t i = q; i < e; ++i) {
            const I f = I(sk[i].x >> 1);
            if (f == 0) continue;
            add(sk[i].p, f);
            in += f;
        }
        // Tied: the run's weight in the later blocks; discordant the rest.
        for (int32_t i = q; i < e; ++i) {
            if (!counts(sk[i])) continue;
            const int32_t b = sk[i].p;
            const I f = I(sk[i].x >> 1);
            const I upto = in - below(int64_t(b) + 1);  // smaller and equal values, later blocks
            cdt[3 * b + 2] += f * upto;
            cdt[3 * b + 1] += f * (later[b] - upto);
        }
        q = e;
    }
    // cdt[3b + 2] holds f (smaller + tied), cdt[3b + 1] f (larger): the tied
    // part alone is the difference of whole numbers.
    for (int32_t b = 0; b < nb; ++b) {
        double c = 0.0, d = 0.0, t = 0.0;
        const double v = rep->wu[b];
        if (v != 0.0) {
            c = double(cdt[3 * b]);
            d = double(cdt[3 * b + 1]);
            t = double(cdt[3 * b + 2] - cdt[3 * b]);
        }
        pc[0] += v * c;
        pc[1] += v * d;
        pc[2] += v * t;
    }
}

double zunoshiftblk(UnoRep *rep, const ZValKey *sk)
{
    double pc[3] = {0.0, 0.0, 0.0};
    if (rep->bfwi) zunoshiftcnt<int64_t>(rep, sk, rep->bfwi, rep->bcdti, rep->lateri, pc);
    else zunoshiftcnt<double>(rep, sk, rep->bfw, rep->bcdt, rep->later, pc);
    return zunoest(pc[0], pc[1], pc[2]);
}

}  // namespace

double zunoshift(ConcState *cs, UnoRep *rep, PredSource *ps, int32_t j)
{
    const UnoObs *uo = &rep->uo;
    const int32_t n = uo->n;
    const ZValKey *sk = zunoshkeys(rep, ps, nullptr);
    if (!sk) return zmissval();
    // Ranks of the distinct shifted values, ascending; the ranks go to the
    // positions through pos.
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
    for (int j = 0; j < r->ncol; ++j) {
        if (r->map) zfree(a, r->map[j]);
        if (r->perblk) zfree(a, r->perblk[j]);
        if (r->node) zfree(a, r->node[j]);
    }
    zfree(a, r->map);
    zfree(a, r->perblk);
    zfree(a, r->node);
    zfree(a, r->c0);
    zfree(a, r->src);
    zfree(a, r->H);
    zfree(a, r->lsh);
    zfree(a, r->skey);
    zfree(a, r->skcnt);
    zfree(a, r->srank);
    zfree(a, r->dbeta);
    zfree(a, r->perm);
    zfree(a, r->aw);
    zfree(a, r->pos);
    zfree(a, zunoraw(r->lw));
    zfree(a, r->lg);
    zfree(a, zunoraw(r->ltree));
    zfree(a, r->ob);
    zfree(a, r->later);
    zfree(a, r->bfw);
    zfree(a, r->bcdt);
    zfree(a, r->lateri);
    zfree(a, r->bfwi);
    zfree(a, r->bcdti);
    for (int j = 0; r->split && j < r->ncol; ++j) {
        UnoSplit *sp = r->split[j];
        if (!sp) continue;
        zfree(a, sp->rec);
        zfree(a, sp->off);
        zfree(a, sp->ev);
        zfree(a, sp);
    }
    zfree(a, r->split);
    zfree(a, r->pblk);
    zfree(a, zunoraw(r->part));
    zfree(a, zunoraw(r->ttop));
    zfree(a, zunoraw(r->tsub));
    zunofreeobs(a, &r->uo);
    *r = UnoRep{};
}

namespace {

bool zunohasinfl(const PredSource *ps)
{
    return ps && !ps->stored && ps->infl && ps->rows && ps->dctx && ps->dctx->design && ps->dctx->design->ncols > 0;
}

// The two-part walks of the columns whose trees do not stay in the caches
// (UnoSplit): the top of D levels (at most 12, so that it stays in the
// caches; subtrees of up to 8 levels below it), the records by subtree
// with their nodes there, and the events whose sides are kept. Returns 0,
// or 1 out of memory.
int zunosplitopen(ConcState *cs, UnoRep *rep)
{
    RqAlloc *a = cs->pool;
    const UnoObs *uo = &rep->uo;
    const int32_t n = uo->n;
    rep->split = zunoarr<UnoSplit *>(a, rep->ncol, ALLOCF_ZFILL2);
    if (!rep->split) return ZRC_NOMEM;
    int32_t nb = uo->nblk;
    while (nb > 0 && rep->wu[nb - 1] == 0.0) --nb;
    int64_t nemax = 0, topmax = 0, submax = 0;
    for (int j = 0; j < rep->ncol; ++j) {
        const int32_t L = uo->nlev[j];
        if (L < zunosplitfrom || L < 2) continue;
        if (!rep->pblk) {
            if (!(rep->pblk = zunoarr<int32_t>(a, n))) return ZRC_NOMEM;
            for (int32_t b = 0; b < uo->nblk; ++b)
                for (int32_t q = uo->bpos[b]; q < uo->bpos[b + 1]; ++q) rep->pblk[q] = b;
        }
        int H = 0;  // levels of the tree
        while (H < 31 && (int64_t(1) << H) <= L) ++H;
        const int D = std::max(1, std::min(12, H - 8));
        auto *sp = static_cast<UnoSplit *>(zoptblk(a, sizeof(UnoSplit), ALLOCF_ZFILL2));
        if (!sp) return ZRC_NOMEM;
        rep->split[j] = sp;
        sp->D = D;
        sp->T = (int32_t(1) << D) - 1;
        sp->sub = (int32_t(1) << (H - D)) - 1;
        const int32_t T = sp->T;
        sp->rec = zunoarr<UnoSubRec>(a, n);
        sp->off = zunoarr<int32_t>(a, int64_t(T) + 2, ALLOCF_ZFILL2);
        sp->ev = zunoarr<int32_t>(a, n);
        if (!sp->rec || !sp->off || !sp->ev) return ZRC_NOMEM;
        const int32_t *node = rep->node[j];
        // The events whose sides the subtrees keep: in blocks that weigh.
        int32_t ne = 0;
        for (int32_t p = 0; p < n; ++p) {
            const int32_t b = rep->pblk[p];
            sp->ev[p] = (uo->event[p] && node[p] >= T && b < nb && rep->wu[b] != 0.0) ? ne++ : -1;
        }
        sp->ne = ne;
        // Each position's subtree (root r at r - T) counted; then the
        // positions ascending into their subtrees (off[r] moves to the end
        // of r, then back), each with its node in the subtree.
        for (int32_t p = 0; p < n; ++p) {
            if (node[p] < T) continue;
            const uint64_t i = uint64_t(node[p]) + 1;
            const int k = (63 - __builtin_clzll(i)) - D;
            sp->off[(i >> k) - uint64_t(T)]++;
        }
        for (int32_t r = 0; r <= T; ++r) sp->off[r + 1] += sp->off[r];
        for (int32_t p = 0; p < n; ++p) {
            if (node[p] < T) continue;
            const uint64_t i = uint64_t(node[p]) + 1;
            const int k = (63 - __builtin_clzll(i)) - D;
            const uint64_t r = i >> k;
            const int32_t loc = int32_t((uint64_t(1) << k) + (i - (r << k)) - 1);
            sp->rec[sp->off[r - 1 - uint64_t(T)]++] = UnoSubRec{p, loc, rep->pblk[p], sp->ev[p]};
        }
        for (int32_t r = T; r > 0; --r) sp->off[r] = sp->off[r - 1];
        sp->off[0] = 0;
        nemax = std::max<int64_t>(nemax, ne);
        topmax = std::max<int64_t>(topmax, 3 * int64_t(T) + 1);
        submax = std::max<int64_t>(submax, sp->sub);
    }
    if (topmax > 0) {
        rep->part = zunolanearr(a, 3 * int64_t(ZUNO_LANES) * nemax);
        rep->ttop = zunolanearr(a, int64_t(ZUNO_LANES) * topmax);
        rep->tsub = zunolanearr(a, 2 * int64_t(ZUNO_LANES) * submax);
        if (!rep->part || !rep->ttop || !rep->tsub) return ZRC_NOMEM;
    }
    return ZRC_OK;
}

// The work of columns cols[0 .. ncol) with the sources srcs (null: no
// shift): the records in block order with the columns' ranks, the weights
// Wu and each column's unperturbed counts, per block and summed. Returns as
// zunorepopen.
int zunoopen(ConcState *cs, const int32_t *cols, PredSource *const *srcs, int ncol, UnoRep *rep)
{
    *rep = UnoRep{};
    RqAlloc *a = cs->pool;
    int rc = zunoload(cs, cols, ncol, &rep->uo);
    if (rc != ZRC_OK) return rc;
    rep->ncol = ncol;
    rep->map = zunoarr<int32_t *>(a, ncol, ALLOCF_ZFILL2);
    rep->perblk = zunoarr<double *>(a, ncol, ALLOCF_ZFILL2);
    rep->node = zunoarr<int32_t *>(a, ncol, ALLOCF_ZFILL2);
    rep->c0 = static_cast<double(*)[3]>(zoptblk(a, zmulsize(size_t(ncol), sizeof(double[3])), ALLOCF_ZFILL2));
    rep->src = zunoarr<PredSource *>(a, ncol, ALLOCF_ZFILL2);
    rep->H = zunoarr<double>(a, ncol, ALLOCF_ZFILL2);
    rep->lsh = static_cast<double(*)[ZUNO_LANES]>(
        zoptblk(a, zmulsize(size_t(ncol), sizeof(double[ZUNO_LANES])), ALLOCF_ZFILL2));
    if (!rep->map || !rep->perblk || !rep->node || !rep->c0 || !rep->src || !rep->H || !rep->lsh) {
        zunorepclose(cs, rep);
        return zunonomem();
    }
    for (int j = 0; j < ncol; ++j) rep->src[j] = zunohasinfl(srcs[j]) ? srcs[j] : nullptr;
    const UnoObs *uo = &rep->uo;
    int32_t n = uo->n;
    rep->nn1 = uo->N * (uo->N - 1.0);
    int32_t Lmax = n, pmax = 1, Lc = 1;
    for (int j = 0; j < ncol; ++j) Lmax = std::max(Lmax, uo->nlev[j]);
    for (int j = 0; j < ncol; ++j)
        if (uo->nlev[j] < zunosplitfrom) Lc = std::max(Lc, uo->nlev[j]);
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
    rep->lw = zunolanearr(a, int64_t(ZUNO_LANES) * n, ALLOCF_ZFILL2);
    rep->lg = zunoarr<double>(a, int64_t(ZUNO_LANES) * uo->nblk, ALLOCF_ZFILL2);
    rep->ltree = zunolanearr(a, 2 * int64_t(ZUNO_LANES) * Lc);
    bool ok = rep->wu && rep->g && rep->A && rep->B && rep->c && rep->tree && rep->skey && rep->skcnt && rep->srank &&
              rep->dbeta && rep->aw && rep->pos && rep->lw && rep->lg && rep->ltree;
    bool shifts = false;
    for (int j = 0; j < ncol; ++j) shifts = shifts || rep->src[j];
    bool packs = true;  // every frequency fits UnoOb.fe
    for (int32_t q = 0; q < n; ++q) packs = packs && uo->freq[q] < 1073741824.0;
    if (ok && shifts && packs) {
        rep->ob = zunoarr<UnoOb>(a, n);
        if (uo->N * uo->N < 9007199254740992.0) {  // every count below 2^53
            rep->lateri = zunoarr<int64_t>(a, uo->nblk);
            rep->bfwi = zunoarr<int64_t>(a, uo->nblk);
            rep->bcdti = zunoarr<int64_t>(a, 3 * int64_t(uo->nblk));
            ok = rep->ob && rep->lateri && rep->bfwi && rep->bcdti;
        } else {
            rep->later = zunoarr<double>(a, uo->nblk);
            rep->bfw = zunoarr<double>(a, uo->nblk);
            rep->bcdt = zunoarr<double>(a, 3 * int64_t(uo->nblk));
            ok = rep->ob && rep->later && rep->bfw && rep->bcdt;
        }
    }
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
    if (rep->ob) {
        for (int32_t b = 0; b < uo->nblk; ++b)
            for (int32_t q = uo->bpos[b]; q < uo->bpos[b + 1]; ++q)
                rep->ob[uo->obs[q]] = UnoOb{b, 2 * int32_t(uo->freq[q]) + (uo->event[q] ? 1 : 0)};
        // Whole numbers: each sum is exact, whatever its order.
        double w = 0.0;
        for (int32_t b = uo->nblk - 1; b >= 0; --b) {
            if (rep->lateri) rep->lateri[b] = int64_t(w);
            else rep->later[b] = w;
            for (int32_t q = uo->bpos[b]; q < uo->bpos[b + 1]; ++q) w += uo->freq[q];
        }
    }
    for (int j = 0; j < ncol; ++j) {
        zrktree(uo->nlev[j], rep->map[j]);
        for (int32_t p = 0; p < n; ++p) rep->node[j][p] = rep->map[j][uo->rank[j][p]] - 1;
        double pc[3] = {0.0, 0.0, 0.0};
        zunosweep(uo, uo->rank[j], uo->nlev[j], rep->map[j], nullptr, rep->wu, nullptr, rep->tree, pc, rep->perblk[j]);
        for (int k = 0; k < 3; ++k) rep->c0[j][k] = pc[k];
    }
    if (zunosplitopen(cs, rep) != ZRC_OK) {
        zunorepclose(cs, rep);
        return zunonomem();
    }
    return ZRC_OK;
}

}  // namespace

int zunorepopen(ConcState *cs, const ConcRow *row, UnoRep *rep)
{
    int32_t cols[2] = {row->col1, row->col2};
    PredSource *srcs[2] = {row->src1, row->pair ? row->src2 : nullptr};
    return zunoopen(cs, cols, srcs, row->pair ? 2 : 1, rep);
}

namespace {

// U1: c_k = A_k Q - B_k, Q = sum A.
void zunocform(UnoRep *rep)
{
    const int32_t n = rep->uo.n;
    double Q = 0.0;
    for (int32_t k = 0; k < n; ++k) Q += rep->A[k];
    for (int32_t k = 0; k < n; ++k) rep->c[k] = rep->A[k] * Q - rep->B[k];
}

}  // namespace

double zunorepone(ConcState *cs, UnoRep *rep, const double *H)
{
    const UnoObs *uo = &rep->uo;
    int32_t n = uo->n;
    zunocform(rep);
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

void zunolane(ConcState *cs, UnoRep *rep, int k)
{
    const UnoObs *uo = &rep->uo;
    const int32_t n = uo->n;
    zunocform(rep);
    // A and c by position, in one pass (the observations in random order).
    double *lw = rep->lw + k, *cpos = rep->aw;
    const int32_t *obs = uo->obs;
    for (int32_t q = 0; q < n; ++q) {
        if (q + 16 < n) {
            __builtin_prefetch(rep->A + obs[q + 16]);
            __builtin_prefetch(rep->c + obs[q + 16]);
        }
        const int32_t o = obs[q];
        lw[int64_t(q) * ZUNO_LANES] = rep->A[o];
        cpos[q] = rep->c[o];
    }
    zunocensk(uo, [cpos](int32_t p) { return cpos[p]; }, rep->lg + int64_t(k) * uo->nblk);
    for (int j = 0; j < rep->ncol; ++j) {
        if (!rep->src[j]) {
            rep->lsh[j][k] = 0.0;
            continue;
        }
        // Frequencies of 2^30 or more do not fit the sort's word: by ranks.
        if (!rep->ob) {
            rep->lsh[j][k] = zunoshift(cs, rep, rep->src[j], j);
            continue;
        }
        const ZValKey *sk = zunoshkeys(rep, rep->src[j], rep->ob);
        rep->lsh[j][k] = sk ? zunoshiftblk(rep, sk) : zmissval();
    }
}

void zunolanes(ConcState *cs, UnoRep *rep, int nk, double *dev)
{
    const UnoObs *uo = &rep->uo;
    for (int j = 0; j < rep->ncol; ++j) {
        double pc2[3 * ZUNO_LANES] = {};
        const int32_t *node = rep->node[j];
        const ZunoLaneKern *kern = zunolanekern();
        if (rep->split && rep->split[j])
            kern->split(uo, *rep->split[j], node, uo->nlev[j], rep->lw, rep->wu, rep->part, rep->ttop, rep->tsub, pc2);
        else
            kern->sweep(uo, rep->ltree, uo->nlev[j], node, rep->lw, rep->wu, pc2);
        const double H = rep->H[j];
        for (int k = 0; k < nk; ++k) {
            double d = zunodevof(rep, j, H, rep->lg + int64_t(k) * uo->nblk, pc2 + 3 * k);
            if (rep->src[j]) d = d - H + rep->lsh[j][k];
            dev[ZUNO_LANES * j + k] = d;
        }
    }
    (void)cs;
}

int zunorsmp(ConcState *cs, ConcRow *row) { return zunorsmps(cs, row, 1); }

namespace {

}  // namespace

int zunorsmpone(ConcState *cs, ConcRow *row)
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

namespace {

// A row's replicate sums.
struct UnoSums {
    int32_t j[2];         // its columns in the work (-1: the row is not resampled)
    double st, st2;
    bool fin;
};

}  // namespace

int zunorsmps(ConcState *cs, ConcRow *rows, int32_t nrow)
{
    const int32_t B = cs->nrep;
    for (int32_t r = 0; r < nrow; ++r) rows[r].se = zmissval();
    if (B <= 0 || cs->lay.nobs <= 0 || cs->seed == 0 || nrow <= 0) return 1;
    RqAlloc *a = cs->pool;
    // The distinct columns (column, source, estimate) of the rows that have
    // their estimates.
    int32_t *cols = zunoarr<int32_t>(a, 2 * int64_t(nrow));
    PredSource **srcs = zunoarr<PredSource *>(a, 2 * int64_t(nrow));
    double *hs = zunoarr<double>(a, 2 * int64_t(nrow));
    UnoSums *sums = zunoarr<UnoSums>(a, nrow);
    double *dev = nullptr;
    int ncol = 0;
    UnoRep rep{};
    bool open = false;
    if (cols && srcs && hs && sums) {
        for (int32_t r = 0; r < nrow; ++r) {
            const ConcRow &row = rows[r];
            const int nc = row.pair ? 2 : 1;
            const int32_t c[2] = {row.col1, row.col2};
            PredSource *ps[2] = {row.src1, row.src2};
            const double H[2] = {row.pair ? row.est1 : row.est, row.est2};
            sums[r] = UnoSums{{-1, -1}, 0.0, 0.0, true};
            if (std::isnan(H[0]) || (nc == 2 && std::isnan(H[1]))) continue;  // no estimate: no resampling
            for (int q = 0; q < nc; ++q) {
                int at = 0;
                while (at < ncol && !(cols[at] == c[q] && srcs[at] == ps[q] && std::memcmp(&hs[at], &H[q], sizeof H[q]) == 0))
                    ++at;
                if (at == ncol) {
                    cols[ncol] = c[q];
                    srcs[ncol] = ps[q];
                    hs[ncol++] = H[q];
                }
                sums[r].j[q] = at;
            }
        }
        open = ncol > 0 && zunoopen(cs, cols, srcs, ncol, &rep) == ZRC_OK;
        if (open) {
            for (int j = 0; j < ncol; ++j) rep.H[j] = hs[j];
            dev = zunoarr<double>(a, int64_t(ZUNO_LANES) * ncol);
            open = dev && rep.uo.N >= 2.0;
            if (open && cs->quasi) {
                // The lattice's order of the N grid points, drawn afresh each replicate.
                rep.perm = rep.uo.N <= 2147483647.0 ? zunoarr<int32_t>(a, int64_t(rep.uo.N)) : nullptr;
                open = rep.perm != nullptr;
            }
            if (!open) zunorepclose(cs, &rep);
        }
    }
    if (!open) {
        // No row with its estimates (nothing to resample), or not the work of
        // all the columns at once (no memory, N < 2, a block that cannot be
        // read): each row as it stands, which says why it has no standard error.
        const bool none = cols && srcs && hs && sums && ncol == 0;
        zfree(a, cols);
        zfree(a, srcs);
        zfree(a, hs);
        zfree(a, sums);
        zfree(a, dev);
        if (none) return 1;
        int res = 0;
        for (int32_t r = 0; r < nrow; ++r) res |= zunorsmpone(cs, &rows[r]);
        return res;
    }
    zraninit(&rep.rs, zranfold(cs->seed));
    // ZUNO_LANES replicates at a time: each drawn in turn (the generator's
    // order), then walked together; each row takes its values in replicate
    // order. A replicate without a finite value (a perturbed censoring
    // survival g <= 0 where an event weighs) leaves the row's sums not finite
    // and the row without a standard error: the resampling stops once every
    // row has met one (unlike the IPCW cells, nothing is passed over).
    bool any = true;
    for (int32_t b0 = 0; b0 < B && any; b0 += ZUNO_LANES) {
        const int nk = B - b0 < ZUNO_LANES ? int(B - b0) : ZUNO_LANES;
        int drawn = 0;
        for (; drawn < nk; ++drawn) {
            rep.b = b0 + drawn;
            if (zunodraw(&rep, cs->quasi)) break;
            zunolane(cs, &rep, drawn);
        }
        zunolanes(cs, &rep, drawn, dev);
        any = false;
        for (int32_t r = 0; r < nrow; ++r) {
            UnoSums &u = sums[r];
            if (u.j[0] < 0) continue;
            for (int k = 0; k < nk && u.fin; ++k) {
                if (k == drawn) {  // the generator refused its seed
                    u.fin = false;
                    break;
                }
                double t = 0.0;
                t += dev[ZUNO_LANES * u.j[0] + k];
                if (u.j[1] >= 0) t += -dev[ZUNO_LANES * u.j[1] + k];
                u.fin = std::isfinite(t);
                u.st += t;
                u.st2 += t * t;
            }
            any = any || u.fin;
        }
    }
    zunorepclose(cs, &rep);
    int res = 0;
    for (int32_t r = 0; r < nrow; ++r) {
        const UnoSums &u = sums[r];
        if (u.j[0] < 0 || !u.fin || B < 2) {
            res = 1;
            continue;
        }
        double v = (u.st2 - u.st * u.st / B) / (B - 1);
        if (!(v >= 0.0)) {
            res = 1;
            continue;
        }
        rows[r].se = std::sqrt(v);
    }
    zfree(a, cols);
    zfree(a, srcs);
    zfree(a, hs);
    zfree(a, sums);
    zfree(a, dev);
    return res;
}
