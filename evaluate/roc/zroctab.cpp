// ROC curves: the "ROCCurve" table (one time, or a panel of times), the
// ROC-point data set and the output data-set pieces it shares with the AUC
// data set. Points are read from the CurvePt points of every LevelNode, at
// the time positions k = 0 .. nreq - 1 of the requested-time tree.
//
// Edge behaviours:
//   C1 a cutoff is a distinct value of the column; the curve's corners
//      (0, 0) and (1, 1) are not rows; at the largest value TP is 0.
//   C2 a missing specificity gives a missing FN (no arithmetic on it); a
//      missing sensitivity a missing TP; the table shows ".", the data set
//      writes a missing value.
//   C3 form 0's Source is "%*s " (the name and one blank, up to 33 bytes)
//      into a 34-byte buffer written with rqfmtbuf; the cell is declared
//      labelmax wide. The At buffers hold Wt characters (at least 5).
//   C4 a time listed twice in the request is one position (the driver keeps
//      one node), so the outputs equal those of a request listing it once.
#include "evaluate/roc/zroctab.h"
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zmem.h"
#include "base/zsort.h"
#include "base/znumutil.h"
#include "base/ztext.h"
#include "evaluate/roc/zrocout.h"
#include "run/zout.h"

namespace {

bool zmiss(double x) { return std::isnan(x); }

// FN from a specificity, missing when the specificity is (C2).
double zrocfn(double spcf) { return zmiss(spcf) ? zmissval() : 1.0 - spcf; }

// "%g" of t, blank-padded to w characters, into b (w + 1 bytes).
void zrocattxt(char *b, int w, double t)
{
    std::memset(b, ' ', size_t(w));
    int n = rqfmtbuf(b, w + 1, "%g", t);
    if (n >= 0 && n < w) b[n] = ' ';
    b[w] = 0;
}

// The CurvePt array of a LevelNode (null without one).
const CurvePt *zrocpts(const LevelNode *ln) { return static_cast<const CurvePt *>(ln->points); }

}  // namespace

double *zroctimes(RocState *rs)
{
    RqAvlTree *rt = rs->reqtree;
    if (!rt || rs->nreq <= 0) return nullptr;
    auto *t = static_cast<double *>(zoptblk(rs->pool, zmulsize(size_t(rs->nreq), sizeof(double)), ALLOCF_NOFILL2));
    if (!t) return nullptr;
    int32_t k = 0;
    for (void *n = rt->first(&rt->root); n && k < rs->nreq; n = rt->next(n)) t[k++] = static_cast<TimeNode *>(n)->time;
    for (; k < rs->nreq; ++k) t[k] = zmissval();
    return t;
}

int zroctimew(const double *times, int32_t n)
{
    int w = 5;
    for (int32_t k = 0; k < n; ++k) {
        char b[64];
        int l = rqfmtbuf(b, int(sizeof b), "%g", times[k]);
        if (l > w) w = l;
    }
    return w;
}

namespace {

// zroctab's checks of its inputs: its result (1, or 0 when no table is
// written), or -1 when the table is to be written.
int zroctabok(ModInstance *mi, RocState *rs, int form, int32_t first, int32_t last)
{
    EvalContext *ec = mi->ectx;
    if (!ec || !rs->leveltrees || !rs->reqtree || rs->nsrc <= 0) return 1;
    const bool panel = form == ROCTAB_PANEL;
    const int32_t k0 = panel ? first - 1 : first, k1 = panel ? last : first + 1;   // positions k0 .. k1 - 1
    if (k0 < 0 || k1 <= k0 || k1 > rs->nreq) return 1;
    if (mi->notables) return 0;
    OutTable *ot = ec->out;
    if (!ot || !ot->parent || !ot->outpath) return 0;
    return -1;
}

}  // namespace

int zroctab(ModInstance *mi, RocState *rs, int form, int32_t first, int32_t last, RqStr *title)
{
    if (int rc = zroctabok(mi, rs, form, first, last); rc >= 0) return rc;
    double *times = zroctimes(rs);
    if (!times) return 1;
    const int rc = zroctabt(mi, rs, form, first, last, title, times, zroctimew(times, rs->nreq));
    zfree(rs->pool, times);
    return rc;
}

int zroctabt(ModInstance *mi, RocState *rs, int form, int32_t first, int32_t last, RqStr *title, const double *times,
             int wt)
{
    if (int rc = zroctabok(mi, rs, form, first, last); rc >= 0) return rc;
    EvalContext *ec = mi->ectx;
    OutTable *ot = ec->out;
    const bool panel = form == ROCTAB_PANEL;
    const int32_t k0 = panel ? first - 1 : first, k1 = panel ? last : first + 1;   // positions k0 .. k1 - 1
    const int32_t nq = k1 - k0;
    // Cells: one double pair and one At buffer per time of the table.
    auto *num = static_cast<double *>(zoptblk(rs->pool, zmulsize(2 * size_t(nq), sizeof(double)), ALLOCF_ZFILL2));
    auto *at = static_cast<char *>(zoptblk(rs->pool, zmulsize(size_t(nq), size_t(wt) + 1), ALLOCF_ZFILL2));
    if (!num || !at) {
        zfree(rs->pool, num);
        return 1;
    }
    char src[ROC_LABELW + 2];   // C3: up to 33 bytes and the terminator
    std::memset(src, ' ', sizeof src);
    int32_t id = 0;
    double cut = 0.0;
    int l;
    const char *t;
    zotbegin(ot, title, nullptr, 0, "ROCCurve");
    zotcolc(ot, zrocsrcw(ec), src, RMSG_SOURCE, "Source", nullptr);
    zotcolf(ot, &id, RMSG_SRCID, "ID", 4);
    t = zrocmsgtext(RMSG_CUTOFF, &l);
    zotcolnt(ot, &cut, t ? t : "", l, "Cutoff", "Cutoff");
    for (int32_t q = 0; q < nq; ++q) {
        double *fn = &num[2 * q], *tp = &num[2 * q + 1];
        char *ab = at + size_t(q) * (size_t(wt) + 1);
        if (!panel) {
            t = zrocmsgtext(RMSG_AT, &l);
            zotcolct(ot, wt, ab, t ? t : "", l, "At", "At");
            t = zrocmsgtext(RMSG_FN, &l);
            zotcolnt(ot, fn, t ? t : "", l, "FN", "FN");
            t = zrocmsgtext(RMSG_TP, &l);
            zotcolnt(ot, tp, t ? t : "", l, "TP", "TP");
        } else {
            const int j = q + 1;
            t = zrocmsgtext(RMSG_FN, &l);
            zotcolnh(ot, fn, rqstrnew(t ? t : "", l), rqstrfmt("FN%d", -1, j), rqstrnew("FN", 2));
            t = zrocmsgtext(RMSG_TP, &l);
            zotcolnh(ot, tp, rqstrnew(t ? t : "", l), rqstrfmt("TP%d", -1, j), rqstrnew("TP", 2));
            t = zrocmsgtext(RMSG_AT, &l);
            zotcolch(ot, wt, ab, rqstrnew(t ? t : "", l), rqstrfmt("At%d", -1, j), rqstrnew("At", 2));
        }
        zrocattxt(ab, wt, times[k0 + q]);
    }
    zotcolend(ot);
    zottmplx(ot, nullptr, rqstrfmt("%k.%k", -1, ot->outpath, rqstrnew("ROCCurve", 8)), 1);
    for (int32_t i = 0; i < rs->nsrc; ++i) {
        int len;
        const char *name = zrocsrcname(ec, i, &len);
        std::memset(src, ' ', sizeof src);
        if (panel) {
            zcpyfld(name, len, src, ROC_LABELW);
        } else {
            int n = rqfmtbuf(src, int(sizeof src), "%*s ", len, name ? name : "");
            if (n >= 0 && n < int(sizeof src)) src[n] = ' ';
        }
        id = i + 1;
        RqAvlTree *lt = rs->leveltrees[i];
        for (auto *ln = static_cast<LevelNode *>(lt->first(&lt->root)); ln; ln = static_cast<LevelNode *>(lt->next(ln))) {
            const CurvePt *pts = zrocpts(ln);
            cut = ln->key;
            for (int32_t q = 0; q < nq; ++q) {
                if (pts) {
                    num[2 * q] = zrocfn(pts[k0 + q].spcf);
                    num[2 * q + 1] = pts[k0 + q].sens;
                } else {
                    num[2 * q] = num[2 * q + 1] = zmissval();
                }
            }
            zotrow(ot);
        }
    }
    zotend(ot);
    zfree(rs->pool, at);
    zfree(rs->pool, num);
    return 0;
}

// ------------------------------------------------------------------ output data sets

RqOutDs *zrocdsnew(ModInstance *mi, void *outds, int nvars)
{
    void *in = mi->fit ? mi->fit->scoreds : nullptr;
    int32_t nby = 0;
    const int32_t *bynums = nullptr;
    if (!in || rqbyinfo(in, &nby, &bynums, nullptr, nullptr, nullptr, nullptr, nullptr) != 0 || nby < 0 || !bynums)
        nby = 0;
    RqOutDs *ds = rqdsnew(outds, nvars + nby, 32);
    if (ds && nby > 0)
        if (int32_t st = zcopyvars(ds, in, bynums, nby, 0)) rqmsgrc(0, st);
    return ds;
}

int zrocdsvar(RqOutDs *ds, RqVarDesc *d, const char *name, const char *label, int lablen, int type, int len, void *cell)
{
    rqvardefinit(d);
    d->name = name;
    d->namelen = int16_t(std::strlen(name));
    d->label = label;
    d->labellen = int16_t(label ? lablen : 0);
    d->type = uint8_t(type);
    d->storlen = len;
    d->displen = type == 2 ? len : 0;
    return rqdsaddvar(ds, d, cell);
}

int zrocdstime(RqOutDs *ds, RqVarDesc *d, const EvalContext *ec, double *cell)
{
    rqvardefinit(d);
    if (ec->timedesc) {
        d->name = ec->timedesc->name;
        d->namelen = ec->timedesc->namelen;
        d->label = ec->timedesc->label;
        d->labellen = ec->timedesc->labellen;
        d->fmtw = ec->timedesc->fmtw;
        d->fmtd = ec->timedesc->fmtd;
    } else {
        d->name = "Time";
        d->namelen = 4;
    }
    d->type = 1;
    d->storlen = 8;
    return rqdsaddvar(ds, d, cell);
}

void zrocdsemit(RqOutDs *ds, void *outds)
{
    if (ds->write) ds->write(ds);
    else rqdsput(ds);
    auto *target = static_cast<RqReader *>(outds);
    if (!target) return;
    RqObsReq req;
    std::memset(&req, 0, sizeof req);
    req.reader = target;
    int32_t st = target->ops && target->ops->next ? target->ops->next(&req) : 0;
    target->status = st;
    if (st != 0 || (target->flags & RDF_ALLSTATUS)) rqrdstatus(&req, st, RDSTAT_WRITE);
}

namespace {

// The ROC-point data set's value cells (pool A, as long as the instance
// keeps the data set).
struct RocDsCells {
    double time, id;
    char source[ROC_LABELW];
    double cutoff, spcf, sens;
    RqVarDesc desc[6];
};

RocDsCells *zrocdsmake(ModInstance *mi, RocState *rs, EvalContext *ec)
{
    auto *c = static_cast<RocDsCells *>(zoptblk(mi->poola, sizeof(RocDsCells), ALLOCF_ZFILL));
    if (!c) return nullptr;
    RqOutDs *ds = zrocdsnew(mi, rs->outds, 6);
    if (!ds) {
        zfree(mi->poola, c);
        return nullptr;
    }
    int l;
    const char *t;
    zrocdstime(ds, &c->desc[0], ec, &c->time);
    t = zrocmsgtext(RMSG_SRCID, &l);
    zrocdsvar(ds, &c->desc[1], "_ID_", t, l, 1, 8, &c->id);
    t = zrocmsgtext(RMSG_SOURCE, &l);
    zrocdsvar(ds, &c->desc[2], "_Source_", t, l, 2, ROC_LABELW, c->source);
    t = zrocmsgtext(RMSG_CUTOFF, &l);
    zrocdsvar(ds, &c->desc[3], "_Cutoff_", t, l, 1, 8, &c->cutoff);
    t = zrocmsgtext(RMSG_SPEC, &l);
    zrocdsvar(ds, &c->desc[4], "_Specificity_", t, l, 1, 8, &c->spcf);
    t = zrocmsgtext(RMSG_TP, &l);
    zrocdsvar(ds, &c->desc[5], "_Sensitivity_", t, l, 1, 8, &c->sens);
    rqdsnewend(ds);
    ds->modword = c;
    mi->rocds = ds;
    return c;
}

}  // namespace

int zrocds(ModInstance *mi, RocState *rs)
{
    EvalContext *ec = mi->ectx;
    if (!ec || !rs->leveltrees || !rs->reqtree || rs->nsrc <= 0 || !rs->outds || rs->nreq <= 0) return 0;
    if (!mi->rocds && !zrocdsmake(mi, rs, ec)) return ZRC_NOMEM;
    auto *c = static_cast<RocDsCells *>(mi->rocds->modword);
    if (!c) return ZRC_NOMEM;
    double *times = zroctimes(rs);
    if (!times) return ZRC_NOMEM;
    for (int32_t k = 0; k < rs->nreq; ++k) {
        for (int32_t i = 0; i < rs->nsrc; ++i) {
            int len;
            const char *name = zrocsrcname(ec, i, &len);
            RqAvlTree *lt = rs->leveltrees[i];
            for (auto *ln = static_cast<LevelNode *>(lt->first(&lt->root)); ln; ln = static_cast<LevelNode *>(lt->next(ln))) {
                const CurvePt *pts = zrocpts(ln);
                c->time = times[k];
                c->id = i + 1;
                zcpyfld(name, len, c->source, ROC_LABELW);
                c->cutoff = ln->key;
                c->spcf = pts ? pts[k].spcf : zmissval();
                c->sens = pts ? pts[k].sens : zmissval();
                zrocdsemit(mi->rocds, rs->outds);
            }
        }
    }
    zfree(rs->pool, times);
    return 0;
}

// ------------------------------------------------------------------ the plots

namespace {

// A {311 name, 287 value} pair at list[*n].
void zrocdv(RqAttr *list, int *n, RqStr *name, RqAttr value)
{
    list[(*n)++] = rqa_str(RQA_ATTRNAME, name);
    value.num = RQA_VALUE;
    list[(*n)++] = value;
}

RqStr *zroctext(const char *t) { return rqstrnew(t, int(std::strlen(t))); }

// The first five attributes of a render (method 2826): 138 the object name,
// 296 the graph label, 310 the subtitle, 339 the template path, 2829 the
// OutTable's graph handle. Returns 5.
int zrochead(RqAttr *a, const char *name, RqStr *label, RqStr *sub, RqStr *path, OutTable *ot)
{
    a[0] = rqa_str(RQA_NAME, zroctext(name));
    a[1] = rqa_str(RQA_LABEL, label);
    a[2] = rqa_str(RQA_TABLABEL, sub);
    a[3] = rqa_str(RQA_TMPLCOL, path);
    a[4] = rqa_target(RQA_GRAPHOUT, &ot->graph);
    return 5;
}

// "%k = %g" of the time variable's name and t.
RqStr *zrocattime(const EvalContext *ec, double t)
{
    int l;
    const char *nm = zroctimename(ec, &l);
    return rqstrfmt("%k = %g", -1, rqstrnew(nm, l), t);
}

// Panel form: panels of g = rows x columns times (1 x 1 for one time, 2 x 1
// for two, else 2 x 3), each a "ROCCurve" table of form 2 and a render.
int zrocpanels(ModInstance *mi, RocState *rs, EvalContext *ec, OutTable *ot, RqStr *title, const double *times,
               int wt, RqAttr *list)
{
    const int32_t nreq = rs->nreq;
    const int32_t rows = nreq == 1 ? 1 : 2, cols = nreq <= 2 ? 1 : 3, g = rows * cols;
    RqStr *path = rqstrfmt("%k.%k", -1, ot->outpath, zroctext(rs->panel2 ? "Graphics.ROCPanel2" : "Graphics.ROCPanel"));
    RqStr *glabel = rqstrmsg(MSGSET_OWN, RMSG_ROCGRAPH);
    const bool one = nreq <= g;
    int nd = 0;
    for (int32_t n = 0, p = 1; n < nreq; n += g, ++p) {
        const int32_t last = n + g < nreq ? n + g : nreq;
        // The first panel makes the entries; later panels overwrite the
        // values of their own times and keep the first panel's length.
        for (int32_t k = n; k < last; ++k) {
            const int q = k - n + 1;
            if (n == 0) zrocdv(list, &nd, rqstrfmt("_AtTime%d", -1, q), rqa_str(RQA_VALUE, zrocattime(ec, times[k])));
            else list[2 * (q - 1) + 1] = rqa_str(RQA_VALUE, zrocattime(ec, times[k]));
        }
        RqStr *ttitle, *sub;
        if (one) {
            ttitle = rqstrfmt("%k", -1, title);
            sub = rqstrmsg(MSGSET_OWN, RMSG_ROCSUB);
        } else {
            RqStr *pm = rqstrmsgf(MSGSET_OWN, RMSG_PANEL, int(p));
            ttitle = rqstrfmt("%k: %k", -1, title, pm);
            sub = rqstrfmt("%k: %k", -1, rqstrmsg(MSGSET_OWN, RMSG_ROCSUB), pm);
        }
        if (zroctabt(mi, rs, ROCTAB_PANEL, n + 1, last, ttitle, times, wt) != 0) return ZRC_NOMEM;
        RqAttr a[20];
        int na = zrochead(a, "ROCPanel", glabel, sub, path, ot);
        zrocdv(a, &na, zroctext("_nRows"), rqa_int(RQA_VALUE, rows));
        zrocdv(a, &na, zroctext("_nColumns"), rqa_int(RQA_VALUE, cols));
        zrocdv(a, &na, zroctext("_nplots"), rqa_int(RQA_VALUE, nreq));
        zrocdv(a, &na, zroctext("_MultiCurves"), rqa_int(RQA_VALUE, rs->nsrc > 1 ? 1 : 0));
        zrocdv(a, &na, zroctext("_PanelNum"), rqa_int(RQA_VALUE, p - 1));
        zrocdv(a, &na, zroctext("_MainTitle"), rqa_str(RQA_VALUE, title));
        zrocdv(a, &na, zroctext("_curveLegend"), rqa_str(RQA_VALUE, zroctext("")));
        a[na++] = rqa_list(RQA_DYNVARS, list, nd);
        int32_t st = zobjcall(ot->parent, nullptr, RQOM_RENDER, na, a);
        if (st < 0) zoutrc(st);
    }
    return 0;
}

// One plot per time, inside one titled group: per time a "ROCCurve" table
// of form 0 and a render with the AUC of every column in the inset.
int zrocpertime(ModInstance *mi, RocState *rs, EvalContext *ec, OutTable *ot, RqStr *title, const double *times,
                int wt, RqAttr *list)
{
    RqStr *path = rqstrfmt("%k.%k", -1, ot->outpath, zroctext("Graphics.ROCPlot"));
    RqStr *glabel = rqstrmsg(MSGSET_OWN, RMSG_ROCGRAPH);
    int nd = 0;
    zrocdv(list, &nd, rqstrfmt("_INSET%d", -1, 1), rqa_byte(RQA_VALUE, 1));
    zrocdv(list, &nd, rqstrfmt("_I%d_VALIGN", -1, 1), rqa_str(RQA_VALUE, zroctext("BOTTOM")));
    zrocdv(list, &nd, rqstrfmt("_I%d_HALIGN", -1, 1), rqa_str(RQA_VALUE, zroctext("RIGHT")));
    zrocdv(list, &nd, rqstrfmt("_I%d_HEADER", -1, 1), rqa_str(RQA_VALUE, zroctext("AUC")));
    RqAttr g[5] = {rqa_obj(RQA_NEWOBJ, nullptr), rqa_str(RQA_NAME, zroctext("ROCPlot")), rqa_str(RQA_LABEL, glabel),
                   rqa_byte(RQA_GROUPTOC, 0), rqa_byte(RQA_GROUPNEST, 0)};
    int32_t st = zobjcall(ot->parent, nullptr, RQOM_GROUP, 5, g);
    if (st < 0) zoutrc(st);
    RqAvlTree *rt = rs->reqtree;
    int32_t k = 0;
    for (void *nd0 = rt->first(&rt->root); nd0 && k < rs->nreq; nd0 = rt->next(nd0), ++k) {
        auto *tn = static_cast<TimeNode *>(nd0);
        RqStr *d = zrocattime(ec, times[k]);
        RqStr *main = rqstrfmt("%k at %k", -1, title, d);
        for (int32_t i = 0; i < rs->nsrc; ++i) {
            const int j = i + 1, at = 8 + 4 * i;
            if (k == 0) {
                zrocdv(list, &nd, rqstrfmt("_LABEL%d", -1, j), rqa_int(RQA_VALUE, 0));
                zrocdv(list, &nd, rqstrfmt("_VALUE%d", -1, j), rqa_int(RQA_VALUE, 0));
            }
            int len;
            const char *name = zrocsrcname(ec, i, &len);
            const double auc = tn->cells ? static_cast<const AucCell *>(tn->cells)[i].est : zmissval();
            list[at + 1] = rqa_str(RQA_VALUE, rqstrnew(name ? name : "", len));
            list[at + 3] = rqa_str(RQA_VALUE, rqstrfmt("%6.4g", -1, auc));
        }
        if (zroctabt(mi, rs, ROCTAB_ONE, k, k, nullptr, times, wt) != 0) return ZRC_NOMEM;
        RqAttr a[16];
        int na = zrochead(a, "ROCPlot", glabel, d, path, ot);
        zrocdv(a, &na, zroctext("_MultiCurves"), rqa_int(RQA_VALUE, rs->nsrc > 1 ? 1 : 0));
        zrocdv(a, &na, zroctext("_MainTitle"), rqa_str(RQA_VALUE, main));
        zrocdv(a, &na, zroctext("_yName"), rqa_str(RQA_VALUE, rqstrmsg(MSGSET_OWN, RMSG_TP)));
        zrocdv(a, &na, zroctext("_xName"), rqa_str(RQA_VALUE, rqstrmsg(MSGSET_OWN, RMSG_FN)));
        zrocdv(a, &na, zroctext("_curveLegend"), rqa_str(RQA_VALUE, zroctext("")));
        a[na++] = rqa_list(RQA_DYNVARS, list, nd);
        st = zobjcall(ot->parent, nullptr, RQOM_RENDER, na, a);
        if (st < 0) zoutrc(st);
    }
    return 0;
}

}  // namespace

int zrocplot(ModInstance *mi, RocState *rs)
{
    EvalContext *ec = mi->ectx;
    if (mi->nooutput || !ec || rs->nreq <= 0 || rs->nsrc <= 0 || !rs->reqtree || !rs->leveltrees) return 0;
    OutTable *ot = ec->out;
    if (!ot || !ot->parent || !ot->outpath) return 0;
    RqStr *title = rqstrfmt("%k %k", -1, rqstrmsg(MSGSET_OWN, RMSG_ROCTTL),
                            rqstrmsg(MSGSET_OWN, rs->nsrc > 1 ? RMSG_CURVES : RMSG_CURVE1));
    const size_t nlist = rs->panels ? 12 : 4 * size_t(rs->nsrc) + 10;
    auto *list = static_cast<RqAttr *>(zoptblk(rs->pool, zmulsize(nlist, sizeof(RqAttr)), ALLOCF_ZFILL2));
    double *times = list ? zroctimes(rs) : nullptr;
    int rc = ZRC_NOMEM;  // 505/72 sent where the block could not be had
    // The times and their width once for every table (each table making
    // them again made the plots quadratic in the times).
    const int wt = times ? zroctimew(times, rs->nreq) : 0;
    if (list && times) rc = rs->panels ? zrocpanels(mi, rs, ec, ot, title, times, wt, list)
                                       : zrocpertime(mi, rs, ec, ot, title, times, wt, list);
    zfree(rs->pool, times);
    zfree(rs->pool, list);
    return rc;
}
