// The stand-in's procedure driver: the fitted design it hands the module,
// the records it fills, the order of the method calls through the real load
// of the module, and the jobs it refuses.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "tests/kvjob.h"
#include "tests/kvtest.h"
#include "abi/rqparm.h"
#include "host/proc/shdriver.h"
#include "host/proc/shsummary.h"
#include "host/data/shfile.h"
#include "host/kernel/shload.h"
#include "host/kernel/shopt.h"

namespace {

const std::string DATA = std::string(KV_SOURCE_DIR) + "/tests/data/eval";


class Driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        kv::hostreset();
    }
    void TearDown() override
    {
        sh::opt_reset();
        sh::sym_reset();
    }
};

// The fitted design through the grammar, zmoddef and zlev: continuous
// effects and their crossings one column each, not standardized; VELTA
// without an intercept, TORVEXA with it first.
TEST_F(Driver, FitDesignLayout)
{
    for (const char *proc : {"VELTA", "TORVEXA"}) {
        SCOPED_TRACE(proc);
        const bool icpt = std::string(proc) == "TORVEXA";
        sh::Drive d;
        std::string err;
        std::string job = std::string(R"({"procedure": ")") + proc +
                          R"(", "data": "pass12.csv", "response": {"time": "t"}, "model": "x z x*z", "fit": {"estimates": )" +
                          (icpt ? "[1, 2, 3, 4]}}" : "[1, 2, 3]}}");
        ASSERT_TRUE(sh::drive_parse(job, DATA, &d, &err)) << err;
        const ModelDesign &md = d.fd.md;
        int o = icpt ? 1 : 0;
        EXPECT_EQ(md.ncols, 3 + o);
        EXPECT_EQ(md.neff, 3 + o);
        EXPECT_EQ(md.nquant, 2);
        EXPECT_EQ(md.flags & MDFLAG_FULLRANK, MDFLAG_FULLRANK);
        EXPECT_EQ(md.flags & MDFLAG_NOSTD, MDFLAG_NOSTD);
        EXPECT_EQ(md.flags & MDFLAG_NOINT, 0) << "VELTA clears it again after a design without intercept";
        if (icpt) {
            EXPECT_STREQ(md.effects[0].name, "Intercept");
        }
        const char *names[] = {"x", "z", "x*z"};
        for (int e = 0; e < 3; ++e) {
            EXPECT_STREQ(md.effects[e + o].name, names[e]);
            EXPECT_EQ(md.effects[e + o].firstcol, e + o);
            EXPECT_EQ(md.effects[e + o].effcols, 1);
        }
        EXPECT_EQ(sh::fit_columns(md), std::string(icpt ? "Intercept " : "") + "x z xz");
        EXPECT_EQ(d.fd.dc.design, &d.fd.md);
        EXPECT_EQ(d.fd.dc.obssrc->reader, sh::dataset_handle(d.run->ds));
        EXPECT_EQ(d.fd.dc.usethreads, 1);
    }
}

// CLASS effects: reference coding, the first level the reference, k-1
// columns without an intercept; the subset's selection and refit.
TEST_F(Driver, ClassDesignAndSubset)
{
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_open(std::string(KV_SOURCE_DIR) + "/examples/lung/lung_class.json", &d, &err)) << err;
    const ModelDesign &md = d.fd.md;
    EXPECT_EQ(sh::fit_columns(md), "age sex2 ph_ecog1 ph_ecog2 ph_ecog3");
    ASSERT_EQ(md.nclass, 2);
    EXPECT_EQ(md.classvars[0].nclasses, 2);
    EXPECT_EQ(md.classvars[1].nclasses, 4);
    ASSERT_EQ(d.subs.size(), 1u);
    EXPECT_EQ(d.subs[0].select, "11000");
    EXPECT_EQ(d.subs[0].est.size(), 2u);
    EXPECT_EQ(d.subs[0].cov.size(), 3u);
}

// A job through the real load: records filled, methods in order, two passes.
TEST_F(Driver, MethodOrderAndRecords)
{
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_open(DATA + "/job_velta.json", &d, &err)) << err;
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    ModInstance &mi = d.mi();
    ASSERT_NE(mi.proc, nullptr);
    EXPECT_EQ(std::string(mi.proc->procname, size_t(mi.proc->procnamelen)), "VELTA");
    EXPECT_EQ(std::string(mi.proc->tmplprefix, size_t(mi.proc->tmplprefixlen)), "Surv");
    EXPECT_NE(mi.proc->outobj, nullptr);
    ASSERT_NE(mi.proc->title2, nullptr);
    EXPECT_EQ(mi.proc->title2->s, "Second title");
    EXPECT_EQ(mi.proc->note, nullptr);
    ASSERT_NE(mi.fit, nullptr);
    // the scoring handle: an open of the job's data of its own
    EXPECT_EQ(mi.fit->scoreds, d.run->scoreh);
    EXPECT_NE(mi.fit->scoreds, sh::dataset_handle(d.run->ds));
    EXPECT_EQ(sh::dataset_of(mi.fit->scoreds), d.run->ds);
    EXPECT_EQ(mi.fit->dctx, &d.fd.dc);
    EXPECT_EQ(mi.fit->ties, 2) << "efron";
    EXPECT_EQ(mi.extravar, uint32_t(sh::dataset_varnum(d.run->ds, "f")));
    EXPECT_EQ(mi.rocopt, &d.run->use.ro);
    double v = 0;
    EXPECT_TRUE(sh::opt_get("THREADS", &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(sh::sym_get("_testthread", &v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(sh::drive_run(&d), 0) << "no analysis asked for: every run ends with 0";
    const std::vector<std::string> want = {"onstmts", "onbindsub", "onpassbeg", "onputitem", "onputitem", "onrun",
                                           "onreset", "onpassbeg", "onputitem", "onputitem", "onrun", "onreset",
                                           "onterm"};
    ASSERT_EQ(d.calls.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(d.calls[k].method, want[k]) << "call " << k;
        EXPECT_EQ(d.calls[k].rc, 0) << "call " << k << " " << d.calls[k].method;
    }
    EXPECT_EQ(mi.methods, nullptr) << "onterm leaves the instance zero";
    EXPECT_FALSE(sh::sent(MSGSET_OWN, 201));
    EXPECT_EQ(sh::uf_count(), 0u);
}

// Jobs the driver refuses, each with one message naming the field.
TEST_F(Driver, RefusedJobs)
{
    const std::string head = R"({"procedure": "VELTA", "response": {"time": "t"}, "data": )";
    struct Case { std::string body, field, data = "pass12.csv"; };
    const Case cases[] = {
        {R"("model": "x z", "fit": {"estimates": [1]}})", "fit.estimates: 2 values needed (one per design column: x z), 1 given"},
        {R"("model": "x nosuch", "fit": {"estimates": [1]}})", "model: nosuch is not a variable"},
        {R"("model": "x*", "fit": {"estimates": [1]}})", "model, column 3: a name must follow *"},
        {R"("model": "x", "class": [{"var": "z"}, {"var": "c", "param": "glm"}], "fit": {"estimates": [1]}})", "class[1].param: "},
        {R"("model": "x", "class": [{"var": "c", "ref": "7"}], "fit": {"estimates": [1]}})", "class[0].ref: no level \"7\""},
        {R"("model": "x g", "class": [{"var": "g"}], "fit": {"estimates": [1]}})", "class[0]: no usable values", "nolevels.csv"},
        {R"("model": "x z", "roc": [{"covariates": "x", "fit": {"estimates": [1, 2]}}], "fit": {"estimates": [1, 2]}})", "roc[0].fit.estimates: 1 values needed (one per selected column: x), 2 given"},
        {R"("model": "x", "fit": {"estimates": [1], "covariance": [1, 2]}})", "fit.covariance: 1 values needed"},
        {R"("model": "x", "fit": {"estimates": [1], "slope": 2}})", "fit.slope: unknown field"},
        {R"("model": "x", "fit": {"estimates": [1]}, "passes": 0})", "passes: "},
        {R"("model": "x", "fit": {"estimates": ["a"]}})", "fit.estimates: must be a list of numbers"},
        {R"("model": "x", "fit": {"estimates": [1]}, "symbols": {"a": "b"}})", "symbols.a: "},
        {R"("model": "x", "fit": {"estimates": [1]}, "colour": 1})", "colour: unknown field"},
        {R"("model": "x", "fit": {"estimates": [1]}, "graphs": ["gif"]})", "graphs: "},
        {R"("model": "x", "fit": {"estimates": [1]}, "no_output": 1})", "no_output: "},
        {R"("model": "x", "fit": {"estimates": [1]}, "roc_options": {"alpha": 1.5}})", "roc_options.alpha: "},
        {R"("model": "x", "fit": {"estimates": [1]}, "concordance": {"alpha": 0}})", "concordance.alpha: "},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        sh::Drive d;
        std::string err;
        EXPECT_FALSE(sh::drive_parse(head + "\"" + cases[i].data + "\", " + cases[i].body, DATA, &d, &err)) << "case " << i;
        EXPECT_EQ(err.rfind(cases[i].field, 0), 0u) << "case " << i << ": " << err;
        EXPECT_EQ(d.run, nullptr) << "case " << i;
    }
}

// A CLASS variable the module cannot levelize is refused with the module's
// own reason, not as one without usable values: 20,000 valid levels coded
// "orthpoly" make a coding matrix past 2 GB (172/405).
TEST_F(Driver, ALevelizationFailureGivesItsReason)
{
    const std::filesystem::path dir = kv::tmpdir() / "levreason";
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / "many.csv");
        f << "t,x,g\n";
        for (int i = 0; i < 20000; ++i) f << (i % 97 + 1) << "," << (i % 13) << "," << i << "\n";
    }
    const std::string head = R"({"procedure": "VELTA", "response": {"time": "t"}, "data": "many.csv", "model": "x g", )";
    struct Case { const char *cls, *want; } cases[] = {
        {R"([{"var": "g", "param": "orthpoly"}])", "class[0]: The matrix of g would have 20000 rows and exceed 2 GB; it is not built."},
    };
    for (const Case &c : cases) {
        sh::Drive d;
        std::string err;
        EXPECT_FALSE(sh::drive_parse(head + "\"class\": " + c.cls + R"(, "fit": {"estimates": [1]}})", dir.string(), &d, &err));
        EXPECT_EQ(err, c.want);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The summary's counts against each other: every record read is used or
// left out under one reason, and a pass reads no more than the data hold.
// pass12.csv holds 12 records. Counts that do not add up (one left out
// more than were read; one used more than the data hold) are said as an
// internal error, and the summary shows no counts rather than wrong ones.
TEST_F(Driver, SummaryCountsThatDoNotAddUpAreAnInternalError)
{
    const std::string job = R"({"procedure": "VELTA", "data": "pass12.csv", "response": {"time": "t", "censor": "c",
        "censor_values": [0]}, "freq": "f", "model": "x", "fit": {"estimates": [1]}, "roc": [{"var": "v"}],
        "concordance": {"type": "harrell"}})";
    static std::vector<std::string> said;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        said.clear();
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(kv::prepjob(nlohmann::json::parse(job), DATA, &d, &err)) << err;
        ASSERT_EQ(sh::drive_run(&d), 0);
        ASSERT_TRUE(d.counted);
        ASSERT_EQ(d.counts.read, 12);
        sh::host().interrhook = [](const std::string &l) { said.push_back(l); };
        if (k == 1) ++d.counts.drop[PASSDROP_OTHER];
        if (k == 2) ++d.counts.read, ++d.counts.used;
        const sh::RunSummary s = sh::summarize(d);
        const std::string t = sh::summary_text(d, s);
        EXPECT_NE(t.find("Number of Observations Read    12\n"), std::string::npos) << t;
        if (k == 0) {
            EXPECT_TRUE(said.empty());
            EXPECT_NE(t.find("Number of Observations Used"), std::string::npos) << t;
            continue;
        }
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], k == 1 ? "the data pass's counts do not add up: 12 read, 13 used or left out, 12 in the data"
                                  : "the data pass's counts do not add up: 13 read, 13 used or left out, 12 in the data");
        EXPECT_EQ(t.find("Number of Observations Used"), std::string::npos) << t;
        EXPECT_EQ(t.find("not evaluated"), std::string::npos) << t;
        EXPECT_NE(t.find("the data pass's counts do not add up (an internal error)"), std::string::npos) << t;
    }
    sh::host().interrhook = nullptr;
    sh::host().interr.clear();
    kv::outclear();
}

}  // namespace
