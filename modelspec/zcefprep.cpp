// XXX placeholder until the constructed-effect preparation lands.
#include "modelspec/zcefprep.h"
#include "base/zplace.h"

int zcefprep(DesignCtx *dc)
{
    const ModelDesign *md = dc ? dc->design : nullptr;
    if (md && md->ncef == 0 && !md->stdacc && !md->stdaccw && md->nlagtab == 0) return 0;
    return zplaceholder("zcefprep");
}
int zceflabels(DesignCtx *, EftVar *) { return zplaceholder("zceflabels"); }
