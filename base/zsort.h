// The utility-file sort through the host's sort utility, and the copy of
// variable definitions into an output data set under construction.
//
// The host calls module code only through thunks: zsortrun wraps the request's
// first and second callbacks before the sort and releases every thunk after
// it; zsortinit, the first callback the host calls, runs the saved first
// callback and wraps the further ones. Records and statuses: abi/rqsort.h.
#pragma once
#include <cstdint>
#include "abi/rqsort.h"

// zsortfill: zero req and fill it as every caller does: the host's default
// callbacks (rqsortcb5 first, rqsortcb6 second, rqsortcb7, 8, 9 in the first
// three further slots, the rest null), the input description, the output
// file and the keys. The caller fills *in (file, record length, count, buffer).
void zsortfill(RqSortReq *req, RqSortIn *in, RqUfile *out, int nkeys, RqSortKey *keys);

// zsortrun: sorts by the request's keys through rqsortrun.
//   1. Saves the first callback in thunk slot 0 (+0xf0).
//   2. Binds zsortinit (+0x10) and, when present, the second callback (+0x18).
//   3. rqsortrun(req).
//   4. Releases every non-null thunk slot from +0x128 down to +0xf0, then +0x18,
//      then +0x10, clearing each. A slot 0 that still holds the saved first
//      callback (the host never called zsortinit) is cleared, not released:
//      it is a plain address, not a thunk.
// Returns the sort's status (0 when sorted), or the status of a failed bind
// (then nothing is sorted and whatever was bound is released). Every thunk
// slot is null on return. Ties, NaN and missing values are the host's rule.
int32_t zsortrun(RqSortReq *req);

// zsortinit: the first callback the host calls, with the block at request
// +0x20 and three words of its own. Takes the saved first callback from slot 0
// (clearing it), calls it with the same four arguments, then binds each
// non-null further callback (+0xb0 ...) into the matching slot (+0xf0 ...).
// Returns the first callback's result; when that is 0 but a further callback
// could not be bound, the bind's status (the host must not run the sort with a
// callback it cannot call). Called again for the same request (slot 0 no longer
// holds the first callback), it calls and binds nothing and returns 0.
int zsortinit(void *blk, void *h1, void *h2, void *h3);

// zcopyvars: copies the definitions of variables of data set in into the
// output data set under construction out (rqdscopyvars with the arguments
// unchanged, except the count below).
//   1. The marking switch is in's attribute 128 (off when the query fails).
//   2. Switch on: the variables concerned are |list[i]|, i < count, or without a
//      list 1 .. n with n = in's attribute 95 (n then also replaces count; when
//      that query fails nothing is marked and count stays). Each one's
//      descriptor (rqvarinfo) gets VARF_COPYMARK; a variable whose descriptor
//      cannot be fetched is not marked.
//   3. rqdscopyvars(out, in, list, count, extra).
//   4. Switch on: VARF_COPYMARK is cleared again on the same variables,
//      whatever the copy's status.
// Returns the copy's status. Entries beyond INT32_MAX in absolute value
// (INT32_MIN) name no variable and are not marked.
int32_t zcopyvars(void *out, void *in, const int32_t *list, int count, int extra);
