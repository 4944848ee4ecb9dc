// The influence rows (zinfl): design rows and N V a per observation for the
// proportional-hazards (Breslow, Efron) and location-scale sources, checked
// against the lung reference rows, hand-worked fixtures (tests/data/eval/
// infl*.csv, see its README) and the summed score of a frequency-weighted
// fit; the optimum check, the second pass's agreement with the evaluation
// file, and the sources that get no rows.
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "abi/rqparm.h"
#include "base/zmem.h"
#include "evaluate/zeval.h"
#include "evaluate/zinfl.h"
#include "evaluate/zpredpass.h"
#include "frame/zmodinit.h"
#include "frame/zstmts.h"
#include "host/data/shfile.h"
#include "host/proc/shdriver.h"
#include "host/proc/shfit.h"
#include "tests/kvdesign.h"
#include "numeric/zsurvdist.h"
#include "restore/zhold.h"

namespace {

const std::string EVAL = std::string(KV_SOURCE_DIR) + "/tests/data/eval";
const std::string REF = KV_REFDIR;

struct Src {
    std::string model;                // effect list of the source
    std::vector<double> est, cov;     // estimates, packed covariance
    int type = SRC_VELTA;
    int ties = TIES_BRESLOW;
    int dist = DIST_NORMAL;           // TORVEXA
    double scale = 1.0;
    bool logtime = false;
    bool intercept = false;
};

class Infl : public ::testing::Test {
protected:
    std::unique_ptr<sh::Drive> d;
    std::vector<std::unique_ptr<kv::ContDesign>> designs;
    ModInstance *mi = nullptr;

    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::uf_reset();
    }
    void TearDown() override
    {
        EXPECT_TRUE(sh::host().interr.empty()) << sh::host().interr.front();
        d.reset();
        designs.clear();
        EXPECT_EQ(sh::uf_count(), 0u);
    }

    // A VELTA job over data (time t or time, censor value 0) whose fitted
    // model is `model`; onstmts run and an evaluation context made.
    void open(const std::string &dir, const std::string &data, const std::string &tvar, const std::string &cvar,
              const std::string &model, size_t p, const std::string &freq = "", const std::string &more = "")
    {
        std::string est = "0";
        for (size_t j = 1; j < p; ++j) est += ", 0";
        std::string text = R"({"procedure": "VELTA", "data": ")" + data + R"(", "response": {"time": ")" + tvar +
                           R"(", "censor": ")" + cvar + R"(", "censor_values": [0]}, "model": ")" + model + "\"" +
                           (freq.empty() ? "" : R"(, "freq": ")" + freq + "\"") + more + R"(, "fit": {"estimates": [)" + est +
                           "]}}";
        d = std::make_unique<sh::Drive>();
        std::string err;
        ASSERT_TRUE(sh::drive_parse(text, dir, d.get(), &err)) << err;
        ASSERT_EQ(sh::drive_prepare(d.get(), zmodinit), 0);
        mi = &d->mi();
        ASSERT_EQ(zstmts(mi, d->run->first()), 0);
        mi->ectx = static_cast<EvalContext *>(zalloc(mi->poola, sizeof(EvalContext), ALLOCF_ZFILL));
        ASSERT_NE(mi->ectx, nullptr);
        ASSERT_EQ(zevalctx(mi), 0);
    }

    PredSource *addsrc(const Src &s, bool main = true)
    {
        designs.push_back(std::make_unique<kv::ContDesign>());
        std::string err;
        EXPECT_TRUE(kv::cont_design(d->run->ds, s.model, {}, s.intercept, designs.back().get(), &err)) << err;
        PredSource *ps = static_cast<PredSource *>(zalloc(mi->poola, sizeof(PredSource), ALLOCF_ZFILL));
        ps->main = main;
        ps->subset = !main;
        ps->type = s.type;
        ps->ties = s.ties;
        ps->scale = s.scale;
        ps->logtime = s.logtime;
        SurvDistFn nll = nullptr, der = nullptr;
        zdistpair(s.dist, &nll, &der);
        if (s.type == SRC_TORVEXA) ps->der = der;
        ps->dctx = &designs.back()->dc;
        ps->esth = static_cast<ParmHolder *>(zalloc(mi->poolb, sizeof(ParmHolder), ALLOCF_ZFILL));
        ps->covh = static_cast<ParmHolder *>(zalloc(mi->poolb, sizeof(ParmHolder), ALLOCF_ZFILL));
        EXPECT_EQ(zholdwrap(mi, HOLDKIND_EST, const_cast<double *>(s.est.data()), int(s.est.size()), ps->esth), 0);
        EXPECT_EQ(zholdwrap(mi, HOLDKIND_COV, const_cast<double *>(s.cov.data()), int(s.est.size()), ps->covh), 0);  // p parameters
        zsrclink(mi, ps);
        if (main) {
            mi->mainsrc = ps;
            ++mi->nstorestmt;
        } else {
            ++mi->nsubstmt;
        }
        return ps;
    }

    int pass() { return zpredpass(mi, d->run->stmt("MODEL")); }

    // Ends one case of a table and starts the next on a fresh host.
    void restart()
    {
        TearDown();
        SetUp();
    }

    static std::vector<double> row(const PredSource *ps, int k)
    {
        int p = ps->dctx->design->ncols;
        return std::vector<double>(ps->infl + int64_t(k) * p, ps->infl + int64_t(k + 1) * p);
    }
};

// Relative to max(1, |want|).
void near(double got, double want, double tol, const std::string &what)
{
    EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// The packed covariance of `terms` from a reference file of (key, row, col, value).
std::vector<double> packed(const std::string &file, const std::string &keycol, const std::string &key,
                           const std::vector<std::string> &terms)
{
    std::map<std::pair<std::string, std::string>, double> v;
    for (auto &r : kv::csvrows(REF + "/" + file))
        if (r[keycol] == key) v[{r["row"], r["col"]}] = std::stod(r["value"]);
    std::vector<double> out;
    for (size_t i = 0; i < terms.size(); ++i)
        for (size_t j = 0; j <= i; ++j) {
            auto it = v.find({terms[i], terms[j]});
            EXPECT_NE(it, v.end()) << file << " " << key << " " << terms[i] << " " << terms[j];
            out.push_back(it == v.end() ? 0.0 : it->second);
        }
    return out;
}

std::vector<double> coefs(const std::string &file, const std::string &keycol, const std::string &key,
                          const std::vector<std::string> &terms, double *scale = nullptr)
{
    std::map<std::string, double> v;
    for (auto &r : kv::csvrows(REF + "/" + file))
        if (r[keycol] == key) {
            v[r["term"]] = std::stod(r["coef"]);
            if (scale && r.count("scale") && r["scale"] != "NA") *scale = std::stod(r["scale"]);
        }
    std::vector<double> out;
    for (auto &t : terms) {
        EXPECT_TRUE(v.count(t)) << file << " " << key << " " << t;
        out.push_back(v[t]);
    }
    return out;
}

// lung: the five models of lung_influence.csv, rows and influence to 1e-10.
TEST_F(Infl, LungReference)
{
    struct Case {
        const char *model;
        int type, ties, dist;
    };
    const Case cases[] = {{"cox_breslow", SRC_VELTA, TIES_BRESLOW, 0},
                          {"cox_efron", SRC_VELTA, TIES_EFRON, 0},
                          {"aft_weibull", SRC_TORVEXA, 0, DIST_EXTVAL},
                          {"aft_lognormal", SRC_TORVEXA, 0, DIST_NORMAL},
                          {"aft_loglogistic", SRC_TORVEXA, 0, DIST_LOGISTIC}};
    auto ref = kv::csvrows(REF + "/lung_influence.csv");
    auto data = kv::csvrows(REF + "/lung.csv");
    ASSERT_EQ(data.size(), 213u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        const bool cox = c.type == SRC_VELTA;
        Src s;
        s.model = "age sex ph_ecog";
        s.type = c.type;
        s.ties = c.ties;
        s.dist = c.dist;
        std::vector<std::string> terms;
        if (cox) {
            std::string key = c.ties == TIES_EFRON ? "efron" : "breslow";
            terms = {"age", "sex", "ph.ecog"};
            s.est = coefs("lung_cox_coef.csv", "ties", key, terms);
            s.cov = packed("lung_cox_vcov.csv", "ties", key, terms);
        } else {
            std::string key = std::string(c.model).substr(4);
            terms = {"(Intercept)", "age", "sex", "ph_ecog"};
            s.est = coefs("lung_aft_coef.csv", "dist", key, terms, &s.scale);
            s.cov = packed("lung_aft_vcov.csv", "dist", key, terms);
            s.logtime = true;
            s.intercept = true;
        }
        const int p = int(terms.size());
        open(REF, "lung.csv", "time", "status", "age sex ph_ecog", 3);
        PredSource *ps = addsrc(s);
        ASSERT_EQ(pass(), 0);
        ASSERT_EQ(mi->ectx->lay.nobs, 213);
        ASSERT_EQ(zinfl(mi), 0);
        ASSERT_NE(ps->rows, nullptr);
        ASSERT_NE(ps->infl, nullptr);
        // Design rows in data order.
        for (int k = 0; k < 213; ++k) {
            const double *x = ps->rows + int64_t(k) * p;
            int o = cox ? 0 : 1;
            if (!cox) {
                EXPECT_EQ(x[0], 1.0);
            }
            EXPECT_EQ(x[o + 0], std::stod(data[k]["age"]));
            EXPECT_EQ(x[o + 1], std::stod(data[k]["sex"]));
            EXPECT_EQ(x[o + 2], std::stod(data[k]["ph_ecog"]));
        }
        std::map<std::string, int> col = {{"age", cox ? 0 : 1}, {"sex", cox ? 1 : 2}, {"ph_ecog", cox ? 2 : 3}};
        if (!cox) col["(Intercept)"] = 0;
        int seen = 0;
        for (auto &r : ref) {
            if (r["model"] != c.model) continue;
            int k = std::stoi(r["row"]) - 1;
            ASSERT_TRUE(col.count(r["term"])) << r["term"];
            near(ps->infl[int64_t(k) * p + col[r["term"]]], std::stod(r["infl"]), 1e-10,
                 "row " + r["row"] + " " + r["term"]);
            ++seen;
        }
        EXPECT_EQ(seen, 213 * p);
        restart();
    }
}

// synth2000 with frequencies: at the cox_efron_f estimates the summed score
// U = (N V)^-1 sum f IF is at most 1e-12 per unit (Efron over frequency units).
TEST_F(Infl, EfronFrequencyScore)
{
    Src s;
    s.model = "x1 x2";
    s.ties = TIES_EFRON;
    s.est = coefs("synth2000_fit_coef.csv", "model", "cox_efron_f", {"x1", "x2"});
    s.cov = packed("synth2000_fit_vcov.csv", "model", "cox_efron_f", {"x1", "x2"});
    open(REF, "synth2000.csv", "time", "status", "x1 x2", 2, "f");
    PredSource *ps = addsrc(s);
    ASSERT_EQ(pass(), 0);
    ASSERT_EQ(zinfl(mi), 0);
    auto data = kv::csvrows(REF + "/synth2000.csv");
    const EvalLayout &L = mi->ectx->lay;
    ASSERT_EQ(L.totfreq, 2890);
    double g0 = 0, g1 = 0;  // sum f IF over the kept records, in data order
    int k = 0;
    for (auto &r : data) {
        double f = std::stod(r["f"]);
        g0 += f * ps->infl[2 * k];
        g1 += f * ps->infl[2 * k + 1];
        ++k;
    }
    ASSERT_EQ(k, L.nobs);
    // Solve N V U = g with V = [[a, b], [b, c]].
    double N = double(L.totfreq), a = N * s.cov[0], b = N * s.cov[1], c = N * s.cov[2];
    double det = a * c - b * b;
    double u0 = (c * g0 - b * g1) / det, u1 = (a * g1 - b * g0) / det;
    EXPECT_LE(std::fabs(u0) / N, 1e-12);
    EXPECT_LE(std::fabs(u1) / N, 1e-12);
    EXPECT_GT(std::fabs(g0), 0.0);
}

// The records of a weighted-fit fixture (an empty field NaN) and the fit
// of x made on them by the host's fitter: proportional hazards, or the
// extreme-value model of log time with an intercept.
struct WFit {
    std::vector<double> t, st, f, w, x;
    Src s;
    int p = 1;
    bool cox = true;
    // Record k's literal score term over the records that in() selects:
    // w_k (x_k - m), m the mean of x over the risk set at t_k weighted by
    // f w e^(b x) (Efron: averaged over its D tied units), or w_k dg_k
    // (1, x_k) with dg = (e^z - status)/sigma for the location-scale model.
    std::vector<double> term(size_t k, const std::function<bool(size_t)> &in) const
    {
        std::vector<double> a(size_t(p), 0.0);
        if (cox && st[k] == 1) {
            double S0 = 0, S1 = 0, E0 = 0, E1 = 0, D = 0;
            for (size_t j = 0; j < t.size(); ++j) {
                if (!in(j) || t[j] < t[k]) continue;
                const double r = f[j] * w[j] * std::exp(s.est[0] * x[j]);
                S0 += r;
                S1 += r * x[j];
                if (t[j] == t[k] && st[j] == 1) {
                    E0 += r;
                    E1 += r * x[j];
                    D += f[j];
                }
            }
            double m = S1 / S0;
            if (s.ties == TIES_EFRON) {
                m = 0;
                for (double r = 0; r < D; ++r) m += (S1 - r / D * E1) / (S0 - r / D * E0) / D;
            }
            a[0] = w[k] * (x[k] - m);
        } else if (!cox) {
            const double z = (std::log(t[k]) - s.est[0] - s.est[1] * x[k]) / s.scale;
            const double dg = (std::exp(z) - st[k]) / s.scale;
            a[0] = w[k] * dg;
            a[1] = w[k] * dg * x[k];
        }
        return a;
    }
    // N V a, the expected influence row of term a.
    std::vector<double> row(double N, const std::vector<double> &a) const
    {
        auto V = [&](int i, int j) { return s.cov[size_t(std::max(i, j) * (std::max(i, j) + 1) / 2 + std::min(i, j))]; };
        std::vector<double> r(size_t(p), 0.0);
        for (int e = 0; e < p; ++e)
            for (int l = 0; l < p; ++l) r[size_t(e)] += N * V(e, l) * a[size_t(l)];
        return r;
    }
};

void wfit(const std::vector<std::map<std::string, std::string>> &data, int type, int ties, const char *tvar,
          const char *freq, bool weighted, WFit *o)
{
    const size_t n = data.size();
    o->cox = type == SRC_VELTA;
    o->p = o->cox ? 1 : 2;
    const bool hasf = *freq != 0;
    auto val = [](const std::string &v) { return v.empty() ? std::nan("") : std::stod(v); };
    o->t.assign(n, 0.0);
    o->st.assign(n, 0.0);
    o->f.assign(n, 1.0);
    o->w.assign(n, 1.0);
    o->x.assign(n, 0.0);
    std::vector<double> xd;
    for (size_t k = 0; k < n; ++k) {
        const std::map<std::string, std::string> &r = data[k];
        o->t[k] = val(r.at(tvar));
        o->st[k] = val(r.at("s"));
        if (hasf) o->f[k] = val(r.at(freq));
        if (weighted) o->w[k] = val(r.at("w"));
        o->x[k] = val(r.at("x"));
        if (!o->cox) xd.push_back(1.0);
        xd.push_back(o->x[k]);
    }
    sh::FitIn in;
    in.proc = o->cox ? sh::FIT_VELTA : sh::FIT_TORVEXA;
    in.ties = o->cox ? ties : 1;
    in.dist = 4;
    in.logtime = true;
    in.intercept = o->cox ? -1 : 0;
    in.n = int64_t(n);
    in.p = o->p;
    in.time = o->t.data();
    in.status = o->st.data();
    in.freq = hasf ? o->f.data() : nullptr;
    in.weight = weighted ? o->w.data() : nullptr;
    in.x = xd.data();
    sh::FitOut fo;
    ASSERT_TRUE(sh::fit_model(in, &fo)) << fo.error;
    o->s.model = "x";
    o->s.type = type;
    o->s.ties = ties;
    o->s.est = fo.est;
    o->s.cov = fo.cov;
    o->s.intercept = !o->cox;
    o->s.logtime = true;
    o->s.dist = DIST_EXTVAL;
    o->s.scale = o->cox ? 1.0 : fo.scale;
}

// A fit made with case weights (inflw.csv, the host's fitter at the weighted
// optimum): the rows are N V w_k a_k, a_k the record's score term with the
// risk sets weighted by f w (Efron: over the sum f units of a time), for a
// location-scale model a_k = dg_k x_k with dg = (e^z - status)/sigma, the
// extreme-value log-likelihood's derivative in the linear predictor. The
// expected rows are the literal sums over each risk set; the optimum check
// reads the weighted score, which is 0 at the weighted fit (the unweighted
// one is not: 1054/220 before weights were read).
TEST_F(Infl, WeightedFit)
{
    struct Case {
        const char *name;
        int type, ties;
        const char *tvar, *freq;
    };
    const Case cases[] = {{"breslow", SRC_VELTA, TIES_BRESLOW, "t", ""},
                          {"breslow tied, freq", SRC_VELTA, TIES_BRESLOW, "tt", "f"},
                          {"efron tied, freq", SRC_VELTA, TIES_EFRON, "tt", "f"},
                          {"efron tied, thousands of units", SRC_VELTA, TIES_EFRON, "tt", "fk"},
                          {"weibull", SRC_TORVEXA, 0, "t", ""},
                          {"weibull tied, freq", SRC_TORVEXA, 0, "tt", "f"}};
    auto data = kv::csvrows(EVAL + "/inflw.csv");
    const size_t n = data.size();
    ASSERT_EQ(n, 8u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WFit L;
        wfit(data, c.type, c.ties, c.tvar, c.freq, true, &L);
        if (HasFatalFailure()) return;
        open(EVAL, "inflw.csv", c.tvar, "s", "x", 1, c.freq);
        PredSource *ps = addsrc(L.s);
        mi->wgtvar = uint32_t(sh::dataset_varnum(d->run->ds, "w"));  // as the driver sets it for a fit made here
        ASSERT_EQ(pass(), 0);
        ASSERT_EQ(mi->ectx->lay.nobs, 8);
        ASSERT_EQ(zinfl(mi), 0);
        // The literal rows.
        double N = 0;
        for (size_t k = 0; k < n; ++k) N += L.f[k];
        double U = 0, W = 0;
        for (size_t k = 0; k < n; ++k) {
            const std::vector<double> a = L.term(k, [](size_t) { return true; }), want = L.row(N, a);
            U += L.f[k] * a[0];
            W += L.f[k] * L.w[k];
            for (int e = 0; e < L.p; ++e)
                near(ps->infl[int64_t(k) * L.p + e], want[size_t(e)], 1e-12,
                     "record " + std::to_string(k) + " column " + std::to_string(e));
        }
        EXPECT_LE(std::fabs(U) / W, 1e-7);  // the weighted score at the weighted fit
        restart();
    }
}

// A fit on more records than the evaluation's (inflm.csv: a data-variable
// source v missing on three records the fit on x uses): the risk sets and
// the optimum check run over the fitted records, the rows are those of the
// evaluated ones. The expected rows are the literal sums of WeightedFit over
// the fitted records' risk sets, N V w_k a_k with N the evaluated records'
// total frequency; the score summed over the fitted records is 0 at the fit
// (over the evaluated ones alone it is not: 1054/220, or other rows).
TEST_F(Infl, FittedRecordsTheEvaluationLeavesOut)
{
    struct Case {
        const char *name;
        int type, ties;
        const char *tvar, *freq;
        bool weighted;
    };
    const Case cases[] = {{"breslow", SRC_VELTA, TIES_BRESLOW, "t", "", false},
                          {"efron tied, freq", SRC_VELTA, TIES_EFRON, "tt", "f", false},
                          {"breslow tied, freq, weighted", SRC_VELTA, TIES_BRESLOW, "tt", "f", true},
                          {"weibull", SRC_TORVEXA, 0, "t", "", false},
                          {"weibull tied, freq, weighted", SRC_TORVEXA, 0, "tt", "f", true}};
    auto data = kv::csvrows(EVAL + "/inflm.csv");
    const size_t n = data.size();
    ASSERT_EQ(n, 10u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WFit L;
        wfit(data, c.type, c.ties, c.tvar, c.freq, c.weighted, &L);
        if (HasFatalFailure()) return;
        open(EVAL, "inflm.csv", c.tvar, "s", "x", 1, c.freq, R"(, "roc": [{"var": "v"}])");
        ASSERT_EQ(mi->nvarstmt, 1);
        PredSource *ps = addsrc(L.s);
        if (c.weighted) mi->wgtvar = uint32_t(sh::dataset_varnum(d->run->ds, "w"));
        ASSERT_EQ(pass(), 0);
        ASSERT_EQ(mi->ectx->lay.nobs, 6);
        ASSERT_EQ(zinfl(mi), 0);
        auto fitted = [&](size_t k) { return !std::isnan(L.x[k]); };  // record 9 (x missing) is not fitted
        auto evaluated = [&](size_t k) { return fitted(k) && !data[k]["v"].empty(); };
        double N = 0;
        for (size_t k = 0; k < n; ++k)
            if (evaluated(k)) N += L.f[k];
        double U = 0, W = 0;
        int row = 0;
        for (size_t k = 0; k < n; ++k) {
            if (!fitted(k)) continue;
            const std::vector<double> a = L.term(k, fitted), want = L.row(N, a);
            U += L.f[k] * a[0];
            W += L.f[k] * L.w[k];
            if (!evaluated(k)) continue;
            for (int e = 0; e < L.p; ++e)
                near(ps->infl[int64_t(row) * L.p + e], want[size_t(e)], 1e-12,
                     "record " + std::to_string(k) + " column " + std::to_string(e));
            ++row;
        }
        EXPECT_EQ(row, 6);
        EXPECT_LE(std::fabs(U) / W, 1e-7);  // the score of the fitted records at the fit
        restart();
    }
}

// infl3.csv by hand (see tests/data/eval/README.md): per ties code, the rows.
TEST_F(Infl, HandWorkedTies)
{
    struct Case {
        int ties;
        std::vector<double> want;
    };
    const Case cases[] = {{TIES_BRESLOW, {3.0, -2.0, 0.0}},
                          {TIES_EFRON, {2.546875, -2.453125, 0.0}},
                          {TIES_DISCRETE, {0, 0, 0}},
                          {TIES_EXACT, {0, 0, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ties);
        open(EVAL, "infl3.csv", "t", "c", "x", 1, "f");
        Src s;
        s.model = "x";
        s.ties = c.ties;
        s.est = {0.0};
        s.cov = {1.0};
        PredSource *ps = addsrc(s);
        ASSERT_EQ(pass(), 0);
        ASSERT_EQ(zinfl(mi), 0);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(ps->infl[k], c.want[size_t(k)], 1e-15) << "record " << k;
        restart();
    }
}

// x = 800 .. 803 at estimate 1: e^(beta x) overflows, the rows do not.
// By hand (risk set of the k-th of four distinct events is records k .. 4):
// a_k = -(sum_{j>k} (j-k) e^(j-k)) / (sum_{j>=k} e^(j-k)); rows N a, N = 4.
TEST_F(Infl, HugeLinearPredictor)
{
    open(EVAL, "inflbig.csv", "t", "c", "x", 1);
    Src s;
    s.model = "x";
    s.est = {1.0};
    s.cov = {1.0};
    PredSource *ps = addsrc(s);
    ASSERT_EQ(pass(), 0);
    ASSERT_EQ(zinfl(mi), 0);
    const double e = std::exp(1.0), e2 = e * e, e3 = e2 * e;
    const double want[4] = {-4 * (e + 2 * e2 + 3 * e3) / (1 + e + e2 + e3), -4 * (e + 2 * e2) / (1 + e + e2),
                            -4 * e / (1 + e), 0.0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(std::isfinite(ps->infl[k]));
        EXPECT_NEAR(ps->infl[k], want[k], 1e-12) << "record " << k;
    }
}

// Location-scale, normal, constant column: under log time t = 0 is a zero
// row and the others are N (ln t - b); without log time the optimum check
// sees mean(t) - b: 0.02 stops with 1054/220 and 16, -0.5 passes.
TEST_F(Infl, LogTimeAndOptimum)
{
    {
        open(EVAL, "inflaft.csv", "t", "c", "one", 1);
        Src s;
        s.model = "one";
        s.type = SRC_TORVEXA;
        s.logtime = true;
        s.est = {2.0};
        s.cov = {1.0};
        PredSource *ps = addsrc(s);
        ASSERT_EQ(pass(), 0);
        ASSERT_EQ(zinfl(mi), 0);
        const double want[4] = {0.0, 4 * (0 - 2.0), 4 * (std::log(2.0) - 2), 4 * (std::log(4.0) - 2)};
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(ps->infl[k], want[k], 1e-14) << "record " << k;
        restart();
    }
    struct Case {
        double b;
        int rc;
    };
    for (Case c : {Case{1.73, ZRC_NOTOPT}, Case{2.25, ZRC_OK}}) {
        SCOPED_TRACE(c.b);
        open(EVAL, "inflaft.csv", "t", "c", "one", 1);
        Src s;
        s.model = "one";
        s.type = SRC_TORVEXA;
        s.est = {c.b};
        s.cov = {1.0};
        addsrc(s);
        ASSERT_EQ(pass(), 0);
        EXPECT_EQ(zinfl(mi), c.rc);
        EXPECT_EQ(sh::sent(MSGSET_OWN, ZINFL_MSG_NOTOPT), c.rc != ZRC_OK);
        if (c.rc != ZRC_OK) {
            EXPECT_GE(mi->severity, SEV_ERROR);
        }
        restart();
    }
}

// The second pass must give the evaluation file's records: a time changed in
// the file gives 9 and an internal-error line.
TEST_F(Infl, SecondPassMismatch)
{
    open(EVAL, "infl3.csv", "t", "c", "x", 1, "f");
    Src s;
    s.model = "x";
    s.est = {0.0};
    s.cov = {1.0};
    addsrc(s);
    ASSERT_EQ(pass(), 0);
    const EvalLayout &L = mi->ectx->lay;
    std::vector<double> r(size_t(L.obsreclen / 8));
    ASSERT_EQ(rqufseek(L.obsfile, 1), 0);
    ASSERT_EQ(rqufread(L.obsfile, r.data(), L.obsreclen), 0);
    r[EVO_TIME] += 0.5;
    ASSERT_EQ(rqufseek(L.obsfile, 1), 0);
    ASSERT_EQ(rqufwrite(L.obsfile, r.data(), L.obsreclen), 0);
    EXPECT_EQ(zinfl(mi), ZRC_MISSING);
    EXPECT_EQ(sh::host().interr.size(), 1u);
    sh::host().interr.clear();
}

// A record the influence pass cannot read again (its record map cannot
// be made, out of memory: the maps are dropped after the data pass so that
// the pass makes them again) fails the pass out of memory, never an
// internal error of records that do not match; a pass that completes (the
// map it failed to make was not needed) has the rows of HandWorkedTies.
TEST_F(Infl, ARecordThatCannotBeReadFailsOutOfMemory)
{
    Src s;
    s.model = "x";
    s.ties = TIES_BRESLOW;
    s.est = {0.0};
    s.cov = {1.0};
    PredSource *ps = nullptr;
    kv::Fault f;
    f.leaks = false;  // the instance keeps its blocks until the drive ends
    f.failrc = {ZRC_OK, ZRC_NOMEM};
    f.msgs = {{MSG_NOMEM_SET, MSG_NOMEM_ID}};
    f.reset = [&] {
        d.reset();
        designs.clear();
        sh::reset();
        sh::uf_reset();
        open(EVAL, "infl3.csv", "t", "c", "x", 1, "f");
        ps = addsrc(s);
        ASSERT_EQ(pass(), 0);
        for (ObsSource *os : {ps->dctx->obssrc, mi->ectx->dctx.obssrc}) os->fmtmap = os->rawmap = nullptr;
    };
    f.run = [&] { return zinfl(mi); };
    auto rows = [&] {
        const double want[3] = {3.0, -2.0, 0.0};
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(ps->infl[k], want[k], 1e-15) << "record " << k;
    };
    f.check = [&](int rc, long) {
        EXPECT_TRUE(sh::host().interr.empty()) << sh::host().interr.front();
        sh::host().interr.clear();
        if (rc == ZRC_OK) rows();
    };
    EXPECT_GT(kv::faultloop(f), 2);
    rows();
}

// Sources without rows: stored sources, TORVEXA subsets and generalized-gamma
// TORVEXA sources (their predictor is taken as given).
TEST_F(Infl, SourcesWithoutRows)
{
    open(EVAL, "inflaft.csv", "t", "c", "one", 1);
    Src s;
    s.model = "one";
    s.type = SRC_TORVEXA;
    s.est = {2.25};
    s.cov = {1.0};
    PredSource *sub = addsrc(s, false);
    PredSource *mainps = addsrc(s);
    ASSERT_EQ(pass(), 0);
    EXPECT_FALSE(zinflwanted(mi, sub));
    EXPECT_TRUE(zinflwanted(mi, mainps));
    mi->fit->dist = DIST_GAMMA;
    EXPECT_FALSE(zinflwanted(mi, mainps));
    ASSERT_EQ(zinfl(mi), 0);
    EXPECT_EQ(mainps->infl, nullptr);
    EXPECT_EQ(sub->infl, nullptr);
    mi->fit->dist = DIST_NORMAL;
    mainps->stored = 1;
    EXPECT_FALSE(zinflwanted(mi, mainps));
    mainps->stored = 0;
    ASSERT_EQ(zinfl(mi), 0);
    EXPECT_NE(mainps->infl, nullptr);
    EXPECT_EQ(sub->infl, nullptr);
}

}  // namespace
