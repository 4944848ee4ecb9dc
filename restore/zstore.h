// Stored-model sources over the life of an instance: the release at onterm,
// the BY-group advance of onpassbeg, and ongetitem (restore/zstore.cpp).
#pragma once
#include "abi/rqmodule.h"
#include "abi/rqparm.h"

void zsrcrelease(ModInstance *mi);   // per stored source: titles, BY index, store, pools
int zbynext(ModInstance *mi);        // advance the current stored source to its next BY group
int zpassnomodel(ModInstance *mi);   // after zbynext: 1 when the current stored group has no model
int zgetitem(ModInstance *mi, ParmRequest *req);       // ongetitem
