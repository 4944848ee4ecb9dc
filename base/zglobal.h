// Process-wide state of the module: the three words mcn_main stores once,
// and the accessors every subsystem reads them through.
#pragma once
#include "abi/rqhost.h"

extern RqHost *zg_host;      // host object (first argument of mcn_main)
extern void *zg_hostdata;    // host data pointer (second argument), handed back to rqcbbind
extern RqKernel *zg_kernel;  // kernel-services object, from RqHost +0x290

// The host's default allocator, or null before the handshake.
inline RqAlloc *zdefalloc() { return zg_host ? zg_host->defalloc : nullptr; }

// Task context handle for pools and thunks (null when no task exists).
void *ztaskctx();
