// Parameter holders: the FitModel's estimates and covariance holders, the
// per-source copies the run driver makes (the item methods onputitem and
// onfreeitem that hand them over: frame/zitem.h).
#pragma once
#include <cstdint>
#include "abi/rqmodule.h"
#include "abi/rqparm.h"

// Number of values a holder of the kind keeps for p design columns: p for
// estimates, p(p + 1)/2 for the packed covariance. 0 for another kind, for
// p <= 0, and when the count would not fit an int32 (callers answer 13).
constexpr int32_t zholdcount(int kind, int64_t p)
{
    if (p <= 0) return 0;
    int64_t n = kind == HOLDKIND_EST ? p : kind == HOLDKIND_COV ? p * (p + 1) / 2 : 0;
    return n > INT32_MAX ? 0 : int32_t(n);
}

// The FitModel's holder slot of the kind (esth or covh), or null for another
// kind or without a FitModel.
ParmHolder **zholdslot(ModInstance *mi, int kind);

// zholdset: hands the request's data to holder h (null: a new 32-byte holder
// from pool B becomes the FitModel's holder of the request's kind).
//   take  nonzero: h takes the buffer over (owns it; it must come from pool B).
// The data is data2/count2 when data2 is set, else data/count; without data
// h's count becomes 0 and nothing else changes. Otherwise h's count is the
// count, and h's data is the given buffer (take, or the request's copy byte
// clear: lent unless taken) or a copy in pool B (copy byte set). A buffer h
// already owns is freed first, except when it is the buffer being handed
// over again: then it is kept (and still owned), or freed after it has been
// copied.
// Returns 0; 1 when the holder or the copy could not be allocated (the
// mandatory-block protocol has run and h keeps no data, count 0); 13 when h
// is null and the kind has no FitModel holder slot.
int zholdset(ModInstance *mi, ParmHolder *h, const ParmRequest *r, int take);

// zholdwrap: h takes a copy (pool B) of the kind's count of values at data
// for p design columns. Returns 0; 13 for a kind other than 2 and 3, p = 0
// or no holder; 1 when the copy could not be allocated (h then holds nothing).
int zholdwrap(ModInstance *mi, int kind, const double *data, int p, ParmHolder *h);

// zholdclr: forgets the FitModel's holder of the kind without freeing it or
// its data (pool B is about to go). Other kinds: nothing.
void zholdclr(ModInstance *mi, int kind);

// The marks of the items handed over for the current source: whether each
// kind is present (the flag pair, in the run's pool: [EVF_COV] covariance,
// [EVF_EST] estimates) and its values. The run's evaluation context holds
// them (evaluate/zeval.h); the instance's curmarks points to them from the
// run's set-up (zevalctx) to its reset (zevalclr).
struct HoldMarks {
    uint8_t *flags;              // the flag pair, null outside a run
    double *hvals[2];            // the handed-over values, by the same index
};
enum : int { EVF_COV = 0, EVF_EST = 1 };  // index of the flag pair and the values by item kind

// Whether the current source has the kind handed over (2 estimates, 3
// covariance); false for another kind or outside a run.
bool zholdhas(const ModInstance *mi, int kind);
// Marks the kind handed over with its values; outside a run: nothing.
void zholdmark(ModInstance *mi, int kind, double *values);
// Forgets the kind's mark and values (other kinds, or no flag pair: nothing
// but the values).
void zholdunmark(HoldMarks *m, int kind);
