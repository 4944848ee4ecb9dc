// The stand-in's output objects: a small table written through the module's
// helpers, rendered as text and CSV (and the CSV file in the output folder),
// cells read by their declared type on every row, the BEST format, and the
// methods' answers to calls out of order.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "run/zout.h"
#include "host/kernel/shhost.h"
#include "host/out/shout.h"


namespace {

// Returns the double whose eight bytes are RQ_MISSING_BITS; memcpy carries the bit pattern over
// unchanged, and without undefined behaviour, where a pointer cast would risk it.
double missing()
{
    double v;
    uint64_t b = RQ_MISSING_BITS;
    std::memcpy(&v, &b, 8);
    return v;
}

// Each test starts from reset host and output state, with ot holding the parent object and the
// output path that every template path below is built on.
struct OutObj : ::testing::Test {
    OutTable ot{};
    std::string dir;
    void SetUp() override
    {
        kv::handshake();
        // The parent is fetched only after out_reset, so ot refers to the output state this test
        // starts with; the notation test re-fetches it after each of its own resets for the same
        // reason.
        sh::reset();
        sh::out_reset();
        ot.parent = sh::out_parent();
        ot.outpath = rqstrnew("Stat.Velta", 10);
    }
    void TearDown() override
    {
        // An empty folder turns file output off again, so a later test that expects csvpath to be
        // empty does not pick up this test's folder.
        sh::out_setdir("");
        sh::out_reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    void tmpdir()
    {
        // The folder is removed before use, so files left by an earlier run cannot shift the "_2"
        // naming or the directory listings checked below.
        dir = (kv::tmpdir() / "outobj").string();
        std::filesystem::remove_all(dir);
        sh::out_setdir(dir);
    }

    // A concordance-like table of two rows.
    void smalltable(const char *note)
    {
        // These locals are the cells: the module reads them at each zotrow, so they must stay
        // alive until zotend; src is 16 bytes to match the width given to zotcolc.
        char src[16];
        double est, se, nconc, prob;
        int32_t id;
        // A null note leaves ot.note null; NoteUnderTheTable passes a text to get a note line
        // under the table.
        ot.note = note ? rqstrnew(note, int(std::strlen(note))) : nullptr;
        zotbegin(&ot, nullptr, "Concordance Statistics", 22, "Concordance");
        zotlabel(&ot, rqstrnew("Concordance", 11));
        zotcolc(&ot, 16, src, 0, "Source", "Source");
        // The label ("Estimate", and on the next line "Standard Error" with length 14) heads the
        // text, and the later name ("StdErr") heads the CSV, as TEXT and CSV show.
        zotcolnt(&ot, &est, "Estimate", 8, "Estimate", "Estimate");
        zotcolnt(&ot, &se, "Standard Error", 14, "StdErr", "StdErr");
        zotcolnt(&ot, &nconc, "Concordant", 10, "NConc", "NConc");
        zotcolnt(&ot, &prob, "Pr > ChiSq", 10, "ProbChiSq", "ProbChiSq");
        // ID is a 4-byte integer column read from id; the test checks it through the .i member of
        // the row values.
        zotcolf(&ot, &id, 0, "ID", 4);
        // Rows are refused until the columns are ended (see MethodsCalledOutOfOrder).
        zotcolend(&ot);
        // "%k.%k" joins outpath and the table name into "Stat.Velta.Concordance", the tmplpath
        // checked later.
        zottmpl(&ot, nullptr, rqstrfmt("%k.%k", -1, ot.outpath, rqstrnew("Concordance", 11)));
        std::memset(src, ' ', 16);
        std::memcpy(src, "Linear Predictor", 16);  // fills the cell: no terminator
        // prob 0.00001 prints as "<.0001" in the text but as 1e-05 in the CSV.
        est = 0.7234, se = 0.0421, nconc = 1234, prob = 0.00001, id = 1;
        zotrow(&ot);
        std::memset(src, ' ', 16);
        // Only 10 of the 16 bytes are set and the blanks after them are trimmed; the comma makes
        // the CSV quote this cell.
        std::memcpy(src, "Age, years", 10);
        // A missing standard error prints as "." in the text and as an empty field in the CSV.
        est = 0.5, se = missing(), nconc = 10, prob = 0.25, id = 2;
        zotrow(&ot);
        // zotend publishes the table; the checks that follow read what was published.
        zotend(&ot);
    }
};

// The rule is 70 dashes and the title is 22 characters, so it is centred with (70 - 22) / 2 = 24
// spaces in front.
const char *const TEXT =
    "                        Concordance Statistics\n"
    "\n"
    "Source            Estimate  Standard Error  Concordant  Pr > ChiSq  ID\n"
    "----------------------------------------------------------------------\n"
    "Linear Predictor    0.7234          0.0421        1234      <.0001   1\n"
    "Age, years          0.5000               .          10      0.2500   2\n";

// The CSV uses the column names, not the labels, and writes numbers without the text's rounding.
const char *const CSV =
    "Source,Estimate,StdErr,NConc,ProbChiSq,ID\n"
    "Linear Predictor,0.7234,0.0421,1234,1e-05,1\n"
    "\"Age, years\",0.5,,10,0.25,2\n";

TEST_F(OutObj, SmallTableTextAndCsv)
{
    smalltable(nullptr);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    const sh::OutTab &t = tabs[0];
    EXPECT_EQ(t.name, "Concordance");
    EXPECT_EQ(t.label, "Concordance");
    EXPECT_EQ(t.tmplpath, "Stat.Velta.Concordance");
    EXPECT_EQ(t.attrs.at("FirstSpace"), "1");
    EXPECT_EQ(t.text, TEXT);
    EXPECT_EQ(t.csv, CSV);
    // No folder was set in this test, so no file is written.
    EXPECT_EQ(t.csvpath, "") << "no output folder, no file";
    // The cells were read by type on each row, not at the end.
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0][0].s, "Linear Predictor");
    EXPECT_EQ(t.rows[0][5].i, 1);
    EXPECT_EQ(t.rows[1][5].i, 2);
    // NConc is held as a double even though the text prints it as a whole number.
    EXPECT_EQ(t.rows[0][3].d, 1234.0);
    // The missing standard error reads back as a NaN.
    EXPECT_TRUE(std::isnan(t.rows[1][2].d));
}

// A table of more rows than the tables keep: the first rows as OutVal rows
// (its text shows them), every row in its store, the CSV file as with every
// row kept, the row calls beyond the kept ones not logged; the store is let
// go at publishing unless a graph may draw from the table (plot flag).
TEST_F(OutObj, RowsBeyondTheKeptOnes)
{
    // A folder is needed because, once rows go beyond the kept ones, the CSV is written only to
    // the file and t.csv stays empty.
    tmpdir();
    // Only one row is kept; the limit is put back to SIZE_MAX right after, so later tables keep
    // every row.
    sh::out_keeprows(1);
    smalltable(nullptr);
    sh::out_keeprows(SIZE_MAX);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    const sh::OutTab &t = tabs[0];
    ASSERT_EQ(t.rows.size(), 1u);
    // out_nrows counts every row added (2), while t.rows holds only the kept one.
    EXPECT_EQ(sh::out_nrows(t), 2u);
    EXPECT_EQ(t.store, nullptr) << "no plot flag: nothing draws from it";
    EXPECT_NE(t.text.find("Linear Predictor"), std::string::npos);
    EXPECT_EQ(t.text.find("Age, years"), std::string::npos) << "the text shows the rows kept";
    EXPECT_EQ(t.csv, "");
    EXPECT_EQ(kv::slurp(t.csvpath), CSV);
    int rows = 0;
    // Counts the logged row calls: only the first, kept, row is logged.
    for (const sh::OutCall &c : sh::out_calls()) rows += c.method == RQOM_ROW;
    EXPECT_EQ(rows, 1);

    // With the plot flag the store stays, every cell as it was read.
    sh::out_keeprows(1);
    char src[8];
    double x;
    int32_t id;
    zotbegin(&ot, nullptr, "T", 1, "Pts");
    zotcolc(&ot, 8, src, 0, "Source", "Source");
    zotcolnt(&ot, &x, "X", 1, "X", "X");
    zotcolf(&ot, &id, 0, "ID", 4);
    zotcolend(&ot);
    // The last argument of zottmplx is the plot flag, which keeps the store after publishing.
    zottmplx(&ot, nullptr, rqstrfmt("%k.%k", -1, ot.outpath, rqstrnew("Pts", 3)), 1);
    const char *names[4] = {"a", "a", "b", "a"};
    // The values include a missing value and a tiny negative number, which the store and the CSV
    // must both give back exactly.
    const double xs[4] = {0.25, missing(), 3, -1e-300};
    for (int r = 0; r < 4; ++r) {
        std::memset(src, ' ', 8);
        std::memcpy(src, names[r], 1);
        x = xs[r], id = r + 1;
        zotrow(&ot);
    }
    zotend(&ot);
    sh::out_keeprows(SIZE_MAX);
    const sh::OutTab p = sh::out_tables().back();
    ASSERT_NE(p.store, nullptr);
    ASSERT_EQ(sh::out_nrows(p), 4u);
    for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(sh::out_cell(p, r, 0).s, names[r]) << r;
        // A NaN never compares equal, so the missing cell is checked with isnan.
        if (r == 1) EXPECT_TRUE(std::isnan(sh::out_cell(p, r, 1).d));
        else EXPECT_EQ(sh::out_cell(p, r, 1).d, xs[r]) << r;
        EXPECT_EQ(sh::out_cell(p, r, 2).i, int32_t(r + 1)) << r;
    }
    EXPECT_EQ(kv::slurp(p.csvpath), "Source,X,ID\na,0.25,1\na,,2\nb,3,3\na,-1e-300,4\n");
}

// A long table's CSV file is written as its rows come, under a temporary
// name until it is published; without the plot flag no store is kept. A
// hidden table's file goes (no temporary file is left behind).
TEST_F(OutObj, LongTableWrittenAsItsRowsCome)
{
    namespace fs = std::filesystem;
    tmpdir();
    // Lists the file names in dir, sorted, so the checks do not depend on the order the directory
    // is iterated.
    auto names = [&] {
        std::vector<std::string> v;
        for (const auto &e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    };
    // The same long table is written twice, first shown and then hidden.
    for (bool hide : {false, true}) {
        sh::out_keeprows(1);
        sh::out_hide(hide);
        double x;
        int32_t id;
        zotbegin(&ot, nullptr, "T", 1, "Long");
        zotcolnt(&ot, &x, "X", 1, "X", "X");
        zotcolf(&ot, &id, 0, "ID", 4);
        zotcolend(&ot);
        zottmpl(&ot, nullptr, rqstrfmt("%k.%k", -1, ot.outpath, rqstrnew("Long", 4)));
        // 100000 rows make the file larger than 1,000,000 bytes before publishing, which is
        // checked below.
        for (int r = 0; r < 100000; ++r) {
            x = r / 7.0, id = r % 3;
            zotrow(&ot);
        }
        const std::vector<std::string> during = names();
        if (!hide) {
            ASSERT_EQ(during.size(), 1u);
            // rfind at position 0 tests for a prefix: the temporary name must begin with
            // ".Long.csv.tmp".
            EXPECT_EQ(during[0].rfind(".Long.csv.tmp", 0), 0u) << during[0];
            EXPECT_GT(fs::file_size(fs::path(dir) / during[0]), 1000000u) << "the rows are in the file before publishing";
        }
        zotend(&ot);
        sh::out_hide(false);
        sh::out_keeprows(SIZE_MAX);
        const sh::OutTab t = sh::out_tables().back();
        EXPECT_EQ(t.store, nullptr);
        EXPECT_EQ(sh::out_nrows(t), 100000u);
        if (hide) {
            // The only Long.csv left is the one from the first, shown, pass.
            EXPECT_EQ(names(), std::vector<std::string>{"Long.csv"}) << "the hidden table's file went";
            continue;
        }
        EXPECT_EQ(names(), std::vector<std::string>{"Long.csv"});
        const std::string got = kv::slurp(t.csvpath);
        // Every row as the table's own CSV writing makes it.
        sh::OutTab all = t;
        // Rebuilds every row in a fresh store and renders it with out_csv; type 5 is a number read
        // from .d and type 3 an integer read from .i, matching the columns X and ID.
        all.rows.clear();
        all.store = std::make_shared<sh::OutStore>();
        for (int r = 0; r < 100000; ++r)
            all.store->add({sh::OutVal{5, 0, r / 7.0, {}}, sh::OutVal{3, r % 3, 0, {}}});
        EXPECT_EQ(got, sh::out_csv(all));
        // Row 1 gives 1/7, written as 0.14285714285714285, the shortest digits that read back
        // exactly.
        const std::string head = "X,ID\n0,0\n0.14285714285714285,1\n";
        EXPECT_EQ(got.substr(0, head.size()), head);
    }
}

// The store keeps a number column as the values that differ from the row
// before: every cell reads back bit for bit (runs across the 64-row words,
// 0 after -0, missing values, a value back after another), the text runs
// as they were.
TEST(OutStore, EveryCellAsItWasAdded)
{
    // A negative NaN has different bits from the missing value, so the store must keep the two
    // apart.
    const double nan2 = -std::nan("");
    std::vector<std::vector<sh::OutVal>> rows;
    for (int r = 0; r < 300; ++r) {
        // Runs of values: 1.5 for rows 0 to 69, which crosses a 64-row word; -0.0 at 70 and 0.0 at
        // 71, equal under == but not in their bits; missing for 72 to 129; nan2 at 130; after that
        // 0.25 * (r / 3) where r % 3 is nonzero and 1.5 otherwise, so values come back after
        // others.
        double d = r < 70 ? 1.5 : r < 71 ? -0.0 : r < 72 ? 0.0 : r < 130 ? missing() : r < 131 ? nan2
                 : r % 3 ? 0.25 * (r / 3) : 1.5;
        // The integers are 7 for the first 128 rows, then r on multiples of 5 and 7 on the rest.
        int32_t i = r < 128 ? 7 : r % 5 == 0 ? r : 7;
        std::string t = r < 200 ? "a" : "b";
        rows.push_back({sh::OutVal{5, 0, d, {}}, sh::OutVal{3, i, 0, {}}, sh::OutVal{6, 0, 0, t}});
    }
    sh::OutStore st;
    for (const auto &row : rows) st.add(row);
    ASSERT_EQ(st.n, rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const sh::OutVal d = st.at(r, 0), i = st.at(r, 1), t = st.at(r, 2);
        EXPECT_EQ(d.type, 5);
        // memcmp compares bits, so -0 against 0 and one NaN against another are told apart.
        EXPECT_EQ(std::memcmp(&d.d, &rows[r][0].d, sizeof d.d), 0) << r << " " << d.d;
        EXPECT_EQ(i.type, 3);
        EXPECT_EQ(i.i, rows[r][1].i) << r;
        EXPECT_EQ(t.s, rows[r][2].s) << r;
    }
    EXPECT_LT(st.cols[0].d.size(), rows.size()) << "a repeated value is kept once";
    // Row 300 lies past the 300 rows added, so it reads as missing.
    EXPECT_TRUE(std::isnan(st.at(300, 0).d)) << "past the rows: missing";
}

TEST_F(OutObj, NoteUnderTheTable)
{
    smalltable("The standard errors use 50 resamples.");
    ASSERT_EQ(sh::out_tables().size(), 1u);
    // The note follows the table text after one blank line.
    EXPECT_EQ(sh::out_tables()[0].text, std::string(TEXT) + "\nThe standard errors use 50 resamples.\n");
    EXPECT_EQ(sh::out_text(), sh::out_tables()[0].text);
}

TEST_F(OutObj, CsvFilesInTheOutputFolder)
{
    tmpdir();
    smalltable(nullptr);
    // The second table of the same name gets the file Concordance_2.csv.
    smalltable(nullptr);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[0].csvpath, dir + "/Concordance.csv");
    EXPECT_EQ(tabs[1].csvpath, dir + "/Concordance_2.csv") << "a second table of the same name";
    for (const auto &t : tabs) {
        // The file is opened in binary mode so its bytes are compared with no newline translation.
        std::ifstream f(t.csvpath, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        EXPECT_EQ(ss.str(), CSV) << t.csvpath;
    }
}

TEST_F(OutObj, UnwritableFolderIsReported)
{
    // A folder under /proc that cannot be created; the failure shows in the messages sent and in
    // the step code, while the table is still published, only without a file.
    sh::out_setdir("/proc/kv_no_such_folder");
    smalltable(nullptr);
    EXPECT_TRUE(sh::sent(505, 201));
    EXPECT_EQ(sh::host().steprc, std::vector<int>{120}) << "the module judged the failed publishing";
    ASSERT_EQ(sh::out_tables().size(), 1u);
    EXPECT_EQ(sh::out_tables()[0].csvpath, "");
}

TEST_F(OutObj, TitleLinesAndScientificColumn)
{
    double big;
    // title2 adds a second title line; "T" is centred over the 10-character column: (10 - 1) / 2
    // rounds down to 4 spaces.
    ot.title2 = rqstrnew("Second title", 12);
    zotbegin(&ot, nullptr, "T", 1, "Sci");
    zotcolnt(&ot, &big, "Value", 5, "Value", "Value");
    zotcolend(&ot);
    zottmpl(&ot, "Stat.Velta.Sci", nullptr);
    // 1.5e9 needs E notation, and 0.5 in the same column then shares it as 5.0000E-01.
    big = 1.5e9;
    zotrow(&ot);
    big = 0.5;
    zotrow(&ot);
    zotend(&ot);
    ASSERT_EQ(sh::out_tables().size(), 1u);
    EXPECT_EQ(sh::out_tables()[0].text,
              "    T\n"
              "Second title\n"
              "\n"
              "     Value\n"
              "----------\n"
              "1.5000E+09\n"
              "5.0000E-01\n");
}

TEST(OutBest, Cases)
{
    // v is formatted in width w and must give the text want: 12345 does not fit in width 4 and
    // becomes 1E4 but fits in width 5; 99999 in width 2 gives stars.
    struct Case { double v; int w; const char *want; };
    const Case cases[] = {
        {1, 4, "1"},          {0, 4, "0"},           {-3, 4, "-3"},
        {0.5, 4, "0.5"},      {0.12345, 4, "0.12"},  {3.14159, 8, "3.14159"},
        {12345, 4, "1E4"},    {12345, 5, "12345"},   {1e-9, 8, "1E-9"},
        {1.234567e-9, 8, "1.235E-9"},                {123456789, 8, "1.2346E8"},
        {missing(), 4, "."},  {-0.27, 4, "-0.3"},    {99999, 2, "**"},
    };
    for (size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(sh::out_best(cases[k].v, cases[k].w), cases[k].want) << "case " << k;
}

TEST_F(OutObj, MethodsCalledOutOfOrder)
{
    double cell = 0;
    zotbegin(&ot, nullptr, "T", 1, "T");
    // The table object made by zotbegin, on which the methods are then called directly.
    RqOutObj *t = ot.table;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(zobjcall(t, nullptr, RQOM_ROW, 0, nullptr), sh::OUTST_STATE) << "a row before the end of the columns";
    RqAttr noname[2] = {rqa_int(RQA_CELLTYPE, 5), rqa_cell(RQA_CELL, &cell)};
    // Without an RQA_NAME attribute the column is refused.
    EXPECT_EQ(zobjcall(t, nullptr, RQOM_COLUMN, 2, noname), sh::OUTST_BADARG) << "a column without a name";
    RqAttr badtype[3] = {rqa_int(RQA_CELLTYPE, 4), rqa_cell(RQA_CELL, &cell), rqa_str(RQA_NAME, rqstrnew("X", 1))};
    EXPECT_EQ(zobjcall(t, nullptr, RQOM_COLUMN, 3, badtype), sh::OUTST_BADARG) << "cell type 4";
    // Ending the columns with none declared is accepted.
    EXPECT_EQ(zobjcall(t, nullptr, RQOM_COLEND, 0, nullptr), 0);
    EXPECT_EQ(zobjcall(t, nullptr, RQOM_COLEND, 0, nullptr), sh::OUTST_STATE) << "the columns ended twice";
    RqAttr col[3] = {rqa_int(RQA_CELLTYPE, 5), rqa_cell(RQA_CELL, &cell), rqa_str(RQA_NAME, rqstrnew("X", 1))};
    EXPECT_EQ(zobjcall(t, nullptr, RQOM_COLUMN, 3, col), sh::OUTST_STATE) << "a column after the end";
    RqAttr kind[2] = {rqa_text(RQA_KIND, "qqq", 3), rqa_obj(RQA_NEWOBJ, nullptr)};
    // "qqq" is not a kind the parent can create; on this failure the RQA_NEWOBJ slot stays null.
    EXPECT_EQ(zobjcall(ot.parent, nullptr, RQOM_CREATE, 2, kind), sh::OUTST_BADARG) << "an unknown kind";
    EXPECT_EQ(kind[1].value.p, nullptr);
    // A table is not a parent, so creating a child gives RQST_NOMETHOD rather than an output
    // status.
    EXPECT_EQ(zobjcall(t, nullptr, RQOM_CREATE, 2, kind), RQST_NOMETHOD) << "tables make no children";
    zotend(&ot);
}

TEST_F(OutObj, ExtendedParentMethod)
{
    // seen is static because a lambda that captures nothing cannot reach a local, and it must
    // capture nothing to be passed as a plain function.
    static int seen = 0;
    sh::out_extend(
        2999, [](RqOutObj *, void *, int mint, int, RqAttr *) { seen = mint; return 0; }, nullptr);
    EXPECT_EQ(zobjcall(ot.parent, nullptr, 2999, 0, nullptr), 0);
    EXPECT_EQ(seen, 2999);
}

}  // namespace

namespace {

// CSV cells: counts as integers, missing as empty, texts quoted as RFC 4180 asks.
TEST(OutCsv, IntegersMissingAndQuoting)
{
    // A table built by hand, with no module calls, to test only what out_csv writes.
    sh::OutTab t;
    t.cols.resize(3);
    t.cols[0].name = "NConc";
    t.cols[1].name = "Estimate";
    t.cols[2].name = "Source";
    // A plain NaN, not only the missing bit pattern, is written as an empty field.
    double miss = std::nan("");
    auto row = [](double a, double b, const std::string &s) {
        std::vector<sh::OutVal> r(3);
        r[0] = {5, 0, a, ""};
        r[1] = {5, 0, b, ""};
        r[2] = {6, 0, 0, s};
        return r;
    };
    t.rows.push_back(row(1000000, 0.1, "plain"));
    // -0.0 is written as "0".
    t.rows.push_back(row(-0.0, miss, "a, b"));
    // 12345678901234 is too large for an int32 but is whole, so it is written as integer digits.
    t.rows.push_back(row(12345678901234, 2.5e-300, "say \"hi\""));
    // 1e22 is written as "1e+22", and a text holding a newline is quoted.
    t.rows.push_back(row(3, 1e22, "two\nlines"));
    EXPECT_EQ(sh::out_csv(t), "NConc,Estimate,Source\n"
                              "1000000,0.1,plain\n"
                              "0,,\"a, b\"\n"
                              "12345678901234,2.5e-300,\"say \"\"hi\"\"\"\n"
                              "3,1e+22,\"two\nlines\"\n");
}

// One column "V" of the given values in a table of the given name, published.
void valuetable(OutTable *ot, const char *name, const std::vector<double> &vals)
{
    double v;
    // Table name and title are the same text, with the length taken from strlen.
    zotbegin(ot, nullptr, name, int(std::strlen(name)), name);
    zotcolnt(ot, &v, "V", 1, "V", "V");
    zotcolend(ot);
    zottmpl(ot, nullptr, rqstrfmt("%k.%k", -1, ot->outpath, rqstrnew(name, int(std::strlen(name)))));
    for (double x : vals) {
        v = x;
        zotrow(ot);
    }
    zotend(ot);
}

// The printed values of column V of each published table.
std::vector<std::vector<std::string>> printedv()
{
    std::vector<std::vector<std::string>> r;
    for (const sh::OutTab &t : sh::out_tables()) {
        std::istringstream in(t.text);
        std::string l;
        r.emplace_back();
        // Lines before the dashed rule are skipped, and so is the rule itself, because rows is set
        // only after it is read; empty lines are skipped as well.
        for (bool rows = false; std::getline(in, l);) {
            if (rows && !l.empty()) r.back().push_back(l.substr(l.find_first_not_of(' ')));
            rows = rows || l.rfind("-", 0) == 0;
        }
    }
    return r;
}

TEST_F(OutObj, AColumnHasOneNotationInEveryTableOfItsName)
{
    struct Case {
        const char *what;
        std::vector<std::vector<double>> tables;        // each a table "T" (the last "U" when named so)
        std::vector<std::vector<std::string>> shown;    // worked out by hand
        bool lastu = false;
    } cases[] = {
        {"whole, then four decimals: the first printed again",
         {{0, 1}, {0.25, 1}}, {{"0.0000", "1.0000"}, {"0.2500", "1.0000"}}},
        {"0 but for rounding (below 1e-12 times the largest) is 0, and whole",
         {{1, 2.2009e-16, -1.1e-16}}, {{"1", "0", "0"}}},
        {"rounding within four decimals",
         {{0.839, 2.2009e-16}, {0.5}}, {{"0.8390", "0.0000"}, {"0.5000"}}},
        {"a small value in a later table: E notation for every table",
         {{0.25}, {3e-6, 0.5}}, {{"2.5000E-01"}, {"3.0000E-06", "5.0000E-01"}}},
        {"a large value; a rounding 0 of an E column shows as 0",
         {{1.5e9, 1e-10}, {2.5}}, {{"1.5000E+09", "0.0000E+00"}, {"2.5000E+00"}}},
        {"another table's name keeps its own", {{0.25}, {3e-6}}, {{"0.2500"}, {"3.0000E-06"}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Tables of one name share a column's notation within one output state, so each case
        // resets that state and fetches the parent again.
        sh::out_reset();
        ot.parent = sh::out_parent();
        for (size_t k = 0; k < c.tables.size(); ++k)
            valuetable(&ot, c.lastu && k + 1 == c.tables.size() ? "U" : "T", c.tables[k]);
        EXPECT_EQ(printedv(), c.shown);
        // The CSV keeps every digit: each value reads back exactly.
        for (size_t k = 0; k < c.tables.size(); ++k) {
            std::istringstream csv(sh::out_tables()[k].csv);
            std::string l;
            // Skips the CSV header line, then compares each value read back with the value given.
            std::getline(csv, l);
            for (double v : c.tables[k]) {
                ASSERT_TRUE(std::getline(csv, l));
                EXPECT_EQ(std::stod(l), v) << l;
            }
        }
    }
}

}  // namespace
