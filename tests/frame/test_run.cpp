// The run driver (onrun) and the evaluation context: what a run prepares,
// what a second run reuses and remakes, the exclusions of subsets and stored
// sources, the end of a run.
//
// The instance is the module's internal copy, prepared by the stand-in's
// procedure driver from a job on tests/data/eval/pass12.csv. The routines of
// later stages (concordance, ROC, levelization, stored-model steps) are stood
// in through zruncalls; the concordance stand-in records what the run left
// for the requests.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "evaluate/zeval.h"
#include "frame/zmodule.h"
#include "abi/rqbind.h"
#include "abi/rqparm.h"
#include "frame/zmodinit.h"
#include "base/zmem.h"
#include "run/zout.h"
#include "run/zreqlist.h"
#include "frame/zstmts.h"
#include "host/proc/shdriver.h"
#include "tests/kvdesign.h"
#include "host/data/shfile.h"
#include "restore/zhold.h"


namespace {

// Directory against which the job's "data" file name (pass12.csv) is resolved when open() parses a
// job.
const std::string DATA = std::string(KV_SOURCE_DIR) + "/tests/data/eval";
// Quiet NaN used where a case needs an estimate or variance that is not a number; a NaN never
// compares equal to 0, which the cases rely on.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------ stand-ins
struct Seen {                 // what one request saw
    // The request the run passed; the tests compare these pointers across runs to show the chain
    // is built once.
    AnalysisReq *req;
    PredSource *mainsrc;
    int nsrcs;                // PredSources in the list
    int nsrc;                 // prediction columns
    int32_t nobs;
    std::vector<double> mainest, maincov;
    // The subset fields come from the last source in the list whose subset flag is set; with no
    // such source they keep their zeroed values.
    DesignCtx *subdctx;
    bool subexcluded;
    std::vector<double> subest, subcov;
    // The estimate holder's address, compared between runs to show that each run makes new
    // holders.
    ParmHolder *subesth;
};
std::vector<Seen> seen;
int levcalls = 0, levrc = 0;
int parmloads = 0, parmrc = 0;
uint32_t storeflags = 0;
double storedvar = 0;
int storedcols = 1;

// Was this exact text sent?
bool sent_text(const std::string &t)
{
    for (auto &m : sh::host().msgs)
        if (m.text == t) return true;
    return false;
}

std::vector<double> held(const ParmHolder *h)
{
    // A null holder or a holder without data yields an empty vector, so a missing covariance
    // compares equal to {}; otherwise the first count values are copied.
    return h && h->data ? std::vector<double>(h->data, h->data + h->count) : std::vector<double>{};
}

int fake_conc(ModInstance *mi, AnalysisReq *req)
{
    // Value-initialised, so nsrcs starts at 0 and the subset fields stay null or false when no
    // subset source exists.
    Seen s{};
    s.req = req;
    s.mainsrc = mi->mainsrc;
    // Walks the whole source list, excluded sources included, so nsrcs counts sources while nsrc
    // (from the context) counts only prediction columns.
    for (PredSource *p = mi->srchead; p; p = p->next) {
        ++s.nsrcs;
        if (p->subset) {
            s.subdctx = p->dctx;
            s.subexcluded = p->excluded;
            s.subest = held(p->esth);
            s.subcov = held(p->covh);
            s.subesth = p->esth;
        }
    }
    // -1 marks a call made without an evaluation context, which a real run never shows in these
    // tests.
    s.nsrc = mi->ectx ? mi->ectx->nsrc : -1;
    s.nobs = mi->ectx ? mi->ectx->lay.nobs : -1;
    if (mi->mainsrc) {
        s.mainest = held(mi->mainsrc->esth);
        s.maincov = held(mi->mainsrc->covh);
    }
    seen.push_back(s);
    // Always succeeds, so a run's result depends only on the steps before the requests.
    return ZRC_OK;
}
// Counts levelization calls; returning levrc lets a case make the subset's design unusable.
int fake_lev(DesignCtx *) { ++levcalls; return levrc; }
int fake_parmload(ModInstance *mi)
{
    ++parmloads;
    // A nonzero parmrc is returned before anything is allocated, so the fit keeps no holders from
    // this call.
    if (parmrc) return parmrc;
    // Static so the arrays persist after the call; each load refills them with storedcols
    // estimates of 2.0.
    static std::vector<double> est, cov;
    est.assign(size_t(storedcols), 2.0);
    // Packed lower triangle, cols*(cols+1)/2 entries all equal to storedvar: 1 column gives 1
    // entry (the variance itself), 2 columns give 3.
    cov.assign(size_t(storedcols * (storedcols + 1) / 2), storedvar);
    // The holders live in pool B and are zero-filled before zholdwrap fills them in.
    mi->fit->esth = static_cast<ParmHolder *>(zalloc(mi->poolb, sizeof(ParmHolder), ALLOCF_ZFILL));
    mi->fit->covh = static_cast<ParmHolder *>(zalloc(mi->poolb, sizeof(ParmHolder), ALLOCF_ZFILL));
    zholdwrap(mi, HOLDKIND_EST, est.data(), storedcols, mi->fit->esth);
    zholdwrap(mi, HOLDKIND_COV, cov.data(), storedcols, mi->fit->covh);
    // Sets the first two flags only when the context has a flag array; a failed flag pair leaves
    // it null and nothing is written.
    if (mi->ectx && mi->ectx->marks.flags) mi->ectx->marks.flags[0] = mi->ectx->marks.flags[1] = 1;
    return ZRC_OK;
}
// Returns the configured store flags; ZSTF_QUIET is the value the stored-source case uses for an
// unusable group.
uint32_t fake_storeflags(const StoreState *) { return storeflags; }
// Do-nothing distribution functions: only their addresses matter, since ProcedureNames compares
// them with the main source's pointers.
int nllfn(int, const double *, const double *, double *) { return 0; }
int derfn(int, const double *, const double *, double *) { return 0; }
int distcode = -1;
int fake_distpair(int dist, SurvDistFn *nll, SurvDistFn *der)
{
    // Records the distribution code so the test can check that the fit's dist value reached this
    // choice.
    distcode = dist;
    *nll = nllfn;
    *der = derfn;
    return 0;
}

std::string job(const std::string &more)
{
    // The raw string stops before the closing brace, so `more` must begin with a comma; e.g.
    // job(", \"model\": \"x\"") ends in [{"var": "v"}], "model": "x"}.
    return R"({"procedure": "VELTA", "data": "pass12.csv", "freq": "f",
               "response": {"time": "t", "censor": "c", "censor_values": [0]}, "roc": [{"var": "v"}])" + more + "}";
}

// ------------------------------------------------------------------ fixture
class Run : public ::testing::Test {
protected:
    // The parsed and prepared job; resetting it ends the instance, so the looping tests reset it
    // between cases.
    std::unique_ptr<sh::Drive> d;
    // Owned by unique_ptr so the pointers handed out by design() stay valid while the vector
    // grows, until the vector is cleared.
    std::vector<std::unique_ptr<kv::ContDesign>> designs;
    // Points into *d and is invalid once d is reset or replaced.
    ModInstance *mi = nullptr;

    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::uf_reset();
        seen.clear();
        // Chained assignment zeroes all four counters and return codes.
        levcalls = levrc = parmloads = parmrc = 0;
        storeflags = 0;
        storedvar = 0;
        storedcols = 1;
        zruncalls = zruncalls_default;
        zruncalls.conc = fake_conc;
        zruncalls.lev = fake_lev;
        zruncalls.parmload = fake_parmload;
        zruncalls.storeflags = fake_storeflags;
        zsrccalls = zsrccalls_default;
        zsrccalls.distpair = fake_distpair;
    }
    void TearDown() override
    {
        // The text after << is built only when the check fails, so front() is read only when there
        // is an internal error to show.
        EXPECT_TRUE(sh::host().interr.empty()) << sh::host().interr.front();
        d.reset();
        designs.clear();
        zruncalls = zruncalls_default;
        zsrccalls = zsrccalls_default;
        // Every evaluation file must be closed once the instance is gone.
        EXPECT_EQ(sh::uf_count(), 0u);
    }

    void open(const std::string &text)
    {
        // Replaces any earlier drive, which is how each loop case starts from a new instance.
        d = std::make_unique<sh::Drive>();
        std::string err;
        // ASSERT_* in a void helper only returns from the helper; the test goes on, and later
        // checks fail on the missing instance.
        ASSERT_TRUE(sh::drive_parse(text, DATA, d.get(), &err)) << err;
        ASSERT_EQ(sh::drive_prepare(d.get(), zmodinit), 0);
        mi = &d->mi();
        // The statements are processed before the subsets are bound, starting from the run's first
        // statement.
        ASSERT_EQ(zstmts(mi, d->run->first()), 0);
        ASSERT_EQ(zbindsub(mi, &d->fd.md), 0);
    }
    // The hand-over of one pass: onputitem for both, as the driver does.
    void handover()
    {
        // COPY mode hands the module its own copy of the estimates; the covariance is handed over
        // only when the job supplied one.
        ASSERT_EQ(zputitem(mi, HOLDKIND_EST, d->dj.est.data(), HOLDMODE_COPY), 0);
        if (d->dj.hascov) { ASSERT_EQ(zputitem(mi, HOLDKIND_COV, d->dj.cov.data(), HOLDMODE_COPY), 0); }
    }
    kv::ContDesign *design(const std::string &model)
    {
        designs.push_back(std::make_unique<kv::ContDesign>());
        std::string err;
        // The design is built from the run's data set for the given model text; a parse error
        // fails the test with its message but the design pointer is still returned.
        EXPECT_TRUE(kv::cont_design(d->run->ds, model, {}, false, designs.back().get(), &err)) << err;
        return designs.back().get();
    }
    // A covariate subset as onbindsub leaves it, with the host's refit results.
    SubsetSource *subset(const char *name, const std::string &model, std::vector<int32_t> map, const char *select,
                         std::vector<double> est, std::vector<double> cov)
    {
        // Zero-filled in pool A, so the flags and the source link start cleared, as onbindsub
        // would leave them.
        SubsetSource *s = static_cast<SubsetSource *>(zalloc(mi->poola, sizeof(SubsetSource), ALLOCF_ZFILL));
        s->name = name;
        s->design = &design(model)->md;
        // One spare zeroed int32 follows the mapped entries; memcpy copies exactly map.size()
        // entries of 4 bytes each.
        int32_t *m = static_cast<int32_t *>(zalloc(mi->poola, map.size() * 4 + 4, ALLOCF_ZFILL));
        std::memcpy(m, map.data(), map.size() * 4);
        s->map = m;
        s->nmapped = int32_t(map.size());
        s->select = const_cast<char *>(select);
        // nselect is the length of the select text; SubsetExclusions later overwrites it to make
        // the selection too long.
        s->nselect = int32_t(std::strlen(select));
        // The copies are kept in keep so the pointers stored in the record survive until keep is
        // cleared.
        keep.push_back(std::make_unique<std::vector<double>>(est));
        s->est = keep.back()->data();
        keep.push_back(std::make_unique<std::vector<double>>(cov));
        // An empty covariance leaves cov null.
        s->cov = cov.empty() ? nullptr : keep.back()->data();  // none given
        // Appends at the tail so subsets keep statement order; the first one also becomes the
        // head.
        if (mi->subtail) mi->subtail->next = s;
        else mi->subhead = s;
        mi->subtail = s;
        ++mi->nsubstmt;
        return s;
    }
    std::vector<std::unique_ptr<std::vector<double>>> keep;
};

// ------------------------------------------------------------------ the end of a run
TEST_F(Run, NoRequestsEndsCleanly)
{
    // A job without a request option, so the request chain stays empty.
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5]})"));
    handover();
    EXPECT_EQ(zrun(mi, 0), ZRC_OK);
    EXPECT_FALSE(sh::sent(MSGSET_OWN, 201));
    // zreqnone is the shared empty-chain record; the run must not replace it.
    ASSERT_EQ(mi->reqhead, &zreqnone) << "the empty chain is kept as built";
    EXPECT_EQ(mi->reqhead->kind, REQ_NONE);
    EXPECT_EQ(mi->reqhead->next, nullptr);
    EXPECT_EQ(mi->ectx, nullptr) << "nothing prepared without requests";
    EXPECT_TRUE(seen.empty());
}

// Every request refused: the warning comes with the first run only, and no
// later pass builds the chain again.
TEST_F(Run, RefusedChainStaysRefusedQuietly)
{
    // Curves asked for without any times make the module refuse the ROC request, and no other
    // request is given.
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "passes": 3,
                "roc_options": {"method": "ipcw", "curves": true})"));
    for (int pass = 0; pass < 3; ++pass) {
        handover();
        // The run takes the fitted model's arrays and leaves fit->est null, so each pass puts the
        // pointer back before running again.
        mi->fit->est = d->dj.est.data();
        EXPECT_EQ(zrun(mi, 0), ZRC_OK) << "pass " << pass;
        ASSERT_EQ(zreset(mi), ZRC_OK);
    }
    int n204 = 0;
    // Counts only message 204 of the module's own set, whatever else was sent.
    for (const sh::Msg &m : sh::host().msgs) n204 += m.set == MSGSET_OWN && m.id == 204;
    EXPECT_EQ(n204, 1) << "ROC curves without times: warned once";
    EXPECT_EQ(mi->reqhead, &zreqnone);
    EXPECT_FALSE(sh::sent(MSGSET_OWN, 201));
    EXPECT_TRUE(seen.empty());
}

// An evaluation context that cannot be set up ends the run with 505/72 and 1.
TEST_F(Run, EvalContextSetUpFailureIsOutOfMemory)
{
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "concordance": {"type": "harrell"})"));
    handover();
    // Making the "extload" service fail stops the tree extension from loading, which is what makes
    // the context set-up fail here.
    sh::host().failsvc.insert("extload");
    EXPECT_EQ(zrun(mi, 0), ZRC_NOMEM);
    sh::host().failsvc.clear();
    // Both the out-of-memory message and the run-ending 201 are sent.
    EXPECT_TRUE(sh::sent(MSG_NOMEM_SET, MSG_NOMEM_ID));
    EXPECT_TRUE(sh::sent(MSGSET_OWN, 201));
    EXPECT_TRUE(seen.empty());
}

TEST_F(Run, OneRunPreparesAndEnds)
{
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5], "covariance": [0.01]},
                "concordance": {"type": "harrell"})"));
    handover();
    EXPECT_EQ(zrun(mi, 0), ZRC_OK);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].req, mi->reqhead);
    EXPECT_EQ(seen[0].req->kind, REQ_CONC);
    // Two prediction columns: the data variable v from the roc option and the fitted model.
    EXPECT_EQ(seen[0].nsrc, 2) << "v and the fitted model";
    EXPECT_EQ(seen[0].nobs, 5) << "rows 1, 2, 7, 10 and 11 of the fixture";
    EXPECT_EQ(seen[0].mainest, std::vector<double>{0.5});
    EXPECT_EQ(seen[0].maincov, std::vector<double>{0.01});
    EXPECT_FALSE(sh::sent(MSGSET_OWN, 201));
    ASSERT_NE(mi->ectx, nullptr);
    // With keep 0 the context record stays but its pool and observation file are released.
    EXPECT_EQ(mi->ectx->pool, nullptr) << "keep 0: the context is reset at the end";
    EXPECT_EQ(mi->ectx->lay.obsfile, nullptr);
    EXPECT_EQ(sh::uf_count(), 0u);
    EXPECT_EQ(mi->fit->est, nullptr) << "the fitted model's arrays are taken";
    EXPECT_EQ(mi->mainsrc->type, SRC_VELTA);
    // The default tie setting of the procedure reaches the main source as 1; ProcedureNames shows
    // that a set value passes through.
    EXPECT_EQ(mi->mainsrc->ties, 1);
}

TEST_F(Run, NoModelStatementEndsWith9)
{
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "concordance": {"type": "harrell"})"));
    handover();
    // Renaming the statement word hides the MODEL statement from the run; it is renamed back
    // afterwards so the drive is left as parsed.
    std::strcpy(d->run->stmt("MODEL")->word, "MODUL");
    EXPECT_EQ(zrun(mi, 0), ZRC_MISSING);
    EXPECT_TRUE(sh::sent(MSGSET_OWN, 201));
    EXPECT_TRUE(seen.empty()) << "no request runs without a data pass";
    std::strcpy(d->run->stmt("MODUL")->word, "MODEL");
}

TEST_F(Run, KeepThenFreshContext)
{
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "concordance": {"type": "harrell"})"));
    handover();
    // keep 1 leaves the context's pool and both evaluation files open after the run.
    ASSERT_EQ(zrun(mi, 1), ZRC_OK);
    EXPECT_EQ(sh::uf_count(), 2u) << "keep: both evaluation files stay";
    EXPECT_NE(mi->ectx->pool, nullptr);
    mi->fit->est = d->dj.est.data();
    ASSERT_EQ(zrun(mi, 1), ZRC_OK);
    // Still two files: the second run releases the kept context before making its own, instead of
    // adding to it.
    EXPECT_EQ(sh::uf_count(), 2u) << "the next run starts from a fresh context";
    // zevalclr closes the files and clears the context and each source's per-run rows and
    // influence arrays.
    zevalclr(mi);
    EXPECT_EQ(sh::uf_count(), 0u);
    EXPECT_EQ(mi->ectx->pool, nullptr);
    EXPECT_EQ(mi->ectx->trees, nullptr);
    EXPECT_EQ(mi->ectx->nsrc, 0);
    EXPECT_EQ(mi->ectx->srcdesc, nullptr);
    EXPECT_EQ(mi->ectx->dctx.obssrc, nullptr);
    for (PredSource *p = mi->srchead; p; p = p->next) {
        EXPECT_EQ(p->rows, nullptr);
        EXPECT_EQ(p->infl, nullptr);
    }
}

// ------------------------------------------------------------------ a second run
TEST_F(Run, SecondRunReusesChainAndSources)
{
    open(job(R"(, "model": "x z", "fit": {"estimates": [0.5, 1], "covariance": [1, 0.5, 2]},
                "concordance": {"type": "harrell"})"));
    // The subset keeps only z: map {1} is z's column in the fitted "x z", and select "01" picks
    // the second fitted parameter.
    SubsetSource *sub = subset("Zonly", "z", {1}, "01", {-1}, {0.25});
    handover();
    ASSERT_EQ(zrun(mi, 0), ZRC_OK);
    // zreset ends the pass between runs, as the driver does, so the second run starts from a reset
    // instance.
    ASSERT_EQ(zreset(mi), ZRC_OK);
    handover();
    mi->fit->est = d->dj.est.data();
    ASSERT_EQ(zrun(mi, 0), ZRC_OK);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].req, seen[0].req) << "the chain is built once";
    EXPECT_EQ(seen[1].mainsrc, seen[0].mainsrc) << "the main source is kept";
    EXPECT_EQ(seen[0].nsrcs, 2);
    EXPECT_EQ(seen[1].nsrcs, 2) << "no source is made twice";
    EXPECT_EQ(mi->nstorestmt, 1);
    // The subset's design context belongs to the run, so each run makes and levelizes a new one.
    EXPECT_EQ(levcalls, 2) << "each run levelizes the subset's new design context";
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        EXPECT_NE(seen[size_t(r)].subdctx, nullptr);
        EXPECT_FALSE(seen[size_t(r)].subexcluded);
        // The refit's estimate and covariance are placed the same way in every run.
        EXPECT_EQ(seen[size_t(r)].subest, std::vector<double>{-1});
        EXPECT_EQ(seen[size_t(r)].subcov, std::vector<double>{0.25});
        EXPECT_EQ(seen[size_t(r)].mainest, (std::vector<double>{0.5, 1}));
        EXPECT_EQ(seen[size_t(r)].maincov, (std::vector<double>{1, 0.5, 2}));
        // Three columns: v, the fitted model and the subset.
        EXPECT_EQ(seen[size_t(r)].nsrc, 3);
    }
    // A third run without onreset: pool B still holds the second run's
    // records, so new ones cannot take their addresses.
    handover();
    mi->fit->est = d->dj.est.data();
    ASSERT_EQ(zrun(mi, 0), ZRC_OK);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[2].subdctx, seen[1].subdctx) << "a new design context";
    EXPECT_NE(seen[2].subesth, seen[1].subesth) << "new holders";
    EXPECT_EQ(seen[2].subest, std::vector<double>{-1});
    EXPECT_EQ(sub->src->dctx, seen[2].subdctx);
}

// ------------------------------------------------------------------ subsets
TEST_F(Run, SubsetExclusions)
{
    // fail1 and fail2 are the host's failure flags on the subset, lev the levelization result,
    // nselect the length of the selection, msg the expected warning (0 for none).
    struct Case { int fail1, fail2, lev, nselect; int msg; };
    const Case cases[] = {
        {1, 0, 0, 2, 210},   // host failure flag 1
        {0, 1, 0, 2, 211},   // host failure flag 2
        {0, 0, 1, 2, 210},   // the design cannot be levelized
        {0, 0, 0, 3, 210},   // the selection does not cover the fitted design's columns
        {0, 0, 0, 2, 0},     // usable
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case &c = cases[i];
        // Each case gets a fresh host state and instance; the end of the loop body releases what
        // the case made, since TearDown runs only once.
        sh::reset();
        seen.clear();
        open(job(R"(, "model": "x z", "fit": {"estimates": [0.5, 1]}, "concordance": {"type": "harrell"})"));
        // Select "011" has three characters for the two fitted parameters; case 4 makes nselect 3
        // so the whole text counts and no longer matches.
        SubsetSource *sub = subset("Zonly", "z", {1}, "011", {-1}, {0.25});
        sub->fail1 = c.fail1;
        sub->fail2 = c.fail2;
        sub->nselect = c.nselect;
        levrc = c.lev;
        handover();
        ASSERT_EQ(zrun(mi, 0), ZRC_OK);
        ASSERT_EQ(seen.size(), 1u);
        if (c.msg) {
            EXPECT_TRUE(sh::sent(MSGSET_OWN, c.msg));
            // The warning text must name the subset.
            EXPECT_TRUE(sent_text(sh::msgf(MSGSET_OWN, c.msg, 5, "Zonly")));
            EXPECT_EQ(mi->severity, SEV_WARN);
            EXPECT_EQ(seen[0].nsrc, 2) << "an excluded subset has no column";
            // A subset excluded before its source is made has no source to mark.
            if (sub->src) { EXPECT_TRUE(sub->src->excluded); }
        } else {
            EXPECT_FALSE(sh::sent(MSGSET_OWN, 210));
            EXPECT_EQ(seen[0].nsrc, 3);
            ASSERT_NE(sub->src, nullptr);
            EXPECT_FALSE(sub->src->excluded);
            EXPECT_TRUE(sub->src->subset);
            EXPECT_EQ(sub->src->type, SRC_VELTA);
            EXPECT_STREQ(sub->src->name, "Zonly");
        }
        d.reset();
        designs.clear();
        keep.clear();
        // Restored so the next case's levelization succeeds.
        levrc = 0;
    }
}

// A flag set in a later run excludes the subset in that run only.
TEST_F(Run, SubsetFlagInALaterRun)
{
    open(job(R"(, "model": "x z", "fit": {"estimates": [0.5, 1]}, "concordance": {"type": "harrell"})"));
    SubsetSource *sub = subset("Zonly", "z", {1}, "01", {-1}, {0.25});
    handover();
    ASSERT_EQ(zrun(mi, 0), ZRC_OK);
    // Set after the first run and before the reset, so only the second run sees the flag; it is
    // cleared again before the third.
    sub->fail1 = 1;
    ASSERT_EQ(zreset(mi), ZRC_OK);
    handover();
    mi->fit->est = d->dj.est.data();
    ASSERT_EQ(zrun(mi, 0), ZRC_OK);
    sub->fail1 = 0;
    ASSERT_EQ(zreset(mi), ZRC_OK);
    handover();
    mi->fit->est = d->dj.est.data();
    ASSERT_EQ(zrun(mi, 0), ZRC_OK);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].nsrc, 3);
    EXPECT_EQ(seen[1].nsrc, 2);
    EXPECT_TRUE(seen[1].subexcluded);
    // An excluded subset gets no design context, so the record does not keep a pointer into a pool
    // that was freed by the reset.
    EXPECT_EQ(seen[1].subdctx, nullptr) << "no stale design context from the deleted pool";
    EXPECT_EQ(seen[2].nsrc, 3);
    EXPECT_FALSE(seen[2].subexcluded);
}

// Placing the refit's estimates: the full-rank layout copies the first m,
// the effect-map layout puts each selected parameter in its subset column.
TEST_F(Run, SubsetPlacement)
{
    struct Case {
        bool fullrank;
        const char *sub;              // subset effects
        std::vector<int32_t> map;
        const char *select;
        std::vector<double> est, cov; // the host's, selected parameters in fitted order
        std::vector<double> wantest, wantcov;
    };
    const Case cases[] = {
        // full rank: m = 2 of "101"; est and 3 covariances copied as they are
        {true, "x x*z", {0, 2}, "101", {3, 4}, {1, 2, 5}, {3, 4}, {1, 2, 5}},
        // effect map, z and x*z selected: host positions 0 and 1
        {false, "z x*z", {1, 2}, "011", {3, 4}, {1, 2, 5}, {3, 4}, {1, 2, 5}},
        // effect map, all three selected but only x*z in the subset: its
        // host position is 2, its variance the host's (2, 2) element
        {false, "x*z", {2}, "111", {3, 4, 6}, {1, 2, 5, 7, 8, 9}, {6}, {9}},
        // effect map, x and x*z: (x*z, x) comes from the host's (1, 0)
        {false, "x x*z", {0, 2}, "101", {3, 6}, {1, 7, 9}, {3, 6}, {1, 7, 9}},
        // estimates without a covariance, in either layout: placed, no covariance
        {true, "z", {1}, "010", {4}, {}, {4}, {}},
        {false, "z", {1}, "010", {4}, {}, {4}, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case &c = cases[i];
        sh::reset();
        seen.clear();
        open(job(R"(, "model": "x z x*z", "fit": {"estimates": [0.5, 1, 0.1]}, "concordance": {"type": "harrell"})"));
        // Clearing MDFLAG_FULLRANK makes the run use the effect-map layout instead of the
        // full-rank copy.
        if (!c.fullrank) d->fd.md.flags = uint8_t(d->fd.md.flags & ~MDFLAG_FULLRANK);
        // Worked case 3: x*z is fitted column 2, so its estimate is host value 6 and its variance
        // the host's packed entry (2,2), index 5, which is 9.
        subset("Part", c.sub, c.map, c.select, c.est, c.cov);
        handover();
        ASSERT_EQ(zrun(mi, 0), ZRC_OK);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].subexcluded);
        EXPECT_EQ(seen[0].subest, c.wantest);
        EXPECT_EQ(seen[0].subcov, c.wantcov);
        d.reset();
        designs.clear();
        keep.clear();
    }
}

// ------------------------------------------------------------------ stored sources
// Stored sources cannot be restored yet; one is made by hand, and the
// stored-model steps are stood in (its group's estimates and covariance).
TEST_F(Run, StoredSourceVarianceZero)
{
    // cols is the stored group's parameter count, var the value of every stored covariance entry,
    // flags the store flags, msg the expected warning and excluded whether the source ends up
    // excluded.
    struct Case { int cols; double var; uint32_t flags; int msg; bool excluded; };
    const Case cases[] = {
        {1, 0.0, 0, 213, true},      // one parameter with variance exactly 0
        {1, NaN, 0, 0, false},       // a NaN variance stays a source
        {1, 1e-300, 0, 0, false},
        {2, 0.0, 0, 0, false},       // two parameters: the rule is for one
        {1, 0.5, ZSTF_QUIET, 212, true},  // the stored group is unusable
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case &c = cases[i];
        sh::reset();
        seen.clear();
        open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "concordance": {"type": "harrell"})"));
        // Built by hand, zero-filled in pool A, marked stored and linked into the source list like
        // one read from a store statement.
        PredSource *ps = static_cast<PredSource *>(zalloc(mi->poola, sizeof(PredSource), ALLOCF_ZFILL));
        ps->stored = 1;
        ps->name = "Stored";
        ps->dctx = &design(c.cols == 1 ? "z" : "z x")->dc;
        zsrclink(mi, ps);
        ++mi->nstorestmt;
        // Reset per case so the check below shows exactly one load per run.
        parmloads = 0;
        storedcols = c.cols;
        storedvar = c.var;
        storeflags = c.flags;
        // No handover here: the main estimates are pointed at directly, and no covariance is
        // given.
        mi->fit->est = d->dj.est.data();  // the main model's, filled in by the host
        ASSERT_EQ(zrun(mi, 0), ZRC_OK);
        EXPECT_EQ(parmloads, 1);
        EXPECT_EQ(mi->curdctx, ps->dctx) << "the stored source became the current one";
        EXPECT_EQ(bool(ps->excluded), c.excluded);
        if (c.msg) {
            EXPECT_TRUE(sent_text(sh::msgf(MSGSET_OWN, c.msg, 6, "Stored")));
            EXPECT_EQ(mi->severity, SEV_WARN);
        } else {
            EXPECT_FALSE(sh::sent(MSGSET_OWN, 213));
            // The run moves the loaded holders from the fit to the stored source and leaves the
            // fit's pointer null.
            EXPECT_EQ(mi->fit->esth, nullptr) << "taken: the next stored source gets its own";
            ASSERT_NE(ps->esth, nullptr);
            EXPECT_EQ(held(ps->esth), std::vector<double>(size_t(c.cols), 2.0));
        }
        ASSERT_EQ(seen.size(), 1u);
        // An excluded stored source adds no column to v and the fitted model.
        EXPECT_EQ(seen[0].nsrc, c.excluded ? 2 : 3);
        d.reset();
        designs.clear();
    }
}

TEST_F(Run, StoredStepFailureEndsTheRun)
{
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "concordance": {"type": "harrell"})"));
    PredSource *ps = static_cast<PredSource *>(zalloc(mi->poola, sizeof(PredSource), ALLOCF_ZFILL));
    ps->stored = 1;
    ps->dctx = &design("z")->dc;
    zsrclink(mi, ps);
    ++mi->nstorestmt;
    parmrc = ZRC_MISSING;
    handover();
    EXPECT_EQ(zrun(mi, 0), ZRC_MISSING);
    EXPECT_TRUE(sh::sent(MSGSET_OWN, 201));
    EXPECT_TRUE(seen.empty());
}

// ------------------------------------------------------------------ the fitted model's source
TEST_F(Run, ProcedureNames)
{
    struct Case { const char *name; int len; int type; };
    // Only the first procnamelen characters are compared: "VELTAX" with length 5 is VELTA, while
    // "TORVEX" and "TORVEXAS" match no procedure and give type 0.
    const Case cases[] = {
        {"TORVEXA", 7, SRC_TORVEXA}, {"VELTA", 5, SRC_VELTA}, {"TORVEX", 6, 0},
        {"TORVEXAS", 8, 0}, {"", 0, 0}, {"VELTAX", 5, SRC_VELTA},  // only the stored length counts
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case &c = cases[i];
        sh::reset();
        seen.clear();
        open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "concordance": {"type": "harrell"})"));
        // The 32-byte name field is cleared first so no byte of the earlier name remains after the
        // new one.
        std::memset(mi->proc->procname, 0, 32);
        std::memcpy(mi->proc->procname, c.name, std::strlen(c.name));
        mi->proc->procnamelen = c.len;
        // Distribution, scale and log-time settings matter only for TORVEXA; ties matters only for
        // VELTA.
        mi->fit->dist = 7;
        mi->fit->scale = 1.5;
        mi->fit->logtime = 1;
        mi->fit->ties = 2;
        distcode = -1;
        handover();
        ASSERT_EQ(zrun(mi, 0), ZRC_OK);
        EXPECT_EQ(mi->mainsrc->type, c.type);
        if (c.type == SRC_TORVEXA) {
            EXPECT_EQ(distcode, 7) << "the distribution code goes to the pair's choice";
            EXPECT_EQ(mi->mainsrc->nll, nllfn);
            EXPECT_EQ(mi->mainsrc->der, derfn);
            EXPECT_EQ(mi->mainsrc->scale, 1.5);
            EXPECT_EQ(mi->mainsrc->logtime, 1u);
        }
        if (c.type == SRC_VELTA) { EXPECT_EQ(mi->mainsrc->ties, 2); }
        d.reset();
    }
}

// The row and the column of the main covariance whose estimate is exactly 0
// are zero (a NaN is not 0). Packed lower triangle of [[1 2 4] [2 3 5]
// [4 5 6]]: (0,0) (1,0) (1,1) (2,0) (2,1) (2,2).
TEST_F(Run, MainCovarianceRowsAndColumns)
{
    struct Case { std::vector<double> est, want; };
    const Case cases[] = {
        {{0, 1, 1}, {0, 0, 3, 0, 5, 6}},
        {{1, 0, 1}, {1, 0, 0, 4, 0, 6}},
        {{1, 1, 0}, {1, 2, 3, 0, 0, 0}},
        {{NaN, 1, 1}, {1, 2, 3, 4, 5, 6}},
        {{0, 1, 0}, {0, 0, 3, 0, 0, 0}},
        {{0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        sh::reset();
        seen.clear();
        open(job(R"(, "model": "x z v", "fit": {"estimates": [1, 1, 1], "covariance": [1, 2, 3, 4, 5, 6]},
                    "concordance": {"type": "harrell"})"));
        // Local copies because the run takes the fit's arrays and zeroes rows and columns in
        // place.
        std::vector<double> est = cases[i].est, cov = {1, 2, 3, 4, 5, 6};
        mi->fit->est = est.data();
        mi->fit->cov = cov.data();
        int rc = zrun(mi, 0);
        // With a NaN estimate the run ends with ZRC_MISSING before any request, so the covariance
        // is read from the main source's holder; no row is zeroed because NaN is not 0.
        if (std::isnan(est[0])) {
            EXPECT_EQ(rc, ZRC_MISSING) << "NaN estimates score nothing (1054/217)";
            EXPECT_EQ(held(mi->mainsrc->covh), cases[i].want);
        } else {
            ASSERT_EQ(rc, ZRC_OK);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].maincov, cases[i].want);
        }
        // Taken in every case, including the failed run.
        EXPECT_EQ(mi->fit->cov, nullptr);
        d.reset();
    }
}

TEST_F(Run, NoMainSource)
{
    // "no_main" leaves the instance without a fitted model's source.
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5], "no_main": true}, "concordance": {"type": "harrell"})"));
    handover();
    ASSERT_EQ(zrun(mi, 0), ZRC_OK);
    EXPECT_EQ(mi->mainsrc, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].nsrc, 1) << "only the data variable";
}

// ------------------------------------------------------------------ evaluation context
TEST_F(Run, EvalContextOutputTableAndFlags)
{
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "template_prefix": "Surv")"));
    // The context record is made by hand in pool A, zero-filled, since no run is made here.
    mi->ectx = static_cast<EvalContext *>(zalloc(mi->poola, sizeof(EvalContext), ALLOCF_ZFILL));
    ASSERT_EQ(zevalctx(mi), 0);
    EvalContext *ec = mi->ectx;
    ASSERT_NE(ec->out, nullptr);
    EXPECT_EQ(ec->out->parent, mi->proc->outobj);
    EXPECT_EQ(ec->out->mi, mi);
    ASSERT_NE(ec->out->outpath, nullptr);
    // The path is the template prefix, a dot and the procedure name.
    EXPECT_EQ(ec->out->outpath->s, "Surv.VELTA");
    ASSERT_NE(ec->marks.flags, nullptr);
    ec->marks.flags[EVF_EST] = ec->marks.flags[EVF_COV] = 1;
    double v = 1;
    ec->marks.hvals[EVF_EST] = ec->marks.hvals[EVF_COV] = &v;
    // Clears only the estimate's flag and value pointer; the covariance's stay until zfreeitem
    // frees that item.
    zevalparmclr(mi, HOLDKIND_EST);
    EXPECT_EQ(ec->marks.flags[EVF_EST], 0);
    EXPECT_EQ(ec->marks.hvals[EVF_EST], nullptr);
    EXPECT_EQ(ec->marks.flags[EVF_COV], 1);
    zfreeitem(mi, HOLDKIND_COV);
    EXPECT_EQ(ec->marks.flags[EVF_COV], 0);
    EXPECT_EQ(ec->marks.hvals[EVF_COV], nullptr);
    // No template prefix: a table without a path; no parent object: no table.
    mi->proc->tmplprefixlen = 0;
    ASSERT_EQ(zevalctx(mi), 0);
    ASSERT_NE(ec->out, nullptr);
    EXPECT_EQ(ec->out->outpath, nullptr);
    mi->proc->outobj = nullptr;
    ASSERT_EQ(zevalctx(mi), 0);
    EXPECT_EQ(ec->out, nullptr);
    // Without the tree extension: 3.
    sh::host().failsvc.insert("extload");
    // The extension failure gives ZRC_FAIL here, not the out-of-memory code a run reports.
    EXPECT_EQ(zevalctx(mi), ZRC_FAIL);
    sh::host().failsvc.clear();
    // A failed flag pair (mandatory block) is neither read nor written by the run.
    zevalclr(mi);
    // After zevalclr the same record can be set up again.
    EXPECT_EQ(zevalctx(mi), 0);
}

TEST_F(Run, MissingFlagPairNotWritten)
{
    open(job(R"(, "model": "x", "fit": {"estimates": [0.5]}, "concordance": {"type": "harrell"})"));
    PredSource *ps = static_cast<PredSource *>(zalloc(mi->poola, sizeof(PredSource), ALLOCF_ZFILL));
    ps->stored = 1;
    ps->name = "Stored";
    ps->dctx = &design("z")->dc;
    zsrclink(mi, ps);
    ++mi->nstorestmt;
    storedvar = 0.5;
    mi->fit->est = d->dj.est.data();
    // The first run builds the chain and the context record, so the next run's first allocations
    // are the evaluation pool and then the flag pair.
    ASSERT_EQ(zrun(mi, 0), ZRC_OK);  // the chain and the EvalContext record now exist
    // The allocations of the next run begin: the evaluation pool, then the flag pair.
    mi->fit->est = d->dj.est.data();
    long base = sh::alloc_count();
    // failnth counts from the current allocation total, so base + 2 fails the second allocation of
    // the next run, the flag pair.
    sh::host().failnth = base + 2;
    int rc = zrun(mi, 0);
    sh::host().failnth = 0;
    // The run still completes: the flag pair is reported with 390 and its flags are skipped, so
    // the stored source is not excluded.
    EXPECT_EQ(rc, ZRC_OK);
    EXPECT_TRUE(sh::sent(MSGSET_OWN, 390)) << "the flag pair is a mandatory block";
    EXPECT_FALSE(ps->excluded);
}

}  // namespace

namespace {

// Fault loop: allocation N of a run fails, for N = 1, 2, ... until the run
// completes. Every failed run ends with a code and 1054/201, and the next
// run of the same instance (nothing failing) completes.
TEST_F(Run, FaultLoop)
{
    // The run lambda stores each run's code here, so after the loop it holds the code of the last,
    // completing run.
    int rc = 0;
    kv::Fault f;
    f.leaks = false;  // the instance keeps its default-allocator blocks until onterm; the fixture reopens
    // Each iteration starts from a new instance with the same subset, hand-over and fitted arrays.
    f.reset = [&] {
        sh::reset();
        seen.clear();
        open(job(R"(, "model": "x z", "fit": {"estimates": [0.5, 1], "covariance": [1, 0.5, 2]},
                    "concordance": {"type": "harrell"})"));
        subset("Zonly", "z", {1}, "01", {-1}, {0.25});
        handover();
        mi->fit->est = d->dj.est.data();
        mi->fit->cov = d->dj.cov.data();
    };
    f.run = [&] { return rc = zrun(mi, 0); };
    // The lambda's rc shadows the outer one and is the code of the run that just had a failing
    // allocation.
    f.check = [&](int rc, long) {
        if (rc != ZRC_OK) { EXPECT_TRUE(sh::sent(MSGSET_OWN, 201)); }
        EXPECT_EQ(sh::uf_count(), 0u) << "a failed run leaves no evaluation file open";
        // After a failed run the same instance is reset and run again with nothing failing; it
        // must complete, and then everything is released for the next iteration.
        ASSERT_EQ(zreset(mi), ZRC_OK);
        handover();
        mi->fit->est = d->dj.est.data();
        mi->fit->cov = d->dj.cov.data();
        seen.clear();
        EXPECT_EQ(zrun(mi, 0), ZRC_OK) << "the instance recovers";
        d.reset();
        designs.clear();
        keep.clear();
    };
    // The loop's returned count must exceed 20, and the final iteration's run must have completed.
    EXPECT_GT(kv::faultloop(f), 20) << "a run makes more allocations than that";
    EXPECT_EQ(rc, ZRC_OK);
    EXPECT_EQ(seen.size(), 1u);
    d.reset();
    designs.clear();
    keep.clear();
}

}  // namespace
