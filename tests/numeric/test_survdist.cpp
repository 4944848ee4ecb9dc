// Survival-distribution pairs: the three closed-form pairs against the
// peer's values of survdist_values.csv (log-scale distribution functions in
// a form without cancellation), the fixed values and thresholds of the
// pairs, the generalized gamma's small shape against the normal, its tails
// above the small shape against an independent incomplete gamma (Boost.Math),
// and the interval kind against long-double evaluations and differences.
#include "numeric/zsurvdist.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double Z6[SDP_N] = {0, 0, 0, 0, 0, 0};

double relerr(double got, double want) { return std::fabs(got - want) / std::fmax(1.0, std::fabs(want)); }

struct Row {
    std::string dist;
    int kind;
    double z, nll, d1, d2;
};

std::vector<Row> readrows()
{
    std::ifstream f(std::string(KV_REFDIR) + "/survdist_values.csv");
    EXPECT_TRUE(f.good()) << "survdist_values.csv missing";
    std::string line;
    std::getline(f, line);
    std::vector<Row> rows;
    while (std::getline(f, line)) {
        std::stringstream ss(line);
        std::string c[7];
        for (auto &x : c) std::getline(ss, x, ',');
        rows.push_back(Row{c[0], std::stoi(c[2]), std::stod(c[3]), std::stod(c[4]), std::stod(c[5]), std::stod(c[6])});
    }
    return rows;
}

struct Pair {
    SurvDistFn nll, der;
};
const std::map<std::string, Pair> kPairs = {
    {"extreme", {zextvnll, zextvder}}, {"logistic", {zlogisnll, zlogisder}}, {"normal", {znormnll, znormder}}};

// lambda (lambda - x) at x = 20, 30, 35 (mpmath, 50 digits): the normal's
// right kind at z = x and its left kind at z = -x.
const std::map<double, double> kDeep = {
    {20.0, 0.9975367383849478364}, {30.0, 0.998896228488109909}, {35.0, 0.99918764483161736731}};

// Every value of the peer table to 1e-12 relative to max(1, |value|).
TEST(SurvDist, PeerValues)
{
    auto rows = readrows();
    ASSERT_EQ(rows.size(), 99u);
    for (const Row &r : rows) {
        const Pair &p = kPairs.at(r.dist);
        double v[9] = {0}, d[9] = {0};
        SCOPED_TRACE(r.dist + " kind " + std::to_string(r.kind) + " z " + std::to_string(r.z));
        ASSERT_EQ(p.nll(r.kind, &r.z, Z6, v), 0);
        ASSERT_EQ(p.der(r.kind, &r.z, Z6, d), 0);
        EXPECT_LE(relerr(v[0], r.nll), 1e-12) << v[0] << " vs " << r.nll;
        EXPECT_LE(relerr(d[0], r.d1), 1e-12) << d[0] << " vs " << r.d1;
        // The peer's second derivative of the normal's tails at |z| >= 20
        // carries the cancellation of lambda (lambda - z) (2e-11); there the
        // value is checked against a 50-digit evaluation of the same formula.
        bool deep = r.dist == "normal" && ((r.kind == CENS_RIGHT && r.z >= 20) || (r.kind == CENS_LEFT && r.z <= -20));
        EXPECT_LE(relerr(d[1], r.d2), deep ? 5e-11 : 1e-12) << d[1] << " vs " << r.d2;
        if (deep) {
            EXPECT_LE(relerr(d[1], kDeep.at(std::fabs(r.z))), 1e-13) << d[1];
        }
    }
}

// The fixed values and the thresholds of the pairs.
TEST(SurvDist, FixedValuesAndThresholds)
{
    double o[9], z;
    z = 0;
    ASSERT_EQ(znormder(CENS_RIGHT, &z, Z6, o), 0);
    EXPECT_NEAR(o[0], std::sqrt(2 / M_PI), 1e-15);     // phi(0)/0.5 = 0.7978845608...
    EXPECT_NEAR(o[1], 2 / M_PI, 1e-15);                // 0.6366197724...
    ASSERT_EQ(zextvder(CENS_EXACT, &z, Z6, o), 0);
    EXPECT_EQ(o[0], 0.0);
    EXPECT_EQ(o[1], 1.0);
    ASSERT_EQ(zlogisder(CENS_EXACT, &z, Z6, o), 0);
    EXPECT_EQ(o[0], 0.0);
    EXPECT_EQ(o[1], 0.5);

    struct Case {
        SurvDistFn f;
        int kind;
        double z;
        int rc;
        double out0;  // NaN: not checked
    };
    const double N = NAN;
    const Case cs[] = {
        {zextvder, CENS_RIGHT, 710, 1, N},
        {zextvder, CENS_EXACT, 709.782712893384, 1, N},
        {zextvder, CENS_RIGHT, 709.782712893384, 1, N},
        {zextvder, CENS_LEFT, 709.782712893384, 0, 0.0},
        {zextvder, CENS_LEFT, 800, 0, 0.0},
        {zextvder, -7, 709.782712893384, 1, N},              // other kinds: right-censored
        {zextvder, -7, 1.0, 0, std::exp(1.0)},
        {zextvnll, CENS_EXACT, 354.891356446692, 1, 1.3407807929943e154},
        {zextvnll, CENS_RIGHT, 354.891356446692, 1, 1.3407807929943e154},
        {zextvnll, CENS_LEFT, 354.891356446692, 0, 0.0},
        {zextvnll, -7, 2.0, 0, std::exp(2.0)},
        {zlogisder, -7, 0.0, 1, N},
        {znormder, -7, 0.0, 1, N},
        {zgamder, -7, 0.0, 1, N},
    };
    for (const Case &c : cs) {
        double out[9] = {0};
        z = c.z;
        EXPECT_EQ(c.f(c.kind, &z, Z6, out), c.rc) << c.kind << " " << c.z;
        if (!std::isnan(c.out0)) {
            EXPECT_NEAR(out[0], c.out0, 1e-13 * std::fmax(1, std::fabs(c.out0)));
        }
    }
    // Just below the thresholds the members answer.
    z = std::nextafter(709.782712893384, 0.0);
    EXPECT_EQ(zextvder(CENS_EXACT, &z, Z6, o), 0);
    z = std::nextafter(354.891356446692, 0.0);
    EXPECT_EQ(zextvnll(CENS_RIGHT, &z, Z6, o), 0);
}

// The extreme value's left kind is -log(-expm1(-e^z)) on both sides of z = -21.
TEST(SurvDist, ExtremeLeft)
{
    for (double z : {-40.0, -25.0, -21.0 - 1e-9, -21.0, -20.5, -3.0, 0.3, 3.0, 30.0}) {
        long double u = std::exp((long double)z);
        long double want = -std::log(-std::expm1(-u));
        double o[2];
        ASSERT_EQ(zextvnll(CENS_LEFT, &z, Z6, o), 0);
        EXPECT_LE(relerr(o[0], double(want)), 1e-14) << z;
    }
}

// Shape 0: the generalized gamma is the normal (exact, right and left kinds).
TEST(SurvDist, GammaAtShapeZeroIsNormal)
{
    for (double z = -12; z <= 12; z += 0.37) {
        for (int kind : {CENS_EXACT, CENS_RIGHT, CENS_LEFT}) {
            double g[9], n[9], gv, nv;
            ASSERT_EQ(zgamder(kind, &z, Z6, g), 0);
            ASSERT_EQ(znormder(kind, &z, Z6, n), 0);
            ASSERT_EQ(zgamnll(kind, &z, Z6, &gv), 0);
            ASSERT_EQ(znormnll(kind, &z, Z6, &nv), 0);
            EXPECT_LE(relerr(g[0], n[0]), 1e-15) << kind << " " << z;
            EXPECT_LE(relerr(g[1], n[1]), 1e-15) << kind << " " << z;
            EXPECT_LE(relerr(gv, nv), 1e-15) << kind << " " << z;
            for (int k = 2; k < 9; ++k) EXPECT_EQ(g[k], 0.0);
        }
    }
}

// Above the small shape: S(z) = Q(a, a e^(qz)) for q > 0 and P(a, a e^(qz))
// for q < 0 (a = 1/q^2), against Boost.Math; the derivatives of the log
// tails against central differences of Boost's log tails; the exact kind
// against the density.
TEST(SurvDist, GammaTailsAboveSmallShape)
{
    using boost::math::gamma_p;
    using boost::math::gamma_q;
    for (double q : {0.02, 0.1, 0.5, 1.0, 2.0, -0.3, -1.0}) {
        double parm[SDP_N];
        zgamparm(q, parm);
        double a = 1 / (q * q);
        auto lS = [&](double z) {
            double x = a * std::exp(q * z);
            return std::log(q > 0 ? gamma_q(a, x) : gamma_p(a, x));
        };
        auto lF = [&](double z) {
            double x = a * std::exp(q * z);
            return std::log(q > 0 ? gamma_p(a, x) : gamma_q(a, x));
        };
        for (double z = -4; z <= 4; z += 0.5) {
            SCOPED_TRACE("q " + std::to_string(q) + " z " + std::to_string(z));
            if (!(std::exp(lS(z)) > 1e-280) || !(std::exp(lF(z)) > 1e-280)) continue;  // beyond Boost's range
            double t[3];
            int r = zgamtail(z, parm, 1, 0, t);
            ASSERT_GE(r, 0);
            double want = r == 1 ? lF(z) : lS(z);
            EXPECT_LE(std::fabs(std::exp(t[0]) - std::exp(want)) / std::exp(want), 1e-8);
            // The smaller tail was the one computed.
            EXPECT_LE(t[0], std::log(0.5) + 1e-12);
            double h = 1e-4, o[9], v;
            ASSERT_EQ(zgamder(CENS_RIGHT, &z, parm, o), 0);
            double d1 = -(lS(z + h) - lS(z - h)) / (2 * h);
            double d2 = -(lS(z + h) - 2 * lS(z) + lS(z - h)) / (h * h);
            EXPECT_NEAR(o[0], d1, 1e-6 * std::fmax(1, std::fabs(d1)));
            EXPECT_NEAR(o[1], d2, 1e-4 * std::fmax(1, std::fabs(d2)));
            ASSERT_EQ(zgamnll(CENS_RIGHT, &z, parm, &v), 0);
            EXPECT_NEAR(v, -lS(z), 1e-8 * std::fmax(1, std::fabs(lS(z))));
            ASSERT_EQ(zgamnll(CENS_LEFT, &z, parm, &v), 0);
            EXPECT_NEAR(v, -lF(z), 1e-8 * std::fmax(1, std::fabs(lF(z))));
            // Exact: f(z) = |q| a^a / Gamma(a) exp(a (qz - e^(qz))).
            double lf = std::log(std::fabs(q)) + a * std::log(a) - std::lgamma(a) + a * (q * z - std::exp(q * z));
            ASSERT_EQ(zgamnll(CENS_EXACT, &z, parm, &v), 0);
            EXPECT_NEAR(v, -lf, 1e-12 * std::fmax(1, std::fabs(lf)));
            ASSERT_EQ(zgamder(CENS_EXACT, &z, parm, o), 0);
            EXPECT_NEAR(o[0], -a * q * (1 - std::exp(q * z)), 1e-12 * std::fmax(1, std::fabs(o[0])));
        }
    }
}

// The small shape: the tail is the normal's at the corrected argument
// b = z + q/3 + q z^2 (1 + qz/9)/6 and the exact kind the expansion in q.
TEST(SurvDist, GammaSmallShape)
{
    const double q = 1.0 / 64;
    double parm[SDP_N];
    zgamparm(q, parm);
    for (double z : {-3.0, -0.5, 0.0, 1.0, 2.5}) {
        double b = z + q / 3 + q * z * z * (1 + q * z / 9) / 6;
        long double Sb = 0.5L * std::erfc((long double)b / std::sqrt(2.0L));
        double v;
        ASSERT_EQ(zgamnll(CENS_RIGHT, &z, parm, &v), 0);
        EXPECT_NEAR(v, -std::log(double(Sb)), 1e-13);
        double d = q * z;
        ASSERT_EQ(zgamnll(CENS_EXACT, &z, parm, &v), 0);
        EXPECT_NEAR(v, q * q / 12 + 0.9189385332046728 + z * z / 2 * (1 + d / 3 + d * d / 12), 1e-14);
    }
}

// Interval kind: -log(F(c + w) - F(c - w)) and its derivatives in c and w.
TEST(SurvDist, Interval)
{
    auto Fext = [](long double x) { return -std::expm1(-std::exp(x)); };
    auto Flog = [](long double x) { return 1 / (1 + std::exp(-x)); };
    auto Fnor = [](long double x) { return 0.5L * std::erfc(-x / std::sqrt(2.0L)); };
    struct D {
        SurvDistFn nll, der;
        long double (*F)(long double);
    };
    const D ds[] = {{zextvnll, zextvder, +Fext}, {zlogisnll, zlogisder, +Flog}, {znormnll, znormder, +Fnor},
                    {zgamnll, zgamder, +Fnor}};
    for (const D &d : ds) {
        for (double c : {-2.0, -0.3, 0.0, 0.8, 1.5}) {
            for (double w : {0.05, 0.4, 1.2}) {
                auto L = [&](double cc, double ww) { return -std::log(double(d.F(cc + ww) - d.F(cc - ww))); };
                double r[2] = {c, w}, v, o[9];
                ASSERT_EQ(d.nll(CENS_INTERVAL, r, Z6, &v), 0);
                ASSERT_EQ(d.der(CENS_INTERVAL, r, Z6, o), 0);
                EXPECT_NEAR(v, L(c, w), 1e-12 * std::fmax(1, std::fabs(v)));
                // Central differences: steps 1e-5 (first) and 1e-4 (second derivatives).
                double h = 1e-5, H = 1e-4;
                auto tol = [](double v, double rel) { return rel * std::fmax(1, std::fabs(v)); };
                EXPECT_NEAR(o[0], (L(c + h, w) - L(c - h, w)) / (2 * h), tol(o[0], 1e-6));
                EXPECT_NEAR(o[2], (L(c, w + h) - L(c, w - h)) / (2 * h), tol(o[2], 1e-6));
                EXPECT_NEAR(o[1], (L(c + H, w) - 2 * L(c, w) + L(c - H, w)) / (H * H), tol(o[1], 1e-5));
                EXPECT_NEAR(o[3], (L(c + H, w + H) - L(c + H, w - H) - L(c - H, w + H) + L(c - H, w - H)) / (4 * H * H),
                            tol(o[3], 1e-5));
                EXPECT_NEAR(o[4], (L(c, w + H) - 2 * L(c, w) + L(c, w - H)) / (H * H), tol(o[4], 1e-5));
            }
        }
    }
}

TEST(SurvDist, PairOfCode)
{
    SurvDistFn n, d;
    const struct {
        int code;
        SurvDistFn nll, der;
    } cs[] = {{1, zgamnll, zgamder}, {2, znormnll, znormder}, {3, zlogisnll, zlogisder},
              {4, zextvnll, zextvder}, {0, zextvnll, zextvder}, {9, zextvnll, zextvder}};
    for (const auto &c : cs) {
        EXPECT_EQ(zdistpair(c.code, &n, &d), 0);
        EXPECT_EQ(n, c.nll);
        EXPECT_EQ(d, c.der);
    }
}

}  // namespace
