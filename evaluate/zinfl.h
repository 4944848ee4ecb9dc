// Influence of the estimates of the model sources (evaluate/zinfl.cpp).
#pragma once
#include "abi/rqmodule.h"

// zinfl: the per-observation influence rows of the model sources. Returns 0;
//   1 out of memory; 9 a missing record or file failure; 16 not at the optimum.
int zinfl(ModInstance *mi);
