// kovalder-run on small files made here: the conventions stated under the
// ROC tables and in --help, each shown on a data set worked by hand (the
// sign of an AUC difference, what a ROC cutoff means, the linear predictor
// as it is, the NNE windows with and without span_round); the integrated
// AUC's note on event times left out; a fitted model without design
// columns named in a warning.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

using kvcli::exe;

struct Result {
    int status = -1;
    std::string out, err;
    std::string firsterr() const { return err.substr(0, err.find('\n')); }
};

class CliConv : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        if (!fs::exists(exe())) GTEST_SKIP() << "kovalder-run is not built";
        dir = kv::tmpdir() / ("cliconv-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void put(const std::string &name, const std::string &text) const { std::ofstream(dir / name, std::ios::binary) << text; }
    // Runs kovalder-run JOB --out OUT in the test's folder.
    Result run(const std::string &job, const std::string &out) const
    {
        const fs::path o = dir / "stdout.txt", e = dir / "stderr.txt";
        std::string cmd = "cd '" + dir.string() + "' && '" + exe().string() + "' " + job + " --out " + out + " >'" +
                          o.string() + "' 2>'" + e.string() + "' </dev/null";
        int st = std::system(cmd.c_str());
        Result r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = kv::slurp(o);
        r.err = kv::slurp(e);
        return r;
    }
    // The data rows of OUT/NAME.csv, each split at commas.
    std::vector<std::vector<std::string>> csv(const std::string &out, const std::string &name) const
    {
        std::vector<std::vector<std::string>> rows;
        std::ifstream in(dir / out / (name + ".csv"));
        std::string line;
        for (bool head = true; std::getline(in, line); head = false) {
            if (head) continue;
            std::vector<std::string> f;
            size_t a = 0;
            for (size_t b; (b = line.find(',', a)) != std::string::npos; a = b + 1) f.push_back(line.substr(a, b - a));
            f.push_back(line.substr(a));
            rows.push_back(f);
        }
        return rows;
    }
};

const char *kResp = R"("response": {"time": "t", "censor": "s", "censor_values": [0]})";

// Four events at 1..4, a = 4 3 2 1 and b = 2 1 3 4. At t = 1 the case is
// the first record, the controls the other three (equal weights): AUC(a) =
// 3/3 = 1, AUC(b) = 1/3 (only 1 below 2). The "AUCDiff" row "a - b" is
// AUC(a) - AUC(b) = 2/3; "b - a" never appears.
TEST_F(CliConv, AucDifferenceIsFirstMinusSecond)
{
    put("d.csv", "t,s,a,b\n1,1,4,2\n2,1,3,1\n3,1,2,3\n4,1,1,4\n");
    put("d.json", std::string(R"({"procedure": "VELTA", "data": "d.csv", )") + kResp + R"(, "model": "a",
  "fit": {"estimates": [1], "no_main": true}, "roc": [{"var": "a", "label": "a"}, {"var": "b", "label": "b"}],
  "roc_options": {"method": "ipcw", "times": [1], "aucdiff_table": true, "seed": 5}})");
    Result r = run("d.json", "d");
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = csv("d", "AUCDiff");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(std::stod(rows[0][0]), 2.0 / 3.0, 1e-15);
    EXPECT_EQ(rows[0][3], "a - b");
    EXPECT_NE(r.out.find("Note: a row \"A - B\" is AUC(t) of A minus AUC(t) of B, A the source with the smaller "
                         "SourceID (riskRegression's Score reports model minus reference).\n"),
              std::string::npos)
        << r.out;
}

// Records (t, s, x): (1, 1, 3), (2, 1, 1), (3, 0, 2), (4, 1, 0), the fitted
// model x with estimate 2: its predictor is 2x = 6, 2, 4, 0 as it is (the
// mean 3 not taken off: centred cutoffs would be 3, -1, 1, -3). At t = 1 the
// case has 6, the controls 2, 4, 0 (equal weights). A cutoff v counts a
// predictor > v as positive: v = 0: TP 1, FN 2/3 (2 and 4 above 0); v = 2:
// TP 1, FN 1/3; v = 4: TP 1, FN 0; v = 6: TP 0, FN 0 (with >= v the point
// of v = 0 would have FN 1).
TEST_F(CliConv, RocCutoffIsGreaterThanOnTheLinearPredictorAsItIs)
{
    put("c.csv", "t,s,x\n1,1,3\n2,1,1\n3,0,2\n4,1,0\n");
    put("c.json", std::string(R"({"procedure": "VELTA", "data": "c.csv", )") + kResp + R"(, "model": "x",
  "fit": {"estimates": [2]}, "roc_options": {"method": "ipcw", "times": [1], "curves": true, "label": "M"}})");
    Result r = run("c.json", "c");
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = csv("c", "ROCCurve");   // Source, ID, Cutoff, FN1, TP1, At1
    const double want[4][3] = {{0, 2.0 / 3, 1}, {2, 1.0 / 3, 1}, {4, 0, 1}, {6, 0, 0}};
    ASSERT_EQ(rows.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(rows[k].size(), 6u);
        EXPECT_EQ(std::stod(rows[k][2]), want[k][0]);
        EXPECT_NEAR(std::stod(rows[k][3]), want[k][1], 1e-15);
        EXPECT_EQ(std::stod(rows[k][4]), want[k][2]);
    }
    EXPECT_NE(r.out.find("Note: the point of a cutoff v counts a predictor greater than v as positive: TP is the "
                         "share of cases above v (the sensitivity), FN the share of controls above v (the "
                         "false-positive fraction, 1 - specificity; not false negatives). A fitted model's cutoffs "
                         "are its linear predictor x'b, not centred.\n"),
              std::string::npos)
        << r.out;
}

// NNE at t = 2.5 with span 0.25 on four records of frequency 1 (G = 1 with
// and without span_round): x = x1, 2, 3, 4 with times 4, 3, 1, 2, all events.
// The upper end of a value's window is the next value (the last value's is
// itself). Each window's Kaplan-Meier survival at 2.5, then the area of
// sens = (A - B) / (1 - Smix), specificity = 1 - B / Smix over the values
// (A, B the weight and the survival-weighted weight above the value):
//   symmetric, x1 = 1: windows {1,2} {1,2,3} {2,3,4} {4} (below 2 the value
//     1 at distance 1 = the upper distance is kept; below 3 the value 1 at 2
//     is not), survivals 1, 2/3, 1/3, 0, Smix 1/2: area 1/2 + 11/36 + 1/9
//     = 11/12;
//   span_round: windows {1,2} {2,3} {3,4} {4}, survivals 1, 1/2, 0, 0, Smix
//     3/8: area 2/3 + 3/10 = 29/30;
//   x1 = 1 - 5e-6: below 2 the distance 1.000005 is within 1.00001 times 1,
//     so the windows and the area stay 11/12 (an exact comparison would drop
//     it and give the next case's value);
//   x1 = 1 - 2e-5: the distance 1.00002 drops it: {2,3}, survival 1/2, Smix
//     11/24: area 6/11 + 69/286 + 32/286 = 257/286; with span_round 29/30.
TEST_F(CliConv, NneWindowsSymmetricAndOneSided)
{
    struct Case { const char *x1; bool round; double auc; };
    const Case cases[] = {
        {"1", false, 11.0 / 12}, {"1", true, 29.0 / 30}, {"0.999995", false, 11.0 / 12},
        {"0.99998", false, 257.0 / 286}, {"0.99998", true, 29.0 / 30},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case &c = cases[i];
        put("n.csv", std::string("t,s,x\n4,1,") + c.x1 + "\n3,1,2\n1,1,3\n2,1,4\n");
        put("n.json", std::string(R"({"procedure": "VELTA", "data": "n.csv", )") + kResp + R"(, "model": "x",
  "fit": {"estimates": [1], "no_main": true}, "roc": [{"var": "x", "label": "x"}],
  "roc_options": {"method": "nne", "span": 0.25, "span_round": )" + (c.round ? "true" : "false") +
                           R"(, "times": [2.5], "auc_table": true}})");
        std::string out = "n";
        out += char('0' + i);
        Result r = run("n.json", out);
        ASSERT_EQ(r.status, 0) << r.err;
        auto rows = csv(out, "AUC");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_NEAR(std::stod(rows[0][0]), c.auc, 1e-15);
        const std::string note =
            c.round ? "Note: NNE windows (span 0.25) are one-sided (span_round): each value and the larger values "
                      "up to the G-th record above it, G = floor(span x n); none below it.\n"
                    : "Note: NNE windows (span 0.25) are symmetric: each value, the larger values up to the G-th "
                      "record above it (G = span x n rounded), and the smaller values up to 1.00001 times that "
                      "distance below it.\n";
        EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
    }
}

// --help states each convention beside its field.
TEST_F(CliConv, HelpStatesTheConventions)
{
    Result h = run("--help", "x");
    ASSERT_EQ(h.status, 0);
    std::string flat;   // the help is wrapped: words joined by single blanks
    for (size_t i = 0; i < h.out.size(); ++i) {
        const char ch = h.out[i] == '\n' ? ' ' : h.out[i];
        if (ch == ' ' && !flat.empty() && flat.back() == ' ') continue;
        flat += ch;
    }
    for (const char *s : {"a row \"A - B\" is AUC(A) - AUC(B), A the source with the smaller SourceID",
                          "riskRegression's Score reports model minus reference",
                          "The point of a cutoff v counts a predictor greater than v as positive",
                          "a fitted model's cutoffs are its linear predictor x'b, not centred",
                          "not centred (R's predict(type = \"lp\") is)",
                          "the smaller values up to 1.00001 times that distance below it",
                          "true takes G = floor(span x n) and makes the window one-sided",
                          "survivalROC's window = \"asymmetric\"",
                          "a missing AUC(t) (as at a last event time without controls) is left out with its mass"})
        EXPECT_NE(flat.find(s), std::string::npos) << s;
}

// Four events at 1..4 with x = 4, 3, 2, 1: the IAUC is 1 (AUC(t) = 1 at 1, 2,
// 3; missing at 4, without controls, and left out with its mass 1/4), and
// the NOTE says what was left out.
TEST_F(CliConv, IaucLeavesOutAMissingLastTimeAndSaysSo)
{
    put("i.csv", "t,s,x\n1,1,4\n2,1,3\n3,1,2\n4,1,1\n");
    put("i.json", std::string(R"({"procedure": "VELTA", "data": "i.csv", )") + kResp + R"(, "model": "x",
  "fit": {"estimates": [1], "no_main": true}, "roc": [{"var": "x", "label": "x"}],
  "roc_options": {"method": "ipcw", "iauc_table": true}})");
    Result r = run("i.json", "i");
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = csv("i", "IAUC");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::stod(rows[0][0]), 1.0);
    const std::string note = "NOTE: The integrated AUC of x leaves out 1 event time(s) whose AUC(t) is missing, of "
                             "Kaplan-Meier mass 0.25: it is the mean AUC(t) over the other event times.";
    EXPECT_NE(r.out.find(note + "\n"), std::string::npos) << r.out;
    EXPECT_NE(kv::slurp(dir / "i" / "run.log").find("  " + note + "\n"), std::string::npos);
}

// A fitted model whose only effect is a CLASS variable with one level has
// no design column: it is no source, and a warning names it (the label when
// given, else "Model"), on standard error first and in run.log; the tables
// hold the other sources.
TEST_F(CliConv, AFittedModelWithoutColumnsIsNamed)
{
    put("g.csv", "t,s,g,x\n1,1,a,3\n2,1,a,1\n3,0,a,2\n4,1,a,0\n");
    for (const bool label : {false, true}) {
        SCOPED_TRACE(label);
        put("g.json", std::string(R"({"procedure": "VELTA", "data": "g.csv", )") + kResp + R"(, "model": "g",
  "class": [{"var": "g"}], "fit": {"estimates": []}, "roc": [{"var": "x", "label": "x"}],
  "concordance": {"type": "harrell"})" + (label ? R"(, "roc_options": {"label": "Cox g"}})" : "}"));
        const std::string out = label ? "gl" : "g";
        Result r = run("g.json", out);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string w = std::string("WARNING: The fitted model ") + (label ? "Cox g" : "Model") +
                              " has no design column (its effects are constant, such as a CLASS variable with one "
                              "level); it is excluded.";
        EXPECT_EQ(r.firsterr(), w) << r.err;
        auto rows = csv(out, "Concordance");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].back(), "x");
        EXPECT_NE(kv::slurp(dir / out / "run.log").find("  " + w + "\n"), std::string::npos);
    }
}

}  // namespace
