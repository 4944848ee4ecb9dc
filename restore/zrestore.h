// Stored-model sources: zrestore opens the store a ROC statement names and
// restores its model; zstorecreator gives the store's "CreatedBy" text.
#pragma once
#include "abi/rqmodule.h"
#include "abi/rqstmt.h"

// 0 kept, 1, 5, 10 passed over.
int zrestore(ModInstance *mi, RqStmt *stmt);
const char *zstorecreator(const StoreState *st, int *plen);
