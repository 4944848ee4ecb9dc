// Every routine of the top layer: the handler, the nine methods and the run
// driver with its seam table (for tests and benchmarks that drive a use).
#pragma once
#include "base/zglobal.h"
#include "evaluate/zpredtab.h"
#include "frame/zitem.h"
#include "frame/zmodinit.h"
#include "frame/zrun.h"
#include "frame/zstmts.h"
#include "restore/zstore.h"
