// "EFFECT " statements: zeffstmt turns the procedure's EFFECT statements into
// the constructed-effect records (EftVar) of a design, with the variables
// they add, their names, option blocks and polynomial term tables, and the
// statement map. Everything data-dependent is left to the preparation.
#pragma once
#include <cstdint>
#include "abi/rqdesign.h"

// The largest polynomial degree a statement may ask for (174/98 above it).
enum : int { ZPOLY_MAXDEGREE = 62 };

// zeffstmt: 0, or 1 when a statement is wrong (message sent, md->severity
// raised), or the nonzero result of zsplopts. Sets md->cefread on success.
// ds is the data set of the variable descriptors; map receives the statement
// map (one pair per statement: first record, records made).
int zeffstmt(ModelDesign *md, void *ds, int32_t **map);

// Design-variable helpers shared with the design builder.
void zaddclsvar(void *ds, ModelDesign *md, int count, const int32_t *varnum);  // adds the first one when absent
int zclsindex(const ModelDesign *md, int varnum);                            // -1 when none
int zclsany(const ModelDesign *md, int count, const int32_t *varnums);
// For each positive number of varnums, its QuantVar index into idx (new
// variables appended); numeric or known entries become 0. 1 when a new one
// is not numeric (its entry kept), -1 when the array cannot grow, else 0.
int zaddqntvar(void *ds, ModelDesign *md, int count, int32_t *varnums, int32_t *idx);
int zuniqints(int32_t *v, int count);                    // later repeats and -1 removed in place
void *zfreeptr(RqAlloc *a, void *block);                 // frees, returns null
// Polynomial labels: the label of one term (its d QuantVar indices) into a
// new block (*out, *outlen); 0, or 1 without memory.
int zcefnamek(const ModelDesign *md, const PolyControl *pc, int d, const int32_t *vars, char **out, int *outlen);
// The labels of a polynomial record: all terms (term -1: an unsplit record's
// elabels) or one split term's ename (the statement name and "_" in front
// with stmtprefix). Nothing for other records or when already there.
int zcefname(const ModelDesign *md, EftVar *ev, const char *name, int len, int term);
// The display width of a CLASS variable by the design's fmtwidth rule.
int zdispw(const ModelDesign *md, const RqVarDesc *d);
