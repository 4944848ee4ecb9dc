// The block reader: the one way estimators read the time-blocked evaluation
// file (EvalBlock, evaluate/zeval.h), and the one writer of that file.
//
// A block of c records is c(m + 3) + 5 doubles (slots as EVB in zeval.h). The
// file has fixed records of R = m + 8 doubles, the width of a one-record
// block; a block takes ceil(width / R) consecutive records, the last one
// padded with zeros, and EvalLayout.blkpos gives each block's first record.
// So a block is read whole in one call, in any order (ascending time is
// block 0, 1, ...; descending is nblk - 1 down to 0), without seeking when the
// blocks are read in ascending order.
//
// Accessors take the reader after a successful zblkread and are only
// defined for positions j < zblkcount and columns i < m.
#pragma once
#include <cstdint>
#include "evaluate/zeval.h"

struct ZBlkRd {
    RqUfile *file;                    // the EvalBlock file
    const int64_t *pos;               // [nblk + 1] first file record of each block
    int32_t nblk;                     // blocks in the file
    int32_t m;                        // prediction columns
    int32_t recn;                     // doubles per file record (m + 8)
    int32_t cur;                      // block held in buf, -1 none
    int64_t filerec;                  // file record the file is positioned at, -1 unknown
    double *buf;                      // the block held: header, then the slots
    int64_t cap;                      // doubles buf holds (a whole number of records)
    int32_t cnt;                      // records of the held block
    int32_t status;                   // host status of the last failed call, else 0
    RqAlloc *alloc;                   // allocator of buf
};

// zblkopen: a reader over lay's block file with a buffer for its widest block
// from allocator a. Returns 0; 1 out of memory (505/72; the reader holds
// nothing); 9 the layout has no block file or no blocks.
int zblkopen(ZBlkRd *r, const EvalLayout *lay, RqAlloc *a);

// zblkread: reads block k (0-based, ascending time) into the reader.
// Returns 0; 3 k outside 0 .. nblk - 1 or a block that does not agree with
// the file (count out of range); 9 a host file failure (the status is in
// r->status and has been reported with rqmsgrc). On failure no block is held.
int zblkread(ZBlkRd *r, int32_t k);

// zblkclose: frees the buffer; the reader holds nothing afterwards.
void zblkclose(ZBlkRd *r);

inline int32_t zblkcount(const ZBlkRd *r) { return r->cnt; }
inline double zblkfreq(const ZBlkRd *r) { return r->buf[EVB_FREQ]; }     // whole number
inline double zblkcfreq(const ZBlkRd *r) { return r->buf[EVB_CFREQ]; }   // whole number
inline double zblktime(const ZBlkRd *r) { return r->buf[EVB_TIME]; }
// Rank of column i's value for record j.
inline int32_t zblkrank(const ZBlkRd *r, int32_t i, int32_t j)
{
    return int32_t(r->buf[EVB_RANKS + int64_t(r->cnt) * i + j]);
}
inline int32_t zblkstat(const ZBlkRd *r, int32_t j) { return int32_t(r->buf[zevbstat(r->cnt, r->m) + j]); }
inline double zblkfrq(const ZBlkRd *r, int32_t j) { return r->buf[zevbfreq(r->cnt, r->m) + j]; }
inline int32_t zblkidx(const ZBlkRd *r, int32_t j) { return int32_t(r->buf[zevbidx(r->cnt, r->m) + j]); }

// zblkrecs: file records a block of c records takes with records of recn doubles.
constexpr int64_t zblkrecs(int64_t c, int64_t m, int64_t recn) { return (zevbwidth(c, m) + recn - 1) / recn; }

// zblkwrite: appends one block (c records, laid out as EVB in blk, which
// holds room for zblkrecs(c, m, recn) records) to file: clears the padding
// after the block's last slot and writes the records. Returns 0 or the host
// status of the failed write.
int32_t zblkwrite(RqUfile *file, double *blk, int32_t c, int32_t m, int32_t recn);
