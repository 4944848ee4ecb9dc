// The constructed effects of a stored model (restore/zcefread.cpp): the
// EftVar records and their control blocks from "Model", the per-group parts,
// the member check, and the order of the lag subject trees.
#pragma once
#include <cstdint>
#include "abi/rqparse.h"
#include "restore/zstore.h"

struct ModelDesign;

// Reads "EftParseInfo" (into the parse state's cefnames when ps is given)
// and "EftVars" under the open "Model" into md->cefs (ncef records from a).
// 0, or a store status / ZRD_BADVALUE / 1 (no memory).
int32_t zcefread(ModelDesign *md, StoreState *st, RqAlloc *a, EffectParseState *ps);
// The per-group parts: union level maps, spline knot vectors and work
// arrays, value arrays (from the group pool). 0 or a failure as above.
int32_t zcefgroup(ModelDesign *md, StoreState *st);
// Member indices of the effects' constructed members and of every record's
// members inside their arrays (once the variables are counted).
bool zcefmembersok(const ModelDesign *md);
// Subject-tree order: keylen / 4 int32 values at keyoff, signed, in order.
int zsubjcmp(const void *a, const void *b, int keylen, int keyoff);
