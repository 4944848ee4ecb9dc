// Uno's concordance and its perturbation resampling: the weighted pair
// counts of a column (zunopr), the general weighted counter (zconcwpr), the
// resampled standard error of a source or pair row (zunorsmp) and the
// coefficient-shifted replicate estimate of a model column (zunoshift).
// The concordance driver (evaluate/conc/zconc.cpp) calls them; the
// derivations of the fast forms are in evaluate/conc/NOTES.md.
//
// The sweeps work on the evaluation file's records held in block order
// (UnoObs, read once per row through the block reader); the routines below
// the file-level ones take those arrays, so tests can feed their own.
#pragma once
#include <cstdint>
#include "abi/rqsource.h"
#include "evaluate/conc/zconc.h"
#include "evaluate/zkeysort.h"
#include "numeric/zrandom.h"

// The records of the time-blocked file in block order (ascending time;
// within a block, the file's order). Positions p = 0 .. n-1.
struct UnoObs {
    int32_t n;            // records
    int32_t nblk;         // blocks
    int32_t *bpos;        // [nblk + 1] first position of each block
    double *btime;        // [nblk] the block's time
    double *bcfreq;       // [nblk] frequency of its censored records
    double *bfreq;        // [nblk] frequency of all its records
    double *freq;         // [n] whole numbers
    uint8_t *event;       // [n] 1 event, 0 censored
    int32_t *obs;         // [n] observation index
    int32_t ncol;         // columns read
    int32_t **rank;       // [ncol] ranks of each column by position ([n] each)
    int32_t *nlev;        // [ncol] levels of those columns
    double N;             // total frequency
};

// zunowu: per block the unperturbed weight of its events, 0 when tau <= the
// block's time, else 1/G^2 with G the censoring Kaplan-Meier just before the
// block (at-risk frequency I includes the block; a block with I = 0 adds no
// censoring hazard). A block without an event of positive frequency, or with
// G = 0, weighs 0.
void zunowu(const UnoObs *uo, double tau, double *wu);

// zunosweep: weighted Uno counts of one column. tree: 2L doubles (zeroed
// here); map: zrktree's map of L ranks (not read when tw is null: the
// frequencies are whole numbers, counted exactly by rank). Every record enters the tree with
// weight tw[p] (null: its frequency); then per block, ascending, its records
// leave and each event record p counts against the later records with
// multiplier bw[block] * (pw ? pw[p] : 1) * tw[p]: concordant the smaller
// side, discordant the larger side, tied its own node. pc gets (C, D, T)
// added; perblk, when given, gets each block's (C, D, T) unscaled by bw
// (3 doubles per block, written, not added).
void zunosweep(const UnoObs *uo, const int32_t *rank, int32_t L, const int32_t *map, const double *tw,
               const double *bw, const double *pw, double *tree, double *pc, double *perblk);

// zunocens: the perturbed censoring survival g per block from c (indexed by
// observation index): g_j = 1 - S_j/(N(N - 1)), S_0 = 0,
// S_j = S_{j-1} + (N/I_{j-1}) (Cc_{j-1} - K_{j-1} R_{j-1}), with R_b the sum of
// c over the records of blocks b and later, Cc_b over the censored records
// of block b, K_b = (censored frequency of b)/I_b.
void zunocens(const UnoObs *uo, const double *c, double *g);

// A record by observation index, for the shifted counts: its block, and 2
// times its frequency plus its status (1 an event).
struct UnoOb {
    int32_t b;
    int32_t fe;
};

// Replicates carried through one walk of the trees, each in its own lane.
constexpr int ZUNO_LANES = 8;

// The walk of a large rank tree in two parts (zunolanes): its top, the
// nodes of levels below D with the roots of the subtrees at level D, which
// stays in the caches, and each subtree below a root on its own. The
// subtrees are walked one after the other, each over its own records in
// position order (its fill, then block by block the removals and the
// events' sides up to the subtree's root, kept per event); then the top in
// record order, each event's side going on from where its subtree left it.
// Every node gets the additions of the one-tree walk in the same order, and
// each side adds its steps in the same order, so the counts have the same
// bits, and the records' walks below the top stay in a subtree that fits
// the caches.
// A record of a subtree: its position, its node in the subtree (heap
// order), its block and its place among the kept sides (-1: none).
struct UnoSubRec {
    int32_t p, loc, b, ev;
};
struct UnoSplit {
    int32_t D;            // levels of the top
    int32_t T;            // nodes of the top, 2^D - 1; the subtrees' roots are T .. 2T
    int32_t sub;          // nodes of the largest subtree
    UnoSubRec *rec;       // [n] the subtrees' records, subtree by subtree, in position order in each
    int32_t *off;         // [T + 2] where each subtree's records start in rec (root r at r - T)
    int32_t *ev;          // [n] each event's place among the kept sides, by position (-1: none)
    int32_t ne;           // kept sides
};
// zunosplitfrom: levels from which a column's tree is walked in two parts
// (tests set it low).
extern int32_t zunosplitfrom;

// zunolanevar: the lanes' processor variant (0 chosen for the processor, 1
// the one every x86-64 processor runs, 2 AVX-512 when the processor and the
// system run it; tests set it).
extern int32_t zunolanevar;

// The work of one resampled row (request pool, freed with the row).
struct UnoRep {
    UnoObs uo;
    double *wu;           // [nblk] unperturbed event weights
    double *g;            // [nblk] perturbed censoring survival of the replicate
    double *A, *B;        // [n] per observation index: sum of xi and of xi^2 over its units
    double *c;            // [n] A_k Q - B_k
    double *tree;         // [2 Lmax]
    // Per column j = 0 .. ncol-1 (arrays of ncol):
    int32_t **map;        // [2 L] rank maps of the columns
    double **perblk;      // [3 nblk] per-block unperturbed counts of each column
    double (*c0)[3];      // (C0, D0, T0) of each column
    int32_t **node;       // [n] tree node of each position's rank, map[rank] - 1, per column
    PredSource **src;     // the model source of each column with an influence matrix, else null
    double *H;            // the estimate of each column (zunorsmps)
    double (*lsh)[ZUNO_LANES];  // the shifted estimate of each model column in each lane
    ZValKey *skey;        // [2n] shifted predictor and its observation index (model columns), and the sort's second half
    uint32_t *skcnt;      // [ZKEY_NCOUNT] the sort's digit counts
    int32_t *srank;       // [n] ranks of the shifted predictor, by position
    double *dbeta;        // [p] the shifted estimates
    double *aw;           // [n] A by position (once per replicate); in the lanes, c by position
    int32_t *pos;         // [n] the position of each observation index (obs inverted)
    double nn1;           // N(N - 1)
    int32_t ncol;         // 1 a source row, 2 a pair row (zunorepopen); the rows' columns (zunorsmps)
    RandState rs;
    int32_t b;            // the replicate
    int32_t *perm;        // [N] the lattice's order of its grid points (lattice mode), else null
    // The lanes: replicate k of a group of ZUNO_LANES.
    double *lw;           // [ZUNO_LANES n] A by position, lane k at lw[ZUNO_LANES p + k]
    double *lg;           // [ZUNO_LANES nblk] perturbed censoring survival, lane k at lg[k nblk ..]
    double *ltree;        // [2 ZUNO_LANES Lc] the lanes' rank tree, Lc the columns' largest number of levels
    // The shifted counts by blocks (model columns).
    UnoOb *ob;            // [n] by observation index
    double *later;        // [nblk] frequency of the blocks after each block
    double *bfw;          // [nblk] Fenwick array over the blocks
    double *bcdt;         // [3 nblk] each block's counts
    // The trees walked in two parts.
    UnoSplit **split;     // [ncol] the column's parts, or null (a tree that stays in the caches)
    int32_t *pblk;        // [n] the block of each position
    double *part;         // [3 ZUNO_LANES ne] each kept side's smaller, larger and own weights
    double *ttop;         // [ZUNO_LANES (3T + 1)] the top's subtree sums [0, 2T + 1) and own weights [0, T)
    double *tsub;         // [2 ZUNO_LANES sub] a subtree's sums and own weights
    int64_t *lateri, *bfwi, *bcdti;  // the same in whole numbers, while every count is below 2^53 (then the
                                     // three above are null)
};

// zunorepopen: the work of one row: the records in block order with the
// ranks of its columns, the weights Wu and each column's unperturbed
// counts, per block and summed. Returns 0; 1 out of memory (505/72) or no
// levels; 3 or 9 a block that cannot be read.
int zunorepopen(ConcState *cs, const ConcRow *row, UnoRep *rep);
// zunorepone: the replicate value t of the row (pair rows: the difference of
// the two columns' deviations) from rep->A and rep->B, with estimates H[0],
// H[1]. Not finite when a perturbed censoring survival g <= 0 meets a
// weighted event, or no pair carries weight. One replicate at a time (the
// resampling carries ZUNO_LANES at once through zunolane and zunolanes).
double zunorepone(ConcState *cs, UnoRep *rep, const double *H);
// zunolane: lane k of the group from rep->A and rep->B (the draws of
// replicate rep->b): the perturbed censoring survival, A by position and
// the shifted estimates of the model columns.
void zunolane(ConcState *cs, UnoRep *rep, int k);
// zunolanes: the deviations dev[ZUNO_LANES j + k] of every column j in lanes
// k = 0 .. nk-1 with the columns' estimates rep->H, shifts included: each the
// value zunorepone's column deviation has for its replicate, bit for bit.
// The record-weight sweep of a column walks its tree once for every lane.
void zunolanes(ConcState *cs, UnoRep *rep, int nk, double *dev);
// zunorepclose: frees the work.
void zunorepclose(ConcState *cs, UnoRep *rep);

// zunopr: Uno's weighted counts of column col into pc (UNO_PC order; the
// time-tied count is weighted only by frequency). Returns 0, or 1 with
// 505/72 (no levels, no memory) or after a block that cannot be read.
int zunopr(ConcState *cs, int32_t col, double *pc);
// zunorsmp: the standard error of a source or pair row by B = nrep
// replicates. Returns 0; 1 with the row's standard error missing: no
// replicates, observations or seed, a missing estimate, N < 2, a seed the
// generator refuses, a replicate that is not finite, B = 1 or a negative
// variance (505/72 when the work cannot be allocated).
int zunorsmp(ConcState *cs, ConcRow *row);
// zunorsmpone: zunorsmp in its one-row form: the row's own work, one
// replicate at a time (zunodraw, zunorepone), the shifted columns ranked and
// counted by rank. The same standard error bit for bit; what zunorsmps falls
// back on when the work of all its columns at once cannot be had.
int zunorsmpone(ConcState *cs, ConcRow *row);
// zunorsmps: zunorsmp for rows[0 .. nrow) of one request at once: every
// replicate's unit weights are drawn once for all of them (each row drew the
// same ones from the same seed), each column's deviation is worked out once
// per replicate, and each row's sums take its values in replicate order.
// Every row's standard error is the one zunorsmp gives it. Returns 0 when
// every row has one, else 1.
int zunorsmps(ConcState *cs, ConcRow *rows, int32_t nrow);

// zunodev: the replicate deviation of column j (0 or 1 of the row) with
// estimate H, from rep's unit sums (A, B, c, g and aw filled). Data columns only
// (no shift).
double zunodev(UnoRep *rep, int32_t j, double H);

// zunoshift: the replicate estimate of a model source's column j after
// shifting its estimates by sum_k IF_k c_k / (N(N - 1)): x* = X (beta + dbeta),
// negated for SRC_TORVEXA, ranked, counted with the weights Wu. The missing
// value when no pair carries weight.
double zunoshift(ConcState *cs, UnoRep *rep, PredSource *ps, int32_t j);

// zunodraw: fills rep->A, rep->B from the N unit weights of replicate rep->b
// (the generator, or with quasi the lattice u = (k + b + 1)/N brought into
// (0, 1]), units in observation-index order, xi = -ln u. Returns 0, or 1 when
// the generator refuses its seed.
int zunodraw(UnoRep *rep, int quasi);

// zconcwpr: weighted pair counts of column col into pc (UNO_PC order:
// concordant, discordant, tied): each pair (event unit of observation k,
// unit of a later record) counts W[k] q(event unit) q(later unit), with q
// from U (U[obs][unit]; null: 1). R, when given, replaces the column's ranks
// (indexed by observation index) over size ranks (0: the column's levels).
// Returns 0, or 1 with 505/72.
int zconcwpr(ConcState *cs, int32_t col, double *pc, const double *W, double *const *U, const int32_t *R,
             int32_t size);
