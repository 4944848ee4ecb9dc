// The stand-in's service boundary: a throw inside a service never reaches the
// module, and the pools account for their blocks without a lookup table.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <cstring>
#include <vector>
#include <new>
#include <stdexcept>
#include "host/kernel/shhost.h"
#include "tests/kvtest.h"

namespace {

int throws_nomem(int, int, const char **, int *) { throw std::bad_alloc(); }
int throws_other(int, int, const char **, int *) { throw std::runtime_error("boom"); }
RqStr *throws_ptr(const char *, int) { throw std::bad_alloc(); }

template <typename Sig> Sig *slot(int fam, int s)
{
    return reinterpret_cast<Sig *>(sh::host().famtable[fam][s]);
}

class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        sh::reset();
        sh::host().interrhook = [](const std::string &) {};
        msgtext_ = sh::host().famslots[rqfam_rqmsgtext][rqslot_rqmsgtext];
        strnew_ = sh::host().famslots[rqfam_rqstrnew][rqslot_rqstrnew];
    }
    void TearDown() override
    {
        sh::provide(rqfam_rqmsgtext, rqslot_rqmsgtext, msgtext_);
        sh::provide(rqfam_rqstrnew, rqslot_rqstrnew, strnew_);
        sh::host().interrhook = nullptr;
        sh::reset();
    }
    void *msgtext_ = nullptr, *strnew_ = nullptr;
};

TEST_F(Services, AThrowBecomesTheServicesFailureValue)
{
    using G1 = sh::SvcGuard<rqfam_rqmsgtext, rqslot_rqmsgtext, throws_nomem, rqsig_rqmsgtext *>;
    using G2 = sh::SvcGuard<rqfam_rqmsgtext, rqslot_rqmsgtext, throws_other, rqsig_rqmsgtext *>;
    struct Case {
        void *entry;
        int32_t want;
        const char *line;
    } cases[] = {
        {G1::entry(), int32_t(RQST_NOMEM), "rqmsgtext: the host ran out of memory inside the service"},
        {G2::entry(), int32_t(RQST_HOSTFAIL), "rqmsgtext: the host failed inside the service"},
    };
    for (const Case &c : cases) {
        sh::host().interr.clear();
        sh::provide(rqfam_rqmsgtext, rqslot_rqmsgtext, c.entry);
        const char *t = nullptr;
        int n = -1;
        int rc = 0;
        EXPECT_NO_THROW(rc = slot<rqsig_rqmsgtext>(rqfam_rqmsgtext, rqslot_rqmsgtext)(1054, 1, &t, &n));
        EXPECT_EQ(rc, c.want);
        ASSERT_EQ(sh::host().interr.size(), 1u);
        EXPECT_EQ(sh::host().interr[0], c.line);
    }
}

TEST_F(Services, APointerServiceThatThrowsGivesNull)
{
    sh::provide(rqfam_rqstrnew, rqslot_rqstrnew,
                sh::SvcGuard<rqfam_rqstrnew, rqslot_rqstrnew, throws_ptr, rqsig_rqstrnew *>::entry());
    RqStr *s = reinterpret_cast<RqStr *>(1);
    EXPECT_NO_THROW(s = slot<rqsig_rqstrnew>(rqfam_rqstrnew, rqslot_rqstrnew)("abc", 3));
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(sh::host().interr.size(), 1u);
    EXPECT_EQ(sh::host().interr[0], "rqstrnew: the host ran out of memory inside the service");
}

TEST_F(Services, TheStatusTextSaysOutOfMemory)
{
    auto rc = slot<rqsig_rqmsgrc>(rqfam_rqmsgrc, rqslot_rqmsgrc);
    rc(0, int32_t(RQST_NOMEM));
    EXPECT_NE(sh::lastmsg().find("The host ran out of memory."), std::string::npos) << sh::lastmsg();
}

TEST(Pools, BlocksAreCountedFreedAndGuarded)
{
    sh::Pool *p = sh::poolnew("t", nullptr);
    RqAlloc *a = sh::alloc_of(p);
    void *b[5];
    for (int i = 0; i < 5; ++i) {
        b[i] = a->alloc(a, size_t(16 * (i + 1)), ALLOCF_ZERO);
        ASSERT_NE(b[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b[i]) % 16, 0u);
    }
    EXPECT_EQ(sh::live_blocks(p), 5u);
    a->free(a, b[2], -1, 0);  // middle of the list
    a->free(a, b[4], -1, 0);  // the newest
    a->free(a, b[0], -1, 0);  // the oldest
    EXPECT_EQ(sh::live_blocks(p), 2u);
    std::string why;
    EXPECT_TRUE(sh::check_guards(&why));
    static_cast<uint8_t *>(b[1])[32] = 0;  // one byte past a 32-byte block
    EXPECT_FALSE(sh::check_guards(&why));
    EXPECT_EQ(why, "pool 't'");
    static_cast<uint8_t *>(b[1])[32] = 0xAB;

    // A block of another pool is refused, not unlinked.
    sh::Pool *q = sh::poolnew("u", nullptr);
    sh::host().interr.clear();
    sh::host().interrhook = [](const std::string &) {};
    a->free(a, sh::alloc_of(q)->alloc(sh::alloc_of(q), 8, 0), -1, 0);
    sh::host().interrhook = nullptr;
    ASSERT_EQ(sh::host().interr.size(), 1u);
    EXPECT_EQ(sh::host().interr[0], "free of a block that pool 't' does not hold");
    EXPECT_EQ(sh::live_blocks(p), 2u);
    EXPECT_EQ(sh::live_blocks(q), 1u);
    sh::pooldel(q);
    sh::pooldel(p);  // frees the two left
}

// Small blocks are cut from the pool's chunks and a freed one is taken again
// by the next block of its size: it comes back zero-filled (or junk-filled),
// guarded, counted, and a second free of it is refused.
TEST(Pools, SmallBlocksAreReusedClean)
{
    sh::Pool *p = sh::poolnew("s", nullptr);
    RqAlloc *a = sh::alloc_of(p);
    struct Case { size_t size; int flags; uint8_t fill; };
    const Case cases[] = {{4, ALLOCF_ZFILL, 0}, {40, ALLOCF_NOFILL, 0xCD}, {200, ALLOCF_ZFILL, 0}, {5000, ALLOCF_ZFILL, 0}};
    for (const Case &c : cases) {
        auto *b = static_cast<uint8_t *>(a->alloc(a, c.size, ALLOCF_ZFILL));
        ASSERT_NE(b, nullptr);
        std::memset(b, 0x5A, c.size);
        a->free(a, b, -1, 0);
        std::vector<uint8_t *> again;
        for (int k = 0; k < 3; ++k) {
            auto *n = static_cast<uint8_t *>(a->alloc(a, c.size, c.flags));
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(n) % 16, 0u);
            for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(n[i], c.fill) << c.size << " byte " << i;
            again.push_back(n);
        }
        EXPECT_EQ(sh::live_blocks(p), 3u);
        std::string why;
        again[1][c.size] = 0;  // one byte past the middle block
        EXPECT_FALSE(sh::check_guards(&why));
        again[1][c.size] = 0xAB;
        EXPECT_TRUE(sh::check_guards(&why));
        for (uint8_t *n : again) a->free(a, n, -1, 0);
        EXPECT_EQ(sh::live_blocks(p), 0u);
#if !defined(__SANITIZE_ADDRESS__)
        // (Under AddressSanitizer every block is malloc's own: a second free
        // is the sanitizer's to report.)
        if (c.size > 1000) continue;
        sh::host().interr.clear();
        sh::host().interrhook = [](const std::string &) {};
        a->free(a, again[0], -1, 0);  // freed twice
        sh::host().interrhook = nullptr;
        ASSERT_EQ(sh::host().interr.size(), 1u) << c.size;
        EXPECT_EQ(sh::host().interr[0], "free of a block that pool 's' does not hold");
#endif
    }
    // Many blocks take several chunks; the pool gives them back whole.
    for (int i = 0; i < 5000; ++i) ASSERT_NE(a->alloc(a, size_t(8 + i % 100), ALLOCF_ZFILL), nullptr);
    EXPECT_EQ(sh::live_blocks(p), 5000u);
    sh::pooldel(p);
}

// Bytes added at the end of a file: all of them, or (a write cut short by
// the file size limit) none, the file as it was; a file that is not there
// is not made.
TEST(AppendWhole, AllOfTheBytesOrNone)
{
    const std::filesystem::path dir = kv::tmpdir() / "append";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "t.csv").string();
    auto slurp = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string why;
    ASSERT_TRUE(sh::write_whole(path, "a,b\n1,2\n", &why, false)) << why;
    ASSERT_TRUE(sh::append_whole(path, "3,4\n", &why)) << why;
    EXPECT_EQ(slurp(), "a,b\n1,2\n3,4\n");
    // A limit of 16 bytes: 12 are there, the next 8 stop after 4.
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    auto *old = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = sh::append_whole(path, "5,6\n7,8\n", &why);
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, old);
    EXPECT_FALSE(ok);
    EXPECT_EQ(why, "File too large");
    EXPECT_EQ(slurp(), "a,b\n1,2\n3,4\n") << "cut back to the bytes before";
    EXPECT_FALSE(sh::append_whole((dir / "none.csv").string(), "x\n", &why));
    EXPECT_EQ(why, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir / "none.csv"));
    std::filesystem::remove_all(dir);
}

}  // namespace
