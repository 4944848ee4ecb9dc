// The levelization driver: zmoddef + zlev on levels_in.csv (24 records,
// CLASS grp, dose, num, frequency f, continuous x; rows 5, 6, 8 unusable)
// against the peer's levels (expected_levels.csv, order M) and design rows
// (expected_design_rows.csv, reference coding); the unique-name edges; the
// results 1 and 2; a second call; the crossproducts slots it installs.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zcode.h"
#include "design/zdesrow.h"
#include "design/zlev.h"
#include "design/zobsstat.h"
#include "design/zsscp.h"
#include "modelspec/zmoddef.h"
#include "host/kernel/shopt.h"
#include "tests/design/kvlev.h"
#include "tests/kvtest.h"
#include "tests/modelspec/kveff.h"

namespace {

using kveff::Proc;


const std::string kRef = std::string(KV_SOURCE_DIR) + "/tests/data/reference/";

struct Lev : kvlev::LevJob {
    explicit Lev(std::string text = kv::slurp(kRef + "levels_in.csv")) : LevJob(std::move(text), "lev") {}
    int rc = -1;

    std::vector<std::string> levels(int k) const
    {
        std::vector<std::string> v;
        const ClassVar &cv = md.classvars[k];
        for (int l = 0; l < cv.nclasses; ++l) {
            std::string t(cv.levtexts[l], size_t(cv.dispw));
            while (!t.empty() && t.back() == ' ') t.pop_back();
            size_t b = t.find_first_not_of(' ');
            v.push_back(b == std::string::npos ? "" : t.substr(b));
        }
        return v;
    }
};

class Zlev : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
};

TEST_F(Zlev, LevelsAndDesignRowsOfTheReference)
{
    Lev L;
    L.build("grp dose num", "grp dose num x grp*num", PCODE_REF, true);
    L.md.flags |= MDFLAG_NONAMES;
    ASSERT_EQ(zlev(&L.dc), 0);
    // Levels in order M (the peer's), reference last.
    std::map<std::string, std::vector<std::string>> want;
    for (auto &r : kv::csvrows(kRef + "expected_levels.csv"))
        if (r["order"] == "M" && r["descending"] == "0") want[r["variable"]].push_back(r["text"]);
    const char *names[3] = {"grp", "dose", "num"};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(L.levels(k), want[names[k]]) << names[k];
    // Columns: 1 + 5 + 6 + 3 + 1 + 15.
    ASSERT_EQ(L.md.ncols, 31);
    // Design rows of every usable observation.
    std::map<int, std::vector<double>> rows;
    std::ifstream in(kRef + "expected_design_rows.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::getline(ss, cell, ',');
        if (cell != "reference") continue;
        std::getline(ss, cell, ',');
        int obs = std::stoi(cell);
        std::vector<double> v;
        while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
        rows[obs] = v;
    }
    ASSERT_EQ(rows.size(), 21u);
    DcStartFn start = zmethod<DcStartFn>(L.dc.startpass);
    DcNextFn next = zmethod<DcNextFn>(L.dc.nextobs);
    ASSERT_EQ(start(&L.dc, &L.md, nullptr), 0);
    std::vector<double> row(31);
    int obs = 0, checked = 0;
    while (next(&L.dc, &L.md)) {
        ++obs;
        int st = zobsstat(&L.dc, nullptr, nullptr, nullptr);
        if (!rows.count(obs)) {
            EXPECT_NE(st & OBS_NOTUSABLE, 0) << "obs " << obs;
            continue;
        }
        ASSERT_EQ(st & OBS_NOTUSABLE, 0) << "obs " << obs;
        ASSERT_EQ(zdesrow(&L.dc, nullptr, nullptr, row.data()), 0);
        for (int c = 0; c < 31; ++c) EXPECT_EQ(row[size_t(c)], rows[obs][size_t(c)]) << "obs " << obs << " column " << c;
        ++checked;
    }
    EXPECT_EQ(checked, 21);
    // The crossproducts slots are installed: 21 usable rows, frequencies not used.
    ASSERT_NE(L.dc.access.sscpacc, nullptr);
    double *s = zmethod<DaMatFn>(L.dc.access.sscpacc)(&L.dc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], 21);
    // A second call changes no levels and returns 0.
    auto before = L.levels(0);
    EXPECT_EQ(zlev(&L.dc), 0);
    EXPECT_EQ(L.levels(0), before);
    EXPECT_EQ(L.md.ncols, 31);
}

TEST_F(Zlev, ColumnNamesOfTheReference)
{
    // zmoddef + zlev name the columns as the peer does (expected_colnames.csv).
    std::map<std::string, std::vector<std::map<std::string, std::string>>> want;
    for (auto &r : kv::csvrows(kRef + "expected_colnames.csv"))
        if (r["design"].rfind("levels_in", 0) == 0) want[r["coding"] + "|" + r["validvarname"]].push_back(r);
    ASSERT_EQ(want.size(), 4u);
    for (auto &[key, exp] : want) {
        SCOPED_TRACE(key);
        sh::reset();
        sh::opt_setstr("VALIDVARNAME", exp[0]["validvarname"]);
        Lev L;
        L.build("grp dose num", "grp dose num x grp*num", exp[0]["coding"] == "orthef" ? PCODE_OEFF : PCODE_REF, true);
        ASSERT_EQ(zlev(&L.dc), 0);
        ASSERT_EQ(L.md.ncols, int(exp.size()));
        for (auto &e : exp) {
            const int c = std::stoi(e["column"]);
            EXPECT_STREQ(L.md.colnames[c], e["name"].c_str()) << "column " << c;
            EXPECT_STREQ(L.md.collabels[c], e["label"].c_str()) << "column " << c;
        }
        EXPECT_EQ(L.md.flags2 & MDFLAG2_UNIQUE, 0) << "the names are distinct already";
    }
    sh::opt_setstr("VALIDVARNAME", "V7");
}

TEST_F(Zlev, NotFullRankCountsCombinations)
{
    Lev L;
    L.build("grp num", "grp num grp*num", PCODE_GLM, false);
    L.md.flags |= MDFLAG_NONAMES;
    ASSERT_EQ(zlev(&L.dc), 0);
    // Intercept, 7 levels of grp (d too: dose and x are not in this model),
    // 4 of num, the (grp, num) pairs of the rows with a level and a positive
    // frequency.
    std::map<std::pair<std::string, std::string>, int> pairs;
    int obs = 0;
    for (auto &r : kv::csvrows(kRef + "levels_in.csv")) {
        ++obs;
        if (obs == 5) continue;  // grp missing
        if (r["f"].empty() || r["f"] == "." || std::stod(r["f"]) <= 0) continue;  // frequency missing or not positive
        pairs[{r["grp$=Group"], r["num"]}] = 1;
    }
    EXPECT_EQ(L.md.effects[3].ncombos, int(pairs.size()));
    EXPECT_EQ(L.md.ncols, 1 + 7 + 4 + int(pairs.size()));
}

TEST_F(Zlev, ReferenceTextNotALevel)
{
    Lev L;
    L.build("grp", "grp x", PCODE_REF, true);
    L.md.classvars[0].refidx = REFLEV_TEXT;
    L.md.classvars[0].reflev = "  zz";
    L.md.flags |= MDFLAG_NONAMES;
    EXPECT_EQ(zlev(&L.dc), 2);
    EXPECT_TRUE(sh::sent(172, 394));
    EXPECT_GE(L.md.severity, 112);
    EXPECT_EQ(L.md.classvars[0].nclasses, 0) << "no table before every reference text is checked";
}

// A reference asked for as text without a text is the empty one: no level
// of grp is blank, so the driver refuses it as not a level (result 2,
// severity 112), not later as a failure of memory with severity 0.
TEST_F(Zlev, ReferenceTextMissingIsNotALevel)
{
    Lev L;
    L.build("grp", "grp x", PCODE_REF, true);
    L.md.classvars[0].refidx = REFLEV_TEXT;
    L.md.classvars[0].reflev = nullptr;
    L.md.flags |= MDFLAG_NONAMES;
    EXPECT_EQ(zlev(&L.dc), 2);
    EXPECT_TRUE(sh::sent(172, 394));
    EXPECT_GE(L.md.severity, 112);
    EXPECT_TRUE(sh::host().steprc.empty()) << "the table's own search is not reached";
}

TEST_F(Zlev, ReferenceTextAfterLeftJustification)
{
    Lev L;
    L.build("grp", "grp x", PCODE_REF, true);
    L.md.classvars[0].refidx = REFLEV_TEXT;
    L.md.classvars[0].reflev = "  bb";
    L.md.flags |= MDFLAG_NONAMES;
    ASSERT_EQ(zlev(&L.dc), 0);
    // Full rank keeps the level order (A a b bb c e); the reference is bb.
    EXPECT_EQ(L.md.classvars[0].refidx, 3);
    EXPECT_EQ(L.levels(0)[3], "bb");
}

// An allocation that fails while the reference text is looked for (the
// in-order walk's block among them) is a failure of memory, never "not a
// level": bb is one.
TEST_F(Zlev, ReferenceTextSearchFailingIsNoMissingLevel)
{
    std::unique_ptr<Lev> L;
    kv::Fault f;
    f.reset = [&] {
        L.reset();
        L = std::make_unique<Lev>();
        L->build("grp", "grp x", PCODE_REF, true);
        L->md.classvars[0].refidx = REFLEV_TEXT;
        L->md.classvars[0].reflev = "  bb";
        L->md.flags |= MDFLAG_NONAMES;
    };
    f.run = [&] { return zlev(&L->dc); };
    f.leaks = false;  // the design's blocks live in the job's pool and the default allocator until L goes
    f.check = [&](int rc, long) { EXPECT_FALSE(sh::sent(172, 394)) << "result " << rc; };
    EXPECT_GT(kv::faultloop(f), 5);
    L.reset();
}

// Allocations failing one by one over a design that is not full rank (the
// combination pass reads the data through the module's record maps): every
// run is either the whole design or a failure, never "ready" with fewer
// combinations.
TEST_F(Zlev, NotFullRankFailuresAreNeverReady)
{
    int want = -1;
    {
        Lev L;
        L.build("grp num", "grp num grp*num", PCODE_GLM, false);
        L.md.flags |= MDFLAG_NONAMES;
        ASSERT_EQ(zlev(&L.dc), 0);
        want = L.md.ncols;
        ASSERT_GT(want, 12);
    }
    std::unique_ptr<Lev> L;
    kv::Fault f;
    f.reset = [&] {
        L.reset();
        L = std::make_unique<Lev>();
        L->build("grp num", "grp num grp*num", PCODE_GLM, false);
        L->md.flags |= MDFLAG_NONAMES;
    };
    f.run = [&] { return zlev(&L->dc); };
    f.leaks = false;  // the design's blocks live in the job's pool until L goes
    int failed = 0;
    f.check = [&](int rc, long) {
        if (rc == 0) EXPECT_EQ(L->md.ncols, want) << "ready with columns missing";
        else ++failed;
    };
    f.failrc = {0, 1};
    EXPECT_GT(kv::faultloop(f), 5);
    EXPECT_GT(failed, 5);
    L.reset();
}

TEST_F(Zlev, NoUsableValuesGivesOne)
{
    // g is blank (missing) on every row: no levels.
    const char *csv = "g$,x\n,1\n,2\n";
    {
        Lev L(csv);
        L.build("g", "g x", PCODE_REF, true);
        L.md.flags |= MDFLAG_NONAMES;
        EXPECT_EQ(zlev(&L.dc), 1);
    }
    {
        Lev K(csv);
        K.build("g", "g x", PCODE_REF, true);
        K.md.flags |= MDFLAG_NONAMES;
        K.md.flags2 |= MDFLAG2_KEEPALL;
        EXPECT_EQ(zlev(&K.dc), 0) << "KEEPALL skips the check";
        EXPECT_EQ(K.md.effects[1].effcols, 0) << "a CLASS member without levels gives 0 columns, not -1";
    }
    {
        // A continuous variable without a single value: no centre.
        Lev L("x,y\n.,1\n.,2\n");
        L.build("", "x", PCODE_REF, true);
        L.md.flags |= MDFLAG_NONAMES;
        EXPECT_EQ(zlev(&L.dc), 1);
    }
}

// ------------------------------------------------------------------ unique names
TEST_F(Zlev, UniqueNames)
{
    struct Case {
        int L;
        std::vector<std::string> in, want;
    } cases[] = {
        {3, {"A", "A", "A2"}, {"A", "A2", "A23"}},
        {2, {"A", "A", "A2"}, {"A", "A2", "A3"}},
        {32, {"x", "y", "z"}, {"x", "y", "z"}},
        {32, {"B", "B", "B", "B"}, {"B", "B2", "B3", "B4"}},
        {32, {"", ""}, {"", "2"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in.size());
        sh::Pool *pool = sh::poolnew("names", nullptr);
        RqAlloc *a = sh::alloc_of(pool);
        ModelDesign md{};
        md.ncols = int(c.in.size());
        std::vector<char *> names;
        for (auto &s : c.in) {
            char *t = static_cast<char *>(zalloc(a, s.size() + 1, ALLOCF_NOFILL));
            std::memcpy(t, s.c_str(), s.size() + 1);
            names.push_back(t);
        }
        md.colnames = names.data();
        ASSERT_EQ(zuniqnames(&md, a, c.L), 0);
        for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(std::string(md.colnames[i]), c.want[i]) << i;
        EXPECT_EQ((md.flags2 & MDFLAG2_UNIQUE) != 0, c.in != c.want);
        sh::pooldel(pool);
    }
}

TEST_F(Zlev, NoColumnsMakeNoNameNodes)
{
    ModelDesign md{};
    long before = sh::alloc_count();
    EXPECT_EQ(zuniqnames(&md, zg_host->defalloc, 32), 0);
    EXPECT_EQ(sh::alloc_count(), before);
}

}  // namespace
