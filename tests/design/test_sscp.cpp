// Crossproducts services on hand-built designs, called through the access
// slots as a host calls them.
//
// sscp3.csv: the worked example, Intercept + x with x = 0, 1, 2 and
// y = 1, 3, 4: SSCP [3, 3, 5, 8, 11, 26]; root [sqrt 3, sqrt 3, sqrt 2,
// 8/sqrt 3, 3/sqrt 2, 1/sqrt 6]; (X'X)^-1 [[5/6, -1/2], [-1/2, 1/2]];
// estimates (7/6, 3/2); SSE 1/6; L = [0 1]: SS 4.5, rank 1 (by hand).
//
// sscp.csv: 12 rows, CLASS g (a b c), x, weight w, responses y and z. Row 3
// has w = 0.5, the wgtmin of the weighted cases. The reference values are
// weighted least squares by modified Gram-Schmidt on sqrt(w) X in long
// double over the columns the rule keeps (what R's lm reports with NA for an
// aliased column, read as 0 here), and hypothesis sums of squares as the
// difference of two residual sums of squares.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zobs.h"
#include "design/zsscp.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"

namespace {

const std::string kData = std::string(KV_SOURCE_DIR) + "/tests/data/";

int g_starts = 0;
int counting_start(DesignCtx *dc, ModelDesign *md, void *arg)
{
    ++g_starts;
    return zobsrewind(dc, md, arg);
}

size_t pk(int i, int j)
{
    if (i < j) std::swap(i, j);
    return size_t(j) + size_t(i) * (size_t(i) + 1) / 2;
}

struct Fix {
    sh::DataSet *ds = nullptr;
    sh::Pool *pool = nullptr;
    std::vector<std::string> store;
    std::vector<char *> lev, sorted;
    std::vector<int32_t> map;
    std::vector<ClassVar> cls;
    std::vector<QuantVar> q;
    std::vector<GlmEffect> eff;
    std::deque<std::vector<int32_t>> ints;
    std::vector<uint8_t> scratch;
    ClassVar resp[2]{}, wgt{};
    ModelDesign md{};
    DesignCtx dc{};

    explicit Fix(const char *file)
    {
        std::string err;
        ds = sh::dataset_load(kData + file, &err);
        EXPECT_NE(ds, nullptr) << err;
        pool = sh::poolnew("sscp", nullptr);
        md.flags = MDFLAG_NOSTD;
        dc.startpass = reinterpret_cast<RqThunk *>(&counting_start);
    }
    ~Fix()
    {
        DesignAccess &a = dc.access;
        for (RqThunk **slot : {&dc.fetch, &dc.nextobs, &a.usableresp, &a.usablewgt, &a.sscpacc, &a.sscproot,
                               &a.sscpcross, &a.sscpmata, &a.sscpmatb, &a.sscpsolve})
            if (*slot) rqcbfree(*slot);
        if (dc.obssrc) {
            zfree(zg_host->defalloc, dc.obssrc->fmtrow);
            zfree(zg_host->defalloc, dc.obssrc->rawrow);
        }
        sh::pooldel(pool);
        sh::dataset_free(ds);
    }
    RqVarDesc *var(const char *n) { return sh::dataset_var(ds, sh::dataset_varnum(ds, n)); }
    int32_t *list(std::vector<int32_t> v)
    {
        ints.push_back(std::move(v));
        return ints.back().data();
    }
    // CLASS g with levels a b c (display width 1; sorted = level order).
    void classg()
    {
        store = {"a", "b", "c"};
        for (auto &s : store) lev.push_back(s.data());
        sorted = lev;
        map = {0, 1, 2};
        ClassVar cv{};
        cv.desc = var("g");
        cv.dispw = 1;
        cv.nclasses = 3;
        cv.levtexts = lev.data();
        cv.sorttexts = sorted.data();
        cv.sortmap = map.data();
        cls.push_back(cv);
    }
    void quant(const char *name)
    {
        QuantVar v{};
        v.desc = var(name);
        v.status = QSTATUS_USABLE;
        v.halfrange = 1;
        q.push_back(v);
    }
    // An effect: continuous members, one CLASS member (or -1), columns.
    void effect(std::vector<int32_t> cont, int cls_, int cols)
    {
        GlmEffect g{};
        g.ncont = int(cont.size());
        g.contm = list(cont);
        g.effcols = cols;
        g.basecols = cols;
        g.ncombos = 1;
        if (cls_ >= 0) {
            g.ncross = g.nclassm = 1;
            g.classm = g.crossm = list({cls_});
            g.nestm = g.classm + 1;
            std::vector<int32_t> c;
            for (int i = 0; i < cols; ++i) c.push_back(i);
            g.combos = list(c);
            g.ncombos = cols;
            g.combostride = 1;
        }
        g.firstcol = md.ncols;
        md.ncols += cols;
        eff.push_back(g);
    }
    void respond(std::vector<const char *> names)
    {
        for (size_t j = 0; j < names.size(); ++j) resp[j].desc = var(names[j]);
        dc.nresp = int(names.size());
        dc.resp = resp;
    }
    void weight()
    {
        wgt.desc = var("w");
        dc.wgt = &wgt;
        dc.nwgt = 1;
    }
    void finish()
    {
        md.nclass = int(cls.size());
        md.classvars = cls.empty() ? nullptr : cls.data();
        md.nquant = int(q.size());
        md.quantvars = q.data();
        md.neff = int(eff.size());
        md.effects = eff.data();
        scratch.assign(16 * eff.size() + 16, 0);
        md.effscratch = scratch.data();
        dc.design = &md;
        ASSERT_EQ(zevalinit(&dc, sh::alloc_of(pool)), 0);
        dc.obssrc->reader = static_cast<RqReader *>(sh::dataset_handle(ds));
        ASSERT_EQ(zsvcprep(&dc), 0);
    }
    // The slots, as a host calls them.
    double *call(RqThunk *slot) { return zmethod<DaMatFn>(slot)(&dc); }
    double *sscp() { return call(dc.access.sscpacc); }
    double *root() { return call(dc.access.sscproot); }
    double *cross() { return call(dc.access.sscpcross); }
    double *mata() { return call(dc.access.sscpmata); }
    double *matb() { return call(dc.access.sscpmatb); }
    SolveResult *solve(std::vector<double> &L, int n, int response, const char *opts)
    {
        HypoSpec hs{};
        hs.n = n;
        hs.L = L.data();
        return zmethod<DaSolveFn>(dc.access.sscpsolve)(&dc, &hs, response, opts);
    }
    double *swept() { return static_cast<double *>(zsvccache(&dc, SVCC_SWEPT, -1)); }
};

class Sscp : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        g_starts = 0;
    }
};

// ------------------------------------------------------------------ the worked example
void worked(Fix &f, bool dense)
{
    f.quant("x");
    f.effect({}, -1, 1);   // Intercept
    f.effect({0}, -1, 1);  // x
    f.respond({"y"});
    if (dense) f.md.flags |= MDFLAG_FULLRANK;
    f.finish();
}

TEST_F(Sscp, WorkedExampleSparseAndDense)
{
    for (bool dense : {false, true}) {
        SCOPED_TRACE(dense ? "dense" : "sparse");
        Fix f("sscp3.csv");
        worked(f, dense);
        double *s = f.sscp();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(f.dc.access.nsscprow, 2);
        EXPECT_EQ(f.dc.nused, 3);
        const double want[6] = {3, 3, 5, 8, 11, 26};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(s[i], want[i]) << i;

        double *r = f.root();
        ASSERT_NE(r, nullptr);
        const double wr[6] = {std::sqrt(3.0), std::sqrt(3.0), std::sqrt(2.0), 8 / std::sqrt(3.0), 3 / std::sqrt(2.0),
                              1 / std::sqrt(6.0)};
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(r[i], wr[i], 1e-14) << i;

        double *m = f.swept();
        ASSERT_NE(m, nullptr);
        EXPECT_NEAR(m[0], 5.0 / 6, 1e-15);
        EXPECT_NEAR(m[1], -0.5, 1e-15);
        EXPECT_NEAR(m[2], 0.5, 1e-15);
        double *b = f.cross();
        ASSERT_NE(b, nullptr);
        EXPECT_NEAR(b[0], 7.0 / 6, 1e-14);
        EXPECT_NEAR(b[1], 1.5, 1e-14);
        double *e = f.mata();
        ASSERT_NE(e, nullptr);
        EXPECT_NEAR(e[0], 1.0 / 6, 1e-14);
        double *raw = f.matb();
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw[0], 26);

        std::vector<double> L = {0, 1};
        SolveResult *res = f.solve(L, 1, -1, "sd");
        ASSERT_NE(res, nullptr);
        ASSERT_NE(res->hypss, nullptr);
        EXPECT_NEAR(res->hypss[0], 4.5, 1e-13);
        EXPECT_EQ(res->rank, 1);
        EXPECT_EQ(res->est, nullptr);
        EXPECT_EQ(res->cov, nullptr);
        EXPECT_EQ(res->count, 0);
    }
}

TEST_F(Sscp, SolveEdLeavesTheOtherFieldsZero)
{
    Fix f("sscp3.csv");
    worked(f, false);
    std::vector<double> L = {1, 0, 0, 1};
    SolveResult *r = f.solve(L, 2, -1, "ed");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 2);
    EXPECT_EQ(r->rank, 2);
    ASSERT_NE(r->est, nullptr);
    EXPECT_NEAR(r->est[0], 7.0 / 6, 1e-14);
    EXPECT_NEAR(r->est[1], 1.5, 1e-14);
    EXPECT_EQ(r->hypss, nullptr);
    EXPECT_EQ(r->cov, nullptr);
    // 'v': the covariance factor L (X'X)^-1 L' and the count h' n.
    r = f.solve(L, 2, 0, "v");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 2);
    ASSERT_NE(r->cov, nullptr);
    EXPECT_NEAR(r->cov[0], 5.0 / 6, 1e-15);
    EXPECT_NEAR(r->cov[1], -0.5, 1e-15);
    EXPECT_NEAR(r->cov[2], 0.5, 1e-15);
    EXPECT_EQ(r->est, nullptr);
}

TEST_F(Sscp, CachedResultsMakeNoSecondPass)
{
    Fix f("sscp3.csv");
    worked(f, false);
    double *b1 = f.cross();
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(g_starts, 1);
    double *b2 = f.cross();
    EXPECT_EQ(b2, b1);
    EXPECT_NE(f.root(), nullptr);
    EXPECT_NE(f.mata(), nullptr);
    EXPECT_NE(f.matb(), nullptr);
    std::vector<double> L = {0, 1};
    EXPECT_NE(f.solve(L, 1, -1, "sd"), nullptr);
    EXPECT_EQ(g_starts, 1) << "every result after the first comes from the cache";
    // A direct call of sscpacc accumulates anew and is not cached.
    double *s = f.sscp();
    EXPECT_EQ(g_starts, 2);
    EXPECT_NE(s, zsvccache(&f.dc, SVCC_SSCP, -1));
    // Responses out of range give null; a negative one the first block.
    EXPECT_EQ(zsvccache(&f.dc, SVCC_EST, 1), nullptr);
    EXPECT_EQ(zsvccache(&f.dc, SVCC_EST, -3), b1);
}

TEST_F(Sscp, SweepInPlaceRelabelsTheSscp)
{
    Fix f("sscp3.csv");
    worked(f, false);
    f.dc.access.sweepflags = DASWEEP_INPLACE;
    double *s = static_cast<double *>(zsvccache(&f.dc, SVCC_SSCP, -1));
    double *m = f.swept();
    EXPECT_EQ(m, s);
    EXPECT_NEAR(m[0], 5.0 / 6, 1e-15);
    EXPECT_EQ(g_starts, 1);
    double *raw = f.matb();  // the SSCP itself is gone: a new pass
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw[0], 26);
    EXPECT_EQ(g_starts, 2);
}

TEST_F(Sscp, ToleranceFloorLeavesPivotsUnswept)
{
    Fix f("sscp3.csv");
    worked(f, false);
    // After the intercept, x's pivot is 2: a floor of 2 leaves it unswept.
    f.dc.access.sweepflags = DASWEEP_FLOOR;
    f.dc.access.tolfloor = 2;
    double *m = f.swept();
    ASSERT_NE(m, nullptr);
    EXPECT_NEAR(m[0], 1.0 / 3, 1e-15);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(m[2], 0);
    double *b = f.cross();
    EXPECT_NEAR(b[0], 8.0 / 3, 1e-14) << "the mean of y";
    EXPECT_EQ(b[1], 0);
    auto *rec = static_cast<SweepRecord *>(zsvccache(&f.dc, SVCC_SWEEPREC, -1));
    ASSERT_NE(rec, nullptr) << "made with code 1";
    EXPECT_EQ(rec->swept[0], 1);
    EXPECT_EQ(rec->swept[1], 0);
    EXPECT_EQ(rec->deps[0], 1);
    EXPECT_EQ(rec->deps[3 * 1 + 0], 0) << "x's dependency on the intercept, 1, does not exceed the tolerance 2";
}

// ------------------------------------------------------------------ least squares by another route
struct Ls {
    std::vector<double> b;  // per kept column
    double sse = 0;
};

// Weighted least squares of y on the columns X (n x k, row-major) by
// modified Gram-Schmidt on sqrt(w) X in long double.
Ls wls(const std::vector<std::vector<double>> &X, const std::vector<double> &y, const std::vector<double> &w)
{
    const size_t n = X.size(), k = X.empty() ? 0 : X[0].size();
    std::vector<std::vector<long double>> Q(k, std::vector<long double>(n));
    std::vector<long double> r(n);
    for (size_t i = 0; i < n; ++i) {
        long double s = std::sqrt((long double)w[i]);
        for (size_t j = 0; j < k; ++j) Q[j][i] = s * X[i][j];
        r[i] = s * y[i];
    }
    std::vector<std::vector<long double>> R(k, std::vector<long double>(k, 0));
    std::vector<long double> qy(k);
    for (size_t j = 0; j < k; ++j) {
        for (size_t l = 0; l < j; ++l) {
            long double d = 0;
            for (size_t i = 0; i < n; ++i) d += Q[l][i] * Q[j][i];
            R[l][j] = d;
            for (size_t i = 0; i < n; ++i) Q[j][i] -= d * Q[l][i];
        }
        long double nn = 0;
        for (size_t i = 0; i < n; ++i) nn += Q[j][i] * Q[j][i];
        R[j][j] = std::sqrt(nn);
        for (size_t i = 0; i < n; ++i) Q[j][i] /= R[j][j];
        long double d = 0;
        for (size_t i = 0; i < n; ++i) d += Q[j][i] * r[i];
        qy[j] = d;
        for (size_t i = 0; i < n; ++i) r[i] -= d * Q[j][i];
    }
    Ls out;
    out.b.assign(k, 0);
    for (size_t j = k; j-- > 0;) {
        long double s = qy[j];
        for (size_t l = j + 1; l < k; ++l) s -= R[j][l] * (long double)out.b[l];
        out.b[j] = double(s / R[j][j]);
    }
    long double sse = 0;
    for (size_t i = 0; i < n; ++i) sse += r[i] * r[i];
    out.sse = double(sse);
    return out;
}

// The rows of sscp.csv with the weight wgtmin read as 0: the columns named
// ("1" the intercept, "a" "b" "c" indicators, "x").
struct Data {
    std::vector<std::vector<double>> X;
    std::vector<double> y, z, w;
};
Data data(std::vector<std::string> cols, double wgtmin)
{
    Data d;
    for (auto &row : kv::csvrows(kData + "sscp.csv")) {
        std::vector<double> xr;
        for (auto &c : cols) {
            if (c == "1") xr.push_back(1);
            else if (c == "x") xr.push_back(std::stod(row["x"]));
            else xr.push_back(row["g$"] == c ? 1 : 0);
        }
        double w = std::stod(row["w"]);
        d.X.push_back(xr);
        d.y.push_back(std::stod(row["y"]));
        d.z.push_back(std::stod(row["z"]));
        d.w.push_back(w <= wgtmin ? 0 : w);
    }
    return d;
}

// Intercept, g (3 indicator columns), x, x again: p = 6, rank 4.
void classdesign(Fix &f)
{
    f.classg();
    f.quant("x");
    f.effect({}, -1, 1);
    f.effect({}, 0, 3);
    f.effect({0}, -1, 1);
    f.effect({0}, -1, 1);
    f.respond({"y", "z"});
    f.weight();
    f.finish();
    f.dc.access.wgtmin = 0.5;
}

TEST_F(Sscp, AliasedColumnsAgainstLeastSquares)
{
    Fix f("sscp.csv");
    classdesign(f);
    double *s = f.sscp();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(f.dc.access.nsscprow, 6);
    EXPECT_EQ(f.dc.nused, 12) << "the sparse step counts the observation of weight wgtmin";
    Data d = data({"1", "a", "b", "x"}, 0.5);  // the columns the sweep keeps: c = 1 - a - b, the second x
    Ls ly = wls(d.X, d.y, d.w), lz = wls(d.X, d.z, d.w);
    double *b = f.cross();
    ASSERT_NE(b, nullptr);
    const int kept[4] = {0, 1, 2, 4};
    for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(b[kept[j]], ly.b[size_t(j)], 1e-11 * (1 + std::fabs(ly.b[size_t(j)]))) << j;
        EXPECT_NEAR(b[6 + kept[j]], lz.b[size_t(j)], 1e-11 * (1 + std::fabs(lz.b[size_t(j)]))) << j;
    }
    EXPECT_EQ(b[3], 0) << "aliased: R's NA";
    EXPECT_EQ(b[5], 0);
    EXPECT_EQ(b[6 + 3], 0);
    EXPECT_EQ(b[6 + 5], 0);
    // The record: c = 1 - a - b and the second x = x, row stride p + h = 8.
    auto *rec = static_cast<SweepRecord *>(zsvccache(&f.dc, SVCC_SWEEPREC, -1));
    ASSERT_NE(rec, nullptr);
    const int swept[8] = {1, 1, 1, 0, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rec->swept[i], swept[i]) << i;
    EXPECT_NEAR(rec->deps[3 * 8 + 0], 1, 1e-12);
    EXPECT_NEAR(rec->deps[3 * 8 + 1], -1, 1e-12);
    EXPECT_NEAR(rec->deps[3 * 8 + 2], -1, 1e-12);
    EXPECT_NEAR(rec->deps[5 * 8 + 4], 1, 1e-12);
    EXPECT_EQ(rec->deps[5 * 8 + 0], 0) << "below the tolerance: not recorded";
    EXPECT_EQ(rec->deps[4 * 8 + 4], 1);
    double *e = f.mata();
    ASSERT_NE(e, nullptr);
    EXPECT_NEAR(e[0], ly.sse, 1e-10 * ly.sse);
    EXPECT_NEAR(e[2], lz.sse, 1e-10 * lz.sse);

    // Rank by 'd' with L = I excludes the aliased columns.
    std::vector<double> I(36, 0);
    for (int i = 0; i < 6; ++i) I[size_t(i) * 7] = 1;
    SolveResult *r = f.solve(I, 6, -1, "d");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rank, 4);

    // The hypothesis a = b = 0 (the g effect after the intercept and x): SS
    // = SSE(1, x) - SSE(1, a, b, x), per response.
    Data d0 = data({"1", "x"}, 0.5);
    double ssy = wls(d0.X, d0.y, d0.w).sse - ly.sse, ssz = wls(d0.X, d0.z, d0.w).sse - lz.sse;
    std::vector<double> L = {0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    r = f.solve(L, 2, 0, "sd");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rank, 2);
    EXPECT_NEAR(r->hypss[0], ssy, 1e-9 * ssy);
    r = f.solve(L, 2, 1, "s");
    EXPECT_NEAR(r->hypss[0], ssz, 1e-9 * ssz);
    r = f.solve(L, 2, -1, "s");  // both responses: the packed 2 x 2 hypothesis SSCP
    EXPECT_NEAR(r->hypss[0], ssy, 1e-9 * ssy);
    EXPECT_NEAR(r->hypss[2], ssz, 1e-9 * ssz);
}

TEST_F(Sscp, RootAndSscpAgainstTheData)
{
    // A map that keeps Intercept, a, b, x (drops c and the second x): the
    // SSCP equals X'WX of the kept columns with y, z; the root R satisfies
    // R R' = SSCP with a positive diagonal (the unique Cholesky root).
    Fix f("sscp.csv");
    classdesign(f);
    std::vector<int32_t> map = {0, 1, 2, -1, 3, -1};
    f.dc.access.colmap = map.data();
    double *s = static_cast<double *>(zsvccache(&f.dc, SVCC_SSCP, -1));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(f.dc.access.nsscprow, 4);
    Data d = data({"1", "a", "b", "x"}, 0.5);
    for (size_t i = 0; i < d.X.size(); ++i) {
        d.X[i].push_back(d.y[i]);
        d.X[i].push_back(d.z[i]);
    }
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j <= i; ++j) {
            long double t = 0;
            for (size_t k = 0; k < d.X.size(); ++k) t += (long double)d.w[k] * d.X[k][size_t(i)] * d.X[k][size_t(j)];
            EXPECT_NEAR(s[pk(i, j)], double(t), 1e-12 * (1 + std::fabs(double(t)))) << i << "," << j;
        }
    double *r = f.root();
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 6; ++i) {
        EXPECT_GT(r[pk(i, i)], 0);
        for (int j = 0; j <= i; ++j) {
            double t = 0;
            for (int k = 0; k <= j; ++k) t += r[pk(i, k)] * r[pk(j, k)];
            EXPECT_NEAR(t, s[pk(i, j)], 1e-10 * (1 + std::fabs(s[pk(i, j)]))) << i << "," << j;
        }
    }
    // The estimates equal least squares on the kept columns.
    Ls ly = wls(data({"1", "a", "b", "x"}, 0.5).X, d.y, d.w);
    double *b = f.cross();
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(b[j], ly.b[size_t(j)], 1e-11 * (1 + std::fabs(ly.b[size_t(j)]))) << j;
}

TEST_F(Sscp, IdentityMapEqualsNoMap)
{
    std::vector<double> plain, mapped;
    for (bool withmap : {false, true}) {
        Fix f("sscp.csv");
        classdesign(f);
        std::vector<int32_t> id = {0, 1, 2, 3, 4, 5};
        if (withmap) f.dc.access.colmap = id.data();
        double *s = f.sscp();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(f.dc.access.nsscprow, 6);
        (withmap ? mapped : plain).assign(s, s + 36);
    }
    EXPECT_EQ(plain, mapped);
}

// Dense step: full rank, Intercept + x + x again (no CLASS effect).
void densedesign(Fix &f)
{
    f.classg();
    f.quant("x");
    f.effect({}, -1, 1);
    f.effect({0}, -1, 1);
    f.effect({0}, -1, 1);
    f.respond({"y", "z"});
    f.weight();
    f.md.flags |= MDFLAG_FULLRANK;
    f.finish();
    f.dc.access.wgtmin = 0.5;
}

TEST_F(Sscp, DenseStepWithAndWithoutMap)
{
    Data d = data({"1", "x"}, 0.5);
    Ls ly = wls(d.X, d.y, d.w);
    {
        Fix f("sscp.csv");
        densedesign(f);
        double *b = f.cross();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(f.dc.nused, 11) << "the dense step does not count the observation of weight wgtmin";
        EXPECT_NEAR(b[0], ly.b[0], 1e-11 * (1 + std::fabs(ly.b[0])));
        EXPECT_NEAR(b[1], ly.b[1], 1e-11 * (1 + std::fabs(ly.b[1])));
        EXPECT_EQ(b[2], 0);
        std::vector<double> I = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        EXPECT_EQ(f.solve(I, 3, -1, "d")->rank, 2);
    }
    {
        // The map drops the repeated column: p = 2 < ncols = 3, row buffer
        // of ncols + h values scattered into p + h.
        Fix f("sscp.csv");
        densedesign(f);
        std::vector<int32_t> map = {0, 1, -1};
        f.dc.access.colmap = map.data();
        double *b = f.cross();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(f.dc.access.nsscprow, 2);
        EXPECT_NEAR(b[0], ly.b[0], 1e-11 * (1 + std::fabs(ly.b[0])));
        EXPECT_NEAR(b[1], ly.b[1], 1e-11 * (1 + std::fabs(ly.b[1])));
        EXPECT_NEAR(f.mata()[0], ly.sse, 1e-10 * ly.sse);
        std::vector<double> L = {0, 1};
        SolveResult *r = f.solve(L, 1, 0, "sd");
        ASSERT_NE(r, nullptr);
        Data d0 = data({"1"}, 0.5);
        double ss = wls(d0.X, d0.y, d0.w).sse - ly.sse;
        EXPECT_NEAR(r->hypss[0], ss, 1e-9 * ss);
        EXPECT_EQ(r->rank, 1);
    }
}

TEST_F(Sscp, CollinearLargeScaleColumns)
{
    // bx = 1e6 x and b2x = 2e6 x: collinear columns whose pivots are of
    // order 1e14. The tolerance min(1e-4, SSCP(i,i) x 1.1e-9) is absolute at
    // this scale; the residual pivot of b2x after bx is exactly 0 and stays
    // unswept. (b3x = 3e6 x is reported in the notes: its residual pivot is
    // rounding noise of order 1e-2, above the absolute cap.)
    Fix f("sscp.csv");
    f.quant("bx");
    f.quant("b2x");
    f.effect({}, -1, 1);
    f.effect({0}, -1, 1);
    f.effect({1}, -1, 1);
    f.respond({"y"});
    f.finish();
    std::vector<double> I = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    SolveResult *r = f.solve(I, 3, -1, "d");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rank, 2);
    EXPECT_EQ(f.cross()[2], 0);
}

TEST_F(Sscp, SizeGuardAllocatesNothing)
{
    Fix f("sscp.csv");
    classdesign(f);
    std::vector<int32_t> map = {0, 1, 2, 3, 4, 23000};  // p + h = 23003: over 2104533974 bytes
    f.dc.access.colmap = map.data();
    size_t live = sh::live_blocks(f.pool), dlive = sh::live_blocks(sh::host().defpool);
    EXPECT_EQ(f.sscp(), nullptr);
    EXPECT_TRUE(sh::sent(172, 405));
    ASSERT_FALSE(sh::host().steprc.empty());
    EXPECT_EQ(sh::host().steprc.back(), 1012);
    EXPECT_EQ(f.root(), nullptr);
    EXPECT_EQ(f.cross(), nullptr);
    EXPECT_EQ(f.mata(), nullptr);
    EXPECT_EQ(f.matb(), nullptr);
    std::vector<double> L(6, 0);
    EXPECT_EQ(f.solve(L, 1, -1, "sd"), nullptr);
    for (int c : {0, 1, 2}) EXPECT_EQ(zsvccache(&f.dc, c, -1), nullptr);
    EXPECT_EQ(sh::live_blocks(f.pool), live);
    EXPECT_EQ(sh::live_blocks(sh::host().defpool), dlive);
    EXPECT_EQ(g_starts, 0) << "no pass";
    // Just below the limit the guard lets the order through (not built here):
    // 4 n (n + 1) for n = 22937 is 2104528... <= 2104533974.06.
    EXPECT_LE(4.0 * 22937 * 22938, 2104533974.06);
    EXPECT_GT(4.0 * 22938 * 22939, 2104533974.06);
}

// The host's sweep itself: the sign convention on a 3 x 3 matrix.
TEST_F(Sscp, HostSweepSigns)
{
    double a[6] = {3, 3, 5, 8, 11, 26};
    double work[3];
    char flags[4] = "000";
    rqsweep(a, 0, 3, flags, work, 1e-12);
    EXPECT_EQ(flags[0], '1');
    rqsweep(a, 1, 3, flags, work, 1e-12);
    EXPECT_STREQ(flags, "110");
    const double want[6] = {5.0 / 6, -0.5, 0.5, 7.0 / 6, 1.5, 1.0 / 6};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(a[i], want[i], 1e-14) << i;
    // A pivot at or below the tolerance: nothing changes.
    double b[3] = {1e-9, 2, 5};
    char fl[3] = "00";
    rqsweep(b, 0, 2, fl, work, 1e-9);
    EXPECT_EQ(fl[0], '0');
    EXPECT_EQ(b[0], 1e-9);
    EXPECT_EQ(b[1], 2);
}

}  // namespace
