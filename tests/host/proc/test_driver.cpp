// The stand-in's procedure driver: the fitted design it hands the module,
// the records it fills, the order of the method calls through the real load
// of the module, and the jobs it refuses.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqparm.h"
#include "host/proc/shdriver.h"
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
        sh::reset();
        sh::uf_reset();
        sh::opt_reset();
        sh::sym_reset();
    }
    void TearDown() override
    {
        sh::opt_reset();
        sh::sym_reset();
    }
};

// The fitted design: one column per effect, crossings as products, full rank,
// not standardized; TORVEXA has the intercept first.
TEST_F(Driver, FitDesignLayout)
{
    std::string err;
    sh::DataSet *ds = sh::dataset_load(DATA + "/pass12.csv", &err);
    ASSERT_NE(ds, nullptr) << err;
    for (bool icpt : {false, true}) {
        SCOPED_TRACE(icpt ? "with intercept" : "without intercept");
        sh::FitDesign fd;
        ASSERT_TRUE(sh::fit_design(ds, "x z x*z", {}, icpt, &fd, &err)) << err;
        const ModelDesign &md = fd.md;
        int o = icpt ? 1 : 0;
        EXPECT_EQ(md.ncols, 3 + o);
        EXPECT_EQ(md.neff, 3 + o);
        EXPECT_EQ(md.nquant, 2);
        EXPECT_EQ(md.flags & MDFLAG_FULLRANK, MDFLAG_FULLRANK);
        EXPECT_EQ(md.flags & MDFLAG_NOSTD, MDFLAG_NOSTD);
        EXPECT_EQ(bool(md.flags & MDFLAG_NOINT), !icpt);
        if (icpt) {
            EXPECT_STREQ(md.effects[0].name, "Intercept");
            EXPECT_EQ(md.effects[0].ncont, 0);
        }
        const char *names[] = {"x", "z", "x*z"};
        const std::vector<std::vector<int>> mem = {{0}, {1}, {0, 1}};
        for (int e = 0; e < 3; ++e) {
            const GlmEffect &g = md.effects[e + o];
            EXPECT_STREQ(g.name, names[e]);
            EXPECT_EQ(g.firstcol, e + o);
            EXPECT_EQ(g.effcols, 1);
            EXPECT_EQ(g.design, &fd.md);
            ASSERT_EQ(g.ncont, int(mem[size_t(e)].size()));
            for (int k = 0; k < g.ncont; ++k) EXPECT_EQ(g.contm[k], mem[size_t(e)][size_t(k)]);
        }
        EXPECT_EQ(md.quantvars[0].desc, sh::dataset_var(ds, sh::dataset_varnum(ds, "x")));
        EXPECT_EQ(fd.dc.design, &fd.md);
        EXPECT_EQ(fd.dc.obssrc->reader, sh::dataset_handle(ds));
    }
    // Effects the driver cannot evaluate yet.
    const char *bad[] = {"x grp", "x(z)", "x|z", "nosuch", ""};
    for (const char *b : bad) {
        sh::FitDesign fd;
        EXPECT_FALSE(sh::fit_design(ds, b, {"grp"}, false, &fd, &err)) << b;
        EXPECT_EQ(err.rfind("model: ", 0), 0u) << err;
    }
    sh::dataset_free(ds);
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
    EXPECT_EQ(mi.fit->scoreds, sh::dataset_handle(d.run->ds));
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
    const std::string head = R"({"procedure": "VELTA", "data": "pass12.csv", "response": {"time": "t"}, )";
    struct Case { std::string body, field; };
    const Case cases[] = {
        {R"("model": "x z", "fit": {"estimates": [1]}})", "fit.estimates: 2 values needed"},
        {R"("model": "x", "fit": {"estimates": [1], "covariance": [1, 2]}})", "fit.covariance: 1 values needed"},
        {R"("model": "x", "fit": {"estimates": [1], "slope": 2}})", "fit.slope: unknown field"},
        {R"("model": "x", "fit": {"estimates": [1]}, "passes": 0})", "passes: "},
        {R"("model": "x", "fit": {"estimates": ["a"]}})", "fit.estimates: must be a list of numbers"},
        {R"("model": "x", "fit": {"estimates": [1]}, "symbols": {"a": "b"}})", "symbols.a: "},
        {R"("model": "x grp", "class": [{"var": "x"}], "fit": {"estimates": [1, 2]}})", "model: "},
        {R"("model": "x", "fit": {"estimates": [1]}, "colour": 1})", "colour: unknown field"},
        {R"("model": "x", "fit": {"estimates": [1]}, "graphs": ["gif"]})", "graphs: "},
        {R"("model": "x", "fit": {"estimates": [1]}, "no_output": 1})", "no_output: "},
        {R"("model": "x", "fit": {"estimates": [1]}, "roc_options": {"alpha": 1.5}})", "roc_options.alpha: "},
        {R"("model": "x", "fit": {"estimates": [1]}, "concordance": {"alpha": 0}})", "concordance.alpha: "},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        sh::Drive d;
        std::string err;
        EXPECT_FALSE(sh::drive_parse(head + cases[i].body, DATA, &d, &err)) << "case " << i;
        EXPECT_EQ(err.rfind(cases[i].field, 0), 0u) << "case " << i << ": " << err;
        EXPECT_EQ(d.run, nullptr) << "case " << i;
    }
}

}  // namespace
