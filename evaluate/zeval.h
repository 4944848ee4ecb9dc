// The run's evaluation context and the two evaluation files every estimator
// reads: the per-observation file (EvalObs records, data order) and the
// time-blocked file (one EvalBlock per distinct time, ascending), with the
// per-column trees of distinct predictor values (LevelNode) and the tree of
// distinct times (TimeNode). The data pass (zpredpass) writes the first file
// and zpredtab derives the rest; estimators read blocks only through the
// block reader of evaluate/zblock.h.
//
// Layout rules the rest of the module relies on:
//   E1 m prediction columns: data-variable sources first (list order), then the
//      model sources of the PredSource list that are not excluded.
//   E2 the observation index of an EvalObs record is its 0-based position in
//      obsfile; every per-observation array is indexed by it.
//   E3 frequencies are whole numbers from 0 to 2^31 - 1; sums are kept in
//      64 bits (in the blocks as doubles holding whole numbers).
//   E4 an EvalBlock is as wide as its own tie group: c records take
//      c(m + 3) + 5 doubles, stored over whole records of the block file
//      (zblock.h), so the file stays linear in n whatever the ties.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqdctx.h"
#include "abi/rqmodule.h"
#include "abi/rqsort.h"
#include "restore/zhold.h"

struct OutTable;     // run/zout.h
struct PredSource;   // run/zsource.h
struct RqStmt;       // abi/rqstmt.h

// ------------------------------------------------------------------ EvalObs (8(m + 4) bytes)
// All fields are doubles; predictor k sits at double 4 + k.
enum : int32_t {
    EVMSG_UNITS = 223,  // 1054/223: (total, bound, what length, what) too many frequency units to resample
};

enum EVO : int32_t {
    EVO_TIME   = 0,       // event or censoring time, finite and never negative
    EVO_STATUS = 1,       // 1 event, 0 censored
    EVO_FREQ   = 2,       // whole number 0 .. 2^31 - 1 (1 without a frequency variable)
    EVO_INDEX  = 3,       // 0-based position of the record in obsfile
    EVO_PRED   = 4,       // first prediction column; all are finite
};
constexpr int32_t zevorecn(int32_t m) { return m + 4; }   // doubles of an EvalObs record

// ------------------------------------------------------------------ EvalBlock slots
// Slots of a block of c records (doubles from its start); positions j = 0 ..
// c - 1 hold the block's records in sort order: events before censored
// records, each group by ascending observation index.
enum EVB : int32_t {
    EVB_COUNT    = 0,     // number of records
    EVB_NCENS    = 1,     // number of censored records
    EVB_FREQ     = 2,     // sum of the frequencies
    EVB_CFREQ    = 3,     // sum of the frequencies of the censored records
    EVB_TIME     = 4,     // the block's time
    EVB_RANKS    = 5,     // rank of column i for record j at 5 + c*i + j
};
constexpr int64_t zevbwidth(int64_t c, int64_t m) { return c * (m + 3) + 5; }   // doubles of a block
constexpr int64_t zevbstat(int64_t c, int64_t m) { return c * m + 5; }          // + j: status
constexpr int64_t zevbfreq(int64_t c, int64_t m) { return c * (m + 1) + 5; }    // + j: frequency
constexpr int64_t zevbidx(int64_t c, int64_t m) { return c * (m + 2) + 5; }     // + j: observation index

// ------------------------------------------------------------------ tree nodes
// Nodes of the host's ordered trees: the host's links in front, the key at
// offset 16 (key type 7, ascending). Module memory from the EvalContext pool.
struct TimeNode {                     // one per distinct time; one array, in block order
    uint8_t links[RQAVL_LINKS];       // +0  the host's
    double key;                       // +16 the time (tree key)
    double time;                      // +24 the time
    int64_t total;                    // +32 sum of frequencies at this time
    int64_t events;                   // +40 sum of frequencies of events
    int64_t censored;                 // +48 sum of frequencies of censored records
    void *cells;                      // +56 result cells of the ROC code, null here
    void *curve;                      // +64 curve data of the ROC code, null here
};
RQ_AT(TimeNode, key, 16);
RQ_AT(TimeNode, time, 24);
RQ_AT(TimeNode, total, 32);
RQ_AT(TimeNode, events, 40);
RQ_AT(TimeNode, censored, 48);
RQ_AT(TimeNode, cells, 56);
RQ_AT(TimeNode, curve, 64);
RQ_SIZE(TimeNode, 72);

struct LevelNode {                    // one per distinct value of one prediction column
    uint8_t links[RQAVL_LINKS];       // +0  the host's
    double key;                       // +16 the predictor value (tree key)
    int32_t rank;                     // +24 0-based position in ascending order
    uint8_t pad28[4];
    double weight;                    // +32 frequency sum, then that sum / total frequency
    double cumprop;                   // +40 running sum of the relative frequencies, this node included
    double scratch;                   // +48 scratch value of the ROC estimators, 0 here
    void *points;                     // +56 CurvePt array of the ROC code, null here
};
RQ_AT(LevelNode, key, 16);
RQ_AT(LevelNode, rank, 24);
RQ_AT(LevelNode, weight, 32);
RQ_AT(LevelNode, cumprop, 40);
RQ_AT(LevelNode, scratch, 48);
RQ_AT(LevelNode, points, 56);
RQ_SIZE(LevelNode, 64);

// The tree description both trees are created with: {1, 16, 7, 1} and 8 zero bytes.
struct ZEvalTreeDesc {
    RqTreeDesc d;
    uint64_t zero;
};
inline constexpr ZEvalTreeDesc ZEVAL_TREEDESC{{1, 16, RQKEY_DOUBLE, 1}, 0};

// ------------------------------------------------------------------ EvalLayout
// Filled by the data pass and zpredtab; estimators copy it field by field.
struct EvalLayout {
    RqUfile *obsfile;                 // the EvalObs file
    int32_t obsreclen;                // 8(m + 4), bytes of an EvalObs record
    int32_t nobs;                     // n, EvalObs records
    int64_t totfreq;                  // sum of all frequencies (from the blocks)
    int32_t ntimes;                   // distinct times (= nblk)
    int32_t npred;                    // m, prediction columns
    int32_t *nlevels;                 // [m] distinct values of each column
    RqUfile *blkfile;                 // the EvalBlock file
    int32_t nblk;                     // EvalBlock records (blocks)
    int32_t blkrecn;                  // doubles per record of blkfile, m + 8 (m + 4, the EvalObs
                                      // width, between the data pass and zpredtab)
    int32_t tiemax;                   // d, the largest block's record count, at least 1
    int32_t rankoff;                  // 5
    int32_t idxoff;                   // d(m + 2) + 5 \ slot offsets of the largest block;
    int32_t statoff;                  // dm + 5       | a block of c records has its own
    int32_t freqoff;                  // d(m + 1) + 5 / (zevbstat ...), read through zblock.h
    int32_t blkreclen;                // 8(m + 8), bytes per record of blkfile
    int64_t *blkpos;                  // [nblk + 1] first blkfile record of each block; the last
                                      // entry is the number of records
    RqAvlTree **leveltrees;           // [m] one LevelNode tree per column
    RqAvlTree *timetree;              // the TimeNode tree
    TimeNode *timenodes;              // [nblk] the TimeNodes, in block order
};

// ------------------------------------------------------------------ SourceDesc (192 bytes)
// Laid out like the host's RqVarDesc where it matters, so that the output
// code can treat a source like a variable.
struct SourceDesc {
    uint8_t pad0[0x2c];
    int16_t namelen;                  // +0x2c
    int16_t labellen;                 // +0x2e
    uint8_t pad30[0x48 - 0x30];
    const char *name;                 // +0x48 name text
    const char *label;                // +0x50 label text
    uint8_t pad58[192 - 0x58];
};
RQ_AT(SourceDesc, namelen, offsetof(RqVarDesc, namelen));
RQ_AT(SourceDesc, labellen, offsetof(RqVarDesc, labellen));
RQ_AT(SourceDesc, name, offsetof(RqVarDesc, name));
RQ_AT(SourceDesc, label, offsetof(RqVarDesc, label));
RQ_SIZE(SourceDesc, 192);

// ------------------------------------------------------------------ EvalContext
// Pool A, zero-filled; one per instance, reused from run to run until
// onreset forgets it. Everything the pointers below reach lives in `pool`
// (deleted by zevalclr) unless said otherwise.
struct EvalContext {
    void *w0;                         // not used by the frame
    OutTable *out;                    // output table; null without a parent output object
    RqAlloc *pool;                    // the run's pool (0x4004)
    RqAvlSvc *trees;                  // the ordered-tree extension "rqeavl"
    void *w4;                         // not used by the frame
    HoldMarks marks;                  // the handed-over items: flag pair and values (restore/zhold.h)
    DesignCtx dctx;                   // the data pass's own design context
    // data-pass settings
    int32_t ncensvar;                 // censoring variables, 0 or 1
    int32_t ncensval;                 // censor values
    double *censvals;                 // [ncensval] a copy of the censor values
    RqVarDesc *timedesc;              // the time variable
    RqVarDesc *censdesc;              // the censoring variable, or null
    RqVarDesc *freqdesc;              // the frequency variable, or null
    RqVarDesc *wgtdesc;               // the weight variable of a fit made with weights (ModInstance wgtvar), or null
    int32_t nsrc;                     // m, prediction columns (SourceDesc entries)
    int32_t labelmax;                 // longest source label
    SourceDesc *srcdesc;              // [nsrc]
    int32_t nroles;                   // role variables: 1 + ncensvar + (1 with a frequency); the weight, when
                                      // read, follows the data-variable predictors
    int32_t seed1;                    // the run's first seed from the clock (0: none yet)
    EvalLayout lay;                   // the evaluation files and trees
};


// ------------------------------------------------------------------ routines (evaluate/zeval.cpp)
// zevalctx: gives the instance's EvalContext its pool, flag pair, tree service
// and output table. Returns 0; 1 the pool cannot be made (505/72); 3 the
// tree extension cannot be loaded; 13 no EvalContext or no FitModel.
int zevalctx(ModInstance *mi);

// zevalclr: resets the instance's EvalContext (files, trees, pool, run fields).
void zevalclr(ModInstance *mi);

// zevalseed: the seed of a request that resamples. A seed of 0 (or out of
// range) is replaced by one from the clock and published as "SYSRANDOM"
// (zseed); a given seed is kept and not published. The symbol keeps the
// run's first clock seed: a later one is published (the host sees every
// seed) and the first is set back.
void zevalseed(ModInstance *mi, int32_t *seed);

// zevalunits: whether a request may resample the evaluation data, whose
// total frequency is totfreq: the weights are drawn one per unit of
// frequency, at most ZRAN_UNITMAX units (numeric/zrandom.h). Above it
// message 1054/223 (the total, the bound, what is not computed: what, a
// text) with worst severity at least 4, and false.
bool zevalunits(ModInstance *mi, int64_t totfreq, const char *what);

// zevalparmclr: forgets the handed-over flag and value of the item kind.
void zevalparmclr(ModInstance *mi, int kind);
