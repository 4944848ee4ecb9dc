// Prediction sources: data variables (VarSource), covariate subsets of the
// fitted model (SubsetSource, whose refit results the host fills in) and the
// model sources a run evaluates (PredSource). The module makes them from the
// ROC statements (frame/zstmts.cpp) and the run driver; the host may walk
// the instance's lists to show them, so every offset is pinned.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqdesign.h"
#include "abi/rqmodule.h"
#include "abi/rqstmt.h"

// ------------------------------------------------------------------ code sets
enum SRC_TYPE : int32_t {             // PredSource.type
    SRC_FOREIGN = 0,                  // another procedure's model
    SRC_VELTA   = 1,
    SRC_TORVEXA = 2,                  // linear predictor negated in the data pass
    SRC_OTHER   = 4,                  // a stored model of another creator
};

enum DIST_CODE : int32_t {            // FitModel.dist (TORVEXA); any code but 1 to 3 is the extreme value
    DIST_GAMMA    = 1,                // generalized gamma
    DIST_NORMAL   = 2,
    DIST_LOGISTIC = 3,
    DIST_EXTVAL   = 4,
};

// FitModel.ties (VELTA). Codes above 2 rule out Uno standard errors and IPCW
// confidence limits.
enum TIES_CODE : int32_t {
    TIES_BRESLOW  = 1,
    TIES_EFRON    = 2,
    TIES_DISCRETE = 3,
    TIES_EXACT    = 4,
};

// A survival-distribution member: (censoring kind, residual, parameter
// block, out) -> 0 computed, 1 numerical failure.
typedef int (*SurvDistFn)(int kind, const double *resid, const double *parm, double *out);

// ------------------------------------------------------------------ records
struct VarSource {                    // pool A, zero-filled; read by the data pass
    VarSource *next;
    RqVarDesc *desc;                  // the host's descriptor (numeric variables only)
    const char *name;                 // source name: the statement's label, or "ROC%d"
};

struct SubsetSource {                 // 112 bytes, pool A; the host fills the refit results in
    SubsetSource *next;               // +0x00
    uint8_t pad08[8];
    ModelDesign *design;              // +0x10 the subset's own design (onbindsub)
    int32_t nmapped;                  // +0x18 mapped effects
    uint8_t pad1c[4];
    int32_t *map;                     // +0x20 per subset effect: index of the fitted effect of that name (-1 none)
    uint8_t pad28[8];
    double *est;                      // +0x30 host: estimates of the selected parameters, fitted order
    double *cov;                      // +0x38 host: their packed covariance
    int32_t fail1;                    // +0x40 host failure flag (1054/210 at run time)
    int32_t fail2;                    // +0x44 second host failure flag (1054/211)
    char *select;                     // +0x48 host: '1'/'0' per design column of the fitted model
    int32_t nselect;                  // +0x50 length of select
    uint8_t pad54[4];
    const char *name;                 // +0x58 source name
    struct PredSource *src;           // +0x60 the subset's prediction source (run driver)
    RqStmt *stmt;                     // +0x68 the ROC statement
};
RQ_AT(SubsetSource, design, 0x10);
RQ_AT(SubsetSource, nmapped, 0x18);
RQ_AT(SubsetSource, map, 0x20);
RQ_AT(SubsetSource, est, 0x30);
RQ_AT(SubsetSource, cov, 0x38);
RQ_AT(SubsetSource, fail1, 0x40);
RQ_AT(SubsetSource, fail2, 0x44);
RQ_AT(SubsetSource, select, 0x48);
RQ_AT(SubsetSource, nselect, 0x50);
RQ_AT(SubsetSource, name, 0x58);
RQ_AT(SubsetSource, src, 0x60);
RQ_AT(SubsetSource, stmt, 0x68);
RQ_SIZE(SubsetSource, 112);

struct PredSource {                   // pool A, zero-filled; doubly linked from ModInstance +0x130/+0x138
    PredSource *next;
    PredSource *prev;
    uint8_t main;                     // the fitted model
    uint8_t subset;                   // a covariate subset
    uint8_t excluded;                 // dropped by the run (1054/212, 213)
    uint8_t stored;                   // a stored model
    StoreState *store;
    int32_t storeord;                 // 0 for the first stored-model statement
    StoredModel *model;
    ByBinding *by;
    int32_t column;                   // prediction column in the evaluation files
    int32_t type;                     // SRC_TYPE
    const char *name;
    DesignCtx *dctx;
    ParmHolder *esth;                 // estimates holder
    ParmHolder *covh;                 // covariance holder
    double *rows;                     // design rows (influence computation)
    double *rowcur;                   // row cursor into rows
    double *infl;                     // influence matrix
    double scale;                     // TORVEXA scale
    SurvDistFn der;                   // TORVEXA derivative member
    SurvDistFn nll;                   // TORVEXA negative log-likelihood member
    uint32_t logtime;                 // TORVEXA log-time flag
    int32_t ties;                     // VELTA ties code
};
RQ_AT(PredSource, next, 0);
RQ_AT(PredSource, prev, 8);
RQ_AT(PredSource, main, 16);
RQ_AT(PredSource, store, 24);
RQ_AT(PredSource, storeord, 32);
RQ_AT(PredSource, model, 40);
RQ_AT(PredSource, by, 48);
RQ_AT(PredSource, column, 56);
RQ_AT(PredSource, type, 60);
RQ_AT(PredSource, name, 64);
RQ_AT(PredSource, dctx, 72);
RQ_AT(PredSource, esth, 80);
RQ_AT(PredSource, covh, 88);
RQ_AT(PredSource, rows, 96);
RQ_AT(PredSource, rowcur, 104);
RQ_AT(PredSource, infl, 112);
RQ_AT(PredSource, scale, 120);
RQ_AT(PredSource, der, 128);
RQ_AT(PredSource, nll, 136);
RQ_AT(PredSource, logtime, 144);
RQ_AT(PredSource, ties, 148);
RQ_SIZE(PredSource, 152);
RQ_AT(VarSource, next, 0);
RQ_AT(VarSource, desc, 8);
RQ_AT(VarSource, name, 16);
RQ_SIZE(VarSource, 24);

