// Parameterization codings: every code's coded vectors against tables worked
// out by hand from the coding rules (3 levels with the reference last and
// first, 2 and 4 levels), the properties of the orthogonal codings, the
// polynomial coding of levels 2001 .. 2010, and zqrmgs against the literal
// column form and by reconstruction. Random cases print their seed
// (KV_SEED=n replays a run).
#include "tests/kvseed.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "design/zcode.h"
#include "abi/rqdesign.h"
#include "numeric/zpack.h"

namespace {

using Mat = std::vector<double>;  // nlev x (nlev - 1), row-major

// A CLASS variable made by hand: character unless raw values are given.
struct Var {
    RqVarDesc desc{};
    ClassVar cv{};
    std::vector<ClassRaw> raw;
    Mat codemat;
    Var(int nlev, int param, int ref, const std::vector<double> &rawnum = {})
    {
        desc.type = rawnum.empty() ? 2 : 1;
        cv.desc = &desc;
        cv.nclasses = nlev;
        cv.param = param;
        cv.refidx = ref;
        if (!rawnum.empty()) {
            raw.resize(rawnum.size());
            for (size_t i = 0; i < rawnum.size(); ++i) raw[i].num = rawnum[i];
            cv.rawvals = raw.data();
        }
        if (zcodehasmat(param, nlev)) {
            codemat.assign(size_t(nlev) * (nlev - 1), 0.0);
            Mat q(codemat.size()), r(size_t(nlev - 1) * nlev / 2 + 1);
            dep = zcodemat(&cv, codemat.data(), q.data(), r.data());
            cv.codemat = codemat.data();
        }
    }
    int dep = -2;
    // Every level's coded vector with factor a, rows in level order.
    Mat table(double a = 1.0) const
    {
        int k = cv.nclasses - 1;
        Mat out(size_t(cv.nclasses) * k);
        for (int L = 0; L < cv.nclasses; ++L) zlevcode(&cv, out.data() + size_t(L) * k, L, k, a);
        return out;
    }
};

// Row-major matrix from its columns.
Mat cols(std::initializer_list<std::vector<double>> c)
{
    std::vector<std::vector<double>> v(c);
    size_t n = v[0].size(), k = v.size();
    Mat out(n * k);
    for (size_t j = 0; j < k; ++j)
        for (size_t i = 0; i < n; ++i) out[i * k + j] = v[j][i];
    return out;
}

std::vector<double> scale(double f, std::vector<double> v)
{
    for (double &x : v) x *= f;
    return v;
}

unsigned seed_of() { return unsigned(kvseed("test_code")); }

const double r2 = std::sqrt(2.0), r3 = std::sqrt(3.0), r5 = std::sqrt(5.0), r6 = std::sqrt(6.0);
const double r15 = std::sqrt(1.5);

// ------------------------------------------------------------------ hand tables
struct HandCase {
    const char *what;
    int code, nlev, ref;
    std::vector<double> raw;  // numeric raw level values; empty: character
    Mat want;
};

std::vector<HandCase> hand_cases()
{
    const double b4 = std::sqrt(0.4);  // code 9, n = 4: sqrt(1.5*4/15)
    // The orthogonal tables: base rows, centred columns, Gram-Schmidt in
    // column order, times sqrt(nlev). The arithmetic is in each comment.
    return {
        // ---- 0 effect coding: L<R: v[L]=1; L=R: all -1; L>R: v[L-1]=1
        {"effect 3 ref last", 0, 3, 2, {}, {1, 0, 0, 1, -1, -1}},
        {"effect 3 ref first", 0, 3, 0, {}, {-1, -1, 1, 0, 0, 1}},
        {"effect 3 ref middle", 0, 3, 1, {}, {1, 0, -1, -1, 0, 1}},
        {"effect 2 ref last", 0, 2, 1, {}, {1, -1}},
        {"effect 2 ref first", 0, 2, 0, {}, {-1, 1}},
        {"effect 4 ref last", 0, 4, 3, {}, {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, -1, -1}},
        // ---- 2 reference coding: as effect coding, the reference row 0
        {"ref 3 ref last", 2, 3, 2, {}, {1, 0, 0, 1, 0, 0}},
        {"ref 3 ref first", 2, 3, 0, {}, {0, 0, 1, 0, 0, 1}},
        {"ref 3 ref middle", 2, 3, 1, {}, {1, 0, 0, 0, 0, 1}},
        {"ref 2 ref last", 2, 2, 1, {}, {1, 0}},
        {"ref 2 ref first", 2, 2, 0, {}, {0, 1}},
        {"ref 4 ref last", 2, 4, 3, {}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
        // ---- 4 polynomial: x = L + 1 (character), v[j] = x^(j+1)
        {"poly 3 ref last", 4, 3, 2, {}, {1, 1, 2, 4, 3, 9}},
        {"poly 3 ref first", 4, 3, 0, {}, {1, 1, 2, 4, 3, 9}},
        {"poly 2", 4, 2, 1, {}, {1, 2}},
        {"poly 4", 4, 4, 3, {}, {1, 1, 1, 2, 4, 8, 3, 9, 27, 4, 16, 64}},
        // numeric raw values 0, 2, -3: x = 0 gives zeros; (2, 4); (-3, 9)
        {"poly 3 numeric", 4, 3, 2, {0, 2, -3}, {0, 0, 2, 4, -3, 9}},
        // ---- 7 thermometer: v[0..L-1] = 1
        {"ord 3 ref last", 7, 3, 2, {}, {0, 0, 1, 0, 1, 1}},
        {"ord 3 ref first", 7, 3, 0, {}, {0, 0, 1, 0, 1, 1}},
        {"ord 2", 7, 2, 1, {}, {0, 1}},
        {"ord 4", 7, 4, 3, {}, {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1}},
        // ---- 9: b = sqrt(1.5 n/(n^2-1)); v[0..L-1] = b, rest -b
        // n = 3: b = sqrt(4.5/8) = 0.75
        {"bath 3 ref last", 9, 3, 2, {}, {-0.75, -0.75, 0.75, -0.75, 0.75, 0.75}},
        {"bath 3 ref first", 9, 3, 0, {}, {-0.75, -0.75, 0.75, -0.75, 0.75, 0.75}},
        // n = 2: b = sqrt(3/3) = 1
        {"bath 2", 9, 2, 1, {}, {-1, 1}},
        // n = 4: b = sqrt(6/15) = sqrt(0.4)
        {"bath 4", 9, 4, 3, {}, {-b4, -b4, -b4, b4, -b4, -b4, b4, b4, -b4, b4, b4, b4}},
        // ---- 6 GLM coding: zero rows
        {"glm 3 ref last", 6, 3, 2, {}, Mat(6, 0.0)},
        {"glm 3 ref first", 6, 3, 0, {}, Mat(6, 0.0)},
        {"glm 2", 6, 2, 1, {}, Mat(2, 0.0)},
        {"glm 4", 6, 4, 3, {}, Mat(12, 0.0)},
        // ---- 1 orthogonal effect coding
        // 3, R=2: base (1,0),(0,1),(-1,-1); column means 0. c0=(1,0,-1), |c0|^2=2.
        // c1=(0,1,-1) - (c1.c0/2) c0 = (0,1,-1) - 1/2 (1,0,-1) = (-1/2,1,-1/2), |.|^2=3/2.
        // q0=(1,0,-1)/sqrt2, q1=(-1,2,-1)/sqrt6; times sqrt3.
        {"oeff 3 ref last", 1, 3, 2, {}, cols({scale(r15, {1, 0, -1}), scale(1 / r2, {-1, 2, -1})})},
        // 3, R=0: base (-1,-1),(1,0),(0,1). c0=(-1,1,0); c1=(-1,0,1) - 1/2 c0 = (-1/2,-1/2,1).
        {"oeff 3 ref first", 1, 3, 0, {}, cols({scale(r15, {-1, 1, 0}), scale(1 / r2, {-1, -1, 2})})},
        // 2, R=1: base (1),(-1) -> (1,-1)/sqrt2 * sqrt2 = (1,-1).
        {"oeff 2 ref last", 1, 2, 1, {}, {1, -1}},
        {"oeff 2 ref first", 1, 2, 0, {}, {-1, 1}},
        // 4, R=3: c0=(1,0,0,-1); c1=(0,1,0,-1)-1/2 c0=(-1/2,1,0,-1/2);
        // c2=(0,0,1,-1)-1/2 c0 -(1/3)(-1/2,1,0,-1/2)*... = (-1/3,-1/3,1,-1/3) (|.|^2 = 4/3).
        // q0=(1,0,0,-1)/sqrt2, q1=(-1,2,0,-1)/sqrt6, q2=(-1,-1,3,-1)/sqrt12; times 2.
        {"oeff 4 ref last", 1, 4, 3, {},
         cols({scale(r2, {1, 0, 0, -1}), scale(2 / r6, {-1, 2, 0, -1}), scale(1 / r3, {-1, -1, 3, -1})})},
        // ---- 3 orthogonal reference coding
        // 3, R=2: base (1,0),(0,1),(0,0); centred c0=(2,-1,-1)/3, c1=(-1,2,-1)/3.
        // c1 - (c1.c0/c0.c0) c0 = (-1,2,-1) + 1/2 (2,-1,-1) = (0,3/2,-3/2) (in thirds).
        // q0=(2,-1,-1)/sqrt6, q1=(0,1,-1)/sqrt2; times sqrt3.
        {"oref 3 ref last", 3, 3, 2, {}, cols({scale(1 / r2, {2, -1, -1}), scale(r15, {0, 1, -1})})},
        // 3, R=0: base (0,0),(1,0),(0,1); c0 ~ (-1,2,-1), c1 ~ (-1,-1,2);
        // c1 + 1/2 c0 = (-3/2,0,3/2) ~ (-1,0,1).
        {"oref 3 ref first", 3, 3, 0, {}, cols({scale(1 / r2, {-1, 2, -1}), scale(r15, {-1, 0, 1})})},
        // 2: base (1),(0) centred (1/2,-1/2) -> (1,-1); R=0: (-1,1).
        {"oref 2 ref last", 3, 2, 1, {}, {1, -1}},
        {"oref 2 ref first", 3, 2, 0, {}, {-1, 1}},
        // 4, R=3: c0 ~ (3,-1,-1,-1); c1 ~ (-1,3,-1,-1) + 1/3 c0 = (0,8/3,-4/3,-4/3) ~ (0,2,-1,-1);
        // c2 ~ (-1,-1,3,-1) + 1/3 c0 ~ (0,-1,2,-1), + 1/2 (0,2,-1,-1) = (0,0,3/2,-3/2) ~ (0,0,1,-1).
        // q0 = (3,-1,-1,-1)/sqrt12, q1 = (0,2,-1,-1)/sqrt6, q2 = (0,0,1,-1)/sqrt2; times 2.
        {"oref 4 ref last", 3, 4, 3, {},
         cols({scale(1 / r3, {3, -1, -1, -1}), scale(2 / r6, {0, 2, -1, -1}), scale(r2, {0, 0, 1, -1})})},
        // ---- 5 orthogonal polynomial coding
        // 3, character: x = (L-1)/1 = -1, 0, 1; base (x, x^2) = (-1,1),(0,0),(1,1);
        // centred c0=(-1,0,1), c1=(1,-2,1)/3, already orthogonal;
        // q0=(-1,0,1)/sqrt2, q1=(1,-2,1)/sqrt6; times sqrt3.
        {"opoly 3 ref last", 5, 3, 2, {}, cols({scale(r15, {-1, 0, 1}), scale(1 / r2, {1, -2, 1})})},
        {"opoly 3 ref first", 5, 3, 0, {}, cols({scale(r15, {-1, 0, 1}), scale(1 / r2, {1, -2, 1})})},
        // raw values 10, 20, 30 centre to -1, 0, 1: the same table.
        {"opoly 3 numeric 10 20 30", 5, 3, 2, {10, 20, 30},
         cols({scale(r15, {-1, 0, 1}), scale(1 / r2, {1, -2, 1})})},
        // raw values 1, 2, 4: linear x - 7/3 ~ (-4,-1,5), |.|^2=42;
        // x^2 - 7 = (-6,-3,9) ~ (-2,-1,3), minus 24/42 (-4,-1,5) = (2,-3,1)/7, |(2,-3,1)|^2 = 14.
        // times sqrt3: (-4,-1,5)*sqrt(3/42) = (-4,-1,5)/sqrt14; (2,-3,1)*sqrt(3/14).
        {"opoly 3 numeric 1 2 4", 5, 3, 2, {1, 2, 4},
         cols({scale(1 / std::sqrt(14.0), {-4, -1, 5}), scale(std::sqrt(3.0 / 14), {2, -3, 1})})},
        // 2: x = -1, 1 -> (-1,1)/sqrt2 * sqrt2.
        {"opoly 2", 5, 2, 1, {}, {-1, 1}},
        // 4: x = (L-1.5)/1.5 = -1,-1/3,1/3,1: linear ~ (-3,-1,1,3) (|.|^2 20),
        // quadratic x^2 - 5/9 ~ (1,-1,-1,1) (|.|^2 4), cubic: x^3 ~ (-27,-1,1,27)
        // minus (164/20)(-3,-1,1,3) = (-2.4,7.2,-7.2,2.4) ~ (-1,3,-3,1) (|.|^2 20); times 2.
        {"opoly 4", 5, 4, 3, {},
         cols({scale(1 / r5, {-3, -1, 1, 3}), {1, -1, -1, 1}, scale(1 / r5, {-1, 3, -3, 1})})},
        // ---- 8 orthogonal thermometer coding
        // 3: base (0,0),(1,0),(1,1); c0 = (0,1,1)-2/3 ~ (-2,1,1); c1 = (0,0,1)-1/3 ~ (-1,-1,2);
        // c1 - (3/6) c0 = (0,-3/2,3/2) ~ (0,-1,1). q0=(-2,1,1)/sqrt6, q1=(0,-1,1)/sqrt2; times sqrt3.
        {"oord 3 ref last", 8, 3, 2, {}, cols({scale(1 / r2, {-2, 1, 1}), scale(r15, {0, -1, 1})})},
        {"oord 3 ref first", 8, 3, 0, {}, cols({scale(1 / r2, {-2, 1, 1}), scale(r15, {0, -1, 1})})},
        // 2: base (0),(1) centred (-1/2,1/2) -> (-1,1).
        {"oord 2", 8, 2, 1, {}, {-1, 1}},
        // 4: c0 ~ (-3,1,1,1); c1 ~ (-1,-1,1,1) - (4/12) c0 = (0,-4/3,2/3,2/3) ~ (0,-2,1,1);
        // c2 ~ (-1,-1,-1,3) - (4/12) c0 ~ (0,-1,-1,2), - (3/6)(0,-2,1,1) = (0,0,-3/2,3/2) ~ (0,0,-1,1).
        // q0=(-3,1,1,1)/sqrt12, q1=(0,-2,1,1)/sqrt6, q2=(0,0,-1,1)/sqrt2; times 2.
        {"oord 4", 8, 4, 3, {},
         cols({scale(1 / r3, {-3, 1, 1, 1}), scale(2 / r6, {0, -2, 1, 1}), scale(r2, {0, 0, -1, 1})})},
        // ---- 10 orthogonal form of code 9: base rows are 2b x thermometer - b
        // column by column, so centring leaves 2b x the centred thermometer
        // columns and Gram-Schmidt gives the code-8 table.
        {"obath 3 ref last", 10, 3, 2, {}, cols({scale(1 / r2, {-2, 1, 1}), scale(r15, {0, -1, 1})})},
        {"obath 3 ref first", 10, 3, 0, {}, cols({scale(1 / r2, {-2, 1, 1}), scale(r15, {0, -1, 1})})},
        {"obath 2", 10, 2, 1, {}, {-1, 1}},
        {"obath 4", 10, 4, 3, {},
         cols({scale(1 / r3, {-3, 1, 1, 1}), scale(2 / r6, {0, -2, 1, 1}), scale(r2, {0, 0, -1, 1})})},
    };
}

TEST(Coding, HandTablesOfEveryCode)
{
    auto cases = hand_cases();
    bool seen[11] = {};
    for (size_t c = 0; c < cases.size(); ++c) {
        const HandCase &hc = cases[c];
        seen[hc.code] = true;
        Var v(hc.nlev, hc.code, hc.ref, hc.raw);
        ASSERT_EQ(hc.want.size(), size_t(hc.nlev) * (hc.nlev - 1)) << "case " << c << " " << hc.what;
        for (double a : {1.0, -2.5}) {
            Mat got = v.table(a);
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_NEAR(got[i], a * hc.want[i], 1e-14 * std::max(1.0, std::fabs(a * hc.want[i])))
                    << "case " << c << " " << hc.what << " a " << a << " level " << i / (hc.nlev - 1)
                    << " column " << i % (hc.nlev - 1);
        }
    }
    for (int code = 0; code <= 10; ++code) EXPECT_TRUE(seen[code]) << "code " << code << " has no hand table";
}

// The examples given with the coding rules.
TEST(Coding, RuleExamples)
{
    double v[3];
    Var eff(3, PCODE_EFFECT, 2);
    zlevcode(&eff.cv, v, 2, 2, 1.0);
    EXPECT_EQ(v[0], -1.0);
    EXPECT_EQ(v[1], -1.0);
    Var poly(4, PCODE_POLY, 3);
    zlevcode(&poly.cv, v, 2, 3, 1.0);  // character level 2: x = 3
    EXPECT_EQ(v[0], 3.0);
    EXPECT_EQ(v[1], 9.0);
    EXPECT_EQ(v[2], 27.0);
    Var bath(3, PCODE_BATH, 2);
    zlevcode(&bath.cv, v, 1, 2, 1.0);
    EXPECT_EQ(v[0], 0.75);
    EXPECT_EQ(v[1], -0.75);
}

TEST(Coding, EdgeBehaviour)
{
    const double junk = 123.25;
    double v[5];
    // k = 0 writes nothing.
    Var r3v(3, PCODE_REF, 2);
    v[0] = junk;
    zlevcode(&r3v.cv, v, 1, 0, 1.0);
    EXPECT_EQ(v[0], junk);
    // Every value is written: junk is cleared; unknown and out-of-range levels give zeros.
    struct { int code, level; } zero_cases[] = {{PCODE_REF, -1}, {PCODE_EFFECT, 3}, {PCODE_ORD, 7},
                                                {PCODE_OEFF, -1}, {PCODE_OEFF, 3}, {PCODE_BATH, -1}};
    for (size_t c = 0; c < std::size(zero_cases); ++c) {
        Var x(3, zero_cases[c].code, 2);
        for (double &d : v) d = junk;
        zlevcode(&x.cv, v, zero_cases[c].level, 2, 1.0);
        EXPECT_EQ(v[0], 0.0) << "case " << c;
        EXPECT_EQ(v[1], 0.0) << "case " << c;
        EXPECT_EQ(v[2], junk) << "case " << c << ": wrote past k";
    }
    // A matrix code without its matrix (not built, or a restored model
    // without it) gives zeros, the result code 6 documents.
    for (int code : {1, 3, 5, 6, 8, 10}) {
        Var x(3, code, 2);
        x.cv.codemat = nullptr;
        for (double &d : v) d = junk;
        zlevcode(&x.cv, v, 0, 2, 1.0);
        EXPECT_EQ(v[0], 0.0) << "code " << code;
        EXPECT_EQ(v[1], 0.0) << "code " << code;
    }
    // An unknown code reads the matrix it is given (one written by hand).
    {
        Var x(3, 42, 2);
        double m[6] = {1, 2, 3, 4, 5, 6};
        x.cv.codemat = m;
        zlevcode(&x.cv, v, 2, 2, 0.5);
        EXPECT_EQ(v[0], 2.5);
        EXPECT_EQ(v[1], 3.0);
    }
    // Unresolved reference codes: REFLEV_FIRST is level 0, anything else the last level.
    struct { int ref, level; double want0, want1; } refs[] = {
        {REFLEV_FIRST, 0, -1, -1}, {REFLEV_LAST, 2, -1, -1}, {REFLEV_TEXT, 2, -1, -1}, {17, 2, -1, -1},
        {REFLEV_FIRST, 1, 1, 0},   {REFLEV_LAST, 1, 0, 1}};
    for (size_t c = 0; c < std::size(refs); ++c) {
        Var x(3, PCODE_EFFECT, refs[c].ref);
        zlevcode(&x.cv, v, refs[c].level, 2, 1.0);
        EXPECT_EQ(v[0], refs[c].want0) << "case " << c;
        EXPECT_EQ(v[1], refs[c].want1) << "case " << c;
    }
    // zcodehasmat: only the orthogonal codes, from 2 levels on.
    for (int code = -1; code <= 12; ++code) {
        bool ortho = code == 1 || code == 3 || code == 5 || code == 8 || code == 10;
        EXPECT_EQ(zcodehasmat(code, 1), 0) << "code " << code;
        EXPECT_EQ(zcodehasmat(code, 2), ortho ? 1 : 0) << "code " << code;
    }
    // Code 6 (and unknown codes) carry no matrix; every coded row is zeros.
    Var g(4, PCODE_GLM, 3), u(4, 42, 3);
    EXPECT_EQ(g.dep, -2) << "no matrix built";
    EXPECT_EQ(u.dep, -2);
    EXPECT_EQ(g.cv.codemat, nullptr);
    for (double d : g.table(2.5)) EXPECT_EQ(d, 0.0);
    for (double d : u.table(2.5)) EXPECT_EQ(d, 0.0);
    double gm[12], gq[12], gr[7];
    EXPECT_EQ(zcodemat(&g.cv, gm, gq, gr), -1);
    Var none(3, PCODE_REF, 2);
    double m[6], q[6], r[3];
    EXPECT_EQ(zcodemat(&none.cv, m, q, r), -1);
}

TEST(Coding, LevelsOfColumns)
{
    // Effect coding, 3 levels, reference 1: columns stand for levels 0 and 2.
    Var e(3, PCODE_EFFECT, 1);
    EXPECT_EQ(zcodelevel(&e.cv, 0), 0);
    EXPECT_EQ(zcodelevel(&e.cv, 1), 2);
    EXPECT_EQ(zcodedigit(&e.cv, 0), 0);
    EXPECT_EQ(zcodedigit(&e.cv, 1), -1);
    EXPECT_EQ(zcodedigit(&e.cv, 2), 1);
    // Orthogonal codes: the digit is the level.
    Var o(3, PCODE_OREF, 0);
    for (int d = 0; d < 2; ++d) {
        EXPECT_EQ(zcodelevel(&o.cv, d), d);
        EXPECT_EQ(zcodedigit(&o.cv, d), d);
    }
}

// ------------------------------------------------------------------ properties
TEST(Coding, OrthogonalCodingProperties)
{
    std::mt19937 rng(seed_of());
    std::uniform_real_distribution<double> U(-50, 50);
    for (int code : {1, 3, 5, 8, 10}) {
        for (int nlev = 2; nlev <= 12; ++nlev) {
            for (int variant = 0; variant < 4; ++variant) {
                int ref = variant == 0 ? nlev - 1 : variant == 1 ? 0 : nlev / 2;
                std::vector<double> raw;
                // Variant 3: numeric levels at random, unequal spacing (code 5
                // only, and only to degree 7: clustered points make higher
                // powers too close to dependent for these tolerances).
                if (variant == 3 && (code != 5 || nlev > 8)) continue;
                if (variant == 3) {
                    double x = U(rng);
                    for (int L = 0; L < nlev; ++L) raw.push_back(x += 0.5 + std::fabs(U(rng)) / 10);
                }
                Var v(nlev, code, ref, raw);
                std::string tag = "code " + std::to_string(code) + " nlev " + std::to_string(nlev) +
                                  " variant " + std::to_string(variant);
                ASSERT_EQ(v.dep, 0) << tag;
                int k = nlev - 1;
                const Mat &M = v.codemat;
                for (int j = 0; j < k; ++j) {
                    long double s = 0;
                    for (int L = 0; L < nlev; ++L) s += M[L * k + j];
                    // High powers on up to 12 points are ill-conditioned (the
                    // base columns are nearly dependent): the sum of a centred
                    // column then keeps more rounding after Gram-Schmidt.
                    EXPECT_NEAR(double(s), 0.0, code == 5 ? 1e-10 : 1e-12) << tag << " column sum " << j;
                    for (int j2 = 0; j2 < k; ++j2) {
                        long double d = 0;
                        for (int L = 0; L < nlev; ++L) d += (long double)M[L * k + j] * M[L * k + j2];
                        EXPECT_NEAR(double(d), j == j2 ? double(nlev) : 0.0, 1e-10 * nlev) << tag << " Q'Q " << j << "," << j2;
                    }
                }
                if (code == 8) {
                    Var b(nlev, 10, ref);
                    for (size_t i = 0; i < M.size(); ++i) EXPECT_NEAR(M[i], b.codemat[i], 1e-13) << tag << " code 10, cell " << i;
                }
            }
        }
    }
}

// Levels 2001 .. 2010: raising the raw values to powers before centring
// loses the higher columns; centred and scaled they match levels 1 .. 10.
TEST(Coding, PolynomialOfLargeLevelValues)
{
    std::vector<double> raw, small;
    for (int i = 1; i <= 10; ++i) {
        raw.push_back(2000.0 + i);
        small.push_back(i);
    }
    Var big(10, PCODE_OPOLY, 9, raw), ref(10, PCODE_OPOLY, 9, small), chr(10, PCODE_OPOLY, 9);
    ASSERT_EQ(big.dep, 0);
    const int k = 9;
    // Linear: 2x - 11 = -9, -7, ..., 9, sum of squares 330; times sqrt(10): /sqrt(33).
    // Quadratic: u^2 - 33 with u = 2x - 11, /8: 6, 2, -1, -3, -4, -4, -3, -1, 2, 6,
    // sum of squares 132; times sqrt(10/132).
    const double quad[10] = {6, 2, -1, -3, -4, -4, -3, -1, 2, 6};
    for (int L = 0; L < 10; ++L) {
        EXPECT_NEAR(big.codemat[L * k + 0], (2.0 * (L + 1) - 11) / std::sqrt(33.0), 1e-12) << "level " << L;
        EXPECT_NEAR(big.codemat[L * k + 1], quad[L] * std::sqrt(10.0 / 132), 1e-12) << "level " << L;
    }
    for (int j = 0; j < k; ++j) {
        long double ss = 0;
        for (int L = 0; L < 10; ++L) ss += (long double)big.codemat[L * k + j] * big.codemat[L * k + j];
        EXPECT_NEAR(double(ss), 10.0, 1e-9) << "column " << j << " lost";
    }
    for (size_t i = 0; i < big.codemat.size(); ++i) {
        EXPECT_NEAR(big.codemat[i], ref.codemat[i], 1e-11) << "cell " << i;
        EXPECT_NEAR(big.codemat[i], chr.codemat[i], 1e-11) << "cell " << i;
    }
}

// R's contr.poly gives orthonormal columns; orthpoly's are those columns
// times sqrt(n) for n levels (Q'Q = n I), so a model's orthpoly estimates
// are R's divided by sqrt(n): 1/sqrt(3) for three levels. contr.poly's
// columns for 3 levels: (-1, 0, 1)/sqrt(2), (1, -2, 1)/sqrt(6); for 4:
// (-3, -1, 1, 3)/sqrt(20), (1, -1, -1, 1)/2, (-1, 3, -3, 1)/sqrt(20).
TEST(Coding, OrthpolyIsContrPolyTimesTheRootOfTheLevelCount)
{
    struct Case {
        int n;
        std::vector<std::vector<double>> contr;  // columns
    } cases[] = {
        {3, {{-1 / std::sqrt(2.0), 0, 1 / std::sqrt(2.0)}, {1 / std::sqrt(6.0), -2 / std::sqrt(6.0), 1 / std::sqrt(6.0)}}},
        {4, {{-3 / std::sqrt(20.0), -1 / std::sqrt(20.0), 1 / std::sqrt(20.0), 3 / std::sqrt(20.0)},
             {0.5, -0.5, -0.5, 0.5},
             {-1 / std::sqrt(20.0), 3 / std::sqrt(20.0), -3 / std::sqrt(20.0), 1 / std::sqrt(20.0)}}},
    };
    for (const Case &c : cases) {
        Var v(c.n, PCODE_OPOLY, c.n - 1);
        ASSERT_EQ(v.dep, 0);
        const int k = c.n - 1;
        for (int j = 0; j < k; ++j)
            for (int L = 0; L < c.n; ++L)
                EXPECT_NEAR(v.codemat[size_t(L) * k + j], std::sqrt(double(c.n)) * c.contr[size_t(j)][size_t(L)], 1e-12)
                    << c.n << " levels, column " << j << ", level " << L;
    }
}

// ------------------------------------------------------------------ zqrmgs
// The literal column form of the two-pass modified Gram-Schmidt.
int qr_literal(int m, int n, const double *A, double *Q, double *R)
{
    auto rp = [](int i, int j) { return i + j * (j + 1) / 2; };
    for (int i = 0; i < n * (n + 1) / 2; ++i) R[i] = 0;
    for (int i = 0; i < n; ++i) {
        double nu = znrm2(m, n, A + i);
        for (int r = 0; r < m; ++r) Q[r * n + i] = nu > 1.491668147e-154 ? A[r * n + i] / nu : 0.0;
        if (nu > 1.491668147e-154) R[rp(i, i)] = nu;
    }
    int dep = 0;
    for (int i = 0; i < n; ++i) {
        double nu = znrm2(m, n, Q + i);
        if (nu > 1.110223024625157e-13) {
            R[rp(i, i)] *= nu;
            for (int r = 0; r < m; ++r) Q[r * n + i] /= nu;
            for (int j = i + 1; j < n; ++j) {
                double s = 0;
                for (int r = 0; r < m; ++r) s += Q[r * n + i] * Q[r * n + j];
                R[rp(i, j)] = s * R[rp(j, j)];
                for (int r = 0; r < m; ++r) Q[r * n + j] -= s * Q[r * n + i];
            }
        } else {
            R[rp(i, i)] = 0;
            for (int j = i + 1; j < n; ++j) R[rp(i, j)] = 0;
            for (int r = 0; r < m; ++r) Q[r * n + i] = 0;
            ++dep;
        }
    }
    return dep;
}

TEST(QrMgs, MatchesColumnFormAndReconstructs)
{
    std::mt19937 rng(seed_of());
    std::uniform_real_distribution<double> U(-3, 3);
    for (int c = 0; c < 60; ++c) {
        int n = 1 + int(rng() % 9), m = n + int(rng() % 8);
        Mat A(size_t(m) * n);
        for (double &x : A) x = U(rng);
        if (c % 4 == 1 && n > 2) {  // a dependent column: 2 x column 0 - column 1
            for (int r = 0; r < m; ++r) A[r * n + 2] = 2 * A[r * n] - A[r * n + 1];
        }
        Mat Q(A.size()), R(size_t(n) * (n + 1) / 2, 7.0), Q2(A.size()), R2(R.size());
        int dep = zqrmgs(m, n, A.data(), Q.data(), R.data());
        int dep2 = qr_literal(m, n, A.data(), Q2.data(), R2.data());
        ASSERT_EQ(dep, dep2) << "case " << c;
        EXPECT_EQ(dep, (c % 4 == 1 && n > 2) ? 1 : 0) << "case " << c;
        for (size_t i = 0; i < Q.size(); ++i) ASSERT_EQ(Q[i], Q2[i]) << "case " << c << " Q " << i;
        for (size_t i = 0; i < R.size(); ++i) ASSERT_EQ(R[i], R2[i]) << "case " << c << " R " << i;
        // A = Q R with R(i, j) at zpackidx(j, i); Q'Q = I on the kept columns.
        for (int r = 0; r < m; ++r)
            for (int j = 0; j < n; ++j) {
                long double s = 0;
                for (int i = 0; i <= j; ++i) s += (long double)Q[r * n + i] * R[zpackidx(j, i)];
                EXPECT_NEAR(double(s), A[r * n + j], 1e-12) << "case " << c << " cell " << r << "," << j;
            }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                long double s = 0;
                for (int r = 0; r < m; ++r) s += (long double)Q[r * n + i] * Q[r * n + j];
                bool kept = R[zpackidx(i, i)] != 0;
                // Gram-Schmidt loses orthogonality in proportion to the
                // condition number of A (random square cases reach 1e3 and more).
                EXPECT_NEAR(double(s), (i == j && kept) ? 1.0 : 0.0, 1e-10) << "case " << c << " Q'Q " << i << "," << j;
            }
    }
}

// More columns than one inner-product chunk (256): still the column form's bits.
TEST(QrMgs, WideMatchesColumnForm)
{
    std::mt19937 rng(seed_of());
    std::uniform_real_distribution<double> U(-1, 1);
    const int m = 301, n = 300;
    Mat A(size_t(m) * n);
    for (double &x : A) x = U(rng);
    for (int r = 0; r < m; ++r) A[r * n + 280] = A[r * n + 3] - 0.5 * A[r * n + 270];  // dependent
    Mat Q(A.size()), R(size_t(n) * (n + 1) / 2), Q2(A.size()), R2(R.size());
    int dep = zqrmgs(m, n, A.data(), Q.data(), R.data());
    EXPECT_EQ(dep, qr_literal(m, n, A.data(), Q2.data(), R2.data()));
    EXPECT_EQ(dep, 1);
    EXPECT_EQ(std::memcmp(Q.data(), Q2.data(), Q.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(R.data(), R2.data(), R.size() * sizeof(double)), 0);
}

TEST(QrMgs, DependentAndTinyColumns)
{
    // Column 1 = 2 x column 0: one dependent column, left zero, its R row zero.
    double A[6] = {1, 2, 2, 4, 2, 4};  // 3 x 2
    double Q[6], R[3] = {9, 9, 9};
    EXPECT_EQ(zqrmgs(3, 2, A, Q, R), 1);
    EXPECT_EQ(Q[1], 0.0);
    EXPECT_EQ(Q[3], 0.0);
    EXPECT_EQ(Q[5], 0.0);
    EXPECT_DOUBLE_EQ(R[0], 3.0);         // |(1,2,2)| = 3
    EXPECT_DOUBLE_EQ(R[zpackidx(1, 0)], 6.0);  // R(0,1) = q0 . a1 = 2 x 3
    EXPECT_EQ(R[2], 0.0);
    // A column below the absolute threshold is a zero column; all-zero input: n dependent.
    double B[4] = {1e-160, 1, 1e-160, 1};  // 2 x 2
    double QB[4], RB[3];
    EXPECT_EQ(zqrmgs(2, 2, B, QB, RB), 1);
    EXPECT_EQ(QB[0], 0.0);
    EXPECT_EQ(RB[0], 0.0);
    EXPECT_DOUBLE_EQ(QB[1], 1 / r2);
    double Z[6] = {0, 0, 0, 0, 0, 0}, QZ[6], RZ[3];
    EXPECT_EQ(zqrmgs(3, 2, Z, QZ, RZ), 2);
    // In place (Q = A): the same result as out of place.
    double C[6] = {3, 1, 0, 2, 4, 1}, C2[6], RC[3], RC2[3];
    std::memcpy(C2, C, sizeof C);
    double QC[6];
    zqrmgs(3, 2, C, QC, RC);
    zqrmgs(3, 2, C2, C2, RC2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(QC[i], C2[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RC[i], RC2[i]) << i;
}

}  // namespace
