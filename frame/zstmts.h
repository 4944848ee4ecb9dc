// onstmts and onbindsub: the prediction sources made from the ROC statements
// (records in abi/rqsource.h), the typing of model sources and the covariate
// subsets' designs.
#pragma once
#include <cstdint>
#include "abi/rqsource.h"
#include "modelspec/zmoddef.h"
#include "numeric/zsurvdist.h"
#include "restore/zrestore.h"

int zstmts(ModInstance *mi, RqStmt *first);            // onstmts
int zbindsub(ModInstance *mi, ModelDesign *md);        // onbindsub

// The data a covariate subset is built on and read from: the fitted
// design's reader (its ObsSource), else the scoring data set. A subset is
// part of the fitted model and reads its variables as the fitted model
// does, not with a format a stored source attached to the scoring data.
void *zfitdata(const ModInstance *mi);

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
// fmtwidth -1. The blocks the constructed-effect preparation writes are the
// copy's own (default allocator): spline controls with their knot-vector
// arrays, polynomial controls with centres, scales and standardized values
// and the polynomial value arrays, union level-map slots, lag controls and
// their alternate tables, lagtabs, stdacc and stdaccw with their sums; names,
// member lists, knot and percentile lists and term tables stay shared. Returns 0 and *pcopy; 1 out of memory in pool A (505/72
// sent); 3 a default-allocator failure (step code 1012; nothing kept).
int zsubcopy(ModInstance *mi, const ModelDesign *md, ModelDesign **pcopy);

// zsubfree: gives the arrays and blocks zsubcopy took from the default allocator back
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
extern const ZSrcCalls zsrccalls_default;
#ifdef KV_SEAMS
extern ZSrcCalls zsrccalls;           // test seam, in the tests' internal library only
#define ZSRCCALL(fn) zsrccalls.fn
#else
#define ZSRCCALL(fn) zsrccalls_default.fn
#endif
