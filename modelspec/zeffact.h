// The semantic actions of the host's effect-list grammar (EffectAction) and
// their helpers: the host calls EffectAction at fixed points of its grammar
// with an action code and the current token; the actions build EffectNode
// records, resolve names, expand bar notation and variable lists through the
// effect chain (modelspec/zeffchain.h), and report errors as set-174
// messages with the statement context's status word.
#pragma once
#include <cstdint>
#include "abi/rqparse.h"
#include "modelspec/zeffchain.h"

// The action routine the statement context holds at +0x90.
void EffectAction(RqScanner *scanner, RqToken *tok, RqAction *act);

// Makes a zero-filled EffectParseState (from pool, or the default allocator
// when pool is null) with namelimit 20, deflist 1, empty chain and bar list
// and the two resolvers, and installs it and EffectAction in the running
// procedure's statement context; inst, when given, goes into the word after
// the statement-context pointer. Null (505/72 sent on a failed allocation)
// when there is no statement context or no memory.
EffectParseState *zeffinstall(RqAlloc *pool, RqNameCb namecb, RqDescCb desccb, void *inst);

// Name resolution: VARCODE, variable number, or 0 / -1 after a message.
int32_t LookupVarName(ZEffParse *p, const char *text, int len, int *isconstructed);
int32_t ParseVarToken(ZEffParse *p, const RqToken *tok, int *isconstructed);
// List kind 1 to 6 of a variable number or code (AddEffectVar kinds); 0 when
// a variable could not be appended to the default list.
int ClassifyVar(ZEffParse *p, int32_t v, int deflistslot, int32_t *code, int isconstructed);
int32_t ParseRespLevel(ZEffParse *p, const RqToken *tok);
int RangeEndpoint(ZEffParse *p, const EffectNode *term, const char **text, int *len, int32_t *varnum, int32_t *code);
void DropListVar(ZEffParse *p, const EffectNode *term, int32_t code, int32_t varnum);
// Position of the first 4-byte item equal to key; count when none.
int FindCodePos(const int32_t *items, int count, int32_t key);
