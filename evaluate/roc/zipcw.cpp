// The IPCW estimator of AUC(t): censoring weights, the upward sweep that
// gives every column's AUC at every time point, the ROC points of curve
// requests, and the literal one-time computation kept as the oracle. The
// derivation of the sweep and a worked example are in evaluate/roc/NOTES.md.
//
// Edge behaviours:
//   W1 the at-risk total Y of a block includes its deaths; Y <= 0 (trailing
//      blocks of frequency 0) leaves G unchanged; an event whose G before its
//      time is 0 or less gets weight 0.
//   W2 without cases (case weight total 0 or less) or without controls, the
//      AUC is missing; in the ROC points the sensitivity is missing without
//      cases and the specificity without controls.
//   W3 a record of frequency 0 counts for nothing; a censored record at or
//      before t is neither a case nor a control.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "evaluate/roc/zrep.h"
#include "evaluate/roc/zroc.h"
#include "evaluate/zblock.h"
#include "evaluate/zcntree.h"

int zrocgwt(RocState *rs, double *w)
{
    ZBlkRd br;
    int rc = zblkopen(&br, &rs->lay, rs->pool);
    if (rc != ZRC_OK) return rc;
    double y = double(rs->lay.totfreq), g = 1.0;
    for (int32_t k = 0; k < br.nblk; ++k) {
        if ((rc = zblkread(&br, k)) != ZRC_OK) break;
        double gb = g;
        if (y > 0.0) g *= 1.0 - zblkcfreq(&br) / y;
        double wev = gb > 0.0 ? 1.0 / gb : 0.0;
        for (int32_t j = 0; j < zblkcount(&br); ++j) {
            int32_t idx = zblkidx(&br, j);
            if (idx < 0 || idx >= rs->lay.nobs) {
                rc = ZRC_FAIL;
                break;
            }
            w[idx] = zblkstat(&br, j) == 1 ? wev : 0.0;
        }
        if (rc != ZRC_OK) break;
        y -= zblkfreq(&br);
    }
    zblkclose(&br);
    return rc;
}

namespace {

// The time points of the request, in ascending order.
struct RocPoint {
    double time;
    AucCell *cells;     // m source cells
    int32_t tpos;       // position in the walk of the time-point tree
};

// Sweep work of one column.
struct RocSweep {
    int32_t L;          // distinct values of the column
    int32_t *map;       // [2L] rank -> 1-based tree position (zrktree)
    double *ctl;        // [2L] control frequencies by rank: a Fenwick array, then each rank's own (whole numbers)
    double *cas;        // [2L] case weights per rank (a rank tree)
    double ct;          // control total
    double casetot;     // case weight total
    double casefreq;    // case frequency total
    double u;           // Mann-Whitney numerator: case-control weight with case > control, ties 1/2
    int32_t rmax;       // the largest rank of a case of positive weight (-1 none)
    double ctref;       // control total at the last recomputation of u
};

// u from the per-rank totals: sum over ranks r of ctl[r] (cases above r + cas[r] / 2).
void zswprecompute(RocSweep *s)
{
    double above = 0.0, u = 0.0;
    for (int32_t r = s->L - 1; r >= 0; --r) {
        int64_t node = s->map[r] - 1;
        double c = s->cas[s->L + node], f = s->ctl[s->L + r];
        if (f != 0.0) u += f * (above + 0.5 * c);
        above += c;
    }
    s->u = u;
    s->ctref = s->ct;
}

// The ROC points of one time point from the per-rank totals (mode 2).
void zswpoints(const RocSweep *s, RqAvlTree *tree, int32_t tpos)
{
    const double mv = zmissval();
    double rem = s->casetot, cum = 0.0;
    int32_t r = 0;
    for (auto *ln = static_cast<LevelNode *>(tree->first(&tree->root)); ln && r < s->L;
         ln = static_cast<LevelNode *>(tree->next(ln)), ++r) {
        int64_t node = s->map[r] - 1;
        rem -= s->cas[s->L + node];
        if (r == s->L - 1 || rem < 0.0) rem = 0.0;   // no case lies above the largest value: TP is 0, not a residue
        cum += s->ctl[s->L + r];
        auto *pts = static_cast<CurvePt *>(ln->points);
        if (!pts) continue;
        pts[tpos].sens = s->casetot > 0.0 ? rem / s->casetot : mv;
        pts[tpos].spcf = s->ct > 0.0 ? cum / s->ct : mv;
    }
}

// One block's records leave the controls; its events join the cases.
void zswblock(RocSweep *s, const ZBlkRd *br, int32_t col, const double *w)
{
    const int32_t c = zblkcount(br);
    // The events' weights lie in observation order, far apart: they are
    // asked of the cache now and read after the controls have left.
    for (int32_t j = 0; j < c; ++j)
        if (zblkstat(br, j) == 1) __builtin_prefetch(w + zblkidx(br, j));
    // And the trees' leaves of the records a few places on.
    enum { AHEAD = 4 };
    for (int32_t j = 0; j < c && j < AHEAD; ++j) {
        int32_t r = zblkrank(br, col, j);
        __builtin_prefetch(s->cas + s->map[r] - 1, 1);
        __builtin_prefetch(s->ctl + r, 1);
    }
    for (int32_t j = 0; j < c; ++j) {
        double f = zblkfrq(br, j);
        if (!(f > 0.0)) continue;
        if (j + AHEAD < c) {
            int32_t ra = zblkrank(br, col, j + AHEAD);
            __builtin_prefetch(s->cas + s->map[ra] - 1, 1);
            __builtin_prefetch(s->ctl + ra, 1);
        }
        int32_t r = zblkrank(br, col, j);
        int64_t node = s->map[r] - 1;
        double large = zcntlarge(s->cas, s->L, node);
        s->u -= f * (large + 0.5 * s->cas[s->L + node]);
        zfwadd(s->ctl, s->L, r, -f);
        s->ctl[s->L + r] -= f;
        s->ct -= f;
    }
    for (int32_t j = 0; j < c; ++j) {
        double f = zblkfrq(br, j);
        if (!(f > 0.0) || zblkstat(br, j) != 1) continue;
        double a = w[zblkidx(br, j)] * f;
        s->casefreq += f;
        if (!(a > 0.0)) continue;
        int32_t r = zblkrank(br, col, j);
        double small = zfwbelow(s->ctl, r);
        s->u += a * (small + 0.5 * s->ctl[s->L + r]);
        s->rmax = std::max(s->rmax, r);
        zcntins(s->cas, s->L, s->map[r] - 1, a);
        s->casetot += a;
    }
    // Controls leave whole; the numerator is rebuilt from the per-rank
    // totals each time their total halves, so late times keep their digits.
    if (s->ct < 0.5 * s->ctref) zswprecompute(s);
}

}  // namespace

int zrocsweep(RocState *rs, int32_t col, const double *w, int32_t mode, double *totals)
{
    RqAvlTree *tt = zrocpoints(rs);
    if (!tt || col < 0 || col >= rs->nsrc || !rs->lay.nlevels) return ZRC_FAIL;
    RocSweep s{};
    s.rmax = -1;
    s.L = rs->lay.nlevels[col];
    if (s.L <= 0) return ZRC_FAIL;
    // The time points in ascending order.
    int32_t np = 0;
    for (void *n = tt->first(&tt->root); n; n = tt->next(n)) ++np;
    if (np == 0) return ZRC_OK;
    RqAlloc *pool = rs->pool;
    auto *pts = static_cast<RocPoint *>(zoptblk(pool, zmulsize(size_t(np), sizeof(RocPoint)), ALLOCF_NOFILL2));
    s.map = static_cast<int32_t *>(zoptblk(pool, zmulsize(2 * size_t(s.L), sizeof(int32_t)), ALLOCF_NOFILL2));
    s.ctl = static_cast<double *>(zoptblk(pool, zmulsize(2 * size_t(s.L), sizeof(double)), ALLOCF_ZFILL2));
    s.cas = static_cast<double *>(zoptblk(pool, zmulsize(2 * size_t(s.L), sizeof(double)), ALLOCF_ZFILL2));
    int rc = ZRC_NOMEM;
    ZBlkRd br{};
    if (!pts || !s.map || !s.ctl || !s.cas) goto done;
    {
        int32_t k = 0, tpos = 0;
        for (void *n = tt->first(&tt->root); n; n = tt->next(n), ++tpos) {
            auto *tn = static_cast<TimeNode *>(n);
            if (!tn->cells) continue;
            pts[k++] = RocPoint{tn->time, static_cast<AucCell *>(tn->cells), tpos};
        }
        np = k;
    }
    zrktree(s.L, s.map);
    if ((rc = zblkopen(&br, &rs->lay, pool)) != ZRC_OK) goto done;
    // Every record starts as a control: per-rank frequencies, then their
    // Fenwick array (O(L)). The frequencies are whole numbers, so the
    // control counts are exact: the sides are the doubles a rank tree of
    // the controls would give.
    for (int32_t k = 0; k < br.nblk; ++k) {
        if ((rc = zblkread(&br, k)) != ZRC_OK) goto done;
        for (int32_t j = 0; j < zblkcount(&br); ++j) {
            double f = zblkfrq(&br, j);
            int32_t r = zblkrank(&br, col, j);
            if (r < 0 || r >= s.L) {
                rc = ZRC_FAIL;
                goto done;
            }
            if (f > 0.0) s.ctl[s.L + r] += f;
        }
    }
    s.ct = 0.0;
    for (int32_t r = 0; r < s.L; ++r) s.ct += s.ctl[s.L + r];
    std::memcpy(s.ctl, s.ctl + s.L, size_t(s.L) * sizeof(double));
    zfwbuild(s.ctl, s.L);
    s.ctref = s.ct;
    {
        int32_t b = 0;
        for (int32_t p = 0; p < np; ++p) {
            const double t = pts[p].time;
            while (b < br.nblk) {
                if (br.cur != b && (rc = zblkread(&br, b)) != ZRC_OK) goto done;
                if (zblktime(&br) > t) break;
                zswblock(&s, &br, col, w);
                ++b;
            }
            AucCell &cell = pts[p].cells[col];
            // u gains each new case's pairs and loses each leaving control's:
            // when no control is at or below a case's rank these cancel
            // exactly, and what the sum keeps is rounding (9.6e-17 was seen,
            // which would decide whether a difference with this AUC is
            // made). Whether such a pair is left is read from the control
            // counts, which are whole numbers: without one the AUC is 0.
            const bool pair = s.rmax >= 0 && zfwbelow(s.ctl, s.rmax) + s.ctl[s.L + s.rmax] > 0.0;
            const double u = pair ? s.u : 0.0;
            cell.est = (s.ct > 0.0 && s.casetot > 0.0) ? u / (s.ct * s.casetot) : zmissval();
            if (mode == 2) zswpoints(&s, rs->leveltrees[col], pts[p].tpos);
            if (totals) {
                totals[2 * p] = s.casefreq;
                totals[2 * p + 1] = s.ct;
            }
        }
    }
    rc = ZRC_OK;
done:
    zblkclose(&br);
    zfree(pool, s.cas);
    zfree(pool, s.ctl);
    zfree(pool, s.map);
    zfree(pool, pts);
    return rc;
}

void zaucipcw(AucCall *ac)
{
    RocState *rs = ac->state;
    const double mv = zmissval();
    ac->result = mv;
    if (!rs || !rs->lay.nlevels || ac->col < 0 || ac->col >= rs->nsrc || !rs->ipcw) return;
    // With a replicate (zrep.h) the units weigh their exponential weights
    // (their sum a_k), a case also its multiplier, and a shifted model
    // column's record sits at the rank of its shifted value.
    const auto *rw = static_cast<const RepWork *>(ac->rep);
    const int32_t *shifted = rw && rw->slot ? rw->slot[ac->col] : nullptr;
    const int32_t L = shifted ? rw->nl[ac->col] : rs->lay.nlevels[ac->col];
    if (L <= 0) return;
    auto *count = static_cast<double *>(zoptblk(rs->pool, zmulsize(2 * size_t(L), sizeof(double)), ALLOCF_ZFILL2));
    if (!count) return;
    ZBlkRd br;
    if (zblkopen(&br, &rs->lay, rs->pool) != ZRC_OK) {
        zfree(rs->pool, count);
        return;
    }
    // Each record: a case (time <= t; censored records with weight 0) or a
    // control, f times into its value's slot (past the last slot: in the
    // totals only).
    double casetot = 0.0, ctltot = 0.0;
    bool ok = true;
    for (int32_t k = 0; ok && k < br.nblk; ++k) {
        if (zblkread(&br, k) != ZRC_OK) {
            ok = false;
            break;
        }
        const bool iscase = zblktime(&br) <= ac->time;
        for (int32_t j = 0; j < zblkcount(&br); ++j) {
            int32_t s = zblkrank(&br, ac->col, j);
            double f = std::trunc(zblkfrq(&br, j));
            if (s < 0 || s >= rs->lay.nlevels[ac->col]) {
                ok = false;
                break;
            }
            if (f <= 0.0) continue;
            const int32_t idx = zblkidx(&br, j);
            if (shifted) s = shifted[idx];
            const double uw = rw ? rw->usum[idx] : f;
            if (iscase) {
                double cw = zblkstat(&br, j) * rs->ipcw[idx] * (rw ? rw->mult[idx] : 1.0);
                if (s < L) count[2 * s] += cw * uw;
                casetot += cw * uw;
            } else {
                if (s < L) count[2 * s + 1] += uw;
                ctltot += uw;
            }
        }
    }
    zblkclose(&br);
    if (ok) {
        // Sweep the values upward from (sensitivity 1, specificity 0).
        double rem = casetot, cum = 0.0, sens0 = 1.0, spcf0 = 0.0, area = 0.0;
        auto *ln = static_cast<LevelNode *>(ac->tree->first(&ac->tree->root));
        for (int32_t r = 0; r < L; ++r, ln = ln ? static_cast<LevelNode *>(ac->tree->next(ln)) : nullptr) {
            rem -= count[2 * r];
            cum += count[2 * r + 1];
            double sens = casetot > 0.0 ? rem / casetot : 0.0;
            double spcf = ctltot > 0.0 ? cum / ctltot : 0.0;
            area += (sens0 + sens) * 0.5 * std::fabs(spcf - spcf0);
            if (ac->mode == 2 && ln && ln->points) {
                auto *pts = static_cast<CurvePt *>(ln->points);
                pts[ac->tpos].sens = casetot > 0.0 ? sens : mv;
                pts[ac->tpos].spcf = ctltot > 0.0 ? spcf : mv;
            }
            sens0 = sens;
            spcf0 = spcf;
        }
        ac->result = (casetot > 0.0 && ctltot > 0.0) ? area : mv;
    }
    zfree(rs->pool, count);
}

int zrocipcw(ModInstance *mi, RocState *rs)
{
    RqAvlTree *tt = zrocpoints(rs);
    if (rs->lay.totfreq <= 0 || rs->nsrc <= 0 || !tt || rs->lay.nobs <= 0) return ZRC_NOMEM;
    rs->ipcw = static_cast<double *>(zoptblk(rs->pool, zmulsize(size_t(rs->lay.nobs), sizeof(double)), ALLOCF_ZFILL2));
    if (!rs->ipcw) return ZRC_NOMEM;
    if (zrocgwt(rs, rs->ipcw) != ZRC_OK) return ZRC_NOMEM;
    const int32_t mode = rs->code == ROCE_CURVE_IPCW ? 2 : 0;
    for (int32_t i = 0; i < rs->nsrc; ++i)
        if (zrocsweep(rs, i, rs->ipcw, mode, nullptr) != ZRC_OK) return ZRC_NOMEM;
    // Steps 5-8: the standard errors by perturbation resampling (zrep.cpp).
    if (mode != 0 || !rs->limits) return ZRC_OK;
    return zrocresamp(mi, rs, 0);
}
