// Output objects of the stand-in host (see shout.h): class records, method
// buckets, the methods, the call log, table rendering and CSV files.
//
// Column formats on rendering: a column with a format (340, e.g. "BEST") and
// a width (272) uses it; a double column whose name begins with "Prob" shows
// p-values (4 decimals, "<.0001" below); any other double column shows whole
// numbers when all its values are whole, else 4 decimals, or E notation with
// 4 decimals when a value is at or above 1e8 or below 1e-4 (not 0). A value
// below 1e-12 times the column's largest magnitude is 0 but for rounding
// (1 - 0.9999999999999998): it counts and shows as 0. The notation is one
// for the column in every table of the table's name (OutNotation). Missing
// values (any NaN) show as "." and are empty in the CSV, which keeps every
// digit.
#include "host/out/shout.h"
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include "host/kernel/shhost.h"
#include "host/kernel/shopt.h"
#include "host/kernel/shprogress.h"
#include "host/kernel/shtitle.h"

namespace sh {
namespace {

enum Kind { K_PARENT, K_TABLE, K_NOTE, K_TMPL, K_GROUP };

struct Obj {
    RqOutObj rq;              // must stay first: the module sees an RqOutObj
    Kind kind;
    std::string id;           // P1, T1, N1, M1
    bool released = false;
    OutTab tab;               // K_TABLE
    std::string note;         // K_NOTE
    Obj *table = nullptr;     // K_TMPL: the table bound
    std::unique_ptr<WholeWriter> csvout;  // K_TABLE: its CSV file as its rows come (a long table), null when none
    std::string csvbuf;                   // lines not yet handed to it
    std::map<std::string, std::string> attrs;  // named attributes of non-table objects
};

struct Fail {
    int method;
    int32_t status;
    int nth, seen;
};

// A class record with its buckets, entries and method records.
struct Class {
    RqOutClass rq{};
    std::vector<RqOutEntry *> heads;
    std::deque<RqOutEntry> entries;
    std::deque<RqOutMethod> methods;
    void init(int mask, Class *next);
    void add(int num, RqOutFn fn, void *mdata);
};

struct State {
    std::recursive_mutex mu;
    std::deque<std::unique_ptr<Obj>> objs;
    std::map<const void *, Obj *> byptr;
    int nparent = 0, ntable = 0, nnote = 0, ntmpl = 0, ngroup = 0;
    std::vector<OutCall> calls;
    std::vector<OutTab> published;
    std::vector<std::string> heads;      // what each published table's text has above its rendering
    std::map<std::string, std::vector<size_t>> byname;  // table name -> its published tables
    std::map<std::string, OutNotation> notations;       // "table\x1fcolumn" -> its notation so far
    std::vector<Fail> fails;
    std::string dir;
    bool hide = false;                   // out_hide
    size_t keep = SIZE_MAX;              // out_keeprows
    std::map<std::string, int> written;  // table name -> files written under it
    std::map<std::string, int> grpwritten;  // BY groups: table name -> the current group's tables of that name
    // BY groups: the files holding the earlier groups' rows, each with its
    // header record when a later group's rows under that header are added
    // at its end ("" when the file is read back and bound instead).
    std::map<std::string, std::string> byfiles;
    Class base, proc, table, note, tmpl, group;
    std::string grouplabel;              // the open titled group (method 300), "" none
    bool groupnew = false;               // its heading is not printed yet
    std::string byline;                  // the current BY group (out_setby), "" none
    std::vector<std::pair<std::string, std::string>> byvars;
};

State &st();
void notate(State &s, OutTab &t);
bool csvpieces(const std::string &path, const OutTab &t, const std::vector<std::pair<std::string, std::string>> &lead,
               std::string *why);
std::string csvhead(const OutTab &t, const std::vector<std::pair<std::string, std::string>> &lead, std::string *vals);
void csvline(const std::vector<OutVal> &row, std::string &r);
std::string csvbase(const std::string &name);

int m_create(RqOutObj *, void *, int, int, RqAttr *);
int m_setattr(RqOutObj *, void *, int, int, RqAttr *);
int m_column(RqOutObj *, void *, int, int, RqAttr *);
int m_colend(RqOutObj *, void *, int, int, RqAttr *);
int m_row(RqOutObj *, void *, int, int, RqAttr *);
int m_close(RqOutObj *, void *, int, int, RqAttr *);
int m_template(RqOutObj *, void *, int, int, RqAttr *);
int m_publish(RqOutObj *, void *, int, int, RqAttr *);
int m_group(RqOutObj *, void *, int, int, RqAttr *);
std::vector<std::vector<std::string>> csvsplit(const std::string &t, bool one, size_t *end);
int f_setter(RqOutObj *, void *, int, int, RqAttr *);
void f_release(RqOutObj *, void *, int, int, int);

RqOutSetter s_setter{f_setter};
RqOutRelease s_release{f_release};

void Class::init(int mask, Class *next)
{
    heads.assign(size_t(mask) + 1, nullptr);
    rq.buckets = heads.data();
    rq.mask = mask;
    rq.next = next ? &next->rq : nullptr;
    rq.setter = &s_setter;
    rq.setdata = nullptr;
    rq.release = &s_release;
    rq.reldata = nullptr;
}

void Class::add(int num, RqOutFn fn, void *mdata)
{
    methods.push_back(RqOutMethod{});
    RqOutMethod &m = methods.back();
    m.fn = fn;
    m.mint = num;
    entries.push_back(RqOutEntry{});
    RqOutEntry &e = entries.back();
    e.mdata = mdata;
    e.method = &m;
    e.num = num;
    RqOutEntry *&h = heads[size_t(num & rq.mask)];
    e.next = h;  // newest first: a later method of the same number hides an earlier one
    h = &e;
}

State &st()
{
    static State *s = [] {
        State *n = new State;
        // Masks chosen so that some methods share a bucket (298 and 338 in the
        // table class) and 316 is found only further down the chain.
        n->base.init(3, nullptr);
        n->base.add(RQOM_SETATTR, m_setattr, n);
        n->proc.init(7, &n->base);
        n->proc.add(RQOM_CREATE, m_create, n);
        n->proc.add(RQOM_TEMPLATE, m_template, n);
        n->proc.add(RQOM_PUBLISH, m_publish, n);
        n->proc.add(RQOM_GROUP, m_group, n);
        n->table.init(7, &n->base);
        n->table.add(RQOM_COLUMN, m_column, n);
        n->table.add(RQOM_COLEND, m_colend, n);
        n->table.add(RQOM_ROW, m_row, n);
        n->table.add(RQOM_CLOSE, m_close, n);
        n->note.init(1, &n->base);
        n->tmpl.init(1, &n->base);
        n->group.init(1, &n->base);
        return n;
    }();
    return *s;
}

// ------------------------------------------------------------------ objects
Obj *newobj(State &s, Kind k)
{
    auto o = std::make_unique<Obj>();
    o->kind = k;
    switch (k) {
    case K_PARENT: o->rq.cls = &s.proc.rq; o->id = "P" + std::to_string(++s.nparent); break;
    case K_TABLE: o->rq.cls = &s.table.rq; o->id = "T" + std::to_string(++s.ntable); break;
    case K_NOTE: o->rq.cls = &s.note.rq; o->id = "N" + std::to_string(++s.nnote); break;
    case K_TMPL: o->rq.cls = &s.tmpl.rq; o->id = "M" + std::to_string(++s.ntmpl); break;
    case K_GROUP: o->rq.cls = &s.group.rq; o->id = "G" + std::to_string(++s.ngroup); break;
    }
    Obj *p = o.get();
    s.byptr[p] = p;
    s.objs.push_back(std::move(o));
    return p;
}

Obj *objof(State &s, const void *p)
{
    auto it = s.byptr.find(p);
    return it == s.byptr.end() ? nullptr : it->second;
}

// ------------------------------------------------------------------ entries
std::string strof(const void *h) { return h ? static_cast<const RqStr *>(h)->s : std::string(); }

RqAttr *findattr(int count, RqAttr *a, int num)
{
    for (int i = 0; i < count; ++i)
        if (a[i].num == num) return &a[i];
    return nullptr;
}

// The k-th (0-based) object entry.
RqAttr *nthobj(int count, RqAttr *a, int k)
{
    for (int i = 0; i < count; ++i)
        if (a[i].type == RQAT_OBJ && k-- == 0) return &a[i];
    return nullptr;
}

bool textis(const RqAttr *a, const char *t)
{
    if (!a) return false;
    std::string v = a->type == RQAT_TEXT ? std::string(a->text ? a->text : "", a->text && a->len > 0 ? size_t(a->len) : 0)
                    : a->type == RQAT_STR ? strof(a->value.p) : std::string();
    return v == t;
}

std::string strattr(const RqAttr *a)
{
    if (!a) return std::string();
    if (a->type == RQAT_STR) return strof(a->value.p);
    if (a->type == RQAT_TEXT) return std::string(a->text ? a->text : "", a->text && a->len > 0 ? size_t(a->len) : 0);
    return std::string();
}

OutAttrLog logattr(State &s, const RqAttr &a)
{
    OutAttrLog l{a.num, a.type, 0, 0, std::string(), nullptr};
    switch (a.type) {
    case RQAT_INT: l.i = a.value.i; break;
    case RQAT_DOUBLE: l.d = a.value.d; break;
    case RQAT_BYTE: l.i = a.value.b; break;
    case RQAT_TEXT: l.s = strattr(&a); break;
    case RQAT_STR: l.s = a.value.p ? strof(a.value.p) : "null"; l.p = a.value.p; break;
    case RQAT_OBJ: {
        Obj *o = objof(s, a.value.p);
        l.p = a.value.p;
        l.s = !a.value.p ? "out" : o ? o->id : "?";
        break;
    }
    case RQAT_OUTTGT: l.p = a.value.p; l.i = a.len; break;
    case RQAT_LIST: {
        l.p = a.value.p;
        l.i = a.len;
        OutCall sub;
        const RqAttr *e = static_cast<const RqAttr *>(a.value.p);
        for (int k = 0; e && k < a.len; ++k) sub.attrs.push_back(logattr(s, e[k]));
        std::string t = sub.text();   // "<method> <target> {...}"
        size_t b = t.find('{');
        l.s = b == std::string::npos ? std::string() : t.substr(b + 1, t.size() - b - 2);
        break;
    }
    default: l.p = a.value.p; break;
    }
    return l;
}

// Log the call and apply injected failures: returns the status to answer, or 0.
int32_t enter(State &s, int method, Obj *o, int count, RqAttr *a, bool log = true)
{
    if (!log) {  // applies the injected failures alone
        int32_t rc = 0;
        for (Fail &f : s.fails)
            if (f.method == method && (++f.seen == f.nth || f.nth == 0)) rc = f.status;
        return rc;
    }
    OutCall c;
    c.method = method;
    c.target = o ? o->id : "?";
    for (int i = 0; i < count && a; ++i) c.attrs.push_back(logattr(s, a[i]));
    c.rc = 0;
    for (Fail &f : s.fails)
        if (f.method == method && (++f.seen == f.nth || f.nth == 0)) c.rc = f.status;
    s.calls.push_back(std::move(c));
    return s.calls.back().rc;
}

int32_t answer(State &s, int32_t rc)
{
    s.calls.back().rc = rc;
    return rc;
}

Obj *tableof(State &s, RqOutObj *obj)
{
    Obj *o = objof(s, obj);
    return o && o->kind == K_TABLE ? o : nullptr;
}

// ------------------------------------------------------------------ methods
int m_create(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *self = objof(s, obj);
    if (int32_t rc = enter(s, RQOM_CREATE, self, count, a)) return rc;
    RqAttr *out = findattr(count, a, RQA_NEWOBJ), *kind = findattr(count, a, RQA_KIND);
    if (!self || !out || out->type != RQAT_OBJ) return answer(s, OUTST_BADARG);
    if (textis(kind, "qxr")) {
        Obj *t = newobj(s, K_TABLE);
        t->tab.name = strattr(findattr(count, a, RQA_NAME));
        progress_output(t->tab.name);
        t->tab.title = strattr(findattr(count, a, RQA_LABEL));
        out->value.p = t;
    } else if (textis(kind, "title")) {
        Obj *n = newobj(s, K_NOTE);
        n->note = strattr(findattr(count, a, RQA_NOTETEXT));
        out->value.p = n;
    } else {
        return answer(s, OUTST_BADARG);
    }
    return 0;
}

int m_setattr(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *o = objof(s, obj);
    if (int32_t rc = enter(s, RQOM_SETATTR, o, count, a)) return rc;
    RqAttr *n = findattr(count, a, RQA_ATTRNAME), *v = findattr(count, a, RQA_VALUE);
    if (!o || o->released || !n || n->type != RQAT_STR || !v) return answer(s, OUTST_BADARG);
    std::string name = strof(n->value.p), val;
    if (v->type == RQAT_INT) val = std::to_string(v->value.i);
    else if (v->type == RQAT_DOUBLE) { char b[40]; std::snprintf(b, sizeof b, "%g", v->value.d); val = b; }
    else if (v->type == RQAT_STR || v->type == RQAT_TEXT) val = strattr(v);
    else return answer(s, OUTST_BADARG);
    if (o->kind == K_TABLE) {
        if (name == "Title") o->tab.title = val;
        else if (name == "Title2") o->tab.title2 = val;
        o->tab.attrs[name] = val;
    } else {
        o->attrs[name] = val;
    }
    return 0;
}

int f_setter(RqOutObj *obj, void *, int count, int, RqAttr *a)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *o = objof(s, obj);
    if (int32_t rc = enter(s, OUT_SETTER, o, count, a)) return rc;
    if (!o || o->released) return answer(s, OUTST_BADARG);
    for (int i = 0; i < count; ++i) {
        std::string v = strattr(&a[i]);
        std::string key = std::to_string(a[i].num);
        key.insert(key.begin(), '#');
        if (a[i].num == RQA_TABLABEL && o->kind == K_TABLE) o->tab.label = v;
        else if (o->kind == K_TABLE) o->tab.attrs[key] = v;
        else o->attrs[key] = v;
    }
    return 0;
}

int m_column(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *t = tableof(s, obj);
    if (int32_t rc = enter(s, RQOM_COLUMN, t, count, a)) return rc;
    if (!t) return answer(s, OUTST_BADARG);
    if (t->tab.colsdone) return answer(s, OUTST_STATE);
    RqAttr *ty = findattr(count, a, RQA_CELLTYPE), *cell = findattr(count, a, RQA_CELL);
    RqAttr *name = findattr(count, a, RQA_NAME), *cw = findattr(count, a, RQA_CHARWIDTH);
    RqAttr *fw = findattr(count, a, RQA_FMTWIDTH);
    if (!ty || ty->type != RQAT_INT || !cell || cell->type != RQAT_CELL || !cell->value.p || !name ||
        name->type != RQAT_STR)
        return answer(s, OUTST_BADARG);
    OutCol c;
    c.celltype = ty->value.i;
    c.cell = cell->value.p;
    c.name = strof(name->value.p);
    c.label = strattr(findattr(count, a, RQA_LABEL));
    c.tmplcol = strattr(findattr(count, a, RQA_TMPLCOL));
    c.format = strattr(findattr(count, a, RQA_FORMAT));
    c.fmtwidth = fw && fw->type == RQAT_INT ? fw->value.i : 0;
    c.charwidth = cw && cw->type == RQAT_INT ? cw->value.i : 0;
    if (c.celltype != 3 && c.celltype != 5 && c.celltype != 6) return answer(s, OUTST_BADARG);
    if (c.celltype == 6 && c.charwidth < 1) return answer(s, OUTST_BADARG);
    t->tab.cols.push_back(c);
    return 0;
}

int m_colend(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *t = tableof(s, obj);
    if (int32_t rc = enter(s, RQOM_COLEND, t, count, a)) return rc;
    if (!t) return answer(s, OUTST_BADARG);
    if (t->tab.colsdone) return answer(s, OUTST_STATE);
    t->tab.colsdone = true;
    return 0;
}

int m_row(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *t = tableof(s, obj);
    const bool log = !t || (!t->tab.store && t->tab.rows.size() < s.keep);  // the rows beyond the kept ones are not
    if (int32_t rc = enter(s, RQOM_ROW, t, count, a, log)) return rc;
    if (!t) return answer(s, OUTST_BADARG);
    if (!t->tab.colsdone || t->tab.closed) return log ? answer(s, OUTST_STATE) : OUTST_STATE;
    std::vector<OutVal> row;
    for (const OutCol &c : t->tab.cols) {
        OutVal v{c.celltype, 0, 0, std::string()};
        if (c.celltype == 5) {
            std::memcpy(&v.d, c.cell, 8);
        } else if (c.celltype == 3) {
            std::memcpy(&v.i, c.cell, 4);
        } else {
            const char *p = static_cast<const char *>(c.cell);
            std::string raw(p, size_t(c.charwidth));  // the whole cell is read
            size_t z = raw.find('\0');
            if (z != std::string::npos) raw.resize(z);
            v.s = rtrim(std::move(raw));
        }
        row.push_back(v);
    }
    OutTab &tab = t->tab;
    ++tab.nrows;
    if (!tab.store && !t->csvout && tab.rows.size() < s.keep) {
        tab.rows.push_back(std::move(row));
        return 0;
    }
    if (!tab.store && !t->csvout) {
        // One row more than kept: from now on every row goes to the CSV file
        // as it comes (when one is written and its rows need no BY columns
        // in front) and, when a graph may be drawn from the table (the plot
        // flag) or the file is written at publishing, to the store.
        if (!s.dir.empty() && !s.hide && s.byvars.empty()) {
            t->csvout = std::make_unique<WholeWriter>();
            t->csvout->begin(s.dir, csvbase(tab.name) + ".csv");
            std::string vals;
            t->csvbuf = csvhead(tab, {}, &vals);
            for (const auto &r : tab.rows) csvline(r, t->csvbuf);
        }
        if (!t->csvout || tab.plotflag == 1) {
            auto st = std::make_shared<OutStore>();
            for (const auto &r : tab.rows) st->add(r);
            tab.store = st;
        }
    }
    if (t->csvout) {
        csvline(row, t->csvbuf);
        if (t->csvbuf.size() >= (size_t(1) << 20)) {
            t->csvout->add(t->csvbuf);
            t->csvbuf.clear();
        }
    }
    if (tab.store) tab.store->add(row);
    return 0;
}

int m_close(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *t = tableof(s, obj);
    if (int32_t rc = enter(s, RQOM_CLOSE, t, count, a)) return rc;
    if (!t) return answer(s, OUTST_BADARG);
    if (t->tab.closed) return answer(s, OUTST_STATE);
    t->tab.closed = true;
    return 0;
}

int m_template(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *self = objof(s, obj);
    if (int32_t rc = enter(s, RQOM_TEMPLATE, self, count, a)) return rc;
    RqAttr *out = nthobj(count, a, 0), *tab = nthobj(count, a, 1), *path = findattr(count, a, RQA_TMPLCOL);
    Obj *t = tab ? tableof(s, static_cast<RqOutObj *>(tab->value.p)) : nullptr;
    if (!self || !out || !t || !path || path->type != RQAT_STR) return answer(s, OUTST_BADARG);
    Obj *m = newobj(s, K_TMPL);
    m->table = t;
    t->tab.tmplpath = strof(path->value.p);
    if (RqAttr *pf = findattr(count, a, RQA_PLOTFLAG); pf && pf->type == RQAT_BYTE) t->tab.plotflag = pf->value.b;
    out->value.p = m;
    return 0;
}

// The file of a table: NAME.csv, then NAME_2.csv, ... for the later
// tables of that name; in a BY group counted within the group, so that
// every group's n-th table of a name goes to one file.
std::string csvbase(const std::string &name)
{
    std::string base = name.empty() ? std::string("table") : name;
    for (char &c : base)
        if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
    return base;
}

std::string csvfile(State &s, const std::string &name)
{
    const std::string base = csvbase(name);
    int n = s.byvars.empty() ? ++s.written[base] : ++s.grpwritten[base];
    return s.dir + "/" + base + (n > 1 ? "_" + std::to_string(n) : "") + ".csv";
}

int m_publish(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *self = objof(s, obj);
    if (int32_t rc = enter(s, RQOM_PUBLISH, self, count, a)) return rc;
    RqAttr *ta = nthobj(count, a, 0), *na = findattr(count, a, RQA_NOTEOBJ);
    Obj *m = ta ? objof(s, ta->value.p) : nullptr;
    if (!self || !m || m->kind != K_TMPL || !m->table || (na && ta == na)) return answer(s, OUTST_BADARG);
    Obj *n = na ? objof(s, na->value.p) : nullptr;
    if (na && (!n || n->kind != K_NOTE)) return answer(s, OUTST_BADARG);
    if (n && n->released) return answer(s, OUTST_RELEASED);
    OutTab t = m->table->tab;
    if (n) t.note = n->note;
    t.group = s.grouplabel;
    notate(s, t);
    std::string head;
    if (s.groupnew) {  // the group's heading, over its first table
        head = s.grouplabel + "\n" + std::string(s.grouplabel.size(), '=') + "\n\n";
        s.groupnew = false;
    }
    t.titles = titles_text();
    if (!s.byline.empty() && t.titles.find(" " + s.byline + " ") == std::string::npos) {
        // The BY line, as the stored models' groups show it: centred in dashes.
        double ls = 132;
        opt_get("LINESIZE", &ls);
        size_t w = ls >= 64 && ls <= 256 ? size_t(ls) : 132, n = s.byline.size() + 2;
        size_t left = n < w ? (w - n) / 2 : 0, right = n < w ? w - n - left : 0;
        std::string line = std::string(left, '-') + " " + s.byline + " " + std::string(right, '-');
        t.titles = (t.titles.empty() ? "" : t.titles) + line + "\n\n";
    }
    head = t.titles + head;
    t.text = head + out_render(t);
    // The BY variables lead each row of the CSV file, unless the table has them.
    std::vector<std::pair<std::string, std::string>> by;
    for (const auto &bv : s.byvars) {
        bool has = false;
        for (const OutCol &c : t.cols) has = has || c.name == bv.first;
        if (!has) by.push_back(bv);
    }
    Obj *src = m->table;
    const bool streamed = src->csvout != nullptr;  // its rows are in the file already
    t.csv = t.store || streamed ? std::string() : out_csv(t, by);  // a long table's is written in pieces
    int32_t rc = 0;
    t.hidden = s.hide;
    if (streamed && (s.dir.empty() || s.hide)) src->csvout.reset();  // no CSV after all: the file goes
    if ((streamed && src->csvout) || (!streamed && !s.dir.empty() && !s.hide)) {
        std::string path = csvfile(s, t.name);
        std::error_code ec;
        std::filesystem::create_directories(s.dir, ec);
        std::string why;
        bool ok = true;
        if (streamed) {
            src->csvout->add(src->csvbuf);
            src->csvbuf = std::string();
            ok = src->csvout->finish(path, &why);
            src->csvout.reset();
        } else if (!s.byvars.empty() && s.byfiles.count(path)) {
            // A later BY group: its rows go under the earlier groups' rows.
            // Under the same header they are added at the file's end, in
            // time linear in the groups; else the file is read back and
            // bound whole (out_csvbind: the columns of both).
            const std::string rows = t.store ? out_csv(t, by) : t.csv;
            std::string &head = s.byfiles[path];
            size_t eh = 0;
            csvsplit(rows, true, &eh);
            if (!head.empty() && rows.compare(0, eh, head) == 0) {
                ok = eh >= rows.size() || append_whole(path, rows.substr(eh), &why);
                if (ok && !rows.empty() && rows.back() != '\n') head.clear();
            } else {
                std::ifstream in(path, std::ios::binary);
                std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (!in.good() && !in.eof()) {
                    ok = false;
                    why = std::string("cannot read it back: ") + std::strerror(errno);
                }
                const std::string bound = ok ? out_csvbind(old, rows) : std::string();
                if (ok) ok = out_writefile(path, bound, &why);
                size_t eb = 0;
                if (ok) csvsplit(bound, true, &eb);
                if (ok) head = !bound.empty() && bound.back() == '\n' ? bound.substr(0, eb) : std::string();
            }
        } else {
            ok = t.store ? csvpieces(path, t, by, &why) : out_writefile(path, t.csv, &why);
            // The header of a file of BY groups, for the later groups' rows.
            if (ok && !s.byvars.empty()) {
                const std::string &text = t.store ? std::string() : t.csv;
                size_t eh = 0;
                if (!text.empty() && text.back() == '\n') csvsplit(text, true, &eh);
                s.byfiles[path] = text.substr(0, eh);
            }
        }
        if (ok) {
            t.csvpath = path;
        } else {
            hostmsg(MSGSET_HOST, 201, t.name.c_str(), path.c_str(), why.c_str());
            std::string note = "The table ";
            note.append(t.name).append(" could not be written to ").append(path).append(": ").append(why).append(".");
            status_note(OUTST_IO, note);
            rc = OUTST_IO;
        }
    }
    if (t.store && t.plotflag != 1) t.store.reset(), m->table->tab.store.reset();  // no graph draws from it
    s.byname[t.name].push_back(s.published.size());
    s.heads.push_back(std::move(head));
    s.published.push_back(std::move(t));
    return rc ? answer(s, rc) : 0;
}

// Method 300: a titled group. It is never closed by the module: the next
// group, or out_groupend at the end of the run, ends it.
int m_group(RqOutObj *obj, void *md, int, int count, RqAttr *a)
{
    State &s = *static_cast<State *>(md);
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *self = objof(s, obj);
    if (int32_t rc = enter(s, RQOM_GROUP, self, count, a)) return rc;
    RqAttr *out = findattr(count, a, RQA_NEWOBJ), *label = findattr(count, a, RQA_LABEL);
    if (!self || self->kind != K_PARENT || !out || out->type != RQAT_OBJ || !label) return answer(s, OUTST_BADARG);
    Obj *o = newobj(s, K_GROUP);
    o->attrs["name"] = strattr(findattr(count, a, RQA_NAME));
    o->attrs["label"] = strattr(label);
    out->value.p = o;
    s.grouplabel = strattr(label);
    s.groupnew = true;
    return 0;
}

void f_release(RqOutObj *obj, void *, int, int, int)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    Obj *o = objof(s, obj);
    enter(s, OUT_RELEASE, o, 0, nullptr);
    if (o) o->released = true;
}

// ------------------------------------------------------------------ rendering
bool ismissing(double v) { return v != v; }

enum Fmt { F_BEST, F_PVALUE, F_WHOLE, F_FIXED4, F_E4, F_INT };

// A column printed in a notation of its own kind (whole, fixed or E): a
// double column without a format of its own, not a p-value.
bool notable(const OutCol &c)
{
    return !(c.format == "BEST" && c.fmtwidth > 0) && c.celltype == 5 &&
           !(c.name.size() >= 4 && (c.name.compare(0, 4, "Prob") == 0 || c.name.compare(0, 4, "PROB") == 0));
}

// The notation of values v(0) .. v(n - 1) of a column, with `zero` at least
// the one given: 'w', 'f' or 'e' (the rules at the top of this file).
template <class V> OutNotation notation_of(size_t n, V v, double zero)
{
    double big = 0;
    for (size_t i = 0; i < n; ++i)
        if (const double x = std::fabs(v(i)); std::isfinite(x)) big = std::max(big, x);
    OutNotation r;
    r.zero = std::max(zero, big * 1e-12);
    for (size_t i = 0; i < n; ++i) {
        double x = v(i);
        if (ismissing(x) || std::isinf(x)) continue;
        if (std::fabs(x) < r.zero) x = 0;
        if (x != std::floor(x) || std::fabs(x) >= 1e15) r.whole = false;
        const double m = std::fabs(x);
        if (m >= 1e8 || (m > 0 && m < 1e-4)) r.sci = true;
    }
    r.kind = r.whole ? 'w' : r.sci ? 'e' : 'f';
    return r;
}

Fmt colfmt(const OutCol &c, const OutNotation &n)
{
    if (c.format == "BEST" && c.fmtwidth > 0) return F_BEST;
    if (c.celltype == 3) return F_INT;
    if (c.name.size() >= 4 && (c.name.compare(0, 4, "Prob") == 0 || c.name.compare(0, 4, "PROB") == 0)) return F_PVALUE;
    return n.kind == 'w' ? F_WHOLE : n.kind == 'e' ? F_E4 : F_FIXED4;
}

// The notation of each of t's columns, from every row of it and of the
// tables of its name published before it; those are printed again when
// their notation changes.
void notate(State &s, OutTab &t)
{
    t.notation.assign(t.cols.size(), OutNotation{});
    std::vector<std::string> changed;
    const size_t n = out_nrows(t);
    for (size_t j = 0; j < t.cols.size(); ++j) {
        if (!notable(t.cols[j])) continue;
        const std::string key = t.name + '\x1f' + t.cols[j].name;
        OutNotation &so = s.notations[key];
        const OutNotation own = notation_of(n, [&](size_t i) { return out_cell(t, i, j).d; }, so.zero);
        // The notation of every value so far: whole only while all are,
        // E notation once one needs it (so it changes at most twice).
        const char was = so.kind;
        so.whole = (!was || so.whole) && own.whole;
        so.sci = (was && so.sci) || own.sci;
        so.kind = so.whole ? 'w' : so.sci ? 'e' : 'f';
        so.zero = own.zero;
        if (was && so.kind != was) changed.push_back(key);
        t.notation[j] = so;
    }
    if (changed.empty()) return;
    auto it = s.byname.find(t.name);
    if (it == s.byname.end()) return;
    for (size_t k : it->second) {
        OutTab &e = s.published[k];
        bool again = false;
        for (size_t j = 0; j < e.cols.size() && j < e.notation.size(); ++j) {
            const std::string key = e.name + '\x1f' + e.cols[j].name;
            if (std::find(changed.begin(), changed.end(), key) == changed.end()) continue;
            e.notation[j].kind = s.notations[key].kind;
            again = true;
        }
        if (again) e.text = s.heads[k] + out_render(e);
    }
}

std::string fmtnum(double v, Fmt f, int w, double zero = 0)
{
    if (ismissing(v)) return ".";
    if (std::fabs(v) < zero && (f == F_WHOLE || f == F_FIXED4 || f == F_E4)) v = 0;  // 0 but for rounding
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char b[64];
    switch (f) {
    case F_BEST: return out_best(v, w);
    case F_PVALUE:
        if (v < 0.0001) return "<.0001";
        std::snprintf(b, sizeof b, "%.4f", v);
        return b;
    case F_WHOLE: std::snprintf(b, sizeof b, "%.0f", v); return b;
    case F_FIXED4: std::snprintf(b, sizeof b, "%.4f", v); return b;
    case F_E4: std::snprintf(b, sizeof b, "%.4E", v); return b;
    case F_INT: std::snprintf(b, sizeof b, "%.0f", v); return b;
    }
    return "?";
}

std::string cellvalue(const OutVal &v, const OutCol &c, Fmt f, double zero)
{
    if (v.type == 6) return v.s;
    if (v.type == 3) return f == F_BEST ? out_best(double(v.i), c.fmtwidth) : std::to_string(v.i);
    return fmtnum(v.d, f, c.fmtwidth, zero);
}

std::string centred(const std::string &t, size_t w)
{
    size_t pad = t.size() < w ? (w - t.size()) / 2 : 0;
    return std::string(pad, ' ') + t;
}

std::string csvfield(const std::string &s)
{
    bool q = s.find_first_of(",\"\n\r") != std::string::npos || (!s.empty() && (s.front() == ' ' || s.back() == ' '));
    if (!q) return s;
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + "\"";
}

}  // namespace

// ------------------------------------------------------------------ public API
void OutStore::add(const std::vector<OutVal> &row)
{
    if (cols.size() < row.size()) cols.resize(row.size());
    const size_t w = n >> 6;
    const uint64_t bit = uint64_t(1) << (n & 63);
    for (size_t j = 0; j < row.size(); ++j) {
        Col &c = cols[j];
        const OutVal &v = row[j];
        c.type = v.type;
        if (v.type == 6) {
            if (c.s.empty() || c.s.back().second != v.s) c.s.emplace_back(n, v.s);
            continue;
        }
        while (c.bits.size() <= w) {
            c.before.push_back(v.type == 5 ? c.d.size() : c.i.size());
            c.bits.push_back(0);
        }
        // A new run where the value's bits differ from the last one's (a
        // missing value, -0 and 0 as they were read).
        bool same;
        if (v.type == 5) same = !c.d.empty() && n && std::memcmp(&c.d.back(), &v.d, sizeof v.d) == 0;
        else same = !c.i.empty() && n && c.i.back() == v.i;
        if (same) continue;
        c.bits[w] |= bit;
        if (v.type == 5) c.d.push_back(v.d);
        else c.i.push_back(v.i);
    }
    ++n;
}

OutVal OutStore::at(size_t row, size_t col) const
{
    OutVal v{5, 0, std::nan(""), std::string()};
    if (col >= cols.size() || row >= n) return v;
    const Col &c = cols[col];
    v.type = c.type;
    if (c.type == 5 || c.type == 3) {
        // The run that holds the row: the runs started up to it, less one.
        const size_t w = row >> 6;
        if (w >= c.bits.size()) return v;
        const uint64_t upto = c.bits[w] & (~uint64_t(0) >> (63 - (row & 63)));
        const size_t k = c.before[w] + size_t(__builtin_popcountll(upto));
        if (k == 0) return v;
        if (c.type == 5) v.d = c.d[k - 1];
        else v.i = c.i[k - 1];
    } else {
        // The run that holds the row: the last that starts at or before it.
        auto it = std::upper_bound(c.s.begin(), c.s.end(), row,
                                   [](size_t r, const std::pair<size_t, std::string> &e) { return r < e.first; });
        if (it != c.s.begin()) v.s = std::prev(it)->second;
    }
    return v;
}

void out_keeprows(size_t n)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.keep = n;
}

size_t out_nrows(const OutTab &t) { return t.store ? t.store->n : std::max(t.nrows, t.rows.size()); }

OutVal out_cell(const OutTab &t, size_t row, size_t col)
{
    if (t.store) return t.store->at(row, col);
    if (row < t.rows.size() && col < t.rows[row].size()) return t.rows[row][col];
    return OutVal{5, 0, std::nan(""), std::string()};
}

bool out_writefile(const std::string &path, const std::string &text, std::string *error, bool sync)
{
    return write_whole(path, text, error, sync);
}

void out_failwrite(const std::string &file, const std::string &why)
{
    hostmsg(MSGSET_HOST, 202, file.c_str(), why.c_str());
    // The status the module is answered with then says which file and why.
    std::string note = "The file ";
    note.append(file).append(" could not be written: ").append(why).append(".");
    status_note(OUTST_IO, note);
}

std::string OutCall::text() const
{
    const char *mn = rqomname(method);
    std::string t = method == OUT_SETTER ? "set" : method == OUT_RELEASE ? "release" : mn ? mn : std::to_string(method);
    t += " " + target;
    if (attrs.empty()) return t;
    t += " {";
    for (size_t i = 0; i < attrs.size(); ++i) {
        const OutAttrLog &a = attrs[i];
        if (i) t += ", ";
        const char *an = rqaname(a.num);
        t += (an ? std::string(an) : std::to_string(a.num)) + " ";
        char b[48];
        switch (a.type) {
        case RQAT_INT: t += "i:" + std::to_string(a.i); break;
        case RQAT_DOUBLE: std::snprintf(b, sizeof b, "d:%g", a.d); t += b; break;
        case RQAT_BYTE: t += "b:" + std::to_string(a.i); break;
        case RQAT_OBJ: t += "o:" + a.s; break;
        case RQAT_CELL: t += "cell"; break;
        case RQAT_TEXT: t += "t:" + a.s; break;
        case RQAT_STR: t += "s:" + a.s; break;
        case RQAT_GRAPH: t += a.p ? "g:set" : "g:null"; break;
        case RQAT_OUTTGT: t += a.p ? "w:" + std::to_string(a.i) : std::string("w:null"); break;
        case RQAT_LIST: t += "l:[" + a.s + "]"; break;
        default: t += "type" + std::to_string(a.type); break;
        }
    }
    return t + "}";
}

RqOutObj *out_parent()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return &newobj(s, K_PARENT)->rq;
}

void out_setby(const std::string &byline, const std::vector<std::pair<std::string, std::string>> &vars)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.byline = byline;
    s.byvars = vars;
    s.grpwritten.clear();  // a new group: its tables go to the files of the first group's
}

std::string out_byline()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.byline;
}

std::vector<std::pair<std::string, std::string>> out_byvars()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.byvars;
}

void out_reset()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.objs.clear();
    s.byptr.clear();
    s.nparent = s.ntable = s.nnote = s.ntmpl = s.ngroup = 0;
    s.grouplabel.clear();
    s.groupnew = false;
    s.byline.clear();
    s.byvars.clear();
    s.calls.clear();
    s.published.clear();
    s.heads.clear();
    s.byname.clear();
    s.notations.clear();
    s.fails.clear();
    s.written.clear();
    s.grpwritten.clear();
    s.byfiles.clear();
    s.hide = false;
}

void out_groupend()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.grouplabel.clear();
    s.groupnew = false;
}

std::string out_group()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.grouplabel;
}

void out_setdir(const std::string &dir)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.dir = dir;
    s.written.clear();
    s.byfiles.clear();
}

void out_hide(bool hide)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.hide = hide;
}

std::string out_dir()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.dir;
}

std::vector<OutCall> out_calls()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.calls;
}

std::vector<std::string> out_calltext()
{
    std::vector<std::string> r;
    for (const OutCall &c : out_calls()) r.push_back(c.text());
    return r;
}

std::vector<OutTab> out_tables()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.published;
}

bool out_plottable(size_t *from, OutTab *t)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    const size_t n = s.published.size(), first = *from > n ? 0 : *from;
    *from = n;
    for (size_t k = n; k-- > first;)
        if (s.published[k].plotflag == 1) {
            *t = s.published[k];
            return true;
        }
    return false;
}

std::string out_text()
{
    std::string r;
    for (const OutTab &t : out_tables()) {
        if (!r.empty()) r += "\n";
        r += t.text;
    }
    return r;
}

void out_fail(int method, int32_t status, int nth)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.fails.push_back(Fail{method, status, nth, 0});
}

void out_failclear()
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.fails.clear();
}

int32_t out_enter(int method, RqOutObj *obj, int count, RqAttr *attrs)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return enter(s, method, objof(s, obj), count, attrs);
}

int32_t out_answer(int32_t status)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.calls.empty() ? status : answer(s, status);
}

void out_extend(int method, RqOutFn fn, void *mdata)
{
    State &s = st();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.proc.add(method, fn, mdata);
}

std::string out_best(double v, int w)
{
    if (w < 1) w = 1;
    if (ismissing(v)) return ".";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char b[80];
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(b, sizeof b, "%.0f", v);
        if (int(std::strlen(b)) <= w) return b;
    }
    // The most decimals that fit, trailing zeros dropped; a non-zero value
    // that would show as 0 goes to E notation instead.
    for (int d = w < 16 ? w : 16; d >= 0; --d) {
        std::snprintf(b, sizeof b, "%.*f", d, v);
        std::string t = b;
        if (t.find('.') != std::string::npos) {
            t.erase(t.find_last_not_of('0') + 1);
            if (t.back() == '.') t.pop_back();
        }
        if (int(t.size()) > w) continue;
        if (t == "0" || t == "-0") break;
        return t;
    }
    // E notation with the mantissa's trailing zeros and the exponent's sign
    // (when +) and leading zeros dropped: 1.5E-7, 1E4.
    for (int p = w < 16 ? w : 16; p >= 0; --p) {
        std::snprintf(b, sizeof b, "%.*E", p, v);
        std::string t = b;
        size_t e = t.find('E');
        std::string m = t.substr(0, e), x = t.substr(e + 1);
        if (m.find('.') != std::string::npos) {
            m.erase(m.find_last_not_of('0') + 1);
            if (m.back() == '.') m.pop_back();
        }
        bool neg = x[0] == '-';
        x.erase(0, 1);
        x.erase(0, x.find_first_not_of('0') == std::string::npos ? x.size() - 1 : x.find_first_not_of('0'));
        t = m + "E" + (neg ? "-" : "") + x;
        if (int(t.size()) <= w) return t;
    }
    return std::string(size_t(w), '*');
}

std::string out_render(const OutTab &t)
{
    // A column whose name starts with "_" is kept for the CSV, not shown.
    std::vector<size_t> shown;
    for (size_t j = 0; j < t.cols.size(); ++j)
        if (t.cols[j].name.empty() || t.cols[j].name[0] != '_') shown.push_back(j);
    size_t nc = shown.size();
    std::vector<Fmt> fmts(nc);
    std::vector<size_t> width(nc);
    std::vector<std::string> head(nc);
    std::vector<std::vector<std::string>> cells(t.rows.size(), std::vector<std::string>(nc));
    for (size_t j = 0; j < nc; ++j) {
        size_t cj = shown[j];
        const OutCol &c = t.cols[cj];
        OutNotation nt = cj < t.notation.size() ? t.notation[cj] : OutNotation{};
        if (!nt.kind && notable(c))  // not published: from the rows it has
            nt = notation_of(t.rows.size(), [&](size_t i) { return cj < t.rows[i].size() ? t.rows[i][cj].d : NAN; }, 0.0);
        fmts[j] = colfmt(c, nt);
        head[j] = c.label.empty() ? c.name : c.label;
        width[j] = head[j].size();
        for (size_t i = 0; i < t.rows.size(); ++i) {
            cells[i][j] = cj < t.rows[i].size() ? cellvalue(t.rows[i][cj], c, fmts[j], nt.zero) : std::string();
            if (cells[i][j].size() > width[j]) width[j] = cells[i][j].size();
        }
    }
    size_t total = 0;
    for (size_t j = 0; j < nc; ++j) total += width[j] + (j ? 2 : 0);
    auto line = [&](const std::vector<std::string> &v) {
        std::string l;
        for (size_t j = 0; j < nc; ++j) {
            if (j) l += "  ";
            size_t pad = width[j] - v[j].size();
            if (t.cols[shown[j]].celltype == 6) l += v[j] + std::string(pad, ' ');
            else l += std::string(pad, ' ') + v[j];
        }
        return rtrim(l) + "\n";
    };
    std::string r;
    if (!t.title.empty()) r += rtrim(centred(t.title, total)) + "\n";
    if (!t.title2.empty()) r += rtrim(centred(t.title2, total)) + "\n";
    if (!r.empty()) r += "\n";
    r += line(head);
    r += std::string(total, '-') + "\n";
    for (const auto &c : cells) r += line(c);
    if (!t.note.empty()) r += "\n" + t.note + "\n";
    return r;
}

namespace {

// The CSV header of a table, with the lead columns' names, and the text of
// the lead columns' values that starts every row.
std::string csvhead(const OutTab &t, const std::vector<std::pair<std::string, std::string>> &lead, std::string *vals)
{
    std::string r;
    for (const auto &l : lead) {
        r += csvfield(l.first) + ",";
        *vals += csvfield(l.second) + ",";
    }
    for (size_t j = 0; j < t.cols.size(); ++j) r.append(j ? "," : "").append(csvfield(t.cols[j].name));
    r += "\n";
    return r;
}

// One cell as a CSV field, appended to r.
void csvcell(const OutVal &v, std::string &r)
{
    if (v.type == 6) r += csvfield(v.s);
    else if (v.type == 3) r += std::to_string(v.i);
    else if (!ismissing(v.d)) {
        char b[40];
        if (v.d == std::floor(v.d) && std::fabs(v.d) < 9007199254740992.0) {
            // A whole number (a count) as an integer: 1000000, not 1e+06.
            std::snprintf(b, sizeof b, "%.0f", v.d == 0 ? 0.0 : v.d);
            r += b;
        } else {
            auto res = std::to_chars(b, b + sizeof b, v.d);  // the shortest text that reads back exactly
            r.append(b, res.ptr);
        }
    }
}

// A row as a CSV line without lead columns, appended to r.
void csvline(const std::vector<OutVal> &row, std::string &r)
{
    for (size_t j = 0; j < row.size(); ++j) {
        if (j) r += ",";
        csvcell(row[j], r);
    }
    r += "\n";
}

// Rows from .. to - 1 of the table as CSV lines, appended to r.
void csvrows(const OutTab &t, const std::string &vals, size_t from, size_t to, std::string &r)
{
    const bool stored = t.store != nullptr;
    const size_t ncol = t.cols.size();
    for (size_t i = from; i < to; ++i) {
        r += vals;
        const size_t nc = stored ? ncol : t.rows[i].size();
        for (size_t j = 0; j < nc; ++j) {
            if (j) r += ",";
            OutVal sv;
            csvcell(stored ? (sv = t.store->at(i, j)) : t.rows[i][j], r);
        }
        r += "\n";
    }
}

// A stored table's CSV file, written in pieces of a few thousand rows.
bool csvpieces(const std::string &path, const OutTab &t, const std::vector<std::pair<std::string, std::string>> &lead,
               std::string *why)
{
    std::string vals;
    const std::string head = csvhead(t, lead, &vals);
    const size_t n = out_nrows(t);
    size_t next = 0;
    bool headdone = false;
    return write_whole(path, [&](std::string &piece) {
        if (!headdone) {
            headdone = true;
            piece = head;
            return true;
        }
        if (next >= n) return false;
        const size_t to = std::min(n, next + 8192);
        csvrows(t, vals, next, to, piece);
        next = to;
        return true;
    }, why, false);
}

// The records of a CSV text as this host writes it, each field as written
// (quotes kept); from at: the first record only when one, *end past it.
std::vector<std::vector<std::string>> csvsplit(const std::string &t, bool one = false, size_t *end = nullptr)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string f;
    bool q = false;
    size_t i = 0;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (q) {
            f += c;
            if (c == '"' && i + 1 < t.size() && t[i + 1] == '"') f += t[++i];
            else if (c == '"') q = false;
        } else if (c == '"') {
            q = true;
            f += c;
        } else if (c == ',') {
            row.push_back(std::move(f));
            f.clear();
        } else if (c == '\n') {
            row.push_back(std::move(f));
            f.clear();
            rows.push_back(std::move(row));
            row.clear();
            if (one) { ++i; break; }
        } else {
            f += c;
        }
    }
    if (!f.empty() || !row.empty()) {
        row.push_back(std::move(f));
        rows.push_back(std::move(row));
    }
    if (end) *end = i;
    return rows;
}

}  // namespace

std::string out_csvbind(const std::string &a, const std::string &b)
{
    if (a.empty()) return b;
    size_t ea = 0, eb = 0;
    auto ha = csvsplit(a, true, &ea), hb = csvsplit(b, true, &eb);
    if (hb.empty()) return a;
    if (!ha.empty() && ha[0] == hb[0]) {  // the same columns: b's rows under a's
        std::string r = a;
        if (!r.empty() && r.back() != '\n') r += '\n';
        return r.append(b, eb, std::string::npos);
    }
    // The columns of a, then those of b that a lacks; a cell a table has no column for is empty.
    auto ra = csvsplit(a), rb = csvsplit(b);
    std::vector<std::string> head = ra.empty() ? std::vector<std::string>() : ra[0];
    for (const std::string &h : rb[0])
        if (std::find(head.begin(), head.end(), h) == head.end()) head.push_back(h);
    std::string r;
    for (size_t j = 0; j < head.size(); ++j) r.append(j ? "," : "").append(head[j]);
    r += '\n';
    for (const auto *rs : {&ra, &rb})
        for (size_t k = 1; k < rs->size(); ++k) {
            const auto &h = (*rs)[0];
            const auto &row = (*rs)[k];
            for (size_t j = 0; j < head.size(); ++j) {
                if (j) r += ',';
                size_t c = size_t(std::find(h.begin(), h.end(), head[j]) - h.begin());
                if (c < row.size()) r += row[c];
            }
            r += '\n';
        }
    return r;
}

std::string out_csv(const OutTab &t, const std::vector<std::pair<std::string, std::string>> &lead)
{
    std::string vals, r = csvhead(t, lead, &vals);
    csvrows(t, vals, 0, t.store ? t.store->n : t.rows.size(), r);
    return r;
}

}  // namespace sh
