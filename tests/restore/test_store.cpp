// Stored models end to end on the loaded module: the lung model stored by
// one job and scored by another (the stored source's Concordance row equals
// the reference, as the fitted one does); the open's edge cases; the
// restored records against the fitted ones.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "abi/rqstore.h"
#include "host/data/shdata.h"
#include "host/kernel/shitem.h"
#include "host/kernel/shload.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "tests/kvjob.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kv::lungdir;

using kv::OutGuard;

// Runs a job given as JSON (relative paths from examples/lung); the
// "Concordance" rows' sources beside them.
struct Ran : kv::Ran {
    std::vector<std::string> sources;
};
Ran runjob(const json &j)
{
    Ran r;
    static_cast<kv::Ran &>(r) = kv::runjob(j, lungdir());
    for (const auto &row : r.rows) r.sources.push_back(row.back().s);
    return r;
}

std::map<std::string, std::string> reference(const std::string &pred)
{
    std::ifstream in(std::string(KV_REFDIR) + "/expected_harrell.csv");
    std::string line;
    std::vector<std::string> names;
    for (int k = 0; std::getline(in, line); ++k) {
        std::stringstream ss(line);
        std::string c;
        std::vector<std::string> f;
        while (std::getline(ss, c, ',')) f.push_back(c);
        if (k == 0) { names = f; continue; }
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < f.size() && i < names.size(); ++i) row[names[i]] = f[i];
        if (row["dataset"] == "lung" && row["predictor"] == pred) return row;
    }
    return {};
}

class Stored : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        lib_ = kv::freshdir("stores");
    }
    // The lung model stored as fits.lungfit in lib_.
    void store()
    {
        json s = kv::lungjob("lung-store.json");
        s["libraries"] = {{"fits", lib_.string()}};
        s.erase("output");
        Ran r = runjob(s);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_TRUE(fs::exists(lib_ / "lungfit.kvstore"));
    }
    json scorejob(const std::string &store)
    {
        json j = kv::lungjob("lung-score.json");
        j["libraries"] = {{"fits", lib_.string()}};
        j["roc"][0]["store"] = store;
        j.erase("output");
        return j;
    }
    fs::path lib_;
    OutGuard guard_;
};

TEST_F(Stored, TheLungModelStoredThenScoredEqualsTheReference)
{
    store();
    Ran r = runjob(scorejob("fits.lungfit"));
    ASSERT_EQ(r.rc, 0) << r.text;
    ASSERT_EQ(r.rows.size(), 2u) << r.text;
    EXPECT_EQ(r.sources[0], "Stored Cox model");
    EXPECT_EQ(r.sources[1], "Cox model");
    auto e = reference("lp_efron");
    ASSERT_FALSE(e.empty());
    for (const auto &row : r.rows) {
        double C = std::stod(e["C"]), se = std::stod(e["se_ustat"]);
        EXPECT_NEAR(row[0].d, C, 1e-12 * C) << row.back().s;
        EXPECT_NEAR(row[1].d, se, 1e-10 * se) << row.back().s;
        EXPECT_EQ(row[2].d, std::stod(e["concordant"]));
        EXPECT_EQ(row[3].d, std::stod(e["discordant"]));
        EXPECT_EQ(row[4].d, std::stod(e["tied_x"]));
        EXPECT_EQ(row[5].d, std::stod(e["tied_time"]));
    }
    for (int k = 0; k < 6; ++k) EXPECT_EQ(r.rows[0][size_t(k)].d, r.rows[1][size_t(k)].d) << k;  // bit for bit
    EXPECT_EQ(sh::store_openhandles(), 0);
}

// The open's edge cases: each row a store name, the messages it gives (in
// order, among the set-1054 messages of 300 and up), the step codes, and
// whether the stored source is scored.
TEST_F(Stored, OpenEdgeCases)
{
    store();
    fs::copy_file(lib_ / "lungfit.kvstore", lib_ / "profiles.kvstore");
    fs::copy_file(lib_ / "lungfit.kvstore", lib_ / "profile.kvstore");
    struct Case {
        const char *store;
        std::vector<int> msgs;
        std::vector<int> steps;
        size_t rows;
    } cases[] = {
        {"fits.lungfit", {}, {}, 2},
        {"FITS.LUNGFIT", {}, {}, 2},        // names reach the host unchanged; its libraries ignore case
        {"fits.nothere", {312, 302}, {}, 1},
        {"fits.PROFILE", {382}, {3000}, 0},  // reserved: the step code ends the step after onstmts
        {"fits.PROFILES", {}, {}, 2},
        {"fits.profile", {}, {}, 2},
    };
    for (const Case &c : cases) {
        Ran r = runjob(scorejob(c.store));
        std::vector<int> got;
        for (const sh::Msg &m : sh::host().msgs)
            if (m.set == MSGSET_OWN && m.id >= 300) got.push_back(m.id);
        EXPECT_EQ(got, c.msgs) << c.store;
        EXPECT_EQ(sh::host().steprc, c.steps) << c.store;
        EXPECT_EQ(r.rows.size(), c.rows) << c.store << "\n" << r.text;
        EXPECT_EQ(sh::store_openhandles(), 0) << c.store;
    }
}

// The damaged-store rows of the lung model are in the one table of
// tests/restore/test_schema.cpp.

// The restored records equal the fitted ones field by field, and the
// stored source is scored with exactly the fitted estimates.
TEST_F(Stored, RestoredRecordsEqualTheFittedOnes)
{
    store();
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(kv::prepjob(scorejob("fits.lungfit"), lungdir(), &d, &err)) << err;
    ModInstance &mi = d.mi();
    ASSERT_EQ(mi.methods->onstmts(&mi, d.run->first()), 0);
    const PredSource *ps = nullptr;
    for (const PredSource *p = mi.srchead; p; p = p->next)
        if (p->stored) ps = p;
    ASSERT_NE(ps, nullptr);
    ASSERT_NE(ps->dctx, nullptr);
    const ModelDesign &got = *ps->dctx->design, &fit = d.fd.md;
    EXPECT_EQ(ps->type, 1);  // "PROC VELTA"
    EXPECT_EQ(got.ncols, fit.ncols);
    EXPECT_EQ(got.neff, fit.neff);
    EXPECT_EQ(got.nquant, fit.nquant);
    EXPECT_EQ(got.nclass, fit.nclass);
    EXPECT_EQ(got.flags, fit.flags);
    EXPECT_EQ(got.flags2, fit.flags2);
    EXPECT_EQ(got.deforder, fit.deforder);
    EXPECT_EQ(got.defref, fit.defref);
    EXPECT_EQ(got.namelimit, fit.namelimit);
    for (int k = 0; k < fit.neff && k < got.neff; ++k) {
        const GlmEffect &a = got.effects[k], &b = fit.effects[k];
        EXPECT_STREQ(a.name, b.name) << k;
        EXPECT_STREQ(a.basename, b.basename) << k;
        EXPECT_EQ(a.firstcol, b.firstcol) << k;
        EXPECT_EQ(a.effcols, b.effcols) << k;
        EXPECT_EQ(a.basecols, b.basecols) << k;
        ASSERT_EQ(a.ncont, b.ncont) << k;
        for (int m = 0; m < a.ncont; ++m) EXPECT_EQ(a.contm[m], b.contm[m]) << k;
        EXPECT_EQ(a.nclassm, b.nclassm) << k;
        EXPECT_EQ(a.design, &got);
    }
    for (int q = 0; q < fit.nquant && q < got.nquant; ++q) {
        const QuantVar &a = got.quantvars[q], &b = fit.quantvars[q];
        EXPECT_EQ(a.centre, b.centre) << q;
        EXPECT_EQ(a.halfrange, b.halfrange) << q;
        ASSERT_NE(a.desc, nullptr);
        // bound to the scoring handle's own descriptor: an open of the data
        // of its own, not the fitted design's
        EXPECT_EQ(a.desc, sh::handle_var(mi.fit->scoreds, b.desc->varnum)) << q;
        EXPECT_NE(a.desc, b.desc) << q;
        EXPECT_EQ(sh::dataset_of(mi.fit->scoreds), d.run->ds) << q;
    }
    ASSERT_NE(got.colnames, nullptr);
    const char *names[] = {"age", "sex", "ph_ecog"};
    for (int c = 0; c < 3; ++c) EXPECT_STREQ(got.colnames[c], names[c]);
    ASSERT_EQ(ps->dctx->nresp, 2);
    EXPECT_EQ(std::string(ps->dctx->resp[0].desc->name), "time");
    EXPECT_EQ(std::string(ps->dctx->resp[1].desc->name), "status");
    // The estimates and covariance ongetitem hands over, bit for bit.
    mi.methods->onpassbeg(&mi);
    ParmRequest r{};
    r.mode = PRQMODE_READ;
    r.kind = HOLDKIND_COV;
    mi.curstore = ps->store;
    mi.curdctx = ps->dctx;
    mi.curmodel = ps->model;
    ASSERT_EQ(mi.methods->ongetitem(&mi, &r), 0);
    ASSERT_NE(mi.fit->covh, nullptr);
    ASSERT_EQ(mi.fit->covh->count, 6);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(mi.fit->covh->data[k], d.dj.cov[size_t(k)]) << k;
    ParmRequest e{};
    e.mode = PRQMODE_READ;
    e.kind = HOLDKIND_EST;
    e.count = 2;  // fewer than the design has columns: refused
    EXPECT_EQ(mi.methods->ongetitem(&mi, &e), 2);
    e.count = 3;
    e.data = nullptr;
    ASSERT_EQ(mi.methods->ongetitem(&mi, &e), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mi.fit->esth->data[k], d.dj.est[size_t(k)]) << k;
    ParmRequest q{};
    q.mode = PRQMODE_QUERY;
    EXPECT_EQ(mi.methods->ongetitem(&mi, &q), 1);
    mi.methods->onreset(&mi);
    mi.methods->onterm(&mi);
    EXPECT_EQ(sh::store_openhandles(), 0);
}

// Every allocation of the restore failing in turn: onstmts answers 1 or
// passes the source over (10), nothing of the default allocator is left
// and no entry stays open.
TEST_F(Stored, AllocationFailuresOfTheRestore)
{
    store();
    const std::string job = scorejob("fits.lungfit").dump();
    kv::Fault f;
    f.failrc = {0, 1, 10};
    f.run = [&] {
        long start = sh::alloc_count();
        long keep = sh::host().failnth;
        sh::host().failnth = 0;  // the job, its data and the fitted design are made first
        sh::Drive d;
        std::string err;
        if (!sh::drive_parse(job, lungdir(), &d, &err)) return -1;
        if (sh::drive_prepare(&d, kv::module()->desc->handler) != 0 || !d.mi().methods) return -1;
        if (keep) sh::host().failnth = keep + (sh::alloc_count() - start);  // count from onstmts on
        int rc = d.mi().methods->onstmts(&d.mi(), d.run->first());
        d.mi().methods->onterm(&d.mi());
        return rc;
    };
    // The stand-in's job and fitted design keep some default-allocator
    // blocks of their own (as many with no failure): the restore adds none.
    size_t before = 0, baseline = 0;
    f.reset = [&] {
        sh::reset();
        sh::out_reset();
        before = sh::live_blocks(sh::host().defpool);
    };
    f.reset();
    f.run();
    baseline = sh::live_blocks(sh::host().defpool) - before;
    f.leaks = false;
    f.check = [&](int, long) {
        EXPECT_EQ(sh::store_openhandles(), 0);
        EXPECT_LE(sh::live_blocks(sh::host().defpool) - before, baseline) << "default-allocator blocks left";
    };
    EXPECT_GT(kv::faultloop(f), 50);  // the restore takes more allocations than that
}

}  // namespace
