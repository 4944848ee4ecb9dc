// The stand-in's large memory: a mapping let go serves the next request it
// fits (its tail kept on its own), a request nothing fits is made of the kept
// mappings and new pages, a growing file keeps all of what it takes, and a
// pool's large zero-filled block reads 0 when its memory is reused.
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
    EXPECT_EQ(cap2, 2 * MiB);
    EXPECT_EQ(q[2 * MiB - 1], 7);
    EXPECT_EQ(sh::big_kept(), MiB + 4096) << "the tail stays kept on its own";
    sh::big_give(q, cap2);

    // Nothing kept fits: the kept mappings' pages make the front of the new
    // one (their bytes as they were), new pages (zero) the rest.
    size_t cap3 = 0;
    auto *r = static_cast<uint8_t *>(sh::big_take(6 * MiB, &cap3, &fresh));
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(cap3, 6 * MiB);
    EXPECT_EQ(sh::big_kept(), 0u);
    size_t sevens = 0, zeros = 0;
    for (size_t i = 0; i < cap3; ++i) {
        sevens += r[i] == 7;
        zeros += r[i] == 0;
    }
    EXPECT_EQ(sevens, 3 * MiB + 4096);
    EXPECT_EQ(zeros, cap3 - sevens);
    EXPECT_EQ(r[0], 7);
    EXPECT_EQ(r[6 * MiB - 1], 0);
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
    EXPECT_EQ(g[0], 7) << "every piece moved with its bytes";
    EXPECT_EQ(g[3 * MiB], 7);
    EXPECT_EQ(g[4 * MiB], 0);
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

// Mappings made of kept ones: given back and taken again, cut, grown and
// made into a further one, each byte stays where it was written.
TEST(BigMemory, MappingsOfSeveralPiecesKeepTheirBytes)
{
    sh::big_drop();
    bool fresh = false;
    size_t ca = 0, cb = 0;
    auto *a = static_cast<uint8_t *>(sh::big_take(3 * MiB, &ca, &fresh));
    auto *b = static_cast<uint8_t *>(sh::big_take(5 * MiB, &cb, &fresh));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    sh::big_give(a, ca);
    sh::big_give(b, cb);
    // 10 MiB: b's 5 MiB (the larger first), a's 3 MiB, 2 MiB new.
    size_t cc = 0;
    auto *c = static_cast<uint8_t *>(sh::big_take(10 * MiB, &cc, &fresh));
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(sh::big_kept(), 0u);
    for (size_t i = 0; i < cc; i += 4096) c[i] = uint8_t(i / 4096 % 251);
    sh::big_give(c, cc);
    // Taken again smaller: the tail goes, the front keeps its bytes.
    size_t cd = 0;
    auto *d = static_cast<uint8_t *>(sh::big_take(7 * MiB, &cd, &fresh));
    EXPECT_EQ(d, c);
    EXPECT_EQ(cd, 7 * MiB);
    size_t bad = 0;
    for (size_t i = 0; i < cd; i += 4096) bad += d[i] != uint8_t(i / 4096 % 251);
    EXPECT_EQ(bad, 0u);
    // Grown: every piece moved to the new range with its bytes.
    d = static_cast<uint8_t *>(sh::big_grow(d, &cd, 12 * MiB));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cd, 12 * MiB);
    for (size_t i = 0; i < 7 * MiB; i += 4096) bad += d[i] != uint8_t(i / 4096 % 251);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(d[12 * MiB - 1], 0);
    // Made into a larger one with new pages, then all given back.
    sh::big_give(d, cd);
    size_t ce = 0;
    auto *e = static_cast<uint8_t *>(sh::big_take(20 * MiB, &ce, &fresh));
    ASSERT_NE(e, nullptr);
    for (size_t i = 0; i < 7 * MiB; i += 4096) bad += e[i] != uint8_t(i / 4096 % 251);
    EXPECT_EQ(bad, 0u);
    std::memset(e, 1, ce);
    sh::big_give(e, ce);
    EXPECT_EQ(sh::big_kept(), 20 * MiB);
    sh::big_drop();
    EXPECT_EQ(sh::big_kept(), 0u);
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
