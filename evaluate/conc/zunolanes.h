// The replicates' lanes (evaluate/conc/zuno.cpp): ZUNO_LANES rank trees
// of real weights walked together, one lane a replicate, and the sweep over
// them, one tree or a top and its subtrees (UnoSplit). Included by zuno.cpp, built for every x86-64 processor, and by
// zunolanes_avx512.cpp, built with AVX-512 (a lane vector one register):
// each gets its own copy (internal linkage); both make the same additions
// in the same order, so the same bits.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include "evaluate/conc/zuno.h"

namespace {

// The leaves (and parents) of the records ZUNO_AHEAD places on are asked
// of the cache before their walks.
enum { ZUNO_AHEAD = 8 };

// ZunoLanes: ZUNO_LANES rank trees of real weights walked together, one
// lane a replicate: node u keeps the lanes' subtree sums at t[K u ..
// K (u + 1)) and their own weights at t[K (L + u) ..) (K = ZUNO_LANES), so a
// walk reads each node's sums once for all of them. Each
// lane gets exactly the additions ZunoHeap makes for its replicate, in the
// same order: a lane whose weight is 0 where another's is not is added +0,
// which leaves every sum as it is (no sum of these weights, all >= +0, is
// ever -0), and its event terms are selected away.
// (The lanes' vectors pass between this file's own inline functions only:
// no ABI is at stake where GCC warns that one would change.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double ZunoVec __attribute__((vector_size(8 * ZUNO_LANES), aligned(8)));
enum { ZUNO_KEPT = 4096 };  // nodes of the upper levels (4096 x 64 bytes), which the walks keep in the caches
typedef int64_t ZunoMask __attribute__((vector_size(8 * ZUNO_LANES), aligned(8)));

// The steps of a walk up from the node of 1-based index i to index 1 (the
// root of the tree, or of a subtree), sum(j) the sums of the node of
// 1-based index j: each step's difference (the parent's sum less the
// child's) listed for its side, then each side's list added to *s and *g in
// walk order (zcntsidenbk's additions, after the child's sum *s and *g hold).
template <class Sum>
[[gnu::always_inline]] inline void zunosteps(uint64_t i, Sum sum, ZunoVec *s, ZunoVec *g)
{
    ZunoVec ls[64], lr[64];
    int ns = 0, ng = 0;
    for (; i > 1; i >>= 1) {
        ZunoVec d = sum(i >> 1) - sum(i);
        int left = int(~i & 1);
        ls[ns] = d;
        lr[ng] = d;
        ns += 1 - left;
        ng += left;
    }
    for (int k = 0; k < ns; ++k) *s += ls[k];
    for (int k = 0; k < ng; ++k) *g += lr[k];
}

// An event's terms with the lanes' weights q into c, d, t: a lane whose
// weight is 0 adds +0 (its sums start at +0 and never become -0).
[[gnu::always_inline]] inline void zunoterms(ZunoVec q, ZunoVec sm, ZunoVec lg, ZunoVec own, ZunoVec *c, ZunoVec *d,
                                             ZunoVec *t)
{
    ZunoMask use = q != 0.0;
    *c += (ZunoVec)((ZunoMask)(q * sm) & use);
    *d += (ZunoVec)((ZunoMask)(q * lg) & use);
    *t += (ZunoVec)((ZunoMask)(q * own) & use);
}

// The lanes' (C, D, T) from pc[3 k ..] (lane k), and back.
inline void zunopcin(const double *pc, ZunoVec *C, ZunoVec *D, ZunoVec *T)
{
    for (int k = 0; k < ZUNO_LANES; ++k) {
        (*C)[k] = pc[3 * k];
        (*D)[k] = pc[3 * k + 1];
        (*T)[k] = pc[3 * k + 2];
    }
}
inline void zunopcout(double *pc, const ZunoVec &C, const ZunoVec &D, const ZunoVec &T)
{
    for (int k = 0; k < ZUNO_LANES; ++k) {
        pc[3 * k] = C[k];
        pc[3 * k + 1] = D[k];
        pc[3 * k + 2] = T[k];
    }
}
struct ZunoLanes {
    double *t;
    int64_t L;
    static ZunoVec at(const double *p) { return *reinterpret_cast<const ZunoVec *>(p); }
    ZunoVec &sum(int64_t u) const { return *reinterpret_cast<ZunoVec *>(t + ZUNO_LANES * u); }
    ZunoVec &own(int64_t u) const { return *reinterpret_cast<ZunoVec *>(t + ZUNO_LANES * (L + u)); }
    static bool none(ZunoVec w)
    {
        for (int k = 0; k < ZUNO_LANES; ++k)
            if (w[k] != 0.0) return false;
        return true;
    }
    template <class NodeOf>
    void fill(int32_t n, NodeOf node, const double *w)
    {
        std::memset(t, 0, size_t(2 * ZUNO_LANES * L) * sizeof(double));
        for (int32_t p = 0; p < n; ++p) {
            if (p + ZUNO_AHEAD < n) ahead(node(p + ZUNO_AHEAD));
            ZunoVec x = at(w + int64_t(p) * ZUNO_LANES);
            if (!none(x)) ins(node(p), x);
        }
    }
    // The node's own weights, and its path's sums up to the levels that
    // stay in the caches (nodes below ZUNO_KEPT).
    void ahead(int64_t u) const
    {
        __builtin_prefetch(t + ZUNO_LANES * (L + u), 1);
        for (uint64_t i = uint64_t(u) + 1; i >= uint64_t(ZUNO_KEPT); i >>= 1) __builtin_prefetch(t + ZUNO_LANES * (i - 1), 1);
    }
    void ins(int64_t u, ZunoVec w)
    {
        own(u) += w;
        for (uint64_t i = uint64_t(u) + 1; i != 0; i >>= 1) sum(int64_t(i - 1)) += w;
    }
    void rem(int64_t u, ZunoVec w)
    {
        own(u) -= w;
        for (uint64_t i = uint64_t(u) + 1; i != 0; i >>= 1) sum(int64_t(i - 1)) -= w;
    }
    // zcntsidenbk's additions for every lane: the child on each side, then
    // each side's list of step differences in walk order.
    void side(int64_t u, ZunoVec *sm, ZunoVec *lg, ZunoVec *po) const
    {
        const ZunoVec zero = {};
        *sm = (2 * u + 1 < L) ? sum(2 * u + 1) : zero;
        *lg = (2 * u + 2 < L) ? sum(2 * u + 2) : zero;
        zunosteps(uint64_t(u) + 1, [this](uint64_t j) { return sum(int64_t(j - 1)); }, sm, lg);
        *po = own(u);
    }
};

// zunosweepk for ZUNO_LANES replicates at once: record weights w[p K + k]
// (lane k), multipliers bw shared, no per-record multiplier, no per-block
// counts. pc[3 k ..] gets lane k's (C, D, T) added, each lane's additions
// those of zunosweepk for its replicate.
template <class NodeOf>
void zunosweeplanes(const UnoObs *uo, ZunoLanes &tr, NodeOf node, const double *w, const double *bw, double *pc)
{
    const int32_t n = uo->n;
    tr.fill(n, node, w);
    int32_t nb = uo->nblk;
    while (nb > 0 && bw[nb - 1] == 0.0) --nb;
    const ZunoVec zero = {};
    ZunoVec C = zero, D = zero, T = zero;
    zunopcin(pc, &C, &D, &T);
    for (int32_t b = 0; b < nb; ++b) {
        int32_t lo = uo->bpos[b], hi = uo->bpos[b + 1];
        for (int32_t p = lo; p < hi; ++p) {
            if (p + ZUNO_AHEAD < n) tr.ahead(node(p + ZUNO_AHEAD));
            ZunoVec x = ZunoLanes::at(w + int64_t(p) * ZUNO_LANES);
            if (!ZunoLanes::none(x)) tr.rem(node(p), x);
        }
        ZunoVec c = zero, d = zero, t = zero;
        const double v = bw[b];
        if (v != 0.0) {
            for (int32_t p = lo; p < hi; ++p) {
                if (!uo->event[p]) continue;
                ZunoVec q = ZunoLanes::at(w + int64_t(p) * ZUNO_LANES);
                if (ZunoLanes::none(q)) continue;
                ZunoVec sm, lg, own;
                tr.side(node(p), &sm, &lg, &own);
                zunoterms(q, sm, lg, own, &c, &d, &t);
            }
        }
        C += v * c;
        D += v * d;
        T += v * t;
    }
    zunopcout(pc, C, D, T);
}

// zunosweeplanes on a tree walked in two parts (UnoSplit): the same
// additions into every node in the same order, and each side's steps added
// in the same order (the subtree's part first, then the top's), so pc gets
// the same bits. node: the tree node of each position; L the tree's nodes;
// part, top and lt the work (UnoRep).
void zunosweepsplit(const UnoObs *uo, const UnoSplit &sp, const int32_t *node, int64_t L, const double *w,
                    const double *bw, double *part, double *top, double *lt, double *pc)
{
    constexpr int K = ZUNO_LANES;
    const int32_t n = uo->n, T = sp.T;
    int32_t nb = uo->nblk;
    while (nb > 0 && bw[nb - 1] == 0.0) --nb;
    const ZunoVec zero = {};
    auto W = [w](int32_t p) { return ZunoLanes::at(w + int64_t(p) * K); };
    // The subtrees, one at a time: sums at lt[K i], own weights at lt[K (sub + i)].
    const int64_t sub = sp.sub;
    auto lsum = [lt](int64_t i) -> ZunoVec & { return *reinterpret_cast<ZunoVec *>(lt + K * i); };
    auto lown = [lt, sub](int64_t i) -> ZunoVec & { return *reinterpret_cast<ZunoVec *>(lt + K * (sub + i)); };
    const int64_t roots = std::min<int64_t>(2 * int64_t(T) + 1, L) - T;
    for (int64_t r = 0; r < roots; ++r) {
        const UnoSubRec *rec = sp.rec + sp.off[r];
        const int32_t cnt = sp.off[r + 1] - sp.off[r];
        if (cnt == 0) continue;
        std::memset(lt, 0, sizeof(double) * size_t(2 * K * sub));
        for (int32_t i = 0; i < cnt; ++i) {
            if (i + 8 < cnt) __builtin_prefetch(w + int64_t(rec[i + 8].p) * K);
            const ZunoVec x = W(rec[i].p);
            if (ZunoLanes::none(x)) continue;
            const int64_t li = rec[i].loc;
            lown(li) += x;
            for (uint64_t j = uint64_t(li) + 1; j != 0; j >>= 1) lsum(int64_t(j - 1)) += x;
        }
        for (int32_t i = 0; i < cnt;) {
            const int32_t b = rec[i].b;
            if (b >= nb) break;
            int32_t e = i;
            while (e < cnt && rec[e].b == b) ++e;
            for (int32_t q = i; q < e; ++q) {
                const ZunoVec x = W(rec[q].p);
                if (ZunoLanes::none(x)) continue;
                const int64_t li = rec[q].loc;
                lown(li) -= x;
                for (uint64_t j = uint64_t(li) + 1; j != 0; j >>= 1) lsum(int64_t(j - 1)) -= x;
            }
            for (int32_t q = i; q < e; ++q) {
                if (rec[q].ev < 0 || ZunoLanes::none(W(rec[q].p))) continue;
                // The node in the tree: below the root r + T at depth k, place li + 1 - 2^k.
                const int64_t li = rec[q].loc;
                const int k = 63 - __builtin_clzll(uint64_t(li) + 1);
                const int64_t u = ((r + T + 1) << k) + (li + 1 - (int64_t(1) << k)) - 1;
                ZunoVec sm = (2 * u + 1 < L) ? lsum(2 * li + 1) : zero;
                ZunoVec lg = (2 * u + 2 < L) ? lsum(2 * li + 2) : zero;
                zunosteps(uint64_t(li) + 1, [&lsum](uint64_t j) { return lsum(int64_t(j - 1)); }, &sm, &lg);
                double *o = part + int64_t(3 * K) * rec[q].ev;
                *reinterpret_cast<ZunoVec *>(o) = sm;
                *reinterpret_cast<ZunoVec *>(o + K) = lg;
                *reinterpret_cast<ZunoVec *>(o + 2 * K) = lown(li);
            }
            i = e;
        }
    }
    // The top, in record order: sums at top[K i] (i < 2T + 1, the roots
    // included), own weights of its nodes at top[K (2T + 1 + i)].
    const int64_t S = 2 * int64_t(T) + 1;
    auto tsum = [top](int64_t i) -> ZunoVec & { return *reinterpret_cast<ZunoVec *>(top + K * i); };
    auto town = [top, S](int64_t i) -> ZunoVec & { return *reinterpret_cast<ZunoVec *>(top + K * (S + i)); };
    std::memset(top, 0, sizeof(double) * size_t(K * (S + T)));
    const int dl = sp.D;
    // The top node a walk from u starts at: u itself, or its subtree's root.
    auto start = [T, dl](int64_t u) {
        if (u < T) return u;
        const int lev = 63 - __builtin_clzll(uint64_t(u) + 1);
        return int64_t(((uint64_t(u) + 1) >> (lev - dl)) - 1);
    };
    for (int32_t p = 0; p < n; ++p) {
        const ZunoVec x = W(p);
        if (ZunoLanes::none(x)) continue;
        const int64_t u = node[p];
        if (u < T) town(u) += x;
        for (uint64_t j = uint64_t(start(u)) + 1; j != 0; j >>= 1) tsum(int64_t(j - 1)) += x;
    }
    ZunoVec C = zero, D = zero, Tt = zero;
    zunopcin(pc, &C, &D, &Tt);
    for (int32_t b = 0; b < nb; ++b) {
        const int32_t lo = uo->bpos[b], hi = uo->bpos[b + 1];
        for (int32_t p = lo; p < hi; ++p) {
            const ZunoVec x = W(p);
            if (ZunoLanes::none(x)) continue;
            const int64_t u = node[p];
            if (u < T) town(u) -= x;
            for (uint64_t j = uint64_t(start(u)) + 1; j != 0; j >>= 1) tsum(int64_t(j - 1)) -= x;
        }
        ZunoVec c = zero, d = zero, t = zero;
        const double v = bw[b];
        if (v != 0.0) {
            for (int32_t p = lo; p < hi; ++p) {
                if (!uo->event[p]) continue;
                const ZunoVec q = W(p);
                if (ZunoLanes::none(q)) continue;
                const int64_t u = node[p];
                ZunoVec sm, lg, own;
                int64_t from;
                if (u < T) {
                    sm = (2 * u + 1 < L) ? tsum(2 * u + 1) : zero;
                    lg = (2 * u + 2 < L) ? tsum(2 * u + 2) : zero;
                    own = town(u);
                    from = u;
                } else {
                    const double *o = part + int64_t(3 * K) * sp.ev[p];
                    sm = ZunoLanes::at(o);
                    lg = ZunoLanes::at(o + K);
                    own = ZunoLanes::at(o + 2 * K);
                    from = start(u);
                }
                zunosteps(uint64_t(from) + 1, [&tsum](uint64_t j) { return tsum(int64_t(j - 1)); }, &sm, &lg);
                zunoterms(q, sm, lg, own, &c, &d, &t);
            }
        }
        C += v * c;
        D += v * d;
        Tt += v * t;
    }
    zunopcout(pc, C, D, Tt);
}

}  // namespace

// The lanes' sweeps of one processor variant: sweep, zunosweeplanes over
// the tree ltree of L nodes (node: each position's tree node); split,
// zunosweepsplit.
struct ZunoLaneKern {
    void (*sweep)(const UnoObs *uo, double *ltree, int64_t L, const int32_t *node, const double *w, const double *bw,
                  double *pc);
    void (*split)(const UnoObs *uo, const UnoSplit &sp, const int32_t *node, int64_t L, const double *w,
                  const double *bw, double *part, double *top, double *lt, double *pc);
};
extern const ZunoLaneKern zuno_lanes_sse2;    // zuno.cpp
extern const ZunoLaneKern zuno_lanes_avx512;  // zunolanes_avx512.cpp

// Defines the variant's table (once in each file that includes this one).
#define ZUNO_LANEKERN(name)                                                                                          \
    namespace {                                                                                                      \
    void zunolanesweep(const UnoObs *uo, double *ltree, int64_t L, const int32_t *node, const double *w,            \
                       const double *bw, double *pc)                                                                 \
    {                                                                                                                \
        ZunoLanes tr{ltree, L};                                                                                      \
        zunosweeplanes(uo, tr, [node](int32_t p) { return int64_t(node[p]); }, w, bw, pc);                           \
    }                                                                                                                \
    }                                                                                                                \
    const ZunoLaneKern name = {zunolanesweep, zunosweepsplit};
