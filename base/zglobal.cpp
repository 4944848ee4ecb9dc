// The process-wide host words (base/zglobal.h).
#include "base/zglobal.h"

RqHost *zg_host = nullptr;
void *zg_hostdata = nullptr;
RqKernel *zg_kernel = nullptr;

// Gives null when no host is set, when its notask flag is set, or when it has no task.
void *ztaskctx()
{
    RqHost *h = zg_host;
    if (!h || h->notask || !h->task) return nullptr;
    return h->task->taskctx;
}
