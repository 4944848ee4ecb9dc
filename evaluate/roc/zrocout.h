// Small helpers shared by the ROC output writers (the IAUC table, the ROC
// curve table, plots and data set): the names of the prediction columns,
// the width of their Source cells, label texts of set 1054 and the time
// variable's label.
#pragma once
#include <cstdint>
#include "abi/rqbind.h"
#include "evaluate/roc/zroc.h"
#include "evaluate/zeval.h"

// The Source cell width: the longest name, at least 1, within the 32-byte buffer.
inline int zrocsrcw(const EvalContext *ec)
{
    int w = ec->labelmax;
    if (w < 1) w = 1;
    if (w > ROC_LABELW) w = ROC_LABELW;
    return w;
}

// The name of prediction column i and its length (null and 0 without one).
inline const char *zrocsrcname(const EvalContext *ec, int32_t i, int *plen)
{
    *plen = 0;
    if (!ec->srcdesc || i < 0 || i >= ec->nsrc || !ec->srcdesc[i].name) return nullptr;
    *plen = ec->srcdesc[i].namelen;
    return ec->srcdesc[i].name;
}

// The text of message 1054/id and its length (null and 0 without one).
inline const char *zrocmsgtext(int id, int *plen)
{
    const char *t = nullptr;
    *plen = 0;
    if (rqmsgtext(MSGSET_OWN, id, &t, plen) != 0) {
        *plen = 0;
        return nullptr;
    }
    return t;
}

// The time variable's label, else its name, else "Time".
inline const char *zroctimelabel(const EvalContext *ec, int *plen)
{
    const RqVarDesc *d = ec->timedesc;
    if (d && d->label && d->labellen > 0) {
        *plen = d->labellen;
        return d->label;
    }
    if (d && d->name && d->namelen > 0) {
        *plen = d->namelen;
        return d->name;
    }
    *plen = 4;
    return "Time";
}

// The time variable's name, else "Time".
inline const char *zroctimename(const EvalContext *ec, int *plen)
{
    const RqVarDesc *d = ec->timedesc;
    if (d && d->name && d->namelen > 0) {
        *plen = d->namelen;
        return d->name;
    }
    *plen = 4;
    return "Time";
}

// Messages of the IAUC and ROC-curve outputs (set 1054).
enum ROC_OUTMSG : int {
    RMSG_AT       = 121,   // At column header
    RMSG_IAUCTTL  = 124,   // title of "IAUC": (text of 123)
    RMSG_CUTOFF   = 127,   // Cutoff header, _Cutoff_ label
    RMSG_FN       = 128,   // FN header, x axis name
    RMSG_TP       = 129,   // TP header, y axis name, _Sensitivity_ label
    RMSG_SPEC     = 130,   // _Specificity_ label
    RMSG_ROCTTL   = 151,   // first part of the ROC title
    RMSG_CURVES   = 153,   // second part, more than one column
    RMSG_CURVE1   = 154,   // second part, one column
    RMSG_PANEL    = 156,   // panel number: (int)
    RMSG_ROCGRAPH = 157,   // graph label of the ROC plots
    RMSG_ROCSUB   = 159,   // subtitle of the panels
    RMSG_LIMIT    = 178,   // Limit header of "IAUC"
    RMSG_IAUC     = 180,   // Estimate header of "IAUC"
    RMSG_IAUCLEFT = 187,   // NOTE: (name) left out (int) times of mass (double)
    RMSG_IAUCNONE = 188,   // NOTE: (name) has no defined AUC(t): missing
};
