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
//      object, the AUCs are computed and nothing is written;
//   T3 a row whose IAUC leaves out event times without an AUC(t) gets
//      the NOTE 1054/187 (how many, their mass), a missing IAUC 1054/188.
#include "evaluate/roc/ziauc.h"
#include <cfloat>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/znumutil.h"
#include "base/ztext.h"
#include "evaluate/roc/zrocout.h"
#include "run/zout.h"

double ziauc(RqAvlTree *tree, int32_t col, int64_t totfreq, double limit, double *mass, IaucLeft *left)
{
    double s = 1.0, y = double(totfreq), num = 0.0, den = 0.0;
    IaucLeft out{0, 0.0};
    if (left) *left = out;
    if (!tree) return zmissval();
    int64_t j = 0;
    for (void *n = tree->first(&tree->root); n; n = tree->next(n), ++j) {
        auto *tn = static_cast<TimeNode *>(n);
        if (!(tn->time <= limit)) break;
        const double d = double(tn->events);
        double snew = s;
        if (d != 0.0 && y > 0.0) snew = s * (1.0 - d / y);   // I1
        const double w = s - snew;                           // I2
        bool have = false;                                   // I3
        double a = 0.0;
        if (d != 0.0 && tn->cells) {
            a = static_cast<const AucCell *>(tn->cells)[col].est;
            have = !std::isnan(a);
        }
        if (w > 0.0) {
            if (have) {
                num += a * w;
                den += w;
            } else {
                ++out.ntimes;
                out.mass += w;
            }
        }
        if (mass) mass[j] = w;
        s = snew;
        y -= double(tn->total);
    }
    if (left) *left = out;
    return den > 0.0 ? num / den : zmissval();               // I4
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
        IaucLeft left;
        est = ziauc(rs->timetree, i, rs->lay.totfreq, rs->limit, nullptr, &left);
        int len;
        const char *name = zrocsrcname(ec, i, &len);
        if (std::isnan(est)) rqmsgput(MSGSET_OWN, RMSG_IAUCNONE, len, name ? name : "");                 // T3
        else if (left.ntimes > 0) rqmsgput(MSGSET_OWN, RMSG_IAUCLEFT, len, name ? name : "", int(left.ntimes), left.mass);
        zcpyfld(name, len, src, ROC_LABELW);
        zotrow(ot);
    }
    zotend(ot);
    return 0;
}
