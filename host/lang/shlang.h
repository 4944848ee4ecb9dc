// The stand-in host's effect-list grammar: a scanner that turns the text of
// an effect list into tokens, and a recursive-descent parser that checks a
// statement's syntax whole and then calls the semantic action routine that
// the statement context holds (+0x90), at the fixed points of the grammar,
// as the host's parser does:
//
//   list := item*
//   item := body | body (op body)+ ['@' NUMBER] | NAME ':'
//   body := NAME ('*' NAME)* ['(' (NAME ['=' NUMBER | STRING])+ ')']
//   op   := '|' (bar, kind 0) | '-' (x1-x3, kind 1) | '--' (data-set order, kind 2)
//
// Calls per statement: BEGINSTMT, STMTKIND(kind), NEEDEFFSTMT(0), LISTMODE(0),
// DUPSTMT when asked, the items, ENDSTMT. Per body BEGIN, then VAR per member
// (the member current, its successor not yet consumed), NESTVAR per nesting
// name, and for a value the literal in slot 9 of the statement's block
// followed by NESTVAL. A body before an operator or inside a list ends with
// ENDTERM (then COUNTOP(kind) before an operator); "@n" is ATLIMIT with the
// number current; LISTOP closes the list; any other body ends with
// ENDEFFECT. "abc:" is BEGIN VAR ENDEFFECT COUNTOP(5) LISTOP.
//
// Also the language services the actions call (rqtokpeek, rqtokskip,
// rqtoktext, rqtoknum, rqnamelist, rqnamelistmsg, rqlistadd, rqfmtval).
#pragma once
#include <deque>
#include <string>
#include <vector>
#include "abi/rqparse.h"
#include "abi/rqstmt.h"

namespace sh {

// The tokens of one effect list (stable addresses while it is parsed).
struct LangTokens {
    std::vector<RqToken> toks;
    std::deque<std::string> texts;
};

// Scans text into tokens; false with *error "<field>, column <c>: <why>".
bool lang_scan(const std::string &field, const std::string &text, LangTokens *out, std::string *error);

// Checks the syntax of the effect list; false with *error as above and no
// action called. bounds: the stand-in's own bounds too (LangOpts::bounds).
bool lang_check(const std::string &field, const LangTokens &t, std::string *error, bool bounds = true);

// Parses one statement's effect list into stmt's slot effslot through the
// action routine installed in ctx (ctx->cur = stmt, ctx->effslot = effslot,
// status reset first). False with *error when the syntax is wrong (nothing
// called) or the actions set the status word ("<field>: the <word>
// statement is in error (status 2000)").
struct LangOpts {
    int stmtkind = 0;                 // EFFACT_STMTKIND: 2 for CLASS, else 0
    bool dupstmt = false;             // EFFACT_DUPSTMT after the statement's set-up (CLASS)
    bool tree = true;                 // BEGINSTMT/ENDSTMT around the statement (tree mode)
    int listmode = 0;                 // EFFACT_LISTMODE value
    bool bounds = true;               // the stand-in's own bounds (a bar expansion's effects); false sends the list as any host may
};
bool lang_parse(RqStmtCtx *ctx, RqStmt *stmt, int effslot, const LangOpts &o, const std::string &field,
                const std::string &text, std::string *error);

// The effect list of a statement slot as effect names ("A B(A) x*A").
std::vector<std::string> lang_effects(const RqStmt *stmt, int slot);

}  // namespace sh
