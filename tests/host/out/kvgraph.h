// ROC cells for the label-place tests and benchmark: the label search as
// first written (every place clipped against every segment), the oracle of
// roc_labelbox, and crowded plots whose lines run along the places' edges.
#pragma once
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>
#include "host/out/shgraph.h"

namespace kvgraph {

// The search as first written: every place of the grid, nearest to the
// corner first, each clipped against every segment (polyline_inside).
inline sh::UnitBox literal_labelbox(const std::vector<sh::Polyline> &lines, double w, double h, double m)
{
    sh::UnitBox best;
    best.w = w;
    best.h = h;
    const double xmax = 1 - m - w, ymin = m;
    best.x = xmax;
    best.y = ymin;
    if (xmax < m || 1 - m - h < ymin) return best;
    auto cost = [&](const sh::UnitBox &b) {
        double c = 0;
        for (const sh::Polyline &l : lines) c += sh::polyline_inside(l, b);
        return c > 1e-9 ? c : 0.0;
    };
    double bestc = best.crossed = cost(best);
    if (bestc == 0) return best;
    struct Cand {
        double d, x, y;
    };
    std::vector<Cand> cands;
    const int nx = int(std::floor((xmax - m) / 0.01)), ny = int(std::floor((1 - m - h - ymin) / 0.01));
    for (int i = 0; i <= nx; ++i)
        for (int j = 0; j <= ny; ++j) cands.push_back({double(i) * i + double(j) * j, xmax - 0.01 * i, ymin + 0.01 * j});
    std::stable_sort(cands.begin(), cands.end(), [](const Cand &a, const Cand &b) { return a.d < b.d; });
    for (const Cand &k : cands) {
        sh::UnitBox b = best;
        b.x = k.x;
        b.y = k.y;
        const double c = cost(b);
        if (c < bestc) {
            best = b;
            bestc = best.crossed = c;
            if (c == 0) break;
        }
    }
    return best;
}

// The diagonal, ncurves ROC staircases of nsteps steps and nacross lines
// across the square (each way), every step and line on an edge of a place
// the search tries for a w x h box m from the edges (the same sums as the
// search's).
inline std::vector<sh::Polyline> edgeplot(std::mt19937_64 &rng, int ncurves, int nacross, double w, double h, double m,
                                          int nsteps = 12)
{
    const double xmax = 1 - m - w, ymin = m;
    std::vector<double> xs, ys;
    for (int i = 0; i <= 60; ++i) xs.push_back(xmax - 0.01 * i), xs.push_back((xmax - 0.01 * i) + w);
    for (int j = 0; j <= 80; ++j) ys.push_back(ymin + 0.01 * j), ys.push_back((ymin + 0.01 * j) + h);
    auto pick = [&](const std::vector<double> &v) { return v[size_t(rng() % v.size())]; };
    std::vector<sh::Polyline> lines{{{0.0, 0.0}, {1.0, 1.0}}};
    for (int c = 0; c < ncurves; ++c) {
        std::vector<double> px, py;
        for (int k = 0; k < nsteps; ++k) {
            px.push_back(pick(xs));
            py.push_back(pick(ys));
        }
        std::sort(px.rbegin(), px.rend());
        std::sort(py.rbegin(), py.rend());
        sh::Polyline l{{1.0, 1.0}};
        for (size_t k = 0; k < px.size(); ++k) {
            l.push_back({px[k], l.back().second});
            l.push_back({px[k], py[k]});
        }
        l.push_back({0.0, l.back().second});
        l.push_back({0.0, 0.0});
        lines.push_back(l);
    }
    for (int k = 0; k < nacross; ++k) {
        const double x = pick(xs), y = pick(ys);
        lines.push_back({{x, 0.0}, {x, 1.0}});
        lines.push_back({{0.0, y}, {1.0, y}});
    }
    return lines;
}

}  // namespace kvgraph
