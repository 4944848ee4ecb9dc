// The level pass on the calling thread: the LevelizeCtx (zlevctx), the pass
// (zlevpass), one observation (zlevobs), the default data methods reading
// the host data set directly, and finding a level by its formatted text.
//
// zlevobs, by step:
//   1. fetch (lfetch, or what zlvdfetch does when the slot is empty);
//   2. a hook that returns 0 skips the observation;
//   3. usability: a blank character / missing numeric CLASS value whose two
//      missing flags are clear, or any missing continuous value, rejects the
//      observation (left out entirely unless MDFLAG2_KEEPALL);
//   4. levels of every ClassVar in use: insert-or-find the formatted text;
//      a new level keeps raw value, frequency, first appearance; an existing
//      one keeps the smallest raw value (missing lowest) or lowest raw text;
//   5. continuous minimum and maximum over the non-missing values.
#include <cstring>
#include "design/levels/zlevthr.h"
#include "abi/rqbind.h"
#include "base/zmem.h"
#include "base/ztext.h"

static constexpr double kBig = 1.7976931348623157e308;

// ------------------------------------------------------------------ context
LevelizeCtx *zlevctx(void *ctxword, ModelDesign *md)
{
    RqAlloc *pool = rqpoolnew(0, 1024, POOLNEW_1006);
    if (!pool) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return nullptr;
    }
    LevelizeCtx *lc = static_cast<LevelizeCtx *>(zalloc(pool, sizeof(LevelizeCtx), ALLOCF_ZFILL));
    bool ok = lc != nullptr;
    const int nc = md->nclass, nq = md->nquant;
    int nnum = 0, nchar = 0;
    for (int k = 0; k < nc; ++k) {
        const RqVarDesc *d = md->classvars[k].desc;
        if (!d) continue;
        if (d->type == 1) ++nnum;
        else ++nchar;
    }
    // A block of n elements, zero-filled unless flags say otherwise; none for n = 0.
    auto blk = [&](int n, size_t size, int flags = ALLOCF_ZFILL) -> void * {
        if (!ok || n <= 0) return nullptr;
        void *p = zalloc(pool, zmulsize(size_t(n), size), flags);
        if (!p) ok = false;
        return p;
    };
    if (ok) {
        lc->lpool = pool;
        lc->keyoff = LEVNODE_KEYOFF;
        lc->levtree = static_cast<void **>(blk(nc, sizeof(void *)));
        lc->levcount = static_cast<int32_t *>(blk(nc, 4));
        lc->contbuf = static_cast<double *>(blk(nq, 8));
        lc->fmtbuf = static_cast<char **>(blk(nc, sizeof(char *)));
        lc->cmin = static_cast<double *>(blk(nq, 8, ALLOCF_NOFILL));
        lc->cmax = static_cast<double *>(blk(nq, 8, ALLOCF_NOFILL));
        lc->numraw = static_cast<double *>(blk(nnum, 8));
        lc->charraw = static_cast<ZCharRaw *>(blk(nchar, sizeof(ZCharRaw)));
        lc->numidx = static_cast<int32_t *>(blk(nnum, 4));
        lc->charidx = static_cast<int32_t *>(blk(nchar, 4));
        lc->usef = static_cast<int32_t *>(blk(nc, 4));
    }
    if (ok) {
        for (int k = 0; k < nq; ++k) {
            lc->cmin[k] = kBig;
            lc->cmax[k] = -kBig;
        }
        md->totfmtw = 0;
        md->maxfmtw = 0;
        for (int k = 0; k < nc && ok; ++k) {
            ClassVar *cv = &md->classvars[k];
            const RqVarDesc *d = cv->desc;
            if (cv->dispw == 0) cv->dispw = 16;
            else if (cv->dispw < 0) cv->dispw = !d ? 16 : d->fmtw ? d->fmtw : d->displen;
            if (cv->dispw <= 0) cv->dispw = 16;  // a descriptor without any width
            cv->fmtoff = md->totfmtw;
            md->totfmtw += cv->dispw;
            if (cv->dispw > md->maxfmtw) md->maxfmtw = cv->dispw;
            lc->fmtbuf[k] = static_cast<char *>(blk(cv->dispw, 1));
            if (d && d->type == 1) {
                lc->numidx[lc->nnum++] = k;
            } else if (d) {
                ZCharRaw &e = lc->charraw[lc->nchar];
                lc->charidx[lc->nchar++] = k;
                e.len = d->storlen;
                e.buf = static_cast<char *>(blk(d->storlen > 0 ? d->storlen : 1, 1));
            }
            lc->usef[k] = 1;
            if (cv->refidx == 0) cv->refidx = REFLEV_LAST;
        }
    }
    if (!ok) {
        rqpooldel(pool);
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return nullptr;
    }
    lc->nodesize = md->maxfmtw + 63;
    zbindm(reinterpret_cast<void *>(&zlvdstart), &lc->lstart);
    zbindm(reinterpret_cast<void *>(&zlvdnext), &lc->lnext);
    zbindm(reinterpret_cast<void *>(&zlvdfetch), &lc->lfetch);
    lc->lctx = ctxword;
    return lc;
}

// ------------------------------------------------------------------ default methods
int zlvdstart(LevelizeCtx *lc, ModelDesign *md)
{
    void *ds = lc->lctx;
    for (int k = 0; k < md->nclass; ++k) {
        const RqVarDesc *d = md->classvars[k].desc;
        if (d && d->varnum > 0) {
            int32_t vn = d->varnum;
            rqvarfmtprep(ds, FMTPREP_F, &vn, 1);
        }
    }
    return rqdsrewind(ds, DSREWIND_PASS, nullptr) != 0 ? 1 : 0;
}

int zlvdnext(LevelizeCtx *lc, ModelDesign *) { return zobsread(static_cast<RqReader *>(lc->lctx)); }

// Display-width check of the level pass: own width = format width, else display length.
static void zlvwidth(ClassVar *cv)
{
    if (cv->widthwarned) return;
    const RqVarDesc *d = cv->desc;
    int own = d->fmtw ? d->fmtw : d->displen;
    if (cv->dispw >= own) return;
    int set = MSGSET_LEV, id = 14;
    if (cv->warnmsg[0] && cv->warnmsg[1]) {
        set = cv->warnmsg[0];
        id = cv->warnmsg[1];
    }
    rqmsgput(set, id, int(d->namelen), d->name, int(cv->dispw));
    cv->widthwarned = 1;
}

int zlvdfetch(LevelizeCtx *lc, ModelDesign *md)
{
    void *ds = lc->lctx;
    for (int k = 0; k < md->nquant; ++k)
        if (md->quantvars[k].desc) rqobsnum(ds, md->quantvars[k].desc->varnum, &lc->contbuf[k]);
    int inum = 0, ichar = 0;
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        const RqVarDesc *d = cv->desc;
        if (!d) continue;
        zlvwidth(cv);
        rqobsfmt(ds, d->varnum, cv->dispw, lc->fmtbuf[k]);
        if (d->type == 1) {
            rqobsnum(ds, d->varnum, &lc->numraw[inum++]);
        } else {
            ZCharRaw &e = lc->charraw[ichar++];
            rqobschar(ds, d->varnum, e.len, e.buf);
        }
    }
    if (md->freqvar && md->freqvar->desc) rqobsnum(ds, md->freqvar->desc->varnum, &md->freqval);
    return 1;
}

// ------------------------------------------------------------------ one observation
int64_t zlevfreqof(const ModelDesign *md, double f)
{
    if (!md->freqvar) return 1;
    if (zismiss(f) || f < 1 || f > 9223372036854775808.0) return 0;
    if (f >= 9223372036854775807.0) return INT64_MAX;
    return int64_t(f);
}

bool zlevreject(const LevelizeCtx *lc, const ModelDesign *md)
{
    bool reject = false;
    for (int i = 0; i < lc->nnum && !reject; ++i) {
        const ClassVar *cv = &md->classvars[lc->numidx[i]];
        if (!cv->misslevel && !cv->miss2 && zismiss(lc->numraw[i])) reject = true;
    }
    for (int i = 0; i < lc->nchar && !reject; ++i) {
        const ClassVar *cv = &md->classvars[lc->charidx[i]];
        if (!cv->misslevel && !cv->miss2 && zlentrim(lc->charraw[i].buf, lc->charraw[i].len) == 0) reject = true;
    }
    for (int k = 0; k < md->nquant && !reject; ++k)
        if (md->quantvars[k].desc && zismiss(lc->contbuf[k])) reject = true;
    return reject;
}

void zlevminmax(LevelizeCtx *lc, const ModelDesign *md)
{
    for (int k = 0; k < md->nquant; ++k) {
        if (!md->quantvars[k].desc) continue;
        double v = lc->contbuf[k];
        if (zismiss(v)) continue;
        if (zismiss(lc->cmin[k]) || lc->cmin[k] > v) lc->cmin[k] = v;
        if (zismiss(lc->cmax[k]) || lc->cmax[k] < v) lc->cmax[k] = v;
    }
}

int zlevobs(void *ds, LevelizeCtx *lc, ModelDesign *md, LevTreeNode **last, LevTreeNode **spare)
{
    // A fetch that gives 0 could not read the observation (no record map):
    // a failure, not an observation without values.
    const int frc = lc->lfetch ? zmethod<LcMethodFn>(lc->lfetch)(lc, md) : zlvdfetch(lc, md);
    if (frc == 0) return -1;
    if (lc->lhook && zmethod<LcHookFn>(lc->lhook)(lc) == 0) return 0;

    const bool keepall = (md->flags2 & MDFLAG2_KEEPALL) != 0;
    if (zlevreject(lc, md) && !keepall) return 0;

    const int64_t f = zlevfreqof(md, md->freqval);
    int inum = 0, ichar = 0;
    for (int j = 0; j < md->nclass; ++j) {
        const ClassVar *cv = &md->classvars[j];
        const RqVarDesc *d = cv->desc;
        if (!d) continue;
        const bool isnum = d->type == 1;
        const int ir = isnum ? inum++ : ichar++;
        if (!lc->usef[j]) continue;
        const bool whatever = !cv->miss2 && (!keepall || cv->misslevel);
        if (!whatever) {
            bool absent = isnum ? zismiss(lc->numraw[ir]) != 0
                                : zlentrim(lc->charraw[ir].buf, lc->charraw[ir].len) == 0;
            if (absent) continue;
        }
        LevTreeNode *node = *spare;
        if (!node) {
            node = static_cast<LevTreeNode *>(zalloc(lc->lpool, size_t(lc->nodesize), ALLOCF_ZFILL));
            if (!node) return -1;
            *spare = node;
        }
        std::memcpy(node->key, lc->fmtbuf[j], size_t(cv->dispw));
        LevTreeNode *got = static_cast<LevTreeNode *>(rqtreeput(&lc->levtree[j], node, cv->dispw, int(lc->keyoff)));
        if (!got) return -1;  // the host could not insert: the level would be lost
        if (got == node) {
            bool textfail = false;
            if (isnum) {
                node->raw.num = lc->numraw[ir];
            } else {
                // The node is in the tree already: a failed text copy leaves a level without raw text.
                const ZCharRaw &e = lc->charraw[ir];
                node->raw.text = static_cast<char *>(zalloc(lc->lpool, size_t(e.len > 0 ? e.len : 1), ALLOCF_NOFILL));
                if (node->raw.text) {
                    node->rawlen = e.len;
                    std::memcpy(node->raw.text, e.buf, size_t(e.len));
                } else {
                    node->rawlen = 0;
                    textfail = true;
                }
            }
            node->freq = f;
            node->first = lc->levcount[j];
            lc->levcount[j] += 1;
            *spare = nullptr;
            if (last) *last = node;
            if (textfail) return -1;
        } else {
            if (isnum) {
                double v = lc->numraw[ir];
                if (zismiss(v) || (!zismiss(got->raw.num) && v < got->raw.num)) got->raw.num = v;
            } else {
                const ZCharRaw &e = lc->charraw[ir];
                if (got->raw.text && got->rawlen == e.len && std::memcmp(e.buf, got->raw.text, size_t(e.len)) < 0)
                    std::memcpy(got->raw.text, e.buf, size_t(e.len));
            }
            got->freq += f;
        }
        if (last) *last = got;
    }
    zlevminmax(lc, md);
    return 1;
}

// ------------------------------------------------------------------ the pass
int zlevpass(void *ds, LevelizeCtx *lc, ModelDesign *md)
{
    if (lc->levpool && zlevthrpass(ds, lc, md) == 0) return 0;
    lc->fmtwanted = 1;
    LcMethodFn start = lc->lstart ? zmethod<LcMethodFn>(lc->lstart) : &zlvdstart;
    LcMethodFn next = lc->lnext ? zmethod<LcMethodFn>(lc->lnext) : &zlvdnext;
    if (start(lc, md) != 0) return ZRC_FAIL;  // a failed start is a failed pass, not "no levels"
    LevTreeNode *last = nullptr, *spare = nullptr;
    while (next(lc, md)) {
        if (zlevobs(ds, lc, md, &last, &spare) < 0) {
            rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
            return ZRC_NOMEM;
        }
    }
    return 0;
}

// ------------------------------------------------------------------ finding a level
int zlevfind(ClassVar *cv, char *text)
{
    if (!cv || !text || cv->dispw <= 0) return -1;
    if (!cv->keeptext) zjustify(text, cv->dispw, 'l', nullptr, nullptr);
    if (cv->nclasses <= 0 || !cv->sorttexts || !cv->sortmap) return -1;
    const int w = cv->dispw;
    int lo = 0, hi = cv->nclasses - 1;
    while (hi - lo > 5) {
        int mid = (lo + hi) / 2;
        int c = zkeycmp(text, cv->sorttexts[mid], w, 0);
        if (c == 0) return cv->sortmap[mid];
        if (c < 0) hi = mid;
        else lo = mid;
    }
    for (int i = lo; i <= hi; ++i)
        if (zkeycmp(text, cv->sorttexts[i], w, 0) == 0) return cv->sortmap[i];
    return -1;
}
