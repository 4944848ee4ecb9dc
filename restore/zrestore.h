// Stored-model sources: zrestore opens the store a ROC statement names and
// restores its model; zstorecreator gives the store's "CreatedBy" text; the
// readers of the stored variables and of the model (restore/zrestore.cpp).
#pragma once
#include <cstdint>
#include "abi/rqmodule.h"
#include "abi/rqstmt.h"
#include "abi/rqstore.h"

struct DesignCtx;
struct ModelDesign;
struct ClassVar;

// The restore's work words of the instance (+0xb8 to +0xe7).
struct ZRestWork {
    int32_t npassdirs;     // +0xb8 "Pass%d" directories under "Depvars"
    int32_t nrespnames;    // +0xbc distinct response names
    int32_t *passcount;    // +0xc0
    int32_t *passfirst;    // +0xc8
    int32_t nresp;         // +0xd0 response entries over all passes
    int32_t pad;
    ClassVar *resp;        // +0xd8 the response records
    void *resptree;        // +0xe0 not used: the names are counted without a tree
};
static_assert(sizeof(ZRestWork) == 0xe8 - 0xb8, "restore work words");
inline ZRestWork *zrw(ModInstance *mi) { return reinterpret_cast<ZRestWork *>(mi->restorework); }

// 0 kept, 1 out of memory, 5 the BY check failed (1054/301), 10 passed over (1054/302).
int zrestore(ModInstance *mi, RqStmt *stmt);
const char *zstorecreator(const StoreState *st, int *plen);

// A VarInfo into descriptor d and, for a CLASS variable, record cv (lookup
// -1 also takes the format name and looks it up). 0, or 2 an unknown format
// (1054/379); 1 no memory for the format-name buffer (from a).
int zvarinfo(StoreState *st, const VarInfo *vi, ClassVar *cv, RqVarDesc *d, RqAlloc *a, int lookup);
// Binds the model's variables to the scoring data. 0, 1, 4, 1008 or -1.
int zbindvars(DesignCtx *dc, StoredModel *sm, int respcls);
int zrestmodel(ModInstance *mi, StoredModel *sm);            // 0 or 13
int zmodread(ModInstance *mi, RqAlloc *a);                   // 0 or 2
int32_t zeffread(ModelDesign *md, StoreState *st, RqAlloc *a, void *modeldir);  // 0 or a status
// The group's levels and per-group parts, then the check pass of its
// records (restore/zschema.h: 1054/327, 328, 329, 337, 338, 339). 0, 2 or 3.
int zgrpread(ModInstance *mi);
int zclsread(ModelDesign *md, StoreState *st);               // 0, a status or 2
// Every member of every effect is one of the model's variables (a group's
// model is checked so at every read, the first and each BY reload).
bool zmembersok(const ModelDesign *md);
