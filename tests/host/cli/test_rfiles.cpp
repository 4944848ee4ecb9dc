// kovalder-run on files written by R (tests/data/r/, made once by make.R
// there with write.csv): dotted column names, NaN, Inf and -Inf, jobs
// without a fit, BY tables read back as one file each, and the default
// names of data-variable sources. One table of cases, each a job run
// through the program, and the README's scoring example run as written.
//
// The eight records of dotted.csv (times 3 5 7 8 9 11 are events, 12 and 15
// censored; every time distinct, so 6 + 5 + 4 + 3 + 2 + 1 + 6 = 27 usable
// pairs: each event with every later record):
//   risk.score 0.9 0.7 0.8 0.4 0.5 0.2 0.3 0.1: of the 27 pairs only
//   (5, 7), (8, 9) and (11, 12) have the later record higher: 24
//   concordant, 3 discordant, C = 24/27 = 8/9.
//   in.subcohort 1 0 1 1 0 1 0 1: concordant 3 + 2 + 2 + 1 = 8 (an
//   event with 1 before a 0), discordant 4 + 2 = 6, tied 4 + 2 + 3 + 2 +
//   1 + 1 = 13; C = (8 + 13/2)/27 = 29/54.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

const fs::path kR = fs::path(KV_DATADIR) / "r";

using kvcli::exe;
using kvcli::quote;

struct Scratch {
    fs::path dir;
    Scratch()
    {
        dir = kv::tmpdir() / "rfiles";
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

using kvcli::Result;
using kvcli::run;

// The cells of a CSV file this host wrote (no quoted fields in these).
std::vector<std::vector<std::string>> cells(const fs::path &p)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(kv::slurp(p));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::string f;
        std::istringstream ls(line);
        while (std::getline(ls, f, ',')) row.push_back(f);
        if (!line.empty() && line.back() == ',') row.push_back("");
        rows.push_back(row);
    }
    return rows;
}

const char *kResp = R"("response": {"time": "time", "censor": "status", "censor_values": [0]})";

std::string job(const std::string &data, const std::string &rest)
{
    return std::string(R"({"procedure": "VELTA", "data": ")") + (kR / data).string() + "\", " + kResp + ", " + rest +
           R"(, "output": "out"})";
}

struct Case {
    const char *name;
    std::string job;
    int status;
    std::vector<std::string> said;  // lines of standard output (0) or the first line of standard error (2)
    // CSV files of the output folder: name -> rows expected, every cell
    // ("*" any); a number compared to 1e-12.
    std::map<std::string, std::vector<std::vector<std::string>>> files;
    std::vector<std::string> absent;  // files that must not be written
};

std::string g17(double x)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.17g", x);
    return b;
}

bool samecell(const std::string &got, const std::string &want)
{
    if (want == "*" || got == want) return true;
    char *e1 = nullptr, *e2 = nullptr;
    double a = std::strtod(got.c_str(), &e1), b = std::strtod(want.c_str(), &e2);
    return !got.empty() && !want.empty() && *e1 == 0 && *e2 == 0 && std::fabs(a - b) <= 1e-12;
}

const std::string kDotNote =
    "NOTE: the names with a dot are read with _ in its place, as a job names them: in.subcohort as in_subcohort, "
    "hos.cat as hos_cat, risk.score as risk_score";
const std::string kConcHead = "Estimate,NConc,NDisc,NTiesX,NTiesT,Source";
const std::string kRowNamesNote =
    "NOTE: the first column has an empty name, as R's write.csv heads its row names: it is read as rownames "
    "(R's read.csv names it X)";

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> r;
    std::string f;
    std::istringstream ls(s);
    while (std::getline(ls, f, ',')) r.push_back(f);
    return r;
}

TEST(RFiles, JobsOnFilesWrittenByR)
{
    if (!fs::exists(exe())) GTEST_SKIP() << "kovalder-run is not built";
    const std::string d = kR.string();
    const Case cases[] = {
        // 1, 3, 5: dotted names read with _, the job without "fit" and
        // "model", the data-variable source named after its variable.
        {"dotted-var-nofit", job("dotted.csv", R"("roc": [{"var": "risk_score"}], "concordance": {"type": "harrell"})"),
         0, {kDotNote, "Number of Observations Used    8"},
         {{"Concordance.csv", {split(kConcHead), {"0.888888888888889", "24", "3", "0", "0", "risk_score"}}}}, {}},
        // 5: a label given is the name; a second variable is named too.
        {"labels", job("dotted.csv", R"("roc": [{"var": "risk_score", "label": "Score"}, {"var": "in_subcohort"}],
                         "concordance": {"type": "harrell"})"),
         0, {},
         {{"Concordance.csv",
           {split(kConcHead), {"0.888888888888889", "24", "3", "0", "0", "Score"},
            {g17(29.0 / 54), "8", "6", "13", "0", "in_subcohort"}}}}, {}},
        // 1: the dotted CLASS variable under its read name; the fitted
        // model's estimates give it and age no weight, so its predictor is
        // in_subcohort (C = 29/54), named "Model".
        {"dotted-model", job("dotted.csv", R"("class": [{"var": "hos_cat"}], "model": "age hos_cat in_subcohort",
                               "fit": {"estimates": [0, 0, 1]}, "concordance": {"type": "harrell"})"),
         0, {kDotNote},
         {{"Concordance.csv", {split(kConcHead), {g17(29.0 / 54), "8", "6", "13", "0", "Model"}}}}, {}},
        // R's logicals: the event indicator TRUE/FALSE reads as 1/0 (the
        // records of dotted.csv: C = 8/9), said once; the empty header of
        // the row names is rownames.
        {"logical", job("logical.csv", R"("roc": [{"var": "risk_score"}], "concordance": {"type": "harrell"})"),
         0,
         {kRowNamesNote,
          "NOTE: the logical values TRUE and FALSE of status are read as 1 and 0: the job's time, censor, freq and "
          "weight variables hold numbers",
          "Number of Events               6"},
         {{"Concordance.csv", {split(kConcHead), {"0.888888888888889", "24", "3", "0", "0", "risk_score"}}}}, {}},
        // 1: a job naming the header's dotted name is refused, with the name to use.
        {"dotted-var-refused", job("dotted.csv", R"("roc": [{"var": "risk.score"}], "concordance": {"type": "harrell"})"),
         2, {"roc[0].var: no variable \"risk.score\" in " + d + "/dotted.csv (its column risk.score is read as risk_score: name it so)"},
         {}, {"Concordance.csv"}},
        {"dotted-model-refused", job("dotted.csv", R"("class": [{"var": "hos_cat"}], "model": "age hos.cat",
                                       "fit": {"estimates": [0, 0]}, "concordance": {"type": "harrell"})"),
         2, {"model: no variable \"hos.cat\" in " + d + "/dotted.csv (its column hos.cat is read as hos_cat: name it so)"},
         {}, {}},
        // 1: a.b beside a_b is kept apart as a_b_1 (1..8 and 8..1 against
        // rising times: C = 0 and 1).
        {"collide", job("collide.csv", R"("roc": [{"var": "a_b"}, {"var": "a_b_1"}], "concordance": {"type": "harrell"})"),
         0, {"NOTE: the names with a dot are read with _ in its place, as a job names them: a.b as a_b_1 (a_b is another column's name)"},
         {{"Concordance.csv", {split(kConcHead), {"0", "0", "27", "0", "0", "a_b"}, {"1", "27", "0", "0", "0", "a_b_1"}}}}, {}},
        {"collide-refused", job("collide.csv", R"("roc": [{"var": "a.b"}], "concordance": {"type": "harrell"})"),
         2, {"roc[0].var: no variable \"a.b\" in " + d + "/collide.csv (its column a.b is read as a_b_1: name it so)"}, {}, {}},
        // 2: NaN and NA are missing in numeric columns: age is a
        // covariate, not a character variable. Used: the 5 records without
        // a missing age or score, times 3 7 9 11 15 with scores falling
        // (10 pairs, all concordant) and ages 61 55 66 59 50 (7 concordant,
        // 3 discordant).
        {"nan", job("nan.csv", R"("model": "age", "fit": {"estimates": [0.05]}, "roc": [{"var": "score"}],
                      "concordance": {"type": "harrell"})"),
         0, {"Number of Observations Used    5"},
         {{"Concordance.csv", {split(kConcHead), {"1", "10", "0", "0", "0", "score"}, {"0.7", "7", "3", "0", "0", "Model"}}}}, {}},
        // 2: Inf (line 4) refuses the file, naming its line and value.
        {"inf", job("inf.csv", R"("roc": [{"var": "score"}], "concordance": {"type": "harrell"})"),
         2, {"data: " + d + "/inf.csv:4: infinite value \"Inf\" in numeric column age: a number must be finite (NA, NaN and empty values are missing)"},
         {}, {}},
        // 3: without a fit a job needs a ROC source.
        {"nofit-nosource", job("dotted.csv", R"("concordance": {"type": "harrell"})"),
         2, {"fit: missing, and the job has no ROC source (\"roc\"): without a fit only the ROC sources are evaluated"}, {}, {}},
        // 4: one file per table name, every group's rows led by sex (C 8/9,
        // then 0); with one ROC plot per time, two ROCCurve tables per
        // group: ROCCurve.csv (time 6) and ROCCurve_2.csv (time 10), each
        // with the 8 cutoffs of both groups.
        {"by", job("by.csv", R"("by": ["sex"], "roc": [{"var": "risk_score"}], "concordance": {"type": "harrell"},
                     "roc_options": {"method": "km", "times": [6, 10], "curves": true, "curve_option": 1})"),
         0, {},
         {{"Concordance.csv",
           {split("sex," + kConcHead), {"1", "0.888888888888889", "24", "3", "0", "0", "risk_score"},
            {"2", "0", "0", "27", "0", "0", "risk_score"}}}},
         {"Concordance_2.csv", "ROCCurve_3.csv"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch sc;
        std::ofstream(sc.dir / "job.json") << c.job;
        Result r = run(sc.dir, "job.json");
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 2) {
            ASSERT_EQ(c.said.size(), 1u);
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "kovalder-run: job.json: " + c.said[0]);
        } else {
            for (const std::string &l : c.said) EXPECT_NE(r.out.find("\n" + l + "\n"), std::string::npos) << l << "\n" << r.out;
            if (std::string(c.name) == "nan") {
                EXPECT_EQ(r.out.find("is read as character"), std::string::npos) << "age and score are numeric";
            }
        }
        for (const auto &[f, want] : c.files) {
            SCOPED_TRACE(f);
            auto got = cells(sc.dir / "out" / f);
            ASSERT_EQ(got.size(), want.size()) << kv::slurp(sc.dir / "out" / f);
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(got[i].size(), want[i].size()) << "row " << i;
                for (size_t k = 0; k < want[i].size(); ++k)
                    EXPECT_TRUE(samecell(got[i][k], want[i][k])) << "row " << i << " cell " << k << ": " << got[i][k];
            }
        }
        for (const std::string &f : c.absent) EXPECT_FALSE(fs::exists(sc.dir / "out" / f)) << f;
        if (std::string(c.name) == "by") {
            // The printed tables keep their BY lines; the curve files hold both groups.
            EXPECT_NE(r.out.find(" sex=1 "), std::string::npos);
            EXPECT_NE(r.out.find(" sex=2 "), std::string::npos);
            for (const char *f : {"ROCCurve.csv", "ROCCurve_2.csv"}) {
                auto rows = cells(sc.dir / "out" / f);
                ASSERT_EQ(rows.size(), 17u) << f;
                EXPECT_EQ(rows[0][0], "sex");
                EXPECT_EQ(rows[1][0], "1");
                EXPECT_EQ(rows[16][0], "2");
            }
            std::string log = kv::slurp(sc.dir / "out" / "run.log");
            EXPECT_EQ(log.find("Concordance_2.csv"), std::string::npos) << log;
        }
    }
}

// The help names the defaults the tables show.
TEST(RFiles, HelpSaysTheDefaultNames)
{
    if (!fs::exists(exe())) GTEST_SKIP() << "kovalder-run is not built";
    Scratch sc;
    Result h = run(sc.dir, "--help");
    ASSERT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("roc_options.label (\"Model\")"), std::string::npos);
    EXPECT_EQ(h.out.find("Linear Predictor"), std::string::npos);
    EXPECT_NE(h.out.find("roc[].label (a variable's name; else ROC1, ROC2, ..."), std::string::npos);
    EXPECT_NE(h.out.find("model (none: the response only)"), std::string::npos);
}

// The README's first job and its scoring job, as written there, on a
// colon-like data set split by make.R: the held-out half is scored by the
// stored model alone, without "model" or "fit".
TEST(RFiles, ReadmeScoringExampleRuns)
{
    if (!fs::exists(exe())) GTEST_SKIP() << "kovalder-run is not built";
    std::string readme = kv::slurp(fs::path(KV_SOURCE_DIR) / "README.md");
    size_t a = readme.find("## Your first job"), b = readme.find("\n## ", a + 1);
    ASSERT_NE(a, std::string::npos);
    std::istringstream in(readme.substr(a, b - a));
    std::vector<std::string> jobs;
    std::string cur;
    bool injob = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    {", 0) == 0) {
            injob = true;
            cur.clear();
        }
        if (injob && line.rfind("    ", 0) == 0) cur += line.substr(4) + "\n";
        else if (injob) {
            jobs.push_back(cur);
            injob = false;
        }
    }
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].find("\"fit\""), std::string::npos) << jobs[1];
    EXPECT_EQ(jobs[1].find("\"model\""), std::string::npos) << jobs[1];
    Scratch sc;
    fs::copy_file(kR / "colon_fit.csv", sc.dir / "colon_fit.csv");
    fs::copy_file(kR / "colon_new.csv", sc.dir / "colon_new.csv");
    std::ofstream(sc.dir / "colon.json") << jobs[0];
    std::ofstream(sc.dir / "score.json") << jobs[1];
    Result f = run(sc.dir, "colon.json");
    ASSERT_EQ(f.status, 0) << f.out << f.err;
    ASSERT_TRUE(fs::exists(sc.dir / "stores" / "colonfit.kvstore"));
    Result s = run(sc.dir, "score.json");
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("Data Set                       colon_new"), std::string::npos) << s.out;
    auto rows = cells(sc.dir / "build" / "colon-score" / "Concordance.csv");
    ASSERT_EQ(rows.size(), 2u) << "the stored fit alone: no main source";
    EXPECT_EQ(rows[1].back(), "stored fit");
}

}  // namespace
