// The literal forms of Uno's concordance kept as test oracles: the
// censoring weights per record and the weighted count over every pair of
// units (test_uno.cpp checks the sweeps and the resampling against them, the
// combination test every Uno row of a run).
#pragma once
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace unolit {

// A model column: design rows, influence rows, estimates, orientation.
struct Model {
    int p = 0;
    std::vector<double> X, IF, beta;
    bool torvexa = false;
};

struct Data {
    std::vector<double> t, st, f;          // time, status, frequency
    std::vector<std::vector<double>> x;    // predictor columns
    std::vector<Model> model;              // per column; p = 0 for a data column
    size_t n() const { return t.size(); }
};

inline double est3(double c, double d, double t) { return c + d + t > 0 ? (c + 0.5 * t) / (c + d + t) : NAN; }

// Per record: Wu = 1/G(T-)^2 for an event before tau, else 0 (G the censoring
// Kaplan-Meier, the at-risk frequency including the time's own records).
inline std::vector<double> literal_wu(const Data &d, double tau)
{
    std::set<double> times(d.t.begin(), d.t.end());
    std::map<double, double> Gbefore;
    double G = 1.0;
    for (double s : times) {
        Gbefore[s] = G;
        double Y = 0, q = 0;
        for (size_t i = 0; i < d.n(); ++i) {
            if (d.t[i] >= s) Y += d.f[i];
            if (d.t[i] == s && d.st[i] == 0) q += d.f[i];
        }
        if (Y > 0) G *= 1 - q / Y;
    }
    std::vector<double> w(d.n(), 0.0);
    for (size_t i = 0; i < d.n(); ++i)
        if (d.st[i] == 1 && d.t[i] < tau) w[i] = 1 / (Gbefore[d.t[i]] * Gbefore[d.t[i]]);
    return w;
}

// Counts over every pair of units: (event unit of record k, unit of a later
// record l) weighs W[k] q(k's unit) q(l's unit); q from U (per record, per unit).
// Without U the f_k f_l unit pairs of two records weigh alike and count as
// one term W[k] f_k f_l: added one by one, millions of unit terms a pair of
// records (frequencies in the thousands) lost 1e-10 of the sum to rounding.
// With U a pair of records' unit terms are summed before they are counted.
inline std::array<double, 3> literal_wpr(const Data &d, const std::vector<double> &x, const std::vector<double> &W,
                                         const std::vector<std::vector<double>> *U)
{
    std::array<double, 3> c{0, 0, 0};
    for (size_t k = 0; k < d.n(); ++k) {
        if (d.st[k] != 1 || W[k] == 0) continue;
        for (size_t l = 0; l < d.n(); ++l) {
            if (!(d.t[l] > d.t[k])) continue;
            double q = 0;
            if (!U) {
                q = std::trunc(d.f[k]) * std::trunc(d.f[l]);
            } else {
                for (int a = 0; a < int(d.f[k]); ++a)
                    for (int b = 0; b < int(d.f[l]); ++b) q += (*U)[k][a] * (*U)[l][b];
            }
            q *= W[k];
            if (x[k] > x[l]) c[0] += q;
            else if (x[k] < x[l]) c[1] += q;
            else c[2] += q;
        }
    }
    return c;
}

}  // namespace unolit
