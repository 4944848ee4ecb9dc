// The threaded AVL tree: the worked shapes, then seeded random inserts, finds
// and deletes checked against std::set, with the in-order walk, every balance
// and every thread verified after each step.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>
#include "base/zavl.h"
#include "tests/kvseed.h"

namespace {

// Offset of the int key inside AvlIntPair, passed to the int routines; key() below also assumes
// the node header sits at the start of the pair.
constexpr int KEYOFF = offsetof(AvlIntPair, a);

// A link with its low bit set is a thread to the in-order neighbour rather than a child, and a
// thread with no neighbour is the bare value 1.
bool isthr(const AvlNode *p) { return reinterpret_cast<uintptr_t>(p) & 1u; }
AvlNode *unthr(AvlNode *p) { return reinterpret_cast<AvlNode *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(1)); }
int key(const AvlNode *n) { return reinterpret_cast<const AvlIntPair *>(n)->a; }

// Height of the subtree; records the in-order sequence and fails on a wrong balance.
int walk(AvlNode *n, std::vector<AvlNode *> &order)
{
    // Threaded links end the recursion and count as height 0, so a leaf has height 1 and balance
    // 0.
    int hl = isthr(n->link[0]) ? 0 : walk(n->link[0], order);
    order.push_back(n);
    int hr = isthr(n->link[1]) ? 0 : walk(n->link[1], order);
    // bal is right height minus left height; a node with only a right leaf has hl 0, hr 1 and must
    // hold +1.
    EXPECT_EQ(n->bal, hr - hl) << "balance of " << key(n);
    EXPECT_LE(std::abs(hr - hl), 1) << "unbalanced at " << key(n);
    return 1 + std::max(hl, hr);
}

// The tree holds exactly the keys of want, in order, with correct threads,
// and zavlfirst/zavlnext visit the same sequence.
void check(AvlNode *root, const std::set<int> &want)
{
    std::vector<AvlNode *> order;
    if (root) walk(root, order);
    // The ASSERT leaves check on a size mismatch, so the loops below never index past order.
    ASSERT_EQ(order.size(), want.size());
    size_t i = 0;
    for (int k : want) EXPECT_EQ(key(order[i++]), k);
    for (size_t j = 0; j < order.size(); ++j) {
        AvlNode *n = order[j];
        // Only thread links are checked here: a left thread must reach the in-order predecessor, a
        // right one the successor, and the ends carry null with the thread bit.
        if (isthr(n->link[0])) {
            EXPECT_EQ(unthr(n->link[0]), j ? order[j - 1] : nullptr) << "left thread of " << key(n);
        }
        if (isthr(n->link[1])) {
            EXPECT_EQ(unthr(n->link[1]), j + 1 < order.size() ? order[j + 1] : nullptr) << "right thread of " << key(n);
        }
    }
    std::vector<AvlNode *> walked;
    // zavlfirst(null) gives null, so an empty tree walks to an empty list that matches an empty
    // order.
    for (AvlNode *n = zavlfirst(root); n; n = zavlnext(n)) walked.push_back(n);
    EXPECT_EQ(walked, order);
}

TEST(ZAvl, ThreeIntKeys)
{
    AvlIntPair n[3]{};
    AvlNode *root = nullptr;
    for (int i = 0; i < 3; ++i) {
        n[i].a = i + 1;
        EXPECT_EQ(zavlinsint(&root, &n[i].hdr, KEYOFF), &n[i].hdr);
    }
    // Inserting 1, 2, 3 in rising order must rebalance so that 2 ends at the root with 1 and 3 as
    // its children.
    ASSERT_EQ(root, &n[1].hdr);
    EXPECT_EQ(root->link[0], &n[0].hdr);
    EXPECT_EQ(root->link[1], &n[2].hdr);
    for (auto &x : n) EXPECT_EQ(x.hdr.bal, 0);
    EXPECT_EQ(n[0].hdr.link[1], reinterpret_cast<AvlNode *>(reinterpret_cast<uintptr_t>(&n[1].hdr) | 1)) << "1 -> 2";
    EXPECT_EQ(n[2].hdr.link[0], reinterpret_cast<AvlNode *>(reinterpret_cast<uintptr_t>(&n[1].hdr) | 1)) << "3 -> 2";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n[0].hdr.link[0]), 1u) << "no predecessor";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n[2].hdr.link[1]), 1u) << "no successor";
    EXPECT_EQ(zavlnext(&n[2].hdr), nullptr);
    EXPECT_EQ(zavlfirst(nullptr), nullptr);
}

TEST(ZAvl, ExistingKeyAndAbsentDelete)
{
    AvlIntPair n[4]{};
    AvlNode *root = nullptr;
    for (int i = 0; i < 3; ++i) {
        n[i].a = 10 * i;
        zavlinsint(&root, &n[i].hdr, KEYOFF);
    }
    // Snapshot of the three nodes, so the duplicate insert and the absent delete can be shown to
    // change no link or balance.
    AvlIntPair before[3];
    std::memcpy(before, n, sizeof before);
    n[3].a = 10;
    // A duplicate key is not inserted; the call returns the node already holding it, which is how
    // a caller tells a hit from a fresh insert.
    EXPECT_EQ(zavlinsint(&root, &n[3].hdr, KEYOFF), &n[1].hdr) << "the node already there";
    int32_t absent = 15;
    EXPECT_EQ(zavldelint(&root, &absent, KEYOFF), nullptr);
    EXPECT_EQ(std::memcmp(before, n, sizeof before), 0) << "tree untouched";
    EXPECT_EQ(zavlfindint(root, &absent, KEYOFF), nullptr);
    int32_t k = 20;
    EXPECT_EQ(zavlfindint(root, &k, KEYOFF), &n[2].hdr);
}

TEST(ZAvl, ByteKeys)
{
    struct Rec { AvlNode h; char k[4]; };
    // Keys are 2 bytes compared as unsigned bytes, so the key with the high first byte sorts after
    // the letters.
    const char *keys[] = {"dd", "bb", "\xf0z", "aa", "cc"};
    Rec r[5]{};
    AvlNode *root = nullptr;
    for (int i = 0; i < 5; ++i) {
        std::memcpy(r[i].k, keys[i], 2);
        zavlins(&root, &r[i].h, offsetof(Rec, k), 2);
    }
    std::string seq;
    // Only the first byte of each key is kept, which suffices since the first bytes are all
    // distinct.
    for (AvlNode *n = zavlfirst(root); n; n = zavlnext(n)) seq += std::string(reinterpret_cast<Rec *>(n)->k, 1);
    EXPECT_EQ(seq, "abcd\xf0") << "unsigned bytes: 0xf0 after the letters";
    EXPECT_EQ(zavlfind(root, "cc", offsetof(Rec, k), 2), &r[4].h);
    EXPECT_EQ(zavlfind(root, "cd", offsetof(Rec, k), 2), nullptr);
}

// Counts its calls through ctx; the reversed comparison makes the in-order walk descending.
int bykey(const void *k, const AvlNode *n, void *ctx)
{
    ++*static_cast<int *>(ctx);
    int a = *static_cast<const int *>(k), b = key(n);
    return b < a ? -1 : b > a;  // descending
}

TEST(ZAvl, CompareRoutine)
{
    AvlIntPair n[50]{};
    AvlNode *root = nullptr;
    int calls = 0;
    std::set<int, std::greater<int>> want;
    for (int i = 0; i < 50; ++i) {
        // 37 and 50 share no factor, so (i*37)%50 gives each of 0..49 exactly once, in scrambled
        // order.
        n[i].a = (i * 37) % 50;
        zavlinscmp(&root, &n[i].hdr, &n[i].a, bykey, &calls);
        want.insert(n[i].a);
    }
    std::vector<int> got;
    for (AvlNode *x = zavlfirst(root); x; x = zavlnext(x)) got.push_back(key(x));
    EXPECT_EQ(got, std::vector<int>(want.begin(), want.end()));
    int k = 7;
    calls = 0;
    EXPECT_EQ(key(zavlfindcmp(root, &k, bykey, &calls)), 7);
    // An AVL tree of height 8 needs at least 54 nodes, so 50 nodes have height at most 7 and a
    // find makes at most 7 comparisons.
    EXPECT_LE(calls, 7) << "a balanced descent over 50 keys";
    EXPECT_EQ(key(zavldelcmp(&root, &k, bykey, &calls)), 7);
    EXPECT_EQ(zavlfindcmp(root, &k, bykey, &calls), nullptr);
}

TEST(ZAvl, RandomAgainstSet)
{
    std::mt19937_64 rng(kvseed("ZAvl.RandomAgainstSet"));
    for (int round = 0; round < 20; ++round) {
        // The narrow range of the first ten rounds gives many duplicate inserts and deletes that
        // hit; the wide range grows larger trees.
        const int range = round < 10 ? 40 : 400;
        std::vector<AvlIntPair> pool(3000);
        size_t used = 0;
        AvlNode *root = nullptr;
        std::set<int> want;
        for (int step = 0; step < 1500; ++step) {
            // Keys fall in [-range/2, range/2): range 40 gives -20..19.
            int32_t k = int32_t(rng() % unsigned(range)) - range / 2;
            // Ops 0 and 1 insert and op 2 deletes, so the tree tends to grow.
            int op = int(rng() % 3);
            if (op < 2 && used < pool.size()) {
                AvlIntPair *n = &pool[used++];
                n->a = k;
                AvlNode *got = zavlinsint(&root, &n->hdr, KEYOFF);
                bool fresh = want.insert(k).second;
                // The insert returns the caller's own node exactly when the key was new.
                EXPECT_EQ(got == &n->hdr, fresh);
                EXPECT_EQ(key(got), k);
            } else {
                AvlNode *got = zavldelint(&root, &k, KEYOFF);
                bool had = want.erase(k) != 0;
                EXPECT_EQ(got != nullptr, had);
                if (got) {
                    EXPECT_EQ(key(got), k);
                }
            }
            int32_t probe = int32_t(rng() % unsigned(range)) - range / 2;
            AvlNode *f = zavlfindint(root, &probe, KEYOFF);
            EXPECT_EQ(f != nullptr, want.count(probe) == 1);
            check(root, want);
            // Stop at the first failure so that later checks on a broken tree add no follow-on
            // errors.
            if (::testing::Test::HasFailure()) return;
        }
        // empty it in a random order, checking each step
        std::vector<int> rest(want.begin(), want.end());
        // Deleting in shuffled order removes nodes at every depth until the root returns to null.
        std::shuffle(rest.begin(), rest.end(), rng);
        for (int k : rest) {
            ASSERT_NE(zavldelint(&root, &k, KEYOFF), nullptr);
            want.erase(k);
            check(root, want);
        }
        EXPECT_EQ(root, nullptr);
    }
}

}  // namespace
