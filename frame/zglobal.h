// Process-wide state of the module: the three words mcn_main stores once.
#pragma once
#include "frame/host/rqhost.h"

extern RqHost *zg_host;      // host object (first argument of mcn_main)
extern void *zg_hostdata;    // host data pointer (second argument), handed back to rqcbbind
extern RqKernel *zg_kernel;  // kernel-services object, from RqHost +0x290
