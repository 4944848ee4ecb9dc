// The fitted design that the stand-in's procedure driver builds through the
// grammar, zmoddef and zlev, end to end: a degree-2 polynomial EFFECT of age
// against the peer's fit, a TORVEXA job with its intercept and a CLASS
// effect, what --show prints of the design, and repeated drives that keep
// the default allocator and the pools flat.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include "tests/kvjob.h"
#include "tests/kvtest.h"
#include "host/data/shfile.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shload.h"
#include "host/kernel/shopt.h"
#include "host/kernel/shthread.h"
#include "host/kernel/shfmt.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"

namespace {

namespace fs = std::filesystem;
using Row = std::map<std::string, std::string>;

const std::string REF = KV_REFDIR;

class FitDesignJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        kv::hostreset();
        sh::out_reset();
        dir_ = kv::tmpdir() / "fitdesign";
        fs::remove_all(dir_);
    }
    void TearDown() override
    {
        sh::out_setdir("");
        sh::out_reset();
        sh::opt_reset();
        sh::sym_reset();
        fs::remove_all(dir_);
    }
    // Runs a parsed drive on the loaded module; its "Concordance" table.
    sh::OutTab run(sh::Drive &d, const std::map<std::string, double> &opts = {})
    {
        d.dj.outdir = dir_.string();
        for (auto &o : opts) d.dj.options[o.first] = o.second;
        EXPECT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
        sh::out_setdir(dir_.string());
        EXPECT_EQ(sh::drive_run(&d), 0);
        for (const auto &t : sh::out_tables())
            if (t.name == "Concordance") return t;
        ADD_FAILURE() << sh::out_text();
        return {};
    }
    fs::path dir_;
};

// A VELTA job on the reference lung data: its model, CLASS list and fit.
std::string lungjob(const std::string &proc, const std::string &middle, const std::string &fit)
{
    return "{\"procedure\": \"" + proc + "\", \"data\": \"lung.csv\","
           " \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0]}, " +
           middle + ", \"fit\": " + fit + ", \"concordance\": {\"type\": \"harrell\", \"se\": true}}";
}

std::vector<Row> refrows(const std::string &file, const std::string &key, const std::string &value)
{
    std::vector<Row> out;
    for (auto &r : kv::csvrows(REF + "/" + file))
        if (r[key] == value) out.push_back(r);
    return out;
}

void near_rel(double got, double want, double tol, const std::string &what)
{
    EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

// Harrell's pair counts of a risk score over the lung data, counted pair by
// pair: the earlier time an event (or equal times, an event before a
// censoring); concordant when the earlier one has the larger risk.
struct Pairs {
    double conc = 0, disc = 0, tied = 0;
};
template <typename Risk> Pairs harrell_pairs(Risk risk)
{
    std::vector<Row> d = kv::csvrows(REF + "/lung.csv");
    Pairs p;
    for (size_t i = 0; i < d.size(); ++i) {
        double ti = std::stod(d[i]["time"]);
        if (d[i]["status"] != "1") continue;
        double ri = risk(d[i]);
        for (size_t j = 0; j < d.size(); ++j) {
            double tj = std::stod(d[j]["time"]);
            if (!(ti < tj || (ti == tj && d[j]["status"] == "0"))) continue;
            double rj = risk(d[j]);
            if (ri > rj) p.conc += 1;
            else if (ri < rj) p.disc += 1;
            else p.tied += 1;
        }
    }
    return p;
}

// The poly rows of lung_class_cox.csv: age + I(age^2) + sex (treatment coding)
// by the peer, as a polynomial EFFECT of age with degree 2 and sex as a CLASS
// effect. Counts exactly, C to 1e-12, the stand-in's fit reproduces the
// coefficients and standard errors to 1e-6 (relative); with "standardize"
// the terms are (age - c)/s and its square (c, s the centre and half-range of
// age), so the coefficients map back onto the raw ones.
TEST_F(FitDesignJob, PolynomialEffectEqualsThePeer)
{
    std::vector<Row> ref = refrows("lung_class_cox.csv", "model", "poly");
    ASSERT_EQ(ref.size(), 3u);
    double amin = 1e300, amax = -1e300;
    for (auto &r : kv::csvrows(REF + "/lung.csv")) {
        amin = std::min(amin, std::stod(r["age"]));
        amax = std::max(amax, std::stod(r["age"]));
    }
    const double c = (amin + amax) / 2, s = (amax - amin) / 2;
    std::string given = "{\"estimates\": [" + ref[0]["coef"] + ", " + ref[1]["coef"] + ", " + ref[2]["coef"] + "]}";
    struct Case {
        const char *what;
        std::string fit;
        bool standardize;
    } cases[] = {{"the peer's estimates", given, false},
                 {"the stand-in's fit", "{\"estimate\": true}", false},
                 {"standardized terms, the stand-in's fit", "{\"estimate\": true}", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        sh::reset();
        sh::out_reset();
        std::string effect = std::string("\"effects\": [{\"name\": \"page\", \"type\": \"poly\", \"vars\": [\"age\"], "
                                         "\"degree\": 2") + (k.standardize ? ", \"standardize\": true" : "") + "}]";
        std::string job = lungjob("VELTA",
                                  "\"class\": [{\"var\": \"sex\", \"param\": \"reference\", \"ref\": \"first\"}], " +
                                      effect + ", \"model\": \"page sex\", \"ties\": \"efron\"",
                                  k.fit);
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(job, REF, &d, &err)) << err;
        const ModelDesign &md = d.fd.md;
        ASSERT_EQ(md.ncols, 3);
        const char *labels[2][3] = {{"age", "age^2", "sex 2"}, {"s_age", "s_age^2", "sex 2"}};
        for (int col = 0; col < 3; ++col) EXPECT_STREQ(md.collabels[col], labels[k.standardize][col]);
        ASSERT_EQ(d.dj.est.size(), 3u);
        std::vector<double> b = d.dj.est;
        if (k.standardize) {
            // b1' (age - c)/s + b2' ((age - c)/s)^2 = b1 age + b2 age^2 + constant
            double b1 = b[0] / s - 2 * c * b[1] / (s * s), b2 = b[1] / (s * s);
            b[0] = b1;
            b[1] = b2;
        }
        for (size_t t = 0; t < 3; ++t) near_rel(b[t], std::stod(ref[t]["coef"]), 1e-6, ref[t]["term"]);
        if (k.fit != given) {
            ASSERT_EQ(d.dj.cov.size(), 6u);
            EXPECT_NEAR(d.fit.out.loglik, std::stod(ref[0]["loglik"]), 1e-9 * std::fabs(std::stod(ref[0]["loglik"])));
            if (!k.standardize)
                for (size_t t = 0; t < 3; ++t)
                    near_rel(std::sqrt(d.dj.cov[t * (t + 3) / 2]), std::stod(ref[t]["se"]), 1e-6, ref[t]["term"]);
            else  // the sex column is not standardized
                near_rel(std::sqrt(d.dj.cov[5]), std::stod(ref[2]["se"]), 1e-6, "sex2");
        }
        sh::OutTab tab = run(d);
        ASSERT_EQ(tab.rows.size(), 1u) << sh::out_text();
        const auto &r = tab.rows[0];
        double C = std::stod(ref[0]["C"]);
        EXPECT_NEAR(r[0].d, C, 1e-12 * C);
        EXPECT_EQ(r[2].d, std::stod(ref[0]["concordant"]));
        EXPECT_EQ(r[3].d, std::stod(ref[0]["discordant"]));
        EXPECT_EQ(r[4].d, std::stod(ref[0]["tied_x"]));
    }
}

// TORVEXA keeps its intercept in front of a CLASS effect: with sex coded by
// reference (first level the reference) the design spans what the peer's
// Weibull fit on the numeric sex spans, so sex2 takes the coefficient of sex
// and the intercept becomes b0 + b_sex (its variance var b0 + var b_sex +
// 2 cov). The run's Harrell counts equal those of -(x'b) counted pair by pair.
TEST_F(FitDesignJob, TorvexaInterceptAndClassEffect)
{
    std::vector<Row> ref = refrows("lung_aft_coef.csv", "dist", "weibull");
    std::map<std::string, double> coef, vc;
    for (auto &r : ref) coef[r["term"]] = std::stod(r["coef"]);
    for (auto &r : refrows("lung_aft_vcov.csv", "dist", "weibull")) vc[r["row"] + "/" + r["col"]] = std::stod(r["value"]);
    std::string job = lungjob("TORVEXA",
                              "\"class\": [{\"var\": \"sex\", \"param\": \"reference\", \"ref\": \"first\"}], "
                              "\"model\": \"age sex ph_ecog\", \"dist\": \"weibull\"",
                              "{\"estimate\": true}");
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(job, REF, &d, &err)) << err;
    EXPECT_EQ(sh::fit_columns(d.fd.md), "Intercept age sex2 ph_ecog");
    ASSERT_EQ(d.fd.md.classvars[0].nclasses, 2);
    ASSERT_EQ(d.dj.est.size(), 4u);
    const double want[4] = {coef["(Intercept)"] + coef["sex"], coef["age"], coef["sex"], coef["ph_ecog"]};
    const char *terms[4] = {"(Intercept)", "age", "sex", "ph_ecog"};
    for (int t = 0; t < 4; ++t) near_rel(d.dj.est[size_t(t)], want[t], 1e-6, terms[t]);
    ASSERT_EQ(d.dj.cov.size(), 10u);
    double v0 = vc["(Intercept)/(Intercept)"] + vc["sex/sex"] + 2 * vc["sex/(Intercept)"];
    near_rel(d.dj.cov[0], v0, 1e-5, "intercept variance");
    for (int t = 1; t < 4; ++t) {
        std::string n = terms[t];
        near_rel(d.dj.cov[size_t(t * (t + 3) / 2)], vc[n + "/" + n], 1e-5, n);
    }
    sh::OutTab tab = run(d);
    ASSERT_EQ(tab.rows.size(), 1u) << sh::out_text();
    Pairs p = harrell_pairs([&](Row &r) {
        return -(coef["age"] * std::stod(r["age"]) + coef["sex"] * std::stod(r["sex"]) +
                 coef["ph_ecog"] * std::stod(r["ph_ecog"]));
    });
    const auto &row = tab.rows[0];
    EXPECT_EQ(row[2].d, p.conc);
    EXPECT_EQ(row[3].d, p.disc);
    EXPECT_EQ(row[4].d, p.tied);
    EXPECT_NEAR(row[0].d, (p.conc + 0.5 * p.tied) / (p.conc + p.disc + p.tied), 1e-12);
    EXPECT_GT(row[0].d, 0.5) << "a longer predicted time is a lower risk";
}

// What --show prints of the fitted design: effects, constructed records,
// columns (name, label), each CLASS variable's levels in order with their
// frequencies (counted here from the data file), and the rank (glm coding
// without an intercept: the sex and ph_ecog indicators both sum to one, so
// seven columns have rank six).
TEST_F(FitDesignJob, ShowDesignLines)
{
    std::map<std::string, int> sex, ecog;
    for (auto &r : kv::csvrows(REF + "/lung.csv")) {
        ++sex[r["sex"]];
        ++ecog[r["ph_ecog"]];
    }
    auto levels = [](const char *name, std::map<std::string, int> &m) {
        std::string s = std::string("  CLASS ") + name + ":";
        for (auto &l : m) s += " " + l.first + " (" + std::to_string(l.second) + ")";
        return s + "\n";
    };
    const std::string cls = "\"class\": [{\"var\": \"sex\", \"ref\": \"first\"}, {\"var\": \"ph_ecog\", \"ref\": \"first\"}]";
    const std::string glm = "\"class\": [{\"var\": \"sex\", \"param\": \"glm\"}, {\"var\": \"ph_ecog\", \"param\": \"glm\"}]";
    const std::string spline = "\"effects\": [{\"name\": \"sage\", \"type\": \"spline\", \"vars\": [\"age\"], \"degree\": 3, "
                               "\"nknots\": 3}]";
    struct Case {
        std::string middle;
        std::vector<std::string> lines;
    } cases[] = {
        {cls + ", \"model\": \"age sex ph_ecog\"",
         {"fitted design: 5 columns\n", "  effects: age sex ph_ecog\n", "  columns:\n",
          "      2  sex2                 sex 2\n", "      3  ph_ecog1             ph_ecog 1\n",
          "      5  ph_ecog3             ph_ecog 3\n", levels("sex", sex), levels("ph_ecog", ecog), "  rank: 5\n"}},
        {glm + ", \"model\": \"age sex ph_ecog\"",
         {"fitted design: 7 columns\n", "  effects: age sex ph_ecog\n", "  columns:\n",
          "      2  sex1                 sex 1\n", "      3  sex2                 sex 2\n",
          "      4  ph_ecog0             ph_ecog 0\n", "      7  ph_ecog3             ph_ecog 3\n", levels("sex", sex),
          "  rank: 6\n"}},
        // A cubic B-spline with three inner knots has 3 + 3 + 1 = 7 columns.
        {cls + ", " + spline + ", \"model\": \"sage sex ph_karno(sex)\"",
         {"fitted design: 10 columns\n", "  effects: sage sex ph_karno(sex)\n",
          "  constructed spline sage: 1 continuous and 0 CLASS members, 7 columns\n",
          "      1  sage1                sage 1\n", "      7  sage7                sage 7\n",
          "      9  sex1ph_karno         sex 1 * ph_karno\n", "     10  sex2ph_karno         sex 2 * ph_karno\n",
          levels("sex", sex), "  rank: 10\n"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.middle);
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(lungjob("VELTA", k.middle, "{\"no_main\": true}"), REF, &d, &err)) << err;
        std::string text = sh::fit_describe(&d.fd);
        size_t at = 0;
        for (const std::string &l : k.lines) {
            size_t p = text.find(l, at);
            EXPECT_NE(p, std::string::npos) << "missing or out of order: " << l << "in\n" << text;
            if (p != std::string::npos) at = p + l.size();
        }
    }
}

// A capture frees what the calling thread took from the default allocator
// while its scope was open, and nothing else; a grown block stays with it.
TEST_F(FitDesignJob, DefaultAllocatorCapture)
{
    RqAlloc *a = sh::host().rq.defalloc;
    const size_t base = sh::live_blocks(sh::host().defpool);
    void *outside = a->alloc(a, 16, 0);
    {
        sh::DefCapture cap;
        void *freed = nullptr;
        {
            sh::DefCapture::Scope scope(cap);
            a->alloc(a, 32, 0);
            freed = a->alloc(a, 8, 0);
            {
                sh::DefCapture inner;
                sh::DefCapture::Scope s2(inner);
                a->alloc(a, 8, 0);
                EXPECT_EQ(inner.live(), 1u);
            }
            a->alloc(a, 24, 0);  // the outer scope again
        }
        EXPECT_EQ(cap.live(), 3u);
        a->free(a, freed, -1, 4);
        auto *grow = reinterpret_cast<rqsig_rqrealloc *>(sh::host().famtable[rqfam_rqrealloc][rqslot_rqrealloc]);
        void *small = nullptr;
        {
            sh::DefCapture::Scope scope(cap);
            small = a->alloc(a, 8, 0);
        }
        void *big = grow(a, small, -1, 4096, 0);
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(cap.live(), 3u);
        EXPECT_EQ(sh::live_blocks(sh::host().defpool), base + 4);
    }
    EXPECT_EQ(sh::live_blocks(sh::host().defpool), base + 1);
    a->free(a, outside, -1, 4);
    EXPECT_EQ(sh::live_blocks(sh::host().defpool), base);
}

// Repeated drives: 100 of the CLASS job with its covariate subset (zmoddef
// and zlev for the fitted design, onbindsub's subset designs; on the calling
// thread and with THREADS and four workers), 20 of a BY job whose groups get
// designs of their own (ph_ecog 3 is in one group only). The default
// allocator holds no more blocks after a drive than before it, and no named
// pool, event, format handle or extension is left.
TEST_F(FitDesignJob, RepeatedDrivesKeepMemoryFlat)
{
    const std::string byjob = "{\"procedure\": \"VELTA\", \"data\": \"lung_by_sex.csv\","
                              " \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0]},"
                              " \"class\": [{\"var\": \"ph_ecog\", \"ref\": \"first\"}], \"model\": \"age ph_ecog\","
                              " \"by\": [\"sex\"], \"fit\": {\"estimate\": true}, \"concordance\": {\"type\": \"harrell\"}}";
    struct Case {
        const char *what;
        int runs;
        size_t rows;
    } cases[] = {{"CLASS job with a subset", 100, 2}, {"BY groups", 20, 1}};
    const size_t blocks = sh::live_blocks(sh::host().defpool);
    const long kpools = sh::live_kpools(), fmth = sh::live_fmthandles(), ext = sh::live_extensions();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (int i = 0; i < k.runs; ++i) {
            sh::reset();
            sh::out_reset();
            {
                sh::Drive d;
                std::string err;
                if (k.rows == 2)
                    ASSERT_TRUE(sh::drive_open(std::string(KV_SOURCE_DIR) + "/examples/lung/lung_class.json", &d, &err)) << err;
                else
                    ASSERT_TRUE(sh::drive_parse(byjob, std::string(KV_SOURCE_DIR) + "/examples/by", &d, &err)) << err;
                sh::OutTab tab = run(d, {{"THREADS", i % 2}, {"CPUCOUNT", 4}});
                ASSERT_EQ(tab.rows.size(), k.rows) << "drive " << i;
                EXPECT_GT(d.fd.blocks.live(), 0u) << "the design records are the design's";
            }
            ASSERT_EQ(sh::live_blocks(sh::host().defpool), blocks) << "drive " << i;
            ASSERT_EQ(sh::live_kpools(), kpools) << "drive " << i;
            ASSERT_EQ(sh::live_fmthandles(), fmth) << "drive " << i;
            ASSERT_EQ(sh::live_extensions(), ext) << "drive " << i;
            ASSERT_EQ(sh::live_events(), 0) << "drive " << i;
        }
    }
    std::string why;
    EXPECT_TRUE(sh::check_guards(&why)) << why;
}

}  // namespace
