// The module's AVL trees: insertion and search against a std::multiset model
// (random, seeded; KV_SEED=n replays a run), the stacked in-order walk, early
// end, the 960-node stack limit and the inconsistent-compare line. A fake host
// object supplies the default allocator and captures rqinterr.
#include "tests/kvseed.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/ztext.h"
#include "base/ztree.h"

namespace {

// ------------------------------------------------------------------ fake host
struct FakeAlloc : RqAlloc {
    // nalloc and nfree count successful allocations and frees, and TearDown requires them to be
    // equal. fail makes fake_alloc return null. The other fields record the arguments of the last
    // request and of the last free, so the tests can check them.
    int nalloc = 0, nfree = 0;
    bool fail = false;
    size_t lastsize = 0;
    int lastflags = 0;
    long freem1 = 0;
    int freef4 = 0;
    void *lastblock = nullptr, *freed = nullptr;
};

// Records the size and flags before it checks fail, so a refused request is still visible to the
// test. A refused request is not counted, so TearDown's balance still holds after
// WalkWithoutMemory.
void *fake_alloc(RqAlloc *a, size_t size, int flags)
{
    // The cast is valid only because SetUp installs a FakeAlloc as host.defalloc, so the RqAlloc
    // handed back here is that object.
    FakeAlloc *f = static_cast<FakeAlloc *>(a);
    f->lastsize = size;
    f->lastflags = flags;
    if (f->fail) return nullptr;
    f->nalloc++;
    void *p = malloc(size);
    // (Fills the block with 0xa5 unless ALLOCF_ZERO is set.)
    if (!(flags & ALLOCF_ZERO)) memset(p, 0xa5, size);  // junk: nothing may rely on zeros
    f->lastblock = p;
    return p;
}

// Keeps the two extra arguments of the last free; the walk test expects -1 and 4 here.
void fake_free(RqAlloc *a, void *block, long m1, int f4)
{
    FakeAlloc *f = static_cast<FakeAlloc *>(a);
    f->nfree++;
    f->freem1 = m1;
    f->freef4 = f4;
    f->freed = block;
    free(block);
}

// Holds, in order, the first argument of every call to fake_interr. The variadic arguments are
// dropped, so the tests compare only the format text. SetUp clears it for each test.
std::vector<std::string> g_interr;

// SetUp stores this function in slot 6 of family 206. The overflow tests and the invalid-compare
// test read their error lines back from g_interr.
int fake_interr(const char *text, ...)
{
    g_interr.emplace_back(text);
    return 0;
}

class ZTree : public ::testing::Test {
protected:
    // fams holds the family tables of the fake host, and use is its useflags array.
    // OverflowLineEndsTheWalk expects use[206] to be 1 after the error line.
    RqHost host{};
    void **fams[512]{};
    void *fam206[8]{};
    uint8_t use[512]{};
    FakeAlloc alloc;
    RqHost *saved = nullptr;

    // Saves the global zg_host so that TearDown can restore it. While a test runs, zg_host points
    // into this fixture.
    void SetUp() override
    {
        saved = zg_host;
        alloc.alloc = fake_alloc;
        alloc.free = fake_free;
        fam206[6] = reinterpret_cast<void *>(&fake_interr);
        fams[206] = fam206;
        host.famtable = fams;
        host.useflags = use;
        host.defalloc = &alloc;
        zg_host = &host;
        g_interr.clear();
    }
    // Each test must end every walk it starts, either by running it to null or by calling ztreend.
    // Otherwise a walk block stays allocated and this check fails.
    void TearDown() override
    {
        EXPECT_EQ(alloc.nalloc, alloc.nfree) << "walk blocks left behind";
        zg_host = saved;
    }
};

// ------------------------------------------------------------------ nodes and checks
struct TNode {
    // h must be the first member, so a ZTreeNode pointer and its TNode share an address (see T).
    // The key sits at KOFF, and id names the node in checkavl's messages.
    ZTreeNode h;
    union {
        double d;
        int32_t i;
        char s[8];
    } key;      // at offset 24
    int id;
};
// Passed as keyoff to ztrebld and ztrefind. The static_assert ties it to the layout, so a change
// in the size of ZTreeNode fails at compile time and not at run time.
constexpr int KOFF = 24;
static_assert(offsetof(TNode, key) == KOFF);

TNode *T(ZTreeNode *p) { return reinterpret_cast<TNode *>(p); }

// Height of the subtree; records a balance fault in *bad.
int checkavl(const ZTreeNode *p, std::string *bad)
{
    // Works post-order: each node's bal must equal the right height minus the left height and lie
    // between -1 and 1. Only the first fault is kept. For example, a leaf has heights 0/0, must
    // have bal 0, and yields height 1.
    if (!p) return 0;
    int hl = checkavl(p->left, bad), hr = checkavl(p->right, bad);
    if (bad->empty() && (p->bal != hr - hl || p->bal < -1 || p->bal > 1))
        *bad = "node " + std::to_string(reinterpret_cast<const TNode *>(p)->id) + ": balance " +
               std::to_string(p->bal) + ", heights " + std::to_string(hl) + "/" + std::to_string(hr);
    return 1 + (hl > hr ? hl : hr);
}

// A recursive in-order traversal that yields ascending key order; it is the reference sequence for
// the ZTREORD walk.
void inorder(const ZTreeNode *p, std::vector<const TNode *> *out)
{
    if (!p) return;
    inorder(p->left, out);
    out->push_back(reinterpret_cast<const TNode *>(p));
    inorder(p->right, out);
}

// The AVL bound: h < 1.4405 log2(n + 2) - 0.3277.
bool withinbound(int h, size_t n) { return h < 1.4405 * std::log2(double(n) + 2.0) - 0.3277; }

unsigned seed() { return unsigned(kvseed("tree")); }

// ------------------------------------------------------------------ fixed cases
TEST_F(ZTree, AscendingSevenIsPerfect)
{
    // Keylen -1 selects double keys, as in modelrun. A return value equal to the inserted node
    // means the node entered the tree.
    TNode n[7];
    ZTreeNode *root = nullptr;
    for (int i = 0; i < 7; i++) {
        memset(&n[i], 0x5a, sizeof n[i]);  // the header is for ztrebld to set
        n[i].key.d = i + 1;
        n[i].id = i + 1;
        ASSERT_EQ(ztrebld(&root, &n[i].h, -1, KOFF, nullptr), &n[i].h) << "key " << i + 1;
    }
    // Worked trace: 1,2,3 rotate to 2(1,3). 4,5 rotate to 4(3,5) under 2. 6 rotates the root to
    // 4(2,5). 7 rotates to 6(5,7). The result is a perfect tree of height 3 with every bal 0.
    ASSERT_EQ(root, &n[3].h);  // key 4
    EXPECT_EQ(root->left, &n[1].h);
    EXPECT_EQ(root->right, &n[5].h);
    EXPECT_EQ(n[1].h.left, &n[0].h);
    EXPECT_EQ(n[1].h.right, &n[2].h);
    EXPECT_EQ(n[5].h.left, &n[4].h);
    EXPECT_EQ(n[5].h.right, &n[6].h);
    std::string bad;
    EXPECT_EQ(checkavl(root, &bad), 3);
    EXPECT_EQ(bad, "");
    for (int i = 0; i < 7; i++) EXPECT_EQ(n[i].h.bal, 0) << "key " << i + 1;
}

TEST_F(ZTree, EqualKeyReturnsTheNodeInTheTree)
{
    // Builds the tree root 2.0 with left child 1.0. Its bal of -1 means left-heavy, by checkavl's
    // right-minus-left rule.
    TNode n[3] = {};
    n[0].key.d = 2.0;
    n[1].key.d = 1.0;
    ZTreeNode *root = nullptr;
    ztrebld(&root, &n[0].h, -1, KOFF, nullptr);
    ztrebld(&root, &n[1].h, -1, KOFF, nullptr);
    // Fills the refused node with a pattern, so that any write ztrebld makes to it shows up in the
    // memcmp below.
    memset(&n[2], 0x5a, sizeof n[2]);
    n[2].key.d = 1.0;
    TNode copy = n[2];
    EXPECT_EQ(ztrebld(&root, &n[2].h, -1, KOFF, nullptr), &n[1].h);
    EXPECT_EQ(memcmp(&copy, &n[2], sizeof copy), 0) << "the refused node was touched";
    EXPECT_EQ(root, &n[0].h);
    EXPECT_EQ(root->left, &n[1].h);
    EXPECT_EQ(root->right, nullptr);
    EXPECT_EQ(root->bal, -1);
    // A NaN key equals everything: the first node compared (the root) comes back.
    TNode q = {};
    q.key.d = NAN;
    // Neither call adds q to the tree: both return the existing root.
    EXPECT_EQ(ztrebld(&root, &q.h, -1, KOFF, nullptr), root);
    EXPECT_EQ(ztrefind(&root, &q, -1, KOFF, nullptr), root);
}

TEST_F(ZTree, FindOnEmptyAndByteKeys)
{
    ZTreeNode *root = nullptr;
    TNode k = {};
    // Searching an empty tree returns null.
    EXPECT_EQ(ztrefind(&root, &k, 8, KOFF, nullptr), nullptr);
    const char *keys[] = {"pear", "apple", "fig", "applesau", "b"};
    TNode n[5] = {};
    for (int i = 0; i < 5; i++) {
        // With keylen 8, all 8 bytes are compared. strncpy pads with zero bytes, so "apple" sorts
        // before "applesau" because 0 is below 's'.
        strncpy(n[i].key.s, keys[i], 8);
        ASSERT_EQ(ztrebld(&root, &n[i].h, 8, KOFF, nullptr), &n[i].h) << i;
    }
    std::vector<const TNode *> v;
    inorder(root, &v);
    std::vector<std::string> got;
    // Uses strnlen because "applesau" fills all 8 bytes and has no terminator.
    for (const TNode *p : v) got.emplace_back(p->key.s, strnlen(p->key.s, 8));
    EXPECT_EQ(got, (std::vector<std::string>{"apple", "applesau", "b", "fig", "pear"}));
    strncpy(k.key.s, "fig", 8);
    EXPECT_EQ(ztrefind(&root, &k, 8, KOFF, nullptr), &n[2].h);
    // "figs" differs from "fig" in its fourth byte ('s' against the zero padding), so the search
    // returns null.
    strncpy(k.key.s, "figs", 8);
    EXPECT_EQ(ztrefind(&root, &k, 8, KOFF, nullptr), nullptr);
    // Only the key length counts: "appleXYZ" over 5 bytes finds "apple" (or its 5-byte twin).
    memcpy(k.key.s, "appleXYZ", 8);
    ZTreeNode *f = ztrefind(&root, &k, 5, KOFF, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(strncmp(T(f)->key.s, "apple", 5), 0);
}

// ------------------------------------------------------------------ random model test
enum KeyKind { KK_DOUBLE, KK_BYTES, KK_INTCMP };

void setkey(TNode *n, KeyKind kind, long v)
{
    // Zeroes the whole union first, so equal values of v give byte-identical keys of every kind.
    // For example, v=42 gives the bytes "0000042" plus a NUL, -> 41.5 as a double, and v=1 -> 7919
    // - 50000 = -42081 as an INTCMP key.
    memset(&n->key, 0, sizeof n->key);
    if (kind == KK_DOUBLE) n->key.d = double(v) - 0.5;  // negatives too
    else if (kind == KK_INTCMP) n->key.i = int32_t(v * 7919 % 100003) - 50000;
    else snprintf(n->key.s, sizeof n->key.s, "%07ld", v);  // lexical order = numeric order
}
long keyof(const TNode *n, KeyKind kind)
{
    // Inverts setkey for doubles and byte keys. For INTCMP it returns the scrambled key itself,
    // which is why modelkey applies the same scramble before the model compares keys.
    if (kind == KK_DOUBLE) return long(n->key.d + 0.5);
    if (kind == KK_INTCMP) return n->key.i;
    return strtol(n->key.s, nullptr, 10);
}
// The model's order value of key v (the INTCMP keys are scrambled).
long modelkey(KeyKind kind, long v) { return kind == KK_INTCMP ? long(int32_t(v * 7919 % 100003) - 50000) : v; }

void modelrun(KeyKind kind, std::mt19937 &rng, int nins, long range)
{
    // Keylen is -1 for doubles, 8 for raw bytes, and 0 with zkeycmp for INTCMP.
    int keylen = kind == KK_DOUBLE ? -1 : kind == KK_BYTES ? 8 : 0;
    ZTreeCmp cmp = kind == KK_INTCMP ? zkeycmp : nullptr;
    std::vector<TNode> pool(static_cast<size_t>(nins));
    std::multiset<long> model;
    ZTreeNode *root = nullptr;
    std::uniform_int_distribution<long> pick(0, range - 1);
    for (int i = 0; i < nins; i++) {
        long v = pick(rng);
        TNode *n = &pool[size_t(i)];
        setkey(n, kind, v);
        n->id = i;
        // fresh must be taken before model.insert. It is true only when no earlier insert had this
        // key.
        bool fresh = model.count(modelkey(kind, v)) == 0;
        model.insert(modelkey(kind, v));
        ZTreeNode *r = ztrebld(&root, &n->h, keylen, KOFF, cmp);
        ASSERT_NE(r, nullptr) << "insert " << i;
        if (fresh) ASSERT_EQ(r, &n->h) << "insert " << i << " of a new key";
        else {
            // A present key must return the node already in the tree, not the new one, and that
            // node must carry an equal key.
            ASSERT_NE(r, &n->h) << "insert " << i << " of a present key";
            ASSERT_EQ(keyof(T(r), kind), keyof(n, kind)) << "insert " << i;
        }
        // Every insert is checked when nins is at most 300. The larger rounds are checked at every
        // 97th insert and at the last, which keeps them affordable.
        if (nins <= 300 || i % 97 == 0 || i == nins - 1) {
            std::string bad;
            int h = checkavl(root, &bad);
            // The tree holds one node per distinct key. Its in-order sequence must therefore match
            // the sorted distinct set element by element, and the height bound uses that count.
            std::set<long> distinct(model.begin(), model.end());
            ASSERT_EQ(bad, "") << "after insert " << i;
            ASSERT_TRUE(withinbound(h, distinct.size())) << "height " << h << " for " << distinct.size();
            std::vector<const TNode *> v;
            inorder(root, &v);
            ASSERT_EQ(v.size(), distinct.size()) << "after insert " << i;
            auto it = distinct.begin();
            for (size_t j = 0; j < v.size(); j++, ++it)
                ASSERT_EQ(keyof(v[j], kind), *it) << "in-order position " << j << " after insert " << i;
        }
    }
    // Search every key of the range, present or not.
    for (long v = 0; v < range; v++) {
        // Searches every key in [0, range). A key the model holds must be found with an equal key,
        // and any other key must return null.
        TNode k;
        setkey(&k, kind, v);
        ZTreeNode *f = ztrefind(&root, &k, keylen, KOFF, cmp);
        if (model.count(modelkey(kind, v))) {
            ASSERT_NE(f, nullptr) << "key " << v;
            ASSERT_EQ(keyof(T(f), kind), keyof(&k, kind)) << "key " << v;
        } else {
            ASSERT_EQ(f, nullptr) << "key " << v;
        }
    }
    // The walk gives the same sequence as the in-order traversal.
    std::vector<const TNode *> want;
    inorder(root, &want);
    // Saves the root's header, because during a walk root->bal holds ZTREE_WALKING. After the null
    // the header must be as it was.
    ZTreeNode hdr = *root;
    std::vector<const TNode *> got;
    for (ZTreeNode *p; (p = ZTREORD(root)) != nullptr;) {
        got.push_back(T(p));
        // Stops a walk that never returns null instead of letting the loop run forever.
        ASSERT_LE(got.size(), want.size());
    }
    ASSERT_EQ(got, want);
    EXPECT_EQ(root->left, hdr.left);
    EXPECT_EQ(root->right, hdr.right);
    EXPECT_EQ(root->bal, hdr.bal);
}

TEST_F(ZTree, RandomAgainstMultiset)
{
    unsigned s = seed();
    std::mt19937 rng(s);
    const KeyKind kinds[] = {KK_DOUBLE, KK_BYTES, KK_INTCMP};
    for (KeyKind kind : kinds) {
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE("seed " + std::to_string(s) + " kind " + std::to_string(kind) + " round " +
                         std::to_string(round));
            // Fifteen rounds insert 1..200 keys and five insert 3000..5999. For example, with
            // n=100 and rng()%200 == 0, range is 1 and every insert repeats one key.
            int n = round < 15 ? 1 + int(rng() % 200) : 3000 + int(rng() % 3000);
            long range = 1 + long(rng() % (2 * unsigned(n)));  // from all-equal to mostly distinct
            modelrun(kind, rng, n, range);
            // An ASSERT that fails inside modelrun returns only from modelrun; this check stops
            // the remaining rounds.
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_TRUE(g_interr.empty());
}

TEST_F(ZTree, SortedInsertsStayBalanced)
{
    // Ascending then descending runs take the single rotations on both sides.
    const int N = 4095;
    std::vector<TNode> n(N);
    ZTreeNode *root = nullptr;
    for (int i = 0; i < N; i++) {
        // Keys 0..2046 go in ascending, then 10238 down to 8191 descending. The second run stays
        // above the first, so every key is new.
        n[size_t(i)].key.d = i < N / 2 ? i : 3 * N - i;
        n[size_t(i)].id = i;
        ASSERT_EQ(ztrebld(&root, &n[size_t(i)].h, -1, KOFF, nullptr), &n[size_t(i)].h);
    }
    std::string bad;
    int h = checkavl(root, &bad);
    EXPECT_EQ(bad, "");
    // For N=4095 the bound is 1.4405*log2(4097) - 0.3277, about 16.96, so the height must be at
    // most 16.
    EXPECT_TRUE(withinbound(h, N)) << h;
}

// ------------------------------------------------------------------ walks
TEST_F(ZTree, WalkUsesOneBlockFromTheDefaultAllocator)
{
    TNode n[3] = {};
    ZTreeNode *root = nullptr;
    for (int i = 0; i < 3; i++) {
        // Keys 3,2,1 give root n[1] (key 2), left child n[2] (key 1) and right child n[0] (key 3).
        n[i].key.d = 3 - i;
        ztrebld(&root, &n[i].h, -1, KOFF, nullptr);
    }
    ASSERT_EQ(root, &n[1].h);
    // The first call takes one block from the host's default allocator. The test pins its size and
    // flags, and marks the root as walking.
    EXPECT_EQ(ZTREORD(root), &n[2].h);
    EXPECT_EQ(alloc.nalloc, 1);
    EXPECT_EQ(alloc.lastsize, 7720u);
    EXPECT_EQ(alloc.lastflags, 0x2004);
    EXPECT_EQ(root->bal, ZTREE_WALKING);
    EXPECT_EQ(ZTREORD(root), &n[1].h);  // the root itself, not the block standing for it
    EXPECT_EQ(ZTREORD(root), &n[0].h);
    // The call that returns null frees the same block with arguments -1 and 4. It then restores
    // the root's left, right and bal.
    EXPECT_EQ(ZTREORD(root), nullptr);
    EXPECT_EQ(alloc.nalloc, 1);
    EXPECT_EQ(alloc.nfree, 1);
    EXPECT_EQ(alloc.freed, alloc.lastblock);
    EXPECT_EQ(alloc.freem1, -1);
    EXPECT_EQ(alloc.freef4, 4);
    EXPECT_EQ(root->left, &n[2].h);
    EXPECT_EQ(root->right, &n[0].h);
    EXPECT_EQ(root->bal, 0);
}

TEST_F(ZTree, WalkOfOneNodeAndOfNone)
{
    // An empty tree walks to null at once and allocates nothing.
    EXPECT_EQ(ZTREORD(nullptr), nullptr);
    EXPECT_EQ(alloc.nalloc, 0);
    TNode n = {};
    ZTreeNode *root = nullptr;
    ztrebld(&root, &n.h, -1, KOFF, nullptr);
    EXPECT_EQ(ZTREORD(root), root);
    EXPECT_EQ(ZTREORD(root), nullptr);
    EXPECT_EQ(root->left, nullptr);
    EXPECT_EQ(root->right, nullptr);
    EXPECT_EQ(root->bal, 0);
    // Even a one-node walk allocates and frees one block.
    EXPECT_EQ(alloc.nfree, 1);
}

TEST_F(ZTree, EndEarlyThenWalkAgain)
{
    TNode n[5] = {};
    ZTreeNode *root = nullptr;
    for (int i = 0; i < 5; i++) {
        n[i].key.d = i;
        ztrebld(&root, &n[i].h, -1, KOFF, nullptr);
    }
    ZTreeNode hdr = *root;
    ztreend(root);  // nothing in progress: no effect
    EXPECT_EQ(alloc.nfree, 0);
    EXPECT_EQ(ZTREORD(root), &n[0].h);
    // Ending a walk midway frees its block and restores the header. The next ZTREORD then starts
    // again from the smallest key.
    ztreend(root);
    EXPECT_EQ(alloc.nfree, 1);
    EXPECT_EQ(root->left, hdr.left);
    EXPECT_EQ(root->bal, hdr.bal);
    EXPECT_EQ(ZTREORD(root), &n[0].h);  // a new walk
    EXPECT_EQ(ZTREORD(root), &n[1].h);
    EXPECT_EQ(ZTREORD(root), &n[2].h);  // the root
    ztreend(root);
    EXPECT_EQ(root->left, hdr.left);
    EXPECT_EQ(root->bal, hdr.bal);
    EXPECT_EQ(alloc.nalloc, 2);
    EXPECT_EQ(alloc.nfree, 2);
    // The tree is usable again.
    TNode k = {};
    k.key.d = 4;
    // After the early end, ztrefind works again and finds key 4 at n[4].
    EXPECT_EQ(ztrefind(&root, &k, -1, KOFF, nullptr), &n[4].h);
}

TEST_F(ZTree, WalkWithoutMemory)
{
    TNode n[2] = {};
    ZTreeNode *root = nullptr;
    n[1].key.d = 1;
    ztrebld(&root, &n[0].h, -1, KOFF, nullptr);
    ztrebld(&root, &n[1].h, -1, KOFF, nullptr);
    ZTreeNode hdr = *root;
    // When the allocation fails, the first call returns null and leaves the header unchanged. No
    // block exists, so nothing needs ending.
    alloc.fail = true;
    EXPECT_EQ(ZTREORD(root), nullptr);
    EXPECT_EQ(root->left, hdr.left);
    EXPECT_EQ(root->right, hdr.right);
    EXPECT_EQ(root->bal, hdr.bal);
}

// A hand-linked chain: node i's left child is node i + 1 (not an AVL tree).
std::vector<TNode> leftchain(size_t n)
{
    // The in-order order is the reverse of the index, so a walk returns v[n-1] first. Every node
    // on the spine is still pending when the first result comes back.
    std::vector<TNode> v(n);
    for (size_t i = 0; i < n; i++) {
        memset(&v[i], 0, sizeof v[i]);
        v[i].id = int(i);
        v[i].h.left = i + 1 < n ? &v[i + 1].h : nullptr;
    }
    return v;
}

TEST_F(ZTree, StackHoldsExactly960)
{
    std::vector<TNode> v = leftchain(ZTREE_MAXPEND);
    ZTreeNode *root = &v[0].h;
    // ZTREE_MAXPEND nodes on a left chain fill the pending stack exactly. The walk still completes
    // without an error line.
    for (int i = ZTREE_MAXPEND - 1; i >= 0; i--) ASSERT_EQ(ZTREORD(root), &v[size_t(i)].h) << "node " << i;
    EXPECT_EQ(ZTREORD(root), nullptr);
    EXPECT_TRUE(g_interr.empty());
    EXPECT_EQ(root->left, &v[1].h);
    EXPECT_EQ(root->bal, 0);
}

TEST_F(ZTree, OverflowLineEndsTheWalk)
{
    std::vector<TNode> v = leftchain(ZTREE_MAXPEND + 1);
    ZTreeNode *root = &v[0].h;
    // One node more fails on the first call: it returns null, writes one error line, sets
    // use[206], restores the root and frees the block.
    EXPECT_EQ(ZTREORD(root), nullptr);
    ASSERT_EQ(g_interr.size(), 1u);
    EXPECT_EQ(g_interr[0], "ZTREORD: overflow stack");
    EXPECT_EQ(use[206], 1);
    EXPECT_EQ(root->left, &v[1].h);
    EXPECT_EQ(root->bal, 0);
    EXPECT_EQ(alloc.nfree, 1);
}

TEST_F(ZTree, OverflowMidWalk)
{
    // root R with left leaf A and right child B over a left chain: after A and
    // R the stack must take B and its 960 left descendants, one too many.
    std::vector<TNode> v = leftchain(ZTREE_MAXPEND + 1);  // v[0] is B
    TNode r = {}, a = {};
    r.h.left = &a.h;
    r.h.right = &v[0].h;
    // A and R come back normally; the overflow happens only on the third call, which must push B's
    // chain.
    EXPECT_EQ(ZTREORD(&r.h), &a.h);
    EXPECT_EQ(ZTREORD(&r.h), &r.h);
    EXPECT_TRUE(g_interr.empty());
    EXPECT_EQ(ZTREORD(&r.h), nullptr);
    ASSERT_EQ(g_interr.size(), 1u);
    EXPECT_EQ(g_interr[0], "ZTREORD: overflow stack");
    EXPECT_EQ(r.h.left, &a.h);
    EXPECT_EQ(r.h.bal, 0);
}

TEST_F(ZTree, DeepRightChainNeedsNoStack)
{
    // Pending nodes, not height, are bounded: a right chain of any depth walks.
    std::vector<TNode> v(3000);
    for (size_t i = 0; i < v.size(); i++) {
        // Zeroes each node, so it has only a right link and a bal of 0.
        memset(&v[i], 0, sizeof v[i]);
        v[i].h.right = i + 1 < v.size() ? &v[i + 1].h : nullptr;
    }
    for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(ZTREORD(&v[0].h), &v[i].h) << i;
    EXPECT_EQ(ZTREORD(&v[0].h), nullptr);
    EXPECT_TRUE(g_interr.empty());
}

// ------------------------------------------------------------------ inconsistent compare
int g_calls, g_victim, g_mode;  // mode 0: the victim call answers "equal"; 1: the wrong side

// An honest three-way compare of the double keys, except that call number g_victim answers 0 (mode
// 0) or the opposite sign (mode 1). g_calls is incremented first, so a g_victim of 0 never fires.
// keylen and keyoff are ignored.
int flaky(const void *a, const void *b, int keylen, int keyoff)
{
    double x = static_cast<const TNode *>(a)->key.d, y = static_cast<const TNode *>(b)->key.d;
    int c = x < y ? -1 : x > y ? 1 : 0;
    if (++g_calls == g_victim) return g_mode == 0 ? 0 : -c;
    return c;
}

TEST_F(ZTree, InvalidCompareLeavesTheTree)
{
    // Tree 1..7 (all balanced, s = root 4). Inserting 8 compares 4, 6, 7 on the
    // first descent, then 4 and 6 again on the second (calls 4 and 5).
    struct Case { int victim, mode; };
    // Each case lies about the fourth or fifth compare of the second descent, either as "equal" or
    // as the wrong side.
    const Case cases[] = {{4, 0}, {5, 0}, {5, 1}, {4, 1}};
    for (size_t ci = 0; ci < std::size(cases); ci++) {
        TNode n[8] = {};
        ZTreeNode *root = nullptr;
        // An honest compare during setup builds the perfect 1..7 tree with root n[3], as in
        // AscendingSevenIsPerfect.
        g_victim = 0;
        for (int i = 0; i < 7; i++) {
            n[i].key.d = i + 1;
            ztrebld(&root, &n[i].h, 0, KOFF, flaky);
        }
        // The snapshot includes the seven headers, so any link or bal that ztrebld changed before
        // refusing shows up in the memcmp.
        TNode before[7];
        memcpy(before, n, sizeof before);
        memset(&n[7], 0x5a, sizeof n[7]);
        n[7].key.d = 8;
        TNode nb = n[7];
        g_calls = 0;
        g_victim = cases[ci].victim;
        g_mode = cases[ci].mode;
        g_interr.clear();
        EXPECT_EQ(ztrebld(&root, &n[7].h, 0, KOFF, flaky), nullptr) << "case " << ci;
        ASSERT_EQ(g_interr.size(), 1u) << "case " << ci;
        EXPECT_EQ(g_interr[0], "ztrebld: invalid compare") << "case " << ci;
        EXPECT_EQ(root, &n[3].h) << "case " << ci;
        EXPECT_EQ(memcmp(before, n, sizeof before), 0) << "case " << ci << ": tree changed";
        EXPECT_EQ(memcmp(&nb, &n[7], sizeof nb), 0) << "case " << ci << ": refused node touched";
        // With an honest compare the same insertion then succeeds.
        g_victim = 0;
        // Inserting 8 honestly puts it under 7, on the path 4, 6, 7, 8, which gives height 4.
        EXPECT_EQ(ztrebld(&root, &n[7].h, 0, KOFF, flaky), &n[7].h) << "case " << ci;
        std::string bad;
        EXPECT_EQ(checkavl(root, &bad), 4) << "case " << ci;
        EXPECT_EQ(bad, "") << "case " << ci;
    }
}

#ifndef NDEBUG
// In debug builds a find or insert during a walk must abort with a message containing "during a
// walk". EXPECT_DEATH runs it in a child process, so this process's walk is still open, and
// ztreend frees its block for TearDown.
TEST_F(ZTree, SearchOrInsertDuringAWalkIsACallerError)
{
    TNode n[2] = {};
    n[1].key.d = 1;
    ZTreeNode *root = nullptr;
    ztrebld(&root, &n[0].h, -1, KOFF, nullptr);
    ASSERT_EQ(ZTREORD(root), &n[0].h);
    EXPECT_DEATH(ztrefind(&root, &n[1], -1, KOFF, nullptr), "during a walk");
    EXPECT_DEATH(ztrebld(&root, &n[1].h, -1, KOFF, nullptr), "during a walk");
    ztreend(root);
}
#endif

}  // namespace
