// The place of the AUC lines in a ROC cell: where no drawn line passes.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <random>
#include "host/out/shgraph.h"
#include "tests/host/out/kvgraph.h"
#include "tests/kvseed.h"

namespace {

const sh::Polyline kDiagonal{{0.0, 0.0}, {1.0, 1.0}};

TEST(RocLabel, LengthOfALineInsideABox)
{
    sh::UnitBox b;
    b.x = 0.2;
    b.y = 0.2;
    b.w = 0.4;
    b.h = 0.2;
    struct Case {
        sh::Polyline l;
        double len;  // worked out by hand
    } cases[] = {
        {{{0.0, 0.3}, {1.0, 0.3}}, 0.4},                      // straight across
        {kDiagonal, std::sqrt(2.0) * 0.2},                    // from (0.2, 0.2) to (0.4, 0.4)
        {{{0.0, 0.0}, {1.0, 0.1}}, 0.0},                      // under the box
        {{{0.3, 0.0}, {0.3, 0.25}, {0.9, 0.25}}, 0.05 + 0.3}, // in from below, out to the right
        {{{0.2, 0.9}, {0.2, 0.0}}, 0.2},                      // along the left edge
    };
    for (const Case &c : cases) EXPECT_NEAR(sh::polyline_inside(c.l, b), c.len, 1e-12);
}

TEST(RocLabel, StaysInTheLowerRightCornerWhenItIsFree)
{
    // A curve above chance: from (1, 1) up the left and along the top.
    std::vector<sh::Polyline> lines{kDiagonal, {{1.0, 1.0}, {0.3, 0.9}, {0.1, 0.6}, {0.0, 0.0}}};
    sh::UnitBox b = sh::roc_labelbox(lines, 0.3, 0.15, 0.02);
    EXPECT_DOUBLE_EQ(b.x, 0.68);
    EXPECT_DOUBLE_EQ(b.y, 0.02);
    EXPECT_DOUBLE_EQ(b.w, 0.3);
    EXPECT_DOUBLE_EQ(b.h, 0.15);
}

TEST(RocLabel, ACurveThroughTheCornerMovesTheLabel)
{
    // Below chance: the curve runs through the lower right corner.
    const sh::Polyline below{{1.0, 1.0}, {0.95, 0.4}, {0.8, 0.1}, {0.0, 0.0}};
    std::vector<sh::Polyline> lines{kDiagonal, below};
    sh::UnitBox corner;
    corner.x = 0.68;
    corner.y = 0.02;
    corner.w = 0.3;
    corner.h = 0.15;
    ASSERT_GT(sh::polyline_inside(below, corner), 0.0) << "the case: the curve passes the default place";
    sh::UnitBox b = sh::roc_labelbox(lines, 0.3, 0.15, 0.02);
    EXPECT_FALSE(b.x == 0.68 && b.y == 0.02) << "moved";
    for (const sh::Polyline &l : lines) EXPECT_EQ(sh::polyline_inside(l, b), 0.0) << b.x << " " << b.y;
    EXPECT_GE(b.x, 0.02);
    EXPECT_LE(b.x + b.w, 0.98 + 1e-12);
    EXPECT_GE(b.y, 0.02 - 1e-12);
    EXPECT_LE(b.y + b.h, 0.98 + 1e-12);
    // Nothing nearer the corner is free: a step back towards it is crossed.
    sh::UnitBox nearer = b;
    nearer.y -= 0.01;
    double c = 0;
    for (const sh::Polyline &l : lines) c += sh::polyline_inside(l, nearer);
    if (nearer.y >= 0.02 - 1e-12) {
        EXPECT_GT(c, 0.0);
    }
}

TEST(RocLabel, NoFreePlaceTakesTheLeastCrossedOne)
{
    // Lines across the whole square every 0.1 in both directions: no box of
    // 0.3 x 0.15 is free, and the one chosen is crossed no more than the corner.
    std::vector<sh::Polyline> lines;
    for (int k = 1; k < 10; ++k) {
        lines.push_back({{0.0, 0.1 * k}, {1.0, 0.1 * k}});
        lines.push_back({{0.1 * k, 0.0}, {0.1 * k, 1.0}});
    }
    auto crossed = [&](const sh::UnitBox &b) {
        double c = 0;
        for (const sh::Polyline &l : lines) c += sh::polyline_inside(l, b);
        return c;
    };
    sh::UnitBox corner;
    corner.x = 0.68;
    corner.y = 0.02;
    corner.w = 0.3;
    corner.h = 0.15;
    sh::UnitBox b = sh::roc_labelbox(lines, 0.3, 0.15, 0.02);
    EXPECT_GT(crossed(b), 0.0);
    EXPECT_LE(crossed(b), crossed(corner));
}

TEST(RocLabel, ACrowdedPlotGivesThePlaceTheLiteralSearchGives)
{
    // The place and its crossed length are the literal search's to the bit.
    auto same = [](const std::vector<sh::Polyline> &lines, double w) {
        const sh::UnitBox want = kvgraph::literal_labelbox(lines, w, 0.15, 0.02), got = sh::roc_labelbox(lines, w, 0.15, 0.02);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.crossed, want.crossed);
    };
    std::mt19937_64 rng(kvseed("RocLabel.ACrowdedPlot"));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Random zigzags from (1, 1) to (0, 0), some points on the places' grid
    // and some steps level.
    for (int plot = 0; plot < 6; ++plot) {
        std::vector<sh::Polyline> lines{kDiagonal};
        for (int c = 0; c < 3 + plot; ++c) {
            sh::Polyline l{{1.0, 1.0}};
            for (int k = 0; k < 20 + 15 * c; ++k) {
                double x = u(rng), y = u(rng);
                if (k % 5 == 0) x = std::round(x * 100) / 100;
                if (k % 7 == 0) y = l.back().second;
                l.push_back({x, y});
            }
            l.push_back({0.0, 0.0});
            lines.push_back(l);
        }
        for (const double w : {0.3, 0.12}) {
            SCOPED_TRACE(std::to_string(plot) + " " + std::to_string(w));
            same(lines, w);
        }
    }
    // ROC staircases whose steps run along the edges of the places tried,
    // and lines across the square: few places are free, and a line along
    // a place's edge passes through it.
    for (int plot = 0; plot < 4; ++plot) {
        SCOPED_TRACE("staircase " + std::to_string(plot));
        same(kvgraph::edgeplot(rng, 4 + plot, 9, 0.3, 0.15, 0.02), 0.3);
    }
    // The grid of the last test, crossed everywhere, and a plot with one free place.
    std::vector<sh::Polyline> grid;
    for (int k = 1; k < 10; ++k) {
        grid.push_back({{0.0, 0.1 * k}, {1.0, 0.1 * k}});
        grid.push_back({{0.1 * k, 0.0}, {0.1 * k, 1.0}});
    }
    same(grid, 0.3);
    same({kDiagonal, {{1.0, 1.0}, {0.95, 0.4}, {0.8, 0.1}, {0.0, 0.0}}}, 0.3);
}

}  // namespace
