// Column values of constructed effects for the current observation. Built
// by a later stage; until then the routine answers with an internal-error
// line and leaves evalues as they are.
#include "modelspec/zcefcols.h"
#include "base/zplace.h"

void zcefcols(DesignCtx *dc, EftVar *ev)
{
    (void)dc;
    (void)ev;
    zplaceholder("zcefcols");
}
