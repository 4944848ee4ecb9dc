// zpredtab: from the per-observation file to the time-blocked file and the
// trees every estimator reads (layout: evaluate/zeval.h, zblock.h).
//
// Rules, cited in the code:
//   T1 per column one LevelNode tree of the distinct values (exact double
//      equality); ranks 0, 1, ... in ascending order; weight = frequency sum /
//      total frequency, cumprop its running sum. A total of 0 leaves every
//      weight and cumprop 0 (the data pass never lets it happen).
//   T2 the sorted copy orders by time ascending, status descending (events
//      first), observation index ascending; it is a separate file, discarded
//      at the end: obsfile itself is never reordered.
//   T3 one block per distinct time (exact equality), as wide as its own tie
//      group; the records of a time are gathered before their block is laid
//      out, so no block is cleared or written wider than it is.
//   T4 TimeNode totals and the blocks' sums are 64-bit whole numbers;
//      totfreq is the sum over the blocks.
//   T5 a predictor value that is not finite is refused (result 9): no NaN or
//      infinity becomes a tree key.
//   T6 failures leave what was made in the EvalContext (zevalclr clears it),
//      except the sorted copy, which is discarded at once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "evaluate/zpredtab.h"
#include "evaluate/zblock.h"
#include "evaluate/zkeysort.h"
#include "base/zmem.h"
#include "base/zsort.h"
#include "abi/rqbind.h"

namespace {

enum : int64_t { LEVSLAB = 4096 };  // LevelNodes per block taken from the pool

// LevelNodes are carved from blocks of LEVSLAB nodes: a run with n distinct
// values makes n / LEVSLAB pool blocks, not n.
struct LevSlab {
    RqAlloc *pool;
    LevelNode *next;
    int64_t left;
};

LevelNode *zptnode(LevSlab *s, int64_t want)
{
    if (s->left == 0) {
        int64_t k = want < LEVSLAB ? want : LEVSLAB;
        if (k < 1) k = 1;
        s->next = static_cast<LevelNode *>(zalloc(s->pool, zmulsize(size_t(k), sizeof(LevelNode)), ALLOCF_ZFILL2));
        if (!s->next) return nullptr;
        s->left = k;
    }
    --s->left;
    return s->next++;
}

// 1054/100 for a utility file that cannot be created or written.
int zptfilefail(ModInstance *mi)
{
    rqmsgput(MSGSET_OWN, 100);
    zsevup(mi, SEV_HOSTERR);
    return ZRC_MISSING;
}

// A host status of a read or seek: reported, severity 1008.
int zpthost(ModInstance *mi, int32_t st)
{
    rqmsgrc(0, st);
    zsevup(mi, SEV_HOSTERR);
    return ZRC_MISSING;
}

int zptnomem()
{
    rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    return ZRC_NOMEM;
}

// A value of one column and the record it came from (files of more than
// INT32_MAX records, which zkeysort cannot index).
struct KeyRec {
    double key;
    int64_t k;
};

// Step 2 (T1): the level trees. Per column the values are gathered and
// sorted, then each distinct value becomes one node, inserted in ascending
// order: the same tree and weights as inserting record by record, without a
// tree search per record (whose every step is a cache miss at large n). The
// rank of each record's value is kept in ranks[i * n + k] for step 6.
// Frequencies are whole numbers, so their sums do not depend on the order.
// The sort is zkeysort's radix sort: stable, so equal values stay in record
// order, as the record-by-record insertion meets them. It orders -0 before
// +0, so zeros go in as +0 and the node of 0 takes the sign of the first
// zero in record order (the value the insertion would have kept).
int zptlevels(ModInstance *mi, EvalContext *ec, double *rec, int32_t *ranks)
{
    EvalLayout *L = &ec->lay;
    const int32_t m = L->npred, w = zevorecn(m);
    const int64_t n = L->nobs;
    for (int32_t i = 0; i < m; ++i) {
        L->leveltrees[i] = ec->trees->create(ec->trees, &ZEVAL_TREEDESC.d, nullptr, nullptr);
        if (!L->leveltrees[i]) return zptnomem();
        L->nlevels[i] = 0;
    }
    const bool radix = n <= INT32_MAX;
    const size_t pair = radix ? sizeof(ZValKey) : sizeof(KeyRec);
    void *keys = zalloc(ec->pool, zmulsize(size_t(n), pair), ALLOCF_NOFILL2);
    void *tmp = radix ? zalloc(ec->pool, zmulsize(size_t(n), pair), ALLOCF_NOFILL2) : nullptr;
    uint32_t *cnt = radix ? static_cast<uint32_t *>(zalloc(ec->pool, size_t(ZKEY_NCOUNT) * sizeof(uint32_t), ALLOCF_NOFILL2)) : nullptr;
    double *freq = static_cast<double *>(zalloc(ec->pool, zmulsize(size_t(n), sizeof(double)), ALLOCF_NOFILL2));
    auto scratch = [&]() {
        zfree(ec->pool, keys);
        zfree(ec->pool, tmp);
        zfree(ec->pool, cnt);
        zfree(ec->pool, freq);
    };
    if (!keys || !freq || (radix && (!tmp || !cnt))) {
        scratch();
        return zptnomem();
    }
    ZValKey *zk = static_cast<ZValKey *>(keys);
    KeyRec *kr = static_cast<KeyRec *>(keys);
    int rc = ZRC_OK;
    LevSlab slab{ec->pool, nullptr, 0};
    int64_t total = 0;
    bool ones = true;  // every frequency is 1 (no frequency variable): no look-up per record
    for (int32_t i = 0; rc == ZRC_OK && i < m; ++i) {
        if (int32_t st = rqufseek(L->obsfile, 0)) { rc = zpthost(mi, st); break; }
        double zero = 1.0;  // the first zero in record order (1: none yet)
        for (int64_t k = 0; k < n; ++k) {
            if (int32_t st = rqufread(L->obsfile, rec, w * int(sizeof(double)))) { rc = zpthost(mi, st); break; }
            double key = rec[EVO_PRED + i];
            if (!std::isfinite(key)) { rc = ZRC_MISSING; break; }  // T5
            if (key == 0.0 && zero == 1.0) zero = key;
            if (radix) zk[k] = {key == 0.0 ? 0.0 : key, int32_t(k)};
            else kr[k] = {key, k};
            if (i == 0) {
                freq[k] = rec[EVO_FREQ];
                total += int64_t(rec[EVO_FREQ]);
                ones = ones && rec[EVO_FREQ] == 1.0;
            }
        }
        if (rc != ZRC_OK) break;
        const ZValKey *sk = nullptr;
        if (radix) sk = zkeysort(zk, static_cast<ZValKey *>(tmp), cnt, int32_t(n));
        // Equal values in record order: a run's first value is the one the
        // record-by-record insertion would have kept (-0 and +0 are equal).
        else std::sort(kr, kr + n, [](const KeyRec &a, const KeyRec &b) { return a.key < b.key || (a.key == b.key && a.k < b.k); });
        RqAvlTree *t = L->leveltrees[i];
        int32_t *rk = ranks + int64_t(i) * n;
        int32_t r = -1;
        LevelNode *nd = nullptr;
        for (int64_t q = 0; q < n; ++q) {
            const double key = radix ? sk[q].v : kr[q].key;
            const int64_t at = radix ? int64_t(sk[q].p) : kr[q].k;
            if (!nd || key != nd->key) {
                nd = zptnode(&slab, n - q);
                if (!nd) { rc = zptnomem(); break; }
                nd->key = key == 0.0 ? zero : key;
                t->insert(&t->root, nd, &nd->key);
                ++L->nlevels[i];
                ++r;
            }
            nd->weight += ones ? 1.0 : freq[at];
            rk[at] = r;
        }
    }
    scratch();
    if (rc != ZRC_OK) return rc;
    for (int32_t i = 0; i < m; ++i) {
        RqAvlTree *t = L->leveltrees[i];
        double cum = 0;
        int32_t r = 0;
        for (LevelNode *nd = static_cast<LevelNode *>(t->first(&t->root)); nd;
             nd = static_cast<LevelNode *>(t->next(nd))) {
            nd->rank = r++;
            nd->weight = total > 0 ? nd->weight / double(total) : 0.0;
            cum += nd->weight;
            nd->cumprop = cum;
        }
    }
    return ZRC_OK;
}

// The leading fields of a record (time, status, frequency, index) as
// blocking reads them, in 16 bytes instead of 32: the index and the status
// in one word (the index below 2^31, the status 0 or 1), the frequency in
// another (a whole number from 0 to 2^31 - 1, or a negative zero, as the
// data pass writes them); each field gives back its double bit for bit.
struct PtLead {
    double time;
    uint32_t idxstat;  // index * 2 + status
    uint32_t freq;     // PTL_NEGZERO: -0.0
};
static_assert(sizeof(PtLead) == 16, "a leading record in 16 bytes");
constexpr uint32_t PTL_NEGZERO = UINT32_MAX;

// What zpredtab's steps hand on to each other.
struct PtWork {
    ModInstance *mi;
    EvalContext *ec;
    int32_t m;                 // the columns (sources)
    int64_t n;                 // the records
    int reclen;                // bytes of an obsfile record
    double *rec = nullptr;     // one obsfile record
    int32_t *ranks = nullptr;  // [m][n]: each record's rank per column (step 2)
    RqSortKey *keys = nullptr; // the sort's keys (step 3)
    PtLead *lead = nullptr;    // [n]: the leading fields in sort order (step 4)
    int64_t d = 1, nblk = 0;   // the widest tie group, the number of blocks
    double *blk = nullptr;     // one block as written (step 5)
    double *grp = nullptr;     // [d][m + 3]: a time's records as gathered
    int64_t nb = 0, recno = 0, totfreq = 0;  // blocks written, block-file records, frequency sum
};

// The leading fields of record r (false when they are not as the data
// pass writes them: cannot happen with consistent files).
bool zptleadput(PtLead *l, const double *r, int64_t n)
{
    const double st = r[EVO_STATUS], f = r[EVO_FREQ], xi = r[EVO_INDEX];
    if (!(xi >= 0 && xi < double(n) && xi == std::floor(xi)) || (st != 0.0 && st != 1.0) || std::signbit(st)) return false;
    if (f == 0.0 && std::signbit(f)) l->freq = PTL_NEGZERO;
    else if (f >= 0 && f <= double(INT32_MAX) && f == std::floor(f)) l->freq = uint32_t(f);
    else return false;
    l->time = r[EVO_TIME];
    l->idxstat = uint32_t(xi) * 2 + uint32_t(st);
    return true;
}

// Step 3 (T2): the sorted copy of obsfile, by time ascending, status
// descending, index ascending. *out stays null when the file cannot be made.
int zptsort(PtWork &wk, RqUfile **out)
{
    EvalLayout *L = &wk.ec->lay;
    wk.keys = static_cast<RqSortKey *>(zalloc(wk.ec->pool, 3 * sizeof(RqSortKey), ALLOCF_ZFILL2));
    if (!wk.keys) return zptnomem();
    wk.keys[0] = {8 * EVO_TIME, 8, RQSORTK_DOUBLE, RQSORT_ASC};
    wk.keys[1] = {8 * EVO_STATUS, 8, RQSORTK_DOUBLE, RQSORT_DESC};
    wk.keys[2] = {8 * EVO_INDEX, 8, RQSORTK_DOUBLE, RQSORT_ASC};
    RqUfile *sorted = nullptr;
    if (rqufnew(&sorted, &RQ_UFSPEC, RQUF_SORTOUT_A, RQUF_SORTOUT_B) != 0 || !sorted) return zptfilefail(wk.mi);
    *out = sorted;
    if (rqufseek(sorted, 0) != 0) return zptfilefail(wk.mi);
    RqSortIn in{};
    in.file = L->obsfile;
    in.reclen = wk.reclen;
    in.count = wk.n;
    in.buf = wk.rec;
    RqSortReq req;
    zsortfill(&req, &in, sorted, 3, wk.keys);
    if (int32_t st = zsortrun(&req)) return zpthost(wk.mi, st);
    return ZRC_OK;
}

// Step 4: one pass over the sorted copy: d, the number of blocks, and the
// leading fields of each record in sort order, which are all that blocking
// reads besides the ranks.
int zptlead(PtWork &wk, RqUfile *sorted)
{
    wk.lead = static_cast<PtLead *>(zalloc(wk.ec->pool, zmulsize(size_t(wk.n), sizeof(PtLead)), ALLOCF_NOFILL2));
    if (!wk.lead) return zptnomem();
    if (int32_t st = rqufseek(sorted, 0)) return zpthost(wk.mi, st);
    double prev = -1.0;
    int64_t run = 0;
    for (int64_t k = 0; k < wk.n; ++k) {
        if (int32_t st = rqufread(sorted, wk.rec, wk.reclen)) return zpthost(wk.mi, st);
        if (!zptleadput(&wk.lead[k], wk.rec, wk.n)) return ZRC_NOMEM;  // cannot happen with consistent files
        if (k > 0 && wk.rec[EVO_TIME] == prev) {
            ++run;
        } else {
            run = 1;
            ++wk.nblk;
        }
        if (run > wk.d) wk.d = run;
        prev = wk.rec[EVO_TIME];
    }
    return ZRC_OK;
}

// Steps 3 and 4. The copy then goes, before the block file is made: that
// file grows into the memory the copy let go instead of into new pages,
// and the two never stand side by side (T2).
int zptsorted(PtWork &wk)
{
    RqUfile *sorted = nullptr;
    int rc = zptsort(wk, &sorted);
    if (!sorted) return rc;
    if (rc == ZRC_OK) rc = zptlead(wk, sorted);
    rqufclose(sorted, RQUF_DISCARD);
    if (rc == ZRC_OK && (wk.nblk <= 0 || wk.nblk > INT32_MAX || wk.d > INT32_MAX)) rc = zptnomem();
    return rc;
}

// Step 5: the block file, its layout and its buffers.
int zptblockfile(PtWork &wk)
{
    EvalLayout *L = &wk.ec->lay;
    RqAlloc *pool = wk.ec->pool;
    const int32_t m = wk.m, R = m + 8;
    const int64_t d = wk.d;
    RqUfile *bf = nullptr;
    if (rqufnew(&bf, &RQ_UFSPEC, 0, 0) != 0 || !bf) return zptfilefail(wk.mi);
    L->blkfile = bf;
    if (rqufseek(bf, RQUF_REWRITE) != 0 || rqufseek(bf, 0) != 0) return zptfilefail(wk.mi);
    L->tiemax = int32_t(d);
    L->rankoff = EVB_RANKS;
    L->statoff = int32_t(zevbstat(d, m));
    L->freqoff = int32_t(zevbfreq(d, m));
    L->idxoff = int32_t(zevbidx(d, m));
    L->blkrecn = R;
    L->blkreclen = R * int32_t(sizeof(double));
    wk.blk = static_cast<double *>(zalloc(pool, zmulsize(size_t(zblkrecs(d, m, R) * R), sizeof(double)), ALLOCF_NOFILL2));
    wk.grp = static_cast<double *>(zalloc(pool, zmulsize(size_t(d), size_t(m + 3) * sizeof(double)), ALLOCF_NOFILL2));
    L->blkpos = static_cast<int64_t *>(zalloc(pool, zmulsize(size_t(wk.nblk + 1), sizeof(int64_t)), ALLOCF_ZFILL2));
    L->timenodes = static_cast<TimeNode *>(zalloc(pool, zmulsize(size_t(wk.nblk), sizeof(TimeNode)), ALLOCF_ZFILL2));
    if (!wk.blk || !wk.grp || !L->blkpos || !L->timenodes) return zptnomem();
    return ZRC_OK;
}

// One time's records as step 6 gathers them.
struct PtTime {
    double t = 0;
    int64_t j = 0, ncens = 0, fsum = 0, cfsum = 0;  // records, censored, frequency sums (all, censored)
};

// A time's block laid out and written (T3), and its TimeNode (T4).
int zptflush(PtWork &wk, PtTime &tm)
{
    EvalLayout *L = &wk.ec->lay;
    const int32_t m = wk.m, R = m + 8;
    double *blk = wk.blk;
    const int64_t c = tm.j;
    blk[EVB_COUNT] = double(c);
    blk[EVB_NCENS] = double(tm.ncens);
    blk[EVB_FREQ] = double(tm.fsum);
    blk[EVB_CFREQ] = double(tm.cfsum);
    blk[EVB_TIME] = tm.t;
    const int64_t so = zevbstat(c, m), fo = zevbfreq(c, m), io = zevbidx(c, m);
    for (int64_t q = 0; q < c; ++q) {
        const double *g = wk.grp + q * (m + 3);
        for (int32_t i = 0; i < m; ++i) blk[EVB_RANKS + c * i + q] = g[i];
        blk[so + q] = g[m];
        blk[fo + q] = g[m + 1];
        blk[io + q] = g[m + 2];
    }
    L->blkpos[wk.nb] = wk.recno;
    if (zblkwrite(L->blkfile, blk, int32_t(c), m, R) != 0) return zptfilefail(wk.mi);
    wk.recno += zblkrecs(c, m, R);
    TimeNode *tn = &L->timenodes[wk.nb];  // T4
    tn->key = tn->time = tm.t;
    tn->total = tm.fsum;
    tn->events = tm.fsum - tm.cfsum;
    tn->censored = tm.cfsum;
    wk.totfreq += tm.fsum;
    ++wk.nb;
    tm.j = tm.ncens = tm.fsum = tm.cfsum = 0;
    return ZRC_OK;
}

// Step 6: blocking: gather each time's records (T3), then lay out and
// write its block.
int zptblocks(PtWork &wk)
{
    const int32_t m = wk.m;
    const int64_t n = wk.n;
    PtTime tm;
    for (int64_t k = 0; k < n; ++k) {
        const PtLead &lr = wk.lead[k];
        if (k > 0 && lr.time != tm.t) {
            if (int rc = zptflush(wk, tm)) return rc;
        }
        tm.t = lr.time;
        double *g = wk.grp + tm.j * (m + 3);
        const int64_t xi = int64_t(lr.idxstat >> 1);
        const bool event = (lr.idxstat & 1) != 0;
        const double fr = lr.freq == PTL_NEGZERO ? -0.0 : double(lr.freq);
        for (int32_t i = 0; i < m; ++i) g[i] = double(wk.ranks[int64_t(i) * n + xi]);
        const int64_t f = int64_t(fr);
        g[m] = event ? 1.0 : 0.0;
        g[m + 1] = fr;
        g[m + 2] = double(xi);
        ++tm.j;
        tm.fsum += f;
        if (!event) {
            ++tm.ncens;
            tm.cfsum += f;
        }
    }
    return tm.j > 0 ? zptflush(wk, tm) : ZRC_OK;
}

}  // namespace

// zpredtab: sorts and blocks the per-observation file and builds the trees.
//   mi  the instance (worst severity, messages).
//   ec  its EvalContext: nsrc = m, lay.obsfile, obsreclen, nobs and blkrecn
//       (= m + 4) set by the data pass; every other layout field is set here.
// Returns 0; 1 out of memory (505/72; also m = 0 or no records); 9 the sorted
// copy or the block file cannot be made or written (1054/100, severity
// 1008), the sort or a read fails (its status reported, severity 1008), a
// predictor is not finite (T5), or the layout has no file or tree service.
int zpredtab(ModInstance *mi, EvalContext *ec)
{
    EvalLayout *L = &ec->lay;
    RqAlloc *pool = ec->pool;
    const int32_t m = ec->nsrc;
    const int64_t n = L->nobs;
    if (m <= 0 || n <= 0 || L->blkrecn != zevorecn(m)) return zptnomem();
    if (!L->obsfile || !ec->trees || !pool) return ZRC_MISSING;
    L->npred = m;
    PtWork wk{mi, ec, m, n, zevorecn(m) * int(sizeof(double))};

    // 1. Record buffer and the per-column arrays.
    wk.rec = static_cast<double *>(zalloc(pool, size_t(wk.reclen), ALLOCF_NOFILL2));
    L->leveltrees = static_cast<RqAvlTree **>(zalloc(pool, zmulsize(size_t(m), sizeof(RqAvlTree *)), ALLOCF_ZFILL2));
    L->nlevels = static_cast<int32_t *>(zalloc(pool, zmulsize(size_t(m), sizeof(int32_t)), ALLOCF_ZFILL2));
    if (!wk.rec || !L->leveltrees || !L->nlevels) return zptnomem();

    // 2. Level trees, and each record's rank per column.
    wk.ranks = static_cast<int32_t *>(zalloc(pool, zmulsize(size_t(n) * size_t(m), sizeof(int32_t)), ALLOCF_NOFILL2));
    if (!wk.ranks) return zptnomem();
    int rc = zptlevels(mi, ec, wk.rec, wk.ranks);

    // 3-6. The sorted copy, read once and discarded; the block file; the blocks.
    if (rc == ZRC_OK) rc = zptsorted(wk);
    if (rc == ZRC_OK) rc = zptblockfile(wk);
    if (rc == ZRC_OK) rc = zptblocks(wk);

    // 7. Counts; the leading fields and the ranks go (T6).
    zfree(pool, wk.lead);
    zfree(pool, wk.ranks);
    if (rc != ZRC_OK) return rc;
    L->nblk = L->ntimes = int32_t(wk.nb);
    L->blkpos[wk.nb] = wk.recno;

    // 8. The time tree over the TimeNodes, in block order.
    L->timetree = ec->trees->create(ec->trees, &ZEVAL_TREEDESC.d, nullptr, nullptr);
    if (!L->timetree) return zptnomem();
    for (int64_t b = 0; b < wk.nb; ++b) L->timetree->insert(&L->timetree->root, &L->timenodes[b], &L->timenodes[b].key);
    L->totfreq = wk.totfreq;

    // 9. Scratch goes back to the pool.
    zfree(pool, wk.rec);
    zfree(pool, wk.blk);
    zfree(pool, wk.grp);
    zfree(pool, wk.keys);
    return ZRC_OK;
}
