// zpredpass: the one data pass over the scoring data (evaluate/zpredpass.cpp).
// Returns 0; 1 out of memory; 9 a required record is missing, no sources,
// fewer than 2 usable observations or a total frequency below 2, or a
// utility-file failure; otherwise the result of zpredtab.
#pragma once
#include "abi/rqstmt.h"
#include "evaluate/zeval.h"

int zpredpass(ModInstance *mi, RqStmt *model);
