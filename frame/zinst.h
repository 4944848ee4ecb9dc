// The module handler and the nine methods.
#pragma once
#include "frame/host/rqmodule.h"

int zmodinit(ModInstance *mi);                         // handler: pools, records, method table
int zterm(ModInstance *mi);                            // onterm
int zpassbeg(ModInstance *mi);                         // onpassbeg
int zreset(ModInstance *mi);                           // onreset
int zstmts(ModInstance *mi, RqStmt *first);            // onstmts
int zbindsub(ModInstance *mi, ModelDesign *md);        // onbindsub
int zrun(ModInstance *mi, int keep);                   // onrun
int zputitem(ModInstance *mi, int kind, double *data, int mode);  // onputitem
int zfreeitem(ModInstance *mi, int kind);              // onfreeitem
int zgetitem(ModInstance *mi, ParmRequest *req);       // ongetitem

// Task context handle for pools and thunks (null when no task exists).
void *ztaskctx();

// Run-time pieces the instance life cycle reaches.
void zevalclr(ModInstance *mi);      // reset the run's evaluation context
void zsrcrelease(ModInstance *mi);   // per stored source: titles, BY index, store, pools
int zbynext(ModInstance *mi);        // advance the current stored source to its next BY group
int zpassnomodel(ModInstance *mi);   // after zbynext: 1 when the current stored group has no model
