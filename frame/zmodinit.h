// The module handler and the instance life cycle (frame/zmodinit.cpp).
#pragma once
#include "abi/rqmodule.h"

int zmodinit(ModInstance *mi);                         // handler: pools, records, method table
int zterm(ModInstance *mi);                            // onterm
int zpassbeg(ModInstance *mi);                         // onpassbeg
int zreset(ModInstance *mi);                           // onreset
