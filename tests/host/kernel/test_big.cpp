// The stand-in's large memory: a mapping let go serves the next request it
// fits (its tail given back), a request nothing fits lets the kept mappings
// go first, a growing file keeps all of what it takes, and a pool's large
// zero-filled block reads 0 when its memory is reused.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include "abi/rqhost.h"
#include "host/kernel/shbig.h"
#include "host/kernel/shhost.h"

namespace {

constexpr size_t MiB = size_t(1) << 20;

TEST(BigMemory, KeptMappingServesTheNextRequestItFits)
{
    sh::big_drop();
    size_t cap = 0;
    bool fresh = false;
    auto *p = static_cast<uint8_t *>(sh::big_take(3 * MiB + 5, &cap, &fresh));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(cap, 3 * MiB + 4096);
    EXPECT_EQ(p[0] | p[cap - 1], 0);
    std::memset(p, 7, cap);
    sh::big_give(p, cap);
    EXPECT_EQ(sh::big_kept(), 3 * MiB + 4096);

    size_t cap2 = 0;
    auto *q = static_cast<uint8_t *>(sh::big_take(2 * MiB, &cap2, &fresh));
    EXPECT_EQ(q, p);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(cap2, 2 * MiB);  // the tail went back
    EXPECT_EQ(q[2 * MiB - 1], 7);
    EXPECT_EQ(sh::big_kept(), 0u);
    sh::big_give(q, cap2);

    // Nothing kept fits: the kept mapping goes, the new one is zero.
    size_t cap3 = 0;
    auto *r = static_cast<uint8_t *>(sh::big_take(6 * MiB, &cap3, &fresh));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(sh::big_kept(), 0u);
    EXPECT_EQ(r[0] | r[6 * MiB - 1], 0);
    sh::big_give(r, cap3);

    // A growing file keeps the whole mapping, and grows it with its bytes.
    size_t cap4 = 0;
    auto *g = static_cast<uint8_t *>(sh::big_take(MiB, &cap4, &fresh, true));
    EXPECT_EQ(g, r);
    EXPECT_EQ(cap4, 6 * MiB);
    g[6 * MiB - 1] = 42;
    g = static_cast<uint8_t *>(sh::big_grow(g, &cap4, 9 * MiB));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(cap4, 9 * MiB);
    EXPECT_EQ(g[6 * MiB - 1], 42);
    EXPECT_EQ(g[9 * MiB - 1], 0);
    sh::big_give(g, cap4);
    sh::big_drop();
    EXPECT_EQ(sh::big_kept(), 0u);
}

// A sized request takes the smallest kept mapping it fits; a growing file
// the largest, which it grows into without new pages.
TEST(BigMemory, GrowingFileTakesTheLargestKeptMapping)
{
    sh::big_drop();
    size_t c1 = 0, c2 = 0, c3 = 0;
    bool fresh = false;
    void *small = sh::big_take(2 * MiB, &c1, &fresh);
    void *large = sh::big_take(8 * MiB, &c2, &fresh);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    sh::big_give(small, c1);
    sh::big_give(large, c2);
    void *g = sh::big_take(MiB, &c3, &fresh, true);
    EXPECT_EQ(g, large);
    EXPECT_EQ(c3, 8 * MiB);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(sh::big_kept(), 2 * MiB) << "the smaller one is still kept";
    size_t c4 = 0;
    void *s = sh::big_take(MiB, &c4, &fresh);
    EXPECT_EQ(s, small);
    sh::big_give(s, c4);
    sh::big_give(g, c3);
    sh::big_drop();
}

TEST(BigMemory, ReusedPoolBlockIsZeroWhenAskedZeroFilled)
{
    sh::Pool *pool = sh::poolnew("big", nullptr);
    RqAlloc *a = sh::alloc_of(pool);
    const size_t n = 5 * MiB;
    auto *b = static_cast<uint8_t *>(a->alloc(a, n, ALLOCF_NOFILL2));
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x5A, n);
    a->free(a, b, -1, 4);
    auto *z = static_cast<uint8_t *>(a->alloc(a, n - 4096, ALLOCF_ZFILL2));
    ASSERT_NE(z, nullptr);
    size_t nonzero = 0;
    for (size_t i = 0; i < n - 4096; ++i) nonzero += z[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    a->free(a, z, -1, 4);
    sh::pooldel(pool);
}

}  // namespace
