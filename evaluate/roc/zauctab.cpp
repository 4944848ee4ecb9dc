// The AUC outputs: the "AUC" and "AUCDiff" tables, the AUC output data set
// and the AUC plot (graph template "Graphics.AUCPlot"). All walk the time
// points of the request (the requested-time tree, else the TimeNode tree)
// and skip nodes without cells.
//
// Edge behaviours:
//   O1 a missing estimate is written as a row of the tables; it and an
//      estimate of 0 or below never reach the data set.
//   O2 "AUC" and the data set clip the limits to [0, 1]; "AUCDiff" does not.
//   O3 the limits exist only for the IPCW codes with limits; a missing
//      standard error makes both limits missing.
//   O4 the data set is made by the first request that needs it, with that
//      request's variables; later requests and runs append to it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqdata.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "base/ztext.h"
#include "evaluate/roc/zroc.h"
#include "evaluate/roc/zrocout.h"
#include "evaluate/roc/zroctab.h"
#include "run/zout.h"

namespace {

bool zmiss(double x) { return std::isnan(x); }

// Limits of an estimate: clipped to [0, 1] for AUCs, not for differences.
void zlimits(const RocState *rs, bool lim, double est, double se, bool clip, double *up, double *lo)
{
    if (lim && !zmiss(est) && !zmiss(se) && !zmiss(rs->z)) {
        *up = est + rs->z * se;
        *lo = est - rs->z * se;
        if (clip) {
            *up = std::min(1.0, *up);
            *lo = std::max(0.0, *lo);
        }
    } else {
        *up = zmissval();
        *lo = zmissval();
    }
}

RqStr *zaucpath(OutTable *ot) { return rqstrfmt("%k.%k", -1, ot->outpath, rqstrnew("AUC", 3)); }

// The "alpha" attribute: (1 - alpha) x 100 as "%g".
void zalphattr(OutTable *ot, const RocState *rs)
{
    char b[64];
    if (rqfmtbuf(b, int(sizeof b), "%g", (1.0 - rs->alpha) * 100.0) >= 0) zotattrs(ot, "alpha", rqstrnew(b, int(std::strlen(b))));
}

// The title of the differences: 1054/119 with the text of 1054/123.
RqStr *zdifftitle()
{
    int l;
    const char *t = zrocmsgtext(RMSG_AUCTTL, &l);
    return rqstrmsgf(MSGSET_OWN, RMSG_DIFFTTL, l, t ? t : "");
}

bool zauclim(const RocState *rs) { return rs->limits && rs->code == ROCE_AUC_IPCW; }
bool zdifflim(const RocState *rs) { return rs->limits && rs->code == ROCE_DIFF_IPCW; }

}  // namespace

int zauctab(ModInstance *mi, RocState *rs)
{
    EvalContext *ec = mi->ectx;
    RqAvlTree *tt = zrocpoints(rs);
    if (!ec || !tt || rs->nsrc <= 0) return 1;
    if (mi->notables) return 0;
    OutTable *ot = ec->out;
    if (!ot || !ot->parent || !ot->outpath) return 0;
    const bool lim = zauclim(rs);
    double est = 0, time = 0, se = 0, up = 0, lo = 0;
    int32_t id = 0;
    char src[ROC_LABELW + 1];
    std::memset(src, ' ', sizeof src);
    int tlen;
    const char *tlab = zroctimelabel(ec, &tlen);
    zotbegin(ot, rqstrmsg(MSGSET_OWN, RMSG_AUCTTL), nullptr, 0, "AUC");
    zotlabel(ot, rqstrmsg(MSGSET_OWN, RMSG_AUCLABEL));
    if (lim) zalphattr(ot, rs);
    zotcoln(ot, &est, RMSG_AUC, "Estimate");
    zotcolnt(ot, &time, tlab, tlen, "Time", "Time");
    if (lim) {
        zotcoln(ot, &se, RMSG_STDERR, "StdErr");
        zotcoln(ot, &up, RMSG_UPPER, "Upper");
        zotcoln(ot, &lo, RMSG_LOWER, "Lower");
    }
    zotcolnm(ot, &id, nullptr, RMSG_SRCID, 0, "SourceID", "ID");
    zotcolc(ot, zrocsrcw(ec), src, RMSG_SOURCE, "Source", nullptr);
    zotcolend(ot);
    zottmplx(ot, nullptr, zaucpath(ot), rs->plot);
    for (int32_t i = 0; i < rs->nsrc; ++i) {
        int len;
        const char *name = zrocsrcname(ec, i, &len);
        zcpyfld(name, len, src, ROC_LABELW);
        id = i + 1;
        for (void *n = tt->first(&tt->root); n; n = tt->next(n)) {
            auto *tn = static_cast<TimeNode *>(n);
            if (!tn->cells) continue;
            const AucCell &c = static_cast<AucCell *>(tn->cells)[i];
            est = c.est;
            time = tn->time;
            se = c.sumsq;
            zlimits(rs, lim, est, se, true, &up, &lo);
            zotrow(ot);
        }
    }
    zotend(ot);
    return 0;
}

int zaucdtab(ModInstance *mi, RocState *rs)
{
    EvalContext *ec = mi->ectx;
    RqAvlTree *tt = zrocpoints(rs);
    if (!ec || !tt || rs->nsrc <= 0) return 1;
    if (mi->notables) return 0;
    OutTable *ot = ec->out;
    if (!ot || !ot->parent || !ot->outpath) return 0;
    const bool lim = zdifflim(rs);
    const int pw = std::min(256, 2 * ec->labelmax + 5);
    double est = 0, time = 0, se = 0, up = 0, lo = 0;
    int32_t id = 0;
    char pair[257];
    std::memset(pair, ' ', sizeof pair);
    int tlen;
    const char *tlab = zroctimelabel(ec, &tlen);
    zotbegin(ot, zdifftitle(), nullptr, 0, "AUCDiff");
    zotlabel(ot, rqstrmsg(MSGSET_OWN, RMSG_DIFFLABEL));
    if (lim) zalphattr(ot, rs);
    zotcoln(ot, &est, RMSG_AUCDIFF, "Estimate");
    zotcolnt(ot, &time, tlab, tlen, "Time", "Time");
    if (lim) {
        zotcoln(ot, &se, RMSG_STDERR, "StdErr");
        zotcoln(ot, &up, RMSG_UPPER, "Upper");
        zotcoln(ot, &lo, RMSG_LOWER, "Lower");
    }
    zotcolnm(ot, &id, nullptr, RMSG_PAIRID, 0, "PairID", "ID");
    zotcolc(ot, pw > 0 ? pw : 1, pair, RMSG_PAIR, "Pair", nullptr);
    zotcolend(ot);
    zottmplx(ot, nullptr, zaucpath(ot), rs->plot);
    int32_t p = 0;
    for (int32_t i = 0; i + 1 < rs->nsrc; ++i) {
        for (int32_t k = i + 1; k < rs->nsrc; ++k) {
            id = ++p;
            // The host's %*s takes a counted text: (length, text).
            int l1, l2;
            const char *s1 = zrocsrcname(ec, i, &l1), *s2 = zrocsrcname(ec, k, &l2);
            std::memset(pair, ' ', sizeof pair);
            int n = rqfmtbuf(pair, 256, "%*s - %*s ", l1, s1 ? s1 : "", l2, s2 ? s2 : "");
            if (n >= 0 && n < 256) pair[n] = ' ';
            for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd)) {
                auto *tn = static_cast<TimeNode *>(nd);
                if (!tn->cells) continue;
                const AucCell &c = static_cast<AucCell *>(tn->cells)[i + k * (k + 1) / 2];
                est = c.est;
                time = tn->time;
                se = c.sumsq;
                zlimits(rs, lim, est, se, false, &up, &lo);
                zotrow(ot);
            }
        }
    }
    zotend(ot);
    return 0;
}

// ------------------------------------------------------------------ the AUC data set

namespace {

// The data set's value cells: they belong to the data set and live as long
// as the instance keeps it (the instance pool).
struct AucDsCells {
    double id;
    char source[ROC_LABELW];
    double time, auc, se, upper, lower;
    uint8_t withse;           // the data set has the three limit variables
    RqVarDesc desc[7];        // descriptors of the variables
};

// Step 1: the instance's data set, made once.
AucDsCells *zaucdsmake(ModInstance *mi, RocState *rs, EvalContext *ec)
{
    auto *c = static_cast<AucDsCells *>(zoptblk(mi->poola, sizeof(AucDsCells), ALLOCF_ZFILL));
    if (!c) return nullptr;
    c->withse = uint8_t(zauclim(rs));
    RqOutDs *ds = zrocdsnew(mi, rs->outds, c->withse ? 7 : 4);
    if (!ds) {
        zfree(mi->poola, c);
        return nullptr;
    }
    int l;
    const char *t;
    t = zrocmsgtext(RMSG_SRCID, &l);
    zrocdsvar(ds, &c->desc[0], "_ID_", t, l, 1, 8, &c->id);
    t = zrocmsgtext(RMSG_SRCNAME, &l);
    zrocdsvar(ds, &c->desc[1], "_Source_", t, l, 2, ROC_LABELW, c->source);
    zrocdstime(ds, &c->desc[2], ec, &c->time);
    t = zrocmsgtext(RMSG_AUC, &l);
    zrocdsvar(ds, &c->desc[3], "_AUC_", t, l, 1, 8, &c->auc);
    if (c->withse) {
        t = zrocmsgtext(RMSG_STDERR, &l);
        zrocdsvar(ds, &c->desc[4], "_StdErr_", t, l, 1, 8, &c->se);
        t = zrocmsgtext(RMSG_UPPER, &l);
        zrocdsvar(ds, &c->desc[5], "_UpperAUC_", t, l, 1, 8, &c->upper);
        t = zrocmsgtext(RMSG_LOWER, &l);
        zrocdsvar(ds, &c->desc[6], "_LowerAUC_", t, l, 1, 8, &c->lower);
    }
    rqdsnewend(ds);
    ds->modword = c;
    mi->aucds = ds;
    return c;
}

// The cells of the instance's data set (instance pool), found through the
// data set's module word.
AucDsCells *zauccells(ModInstance *mi) { return mi->aucds ? static_cast<AucDsCells *>(mi->aucds->modword) : nullptr; }

}  // namespace

void zaucds(ModInstance *mi, RocState *rs)
{
    EvalContext *ec = mi->ectx;
    RqAvlTree *tt = zrocpoints(rs);
    if (!ec || !tt || rs->nsrc <= 0 || !rs->outds) return;
    if (!mi->aucds && !zaucdsmake(mi, rs, ec)) return;
    AucDsCells *c = zauccells(mi);
    if (!c) return;
    const bool lim = zauclim(rs);
    for (int32_t i = 0; i < rs->nsrc; ++i) {
        int len;
        const char *name = zrocsrcname(ec, i, &len);
        for (void *n = tt->first(&tt->root); n; n = tt->next(n)) {
            auto *tn = static_cast<TimeNode *>(n);
            if (!tn->cells) continue;
            const AucCell &cell = static_cast<AucCell *>(tn->cells)[i];
            if (zmiss(cell.est) || cell.est <= 0.0) continue;
            c->id = i + 1;
            zcpyfld(name, len, c->source, ROC_LABELW);
            c->time = tn->time;
            c->auc = cell.est;
            c->se = lim ? cell.sumsq : zmissval();
            zlimits(rs, lim, cell.est, cell.sumsq, true, &c->upper, &c->lower);
            zrocdsemit(mi->aucds, rs->outds);
        }
    }
}

// ------------------------------------------------------------------ the AUC plot

void zaucplot(ModInstance *mi, RocState *rs)
{
    if (mi->nooutput) return;
    EvalContext *ec = mi->ectx;
    OutTable *ot = ec ? ec->out : nullptr;
    if (!ot || !ot->parent || !ot->outpath) return;
    const bool diff = rs->diffs != 0;
    RqStr *path = rqstrfmt("%k.%k", -1, ot->outpath, rqstrnew("Graphics.AUCPlot", 16));
    RqStr *glabel = rqstrmsg(MSGSET_OWN, RMSG_AUCGRAPH);
    if ((diff ? zaucdtab(mi, rs) : zauctab(mi, rs)) != 0) return;
    const char *oname = diff ? "AUCDiffPlot" : "AUCPlot";
    const bool lim = diff ? zdifflim(rs) : zauclim(rs);
    RqAttr dv[2 * 13];
    int nd = 0;
    auto put = [&](const char *name, RqAttr value) {
        dv[nd++] = rqa_str(RQA_ATTRNAME, rqstrnew(name, int(std::strlen(name))));
        value.num = RQA_VALUE;
        dv[nd++] = value;
    };
    auto text = [](const char *t) { return rqa_str(RQA_VALUE, rqstrnew(t, int(std::strlen(t)))); };
    RqStr *title = diff ? zdifftitle()
                        : rqstrmsg(MSGSET_OWN, RMSG_AUCTTL);
    put("_YLABEL", rqa_str(RQA_VALUE, rqstrmsg(MSGSET_OWN, diff ? RMSG_AUCDIFF : RMSG_YLABEL)));
    put("_TITLE", rqa_str(RQA_VALUE, title));
    put("_XVAR", text("Time"));
    put("_YVAR", text("Estimate"));
    put("_GROUP", text(diff ? "Pair" : "Source"));
    put("_GROUPID", text("ID"));
    if (lim) {
        put("_PLOTCL", rqa_int(RQA_VALUE, 1));
        put("_UPPERC", text("Upper"));
        put("_LOWERC", text("Lower"));
        put("_SECONDTITLE", rqa_str(RQA_VALUE, rqstrmsgf(MSGSET_OWN, RMSG_LIMTITLE, (1.0 - rs->alpha) * 100.0)));
        put("_FOOT", rqa_str(RQA_VALUE, rqstrmsgf(MSGSET_OWN, RMSG_LIMFOOT, int(rs->nrep))));
    }
    put("_VMIN", rqa_dbl(RQA_VALUE, diff ? -1.0 : 0.0));
    put("_REFLINE", rqa_dbl(RQA_VALUE, diff ? 0.0 : 0.5));
    RqAttr a[6] = {
        rqa_str(RQA_NAME, rqstrnew(oname, int(std::strlen(oname)))),
        rqa_str(RQA_LABEL, glabel),
        rqa_str(RQA_TABLABEL, rqstrmsg(MSGSET_OWN, diff ? RMSG_DIFFGRAPH : RMSG_AUCGRAPH)),
        rqa_str(RQA_TMPLCOL, path),
        rqa_target(RQA_GRAPHOUT, &ot->graph),
        rqa_list(RQA_DYNVARS, dv, nd),
    };
    int32_t st = zobjcall(ot->parent, nullptr, RQOM_RENDER, 6, a);
    if (st < 0) zoutrc(st);
}
