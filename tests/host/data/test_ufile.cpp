// The stand-in's utility files through the module's bindings: positioning
// (record, byte, -1 and -2, also on a new file), reads past the end, record
// lengths, keep and discard on close, and the injected failures with their
// RQST-form statuses.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "abi/rqsort.h"
#include "host/data/shfile.h"


namespace {

struct Ufile : ::testing::Test {
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::uf_reset();
    }
    void TearDown() override
    {
        sh::reset();
        sh::uf_reset();
    }
    // Creates with the default spec and no further words. EXPECT is used rather than ASSERT
    // because gtest's ASSERT macros cannot be used in a function that returns a value, so a failed
    // create still hands back its pointer.
    RqUfile *mk()
    {
        RqUfile *f = nullptr;
        EXPECT_EQ(rqufnew(&f, &RQ_UFSPEC, 0, 0), 0);
        EXPECT_NE(f, nullptr);
        return f;
    }
};

// A 16-byte record made of two doubles: the record length most tests fix with their first write.
struct R2 { double a, b; };

TEST_F(Ufile, NewFileTakesMinusTwoAndZeroAndNothingElse)
{
    RqUfile *f = mk();
    EXPECT_EQ(rqufseek(f, RQUF_REWRITE), 0);
    EXPECT_EQ(rqufseek(f, 0), 0);
    EXPECT_EQ(rqufseek(f, RQUF_END), 0);
    // On an empty file the only accepted record position is 0, which is also the end. So 1 and -3
    // are refused, and byte positions above 0 are refused the same way.
    EXPECT_EQ(uint32_t(rqufseek(f, 1)), RQST_UF_SEEK);
    EXPECT_EQ(uint32_t(rqufseek(f, -3)), RQST_UF_SEEK);
    EXPECT_EQ(rqufseekb(f, 0), 0);
    EXPECT_EQ(uint32_t(rqufseekb(f, 1)), RQST_UF_SEEK);
    double x = 5;
    // A read on the empty file reports the end and leaves the 5 in the buffer untouched.
    EXPECT_EQ(uint32_t(rqufread(f, &x, 8)), RQST_UF_EOF);
    EXPECT_EQ(x, 5);
    // After -2 and 0 the file takes records as the data pass writes them.
    for (int i = 0; i < 3; ++i) {
        R2 r{double(i), 10.0 * i};
        EXPECT_EQ(rqufwrite(f, &r, 16), 0) << "record " << i;
    }
    // Three 16-byte records give 48 bytes.
    EXPECT_EQ(sh::uf_bytes(), 48u);
    EXPECT_EQ(rqufclose(f, RQUF_DISCARD), 0);
}

TEST_F(Ufile, ReadsStopAtTheEndAndLeaveBufferAndPosition)
{
    RqUfile *f = mk();
    for (int i = 0; i < 3; ++i) {
        R2 r{double(i), 10.0 * i};
        ASSERT_EQ(rqufwrite(f, &r, 16), 0);
    }
    ASSERT_EQ(rqufseek(f, 0), 0);
    R2 r{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rqufread(f, &r, 16), 0) << "record " << i;
        EXPECT_EQ(r.a, i);
        EXPECT_EQ(r.b, 10.0 * i);
    }
    // These sentinels show that a read refused at the end copies nothing into the buffer.
    r = {-1, -1};
    EXPECT_EQ(uint32_t(rqufread(f, &r, 16)), RQST_UF_EOF);
    EXPECT_EQ(r.a, -1) << "nothing copied past the end";
    EXPECT_EQ(uint32_t(rqufread(f, &r, 16)), RQST_UF_EOF) << "and the position did not move";
    // Positioning by record: 1, then 3 (after the last), then 4 (outside).
    ASSERT_EQ(rqufseek(f, 1), 0);
    ASSERT_EQ(rqufread(f, &r, 16), 0);
    EXPECT_EQ(r.a, 1);
    // With three records, position 3 lies just after the last and is accepted, and a read there
    // reports the end. Position 4 lies beyond it and is refused.
    ASSERT_EQ(rqufseek(f, 3), 0);
    EXPECT_EQ(uint32_t(rqufread(f, &r, 16)), RQST_UF_EOF);
    EXPECT_EQ(uint32_t(rqufseek(f, 4)), RQST_UF_SEEK);
    // -1 appends; overwriting in the middle keeps the count.
    ASSERT_EQ(rqufseek(f, RQUF_END), 0);
    R2 w{3, 30};
    ASSERT_EQ(rqufwrite(f, &w, 16), 0);
    ASSERT_EQ(rqufseek(f, 1), 0);
    w = {100, 1000};
    // Writing at record 1 replaces it in place, so the file reads 0, 100, 2, 3, and four 16-byte
    // records give the 64 bytes checked at the end.
    ASSERT_EQ(rqufwrite(f, &w, 16), 0);
    ASSERT_EQ(rqufseek(f, 0), 0);
    const double want[] = {0, 100, 2, 3};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rqufread(f, &r, 16), 0) << "record " << i;
        EXPECT_EQ(r.a, want[i]) << "record " << i;
    }
    EXPECT_EQ(uint32_t(rqufread(f, &r, 16)), RQST_UF_EOF);
    EXPECT_EQ(sh::uf_bytes(), 64u);
}

// Percentile reads: record j - 1 of 8-byte records at byte offset 8 (j - 1).
TEST_F(Ufile, ByteSeekReachesRecordJMinusOne)
{
    RqUfile *f = mk();
    const double v[] = {10, 20, 30, 40};
    for (double x : v) ASSERT_EQ(rqufwrite(f, &x, 8), 0);
    for (int j = 1; j <= 4; ++j) {
        double x = 0;
        // For example, j = 3 seeks to byte 16, which is the third 8-byte record and holds 30.
        ASSERT_EQ(rqufseekb(f, 8 * (j - 1)), 0) << "j " << j;
        ASSERT_EQ(rqufread(f, &x, 8), 0) << "j " << j;
        EXPECT_EQ(x, v[j - 1]) << "j " << j;
    }
    // Byte 32 is the end of four 8-byte records and is accepted. 33 lies past the end and -8 lies
    // before the start, so both are refused.
    EXPECT_EQ(rqufseekb(f, 32), 0);
    EXPECT_EQ(uint32_t(rqufseekb(f, 33)), RQST_UF_SEEK);
    EXPECT_EQ(uint32_t(rqufseekb(f, -8)), RQST_UF_SEEK);
}

TEST_F(Ufile, RecordLengthIsFixedByTheFirstRecord)
{
    RqUfile *f = mk();
    R2 r{1, 2};
    ASSERT_EQ(rqufwrite(f, &r, 16), 0);
    // The first write fixed the length at 16, so writes of 8 or 0 bytes are refused.
    EXPECT_EQ(uint32_t(rqufwrite(f, &r, 8)), RQST_UF_RECLEN);
    EXPECT_EQ(uint32_t(rqufwrite(f, &r, 0)), RQST_UF_RECLEN);
    EXPECT_EQ(sh::uf_bytes(), 16u) << "a refused record writes nothing";
    ASSERT_EQ(rqufseek(f, 0), 0);
    // Reads must use the fixed length too.
    EXPECT_EQ(uint32_t(rqufread(f, &r, 8)), RQST_UF_RECLEN);
    // -2 empties the file: a new length may be chosen.
    ASSERT_EQ(rqufseek(f, RQUF_REWRITE), 0);
    // Once -2 empties the file, the next write of 8 bytes sets the new length.
    EXPECT_EQ(sh::uf_bytes(), 0u);
    double x = 7;
    ASSERT_EQ(rqufwrite(f, &x, 8), 0);
    ASSERT_EQ(rqufseek(f, 0), 0);
    double y = 0;
    ASSERT_EQ(rqufread(f, &y, 8), 0);
    EXPECT_EQ(y, 7);
}

TEST_F(Ufile, CloseDiscardsOrKeeps)
{
    RqUfile *a = mk(), *b = mk();
    // uf_count counts open files, and uf_bytes sums the bytes of all files: 8 for a plus 16 for b
    // gives 24.
    EXPECT_EQ(sh::uf_count(), 2u);
    double x = 1;
    ASSERT_EQ(rqufwrite(a, &x, 8), 0);
    ASSERT_EQ(rqufwrite(b, &x, 8), 0);
    ASSERT_EQ(rqufwrite(b, &x, 8), 0);
    EXPECT_EQ(sh::uf_bytes(), 24u);
    // The serial is read before the close, because it is what finds the kept file once the handle
    // is dead.
    long bserial = b->serial;
    EXPECT_EQ(rqufclose(a, RQUF_DISCARD), 0);
    EXPECT_EQ(sh::uf_count(), 1u);
    // Discarding a drops its 8 bytes: 24 - 8 = 16.
    EXPECT_EQ(sh::uf_bytes(), 16u) << "the discarded records are gone";
    EXPECT_EQ(rqufclose(b, RQUF_KEEP), 0);
    EXPECT_EQ(sh::uf_count(), 0u);
    ASSERT_NE(sh::uf_kept(bserial), nullptr);
    EXPECT_EQ(sh::uf_kept(bserial)->data.size(), 16u);
    // The kept file's 16 bytes still count until uf_reset clears them, as the last check shows.
    EXPECT_EQ(sh::uf_bytes(), 16u);
    // A closed handle is dead for every service.
    RqUfile *dead = b;
    EXPECT_EQ(uint32_t(rqufwrite(dead, &x, 8)), RQST_UF_HANDLE);
    EXPECT_EQ(uint32_t(rqufread(dead, &x, 8)), RQST_UF_HANDLE);
    EXPECT_EQ(uint32_t(rqufseek(dead, 0)), RQST_UF_HANDLE);
    EXPECT_EQ(uint32_t(rqufseekb(dead, 0)), RQST_UF_HANDLE);
    EXPECT_EQ(uint32_t(rqufclose(dead, 1)), RQST_UF_HANDLE);
    // A null handle is refused like a closed one.
    EXPECT_EQ(uint32_t(rqufclose(nullptr, 1)), RQST_UF_HANDLE);
    sh::uf_reset();
    EXPECT_EQ(sh::uf_bytes(), 0u);
}

TEST_F(Ufile, InjectedFailuresGiveRqstStatuses)
{
    // Create.
    sh::host().failsvc.insert("rqufnew");
    // The non-null starting value shows that a failed create writes nullptr back.
    RqUfile *f = reinterpret_cast<RqUfile *>(1);
    int st = rqufnew(&f, &RQ_UFSPEC, 0, 0);
    EXPECT_EQ(uint32_t(st), RQST_UF_CREATE);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(sh::uf_count(), 0u);
    // reset clears the injected failure before the spec cases.
    sh::reset();
    // An unknown creation record.
    RqUfSpec usp = RQ_UFSPEC;
    // An unknown kind, a nonzero padding byte and a null spec each give the spec status.
    usp.kind = 8;
    EXPECT_EQ(uint32_t(rqufnew(&f, &usp, 0, 0)), RQST_UF_SPEC);
    usp = RQ_UFSPEC;
    usp.pad0[3] = 1;
    EXPECT_EQ(uint32_t(rqufnew(&f, &usp, 0, 0)), RQST_UF_SPEC);
    EXPECT_EQ(uint32_t(rqufnew(&f, nullptr, 0, 0)), RQST_UF_SPEC);
    // Write: every write, then only the third from now.
    f = mk();
    double x = 1;
    ASSERT_EQ(rqufwrite(f, &x, 8), 0);
    sh::host().failsvc.insert("rqufwrite");
    EXPECT_EQ(uint32_t(rqufwrite(f, &x, 8)), RQST_UF_WRITE);
    sh::reset();
    // The count starts at this call, so of the five writes only the third fails, giving 0, 0,
    // WRITE, 0, 0. Failed writes store nothing: the first write plus four successes give 5 × 8 =
    // 40 bytes.
    sh::uf_failwrite_nth(3);
    int results[5];
    for (int i = 0; i < 5; ++i) results[i] = rqufwrite(f, &x, 8);
    const uint32_t want[5] = {0, 0, RQST_UF_WRITE, 0, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(uint32_t(results[i]), want[i]) << "write " << i;
    EXPECT_EQ(sh::uf_bytes(), 8u * 5) << "one record before, four of the five after";
    // Every status is an error in the RQST form, of its class and code, never tolerated.
    struct Form { uint32_t st, cls, code; };
    const Form forms[] = {
        {RQST_UF_HANDLE, 0x2a800, 1}, {RQST_UF_CREATE, 0x2a800, 2}, {RQST_UF_WRITE, 0x2a800, 3},
        {RQST_UF_EOF, 0x2a800, 4},    {RQST_UF_SEEK, 0x2a800, 5},   {RQST_UF_RECLEN, 0x2a800, 6},
        {RQST_UF_SPEC, 0x2a800, 7},   {RQST_SORT_REQ, 0x2b000, 1},  {RQST_SORT_KEY, 0x2b000, 2},
        {RQST_SORT_CB, 0x2b000, 3},   {RQST_SORT_FAIL, 0x2b000, 4},
    };
    for (size_t i = 0; i < std::size(forms); ++i) {
        // Seen as a signed 32-bit value, each status must be negative, split into the class and
        // code in the table, and not be soft.
        int32_t s = int32_t(forms[i].st);
        EXPECT_LT(s, 0) << "case " << i;
        EXPECT_EQ(rqst_class(s), forms[i].cls) << "case " << i;
        EXPECT_EQ(rqst_code(s), forms[i].code) << "case " << i;
        EXPECT_FALSE(rqst_soft(s)) << "case " << i;
    }
}

TEST_F(Ufile, CreateKeepsTheFurtherWordsAndMarksTheFamily)
{
    RqUfile *f = nullptr;
    // The two further words come back as arg3 and arg4 (2 and 8 for these constants). The create
    // also sets the host's use flag at index 48 and registers the file, so ufopen finds it and
    // uf_created counts one.
    ASSERT_EQ(rqufnew(&f, &RQ_UFSPEC, RQUF_SORTOUT_A, RQUF_SORTOUT_B), 0);
    EXPECT_EQ(f->arg3, 2);
    EXPECT_EQ(f->arg4, 8);
    EXPECT_EQ(sh::host().useflags[48], 1);
    EXPECT_EQ(sh::ufopen(f), f);
    EXPECT_EQ(sh::uf_created(), 1);
}

}  // namespace
