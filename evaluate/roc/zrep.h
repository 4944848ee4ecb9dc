// Perturbation resampling of the IPCW AUC(t) and of its differences
// (evaluate/roc/zrep.cpp): the replicate work area (zrocrini), the replicate
// weights (zrocwgt), the predictor shifts of model columns (zrocrep), the
// replicate AUCs (zrocacc), the standard errors (zrocse) and the difference
// estimator zrocdiff. The closed forms that replace the sums over frequency
// units are derived in evaluate/roc/NOTES.md.
#pragma once
#include <cstdint>
#include "evaluate/roc/zroc.h"
#include "evaluate/zkeysort.h"
#include "numeric/zrandom.h"

struct PredSource;   // abi/rqsource.h

// One time point of the request, in ascending time.
struct RepPoint {
    TimeNode *node;           // its node (cells read when the replicate is added)
    double time;
    int32_t cut;              // records (block order) with a time at or before it
};

// RepWork: one per resampling run, cleared by its owner; arrays from the
// request pool. O(n) per record and column: each record keeps the sum and
// the sum of squares of its unit weights, never the N weights themselves.
struct RepWork {
    double *freq;             // [n] frequency by observation index (truncated)
    double *mult;             // [n] case multiplier of the replicate (0 for censored records)
    double *usum;             // [n] a_k: sum of record k's unit weights in the replicate
    double *usq;              // [n] b_k: sum of their squares
    RandState *rand;          // the generator, seeded with the request's seed
    int32_t nrec;             // n
    double nunits;            // N: the sum of the truncated frequencies
    int32_t b;                // the current replicate
    int32_t m;                // prediction columns
    uint8_t *modelcol;        // [m] 1: the column of an evaluated model source that is not stored
    PredSource **src;         // [m] the source whose influence rows shift the column, else null
    int32_t **slot;           // [m] rank of the shifted value per observation index (null: the column's rank)
    int32_t *nl;              // [m] values of the column in the replicate (distinct shifted values)
    double **lvals;           // [m] the column's distinct values, ascending (shifted columns)
    ZValKey **ssk;            // [m] shifted columns: [2n] the shifted values with their observation indexes and
                              //     positions, and the sort's second half
    const ZValKey **ssorted;  // [m] where the replicate's sorted keys of each shifted column are
    int32_t *posof;           // [n] the position of each observation index (shifted columns)
    double *tpw;              // [6 npts] the shifted columns' per-point sums
    uint32_t *skcnt;          // [ZKEY_NCOUNT] the sort's digit counts
    // The time-blocked file held in block order (read once).
    int32_t nblk;
    int32_t *bpos;            // [nblk + 1] first position of each block
    double *bfreq;            // [nblk] frequency of the block
    double *bcfreq;           // [nblk] frequency of its censored records
    int32_t *obs;             // [n] observation index by position
    uint8_t *event;           // [n] 1 event, 0 censored, by position
    int32_t *rank;            // [m * n] rank of column i at position p: rank[i * n + p]
    // The time points and the work of the replicate AUCs.
    int32_t npts;
    RepPoint *pts;            // [npts]
    double *auc;              // [m * npts] the replicate's AUC per column and point
    double *cnt;              // [npts * m(m + 1)/2] replicate values added per point and cell
    double *work;             // [4 (Lmax + 1)] per-slot totals or the two counting trees
    int32_t *map;             // [2 (Lmax + 1)] rank map of the trees
    double *acw;              // [2n] case and control weight of each position, side by side (zrocmult):
                              //     acw[2p] case (0 for censored records), acw[2p + 1] control
    double *cp;               // [n] c_k = a_k Xi - b_k by position (zrocmult's work)
    double *ipcwp;            // [n] the censoring weight by position (the state's ipcw when the work is made)
    double **xobs;            // [m] the column's unshifted value per observation index (shifted columns)
    int32_t *spos;            // [n] the shifted column's slot by position (zrocrepauc's work)
    double *dbeta;            // [pmax] the shift of the estimates
    int32_t lmax;             // the largest number of values of a column
    int32_t badpos;           // first position (block order) of an event whose 1 - S <= 0, else n
    int32_t how;              // 0 chosen by cost; 1 counts per time point; 2 one sweep over time (tests)
    int32_t *perm;            // [N] the lattice's order of its grid points (quasi byte), else null
};

// zrocrini: the work area of a run. Returns 0; 1 no records, seed 0, fewer
// than two frequency units, a block that cannot be read, or no memory
// (505/72).
int zrocrini(RocState *rs, RepWork *rw);
// zrocwgt: replicate rw->b: the unit weights (the lattice with the quasi
// byte, else the generator) folded into usum and usq, and the case
// multipliers. Returns 0; 1 the generator refuses its seed. An event whose
// perturbed censoring survival 1 - S is not positive gets multiplier 0 and
// sets badpos: the time points at or after it get no replicate value, and
// their cells no standard error.
int zrocwgt(RocState *rs, RepWork *rw);
// zrocmult: the case multipliers 1/(1 - S) of the replicate from usum and
// usq (the second half of zrocwgt), and the case and control weights of
// every record by position (acw) that zrocrepauc counts. Returns 0 or 1
// as zrocwgt.
int zrocmult(RocState *rs, RepWork *rw);
// zrocfailat: tests only: zrocwgt fails at this replicate (-1: never).
extern int32_t zrocfailat;
// zrocrep: the predictor shifts of the model columns with influence rows:
// x + delta per record, ranked among themselves (distinct values,
// ascending) into slot and nl. Returns 0; 1 a model column with influence
// rows but no design columns (505/72), or a shift that is not finite.
int zrocrep(RocState *rs, RepWork *rw);
// zrocse: standard errors from the replicate sums (mode 0 source cells,
// mode 1 pair cells): sqrt of the sample variance when it is positive, else
// missing. The variance divides by the number k of replicate values the
// cell was given (k - 1), counted in the work area of ac->rep; without one
// every cell counts B. k < 2 gives missing.
void zrocse(RocState *rs, AucCall *ac, int32_t B);
// zrocsemiss: every standard error of the request missing (mode as zrocse).
void zrocsemiss(RocState *rs, int32_t mode);
// zrocrfree: frees the arrays of the work area.
void zrocrfree(RocState *rs, RepWork *rw);
// zrocresamp: influence rows, then nrep replicates into the cells and the
// standard errors (mode 0 source cells, 1 pair cells). Returns 0 (also when
// the resampling stops early: every standard error missing, 1054/141); 1
// the influence rows cannot be computed (1054/135).
int zrocresamp(ModInstance *mi, RocState *rs, int32_t mode);
// zrocrepauc: the replicate AUC of column col at every time point into
// rw->auc[col * npts ..] (missing without cases or controls), from the
// weights zrocmult made.
void zrocrepauc(RocState *rs, RepWork *rw, int32_t col);

enum : int { RMSG_EARLYSTOP = 141 };   // 1054/141: the resampling stopped early
