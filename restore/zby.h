// BY groups of stored models (restore/zby.cpp): the check of the stored BY
// variables against the scoring data, their reading and binding, the
// advance to the next stored group, the stored BY values, the index of the
// stored groups by formatted BY values, and the load of one stored group.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"
#include "abi/rqmodule.h"

struct RqKPool;
struct RqAvlTree;
struct RqTitles;

// The layout of the BY values of one side (pool A): two slots per BY
// variable in position order, raw then formatted, each on a multiple of 8.
struct ByLayout {
    int32_t nvars;
    int32_t total;               // bytes of the value buffer
    int32_t *slotlen;            // 2 per variable
    int32_t *slotoff;            // 2 per variable
    int32_t *vallen;             // 2 per variable: lengths read (the formatted one without trailing blanks)
    char *values;                // total bytes, blank-filled before each read
};

// The title lines in effect before the first BY line was set (pool A),
// one record for every stored source of the instance (B11 of zby.cpp).
struct SavedTitles {
    RqTitles *handle;
    int32_t n;
    int32_t *lens;
    char **texts;
    const StoreState *shown;     // the store whose BY line the title shows, null none
    uint8_t given;               // put back at onterm (by the first store released)
};

// The index of the stored groups by their formatted BY values (pool A).
struct ByGroupIndex {
    RqAvlTree *tree;
    int32_t keylen;              // sum of the formatted slot lengths
    int32_t nodesize;            // keylen + 47, low three bits cleared
    int32_t perblock;            // 50
    RqKPool *blocks;             // the block allocator: a named pool of the kernel
    char *curblock;
    int32_t used;                // nodes taken from curblock
    char *keybuf;                // keylen bytes
};

// The pool of one group load's model records, in that pool; prev: the
// pools of earlier loads kept because a load after them failed part way
// (its records may still be in use).
struct LoadPool {
    RqAlloc *pool;
    LoadPool *prev;
};

// One node: the host's links, the group number, the key pointer, the key.
struct ByKeyNode {
    uint8_t links[16];
    int32_t group;               // +16
    int32_t pad;
    char *key;                   // +24 -> +32
};
static_assert(sizeof(ByKeyNode) == 32, "the key follows the 32-byte header");
static_assert(offsetof(ByKeyNode, group) == 16 && offsetof(ByKeyNode, key) == 24, "node header");

// The title line that carries the BY line when n title lines are set: 2, n + 2, at most 9.
int zbytitleline(int n);
// The BY-line title of ls characters: dashes, a blank, the text centred (cut
// to ls - 1 characters), a blank, dashes.
void zbyline(char *line, int ls, const char *text, int t);

// zbycheck: the name buffer, the stored BY variables against the scoring
// data's, "CreatedBy". 0, 1 out of memory, 5 (1054/301), or 10: the
// "CreatedBy" item cannot be read (1054/325; the source is passed over).
int zbycheck(ModInstance *mi);
// zbyvars: "ByVars" into bydescs, "By.1" opened. 0, or 10: the stored BY
// variables cannot be used (the source is passed over, 1054/302).
int zbyvars(ModInstance *mi);
// The binding of the stored BY variables to the scoring data (zrestore
// step 6). 0, or 10 (1054/309 sent).
int zbybind(ModInstance *mi);
// The current group's "ByValues" into the store's value buffer. 0 or 5.
int zbyvalues(ModInstance *mi, int remap);
// The index of the stored groups by formatted BY values into st->grpindex
// (zbymatch builds it on its first call): every "By.%d" opened once. 0, 11
// (a group cannot be read; the groups before it stay indexed), or 3.
int zbyindex(ModInstance *mi, StoreState *st);
// The stored group of a key of x->keylen bytes (the formatted BY values in
// position order, blank-filled to their slots), 0 when none.
int zbyfind(const ByGroupIndex *x, const char *key);
// Find and load the stored group of the current scoring BY group. 0, 3, 11.
int zbymatch(ModInstance *mi);
// Load stored group n for scoring. 0 or 11.
int zbyload(ModInstance *mi, int n);
// onterm's BY parts for one store: the saved titles put back, the index and
// the group loads' pools released.
void zbyrelease(StoreState *st);
// Closes the open group directory and the directories under it.
int32_t zgrpclose(StoreState *st);
