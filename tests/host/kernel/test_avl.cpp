// The ordered-tree extension "rqeavl": loaded through the kernel object, each
// key type against a std::map on random keys with duplicates (insert returns
// the node already there, in-order and reverse walks, find of present and
// absent keys), the release of one tree and of the service, bad
// descriptions, and ascending/descending runs that an unbalanced tree could
// not finish. KV_SEED=n replays a run.
#include "tests/kvseed.h"
#include <gtest/gtest.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "host/kernel/shhost.h"

namespace {

unsigned seed()
{
    static unsigned s = unsigned(kvseed("test_avl"));
    return s;
}

RqAvlSvc *load()
{
    RqKernel *k = sh::host().rq.kernel;
    return static_cast<RqAvlSvc *>(k->extload(k, u"rqeavl", 6, 0));
}

// A node: the host's 16 bytes, then the key area (at 16) and an id.
struct alignas(8) Node {
    uint8_t links[RQAVL_LINKS];
    uint8_t key[24];          // node offset 16..39
    int id;
};
static_assert(offsetof(Node, key) == 16);

// One key type: its description, how to draw a key, write it into a node,
// and the oracle's key. Keys are drawn from a small range so that duplicates
// are frequent.
struct DoubleKeys {
    using K = double;
    static RqTreeDesc desc() { return {1, 16, RQKEY_DOUBLE, 1}; }
    static K make(std::mt19937 &g)
    {
        static const double specials[] = {0.0, -0.0, 1e300, -1e300, 5e-324, -2.5, 2.5};
        if (g() % 10 == 0) return specials[g() % 7];
        return double(int(g() % 400) - 200) / 4;  // ties, negatives, fractions
    }
    static void put(Node &n, K k) { std::memcpy(n.key, &k, 8); }
    static K oracle(K k) { return k; }  // std::map: -0 and +0 are one key, as numerically
};

struct RawKeys {
    using K = uint64_t;
    static RqTreeDesc desc() { return {1, 16, RQKEY_RAWNUM, 1}; }
    static K make(std::mt19937 &g)
    {
        static const uint64_t specials[] = {0x0000000000000000ull, 0x8000000000000000ull,  // +0 and -0 differ
                                            RQ_MISSING_BITS,       0xFFFFD20000000000ull,  // two missing values
                                            0x7ff8000000000000ull, 0x3ff0000000000000ull};
        if (g() % 4 == 0) return specials[g() % 6];
        double d = double(int(g() % 200) - 100) / 2;
        uint64_t b;
        std::memcpy(&b, &d, 8);
        return b;
    }
    static void put(Node &n, K k) { std::memcpy(n.key, &k, 8); }
    static K oracle(K k) { return k; }
};

struct ByteKeys {  // 8 bytes at node offset 24
    using K = std::array<uint8_t, 8>;
    static RqTreeDesc desc() { return {8, 24, RQKEY_BYTES, 1}; }
    static K make(std::mt19937 &g)
    {
        static const uint8_t alpha[] = {0x00, 0x20, 'A', 'a', 0x7f, 0x80, 0xff};
        K k;
        for (auto &c : k) c = alpha[g() % 7];
        if (g() % 2) k = K{'S', 'A', 'M', 'E', ' ', ' ', ' ', uint8_t(g() % 3)};
        return k;
    }
    static void put(Node &n, const K &k) { std::memcpy(n.key + 8, k.data(), 8); }
    static K oracle(const K &k) { return k; }  // lexicographic, unsigned
};

struct IntKeys {  // three ints at node offset 24, a pointer to them at 16 (the worker-tuple layout)
    using K = std::array<int32_t, 3>;
    static RqTreeDesc desc() { return {3, 24, RQKEY_INTS, 1}; }
    static K make(std::mt19937 &g)
    {
        K k;
        for (auto &v : k) v = int32_t(g() % 5) - 2;
        if (g() % 8 == 0) k[0] = (g() % 2) ? INT32_MIN : INT32_MAX;
        return k;
    }
    static void put(Node &n, const K &k)
    {
        uint8_t *p = n.key + 8;
        std::memcpy(n.key, &p, 8);
        std::memcpy(n.key + 8, k.data(), 12);
    }
    static K oracle(const K &k) { return k; }  // lexicographic, signed
};

struct TextKeys {  // counted text: pointer at 16, length at 24
    using K = std::string;
    static RqTreeDesc desc() { return {1, 16, RQKEY_CTEXT, 1}; }
    static K make(std::mt19937 &g)
    {
        size_t n = g() % 5;
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "abZ"[g() % 3];  // prefixes of each other are common
        return s;
    }
    static void put(Node &n, const K &k)
    {
        const char *p = k.data();
        int32_t len = int32_t(k.size());
        std::memcpy(n.key, &p, 8);
        std::memcpy(n.key + 8, &len, 4);
    }
    static K oracle(const K &k) { return k; }  // shorter prefix first, bytes unsigned
};

template <typename T> void against_map(size_t nkeys, unsigned sd)
{
    std::mt19937 g(sd);
    RqAvlSvc *s = load();
    ASSERT_NE(s, nullptr);
    RqTreeDesc d = T::desc();
    RqAvlTree *t = s->create(s, &d, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<typename T::K> keys;  // kept alive: text keys point into them
    keys.reserve(nkeys);
    std::map<typename T::K, Node *> ref;
    for (size_t i = 0; i < nkeys; ++i) {
        keys.push_back(T::make(g));
        nodes.push_back(std::make_unique<Node>());
        Node *n = nodes.back().get();
        std::memset(n, 0x5a, sizeof *n);  // the host must not rely on zeroed links
        n->id = int(i);
        T::put(*n, keys.back());
        // Every other insert hands the key explicitly, the rest take the node's own.
        const void *kp = (i % 2) ? reinterpret_cast<uint8_t *>(n) + d.keyoff : nullptr;
        void *got = t->insert(&t->root, n, kp);
        auto it = ref.find(T::oracle(keys.back()));
        if (it == ref.end()) {
            ASSERT_EQ(got, n) << "insert " << i;
            ref.emplace(T::oracle(keys.back()), n);
        } else {
            ASSERT_EQ(got, it->second) << "insert " << i << ": the equal node already there";
        }
    }
    // In order and in reverse.
    Node *p = static_cast<Node *>(t->first(&t->root));
    for (auto &e : ref) {
        ASSERT_EQ(p, e.second) << "in-order position of node " << e.second->id;
        p = static_cast<Node *>(t->next(p));
    }
    EXPECT_EQ(p, nullptr) << "next of the last node";
    p = static_cast<Node *>(t->last(&t->root));
    for (auto it = ref.rbegin(); it != ref.rend(); ++it) {
        ASSERT_EQ(p, it->second) << "reverse position of node " << it->second->id;
        p = static_cast<Node *>(t->prev(p));
    }
    EXPECT_EQ(p, nullptr) << "previous of the first node";
    // Find every key tried, and fresh keys (present or absent).
    for (size_t i = 0; i < nkeys; ++i) {
        Node probe{};
        T::put(probe, keys[i]);
        void *f = t->find(&t->root, probe.key + (d.keyoff - 16));
        ASSERT_EQ(f, ref.at(T::oracle(keys[i]))) << "find of key " << i;
    }
    for (int i = 0; i < 200; ++i) {
        typename T::K k = T::make(g);
        Node probe{};
        T::put(probe, k);
        void *f = t->find(&t->root, probe.key + (d.keyoff - 16));
        auto it = ref.find(T::oracle(k));
        ASSERT_EQ(f, it == ref.end() ? nullptr : it->second) << "find of fresh key " << i;
    }
    t->release(t);
    s->release(s);
    EXPECT_TRUE(sh::host().interr.empty());
}

struct Avl : ::testing::Test {
    void SetUp() override { sh::reset(); }
};

TEST_F(Avl, DoubleKeysAgainstMap) { against_map<DoubleKeys>(3000, seed()); }
TEST_F(Avl, RawKeysAgainstMap) { against_map<RawKeys>(3000, seed() + 1); }
TEST_F(Avl, ByteKeysAgainstMap) { against_map<ByteKeys>(3000, seed() + 2); }
TEST_F(Avl, IntKeysAgainstMap) { against_map<IntKeys>(3000, seed() + 3); }
TEST_F(Avl, TextKeysAgainstMap) { against_map<TextKeys>(3000, seed() + 4); }

TEST_F(Avl, ManySeedsSmallTrees)
{
    // Small trees cross every rotation case near the root many times.
    for (unsigned k = 0; k < 200; ++k) {
        against_map<DoubleKeys>(1 + k % 40, seed() * 31 + k);
        if (HasFatalFailure()) { ADD_FAILURE() << "seed " << seed() * 31 + k; return; }
    }
}

TEST_F(Avl, DoubleKeysCompareNumerically)
{
    RqAvlSvc *s = load();
    RqTreeDesc d = DoubleKeys::desc();
    RqAvlTree *t = s->create(s, &d, nullptr, nullptr);
    const double v[] = {10, 9, -1, 2.5, -0.0, 1e-300, -1e300};
    Node n[7];
    for (int i = 0; i < 7; ++i) {
        DoubleKeys::put(n[i], v[i]);
        ASSERT_EQ(t->insert(&t->root, &n[i], nullptr), &n[i]) << i;
    }
    const int order[] = {6, 2, 4, 5, 3, 1, 0};  // -1e300 < -1 < -0 < 1e-300 < 2.5 < 9 < 10
    Node *p = static_cast<Node *>(t->first(&t->root));
    for (int i : order) {
        EXPECT_EQ(p, &n[i]);
        p = static_cast<Node *>(t->next(p));
    }
    double zero = 0.0;
    EXPECT_EQ(t->find(&t->root, &zero), &n[4]) << "+0 finds -0";
    Node dup;
    DoubleKeys::put(dup, 0.0);
    EXPECT_EQ(t->insert(&t->root, &dup, nullptr), &n[4]);
    s->release(s);
}

TEST_F(Avl, EmptyTree)
{
    RqAvlSvc *s = load();
    RqTreeDesc d = DoubleKeys::desc();
    RqAvlTree *t = s->create(s, &d, nullptr, nullptr);
    double k = 1;
    EXPECT_EQ(t->root, nullptr);
    EXPECT_EQ(t->first(&t->root), nullptr);
    EXPECT_EQ(t->last(&t->root), nullptr);
    EXPECT_EQ(t->find(&t->root, &k), nullptr);
    Node one;
    DoubleKeys::put(one, k);
    EXPECT_EQ(t->insert(&t->root, &one, nullptr), &one);
    EXPECT_EQ(t->first(&t->root), &one);
    EXPECT_EQ(t->last(&t->root), &one);
    EXPECT_EQ(t->next(&one), nullptr);
    EXPECT_EQ(t->prev(&one), nullptr);
    s->release(s);
}

TEST_F(Avl, LongSortedRunsStayLogarithmic)
{
    // 200000 ascending then 200000 descending keys: an unbalanced tree would
    // need about 4e10 comparisons; the test finishing at all is the check.
    const int n = 200000;
    RqAvlSvc *s = load();
    RqTreeDesc d = DoubleKeys::desc();
    RqAvlTree *t = s->create(s, &d, nullptr, nullptr);
    std::vector<Node> nodes(2 * size_t(n));
    for (int i = 0; i < n; ++i) {
        DoubleKeys::put(nodes[size_t(i)], double(i));
        ASSERT_EQ(t->insert(&t->root, &nodes[size_t(i)], nullptr), &nodes[size_t(i)]);
    }
    for (int i = 0; i < n; ++i) {
        DoubleKeys::put(nodes[size_t(n + i)], -1.0 - i);
        ASSERT_EQ(t->insert(&t->root, &nodes[size_t(n + i)], nullptr), &nodes[size_t(n + i)]);
    }
    Node *p = static_cast<Node *>(t->first(&t->root));
    double prev = -1e300;
    int count = 0;
    for (; p; p = static_cast<Node *>(t->next(p)), ++count) {
        double k;
        std::memcpy(&k, p->key, 8);
        ASSERT_GT(k, prev);
        prev = k;
    }
    EXPECT_EQ(count, 2 * n);
    double probe = 12345;
    EXPECT_EQ(t->find(&t->root, &probe), &nodes[12345]);
    s->release(s);
}

TEST_F(Avl, ReleaseOfOneTreeAndOfTheService)
{
    RqAvlSvc *s = load();
    RqTreeDesc d = DoubleKeys::desc();
    RqAvlTree *a = s->create(s, &d, nullptr, nullptr), *b = s->create(s, &d, nullptr, nullptr),
              *c = s->create(s, &d, nullptr, nullptr);
    Node na, nb, nc;
    DoubleKeys::put(na, 1);
    DoubleKeys::put(nb, 1);
    DoubleKeys::put(nc, 1);
    a->insert(&a->root, &na, nullptr);
    b->insert(&b->root, &nb, nullptr);
    sh::reset();
    b->release(b);
    ASSERT_EQ(sh::host().log.size(), 1u);
    EXPECT_EQ(sh::host().log[0].op, "rqeavl.free");
    EXPECT_EQ(sh::host().log[0].p, static_cast<void *>(b));
    // The other trees go on working.
    EXPECT_EQ(c->insert(&c->root, &nc, nullptr), &nc);
    double one = 1;
    EXPECT_EQ(a->find(&a->root, &one), &na);
    sh::reset();
    s->release(s);
    std::vector<const void *> freed;
    for (auto &e : sh::host().log)
        if (e.op == "rqeavl.free") freed.push_back(e.p);
    ASSERT_EQ(freed.size(), 2u) << "the service frees the two trees left, not the released one";
    EXPECT_TRUE((freed[0] == a && freed[1] == c) || (freed[0] == c && freed[1] == a));
    EXPECT_TRUE(sh::host().interr.empty());
}

TEST_F(Avl, BadDescriptionsAndNodes)
{
    RqAvlSvc *s = load();
    const RqTreeDesc bad[] = {
        {1, 16, 2, 1},             // unknown key type
        {1, 8, RQKEY_DOUBLE, 1},   // key inside the host's links
        {0, 24, RQKEY_BYTES, 1},   // no key bytes
        {1, 16, RQKEY_DOUBLE, 0},  // fourth word not 1
    };
    for (size_t k = 0; k < std::size(bad); ++k) {
        sh::reset();
        EXPECT_EQ(s->create(s, &bad[k], nullptr, nullptr), nullptr) << "case " << k;
        EXPECT_EQ(sh::host().interr.size(), 1u) << "case " << k;
    }
    sh::reset();
    sh::host().failsvc.insert("rqeavl.create");
    RqTreeDesc d = DoubleKeys::desc();
    EXPECT_EQ(s->create(s, &d, nullptr, nullptr), nullptr);
    sh::host().failsvc.clear();
    RqAvlTree *t = s->create(s, &d, nullptr, nullptr);
    alignas(8) uint8_t buf[64] = {};
    EXPECT_EQ(t->insert(&t->root, buf + 4, nullptr), nullptr) << "a node that is not 8-byte aligned";
    EXPECT_EQ(sh::host().interr.size(), 1u);
    s->release(s);
}

TEST_F(Avl, FailingLoad)
{
    sh::host().failsvc.insert("extload");
    EXPECT_EQ(load(), nullptr);
    RqKernel *k = sh::host().rq.kernel;
    sh::host().failsvc.clear();
    EXPECT_EQ(k->extload(k, u"rqeavlx", 7, 0), nullptr) << "unknown extension";
    auto *s = static_cast<RqAvlSvc *>(k->extload(k, u"rqeavlx", 6, 0));
    ASSERT_NE(s, nullptr) << "the length counts, not the terminator";
    s->release(s);
}

}  // namespace
