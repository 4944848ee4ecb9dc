// Design rows: the design row and linear predictor of the current
// observation for one model (zdesrow, zdespred), the base columns of one
// model effect (zeffrow) and the enumeration of the CLASS levels behind the
// full-rank base columns of an effect (zcombenum).
//
// Column layout of one effect (columns firstcol .. firstcol + effcols - 1):
//   - not full rank: one base column per observed level combination, in the
//     order of combos; the observation's combination row gets the effect's
//     product of continuous values, every other base column 0;
//   - full rank: one block per combination of the nested members' levels
//     (mixed radix, radix nlev, first nested member slowest); inside a block
//     the crossed members' coded vectors (zlevcode) crossed as a Kronecker
//     product, first crossed member slowest. Each crossed member gives nlev - 1
//     columns, except the first crossed member of effect 0 in a design without
//     intercept (MDFLAG_NOINT), which gives nlev indicator columns;
//   - constructed-effect members: the Kronecker product, first member
//     slowest, of the members' column vectors with the base columns fastest;
//     an effect made only of constructed members takes its last member's
//     columns as the base.
#pragma once
#include <cstdint>
#include "abi/rqhost.h"

struct DesignCtx;
struct ModelDesign;
struct GlmEffect;
struct EftVar;

// The shape in which the design-row builder calls DesignCtx.rowhook: once per
// row, after the constructed-effect columns are computed and before the row
// is written. Its result is not used.
typedef int (*DesRowHookFn)(DesignCtx *dc);

// zdesrow: writes all ncols columns of the current observation's design row.
//   cont  nquant continuous values, or null; copied into contvals first
//         unless it is contvals itself
//   lev   nclass level indices, or null; copied into levidx likewise
//   row   ncols doubles
// Steps: 1. copy the inputs; 2. clear valsdone of every EftVar and compute
// the columns of every constructed effect in use (zcefcols); 3. call rowhook
// when set; 4. zero the row; 5. for every effect in use, its base columns
// (zeffrow, or the last constructed member's values) crossed in place with its
// constructed members, last to first.
//   - "In use": the design's UsageMask is inactive or marks the item '1'; an
//     effect marked '0' keeps its zeros.
//   - An effect with no columns (effcols <= 0), or whose columns would not
//     fit the row or its own effcols, writes nothing.
//   - The row is defined only when every CLASS member of a used effect has a
//     valid level (zobsstat status without 0x02 and 0x08); a member with an
//     unknown level leaves its effect's columns 0.
//   - A missing continuous product lands in every column it multiplies.
// Allocates nothing. Returns 0; 13 for a null context, 5 when the context
// has no design, 9 when row is null and the design has columns.
int zdesrow(DesignCtx *dc, const double *cont, const int32_t *lev, double *row);

// zdespred: zdesrow, then the linear predictor sum_j row[j] est[j] over the
// ncols columns (zdot) into *lp. A missing column or estimate makes *lp a
// NaN. Returns the result of zdesrow (then *lp is the missing value when it
// is not 0), or 9 when est or lp is null and the design has columns; a design
// without columns gives 0 and *lp = 0.
int zdespred(DesignCtx *dc, const double *cont, const int32_t *lev, const double *est, double *row,
             double *lp);

// zeffrow: fills the base columns of effect e (basecols values) at d, which
// must hold zeros (zdesrow clears the row first). The product of continuous
// values and the combination row come from the design's effscratch entry of
// the effect (written by zobsstat).
//   1. Caller value vectors: when DesignCtx.levvals is set, the effect has
//      colcombo, and one of its CLASS members has a vector there, every base
//      column k starts at the product; then each nested member (last to
//      first) and each crossed member (first to last) reads its entry of row
//      k of colcombo: a member with a vector multiplies the column by
//      vector[entry] (the missing value when either factor is missing or the
//      entry is not a level); a member without one sets the column to 0 when
//      its level differs from the entry; a crossed member without one whose
//      level equals the entry multiplies the column, in a full-rank design, by
//      element zcodedigit(level) of its coded vector (factor 1.0, coded into
//      codebuf; the missing value without codebuf); an indicator column
//      (not full rank, or the no-intercept member) keeps its value.
//      Returns 1.
//   2. Not full rank: row r of the combination; d[r] = product when
//      0 <= r < basecols, returns 1; otherwise nothing, returns 0.
//   3. Full rank: the block of the nested levels, the first crossed member's
//      coded vector scaled by the product (the no-intercept member: the
//      product at its level), each further member's coded vector (into
//      codebuf) expanded in place, last position first. Returns the number of
//      columns of the block; 0 when any member level is not a level of its
//      variable, codebuf is missing or too short, the block would pass
//      basecols, or a crossed member has no coded columns.
// Returns 0 without writing for bad arguments or basecols <= 0.
int zeffrow(DesignCtx *dc, int e, double *d);

// zcombenum: builds ef->comboenum, one row of nclassm ints per full-rank base
// column in column order: the crossed members' levels (zcodelevel of each
// member's column digit), then the nested members' levels. Rows run over
// the nested combinations (outer, mixed radix nlev, last member fastest) and
// the crossed combinations (inner, radix nlev - 1, last member fastest).
// The first crossed member of effect 0 in a design with MDFLAG_NOINT has
// nlev indicator columns: its radix is nlev and its level is the digit, so
// the table has exactly basecols rows.
//   a     allocator of the table (zero-filled block)
//   work  not needed by this build (may be null); accepted for the callers'
//         sake and never touched
// Nothing is done (comboenum untouched) when the effect has no CLASS members,
// a member index is out of range, the table would be empty or exceed 2^31
// bytes, or the allocation fails (reported by nobody: the callers read a null
// table as "no enumeration"). Returns 0.
int zcombenum(ModelDesign *md, RqAlloc *a, GlmEffect *ef, int32_t *work);
