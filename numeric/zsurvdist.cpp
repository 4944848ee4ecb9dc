// Survival-distribution pairs (negative log-likelihood and derivatives of
// the TORVEXA error distributions) and zdistpair, the pair of a DIST_CODE.
// XXX placeholder: the distribution pairs are not built yet.
#include "numeric/zsurvdist.h"
#include "base/zplace.h"

int zdistpair(int, SurvDistFn *nll, SurvDistFn *der)
{
    *nll = *der = nullptr;
    return zplaceholder("zdistpair");
}
