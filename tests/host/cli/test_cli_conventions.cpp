// kovalder-run on small files made here: the conventions stated under the
// ROC tables and in --help, each shown on a data set worked by hand (the
// sign of an AUC difference, what a ROC cutoff means, the linear predictor
// as it is, the NNE windows with and without span_round); the integrated
// AUC's note on event times left out; a fitted model without design
// columns named in a warning. Then (Conv) the conventions kovalder-run
// states where its numbers differ from R's, each shown through kovalder-run
// on a small data set with the value worked out by hand (or the peer's own
// value), and the resampling seed: taken from the clock, published and said
// only for a request that resamples.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

using kvcli::exe;
using kvcli::quote;
using kvcli::Result;

class CliConv : public kvcli::Folder {
protected:
    CliConv() : Folder("cliconv-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}
    // Runs kovalder-run JOB --out OUT in the test's folder.
    Result run(const std::string &job, const std::string &out) const { return kvcli::run(dir, job + " --out " + out, out); }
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

// ------------------------------------------------------------------ the conventions where R differs

class Conv : public kvcli::Folder {
protected:
    Conv() : Folder("conv") {}
    void TearDown() override { fs::remove_all(dir); }
    // Runs the job text (written as NAME.json) with its output in NAME/.
    Result run(const std::string &name, const std::string &job) const
    {
        put(name + ".json", job);
        return kvcli::run(dir, quote(name + ".json") + " --out " + quote(name), name);
    }
    // Column col of the data rows of a CSV table of run name.
    std::vector<std::string> column(const std::string &name, const std::string &table, const std::string &col) const
    {
        std::ifstream in(dir / name / (table + ".csv"));
        std::string line;
        std::vector<std::string> out;
        if (!std::getline(in, line)) return out;
        auto split = [](const std::string &l) {
            std::vector<std::string> v;
            std::string f;
            std::istringstream s(l);
            while (std::getline(s, f, ',')) {
                if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
                v.push_back(f);
            }
            return v;
        };
        std::vector<std::string> head = split(line);
        size_t k = 0;
        while (k < head.size() && head[k] != col) ++k;
        while (std::getline(in, line)) {
            std::vector<std::string> v = split(line);
            out.push_back(k < v.size() ? v[k] : "");
        }
        return out;
    }
};

// The run name PREFIX<k> (a folder of the scratch directory).
std::string runname(const char *prefix, int k)
{
    char b[32];
    std::snprintf(b, sizeof b, "%s%d", prefix, k);
    return b;
}

double num(const std::string &s) { return s.empty() || s == "." ? NAN : std::stod(s); }

std::string velta(const std::string &csv, const std::string &conc, const std::string &roc = "",
                  const std::string &more = "")
{
    return R"({"procedure": "VELTA", "data": ")" + csv + R"(", "response": {"time": "t", "censor": "c",
  "censor_values": [0]}, "model": "x", "fit": {"estimates": [1], "no_main": true},
  "roc": [{"var": "x", "label": "x"}])" + roc + R"(, "concordance": )" + conc + more + "}";
}

// ------------------------------------------------------------------ Uno's and Harrell's conventions

// Times 1 (event, x 1), 1 (censored, x 2), 2 (event, x 0), 3 (censored, x 3).
// Harrell: the pairs (1e, 1c) discordant (an event and a censoring at one
// time pair, the censored record counted as later), (1e, 2e) concordant,
// (1e, 3c) and (2e, 3c) discordant: C = 1/4.
// Uno: (1e, 1c) does not pair; the censoring survival after time 1 keeps the
// event of time 1 in its risk set, G = 1 - 1/4 = 3/4, so (2e, 3c) weighs
// 16/9: C = 1 / (1 + 1 + 16/9) = 9/34. With tau = 2 (strict: earlier times
// below 2) only (1e, 2e) and (1e, 3c) count: C = 1/2.
// survival's n/G2 pairs (1e, 1c) and takes the death of time 1 out of the
// censoring risk set: the same data with the censoring of time 1 moved just
// after it give (1e, 1c') discordant, G(2-) = 1 - 1/3 = 2/3, (2e, 3c) 9/4:
// C = 1 / (1 + 1 + 1 + 9/4) = 4/21, its number; and its ymax = 2 keeps the
// event at 2, which the time limit 2.5 does here.
// "Tied in Time" counts the pairs of two events at one time: the records
// 5 (event, frequency 3) and 5 (event) give 3 + 3 = 6 pairs (3 among the
// copies of the first, 3 across), none of them in the estimate.
TEST_F(Conv, ConcordancePairsTiesAndTimeLimitAsStated)
{
    put("a.csv", "t,c,x\n1,1,1\n1,0,2\n2,1,0\n3,0,3\n");
    put("shift.csv", "t,c,x\n1,1,1\n1.000001,0,2\n2,1,0\n3,0,3\n");
    put("tied.csv", "t,c,x,f\n1,1,1,1\n1,0,2,1\n2,1,0,1\n3,0,3,1\n5,1,4,3\n5,1,6,1\n");
    struct Case {
        std::string what, csv, conc;
        double want, ntiest;
    } cases[] = {
        {"Harrell pairs the event and the censoring of one time", "a.csv", R"({"type": "harrell"})", 0.25, NAN},
        {"Uno does not; G keeps the deaths of a time", "a.csv", R"({"type": "uno"})", 9.0 / 34.0, NAN},
        {"Uno's tau is strict", "a.csv", R"({"type": "uno"}, "roc_options": {"time_limit": 2})", 0.5, NAN},
        {"survival's number: the censoring moved after the death", "shift.csv",
         R"({"type": "uno"}, "roc_options": {"time_limit": 2.5})", 4.0 / 21.0, NAN},
        {"Tied in Time: pairs of two events at one time", "tied.csv", R"({"type": "harrell"}, "freq": "f")", NAN, 6},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = runname("c", k++);
        Result r = run(name, velta(c.csv, c.conc));
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        std::vector<std::string> est = column(name, "Concordance", "Estimate");
        ASSERT_EQ(est.size(), 1u) << r.out;
        if (!std::isnan(c.want)) {
            EXPECT_NEAR(num(est[0]), c.want, 1e-12) << r.out;
        }
        if (!std::isnan(c.ntiest)) {
            EXPECT_EQ(num(column(name, "Concordance", "NTiesT")[0]), c.ntiest) << r.out;
            // Harrell's C leaves them out: (1e,1c) d, (1e,2e) c, (1e,3c) d,
            // (2e,3c) d, and the four records at 5 after 1, 2 and 3: by x,
            // 1 < 4, 6: (1e,5) d x4 copies; 0 < 4, 6: (2e,5) d x4; the
            // censored 3 is never earlier. C = 1 / (4 + 8) = 1/12.
            EXPECT_NEAR(num(est[0]), 1.0 / 12.0, 1e-12) << r.out;
        }
    }
    // The table's note says what "Tied in Time" counts.
    Result r = run("note", velta("a.csv", R"({"type": "harrell"})"));
    EXPECT_NE(r.out.find("Note: \"Tied in Time\" counts the pairs of two events at one time, which are not usable "
                         "pairs and are not in the estimate."),
              std::string::npos)
        << r.out;
}

// The peer's own values on fixture10: Uno's C at tau 5 and 7.5 is the
// reference C; survival's concordance(timewt = "n/G2", ymax) on the same
// data is reproduced by moving each censored time that equals an event time
// just after it and giving a time limit just above ymax.
TEST_F(Conv, SurvivalsNG2NumberIsReproducedAsTheReadmeSays)
{
    std::ifstream in(std::string(KV_REFDIR) + "/fixture10.csv");
    std::string line, plain = "t,c,f,x\n", moved = "t,c,f,x\n";
    std::getline(in, line);
    std::vector<std::vector<double>> recs;
    while (std::getline(in, line)) {
        std::vector<double> v;
        std::istringstream s(line);
        std::string f;
        while (std::getline(s, f, ',')) v.push_back(std::stod(f));
        recs.push_back(v);
    }
    auto evtime = [&](double t) {
        for (auto &v : recs)
            if (v[1] == 1 && v[0] == t) return true;
        return false;
    };
    for (auto &v : recs) {
        char b[128];
        std::snprintf(b, sizeof b, "%.17g,%g,%g,%.17g\n", v[0], v[1], v[2], v[3]);
        plain += b;
        std::snprintf(b, sizeof b, "%.17g,%g,%g,%.17g\n", v[1] == 0 && evtime(v[0]) ? v[0] + 1e-6 : v[0], v[1],
                      v[2], v[3]);
        moved += b;
    }
    put("f10.csv", plain);
    put("f10moved.csv", moved);
    struct Case {
        std::string csv;
        double tau, want;  // want: expected_uno.csv's C, or its C_survival_nG2 (ymax 4 and 7)
    } cases[] = {{"f10.csv", 5, 0.8193905968437721},
                 {"f10.csv", 7.5, 0.7686670549607634},
                 {"f10moved.csv", 4.5, 0.7991281181884233},
                 {"f10moved.csv", 7.5, 0.7507689964976396}};
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.csv + " " + std::to_string(c.tau));
        std::string name = runname("f", k++);
        char lim[64];
        std::snprintf(lim, sizeof lim, R"(, "roc_options": {"time_limit": %g})", c.tau);
        Result r = run(name, velta(c.csv, R"({"type": "uno"})", "", std::string(lim) + R"(, "freq": "f")"));
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        std::vector<std::string> est = column(name, "Concordance", "Estimate");
        ASSERT_EQ(est.size(), 1u);
        EXPECT_NEAR(num(est[0]), c.want, 1e-12);
    }
}

// ------------------------------------------------------------------ standard errors of model sources

// A model source whose standard error leaves out the estimation of its
// coefficients (a generalized-gamma model, a TORVEXA covariate subset: no
// influence rows) is named in the note that a data variable gets; a model
// with influence rows (the Weibull model) is not. The same for the limits
// of AUC(t).
TEST_F(Conv, ModelSourcesWithoutInfluenceAreNamedInTheNote)
{
    const std::string lung = (fs::path(KV_SOURCE_DIR) / "examples/lung/lung.csv").string();
    auto job = [&](const std::string &dist, const std::string &fit, const std::string &roc, const std::string &req) {
        return R"({"procedure": "TORVEXA", "dist": ")" + dist + R"(", "data": ")" + lung + R"(",
  "response": {"time": "time", "censor": "status", "censor_values": [0]}, "model": "age sex",
  "fit": )" + fit + R"(, "roc": [)" + roc + R"(], )" + req + "}";
    };
    const std::string given = R"({"estimates": [6.5, -0.015, 0.4], "covariance": [0.2, -0.003, 0.00005, 0.01, 0, 0.03]})";
    const std::string uno = R"("roc_options": {"label": "M"}, "concordance": {"type": "uno", "se": true, "seed": 3, "replicates": 5})";
    const std::string auc = R"("roc_options": {"label": "M", "method": "ipcw", "times": [180], "auc_table": true,
  "clm": true, "seed": 3, "replicates": 5})";
    const std::string note = "NOTE: The standard error for M takes the predictor as given.";
    const std::string subnote = "NOTE: The standard error for S takes the predictor as given.";
    struct Case {
        std::string what, job;
        bool model, subset;  // the notes expected for M and S
    } cases[] = {
        {"gamma, Uno", job("gamma", given, "", uno), true, false},
        {"gamma, AUC limits", job("gamma", given, "", auc), true, false},
        {"Weibull subset, Uno", job("weibull", R"({"estimate": true})", R"({"covariates": "age", "label": "S"})", uno),
         false, true},
        {"Weibull subset, AUC limits",
         job("weibull", R"({"estimate": true})", R"({"covariates": "age", "label": "S"})", auc), false, true},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(runname("n", k++), c.job);
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(r.out.find(note) != std::string::npos, c.model) << r.out;
        EXPECT_EQ(r.log.find(note) != std::string::npos, c.model) << r.log;
        EXPECT_EQ(r.out.find(subnote) != std::string::npos, c.subset) << r.out;
    }
}

// ------------------------------------------------------------------ the resampling seed

// A seed is taken from the clock, published and said only for a request
// that resamples: Uno's concordance with standard errors, IPCW AUC(t) with
// limits; not Uno's without standard errors, IPCW without limits, nor the
// IAUC (which draws nothing), whatever seed they are given.
TEST_F(Conv, OnlyAResamplingRequestTakesASeedFromTheClock)
{
    put("s.csv", "t,c,x\n1,1,0.5\n2,0,0.25\n3,1,-1\n4,1,2\n5,0,1\n6,1,0.3\n7,1,1.5\n8,0,0.1\n");
    const std::string said = "NOTE: The resampling seed was taken from the clock: ";
    const std::string saids = "NOTE: The resampling seeds were taken from the clock: ";
    struct Case {
        std::string what, conc, roc;
        bool told;
    } cases[] = {
        {"Uno without standard errors", R"({"type": "uno"})", "", false},
        {"Uno with them, seed given", R"({"type": "uno", "se": true, "seed": 9, "replicates": 5})", "", false},
        {"Uno with them", R"({"type": "uno", "se": true, "replicates": 5})", "", true},
        {"IPCW without limits", R"({"type": "harrell"})",
         R"(, "roc_options": {"method": "ipcw", "times": [3], "auc_table": true})", false},
        {"IAUC with a seed", R"({"type": "harrell"})",
         R"(, "roc_options": {"method": "ipcw", "iauc_table": true, "seed": 4})", false},
        {"IPCW with limits", R"({"type": "harrell"})",
         R"(, "roc_options": {"method": "ipcw", "times": [3], "auc_table": true, "clm": true, "replicates": 5})",
         true},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(runname("s", k++), velta("s.csv", c.conc, "", c.roc));
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        bool out = r.out.find(said) != std::string::npos, log = r.log.find(said) != std::string::npos;
        EXPECT_EQ(out, c.told) << r.out;
        EXPECT_EQ(log, c.told) << r.log;
        if (c.told) {  // the run's message lines: the module's note on x, then the seed
            const std::string lines = "messages:\n  NOTE: The standard error for x takes the predictor as given.\n  " + said;
            EXPECT_NE(r.log.find(lines), std::string::npos) << r.log;
        }
    }
    // Two resampling requests: one seed each, in run.log, the symbol the first.
    Result r = run("two", velta("s.csv", R"({"type": "uno", "se": true, "replicates": 5})", "",
                                R"(, "roc_options": {"method": "ipcw", "times": [3], "auc_table": true, "clm": true,
  "replicates": 5})"));
    EXPECT_EQ(r.status, 0) << r.err;
    bool one = r.log.find(said) != std::string::npos, two = r.log.find(saids) != std::string::npos;
    EXPECT_TRUE(one || two) << r.log;
    if (two) {
        EXPECT_NE(r.log.find("(one per resampling request in the order of the tables; the symbol SYSRANDOM holds the "
                             "first)"),
                  std::string::npos)
            << r.log;
    }
}

}  // namespace
