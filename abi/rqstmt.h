// The procedure's statements as the host hands them over: the statement list
// (RqStmt nodes with their RqStmtInfo detail blocks), the effect-list nodes
// (EffectNode) and the statement context (the host's parse table) reached
// from the task. The host makes all of them and the module reads them (and,
// for the effect-name limit and a subset's covariate list, swaps a field for
// the length of one call), so every offset is pinned.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

struct RqStmtInfo;

// ------------------------------------------------------------------ effect-list node (128 bytes)
struct EffList {                      // one member list of an EffectNode
    int32_t count;                    // +0  items in use
    int32_t cap;                      // +4  items allocated
    void *items;                      // +8  VARCODE int32 items; 24-byte items for nesting values
};
RQ_AT(EffList, count, 0);
RQ_AT(EffList, cap, 4);
RQ_AT(EffList, items, 8);
RQ_SIZE(EffList, 16);

enum EFFTYPE : int32_t {              // EffectNode.type
    EFFTYPE_PLAIN     = 0,
    EFFTYPE_WITHRESP  = 1,            // "_RESPONSE_" is part of the name
    EFFTYPE_ALLPARMS  = 2,            // the name "ALL_PARM"
    EFFTYPE_RESPLEVEL = 3,            // members are response levels
};

struct EffectNode {
    EffectNode *next;                 // +0   next effect of the chain or list
    EffList contvars;                 // +8   continuous variables
    EffList crossvars;                // +24  crossed CLASS variables and constructed effects
    EffList nestvars;                 // +40  variables the effect is nested within
    EffList nestvvars;                // +56  nesting variables fixed at a value
    EffList nestvvals;                // +72  their values (24-byte items, blank-padded text in the last 16)
    int32_t code;                     // +88  parse marker (4342, 3765; negative = discarded)
    uint8_t pad92[4];
    int32_t type;                     // +96  EFFTYPE
    uint8_t pad100[4];
    char *name;                       // +104 effect name (namelen bytes; the host keeps a NUL after it)
    int32_t namelen;                  // +112 its length in bytes
    uint8_t pad116[12];
};
RQ_AT(EffectNode, next, 0);
RQ_AT(EffectNode, contvars, 8);
RQ_AT(EffectNode, crossvars, 24);
RQ_AT(EffectNode, nestvars, 40);
RQ_AT(EffectNode, nestvvars, 56);
RQ_AT(EffectNode, nestvvals, 72);
RQ_AT(EffectNode, code, 88);
RQ_AT(EffectNode, type, 96);
RQ_AT(EffectNode, name, 104);
RQ_AT(EffectNode, namelen, 112);
RQ_SIZE(EffectNode, 128);

// ------------------------------------------------------------------ statement node
enum STMTF : uint8_t {                // RqStmt.form (+0x29) of a ROC statement
    STMTF_COVARIATES = 0x20,          // a covariate list of the fitted model
    STMTF_VARIABLE   = 0x40,          // a numeric data variable
    // neither: a model stored in an item store
};
enum : uint8_t { STMTOPT_STOREINFO = 0x10 };  // RqStmt.opt (+0x2a) of a stored-model ROC statement

struct RqStmt {
    RqStmt *next;                     // +0x00 next node, null at the end
    char word[32];                    // +0x08 the statement's keyword, NUL-terminated ("MODEL", "ROC", "EFFECT ")
    uint8_t flag28;                   // +0x28 option flags of "EFFECT " statements
    uint8_t form;                     // +0x29 STMTF bits (ROC); option flags of "EFFECT " statements
    uint8_t opt;                      // +0x2a option flags; ROC: STMTOPT_STOREINFO
    uint8_t flag2b;                   // +0x2b option flags of "EFFECT " statements
    uint8_t pad2c[0x50 - 0x2c];
    RqStmtInfo *info;                 // +0x50 the detail block
};
RQ_AT(RqStmt, next, 0x00);
RQ_AT(RqStmt, word, 0x08);
RQ_AT(RqStmt, flag28, 0x28);
RQ_AT(RqStmt, form, 0x29);
RQ_AT(RqStmt, opt, 0x2a);
RQ_AT(RqStmt, flag2b, 0x2b);
RQ_AT(RqStmt, info, 0x50);
RQ_SIZE(RqStmt, 0x58);

// ------------------------------------------------------------------ detail block
// An array of 24-byte list slots; what a slot holds depends on the statement.
struct RqListSlot {
    uint8_t kind;                     // +0
    uint8_t b1;                       // +1
    uint8_t pad2[6];
    int32_t count;                    // +8  items
    int32_t cap;                      // +12 items allocated
    void *items;                      // +16 the items
};
RQ_AT(RqListSlot, kind, 0);
RQ_AT(RqListSlot, b1, 1);
RQ_AT(RqListSlot, count, 8);
RQ_AT(RqListSlot, cap, 12);
RQ_AT(RqListSlot, items, 16);
RQ_SIZE(RqListSlot, 24);

enum : int { RQSTMT_NSLOTS = 32 };    // slots of a detail block (the MODEL statement reads up to +0x298)

// Slots with a fixed use:
//   first statement node: slot 1 continuous variable numbers, slot 2 CLASS variable numbers (int32 items).
//   ROC statement: slot 1 the covariate list (count = effects; items -> array whose entry 0 is the
//     first EffectNode, the rest chained through next); slot 7 items -> int32 variable number of the
//     variable form; slot 8 items = the label text (char *, NUL-terminated; empty or null: none).
//     The stored-model form names its store as two counted texts: slot 2 the library name, slot 3
//     the member name (count = length, items = the characters) -- the one reading of "counted texts
//     of the statement record" that host and restore share.
//   MODEL statement: slot 4 the censoring variable (count 0 or 1, items -> int32 number), slot 5 the
//     censor values (count, items -> doubles), slot 27 items -> int32 time-variable number.
enum RQSLOT : int {
    RQSLOT_CONT = 1, RQSLOT_CLASS = 2,                  // first statement node
    RQSLOT_COVARS = 1, RQSLOT_STORELIB = 2, RQSLOT_STOREMEM = 3, RQSLOT_VARNUM = 7, RQSLOT_LABEL = 8,  // ROC
    RQSLOT_CENSVAR = 4, RQSLOT_CENSVALS = 5, RQSLOT_TIMEVAR = 27,                                        // MODEL
};

struct RqStmtInfo {
    RqListSlot slot[RQSTMT_NSLOTS];
};
RQ_AT(RqStmtInfo, slot[1].count, 0x20);
RQ_AT(RqStmtInfo, slot[1].items, 0x28);
RQ_AT(RqStmtInfo, slot[4].count, 0x68);
RQ_AT(RqStmtInfo, slot[4].items, 0x70);
RQ_AT(RqStmtInfo, slot[5].count, 0x80);
RQ_AT(RqStmtInfo, slot[5].items, 0x88);
RQ_AT(RqStmtInfo, slot[7].items, 0xb8);
RQ_AT(RqStmtInfo, slot[8].items, 0xd0);
RQ_AT(RqStmtInfo, slot[27].items, 0x298);
RQ_SIZE(RqStmtInfo, 0x300);

// ------------------------------------------------------------------ statement context (parse table)
struct RqStmtCtx {
    RqStmt *first;                    // +0    first statement node (the list head's link)
    uint8_t pad8[8];
    RqStmt *cur;                      // +16   current statement node
    int16_t status;                   // +24   0, or 2000 statement error / 1012 data set missing
    uint8_t pad26[0x48 - 26];
    void *ds;                         // +72   data set for name resolution, may be null
    int16_t effslot;                  // +80   slot of the current statement's block receiving its effects
    uint8_t pad82[0x90 - 82];
    void *action;                     // +144  slot 18: the semantic action routine (EffectAction)
    uint8_t pad98[8];
    void *parse;                      // +160  slot 20: the EffectParseState, whose first int is the
                                      //       effect-name length limit, or an int limit put there
    uint8_t pada8[0x139 - 0xa8];
    uint8_t trace;                    // +313  trace switch
    uint8_t pad13a[6];
};
RQ_AT(RqStmtCtx, first, 0);
RQ_AT(RqStmtCtx, cur, 16);
RQ_AT(RqStmtCtx, status, 24);
RQ_AT(RqStmtCtx, ds, 72);
RQ_AT(RqStmtCtx, effslot, 80);
RQ_AT(RqStmtCtx, action, 144);
RQ_AT(RqStmtCtx, parse, 160);
RQ_AT(RqStmtCtx, trace, 313);
RQ_SIZE(RqStmtCtx, 320);

// The path from the task: RqTask +0x48 -> RqProcLink, its +0x50 -> RqProcFrame,
// whose +0xa0 is the statement-context pointer and +0xa8 the word after it
// (the ModInstance while a stored model is restored). Read as three hops,
// the one reading under which "the word after the statement-context pointer"
// sits at +0xa8.
struct RqProcFrame;
struct RqProcLink {
    uint8_t pad0[0x50];
    RqProcFrame *frame;               // +0x50
};
RQ_AT(RqProcLink, frame, 0x50);
RQ_SIZE(RqProcLink, 0x58);

struct RqProcFrame {
    uint8_t pad0[0xa0];
    RqStmtCtx *stmtctx;               // +0xa0 the statement context
    void *restoreinst;                // +0xa8 ModInstance while a stored model is restored
};
RQ_AT(RqProcFrame, stmtctx, 0xa0);
RQ_AT(RqProcFrame, restoreinst, 0xa8);
RQ_SIZE(RqProcFrame, 0xb0);

// The statement context of the running procedure, or null when there is no
// task or a link on the way is null.
inline RqProcFrame *rq_procframe(const RqHost *h)
{
    if (!h || h->notask || !h->task || !h->task->stmtroot) return nullptr;
    return static_cast<const RqProcLink *>(h->task->stmtroot)->frame;
}
inline RqStmtCtx *rq_stmtctx(const RqHost *h)
{
    RqProcFrame *f = rq_procframe(h);
    return f ? f->stmtctx : nullptr;
}
