// The effect-list actions (modelspec/zeffact.h).
#include "modelspec/zeffact.h"
#include <climits>
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zavl.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"

namespace {

// Longest name kept. Token text buffers hold NAMEMAX + 1 bytes, and names shown in messages or
// copied as range ends are cut to NAMEMAX characters.
constexpr int NAMEMAX = 32;

// A null token never matches. The token must be exactly one character long and that character must
// be c.
bool tokis(const RqToken *t, char c) { return t && t->len == 1 && t->text && t->text[0] == c; }

// The next token after the current one, a ";" there consumed first.
RqToken *peeknext(RqScanner *sc)
{
    // Callers test this token for ':' or '*', so a ';' between the current token and its neighbour
    // would otherwise hide the operator.
    RqToken *t = static_cast<RqToken *>(rqtokpeek(sc, 1));
    if (tokis(t, ';')) {
        rqtokskip(sc);
        t = static_cast<RqToken *>(rqtokpeek(sc, 1));
    }
    return t;
}

void setstatus(ZEffParse *p, int s) { zeffstatus(p, s); }

// Resets the eight operator counters and the @ limit. It runs when the first term of a new list
// arrives, after each list operation and at a new statement kind.
void clearops(EffectParseState *st)
{
    std::memset(st->opcount, 0, sizeof st->opcount);
    st->atlimit = 0;
}

// Frees every queued term of the bar list. It then points the tail back at the head, so the next
// act_endterm appends at the start of an empty list.
void freeterms(EffectParseState *st)
{
    for (EffectNode *t = st->barhead; t;) {
        EffectNode *n = t->next;
        FreeEffect(t);
        t = n;
    }
    st->barhead = nullptr;
    st->bartail = &st->barhead;
}

// Abandons the effect under construction. Later actions for the same effect see efa null and
// return at once.
void dropefa(EffectParseState *st)
{
    FreeEffect(st->efa);
    st->efa = nullptr;
}

// The old pool is deleted before the new one is opened. If opening fails, the caller gets null
// (505/72 is sent) and the old pool is already gone.
RqAlloc *reopen(ZEffParse *p, RqAlloc *pool)
{
    if (pool) rqpooldel(pool);
    RqAlloc *n = nullptr;
    void *tc = zg_host->task ? zg_host->task->taskctx : nullptr;
    if (rqpoolopen(&n, 0, 1024, POOLF_EFFST, tc) != 0 || !n) {
        rqmsgput(505, 72);
        return nullptr;
    }
    return n;
}

// A quoted name literal ('a b'n or "a b"n) loses its quotes and the n.
void unquote(const char *&t, int &n)
{
    // For 'a b'n (n = 6): the last character is n and t[4] equals the opening quote. So t skips
    // the quote and n becomes 3, giving a b. ''n leaves length 0.
    if (n >= 3 && (t[n - 1] == 'n' || t[n - 1] == 'N') && (t[0] == '\'' || t[0] == '"') && t[n - 2] == t[0]) {
        t += 1;
        n -= 3;
    }
}


// The index tree of list slot 1 or 2.
AvlNode **listtree(EffectParseState *st, int slot) { return slot == 1 ? &st->conttree : &st->classtree; }

// Builds the index of a list on first use: (variable number, position) by
// variable number, the first position of a repeated number kept.
bool buildindex(ZEffParse *p, int slot)
{
    EffectParseState *st = p->st;
    AvlNode **t = listtree(st, slot);
    RqListSlot *l = proclist(p->ctx, slot);
    // If the index is already built, or the list is missing or empty, there is nothing to do, and
    // that counts as success.
    if (*t || !l || l->count == 0) return true;
    // Entries come zero-filled from the statement pool. They vanish with that pool at ENDSTMT,
    // which is why the tree roots are cleared there.
    auto *e = static_cast<AvlIntPair *>(zalloc(st->stmtpool, sizeof(AvlIntPair) * size_t(l->count), ALLOCF_ZFILL));
    if (!e) {
        rqmsgput(505, 72);
        return false;
    }
    for (int i = 0; i < l->count; ++i) {
        e[i].a = static_cast<const int32_t *>(l->items)[i];
        e[i].b = i;
        // The tree is keyed on field a, the variable number. Field b keeps the list position that
        // ClassifyVar returns as the code.
        zavlinsint(t, &e[i].hdr, offsetof(AvlIntPair, a));
    }
    return true;
}

// Adds one (variable, position) entry for a variable just appended to a list, so the tree keeps
// matching the list. On failure it sends 505/72 and returns false.
bool indexadd(ZEffParse *p, int slot, int32_t varnum, int32_t pos)
{
    auto *e = static_cast<AvlIntPair *>(zalloc(p->st->stmtpool, sizeof(AvlIntPair), ALLOCF_ZFILL));
    if (!e) {
        rqmsgput(505, 72);
        return false;
    }
    e->a = varnum;
    e->b = pos;
    zavlinsint(listtree(p->st, slot), &e->hdr, offsetof(AvlIntPair, a));
    return true;
}

// Cuts list slot back to count n; in tree mode every cut position loses its
// index entry (looked up by its variable number, removed when it names that position).
void cutlist(ZEffParse *p, int slot, int n)
{
    RqListSlot *l = proclist(p->ctx, slot);
    // A missing list, a negative n, or an n at or past the count leaves everything unchanged.
    if (!l || n >= l->count || n < 0) return;
    if (p->st->treemode) {
        AvlNode **t = listtree(p->st, slot);
        for (int i = n; i < l->count; ++i) {
            int32_t v = static_cast<const int32_t *>(l->items)[i];
            AvlNode *f = zavlfindint(*t, &v, offsetof(AvlIntPair, a));
            // The entry is removed only when its stored position is the one being cut. A repeated
            // variable whose entry points at a kept, earlier position keeps its entry.
            if (f && reinterpret_cast<AvlIntPair *>(f)->b == i) zavldelint(t, &v, offsetof(AvlIntPair, a));
        }
    }
    l->count = n;
}

bool namelistok(const RqNameList *nl) { return nl && nl->count > 0; }

// Collects the names of the EFFECT statements that come before the statement whose word is MODEL,
// and rejects clashes. The strncmp over 6 bytes includes the terminator, so the word must be
// exactly MODEL.
void collectcefnames(ZEffParse *p)
{
    EffectParseState *st = p->st;
    RqStmtCtx *ctx = p->ctx;
    // Marked done first so EffectAction does not repeat the work. An unreadable name or a failed
    // allocation resets the flag so the next action tries again. Syntax errors keep it set.
    st->cefnamesdone = 1;
    int n = 0;
    // The first pass only counts the statements and checks that each one's name in slot 1 can be
    // read.
    for (RqStmt *s = ctx->first; s && std::strncmp(s->word, "MODEL", 6) != 0; s = s->next) {
        if (std::memcmp(s->word, "EFFECT ", 7) != 0) continue;
        const char *t;
        int len;
        if (!s->info || zstrnth(static_cast<const ZStrBlock *>(s->info->slot[1].items), 0, &t, &len) != 0) {
            st->cefnamesdone = 0;
            return;
        }
        ++n;
    }
    // With no such statements, cefnames stays unset and ncefnames stays 0.
    if (n == 0) return;
    auto **names = static_cast<char **>(zalloc(zdefalloc(), sizeof(char *) * size_t(n), ALLOCF_ZFILL));
    if (!names) {
        rqmsgput(505, 72);
        st->cefnamesdone = 0;
        setstatus(p, STEPRC_NOMEM);
        return;
    }
    int k = 0;
    for (RqStmt *s = ctx->first; s && std::strncmp(s->word, "MODEL", 6) != 0; s = s->next) {
        if (std::memcmp(s->word, "EFFECT ", 7) != 0) continue;
        const char *t;
        int len;
        zstrnth(static_cast<const ZStrBlock *>(s->info->slot[1].items), 0, &t, &len);
        int32_t vn = 0;
        if (ctx->ds) rqvarfind(ctx->ds, t, len, &vn, 0);
        // A constructed-effect name that is also a data set variable is refused with 174/30.
        if (vn > 0) {
            rqmsgput(174, 30, len, t);
            setstatus(p, STEPRC_SYNTAX);
            return;
        }
        // Names are compared by collation with those already taken. A repeat is refused with
        // 174/22.
        for (int j = 0; j < k; ++j)
            if (zcollcmp(names[j], int(std::strlen(names[j])), t, len, 0) == 0) {
                rqmsgput(174, 22, len, t);
                setstatus(p, STEPRC_SYNTAX);
                return;
            }
        char *c = static_cast<char *>(zalloc(zdefalloc(), size_t(len) + 1, ALLOCF_ZFILL));
        if (!c) {
            rqmsgput(505, 72);
            setstatus(p, STEPRC_NOMEM);
            return;
        }
        std::memcpy(c, t, size_t(len));
        names[k++] = c;
        // Names and count are stored after each name. On an early return, the names gathered so
        // far stay registered.
        st->cefnames = names;
        st->ncefnames = k;
    }
}

// Index entry of a single-variable term (tree mode).
void termindex(ZEffParse *p, const EffectNode *t)
{
    EffectParseState *st = p->st;
    // Only terms with exactly one variable across all four lists are indexed, and only while an
    // effect pool exists.
    if (t->contvars.count + t->crossvars.count + t->nestvars.count + t->nestvvars.count != 1 || !st->effpool) return;
    int32_t var, code;
    // In list mode the cross variable's index serves as both the variable and the code.
    if (st->listmode) {
        if (t->crossvars.count != 1) return;
        var = code = static_cast<const int32_t *>(t->crossvars.items)[0];
    } else {
        int slot = t->contvars.count ? 1 : 2;
        const EffList &l = slot == 1 ? t->contvars : t->crossvars;
        if (l.count != 1) return;
        code = static_cast<const int32_t *>(l.items)[0];
        // Constructed-effect codes get no entry. Pending (negative) codes stand for themselves.
        // Any other code is a position in list slot 1 or 2, and the variable number is read from
        // there.
        if (varcode_cef(code)) return;
        if (varcode_pending(code)) var = code;
        else {
            RqListSlot *ls = proclist(p->ctx, slot);
            if (!ls || code < 0 || code >= ls->count) return;
            var = static_cast<const int32_t *>(ls->items)[code];
        }
    }
    auto *e = static_cast<AvlIntPair *>(zalloc(st->effpool, sizeof(AvlIntPair), ALLOCF_ZFILL));
    if (!e) return;
    e->a = var;
    e->b = code;
    // Unlike the list trees, this tree is keyed on b, the code. A failed allocation just leaves
    // the term unindexed.
    zavlinsint(&st->termtree, &e->hdr, offsetof(AvlIntPair, b));
}

void act_var(ZEffParse *p, RqScanner *sc, RqToken *tok)
{
    EffectParseState *st = p->st;
    EffectNode *e = st->efa;
    if (!e || !tok) return;
    // A response-level effect takes its variables through ParseRespLevel and always adds them as
    // CLASS.
    if (e->type == EFFTYPE_RESPLEVEL) {
        int32_t c = ParseRespLevel(p, tok);
        if (c < 0) return dropefa(st);
        AddEffectVar(p, c, e, EFFK_CLASS, nullptr);
        return;
    }
    int iscons = 0;
    int32_t v;
    RqToken *nx = peeknext(sc);
    // A name followed by ':' is a prefix list. The token is kept for act_listop, which expands it.
    if (tokis(nx, ':')) {
        st->prefixtok = tok;
        bool ops = false;
        // A prefix is refused with 174/93 if any of operator kinds 0 to 4 was counted in this
        // list, or if the token is the right side of a '*' cross.
        for (int k = 0; k < 5; ++k) ops = ops || st->opcount[k] != 0;
        if (ops || tok == st->crosstok) {
            rqmsgput(174, 93);
            setstatus(p, STEPRC_SYNTAX);
            return dropefa(st);
        }
        const char *t = tok->text;
        int n = tok->len;
        unquote(t, n);
        if (!p->ctx->ds) {
            rqmsgput(174, 94, n);
            setstatus(p, STEPRC_ERROR);
            return dropefa(st);
        }
        RqNameList *nl = nullptr;
        // The prefix is resolved against the data set, and only the first variable number of the
        // returned list is used before the list is freed.
        int rc = rqnamelist(p->ctx->ds, 3, t, n, nullptr, 0, LISTOP_PREFIX + 1, &nl);
        rqnamelistmsg(rc, t, n, nullptr, 0);
        if (rc != 0 || !namelistok(nl)) {
            if (nl) zfree(zdefalloc(), nl);
            setstatus(p, STEPRC_SYNTAX);
            return dropefa(st);
        }
        v = nl->varnums[0];
        zfree(zdefalloc(), nl);
    } else {
        v = ParseVarToken(p, tok, &iscons);
    }
    // Any status set during the lookup ends this effect.
    if (p->ctx->status) return dropefa(st);
    int32_t code;
    // Statement kind 2 sends unknown variables to list slot 2. Otherwise they go to the current
    // default list.
    int kind = ClassifyVar(p, v, st->stmtkind == 2 ? 2 : st->deflist, &code, iscons);
    if (!kind) return dropefa(st);
    nx = peeknext(sc);
    if (tokis(nx, '*')) {
        RqToken *after = static_cast<RqToken *>(rqtokpeek(sc, 2));
        if (tokis(after, ';')) {
            rqtokskip(sc);
            after = static_cast<RqToken *>(rqtokpeek(sc, 2));
        }
        st->crosstok = after;
    } else {
        st->crosstok = nullptr;
    }
    // A negative result from AddEffectVar is treated as running out of memory.
    if (AddEffectVar(p, code, e, kind, nullptr) < 0) {
        setstatus(p, STEPRC_NOMEM);
        dropefa(st);
    }
}

// Adds a variable named inside a nesting. e->code records its code so a following act_nestval can
// find and replace it.
void act_nestvar(ZEffParse *p, RqToken *tok)
{
    EffectParseState *st = p->st;
    EffectNode *e = st->efa;
    if (!e || !tok) return;
    if (e->type == EFFTYPE_RESPLEVEL) {
        int32_t c = ParseRespLevel(p, tok);
        if (c < 0) return dropefa(st);
        e->code = c;
        AddEffectVar(p, c, e, EFFK_NEST, nullptr);
        return;
    }
    int iscons = 0;
    int32_t v = ParseVarToken(p, tok, &iscons);
    if (p->ctx->status) return dropefa(st);
    // A name that resolved to a negative number, or to a constructed effect, cannot nest. It gets
    // 174/31 with the name cut to NAMEMAX.
    if (v < 0 || iscons) {
        int n = tok->len > NAMEMAX ? NAMEMAX : tok->len;
        rqmsgput(174, 31, n, tok->text);
        setstatus(p, STEPRC_SYNTAX);
        return dropefa(st);
    }
    int32_t code;
    int kind = ClassifyVar(p, v, st->deflist, &code, 0);
    if (!kind) return dropefa(st);
    e->code = code;
    // A variable classified as continuous cannot be nested (174/1).
    if (kind == EFFK_CONT) {
        rqmsgput(174, 1);
        setstatus(p, STEPRC_SYNTAX);
        return dropefa(st);
    }
    if (AddEffectVar(p, code, e, EFFK_NEST, nullptr) < 0) {
        setstatus(p, STEPRC_NOMEM);
        dropefa(st);
    }
}

// Adds a literal value to the nesting variable recorded in e->code, taken from the current
// statement's literal slot.
void act_nestval(ZEffParse *p)
{
    EffectParseState *st = p->st;
    EffectNode *e = st->efa;
    RqStmt *s = p->ctx->cur;
    if (!e || !s || !s->info) return;
    EffList &vals = e->nestvvals;
    // When full, nestvvals grows by 5 entries of 24 bytes each.
    if (vals.count >= vals.cap) {
        void *n = rqrealloc(zdefalloc(), vals.items, -1, size_t(vals.cap + 5) * 24, REALLOCF);
        if (!n) {
            rqmsgput(505, 72);
            setstatus(p, STEPRC_NOMEM);
            return dropefa(st);
        }
        vals.items = n;
        vals.cap += 5;
    }
    const auto *lit = reinterpret_cast<const RqLiteral *>(&s->info->slot[RQSLOT_LITERAL]);
    // The value is a 16-character blank-filled field. Numbers are written by rqfmtval and text by
    // zcpyfld, each into those 16 characters.
    char value[17];
    std::memset(value, ' ', 16);
    if (lit->isnum == 1) {
        rqfmtval(nullptr, lit->num, -16, 99, value);
    } else {
        const char *t = lit->text ? lit->text : "";
        zcpyfld(t, int(std::strlen(t)), value, 16);
    }
    int rc = AddEffectVar(p, e->code, e, EFFK_NESTVAL, value);
    if (rc < 0) {
        setstatus(p, STEPRC_NOMEM);
        return dropefa(st);
    }
    // The nesting variable now carries a value, so its first occurrence leaves nestvars. For
    // example, {4,7,9} with code 7 gives at = 1, 9 moves down and the count becomes 2.
    auto *nv = static_cast<int32_t *>(e->nestvars.items);
    int at = FindCodePos(nv, e->nestvars.count, e->code);
    if (at < e->nestvars.count) {
        std::memmove(nv + at, nv + at + 1, size_t(e->nestvars.count - at - 1) * 4);
        --e->nestvars.count;
    }
}

// Finishes the effect. efa is cleared first, so the node now belongs to this routine and to
// ADDEFF.
void act_endeffect(ZEffParse *p)
{
    EffectParseState *st = p->st;
    EffectNode *e = st->efa;
    if (!e) return;
    st->efa = nullptr;
    // Under a MODEL statement with default list 2 and effect slot 4, the effect gets the special
    // code EFFCODE_MODEL4.
    if (st->deflist == 2 && std::strcmp(curword(p->ctx), "MODEL") == 0 && p->ctx->effslot == 4) e->code = EFFCODE_MODEL4;
    EffectNode *found;
    int r = ADDEFF(p, &e, &found, st->stmtkind);
    if (r < 0) return;
    // A result of 0 frees the node; a positive result names it. In both cases a found effect is
    // attached to the current statement's slot.
    if (r == 0) FreeEffect(e);
    else EffectName(p, e);
    if (found) AddStmtEffect(p, p->ctx->cur, p->ctx->effslot, found);
}

// Moves the finished term onto the bar list. When it is the first queued term, the operator counts
// start from zero.
void act_endterm(ZEffParse *p)
{
    EffectParseState *st = p->st;
    EffectNode *e = st->efa;
    if (!e) return;
    if (!st->barhead) clearops(st);
    e->next = nullptr;
    *st->bartail = e;
    st->bartail = &e->next;
    st->efa = nullptr;
    DumpEffect(p, e);
    if (st->treemode) termindex(p, e);
}

// Turns the queued terms and the single counted operator into effects, then checks the variables
// appended to list slot 1.
void act_listop(ZEffParse *p)
{
    EffectParseState *st = p->st;
    RqStmtCtx *ctx = p->ctx;
    int t = 0;
    // The sum covers all eight counters. If it equals counter 0, only kind 0 was counted, and the
    // queued terms go to AddBarEffects.
    for (int k = 0; k < 8; ++k) t += st->opcount[k];
    int32_t *vars = nullptr;
    int nvars = 0;
    RqNameList *nl = nullptr;
    int j = 0;
    auto finish = [&] {
        if (nl) zfree(zdefalloc(), nl);
        if (vars) zfree(zdefalloc(), vars);
    };
    if (t == st->opcount[0]) {
        if (st->barhead && AddBarEffects(p) < 0) return finish();
    } else {
        // More than one operator in total, once any kind other than 0 is present, is refused with
        // 174/4.
        if (t > 1) {
            rqmsgput(174, 4);
            setstatus(p, STEPRC_SYNTAX);
            freeterms(st);
            return finish();
        }
        // j becomes the one non-zero operator kind (1 to 7).
        for (j = 1; j < 8 && st->opcount[j] == 0; ++j) {}
        const char *t1 = nullptr, *t2 = nullptr;
        int l1 = 0, l2 = 0;
        char pbuf[NAMEMAX + 1];
        // Kinds 1 to 4 are ranges between the first two queued terms. Fewer than two terms gives
        // 174/4.
        if (j >= 1 && j <= 4) {
            EffectNode *a = st->barhead, *b = a ? a->next : nullptr;
            if (!a || !b) {
                rqmsgput(174, 4);
                setstatus(p, STEPRC_SYNTAX);
                freeterms(st);
                return finish();
            }
            int32_t va, ca, vb, cb;
            // Both end names first: dropping the first end cuts the list below the second.
            int ka = RangeEndpoint(p, a, &t1, &l1, &va, &ca);
            int kb = ka ? RangeEndpoint(p, b, &t2, &l2, &vb, &cb) : 0;
            if (ka == st->deflist) DropListVar(p, a, ca, va);
            if (kb == st->deflist) DropListVar(p, b, cb, vb);
            // keep the end names: copy them before the terms go
            static thread_local char e1[NAMEMAX + 1], e2[NAMEMAX + 1];
            if (t1) {
                l1 = l1 > NAMEMAX ? NAMEMAX : l1;
                std::memcpy(e1, t1, size_t(l1));
                t1 = e1;
            }
            if (t2) {
                l2 = l2 > NAMEMAX ? NAMEMAX : l2;
                std::memcpy(e2, t2, size_t(l2));
                t2 = e2;
            }
            freeterms(st);
            if (!ka || !kb) return finish();
        } else if (j == 5) {
            if (!st->prefixtok) {
                rqmsgput(174, 93);
                setstatus(p, STEPRC_SYNTAX);
                freeterms(st);
                return finish();
            }
            int n = rqtoktext(st->prefixtok, pbuf, sizeof pbuf, 102);
            if (n < 0) n = NAMEMAX;
            t1 = pbuf;
            l1 = n;
            unquote(t1, l1);
            st->prefixtok = nullptr;
            freeterms(st);
        } else {
            freeterms(st);
        }
        // the variables of the list
        bool bynames = st->listmode || (st->pendmode && j == 1);
        if (bynames && j == 1) {
            // With no data set, rqnamelist expands the range into names. Each one then goes
            // through LookupVarName, which in pending mode can register new pending names.
            int rc = rqnamelist(nullptr, 7, t1, l1, t2, l2, 2, &nl);
            rqnamelistmsg(rc, t1, l1, t2, l2);
            if (rc != 0 || !nl) {
                setstatus(p, STEPRC_SYNTAX);
                return finish();
            }
            vars = static_cast<int32_t *>(zalloc(zdefalloc(), sizeof(int32_t) * size_t(nl->count + 1), ALLOCF_ZFILL));
            if (!vars) {
                rqmsgput(505, 72);
                return finish();
            }
            for (int i = 0; i < nl->count; ++i) {
                int iscons = 0;
                int32_t v = LookupVarName(p, nl->names[i], nl->namelens[i], &iscons);
                if (ctx->status) return finish();
                vars[nvars++] = v;
            }
        } else if (st->listmode && j == 2) {
            int ic = 0;
            int32_t a = LookupVarName(p, t1, l1, &ic);
            if (ctx->status) return finish();
            int32_t b = LookupVarName(p, t2, l2, &ic);
            if (ctx->status) return finish();
            if (a > b) {
                rqmsgput(174, 17);
                setstatus(p, STEPRC_SYNTAX);
                return finish();
            }
            vars = static_cast<int32_t *>(zalloc(zdefalloc(), sizeof(int32_t) * size_t(b - a + 1), ALLOCF_ZFILL));
            if (!vars) {
                rqmsgput(505, 72);
                return finish();
            }
            for (int32_t x = a; x <= b; ++x) vars[nvars++] = x;
        } else if (!st->listmode) {
            if (!ctx->ds) {
                rqmsgput(174, 94);
                setstatus(p, STEPRC_ERROR);
                return finish();
            }
            int rc = rqnamelist(ctx->ds, 3, t1, l1, t2, l2, j + 1, &nl);
            rqnamelistmsg(rc, t1, l1, t2, l2);
            if (rc != 0 || !nl) {
                setstatus(p, STEPRC_SYNTAX);
                return finish();
            }
            vars = nl->varnums;
            nvars = nl->count;
        }
        // each variable becomes an effect
        for (int i = 0; i < nvars; ++i) {
            int32_t v = vars[i];
            int iscons = 0;
            if (varcode_cef(v)) iscons = 1;
            // Each expanded variable gets its own effect. For kind 5 it is queued and
            // AddBarEffects runs per variable; for the others AddVarEffect adds it, and a result
            // of 0 frees it.
            EffectNode *e = NewEffect(p, j == 5);
            if (!e) {
                setstatus(p, STEPRC_NOMEM);
                break;
            }
            int32_t code;
            int kind = ClassifyVar(p, v, st->deflist, &code, iscons);
            if (!kind) {
                FreeEffect(e);
                break;
            }
            if (AddEffectVar(p, code, e, kind, nullptr) < 0) {
                FreeEffect(e);
                setstatus(p, STEPRC_NOMEM);
                break;
            }
            if (j == 5) {
                *st->bartail = e;
                st->bartail = &e->next;
                if (AddBarEffects(p) < 0) break;
            } else {
                int r = AddVarEffect(p, e, v);
                if (r == 0) FreeEffect(e);
                if (r < 0) break;
            }
        }
        // When vars aliases nl->varnums it is cleared, so finish() frees that block once, through
        // nl.
        if (vars == (nl ? nl->varnums : nullptr)) vars = nullptr;
    }
    // The bar list is detached here without freeing its nodes.
    st->barhead = nullptr;
    st->bartail = &st->barhead;
    // For default list 1, each variable appended since the statement began is checked. The first
    // one whose type is 2 gives 174/8 and cuts the list back to deflistcount.
    if (st->deflist == 1 && !ctx->status) {
        RqListSlot *cl = proclist(ctx, 1);
        for (int i = st->deflistcount; cl && i < cl->count; ++i) {
            int32_t vn = static_cast<const int32_t *>(cl->items)[i];
            RqVarDesc *d = nullptr;
            if (st->desccb) st->desccb(vn, &d);
            else if (ctx->ds) rqvarinfo(ctx->ds, vn, &d);
            if (d && d->type == 2) {
                rqmsgput(174, 8, int(d->namelen), d->name);
                cutlist(p, 1, st->deflistcount);
                setstatus(p, STEPRC_SYNTAX);
                break;
            }
        }
    }
    clearops(st);
    finish();
}

}  // namespace

// ------------------------------------------------------------------ helpers
int FindCodePos(const int32_t *items, int count, int32_t key)
{
    for (int i = 0; i < count; ++i)
        if (items[i] == key) return i;
    return count;
}

int32_t LookupVarName(ZEffParse *p, const char *text, int len, int *isconstructed)
{
    EffectParseState *st = p->st;
    RqStmtCtx *ctx = p->ctx;
    *isconstructed = 0;
    // In list mode the result is the index of the matching string in list slot listmode. Both
    // sides ignore trailing blanks. A missing name gives 174/18 and -1.
    if (st->listmode) {
        RqListSlot *l = proclist(ctx, st->listmode);
        const char *s;
        int n;
        int tl = zlentrim(text, len);
        for (int i = 0; l && zstrnth(static_cast<const ZStrBlock *>(l->items), i, &s, &n) == 0; ++i)
            if (zcollcmp(s, zlentrim(s, n), text, tl, 0) == 0) return i;
        rqmsgput(174, 18, len, text);
        setstatus(p, STEPRC_SYNTAX);
        return -1;
    }
    int32_t vn = 0;
    // A name callback, when installed, is used instead of the data set lookup.
    if (st->namecb) st->namecb(text, len, &vn);
    else if (ctx->ds) rqvarfind(ctx->ds, text, len, &vn, 0);
    if (vn > 0) return vn;
    int tl = zlentrim(text, len);
    for (int k = 0; k < st->ncefnames; ++k)
        if (zcollcmp(st->cefnames[k], int(std::strlen(st->cefnames[k])), text, tl, 0) == 0) {
            if (k > 9999999) {
                rqmsgput(174, 32, 9999999);
                setstatus(p, STEPRC_SYNTAX);
                return 0;
            }
            *isconstructed = 1;
            return -(k + 10000000);
        }
    if (st->pendmode) {
        for (int i = 0; i < st->npend; ++i)
            if (rqnamecmpi(st->pendnames[i], int(std::strlen(st->pendnames[i])), text, len) == 0) return -(i + 2);
        if (st->npend >= 9999998) {
            rqmsgput(174, 33, 9999998);
            setstatus(p, STEPRC_SYNTAX);
            return 0;
        }
        // The array grows by one pointer. If the name copy then fails, the grown array is kept but
        // npend is unchanged.
        void *g = rqrealloc(zdefalloc(), st->pendnames, -1, sizeof(char *) * size_t(st->npend + 1), REALLOCF);
        char *c = static_cast<char *>(zalloc(zdefalloc(), size_t(len) + 1, ALLOCF_ZFILL));
        if (!g || !c) {
            rqmsgput(505, 72);
            if (g) st->pendnames = static_cast<char **>(g);
            setstatus(p, STEPRC_NOMEM);
            return 0;
        }
        std::memcpy(c, text, size_t(len));
        st->pendnames = static_cast<char **>(g);
        st->pendnames[st->npend++] = c;
        // After the increment, the new index i = npend - 1 gives -(i + 2). The first pending name
        // gets -2.
        return -(st->npend + 1);
    }
    // An unknown name gives 174/13, naming the statement, inside a response-level effect.
    // Otherwise it gives 174/6, and the result is 0.
    if (st->efa && st->efa->type == EFFTYPE_RESPLEVEL) {
        const char *w = curword(ctx);
        rqmsgput(174, 13, len, text, int(std::strlen(w)), w);
    } else {
        rqmsgput(174, 6, len, text);
    }
    setstatus(p, STEPRC_SYNTAX);
    return 0;
}

int32_t ParseVarToken(ZEffParse *p, const RqToken *tok, int *isconstructed)
{
    char buf[NAMEMAX + 1];
    // A negative length from rqtoktext is taken as a full NAMEMAX-character name.
    int n = rqtoktext(tok, buf, sizeof buf, 102);
    if (n < 0) n = NAMEMAX;
    return LookupVarName(p, buf, n, isconstructed);
}

// List mode always yields CLASS with the code unchanged. Otherwise constructed and negative codes
// are passed through as is. A variable number is searched in slot 1, then slot 2, and the code
// becomes its position there with the slot number as kind.
int ClassifyVar(ZEffParse *p, int32_t v, int deflistslot, int32_t *code, int isconstructed)
{
    EffectParseState *st = p->st;
    *code = v;
    if (st->listmode) return EFFK_CLASS;
    if (isconstructed) return EFFK_CEF;
    if (v < 0) return EFFK_PEND;
    int kind = 0;
    for (int slot = 1; slot <= 2 && !kind; ++slot) {
        RqListSlot *l = proclist(p->ctx, slot);
        if (!l) continue;
        if (st->treemode && st->stmtpool) {
            if (!buildindex(p, slot)) return 0;
            AvlNode *f = zavlfindint(*listtree(st, slot), &v, offsetof(AvlIntPair, a));
            if (f) {
                *code = reinterpret_cast<AvlIntPair *>(f)->b;
                kind = slot;
            }
        } else {
            int at = FindCodePos(static_cast<const int32_t *>(l->items), l->count, v);
            if (at < l->count) {
                *code = at;
                kind = slot;
            }
        }
    }
    // A variable found in neither list is appended to the default list slot, and the tree index
    // follows the append. For example, a list of 3 gives code 3.
    if (!kind) {
        RqListSlot *l = proclist(p->ctx, deflistslot);
        if (!l) return 0;
        if (st->treemode && st->stmtpool && !buildindex(p, deflistslot)) return 0;
        l->kind = 3;
        l->b1 = 11;
        int idx = rqlistadd(l, 4);
        if (idx < 0) {
            // A result of -1 from rqlistadd is treated as a syntax error, any other negative as
            // out of memory. Both are recorded in the step and context status.
            rqsteprc(idx == -1 ? STEPRC_SYNTAX : STEPRC_NOMEM, 0);
            if (p->ctx) p->ctx->status = int16_t(idx == -1 ? STEPRC_SYNTAX : STEPRC_NOMEM);
            return 0;
        }
        static_cast<int32_t *>(l->items)[idx] = v;
        if (st->treemode && st->stmtpool) indexadd(p, deflistslot, v, idx);
        *code = idx;
        kind = deflistslot;
    }
    // Inside a response-level effect, the code is also recorded once in slot 4 of the current
    // statement. A failed add is ignored.
    if (st->efa && st->efa->type == EFFTYPE_RESPLEVEL && p->ctx->cur && p->ctx->cur->info) {
        RqListSlot &r4 = p->ctx->cur->info->slot[4];
        if (FindCodePos(static_cast<const int32_t *>(r4.items), r4.count, *code) == r4.count) {
            int idx = rqlistadd(&r4, 4);
            if (idx >= 0) static_cast<int32_t *>(r4.items)[idx] = *code;
        }
    }
    return kind;
}

int32_t ParseRespLevel(ZEffParse *p, const RqToken *tok)
{
    char buf[NAMEMAX + 1];
    int n = rqtoktext(tok, buf, sizeof buf, 100);
    if (n < 0) n = NAMEMAX;
    RqStmt *s = p->ctx->cur;
    const RqListSlot *r = s && s->info ? &s->info->slot[1] : nullptr;
    const char *w = curword(p->ctx);
    // When the statement's slot 1 holds level strings, the token must match one of them and its
    // index is returned. Otherwise 174/12 is sent.
    if (r && r->items) {
        const char *t;
        int l;
        for (int i = 0; zstrnth(static_cast<const ZStrBlock *>(r->items), i, &t, &l) == 0; ++i)
            if (zblkcmp(t, l, buf, n) == 0) return i;
        rqmsgput(174, 12, n, buf, int(std::strlen(w)), w);
        setstatus(p, STEPRC_SYNTAX);
        return -1;
    }
    int iscons = 0;
    // Without level strings, the token must name a variable that classifies as CLASS, and its code
    // is returned. Otherwise 174/11 is sent and -1 returned.
    int32_t v = LookupVarName(p, buf, n, &iscons);
    if (p->ctx->status) return -1;
    int32_t code;
    if (ClassifyVar(p, v, p->st->deflist, &code, iscons) == EFFK_CLASS) return code;
    rqmsgput(174, 11, n, buf);
    setstatus(p, STEPRC_SYNTAX);
    return -1;
}

// Reads one end of a range. The term must hold exactly one variable (174/7). It fills the end's
// name, variable number and code, and returns its kind, or 0 on failure.
int RangeEndpoint(ZEffParse *p, const EffectNode *term, const char **text, int *len, int32_t *varnum, int32_t *code)
{
    EffectParseState *st = p->st;
    *text = nullptr;
    *len = 0;
    *varnum = *code = 0;
    int nv = term->contvars.count + term->crossvars.count + term->nestvars.count + term->nestvvars.count;
    if (nv != 1) {
        rqmsgput(174, 7);
        setstatus(p, STEPRC_SYNTAX);
        return 0;
    }
    if (st->listmode) {
        if (!term->crossvars.count) return 0;
        *code = *varnum = static_cast<const int32_t *>(term->crossvars.items)[0];
        if (!membername(p, 0, *code, text, len)) return 0;
        return EFFK_CLASS;
    }
    int kind = term->contvars.count ? EFFK_CONT : EFFK_CLASS;
    const EffList &l = kind == EFFK_CONT ? term->contvars : term->crossvars;
    if (!l.count) return 0;
    *code = static_cast<const int32_t *>(l.items)[0];
    if (varcode_pending(*code)) {
        *varnum = *code;
        return membername(p, 0, *code, text, len) ? EFFK_PEND : 0;
    }
    // A constructed effect cannot end a range (174/4).
    if (varcode_cef(*code)) {
        rqmsgput(174, 4);
        rqsteprc(STEPRC_SYNTAX, 0);
        return 0;
    }
    RqListSlot *ls = proclist(p->ctx, kind);
    if (!ls || *code < 0 || *code >= ls->count) return 0;
    *varnum = static_cast<const int32_t *>(ls->items)[*code];
    if (!membername(p, kind, *code, text, len)) return 0;
    return kind;
}

// Removes a range end from the default list only if it was appended during this statement (code >=
// deflistcount) and no other stored effect uses that code. Cutting at code also drops later
// entries: with deflistcount 3 and code 4, the list keeps 4 entries.
void DropListVar(ZEffParse *p, const EffectNode *term, int32_t code, int32_t varnum)
{
    EffectParseState *st = p->st;
    if (st->keepappended || code < st->deflistcount) return;
    for (const EffectNode *e = st->efhead; e; e = e->next) {
        if (e == term) continue;
        const EffList &l = st->deflist == 1 ? e->contvars : e->crossvars;
        if (FindCodePos(static_cast<const int32_t *>(l.items), l.count, code) < l.count) return;
    }
    cutlist(p, st->deflist, code);
}

// ------------------------------------------------------------------ the action routine
void EffectAction(RqScanner *scanner, RqToken *tok, RqAction *act)
{
    RqStmtCtx *ctx = rq_stmtctx(zg_host);
    // Nothing runs without a statement context, an action, or parse state, nor once an error
    // status is set.
    if (!ctx || !act || ctx->status != 0 || !ctx->parse) return;
    ZEffParse pp{static_cast<EffectParseState *>(ctx->parse), ctx};
    ZEffParse *p = &pp;
    EffectParseState *st = pp.st;
    if (!st->cefnamesdone) {
        collectcefnames(p);
        if (ctx->status) return;
    }
    st->action = act->code;
    const int value = act->value;
    switch (act->code) {
    // Any unfinished effect is discarded. In tree mode the effect pool is renewed and the term
    // tree cleared, since its entries lived in the old pool.
    case EFFACT_BEGIN:
        if (st->efa) dropefa(st);
        st->efa = NewEffect(p, 1);
        if (!st->efa) {
            setstatus(p, STEPRC_NOMEM);
            return;
        }
        if (st->treemode) {
            st->effpool = reopen(p, st->effpool);
            st->termtree = nullptr;
        }
        break;
    case EFFACT_VAR: act_var(p, scanner, tok); break;
    case EFFACT_NESTVAR: act_nestvar(p, tok); break;
    case EFFACT_NESTVAL: act_nestval(p); break;
    case EFFACT_ENDEFFECT: act_endeffect(p); break;
    case EFFACT_ENDTERM: act_endterm(p); break;
    case EFFACT_LISTOP: act_listop(p); break;
    case EFFACT_STMTKIND: {
        freeterms(st);
        if (st->efa) dropefa(st);
        clearops(st);
        st->stmtkind = value;
        RqListSlot *l = proclist(ctx, st->deflist);
        // The default list's current count marks where this statement's appended variables begin.
        // DropListVar and the type check in act_listop rely on that mark.
        st->deflistcount = l ? l->count : 0;
        break;
    }
    case EFFACT_NEEDEFFSTMT: st->needeff = value; break;
    case EFFACT_TYPE:
        if (st->efa) st->efa->type = value;
        break;
    case EFFACT_COUNTOP:
        // Counters restart when no term is queued yet. Values outside 0 to 7 are ignored.
        if (!st->barhead) clearops(st);
        if (value >= 0 && value < 8) st->opcount[value] += 1;
        break;
    case EFFACT_DUPSTMT:
        // A second list statement after effects exist gives 174/5, naming FACTORS, CLASS or DIRECT
        // by mode.
        if (st->efhead) {
            const char *w = st->listmode ? "FACTORS" : st->deflist == 1 ? "CLASS" : "DIRECT";
            rqmsgput(174, 5, int(std::strlen(w)), w);
            setstatus(p, STEPRC_SYNTAX);
        }
        break;
    case EFFACT_ATLIMIT: {
        double v = 0;
        // A non-numeric token, a magnitude of 2147483647 or more, or NaN (the comparison fails)
        // gives 0. Conversion truncates, so 3.7 gives 3 and -2.5 gives -2, then 0.
        if (!tok || rqtoknum(tok, &v) != 0 || !(std::fabs(v) < 2147483647.0)) v = 0;
        st->atlimit = int32_t(v);
        if (st->atlimit < 0) st->atlimit = 0;
        int t = 0;
        for (int k = 0; k < 8; ++k) t += st->opcount[k];
        // An @ limit with no counted operator is refused with 174/16 and reset to 0.
        if (t == 0) {
            rqmsgput(174, 16);
            st->atlimit = 0;
        }
        break;
    }
    case EFFACT_LISTMODE: st->listmode = value; break;
    case EFFACT_DUPEFFSTMT:
        if (st->efhead) {
            rqmsgput(174, 5, 6, "EFFECT");
            setstatus(p, STEPRC_SYNTAX);
        }
        break;
    case EFFACT_NOP: break;
    case EFFACT_BEGINSTMT:
        // Both pools are renewed and every tree root cleared, since the old entries went with the
        // old pools.
        st->treemode = 1;
        st->stmtpool = reopen(p, st->stmtpool);
        st->effpool = reopen(p, st->effpool);
        st->stmttree = st->efftree = st->conttree = st->classtree = st->termtree = nullptr;
        if (!st->stmtpool || !st->effpool) {
            st->treemode = 0;     // no pools: the statement is parsed without trees
            if (st->stmtpool) rqpooldel(st->stmtpool);
            if (st->effpool) rqpooldel(st->effpool);
            st->stmtpool = st->effpool = nullptr;
        }
        break;
    case EFFACT_ENDSTMT:
        // Deleting the pools frees every index entry, so the tree roots must be nulled along with
        // them.
        if (st->stmtpool) rqpooldel(st->stmtpool);
        if (st->effpool) rqpooldel(st->effpool);
        st->stmtpool = st->effpool = nullptr;
        st->stmttree = st->efftree = st->conttree = st->classtree = st->termtree = nullptr;
        st->treemode = 0;
        break;
    default: break;
    }
}

// Allocates zero-filled parse state from pool, or from the default allocator. It sets the
// defaults, starts both list tails at their heads, and hooks the state and EffectAction into the
// statement context. Returns null without a context or memory.
EffectParseState *zeffinstall(RqAlloc *pool, RqNameCb namecb, RqDescCb desccb, void *inst)
{
    RqProcFrame *f = rq_procframe(zg_host);
    RqStmtCtx *ctx = f ? f->stmtctx : nullptr;
    if (!ctx) return nullptr;
    RqAlloc *a = pool ? pool : zdefalloc();
    auto *st = static_cast<EffectParseState *>(zalloc(a, sizeof(EffectParseState), ALLOCF_ZFILL));
    if (!st) {
        rqmsgput(505, 72);
        return nullptr;
    }
    st->namelimit = 20;
    st->deflist = 1;
    st->bartail = &st->barhead;
    st->eftail = reinterpret_cast<EffectNode *>(&st->efhead);
    st->namecb = namecb;
    st->desccb = desccb;
    ctx->parse = st;
    ctx->action = reinterpret_cast<void *>(&EffectAction);
    // restoreinst is replaced only when inst is non-null.
    if (inst) f->restoreinst = inst;
    return st;
}
