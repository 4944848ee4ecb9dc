// The host's effect-list grammar as the module's semantic actions see it:
// the tokens and the scanner's token stream, the action record, the name
// lists the host resolves, and the parser state (EffectParseState) that the
// installer puts into the statement context (abi/rqstmt.h, +0xa0) together
// with the action routine (+0x90). Host and module both read these records,
// so every offset is pinned.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"
#include "abi/rqstmt.h"

struct AvlNode;

// ------------------------------------------------------------------ tokens
// One token of a statement; stable address while the statement is parsed.
// The module reads only the text and its length; the rest is the host's.
struct RqToken {
    int16_t kind;                     // +0   host's: 1 name, 2 number, 3 quoted text, 4 operator
    uint8_t pad2[6];
    double num;                       // +8   host's: value of a number
    int32_t col;                      // +16  host's: column of the token in its field (from 1)
    uint8_t pad20[22];
    int16_t len;                      // +42  text length in bytes
    uint8_t pad44[4];
    const char *text;                 // +48  the text (a quoted text with its quotes)
    uint8_t pad56[8];
};
RQ_AT(RqToken, len, 42);
RQ_AT(RqToken, text, 48);
RQ_SIZE(RqToken, 64);

// The token stream of the statement being parsed (scanner +248). rqtokpeek
// looks ahead from `look`, which the parser sets to `cur` before every action
// call; rqtokskip moves `look` on by one token.
struct RqTokStream {
    RqToken *toks;                    // +0   the tokens of the effect list
    int32_t ntoks;                    // +8
    int32_t cur;                      // +12  index of the current token
    int32_t look;                     // +16  look-ahead starts after this index
    uint8_t pad20[4];
};
RQ_SIZE(RqTokStream, 24);

struct RqScanner {
    uint8_t pad0[248];
    RqTokStream *stream;              // +248
};
RQ_AT(RqScanner, stream, 248);
RQ_SIZE(RqScanner, 256);

struct RqAction {                     // the action record of one call
    uint8_t pad0[4];
    int16_t code;                     // +4  EFFACT
    int16_t value;                    // +6  the action's value
};
RQ_AT(RqAction, code, 4);
RQ_AT(RqAction, value, 6);
RQ_SIZE(RqAction, 8);

// A list of variables the host resolved from a name list (rqnamelist): one
// block from the default allocator, released by the caller with its free.
struct RqNameList {
    int32_t count;                    // +0   entries
    uint8_t pad4[4];
    int32_t *varnums;                 // +8   mode 3: variable numbers
    const char **names;               // +16  mode 7: the names, NUL-terminated
    int32_t *namelens;                // +24  mode 7: their lengths
};
RQ_AT(RqNameList, count, 0);
RQ_AT(RqNameList, varnums, 8);
RQ_AT(RqNameList, names, 16);
RQ_AT(RqNameList, namelens, 24);
RQ_SIZE(RqNameList, 32);

// ------------------------------------------------------------------ actions
enum EFFACT : int16_t {
    EFFACT_BEGIN = 0, EFFACT_VAR = 1, EFFACT_NESTVAR = 2, EFFACT_NESTVAL = 3, EFFACT_ENDEFFECT = 4,
    EFFACT_ENDTERM = 5, EFFACT_LISTOP = 6, EFFACT_STMTKIND = 7, EFFACT_NEEDEFFSTMT = 8, EFFACT_TYPE = 9,
    EFFACT_COUNTOP = 10, EFFACT_DUPSTMT = 11, EFFACT_ATLIMIT = 12, EFFACT_LISTMODE = 13,
    EFFACT_DUPEFFSTMT = 14, EFFACT_NOP = 15, EFFACT_BEGINSTMT = 16, EFFACT_ENDSTMT = 17,
};
// List-operator kinds counted by EFFACT_COUNTOP (passed to rqnamelist as kind + 1).
enum LISTOP : int16_t {
    LISTOP_BAR = 0,                   // A|B: bar expansion
    LISTOP_RANGE = 1,                 // x1-x3: numbered range
    LISTOP_DSRANGE = 2,               // a--d: range in data-set order
    LISTOP_NUMRANGE = 3,              // numeric variables of a data-set range
    LISTOP_CHARRANGE = 4,             // character variables of a data-set range
    LISTOP_PREFIX = 5,                // abc: every variable whose name begins with abc
};

// Literal of the current statement (detail block slot 9): a number or a text.
struct RqLiteral {
    uint8_t kind;                     // +0xd8
    uint8_t isnum;                    // +0xd9 1 for a number
    uint8_t pad[6];
    double num;                       // +0xe0
    const char *text;                 // +0xe8 NUL-terminated
};
RQ_SIZE(RqLiteral, 24);
enum : int { RQSLOT_LITERAL = 9 };    // the literal's slot in the current statement's block
static_assert(RQSLOT_LITERAL * sizeof(RqListSlot) == 0xd8, "literal at +0xd8");

// ------------------------------------------------------------------ parser state (248 bytes)
using RqNameCb = int (*)(const char *name, int len, int32_t *varnum);
using RqDescCb = int (*)(int varnum, RqVarDesc **desc);

struct EffectParseState {
    int32_t namelimit;                // +0   effect-name length limit (read by zmoddef too)
    int32_t deflist;                  // +4   list slot receiving unknown variables (1 continuous, 2 CLASS)
    int32_t stmtkind;                 // +8   1 no variables allowed, 2 not chained (CLASS list default)
    int32_t needeff;                  // +12  continuous plain effects need an EFFECT statement
    EffectNode *efa;                  // +16  the effect being built
    EffectNode *barhead;              // +24  terms waiting for bar expansion or a list operator
    EffectNode **bartail;             // +32  next field of the last waiting term (&barhead when none)
    EffectNode *efhead;               // +40  first effect of the chain
    EffectNode *eftail;               // +48  last effect; (EffectNode *)&efhead when empty
    int32_t pendmode;                 // +56  unknown names kept as pending names
    int32_t npend;                    // +60
    char **pendnames;                 // +64  NUL-terminated
    int32_t cefnamesdone;             // +72
    int32_t ncefnames;                // +76
    char **cefnames;                  // +80  EFFECT names in statement order, NUL-terminated
    int32_t atlimit;                  // +88  largest member count of an effect from a term list; <= 0 none
    int32_t listmode;                 // +92  0, or the slot of the allowed names (FACTORS mode)
    int32_t deflistcount;             // +96  count of the deflist list when the statement began
    int32_t action;                   // +100 code of the current action
    int32_t opcount[9];               // +104 list operators of each kind 0..7 (the ninth cleared with them)
    int32_t keepappended;             // +140 appended variables are never dropped
    RqNameCb namecb;                  // +144 name resolver used instead of the data set
    RqDescCb desccb;                  // +152 descriptor lookup used instead of rqvarinfo
    RqToken *prefixtok;               // +160 token of a prefix list
    RqToken *crosstok;                // +168 token following the last "*"
    int32_t treemode;                 // +176 trees and pools in use
    uint8_t pad180[4];
    double effpos;                    // +184 effect count kept by ADDEFF
    AvlNode *stmttree;                // +192 effects of the current statement's list, by address
    AvlNode *efftree;                 // +200 effects chained during the statement, CompareEffects order
    AvlNode *conttree;                // +208 continuous list index (variable number -> position)
    AvlNode *classtree;               // +216 CLASS list index
    AvlNode *termtree;                // +224 single-variable terms (variable number, code) by code
    RqAlloc *stmtpool;                // +232 pool of the current statement
    RqAlloc *effpool;                 // +240 pool of the current effect
};
RQ_AT(EffectParseState, namelimit, 0);
RQ_AT(EffectParseState, deflist, 4);
RQ_AT(EffectParseState, stmtkind, 8);
RQ_AT(EffectParseState, needeff, 12);
RQ_AT(EffectParseState, efa, 16);
RQ_AT(EffectParseState, barhead, 24);
RQ_AT(EffectParseState, bartail, 32);
RQ_AT(EffectParseState, efhead, 40);
RQ_AT(EffectParseState, eftail, 48);
RQ_AT(EffectParseState, pendmode, 56);
RQ_AT(EffectParseState, npend, 60);
RQ_AT(EffectParseState, pendnames, 64);
RQ_AT(EffectParseState, cefnamesdone, 72);
RQ_AT(EffectParseState, ncefnames, 76);
RQ_AT(EffectParseState, cefnames, 80);
RQ_AT(EffectParseState, atlimit, 88);
RQ_AT(EffectParseState, listmode, 92);
RQ_AT(EffectParseState, deflistcount, 96);
RQ_AT(EffectParseState, action, 100);
RQ_AT(EffectParseState, opcount, 104);
RQ_AT(EffectParseState, keepappended, 140);
RQ_AT(EffectParseState, namecb, 144);
RQ_AT(EffectParseState, desccb, 152);
RQ_AT(EffectParseState, prefixtok, 160);
RQ_AT(EffectParseState, crosstok, 168);
RQ_AT(EffectParseState, treemode, 176);
RQ_AT(EffectParseState, effpos, 184);
RQ_AT(EffectParseState, stmttree, 192);
RQ_AT(EffectParseState, efftree, 200);
RQ_AT(EffectParseState, conttree, 208);
RQ_AT(EffectParseState, classtree, 216);
RQ_AT(EffectParseState, termtree, 224);
RQ_AT(EffectParseState, stmtpool, 232);
RQ_AT(EffectParseState, effpool, 240);
RQ_SIZE(EffectParseState, 248);

// The semantic action routine the statement context holds at +0x90.
using RqActionFn = void (*)(RqScanner *scanner, RqToken *tok, RqAction *act);
