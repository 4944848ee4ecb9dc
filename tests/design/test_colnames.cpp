// Design column names and labels. The level scheme (zdesnames) on the
// designs of tests/data/reference/expected_colnames.csv (levels from the
// level pass and level tables, full-rank columns enumerated by zcombenum),
// the edge behaviours on hand-made designs, and the effect scheme
// (zeffnames).
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/levels/zlevpass.h"
#include "design/levels/zlevtab.h"
#include "design/zcolnames.h"
#include "design/zdesrow.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shopt.h"
#include "tests/kvtest.h"

namespace {

// Reads a comma-separated file into rows of fields, discarding the first line as a header. Each
// field keeps its text as written.
std::vector<std::vector<std::string>> readcsv(const std::string &path)
{
    std::ifstream in(path);
    // This is EXPECT rather than ASSERT, so a missing file is reported and returns no rows. The
    // caller's row-count assertion then stops the test.
    EXPECT_TRUE(in.good()) << "missing reference file " << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // Discards the header line.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string x;
        while (std::getline(ss, x, ',')) f.push_back(x);
        // std::getline with ',' yields no field for a trailing comma, so an empty last field is
        // added by hand. For example, "a,b," gives the three fields a, b and "".
        if (!line.empty() && line.back() == ',') f.push_back("");
        rows.push_back(f);
    }
    return rows;
}

// A full-rank design over a CSV file: CLASS variables levelized by the level
// pass (order M), continuous variables, effects given by member lists.
struct Design {
    sh::DataSet *ds = nullptr;
    sh::Pool *pool = nullptr;
    RqAlloc *a = nullptr;
    std::vector<ClassVar> cls;
    std::vector<QuantVar> q;
    std::vector<GlmEffect> eff;
    // A deque keeps each stored vector at a fixed address when more are pushed, so pointers
    // returned by list() stay valid while later effects are added.
    std::deque<std::vector<int32_t>> ints;
    ModelDesign md{};
    ObsSource os{};
    DesignCtx dc{};

    // Loads the CSV and sets each CLASS variable to internal order 'M' with the given coding and
    // reference. It then runs the level pass and builds a level table for each CLASS variable,
    // which fills nclasses. Finally it frees the level context's callbacks and its pool.
    Design(const std::string &file, std::vector<std::string> classes, std::vector<std::string> conts, int param,
           int refidx)
    {
        std::string err;
        ds = sh::dataset_load(std::string(KV_REFDIR) + "/" + file, &err);
        EXPECT_NE(ds, nullptr) << err;
        pool = sh::poolnew("colnames test", nullptr);
        a = sh::alloc_of(pool);
        cls.resize(classes.size());
        for (size_t k = 0; k < classes.size(); ++k) {
            cls[k].desc = sh::dataset_var(ds, sh::dataset_varnum(ds, classes[k]));
            cls[k].dispw = -1;
            cls[k].order = 'M';
            cls[k].param = param;
            cls[k].refidx = refidx;
            cls[k].cprefix = -1;
            cls[k].lprefix = -1;
        }
        q.resize(conts.size());
        for (size_t k = 0; k < conts.size(); ++k) q[k].desc = sh::dataset_var(ds, sh::dataset_varnum(ds, conts[k]));
        md.flags = MDFLAG_FULLRANK;
        md.nclass = int(cls.size());
        md.classvars = cls.data();
        md.nquant = int(q.size());
        md.quantvars = q.data();
        md.deforder = 'M';
        // The level context must be built on the same ModelDesign whose classvars and quantvars
        // are set above.
        LevelizeCtx *lc = zlevctx(sh::dataset_handle(ds), &md);
        EXPECT_NE(lc, nullptr);
        EXPECT_EQ(zlevpass(sh::dataset_handle(ds), lc, &md), 0);
        for (int j = 0; j < md.nclass; ++j) {
            char **t = nullptr;
            // The tables are built with a, the test pool's allocator, and each call must return a
            // positive result.
            EXPECT_GT(zlevtable(a, lc, &md, j, &t), 0);
        }
        for (RqThunk *t : {lc->lstart, lc->lnext, lc->lfetch})
            if (t && rqthunkfn(t) != static_cast<void *>(t)) rqcbfree(t);
        // Frees only the level context's own pool. Whatever zlevtable placed in a stays alive
        // until the destructor.
        rqpooldel(lc->lpool);
        // Gives the observation source the test pool's allocator; zdesnames is handed dc.
        os.alloc = a;
        dc.obssrc = &os;
        dc.design = &md;
    }
    ~Design()
    {
        sh::pooldel(pool);
        sh::dataset_free(ds);
    }
    // Stores a copy of v and returns its data pointer, which stays valid for the lifetime of the
    // Design.
    int32_t *list(std::vector<int32_t> v)
    {
        ints.push_back(std::move(v));
        return ints.back().data();
    }
    // An effect: continuous members, crossed CLASS members.
    void effect(std::vector<int32_t> cont, std::vector<int32_t> cross, const char *name = "")
    {
        GlmEffect g{};
        g.name = const_cast<char *>(name);
        g.ncont = int(cont.size());
        g.contm = list(cont);
        g.ncross = int(cross.size());
        g.nclassm = g.ncross;
        std::vector<int32_t> cm = cross;
        cm.resize(2 * cross.size(), 0);
        g.classm = list(cm);
        g.crossm = g.classm;
        g.nestm = g.classm + g.ncross;
        int cols = 1;
        for (int m : cross) cols *= cls[size_t(m)].nclasses - 1;
        g.effcols = g.basecols = cols;
        eff.push_back(g);
    }
    // Call this after the last effect(). It takes eff.data() only once no push_back can move the
    // array. Effects receive consecutive first columns in the order they were added, so an
    // intercept of 1 column followed by a 6-column effect puts that effect at columns 1 to 6.
    void ready()
    {
        int col = 0;
        md.neff = int(eff.size());
        md.effects = eff.data();
        for (auto &g : eff) {
            g.firstcol = col;
            col += g.effcols;
            if (g.nclassm > 0) {
                // Only effects with CLASS members are enumerated. The resulting table, one row of
                // nclassm levels per column, becomes the column-to-levels map.
                zcombenum(&md, a, &g, nullptr);
                g.colcombo = g.comboenum;
                g.combostride = g.nclassm;
            }
        }
        md.ncols = col;
    }
};

class ColNames : public ::testing::Test {
protected:
    // Every test starts from a reset host with VALIDVARNAME set to V7. TearDown restores V7
    // because several tests change it.
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::opt_setstr("VALIDVARNAME", "V7");
    }
    void TearDown() override { sh::opt_setstr("VALIDVARNAME", "V7"); }
};

}  // namespace

TEST_F(ColNames, ReferenceDesigns)
{
    auto rows = readcsv(std::string(KV_REFDIR) + "/expected_colnames.csv");
    ASSERT_EQ(rows.size(), 134u);
    std::map<std::string, std::vector<std::vector<std::string>>> want;
    // Groups the expected rows by design, coding name and VALIDVARNAME value. In each row, field 3
    // is the column, field 4 the name and field 5 the label.
    for (auto &r : rows) want[r[0] + "|" + r[1] + "|" + r[2]].push_back(r);
    ASSERT_EQ(want.size(), 6u);
    for (auto &[key, exp] : want) {
        SCOPED_TRACE(key);
        // Resets the host between groups so that messages and options from one design do not carry
        // into the next.
        sh::reset();
        sh::opt_setstr("VALIDVARNAME", exp[0][2]);
        // rfind with position 0 serves as a prefix test: it is true only for keys whose design
        // starts with "lung".
        const bool lung = exp[0][0].rfind("lung", 0) == 0;
        // "orthef" selects coding 1; every other coding name selects 2.
        const int param = exp[0][1] == "orthef" ? 1 : 2;
        if (lung) {
            Design d("lung.csv", {"sex", "ph_ecog"}, {"age"}, param, REFLEV_FIRST);
            d.md.flags |= MDFLAG_NOINT;
            d.effect({0}, {});
            d.effect({}, {0});
            d.effect({}, {1});
            d.ready();
            ASSERT_EQ(zdesnames(&d.dc), 0);
            ASSERT_EQ(d.md.ncols, int(exp.size()));
            for (auto &e : exp) {
                const int c = std::stoi(e[3]);
                EXPECT_STREQ(d.md.colnames[c], e[4].c_str()) << "column " << c;
                EXPECT_STREQ(d.md.collabels[c], e[5].c_str()) << "column " << c;
            }
        } else {
            Design d("levels_in.csv", {"grp", "dose", "num"}, {"x"}, param, REFLEV_LAST);
            d.effect({}, {});      // intercept
            d.effect({}, {0});     // grp
            d.effect({}, {1});     // dose
            d.effect({}, {2});     // num
            d.effect({0}, {});     // x
            d.effect({}, {0, 2});  // grp*num
            d.ready();
            ASSERT_EQ(zdesnames(&d.dc), 0);
            ASSERT_EQ(d.md.ncols, int(exp.size()));
            // These track the longest expected name and label in the group. maxname and maxlabel
            // must equal them.
            size_t ln = 0, ll = 0;
            for (auto &e : exp) {
                const int c = std::stoi(e[3]);
                EXPECT_STREQ(d.md.colnames[c], e[4].c_str()) << "column " << c;
                EXPECT_STREQ(d.md.collabels[c], e[5].c_str()) << "column " << c;
                ln = std::max(ln, e[4].size());
                ll = std::max(ll, e[5].size());
            }
            EXPECT_EQ(d.md.maxname, int(ln));
            EXPECT_EQ(d.md.maxlabel, int(ll));
        }
    }
}

namespace {

// One record with one level, named through zcolnames.
struct One {
    // Holds a single column-name record with one level. Both text fields are blank-padded and the
    // coded copies equal the plain ones.
    ColNameRec *r = nullptr;
    LevelLabel l{};
    sh::Pool *pool = sh::poolnew("colnames edge", nullptr);
    One(const std::string &name, const std::string &label, const std::string &level)
    {
        r = zcolrecs(1, sh::alloc_of(pool));
        std::memcpy(r->name, name.data(), name.size());
        std::memcpy(r->label, label.data(), label.size());
        // The padding lets colname() and label() find the end of the text by trimming trailing
        // blanks.
        std::memset(l.shorttext, ' ', sizeof l.shorttext);
        std::memset(l.longtext, ' ', sizeof l.longtext);
        std::memcpy(l.shorttext, level.data(), std::min(level.size(), sizeof l.shorttext));
        std::memcpy(l.longtext, level.data(), std::min(level.size(), sizeof l.longtext));
        std::memcpy(l.codedshort, l.shorttext, sizeof l.shorttext);
        std::memcpy(l.codedlong, l.longtext, sizeof l.longtext);
        // The level points back to its record, and the record's level list is this one level.
        l.owner = r;
        r->levels = &l;
    }
    ~One() { sh::pooldel(pool); }
    // If the name is all blanks, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // result is "".
    std::string colname() const
    {
        std::string s(l.colname, COLNAME_MAX);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    std::string label() const
    {
        // zcolnames leaves the column label in the level's long text, so that is what this reads.
        std::string s(l.longtext, COLLABEL_MAX);
        size_t e = s.find_last_not_of(' ');
        return e == std::string::npos ? "" : s.substr(0, e + 1);
    }
};

}  // namespace

TEST_F(ColNames, LevelNameEdges)
{
    struct Case {
        const char *vv, *name, *label, *level, *colname, *collabel;
    } cases[] = {
        {"V7", "Treatment", "Treatment", "A", "TreatmentA", "Treatment A"},
        {"V7", "Dose", "Dose", "1.5", "Dose1D5", "Dose 1.5"},
        {"ANY", "Dose", "Dose", "1.5", "Dose1.5", "Dose 1.5"},
        {"any", "Dose", "Dose", "1.5", "Dose1.5", "Dose 1.5"},
        {"V7", "Dose", "Dose", "-2", "DoseN2", "Dose -2"},
        {"V7", "Dose", "Dose", "E5", "DoseE5", "Dose E5"},
        {"V7", "Dose", "Dose", "+1E3", "DoseP1E3", "Dose +1E3"},
        {"V7", "g", "g", "A.5", "gA_5", "g A.5"},  // not all number characters: the rule leaves it, rqnamenorm makes it valid
        // a 31-character name: prefix 32 - 2 = 30 characters, then the level
        {"V7", "averyveryverylongvariablename_x", "L", "level", "averyveryverylongvariablename_le", "L level"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.level + " under " + c.vv);
        sh::opt_setstr("VALIDVARNAME", c.vv);
        One o(c.name, c.label, c.level);
        zcolnames(o.r, 1);
        // Expected names are cut to 32 characters. In the long case, a 30-character prefix plus
        // "level" makes 35 characters, which become "averyveryverylongvariablename_le".
        EXPECT_EQ(o.colname(), std::string(c.colname).substr(0, 32));
        EXPECT_EQ(o.label(), c.collabel);
    }
}

TEST_F(ColNames, LongLabelsAreFittedInto256)
{
    // A 300-character label with a 3-character level: the level keeps its
    // text, the prefix shrinks (w = 256 - 1 - 3).
    One o("v", std::string(300, 'L').substr(0, 256), "abc");
    zcolnames(o.r, 1);
    std::string lab = o.label();
    EXPECT_EQ(lab.size(), 256u);
    // The label has 256 characters: 252 are prefix characters, then a blank and "abc" at positions
    // 253 to 255.
    EXPECT_EQ(lab.substr(252), " abc");
    // A 300-character level text with lprefix set: cut at 256 too.
    One p("v", "Label", std::string(200, 'x'));
    // With lprefix set and the long text filled with 'y' across its whole width, the label is
    // still cut to 256 characters and still begins with the variable label.
    p.r->lprefix = 100;
    std::memset(p.l.longtext, 'y', COLLABEL_MAX);
    zcolnames(p.r, 1);
    EXPECT_EQ(p.label().size(), 256u);
    EXPECT_EQ(p.label().substr(0, 6), "Label ");
}

TEST_F(ColNames, GlmCodingAndNoIntercept)
{
    Design d("levels_in.csv", {"grp"}, {}, 6, REFLEV_LAST);  // GLM coding: one column per level
    d.md.flags = MDFLAG_FULLRANK | MDFLAG_NOINT;
    d.effect({}, {});  // an effect without members, but no intercept
    d.effect({}, {0});
    d.ready();
    ASSERT_EQ(zdesnames(&d.dc), 0);
    // Under MDFLAG_NOINT, an effect without members is not named Intercept.
    EXPECT_STRNE(d.md.colnames[0], "Intercept");
    // The level texts name the columns, as under codes 0, 2, 7 and 9 (the
    // levels of grp ascending: A, a, b, bb, c, d, e).
    EXPECT_STREQ(d.md.colnames[1], "grpA");
    EXPECT_STREQ(d.md.collabels[1], "Group A");
    EXPECT_STREQ(d.md.colnames[2], "grpa");
}

TEST_F(ColNames, EffectSchemeGeneratedNames)
{
    Design d("levels_in.csv", {"grp", "num"}, {}, 2, REFLEV_LAST);
    d.effect({}, {0}, "grp");
    d.effect({}, {1}, "num");
    d.ready();
    // The effect scheme is switched on after ready() so that the column layout and combination
    // tables already exist.
    d.md.effcolnames = 1;
    d.md.gennames = 1;
    for (int e = 0; e < 2; ++e) ASSERT_EQ(zeffnames(&d.md, d.a, e, 3), 0);
    // Without dose and x every row is usable: grp has 7 levels (6 columns), num 4 (3).
    EXPECT_STREQ(d.md.colnames[0], "_X1");
    EXPECT_STREQ(d.md.colnames[5], "_X6");
    EXPECT_STREQ(d.md.colnames[6], "_X1") << "numbers restart in every effect";
    EXPECT_STREQ(d.md.collabels[0], "grp A");
    EXPECT_STREQ(d.md.collabels[6], "num 2");
    // "%*s%d": the first namewidth - 1 characters of the prefix, then the number.
    d.md.nameprefix = const_cast<char *>("COLUMN");
    d.md.namewidth = 4;
    ASSERT_EQ(zeffnames(&d.md, d.a, 1, 3), 0);
    // With width 4, the prefix "COLUMN" keeps its first three characters and the number follows:
    // "COL1".
    EXPECT_STREQ(d.md.colnames[6], "COL1");
    // Names from the labels, made valid.
    d.md.gennames = 0;
    ASSERT_EQ(zeffnames(&d.md, d.a, 0, 3), 0);
    // With gennames off, the name comes from the label "grp A", made valid by turning the blank
    // into an underscore.
    EXPECT_STREQ(d.md.colnames[0], "grp_A");
}
