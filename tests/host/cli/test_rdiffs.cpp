// Where the numbers differ from R, each difference README.md states shown
// on a small data set through kovalder-run, with the number worked by hand
// or by a literal transcription of the rule in the test: the KM area (a
// signed trapezoid clipped at 1), the orthpoly scaling (tests/design's
// Coding.OrthpolyIsContrPolyTimesTheRootOfTheLevelCount), the default
// CLASS coding, an NNE span of 0, the Monte Carlo error of a resampled
// standard error, a CLASS level seen only on records of frequency 0; and a
// job that fits and stores without tables.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

using kvcli::Result;

class RDiffs : public kvcli::Folder {
protected:
    RDiffs() : Folder("rdiffs") {}
    // Runs the job text as name.json, its output folder out-<name>.
    Result run(const std::string &name, const std::string &job) const
    {
        put(name + ".json", job);
        const fs::path out = dir / ("out-" + name);
        return kvcli::run(dir, kvcli::quote(name + ".json") + " --out " + kvcli::quote(out.string()), out);
    }
    // The first cell of the rows of out-<name>/<table>.csv whose last cell is `source`.
    std::vector<std::string> column(const std::string &name, const std::string &table, size_t cell,
                                    const std::string &source = "") const
    {
        std::vector<std::string> v;
        std::istringstream in(kv::slurp(dir / ("out-" + name) / (table + ".csv")));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::stringstream ls(line);
            for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
            if (f.size() > cell && (source.empty() || f.back() == source)) v.push_back(f[cell]);
        }
        return v;
    }
};

const std::string kResp = R"("response": {"time": "t", "censor": "s", "censor_values": [0]})";

// ------------------------------------------------------------------ KM area
struct Rec {
    double t;
    int s;
    double x;
};

// Kaplan-Meier survival at t of the records in g.
double km(const std::vector<Rec> &g, double t)
{
    std::set<double> times;
    for (const Rec &r : g)
        if (r.s && r.t <= t) times.insert(r.t);
    double s = 1;
    for (double u : times) {
        double R = 0, D = 0;
        for (const Rec &r : g) {
            R += r.t >= u;
            D += r.t == u && r.s;
        }
        s *= 1 - D / R;
    }
    return s;
}

// The KM estimator at t, transcribed: for each cutoff c (a value of x, in
// ascending order) the group x > c with its share p and survival v, sens =
// (1 - v) p / (1 - S), 1 - specificity = p v / S; the path from (1, 1) via the
// points, its trapezoids with signed widths (signed) or their absolute
// values (absolute).
void kmareas(const std::vector<Rec> &d, double t, double *signedarea, double *absolute)
{
    const double S = km(d, t), n = double(d.size());
    std::set<double> xs;
    for (const Rec &r : d) xs.insert(r.x);
    double fx = 1, fy = 1;
    *signedarea = *absolute = 0;
    for (double c : xs) {
        std::vector<Rec> g;
        for (const Rec &r : d)
            if (r.x > c) g.push_back(r);
        const double p = double(g.size()) / n, v = g.empty() ? 1 : km(g, t);
        const double y = (1 - v) * p / (1 - S), x = p * v / S;
        *signedarea += (fx - x) * (fy + y) / 2;
        *absolute += std::fabs(fx - x) * (fy + y) / 2;
        fx = x;
        fy = y;
    }
}

// Six records whose KM points are not monotone (1 - specificity rises
// again at a larger cutoff): the signed area is 11/54, the area of
// absolute widths 623/2430; and four records whose sensitivities pass 1,
// the signed area 77/64, clipped at 1.
TEST_F(RDiffs, TheKmAreaIsASignedTrapezoidClippedAtOne)
{
    struct Case {
        std::vector<Rec> d;
        double signedarea, absolute, auc;  // by hand
    } cases[] = {
        {{{6, 1, 1}, {7, 1, 4}, {1, 1, 1}, {3, 1, 2}, {2, 0, 4}, {6, 1, 3}}, 11.0 / 54, 623.0 / 2430, 11.0 / 54},
        {{{1, 0, 5}, {7, 0, 2}, {8, 1, 4}, {3, 1, 5}}, 77.0 / 64, 77.0 / 64, 1.0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case &c = cases[i];
        double sg = 0, ab = 0;
        kmareas(c.d, 4, &sg, &ab);
        EXPECT_NEAR(sg, c.signedarea, 1e-14) << "the transcription agrees with the hand-worked area";
        EXPECT_NEAR(ab, c.absolute, 1e-14);
        std::ostringstream csv;
        csv << "t,s,x\n";
        for (const Rec &r : c.d) csv << r.t << "," << r.s << "," << r.x << "\n";
        const std::string name = "km" + std::to_string(i);
        put(name + ".csv", csv.str());
        Result r = run(name, R"({"procedure": "VELTA", "data": ")" + name + ".csv\", " + kResp +
                                 R"(, "roc": [{"var": "x"}], "roc_options": {"method": "km", "times": [4], "auc_table": true}})");
        ASSERT_EQ(r.status, 0) << r.err;
        auto auc = column(name, "AUC", 0, "x");
        ASSERT_EQ(auc.size(), 1u);
        EXPECT_NEAR(std::stod(auc[0]), c.auc, 1e-12);
    }
}

// ------------------------------------------------------------------ CLASS codings
// The default coding is effect coding with the last level as reference: a
// two-level g is +1 (a) and -1 (b), where R's treatment contrast with the
// first level as reference is 0 (a) and 1 (b). Both give the same Cox
// likelihood when 2 b_effect = -b_treatment (the predictors differ by a
// constant), so the fitted estimates obey that relation.
TEST_F(RDiffs, TheDefaultCodingIsEffectCodingWithTheLastLevelAsReference)
{
    put("g.csv", "t,s,x,g$\n1,1,0.5,a\n2,1,-1.2,a\n3,0,0.3,b\n4,1,1.1,a\n5,1,-0.4,a\n6,0,0.9,b\n7,1,-0.8,b\n8,1,0.2,a\n"
                 "9,1,0.7,b\n10,0,-0.1,b\n11,1,0.4,a\n12,1,-0.3,b\n");
    auto fit = [&](const std::string &name, const std::string &cls) {
        Result r = run(name, R"({"procedure": "VELTA", "data": "g.csv", )" + kResp + R"(, "class": [)" + cls +
                                 R"(], "model": "x g", "fit": {"estimate": true}, "concordance": {"type": "harrell"}})");
        EXPECT_EQ(r.status, 0) << r.err;
        return column(name, "fit_estimates", 1);
    };
    auto eff = fit("effect", R"({"var": "g"})");
    auto trt = fit("treatment", R"({"var": "g", "param": "reference", "ref": "first"})");
    ASSERT_EQ(eff.size(), 2u);
    ASSERT_EQ(trt.size(), 2u);
    EXPECT_NEAR(std::stod(eff[0]), std::stod(trt[0]), 1e-7) << "x alike";
    EXPECT_NEAR(2 * std::stod(eff[1]), -std::stod(trt[1]), 1e-7);
    EXPECT_GT(std::fabs(std::stod(trt[1])), 0.05) << "the case shows a difference";
}

// A CLASS level seen only on records of frequency 0 is still a level: c
// takes the reference column away from a and b, and the column it leaves
// is aliased (its estimate set to 0, said).
TEST_F(RDiffs, ALevelOfFrequencyZeroIsStillALevel)
{
    put("f.csv", "t,s,x,g$,f\n1,1,0.5,a,1\n2,1,-1.2,b,1\n3,0,0.3,c,0\n4,1,1.1,a,1\n5,1,-0.4,b,1\n6,0,0.9,a,1\n"
                 "7,1,-0.8,b,1\n8,1,0.2,c,0\n9,1,0.7,a,1\n10,0,-0.1,b,1\n");
    Result r = run("f0", R"({"procedure": "VELTA", "data": "f.csv", "freq": "f", )" + kResp +
                             R"(, "class": [{"var": "g", "param": "reference"}], "model": "x g", "fit": {"estimate": true},
                               "concordance": {"type": "harrell"}})");
    ASSERT_EQ(r.status, 0) << r.err;
    auto names = column("f0", "fit_estimates", 0);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "ga", "gb"})) << "three levels, c the reference";
    EXPECT_NE(r.out.find("Note: gb is a linear combination of the columns before it: its estimate is set to 0"),
              std::string::npos)
        << r.out;
    std::string flat;  // the help is wrapped: words joined by single blanks
    for (char ch : kvcli::run(dir, "--help").out) {
        ch = ch == '\n' ? ' ' : ch;
        if (!(ch == ' ' && !flat.empty() && flat.back() == ' ')) flat += ch;
    }
    EXPECT_NE(flat.find("a CLASS level seen only on such records is still a level, its column aliased"), std::string::npos);
}

// ------------------------------------------------------------------ NNE span
// A span of 0 is the default 0.05, and the note shows the span used; a
// window of one value needs a tiny span (G = 1e-9 x 20 rounded = 0).
TEST_F(RDiffs, AnNneSpanOfZeroIsTheDefault)
{
    std::ostringstream csv;
    csv << "t,s,x\n";
    for (int i = 1; i <= 20; ++i) csv << i << "," << (i % 3 ? 1 : 0) << "," << (i * 7) % 11 << "\n";
    put("n.csv", csv.str());
    auto auc = [&](const std::string &name, const std::string &span, std::string *out) {
        Result r = run(name, R"({"procedure": "VELTA", "data": "n.csv", )" + kResp +
                                 R"(, "roc": [{"var": "x"}], "roc_options": {"method": "nne", "times": [10], "auc_table": true)" +
                                 (span.empty() ? std::string() : ", \"span\": " + span) + "}}");
        EXPECT_EQ(r.status, 0) << r.err;
        *out = r.out;
        auto v = column(name, "AUC", 0, "x");
        return v.size() == 1 ? v[0] : std::string("none");
    };
    std::string o0, o5, o9, on;
    const std::string a0 = auc("s0", "0", &o0), a5 = auc("s5", "0.05", &o5), an = auc("sn", "", &on),
                      a9 = auc("s9", "1e-9", &o9);
    EXPECT_EQ(a0, a5);
    EXPECT_EQ(an, a5);
    EXPECT_NE(a9, a5) << "a window of one value";
    EXPECT_NE(o0.find("Note: NNE windows (span 0.05, the default for a span of 0) are symmetric"), std::string::npos) << o0;
    EXPECT_NE(o5.find("Note: NNE windows (span 0.05) are symmetric"), std::string::npos) << o5;
    EXPECT_NE(o9.find("Note: NNE windows (span 1e-09) are symmetric"), std::string::npos) << o9;
}

// ------------------------------------------------------------------ Monte Carlo error
// A standard error from B replicates is itself an estimate: its relative
// spread over seeds is about 1/sqrt(2B), 10% at B = 50. Forty seeds of
// Uno's SE at B = 50 on 40 records (tau 30: no resample loses the
// censoring survival at a late event): the spread's own sampling error is
// about 0.1/sqrt(80) = 0.011, so it lies within [0.065, 0.14].
TEST_F(RDiffs, AResampledStandardErrorCarriesMonteCarloError)
{
    std::ostringstream csv;
    csv << "t,s,x\n";
    for (int i = 1; i <= 40; ++i) csv << i << "," << (i % 4 ? 1 : 0) << "," << (i * 13) % 17 + (i % 5) << "\n";
    put("u.csv", csv.str());
    std::vector<double> se;
    for (int seed = 1; seed <= 40; ++seed) {
        std::string name = "u";
        name += std::to_string(seed);
        Result r = run(name, R"({"procedure": "VELTA", "data": "u.csv", )" + kResp +
                                 R"(, "roc": [{"var": "x"}], "roc_options": {"time_limit": 30},
                                   "concordance": {"type": "uno", "se": true, "replicates": 50, "seed": )" +
                                 std::to_string(seed) + "}}");
        ASSERT_EQ(r.status, 0) << r.err;
        auto v = column(name, "Concordance", 1, "x");
        ASSERT_EQ(v.size(), 1u);
        ASSERT_FALSE(v[0].empty()) << r.out << r.err << kv::slurp(dir / (name + ".json"));
        se.push_back(std::stod(v[0]));
    }
    double m = 0, q = 0;
    for (double x : se) m += x;
    m /= double(se.size());
    for (double x : se) q += (x - m) * (x - m);
    const double rel = std::sqrt(q / double(se.size() - 1)) / m;
    EXPECT_GT(rel, 0.065) << "1/sqrt(2B) = 0.1";
    EXPECT_LT(rel, 0.14);
}

// ------------------------------------------------------------------ jobs without tables
// A job that fits a model (and keeps it) has done its work without tables:
// no "nothing to compute"; a job that only names sources and asks nothing
// is told so.
TEST_F(RDiffs, AFitAndStoreJobWithoutTablesDoesNotSayNothingToCompute)
{
    put("d.csv", "t,s,x\n1,1,5\n2,0,3\n3,1,4\n4,1,1\n5,0,2\n6,1,2.5\n");
    fs::create_directories(dir / "lib");
    Result fitted = run("fitstore", R"({"procedure": "VELTA", "data": "d.csv", )" + kResp +
                                        R"(, "model": "x", "fit": {"estimate": true}, "store": "work.fit",
                                          "libraries": {"work": "lib"}})");
    EXPECT_EQ(fitted.status, 0) << fitted.err;
    EXPECT_EQ(fitted.err.find("nothing to compute"), std::string::npos) << fitted.err;
    EXPECT_TRUE(fs::exists(dir / "lib" / "fit.kvstore"));
    Result idle = run("idle", R"({"procedure": "VELTA", "data": "d.csv", )" + kResp +
                                  R"(, "model": "x", "fit": {"estimates": [1]}})");
    EXPECT_EQ(idle.status, 0) << idle.err;
    EXPECT_NE(idle.err.find("WARNING: nothing to compute"), std::string::npos) << idle.err;
}

// The fit and the tables use different records when a ROC variable is
// missing on some (the fit does not read it): said, with how many. Six
// records, z missing on two: the fit uses 6, the evaluation 4.
TEST_F(RDiffs, AFitOfOtherRecordsThanTheTablesIsSaid)
{
    put("m.csv", "t,s,x,z\n1,1,5,0.2\n2,0,3,\n3,1,4,0.1\n4,1,1,\n5,0,2,0.4\n6,1,2.5,0.3\n");
    const std::string job = R"({"procedure": "VELTA", "data": "m.csv", )" + kResp +
                            R"(, "model": "x", "fit": {"estimate": true}, "concordance": {"type": "harrell"})";
    Result r = run("missroc", job + R"(, "roc": [{"var": "z"}]})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("NOTE: the fit used 6 records and the evaluation 4: the 2 with a missing ROC variable are "
                         "fitted but not evaluated"),
              std::string::npos)
        << r.out;
    Result same = run("allroc", job + "}");
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out.find("the fit used"), std::string::npos) << same.out;
    // A weight the fit cannot take (missing, or 0) leaves its record out of
    // the fit only: the evaluation reads frequencies, not weights, and its
    // summary lists nothing not used.
    put("w.csv", "t,s,x,w\n1,1,5,1\n2,0,3,\n3,1,4,2\n4,1,1,0\n5,0,2,1\n6,1,2.5,1\n7,1,3.5,2\n");
    Result weighted = run("weighted", R"({"procedure": "VELTA", "data": "w.csv", )" + kResp +
                                          R"(, "model": "x", "weight": "w", "fit": {"estimate": true},
                                            "concordance": {"type": "harrell"}})");
    ASSERT_EQ(weighted.status, 0) << weighted.err;
    EXPECT_EQ(weighted.out.find("Observations not used"), std::string::npos) << weighted.out;
    EXPECT_NE(weighted.out.find("NOTE: the fit used 5 records and the evaluation 7: the fit leaves out the 2 whose "
                                "weight is missing or not positive, which the evaluation uses (it reads no weight)"),
              std::string::npos)
        << weighted.out;
    // A job that asks for no table has no data pass: nothing was evaluated,
    // so there is no count to set beside the fit's.
    Result notables = run("notables", R"({"procedure": "VELTA", "data": "m.csv", )" + kResp +
                                          R"(, "model": "x", "fit": {"estimate": true}, "roc": [{"var": "z"}]})");
    ASSERT_EQ(notables.status, 0) << notables.err;
    EXPECT_NE(notables.out.find("The data were not evaluated (the job asks for no concordance and no ROC output)."),
              std::string::npos)
        << notables.out;
    EXPECT_EQ(notables.out.find("stopped"), std::string::npos) << notables.out;
    EXPECT_EQ(notables.out.find("the fit used"), std::string::npos) << notables.out;
}

}  // namespace
