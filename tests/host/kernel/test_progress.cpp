// The progress line: how far a run is and the time left, on a fake clock.
#include <gtest/gtest.h>
#include <cstring>
#include <thread>
#include "abi/rqmodule.h"
#include "abi/rqreq.h"
#include "host/kernel/shprogress.h"

namespace {

TEST(Progress, TheLineOfAStep)
{
    struct Case {
        sh::ProgressStep s;
        double now;
        const char *line;  // worked out by hand
    } cases[] = {
        {{"running the module", 100, 0, 0, "", false, ""}, 105.5, "running the module ... 0:00:05 elapsed"},
        // A quarter of the file in 4 s: 12 s more.
        {{"reading the job and its data", 10, 250, 1000, "", true, ""}, 14,
         "reading the job and its data: 25% ... 0:00:04 elapsed, about 0:00:12 left"},
        // 3 of 10 groups done in 12 s: the fourth runs, 7 more take 28 s.
        {{"running the module", 0, 3, 10, "BY group", false, "request 2 of 3"}, 12,
         "running the module: BY group 4 of 10, request 2 of 3 ... 0:00:12 elapsed, about 0:00:28 left"},
        // Nothing done yet: no time left can be said.
        {{"running the module", 0, 0, 10, "BY group", false, ""}, 3725,
         "running the module: BY group 1 of 10 ... 1:02:05 elapsed"},
        // All done: the last unit, nothing left to estimate.
        {{"running the module", 0, 10, 10, "BY group", false, ""}, 50,
         "running the module: BY group 10 of 10 ... 0:00:50 elapsed"},
        {{"running the module", 0, 0, 0, "", false, "request 1 of 2"}, 2,
         "running the module: request 1 of 2 ... 0:00:02 elapsed"},
    };
    for (const Case &c : cases) EXPECT_EQ(sh::progress_text(c.s, c.now), c.line);
}

TEST(Progress, EachRequestKindHasItsWordsAndItsOutput)
{
    struct Case {
        int32_t kind;
        const char *words, *output;  // the summary's words; the output's first table ("" a data set)
    } cases[] = {
        {REQ_NONE, "none", nullptr},
        {REQ_CONC, "concordance", "Concordance"},
        {REQ_CONCDIFF, "concordance differences", "ConcordanceDiff"},
        {REQ_AUC, "AUC", "AUC"},
        {REQ_AUCDATA, "AUC data set", ""},
        {REQ_AUCDIFF, "AUC differences", "AUCDiff"},
        {REQ_ROCCURVE, "ROC curves", "ROCCurve"},
        {REQ_ROCDATA, "ROC-point data set", ""},
        {REQ_IAUC, "IAUC", "IAUC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        const sh::ReqKindText *t = sh::req_kindtext(c.kind);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->words, c.words);
        if (c.output) EXPECT_STREQ(t->output, c.output);
        else EXPECT_EQ(t->output, nullptr);
    }
    EXPECT_EQ(sh::req_kindtext(-1), nullptr);
    EXPECT_EQ(sh::req_kindtext(REQ_IAUC + 1), nullptr);
}

struct FakeClock {
    double t = 1000;
    FakeClock()
    {
        sh::progress_setclock([this] { return t; });
    }
    ~FakeClock()
    {
        sh::progress_instance(nullptr);
        sh::progress_setclock(nullptr);
    }
};

TEST(Progress, PassesOfTheDriverGiveTheTimeLeft)
{
    FakeClock c;
    sh::progress_step("running the module");
    c.t += 1;
    sh::progress_pass(0, 4, "BY group");
    EXPECT_EQ(sh::progress_line(), "running the module: BY group 1 of 4 ... 0:00:01 elapsed");
    c.t += 9;
    sh::progress_pass(1, 4, "BY group");
    c.t += 10;
    sh::progress_pass(2, 4, "BY group");
    // 2 groups in 20 s: 2 more take 20 s.
    EXPECT_EQ(sh::progress_line(), "running the module: BY group 3 of 4 ... 0:00:20 elapsed, about 0:00:20 left");
    // One pass only: not counted.
    sh::progress_step("running the module");
    sh::progress_pass(0, 1, "pass");
    EXPECT_EQ(sh::progress_line(), "running the module ... 0:00:00 elapsed");
}

TEST(Progress, AnAsideStandsInForTheCountWhileItLasts)
{
    FakeClock c;
    sh::progress_step("running the module");
    sh::progress_pass(1, 4, "BY group");
    c.t += 10;
    sh::progress_aside("fitting the model");
    sh::progress_asidedetail("iteration 3");
    EXPECT_EQ(sh::progress_line(), "running the module: fitting the model, iteration 3 ... 0:00:10 elapsed");
    sh::progress_asideend();
    // 1 group in 10 s: 3 more take 30 s.
    EXPECT_EQ(sh::progress_line(), "running the module: BY group 2 of 4 ... 0:00:10 elapsed, about 0:00:30 left");
    sh::progress_asidedetail("iteration 4");  // no aside: nothing changes
    EXPECT_EQ(sh::progress_get().detail, "");
}

TEST(Progress, OutputsEndTheRequestsOfTheChainInOrder)
{
    FakeClock c;
    // Concordance, two AUC requests (a table and a plot), the AUC data set.
    AnalysisReq q[4];
    std::memset(static_cast<void *>(q), 0, sizeof q);
    const int32_t kinds[4] = {REQ_CONC, REQ_AUC, REQ_AUC, REQ_AUCDATA};
    for (int i = 0; i < 4; ++i) {
        q[i].kind = kinds[i];
        q[i].next = i < 3 ? &q[i + 1] : nullptr;
    }
    ModInstance mi;
    std::memset(static_cast<void *>(&mi), 0, sizeof mi);
    sh::progress_step("running the module");
    sh::progress_instance(&mi);
    sh::progress_pass(0, 1, "pass");  // the chain is not built yet
    EXPECT_EQ(sh::progress_get().detail, "");
    mi.reqhead = &q[0];  // the module builds it in its run
    std::thread([] { sh::progress_poke(); }).join();  // not the module's thread: not read
    EXPECT_EQ(sh::progress_get().detail, "");
    sh::progress_poke();  // its evaluation files: the first request shows
    EXPECT_EQ(sh::progress_get().detail, "request 1 of 4");
    struct Step {
        const char *output;
        const char *detail;
    } steps[] = {
        {"Concordance", "request 2 of 4"},
        {"StoreInfo", "request 2 of 4"},  // no request's output
        {"AUC", "request 3 of 4"},
        {"AUC", "request 4 of 4"},
        {"", "request 4 of 4"},
        {"Concordance", "request 4 of 4"},  // nothing after the last one
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.output);
        sh::progress_output(s.output);
        EXPECT_EQ(sh::progress_get().detail, s.detail);
    }
    // The next pass starts the chain again, which is now known.
    sh::progress_pass(1, 2, "BY group");
    EXPECT_EQ(sh::progress_get().detail, "request 1 of 4");
    sh::progress_output("AUC");  // the concordance gave no table
    EXPECT_EQ(sh::progress_get().detail, "request 3 of 4");
    // The next procedure's instance, its chain built at the same address:
    // read afresh, not taken from the chain read before.
    q[1].next = nullptr;
    sh::progress_step("running the module");
    sh::progress_instance(&mi);
    sh::progress_pass(0, 1, "pass");
    EXPECT_EQ(sh::progress_get().detail, "request 1 of 2");
    sh::progress_output("AUC");
    EXPECT_EQ(sh::progress_get().detail, "request 2 of 2");
}

}  // namespace
