// The host's data-set reader, its observation request and record maps.
// A data-set handle, wherever a host data service takes one, is the address
// of the data set's RqReader. The module reads the reader's fields below and
// fills requests; everything else of both records is the host's.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

struct RqObsReq;

// Reader operation table: the first entry is the reader's own next-observation routine.
struct RqReaderOps {
    int (*next)(RqObsReq *req);   // +0 status; the record pointer of req is the observation (null at the end)
};
RQ_AT(RqReaderOps, next, 0);

enum RDF : uint8_t {
    RDF_VIANEXT   = 0x01,  // fetch through rqobsnext (observation at +0x30)
    RDF_ALLSTATUS = 0x02,  // hand every status, 0 included, to the host (rqrdstatus)
};

struct RqReader {
    uint8_t host0[0x18];          // +0x00 the host's
    const RqReaderOps *ops;       // +0x18 operation table
    void *curobs;                 // +0x20 current observation, null when none
    int32_t status;               // +0x28 status of the last fetch
    uint8_t pad2c[4];
    void *nextobs;                // +0x30 current observation of readers served by rqobsnext
    uint8_t pad38[0x44 - 0x38];
    uint8_t flags;                // +0x44 RDF bits
    uint8_t pad45[3];
    int64_t nread;                // +0x48 observations read (counted by the module)
};
RQ_AT(RqReader, ops, 0x18);
RQ_AT(RqReader, curobs, 0x20);
RQ_AT(RqReader, status, 0x28);
RQ_AT(RqReader, nextobs, 0x30);
RQ_AT(RqReader, flags, 0x44);
RQ_AT(RqReader, nread, 0x48);
RQ_SIZE(RqReader, 0x50);

enum OBSREQ : int32_t {
    OBSREQ_START = 1,    // start a pass (alternate access, rqobsrestart)
    OBSREQ_NEXT  = 11,   // next observation
};
enum : uint32_t { OBSREQF_COUNT = 0x40 };  // still set after the fetch: the observation counts as read

// Observation request: built zeroed on the caller's stack.
struct RqObsReq {
    RqReader *reader;             // +0  the data set (reader)
    int32_t code;                 // +8  OBSREQ
    uint32_t flags;               // +12 OBSREQF bits; the host may clear OBSREQF_COUNT
    void *record;                 // +16 observation fetched, null at the end of the data
    uint8_t host24[24];           // +24 the host's
};
RQ_AT(RqObsReq, reader, 0);
RQ_AT(RqObsReq, code, 8);
RQ_AT(RqObsReq, flags, 12);
RQ_AT(RqObsReq, record, 16);
RQ_SIZE(RqObsReq, 48);

// Kinds of rqrdstatus: who hands the status over.
enum : int { RDSTAT_READ = 1, RDSTAT_WRITE = 4 };

// Codes of the data services the module passes unchanged.
enum : int {
    DSREWIND_PASS = 66,  // rqdsrewind: start a pass over the data
    FMTPREP_F     = 70,  // rqvarfmtprep: 'F', prepare the variables' formats
};

// Record map (host-made): places chosen variables of the current observation
// into a caller's row buffer. rqrecmapadd(map, variable number, byte offset,
// 0, length, kind, 0, 0) adds one slot of one of these kinds:
enum RQMAP : int {
    RQMAP_FMT = 4,       // formatted value: length bytes of text
    RQMAP_RAW = 8,       // raw value: a double (length 8) or the stored bytes of a character variable
};
struct RqRecMap {
    void *ds;                                  // +0 the data set (reader) the map reads
    int (*fill)(RqRecMap *map, void *row);     // +8 the map's own fill entry, or null (then rqrecget)
};
RQ_AT(RqRecMap, ds, 0);
RQ_AT(RqRecMap, fill, 8);

// Output data set (made by rqdsnew(target, number of variables, 32), where
// the target is an RqReader-shaped record whose next routine answers a
// status for each observation written). Variables are added with
// rqdsaddvar(data set, descriptor, value cell) after rqvardefinit(descriptor)
// and closed with rqdsnewend(data set); each rqdsput(data set) appends one
// observation of the bound cells' current values.
struct RqOutDs {
    int (*write)(RqOutDs *ds);    // +0 the data set's own write routine, or null (then rqdsput)
    void *modword;                // +8 the module's word: the value cells it bound (host leaves it alone)
};
RQ_AT(RqOutDs, write, 0);
RQ_AT(RqOutDs, modword, 8);
