// Counted-text helpers: comparison, fields, justification, searching, string
// blocks and integer fields. zcollcmp's national-language path runs against a
// fake host object whose family 4 slot 65 is a recording test function.
#include <gtest/gtest.h>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/ztext.h"

namespace {

std::string S(const char *p, size_t n) { return std::string(p, n); }

// ------------------------------------------------------------------ zblkcmp
TEST(ZText, BlkcmpTable)
{
    struct Case { const char *a; int la; const char *b; int lb; int want; };
    const Case cases[] = {
        {"AB", 2, "AB  ", 4, 0},     // trailing blanks do not count
        {"AB", 2, "ABC", 3, -3},     // first difference at position 2, a smaller
        {"AC", 2, "AB", 2, 2},       // position 1, a larger
        {"ABC", 3, "ABD", 3, -3},
        {"AB   X", 6, "AB", 2, 6},   // tail's first non-blank is above the blank
        {"A\x1f", 2, "A", 1, -2},    // tail byte below the blank: that text is smaller
        {"A", 1, "A\x1f", 2, 2},
        {"A", 1, "A  \x1f", 4, 4},
        {"\xe9", 1, "e", 1, 1},      // bytes are unsigned
        {"e", 1, "\xe9", 1, -1},
        {nullptr, 5, "   ", 3, 0},   // a null text is empty
        {nullptr, 0, "A", 1, -1},
        {"A", 1, nullptr, 0, 1},
        {"", 0, "", 0, 0},
        {"AB", -4, "", 0, 0},        // a negative length is empty
        {"ab", 2, "AB", 2, 1},       // plain bytes: no case folding
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        EXPECT_EQ(zblkcmp(c.a, c.la, c.b, c.lb), c.want) << "case " << i;
    }
}

// ------------------------------------------------------------------ fake host for zcollcmp
struct NlsCall { std::string a, b; int la, lb, extra; };
std::vector<NlsCall> g_nls;

int fake_nlsnamecmp(const char *a, int la, const char *b, int lb, int extra)
{
    g_nls.push_back({S(a, size_t(la)), S(b, size_t(lb)), la, lb, extra});
    return -77;
}

class ZColl : public ::testing::Test {
protected:
    RqHost host{};
    void **fams[512]{};
    void *fam4[66]{};
    uint8_t use[512]{};
    RqNlsInfo nls{};
    uint8_t nlsrec[0x50]{};
    uint8_t coll[256];
    RqHost *saved = nullptr;

    void SetUp() override
    {
        saved = zg_host;
        fam4[65] = reinterpret_cast<void *>(&fake_nlsnamecmp);
        fams[4] = fam4;
        host.famtable = fams;
        host.useflags = use;
        nls.rec = nlsrec;
        host.nls = &nls;
        // Case-insensitive collation: lower case onto upper case; 'x' onto the
        // blank and '_' below it, to show the tail is compared in collated values.
        for (int i = 0; i < 256; i++) coll[i] = uint8_t(i);
        for (int i = 'a'; i <= 'z'; i++) coll[i] = uint8_t(i - 32);
        coll['x'] = 32;
        coll['_'] = 1;
        host.colltab = coll;
        zg_host = &host;
        g_nls.clear();
    }
    void TearDown() override { zg_host = saved; }
};

TEST_F(ZColl, TranslatedTable)
{
    struct Case { const char *a; const char *b; int want; };
    const Case cases[] = {
        {"abc", "ABC", 0},
        {"abc", "ABD", -3},
        {"Abd", "ABC", 3},
        {"Ab", "AB  ", 0},
        {"AB", "ABx", 0},        // collated 'x' is the blank value 32
        {"AB_", "AB", -3},       // collated '_' (1) is below the blank
        {"AB", "AB_", 3},
        {"AB", "ABc", -3},
        {"", "", 0},
        {"a\xe9", "A\x65", 2},   // unsigned: 0xe9 above 'E' (0x45 after folding 'e')
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        EXPECT_EQ(zcollcmp(c.a, int(strlen(c.a)), c.b, int(strlen(c.b)), 0), c.want) << "case " << i;
    }
    EXPECT_TRUE(g_nls.empty());
    EXPECT_EQ(use[4], 0) << "the national-language service must not be called with the flag off";
}

TEST_F(ZColl, NationalLanguageFlag)
{
    nlsrec[0x48] = 1;
    EXPECT_EQ(zcollcmp("abc", 3, "ABD ", 4, 9), -77);
    ASSERT_EQ(g_nls.size(), 1u);
    EXPECT_EQ(g_nls[0].a, "abc");
    EXPECT_EQ(g_nls[0].la, 3);
    EXPECT_EQ(g_nls[0].b, "ABD ");
    EXPECT_EQ(g_nls[0].lb, 4);
    EXPECT_EQ(g_nls[0].extra, 9);
    EXPECT_EQ(use[4], 1);
}

TEST_F(ZColl, NoCollationTableComparesBytes)
{
    host.colltab = nullptr;
    EXPECT_EQ(zcollcmp("ab", 2, "AB", 2, 0), 1);
    EXPECT_EQ(zcollcmp("AB", 2, "AB ", 3, 0), 0);
}

// ------------------------------------------------------------------ zkeycmp
struct KeyRec { char pad[8]; union { char s[8]; int32_t i; double d; }; };

KeyRec krs(const char *s, size_t n)
{
    KeyRec r{};
    memcpy(r.s, s, n);
    return r;
}
KeyRec kri(int32_t v) { KeyRec r{}; r.i = v; return r; }
KeyRec krbits(uint64_t u) { KeyRec r{}; memcpy(&r.d, &u, 8); return r; }
KeyRec krd(double d) { KeyRec r{}; r.d = d; return r; }
// A missing value whose complement byte (bits 40-47 inverted) is c.
KeyRec krmiss(int c) { return krbits(0xFFFF000000000000ull | (uint64_t(~c & 0xff) << 40)); }

TEST(ZText, KeycmpStrings)
{
    struct Case { KeyRec a, b; int len; int want; };
    const Case cases[] = {
        {krs("abc\0x", 5), krs("abc\0y", 5), 5, 0},  // the NUL ends the comparison
        {krs("abd", 3), krs("abc", 3), 8, 1},
        {krs("ab", 2), krs("abc", 3), 8, -1},
        {krs("abX", 3), krs("abY", 3), 2, 0},        // at most the key length
        {krs("\xe9", 1), krs("a", 1), 8, 1},         // unsigned bytes
        {krs("", 0), krs("", 0), 8, 0},
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(zkeycmp(&cases[i].a, &cases[i].b, cases[i].len, 8), cases[i].want) << "case " << i;
}

TEST(ZText, KeycmpInts)
{
    struct Case { int32_t a, b; int want; };
    const Case cases[] = {{-5, 3, -1}, {3, -5, 1}, {7, 7, 0}, {INT_MIN, INT_MAX, -1}, {INT_MAX, INT_MIN, 1}};
    for (size_t i = 0; i < std::size(cases); i++) {
        KeyRec a = kri(cases[i].a), b = kri(cases[i].b);
        EXPECT_EQ(zkeycmp(&a, &b, 0, 8), cases[i].want) << "case " << i;
    }
}

TEST(ZText, KeycmpMissingOrder)
{
    const KeyRec M = krbits(RQ_MISSING_BITS);   // the module's own: complement byte 46, rank 2
    const KeyRec M46 = krmiss(46);
    ASSERT_EQ(memcmp(&M, &M46, sizeof M), 0);
    struct Case { KeyRec a, b; int want; };
    const Case cases[] = {
        {M, krd(0.0), -1},            // a number is larger than every missing value
        {krd(-1e300), M, 1},
        {M, krmiss(45), 1},           // rank 2 after rank 1
        {krmiss(45), M, -1},
        {krmiss(65), M, 1},           // c = 65: rank 3
        {krmiss(90), krmiss(65), 1},  // ranks 28 and 3
        {krmiss(47), krmiss(45), -1}, // c = 47: rank -15, before rank 1
        {M, M, 0},
        {krmiss(65), krmiss(65), 0},
        {krd(1.0), krd(2.0), -1},
        {krd(2.0), krd(1.0), 1},
        {krd(-0.0), krd(0.0), 0},
        {krmiss(62), krd(5.0), 0},    // a first operand with c = 62 counts as a number
        {krmiss(62), M, 1},
        {krmiss(62), krmiss(62), 1},  // ... and is larger than a second one with c = 62
        {M, krmiss(62), -1},          // a second operand with c = 62 is above a missing first one
        {krmiss(45), krmiss(62), -1},
        {krd(5.0), krmiss(62), 1},    // a number is above every missing value
        {krbits(0x7FF0000000000000ull), krd(1.0), -1},  // +inf has all exponent bits: missing (c 255)
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(zkeycmp(&cases[i].a, &cases[i].b, -1, 8), cases[i].want) << "case " << i;
}

// ------------------------------------------------------------------ fields
TEST(ZText, Lentrim)
{
    struct Case { const char *s; int len; int want; };
    const Case cases[] = {{"AB  ", 4, 2}, {"   ", 3, 0}, {nullptr, 5, 0}, {"A B", 3, 3},
                          {"AB", 0, 0},   {"\tA ", 3, 2}, {"AB", -1, 0}};
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(zlentrim(cases[i].s, cases[i].len), cases[i].want) << "case " << i;
}

TEST(ZText, Cpyfld)
{
    struct Case { const char *s; int len; int width; const char *want; int nwant; int ret; };
    // want: the first nwant bytes of the 8-byte field (prefilled with '#').
    const Case cases[] = {
        {"ABC", 3, 5, "ABC  ###", 8, 3},
        {"ABCDEF", 6, 4, "ABCD####", 8, 4},
        {nullptr, 0, 3, "   #####", 8, 0},
        {"ABC", 3, 0, "########", 8, 0},
        {"ABC", 3, -3, "AB\0#####", 8, 2},   // a buffer of 3: two bytes and the NUL
        {"AB", 2, -5, "AB\0#####", 8, 2},    // no padding in the buffer form
        {nullptr, 0, -4, "\0#######", 8, 0},
        {"ABC", 3, -1, "\0#######", 8, 0},
        {"A\0C", 3, 4, "A\0C ####", 8, 3},  // counted: an inner NUL is copied
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        char f[8];
        memset(f, '#', 8);
        EXPECT_EQ(zcpyfld(cases[i].s, cases[i].len, f, cases[i].width), cases[i].ret) << "case " << i;
        EXPECT_EQ(S(f, 8), S(cases[i].want, size_t(cases[i].nwant))) << "case " << i;
    }
}

TEST(ZText, Cpypad)
{
    struct Case { const char *s; int len; int width; const char *want; };
    const Case cases[] = {
        {"ABC", 3, 5, "ABC  ###"}, {"ABC", 0, 3, "   #####"}, {"ABCDE", 5, 3, "ABC#####"},
        {nullptr, 4, 2, "  ######"}, {"AB", 2, 0, "########"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        char f[8];
        memset(f, '#', 8);
        zcpypad(cases[i].s, cases[i].len, f, cases[i].width);
        EXPECT_EQ(S(f, 8), std::string(cases[i].want)) << "case " << i;
    }
}

TEST(ZText, Justify)
{
    struct Case { const char *in; int mode; const char *out; int trim, start; };
    const Case cases[] = {
        {"AB    ", 'C', "  AB  ", 2, 2},   // (6 - 2) / 2 blanks on the left
        {"AB    ", 'R', "    AB", 2, 4},
        {"  AB  ", 'r', "    AB", 2, 4},
        {" A B  ", 'L', "A B   ", 3, 0},
        {"    AB", 'l', "AB    ", 2, 0},
        {" AB   ", 'x', " AB   ", 2, 1},   // other modes leave the text where it is
        {"      ", 'C', "      ", 0, 0},
        {"ABC   ", 'c', " ABC  ", 3, 1},   // floor((6 - 3) / 2)
        {"  ABC", 'C', " ABC ", 3, 1},
        {"ABCDEF", 'C', "ABCDEF", 6, 0},
        {"", 'C', "", 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string f = cases[i].in;
        int n = -1, at = -1;
        zjustify(f.data(), int(f.size()), cases[i].mode, &n, &at);
        EXPECT_EQ(f, cases[i].out) << "case " << i;
        EXPECT_EQ(n, cases[i].trim) << "case " << i;
        EXPECT_EQ(at, cases[i].start) << "case " << i;
        std::string g = cases[i].in;
        EXPECT_EQ(zjustlen(g.data(), int(g.size()), cases[i].mode), cases[i].trim) << "case " << i;
        EXPECT_EQ(g, cases[i].out) << "case " << i;
    }
}

// ------------------------------------------------------------------ searching
TEST(ZText, Chrpos)
{
    struct Case { const char *buf; int len; int ch; int want; };
    const Case cases[] = {{"ABCA", 4, 'A', 0}, {"ABCA", 4, 'C', 2}, {"ABCA", 4, 'Z', -1}, {nullptr, 4, 'A', -1},
                          {"ABCA", 0, 'A', -1}, {"ABCA", 2, 'C', -1}, {"A\xe9", 2, 0xe9, 1},
                          {"A\xe9", 2, char(0xe9), 1}, {"A\0B", 3, 0, 1}};
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(zchrpos(cases[i].buf, cases[i].len, cases[i].ch), cases[i].want) << "case " << i;
}

TEST(ZText, Spnpos)
{
    struct Case { const char *s; int len; const char *set; int setlen; int want; };
    const Case cases[] = {{"  AB", 4, " ", 1, 2},   {"   ", 3, " ", 1, -1}, {"", 0, " ", 1, -1},
                          {"AB", 2, "", 0, 0},      {"abcx", 4, "cba", 3, 3}, {nullptr, 3, "a", 1, -1},
                          {"\xe9\xe9z", 3, "\xe9", 1, 2}};
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(zspnpos(cases[i].s, cases[i].len, cases[i].set, cases[i].setlen), cases[i].want)
            << "case " << i;
}

TEST(ZText, Allbyte)
{
    struct Case { int ch; const char *buf; int len; int want; };
    const Case cases[] = {{' ', "   ", 3, 1}, {' ', " x ", 3, 0}, {' ', "", 0, 1},
                          {0xff, "\xff\xff", 2, 1}, {'A', "AAB", 2, 1}, {'A', "AAB", 3, 0}};
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(zallbyte(cases[i].ch, cases[i].buf, cases[i].len), cases[i].want) << "case " << i;
}

TEST(ZText, Wcslen)
{
    EXPECT_EQ(zwcslen(u"rqeavl"), 6);
    EXPECT_EQ(zwcslen(u""), 0);
    EXPECT_EQ(zwcslen(nullptr), 0);
    const char16_t wide[] = {0xd801, 0xdc37, 0x00e9, 0};  // units, not characters
    EXPECT_EQ(zwcslen(wide), 3);
}

// ------------------------------------------------------------------ string blocks
// Lays out one block: header, then each string as a length byte and its bytes.
void putblock(uint8_t *buf, ZStrBlock *next, int last, const std::vector<std::string> &strs)
{
    ZStrBlock h{};
    h.next = next;
    h.last = last;
    memcpy(buf, &h, sizeof h);
    uint8_t *p = buf + ZSTRBLOCK_DATA;
    for (const std::string &s : strs) {
        *p++ = uint8_t(s.size());
        memcpy(p, s.data(), s.size());
        p += s.size();
    }
}

TEST(ZText, Strnth)
{
    alignas(8) uint8_t b1[128] = {}, b2[128] = {};
    putblock(b2, nullptr, 4, {"DEF", "G"});
    putblock(b1, reinterpret_cast<ZStrBlock *>(b2), 2, {"A", "BC", ""});
    const ZStrBlock *chain = reinterpret_cast<const ZStrBlock *>(b1);
    struct Case { int idx; int rc; const char *want; };
    const Case cases[] = {{0, 0, "A"}, {1, 0, "BC"}, {2, 0, ""}, {3, 0, "DEF"}, {4, 0, "G"},
                          {5, 1, nullptr}, {-1, 1, nullptr}};
    for (size_t i = 0; i < std::size(cases); i++) {
        const char *t = "junk";
        int n = -9;
        EXPECT_EQ(zstrnth(chain, cases[i].idx, &t, &n), cases[i].rc) << "case " << i;
        if (cases[i].want) {
            EXPECT_EQ(S(t, size_t(n)), cases[i].want) << "case " << i;
        } else {
            EXPECT_EQ(t, nullptr) << "case " << i;
            EXPECT_EQ(n, 0) << "case " << i;
        }
    }
    const char *t;
    int n;
    EXPECT_EQ(zstrnth(nullptr, 0, &t, &n), 1);
}

// ------------------------------------------------------------------ zitoaf
TEST(ZText, Itoaf)
{
    struct Case { int v; int width; const char *want; uint32_t rc; };
    const Case cases[] = {
        {-12, 3, "-12", 0},
        {-12, 2, "**", ZITOAF_NOFIT},
        {5, 4, "   5", 0},
        {0, 1, "0", 0},
        {-1, 1, "*", ZITOAF_NOFIT},
        {10, 1, "*", ZITOAF_NOFIT},
        {-7, 5, "   -7", 0},
        {INT_MAX, 10, "2147483647", 0},
        {INT_MAX, 12, "  2147483647", 0},
        {INT_MIN, 11, "-2147483648", 0},   // needs 64-bit negation
        {INT_MIN, 10, "**********", ZITOAF_NOFIT},
        {INT_MIN, 12, " -2147483648", 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        char f[16];
        memset(f, '#', sizeof f);
        EXPECT_EQ(zitoaf(cases[i].v, f, cases[i].width), cases[i].rc) << "case " << i;
        EXPECT_EQ(S(f, size_t(cases[i].width)), cases[i].want) << "case " << i;
        EXPECT_EQ(f[cases[i].width], '#') << "case " << i << ": wrote past the field";
    }
    EXPECT_EQ(ZITOAF_NOFIT, 0x8000200du);
    char f[2] = {'#', '#'};
    EXPECT_EQ(zitoaf(3, f, 0), ZITOAF_NOFIT);
    EXPECT_EQ(f[0], '#');
}

}  // namespace
