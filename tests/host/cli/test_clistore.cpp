// kovalder-run scoring a stored model it cannot use: a table of the
// reasons (a variable the model needs missing from the data, renamed there,
// of another type there; a store that does not exist), each with the exit
// status, the first line said, the tables written and run.log, which names
// the store and the reason as the screen does.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "tests/kvcli.h"
#include "tests/kvjob.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

using kvcli::exe;
using kvcli::quote;

using Ran = kvcli::Result;

// kovalder-run with the job file job (in dir) and --out dir/out.
Ran run(const fs::path &dir, const std::string &job, const std::string &out)
{
    return kvcli::run(dir, quote(job) + " --out " + quote(out), out);
}

// The model x z stored from fit.csv; each case scores its own data with the
// fitted model x alongside the stored one.
TEST(CliStore, AStoredModelThatCannotBeUsedSaysWhy)
{
    if (!fs::exists(exe())) GTEST_SKIP() << "kovalder-run is not built";
    const fs::path dir = kv::freshdir("cli-store");
    const std::string rows[] = {"1,1,0.5", "2,0,0.25", "3,1,-1", "4,1,2", "5,0,1", "6,1,0.1"};
    const char *zs[] = {"1", "0", "1", "0", "1", "0"};
    auto csv = [&](const std::string &head, const char *const *z) {
        std::string t = head + "\n";
        for (size_t i = 0; i < 6; ++i) t += rows[i] + (z ? std::string(",") + z[i] : std::string()) + "\n";
        return t;
    };
    std::ofstream(dir / "fit.csv") << csv("t,c,x,z", zs);
    const std::string head = R"({"procedure": "VELTA", "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "concordance": {"type": "harrell"}, "libraries": {"fits": "."}, )";
    std::ofstream(dir / "store.json") << head + R"("data": "fit.csv", "model": "x z",
  "fit": {"estimates": [0.7, -0.2], "covariance": [0.1, 0.01, 0.2]}, "store": "fits.m"})";
    Ran s = run(dir, "store.json", "stored");
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_TRUE(fs::exists(dir / "m.kvstore"));

    const char *chr[] = {"a", "b", "a", "b", "a", "b"};
    struct Case {
        const char *what;
        std::string data;   // the scoring data
        const char *store;
        int status;
        std::string first;  // the first line said (stderr)
        std::string why;    // the 302 line, as on screen and in run.log
    } cases[] = {
        {"z missing from the data", csv("t,c,x", nullptr), "fits.m", 0,
         "WARNING: The stored model fits.m cannot be used: the data have no variable z; its ROC statement is ignored.",
         "WARNING: The stored model fits.m cannot be used: the data have no variable z; its ROC statement is ignored."},
        {"z renamed in the data", csv("t,c,x,zz", zs), "fits.m", 0,
         "WARNING: The stored model fits.m cannot be used: the data have no variable z; its ROC statement is ignored.",
         "WARNING: The stored model fits.m cannot be used: the data have no variable z; its ROC statement is ignored."},
        {"z of another type in the data", csv("t,c,x,z$", chr), "fits.m", 1,
         "ERROR: The variable z has another type in the data than in the stored model.",
         "WARNING: The stored model fits.m cannot be used: its variable z has another type in the data; its ROC "
         "statement is ignored."},
        {"a store that does not exist", csv("t,c,x,z", zs), "fits.none", 1,
         "ERROR: The item store fits.none does not exist.",
         "WARNING: The stored model fits.none cannot be used: the item store cannot be opened; its ROC statement is "
         "ignored."},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = "score" + std::to_string(k) + ".csv", out = "out" + std::to_string(k);
        ++k;
        std::ofstream(dir / data) << c.data;
        std::ofstream(dir / "score.json") << head + R"("data": ")" + data + R"(", "model": "x",
  "fit": {"estimates": [0.7], "covariance": [0.1]}, "roc": [{"store": ")" + c.store + R"(", "label": "Stored"}],
  "roc_options": {"label": "Fitted"}})";
        Ran r = run(dir, "score.json", out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first) << r.err;
        EXPECT_NE(r.err.find(c.why + "\n"), std::string::npos) << r.err;
        // The fitted model's row alone, on screen and in the table's file.
        EXPECT_NE(r.out.find("Harrell's Concordance"), std::string::npos) << r.out;
        const std::string conc = kv::slurp(dir / out / "Concordance.csv");
        EXPECT_NE(conc.find("Fitted"), std::string::npos) << conc;
        EXPECT_EQ(conc.find("Stored"), std::string::npos) << conc;
        EXPECT_EQ(std::count(conc.begin(), conc.end(), '\n'), 2) << "a header and one row\n" << conc;
        const std::string log = kv::slurp(dir / out / "run.log");
        EXPECT_NE(log.find("exit status: " + std::to_string(c.status) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("  " + c.why + "\n"), std::string::npos) << log;
    }
}

}  // namespace

// ------------------------------------------------------------------ values longer than the stored levels
// Harrell's C over records (time, event, predictor), the literal double
// loop: every pair whose earlier time is an event; ties in the predictor
// count one half.
struct Pair {
    double c = 0, conc = 0, disc = 0, ties = 0;
};
Pair harrell(const std::vector<std::array<double, 3>> &r)
{
    Pair p;
    for (const auto &a : r)
        for (const auto &b : r) {
            if (!(a[1] == 1 && a[0] < b[0])) continue;
            if (a[2] > b[2]) ++p.conc;
            else if (a[2] < b[2]) ++p.disc;
            else ++p.ties;
        }
    p.c = (p.conc + p.ties / 2) / (p.conc + p.disc + p.ties);
    return p;
}

// The stored levels "low" and "mid" (width 3); the scoring data's "lowest"
// and "middle" are no level of them (cut to 3 they would read as "low" and
// "mid"): their records are not used, by the stored model or by the run
// (every source scores the same records), the summary counts them and the
// warning names them. The tables are those of the six other records.
TEST(CliStore, AValueLongerThanTheStoredLevelsIsNoneOfThem)
{
    if (!fs::exists(exe())) GTEST_SKIP() << "kovalder-run is not built";
    const fs::path dir = kv::freshdir("cli-store-width");
    std::ofstream(dir / "fit.csv") << "t,c,g\n1,1,low\n2,1,mid\n3,0,low\n4,1,mid\n5,1,low\n6,0,mid\n";
    const std::string head = R"({"procedure": "VELTA", "response": {"time": "t", "censor": "c", "censor_values": [0]},
  "concordance": {"type": "harrell"}, "libraries": {"fits": "."}, )";
    std::ofstream(dir / "store.json") << head + R"("data": "fit.csv", "class": [{"var": "g", "ref": "first"}],
  "model": "g", "fit": {"estimates": [0.8], "covariance": [0.1]}, "store": "fits.m"})";
    ASSERT_EQ(run(dir, "store.json", "stored").status, 0);
    // t, c, g, x; the stored model's predictor is 0.8 for "mid", 0 for "low".
    struct Row {
        double t, c;
        const char *g;
        double x;
    } rows[] = {{1, 1, "low", 0.1},    {2, 1, "mid", 0.5}, {3, 1, "lowest", 0.9}, {4, 0, "mid", 0.2}, {5, 1, "lowest", 0.3},
                {6, 1, "low", 0.8},    {7, 0, "mid", 0.4}, {8, 1, "low", 0.7},    {9, 1, "middle", 0.6}};
    std::string csv = "t,c,g,x\n";
    std::vector<std::array<double, 3>> stored, fitted;
    for (const Row &r : rows) {
        char b[80];
        std::snprintf(b, sizeof b, "%g,%g,%s,%g\n", r.t, r.c, r.g, r.x);
        csv += b;
        if (std::string(r.g) != "low" && std::string(r.g) != "mid") continue;
        stored.push_back({r.t, r.c, std::string(r.g) == "mid" ? 0.8 : 0.0});
        fitted.push_back({r.t, r.c, r.x});
    }
    std::ofstream(dir / "score.csv") << csv;
    std::ofstream(dir / "score.json") << head + R"("data": "score.csv", "model": "x",
  "fit": {"estimates": [1.0], "covariance": [0.1]}, "roc": [{"store": "fits.m", "label": "Stored"}],
  "roc_options": {"label": "Fitted"}})";
    Ran r = run(dir, "score.json", "out");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING: The stored model fits.m has no level for the values of g longer than its levels' 3 "
                         "characters; their observations are not used: \"lowest\" (2), \"middle\" (1).\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("cut to the display width"), std::string::npos) << r.err;
    for (const char *l : {"Number of Observations Read    9\n", "Number of Observations Used    6\n",
                          "Number of Events               4\n",
                          "Observations not used:\n  CLASS level not in store     3\n    fits.m: g=lowest (2)\n"
                          "    fits.m: g=middle (1)\n"})
        EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
    const std::string conc = kv::slurp(dir / "out/Concordance.csv");
    for (const auto &[label, recs] : {std::pair{"Stored", stored}, std::pair{"Fitted", fitted}}) {
        const Pair p = harrell(recs);
        char want[160];
        std::snprintf(want, sizeof want, ",%.0f,%.0f,%.0f,0,%s\n", p.conc, p.disc, p.ties, label);
        size_t at = conc.find(want);
        ASSERT_NE(at, std::string::npos) << want << "\n" << conc;
        size_t from = conc.rfind('\n', at) + 1;
        EXPECT_NEAR(std::stod(conc.substr(from, at - from)), p.c, 1e-15) << label << "\n" << conc;
    }
}
