// The bindings' host word and the two kernel entry points that are not
// reached through a service family (abi/rqbind.h).
#include "abi/rqbind.h"
#include "base/zglobal.h"

RqHost *rqb::host() { return zg_host; }
RqKernel *rqb::kernel() { return zg_kernel; }

int32_t rqwaitany(void *wait, int count, void **events, int64_t *which, int flag, int timeout)
{
    RqThread *w = static_cast<RqThread *>(wait);
    RqKernel *k = zg_kernel;
    if (w == nullptr || wait == static_cast<void *>(k)) {
        w = k ? rqkcurthread(k) : nullptr;
        if (w == nullptr && k) w = k->defwait;
        if (w == nullptr) return int32_t(RQST_NOWAIT);
    }
    return w->wait(w, count, events, which, flag, timeout);
}

int rqkquery()
{
    int v = 0;
    RqKernel *k = zg_kernel;
    if (k) rqkkquery(33, &v, 0x10000000);
    return v;
}
