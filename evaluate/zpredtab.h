// zpredtab: sorts and blocks the per-observation file and builds the trees
// (see evaluate/zpredtab.cpp). Returns 0; 1 out of memory (505/72); 9 a host
// file or sort failure, or a predictor value that is not finite.
#pragma once
#include "evaluate/zeval.h"

int zpredtab(ModInstance *mi, EvalContext *ec);
