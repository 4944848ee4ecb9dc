// The percentile files of one preparation (modelspec/zsplknots.h): the
// values of every variable that needs percentile knots, written once in one
// data pass and sorted by the host sort into a separate file per variable.
//   P1: a variable needs percentiles when it is among the first nstmtvars
//       members of a lead spline record with the percentile knot method;
//   P2: an observation counts when zobsstat gives 0, its weight (with a
//       weight variable) is present and above 0, and its frequency (with a
//       frequency variable) is present with floor(frequency) > 0;
//   P3: a failed create, write or sort sends the host's message for the
//       status (rqmsgrc), sets step code 1020, closes every file and gives 3.
#include "modelspec/zsplknots.h"
#include <cmath>
#include "abi/rqbind.h"
#include "abi/rqdctx.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/zsort.h"
#include "design/zobsstat.h"

namespace {

constexpr int PCTL_SORTBUF = 10000;  // records of sort buffer at most

// Is QuantVar qi a percentile variable (P1)?
bool needspctl(const ModelDesign *md, int qi)
{
    for (int c = 0; c < md->ncef; ++c) {
        const EftVar *ev = &md->cefs[c];
        if (ev->ceftype != CEFTYPE_SPLINE || !ev->grplead || !ev->splinectl) continue;
        if (ev->splinectl->knotmethod != KNOTM_PERCENTILE) continue;
        for (int j = 0; j < ev->nstmtvars && ev->qmembers; ++j)
            if (ev->qmembers[j] == qi) return true;
    }
    return false;
}

// P3: report, close, 3.
int filefail(PctlFiles *pf, int32_t st)
{
    pf->status = st;
    zhoststat(st, nullptr, 0, 1020);
    zsplpclose(pf);
    return 3;
}

}  // namespace

void zsplpclose(PctlFiles *pf)
{
    if (!pf) return;
    RqAlloc *a = zdefalloc();
    for (int s = 0; s < pf->nvars; ++s) {
        if (pf->unsorted && pf->unsorted[s]) rqufclose(pf->unsorted[s], RQUF_DISCARD);
        if (pf->sorted && pf->sorted[s]) rqufclose(pf->sorted[s], RQUF_DISCARD);
    }
    zfree(a, pf->qidx);
    zfree(a, pf->slot);
    zfree(a, pf->unsorted);
    zfree(a, pf->sorted);
    int32_t st = pf->status;
    *pf = PctlFiles{};
    pf->status = st;
}

int zsplpctl(DesignCtx *dc, PctlFiles *pf)
{
    *pf = PctlFiles{};
    ModelDesign *md = dc->design;
    if (!md || md->nquant <= 0 || md->ncef <= 0) return 0;
    int n = 0;
    for (int q = 0; q < md->nquant; ++q)
        if (needspctl(md, q)) ++n;
    if (n == 0) return 0;
    RqAlloc *a = zdefalloc();
    pf->qidx = static_cast<int32_t *>(zoptblk(a, zmulsize(size_t(n), 4), ALLOCF_ZFILL));
    pf->slot = static_cast<int32_t *>(zoptblk(a, zmulsize(size_t(md->nquant), 4), ALLOCF_ZFILL));
    pf->unsorted = static_cast<RqUfile **>(zoptblk(a, zmulsize(size_t(n), 8), ALLOCF_ZFILL));
    pf->sorted = static_cast<RqUfile **>(zoptblk(a, zmulsize(size_t(n), 8), ALLOCF_ZFILL));
    if (!pf->qidx || !pf->slot || !pf->unsorted || !pf->sorted) {
        zsplpclose(pf);
        return 3;
    }
    for (int q = 0; q < md->nquant; ++q) {
        pf->slot[q] = -1;
        if (needspctl(md, q)) {
            pf->slot[q] = pf->nvars;
            pf->qidx[pf->nvars++] = q;
        }
    }
    for (int s = 0; s < n; ++s) {
        int32_t st = rqufnew(&pf->unsorted[s], &RQ_UFSPEC, 0, 0);
        if (!st && !pf->unsorted[s]) st = int32_t(RQST_UF_CREATE);
        if (!st) st = rqufseek(pf->unsorted[s], RQUF_REWRITE);
        if (!st) st = rqufseek(pf->unsorted[s], 0);
        if (!st) st = rqufnew(&pf->sorted[s], &RQ_UFSPEC, RQUF_SORTOUT_A, RQUF_SORTOUT_B);
        if (!st && !pf->sorted[s]) st = int32_t(RQST_UF_CREATE);
        if (st) return filefail(pf, st);
    }

    // The data pass (P2).
    const bool hasf = dc->freq != nullptr, hasw = dc->wgt != nullptr;
    const int reclen = hasf ? 16 : 8;
    DcStartFn start = zmethod<DcStartFn>(dc->startpass);
    DcNextFn next = zmethod<DcNextFn>(dc->nextobs);
    if (!start || !next || start(dc, md, nullptr) != 0) {
        rqmsgput(MSGSET_EFF, 99);
        zsevup(&md->severity, SEV_ERROR);
        zsplpclose(pf);
        return 1;
    }
    double wgt = 0, freq = 0;
    while (next(dc, md)) {
        int st = zobsstat(dc, nullptr, hasw ? &wgt : nullptr, hasf ? &freq : nullptr);
        if (st != 0) continue;
        if (hasw && (zismiss(wgt) || !(wgt > 0))) continue;
        double f = 1;
        if (hasf) {
            if (zismiss(freq)) continue;
            f = std::floor(freq);
            if (!(f > 0)) continue;
            pf->freqsum += f;
        }
        pf->nobs += 1;
        for (int s = 0; s < n; ++s) {
            double rec[2] = {dc->contvals[pf->qidx[s]], f};
            if (int32_t wst = rqufwrite(pf->unsorted[s], rec, reclen)) return filefail(pf, wst);
        }
    }
    if (pf->nobs == 0) {
        rqmsgput(MSGSET_EFF, 100);
        zsevup(&md->severity, SEV_ERROR);
        zsplpclose(pf);
        return 1;
    }

    // One sort per variable into its own sorted file.
    const int64_t nrec = int64_t(pf->nobs);
    const size_t nbuf = size_t(nrec < PCTL_SORTBUF ? nrec : PCTL_SORTBUF);
    void *buf = zoptblk(a, zmulsize(nbuf, size_t(reclen)), ALLOCF_NOFILL);
    if (!buf) {
        zsplpclose(pf);
        return 3;
    }
    RqSortKey key{0, 8, RQSORTK_DOUBLE, RQSORT_ASC};
    for (int s = 0; s < n; ++s) {
        int32_t st = rqufseek(pf->sorted[s], 0);
        if (!st) {
            RqSortIn in{};
            in.file = pf->unsorted[s];
            in.reclen = reclen;
            in.count = nrec;
            in.buf = buf;
            RqSortReq req;
            zsortfill(&req, &in, pf->sorted[s], 1, &key);
            st = zsortrun(&req);
        }
        if (st) {
            zfree(a, buf);
            return filefail(pf, st);
        }
    }
    zfree(a, buf);
    if (!hasf) pf->freqsum = 0;
    return 0;
}
