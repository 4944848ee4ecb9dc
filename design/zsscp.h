// Crossproducts services of a design context (DesignAccess, abi/rqdctx.h):
// the SSCP of the design columns and responses over the usable
// observations, its Cholesky root, the SSCP swept on its design rows, the
// estimates, the error and raw response SSCP, and tests of L b = 0.
//
// Matrices are packed symmetric by rows (zpackidx) of order p + h: rows
// 0 .. p-1 design rows (p = ncols, or the largest colmap value + 1), rows
// p .. p+h-1 responses. Results come from the ObsSource's allocator and belong
// to the DesignCtx; scratch comes from the host's default allocator and is
// freed before returning.
//
// Sign convention of the host's rqsweep (and of every swept matrix here):
// after the pivots S are swept, swept pairs hold +A_SS^-1, the pairs (unswept
// row u, swept column s) hold (A_uS A_SS^-1), so row p + i of the swept SSCP
// holds response i's estimates, and unswept pairs hold the residual block
// A_uu - A_uS A_SS^-1 A_Su. A pivot at or below its tolerance is left alone
// with its flag '0'; the caller records and zeroes it (zsvcsweep).
#pragma once
#include <cstdint>
#include "abi/rqdctx.h"
#include "abi/rqhost.h"

struct ModelDesign;

// One entry of the result cache (zero-filled, from the context's allocator).
struct SvcCacheEntry {
    int32_t code;          // SVCC code
    void *result;
    SvcCacheEntry *next;
};

enum SVCC : int32_t {
    SVCC_SSCP = 0,         // the SSCP
    SVCC_SWEPT = 1,        // the SSCP swept on its design rows
    SVCC_EST = 2,          // h blocks of p estimates, response-major
    SVCC_SWEEPREC = 12,    // the SweepRecord made with code 1
};

// The record of a sweep on the design rows.
struct SweepRecord {
    ModelDesign *design;
    double *deps;          // (p + h)^2, row stride p + h: dependencies of each singular pivot; 1 on swept diagonals
    int32_t *swept;        // p + h: 1 when that pivot was swept
    double tol;            // 1e-8
};

// The relative part of every sweep and root tolerance.
constexpr double SSCP_RELTOL = 1.110223024625157e-9;

// zdessvc: binds sscpacc, sscproot, sscpcross, sscpmata, sscpmatb, sscpsolve
// in that order, each only when its slot is empty. 0; the host's status
// when a binding fails.
int zdessvc(DesignAccess *da);

// zsvcprep (step 18 of zlev): binds zobsresp and zobswgt into empty
// observation slots, sets nrespbuf = nresp and respbuf (nresp doubles from
// the context's allocator, null for 0), empties the result cache, then
// zdessvc. 0; 1 (505/72 sent) when the buffer cannot be had; the host's
// status when a binding fails.
int zsvcprep(DesignCtx *dc);

// zobsresp / zobswgt: 1 when zobsstat with only that buffer has no bit of
// 0x27 (the responses, or the weight, having been copied); data is ignored.
int zobsresp(DesignCtx *dc, double *responses, void *data);
int zobswgt(DesignCtx *dc, double *weight, void *data);

// zsvcsscp: a new SSCP over one data pass (not entered in the cache); sets
// nsscprow and nused. Null after the size guard (172/405, step code 1012:
// nothing is allocated), when the SSCP or the row buffer cannot be had
// (505/72), or when the pass cannot start. The weight starts at 1 for every
// observation; usablewgt 0 skips it; a weight at or below wgtmin counts as 0.
double *zsvcsscp(DesignCtx *dc);
// zsvcroot: a new packed lower Cholesky root of the (cached) SSCP; a pivot at
// or below SSCP(i,i) x SSCP_RELTOL gives a zero row. Null without an SSCP.
double *zsvcroot(DesignCtx *dc);
// zsvccross: h x p doubles, row i = the first p values of row p + i of the
// swept SSCP (the cache entry of code 2, so a second call makes no pass).
double *zsvccross(DesignCtx *dc);
// zsvcmata / zsvcmatb: a new packed h x h response block of the swept SSCP
// (the error SSCP) / of the SSCP. Null without responses or without the matrix.
double *zsvcmata(DesignCtx *dc);
double *zsvcmatb(DesignCtx *dc);
// zsvcsolve: for L (HypoSpec, n rows of p) and response (negative = all h,
// else that one: h' = 1), with M the swept p x p block and b the estimates:
//   C = L M L' (packed n x n); E = L b (n x h', response-major);
//   'v' cov = copy of C, count = h' n; 'e' est = copy of E, count = n
//   (after 'v' when both: 'e' wins); 'd' rank = swept pivots of C;
//   's' hypss = E' C^- E (packed h' x h').
// The SolveResult is zero-filled. Null when the swept SSCP cannot be had,
// L is missing or a block cannot be allocated (505/72).
SolveResult *zsvcsolve(DesignCtx *dc, HypoSpec *hs, int response, const char *options);

// zsvccache: the result of code 0, 1 or 2 (for 2, the block of the response;
// negative: the first), computed on the first request. Null when it cannot
// be had or the response is out of range.
void *zsvccache(DesignCtx *dc, int code, int response);

// The accumulation steps: add one observation with weight w to the SSCP.
//   zsscpdense: zdesrow into row (ncols + h doubles), the responses after
//     it, scattered through colmap (negative entries dropped) when there is
//     one, then zsymrk1 of order p + h; nused grows by its result.
//   zsscpmap / zsscpsparse: one nonzero per effect (its effscratch product at
//     firstcol + combination row), through colmap / as is; nused grows by 1.
void zsscpdense(DesignCtx *dc, DesignAccess *da, ModelDesign *md, double *row, double *sscp, double w);
void zsscpmap(DesignCtx *dc, DesignAccess *da, ModelDesign *md, double *row, double *sscp, double w);
void zsscpsparse(DesignCtx *dc, DesignAccess *da, ModelDesign *md, double *row, double *sscp, double w);

// zsvcsweep: sweeps pivot of the packed matrix of the given order with rqsweep.
// Swept (flag '1'): the record's diagonal of the pivot = 1, returns 1.
// Singular: the record gets the pivot's row left of the diagonal where its
// magnitude exceeds tol; that row and the pivot's column from the diagonal
// down are zeroed; returns 0. rec may be null.
int zsvcsweep(double *a, int pivot, int order, char *flags, double *work, double tol, SweepRecord *rec);
