// The effect chain and effect names: the operations on EffectNode records
// that the effect-list actions (modelspec/zeffact.h) call. Members are added
// in their sorted order, effects compared in one total order, added to the
// chain after a duplicate search (a tree search in tree mode, a walk of the
// chain otherwise) and to the current statement's effect list, bar terms
// crossed, and effects named within the name-length limit.
#pragma once
#include <cstdint>
#include "abi/rqparse.h"
#include "abi/rqstmt.h"

// What every chain routine works on: the installed parser state and the
// statement context holding it.
struct ZEffParse {
    EffectParseState *st;
    RqStmtCtx *ctx;
};

enum : int32_t {
    EFFCODE_MODEL4 = 4342,            // effect of slot 4 of the MODEL statement
    EFFCODE_MODEL4X = 3765,           // such an effect whose crossed count differs from the CLASS count
    VARCODE_PEND0 = -2,               // first pending name; -(i + 2) the i-th
    VARCODE_CEF0 = -10000000,         // first constructed effect; -(k + 10000000) the k-th
};
inline bool varcode_pending(int32_t c) { return c < -1 && c > VARCODE_CEF0; }
inline bool varcode_cef(int32_t c) { return c <= VARCODE_CEF0; }

// Kinds of AddEffectVar: 1 continuous, 2 CLASS, 3 nesting, 4 nesting with a
// value, 5 pending name (continuous list), 6 constructed effect (crossed list).
enum EFFKIND : int { EFFK_CONT = 1, EFFK_CLASS = 2, EFFK_NEST = 3, EFFK_NESTVAL = 4, EFFK_PEND = 5, EFFK_CEF = 6 };

// Adds code to a member list of e in order; value is the 16-byte text of a
// nesting value (kind 4). 2000 after reporting 174/9, -1 when a list cannot
// grow (505/72 sent), else 0.
int AddEffectVar(ZEffParse *p, int32_t code, EffectNode *e, int kind, const char *value);
// The total order of effects: *order = -1, 0 or 1.
void CompareEffects(const EffectNode *a, const EffectNode *b, int iscontrast, int *order);
// Duplicate search and linking on the effect chain: -1 error (the new effect
// freed, *pnew null), 0 not added (*found the equal effect, or null beyond
// atlimit), 1 appended (*found the new effect).
int ADDEFF(ZEffParse *p, EffectNode **pnew, EffectNode **found, int stmtkind);
void AddStmtEffect(ZEffParse *p, RqStmt *stmt, int slot, EffectNode *e);
// The most effects one bar expansion may give (a|b|c... grows as 2^terms).
constexpr int ZEFF_MAXBAREFFECTS = 65535;
int AddBarEffects(ZEffParse *p);
int AddVarEffect(ZEffParse *p, EffectNode *e, int32_t variable);
void EffectName(ZEffParse *p, EffectNode *e);
void FreeEffect(EffectNode *e);
void DumpEffect(ZEffParse *p, const EffectNode *e);

// Helpers shared with the actions.
EffectNode *NewEffect(ZEffParse *p, int withname);   // zero-filled; withname: a name buffer too
int NlsCharBytes();
int effnamecap(const EffectParseState *st);          // bytes of an effect's name buffer
int iscontraststmt(const RqStmtCtx *ctx);            // the current statement is a CONTRAST statement
const char *curword(const RqStmtCtx *ctx);           // the current statement's word ("" without one)
RqListSlot *proclist(const RqStmtCtx *ctx, int slot); // a list slot of the first statement node, or null
// The name of a member: pending name, constructed-effect name, list-mode
// string or the descriptor name of the list's variable at position code.
// False when there is none.
bool membername(ZEffParse *p, int listslot, int32_t code, const char **text, int *len);
void zeffstatus(ZEffParse *p, int status);           // the statement context's status word
