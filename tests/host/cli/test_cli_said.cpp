// kovalder-run says what happened: a FIFO named as a store ends the run at
// once with its reason; a BY group whose run fails is named and the next
// groups go on; a record the data pass drops for its frequency is not
// counted as used; data without an event fail once, clearly. Each case is a
// small job made here, run through kovalder-run: its exit status, the first
// line on standard error, what the tables and run.log hold. The module's own
// verdict (a step code without an ERROR) is forced through the stand-in's
// driver on the module's internal copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "frame/zmodinit.h"
#include "frame/zstmts.h"
#include "host/kernel/shhost.h"
#include "host/proc/shdriver.h"
#include "tests/kvcli.h"
#include "tests/kvjob.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

using kvcli::exe;
using kvcli::quote;

// A run and how long it took.
struct Result : kvcli::Result {
    double seconds = 0;
};

class CliSaid : public kvcli::Folder {
protected:
    CliSaid() : Folder("said") {}
    void TearDown() override { fs::remove_all(dir); }
    void put(const std::string &name, const std::string &text) const
    {
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // Runs kovalder-run on job (in dir) with --out out; a run that would
    // hang is ended after 30 s (status 124).
    Result run(const std::string &job, const std::string &out) const
    {
        auto t0 = std::chrono::steady_clock::now();
        Result r{kvcli::run(dir, quote(job) + " --out " + quote(out), {}, "timeout 30 ")};
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    }
};

// Records of one BY group g: (time, status, x) each.
std::string group(int g, const std::vector<std::array<double, 3>> &rows)
{
    std::string s;
    char b[96];
    for (const auto &r : rows) {
        std::snprintf(b, sizeof b, "%d,%g,%g,%g\n", g, r[0], r[1], r[2]);
        s += b;
    }
    return s;
}

const std::vector<std::array<double, 3>> kGroup = {{1, 1, 0.4}, {2, 1, 0.9}, {3, 0, 0.1}, {4, 1, 0.7},
                                                   {5, 1, 0.3}, {6, 0, 0.8}, {7, 1, 0.2}, {8, 1, 0.6}};

std::string byjob(const std::string &conc, const std::string &extra = "")
{
    return R"({"procedure": "VELTA", "data": "by.csv", "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "model": "x", "fit": {"estimates": [0.5], "covariance": [0.01]}, "by": ["g"], "concordance": )" +
           conc + extra + "}";
}

// The same, the model fitted per group by the stand-in.
std::string byfit(const std::string &conc)
{
    return R"({"procedure": "VELTA", "data": "by.csv", "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "model": "x", "fit": {"estimate": true}, "by": ["g"], "concordance": )" +
           conc + "}";
}

// ------------------------------------------------------------------ the table
TEST_F(CliSaid, RunsSayWhatHappened)
{
    // A store member that is a FIFO: a store of the lung model's library.
    fs::create_directories(dir / "lib");
    ASSERT_EQ(::mkfifo((dir / "lib/lungfit.kvstore").c_str(), 0600), 0);
    fs::copy_file(kv::lungdir() + "/lung.csv", dir / "lung.csv");
    put("fifo.json", R"({"procedure": "VELTA", "data": "lung.csv",
  "response": {"time": "time", "censor": "status", "censor_values": [0]}, "model": "age sex ph_ecog",
  "fit": {"estimates": [0.0135, -0.572, 0.457], "covariance": [9.5e-05, 1.1e-05, 0.0306, -0.00023, -0.0014, 0.0141]},
  "roc": [{"store": "fits.lungfit", "label": "Stored"}], "concordance": {"type": "harrell"}, "libraries": {"fits": "lib"}})");

    // Frequencies: the fourth record's is above 2^31 - 1, so the data pass
    // drops it; "small" is the same data without that record.
    const std::string head = "t,c,x,f\n";
    const std::string rows1 = "5,1,0.4,5\n10,0,0.9,1\n2,1,0.1,1\n", big = "8,1,0.7,3000000000\n",
                      rows2 = "10,0,0.3,1\n3,1,0.8,1\n4,1,0.2,1\n1,1,0.6,1\n6,1,0.5,1\n";
    put("big.csv", head + rows1 + big + rows2);
    put("small.csv", head + rows1 + rows2);
    auto freqjob = [](const std::string &csv) {
        return R"({"procedure": "VELTA", "data": ")" + csv + R"(", "freq": "f",
  "response": {"time": "t", "censor": "c", "censor_values": [0]}, "model": "x", "fit": {"estimates": [0.5]},
  "concordance": {"type": "harrell"}})";
    };
    put("big.json", freqjob("big.csv"));
    put("small.json", freqjob("small.csv"));

    // No record has an event; the estimates given, Uno with its standard
    // error and an AUC table asked for.
    put("noev.csv", "t,c,x\n1,0,0.4\n2,0,0.9\n3,0,0.1\n4,0,0.7\n5,0,0.3\n");
    put("noev.json", R"({"procedure": "VELTA", "data": "noev.csv",
  "response": {"time": "t", "censor": "c", "censor_values": [0]}, "model": "x",
  "fit": {"estimates": [0.5], "covariance": [0.01]}, "concordance": {"type": "uno", "se": true, "seed": 7},
  "roc_options": {"method": "ipcw", "times": [3], "auc_table": true}})");

    // A store asked of a fit given without its covariance, in a run that
    // fails (the time limit lies below every event time).
    put("nostore.json", R"({"procedure": "VELTA", "data": "noev.csv",
  "response": {"time": "t", "censor": "c", "censor_values": [1]}, "model": "x", "fit": {"estimates": [0.5]},
  "concordance": {"type": "uno"}, "roc_options": {"time_limit": 0.5}, "store": "fits.nostore",
  "libraries": {"fits": "slib"}})");

    struct Case {
        const char *name;
        std::string job, csv;                 // by.csv's text when csv is given
        int status;
        std::string first;                    // the first line on standard error
        std::vector<std::string> err, out, log, nolog;
        std::vector<std::string> files, nofiles;
    } cases[] = {
        {"fifo store", "fifo.json", "", 1,
         "ERROR: Host status 0x8001F8A2 (class 0x1F800, code 0xA2). ./lib/lungfit.kvstore: a FIFO, not a store file",
         {},
         {"Number of Observations Used    213"},
         {"exit status: 1\n", "a FIFO, not a store file"},
         {},
         {"Concordance.csv", "run.log"},
         {}},
        {"BY: a group of one record", byjob(R"({"type": "harrell"})"),
         "g,t,c,x\n" + group(1, kGroup) + group(2, {{3, 1, 0.5}}) + group(3, kGroup), 1,
         "ERROR: Fewer than two usable observations, or a total frequency below two: the predictions cannot be evaluated.",
         {"kovalder-run: BY group 2 of 3 (g=2) gave no tables: Fewer than two usable observations, or a total "
          "frequency below two: the predictions cannot be evaluated.\n",
          "kovalder-run: the run failed in part (1 of 3 BY groups gave no tables: g=2)\n"},
         {" g=1 ", " g=3 "},
         {"exit status: 1\n", "result: the run failed in part (1 of 3 BY groups gave no tables: g=2); the files below were written\n",
          "BY groups (2 of 3 gave tables):\n  1 g=1: tables\n  2 g=2: no tables: Fewer than two usable observations, "
          "or a total frequency below two: the predictions cannot be evaluated.\n    ERROR: Fewer than two usable "
          "observations, or a total frequency below two: the predictions cannot be evaluated.\n    ERROR: The "
          "evaluation of the predictions was stopped; no further results are produced for this data.\n  3 g=3: tables\n"},
         {},
         {"Concordance.csv"},
         {}},
        // A group without events: said as the data pass finds it, whatever is asked.
        {"BY: Uno in a group without events", byjob(R"({"type": "uno"}, "roc_options": {"time_limit": 20})"),
         "g,t,c,x\n" + group(1, kGroup) + group(2, {{1, 0, 0.5}, {2, 0, 0.1}, {3, 0, 0.9}}) + group(3, kGroup), 1,
         "ERROR: No observation used has an event: no concordance, AUC or ROC curve can be formed.",
         {"kovalder-run: BY group 2 of 3 (g=2) gave no tables: No observation used has an event: no concordance, AUC "
          "or ROC curve can be formed.\n",
          "kovalder-run: the run failed in part (1 of 3 BY groups gave no tables: g=2)\n"},
         // Its records are not among those the tables use.
         {" g=1 ", " g=3 ", "Uno's Concordance", "Number of Observations Read    19\n",
          "Number of Observations Used    16\nNumber of Events               12\nNumber of Censored             4\n"
          "Observations not used:\n  in a BY group not evaluated  3\n"},
         {"BY groups (2 of 3 gave tables):\n  1 g=1: tables\n  2 g=2: no tables: No observation used has an event: no "
          "concordance, AUC or ROC curve can be formed.\n    ERROR: No observation used has an event: no concordance, "
          "AUC or ROC curve can be formed.\n"
          "    ERROR: The evaluation of the predictions was stopped; no further results are produced for this data.\n"
          "  3 g=3: tables\n"},
         {},
         {"Concordance.csv"},
         {}},
        {"BY: Harrell's standard error in a group without events", byjob(R"({"type": "harrell", "se": true})"),
         "g,t,c,x\n" + group(1, kGroup) + group(2, {{1, 0, 0.5}, {2, 0, 0.1}, {3, 0, 0.9}, {4, 0, 0.2}}) + group(3, kGroup), 1,
         "ERROR: No observation used has an event: no concordance, AUC or ROC curve can be formed.",
         {"kovalder-run: BY group 2 of 3 (g=2) gave no tables: No observation used has an event: no concordance, AUC "
          "or ROC curve can be formed.\n",
          "kovalder-run: the run failed in part (1 of 3 BY groups gave no tables: g=2)\n"},
         {" g=1 ", " g=3 ", "Harrell's Concordance"},
         {"exit status: 1\n", "  2 g=2: no tables: No observation used has an event"},
         {"variance estimate is not positive"},
         {"Concordance.csv"},
         {}},
        // Fitted per group: a group whose fit cannot be made is said, and the
        // other groups are fitted and give their tables.
        {"BY: a group's fit has no event", byfit(R"({"type": "harrell"})"),
         "g,t,c,x\n" + group(1, kGroup) + group(2, {{1, 0, 0.5}, {2, 0, 0.1}, {3, 0, 0.9}}) + group(3, kGroup), 1,
         "kovalder-run: BY group 2 of 3 (g=2) gave no tables: fit: no record has an event: there is nothing to fit",
         {"kovalder-run: the run failed in part (1 of 3 BY groups gave no tables: g=2)\n"},
         // The summary counts the records the tables use: not those of the group passed over.
         {" g=1 ", " g=3 ", "Harrell's Concordance", "Number of Observations Read    19\n",
          "Number of Observations Used    16\nNumber of Events               12\nNumber of Censored             4\n"
          "Observations not used:\n  in a BY group not evaluated  3\n"},
         {"exit status: 1\n", "BY groups (2 of 3 gave tables):\n  1 g=1: tables\n  2 g=2: no tables: fit: no record "
          "has an event: there is nothing to fit\n  3 g=3: tables\n"},
         {},
         {"Concordance.csv", "fit_estimates.csv"},
         {}},
        {"BY: a group's fit separates", byfit(R"({"type": "harrell"})"),
         "g,t,c,x\n" + group(1, kGroup) + group(2, {{1, 1, 3}, {2, 1, 2}, {3, 1, 1}, {4, 0, 0}}) + group(3, kGroup), 1,
         "kovalder-run: BY group 2 of 3 (g=2) gave no tables: fit: the estimate of x is still moving: does x separate "
         "events from censored records?",
         {"kovalder-run: the run failed in part (1 of 3 BY groups gave no tables: g=2)\n"},
         {" g=1 ", " g=3 "},
         {"3 g=3: tables\n"},
         {},
         {"Concordance.csv"},
         {}},
        {"BY: the first group's fit has no usable record", byfit(R"({"type": "harrell"})"),
         "g,t,c,x\n1,,1,0.5\n1,,0,0.2\n" + group(2, kGroup) + group(3, kGroup), 1,
         "kovalder-run: BY group 1 of 3 (g=1) gave no tables: fit: no usable record (2 records: the time is missing in 2)",
         {"kovalder-run: the run failed in part (1 of 3 BY groups gave no tables: g=1)\n"},
         {" g=2 ", " g=3 "},
         {"BY groups (2 of 3 gave tables):\n  1 g=1: no tables: fit: no usable record"},
         {},
         {"Concordance.csv"},
         {}},
        {"BY: a group without a usable record", byjob(R"({"type": "harrell"})"),
         "g,t,c,x\n" + group(1, kGroup) + "2,1,1,\n2,2,0,\n" + group(3, kGroup), 1,
         "kovalder-run: BY group 2 of 3 (g=2) gave no tables: model: no record is usable (2 records: \"x\" is missing in 2)",
         {"kovalder-run: the run failed in part (1 of 3 BY groups gave no tables: g=2)\n"},
         {" g=1 ", " g=3 "},
         {},
         {"cannot be levelized"},
         {"Concordance.csv"},
         {}},
        {"BY: tau below the group's first event", byjob(R"({"type": "uno"}, "roc_options": {"time_limit": 5})"),
         "g,t,c,x\n" + group(1, {{9, 1, 0.5}, {10, 1, 0.1}, {11, 0, 0.9}}) + group(2, kGroup) + group(3, kGroup), 1,
         "WARNING: The smallest event time is not below the time limit; Uno's concordance is not computed.",
         {"kovalder-run: BY group 1 of 3 (g=1) gave no tables: The smallest event time is not below the time limit; "
          "Uno's concordance is not computed.\n",
          "kovalder-run: the run failed in part (1 of 3 BY groups gave no tables: g=1)\n"},
         {" g=2 ", " g=3 "},
         {"BY groups (2 of 3 gave tables):\n  1 g=1: no tables: The smallest event time is not below the time limit; "
          "Uno's concordance is not computed.\n"},
         {},
         {"Concordance.csv"},
         {}},
        {"BY: a store is not written after a failed group",
         byjob(R"({"type": "harrell"})", R"(, "store": "fits.byfit", "libraries": {"fits": "blib"})"),
         "g,t,c,x\n" + group(1, kGroup) + group(2, {{3, 1, 0.5}}) + group(3, kGroup), 1,
         "ERROR: Fewer than two usable observations, or a total frequency below two: the predictions cannot be evaluated.",
         {"kovalder-run: store fits.byfit: not written, since BY group 2 (g=2) failed\n"},
         {" g=3 "},
         {"3 g=3: tables\n"},
         {"byfit.kvstore"},
         {"Concordance.csv"},
         {}},
        {"a frequency above 2^31 - 1", "big.json", "", 0,
         "WARNING: 1 observations were not used because their time or censoring value is missing or out of range, or "
         "their frequency is too large (the summary's \"Observations not used\" gives the count of each reason).",
         {},
         {"Number of Observations Read    9\n", "Number of Observations Used    8\n",
          "Sum of Frequencies Used        12\n", "Number of Events               10\n",
          "Number of Censored             2\n", "Observations not used:\n  frequency above 2147483647   1\n"},
         {"exit status: 0\n"},
         {},
         {"Concordance.csv"},
         {}},
        {"no event at all", "noev.json", "", 1,
         "kovalder-run: the run failed: No observation used has an event: \"c\" takes a censor value "
         "(response.censor_values: 0) in all 5, so no concordance, AUC or ROC curve can be formed.",
         {},
         {"Number of Events               0\n"},
         {"exit status: 1\n",
          "result: the run failed: No observation used has an event: \"c\" takes a censor value (response.censor_values: 0) "
          "in all 5, so no concordance, AUC or ROC curve can be formed.\nmessages:\n  ERROR: No observation used has an "
          "event: \"c\" takes a censor value (response.censor_values: 0) in all 5, so no concordance, AUC or ROC curve "
          "can be formed.\nfiles written by this run:\n  run.log\n"},
         {"influence", "after the last event"},
         {"run.log"},
         {"Concordance.csv", "AUC.csv"}},
        // No group can be fitted: the job is refused (exit 2), and the one
        // line says every group's reason, not group 1's alone.
        {"BY: no group's fit can be made", byfit(R"({"type": "harrell"})"),
         "g,t,c,x\n" + group(1, {{1, 0, 0.5}, {2, 0, 0.1}, {3, 0, 0.9}}) + group(2, {{1, 1, 3}, {2, 1, 2}, {3, 1, 1}, {4, 0, 0}}),
         2,
         "kovalder-run: by12.json: by: no BY group can be fitted (2 groups): by group 1 (g=1): fit: no record has an "
         "event: there is nothing to fit; by group 2 (g=2): fit: the estimate of x is still moving: does x separate "
         "events from censored records?",
         {},
         {},
         {},
         {},
         {},
         {"Concordance.csv"}},
        // A run that fails writes no store, and says so (not that it wrote one).
        {"a store is not written when the run fails", "nostore.json", "", 1,
         "WARNING: The smallest event time is not below the time limit; Uno's concordance is not computed.",
         {"kovalder-run: store fits.nostore: not written, since the run failed\n"},
         {},
         {"exit status: 1\n"},
         {"the store is written", "nostore.kvstore"},
         {"run.log"},
         {}},
        {"BY: a store is not written when every group fails",
         byjob(R"({"type": "harrell"})", R"(, "store": "fits.byall", "libraries": {"fits": "blib"})"),
         "g,t,c,x\n" + group(1, {{3, 1, 0.5}}) + group(2, {{4, 1, 0.2}}), 1,
         "ERROR: Fewer than two usable observations, or a total frequency below two: the predictions cannot be evaluated.",
         {"kovalder-run: store fits.byall: not written, since BY group 1 (g=1) failed\n"},
         {},
         {"exit status: 1\n"},
         {"byall.kvstore"},
         {},
         {}},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string job = c.job;
        if (!c.csv.empty()) {
            put("by.csv", c.csv);
            job = "by" + std::to_string(k) + ".json";
            put(job, c.job);
        }
        const std::string out = "out" + std::to_string(k++);
        Result r = run(job, out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_LT(r.seconds, 10.0) << "the run ends promptly";
        EXPECT_EQ(r.firsterr(), c.first) << r.err;
        for (const std::string &e : c.err) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
        for (const std::string &o : c.out) EXPECT_NE(r.out.find(o), std::string::npos) << o << "\n" << r.out;
        const std::string log = kv::slurp(dir / out / "run.log");
        for (const std::string &l : c.log) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
        for (const std::string &l : c.nolog) {
            EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
            EXPECT_EQ(r.err.find(l), std::string::npos) << l << "\n" << r.err;
        }
        for (const std::string &f : c.files) EXPECT_TRUE(fs::exists(dir / out / f)) << f;
        for (const std::string &f : c.nofiles) EXPECT_FALSE(fs::exists(dir / out / f)) << f;
    }
    // A group's tables are those of its data run alone: the groups beside
    // the one whose fit failed are fitted and evaluated on their own.
    {
        std::string alone = "g,t,c,x\n" + group(1, kGroup);
        put("by.csv", alone);
        put("alone.json", byfit(R"({"type": "harrell"})"));
        ASSERT_EQ(run("alone.json", "alone").status, 0);
        const std::string one = kv::slurp(dir / "alone/Concordance.csv"), by = kv::slurp(dir / "out4/Concordance.csv");
        // (a job of one BY group: its rows are led by g = 1 too)
        std::string row = one.substr(one.find('\n') + 1);
        row = row.substr(row.find(',') + 1);
        ASSERT_FALSE(row.empty()) << one;
        EXPECT_NE(by.find("\n1," + row), std::string::npos) << "group 1 alone:\n" << one << "the BY run:\n" << by;
        EXPECT_NE(by.find("\n3," + row), std::string::npos) << by;
        EXPECT_EQ(by.find("\n2,"), std::string::npos) << by;
    }
    // The BY stores: not in their library either, nor the one of the run that failed.
    EXPECT_FALSE(fs::exists(dir / "blib/byfit.kvstore"));
    EXPECT_FALSE(fs::exists(dir / "blib/byall.kvstore"));
    EXPECT_FALSE(fs::exists(dir / "slib/nostore.kvstore"));
    // No event: one line says so, and nothing else is said.
    const Result again = run("noev.json", "again");
    EXPECT_EQ(again.err.find('\n') + 1, again.err.size()) << again.err;
    // The dropped frequency: the tables are those of the data without its record.
    Result small = run("small.json", "small");
    ASSERT_EQ(small.status, 0) << small.err;
    EXPECT_EQ(kv::slurp(dir / "out10/Concordance.csv"), kv::slurp(dir / "small/Concordance.csv"));
}

// ------------------------------------------------------------------ the module's verdict
// The subset design's build forced to fail (the design builder answers 3):
// onbindsub sets step code 1012 and sends no ERROR; the run ends 0 with the
// subset left out, and the verdict kovalder-run takes its exit status from
// says the run failed.
int failing_moddef(ModelDesign *, void *, int, int, RqStmt *, int, int, int) { return 3; }

TEST(DriveVerdict, AStepCodeWithoutAnErrorFailsTheRun)
{
    kv::handshake();
    const std::string csv = std::string(KV_SOURCE_DIR) + "/examples/first.csv";
    const std::string job = R"({"procedure": "VELTA", "data": ")" + csv + R"(",
  "response": {"time": "t", "censor": "status", "censor_values": [0]}, "model": "age score",
  "fit": {"estimates": [-0.1194, 1.985], "covariance": [0.0152, -0.158, 1.945]},
  "roc": [{"covariates": ["score"], "label": "Score only", "fit": {"estimates": [0.806], "covariance": [0.292]}}],
  "concordance": {"type": "harrell"}})";
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "as built");
        kv::hostreset();
        sh::out_reset();
        zsrccalls = zsrccalls_default;
        if (force) zsrccalls.moddef = failing_moddef;
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(job, ".", &d, &err)) << err;
        d.dj.outdir.clear();
        ASSERT_EQ(sh::drive_prepare(&d, zmodinit), 0);
        EXPECT_EQ(sh::drive_run(&d), 0);
        zsrccalls = zsrccalls_default;
        bool error = false;
        for (const sh::Msg &m : sh::host().msgs) error = error || m.sev == sh::SEV_ERRORMSG;
        EXPECT_FALSE(error);
        EXPECT_EQ(d.steps, force ? std::vector<int>{1012} : std::vector<int>{});
        EXPECT_EQ(sh::drive_verdict(d), force ? "the module set step code 1012, an error" : "");
        const bool evaluated = std::find(d.evaluated.begin(), d.evaluated.end(), "Score only") != d.evaluated.end();
        EXPECT_EQ(evaluated, !force);
    }
    // A worst severity of an error without a step code is a failure too.
    sh::Drive d;
    d.severity = 1012;
    EXPECT_EQ(sh::drive_verdict(d), "the module's worst severity is 1012, an error");
    d.severity = 4;
    EXPECT_EQ(sh::drive_verdict(d), "");
}

}  // namespace
