// The block reader and writer of the time-blocked evaluation file (see zblock.h).
#include "evaluate/zblock.h"
#include <cstring>
#include "base/zmem.h"
#include "abi/rqbind.h"

// Sizes the buffer for the widest block: tiemax records (at least 1) rounded up to whole file
// records, so any block whose count stays within tiemax fits.
int zblkopen(ZBlkRd *r, const EvalLayout *lay, RqAlloc *a)
{
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->cur = -1;
    r->filerec = -1;
    if (!lay->blkfile || lay->nblk <= 0 || !lay->blkpos || lay->npred <= 0 || lay->blkrecn <= 0) return ZRC_MISSING;
    r->file = lay->blkfile;
    r->pos = lay->blkpos;
    r->nblk = lay->nblk;
    r->m = lay->npred;
    r->recn = lay->blkrecn;
    int64_t d = lay->tiemax > 0 ? lay->tiemax : 1;
    r->cap = zblkrecs(d, r->m, r->recn) * r->recn;
    r->alloc = a;
    r->buf = static_cast<double *>(zoptblk(a, zmulsize(size_t(r->cap), sizeof(double)), ALLOCF_NOFILL2));
    if (!r->buf) {
        // The reader is cleared again so that a later zblkclose frees nothing.
        std::memset(static_cast<void *>(r), 0, sizeof *r);
        r->cur = -1;
        return ZRC_NOMEM;
    }
    return ZRC_OK;
}

int zblkread(ZBlkRd *r, int32_t k)
{
    r->cur = -1;
    r->cnt = 0;
    if (!r->buf || k < 0 || k >= r->nblk) return ZRC_FAIL;
    int64_t first = r->pos[k], nrec = r->pos[k + 1] - first;
    // A block longer than the buffer sized at open is rejected rather than overrun.
    if (nrec <= 0 || nrec * r->recn > r->cap) return ZRC_FAIL;
    // The seek is skipped when the file already sits at the block's first record, as after reading
    // the previous block in ascending order.
    if (r->filerec != first) {
        int32_t st = rqufseek(r->file, first);
        if (st != 0) {
            r->status = st;
            r->filerec = -1;
            rqmsgrc(0, st);
            return ZRC_MISSING;
        }
    }
    int len = r->recn * int(sizeof(double));
    for (int64_t q = 0; q < nrec; ++q) {
        int32_t st = rqufread(r->file, r->buf + q * r->recn, len);
        if (st != 0) {
            r->status = st;
            r->filerec = -1;
            rqmsgrc(0, st);
            return ZRC_MISSING;
        }
    }
    // Where the file now stands; the next ascending block then needs no seek.
    r->filerec = first + nrec;
    double c = r->buf[EVB_COUNT];
    // The count must give exactly the records the index says the block takes.
    if (!(c >= 1) || c > double(INT32_MAX) || zblkrecs(int64_t(c), r->m, r->recn) != nrec) return ZRC_FAIL;
    r->cnt = int32_t(c);
    r->cur = k;
    return ZRC_OK;
}

void zblkclose(ZBlkRd *r)
{
    // buf is null after a failed open or a prior close, so closing twice does nothing.
    if (r->buf) zfree(r->alloc, r->buf);
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->cur = -1;
}

int32_t zblkwrite(RqUfile *file, double *blk, int32_t c, int32_t m, int32_t recn)
{
    int64_t w = zevbwidth(c, m), nrec = zblkrecs(c, m, recn);
    // Zeros the tail of the last record: with m = 2, recn = 10 and c = 2 the width is 15, so two
    // records with 5 padding doubles.
    std::memset(blk + w, 0, size_t(nrec * recn - w) * sizeof(double));
    int len = recn * int(sizeof(double));
    for (int64_t q = 0; q < nrec; ++q) {
        int32_t st = rqufwrite(file, blk + q * recn, len);
        if (st != 0) return st;
    }
    return 0;
}
