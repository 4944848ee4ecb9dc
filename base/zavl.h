// The threaded AVL tree of the effect-list parser and the constructed-effect
// preparation: an intrusive balanced search tree whose nodes are the callers'
// own records, each beginning with an AvlNode header.
//
// An empty child link is a thread to the in-order neighbour on that side,
// marked by bit 0; a thread with no neighbour is the value 1. So the tree is
// walked in order without a stack or parent links. Keys sit at a byte offset
// in the node: byte strings of a given length (unsigned bytes, first
// difference decides), signed 32-bit ints, or an order given by a compare
// routine. Equal keys are not allowed: inserting an existing key leaves the
// tree as it was and returns the node already there. The tree allocates
// nothing; nodes belong to the caller (in practice to a host pool).
#pragma once
#include <cstddef>
#include <cstdint>

struct AvlNode {
    AvlNode *link[2];       // +0 left, +8 right: a child, or (bit 0 set) a thread; 1 = no neighbour
    int16_t bal;            // +16 -1 left higher, 0 equal, +1 right higher
    uint8_t pad18[6];
};
static_assert(offsetof(AvlNode, link) == 0, "AvlNode.left");
static_assert(offsetof(AvlNode, bal) == 16, "AvlNode.bal");
static_assert(sizeof(AvlNode) == 24, "sizeof AvlNode");

// An index entry of the effect-list parser: header and two ints (32 bytes).
struct AvlIntPair {
    AvlNode hdr;            // +0
    int32_t a;              // +24 the key (variable number, or code)
    int32_t b;              // +28 the value (position, or variable number)
};
static_assert(offsetof(AvlIntPair, a) == 24 && offsetof(AvlIntPair, b) == 28, "AvlIntPair fields");
static_assert(sizeof(AvlIntPair) == 32, "sizeof AvlIntPair");

enum : int { ZAVL_MAXPATH = 90 };  // path stack of insert and delete (far above any possible height)

// Compare routine: the searched key against a node; negative when the key
// comes first, 0 when equal, positive when after.
using ZAvlCmp = int (*)(const void *key, const AvlNode *node, void *ctx);

// Byte-string keys of keylen bytes at keyoff.
AvlNode *zavlins(AvlNode **root, AvlNode *node, int keyoff, int keylen);   // node, or the equal one
AvlNode *zavlfind(AvlNode *root, const void *key, int keyoff, int keylen); // node or null
// In-order walk.
AvlNode *zavlfirst(AvlNode *root);   // leftmost node; null for an empty tree
AvlNode *zavlnext(AvlNode *node);    // successor; null after the last node
// Signed 32-bit int keys at keyoff.
AvlNode *zavlinsint(AvlNode **root, AvlNode *node, int keyoff);
AvlNode *zavlfindint(AvlNode *root, const int32_t *key, int keyoff);
AvlNode *zavldelint(AvlNode **root, const int32_t *key, int keyoff);  // the removed node, or null
// Keys in the order of a compare routine: key is what cmp receives as its
// first argument (for an insert, the key of the node being inserted).
AvlNode *zavlinscmp(AvlNode **root, AvlNode *node, const void *key, ZAvlCmp cmp, void *ctx);
AvlNode *zavlfindcmp(AvlNode *root, const void *key, ZAvlCmp cmp, void *ctx);
AvlNode *zavldelcmp(AvlNode **root, const void *key, ZAvlCmp cmp, void *ctx);
