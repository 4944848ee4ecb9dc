// Run driver and evaluation context: onrun (zrun) prepares every prediction
// source for the current data, runs the data pass once and then the
// requests in chain order (the EvalContext it uses: evaluate/zeval.h).
//
// Rules of the run, cited below:
//   R1 the procedure name is compared with equal length and bytes (zsrcproc):
//      an empty or longer name is neither TORVEXA nor VELTA.
//   R2 every run starts by clearing the per-run pointers of the sources
//      (design contexts of subsets, holders, design rows, influence rows):
//      they lived in pool B or in the evaluation pool, which onreset and
//      zevalclr delete. A subset counts as excluded until it is prepared.
//   R3 a subset is excluded for the run, with 1054/210 (flag 1, a design that
//      cannot be levelized or does not agree with its selection) or 1054/211
//      (flag 2) naming it and worst severity 4; estimates are placed only
//      after the selection count and every column index are checked.
//   R4 a subset is typed like the fitted model (zsrcproc): a TORVEXA refit is
//      scored with the same orientation as its full model.
//   R5 the flag pair may be missing (a failed mandatory block): it is then
//      neither read nor written.
//   R6 without a MODEL statement the run ends with 9 (and 1054/201): the
//      requests never run without a data pass.
//   R7 every run begins with a fresh evaluation context (zevalctx resets a
//      pool kept by an earlier run with the keep flag). A context that cannot
//      be set up (no pool, no tree extension) ends the run with 505/72 and 1.
//   R8 the request chain is built by the first run only: a chain that the
//      options leave empty (or that could not be built) is kept as the one
//      request zreqnone, of kind 0, so that later runs and BY groups neither
//      build it again nor repeat its warnings; they return 0 at once.
//   R9 the main source's covariance copy leaves out the row and the column
//      of every parameter whose estimate is exactly 0: the parameter then
//      adds nothing to the influence (a zeroed row beside a kept column
//      would make the matrix indefinite).
//   R10 a fitted model whose design has no columns is no source: 1054/229
//      names it (its label, else "Model", as the tables would) and the worst
//      severity rises to 4, as for a stored model in that state (213).
#include <cstring>
#include "frame/zrun.h"
#include "base/zglobal.h"
#include "frame/zmodinit.h"
#include "base/zmem.h"
#include "run/zout.h"
#include "run/zreqlist.h"
#include "frame/zstmts.h"
#include "abi/rqbind.h"
#include "abi/rqstmt.h"
#include "numeric/zpack.h"
#include "restore/zhold.h"

const ZRunCalls zruncalls_default = {zconc, zroc, zbymatch, zparmload, zstoreinfo,
                                     zstoreflags, zlev, zpredpass};
// R8: the chain of an instance whose options ask for nothing that can be run.
AnalysisReq zreqnone = {};

#ifdef KV_SEAMS
ZRunCalls zruncalls = zruncalls_default;
#endif

// ------------------------------------------------------------------ pieces of the run
namespace {

int znomem()
{
    rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    return ZRC_NOMEM;
}

int zslen(const char *s) { return s ? int(std::strlen(s)) : 0; }

// A holder of its own (32 bytes, pool B) for a copy of the kind's values for
// p columns. 0, or 1 out of memory (505/72 for the record; the mandatory
// protocol has run for its copy).
int zrunhold(ModInstance *mi, int kind, const double *data, int p, ParmHolder **out)
{
    *out = nullptr;
    ParmHolder *h = static_cast<ParmHolder *>(zoptblk(mi->poolb, sizeof(ParmHolder), ALLOCF_ZFILL));
    if (!h) return ZRC_NOMEM;
    int rc = zholdwrap(mi, kind, data, p, h);
    if (rc == ZRC_NOMEM) return ZRC_NOMEM;
    if (rc != ZRC_OK) return ZRC_OK;  // nothing to hold (p = 0): no holder
    *out = h;
    return ZRC_OK;
}

// R2: the per-run pointers of every source.
void zrunfresh(ModInstance *mi)
{
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) {
        ps->esth = ps->covh = nullptr;
        ps->rows = ps->rowcur = ps->infl = nullptr;
        if (ps->subset) {
            ps->dctx = nullptr;
            ps->excluded = 1;
        }
    }
}

// Step 4: the main predictor's one SourceDesc, "Linear Predictor".
int zrunmaincol(ModInstance *mi, EvalContext *ec)
{
    ec->nsrc = 1;
    ec->srcdesc = static_cast<SourceDesc *>(zmandblk(mi, ec->pool, sizeof(SourceDesc), ALLOCF_ZFILL2));
    char *name = static_cast<char *>(zmandblk(mi, ec->pool, 32, ALLOCF_ZFILL2));
    if (!ec->srcdesc || !name) return znomem();
    int n = rqfmtbuf(name, 32, "Linear Predictor");
    ec->labelmax = n;
    ec->srcdesc->namelen = int16_t(strnlen(name, 32));
    ec->srcdesc->name = name;
    return ZRC_OK;
}

// Step 5: every stored source. 0, or the result that ends the run.
int zrunstored(ModInstance *mi, EvalContext *ec)
{
    FitModel *f = mi->fit;
    // R5, after every stored source, excluded ones too: the next one gets its
    // own estimates, never these.
    auto clear = [&] {
        zholdunmark(&ec->marks, HOLDKIND_EST);
        zholdunmark(&ec->marks, HOLDKIND_COV);
        f->esth = f->covh = nullptr;
    };
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) {
        if (ps->main || ps->subset) continue;
        mi->curstore = ps->store;
        mi->curdctx = ps->dctx;
        mi->curord = ps->storeord;
        mi->curmodel = ps->model;
        mi->curby = ps->by;
        uint32_t sf = ZRUNCALL(storeflags)(ps->store);
        int rc = (mi->bymatch && (sf & ZSTF_BYVARS)) ? ZRUNCALL(bymatch)(mi) : ZRUNCALL(parmload)(mi);
        // A stored group that cannot be loaded excludes its source (the
        // store's quiet flag, below); only out of memory and a failure end the run.
        if (rc == ZRC_NOMEM || rc == ZRC_FAIL) return rc;
        sf = ZRUNCALL(storeflags)(ps->store);
        int nl = zslen(ps->name);
        if (sf & ZSTF_QUIET) {
            rqmsgput(MSGSET_OWN, 212, nl, ps->name);
            ps->excluded = 1;
            zsevup(mi, SEV_WARN);
            clear();
            continue;
        }
        ps->excluded = 0;
        int p = ps->dctx && ps->dctx->design ? ps->dctx->design->ncols : 0;
        if (p <= 0) {
            rqmsgput(MSGSET_OWN, 213, nl, ps->name);
            ps->excluded = 1;
            zsevup(mi, SEV_WARN);
            clear();
            continue;
        }
        if (sf & ZSTF_STOREINFO) ZRUNCALL(storeinfo)(mi);
        if (f->esth && f->esth->data && f->esth->count >= p) {
            if (zrunhold(mi, HOLDKIND_EST, f->esth->data, p, &ps->esth) != ZRC_OK) return ZRC_NOMEM;
        }
        if (f->covh && f->covh->data && f->covh->count >= zholdcount(HOLDKIND_COV, p)) {
            if (zrunhold(mi, HOLDKIND_COV, f->covh->data, p, &ps->covh) != ZRC_OK) return ZRC_NOMEM;
            if (p == 1 && ps->covh && ps->covh->data[0] == 0.0) {  // a NaN variance stays a source
                rqmsgput(MSGSET_OWN, 213, nl, ps->name);
                ps->excluded = 1;
                zsevup(mi, SEV_WARN);
            }
        }
        clear();
    }
    return ZRC_OK;
}

int zcount1(const char *s, int n)
{
    int k = 0;
    for (int i = 0; i < n; ++i) k += s[i] == '1';
    return k;
}

// Step 6.4 (R3): the host's subset estimates and covariance placed in the
// subset design sd's columns. fd is the fitted design. Fills *pe and *pc
// (pool B, zero-filled; null when the host supplied no such array, in
// either layout: a subset of a less-than-full-rank design given estimates
// alone is scored as one of a full-rank design is). Returns 0; 1 out of
// memory; 3 the selection or a column does not agree with the designs.
int zsubplace(ModInstance *mi, const SubsetSource *sub, const ModelDesign *fd, const ModelDesign *sd, double **pe,
              double **pc)
{
    *pe = *pc = nullptr;
    const int n = sd->ncols;
    const int ns = sub->nselect;
    if (n <= 0 || n > 46340 || !sub->select || ns != fd->ncols) return ZRC_FAIL;
    const size_t npk = size_t(zholdcount(HOLDKIND_COV, n));
    RqAlloc *pb = mi->poolb;
    if (fd->flags & MDFLAG_FULLRANK) {
        const int k = zcount1(sub->select, ns);
        if (k > n) return ZRC_FAIL;
        if (sub->est) {
            *pe = static_cast<double *>(zoptblk(pb, size_t(n) * sizeof(double), ALLOCF_ZFILL2));
            if (!*pe) return ZRC_NOMEM;
            std::memcpy(*pe, sub->est, size_t(k) * sizeof(double));
        }
        if (sub->cov) {
            *pc = static_cast<double *>(zoptblk(pb, npk * sizeof(double), ALLOCF_ZFILL2));
            if (!*pc) return ZRC_NOMEM;
            std::memcpy(*pc, sub->cov, size_t(zholdcount(HOLDKIND_COV, k)) * sizeof(double));
        }
        return ZRC_OK;
    }
    // Effect-map layout. The host's position of fitted column col is the
    // number of selected columns before it (its arrays hold the selected
    // parameters in the fitted model's order).
    if (!sub->map) return ZRC_FAIL;
    double *e = sub->est ? static_cast<double *>(zoptblk(pb, size_t(n) * sizeof(double), ALLOCF_ZFILL2)) : nullptr;
    double *c = sub->cov ? static_cast<double *>(zoptblk(pb, npk * sizeof(double), ALLOCF_ZFILL2)) : nullptr;
    // pre[col]: selected columns before col; then (host position, subset column) of each placed one
    int32_t *pre = static_cast<int32_t *>(zoptblk(pb, size_t(3 * ns + 1) * sizeof(int32_t), ALLOCF_NOFILL2));
    if (!pre || (sub->est && !e) || (sub->cov && !c)) {
        zfree(pb, pre);
        zfree(pb, e);
        zfree(pb, c);
        return ZRC_NOMEM;
    }
    int32_t *hp = pre + ns + 1, *kc = hp + ns;
    pre[0] = 0;
    for (int col = 0; col < ns; ++col) pre[col + 1] = pre[col] + (sub->select[col] == '1');
    int np = 0, rc = ZRC_OK;
    for (int p = 0; rc == ZRC_OK && p < sd->neff && p < fd->neff; ++p) {
        int fe = sub->map[p];
        if (fe < 0 || fe >= fd->neff) continue;
        const GlmEffect *F = &fd->effects[fe], *S = &sd->effects[p];
        for (int l = 0; l < F->effcols; ++l) {
            int col = F->firstcol + l;
            if (col < 0 || col >= ns) { rc = ZRC_FAIL; break; }
            if (sub->select[col] != '1') continue;
            int k = S->firstcol + l;
            if (l >= S->effcols || k < 0 || k >= n || np >= ns) { rc = ZRC_FAIL; break; }
            hp[np] = pre[col];
            kc[np] = k;
            if (e) e[k] = sub->est[hp[np]];
            for (int q = 0; c && q <= np; ++q) c[zpackidx(k, kc[q])] = sub->cov[zpackidx(hp[np], hp[q])];
            ++np;
        }
    }
    zfree(pb, pre);
    if (rc != ZRC_OK) {
        zfree(pb, e);
        zfree(pb, c);
        return rc;
    }
    *pe = e;
    *pc = c;
    return ZRC_OK;
}

// Excludes subset sub for the run (R3) with message id, naming it.
void zsubout(ModInstance *mi, SubsetSource *sub, int id)
{
    rqmsgput(MSGSET_OWN, id, zslen(sub->name), sub->name);
    zsevup(mi, SEV_WARN);
    if (sub->src) sub->src->excluded = 1;
}

// Step 6: every covariate subset. 0, or 1 out of memory.
int zrunsubsets(ModInstance *mi)
{
    FitModel *f = mi->fit;
    const ModelDesign *fd = f->dctx ? f->dctx->design : nullptr;
    for (SubsetSource *sub = mi->subhead; sub; sub = sub->next) {
        if (sub->fail1) { zsubout(mi, sub, 210); continue; }
        if (sub->fail2) { zsubout(mi, sub, 211); continue; }
        PredSource *ps = sub->src;
        if (!ps) {
            ps = static_cast<PredSource *>(zoptblk(mi->poola, sizeof(PredSource), ALLOCF_ZFILL));
            if (!ps) return ZRC_NOMEM;
            ps->name = sub->name;
            zsrclink(mi, ps);
            sub->src = ps;
        }
        ps->subset = 1;
        ps->excluded = 1;
        zsrcproc(mi, ps);  // R4
        if (!sub->design || !fd) { zsubout(mi, sub, 210); continue; }
        DesignCtx *dc = static_cast<DesignCtx *>(zoptblk(mi->poolb, sizeof(DesignCtx), ALLOCF_ZFILL));
        ObsSource *os = dc ? static_cast<ObsSource *>(zoptblk(mi->poolb, sizeof(ObsSource), ALLOCF_ZFILL)) : nullptr;
        if (!os) return ZRC_NOMEM;
        os->reader = static_cast<RqReader *>(zfitdata(mi));
        // Pool B: the level tables, buffers, names and the levelization's
        // pools go with the subset context at onreset, so the design forgets
        // what an earlier run left there and is levelized on this run's data.
        os->alloc = mi->poolb;
        dc->obssrc = os;
        dc->design = sub->design;
        dc->usethreads = 1;  // THREADS alone may switch the threaded passes on
        zlevforget(sub->design);
        ps->dctx = dc;
        if (ZRUNCALL(lev)(dc) != 0) { zsubout(mi, sub, 210); continue; }
        double *e = nullptr, *c = nullptr;
        int rc = zsubplace(mi, sub, fd, sub->design, &e, &c);
        if (rc == ZRC_NOMEM) return ZRC_NOMEM;
        if (rc != ZRC_OK) { zsubout(mi, sub, 210); continue; }
        int n = sub->design->ncols;
        if (e && zrunhold(mi, HOLDKIND_EST, e, n, &ps->esth) != ZRC_OK) return ZRC_NOMEM;
        if (c && zrunhold(mi, HOLDKIND_COV, c, n, &ps->covh) != ZRC_OK) return ZRC_NOMEM;
        zfree(mi->poolb, e);
        zfree(mi->poolb, c);
        ps->excluded = 0;
    }
    return ZRC_OK;
}

// Step 7: the fitted model's source. 0, 1 or 9.
int zrunmain(ModInstance *mi)
{
    FitModel *f = mi->fit;
    const ModelDesign *md = f->dctx ? f->dctx->design : nullptr;
    if (f->nomain || (f->dctx && (!md || md->ncols <= 0))) {
        if (!f->nomain) {  // R10
            const char *name = mi->mainlabel ? mi->mainlabel : "Model";
            rqmsgput(MSGSET_OWN, 229, zslen(name), name);
            zsevup(mi, SEV_WARN);
        }
        if (mi->mainsrc) mi->mainsrc->excluded = 1;
        return ZRC_OK;
    }
    PredSource *ps = mi->mainsrc;
    if (!ps) {
        ps = static_cast<PredSource *>(zoptblk(mi->poola, sizeof(PredSource), ALLOCF_ZFILL));
        if (!ps) return ZRC_NOMEM;
        ps->main = 1;
        if (mi->mainlabel) ps->name = mi->mainlabel;
        zsrclink(mi, ps);
        mi->mainsrc = ps;
        ++mi->nstorestmt;
    }
    ps->excluded = 0;
    ps->dctx = f->dctx;
    if (!ps->dctx) return ZRC_MISSING;
    const int p = md->ncols;
    // The estimates handed over: the FitModel's arrays, else its holders.
    const double *est = f->est;
    if (!est && f->esth && f->esth->data && f->esth->count >= p) est = f->esth->data;
    const double *cov = f->cov;
    if (!cov && f->covh && f->covh->data && f->covh->count >= zholdcount(HOLDKIND_COV, p)) cov = f->covh->data;
    if (est && zrunhold(mi, HOLDKIND_EST, est, p, &ps->esth) != ZRC_OK) return ZRC_NOMEM;
    if (cov) {
        // R9: the row and the column of a parameter whose estimate is
        // exactly 0 stay 0 (a NaN is not 0).
        size_t npk = size_t(zholdcount(HOLDKIND_COV, p));
        double *c = static_cast<double *>(zoptblk(mi->poolb, npk * sizeof(double), ALLOCF_ZFILL2));
        if (!c) return ZRC_NOMEM;
        for (int i = 0; i < p; ++i) {
            if (est && est[i] == 0.0) continue;
            size_t r = size_t(zholdcount(HOLDKIND_COV, i));
            for (int j = 0; j <= i; ++j)
                if (!est || est[j] != 0.0) c[r + size_t(j)] = cov[r + size_t(j)];
        }
        int rc = zrunhold(mi, HOLDKIND_COV, c, p, &ps->covh);
        zfree(mi->poolb, c);
        if (rc != ZRC_OK) return ZRC_NOMEM;
    }
    f->est = nullptr;
    f->cov = nullptr;
    zsrcproc(mi, ps);  // R1
    return ZRC_OK;
}

// Step 8: the first MODEL statement of the statement context, or null.
RqStmt *zrunmodel()
{
    RqStmtCtx *ctx = rq_stmtctx(zg_host);
    for (RqStmt *s = ctx ? ctx->first : nullptr; s; s = s->next)
        if (std::strncmp(s->word, "MODEL", 5) == 0) return s;
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ onrun
// zrun (onrun): the analyses of one pass or BY group.
//   mi    the instance; its FitModel must hold the scoring data set.
//   keep  non-zero: the EvalContext's run data stay after the run; 0: they
//         are reset at its end.
// Steps: 1 preconditions; 2 the request chain (built once); 3 a fresh
// EvalContext (R7); 4 the main predictor column; 5 stored sources; 6 covariate
// subsets (R3, R4); 7 the fitted model's source (R1); 8 the data pass (R6);
// 9 the requests in chain order. Any non-zero result skips to the end: the
// context is reset when keep is 0, and 1054/201 is sent.
// Returns 0; 1 out of memory or an evaluation context that cannot be set up
// (R7); 9 no FitModel, no scoring data set, no fitted design context or no
// MODEL statement; or the result of a stored-source step, the data pass or a
// request. Without a request chain (no options, or it could not be built)
// this and every later run return 0 at once and send nothing (R8).
int zrun(ModInstance *mi, int keep)
{
    int rc = ZRC_OK;
    FitModel *f = mi->fit;
    if (!f || !f->scoreds) {
        rc = ZRC_MISSING;
    } else {
        if (!mi->reqhead) {  // R8
            mi->reqhead = zreqlist(mi);
            if (!mi->reqhead) mi->reqhead = &zreqnone;
        }
        if (mi->reqhead == &zreqnone) return ZRC_OK;
        if (!mi->ectx) {
            mi->ectx = static_cast<EvalContext *>(zoptblk(mi->poola, sizeof(EvalContext), ALLOCF_ZFILL));
            if (!mi->ectx) rc = ZRC_NOMEM;
        }
        if (rc == ZRC_OK) {  // R7
            rc = zevalctx(mi);
            if (rc != ZRC_OK && rc != ZRC_NOMEM) rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);  // 1 has sent it
            if (rc != ZRC_OK) rc = ZRC_NOMEM;
        }
        zrunfresh(mi);  // R2, after the old context has given back what it held
        if (rc == ZRC_OK) rc = zrunmaincol(mi, mi->ectx);
        if (rc == ZRC_OK) rc = zrunstored(mi, mi->ectx);
        if (rc == ZRC_OK) rc = zrunsubsets(mi);
        if (rc == ZRC_OK) rc = zrunmain(mi);
        if (rc == ZRC_OK) {
            RqStmt *model = zrunmodel();
            rc = model ? ZRUNCALL(predpass)(mi, model) : ZRC_MISSING;  // R6
        }
        for (AnalysisReq *r = mi->reqhead; rc == ZRC_OK && r; r = r->next) {
            if (r->kind == REQ_CONC || r->kind == REQ_CONCDIFF) rc = ZRUNCALL(conc)(mi, r);
            else if (r->kind >= REQ_AUC && r->kind <= REQ_IAUC) rc = ZRUNCALL(roc)(mi, r);
        }
    }
    if (!keep && mi->ectx) zevalclr(mi);
    if (rc != ZRC_OK) rqmsgput(MSGSET_OWN, 201);
    return rc;
}
