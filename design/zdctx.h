// Observation access of a design context, the level pass and the
// per-observation status: the module routines around DesignCtx and
// ObsSource (frame/host/rqdctx.h) and the LevelizeCtx of one level pass.
//
// Bound methods are host thunks (rqcbbind) or plain routine addresses a
// caller installed; zmethod() gives the routine behind a slot. Their shapes:
//   startpass DcStartFn (ctx, design, reader argument) -> nonzero on failure
//   nextobs   DcNextFn  (ctx, design) -> nonzero when an observation was read
//   fetch     DcFetchFn (ctx, letters, one pointer per role letter) -> 1
//   LevelizeCtx: lstart, lnext, lfetch (lc, design) -> int; lhook (lc) -> int
#pragma once
#include <cstddef>
#include <cstdint>
#include "frame/host/rqdata.h"
#include "frame/host/rqdctx.h"
#include "frame/host/rqdesign.h"
#include "frame/host/rqhost.h"
#include "frame/znumutil.h"  // zmissval, the module's missing value

template <typename F> inline F zmethod(const RqThunk *slot) { return reinterpret_cast<F>(rqthunkfn(slot)); }

// zbindm: bind routine as a host thunk into *slot unless the slot is set.
// Returns 0 (also for a set slot), else the host's status (the slot stays null).
int zbindm(void *routine, RqThunk **slot);

// ------------------------------------------------------------------ small helpers
// zismiss: 1 when all eleven exponent bits of x are ones (missing, infinity, NaN).
inline int zismiss(double x)
{
    uint64_t b;
    __builtin_memcpy(&b, &x, 8);
    return ((b >> 52) & 0x7ff) == 0x7ff;
}
// zstrlen: length of a NUL-terminated text; 0 for null.
int zstrlen(const char *s);
// zalloc(allocator, size, flags) is frame/zmem.h's: slot 0 of the allocator, null on failure.

// ------------------------------------------------------------------ fetch targets
// A raw character target (letter 'b'): 16 bytes, the bytes go to buf.
struct ZCharRaw {
    char *buf;          // +0 buffer of len bytes
    int32_t len;        // +8 the variable's storage length
    uint8_t pad12[4];
};
static_assert(offsetof(ZCharRaw, buf) == 0 && offsetof(ZCharRaw, len) == 8 && sizeof(ZCharRaw) == 16, "ZCharRaw");

// ------------------------------------------------------------------ observation access
// zevalinit: prepares a DesignCtx whose design already has its levels for
//   per-observation use: the ObsSource (48 bytes from a, when absent), the
//   buffers contvals, levidx, fmtvals (dispw bytes per ClassVar), resplink,
//   fetchfmt = 1, and the default fetch, startpass and nextobs in empty slots.
//   Returns 0; 1 when the context has no design, or (505/72 sent) when a
//   buffer cannot be allocated; 3 when a method cannot be bound.
int zevalinit(DesignCtx *dc, RqAlloc *a);
// zresplink: resplink[j] = &levidx[k] of the first ClassVar with response j's
//   variable number, else null.
void zresplink(DesignCtx *dc);
// zfetch: the default fetch. letters letters z y c w f u b each take the next
//   pointer argument (see observation row in zobs.cpp); other characters take
//   none. Only the groups whose letter was given with a non-null pointer are
//   written. Always 1.
int zfetch(DesignCtx *dc, const char *letters, ...);
// zfetchmap: builds the absent record maps (the formatted one only when
//   formatted is 1) and their row buffers.
void zfetchmap(DesignCtx *dc, int formatted);
// Default startpass: rqdsrewind(reader, 66, readerarg); 1 on a nonzero status.
int zobsrewind(DesignCtx *dc, ModelDesign *md, void *readerarg);
// Alternate startpass: OBSREQ_START through rqobsrestart; 0.
int zobsrewind2(DesignCtx *dc, ModelDesign *md, void *readerarg);
// Default nextobs: 1 when an observation was read.
int zobsnext(DesignCtx *dc, ModelDesign *md);
// Alternate nextobs: OBSREQ_NEXT through rqobsread; 1 when the host returns 0.
int zobsnext2(DesignCtx *dc, ModelDesign *md);
// zobsread: the next observation of a reader (the body of zobsnext); 1 when read.
int zobsread(RqReader *rd);

// ------------------------------------------------------------------ level pass
struct LevelizeCtx;
// A level node (the host tree service links it; offsets pinned).
struct LevTreeNode {
    uint8_t hdr[24];    // +0  tree links (after flattening, the word at 0 links the list)
    union {
        double num;     // +24 raw value (numeric)
        char *text;     // +24 copy of the raw text (character)
    } raw;
    int32_t rawlen;     // +32 raw text length (character)
    uint8_t pad36[4];
    int64_t freq;       // +40 frequency
    int64_t first;      // +48 levels the variable had when this one was first seen
    char key[8];        // +56 formatted text, dispw bytes (the node is nodesize bytes)
};
static_assert(offsetof(LevTreeNode, raw) == 24 && offsetof(LevTreeNode, rawlen) == 32 &&
                  offsetof(LevTreeNode, freq) == 40 && offsetof(LevTreeNode, first) == 48 &&
                  offsetof(LevTreeNode, key) == 56,
              "LevTreeNode");
enum : int { LEVNODE_KEYOFF = 56 };

struct LevelizeCtx {
    RqAlloc *lpool;         // pool holding the context and everything below
    uint32_t keyoff;        // 56: offset of the key in a level node
    int32_t nodesize;       // maxfmtw + 63
    int32_t *levcount;      // per ClassVar: levels collected
    void **levtree;         // per ClassVar: level tree root (host tree service)
    LevelizePool *levpool;  // thread pool of a threaded pass, else null
    double *cmin;           // per QuantVar: smallest value seen (starts at DBL_MAX)
    double *cmax;           // per QuantVar: largest value seen (starts at -DBL_MAX)
    int32_t nnum;           // numeric CLASS variables (descriptor type 1)
    int32_t nchar;          // character CLASS variables
    int32_t *numidx;        // ClassVar index of each numeric CLASS variable
    int32_t *charidx;       // ClassVar index of each character CLASS variable
    int32_t *usef;          // per ClassVar: collected on this observation (the clshook may clear it)
    double *contbuf;        // per QuantVar: continuous values of the observation
    char **fmtbuf;          // per ClassVar: dispw bytes, formatted value of the observation
    double *numraw;         // per numeric CLASS variable: raw value
    ZCharRaw *charraw;      // per character CLASS variable: raw text buffer (storage length)
    void *lctx;             // context word of the methods: the data set, then the DesignCtx
    uint8_t fmtwanted;      // formatted values are fetched on this pass
    RqThunk *lstart;        // (lc, design) -> nonzero on failure
    RqThunk *lnext;         // (lc, design) -> nonzero when an observation was read
    RqThunk *lfetch;        // (lc, design) -> nonzero on success
    RqThunk *lhook;         // (lc) -> 0 skips the observation; optional
};
typedef int (*LcMethodFn)(LevelizeCtx *lc, ModelDesign *md);
typedef int (*LcHookFn)(LevelizeCtx *lc);

// zlevctx: creates the pass context in a pool of its own (rqpoolnew 0, 1024,
//   0x1006); sets the design's maxfmtw and totfmtw and each ClassVar's dispw
//   (0 -> 16, -1 -> format width or display length) and fmtoff; a refidx of 0
//   becomes REFLEV_LAST; binds the default methods with ctxword as lctx.
//   Null (505/72 sent, pool deleted) when memory fails.
LevelizeCtx *zlevctx(void *ctxword, ModelDesign *md);
// zlevpass: one pass over the data collecting levels and continuous ranges.
//   Threaded (zlevthrpass) when the context has a pool that runs it; else on
//   the calling thread. Returns 0; 3 when the pass could not start (the
//   levels are then empty); 1 (505/72 sent) when a node could not be allocated
//   (the levels collected so far remain).
int zlevpass(void *ds, LevelizeCtx *lc, ModelDesign *md);
// zlevobs: levelizes the current observation. 1 used, 0 skipped (hook or
//   usability), -1 a node or text could not be allocated. *last receives the
//   last level node touched; *spare carries an unused node between calls.
int zlevobs(void *ds, LevelizeCtx *lc, ModelDesign *md, LevTreeNode **last, LevTreeNode **spare);
// zlevfind: level index of a formatted text of dispw bytes (left-justified in
//   place unless keeptext), -1 when absent or the variable has no levels.
int zlevfind(ClassVar *cv, char *text);
// Default methods of zlevctx (lctx is the data set).
int zlvdstart(LevelizeCtx *lc, ModelDesign *md);
int zlvdnext(LevelizeCtx *lc, ModelDesign *md);
int zlvdfetch(LevelizeCtx *lc, ModelDesign *md);
// Methods zlev installs for the pass (lctx is the DesignCtx).
int zlevstart(LevelizeCtx *lc, ModelDesign *md);
int zlevnext(LevelizeCtx *lc, ModelDesign *md);
int zlevfetch(LevelizeCtx *lc, ModelDesign *md);
int zlevhook(LevelizeCtx *lc);
// The threaded form of the pass (built with the thread pool): 0 when it ran,
// nonzero when the pass must run on the calling thread.
int zlevthrpass(void *ds, LevelizeCtx *lc, ModelDesign *md);

// ------------------------------------------------------------------ observation status
enum OBS : int {
    OBS_BADWGT   = 0x01,  // weight or frequency missing or not positive
    OBS_UNUSABLE = 0x02,  // unusable for the design
    OBS_ROLEMISS = 0x04,  // a response or extra role missing
    OBS_NEWLEVEL = 0x08,  // a CLASS value not among the levels
    OBS_CONTMISS = 0x10,  // a used continuous value missing
    OBS_EFFMISS  = 0x20,  // an effect's product or level combination missing
    OBS_ZEROROW  = 0x40,  // a union effect gives a zero row
    OBS_NOTUSABLE = 0x27, // none of these set: usable for the design
};
// zobsstat: fetches and classifies the current observation (levidx, contvals,
//   effscratch, curlag, zerorow); the three buffers (each may be null) receive
//   responses, weight and frequency. Returns the OBS bits.
int zobsstat(DesignCtx *dc, double *resp, double *wgt, double *freq);
// zcefobschk: 1 when every constructed-effect member of effect k can be
//   evaluated, else 0 with 0x22 added to *status.
int zcefobschk(int *status, DesignCtx *dc, ModelDesign *md, int k);
