// The module's own balanced (AVL) trees of caller records.
//
// A node is the caller's record with a ZTreeNode header in front; the tree
// code touches only that header and compares keys at a fixed key offset inside
// the nodes. Insertion and search descend without parent links; the in-order
// walk ZTREORD keeps its stack in a block it hangs on the root for the walk's
// duration (at most ZTREE_MAXPEND pending nodes, i.e. trees up to that height).
// A tree is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

struct ZTreeNode {
    ZTreeNode *left;        // +0x00 left subtree (smaller keys)
    ZTreeNode *right;       // +0x08 right subtree (larger keys)
    int16_t bal;            // +0x10 height(right) - height(left): -1, 0, +1; ZTREE_WALKING on a walked root
};
static_assert(offsetof(ZTreeNode, left) == 0x00, "ZTreeNode.left");
static_assert(offsetof(ZTreeNode, right) == 0x08, "ZTreeNode.right");
static_assert(offsetof(ZTreeNode, bal) == 0x10, "ZTreeNode.bal");
static_assert(sizeof(ZTreeNode) == 24, "sizeof ZTreeNode");

enum : int {
    ZTREE_WALKING = 17,     // balance of a root whose walk is in progress (its left then holds the ZTreeWalk)
    ZTREE_MAXPEND = 960,    // pending nodes a walk can hold
};

// The walk block, from the host's default allocator (flags 0x2004): the root's
// real header, and the stack of pending nodes above a null sentinel.
struct ZTreeWalk {
    ZTreeNode hdr;                          // +0x0000 copy of the root's header; stands for the root on the stack
    ZTreeNode *stack[ZTREE_MAXPEND + 1];    // +0x0018 stack[0] is the null sentinel
    ZTreeNode **top;                        // +0x1e20 current stack top
};
static_assert(offsetof(ZTreeWalk, stack) == 0x18, "ZTreeWalk.stack");
static_assert(offsetof(ZTreeWalk, top) == 0x1e20, "ZTreeWalk.top");
static_assert(sizeof(ZTreeWalk) == 7720, "sizeof ZTreeWalk");

// Compare function: (node being placed, or the searched key record; a tree
// node; key length; key offset) -> negative, 0 or positive. zkeycmp
// (base/ztext.h) has this signature.
using ZTreeCmp = int (*)(const void *a, const void *b, int keylen, int keyoff);

// Without a compare function the key length chooses the key kind:
//   keylen < 0   8-byte doubles at keyoff: -1 smaller, +1 larger, 0 otherwise
//                (so a NaN equals everything);
//   keylen > 0   NUL-terminated byte strings over at most keylen bytes (unsigned).
// Key length 0 needs a compare function.

// ztrebld: insert node into the tree whose root word is *proot.
//   Returns node, now linked (its header rewritten), or the node already in
//   the tree with an equal key (node is then untouched and not linked).
//   Returns null after an inconsistent comparison (a compare function that
//   answers differently for the same pair): the internal-error line
//   "ztrebld: invalid compare" is written and the tree is left as it was.
//   The tree must not be in a walk (asserted in debug builds).
ZTreeNode *ztrebld(ZTreeNode **proot, ZTreeNode *node, int keylen, int keyoff, ZTreeCmp cmp);

// ztrefind: the node whose key equals the key of keyrec (at keyoff; or as the
// compare function sees it), or null. Ties cannot occur (keys are unique).
// The tree must not be in a walk (asserted in debug builds).
ZTreeNode *ztrefind(ZTreeNode *const *proot, const void *keyrec, int keylen, int keyoff, ZTreeCmp cmp);

// ZTREORD: the next node in ascending key order of the tree rooted at h, or
// null when the walk is over. The first call on h starts the walk (it takes
// the walk block; none available: null at once), later calls go on, and the
// call that returns null has ended the walk and restored h. An empty tree
// (h null) gives null. A tree needing more than ZTREE_MAXPEND pending nodes
// writes the internal-error line "ZTREORD: overflow stack" and ends the walk
// (returns null) at that point. The tree must not change during the walk.
ZTreeNode *ZTREORD(ZTreeNode *h);

// ztreend: end the walk in progress on h early (no effect otherwise).
void ztreend(ZTreeNode *h);
