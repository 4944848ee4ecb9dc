// zlev: the levelization driver of a design that is described but not fitted
// (design/zlev.cpp).
//
// How a driver calls it (the run driver for each covariate subset, the
// stand-in's procedure drivers for the fitted design):
//   1. a zero-filled DesignCtx with its design (from zmoddef), the ObsSource
//      with the data set's reader and the allocator that owns every block
//      zlev makes (a pool the caller deletes with the context), the response,
//      weight and frequency role records, and usethreads = 1 when THREADS
//      may switch the threaded passes on (r < 0 of "_testthread" leaves it);
//   2. zlev(dc): 0 ready; 1 a CLASS variable without levels or a continuous
//      variable without centre, a block that cannot be had (505/72 sent), or
//      a level or combination pass that could not start or read its data;
//      2 a reference level given as text is not among the levels (172/394,
//      severity at least 112; a null text is the empty one);
//      6 the constructed-effect preparation failed (its messages sent);
//   3. afterwards the design has ncols, levels, combinations, column names
//      and labels, and dc->access carries the crossproducts slots
//      (design/zsscp.h), which the caller may call through their thunks.
// A design whose blocks lived in a pool that has since been deleted is
// given to zlevforget first, so that zlev levelizes it again.
#pragma once
#include <cstdint>
#include "abi/rqdctx.h"

int zlev(DesignCtx *dc);

// zeffcols (step 16): the columns of effect e as levelization counts them.
// Full rank: base is the product over the crossed CLASS members of their
// levels less one (all of them for the first member of the first effect
// without intercept) and over the nested ones of their levels; otherwise
// the level combinations (ncombos). cols is base times the columns of each
// constructed member. Both -1 when a member index is outside its array or
// cols passes ZEFFCOLS_MAX (a restored design not yet known to be sound).
struct ZEffCols {
    int64_t base, cols;
};
constexpr int64_t ZEFFCOLS_MAX = int64_t(1) << 24;
ZEffCols zeffcols(const ModelDesign *md, int e);

// zlevforget: clears what a previous zlev put into md from its context's
// allocator: each ClassVar's nclasses and level tables, each QuantVar's
// status, the effects' combination tables, column maps and counts, the
// column names and labels, the usage mask, the ready byte. Nothing is
// freed (the blocks went with their pool).
void zlevforget(ModelDesign *md);

// zuniqnames (step 17.5): makes the ncols column names unique within W
// bytes, W = min(longest name + digits(ncols + 1) + 1, L): a repeated name
// gets the next value of its first holder's counter as a suffix, written
// after the name cut to W, or ending at W when it does not fit. Renamed
// texts come from a; MDFLAG2_UNIQUE is set when a name changed. 0; 1
// (505/72 sent) when a block cannot be had.
int zuniqnames(ModelDesign *md, RqAlloc *a, int L);
