// The time-dependent ROC and AUC request driver: one request of kinds 3 to
// 8 of the request chain on the run's evaluation files (see zroc.h and
// evaluate/roc/NOTES.md).
//
// zroc, in order:
//   1. RocState from the instance pool (505/72, result 1); no EvalContext:
//      3; the request pool (505/72, 3).
//   2. The ProcInfo's note and second title go to the OutTable for the
//      request's tables.
//   3-4. The groups and the estimation code (ROCE_CODE) with its settings;
//      a difference request with fewer than two columns: 101, result 0.
//   5. The requested times, when the request has a count above 0 and a
//      pointer (a label-only RocTimes has neither: every event time).
//   6. No group: result 0. HZ, or a method outside 1 to 5: 110 (severity
//      4), result 0; later requests still run.
//   7. The layout and the trees.
//   8. Curve group: the CurvePt arrays of every LevelNode.
//   9. Time points: the accepted requested times in the requested-time tree
//      (a time above the last event time, or not finite: 105 once; below
//      the first: 106 once; a time given twice is one time), else every
//      event time; m cells per point.
//  10. The estimator; nonzero: result 3.
//  11. The output routine of the group.
//  12. Notes on the confidence limits (103, 104).
//  13. Always: the TimeNode cells cleared, the requested-time tree
//      released, the request pool deleted, the RocState given back, the
//      OutTable's note and second title cleared.
#include "evaluate/roc/zroc.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "numeric/znormal.h"
#include "run/zopt.h"
#include "run/zout.h"
#include "run/zreqlist.h"
#include "abi/rqsource.h"
#include "evaluate/zinfl.h"

namespace {

// Column of the code table per method (ROC_METHOD 1 to 5), -1 none.
int zrocmcol(uint32_t method)
{
    switch (method) {
    case ROC_RECURSIVE: return 0;
    case ROC_IPCW: return 1;
    case ROC_KM:
    case ROC_NNE: return 2;
    case ROC_HZ: return 3;
    default: return -1;
    }
}

bool zrochz(int32_t code) { return code == ROCE_AUC_HZ || code == ROCE_DIFF_HZ || code == ROCE_CURVE_HZ; }

AucCell *zcells(RocState *rs, int64_t n)
{
    if (n <= 0) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return nullptr;
    }
    return static_cast<AucCell *>(zoptblk(rs->pool, zmulsize(size_t(n), sizeof(AucCell)), ALLOCF_NOFILL2));
}

// Every cell starts missing: an estimator that finds no value leaves it so.
void zcellsmiss(AucCell *c, int64_t n)
{
    const double mv = zmissval();
    for (int64_t k = 0; k < n; ++k) c[k] = AucCell{mv, 0.0, mv};
}

// Steps 3 and 4: groups, code and settings. Returns false when the method
// matches no column of the table.
bool zrocsettings(RocState *rs, const AnalysisReq *req)
{
    rs->curves = req->curves;
    rs->diffs = uint8_t(req->aucgrp && req->diffs);
    rs->plot = uint8_t(req->plot && req->aucgrp);
    rs->panels = uint8_t(req->curveopt == 0);
    rs->panel2 = req->panel;
    rs->quasi = req->lattice;
    rs->outds = req->outds;
    int col = zrocmcol(req->method);
    if (col < 0) return false;
    static const int32_t curve[4] = {ROCE_CURVE_REC, ROCE_CURVE_IPCW, ROCE_CURVE_KMNNE, ROCE_CURVE_HZ};
    if (rs->curves) rs->code = curve[col];
    else if (rs->diffs) rs->code = ROCE_DIFF_REC + col;
    else if (req->aucgrp) rs->code = ROCE_AUC_REC + col;
    switch (rs->code) {
    case ROCE_AUC_REC:
        rs->estimator = zrocrec;
        rs->limit = req->tlimit;
        break;
    case ROCE_DIFF_REC:
    case ROCE_CURVE_REC:
        rs->estimator = zrocrec;
        break;
    case ROCE_AUC_IPCW:
    case ROCE_DIFF_IPCW:
        rs->estimator = rs->code == ROCE_AUC_IPCW ? zrocipcw : zrocdiff;
        rs->limit = req->tlimit;
        rs->seed = int32_t(req->seed);
        rs->nrep = req->reps;
        rs->limits = req->clim;
        rs->alpha = req->alpha;
        // An alpha outside (0, 1) has no quantile: the limits stay missing.
        rs->z = (req->alpha > 0.0 && req->alpha < 1.0) ? zprobit(1.0 - req->alpha * 0.5) : zmissval();
        break;
    case ROCE_CURVE_IPCW:
        rs->estimator = zrocipcw;
        break;
    case ROCE_AUC_KMNNE:
    case ROCE_DIFF_KMNNE:
    case ROCE_CURVE_KMNNE:
        rs->estimator = rs->code == ROCE_DIFF_KMNNE ? zrocdiff : zrocknn;
        rs->span = req->span;
        rs->spanround = req->spanround;
        rs->nne = req->method == ROC_NNE ? 1 : 0;
        if (rs->code != ROCE_CURVE_KMNNE) rs->limit = req->tlimit;
        break;
    default:   // HZ: no estimator
        rs->limit = req->tlimit;
        rs->span = req->span;
        rs->spanround = req->spanround;
        rs->hz1 = int32_t(req->hz1);
        rs->hz2 = int32_t(req->hz2);
        break;
    }
    return true;
}

// Step 8: a CurvePt array per LevelNode of every column, one entry per
// requested time, both coordinates missing until an estimator writes them.
// The arrays of a column are slices of one block (one block a column, not
// one a value: a column of 10^5 values and more).
int zroccurvepts(RocState *rs)
{
    if (!rs->times) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_FAIL;
    }
    const int64_t nt = rs->times->count;
    for (int32_t i = 0; i < rs->nsrc; ++i) {
        RqAvlTree *t = rs->leveltrees[i];
        int64_t nlev = 0;
        for (void *ln = t->first(&t->root); ln; ln = t->next(ln)) ++nlev;
        if (nlev == 0) continue;
        const size_t npt = zmulsize(size_t(nlev), size_t(nt));
        auto *pts = static_cast<CurvePt *>(zoptblk(rs->pool, zmulsize(npt, sizeof(CurvePt)), ALLOCF_NOFILL2));
        if (!pts) return ZRC_FAIL;
        const double mv = zmissval();
        for (size_t k = 0; k < npt; ++k) pts[k] = CurvePt{mv, mv};
        int64_t v = 0;
        for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln; ln = static_cast<LevelNode *>(t->next(ln)), ++v)
            ln->points = pts + v * nt;
    }
    return ZRC_OK;
}

// Appends time t to the list buf of len characters ("9, 12"); a list that
// is full ends in "...". The buffer always has room for that ending.
void droptext(char *buf, size_t size, int *len, double t)
{
    char one[40];
    int n = std::snprintf(one, sizeof one, "%s%g", *len ? ", " : "", t);
    if (n < 0 || (*len >= 3 && std::strncmp(buf + *len - 3, "...", 3) == 0)) return;
    if (size_t(*len) + size_t(n) + 6 > size) {  // room for ", ..." is always kept
        std::memcpy(buf + *len, ", ...", 5);
        *len += 5;
        return;
    }
    std::memcpy(buf + *len, one, size_t(n));
    *len += n;
}

// Step 9 with requested times.
int zrocreqtimes(ModInstance *mi, RocState *rs, EvalContext *ec)
{
    double tmin = 0.0, tmax = 0.0;
    bool first = true;
    for (int32_t k = 0; rs->lay.timenodes && k < rs->lay.nblk; ++k) {
        const TimeNode &tn = rs->lay.timenodes[k];
        if (tn.events == 0) continue;
        if (first) tmin = tn.time;
        tmax = tn.time;
        first = false;
    }
    const int32_t m = rs->nsrc;
    const int32_t cnt = rs->times->count;
    AucCell *cells = zcells(rs, int64_t(m) * cnt);
    if (!cells) return ZRC_FAIL;
    zcellsmiss(cells, int64_t(m) * cnt);
    rs->cellblock = cells;
    RqAvlTree *tree = ec->trees->create(ec->trees, &ZEVAL_TREEDESC.d, nullptr, nullptr);
    if (!tree) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_FAIL;
    }
    rs->reqtree = tree;
    // The dropped times, each named once, in one message of each kind (a
    // list of 200 characters names at most 32 times: said[] holds them).
    char high[200], low[200];
    int nhigh = 0, nlow = 0, nsaid = 0;
    double said[32];
    for (int32_t k = 0; k < cnt; ++k) {
        const double t = rs->times->times[k];
        const bool above = !std::isfinite(t) || t > tmax;
        if (above || t < tmin) {
            zsevup(mi, SEV_WARN);
            bool again = false;
            for (int e = 0; e < nsaid && !again; ++e) again = said[e] == t || (std::isnan(t) && std::isnan(said[e]));
            if (!again) {
                if (nsaid < 32) said[nsaid++] = t;
                // past 32 times the list only ends in "..." (a size of 0 is full)
                droptext(above ? high : low, nsaid < 32 ? sizeof high : 0, above ? &nhigh : &nlow, t);
            }
            continue;
        }
        // A time given twice is one time: it keeps its node and its cells.
        if (tree->find(&tree->root, &t)) continue;
        auto *tn = static_cast<TimeNode *>(zoptblk(rs->pool, sizeof(TimeNode), ALLOCF_ZFILL2));
        if (!tn) return ZRC_FAIL;
        tn->key = t;
        tn->time = t;
        tn->cells = cells + int64_t(rs->nreq) * m;
        tree->insert(&tree->root, tn, nullptr);
        ++rs->nreq;
    }
    if (nhigh) rqmsgput(MSGSET_OWN, RMSG_TIMEHIGH, nhigh, high, tmax);
    if (nlow) rqmsgput(MSGSET_OWN, RMSG_TIMELOW, nlow, low, tmin);
    if (rs->nreq == 1 && rs->plot) {
        rqmsgput(MSGSET_OWN, RMSG_ONETIME);
        zsevup(mi, SEV_WARN);
        rs->plot = 0;
    }
    return ZRC_OK;
}

// Step 9 without requested times: every event time.
int zrocalltimes(RocState *rs)
{
    const int32_t m = rs->nsrc;
    AucCell *cells = zcells(rs, int64_t(m) * rs->lay.ntimes);
    if (!cells) return ZRC_FAIL;
    zcellsmiss(cells, int64_t(m) * rs->lay.ntimes);
    rs->cellblock = cells;
    int64_t next = 0;
    for (int32_t k = 0; rs->lay.timenodes && k < rs->lay.nblk; ++k) {
        TimeNode &tn = rs->lay.timenodes[k];
        tn.cells = tn.events != 0 ? cells + (next++) * m : nullptr;
    }
    return ZRC_OK;
}

// Step 11. 0, or ZRC_NOMEM when the curve output could not be made (its
// message sent): the request then failed.
int zrocoutput(ModInstance *mi, RocState *rs, const AnalysisReq *req)
{
    if (rs->curves) return rs->outds ? zrocds(mi, rs) : zrocplot(mi, rs);
    if (rs->diffs) {
        if (rs->plot) zaucplot(mi, rs);
        else if (!mi->nooutput) zaucdtab(mi, rs);
    } else if (rs->outds) {
        zaucds(mi, rs);
    } else if (req->iauc) {
        zrociauc(mi, rs);
    } else if (rs->plot) {
        zaucplot(mi, rs);
    } else if (!mi->nooutput) {
        zauctab(mi, rs);
    }
    return 0;
}

// Step 12: which columns' limits do not carry the estimation of the model.
void zroclimnotes(ModInstance *mi, RocState *rs, EvalContext *ec)
{
    if (mi->nooutput || rs->outds || !rs->limits) return;
    if (rs->code != ROCE_AUC_IPCW && rs->code != ROCE_DIFF_IPCW) return;
    for (int32_t i = 0; i < rs->nsrc; ++i) {
        const PredSource *src = nullptr;
        for (const PredSource *ps = mi->srchead; ps; ps = ps->next)
            if (!ps->excluded && ps->column == i) {
                src = ps;
                break;
            }
        // A model source without influence rows (zinflwanted) takes its
        // predictor as given, as a data variable does.
        if (src && !src->stored && zinflwanted(mi, src)) continue;
        const SourceDesc *sd = ec->srcdesc ? &ec->srcdesc[i] : nullptr;
        int len = sd && sd->name ? sd->namelen : 0;
        rqmsgput(MSGSET_OWN, src && src->stored ? RMSG_SESTORED : RMSG_SEVAR, len, len ? sd->name : "");
    }
}

// Steps 3 to 12 on an allocated RocState with its pool.
int zrocrun(ModInstance *mi, AnalysisReq *req, RocState *rs, EvalContext *ec)
{
    bool known = zrocsettings(rs, req);
    if (rs->diffs && ec->nsrc < 2) {
        rqmsgput(MSGSET_OWN, RMSG_ONECOL);
        zsevup(mi, SEV_WARN);
        return ZRC_OK;
    }
    // A request has times only with a count above 0 and an array.
    if (req->ntimes > 0 && req->times) {
        rs->times = static_cast<RocTimeList *>(zoptblk(rs->pool, sizeof(RocTimeList), ALLOCF_ZFILL2));
        if (!rs->times) return ZRC_FAIL;
        rs->times->count = req->ntimes;
        rs->times->times = req->times;
    }
    if (!rs->curves && !req->aucgrp) return ZRC_OK;
    if (!known || zrochz(rs->code)) {
        rqmsgput(MSGSET_OWN, RMSG_NOMETHOD);
        zsevup(mi, SEV_WARN);
        return ZRC_OK;
    }
    rs->lay = ec->lay;
    rs->nsrc = ec->nsrc;
    rs->timetree = ec->lay.timetree;
    rs->leveltrees = ec->lay.leveltrees;
    if (rs->nsrc <= 0 || !rs->leveltrees || !rs->timetree) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_FAIL;
    }
    if (rs->curves && zroccurvepts(rs) != ZRC_OK) return ZRC_FAIL;
    int rc = rs->times ? zrocreqtimes(mi, rs, ec) : zrocalltimes(rs);
    if (rc != ZRC_OK) return ZRC_FAIL;
    // Only a request that resamples takes a seed from the clock and publishes it.
    // A seed from the clock stays the request's for the later BY groups (zconc).
    if ((rs->code == ROCE_AUC_IPCW || rs->code == ROCE_DIFF_IPCW) && rs->limits && rs->nrep > 0) {
        zevalseed(mi, &rs->seed);
        req->seed = uint32_t(rs->seed);
    }
    if (!rs->estimator || rs->estimator(mi, rs) != 0) return ZRC_FAIL;
    if (zrocoutput(mi, rs, req) != 0) return ZRC_FAIL;
    zroclimnotes(mi, rs, ec);
    return ZRC_OK;
}

// Step 13: the cells and curve pointers the request set in the run's trees.
void zrocforget(RocState *rs)
{
    for (int32_t k = 0; rs->lay.timenodes && k < rs->lay.nblk; ++k) {
        rs->lay.timenodes[k].cells = nullptr;
        rs->lay.timenodes[k].curve = nullptr;
    }
    for (int32_t i = 0; rs->leveltrees && i < rs->nsrc; ++i) {
        RqAvlTree *t = rs->leveltrees[i];
        for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln;
             ln = static_cast<LevelNode *>(t->next(ln)))
            ln->points = nullptr;
    }
    if (rs->reqtree) rs->reqtree->release(rs->reqtree);
    rs->reqtree = nullptr;
}

}  // namespace

int zroc(ModInstance *mi, AnalysisReq *req)
{
    auto *rs = static_cast<RocState *>(zoptblk(mi->poola, sizeof(RocState), ALLOCF_ZFILL));
    if (!rs) return ZRC_NOMEM;
    EvalContext *ec = mi->ectx;
    if (!ec || !req || !ec->trees) {
        zfree(mi->poola, rs);
        zsevup(mi, SEV_WARN);
        return ZRC_FAIL;
    }
    if (rqpoolopen(&rs->pool, 0, 1024, POOLF_REQ, ztaskctx()) != 0 || !rs->pool) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        zfree(mi->poola, rs);
        zsevup(mi, SEV_WARN);
        return ZRC_FAIL;
    }
    rs->inst = mi;
    OutTable *ot = ec->out;
    if (mi->proc && ot) {
        if (mi->proc->note) ot->note = mi->proc->note;
        if (mi->proc->title2) ot->title2 = mi->proc->title2;
    }
    int rc = zrocrun(mi, req, rs, ec);
    zrocforget(rs);
    rqpooldel(rs->pool);
    zfree(mi->poola, rs);
    if (ot) {
        ot->note = nullptr;
        ot->title2 = nullptr;
    }
    if (rc != ZRC_OK) zsevup(mi, SEV_WARN);
    return rc;
}
