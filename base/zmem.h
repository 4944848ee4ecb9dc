// Allocation through pools, the two memory-failure protocols, severities
// and host statuses. Every allocation names its pool; there is no current pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqmodule.h"

enum ZRC : int {
    ZRC_OK = 0,        // success
    ZRC_NOMEM = 1,     // out of memory
    ZRC_FAIL = 3,      // failure
    ZRC_NODESIGN = 5,  // no statements, no scoring data set or no design
    ZRC_MISSING = 9,   // a required record or usable data is missing
    ZRC_PASSED = 10,   // onstmts: the last stored-model statement was passed over
    ZRC_NOMODEL = 12,  // onpassbeg: the stored BY group has no model
    ZRC_NOCTX = 13,    // a missing context or holder
    ZRC_NOTOPT = 16,   // estimates not at their optimum for these data
};

// A block from pool (allocator) a; null when it fails. Nothing is sent.
inline void *zalloc(RqAlloc *a, size_t size, int flags) { return a ? a->alloc(a, size, flags) : nullptr; }
inline void zfree(RqAlloc *a, void *block) { if (a && block) a->free(a, block, -1, 4); }

// n * size, or 0 when the product overflows (callers treat 0 as a failed allocation).
inline size_t zmulsize(size_t n, size_t size) { return (size && n > SIZE_MAX / size) ? 0 : n * size; }

// Optional block: on failure sends (505, 72) and returns null; the caller returns ZRC_NOMEM.
void *zoptblk(RqAlloc *a, size_t size, int flags);

// Mandatory block: on failure reports the host's two memory figures in KB
// (message 1054/390, kept in the instance when mi is given) and sets step
// code 1016, then returns null; the caller goes on without the block.
void *zmandblk(ModInstance *mi, RqAlloc *a, size_t size, int flags);
void zmemfail(ModInstance *mi);

// Severities only rise.
inline void zsevup(int32_t *sev, int value) { if (*sev < value) *sev = value; }
inline void zsevup(ModInstance *mi, int value) { zsevup(&mi->severity, value); }

// Host status handling: reports a non-zero status with rqmsgrc; unless the
// status is tolerated (RQST_SOFT) raises *sev to sevval (when sev is given)
// or sets step code stepval (when non-zero). Returns 0 for a zero or
// tolerated status, else the status.
int32_t zhoststat(int32_t status, int32_t *sev, int sevval, int stepval);
