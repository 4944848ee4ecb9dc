// Parameter holders and the item request record. The fitted model's
// estimates and packed covariance reach the module through onputitem, a
// stored model's through ongetitem (which the host may call too); both end in
// the 32-byte holders of the FitModel. The host reads the holders and builds
// requests, so both records are pinned here.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

enum HOLDKIND : int32_t {             // kind argument of the item methods
    HOLDKIND_EST = 2,                 // p estimates
    HOLDKIND_COV = 3,                 // packed lower-triangular covariance, p(p + 1)/2 values
};

enum PRQMODE : int32_t {              // ParmRequest.mode
    PRQMODE_PUT   = 1,                // built by onputitem for its holder
    PRQMODE_READ  = 2,                // the only mode ongetitem accepts
    PRQMODE_QUERY = 3,                // item-exists query; refused
};

// The onputitem mode characters with a meaning; any other lends the buffer.
enum : int {
    HOLDMODE_COPY = 1,                // the value 1: the holder takes a copy
    HOLDMODE_TAKE = 'L',              // the holder takes the buffer over (it must come from pool B)
};

struct ParmHolder {                   // 32 bytes, pool B
    double *data;                     // +0x00 the values
    uint8_t rsv08[8];                 // +0x08 not used
    int32_t count;                    // +0x10 number of values
    int32_t covword;                  // +0x14 set to 0 for a covariance
    uint8_t owns;                     // +0x18 1: the holder owns data (copied into, or taken over from, pool B)
    uint8_t pad19[7];
};
RQ_AT(ParmHolder, data, 0x00);
RQ_AT(ParmHolder, count, 0x10);
RQ_AT(ParmHolder, covword, 0x14);
RQ_AT(ParmHolder, owns, 0x18);
RQ_SIZE(ParmHolder, 32);

// The record ends after the count at +0x48; its size is rounded up to the
// pointer alignment (80 bytes).
struct ParmRequest {
    int32_t mode;                     // +0x00 PRQMODE
    int32_t kind;                     // +0x04 HOLDKIND, and the holder a named item goes to
    const char *name;                 // +0x08 item of the group directory, or null
    int32_t namelen;                  // +0x10
    uint8_t noread;                   // +0x14 a named item is not read; data is used as it is
    uint8_t pad15[3];
    int32_t count;                    // +0x18 in: elements wanted, 0 = all; out: elements read
    int32_t elemsize;                 // +0x1c element size in bytes, from the item
    uint8_t exists;                   // +0x20 item-exists answer of a query (never set by the module)
    uint8_t copy;                     // +0x21 1: the holder takes a copy of the data
    uint8_t pad22[6];
    void *entry;                      // +0x28 the item's entry after the read
    void *data;                       // +0x30 the caller's buffer, or null: the module allocates one in pool B
    void *data2;                      // +0x38 when set, used with count2 instead of data and count
    uint8_t rsv40[8];
    int32_t count2;                   // +0x48 count that goes with data2
    uint8_t pad4c[4];
};
RQ_AT(ParmRequest, mode, 0x00);
RQ_AT(ParmRequest, kind, 0x04);
RQ_AT(ParmRequest, name, 0x08);
RQ_AT(ParmRequest, namelen, 0x10);
RQ_AT(ParmRequest, noread, 0x14);
RQ_AT(ParmRequest, count, 0x18);
RQ_AT(ParmRequest, elemsize, 0x1c);
RQ_AT(ParmRequest, exists, 0x20);
RQ_AT(ParmRequest, copy, 0x21);
RQ_AT(ParmRequest, entry, 0x28);
RQ_AT(ParmRequest, data, 0x30);
RQ_AT(ParmRequest, data2, 0x38);
RQ_AT(ParmRequest, count2, 0x48);
RQ_SIZE(ParmRequest, 80);
