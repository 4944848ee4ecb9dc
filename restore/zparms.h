// Stored parameter names and estimates (restore/zparms.cpp), and the array
// reads of ongetitem (restore/zstore.cpp).
#pragma once
#include "abi/rqmodule.h"
#include "abi/rqparm.h"

struct GlmEffect;
struct EffectNode;

int zparmnames(ModInstance *mi, StoredModel *sm);  // 0 or 1
int zparmload(ModInstance *mi);                    // 0, 1 or 9
// 0, 9, or 10: an estimate is not finite (1054/326 naming the store and it).
int zparmget(ModInstance *mi, int kind);
// The member lists and name of effect g from its stored node (allocator a). 0, 1 or 2.
int zeffrebuild(GlmEffect *g, const EffectNode *en, RqAlloc *a);
// Pool C made again; the column names and labels of the current group. 0 or 1.
int zcolnames(ModInstance *mi, StoreState *st, ModelDesign *md);
// "Parameters" (kind 2) or "Covariance" (kind 3) of the current group. 0 or 2.
int zfitinfo(ModInstance *mi, StoreState *st, ParmRequest *r);
// An array item ("ll", then the bytes) into the request. 0 or 2.
int zrdparm(ModInstance *mi, StoreState *st, void *item, ParmRequest *r);
