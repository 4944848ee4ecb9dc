// Output-object calls and the table helpers (see zout.h for the order of use).
//
// Rules every helper keeps:
//   1. nothing without an OutTable or its parent object;
//   2. no call on a table or note object the host did not return: without a
//      current table a helper (zotbegin aside) calls nothing;
//   3. a negative result goes to zoutrc, and the helper goes on with its
//      remaining calls (a failed close is still followed by the note and the
//      publishing; a failed publishing by the note object's release).
#include "run/zout.h"
#include <cstring>
#include "abi/rqbind.h"

// The class chain is walked record by record, so an entry in an earlier record shadows one with
// the same number further on; records without buckets are skipped. Example: method 338 (0x152)
// with a mask of 15 is looked up only in bucket 2 of each record.
int zobjcall(RqOutObj *obj, RqOutClass *cls, int method, int count, RqAttr *attrs)
{
    if (!obj) return RQST_NOMETHOD;
    for (RqOutClass *c = cls ? cls : obj->cls; c; c = c->next) {
        if (!c->buckets) continue;
        for (RqOutEntry *e = c->buckets[method & c->mask]; e; e = e->next)
            if (e->num == method) return e->method->fn(obj, e->mdata, e->method->mint, count, attrs);
    }
    return RQST_NOMETHOD;
}

int zoutrc(int32_t status)
{
    rqmsgrc(0, status);
    // The helpers here ignore this result; it matters only to callers that pass it on.
    if (rqst_soft(status)) return int(0x1f800);
    return rqsteprc(STEPRC_OUTOBJ, 0);
}

namespace {

// One method call; a negative result is judged and otherwise ignored.
void zotcall(RqOutObj *obj, int method, int count, RqAttr *attrs)
{
    // A null class makes zobjcall start from the object's own first class record.
    int rc = zobjcall(obj, nullptr, method, count, attrs);
    if (rc < 0) zoutrc(rc);
}

// A table helper may call only with an OutTable that has a current table.
inline bool zothas(const OutTable *ot) { return ot && ot->parent && ot->table; }

// A null name becomes a zero-length request to rqstrnew rather than a strlen of null.
inline RqStr *zotname(const char *name) { return rqstrnew(name, name ? int(std::strlen(name)) : 0); }
inline RqStr *zotmsg(int id) { return id > 0 ? rqstrmsg(MSGSET_OWN, id) : nullptr; }

// Method 316: {311 name, 287 value}.
void zotnamed(OutTable *ot, const char *name, const RqAttr &value)
{
    // Callers build the value with attribute number 0, so its number is set to RQA_VALUE here.
    RqAttr a[2] = {rqa_str(RQA_ATTRNAME, zotname(name)), value};
    a[1].num = RQA_VALUE;
    zotcall(ot->table, RQOM_SETATTR, 2, a);
}

// Method 338 with the entries given.
void zotcolumn(OutTable *ot, int n, RqAttr *a) { zotcall(ot->table, RQOM_COLUMN, n, a); }

// Method 422 with {out template, the table, 339 path} and the optional extras.
void zotbind(OutTable *ot, const char *path, RqStr *ph, bool extra, uint8_t flag)
{
    if (!zothas(ot)) return;
    RqStr *p = path ? zotname(path) : ph;
    // The first entry is an out slot: the host writes the template handle into its value. The
    // graph and flag entries come last so that a count of 3 leaves them out for zottmpl.
    RqAttr a[5] = {rqa_obj(RQA_POS, nullptr), rqa_obj(RQA_POS, ot->table), rqa_str(RQA_TMPLCOL, p),
                   rqa_graph(RQA_GRAPH, ot->graph), rqa_byte(RQA_PLOTFLAG, flag)};
    // The handle is cleared before the call, so a failed bind leaves it null and zotend then
    // publishes nothing.
    ot->tmpl = nullptr;
    int rc = zobjcall(ot->parent, nullptr, RQOM_TEMPLATE, extra ? 5 : 3, a);
    if (rc < 0) zoutrc(rc);
    ot->tmpl = static_cast<RqOutObj *>(a[0].value.p);
}

}  // namespace

void zotbegin(OutTable *ot, RqStr *th, const char *text, int len, const char *name)
{
    if (!ot || !ot->parent) return;
    // A ready-made handle takes precedence over the text; with neither, no title is made.
    RqStr *title = th ? th : text ? rqstrnew(text, len) : nullptr;
    // The label entry is last, so a count of 5 drops it when there is no title. Entry 2 is the out
    // slot for the new table.
    RqAttr a[6] = {rqa_text(RQA_KIND, "qxr", 3), rqa_text(RQA_SUBKIND, "data", 4), rqa_obj(RQA_NEWOBJ, nullptr),
                   rqa_int(RQA_MINUS1, -1),      rqa_str(RQA_NAME, zotname(name)), rqa_str(RQA_LABEL, title)};
    ot->table = nullptr;
    int rc = zobjcall(ot->parent, nullptr, RQOM_CREATE, title ? 6 : 5, a);
    if (rc < 0) zoutrc(rc);
    // A null result leaves every later helper without a current table, and the rest of zotbegin is
    // skipped.
    ot->table = static_cast<RqOutObj *>(a[2].value.p);
    if (!ot->table) return;
    if (title) zotnamed(ot, "Title", rqa_str(0, title));
    // FirstSpace is 0 with a second title line and 1 without one.
    if (ot->title2) {
        zotnamed(ot, "Title2", rqa_str(0, ot->title2));
        zotnamed(ot, "FirstSpace", rqa_int(0, 0));
    } else {
        zotnamed(ot, "FirstSpace", rqa_int(0, 1));
    }
}

void zotlabel(OutTable *ot, RqStr *label)
{
    if (!zothas(ot)) return;
    // The label goes through the first class record's setter instead of a numbered method lookup,
    // so only that record is consulted.
    RqOutClass *c = ot->table->cls;
    RqAttr a = rqa_str(RQA_TABLABEL, label);
    // A class record without a setter answers like a missing method.
    int rc = (c && c->setter && c->setter->fn) ? c->setter->fn(ot->table, c->setdata, 1, 1, &a) : RQST_NOMETHOD;
    if (rc < 0) zoutrc(rc);
}

void zotattrn(OutTable *ot, const char *name, int value)
{
    if (zothas(ot)) zotnamed(ot, name, rqa_int(0, value));
}

void zotattrs(OutTable *ot, const char *name, RqStr *value)
{
    if (zothas(ot)) zotnamed(ot, name, rqa_str(0, value));
}

void zotcoln(OutTable *ot, double *cell, int labelid, const char *name)
{
    if (!zothas(ot)) return;
    // Cell type 5 is a double cell. The array holds at most type, cell, optional label and name,
    // which is 4 entries.
    RqAttr a[4] = {rqa_int(RQA_CELLTYPE, 5), rqa_cell(RQA_CELL, cell)};
    int n = 2;
    // Without a label id the column has no header entry at all.
    if (labelid > 0) a[n++] = rqa_str(RQA_LABEL, zotmsg(labelid));
    a[n++] = rqa_str(RQA_NAME, zotname(name));
    zotcolumn(ot, n, a);
}

void zotcolnh(OutTable *ot, double *cell, RqStr *label, RqStr *name, RqStr *tmplcol)
{
    // A null label makes no column, unlike zotcoln, which makes one without a header.
    if (!zothas(ot) || !label) return;
    RqAttr a[5] = {rqa_int(RQA_CELLTYPE, 5), rqa_cell(RQA_CELL, cell), rqa_str(RQA_LABEL, label),
                   rqa_str(RQA_NAME, name), rqa_str(RQA_TMPLCOL, tmplcol)};
    zotcolumn(ot, 5, a);
}

void zotcolnt(OutTable *ot, double *cell, const char *label, int len, const char *name, const char *tmplcol)
{
    if (!zothas(ot) || !label) return;
    zotcolnh(ot, cell, rqstrnew(label, len), zotname(name), zotname(tmplcol));
}

void zotcolf(OutTable *ot, int32_t *cell, int labelid, const char *name, int width)
{
    if (!zothas(ot)) return;
    // Cell type 3 is an int cell. At most 6 entries: type, cell, optional label, width, format and
    // name.
    RqAttr a[6] = {rqa_int(RQA_CELLTYPE, 3), rqa_cell(RQA_CELL, cell)};
    int n = 2;
    if (labelid > 0) a[n++] = rqa_str(RQA_LABEL, zotmsg(labelid));
    // Example: a width of 0 or -3 gives BEST4.
    a[n++] = rqa_int(RQA_FMTWIDTH, width < 1 ? 4 : width);
    a[n++] = rqa_str(RQA_FORMAT, rqstrnew("BEST", 4));
    a[n++] = rqa_str(RQA_NAME, zotname(name));
    zotcolumn(ot, n, a);
}

void zotcolnm(OutTable *ot, int32_t *cell, const char *label, int len, int arg, const char *name, const char *tmplcol)
{
    if (!zothas(ot)) return;
    // Without label text, len is taken as the message id and arg as its argument.
    RqStr *l = label ? rqstrnew(label, len) : rqstrmsgf(MSGSET_OWN, len, arg);
    RqAttr a[5] = {rqa_int(RQA_CELLTYPE, 3), rqa_cell(RQA_CELL, cell), rqa_str(RQA_LABEL, l),
                   rqa_str(RQA_NAME, zotname(name)), rqa_str(RQA_TMPLCOL, zotname(tmplcol))};
    zotcolumn(ot, 5, a);
}

void zotcolc(OutTable *ot, int width, char *cell, int labelid, const char *name, const char *label)
{
    if (!zothas(ot)) return;
    // A message id above 0 wins over the text; with neither, the column gets no label entry.
    RqStr *l = labelid > 0 ? zotmsg(labelid) : label ? zotname(label) : nullptr;
    RqAttr a[5] = {rqa_int(RQA_CELLTYPE, 6), rqa_int(RQA_CHARWIDTH, width), rqa_cell(RQA_CELL, cell)};
    int n = 3;
    if (l) a[n++] = rqa_str(RQA_LABEL, l);
    a[n++] = rqa_str(RQA_NAME, zotname(name));
    zotcolumn(ot, n, a);
}

void zotcolch(OutTable *ot, int width, char *cell, RqStr *label, RqStr *name, RqStr *tmplcol)
{
    if (!zothas(ot)) return;
    RqAttr a[6] = {rqa_int(RQA_CELLTYPE, 6), rqa_int(RQA_CHARWIDTH, width), rqa_cell(RQA_CELL, cell),
                   rqa_str(RQA_LABEL, label), rqa_str(RQA_NAME, name), rqa_str(RQA_TMPLCOL, tmplcol)};
    zotcolumn(ot, 6, a);
}

void zotcolct(OutTable *ot, int width, char *cell, const char *label, int len, const char *name, const char *tmplcol)
{
    if (!zothas(ot)) return;
    zotcolch(ot, width, cell, rqstrnew(label, len), zotname(name), zotname(tmplcol));
}

void zotcolend(OutTable *ot)
{
    if (zothas(ot)) zotcall(ot->table, RQOM_COLEND, 0, nullptr);
}

void zottmpl(OutTable *ot, const char *path, RqStr *ph) { zotbind(ot, path, ph, false, 0); }

void zottmplx(OutTable *ot, const char *path, RqStr *ph, uint8_t flag) { zotbind(ot, path, ph, true, flag); }

void zotrow(OutTable *ot)
{
    if (zothas(ot)) zotcall(ot->table, RQOM_ROW, 0, nullptr);
}

void zotend(OutTable *ot)
{
    if (!ot) return;
    if (zothas(ot)) {
        // The close is sent even when the table was never bound to a template; its failure does
        // not stop the publishing below.
        zotcall(ot->table, RQOM_CLOSE, 0, nullptr);
        // Publishing needs the template handle that method 422 returned.
        if (ot->tmpl) {
            RqOutObj *note = nullptr;
            if (ot->note) {
                // Entry 2 is the out slot for the note object, read back just below. It stays null
                // if the host returns none, and then publishing goes on without a note.
                RqAttr n[7] = {rqa_text(RQA_KIND, "title", 5), rqa_text(RQA_SUBKIND, "template", 8),
                               rqa_obj(RQA_NEWOBJ, nullptr),   rqa_int(RQA_MINUS1, -1),
                               rqa_int(RQA_ZERO371, 0),        rqa_str(RQA_NOTETEXT, ot->note),
                               rqa_int(RQA_NOTE99, 99)};
                zotcall(ot->parent, RQOM_CREATE, 7, n);
                note = static_cast<RqOutObj *>(n[2].value.p);
            }
            RqAttr p[2] = {rqa_obj(RQA_POS, ot->tmpl), rqa_obj(RQA_NOTEOBJ, note)};
            // A count of 1 drops the note entry when no note object exists.
            zotcall(ot->parent, RQOM_PUBLISH, note ? 2 : 1, p);
            RqOutClass *c = note ? note->cls : nullptr;
            // Only the note object is released here; the table and the template handle are not.
            if (c && c->release && c->release->fn) c->release->fn(note, c->reldata, 4, 0, 0);
        }
    }
    // The fields are reset even when there was no current table or no template, so a pending note
    // is dropped unpublished and the next zotbegin starts clear.
    ot->table = nullptr;
    ot->tmpl = nullptr;
    ot->note = nullptr;
}
