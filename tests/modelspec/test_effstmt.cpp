// EFFECT statements, spline options and the design builder: the records a
// statement makes, their names, options, term tables and messages, and the
// GlmEffect records of a model statement.
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include "modelspec/zeffstmt.h"
#include "modelspec/zmoddef.h"
#include "modelspec/zsplopts.h"
#include "tests/modelspec/kveff.h"

namespace {

using kveff::join;
using kveff::msgs;
using kveff::Proc;

// Holds the design and the builder's return code. rc starts at -1 and stays there when parsing
// fails, so a test can tell that zmoddef never ran.
struct Built {
    ModelDesign md{};
    int rc = -1;
};

// Parses CLASS and MODEL and builds the design (contlist 1, classlist 2, effects slot 3).
Built build(Proc &p, const std::string &cls, const std::string &model, int noint = 0)
{
    Built b;
    b.md.fmtwidth = -1;
    std::string err;
    // A parse failure is recorded with ADD_FAILURE, and the test goes on with rc still -1 rather
    // than stopping.
    if (!p.model(cls, model, &err)) {
        ADD_FAILURE() << err;
        return b;
    }
    RqStmt *m = nullptr;
    // If several MODEL statements exist, the last one wins. If none exists, m stays null and is
    // handed to zmoddef as null.
    for (RqStmt &s : p.nodes)
        if (std::strcmp(s.word, "MODEL") == 0) m = &s;
    // The two trailing arguments are noint and 1. A test that passes noint as 1 gets no Intercept
    // effect, so CrossedSplitEffects finds exactly its six crossed effects and
    // AllClassOfConstructedMembers finds its effect at index 0.
    b.rc = zmoddef(&b.md, p.ctx.ds, 1, 2, m, 3, noint, 1);
    return b;
}

// Lists each constructed-effect part's name, read with its length enamelen rather than up to a
// terminator. A part without a name shows as "-".
std::vector<std::string> cefnames(const ModelDesign &md)
{
    std::vector<std::string> v;
    for (int i = 0; i < md.ncef; ++i) v.push_back(md.cefs[i].ename ? std::string(md.cefs[i].ename, size_t(md.cefs[i].enamelen)) : "-");
    return v;
}

// Lists the model effects' names as terminated strings, with "-" for a null name.
std::vector<std::string> effnames(const ModelDesign &md)
{
    std::vector<std::string> v;
    for (int i = 0; i < md.neff; ++i) v.push_back(md.effects[i].name ? md.effects[i].name : "-");
    return v;
}

// Points the statement's knot list at the caller's vector without copying. The vector must outlive
// the zsplopts call, and any sorting or thinning that zsplopts does in place shows in the vector
// afterwards.
void knots(Proc &p, RqEffStmtInfo *in, std::vector<double> *keep)
{
    in->knots.count = int32_t(keep->size());
    in->knots.items = keep->data();
}

// ------------------------------------------------------------------ spline options
TEST(SplineOptions, Defaults)
{
    Proc p;
    p.effect("sp", CEFTYPE_SPLINE, {"x"});
    ModelDesign md{};
    SplineControl sc{};
    // A spline statement that gives no option gets cubic degree, three equally spaced knots, a
    // B-spline basis and all columns. Both bounds are left NaN.
    ASSERT_EQ(zsplopts(&md, &sc, 1, &p.nodes.back(), "sp", 2, 0), 0);
    EXPECT_EQ(sc.degree, 3);
    EXPECT_EQ(sc.knotmethod, KNOTM_EQUAL);
    EXPECT_EQ(sc.nknots, 3);
    EXPECT_EQ(sc.basis, SPLBASIS_BSPLINE);
    EXPECT_EQ(sc.splcols, SPLCOLS_ALL);
    EXPECT_TRUE(std::isnan(sc.lowerbound) && std::isnan(sc.upperbound));
    EXPECT_EQ(msgs(), "");
}

TEST(SplineOptions, Table)
{
    // Each case sets the statement flags and up to three options, then states the return code,
    // basis, degree, knot count, message codes and the knot list that zsplopts should leave.
    struct C {
        const char *name;
        uint8_t flag28;
        int basis, degree, method;       // 0: not given
        std::vector<double> list;
        int rc, wantbasis, wantdegree, wantknots;
        const char *messages;
        std::vector<double> after;       // the host's list afterwards
    };
    // Natural splines are forced to the truncated power basis and degree 3. Asking for a B-spline
    // adds 174/88, and asking for degree 2 adds 174/87. In both cases the result is kept and rc
    // stays 0.
    const C cases[] = {
        {"natural, no basis", EFFSTF_NATURAL, 0, 0, 0, {}, 0, SPLBASIS_TPF, 3, 3, "", {}},
        {"natural, B-spline asked", EFFSTF_NATURAL, 1, 0, 0, {}, 0, SPLBASIS_TPF, 3, 3, "174/88", {}},
        {"natural of degree 2", EFFSTF_NATURAL, 0, 2, 0, {}, 0, SPLBASIS_TPF, 3, 3, "174/87", {}},
        {"five equal knots", 0, 0, 3, KNOTM_LIST, {1, 2, 2, 2, 2, 2, 3}, 0, SPLBASIS_BSPLINE, 3, 6, "174/62", {1, 2, 2, 2, 2, 3}},
        {"seven equal knots", 0, 0, 3, KNOTM_LIST, {5, 5, 5, 5, 5, 5, 5}, 0, SPLBASIS_BSPLINE, 3, 4, "174/62", {5, 5, 5, 5}},
        {"sorted", 0, 0, 3, KNOTM_LIST, {3, 1, 2}, 0, SPLBASIS_BSPLINE, 3, 3, "", {1, 2, 3}},
        {"full list too short", 0, 0, 3, KNOTM_FULLLIST, {1, 2, 3, 4, 5}, 1, SPLBASIS_BSPLINE, 3, 5, "174/61", {1, 2, 3, 4, 5}},
        {"full list, truncated power", 0, 2, 3, KNOTM_FULLLIST, {1, 2, 3}, 0, SPLBASIS_TPF, 3, 3, "174/60", {1, 2, 3}},
        {"multilevel, truncated power", 0, 2, 3, KNOTM_MULTILEVEL, {}, 0, SPLBASIS_TPF, 3, 3, "174/26", {}},
        {"natural, repeated knots", EFFSTF_NATURAL, 0, 0, KNOTM_LIST, {1, 2, 2, 3}, 1, SPLBASIS_TPF, 3, 4, "174/90", {1, 2, 2, 3}},
    };
    // Knot examples: {1,2,2,2,2,2,3} holds five 2s, which are thinned to four, giving six knots.
    // Seven 5s become four. {3,1,2} is sorted ascending in place. A full list of 5 knots is too
    // short for degree 3 and is refused with 174/61.
    for (const C &c : cases) {
        SCOPED_TRACE(c.name);
        Proc p;
        RqEffStmtInfo *in = p.effect("sp", CEFTYPE_SPLINE, {"x"});
        RqStmt *s = &p.nodes.back();
        s->flag28 = c.flag28;
        // An option is set only when the case gives a nonzero value. A 0 therefore leaves it
        // ungiven, and zsplopts falls back to its default.
        if (c.basis) in->basis = {1, {}, double(c.basis)};
        if (c.degree) in->degree = {1, {}, double(c.degree)};
        if (c.method) in->knotmethod = {1, {}, double(c.method)};
        // The case's list is copied so the table stays const. zsplopts then rewrites the copy
        // through the pointer set by knots().
        std::vector<double> list = c.list;
        knots(p, in, &list);
        ModelDesign md{};
        SplineControl sc{};
        EXPECT_EQ(zsplopts(&md, &sc, 1, s, "sp", 2, 0), c.rc);
        EXPECT_EQ(sc.basis, c.wantbasis);
        EXPECT_EQ(sc.degree, c.wantdegree);
        EXPECT_EQ(sc.nknots, c.wantknots);
        EXPECT_EQ(msgs(), c.messages);
        // The list is read back through the statement's pointer and count, which zsplopts may have
        // shortened. For example, seven 5s come back with a count of 4.
        EXPECT_EQ(std::vector<double>(in->knots.items, in->knots.items + in->knots.count), c.after);
        // The message text is checked only for the thinning warning. Its limit of 4 matches the
        // four repeats kept in the after lists.
        if (std::string(c.messages) == "174/62") {
            EXPECT_EQ(sh::host().msgs.back().text, "Repeated knots or percentiles of sp are kept at most 4 times.");
        }
        // A refused case (rc 1) leaves severity 1012, and one accepted with a message leaves 4.
        // Cases with neither are not checked here.
        if (c.rc) {
            EXPECT_EQ(md.severity, 1012);
        } else if (*c.messages) {
            EXPECT_EQ(md.severity, 4);
        }
    }
}

// A knot list beyond 1,000 is refused before it is sorted or thinned; a
// list of 1,000 is taken.
TEST(SplineOptions, KnotListIsBounded)
{
    // 1000 is the largest count taken and 1001 the first refused. 1000000 checks that a far larger
    // count is refused the same way.
    for (int n : {1000, 1001, 1000000}) {
        SCOPED_TRACE(n);
        Proc p;
        RqEffStmtInfo *in = p.effect("sp", CEFTYPE_SPLINE, {"x"});
        RqStmt *s = &p.nodes.back();
        in->knotmethod = {1, {}, double(KNOTM_LIST)};
        std::vector<double> list(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) list[size_t(i)] = n - i;  // descending: a sort would change it
        knots(p, in, &list);
        ModelDesign md{};
        SplineControl sc{};
        const int rc = zsplopts(&md, &sc, 1, s, "sp", 2, 0);
        // The descending values n down to 1 are all distinct, so nothing is thinned and all 1000
        // knots are kept.
        if (n <= 1000) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sc.nknots, n);
            EXPECT_EQ(msgs(), "");
            continue;
        }
        EXPECT_EQ(rc, ZSPL_REJECT);
        EXPECT_EQ(msgs(), "174/101");
        EXPECT_EQ(sh::host().msgs.back().text,
                  "The spline effect sp asks for " + std::to_string(n) + " knots; a spline takes at most 1000.");
        EXPECT_EQ(md.severity, 1012);
        // Sorting would have moved the smallest value, 1, to the front.
        EXPECT_EQ(list.front(), double(n)) << "the list is not sorted";
    }
}

// A spline degree outside 0 to 1,000 (or not a number) is refused naming the
// effect, before anything is sized by it; 0 and 1,000 are taken.
TEST(SplineOptions, DegreeIsBounded)
{
    // text is the expected message, or null when the text is not compared, as for NaN.
    struct Case {
        double degree;
        bool taken;
        const char *text;
    } cases[] = {
        {0, true, ""},
        {1000, true, ""},
        {1001, false, "The spline effect sp asks for degree 1001; a spline's degree is a number from 0 to 1000."},
        {-1, false, "The spline effect sp asks for degree -1; a spline's degree is a number from 0 to 1000."},
        {1e300, false, "The spline effect sp asks for degree 1e+300; a spline's degree is a number from 0 to 1000."},
        {std::nan(""), false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.degree);
        Proc p;
        RqEffStmtInfo *in = p.effect("sp", CEFTYPE_SPLINE, {"x"});
        RqStmt *s = &p.nodes.back();
        // The degree, including NaN and 1e300, is stored as given, so any range check falls to
        // zsplopts.
        in->degree = {1, {}, c.degree};
        ModelDesign md{};
        SplineControl sc{};
        const int rc = zsplopts(&md, &sc, 1, s, "sp", 2, 0);
        if (c.taken) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sc.degree, int(c.degree));
            EXPECT_EQ(msgs(), "");
            continue;
        }
        EXPECT_EQ(rc, ZSPL_REJECT);
        EXPECT_EQ(msgs(), "174/103");
        if (c.text) {
            EXPECT_EQ(sh::host().msgs.back().text, c.text);
        }
        EXPECT_EQ(md.severity, 1012);
        // A fresh SplineControl shows that the second refusal does not rest on what the first call
        // left in sc. Only md is reused.
        SplineControl quiet{};
        EXPECT_EQ(zsplopts(&md, &quiet, 1, s, "sp", 2, 1), ZSPL_REJECT) << "the statement count refuses it too";
    }
}

// The columns of one spline variable, worked by hand: a B-spline of degree
// d on q interior knots has d + q + max(d, 1) knots and that less d - 1
// columns (all of them for degree 0; a full list of q knots gives q - d + 1);
// a truncated power basis has q knot columns (q - 2 natural) and, as
// splcols asks, d polynomial columns and a constant (1 natural).
TEST(SplineOptions, ColumnsOfAVariable)
{
    // q is the number of interior knots (the list length for a full list), and cols is the
    // expected column count.
    struct Case {
        int basis, method, degree, natural, splcols, q, cols;
    } cases[] = {
        {SPLBASIS_BSPLINE, KNOTM_EQUAL, 3, 0, 0, 3, 7},      // 9 knots
        {SPLBASIS_BSPLINE, KNOTM_EQUAL, 1, 0, 0, 4, 6},      // 6 knots
        {SPLBASIS_BSPLINE, KNOTM_EQUAL, 0, 0, 0, 2, 3},      // 3 knots, 3 columns
        {SPLBASIS_BSPLINE, KNOTM_MULTILEVEL, 3, 0, 0, 0, 4}, // boundary knots alone
        {SPLBASIS_BSPLINE, KNOTM_FULLLIST, 3, 0, 0, 10, 8},
        {SPLBASIS_TPF, KNOTM_EQUAL, 3, 0, 0, 2, 2},
        {SPLBASIS_TPF, KNOTM_EQUAL, 3, 0, 1, 2, 5},
        {SPLBASIS_TPF, KNOTM_EQUAL, 3, 0, 2, 2, 6},
        {SPLBASIS_TPF, KNOTM_EQUAL, 3, 1, 2, 4, 4},
        {SPLBASIS_TPF, KNOTM_EQUAL, 3, 1, 0, 2, 0},
    };
    // Worked cases for B-splines: degree 3 with q 3 gives 3+3+3 = 9 knots, and 9 − 2 = 7 columns.
    // Degree 1 with q 4 gives 6 knots and 6 columns. Multilevel degree 3 with q 0 gives 6 knots
    // and 4 columns. A full list of 10 at degree 3 gives 10 − 3 + 1 = 8.
    for (const Case &c : cases) {
        // Worked cases for the truncated power basis with q 2: 2 knot columns, plus 3 polynomial
        // columns under splcols 1 (5), plus the constant under splcols 2 (6). Natural with q 4 and
        // splcols 2 gives 2 + 1 + 1 = 4. Natural with q 2 and splcols 0 gives 0.
        SplineControl sc{};
        sc.basis = uint8_t(c.basis);
        sc.knotmethod = uint8_t(c.method);
        sc.degree = c.degree;
        sc.natural = uint8_t(c.natural);
        sc.splcols = uint8_t(c.splcols);
        EXPECT_EQ(zsplvarcols(&sc, c.q), c.cols) << c.basis << " " << c.method << " degree " << c.degree << " q " << c.q;
    }
}

// ------------------------------------------------------------------ EFFECT statements
TEST(EffectStatements, SplitSplineByColumn)
{
    Proc p;
    // x is listed twice to show that duplicates collapse before any columns are made.
    RqEffStmtInfo *in = p.effect("sp", CEFTYPE_SPLINE, {"x", "y", "x"});
    // This flag makes every column of every variable its own part.
    p.nodes.back().flag28 = EFFSTF_SPLITCOLS;
    Built b = build(p, "", "sp");
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(in->vars.count, 2) << "the repeated x counts once";
    // The defaults (degree 3, three knots) give 7 B-spline columns per variable, as in
    // ColumnsOfAVariable, so x and y make 14 parts.
    EXPECT_EQ(join(cefnames(b.md)), "sp_x:1 sp_x:2 sp_x:3 sp_x:4 sp_x:5 sp_x:6 sp_x:7 sp_y:1 sp_y:2 sp_y:3 sp_y:4 sp_y:5 sp_y:6 sp_y:7");
    // ceftab holds a pair per EFFECT statement: its first part and its part count. Here that is
    // parts 0 through 13.
    EXPECT_EQ(b.md.ceftab[0], 0);
    EXPECT_EQ(b.md.ceftab[1], 14);
    // Part 9 is y's third column: 7 parts of x come first, then index 2 of y. grpfirst 7 is y's
    // first part, while grpcount on part 0 spans all 14.
    const EftVar &y3 = b.md.cefs[9];
    EXPECT_EQ(y3.grpfirst, 7);
    EXPECT_EQ(y3.sharesvals, 1);
    EXPECT_EQ(y3.grplead, 0);
    EXPECT_EQ(b.md.cefs[0].grpcount, 14);
    // The part's first quantitative member leads back to the variable y itself.
    EXPECT_EQ(b.md.quantvars[y3.qmembers[0]].desc->varnum, p.varnum("y"));
    // the model's effect s becomes 14 effects, one per part
    EXPECT_EQ(b.md.neff, 15);
    // Index 0 is the Intercept, so the split parts fill indices 1 to 14.
    EXPECT_EQ(std::string(b.md.effects[1].name), "sp_x:1");
    EXPECT_EQ(std::string(b.md.effects[14].name), "sp_y:7");
    EXPECT_EQ(b.md.effects[14].splitcopy, 1);
    EXPECT_EQ(std::string(b.md.effects[14].basename), "sp") << "the listed effect's name";
}

TEST(EffectStatements, MultilevelAndMaps)
{
    Proc p;
    RqEffStmtInfo *a = p.effect("m", CEFTYPE_SPLINE, {"x"});
    // A multilevel spline with scale levels 0 to 2 makes one part per level, named m_S0 to m_S2.
    a->knotmethod = {1, {}, double(KNOTM_MULTILEVEL)};
    a->scalefirst = {1, {}, 0};
    a->scalelast = {1, {}, 2};
    p.effect("col", CEFTYPE_COLLECTION, {"y", "z"});
    p.add("WEIGHT");
    Built b = build(p, "", "m col");
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(join(cefnames(b.md)), "m_S0 m_S1 m_S2 col");
    EXPECT_EQ(b.md.ceftab[0], 0);
    EXPECT_EQ(b.md.ceftab[1], 3);
    EXPECT_EQ(b.md.ceftab[2], 3);
    // The collection col is a single part, at index 3, holding both of its variables.
    EXPECT_EQ(b.md.ceftab[3], 1);
    // Part 2 is m_S2, and it carries its own level.
    EXPECT_EQ(b.md.cefs[2].splinectl->scalelevel[0], 2);
    EXPECT_EQ(b.md.cefs[3].nqmembers, 2);
}

TEST(EffectStatements, Polynomial)
{
    for (bool expand : {false, true}) {
        Proc p;
        RqEffStmtInfo *in = p.effect("pl", CEFTYPE_POLY, {"x", "y"});
        // x and y with degree at most 3 and no power above 2 give seven terms: x, y, x², xy, y²,
        // x²y and xy². x³ and y³ are excluded by the power limit, and x²y² by the degree.
        in->pdegree = {1, {}, 3};
        in->maxpower = {1, {}, 2};
        // This flag writes powers as repeated products, for example x*x instead of x^2.
        if (expand) p.nodes.back().flag2b = EFFSTF_EXPANDPOW;
        Built b = build(p, "", "pl");
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(join(cefnames(b.md)), expand ? "x y x*x x*y y*y x*x*y x*y*y" : "x y x^2 x*y y^2 x^2*y x*y^2");
        const PolyControl *pc = b.md.cefs[0].polyctl;
        EXPECT_EQ(pc->nterms, 7);
        // The parts share one run of values, one slot per term, so part 6 lies six slots past part
        // 0.
        EXPECT_EQ(b.md.cefs[6].evalues, b.md.cefs[0].evalues + 6);
        // Every part keeps the statement's name, read with its length.
        EXPECT_EQ(std::string(b.md.cefs[0].stmtname, size_t(b.md.cefs[0].stmtnamelen)), "pl");
    }
}

// The polynomial term sets of the reference file.
TEST(EffectStatements, PolynomialTermsEqualTheReference)
{
    std::ifstream in(std::string(KV_REFDIR) + "/design_terms.csv");
    ASSERT_TRUE(in.good());
    std::map<std::string, std::set<std::string>> ref;
    std::string line;
    // The header row is skipped.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // Each row is split at its first and last comma into kind, key and term. Only "poly" rows
        // are kept, grouped by key.
        size_t a = line.find(','), c = line.rfind(',');
        if (line.substr(0, a) == "poly") ref[line.substr(a + 1, c - a - 1)].insert(line.substr(c + 1));
    }
    ASSERT_EQ(ref.size(), 6u);
    for (const auto &[key, terms] : ref) {
        int u = 0, D = 0, m = 0;
        // A key such as "u=2 D=3 maxpower=2" gives the number of variables, the degree and the
        // power limit.
        ASSERT_EQ(std::sscanf(key.c_str(), "u=%d D=%d maxpower=%d", &u, &D, &m), 3);
        std::vector<std::string> vars = {"x", "y", "z"};
        vars.resize(size_t(u));
        Proc p;
        RqEffStmtInfo *e = p.effect("pl", CEFTYPE_POLY, vars);
        e->pdegree = {1, {}, double(D)};
        e->maxpower = {1, {}, double(m)};
        // ONEPOLY keeps every term in the single part cefs[0], whose labels are compared as a set
        // so that order does not matter.
        p.nodes.back().opt = EFFSTF_ONEPOLY;
        Built b = build(p, "", "pl");
        ASSERT_EQ(b.rc, 0) << key;
        const EftVar &ev = b.md.cefs[0];
        std::set<std::string> got;
        for (int k = 0; k < ev.ecols; ++k) got.insert(std::string(ev.elabels[k], size_t(ev.lablens[k])));
        EXPECT_EQ(got, terms) << key;
        // A set hides duplicate labels, so the column count is compared as well.
        EXPECT_EQ(size_t(ev.ecols), terms.size()) << key;
    }
}

TEST(EffectStatements, LagAddsItsPeriod)
{
    Proc p;
    RqEffStmtInfo *in = p.effect("lg", CEFTYPE_LAG, {"A"});
    // The period variable P and the subject variable Q are given as variable lists.
    in->period.items = p.intlist({"P"}, &in->period.count);
    in->subjects.items = p.intlist({"Q"}, &in->subjects.count);
    in->sep = {2, {}, "_"};
    // The separator is used only when this flag is set.
    p.nodes.back().flag28 = EFFSTF_SEP;
    Built b = build(p, "A", "lg");
    ASSERT_EQ(b.rc, 0);
    // Only A is on the CLASS statement. The lag adds P and Q, so A, P and Q are class variables 0,
    // 1 and 2.
    ASSERT_EQ(b.md.nclass, 3);
    EXPECT_EQ(p.varname(b.md.classvars[1].desc->varnum), "P");
    EXPECT_EQ(b.md.classvars[1].param, 2);
    EXPECT_EQ(b.md.classvars[0].param, 0);
    const LagControl *lc = b.md.cefs[0].lagctl;
    // The lag refers to class variables by index: P is 1, Q is 2 and the lagged A is 0.
    EXPECT_EQ(lc->periodvar, 1);
    EXPECT_EQ(lc->within[0], 2);
    EXPECT_EQ(lc->lagvar, 0);
    EXPECT_EQ(lc->splitvar, -1);
    EXPECT_EQ(b.md.cefs[0].esepchar, '_');
    EXPECT_EQ(msgs(), "");
    EXPECT_EQ(b.md.nlagtab, 0);
}

TEST(EffectStatements, Refusals)
{
    // set, when present, adjusts the statement before building. severity is the level the design
    // is left with.
    struct C {
        const char *name;
        int type;
        std::vector<std::string> vars;
        void (*set)(Proc &, RqEffStmtInfo *, RqStmt *);
        int rc;
        const char *messages;
        int severity;
    };
    // The levels seen here are 3000 when no variables are given, 1012 for refusals, 4 for an empty
    // percentile list, and 0 otherwise. A degree of 62 is taken and 63 refused, while the
    // separator cases warn yet keep rc 0 and severity 0.
    const C cases[] = {
        {"no variables", CEFTYPE_SPLINE, {}, nullptr, 1, "174/67", 3000},
        {"polynomial of degree 0 (F10)", CEFTYPE_POLY, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) { i->pdegree = {1, {}, 0}; }, 1, "174/73", 1012},
        {"polynomial of degree 63", CEFTYPE_POLY, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) { i->pdegree = {1, {}, 63}; }, 1, "174/98", 1012},
        {"polynomial of degree 10^6, not split", CEFTYPE_POLY, {"x", "y"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *s) {
             i->pdegree = {1, {}, 1e6};
             s->opt = EFFSTF_ONEPOLY;
         }, 1, "174/98", 1012},
        {"polynomial of degree 62", CEFTYPE_POLY, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) { i->pdegree = {1, {}, 62}; }, 0, "", 0},
        {"largest power 0 (F10)", CEFTYPE_POLY, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) { i->pdegree = {1, {}, 2}; i->maxpower = {1, {}, 0}; }, 1, "174/73", 1012},
        {"negative spline degree (F10)", CEFTYPE_SPLINE, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) { i->degree = {1, {}, -1}; }, 1, "174/73", 1012},
        {"scale level 31 (F10)", CEFTYPE_SPLINE, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) {
             i->knotmethod = {1, {}, double(KNOTM_MULTILEVEL)};
             i->scalelast = {1, {}, 31};
         }, 1, "174/73", 1012},
        {"negative lag (F10)", CEFTYPE_LAG, {"A"},
         [](Proc &p, RqEffStmtInfo *i, RqStmt *) {
             i->lagdist = {1, {}, -1};
             i->period.items = p.intlist({"P"}, &i->period.count);
             i->subjects.items = p.intlist({"Q"}, &i->subjects.count);
         }, 1, "174/73", 1012},
        {"natural of 3 knots, knots only (F9)", CEFTYPE_SPLINE, {"x"},
         [](Proc &, RqEffStmtInfo *, RqStmt *s) { s->flag28 = EFFSTF_NATURAL | EFFSTF_KNOTSONLY; }, 0, "", 0},
        {"natural of 2 knots, knots only", CEFTYPE_SPLINE, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *s) {
             s->flag28 = EFFSTF_NATURAL | EFFSTF_KNOTSONLY;
             i->knotform = KNOTFORM_COUNT;
             i->count = 2;
         }, 1, "174/86 174/73", 1012},
        {"B-spline of 0 knots, knots only (F9)", CEFTYPE_SPLINE, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *s) {
             s->flag28 = EFFSTF_KNOTSONLY;
             i->knotform = KNOTFORM_COUNT;
             i->count = 0;
         }, 0, "", 0},
        {"first level above last", CEFTYPE_SPLINE, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) {
             i->knotmethod = {1, {}, double(KNOTM_MULTILEVEL)};
             i->scalefirst = {1, {}, 3};
             i->scalelast = {1, {}, 2};
         }, 1, "174/81", 1012},
        {"union of a continuous variable", CEFTYPE_UNION, {"A", "x"}, nullptr, 1, "174/24", 1012},
        {"union weights", CEFTYPE_UNION, {"A", "B"},
         [](Proc &p, RqEffStmtInfo *i, RqStmt *) { i->weights.items = p.intlist({"x"}, &i->weights.count); }, 1, "174/23", 1012},
        {"character collection member", CEFTYPE_COLLECTION, {"x", "s"}, nullptr, 1, "174/25", 1012},
        {"CLASS variable in a polynomial", CEFTYPE_POLY, {"A"}, nullptr, 1, "174/69", 1012},
        {"lag without period", CEFTYPE_LAG, {"A"}, nullptr, 1, "174/76", 1012},
        {"lag of a continuous variable", CEFTYPE_LAG, {"x"},
         [](Proc &p, RqEffStmtInfo *i, RqStmt *) {
             i->period.items = p.intlist({"P"}, &i->period.count);
             i->subjects.items = p.intlist({"Q"}, &i->subjects.count);
         }, 1, "174/74", 1012},
        {"empty separator", CEFTYPE_COLLECTION, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *s) { s->flag28 = EFFSTF_SEP; i->sep = {1, {}, ""}; }, 0, "174/65", 0},
        {"long separator", CEFTYPE_COLLECTION, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *s) { s->flag28 = EFFSTF_SEP; i->sep = {3, {}, "ab"}; }, 0, "174/64", 0},
        {"percentile above 100", CEFTYPE_SPLINE, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) {
             // The array is static because pctl keeps pointing at it after the lambda returns.
             static double pc[] = {10, 120};
             i->knotmethod = {1, {}, double(KNOTM_PERCENTILE)};
             i->knotform = 1;
             i->npctl = 2;
             i->pctl = pc;
         }, 1, "174/96", 1012},
        {"empty percentile list", CEFTYPE_SPLINE, {"x"},
         [](Proc &, RqEffStmtInfo *i, RqStmt *) {
             i->knotmethod = {1, {}, double(KNOTM_PERCENTILE)};
             i->knotform = 1;
             i->npctl = 0;
         }, 0, "174/95 174/95", 4},
    };
    for (const C &c : cases) {
        SCOPED_TRACE(c.name);
        Proc p;
        RqEffStmtInfo *in = p.effect("ef", c.type, c.vars);
        if (c.set) c.set(p, in, &p.nodes.back());
        // Every case builds with CLASS A B and MODEL x. The model never names "ef", yet its EFFECT
        // statement is still checked.
        Built b = build(p, "A B", "x");
        EXPECT_EQ(b.rc, c.rc);
        EXPECT_EQ(msgs(), c.messages);
        EXPECT_EQ(b.md.severity, c.severity);
        // A refused statement leaves cefread at 0 and no effects array.
        if (c.rc) {
            EXPECT_EQ(b.md.cefread, 0);
            EXPECT_EQ(b.md.effects, nullptr) << "no effect record made";
        }
    }
}

// ------------------------------------------------------------------ the design builder
TEST(DesignBuilder, MembersOfTheWorkedModel)
{
    Proc p;
    // A|B|C@2 expands to A, B, A*B, C, A*C and B*C, and the repeated A is dropped. x1-x3 gives x1,
    // x2 and x3. The Intercept comes first.
    Built b = build(p, "A B C", "A B(A) x*A A|B|C@2 x1-x3");
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(join(effnames(b.md)), "Intercept A B(A) x*A B A*B C A*C B*C x1 x2 x3");
    // The quantitative variables are x, x1, x2 and x3.
    ASSERT_EQ(b.md.nquant, 4);
    ASSERT_EQ(b.md.nclass, 3);
    // For B(A), crossm holds B (class 1) and nestm holds A (class 0). allclass is the same array
    // as classm.
    const GlmEffect &ba = b.md.effects[2];
    EXPECT_EQ(ba.ncross, 1);
    EXPECT_EQ(ba.crossm[0], 1);
    EXPECT_EQ(ba.nnest, 1);
    EXPECT_EQ(ba.nestm[0], 0);
    EXPECT_EQ(ba.nclassm, 2);
    EXPECT_EQ(ba.allclass, ba.classm);
    // For x*A, contm holds x (quantitative 0) and crossm holds A (class 0).
    const GlmEffect &xa = b.md.effects[3];
    EXPECT_EQ(xa.ncont, 1);
    EXPECT_EQ(xa.contm[0], 0);
    EXPECT_EQ(xa.crossm[0], 0);
    EXPECT_EQ(b.md.effects[0].nclassm + b.md.effects[0].ncont, 0);
    EXPECT_EQ(b.md.flags & (MDFLAG_NOINT | MDFLAG_FULLRANK), MDFLAG_FULLRANK);
    // 12 effects are named, and nhosteff counts the 11 besides the Intercept.
    EXPECT_EQ(b.md.nhosteff, 11);
    EXPECT_EQ(b.md.classvars[0].order, 'U');
    EXPECT_EQ(b.md.classvars[0].refidx, REFLEV_LAST);
    EXPECT_EQ(b.md.classvars[1].dispw, 12) << "numeric without a format";
    EXPECT_EQ(b.md.classvars[2].fmtoff, 24);
}

TEST(DesignBuilder, InterceptByName)
{
    Proc p;
    // INTERCEPT is not a variable here: make it one so that the effect list names it.
    Proc q("INTERCEPT,x\n1,2\n");
    Built b = build(q, "INTERCEPT", "INTERCEPT");
    ASSERT_EQ(b.rc, 0);
    // The automatic Intercept comes first, followed by the listed INTERCEPT effect.
    EXPECT_EQ(join(effnames(b.md)), "Intercept Intercept");
}

TEST(DesignBuilder, CrossedSplitEffects)
{
    Proc p;
    RqEffStmtInfo *a = p.effect("sa", CEFTYPE_POLY, {"x", "y"});
    a->pdegree = {1, {}, 1};           // 2 terms, split
    RqEffStmtInfo *c = p.effect("tb", CEFTYPE_POLY, {"z", "w", "x1"});
    c->pdegree = {1, {}, 1};           // 3 terms, split
    // With noint 1 there is no Intercept, so the 2 × 3 products make exactly six effects.
    Built b = build(p, "A", "sa*tb*A", 1);
    ASSERT_EQ(b.rc, 0);
    ASSERT_EQ(b.md.neff, 6);
    std::vector<std::string> want = {"x*z*A", "x*w*A", "x*x1*A", "y*z*A", "y*w*A", "y*x1*A"};
    EXPECT_EQ(effnames(b.md), want) << "the second member varies fastest";
    // Only the first product is the listed effect itself. The other five are marked as copies.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.md.effects[i].splitcopy, i ? 1 : 0);
    EXPECT_EQ(b.md.effsplit[0], 6);
    // Effect 4 is y*w*A. Its parts are y (index 1, after x) and w (index 3, after z).
    EXPECT_EQ(b.md.effects[4].cefm[0], 1);
    EXPECT_EQ(b.md.effects[4].cefm[1], 3);
}

TEST(DesignBuilder, AllClassOfConstructedMembers)
{
    Proc p;
    p.effect("col", CEFTYPE_COLLECTION, {"A", "B", "x"});
    Built b = build(p, "A B C", "col*B C", 1);
    ASSERT_EQ(b.rc, 0);
    const GlmEffect &e = b.md.effects[0];
    // The class members are gathered from the collection and from the crossed B. A is class 0, and
    // B, which appears in both, is counted once as class 1.
    ASSERT_EQ(e.nallclass, 2);
    EXPECT_EQ(e.allclass[0], 0) << "A of the collection, B not repeated";
    EXPECT_EQ(e.allclass[1], 1);
    EXPECT_EQ(e.cefowner, &b.md.ncef);
}

TEST(DesignBuilder, FindFixed)
{
    int32_t t[] = {4, 7, 9};
    int32_t k = 9, none = 1;
    // Key 9 is found at index 2. An absent key, or an empty table, gives the count (3 and 0).
    EXPECT_EQ(zfindfixed(t, 3, &k, 4), 2);
    EXPECT_EQ(zfindfixed(t, 3, &none, 4), 3);
    EXPECT_EQ(zfindfixed(t, 0, &k, 4), 0);
}

}  // namespace
