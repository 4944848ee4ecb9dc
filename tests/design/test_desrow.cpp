// Design rows and linear predictors: small designs built record by record,
// with continuous, CLASS, crossed, nested and constructed-effect members, in
// full-rank and indicator form, checked against rows written out by hand;
// the usage mask, effects without columns, the caller's value vectors, the
// row hook, and the full-rank level enumeration (zcombenum).
#include <gtest/gtest.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "design/zcode.h"
#include "design/zdesrow.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "base/znumutil.h"
#include "host/kernel/shhost.h"

namespace {

// A design made by hand. Column counts are given by hand too.
struct Design {
    std::vector<RqVarDesc> descs = std::vector<RqVarDesc>(8);
    std::vector<ClassVar> cls;
    std::vector<QuantVar> qv;
    std::vector<GlmEffect> eff;
    std::vector<EftVar> cefs;
    std::vector<std::vector<int32_t>> store;   // member lists
    std::vector<std::vector<double>> dstore;   // coding matrices, constructed-effect values
    std::vector<uint8_t> scratch;
    std::vector<int32_t> levidx;
    std::vector<double> contvals, codebuf;
    std::vector<void *> levvals;
    UsageMask mask{};
    std::string effmask, cefmask;
    ModelDesign md{};
    DesignCtx dc{};
    int ncols = 0;

    explicit Design(uint8_t flags) { md.flags = flags; }
    Design(const Design &) = delete;  // the records point into the object itself
    Design &operator=(const Design &) = delete;

    int addclass(int nlev, int param, int ref, std::vector<double> codemat = {})
    {
        ClassVar c{};
        c.desc = &descs[cls.size()];
        c.desc->type = 2;
        c.nclasses = nlev;
        c.param = param;
        c.refidx = ref;
        if (!codemat.empty()) {
            dstore.push_back(codemat);
            c.codemat = dstore.back().data();
        }
        cls.push_back(c);
        return int(cls.size()) - 1;
    }
    int addquant()
    {
        qv.push_back(QuantVar{});
        return int(qv.size()) - 1;
    }
    int addcef(int ecols, std::vector<double> values)
    {
        EftVar e{};
        e.ceftype = CEFTYPE_COLLECTION;
        e.ecols = ecols;
        dstore.push_back(values);
        e.evalues = dstore.back().data();
        cefs.push_back(e);
        return int(cefs.size()) - 1;
    }
    int addeffect(std::vector<int32_t> cont, std::vector<int32_t> cross, std::vector<int32_t> nest,
                  std::vector<int32_t> cefm, int basecols, int effcols)
    {
        GlmEffect g{};
        g.firstcol = ncols;
        g.basecols = basecols;
        g.effcols = effcols;
        ncols += effcols;
        store.push_back(cont);
        g.ncont = int(cont.size());
        g.contm = store.back().data();
        std::vector<int32_t> cm = cross;
        cm.insert(cm.end(), nest.begin(), nest.end());
        cm.resize(2 * cm.size() + 1);  // second half: radix (unused here)
        store.push_back(cm);
        g.nclassm = int(cross.size() + nest.size());
        g.ncross = int(cross.size());
        g.nnest = int(nest.size());
        g.classm = store.back().data();
        g.crossm = g.classm;
        g.nestm = g.classm + g.ncross;
        store.push_back(cefm);
        g.ncefm = int(cefm.size());
        g.cefm = store.back().data();
        eff.push_back(g);
        return int(eff.size()) - 1;
    }
    // Wire the records together once everything is added.
    void finish()
    {
        md.nclass = int(cls.size());
        md.classvars = cls.empty() ? nullptr : cls.data();
        md.nquant = int(qv.size());
        md.quantvars = qv.empty() ? nullptr : qv.data();
        md.neff = int(eff.size());
        md.effects = eff.data();
        md.ncef = int(cefs.size());
        md.cefs = cefs.empty() ? nullptr : cefs.data();
        md.ncols = ncols;
        scratch.assign(16 * eff.size(), 0);
        md.effscratch = scratch.data();
        for (auto &g : eff) g.design = &md;
        levidx.assign(cls.size() + 1, -1);
        contvals.assign(qv.size() + 1, 0.0);
        int maxlev = 0;
        for (auto &c : cls) maxlev = std::max(maxlev, c.nclasses);
        codebuf.assign(maxlev + 1, 0.0);
        dc.design = &md;
        dc.levidx = levidx.data();
        dc.contvals = contvals.data();
        dc.codebuf = codebuf.data();
        dc.maxlev = maxlev;
    }
    // The usage mask: every effect and constructed effect in use unless
    // listed; constructed effects whose values the test sets by hand are
    // marked '0' so that their columns are not recomputed.
    void usemask(std::string effs, std::string cfs)
    {
        effmask = effs;
        cefmask = cfs;
        mask.active = '1';
        mask.effmask = effmask.data();
        mask.cefmask = cefmask.data();
        md.usemask = &mask;
    }
    // What zobsstat leaves for the design row: level indices and, per
    // effect, the product of its continuous values and its combination row.
    void observe(std::vector<int32_t> lev, std::vector<double> prod, std::vector<int32_t> rows = {})
    {
        for (size_t i = 0; i < lev.size(); ++i) levidx[i] = lev[i];
        for (size_t e = 0; e < eff.size(); ++e) {
            double p = e < prod.size() ? prod[e] : 1.0;
            int32_t r = e < rows.size() ? rows[e] : 0;
            std::memcpy(&scratch[16 * e], &p, 8);
            std::memcpy(&scratch[16 * e + 8], &r, 4);
        }
    }
    std::vector<double> row()
    {
        std::vector<double> r(ncols + 1, 99.0);
        r[ncols] = -77.0;  // sentinel past the end
        EXPECT_EQ(zdesrow(&dc, nullptr, nullptr, r.data()), 0);
        EXPECT_EQ(r[ncols], -77.0) << "wrote past the end of the row";
        r.pop_back();
        return r;
    }
};

void expect_row(const std::vector<double> &got, const std::vector<double> &want, const std::string &tag)
{
    ASSERT_EQ(got.size(), want.size()) << tag;
    for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ(got[j], want[j]) << tag << " column " << j;
}

// Full-rank design:
//   A: 3 levels, reference coding, reference last; B: 3 levels, effect coding,
//   reference first; C: 2 levels, orthogonal effect coding (matrix (1), (-1));
//   x, z continuous.
//   effects: Intercept (col 0), x (1), A (2-3), B (4-5), A*B (6-9, B fastest),
//   x*z*A (10-11), C(A) (12-14: one block of C's column per level of A).
void fullrank_design(Design &d)
{
    int A = d.addclass(3, PCODE_REF, 2), B = d.addclass(3, PCODE_EFFECT, 0);
    int C = d.addclass(2, PCODE_OEFF, 1, {1, -1});
    int x = d.addquant(), z = d.addquant();
    d.addeffect({}, {}, {}, {}, 1, 1);
    d.addeffect({x}, {}, {}, {}, 1, 1);
    d.addeffect({}, {A}, {}, {}, 2, 2);
    d.addeffect({}, {B}, {}, {}, 2, 2);
    d.addeffect({}, {A, B}, {}, {}, 4, 4);
    d.addeffect({x, z}, {A}, {}, {}, 2, 2);
    d.addeffect({}, {C}, {A}, {}, 3, 3);
    d.finish();
}

TEST(DesignRow, FullRankRowsAndPredictors)
{
    Design d(MDFLAG_FULLRANK);
    fullrank_design(d);
    ASSERT_EQ(d.ncols, 15);
    // est:        Int   x     A0  A1   B0    B1   AB00 AB01 AB10 AB11 xzA0  xzA1  CA0  CA1  CA2
    const std::vector<double> est = {0.5, 1, -2, 3, 0.25, -1, 2, 1, -1, 0.5, 0.75, -0.5, 1.5, 2, -3};
    struct Case {
        std::vector<int32_t> lev;   // A, B, C
        std::vector<double> prod;   // per effect: 1, x, 1, 1, 1, x z, 1
        std::vector<double> want;
        double lp;
    } cases[] = {
        // x=2, z=3, A=1, B=2, C=0. A (ref last) level 1: (0,1); B (effect, ref 0)
        // level 2: (0,1); A*B = (0*0, 0*1, 1*0, 1*1); x*z*A = 6 (0,1);
        // C(A): block of A=1 holds C level 0: (1).
        // lp = 0.5 + 2 + 3 - 1 + 0.5 - 3 + 2 = 4
        {{1, 2, 0}, {1, 2, 1, 1, 1, 6, 1}, {1, 2, 0, 1, 0, 1, 0, 0, 0, 1, 0, 6, 0, 1, 0}, 4.0},
        // x=-1, z=0.5, A=0, B=0 (the reference: (-1,-1)), C=1 ((-1)).
        // A*B = (1*-1, 1*-1, 0, 0); x*z*A = -0.5 (1, 0); C(A) block 0.
        // lp = 0.5 - 1 - 2 + (-0.25 + 1) + (-2 - 1) - 0.375 - 1.5 = -6.625
        {{0, 0, 1}, {1, -1, 1, 1, 1, -0.5, 1}, {1, -1, 1, 0, -1, -1, -1, -1, 0, 0, -0.5, 0, -1, 0, 0}, -6.625},
        // x=0.25, z=4, A=2 (reference: (0,0)), B=1 ((1,0)), C=1 in block 2.
        // lp = 0.5 + 0.25 + 0.25 + 3 = 4
        {{2, 1, 1}, {1, 0.25, 1, 1, 1, 1, 1}, {1, 0.25, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}, 4.0},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        d.observe(cases[c].lev, cases[c].prod);
        expect_row(d.row(), cases[c].want, "case " + std::to_string(c));
        std::vector<double> row(d.ncols);
        double lp = -1;
        ASSERT_EQ(zdespred(&d.dc, nullptr, nullptr, est.data(), row.data(), &lp), 0) << "case " << c;
        EXPECT_EQ(lp, cases[c].lp) << "case " << c;
    }
}

// Given level arrays are copied into the context before the row is built.
TEST(DesignRow, CopiesGivenInputs)
{
    Design d(MDFLAG_FULLRANK);
    fullrank_design(d);
    d.observe({0, 0, 0}, {1, 2, 1, 1, 1, 6, 1});
    const int32_t lev[3] = {1, 2, 0};
    const double cont[2] = {2, 3};
    std::vector<double> row(d.ncols);
    ASSERT_EQ(zdesrow(&d.dc, cont, lev, row.data()), 0);
    EXPECT_EQ(d.levidx[0], 1);
    EXPECT_EQ(d.levidx[1], 2);
    EXPECT_EQ(d.contvals[0], 2.0);
    EXPECT_EQ(d.contvals[1], 3.0);
    expect_row(row, {1, 2, 0, 1, 0, 1, 0, 0, 0, 1, 0, 6, 0, 1, 0}, "copied");
}

// Indicator design: one column per observed level combination.
TEST(DesignRow, IndicatorRows)
{
    Design d(0);
    int A = d.addclass(3, PCODE_EFFECT, 2), B = d.addclass(3, PCODE_EFFECT, 2);
    int x = d.addquant();
    d.addeffect({}, {}, {}, {}, 1, 1);        // Intercept: col 0
    d.addeffect({x}, {}, {}, {}, 1, 1);       // x: col 1
    d.addeffect({}, {A}, {}, {}, 3, 3);       // A: combinations (0), (1), (2): cols 2-4
    d.addeffect({}, {A, B}, {}, {}, 3, 3);    // A*B: (0,0), (1,2), (2,1): cols 5-7
    d.addeffect({x}, {A}, {}, {}, 3, 3);      // x*A: cols 8-10
    d.finish();
    const std::vector<double> est = {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29};
    struct Case {
        std::vector<int32_t> rows;  // per effect, as zobsstat finds them
        std::vector<double> prod;
        std::vector<double> want;
        double lp;
    } cases[] = {
        // A=1, B=2, x=1.5: rows 0, 0, 1, 1, 1. lp = 1 + 3 + 5 + 13 + 1.5*23 = 56.5
        {{0, 0, 1, 1, 1}, {1, 1.5, 1, 1, 1.5}, {1, 1.5, 0, 1, 0, 0, 1, 0, 0, 1.5, 0}, 56.5},
        // A=2, B=1, x=-2: rows 2. lp = 1 - 4 + 7 + 17 - 2*29 = -37
        {{0, 0, 2, 2, 2}, {1, -2, 1, 1, -2}, {1, -2, 0, 0, 1, 0, 0, 1, 0, 0, -2}, -37},
        // A*B combination not in the table (row = ncombos) and a row of -1: those columns stay 0.
        // lp = 1 + 0.5*2 + 3 = 5
        {{0, 0, 0, 3, -1}, {1, 0.5, 1, 1, 0.5}, {1, 0.5, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 5},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        d.observe({}, cases[c].prod, cases[c].rows);
        expect_row(d.row(), cases[c].want, "case " + std::to_string(c));
        std::vector<double> row(d.ncols);
        double lp = 0;
        ASSERT_EQ(zdespred(&d.dc, nullptr, nullptr, est.data(), row.data(), &lp), 0);
        EXPECT_EQ(lp, cases[c].lp) << "case " << c;
    }
}

// Without intercept the first crossed member of effect 0 has all its levels
// as indicator columns; every other member keeps nlev - 1.
TEST(DesignRow, NoInterceptFirstMember)
{
    struct Case {
        bool crossed;  // effect 0 is A*B, else A
        std::vector<double> want;
    } cases[] = {
        // A*B, A=1, B=2 (effect coding, ref 0: (0,1)): (0,1,0) x (0,1) = (0,0, 0,1, 0,0);
        // then A (ref coding, ref last): (0,1); B: (0,1).
        {true, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1}},
        // A alone first: (0,1,0); then A again: (0,1); B: (0,1).
        {false, {0, 1, 0, 0, 1, 0, 1}},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        Design d(MDFLAG_FULLRANK | MDFLAG_NOINT);
        int A = d.addclass(3, PCODE_REF, 2), B = d.addclass(3, PCODE_EFFECT, 0);
        if (cases[c].crossed) d.addeffect({}, {A, B}, {}, {}, 6, 6);
        else d.addeffect({}, {A}, {}, {}, 3, 3);
        d.addeffect({}, {A}, {}, {}, 2, 2);
        d.addeffect({}, {B}, {}, {}, 2, 2);
        d.finish();
        d.observe({1, 2}, {2.0, 1, 1});  // product 2 on effect 0 only
        std::vector<double> want = cases[c].want;
        for (size_t j = 0; j < (cases[c].crossed ? 6u : 3u); ++j) want[j] *= 2;
        expect_row(d.row(), want, "case " + std::to_string(c));
    }
}

// Constructed-effect members: Kronecker products with the first member
// slowest and the base fastest. The members' values are set by hand (their
// computation belongs to the constructed-effect code), so the usage mask
// marks the constructed effects '0': they are not recomputed, while the
// effects that use them are.
TEST(DesignRow, ConstructedMembers)
{
    Design d(MDFLAG_FULLRANK);
    int D = d.addclass(3, PCODE_POLY, 2);   // character: level 1 codes as x = 2: (2, 4)
    int x = d.addquant();
    int U = d.addcef(3, {2, 3, 5}), V = d.addcef(2, {7, 11});
    // D*U: base (a0, a1) = (2, 4); columns (u0 a0, u0 a1, u1 a0, u1 a1, u2 a0, u2 a1).
    d.addeffect({}, {D}, {}, {U}, 2, 6);
    // V*U, constructed members only: U (the last) is the base, V slowest.
    d.addeffect({}, {}, {}, {V, U}, 1, 6);
    // U alone.
    d.addeffect({}, {}, {}, {U}, 1, 3);
    // x*V: base x = 1.5, crossed with V.
    d.addeffect({x}, {}, {}, {V}, 1, 2);
    // x*V*U*D: base D scaled by x = 1.5: (3, 6); U then V outward.
    d.addeffect({x}, {D}, {}, {V, U}, 2, 12);
    d.finish();
    d.usemask("11111", "00");
    d.observe({1}, {1, 1, 1, 1.5, 1.5});
    std::vector<double> want = {4, 8, 6, 12, 10, 20,         // D*U
                                14, 21, 35, 22, 33, 55,      // V*U: 7*(2,3,5), 11*(2,3,5)
                                2, 3, 5,                     // U
                                10.5, 16.5};                 // x*V
    // x*V*U*D: v0 (u0 (3,6), u1 (3,6), u2 (3,6)), v1 (...)
    for (double v : {7.0, 11.0})
        for (double u : {2.0, 3.0, 5.0})
            for (double a : {3.0, 6.0}) want.push_back(v * u * a);
    expect_row(d.row(), want, "constructed");
}

// An effect with no columns writes nothing: not into the next effect's first
// column, and not past the end of the row.
TEST(DesignRow, EffectsWithoutColumnsWriteNothing)
{
    for (int last = 0; last < 2; ++last) {
        Design d(0);
        int A = d.addclass(3, PCODE_EFFECT, 2);
        int x = d.addquant();
        int E = d.addcef(0, {});           // a constructed effect with no columns
        d.addeffect({}, {}, {}, {}, 1, 1); // Intercept: col 0
        if (last) {
            d.addeffect({}, {A}, {}, {}, 3, 3);      // A: cols 1-3
            d.addeffect({x}, {}, {}, {E}, 1, 0);     // x*E: no columns, first column 4 = ncols
        } else {
            d.addeffect({x}, {}, {}, {E}, 1, 0);     // x*E: no columns, first column 1
            d.addeffect({}, {A}, {}, {}, 3, 3);      // A: cols 1-3
        }
        d.finish();
        d.usemask("111", "0");
        // A at combination row 2; x = 5 in the zero-column effect's product.
        if (last) d.observe({}, {1, 1, 5}, {0, 2, 0});
        else d.observe({}, {1, 5, 1}, {0, 0, 2});
        expect_row(d.row(), {1, 0, 0, 1}, "last " + std::to_string(last));
    }
}

// An effect marked '0' in an active usage mask keeps its zeros.
TEST(DesignRow, UsageMask)
{
    Design d(MDFLAG_FULLRANK);
    fullrank_design(d);
    d.usemask("1011101", "");
    d.observe({1, 2, 0}, {1, 2, 1, 1, 1, 6, 1});
    expect_row(d.row(), {1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0}, "masked");
    d.mask.active = '0';  // inactive: everything in use
    expect_row(d.row(), {1, 2, 0, 1, 0, 1, 0, 0, 0, 1, 0, 6, 0, 1, 0}, "inactive");
}

// Unknown levels (callers do not build such rows, but the row must stay in
// bounds): the effect's columns stay 0.
TEST(DesignRow, UnknownLevelsStayInBounds)
{
    Design d(MDFLAG_FULLRANK);
    fullrank_design(d);
    d.observe({-1, 5, 0}, {1, 2, 1, 1, 1, 6, 1});
    expect_row(d.row(), {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown A and B");
}

int g_hookcalls, g_hooklevel;
int rowhook(DesignCtx *dc)
{
    ++g_hookcalls;
    g_hooklevel = dc->levidx[0];
    return 0;
}

TEST(DesignRow, HookResultsAndNoAllocation)
{
    Design d(MDFLAG_FULLRANK);
    fullrank_design(d);
    sh::Pool *pool = sh::poolnew("desrow", nullptr);
    ObsSource src{};
    src.alloc = sh::alloc_of(pool);
    d.dc.obssrc = &src;
    RqThunk th{RQTHUNK_MAGIC, reinterpret_cast<void *>(&rowhook), nullptr};  // as rqcbbind makes it
    d.dc.rowhook = reinterpret_cast<RqThunk *>(&th);
    d.observe({0, 0, 0}, {});
    const int32_t lev[3] = {2, 1, 1};
    std::vector<double> row(d.ncols);
    long before = sh::alloc_count();
    g_hookcalls = 0;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(zdesrow(&d.dc, nullptr, lev, row.data()), 0);
    EXPECT_EQ(sh::alloc_count(), before);
    EXPECT_EQ(g_hookcalls, 100);
    EXPECT_EQ(g_hooklevel, 2);  // the hook sees the copied levels
    sh::pooldel(pool);

    // Result codes.
    EXPECT_EQ(zdesrow(nullptr, nullptr, nullptr, row.data()), 13);
    DesignCtx empty{};
    EXPECT_EQ(zdesrow(&empty, nullptr, nullptr, row.data()), 5);
    EXPECT_EQ(zdesrow(&d.dc, nullptr, nullptr, nullptr), 9);
    double lp = 0;
    EXPECT_EQ(zdespred(&d.dc, nullptr, nullptr, nullptr, row.data(), &lp), 9);
    EXPECT_TRUE(std::isnan(lp));
}

// Caller value vectors (levvals): each column is the product times the
// member vectors' entries for the column's levels.
TEST(DesignRow, ValueVectors)
{
    // Indicator design: A*B with combinations (0,0), (1,2), (2,1); A has a vector.
    {
        Design d(0);
        int A = d.addclass(3, PCODE_EFFECT, 2), B = d.addclass(3, PCODE_EFFECT, 2);
        d.addeffect({}, {A, B}, {}, {}, 3, 3);
        d.finish();
        d.store.push_back({0, 0, 1, 2, 2, 1});
        d.eff[0].colcombo = d.store.back().data();
        d.eff[0].combostride = 2;
        std::vector<double> va = {10, 20, 30};
        d.levvals.assign(2, nullptr);
        d.levvals[A] = va.data();
        d.dc.levvals = d.levvals.data();
        // B = 2: column 0 (B entry 0) and 2 (entry 1) are 0; column 1: 0.5 x 20.
        d.observe({0, 2}, {0.5});
        expect_row(d.row(), {0, 10, 0}, "indicator");
        // A missing entry makes its column missing.
        va[1] = zmissval();
        std::vector<double> r = d.row();
        EXPECT_EQ(std::bit_cast<uint64_t>(r[1]), ZMISSBITS);
        EXPECT_EQ(r[0], 0.0);
    }
    // Full rank: A (ref coding, ref last) with a vector, B (effect coding,
    // ref 0) without; columns (0,1), (0,2), (1,1), (1,2) as zcombenum lists them.
    {
        Design d(MDFLAG_FULLRANK);
        int A = d.addclass(3, PCODE_REF, 2), B = d.addclass(3, PCODE_EFFECT, 0);
        d.addeffect({}, {A, B}, {}, {}, 4, 4);
        d.finish();
        d.store.push_back({0, 1, 0, 2, 1, 1, 1, 2});
        d.eff[0].colcombo = d.store.back().data();
        d.eff[0].combostride = 2;
        std::vector<double> va = {3, 5, 7};
        d.levvals.assign(2, nullptr);
        d.levvals[A] = va.data();
        d.dc.levvals = d.levvals.data();
        // B = 2: columns with B entry 1 are 0; B's own level 2 is column digit 1
        // of its coded vector (0, 1), element 1 = 1: columns 1 and 3 get 2 x 3, 2 x 5.
        d.observe({1, 2}, {2});
        expect_row(d.row(), {0, 6, 0, 10}, "full rank");
    }
}

// ------------------------------------------------------------------ zcombenum
struct TestPool {
    sh::Pool *p = sh::poolnew("combenum", nullptr);
    RqAlloc *a = sh::alloc_of(p);
    ~TestPool() { sh::pooldel(p); }
};

std::vector<int32_t> enumrows(Design &d, int e, bool work)
{
    TestPool pool;
    std::vector<int32_t> w(3 * d.cls.size() + 3, 0);
    d.eff[e].comboenum = nullptr;
    EXPECT_EQ(zcombenum(&d.md, pool.a, &d.eff[e], work ? w.data() : nullptr), 0);
    if (!d.eff[e].comboenum) return {};
    int n = d.eff[e].basecols * d.eff[e].nclassm;
    std::vector<int32_t> out(d.eff[e].comboenum, d.eff[e].comboenum + n);
    d.eff[e].comboenum = nullptr;
    return out;
}

TEST(CombEnum, LevelsOfEveryBaseColumn)
{
    struct Case {
        const char *what;
        uint8_t flags;
        std::vector<std::vector<int>> vars;  // nlev, param, ref
        std::vector<int32_t> cross, nest;
        int effect;                          // the effect's index (a first effect 0 is added before it)
        int basecols;
        std::vector<int32_t> want;
    } cases[] = {
        // One crossed member, 3 levels, effect coding, reference 1: digits 0, 1 -> levels 0, 2.
        {"effect ref 1", MDFLAG_FULLRANK, {{3, 0, 1}}, {0}, {}, 1, 2, {0, 2}},
        // A (3, ref coding, ref last) x B (3, effect coding, ref 0), nested in C (2):
        // crossed digits (a, b) with B fastest, a -> a (below the reference), b -> b + 1;
        // nested C outermost.
        {"crossed and nested", MDFLAG_FULLRANK, {{3, 2, 2}, {3, 0, 0}, {2, 2, 1}}, {0, 1}, {2}, 1, 8,
         {0, 1, 0, 0, 2, 0, 1, 1, 0, 1, 2, 0, 0, 1, 1, 0, 2, 1, 1, 1, 1, 1, 2, 1}},
        // An orthogonal code: the level is the digit.
        {"orthogonal", MDFLAG_FULLRANK, {{4, 3, 0}}, {0}, {}, 1, 3, {0, 1, 2}},
        // Thermometer with the reference first: digits shift past it.
        {"ord ref first", MDFLAG_FULLRANK, {{3, 7, 0}}, {0}, {}, 1, 2, {1, 2}},
        // Nested only: mixed radix, last member fastest.
        {"nested only", MDFLAG_FULLRANK, {{2, 2, 1}, {3, 2, 2}}, {}, {0, 1}, 1, 6,
         {0, 0, 0, 1, 0, 2, 1, 0, 1, 1, 1, 2}},
        // No intercept, effect 0: all three levels are indicator columns (levels = digits).
        {"no intercept effect 0", MDFLAG_FULLRANK | MDFLAG_NOINT, {{3, 0, 2}}, {0}, {}, 0, 3, {0, 1, 2}},
        // ... and for A*B there: A has 3 columns, B (ref coding, ref last) 2.
        {"no intercept A*B", MDFLAG_FULLRANK | MDFLAG_NOINT, {{3, 0, 2}, {3, 2, 2}}, {0, 1}, {}, 0, 6,
         {0, 0, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1}},
        // Without intercept an effect other than 0 keeps nlev - 1.
        {"no intercept effect 1", MDFLAG_FULLRANK | MDFLAG_NOINT, {{3, 0, 2}}, {0}, {}, 1, 2, {0, 1}},
        // A one-level crossed member has no columns: no table.
        {"no columns", MDFLAG_FULLRANK, {{1, 2, 0}}, {0}, {}, 1, 0, {}},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        for (int work = 0; work < 2; ++work) {
            Design d(cases[c].flags);
            for (auto &v : cases[c].vars) d.addclass(v[0], v[1], v[2]);
            if (cases[c].effect == 1) d.addeffect({}, {}, {}, {}, 1, 1);
            d.addeffect({}, cases[c].cross, cases[c].nest, {}, cases[c].basecols, cases[c].basecols);
            d.finish();
            EXPECT_EQ(enumrows(d, cases[c].effect, work), cases[c].want) << "case " << c << " " << cases[c].what;
        }
    }
}

// Under reference coding the row of an observation whose levels are those of
// enumerated row c holds a single 1, at column c.
TEST(CombEnum, AgreesWithTheRowLayout)
{
    Design d(MDFLAG_FULLRANK);
    int A = d.addclass(3, PCODE_REF, 1), B = d.addclass(4, PCODE_REF, 0), C = d.addclass(2, PCODE_REF, 1);
    int N = d.addclass(3, PCODE_REF, 2);
    d.addeffect({}, {A, B, C}, {N}, {}, 2 * 3 * 1 * 3, 18);
    d.finish();
    std::vector<int32_t> rows = enumrows(d, 0, false);
    ASSERT_EQ(rows.size(), 18u * 4);
    for (int c = 0; c < 18; ++c) {
        d.observe({rows[4 * c], rows[4 * c + 1], rows[4 * c + 2], rows[4 * c + 3]}, {1});
        std::vector<double> want(18, 0.0);
        want[c] = 1;
        expect_row(d.row(), want, "column " + std::to_string(c));
    }
}

}  // namespace
