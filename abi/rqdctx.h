// The design context of one model and its observation source. The calling
// procedure builds the context of a fitted model in this same layout and the
// host calls its bound methods, so every offset here is pinned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "abi/rqhost.h"

struct RqReader;      // host data-set reader (abi/rqdata.h)
struct RqRecMap;      // host record map (abi/rqdata.h)
struct ClassVar;      // design description records (abi/rqdesign.h)
struct ModelDesign;
struct LevelizePool;  // thread pool of the threaded level passes


// ------------------------------------------------------------------ observation source (48 bytes)
struct ObsSource {
    RqReader *reader;     // +0  host reader of the input data (also the data-set handle of host calls)
    RqRecMap *fmtmap;     // +8  record map for formatted fetching, built on first use
    RqRecMap *rawmap;     // +16 record map for raw fetching, built on first use
    void *fmtrow;         // +24 row buffer of fmtmap (host default allocator)
    void *rawrow;         // +32 row buffer of rawmap (host default allocator)
    RqAlloc *alloc;       // +40 allocator of every block of the context
};
RQ_AT(ObsSource, reader, 0);
RQ_AT(ObsSource, fmtmap, 8);
RQ_AT(ObsSource, rawmap, 16);
RQ_AT(ObsSource, fmtrow, 24);
RQ_AT(ObsSource, rawrow, 32);
RQ_AT(ObsSource, alloc, 40);
RQ_SIZE(ObsSource, 48);

// A single-value role binding (xrole1, xrole2, xrole3): 24 bytes.
struct RoleBind {
    RqVarDesc *desc;      // +0  the variable
    uint8_t rsv8[8];      // +8  reserved
    double value;         // +16 value of the current observation
};
RQ_AT(RoleBind, desc, 0);
RQ_AT(RoleBind, value, 16);
RQ_SIZE(RoleBind, 24);

// ------------------------------------------------------------------ bound-method shapes
// The methods take fixed arguments (the host calls them the same way); the
// alternate-access methods have the same shapes and ignore what they do not use.
// startpass(ctx, design, reader argument) -> nonzero on failure
typedef int (*DcStartFn)(struct DesignCtx *dc, ModelDesign *md, void *readerarg);
// nextobs(ctx, design) -> nonzero when an observation was read
typedef int (*DcNextFn)(struct DesignCtx *dc, ModelDesign *md);
// fetch(ctx, letters, one pointer per role letter...) -> 1
typedef int (*DcFetchFn)(struct DesignCtx *dc, const char *letters, ...);
// clshook(int per ClassVar: nonzero = in use, the design's owner) -> hook result
typedef int (*DcClsHookFn)(int *inuse, void *owner);
// rowhook: shape belongs to the design-row builder
typedef int (*DcRowHookFn)(void *a, void *b, void *c, void *d);

// ------------------------------------------------------------------ crossproducts services
// Packed symmetric matrices of order p + h (rows 0 .. p-1 design rows, p ..
// p+h-1 responses), lower triangle by rows. Every slot is a host-callable
// thunk taking the DesignCtx first; the module calls them the same way.
struct SvcCacheEntry;   // result cache entry (design/zsscp.h)
struct DesignCtx;

// HypoSpec (made by the caller): L as n rows of p doubles, one after another.
struct HypoSpec {
    uint8_t rsv0[8];      // +0  not read
    int32_t n;            // +8  rows of L
    uint8_t pad12[4];
    const double *L;      // +16 n x p doubles, row-major (the rows contiguous)
};
RQ_AT(HypoSpec, n, 8);
RQ_AT(HypoSpec, L, 16);
RQ_SIZE(HypoSpec, 24);

// SolveResult (made by sscpsolve, zero-filled: fields not requested stay 0).
struct SolveResult {
    double *hypss;        // +0  's': packed h' x h' hypothesis SSCP
    int32_t rank;         // +8  'd': swept pivots of L M L'
    int32_t count;        // +12 'e'/'v': values of est
    double *est;          // +16 'e': n x h' estimates, response-major
    double *cov;          // +24 'v': packed n x n L M L'
};
RQ_AT(SolveResult, hypss, 0);
RQ_AT(SolveResult, rank, 8);
RQ_AT(SolveResult, count, 12);
RQ_AT(SolveResult, est, 16);
RQ_AT(SolveResult, cov, 24);
RQ_SIZE(SolveResult, 32);

// Slot shapes. The observation slots get the data word of their own field
// as a third argument (the module's own routines ignore it).
typedef int (*DaUsableFn)(DesignCtx *dc, double *values, void *data);     // 1: usable, values copied
typedef double *(*DaMatFn)(DesignCtx *dc);                                 // sscpacc .. sscpmatb
typedef SolveResult *(*DaSolveFn)(DesignCtx *dc, HypoSpec *hs, int response, const char *options);

enum DASWEEP : uint8_t {
    DASWEEP_INPLACE = 0x01,  // sweep the cached SSCP itself
    DASWEEP_FLOOR   = 0x02,  // tolerances at least tolfloor
};

// DesignAccess (152 bytes), embedded in DesignCtx at +136.
struct DesignAccess {
    SvcCacheEntry *svccache;  // +0   result cache: first entry
    double *respbuf;          // +8   h doubles, filled by usableresp
    int32_t nrespbuf;         // +16  h (set by zlev to nresp)
    uint8_t pad20[4];
    int32_t *colmap;          // +24  per design column its SSCP row, negative = left out; null = identity
    int32_t nsscprow;         // +32  p (set by sscpacc)
    uint8_t pad36[4];
    void *respdata;           // +40  data word passed to usableresp
    void *wgtdata;            // +48  data word passed to usablewgt
    uint8_t rsv56[8];         // +56  not used by the module
    uint8_t sweepflags;       // +64  DASWEEP bits
    uint8_t pad65[7];
    double tolfloor;          // +72  lower bound of the sweep tolerances
    double wgtmin;            // +80  a weight at or below it counts as 0
    RqThunk *usableresp;      // +88  DaUsableFn (zobsresp)
    RqThunk *usablewgt;       // +96  DaUsableFn (zobswgt)
    RqThunk *sscpacc;         // +104 DaMatFn (zsvcsscp)
    RqThunk *sscproot;        // +112 DaMatFn (zsvcroot)
    RqThunk *sscpcross;       // +120 DaMatFn (zsvccross)
    RqThunk *sscpmata;        // +128 DaMatFn (zsvcmata)
    RqThunk *sscpmatb;        // +136 DaMatFn (zsvcmatb)
    RqThunk *sscpsolve;       // +144 DaSolveFn (zsvcsolve)
};
RQ_AT(DesignAccess, svccache, 0);
RQ_AT(DesignAccess, respbuf, 8);
RQ_AT(DesignAccess, nrespbuf, 16);
RQ_AT(DesignAccess, colmap, 24);
RQ_AT(DesignAccess, nsscprow, 32);
RQ_AT(DesignAccess, respdata, 40);
RQ_AT(DesignAccess, wgtdata, 48);
RQ_AT(DesignAccess, sweepflags, 64);
RQ_AT(DesignAccess, tolfloor, 72);
RQ_AT(DesignAccess, wgtmin, 80);
RQ_AT(DesignAccess, usableresp, 88);
RQ_AT(DesignAccess, usablewgt, 96);
RQ_AT(DesignAccess, sscpacc, 104);
RQ_AT(DesignAccess, sscproot, 112);
RQ_AT(DesignAccess, sscpcross, 120);
RQ_AT(DesignAccess, sscpmata, 128);
RQ_AT(DesignAccess, sscpmatb, 136);
RQ_AT(DesignAccess, sscpsolve, 144);
RQ_SIZE(DesignAccess, 152);

// ------------------------------------------------------------------ design context (368 bytes)
struct DesignCtx {
    ObsSource *obssrc;            // +0   the observation source
    int32_t nresp;                // +8   response role records
    uint8_t pad12[4];
    ClassVar *resp;               // +16  nresp records of 160 bytes (ClassVar layout; only desc used)
    ClassVar *wgt;                // +24  weight role records (ClassVar layout), null without weight
    ClassVar *freq;               // +32  frequency role record (ClassVar layout), null without one
    RoleBind *xrole1;             // +40  first extra role binding
    RoleBind *xrole2;             // +48  second extra role binding
    RoleBind *xrole3;             // +56  third extra role binding
    int32_t nwgt;                 // +64  weight role records
    uint8_t pad68[4];
    ModelDesign *design;          // +72  the model's design
    LevelizePool *levpool;        // +80  thread pool of the threaded passes, made on first use
    int32_t nused;                // +88  observations taken into the last accumulation
    int32_t maxlev;               // +92  largest nclasses over the CLASS variables
    int32_t *levidx;              // +96  per ClassVar: level index of the current observation
    void **levvals;               // +104 per ClassVar: values per level (constructed-effect columns)
    int32_t **resplink;           // +112 per response: &levidx[k] of the same variable, or null
    double *contvals;             // +120 per QuantVar: continuous values of the current observation
    double *codebuf;              // +128 maxlev doubles: one coded level vector
    DesignAccess access;          // +136 the crossproducts services
    char **fmtvals;               // +288 per ClassVar: dispw bytes (given levels: wider, zfmtslot), formatted value of the current observation
    uint8_t rsv296[12];           // +296 reserved
    int32_t usethreads;           // +308 1: data passes may run on worker threads
    uint8_t fetchfmt;             // +312 fetch delivers formatted CLASS values
    uint8_t pad313[7];
    RqThunk *startpass;           // +320 bound method DcStartFn
    RqThunk *nextobs;             // +328 bound method DcNextFn
    RqThunk *fetch;               // +336 bound method DcFetchFn
    RqThunk *clshook;             // +344 optional caller hook DcClsHookFn
    uint8_t rsv352[8];            // +352 reserved
    RqThunk *rowhook;             // +360 optional caller hook of the design-row builder
};
RQ_AT(DesignCtx, obssrc, 0);
RQ_AT(DesignCtx, nresp, 8);
RQ_AT(DesignCtx, resp, 16);
RQ_AT(DesignCtx, wgt, 24);
RQ_AT(DesignCtx, freq, 32);
RQ_AT(DesignCtx, xrole1, 40);
RQ_AT(DesignCtx, xrole2, 48);
RQ_AT(DesignCtx, xrole3, 56);
RQ_AT(DesignCtx, nwgt, 64);
RQ_AT(DesignCtx, design, 72);
RQ_AT(DesignCtx, levpool, 80);
RQ_AT(DesignCtx, nused, 88);
RQ_AT(DesignCtx, maxlev, 92);
RQ_AT(DesignCtx, levidx, 96);
RQ_AT(DesignCtx, levvals, 104);
RQ_AT(DesignCtx, resplink, 112);
RQ_AT(DesignCtx, contvals, 120);
RQ_AT(DesignCtx, codebuf, 128);
RQ_AT(DesignCtx, access, 136);
RQ_AT(DesignCtx, fmtvals, 288);
RQ_AT(DesignCtx, rsv296, 296);
RQ_AT(DesignCtx, usethreads, 308);
RQ_AT(DesignCtx, fetchfmt, 312);
RQ_AT(DesignCtx, startpass, 320);
RQ_AT(DesignCtx, nextobs, 328);
RQ_AT(DesignCtx, fetch, 336);
RQ_AT(DesignCtx, clshook, 344);
RQ_AT(DesignCtx, rsv352, 352);
RQ_AT(DesignCtx, rowhook, 360);
RQ_SIZE(DesignCtx, 368);

// The routine behind a bound-method slot: a host thunk's routine, or the slot
// itself when a caller installed a plain routine address; null for an empty slot.
inline void *rqthunkfn(const void *slot)
{
    if (!slot) return nullptr;
    // A plain routine address need not be aligned: read the tag bytewise.
    uint64_t magic;
    std::memcpy(&magic, slot, sizeof magic);
    if (magic != RQTHUNK_MAGIC) return const_cast<void *>(slot);
    return static_cast<const RqThunk *>(slot)->routine;
}
