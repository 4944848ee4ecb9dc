// The effect chain and effect names (modelspec/zeffchain.h).
#include "modelspec/zeffchain.h"
#include <climits>
#include <cstdio>
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqenc.h"
#include "base/zavl.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"

namespace {

// LIST0 and VALS0 are the first capacities of a member list and of a value list. VALSZ is one
// value slot: AddEffectVar zeroes its first 8 bytes, and bytes 8 to 23 hold the 16-byte nesting
// value.
constexpr int LIST0 = 10, VALS0 = 5, VALSZ = 24;

// An AvlNode naming one effect: the statement and duplicate trees.
struct EffRef {
    // The tree header comes first so that an AvlNode pointer returned by the tree can be cast back
    // to the EffRef that holds it.
    AvlNode hdr;
    EffectNode *eff;                  // +24 (also the byte key of the statement tree)
};
static_assert(sizeof(EffRef) == 32, "32-byte tree node");

// Continuous and pending members share contvars, and class and CEF members share crossvars. Any
// other kind gives null, which AddEffectVar treats as nothing to add. The value list nestvvals has
// no kind of its own and is kept in step with nestvvars.
EffList *listof(EffectNode *e, int kind)
{
    switch (kind) {
    case EFFK_CONT: case EFFK_PEND: return &e->contvars;
    case EFFK_CLASS: case EFFK_CEF: return &e->crossvars;
    case EFFK_NEST: return &e->nestvars;
    case EFFK_NESTVAL: return &e->nestvvars;
    default: return nullptr;
    }
}

// Grows a list to hold one more item of size sz: 10 (or 5) first, then doubling.
bool grow(EffList *l, int first, size_t sz)
{
    // Returns at once while there is room. From empty the capacity goes 10, 20, 40 (or 5, 10, 20
    // for values). A doubling past INT_MAX fails without a message; a failed reallocation sends
    // 505/72.
    if (l->count < l->cap) return true;
    int64_t ncap = l->cap ? int64_t(l->cap) * 2 : first;
    if (ncap > INT_MAX) return false;
    void *n = rqrealloc(zdefalloc(), l->items, -1, size_t(ncap) * sz, REALLOCF);
    if (!n) {
        rqmsgput(505, 72);
        return false;
    }
    l->items = n;
    l->cap = int32_t(ncap);
    return true;
}

// Sort order of member codes: pending names and constructed effects first,
// decreasing, then the others increasing.
int codeord(int32_t a, int32_t b)
{
    // Codes below -1 sort before all others in decreasing order, and -1 and nonnegative codes
    // follow in increasing order. The codes 7, -5, 3, -2 sort as -2, -5, 3, 7.
    bool na = a < -1, nb = b < -1;
    if (na != nb) return na ? -1 : 1;
    // Returns -1 when a is the larger, 1 when it is the smaller and 0 when equal, which reverses
    // the order for these codes.
    if (na) return a > b ? -1 : a < b;
    return a < b ? -1 : a > b;
}

// A shorter list orders first. Lists of equal length compare item by item as signed 4-byte codes,
// so this is not used for the 24-byte value list.
int cmplist(const EffList &a, const EffList &b)
{
    if (a.count != b.count) return a.count < b.count ? -1 : 1;
    const int32_t *x = static_cast<const int32_t *>(a.items), *y = static_cast<const int32_t *>(b.items);
    for (int i = 0; i < a.count; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

// Carries the contrast flag to effcmp, which the tree calls with only a key and a context pointer.
struct CmpCtx {
    int iscontrast;
};
// The key is the effect being searched for; the node's effect is the one already in the tree.
int effcmp(const void *key, const AvlNode *n, void *ctx)
{
    int o;
    CompareEffects(static_cast<const EffectNode *>(key), reinterpret_cast<const EffRef *>(n)->eff,
                   static_cast<CmpCtx *>(ctx)->iscontrast, &o);
    return o;
}

// Counts continuous, crossing and nesting members. Nesting-with-value members are not counted, so
// the atlimit test and the stmtkind 1 check ignore them.
int nmembers(const EffectNode *e) { return e->contvars.count + e->crossvars.count + e->nestvars.count; }

bool tracing(const ZEffParse *p) { return p->ctx && p->ctx->trace; }

void *poolblk(RqAlloc *pool, size_t size)
{
    return zalloc(pool, size, ALLOCF_ZFILL);
}

// One ADDEFF on the list head/tail with the tree and count given: the chain
// (twin false) or the temporary list of bar expansion (twin true).
int addeff(ZEffParse *p, EffectNode **pnew, EffectNode **found, EffectNode *&head, EffectNode *&tail,
           AvlNode *&tree, double &count, int stmtkind, bool twin)
{
    // Returns -1 after a message and status when the effect is refused or memory fails; *pnew is
    // then null because the effect has been freed. Returns 0 with *found set to the equal effect
    // already in the list, or 0 with *found null when the effect has more members than atlimit.
    // Otherwise returns 1 with *found the new effect. With stmtkind 2 and twin off, a new effect
    // is reported but not linked in.
    EffectParseState *st = p->st;
    EffectNode *e = *pnew;
    *found = nullptr;
    if (tracing(p)) {
        rqlogprintf("\nADDEFF: Current effect ptr = *efa    = %12p", static_cast<void *>(e));
        rqlogprintf("ADDEFF: Head ptr           = *efhead = %12p", static_cast<void *>(head));
        rqlogprintf("ADDEFF: Tail ptr           = *eftail = %12p", static_cast<void *>(tail));
        rqlogprintf("ADDEFF: Search the effect chain:");
    }
    CmpCtx cc{iscontraststmt(p->ctx)};
    EffectNode *dup = nullptr;
    EffRef *ref = nullptr;
    // With a statement pool, the list's AVL tree finds duplicates; the EffRef is taken first and
    // stays in the pool even when a duplicate is found. Otherwise the list is walked, and count is
    // reset to one plus the number of effects passed.
    if (st->treemode && st->stmtpool) {
        ref = static_cast<EffRef *>(poolblk(st->stmtpool, sizeof(EffRef)));
        if (!ref) {
            rqmsgput(505, 72);
            FreeEffect(e);
            *pnew = nullptr;
            zeffstatus(p, STEPRC_NOMEM);
            return -1;
        }
        ref->eff = e;
        if (AvlNode *n = zavlfindcmp(tree, e, effcmp, &cc)) dup = reinterpret_cast<EffRef *>(n)->eff;
    } else {
        count = 1;
        for (EffectNode *w = head; w; w = w->next) {
            if (tracing(p)) DumpEffect(p, w);
            int o;
            CompareEffects(e, w, cc.iscontrast, &o);
            if (o == 0) {
                dup = w;
                break;
            }
            count += 1;
        }
    }
    if (!dup) {
        // An overfull count raises message 174/21 and an error step return code, but the effect is
        // still considered for adding.
        if (count >= 2147483647.0) {
            rqmsgput(174, 21, 2147483647);
            rqsteprc(STEPRC_ERROR, 0);
        }
        if (tracing(p)) {
            rqlogprintf("    New effect -- add it to the effect chain");
            DumpEffect(p, e);
        }
        // In a stmtkind 1 statement, a new effect that has members is refused. The message is
        // 174/19 under default list 2 and 174/2 otherwise, naming the current statement word, and
        // the default list's count goes back to deflistcount.
        if (!twin && stmtkind == 1 && nmembers(e) > 0) {
            const char *w = curword(p->ctx);
            rqmsgput(174, st->deflist == 2 ? 19 : 2, int(std::strlen(w)), w);
            if (RqListSlot *dl = proclist(p->ctx, st->deflist)) dl->count = st->deflistcount;
            FreeEffect(e);
            *pnew = nullptr;
            zeffstatus(p, STEPRC_SYNTAX);
            return -1;
        }
    }
    // A plain effect with continuous members needs an EFFECT statement among the procedure's
    // statements. It is found by a case-insensitive match of the first six characters followed by
    // a blank. Without one, the effect is dropped with 174/3 and the pending bar list is emptied.
    if (st->needeff && e->type == EFFTYPE_PLAIN && e->contvars.count > 0) {
        bool have = false;
        for (RqStmt *s = p->ctx ? p->ctx->first : nullptr; s && !have; s = s->next)
            have = rqnamecmpi(s->word, 6, "EFFECT", 6) == 0 && s->word[6] == ' ';
        if (!have) {
            rqmsgput(174, 3);
            FreeEffect(e);
            *pnew = nullptr;
            zeffstatus(p, STEPRC_SYNTAX);
            st->barhead = nullptr;
            // An empty bar list has its tail pointing at barhead, so the next append writes the
            // head.
            st->bartail = &st->barhead;
            return -1;
        }
    }
    if (dup) {
        if (tracing(p)) {
            rqlogprintf("Duplicate");
            DumpEffect(p, dup);
        }
        *found = dup;
        return 0;
    }
    // Over the limit, the effect is neither added nor reported as found, and the caller still owns
    // it.
    if (st->atlimit > 0 && nmembers(e) > st->atlimit) return 0;
    if (twin || stmtkind != 2) {
        // The tree places the node with effcmp, using the same contrast flag as the search.
        if (ref) zavlinscmp(&tree, &ref->hdr, e, effcmp, &cc);
        e->next = nullptr;
        // tail must point at a node, or at something laid out like one, whose next field receives
        // the new effect.
        tail->next = e;
        tail = e;
        count += 1;
    }
    *found = e;
    return 1;
}

}  // namespace

// ------------------------------------------------------------------ helpers
void zeffstatus(ZEffParse *p, int status)
{
    // The status word is 16 bits wide; callers test it afterwards through p->ctx->status.
    if (p->ctx) p->ctx->status = int16_t(status);
}

// An empty word stands for no current statement, so prefix tests on it fail.
const char *curword(const RqStmtCtx *ctx) { return ctx && ctx->cur ? ctx->cur->word : ""; }

// Only the first eight characters are compared, so any word beginning with CONTRAST counts.
int iscontraststmt(const RqStmtCtx *ctx) { return std::strncmp(curword(ctx), "CONTRAST", 8) == 0; }

// Slots belong to the info of the procedure's first statement. The result is null for a missing
// context or an index outside 0 to RQSTMT_NSLOTS - 1.
RqListSlot *proclist(const RqStmtCtx *ctx, int slot)
{
    if (!ctx || !ctx->first || !ctx->first->info || slot < 0 || slot >= RQSTMT_NSLOTS) return nullptr;
    return &ctx->first->info->slot[slot];
}

// Bytes per character for the host locale's encoding. The result is 1 when there is no encoding
// service, the call fails or it reports less than 1.
int NlsCharBytes()
{
    RqEncSvc *e = zg_kernel ? static_cast<RqEncSvc *>(zg_kernel->encsvc) : nullptr;
    int32_t n = 0;
    if (!e || !e->charbytes) return 1;
    int32_t id = zg_host->locale ? zg_host->locale->encid : 0;
    if (e->charbytes(e, id, &n) != 0 || n < 1) return 1;
    return n;
}

// Allows at least 25 characters. Namelimit 20 gives 21, raised to 25, which is 50 bytes in a
// two-byte encoding; namelimit 40 gives 41 characters.
int effnamecap(const EffectParseState *st)
{
    int n = st->namelimit + 1;
    return NlsCharBytes() * (n > 25 ? n : 25);
}

// The node is zero-filled, so all five lists start empty with no capacity. The name buffer, when
// asked for, is effnamecap zero-filled bytes, and a failed name allocation frees the node too.
EffectNode *NewEffect(ZEffParse *p, int withname)
{
    RqAlloc *a = zdefalloc();
    auto *e = static_cast<EffectNode *>(zalloc(a, sizeof(EffectNode), ALLOCF_ZFILL));
    if (!e) {
        rqmsgput(505, 72);
        return nullptr;
    }
    if (withname) {
        e->name = static_cast<char *>(zalloc(a, size_t(effnamecap(p->st)), ALLOCF_ZFILL));
        if (!e->name) {
            rqmsgput(505, 72);
            zfree(a, e);
            return nullptr;
        }
    }
    return e;
}

void FreeEffect(EffectNode *e)
{
    // Only lists with a capacity own an items block.
    if (!e) return;
    RqAlloc *a = zdefalloc();
    EffList *l[] = {&e->contvars, &e->crossvars, &e->nestvars, &e->nestvvars, &e->nestvvals};
    for (EffList *x : l)
        if (x->cap > 0) zfree(a, x->items);
    zfree(a, e);
}

// A descriptor callback set at install takes precedence over the data set's variable information.
// The result is false when neither gives a named descriptor.
static bool descname(ZEffParse *p, int varnum, const char **text, int *len)
{
    RqVarDesc *d = nullptr;
    if (p->st->desccb) p->st->desccb(varnum, &d);
    else if (p->ctx && p->ctx->ds) rqvarinfo(p->ctx->ds, varnum, &d);
    if (!d || !d->name) return false;
    *text = d->name;
    *len = d->namelen;
    return true;
}

// Codes fall in separate spaces. CEF codes index cefnames by VARCODE_CEF0 minus the code, and
// pending codes index pendnames, with -2 as 0 and -5 as 3. Under listmode the code is the n-th
// string of that list slot; otherwise it is a position in listslot whose entry is a variable
// number, named through its descriptor. An index out of range gives false.
bool membername(ZEffParse *p, int listslot, int32_t code, const char **text, int *len)
{
    EffectParseState *st = p->st;
    if (varcode_cef(code)) {
        int64_t k = -int64_t(code) + VARCODE_CEF0;
        if (k >= st->ncefnames) return false;
        *text = st->cefnames[k];
        *len = int(std::strlen(*text));
        return true;
    }
    if (varcode_pending(code)) {
        int i = -code - 2;
        if (i >= st->npend) return false;
        *text = st->pendnames[i];
        *len = int(std::strlen(*text));
        return true;
    }
    if (st->listmode) {
        RqListSlot *l = proclist(p->ctx, st->listmode);
        if (!l) return false;
        return zstrnth(static_cast<const ZStrBlock *>(l->items), code, text, len) == 0;
    }
    RqListSlot *l = proclist(p->ctx, listslot);
    if (!l || code < 0 || code >= l->count) return false;
    return descname(p, static_cast<const int32_t *>(l->items)[code], text, len);
}

// ------------------------------------------------------------------ members
int AddEffectVar(ZEffParse *p, int32_t code, EffectNode *e, int kind, const char *value)
{
    // Returns 0 when the code was inserted, was already present or the kind has no list; -1 on a
    // memory failure; 2000 when a nesting value conflicts under EFFACT_NESTVAL. Both lists are
    // grown before any position is taken, because growing may move their items.
    EffList *l = listof(e, kind);
    if (!l) return 0;
    if (!grow(l, LIST0, 4)) return -1;
    if (kind == EFFK_NESTVAL && (!grow(&e->nestvvals, VALS0, VALSZ))) return -1;
    auto *it = static_cast<int32_t *>(l->items);
    int n = l->count;
    int pos = n;
    while (pos > 0 && codeord(code, it[pos - 1]) < 0) --pos;
    // Continuous members may repeat, so x*x keeps two entries. CEF codes are never checked for
    // repeats either.
    bool unique = kind == EFFK_CLASS || kind == EFFK_NEST || kind == EFFK_NESTVAL;
    if (unique && !varcode_cef(code)) {
        for (int i = 0; i < n; ++i) {
            if (it[i] != code) continue;
            if (kind == EFFK_NESTVAL) {
                // A repeated nesting variable must carry the same 16-byte value. Outside a
                // nesting-value action, a different value marks the effect with code -1, which
                // makes CrossEffects discard it.
                const char *old = static_cast<const char *>(e->nestvvals.items) + size_t(i) * VALSZ + 8;
                if (std::memcmp(old, value, 16) != 0) {
                    if (p->st->action == EFFACT_NESTVAL) {
                        rqmsgput(174, 9);
                        zeffstatus(p, STEPRC_SYNTAX);
                        return 2000;
                    }
                    e->code = -1;
                }
            }
            return 0;
        }
    }
    std::memmove(it + pos + 1, it + pos, size_t(n - pos) * 4);
    it[pos] = code;
    l->count = n + 1;
    if (kind == EFFK_NESTVAL) {
        char *v = static_cast<char *>(e->nestvvals.items);
        int nv = e->nestvvals.count;
        // The value goes at the same position as its code, clamped to the value count, which keeps
        // nestvvals parallel to nestvvars.
        int vp = pos < nv ? pos : nv;
        std::memmove(v + size_t(vp + 1) * VALSZ, v + size_t(vp) * VALSZ, size_t(nv - vp) * VALSZ);
        std::memset(v + size_t(vp) * VALSZ, 0, 8);
        // value must have 16 readable bytes.
        std::memcpy(v + size_t(vp) * VALSZ + 8, value, 16);
        e->nestvvals.count = nv + 1;
    }
    return 0;
}

void CompareEffects(const EffectNode *a, const EffectNode *b, int iscontrast, int *order)
{
    // Orders by each member list in turn, then by value count and the 16-byte values, and only
    // then by code and type. So 0 means the same members and an equal type.
    int c = cmplist(a->contvars, b->contvars);
    if (!c) c = cmplist(a->crossvars, b->crossvars);
    if (!c) c = cmplist(a->nestvars, b->nestvars);
    if (!c) c = cmplist(a->nestvvars, b->nestvvars);
    if (!c && a->nestvvals.count != b->nestvvals.count) c = a->nestvvals.count < b->nestvvals.count ? -1 : 1;
    for (int i = 0; !c && i < a->nestvvals.count; ++i) {
        const char *x = static_cast<const char *>(a->nestvvals.items) + size_t(i) * VALSZ + 8;
        const char *y = static_cast<const char *>(b->nestvvals.items) + size_t(i) * VALSZ + 8;
        int r = zblkcmp(x, 16, y, 16);
        c = r < 0 ? -1 : r > 0;
    }
    if (!c) {
        // In a contrast statement, an existing effect coded EFFCODE_MODEL4 never compares equal,
        // and an existing response-level effect matches any type.
        if (iscontrast && b->code == EFFCODE_MODEL4) c = a->code < EFFCODE_MODEL4 ? -1 : 1;
        else if (a->type == b->type) c = 0;
        else if (iscontrast && b->type == EFFTYPE_RESPLEVEL) c = 0;
        else c = a->type < b->type ? -1 : 1;
    }
    *order = c;
}

// ------------------------------------------------------------------ chain
int ADDEFF(ZEffParse *p, EffectNode **pnew, EffectNode **found, int stmtkind)
{
    // Uses the effect chain's own head, tail, tree and position, with twin off so that the
    // stmtkind rules apply.
    EffectParseState *st = p->st;
    return addeff(p, pnew, found, st->efhead, st->eftail, st->efftree, st->effpos, stmtkind, false);
}

void AddStmtEffect(ZEffParse *p, RqStmt *stmt, int slot, EffectNode *e)
{
    // Adds the effect pointer to the statement's slot. Under default list 2, a MODEL effect in
    // slot 4 whose crossing count differs from list 2's count is recoded EFFCODE_MODEL4X.
    EffectParseState *st = p->st;
    if (!stmt || !stmt->info || !e || slot < 0 || slot >= RQSTMT_NSLOTS) return;
    if (st->deflist == 2 && std::strcmp(stmt->word, "MODEL") == 0 && slot == 4) {
        RqListSlot *cl = proclist(p->ctx, 2);
        if (e->crossvars.count != (cl ? cl->count : 0)) e->code = EFFCODE_MODEL4X;
    }
    RqListSlot &l = stmt->info->slot[slot];
    EffRef *ref = nullptr;
    if (st->treemode && st->stmtpool) {
        EffectNode *key = e;
        // The statement tree is keyed by the 8 bytes of the effect pointer itself, so an effect
        // already listed is skipped. This path makes no exception for any statement word.
        if (zavlfind(st->stmttree, &key, offsetof(EffRef, eff), 8)) return;
        ref = static_cast<EffRef *>(poolblk(st->stmtpool, sizeof(EffRef)));
        if (!ref) {
            rqmsgput(505, 72);
            zeffstatus(p, STEPRC_NOMEM);
            return;
        }
        ref->eff = e;
    } else {
        // Without the tree, statements starting with one of these words may list the same effect
        // more than once; other statements scan the slot for it first.
        static const char *const repeat[] = {"CONTRAST", "ESTIMATE", "SLICE", "RESTRICT", "TEST"};
        bool allow = false;
        for (const char *w : repeat) allow = allow || std::strncmp(stmt->word, w, std::strlen(w)) == 0;
        if (!allow)
            for (int i = 0; i < l.count; ++i)
                if (static_cast<EffectNode **>(l.items)[i] == e) return;
    }
    if (l.count == INT_MAX) {
        rqmsgput(174, 21, 2147483647);
        rqsteprc(STEPRC_ERROR, 0);
        return;
    }
    // The slot grows to 10, 20, 40 pointers and so on, clamped at INT_MAX entries; the INT_MAX
    // test above refuses any entry after that.
    if (l.count >= l.cap) {
        int64_t ncap = l.cap ? int64_t(l.cap) * 2 : LIST0;
        if (ncap > INT_MAX) ncap = INT_MAX;
        void *n = rqrealloc(zdefalloc(), l.items, -1, size_t(ncap) * sizeof(void *), REALLOCF);
        if (!n) {
            rqmsgput(505, 72);
            zeffstatus(p, STEPRC_NOMEM);
            return;
        }
        l.items = n;
        l.cap = int32_t(ncap);
    }
    static_cast<EffectNode **>(l.items)[l.count++] = e;
    // The tree entry is made only after the append has succeeded.
    if (ref) zavlins(&st->stmttree, &ref->hdr, offsetof(EffRef, eff), 8);
}

namespace {

// A copy of e for crossing: its five lists with their room, its type and a
// fresh name buffer.
EffectNode *copyeff(ZEffParse *p, const EffectNode *e)
{
    // Keeps each list's capacity, so the crossing's members can be added without an immediate
    // regrowth. Code and name are not copied, so the copy's code starts at 0.
    EffectNode *c = NewEffect(p, 1);
    if (!c) return nullptr;
    c->type = e->type;
    const EffList *from[] = {&e->contvars, &e->crossvars, &e->nestvars, &e->nestvvars, &e->nestvvals};
    EffList *to[] = {&c->contvars, &c->crossvars, &c->nestvars, &c->nestvvars, &c->nestvvals};
    for (int i = 0; i < 5; ++i) {
        if (from[i]->cap <= 0) continue;
        size_t sz = (i == 4 ? VALSZ : 4) * size_t(from[i]->cap);
        to[i]->items = zalloc(zdefalloc(), sz, ALLOCF_ZFILL);
        if (!to[i]->items) {
            rqmsgput(505, 72);
            FreeEffect(c);
            return nullptr;
        }
        std::memcpy(to[i]->items, from[i]->items, (i == 4 ? VALSZ : 4) * size_t(from[i]->count));
        to[i]->count = from[i]->count;
        to[i]->cap = from[i]->cap;
    }
    return c;
}

// The crossing of e with term t, or null when it is discarded (or on failure: *fail).
EffectNode *CrossEffects(ZEffParse *p, const EffectNode *e, const EffectNode *t, bool *fail)
{
    *fail = false;
    // The copy receives t's members through AddEffectVar, which sorts them in and drops repeated
    // class and nesting members. On any failure the copy is freed and *fail is set.
    EffectNode *c = copyeff(p, e);
    if (!c) {
        *fail = true;
        return nullptr;
    }
    auto add = [&](const EffList &l, int kind) {
        for (int i = 0; i < l.count; ++i) {
            // A nesting value is read from t at the same index as its variable, since t's
            // nestvvals parallels its nestvvars.
            const char *v = kind == EFFK_NESTVAL ? static_cast<const char *>(t->nestvvals.items) + size_t(i) * VALSZ + 8 : nullptr;
            if (AddEffectVar(p, static_cast<const int32_t *>(l.items)[i], c, kind, v) < 0) return false;
        }
        return true;
    };
    if (!add(t->contvars, EFFK_CONT) || !add(t->crossvars, EFFK_CLASS) || !add(t->nestvars, EFFK_NEST) ||
        !add(t->nestvvars, EFFK_NESTVAL)) {
        FreeEffect(c);
        *fail = true;
        return nullptr;
    }
    // A crossing is discarded when a conflicting nesting value has set its code negative, or when
    // one variable is both crossed and nested in it.
    bool drop = c->code < 0;
    const int32_t *cr = static_cast<const int32_t *>(c->crossvars.items);
    const int32_t *ne = static_cast<const int32_t *>(c->nestvars.items);
    for (int i = 0; !drop && i < c->crossvars.count; ++i)
        for (int j = 0; !drop && j < c->nestvars.count; ++j) drop = cr[i] == ne[j];
    if (drop) {
        if (tracing(p)) {
            rqlogprintf("CrossEffects: discarded effect");
            DumpEffect(p, c);
        }
        FreeEffect(c);
        return nullptr;
    }
    // A with-response or response-level term passes its type to the crossing; otherwise e's type
    // stays.
    if (t->type == EFFTYPE_WITHRESP || t->type == EFFTYPE_RESPLEVEL) c->type = t->type;
    return c;
}

void tracename(ZEffParse *p, const EffectNode *e)
{
    // Logs the effect's name indented by 50 columns.
    if (tracing(p) && e && e->name) rqlogprintf("%50s%.*s", "", int(e->namelen), e->name);
}

}  // namespace

// Expands the bar list into every crossing of its terms: A|B|C gives A, B, A*B, C, A*C, B*C,
// A*B*C. Terms are first deduplicated into a temporary list, and each new term is crossed with all
// entries present before it. Then every entry goes through ADDEFF into the chain, is named and is
// attached to the current statement. The bar list is empty on return, and any failure returns -1
// with the unprocessed effects freed.
int AddBarEffects(ZEffParse *p)
{
    EffectParseState *st = p->st;
    if (!st->barhead) {
        rqinterr("AddBarEffects: barhead is null");
        return -1;
    }
    EffectNode *thead = nullptr;
    // Casting the head pointer's address lets addeff write the first node through tail->next,
    // which works when next is EffectNode's first field.
    EffectNode *ttail = reinterpret_cast<EffectNode *>(&thead);
    AvlNode *ttree = nullptr;
    double tcount = 0;
    EffectNode *term = st->barhead;
    st->barhead = nullptr;
    st->bartail = &st->barhead;
    bool first = true;
    int rc = 0;
    while (term) {
        EffectNode *rest = term->next;
        term->next = nullptr;
        // last is the tail before this term goes in. The crossing loop stops there, so it never
        // crosses the term with itself or revisits crossings appended during the loop.
        EffectNode *last = ttail == reinterpret_cast<EffectNode *>(&thead) ? nullptr : ttail;
        EffectNode *t = term, *found;
        int r = addeff(p, &t, &found, thead, ttail, ttree, tcount, 0, true);
        if (r < 0) {
            rc = -1;
            for (EffectNode *x = rest; x;) {
                EffectNode *nx = x->next;
                FreeEffect(x);
                x = nx;
            }
            break;
        }
        // The first term has nothing to cross with. A repeated term is still crossed with the
        // earlier entries before it is freed.
        if (!first && last) {
            for (EffectNode *e = thead;; e = e->next) {
                bool fail;
                EffectNode *c = CrossEffects(p, e, term, &fail);
                if (fail) {
                    rc = -1;
                    break;
                }
                if (c) {
                    EffectNode *cf;
                    int cr = addeff(p, &c, &cf, thead, ttail, ttree, tcount, 0, true);
                    if (cr < 0) {
                        rc = -1;
                        break;
                    }
                    // A duplicate crossing, or one over atlimit, was not taken by addeff and is
                    // freed here.
                    if (cr == 0) FreeEffect(c);
                    // tcount grows with the temporary list, so the expansion stops with message
                    // 174/102 once it passes ZEFF_MAXBAREFFECTS.
                    if (tcount > ZEFF_MAXBAREFFECTS) {
                        rqmsgput(174, 102, int(ZEFF_MAXBAREFFECTS));
                        zeffstatus(p, STEPRC_SYNTAX);
                        rc = -1;
                        break;
                    }
                }
                if (e == last) break;
            }
        }
        // A term that was new is now linked into the temporary list and must not be freed.
        if (r == 0) FreeEffect(term);
        if (rc < 0) {
            for (EffectNode *x = rest; x;) {
                EffectNode *nx = x->next;
                FreeEffect(x);
                x = nx;
            }
            break;
        }
        first = false;
        term = rest;
    }
    if (rc < 0) {
        for (EffectNode *x = thead; x;) {
            EffectNode *nx = x->next;
            FreeEffect(x);
            x = nx;
        }
        return -1;
    }
    for (EffectNode *e = thead; e;) {
        EffectNode *nx = e->next;
        EffectNode *cur = e, *found;
        // ADDEFF may return an equal effect already in the chain. st->efa holds that effect while
        // it is named and attached, and is cleared afterwards.
        int r = ADDEFF(p, &cur, &found, st->stmtkind);
        st->efa = found;
        if (r < 0) {
            st->efa = nullptr;
            for (EffectNode *x = nx; x;) {
                EffectNode *y = x->next;
                FreeEffect(x);
                x = y;
            }
            return -1;
        }
        // New effects are named. A response-level duplicate is renamed, because its name comes
        // from the current statement's response texts.
        if (r == 1) EffectName(p, found);
        else if (found && found->type == EFFTYPE_RESPLEVEL) EffectName(p, found);
        if (found) AddStmtEffect(p, p->ctx->cur, p->ctx->effslot, found);
        // A duplicate's temporary copy is freed; the equal effect from the chain is the one
        // attached.
        if (r == 0) FreeEffect(e);
        st->efa = nullptr;
        // Any status set by naming or attaching stops the loop, and the remaining temporary
        // effects are freed.
        if (p->ctx->status) {
            for (EffectNode *x = nx; x;) {
                EffectNode *y = x->next;
                FreeEffect(x);
                x = y;
            }
            return -1;
        }
        tracename(p, found);
        e = nx;
    }
    return 0;
}

// Adds a one-variable effect to the chain and attaches it to the current statement. A new effect
// is named after the variable itself: through membername for pending codes or under listmode,
// through the descriptor otherwise, or by EffectName when variable is -1. A response-level
// duplicate is renamed. Returns ADDEFF's result, or -1 on a failure or a nonzero status.
int AddVarEffect(ZEffParse *p, EffectNode *e, int32_t variable)
{
    EffectParseState *st = p->st;
    EffectNode *cur = e, *found;
    int r = ADDEFF(p, &cur, &found, st->stmtkind);
    if (r < 0) return -1;
    if (r == 1) {
        if (variable == -1) EffectName(p, e);
        else {
            const char *t = nullptr;
            int n = 0;
            bool ok;
            if (varcode_pending(variable) || st->listmode) ok = membername(p, 0, variable, &t, &n);
            else ok = descname(p, variable, &t, &n);
            if (ok) {
                // The name gets its own buffer of length plus one, and the zero fill ends it. When
                // no name is found, the effect keeps the name it had.
                char *b = static_cast<char *>(zalloc(zdefalloc(), size_t(n) + 1, ALLOCF_ZFILL));
                if (!b) {
                    rqmsgput(505, 72);
                    return -1;
                }
                std::memcpy(b, t, size_t(n));
                e->name = b;
                e->namelen = n;
            }
        }
    } else if (found && found->type == EFFTYPE_RESPLEVEL) {
        EffectName(p, found);
    }
    if (found) AddStmtEffect(p, p->ctx->cur, p->ctx->effslot, found);
    if (p->ctx->status) return -1;
    tracename(p, found);
    return r;
}

// ------------------------------------------------------------------ names
void EffectName(ZEffParse *p, EffectNode *e)
{
    // Builds the display name: crossing members joined by '*', nesting members in parentheses and
    // nesting values as variable=value, e.g. A*B(C). Names wider than namelimit columns are
    // shortened. Over 16 parts, or no fit, gives LONGNAME EFFECT with message 174/10. The name is
    // left unchanged when there is no width service, a member has no name, or a width or cut call
    // fails.
    EffectParseState *st = p->st;
    RqEncSvc *enc = zg_kernel ? static_cast<RqEncSvc *>(zg_kernel->encsvc) : nullptr;
    int32_t encid = zg_host->locale ? zg_host->locale->encid : 0;
    RqWidthSvc *ws = enc && enc->widthsvc ? enc->widthsvc(enc, encid) : nullptr;
    if (!ws) return;
    const int cap = effnamecap(st);
    static const char longname[] = "LONGNAME EFFECT";
    char work[1024];
    // Assembly uses a 1024-byte stack buffer unless the capacity is larger.
    char *buf = cap <= int(sizeof work) ? work : static_cast<char *>(zalloc(zdefalloc(), size_t(cap), ALLOCF_NOFILL));
    if (!buf) {
        rqmsgput(505, 72);
        return;
    }
    auto put = [&](const char *text, int len) {
        // A name buffer is reused unless there is none, or the text is longer than a nonzero
        // current length. A new buffer holds the larger of cap and len plus one bytes.
        if (!e->name || (len > e->namelen && e->namelen > 0)) {
            char *b = static_cast<char *>(zalloc(zdefalloc(), size_t(len > cap ? len + 1 : cap), ALLOCF_ZFILL));
            if (!b) {
                rqmsgput(505, 72);
                return;
            }
            e->name = b;
        }
        std::memcpy(e->name, text, size_t(len));
        e->name[len] = 0;
        e->namelen = len;
    };
    auto done = [&] {
        if (buf != work) zfree(zdefalloc(), buf);
    };
    // Each nesting value counts as a second part. With the optional _RESPONSE_ part, at most 17
    // parts reach the 20-slot array.
    const int nparts = e->contvars.count + e->crossvars.count + e->nestvars.count + 2 * e->nestvvars.count;
    if (nparts > 16) {
        rqmsgput(174, 10);
        put(longname, int(sizeof longname - 1));
        return done();
    }
    if (e->type == EFFTYPE_ALLPARMS) {
        put("ALL_PARM", 8);
        return done();
    }
    struct Part {
        const char *t;
        int len, w;
        bool val;   // a nesting value
        bool nest;  // from the nesting on
    } part[20];
    int np = 0;
    bool ok = true;
    auto add = [&](const char *t, int len, bool val, bool nest) {
        if (!t) {
            ok = false;
            return;
        }
        part[np++] = {t, len, 0, val, nest};
    };
    // For response-level effects, the current statement's slot 1 strings name the crossing and
    // nesting members, except CEF codes.
    const RqListSlot *resp = p->ctx && p->ctx->cur && p->ctx->cur->info ? &p->ctx->cur->info->slot[1] : nullptr;
    bool resptexts = e->type == EFFTYPE_RESPLEVEL && resp && resp->items;
    auto memb = [&](int listslot, int32_t code, bool nest) {
        const char *t = nullptr;
        int n = 0;
        if (resptexts && !varcode_cef(code)) {
            if (zstrnth(static_cast<const ZStrBlock *>(resp->items), code, &t, &n) != 0) t = nullptr;
        } else if (!membername(p, listslot, code, &t, &n)) {
            t = nullptr;
        }
        add(t, n, false, nest);
    };
    const int32_t *cv = static_cast<const int32_t *>(e->contvars.items);
    const int32_t *xv = static_cast<const int32_t *>(e->crossvars.items);
    const int32_t *nv = static_cast<const int32_t *>(e->nestvars.items);
    const int32_t *vv = static_cast<const int32_t *>(e->nestvvars.items);
    for (int i = 0; i < e->contvars.count; ++i) {
        const char *t = nullptr;
        int n = 0;
        // Continuous members are named from list slot 1; the crossing and nesting members below
        // are named from slot 2.
        if (!membername(p, 1, cv[i], &t, &n)) t = nullptr;
        add(t, n, false, false);
    }
    for (int i = 0; i < e->crossvars.count; ++i) memb(2, xv[i], false);
    if (e->type == EFFTYPE_WITHRESP) add("_RESPONSE_", 10, false, false);
    for (int i = 0; i < e->nestvars.count; ++i) memb(2, nv[i], true);
    for (int i = 0; i < e->nestvvars.count; ++i) {
        memb(2, vv[i], true);
        const char *v = static_cast<const char *>(e->nestvvals.items) + size_t(i) * VALSZ + 8;
        // The value's length is what zlentrim gives for its 16-byte field.
        add(v, zlentrim(v, 16), true, true);
    }
    if (!ok) return done();
    // n counts each part's width plus one separator. With no nesting, the '*' after the last
    // crossing part is not written, so one is taken off. With nesting, the separators become '(',
    // blanks and ')'.
    int n = 0, widest = 0;
    bool hasnest = e->nestvars.count + e->nestvvars.count > 0;
    for (int i = 0; i < np; ++i) {
        int32_t w = 0;
        if (ws->width(ws, part[i].t, part[i].len, &w) != 0) return done();
        part[i].w = w;
        n += w + 1;
        if (!part[i].val && w > widest) widest = w;
    }
    if ((e->contvars.count + e->crossvars.count) > 0 && !hasnest) n -= 1;
    const int limit = st->namelimit;
    // Lowers a cap on the widest parts one column at a time, trimming each part that is still
    // wider by one column, until the total fits; values are never trimmed. With limit 20 and
    // widths 12 and 10 crossed, n = 23. Caps 11, 10 and 9 trim the first part to 9, so n = 20,
    // giving 9 + 1 + 10 columns.
    for (int capw = widest; n > limit && capw > 1;) {
        --capw;
        for (int i = 0; i < np && n > limit; ++i)
            if (!part[i].val && part[i].w > capw) {
                part[i].w = capw;
                --n;
            }
    }
    if (n > limit) {
        rqmsgput(174, 10);
        put(longname, int(sizeof longname - 1));
        return done();
    }
    int o = 0;
    auto app = [&](const char *t, int len) {
        if (o + len > cap - 1) len = cap - 1 - o;
        if (len > 0) std::memcpy(buf + o, t, size_t(len));
        if (len > 0) o += len;
    };
    for (int i = 0; i < np; ++i) {
        int32_t b = part[i].len;
        // cut turns each column width back into a byte length in the encoding.
        if (ws->cut(ws, part[i].t, part[i].len, part[i].w, &b) != 0) return done();
        part[i].len = b;
    }
    // An effect without members is named Intercept.
    if (np == 0) {
        put("Intercept", 9);
        return done();
    }
    int i = 0;
    for (; i < np && !part[i].nest; ++i) {
        app(part[i].t, part[i].len);
        app("*", 1);
    }
    if (!hasnest) {
        if (o > 0) --o;
    } else {
        // The trailing '*' of the crossing becomes the opening parenthesis; without crossing
        // parts, one is appended.
        if (o > 0 && buf[o - 1] == '*') buf[o - 1] = '(';
        else app("(", 1);
        int nm = e->nestvars.count;
        for (int k = 0; k < nm; ++k, ++i) {
            app(part[i].t, part[i].len);
            app("*", 1);
        }
        for (; i + 1 < np; i += 2) {
            // Before each value pair, the preceding '*' or blank becomes a blank, and the final
            // separator becomes ')'. Nesting C with value D=x reads (C D=x).
            if (o > 0 && buf[o - 1] == '*') buf[o - 1] = ' ';
            app(part[i].t, part[i].len);
            app("=", 1);
            app(part[i + 1].t, part[i + 1].len);
            app(" ", 1);
        }
        if (o > 0) buf[o - 1] = ')';
    }
    put(buf, o);
    done();
}

void DumpEffect(ZEffParse *p, const EffectNode *e)
{
    // Trace only. Logs the name and type, then one line per member list with codes 5 wide, then a
    // line of values. Each line is cut short before its 512-byte buffer fills, and empty lists
    // give empty lines.
    if (!tracing(p) || !e) return;
    const char *kind = e->type == EFFTYPE_ALLPARMS ? "ALL_PARMS" : e->type == EFFTYPE_RESPLEVEL ? "_RESPONSE_" : "";
    rqlogprintf("\n%5sEffect %.*s: %s", "", e->name ? int(e->namelen) : 0, e->name ? e->name : "", kind);
    const char *lab[] = {" Cont  vars:", " Cross vars:", " Nest  vars:", " Nestv vars:"};
    const EffList *l[] = {&e->contvars, &e->crossvars, &e->nestvars, &e->nestvvars};
    for (int k = 0; k < 4; ++k) {
        char line[512];
        int o = std::snprintf(line, sizeof line, "%s", l[k]->count ? lab[k] : "");
        for (int i = 0; i < l[k]->count && o < int(sizeof line) - 12; ++i)
            o += std::snprintf(line + o, sizeof line - size_t(o), "%5d", static_cast<const int32_t *>(l[k]->items)[i]);
        rqlogprintf("%s", line);
    }
    char line[512];
    int o = std::snprintf(line, sizeof line, "%s", e->nestvvals.count ? " Nestv values:" : "");
    for (int i = 0; i < e->nestvvals.count && o < int(sizeof line) - 20; ++i)
        o += std::snprintf(line + o, sizeof line - size_t(o), " %.16s", static_cast<const char *>(e->nestvvals.items) + size_t(i) * VALSZ + 8);
    rqlogprintf("%s", line);
}
