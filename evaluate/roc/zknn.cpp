// The KM and NNE estimators of AUC(t): for each cutoff (KM: the values above
// it) or each value's window of neighbours (NNE), the Kaplan-Meier survival
// of that group at every time point, from one upward sweep of the blocks per
// column; then the areas. The derivation and a worked example are in
// evaluate/roc/NOTES.md ("KM and NNE").
//
// Edge behaviours:
//   K1 KM at S(t) <= 0 has no controls: the AUC and that time's ROC points
//      are missing (not an area from specificity 1 - p).
//   K2 NNE with Smix <= 0 (or >= 1): the AUC and the ROC points are missing.
//   K3 the NNE lower edge keeps a neighbour at up to 1.00001 times the upper
//      distance; the upper end is the value holding sorted position
//      index0 + G, or the last value of positive frequency when that lies
//      past the end (values carried only by frequency-0 records never widen
//      a window).
//   K4 KM keeps the trapezoid widths' signs and clips the area at 1; NNE
//      takes absolute widths and does not clip. A cell gets the AUC only
//      when it is positive; a result is a finite number or missing.
//   K5 records of frequency 0 count for nothing; blocks of frequency 0 at
//      the end (at-risk total 0) change no survival.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "evaluate/roc/zknn.h"
#include "evaluate/zblock.h"

int64_t zknncount(double span, int64_t totfreq, uint8_t spanround)
{
    double g = span * double(totfreq) + 1e-8 + (spanround ? 0.0 : 0.5);
    if (!(g >= 0.0)) return 0;
    if (g >= 9.0e15) return int64_t(9.0e15);
    return int64_t(std::floor(g));
}

namespace {

// One time point of a sweep.
struct KnnPt {
    double time;              // the time point t
    int32_t tpos;             // position in the walk of the time-point tree (CurvePt index)
    double auc;               // the result: missing where undefined
};

// Sweep work of one column, carved from one block.
struct KnnWork {
    int32_t L;                // distinct values of the column
    double *freq;             // [L] frequency per rank (whole numbers)
    double *risk;             // [L] at-risk frequency per rank
    double *evc;              // [L] the current block's event frequency per rank
    double *v;                // [L] survival of group g (KM: ranks above g; NNE: g's window)
    double *u;                // [L] value by rank
    double *w;                // [L] relative frequency by rank
    double *pa;               // [L + 1] prefix sums of risk (NNE), first the cumulative frequencies
    double *pe;               // [L + 1] prefix sums of evc (NNE)
    double *sa;               // [2L] per rank: weight above and weighted survival above (NNE)
    LevelNode **nodes;        // [L] the LevelNodes by rank
    int32_t *lo, *hi;         // [L] NNE windows: ranks lo .. hi (empty when lo > hi); hi ascends
    int32_t *lastg;           // [L] NNE: the last window g with lo[g] <= k (-1 none)
};

bool zknnalloc(RqAlloc *pool, int32_t L, KnnWork *k, void **blk)
{
    const size_t nd = 10 * size_t(L) + 2, np = size_t(L), ni = 3 * size_t(L);
    size_t a = zmulsize(nd, sizeof(double)), b = zmulsize(np, sizeof(void *)), c = zmulsize(ni, sizeof(int32_t));
    if (!a || !b || !c || a > SIZE_MAX - b - c) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return false;
    }
    auto *p = static_cast<uint8_t *>(zoptblk(pool, a + b + c, ALLOCF_ZFILL2));
    if (!p) return false;
    *blk = p;
    auto *d = reinterpret_cast<double *>(p);
    k->L = L;
    k->freq = d;
    k->risk = d + L;
    k->evc = d + 2 * size_t(L);
    k->v = d + 3 * size_t(L);
    k->u = d + 4 * size_t(L);
    k->w = d + 5 * size_t(L);
    k->pa = d + 6 * size_t(L);
    k->pe = d + 7 * size_t(L) + 1;
    k->sa = d + 8 * size_t(L) + 2;
    k->nodes = reinterpret_cast<LevelNode **>(p + a);
    k->lo = reinterpret_cast<int32_t *>(p + a + b);
    k->hi = k->lo + L;
    k->lastg = k->hi + L;
    return true;
}

// The NNE windows (K3): the upper end by binary search on the cumulative
// frequencies, the lower end by binary search on the values.
void zknnwindows(KnnWork *k, int64_t gcount, uint8_t spanround)
{
    const int32_t L = k->L;
    double *cum = k->pa;   // cum[r + 1] = frequency of ranks 0 .. r
    cum[0] = 0.0;
    int32_t lastpos = -1;
    for (int32_t r = 0; r < L; ++r) {
        cum[r + 1] = cum[r] + k->freq[r];
        if (k->freq[r] > 0.0) lastpos = r;
    }
    for (int32_t r = 0; r < L; ++r) {
        // First h >= r with cum[h + 1] - cum[r] - 1 >= G.
        const double target = cum[r] + 1.0 + double(gcount);
        const double *q = std::lower_bound(cum + r + 1, cum + L + 1, target);
        int32_t h = q == cum + L + 1 ? (lastpos >= 0 ? lastpos : r) : int32_t(q - cum) - 1;
        int32_t a = r;
        if (!spanround) {
            // First k in [0, r] that is not farther below than 1.00001 lambda.
            const double lim = 1.00001 * (k->u[h] - k->u[r]);
            int32_t lo = 0, hi = r + 1;
            while (lo < hi) {
                int32_t mid = lo + (hi - lo) / 2;
                if ((k->u[r] - k->u[mid]) > lim) lo = mid + 1;
                else hi = mid;
            }
            a = lo;
        }
        k->lo[r] = a;
        k->hi[r] = h;
    }
    // lastg: the windows that can hold rank k lie in [first g with hi[g] >= k, lastg[k]].
    for (int32_t r = 0; r < L; ++r) k->lastg[r] = -1;
    for (int32_t g = 0; g < L; ++g)
        if (k->lo[g] <= k->hi[g]) k->lastg[k->lo[g]] = std::max(k->lastg[k->lo[g]], g);
    for (int32_t r = 1; r < L; ++r) k->lastg[r] = std::max(k->lastg[r], k->lastg[r - 1]);
}

// One event block: the survival factor of every group its events reach.
void zknnevents(KnnWork *k, int32_t nne, double d, int32_t minev, int32_t maxev, double arisk)
{
    if (!nne) {
        // Group of cutoff r = ranks above r; only cutoffs below the largest
        // event rank see an event.
        double cuma = 0.0, cume = 0.0;
        for (int32_t r = 0; r < maxev; ++r) {
            cuma += k->risk[r];
            cume += k->evc[r];
            double dg = d - cume;
            if (dg > 0.0) k->v[r] *= 1.0 - dg / (arisk - cuma);
        }
        return;
    }
    // Only windows g in [g1, g2] can hold an event of this block (hi
    // ascends); prefix sums over the ranks they span, from base.
    const int32_t g1 = int32_t(std::lower_bound(k->hi, k->hi + k->L, minev) - k->hi), g2 = k->lastg[maxev];
    if (g1 > g2) return;
    int32_t base = k->lo[g1], top = k->hi[g2];
    for (int32_t g = g1; g <= g2; ++g) base = std::min(base, k->lo[g]);
    double *pa = k->pa, *pe = k->pe;   // slot i holds the sums over ranks base .. base + i - 1
    pa[0] = pe[0] = 0.0;
    for (int32_t r = base; r <= top; ++r) {
        pa[r - base + 1] = pa[r - base] + k->risk[r];
        pe[r - base + 1] = pe[r - base] + k->evc[r];
    }
    for (int32_t g = g1; g <= g2; ++g) {
        const int32_t a = k->lo[g] - base, h = k->hi[g] - base;
        if (a > h) continue;
        double dg = pe[h + 1] - pe[a];
        if (dg > 0.0) k->v[g] *= 1.0 - dg / (pa[h + 1] - pa[a]);
    }
}

void zknnpoint(const KnnWork *k, int32_t tpos, int32_t r, double sens, double spcf)
{
    auto *pts = static_cast<CurvePt *>(k->nodes[r] ? k->nodes[r]->points : nullptr);
    if (!pts) return;
    pts[tpos].sens = sens;
    pts[tpos].spcf = spcf;
}

// The AUC of one time point from the group survivals (and the ROC points in mode 2).
double zknnarea(KnnWork *k, int32_t nne, double s, double totfreq, int32_t mode, int32_t tpos)
{
    const int32_t L = k->L;
    const double mv = zmissval();
    double area = 0.0, sens0 = 1.0, spcf0 = 0.0;
    bool ok;
    if (!nne) {
        ok = s > 0.0 && 1.0 - s > 0.0 && totfreq > 0.0;   // K1
        double rem = 0.0;
        for (int32_t r = 0; r < L; ++r) rem += k->freq[r];
        for (int32_t r = 0; ok && r < L; ++r) {
            rem -= k->freq[r];
            const double p = rem / totfreq, v = k->v[r];
            const double sens = (1.0 - v) * p / (1.0 - s);
            const double spcf = 1.0 - p * v / s;
            area += (sens0 + sens) * 0.5 * (spcf - spcf0);
            if (mode == 2) zknnpoint(k, tpos, r, sens, spcf);
            sens0 = sens;
            spcf0 = spcf;
        }
        area = std::min(1.0, area);
    } else {
        // Suffix sums downward; Smix is their total, so that a lowest value
        // of weight 0 gives specificity 0 exactly, as the literal sums do.
        double a = 0.0, b = 0.0;
        for (int32_t r = L - 1; r >= 0; --r) {
            k->sa[2 * size_t(r)] = a;
            k->sa[2 * size_t(r) + 1] = b;
            a += k->w[r];
            b += k->v[r] * k->w[r];
        }
        const double smix = b;
        ok = smix > 0.0 && 1.0 - smix > 0.0;   // K2
        for (int32_t r = 0; ok && r < L; ++r) {
            const double a = k->sa[2 * size_t(r)], b = k->sa[2 * size_t(r) + 1];
            const double sens = (a - b) / (1.0 - smix);
            const double spcf = 1.0 - b / smix;
            area += (sens0 + sens) * 0.5 * std::fabs(spcf - spcf0);
            if (mode == 2) zknnpoint(k, tpos, r, sens, spcf);
            sens0 = sens;
            spcf0 = spcf;
        }
    }
    if (!ok || !std::isfinite(area)) {
        if (mode == 2)
            for (int32_t r = 0; r < L; ++r) zknnpoint(k, tpos, r, mv, mv);
        return mv;
    }
    return area;
}

// The sweep of one column over the time points pts[0 .. np) (ascending time).
int zknncore(RocState *rs, int32_t col, int32_t nne, double span, uint8_t spanround, int32_t mode, KnnPt *pts,
             int32_t np)
{
    const double mv = zmissval();
    for (int32_t p = 0; p < np; ++p) pts[p].auc = mv;
    if (col < 0 || col >= rs->nsrc || !rs->lay.nlevels || !rs->leveltrees) return ZRC_FAIL;
    const int32_t L = rs->lay.nlevels[col];
    if (L <= 0) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_NOMEM;
    }
    if (np == 0) return ZRC_OK;
    RqAlloc *pool = rs->pool;
    KnnWork k{};
    void *blk = nullptr;
    if (!zknnalloc(pool, L, &k, &blk)) return ZRC_NOMEM;
    ZBlkRd br{};
    int rc = zblkopen(&br, &rs->lay, pool);
    if (rc != ZRC_OK) {
        zfree(pool, blk);
        return rc;
    }
    RqAvlTree *tree = rs->leveltrees[col];
    for (auto *ln = static_cast<LevelNode *>(tree->first(&tree->root)); ln; ln = static_cast<LevelNode *>(tree->next(ln))) {
        if (ln->rank < 0 || ln->rank >= L) {
            rc = ZRC_FAIL;
            goto done;
        }
        k.u[ln->rank] = ln->key;
        k.w[ln->rank] = ln->weight;
        k.nodes[ln->rank] = ln;
    }
    // Per-rank frequencies; every record starts at risk.
    for (int32_t b = 0; b < br.nblk; ++b) {
        if ((rc = zblkread(&br, b)) != ZRC_OK) goto done;
        for (int32_t j = 0; j < zblkcount(&br); ++j) {
            int32_t r = zblkrank(&br, col, j);
            if (r < 0 || r >= L) {
                rc = ZRC_FAIL;
                goto done;
            }
            double f = zblkfrq(&br, j);
            if (f > 0.0) k.freq[r] += f;
        }
    }
    if (nne) zknnwindows(&k, zknncount(span, rs->lay.totfreq, spanround), spanround);
    {
        double arisk = 0.0;
        for (int32_t r = 0; r < L; ++r) {
            k.risk[r] = k.freq[r];
            k.v[r] = 1.0;
            arisk += k.freq[r];
        }
        const double totfreq = double(rs->lay.totfreq);
        double s = 1.0, y = totfreq;
        int32_t b = 0;
        for (int32_t p = 0; p < np; ++p) {
            while (b < br.nblk) {
                if (br.cur != b && (rc = zblkread(&br, b)) != ZRC_OK) goto done;
                if (zblktime(&br) > pts[p].time) break;
                const int32_t c = zblkcount(&br);
                double d = 0.0;
                int32_t maxev = -1, minev = L;
                for (int32_t j = 0; j < c; ++j) {
                    double f = zblkfrq(&br, j);
                    if (!(f > 0.0) || zblkstat(&br, j) != 1) continue;
                    int32_t r = zblkrank(&br, col, j);
                    k.evc[r] += f;
                    d += f;
                    maxev = std::max(maxev, r);
                    minev = std::min(minev, r);
                }
                if (d > 0.0) {
                    s *= 1.0 - d / y;
                    zknnevents(&k, nne, d, minev, maxev, arisk);
                    for (int32_t j = 0; j < c; ++j) k.evc[zblkrank(&br, col, j)] = 0.0;
                }
                for (int32_t j = 0; j < c; ++j) {
                    double f = zblkfrq(&br, j);
                    if (!(f > 0.0)) continue;
                    k.risk[zblkrank(&br, col, j)] -= f;
                    arisk -= f;
                }
                y -= zblkfreq(&br);
                ++b;
            }
            pts[p].auc = zknnarea(&k, nne, s, totfreq, mode, pts[p].tpos);
        }
    }
    rc = ZRC_OK;
done:
    zblkclose(&br);
    zfree(pool, blk);
    return rc;
}

}  // namespace

int zknnsweep(RocState *rs, int32_t col, int32_t nne, double span, uint8_t spanround, int32_t mode, double *out)
{
    RqAvlTree *tt = zrocpoints(rs);
    if (!tt) return ZRC_FAIL;
    int32_t np = 0;
    for (void *n = tt->first(&tt->root); n; n = tt->next(n))
        if (static_cast<TimeNode *>(n)->cells) ++np;
    if (np == 0) return ZRC_OK;
    auto *pts = static_cast<KnnPt *>(zoptblk(rs->pool, zmulsize(size_t(np), sizeof(KnnPt)), ALLOCF_NOFILL2));
    if (!pts) return ZRC_NOMEM;
    int32_t q = 0, tpos = 0;
    for (void *n = tt->first(&tt->root); n; n = tt->next(n), ++tpos) {
        auto *tn = static_cast<TimeNode *>(n);
        if (tn->cells) pts[q++] = KnnPt{tn->time, tpos, 0.0};
    }
    int rc = zknncore(rs, col, nne, span, spanround, mode, pts, np);
    if (rc == ZRC_OK) {
        q = 0;
        for (void *n = tt->first(&tt->root); n; n = tt->next(n)) {
            auto *tn = static_cast<TimeNode *>(n);
            if (!tn->cells) continue;
            const double a = pts[q++].auc;
            if (out) out[q - 1] = a;
            else static_cast<AucCell *>(tn->cells)[col].est = std::isgreater(a, 0.0) ? a : zmissval();   // quiet: a may be missing
        }
    }
    zfree(rs->pool, pts);
    return rc;
}

void zaucknn(AucCall *ac)
{
    ac->result = zmissval();
    if (!ac->state) return;
    KnnPt pt{ac->time, ac->tpos, 0.0};
    if (zknncore(ac->state, ac->col, ac->nne, ac->span, ac->spanround, ac->mode == 2 ? 2 : 0, &pt, 1) == ZRC_OK)
        ac->result = pt.auc;
}

int zrocknn(ModInstance *, RocState *rs)
{
    if (rs->nsrc <= 0 || !zrocpoints(rs)) return ZRC_NOMEM;
    const int32_t mode = rs->code == ROCE_CURVE_KMNNE ? 2 : 0;
    for (int32_t i = 0; i < rs->nsrc; ++i)
        if (zknnsweep(rs, i, rs->nne, rs->span, rs->spanround, mode, nullptr) != ZRC_OK) return ZRC_NOMEM;
    return ZRC_OK;
}
