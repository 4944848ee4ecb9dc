// Concordance: Harrell's pair counts and U-statistic standard error
// (evaluate/conc/zharrell.cpp) and the driver with its two tables
// (evaluate/conc/zconc.cpp). The derivation of the standard error's sweep is at
// the top of evaluate/conc/zharrell.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include "evaluate/zeval.h"

struct AnalysisReq;   // run/zreqlist.h
struct PredSource;    // run/zsource.h

// PairCount: six doubles filled by the pair counters; the first four are used.
// Harrell's order:
enum CONC_PC : int {
    CONC_DISC  = 0,  // discordant pairs
    CONC_CONC  = 1,  // concordant pairs
    CONC_TIEDX = 2,  // usable pairs tied in the predictor
    CONC_TIEDT = 3,  // pairs of events at one time (not in the estimate)
    CONC_NPC   = 6,  // doubles of a PairCount
};
// Uno's order (evaluate/conc/zuno.cpp): concordant, discordant, tied, time-tied.
enum UNO_PC : int { UNO_CONC = 0, UNO_DISC = 1, UNO_TIED = 2, UNO_TIEDT = 3 };

// One block of the time-blocked file as the Harrell sweeps see it: its
// records in block order, each with the 0-based node of its rank in the
// column's rank tree (map[rank] - 1), its frequency and its status.
struct ConcBlk {
    int32_t n;           // records in the block
    int32_t *node;       // [n] tree node of each record
    double *freq;        // [n] frequency, a whole number >= 0
    uint8_t *event;      // [n] 1 event, 0 censored
};

// zharblkpr: Harrell's counts of one block, added into pc (CONC_PC order).
// tree is a rank tree of L nodes (2L doubles, zeroed before the first block)
// holding the events of earlier blocks; the block's events join it. Blocks
// come in ascending time. Per event record of frequency t at node u: tied +=
// t own[u], discordant += t (smaller side), concordant += t (larger side),
// against the events of strictly earlier times; per censored record the
// same against the events of earlier or equal times. The event pairs of the
// block are time-tied: (T^2 - sum t^2)/2 + sum t(t-1)/2, T = sum t.
// Records of frequency 0 count for nothing.
void zharblkpr(double *tree, int32_t L, const ConcBlk *b, double *pc);

// Sums of the standard error (zconcse): n = total frequency; b, r, e the
// pair sums of w^2, s w and (s w)^2 over ordered pairs weighted f_j f_k;
// rec holds (f_j, u_j, t_j) for each record of non-zero frequency (room for
// 3 doubles per record of the column), nrec of them so far.
struct HarSeAcc {
    double n;
    double b, r, e;
    double *rec;
    int64_t nrec;
};

// zharsetree: doubles of the standard error's tree for L ranks (three rank
// trees interleaved node by node), to be zeroed before zharblkall.
size_t zharsetree(int32_t L);
// zharblkall: first pass, every record of block b joins the all-records tree.
void zharblkall(double *tree, const ConcBlk *b);
// zharblkse: second pass, blocks in ascending time: per record its
// comparable partners u_j and t_j = (discordant - concordant partners), into acc.
void zharblkse(double *tree, int32_t L, const ConcBlk *b, HarSeAcc *acc);
// zharblkboth: zharblkse, and the block's pair counts added into pc as
// zharblkpr adds them: the tree of earlier events zharblkpr keeps is the
// standard error's tree E, met at the same points of the sweep, so every
// side and every addition into pc is the same.
void zharblkboth(double *tree, int32_t L, const ConcBlk *b, HarSeAcc *acc, double *pc);
// The same sweeps by rank (zharcnt*): the frequencies are whole numbers, so
// every sum of the trees above is exact, and counts kept by rank give the
// very same doubles: E and R in Fenwick arrays (evaluate/zcntree.h), A as
// prefix sums over the ranks. The block views hold each record's rank in
// node (0 .. L-1), not a tree node. w: zharcntsize(L) doubles, zeroed, and
// tot zeroed before the first block; zharcntall over every block, then
// zharcntfix, then zharcntse over the blocks in ascending time. zharcntpr
// alone (the pair counts, E only) takes the same zeroed work.
struct HarCnt {
    int64_t L;
    double *w;       // [zharcntsize(L)]
    double tot[2];   // the totals of E and R
};
size_t zharcntsize(int32_t L);
void zharcntall(HarCnt *c, const ConcBlk *b);
void zharcntfix(HarCnt *c);
void zharcntse(HarCnt *c, const ConcBlk *b, HarSeAcc *acc, double *pc);
void zharcntpr(HarCnt *c, const ConcBlk *b, double *pc);
// zharsefin: the standard error from the sums: the missing value when the
// total frequency is below 4, when no pair is usable (b = 0), or when the
// variance comes out 0 or negative.
double zharsefin(const HarSeAcc *acc);

// ------------------------------------------------------------------ request records
// ConcRow: one result row (private to the module).
struct ConcRow {
    int32_t pair;         // 0 a source row, 1 a pair row
    double est;           // concordance estimate of the column (source rows); missing without a usable pair
    double se;            // standard error; missing (or 0) when not computed
    double nconc;         // concordant pairs (Harrell)
    double ndisc;         // discordant pairs (Harrell)
    double ntiesx;        // usable pairs tied in the predictor (Harrell)
    double ntiest;        // event pairs tied in time (Harrell)
    double diff;          // est1 - est2 (pair rows)
    double est1, est2;    // the two estimates of a pair row
    int32_t col1, col2;   // prediction columns of the row (Uno rows; Harrell rows leave them 0)
    PredSource *src1;     // evaluated model source of col1, null for a data-variable column
    PredSource *src2;     // the same for col2
};

// ConcState: the work of one concordance request. From the host's default
// allocator, zero-filled, freed at the end of the request; everything else
// of the request lives in its own pool.
struct ConcState {
    uint8_t quasi;        // resampling weights from the lattice instead of the generator
    RqAlloc *pool;        // the request's pool (0x5006): row and work arrays
    uint8_t harrell;      // Harrell's concordance requested
    uint8_t harrellse;    // its standard error requested
    uint8_t uno;          // Uno's concordance requested
    uint8_t unose;        // its standard error requested
    double tau;           // Uno time limit (the request's time limit)
    int32_t seed;         // seed of the resampling generator
    int32_t nrep;         // resampling replicates
    uint8_t diffs;        // Uno differences requested
    ConcRow *srcrows;     // [nsrc] one row per prediction column
    ConcRow *pairrows;    // [nsrc(nsrc+1)/2] pair rows (the first nsrc(nsrc-1)/2 used)
    int32_t nsrc;         // m, prediction columns
    EvalLayout lay;       // a copy of the run's evaluation layout
    ModInstance *inst;    // the instance
};

// Messages of the concordance (set 1054).
enum CONC_MSG : int {
    CMSG_UNOVAR    = 103,  // Uno SE of a data-variable column: (label length, label)
    CMSG_UNOSTORED = 104,  // Uno SE of a stored-model column: (label length, label)
    CMSG_UNOSEOFF  = 131,  // Uno standard errors switched off by the host
    CMSG_FEWOBS    = 132,  // Harrell standard error with fewer than 4 observations
    CMSG_NOEVENT   = 133,  // Uno with a time limit and no event time
    CMSG_TAULOW    = 134,  // the smallest event time is not below the time limit
    CMSG_NOINFL    = 135,  // the influence of the estimates failed
    CMSG_TTLHAR    = 136,  // title of Harrell's table
    CMSG_TTLUNO    = 137,  // title of Uno's table
    CMSG_UNONOTE   = 138,  // note of Uno's table: (replicates)
    CMSG_TTLDIFF   = 139,  // title of the differences table
    CMSG_STDERR    = 165,  // column headers from here on
    CMSG_NCONC     = 168,  //   (also the label line of the "Concordance" table)
    CMSG_NDISC     = 169,
    CMSG_NTIESX    = 170,
    CMSG_NTIEST    = 171,
    CMSG_SOURCE    = 172,
    CMSG_CHISQ     = 173,
    CMSG_PROBCHI   = 174,
    CMSG_SOURCE1   = 175,
    CMSG_SOURCE2   = 179,
    CMSG_ESTIMATE  = 181,
    CMSG_DIFF      = 182,  //   (also the label line of the "ConcordanceDiff" table)
};

// ------------------------------------------------------------------ routines
// zconc: one concordance request (kinds REQ_CONC and REQ_CONCDIFF), see
// evaluate/conc/zconc.cpp. Returns 0; 1 the ConcState cannot be allocated
// (505/72); 3 any other failure.
int zconc(ModInstance *mi, AnalysisReq *req);

// zconctab: the "Concordance" table of the source rows, form 0 Harrell's
// (with the four pair counts), 1 Uno's; then, for Uno's standard errors,
// messages 103 and 104 per data-variable and stored-model column.
void zconctab(ModInstance *mi, ConcState *cs, int form);
// zconcdifftab: the "ConcordanceDiff" table of the pair rows, with the
// chi-square test of each difference when unose is set.
void zconcdifftab(ModInstance *mi, ConcState *cs);
// zconcchisq: the chi-square of a difference d with standard error se:
// missing when se (or d) is missing, 0 when d is 0, (d / se)^2 when se >
// 1.491668147e-154, else 9999.9.
double zconcchisq(double d, double se);

// zconcpr: Harrell's pair counts of prediction column col into pc (CONC_PC
// order, CONC_NPC doubles, zeroed first), one sweep over the blocks.
// Returns 0; 1 the column has no levels or a work array cannot be allocated
// (505/72); 3 a block that does not agree with the layout (a rank outside
// the column's levels); 9 a host file failure while reading.
int zconcpr(ConcState *cs, int32_t col, double *pc);

// zconcse: the U-statistic standard error of Harrell's estimate for column
// col: two sweeps over the blocks (rank trees of the earlier events, of the
// records read so far and of all records), O(n log L). The missing value
// when the total frequency is below 4, when no pair is usable, when the
// variance is not positive, or when a work array cannot be allocated
// (505/72) or a block cannot be read.
double zconcse(ConcState *cs, int32_t col);
// zconcprse: zconcse, with the pair counts of zconcpr from its second sweep
// (zharblkboth) into pc (zeroed first). Returns 0 when both are complete;
// 1 the standard error failed on its own (too few records, its work arrays,
// a block fuller than the layout): pc is incomplete, zconcpr gives it; 3 the
// blocks could not be opened or read, as zconcpr would fail too. *se is the
// value zconcse would give.
int zconcprse(ConcState *cs, int32_t col, double *pc, double *se);

#include "evaluate/conc/zuno.h"
#include "evaluate/zinfl.h"
