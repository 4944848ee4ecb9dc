// Prediction sources: data variables (VarSource), covariate subsets of the
// fitted model (SubsetSource) and the model sources the run evaluates
// (PredSource), made from the ROC statements by onstmts and onbindsub
// (frame/zstmts.cpp) and by the run driver. All of them live in pool A.
#pragma once
#include <cstdint>
#include "frame/host/rqdesign.h"
#include "frame/host/rqmodule.h"
#include "frame/host/rqstmt.h"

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

// ------------------------------------------------------------------ routines
// zsrclink: appends ps to the instance's PredSource list.
void zsrclink(ModInstance *mi, PredSource *ps);

// zsrcproc: types a model source like the fitted model of its procedure:
// ProcInfo name equal (length and bytes) to "TORVEXA": SRC_TORVEXA, the
// distribution pair of FitModel.dist, its scale and log-time flag; "VELTA":
// SRC_VELTA and its ties code; any other name (or none): type 0. Used for the
// main source and for covariate subsets alike (a subset is a refit of the
// same model kind, so it is scored with the same orientation and influence).
void zsrcproc(const ModInstance *mi, PredSource *ps);

// zsrckind: the source type of a stored model from its creator text (n
// bytes): SRC_VELTA when it begins with "PROC VELTA", SRC_TORVEXA when it
// begins with "PROC TORVEXA", else SRC_OTHER.
int32_t zsrckind(const char *creator, int n);

// zsubfilter: the covariates of a subset statement that name effects of the
// fitted design md, as copies of their EffectNodes in the fitted model's
// effect order, chained through next, in out[] (room for ncov nodes).
//   One copy per matched fitted effect (a covariate repeated gives one), and
//   never one of the fitted intercept. Names compare blank-padded.
// Returns the number of copies; *pnfit = the fitted effects that are not the
// intercept.
int zsubfilter(const ModelDesign *md, const EffectNode *first, int ncov, EffectNode *out, int *pnfit);

// zsubcopy: the subset's copy of the fitted design md: a 312-byte record
// from pool A and arrays of its own from the host's default allocator
// (ClassVar with the fitted settings and display widths recomputed, QuantVar
// descriptors, GlmEffect and EftVar copies pointing back to the copy), with
// fmtwidth -1. Returns 0 and *pcopy; 1 out of memory in pool A (505/72
// sent); 3 a default-allocator failure (step code 1012; nothing kept).
int zsubcopy(ModInstance *mi, const ModelDesign *md, ModelDesign **pcopy);

// zsubfree: gives the arrays zsubcopy took from the default allocator back
// (after a failed build; the record itself stays in pool A).
void zsubfree(ModelDesign *copy);

// zsubmap: for each fitted effect but the intercept, the first subset effect
// of the same name gets its index: map[p] = fitted index (map has room for
// md->neff entries, set to -1 first). Returns the number of mapped effects.
int zsubmap(const ModelDesign *md, const ModelDesign *sub, int32_t *map);

// ------------------------------------------------------------------ calls to later stages
// The routines of other subsystems that onstmts and onbindsub call, in one
// table so that tests can stand their own in. The defaults are the module's.
struct ZSrcCalls {
    // Item-store restore (restore/zrestore.cpp): 0 kept, 1, 5, 10 passed over.
    int (*restore)(ModInstance *mi, RqStmt *stmt);
    // Creator text of a restored store (its "CreatedBy"), *plen its length.
    const char *(*creator)(const StoreState *st, int *plen);
    // Design builder (modelspec/zmoddef.cpp).
    int (*moddef)(ModelDesign *md, void *ds, int contlist, int classlist, RqStmt *stmt, int efflist,
                  int noint, int fullrank);
    // Distribution pair of a DIST_CODE (numeric/zsurvdist.cpp): 0, or 3 with both null.
    int (*distpair)(int dist, SurvDistFn *nll, SurvDistFn *der);
};
extern ZSrcCalls zsrccalls;
extern const ZSrcCalls zsrccalls_default;

int zrestore(ModInstance *mi, RqStmt *stmt);
const char *zstorecreator(const StoreState *st, int *plen);
int zmoddef(ModelDesign *md, void *ds, int contlist, int classlist, RqStmt *stmt, int efflist, int noint,
            int fullrank);
int zdistpair(int dist, SurvDistFn *nll, SurvDistFn *der);
