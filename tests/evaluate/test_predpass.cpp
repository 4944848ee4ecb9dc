// The evaluation data pass (zpredpass) on the fixtures of tests/data/eval/
// (see its README for what each row exercises): the records written, the
// columns and labels, messages 216 to 219 and the severities.
//
// The instance is the module's internal copy, prepared by the stand-in's
// procedure driver from a job; the model sources are made here by hand
// (continuous designs made by hand, tests/kvdesign.h) so that the pass is tested alone.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "evaluate/zblock.h"
#include "evaluate/zeval.h"
#include "frame/zmodule.h"
#include "abi/rqbind.h"
#include "abi/rqparm.h"
#include "frame/zmodinit.h"
#include "base/zmem.h"
#include "frame/zstmts.h"
#include "host/proc/shdriver.h"
#include "tests/kvdesign.h"
#include "host/data/shfile.h"
#include "restore/zhold.h"
#include "tests/kvjob.h"


namespace {

const std::string DATA = std::string(KV_SOURCE_DIR) + "/tests/data/eval";

std::string job(const std::string &data, const std::string &more)
{
    return R"({"procedure": "VELTA", "data": ")" + data +
           R"(", "response": {"time": "t", "censor": "c", "censor_values": [0]}, "model": "x")" + more + "}";
}

class PredPass : public ::testing::Test {
protected:
    std::unique_ptr<sh::Drive> d;
    std::vector<std::unique_ptr<kv::ContDesign>> designs;
    ModInstance *mi = nullptr;

    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::uf_reset();
    }
    void TearDown() override
    {
        EXPECT_TRUE(sh::host().interr.empty()) << sh::host().interr.front();
        d.reset();  // onterm: the evaluation files go with the context
        designs.clear();
        EXPECT_EQ(sh::uf_count(), 0u);
    }

    // The instance of a job, with onstmts run and an evaluation context.
    void open(const std::string &text)
    {
        d = std::make_unique<sh::Drive>();
        std::string err;
        ASSERT_TRUE(sh::drive_parse(text, DATA, d.get(), &err)) << err;
        ASSERT_EQ(sh::drive_prepare(d.get(), zmodinit), 0);
        mi = &d->mi();
        ASSERT_EQ(zstmts(mi, d->run->first()), 0);
        mi->ectx = static_cast<EvalContext *>(zalloc(mi->poola, sizeof(EvalContext), ALLOCF_ZFILL));
        ASSERT_NE(mi->ectx, nullptr);
        ASSERT_EQ(zevalctx(mi), 0);
    }

    // A model source on the effect list `model` with estimates est.
    PredSource *addsrc(const std::string &model, std::vector<double> est, bool main, int type = SRC_VELTA)
    {
        designs.push_back(std::make_unique<kv::ContDesign>());
        std::string err;
        EXPECT_TRUE(kv::cont_design(d->run->ds, model, {}, false, designs.back().get(), &err)) << err;
        PredSource *ps = static_cast<PredSource *>(zalloc(mi->poola, sizeof(PredSource), ALLOCF_ZFILL));
        ps->main = main;
        ps->subset = !main;
        ps->type = type;
        ps->dctx = &designs.back()->dc;
        ps->esth = static_cast<ParmHolder *>(zalloc(mi->poolb, sizeof(ParmHolder), ALLOCF_ZFILL));
        EXPECT_EQ(zholdwrap(mi, HOLDKIND_EST, est.data(), int(est.size()), ps->esth), 0);
        zsrclink(mi, ps);
        if (main) {
            mi->mainsrc = ps;
            ++mi->nstorestmt;
        } else {
            ++mi->nsubstmt;
        }
        return ps;
    }

    int pass() { return zpredpass(mi, d->run->stmt("MODEL")); }

    std::vector<std::vector<double>> records()
    {
        const EvalLayout &L = mi->ectx->lay;
        std::vector<std::vector<double>> out;
        EXPECT_EQ(rqufseek(L.obsfile, 0), 0);
        std::vector<double> r(size_t(L.obsreclen / 8));
        while (rqufread(L.obsfile, r.data(), L.obsreclen) == 0) out.push_back(r);
        return out;
    }
};

// The twelve rows: four records (rows 1, 2, 7, 11), 218 and 219 three times each.
TEST_F(PredPass, TwelveRows)
{
    // "label": "" leaves the name to the module (ROC1; the stand-in would name it v).
    open(job("pass12.csv", R"(, "freq": "f", "roc": [{"var": "v", "label": ""}], "fit": {"estimates": [0.5]})"));
    PredSource *sub = addsrc("z", {-1}, false);
    PredSource *mainps = addsrc("x", {0.5}, true);
    ASSERT_EQ(pass(), 0);
    const EvalContext *ec = mi->ectx;
    EXPECT_EQ(ec->nsrc, 3);
    EXPECT_EQ(sub->column, 1);
    EXPECT_EQ(mainps->column, 2);
    EXPECT_EQ(ec->nroles, 3);
    // time, status, frequency, index | v, subset -z, main 0.5 x
    const std::vector<std::vector<double>> want = {
        {5, 1, 1, 0, 0.3, -2, 0.5},
        {3, 0, 0, 1, 0.1, -1, 1.0},   // frequency 0.7 truncated to 0
        {0, 1, 2, 2, 0.6, 0, 1.5},    // time 0 is usable
        {9, 1, 2, 3, 0.9, -2, 1.0},   // censoring value 2 is no censor value: an event; 2.9 -> 2
    };
    std::vector<std::vector<double>> got = records();
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
        for (size_t s = 0; s < want[k].size(); ++s) EXPECT_EQ(got[k][s], want[k][s]) << "record " << k << " slot " << s;
    EXPECT_EQ(ec->lay.nobs, 4);
    EXPECT_EQ(ec->lay.totfreq, 5);
    EXPECT_EQ(ec->lay.nblk, 4);
    EXPECT_TRUE(sh::sent(MSGSET_OWN, 218));
    EXPECT_TRUE(sh::sent(MSGSET_OWN, 219));
    std::vector<std::string> texts;
    for (auto &m : sh::host().msgs) texts.push_back(m.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), sh::msgf(MSGSET_OWN, 218, 3)), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), sh::msgf(MSGSET_OWN, 219, 3)), texts.end());
    EXPECT_EQ(mi->severity, SEV_WARN);
    // Labels: the statement's default name, the subset without a name, the main model without one.
    ASSERT_NE(ec->srcdesc, nullptr);
    EXPECT_EQ(std::string(ec->srcdesc[0].label, size_t(ec->srcdesc[0].labellen)), "ROC1");
    EXPECT_EQ(std::string(ec->srcdesc[1].label, size_t(ec->srcdesc[1].labellen)), "EFFECT=");
    EXPECT_EQ(std::string(ec->srcdesc[2].label, size_t(ec->srcdesc[2].labellen)), "Model");
    EXPECT_EQ(ec->labelmax, 7);
    EXPECT_EQ(ec->dctx.nresp, 4) << "time, censoring, frequency, v";
    // The blocks hold the same records, in time order.
    ZBlkRd rd;
    ASSERT_EQ(zblkopen(&rd, &ec->lay, ec->pool), 0);
    const int idx[4] = {2, 1, 0, 3};  // times 0, 3, 5, 9
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(zblkread(&rd, k), 0);
        EXPECT_EQ(zblkidx(&rd, 0), idx[k]) << "block " << k;
        EXPECT_EQ(zblktime(&rd), want[size_t(idx[k])][0]) << "block " << k;
    }
    zblkclose(&rd);
}

// A TORVEXA source writes its linear predictor negated (0.5 x, x = 1: -0.5).
TEST_F(PredPass, TorvexaNegated)
{
    open(job("pass12.csv", R"(, "freq": "f", "roc": [{"var": "v"}], "fit": {"estimates": [0.5]})"));
    addsrc("x", {0.5}, true, SRC_TORVEXA);
    ASSERT_EQ(pass(), 0);
    std::vector<std::vector<double>> got = records();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0][5], -0.5);
    EXPECT_EQ(got[1][5], -1.0);
}

// An excluded source gets no column and drops nothing: row 10 (z missing) is
// written now, and only row 8 (v missing) counts in 218 (row 12 is only the
// main model's).
TEST_F(PredPass, ExcludedSourceSkipped)
{
    open(job("pass12.csv", R"(, "freq": "f", "roc": [{"var": "v"}], "fit": {"estimates": [0.5]})"));
    PredSource *sub = addsrc("z", {-1}, false);
    PredSource *mainps = addsrc("x", {0.5}, true);
    sub->excluded = 1;
    sub->column = 77;
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(mi->ectx->nsrc, 2);
    EXPECT_EQ(mainps->column, 1);
    EXPECT_EQ(sub->column, 77) << "an excluded source gets no column";
    EXPECT_EQ(mi->ectx->lay.nobs, 5);
    std::vector<std::string> texts;
    for (auto &m : sh::host().msgs) texts.push_back(m.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), sh::msgf(MSGSET_OWN, 218, 1)), texts.end());
}

// Too little to evaluate: 1054/217, severity 1012, result 9, and no 218/219 after it.
TEST_F(PredPass, TooLittleData)
{
    struct Case { const char *data; const char *more; double est; };
    const Case cases[] = {
        {"one.csv", R"(, "roc": [{"var": "v"}], "fit": {"estimates": [1]})", 0.5},                              // one usable observation
        {"fewfreq.csv", R"(, "freq": "f", "roc": [{"var": "v"}], "fit": {"estimates": [1]})", 0.5},             // frequencies 0 + 1
        {"pass12.csv", R"(, "freq": "f", "roc": [{"var": "v"}], "fit": {"estimates": [1]})", std::numeric_limits<double>::quiet_NaN()},  // NaN estimates
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        sh::reset();
        open(job(cases[i].data, cases[i].more));
        ASSERT_NE(mi, nullptr);
        addsrc("x", {cases[i].est}, true);
        EXPECT_EQ(pass(), ZRC_MISSING);
        EXPECT_TRUE(sh::sent(MSGSET_OWN, 217));
        EXPECT_FALSE(sh::sent(MSGSET_OWN, 218));
        EXPECT_EQ(mi->severity, SEV_ERROR);
        d.reset();
    }
}

// No source at all: 1054/216, severity 4, result 9.
TEST_F(PredPass, NoSources)
{
    open(job("pass12.csv", R"(, "fit": {"no_main": true})"));
    EXPECT_EQ(pass(), ZRC_MISSING);
    EXPECT_TRUE(sh::sent(MSGSET_OWN, 216));
    EXPECT_EQ(mi->severity, SEV_WARN);
}

// A source without estimates, or with fewer than its columns: a required record missing.
TEST_F(PredPass, SourceWithoutEstimates)
{
    open(job("pass12.csv", R"(, "roc": [{"var": "v"}], "fit": {"estimates": [1]})"));
    PredSource *ps = addsrc("x z", {0.5, 1}, true);
    ps->esth->count = 1;
    EXPECT_EQ(pass(), ZRC_MISSING);
    ps->esth = nullptr;
    EXPECT_EQ(pass(), ZRC_MISSING);
}

// The per-observation file cannot be made or written: 1054/100, severity 1008.
TEST_F(PredPass, FileFailures)
{
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k ? "write" : "create");
        sh::reset();
        open(job("pass12.csv", R"(, "freq": "f", "roc": [{"var": "v"}], "fit": {"estimates": [1]})"));
        addsrc("x", {0.5}, true);
        if (k) sh::uf_failwrite_nth(2);
        else sh::host().failsvc.insert("rqufnew");
        EXPECT_EQ(pass(), ZRC_MISSING);
        sh::host().failsvc.clear();
        sh::uf_failwrite_nth(0);
        EXPECT_TRUE(sh::sent(MSGSET_OWN, 100));
        EXPECT_EQ(mi->severity, SEV_HOSTERR);
        d.reset();
    }
}

}  // namespace

namespace {

// A frequency above 2^31 - 1 drops its observation (counted in 219); 2^31 - 1
// itself is kept, and the total is held in 64 bits.
TEST_F(PredPass, HugeFrequency)
{
    open(job("bigfreq.csv", R"(, "freq": "f", "roc": [{"var": "v"}], "fit": {"estimates": [1]})"));
    addsrc("x", {1}, true);
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(mi->ectx->lay.nobs, 2);
    EXPECT_EQ(mi->ectx->lay.totfreq, int64_t(2147483647) + 1);
    EXPECT_EQ(sh::host().msgs.back().text, sh::msgf(MSGSET_OWN, 219, 1));
    std::vector<std::vector<double>> got = records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1][EVO_FREQ], 2147483647.0);
    EXPECT_EQ(mi->ectx->lay.timenodes[1].total, 2147483647);
}

}  // namespace

namespace {

// Records whose CLASS value is missing: the pass reads each one's value
// again raw into buffers made once for the pass, so a pass over more such
// records makes no more allocations; and when those buffers cannot be had,
// the pass fails (out of memory) rather than count the records under
// another reason; nor when a record cannot be read (its record map
// cannot be made). 12 records, g missing in 3 (t 2, 6, 9): read 12, used
// 9, 3 under a missing CLASS value and none under any other reason.
std::string clsdata(int extra)
{
    std::string t = "t,c,x,g\n"
                    "1,1,0.5,1\n2,1,1.5,.\n3,0,0.2,2\n4,1,2.5,3\n5,1,0.1,1\n6,0,1.1,.\n"
                    "7,1,0.7,2\n8,1,1.9,3\n9,1,0.4,.\n10,0,2.2,1\n11,1,0.9,2\n12,1,1.3,3\n";
    for (int i = 0; i < extra; ++i) t += std::to_string(13 + i) + ",1,0.6,.\n";
    return t;
}

nlohmann::json clsjob(const char *data)
{
    return {{"procedure", "VELTA"}, {"data", data},
            {"response", {{"time", "t"}, {"censor", "c"}, {"censor_values", {0}}}},
            {"class", nlohmann::json::array({{{"var", "g"}}})}, {"model", "x g"},
            {"fit", {{"estimate", true}}}, {"concordance", {{"type", "harrell"}}}};
}

TEST(PredPassClass, MissingClassValuesCostNoAllocationEachAndFailWhole)
{
    kv::handshake();
    const std::filesystem::path dir = kv::freshdir("predpass_cls");
    for (int extra : {0, 30}) {
        std::ofstream(dir / ("cls" + std::to_string(extra) + ".csv")) << clsdata(extra);
    }
    std::unique_ptr<sh::Drive> d;
    auto prep = [&](const char *data) {
        d = std::make_unique<sh::Drive>();
        std::string err;
        ASSERT_TRUE(kv::prepjob(clsjob(data), dir.string(), d.get(), &err)) << err;
    };
    long made[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        prep(k ? "cls30.csv" : "cls0.csv");
        const long base = sh::alloc_count();
        ASSERT_EQ(sh::drive_run(d.get()), 0) << sh::lastmsg();
        made[k] = sh::alloc_count() - base;
        EXPECT_EQ(d->pass.read, 12 + 30 * k);
        EXPECT_EQ(d->pass.used, 9);
        EXPECT_EQ(d->pass.drop[PASSDROP_CLSMISS], 3 + 30 * k);
        d.reset();
    }
    EXPECT_EQ(made[1], made[0]) << "allocations per record whose CLASS value is missing";

    kv::Fault f;
    f.leaks = false;  // the drive holds its blocks until it ends
    f.reset = [&] { prep("cls0.csv"); };
    f.run = [&] { return sh::drive_run(d.get()); };
    f.check = [&](int, long) {
        if (d->pass.read > 0) {  // the pass ran to its end: its counts are the data's
            EXPECT_EQ(d->pass.read, 12);
            EXPECT_EQ(d->pass.used, 9);
            EXPECT_EQ(d->pass.drop[PASSDROP_CLSMISS], 3);
            int64_t left = 0;
            for (int64_t n : d->pass.drop) left += n;
            EXPECT_EQ(left, 3) << "left out under another reason";
        }
        d.reset();
    };
    EXPECT_GT(kv::faultloop(f), 20);
    d.reset();
    kv::outclear();
}

}  // namespace
