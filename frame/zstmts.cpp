// Statements and prediction sources (onstmts, onbindsub).
// XXX placeholder: the statement methods are not built yet.
#include "frame/zinst.h"
#include "frame/zplace.h"

int zstmts(ModInstance *, RqStmt *) { return zplaceholder("onstmts"); }
int zbindsub(ModInstance *, ModelDesign *) { return zplaceholder("onbindsub"); }
