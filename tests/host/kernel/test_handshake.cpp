// The load handshake and the instance life cycle, through the real load of
// the shared library and its method table.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <set>
#include "tests/kvtest.h"
#include "host/kernel/shload.h"

namespace {


// An instance whose handler failed has no method table: release it the way
// the host would, by deleting its pools.
void zterm_release(sh::Use &u)
{
    // When the handler got as far as installing the method table, onterm does the whole release;
    // otherwise only pools a and b can exist, and each is deleted through the pool that pool_of
    // finds behind its allocator.
    if (u.mi.methods) { u.mi.methods->onterm(&u.mi); return; }
    if (u.mi.poola) sh::pooldel(sh::pool_of(u.mi.poola));
    if (u.mi.poolb) sh::pooldel(sh::pool_of(u.mi.poolb));
}

class Handshake : public ::testing::Test {
protected:
    // Every test starts from a loaded module and a reset host, so injected failures, logs and use
    // flags from an earlier test do not carry over.
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        sh::reset();
    }
};

TEST_F(Handshake, ImageBlockLayout)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(kv::module()->image);
    EXPECT_EQ(0, std::memcmp(b, "NUV_Image_Information=", 22));
    // The 22-byte tag is followed by zero bytes up to offset 0x18, where the little-endian word
    // begins.
    for (int i = 22; i < 0x18; ++i) EXPECT_EQ(b[i], 0) << "padding byte " << i;
    // 0xb0bdebed as a little-endian u32.
    EXPECT_EQ(b[0x18], 0xed);
    EXPECT_EQ(b[0x19], 0xeb);
    EXPECT_EQ(b[0x1a], 0xbd);
    EXPECT_EQ(b[0x1b], 0xb0);
    // The module list sits at a fixed offset in the image block and holds exactly one module
    // before its null end.
    const ModuleDesc *const *list = kv::module()->image->modlist;
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(list), b + 0x70);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(0, std::memcmp(list[0]->name, "kovalder", 8));
    EXPECT_EQ(list[0]->w2, 0xffff);
    EXPECT_EQ(list[0]->w24, 9683u);
    EXPECT_EQ(list[0]->w28, 0x20019576u);
}

TEST_F(Handshake, VersionRecordIsExactly208Bytes)
{
    uint8_t buf[300];
    // Filling with 0x5a shows any byte the call wrote: every byte from 208 on must still hold it.
    std::memset(buf, 0x5a, sizeof buf);
    EXPECT_EQ(kv::module()->rqvercn1(buf), 0);
    for (size_t i = 208; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5a) << "byte " << i << " written";
    const VerCon *v = reinterpret_cast<const VerCon *>(buf);
    for (int i = 17; i < 26; ++i) EXPECT_EQ(v->f[i], nullptr) << "field " << i;
    // Field 3 holds a count of seconds in a pointer slot, so it is read back as an integer and
    // checked against a plausible range.
    uint64_t t = reinterpret_cast<uint64_t>(v->f[3]);
    EXPECT_GT(t, 1600000000u) << "field 3 is the build time in seconds";
    EXPECT_LT(t, 4000000000u);
    EXPECT_STREQ(v->f[9], "version");
    EXPECT_STREQ(v->f[10], "::");
    EXPECT_EQ(std::strlen(v->f[12]), 65u);
    EXPECT_EQ(std::strncmp(v->f[12], "NUV_VERSION_HOTFIX_NUMBER=", 26), 0);
    EXPECT_EQ(std::strlen(v->f[14]), 65u);
    EXPECT_STREQ(v->f[4], v->f[6]);
}

TEST_F(Handshake, OnlyTheTwoEntryPointsAreExported)
{
    // The defined dynamic symbols are listed, and the type letters keep code, data, bss,
    // read-only, weak and indirect ones, so the set must be exactly the two entry points.
    std::string cmd = std::string("nm -D --defined-only ") + KV_MODULE_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && std::strchr("TtDdBbRrWVi", type[0]))
            names.insert(name);
    }
    pclose(p);
    EXPECT_EQ(names, (std::set<std::string>{"mcn_main", "rqvercn1"}));
}

// The test seams (the raise hook and the two writable routine tables) are
// compiled into the tests' internal library only: the shipped library's
// symbol table knows none of them, and its routine tables are the const ones.
TEST_F(Handshake, NoTestSeamShips)
{
    // Plain nm reads the full symbol table, not just the exported one; mcn_main must appear first
    // so that the absence checks below are not passed by a stripped library.
    std::string cmd = std::string("nm ") + KV_MODULE_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char a[64], t[8], n[400];
        if (std::sscanf(line, "%63s %7s %399s", a, t, n) == 3) names.insert(n);
    }
    pclose(p);
    ASSERT_TRUE(names.count("mcn_main")) << "no symbol table to read";
    for (const char *seam : {"zsrccalls", "zruncalls"}) EXPECT_FALSE(names.count(seam)) << seam;
    // A substring search catches every symbol that contains the hook name, whatever decorates it.
    for (const std::string &n : names) EXPECT_EQ(n.find("zraisehook"), std::string::npos) << n;
    EXPECT_TRUE(names.count("zsrccalls_default") && names.count("zruncalls_default"));
}

TEST_F(Handshake, HandlerInstallsNineMethods)
{
    sh::Use u{kv::module()};
    ASSERT_EQ(u.init(false), 0);
    ASSERT_NE(u.m(), nullptr);
    // The method table is read as nine pointer slots, and each must be filled.
    void **slots = reinterpret_cast<void **>(u.m());
    for (int i = 0; i < 9; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_NE(u.mi.poola, nullptr);
    EXPECT_NE(u.mi.poolb, nullptr);
    EXPECT_NE(u.mi.fit, nullptr);
    EXPECT_NE(u.mi.proc, nullptr);
    EXPECT_EQ(u.mi.mlabel, nullptr) << "no ROC options, no method label";
    // After init, the last block the instance records is its proc block.
    EXPECT_EQ(u.mi.lastblock, static_cast<void *>(u.mi.proc));
    u.m()->onterm(&u.mi);
}

TEST_F(Handshake, RefillingAnInstanceAllocatesNothing)
{
    sh::Use u{kv::module()};
    ASSERT_EQ(u.init(false), 0);
    RqAlloc *a = u.mi.poola, *b = u.mi.poolb;
    ModMethods *m = u.mi.methods;
    FitModel *f = u.mi.fit;
    // The table is zeroed and init runs again: an unchanged allocation count and the same pointers
    // show that init reuses the pools, table and fit and only refills the methods.
    std::memset(m, 0, sizeof *m);
    long before = sh::alloc_count();
    ASSERT_EQ(u.init(false), 0);
    EXPECT_EQ(sh::alloc_count(), before);
    EXPECT_EQ(u.mi.poola, a);
    EXPECT_EQ(u.mi.poolb, b);
    EXPECT_EQ(u.mi.methods, m);
    EXPECT_EQ(u.mi.fit, f);
    EXPECT_NE(m->onrun, nullptr);
    u.m()->onterm(&u.mi);
}

TEST_F(Handshake, MethodLabelByCode)
{
    struct Case { uint32_t method; const char *name; int msgid; };
    // Each method code 1 to 5 gives a short name and a message id, and the label is the text of
    // message 1054 with that id.
    const Case cases[] = {{1, "Recursive", 113}, {2, "IPCW", 112}, {3, "KM", 114}, {4, "NNE", 115}, {5, "HZ", 116}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        sh::Use u{kv::module()};
        // A nonzero auctab makes this a ROC choice, which is what makes init build a method label.
        u.ro.auctab = 1;
        u.ro.method = cases[i].method;
        ASSERT_EQ(u.init(true), 0) << "case " << i;
        ASSERT_NE(u.mi.mlabel, nullptr) << "case " << i;
        EXPECT_STREQ(u.mi.mlabel->name, cases[i].name) << "case " << i;
        EXPECT_EQ(u.mi.mlabel->namelen, int(std::strlen(cases[i].name))) << "case " << i;
        std::string label = sh::msgf(1054, cases[i].msgid);
        EXPECT_EQ(std::string(u.mi.mlabel->label), label) << "case " << i;
        EXPECT_EQ(u.mi.mlabel->labellen, int(label.size())) << "case " << i;
        u.m()->onterm(&u.mi);
    }
}

TEST_F(Handshake, NoRocChoiceNoLabel)
{
    sh::Use u{kv::module()};
    u.ro.method = 2;  // a method alone is no ROC choice
    ASSERT_EQ(u.init(true), 0);
    EXPECT_EQ(u.mi.mlabel, nullptr);
    u.m()->onterm(&u.mi);
}

TEST_F(Handshake, LabelFetchFailureStaysInsideTheField)
{
    sh::Use u{kv::module()};
    // The curves flag is another ROC choice, so a label is built even though the message fetch is
    // made to fail.
    u.ro.flags = ROCF_CURVES;
    u.ro.method = 3;
    sh::host().failsvc.insert("rqmsgget");
    ASSERT_EQ(u.init(true), 0);
    ASSERT_NE(u.mi.mlabel, nullptr);
    // The failed fetch leaves an empty, terminated label of length 0, while the name still comes
    // from the method code.
    EXPECT_EQ(u.mi.mlabel->labellen, 0);
    EXPECT_EQ(u.mi.mlabel->label[0], 0);
    EXPECT_STREQ(u.mi.mlabel->name, "KM");
    u.m()->onterm(&u.mi);
}

TEST_F(Handshake, UseFlagSetEvenWhenTheServiceFails)
{
    sh::Use u{kv::module()};
    sh::host().failsvc.insert("rqpoolopen");
    // Init fails with 9 when the pool cannot be opened, but the use flags of the services it tried
    // are set anyway, and message 505/72 is sent.
    EXPECT_EQ(u.init(false), 9);
    EXPECT_EQ(sh::host().useflags[0], 1) << "family 0 (rqpoolopen) marked used";
    EXPECT_EQ(sh::host().useflags[39], 1) << "family 39 (rqmsgput) marked used";
    EXPECT_TRUE(sh::sent(505, 72));
}

TEST_F(Handshake, MandatoryBlockFailureRoundsKilobytesUp)
{
    struct Case { int64_t m1, m2; int32_t kb1, kb2; };
    // Kilobytes round up: 1025 bytes gives 2, 1024 gives 1, and 3000 gives 3 because 3000/1024 is
    // about 2.93.
    const Case cases[] = {{1, 1024, 1, 1}, {1025, 1, 2, 1}, {1024, 1025, 1, 2}, {2048, 3000, 2, 3}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        sh::reset();
        sh::host().memsz1 = cases[i].m1;
        sh::host().memsz2 = cases[i].m2;
        sh::host().failnth = 3;  // two pool creations, then the method table
        sh::Use u{kv::module()};
        EXPECT_EQ(u.init(false), 9) << "case " << i;
        // The fit is allocated before the method table, so it exists when the third allocation
        // fails.
        EXPECT_EQ(u.mi.methods, nullptr) << "case " << i;
        EXPECT_NE(u.mi.fit, nullptr) << "case " << i;
        EXPECT_EQ(u.mi.memkb1, cases[i].kb1) << "case " << i;
        EXPECT_EQ(u.mi.memkb2, cases[i].kb2) << "case " << i;
        EXPECT_EQ(sh::lastmsg(), sh::msgf(1054, 390, cases[i].kb1, cases[i].kb2)) << "case " << i;
        ASSERT_EQ(sh::host().steprc.size(), 1u) << "case " << i;
        EXPECT_EQ(sh::host().steprc[0], 1016) << "case " << i;
        sh::reset();
        zterm_release(u);
    }
}

TEST_F(Handshake, OnTermReleaseOrder)
{
    sh::Use u{kv::module()};
    ASSERT_EQ(u.init(false), 0);
    RqAlloc *pc = nullptr;
    ASSERT_EQ(sh::host().famtable[0][118] != nullptr, true);
    // A third pool is attached by hand so that onterm's deletion of pool C can be seen in the log.
    u.mi.poolc = sh::alloc_of(sh::poolnew("C", nullptr));
    pc = u.mi.poolc;
    void *slots[9];
    // The slots are copied first because onterm zeroes the instance, and the table pointer goes
    // with it.
    std::memcpy(slots, u.m(), sizeof slots);
    RqAlloc *pa = u.mi.poola, *pb = u.mi.poolb;
    // The log is cleared here, so it holds only what onterm does.
    sh::reset();
    EXPECT_EQ(u.m()->onterm(&u.mi), 0);
    std::vector<const void *> freed, deleted;
    for (auto &e : sh::host().log) {
        if (e.op == "rqcbfree") freed.push_back(e.p);
        if (e.op == "rqpooldel") deleted.push_back(e.p);
    }
    // onterm frees the nine slots in this fixed order of slot indices, then deletes pools C, A and
    // B, and finally zeroes every byte of the instance.
    const int order[9] = {4, 8, 0, 2, 3, 1, 7, 5, 6};
    ASSERT_EQ(freed.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(freed[size_t(i)], slots[order[i]]) << "release " << i;
    ASSERT_EQ(deleted.size(), 3u);
    EXPECT_EQ(deleted[0], pc);
    EXPECT_EQ(deleted[1], pa);
    EXPECT_EQ(deleted[2], pb);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&u.mi);
    for (size_t i = 0; i < sizeof u.mi; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i << " not zeroed";
}

TEST_F(Handshake, OnResetForgetsThePassRecords)
{
    sh::Use u{kv::module()};
    ASSERT_EQ(u.init(false), 0);
    int dummy;
    // Non-null holders are set so that onreset's clearing of both fields shows.
    u.mi.fit->esth = reinterpret_cast<ParmHolder *>(&dummy);
    u.mi.fit->covh = reinterpret_cast<ParmHolder *>(&dummy);
    RqAlloc *oldb = u.mi.poolb;
    sh::reset();
    EXPECT_EQ(u.m()->onreset(&u.mi), 0);
    EXPECT_EQ(u.mi.fit->esth, nullptr);
    EXPECT_EQ(u.mi.fit->covh, nullptr);
    EXPECT_EQ(u.mi.ectx, nullptr);
    EXPECT_NE(u.mi.poolb, nullptr);
    // onreset deletes the old pass pool before it opens the new one, so the two pools are never
    // held together.
    ASSERT_GE(sh::host().log.size(), 2u);
    EXPECT_EQ(sh::host().log[0].op, "rqpooldel");
    EXPECT_EQ(sh::host().log[0].p, oldb) << "the old pass pool is deleted first";
    EXPECT_EQ(sh::host().log[1].op, "rqpoolopen");
    EXPECT_EQ(sh::host().log[1].v, 0x4004);
    sh::host().failsvc.insert("rqpoolopen");
    // When the new pool cannot be opened, onreset returns 1 and sends message 505/72.
    EXPECT_EQ(u.m()->onreset(&u.mi), 1);
    EXPECT_TRUE(sh::sent(505, 72));
    sh::host().failsvc.clear();
    u.m()->onterm(&u.mi);
}

TEST_F(Handshake, OnPassBegWithoutStoredSource)
{
    sh::Use u{kv::module()};
    ASSERT_EQ(u.init(false), 0);
    // With no stored source, onpassbeg still clears the skip mark and succeeds.
    u.mi.skip = 1;
    EXPECT_EQ(u.m()->onpassbeg(&u.mi), 0);
    EXPECT_EQ(u.mi.skip, 0);
    u.m()->onterm(&u.mi);
}

}  // namespace
