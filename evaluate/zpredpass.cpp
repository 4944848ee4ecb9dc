// zpredpass: the one listwise pass over the scoring data in which every
// prediction source is evaluated; each usable observation becomes one
// EvalObs record (evaluate/zeval.h), then zpredtab sorts and blocks them.
//
// Rules, cited in the code:
//   P1 the data pass reads time, censoring value, frequency and the
//      data-variable predictors through its own design context (response
//      list in that order); an observation is dropped when one of them is
//      missing, when the time is negative or not finite, or when the
//      frequency is negative or above 2^31 - 1 (E3).
//   P2 the frequency is truncated to a whole number (0.7 gives 0); without a
//      frequency variable it is 1. The status is 0 when the censoring value
//      equals one of the censor values exactly, else 1.
//   P3 model sources are scored from the last of the list to the first;
//      excluded sources are skipped and get no column, no row buffer and no
//      preparation. An observation is written only when every evaluated
//      source scores it: status without 0x02 and 0x08, and a finite linear
//      predictor (NaN estimates give NaN predictors). TORVEXA predictors are
//      negated.
//   P4 message 218 counts dropped observations with a missing or infinite
//      data-variable predictor, a source other than the main model that
//      cannot score them, or a predictor that is not finite; message 219
//      those with a missing, negative or infinite time, a missing censoring
//      value, or a frequency above 2^31 - 1. Each observation counts at most
//      once per message; one dropped for a role value is not scored.
//   P5 fewer than 2 records, or a total frequency below 2: 1054/217, severity
//      1012, result 9.
//   P6 a model source's design context gets an ObsSource of its own when it
//      has none (pool A, the scoring data set, the host's default allocator),
//      so that nothing it keeps across runs lives in the evaluation pool.
//   P7 the weight of a fit made with case weights (ModInstance wgtvar) is
//      read after the data-variable predictors for the influence rows only:
//      it selects no observation (a missing weight is a role value that
//      drops nothing) and nothing of the evaluation files.
//   P8 the pass counts every observation (abi/rqcounts.h): read, used (a
//      frequency of at least 1, with the sums of the frequencies of all,
//      the events and the censored) or left out under its first reason in
//      the order of the tests above; a stored model's CLASS value that is
//      none of its levels also under that value. When the host keeps a
//      record (FitModel counts), it gets them at the end of every pass,
//      before the tests of P5.
//   P9 a CLASS value longer than a stored model's levels is none of them
//      (design/zobs.h zfmtslot), whatever it would be cut to: 1054/225
//      names such values of each stored model and variable with their
//      observations, severity 4.
//   P10 records written but none of them (of a frequency of at least 1) an
//      event: nothing can be estimated; 1054/226, severity 1012, result 9.
#include <cmath>
#include <cstring>
#include "evaluate/zpredpass.h"
#include "restore/zstore.h"
#include "evaluate/zpredtab.h"
#include "design/zobsstat.h"
#include "design/zdesrow.h"
#include "design/zobs.h"
#include "base/ztext.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "abi/rqsource.h"
#include "abi/rqbind.h"
#include "abi/rqparm.h"
#include "abi/rqstmt.h"

namespace {

constexpr double FREQ_MAX = 2147483647.0;

int zppnomem()
{
    rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    return ZRC_NOMEM;
}

int zppslen(const char *s) { return s ? int(std::strlen(s)) : 0; }

// A 32-byte label buffer holding text (n bytes), cut to what fits.
char *zpplabel(RqAlloc *pool, const char *text, int n, int16_t *plen)
{
    char *b = static_cast<char *>(zalloc(pool, 32, ALLOCF_ZFILL2));
    if (!b) return nullptr;
    rqfmtbuf(b, 32, "%*s", n, text ? text : "");
    b[31] = 0;
    *plen = int16_t(strnlen(b, 32));
    return b;
}

// The set-up: design context of the pass and its role variables. 0, 1 or 9.
int zpproles(ModInstance *mi, EvalContext *ec, RqStmt *model, int nvar)
{
    void *ds = mi->fit->scoreds;
    RqAlloc *pool = ec->pool;
    RqStmtInfo *si = model->info;
    if (!si) return ZRC_MISSING;
    zdcunbind(&ec->dctx);
    std::memset(static_cast<void *>(&ec->dctx), 0, sizeof ec->dctx);
    ModelDesign *md = static_cast<ModelDesign *>(zalloc(pool, sizeof(ModelDesign), ALLOCF_ZFILL));
    ObsSource *os = static_cast<ObsSource *>(zalloc(pool, sizeof(ObsSource), ALLOCF_ZFILL));
    if (!md || !os) return zppnomem();
    os->reader = static_cast<RqReader *>(ds);
    os->alloc = pool;
    ec->dctx.obssrc = os;
    ec->dctx.design = md;

    const int32_t *tv = static_cast<const int32_t *>(si->slot[RQSLOT_TIMEVAR].items);
    if (!tv || rqvarinfo(ds, *tv, &ec->timedesc) != 0 || !ec->timedesc) return ZRC_MISSING;
    ec->ncensvar = si->slot[RQSLOT_CENSVAR].count > 0 ? 1 : 0;
    if (ec->ncensvar) {
        const int32_t *cv = static_cast<const int32_t *>(si->slot[RQSLOT_CENSVAR].items);
        if (!cv || rqvarinfo(ds, *cv, &ec->censdesc) != 0 || !ec->censdesc) return ZRC_MISSING;
    }
    const RqListSlot &vs = si->slot[RQSLOT_CENSVALS];
    ec->ncensval = vs.count > 0 && vs.items ? vs.count : 0;
    if (ec->ncensval > 0) {
        ec->censvals = static_cast<double *>(zalloc(pool, size_t(ec->ncensval) * sizeof(double), ALLOCF_NOFILL2));
        if (!ec->censvals) return zppnomem();
        std::memcpy(ec->censvals, vs.items, size_t(ec->ncensval) * sizeof(double));
    }
    if (mi->extravar != 0) {
        if (rqvarinfo(ds, int(mi->extravar), &ec->freqdesc) != 0 || !ec->freqdesc) return ZRC_MISSING;
    }
    if (mi->wgtvar != 0) {  // P7
        if (rqvarinfo(ds, int(mi->wgtvar), &ec->wgtdesc) != 0 || !ec->wgtdesc) return ZRC_MISSING;
    }
    ec->nroles = 1 + ec->ncensvar + (ec->freqdesc ? 1 : 0);
    int nresp = ec->nroles + nvar + (ec->wgtdesc ? 1 : 0);
    ClassVar *resp = static_cast<ClassVar *>(zalloc(pool, zmulsize(size_t(nresp), sizeof(ClassVar)), ALLOCF_ZFILL));
    if (!resp) return zppnomem();
    int k = 0;
    resp[k++].desc = ec->timedesc;
    if (ec->censdesc) resp[k++].desc = ec->censdesc;
    if (ec->freqdesc) resp[k++].desc = ec->freqdesc;
    for (VarSource *v = mi->varhead; v; v = v->next) resp[k++].desc = v->desc;
    if (ec->wgtdesc) resp[k++].desc = ec->wgtdesc;
    ec->dctx.nresp = nresp;
    ec->dctx.resp = resp;
    ec->dctx.nused = 0;
    return ZRC_OK;
}

// P9: per stored source and CLASS variable, one warning naming the values
// longer than its levels' width, with their observations.
void zppcutwarn(ModInstance *mi, const PassCounts *pc)
{
    bool said[PASSLEV_MAX] = {};
    for (int i = 0; i < pc->nlevels; ++i) {
        const PassLevel &e = pc->levels[i];
        if (!e.cut || said[i]) continue;
        char list[400];
        int n = 0;
        for (int j = i; j < pc->nlevels; ++j) {
            const PassLevel &o = pc->levels[j];
            if (!o.cut || std::memcmp(o.source, e.source, 64) != 0) continue;
            said[j] = true;
            char one[96];
            int m = rqfmtbuf(one, int(sizeof one), "%s\"%*s\" (%d)", n ? ", " : "", zlentrim(o.value, PASSLEV_TEXT),
                             o.value, int(o.count));
            if (m < 0) continue;
            if (n + m >= int(sizeof list) - 4) {
                std::memcpy(list + n, ", ...", 5);
                n += 5;
                break;
            }
            std::memcpy(list + n, one, size_t(m));
            n += m;
        }
        rqmsgput(MSGSET_OWN, 225, zlentrim(e.source, 32), e.source, zlentrim(e.var, 32), e.var, int(e.width), n, list);
        zsevup(mi, SEV_WARN);
    }
}

// Labels, columns and the preparation of every evaluated model source (P3, P6).
int zppsources(ModInstance *mi, EvalContext *ec, int m)
{
    RqAlloc *pool = ec->pool;
    ec->srcdesc = static_cast<SourceDesc *>(zalloc(pool, zmulsize(size_t(m), sizeof(SourceDesc)), ALLOCF_ZFILL2));
    if (!ec->srcdesc) return zppnomem();
    ec->nsrc = 0;
    ec->labelmax = 0;
    for (VarSource *v = mi->varhead; v; v = v->next) {
        SourceDesc *sd = &ec->srcdesc[ec->nsrc++];
        if (v->name) {
            sd->label = zpplabel(pool, v->name, zppslen(v->name), &sd->labellen);
            if (!sd->label) return zppnomem();
            sd->name = v->name;
            sd->namelen = int16_t(zppslen(v->name));
        } else if (v->desc) {
            sd->name = v->desc->name;
            sd->namelen = v->desc->namelen;
            // A variable without a label is labelled by its name.
            bool lab = v->desc->label && v->desc->labellen > 0;
            sd->label = lab ? v->desc->label : v->desc->name;
            sd->labellen = lab ? v->desc->labellen : v->desc->namelen;
        }
        if (sd->labellen > ec->labelmax) ec->labelmax = sd->labellen;
    }
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) {
        if (ps->excluded) continue;
        SourceDesc *sd = &ec->srcdesc[ec->nsrc];
        const char *text = ps->name;
        int n = zppslen(text);
        if (!text && ps->stored) text = zstorenameget(ps->store, &n);
        if (!text) {
            text = ps->subset ? "EFFECT=" : "Model";
            n = zppslen(text);
        }
        sd->label = zpplabel(pool, text, n, &sd->labellen);
        if (!sd->label) return zppnomem();
        sd->name = ps->name ? ps->name : sd->label;
        sd->namelen = ps->name ? int16_t(n) : sd->labellen;
        if (sd->labellen > ec->labelmax) ec->labelmax = sd->labellen;
        ps->column = ec->nsrc++;
        DesignCtx *dc = ps->dctx;
        if (!dc || !dc->design) return ZRC_MISSING;
        if (!dc->obssrc) {
            dc->obssrc = static_cast<ObsSource *>(zoptblk(mi->poola, sizeof(ObsSource), ALLOCF_ZFILL));
            if (!dc->obssrc) return ZRC_NOMEM;
            dc->obssrc->alloc = zdefalloc();
        }
        if (!dc->obssrc->reader) dc->obssrc->reader = static_cast<RqReader *>(mi->fit->scoreds);
        int rc = zevalinit(dc, pool);
        if (rc == ZRC_NOMEM) return ZRC_NOMEM;
        if (rc != ZRC_OK) return ZRC_MISSING;
    }
    return ZRC_OK;
}

}  // namespace

// zpredpass: the data pass (rules P1 to P6).
//   mi     the instance: FitModel (scoring data set), frequency variable
//          number (+0x50), VarSource and PredSource lists, EvalContext.
//   model  the procedure's first MODEL statement (time variable, censoring
//          variable and censor values).
// Returns 0; 1 out of memory (505/72; also a model source without design
// columns); 9 no EvalContext, statement or data set, a role variable or a
// model source's design or estimates missing, no sources (1054/216, severity
// 4), too little usable data (P5), a utility-file failure (1054/100,
// severity 1008) or a failing data-set rewind; otherwise zpredtab's result.
int zpredpass(ModInstance *mi, RqStmt *model)
{
    EvalContext *ec = mi->ectx;
    FitModel *f = mi->fit;
    if (!ec || !ec->pool || !model || !f || !f->scoreds) return ZRC_MISSING;
    RqAlloc *pool = ec->pool;
    int nvar = 0;
    for (VarSource *v = mi->varhead; v; v = v->next) ++nvar;
    if (int rc = zpproles(mi, ec, model, nvar)) return rc;

    // 3. No sources at all.
    int nmod = 0;
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) nmod += !ps->excluded;
    const int m = nvar + nmod;
    if (mi->nvarstmt + mi->nstorestmt + mi->nsubstmt == 0 || m == 0) {
        rqmsgput(MSGSET_OWN, 216);
        zsevup(mi, SEV_WARN);
        return ZRC_MISSING;
    }

    // 4. Labels and columns.
    if (int rc = zppsources(mi, ec, m)) return rc;

    // 5. Row buffers, the estimates, and the value buffer.
    ZppPass pp{};
    if (int rc = zppopen(mi, ec, &pp)) return rc;
    PassCounts *pc = static_cast<PassCounts *>(zalloc(pool, sizeof(PassCounts), ALLOCF_ZFILL2));
    if (!pc) return zppnomem();
    pp.counts = pc;

    // 6. The per-observation file.
    EvalLayout *L = &ec->lay;
    RqUfile *of = nullptr;
    if (rqufnew(&of, &RQ_UFSPEC, 0, 0) != 0 || !of) {
        rqmsgput(MSGSET_OWN, 100);
        zsevup(mi, SEV_HOSTERR);
        return ZRC_MISSING;
    }
    L->obsfile = of;
    if (rqufseek(of, RQUF_REWRITE) != 0 || rqufseek(of, 0) != 0) {
        rqmsgput(MSGSET_OWN, 100);
        zsevup(mi, SEV_HOSTERR);
        return ZRC_MISSING;
    }
    const int w = zevorecn(m);
    L->obsreclen = 8 * m + 32;
    L->blkrecn = w;
    L->npred = m;
    double *rec = static_cast<double *>(zalloc(pool, size_t(w) * sizeof(double), ALLOCF_ZFILL2));
    if (!rec) return zppnomem();

    // 7. The pass.
    if (int32_t st = rqdsrewind(f->scoreds, DSREWIND_PASS, nullptr)) {
        if (!rqst_soft(st)) {
            rqmsgrc(0, st);
            zsevup(mi, SEV_HOSTERR);
            return ZRC_MISSING;
        }
    }
    RqReader *rd = static_cast<RqReader *>(f->scoreds);
    int64_t nw = 0;
    int32_t n218 = 0, n219 = 0;
    while (zobsread(rd)) {
        bool c218 = false, c219 = false;
        const int kept = zppobs(&pp, rec, &c218, &c219);
        if (kept < 0) return ZRC_NOMEM;  // the observation could not be read (505/72 sent)
        bool drop = kept == 0;
        n218 += c218;
        n219 += c219;
        if (drop) continue;
        rec[EVO_INDEX] = double(nw);
        if (rqufwrite(of, rec, w * int(sizeof(double))) != 0) {
            rqmsgput(MSGSET_OWN, 100);
            zsevup(mi, SEV_HOSTERR);
            return ZRC_MISSING;
        }
        ++nw;
    }

    // End of the pass: its counts for the host (P8), the values no stored
    // level can be (P9).
    if (f->counts) std::memcpy(f->counts, pc, sizeof(PassCounts));
    zppcutwarn(mi, pc);
    if (nw < 2 || pc->freqused < 2 || nw > INT32_MAX) {  // P5: the frequencies written, as counted (P8)
        rqmsgput(MSGSET_OWN, 217);
        zsevup(mi, SEV_ERROR);
        return ZRC_MISSING;
    }
    L->nobs = int32_t(nw);
    if (n218 > 0) {
        rqmsgput(MSGSET_OWN, 218, n218);
        zsevup(mi, SEV_WARN);
    }
    if (n219 > 0) {
        rqmsgput(MSGSET_OWN, 219, n219);
        zsevup(mi, SEV_WARN);
    }
    if (pc->events == 0) {  // P10
        rqmsgput(MSGSET_OWN, 226);
        zsevup(mi, SEV_ERROR);
        return ZRC_MISSING;
    }
    zfree(pool, rec);
    zppclose(&pp);
    return zpredtab(mi, ec);
}

// ------------------------------------------------------------------ the row selection

int zppopen(ModInstance *mi, EvalContext *ec, ZppPass *pp)
{
    *pp = ZppPass{};
    pp->ec = ec;
    RqAlloc *pool = ec->pool;
    for (VarSource *v = mi->varhead; v; v = v->next) ++pp->nvar;
    for (PredSource *ps = mi->srchead; ps; ps = ps->next) pp->nmod += !ps->excluded;
    const int nmod = pp->nmod;
    // Row buffers, by position in the list of evaluated model sources (P3: last first).
    pp->srcs = nmod ? static_cast<PredSource **>(zalloc(pool, size_t(nmod) * sizeof(PredSource *), ALLOCF_ZFILL2))
                    : nullptr;
    pp->rows = nmod ? static_cast<double **>(zalloc(pool, size_t(nmod) * sizeof(double *), ALLOCF_ZFILL2)) : nullptr;
    if (nmod && (!pp->srcs || !pp->rows)) {
        zppclose(pp);
        return zppnomem();
    }
    int nv = ec->dctx.nresp, q = 0, nc = 1, nt = 1;
    for (PredSource *ps = mi->srctail; ps; ps = ps->prev) {
        if (ps->excluded) continue;
        DesignCtx *dc = ps->dctx;
        int p = dc && dc->design ? dc->design->ncols : 0;
        int rc = ZRC_OK;
        if (p <= 0) rc = zppnomem();
        else if (!ps->esth || !ps->esth->data || ps->esth->count < p) rc = ZRC_MISSING;
        else if (!(pp->rows[q] = static_cast<double *>(zalloc(pool, size_t(p) * sizeof(double), ALLOCF_NOFILL2))))
            rc = zppnomem();
        if (rc != ZRC_OK) {
            zppclose(pp);
            return rc;
        }
        pp->srcs[q++] = ps;
        if (dc->nresp > nv) nv = dc->nresp;
        if (dc->design->nclass > nc) nc = dc->design->nclass;
        for (int j = 0; j < dc->design->nclass; ++j) {
            const auto *vd = dc->design->classvars[j].desc;
            if (vd && vd->type != 1 && vd->storlen > nt) nt = vd->storlen;
        }
    }
    pp->vals = static_cast<double *>(zalloc(pool, size_t(nv > 0 ? nv : 1) * sizeof(double), ALLOCF_ZFILL2));
    // The raw CLASS values of zppclsmiss, for every observation of the pass.
    pp->clsu = static_cast<double *>(zalloc(pool, zmulsize(size_t(nc), sizeof(double)), ALLOCF_ZFILL2));
    pp->clsb = static_cast<ZCharRaw *>(zalloc(pool, zmulsize(size_t(nc), sizeof(ZCharRaw)), ALLOCF_ZFILL2));
    pp->clstext = static_cast<char *>(zalloc(pool, size_t(nt), ALLOCF_ZFILL2));
    if (!pp->vals || !pp->clsu || !pp->clsb || !pp->clstext) {
        zppclose(pp);
        return zppnomem();
    }
    return ZRC_OK;
}

void zppclose(ZppPass *pp)
{
    if (!pp->ec) return;
    RqAlloc *pool = pp->ec->pool;
    zfree(pool, pp->vals);
    zfree(pool, pp->clsu);
    zfree(pool, pp->clsb);
    zfree(pool, pp->clstext);
    for (int k = 0; pp->rows && k < pp->nmod; ++k) zfree(pool, pp->rows[k]);
    zfree(pool, pp->rows);
    zfree(pool, pp->srcs);
    *pp = ZppPass{};
}

// Whether the CLASS value of variable k of a source's design context is
// missing, read again raw (a missing number, a blank text), as the level
// pass tells a missing value; into the pass's buffers (zppopen). 1 missing,
// 0 not, -1 the observation could not be read again (zfetchlost).
static int zppclsmiss(ZppPass *pp, DesignCtx *dc, int k)
{
    ModelDesign *md = dc->design;
    const ClassVar *cv = &md->classvars[k];
    if (!cv->desc) return 0;
    double *u = pp->clsu;
    ZCharRaw *b = pp->clsb;
    std::memset(static_cast<void *>(b), 0, size_t(md->nclass) * sizeof(ZCharRaw));
    int iu = 0, ib = 0, at = -1;
    for (int j = 0; j < md->nclass; ++j) {
        const ClassVar *c = &md->classvars[j];
        if (!c->desc) continue;
        if (c->desc->type == 1) {
            if (j == k) at = iu;
            ++iu;
        } else {
            if (j == k) {
                at = ib;
                b[ib].len = c->desc->storlen;
                b[ib].buf = pp->clstext;
                std::memset(pp->clstext, 0, size_t(c->desc->storlen > 0 ? c->desc->storlen : 1));
            }
            ++ib;
        }
    }
    DcFetchFn fetch = dc->fetch ? zmethod<DcFetchFn>(dc->fetch) : &zfetch;
    fetch(dc, "ub", u, b);
    if (zfetchlost(dc, dc->fetchfmt ? 1 : 0)) return -1;
    if (cv->desc->type == 1) return at >= 0 && zismiss(u[at]) ? 1 : 0;
    return at >= 0 && zlentrim(b[at].buf, b[at].len) == 0 ? 1 : 0;
}

// A field of the counts: text (n bytes) blank-padded to w bytes, cut there.
static void zppfield(char *f, int w, const char *text, int n)
{
    std::memset(f, ' ', size_t(w));
    if (text && n > 0) std::memcpy(f, text, size_t(n < w ? n : w));
}

// A stored source's CLASS value that is none of its levels: counted under
// the value (the first PASSLEV_MAX values get an entry each).
static void zppnewlevel(PassCounts *pc, PredSource *ps, const ClassVar *cv, char *text)
{
    PassLevel e;
    int n = 0;
    const char *sn = zstorenameget(ps->store, &n);
    zppfield(e.source, 32, sn, n);
    zppfield(e.var, 32, cv->desc ? cv->desc->name : nullptr, cv->desc ? cv->desc->namelen : 0);
    zppfield(e.value, PASSLEV_TEXT, text, zfmtslot(cv));
    e.cut = zfmtcut(cv, text);
    e.width = cv->dispw;
    for (int i = 0; i < pc->nlevels; ++i) {
        PassLevel &o = pc->levels[i];
        if (std::memcmp(o.source, e.source, 32 + 32 + PASSLEV_TEXT) == 0) {
            ++o.count;
            return;
        }
    }
    if (pc->nlevels >= PASSLEV_MAX) {
        ++pc->levelsmore;
        return;
    }
    e.count = 1;
    pc->levels[pc->nlevels++] = e;
}

// P2: the status of a censoring value.
static double zppstatus(const EvalContext *ec, double cv)
{
    bool cens = false;
    for (int i = 0; ec->ncensvar && i < ec->ncensval; ++i) cens = cens || cv == ec->censvals[i];
    return cens ? 0.0 : 1.0;
}

int zppobs(ZppPass *pp, double *rec, bool *pc218, bool *pc219)
{
    EvalContext *ec = pp->ec;
    double *vals = pp->vals;
    const int nvar = pp->nvar, nmod = pp->nmod;
    const int icens = 1, ifreq = 1 + ec->ncensvar, ivar = ec->nroles;
    PassCounts *pc = pp->counts;
    int why = -1;  // the first reason it is left out (PASSDROP)
    auto because = [&why](int r) {
        if (why < 0) why = r;
    };
    // P1: the role values and the data-variable predictors.
    int st = zobsstat(&ec->dctx, vals, nullptr, nullptr);
    if (zfetchlost(&ec->dctx, 1)) return -1;  // zobsstat fetches formatted values
    const double t = vals[0];
    const double cv = ec->ncensvar ? vals[icens] : 0.0;
    const double fv = ec->freqdesc ? vals[ifreq] : 1.0;
    bool drop = (st & ~OBS_ROLEMISS) != 0, c218 = false, c219 = false;
    if (!std::isfinite(t) || t < 0) {
        drop = true;
        c219 = true;
        because(std::isnan(t) ? PASSDROP_TIMEMISS : PASSDROP_TIMEBAD);
    }
    if (ec->ncensvar && std::isnan(cv)) {
        drop = true;
        c219 = true;
        because(PASSDROP_CENSMISS);
    }
    if (std::isnan(fv) || fv < 0) {
        drop = true;
        because(PASSDROP_FREQLOW);
    } else if (fv > FREQ_MAX) {
        drop = true;
        c219 = true;
        because(PASSDROP_FREQBIG);
    }
    for (int i = 0; i < nvar; ++i)
        if (!std::isfinite(vals[ivar + i])) {
            drop = true;
            c218 = true;
            because(PASSDROP_VARMISS);
        }
    if (!drop) {
        rec[EVO_TIME] = t;
        rec[EVO_STATUS] = zppstatus(ec, cv);
        rec[EVO_FREQ] = std::trunc(fv);  // P2
        for (int i = 0; i < nvar; ++i) rec[EVO_PRED + i] = vals[ivar + i];
        pp->wgt = ec->wgtdesc ? vals[ivar + nvar] : 1.0;  // P7
        // P3: every evaluated model source, the last first.
        for (int k = 0; k < nmod && !c218; ++k) {
            PredSource *ps = pp->srcs[k];
            DesignCtx *dc = ps->dctx;
            int s2 = zobsstat(dc, vals, nullptr, nullptr);
            if (zfetchlost(dc, 1)) return -1;
            if (s2 & (OBS_UNUSABLE | OBS_NEWLEVEL)) {
                drop = true;
                c218 = !ps->main;
                if (pc && why < 0) {
                    // Why: a continuous value, a CLASS value missing, a
                    // stored model's CLASS value that is none of its levels.
                    int r = (s2 & OBS_CONTMISS) ? PASSDROP_COVMISS : PASSDROP_OTHER;
                    const ModelDesign *md = dc->design;
                    for (int j = 0; r == PASSDROP_OTHER && (s2 & OBS_NEWLEVEL) && j < md->nclass; ++j) {
                        const ClassVar *c = &md->classvars[j];
                        if (!c->desc || dc->levidx[j] >= 0) continue;
                        const int miss = zppclsmiss(pp, dc, j);
                        if (miss < 0) return -1;
                        if (miss) r = PASSDROP_CLSMISS;
                        else if (ps->stored) {
                            r = PASSDROP_NEWLEVEL;
                            zppnewlevel(pc, ps, c, dc->fmtvals[j]);
                        }
                    }
                    because(r);
                }
                continue;
            }
            if (drop && ps->main) continue;  // only counting is left, and the main model never counts
            zdesrow(dc, dc->contvals, dc->levidx, pp->rows[k]);
            const double *est = ps->esth->data;
            double lp = 0;
            for (int j = 0; j < dc->design->ncols; ++j) lp += pp->rows[k][j] * est[j];
            if (!std::isfinite(lp)) {
                drop = true;
                c218 = true;
                because(PASSDROP_LPBAD);
                continue;
            }
            rec[EVO_PRED + ps->column] = ps->type == SRC_TORVEXA ? -lp : lp;
        }
    }
    if (pc) {
        ++pc->read;
        if (drop) ++pc->drop[why < 0 ? PASSDROP_OTHER : why];
        else if (rec[EVO_FREQ] < 1) ++pc->drop[PASSDROP_FREQLOW];  // written, with frequency 0
        else {
            const double f = rec[EVO_FREQ];
            ++pc->used;
            pc->freqused += f;
            (rec[EVO_STATUS] != 0 ? pc->events : pc->censored) += f;
        }
    }
    *pc218 = c218;
    *pc219 = c219;
    return drop ? 0 : 1;
}

int zppfitobs(ZppPass *pp, const char *want, double *rec)
{
    EvalContext *ec = pp->ec;
    double *vals = pp->vals;
    // The role values again: a source's status may have used the buffer.
    zobsstat(&ec->dctx, vals, nullptr, nullptr);
    if (zfetchlost(&ec->dctx, 1)) return -1;
    const double t = vals[0];
    const double cv = ec->ncensvar ? vals[1] : 0.0;
    const double fv = ec->freqdesc ? vals[1 + ec->ncensvar] : 1.0;
    if (!std::isfinite(t) || t < 0 || (ec->ncensvar && std::isnan(cv)) || std::isnan(fv) || fv < 0 || fv > FREQ_MAX)
        return 0;
    rec[EVO_TIME] = t;
    rec[EVO_STATUS] = zppstatus(ec, cv);
    rec[EVO_FREQ] = std::trunc(fv);
    pp->wgt = ec->wgtdesc ? vals[ec->nroles + pp->nvar] : 1.0;
    for (int k = 0; k < pp->nmod; ++k) {
        if (!want[k]) continue;
        DesignCtx *dc = pp->srcs[k]->dctx;
        const int st = zobsstat(dc, vals, nullptr, nullptr);
        if (zfetchlost(dc, 1)) return -1;
        if (st & (OBS_UNUSABLE | OBS_NEWLEVEL)) return 0;
        zdesrow(dc, dc->contvals, dc->levidx, pp->rows[k]);
        const double *est = pp->srcs[k]->esth->data;
        double lp = 0;
        for (int j = 0; j < dc->design->ncols; ++j) lp += pp->rows[k][j] * est[j];
        if (!std::isfinite(lp)) return 0;
    }
    return 1;
}
