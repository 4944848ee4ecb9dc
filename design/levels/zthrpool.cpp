// The thread pool of the threaded data passes (declared in zthrpool.h).
//
// Edge behaviours:
//   E1: every started worker is stopped (its own started flag), whatever
//       busy says, so no event is released under a live thread;
//   E2: 2 x CPUCOUNT, the row count and the memory figures are computed in
//       64 bits; more than LEV_MAXWORKERS workers fall back; rows lies
//       between LEV_MINROWS (1 in the combination pass) and INT_MAX / rowsize;
//   E3: the recovery point is set before the first wait, and the abort
//       handler's handle is cleared when it is removed;
//   E4: a worker resets nrows before evready, so the reader never loses a
//       row it appended after the post;
//   E5: each pointer is cleared once its object is released;
//   E6: a worker's abort code is read only after its thread has ended (the
//       worker clears it at each buffer, so reading it earlier is a race).
#include "design/levels/zthrpool.h"
#include <climits>
#include <csetjmp>
#include <type_traits>
#include <initializer_list>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "run/zopt.h"

// The recovery point's record type, taken from longjmp's first parameter
// (a pointer to it). Deduced from a function pointer: clang keeps the
// no-return attribute in the function's type, which a partial
// specialisation on the bare type does not match.
template <class R, class A, class... B> A FirstParam(R (*)(A, B...));
using RecoverPtr = decltype(FirstParam(&std::longjmp));
// Checks that the platform's jump record fits in the LEV_RECOVER-byte block each worker gets for
// its recovery point. A larger record would make setjmp in zlevwork write past that block.
static_assert(sizeof(std::remove_pointer_t<RecoverPtr>) <= size_t(LEV_RECOVER), "the recovery point fits its 656 bytes");

namespace {

constexpr char16_t kAvl[] = u"rqeavl";

// Rounds up to a multiple of 8 so that row fields and node sizes stay 8-byte aligned: 13 becomes
// 16, and 16 stays 16.
inline int round8(int64_t n) { return int((n + 7) & ~int64_t(7)); }

// Returns a zero-filled block for n items of size bytes from the kernel pool, or null for no pool,
// a negative count or a non-positive size.
void *kblk(RqKPool *kp, int64_t n, int64_t size)
{
    if (!kp || n < 0 || size <= 0) return nullptr;
    // A count of 0 still allocates one item, so a request for no items gives a non-null block. A
    // product of 0 from zmulsize is taken as failure.
    const size_t bytes = zmulsize(size_t(n ? n : 1), size_t(size));
    return bytes ? kp->al.alloc(&kp->al, bytes, ALLOCF_ZFILL) : nullptr;
}

// Resets the event before releasing it.
void relevent(RqEvent *&e)
{
    if (!e) return;
    e->reset(e);
    e->release(e);
    e = nullptr;  // E5
}

// True only for a non-null event whose test reports it posted. When word is given, test fills it,
// and failed reads the RQST status from it.
int posted(RqEvent *e, uint32_t *word = nullptr) { return e && e->test(e, word); }

// failcode refined by a worker's abort code.
int refine(int failcode, int abortcode)
{
    // Failcodes 0 and 1 (no failure, set-up failure) and failures without an abort pass unchanged.
    // Abort codes 1 to 9 map to 43 to 51, 11 to 13 map to 52 to 54, and any other code maps to 55.
    // For example, reason 2 gives abortcode 3 and then 45.
    if (failcode <= 1 || abortcode == 0) return failcode;
    if (abortcode >= 1 && abortcode <= 9) return 42 + abortcode;
    if (abortcode >= 11 && abortcode <= 13) return 41 + abortcode;
    return 55;
}

void reltree(RqAvlTree *&t)
{
    if (t) t->release(t);
    t = nullptr;
}
void relpool(RqKPool *&p)
{
    if (p) p->release(p);
    p = nullptr;
}

}  // namespace

// ------------------------------------------------------------------ the worker
int zthrjump(RqThread *, void *arg, int reason)
{
    LevelizeWorker *w = static_cast<LevelizeWorker *>(arg);
    // The code is stored as reason + 1 so that it is nonzero even for reason 0. The longjmp makes
    // the setjmp in zlevwork return that same nonzero value, which takes its failure branch.
    w->abortcode = reason + 1;
    std::longjmp(static_cast<RecoverPtr>(w->recover), reason + 1);
    return 2;
}

int zlevwork(void *arg)
{
    LevelizeWorker *const w = static_cast<LevelizeWorker *>(arg);
    RqThread *t = rqkcurthread(zg_kernel);
    // The handler is installed only when none is held; aborth is cleared on every exit from the
    // loop, so a later start installs it again.
    if (t && !w->aborth) w->aborth = t->addabort(t, &zthrjump, w);
    // setjmp returns 0 on the way in. After an abort, control lands here with a nonzero value: the
    // worker calls rqkquery, posts evstatus with RQST_NOWAIT so that the reader's failed() sees
    // it, and drops to the clean-up below.
    if (setjmp(static_cast<RecoverPtr>(w->recover)) != 0) {  // E3
        rqkquery();
        w->evstatus->post(w->evstatus, RQST_NOWAIT);
    } else {
        for (;;) {
            void *ev[2] = {w->evready, w->evstop};
            // Starts at 2, outside both valid indices, so a wait that reports neither event is
            // treated as a failure.
            int64_t which = 2;
            rqwaitany(nullptr, 2, ev, &which, 0, -1);
            if (which != 0 && which != 1) {
                w->evstatus->post(w->evstatus, RQST_NOWAIT);
                break;
            }
            // evstop is tested even when evready woke the worker, so a stop takes precedence over
            // pending work.
            if (posted(w->evstop)) break;
            w->abortcode = 0;
            // A step result of 1 (zlevbuf could not get a node block) posts RQST_WORKFAIL, which
            // failed() turns into 56. Any other nonzero result posts RQST_HOSTFAIL, which becomes
            // 55.
            if (int rc = w->pool->process(w)) {
                w->evstatus->post(w->evstatus, rc == 1 ? RQST_WORKFAIL : RQST_HOSTFAIL);
                break;
            }
            w->buf->nrows = 0;  // E4
            // Resetting evready hands the buffer back: zlevhand treats a reset evready as a free
            // buffer, so the worker must not touch the buffer after this line.
            w->evready->reset(w->evready);
        }
    }
    // The handler is removed on every way out of the loop, including after an abort.
    if (t && w->aborth) {
        t->rmabort(t, w->aborth);
        w->aborth = nullptr;  // E3
    }
    // Leaves evstop reset before the thread returns; zlevstop waits for evdone, which the host
    // posts once the thread has ended.
    if (posted(w->evstop)) w->evstop->reset(w->evstop);
    return 0;
}

uint8_t *zlevnode(LevelizeWorker *w, int t)
{
    const int sz = w->pool->nodesz[t];
    // zlevpool sets blkused to LEV_BLKCAP, so the first request allocates a block. A used-up block
    // stays in its sub-pool and is released with it.
    if (!w->nodeblk[t] || w->blkused[t] >= LEV_BLKCAP) {
        w->nodeblk[t] = static_cast<uint8_t *>(kblk(w->nodepools[t], LEV_BLKCAP, sz));
        w->blkused[t] = 0;
        if (!w->nodeblk[t]) return nullptr;
    }
    // blkused[t] is not advanced here, so repeated calls return the same slot until it is
    // incremented. Example: with sz 96 and blkused 3, the node starts at byte 288 of the block.
    return w->nodeblk[t] + int64_t(w->blkused[t]) * sz;
}

// ------------------------------------------------------------------ threads
int zlevstartthreads(LevelizePool *p)
{
    RqKernel *k = zg_kernel;
    for (int i = 0; i < p->nworkers; ++i) {
        LevelizeWorker *w = &p->workers[i];
        w->pool = p;
        w->index = i;
        w->aborth = nullptr;
        w->abortcode = 0;
        // A recovery block left from an earlier start is reused rather than allocated again.
        if (!w->recover && !(w->recover = kblk(p->kpool, 1, LEV_RECOVER))) return 1;
        for (RqEvent **e : {&w->evready, &w->evstatus, &w->evdone, &w->evstop})
            if (!(*e = rqkeventnew(k, 0))) return 1;
        RqThreadSpec ts{&zlevwork, w, w->evdone, THREADSPEC_WORD};
        // Returning 1 here leaves earlier workers running. Their per-worker started flags let the
        // caller's fallback zlevfree stop them.
        if (!(w->thread = rqkthread(k, &ts))) return 1;
        w->started = 1;
        p->started = 1;
    }
    return 0;
}

// The stop sequence: every started worker (E1), then its events and thread.
static void zlevstop(LevelizePool *p, ModelDesign *md)
{
    // Message 66 goes out at most once per stop, however many workers posted evstatus; the
    // severity is raised for each such worker.
    bool sent66 = false;
    for (int i = 0; p->workers && i < p->nworkers; ++i) {
        LevelizeWorker *w = &p->workers[i];
        if (w->started) {
            // After prestop and the post of evstop, the loop spins until the host posts evdone, so
            // the events and thread below are released only once the thread has ended.
            w->thread->prestop(w->thread, 0, 0);
            w->evstop->post(w->evstop, 0);
            while (!posted(w->evdone)) {
            }
            w->started = 0;
        }
        // Only now: a running worker writes its abort code (E6).
        if (p->busy && p->failcode > 1) p->failcode = refine(p->failcode, w->abortcode);
        if (posted(w->evstatus)) {
            if (!sent66) rqmsgput(MSGSET_EFF, 66);
            sent66 = true;
            if (md) zsevup(&md->severity, SEV_ERROR);
        }
        for (RqEvent **e : {&w->evready, &w->evstatus, &w->evdone, &w->evstop}) relevent(*e);
        if (w->thread) w->thread->release(w->thread);
        w->thread = nullptr;
    }
    // Failcodes above 42 are the refined codes or the 55 and 56 set by failed(). A set-up failure
    // (1) gets no message here.
    if (p->busy && p->failcode > 42) {
        rqmsgput(MSGSET_EFF, p->failcode);
        if (md) zsevup(&md->severity, SEV_ERROR);
    }
    p->busy = 0;
    p->started = 0;
}

void zlevfree(LevelizePool *p, ModelDesign *md, int all)
{
    if (!p) return;
    // The stop sequence runs first so that no worker still uses the trees and pools released
    // below.
    zlevstop(p, md);
    for (int i = 0; p->workers && i < p->nworkers; ++i) {
        LevelizeWorker *w = &p->workers[i];
        // Each released slot is nulled, so a repeat call finds null slots and releases nothing
        // again.
        for (int t = 0; t < p->ntrees; ++t) {
            if (w->trees) reltree(w->trees[t]);
            if (w->nodepools) relpool(w->nodepools[t]);
            if (w->nodeblk) w->nodeblk[t] = nullptr;
        }
        for (int j = 0; j < p->nclass; ++j) {
            if (w->rawtrees) reltree(w->rawtrees[j]);
            if (w->rawpools) relpool(w->rawpools[j]);
            if (w->rawblk) w->rawblk[j] = nullptr;
        }
    }
    p->ntrees = 0;
    zfmtfree(&p->fmtpool);
    // With merge and all 0, the kernel pool, the worker and buffer arrays and the tree service
    // stay for the combination pass. Otherwise releasing kpool frees every kblk block, so the
    // pointers into it are only nulled.
    if (all || !p->merge) {
        if (p->avlsvc) p->avlsvc->release(p->avlsvc);
        p->avlsvc = nullptr;
        relpool(p->kpool);
        p->workers = nullptr;
        p->bufs = nullptr;
        p->rawoff = p->rawsize = p->nodesz = p->rawnodesz = p->treeeff = nullptr;
        p->levready = p->comboready = p->rawkept = 0;
        p->merge = 0;
    }
}

// ------------------------------------------------------------------ set-up of the level pass
int zlevpool(DesignCtx *dc, LevelizeCtx *lc)
{
    ModelDesign *md = dc->design;
    RqKernel *k = zg_kernel;
    LevelizePool *p = dc->levpool;
    const int nc = md ? md->nclass : 0;
    // Returning here leaves usethreads and any existing pool untouched.
    if (nc <= 0) return 0;  // nothing to levelize: usethreads stays as it is
    bool ok = dc->usethreads == 1 && nc > 0 && k && dc->obssrc && dc->obssrc->reader;
    for (int j = 0; ok && j < nc; ++j)
        if (!md->classvars[j].desc || md->classvars[j].desc->varnum <= 0) ok = false;
    // The pool record is allocated once per DesignCtx, from the source's allocator or the default
    // one, and reused on later calls; zlevfree keeps the record itself.
    if (ok && !p) {
        RqAlloc *a = dc->obssrc->alloc ? dc->obssrc->alloc : zdefalloc();
        p = static_cast<LevelizePool *>(zalloc(a, sizeof(LevelizePool), ALLOCF_ZFILL));
        dc->levpool = p;
        ok = p != nullptr;
    }
    if (ok) {
        p->failcode = 0;
        p->merge = p->levready = p->comboready = p->started = p->busy = p->combo = 0;
        p->nworkers = 0;
        lc->levpool = p;
        uint8_t threads = 0;
        int32_t ncpu = 0;
        zthreadopt(&threads, &ncpu);
        const int64_t n = 2 * int64_t(ncpu);  // E2
        // Twice the CPU count: 8 CPUs give 16 workers, while 600 CPUs give 1200, which exceeds
        // LEV_MAXWORKERS and falls back.
        if (!threads || n <= 0 || n > LEV_MAXWORKERS) ok = false;
        else p->nworkers = int(n);
    }
    if (ok) {
        p->nclass = nc;
        p->ntrees = nc;  // what zlevfree releases, from the first sub-pool on
        p->process = &zlevbuf;
        // merge is set only when the design is not full-rank and some effect has nclassm > 0.
        if (!(md->flags & MDFLAG_FULLRANK))
            for (int e = 0; e < md->neff; ++e)
                if (md->effects[e].nclassm > 0) p->merge = 1;
        p->kpool = rqkpoolnew(k, "Levelize pool", KPOOL_NAMED);
        p->workers = static_cast<LevelizeWorker *>(kblk(p->kpool, p->nworkers, sizeof(LevelizeWorker)));
        p->bufs = static_cast<LevelizeBuf *>(kblk(p->kpool, p->nworkers, sizeof(LevelizeBuf)));
        ok = p->workers && p->bufs;
    }
    // Sub-pools and threads.
    for (int i = 0; ok && i < p->nworkers; ++i) {
        LevelizeWorker *w = &p->workers[i];
        w->nodepools = static_cast<RqKPool **>(kblk(p->kpool, nc, sizeof(void *)));
        w->rawpools = static_cast<RqKPool **>(kblk(p->kpool, nc, sizeof(void *)));
        ok = w->nodepools && w->rawpools;
        for (int j = 0; ok && j < nc; ++j)
            ok = (w->nodepools[j] = rqkpoolnew(k, nullptr, KPOOL_SUB)) && (w->rawpools[j] = rqkpoolnew(k, nullptr, KPOOL_SUB));
    }
    // Threads start before their trees and buffers exist; until evready is posted they only wait.
    if (ok) ok = zlevstartthreads(p) == 0;
    // Row layout, trees and first blocks.
    const int hasfreq = md && md->freqvar ? 1 : 0;
    if (ok) {
        p->rawoff = static_cast<int32_t *>(kblk(p->kpool, nc, 4));
        p->rawsize = static_cast<int32_t *>(kblk(p->kpool, nc, 4));
        p->nodesz = static_cast<int32_t *>(kblk(p->kpool, nc, 4));
        p->rawnodesz = static_cast<int32_t *>(kblk(p->kpool, nc, 4));
        ok = p->rawoff && p->rawsize && p->nodesz && p->rawnodesz;
    }
    if (ok) {
        // Rows begin with 8 bytes, plus 8 more with a frequency variable, and then one 8-aligned
        // field per CLASS variable. Example without frequency: a numeric variable and a character
        // one of storage length 5 get offsets 8 and 16, and a row size of 24.
        int64_t off = 8 + 8 * hasfreq;
        p->maxchar = 0;
        for (int j = 0; j < nc; ++j) {
            const RqVarDesc *d = md->classvars[j].desc;
            const int sz = d->type == 1 ? 8 : (d->storlen > 0 ? d->storlen : 1);
            if (d->type != 1 && sz > p->maxchar) p->maxchar = sz;
            p->rawoff[j] = int32_t(off);
            p->rawsize[j] = sz;
            off += round8(sz);
        }
        // Caps the row size well below INT_MAX, so the int fields and the per-row arithmetic stay
        // in range.
        ok = off < INT_MAX / 2;
        p->rowsize = int(off);
        p->ntrees = nc;
        p->avlsvc = static_cast<RqAvlSvc *>(rqkextload(k, kAvl, 6, 0));
        ok = ok && p->avlsvc;
    }
    for (int i = 0; ok && i < p->nworkers; ++i) {
        LevelizeWorker *w = &p->workers[i];
        w->trees = static_cast<RqAvlTree **>(kblk(p->kpool, nc, sizeof(void *)));
        w->rawtrees = static_cast<RqAvlTree **>(kblk(p->kpool, nc, sizeof(void *)));
        w->nodeblk = static_cast<uint8_t **>(kblk(p->kpool, nc, sizeof(void *)));
        w->rawblk = static_cast<uint8_t **>(kblk(p->kpool, nc, sizeof(void *)));
        w->blkused = static_cast<int32_t *>(kblk(p->kpool, nc, 4));
        w->rawused = static_cast<int32_t *>(kblk(p->kpool, nc, 4));
        // At least one byte, even when no CLASS variable is character.
        w->padbuf = static_cast<char *>(kblk(p->kpool, p->maxchar > 0 ? p->maxchar : 1, 1));
        ok = w->trees && w->rawtrees && w->nodeblk && w->rawblk && w->blkused && w->rawused && w->padbuf;
        for (int j = 0; ok && j < nc; ++j) {
            const ClassVar *cv = &md->classvars[j];
            const bool isnum = cv->desc->type == 1;
            // The level tree is keyed by maxfmtw bytes at WLEV_KEYOFF. The raw tree is keyed by
            // the double at WRAW_NUMKEY or by maxchar text bytes at WRAW_CHRKEY.
            const RqTreeDesc ld{md->maxfmtw, WLEV_KEYOFF, RQKEY_BYTES, 1};
            const RqTreeDesc rd = isnum ? RqTreeDesc{1, WRAW_NUMKEY, RQKEY_RAWNUM, 1}
                                        : RqTreeDesc{p->maxchar, WRAW_CHRKEY, RQKEY_BYTES, 1};
            // Example: maxfmtw 12 and a character variable with storage length 5 give 12 + 72 + 5
            // = 89, rounded to 96.
            p->nodesz[j] = round8(int64_t(md->maxfmtw) + 72 + (isnum ? 0 : p->rawsize[j]));
            p->rawnodesz[j] = round8(int64_t(WRAW_CHRKEY) + (isnum ? 0 : p->maxchar) + cv->dispw);
            ok = (w->trees[j] = p->avlsvc->create(p->avlsvc, &ld, nullptr, nullptr)) &&
                 (w->rawtrees[j] = p->avlsvc->create(p->avlsvc, &rd, nullptr, nullptr));
            // Both counters start at capacity, so the first node request allocates a block.
            w->blkused[j] = LEV_BLKCAP;
            w->rawused[j] = LEV_RAWCAP;
        }
    }
    // Rows per buffer (E2).
    if (ok) {
        int32_t mem[16] = {};
        rqmeminfo(mem);
        const int64_t U = int64_t(mem[0]) * 256;
        // V is the bytes of one row across all workers, plus one use byte per CLASS variable per
        // row when a hook is present.
        int64_t V = int64_t(p->nworkers) * p->rowsize + (lc->lhook ? int64_t(p->nworkers) * nc : 0);
        int64_t X = 0;
        if (rqdsattr(dc->obssrc->reader, 3, &X) != 0) X = 0;
        const int64_t n = p->nworkers;
        // X is the reader's attribute 3, or 0 when it cannot be read. Example: X 100000 with 8
        // workers gives 100000 / 16 = 6250, and X 400000 gives 400000 / 32 = 12500.
        const int64_t Y = X < 1 ? 1000 : X >= 200000 ? X / (4 * n) : X / (2 * n);
        int64_t rows = int64_t(double(U) / (5.0 * double(V)));
        if (Y < rows) rows = Y;
        if (rows < LEV_MINROWS) rows = LEV_MINROWS;
        // Keeps rows times rowsize within INT_MAX, so the rowdata block's byte count fits in an
        // int.
        if (rows > INT_MAX / p->rowsize) rows = INT_MAX / p->rowsize;
        p->rows = int(rows);
    }
    for (int i = 0; ok && i < p->nworkers; ++i) {
        LevelizeBuf *b = &p->bufs[i];
        b->worker = i;
        b->caprows = p->rows;
        b->rowsize = p->rowsize;
        b->rawoff = p->rawoff;
        b->rawsize = p->rawsize;
        b->design = md;
        b->lctx = lc;
        b->rowdata = static_cast<uint8_t *>(kblk(p->kpool, p->rows, p->rowsize));
        b->rowuse = lc->lhook ? static_cast<uint8_t *>(kblk(p->kpool, p->rows, nc)) : nullptr;
        ok = b->rowdata && (!lc->lhook || b->rowuse);
        p->workers[i].buf = b;
    }
    if (ok) {
        int32_t *vn = static_cast<int32_t *>(kblk(p->kpool, nc, 4));
        int32_t *wd = static_cast<int32_t *>(kblk(p->kpool, nc, 4));
        ok = vn && wd;
        for (int j = 0; ok && j < nc; ++j) {
            vn[j] = md->classvars[j].desc->varnum;
            wd[j] = md->classvars[j].dispw;
        }
        int err = 0;
        // One formatter record per worker, built from the variable numbers and display widths
        // collected above.
        if (ok) p->fmtpool = zfmtpool(dc->obssrc->reader, vn, nc, p->nworkers, &err, md->fmtwidth, wd);
        ok = ok && p->fmtpool;
        for (int i = 0; ok && i < p->nworkers; ++i) p->workers[i].fmtrec = &p->fmtpool->recs[i];
    }
    if (ok) {
        p->levready = 1;
        return 1;
    }
    // Fallback.
    dc->usethreads = 0;
    if (p) {
        zlevfree(p, md, 1);
        p->nworkers = 0;
        p->failcode = 1;
    }
    return 0;
}

// ------------------------------------------------------------------ hand-over protocol
LevelizeBuf *zlevbegin(LevelizePool *p)
{
    p->nread = 0;
    for (int i = 0; i < p->nworkers; ++i) {
        LevelizeBuf *b = &p->bufs[i];
        b->nrows = 0;
        b->rowptr = b->rowdata;
        b->handovers = 0;
    }
    // busy makes the stop sequence stop the workers and report their failures.
    p->busy = 1;
    // Buffer 0 is returned first; worker 0's evready is still reset, so the reader owns that
    // buffer.
    return &p->bufs[0];
}

static bool failed(LevelizePool *p, LevelizeWorker *w)
{
    uint32_t word = 0;
    if (!posted(w->evstatus, &word)) return false;
    // Any status other than RQST_WORKFAIL, including the RQST_NOWAIT of an abort or a failed wait,
    // gives 55. zlevstop may later refine it with the worker's abort code.
    p->failcode = word == RQST_WORKFAIL ? 56 : 55;
    return true;
}

LevelizeBuf *zlevhand(LevelizePool *p, LevelizeBuf *cur)
{
    cur->handovers += 1;
    LevelizeWorker *o = &p->workers[cur->worker];
    // Posting evready hands the current buffer to its own worker; the reader must not write to it
    // until that worker resets the event.
    o->evready->post(o->evready, 0);
    for (;;)
        for (int i = 0; i < p->nworkers; ++i) {
            LevelizeWorker *w = &p->workers[i];
            if (failed(p, w)) return nullptr;
            if (!posted(w->evready)) {
                LevelizeBuf *b = &p->bufs[i];
                b->nrows = 0;
                b->rowptr = b->rowdata;
                return b;
            }
        }
}

int zlevidle(LevelizePool *p)
{
    for (int i = 0; i < p->nworkers;) {
        LevelizeWorker *w = &p->workers[i];
        if (failed(p, w)) return 1;
        // The scan restarts at worker 0 whenever a worker is found busy, so 0 is returned only
        // after one unbroken pass finds every worker idle.
        if (posted(w->evready)) i = 0;
        else ++i;
    }
    return 0;
}
