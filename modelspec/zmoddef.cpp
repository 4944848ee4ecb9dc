// Building the design description of a model (zmoddef).
// XXX placeholder: the design builder is not built yet.
#include "modelspec/zmoddef.h"
#include "base/zplace.h"

int zmoddef(ModelDesign *, void *, int, int, RqStmt *, int, int, int) { return zplaceholder("zmoddef"); }
