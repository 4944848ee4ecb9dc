// kovalder-run as a user meets it: the exit statuses, the first line it
// says, every job under examples/ with --show and without, and a table of
// bad inputs, each a small file made here, that must be refused with one
// line naming the culprit while nothing runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

using kvcli::exe;
using kvcli::quote;

// A folder under the test process's temporary folder, removed at the end.
struct Scratch {
    fs::path dir;
    Scratch()
    {
        dir = kv::tmpdir() / "cli";
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    fs::path put(const std::string &name, const std::string &text) const
    {
        fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

using kvcli::Result;
using kvcli::run;

class Cli : public ::testing::Test {
protected:
    Scratch sc;
    void SetUp() override
    {
        if (!fs::exists(exe())) GTEST_SKIP() << "kovalder-run is not built";
    }
};

// ------------------------------------------------------------------ the command line
TEST_F(Cli, ExitStatusesAndFirstLines)
{
    struct Case {
        std::string args;
        int status;
        std::string first;  // the first line on stderr begins with this
    } cases[] = {
        {"", 2, "usage: kovalder-run "},
        {"--bogus job.json", 2, "kovalder-run: The following argument was not expected: --bogus; see kovalder-run --help"},
        {"job.json --out", 2, "kovalder-run: --out: 1 required TEXT missing; see kovalder-run --help"},
        {"no-such.json", 2, "kovalder-run: cannot open no-such.json: No such file or directory"},
        {"--show no-such.json", 2, "kovalder-run: cannot open no-such.json: No such file or directory"},
        {quote(sc.dir.string()), 2, "kovalder-run: cannot open " + sc.dir.string() + ": Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Result r = run(sc.dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.firsterr().substr(0, c.first.size()), c.first) << r.err;
        EXPECT_EQ(r.out, "") << "nothing runs";
    }
    Result h = run(sc.dir, "--help");
    EXPECT_EQ(h.status, 0);
    for (const char *s : {"Exit status: 0 done, 1 the run failed, or failed in part (an ERROR was sent,",
                          "2 the job or its", "data was refused", "Required fields:",
                          "Optional fields (default):", "taken from the job file's folder", "run.log",
                          "a larger predictor means a higher risk", "U-statistic", "Tied in Time",
                          "Harrell's concordance has no", "uses frequencies only", "where data-variable sources go"})
        EXPECT_NE(h.out.find(s), std::string::npos) << s;
}

// ------------------------------------------------------------------ the examples
TEST_F(Cli, EveryExampleShowsAndRuns)
{
    std::vector<fs::path> jobs;
    for (const auto &e : fs::recursive_directory_iterator(fs::path(KV_SOURCE_DIR) / "examples"))
        if (e.path().extension() == ".json") jobs.push_back(e.path());
    std::sort(jobs.begin(), jobs.end());
    // The jobs that write a store first: the scoring jobs read their stores
    // (and a library folder that is not there is refused).
    std::stable_partition(jobs.begin(), jobs.end(), [](const fs::path &j) {
        const std::string s = j.stem().string();
        return s.size() > 6 && s.compare(s.size() - 6, 6, "-store") == 0;
    });
    ASSERT_GE(jobs.size(), 2u);
    for (const fs::path &j : jobs) {
        SCOPED_TRACE(j.string());
        Result s = run(sc.dir, "--show " + quote(j.string()));
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_NE(s.out.find("statements:"), std::string::npos) << s.out;
        EXPECT_EQ(s.err.find("internal error"), std::string::npos) << s.err;
        fs::path out = sc.dir / ("out-" + j.stem().string());
        Result r = run(sc.dir, quote(j.string()) + " --out " + quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Number of Observations Used"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Concordance"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("INTERNAL ERROR"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << "an example runs clean: " << r.err;
        EXPECT_EQ(r.out.find("request chain"), std::string::npos) << "only with --verbose";
        EXPECT_TRUE(fs::exists(out / "run.log"));
        EXPECT_TRUE(fs::exists(out / "Concordance.csv"));
        if (j.stem().string().find("auc") != std::string::npos) {
            EXPECT_TRUE(fs::exists(out / "AUC.csv"));
        }
        if (j.stem() == "lung_design") {  // a refit's collinear column is named by its design column
            EXPECT_NE(r.out.find("NOTE: covariate subset \"Age spline and sex\": sage7 is a linear combination of "
                                 "the columns before it"),
                      std::string::npos) << r.out;
        }
        if (j.stem() == "lung-aucplot") {
            EXPECT_TRUE(fs::exists(out / "AUCPlot.svg"));
            EXPECT_TRUE(fs::exists(out / "AUCPlot.png"));
            EXPECT_TRUE(fs::exists(out / "aucs.csv"));
            EXPECT_TRUE(fs::exists(out / "aucs.meta.json"));
        }
        if (j.stem() == "lung-roc") {
            EXPECT_TRUE(fs::exists(out / "IAUC.csv"));
            EXPECT_TRUE(fs::exists(out / "ROCPanel.svg"));
            EXPECT_TRUE(fs::exists(out / "ROCPanel.png"));
            EXPECT_TRUE(fs::exists(out / "rocpts.csv"));
            EXPECT_NE(kv::slurp(out / "run.log").find("  ROCPanel.svg\n  ROCPanel.png\n  rocpts.csv\n  rocpts.meta.json\n  run.log\n"),
                      std::string::npos);
        }
    }
}

// A covariate subset of a model whose fit is given has no refit: the run
// says how to give it one; with its own fit it is evaluated.
TEST_F(Cli, ASubsetWithoutItsOwnFitIsToldHow)
{
    const fs::path csv = fs::path(KV_SOURCE_DIR) / "examples/first.csv";
    auto job = [&](const std::string &subfit) {
        return R"({"procedure": "VELTA", "data": ")" + csv.string() + R"(",
  "response": {"time": "t", "censor": "status", "censor_values": [0]}, "model": "age score",
  "fit": {"estimates": [-0.1194, 1.985], "covariance": [0.0152, -0.158, 1.945]},
  "roc": [{"var": "age"}, {"covariates": ["score"], "label": "Score only")" + subfit + R"(}],
  "concordance": {"type": "harrell"}})";
    };
    sc.put("nofit.json", job(""));
    Result r = run(sc.dir, "nofit.json --out nofit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING: The covariate subset Score only cannot be evaluated"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("NOTE: roc[1]: the covariate subset \"Score only\" needs its own fit when the model's is "
                         "given: add \"fit\": {\"estimates\": [...], \"covariance\": [...]} to roc[1], or fit the "
                         "model here with \"fit\": {\"estimate\": true}"),
              std::string::npos) << r.out;
    sc.put("fit.json", job(R"(, "fit": {"estimates": [0.806], "covariance": [0.292]})"));
    r = run(sc.dir, "fit.json --out fit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("needs its own fit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Score only"), std::string::npos) << r.out;
}

// A CSV as R writes it: the columns read as character are named once each
// on the terminal (the reader's notes come before anything is shown).
TEST_F(Cli, AnRStyleFileNamesItsTextColumns)
{
    const fs::path csv = fs::path(KV_DATADIR) / "rstyle.csv";
    sc.put("rs.json", R"({"procedure": "VELTA", "data": ")" + csv.string() + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "class": [{"var": "grade"}], "model": "age grade", "fit": {"estimate": true},
  "concordance": {"type": "harrell"}})");
    Result r = run(sc.dir, "rs.json --out rs");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *n : {"NOTE: column grade is read as character: \"mid\" (line 2) is not a number (NA and empty "
                          "values are missing)\n",
                          "NOTE: column note is read as character: \"see \"chart\"\" (line 2) is not a number (NA "
                          "and empty values are missing)\n"}) {
        size_t at = r.out.find(n);
        EXPECT_NE(at, std::string::npos) << n << "\n" << r.out;
        EXPECT_EQ(r.out.find(n, at + 1), std::string::npos) << "once: " << n;
    }
    EXPECT_NE(kv::slurp(sc.dir / "rs" / "run.log").find("NOTE: column grade is read as character"), std::string::npos);
}

// Uno's standard error that cannot be formed (a resample without a value,
// seed 2 of 1000 on the lung data) is explained; a time limit keeps the
// late times out and the standard errors are there.
TEST_F(Cli, UnoWithoutAStandardErrorSaysWhy)
{
    const fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    auto job = [&](const std::string &ro) {
        return R"({"procedure": "VELTA", "data": ")" + lung.string() + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]}, "model": "age", "fit": {"estimate": true},
  "concordance": {"type": "uno", "se": true, "seed": 2, "replicates": 1000}, "roc_options": )" + ro + "}";
    };
    const std::string why = "Note: a standard error shown as \".\" cannot be formed: a resample had no value";
    sc.put("u.json", job("{}"));
    Result r = run(sc.dir, "u.json --out u");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  0.5597               .  Model\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
    sc.put("t.json", job(R"({"time_limit": 730})"));
    r = run(sc.dir, "t.json --out t");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(why), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("               .  Model"), std::string::npos) << r.out;
}

// A job without "roc_options" has no time limit: Uno's concordance of five
// records (censored at 2 and 5) uses every pair, worked by hand with
// G(3-) = G(4-) = 3/4: (4 + 2w) / (4 + 3w), w = 16/9, = 17/21.
TEST_F(Cli, UnoWithoutRocOptionsUsesEveryPair)
{
    sc.put("five.csv", "t,s,x\n1,1,5\n2,0,3\n3,1,4\n4,1,1\n5,0,2\n");
    sc.put("five.json", R"({"procedure": "VELTA", "data": "five.csv",
  "response": {"time": "t", "censor": "s", "censor_values": [0]}, "model": "x",
  "fit": {"estimates": [1], "no_main": true}, "roc": [{"var": "x"}], "concordance": {"type": "uno"}})");
    Result r = run(sc.dir, "five.json --out five");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string csv = kv::slurp(sc.dir / "five/Concordance.csv");
    size_t at = csv.find('\n');
    ASSERT_NE(at, std::string::npos) << csv;
    EXPECT_NEAR(std::strtod(csv.c_str() + at + 1, nullptr), 17.0 / 21.0, 1e-12) << csv;
    EXPECT_NE(r.out.find("Note: Uno's concordance uses no time limit"), std::string::npos) << r.out;
}

// A fit per BY group is kept in files as the job's own fit is: one file of
// each, as a BY job's tables are, every group's rows led by the BY variable. Exponential fits of a
// 0/1 covariate, by hand: intercept log(T0/d0), slope log(T1/d1) - log(T0/d0)
// (T the summed times, d the events): group 1 log 6 and -log 2, group 2
// log 2 and log 6.
TEST_F(Cli, AFitPerByGroupIsKeptInFiles)
{
    sc.put("byfit.csv", "g,t,s,x\n1,2,1,0\n1,4,1,0\n1,6,0,0\n1,1,1,1\n1,3,1,1\n1,5,1,1\n"
                        "2,1,1,0\n2,2,1,0\n2,3,1,0\n2,4,1,1\n2,8,0,1\n");
    sc.put("byfit.json", R"({"procedure": "TORVEXA", "dist": "exponential", "data": "byfit.csv",
  "response": {"time": "t", "censor": "s", "censor_values": [0]}, "model": "x", "by": ["g"],
  "fit": {"estimate": true}, "concordance": {"type": "harrell"}})");
    Result r = run(sc.dir, "byfit.json --out byfit");
    ASSERT_EQ(r.status, 0) << r.err;
    struct Want {
        const char *g;
        double icpt, slope;
    } wants[] = {{"1", std::log(6.0), -std::log(2.0)}, {"2", std::log(2.0), std::log(6.0)}};
    std::istringstream in(kv::slurp(sc.dir / "byfit" / "fit_estimates.csv"));
    std::string head;
    std::getline(in, head);
    EXPECT_EQ(head, "g,Parameter,Estimate,StdErr,WaldChiSq,ProbChiSq");
    for (const Want &w : wants) {
        SCOPED_TRACE(w.g);
        std::string icpt, slope;
        std::getline(in, icpt);
        std::getline(in, slope);
        ASSERT_EQ(icpt.rfind(std::string(w.g) + ",Intercept,", 0), 0u) << icpt;
        ASSERT_EQ(slope.rfind(std::string(w.g) + ",x,", 0), 0u) << slope;
        EXPECT_NEAR(std::strtod(icpt.c_str() + icpt.find(",Intercept,") + 11, nullptr), w.icpt, 1e-8);
        EXPECT_NEAR(std::strtod(slope.c_str() + slope.find(",x,") + 3, nullptr), w.slope, 1e-8);
    }
    std::string cov = kv::slurp(sc.dir / "byfit" / "fit_covariance.csv");
    EXPECT_EQ(cov.rfind("g,Parameter,Intercept,x\n1,Intercept,", 0), 0u) << cov;
    EXPECT_NE(cov.find("\n1,x,"), std::string::npos) << cov;
    EXPECT_NE(cov.find("\n2,Intercept,"), std::string::npos) << cov;
    EXPECT_NE(cov.find("\n2,x,"), std::string::npos) << cov;
    EXPECT_FALSE(fs::exists(sc.dir / "byfit" / "fit_estimates_2.csv"));
    std::string log = kv::slurp(sc.dir / "byfit" / "run.log");
    EXPECT_NE(log.find("  fit_estimates.csv\n  fit_covariance.csv\n"), std::string::npos) << log;
}

// A store of a fit without its covariance cannot be scored (the scoring
// job passes the stored model over): the job that writes it says so.
TEST_F(Cli, AStoreWithoutCovarianceIsToldOf)
{
    sc.put("p.csv", "t,c,x\n1,1,0.5\n2,0,0.25\n3,1,-1\n4,1,2\n5,0,1\n");
    auto job = [](const std::string &fit, const std::string &extra) {
        return R"({"procedure": "VELTA", "data": "p.csv", "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "model": "x", "fit": )" + fit + R"(, "concordance": {"type": "harrell"}, "libraries": {"fits": "."})" + extra + "}";
    };
    const std::string warn = "WARNING: store: the fit has no covariance (fit.covariance): the store is written, but a "
                             "job that scores it passes it over";
    sc.put("nocov.json", job(R"({"estimates": [0.7]})", R"(, "store": "fits.nocov")"));
    Result r = run(sc.dir, "nocov.json --out nocov");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(warn), std::string::npos) << r.err;
    sc.put("score.json", job(R"({"estimates": [0.7]})", R"(, "roc": [{"store": "fits.nocov"}])"));
    r = run(sc.dir, "score.json --out score");
    EXPECT_EQ(r.status, 1) << "the stored model is passed over: " << r.err;
    EXPECT_NE(r.err.find("holds no covariance"), std::string::npos) << r.err;
    sc.put("cov.json", job(R"({"estimates": [0.7], "covariance": [0.1]})", R"(, "store": "fits.cov")"));
    r = run(sc.dir, "cov.json --out cov");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("WARNING: store:"), std::string::npos) << r.err;
}

// A resampling seed left to the clock is said (the module's SYSRANDOM),
// and giving it back repeats the standard error to the last digit.
TEST_F(Cli, ASeedFromTheClockIsSaid)
{
    const fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    auto job = [&](const std::string &seed) {
        return R"({"procedure": "VELTA", "data": ")" + lung.string() + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]}, "model": "age",
  "fit": {"estimate": true}, "roc_options": {"time_limit": 730},
  "concordance": {"type": "uno", "se": true, "replicates": 20)" + seed + "}}";
    };
    sc.put("clock.json", job(""));
    Result r = run(sc.dir, "clock.json --out clock");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "NOTE: The resampling seed was taken from the clock: ";
    size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string seed = r.out.substr(at + head.size(), r.out.find(' ', at + head.size()) - at - head.size());
    ASSERT_FALSE(seed.empty());
    EXPECT_NE(r.out.find(" (the symbol SYSRANDOM); give it as concordance.seed or roc_options.seed to repeat the "
                         "standard errors.", at), std::string::npos) << r.out;
    sc.put("again.json", job(", \"seed\": " + seed));
    Result again = run(sc.dir, "again.json --out again");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find(head), std::string::npos) << "a seed given is not said";
    EXPECT_EQ(kv::slurp(sc.dir / "again/Concordance.csv"), kv::slurp(sc.dir / "clock/Concordance.csv"));
}

// With BY groups a request takes one seed from the clock, for every group:
// the seed said repeats the whole run, and each group's standard errors or
// limits are those of the group run alone with that seed.
TEST_F(Cli, ABYRunsSeedFromTheClockIsEveryGroupsSeed)
{
    const std::string g1 = "5,1,0.3\n9,1,-1.1\n2,0,0.4\n14,1,0.9\n7,1,-0.2\n11,0,1.4\n3,1,0.6\n8,1,-0.7\n",
                      g2 = "4,1,1.2\n6,0,-0.3\n12,1,0.8\n1,1,-1.5\n10,1,0.1\n13,0,0.5\n5,1,-0.9\n9,1,1.9\n";
    auto rows = [](const std::string &b, const std::string &recs) {
        std::string s;
        for (size_t at = 0, nl; (nl = recs.find('\n', at)) != std::string::npos; at = nl + 1)
            s += b + "," + recs.substr(at, nl - at + 1);
        return s;
    };
    sc.put("by.csv", "b,t,c,x\n" + rows("1", g1) + rows("2", g2));
    sc.put("g2.csv", "b,t,c,x\n" + rows("2", g2));
    struct Case {
        const char *what, *table, *options;
    } cases[] = {
        {"Uno's standard error", "Concordance.csv", R"("concordance": {"type": "uno", "se": true, "replicates": 20)"},
        {"IPCW limits", "AUC.csv",
         R"("roc_options": {"method": "ipcw", "times": [6, 10], "auc_table": true, "clm": true, "replicates": 20)"},
    };
    const std::string head = "NOTE: The resampling seed was taken from the clock: ";
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto job = [&](const std::string &data, bool by, const std::string &seed) {
            return R"({"procedure": "VELTA", "data": ")" + data + R"(", "response": {"time": "t", "censor": "c",
  "censor_values": [0]}, "roc": [{"var": "x"}], )" + (by ? R"("by": ["b"], )" : "") + c.options + seed + "}}";
        };
        const std::string n = std::to_string(k++);
        sc.put("clock" + n + ".json", job("by.csv", true, ""));
        Result r = run(sc.dir, "clock" + n + ".json --out clock" + n);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << "one seed, not one a group:\n" << r.out;
        const std::string seed = r.out.substr(at + head.size(), r.out.find(' ', at + head.size()) - at - head.size());
        ASSERT_FALSE(seed.empty());
        sc.put("again" + n + ".json", job("by.csv", true, ", \"seed\": " + seed));
        ASSERT_EQ(run(sc.dir, "again" + n + ".json --out again" + n).status, 0);
        const std::string all = kv::slurp(sc.dir / ("clock" + n) / c.table);
        EXPECT_EQ(kv::slurp(sc.dir / ("again" + n) / c.table), all) << "the seed said repeats every group";
        sc.put("alone" + n + ".json", job("g2.csv", false, ", \"seed\": " + seed));
        ASSERT_EQ(run(sc.dir, "alone" + n + ".json --out alone" + n).status, 0);
        // Group 2's rows of the BY table, led by b = 2, are those of the group alone.
        const std::string alone = kv::slurp(sc.dir / ("alone" + n) / c.table);
        const std::string body = rows("2", alone.substr(alone.find('\n') + 1));
        ASSERT_FALSE(body.empty()) << alone;
        EXPECT_NE(all.find("\n" + body), std::string::npos) << "group 2 alone:\n" << alone << "the BY run:\n" << all;
    }
}

// Estimates off the optimum stop the resampling with an ERROR that names
// the source as the tables do ("Model" for the fitted model).
TEST_F(Cli, EstimatesOffTheOptimumNameTheSource)
{
    const fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    sc.put("off.json", R"({"procedure": "VELTA", "data": ")" + lung.string() + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]}, "model": "age",
  "fit": {"estimates": [0.0187], "covariance": [0.0000849]}, "concordance": {"type": "uno", "se": true, "seed": 3}})");
    Result off = run(sc.dir, "off.json --out off");
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.firsterr(), "ERROR: The estimates of Model are not at the optimum of the likelihood for these data.");
}

// The lung example: the summary before the table, the notes under it,
// warnings on standard error only, run.log naming the files of this run.
TEST_F(Cli, LungSummaryNotesAndRunLog)
{
    fs::path job = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.json";
    fs::path out = sc.dir / "lung";
    fs::create_directories(out);
    sc.put("lung/Old.csv", "left by an earlier run\n");
    Result r = run(sc.dir, quote(job.string()) + " --out " + quote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    size_t sum = r.out.find("Number of Observations Read    213"), tab = r.out.find("Harrell's Concordance");
    ASSERT_NE(sum, std::string::npos) << r.out;
    ASSERT_NE(tab, std::string::npos) << r.out;
    EXPECT_LT(sum, tab) << "the summary comes first";
    for (const char *s : {"Number of Observations Used    213", "Number of Events               151",
                          "Number of Censored             62", "a protective variable shows C below 0.5",
                          "U-statistic", "\"Tied in Time\" counts"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    std::string log = kv::slurp(out / "run.log");
    EXPECT_NE(log.find("exit status: 0"), std::string::npos) << log;
    EXPECT_NE(log.find("files written by this run:\n  fit_estimates.csv\n  fit_covariance.csv\n  Concordance.csv\n  run.log\n"),
              std::string::npos)
        << log;
    size_t fit = r.out.find("\nFit\n");
    EXPECT_LT(sum, fit) << "the fit comes after the summary";
    EXPECT_LT(fit, tab) << "and before the module's tables";
    EXPECT_EQ(log.find("Old.csv"), std::string::npos) << "a file of an earlier run is not listed";
    for (const auto &e : fs::directory_iterator(out))
        EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary file is left: " << e.path();
}

// Messages in the job's terms: a dropped time is named once, however often
// it is requested and however many requests use it; Uno's note states tau.
TEST_F(Cli, MessagesNameTheFieldAndTheValueOnce)
{
    fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    auto job = [&](const std::string &ro, const std::string &conc) {
        return std::string("{\"procedure\": \"VELTA\", \"data\": \"") + lung.string() +
               "\", \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0]}, "
               "\"model\": \"age\", \"fit\": {\"estimate\": true}, \"roc_options\": " + ro +
               ", \"concordance\": " + conc + "}";
    };
    sc.put("late.json", job(R"({"method": "ipcw", "times": [180, 5000, 5000, 1], "auc_table": true,
                                "curves": true, "roc_data": "pts"})", R"({"type": "harrell"})"));
    Result r = run(sc.dir, "late.json --out late");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string late = "WARNING: roc_options.times: 5000 after the last event time (883) or not a number: dropped.";
    size_t at = r.err.find(late);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(late, at + 1), std::string::npos) << "once: " << r.err;
    EXPECT_NE(r.err.find("WARNING: roc_options.times: 1 before the first event time (5): dropped."),
              std::string::npos) << r.err;
    struct Tau {
        const char *ro, *note;
    } taus[] = {
        {R"({"time_limit": 730})", "Note: Uno's concordance uses tau = 730 (roc_options.time_limit): the pairs whose "
                                   "earlier time is below 730.\n"},
        {"{}", "Note: Uno's concordance uses no time limit (tau is infinite; roc_options.time_limit sets one).\n"},
    };
    for (const Tau &t : taus) {
        SCOPED_TRACE(t.ro);
        sc.put("uno.json", job(t.ro, R"({"type": "uno"})"));
        Result u = run(sc.dir, "uno.json --out uno");
        ASSERT_EQ(u.status, 0) << u.err;
        EXPECT_NE(u.out.find(t.note), std::string::npos) << u.out;
    }
}

// "no_tables" with a plot: the plot has its curves, no table is shown or
// written; a long table shows 40 rows and where the rest are.
TEST_F(Cli, PlotsWithoutTablesAndLongTables)
{
    fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    auto job = [&](const std::string &extra) {
        return std::string("{\"procedure\": \"VELTA\", \"data\": \"") + lung.string() +
               "\", \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0]}, "
               "\"model\": \"age\", \"fit\": {\"estimate\": true}, \"roc\": [{\"var\": \"ph_karno\"}], " + extra + "}";
    };
    sc.put("plot.json", job(R"("no_tables": true, "roc_options": {"method": "ipcw", "auc_plot": true})"));
    Result r = run(sc.dir, "plot.json --out plot");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Time-Dependent AUC"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(sc.dir / "plot/AUC.csv"));
    std::string svg = kv::slurp(sc.dir / "plot/AUCPlot.svg");
    size_t curves = 0;
    for (size_t at = svg.find("stroke-width:2.5;"); at != std::string::npos; at = svg.find("stroke-width:2.5;", at + 1))
        ++curves;
    EXPECT_EQ(curves, 2u) << "one curve per source";

    sc.put("long.json", job(R"("roc_options": {"method": "ipcw", "times": [365], "curves": true})"));
    Result l = run(sc.dir, "long.json --out long");
    ASSERT_EQ(l.status, 0) << l.err;
    size_t more = l.out.find(" more rows in ROCCurve.csv\n");
    ASSERT_NE(more, std::string::npos) << l.out;
    std::string csv = kv::slurp(sc.dir / "long/ROCCurve.csv");
    size_t lines = size_t(std::count(csv.begin(), csv.end(), '\n'));
    size_t dots = l.out.rfind("\n... ", more);
    ASSERT_NE(dots, std::string::npos);
    EXPECT_EQ(l.out.substr(dots + 5, more - dots - 5), std::to_string(lines - 1 - 40)) << "header + 40 shown";
    Result a = run(sc.dir, "long.json --out long --all-rows");
    EXPECT_EQ(a.out.find("more rows in"), std::string::npos);
}

// ------------------------------------------------------------------ bad input
// Each case is a small job (and data file) made here. A refused one gives
// exit 2 (3 when out of memory), one line on standard error naming the
// culprit, and nothing on standard output; an accepted one runs (exit 0).
TEST_F(Cli, BadInputTable)
{
    const std::string good = "t,c,x\n1,1,0.5\n2,0,0.25\n3,1,-1\n4,1,2\n5,0,1\n";
    auto jobtext = [](const std::string &data, const std::string &extra) {
        return R"({"procedure": "VELTA", "data": ")" + data + R"(",
  "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "model": "x", "fit": {"estimates": [0.7]}, "concordance": {"type": "harrell", "se": true})" +
               extra + "}";
    };
    std::string d = sc.dir.string();
    struct Case {
        std::string name, job, csv;  // csv "" keeps the good data
        int status;
        std::string first;           // the first line of standard error ("" when it runs)
    } cases[] = {
        {"no-data", jobtext("nope.csv", ""), "-", 2, "kovalder-run: " + d + "/no-data.json: data: cannot open " + d + "/nope.csv: No such file or directory"},
        {"data-dir", jobtext(".", ""), "-", 2, "kovalder-run: " + d + "/data-dir.json: data: cannot open " + d + "/.: Is a directory"},
        {"bom", jobtext("bom.csv", ""), "\xEF\xBB\xBF" + good, 0, ""},
        {"bad-name", jobtext("bad-name.csv", ""), "t,c,x y\n1,1,2\n", 2,
         "kovalder-run: " + d + "/bad-name.json: data: " + d + "/bad-name.csv:1: bad column name \"x y\": a name starts with a letter or _, goes on with letters, digits or _, and has at most 32 characters"},
        {"subnormal", jobtext("subnormal.csv", ""), good + "6,1,4.9e-324\n", 0, ""},
        {"long-field", jobtext("long-field.csv", ""), good + "7,1," + std::string((1 << 20) + 1, '9') + "\n", 2,
         "kovalder-run: " + d + "/long-field.json: data: " + d + "/long-field.csv:7: field longer than 1 MiB"},
        {"endless", jobtext("/dev/zero", ""), "-", 2, "kovalder-run: " + d + "/endless.json: data: /dev/zero:1: field longer than 1 MiB"},
        {"twice", jobtext("twice.csv", R"(, "model": "x")"), good, 2, "kovalder-run: " + d + "/twice.json: model: given twice"},
        {"seed", jobtext("seed.csv", R"(, "roc_options": {"seed": 2147483647})"), good, 2,
         "kovalder-run: " + d + "/seed.json: roc_options.seed: larger than 2147483646"},
        {"reps", jobtext("reps.csv", R"(, "roc_options": {"replicates": 0})"), good, 2,
         "kovalder-run: " + d + "/reps.json: roc_options.replicates: smaller than 2"},
        {"alpha", jobtext("alpha.csv", R"(, "roc_options": {"alpha": 1.5})"), good, 2,
         "kovalder-run: " + d + "/alpha.json: roc_options.alpha: must lie strictly between 0 and 1"},
        {"cpus", jobtext("cpus.csv", R"(, "options": {"CPUCOUNT": 0})"), good, 2,
         "kovalder-run: " + d + "/cpus.json: options.CPUCOUNT: must be a whole number from 1 to 1073741823"},
        {"not-json", "{\"procedure\": ", good, 2, "kovalder-run: " + d + "/not-json.json: not a JSON document: "},
        {"ragged", jobtext("ragged.csv", ""), good + "6,1\n", 2,
         "kovalder-run: " + d + "/ragged.json: data: " + d + "/ragged.csv:7: ragged row: 2 fields, the header has 3"},
        // What a job names is confined to its output folder and its libraries.
        {"escape", jobtext("escape.csv", R"(, "roc_options": {"auc_data": "../../escaped_aucs"})"), good, 2,
         "kovalder-run: " + d + "/escape.json: roc_options.auc_data: \"../../escaped_aucs\" is not a member name (1 to 32 letters, digits or '_')"},
        {"sub", jobtext("sub.csv", R"(, "roc_options": {"roc_data": "sub/aucs"})"), good, 2,
         "kovalder-run: " + d + "/sub.json: roc_options.roc_data: \"sub/aucs\" is not a member name"},
        {"absolute", jobtext("absolute.csv", R"(, "roc_options": {"roc_data": "/tmp/aucs"})"), good, 2,
         "kovalder-run: " + d + "/absolute.json: roc_options.roc_data: \"/tmp/aucs\" is not a member name"},
        {"newline", jobtext("newline.csv", R"(, "roc_options": {"auc_data": "a\nb"})"), good, 2,
         "kovalder-run: " + d + "/newline.json: roc_options.auc_data: \"a?b\" is not a member name"},
        {"long-member", jobtext("long-member.csv", R"(, "roc_options": {"auc_data": ")" + std::string(300, 'a') + R"("})"), good, 2,
         "kovalder-run: " + d + "/long-member.json: roc_options.auc_data: \"aaaa"},
        {"table-name", jobtext("table-name.csv", R"(, "roc_options": {"auc_data": "concordance"})"), good, 2,
         "kovalder-run: " + d + "/table-name.json: roc_options.auc_data: \"concordance\" is taken by another output of the run (the table Concordance's concordance.csv)"},
        {"later-table", jobtext("later-table.csv", R"(, "roc_options": {"roc_data": "ROCCurve_2"})"), good, 2,
         "kovalder-run: " + d + "/later-table.json: roc_options.roc_data: \"ROCCurve_2\" is taken by another output of the run"},
        {"both-data", jobtext("both-data.csv", R"(, "roc_options": {"roc_data": "pts", "auc_data": "PTS"})"), good, 2,
         "kovalder-run: " + d + "/both-data.json: roc_options.auc_data: \"PTS\" is also the ROC-point data set (roc_options.roc_data)"},
        {"no-lib", jobtext("no-lib.csv", R"(, "roc": [{"store": "fits.m1"}])"), good, 2,
         "kovalder-run: " + d + "/no-lib.json: roc[0].store: no library \"fits\" (the job's libraries: LOCAL)"},
        {"lib-gone", jobtext("lib-gone.csv", R"(, "roc": [{"store": "fits.m1"}], "libraries": {"fits": "gone"})"), good, 2,
         "kovalder-run: " + d + "/lib-gone.json: roc[0].store: the library \"fits\" is the folder " + d + "/gone, which does not exist"},
        // A number beyond the doubles is refused naming its field.
        {"overflow", jobtext("overflow.csv", R"(, "roc_options": {"times": [1, 1e400]})"), good, 2,
         "kovalder-run: " + d + "/overflow.json: roc_options.times[1]: a number too large for a double"},
        {"overflow-key", jobtext("overflow-key.csv", R"(, "roc_options": {"time_limit": -1e400})"), good, 2,
         "kovalder-run: " + d + "/overflow-key.json: roc_options.time_limit: a number too large for a double"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sc.put(c.name + ".json", c.job);
        if (c.csv != "-") sc.put(c.name + ".csv", c.csv);
        fs::path out = sc.dir / ("out-" + c.name);
        Result r = run(sc.dir, quote((sc.dir / (c.name + ".json")).string()) + " --out " + quote(out.string()));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("Harrell's Concordance"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.firsterr().substr(0, c.first.size()), c.first) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
            EXPECT_EQ(r.out, "") << "nothing runs";
        }
    }
}

// Outputs that cannot be written: a file-size limit (a full disk), a
// read-only output folder, a folder where the fit's file goes, an output
// folder under a file, a store that
// cannot replace the good one. Each ends with its exit status and a first
// line naming the file; no file under a final name is cut short, no
// temporary file is left, and the good store is the one that stays.
TEST_F(Cli, OutputsThatCannotBeWritten)
{
    const fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    sc.put("p.csv", "t,c,x\n1,1,0.5\n2,0,0.25\n3,1,-1\n4,1,2\n5,0,1\n");
    const std::string small = R"({"procedure": "VELTA", "data": "p.csv",
  "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "model": "x", "fit": {"estimates": [0.7], "covariance": [0.1]}, "concordance": {"type": "harrell"})";
    sc.put("small.json", small + "}");
    sc.put("store.json", small + R"(, "store": "fits.m", "libraries": {"fits": "lib"}})");
    sc.put("fitted.json", R"({"procedure": "VELTA", "data": "p.csv",
  "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "model": "x", "fit": {"estimate": true}, "concordance": {"type": "harrell"}})");
    fs::create_directories(sc.dir / "fitdir/fit_estimates.csv");  // a folder where the fit's file goes
    fs::create_directories(sc.dir / "logdir/run.log/x");           // a folder where run.log goes
    sc.put("plots.json", R"({"procedure": "VELTA", "data": ")" + lung.string() + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]}, "model": "age sex",
  "fit": {"estimates": [0.017, -0.51]}, "roc": [{"var": "ph_karno", "label": "ph_karno"}],
  "roc_options": {"method": "ipcw", "auc_plot": true, "auc_data": "aucs"}, "graphs": ["svg", "png"],
  "concordance": {"type": "harrell"}})");
    sc.put("afile", "a file, not a folder\n");
    fs::create_directories(sc.dir / "lib");
    // The good store, written first; a later failed save must leave it.
    ASSERT_EQ(run(sc.dir, "store.json --out out-good").status, 0);
    const std::string goodstore = kv::slurp(sc.dir / "lib/m.kvstore");
    ASSERT_GT(goodstore.size(), 1024u);
    // A read-only folder does not stop root: the run then drops to "nobody".
    fs::create_directories(sc.dir / "ro");
    fs::permissions(sc.dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const bool root = ::geteuid() == 0;
    const bool drop = root && std::system("setpriv --version >/dev/null 2>&1") == 0;
    struct Case {
        std::string name, args, prefix;
        int status;
        std::string first;                 // the first line of standard error
        fs::path folder;                   // holds exactly these files afterwards
        std::vector<std::string> files;
        size_t limit = 0;                  // every file there is below it (0: no limit)
        bool earlier = false;              // a good run of the same job wrote there first
        std::string log = "";              // run.log holds this ("" not looked at)
    } cases[] = {
        {"full disk", "plots.json --out full", "prlimit --fsize=8192 ", 1,
         "ERROR: The table AUC could not be written to full/AUC.csv: File too large.", sc.dir / "full",
         {"Concordance.csv", "run.log"}, 8192},
        {"store over a good one", "store.json --out out-store", "prlimit --fsize=1024 ", 1,
         "kovalder-run: the run failed: store fits.m: cannot write ./lib/m.kvstore: File too large", sc.dir / "lib",
         {"m.kvstore"}},
        {"read-only folder", "small.json --out ro", drop ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "", 1,
         "ERROR: The table Concordance could not be written to ro/Concordance.csv: Permission denied.", sc.dir / "ro", {}},
        {"the fit's file", "fitted.json --out fitdir", "", 1,
         "ERROR: The fit's estimates could not be written to fitdir/fit_estimates.csv: Is a directory.", sc.dir / "fitdir",
         {"Concordance.csv", "fit_covariance.csv", "fit_estimates.csv", "run.log"}},
        {"folder under a file", "small.json --out afile/sub", "", 2,
         "kovalder-run: cannot make the output folder afile/sub: Not a directory", sc.dir, {}},
        // A full disk under a good run: its files stay (each failed file
        // keeps the earlier one), but run.log no longer says they are this
        // run's: it is the one this run wrote before its first file...
        {"full disk under a good run", "plots.json --out full2", "prlimit --fsize=400 ", 1,
         "ERROR: The table AUC could not be written to full2/AUC.csv: File too large.", sc.dir / "full2",
         {"AUC.csv", "AUCPlot.png", "AUCPlot.svg", "Concordance.csv", "aucs.csv", "aucs.meta.json", "run.log"}, 0, true,
         "\noutput folder: full2\nexit status: none yet\nresult: running; until it ends, no file here is known to be "
         "this run's\n"},
        // ... or, when not even that can be written, the earlier run.log is
        // removed; one that cannot be (a folder) stops the run before it begins.
        {"run.log a folder", "small.json --out logdir", "", 1,
         "ERROR: cannot write logdir/run.log: Is a directory; nor remove the one there: Is a directory",
         sc.dir / "logdir", {"run.log"}},
        {"no room for run.log", "plots.json --out full3", "prlimit --fsize=0 ", 1, "", sc.dir / "full3",
         {"AUC.csv", "AUCPlot.png", "AUCPlot.svg", "Concordance.csv", "aucs.csv", "aucs.meta.json"}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "read-only folder" && root && !drop) continue;  // permissions do not bite root
        if (c.earlier) {
            ASSERT_EQ(run(sc.dir, c.args).status, 0);
        }
        Result r = run(sc.dir, c.args, {}, c.prefix);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.firsterr(), c.first) << r.err;
        if (c.folder == sc.dir) continue;
        std::vector<std::string> got;
        for (const auto &e : fs::directory_iterator(c.folder)) {
            got.push_back(e.path().filename().string());
            if (c.limit) {
                EXPECT_LT(fs::file_size(e.path()), c.limit) << "cut short: " << e.path();
            }
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.files) << "what the folder holds (no temporary file)";
        if (!c.log.empty()) {
            EXPECT_NE(kv::slurp(c.folder / "run.log").find(c.log), std::string::npos) << kv::slurp(c.folder / "run.log");
        }
    }
    EXPECT_EQ(kv::slurp(sc.dir / "lib/m.kvstore"), goodstore) << "the good store stays";
    EXPECT_NE(kv::slurp(sc.dir / "full/run.log").find("exit status: 1\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(sc.dir / "afile/sub"));
}

// ------------------------------------------------------------------ honest runs
// Common mistakes and the runs around them, each a small job over the lung
// data: the exit status, the first line on standard error, what run.log
// says and what standard output must (and must not) hold. Every case runs
// in an output folder where an earlier good run left its run.log.
TEST_F(Cli, CommandLineCases)
{
    const fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    {  // the lung data with a character column grp$ and 5 rows of ph_ecog missing
        std::ifstream in(lung);
        std::string line, text;
        std::getline(in, line);
        text = line + ",grp$\n";
        for (int i = 0; std::getline(in, line); ++i) {
            if (i % 40 == 7) {  // ph_ecog is the fifth field
                size_t p = 0;
                for (int k = 0; k < 4; ++k) p = line.find(',', p) + 1;
                line = line.substr(0, p) + "." + line.substr(line.find(',', p));
            }
            text += line + "," + (i % 2 ? "b" : "a") + "\n";
        }
        sc.put("lungc.csv", text);
    }
    {  // 2,101 levels of a CLASS variable: 2,100 design columns
        std::string text = "time,status,g$\n";
        for (int i = 0; i <= 2100; ++i) text += std::to_string(i + 1) + "," + std::to_string(i % 2) + ",L" + std::to_string(i) + "\n";
        sc.put("wide.csv", text);
    }
    auto job = [](const std::string &model, const std::string &extra, const std::string &data = "lungc.csv") {
        return R"({"procedure": "VELTA", "data": ")" + data + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": ")" + model + R"(", "fit": {"estimate": true}, "concordance": {"type": "harrell"})" + extra + "}";
    };
    const std::string refused = "exit status: 2\n";
    {  // a stored model fitted on lung without its one row of ph_ecog 3
        std::ifstream in(lung);
        std::string line, text;
        while (std::getline(in, line)) {
            size_t p = 0;
            for (int k = 0; k < 4; ++k) p = line.find(',', p) + 1;
            if (line.substr(p, 2) != "3,") text += line + "\n";
        }
        sc.put("noe3.csv", text);
        sc.put("noe3.json", job("age ph_ecog", R"(, "class": [{"var": "ph_ecog"}], "store": "fits.noe3",
  "libraries": {"fits": "."})", "noe3.csv"));
        ASSERT_EQ(run(sc.dir, "noe3.json --out out-noe3").status, 0);
    }
    std::string bar17, knots1001;  // 17 terms V0|V1|...: 2^17 - 1 effects; 1,001 knots
    {
        std::string head = "time,status", row[2] = {"1,1", "2,0"};
        for (int i = 0; i < 17; ++i) {
            bar17 += i ? "|V" : "V";
            bar17 += std::to_string(i);
            head += ",V" + std::to_string(i);
            row[0] += ",1";
            row[1] += ",2";
        }
        sc.put("bars.csv", head + "\n" + row[0] + "\n" + row[1] + "\n");
    }
    for (int i = 0; i < 1001; ++i) {
        if (i) knots1001 += ",";
        knots1001 += std::to_string(40 + i * 0.01);
    }
    const std::string by = (fs::path(KV_SOURCE_DIR) / "examples/by/lung_by_sex.csv").string();
    struct Case {
        std::string name, job;
        int status;
        std::string first;                 // the first line of standard error begins with it ("" none)
        std::vector<std::string> log;      // run.log holds each
        std::vector<std::string> out;      // standard output holds each
        std::vector<std::string> notout;   // and none of these
        std::vector<std::pair<std::string, std::string>> csv{};  // a file of the output folder begins with the text
    } cases[] = {
        {"char-model", job("age grp", ""), 2,
         "kovalder-run: " + (sc.dir / "char-model.json").string() +
             ": model: \"grp\" is a character variable; list it under \"class\"",
         {refused, "ERROR: the job was refused: ", "list it under \"class\""}, {}, {"Model Information"}},
        {"char-covariates", job("age", R"(, "roc": [{"covariates": "grp"}])"), 2,
         "kovalder-run: " + (sc.dir / "char-covariates.json").string() +
             ": roc[0].covariates: \"grp\" is a character variable; list it under \"class\"",
         {refused}, {}, {}},
        {"char-class", job("age grp", R"(, "class": [{"var": "grp"}])"), 0, "", {"exit status: 0\n"},
         {"Number of Observations Used    213"}, {}},
        // Rows without a CLASS value: counted once, by reason, and the count
        // used is the one the fit and the statistics use.
        {"class-missing", job("age ph_ecog", R"(, "class": [{"var": "ph_ecog"}])"), 0, "", {"exit status: 0\n"},
         {"Number of Observations Used    207\n", "Observations not used:\n  CLASS variable missing       6\n",
          "Records Used                   207\n"},
         {}},
        {"class-missing-level", job("age ph_ecog", R"(, "class": [{"var": "ph_ecog", "missing": true}])"), 0, "",
         {"exit status: 0\n"}, {"Number of Observations Used    213\n", "Records Used                   213\n"},
         {"Observations not used"}},
        // A CLASS level the stored model never saw: the row has no prediction;
        // it is counted and the level named.
        {"class-unseen", job("age", R"(, "roc": [{"store": "fits.noe3"}], "libraries": {"fits": "."})", lung.string()), 0,
         "WARNING: 1 observations were not used because a prediction is missing", {"exit status: 0\n"},
         {"Number of Observations Used    212\n",
          "Observations not used:\n  CLASS level not in store     1\n    fits.noe3: ph_ecog=3 (1)\n"},
         {}},
        // The grammar: a name literal is unquoted; over-long tokens are refused
        // naming the field, never wrapped or cut.
        {"name-literal", job("'age'n 'ph_ecog'N", ""), 0, "", {"exit status: 0\n"}, {"\nage    ", "\nph_ecog  "}, {"'age'"}},
        {"long-name-literal", job("age '" + std::string(40000, 'a') + "'n", ""), 2,
         "kovalder-run: " + (sc.dir / "long-name-literal.json").string() +
             ": model, column 5: a name has at most 32 characters",
         {refused}, {}, {}},
        {"long-quoted", job("age \\\"" + std::string(32768, 'a') + "\\\"", ""), 2,
         "kovalder-run: " + (sc.dir / "long-quoted.json").string() +
             ": model, column 5: a token has at most 32767 characters",
         {refused}, {}, {}},
        // Resources: a fit beyond the fitter's bounds is refused before it starts.
        {"fit-columns", job("g", R"(, "class": [{"var": "g"}])", "wide.csv"), 2,
         "kovalder-run: " + (sc.dir / "fit-columns.json").string() +
             ": fit.estimate: the design has 2100 columns; the fitter takes at most 2000",
         {refused}, {}, {}},
        // A bar expansion and a knot list beyond their bounds: refused before
        // any work, naming the field and the bound.
        {"bar-effects", job(bar17 + " @1073741824", "", "bars.csv"), 2,
         "kovalder-run: " + (sc.dir / "bar-effects.json").string() + ": model, column " +
             std::to_string(bar17.size() + 2) + ": the bar expansion gives more than 65535 effects",
         {refused}, {}, {}},
        {"spline-knots", job("sp", R"(, "effects": [{"name": "sp", "type": "spline", "vars": ["age"],
  "knotmethod": "list", "knots": [)" + knots1001 + "]}]"), 2,
         "kovalder-run: " + (sc.dir / "spline-knots.json").string() +
             ": effects[0].knots: a spline takes at most 1000 knots (the list has 1001)",
         {refused}, {}, {}},
        // A BY job fitted per group: every table under its BY line, one CSV
        // file per table with every group's rows, the BY variable first.
        {"by-fitted", job("age ph_ecog", R"(, "by": ["sex"], "titles": ["By sex"])", by), 0, "", {"exit status: 0\n"},
         {"By sex\n\n" + std::string(62, '-') + " sex=1 " + std::string(63, '-') + "\n\n",
          "By sex\n\n" + std::string(62, '-') + " sex=2 " + std::string(63, '-') + "\n\n"},
         {},
         {{"Concordance.csv", "sex,Estimate,NConc,NDisc,NTiesX,NTiesT,Source\n1,"}}},
    };
    const std::string good = job("age", "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path out = sc.dir / ("out-" + c.name);
        sc.put("good.json", good);
        ASSERT_EQ(run(sc.dir, "good.json --out " + quote(out.string())).status, 0);
        sc.put(c.name + ".json", c.job);
        Result r = run(sc.dir, quote((sc.dir / (c.name + ".json")).string()) + " --out " + quote(out.string()));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.first.empty()) EXPECT_EQ(r.err, "");
        else EXPECT_EQ(r.firsterr().substr(0, c.first.size()), c.first) << r.err;
        std::string log = kv::slurp(out / "run.log");
        for (const std::string &l : c.log) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
        for (const std::string &l : c.out) EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
        for (const std::string &l : c.notout) EXPECT_EQ(r.out.find(l), std::string::npos) << l << "\n" << r.out;
        for (const auto &[file, head] : c.csv) {
            std::string t = kv::slurp(out / file);
            EXPECT_EQ(t.substr(0, head.size()), head) << file << "\n" << t;
        }
    }
    // --show refuses the character variable the same way.
    Result s = run(sc.dir, "--show char-model.json");
    EXPECT_EQ(s.status, 2);
    EXPECT_NE(s.err.find("\"grp\" is a character variable; list it under \"class\""), std::string::npos) << s.err;
}

// A run that sends an ERROR is not done: exit 1, "failed in part", and
// run.log lists the files the other sources wrote beside the error. A job
// refused before the run replaces an earlier run's run.log.
TEST_F(Cli, FailedInPartAndRefusedRunLog)
{
    sc.put("p.csv", "t,c,x\n1,1,0.5\n2,0,0.25\n3,1,-1\n4,1,2\n5,0,1\n");
    const std::string head = R"({"procedure": "VELTA", "data": "p.csv",
  "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "model": "x", "fit": {"estimates": [0.7]}, "concordance": {"type": "harrell"})";
    sc.put("part.json", head + R"(, "roc": [{"store": "nosuch"}]})");
    fs::path out = sc.dir / "out-part";
    Result r = run(sc.dir, quote((sc.dir / "part.json").string()) + " --out " + quote(out.string()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kovalder-run: the run failed in part (1 ERROR; first: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Harrell's Concordance"), std::string::npos) << "the fitted model's table is printed";
    std::string log = kv::slurp(out / "run.log");
    EXPECT_NE(log.find("exit status: 1\nresult: the run failed in part (1 ERROR); the files below were written\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("\n  ERROR: "), std::string::npos) << log;
    EXPECT_NE(log.find("files written by this run:\n  Concordance.csv\n  run.log\n"), std::string::npos) << log;

    sc.put("refused.json", head + R"(, "model": "x"})");
    r = run(sc.dir, quote((sc.dir / "refused.json").string()) + " --out " + quote(out.string()));
    EXPECT_EQ(r.status, 2) << r.err;
    log = kv::slurp(out / "run.log");
    EXPECT_NE(log.find("exit status: 2\nresult: the job was refused; nothing was run\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  ERROR: the job was refused: " + (sc.dir / "refused.json").string() + ": model: given twice\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("files written by this run:\n  run.log\n"), std::string::npos) << log;
}

// Titles and labels of the job reach the terminal without control characters.
TEST_F(Cli, ControlCharactersNeverReachTheTerminal)
{
    sc.put("c.csv", "t,c,x\n1,1,0.5\n2,0,0.25\n3,1,-1\n4,1,2\n5,0,1\n");
    sc.put("c.json", R"({"procedure": "VELTA", "data": "c.csv",
  "response": {"time": "t", "censor": "c", "censor_values": [0]}, "title2": "red \u001b[31m title",
  "model": "x", "fit": {"estimates": [0.7]}, "roc": [{"var": "x", "label": "bell\u0007"}],
  "roc_options": {"label": "clear\u001b[2J"}, "concordance": {"type": "harrell"}})");
    Result r = run(sc.dir, "c.json --out o");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    EXPECT_NE(r.out.find("bell?"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("red ?[31m title"), std::string::npos) << r.out;
}

// Ctrl-C during a long run (a billion ROC resamples; 2^31 - 1 of Uno's
// concordance, the largest count taken): exit 130, run.log says the run was
// interrupted and lists only whole files, and no temporary file is left.
// Standard error shows a progress line only on a terminal.
TEST_F(Cli, InterruptStopsCleanly)
{
    const fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    const std::string head = R"({"procedure": "VELTA", "data": ")" + lung.string() + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]},
  "model": "age", "fit": {"estimate": true}, )";
    sc.put("long.json", head + R"("concordance": {"type": "harrell"},
  "roc": [{"var": "ph_karno"}],
  "roc_options": {"method": "ipcw", "times": [180, 365], "auc_table": true, "clm": true, "replicates": 1000000000}})");
    sc.put("unolong.json", head + R"("concordance": {"type": "uno", "se": true, "seed": 7, "replicates": 2147483647},
  "roc_options": {"time_limit": 730}})");
    struct Case {
        const char *job;
        bool tty;
        const char *doing;   // what the progress line and run.log say is running
        const char *request; // the request at work (none shown in a run of one request)
    } cases[] = {{"long.json", false, "running the module (1000000000 ROC resamples)", nullptr},
                 {"long.json", true, "running the module (1000000000 ROC resamples)", "request 2 of 2"},
                 {"unolong.json", true, "running the module (2147483647 concordance resamples)", nullptr}};
    for (const Case &c : cases) {
        const bool tty = c.tty;
        SCOPED_TRACE(std::string(c.job) + (tty ? " on a terminal" : " to files"));
        const fs::path out = sc.dir / (std::string(c.job) + (tty ? "-out-tty" : "-out-file"));
        const fs::path err = sc.dir / "int-stderr.txt";
        int master = -1;
        pid_t pid = tty ? ::forkpty(&master, nullptr, nullptr, nullptr) : ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!tty) {
                FILE *e = std::freopen(err.c_str(), "w", stderr);
                FILE *o = std::freopen((sc.dir / "int-stdout.txt").c_str(), "w", stdout);
                if (!e || !o) ::_exit(99);
            } else if (!std::freopen((sc.dir / "int-stdout.txt").c_str(), "w", stdout)) {
                ::_exit(99);
            }
            ::execl(exe().c_str(), exe().c_str(), (sc.dir / c.job).c_str(), "--out", out.c_str(), (char *)nullptr);
            ::_exit(98);
        }
        // Wait until the run is in its resampling (the output folder is
        // made before the module starts), then a few seconds more.
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(out));
        if (tty) {  // read the terminal until the progress line shows
            while (seen.find("elapsed") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                char b[512];
                pollfd pf{master, POLLIN, 0};
                if (::poll(&pf, 1, 200) > 0) {
                    ssize_t n = ::read(master, b, sizeof b);
                    if (n <= 0) break;
                    seen.append(b, size_t(n));
                }
            }
            // The long ROC job: the concordance's table has come, the AUC request (the second) runs.
            EXPECT_NE(seen.find(std::string("kovalder-run: ") + c.doing + (c.request ? std::string(": ") + c.request : "") +
                                " ... 0:00:0"),
                      std::string::npos) << seen;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (tty) ::close(master);
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        EXPECT_EQ(WEXITSTATUS(st), 130);
        std::string log = kv::slurp(out / "run.log");
        EXPECT_NE(log.find(std::string("exit status: 130\nresult: interrupted (Ctrl-C) while ") + c.doing +
                           "; the run is not complete\n"),
                  std::string::npos) << log;
        for (const auto &f : fs::directory_iterator(out)) {
            std::string n = f.path().filename().string();
            EXPECT_EQ(n.find(".tmp"), std::string::npos) << "a temporary file is left: " << n;
            EXPECT_NE(log.find("\n  " + n + "\n"), std::string::npos) << n << " is not listed in run.log";
        }
        if (!tty) {
            std::string e = kv::slurp(err);
            EXPECT_EQ(e.find("elapsed"), std::string::npos) << e;
            EXPECT_NE(e.find("kovalder-run: interrupted\n"), std::string::npos) << e;
        }
    }
}

// Runs kovalder-run with argv from folder cwd, its standard output on out
// ("/dev/full", "closed pipe": a pipe whose reading end is closed, else a
// file of that name), its standard error to a file; stop is given as
// KOVALDER_RUN_STOP ("" none).
Result runout(const std::vector<std::string> &argv, const fs::path &cwd, const Scratch &sc, const std::string &out,
              const std::string &stop = "")
{
    const fs::path e = sc.dir / "runout-stderr.txt";
    int pipefd[2] = {-1, -1};
    if (out == "closed pipe" && ::pipe(pipefd) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = out == "closed pipe" ? pipefd[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out == "closed pipe") ::close(pipefd[0]);
        int fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || fe < 0 || ::dup2(o, 1) < 0 || ::dup2(fe, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(99);
        if (!stop.empty()) ::setenv("KOVALDER_RUN_STOP", stop.c_str(), 1);
        std::vector<char *> args{const_cast<char *>(exe().c_str())};
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(exe().c_str(), args.data());
        ::_exit(98);
    }
    if (pipefd[0] >= 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    r.err = kv::slurp(e);
    if (out != "closed pipe" && out != "/dev/full") r.out = kv::slurp(out);
    return r;
}

// A run ends as its folder says, whatever stops it: each stop signal at
// four moments (reading the data, the module running, an output file half
// written, after the run's own run.log), and a printed output that cannot
// be written (a full disk, a closed pipe). Each run goes to a folder where
// an earlier good run wrote: the exit status, the first line on standard
// error and run.log's status agree, no temporary file is left, and every
// file run.log lists is there.
TEST_F(Cli, ARunEndsAsItsFolderSays)
{
    const fs::path lung = fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv";
    sc.put("roc.json", R"({"procedure": "VELTA", "data": ")" + lung.string() + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]}, "model": "age sex",
  "fit": {"estimates": [0.017, -0.51]}, "concordance": {"type": "harrell"}, "roc": [{"var": "ph_karno"}],
  "roc_options": {"method": "ipcw", "times": [180, 365], "curves": true, "roc_data": "rocpts", "iauc_table": true}})");
    struct Case {
        std::string name, stop, out;  // KOVALDER_RUN_STOP, where standard output goes
        int status;
        std::string first;            // the first line of standard error
        std::string log;              // run.log holds this, from its status line
        std::string files;            // run.log's list of the files this run wrote holds this
    };
    std::vector<Case> cases;
    const struct {
        const char *name;
        int sig;
        const char *line, *said;
    } sigs[] = {{"SIGINT", SIGINT, "interrupted", "interrupted (Ctrl-C)"},
                {"SIGTERM", SIGTERM, "stopped by SIGTERM", "stopped by SIGTERM"},
                {"SIGHUP", SIGHUP, "stopped by SIGHUP", "stopped by SIGHUP"},
                {"SIGQUIT", SIGQUIT, "stopped by SIGQUIT", "stopped by SIGQUIT"}};
    for (const auto &s : sigs) {
        const std::string status = "exit status: " + std::to_string(128 + s.sig) + "\nresult: " + s.said;
        const std::string first = std::string("kovalder-run: ") + s.line;
        cases.push_back({std::string("reading, ") + s.name, std::string("reading ") + s.name, "stdout.txt", 128 + s.sig,
                         first, status + " while reading the job and its data; the run is not complete\n",
                         "files written by this run (each whole):\n  run.log\n"});
        cases.push_back({std::string("running, ") + s.name, std::string("running ") + s.name, "stdout.txt", 128 + s.sig,
                         first, status + " while running the module; the run is not complete\n",
                         "files written by this run (each whole):\n  run.log\n"});
        cases.push_back({std::string("writing, ") + s.name, std::string("writing:rocpts.csv ") + s.name, "stdout.txt",
                         128 + s.sig, first, status + " while running the module; the run is not complete\n",
                         "\n  rocpts.meta.json\n  rocpts.csv\n  run.log\n"});
        cases.push_back({std::string("ended, ") + s.name, std::string("ended ") + s.name, "stdout.txt", 128 + s.sig, first,
                         status + " after the run had ended (its own exit status: 0); the files below are whole\n",
                         "files written by this run:\n  Concordance.csv\n"});
    }
    for (const char *why : {"No space left on device", "Broken pipe"}) {
        const std::string said = std::string("the printed output could not be written (standard output: ") + why + ")";
        cases.push_back({why, "", why == std::string("Broken pipe") ? "closed pipe" : "/dev/full", 1,
                         "kovalder-run: " + said, "exit status: 1\nresult: " + said + "\nmessages:\n  ERROR: " + said + "\n",
                         "files written by this run:\n  Concordance.csv\n"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = sc.dir / "stops";
        ASSERT_EQ(run(sc.dir, "roc.json --out " + quote(out.string())).status, 0);
        const std::string dest = c.out == "stdout.txt" ? (sc.dir / c.out).string() : c.out;
        Result r = runout({"roc.json", "--out", out.string()}, sc.dir, sc, dest, c.stop);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.firsterr(), c.first) << r.err;
        const std::string log = kv::slurp(out / "run.log");
        EXPECT_NE(log.find("\n" + c.log), std::string::npos) << log;
        EXPECT_NE(log.find(c.files), std::string::npos) << log;
        for (const auto &f : fs::directory_iterator(out))
            EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << "a temporary file is left: " << f.path();
        std::istringstream list(log.substr(log.find("files written by this run")));
        std::string f;
        for (std::getline(list, f); std::getline(list, f);) {
            EXPECT_TRUE(fs::exists(out / f.substr(2))) << f << " is listed in run.log";
        }
    }
    // Without a run: help that cannot be printed is a failure too.
    Result h = runout({"--help"}, sc.dir, sc, "/dev/full");
    EXPECT_EQ(h.status, 1);
    EXPECT_EQ(h.firsterr(), "kovalder-run: the printed output could not be written (standard output: No space left on device)");
}

// Out of memory while the data are read: one line and exit 3, never an
// uncaught exception. (Address space cannot be limited under the sanitizers.)
TEST_F(Cli, OutOfMemoryReadingTheData)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers need the address space";
#endif
    std::string text = "t,c,x\n";
    for (int i = 0; i < 4000000; ++i) text += "1.0000000000000002,1,0.30000000000000004\n";
    sc.put("m.csv", text);
    sc.put("m.json", R"({"procedure": "VELTA", "data": "m.csv",
  "response": {"time": "t", "censor": "c", "censor_values": [0]}, "model": "x", "fit": {"estimates": [0.7]},
  "concordance": {"type": "harrell"}})");
    // 68 MB of values (t and x of 17 digits take 8 bytes each, c one) do
    // not fit in 90 MB of address space (the program itself needs about
    // 60 MB with its numerical library on one thread).
    Result r = run(sc.dir, "m.json --out o", {}, "ulimit -v 90000; OPENBLAS_NUM_THREADS=1 ");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "kovalder-run: out of memory reading ./m.csv\n");
    EXPECT_EQ(r.out, "");
}

// The resampling draws one weight per unit of frequency: a record of
// frequency 2^31 - 1 (a total above 2^26) is refused at once with a
// WARNING naming the total and the bound, the estimates still given (it
// ran for hours before the check).
TEST_F(Cli, ResamplingUnitsBound)
{
    sc.put("big.csv", "t,s,x,f\n1,1,0.5,1\n2,1,-1.2,2147483647\n3,0,0.3,1\n4,1,1.1,2\n5,1,-0.4,1\n6,0,0.9,1\n7,1,-0.8,1\n");
    sc.put("big.json", R"({"procedure": "VELTA", "data": "big.csv", "freq": "f", "model": "x",
        "response": {"time": "t", "censor": "s", "censor_values": [0]}, "fit": {"estimates": [0.5], "covariance": [0.04]},
        "roc_options": {"method": "ipcw", "times": [3], "clm": true, "auc_table": true, "seed": 3, "replicates": 20},
        "concordance": {"type": "uno", "se": true, "seed": 3, "replicates": 20}, "output": "out"})");
    Result r = run(sc.dir, "big.json", {}, "timeout 60 ");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string said = "WARNING: The resampling draws one weight per unit of frequency: the total frequency "
                             "2147483654 is above 67108864 (2^26), the most it draws in a reasonable time and memory; ";
    EXPECT_NE(r.err.find(said + "Uno's standard errors are not computed."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(said + "the standard errors and confidence limits are not computed."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Uno's Concordance"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Time-Dependent AUC"), std::string::npos) << r.out;
}

// A tied event record of frequency 2^31 - 1: the Efron fit and the
// Recursive AUC take its units in closed form (per record, not per unit)
// and finish at once; they looped over the 2^31 - 1 units before.
TEST_F(Cli, FrequencyUnitsInClosedForm)
{
    sc.put("bigt.csv", "t,s,x,f\n1,1,0.5,1\n2,1,-1.2,2147483647\n2,1,0.8,3\n3,0,0.3,1\n4,1,1.1,2\n5,1,-0.4,1\n6,0,0.9,1\n"
                       "7,1,-0.8,1\n");
    sc.put("bigt.json", R"({"procedure": "VELTA", "data": "bigt.csv", "freq": "f", "model": "x", "ties": "efron",
        "response": {"time": "t", "censor": "s", "censor_values": [0]}, "fit": {"estimate": true},
        "roc_options": {"method": "recursive", "times": [2, 4], "auc_table": true}, "output": "out"})");
    Result r = run(sc.dir, "bigt.json", {}, "timeout 60 ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Time-Dependent AUC"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Iterations"), std::string::npos) << r.out;
}

}  // namespace
