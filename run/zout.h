// Output tables through the host's output objects (abi/rqout.h).
//
// zobjcall calls an object method by number, zoutrc judges a failed call, and
// the zot helpers build one table at a time in the run's OutTable. A table
// writer uses them in this order, which the host relies on:
//   zotbegin -> zotlabel and named attributes (zotattrn, zotattrs) -> one
//   column helper per column, in display order -> zotcolend -> zottmpl or
//   zottmplx with the path "%k.%k" of the output path and the table name ->
//   per row: fill the bound cells, zotrow -> zotend.
// Column cells are the writer's own variables and must stay valid until
// zotend; a character cell is a blank-padded buffer of the given width.
//
// Every helper does nothing without an OutTable (or without its parent
// object), and every helper but zotbegin does nothing without a current table.
// A negative method result goes to zoutrc and the helper goes on with its
// remaining calls; no helper returns a result.
#pragma once
#include <cstdint>
#include "abi/rqmodule.h"
#include "abi/rqout.h"

// One per run, in the EvalContext pool (made by zevalctx).
struct OutTable {
    RqOutObj *parent;         // the procedure's parent output object (ProcInfo +0x00)
    RqOutObj *table;          // the current table, null outside zotbegin..zotend
    RqOutObj *tmpl;           // template handle returned by method 422
    void *graph;              // graph handle, set by the graph writers
    RqStr *outpath;           // "%k.%k" of the template-path prefix and the procedure name
    RqStr *title2;            // second title line, set by a table writer
    RqStr *note;              // pending note, set by a table writer, consumed by zotend
    ModInstance *mi;          // back pointer
};

// zobjcall: call method `method` of obj. The chain is searched from cls (the
// object's own first class record when cls is null), each class record at its
// bucket (method & mask), for an entry with that number; the first one found
// is called as fn(obj, entry data, record int, count, attrs) and its result
// returned. No such entry anywhere (or no object): RQST_NOMETHOD 0x80008001.
int zobjcall(RqOutObj *obj, RqOutClass *cls, int method, int count, RqAttr *attrs);

// zoutrc: judge a failed method status. The host reports it (rqmsgrc); a
// tolerated status (class 0x1f800, code 0x35) returns the class 0x1f800;
// any other sets step code STEPRC_OUTOBJ 120 and returns what rqsteprc returns.
int zoutrc(int32_t status);

// zotbegin: method 147 on the parent object makes the table (kind "qxr",
// "data", name, title); the object it returns becomes the current table. The
// title is th, or rqstrnew(text, len) when th is null (no title at all: no
// title entry and no "Title" attribute). Then "Title" = the title, and with
// the OutTable's second title "Title2" = it and "FirstSpace" = 0, else
// "FirstSpace" = 1 (method 316 each).
void zotbegin(OutTable *ot, RqStr *th, const char *text, int len, const char *name);
// zotlabel: attribute 310 (the label line) through the table's first class
// record's attribute setter: fn(table, data, 1, 1, entry).
void zotlabel(OutTable *ot, RqStr *label);
// zotattrn / zotattrs: named attribute (method 316) with an int / a string handle.
void zotattrn(OutTable *ot, const char *name, int value);
void zotattrs(OutTable *ot, const char *name, RqStr *value);

// Column helpers (method 338 on the current table). A label id > 0 means the
// header is message 1054/id (rqstrmsg); names are NUL-terminated texts.
// zotcoln: double cell; header only when labelid > 0.
void zotcoln(OutTable *ot, double *cell, int labelid, const char *name);
// zotcolnt: double cell with header text (nothing when label is null) and template column.
void zotcolnt(OutTable *ot, double *cell, const char *label, int len, const char *name, const char *tmplcol);
// zotcolnh: as zotcolnt with ready-made handles (nothing when label is null).
void zotcolnh(OutTable *ot, double *cell, RqStr *label, RqStr *name, RqStr *tmplcol);
// zotcolf: int cell in format BEST of the given width (4 when below 1).
void zotcolf(OutTable *ot, int32_t *cell, int labelid, const char *name, int width);
// zotcolnm: int cell; header = label (len bytes) when given, else message
// 1054/len with the int argument arg (rqstrmsgf).
void zotcolnm(OutTable *ot, int32_t *cell, const char *label, int len, int arg, const char *name, const char *tmplcol);
// zotcolc: character cell of width bytes; header message 1054/labelid when > 0, else label (NUL-terminated, may be null).
void zotcolc(OutTable *ot, int width, char *cell, int labelid, const char *name, const char *label);
// zotcolct: character cell with header text and template column.
void zotcolct(OutTable *ot, int width, char *cell, const char *label, int len, const char *name, const char *tmplcol);
// zotcolch: as zotcolct with ready-made handles.
void zotcolch(OutTable *ot, int width, char *cell, RqStr *label, RqStr *name, RqStr *tmplcol);
// zotcolend: method 298, the end of the columns.
void zotcolend(OutTable *ot);

// zottmpl: method 422 on the parent object binds the template (path from the
// text when given, else the handle) to the current table; the returned
// template handle is kept in the OutTable.
void zottmpl(OutTable *ot, const char *path, RqStr *ph);
// zottmplx: as zottmpl, also handing the OutTable's graph handle and a byte flag.
void zottmplx(OutTable *ot, const char *path, RqStr *ph, uint8_t flag);
// zotrow: method 329, the host reads every bound cell.
void zotrow(OutTable *ot);
// zotend: method 299 closes the table; then it is published (method 428 on
// the parent with the template handle), with a pending note made into a note
// object first (method 147) and released after publishing. Without a template
// handle there is nothing to publish with. Clears the current table, the
// template handle and the note in every case.
void zotend(OutTable *ot);
