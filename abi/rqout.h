// The host's output-object protocol: output objects, their class records with
// hashed method buckets, and the typed attribute entries that every method
// takes. Both the module (run/zout.cpp) and the stand-in host include this
// file; every offset either side relies on is pinned by a static_assert.
//
// An object's methods are found by number: each class record of the object's
// chain hashes the number with its mask into its bucket array; the first
// entry with that number, in chain order, is called as
// method->fn(object, entry->mdata, method->mint, count, entries).
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

struct RqStr;
struct RqOutObj;
struct RqAttr;

// No class record of the chain has the method.
enum : int32_t { RQST_NOMETHOD = int32_t(0x80008001u) };

// ------------------------------------------------------------------ attribute entries
enum RQAT : uint16_t {        // value types of an attribute entry
    RQAT_INT    = 3,          // value.i
    RQAT_DOUBLE = 5,          // value.d
    RQAT_OBJ    = 12,         // value.p: an object (in), or written by the method (out)
    RQAT_BYTE   = 13,         // value.b
    RQAT_CELL   = 17,         // value.p: address of a value cell
    RQAT_TEXT   = 20,         // counted text: len and text
    RQAT_STR    = 66,         // value.p: string handle RqStr
    RQAT_GRAPH  = 67,         // value.p: graph handle
    RQAT_OUTTGT = 27,         // value.p: address of a word the method writes (len: count of words, 1)
    RQAT_LIST   = 28,         // value.p: an array of len entries ({311 name, 287 value} pairs)
};

struct RqAttr {
    uint16_t num;             // +0x00 attribute number (RQA)
    uint16_t type;            // +0x02 value type (RQAT)
    uint32_t pad04;
    union {
        int32_t i;
        double d;
        void *p;
        uint8_t b;
    } value;                  // +0x08
    int32_t len;              // +0x10 counted-text length
    uint32_t pad14;
    const char *text;         // +0x18 counted-text pointer
};
RQ_AT(RqAttr, num, 0x00);
RQ_AT(RqAttr, type, 0x02);
RQ_AT(RqAttr, value, 0x08);
RQ_AT(RqAttr, len, 0x10);
RQ_AT(RqAttr, text, 0x18);
RQ_SIZE(RqAttr, 32);

enum RQA : uint16_t {         // attribute numbers of the frame's calls
    // The object entries of methods 422 and 428 (template handle out/in, the
    // table) carry number 0: the host reads them by their position.
    RQA_POS        = 0,
    RQA_CELLTYPE   = 103,     // int: 3 int, 5 double, 6 character
    RQA_NAME       = 138,     // RqStr: name of a table or column
    RQA_KIND       = 143,     // text: "qxr" tables, "title" notes
    RQA_NEWOBJ     = 144,     // object out: the object made by method 147
    RQA_SUBKIND    = 146,     // text: "data" tables, "template" notes
    RQA_MINUS1     = 148,     // int -1
    RQA_FMTWIDTH   = 272,     // int: display width of a formatted column
    RQA_NOTE99     = 273,     // int 99 (notes)
    RQA_CELL       = 285,     // cell address: the column's value cell
    RQA_VALUE      = 287,     // RqStr or int: value of a named attribute
    RQA_CHARWIDTH  = 289,     // int: width of a character cell
    RQA_LABEL      = 296,     // RqStr: a table's title, a column's header
    RQA_TABLABEL   = 310,     // RqStr: the table's label line (attribute setter)
    RQA_ATTRNAME   = 311,     // RqStr: name of a named attribute
    RQA_TMPLCOL    = 339,     // RqStr: template column name; template path for 422
    RQA_FORMAT     = 340,     // RqStr: format name ("BEST")
    RQA_ZERO371    = 371,     // int 0 (notes)
    RQA_NOTEOBJ    = 378,     // object: the note handed to method 428
    RQA_NOTETEXT   = 577,     // RqStr: the note text
    RQA_GRAPH      = 784,     // graph handle handed to method 422
    RQA_PLOTFLAG   = 2640,    // byte flag handed to method 422
    RQA_DYNVARS    = 174,     // list (type 28): the dynamic variables of a graph render (2826)
    RQA_GRAPHOUT   = 2829,    // out-target (type 27): the graph handle a render (2826) writes
    RQA_GROUPNEST  = 286,     // byte (method 300): 1 nests the group in the open one; the module passes 0
    RQA_GROUPTOC   = 435,     // byte (method 300): 1 keeps the group out of the contents; the module passes 0
};

enum RQOM : int {             // output-object methods
    RQOM_CREATE    = 147,     // create a child object
    RQOM_COLEND    = 298,     // end the column definitions
    RQOM_CLOSE     = 299,     // close a table
    RQOM_GROUP     = 300,     // open a titled group
    RQOM_SETATTR   = 316,     // set a named attribute
    RQOM_ROW       = 329,     // emit the current row
    RQOM_COLUMN    = 338,     // define a column
    RQOM_TEMPLATE  = 422,     // bind a template to a table
    RQOM_PUBLISH   = 428,     // publish
    RQOM_RENDER    = 2826,    // render a graph template with dynamic variables
};

// Names of the methods and attribute numbers above, for call logs (the
// lower-case suffix of each name); null for a number not listed.
constexpr const char *rqomname(int n)
{
    switch (n) {
    case RQOM_CREATE: return "create";
    case RQOM_COLEND: return "colend";
    case RQOM_CLOSE: return "close";
    case RQOM_GROUP: return "group";
    case RQOM_SETATTR: return "setattr";
    case RQOM_ROW: return "row";
    case RQOM_COLUMN: return "column";
    case RQOM_TEMPLATE: return "template";
    case RQOM_PUBLISH: return "publish";
    case RQOM_RENDER: return "render";
    default: return nullptr;
    }
}
constexpr const char *rqaname(int n)
{
    switch (n) {
    case RQA_POS: return "pos";
    case RQA_CELLTYPE: return "celltype";
    case RQA_NAME: return "name";
    case RQA_KIND: return "kind";
    case RQA_NEWOBJ: return "newobj";
    case RQA_SUBKIND: return "subkind";
    case RQA_MINUS1: return "minus1";
    case RQA_FMTWIDTH: return "fmtwidth";
    case RQA_NOTE99: return "note99";
    case RQA_CELL: return "cell";
    case RQA_VALUE: return "value";
    case RQA_CHARWIDTH: return "charwidth";
    case RQA_LABEL: return "label";
    case RQA_TABLABEL: return "tablabel";
    case RQA_ATTRNAME: return "attrname";
    case RQA_TMPLCOL: return "tmplcol";
    case RQA_FORMAT: return "format";
    case RQA_ZERO371: return "zero371";
    case RQA_NOTEOBJ: return "noteobj";
    case RQA_NOTETEXT: return "notetext";
    case RQA_GRAPH: return "graph";
    case RQA_PLOTFLAG: return "plotflag";
    case RQA_DYNVARS: return "dynvars";
    case RQA_GRAPHOUT: return "graphout";
    case RQA_GROUPNEST: return "groupnest";
    case RQA_GROUPTOC: return "grouptoc";
    default: return nullptr;
    }
}

// Entry builders (constexpr: the callers build their arrays on the stack).
constexpr RqAttr rqa_int(uint16_t num, int32_t v) { RqAttr a{}; a.num = num; a.type = RQAT_INT; a.value.i = v; return a; }
constexpr RqAttr rqa_dbl(uint16_t num, double v) { RqAttr a{}; a.num = num; a.type = RQAT_DOUBLE; a.value.d = v; return a; }
constexpr RqAttr rqa_byte(uint16_t num, uint8_t v) { RqAttr a{}; a.num = num; a.type = RQAT_BYTE; a.value.b = v; return a; }
constexpr RqAttr rqa_obj(uint16_t num, void *o) { RqAttr a{}; a.num = num; a.type = RQAT_OBJ; a.value.p = o; return a; }
constexpr RqAttr rqa_cell(uint16_t num, void *cell) { RqAttr a{}; a.num = num; a.type = RQAT_CELL; a.value.p = cell; return a; }
constexpr RqAttr rqa_str(uint16_t num, RqStr *s) { RqAttr a{}; a.num = num; a.type = RQAT_STR; a.value.p = s; return a; }
constexpr RqAttr rqa_graph(uint16_t num, void *g) { RqAttr a{}; a.num = num; a.type = RQAT_GRAPH; a.value.p = g; return a; }
constexpr RqAttr rqa_target(uint16_t num, void **word) { RqAttr a{}; a.num = num; a.type = RQAT_OUTTGT; a.value.p = word; a.len = 1; return a; }
constexpr RqAttr rqa_list(uint16_t num, RqAttr *list, int32_t n) { RqAttr a{}; a.num = num; a.type = RQAT_LIST; a.value.p = list; a.len = n; return a; }
constexpr RqAttr rqa_text(uint16_t num, const char *t, int32_t len)
{
    RqAttr a{};
    a.num = num;
    a.type = RQAT_TEXT;
    a.len = len;
    a.text = t;
    return a;
}

// ------------------------------------------------------------------ objects and class records
// A method: (object, entry's method data, the record's int, count, entries) -> status.
using RqOutFn = int (*)(RqOutObj *obj, void *mdata, int mint, int count, RqAttr *attrs);
// The attribute setter: (object, setter data, count, 1, entries) -> status.
using RqOutSetFn = int (*)(RqOutObj *obj, void *data, int count, int one, RqAttr *attrs);
// The release function: (object, release data, 4, 0, 0).
using RqOutRelFn = void (*)(RqOutObj *obj, void *data, int four, int zero1, int zero2);

struct RqOutMethod {          // method record
    RqOutFn fn;               // +0x00
    uint8_t pad08[8];
    int32_t mint;             // +0x10 passed to fn
    uint32_t pad14;
};
RQ_AT(RqOutMethod, fn, 0x00);
RQ_AT(RqOutMethod, mint, 0x10);
RQ_SIZE(RqOutMethod, 24);

struct RqOutEntry {           // method entry of a bucket
    RqOutEntry *next;         // +0x00 next entry of the same bucket
    void *mdata;              // +0x08 method data
    RqOutMethod *method;      // +0x10
    int32_t num;              // +0x18 method number
    uint32_t pad1c;
};
RQ_AT(RqOutEntry, next, 0x00);
RQ_AT(RqOutEntry, mdata, 0x08);
RQ_AT(RqOutEntry, method, 0x10);
RQ_AT(RqOutEntry, num, 0x18);
RQ_SIZE(RqOutEntry, 32);

struct RqOutSetter { RqOutSetFn fn; };    // the setting entry: its first word is the function
struct RqOutRelease { RqOutRelFn fn; };   // the release entry: its first word is the function

struct RqOutClass {
    uint8_t pad00[0x08];
    RqOutClass *next;         // +0x08 next class record of the chain, null at the end
    RqOutEntry **buckets;     // +0x10 bucket heads, mask + 1 of them
    uint8_t pad18[0x20 - 0x18];
    RqOutSetter *setter;      // +0x20 attribute-setting entry
    void *setdata;            // +0x28 its data
    uint8_t pad30[0x50 - 0x30];
    RqOutRelease *release;    // +0x50 release entry
    void *reldata;            // +0x58 its data
    uint8_t pad60[0x80 - 0x60];
    int32_t mask;             // +0x80 bucket mask
    uint32_t pad84;
};
RQ_AT(RqOutClass, next, 0x08);
RQ_AT(RqOutClass, buckets, 0x10);
RQ_AT(RqOutClass, setter, 0x20);
RQ_AT(RqOutClass, setdata, 0x28);
RQ_AT(RqOutClass, release, 0x50);
RQ_AT(RqOutClass, reldata, 0x58);
RQ_AT(RqOutClass, mask, 0x80);
RQ_SIZE(RqOutClass, 0x88);

struct RqOutObj {             // host-made output object; the host keeps more behind this word
    RqOutClass *cls;          // +0x00 first class record
};
RQ_AT(RqOutObj, cls, 0x00);
