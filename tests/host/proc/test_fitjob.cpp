// A job whose model the stand-in fits ("fit": {"estimate": true}): the
// estimates handed over, the Fit table and its files, the jobs refused before
// the module runs, and the covariate subsets refitted after onbindsub.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvjob.h"
#include "tests/kvtest.h"
#include "abi/rqsource.h"
#include "host/data/shfile.h"
#include "host/kernel/shload.h"
#include "host/kernel/shopt.h"
#include "host/proc/shdriver.h"
#include "host/proc/shfitjob.h"
#include "host/out/shout.h"

namespace {

const std::string REF = KV_REFDIR;

std::string lungjob(const std::string &extra, const std::string &fit = "{\"estimate\": true}",
                    const std::string &model = "age sex ph_ecog")
{
    return "{\"procedure\": \"VELTA\", \"data\": \"lung.csv\","
           " \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0]},"
           " \"model\": \"" + model + "\", \"fit\": " + fit + extra + "}";
}

// job through the module on data folder dir, its tables kept in memory:
// the drive's result (-1: refused before it ran); the fit in *fit.
int drivejob(const std::string &job, const std::string &dir, sh::FitOut *fit = nullptr)
{
    sh::out_reset();
    sh::Drive d;
    std::string err;
    EXPECT_TRUE(sh::drive_parse(job, dir, &d, &err)) << err;
    if (!d.run) return -1;
    if (fit) *fit = d.fit.out;
    d.dj.outdir.clear();
    const int rc = sh::drive_prepare(&d, kv::module()->desc->handler);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? sh::drive_run(&d) : -1;
}

// The rows of the "Concordance" table kept, every value as printed, keyed
// by the source's label.
std::map<std::string, std::vector<double>> concrows()
{
    std::map<std::string, std::vector<double>> rows;
    for (const sh::OutTab &t : sh::out_tables()) {
        if (t.name != "Concordance") continue;
        for (const auto &row : t.rows) {
            std::vector<double> v;
            for (size_t k = 0; k + 1 < row.size(); ++k) v.push_back(row[k].d);
            rows[row.back().s] = v;
        }
    }
    return rows;
}

class FitJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        kv::hostreset();
    }
};

// The lung Cox fits reach the module as the job's estimates and covariance.
TEST_F(FitJob, LungEstimatesHandedOver)
{
    for (const char *ties : {"breslow", "efron"}) {
        SCOPED_TRACE(ties);
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(lungjob(std::string(", \"ties\": \"") + ties + "\""), REF, &d, &err)) << err;
        ASSERT_TRUE(d.fit.done);
        size_t k = 0;
        for (auto &row : kv::csvrows(REF + "/lung_cox_coef.csv")) {
            if (row["ties"] != ties) continue;
            ASSERT_LT(k, d.dj.est.size());
            EXPECT_NEAR(d.dj.est[k], std::stod(row["coef"]), 1e-7);
            EXPECT_NEAR(std::sqrt(d.dj.cov[k * (k + 3) / 2]), std::stod(row["se"]), 1e-6);
            ++k;
        }
        EXPECT_EQ(k, 3u);
        EXPECT_TRUE(d.dj.hascov);
        EXPECT_EQ(d.dj.cov.size(), 6u);
    }
}

// The Fit table: settings, counts, -2 log L, one row per parameter; the two
// files hold the full-precision values.
TEST_F(FitJob, FitTableAndFiles)
{
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(lungjob(", \"ties\": \"efron\""), REF, &d, &err)) << err;
    const std::string dir = kv::tmpdir().string() + "/fitjob";
    std::filesystem::create_directories(dir);
    std::vector<std::string> files;
    const std::string t = sh::fit_report(d, dir, &files);
    EXPECT_EQ(t.rfind("Fit\n", 0), 0u) << t;
    for (const char *want : {"proportional hazards, ties Efron", "Records Used                   213",
                             "Sum of Frequencies             213", "Events                         151",
                             "-2 Log L                       1320.9197", "Wald Chi-Square", "Pr > ChiSq"})
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
    EXPECT_EQ(files, (std::vector<std::string>{"fit_estimates.csv", "fit_covariance.csv"}));
    auto est = kv::csvrows(dir + "/fit_estimates.csv");
    auto ref = kv::csvrows(REF + "/lung_cox_coef.csv");
    ASSERT_EQ(est.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        auto &r = ref[k + 3];  // the Efron rows
        EXPECT_NEAR(std::stod(est[k]["Estimate"]), std::stod(r["coef"]), 1e-7);
        EXPECT_NEAR(std::stod(est[k]["StdErr"]), std::stod(r["se"]), 1e-6);
        const double z = std::stod(r["coef"]) / std::stod(r["se"]);
        EXPECT_NEAR(std::stod(est[k]["WaldChiSq"]), z * z, 1e-5);
        EXPECT_NEAR(std::stod(est[k]["ProbChiSq"]), std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-6);
    }
    EXPECT_EQ(est[0]["Parameter"], "age");
    auto cov = kv::csvrows(dir + "/fit_covariance.csv");
    ASSERT_EQ(cov.size(), 3u);
    for (auto &row : kv::csvrows(REF + "/lung_cox_vcov.csv")) {
        if (row["ties"] != "efron") continue;
        const std::string rn = row["row"] == "ph.ecog" ? "ph_ecog" : row["row"];
        const std::string cn = row["col"] == "ph.ecog" ? "ph_ecog" : row["col"];
        size_t r = rn == "age" ? 0 : rn == "sex" ? 1 : 2;
        EXPECT_NEAR(std::stod(cov[r][cn]), std::stod(row["value"]), 1e-8) << rn << "," << cn;
    }
    // A job whose fit was given has no Fit table.
    sh::Drive g;
    ASSERT_TRUE(sh::drive_parse(lungjob("", "{\"estimates\": [0.01, -0.5, 0.4]}"), REF, &g, &err)) << err;
    EXPECT_EQ(sh::fit_report(g, "", nullptr), "");
}

// A Weibull job: the scale handed over is the fitted one; the table has
// Log(scale) last.
TEST_F(FitJob, WeibullScale)
{
    const std::string job = "{\"procedure\": \"TORVEXA\", \"data\": \"lung.csv\", \"dist\": \"weibull\","
                            " \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0]},"
                            " \"model\": \"age sex ph_ecog\", \"fit\": {\"estimate\": true}}";
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(job, REF, &d, &err)) << err;
    auto ref = kv::csvrows(REF + "/lung_aft_coef.csv");
    EXPECT_NEAR(d.run->job.scale, std::stod(ref[0]["scale"]), 1e-7);
    ASSERT_EQ(d.dj.est.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(d.dj.est[k], std::stod(ref[k]["coef"]), 1e-7);
    const std::string t = sh::fit_report(d, "", nullptr);
    EXPECT_NE(t.find("extreme value of log time, scale estimated"), std::string::npos) << t;
    EXPECT_NE(t.find("Log(scale)"), std::string::npos) << t;
    EXPECT_NE(t.find("Intercept"), std::string::npos) << t;
}

// Jobs refused before the module runs.
TEST_F(FitJob, Refused)
{
    // Separation: a column that is 1 for every early death.
    const std::string dir = kv::tmpdir().string() + "/fitsep";
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir + "/sep.csv");
        f << "time,status,x,grp\n";
        for (int i = 0; i < 40; ++i)
            f << (i + 1) << "," << (i < 20 ? 1 : i % 3 == 0) << "," << std::sin(i * 1.7) << "," << (i < 20) << "\n";
    }
    const std::string sep = "{\"procedure\": \"VELTA\", \"data\": \"sep.csv\","
                            " \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0]},"
                            " \"model\": \"x grp\", \"fit\": {\"estimate\": true}}";
    struct Case {
        std::string job, where, error;
    } cases[] = {
        {sep, dir, "fit: the estimate of grp is still moving: does grp separate events from censored records?"},
        {lungjob("", "{\"estimate\": true, \"estimates\": [1, 2, 3]}"), REF,
         "fit.estimate: refused together with fit.estimates: the model is either fitted here or its fit is given"},
        {lungjob("", "{\"estimate\": true, \"max_iter\": 0}"), REF, "fit.max_iter: must be a whole number from 1 to 1000"},
        {lungjob("", "{\"max_iter\": 5, \"estimates\": [1, 2, 3]}"), REF, "fit.max_iter: goes with \"estimate\": true"},
        {lungjob("", "{\"estimate\": 1}"), REF, "fit.estimate: must be true or false"},
        {lungjob(", \"ties\": \"discrete\""), REF, "fit: ties discrete is not fitted here: give fit.estimates"},
        {lungjob(", \"ties\": \"exact\""), REF, "fit: ties exact is not fitted here: give fit.estimates"},
        {"{\"procedure\": \"TORVEXA\", \"data\": \"lung.csv\", \"dist\": \"gamma\", \"response\": {\"time\": \"time\"},"
         " \"model\": \"age\", \"fit\": {\"estimate\": true}}",
         REF, "fit: dist gamma is not fitted here: give fit.estimates and scale"},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        sh::Drive d;
        std::string err;
        EXPECT_FALSE(sh::drive_parse(cases[k].job, cases[k].where, &d, &err));
        EXPECT_EQ(err, cases[k].error);
        EXPECT_EQ(d.run, nullptr);
    }
    // No event, and fewer records than parameters.
    {
        std::ofstream f(dir + "/few.csv");
        f << "time,status,a,b,c,e\n1,0,1,2,3,5\n2,0,2,1,3,4\n3,1,3,3,1,2\n";
    }
    const std::string few = "{\"procedure\": \"VELTA\", \"data\": \"few.csv\","
                            " \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0, 1]},"
                            " \"model\": \"a b c e\", \"fit\": {\"estimate\": true}}";
    sh::Drive d1;
    std::string err;
    EXPECT_FALSE(sh::drive_parse(few, dir, &d1, &err));
    EXPECT_EQ(err, "fit: no record has an event: there is nothing to fit");
    std::string few2 = few;
    few2.replace(few2.find("[0, 1]"), 6, "[0]");
    sh::Drive d2;
    EXPECT_FALSE(sh::drive_parse(few2, dir, &d2, &err));
    EXPECT_EQ(err, "fit: 3 records for 4 parameters: fewer records than parameters");
}

// fit_job's result says by its code when no record can be fitted (every
// time missing), apart from the other refusals (no event) and a fit.
TEST_F(FitJob, ResultCodes)
{
    const std::string dir = kv::tmpdir().string() + "/fitcodes";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/notime.csv") << "time,status,a\n.,1,1\n.,0,2\n.,1,3\n";
    std::ofstream(dir + "/noevent.csv") << "time,status,a\n1,0,1\n2,0,2\n3,0,3\n";
    std::ofstream(dir + "/good.csv") << "time,status,a\n1,1,1\n2,1,3\n3,0,2\n4,1,1\n";
    struct Case {
        const char *data;
        int why;
        const char *error;
    } cases[] = {
        {"notime.csv", sh::FITWHY_NORECORD, "fit: no usable record"},
        {"noevent.csv", sh::FITWHY_OTHER, "fit: no record has an event: there is nothing to fit"},
        {"good.csv", sh::FITWHY_NONE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(std::string("{\"procedure\": \"VELTA\", \"data\": \"") + c.data +
                                        "\", \"response\": {\"time\": \"time\", \"censor\": \"status\", "
                                        "\"censor_values\": [0]}, \"model\": \"a\", \"fit\": {\"estimates\": [0]}}",
                                    dir, &d, &err))
            << err;
        EXPECT_EQ(sh::fit_job(&d, &err), c.why);
        EXPECT_EQ(err, c.error);
    }
}

// After onbindsub each covariate subset is refitted: the selection, the
// estimates and covariance of its columns (the peer's age + sex fit), and the
// failure flag when the refit is refused.
TEST_F(FitJob, SubsetRefit)
{
    auto bind = [](sh::Drive &d) {
        ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
        ModInstance &mi = d.mi();
        ASSERT_EQ(mi.methods->onstmts(&mi, d.run->first()), 0);
        ASSERT_EQ(mi.methods->onbindsub(&mi, &d.fd.md), 0);
        sh::fit_subsets(&d);
    };
    {
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(lungjob(", \"ties\": \"efron\", \"roc\": [{\"covariates\": [\"age\", \"sex\"]}]"), REF,
                                    &d, &err))
            << err;
        bind(d);
        SubsetSource *sub = d.mi().subhead;
        ASSERT_NE(sub, nullptr);
        ASSERT_EQ(sub->nselect, 3);
        EXPECT_EQ(std::string(sub->select, 3), "110");
        EXPECT_EQ(sub->fail2, 0);
        ASSERT_NE(sub->est, nullptr);
        ASSERT_NE(sub->cov, nullptr);
        size_t k = 0;
        for (auto &row : kv::csvrows(REF + "/lung_class_cox.csv")) {
            if (row["model"] != "subset") continue;
            EXPECT_NEAR(sub->est[k], std::stod(row["coef"]), 1e-7) << row["term"];
            EXPECT_NEAR(std::sqrt(sub->cov[k * (k + 3) / 2]), std::stod(row["se"]), 1e-6) << row["term"];
            ++k;
        }
        EXPECT_EQ(k, 2u);
        d.mi().methods->onterm(&d.mi());
    }
    {
        // TORVEXA: the intercept is refitted but not selected.
        const std::string job = "{\"procedure\": \"TORVEXA\", \"data\": \"lung.csv\","
                                " \"response\": {\"time\": \"time\", \"censor\": \"status\", \"censor_values\": [0]},"
                                " \"model\": \"age sex ph_ecog\", \"fit\": {\"estimate\": true},"
                                " \"roc\": [{\"covariates\": [\"ph_ecog\"]}]}";
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(job, REF, &d, &err)) << err;
        bind(d);
        SubsetSource *sub = d.mi().subhead;
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(std::string(sub->select, size_t(sub->nselect)), "0001");
        ASSERT_NE(sub->est, nullptr);
        EXPECT_LT(sub->est[0], 0) << "a worse performance status shortens the time";
        d.mi().methods->onterm(&d.mi());
    }
    {
        // Ties discrete with the fit given: the subset cannot be refitted.
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(lungjob(", \"ties\": \"discrete\", \"roc\": [{\"covariates\": [\"age\"], \"label\": \"A\"}]",
                                            "{\"estimates\": [0.01, -0.5, 0.4]}"),
                                    REF, &d, &err))
            << err;
        bind(d);
        SubsetSource *sub = d.mi().subhead;
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->fail2, 1);
        EXPECT_EQ(sub->est, nullptr);
        ASSERT_EQ(d.fit.notes.size(), 1u);
        EXPECT_EQ(d.fit.notes[0],
                  "the refit of the covariate subset \"A\" failed: ties discrete is not fitted here: give fit.estimates");
        d.mi().methods->onterm(&d.mi());
    }
}

// The demonstration jobs: lung_uno.json fits the Cox model and gives Uno's
// concordance at 730 days with perturbation standard errors near the peers'
// (se_survC1_perturb 0.02639 for the model, se_survival_nG2 0.02440 for
// age, within 8%); lung_weibull.json fits the Weibull model.
TEST_F(FitJob, DemonstrationJobs)
{
    sh::out_reset();
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_open(std::string(KV_SOURCE_DIR) + "/examples/lung/lung_uno.json", &d, &err)) << err;
    d.dj.outdir.clear();
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    ASSERT_EQ(sh::drive_run(&d), 0);
    bool seen = false;
    for (const sh::OutTab &t : sh::out_tables()) {
        if (t.name != "Concordance") continue;
        seen = true;
        ASSERT_EQ(t.rows.size(), 2u);
        for (const auto &row : t.rows) {
            const std::string src = row.back().s;
            if (src == "Cox model") {
                EXPECT_DOUBLE_EQ(row[0].d, 0.6303821014788815);
                EXPECT_NEAR(row[1].d, 0.02639, 0.08 * 0.02639);
            } else {
                EXPECT_EQ(src, "age");
                EXPECT_NEAR(row[1].d, 0.02440, 0.08 * 0.02440);
            }
        }
    }
    EXPECT_TRUE(seen) << sh::out_text();
    sh::Drive w;
    ASSERT_TRUE(sh::drive_open(std::string(KV_SOURCE_DIR) + "/examples/lung/lung_weibull.json", &w, &err)) << err;
    auto ref = kv::csvrows(REF + "/lung_aft_coef.csv");
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(w.dj.est[k], std::stod(ref[k]["coef"]), 1e-7);
    sh::out_reset();
}

// A CLASS level none of whose records is at risk at an event time (c:
// censored at 0.5, before the first event): the likelihood does not read
// its parameter, which is not estimable; the last of the columns it makes
// a combination of is aliased (estimate and standard error 0, a note), not
// refused as a separation. By hand, the events at 1 (a; at risk two a, two
// b) and 2 (b; at risk one a, two b) give the score of r = e^beta, beta the
// log hazard ratio of a against b: 1/(r + 1) - r/(r + 2) = 0, so r^2 = 2,
// beta = ln 2 / 2, and the information p1 (1 - p1) + p2 (1 - p2) with
// p1 = r/(r + 1), p2 = r/(r + 2), which is 6 sqrt 2 - 8 at r = sqrt 2.
TEST_F(FitJob, ALevelNotAtRiskIsNotEstimable)
{
    const std::filesystem::path dir = kv::freshdir("fitjob-atrisk");
    std::ofstream(dir / "atrisk.csv") << "t,s,g$\n1,1,a\n3,0,a\n2,1,b\n3,0,b\n0.5,0,c\n0.5,0,c\n";
    struct Case {
        const char *cls;
        double est;              // of the estimable column
        int estimable, aliased;  // their positions
    };
    const double b = std::log(2.0) / 2, se = 1 / std::sqrt(6 * std::sqrt(2.0) - 8);
    const Case cases[] = {{R"({"var": "g", "param": "reference"})", b, 0, 1},
                          {R"({"var": "g", "param": "reference", "ref": "first"})", -b, 0, 1},
                          {R"({"var": "g", "param": "effect"})", b, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cls);
        sh::FitOut fit;
        const std::string job = R"({"procedure": "VELTA", "data": "atrisk.csv", "response": {"time": "t", "censor": "s",
            "censor_values": [0]}, "class": [)" + std::string(c.cls) +
                                R"(], "model": "g", "fit": {"estimate": true}, "concordance": {"type": "harrell"}})";
        EXPECT_EQ(drivejob(job, dir.string(), &fit), 0) << fit.error;
        ASSERT_TRUE(fit.ok) << fit.error;
        ASSERT_EQ(fit.est.size(), 2u);
        EXPECT_NEAR(fit.est[size_t(c.estimable)], c.est, 1e-9);
        EXPECT_NEAR(fit.se[size_t(c.estimable)], se, 1e-9);
        EXPECT_EQ(fit.est[size_t(c.aliased)], 0.0);
        EXPECT_EQ(fit.se[size_t(c.aliased)], 0.0);
        EXPECT_EQ(fit.aliased, (std::vector<uint8_t>{0, 1}));
        ASSERT_EQ(fit.notes.size(), 1u);
        EXPECT_NE(fit.notes[0].find("is not estimable"), std::string::npos) << fit.notes[0];
        sh::out_reset();
    }
}

// The same under an orthogonal coding (orthref, first level the reference;
// x1 beside it), with frequencies: level b's records (0, censored, and one
// with no time) are at risk at no event time, and the direction of b is
// gOREF1's column alone, whose information at 0 is rounding: 7e-18 with
// the frequencies, -4e-17 on the records repeated. Repeated, it was aliased
// (its information not positive); with the frequencies it was kept, and the
// fit ran along it and was refused as a separation (seed 20261237 job 374
// of the combination test). Both forms now give the fit of the records
// repeated (frequencies are replication), gOREF1 aliased.
TEST_F(FitJob, ALevelNotAtRiskUnderAnOrthogonalCoding)
{
    const std::filesystem::path dir = kv::freshdir("fitjob-atrisk-orth");
    const char *rows[] = {"6,1,2,-2,a",  "0,0,1,0,b",   "7,0,3,-0.5,c", "7,0,3,-1.5,d", "5,1,3,1,d", "9,1,1,-2,d",
                          ",1,3,-1.5,b", "2,1,2,0.5,c", "7,1,3,-2,d",   "7,1,0,-2,a",   "9,1,2,-1.5,a", ",0,3,0,a"};
    std::ofstream freq(dir / "freq.csv"), rep(dir / "rep.csv");
    freq << "t,s,f,x1,g$\n";
    rep << "t,s,f,x1,g$\n";
    for (const char *r : rows) {
        freq << r << "\n";
        std::string row = r;
        const int f = std::atoi(row.c_str() + row.find(',', row.find(',') + 1) + 1);
        for (int k = 0; k < f; ++k) rep << r << "\n";
    }
    freq.close();
    rep.close();
    sh::FitOut fit[2];
    const char *data[2] = {"freq.csv", "rep.csv"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(data[k]);
        const std::string job = R"({"procedure": "VELTA", "data": ")" + std::string(data[k]) +
                                R"(", "response": {"time": "t", "censor": "s", "censor_values": [0]},)" +
                                (k == 0 ? R"( "freq": "f",)" : "") +
                                R"( "class": [{"var": "g", "param": "orthref", "ref": "first"}], "model": "x1 g",
            "ties": "efron", "fit": {"estimate": true}, "concordance": {"type": "harrell"}})";
        EXPECT_EQ(drivejob(job, dir.string(), &fit[k]), 0) << fit[k].error;
        ASSERT_TRUE(fit[k].ok) << fit[k].error;
        EXPECT_EQ(fit[k].aliased, (std::vector<uint8_t>{0, 1, 0, 0}));
        EXPECT_EQ(fit[k].est[1], 0.0);
        sh::out_reset();
    }
    for (size_t j = 0; j < 4; ++j) {
        EXPECT_NEAR(fit[0].est[j], fit[1].est[j], 1e-9) << j;
        EXPECT_NEAR(fit[0].se[j], fit[1].se[j], 1e-9) << j;
    }
}

}  // namespace

namespace {

// A job on data folder dir through the module: the fit and the rows of the
// "Concordance" table (every value as printed, keyed by the source's label).
struct Ran {
    sh::FitOut fit;
    std::map<std::string, std::vector<double>> conc;
};

Ran runjob(const std::string &job, const std::string &dir)
{
    Ran r;
    EXPECT_EQ(drivejob(job, dir, &r.fit), 0);
    r.conc = concrows();
    EXPECT_EQ(r.conc.size(), 2u) << sh::out_text();
    sh::out_reset();
    return r;
}

}  // namespace

// A frequency is replication: the fit and Harrell's concordance (with its
// standard error and pair counts) of records with frequencies equal those
// of the same records repeated f times. The frequencies taken as weights
// give another Efron fit wherever a record of f > 1 has an event (its f
// tied events become one), and the same Breslow fit. A weight enters the
// fit only: the data variable's concordance is the same with and without
// it, and the model's equals that of the unweighted job given the weighted
// fit's estimates.
TEST_F(FitJob, FrequencyIsReplication)
{
    const std::filesystem::path dir = kv::freshdir("fitjob-freq");
    // t, c, f, w, x, v
    const double rec[][6] = {{1, 1, 4, 1.5, 0.5, 3},  {2, 1, 1, 0.5, -1, 1},  {2, 1, 3, 2, 0.2, 2},
                             {3, 0, 1, 1, 1.5, 0.5},  {4, 1, 4, 1, -0.3, 4},  {4, 1, 1, 3, 0.8, 2.5},
                             {5, 0, 2, 1, 0.1, 1.5},  {6, 1, 1, 0.7, -0.6, 0.2}, {6, 1, 2, 1.2, 1.1, 3.5},
                             {7, 0, 1, 1, 0.4, 0.8},  {8, 1, 1, 2, -0.9, 2.2}, {9, 0, 3, 1, 0.3, 1.1}};
    std::string freq = "t,c,f,w,x,v\n", dup = freq;
    for (const auto &r : rec) {
        char b[128];
        std::snprintf(b, sizeof b, "%g,%g,%g,%g,%g,%g\n", r[0], r[1], r[2], r[3], r[4], r[5]);
        freq += b;
        for (int k = 0; k < int(r[2]); ++k) dup += b;
    }
    std::ofstream(dir / "freq.csv") << freq;
    std::ofstream(dir / "dup.csv") << dup;
    auto job = [](const char *data, const std::string &ties, const std::string &extra, const std::string &fit) {
        return std::string("{\"procedure\": \"VELTA\", \"data\": \"") + data +
               "\", \"response\": {\"time\": \"t\", \"censor\": \"c\", \"censor_values\": [0]}, \"model\": \"x\","
               " \"ties\": \"" + ties + "\", \"fit\": " + fit + extra +
               ", \"roc\": [{\"var\": \"v\", \"label\": \"v\"}], \"roc_options\": {\"label\": \"M\"},"
               " \"concordance\": {\"type\": \"harrell\", \"se\": true}}";
    };
    const std::string est = "{\"estimate\": true}";
    for (const char *ties : {"efron", "breslow"}) {
        SCOPED_TRACE(ties);
        const Ran f = runjob(job("freq.csv", ties, ", \"freq\": \"f\"", est), dir.string());
        const Ran d = runjob(job("dup.csv", ties, "", est), dir.string());
        const Ran fw = runjob(job("freq.csv", ties, ", \"weight\": \"f\"", est), dir.string());
        ASSERT_TRUE(f.fit.ok && d.fit.ok && fw.fit.ok);
        EXPECT_EQ(f.fit.sumf, 24);
        EXPECT_EQ(d.fit.nrec, 24);
        EXPECT_NEAR(f.fit.est[0], d.fit.est[0], 1e-12);
        EXPECT_NEAR(f.fit.se[0], d.fit.se[0], 1e-12);
        EXPECT_NEAR(f.fit.loglik, d.fit.loglik, 1e-11);
        for (const auto &[src, v] : d.conc) {
            SCOPED_TRACE(src);
            ASSERT_EQ(f.conc.count(src), 1u);
            ASSERT_EQ(f.conc.at(src).size(), v.size());
            for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(f.conc.at(src)[k], v[k], 1e-12 * std::max(1.0, std::fabs(v[k])));
        }
        if (std::string(ties) == "efron")
            EXPECT_GT(std::fabs(fw.fit.est[0] - d.fit.est[0]), 1e-3) << "coxph(weights = f) is another fit: " << fw.fit.est[0] << " " << d.fit.est[0];
        else
            EXPECT_NEAR(fw.fit.est[0], d.fit.est[0], 1e-12);
    }
    // Weights: the fit moves, the statistics only through it.
    const Ran w = runjob(job("freq.csv", "efron", ", \"freq\": \"f\", \"weight\": \"w\"", est), dir.string());
    const Ran f = runjob(job("freq.csv", "efron", ", \"freq\": \"f\"", est), dir.string());
    char given[64];
    std::snprintf(given, sizeof given, "{\"estimates\": [%.17g]}", w.fit.est[0]);
    const Ran g = runjob(job("freq.csv", "efron", ", \"freq\": \"f\"", given), dir.string());
    ASSERT_TRUE(w.fit.ok && f.fit.ok);
    EXPECT_GT(std::fabs(w.fit.est[0] - f.fit.est[0]), 1e-3);
    ASSERT_TRUE(w.conc.count("v") && f.conc.count("v") && g.conc.count("M") && w.conc.count("M"));
    EXPECT_EQ(w.conc.at("v"), f.conc.at("v"));
    EXPECT_EQ(w.conc.at("M"), g.conc.at("M"));
}

namespace {

// A model fitted here with case weights gets its influence rows from the
// weighted score: the IPCW limits, the AUC differences and Uno's standard
// error run (the 8 records of the report, which stopped with 1054/220 at
// the weighted optimum) and give finite limits.
TEST_F(FitJob, WeightedFitResamples)
{
    const std::filesystem::path dir = kv::freshdir("fitjob-weighted");
    std::ofstream(dir / "w8.csv") << "t,s,x,w,v\n1,1,0.5,1,3\n2,1,-1.2,3,1\n3,0,0.3,1,2\n4,1,1.1,0.5,0.5\n"
                                     "5,1,-0.4,2,4\n6,0,0.9,1,2.5\n7,1,-0.8,1,1.5\n8,1,0.2,4,0.2\n";
    const std::string head = "{\"data\": \"w8.csv\", \"response\": {\"time\": \"t\", \"censor\": \"s\", \"censor_values\": [0]},"
                             " \"model\": \"x\", \"weight\": \"w\", \"fit\": {\"estimate\": true}, ";
    const std::string ipcw = "\"roc_options\": {\"method\": \"ipcw\", \"times\": [3], \"clm\": true, \"seed\": 7, \"replicates\": 40, \"auc_table\": true";
    const std::string cases[] = {
        head + "\"procedure\": \"VELTA\", " + ipcw + "}}",
        head + "\"procedure\": \"VELTA\", \"ties\": \"efron\", \"roc\": [{\"var\": \"v\"}], " + ipcw +
            ", \"aucdiff_table\": true}}",
        head + "\"procedure\": \"VELTA\", \"concordance\": {\"type\": \"uno\", \"se\": true, \"seed\": 7, \"replicates\": 40}}",
        head + "\"procedure\": \"TORVEXA\", \"dist\": \"weibull\", \"concordance\": {\"type\": \"uno\", \"se\": true, \"seed\": 7,"
               " \"replicates\": 40}}",
        head + "\"procedure\": \"TORVEXA\", \"dist\": \"weibull\", " + ipcw + "}}"};
    for (const std::string &job : cases) {
        SCOPED_TRACE(job);
        EXPECT_EQ(drivejob(job, dir.string()), 0) << sh::out_text();
        EXPECT_EQ(sh::out_text().find("not at the optimum"), std::string::npos) << sh::out_text();
        int limits = 0;
        for (const sh::OutTab &t : sh::out_tables()) {
            for (size_t c = 0; c < t.cols.size(); ++c) {
                if (t.cols[c].name != "Lower" && t.cols[c].name != "StdErr") continue;
                for (const auto &row : t.rows) {
                    EXPECT_TRUE(std::isfinite(row[c].d)) << t.name << " " << t.cols[c].name;
                    ++limits;
                }
            }
        }
        EXPECT_GT(limits, 0) << sh::out_text();
        sh::out_reset();
    }
}

}  // namespace

namespace {

// A covariate subset of a model with a CLASS variable coded glm (a design
// of less than full rank), given its estimates without a covariance, is
// evaluated as under reference coding: subset "x" at estimate 1 is the
// data variable lp = x, row for row, and its C is that of the literal
// pair count (concordant: the earlier event has the larger x).
TEST_F(FitJob, GlmSubsetEvaluated)
{
    const std::filesystem::path dir = kv::freshdir("fitjob-glmsub");
    const double t[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, s[] = {1, 1, 0, 1, 1, 0, 1, 1, 1, 0};
    const double x[] = {0.5, -1.2, 0.3, 1.1, -0.4, 0.9, -0.8, 0.2, 0.7, -0.1};
    const char *g[] = {"a", "b", "a", "c", "b", "c", "a", "b", "c", "a"};
    std::string csv = "t,s,x,g,lp\n";
    for (int i = 0; i < 10; ++i) {
        char b[96];
        std::snprintf(b, sizeof b, "%g,%g,%g,%s,%g\n", t[i], s[i], x[i], g[i], x[i]);
        csv += b;
    }
    std::ofstream(dir / "g.csv") << csv;
    double conc = 0, disc = 0;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            if (s[i] == 1 && t[i] < t[j]) (x[i] > x[j] ? conc : disc) += 1;
    ASSERT_EQ(conc + disc, 34);
    for (const char *param : {"glm", "reference"}) {
        SCOPED_TRACE(param);
        const bool glm = std::string(param) == "glm";
        const std::string job = std::string("{\"procedure\": \"VELTA\", \"data\": \"g.csv\", \"response\": {\"time\": \"t\","
                                            " \"censor\": \"s\", \"censor_values\": [0]}, \"class\": [{\"var\": \"g\", \"param\": \"") +
                                param + "\"}], \"model\": \"x g\", \"fit\": {\"estimates\": [0.5, 0.3, 0" + (glm ? ", 0" : "") +
                                "]}, \"roc\": [{\"covariates\": \"x\", \"label\": \"sub\", \"fit\": {\"estimates\": [1.0]}},"
                                " {\"var\": \"lp\"}], \"concordance\": {\"type\": \"harrell\", \"se\": true}}";
        EXPECT_EQ(drivejob(job, dir.string()), 0) << sh::out_text();
        EXPECT_EQ(sh::out_text().find("cannot be evaluated"), std::string::npos) << sh::out_text();
        std::map<std::string, std::vector<double>> rows = concrows();
        ASSERT_TRUE(rows.count("sub") && rows.count("lp")) << sh::out_text();
        EXPECT_EQ(rows["sub"], rows["lp"]);
        EXPECT_NEAR(rows["sub"][0], conc / (conc + disc), 1e-15);
        EXPECT_EQ(rows["sub"][2], conc);
        EXPECT_EQ(rows["sub"][3], disc);
        sh::out_reset();
    }
}

}  // namespace
