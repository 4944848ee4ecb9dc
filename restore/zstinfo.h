// The "StoreInfo" table of a stored source (restore/zstinfo.cpp): the row
// chain it is built from, the row makers and the joining of names. The
// table itself is written by zstoreinfo (frame/zrun.h), with the run's table.
#pragma once
#include <cstdint>
#include "abi/rqhost.h"
#include "abi/rqmodule.h"

struct OutTable;

// zsitable: writes the "StoreInfo" table of the current stored source
// (ModInstance curstore and curdctx) into ot, the run's output table. Nothing
// without ot, its parent object or its output path, with the no-output or
// no-tables byte set, without a StoreState, or when the table's pool cannot
// be made (no message).
void zsitable(ModInstance *mi, OutTable *ot);

// One row of the table (from the table's own pool, zero-filled). Texts are
// counted, not terminated.
struct ZsiRow {
    const char *desc;            // description: the text of message 1054/id (host-owned)
    int32_t desclen;
    const char *value;           // value text (the table's pool)
    int32_t valuelen;
    const char *key;             // hidden key ("_Label_", ...), a constant; null for none
    int32_t keylen;
    ZsiRow *next;                // next row in output order
};

// The rows in output order.
struct ZsiChain {
    ZsiRow *head;
    ZsiRow *tail;
    int32_t nrows;
};

enum : int { ZSI_VALUEW = 256 };  // a value holds at most this many characters

// zsikey: the hidden key of row id (343-363), its length in *plen; null
// (length 0) for an id without a key (364, 395 and every other id).
const char *zsikey(int id, int *plen);

// zsirow: appends a new row to the chain (pool a, zero-filled). For an id
// above 1 its description is the text of message 1054/id (rqmsgtext; empty
// when the catalogue has none) and its key the one zsikey gives. Returns the
// row, or null when the block cannot be had (the chain is unchanged).
ZsiRow *zsirow(ZsiChain *c, RqAlloc *a, int id);
// zsival: copies len bytes of text into a block of a as the row's value. 0,
// or 1 out of memory (the row keeps an empty value).
int zsival(ZsiRow *r, RqAlloc *a, const char *text, int len);

// The fixed-id rows: a row of that id (as zsirow) with the text as its
// value. The row, or null when out of memory (then no row is added).
ZsiRow *zsilabel(ZsiChain *c, RqAlloc *a, const char *text, int len);   // 353
ZsiRow *zsidata(ZsiChain *c, RqAlloc *a, const char *text, int len);    // 347
ZsiRow *zsicreby(ZsiChain *c, RqAlloc *a, const char *text, int len);   // 343
ZsiRow *zsidate(ZsiChain *c, RqAlloc *a, const char *text, int len);    // 344
ZsiRow *zsiresp(ZsiChain *c, RqAlloc *a, const char *text, int len);    // 364
ZsiRow *zsicens(ZsiChain *c, RqAlloc *a, const char *text, int len);    // 361

// zsiappend: appends one name to a value being built in a blank-filled
// buffer of limit characters (ZSI_VALUEW).
//   text, len   the name (null or len < 0: empty);
//   *cursor     where the name goes; advanced past it and its separator;
//   *used       characters used so far, the separators included.
// A name fits when used + len < limit: it is copied and one blank separator
// is counted after it when used + len + 1 < limit; returns 0. Otherwise
// "..." is written (or, with fewer than 3 places left, the cursor moves back
// 2 places and ".." is written) and 1 is returned: no further name of that
// value is appended. The value's length is *used.
int zsiappend(const char *text, char **cursor, int len, int *used, int limit = ZSI_VALUEW);

// zsiwrite: the table of the chain's rows into ot, titled "Store
// Information for" the store name (namelen bytes), its cells from pool a:
// columns "Descr", "Value" and "_Descr" (the key) as wide as their longest
// text (at least 1), attributes "leftwidth" and "rightwidth" the first two
// widths, at most 41. Nothing when a cell cannot be had.
void zsiwrite(OutTable *ot, RqAlloc *a, const ZsiChain *c, const char *name, int namelen);
