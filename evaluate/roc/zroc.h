// Time-dependent ROC and AUC: the request driver (evaluate/roc/zroc.cpp), the
// IPCW estimator (evaluate/roc/zipcw.cpp) and the AUC tables, data set and
// plots (evaluate/roc/zauctab.cpp). The fast forms and a worked example are
// in evaluate/roc/NOTES.md.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqreq.h"
#include "evaluate/zeval.h"

struct AnalysisReq;   // run/zreqlist.h

// Estimation code = group x method.
enum ROCE_CODE : int32_t {
    ROCE_AUC_REC     = 0,    // AUC(t), Recursive           zrocrec
    ROCE_AUC_IPCW    = 1,    // AUC(t), IPCW                zrocipcw
    ROCE_AUC_KMNNE   = 2,    // AUC(t), KM or NNE           zrocknn
    ROCE_AUC_HZ      = 3,    // AUC(t), HZ                  none
    ROCE_DIFF_REC    = 4,    // AUC differences, Recursive  zrocrec
    ROCE_DIFF_IPCW   = 5,    // AUC differences, IPCW       zrocdiff
    ROCE_DIFF_KMNNE  = 6,    // AUC differences, KM or NNE  zrocdiff
    ROCE_DIFF_HZ     = 7,    // AUC differences, HZ         none
    ROCE_CURVE_KMNNE = 8,    // ROC curves, KM or NNE       zrocknn
    ROCE_CURVE_IPCW  = 9,    // ROC curves, IPCW            zrocipcw
    ROCE_CURVE_REC   = 10,   // ROC curves, Recursive       zrocrec
    ROCE_CURVE_HZ    = 11,   // ROC curves, HZ              none
};

// One result cell. A missing estimate is a NaN (the module's missing value).
struct AucCell {
    double est;               // the estimate
    double sum;               // replicate sum
    double sumsq;             // replicate sum of squares; the standard error once the
                              // standard-error step has run (missing until then)
};
static_assert(sizeof(AucCell) == 24);

// One cutoff of one column at one requested time: its sensitivity and
// specificity (missing: NaN). Only the two estimates: a curve point has no
// replicates, so two cells of their own (and two pointers to them) would
// take 64 bytes a point where 16 do (a column of 10^6 values at three times:
// 48 MB, not 192).
struct CurvePt {
    double sens;              // sensitivity
    double spcf;              // specificity
};
static_assert(sizeof(CurvePt) == 16);

// The requested times of a request: {count, times} (the request's own array).
struct RocTimeList {
    int32_t count;
    double *times;
};

struct RocState;
using RocEstimator = int (*)(ModInstance *mi, RocState *rs);

// RocState: one per request, zero-filled from the instance pool; everything
// else of the request lives in `pool`, deleted when the request ends.
struct RocState {
    RqAlloc *pool;            // the request's pool (0x5006)
    int32_t code;             // ROCE_CODE
    uint8_t diffs;            // difference group (AUC group and differences bytes)
    uint8_t curves;           // curve group
    uint8_t quasi;            // replicate weights from the lattice
    uint8_t plot;             // plot byte and AUC group
    uint8_t panels;           // ROC curves in panels (curve option 0)
    uint8_t panel2;           // the second panel template
    double limit;             // time limit (codes 0-3, 5-7, 11), else 0
    double span;              // NNE span (KM, NNE and HZ codes)
    uint8_t spanround;        // span rounding (KM, NNE and HZ codes)
    int32_t nne;              // 1 NNE, else 0
    uint8_t limits;           // confidence limits (codes 1 and 5)
    double alpha;             // codes 1 and 5
    double z;                 // zprobit(1 - alpha / 2) (codes 1 and 5)
    int32_t seed;             // resampling seed (codes 1 and 5)
    int32_t nrep;             // replicates (codes 1 and 5)
    int32_t hz2, hz1;         // HZ settings (HZ codes)
    RocEstimator estimator;   // the installed estimator, or null
    RocTimeList *times;         // null, or the request's times
    int32_t nreq;             // distinct accepted requested times
    void *outds;              // the request's output data set (kinds 4 and 7)
    AucCell *cellblock;       // the source cells of all time points, m per point
    ModInstance *inst;        // the instance
    RqAvlTree *timetree;      // the TimeNode tree
    RqAvlTree **leveltrees;   // [m] the LevelNode trees
    RqAvlTree *reqtree;       // the requested-time tree (TimeNode-shaped nodes), or null
    int32_t nsrc;             // m, prediction columns
    EvalLayout lay;           // a copy of the run's evaluation layout
    double *ipcw;             // [nobs] censoring weight per EvalObs record
    uint8_t nooutput;         // the table, plot and data set were suppressed (set by the driver)
};

// AucCall: the argument block of one AUC computation (zero-filled before first use).
struct AucCall {
    int32_t mode;             // 0 AUC only; 1 pair differences (zrocacc); 2 also the ROC points
    RqAvlTree *tree;          // the column's LevelNode tree
    double time;              // the time point t
    double span;              // NNE span (KM/NNE only)
    uint8_t spanround;        // (KM/NNE only)
    int32_t col;              // the prediction column
    int32_t tpos;             // position of the time point in the walk of the time-point tree
    int32_t nne;              // (KM/NNE only)
    double result;            // the AUC of the call
    RocState *state;          // the RocState
    void *rep;                // the replicate's RepWork, null for the estimate itself
};

// Messages of the ROC code (set 1054).
enum ROC_MSG : int {
    RMSG_ONECOL    = 101,   // AUC differences with fewer than two columns
    RMSG_SEVAR     = 103,   // standard error of a data-variable column: (length, name)
    RMSG_SESTORED  = 104,   // standard error of a stored-model column: (length, name)
    RMSG_TIMEHIGH  = 105,   // a requested time after the last event time, or not finite
    RMSG_TIMELOW   = 106,   // a requested time before the first event time
    RMSG_ONETIME   = 107,   // one time point: the table instead of the plot
    RMSG_LIMTITLE  = 108,   // second title of a plot with limits: (double percent)
    RMSG_LIMFOOT   = 109,   // footnote of a plot with limits: (int replicates)
    RMSG_NOMETHOD  = 110,   // method not available, request skipped
    RMSG_YLABEL    = 111,   // y label of the AUC plot
    RMSG_AUCLABEL  = 117,   // label line of the "AUC" table
    RMSG_AUCGRAPH  = 118,   // label and title of the AUC plot
    RMSG_DIFFTTL   = 119,   // title of "AUCDiff": (text)
    RMSG_DIFFGRAPH = 120,   // title of the AUC-difference plot
    RMSG_DIFFLABEL = 122,   // label line of the "AUCDiff" table
    RMSG_AUCTTL    = 123,   // title of "AUC"
    RMSG_SRCID     = 125,   // SourceID header, _ID_ label
    RMSG_SRCNAME   = 126,   // _Source_ label
    RMSG_NOINFL    = 135,   // the influence of the estimates failed
    RMSG_AUC       = 163,   // AUC column header, _AUC_ label
    RMSG_AUCDIFF   = 164,   // difference column header
    RMSG_STDERR    = 165,
    RMSG_UPPER     = 166,
    RMSG_LOWER     = 167,
    RMSG_SOURCE    = 172,
    RMSG_PAIR      = 176,
    RMSG_PAIRID    = 177,
};

enum : int { ROC_LABELW = 32 };   // a Source cell: a 32-byte blank-padded buffer

// ------------------------------------------------------------------ driver (zroc.cpp)
// zroc: one request of kinds 3 to 8. Returns 0 (also after a warning that
// ended the request early); 1 the RocState cannot be allocated (505/72); 3
// failure (worst severity at least 4), a curve output that could not be
// made (505/72) among them.
int zroc(ModInstance *mi, AnalysisReq *req);

// zrocpoints: the time-point tree of a request (reqtree, else the TimeNode tree).
inline RqAvlTree *zrocpoints(const RocState *rs) { return rs->reqtree ? rs->reqtree : rs->timetree; }

// ------------------------------------------------------------------ IPCW (zipcw.cpp)
// zrocipcw: the IPCW estimator (codes 1 and 9). Returns 0; 1 no total
// frequency, no columns or no time-point tree, an allocation failure or a
// block that cannot be read.
int zrocipcw(ModInstance *mi, RocState *rs);
// zrocgwt: censoring weights into w[nobs] (1/G(T-) for events, 0 otherwise).
// Returns 0, or the block reader's failure (1 out of memory, 3, 9).
int zrocgwt(RocState *rs, double *w);
// zaucipcw: the literal AUC of one column at one time (one pass over the
// EvalObs file and one sweep of the column's values). Sets ac->result
// (missing without cases or without controls); mode 2 also the ROC points.
void zaucipcw(AucCall *ac);
// zrocsweep: the AUC of column col at every time-point node with cells of
// tree, in one upward sweep over the blocks (see NOTES.md); mode 2 also the
// ROC points. Writes the estimate of source cell col of each node (mode 0
// and 2). With totals (2 doubles per time point with cells, in ascending
// time) also the frequency of the cases (events at or before t) and of the
// controls. Returns 0; 1 out of memory; 3 or 9 a block that cannot be read.
int zrocsweep(RocState *rs, int32_t col, const double *w, int32_t mode, double *totals);
// zrocacc: replicate b's AUC values into the cells (evaluate/roc/zrep.cpp):
// mode 0 every source cell, mode 1 every pair cell (AUC_k - AUC_i); b = 0
// clears the sums first.
void zrocacc(RocState *rs, AucCall *ac, int32_t b);

// ------------------------------------------------------------------ outputs (zauctab.cpp)
// zauctab / zaucdtab: the "AUC" / "AUCDiff" tables. 1 without an
// EvalContext, time points or columns; 0 otherwise (also when the no-tables
// byte suppresses them).
int zauctab(ModInstance *mi, RocState *rs);
int zaucdtab(ModInstance *mi, RocState *rs);
// zaucplot: the matching table, then the graph "Graphics.AUCPlot".
void zaucplot(ModInstance *mi, RocState *rs);
// zaucds: the AUC output data set (created once per instance, appended to).
void zaucds(ModInstance *mi, RocState *rs);

// ------------------------------------------------------------------ later stages
int zrocrec(ModInstance *mi, RocState *rs);    // Recursive
int zrocknn(ModInstance *mi, RocState *rs);    // KM and NNE
int zrocdiff(ModInstance *mi, RocState *rs);   // AUC differences (zrep.cpp)
int zrociauc(ModInstance *mi, RocState *rs);   // the "IAUC" table (ziauc.cpp)
// zrocplot / zrocds: 0 (also when there is nothing to write), 1 when a
// block, a table or the data set could not be had (505/72 sent for blocks).
int zrocplot(ModInstance *mi, RocState *rs);   // ROC curves: plots (zroctab.cpp)
int zrocds(ModInstance *mi, RocState *rs);     // ROC points: data set (zroctab.cpp)
