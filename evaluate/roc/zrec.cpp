// The Recursive estimator of AUC(t): per column one sweep through the
// blocks, the numerator acc = (1 - S) S AUC updated at every event unit from
// two counting trees over the ranks (units at risk, cases so far), read off
// at every time point; the ROC points from per-rank Kaplan-Meier jump
// masses. Derivation and worked example: evaluate/roc/NOTES.md
// ("Recursive").
//
// Edge behaviours:
//   C1 the values of a time point are taken once its block (the last block
//      before the next event time above it) is processed; censored units
//      change neither S, acc nor the jump masses, and a block whose records
//      all have frequency 0 still gives its values.
//   C2 the AUC is missing unless (1 - S) S > 0 and acc > 0; an ROC point is
//      missing when S <= 0 or 1 - S <= 0, its specificity also when no unit
//      is left at risk. acc > 0 is read from the pairs, not from the sum's
//      rounding (C8).
//   C8 acc only gains by the pairs of a case with the units at risk below
//      it, a pair's gain S_old p (mass per unit after the event); a pair is
//      taken back when that unit becomes a case, by the product of the
//      two jumps, which is no smaller (the mass per unit at risk never
//      falls). So when no case is above a unit that is still at risk, or
//      was censored after it, acc is 0 or below in exact arithmetic: the
//      AUC is missing, whatever residue of order 1e-17 the sum keeps.
//      Kept per column: the largest rank of a case so far, whether a unit
//      was censored below it, and at a time point the at-risk units below
//      it (an exact count). Such a pair is needed, not enough: a pair taken
//      back after a censoring nets below 0 (the mass per unit rose between
//      its two events), and it can cancel a kept pair exactly (seven
//      records: t 0.5 3 5.5 0 0 0.5 0, status 1 1 0 0 1 1 1, x -1 -1.5 -1
//      -0.5 -0.5 -2 -1.5 give acc(3) = 1/7 x 1/28 - 1/7 x 1/28). So acc
//      also counts as 0 when it is at most ZREC_ZERO of the sum of its
//      terms' magnitudes, a bound on its rounding, not on any AUC a sum of
//      doubles can tell from 0.
//   C3 an event's own rank counts with the upper side of the at-risk split
//      and the lower side of the case split: tied pairs add nothing.
//   C4 a record's frequency is truncated; 0 or below counts for nothing.
//   C5 differences (code 4): AUC_i - AUC_k when both are present and
//      positive, else missing.
//   C6 the earlier cases are counted in Kaplan-Meier mass (each event unit
//      adds its jump S_old p), so (1 - S_old) q_c is the mass of the earlier
//      cases above the new event; counted in units the estimator is biased
//      whenever someone is censored before t.
//   C7 an event record of more than ZREC_UNITLIT units is taken in closed
//      form, the same numbers to rounding as unit by unit: with S and n
//      before it, unit u has S_u = S (n - u)/n and p_u = 1/(n - u), so every
//      jump S_u p_u is S/n (the record's mass S f/n, S becomes S (n - f)/n);
//      the at-risk tree holds the n units, so (1 - p_u) S_u q_r is S lower/n;
//      and with C the case mass before the record (cl + cgt, 1 - S but for
//      rounding), (1 - S_u) q_c = cgt (1 - S + u S/n)/(C + u S/n), whose sum
//      over the units is cgt (f + (1 - S - C) sum 1/(C + u S/n)); that last
//      sum only weighs a rounding residue and is taken by the midpoint
//      rule.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "evaluate/roc/zrec.h"
#include "evaluate/zblock.h"
#include "evaluate/zcntree.h"

namespace {

constexpr double ZREC_UNITLIT = 1024.0;  // C7: units of an event record taken one by one
constexpr double ZREC_ZERO = 0x1p-44;     // C8: an acc this small against its terms' magnitudes is 0

// One time point: the block after which its values are taken.
struct RecTarget {
    int32_t pos;              // block position
    int32_t plotidx;          // index in the CurvePt arrays (walk index of the node)
    AucCell *cells;           // the node's source cells
};

// Sweep work of one column, carved from one block.
struct RecWork {
    int32_t L;                // distinct values
    int32_t *map;             // [2L] rank -> 1-based tree position (zrktree)
    double *risk;             // [2L] at-risk units (counting tree over positions)
    double *cases;            // [2L] cases so far (counting tree over positions)
    double *jump;             // [L] Kaplan-Meier jump mass of the cases per rank (curves)
    LevelNode **nodes;        // [L] LevelNodes by rank (curves)
};

// The targets in ascending time (C1). Returns the count, or -1 on failure.
int32_t zrectargets(RocState *rs, RecTarget **out)
{
    RqAvlTree *tt = zrocpoints(rs);
    int32_t n = 0;
    for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd)) ++n;
    *out = nullptr;
    if (n == 0) return 0;
    auto *t = static_cast<RecTarget *>(zoptblk(rs->pool, zmulsize(size_t(n), sizeof(RecTarget)), ALLOCF_NOFILL2));
    if (!t) return -1;
    const int32_t nb = rs->lay.nblk;
    const TimeNode *tn0 = rs->lay.timenodes;
    int32_t q = 0, idx = 0, next = 0;
    for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd), ++idx) {
        auto *tn = static_cast<TimeNode *>(nd);
        if (!tn->cells) continue;
        int32_t pos;
        if (!rs->reqtree) {
            pos = int32_t(tn - tn0);
            if (pos < 0 || pos >= nb) continue;
        } else {
            // The last block with a time at or before t, searched onward
            // (times ascend): its at-risk units are the known controls, and
            // the blocks after it up to the next event change neither S,
            // acc nor the jump masses.
            while (next < nb && tn0[next].time <= tn->time) ++next;
            pos = next - 1;
            if (pos < 0) continue;
        }
        t[q++] = RecTarget{pos, idx, static_cast<AucCell *>(tn->cells)};
    }
    *out = t;
    return q;
}

bool zrecalloc(RqAlloc *pool, int32_t L, bool curves, RecWork *w, void **blk)
{
    const size_t nd = (curves ? 5 : 4) * size_t(L), ni = 2 * size_t(L), np = curves ? size_t(L) : 0;
    size_t a = zmulsize(nd, sizeof(double)), b = zmulsize(np, sizeof(void *)), c = zmulsize(ni, sizeof(int32_t));
    if (!a || !c || (np && !b) || a > SIZE_MAX - b - c) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return false;
    }
    auto *p = static_cast<uint8_t *>(zoptblk(pool, a + b + c, ALLOCF_ZFILL2));
    if (!p) return false;
    *blk = p;
    auto *d = reinterpret_cast<double *>(p);
    w->L = L;
    w->risk = d;
    w->cases = d + 2 * size_t(L);
    w->jump = curves ? d + 4 * size_t(L) : nullptr;
    w->nodes = curves ? reinterpret_cast<LevelNode **>(p + a) : nullptr;
    w->map = reinterpret_cast<int32_t *>(p + a + b);
    return true;
}

// zcntside and zcntins (w > 0) or zcntrem (w < 0) at node u in one walk:
// each step reads sum[p] - sum[y] before either moves, and both move by w,
// so the sides are those before the update (the own weight is not in them).
void zrecsidemove(double *tree, int64_t L, int64_t u, double w, double *psmall, double *plarge)
{
    double s = (2 * u + 1 < L) ? tree[2 * u + 1] : 0.0;
    double g = (2 * u + 2 < L) ? tree[2 * u + 2] : 0.0;
    tree[L + u] += w;
    for (int64_t y = u; y > 0;) {
        const int64_t p = (y - 1) / 2;
        if (y & 1) g += tree[p] - tree[y];
        else s += tree[p] - tree[y];
        tree[y] += w;
        y = p;
    }
    tree[0] += w;
    *psmall = s;
    *plarge = g;
}

// The ROC points of one time point (C2): the sensitivity is the jump mass
// of the cases above v over 1 - S; the specificity the share of the known
// controls (the units still at risk, all with a time above t) at or below
// v. Counts are whole numbers, so the largest value's specificity is 1
// exactly and its sensitivity 0: no rounding residue in 1 - specificity;
// a sensitivity above 1 by rounding is 1.
void zrecpoints(const RecWork *w, double s, double n, int32_t plotidx)
{
    const double mv = zmissval();
    const bool ok = s > 0.0 && 1.0 - s > 0.0;
    double above = 0.0;
    for (int32_t r = w->L - 1; r >= 0; --r) {
        LevelNode *ln = w->nodes[r];
        auto *pts = static_cast<CurvePt *>(ln ? ln->points : nullptr);
        // The jumps add up to 1 - S only up to rounding: a share above 1 is that residue.
        if (pts) pts[plotidx].sens = ok ? std::min(above / (1.0 - s), 1.0) : mv;
        above += w->jump[r];
    }
    double below = 0.0;
    for (int32_t r = 0; r < w->L; ++r) {
        below += w->risk[w->L + w->map[r] - 1];
        LevelNode *ln = w->nodes[r];
        auto *pts = static_cast<CurvePt *>(ln ? ln->points : nullptr);
        if (pts) pts[plotidx].spcf = ok && n > 0.0 ? std::min(below / n, 1.0) : mv;
    }
}

}  // namespace

int zrecsweep(RocState *rs, int32_t col, int32_t curves)
{
    if (!zrocpoints(rs) || col < 0 || col >= rs->nsrc || !rs->lay.nlevels || !rs->leveltrees) return ZRC_FAIL;
    const int32_t L = rs->lay.nlevels[col];
    if (L <= 0) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_NOMEM;
    }
    RqAlloc *pool = rs->pool;
    RecTarget *tg = nullptr;
    const int32_t nt = zrectargets(rs, &tg);
    if (nt < 0) return ZRC_NOMEM;
    if (nt == 0) return ZRC_OK;
    RecWork w{};
    void *blk = nullptr;
    if (!zrecalloc(pool, L, curves != 0, &w, &blk)) {
        zfree(pool, tg);
        return ZRC_NOMEM;
    }
    zrktree(L, w.map);
    ZBlkRd br{};
    int rc = zblkopen(&br, &rs->lay, pool);
    if (rc != ZRC_OK) {
        zfree(pool, blk);
        zfree(pool, tg);
        return rc;
    }
    {
        // Every unit starts at risk: the per-rank frequencies are the
        // LevelNodes' (relative weight times the total frequency, whole
        // numbers below 2^50, so the rounding gives them exactly), then
        // the subtree sums bottom-up (O(L)); no pass over the blocks.
        RqAvlTree *tree = rs->leveltrees[col];
        const double tot = double(rs->lay.totfreq);
        double nunits = 0.0;
        for (auto *ln = static_cast<LevelNode *>(tree->first(&tree->root)); ln;
             ln = static_cast<LevelNode *>(tree->next(ln))) {
            if (ln->rank < 0 || ln->rank >= L) {
                rc = ZRC_FAIL;
                goto done;
            }
            const double f = std::nearbyint(ln->weight * tot);
            w.risk[L + w.map[ln->rank] - 1] = f;
            nunits += f;
            if (curves) w.nodes[ln->rank] = ln;
        }
        for (int64_t q = L - 1; q >= 0; --q) {
            double s = w.risk[L + q];
            if (2 * q + 1 < L) s += w.risk[2 * q + 1];
            if (2 * q + 2 < L) s += w.risk[2 * q + 2];
            w.risk[q] = s;
        }
        // The sweep: one tree update per record for its whole frequency,
        // O(1) per unit (the record's units share their rank).
        double s = 1.0, acc = 0.0, mag = 0.0, n = nunits;   // mag: C8
        int32_t rmax = -1;    // C8: the largest rank of a case so far
        bool kept = false;    // a unit censored below it: its pair stays in acc
        int32_t cur = 0;
        const int32_t last = tg[nt - 1].pos;
        for (int32_t b = 0; b <= last && b < br.nblk; ++b) {
            if ((rc = zblkread(&br, b)) != ZRC_OK) goto done;
            for (int32_t j = 0; j < zblkcount(&br); ++j) {
                double f = std::trunc(zblkfrq(&br, j));
                if (!(f > 0.0)) continue;
                const int32_t r = zblkrank(&br, col, j);
                if (r < 0 || r >= L) {
                    rc = ZRC_FAIL;
                    goto done;
                }
                const int64_t q = w.map[r] - 1;
                if (zblkstat(&br, j) == 1) rmax = std::max(rmax, r);
                else kept = kept || r < rmax;
                if (zblkstat(&br, j) == 1 && f > ZREC_UNITLIT) {
                    // C7: the record's units in closed form.
                    const double jump = s / n, mass = jump * f;
                    double lower, large, cle, cgt;
                    const double ownc = w.cases[L + q];
                    zrecsidemove(w.risk, L, q, -f, &lower, &large);
                    zrecsidemove(w.cases, L, q, mass, &cle, &cgt);
                    const double cn = ownc + cle + cgt;
                    double qc = 0.0;
                    if (cgt > 0.0) {
                        const double mid = std::log((cn + (f - 0.5) * jump) / (cn + 0.5 * jump)) / jump;
                        qc = cgt * (f + (1.0 - s - cn) * (1.0 / cn + mid));
                    }
                    const double gain = lower > 0.0 ? f * s * lower / n : 0.0;
                    acc += jump * (gain - qc);
                    mag += jump * (std::fabs(gain) + std::fabs(qc));
                    s *= (n - f) / n;
                    n -= f;
                    if (curves) w.jump[r] += mass;
                } else if (zblkstat(&br, j) == 1) {
                    // C6: the case tree holds Kaplan-Meier jump masses, so
                    // the record's mass (its units' jumps, S and N known in
                    // advance) goes in with the one walk of the update.
                    double mass = 0.0, sm = s, nm = n;
                    for (double u = 0.0; u < f; u += 1.0, nm -= 1.0) {
                        const double p = 1.0 / nm;
                        mass += sm * p;
                        sm *= 1.0 - p;
                    }
                    double lower, large, cle, cgt;
                    const double ownr = w.risk[L + q], ownc = w.cases[L + q];
                    zrecsidemove(w.risk, L, q, -f, &lower, &large);
                    zrecsidemove(w.cases, L, q, mass, &cle, &cgt);
                    const double upper0 = ownr + large;   // C3: own rank with the upper side
                    double cl = ownc + cle;               // and with the lower side of the cases
                    for (double u = 0.0; u < f; u += 1.0) {
                        const double p = 1.0 / n, sold = s;
                        s *= 1.0 - p;
                        const double upper = upper0 - (u + 1.0);
                        const double qr = lower + upper > 0.0 ? lower / (lower + upper) : 0.0;
                        const double qc = cl + cgt > 0.0 ? cgt / (cl + cgt) : 0.0;
                        const double loss = (1.0 - sold) * qc, gain = (1.0 - p) * sold * qr;
                        acc += (-loss + gain) * p * sold;
                        mag += (std::fabs(loss) + std::fabs(gain)) * p * sold;
                        cl += sold * p;
                        n -= 1.0;
                    }
                    if (curves) w.jump[r] += mass;
                } else {
                    n -= f;
                    zcntrem(w.risk, L, q, f);
                }
            }
            // C1: every target of this block.
            if (cur < nt && tg[cur].pos == b) {
                const double d = (1.0 - s) * s;
                bool pairs = kept;  // C8: a pair that adds to acc
                if (!pairs && rmax > 0) {
                    double below, above;
                    zcntside(w.risk, L, w.map[rmax] - 1, &below, &above);
                    pairs = below > 0.0;
                }
                const double auc = pairs && d > 0.0 && acc > ZREC_ZERO * mag ? acc / d : zmissval();
                if (curves) zrecpoints(&w, s, n, tg[cur].plotidx);
                const int32_t first = cur;
                for (; cur < nt && tg[cur].pos == b; ++cur) {
                    tg[cur].cells[col].est = std::isfinite(auc) ? auc : zmissval();
                    if (curves && cur > first) zrecpoints(&w, s, n, tg[cur].plotidx);
                }
            }
        }
    }
    rc = ZRC_OK;
done:
    zblkclose(&br);
    zfree(pool, blk);
    zfree(pool, tg);
    return rc;
}

int zrocrec(ModInstance *, RocState *rs)
{
    RqAvlTree *tt = zrocpoints(rs);
    if (!tt || rs->nsrc <= 0) return ZRC_NOMEM;
    const int32_t m = rs->nsrc;
    const int32_t curves = rs->code == ROCE_CURVE_REC ? 1 : 0;
    for (int32_t i = 0; i < m; ++i)
        if (zrecsweep(rs, i, curves) != ZRC_OK) return ZRC_NOMEM;
    if (rs->code != ROCE_DIFF_REC) return ZRC_OK;
    // C5: pair cells replace the source cells of every node with cells.
    const int64_t np = int64_t(m) * (m + 1) / 2;
    const double mv = zmissval();
    for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd)) {
        auto *tn = static_cast<TimeNode *>(nd);
        if (!tn->cells) continue;
        auto *pc = static_cast<AucCell *>(zoptblk(rs->pool, zmulsize(size_t(np), sizeof(AucCell)), ALLOCF_NOFILL2));
        if (!pc) return ZRC_NOMEM;
        const AucCell *src = static_cast<AucCell *>(tn->cells);
        for (int64_t c = 0; c < np; ++c) pc[c] = AucCell{mv, 0.0, mv};
        for (int32_t k = 1; k < m; ++k)
            for (int32_t i = 0; i < k; ++i) {
                const double ai = src[i].est, ak = src[k].est;
                if (std::isgreater(ai, 0.0) && std::isgreater(ak, 0.0)) pc[i + int64_t(k) * (k + 1) / 2].est = ai - ak;
            }
        tn->cells = pc;
    }
    return ZRC_OK;
}
