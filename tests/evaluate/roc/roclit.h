// The literal routines of the KM, NNE and Recursive estimators kept as
// test oracles, over a RocState of evaluation files made as in a run
// (rocfix.h): test_knn.cpp and test_rec.cpp check the sweeps against them,
// the combination test every KM, NNE and Recursive row of a run.
#pragma once
#include <cmath>
#include <functional>
#include <utility>
#include <vector>
#include "base/znumutil.h"
#include "evaluate/roc/zroc.h"
#include "evaluate/zblock.h"
#include "tests/evaluate/roc/rocfix.h"

namespace roclit {

// ------------------------------------------------------------------ the literal routines
// The blocked file as the literal routines read it, once per group.
struct KnnRec {
    int32_t b, rank, status;
    double f;
};
inline std::vector<KnnRec> readblocks(RocState *rs, int32_t col)
{
    std::vector<KnnRec> v;
    ZBlkRd br;
    EXPECT_EQ(zblkopen(&br, &rs->lay, rs->pool), 0);
    for (int32_t b = 0; b < br.nblk; ++b) {
        EXPECT_EQ(zblkread(&br, b), 0);
        for (int32_t j = 0; j < zblkcount(&br); ++j)
            v.push_back({b, zblkrank(&br, col, j), zblkstat(&br, j), zblkfrq(&br, j)});
    }
    zblkclose(&br);
    return v;
}

// Group survival at t of the records whose rank passes the test; R its frequency.
inline double grpsurv(RocState *rs, const std::vector<KnnRec> &recs, double t, const std::function<bool(int32_t)> &pass, double *R)
{
    const int32_t nb = rs->lay.nblk;
    std::vector<double> grp(static_cast<size_t>(nb), 0.0), grpev(static_cast<size_t>(nb), 0.0);
    for (const KnnRec &r : recs) {
        if (!pass(r.rank)) continue;
        grp[size_t(r.b)] += r.f;
        if (r.status == 1) grpev[size_t(r.b)] += r.f;
    }
    double rb = 0.0;
    for (double g : grp) rb += g;
    *R = rb;
    int32_t J = nb - 1;
    for (int32_t k = 0; k < nb; ++k)
        if (rs->lay.timenodes[k].events > 0 && rs->lay.timenodes[k].time > t) {
            J = k - 1;
            break;
        }
    double v = 1.0;
    for (int32_t b = 0; b <= J; ++b) {
        if (grpev[size_t(b)] > 0) v *= 1.0 - grpev[size_t(b)] / rb;
        rb -= grp[size_t(b)];
    }
    return v;
}

inline std::vector<LevelNode *> nodes(RocState *rs, int32_t col)
{
    std::vector<LevelNode *> v;
    RqAvlTree *t = rs->leveltrees[col];
    for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln; ln = static_cast<LevelNode *>(t->next(ln)))
        v.push_back(ln);
    return v;
}

// The literal KM or NNE AUC at t (KM min(1, area), NNE the area; missing at
// S(t) <= 0, Smix <= 0 or >= 1); pts gets (sensitivity, specificity) per value.
inline double litknn(RocState *rs, int32_t col, double t, int nne, double span, bool sr, std::vector<std::pair<double, double>> *pts)
{
    const double mv = zmissval(), N = double(rs->lay.totfreq);
    auto recs = readblocks(rs, col);
    auto ln = nodes(rs, col);
    const size_t L = ln.size();
    pts->assign(L, {mv, mv});
    double area = 0.0, sens0 = 1.0, spcf0 = 0.0;
    if (!nne) {
        double S = 1.0, Y = N;
        for (int32_t k = 0; k < rs->lay.nblk && rs->lay.timenodes[k].time <= t; ++k) {
            const TimeNode &tn = rs->lay.timenodes[k];
            if (tn.events > 0) S *= 1.0 - double(tn.events) / Y;
            Y -= double(tn.total);
        }
        if (!(S > 0.0)) return mv;
        for (size_t i = 0; i < L; ++i) {
            double R;
            double v = grpsurv(rs, recs, t, [&](int32_t r) { return r > ln[i]->rank; }, &R);
            double p = R / N;
            double sens = (1.0 - v) * p / (1.0 - S), spcf = 1.0 - p * v / S;
            area += (sens0 + sens) * 0.5 * (spcf - spcf0);
            (*pts)[i] = {sens, spcf};
            sens0 = sens;
            spcf0 = spcf;
        }
        return std::min(1.0, area);
    }
    const double G = std::floor(span * N + 1e-8 + (sr ? 0.0 : 0.5));
    size_t lastpos = 0;
    for (size_t i = 0; i < L; ++i)
        if (ln[i]->weight > 0) lastpos = i;
    std::vector<double> scratch(L);
    for (size_t i = 0; i < L; ++i) {
        size_t h = lastpos;
        for (size_t q = i; q < L; ++q)
            if (std::round((ln[i]->weight + ln[q]->cumprop - ln[i]->cumprop) * N - 1.0) >= G) {
                h = q;
                break;
            }
        size_t a = i;
        if (!sr) {
            a = 0;
            for (size_t k = i + 1; k-- > 0;)
                if ((ln[i]->key - ln[k]->key) > 1.00001 * (ln[h]->key - ln[i]->key)) {
                    a = k + 1;
                    break;
                }
        }
        double R;
        scratch[i] = grpsurv(rs, recs, t, [&](int32_t r) { return r >= int32_t(a) && r <= int32_t(h); }, &R);
    }
    double smix = 0.0;
    for (size_t i = 0; i < L; ++i) smix += scratch[i] * ln[i]->weight;
    if (!(smix > 0.0) || !(smix < 1.0)) return mv;
    for (size_t i = 0; i < L; ++i) {
        double A = 0.0, B = 0.0;
        for (size_t j = i + 1; j < L; ++j) {
            A += ln[j]->weight;
            B += scratch[j] * ln[j]->weight;
        }
        double sens = (A - B) / (1.0 - smix), spcf = 1.0 - B / smix;
        area += (sens0 + sens) * 0.5 * std::fabs(spcf - spcf0);
        (*pts)[i] = {sens, spcf};
        sens0 = sens;
        spcf0 = spcf;
    }
    return area;
}

// ------------------------------------------------------------------ the literal routine
struct LitOut {
    std::vector<double> auc;                                   // per node with cells, walk order
    std::vector<std::vector<std::pair<double, double>>> pts;   // per node: (sens, spcf) per value
};

inline LitOut litrec(RocState *rs, int32_t col)
{
    const double mv = zmissval();
    struct R {
        int32_t rank, status;
        double f;
    };
    std::vector<std::vector<R>> blocks;
    ZBlkRd br;
    EXPECT_EQ(zblkopen(&br, &rs->lay, rs->pool), 0);
    for (int32_t b = 0; b < br.nblk; ++b) {
        EXPECT_EQ(zblkread(&br, b), 0);
        blocks.emplace_back();
        for (int32_t j = 0; j < zblkcount(&br); ++j)
            blocks.back().push_back({zblkrank(&br, col, j), zblkstat(&br, j), std::trunc(zblkfrq(&br, j))});
    }
    zblkclose(&br);
    std::vector<LevelNode *> ln;
    RqAvlTree *lt = rs->leveltrees[col];
    for (auto *n = static_cast<LevelNode *>(lt->first(&lt->root)); n; n = static_cast<LevelNode *>(lt->next(n))) ln.push_back(n);
    const int32_t L = int32_t(ln.size());
    // Targets: block position per node with cells.
    std::vector<int32_t> pos;
    RqAvlTree *tt = zrocpoints(rs);
    int32_t k0 = 0;
    for (void *nd = tt->first(&tt->root); nd; nd = tt->next(nd), ++k0) {
        auto *tn = static_cast<TimeNode *>(nd);
        if (!tn->cells) continue;
        if (!rs->reqtree) {
            pos.push_back(k0);
            continue;
        }
        // The last block with a time at or before t.
        int32_t p = -1;
        for (int32_t k = 0; k < rs->lay.nblk; ++k)
            if (rs->lay.timenodes[k].time <= tn->time) p = k;
        pos.push_back(p);
    }
    LitOut out;
    out.auc.assign(pos.size(), mv);
    out.pts.assign(pos.size(), std::vector<std::pair<double, double>>(size_t(L), {mv, mv}));
    std::vector<double> risk(static_cast<size_t>(L), 0.0), cases(risk), casew(risk);
    double N = 0.0;
    for (auto &b : blocks)
        for (auto &r : b)
            if (r.f > 0) {
                risk[size_t(r.rank)] += r.f;
                N += r.f;
            }
    double S = 1.0, acc = 0.0, mag = 0.0;
    // acc > 0 needs a pair of a case unit with a unit at risk below it that
    // has not become a case since (censored or still at risk): without one,
    // acc is 0 or below but for its rounding. With one it can still be 0
    // (a pair taken back after a censoring nets below 0): an acc at most
    // 2^-44 of its terms' magnitudes is 0.
    std::vector<double> ncase(static_cast<size_t>(L), 0.0);
    double pairs = 0.0;
    size_t cur = 0;
    auto take = [&](int32_t b) {
        for (; cur < pos.size() && pos[cur] == b; ++cur) {
            const double d = (1.0 - S) * S;
            out.auc[cur] = d > 0.0 && acc > 0x1p-44 * mag && pairs > 0.0 ? acc / d : mv;
            if (S > 0.0 && 1.0 - S > 0.0)
                for (int32_t v = 0; v < L; ++v) {
                    // The known controls: the units still at risk after the block.
                    double below = 0.0;
                    for (int32_t s = 0; s <= v; ++s) below += risk[size_t(s)];
                    out.pts[cur][size_t(v)] = {casew[size_t(v)] / (1.0 - S), N > 0.0 ? below / N : mv};
                }
        }
    };
    for (size_t b = 0; b < blocks.size(); ++b) {
        while (cur < pos.size() && pos[cur] < int32_t(b)) ++cur;   // targets of negative position
        const int32_t cnt = int32_t(blocks[b].size());
        for (int32_t j = 0; j < cnt; ++j) {
            const R &rc = blocks[b][size_t(j)];
            for (double u = 0; u < rc.f; u += 1.0) {
                const int32_t r = rc.rank;
                risk[size_t(r)] -= 1.0;
                if (rc.status == 1) {
                    const double p = 1.0 / N, so = S;
                    S *= 1.0 - p;
                    double lower = 0, upper = 0, cle = 0, cgt = 0;
                    for (int32_t s = 0; s < L; ++s) {
                        (s < r ? lower : upper) += risk[size_t(s)];
                        (s <= r ? cle : cgt) += cases[size_t(s)];
                    }
                    const double qr = lower + upper > 0 ? lower / (lower + upper) : 0.0;
                    const double qc = cle + cgt > 0 ? cgt / (cle + cgt) : 0.0;
                    for (int32_t s = r + 1; s < L; ++s) pairs -= ncase[size_t(s)];
                    pairs += lower;
                    ncase[size_t(r)] += 1.0;
                    cases[size_t(r)] += so * p;   // the earlier cases in Kaplan-Meier mass
                    acc += (-(1.0 - so) * qc + (1.0 - p) * so * qr) * p * so;
                    mag += ((1.0 - so) * qc + (1.0 - p) * so * qr) * p * so;
                    for (int32_t v = 0; v < r; ++v) casew[size_t(v)] += so * p;
                }
                N -= 1.0;
            }
        }
        take(int32_t(b));   // after the whole block: its censored units are no controls
    }
    return out;
}

}  // namespace roclit
