// The concordance driver: one request of kind REQ_CONC or REQ_CONCDIFF on the
// run's evaluation files, and its two tables, "Concordance" (one row per
// prediction column) and "ConcordanceDiff" (one row per pair of columns,
// Uno's differences only).
//
// zconc, in order:
//   1. ConcState from the default allocator (failure: 505/72, result 1); no
//      EvalContext: 3; the request pool (failure: 505/72, 3).
//   2. The ProcInfo's note and second title go to the OutTable for the
//      request's tables; both are cleared when the request ends.
//   3. The request by type: Harrell (with its standard-error byte); Uno (time
//      limit, seed, replicates, differences);
//      any other type is Harrell without a standard error. Harrell takes no
//      time limit and no differences: a differences request is counted as
//      a plain one.
//   4. Uno standard errors switched off by the host: 131 (severity 4); a
//      Harrell standard error with fewer than 4 records or a total frequency
//      below 4: 132 (severity 4). Both continue without the standard error.
//   5. A time limit above 0: without an event time 133, with the smallest
//      event time not below the limit 134; severity 4, result 3.
//   6. Harrell: per column the pair counts (zconcpr; with the standard
//      error, from its second sweep: zconcprse), the estimate (missing
//      without a usable pair) and the standard error (zconcse); the
//      "Concordance" table.
//   7. Uno with standard errors, after the limit check: a seed of 0 is
//      replaced by a clock seed, published (zevalseed) and kept as the
//      request's for the later BY groups; a request that draws nothing
//      takes no seed.
//      Uno without differences: influence rows (zinfl; failure: 135, 3) when
//      standard errors are asked for and model sources are evaluated; per
//      column the weighted counts (zunopr) and the resampled standard error
//      (zunorsmps, every row in one run of the replicates); the
//      "Concordance" table and messages 103, 104.
//   8. Uno with differences: the same estimates, a pair row per pair of
//      columns with the difference and its resampled standard error; the
//      "ConcordanceDiff" table with the chi-square tests.
//   9. In every case: the request pool deleted, the ConcState freed.
#include "evaluate/conc/zconc.h"
#include <cmath>
#include <cstring>
#include "base/zglobal.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/znumutil.h"
#include "run/zopt.h"
#include "run/zout.h"
#include "run/zreqlist.h"
#include "abi/rqsource.h"
#include "base/ztext.h"
#include "abi/rqbind.h"
#include "numeric/zgamma.h"

namespace {

enum : int { CONC_LABELW = 32 };  // a column's label, blank-padded into a buffer of this width

bool zcmiss(double x) { return std::isnan(x); }

// Estimate (c + t/2) / (c + d + t), missing without a usable pair.
double zconcest(double c, double d, double t)
{
    double den = c + d + t;
    return den > 0.0 ? (c + 0.5 * t) / den : zmissval();
}

// The label of prediction column i (its label text, else its name), and its length.
const char *zconclabel(const EvalContext *ec, int32_t i, int *plen)
{
    *plen = 0;
    if (!ec->srcdesc || i < 0 || i >= ec->nsrc) return nullptr;
    const SourceDesc &sd = ec->srcdesc[i];
    if (sd.label && sd.labellen > 0) {
        *plen = sd.labellen;
        return sd.label;
    }
    *plen = sd.name ? sd.namelen : 0;
    return sd.name;
}

// The evaluated model source whose prediction column is col; null for a
// data-variable column.
PredSource *zconcsrc(ModInstance *mi, int32_t col)
{
    for (PredSource *ps = mi->srchead; ps; ps = ps->next)
        if (!ps->excluded && ps->column == col) return ps;
    return nullptr;
}

bool zhasmodels(const ModInstance *mi)
{
    for (const PredSource *ps = mi->srchead; ps; ps = ps->next)
        if (!ps->excluded) return true;
    return false;
}

// Width of the Source columns: the longest label, within the label buffer.
int zlabelw(const EvalContext *ec)
{
    int w = ec->labelmax;
    if (w < 1) w = 1;
    if (w > CONC_LABELW) w = CONC_LABELW;
    return w;
}

// Template path "%k.%k" of the output path and "Concordance".
RqStr *zconcpath(OutTable *ot)
{
    return rqstrfmt("%k.%k", -1, ot->outpath, rqstrnew("Concordance", 11));
}

ConcRow *zrows(ConcState *cs, size_t n)
{
    return static_cast<ConcRow *>(zoptblk(cs->pool, zmulsize(n, sizeof(ConcRow)), ALLOCF_ZFILL2));
}

// Step 6: Harrell's concordance of every column.
int zconcharrell(ModInstance *mi, ConcState *cs)
{
    int32_t m = cs->nsrc;
    if (cs->lay.nobs <= 0 || m <= 0 || !cs->lay.nlevels) return ZRC_FAIL;
    cs->srcrows = zrows(cs, size_t(m));
    if (!cs->srcrows) return ZRC_FAIL;
    for (int32_t i = 0; i < m; ++i) {
        // With the standard error, its second sweep gives the pair counts
        // too (the same sums in the same order); zconcpr's own sweep is
        // only for a column without it, or when that sweep did not finish.
        double pc[CONC_NPC], se = zmissval();
        int rc = cs->harrellse ? zconcprse(cs, i, pc, &se) : ZRC_NOMEM;
        if (rc == ZRC_NOMEM) rc = zconcpr(cs, i, pc);
        if (rc != ZRC_OK) return ZRC_FAIL;
        ConcRow &r = cs->srcrows[i];
        r.nconc = pc[CONC_CONC];
        r.ndisc = pc[CONC_DISC];
        r.ntiesx = pc[CONC_TIEDX];
        r.ntiest = pc[CONC_TIEDT];
        r.est = zconcest(r.nconc, r.ndisc, r.ntiesx);
        r.se = se;
    }
    if (!mi->nooutput) zconctab(mi, cs, 0);
    return ZRC_OK;
}

// Uno's estimate of column col, missing when its weighted pairs sum to 0.
int zunoest(ConcState *cs, int32_t col, double *pest)
{
    double pc[CONC_NPC] = {0};
    if (zunopr(cs, col, pc) != ZRC_OK) return ZRC_FAIL;
    *pest = zconcest(pc[UNO_CONC], pc[UNO_DISC], pc[UNO_TIED]);
    return ZRC_OK;
}

// Steps 7 and 8: Uno's concordance, with or without differences.
int zconcuno(ModInstance *mi, ConcState *cs)
{
    int32_t m = cs->nsrc;
    if (cs->lay.nobs <= 0 || m <= 0 || !cs->lay.nlevels) return ZRC_FAIL;
    if (!cs->diffs && zcmiss(cs->tau)) return ZRC_FAIL;
    size_t nrows = cs->diffs ? size_t(m) * size_t(m + 1) / 2 : size_t(m);
    ConcRow *rows = zrows(cs, nrows);
    if (!rows) return ZRC_FAIL;
    if (cs->unose && zhasmodels(mi) && zinfl(mi) != ZRC_OK) {
        rqmsgput(MSGSET_OWN, CMSG_NOINFL);
        return ZRC_FAIL;
    }
    if (!cs->diffs) {
        cs->srcrows = rows;
        for (int32_t i = 0; i < m; ++i) {
            ConcRow &r = rows[i];
            r.pair = 0;
            r.col1 = i;
            r.se = zmissval();
            if (zunoest(cs, i, &r.est) != ZRC_OK) return ZRC_FAIL;
            r.src1 = zconcsrc(mi, i);
        }
        // Every row's standard error from one run of the replicates.
        if (cs->unose) zunorsmps(cs, rows, m);
        if (!mi->nooutput) zconctab(mi, cs, 1);
        return ZRC_OK;
    }
    // Differences: every column's estimate once (the pairs reuse them).
    double *est = static_cast<double *>(zoptblk(cs->pool, zmulsize(size_t(m), sizeof(double)), ALLOCF_NOFILL2));
    if (!est) return ZRC_FAIL;
    for (int32_t i = 0; i < m; ++i)
        if (zunoest(cs, i, &est[i]) != ZRC_OK) return ZRC_FAIL;
    cs->pairrows = rows;
    size_t k = 0;
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = i + 1; j < m; ++j, ++k) {
            ConcRow &r = rows[k];
            r.pair = 1;
            r.est1 = est[i];
            r.est2 = est[j];
            r.diff = est[i] - est[j];
            r.col1 = i;
            r.col2 = j;
            r.src1 = zconcsrc(mi, i);
            r.src2 = zconcsrc(mi, j);
            r.se = zmissval();
        }
    }
    if (cs->unose) zunorsmps(cs, rows, int32_t(k));
    if (!mi->nooutput && !mi->notables) zconcdifftab(mi, cs);
    return ZRC_OK;
}

// Steps 3 to 8 on an allocated ConcState with its pool.
int zconcrun(ModInstance *mi, AnalysisReq *req, ConcState *cs, EvalContext *ec)
{
    if (req->conctype == CONC_UNO) {
        cs->uno = 1;
        cs->unose = req->se;
        cs->tau = req->tlimit;
        cs->seed = int32_t(req->seed);
        cs->nrep = req->reps;
        cs->diffs = req->diffs;
    } else {
        cs->harrell = 1;
        cs->harrellse = req->conctype == CONC_HARRELL ? req->se : 0;
    }
    if (cs->unose && mi->nounose) {
        rqmsgput(MSGSET_OWN, CMSG_UNOSEOFF);
        zsevup(mi, SEV_WARN);
        cs->unose = 0;
    }
    if (cs->unose && !zevalunits(mi, ec->lay.totfreq, "Uno's standard errors")) cs->unose = 0;
    if (cs->harrellse && (ec->lay.nobs < 4 || ec->lay.totfreq < 4)) {
        rqmsgput(MSGSET_OWN, CMSG_FEWOBS);
        zsevup(mi, SEV_WARN);
        cs->harrellse = 0;
    }
    cs->quasi = req->lattice;
    cs->inst = mi;
    cs->lay = ec->lay;
    cs->nsrc = ec->nsrc;
    if (cs->tau > 0.0) {
        const TimeNode *first = nullptr;
        for (int32_t k = 0; cs->lay.timenodes && k < cs->lay.nblk; ++k)
            if (cs->lay.timenodes[k].events != 0) {
                first = &cs->lay.timenodes[k];
                break;
            }
        if (!first || first->time >= cs->tau) {
            rqmsgput(MSGSET_OWN, first ? CMSG_TAULOW : CMSG_NOEVENT);
            zsevup(mi, SEV_WARN);
            return ZRC_FAIL;
        }
    }
    if (cs->harrell) return zconcharrell(mi, cs);
    // Only a request that resamples takes a seed from the clock and publishes it.
    // A seed from the clock stays the request's: every later BY group and
    // pass resamples with it, so the one seed said repeats the whole run.
    if (cs->unose && cs->nrep > 0) {
        zevalseed(mi, &cs->seed);
        req->seed = uint32_t(cs->seed);
    }
    return zconcuno(mi, cs);
}

}  // namespace

int zconc(ModInstance *mi, AnalysisReq *req)
{
    RqAlloc *da = zdefalloc();
    ConcState *cs = static_cast<ConcState *>(zoptblk(da, sizeof(ConcState), ALLOCF_ZFILL2));
    if (!cs) return ZRC_NOMEM;
    EvalContext *ec = mi->ectx;
    if (!ec || !req) {
        zfree(da, cs);
        return ZRC_FAIL;
    }
    if (rqpoolopen(&cs->pool, 0, 1024, POOLF_REQ, ztaskctx()) != 0 || !cs->pool) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        zfree(da, cs);
        return ZRC_FAIL;
    }
    OutTable *ot = ec->out;
    if (mi->proc && ot) {
        if (mi->proc->note) ot->note = mi->proc->note;
        if (mi->proc->title2) ot->title2 = mi->proc->title2;
    }
    int rc = zconcrun(mi, req, cs, ec);
    rqpooldel(cs->pool);
    zfree(da, cs);
    if (ot) {
        ot->note = nullptr;
        ot->title2 = nullptr;
    }
    return rc;
}

// ------------------------------------------------------------------ tables

void zconctab(ModInstance *mi, ConcState *cs, int form)
{
    if (mi->nooutput) return;
    EvalContext *ec = mi->ectx;
    uint8_t se = form == 0 ? cs->harrellse : cs->unose;
    OutTable *ot = ec ? ec->out : nullptr;
    if (!mi->notables && cs->srcrows && ot && ot->parent && ot->outpath) {
        RqStr *title = rqstrmsg(MSGSET_OWN, form == 0 ? CMSG_TTLHAR : CMSG_TTLUNO);
        if (form == 1 && se) ot->note = rqstrmsgf(MSGSET_OWN, CMSG_UNONOTE, cs->nrep);
        // Cells bound to the columns; they stay valid until zotend.
        double est = 0, sev = 0, nconc = 0, ndisc = 0, ntiesx = 0, ntiest = 0;
        char label[CONC_LABELW + 1];
        std::memset(label, ' ', sizeof label);
        zotbegin(ot, title, nullptr, 0, "Concordance");
        zotlabel(ot, rqstrmsg(MSGSET_OWN, CMSG_NCONC));
        zotcoln(ot, &est, CMSG_ESTIMATE, "Estimate");
        if (se) zotcoln(ot, &sev, CMSG_STDERR, "StdErr");
        if (form == 0) {
            zotcoln(ot, &nconc, CMSG_NCONC, "NConc");
            zotcoln(ot, &ndisc, CMSG_NDISC, "NDisc");
            zotcoln(ot, &ntiesx, CMSG_NTIESX, "NTiesX");
            zotcoln(ot, &ntiest, CMSG_NTIEST, "NTiesT");
        }
        zotcolc(ot, zlabelw(ec), label, CMSG_SOURCE, "Source", nullptr);
        zotcolend(ot);
        zottmpl(ot, nullptr, zconcpath(ot));
        for (int32_t i = 0; i < cs->nsrc; ++i) {
            const ConcRow &r = cs->srcrows[i];
            est = r.est;
            sev = r.se;
            nconc = r.nconc;
            ndisc = r.ndisc;
            ntiesx = r.ntiesx;
            ntiest = r.ntiest;
            int len;
            const char *text = zconclabel(ec, i, &len);
            zcpyfld(text, len, label, CONC_LABELW);
            zotrow(ot);
        }
        zotend(ot);
    }
    if (form != 1 || !se || !cs->srcrows || !ec) return;
    for (int32_t i = 0; i < cs->nsrc; ++i) {
        const ConcRow &r = cs->srcrows[i];
        // A model source with influence rows carries the estimation of its
        // coefficients; one without them (zinflwanted) takes its predictor
        // as given, as a data variable does.
        if (r.src1 && !r.src1->stored && zinflwanted(mi, r.src1)) continue;
        int len;
        const char *text = zconclabel(ec, i, &len);
        rqmsgput(MSGSET_OWN, r.src1 && r.src1->stored ? CMSG_UNOSTORED : CMSG_UNOVAR, len, text ? text : "");
    }
}

double zconcchisq(double d, double se)
{
    if (zcmiss(se) || zcmiss(d)) return zmissval();
    if (d == 0.0) return 0.0;
    if (se > 1.491668147e-154) return (d / se) * (d / se);
    return 9999.9;
}

void zconcdifftab(ModInstance *mi, ConcState *cs)
{
    EvalContext *ec = mi->ectx;
    OutTable *ot = ec ? ec->out : nullptr;
    if (!cs->pairrows || !ot || !ot->parent || !ot->outpath) return;
    double est = 0, sev = 0, chisq = 0, prob = 0;
    char lab1[CONC_LABELW + 1], lab2[CONC_LABELW + 1];
    std::memset(lab1, ' ', sizeof lab1);
    std::memset(lab2, ' ', sizeof lab2);
    int w = zlabelw(ec);
    zotbegin(ot, rqstrmsg(MSGSET_OWN, CMSG_TTLDIFF), nullptr, 0, "ConcordanceDiff");
    zotlabel(ot, rqstrmsg(MSGSET_OWN, CMSG_DIFF));
    zotcoln(ot, &est, CMSG_DIFF, "Estimate");
    if (cs->unose) {
        zotcoln(ot, &sev, CMSG_STDERR, "StdErr");
        zotcoln(ot, &chisq, CMSG_CHISQ, "ChiSq");
        zotcoln(ot, &prob, CMSG_PROBCHI, "ProbChiSq");
    }
    zotcolc(ot, w, lab1, CMSG_SOURCE1, "Source", nullptr);
    zotcolc(ot, w, lab2, CMSG_SOURCE2, "Source2", nullptr);
    zotcolend(ot);
    zottmpl(ot, nullptr, zconcpath(ot));
    size_t k = 0;
    for (int32_t i = 0; i < cs->nsrc; ++i) {
        for (int32_t j = i + 1; j < cs->nsrc; ++j, ++k) {
            const ConcRow &r = cs->pairrows[k];
            est = r.diff;
            sev = r.se;
            chisq = zconcchisq(r.diff, r.se);
            prob = zcmiss(chisq) ? zmissval() : zchiprob(chisq, 1);
            int len;
            const char *text = zconclabel(ec, r.col1, &len);
            zcpyfld(text, len, lab1, CONC_LABELW);
            text = zconclabel(ec, r.col2, &len);
            zcpyfld(text, len, lab2, CONC_LABELW);
            zotrow(ot);
        }
    }
    zotend(ot);
}
