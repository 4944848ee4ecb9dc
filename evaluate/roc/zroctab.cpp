// ROC curves: the "ROCCurve" table (one time, or a panel of times), the
// ROC-point data set and the output data-set pieces it shares with the AUC
// data set. Points are read from the CurvePt cells of every LevelNode, at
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
#include "base/znumutil.h"
#include "base/ztext.h"
#include "evaluate/roc/zrocout.h"
#include "run/zout.h"

namespace {

bool zmiss(double x) { return std::isnan(x); }

// FN from a specificity cell, missing when the specificity is (C2).
double zrocfn(const AucCell *spec) { return zmiss(spec->est) ? zmissval() : 1.0 - spec->est; }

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

int zroctab(ModInstance *mi, RocState *rs, int form, int32_t first, int32_t last, RqStr *title)
{
    EvalContext *ec = mi->ectx;
    if (!ec || !rs->leveltrees || !rs->reqtree || rs->nsrc <= 0) return 1;
    const bool panel = form == ROCTAB_PANEL;
    const int32_t k0 = panel ? first - 1 : first, k1 = panel ? last : first + 1;   // positions k0 .. k1 - 1
    if (k0 < 0 || k1 <= k0 || k1 > rs->nreq) return 1;
    if (mi->notables) return 0;
    OutTable *ot = ec->out;
    if (!ot || !ot->parent || !ot->outpath) return 0;
    double *times = zroctimes(rs);
    if (!times) return 1;
    const int wt = zroctimew(times, rs->nreq);
    const int32_t nq = k1 - k0;
    // Cells: one double pair and one At buffer per time of the table.
    auto *num = static_cast<double *>(zoptblk(rs->pool, zmulsize(2 * size_t(nq), sizeof(double)), ALLOCF_ZFILL2));
    auto *at = static_cast<char *>(zoptblk(rs->pool, zmulsize(size_t(nq), size_t(wt) + 1), ALLOCF_ZFILL2));
    if (!num || !at) {
        zfree(rs->pool, num);
        zfree(rs->pool, times);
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
                    num[2 * q] = zrocfn(pts[k0 + q].spec);
                    num[2 * q + 1] = pts[k0 + q].sens->est;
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
    zfree(rs->pool, times);
    return 0;
}

// ------------------------------------------------------------------ output data sets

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
    double cutoff, spec, sens;
    RqVarDesc desc[6];
};

RocDsCells *zrocdsmake(ModInstance *mi, RocState *rs, EvalContext *ec)
{
    auto *c = static_cast<RocDsCells *>(zoptblk(mi->poola, sizeof(RocDsCells), ALLOCF_ZFILL));
    if (!c) return nullptr;
    // The stand-in host and the procedures have no BY variables to copy.
    const int nby = 0;
    RqOutDs *ds = rqdsnew(rs->outds, 6 + nby, 32);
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
    zrocdsvar(ds, &c->desc[4], "_Specificity_", t, l, 1, 8, &c->spec);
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
    if (!mi->rocds && !zrocdsmake(mi, rs, ec)) return 0;
    auto *c = static_cast<RocDsCells *>(mi->rocds->modword);
    if (!c) return 0;
    double *times = zroctimes(rs);
    if (!times) return 0;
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
                c->spec = pts ? pts[k].spec->est : zmissval();
                c->sens = pts ? pts[k].sens->est : zmissval();
                zrocdsemit(mi->rocds, rs->outds);
            }
        }
    }
    zfree(rs->pool, times);
    return 0;
}
