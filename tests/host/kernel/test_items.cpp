// The stand-in's item stores: a written store read back through the
// services; the file checks, one damaged file per check; reads that take
// all their values or none; closing a parent closes its children.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include "abi/rqstore.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

template <typename Sig> Sig *slot(int fam, int s) { return reinterpret_cast<Sig *>(sh::host().famtable[fam][s]); }
#define SVC(name) slot<rqsig_##name>(rqfam_##name, rqslot_##name)

class Items : public ::testing::Test {
protected:
    void SetUp() override
    {
        sh::reset();
        dir_ = kv::tmpdir() / "items";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sh::store_libset("T", dir_.string());
    }
    void TearDown() override
    {
        sh::store_libclear();
        EXPECT_EQ(sh::store_openhandles(), 0);
        sh::reset();
    }
    void write(const std::string &member, const std::string &bytes)
    {
        std::ofstream(dir_ / (member + ".kvstore"), std::ios::binary) << bytes;
    }
    int open_root(const char *name, void **root, RqItemHdr *hdr = nullptr)
    {
        return SVC(rqitemopen)(nullptr, root, name, int(std::strlen(name)), nullptr, ISKIND_STORE, ISMODE_READ, hdr);
    }
    int open(void *parent, const char *name, int kind, void **e)
    {
        return SVC(rqitemopen)(parent, e, name, int(std::strlen(name)), nullptr, kind, ISMODE_READ, nullptr);
    }
    fs::path dir_;
};

sh::StoreWriter sample()
{
    sh::StoreWriter w("T.M", 1.5e9);
    w.item(0, "CreatedBy", sh::ItemBytes().text("PROC VELTA").b);
    int d = w.dir(0, "Model");
    w.item(d, "ZLEVMOD", sh::ItemBytes().i(7).d(2.5).c('x').b);
    w.dir(d, "Effects");
    return w;
}

TEST_F(Items, AWrittenStoreReadsBack)
{
    ASSERT_TRUE(sample().save((dir_ / "m.kvstore").string(), nullptr));
    void *root = nullptr, *model = nullptr, *z = nullptr, *cb = nullptr;
    RqItemHdr hdr{};
    ASSERT_EQ(open_root("t.M", &root, &hdr), 0);  // library names without regard to case
    ASSERT_EQ(hdr.len, 6);
    EXPECT_EQ(std::memcmp(hdr.bytes, STOREHDR, 6), 0);
    ASSERT_EQ(open(root, "CreatedBy", ISKIND_ITEM, &cb), 0);
    int32_t n = 0;
    char text[16] = {};
    ASSERT_EQ(SVC(rqitemread)(cb, "i", &n), 0);
    ASSERT_EQ(n, 10);
    ASSERT_EQ(SVC(rqitemread)(cb, "*c", n, text), 0);
    EXPECT_STREQ(text, "PROC VELTA");
    EXPECT_EQ(SVC(rqitemread)(cb, "c", text), int(ISST_READ));  // past the end
    ASSERT_EQ(open(root, "Model", ISKIND_DIR, &model), 0);
    ASSERT_EQ(open(model, "ZLEVMOD", ISKIND_ITEM, &z), 0);
    int32_t i = 0;
    double d = 0;
    char c = 0;
    ASSERT_EQ(SVC(rqitemread)(z, "idc", &i, &d, &c), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(c, 'x');
    // A listing in store order, the end, then the same listing again.
    DirEntry de{};
    const char *want[] = {"ZLEVMOD", "Effects", "ZLEVMOD"};
    int kinds[] = {ISKIND_ITEM, ISKIND_DIR, ISKIND_ITEM};
    for (int k = 0; k < 3; ++k) {
        if (k == 2) {
            ASSERT_EQ(SVC(rqitemread)(model, "D", &de), int(ISST_ENDLIST));
        }
        ASSERT_EQ(SVC(rqitemread)(model, "D", &de), 0);
        EXPECT_EQ(std::string(de.name, de.namelen), want[k]);
        EXPECT_EQ(de.kind, kinds[k]);
        EXPECT_EQ(de.created, 1.5e9);
    }
    void *none = nullptr;
    EXPECT_EQ(uint32_t(open(model, "Nothing", ISKIND_ITEM, &none)), ISST_NOTFOUND);
    EXPECT_EQ(uint32_t(open(model, "Effects", ISKIND_ITEM, &none)), ISST_KIND);
    // Closing the root closes everything under it: the child's handle is refused.
    EXPECT_EQ(SVC(rqitemclose)(root, 1), 0);
    EXPECT_EQ(uint32_t(SVC(rqitemread)(z, "i", &i)), ISST_HANDLE);
    EXPECT_EQ(uint32_t(SVC(rqitemclose)(z, 0)), ISST_HANDLE);
}

// Names are found in a directory of many entries (searched by hash) as in
// a small one (walked): each of 40 groups and each item of a group by its
// own name, and names that are prefixes, longer, of another case or under
// another directory are not found.
TEST_F(Items, NamesAreFoundInLargeAndSmallDirectories)
{
    sh::StoreWriter w("T.M");
    for (int g = 1; g <= 40; ++g) {
        int d = w.dir(0, "By." + std::to_string(g));
        w.item(d, "NPass", sh::ItemBytes().i(g).b);
        w.item(d, "NPas", sh::ItemBytes().i(-g).b);
    }
    ASSERT_TRUE(w.save((dir_ / "m.kvstore").string(), nullptr));
    void *root = nullptr;
    ASSERT_EQ(open_root("T.M", &root), 0);
    for (int g = 1; g <= 40; ++g) {
        void *d = nullptr, *it = nullptr, *it2 = nullptr;
        ASSERT_EQ(open(root, ("By." + std::to_string(g)).c_str(), ISKIND_DIR, &d), 0) << g;
        ASSERT_EQ(open(d, "NPass", ISKIND_ITEM, &it), 0) << g;
        ASSERT_EQ(open(d, "NPas", ISKIND_ITEM, &it2), 0) << g;
        int32_t v = 0, v2 = 0;
        ASSERT_EQ(SVC(rqitemread)(it, "i", &v), 0);
        ASSERT_EQ(SVC(rqitemread)(it2, "i", &v2), 0);
        EXPECT_EQ(v, g);
        EXPECT_EQ(v2, -g);
        void *none = nullptr;
        for (const char *n : {"NPasss", "NPa", "npass", "By.1"})
            EXPECT_EQ(uint32_t(open(d, n, ISKIND_ITEM, &none)), ISST_NOTFOUND) << n;
        EXPECT_EQ(SVC(rqitemclose)(d, 1), 0);
    }
    void *none = nullptr;
    for (const char *n : {"By.0", "By.41", "By.", "by.1", "By.10 ", "NPass"})
        EXPECT_EQ(uint32_t(open(root, n, ISKIND_DIR, &none)), ISST_NOTFOUND) << n;
    EXPECT_EQ(SVC(rqitemclose)(root, 1), 0);
}

TEST_F(Items, AReadTakesAllItsValuesOrNone)
{
    sh::StoreWriter w("T.R");
    int32_t v[3] = {1, 2, 3};
    w.item(0, "A", sh::ItemBytes().ints(v, 3).b);
    write("r", w.bytes());
    void *root = nullptr, *a = nullptr;
    ASSERT_EQ(open_root("T.R", &root), 0);
    ASSERT_EQ(open(root, "A", ISKIND_ITEM, &a), 0);
    int32_t got[4] = {9, 9, 9, 9};
    struct Case {
        const char *fmt;
        int star;
        uint32_t want;
    } cases[] = {
        {"4i", 0, ISST_READ},       // past the end: nothing written
        {"*i", -1, ISST_READ},      // negative count
        {"3q", 0, ISST_READ},       // unknown letter
        {"99999999999999i", 0, ISST_READ},
    };
    for (const Case &c : cases) {
        int rc = c.star ? SVC(rqitemread)(a, c.fmt, c.star, got) : SVC(rqitemread)(a, c.fmt, got);
        EXPECT_EQ(uint32_t(rc), c.want) << c.fmt;
        EXPECT_EQ(got[0], 9) << c.fmt;
    }
    EXPECT_EQ(SVC(rqitemread)(a, "*i", 0, got), 0);  // a count of 0 reads nothing
    ASSERT_EQ(SVC(rqitemread)(a, "2ii", got, got + 2), 0);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[2], 3);
    EXPECT_EQ(SVC(rqitemclose)(root, 1), 0);
}

TEST_F(Items, AMissingStoreIsNotFoundAndBadNamesAreRefused)
{
    void *root = nullptr;
    EXPECT_EQ(uint32_t(open_root("T.NONE", &root)), ISST_NOTFOUND);
    EXPECT_EQ(uint32_t(open_root("NOLIB.M", &root)), ISST_NAME);
    EXPECT_EQ(uint32_t(open_root("T.../x", &root)), ISST_NAME);  // a member never names a path
    EXPECT_EQ(root, nullptr);
    char lib[8];
    EXPECT_EQ(SVC(rqdeflib)(lib), 0);
    EXPECT_EQ(std::string(lib, 8), "LOCAL   ");
}

// A failed open or read names the store file and the entry's path in
// rqmsgrc's text: a missing entry, a missing store, a read past the end.
TEST_F(Items, AFailedOpenOrReadNamesTheStoreAndTheEntry)
{
    ASSERT_TRUE(sample().save((dir_ / "m.kvstore").string(), nullptr));
    const std::string file = (dir_ / "m.kvstore").string();
    void *root = nullptr, *model = nullptr, *effects = nullptr, *none = nullptr, *zl = nullptr;
    ASSERT_EQ(open_root("T.M", &root), 0);
    ASSERT_EQ(open(root, "Model", ISKIND_DIR, &model), 0);
    ASSERT_EQ(open(model, "Effects", ISKIND_DIR, &effects), 0);
    auto said = [](uint32_t st) {
        const size_t from = sh::host().msgs.size();
        SVC(rqmsgrc)(0, int32_t(st));
        return sh::host().msgs.size() > from ? sh::host().msgs.back().text : std::string();
    };
    struct Case {
        const char *what;
        std::function<int()> call;
        uint32_t status;
        std::string text;  // what rqmsgrc's message ends with
    } cases[] = {
        {"an entry missing from a directory", [&] { return open(effects, "Sizes", ISKIND_ITEM, &none); }, ISST_NOTFOUND,
         file + ": no entry \"Sizes\" in \"Model/Effects\""},
        {"an entry missing from the top", [&] { return open(root, "ByVars", ISKIND_DIR, &none); }, ISST_NOTFOUND,
         file + ": no entry \"ByVars\" in the store's top directory"},
        {"a store that is not there", [&] { return open_root("T.GONE", &none); }, ISST_NOTFOUND,
         (dir_ / "gone.kvstore").string() + ": no such store file"},
        {"a read past the end", [&] {
             EXPECT_EQ(open(model, "ZLEVMOD", ISKIND_ITEM, &zl), 0);
             int32_t v[4];
             return SVC(rqitemread)(zl, "4i", v);
         }, ISST_READ, file + ": \"Model/ZLEVMOD\": read of 16 bytes with 13 left"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(uint32_t(c.call()), c.status);
        const std::string t = said(c.status);
        ASSERT_GE(t.size(), c.text.size()) << t;
        EXPECT_EQ(t.substr(t.size() - c.text.size()), c.text) << t;
        EXPECT_EQ(t.rfind("Host status 0x", 0), 0u) << t;
    }
    EXPECT_EQ(SVC(rqitemclose)(root, 1), 0);
}

// One damaged file per check of the layout: the open fails with
// ISST_BADSTORE and rqmsgrc's text names the file and the check.
TEST_F(Items, EachDamagedFileIsRefusedNamingItsCheck)
{
    const std::string good = sample().bytes();
    auto at = [](std::string b, size_t off, const void *p, size_t n) {
        std::memcpy(&b[off], p, n);
        return b;
    };
    auto ent = [](int k, int field) { return size_t(24 + 40 * k + field); };
    int32_t m1 = -1, big = 99, self = 2, zero = 0, one = 1;
    uint16_t v3 = 3, k9 = 9, k1 = 1, nl0 = 0;
    uint64_t huge = 1ull << 40;
    struct Case {
        const char *what;
        std::string bytes;
        const char *why;
    } cases[] = {
        {"truncated header", good.substr(0, 10), "shorter than the 16-byte file header"},
        {"truncated table", good.substr(0, 60), "runs past the end of the file"},
        {"wrong version", at(good, 6, &v3, 2), "format version 3, not 1 or 2"},
        {"truncated checksum", good.substr(0, 20), "shorter than the 24-byte file header of version 2"},
        {"unknown kind", at(good, ent(1, 0), &k9, 2), "entry 1: kind 9 is none of 1, 4, 16"},
        {"second root", at(good, ent(1, 0), &k1, 2), "entry 1: a second root"},
        {"empty name", at(good, ent(2, 2), &nl0, 2), "entry 2: name of 0 bytes (1 to 255)"},
        {"data out of range", at(good, ent(1, 32), &huge, 8), "entry 1: data outside the file"},
        {"child out of range", at(good, ent(0, 16), &big, 4), "entry 0: child or sibling index out of range"},
        {"item with children", at(good, ent(1, 16), &self, 4), "entry 1: an item with children"},
        {"cycle", at(good, ent(2, 16), &self, 4), "entry 2 reached twice (a cycle or a shared entry)"},
        {"unreached", at(good, ent(3, 20), &m1, 4), "entry 4 is not reached from the root"},
        {"directory with data", at(good, ent(2, 32), &one, 4), "entry 2: a directory with data"},
        {"root its own child", at(good, ent(0, 16), &zero, 4), "entry 0 reached twice"},
    };
    for (const Case &c : cases) {
        sh::reset();
        write("bad", c.bytes);
        void *root = nullptr;
        int rc = open_root("T.BAD", &root);
        EXPECT_EQ(uint32_t(rc), ISST_BADSTORE) << c.what;
        EXPECT_EQ(root, nullptr) << c.what;
        SVC(rqmsgrc)(0, rc);
        std::string text = sh::lastmsg();
        EXPECT_NE(text.find("bad.kvstore"), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << c.what << ": " << text;
    }
    // Two entries of one name in a directory.
    sh::StoreWriter w("T.D");
    w.item(0, "A", "");
    w.item(0, "A", "");
    write("dup", w.bytes());
    void *root = nullptr;
    EXPECT_EQ(uint32_t(open_root("T.DUP", &root)), ISST_BADSTORE);
    EXPECT_NE(sh::status_why(int32_t(ISST_BADSTORE)).find("given twice in one directory"), std::string::npos);
}

// Only a regular file is read as a store: a FIFO named as the member does
// not block the open, a folder is not read as a file of 2^63-1 bytes; both
// are damaged stores naming the file, and the dump says the same.
TEST_F(Items, AFifoOrAFolderIsNotAStore)
{
    ASSERT_EQ(::mkfifo((dir_ / "fifo.kvstore").c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder.kvstore");
    struct Case {
        const char *store, *file, *why;
    } cases[] = {
        {"T.FIFO", "fifo.kvstore", ": a FIFO, not a store file"},
        {"T.FOLDER", "folder.kvstore", ": a folder, not a store file"},
    };
    for (const Case &c : cases) {
        sh::reset();
        void *root = nullptr;
        int rc = open_root(c.store, &root);
        EXPECT_EQ(uint32_t(rc), ISST_BADSTORE) << c.store;
        EXPECT_EQ(root, nullptr);
        const std::string want = (dir_ / c.file).string() + c.why;
        EXPECT_EQ(sh::status_why(int32_t(ISST_BADSTORE)), want);
        std::string out, err;
        EXPECT_FALSE(sh::store_dump((dir_ / c.file).string(), &out, &err));
        EXPECT_EQ(err, want);
    }
}

namespace {
// A line "Key:   N kB" of /proc/self/status, in bytes (-1 when absent).
long long status_kb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
    return -1;
}
}  // namespace

// A sparse file of 1 GiB whose table claims 26,843,545 entries (as many as
// its size holds): the open is refused at the first entry it reads, and
// the memory it takes on the way (the peak resident size of a child that
// only opens it) is a constant, not the file's size nor the claimed
// entries' records.
TEST_F(Items, APeakOfMemoryThatFollowsWhatIsRead)
{
    const fs::path file = dir_ / "sparse.kvstore";
    const std::string head = sample().bytes().substr(0, 16);
    const uint64_t size = uint64_t(1) << 30;
    const uint32_t claimed = uint32_t((size - 16) / 40);
    {
        std::string h = head;
        std::memcpy(&h[8], &claimed, 4);
        std::ofstream(file, std::ios::binary) << h;
        fs::resize_file(file, size);
    }
    ASSERT_EQ(fs::file_size(file), size);
    const long long limit = 64ll << 20;
    fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const long long before = status_kb("VmRSS:");
        void *root = nullptr;
        const int rc = open_root("T.SPARSE", &root);
        const long long peak = status_kb("VmHWM:");
        const bool refused = uint32_t(rc) == ISST_BADSTORE &&
                             sh::status_why(int32_t(ISST_BADSTORE)).find("entry 0: kind 0 is none of 1, 4, 16") != std::string::npos;
        std::fprintf(stderr, "sparse store open: peak %lld bytes over %lld resident before\n", peak - before, before);
        ::_exit(before < 0 || peak < 0 ? 3 : !refused ? 2 : peak - before > limit ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: peak over 64 MiB; 2: not refused at entry 0; 3: no /proc/self/status";
    fs::remove(file);
}

// The checksum: one flipped bit anywhere in a written store makes it a
// damaged store naming the file (the dump still shows the tree, led by the
// line that says so; the fuzz target's mode reads it past the check); a
// store of format version 1 (no checksum, the table at 16) is still read.
TEST_F(Items, AFlippedBitIsADamagedStoreAndVersionOneIsStillRead)
{
    const std::string good = sample().bytes();
    const size_t at = good.find("PROC VELTA");
    ASSERT_NE(at, std::string::npos);
    std::string flipped = good;
    flipped[at + 3] = char(flipped[at + 3] ^ 0x10);
    write("flip", flipped);
    void *root = nullptr;
    EXPECT_EQ(uint32_t(open_root("T.FLIP", &root)), ISST_BADSTORE);
    const std::string why = sh::status_why(int32_t(ISST_BADSTORE));
    const std::string lead = (dir_ / "flip.kvstore").string() + ": damaged: its bytes give the checksum ";
    EXPECT_EQ(why.substr(0, lead.size()), lead);
    EXPECT_NE(why.find(" where the file holds "), std::string::npos) << why;
    std::string out, err;
    ASSERT_TRUE(sh::store_dump((dir_ / "flip.kvstore").string(), &out, &err)) << err;
    EXPECT_EQ(out.substr(0, out.find('\n')), why);
    EXPECT_NE(out.find("\"CreatedBy\" = \"PROS VELTA\""), std::string::npos) << out;  // the bytes as they are
    sh::store_skipsum(true);
    EXPECT_EQ(open_root("T.FLIP", &root), 0);
    EXPECT_EQ(SVC(rqitemclose)(root, 1), 0);
    sh::store_skipsum(false);

    // Version 1: the same entries without the 8 checksum bytes.
    std::string v1 = good.substr(0, 16) + good.substr(24);
    const uint16_t one = 1;
    std::memcpy(&v1[6], &one, 2);
    uint32_t n = 0;
    std::memcpy(&n, &v1[8], 4);
    for (uint32_t k = 0; k < n; ++k) {
        const size_t o = 16 + 40 * size_t(k);
        uint32_t noff;
        uint64_t doff;
        std::memcpy(&noff, &v1[o + 4], 4);
        std::memcpy(&doff, &v1[o + 24], 8);
        noff -= 8;
        doff -= 8;
        std::memcpy(&v1[o + 4], &noff, 4);
        std::memcpy(&v1[o + 24], &doff, 8);
    }
    write("old", v1);
    ASSERT_EQ(open_root("T.OLD", &root), 0);
    void *item = nullptr;
    ASSERT_EQ(open(root, "CreatedBy", ISKIND_ITEM, &item), 0);
    int32_t len = 0;
    char text[10];
    ASSERT_EQ(SVC(rqitemread)(item, "i10c", &len, text), 0);
    EXPECT_EQ(std::string(text, 10), "PROC VELTA");
    EXPECT_EQ(SVC(rqitemclose)(root, 1), 0);
    ASSERT_TRUE(sh::store_dump((dir_ / "old.kvstore").string(), &out, &err)) << err;
    EXPECT_EQ(out.substr(0, out.find('\n')), "T.M (store, header f0 0d 00 05 7a 6c, 5 entries)");
}

TEST_F(Items, TheDumpShowsTheTreeDecoded)
{
    ASSERT_TRUE(sample().save((dir_ / "m.kvstore").string(), nullptr));
    std::string out, err;
    ASSERT_TRUE(sh::store_dump((dir_ / "m.kvstore").string(), &out, &err)) << err;
    EXPECT_EQ(out.substr(0, out.find('\n')), "T.M (store, header f0 0d 00 05 7a 6c, 5 entries)");
    for (const char *line : {"\n  \"CreatedBy\" = \"PROC VELTA\"\n", "\n  \"Model\"/\n", "\n    \"Effects\"/\n",
                             "\n    \"ZLEVMOD\" = 7 "})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
}

}  // namespace
