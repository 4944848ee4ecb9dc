// The level-combination pass on the calling thread (declared in
// design/zcombpass.h): classify, collect level tuples per effect in a tree,
// flatten each tree into the effect's combination table.
#include "design/levels/zcombpass.h"
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztree.h"
#include "design/levels/zthrpool.h"

int ztuplecmp(const void *a, const void *b, int length, int offset)
{
    const uint8_t *p = static_cast<const uint8_t *>(a) + offset;
    const uint8_t *q = static_cast<const uint8_t *>(b) + offset;
    for (int i = 0; i < length / 4; ++i) {
        int32_t x, y;
        std::memcpy(&x, p + 4 * i, 4);
        std::memcpy(&y, q + 4 * i, 4);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

namespace {

// The tuple of effect g from the observation's level indexes: nesting
// members first, then crossed members. 1 when an index is negative.
int filltuple(const GlmEffect *g, const int32_t *levidx, int32_t *t)
{
    int neg = 0, k = 0;
    for (int i = 0; i < g->nnest; ++i) neg |= (t[k++] = levidx[g->nestm[i]]) < 0;
    for (int i = 0; i < g->ncross; ++i) neg |= (t[k++] = levidx[g->crossm[i]]) < 0;
    return neg;
}

// Frees every table made so far after a failure.
void notables(ModelDesign *md, RqAlloc *a)
{
    for (int e = 0; e < md->neff; ++e) {
        GlmEffect *g = &md->effects[e];
        if (g->nclassm > 0) {
            zfree(a, g->combos);
            g->ncombos = 0;
            g->combos = nullptr;
        }
    }
}

}  // namespace

// ------------------------------------------------------------------ threaded pass
// The reading thread classifies each observation with zobsstat, as the
// calling thread does, and hands rows of level indexes to the workers, which
// collect each effect's tuples in trees of their own; the calling thread
// merges the trees. The tables then equal the calling thread's.

// zcombins: the tuples of one buffer. 0 done, 1 a node block could not be had.
static int zcombins(LevelizeWorker *w)
{
    LevelizePool *p = w->pool;
    LevelizeBuf *b = w->buf;
    ModelDesign *md = b->design;
    const bool keepall = (md->flags2 & MDFLAG2_KEEPALL) != 0;
    for (int r = 0; r < b->nrows; ++r) {
        const int32_t *lev = reinterpret_cast<const int32_t *>(b->rowdata + int64_t(r) * b->rowsize);
        for (int t = 0; t < p->ntrees; ++t) {
            const GlmEffect *g = &md->effects[p->treeeff[t]];
            uint8_t *node = zlevnode(w, t);
            if (!node) return 1;
            int32_t *tuple = reinterpret_cast<int32_t *>(node + WCOMBO_KEYOFF);
            if (filltuple(g, lev, tuple) && keepall) continue;
            RqAvlTree *tr = w->trees[t];
            if (tr->insert(&tr->root, node, nullptr) == node) w->blkused[t] += 1;
        }
    }
    return 0;
}

// zcombpool: the threads and trees of the threaded pass, on the pool the
//   level pass kept. 1 ready, else 0.
int zcombpool(DesignCtx *dc)
{
    LevelizePool *p = dc->levpool;
    ModelDesign *md = dc->design;
    if (!p || !p->levready || !p->kpool || p->nworkers <= 0 || dc->usethreads != 1 || md->nclass <= 0) return 0;
    int nt = 0;
    for (int e = 0; e < md->neff; ++e)
        if (md->effects[e].nclassm > 0) ++nt;
    if (nt == 0) return 0;
    RqKernel *k = zg_kernel;
    auto kb = [&](int64_t n, int64_t size) -> void * {
        const size_t bytes = zmulsize(size_t(n > 0 ? n : 1), size_t(size));
        return bytes ? p->kpool->al.alloc(&p->kpool->al, bytes, ALLOCF_ZFILL) : nullptr;
    };
    p->started = p->busy = 0;
    p->combo = 1;
    p->process = &zcombins;
    // The level pass's per-tree arrays are gone; zlevfree releases this
    // pass's sub-pools from the first one made on (ntrees is set first).
    for (int i = 0; i < p->nworkers; ++i) {
        LevelizeWorker *w = &p->workers[i];
        w->nodepools = nullptr;
        w->trees = nullptr;
        w->nodeblk = nullptr;
        w->blkused = nullptr;
    }
    p->ntrees = nt;
    p->treeeff = static_cast<int32_t *>(kb(nt, 4));
    p->nodesz = static_cast<int32_t *>(kb(nt, 4));
    bool ok = p->treeeff && p->nodesz;
    for (int e = 0, t = 0; ok && e < md->neff; ++e)
        if (md->effects[e].nclassm > 0) {
            p->treeeff[t] = e;
            p->nodesz[t] = int((int64_t(md->effects[e].nclassm) * 4 + WCOMBO_KEYOFF + 7) & ~int64_t(7));
            ++t;
        }
    for (int i = 0; ok && i < p->nworkers; ++i) {
        LevelizeWorker *w = &p->workers[i];
        w->nodepools = static_cast<RqKPool **>(kb(nt, sizeof(void *)));
        w->trees = static_cast<RqAvlTree **>(kb(nt, sizeof(void *)));
        w->nodeblk = static_cast<uint8_t **>(kb(nt, sizeof(void *)));
        w->blkused = static_cast<int32_t *>(kb(nt, 4));
        ok = w->nodepools && w->trees && w->nodeblk && w->blkused;
        for (int t = 0; ok && t < nt; ++t) ok = (w->nodepools[t] = rqkpoolnew(k, nullptr, KPOOL_SUB)) != nullptr;
    }
    if (ok) ok = zlevstartthreads(p) == 0;
    for (int i = 0; ok && i < p->nworkers; ++i) {
        LevelizeWorker *w = &p->workers[i];
        for (int t = 0; ok && t < nt; ++t) {
            const RqTreeDesc d{md->effects[p->treeeff[t]].nclassm, WCOMBO_KEYOFF, RQKEY_INTS, 1};
            ok = (w->trees[t] = p->avlsvc->create(p->avlsvc, &d, nullptr, nullptr)) != nullptr;
            w->blkused[t] = LEV_BLKCAP;
        }
    }
    if (ok) {
        p->rowsize = int((int64_t(md->nclass) * 4 + 7) & ~int64_t(7));
        int32_t mem[16] = {};
        rqmeminfo(mem);
        const int64_t limit = 102 * int64_t(mem[0]);
        int64_t rows = p->rows;
        if (int64_t(p->nworkers) * p->rowsize * rows > limit) rows = limit / (int64_t(p->nworkers) * p->rowsize);
        if (rows < 1) rows = 1;
        p->rows = int(rows);
        for (int i = 0; ok && i < p->nworkers; ++i) {
            LevelizeBuf *b = &p->bufs[i];
            b->caprows = p->rows;
            b->rowsize = p->rowsize;
            b->rowuse = nullptr;
            b->design = md;
            b->rowdata = static_cast<uint8_t *>(kb(p->rows, p->rowsize));
            ok = b->rowdata != nullptr;
            p->workers[i].buf = b;
        }
    }
    if (ok) {
        p->comboready = 1;
        return 1;
    }
    zlevfree(p, md, 1);
    return 0;
}

// The threaded reader and merge into roots; 0 done, 1 a worker failed or a
// block could not be had (the trees are then left to the calling thread).
static int zcombthr(DesignCtx *dc, RqAlloc *sp, ZTreeNode **roots, double *resp, double *wgt, double *freq)
{
    LevelizePool *p = dc->levpool;
    ModelDesign *md = dc->design;
    const bool keepall = (md->flags2 & MDFLAG2_KEEPALL) != 0;
    DcStartFn start = dc->startpass ? zmethod<DcStartFn>(dc->startpass) : &zobsrewind;
    DcNextFn next = dc->nextobs ? zmethod<DcNextFn>(dc->nextobs) : &zobsnext;
    p->failcode = 0;
    LevelizeBuf *b = zlevbegin(p);
    bool fail = start(dc, md, dc) != 0;
    while (!fail && next(dc, md)) {
        p->nread += 1;
        const int s = zobsstat(dc, resp, wgt, freq);
        if (zfetchlost(dc, 1)) {  // zobsstat fetches formatted values
            fail = true;
            break;
        }
        if (!keepall && (s & ~(OBS_NEWLEVEL | OBS_ZEROROW)) != 0) continue;
        std::memcpy(b->rowptr, dc->levidx, size_t(md->nclass) * 4);
        b->rowptr += p->rowsize;
        b->nrows += 1;
        if (b->nrows >= b->caprows && !(b = zlevhand(p, b))) fail = true;
    }
    if (!fail && !zlevhand(p, b)) fail = true;
    if (!fail && zlevidle(p) != 0) fail = true;
    for (int t = 0; !fail && t < p->ntrees; ++t) {
        GlmEffect *g = &md->effects[p->treeeff[t]];
        for (int i = 0; !fail && i < p->nworkers; ++i) {
            RqAvlTree *tr = p->workers[i].trees[t];
            for (uint8_t *n = static_cast<uint8_t *>(tr->first(&tr->root)); n; n = static_cast<uint8_t *>(tr->next(n))) {
                ComboNode *c = static_cast<ComboNode *>(zalloc(sp, combonode_size(g->nclassm), ALLOCF_NOFILL));
                if (!c) {
                    fail = true;
                    rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
                    break;
                }
                std::memcpy(c->tuple, n + WCOMBO_KEYOFF, size_t(g->nclassm) * 4);
                ZTreeNode *got = ztrebld(&roots[p->treeeff[t]], reinterpret_cast<ZTreeNode *>(c), g->nclassm * 4, 24, &ztuplecmp);
                if (got == reinterpret_cast<ZTreeNode *>(c)) g->ncombos += 1;
                else zfree(sp, c);
            }
        }
    }
    zlevfree(p, md, 1);  // zcombdone: stops the workers, messages on failure, releases all
    return fail ? 1 : 0;
}

int zcombpass(DesignCtx *dc)
{
    ModelDesign *md = dc->design;
    for (int e = 0; e < md->neff; ++e) {
        GlmEffect *g = &md->effects[e];
        g->ncombos = g->nclassm == 0 ? 1 : 0;
        if (g->nclassm > 0) g->combos = nullptr;
    }
    if (md->nclass <= 0) return 0;

    RqAlloc *sp = rqpoolnew(0, 1024, POOLNEW_1006);
    const bool roles = !(md->flags & MDFLAG_NOROLES);
    ZTreeNode **roots = sp ? static_cast<ZTreeNode **>(zalloc(sp, zmulsize(size_t(md->neff) + 1, 8), ALLOCF_ZFILL)) : nullptr;
    ComboNode **spare = sp ? static_cast<ComboNode **>(zalloc(sp, zmulsize(size_t(md->neff) + 1, 8), ALLOCF_ZFILL)) : nullptr;
    double *resp = nullptr, *wgt = nullptr, *freq = nullptr;
    bool ok = roots && spare;
    if (ok && roles) {
        resp = static_cast<double *>(zalloc(sp, zmulsize(size_t(dc->nresp) + 1, 8), ALLOCF_ZFILL));
        wgt = static_cast<double *>(zalloc(sp, 8, ALLOCF_ZFILL));
        freq = static_cast<double *>(zalloc(sp, 8, ALLOCF_ZFILL));
        ok = resp && wgt && freq;
    }
    if (!ok) {
        if (sp) rqpooldel(sp);
        if (dc->levpool && dc->levpool->kpool) zlevfree(dc->levpool, md, 1);  // the kept pool too
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        notables(md, nullptr);
        return ZRC_NOMEM;
    }

    // The threaded pass; after a worker failure the calling thread runs it again.
    bool done = false;
    if (dc->usethreads == 1 && zcombpool(dc)) {
        if (zcombthr(dc, sp, roots, resp, wgt, freq) == 0) {
            done = true;
        } else {
            for (int e = 0; e < md->neff; ++e) {
                roots[e] = nullptr;
                md->effects[e].ncombos = md->effects[e].nclassm == 0 ? 1 : 0;
            }
        }
    }
    if (dc->levpool && dc->levpool->kpool) zlevfree(dc->levpool, md, 1);  // a kept pool not used

    // The calling-thread pass.
    const bool keepall = (md->flags2 & MDFLAG2_KEEPALL) != 0;
    DcStartFn start = dc->startpass ? zmethod<DcStartFn>(dc->startpass) : &zobsrewind;
    DcNextFn next = dc->nextobs ? zmethod<DcNextFn>(dc->nextobs) : &zobsnext;
    int rc = 0;
    if (!done && start(dc, md, dc) != 0) rc = ZRC_FAIL;
    while (!done && rc == 0 && next(dc, md)) {
        const int s = zobsstat(dc, resp, wgt, freq);
        if (zfetchlost(dc, 1)) {  // zobsstat fetches formatted values
            rc = ZRC_NOMEM;
            break;
        }
        if (!keepall && (s & ~(OBS_NEWLEVEL | OBS_ZEROROW)) != 0) continue;
        for (int e = 0; e < md->neff && rc == 0; ++e) {
            GlmEffect *g = &md->effects[e];
            if (g->nclassm <= 0) continue;
            ComboNode *node = spare[e];
            if (!node) {
                node = static_cast<ComboNode *>(zalloc(sp, combonode_size(g->nclassm), ALLOCF_ZFILL3));
                if (!node) {
                    rc = ZRC_NOMEM;
                    break;
                }
                spare[e] = node;
            }
            if (filltuple(g, dc->levidx, node->tuple) && keepall) continue;
            ZTreeNode *got = ztrebld(&roots[e], reinterpret_cast<ZTreeNode *>(node), g->nclassm * 4, 24, &ztuplecmp);
            if (got == reinterpret_cast<ZTreeNode *>(node)) {
                g->ncombos += 1;
                spare[e] = nullptr;
            }
        }
    }

    // Flatten every tree into its table, in classm order.
    RqAlloc *a = dc->obssrc ? dc->obssrc->alloc : nullptr;
    for (int e = 0; e < md->neff && rc == 0; ++e) {
        GlmEffect *g = &md->effects[e];
        if (g->nclassm <= 0) continue;
        const ComboNode *n = static_cast<const ComboNode *>(rqtreelist(reinterpret_cast<void **>(&roots[e])));
        const size_t cells = size_t(g->nclassm) * size_t(g->ncombos);
        if (cells == 0) continue;
        int32_t *tab = static_cast<int32_t *>(zalloc(a, zmulsize(cells, 4), ALLOCF_NOFILL));
        if (!tab) {
            rc = ZRC_NOMEM;
            break;
        }
        for (int r = 0; r < g->ncombos && n; ++r, n = *reinterpret_cast<ComboNode *const *>(n)) {
            int32_t *row = tab + size_t(r) * size_t(g->nclassm);
            std::memcpy(row, n->tuple + g->nnest, size_t(g->ncross) * 4);
            std::memcpy(row + g->ncross, n->tuple, size_t(g->nnest) * 4);
        }
        g->combos = tab;
    }
    rqpooldel(sp);
    if (rc != 0) notables(md, a);
    if (rc == ZRC_NOMEM) rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    return rc;
}
