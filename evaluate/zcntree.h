// Counting trees: complete binary trees embedded in arrays, shared by the
// concordance, the Uno resampling and the time-dependent ROC code.
//
// A tree of L nodes is one array of 2L doubles: sum[0 .. L) (the weight held
// in the subtree of node u) followed by own[0 .. L) (the weight held at u
// itself). Node u has children 2u + 1 and 2u + 2 and parent (u - 1) / 2.
//   Rank trees: rank r (0 .. L-1) lives at node map[r] - 1, with map from
//     zrktree, so that an in-order walk visits the ranks in ascending order;
//     the left side of a node holds the smaller ranks.
//   Sequence trees (zcntadd, zcntdrop): item i lives at node i.
// The implementations are in evaluate/conc/zharrell.cpp.
#pragma once
#include <cstdint>

// zrktree: rank-to-position map of a complete binary tree of count nodes.
//   map has room for 2 * count int32 values; on return map[r] is the 1-based
//   position of rank r (r = 0 .. count-1); map[count ..) was scratch. The map
//   equals the in-order numbering of the heap-shaped tree (count 5: ranks
//   0 .. 4 get positions 4, 2, 5, 1, 3). count <= 0 does nothing.
void zrktree(int32_t count, int32_t *map);

// zcntins / zcntrem: add (remove) weight w at node u of the tree of L nodes:
// own[u] and sum of u and of every ancestor change by w.
inline void zcntins(double *tree, int64_t L, int64_t u, double w)
{
    tree[L + u] += w;
    for (;;) {
        tree[u] += w;
        if (u == 0) break;
        u = (u - 1) / 2;
    }
}
inline void zcntrem(double *tree, int64_t L, int64_t u, double w)
{
    tree[L + u] -= w;
    for (;;) {
        tree[u] -= w;
        if (u == 0) break;
        u = (u - 1) / 2;
    }
}

// zcntside: the weights on the smaller (left, *psmall) and the larger (right,
// *plarge) side of node u, its own weight excluded: the child subtree on that
// side, then, walking up, sum[p] - sum[y] for each step from y to its parent
// p on which y is the child on the other side. Added in that order.
inline void zcntside(const double *sum, int64_t L, int64_t u, double *psmall, double *plarge)
{
    double s = (2 * u + 1 < L) ? sum[2 * u + 1] : 0.0;
    double g = (2 * u + 2 < L) ? sum[2 * u + 2] : 0.0;
    for (int64_t y = u; y > 0;) {
        int64_t p = (y - 1) / 2;
        if (y & 1) g += sum[p] - sum[y];  // y a left child: p and its right side are larger
        else s += sum[p] - sum[y];        // y a right child: p and its left side are smaller
        y = p;
    }
    *psmall = s;
    *plarge = g;
}

// zcntsidenb: zcntside without a branch on the side of each step: both sums
// add the step's difference times 1 or 0. The other one gets +-0, which
// leaves it as it is when no sum of the tree is ever -0 (positive weights,
// a tree that starts at +0): then the same additions in the same order.
inline void zcntsidenb(const double *sum, int64_t L, int64_t u, double *psmall, double *plarge)
{
    double s = (2 * u + 1 < L) ? sum[2 * u + 1] : 0.0;
    double g = (2 * u + 2 < L) ? sum[2 * u + 2] : 0.0;
    for (int64_t y = u; y > 0;) {
        int64_t p = (y - 1) / 2;
        double d = sum[p] - sum[y];
        double odd = double(y & 1);
        g += d * odd;
        s += d * (1.0 - odd);
        y = p;
    }
    *psmall = s;
    *plarge = g;
}

// zcntadd: sum over units of v * q * (weight of all earlier units), where the
// units are those of observations 0 .. nobs-1 in that order (observation j
// has unitn[j] units, a whole number held in a double, with weights
// unitw[j][0 ..]; when unitn is null, one unit of weight obsw[j]), q is a
// unit's weight and v = val[j] the value of its observation. tree holds
// 2 * nunits doubles (nunits = the total number of units) and is zeroed
// first; unit i lives at node i. Each unit is inserted, then weighed against
// the whole tree but itself.
// zcntdrop: the same with the weight of all later units: every unit is
// inserted first, then each is removed in order and, when v is not 0, weighed
// against what remains.
// zcntadd + zcntdrop = sum over ordered pairs of distinct units (a, b) of
// v(a) * q(a) * q(b). nunits 0 (or nobs 0) gives 0.
double zcntadd(double *tree, int64_t nunits, int32_t nobs, const double *val, const double *obsw,
               double *const *unitw, const double *unitn);
double zcntdrop(double *tree, int64_t nunits, int32_t nobs, const double *val, const double *obsw,
                double *const *unitw, const double *unitn);
