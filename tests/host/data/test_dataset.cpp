// The stand-in host's data sets: CSV loading and its errors, descriptors,
// the one value formatter, the reader protocol as the module drives it,
// record maps, variable lookup, and the keyed trees of family 10.
#include "tests/kvtest.h"
#include "tests/kvseed.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "design/levels/zlevpass.h"
#include "abi/rqbind.h"
#include "base/ztree.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"


namespace {

// Fixture directory built from the source-tree macro, so the CSV files are found wherever the
// tests run; the trailing slash lets a file name be appended directly.
const std::string kData = std::string(KV_SOURCE_DIR) + "/tests/data/";

// Builds the host's missing value from RQ_MISSING_BITS; memcpy keeps the exact bit pattern, which
// a numeric cast would not.
double missing()
{
    double x;
    uint64_t b = RQ_MISSING_BITS;
    std::memcpy(&x, &b, 8);
    return x;
}
// Exposes the 64-bit pattern of a double, so checks on missing values and exact read-back compare
// bits; == would treat 0.0 and -0.0 as equal and never matches a NaN.
uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

// Each test gets a fresh handshake, a host reset and basic.csv loaded; a failed ASSERT in SetUp
// stops the test body from running, and TearDown frees the set.
class Data : public ::testing::Test {
protected:
    sh::DataSet *ds = nullptr;
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        // Reset comes before the load, so the host state checked later (statuses, use flags,
        // failing services) starts from this test.
        std::string err;
        ds = sh::dataset_load(kData + "basic.csv", &err);
        ASSERT_NE(ds, nullptr) << err;
    }
    void TearDown() override { sh::dataset_free(ds); }
    // The opaque handle the rq* services take; tests also cast it to RqReader, because the handle
    // is the reader.
    void *h() { return sh::dataset_handle(ds); }
};

// ------------------------------------------------------------------ loading
TEST_F(Data, DescriptorsFollowTheHeader)
{
    // Five columns and three data rows; the set's name is the file name without directory or
    // extension.
    EXPECT_EQ(ds->nvars, 5);
    EXPECT_EQ(ds->nobs, 3);
    EXPECT_EQ(ds->name, "basic");
    // A number without a format stores 8 and displays 12; a text's storage is its longest value
    // unless the header declares a width; a W.D format makes the display length W.
    struct Want {
        const char *name, *label;
        int type, storlen, displen, fmtw, fmtd;
    } want[] = {
        {"id", "", 1, 8, 12, 0, 0},
        {"name", "Patient name", 2, 7, 7, 0, 0},  // longest value "bob, jr"
        {"dose", "Dose (mg)", 1, 8, 6, 6, 2},
        {"grp", "", 2, 4, 4, 4, 0},               // declared width
        {"t", "", 1, 8, 12, 0, 0},
    };
    // Variable numbers run from 1 to nvars; 0 and nvars+1 give null, as checked after the loop.
    for (int v = 1; v <= 5; ++v) {
        const Want &w = want[v - 1];
        RqVarDesc *d = sh::dataset_var(ds, v);
        ASSERT_NE(d, nullptr) << v;
        EXPECT_EQ(std::string(d->name, size_t(d->namelen)), w.name) << v;
        EXPECT_EQ(std::string(d->label, size_t(d->labellen)), w.label) << v;
        EXPECT_EQ(d->type, w.type) << v;
        EXPECT_EQ(d->storlen, w.storlen) << v;
        EXPECT_EQ(d->displen, w.displen) << v;
        // dispw carries the same value as displen for every column here.
        EXPECT_EQ(d->dispw, w.displen) << v;
        EXPECT_EQ(d->fmtw, w.fmtw) << v;
        EXPECT_EQ(d->fmtd, w.fmtd) << v;
        EXPECT_EQ(d->varnum, v) << v;
        EXPECT_EQ(d->fmtnamelen, 0) << v;
        // No column has a format name, yet each fmtname pointer is set with length 0.
        ASSERT_NE(d->fmtname, nullptr) << v;
    }
    EXPECT_EQ(sh::dataset_var(ds, 0), nullptr);
    EXPECT_EQ(sh::dataset_var(ds, 6), nullptr);
}

TEST_F(Data, ValuesMissingAndPadding)
{
    // Rows are 0-based and variables 1-based: row 0, variable 3 is the first dose, 1.5.
    EXPECT_EQ(sh::dataset_num(ds, 0, 3), 1.5);
    EXPECT_EQ(bits(sh::dataset_num(ds, 1, 3)), RQ_MISSING_BITS) << "\".\" is missing";
    EXPECT_EQ(bits(sh::dataset_num(ds, 1, 5)), RQ_MISSING_BITS) << "an empty cell is missing";
    EXPECT_EQ(sh::dataset_num(ds, 2, 5), 7.5);
    // Texts come back blank-padded to their storage length, 7 for name; an empty text cell is all
    // blanks, not missing.
    EXPECT_EQ(sh::dataset_chr(ds, 0, 2), "ann    ");
    EXPECT_EQ(sh::dataset_chr(ds, 1, 2), "bob, jr");
    EXPECT_EQ(sh::dataset_chr(ds, 2, 2), "       ");
    EXPECT_EQ(sh::dataset_chr(ds, 1, 4), "bb  ");
}

TEST(DataLoad, MalformedFilesLoadNothingAndNameTheLine)
{
    // Each want is a prefix of the message, so rfind(want, 0) == 0 checks the start; lines count
    // from the header as 1, blank lines count, and a quoted line break moves the count on.
    struct Case {
        const char *text, *want;
    } cases[] = {
        {"a,b\n1,2\n3\n", "t:3: ragged row: 1 fields, the header has 2"},
        {"a,b\n1,2\n3,4,5\n", "t:3: ragged row: more than 2 fields, the header has 2"},
        {"a,b\n1,x\n2\n", "t:3: ragged row: 1 fields, the header has 2"},  // after a text value too
        {"a,b,c$:1\n1,x,y\n2,3,zz\n", "t:3: value of c longer than its width 1"},
        {"a,b#\n1,x\n", "t:2: unreadable number \"x\" in numeric column b: write the column as b$ for text, or leave missing values empty or NA"},
        {"a,b#\n1,inf\n", "t:2: infinite value \"inf\" in numeric column b: a number must be finite"},
        {"a,b#\n1,-Infinity\n", "t:2: infinite value \"-Infinity\""},
        {"a,b\n1,2\n2,-Inf\n3,Inf\n", "t:3: infinite value \"-Inf\" in numeric column b"},  // the first, at the end
        {"a.b,a.B\n1,2\n", "t:1: duplicate column name \"a.B\""},
        {"a,b#\n1,0x1p3\n", "t:2: unreadable number \"0x1p3\""},
        {"a,b#\n1,1e5x\n", "t:2: unreadable number \"1e5x\""},
        {"a,b#\n1, 2 3\n", "t:2: unreadable number \"2 3\""},
        {"a,b\n1,1e999\n", "t:2: unreadable number \"1e999\""},
        {"a,b#\n1,2\n\n3,1..2\n", "t:4: unreadable number \"1..2\""},  // a blank line still counts
        {"a,A$\n1,2\n", "t:1: duplicate column name \"A\""},
        {"a,,b\n", "t:1: empty column name"},
        {"a,b:x\n", "t:1: bad format \"x\" of column b"},
        {"a,b:3.5\n", "t:1: bad format \"3.5\""},
        {"a,b$:2\n1,abc\n", "t:2: value of b longer than its width 2"},
        {"a,b$\n1,\"open\n2,3\n", "t:2: bad quoting"},
        {"a,b$\n1,\"x\"y\n", "t:2: bad quoting"},
        {"a,b$\n1,\"two\nlines\"\n2,3,4\n", "t:4: ragged row"},  // a quoted line break moves the count on
        {"", "t:1: no header row"},
        {"1a\n", "t:1: bad column name \"1a\""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string err;
        sh::DataSet *d = sh::dataset_parse(cases[i].text, "t", &err);
        EXPECT_EQ(d, nullptr) << "case " << i;
        // Frees a set that was wrongly accepted, so one failing case does not leak into the next.
        if (d) sh::dataset_free(d);
        EXPECT_EQ(err.rfind(cases[i].want, 0), 0u) << "case " << i << ": " << err;
    }
    std::string err;
    EXPECT_EQ(sh::dataset_load(kData + "no-such-file.csv", &err), nullptr);
    // A missing file is reported with the path and the system's error text.
    EXPECT_NE(err.find("cannot open " + kData + "no-such-file.csv: No such file or directory"), std::string::npos) << err;
}

// As R writes them: NaN is missing (any case, as from_chars reads it), an
// infinite value in a column of text is one of its values, and a dot in a
// name is read as _, kept apart from a column of that name (a_b_1).
TEST(DataLoad, RNamesNaNAndInfinity)
{
    std::string err;
    // Column x holds NaN and nan, so it stays numeric with missing values; column t mixes Inf with
    // abc, so it becomes text.
    sh::DataSet *d = sh::dataset_parse("x,in.sub,a_b,a.b,t\nNaN,1,2,3,Inf\nnan,4,5,6,abc\n1.5,7,8,9,-Inf\n", "r", &err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(sh::dataset_var(d, 1)->type, 1);
    EXPECT_EQ(bits(sh::dataset_num(d, 0, 1)), RQ_MISSING_BITS);
    EXPECT_EQ(bits(sh::dataset_num(d, 1, 1)), RQ_MISSING_BITS);
    EXPECT_EQ(sh::dataset_num(d, 2, 1), 1.5);
    // Lookup knows only the name a dotted column was read as; the dotted spelling gives 0.
    EXPECT_EQ(sh::dataset_varnum(d, "in_sub"), 2);
    EXPECT_EQ(sh::dataset_varnum(d, "in.sub"), 0);
    EXPECT_EQ(sh::dataset_varnum(d, "a_b"), 3);
    EXPECT_EQ(sh::dataset_varnum(d, "a_b_1"), 4);
    // dataset_readas maps a spelling from the file to its new name, ignoring case ("A.B" to
    // a_b_1), and gives empty for a name the data already uses.
    EXPECT_EQ(sh::dataset_readas(d, "in.sub"), "in_sub");
    EXPECT_EQ(sh::dataset_readas(d, "A.B"), "a_b_1");
    EXPECT_EQ(sh::dataset_readas(d, "in_sub"), "") << "a name of the data";
    EXPECT_EQ(sh::dataset_var(d, 5)->type, 2) << "Inf among texts is a text";
    EXPECT_EQ(sh::dataset_chr(d, 0, 5), "Inf ");
    // Two notes are made; only the first, about the renamed columns, is checked here.
    ASSERT_EQ(d->notes.size(), 2u);
    EXPECT_EQ(d->notes[0], "the names with a dot are read with _ in its place, as a job names them: "
                           "in.sub as in_sub, a.b as a_b_1 (a_b is another column's name)");
    sh::dataset_free(d);
}

TEST(DataLoad, QuotedLineBreakIsPartOfTheValue)
{
    std::string err;
    // The quoted value keeps its newline, so column s stores 3 bytes and "c" is padded to "c  ".
    sh::DataSet *d = sh::dataset_parse("k,s$\n1,\"a\nb\"\n2,c\n", "q", &err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(d->nobs, 2);
    EXPECT_EQ(sh::dataset_chr(d, 0, 2), "a\nb");
    EXPECT_EQ(sh::dataset_chr(d, 1, 2), "c  ");
    sh::dataset_free(d);
}

// ------------------------------------------------------------------ the streaming reader
// A byte-order mark is passed over; "+" and subnormal values are numbers;
// every number reads back exactly; a header name that breaks the rule says
// the rule.
TEST(DataLoad, NumbersReadBackExactly)
{
    // Seeded from the test's name through kvseed, so a failing run can be repeated.
    std::mt19937_64 g(kvseed("DataLoad.NumbersReadBackExactly"));
    std::uniform_int_distribution<uint64_t> any;
    // The header starts with a UTF-8 byte-order mark, which the reader must pass over.
    std::string text = "\xEF\xBB\xBFx,y\n";
    std::vector<double> want;
    for (int i = 0; i < 2000; ++i) {
        double x;
        // Random bit patterns, redrawn until finite, cover every sign and exponent range,
        // subnormals included.
        do {
            uint64_t b = any(g);
            std::memcpy(&x, &b, 8);
        } while (!std::isfinite(x));
        char c[40];
        // %.17g gives enough significant digits to round-trip any double, so exact bit equality is
        // the right check.
        std::snprintf(c, sizeof c, "%.17g", x);
        text += c;
        // Odd rows give y with a leading "+", even rows the smallest positive subnormal double.
        text += i % 2 ? ",+1.5\n" : ",4.9e-324\n";
        want.push_back(x);
    }
    std::string err;
    sh::DataSet *d = sh::dataset_parse(text, "r", &err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(d->names[0], "x") << "the byte-order mark is not part of the first name";
    ASSERT_EQ(d->nobs, 2000);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(bits(sh::dataset_num(d, i, 1)), bits(want[size_t(i)])) << i;
        EXPECT_EQ(sh::dataset_num(d, i, 2), i % 2 ? 1.5 : 4.9406564584124654e-324);
    }
    sh::dataset_free(d);
    // A blank inside a header name breaks the name rule; the message states the rule.
    EXPECT_EQ(sh::dataset_parse("a,b c\n1,2\n", "t", &err), nullptr);
    EXPECT_EQ(err, "t:1: bad column name \"b c\": a name starts with a letter or _, goes on with letters, digits "
                   "or _, and has at most 32 characters");
}

// A field longer than 1 MiB, a header without end and an endless file are
// refused with file:line, without reading on.
TEST(DataLoad, EndlessInputIsRefused)
{
    std::string err;
    std::string big = "a,b$\n1,x\n2,";
    big.append((1 << 20) + 10, 'y');
    big += '\n';
    EXPECT_EQ(sh::dataset_parse(big, "t", &err), nullptr);
    EXPECT_EQ(err, "t:3: field longer than 1 MiB");
    std::string wide;
    // 200000 names of at least six bytes each, with no newline, pass 1 MiB before the header row
    // ends.
    for (int i = 0; i < 200000; ++i) {
        wide += "name";
        wide += std::to_string(i);
        wide += ',';
    }
    EXPECT_EQ(sh::dataset_parse(wide, "t", &err), nullptr);
    EXPECT_EQ(err, "t:1: header row longer than 1 MiB");
    std::string endless = "a,b\n";
    endless.append(3000000, '1');
    EXPECT_EQ(sh::dataset_parse(endless, "t", &err), nullptr);
    EXPECT_EQ(err, "t:2: field longer than 1 MiB");
    EXPECT_EQ(sh::dataset_load("/dev/zero", &err), nullptr);
    EXPECT_EQ(err, "/dev/zero:1: field longer than 1 MiB");
    // Opening a directory fails with the system's message rather than reading as an empty file.
    EXPECT_EQ(sh::dataset_load(kData, &err), nullptr);
    EXPECT_EQ(err, "cannot open " + kData + ": Is a directory");
}

// Files larger than the read buffer: rows cut across buffers, a quoted line
// break across a buffer boundary, character values kept in one block.
TEST(DataLoad, RowsAcrossTheReadBuffer)
{
    std::string text = "i,s$,q$\n";
    // The text is far larger than one read, so rows and quoted breaks fall at many offsets in the
    // file.
    const int n = 150000;  // about 6 MB
    for (int i = 0; i < n; ++i) {
        text += std::to_string(i);
        text += ",v";
        text += std::to_string(i % 97);
        text += '-';
        // s is "v", then i % 97, "-" and i % 13 z's; the longest, "v96-" plus 12 z's, is 16 bytes
        // and sets the storage length checked below.
        text.append(size_t(i % 13), 'z');
        // Rows with i % 1000 == 999 hold a quoted two-line value, 150 rows in all, each adding one
        // line to the count.
        text += i % 1000 == 999 ? ",\"two\nlines\"\n" : ",one\n";
    }
    // The process id in the name keeps concurrent runs from sharing a file.
    std::string path = ::testing::TempDir() + "/kv_rows_" + std::to_string(::getpid()) + ".csv";
    {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string err;
    sh::DataSet *d = sh::dataset_load(path, &err);
    // The file is removed before the assert, so a failed load leaves nothing behind.
    std::remove(path.c_str());
    ASSERT_NE(d, nullptr) << err;
    ASSERT_EQ(d->nobs, n);
    EXPECT_EQ(d->vars[1].storlen, 16) << "v96-zzzzzzzzzzzz";
    // Samples take the first and last rows and rows well into the file.
    for (int i : {0, 1, 999, 4096, 77777, n - 1}) {
        EXPECT_EQ(sh::dataset_num(d, i, 1), double(i));
        std::string s = "v";
        s += std::to_string(i % 97);
        s += '-';
        s.append(size_t(i % 13), 'z');
        EXPECT_EQ(sh::dataset_chr(d, i, 2), s + std::string(16 - s.size(), ' '));
        // q is padded to 9, the length of "two\nlines"; the rows that hold it have no padding.
        EXPECT_EQ(sh::dataset_chr(d, i, 3), i % 1000 == 999 ? "two\nlines" : "one      ");
    }
    sh::dataset_free(d);
    // What goes wrong at the end of such a file names its line (the header,
    // n rows, and a second line for each quoted line break).
    const std::string last = std::to_string(1 + n + n / 1000 + 1);
    // A non-number in column i turns the column into text with a note, not an error; the extra row
    // is kept as observation n.
    d = sh::dataset_parse(text + "oops,w,one\n", "t", &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_EQ(d->notes.size(), 1u);
    EXPECT_EQ(d->notes[0], "column i is read as character: \"oops\" (line " + last +
                               ") is not a number (NA and empty values are missing)");
    // Only the first four bytes are compared, since the rest is padding to the column's storage
    // length.
    EXPECT_EQ(sh::dataset_chr(d, n, 1).substr(0, 4), "oops");
    sh::dataset_free(d);
    // A row with two fields is refused, and the message names the same last line.
    EXPECT_EQ(sh::dataset_parse(text + "1,w\n", "t", &err), nullptr);
    EXPECT_EQ(err, "t:" + last + ": ragged row: 2 fields, the header has 3");
    // A character after the closing quote is bad quoting on that line.
    EXPECT_EQ(sh::dataset_parse(text + "1,w,\"x\"y\n", "t", &err), nullptr);
    EXPECT_EQ(err.rfind("t:" + last + ": bad quoting", 0), 0u) << err;
}

// ------------------------------------------------------------------ formatting
TEST(DataFormat, OneRoutineForEveryCaller)
{
    // Zeroed descriptors: best has no format width, so the best form in 12 characters applies; f62
    // is 6.2, f51 is 5.1, f52 is 5.2, and chr is a text of 5 bytes.
    RqVarDesc best{}, f62{}, f51{}, f52{}, chr{};
    best.type = f62.type = f51.type = f52.type = 1;
    f62.fmtw = 6; f62.fmtd = 2;
    f51.fmtw = 5; f51.fmtd = 1;
    f52.fmtw = 5; f52.fmtd = 2;
    chr.type = 2; chr.storlen = 5;
    struct Case {
        const RqVarDesc *d;
        double x;
        const char *want;
    } cases[] = {
        {&best, 1, "1"},
        {&best, 0.1, "0.1"},
        {&best, -0.0, "0"},
        {&best, 1.0 / 3, "0.3333333333"},          // 12 characters, the widest %.Pg that fits
        {&best, -2.0 / 3, "-0.666666667"},
        {&best, 1e20, "1e+20"},
        {&best, 123456789012345.0, "1.234568e+14"},
        {&best, 1234567.25, "1234567.25"},
        {&best, missing(), "."},
        {&f62, 1.5, "1.50"},
        {&f62, 3.14159, "3.14"},
        {&f62, 2.675, "2.67"},                     // the double below 2.675 rounds down
        {&f62, 12345.678, "12346"},                // decimals dropped until it fits
        {&f62, -0.001, "0.00"},                    // no negative zero
        {&f51, 1e12, "1e+12"},                     // best-width form in the format width
        {&f52, 123456.0, "1e+05"},                 // no fixed form fits in 5
        {&f52, missing(), "."},
    };
    // The string overload gives the bare text; the buffer overload fills exactly 14 bytes,
    // blank-padded on the right.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(sh::format_value(cases[i].d, cases[i].x), cases[i].want) << "case " << i;
        char buf[16];
        sh::format_value(cases[i].d, &cases[i].x, 14, buf);
        std::string want = cases[i].want;
        want.resize(14, ' ');
        EXPECT_EQ(std::string(buf, 14), want) << "padded, case " << i;
    }
    char out[4];
    double x = 1234567.25;
    // A width too small for the text cuts it, giving "1234", rather than choosing another form.
    sh::format_value(&best, &x, 4, out);
    EXPECT_EQ(std::string(out, 4), "1234") << "cut to the width";
    // Leading blanks are dropped and the freed room is filled with blanks on the right.
    sh::format_value(&chr, "  ab ", 4, out);
    EXPECT_EQ(std::string(out, 4), "ab  ") << "character values lose their leading blanks";
}

// ------------------------------------------------------------------ services
TEST_F(Data, VarFindAndVarInfo)
{
    struct Case {
        const char *name;
        int want;
    } cases[] = {{"id", 1}, {"NAME", 2}, {"Dose", 3}, {"grp   ", 4}, {"t", 5}, {"x", 0}, {"", 0}, {"i", 0}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Starting at -7 shows that a failed lookup writes 0 into the result.
        int32_t v = -7;
        int st = rqvarfind(h(), cases[i].name, int(std::strlen(cases[i].name)), &v, 0);
        EXPECT_EQ(v, cases[i].want) << "case " << i;
        // The status is non-zero exactly when no variable is found.
        EXPECT_EQ(st != 0, cases[i].want == 0) << "case " << i;
    }
    RqVarDesc *d = nullptr;
    EXPECT_EQ(rqvarinfo(h(), 3, &d), 0);
    EXPECT_EQ(d, sh::dataset_var(ds, 3));
    // A failed rqvarinfo also sets the output pointer to null.
    EXPECT_NE(rqvarinfo(h(), 9, &d), 0);
    EXPECT_EQ(d, nullptr);
    // The address of a local pointer is not a data-set handle and is refused.
    EXPECT_NE(rqvarinfo(&d, 1, &d), 0) << "not a data-set handle";
    // The calls above set these two entries of the host's use flags to 1.
    EXPECT_EQ(sh::host().useflags[48], 1);
    EXPECT_EQ(sh::host().useflags[212], 1);
}

TEST_F(Data, ReaderCountsWhatTheModuleReads)
{
    RqReader *rd = static_cast<RqReader *>(h());
    // The third rewind argument is kept as rewindarg.
    ASSERT_EQ(rqdsrewind(h(), DSREWIND_PASS, this), 0);
    EXPECT_EQ(ds->rewindarg, this);
    EXPECT_NE(rqdsrewind(h(), 65, nullptr), 0) << "only code 66 starts a pass";
    // Rewind again with code 66, so the loop reads from the first observation.
    rqdsrewind(h(), DSREWIND_PASS, nullptr);
    std::vector<double> ids;
    // zobsread returns non-zero for each observation and 0 at the end.
    while (zobsread(rd)) {
        double x = 0;
        EXPECT_EQ(rqobsnum(h(), 1, &x), 0);
        ids.push_back(x);
    }
    EXPECT_EQ(ids, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(rd->nread, 3) << "the end of the data is not counted";
    EXPECT_EQ(rd->curobs, nullptr) << "no current observation at the end";
    // Four next-calls: three observations, then one that meets the end.
    EXPECT_EQ(ds->nextcalls, 4);
    double x = 5;
    // With no current observation, rqobsnum fails and writes missing over the 5.
    EXPECT_NE(rqobsnum(h(), 1, &x), 0);
    EXPECT_EQ(bits(x), RQ_MISSING_BITS);
    // Without RDF_ALLSTATUS no status is handed to the host.
    EXPECT_TRUE(ds->statuses.empty());

    // Served by rqobsnext: the observation is at +0x30, nothing counts.
    rd->flags = RDF_VIANEXT;
    // nread is cleared so the check after the loop shows that this pass adds nothing.
    rd->nread = 0;
    rqdsrewind(h(), DSREWIND_PASS, nullptr);
    int n = 0;
    while (zobsread(rd)) {
        char b[7];
        // The name slot, 7 bytes, is read through the observation served by rqobsnext.
        EXPECT_EQ(rqobschar(h(), 2, 7, b), 0);
        ++n;
    }
    EXPECT_EQ(n, 3);
    EXPECT_EQ(rd->nextobs, nullptr);
    EXPECT_EQ(rd->nread, 0);

    // Every status handed to the host.
    rd->flags = RDF_ALLSTATUS;
    rqdsrewind(h(), DSREWIND_PASS, nullptr);
    n = 0;
    while (zobsread(rd)) ++n;
    EXPECT_EQ(n, 3);
    ASSERT_EQ(ds->statuses.size(), 3u) << "the end of the data clears the count flag: not handed over";
    // Each status handed over is the pair (0, RDSTAT_READ).
    for (auto &s : ds->statuses) EXPECT_EQ(s, std::make_pair(0, int(RDSTAT_READ)));
}

TEST_F(Data, FailedFetchIsReportedAndEndsThePass)
{
    RqReader *rd = static_cast<RqReader *>(h());
    rqdsrewind(h(), DSREWIND_PASS, nullptr);
    ASSERT_EQ(zobsread(rd), 1);
    // From here on the host's "rdnext" service fails.
    sh::host().failsvc.insert("rdnext");
    EXPECT_EQ(zobsread(rd), 0);
    // The failure ends the pass with DSST_FAIL in the reader, one status pair handed over, and
    // nread still 1 from the first read.
    EXPECT_EQ(rd->status, sh::DSST_FAIL);
    ASSERT_EQ(ds->statuses.size(), 1u);
    EXPECT_EQ(ds->statuses[0], std::make_pair(int(sh::DSST_FAIL), int(RDSTAT_READ)));
    EXPECT_EQ(rd->nread, 1);
    // sh::sent confirms the host sent a message carrying DSST_FAIL.
    EXPECT_TRUE(sh::sent(-1, sh::DSST_FAIL)) << "the host's status message";
}

TEST_F(Data, AlternateAccess)
{
    RqObsReq req{};
    req.reader = static_cast<RqReader *>(h());
    // OBSREQ_START through rqobsrestart begins the pass; then each rqobsread with OBSREQ_NEXT
    // returns 0 per observation.
    req.code = OBSREQ_START;
    EXPECT_EQ(rqobsrestart(&req), 0);
    req.code = OBSREQ_NEXT;
    int n = 0;
    while (rqobsread(&req) == 0) ++n;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(req.record, nullptr);
}

TEST_F(Data, RecordMapsPlaceRawAndFormattedSlots)
{
    RqRecMap *map = nullptr;
    // The map announces 4 slots covering 23 bytes: dose raw at 0, name raw at 8 (7 bytes), dose
    // formatted at 15 (5 bytes), grp formatted at 20 (3 bytes).
    ASSERT_EQ(rqrecmapnew(h(), 4, &map), 0);
    EXPECT_EQ(rqrecmapadd(map, 3, 0, 0, 8, RQMAP_RAW, 0, 0), 0);
    EXPECT_EQ(rqrecmapadd(map, 2, 8, 0, 7, RQMAP_RAW, 0, 0), 0);
    EXPECT_EQ(rqrecmapadd(map, 3, 15, 0, 5, RQMAP_FMT, 0, 0), 0);
    EXPECT_EQ(rqrecmapadd(map, 4, 20, 0, 3, RQMAP_FMT, 0, 0), 0);
    // A fifth slot is refused, since the map announced only four.
    EXPECT_NE(rqrecmapadd(map, 1, 23, 0, 8, RQMAP_RAW, 0, 0), 0) << "more slots than announced";
    EXPECT_EQ(rqrecmapend(map), 0);
    RqRecMap *bad = nullptr;
    ASSERT_EQ(rqrecmapnew(h(), 2, &bad), 0);
    EXPECT_NE(rqrecmapadd(bad, 1, 0, 0, 4, RQMAP_RAW, 0, 0), 0) << "a raw numeric slot is 8 bytes";
    EXPECT_NE(rqrecmapadd(bad, 1, 0, 0, 8, 5, 0, 0), 0) << "unknown kind";
    EXPECT_NE(rqrecmapadd(bad, 9, 0, 0, 8, RQMAP_RAW, 0, 0), 0) << "no such variable";
    int32_t vn[2] = {3, 4};
    // Variables 3 and 4 get their formats prepared before the formatted slots are read.
    EXPECT_EQ(rqvarfmtprep(h(), FMTPREP_F, vn, 2), 0);
    uint8_t row[23];
    // A marker byte fills the row, so bytes the map leaves alone remain visible.
    std::memset(row, 0x5a, sizeof row);
    EXPECT_NE(rqrecget(map, row), 0) << "no current observation";
    // Even when rqrecget fails, the raw name slot has been blanked.
    EXPECT_EQ(std::memcmp(row + 8, "       ", 7), 0);
    rqdsrewind(h(), DSREWIND_PASS, nullptr);
    RqReader *rd = static_cast<RqReader *>(h());
    struct Want {
        double dose;
        const char *name, *fdose, *fgrp;
    } want[] = {{1.5, "ann    ", "1.50 ", "a  "}, {missing(), "bob, jr", ".    ", "bb "}, {2.25, "       ", "2.25 ", "   "}};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(zobsread(rd), 1);
        ASSERT_EQ(rqrecget(map, row), 0);
        double d;
        std::memcpy(&d, row, 8);
        EXPECT_EQ(bits(d), bits(want[i].dose)) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(row + 8), 7), want[i].name) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(row + 15), 5), want[i].fdose) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(row + 20), 3), want[i].fgrp) << i;
        char f[5];
        rqobsfmt(h(), 3, 5, f);
        EXPECT_EQ(std::string(f, 5), want[i].fdose) << "rqobsfmt gives the map's text, " << i;
    }
    EXPECT_EQ(ds->unprepfmt, 0);
}

// Services called once per record keep no stale handle: a record map and a
// data set handle just used (so a thread has them at hand) are refused once
// their data set is freed, while another data set's, used in turn with them,
// go on working.
TEST(DataHandles, FreedDataSetsHandlesAreRefusedAtOnce)
{
    // Two separate loads of the same file, each with its own handle and record map.
    kv::handshake();
    sh::reset();
    std::string err;
    sh::DataSet *a = sh::dataset_load(kData + "basic.csv", &err), *b = sh::dataset_load(kData + "basic.csv", &err);
    ASSERT_TRUE(a && b) << err;
    void *ha = sh::dataset_handle(a), *hb = sh::dataset_handle(b);
    RqRecMap *ma = nullptr, *mb = nullptr;
    ASSERT_EQ(rqrecmapnew(ha, 1, &ma), 0);
    ASSERT_EQ(rqrecmapnew(hb, 1, &mb), 0);
    for (RqRecMap *m : {ma, mb}) {
        ASSERT_EQ(rqrecmapadd(m, 3, 0, 0, 8, RQMAP_RAW, 0, 0), 0);
        ASSERT_EQ(rqrecmapend(m), 0);
    }
    rqdsrewind(ha, DSREWIND_PASS, nullptr);
    rqdsrewind(hb, DSREWIND_PASS, nullptr);
    uint8_t row[8];
    // Reads alternate between the two handles, so each map is used right after the other's.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(zobsread(static_cast<RqReader *>(ha)), 1);
        ASSERT_EQ(zobsread(static_cast<RqReader *>(hb)), 1);
        EXPECT_EQ(rqrecget(ma, row), 0);
        EXPECT_EQ(rqrecget(mb, row), 0);
        EXPECT_EQ(sh::dataset_of(ha), a);
        EXPECT_EQ(sh::dataset_of(hb), b);
    }
    // Once a is freed, its map returns DSST_BADHANDLE and its handle maps to null, while b's map
    // still works.
    sh::dataset_free(a);
    EXPECT_EQ(rqrecget(ma, row), sh::DSST_BADHANDLE);
    EXPECT_EQ(sh::dataset_of(ha), nullptr);
    EXPECT_EQ(rqrecget(mb, row), 0);
    EXPECT_EQ(sh::dataset_of(hb), b);
    sh::dataset_free(b);
    EXPECT_EQ(rqrecget(mb, row), sh::DSST_BADHANDLE);
}

// A further open of the data (the scoring handle): descriptors of its own,
// so a format attached through it shows through it alone (values, record
// maps, BY line), while the values and the current observation are shared.
TEST_F(Data, AFurtherOpenHasDescriptorsOfItsOwn)
{
    // A second handle onto the same data set: its own descriptors, but shared values and current
    // observation.
    void *o = sh::dataset_open(ds);
    ASSERT_NE(o, nullptr);
    EXPECT_NE(o, h());
    EXPECT_EQ(sh::dataset_of(o), ds);
    RqVarDesc *own = nullptr, *theirs = sh::dataset_var(ds, 1);
    ASSERT_EQ(rqvarinfo(o, 1, &own), 0);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, theirs);
    EXPECT_EQ(own, sh::handle_var(o, 1));
    EXPECT_EQ(std::string(own->name, size_t(own->namelen)), "id");
    EXPECT_EQ(own->type, theirs->type);
    EXPECT_EQ(own->fmtw, 0);
    // The plain W.D: the caller sets width and decimals after the attach.
    EXPECT_EQ(rqvarsetfmt(o, own, "", 0), 0);
    own->fmtw = 4;
    own->fmtd = 1;
    own->dispw = 4;
    // rqvarsetfmt accepts only a pointer exactly at one of this handle's nvars descriptors; the
    // next calls check the last one, one past it, one before the first, and one inside.
    EXPECT_EQ(rqvarsetfmt(o, theirs, "", 0), sh::DSST_BADARG) << "a descriptor of another handle";
    RqVarDesc *last = sh::handle_var(o, ds->nvars);
    EXPECT_EQ(rqvarsetfmt(o, last, "", 0), 0) << "the handle's last descriptor";
    EXPECT_EQ(rqvarsetfmt(o, last + 1, "", 0), sh::DSST_BADARG) << "past the handle's descriptors";
    auto at = [&](intptr_t bytes) { return reinterpret_cast<RqVarDesc *>(reinterpret_cast<intptr_t>(own) + bytes); };
    EXPECT_EQ(rqvarsetfmt(o, at(-intptr_t(sizeof(RqVarDesc))), "", 0), sh::DSST_BADARG) << "before them";
    EXPECT_EQ(rqvarsetfmt(o, at(8), "", 0), sh::DSST_BADARG) << "inside a descriptor";
    // A named format is refused with DSST_NOFMT and leaves the descriptor as it was.
    EXPECT_EQ(rqvarsetfmt(o, own, "DATETIME  ", 10), sh::DSST_NOFMT) << "no data value is shown by a named format";
    EXPECT_EQ(theirs->fmtw, 0) << "the data set's own descriptor is untouched";
    int32_t vn = 1;
    // Formats are prepared through the data set's own handle only.
    rqvarfmtprep(h(), FMTPREP_F, &vn, 1);
    RqRecMap *mo = nullptr, *mh = nullptr;
    ASSERT_EQ(rqrecmapnew(o, 1, &mo), 0);
    ASSERT_EQ(rqrecmapnew(h(), 1, &mh), 0);
    ASSERT_EQ(rqrecmapadd(mo, 1, 0, 0, 4, RQMAP_FMT, 0, 0), 0);
    ASSERT_EQ(rqrecmapadd(mh, 1, 0, 0, 4, RQMAP_FMT, 0, 0), 0);
    rqrecmapend(mo);
    rqrecmapend(mh);
    // Read through the open: the data set's own handle sees the same observation.
    RqReader *ro = static_cast<RqReader *>(o);
    ASSERT_EQ(rqdsrewind(o, DSREWIND_PASS, nullptr), 0);
    // Through the open, with 4.1, id shows as "1.0 "; through the set's handle, the best form pads
    // "1" to 4.
    const char *wanto[] = {"1.0 ", "2.0 ", "3.0 "}, *wanth[] = {"1   ", "2   ", "3   "};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(zobsread(ro), 1);
        double x = 0;
        // The value read through the set's handle is the observation the open just fetched.
        EXPECT_EQ(rqobsnum(h(), 1, &x), 0);
        EXPECT_EQ(x, i + 1);
        char a[4], b[4];
        ASSERT_EQ(rqrecget(mo, a), 0);
        ASSERT_EQ(rqrecget(mh, b), 0);
        EXPECT_EQ(std::string(a, 4), wanto[i]) << i;
        EXPECT_EQ(std::string(b, 4), wanth[i]) << i;
        rqobsfmt(o, 1, 4, a);
        rqobsfmt(h(), 1, 4, b);
        EXPECT_EQ(std::string(a, 4), wanto[i]) << i;
        EXPECT_EQ(std::string(b, 4), wanth[i]) << i;
    }
    EXPECT_EQ(zobsread(ro), 0);
    // Setting BY after the pass: the first group's line follows each handle's own descriptors.
    ASSERT_TRUE(sh::dataset_setby(ds, {{"id"}}, nullptr));
    const char *t = nullptr;
    int n = rqbyline(h(), &t);
    EXPECT_EQ(std::string(t, size_t(n)), "id=1");
    n = rqbyline(o, &t);
    EXPECT_EQ(std::string(t, size_t(n)), "id=1.0") << "through the open, as it shows the values";
}

// ------------------------------------------------------------------ trees
struct KNode {
    // Tree links come first and the 8-byte key follows; the key's offset is what the tree calls
    // take.
    ZTreeNode h;
    char key[8];
};

// Returns a subtree's height and clears *ok where bal is not right height minus left height or
// lies outside -1..1; a leaf gives l = r = 0, bal 0, height 1.
int height(const ZTreeNode *n, bool *ok)
{
    if (!n) return 0;
    int l = height(n->left, ok), r = height(n->right, ok);
    if (n->bal != r - l || r - l > 1 || l - r > 1) *ok = false;
    return 1 + std::max(l, r);
}

TEST(HostTree, PutFindWalkAndFlatten)
{
    kv::handshake();
    unsigned seed = unsigned(kvseed("HostTree"));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // 600 nodes drawn from 400 key values, so duplicates are certain.
    std::vector<KNode> nodes(600);
    std::vector<std::string> keys;
    void *root = nullptr;
    int fresh = 0;
    for (auto &n : nodes) {
        std::memset(&n, 0, sizeof n);
        int v = int(rng() % 400);
        std::snprintf(n.key, sizeof n.key, "k%03d", v);
        // rqtreeput returns the node passed in when its key is new, otherwise the node already
        // holding that key.
        void *got = rqtreeput(&root, &n, 8, int(offsetof(KNode, key)));
        if (got == &n) {
            ++fresh;
            keys.emplace_back(n.key);
        } else {
            ASSERT_EQ(std::strcmp(static_cast<KNode *>(got)->key, n.key), 0);
        }
    }
    std::sort(keys.begin(), keys.end());
    // Each distinct key was inserted exactly once.
    ASSERT_EQ(int(keys.size()), fresh);
    bool ok = true;
    int ht = height(static_cast<ZTreeNode *>(root), &ok);
    EXPECT_TRUE(ok) << "balance fields are the AVL heights";
    // An AVL tree of n nodes is at most about 1.44 log2(n + 2) high.
    EXPECT_LE(ht, 1.45 * std::log2(double(fresh) + 2)) << "AVL height bound";
    // The module's own walk over the host-built tree.
    std::vector<std::string> walked;
    // ZTREORD is called with the same root each time and returns the next node in order, then null
    // at the end.
    for (ZTreeNode *n = ZTREORD(static_cast<ZTreeNode *>(root)); n; n = ZTREORD(static_cast<ZTreeNode *>(root)))
        walked.emplace_back(reinterpret_cast<KNode *>(n)->key);
    EXPECT_EQ(walked, keys);
    // The host flattens it.
    void *head = rqtreelist(&root);
    EXPECT_EQ(head, root);
    std::vector<std::string> listed;
    for (KNode *n = static_cast<KNode *>(head); n; n = reinterpret_cast<KNode *>(n->h.left)) listed.emplace_back(n->key);
    EXPECT_EQ(listed, keys);
    // Using the host tree services sets entry 10 of the use flags to 1.
    EXPECT_EQ(sh::host().useflags[10], 1);
}

TEST(HostTree, FlattensAModuleBuiltTreeAndStopsAtNul)
{
    kv::handshake();
    KNode n[5];
    const char *k[] = {"b", "d", "a", "c", "e"};
    ZTreeNode *root = nullptr;
    for (int i = 0; i < 5; ++i) {
        std::memset(&n[i], 0, sizeof n[i]);
        std::strcpy(n[i].key, k[i]);
        // The module's own builder makes the tree; the host flattens it below.
        ztrebld(&root, &n[i].h, 8, int(offsetof(KNode, key)), nullptr);
    }
    void *r = root;
    std::string order;
    // Flattening gives ascending order whatever the insertion order.
    for (KNode *p = static_cast<KNode *>(rqtreelist(&r)); p; p = reinterpret_cast<KNode *>(p->h.left)) order += p->key;
    EXPECT_EQ(order, "abcde");
    // Byte compare: a NUL ends the key, so "ab\0x" equals "ab\0y".
    KNode a{}, b{};
    std::memcpy(a.key, "ab\0x", 4);
    std::memcpy(b.key, "ab\0y", 4);
    void *t = nullptr;
    EXPECT_EQ(rqtreeput(&t, &a, 8, int(offsetof(KNode, key))), &a);
    // The keys differ only after the NUL, so the second put finds a.
    EXPECT_EQ(rqtreeput(&t, &b, 8, int(offsetof(KNode, key))), &a);
    // Unsigned bytes: 0xE9 sorts after 'z'.
    KNode c{};
    c.key[0] = char(0xE9);
    EXPECT_EQ(rqtreeput(&t, &c, 8, int(offsetof(KNode, key))), &c);
    // The list starts at a and goes on to c through a's left link.
    EXPECT_EQ(static_cast<KNode *>(rqtreelist(&t)), &a);
    EXPECT_EQ(reinterpret_cast<KNode *>(a.h.left), &c);
}

}  // namespace
