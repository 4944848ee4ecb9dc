// Host records of the utility files and the sort: the creation record of a
// utility file, the sort input description, the sort key and the sort request,
// with the statuses the utility-file and sort services answer, and the two
// data-set attributes the definition copy asks for.
//
// The sort never works in place: the request names its input (a sort input
// description over an existing utility file) and a separate output file, and
// the input file is left exactly as it was. "In place" would simply be a
// request whose output is its input's file, which the module never asks for.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

struct RqUfile;   // host utility file: opaque to the module, used only through its handle

// ------------------------------------------------------------------ utility files
// The creation record of rqufnew: all zero but the word 0x80000008 at +120.
struct RqUfSpec {
    uint8_t pad0[120];
    uint32_t kind;          // +120 0x80000008
    uint8_t pad124[4];
};
RQ_AT(RqUfSpec, kind, 120);
RQ_SIZE(RqUfSpec, 128);
inline constexpr uint32_t RQUF_KIND = 0x80000008u;
inline constexpr RqUfSpec RQ_UFSPEC{{}, RQUF_KIND, {}};

// The two further words of rqufnew: 2 and 8 for a sort's output file, 0 and 0
// for the files the module writes itself (the host only keeps them).
enum : int { RQUF_SORTOUT_A = 2, RQUF_SORTOUT_B = 8 };

// rqufseek positions, besides record numbers 0, 1, ...
enum : int64_t {
    RQUF_END = -1,          // after the last record (append)
    RQUF_REWRITE = -2,      // empty the file and position at its start (a no-op on a new file)
};
enum : int { RQUF_KEEP = 0, RQUF_DISCARD = 1 };  // rqufclose: keep the records, or discard them

// ------------------------------------------------------------------ sort
enum : int16_t { RQSORTK_DOUBLE = 1 };               // key type: an 8-byte double, compared numerically
enum : int32_t { RQSORT_ASC = 1, RQSORT_DESC = 2 };  // key order

struct RqSortKey {
    int32_t off;            // +0 byte offset of the key in the record
    int16_t len;            // +4 key length in bytes (8)
    int16_t type;           // +6 RQSORTK_DOUBLE
    int32_t order;          // +8 RQSORT_ASC or RQSORT_DESC
};
RQ_AT(RqSortKey, off, 0);
RQ_AT(RqSortKey, len, 4);
RQ_AT(RqSortKey, type, 6);
RQ_AT(RqSortKey, order, 8);
RQ_SIZE(RqSortKey, 12);

// The sort input description: which records of which file are sorted.
struct RqSortIn {
    RqUfile *file;          // +0  the utility file holding the records (left unchanged)
    int32_t reclen;         // +8  record length in bytes
    uint8_t pad12[4];
    int64_t count;          // +16 number of records to sort, from the file's first record
    void *buf;              // +24 a record buffer the caller lends the host (at least one record)
};
RQ_AT(RqSortIn, file, 0);
RQ_AT(RqSortIn, reclen, 8);
RQ_AT(RqSortIn, count, 16);
RQ_AT(RqSortIn, buf, 24);
RQ_SIZE(RqSortIn, 32);

// First callback: (block at request +0x20, three words of the host's passed on unchanged).
using RqSortFirstCb = int (*)(void *blk, void *h1, void *h2, void *h3);

enum : int { RQSORT_NMORE = 8 };  // further callback slots

// The sort request (filled by the caller, zero where not set). The 16 bytes at
// +0x28 name the sort's input description and its separate output file (one
// reading of the layout; see the note at the top of this file).
struct RqSortReq {
    void *cb1;                        // +0x00 first callback (callers set rqsortcb5)
    void *cb2;                        // +0x08 second callback (callers set rqsortcb6) or null
    RqThunk *initthunk;               // +0x10 thunk of zsortinit (set by zsortrun)
    RqThunk *cb2thunk;                // +0x18 thunk of the second callback (set by zsortrun)
    uint8_t blk[8];                   // +0x20 start of the block the host hands to the first callback
    RqSortIn *input;                  // +0x28 sort input description
    RqUfile *output;                  // +0x30 file that receives the sorted records (positioned at its start)
    int32_t nkeys;                    // +0x38 number of sort keys
    uint8_t pad3c[4];
    RqSortKey *keys;                  // +0x40 array of nkeys keys, the leading key first
    uint8_t pad48[0xb0 - 0x48];
    void *cbmore[RQSORT_NMORE];       // +0xb0 further callbacks (rqsortcb7, 8, 9 in the first three, then null)
    RqThunk *cbthunk[RQSORT_NMORE];   // +0xf0 their thunks (set by zsortinit); slot 0 holds the
                                      //       saved first callback until zsortinit has run
};
RQ_AT(RqSortReq, cb1, 0x00);
RQ_AT(RqSortReq, cb2, 0x08);
RQ_AT(RqSortReq, initthunk, 0x10);
RQ_AT(RqSortReq, cb2thunk, 0x18);
RQ_AT(RqSortReq, blk, 0x20);
RQ_AT(RqSortReq, input, 0x28);
RQ_AT(RqSortReq, output, 0x30);
RQ_AT(RqSortReq, nkeys, 0x38);
RQ_AT(RqSortReq, keys, 0x40);
RQ_AT(RqSortReq, cbmore, 0xb0);
RQ_AT(RqSortReq, cbthunk, 0xf0);
RQ_SIZE(RqSortReq, 304);

// ------------------------------------------------------------------ statuses
// Negative words in the RQST form: class 0x2a800 for utility files, 0x2b000
// for the sort. Callers only relay them (rqmsgrc); none is tolerated.
enum RQST_UF : uint32_t {
    RQST_UF_HANDLE = 0x8002a801u,   // not an open utility file
    RQST_UF_CREATE = 0x8002a802u,   // the file cannot be created
    RQST_UF_WRITE  = 0x8002a803u,   // the record cannot be written
    RQST_UF_EOF    = 0x8002a804u,   // read past the last record
    RQST_UF_SEEK   = 0x8002a805u,   // position outside the file
    RQST_UF_RECLEN = 0x8002a806u,   // length differs from the file's record length
    RQST_UF_SPEC   = 0x8002a807u,   // creation record the host does not know
    RQST_SORT_REQ  = 0x8002b001u,   // malformed request: input, output, record length or count
    RQST_SORT_KEY  = 0x8002b002u,   // a key of unknown type, length or order, or outside the record
    RQST_SORT_CB   = 0x8002b003u,   // a callback without its thunk, or the first callback refused
    RQST_SORT_FAIL = 0x8002b004u,   // the sort itself failed
};

// ------------------------------------------------------------------ data-set attributes
// rqdsattr (data set, attribute, &answer): the answer of these two is one int32.
enum DSATTR : int {
    DSATTR_NVARS = 95,      // number of variables
    DSATTR_COPYMARK = 128,  // non-zero: mark variables (VARF_COPYMARK) while their definitions are copied
};
