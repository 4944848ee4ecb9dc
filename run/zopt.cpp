// Options, the thread switch and random seeds (see zopt.h).
#include "run/zopt.h"
#include <cmath>
#include <cstdint>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"

namespace {

enum : int { SYM_GET = 78, SYM_SET = 70 };  // the host's symbol-access kinds

// Task context of the current task: the word the current-task slot points
// to (or the task's own first word) is 1 for the task itself, else the
// current task's address. Null when no task exists.
void *zcurtaskctx()
{
    RqHost *h = zg_host;
    if (!h || h->notask || !h->task) return nullptr;
    void *w = h->curtaskslot ? *h->curtaskslot : h->task->curtask;
    RqTask *t = w == reinterpret_cast<void *>(1) ? h->task : static_cast<RqTask *>(w);
    return t ? t->taskctx : nullptr;
}

void *zsymscope()
{
    void *ctx = zcurtaskctx();
    return ctx ? rqsymscope(ctx) : nullptr;
}

inline bool zmissing(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return (b & 0x7ff0000000000000ull) == 0x7ff0000000000000ull;  // all exponent bits set
}

// -1 unset (unreadable or missing), else 1 for a value not 0 and 0 for 0.
int zsymflag(void *scope, const char *name, int len)
{
    if (!scope) return -1;
    double v = 0;
    if (rqsymgetn(scope, name, len, &v, SYM_GET, 0) < 0 || zmissing(v)) return -1;
    return v != 0 ? 1 : 0;
}

bool zoptread(const char *name, int len, double *v)
{
    *v = 0;
    return rqoptnum(name, len, 0, 0, 0, v, 0, 0) == 0;
}

}  // namespace

void zthreadopt(uint8_t *threads, int32_t *ncpu)
{
    double v;
    if (!zoptread("THREADS", 7, &v)) {
        rqinterr("problem with global threads option");
        rqsteprc(STEPRC_ERROR, 0);
        v = 0;
    }
    *threads = v != 0 ? 1 : 0;
    if (!zoptread("CPUCOUNT", 8, &v)) {
        rqinterr("problem with global cpucount option");
        rqsteprc(STEPRC_ERROR, 0);
        v = 1;
    }
    // Only values an int can hold are truncated; the rest would be undefined.
    if (!(v >= 1)) *ncpu = 1;
    else if (v >= 2147483647.0) *ncpu = INT32_MAX;
    else *ncpu = int32_t(v);
}

int ztestthr(const char *name, int len)
{
    void *scope = zsymscope();
    int r = zsymflag(scope, "_testthread", 11);
    if (name && len > 0) {
        // "_testthread" (11) + the name + the terminator.
        RqAlloc *a = zg_host->taskalloc;
        char *buf = static_cast<char *>(zalloc(a, size_t(len) + 12, ALLOCF_ZFILL));
        if (buf) {
            int n = rqfmtbuf(buf, len + 12, "_testthread%.*s", len, name);
            if (n > 0) {
                int t = zsymflag(scope, buf, n);
                if (t >= 0 && t > r) r = t;
            }
            a->free(a, buf, 0, 4);
        }
    }
    return r;
}

void zseed(int32_t *seed, int)
{
    if (*seed < 1 || *seed > 2147483646) {
        double x = rqclockms() * 0.001;
        double f = std::isfinite(x) ? std::floor((x - std::floor(x)) * 1e9) + 1 : 1;
        *seed = f < 1 ? 1 : f > 1e9 ? 1000000000 : int32_t(f);
    }
    void *scope = zsymscope();
    if (scope) rqsymsetn(scope, "SYSRANDOM", 9, double(*seed), SYM_SET, 0);
}
