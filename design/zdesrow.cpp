// Design rows, effect base columns, the linear predictor and the full-rank
// level enumeration. The per-observation routines allocate nothing: the
// Kronecker expansions run in place in the row, from the last block to the
// first, and coded vectors of later crossed members go through codebuf.
// One build serves every processor: the expansions are element-wise
// products, and the only sum (the predictor) goes through zdot.
#include "design/zdesrow.h"
#include <bit>
#include <cstring>
#include "design/zcode.h"
#include "modelspec/zcefcols.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "numeric/zpack.h"

namespace {

// True when all eleven exponent bits are ones, which covers the module's missing value, infinities
// and NaNs alike.
bool ismiss(double x)
{
    return (std::bit_cast<uint64_t>(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

// The effscratch entry of effect e: the product of its continuous values at
// byte 0, the row of its level combination at byte 8 (zobsstat).
double scrprod(const ModelDesign *md, int e)
{
    double p;
    // Each effect owns 16 bytes of effscratch (effect 3 starts 48 bytes in); memcpy reads the
    // double without assuming the entry is aligned.
    std::memcpy(&p, md->effscratch + 16 * size_t(e), sizeof p);
    return p;
}

// The level-combination row sits 8 bytes into the effect's entry and is read as a 32-bit integer.
int32_t scrrow(const ModelDesign *md, int e)
{
    int32_t r;
    std::memcpy(&r, md->effscratch + 16 * size_t(e) + 8, sizeof r);
    return r;
}

// Null when there are no ClassVars or idx lies outside 0..nclass-1; every caller treats null as
// "this path cannot build the row".
const ClassVar *classof(const ModelDesign *md, int idx)
{
    return (md->classvars && idx >= 0 && idx < md->nclass) ? &md->classvars[idx] : nullptr;
}

// A member k counts as used unless a mask is active and present and holds '0' at k.
bool inuse(const char *mask, bool active, int k) { return !active || !mask || mask[k] != '0'; }

// Is the crossed member at position i the no-intercept indicator member?
bool noint_member(const ModelDesign *md, int e, int i)
{
    // Only crossed member 0 of effect 0, and only under MDFLAG_NOINT, keeps all nclasses indicator
    // columns; every other crossed member gets nclasses-1 coded columns.
    return e == 0 && i == 0 && (md->flags & MDFLAG_NOINT);
}

// 1. The value-vector path. Returns -1 when it does not apply.
int valrow(DesignCtx *dc, const ModelDesign *md, const GlmEffect *ef, int e, double prod, double *d)
{
    const int nclassm = ef->nclassm, ncross = ef->ncross, nnest = ef->nnest;
    const int stride = ef->combostride, off = stride - nclassm;
    // Each colcombo row is stride entries long and the member levels are its last nclassm entries:
    // with stride 5 and three members, member pos is read at 2 + pos.
    if (off < 0 || !ef->classm || ncross + nnest != nclassm) return -1;
    bool any = false;
    for (int i = 0; i < nclassm; ++i) {
        int idx = ef->classm[i];
        if (!classof(md, idx)) return -1;
        if (dc->levvals[idx]) any = true;
    }
    // The path needs at least one member with a value vector in levvals; otherwise -1 sends
    // zeffrow to the level-index paths.
    if (!any) return -1;

    const bool full = md->flags & MDFLAG_FULLRANK;
    const int nb = ef->basecols;
    const double miss = zmissval();
    // Every base column starts at the continuous product and each member multiplies its factor in.
    for (int k = 0; k < nb; ++k) d[k] = prod;

    // A member with a vector multiplies column k by vec[level of column k], missing when that
    // level is out of range. A member without one zeroes the columns whose level differs from the
    // observation's and, when coded, scales the matching columns.
    auto apply = [&](int pos, bool crossed) {
        const int idx = ef->classm[pos];
        const ClassVar *cv = &md->classvars[idx];
        const double *vec = static_cast<const double *>(dc->levvals[idx]);
        const int lev = dc->levidx ? dc->levidx[idx] : -1;
        const int kc = cv->nclasses - 1;
        bool coded = crossed && full && !noint_member(md, e, pos);
        double factor = 1.0;  // coded factor of the member's own level
        // Missing when codebuf is absent or shorter than the kc coded values; 0 when the digit or
        // level is out of range; else the member's own level is coded into codebuf and digit dg is
        // taken.
        if (!vec && coded) {
            int dg = zcodedigit(cv, lev);
            if (!dc->codebuf || dc->maxlev < kc) {
                factor = miss;
            } else if (dg < 0 || dg >= kc || lev < 0 || lev >= cv->nclasses) {
                factor = 0.0;
            } else {
                // Clear all maxlev entries so nothing from an earlier member survives in the kc
                // that zlevcode writes.
                std::memset(dc->codebuf, 0, sizeof(double) * size_t(dc->maxlev));
                zlevcode(cv, dc->codebuf, lev, kc, 1.0);
                factor = dc->codebuf[dg];
            }
        }
        for (int k = 0; k < nb; ++k) {
            int entry = ef->colcombo[size_t(k) * stride + off + pos];
            if (vec) {
                double f = (entry >= 0 && entry < cv->nclasses) ? vec[entry] : miss;
                d[k] = (ismiss(d[k]) || ismiss(f)) ? miss : d[k] * f;
            } else if (lev != entry) {
                d[k] = 0.0;
            } else if (coded && !ismiss(d[k])) {
                d[k] = ismiss(factor) ? miss : d[k] * factor;
            }
        }
    };
    // Nested members go last-first and are never coded; crossed members follow in order.
    for (int i = nnest - 1; i >= 0; --i) apply(ncross + i, false);
    for (int i = 0; i < ncross; ++i) apply(i, true);
    return 1;
}

// 3. The full-rank base columns.
int fullrow(DesignCtx *dc, const ModelDesign *md, const GlmEffect *ef, int e, double prod, double *d)
{
    // Writes the effect's full-rank block and returns how many columns it wrote, or 0 with nothing
    // written when a level, member or bound check fails.
    const int nb = ef->basecols, ncross = ef->ncross, nnest = ef->nnest;
    const int32_t *lev = dc->levidx;
    if (ncross + nnest > 0 && !lev) return 0;
    if ((ncross > 0 && !ef->crossm) || (nnest > 0 && !ef->nestm)) return 0;

    // Nested index, first nested member slowest.
    int64_t x = 0;
    // Mixed-radix index of the nested levels: levels 1 and 2 of members with 3 and 4 classes give
    // x = 1*4 + 2 = 6.
    for (int i = 0; i < nnest; ++i) {
        const ClassVar *cv = classof(md, ef->nestm[i]);
        if (!cv) return 0;
        int L = lev[ef->nestm[i]];
        if (L < 0 || L >= cv->nclasses) return 0;
        x = x * cv->nclasses + L;
        if (x >= nb) return 0;
    }
    if (ncross == 0) {
        // With no crossed members the only column is x itself, set to the product.
        d[x] = prod;
        return 1;
    }

    // Check every crossed member before writing anything.
    int64_t w = 1;
    // w is the crossed block width: members with 3 and 4 classes, no indicator, give w = 2*3 = 6,
    // and the block starts at column x*w.
    for (int i = 0; i < ncross; ++i) {
        const ClassVar *cv = classof(md, ef->crossm[i]);
        if (!cv) return 0;
        int L = lev[ef->crossm[i]];
        if (L < 0 || L >= cv->nclasses) return 0;
        int cnt = noint_member(md, e, i) ? cv->nclasses : cv->nclasses - 1;
        if (cnt <= 0) return 0;
        // Later crossed members code through codebuf, so it must hold cnt values; the first member
        // codes straight into the row.
        if (i > 0 && (!dc->codebuf || dc->maxlev < cnt)) return 0;
        w *= cnt;
        if (w > nb) return 0;
    }
    // The block x*w .. x*w + w - 1 must end inside the base columns.
    if ((x + 1) * w > nb) return 0;
    double *blk = d + x * w;

    const ClassVar *c0 = &md->classvars[ef->crossm[0]];
    int L0 = lev[ef->crossm[0]];
    int64_t width;
    // The indicator member puts the product at its own level; otherwise zlevcode writes width
    // coded values scaled by the product.
    if (noint_member(md, e, 0)) {
        blk[L0] = prod;
        width = c0->nclasses;
    } else {
        width = c0->nclasses - 1;
        zlevcode(c0, blk, L0, int(width), prod);
    }
    for (int i = 1; i < ncross; ++i) {
        const ClassVar *cv = &md->classvars[ef->crossm[i]];
        const int k = cv->nclasses - 1;
        std::memset(dc->codebuf, 0, sizeof(double) * size_t(dc->maxlev));
        zlevcode(cv, dc->codebuf, lev[ef->crossm[i]], k, 1.0);
        // Spread in place: value t moves to t*k .. t*k + k - 1, last first,
        // so no value is overwritten before it is read.
        for (int64_t t = width - 1; t >= 0; --t) {
            // c must be read first: for t = 0 the inner loop overwrites blk[0] at j = 0. With
            // width 2 and k 3, blk[1] fills 3..5 before blk[0] fills 0..2.
            double c = blk[t];
            for (int j = k - 1; j >= 0; --j) blk[t * k + j] = dc->codebuf[j] * c;
        }
        width *= k;
    }
    // Here width equals w, the number of columns written.
    return int(width);
}

}  // namespace

// Fills the base columns of effect e into d, which the caller has zeroed, and returns the count
// written (0 on a missing context, design, effect or row).
int zeffrow(DesignCtx *dc, int e, double *d)
{
    if (!dc || !dc->design || !d) return 0;
    const ModelDesign *md = dc->design;
    if (!md->effects || !md->effscratch || e < 0 || e >= md->neff) return 0;
    const GlmEffect *ef = &md->effects[e];
    if (ef->basecols <= 0) return 0;
    const double prod = scrprod(md, e);

    // The value-vector path is tried first; -1 means it does not apply and the level-index paths
    // follow.
    if (dc->levvals && ef->colcombo && ef->nclassm > 0) {
        int rc = valrow(dc, md, ef, e, prod, d);
        if (rc >= 0) return rc;
    }
    // Without MDFLAG_FULLRANK one column, the row that zobsstat stored for the level combination,
    // receives the product.
    if (!(md->flags & MDFLAG_FULLRANK)) {
        int32_t r = scrrow(md, e);
        if (r < 0 || r >= ef->basecols) return 0;
        d[r] = prod;
        return 1;
    }
    return fullrow(dc, md, ef, e, prod, d);
}

int zdesrow(DesignCtx *dc, const double *cont, const int32_t *lev, double *row)
{
    if (!dc) return ZRC_NOCTX;
    ModelDesign *md = dc->design;
    if (!md) return ZRC_NODESIGN;
    // A row buffer is required only when the design has columns.
    if (md->ncols > 0 && !row) return ZRC_MISSING;

    // 1. Inputs.
    if (cont && dc->contvals && cont != dc->contvals && md->nquant > 0)
        std::memcpy(dc->contvals, cont, sizeof(double) * size_t(md->nquant));
    // Copies happen only for distinct buffers, so callers may pass dc->contvals or dc->levidx
    // themselves.
    if (lev && dc->levidx && lev != dc->levidx && md->nclass > 0)
        std::memcpy(dc->levidx, lev, sizeof(int32_t) * size_t(md->nclass));

    const UsageMask *um = md->usemask;
    // Masks are honoured only when the usage mask is active ('1'); otherwise every effect and
    // constructed effect is used.
    const bool active = um && um->active == '1';

    // 2. Constructed-effect columns.
    if (md->cefs) {
        // Every valsdone flag is cleared before any zcefcols runs, so each constructed effect is
        // worked out afresh for this row.
        for (int k = 0; k < md->ncef; ++k) md->cefs[k].valsdone = 0;
        for (int k = 0; k < md->ncef; ++k)
            if (inuse(active ? um->cefmask : nullptr, active, k)) zcefcols(dc, &md->cefs[k]);
    }

    // 3. The caller's hook.
    if (void *fn = rqthunkfn(dc->rowhook)) reinterpret_cast<DesRowHookFn>(fn)(dc);

    // 4. Zero the row.
    if (md->ncols > 0) std::memset(row, 0, sizeof(double) * size_t(md->ncols));

    // 5. Effects.
    if (!md->effects) return ZRC_OK;
    for (int e = 0; e < md->neff; ++e) {
        if (!inuse(active ? um->effmask : nullptr, active, e)) continue;
        GlmEffect *ef = &md->effects[e];
        // An effect with no columns writes nothing: its first column is the
        // next effect's (or lies past the end of the row).
        if (ef->effcols <= 0 || ef->firstcol < 0 || int64_t(ef->firstcol) + ef->effcols > md->ncols) continue;
        double *dst = row + ef->firstcol;
        // With no constructed members or no constructed-effect table the effect is built from its
        // base alone.
        const int ncefm = (ef->cefm && md->cefs) ? ef->ncefm : 0;

        // Constructed members that cross the base, and the base width.
        int ncross = ncefm;
        int64_t b;
        // The base comes from zeffrow when the effect has continuous or CLASS members or no
        // constructed ones; otherwise the last constructed member's values are the base and only
        // the others cross it.
        const bool base = ef->ncont > 0 || ef->nclassm > 0 || ncefm == 0;
        const EftVar *last = nullptr;
        if (base) {
            b = ef->basecols;
        } else {
            int c = ef->cefm[ncefm - 1];
            if (c < 0 || c >= md->ncef) continue;
            last = &md->cefs[c];
            b = last->ecols;
            ncross = ncefm - 1;
        }
        // Every column must stay inside the effect.
        int64_t total = b;
        bool bad = b < 0;
        // The product of the widths must fit the effect: a base of 2 crossed with members of 3 and
        // 4 columns needs effcols of at least 24.
        for (int m = 0; m < ncross && !bad; ++m) {
            int c = ef->cefm[m];
            if (c < 0 || c >= md->ncef || md->cefs[c].ecols < 0) bad = true;
            else total *= md->cefs[c].ecols;
            if (total > ef->effcols) bad = true;
        }
        if (bad) continue;

        if (base) {
            // zeffrow writes only nonzero columns, relying on the row zeroed in step 4.
            zeffrow(dc, e, dst);
        } else if (last->evalues && b > 0) {
            std::memcpy(dst, last->evalues, sizeof(double) * size_t(b));
        }
        // Members are crossed last to first, each multiplying the filled width b by its column
        // count; a member without values zeroes every block.
        for (int m = ncross - 1; m >= 0; --m) {
            const EftVar *cv = &md->cefs[ef->cefm[m]];
            const int k = cv->ecols;
            // A member with no columns, or an empty base, leaves the filled part as it is.
            if (k == 0 || b == 0) continue;
            // Block t = v[t] x block 0, last block first (block 0 is read
            // until it is itself rewritten last).
            for (int t = k - 1; t >= 0; --t) {
                double f = cv->evalues ? cv->evalues[t] : 0.0;
                double *blk = dst + t * b;
                for (int64_t j = 0; j < b; ++j) blk[j] = f * dst[j];
            }
            b *= k;
        }
    }
    return ZRC_OK;
}

int zdespred(DesignCtx *dc, const double *cont, const int32_t *lev, const double *est, double *row,
             double *lp)
{
    int rc = zdesrow(dc, cont, lev, row);
    // On a row failure the predictor is set to the missing value and the row's status is returned.
    if (rc != ZRC_OK) {
        if (lp) *lp = zmissval();
        return rc;
    }
    const int n = dc->design->ncols;
    // A design without columns has predictor 0.
    if (n <= 0) {
        if (lp) *lp = 0.0;
        return ZRC_OK;
    }
    if (!est || !lp) {
        if (lp) *lp = zmissval();
        return ZRC_MISSING;
    }
    *lp = zdot(row, est, n);
    return ZRC_OK;
}

// Builds ef->comboenum, one row of nclassm member levels per full-rank base column. It always
// returns 0; on any failure comboenum is left as it was.
int zcombenum(ModelDesign *md, RqAlloc *a, GlmEffect *ef, int32_t *work)
{
    (void)work;
    if (!md || !ef || ef->nclassm <= 0 || ef->ncross < 0 || ef->nnest < 0) return 0;
    const int ncross = ef->ncross, nnest = ef->nnest, nclassm = ef->nclassm;
    if (ncross + nnest != nclassm) return 0;
    if ((ncross > 0 && !ef->crossm) || (nnest > 0 && !ef->nestm)) return 0;
    int e = -1;
    // e is the effect's index only when ef lies in md->effects; otherwise -1, so no member is
    // taken as the indicator member.
    if (md->effects && ef >= md->effects && ef < md->effects + md->neff) e = int(ef - md->effects);

    int64_t P = 1, Q = 1;
    for (int i = 0; i < ncross; ++i) {
        const ClassVar *cv = classof(md, ef->crossm[i]);
        if (!cv) return 0;
        int r = noint_member(md, e, i) ? cv->nclasses : cv->nclasses - 1;
        if (r <= 0) return 0;
        P *= r;
        if (P > INT32_MAX) return 0;
    }
    for (int i = 0; i < nnest; ++i) {
        const ClassVar *cv = classof(md, ef->nestm[i]);
        if (!cv) return 0;
        if (cv->nclasses <= 0) return 0;
        Q *= cv->nclasses;
        if (Q > INT32_MAX) return 0;
    }
    const int64_t cells = int64_t(nclassm) * P * Q;
    // Keeping cells at most INT32_MAX / 4 keeps the table's byte size within 32 bits.
    if (cells <= 0 || cells > INT32_MAX / 4) return 0;
    int32_t *tab = static_cast<int32_t *>(zalloc(a, size_t(cells) * sizeof(int32_t), ALLOCF_ZFILL));
    if (!tab) return 0;

    for (int64_t q = 0; q < Q; ++q) {
        for (int64_t p = 0; p < P; ++p) {
            // Row q*P + p: the nested combination varies slowest, the crossed digits fastest.
            int32_t *rw = tab + (q * P + p) * nclassm;
            int64_t pp = p;
            // The last crossed member is the fastest digit: radices 2 and 3 with p = 4 give member
            // 1 digit 1, then member 0 digit 1. Coded digits become levels through zcodelevel; the
            // indicator digit is the level itself.
            for (int i = ncross - 1; i >= 0; --i) {
                const ClassVar *cv = &md->classvars[ef->crossm[i]];
                bool ind = noint_member(md, e, i);
                int r = ind ? cv->nclasses : cv->nclasses - 1;
                int dg = int(pp % r);
                pp /= r;
                rw[i] = ind ? dg : zcodelevel(cv, dg);
            }
            int64_t qq = q;
            for (int i = nnest - 1; i >= 0; --i) {
                int r = md->classvars[ef->nestm[i]].nclasses;
                // Nested members store raw levels, the last member varying fastest.
                rw[ncross + i] = int32_t(qq % r);
                qq /= r;
            }
        }
    }
    ef->comboenum = tab;
    return 0;
}
