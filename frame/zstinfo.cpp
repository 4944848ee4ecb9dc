// The "StoreInfo" table of the current stored source: the run's output
// table (in the EvalContext, which the restore does not see) handed to the
// restore's table writer.
#include "evaluate/zeval.h"
#include "frame/zrun.h"
#include "restore/zstinfo.h"

void zstoreinfo(ModInstance *mi)
{
    if (mi && mi->ectx) zsitable(mi, mi->ectx->out);
}
