// Levelization driver of a design that is described but not fitted: binds
// the data access, runs the level pass when levels or continuous statistics
// are missing, checks reference texts, builds level tables and centres,
// allocates the per-observation buffers, collects level combinations,
// prepares constructed effects, counts columns, names them, makes the names
// unique and installs the crossproducts services. The steps are numbered
// as in the header of each block below.
//
// Edge behaviours of our own:
//   E1: a CLASS member without levels (KEEPALL, or a clshook) gives its
//       effect 0 full-rank columns, never nclasses - 1 = -1;
//   E2: the digits of the unique-name suffixes and of W are counted with
//       integers (a float logarithm can come out one short at powers of 10);
//   E3: a block that cannot be had sends 505/72 and gives result 1;
//   E4: a continuous variable that the level pass saw no value of (status
//       0) has no centre, like one whose centre is missing.
// Costs: the passes O(n log L); the names O(ncols log ncols).
#include "design/zlev.h"
#include <cmath>
#include <cstring>
#include <initializer_list>
#include "abi/rqbind.h"
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "base/ztree.h"
#include "design/levels/zcombpass.h"
#include "design/levels/zlevpass.h"
#include "design/levels/zlevtab.h"
#include "design/levels/zthrpool.h"
#include "design/zcolnames.h"
#include "design/zdesrow.h"
#include "design/zobs.h"
#include "design/zsscp.h"
#include "modelspec/zcefcols.h"
#include "modelspec/zcefprep.h"
#include "run/zopt.h"

namespace {

RqAlloc *ctxalloc(const DesignCtx *dc)
{
    return dc->obssrc && dc->obssrc->alloc ? dc->obssrc->alloc : zdefalloc();
}

// Digits of a positive integer (E2).
int ndigits(long long v)
{
    int d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

void *blk(RqAlloc *a, size_t n, size_t size, int flags) { return zoptblk(a, zmulsize(n ? n : 1, size), flags); }

// Step 9.8: the pass context's four methods, then its pool.
void lcrelease(LevelizeCtx *lc)
{
    for (RqThunk **slot : {&lc->lstart, &lc->lnext, &lc->lfetch, &lc->lhook})
        if (*slot) {
            rqcbfree(*slot);
            *slot = nullptr;
        }
    rqpooldel(lc->lpool);
}

// What a threaded level pass kept for the combination pass (the pool's
// threads are gone; its named pool, buffers and tree service stay), released
// on the returns that skip step 13.
void poolrelease(DesignCtx *dc)
{
    if (dc->levpool && dc->levpool->kpool) zlevfree(dc->levpool, dc->design, 1);
}

// Step 9.5: is the reference text of ClassVar j among its collected levels?
// 1 yes, 0 no, -1 when the walk's block could not be had (a tree with
// levels gives no node at once).
int reffound(LevelizeCtx *lc, ClassVar *cv, int j, char *rbuf, char *lbuf)
{
    const int len = zstrlen(cv->reflev), w = cv->dispw > 0 ? cv->dispw : 0;
    if (len > 0) std::memcpy(rbuf, cv->reflev, size_t(len));  // no text: the empty one
    if (!cv->keeptext) zjustify(rbuf, len, 'l', nullptr, nullptr);
    const int rlen = zlentrim(rbuf, len);
    ZTreeNode *root = static_cast<ZTreeNode *>(lc->levtree[j]);
    bool found = false, walked = false;
    while (ZTreeNode *n = ZTREORD(root)) {
        walked = true;
        const LevTreeNode *ln = reinterpret_cast<const LevTreeNode *>(n);
        std::memset(lbuf, ' ', size_t(w));
        std::memcpy(lbuf, ln->key, size_t(w));
        if (!cv->keeptext) zjustify(lbuf, w, 'l', nullptr, nullptr);
        if (zlentrim(lbuf, w) == rlen && std::memcmp(lbuf, rbuf, size_t(rlen)) == 0) {
            found = true;
            break;
        }
    }
    if (found) ztreend(root);
    return found ? 1 : root && !walked ? -1 : 0;
}

// Step 9: the level pass. 0, or zlev's result.
int levelpass(DesignCtx *dc, ModelDesign *md, RqAlloc *a)
{
    void *ds = dc->obssrc ? static_cast<void *>(dc->obssrc->reader) : nullptr;
    // 9.1
    LevelizeCtx *lc = zlevctx(ds, md);
    if (!lc) return 1;
    for (RqThunk **slot : {&lc->lstart, &lc->lnext, &lc->lfetch, &lc->lhook})
        if (*slot) {
            rqcbfree(*slot);
            *slot = nullptr;
        }
    int brc = zbindm(reinterpret_cast<void *>(&zlevstart), &lc->lstart);
    brc |= zbindm(reinterpret_cast<void *>(&zlevnext), &lc->lnext);
    brc |= zbindm(reinterpret_cast<void *>(&zlevfetch), &lc->lfetch);
    if (dc->clshook) brc |= zbindm(reinterpret_cast<void *>(&zlevhook), &lc->lhook);
    lc->lctx = dc;
    if (brc) {
        lcrelease(lc);
        return 1;
    }
    // 9.2 the threading switch
    int r = ztestthr("zlev", 4);
    if (r == 0) dc->usethreads = 0;
    else if (r > 0) dc->usethreads = 1;
    if (!(dc->usethreads == 1 && zlevpool(dc, lc))) {
        // 9.3
        for (int k = 0; k < md->nclass; ++k) {
            ClassVar *cv = &md->classvars[k];
            if (cv->desc && cv->desc->varnum > 0) rqvarfmtprep(ds, 70, &cv->desc->varnum, 1);
        }
    }
    // 9.4 (a threaded pass that fell back to the calling thread has no workers)
    int prc = zlevpass(ds, lc, md);
    if (lc->levpool && lc->levpool->nworkers == 0) dc->usethreads = 0;
    if (prc != 0) {  // out of memory, or a pass that could not start: no levels to trust
        lcrelease(lc);
        poolrelease(dc);
        return 1;
    }
    // 9.5 reference texts, all checked before any table is built
    int maxw = 0;
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        int w = zstrlen(cv->reflev);
        if (w > maxw) maxw = w;
        if (cv->dispw > maxw) maxw = cv->dispw;
    }
    RqAlloc *sa = zdefalloc();
    char *rbuf = static_cast<char *>(blk(sa, size_t(maxw) + 1, 1, ALLOCF_NOFILL));
    char *lbuf = static_cast<char *>(blk(sa, size_t(maxw) + 1, 1, ALLOCF_NOFILL));
    if (!rbuf || !lbuf) {
        zfree(sa, rbuf);
        zfree(sa, lbuf);
        lcrelease(lc);
        poolrelease(dc);
        return 1;
    }
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        if (cv->refgiven != 0) cv->refidx = cv->refgiven;
        else cv->refgiven = cv->refidx;
        // A reference given as text but without one is the empty text (it
        // names the first blank level), checked here like any other.
        if (cv->refidx != REFLEV_TEXT || lc->levcount[k] <= 0) continue;
        const int found = reffound(lc, cv, k, rbuf, lbuf);
        if (found < 0) {
            zfree(sa, rbuf);
            zfree(sa, lbuf);
            lcrelease(lc);
            poolrelease(dc);
            return 1;
        }
        if (!found) {
            rqmsgput(MSGSET_LEV, 394, cv->desc ? int(cv->desc->namelen) : 0, cv->desc ? cv->desc->name : "");
            zsevup(&md->severity, SEV_BADLEN);
            zfree(sa, rbuf);
            zfree(sa, lbuf);
            lcrelease(lc);
            poolrelease(dc);
            return 2;
        }
    }
    zfree(sa, rbuf);
    zfree(sa, lbuf);
    // 9.6 level tables
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        if (lc->levcount[k] <= 0) continue;
        int n = zlevtable(a, lc, md, k, &cv->levtexts);
        if (n < 0) {
            // The table's own search found no reference level (172/394
            // sent): the same failure as the check above.
            if (n == LEVTAB_NOREF) zsevup(&md->severity, SEV_BADLEN);
            lcrelease(lc);
            poolrelease(dc);
            return n == LEVTAB_NOREF ? 2 : 1;
        }
        cv->nclasses = n;
    }
    // 9.7 centres
    for (int k = 0; k < md->nquant; ++k) {
        QuantVar *q = &md->quantvars[k];
        q->status = zcentre(a, lc, md, k, &q->centre);
    }
    // 9.8
    lcrelease(lc);
    return 0;
}

// Step 12: the per-observation buffers, each only when absent.
bool buffers(DesignCtx *dc, ModelDesign *md, RqAlloc *a)
{
    if (md->nquant > 0 && !dc->contvals)
        if (!(dc->contvals = static_cast<double *>(blk(a, size_t(md->nquant), 8, ALLOCF_ZFILL)))) return false;
    if (md->nclass > 0 && !dc->levidx)
        if (!(dc->levidx = static_cast<int32_t *>(blk(a, size_t(md->nclass), 4, ALLOCF_ZFILL)))) return false;
    if (md->nclass > 0 && !dc->fmtvals) {
        if (!(dc->fmtvals = static_cast<char **>(blk(a, size_t(md->nclass), 8, ALLOCF_ZFILL)))) return false;
        for (int k = 0; k < md->nclass; ++k) {
            int w = zfmtslot(&md->classvars[k]) > 0 ? zfmtslot(&md->classvars[k]) : 1;
            if (!(dc->fmtvals[k] = static_cast<char *>(blk(a, size_t(w), 1, ALLOCF_ZFILL)))) return false;
        }
    }
    if (dc->nresp > 0 && !dc->resplink)
        if (!(dc->resplink = static_cast<int32_t **>(blk(a, size_t(dc->nresp), 8, ALLOCF_ZFILL)))) return false;
    if (dc->nresp > 0) zresplink(dc);
    int maxlev = 0;
    for (int k = 0; k < md->nclass; ++k)
        if (md->classvars[k].nclasses > maxlev) maxlev = md->classvars[k].nclasses;
    if (maxlev > dc->maxlev || (maxlev > 0 && !dc->codebuf)) {
        if (!(dc->codebuf = static_cast<double *>(blk(a, size_t(maxlev), 8, ALLOCF_ZFILL)))) return false;
    }
    dc->maxlev = maxlev;
    return true;
}

// Step 14: label widths.
void labwidths(ModelDesign *md)
{
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        cv->labw = 0;
        cv->maxrawlen = 0;
        const int n = cv->nclasses;
        switch (cv->param) {
        case 1: case 3: case 4: case 8:
            cv->labw = int(std::log10(double(n) + 0.5) + 5);
            break;
        case 5: case 10:
            cv->labw = int(std::log10(double(n) + 0.5) + 6);
            break;
        default:
            if (cv->desc && cv->desc->type == 2 && n > 0 && cv->levtexts) {
                for (int l = 0; l < n; ++l) {
                    int t = cv->levtexts[l] ? zlentrim(cv->levtexts[l], cv->dispw) : 0;
                    if (t > cv->labw) cv->labw = t;
                    if (cv->rawvals && cv->rawvals[l].len > cv->maxrawlen) cv->maxrawlen = cv->rawvals[l].len;
                }
            }
            break;
        }
    }
}

}  // namespace

ZEffCols zeffcols(const ModelDesign *md, int e)
{
    const GlmEffect *g = &md->effects[e];
    ZEffCols r{1, 1};
    if (md->flags & MDFLAG_FULLRANK) {
        for (int i = 0; i < g->ncross; ++i) {
            int c = g->crossm ? g->crossm[i] : -1;
            if (c < 0 || c >= md->nclass) return {-1, -1};
            int64_t n = md->classvars[c].nclasses;
            int64_t k = (e == 0 && i == 0 && (md->flags & MDFLAG_NOINT)) ? n : n - 1;
            r.base *= k > 0 ? k : 0;  // E1
        }
        for (int i = 0; i < g->nnest; ++i) {
            int c = g->nestm ? g->nestm[i] : -1;
            if (c < 0 || c >= md->nclass) return {-1, -1};
            int64_t n = md->classvars[c].nclasses;
            r.base *= n > 0 ? n : 0;
        }
    } else {
        r.base = g->ncombos > 0 ? g->ncombos : 0;
    }
    r.cols = r.base;
    for (int i = 0; i < g->ncefm; ++i) {
        int c = g->cefm ? g->cefm[i] : -1;
        if (c < 0 || c >= md->ncef || !md->cefs) return {-1, -1};
        int64_t k = md->cefs[c].ecols;
        r.cols *= k > 0 ? k : 0;
        if (r.cols > ZEFFCOLS_MAX) return {-1, -1};
    }
    return r;
}

namespace {

// Step 16: column counts (zeffcols).
void colcounts(ModelDesign *md)
{
    md->ncols = 0;
    for (int e = 0; e < md->neff; ++e) {
        GlmEffect *g = &md->effects[e];
        g->firstcol = md->ncols;
        ZEffCols c = zeffcols(md, e);
        g->basecols = int(c.base);
        g->effcols = int(c.cols);
        md->ncols += g->effcols;
    }
}

// Step 17.3: the column-to-combination maps.
bool colmaps(ModelDesign *md, RqAlloc *a)
{
    const bool full = md->flags & MDFLAG_FULLRANK;
    if (md->ncef <= 0) {
        for (int e = 0; e < md->neff; ++e) {
            GlmEffect *g = &md->effects[e];
            g->colcombo = full ? g->comboenum : g->combos;
            g->combostride = g->nclassm;
        }
        return true;
    }
    int maxc = 0;
    for (int e = 0; e < md->neff; ++e)
        if (md->effects[e].ncefm > maxc) maxc = md->effects[e].ncefm;
    RqAlloc *sa = zdefalloc();
    long long *u = static_cast<long long *>(blk(sa, size_t(maxc), 8, ALLOCF_ZFILL));
    if (!u) return false;
    bool ok = true;
    for (int e = 0; e < md->neff && ok; ++e) {
        GlmEffect *g = &md->effects[e];
        if (full && !g->comboenum && g->nclassm > 0) zcombenum(md, a, g, nullptr);
        const int32_t *tab = full ? g->comboenum : g->combos;
        if (g->ncefm <= 0) {
            g->colcombo = const_cast<int32_t *>(tab);
            g->combostride = g->nclassm;
            continue;
        }
        const int k = g->ncefm;
        u[k - 1] = g->basecols;
        for (int i = k - 1; i > 0; --i) u[i - 1] = u[i] * md->cefs[g->cefm[i]].ecols;
        g->combostride = k + g->nclassm;
        const int n = g->effcols;
        int32_t *cc = static_cast<int32_t *>(blk(a, size_t(g->combostride) * size_t(n > 0 ? n : 0), 4, ALLOCF_ZFILL));
        if (!cc) {
            ok = false;
            break;
        }
        for (int c = 0; c < n; ++c) {
            int32_t *row = cc + size_t(c) * size_t(g->combostride);
            for (int i = 0; i < k; ++i) {
                int ec = md->cefs[g->cefm[i]].ecols;
                row[i] = ec > 0 ? int32_t((c / u[i]) % ec) : 0;
            }
            if (g->nclassm > 0 && tab && g->basecols > 0) {
                const int32_t *src = tab + size_t(c % g->basecols) * size_t(g->nclassm);
                std::memcpy(row + k, src, size_t(g->nclassm) * 4);
            }
        }
        g->colcombo = cc;
    }
    zfree(sa, u);
    return ok;
}

// A name node of step 17.5: the tree header, the counter, W bytes and a NUL.
struct NameNode {
    ZTreeNode hdr;
    int32_t counter;
    char name[4];  // W + 1 bytes
};
constexpr int NAMENODE_KEYOFF = int(offsetof(NameNode, name));
// The name's W + 1 bytes run past the declared array: reach them through the
// node's address, not the array's index (which a bounds check would refuse).
inline char *nodetext(NameNode *n) { return reinterpret_cast<char *>(n) + NAMENODE_KEYOFF; }

}  // namespace

// ------------------------------------------------------------------ unique names
int zuniqnames(ModelDesign *md, RqAlloc *a, int L)
{
    const int nc = md->ncols;
    if (nc <= 0 || !md->colnames) return 0;
    int W = 0;
    for (int c = 0; c < nc; ++c) {
        int n = zstrlen(md->colnames[c]);
        if (n > W) W = n;
    }
    W += ndigits((long long)nc + 1) + 1;
    if (L > 0 && W > L) W = L;
    RqAlloc *pool = rqpoolnew(0, 1024, 0);
    if (!pool) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return 1;
    }
    const size_t nodesz = offsetof(NameNode, name) + size_t(W) + 1;
    ZTreeNode *root = nullptr;
    int rc = 0;
    for (int c = 0; c < nc && rc == 0; ++c) {
        NameNode *node = static_cast<NameNode *>(zalloc(pool, nodesz, ALLOCF_ZFILL));
        if (!node) {
            rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
            rc = 1;
            break;
        }
        node->counter = 1;
        std::memset(nodetext(node), ' ', size_t(W));
        nodetext(node)[W] = 0;
        const char *own = md->colnames[c] ? md->colnames[c] : "";
        int olen = zstrlen(own);
        if (olen > W) olen = W;
        std::memcpy(nodetext(node), own, size_t(olen));
        bool changed = false;
        if (c > 0) {
            while (ZTreeNode *hit = ztrefind(&root, node, 0, NAMENODE_KEYOFF, &znamecmp)) {
                NameNode *held = reinterpret_cast<NameNode *>(hit);
                const int v = ++held->counter;
                node->counter = v;
                const int nd = ndigits(v);
                const int at = olen + nd <= W ? olen : W - nd;
                std::memset(nodetext(node), ' ', size_t(W));
                std::memcpy(nodetext(node), own, size_t(at > 0 ? at : 0));
                char digits[16];
                zitoaf(v, digits, nd);
                std::memcpy(nodetext(node) + (at > 0 ? at : 0), digits, size_t(nd < W ? nd : W));
                changed = true;
            }
        }
        if (changed || zstrlen(own) > W) {
            const int nlen = zlentrim(nodetext(node), W);
            if (nlen > zstrlen(md->colnames[c])) {
                char *t = static_cast<char *>(zoptblk(a, size_t(nlen) + 1, ALLOCF_NOFILL));
                if (!t) {
                    rc = 1;
                    break;
                }
                if (md->colnames[c]) zfree(a, md->colnames[c]);
                md->colnames[c] = t;
            }
            std::memcpy(md->colnames[c], nodetext(node), size_t(nlen));
            md->colnames[c][nlen] = 0;
            if (nlen > md->maxname) md->maxname = nlen;
            if (changed) md->flags2 |= MDFLAG2_UNIQUE;
        }
        ztrebld(&root, &node->hdr, 0, NAMENODE_KEYOFF, &znamecmp);
    }
    rqpooldel(pool);
    return rc;
}

// ------------------------------------------------------------------ forgetting a prepared design
void zlevforget(ModelDesign *md)
{
    if (!md) return;
    md->ready = 0;
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        cv->nclasses = 0;
        cv->levtexts = nullptr;
        cv->sorttexts = nullptr;
        cv->sortmap = nullptr;
        cv->rawvals = nullptr;
        cv->codemat = nullptr;
    }
    for (int k = 0; k < md->nquant; ++k) md->quantvars[k].status = QSTATUS_NODATA;
    for (int e = 0; e < md->neff; ++e) {
        GlmEffect *g = &md->effects[e];
        g->combos = g->comboenum = g->colcombo = nullptr;
        g->ncombos = 0;
    }
    md->colnames = md->collabels = nullptr;
    md->maxname = md->maxlabel = 0;
    md->usemask = nullptr;
}

// ------------------------------------------------------------------ the driver
int zlev(DesignCtx *dc)
{
    if (!dc || !dc->design) return 1;
    ModelDesign *md = dc->design;
    RqAlloc *a = ctxalloc(dc);
    // 1.
    md->ready = 0;
    for (int k = 0; k < md->nquant; ++k) {  // a continuous variable must be numeric
        const RqVarDesc *d = md->quantvars[k].desc;
        if (!d || d->type == 1) continue;
        rqmsgput(MSGSET_OWN, 222, int(d->namelen), d->name);
        return 1;
    }
    // 2. union members agree on missing values
    for (int c = 0; c < md->ncef; ++c) {
        const EftVar *ev = &md->cefs[c];
        if (ev->ceftype != CEFTYPE_UNION || ev->ncmembers <= 0) continue;
        int nmiss = 0;
        for (int j = 0; j < ev->ncmembers; ++j)
            if (md->classvars[ev->cmembers[j]].misslevel) ++nmiss;
        if (nmiss != 0 && nmiss != ev->ncmembers) {
            rqmsgput(MSGSET_EFF, 85, ev->enamelen, ev->ename);
            rqsteprc(3000, 0);
        }
    }
    // 3. misslevel wins
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        if (cv->miss2 && cv->misslevel) cv->miss2 = 0;
    }
    // 4. standardization accumulators
    for (StdAccum *s : {md->stdacc, md->stdaccw}) {
        if (!s) continue;
        if (s->sums) std::memset(s->sums, 0, size_t(md->nquant > 0 ? md->nquant : 0) * 8);
        if (s->sumsq) std::memset(s->sumsq, 0, size_t(md->nquant > 0 ? md->nquant : 0) * 8);
    }
    // 5., 6.
    if (dc->freq && !md->freqvar) md->freqvar = dc->freq;
    if (dc->wgt && dc->nwgt == 0) dc->nwgt = 1;
    if (!dc->wgt) dc->nwgt = 0;
    // 7. the data access
    const bool alt = md->flags & MDFLAG_ALTDATA;
    if (zbindm(reinterpret_cast<void *>(alt ? &zobsrewind2 : &zobsrewind), &dc->startpass) ||
        zbindm(reinterpret_cast<void *>(alt ? &zobsnext2 : &zobsnext), &dc->nextobs) ||
        zbindm(reinterpret_cast<void *>(&zfetch), &dc->fetch))
        return 1;
    // 8. role variables in the current data
    if (dc->obssrc && dc->obssrc->reader) {
        void *ds = dc->obssrc->reader;
        auto find = [ds](RqVarDesc *d) {
            if (d && d->varnum >= 0) rqvarfind(ds, d->name, d->namelen, &d->varnum, 0);
        };
        for (int j = 0; j < dc->nresp && dc->resp; ++j) find(dc->resp[j].desc);
        for (int j = 0; j < dc->nwgt && dc->wgt; ++j) find(dc->wgt[j].desc);
        if (dc->freq) find(dc->freq->desc);
        if (dc->xrole1) find(dc->xrole1->desc);
        if (dc->xrole2) find(dc->xrole2->desc);
    }
    // 9. the level pass
    const bool needlev = md->nclass > 0 && md->classvars[0].nclasses == 0;
    const bool needcont = md->nquant > 0 && md->quantvars[0].status == QSTATUS_NODATA;
    if (needlev || needcont)
        if (int rc = levelpass(dc, md, a)) return rc;
    // 10.
    for (int e = 0; e < md->neff; ++e)
        if (md->effects[e].nclassm > 0) md->effects[e].radix = nullptr;
    // 11.
    if (!(md->flags2 & MDFLAG2_KEEPALL)) {
        bool none = false;
        if (!dc->clshook)
            for (int k = 0; k < md->nclass; ++k)
                if (md->classvars[k].nclasses == 0) none = true;
        for (int k = 0; k < md->nquant; ++k)
            if (zismiss(md->quantvars[k].centre) || md->quantvars[k].status == QSTATUS_NODATA) none = true;  // E4
        if (none) {
            poolrelease(dc);
            return 1;
        }
    }
    // 12.
    if (!buffers(dc, md, a)) {
        poolrelease(dc);
        return 1;
    }
    // 13. level combinations (threaded on the kept pool when usethreads is 1)
    if (!(md->flags & MDFLAG_FULLRANK)) {
        for (int e = 0; e < md->neff; ++e) md->effects[e].ncombos = md->effects[e].nclassm == 0 ? 1 : 0;
        // Any failure of the pass (no start, no block, no record map) fails
        // the design: its effects have no combinations, so no columns.
        if (md->nclass > 0 && zcombpass(dc) != 0) {
            poolrelease(dc);
            return 1;
        }
    }
    poolrelease(dc);
    // 14.
    labwidths(md);
    // 15.
    if (zcefprep(dc) != 0) return 6;
    // 16.
    colcounts(md);
    // 17. names
    if (!(md->flags & MDFLAG_NONAMES)) {
        for (int c = 0; c < md->ncef; ++c)
            if (zceflabels(dc, &md->cefs[c]) != 0) return 1;
        if (md->flags & MDFLAG_FULLRANK) {
            RqAlloc *sa = zdefalloc();
            int32_t *scr = static_cast<int32_t *>(blk(sa, size_t(md->nclass > 0 ? md->nclass : 1), 12, ALLOCF_ZFILL));
            if (!scr) return 1;
            for (int e = 0; e < md->neff; ++e)
                if (md->effects[e].nclassm > 0) zcombenum(md, a, &md->effects[e], scr);
            zfree(sa, scr);
        }
        if (!colmaps(md, a)) return 1;
        md->maxname = 0;
        md->maxlabel = 0;
        if (md->effcolnames) {
            md->colnames = static_cast<char **>(blk(a, size_t(md->ncols), 8, ALLOCF_ZFILL));
            md->collabels = static_cast<char **>(blk(a, size_t(md->ncols), 8, ALLOCF_ZFILL));
            if (!md->colnames || !md->collabels) return 1;
            int L = 0;
            for (int e = 0; e < md->neff; ++e)
                if (zstrlen(md->effects[e].name) > L) L = zstrlen(md->effects[e].name);
            for (int e = 0; e < md->neff; ++e)
                if (zeffnames(md, a, e, L) != 0) return 1;
        } else if (zdesnames(dc) != 0) {
            return 1;
        }
        if ((md->nclass > 0 || md->ncef > 0) && !md->gennames)
            if (zuniqnames(md, a, rqnamemax()) != 0) return 1;
    }
    // 18. the crossproducts services
    if (zsvcprep(dc) != 0) return 1;
    return 0;
}
