// Memory-failure protocols and host-status handling (see zmem.h).
#include "base/zmem.h"
#include "abi/rqbind.h"

void *zoptblk(RqAlloc *a, size_t size, int flags)
{
    // A zero size counts as a failure, so it also sends the out-of-memory message.
    void *p = size ? zalloc(a, size, flags) : nullptr;
    if (!p) rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    return p;
}

// A byte count of zero or below gives 0, and the KB figure is capped at INT32_MAX.
static int32_t zkb(int64_t bytes)
{
    if (bytes <= 0) return 0;
    int64_t kb = (bytes + 1023) / 1024;  // rounded up: 1 -> 1, 1024 -> 1, 1025 -> 2
    return kb > INT32_MAX ? INT32_MAX : int32_t(kb);
}

void zmemfail(ModInstance *mi)
{
    int64_t m2 = rqmemsz2();
    int64_t m1 = rqmemsz1();
    int32_t kb1 = zkb(m1), kb2 = zkb(m2);
    // The KB figures are stored only when an instance is given, but they are always sent in the
    // message.
    if (mi) { mi->memkb1 = kb1; mi->memkb2 = kb2; }
    rqmsgput(MSGSET_OWN, 390, kb1, kb2);
    rqsteprc(STEPRC_NOMEM, 0);
}

void *zmandblk(ModInstance *mi, RqAlloc *a, size_t size, int flags)
{
    void *p = size ? zalloc(a, size, flags) : nullptr;
    if (!p) zmemfail(mi);
    return p;
}

int32_t zhoststat(int32_t status, int32_t *sev, int sevval, int stepval)
{
    if (status == 0) return 0;
    // Every non-zero status is reported, including one that is then tolerated and yields 0.
    rqmsgrc(0, status);
    if (rqst_soft(status)) return 0;
    // A given sev takes precedence, so stepval is used only when sev is null.
    if (sev) zsevup(sev, sevval);
    else if (stepval) rqsteprc(stepval, 0);
    return status;
}
