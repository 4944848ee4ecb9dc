// The threaded level pass (design/levels/zlevthr.cpp).
#pragma once
#include "design/levels/zlevpass.h"

// The threaded form of the pass (built with the thread pool): 0 when it ran,
// nonzero when the pass must run on the calling thread.
int zlevthrpass(void *ds, LevelizeCtx *lc, ModelDesign *md);

