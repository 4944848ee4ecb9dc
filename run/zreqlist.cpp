// zreqlist: the analysis-request chain of an instance, built once from its
// RocOptions. Requests are appended in this fixed order:
//   R1  concordance (type not 0): kind 2 with differences, else kind 1.
//   R2  method 0 stops here: the chain holds at most the concordance request.
//   R3  ROC curves (flag bit 0): kind 6; needs requested times (1054/204).
//   R4  AUC plot (flag bit 1): kind 3 with plot; refused with times (1054/205).
//   R5  AUC-difference plot (bit 2): kind 5 with plot; refused with times
//       (1054/206) or without extra sources (1054/207).
//   R6  AUC table: kind 3 with the requested times, when there are any.
//   R7  AUCDiff table: kind 5 with the times; refused without extra sources (1054/221).
//   R8  ROC-point data set: kind 7; needs requested times (1054/208).
//   R9  AUC data set: kind 4; refused with times (1054/209).
//   R10 IAUC table: kind 8.
// Every refusal raises the worst severity to at least 4. Replicates below 1
// become 50 and a negative time limit the largest double in every request.
// Corrections written back: Uno standard errors (1054/202) and IPCW limits
// (1054/203) cleared when the ties code is above 2 (no severity); NNE span 0
// becomes 0.05. Extra sources are the data-variable, stored-model and
// covariate-subset ROC statements.
#include <cfloat>
#include "run/zreqlist.h"
#include "base/zmem.h"
#include "abi/rqbind.h"

namespace {

struct Chain {
    ModInstance *mi;
    AnalysisReq *head = nullptr, *tail = nullptr;
    bool failed = false;
};

// A new request appended at the tail, or null (505/72 sent) when it cannot be had.
AnalysisReq *zreqnew(Chain &c, int32_t kind)
{
    AnalysisReq *r = static_cast<AnalysisReq *>(zoptblk(c.mi->poola, sizeof(AnalysisReq), ALLOCF_ZFILL));
    if (!r) { c.failed = true; return nullptr; }
    r->kind = kind;
    if (c.tail) c.tail->next = r;
    else c.head = r;
    c.tail = r;
    return r;
}

int32_t zreps(int32_t n) { return n < 1 ? REQ_DEFREPS : n; }

void zrefuse(ModInstance *mi, int id)
{
    rqmsgput(MSGSET_OWN, id);
    zsevup(mi, SEV_WARN);
}

// The settings of the ROC requests of R4 to R7 and R9 (kinds 3, 4, 5).
void zaucset(AnalysisReq *r, const RocOptions *ro, double tlimit)
{
    r->method = int32_t(ro->method);
    r->aucgrp = 1;
    r->seed = ro->rocseed;
    r->reps = zreps(ro->rocreps);
    r->clim = ro->clim;
    r->span = ro->span;
    r->spanround = ro->spanround;
    r->tlimit = tlimit;
    r->alpha = ro->rocalpha;
    r->hz1 = ro->hz1;
    r->hz2 = ro->hz2;
    r->lattice = ro->roclattice;
}

// The settings shared by the curve requests of R3 and R8 (kinds 6, 7).
void zcurveset(AnalysisReq *r, const RocOptions *ro, double tlimit)
{
    r->method = int32_t(ro->method);
    r->curves = 1;
    r->ntimes = ro->times->ntimes;
    r->times = ro->times->times;
    r->span = ro->span;
    r->spanround = ro->spanround;
    r->tlimit = tlimit;
    r->hz1 = ro->hz1;
    r->hz2 = ro->hz2;
}

}  // namespace

AnalysisReq *zreqlist(ModInstance *mi)
{
    RocOptions *ro = mi->rocopt;
    if (!ro) return nullptr;
    Chain c{mi};
    const int32_t ties = mi->fit ? mi->fit->ties : 0;
    const double tlimit = ro->tlimit >= 0 ? ro->tlimit : DBL_MAX;  // NaN also means none
    const RocTimes *rt = ro->times;
    const int32_t ntimes = rt ? rt->ntimes : 0;
    const bool hastimes = rt && rt->ntimes > 0 && rt->times;
    const int64_t nextra = int64_t(mi->nvarstmt) + mi->nstorestmt + mi->nsubstmt;

    if (ro->concse && ro->conctype == CONC_UNO && ties > 2) {
        rqmsgput(MSGSET_OWN, 202);
        ro->concse = 0;
    }
    if (rt && rt->label && rt->label[0]) mi->mainlabel = rt->label;
    if (ro->conctype != CONC_NONE) {  // R1
        AnalysisReq *r = zreqnew(c, ro->concdiff ? REQ_CONCDIFF : REQ_CONC);
        if (!r) return nullptr;
        r->conctype = int32_t(ro->conctype);
        r->seed = ro->concseed;
        r->reps = zreps(ro->concreps);
        r->se = ro->concse;
        r->diffs = ro->concdiff;
        r->tlimit = tlimit;
        r->alpha = ro->concalpha;
        r->lattice = ro->conclattice;
    }
    if (ro->span == 0) ro->span = REQ_DEFSPAN;
    if (ro->clim && ro->method == ROC_IPCW && ties > 2) {
        rqmsgput(MSGSET_OWN, 203);
        ro->clim = 0;
    }
    if (ro->method == ROC_NONE) return c.head;  // R2

    if (ro->flags & ROCF_CURVES) {  // R3
        if (!hastimes) zrefuse(mi, 204);
        else if (AnalysisReq *r = zreqnew(c, REQ_ROCCURVE)) {
            zcurveset(r, ro, tlimit);
            r->plot = 1;
            r->curveopt = ro->curveopt;
            r->panel = (ro->flags & ROCF_PANEL2) ? 1 : 0;
        }
    }
    if (!c.failed && (ro->flags & ROCF_AUCPLOT)) {  // R4
        if (ntimes > 0) zrefuse(mi, 205);
        else if (AnalysisReq *r = zreqnew(c, REQ_AUC)) {
            zaucset(r, ro, tlimit);
            r->plot = 1;
        }
    }
    if (!c.failed && (ro->flags & ROCF_DIFFPLOT)) {  // R5
        if (ntimes > 0) zrefuse(mi, 206);
        else if (nextra == 0) zrefuse(mi, 207);
        else if (AnalysisReq *r = zreqnew(c, REQ_AUCDIFF)) {
            zaucset(r, ro, tlimit);
            r->plot = 1;
            r->diffs = 1;
        }
    }
    if (!c.failed && ro->auctab) {  // R6
        if (AnalysisReq *r = zreqnew(c, REQ_AUC)) {
            zaucset(r, ro, tlimit);
            if (rt) { r->ntimes = rt->ntimes; r->times = rt->times; }
        }
    }
    if (!c.failed && ro->aucdifftab) {  // R7
        if (nextra == 0) zrefuse(mi, 221);
        else if (AnalysisReq *r = zreqnew(c, REQ_AUCDIFF)) {
            zaucset(r, ro, tlimit);
            r->diffs = 1;
            if (rt) { r->ntimes = rt->ntimes; r->times = rt->times; }
        }
    }
    if (!c.failed && ro->rocds) {  // R8
        if (!hastimes) zrefuse(mi, 208);
        else if (AnalysisReq *r = zreqnew(c, REQ_ROCDATA)) {
            zcurveset(r, ro, tlimit);
            r->outds = ro->rocds;
        }
    }
    if (!c.failed && ro->aucds) {  // R9
        if (ntimes > 0) zrefuse(mi, 209);
        else if (AnalysisReq *r = zreqnew(c, REQ_AUCDATA)) {
            zaucset(r, ro, tlimit);
            r->outds = ro->aucds;
        }
    }
    if (!c.failed && ro->iauctab) {  // R10
        if (AnalysisReq *r = zreqnew(c, REQ_IAUC)) {
            r->method = int32_t(ro->method);
            r->aucgrp = 1;
            r->iauc = 1;
            r->span = ro->span;
            r->spanround = ro->spanround;
            r->tlimit = tlimit;
            r->hz1 = ro->hz1;
            r->hz2 = ro->hz2;
        }
    }
    return c.failed ? nullptr : c.head;
}
