// Harrell's concordance: the pair counts of one prediction column (zconcpr) and the U-statistic
// standard error of its estimate (zconcse).
//
// Both sweeps read the time-blocked evaluation file in ascending time and
// weigh each record against rank trees in O(log L); no double of a
// predictor is compared again. The file-level sweeps keep the trees' counts
// by rank (zharcnt*: the frequencies are whole numbers, so the counts are
// exact and equal the trees' sums bit for bit); the tree forms stay for
// the block-level tests.
//
// The fast form of the standard error, its rules R1-R5 and a worked example
// are in evaluate/conc/NOTES.md.
#include <cmath>
#include <cstring>
#include "evaluate/zblock.h"
#include "evaluate/zcntree.h"
#include "evaluate/conc/zconc.h"
#include "base/zmem.h"
#include "abi/rqbind.h"
#include "base/znumutil.h"

// ------------------------------------------------------------------ Harrell's pair counts, one block

namespace {

// The counters of the pair counts: the events of earlier times, by tree
// node (a rank tree, real weights welcome) or by rank (whole numbers).
struct ZPrHeap {
    double *t;
    int64_t L;
    void ins(int64_t u, double w) { zcntins(t, L, u, w); }
    void side(int64_t u, double *sm, double *lg, double *own) const
    {
        zcntside(t, L, u, sm, lg);
        *own = t[L + u];
    }
};
struct ZPrCount {
    double *fw, *own;  // [L] each
    int64_t L;
    double tot;
    void ins(int64_t r, double w)
    {
        own[r] += w;
        tot += w;
        zfwadd(fw, L, r, w);
    }
    void side(int64_t r, double *sm, double *lg, double *po) const
    {
        double s = zfwbelow(fw, r), o = own[r];
        *sm = s;
        *lg = tot - s - o;
        *po = o;
    }
};

template <class C>
void zharblkprk(C &tr, const ConcBlk *b, double *pc)
{
    // a. The block's events against the events of strictly earlier times.
    //    Event pairs within the block are time-tied: all pairs among the
    //    block's event frequency units, (T^2 - sum t^2)/2 between records
    //    plus t(t-1)/2 among the copies of one record.
    double T = 0.0, t2 = 0.0, self = 0.0;
    for (int32_t j = 0; j < b->n; ++j) {
        if (!b->event[j]) continue;
        double t = b->freq[j];
        T += t;
        t2 += t * t;
        if (t > 1.0) self += (t - 1.0) * 0.5 * t;
        if (t == 0.0) continue;
        double sm, lg, own;
        tr.side(b->node[j], &sm, &lg, &own);
        pc[CONC_TIEDX] += t * own;
        pc[CONC_DISC] += t * sm;
        pc[CONC_CONC] += t * lg;
    }
    pc[CONC_TIEDT] += (T * T - t2) * 0.5 + self;
    // b. The block's events join the tree.
    for (int32_t j = 0; j < b->n; ++j)
        if (b->event[j] && b->freq[j] != 0.0) tr.ins(b->node[j], b->freq[j]);
    // c. Its censored records against the events of earlier or equal times.
    for (int32_t j = 0; j < b->n; ++j) {
        if (b->event[j]) continue;
        double t = b->freq[j];
        if (t == 0.0) continue;
        double sm, lg, own;
        tr.side(b->node[j], &sm, &lg, &own);
        pc[CONC_TIEDX] += t * own;
        pc[CONC_DISC] += t * sm;
        pc[CONC_CONC] += t * lg;
    }
}

}  // namespace

void zharblkpr(double *tree, int32_t L, const ConcBlk *b, double *pc)
{
    ZPrHeap tr{tree, L};
    zharblkprk(tr, b, pc);
}

// ------------------------------------------------------------------ the standard error, one block
//
// Three rank trees interleaved node by node (ZSE_W doubles per node): the
// events of earlier times (E), every record read so far (R), and every
// record of the column (A, filled by zharblkall before the sweep).
enum { ZSE_E = 0, ZSE_R = 1, ZSE_A = 2, ZSE_W = 6 };  // sums at +0..+2, own weights at +3..+5

size_t zharsetree(int32_t L) { return size_t(L) * ZSE_W; }

static inline void zseins(double *t, int64_t u, int which, double w) { zcntinsk<ZSE_W>(t + which, 3, u, w); }

// Smaller-side, larger-side and own weights of node u in all three trees.
struct ZSeSide {
    double sm[3], lg[3], own[3];
};
static inline void zseside(const double *t, int64_t L, int64_t u, ZSeSide *o)
{
    for (int w = 0; w < 3; ++w) {
        o->sm[w] = (2 * u + 1 < L) ? t[(2 * u + 1) * ZSE_W + w] : 0.0;
        o->lg[w] = (2 * u + 2 < L) ? t[(2 * u + 2) * ZSE_W + w] : 0.0;
        o->own[w] = t[u * ZSE_W + 3 + w];
    }
    for (int64_t y = u; y > 0;) {
        int64_t p = (y - 1) / 2;
        const double *sp = t + p * ZSE_W, *sy = t + y * ZSE_W;
        double *side = (y & 1) ? o->lg : o->sm;
        side[0] += sp[0] - sy[0];
        side[1] += sp[1] - sy[1];
        side[2] += sp[2] - sy[2];
        y = p;
    }
}

void zharblkall(double *tree, const ConcBlk *b)
{
    for (int32_t j = 0; j < b->n; ++j)
        if (b->freq[j] != 0.0) zseins(tree, b->node[j], ZSE_A, b->freq[j]);
}

// One record j of frequency f: its partners with an earlier event (w = +1)
// lie in E; when it is an event, its partners with a later time or censored
// at its time (w = -1) are A minus R. u_j counts both, t_j = sum f_k s w.
static inline void zseacc(HarSeAcc *a, double f, const ZSeSide &s, bool event)
{
    double alt = s.sm[ZSE_E], agt = s.lg[ZSE_E], aeq = s.own[ZSE_E];
    double blt = 0.0, bgt = 0.0, beq = 0.0;
    if (event) {
        blt = s.sm[ZSE_A] - s.sm[ZSE_R];
        bgt = s.lg[ZSE_A] - s.lg[ZSE_R];
        beq = s.own[ZSE_A] - s.own[ZSE_R];
    }
    double u = (alt + agt + aeq) + (blt + bgt + beq);
    double t = (alt - agt) + (bgt - blt);
    a->b += f * u;
    a->r += f * t;
    a->e += f * (u - aeq - beq);
    double *p = a->rec + 3 * a->nrec++;
    p[0] = f;
    p[1] = u;
    p[2] = t;
}

namespace {

// The counters of the standard error's second sweep: ins(which, u, w) adds
// to tree E or R; side(u, s) reads the sides and own weights of all three.
struct ZSeHeap {
    double *t;
    int64_t L;
    void ins(int which, int64_t u, double w) { zseins(t, u, which, w); }
    void side(int64_t u, ZSeSide *o) const { zseside(t, L, u, o); }
};

// By rank (zharcnt*, whole-number frequencies): E and R in two Fenwick
// arrays interleaved entry by entry (one walk reads both), their own
// weights likewise, A as prefix sums over the ranks.
struct ZSeCount {
    HarCnt *c;
    void ins(int which, int64_t r, double w)
    {
        double *fw = c->w + which, *own = c->w + 2 * c->L + which;
        own[2 * r] += w;
        c->tot[which] += w;
        for (int64_t i = r + 1; i <= c->L; i += i & -i) fw[2 * (i - 1)] += w;
    }
    void side(int64_t r, ZSeSide *o) const
    {
        const double *fw = c->w, *own = c->w + 2 * c->L, *pre = c->w + 4 * c->L;
        double se = 0.0, sr = 0.0;
        for (int64_t i = r; i > 0; i &= i - 1) {
            se += fw[2 * (i - 1)];
            sr += fw[2 * (i - 1) + 1];
        }
        o->sm[ZSE_E] = se;
        o->sm[ZSE_R] = sr;
        o->sm[ZSE_A] = pre[r];
        o->own[ZSE_E] = own[2 * r];
        o->own[ZSE_R] = own[2 * r + 1];
        o->own[ZSE_A] = pre[r + 1] - pre[r];
        o->lg[ZSE_E] = c->tot[ZSE_E] - se - o->own[ZSE_E];
        o->lg[ZSE_R] = c->tot[ZSE_R] - sr - o->own[ZSE_R];
        o->lg[ZSE_A] = pre[c->L] - pre[r + 1];
    }
};

// One block of the standard error's second sweep; with pc, the pair counts
// of zharblkpr too (the events' sides in E are its tree's sides).
template <class C>
inline void zharblkcore(C &tr, const ConcBlk *b, HarSeAcc *acc, double *pc)
{
    for (int32_t j = 0; j < b->n; ++j) {
        acc->n += b->freq[j];
        if (b->event[j] && b->freq[j] != 0.0) tr.ins(ZSE_R, b->node[j], b->freq[j]);
    }
    ZSeSide s;
    double T = 0.0, t2 = 0.0, self = 0.0;
    for (int32_t j = 0; j < b->n; ++j) {
        if (!b->event[j]) continue;
        const double f = b->freq[j];
        if (pc) {
            T += f;
            t2 += f * f;
            if (f > 1.0) self += (f - 1.0) * 0.5 * f;
        }
        if (f == 0.0) continue;
        tr.side(b->node[j], &s);
        zseacc(acc, f, s, true);
        if (pc) {
            pc[CONC_TIEDX] += f * s.own[ZSE_E];
            pc[CONC_DISC] += f * s.sm[ZSE_E];
            pc[CONC_CONC] += f * s.lg[ZSE_E];
        }
    }
    if (pc) pc[CONC_TIEDT] += (T * T - t2) * 0.5 + self;
    for (int32_t j = 0; j < b->n; ++j)
        if (b->event[j] && b->freq[j] != 0.0) tr.ins(ZSE_E, b->node[j], b->freq[j]);
    for (int32_t j = 0; j < b->n; ++j) {
        if (b->event[j] || b->freq[j] == 0.0) continue;
        const double f = b->freq[j];
        tr.side(b->node[j], &s);
        zseacc(acc, f, s, false);
        if (pc) {
            pc[CONC_TIEDX] += f * s.own[ZSE_E];
            pc[CONC_DISC] += f * s.sm[ZSE_E];
            pc[CONC_CONC] += f * s.lg[ZSE_E];
        }
    }
    for (int32_t j = 0; j < b->n; ++j)
        if (!b->event[j] && b->freq[j] != 0.0) tr.ins(ZSE_R, b->node[j], b->freq[j]);
}

}  // namespace

void zharblkse(double *tree, int32_t L, const ConcBlk *b, HarSeAcc *acc)
{
    ZSeHeap tr{tree, L};
    zharblkcore(tr, b, acc, nullptr);
}

void zharblkboth(double *tree, int32_t L, const ConcBlk *b, HarSeAcc *acc, double *pc)
{
    ZSeHeap tr{tree, L};
    zharblkcore(tr, b, acc, pc);
}

// ------------------------------------------------------------------ the same by rank

size_t zharcntsize(int32_t L) { return 5 * size_t(L) + 1; }

void zharcntall(HarCnt *c, const ConcBlk *b)
{
    double *pre = c->w + 4 * c->L;
    for (int32_t j = 0; j < b->n; ++j) pre[b->node[j] + 1] += b->freq[j];
}

void zharcntfix(HarCnt *c)
{
    double *pre = c->w + 4 * c->L;
    for (int64_t r = 0; r < c->L; ++r) pre[r + 1] += pre[r];
}

void zharcntse(HarCnt *c, const ConcBlk *b, HarSeAcc *acc, double *pc)
{
    ZSeCount tr{c};
    zharblkcore(tr, b, acc, pc);
}

void zharcntpr(HarCnt *c, const ConcBlk *b, double *pc)
{
    // The events' Fenwick array and own weights are E's: every other entry.
    // Kept compact here: fw at w[0 .. L), own at w[L .. 2L).
    ZPrCount tr{c->w, c->w + c->L, c->L, c->tot[ZSE_E]};
    zharblkprk(tr, b, pc);
    c->tot[ZSE_E] = tr.tot;
}

double zharsefin(const HarSeAcc *a)
{
    double n = a->n;
    if (!(n >= 4.0) || a->b == 0.0) return zmissval();
    // With d = b, q = r, g = b, h = r (every bracket is -1, 0 or 1) the
    // combination ((A1 o - 2 A2 v) o + A3 v^2) / o^4 is
    //   (n(n-1))^2 (4 sum f_j z_j^2 - 2 b (e b - r^2)) / (D b^4),
    // z_j = t_j b - u_j r: the k terms cancel exactly, and a variance that
    // is 0 in exact arithmetic (every pair concordant, say) comes out 0.
    double b = a->b, r = a->r, e = a->e;
    double sz = 0.0;
    for (int64_t j = 0; j < a->nrec; ++j) {
        const double *p = a->rec + 3 * j;
        double z = p[2] * b - p[1] * r;
        sz += p[0] * (z * z);
    }
    double nn = n * (n - 1.0);
    double D = nn * (n - 2.0) * (n - 3.0);
    double b2 = b * b;
    double V = (4.0 * sz - 2.0 * b * (e * b - r * r)) / D * (nn / b2) * (nn / b2);
    return V > 0.0 ? std::sqrt(0.25 * V) : zmissval();
}

// ------------------------------------------------------------------ the sweeps over the block file

namespace {

// Work of one sweep: a block view (ranks, not tree nodes) with room for the
// largest block, and the block reader. All from the request pool.
struct ConcSweep {
    RqAlloc *a;
    int32_t L;          // levels of the column
    ConcBlk blk;        // the current block as the counters see it
    int32_t cap;        // records blk has room for
    ZBlkRd rd;
    bool open;
};

void zswfree(ConcSweep *w)
{
    if (w->open) zblkclose(&w->rd);
    zfree(w->a, w->blk.node);
    zfree(w->a, w->blk.freq);
    zfree(w->a, w->blk.event);
    w->blk = ConcBlk{};
    w->open = false;
}

// Returns 0; 1 no levels or out of memory (505/72 sent); 9 the layout has no
// block file (as zblkopen).
int zswopen(ConcSweep *w, ConcState *cs, int32_t col)
{
    *w = ConcSweep{};
    w->a = cs->pool;
    const EvalLayout &lay = cs->lay;
    if (!lay.nlevels || col < 0 || col >= cs->nsrc || lay.nlevels[col] <= 0) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_NOMEM;
    }
    w->L = lay.nlevels[col];
    w->cap = lay.tiemax > 0 ? lay.tiemax : 1;
    w->blk.node = static_cast<int32_t *>(zoptblk(w->a, zmulsize(size_t(w->cap), sizeof(int32_t)), ALLOCF_NOFILL2));
    if (w->blk.node) w->blk.freq = static_cast<double *>(zoptblk(w->a, zmulsize(size_t(w->cap), sizeof(double)), ALLOCF_NOFILL2));
    if (w->blk.freq) w->blk.event = static_cast<uint8_t *>(zoptblk(w->a, size_t(w->cap), ALLOCF_NOFILL2));
    if (!w->blk.event) {
        zswfree(w);
        return ZRC_NOMEM;
    }
    int rc = zblkopen(&w->rd, &lay, w->a);
    if (rc != ZRC_OK) {
        zswfree(w);
        return rc;
    }
    w->open = true;
    return ZRC_OK;
}

// Reads block k and fills the view for column col. Returns 0; 3 a block
// larger than the layout says or a rank outside the column's levels; 9 a
// host file failure (as zblkread).
int zswread(ConcSweep *w, int32_t k, int32_t col)
{
    int rc = zblkread(&w->rd, k);
    if (rc != ZRC_OK) return rc;
    int32_t n = zblkcount(&w->rd);
    if (n > w->cap) return ZRC_FAIL;
    for (int32_t j = 0; j < n; ++j) {
        int32_t r = zblkrank(&w->rd, col, j);
        if (r < 0 || r >= w->L) return ZRC_FAIL;
        w->blk.node[j] = r;
        w->blk.freq[j] = zblkfrq(&w->rd, j);
        w->blk.event[j] = zblkstat(&w->rd, j) == 1 ? 1 : 0;
    }
    w->blk.n = n;
    return ZRC_OK;
}

}  // namespace

int zconcpr(ConcState *cs, int32_t col, double *pc)
{
    for (int k = 0; k < CONC_NPC; ++k) pc[k] = 0.0;
    ConcSweep w;
    int rc = zswopen(&w, cs, col);
    if (rc != ZRC_OK) return rc;
    HarCnt c{w.L, static_cast<double *>(zoptblk(w.a, zmulsize(2 * size_t(w.L), sizeof(double)), ALLOCF_ZFILL2)), {0.0, 0.0}};
    if (!c.w) rc = ZRC_NOMEM;
    for (int32_t k = 0; rc == ZRC_OK && k < cs->lay.nblk; ++k) {
        rc = zswread(&w, k, col);
        if (rc == ZRC_OK) zharcntpr(&c, &w.blk, pc);
    }
    zfree(w.a, c.w);
    zswfree(&w);
    return rc;
}

// zconcse's two sweeps; with pc, the pair counts from the second. *seonly
// tells a failure of the standard error's own (too few records, its work
// arrays, more records than the layout holds) from one of opening or
// reading the blocks, which zconcpr's sweep would meet as well.
static int zsesweeps(ConcState *cs, int32_t col, double *pc, double *pse, bool *seonly)
{
    *pse = zmissval();
    *seonly = true;
    if (pc)
        for (int k = 0; k < CONC_NPC; ++k) pc[k] = 0.0;
    if (cs->lay.totfreq < 4 || cs->lay.nobs <= 0) return ZRC_FAIL;
    ConcSweep w;
    int rc = zswopen(&w, cs, col);
    if (rc != ZRC_OK) {
        *seonly = false;
        return rc;
    }
    HarCnt c{w.L, static_cast<double *>(zoptblk(w.a, zmulsize(zharcntsize(w.L), sizeof(double)), ALLOCF_ZFILL2)),
             {0.0, 0.0}};
    double *rec = c.w ? static_cast<double *>(zoptblk(w.a, zmulsize(3 * size_t(cs->lay.nobs), sizeof(double)), ALLOCF_NOFILL2))
                      : nullptr;
    if (!rec) rc = ZRC_NOMEM;
    else *seonly = false;
    // First sweep: every record's frequency at its rank (the all-records counts).
    for (int32_t k = 0; rc == ZRC_OK && k < cs->lay.nblk; ++k) {
        rc = zswread(&w, k, col);
        if (rc == ZRC_OK) zharcntall(&c, &w.blk);
    }
    if (rc == ZRC_OK) zharcntfix(&c);
    HarSeAcc acc{};
    acc.rec = rec;
    int64_t room = cs->lay.nobs;
    for (int32_t k = 0; rc == ZRC_OK && k < cs->lay.nblk; ++k) {
        rc = zswread(&w, k, col);
        if (rc == ZRC_OK && acc.nrec + w.blk.n > room) {
            rc = ZRC_FAIL;  // more records than the layout holds
            *seonly = true;
        }
        if (rc == ZRC_OK) zharcntse(&c, &w.blk, &acc, pc);
    }
    if (rc == ZRC_OK) *pse = zharsefin(&acc);
    zfree(w.a, rec);
    zfree(w.a, c.w);
    zswfree(&w);
    return rc;
}

double zconcse(ConcState *cs, int32_t col)
{
    double se;
    bool seonly;
    zsesweeps(cs, col, nullptr, &se, &seonly);
    return se;
}

int zconcprse(ConcState *cs, int32_t col, double *pc, double *se)
{
    bool seonly = false;
    int rc = zsesweeps(cs, col, pc, se, &seonly);
    return rc == ZRC_OK ? ZRC_OK : seonly ? ZRC_NOMEM : ZRC_FAIL;
}
