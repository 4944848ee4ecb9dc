// Observation access of a design context: the default and alternate
// startpass/nextobs methods, the fetch by role letters over the host record
// maps, evaluation set-up (zevalinit), the forwarders the level pass uses to
// reach the data through a DesignCtx, and small shared helpers.
//
// The observation row of a record map, slots in this order (numeric slots 8
// bytes; the offset advances also over slots that are not placed):
//   1 continuous values, one per QuantVar (placed when it has a descriptor)
//   2 xrole2 (when bound)        3 responses (numeric ones placed)
//   4 xrole1 (when bound)        5 xrole3 (when bound)
//   6 formatted CLASS values, dispw bytes per ClassVar with a descriptor (formatted map only)
//   7 weights, one per weight record (one slot when there is none)
//   8 frequency (placed when a frequency record exists)
//   9 raw CLASS values per ClassVar with a descriptor: a double, or storage-length bytes
#include <cstdarg>
#include <cstring>
#include "design/levels/zlevpass.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/ztext.h"
#include "base/zmem.h"

int zstrlen(const char *s) { return s ? int(std::strlen(s)) : 0; }

int zbindm(void *routine, RqThunk **slot)
{
    // A slot that already holds a thunk, whether bound here or installed by a caller, is kept as
    // it is. Repeated calls are therefore cheap, such as the per-observation one in zobsstat.
    if (*slot) return 0;
    RqThunk *t = nullptr;
    int rc = rqcbbind(routine, &t, ztaskctx(), zg_hostdata);
    *slot = rc == 0 ? t : nullptr;
    return rc;
}

void zdcunbind(DesignCtx *dc)
{
    DesignAccess *a = &dc->access;
    // Each slot is nulled after rqcbfree, so a second zdcunbind or a later zbindm finds it empty
    // instead of holding a given-back thunk.
    for (RqThunk **slot : {&dc->startpass, &dc->nextobs, &dc->fetch, &a->usableresp, &a->usablewgt, &a->sscpacc,
                           &a->sscproot, &a->sscpcross, &a->sscpmata, &a->sscpmatb, &a->sscpsolve})
        if (*slot) {
            rqcbfree(*slot);
            *slot = nullptr;
        }
}

static double rowd(const uint8_t *row, int off)
{
    double x;
    // Row offsets need not be multiples of 8, because character CLASS slots advance by their
    // storage length. The double is therefore copied out rather than read through a cast pointer.
    std::memcpy(&x, row + off, 8);
    return x;
}

// ------------------------------------------------------------------ pass methods
int zobsrewind(DesignCtx *dc, ModelDesign *, void *readerarg)
{
    if (!dc || !dc->obssrc) return 1;
    // Any nonzero rewind status becomes 1, the failure value of the startpass shape.
    return rqdsrewind(dc->obssrc->reader, DSREWIND_PASS, readerarg) != 0 ? 1 : 0;
}

int zobsrewind2(DesignCtx *dc, ModelDesign *, void *)
{
    RqObsReq req;
    // The request is zero-filled, so fields not set here reach the host as 0.
    std::memset(&req, 0, sizeof req);
    req.reader = dc && dc->obssrc ? dc->obssrc->reader : nullptr;
    req.code = OBSREQ_START;
    rqobsrestart(&req);
    return 0;
}

int zobsread(RqReader *rd)
{
    if (!rd) return 0;
    RqObsReq req;
    std::memset(&req, 0, sizeof req);
    req.reader = rd;
    void *obs;
    // With RDF_VIANEXT the host's rqobsnext advances the reader and leaves the observation in
    // nextobs. Otherwise the reader's own next operation is called directly.
    if (rd->flags & RDF_VIANEXT) {
        rqobsnext(&req);
        obs = rd->nextobs;
    } else {
        req.code = OBSREQ_NEXT;
        req.flags = OBSREQF_COUNT;
        int32_t st = rd->ops->next(&req);
        rd->status = st;
        // A 0 status counts the observation and makes its record current only without
        // RDF_ALLSTATUS. Every other case that keeps the count flag goes to rqrdstatus, including
        // a 0 status under RDF_ALLSTATUS.
        if (st == 0 && !(rd->flags & RDF_ALLSTATUS)) {
            if (req.flags & OBSREQF_COUNT) rd->nread += 1;
            rd->curobs = req.record;
        } else if (req.flags & OBSREQF_COUNT) {
            rqrdstatus(&req, st, RDSTAT_READ);
        }
        obs = rd->curobs;
    }
    return obs != nullptr;
}

int zobsnext(DesignCtx *dc, ModelDesign *)
{
    // A context without a reader yields 0, which ends the pass.
    if (!dc || !dc->obssrc || !dc->obssrc->reader) return 0;
    return zobsread(dc->obssrc->reader);
}

int zobsnext2(DesignCtx *dc, ModelDesign *)
{
    RqObsReq req;
    std::memset(&req, 0, sizeof req);
    req.reader = dc && dc->obssrc ? dc->obssrc->reader : nullptr;
    req.code = OBSREQ_NEXT;
    // rqobsread returns 0 for a read observation, which is inverted to the nextobs convention of
    // 1.
    return rqobsread(&req) == 0 ? 1 : 0;
}

// ------------------------------------------------------------------ record maps
// The variable's own width in a record map: format width, else storage length.
static int zmapwidth(const RqVarDesc *d) { return d->fmtw ? d->fmtw : d->storlen; }

int zfmtslot(const ClassVar *cv)
{
    if (!cv->levfixed || !cv->desc) return cv->dispw;
    const int own = zmapwidth(cv->desc);
    // Example with dispw 8 and given levels: an own width of 12 gives 12; an own width of 8 or 5
    // gives 9.
    return own > cv->dispw ? own : cv->dispw + 1;
}

int zfmtcut(const ClassVar *cv, char *text)
{
    const int w = zfmtslot(cv);
    // Nothing can be cut when there are no bytes past dispw, which is the case whenever the levels
    // are not given.
    if (w <= cv->dispw || !text) return 0;
    // Left-justifying first keeps leading blanks from counting. With dispw 4 and a 9-byte slot, "
    // ABC" becomes "ABC      ", and bytes 4 to 8 are then blank, so the result is 0.
    if (!cv->keeptext) zjustify(text, w, 'l', nullptr, nullptr);
    for (int i = cv->dispw; i < w; ++i)
        if (text[i] != ' ') return 1;
    return 0;
}

// Width check of one ClassVar: once, while widthwarned stays 0. Given
// levels are not cut (zfmtslot): a longer value is no level of them.
static void zwidthchk(ClassVar *cv, int ownw)
{
    // The warning is skipped once sent, when dispw already holds the variable's own width, or for
    // given levels, whose slot zfmtslot widens instead.
    if (cv->widthwarned || cv->dispw >= ownw || cv->levfixed) return;
    const RqVarDesc *d = cv->desc;
    int set = MSGSET_LEV, id = 14;
    // A message pair stored on the variable replaces the default pair only when both numbers are
    // nonzero.
    if (cv->warnmsg[0] && cv->warnmsg[1]) {
        set = cv->warnmsg[0];
        id = cv->warnmsg[1];
    }
    rqmsgput(set, id, int(d->namelen), d->name, int(cv->dispw));
    cv->widthwarned = 1;
}

// Walks the row layout; with map set places the slots, otherwise counts them.
// Returns the row size; *nplaced the number of placed slots.
static int zlayout(DesignCtx *dc, int formatted, RqRecMap *map, int *nplaced)
{
    ModelDesign *md = dc->design;
    void *ds = dc->obssrc->reader;
    // off advances in the same order and by the same amounts that zfetch reads. A slot added or
    // moved here must be mirrored there.
    int off = 0, n = 0;
    auto place = [&](const RqVarDesc *d, int len, int kind) {
        if (map) rqrecmapadd(map, d->varnum, off, 0, len, kind, 0, 0);
        ++n;
    };
    auto role = [&](RoleBind *rb) {
        // An unbound role takes no bytes, and a bound one always takes 8, even without a
        // descriptor. This matches zfetch, which advances only when the role pointer is set.
        if (!rb) return;
        if (rb->desc) place(rb->desc, 8, RQMAP_RAW);
        off += 8;
    };
    for (int k = 0; k < md->nquant; ++k) {
        if (md->quantvars[k].desc) place(md->quantvars[k].desc, 8, RQMAP_RAW);
        off += 8;
    }
    role(dc->xrole2);
    for (int j = 0; j < dc->nresp; ++j) {
        const RqVarDesc *d = dc->resp[j].desc;
        // Only numeric responses are placed; a character response's slot keeps the row's zero
        // fill.
        if (d && d->type == 1) place(d, 8, RQMAP_RAW);
        off += 8;
    }
    role(dc->xrole1);
    role(dc->xrole3);
    if (formatted) {
        for (int k = 0; k < md->nclass; ++k) {
            ClassVar *cv = &md->classvars[k];
            if (!cv->desc) continue;
            if (map) {
                int32_t vn = cv->desc->varnum;
                // The width warning and format preparation happen only on the placing walk, so the
                // counting walk sends nothing.
                zwidthchk(cv, zmapwidth(cv->desc));
                rqvarfmtprep(ds, FMTPREP_F, &vn, 1);
            }
            place(cv->desc, zfmtslot(cv), RQMAP_FMT);
            off += zfmtslot(cv);
        }
    }
    if (dc->wgt) {
        for (int j = 0; j < dc->nwgt; ++j) {
            if (dc->wgt[j].desc) place(dc->wgt[j].desc, 8, RQMAP_RAW);
            off += 8;
        }
    } else {
        // Without weight records one 8-byte slot is still reserved, and zfetch skips it the same
        // way.
        off += 8;
    }
    if (dc->freq && dc->freq->desc) place(dc->freq->desc, 8, RQMAP_RAW);
    off += 8;
    for (int k = 0; k < md->nclass; ++k) {
        ClassVar *cv = &md->classvars[k];
        if (!cv->desc) continue;
        // A numeric raw CLASS value takes 8 bytes and a character one its storage length, which is
        // why later offsets can be unaligned.
        if (cv->desc->type == 1) {
            if (map) zwidthchk(cv, zmapwidth(cv->desc));
            place(cv->desc, 8, RQMAP_RAW);
            off += 8;
        } else {
            place(cv->desc, cv->desc->storlen, RQMAP_RAW);
            off += cv->desc->storlen;
        }
    }
    if (nplaced) *nplaced = n;
    return off;
}

// Builds one map and its row buffer (default allocator, zero-filled).
static void zmapbuild(DesignCtx *dc, int formatted, RqRecMap **pmap, void **prow)
{
    ObsSource *os = dc->obssrc;
    // A continuous variable of character type would give its text's bytes
    // as a number: no map, so that no observation is usable (said once: the
    // variable's status becomes "no data").
    for (int k = 0; k < dc->design->nquant; ++k) {
        QuantVar *q = &dc->design->quantvars[k];
        // The loop stops at the first continuous variable that is not numeric. The message is sent
        // only when its status was not already "no data", so rebuilding does not repeat it.
        if (!q->desc || q->desc->type == 1) continue;
        if (q->status != QSTATUS_NODATA) rqmsgput(MSGSET_OWN, 222, int(q->desc->namelen), q->desc->name);
        q->status = QSTATUS_NODATA;
        return;
    }
    int nslots = 0;
    // Two walks are made over the layout. The first counts the slots and the row size for
    // rqrecmapnew; the second places the slots into the new map.
    int size = zlayout(dc, formatted, nullptr, &nslots);
    RqAlloc *def = zdefalloc();
    if (*prow) zfree(def, *prow);
    *prow = nullptr;
    // The size is at least 8, so an empty layout still gets a row block. On any failure below,
    // *prow stays null and *pmap is not written.
    void *row = zoptblk(def, size_t(size > 0 ? size : 8), ALLOCF_ZFILL);
    if (!row) return;
    RqRecMap *map = nullptr;
    if (rqrecmapnew(os->reader, nslots, &map) != 0 || !map) {
        // The row is given back when the map cannot be made, so no row exists without its map.
        zfree(def, row);
        return;
    }
    zlayout(dc, formatted, map, nullptr);
    // The map and row are published only after rqrecmapend has closed the map.
    rqrecmapend(map);
    *prow = row;
    *pmap = map;
}

void zfetchmap(DesignCtx *dc, int formatted)
{
    if (!dc || !dc->obssrc || !dc->design) return;
    ObsSource *os = dc->obssrc;
    if (formatted == 1 && !os->fmtmap) zmapbuild(dc, 1, &os->fmtmap, &os->fmtrow);
    // The raw map is always ensured; the formatted one is made only on request.
    if (!os->rawmap) zmapbuild(dc, 0, &os->rawmap, &os->rawrow);
}

void zfetchforget(ObsSource *os)
{
    if (!os || !zdefalloc()) return;
    // Both rows came from the default allocator in zmapbuild and go back to it.
    zfree(zdefalloc(), os->fmtrow);
    zfree(zdefalloc(), os->rawrow);
    os->fmtrow = os->rawrow = nullptr;
    os->fmtmap = os->rawmap = nullptr;
}

int zfetchlost(const DesignCtx *dc, int formatted)
{
    if (!dc || !dc->obssrc) return 0;
    // A fetch bound to another routine does not use these maps, so their absence says nothing
    // about it.
    if (dc->fetch && rqthunkfn(dc->fetch) != reinterpret_cast<void *>(&zfetch)) return 0;
    const ObsSource *os = dc->obssrc;
    // zfetch reads the formatted map when either the caller or the context's fetchfmt asks for it,
    // so that is the map checked.
    if (formatted || dc->fetchfmt) return !os->fmtmap || !os->fmtrow ? 1 : 0;
    return !os->rawmap || !os->rawrow ? 1 : 0;
}

// ------------------------------------------------------------------ fetch
int zfetch(DesignCtx *dc, const char *letters, ...)
{
    double *z = nullptr, *y = nullptr, *w = nullptr, *f = nullptr, *u = nullptr;
    char **c = nullptr;
    ZCharRaw *b = nullptr;
    bool gz = false, gy = false, gc = false, gw = false, gf = false, gu = false, gb = false;
    // The context's fetchfmt selects the formatted map by default. 'c' forces it, because only
    // that map carries formatted CLASS texts.
    int formatted = dc->fetchfmt ? 1 : 0;
    va_list ap;
    va_start(ap, letters);
    // Each known letter consumes the next variadic pointer in order. For example, "zcub" takes the
    // continuous, formatted, numeric-raw and character-raw targets.
    for (const char *p = letters; p && *p; ++p) {
        switch (*p) {
        case 'z': z = va_arg(ap, double *); gz = true; break;
        case 'y': y = va_arg(ap, double *); gy = true; break;
        case 'c': c = va_arg(ap, char **); gc = true; formatted = 1; break;
        case 'w': w = va_arg(ap, double *); gw = true; break;
        case 'f': f = va_arg(ap, double *); gf = true; break;
        case 'u': u = va_arg(ap, double *); gu = true; break;
        case 'b': b = va_arg(ap, ZCharRaw *); gb = true; break;
        default: break;
        }
    }
    va_end(ap);
    // nwgt is kept consistent with the presence of weight records: at least 1 when records exist,
    // and 0 when none do.
    if (dc->wgt && dc->nwgt == 0) dc->nwgt = 1;
    if (!dc->wgt && dc->nwgt != 0) dc->nwgt = 0;
    ModelDesign *md = dc->design;
    ObsSource *os = dc->obssrc;
    if (!md || !os) return 1;
    if ((formatted && !os->fmtmap) || !os->rawmap) zfetchmap(dc, formatted);
    RqRecMap *map = formatted ? os->fmtmap : os->rawmap;
    const uint8_t *row = static_cast<const uint8_t *>(formatted ? os->fmtrow : os->rawrow);
    if (!map || !row) {
        // No map could be made (505/72 sent): the observation has no values,
        // so every requested target becomes missing (texts blank) instead of
        // keeping the previous observation's, and the callers' checks reject it.
        const double mv = zmissval();
        for (int k = 0; gz && z && k < md->nquant; ++k) z[k] = mv;
        for (int j = 0; gy && y && j < dc->nresp; ++j) y[j] = mv;
        if (gw && w) *w = mv;
        if (gf && f && dc->freq) *f = mv;
        int iu = 0, ib = 0;
        for (int k = 0; k < md->nclass; ++k) {
            const ClassVar *cv = &md->classvars[k];
            if (!cv->desc) continue;
            if (gc && c && c[k]) std::memset(c[k], ' ', size_t(zfmtslot(cv)));
            if (cv->desc->type == 1) {
                if (gu && u) u[iu] = mv;
                ++iu;
            } else {
                if (gb && b && b[ib].buf) std::memset(b[ib].buf, ' ', size_t(cv->desc->storlen));
                ++ib;
            }
        }
        return 1;
    }
    if (map->fill) map->fill(map, const_cast<uint8_t *>(row));
    else rqrecget(map, const_cast<uint8_t *>(row));

    int off = 0;
    // Offsets are recomputed in zlayout's order rather than taken from the map, so both walks must
    // agree.
    for (int k = 0; k < md->nquant; ++k, off += 8)
        if (gz && z) z[k] = rowd(row, off);
    // Role values go into their role records, not into caller targets.
    if (dc->xrole2) { dc->xrole2->value = rowd(row, off); off += 8; }
    for (int j = 0; j < dc->nresp; ++j, off += 8)
        if (gy && y) y[j] = rowd(row, off);
    if (dc->xrole1) { dc->xrole1->value = rowd(row, off); off += 8; }
    if (dc->xrole3) { dc->xrole3->value = rowd(row, off); off += 8; }
    if (formatted) {
        for (int k = 0; k < md->nclass; ++k) {
            const ClassVar *cv = &md->classvars[k];
            if (!cv->desc) continue;
            if (gc && c && c[k]) std::memcpy(c[k], row + off, size_t(zfmtslot(cv)));
            off += zfmtslot(cv);
        }
    }
    if (!dc->wgt) {
        off += 8;
    } else {
        if (gw && w) {
            // The weight is the mean of the records. For example, records 2 and 4 give 3. A
            // missing record, or a sum that overflows to infinity, makes it missing.
            double sum = 0;
            bool miss = false;
            for (int j = 0; j < dc->nwgt && !miss; ++j) {
                double v = rowd(row, off + 8 * j);
                if (zismiss(v) || zismiss(sum)) miss = true;
                else sum += v;
            }
            *w = (miss || zismiss(sum)) ? zmissval() : sum / dc->nwgt;
        }
        off += 8 * dc->nwgt;
    }
    if (gf && f && dc->freq) *f = rowd(row, off);
    off += 8;
    // Raw CLASS values come last, so the walk ends early when neither 'u' nor 'b' was asked for.
    if (!gu && !gb) return 1;
    int iu = 0, ib = 0;
    // u and b have separate counters. For CLASS variables A (numeric), B (character) and C
    // (numeric), A goes to u[0], C to u[1] and B to b[0].
    for (int k = 0; k < md->nclass; ++k) {
        const ClassVar *cv = &md->classvars[k];
        if (!cv->desc) continue;
        if (cv->desc->type == 1) {
            if (gu && u) u[iu] = rowd(row, off);
            ++iu;
            off += 8;
        } else {
            int len = cv->desc->storlen;
            if (gb && b && b[ib].buf) std::memcpy(b[ib].buf, row + off, size_t(len));
            ++ib;
            off += len;
        }
    }
    return 1;
}

// ------------------------------------------------------------------ evaluation set-up
void zresplink(DesignCtx *dc)
{
    if (!dc || !dc->resplink) return;
    ModelDesign *md = dc->design;
    for (int j = 0; j < dc->nresp; ++j) {
        // Every link is nulled first, so a response that is not also a CLASS variable stays null.
        // zobsstat uses the links to treat an unknown response level as a role miss.
        dc->resplink[j] = nullptr;
        const RqVarDesc *rd = dc->resp[j].desc;
        if (!rd || !md || !dc->levidx) continue;
        for (int k = 0; k < md->nclass; ++k) {
            const RqVarDesc *cd = md->classvars[k].desc;
            if (cd && cd->varnum == rd->varnum) {
                dc->resplink[j] = &dc->levidx[k];
                break;
            }
        }
    }
}

int zevalinit(DesignCtx *dc, RqAlloc *a)
{
    if (!dc->obssrc) {
        dc->obssrc = static_cast<ObsSource *>(zoptblk(a, sizeof(ObsSource), ALLOCF_ZFILL));
        if (!dc->obssrc) return ZRC_NOMEM;
        // The allocator is remembered in the source; zobsstat's scratch blocks come from it too.
        dc->obssrc->alloc = a;
    }
    ModelDesign *md = dc->design;
    if (!md) return 1;
    // Evaluation looks levels up by formatted text, so the formatted map is used.
    dc->fetchfmt = 1;
    // The buffers are cleared first, so an early return leaves nulls rather than another
    // evaluation's blocks.
    dc->contvals = nullptr;
    dc->levidx = nullptr;
    dc->fmtvals = nullptr;
    dc->resplink = nullptr;
    if (md->nquant > 0) {
        dc->contvals = static_cast<double *>(zoptblk(a, zmulsize(size_t(md->nquant), 8), ALLOCF_NOFILL));
        if (!dc->contvals) return ZRC_NOMEM;
    }
    if (md->nclass > 0) {
        dc->levidx = static_cast<int32_t *>(zoptblk(a, zmulsize(size_t(md->nclass), 4), ALLOCF_NOFILL));
        // fmtvals is tried only when levidx was obtained, so the one null check covers both
        // blocks.
        dc->fmtvals = dc->levidx ? static_cast<char **>(zoptblk(a, zmulsize(size_t(md->nclass), 8), ALLOCF_NOFILL)) : nullptr;
        if (!dc->fmtvals) return ZRC_NOMEM;
    }
    if (dc->nresp > 0) {
        dc->resplink = static_cast<int32_t **>(zoptblk(a, zmulsize(size_t(dc->nresp), 8), ALLOCF_NOFILL));
        if (!dc->resplink) return ZRC_NOMEM;
        for (int j = 0; j < dc->nresp; ++j) dc->resplink[j] = nullptr;
    }
    zresplink(dc);
    for (int k = 0; k < md->nclass; ++k) {
        // Each text buffer is zfmtslot bytes, the amount zfetch copies into it. A zero width
        // leaves a null buffer, which zfetch skips.
        int w = zfmtslot(&md->classvars[k]);
        dc->fmtvals[k] = nullptr;
        if (w > 0) {
            dc->fmtvals[k] = static_cast<char *>(zoptblk(a, size_t(w), ALLOCF_NOFILL));
            if (!dc->fmtvals[k]) return ZRC_NOMEM;
        }
    }
    // Only empty slots are bound, so methods a caller installed are kept. The first failure stops
    // the chain.
    if (zbindm(reinterpret_cast<void *>(&zfetch), &dc->fetch) != 0 ||
        zbindm(reinterpret_cast<void *>(&zobsrewind), &dc->startpass) != 0 ||
        zbindm(reinterpret_cast<void *>(&zobsnext), &dc->nextobs) != 0)
        return ZRC_FAIL;
    return 0;
}

// ------------------------------------------------------------------ level-pass forwarders
int zlevstart(LevelizeCtx *lc, ModelDesign *md)
{
    DesignCtx *dc = static_cast<DesignCtx *>(lc->lctx);
    // The pass's wish sets fetchfmt, which both the letter choice in zlevfetch and the map
    // zfetchlost checks follow.
    dc->fetchfmt = lc->fmtwanted;
    // An empty slot falls back to the default routine directly, and the context also serves as the
    // reader argument.
    DcStartFn fn = dc->startpass ? zmethod<DcStartFn>(dc->startpass) : &zobsrewind;
    return fn(dc, md, dc);
}

int zlevnext(LevelizeCtx *lc, ModelDesign *md)
{
    DesignCtx *dc = static_cast<DesignCtx *>(lc->lctx);
    DcNextFn fn = dc->nextobs ? zmethod<DcNextFn>(dc->nextobs) : &zobsnext;
    return fn(dc, md);
}

int zlevfetch(LevelizeCtx *lc, ModelDesign *md)
{
    DesignCtx *dc = static_cast<DesignCtx *>(lc->lctx);
    DcFetchFn fn = dc->fetch ? zmethod<DcFetchFn>(dc->fetch) : &zfetch;
    int rc;
    if (dc->fetchfmt) rc = fn(dc, "zcub", lc->contbuf, lc->fmtbuf, lc->numraw, lc->charraw);
    else rc = fn(dc, "zub", lc->contbuf, lc->numraw, lc->charraw);
    // zfetch returns 1 even when no map could be made, so that loss is found through zfetchlost
    // and makes the pass fail.
    if (zfetchlost(dc, dc->fetchfmt)) return 0;  // the observation could not be read
    if (md->freqvar) {
        // The frequency goes into the design's freqval through a separate fetch.
        int rf = fn(dc, "f", &md->freqval);
        if (zfetchlost(dc, dc->fetchfmt)) return 0;
        return (rc && rf) ? 1 : 0;
    }
    return rc;
}

int zlevhook(LevelizeCtx *lc)
{
    DesignCtx *dc = static_cast<DesignCtx *>(lc->lctx);
    // Without a hook, 1 is returned at once and usef is left as it is.
    if (!dc->clshook) return 1;
    return zmethod<DcClsHookFn>(dc->clshook)(lc->usef, dc->design ? dc->design->owner : nullptr);
}
