// Item stores: the host's hierarchical containers of named directories and
// typed items in which a fitting procedure keeps a model. The module opens
// them read-only (rqitemopen, rqitemread, rqitemclose in abi/rqservices.def);
// the header record and the directory-listing record are host-made, so their
// offsets are pinned.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

enum ISKIND : int32_t {               // kind of an entry (rqitemopen, DirEntry.kind)
    ISKIND_STORE = 1,                 // the store root, opened with a null parent and the store name
    ISKIND_DIR   = 4,                 // a directory
    ISKIND_ITEM  = 16,                // an item
};
enum ISMODE : int32_t { ISMODE_READ = 1 };  // the only open mode of the module

enum ISST : uint32_t {                // store status words
    ISST_OK       = 0,
    ISST_NOTFOUND = 0x8001f8a1u,      // no store or no entry of that name
    ISST_ENDLIST  = 129199u,          // (positive) the end of a directory listing
    // The stand-in's own failures (negative; rqmsgrc names the file and the check):
    ISST_BADSTORE = 0x8001f8a2u,      // the store file fails a check of its layout
    ISST_READ     = 0x8001f8a3u,      // a read past the end of an item, a bad format or count
    ISST_HANDLE   = 0x8001f8a4u,      // an entry that is not open (or whose parent was closed)
    ISST_KIND     = 0x8001f8a5u,      // the entry is of another kind than the one asked for
    ISST_MODE     = 0x8001f8a6u,      // an open mode other than ISMODE_READ
    ISST_NAME     = 0x8001f8a7u,      // a store name that is not LIBRARY.MEMBER, or an unknown library
};

// The header record handed to the root's open: three 8-byte words. The
// host fills the second and third with the store's header bytes.
struct RqItemHdr {
    uint8_t rsv0[8];                  // +0  reserved
    const uint8_t *bytes;             // +8  the store's header bytes
    int64_t len;                      // +16 their length
};
RQ_AT(RqItemHdr, bytes, 8);
RQ_AT(RqItemHdr, len, 16);
RQ_SIZE(RqItemHdr, 24);

// One entry of a directory listing (read with the format "D").
struct DirEntry {
    uint16_t kind;                    // +0  ISKIND
    uint16_t namelen;                 // +2  name length in bytes
    uint8_t pad4[12];
    double created;                   // +16 creation date-time, seconds since 1970-01-01 UTC
    uint8_t pad24[12];
    char name[516];                   // +36 the name, not terminated
};
RQ_AT(DirEntry, kind, 0);
RQ_AT(DirEntry, namelen, 2);
RQ_AT(DirEntry, created, 16);
RQ_AT(DirEntry, name, 36);
RQ_SIZE(DirEntry, 552);

// The header bytes of a store written by the procedures (checked: length at
// least 6, byte 2 is 0, byte 3 is 5).
inline constexpr uint8_t STOREHDR[6] = {0xF0, 0x0D, 0x00, 0x05, 0x7A, 0x6C};

// One stored variable (the "VarInfo" item: an "i" length, 112, then the
// 112 bytes). Offsets 64 to 92 matter for CLASS variables, 96 and 104 for
// continuous ones (copied into the record's words at 16 and 24).
struct VarInfo {
    int16_t fmtd;                     // +0   format decimals
    int16_t fmtw;                     // +2   format width, 0 none
    int16_t dispw;                    // +4   formatted display width
    uint8_t rsv6[2];
    int32_t fmtnml;                   // +8   length of the format's name, 0 no named format
    uint8_t vtype;                    // +12  1 numeric, 2 character
    uint8_t rsv13[3];
    int32_t varno;                    // +16  variable number in the data of the fit
    int32_t vlen;                     // +20  storage length
    int32_t vlen2;                    // +24  second (character display) length
    int32_t fmtlen;                   // +28  length of fmtname, at most 32
    char fmtname[32];                 // +32  format name, blank padded
    int32_t nclasses;                 // +64  levels
    int32_t levwid;                   // +68  width of the formatted level texts
    int32_t order;                    // +72  LEVORD character
    int32_t param;                    // +76  PCODE
    int32_t descend;                  // +80
    int32_t refidx;                   // +84
    int32_t labwid;                   // +88
    int32_t listidx;                  // +92  index of the variable's record in its array
    uint8_t w96[8];                   // +96  into the record's word at 16
    uint8_t w104[8];                  // +104 into the record's word at 24
};
RQ_AT(VarInfo, fmtd, 0);
RQ_AT(VarInfo, fmtw, 2);
RQ_AT(VarInfo, dispw, 4);
RQ_AT(VarInfo, fmtnml, 8);
RQ_AT(VarInfo, vtype, 12);
RQ_AT(VarInfo, varno, 16);
RQ_AT(VarInfo, vlen, 20);
RQ_AT(VarInfo, vlen2, 24);
RQ_AT(VarInfo, fmtlen, 28);
RQ_AT(VarInfo, fmtname, 32);
RQ_AT(VarInfo, nclasses, 64);
RQ_AT(VarInfo, levwid, 68);
RQ_AT(VarInfo, order, 72);
RQ_AT(VarInfo, param, 76);
RQ_AT(VarInfo, descend, 80);
RQ_AT(VarInfo, refidx, 84);
RQ_AT(VarInfo, labwid, 88);
RQ_AT(VarInfo, listidx, 92);
RQ_AT(VarInfo, w96, 96);
RQ_AT(VarInfo, w104, 104);
RQ_SIZE(VarInfo, 112);
