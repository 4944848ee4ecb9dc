// The stand-in's fitter against the peers' fits (lung_cox_*, lung_aft_*,
// synth2000_fit_*; tests/data/README.md), and the fits it refuses.
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "host/proc/shfit.h"

namespace {

const std::string REF = KV_REFDIR;

struct Records {
    std::vector<double> t, st, f, w, x;
    int p = 0;
};

// Columns cols of a reference data set; icpt: a column of 1 first.
Records load(const std::string &file, const std::vector<std::string> &cols, bool icpt)
{
    Records r;
    r.p = int(cols.size()) + (icpt ? 1 : 0);
    for (auto &row : kv::csvrows(REF + "/" + file)) {
        r.t.push_back(std::stod(row["time"]));
        r.st.push_back(std::stod(row["status"]));
        r.f.push_back(row.count("f") ? std::stod(row["f"]) : 1.0);
        if (icpt) r.x.push_back(1.0);
        for (const std::string &c : cols) r.x.push_back(std::stod(row[c]));
        r.w.push_back(1.0 + (row.count("x1") ? std::stod(row["x1"]) / 4 : 0.0));
    }
    return r;
}

sh::FitIn input(const Records &r, int proc, bool freq, bool weight)
{
    sh::FitIn in;
    in.proc = proc;
    in.n = int64_t(r.t.size());
    in.p = r.p;
    in.time = r.t.data();
    in.status = r.st.data();
    in.freq = freq ? r.f.data() : nullptr;
    in.weight = weight ? r.w.data() : nullptr;
    in.x = r.x.data();
    in.intercept = proc == sh::FIT_TORVEXA ? 0 : -1;
    return in;
}

struct Ref {
    std::vector<double> coef, se;
    double loglik = 0, loglik0 = 0, scale = 1;
    std::map<std::pair<std::string, std::string>, double> vcov;
    std::vector<std::string> terms;
};

Ref reference(const std::string &coeffile, const std::string &vcovfile, const char *key, const std::string &model)
{
    Ref ref;
    for (auto &row : kv::csvrows(REF + "/" + coeffile)) {
        if (row[key] != model) continue;
        ref.terms.push_back(row["term"]);
        ref.coef.push_back(std::stod(row["coef"]));
        ref.se.push_back(std::stod(row["se"]));
        ref.loglik = std::stod(row["loglik"]);
        ref.loglik0 = std::stod(row["loglik_null"]);
        if (row.count("scale") && row["scale"] != "NA") {
            ref.scale = std::stod(row["scale"]);
        }
    }
    for (auto &row : kv::csvrows(REF + "/" + vcovfile))
        if (row[key] == model) ref.vcov[{row["row"], row["col"]}] = std::stod(row["value"]);
    return ref;
}

// est/se/cov of a fit against a reference; the AFT's Log(scale) is the last term.
void compare(const sh::FitOut &out, const Ref &ref, bool aft, bool nullll)
{
    ASSERT_TRUE(out.ok) << out.error;
    const size_t p = out.est.size();
    ASSERT_EQ(ref.terms.size(), p + ((aft && ref.terms.back() == "Log(scale)") ? 1 : 0));
    for (size_t j = 0; j < p; ++j) {
        EXPECT_NEAR(out.est[j], ref.coef[j], 1e-7) << ref.terms[j];
        EXPECT_NEAR(out.se[j], ref.se[j], 1e-6) << ref.terms[j];
        for (size_t l = 0; l <= j; ++l)
            EXPECT_NEAR(out.cov[j * (j + 1) / 2 + l], ref.vcov.at({ref.terms[j], ref.terms[l]}), 1e-8)
                << ref.terms[j] << "," << ref.terms[l];
    }
    if (aft && ref.terms.size() > p) {
        EXPECT_NEAR(std::log(out.scale), ref.coef[p], 1e-7);
        EXPECT_NEAR(out.logscale_se, ref.se[p], 1e-6);
        const size_t q = p + 1;
        for (size_t l = 0; l < q; ++l)
            EXPECT_NEAR(out.fullcov[p * q / 2 + l], ref.vcov.at({ref.terms[p], ref.terms[l]}), 1e-8) << ref.terms[l];
    }
    EXPECT_NEAR(out.loglik, ref.loglik, 1e-10);
    if (nullll) {
        EXPECT_NEAR(out.loglik0, ref.loglik0, 1e-10);
    }
}

TEST(Fit, LungCox)
{
    Records r = load("lung.csv", {"age", "sex", "ph_ecog"}, false);
    for (auto [ties, name] : {std::pair{1, "breslow"}, std::pair{2, "efron"}}) {
        SCOPED_TRACE(name);
        sh::FitIn in = input(r, sh::FIT_VELTA, false, false);
        in.ties = ties;
        sh::FitOut out;
        EXPECT_TRUE(sh::fit_model(in, &out)) << out.error;
        compare(out, reference("lung_cox_coef.csv", "lung_cox_vcov.csv", "ties", name), false, true);
        EXPECT_EQ(out.nrec, 213);
        EXPECT_EQ(out.sumf, 213);
        EXPECT_TRUE(out.notes.empty());
    }
}

struct AftCase {
    const char *name;
    int dist;
    bool fixscale;
};
const AftCase kAft[] = {{"weibull", 4, false}, {"exponential", 4, true}, {"lognormal", 2, false}, {"loglogistic", 3, false}};

TEST(Fit, LungAft)
{
    Records r = load("lung.csv", {"age", "sex", "ph_ecog"}, true);
    for (const AftCase &c : kAft) {
        SCOPED_TRACE(c.name);
        sh::FitIn in = input(r, sh::FIT_TORVEXA, false, false);
        in.dist = c.dist;
        in.fixscale = c.fixscale;
        sh::FitOut out;
        EXPECT_TRUE(sh::fit_model(in, &out)) << out.error;
        compare(out, reference("lung_aft_coef.csv", "lung_aft_vcov.csv", "dist", c.name), true, false);
    }
}

// The nine synth2000 fits: frequencies as repeated rows, w = 1 + x1/4.
TEST(Fit, Synth2000)
{
    struct Case {
        const char *model;
        int proc, ties, dist;
        bool fixscale, weight;
    };
    const Case cases[] = {
        {"cox_breslow_f", 1, 1, 0, false, false},     {"cox_efron_f", 1, 2, 0, false, false},
        {"cox_breslow_fw", 1, 1, 0, false, true},     {"cox_efron_fw", 1, 2, 0, false, true},
        {"aft_weibull_f", 2, 0, 4, false, false},     {"aft_weibull_fw", 2, 0, 4, false, true},
        {"aft_exponential_f", 2, 0, 4, true, false},  {"aft_lognormal_f", 2, 0, 2, false, false},
        {"aft_loglogistic_f", 2, 0, 3, false, false},
    };
    Records cox = load("synth2000.csv", {"x1", "x2"}, false);
    Records aft = load("synth2000.csv", {"x1", "x2"}, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        sh::FitIn in = input(c.proc == 1 ? cox : aft, c.proc, true, c.weight);
        in.ties = c.ties ? c.ties : 1;
        in.dist = c.dist ? c.dist : 4;
        in.fixscale = c.fixscale;
        sh::FitOut out;
        EXPECT_TRUE(sh::fit_model(in, &out)) << out.error;
        compare(out, reference("synth2000_fit_coef.csv", "synth2000_fit_vcov.csv", "model", c.model), c.proc == 2,
                c.proc == 1);
    }
}

// A column that is a combination of the ones before it: estimate 0, zero
// covariance row, a note; the other columns as without it.
TEST(Fit, Collinear)
{
    for (int proc : {sh::FIT_VELTA, sh::FIT_TORVEXA}) {
        SCOPED_TRACE(proc);
        const bool aft = proc == sh::FIT_TORVEXA;
        Records r = load("lung.csv", {"age", "sex", "ph_ecog"}, aft);
        Records r2 = r;
        r2.p = r.p + 1;
        r2.x.clear();
        for (size_t i = 0; i < r.t.size(); ++i) {
            const double *xi = &r.x[i * size_t(r.p)];
            for (int j = 0; j < r.p; ++j) r2.x.push_back(xi[j]);
            r2.x.push_back(2 * xi[r.p - 3] - xi[r.p - 1] + 1);  // 2 age - ph_ecog + 1
        }
        std::vector<std::string> names = {"age", "sex", "ph_ecog", "mix"};
        if (aft) names.insert(names.begin(), "Intercept");
        sh::FitIn in = input(r, proc, false, false), in2 = input(r2, proc, false, false);
        in2.names = &names;
        sh::FitOut a, b;
        ASSERT_TRUE(sh::fit_model(in, &a)) << a.error;
        ASSERT_TRUE(sh::fit_model(in2, &b)) << b.error;
        ASSERT_EQ(b.notes.size(), 1u);
        EXPECT_EQ(b.notes[0], "mix is a linear combination of the columns before it: its estimate is set to 0");
        const size_t p = size_t(r.p);
        EXPECT_EQ(b.aliased[p], 1);
        EXPECT_EQ(b.est[p], 0.0);
        for (size_t l = 0; l <= p; ++l) EXPECT_EQ(b.cov[p * (p + 1) / 2 + l], 0.0);
        for (size_t j = 0; j < p; ++j) {
            EXPECT_NEAR(b.est[j], a.est[j], 1e-10);
            EXPECT_NEAR(b.se[j], a.se[j], 1e-10);
        }
        EXPECT_NEAR(b.loglik, a.loglik, 1e-9);
    }
}

// Separation: the estimate runs away; the fit is refused and names it.
TEST(Fit, StillMoving)
{
    Records r;
    r.p = 2;
    for (int i = 0; i < 40; ++i) {
        r.t.push_back(1 + i);
        const bool early = i < 20;
        r.st.push_back(early ? 1 : (i % 3 == 0));
        r.f.push_back(1);
        r.w.push_back(1);
        r.x.push_back(std::sin(i * 1.7));          // noise
        r.x.push_back(early ? 1.0 : 0.0);          // the separating column: every early record dies first
    }
    std::vector<std::string> names = {"noise", "grp"};
    sh::FitIn in = input(r, sh::FIT_VELTA, false, false);
    in.names = &names;
    sh::FitOut out;
    EXPECT_FALSE(sh::fit_model(in, &out));
    EXPECT_EQ(out.error, "the estimate of grp is still moving: does grp separate events from censored records?");
    // Without the separating column it converges.
    Records r1 = r;
    r1.p = 1;
    r1.x.clear();
    for (size_t i = 0; i < r.t.size(); ++i) r1.x.push_back(r.x[2 * i]);
    sh::FitIn in1 = input(r1, sh::FIT_VELTA, false, false);
    EXPECT_TRUE(sh::fit_model(in1, &out)) << out.error;
    // Too few iterations for a regular fit.
    Records lung = load("lung.csv", {"age", "sex", "ph_ecog"}, false);
    sh::FitIn in2 = input(lung, sh::FIT_VELTA, false, false);
    in2.maxiter = 1;
    EXPECT_FALSE(sh::fit_model(in2, &out));
    EXPECT_NE(out.error.find("is still moving"), std::string::npos) << out.error;
}

// Weights enter the fit as case weights: scaling them all by k leaves the
// estimates as they are, divides the covariance by k and makes the log
// likelihood k (L - D ln k) for the proportional-hazards fits (D the weighted
// event total: every risk-set sum is k times larger), k L for the others.
// The test of convergence must not depend on k: at 1e9 the score at the
// estimates is 1e9 times larger, at 1e-9 smaller, and at k = e^(L/D) the
// log likelihood at the estimates is 0. The peers' fits of synth2000 with
// w = 1 + x1/4 (on the rows repeated f times) are the values every scale
// must give.
TEST(Fit, WeightScaleFree)
{
    struct Case {
        const char *model;
        int proc, ties, dist;
    };
    const Case cases[] = {{"cox_breslow_fw", 1, 1, 0}, {"cox_efron_fw", 1, 2, 0}, {"aft_weibull_fw", 2, 0, 4}};
    Records cox = load("synth2000.csv", {"x1", "x2"}, false);
    Records aft = load("synth2000.csv", {"x1", "x2"}, true);
    for (const Case &c : cases) {
        const Records &r = c.proc == 1 ? cox : aft;
        const Ref ref = reference("synth2000_fit_coef.csv", "synth2000_fit_vcov.csv", "model", c.model);
        double dw = 0;
        for (size_t i = 0; i < r.t.size(); ++i)
            if (r.st[i] != 0) dw += r.f[i] * r.w[i];
        std::vector<double> scales = {1.0, 1e9, 1e-9};
        if (c.proc == 1) scales.push_back(std::exp(ref.loglik / dw));
        for (double k : scales) {
            SCOPED_TRACE(std::string(c.model) + " weights x " + std::to_string(k));
            Records rk = r;
            for (double &w : rk.w) w *= k;
            sh::FitIn in = input(rk, c.proc, true, true);
            in.ties = c.ties ? c.ties : 1;
            in.dist = c.dist ? c.dist : 4;
            sh::FitOut out;
            ASSERT_TRUE(sh::fit_model(in, &out)) << out.error;
            const size_t p = out.est.size();
            for (size_t j = 0; j < p; ++j) {
                EXPECT_NEAR(out.est[j], ref.coef[j], 1e-7) << ref.terms[j];
                EXPECT_NEAR(out.se[j] * std::sqrt(k), ref.se[j], 1e-6) << ref.terms[j];
            }
            if (c.proc == 1) {
                const double ll = k * (ref.loglik - dw * std::log(k));
                EXPECT_NEAR(out.loglik, ll, 1e-10 * k * std::fabs(ref.loglik));
            } else {
                EXPECT_NEAR(std::log(out.scale), ref.coef[p], 1e-7);
                EXPECT_NEAR(out.loglik, k * ref.loglik, 1e-10 * k * std::fabs(ref.loglik));
            }
        }
    }
}

// Separation by CLASS levels: 60 levels of 3 records each (about a third
// censored), an age effect; the levels whose records are all censored have
// estimates that run away (by about 1 an iteration) and the refusal must
// name one of them. Under effect coding (level 0, the reference, coded -1
// in every column) every column runs away a little with them: a step taken
// relative to the estimate then named levels with events (seeds 2, 3, 4
// and 10).
TEST(Fit, SeparationNamesTheColumn)
{
    for (bool effect : {true, false}) {
        for (uint64_t seed : {2, 3, 4, 10}) {
            SCOPED_TRACE(std::string(effect ? "effect" : "reference") + " coding, seed " + std::to_string(seed));
            const int L = 60, N = 180;
            Records r;
            r.p = L;
            uint64_t st = seed;
            auto unif = [&]() {
                st = st * 6364136223846793005ULL + 1442695040888963407ULL;
                return double(st >> 11) / 9007199254740992.0;
            };
            std::vector<std::string> names = {"age"};
            for (int l = 1; l < L; ++l) names.push_back("grp" + std::to_string(l));
            for (int i = 0; i < N; ++i) {
                const int l = i % L;
                const double age = 40 + 30 * unif();
                r.t.push_back(std::ceil(-std::log(unif()) * 100 * std::exp(-0.02 * (age - 55))));
                r.st.push_back(unif() < 0.67 ? 1.0 : 0.0);
                r.x.push_back(age);
                for (int c = 1; c < L; ++c) r.x.push_back(l == c ? 1.0 : (effect && l == 0 ? -1.0 : 0.0));
            }
            sh::FitIn in = input(r, sh::FIT_VELTA, false, false);
            in.ties = 2;
            in.names = &names;
            sh::FitOut out;
            ASSERT_FALSE(sh::fit_model(in, &out));
            const std::string head = "the estimate of grp";
            ASSERT_EQ(out.error.rfind(head, 0), 0u) << out.error;
            const int lev = std::atoi(out.error.c_str() + head.size());
            ASSERT_GT(lev, 0) << out.error;
            const std::string nm = "grp" + std::to_string(lev);
            EXPECT_EQ(out.error, "the estimate of " + nm + " is still moving: does " + nm +
                                     " separate events from censored records?");
            for (int i = lev; i < N; i += L) EXPECT_EQ(r.st[size_t(i)], 0.0) << out.error;
        }
    }
}

// A CLASS variable of k levels as design columns: level l of record i is
// (i * 7 + i / 5) % k; reference coding (the last level all 0) or effect
// coding (the last level -1 in every column).
void addclass(Records *r, int k, bool effect)
{
    const size_t n = r->t.size(), p = size_t(r->p);
    std::vector<double> x;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < p; ++j) x.push_back(r->x[i * p + j]);
        const int l = int((i * 7 + i / 5) % size_t(k));
        for (int c = 0; c + 1 < k; ++c) x.push_back(l == c ? 1.0 : (effect && l == k - 1 ? -1.0 : 0.0));
    }
    r->x = x;
    r->p += k - 1;
}

// The sums of the non-zero values only (uncentred CLASS columns) give the
// fit of the full per-record sums over centred columns: the same estimates,
// covariance and log likelihood, for both ties, both codings, frequencies
// and weights, and the location-scale fits; the same refusal under
// separation.
TEST(Fit, SparseEqualsDense)
{
    struct Case {
        const char *name;
        int proc, ties, dist;
        bool effect, freq, weight;
    };
    const Case cases[] = {
        {"breslow reference", 1, 1, 4, false, false, false}, {"efron effect f w", 1, 2, 4, true, true, true},
        {"efron reference f", 1, 2, 4, false, true, false},  {"weibull effect", 2, 1, 4, true, false, false},
        {"lognormal reference f w", 2, 1, 2, false, true, true}, {"loglogistic effect", 2, 1, 3, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool aft = c.proc == sh::FIT_TORVEXA;
        // With frequencies synth2000 (w = 1 + x1/4), else lung.
        Records r = c.freq ? load("synth2000.csv", {"x1", "x2"}, aft) : load("lung.csv", {"age", "sex", "ph_ecog"}, aft);
        addclass(&r, 9, c.effect);
        sh::FitIn in = input(r, c.proc, c.freq, c.weight);
        in.ties = c.ties;
        in.dist = c.dist;
        sh::FitIn dense = in;
        dense.dense = true;
        sh::FitOut a, b;
        ASSERT_TRUE(sh::fit_model(in, &a)) << a.error;
        ASSERT_TRUE(sh::fit_model(dense, &b)) << b.error;
        ASSERT_EQ(a.est.size(), b.est.size());
        for (size_t j = 0; j < a.est.size(); ++j) {
            EXPECT_NEAR(a.est[j], b.est[j], 1e-10 * (1 + std::fabs(b.est[j]))) << j;
            EXPECT_NEAR(a.se[j], b.se[j], 1e-10 * b.se[j]) << j;
        }
        for (size_t k = 0; k < a.cov.size(); ++k) EXPECT_NEAR(a.cov[k], b.cov[k], 1e-10 * std::fabs(b.cov[0])) << k;
        EXPECT_NEAR(a.loglik, b.loglik, 1e-10 * std::fabs(b.loglik));
        EXPECT_NEAR(a.loglik0, b.loglik0, 1e-10 * std::fabs(b.loglik0));
        if (aft) {
            EXPECT_NEAR(a.scale, b.scale, 1e-10 * b.scale);
        }
        EXPECT_EQ(a.iter, b.iter);
    }
}

// Efron over the units of a time in closed form (above FitIn::efronlit
// units) gives the fit of the unit-by-unit sum, the literal form kept as
// the oracle: synth2000 with every frequency times 1000 (thousands of tied
// event units a time), full per-record sums and the sparse CLASS sums,
// with and without weights.
TEST(Fit, EfronClosedFormEqualsUnits)
{
    struct Case {
        const char *name;
        bool cls, weight;
    };
    const Case cases[] = {{"dense", false, false}, {"dense w", false, true}, {"class", true, false}, {"class w", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Records r = load("synth2000.csv", {"x1", "x2"}, false);
        for (double &f : r.f) f *= 1000;
        if (c.cls) addclass(&r, 5, false);
        sh::FitIn in = input(r, sh::FIT_VELTA, true, c.weight);
        in.ties = 2;
        sh::FitIn units = in;
        units.efronlit = 1e300;
        sh::FitOut a, b;
        ASSERT_TRUE(sh::fit_model(in, &a)) << a.error;
        ASSERT_TRUE(sh::fit_model(units, &b)) << b.error;
        ASSERT_EQ(a.est.size(), b.est.size());
        for (size_t j = 0; j < a.est.size(); ++j) {
            EXPECT_NEAR(a.est[j], b.est[j], 1e-10 * (1 + std::fabs(b.est[j]))) << j;
            EXPECT_NEAR(a.se[j], b.se[j], 1e-10 * b.se[j]) << j;
        }
        EXPECT_NEAR(a.loglik, b.loglik, 1e-10 * std::fabs(b.loglik));
        EXPECT_NEAR(a.loglik0, b.loglik0, 1e-10 * std::fabs(b.loglik0));
        EXPECT_EQ(a.iter, b.iter);
    }
}

// A CLASS variable of 1,000 levels on 3,000 records (3 a level, about a
// third censored): each record costs its two non-zero values, not a
// 1,000 x 1,000 accumulation. Some levels have only censored records, so
// their estimates run away and the fit is refused naming such a level's
// column, as the full accumulation refuses it.
TEST(Fit, ThousandLevels)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a case of speed: the sanitizers' unoptimised build takes minutes over its linear algebra";
#endif
    Records r;
    r.p = 1 + 999;
    uint64_t st = 12345;
    auto unif = [&]() {
        st = st * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(st >> 11) / 9007199254740992.0;
    };
    std::vector<std::string> names = {"age"};
    for (int l = 1; l < 1000; ++l) names.push_back("grp" + std::to_string(l));
    for (int i = 0; i < 3000; ++i) {
        const int l = i % 1000;
        const double age = 40 + 30 * unif();
        r.t.push_back(std::ceil(-std::log(unif()) * 100 * std::exp(-0.02 * (age - 55))));
        r.st.push_back(unif() < 0.67 ? 1.0 : 0.0);
        r.f.push_back(1);
        r.w.push_back(1);
        r.x.push_back(age);
        for (int c = 1; c < 1000; ++c) r.x.push_back(l == c ? 1.0 : 0.0);
    }
    sh::FitIn in = input(r, sh::FIT_VELTA, false, false);
    in.ties = 2;
    in.names = &names;
    sh::FitOut out;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sh::fit_model(in, &out));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("the 1,000-level fit of 3,000 records took %.2f s (%d iterations)\n", secs, out.iter);
    ::testing::Test::RecordProperty("seconds", std::to_string(secs));
    EXPECT_EQ(out.error.rfind("the estimate of grp", 0), 0u) << out.error;
    // The level named has no event.
    const int lev = std::atoi(out.error.c_str() + std::strlen("the estimate of grp"));
    ASSERT_GT(lev, 0);
    for (int i = lev; i < 3000; i += 1000) EXPECT_EQ(r.st[size_t(i)], 0.0) << i;
}

// Separation that rounding stops: in a BY group's 8 records (14 units of
// frequency; model x2 x1 g, g ordinal-coded: a (0, 0), b (1, 0), c (1, 1))
// the one record of level a is the first event (time 0) and leaves the risk
// set at once, so its term e^eta_a / sum e^eta grows towards 1 as every
// other record's eta falls: the log likelihood has no maximum (by hand). Run
// down far enough, the others' terms vanish to rounding, the log likelihood
// stops changing and a step came out small: with the frequencies the fit was
// taken as converged after 30 iterations (ga -95.7, standard errors 0 and
// 8.5e5), while the same records repeated by their frequencies were refused.
// Both forms are refused now, naming ga.
TEST(Fit, SeparationThatRoundingStopsIsRefused)
{
    const double rec[][7] = {// t, s, f, w, x1, x2, level
                             {0, 1, 2, 1, 0.5, -1.25, 0},  {4, 0, 2, 1, -1, 1.25, 1},    {4, 1, 2, 3, -1.5, 1.25, 2},
                             {1.5, 1, 0, 0.5, 0, 0.75, 1}, {5, 0, 0, 0.5, 0, 0.25, 0},   {2.5, 1, 0, 2, -1.5, 0, 0},
                             {5, 1, 2, 3, -1, -1, 1},      {3, 1, 0, 0.5, 0, -0.5, 0},   {5, 1, 0, 1, 0, 1.25, 2},
                             {5, 1, 2, 1, -1.5, 0.25, 2},  {4, 0, 1, 3, -0.5, 1.25, 2},  {1, 0, 1, 1, -0.5, 0.75, 2},
                             {3.5, 0, 0, 2, -2, -1.25, 0}, {2, 0, 2, 3, 1, -0.5, 2}};
    const std::vector<std::string> names = {"x2", "x1", "ga", "gb"};
    for (bool dup : {false, true}) {
        SCOPED_TRACE(dup ? "records repeated" : "frequencies");
        Records r;
        r.p = 4;
        for (const auto &x : rec)
            for (int k = 0; k < (dup ? int(x[2]) : 1); ++k) {
                r.t.push_back(x[0]);
                r.st.push_back(x[1]);
                r.f.push_back(x[2]);
                r.w.push_back(x[3]);
                for (double v : {x[5], x[4], x[6] >= 1 ? 1.0 : 0.0, x[6] >= 2 ? 1.0 : 0.0}) r.x.push_back(v);
            }
        sh::FitIn in = input(r, sh::FIT_VELTA, !dup, true);
        in.names = &names;
        sh::FitOut out;
        EXPECT_FALSE(sh::fit_model(in, &out)) << "iterations " << out.iter;
        EXPECT_EQ(out.error, "the estimate of ga is still moving: does ga separate events from censored records?");
    }
}

TEST(Fit, Refused)
{
    Records r = load("lung.csv", {"age", "sex", "ph_ecog"}, false);
    struct Case {
        int proc, ties, dist;
        int64_t n;
        bool noevent;
        const char *error;
        int why = sh::FITWHY_OTHER;
    } cases[] = {
        {1, 3, 4, 213, false, "ties discrete is not fitted here: give fit.estimates"},
        {1, 4, 4, 213, false, "ties exact is not fitted here: give fit.estimates"},
        {2, 1, 1, 213, false, "dist gamma is not fitted here: give fit.estimates and scale"},
        {1, 1, 4, 213, true, "no record has an event: there is nothing to fit"},
        {1, 1, 4, 2, false, "2 records for 3 parameters: fewer records than parameters"},
        {1, 1, 4, 0, false, "no usable record", sh::FITWHY_NORECORD},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        const Case &c = cases[k];
        Records rr = r;
        if (c.noevent) std::fill(rr.st.begin(), rr.st.end(), 0.0);
        sh::FitIn in = input(rr, c.proc, false, false);
        in.ties = c.ties;
        in.dist = c.dist;
        in.n = c.n;
        sh::FitOut out;
        EXPECT_FALSE(sh::fit_model(in, &out));
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.why, c.why);
    }
}

// Records the data pass leaves out are left out here too: f = 0 or NaN,
// f above 2^31 - 1, weight <= 0, negative or missing time, a missing design
// value; f = 2.9 counts as 2; under log time, t = 0 with a note.
TEST(Fit, RecordsLeftOut)
{
    Records r = load("lung.csv", {"age", "sex", "ph_ecog"}, true);
    sh::FitIn in0 = input(r, sh::FIT_TORVEXA, true, false);
    sh::FitOut a;
    ASSERT_TRUE(sh::fit_model(in0, &a)) << a.error;
    Records b = r;
    const double nan = std::nan("");
    struct Extra {
        double t, st, f, w, x;
    } extra[] = {{100, 1, 0, 1, 60}, {100, 1, nan, 1, 60}, {100, 1, 3e9, 1, 60}, {100, 1, 1, 0, 60},
                 {100, 1, 1, -1, 60}, {-1, 1, 1, 1, 60}, {nan, 1, 1, 1, 60}, {100, 1, 1, 1, nan},
                 {100, nan, 1, 1, 60}, {0, 1, 1, 1, 60}, {0, 0, 1, 1, 50}};
    for (const Extra &e : extra) {
        b.t.push_back(e.t);
        b.st.push_back(e.st);
        b.f.push_back(e.f);
        b.w.push_back(e.w);
        for (double v : {1.0, e.x, 1.0, 1.0}) b.x.push_back(v);
    }
    // f = 2.9 on the first record equals f = 2.
    b.f[0] = 2.9;
    Records c = r;
    c.f[0] = 2;
    sh::FitIn inb = input(b, sh::FIT_TORVEXA, true, true), inc = input(c, sh::FIT_TORVEXA, true, false);
    sh::FitOut ob, oc;
    ASSERT_TRUE(sh::fit_model(inb, &ob)) << ob.error;
    ASSERT_TRUE(sh::fit_model(inc, &oc)) << oc.error;
    ASSERT_EQ(ob.notes.size(), 1u);
    EXPECT_EQ(ob.notes[0], "2 records with time 0 left out: the log of 0 is not defined");
    EXPECT_EQ(ob.nrec, 213);
    EXPECT_EQ(ob.sumf, 214);
    for (size_t j = 0; j < oc.est.size(); ++j) EXPECT_NEAR(ob.est[j], oc.est[j], 1e-12);
    // Without log time (the extreme-value distribution of t) time 0 is used.
    inb.logtime = false;
    sh::FitOut od;
    ASSERT_TRUE(sh::fit_model(inb, &od)) << od.error;
    EXPECT_EQ(od.nrec, 215);
    EXPECT_TRUE(od.notes.empty());
}

// The age + sex subset of the lung model (Efron), sex coded sex - 1.
TEST(Fit, LungSubset)
{
    Records r = load("lung.csv", {"age", "sex"}, false);
    for (size_t i = 0; i < r.t.size(); ++i) r.x[2 * i + 1] -= 1;
    sh::FitIn in = input(r, sh::FIT_VELTA, false, false);
    in.ties = 2;
    sh::FitOut out;
    ASSERT_TRUE(sh::fit_model(in, &out)) << out.error;
    size_t k = 0;
    for (auto &row : kv::csvrows(REF + "/lung_class_cox.csv")) {
        if (row["model"] != "subset") continue;
        SCOPED_TRACE(row["term"]);
        ASSERT_LT(k, 2u);
        EXPECT_NEAR(out.est[k], std::stod(row["coef"]), 1e-7);
        EXPECT_NEAR(out.se[k], std::stod(row["se"]), 1e-6);
        EXPECT_NEAR(out.loglik, std::stod(row["loglik"]), 1e-10);
        ++k;
    }
    EXPECT_EQ(k, 2u);
}

}  // namespace
