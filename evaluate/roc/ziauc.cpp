// The integrated AUC and the "IAUC" table. The driver has had the
// estimator fill AUC(t) at every event time (the TimeNode tree, m source
// cells per node with events); the table writes one row per column with
// ziauc over that tree. The Kaplan-Meier masses and a worked example are in
// evaluate/roc/NOTES.md. IAUC requests carry no confidence limits.
//
// Edge behaviours of the table (those of ziauc are in ziauc.h):
//   T1 the "Limit" column exists only with a limit below the largest
//      finite double;
//   T2 with the no-tables or the no-output byte, or without an output
//      object, the AUCs are computed and nothing is written.
#include "evaluate/roc/ziauc.h"
#include <cfloat>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/ztext.h"
#include "evaluate/roc/zrocout.h"
#include "run/zout.h"

double ziauc(RqAvlTree *tree, int32_t col, int64_t totfreq, double limit, double *mass)
{
    double s = 1.0, y = double(totfreq), num = 0.0, den = 0.0;
    if (!tree) return 0.5;
    int64_t j = 0;
    for (void *n = tree->first(&tree->root); n; n = tree->next(n), ++j) {
        auto *tn = static_cast<TimeNode *>(n);
        if (!(tn->time <= limit)) break;
        const double d = double(tn->events);
        double snew = s;
        if (d != 0.0 && y > 0.0) snew = s * (1.0 - d / y);   // I1
        const double w = s - snew;                           // I2
        double a = 0.0;                                      // I3
        if (d != 0.0 && tn->cells) {
            const double e = static_cast<const AucCell *>(tn->cells)[col].est;
            if (!std::isnan(e)) a = e;
        }
        if (w > 0.0) {
            num += a * w;
            den += w;
        }
        if (mass) mass[j] = w;
        s = snew;
        y -= double(tn->total);
    }
    return den > 0.0 ? num / den : 0.5;                      // I4
}

int zrociauc(ModInstance *mi, RocState *rs)
{
    EvalContext *ec = mi->ectx;
    if (!ec || !rs->timetree || rs->nsrc <= 0) return 1;
    OutTable *ot = ec->out;
    if (mi->notables || mi->nooutput || !ot || !ot->parent || !ot->outpath) return 0;   // T2
    const bool haslimit = rs->limit < DBL_MAX;                                            // T1
    double est = 0.0, limit = rs->limit;
    char src[ROC_LABELW + 1];
    std::memset(src, ' ', sizeof src);
    int l;
    const char *t = zrocmsgtext(RMSG_AUCTTL, &l);
    zotbegin(ot, rqstrmsgf(MSGSET_OWN, RMSG_IAUCTTL, l, t ? t : ""), nullptr, 0, "IAUC");
    zotlabel(ot, rqstrnew("Integrated AUC(t)", 17));
    zotcoln(ot, &est, RMSG_IAUC, "Estimate");
    if (haslimit) zotcoln(ot, &limit, RMSG_LIMIT, "Limit");
    zotcolc(ot, zrocsrcw(ec), src, RMSG_SOURCE, "Source", nullptr);
    zotcolend(ot);
    zottmpl(ot, nullptr, rqstrfmt("%k.%k", -1, ot->outpath, rqstrnew("IAUC", 4)));
    for (int32_t i = 0; i < rs->nsrc; ++i) {
        est = ziauc(rs->timetree, i, rs->lay.totfreq, rs->limit);
        int len;
        const char *name = zrocsrcname(ec, i, &len);
        zcpyfld(name, len, src, ROC_LABELW);
        zotrow(ot);
    }
    zotend(ot);
    return 0;
}
