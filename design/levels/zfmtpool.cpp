// The format pool of the threaded level pass (declared in zfmtpool.h).
//
// Edge behaviours:
//   E1: a numeric text longer than vdispw at the format width (output
//       conversion) is formatted again at vdispw, so the blanks written in
//       front of it never run before text;
//   E2: a character value whose input was converted while the output is
//       not is copied from work to text like any other;
//   E3: a variable's handle slot (RqVarDesc +168) is cleared before each
//       bind, so a failed bind cannot hand the previous record's handle on;
//   E4: a failure after some formats were bound releases them and gives
//       the variables their ordinary preparation back (zfmtfree).
#include "design/levels/zfmtpool.h"
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqenc.h"
#include "base/zglobal.h"
#include "base/zmem.h"

namespace {

// Handed to rqkproperty with its length, 21 UTF-16 units; the value read is kept in cei and handed
// to every converter made later.
constexpr char16_t kCei[] = u"RQNLS.ZOR_SESSION_CEI";
// The formatting extension's name, passed to rqkextload with its length of 6 units.
constexpr char16_t kFmtExt[] = u"rqefmt";

// Zero-filled block of n elements from the kernel pool; n of 0 still gets one element, and a zero
// byte count from zmulsize gives null instead of allocating.
void *kblk(RqKPool *kp, size_t n, size_t size)
{
    const size_t bytes = zmulsize(n ? n : 1, size);
    return bytes ? kp->al.alloc(&kp->al, bytes, ALLOCF_ZFILL) : nullptr;
}

// Calls the engine: format width w, decimals d, input in/inlen into work.
int engine(FmtRec *r, RqFmtHandle *h, int w, int d, const void *in, int64_t inlen)
{
    h->width = w;
    h->decimals = d;
    h->in = in;
    h->inlen = inlen;
    h->out = r->work;
    h->room = r->fmthdr->maxw;
    h->zero56 = 0;
    h->outlen = 0;
    h->format(h, 0, w, r->fmthdr);
    // A zero or negative outlen becomes 0, which callers treat as FMTVAL_EMPTY.
    return h->outlen > 0 ? h->outlen : 0;
}

}  // namespace

// Everything comes from one named kernel pool, so failure at any step releases it all through
// zfmtfree. Records are built in order: per-variable widths from record 0's descriptors, then one
// bound handle per record and variable, then buffers sized from the largest widths found.
FormatPool *zfmtpool(void *ds, const int32_t *varnums, int nvars, int nthreads, int *error, int s, const int32_t *widths)
{
    // error is optional; without it the codes go to a local.
    int dummy = 0;
    if (!error) error = &dummy;
    *error = FMTERR_ARGS;
    if (!varnums || nvars <= 0 || nthreads <= 0) return nullptr;
    *error = FMTERR_FAIL;
    RqKernel *k = zg_kernel;
    if (!k) return nullptr;
    RqKPool *kp = rqkpoolnew(k, "Format pool", KPOOL_NAMED);
    if (!kp) return nullptr;
    FormatPool *fp = static_cast<FormatPool *>(kblk(kp, 1, sizeof(FormatPool)));
    if (!fp) {
        kp->release(kp);
        return nullptr;
    }
    fp->fkpool = kp;
    fp->nthr = nthreads;
    fp->nvars = nvars;
    fp->dataset = ds;
    fp->encsvc = static_cast<RqEncSvc *>(k->encsvc);
    fp->recs = static_cast<FmtRec *>(kblk(kp, size_t(nthreads), sizeof(FmtRec)));
    fp->vtype = static_cast<int32_t *>(kblk(kp, size_t(nvars), 4));
    fp->vdispw = static_cast<int32_t *>(kblk(kp, size_t(nvars), 4));
    fp->vfmtw = static_cast<int32_t *>(kblk(kp, size_t(nvars), 4));
    fp->vfmtd = static_cast<int32_t *>(kblk(kp, size_t(nvars), 4));
    fp->vnum = static_cast<int32_t *>(kblk(kp, size_t(nvars), 4));
    // Only the property read changes err; every other failure reports FMTERR_FAIL.
    int err = FMTERR_FAIL;
    bool ok = fp->recs && fp->vtype && fp->vdispw && fp->vfmtw && fp->vfmtd && fp->vnum;
    // 2. the session encoding
    if (ok && rqkproperty(k, kCei, 21, 3, fp->cei, 8) != 0) {
        ok = false;
        err = FMTERR_PROP;
    }
    // 3. the extension and its engine
    if (ok) fp->fmtext = static_cast<RqFmtExt *>(rqkextload(k, kFmtExt, 6, 0));
    if (ok && fp->fmtext) fp->engine = fp->fmtext->newengine(fp->fmtext);
    ok = ok && fp->engine;
    if (ok) fp->engine->setlocale(fp->engine, rqlocale(0));
    // 4. per record and variable: widths (first record), then a bound format
    bool anychar = false;
    for (int r = 0; r < nthreads && ok; ++r) {
        FmtRec *rec = &fp->recs[r];
        rec->fmthdr = fp;
        rec->handles = static_cast<RqFmtHandle **>(kblk(kp, size_t(nvars), sizeof(void *)));
        ok = rec->handles != nullptr;
        for (int j = 0; j < nvars && ok; ++j) {
            RqVarDesc *d = nullptr;
            if (rqvarinfo(ds, varnums[j], &d) != 0 || !d) {
                ok = false;
                break;
            }
            // Widths come from record 0 only. For example, with s of -1 a numeric variable without
            // format gets w 12 and in its storage length; a positive widths[j] overrides either.
            if (r == 0) {
                const bool hasfmt = d->fmtw != 0 || d->fmtnamelen != 0;
                const bool isnum = d->type == 1;
                int w, in;
                if (s == -1) {
                    w = hasfmt ? d->fmtw : isnum ? 12 : d->displen;
                    in = d->storlen;
                } else if (s == -2) {
                    w = d->fmtw;
                    in = d->displen;
                } else {
                    w = s == 0 ? 16 : s;
                    in = d->storlen;
                }
                if (widths && widths[j] > 0) w = widths[j];
                if (w <= 0) w = isnum ? 12 : (d->displen > 0 ? d->displen : 16);  // a descriptor without a width
                if (in <= 0) in = d->storlen > 0 ? d->storlen : 1;
                fp->vdispw[j] = w;
                fp->vfmtw[j] = d->dispw;
                fp->vfmtd[j] = d->fmtd;
                fp->vnum[j] = varnums[j];
                fp->vtype[j] = d->type;
                if (!isnum) anychar = true;
                // maxw and maxin start at 0 because the pool block is zero-filled.
                if (w > fp->maxw) fp->maxw = w;
                if (in > fp->maxin) fp->maxin = in;
            }
            d->fmthandle = nullptr;  // E3
            int32_t vn = varnums[j];
            // The bind leaves its handle in the descriptor's fmthandle, read back on the next
            // line; each record binds its own handle for every variable.
            const int rc = rqfmtbind(ztaskctx(), rqlocale(0), ds, 70, &vn, 1, 0, fp->fmtext);
            rec->handles[j] = static_cast<RqFmtHandle *>(d->fmthandle);
            if (rc != 0 || !rec->handles[j]) ok = false;
        }
    }
    // 5. buffers
    for (int r = 0; r < nthreads && ok; ++r) {
        FmtRec *rec = &fp->recs[r];
        // Input text fills the first maxin bytes and the output text the rest, e.g. maxin 8 and
        // maxw 12 give 20 bytes with text at offset 8.
        rec->inbuf = static_cast<char *>(kblk(kp, size_t(fp->maxin) + size_t(fp->maxw), 1));
        // Twice maxw because converters take the engine's output as 2 x d bytes.
        rec->work = static_cast<char *>(kblk(kp, 2 * size_t(fp->maxw), 1));
        // conv is made only when some variable is character, and is as large as the room zfmtval
        // passes to the input converter.
        if (anychar) rec->conv = static_cast<char *>(kblk(kp, 2 * size_t(fp->maxw > fp->maxin ? fp->maxw : fp->maxin), 1));
        ok = rec->inbuf && rec->work && (!anychar || rec->conv);
        if (ok) rec->text = rec->inbuf + fp->maxin;
    }
    if (!ok) {
        zfmtfree(&fp);  // E4
        *error = err;
        return nullptr;
    }
    *error = FMTERR_OK;
    return fp;
}

int zfmtval(FmtRec *r, int i)
{
    FormatPool *fp = r ? r->fmthdr : nullptr;
    if (!fp) return FMTVAL_NOPOOL;
    if (i < 0 || i >= fp->nvars) return FMTVAL_INDEX;
    r->textlen = 0;
    RqFmtHandle *h = r->handles[i];
    if (!h) return FMTVAL_NOPOOL;
    // Converters are made per record on first need and kept until zfmtfree.
    const bool cin = h->inconv == FMTH_CONVERT, cout = h->outconv == FMTH_CONVERT;
    if (cout && !r->outconv && !(fp->encsvc && (r->outconv = fp->encsvc->outconv(fp->encsvc, fp->cei))))
        return FMTVAL_NOPOOL;
    const int vdispw = fp->vdispw[i];
    if (fp->vtype[i] == 1) {
        if (cout) {
            // Example: vdispw 8, vfmtw 12 gives a first pass at width 12; a 10-byte result is
            // redone at 8, while a 5-byte result gets 3 leading blanks.
            int w = fp->vfmtw[i] > 0 ? fp->vfmtw[i] : vdispw;
            int d = engine(r, h, w, fp->vfmtd[i], &r->value, 8);
            if (d > vdispw) d = engine(r, h, vdispw, fp->vfmtd[i], &r->value, 8);  // E1
            if (d == 0) return FMTVAL_EMPTY;
            const int e = vdispw - d;
            if (e >= 1) std::memset(r->text, ' ', size_t(e));
            const int at = e > 0 ? e : 0;
            int64_t n = 0;
            // The converted text starts after the blanks, so its room is maxw less their count and
            // textlen is n plus that count.
            const int32_t st = r->outconv->convert(r->outconv, r->work, 2 * int64_t(d), r->text + at, fp->maxw - at, &n);
            // RQST_XCODE is accepted like 0; any other nonzero status leaves a blank text.
            if (st != 0 && uint32_t(st) != RQST_XCODE) {
                r->textlen = 0;
                return FMTVAL_CONV;
            }
            r->textlen = n + at;
        } else {
            const int d = engine(r, h, vdispw, fp->vfmtd[i], &r->value, 8);
            if (d == 0) return FMTVAL_EMPTY;
            // Without output conversion the engine's bytes are copied unchanged and
            // left-justified.
            std::memcpy(r->text, r->work, size_t(d));
            r->textlen = d;
        }
        return FMTVAL_OK;
    }
    const void *in = r->inbuf;
    int64_t inlen = r->inlen;
    if (cin) {
        if (!r->inconv && !(fp->encsvc && (r->inconv = fp->encsvc->inconv(fp->encsvc, fp->cei)))) return FMTVAL_NOPOOL;
        int64_t n = 0;
        const int64_t room = 2 * int64_t(fp->maxw > fp->maxin ? fp->maxw : fp->maxin);
        const int32_t st = r->inconv->convert(r->inconv, r->inbuf, r->inlen, r->conv, room, &n);
        // A failed input conversion reports an empty value; textlen is already 0 from the start of
        // the call.
        if (st != 0 && uint32_t(st) != RQST_XCODE) return FMTVAL_EMPTY;
        in = r->conv;
        // n counts bytes of the converted input; the engine is given n / 2.
        inlen = n / 2;
    }
    const int L = engine(r, h, vdispw, 0, in, inlen);
    if (L == 0) return FMTVAL_EMPTY;
    r->textlen = L;
    if (cout) {
        int64_t n = 0;
        const int32_t st = r->outconv->convert(r->outconv, r->work, 2 * int64_t(L), r->text, fp->maxw, &n);
        if (st != 0 && uint32_t(st) != RQST_XCODE) {
            r->textlen = 0;
            return FMTVAL_CONV;
        }
        r->textlen = n;
    } else {
        std::memcpy(r->text, r->work, size_t(L));  // E2
    }
    return FMTVAL_OK;
}

void zfmtfree(FormatPool **pp)
{
    if (!pp || !*pp) return;
    FormatPool *fp = *pp;
    // Every pointer is tested, so a pool that failed halfway through construction is torn down
    // too.
    for (int r = 0; fp->recs && r < fp->nthr; ++r) {
        FmtRec *rec = &fp->recs[r];
        for (int j = 0; rec->handles && j < fp->nvars; ++j)
            if (rec->handles[j]) {
                rec->handles[j]->release(rec->handles[j]);
                rec->handles[j] = nullptr;
            }
        if (rec->outconv) rec->outconv->release(rec->outconv);
        if (rec->inconv) rec->inconv->release(rec->inconv);
        rec->outconv = rec->inconv = nullptr;
    }
    if (fp->engine) fp->engine->release(fp->engine);
    fp->engine = nullptr;
    if (fp->fmtext) {
        // Descriptors go back to their ordinary preparation before the extension that bound them
        // is released.
        for (int j = 0; fp->vnum && j < fp->nvars; ++j) {
            RqVarDesc *d = nullptr;
            int32_t vn = fp->vnum[j];
            // A vnum of 0 is a variable record 0 never reached, left at its zero fill.
            if (vn == 0 || rqvarinfo(fp->dataset, vn, &d) != 0 || !d) continue;
            rqfmtfree(ztaskctx(), &d->fmtword, zg_host ? zg_host->task : nullptr, d);
            d->fmtword = 0;
            d->fmthandle = nullptr;
            rqvarfmtprep(fp->dataset, 70, &vn, 1);
        }
        fp->fmtext->release(fp->fmtext);
        fp->fmtext = nullptr;
    }
    // The header lives in the pool it names, so the pool is read before *pp is cleared and
    // released last.
    RqKPool *kp = fp->fkpool;
    *pp = nullptr;
    kp->release(kp);
}
