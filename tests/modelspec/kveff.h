// A procedure's statements for the effect-list tests: a data set, the
// statement nodes in a statement context installed in the stand-in's task,
// the parser state installed by zeffinstall, and the stand-in's grammar
// driving the module's actions.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include "abi/rqdesign.h"
#include "abi/rqeffstmt.h"
#include "abi/rqparse.h"
#include "base/zglobal.h"
#include "base/ztext.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "host/lang/shlang.h"
#include "modelspec/zeffact.h"
#include "tests/kvtest.h"

namespace kveff {

// Variables A..I and P, Q (CLASS candidates), x, x1..x3, y, z and w
// (numeric), s (character).
inline const char *kCsv =
    "A,B,C,D,E,F,G,H,I,P,Q,x,x1,x2,x3,y,z,w,s$\n"
    "1,1,1,1,1,1,1,1,1,1,1,0.5,1,2,3,4,5,6,a\n"
    "2,2,2,2,2,2,2,2,2,2,2,1.5,2,3,4,5,6,7,b\n";

// Proc keeps its nodes, infos, string blocks and integer lists in deques so that appending never
// moves earlier elements; nodes link to one another and infos point into these deques by raw
// pointer.
struct Proc {
    sh::DataSet *ds = nullptr;
    std::deque<RqStmt> nodes;
    std::deque<RqStmtInfo> infos;
    std::deque<std::vector<uint8_t>> blocks;
    std::deque<std::vector<int32_t>> ints;
    RqStmtCtx ctx{};
    RqProcFrame frame{};
    RqProcLink link{};
    // The task's previous statement root, put back by the destructor.
    void *saved = nullptr;
    EffectParseState *st = nullptr;
    RqStmt *proc = nullptr;

    explicit Proc(const char *csv = kCsv)
    {
        kv::handshake();
        sh::reset();
        std::string why;
        ds = sh::dataset_parse(csv, "work.d", &why);
        EXPECT_NE(ds, nullptr) << why;
        // The link, frame and context are chained before the link becomes the task's statement
        // root, so the statement context can be reached from the task.
        link.frame = &frame;
        frame.stmtctx = &ctx;
        saved = sh::host().task.stmtroot;
        sh::host().task.stmtroot = &link;
        // A failed parse leaves ds null; EXPECT_NE does not stop the test, so the context then
        // gets a null data set handle.
        ctx.ds = ds ? sh::dataset_handle(ds) : nullptr;
        // The first statement added becomes ctx.first and is what list() reads; zeffinstall runs
        // after it exists.
        proc = add("VELTA");
        st = zeffinstall(nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(st, nullptr);
    }
    ~Proc()
    {
        sh::host().task.stmtroot = saved;
        if (ds) sh::dataset_free(ds);
    }
    // Each node and its info are zeroed, the word is copied and truncated to the node's buffer,
    // and the node is appended to the chain: the first one becomes ctx.first, later ones become
    // the previous node's next.
    RqStmt *add(const char *word)
    {
        nodes.emplace_back();
        infos.emplace_back();
        RqStmt *s = &nodes.back();
        std::memset(static_cast<void *>(s), 0, sizeof *s);
        std::memset(static_cast<void *>(&infos.back()), 0, sizeof(RqStmtInfo));
        std::snprintf(s->word, sizeof s->word, "%s", word);
        s->info = &infos.back();
        if (nodes.size() > 1) nodes[nodes.size() - 2].next = s;
        else ctx.first = s;
        return s;
    }
    // A chain of one string block holding the strings.
    ZStrBlock *strings(const std::vector<std::string> &v)
    {
        // The block starts with ZSTRBLOCK_DATA zero bytes for the header, followed by each string
        // as a one-byte length and its characters.
        blocks.emplace_back(ZSTRBLOCK_DATA, 0);
        std::vector<uint8_t> &b = blocks.back();
        for (const std::string &s : v) {
            b.push_back(uint8_t(s.size()));
            b.insert(b.end(), s.begin(), s.end());
        }
        auto *h = reinterpret_cast<ZStrBlock *>(b.data());
        // last is the index of the final string, so an empty list gives -1; the header pointer
        // stays valid because the deque never moves the vector.
        h->last = int32_t(v.size()) - 1;
        return h;
    }
    // An EFFECT statement named name of type t over the listed variables.
    RqEffStmtInfo *effect(const std::string &name, int type, const std::vector<std::string> &vars)
    {
        RqStmt *s = add("EFFECT ");
        // The listed variable names become variable numbers kept in a new ints entry; vars.items
        // points into that entry.
        RqEffStmtInfo *in = rq_effinfo(s);
        in->names = strings({name});
        in->type = type;
        ints.emplace_back();
        for (const std::string &v : vars) ints.back().push_back(varnum(v));
        in->vars.count = int32_t(ints.back().size());
        in->vars.items = ints.back().data();
        return in;
    }
    // Works like effect's variable list but returns the pointer and gives the count through count.
    int32_t *intlist(const std::vector<std::string> &vars, int *count)
    {
        ints.emplace_back();
        for (const std::string &v : vars) ints.back().push_back(varnum(v));
        *count = int32_t(ints.back().size());
        return ints.back().data();
    }
    int varnum(const std::string &n) const { return sh::dataset_varnum(ds, n); }
    // Variable numbers are 1-based; any number outside 1..nvars reads as "?".
    std::string varname(int v) const { return v >= 1 && v <= ds->nvars ? ds->names[size_t(v - 1)] : "?"; }

    // The names of the variables in list slot of the first statement.
    std::vector<std::string> list(int slot) const
    {
        std::vector<std::string> r;
        const RqListSlot &l = proc->info->slot[slot];
        for (int i = 0; i < l.count; ++i) r.push_back(varname(static_cast<const int32_t *>(l.items)[i]));
        return r;
    }
    std::vector<std::string> chain() const
    {
        std::vector<std::string> r;
        // Walks the parser state's effect list from efhead; a node without a name reads as "?".
        for (const EffectNode *e = st->efhead; e; e = e->next) r.push_back(e->name ? std::string(e->name, size_t(e->namelen)) : "?");
        return r;
    }
    bool parse(RqStmt *s, const std::string &text, std::string *err, sh::LangOpts o = {})
    {
        // The field passed to lang_parse is the statement word in lower case.
        std::string field = s->word;
        for (char &c : field) c = char(std::tolower(uint8_t(c)));
        return sh::lang_parse(&ctx, s, 3, o, field, text, err);
    }
    // CLASS names, then MODEL text; false with the error.
    bool model(const std::string &cls, const std::string &text, std::string *err, bool tree = true)
    {
        sh::LangOpts o;
        o.tree = tree;
        // CLASS is parsed first, with statement kind 2 and duplicates allowed; a failure returns
        // at once, and the node already added stays in the chain.
        if (!cls.empty()) {
            sh::LangOpts c = o;
            c.stmtkind = 2;
            c.dupstmt = true;
            if (!parse(add("CLASS"), cls, err, c)) return false;
        }
        return parse(add("MODEL"), text, err, o);
    }
    std::vector<std::string> stmteffects(const char *word) const
    {
        // Only the first node whose word matches is used; with no match the result is empty.
        for (const RqStmt &s : nodes)
            if (std::strcmp(s.word, word) == 0) return sh::lang_effects(&s, 3);
        return {};
    }
};

// Joins the strings with single spaces.
inline std::string join(const std::vector<std::string> &v)
{
    std::string r;
    for (const std::string &s : v) {
        if (!r.empty()) r.push_back(' ');
        r.append(s);
    }
    return r;
}

// Lists each host message as set/id, separated by spaces.
inline std::string msgs()
{
    std::string r;
    for (const sh::Msg &m : sh::host().msgs) {
        if (!r.empty()) r.push_back(' ');
        r.append(std::to_string(m.set)).append("/").append(std::to_string(m.id));
    }
    return r;
}

}  // namespace kveff
