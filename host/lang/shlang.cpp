// The stand-in's effect-list grammar and language services (shlang.h).
#include "host/lang/shlang.h"
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>
#include "host/data/shdata.h"
#include "host/kernel/shfmt.h"
#include "host/kernel/shhost.h"

namespace sh {

namespace {

// These are the values stored in RqToken.kind; operators are told apart further by their text.
enum TokKind : int16_t { TK_NAME = 1, TK_NUMBER = 2, TK_STRING = 3, TK_OP = 4 };

// Matches by exact length and bytes, so "-" does not match a "--" token.
bool isop(const RqToken &t, const char *op)
{
    return t.kind == TK_OP && t.len == int16_t(std::strlen(op)) && std::memcmp(t.text, op, size_t(t.len)) == 0;
}

// Error texts name the field and a 1-based column, as in "field, column 5: why".
std::string at(const std::string &field, int col, const std::string &why)
{
    return field + ", column " + std::to_string(col) + ": " + why;
}

}  // namespace

bool lang_scan(const std::string &field, const std::string &text, LangTokens *out, std::string *error)
{
    // Both lists are cleared first; each token's text pointer refers to the string that push
    // stores in texts for it.
    out->toks.clear();
    out->texts.clear();
    const size_t n = text.size();
    // A token's length is a 16-bit count: longer ones are refused, never cut.
    constexpr size_t kMaxTok = 32767;
    auto toolong = [&](size_t b) {
        if (error) *error = at(field, int(b + 1), "a token has at most " + std::to_string(kMaxTok) + " characters");
        return false;
    };
    auto push = [&](TokKind k, size_t b, size_t e, double num, const std::string *own = nullptr) {
        out->texts.push_back(own ? *own : text.substr(b, e - b));
        RqToken t{};
        t.kind = k;
        t.num = num;
        t.col = int32_t(b + 1);
        t.len = int16_t(out->texts.back().size());
        t.text = out->texts.back().c_str();
        out->toks.push_back(t);
    };
    // Columns are stored as int32, so a text longer than INT32_MAX is refused at column 1.
    if (n > size_t(INT32_MAX)) return toolong(0);
    for (size_t i = 0; i < n;) {
        unsigned char c = uint8_t(text[i]);
        if (std::isspace(c)) { ++i; continue; }
        size_t b = i;
        if (std::isalpha(c) || c == '_') {
            while (i < n && (std::isalnum(uint8_t(text[i])) || text[i] == '_')) ++i;
            // A name longer than 32 characters is refused rather than cut.
            if (i - b > 32) {
                if (error) *error = at(field, int(b + 1), "a name has at most 32 characters");
                return false;
            }
            push(TK_NAME, b, i, 0);
            continue;
        }
        // A minus counts as a number's sign only right after "=" and before a digit or dot, so
        // "a=-1" gives a number while "a-b" keeps the minus as an operator between names.
        bool neg = c == '-' && !out->toks.empty() && isop(out->toks.back(), "=") && i + 1 < n &&
                   (std::isdigit(uint8_t(text[i + 1])) || text[i + 1] == '.');
        if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(uint8_t(text[i + 1]))) || neg) {
            const char *s = text.c_str() + i;
            char *end = nullptr;
            // strtod decides where the number ends, so forms like 1e3 or .5 take all their
            // characters; the value is kept in num.
            double v = std::strtod(s, &end);
            i += size_t(end - s);
            // A number running straight into a letter or underscore, as in 2x, is an error rather
            // than two tokens.
            if (i < n && (std::isalpha(uint8_t(text[i])) || text[i] == '_')) {
                if (error) *error = at(field, int(b + 1), "a name cannot begin with a digit");
                return false;
            }
            if (i - b > kMaxTok) return toolong(b);
            push(TK_NUMBER, b, i, v);
            continue;
        }
        if (c == '\'' || c == '"') {
            ++i;
            while (i < n && !(text[i] == char(c) && (i + 1 >= n || text[i + 1] != char(c)))) i += text[i] == char(c) ? 2 : 1;
            if (i >= n) {
                if (error) *error = at(field, int(b + 1), "a quoted text is not closed");
                return false;
            }
            ++i;
            // A closing quote followed by n or N that does not start a longer word makes a name
            // literal; 'a'nb stays a string followed by the name nb.
            bool namelit = i < n && (text[i] == 'n' || text[i] == 'N') && (i + 1 >= n || !std::isalnum(uint8_t(text[i + 1])));
            if (namelit) {
                // 'age'n is the name age: the quotes go, a doubled quote is one.
                std::string name;
                // Walks the characters between the quotes and keeps one of each doubled quote:
                // 'o''k'n gives the name o'k.
                for (size_t k = b + 1; k + 1 < i; ++k) {
                    name += text[k];
                    if (text[k] == char(c)) ++k;
                }
                // Steps past the n; the token keeps the opening quote's column, but its text and
                // length are those of the bare name.
                ++i;
                if (name.empty() || name.size() > 32) {
                    if (error) *error = at(field, int(b + 1), name.empty() ? "a name literal is empty" : "a name has at most 32 characters");
                    return false;
                }
                push(TK_NAME, b, i, 0, &name);
                continue;
            }
            // A string token keeps its quotes and doubled quotes in its text; the parser strips
            // them when it reads a literal.
            if (i - b > kMaxTok) return toolong(b);
            push(TK_STRING, b, i, 0);
            continue;
        }
        // A double minus is one operator; it is tested before the single-character operators so it
        // never becomes two "-" tokens.
        if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            push(TK_OP, b, i + 2, 0);
            i += 2;
            continue;
        }
        if (std::strchr("*()=|-@:", c)) {
            push(TK_OP, b, i + 1, 0);
            ++i;
            continue;
        }
        if (error) *error = at(field, int(b + 1), std::string("unexpected character '") + char(c) + "'");
        return false;
    }
    return true;
}

namespace {

// One pass over the tokens: the syntax check (emit false) or the calls (emit true).
struct Parser {
    Parser(const std::string &f, LangTokens &tk, bool e, std::string *err) : field(f), t(tk), emit(e), error(err) {}
    const std::string &field;
    LangTokens &t;
    bool emit;
    std::string *error;
    RqStmtCtx *ctx = nullptr;
    RqStmt *stmt = nullptr;
    RqScanner *sc = nullptr;
    RqTokStream *ts = nullptr;
    RqActionFn fn = nullptr;
    // The index of the next token to read; each grammar method leaves it just past what it
    // accepted.
    size_t i = 0;
    // Turns on the bar-expansion bound, which is checked only in the syntax pass.
    bool bounds = true;
    // Holds the unquoted literal texts whose c_str goes into the statement's literal slot; being a
    // deque, adding one does not move the earlier texts.
    std::deque<std::string> lits;

    size_t n() const { return t.toks.size(); }
    const RqToken *tok(size_t k) const { return k < n() ? &t.toks[k] : nullptr; }
    // Past the end the column is just after the last token, so "the ( is not closed" or "an effect
    // is missing" point at the end of the text; with no tokens it is column 1.
    int col(size_t k) const
    {
        if (k < n()) return t.toks[k].col;
        return n() ? t.toks.back().col + t.toks.back().len : 1;
    }
    bool fail(size_t k, const std::string &why)
    {
        if (error) *error = at(field, col(k), why);
        return false;
    }
    bool isname(size_t k) const { return k < n() && t.toks[k].kind == TK_NAME; }
    bool isop(size_t k, const char *op) const { return k < n() && sh::isop(t.toks[k], op); }
    // The join operators map to | 0, - 1, -- 2, and anything else to -1; that value is what
    // COUNTOP carries.
    int opkind(size_t k) const { return isop(k, "|") ? 0 : isop(k, "--") ? 2 : isop(k, "-") ? 1 : -1; }

    // In the syntax pass nothing is sent and the call succeeds. Otherwise cur and look are set to
    // token k, or to the token before i when none is given, the action gets that token (null when
    // none), and the result says whether the status stayed 0.
    bool call(int code, int value = 0, long k = -1)
    {
        if (!emit) return true;
        ts->cur = ts->look = int32_t(k < 0 ? (i ? long(i) - 1 : 0) : k);
        RqAction a{};
        a.code = int16_t(code);
        a.value = int16_t(value);
        fn(sc, k >= 0 ? &t.toks[size_t(k)] : nullptr, &a);
        return ctx->status == 0;
    }

    // Reads name (* name)... and then an optional ( name [= literal] ... ) group, sending VAR for
    // each crossed name and NESTVAR or NESTVAL inside the parentheses.
    bool body()
    {
        if (!isname(i)) return fail(i, i < n() ? "a name must begin an effect" : "an effect is missing");
        if (!call(EFFACT_BEGIN)) return false;
        if (!call(EFFACT_VAR, 0, long(i))) return false;
        ++i;
        while (isop(i, "*")) {
            ++i;
            if (!isname(i)) return fail(i, "a name must follow *");
            if (!call(EFFACT_VAR, 0, long(i))) return false;
            ++i;
        }
        if (isop(i, "(")) {
            size_t open = i++;
            if (!isname(i)) return fail(i, "a name must follow (");
            while (isname(i)) {
                if (!call(EFFACT_NESTVAR, 0, long(i))) return false;
                ++i;
                if (isop(i, "=")) {
                    ++i;
                    const RqToken *v = tok(i);
                    if (!v || (v->kind != TK_NUMBER && v->kind != TK_STRING))
                        return fail(i, "a number or a quoted text must follow =");
                    if (emit) {
                        // The literal is written to the statement's literal slot before NESTVAL is
                        // sent, so the action finds it there; each = overwrites the same slot.
                        auto *lit = reinterpret_cast<RqLiteral *>(&stmt->info->slot[RQSLOT_LITERAL]);
                        *lit = RqLiteral{};
                        if (v->kind == TK_NUMBER) {
                            lit->isnum = 1;
                            lit->num = v->num;
                        } else {
                            // Drops the enclosing quotes and turns each doubled quote of the
                            // opening kind into one: "a""b" gives a"b.
                            std::string s(v->text + 1, size_t(v->len - 2));
                            std::string u;
                            for (size_t k = 0; k < s.size(); ++k) {
                                u += s[k];
                                if (s[k] == v->text[0] && k + 1 < s.size() && s[k + 1] == s[k]) ++k;
                            }
                            lits.push_back(u);
                            lit->text = lits.back().c_str();
                        }
                    }
                    if (!call(EFFACT_NESTVAL, 0, long(i))) return false;
                    ++i;
                }
            }
            // Running out of tokens points the error at the opening parenthesis; any other token
            // there points at itself.
            if (!isop(i, ")")) {
                if (i >= n()) return fail(open, "the ( is not closed");
                return fail(i, "a name or ) must follow");
            }
            ++i;
        }
        return true;
    }

    bool item()
    {
        // A name followed by : is a prefix list, which sends BEGIN, VAR, ENDEFFECT, COUNTOP with
        // LISTOP_PREFIX and LISTOP, and has no body.
        if (isname(i) && isop(i + 1, ":")) {
            size_t k = i;
            i += 2;
            return call(EFFACT_BEGIN) && call(EFFACT_VAR, 0, long(k)) && call(EFFACT_ENDEFFECT) &&
                   call(EFFACT_COUNTOP, LISTOP_PREFIX) && call(EFFACT_LISTOP);
        }
        size_t first = i;
        if (!body()) return false;
        // One body with no join operator is a plain effect; an @ is refused there because a limit
        // applies only to joined terms.
        if (opkind(i) < 0) {
            if (isop(i, "@")) return fail(i, "a limit (@) must follow terms joined by an operator");
            return call(EFFACT_ENDEFFECT);
        }
        // Keeps each term's token range for barsfit; bars stays true only while every join is |.
        std::vector<std::pair<size_t, size_t>> terms{{first, i}};
        bool bars = true;
        while (opkind(i) >= 0) {
            int k = opkind(i);
            bars = bars && k == 0;
            if (!call(EFFACT_ENDTERM) || !call(EFFACT_COUNTOP, k)) return false;
            ++i;
            size_t b = i;
            if (!body()) return false;
            terms.emplace_back(b, i);
        }
        if (!call(EFFACT_ENDTERM)) return false;
        double limit = 0;
        size_t at = i;
        if (isop(i, "@")) {
            ++i;
            const RqToken *v = tok(i);
            if (!v || v->kind != TK_NUMBER) return fail(i, "a number must follow @");
            limit = v->num;
            if (!call(EFFACT_ATLIMIT, 0, long(i))) return false;
            ++i;
        }
        // The bound is checked only for lists joined by | alone; the error points at the @ when
        // there is one, otherwise at the first term.
        if (!emit && bounds && bars && !barsfit(terms, limit)) return fail(at < n() && isop(at, "@") ? at : first,
            "the bar expansion gives more than " + std::to_string(kMaxBarEffects) + " effects");
        return call(EFFACT_LISTOP);
    }

    // The effects a|b|c... @limit gives, counted as the module forms them
    // (each term, then its cross with every effect before it; duplicates
    // and effects of more than limit variables dropped), stopping at the
    // bound: false beyond it.
    static constexpr size_t kMaxBarEffects = 65535;
    bool barsfit(const std::vector<std::pair<size_t, size_t>> &terms, double limit) const
    {
        // Each term at most doubles the count and adds one, so 16 terms cannot pass the bound and
        // the counting is skipped.
        if (terms.size() < 17) return true;  // 2^16 - 1 effects at most
        using Eff = std::vector<std::string>;
        std::vector<Eff> effs;
        std::set<Eff> seen;
        // An effect is a sorted set of lower-cased names without repeats, so a*b and b*a, or a*a
        // and a, count once; with limit 1 or more, effects of more names than the limit are not
        // kept.
        auto add = [&](Eff e) {
            std::sort(e.begin(), e.end());
            e.erase(std::unique(e.begin(), e.end()), e.end());
            if (limit >= 1 && double(e.size()) > limit) return;
            if (seen.insert(e).second) effs.push_back(std::move(e));
        };
        for (const auto &[b, end] : terms) {
            Eff term;
            for (size_t k = b; k < end; ++k)
                if (isname(k)) {
                    std::string nm(t.toks[k].text, size_t(t.toks[k].len));
                    for (char &c : nm) c = char(std::tolower(static_cast<unsigned char>(c)));
                    term.push_back(nm);
                }
            size_t before = effs.size();
            add(term);
            // Crosses the new term only with the effects that existed before it, and stops once
            // past the bound: a|b|c gives a, b, a*b, c, a*c, b*c, a*b*c.
            for (size_t e = 0; e < before && effs.size() <= kMaxBarEffects; ++e) {
                Eff c = effs[e];
                c.insert(c.end(), term.begin(), term.end());
                add(std::move(c));
            }
            if (effs.size() > kMaxBarEffects) return false;
        }
        return true;
    }

    bool list()
    {
        while (i < n())
            if (!item()) return false;
        return true;
    }
};

}  // namespace

bool lang_check(const std::string &field, const LangTokens &t, std::string *error, bool bounds)
{
    // The syntax pass writes nothing through the tokens, so the const_cast only lets one Parser
    // type serve both passes.
    Parser p(field, const_cast<LangTokens &>(t), false, error);
    p.bounds = bounds;
    return p.list();
}

bool lang_parse(RqStmtCtx *ctx, RqStmt *stmt, int effslot, const LangOpts &o, const std::string &field,
                const std::string &text, std::string *error)
{
    LangTokens t;
    // Scanning and the whole syntax check come before any action is sent, so a text in error sends
    // no action at all.
    if (!lang_scan(field, text, &t, error)) return false;
    if (!lang_check(field, t, error, o.bounds)) return false;
    if (!ctx || !ctx->action) {
        if (error) *error = field + ": no effect-list actions are installed";
        return false;
    }
    // The stream and scanner point into t, so they are valid only until lang_parse returns.
    RqTokStream ts{};
    ts.toks = t.toks.data();
    ts.ntoks = int32_t(t.toks.size());
    RqScanner sc{};
    sc.stream = &ts;
    Parser p(field, t, true, error);
    p.ctx = ctx;
    p.stmt = stmt;
    p.sc = &sc;
    p.ts = &ts;
    p.fn = reinterpret_cast<RqActionFn>(ctx->action);
    // The current statement, effect slot and status are set before the first action; status is
    // cleared so an earlier statement's error does not stop this one.
    ctx->cur = stmt;
    ctx->effslot = int16_t(effslot);
    ctx->status = 0;
    // Order of the statement's actions: BEGINSTMT when o.tree, the kind, NEEDEFFSTMT, the list
    // mode, DUPSTMT when o.dupstmt, then the list; && stops at the first action that sets the
    // status.
    bool ok = (!o.tree || p.call(EFFACT_BEGINSTMT)) && p.call(EFFACT_STMTKIND, o.stmtkind) &&
              p.call(EFFACT_NEEDEFFSTMT, 0) && p.call(EFFACT_LISTMODE, o.listmode) && (!o.dupstmt || p.call(EFFACT_DUPSTMT)) &&
              p.list();
    // A statement begun is always ended, in error too: ENDSTMT releases the
    // statement's pools and trees that BEGINSTMT opened (the actions ignore
    // every call while the status is set, so it is set aside for this one).
    if (o.tree) {
        const int16_t status = ctx->status;
        ctx->status = 0;
        bool ended = p.call(EFFACT_ENDSTMT);
        // The first error wins: a status from the list is put back after ENDSTMT, replacing any
        // status ENDSTMT set itself.
        if (status) ctx->status = status;
        ok = ok && ended;
    }
    // A status set by any action makes an error that names the statement's word, even when every
    // call returned true.
    if (ctx->status) {
        if (error) *error = field + ": the " + std::string(stmt->word) + " statement is in error (status " +
                            std::to_string(ctx->status) + ")";
        return false;
    }
    return ok;
}

// Reads the slot's items as an array of EffectNode pointers and gives each name, or "?" for a null
// node or name.
std::vector<std::string> lang_effects(const RqStmt *stmt, int slot)
{
    std::vector<std::string> v;
    if (!stmt || !stmt->info) return v;
    const RqListSlot &l = stmt->info->slot[slot];
    for (int i = 0; i < l.count; ++i) {
        const EffectNode *e = static_cast<EffectNode *const *>(l.items)[i];
        v.push_back(e && e->name ? std::string(e->name, size_t(e->namelen)) : std::string("?"));
    }
    return v;
}

// ------------------------------------------------------------------ services
namespace {

RqToken *sh_tokpeek(RqScanner *sc, int ahead)
{
    // ahead counts from the current look position, so 1 is the token after it; past the end gives
    // null.
    if (!sc || !sc->stream || ahead < 1) return nullptr;
    RqTokStream *s = sc->stream;
    long k = long(s->look) + ahead;
    return k < s->ntoks ? &s->toks[k] : nullptr;
}

int sh_tokskip(RqScanner *sc)
{
    if (!sc || !sc->stream) return -1;
    // look never moves past the last token, and the call still returns 0 there.
    if (sc->stream->look + 1 < sc->stream->ntoks) ++sc->stream->look;
    return 0;
}

int sh_toktext(const RqToken *t, char *buf, int cap, int mode)
{
    if (!t || !buf || cap < 1) return -1;
    int n = t->len;
    // Copies at most cap - 1 bytes and always terminates; a token that does not fit gives -1 with
    // its cut text left in buf, so length 5 into cap 4 writes 3 bytes.
    int c = n < cap - 1 ? n : cap - 1;
    std::memcpy(buf, t->text, size_t(c));
    buf[c] = 0;
    return n > cap - 1 ? -1 : n;
}

int sh_toknum(const RqToken *t, double *v)
{
    if (!t || !v) return -1;
    if (t->kind == TK_NUMBER) {
        *v = t->num;
        return 0;
    }
    return -1;
}

std::string upper(const char *s, int n)
{
    // A null text or a length of 0 or less gives an empty string.
    std::string u(s ? s : "", size_t(s && n > 0 ? n : 0));
    for (char &c : u) c = char(std::toupper(uint8_t(c)));
    return u;
}

// The numbered range t1-t2: common prefix, numbers a..b (a <= b).
bool numbered(const std::string &a, const std::string &b, std::string *pre, long *na, long *nb, int *width)
{
    // Splits the trailing digits from the rest; both parts must be non-empty, so x alone or 12
    // alone is refused.
    auto split = [](const std::string &s, std::string *p, std::string *d) {
        size_t k = s.size();
        while (k > 0 && std::isdigit(uint8_t(s[k - 1]))) --k;
        *p = s.substr(0, k);
        *d = s.substr(k);
        return !d->empty() && !p->empty();
    };
    std::string pa, da, pb, db;
    // Both ends need the same prefix and at most nine digits, which keeps each number within the
    // range of a long.
    if (!split(a, &pa, &da) || !split(b, &pb, &db) || pa != pb || da.size() > 9 || db.size() > 9) return false;
    *pre = pa;
    *na = std::atol(da.c_str());
    *nb = std::atol(db.c_str());
    *width = da.size() == db.size() && da[0] == '0' ? int(da.size()) : 0;
    return true;
}

int sh_namelist(void *h, int mode, const char *t1, int l1, const char *t2, int l2, int kind, RqNameList **out)
{
    if (!out) return -9;
    *out = nullptr;
    // Names are matched case-blind through an upper-cased index that maps each name to its 1-based
    // variable number.
    DataSet *ds = h ? dataset_of(h) : nullptr;
    std::vector<int32_t> nums;
    std::vector<std::string> names;
    std::string a = upper(t1, l1), b = upper(t2, l2);
    std::unordered_map<std::string, int> index;
    if (ds)
        for (int v = 0; v < ds->nvars; ++v) index.emplace(upper(ds->names[size_t(v)].data(), int(ds->names[size_t(v)].size())), v + 1);
    auto var = [&](const std::string &u) {
        auto it = index.find(u);
        return it == index.end() ? 0 : it->second;
    };
    if (kind == LISTOP_RANGE + 1) {
        std::string pre;
        long na = 0, nb = 0;
        int w = 0;
        if (!numbered(a, b, &pre, &na, &nb, &w)) return -3;
        if (na > nb) return -4;
        for (long k = na; k <= nb; ++k) {
            char d[16];
            // Each name is the prefix in the caller's own spelling from t1 followed by the number,
            // so x01-x03 gives x01, x02 and x03.
            std::snprintf(d, sizeof d, "%0*ld", w, k);
            std::string nm = std::string(t1, pre.size()) + d;
            // Mode 3 turns each name into a variable number and stops at the first missing one,
            // giving -1 when it is the range's first and -2 otherwise; other modes keep the names
            // without looking them up.
            if (mode == 3) {
                int v = var(upper(nm.data(), int(nm.size())));
                if (!v) return k == na ? -1 : -2;
                nums.push_back(v);
            } else {
                names.push_back(nm);
            }
        }
    } else if (kind >= LISTOP_DSRANGE + 1 && kind <= LISTOP_CHARRANGE + 1) {
        if (!ds) return -9;
        // These ranges go by variable position, so a range from the 3rd to the 6th variable takes
        // 3 through 6, keeping only type 1 for LISTOP_NUMRANGE and only type 2 for
        // LISTOP_CHARRANGE.
        int va = var(a), vb = var(b);
        if (!va) return -1;
        if (!vb) return -2;
        if (va > vb) return -4;
        for (int v = va; v <= vb; ++v) {
            int type = ds->vars[size_t(v - 1)].type;
            if (kind == LISTOP_NUMRANGE + 1 && type != 1) continue;
            if (kind == LISTOP_CHARRANGE + 1 && type != 2) continue;
            nums.push_back(v);
        }
    } else if (kind == LISTOP_PREFIX + 1) {
        if (!ds) return -9;
        for (int v = 0; v < ds->nvars; ++v) {
            const std::string &nm = ds->names[size_t(v)];
            // Compares the first a.size() characters upper-cased, so the prefix x matches X1 and
            // xyz; no match at all gives -5.
            if (nm.size() >= a.size() && upper(nm.data(), int(a.size())) == a) nums.push_back(v + 1);
        }
        if (nums.empty()) return -5;
    } else if (ds && (kind == 7 || kind == 8)) {
        // kind 8 takes every variable, kind 7 only those of type 1.
        for (int v = 0; v < ds->nvars; ++v)
            if (kind == 8 || ds->vars[size_t(v)].type == 1) nums.push_back(v + 1);
    } else {
        return -9;
    }
    int cnt = int(mode == 3 ? nums.size() : names.size());
    size_t text = 0;
    for (const std::string &s : names) text += s.size() + 1;
    // One zero-filled block holds the header, then the name pointers, the variable numbers, the
    // lengths and, for copied names, their texts with terminators, plus 8 bytes.
    size_t sz = sizeof(RqNameList) + size_t(cnt) * (4 + sizeof(char *) + 4) + text + 8;
    RqAlloc *da = host().rq.defalloc;
    auto *nl = static_cast<RqNameList *>(da->alloc(da, sz, ALLOCF_ZFILL));
    if (!nl) return -8;
    char *p = reinterpret_cast<char *>(nl + 1);
    nl->count = cnt;
    nl->names = reinterpret_cast<const char **>(p);
    p += size_t(cnt) * sizeof(char *);
    nl->varnums = reinterpret_cast<int32_t *>(p);
    p += size_t(cnt) * 4;
    nl->namelens = reinterpret_cast<int32_t *>(p);
    p += size_t(cnt) * 4;
    for (int k = 0; k < cnt; ++k) {
        if (mode == 3) {
            nl->varnums[k] = nums[size_t(k)];
            const std::string &nm = ds->names[size_t(nums[size_t(k)] - 1)];
            // In mode 3 the names point at the data set's own strings, not into the block.
            nl->names[k] = nm.c_str();
            nl->namelens[k] = int32_t(nm.size());
        } else {
            std::memcpy(p, names[size_t(k)].c_str(), names[size_t(k)].size() + 1);
            nl->names[k] = p;
            nl->namelens[k] = int32_t(names[size_t(k)].size());
            p += names[size_t(k)].size() + 1;
        }
    }
    *out = nl;
    return 0;
}

int sh_namelistmsg(int status, const char *t1, int l1, const char *t2, int l2)
{
    // Turns an rqnamelist status into a host message and returns the status; 0 sends nothing, and
    // any code not listed goes to one general message.
    switch (status) {
    case 0: return 0;
    case -1: hostmsg(160, 1, l1, t1); break;
    case -2: hostmsg(160, 2, l2, t2); break;
    case -3: hostmsg(160, 3, l1, t1, l2, t2); break;
    case -4: hostmsg(160, 4, l1, t1, l2, t2); break;
    case -5: hostmsg(160, 5, l1, t1); break;
    default: hostmsg(505, 72); break;
    }
    return status;
}

// Buffers of list slots the host grew (the first growth copies the caller's items).
std::map<void *, std::unique_ptr<std::vector<uint8_t>>> &grown()
{
    // Keyed by the buffer address now in the slot, so the next growth of that slot finds its
    // buffer; a slot whose items are not in the map still holds the caller's array.
    static std::map<void *, std::unique_ptr<std::vector<uint8_t>>> m;
    return m;
}

int sh_listadd(RqListSlot *slot, int itemsize)
{
    if (!slot || itemsize <= 0) return -2;
    if (failing("rqlistadd")) return -2;
    // count is an int, so at INT_MAX no index is left for a new item.
    if (slot->count == INT_MAX) return -1;
    if (slot->count >= slot->cap) {
        // Capacity doubles from a start of 10 and stops at INT_MAX: 0, 10, 20, 40.
        int64_t ncap = slot->cap > 0 ? int64_t(slot->cap) * 2 : 10;
        if (ncap > INT_MAX) ncap = INT_MAX;
        auto &m = grown();
        auto it = m.find(slot->items);
        std::unique_ptr<std::vector<uint8_t>> buf;
        if (it != m.end()) {
            // A buffer made earlier is taken out and resized, which keeps its items; it goes back
            // into the map under its new address.
            buf = std::move(it->second);
            m.erase(it);
        } else {
            buf = std::make_unique<std::vector<uint8_t>>();
            // The caller's own array is copied once and then left alone.
            if (slot->items && slot->count > 0) {
                const uint8_t *s = static_cast<const uint8_t *>(slot->items);
                buf->assign(s, s + size_t(slot->count) * size_t(itemsize));
            }
        }
        buf->resize(size_t(ncap) * size_t(itemsize));
        slot->items = buf->data();
        slot->cap = int32_t(ncap);
        m.emplace(slot->items, std::move(buf));
    }
    // Returns the index of the new item, whose bytes the caller fills; count is raised after that
    // index is taken.
    return slot->count++;
}

// rqfmtval: fmt null gives the shortest text that reads back exactly; the
// address of a format word from rqfmtfind gives that format (DATETIME).
int sh_fmtval(void *fmt, double v, int width, int code, char *buf)
{
    if (!buf) return -1;
    // A format word of FMTW_DATETIME goes to fmt_datetime; any other non-null fmt falls through to
    // the plain number form.
    if (fmt && *static_cast<const int32_t *>(fmt) == FMTW_DATETIME) return fmt_datetime(v, width, buf);
    char s[40];
    if (std::isnan(v)) std::snprintf(s, sizeof s, ".");
    else
        for (int prec = 1; prec <= 17; ++prec) {
            std::snprintf(s, sizeof s, "%.*g", prec, v);
            if (std::strtod(s, nullptr) == v) break;
        }
    // A negative width left-aligns in |width| columns, a positive one right-aligns, and 0 writes
    // the bare text.
    int n = int(std::strlen(s)), w = width < 0 ? -width : width;
    if (w == 0) {
        std::memcpy(buf, s, size_t(n));
        return n;
    }
    // A text wider than the field fills it with asterisks: 123456 in width 4 gives ****.
    if (n > w) {
        std::memset(buf, '*', size_t(w));
        return w;
    }
    std::memset(buf, ' ', size_t(w));
    std::memcpy(buf + (width < 0 ? 0 : w - n), s, size_t(n));
    // Returns the text's length, not the field width; the buffer gets w bytes with no terminator.
    return n;
}

// Makes each of these eight functions the host's entry for the service it names.
Registrar s_lang([] {
    SH_PROVIDE(rqtokpeek, sh_tokpeek);
    SH_PROVIDE(rqtokskip, sh_tokskip);
    SH_PROVIDE(rqtoktext, sh_toktext);
    SH_PROVIDE(rqtoknum, sh_toknum);
    SH_PROVIDE(rqnamelist, sh_namelist);
    SH_PROVIDE(rqnamelistmsg, sh_namelistmsg);
    SH_PROVIDE(rqlistadd, sh_listadd);
    SH_PROVIDE(rqfmtval, sh_fmtval);
});

}  // namespace

}  // namespace sh
