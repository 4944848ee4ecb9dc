// onstmts and onbindsub on statement records made from job files, with the
// item-store restore, the design builder and the distribution pairs stood
// in by test routines (the module's own are built elsewhere).
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "base/zglobal.h"
#include "frame/zmodinit.h"
#include "frame/zmodule.h"
#include "base/zmem.h"
#include "frame/zstmts.h"
#include "host/proc/shjob.h"


namespace {

// Three observations whose header names the time, censor, covariate and group columns the job
// refers to; the last column gives the character variable that the non-numeric case points a
// statement at.
const char kCsv[] =
    "t,status,age,x,grp,name$\n"
    "1,1,50,0.5,1,p\n"
    "2,0,60,1.5,2,q\n"
    "3,1,70,2.5,1,r\n";

// The rocs text is spliced inside the "roc" array, and extra goes after the closing bracket, so
// extra must begin with a comma; for example rocs {"var": "x"} yields ..."roc": [{"var": "x"}]}.
std::string jobtext(const std::string &rocs, const std::string &extra = "")
{
    return R"({"procedure": "VELTA", "data": "stmts.csv",
               "response": {"time": "t", "censor": "status", "censor_values": [0]},
               "model": "age grp", "roc": [)" +
           rocs + "]" + extra + "}";
}

// ------------------------------------------------------------------ stand-ins for later stages
struct FakeStore {
    // Read by call index: with results {0, 10}, the first restore answers 0, the second 10, and
    // every later one 0.
    std::vector<int> results;          // what each restore answers, in order (0 when exhausted)
    int calls = 0;
    std::vector<RqStmt *> stmts;       // statements handed over
    // Returned as text plus length by fake_creator; its leading "PROC VELTA" is what a source kind
    // is judged from unless a case replaces it.
    std::string creator = "PROC VELTA 2026";
    // zero records as large as the real ones: onterm reads a stored source's state
    alignas(8) unsigned char state[4][1024]{}, model[4][1024]{}, by[4][1024]{}, dctx[4][1024]{};
} g_store;

// Every call records its statement and answers results[k]; only a zero answer points the
// instance's current store, model, by and design context at zeroed slot k % 4. For results {0, 10,
// 0}, call 0 uses slot 0, call 1 leaves the pointers as they were, and call 2 uses slot 2.
int fake_restore(ModInstance *mi, RqStmt *s)
{
    int k = g_store.calls++;
    g_store.stmts.push_back(s);
    int rc = k < int(g_store.results.size()) ? g_store.results[size_t(k)] : 0;
    if (rc == 0) {
        mi->curstore = reinterpret_cast<StoreState *>(g_store.state[k % 4]);
        mi->curmodel = reinterpret_cast<StoredModel *>(g_store.model[k % 4]);
        mi->curby = reinterpret_cast<ByBinding *>(g_store.by[k % 4]);
        mi->curdctx = reinterpret_cast<DesignCtx *>(g_store.dctx[k % 4]);
    }
    return rc;
}

// The state argument is ignored; the length comes from the string's size, so callers are handed a
// count rather than relying on a terminator.
const char *fake_creator(const StoreState *, int *plen)
{
    *plen = int(g_store.creator.size());
    return g_store.creator.data();
}

// Holds the arguments of the last design build, so assertions can inspect them after zbindsub
// returns; reassigned per case because the object outlives each fixture setup.
struct FakeModdef {
    int calls = 0, rc = 0;
    int contlist = 0, classlist = 0, efflist = 0, noint = 0, fullrank = 0;
    void *ds = nullptr;
    RqStmt *stmt = nullptr;
    void *limit = nullptr;             // the statement context's limit slot during the call
    int count = -1;                    // the covariate list's count during the call
    std::vector<std::string> seen;     // the covariate names it saw, in order
    std::vector<std::string> names;    // names of the effects it built (storage)
    std::vector<GlmEffect> built;
} g_moddef;

// Builds one effect per listed effect, named like it, as the design builder would.
int fake_moddef(ModelDesign *md, void *ds, int contlist, int classlist, RqStmt *stmt, int efflist, int noint,
                int fullrank)
{
    // Arguments are recorded before the failure check, so a build told to fail still shows what it
    // was given.
    FakeModdef &f = g_moddef;
    ++f.calls;
    f.contlist = contlist;
    f.classlist = classlist;
    f.efflist = efflist;
    f.noint = noint;
    f.fullrank = fullrank;
    f.ds = ds;
    f.stmt = stmt;
    // The statement context's limit slot is read while the build runs, which lets callers check
    // what zbindsub had installed at that moment rather than after it restored it.
    RqStmtCtx *ctx = rq_stmtctx(zg_host);
    f.limit = ctx ? ctx->parse : nullptr;
    // The effect list slot holds a pointer to the first EffectNode; nodes are followed through
    // next for at most count steps.
    RqListSlot &sl = stmt->info->slot[efflist];
    f.count = sl.count;
    f.seen.clear();
    const EffectNode *n = sl.count > 0 ? *static_cast<EffectNode *const *>(sl.items) : nullptr;
    // Names are taken with their explicit length, since a node's name need not be terminated.
    for (int i = 0; n && i < sl.count; n = n->next, ++i) f.seen.emplace_back(n->name, size_t(n->namelen));
    // On a forced failure no effects are built and the design record is left untouched.
    if (f.rc) return f.rc;
    // Effect names point into this object's strings, so they stay valid only until the next build
    // or reset of g_moddef.
    f.names = f.seen;
    f.built.assign(f.names.size(), GlmEffect{});
    for (size_t i = 0; i < f.names.size(); ++i) {
        f.built[i].name = f.names[i].data();
        f.built[i].design = md;
    }
    md->effects = f.built.data();
    md->neff = int32_t(f.built.size());
    // NOINT on the built design mirrors the noint argument; the subset test then expects zbindsub
    // to have cleared it again afterwards.
    md->flags = uint8_t(noint ? (md->flags | MDFLAG_NOINT) : (md->flags & ~MDFLAG_NOINT));
    return 0;
}

// The a pair returns 0 and the b pair returns 1, so the pointer handed back identifies which
// branch fake_distpair took.
int nll_a(int, const double *, const double *, double *) { return 0; }
int der_a(int, const double *, const double *, double *) { return 0; }
int nll_b(int, const double *, const double *, double *) { return 1; }
int der_b(int, const double *, const double *, double *) { return 1; }
// Sentinel showing whether fake_distpair was reached at all.
int g_lastdist = -99;
// Distribution 2 receives the a pair and any other value receives the b pair; the last
// distribution asked for is kept for checks.
int fake_distpair(int dist, SurvDistFn *nll, SurvDistFn *der)
{
    g_lastdist = dist;
    *nll = dist == 2 ? nll_a : nll_b;
    *der = dist == 2 ? der_a : der_b;
    return 0;
}

// A fitted design with named effects (and two CLASS and one continuous variable).
struct Fitted {
    // Effects and each effect's design pointer refer to this object's own members, so a Fitted
    // must not be copied or moved once built.
    ModelDesign md{};
    std::vector<std::string> names;
    std::vector<GlmEffect> eff;
    ClassVar cv[2]{};
    QuantVar qv[1]{};
    explicit Fitted(std::vector<std::string> n) : names(std::move(n)), eff(names.size())
    {
        for (size_t i = 0; i < names.size(); ++i) {
            eff[i].name = names[i].data();
            eff[i].design = &md;
        }
        md.effects = eff.data();
        md.neff = int32_t(eff.size());
        // Only FULLRANK is set, so NOINT starts clear and full rank is passed on unless a case
        // clears the flags.
        md.flags = MDFLAG_FULLRANK;
        md.fmtwidth = -1;
    }
};

// Each test opens a job, runs onstmts or zbindsub on the prepared instance, and inspects its lists
// and the host's recorded messages, step codes and log.
class Stmts : public ::testing::Test {
protected:
    std::unique_ptr<sh::JobRun> run;
    ModInstance *mi = nullptr;

    // The call table is reset to its defaults before four entries are replaced, so no override
    // left by an earlier test survives; the file-scope records are zeroed here because they
    // outlive each test.
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        zsrccalls = zsrccalls_default;
        zsrccalls.restore = fake_restore;
        zsrccalls.creator = fake_creator;
        zsrccalls.moddef = fake_moddef;
        zsrccalls.distpair = fake_distpair;
        g_store = FakeStore{};
        g_moddef = FakeModdef{};
    }
    void TearDown() override
    {
        // The run is released before the defaults are restored, so any teardown it performs still
        // goes through the replaced calls.
        run.reset();
        zsrccalls = zsrccalls_default;
    }
    // Opens the job (rocs: the "roc" list) on the test data and prepares the instance.
    void open(const std::string &rocs, const std::string &extra = "")
    {
        // Every open rewrites the same CSV into the same directory, so cases that reopen within
        // one test start from identical data.
        std::string dir = (kv::tmpdir() / "stmts").string();
        std::filesystem::create_directories(dir);
        {
            std::ofstream f(dir + "/stmts.csv");
            f << kCsv;
        }
        sh::Job job;
        std::string why;
        ASSERT_TRUE(sh::job_parse(jobtext(rocs, extra), dir, &job, &why)) << why;
        run = std::make_unique<sh::JobRun>();
        ASSERT_TRUE(sh::job_build(job, run.get(), &why)) << why;
        // Preparation must succeed before mi can be taken from the run.
        ASSERT_EQ(sh::job_prepare(run.get(), zmodinit), 0);
        mi = &run->use.mi;
        // The host record is cleared after preparation, so later checks of messages, step codes
        // and the log see only what the call under test produced.
        sh::reset();
    }
    // onstmts always starts from the run's first statement.
    int stmts() { return zstmts(mi, run->first()); }
    int varnum(const char *name) { return sh::dataset_varnum(run->ds, name); }
    std::vector<std::string> msgs()
    {
        std::vector<std::string> out;
        // Messages are compared as "set/id", for example "1054/142".
        for (const sh::Msg &m : sh::host().msgs) out.push_back(std::to_string(m.set) + "/" + std::to_string(m.id));
        return out;
    }
};

// ------------------------------------------------------------------ onstmts
TEST_F(Stmts, EachFormGetsItsSourceAndTheRocNames)
{
    // One ROC statement of each form: a variable, a stored model and a covariate list. Each goes
    // to its own list, and each is named ROCn by its position among all ROC statements.
    open(R"({"var": "x"}, {"store": "work.m1"}, {"covariates": ["age"]})");
    // The creator text decides the stored source's kind, here SRC_TORVEXA.
    g_store.creator = "PROC TORVEXA ver 2";
    ASSERT_EQ(stmts(), 0);
    ASSERT_NE(mi->varhead, nullptr);
    EXPECT_EQ(mi->varhead, mi->vartail);
    EXPECT_STREQ(mi->varhead->name, "ROC1");
    EXPECT_EQ(mi->varhead->desc, sh::handle_var(mi->fit->scoreds, varnum("x"))) << "the scoring handle's descriptor";
    ASSERT_NE(mi->srchead, nullptr);
    PredSource *ps = mi->srchead;
    EXPECT_EQ(ps, mi->srctail);
    EXPECT_STREQ(ps->name, "ROC2");
    EXPECT_EQ(ps->stored, 1);
    // A stored source is neither the main source, a subset nor excluded.
    EXPECT_EQ(ps->main + ps->subset + ps->excluded, 0);
    EXPECT_EQ(ps->storeord, 0);
    EXPECT_EQ(ps->type, SRC_TORVEXA);
    // The first restore call answered 0 and so filled slot 0, which the source now holds.
    EXPECT_EQ(ps->store, reinterpret_cast<StoreState *>(g_store.state[0]));
    EXPECT_EQ(ps->model, reinterpret_cast<StoredModel *>(g_store.model[0]));
    EXPECT_EQ(ps->by, reinterpret_cast<ByBinding *>(g_store.by[0]));
    EXPECT_EQ(ps->dctx, reinterpret_cast<DesignCtx *>(g_store.dctx[0]));
    ASSERT_EQ(g_store.stmts.size(), 1u);
    // The restore was handed the second ROC statement, the only stored one.
    EXPECT_EQ(g_store.stmts[0], run->stmt("ROC", 1));
    ASSERT_NE(mi->subhead, nullptr);
    EXPECT_EQ(mi->subhead, mi->subtail);
    EXPECT_STREQ(mi->subhead->name, "ROC3");
    EXPECT_EQ(mi->subhead->stmt, run->stmt("ROC", 2));
    EXPECT_EQ(mi->nvarstmt, 1);
    EXPECT_EQ(mi->nstorestmt, 1);
    EXPECT_EQ(mi->nsubstmt, 1);
    EXPECT_TRUE(sh::host().msgs.empty());
    EXPECT_TRUE(sh::host().steprc.empty());
}

TEST_F(Stmts, LabelIsTheStatementsOwnText)
{
    open(R"({"var": "x", "label": "Marker"}, {"covariates": ["age"], "label": "Age only"}, {"var": "age"})");
    ASSERT_EQ(stmts(), 0);
    const char *l0 = static_cast<const char *>(run->stmt("ROC", 0)->info->slot[RQSLOT_LABEL].items);
    const char *l1 = static_cast<const char *>(run->stmt("ROC", 1)->info->slot[RQSLOT_LABEL].items);
    ASSERT_NE(mi->varhead, nullptr);
    // The name is the statement's own label pointer, not a copy, so it lives only as long as the
    // statement.
    EXPECT_EQ(mi->varhead->name, l0) << "not a copy";
    EXPECT_EQ(mi->subhead->name, l1);
    ASSERT_NE(mi->varhead->next, nullptr);
    // The unlabelled third statement is still named by its position, ROC3, so labels do not shift
    // the numbering.
    EXPECT_STREQ(mi->varhead->next->name, "ROC3") << "labelled statements still count";
}

TEST_F(Stmts, RefusedCovariateListsDoNotAdvanceTheOrdinal)
{
    // before MODEL (214), then an empty list (142), then a variable: ROC1.
    open(R"({"covariates": ["age"], "before_model": true}, {"covariates": []}, {"var": "x"}, {"covariates": ["grp"]})");
    // Neither refused list consumes a number, so x becomes ROC1 and the grp list ROC2.
    ASSERT_EQ(stmts(), 0);
    EXPECT_EQ(msgs(), (std::vector<std::string>{"1054/214", "1054/142"}));
    EXPECT_EQ(sh::host().msgs[0].text, sh::msgf(1054, 214));
    // Severity 4 comes from the 214 message; the next test shows that 142 alone leaves severity at
    // 0.
    EXPECT_EQ(mi->severity, 4);
    ASSERT_NE(mi->varhead, nullptr);
    EXPECT_STREQ(mi->varhead->name, "ROC1");
    ASSERT_NE(mi->subhead, nullptr);
    EXPECT_STREQ(mi->subhead->name, "ROC2");
    EXPECT_EQ(mi->subhead->next, nullptr);
    EXPECT_EQ(mi->nsubstmt, 1);
}

TEST_F(Stmts, EmptyListAloneWarnsWithoutSeverity)
{
    // With 142 as the only message, nothing raises the severity.
    open(R"({"covariates": []})");
    ASSERT_EQ(stmts(), 0);
    EXPECT_EQ(msgs(), (std::vector<std::string>{"1054/142"}));
    EXPECT_EQ(mi->severity, 0);
    EXPECT_EQ(mi->subhead, nullptr);
    EXPECT_EQ(mi->nsubstmt, 0);
}

TEST_F(Stmts, NonNumericVariableSetsStepCode2000)
{
    // case 0: a character variable; case 1: the host cannot describe the variable.
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        // The job reader refuses a character ROC variable: the statement is
        // given one by hand, as a host that hands it over would.
        open(R"({"var": "x"}, {"var": "x"})");
        *static_cast<int32_t *>(run->stmt("ROC", 0)->info->slot[RQSLOT_VARNUM].items) = varnum("name");
        if (c == 1) sh::host().failsvc.insert("rqvarinfo");
        ASSERT_EQ(stmts(), 0);
        // Case 0 refuses only the first statement, giving one code 2000; in case 1 the host
        // describes no variable, so both statements are refused and two codes are recorded.
        EXPECT_EQ(sh::host().steprc, (std::vector<int>(c == 0 ? 1 : 2, 2000)));
        bool asked = false;
        for (const sh::LogEntry &e : sh::host().log)
            if (e.op == "rqdsattr" && e.v == 167 && e.p == mi->fit->scoreds) asked = true;
        EXPECT_TRUE(asked) << "attribute 167 of the scoring data set";
        // Refused variable statements still count in nvarstmt.
        EXPECT_EQ(mi->nvarstmt, 2);
        if (c == 0) {
            ASSERT_NE(mi->varhead, nullptr);
            EXPECT_STREQ(mi->varhead->name, "ROC2") << "the refused statement keeps its ordinal";
            EXPECT_EQ(mi->varhead->next, nullptr);
        } else {
            EXPECT_EQ(mi->varhead, nullptr);
        }
        // Released here so the next pass opens a fresh run on a cleared host.
        run.reset();
        sh::reset();
    }
}

TEST_F(Stmts, RestoreResults)
{
    // Each case lists one restore answer per stored statement; a single variable statement always
    // comes last.
    struct Case {
        std::vector<int> results;  // per stored statement
        int rc;                    // onstmts
        int nsources;              // stored sources made
        int restores;              // restore calls
        const char *lastname;      // name of the variable source after them ("" none)
    } cases[] = {
        {{10}, 10, 0, 1, "ROC2"},       // passed over: ordinal advanced, result 10
        {{10, 0}, 0, 1, 2, "ROC3"},     // the last restore decides
        {{0, 10}, 10, 1, 2, "ROC3"},
        {{5, 0}, 5, 0, 1, ""},          // another result ends the walk
        {{1}, 1, 0, 1, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case &c = cases[i];
        std::string rocs;
        // Stored statements, each followed by a comma, come before the variable statement, so the
        // variable's ordinal is one past them.
        for (size_t k = 0; k < c.results.size(); ++k) rocs += R"({"store": "m)" + std::to_string(k) + R"("},)";
        open(rocs + R"({"var": "x"})");
        // Reset after open, so the answers apply only to onstmts and not to preparation.
        g_store = FakeStore{};
        g_store.results = c.results;
        EXPECT_EQ(stmts(), c.rc);
        int n = 0;
        for (PredSource *p = mi->srchead; p; p = p->next) ++n;
        EXPECT_EQ(n, c.nsources);
        EXPECT_EQ(g_store.calls, c.restores);
        // Trace for {0, 10}: the first restore answers 0 and makes a stored source, the second
        // answers 10 and is passed over, so the variable becomes ROC3 and onstmts returns 10. For
        // {5, 0}, the 5 ends the walk before the second restore and before the variable is
        // reached.
        if (*c.lastname) {
            ASSERT_NE(mi->varhead, nullptr);
            EXPECT_STREQ(mi->varhead->name, c.lastname);
        } else {
            EXPECT_EQ(mi->varhead, nullptr);
        }
        run.reset();
    }
}

TEST_F(Stmts, StoredSourcesAreLinkedBothWaysWithTheirOrdinals)
{
    open(R"({"store": "a"}, {"store": "b"}, {"store": "c"})");
    // The middle statement is passed over, so the two sources made are linked directly while
    // ordinals keep the statement positions 0 and 2.
    g_store.results = {0, 10, 0};
    ASSERT_EQ(stmts(), 0);
    PredSource *a = mi->srchead, *c = mi->srctail;
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->next, c);
    EXPECT_EQ(c->prev, a);
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(a->storeord, 0);
    EXPECT_EQ(c->storeord, 2) << "the passed-over statement still counts";
    EXPECT_STREQ(c->name, "ROC3");
}

TEST_F(Stmts, SourceKindFromTheCreatorText)
{
    // The kind is judged from the first n characters only, with case respected: "PROC VELTA" with
    // n 9 falls short of the full name and is SRC_OTHER, while trailing text after a full name
    // still matches.
    struct Case {
        const char *text;
        int n;
        int32_t kind;
    } cases[] = {
        {"PROC VELTA", 10, SRC_VELTA},        {"PROC VELTAXYZ", 13, SRC_VELTA},
        {"PROC TORVEXA", 12, SRC_TORVEXA},    {"PROC TORVEXA (2)", 16, SRC_TORVEXA},
        {"PROC TORVEX", 11, SRC_OTHER},       {"proc velta", 10, SRC_OTHER},
        {"PROC VELTA", 9, SRC_OTHER},         {"", 0, SRC_OTHER},
        {nullptr, 0, SRC_OTHER},              {"PROC OTHER", 10, SRC_OTHER},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(zsrckind(cases[i].text, cases[i].n), cases[i].kind) << i;
}

TEST_F(Stmts, NothingToWorkOn)
{
    open(R"({"var": "x"})");
    // A null statement is refused with ZRC_NODESIGN.
    EXPECT_EQ(zstmts(mi, nullptr), ZRC_NODESIGN);
    void *ds = mi->fit->scoreds;
    mi->fit->scoreds = nullptr;
    // A missing scoring data set is refused the same way, before any statement is counted, which
    // the zero nvarstmt confirms.
    EXPECT_EQ(stmts(), ZRC_NODESIGN);
    mi->fit->scoreds = ds;
    EXPECT_EQ(mi->nvarstmt, 0);
}

TEST_F(Stmts, OutOfMemoryKeepsTheSourcesMadeBefore)
{
    // Allocation k of onstmts fails: 1 the first name, 2 the first record, 3 the second name.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        open(R"({"var": "x"}, {"var": "age"})");
        // Counting from the allocations made so far, the k-th allocation made by onstmts fails.
        sh::host().failnth = sh::alloc_count() + k;
        EXPECT_EQ(stmts(), ZRC_NOMEM);
        EXPECT_TRUE(sh::sent(505, 72));
        // Only when the second statement's name fails has the first source been completed, so it
        // stays in the list as ROC1.
        if (k < 3) {
            EXPECT_EQ(mi->varhead, nullptr);
        } else {
            ASSERT_NE(mi->varhead, nullptr);
            EXPECT_STREQ(mi->varhead->name, "ROC1");
            EXPECT_EQ(mi->varhead->next, nullptr);
        }
        run.reset();
        sh::reset();
    }
}

// ------------------------------------------------------------------ onbindsub
class BindSub : public Stmts {
protected:
    // Its address is installed as the statement context's limit slot, so restoring that slot can
    // be checked by pointer.
    int limit0 = 33;     // the statement context's own limit
    // onstmts must succeed first to build the subset list that zbindsub works on; the host record
    // is then cleared so only the bind's output is checked.
    void openbind(const std::string &rocs)
    {
        open(rocs);
        run->ctx.parse = &limit0;
        ASSERT_EQ(stmts(), 0);
        sh::reset();
    }
    std::vector<std::string> subnames()
    {
        std::vector<std::string> v;
        for (SubsetSource *s = mi->subhead; s; s = s->next) v.push_back(s->name);
        return v;
    }
};

TEST_F(BindSub, SubsetDesignInTheFittedOrder)
{
    // The covariates are given as grp then age, the reverse of the fitted order.
    openbind(R"({"covariates": ["grp", "age"], "label": "S"})");
    Fitted f({"Intercept", "age", "grp", "age*grp"});
    RqListSlot &cl = run->stmt("ROC")->info->slot[RQSLOT_COVARS];
    // The statement's original list is kept to check that zbindsub hands it back.
    void *items = cl.items;
    ASSERT_EQ(zbindsub(mi, &f.md), 0);
    EXPECT_EQ(g_moddef.calls, 1);
    // The build saw the covariates rearranged into the fitted design's order, age before grp.
    EXPECT_EQ(g_moddef.seen, (std::vector<std::string>{"age", "grp"})) << "fitted order";
    EXPECT_EQ(g_moddef.count, 2);
    // No continuous or CLASS list is passed; the effect list is slot 1, with the intercept
    // suppressed and full rank taken from the fitted flags.
    EXPECT_EQ(g_moddef.contlist, -1);
    EXPECT_EQ(g_moddef.classlist, -1);
    EXPECT_EQ(g_moddef.efflist, 1);
    EXPECT_EQ(g_moddef.noint, 1);
    EXPECT_EQ(g_moddef.fullrank, 1);
    EXPECT_EQ(g_moddef.ds, mi->fit->scoreds);
    EXPECT_EQ(g_moddef.stmt, run->stmt("ROC"));
    // After the build the statement again holds its own list in the order written, with grp first.
    EXPECT_EQ(cl.count, 2);
    EXPECT_EQ(cl.items, items) << "the statement has its own list back";
    EXPECT_EQ(std::string((*static_cast<EffectNode **>(cl.items))->name), "grp");
    SubsetSource *s = mi->subhead;
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->design, nullptr);
    EXPECT_NE(s->design, &f.md);
    EXPECT_EQ(s->design->flags & MDFLAG_NOINT, 0) << "NOINT cleared after the build";
    EXPECT_EQ(s->design->fmtwidth, -1);
    // Subset effect 0 (age) maps to fitted index 1 and effect 1 (grp) to index 2; the slot past
    // the mapped ones holds -1.
    EXPECT_EQ(s->nmapped, 2);
    ASSERT_NE(s->map, nullptr);
    EXPECT_EQ(s->map[0], 1);
    EXPECT_EQ(s->map[1], 2);
    EXPECT_EQ(s->map[2], -1);
    EXPECT_EQ(mi->severity, 0);
}

// A subset is built on the data the fitted design reads (its ObsSource's
// reader) when that is not the scoring handle, and on the scoring handle
// when the fitted design has no reader.
TEST_F(BindSub, SubsetDesignOnTheFittedDesignsData)
{
    openbind(R"({"covariates": ["age"], "label": "S"})");
    Fitted f({"Intercept", "age", "grp"});
    ObsSource os{};
    os.reader = static_cast<RqReader *>(sh::dataset_handle(run->ds));
    DesignCtx dc{};
    dc.obssrc = &os;
    DesignCtx *keep = mi->fit->dctx;
    mi->fit->dctx = &dc;
    // The reader must differ from the scoring handle, or the choice between them could not be
    // seen.
    ASSERT_NE(mi->fit->scoreds, static_cast<void *>(os.reader));
    EXPECT_EQ(zfitdata(mi), static_cast<void *>(os.reader));
    ASSERT_EQ(zbindsub(mi, &f.md), 0);
    EXPECT_EQ(g_moddef.calls, 1);
    EXPECT_EQ(g_moddef.ds, static_cast<void *>(os.reader));
    // With no reader, zfitdata falls back to the scoring handle.
    os.reader = nullptr;
    EXPECT_EQ(zfitdata(mi), mi->fit->scoreds);
    // The fitted model's own design context is put back before the local dc goes out of scope.
    mi->fit->dctx = keep;
}

TEST_F(BindSub, FullRankBitIsPassedOn)
{
    openbind(R"({"covariates": ["age"]})");
    Fitted f({"age", "grp"});
    // With FULLRANK cleared, zbindsub passes 0 for full rank.
    f.md.flags = 0;
    ASSERT_EQ(zbindsub(mi, &f.md), 0);
    EXPECT_EQ(g_moddef.fullrank, 0);
}

TEST_F(BindSub, WholeModelAndNoMatchAreDropped)
{
    struct Case {
        const char *rocs;
        std::vector<std::string> fitted;
        std::vector<std::string> kept;   // subsets left in the list
        std::vector<std::string> msgs;
        int calls;                       // designs built
    } cases[] = {
        // every non-intercept effect: 215
        {R"({"covariates": ["age", "grp", "age*grp"], "label": "W"})", {"Intercept", "age", "grp", "age*grp"}, {}, {"1054/215"}, 0},
        // repeats count once (distinct effects, not copies)
        {R"({"covariates": ["age", "age", "grp"], "label": "W"})", {"age", "grp"}, {}, {"1054/215"}, 0},
        {R"({"covariates": ["age", "age"], "label": "A"})", {"age", "grp"}, {"A"}, {}, 1},
        // names no effect of the model: 142
        {R"({"covariates": ["x"], "label": "X"})", {"age", "grp"}, {}, {"1054/142"}, 0},
        // the first of two dropped, the second kept; then the reverse
        {R"({"covariates": ["age", "grp"], "label": "W"}, {"covariates": ["grp"], "label": "G"})", {"age", "grp"}, {"G"}, {"1054/215"}, 1},
        {R"({"covariates": ["grp"], "label": "G"}, {"covariates": ["age", "grp"], "label": "W"})", {"age", "grp"}, {"G"}, {"1054/215"}, 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case &c = cases[i];
        // Reset per case, since SetUp runs only once for the whole loop.
        g_moddef = FakeModdef{};
        openbind(c.rocs);
        Fitted f(c.fitted);
        ASSERT_EQ(zbindsub(mi, &f.md), 0);
        EXPECT_EQ(subnames(), c.kept);
        EXPECT_EQ(msgs(), c.msgs);
        EXPECT_EQ(g_moddef.calls, c.calls);
        // Dropping a subset by 215 or 142 raises the severity to 4, unlike a lone 142 from
        // onstmts.
        if (!c.msgs.empty()) { EXPECT_EQ(mi->severity, 4); }
        // The 215 message text carries the count 1 and the dropped statement's label.
        if (!c.msgs.empty() && c.msgs[0] == "1054/215") { EXPECT_EQ(sh::host().msgs[0].text, sh::msgf(1054, 215, 1, "W")); }
        // At most one subset survives in any case, so the tail is the head or both are null.
        EXPECT_EQ(mi->subtail, mi->subhead ? mi->subhead : nullptr);
        // In the case {"age", "age"}, the repeated covariate reaches the build as a single effect.
        if (c.calls) { EXPECT_EQ(g_moddef.seen.size(), 1u) << "a repeated covariate gives one effect"; }
        run.reset();
    }
}

TEST_F(BindSub, NameLimitAndCovariateListComeBackOnEveryExit)
{
    // exit 0: built; 1: whole model; 2: the build fails (step code 1012); 3: out of memory.
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        g_moddef = FakeModdef{};
        openbind(c == 1 ? R"({"covariates": ["age", "grp"]})" : R"({"covariates": ["grp"]})");
        int limit7 = 7;
        // A name limit on the instance is installed in the context's limit slot while the design
        // is built.
        mi->namelimit = &limit7;
        Fitted f({"age", "grp"});
        RqListSlot &cl = run->stmt("ROC")->info->slot[RQSLOT_COVARS];
        RqListSlot before = cl;
        // The build records its arguments and then fails with 3.
        if (c == 2) g_moddef.rc = 3;
        // The bind's first allocation fails, so the bind ends before any build.
        if (c == 3) sh::host().failnth = sh::alloc_count() + 1;
        int rc = zbindsub(mi, &f.md);
        EXPECT_EQ(rc, c == 3 ? ZRC_NOMEM : ZRC_OK);
        EXPECT_EQ(run->ctx.parse, static_cast<void *>(&limit0));
        EXPECT_EQ(cl.count, before.count);
        EXPECT_EQ(cl.items, before.items);
        // Only cases 0 and 2 reach the build, so only they show the replacement limit.
        if (c == 0 || c == 2) { EXPECT_EQ(g_moddef.limit, static_cast<void *>(&limit7)) << "the replacement during the build"; }
        if (c == 2) {
            EXPECT_EQ(sh::host().steprc, (std::vector<int>{1012}));
            EXPECT_EQ(mi->subhead, nullptr) << "a subset without a design is dropped";
        }
        if (c == 3) { EXPECT_TRUE(sh::sent(505, 72)); }
        run.reset();
        sh::reset();
    }
}

TEST_F(BindSub, WithoutReplacementTheLimitSlotIsLeftAlone)
{
    openbind(R"({"covariates": ["grp"]})");
    Fitted f({"age", "grp"});
    ASSERT_EQ(zbindsub(mi, &f.md), 0);
    // Without an instance name limit, the context keeps its own limit during the build.
    EXPECT_EQ(g_moddef.limit, static_cast<void *>(&limit0));
}

TEST_F(BindSub, NoDesignOrNoData)
{
    openbind(R"({"covariates": ["grp"]})");
    // A null fitted design and then a missing scoring data set are each refused before any build.
    EXPECT_EQ(zbindsub(mi, nullptr), ZRC_NODESIGN);
    Fitted f({"age", "grp"});
    mi->fit->scoreds = nullptr;
    EXPECT_EQ(zbindsub(mi, &f.md), ZRC_NODESIGN);
    EXPECT_EQ(g_moddef.calls, 0);
}

TEST_F(BindSub, DesignCopyTakesTheFittedSettings)
{
    openbind(R"({"covariates": ["grp"]})");
    // The third effect, age*s, is the one given a constructed-effect owner below.
    Fitted f({"age", "grp", "age*s"});
    RqVarDesc fmtd{}, chr{}, num{};
    // Three descriptors: a numeric with a format width of 8, a character with a display length of
    // 5, and a numeric with neither.
    fmtd.fmtw = 8;
    fmtd.type = 1;
    chr.type = 2;
    chr.displen = 5;
    num.type = 1;
    ClassVar cv[3]{};
    RqVarDesc *descs[3] = {&fmtd, &chr, &num};
    const char *ref = "B";
    for (int i = 0; i < 3; ++i) {
        cv[i].desc = descs[i];
        cv[i].order = 'F';
        cv[i].param = 2 + i;
        cv[i].misslevel = 1;
        cv[i].refidx = 1;
        cv[i].refgiven = -3;
        cv[i].reflev = ref;
        cv[i].descending = 1;
        cv[i].nclasses = 4;   // levelization results are not taken
        cv[i].dispw = 99;
        cv[i].cprefix = 3;
    }
    f.md.classvars = cv;
    f.md.nclass = 3;
    QuantVar qv{};
    qv.desc = &num;
    qv.status = 2;
    qv.centre = 4.5;
    f.md.quantvars = &qv;
    f.md.nquant = 1;
    EftVar ef{};
    ef.ename = "s";
    ef.ecols = 3;
    f.md.cefs = &ef;
    f.md.ncef = 1;
    f.eff[2].ncefm = 1;
    f.eff[2].cefowner = &f.md.ncef;
    UsageMask um{};
    f.md.usemask = &um;

    // display widths by the fitted design's fmtwidth: -1, 0, 9
    struct Case {
        int32_t fmtwidth;
        int32_t w[3];
    } cases[] = {{-1, {8, 5, 12}}, {0, {16, 16, 16}}, {9, {9, 9, 9}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmtwidth);
        f.md.fmtwidth = c.fmtwidth;
        ModelDesign *copy = nullptr;
        ASSERT_EQ(zsubcopy(mi, &f.md, &copy), 0);
        ASSERT_NE(copy, nullptr);
        // Whatever the fitted value, the copy's fmtwidth is -1.
        EXPECT_EQ(copy->fmtwidth, -1);
        EXPECT_EQ(copy->usemask, nullptr) << "the fitted design's mask is sized for its effects";
        int off = 0, mx = 0;
        for (int i = 0; i < 3; ++i) {
            const ClassVar &v = copy->classvars[i];
            EXPECT_EQ(v.desc, descs[i]);
            EXPECT_EQ(v.order, 'F');
            EXPECT_EQ(v.param, 2 + i);
            EXPECT_EQ(v.misslevel, 1);
            EXPECT_EQ(v.refidx, 1);
            EXPECT_EQ(v.refgiven, -3);
            EXPECT_EQ(v.reflev, ref);
            EXPECT_EQ(v.descending, 1);
            // Class counts and prefixes are reset rather than copied, while all settings above are
            // copied.
            EXPECT_EQ(v.nclasses, 0);
            EXPECT_EQ(v.cprefix, 0);
            EXPECT_EQ(v.dispw, c.w[i]) << i;
            EXPECT_EQ(v.fmtoff, off) << i;
            off += c.w[i];
            mx = std::max(mx, c.w[i]);
        }
        EXPECT_EQ(copy->totfmtw, off);
        EXPECT_EQ(copy->maxfmtw, mx);
        EXPECT_NE(copy->classvars, cv);
        EXPECT_EQ(copy->quantvars[0].desc, &num);
        // Only the descriptor of a continuous variable is carried over.
        EXPECT_EQ(copy->quantvars[0].status, 0) << "only the descriptor";
        EXPECT_EQ(copy->quantvars[0].centre, 0.0);
        ASSERT_NE(copy->effects, f.md.effects);
        for (int i = 0; i < 3; ++i) {
            EXPECT_STREQ(copy->effects[i].name, f.names[size_t(i)].c_str());
            EXPECT_EQ(copy->effects[i].design, copy);
        }
        EXPECT_EQ(copy->effects[0].cefowner, nullptr);
        // The owner pointer is re-pointed at the copy's own ncef, and an effect without an owner
        // keeps null.
        EXPECT_EQ(copy->effects[2].cefowner, &copy->ncef);
        ASSERT_NE(copy->cefs, &ef);
        EXPECT_STREQ(copy->cefs[0].ename, "s");
        EXPECT_EQ(copy->cefs[0].ecols, 3);
        // Each copy is released before the next fmtwidth case makes another.
        zsubfree(copy);
    }
}

TEST_F(BindSub, DefaultAllocatorFailureSetsStepCode1012)
{
    openbind(R"({"covariates": ["grp"]})");
    Fitted f({"age", "grp"});
    ClassVar cv{};
    f.md.classvars = &cv;
    f.md.nclass = 1;
    // allocations of the bind: 1 the covariate copies and 2 the design record (pool A),
    // 3 the copy's ClassVar array (default allocator)
    sh::host().failnth = sh::alloc_count() + 3;
    // The bind itself still returns 0; the failure shows as step code 1012 and the dropped subset.
    ASSERT_EQ(zbindsub(mi, &f.md), 0);
    EXPECT_EQ(sh::host().steprc, (std::vector<int>{1012}));
    EXPECT_EQ(mi->subhead, nullptr);
    EXPECT_EQ(g_moddef.calls, 0);
}

TEST_F(BindSub, IndexMapSkipsTheInterceptAndTakesTheFirstOfAName)
{
    Fitted fit({"INTERCEPT", "a", "b", "c"});
    Fitted sub({"c", "a", "a"});
    int32_t map[4];
    // c maps to fitted index 3 and the first a to 1, while the repeated a gets -1. The return
    // value is the mapped count, 2, and all four slots of the buffer are written.
    EXPECT_EQ(zsubmap(&fit.md, &sub.md, map), 2);
    EXPECT_EQ(map[0], 3);
    EXPECT_EQ(map[1], 1);
    EXPECT_EQ(map[2], -1);
    EXPECT_EQ(map[3], -1);
    Fitted pad({"intercept", "b  "});  // blank-padded names compare equal; a 9-letter intercept in any case
    Fitted sub2({"b", "Intercept"});
    // The lowercase intercept is skipped and "b  " matches b; the subset's own Intercept finds
    // nothing and gets -1.
    EXPECT_EQ(zsubmap(&pad.md, &sub2.md, map), 1);
    EXPECT_EQ(map[0], 1);
    EXPECT_EQ(map[1], -1);
}

// ------------------------------------------------------------------ source typing
TEST_F(Stmts, SourcesAreTypedLikeTheFittedModel)
{
    // Only one statement is needed, since zsrcproc is called directly on local sources.
    open(R"({"covariates": ["age"]})");
    struct Case {
        const char *proc;
        int32_t dist;
        int32_t type;
        SurvDistFn nll, der;   // expected pair (TORVEXA)
    } cases[] = {
        {"VELTA", 0, SRC_VELTA, nullptr, nullptr},
        {"TORVEXA", 2, SRC_TORVEXA, nll_a, der_a},
        {"TORVEXA", 7, SRC_TORVEXA, nll_b, der_b},
        {"VELTAX", 0, SRC_FOREIGN, nullptr, nullptr},
        {"TORVEX", 2, SRC_FOREIGN, nullptr, nullptr},
        {"", 0, SRC_FOREIGN, nullptr, nullptr},
    };
    // These fitted settings are what a TORVEXA source copies, and ties is what a VELTA source
    // copies.
    FitModel &f = *mi->fit;
    f.ties = TIES_EFRON;
    f.scale = 1.75;
    f.logtime = 1;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        // The procedure name is matched whole here, so "VELTAX" and "TORVEX" are SRC_FOREIGN,
        // unlike zsrckind's prefix test.
        std::snprintf(mi->proc->procname, sizeof mi->proc->procname, "%s", c.proc);
        mi->proc->procnamelen = int32_t(std::strlen(c.proc));
        f.dist = c.dist;
        for (int subset = 0; subset < 2; ++subset) {  // the main source and a covariate subset alike
            PredSource ps{};
            ps.subset = uint8_t(subset);
            ps.main = uint8_t(!subset);
            // Reset before each call, so a distribution pair lookup is seen only when the TORVEXA
            // branch made one.
            g_lastdist = -99;
            zsrcproc(mi, &ps);
            EXPECT_EQ(ps.type, c.type);
            EXPECT_EQ(ps.nll, c.nll);
            EXPECT_EQ(ps.der, c.der);
            // A TORVEXA source takes the fitted distribution's pair, scale and log-time flag with
            // ties left at 0; a VELTA source takes ties and no scale.
            if (c.type == SRC_TORVEXA) {
                EXPECT_EQ(g_lastdist, c.dist);
                EXPECT_EQ(ps.scale, 1.75);
                EXPECT_EQ(ps.logtime, 1u);
                EXPECT_EQ(ps.ties, 0);
            } else if (c.type == SRC_VELTA) {
                EXPECT_EQ(ps.ties, TIES_EFRON);
                EXPECT_EQ(ps.scale, 0.0);
            }
        }
    }
}

}  // namespace
