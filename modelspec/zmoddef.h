// Building the design description of a model statement: zmoddef makes the
// variable records of the listed continuous and CLASS variables, has the
// EFFECT statements read once (zeffstmt), and turns each effect of the
// statement's effect list into one or more GlmEffect records, with an
// intercept in front unless asked not to; zeffname names the effects that
// hold constructed effects; zfindfixed is the table search both use.
#pragma once
#include "abi/rqdesign.h"
#include "abi/rqstmt.h"

// zmoddef: 0, or the nonzero result of zeffstmt (before any effect record is
// made), or 1 when a record cannot be had (505/72 sent), a listed variable
// has no descriptor, a pending name has no extra variable, or an effect
// expands to no record.
//   contlist/classlist: list slots of the first statement node (negative:
//   none); stmt/efflist: the statement and the slot of its effect list
//   (negative: only the allclass step runs over the existing effects);
//   noint/fullrank set or clear MDFLAG_NOINT and MDFLAG_FULLRANK.
int zmoddef(ModelDesign *md, void *ds, int contlist, int classlist, RqStmt *stmt, int efflist, int noint,
            int fullrank);
void zeffname(ModelDesign *md, GlmEffect *eff);
// Index of the first of count entries of width bytes equal to key; count when none.
int zfindfixed(const void *table, int count, const void *key, int width);
