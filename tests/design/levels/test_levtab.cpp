// Level tables and level order (zlevtable, zlevorder, zsortkeys, zcentre).
// The orders of tests/data/levels_in.csv are checked against
// tests/data/expected_levels.csv (peer orders, and the shell sort's tie order
// for 'F'), the centre against expected_centre.csv; the edge cases are small
// hand-made trees.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "design/levels/zlevpass.h"
#include "design/levels/zlevtab.h"
#include "design/zcode.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztree.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "tests/kvtest.h"

namespace {

// Reference-data directory under the source tree, with a trailing slash so that file names can be
// appended to it directly.
const std::string kData = std::string(KV_SOURCE_DIR) + "/tests/data/";

// Strips trailing spaces only: "ab  " becomes "ab", but "  b" keeps its leading blanks.
std::string trim(std::string s)
{
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Reads a comma-separated file with no quoting, one vector of fields per line; if the file is
// missing, the expectation fails and the result is empty, so the callers' row-count assertions
// stop the test.
std::vector<std::vector<std::string>> readcsv(const std::string &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "missing reference file " << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // The first line is the header and is discarded.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string x;
        while (std::getline(ss, x, ',')) f.push_back(x);
        // getline yields no token after a final comma, so "a,b," would give two fields; the empty
        // third field is added here to keep column numbers aligned.
        if (!line.empty() && line.back() == ',') f.push_back("");
        rows.push_back(f);
    }
    return rows;
}

// Frees each of the four thunks that is non-null and whose rqthunkfn is not the thunk's own
// address, then deletes the context's pool.
void done(LevelizeCtx *lc)
{
    for (RqThunk *t : {lc->lstart, lc->lnext, lc->lfetch, lc->lhook})
        if (t && rqthunkfn(t) != static_cast<void *>(t)) rqcbfree(t);
    rqpooldel(lc->lpool);
}

// The design of the reference files: CLASS grp, dose, num; x; frequency f.
struct Fixture {
    sh::DataSet *ds = nullptr;
    // Indexed 0 = grp, 1 = dose, 2 = num; the tests use the same index j for levtree,
    // levcount-style tables and stats.
    ClassVar cls[3]{};
    QuantVar q[1]{};
    ClassVar frq{};
    ModelDesign md{};
    LevelizeCtx *lc = nullptr;
    RqAlloc *a = nullptr;
    // per variable: text -> (freq, first), from the level tree before zlevtable
    std::map<std::string, std::pair<int64_t, int64_t>> stats[3];

    // Loads the data, describes the design (default order 'D' per variable, 'F' as the design
    // default), runs the level pass, and records each level's frequency and first-appearance
    // ordinal from the pass's trees before any test re-orders them.
    void build()
    {
        std::string err;
        ds = sh::dataset_load(std::string(KV_REFDIR) + "/levels_in.csv", &err);
        ASSERT_NE(ds, nullptr) << err;
        auto var = [&](const char *n) { return sh::dataset_var(ds, sh::dataset_varnum(ds, n)); };
        const char *names[3] = {"grp", "dose", "num"};
        for (int k = 0; k < 3; ++k) {
            cls[k].desc = var(names[k]);
            // dispw starts at -1; the key walk below uses it as the key width, so it must hold a
            // width once zlevpass has run.
            cls[k].dispw = -1;
            cls[k].order = 'D';
        }
        q[0].desc = var("x");
        frq.desc = var("f");
        md.nclass = 3;
        md.classvars = cls;
        md.nquant = 1;
        md.quantvars = q;
        md.freqvar = &frq;
        md.deforder = 'F';
        lc = zlevctx(sh::dataset_handle(ds), &md);
        ASSERT_NE(lc, nullptr);
        ASSERT_EQ(zlevpass(sh::dataset_handle(ds), lc, &md), 0);
        for (int j = 0; j < 3; ++j) {
            ZTreeNode *root = static_cast<ZTreeNode *>(lc->levtree[j]);
            // Each ZTREORD call on the same root yields the next node, and the loop ends when it
            // returns null.
            for (ZTreeNode *n = ZTREORD(root); n; n = ZTREORD(root)) {
                const LevTreeNode *l = reinterpret_cast<const LevTreeNode *>(n);
                // Keys are dispw bytes, unterminated; leading blanks are cut here and trailing
                // ones by trim, so "  7 " is stored as "7" and an all-blank key as "".
                std::string t = std::string(l->key, size_t(cls[j].dispw));
                size_t b = t.find_first_not_of(' ');
                stats[j][trim(b == std::string::npos ? "" : t.substr(b))] = {l->freq, l->first};
            }
        }
        a = zg_host->defalloc;
    }
    // The context exists only if build got that far, so done runs only when lc was set.
    ~Fixture()
    {
        if (lc) done(lc);
        sh::dataset_free(ds);
    }
};

class LevTab : public ::testing::Test {
protected:
    // Every test starts from a fresh host handshake and cleared host state, so messages and step
    // codes from earlier tests are not counted.
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
};

// Numeric variables (type 1) print with %.17g, enough digits for a double to read back unchanged;
// character values use their stored length with trailing blanks dropped.
std::string rawtext(const ClassVar &cv, int i)
{
    if (cv.desc->type != 1) return trim(std::string(cv.rawvals[i].text, size_t(cv.rawvals[i].len)));
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", cv.rawvals[i].num);
    return b;
}

// ------------------------------------------------------------------ reference orders
TEST_F(LevTab, EveryOrderAndDirectionMatchesTheReference)
{
    // Columns: 1 variable, 2 order letter, 3 descending flag, 4 position, 5 level text, 6
    // frequency, 7 first-appearance ordinal, 8 raw value, 9 expected numorder.
    auto rows = readcsv(std::string(KV_REFDIR) + "/expected_levels.csv");
    ASSERT_EQ(rows.size(), 238u);
    // (variable, order, descending) -> expected rows in position order
    std::map<std::string, std::vector<std::vector<std::string>>> want;
    // Grouping keeps file order within each table, and the position check below requires that
    // order to be 0, 1, 2, ...
    for (auto &r : rows) want[r[1] + "," + r[2] + "," + r[3]].push_back(r);
    const char *names[3] = {"grp", "dose", "num"};
    int tables = 0;
    for (auto &[key, exp] : want) {
        SCOPED_TRACE(key);
        const std::string var = exp[0][1];
        const int order = exp[0][2][0], desc = std::stoi(exp[0][3]);
        int j = 0;
        while (var != names[j]) ++j;
        // Each table gets a fresh host and a fresh pass, so zlevtable never sees levels already
        // sorted by an earlier table.
        sh::reset();
        Fixture f;
        f.build();
        f.cls[j].order = order;
        f.cls[j].descending = desc;
        char **texts = nullptr;
        const int n = zlevtable(f.a, f.lc, &f.md, j, &texts);
        ASSERT_EQ(n, int(exp.size()));
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE("position " + std::to_string(i));
            const auto &e = exp[size_t(i)];
            ASSERT_EQ(std::stoi(e[4]), i);
            const std::string t = trim(std::string(texts[i], size_t(f.cls[j].dispw)));
            EXPECT_EQ(t, e[5]);
            EXPECT_EQ(f.stats[j][t].first, std::stoll(e[6])) << "frequency";
            EXPECT_EQ(f.stats[j][t].second, std::stoll(e[7])) << "first-appearance ordinal";
            if (f.cls[j].desc->type == 1) {
                double want = std::stod(e[8]);
                // The tolerance is relative to the expected value, so an expected 0 must match
                // exactly.
                EXPECT_NEAR(f.cls[j].rawvals[i].num, want, 1e-12 * std::fabs(want));
            } else {
                EXPECT_EQ(rawtext(f.cls[j], i), e[8]);
            }
            EXPECT_EQ(f.cls[j].numorder, std::stoi(e[9]));
        }
        // The lookup table finds every level by its text.
        for (int i = 0; i < n; ++i) {
            std::string t(texts[i], size_t(f.cls[j].dispw));
            EXPECT_EQ(zlevfind(&f.cls[j], t.data()), i);
        }
        ++tables;
    }
    // 3 variables x 7 orders x 2 directions gives 42 distinct keys.
    EXPECT_EQ(tables, 42) << "3 variables x 7 orders x 2 directions";
}
}  // namespace

namespace {

// A hand-made level tree of one CLASS variable: texts with frequencies
// (first appearance = position in the list given).
struct Mini {
    RqVarDesc desc{};
    ClassVar cv[1]{};
    ModelDesign md{};
    // Only keyoff, levcount and levtree are set, which is all the tree-building code below fills
    // in.
    LevelizeCtx lc{};
    int32_t levcount[1]{};
    void *root[1]{};
    // One zero-filled byte buffer per node; the tree holds pointers into them, so they must live
    // as long as the Mini.
    std::vector<std::vector<uint8_t>> nodes;
    sh::Pool *pool = nullptr;
    RqAlloc *a = nullptr;

    Mini(std::vector<std::pair<std::string, int64_t>> levels, int dispw = 4, bool numeric = false)
    {
        // Type 1 is numeric and 2 is character, the same split rawtext uses.
        desc.type = numeric ? 1 : 2;
        desc.name = "V";
        desc.namelen = 1;
        desc.storlen = dispw;
        cv[0].desc = &desc;
        cv[0].dispw = dispw;
        cv[0].order = 'M';
        cv[0].refidx = REFLEV_LAST;
        md.nclass = 1;
        md.classvars = cv;
        md.deforder = 'M';
        lc.keyoff = LEVNODE_KEYOFF;
        lc.levcount = levcount;
        lc.levtree = root;
        nodes.reserve(levels.size());
        for (auto &[t, f] : levels) {
            // Each buffer is the key offset plus the key width plus 8 bytes, all zero before the
            // fields are set.
            nodes.emplace_back(size_t(LEVNODE_KEYOFF + dispw + 8), 0);
            LevTreeNode *n = reinterpret_cast<LevTreeNode *>(nodes.back().data());
            std::memset(n->key, ' ', size_t(dispw));
            // The text is copied left-aligned and blank-padded, and is cut at dispw: "abcdef" with
            // width 4 gives "abcd".
            std::memcpy(n->key, t.data(), t.size() < size_t(dispw) ? t.size() : size_t(dispw));
            n->freq = f;
            // The first-appearance ordinal is the insertion count so far: 0, 1, 2, ...
            n->first = levcount[0];
            if (numeric) n->raw.num = std::atof(t.c_str());
            else {
                n->raw.text = n->key;  // the raw text is the key itself
                n->rawlen = dispw;
            }
            // rqtreeput returns the new node when the key is new; a repeated text would return
            // some other node and fail the check.
            void *got = rqtreeput(&root[0], n, dispw, LEVNODE_KEYOFF);
            EXPECT_EQ(got, n) << "distinct texts";
            ++levcount[0];
        }
        // The pool is made after the tree, so live_blocks counts only what zlevtable leaves in it.
        pool = sh::poolnew("levtab test", nullptr);
        a = sh::alloc_of(pool);
    }
    ~Mini() { sh::pooldel(pool); }
    std::vector<std::string> table(int n)
    {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(trim(std::string(cv[0].levtexts[i], size_t(cv[0].dispw))));
        return out;
    }
};

using V = std::vector<std::string>;

}  // namespace

// Example, case 0: frequencies 5, 9, 5 under 'F' put b (9) first; a and c tie at 5 and keep data
// order; the reference is last, so refidx is 2.
TEST_F(LevTab, EdgeBehaviours)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, int64_t>> levels;  // in data order
        int order, descending, refidx;
        uint8_t flags;
        V want;
        int wantref;
    } cases[] = {
        {"F 5 9 5: b first, the tied a before c", {{"a", 5}, {"b", 9}, {"c", 5}}, 'F', 0, REFLEV_LAST, 0,
         {"b", "a", "c"}, 2},
        {"D descending: the level seen last comes first", {{"q", 1}, {"p", 1}, {"r", 1}}, 'D', 1, REFLEV_LAST, 0,
         {"r", "p", "q"}, 2},
        {"X: ties by text; descending: lowest frequency first, ties by text descending",
         {{"b", 2}, {"a", 2}, {"c", 1}}, 'X', 0, REFLEV_LAST, 0, {"a", "b", "c"}, 2},
        {"X descending", {{"b", 2}, {"a", 2}, {"c", 1}, {"d", 1}}, 'X', 1, REFLEV_LAST, 0, {"d", "c", "b", "a"},
         3},
        {"REFLEV_FIRST: the first level moves last, refidx stays 0", {{"a", 1}, {"b", 1}, {"c", 1}}, 'M', 0,
         REFLEV_FIRST, 0, {"b", "c", "a"}, 0},
        {"REFLEV_FIRST under full rank: nothing moves", {{"a", 1}, {"b", 1}, {"c", 1}}, 'M', 0, REFLEV_FIRST,
         MDFLAG_FULLRANK, {"a", "b", "c"}, 0},
        {"a given index moves last", {{"a", 1}, {"b", 1}, {"c", 1}}, 'M', 0, 1, 0, {"a", "c", "b"}, 1},
        {"an index past the levels becomes REFLEV_LAST", {{"a", 1}, {"b", 1}}, 'M', 0, 7, 0, {"a", "b"}, 1},
        {"an unknown order takes deforder (M)", {{"b", 1}, {"a", 1}}, 'U', 0, REFLEV_LAST, 0, {"a", "b"}, 1},
        {"M descending", {{"b", 1}, {"a", 1}, {"c", 1}}, 'M', 1, REFLEV_LAST, 0, {"c", "b", "a"}, 2},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.name);
        // A fresh tree per case; zlevtable reorders the levels, so one tree cannot be reused.
        Mini m(c.levels);
        m.cv[0].order = c.order;
        m.cv[0].descending = c.descending;
        m.cv[0].refidx = c.refidx;
        m.md.flags = c.flags;
        char **t = nullptr;
        int n = zlevtable(m.a, &m.lc, &m.md, 0, &t);
        ASSERT_EQ(n, int(c.levels.size()));
        EXPECT_EQ(t, m.cv[0].levtexts);
        EXPECT_EQ(m.table(n), c.want);
        EXPECT_EQ(m.cv[0].refidx, c.wantref);
        // param is value-initialized to 0 here, so no coding matrix may be built.
        EXPECT_EQ(m.cv[0].codemat, nullptr) << "GLM coding (param 0 is effect coding: computed)";
    }
}

TEST_F(LevTab, NumericMOrderAndOneLevel)
{
    {
        // Left-aligned keys put "10" before "9" as text; the 'M' order shown puts 9 first by raw
        // value, which sets numorder.
        Mini m({{"10", 1}, {"9", 1}}, 4, true);
        char **t = nullptr;
        ASSERT_EQ(zlevtable(m.a, &m.lc, &m.md, 0, &t), 2);
        EXPECT_EQ(m.table(2), (V{"9", "10"})) << "ordered as I";
        EXPECT_EQ(m.cv[0].numorder, 1) << "the raw order differs from the text order";
    }
    {
        Mini m({{"1", 1}, {"2", 1}}, 4, true);
        char **t = nullptr;
        ASSERT_EQ(zlevtable(m.a, &m.lc, &m.md, 0, &t), 2);
        EXPECT_EQ(m.cv[0].numorder, 0) << "raw and text order agree";
    }
    {
        Mini m({{"10", 1}, {"9", 1}}, 4, true);
        // With this flag numorder stays 0 even though the raw and text orders differ.
        m.md.flags = MDFLAG_NONUMORDER;
        char **t = nullptr;
        ASSERT_EQ(zlevtable(m.a, &m.lc, &m.md, 0, &t), 2);
        EXPECT_EQ(m.cv[0].numorder, 0);
    }
    {
        Mini m({{"only", 3}});
        m.cv[0].param = 1;  // orthogonal effect coding: needs two levels for a matrix
        char **t = nullptr;
        ASSERT_EQ(zlevtable(m.a, &m.lc, &m.md, 0, &t), 1);
        EXPECT_EQ(m.cv[0].codemat, nullptr);
    }
    {
        Mini m({{"a", 1}, {"b", 1}, {"c", 1}});
        m.cv[0].param = 1;
        char **t = nullptr;
        ASSERT_EQ(zlevtable(m.a, &m.lc, &m.md, 0, &t), 3);
        ASSERT_NE(m.cv[0].codemat, nullptr);
        // Orthogonal effect coding of 3 levels: columns orthogonal, sum of squares 3.
        const double *q = m.cv[0].codemat;
        double s0 = 0, s1 = 0, d = 0;
        for (int L = 0; L < 3; ++L) {
            s0 += q[L * 2] * q[L * 2];
            s1 += q[L * 2 + 1] * q[L * 2 + 1];
            d += q[L * 2] * q[L * 2 + 1];
        }
        EXPECT_NEAR(s0, 3.0, 1e-12);
        EXPECT_NEAR(s1, 3.0, 1e-12);
        EXPECT_NEAR(d, 0.0, 1e-12);
    }
}

TEST_F(LevTab, ReferenceText)
{
    struct Case {
        const char *reflev;
        int keeptext;
        int want;  // level index, or -1 for not found
    } cases[] = {
        {"b", 0, 1}, {"  b", 0, 1}, {"b  ", 0, 1}, {"  b", 1, -1}, {"x", 0, -1}, {"", 0, -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": reflev '" + cases[i].reflev + "'");
        sh::reset();
        Mini m({{"a", 1}, {"b", 1}, {"c", 1}});
        m.cv[0].refidx = REFLEV_TEXT;
        m.cv[0].reflev = cases[i].reflev;
        m.cv[0].keeptext = cases[i].keeptext;
        char **t = nullptr;
        int n = zlevtable(m.a, &m.lc, &m.md, 0, &t);
        if (cases[i].want >= 0) {
            ASSERT_EQ(n, 3);
            EXPECT_EQ(m.cv[0].refidx, cases[i].want);
            // refidx reports b's sorted position (1), while the table lists b last.
            EXPECT_EQ(m.table(3), (V{"a", "c", "b"})) << "the reference moves last";
            EXPECT_FALSE(sh::sent(172, 394));
        } else {
            // When no level matches, the call reports it through message (172, 394) and step code
            // 3000, and leaves refidx, the table and the pool as they were.
            EXPECT_EQ(n, LEVTAB_NOREF);
            EXPECT_TRUE(sh::sent(172, 394));
            EXPECT_EQ(sh::host().steprc, std::vector<int>{3000});
            EXPECT_EQ(m.cv[0].refidx, REFLEV_TEXT);
            EXPECT_EQ(m.cv[0].levtexts, nullptr);
            EXPECT_EQ(m.cv[0].nclasses, 0);
            EXPECT_EQ(sh::live_blocks(m.pool), 0u) << "nothing is left";
        }
    }
    // An empty reference text matches the first blank level.
    sh::reset();
    // The empty text is stored as an all-blank key, which "" matches, so the reference is level 0.
    Mini m({{"", 1}, {"a", 1}});
    m.cv[0].refidx = REFLEV_TEXT;
    m.cv[0].reflev = "";
    char **t = nullptr;
    ASSERT_EQ(zlevtable(m.a, &m.lc, &m.md, 0, &t), 2);
    EXPECT_EQ(m.cv[0].refidx, 0);
}

TEST_F(LevTab, MatrixTooLargeBuildsNothing)
{
    std::vector<std::pair<std::string, int64_t>> lv;
    // Names L00000 to L16384 are distinct and fit the width of 8.
    for (int i = 0; i < 16385; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "L%05d", i);
        lv.push_back({b, 1});
    }
    Mini m(lv, 8);
    // 16385 x 16384 = 268,451,840 cells x 8 bytes = 2,147,614,720, just above 2,147,483,647.
    m.cv[0].param = 1;  // orthogonal effect coding: 16385 x 16384 x 8 bytes > 2^31 - 1
    char **t = nullptr;
    // The count is taken after Mini is built, so any allocation made by zlevtable would change it.
    const long before = sh::alloc_count();
    EXPECT_EQ(zlevtable(m.a, &m.lc, &m.md, 0, &t), LEVTAB_NOMEM);
    EXPECT_TRUE(sh::sent(172, 405));
    EXPECT_EQ(sh::host().steprc, std::vector<int>{1012});
    EXPECT_EQ(m.cv[0].codemat, nullptr);
    EXPECT_EQ(m.cv[0].levtexts, nullptr);
    EXPECT_EQ(sh::live_blocks(m.pool), 0u) << "nothing is left";
    EXPECT_EQ(sh::alloc_count(), before) << "nothing was allocated";
}

TEST_F(LevTab, AllocationFailuresLeaveNothing)
{
    // Makes the k-th allocation after setup fail, raising k until zlevtable gets through all its
    // allocations and returns 3 levels.
    for (long k = 1;; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        sh::reset();
        Mini m({{"b", 2}, {"a", 1}, {"c", 3}});
        m.cv[0].order = 'F';
        m.cv[0].param = 1;
        sh::host().failnth = sh::alloc_count() + k;
        char **t = nullptr;
        int n = zlevtable(m.a, &m.lc, &m.md, 0, &t);
        // failnth is cleared before the checks so they cannot trip it; ASSERT_LT ends the loop if
        // 50 failures pass without success.
        sh::host().failnth = 0;
        if (n == 3) break;
        EXPECT_EQ(n, LEVTAB_NOMEM);
        EXPECT_TRUE(sh::sent(505, 72));
        EXPECT_EQ(sh::live_blocks(m.pool), 0u);
        ASSERT_LT(k, 50);
    }
}

TEST_F(LevTab, SortKeysSwapOnlyKeys)
{
    // Rows {int64 key, 8 payload bytes}: zswapkey moves only the key.
    struct Row {
        int64_t key;
        int64_t payload;
    } rows[3] = {{3, 30}, {1, 10}, {2, 20}};
    int64_t idx[3] = {0, 1, 2};
    // Rows are 16 bytes with an 8-byte "L" key at offset 0, and the index array follows the keys:
    // idx[0] = 1 is the original row of key 1.
    zsortkeys(rows, 3, idx, "L", " ", 8, 16);
    EXPECT_EQ(rows[0].key, 1);
    EXPECT_EQ(rows[2].key, 3);
    EXPECT_EQ(rows[0].payload, 30) << "payload bytes stay";
    EXPECT_EQ(idx[0], 1);
    EXPECT_EQ(idx[1], 2);
    EXPECT_EQ(idx[2], 0);
    // 'D': a missing value is lower than every number; two missing values are equal.
    double d[4] = {2.0, std::nan(""), -1e300, std::nan("")};
    int64_t di[4] = {0, 1, 2, 3};
    // Here the stride equals the key width, so the doubles are packed; both NaNs end up first.
    zsortkeys(d, 4, di, "D", " ", 8, 8);
    EXPECT_TRUE(std::isnan(d[0]) && std::isnan(d[1]));
    EXPECT_EQ(d[2], -1e300);
    EXPECT_EQ(d[3], 2.0);
}

TEST_F(LevTab, Centre)
{
    // From the level pass over levels_in.csv: x of the usable rows.
    auto rows = readcsv(std::string(KV_REFDIR) + "/expected_centre.csv");
    ASSERT_EQ(rows.size(), 1u);
    Fixture f;
    f.build();
    double cr[2] = {0, 0};
    // The centre and half-range are written to consecutive doubles starting at the given address,
    // here centre then halfrange.
    EXPECT_EQ(zcentre(f.a, f.lc, &f.md, 0, &f.q[0].centre), std::stoi(rows[0][6]));
    EXPECT_EQ(f.q[0].centre, std::stod(rows[0][4]));
    EXPECT_EQ(f.q[0].halfrange, std::stod(rows[0][5]));
    // All values 3: centre 3, half-range 0, result 1; no value: 0, nothing written.
    LevelizeCtx lc{};
    double lo = 3, hi = 3;
    // Only cmin and cmax are set, and lo = hi = 3 gives centre 3, half-range 0, result 1.
    lc.cmin = &lo;
    lc.cmax = &hi;
    EXPECT_EQ(zcentre(nullptr, &lc, nullptr, 0, cr), 1);
    EXPECT_EQ(cr[0], 3.0);
    EXPECT_EQ(cr[1], 0.0);
    // lo at the largest double and hi at its negative is the state before any value is seen: the
    // result is 0.
    lo = 1.7976931348623157e308;
    hi = -lo;
    // Preset to 7 so that a write would show.
    cr[0] = cr[1] = 7;
    EXPECT_EQ(zcentre(nullptr, &lc, nullptr, 0, cr), 0);
    EXPECT_EQ(cr[0], 7.0);
}

// GLM coding reads no matrix (its coded rows are zeros): 20,000 levels make
// a table and no n x (n - 1) block, where one would need 3.2 GB and be
// refused above 16,384 levels.
TEST_F(LevTab, GlmCodingBuildsNoMatrix)
{
    std::vector<std::pair<std::string, int64_t>> lv;
    for (int i = 0; i < 20000; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "L%05d", i);
        lv.push_back({b, 1});
    }
    Mini m(lv, 8);
    // GLM coding still gets a 20,000-entry level table but no matrix, so message (172, 405) is not
    // sent.
    m.cv[0].param = PCODE_GLM;
    char **t = nullptr;
    EXPECT_EQ(zlevtable(m.a, &m.lc, &m.md, 0, &t), 20000);
    EXPECT_FALSE(sh::sent(172, 405));
    EXPECT_EQ(m.cv[0].codemat, nullptr);
    EXPECT_EQ(m.cv[0].nclasses, 20000);
}
