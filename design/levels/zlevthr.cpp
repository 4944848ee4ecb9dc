// The threaded level pass: the reading thread packs the raw CLASS values of
// each usable observation into rows, workers format each raw value once and
// collect levels into trees of their own, and the calling thread merges the
// workers' trees into the LevelizeCtx.
//
// The results equal the calling thread's for any worker count and timing:
//   E1: a raw node points to its level node, so a value seen again adds its
//       frequency without being formatted again, under every order;
//   E2: the merge keeps the calling thread's raw value (numeric: the
//       smallest, the first seen of values that compare equal, such as 0
//       and -0, and the last missing one, by the observation at which each
//       worker took its value; character: lowest bytes), sums frequencies and keeps the earliest first
//       observation; first observation numbers then become first-appearance
//       ordinals (0, 1, 2, ... in order of first observation);
//   E3: workers format at each variable's dispw, and their texts are padded
//       with blanks and cut to dispw, as the host's formatted fetch is;
//   E4: a value the formatter fails on (results 1, 2, 4) fails the worker
//       (174/55); one it formats to nothing is a blank text;
//   E5: a worker failure, or a block that cannot be had in the merge (505/72;
//       the walk of a merged tree's block included), empties the
//       LevelizeCtx, stops the workers and leaves the pass to the calling
//       thread.
#include "design/levels/zlevthr.h"
#include <algorithm>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "base/ztree.h"
#include "design/levels/zthrpool.h"

namespace {

constexpr double kBig = 1.7976931348623157e308;

inline bool lowerraw(double v, double held) { return zismiss(v) || (!zismiss(held) && v < held); }

// A numeric level node keeps in its raw text length and the pad after it
// (8 bytes, unused for numeric values) the observation number at which its
// raw value was taken: the merge needs it to keep the calling thread's
// choice among values that compare equal but differ in bits (0 and -0).
inline int64_t getrawobs(const void *at)
{
    int64_t o;
    std::memcpy(&o, at, 8);
    return o;
}
inline void setrawobs(void *at, int64_t o) { std::memcpy(at, &o, 8); }

// The calling thread's rule over two sets' raw values, each with the
// observation of its own: a missing value replaces any value held (so the
// last missing in data order stays); otherwise the smaller value, and of
// two that compare equal the one seen first.
inline bool takeraw(double v, int64_t vo, double held, int64_t ho)
{
    if (zismiss(v)) return !zismiss(held) || vo > ho;
    if (zismiss(held)) return false;
    return v < held || (v == held && vo < ho);
}

// Back to the state of a fresh context (E5).
void lcempty(LevelizeCtx *lc, const ModelDesign *md)
{
    for (int j = 0; j < md->nclass; ++j) {
        lc->levtree[j] = nullptr;
        lc->levcount[j] = 0;
    }
    for (int k = 0; k < md->nquant; ++k) {
        lc->cmin[k] = kBig;
        lc->cmax[k] = -kBig;
    }
}

}  // namespace

// ------------------------------------------------------------------ worker
int zlevbuf(LevelizeWorker *w)
{
    LevelizePool *p = w->pool;
    LevelizeBuf *b = w->buf;
    ModelDesign *md = b->design;
    FmtRec *fr = w->fmtrec;
    const bool keepall = (md->flags2 & MDFLAG2_KEEPALL) != 0;
    const int nc = md->nclass, mfw = md->maxfmtw;
    for (int r = 0; r < b->nrows; ++r) {
        const uint8_t *row = b->rowdata + int64_t(r) * b->rowsize;
        int64_t obs;
        std::memcpy(&obs, row, 8);
        double fv = 1;
        if (md->freqvar) std::memcpy(&fv, row + 8, 8);
        const int64_t f = zlevfreqof(md, fv);
        for (int j = 0; j < nc; ++j) {
            if (b->rowuse && !b->rowuse[int64_t(r) * nc + j]) continue;
            const ClassVar *cv = &md->classvars[j];
            const bool isnum = cv->desc->type == 1;
            const uint8_t *raw = row + b->rawoff[j];
            const int len = b->rawsize[j];
            double v = 0;
            if (isnum) std::memcpy(&v, raw, 8);
            const bool whatever = !cv->miss2 && (!keepall || cv->misslevel);
            if (!whatever && (isnum ? zismiss(v) != 0 : zlentrim(reinterpret_cast<const char *>(raw), len) == 0))
                continue;
            RqAvlTree *rt = w->rawtrees[j];
            const void *key = raw;
            if (!isnum) {
                std::memcpy(w->padbuf, raw, size_t(len));
                if (p->maxchar > len) std::memset(w->padbuf + len, ' ', size_t(p->maxchar - len));
                key = w->padbuf;
            }
            if (WRawNode *rn = static_cast<WRawNode *>(rt->find(&rt->root, key))) {  // E1
                rn->lev->freq += f;
                continue;
            }
            // A new raw value: its node, its text, its level.
            if (!w->rawblk[j] || w->rawused[j] >= LEV_RAWCAP) {
                w->rawblk[j] = static_cast<uint8_t *>(
                    w->rawpools[j]->al.alloc(&w->rawpools[j]->al, size_t(LEV_RAWCAP) * size_t(p->rawnodesz[j]), ALLOCF_ZFILL));
                w->rawused[j] = 0;
                if (!w->rawblk[j]) return 1;
            }
            WRawNode *rn = reinterpret_cast<WRawNode *>(w->rawblk[j] + int64_t(w->rawused[j]) * p->rawnodesz[j]);
            if (isnum) {
                rn->num = v;
                fr->value = v;
            } else {
                std::memcpy(rn->text, w->padbuf, size_t(p->maxchar));
                std::memcpy(fr->inbuf, raw, size_t(len));
                fr->inlen = len;
            }
            const int rc = zfmtval(fr, j);
            if (rc != FMTVAL_OK && rc != FMTVAL_EMPTY) return 2;  // E4
            if (rc == FMTVAL_EMPTY) fr->textlen = 0;
            WLevNode *ln = reinterpret_cast<WLevNode *>(zlevnode(w, j));
            if (!ln) return 1;
            const int tl = int(fr->textlen < cv->dispw ? fr->textlen : cv->dispw);  // E3
            std::memcpy(ln->key, fr->text, size_t(tl));
            std::memset(ln->key + tl, ' ', size_t(mfw - tl));
            RqAvlTree *lt = w->trees[j];
            WLevNode *got = static_cast<WLevNode *>(lt->insert(&lt->root, ln, nullptr));
            if (got == ln) {
                w->blkused[j] += 1;
                ln->keyp = ln->key;
                ln->freq = f;
                ln->first = obs;
                if (isnum) {
                    ln->num = v;
                    setrawobs(&ln->rawlen, int64_t(obs));
                } else {
                    ln->rawtext = ln->key + mfw;
                    ln->rawlen = len;
                    std::memcpy(ln->rawtext, raw, size_t(len));
                }
            } else {
                if (isnum) {
                    if (lowerraw(v, got->num)) {
                        got->num = v;
                        setrawobs(&got->rawlen, int64_t(obs));
                    }
                } else if (std::memcmp(raw, got->rawtext, size_t(len)) < 0) {
                    std::memcpy(got->rawtext, raw, size_t(len));
                }
                got->freq += f;
            }
            rn->lev = got;
            rn->levidx = -1;
            w->rawused[j] += 1;
            rt->insert(&rt->root, rn, nullptr);
        }
    }
    return 0;
}

// ------------------------------------------------------------------ merge
// Worker trees into the LevelizeCtx (E2). 1 when a block cannot be had.
static int zlevmerge(LevelizePool *p, LevelizeCtx *lc, ModelDesign *md)
{
    const int nc = md->nclass;
    LevTreeNode *spare = nullptr;
    for (int j = 0; j < nc; ++j) {
        const ClassVar *cv = &md->classvars[j];
        const bool isnum = cv->desc->type == 1;
        lc->levcount[j] = 0;
        for (int i = 0; i < p->nworkers; ++i) {
            RqAvlTree *t = p->workers[i].trees[j];
            for (WLevNode *n = static_cast<WLevNode *>(t->first(&t->root)); n; n = static_cast<WLevNode *>(t->next(n))) {
                if (!spare && !(spare = static_cast<LevTreeNode *>(zalloc(lc->lpool, size_t(lc->nodesize), ALLOCF_ZFILL))))
                    return 1;
                std::memcpy(spare->key, n->key, size_t(cv->dispw));
                LevTreeNode *got = static_cast<LevTreeNode *>(rqtreeput(&lc->levtree[j], spare, cv->dispw, int(lc->keyoff)));
                if (!got) return 1;
                if (got == spare) {
                    spare = nullptr;
                    if (isnum) {
                        got->raw.num = n->num;
                        setrawobs(&got->rawlen, getrawobs(&n->rawlen));
                    } else {
                        got->raw.text = static_cast<char *>(zalloc(lc->lpool, size_t(n->rawlen > 0 ? n->rawlen : 1), ALLOCF_NOFILL));
                        if (!got->raw.text) return 1;
                        got->rawlen = n->rawlen;
                        std::memcpy(got->raw.text, n->rawtext, size_t(n->rawlen));
                    }
                    got->freq = n->freq;
                    got->first = n->first;
                    lc->levcount[j] += 1;
                } else {
                    if (isnum) {
                        const int64_t vo = getrawobs(&n->rawlen);
                        if (takeraw(n->num, vo, got->raw.num, getrawobs(&got->rawlen))) {
                            got->raw.num = n->num;
                            setrawobs(&got->rawlen, vo);
                        }
                    } else if (got->raw.text && std::memcmp(n->rawtext, got->raw.text, size_t(got->rawlen)) < 0) {
                        std::memcpy(got->raw.text, n->rawtext, size_t(got->rawlen));
                    }
                    got->freq += n->freq;
                    if (n->first < got->first) got->first = n->first;
                }
            }
        }
        // First observation numbers become first-appearance ordinals.
        const int n = lc->levcount[j];
        if (n <= 0) continue;
        LevTreeNode **all = static_cast<LevTreeNode **>(zalloc(lc->lpool, zmulsize(size_t(n), sizeof(void *)), ALLOCF_NOFILL));
        if (!all) return 1;
        int k = 0;
        ZTreeNode *root = static_cast<ZTreeNode *>(lc->levtree[j]);
        while (ZTreeNode *z = ZTREORD(root))
            if (k < n) all[k++] = reinterpret_cast<LevTreeNode *>(z);
        if (k != n) {  // the walk's block could not be had: the ordinals would be wrong
            ztreend(root);
            zfree(lc->lpool, all);
            return 1;
        }
        std::sort(all, all + k, [](const LevTreeNode *a, const LevTreeNode *b) { return a->first < b->first; });
        for (int i = 0; i < k; ++i) {
            all[i]->first = i;
            if (isnum) setrawobs(&all[i]->rawlen, 0);   // the node as the calling thread leaves it
        }
        zfree(lc->lpool, all);
    }
    if (spare) zfree(lc->lpool, spare);
    return 0;
}

// ------------------------------------------------------------------ reading thread
int zlevthrpass(void *ds, LevelizeCtx *lc, ModelDesign *md)
{
    LevelizePool *p = lc->levpool;
    if (!p || p->nworkers <= 0 || !p->levready) return 1;
    lc->fmtwanted = 0;
    const bool keepall = (md->flags2 & MDFLAG2_KEEPALL) != 0;
    LcMethodFn start = lc->lstart ? zmethod<LcMethodFn>(lc->lstart) : &zlvdstart;
    LcMethodFn next = lc->lnext ? zmethod<LcMethodFn>(lc->lnext) : &zlvdnext;
    LcMethodFn fetch = lc->lfetch ? zmethod<LcMethodFn>(lc->lfetch) : &zlvdfetch;
    LevelizeBuf *b = zlevbegin(p);
    bool fail = start(lc, md) != 0;
    const int nc = md->nclass;
    while (!fail && next(lc, md)) {
        if (fetch(lc, md) == 0) {  // the observation could not be read (no record map)
            fail = true;
            break;
        }
        p->nread += 1;
        if (lc->lhook && zmethod<LcHookFn>(lc->lhook)(lc) == 0) continue;
        if (zlevreject(lc, md) && !keepall) continue;
        uint8_t *row = b->rowptr;
        const uint64_t obs = p->nread;
        std::memcpy(row, &obs, 8);
        if (md->freqvar) std::memcpy(row + 8, &md->freqval, 8);
        int inum = 0, ichar = 0;
        for (int j = 0; j < nc; ++j) {
            if (md->classvars[j].desc->type == 1) {
                std::memcpy(row + p->rawoff[j], &lc->numraw[inum++], 8);
            } else {
                const ZCharRaw &e = lc->charraw[ichar++];
                std::memcpy(row + p->rawoff[j], e.buf, size_t(p->rawsize[j]));
            }
            if (b->rowuse) b->rowuse[int64_t(b->nrows) * nc + j] = lc->usef[j] ? 1 : 0;
        }
        b->rowptr += p->rowsize;
        b->nrows += 1;
        zlevminmax(lc, md);
        if (b->nrows >= b->caprows && !(b = zlevhand(p, b))) fail = true;
    }
    if (!fail && !zlevhand(p, b)) fail = true;
    if (!fail && zlevidle(p) != 0) fail = true;
    if (!fail) {
        if (zlevmerge(p, lc, md) == 0) {
            zlevfree(p, md, 0);
            return 0;
        }
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    }
    // Failure (E5): messages, release, the pass again on the calling thread.
    p->merge = 0;
    zlevfree(p, md, 1);
    p->nworkers = 0;
    lcempty(lc, md);
    return 1;
}
