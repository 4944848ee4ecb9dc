// The concordance driver and its tables on real evaluation files: the
// stand-in's utility files, sort and trees hold an observation file written
// here, and zpredtab makes the blocks and trees from it, as in a run. The
// table call log, the rows, the reference values of the fixture and the
// synthetic set, the ChiSq rules of the differences table, the messages
// 103, 104 and 131 to 134, and the release of everything a request takes.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "evaluate/conc/zconc.h"
#include "evaluate/zeval.h"
#include "frame/zmodule.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "frame/zmodinit.h"
#include "run/zout.h"
#include "run/zreqlist.h"
#include "frame/zstmts.h"
#include "host/kernel/shhost.h"
#include "host/out/shout.h"
#include "tests/evaluate/conc/hx.h"



namespace {

using Lines = std::vector<std::string>;
constexpr uint64_t MISS = kv::MISSBITS;

std::string m(int id) { return sh::msgf(1054, id); }

struct Conc : ::testing::Test {
    ModInstance mi{};
    EvalContext *ec = nullptr;
    FitModel fit{};
    ProcInfo proc{};
    AnalysisReq req{};
    std::vector<std::string> names;
    std::vector<SourceDesc> sd;

    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::out_reset();
        ec = new EvalContext{};
        mi.ectx = ec;
        mi.fit = &fit;
        mi.proc = &proc;
        proc.outobj = sh::out_parent();
        std::memcpy(proc.tmplprefix, "Stat", 4);
        proc.tmplprefixlen = 4;
        std::memcpy(proc.procname, "VELTA", 5);
        proc.procnamelen = 5;
        req.kind = REQ_CONC;
        req.conctype = CONC_HARRELL;
        req.se = 1;
        req.reps = 50;
        req.tlimit = 0x1.fffffffffffffp+1023;
    }
    void TearDown() override
    {
        zevalclr(&mi);
        delete ec;
        sh::out_reset();
    }

    // The evaluation files of records (time, status, f) with one prediction
    // column per entry of cols, labelled by labels.
    void load(const std::vector<std::array<double, 3>> &recs, const std::vector<std::vector<double>> &cols,
              const std::vector<std::string> &labels)
    {
        ASSERT_EQ(zevalctx(&mi), 0);
        int32_t mcol = int32_t(cols.size());
        names = labels;
        sd.assign(mcol, SourceDesc{});
        int32_t lmax = 0;
        for (int32_t i = 0; i < mcol; ++i) {
            sd[i].name = names[i].c_str();
            sd[i].namelen = int16_t(names[i].size());
            lmax = std::max<int32_t>(lmax, int32_t(names[i].size()));
        }
        ec->nsrc = mcol;
        ec->srcdesc = sd.data();
        ec->labelmax = lmax;
        RqUfile *f = nullptr;
        ASSERT_EQ(rqufnew(&f, &RQ_UFSPEC, 0, 0), 0);
        ASSERT_EQ(rqufseek(f, RQUF_REWRITE), 0);
        ASSERT_EQ(rqufseek(f, 0), 0);
        std::vector<double> rec(mcol + 4);
        for (size_t k = 0; k < recs.size(); ++k) {
            rec[EVO_TIME] = recs[k][0];
            rec[EVO_STATUS] = recs[k][1];
            rec[EVO_FREQ] = recs[k][2];
            rec[EVO_INDEX] = double(k);
            for (int32_t i = 0; i < mcol; ++i) rec[EVO_PRED + i] = cols[i][k];
            ASSERT_EQ(rqufwrite(f, rec.data(), int(rec.size() * 8)), 0);
        }
        ec->lay.obsfile = f;
        ec->lay.obsreclen = 8 * (mcol + 4);
        ec->lay.blkrecn = mcol + 4;
        ec->lay.nobs = int32_t(recs.size());
        ASSERT_EQ(zpredtab(&mi, ec), 0);
    }

    // A reference data set with the given predictor columns.
    void loadref(const std::string &file, const std::vector<std::string> &px)
    {
        auto c = hx::readcsv(std::string(KV_REFDIR) + "/" + file);
        std::vector<std::array<double, 3>> recs;
        for (size_t i = 0; i < c["time"].size(); ++i)
            recs.push_back({c["time"][i], c["status"][i], c.count("f") ? c["f"][i] : 1.0});
        std::vector<std::vector<double>> cols;
        for (const std::string &p : px) cols.push_back(c[p]);
        load(recs, cols, px);
    }
};

// The "Concordance" table of Harrell's request with standard errors: the
// exact call sequence, the rows and the reference values of the fixture
// (38, 9, 3 and 7 pairs, C = 0.79, U-statistic SE 0.10543248306...).
TEST_F(Conc, HarrellTableOnTheFixture)
{
    loadref("fixture10.csv", {"x"});
    ASSERT_EQ(zconc(&mi, &req), 0);
    const Lines want = {
        "create P1 {kind t:qxr, subkind t:data, newobj o:out, minus1 i:-1, name s:Concordance, label s:" + m(136) + "}",
        "setattr T1 {attrname s:Title, value s:" + m(136) + "}",
        "setattr T1 {attrname s:FirstSpace, value i:1}",
        "set T1 {tablabel s:" + m(168) + "}",
        "column T1 {celltype i:5, cell cell, label s:" + m(181) + ", name s:Estimate}",
        "column T1 {celltype i:5, cell cell, label s:" + m(165) + ", name s:StdErr}",
        "column T1 {celltype i:5, cell cell, label s:" + m(168) + ", name s:NConc}",
        "column T1 {celltype i:5, cell cell, label s:" + m(169) + ", name s:NDisc}",
        "column T1 {celltype i:5, cell cell, label s:" + m(170) + ", name s:NTiesX}",
        "column T1 {celltype i:5, cell cell, label s:" + m(171) + ", name s:NTiesT}",
        "column T1 {celltype i:6, charwidth i:1, cell cell, label s:" + m(172) + ", name s:Source}",
        "colend T1",
        "template P1 {pos o:out, pos o:T1, tmplcol s:Stat.VELTA.Concordance}",
        "row T1",
        "close T1",
        "publish P1 {pos o:M1}",
    };
    EXPECT_EQ(sh::out_calltext(), want);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0].rows.size(), 1u);
    const auto &r = tabs[0].rows[0];
    ASSERT_EQ(r.size(), 7u);
    EXPECT_NEAR(r[0].d, 0.79, 1e-15);
    EXPECT_NEAR(r[1].d, 0.10543248306308871, 1e-10 * 0.10543248306308871);
    EXPECT_EQ(r[2].d, 38);
    EXPECT_EQ(r[3].d, 9);
    EXPECT_EQ(r[4].d, 3);
    EXPECT_EQ(r[5].d, 7);
    EXPECT_EQ(r[6].s, "x");
    EXPECT_EQ(mi.severity, 0);
}

// Two columns of the synthetic set, through the files: counts and estimate
// exactly the reference's, the standard error the direct evaluation's.
TEST_F(Conc, HarrellTwoColumnsOfTheSyntheticSet)
{
    loadref("synth2000.csv", {"x1", "x2"});
    ASSERT_EQ(zconc(&mi, &req), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0].rows.size(), 2u);
    auto exp = hx::readrows(std::string(KV_REFDIR) + "/expected_harrell.csv");
    int seen = 0;
    for (auto &e : exp) {
        if (e["dataset"] != "synth2000") continue;
        int i = e["predictor"] == "x1" ? 0 : 1;
        const auto &r = tabs[0].rows[i];
        EXPECT_EQ(r[6].s, e["predictor"]);
        double C = std::stod(e["C"]), se = std::stod(e["se_ustat"]);
        EXPECT_NEAR(r[0].d, C, 1e-12 * C) << e["predictor"];
        EXPECT_NEAR(r[1].d, se, 1e-10 * se) << e["predictor"];
        EXPECT_EQ(r[2].d, std::stod(e["concordant"])) << e["predictor"];
        EXPECT_EQ(r[3].d, std::stod(e["discordant"])) << e["predictor"];
        EXPECT_EQ(r[4].d, std::stod(e["tied_x"])) << e["predictor"];
        EXPECT_EQ(r[5].d, std::stod(e["tied_time"])) << e["predictor"];
        ++seen;
    }
    EXPECT_EQ(seen, 2);
    // Labels of different lengths: the Source column is as wide as the longest.
    EXPECT_EQ(tabs[0].cols.back().charwidth, 2);
}

// A differences request on Harrell's concordance is counted as a plain one:
// the "Concordance" table, no "ConcordanceDiff".
TEST_F(Conc, HarrellIgnoresDifferences)
{
    loadref("fixture10.csv", {"x"});
    req.kind = REQ_CONCDIFF;
    req.diffs = 1;
    ASSERT_EQ(zconc(&mi, &req), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].name, "Concordance");
    EXPECT_EQ(tabs[0].rows.size(), 1u);
}

// Without a standard error the StdErr column is left out; a column with no
// usable pair (all events at one time, nothing after them) has a missing
// estimate; an unknown type counts as Harrell without a standard error.
TEST_F(Conc, NoUsablePairAndNoStandardError)
{
    load({{2, 1, 1}, {2, 1, 2}, {2, 1, 1}, {1, 0, 1}, {1, 0, 3}}, {{1, 2, 3, 4, 5}}, {"Linear Predictor"});
    req.conctype = 7;
    ASSERT_EQ(zconc(&mi, &req), 0);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0].cols.size(), 6u);
    EXPECT_EQ(tabs[0].cols[1].name, "NConc");
    const auto &r = tabs[0].rows[0];
    EXPECT_TRUE(std::isnan(r[0].d));
    EXPECT_EQ(r[1].d, 0);
    EXPECT_EQ(r[2].d, 0);
    EXPECT_EQ(r[3].d, 0);
    EXPECT_EQ(r[4].d, 6);  // 4 event units at t = 2: 4 * 3 / 2
    EXPECT_EQ(r[5].s, "Linear Predictor");
}

// 132: fewer than 4 records, or 4 records with a total frequency of 3; the
// table has no StdErr column and the severity is 4.
TEST_F(Conc, Message132)
{
    struct Case {
        std::vector<std::array<double, 3>> recs;
    };
    const std::vector<Case> cs = {
        {{{1, 1, 1}, {2, 1, 1}, {3, 0, 1}}},
        {{{1, 1, 1}, {2, 1, 0}, {3, 0, 1}, {4, 1, 1}}},
    };
    for (size_t i = 0; i < cs.size(); ++i) {
        TearDown();
        SetUp();
        std::vector<double> x;
        for (size_t k = 0; k < cs[i].recs.size(); ++k) x.push_back(double(k % 2));
        load(cs[i].recs, {x}, {"x"});
        ASSERT_EQ(zconc(&mi, &req), 0) << "case " << i;
        EXPECT_TRUE(sh::sent(1054, 132)) << "case " << i;
        EXPECT_EQ(sh::lastmsg(), m(132)) << "case " << i;
        EXPECT_EQ(mi.severity, 4) << "case " << i;
        auto tabs = sh::out_tables();
        ASSERT_EQ(tabs.size(), 1u) << "case " << i;
        EXPECT_EQ(tabs[0].cols.size(), 6u) << "case " << i;
    }
}

// 133 and 134: Uno with a time limit above 0 and no event time, or a
// smallest event time not below the limit; severity 4, result 3, no table.
TEST_F(Conc, Messages133And134)
{
    struct Case {
        std::vector<std::array<double, 3>> recs;
        double tau;
        int msg;
    };
    const std::vector<Case> cs = {
        {{{1, 0, 1}, {2, 0, 1}, {3, 0, 2}}, 5.0, 133},
        {{{1, 0, 1}, {2, 1, 1}, {3, 1, 2}}, 2.0, 134},   // tau equal to the smallest event time
        {{{1, 0, 1}, {2, 1, 1}, {3, 1, 2}}, 1.5, 134},
    };
    for (size_t i = 0; i < cs.size(); ++i) {
        TearDown();
        SetUp();
        load(cs[i].recs, {{1, 2, 3}}, {"x"});
        req.conctype = CONC_UNO;
        req.se = 0;
        req.seed = 7;
        req.tlimit = cs[i].tau;
        EXPECT_EQ(zconc(&mi, &req), 3) << "case " << i;
        EXPECT_TRUE(sh::sent(1054, cs[i].msg)) << "case " << i;
        EXPECT_EQ(sh::lastmsg(), m(cs[i].msg)) << "case " << i;
        EXPECT_EQ(mi.severity, 4) << "case " << i;
        EXPECT_TRUE(sh::out_tables().empty()) << "case " << i;
    }
}

// 131: Uno standard errors switched off by the host are dropped with a warning.
TEST_F(Conc, Message131)
{
    load({{1, 0, 1}, {2, 1, 1}, {3, 1, 2}}, {{1, 2, 3}}, {"x"});
    req.conctype = CONC_UNO;
    req.seed = 7;
    req.tlimit = 2.5;
    mi.nounose = 1;
    zconc(&mi, &req);
    EXPECT_TRUE(sh::sent(1054, 131));
    EXPECT_EQ(mi.severity, 4);
}

// The no-output byte writes nothing; the no-tables byte suppresses the table.
TEST_F(Conc, NoOutputAndNoTables)
{
    loadref("fixture10.csv", {"x"});
    mi.nooutput = 1;
    ASSERT_EQ(zconc(&mi, &req), 0);
    EXPECT_TRUE(sh::out_calltext().empty());
    mi.nooutput = 0;
    mi.notables = 1;
    ASSERT_EQ(zconc(&mi, &req), 0);
    EXPECT_TRUE(sh::out_calltext().empty());
}

// The procedure's note and second title go with the request's table and
// are cleared when it ends; the request's pool and state are given back.
TEST_F(Conc, NoteTitleAndRelease)
{
    loadref("fixture10.csv", {"x"});
    proc.note = rqstrnew("A note", 6);
    proc.title2 = rqstrnew("Second", 6);
    size_t before = sh::live_blocks(sh::host().defpool);
    ASSERT_EQ(zconc(&mi, &req), 0);
    EXPECT_EQ(sh::live_blocks(sh::host().defpool), before);
    EXPECT_EQ(ec->out->note, nullptr);
    EXPECT_EQ(ec->out->title2, nullptr);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].note, "A note");
    EXPECT_EQ(tabs[0].title2, "Second");
}

// The ConcState allocation fails: 505/72 and result 1; the request pool
// cannot be opened: 505/72 and result 3.
TEST_F(Conc, AllocationFailures)
{
    loadref("fixture10.csv", {"x"});
    sh::host().failnth = sh::alloc_count() + 1;
    EXPECT_EQ(zconc(&mi, &req), 1);
    EXPECT_EQ(sh::lastmsg(), sh::msgf(505, 72));
    sh::host().failnth = 0;
    sh::host().failsvc.insert("rqpoolopen");
    EXPECT_EQ(zconc(&mi, &req), 3);
    EXPECT_EQ(sh::lastmsg(), sh::msgf(505, 72));
    sh::host().failsvc.clear();
    EXPECT_TRUE(sh::out_tables().empty());
    // Every later allocation of the request: result 3, never a table with a
    // half-filled row, and nothing left in the default allocator.
    int nfail = 0, nmissse = 0;
    kv::Fault f;
    f.first = 2;
    f.failrc = {0, 3};
    f.reset = [&] {
        sh::out_reset();
        mi.ectx->out->parent = sh::out_parent();
    };
    f.run = [&] { return zconc(&mi, &req); };
    f.check = [&](int rc, long) {
        if (rc == 3) {
            EXPECT_TRUE(sh::out_tables().empty());
            ++nfail;
            return;
        }
        auto tabs = sh::out_tables();
        ASSERT_EQ(tabs.size(), 1u);
        EXPECT_EQ(tabs[0].rows[0][2].d, 38);
        if (std::isnan(tabs[0].rows[0][1].d)) ++nmissse;  // a failure inside the standard error
    };
    EXPECT_GT(kv::faultloop(f), 2);
    EXPECT_GT(nfail, 0);
    EXPECT_GT(nmissse, 0);
}

// A column without levels: the pair counter answers 1 with 505/72, and the
// standard error is missing.
TEST_F(Conc, ColumnWithoutLevels)
{
    loadref("fixture10.csv", {"x"});
    ConcState cs{};
    cs.lay = ec->lay;
    cs.nsrc = 1;
    int32_t none = 0;
    cs.lay.nlevels = &none;
    ASSERT_EQ(rqpoolopen(&cs.pool, 0, 1024, POOLF_REQ, nullptr), 0);
    double pc[CONC_NPC];
    EXPECT_EQ(zconcpr(&cs, 0, pc), 1);
    EXPECT_EQ(sh::lastmsg(), sh::msgf(505, 72));
    EXPECT_TRUE(std::isnan(zconcse(&cs, 0)));
    EXPECT_EQ(zconcpr(&cs, 1, pc), 1);  // no such column
    rqpooldel(cs.pool);
}

// ------------------------------------------------------------------ tables from hand-made rows

struct Tab : Conc {
    ConcState cs{};
    std::vector<ConcRow> rows;
    PredSource stored{}, mainsrc{};
    ModelDesign maindesign{};
    DesignCtx maindctx{};
    void make(int32_t mcol)
    {
        ASSERT_EQ(zevalctx(&mi), 0);
        names.clear();
        const char *nm[] = {"score", "Model", "work.fit1"};
        for (int32_t i = 0; i < mcol; ++i) names.push_back(nm[i % 3]);
        sd.assign(mcol, SourceDesc{});
        for (int32_t i = 0; i < mcol; ++i) {
            sd[i].name = names[i].c_str();
            sd[i].namelen = int16_t(names[i].size());
        }
        ec->nsrc = mcol;
        ec->srcdesc = sd.data();
        ec->labelmax = 9;
        cs.nsrc = mcol;
        cs.nrep = 50;
        stored.stored = 1;
        mainsrc.main = 1;
        maindesign.ncols = 2;  // a design of its own: the model gets influence rows
        maindctx.design = &maindesign;
        mainsrc.dctx = &maindctx;
    }
};

// The "ConcordanceDiff" table of three columns: rows (0,1), (0,2), (1,2), the
// exact call sequence, and the ChiSq rules: a difference of 0 gives ChiSq 0
// and ProbChiSq 1; a standard error of 1e-200 gives 9999.9; a missing one
// leaves both missing; else (d / se)^2 with the upper chi-square tail,
// erfc(sqrt(ChiSq / 2)) for one degree of freedom.
TEST_F(Tab, DiffTableAndChiSqRules)
{
    make(3);
    cs.unose = 1;
    rows.assign(6, ConcRow{});
    const double diff[3] = {0.0, 0.02, -0.05}, se[3] = {0.1, 1e-200, std::bit_cast<double>(MISS)};
    for (int k = 0; k < 3; ++k) {
        rows[k].pair = 1;
        rows[k].diff = diff[k];
        rows[k].se = se[k];
    }
    rows[0].col1 = 0, rows[0].col2 = 1;
    rows[1].col1 = 0, rows[1].col2 = 2;
    rows[2].col1 = 1, rows[2].col2 = 2;
    cs.pairrows = rows.data();
    zconcdifftab(&mi, &cs);
    const Lines want = {
        "create P1 {kind t:qxr, subkind t:data, newobj o:out, minus1 i:-1, name s:ConcordanceDiff, label s:" + m(139) + "}",
        "setattr T1 {attrname s:Title, value s:" + m(139) + "}",
        "setattr T1 {attrname s:FirstSpace, value i:1}",
        "set T1 {tablabel s:" + m(182) + "}",
        "column T1 {celltype i:5, cell cell, label s:" + m(182) + ", name s:Estimate}",
        "column T1 {celltype i:5, cell cell, label s:" + m(165) + ", name s:StdErr}",
        "column T1 {celltype i:5, cell cell, label s:" + m(173) + ", name s:ChiSq}",
        "column T1 {celltype i:5, cell cell, label s:" + m(174) + ", name s:ProbChiSq}",
        "column T1 {celltype i:6, charwidth i:9, cell cell, label s:" + m(175) + ", name s:Source}",
        "column T1 {celltype i:6, charwidth i:9, cell cell, label s:" + m(179) + ", name s:Source2}",
        "colend T1",
        "template P1 {pos o:out, pos o:T1, tmplcol s:Stat.VELTA.Concordance}",
        "row T1",
        "row T1",
        "row T1",
        "close T1",
        "publish P1 {pos o:M1}",
    };
    EXPECT_EQ(sh::out_calltext(), want);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    const auto &t = tabs[0];
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0][2].d, 0.0);
    EXPECT_EQ(t.rows[0][3].d, 1.0);
    EXPECT_EQ(t.rows[1][2].d, 9999.9);
    EXPECT_NEAR(t.rows[1][3].d, std::erfc(std::sqrt(9999.9 / 2)), 1e-300);
    EXPECT_TRUE(std::isnan(t.rows[2][2].d));
    EXPECT_TRUE(std::isnan(t.rows[2][3].d));
    const char *src1[3] = {"score", "score", "Model"}, *src2[3] = {"Model", "work.fit1", "work.fit1"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(t.rows[k][0].d, diff[k]) << "row " << k;
        EXPECT_EQ(t.rows[k][4].s, src1[k]) << "row " << k;
        EXPECT_EQ(t.rows[k][5].s, src2[k]) << "row " << k;
    }
    // A plain case: d = 0.03, se = 0.02 gives ChiSq 2.25.
    double x = zconcchisq(0.03, 0.02);
    EXPECT_NEAR(x, 2.25, 1e-15);
    EXPECT_TRUE(std::isnan(zconcchisq(std::bit_cast<double>(MISS), 0.1)));
}

// Without standard errors the differences table has only the estimate and the
// two sources.
TEST_F(Tab, DiffTableWithoutStandardErrors)
{
    make(2);
    rows.assign(3, ConcRow{});
    rows[0].pair = 1, rows[0].diff = 0.125, rows[0].col1 = 0, rows[0].col2 = 1;
    cs.pairrows = rows.data();
    zconcdifftab(&mi, &cs);
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0].cols.size(), 3u);
    EXPECT_EQ(tabs[0].cols[0].name, "Estimate");
    EXPECT_EQ(tabs[0].cols[1].name, "Source");
    EXPECT_EQ(tabs[0].cols[2].name, "Source2");
    EXPECT_EQ(tabs[0].rows[0][0].d, 0.125);
}

// Uno's "Concordance" table with standard errors: the note with the
// replicate count, no pair counts, and after it one message 103 for the
// data-variable column and one 104 for the stored model (none for the
// fitted model), also when the no-tables byte suppresses the table.
TEST_F(Tab, UnoTableAndMessages103And104)
{
    make(3);
    cs.unose = 1;
    rows.assign(3, ConcRow{});
    for (int i = 0; i < 3; ++i) rows[i].est = 0.6 + 0.1 * i, rows[i].se = 0.01 * (i + 1), rows[i].col1 = i;
    rows[1].src1 = &mainsrc;
    rows[2].src1 = &stored;
    cs.srcrows = rows.data();
    for (int nt = 0; nt < 2; ++nt) {
        sh::reset();
        sh::out_reset();
        ec->out->parent = sh::out_parent();
        mi.notables = uint8_t(nt);
        zconctab(&mi, &cs, 1);
        auto tabs = sh::out_tables();
        if (nt == 0) {
            ASSERT_EQ(tabs.size(), 1u);
            EXPECT_EQ(tabs[0].title, m(137));
            EXPECT_EQ(tabs[0].note, sh::msgf(1054, 138, 50));
            ASSERT_EQ(tabs[0].cols.size(), 3u);
            EXPECT_EQ(tabs[0].cols[1].name, "StdErr");
            EXPECT_EQ(tabs[0].rows[2][2].s, "work.fit1");
        } else {
            EXPECT_TRUE(tabs.empty());
        }
        auto &msgs = sh::host().msgs;
        ASSERT_EQ(msgs.size(), 2u) << "notables " << nt;
        EXPECT_EQ(msgs[0].id, 103);
        EXPECT_EQ(msgs[0].text, sh::msgf(1054, 103, 5, "score"));
        EXPECT_EQ(msgs[1].id, 104);
        EXPECT_EQ(msgs[1].text, sh::msgf(1054, 104, 9, "work.fit1"));
    }
    // A model source without influence rows (a TORVEXA covariate subset, a
    // generalized-gamma model) takes its predictor as given: 103 names it.
    for (int kind = 0; kind < 2; ++kind) {
        sh::reset();
        mainsrc.type = SRC_TORVEXA;
        mainsrc.subset = kind == 0 ? 1 : 0;
        fit.dist = kind == 0 ? 0 : DIST_GAMMA;
        zconctab(&mi, &cs, 1);
        auto &msgs = sh::host().msgs;
        ASSERT_EQ(msgs.size(), 3u) << "kind " << kind;
        EXPECT_EQ(msgs[1].id, 103);
        EXPECT_EQ(msgs[1].text, sh::msgf(1054, 103, 5, "Model"));
    }
    mainsrc.type = 0;
    mainsrc.subset = 0;
    fit.dist = 0;
}

}  // namespace
