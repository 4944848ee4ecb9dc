// The level-combination pass on the calling thread (declared in
// design/zcombpass.h): classify, collect level tuples per effect in a tree,
// flatten each tree into the effect's combination table.
#include "design/levels/zcombpass.h"
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztree.h"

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
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        notables(md, nullptr);
        return ZRC_NOMEM;
    }

    // The calling-thread pass.
    const bool keepall = (md->flags2 & MDFLAG2_KEEPALL) != 0;
    DcStartFn start = dc->startpass ? zmethod<DcStartFn>(dc->startpass) : &zobsrewind;
    DcNextFn next = dc->nextobs ? zmethod<DcNextFn>(dc->nextobs) : &zobsnext;
    int rc = 0;
    if (start(dc, md, dc) != 0) rc = ZRC_FAIL;
    while (rc == 0 && next(dc, md)) {
        const int s = zobsstat(dc, resp, wgt, freq);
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
