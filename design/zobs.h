// Observation access of a design context (DesignCtx and ObsSource,
// abi/rqdctx.h): the bound methods, the default fetch and the passes.
//
// Bound methods are host thunks (rqcbbind) or plain routine addresses a
// caller installed; zmethod() gives the routine behind a slot. Their shapes:
//   startpass DcStartFn (ctx, design, reader argument) -> nonzero on failure
//   nextobs   DcNextFn  (ctx, design) -> nonzero when an observation was read
//   fetch     DcFetchFn (ctx, letters, one pointer per role letter) -> 1
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqdata.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "abi/rqhost.h"
#include "base/znumutil.h"  // zmissval, the module's missing value

template <typename F> inline F zmethod(const RqThunk *slot) { return reinterpret_cast<F>(rqthunkfn(slot)); }

// zbindm: bind routine as a host thunk into *slot unless the slot is set.
// Returns 0 (also for a set slot), else the host's status (the slot stays null).
int zbindm(void *routine, RqThunk **slot);
// Every host thunk zbindm bound in dc (the pass methods startpass, nextobs,
// fetch and the eight of its DesignAccess) given back to the host and
// cleared, before a context is cleared or dropped.
void zdcunbind(DesignCtx *dc);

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
// zalloc(allocator, size, flags) is base/zmem.h's: slot 0 of the allocator, null on failure.

// ------------------------------------------------------------------ fetch targets
// A raw character target (letter 'b'): 16 bytes, the bytes go to buf.
struct ZCharRaw {
    char *buf;          // +0 buffer of len bytes
    int32_t len;        // +8 the variable's storage length
    uint8_t pad12[4];
};
static_assert(offsetof(ZCharRaw, buf) == 0 && offsetof(ZCharRaw, len) == 8 && sizeof(ZCharRaw) == 16, "ZCharRaw");

// ------------------------------------------------------------------ formatted values
// zfmtslot: the width of a ClassVar's formatted value in the record map and
//   in fmtvals: dispw; for given levels (levfixed, a stored model's) wider,
//   the variable's own width and at least dispw + 1, so that a value longer
//   than the levels is seen whole instead of cut to one of them.
int zfmtslot(const ClassVar *cv);
// zfmtcut: 1 when text (zfmtslot bytes, left-justified here in place unless
//   keeptext) goes on past dispw: a value no given level can be.
int zfmtcut(const ClassVar *cv, char *text);

// ------------------------------------------------------------------ observation access
// zevalinit: prepares a DesignCtx whose design already has its levels for
//   per-observation use: the ObsSource (48 bytes from a, when absent), the
//   buffers contvals, levidx, fmtvals (zfmtslot bytes per ClassVar), resplink,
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
// zfetchforget: gives back os's row buffers and forgets its record maps, so
//   that the next fetch lays them out again: for an ObsSource not used
//   again, or whose design's slot widths may have changed (a stored BY
//   group's CLASS level widths).
void zfetchforget(ObsSource *os);
// zfetchlost: 1 when dc's fetch is zfetch and the last fetch (formatted: 1
//   when it asked for formatted values, as "c" does) could make no record
//   map (505/72 sent; the observation came out missing, not read), else 0.
//   A pass then fails instead of leaving the observation out.
int zfetchlost(const DesignCtx *dc, int formatted);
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

struct LevelizeCtx;   // design/levels/zlevpass.h
// Methods zlev installs for the pass (lctx is the DesignCtx).
int zlevstart(LevelizeCtx *lc, ModelDesign *md);
int zlevnext(LevelizeCtx *lc, ModelDesign *md);
int zlevfetch(LevelizeCtx *lc, ModelDesign *md);  // 0 when the observation could not be read (zfetchlost)
int zlevhook(LevelizeCtx *lc);
