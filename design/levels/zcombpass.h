// The level-combination pass: a second pass over the data after the levels
// are known, collecting the distinct level tuples of every model effect with
// CLASS members into its sorted combination table (combos, ncombos).
#pragma once
#include <cstdint>
#include "design/levels/zlevpass.h"
#include "design/zobsstat.h"

// A level tuple in a tree of the calling thread: the module tree's header,
// then nclassm level indexes (nesting members first, then crossed members).
struct ComboNode {
    uint8_t hdr[24];    // +0  tree links (after flattening, the word at 0 links the list)
    int32_t tuple[1];   // +24 nclassm entries; the node is nclassm x 4 + 28 bytes
};
static_assert(offsetof(ComboNode, tuple) == 24, "ComboNode");
constexpr size_t combonode_size(int nclassm) { return size_t(nclassm) * 4 + 28; }

// ztuplecmp: compares length / 4 signed 32-bit ints from byte offset of a
// and b in order: -1 at the first smaller element of a, 1 at the first
// larger, 0 when all are equal. Has the shape of a tree compare function.
int ztuplecmp(const void *a, const void *b, int length, int offset);

// zcombpass: the level-combination pass of design context dc (not full rank).
//   1. every effect gets ncombos 1 without CLASS members, else 0 and no table;
//   2. with CLASS variables: a scratch pool holds the trees and the role
//      buffers (none with MDFLAG_NOROLES); each observation is classified
//      (zobsstat) and used when its status has no bit but 0x08 and 0x40
//      (every observation under MDFLAG2_KEEPALL, which then passes over
//      tuples with a negative index); an unknown level (0x08) otherwise
//      contributes its tuple with -1;
//   3. each tree becomes the effect's table: combos = ncombos rows of
//      nclassm ints in classm order (crossed members, then nesting
//      members), rows in tuple order (nesting members' levels first).
//   Returns 0; 1 (505/72 sent) when the scratch pool, a node or a table
//   cannot be had or the module's own fetch could make no record map for
//   the observations read, 3 when startpass fails: the effects with CLASS
//   members then have no tables (ncombos 0), and a kept pool is released.
//   With usethreads 1 and the pool a threaded level pass kept, the pass runs
//   on the workers (zcombpool) with the same tables; a worker failure
//   (174/66 and 174/55, 56 or 43-54) runs it again on the calling thread. A
//   kept pool is released in every case.
int zcombpass(DesignCtx *dc);
// zcombpool: sets up the threaded pass on dc's kept LevelizePool: 1 ready,
//   else 0 (everything of the pool released).
int zcombpool(DesignCtx *dc);
