// The stand-in host's utility files, sort and data-set attribute dispatch.
//
// Utility files (host/data/shfile.cpp) hold fixed-length records in memory: the
// first record written fixes the record length. A file has a byte position;
// rqufseek positions by record, rqufseekb by byte. The sort (host/data/shsort.cpp)
// reads its input file and replaces the contents of a separate output file.
// rqdsattr and rqdscopyvars (host/data/shdsattr.cpp) answer for every data-set
// handle that a DsView was registered for.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>
#include "abi/rqsort.h"
#include "host/kernel/shhost.h"

namespace sh {
// The bytes of a utility file, never zero-filled by the stand-in. Small
// files live in the heap; from 256 KiB on the bytes are a private mapping of
// their own that grows by mremap, which moves page tables and never copies
// the records (a heap block that grows by realloc is copied whenever it
// cannot grow in place, up to the allocator's mapping threshold of 32 MiB).
// resize() throws std::bad_alloc when memory runs out; the service guard
// turns that into a status.
class UfBytes {
public:
    static constexpr size_t MAPMIN = size_t(256) << 10;
    UfBytes() = default;
    UfBytes(const UfBytes &) = delete;
    UfBytes &operator=(const UfBytes &) = delete;
    ~UfBytes() { release(); }
    size_t size() const { return n_; }
    uint8_t *data() { return p_; }
    const uint8_t *data() const { return p_; }
    void resize(size_t n)
    {
        if (n > cap_) grow(n);
        n_ = n;
    }
    void clear() { n_ = 0; }
    void shrink_to_fit();
    void swap(UfBytes &o)
    {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(cap_, o.cap_);
        std::swap(mapped_, o.mapped_);
    }

private:
    void grow(size_t n);
    void release();
    uint8_t *p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
    bool mapped_ = false;   // p_ is a mapping of cap_ bytes (else a heap block)
};
}  // namespace sh

struct RqUfile {                  // a stand-in utility file
    uint64_t magic;               // UF_MAGIC while open
    long serial;                  // creation number, from 1
    sh::UfBytes data;             // the records, back to back
    int32_t reclen = 0;           // record length in bytes; 0 until a record is written
    size_t pos = 0;               // byte position of the next read or write
    int arg3 = 0, arg4 = 0;       // rqufnew's further words, kept as given
};

namespace sh {

inline constexpr uint64_t UF_MAGIC = 0x6b7675662d6f706eull;

// The open utility file behind a handle, or null (closed, discarded, foreign).
RqUfile *ufopen(RqUfile *f);
size_t uf_count();                       // open files
size_t uf_bytes();                       // bytes held by open and kept files
long uf_created();                       // files created since uf_reset
// Records of a file closed with RQUF_KEEP, by serial; null when none.
const RqUfile *uf_kept(long serial);
void uf_reset();                         // discard every file, open or kept; clear the counters
// Failure injection beyond sh::failing("rqufnew") / ("rqufwrite"): the nth
// write from now fails (one shot; 0 = never).
void uf_failwrite_nth(long n);

// The sort's threads: 0 (the default) every core the machine has, 1 the
// calling thread alone; any count gives the same order, bit for bit.
void sort_setthreads(int n);

// Failure injection of the sort: sh::failing("rqsortrun") fails before any
// callback is called; sh::failing("rqsortrun:late") after the callbacks, before
// any record is ordered; sh::failing("rqsortcb5") makes the default first
// callback refuse.

// ------------------------------------------------------------------ data sets
// Statuses of rqdsattr and rqdscopyvars (RQST form, class 0x2b800).
enum RQST_DS : uint32_t {
    RQST_DS_HANDLE = 0x8002b801u,  // no view registered for the handle
    RQST_DS_ATTR   = 0x8002b802u,  // attribute not answered
    RQST_DS_VARNUM = 0x8002b803u,  // a variable number outside 1 .. number of variables
    RQST_DS_NOTOUT = 0x8002b804u,  // the output is not a data set under construction
    RQST_DS_COPY   = 0x8002b805u,  // the copy failed (injected: sh::failing("rqdscopyvars"))
};

// A data set as rqdsattr and rqdscopyvars see it. Whoever hands out a
// data-set handle registers a view of it; var() must return the very
// descriptor that rqvarinfo hands out for the same handle and number, since
// zcopyvars marks those descriptors for the copy to see.
struct DsView {
    virtual ~DsView() = default;
    virtual int nvars() = 0;                           // attribute 95
    virtual RqVarDesc *var(int varnum) = 0;            // 1-based; null outside 1 .. nvars()
    virtual int32_t copymark() { return 0; }           // attribute 128: non-zero = mark while copying
    // Appends a copy of definition d to this data set under construction;
    // marked: d carried VARF_COPYMARK while copied (the copy itself is
    // stored without it). Returns a status.
    virtual int32_t adddef(const RqVarDesc &d, bool marked, int extra) { return int32_t(RQST_DS_NOTOUT); }
};
void dsview_add(void *handle, DsView *view);   // replaces any earlier view of handle
void dsview_drop(void *handle);
DsView *dsview(void *handle);                  // null when none is registered

// Further attributes: the answer of attribute attr for data set ds (view v,
// null when none is registered) goes to *answer; returns a status.
using DsAttrFn = int32_t (*)(void *ds, DsView *v, void *answer);
void dsattr_provide(int attr, DsAttrFn fn);

}  // namespace sh
