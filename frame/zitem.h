// The item methods onputitem and onfreeitem (frame/zitem.cpp).
#pragma once
#include "abi/rqmodule.h"

int zputitem(ModInstance *mi, int kind, double *data, int mode);  // onputitem
int zfreeitem(ModInstance *mi, int kind);              // onfreeitem
