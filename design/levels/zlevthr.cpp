// The threaded level pass (reading thread, workers and merge) is built with
// the thread pool of the level passes; until then the pass runs on the
// calling thread.
#include "design/levels/zlevthr.h"
#include "base/zplace.h"

int zlevthrpass(void *, LevelizeCtx *, ModelDesign *) { return zplaceholder("zlevthrpass"); }
