// The effect-list actions and the effect chain, driven by the stand-in's
// grammar as a host parser drives them: one table of statements with the
// chain, the statement's list, the procedure's lists and the messages they
// give, in tree mode and in linear mode.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include "tests/modelspec/kveff.h"

namespace {

using kveff::join;
using kveff::msgs;
using kveff::Proc;

// One row of the statement table. An empty chain marks a row whose MODEL statement must fail, so
// its chain and statement list are not compared. pre defaults to empty, which lets most rows give
// six fields.
struct Case {
    const char *name;
    const char *cls;        // CLASS names ("" none)
    const char *model;      // MODEL effect list
    const char *chain;      // effect chain, names joined by blanks ("" when the MODEL fails)
    const char *cont;       // continuous list afterwards
    const char *messages;   // set/id of every message, in order
    const char *pre = "";   // continuous variables listed before the statements
};

// Worked example, row one: the bar A|B|C@2 gives A B A*B C A*C B*C, but A is already in the chain
// and is not added again. The continuous list collects x from x*A, then x1 x2 x3 from the range.
// With @3 and four terms, the bar gives 4 + 6 + 4 = 14 effects.
const Case kCases[] = {
    {"worked example", "A B C", "A B(A) x*A A|B|C@2 x1-x3", "A B(A) x*A B A*B C A*C B*C x1 x2 x3", "x x1 x2 x3", ""},
    {"range end appended (F1)", "", "x1-x3", "x1 x2 x3", "x1 x2 x3", ""},
    {"range end listed before (F2)", "", "x1-x3", "x1 x2 x3", "x1 y x2 x3", "", "x1 y"},
    {"range after its end is used", "", "x1 x1-x3", "x1 x2 x3", "x1 x2 x3", ""},
    {"nesting value, number", "A B C", "A(B C=1)", "A(B C=1)", "", ""},
    {"nesting value, text", "A B C", "A(B C='u')", "A(B C=u)", "", ""},
    {"nesting value, negative", "A B C", "A(C=-2.5)", "A(C=-2.5)", "", ""},
    {"B*A is A*B", "A B", "A*B B*A", "A*B", "", ""},
    {"x*x two members, A*A one", "A", "x*x A*A", "x*x A", "x", ""},
    {"six nesting values (F6)", "A B C D E F G H I", "A(B C=1 D=2 E=3)|F(G=1 H=2 I=3)",
     "A(B C=1 D=2 E=3) F(G=1 H=2 I=3) LONGNAME EFFECT", "", "174/10"},
    {"bar with limit 3", "A B C D", "A|B|C|D@3", "A B A*B C A*C B*C A*B*C D A*D B*D A*B*D C*D A*C*D B*C*D", "", ""},
    {"crossed term in a bar", "A B C", "A*B|C", "A*B C A*B*C", "", ""},
    {"nested bar terms", "A B C", "A|B(A)", "A B(A)", "", ""},
    {"data-set order range", "", "x--x3", "x x1 x2 x3", "x x1 x2 x3", ""},
    {"prefix list", "", "x:", "x x1 x2 x3", "x x1 x2 x3", ""},
    {"continuous nesting (174/1)", "A", "x A(x)", "", "x", "174/1"},
    {"two list operators (174/4)", "A B C", "A|B-C", "", "", "174/4"},
    {"unknown name (174/6)", "", "x zz", "", "x", "174/6"},
    {"two values for one variable (174/9)", "A B C", "A(B C=1 C=2)", "", "", "174/9"},
    {"17 members (174/10)", "", "x*x*x*x*x*x*x*x*x*x*x*x*x*x*x*x*x", "LONGNAME EFFECT", "x", "174/10"},
    {"character variable continuous (174/8)", "", "w--s", "", "", "174/8"},
};

// Each table row runs twice: the parameter true selects tree mode and false selects linear mode,
// as named at 781.
class Statements : public ::testing::TestWithParam<bool> {};

TEST_P(Statements, Table)
{
    const bool tree = GetParam();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Proc p;
        std::vector<int32_t> pre;
        std::istringstream ps(c.pre);
        // The pre names become variable numbers and are installed as slot 1 before parsing. Row F2
        // uses this to check that x1 and y keep their places and that the range appends only x2
        // and x3. pre lives to the end of the iteration, so items stays valid while the statement
        // is parsed.
        for (std::string v; ps >> v;) pre.push_back(p.varnum(v));
        RqListSlot &cl = p.proc->info->slot[1];
        cl.count = cl.cap = int32_t(pre.size());
        cl.items = pre.empty() ? nullptr : pre.data();
        std::string err;
        // In tree mode the effect chain is built as a tree; in linear mode it is built as a list.
        // Both must give the same chain, lists and messages.
        bool ok = p.model(c.cls, c.model, &err, tree);
        if (*c.chain) {
            EXPECT_TRUE(ok) << err;
            EXPECT_EQ(join(p.chain()), c.chain);
            EXPECT_EQ(join(p.stmteffects("MODEL")), c.chain) << "the statement's list is the chain";
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(err.find("MODEL statement is in error (status 2000)"), std::string::npos) << err;
        }
        // The continuous list is compared on failing rows too, so a refused MODEL must leave it as
        // the expected text shows. For example, the 174/6 row still lists x.
        EXPECT_EQ(join(p.list(1)), c.cont);
        // The expected messages are every set/id in the order sent, joined. An empty text means no
        // message was sent.
        EXPECT_EQ(msgs(), c.messages);
        EXPECT_EQ(join(p.list(2)), std::string(c.cls)) << "the CLASS list";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Statements, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "tree" : "linear"; });

// The first MODEL gives the processor its statement state. With these options the second CLASS
// statement is parsed, and the refusal arrives as 174/5 with its text.
TEST(Statements, SecondClassStatement)
{
    Proc p;
    std::string err;
    ASSERT_TRUE(p.model("", "x", &err)) << err;
    sh::LangOpts o;
    o.stmtkind = 2;
    o.dupstmt = true;
    EXPECT_FALSE(p.parse(p.add("CLASS"), "A", &err, o));
    EXPECT_EQ(msgs(), "174/5");
    EXPECT_EQ(sh::host().msgs.back().text, "Only one CLASS statement is allowed.");
}

// An effect name used twice gives 174/22, and the names are compared without case (sp and SP). An
// effect named like the variable x gives 174/30 instead.
TEST(Statements, NamesOfEffectStatements)
{
    struct C { const char *n1, *n2, *msg; };
    const C cases[] = {{"sp", "sp", "174/22"}, {"x", "sp", "174/30"}, {"sp", "SP", "174/22"}};
    for (const C &c : cases) {
        Proc p;
        p.effect(c.n1, CEFTYPE_SPLINE, {"x"});
        p.effect(c.n2, CEFTYPE_SPLINE, {"y"});
        std::string err;
        EXPECT_FALSE(p.model("", "y", &err));
        EXPECT_EQ(msgs(), c.msg) << c.n1 << " " << c.n2;
    }
}

// A constructed effect name may stand alone or be crossed with a CLASS variable. The single
// crossed member recorded on its node is checked against a fixed value.
TEST(Statements, ConstructedEffectsAreMembers)
{
    Proc p;
    p.effect("sp", CEFTYPE_SPLINE, {"x"});
    std::string err;
    ASSERT_TRUE(p.model("A", "sp sp*A x", &err)) << err;
    EXPECT_EQ(join(p.chain()), "sp sp*A x");
    ASSERT_EQ(p.st->ncefnames, 1);
    const EffectNode *sp = p.st->efhead;
    ASSERT_EQ(sp->crossvars.count, 1);
    EXPECT_EQ(static_cast<const int32_t *>(sp->crossvars.items)[0], -10000000);
}

// The token and action are built by hand with a numeric value of 2. cur and effslot are set as a
// parser would set them before calling EffectAction.
TEST(Statements, LimitWithoutOperator)
{
    // A host grammar that calls ATLIMIT outside a term list: 174/16, the limit dropped, no error.
    Proc p;
    RqStmt *m = p.add("MODEL");
    p.ctx.cur = m;
    p.ctx.effslot = 3;
    RqToken num{};
    num.kind = 2;
    num.num = 2;
    num.text = "2";
    num.len = 1;
    RqAction a{};
    a.code = EFFACT_ATLIMIT;
    EffectAction(nullptr, &num, &a);
    EXPECT_EQ(msgs(), "174/16");
    // The limit is dropped and status stays 0, so the statement is not in error.
    EXPECT_EQ(p.st->atlimit, 0);
    EXPECT_EQ(p.ctx.status, 0);
}

TEST(Statements, ListModeRangeBackwards)
{
    Proc p;
    // List mode 5 takes its names from slot 5. In "a--c b" the b is already covered by the range,
    // so the chain stays a b c.
    p.proc->info->slot[5].items = p.strings({"a", "b", "c"});
    p.proc->info->slot[5].count = 3;
    std::string err;
    sh::LangOpts o;
    o.listmode = 5;
    RqStmt *s = p.add("FACTORS");
    EXPECT_TRUE(p.parse(s, "a--c b", &err, o)) << err;
    EXPECT_EQ(join(p.chain()), "a b c");
    Proc q;
    q.proc->info->slot[5].items = q.strings({"a", "b", "c"});
    q.proc->info->slot[5].count = 3;
    // A range whose end comes before its start gives 174/17. A name missing from the slot gives
    // 174/18.
    EXPECT_FALSE(q.parse(q.add("FACTORS"), "c--a", &err, o));
    EXPECT_EQ(msgs(), "174/17");
    Proc r;
    r.proc->info->slot[5].items = r.strings({"a", "b", "c"});
    r.proc->info->slot[5].count = 3;
    EXPECT_FALSE(r.parse(r.add("FACTORS"), "d", &err, o));
    EXPECT_EQ(msgs(), "174/18");
}

// Each error is caught by the grammar before any effect action runs, so efhead stays null and no
// message is sent. Columns count from 1: in "A B(A" the ( is column 4, and in "A@2" the @ is
// column 2.
TEST(Statements, SyntaxErrorsCallNothing)
{
    struct C { const char *text, *error; };
    const C cases[] = {
        {"A B(A", "model, column 4: the ( is not closed"},
        {"x*", "model, column 3: a name must follow *"},
        {"A|B@", "model, column 5: a number must follow @"},
        {"A|B@x", "model, column 5: a number must follow @"},
        {"A@2", "model, column 2: a limit (@) must follow terms joined by an operator"},
        {"A(B=)", "model, column 5: a number or a quoted text must follow ="},
        {"A()", "model, column 3: a name must follow ("},
        {"x # y", "model, column 3: unexpected character '#'"},
        {"| A", "model, column 1: a name must begin an effect"},
    };
    for (const C &c : cases) {
        Proc p;
        std::string err;
        EXPECT_FALSE(p.model("A B", c.text, &err));
        EXPECT_EQ(err, c.error) << c.text;
        EXPECT_EQ(p.st->efhead, nullptr) << "nothing ran: " << c.text;
        EXPECT_EQ(msgs(), "") << c.text;
    }
}

// The bar expansions and polynomial terms of the reference file, as sets.
std::map<std::string, std::set<std::string>> refterms(const char *kind)
{
    std::ifstream in(std::string(KV_REFDIR) + "/design_terms.csv");
    EXPECT_TRUE(in.good()) << "design_terms.csv missing";
    std::map<std::string, std::set<std::string>> m;
    std::string line;
    // The first getline skips the header row. If the file is missing, the map stays empty and the
    // size assertion at 909 fails.
    std::getline(in, line);
    while (std::getline(in, line)) {
        size_t a = line.find(','), b = line.rfind(',');
        if (line.substr(0, a) == kind) m[line.substr(a + 1, b - a - 1)].insert(line.substr(b + 1));
    }
    return m;
}

TEST(Statements, BarTermsEqualTheReference)
{
    auto ref = refterms("bar");
    ASSERT_EQ(ref.size(), 5u);
    // The terms are compared as sets, so order is ignored. The size check at 917 catches a term
    // the chain holds twice.
    for (const auto &[text, terms] : ref)
        for (bool tree : {true, false}) {
            Proc p;
            std::string err;
            ASSERT_TRUE(p.model("A B C D E", text, &err, tree)) << text << ": " << err;
            auto got = p.chain();
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), terms) << text;
            EXPECT_EQ(got.size(), terms.size()) << text << ": no repeats";
        }
}

// A bar expansion beyond 65,535 effects: the stand-in's grammar refuses it
// naming the field and the bound; a host that sends it anyway has the
// module stop at the bound with 174/102, never a list of 2^30 effects.
TEST(Statements, BarExpansionIsBounded)
{
    std::string head, row1, row2, cls, bar;
    // The loop builds 20 CLASS variables V0..V19 and one data row of ones and one of twos. bar
    // joins only V0..V16, giving 17 terms.
    for (int i = 0; i < 20; ++i) {
        std::string v = "V";
        v += std::to_string(i);
        head += v + ",";
        row1 += "1,";
        row2 += "2,";
        if (i) cls += " ";
        cls += v;
        if (i && i < 17) bar += "|";
        if (i < 17) bar += v;
    }
    const std::string csv = head + "x\n" + row1 + "0.5\n" + row2 + "1.5\n";
    {  // 16 terms: 2^16 - 1 = 65,535 effects, the bound itself
        Proc p(csv.c_str());
        // Dropping "|V16" leaves 16 terms, which expand to 2^16 - 1 = 65,535 effects.
        std::string err, b16 = bar.substr(0, bar.rfind('|'));
        ASSERT_TRUE(p.model(cls, b16, &err)) << err;
        EXPECT_EQ(p.chain().size(), 65535u);
    }
    {
        Proc p(csv.c_str());
        std::string err;
        EXPECT_FALSE(p.model(cls, bar + " @1073741824", &err));
        // bar is followed by a blank, then @, so the @ sits at column bar.size() + 2. The limit is
        // large enough that all 2^17 - 1 = 131,071 combinations would be kept.
        EXPECT_EQ(err, "model, column " + std::to_string(bar.size() + 2) + ": the bar expansion gives more than 65535 effects");
        EXPECT_EQ(p.st->efhead, nullptr) << "nothing ran";
        EXPECT_EQ(msgs(), "");
    }
    {  // 17 terms at a limit of 2: 17 + 136 = 153 effects
        // At @2 only single terms and pairs are kept: 17 + 17*16/2 = 153.
        Proc p(csv.c_str());
        std::string err;
        ASSERT_TRUE(p.model(cls, bar + " @2", &err)) << err;
        EXPECT_EQ(p.chain().size(), 153u);
    }
    {
        // CLASS is parsed on its own first. bounds = false then lets the oversized bar reach the
        // effect actions, which stop at the bound with 174/102 and keep no effect.
        Proc p(csv.c_str());
        std::string err;
        sh::LangOpts c;
        c.stmtkind = 2;
        c.dupstmt = true;
        ASSERT_TRUE(p.parse(p.add("CLASS"), cls, &err, c)) << err;
        sh::LangOpts m;
        m.bounds = false;
        EXPECT_FALSE(p.parse(p.add("MODEL"), bar + " @1073741824", &err, m));
        EXPECT_NE(err.find("MODEL statement is in error (status 2000)"), std::string::npos) << err;
        EXPECT_EQ(msgs(), "174/102");
        EXPECT_EQ(p.st->efhead, nullptr) << "no effect of the expansion is kept";
    }
}

}  // namespace
