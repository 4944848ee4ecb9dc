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

// The walks below for any node layout: node u's subtree sum at t[S u] and
// its own weight at t[own + S u]. zcntins and the others are the layout of
// one array (S = 1, own = L); Harrell's standard error keeps three trees
// node by node (S = 6, own = 3, t offset by the tree).
//
// The walks count nodes from 1 (i = u + 1: parent i / 2, root 1), so that
// each step up is one shift; they visit the nodes of the 0-based forms in
// the same order.
template <int S>
inline void zcntinsk(double *t, int64_t own, int64_t u, double w)
{
    t[own + S * u] += w;
    for (uint64_t i = uint64_t(u) + 1; i != 0; i >>= 1) t[S * (i - 1)] += w;
}
template <int S>
inline void zcntremk(double *t, int64_t own, int64_t u, double w)
{
    t[own + S * u] -= w;
    for (uint64_t i = uint64_t(u) + 1; i != 0; i >>= 1) t[S * (i - 1)] -= w;
}
// The weights on the smaller (left, *psmall) and the larger (right, *plarge)
// side of node u, its own weight excluded: the child subtree on that side,
// then, walking up, sum[p] - sum[y] for each step from y to its parent p on
// which y is the child on the other side. Added in that order.
template <int S>
inline void zcntsidek(const double *t, int64_t L, int64_t u, double *psmall, double *plarge)
{
    double s = (2 * u + 1 < L) ? t[S * (2 * u + 1)] : 0.0;
    double g = (2 * u + 2 < L) ? t[S * (2 * u + 2)] : 0.0;
    for (uint64_t i = uint64_t(u) + 1; i > 1; i >>= 1) {
        double d = t[S * ((i >> 1) - 1)] - t[S * (i - 1)];
        if ((i & 1) == 0) g += d;  // a left child: the parent and its right side are larger
        else s += d;               // a right child: the parent and its left side are smaller
    }
    *psmall = s;
    *plarge = g;
}
// zcntlargek: the larger side alone, with zcntsidek's additions into it
// (the steps' differences listed without a branch, then added in order).
template <int S>
inline double zcntlargek(const double *t, int64_t L, int64_t u)
{
    double lg[64];
    int ng = 0;
    for (uint64_t i = uint64_t(u) + 1; i > 1; i >>= 1) {
        lg[ng] = t[S * ((i >> 1) - 1)] - t[S * (i - 1)];
        ng += int(~i & 1);
    }
    double g = (2 * u + 2 < L) ? t[S * (2 * u + 2)] : 0.0;
    for (int k = 0; k < ng; ++k) g += lg[k];
    return g;
}
// zcntsidek without a branch on the side of each step: each step's
// difference is stored to the list of its side, then each side adds its
// list in order. The same additions into each side as zcntsidek, in two
// independent chains of about half the walk each.
template <int S>
[[gnu::always_inline]] inline void zcntsidenbk(const double *t, int64_t L, int64_t u, double *psmall, double *plarge)
{
    double ls[64], lg[64];
    int ns = 0, ng = 0;
    for (uint64_t i = uint64_t(u) + 1; i > 1; i >>= 1) {
        double d = t[S * ((i >> 1) - 1)] - t[S * (i - 1)];
        int left = int(~i & 1);
        ls[ns] = d;
        lg[ng] = d;
        ns += 1 - left;
        ng += left;
    }
    double s = (2 * u + 1 < L) ? t[S * (2 * u + 1)] : 0.0;
    double g = (2 * u + 2 < L) ? t[S * (2 * u + 2)] : 0.0;
    for (int k = 0; k < ns; ++k) s += ls[k];
    for (int k = 0; k < ng; ++k) g += lg[k];
    *psmall = s;
    *plarge = g;
}

// zcntins / zcntrem: add (remove) weight w at node u of the tree of L nodes:
// own[u] and sum of u and of every ancestor change by w.
inline void zcntins(double *tree, int64_t L, int64_t u, double w) { zcntinsk<1>(tree, L, u, w); }
inline void zcntrem(double *tree, int64_t L, int64_t u, double w) { zcntremk<1>(tree, L, u, w); }
// zcntside: the side weights of node u (zcntsidek).
inline void zcntside(const double *sum, int64_t L, int64_t u, double *psmall, double *plarge)
{
    zcntsidek<1>(sum, L, u, psmall, plarge);
}
// zcntlarge: zcntside's larger side alone (zcntlargek).
inline double zcntlarge(const double *sum, int64_t L, int64_t u) { return zcntlargek<1>(sum, L, u); }
// zcntsidenb: zcntside without a branch on each step's side (zcntsidenbk).
// (The walks' depth is below 64: L < 2^63.)
inline void zcntsidenb(const double *sum, int64_t L, int64_t u, double *psmall, double *plarge)
{
    zcntsidenbk<1>(sum, L, u, psmall, plarge);
}

// Whole-number counts over ranks 0 .. L-1 (zfw*): a Fenwick array fw[0 .. L)
// in which fw[i - 1] holds the weight of ranks i - (i & -i) .. i - 1. While
// every weight is a whole number and every total stays below 2^53, each sum
// is exact whatever the order of its additions, so the sides read from it
// are the very doubles a rank tree's walks give for the same records. The
// walks touch about (log2 L)/2 entries of 8 bytes, and rank r is entry r:
// no rank map.
// zfwbuild: fw holds each rank's weight on entry; becomes the Fenwick
// array in O(L).
inline void zfwbuild(double *fw, int64_t L)
{
    for (int64_t i = 1; i <= L; ++i) {
        int64_t j = i + (i & -i);
        if (j <= L) fw[j - 1] += fw[i - 1];
    }
}
// zfwadd: weight w (may be negative) at rank r.
inline void zfwadd(double *fw, int64_t L, int64_t r, double w)
{
    for (int64_t i = r + 1; i <= L; i += i & -i) fw[i - 1] += w;
}
// zfwbelow: the weight of ranks 0 .. r-1.
inline double zfwbelow(const double *fw, int64_t r)
{
    double s = 0.0;
    for (int64_t i = r; i > 0; i &= i - 1) s += fw[i - 1];
    return s;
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
