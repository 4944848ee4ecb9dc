// Stored models with BY groups: a store of the lung model laid out in
// "By.%d" groups, scored by data without BY variables (1054/372: the stored
// groups are taken in order from group 1, in either mode), and a CLASS
// variable of other levels in each BY group; the damaged BY stores are rows
// of the one table of tests/restore/test_schema.cpp.
#include <gtest/gtest.h>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "abi/rqmodule.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "abi/rqstore.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "host/kernel/shtitle.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "restore/zby.h"
#include "tests/kvjob.h"
#include "tests/kvstores.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kv::lungdir;
using kv::lungjob;

// A run, with the set-1054 messages of 300 and up it gave, in order.
struct Scored : kv::Ran {
    std::vector<int> msgs;
};

// Runs a job; bymatch: the instance's BY-matching mode byte.
Scored score(const json &j, bool bymatch)
{
    Scored r;
    static_cast<kv::Ran &>(r) = kv::runjob(j, lungdir(), [&](sh::Drive &d) { d.mi().bymatch = bymatch ? 1 : 0; });
    for (const sh::Msg &m : sh::host().msgs)
        if (m.set == MSGSET_OWN && m.id >= 300) r.msgs.push_back(m.id);
    return r;
}

using kvs::bystore;
using kvs::classcsv;
using kvs::text;
using kvs::withk;

class ByStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        lib_ = kv::freshdir("bystores");
        good_ = kv::lungstore(lib_);
        ASSERT_FALSE(good_.empty());
    }
    void TearDown() override { kv::outclear(); }
    void put(const std::string &member, const std::string &bytes)
    {
        std::ofstream(lib_ / (member + ".kvstore"), std::ios::binary | std::ios::trunc) << bytes;
    }
    json scorejob(const std::string &store)
    {
        json j = lungjob("lung-score.json");
        j["libraries"] = {{"fits", lib_.string()}};
        j["roc"][0]["store"] = store;
        j.erase("output");
        return j;
    }
    fs::path lib_;
    std::string good_;
};

// Data without BY variables: message 372, and stored group 1 scores the
// data in either mode; its estimates are the fitted ones, so its row equals
// the fitted model's bit for bit, while groups 2 and 3 (other estimates)
// are not used.
TEST_F(ByStore, DataWithoutByVariablesScoresGroupOne)
{
    put("by3", bystore(good_, {{1.0, ""}, {-1.0, ""}, {2.0, ""}}));
    for (bool match : {false, true}) {
        Scored r = score(scorejob("fits.by3"), match);
        ASSERT_EQ(r.rc, 0) << r.text;
        EXPECT_EQ(r.msgs, std::vector<int>{372}) << match;
        ASSERT_EQ(r.rows.size(), 2u) << r.text;
        for (int k = 0; k < 6; ++k) EXPECT_EQ(r.rows[0][size_t(k)].d, r.rows[1][size_t(k)].d) << k;
        EXPECT_EQ(sh::store_openhandles(), 0);
    }
    // Group 1 with negated estimates: the stored row is the mirror of the fitted one.
    put("neg", bystore(good_, {{-1.0, ""}, {1.0, ""}}));
    Scored r = score(scorejob("fits.neg"), false);
    ASSERT_EQ(r.rows.size(), 2u) << r.text;
    EXPECT_EQ(r.rows[0][2].d, r.rows[1][3].d);  // concordant and discordant pairs swap
    EXPECT_EQ(r.rows[0][3].d, r.rows[1][2].d);
}

// The BY-line title of a line size of 20: each row the stored BY line's
// length and the title line expected, worked out by hand (dashes, a blank,
// the text, a blank, dashes; a text of LS characters or more is cut to LS - 1).
TEST(ByLine, TitleLinesOfEveryLength)
{
    const std::string t30 = "abcdefghijklmnopqrstuvwxyz0123";
    struct Case {
        int len;
        const char *want;
    } cases[] = {
        {0, "---------  ---------"},
        {2, "-------- ab --------"},
        {16, "- abcdefghijklmnop -"},   // LS - 4: one dash each side
        {18, " abcdefghijklmnopqr "},   // LS - 2: no dash
        {19, "abcdefghijklmnopqrs "},   // LS - 1: from the first column, one blank after
        {20, "abcdefghijklmnopqrs "},   // LS: cut to LS - 1
        {30, "abcdefghijklmnopqrs "},   // LS + 10
    };
    for (const Case &c : cases) {
        char line[21] = {};
        zbyline(line, 20, t30.data(), c.len);
        EXPECT_EQ(std::string(line, 20), c.want) << c.len;
    }
    // The title line that carries it: 2 without titles, n + 2 up to 8, then 9.
    int lines[][2] = {{0, 2}, {1, 3}, {5, 7}, {8, 10}, {9, 9}, {10, 9}};
    for (auto &l : lines) EXPECT_EQ(zbytitleline(l[0]), l[1]) << l[0];
}

// ------------------------------------------------------------------ round trip with a CLASS variable
// Three BY groups of grp with different levels of the CLASS variable c
// (tests/kvstores.h classcsv), each fitted on its own rows.

// What a group's fitted (or restored) design holds.
struct GroupDesign {
    int ncols = 0;
    std::vector<std::string> levels;  // of c, in level order
    std::vector<std::string> colnames;
    std::vector<double> est;
};

GroupDesign designof(const ModelDesign &md, const double *est)
{
    GroupDesign g;
    g.ncols = md.ncols;
    for (int k = 0; k < md.nclass; ++k)
        for (int l = 0; l < md.classvars[k].nclasses; ++l)
            g.levels.push_back(std::string(md.classvars[k].levtexts[l], size_t(md.classvars[k].dispw)));
    for (int c = 0; c < md.ncols && md.colnames; ++c) g.colnames.push_back(md.colnames[c] ? md.colnames[c] : "");
    for (int c = 0; est && c < md.ncols; ++c) g.est.push_back(est[c]);
    return g;
}

struct ByRun {
    std::vector<GroupDesign> fitted, restored;   // per pass
    std::vector<std::vector<sh::OutVal>> stored, main;  // Concordance rows per pass
    std::vector<std::vector<int>> msgs;          // set-1054 messages 212 and of 300 and up, per pass (from its onpassbeg)
    std::vector<bool> excluded;
    std::vector<size_t> poolablocks;             // live blocks of the instance's pool A after each pass
};

// Runs a job pass by pass in the driver's method order, keeping per pass the
// fitted design and estimates, the stored source's restored ones and both
// Concordance rows.
ByRun runby(const json &j, const std::string &dir)
{
    ByRun r;
    sh::Drive d;
    std::string err;
    bool ready = kv::prepjob(j, dir, &d, &err);
    EXPECT_TRUE(ready) << err;
    if (!ready) return r;
    ModInstance &mi = d.mi();
    const ModMethods *m = mi.methods;
    m->onpassbeg(&mi);
    EXPECT_EQ(m->onstmts(&mi, d.run->first()), 0);
    for (size_t g = 0; g < d.groups.size(); ++g) {
        size_t before = sh::host().msgs.size();
        if (g > 0) {
            EXPECT_TRUE(sh::drive_group(&d, int(g), false, &err)) << err;
            m->onpassbeg(&mi);
        }
        size_t tabs = sh::out_tables().size();
        m->onputitem(&mi, HOLDKIND_EST, d.dj.est.data(), HOLDMODE_COPY);
        m->onputitem(&mi, HOLDKIND_COV, d.dj.cov.data(), HOLDMODE_COPY);
        mi.fit->est = d.dj.est.data();
        mi.fit->cov = d.dj.cov.data();
        EXPECT_EQ(m->onrun(&mi, 0), 0);
        r.fitted.push_back(designof(d.fd.md, d.dj.est.data()));
        const PredSource *ps = nullptr;
        for (const PredSource *p = mi.srchead; p; p = p->next)
            if (p->stored) ps = p;
        r.excluded.push_back(!ps || ps->excluded);
        r.restored.push_back(ps && !ps->excluded ? designof(*ps->dctx->design, ps->esth ? ps->esth->data : nullptr)
                                                 : GroupDesign{});
        std::vector<int> ms;
        for (size_t k = before; k < sh::host().msgs.size(); ++k)
            if (sh::host().msgs[k].set == MSGSET_OWN && (sh::host().msgs[k].id >= 300 || sh::host().msgs[k].id == 212))
                ms.push_back(sh::host().msgs[k].id);
        r.msgs.push_back(ms);
        r.poolablocks.push_back(sh::live_blocks(sh::pool_of(mi.poola)));
        auto t = sh::out_tables();
        r.stored.emplace_back();
        r.main.emplace_back();
        for (size_t k = tabs; k < t.size(); ++k)
            if (t[k].name == "Concordance")
                for (const auto &row : t[k].rows) (row.back().s == "Cox model" ? r.main.back() : r.stored.back()) = row;
        m->onreset(&mi);
    }
    m->onterm(&mi);
    return r;
}

// The BY line in the titles above each Concordance table ("grp=..."), "-"
// where there is none, joined by blanks.
std::string bylines()
{
    std::string out;
    for (const auto &t : sh::out_tables()) {
        if (t.name != "Concordance") continue;
        size_t at = t.titles.find("grp=");
        if (!out.empty()) out += ' ';
        if (at == std::string::npos) out += '-';
        else out.append(t.titles, at, t.titles.find(' ', at) - at);
    }
    return out;
}

class ByClass : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        dir_ = kv::freshdir("byclass");
        std::ofstream(dir_ / "all.csv") << classcsv({1, 2, 3});
        std::ofstream(dir_ / "rev.csv") << classcsv({3, 2, 1});
        std::ofstream(dir_ / "sub.csv") << classcsv({3, 1});
        std::ofstream(dir_ / "four.csv") << classcsv({1, 2, 3, 4});
        std::ofstream(dir_ / "allk.csv") << withk(classcsv({1, 2, 3}));
        std::string f = withk(classcsv({1, 2, 3}));
        f.replace(f.find("grp"), 3, "grp:3.0");  // grp with a format of its own
        std::ofstream(dir_ / "allkf.csv") << f;
        json s = job("all.csv", false);
        s["roc"] = json::array({{{"var", "x"}, {"label", "x"}}});
        fit_ = runby(s, dir_.string()).fitted;
        s["store"] = "fits.cls";
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(kv::prepjob(s, dir_.string(), &d, &err)) << err;
        ASSERT_EQ(sh::drive_run(&d), 0) << d.storeerr;
        ASSERT_EQ(fit_.size(), 3u);
        // The groups differ in levels, columns and estimates.
        EXPECT_EQ(fit_[0].levels.size(), 2u);
        EXPECT_EQ(fit_[1].levels.size(), 3u);
        EXPECT_EQ(fit_[2].levels.size(), 3u);
        EXPECT_NE(fit_[1].levels, fit_[2].levels);
        EXPECT_EQ(fit_[0].ncols, 2);
        EXPECT_EQ(fit_[1].ncols, 3);
        EXPECT_NE(fit_[1].est, fit_[2].est);
        ASSERT_TRUE(fs::exists(dir_ / "cls.kvstore"));
    }
    void TearDown() override { kv::outclear(); }
    json job(const std::string &data, bool descending) { return kvs::classjob(dir_, data, descending); }
    fs::path dir_;
    std::vector<GroupDesign> fit_;  // the stored groups' fitted designs, grp 1, 2, 3
};

void expect_same(const GroupDesign &a, const GroupDesign &b, const std::string &what)
{
    EXPECT_EQ(a.ncols, b.ncols) << what;
    EXPECT_EQ(a.levels, b.levels) << what;
    EXPECT_EQ(a.colnames, b.colnames) << what;
    EXPECT_EQ(a.est, b.est) << what;  // bit for bit
}

// Matching mode: every scoring group, in data order, reversed or a subset,
// takes the stored group of its grp value: its levels, columns and
// estimates are that group's fitted ones, and its Concordance row equals the
// fitted model's on the same rows.
TEST_F(ByClass, MatchedGroupsEqualTheirFittedOnes)
{
    struct Case {
        const char *data;
        bool descending;
        std::vector<int> grps;
    } cases[] = {{"all.csv", false, {1, 2, 3}}, {"rev.csv", true, {3, 2, 1}}, {"sub.csv", true, {3, 1}}};
    for (const Case &c : cases) {
        ByRun r = runby(job(c.data, c.descending), dir_.string());
        ASSERT_EQ(r.restored.size(), c.grps.size()) << c.data;
        for (size_t k = 0; k < c.grps.size(); ++k) {
            std::string what = std::string(c.data) + " pass " + std::to_string(k + 1);
            ASSERT_FALSE(r.excluded[k]) << what;
            EXPECT_EQ(r.msgs[k], std::vector<int>{}) << what;
            expect_same(r.restored[k], fit_[size_t(c.grps[k] - 1)], what);
            expect_same(r.fitted[k], fit_[size_t(c.grps[k] - 1)], what + " (the scoring fit)");
            ASSERT_EQ(r.stored[k].size(), r.main[k].size()) << what;
            for (size_t v = 0; v + 1 < r.stored[k].size(); ++v) EXPECT_EQ(r.stored[k][v].d, r.main[k][v].d) << what << " col " << v;
        }
        // A group's load gives back what the load before it took.
        if (c.grps.size() == 3) {
            EXPECT_EQ(r.poolablocks[2], r.poolablocks[1]) << c.data;
        }
    }
    EXPECT_EQ(sh::store_openhandles(), 0);
}

// Positional mode: scoring group k takes stored group k whatever its BY
// values; past the last stored group the source is excluded (313, 212).
TEST_F(ByClass, PositionalGroupsTakeTheStoredOnesInOrder)
{
    for (const char *data : {"all.csv", "rev.csv"}) {
        json j = job(data, std::string(data) == "rev.csv");
        j["by_match"] = false;
        ByRun r = runby(j, dir_.string());
        ASSERT_EQ(r.restored.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            ASSERT_FALSE(r.excluded[k]) << data << " " << k;
            expect_same(r.restored[k], fit_[k], std::string(data) + " pass " + std::to_string(k + 1));
        }
    }
    // Four scoring groups, three stored: positionally the fourth is past the
    // last stored group (313, then 212); matched, grp 4 is not stored (322).
    for (bool match : {false, true}) {
        json j = job("four.csv", false);
        j["by_match"] = match;
        ByRun r = runby(j, dir_.string());
        ASSERT_EQ(r.restored.size(), 4u);
        for (size_t k = 0; k < 3; ++k) EXPECT_FALSE(r.excluded[k]) << match << " " << k;
        EXPECT_TRUE(r.excluded[3]) << match;
        EXPECT_EQ(r.msgs[3], (std::vector<int>{match ? 322 : 313, 212})) << match;
        EXPECT_EQ(bylines(), "grp=1 grp=2 grp=3 grp=4") << match;  // grp 4's own line, not grp 3's
    }
    EXPECT_EQ(sh::store_openhandles(), 0);
}

// A store without BY variables scoring data by grp (375): its one model
// scores every group; the messages of set 1054 (300 and up) and 212 by pass.
// Positional mode with a group lacking "Model": that scoring group is
// passed over, the next takes the next stored group.
TEST_F(ByClass, OneModelForEveryGroupAndAGroupWithoutModel)
{
    json one = job("all.csv", false);
    one.erase("by");
    one["roc"] = json::array({{{"var", "x"}, {"label", "x"}}});
    one["store"] = "fits.one";
    {
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(kv::prepjob(one, dir_.string(), &d, &err)) << err;
        ASSERT_EQ(sh::drive_run(&d), 0) << d.storeerr;
    }
    json j = job("all.csv", false);
    j["roc"][0]["store"] = "fits.one";
    ByRun r = runby(j, dir_.string());
    int n375 = 0;
    for (const sh::Msg &m : sh::host().msgs) n375 += m.set == MSGSET_OWN && m.id == 375;
    EXPECT_EQ(n375, 1);
    ASSERT_EQ(r.restored.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_FALSE(r.excluded[k]) << k;
        EXPECT_EQ(r.restored[k].est, r.restored[0].est) << k;
        EXPECT_EQ(r.restored[k].levels, (std::vector<std::string>{"a", "b", "c", "d"})) << k;
    }

    std::ifstream in(dir_ / "cls.kvstore", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sh::StoreWriter w("x");
    std::string why;
    ASSERT_TRUE(sh::StoreWriter::load(good, &w, &why)) << why;
    w.drop(w.path("By.2/Model"));
    std::ofstream(dir_ / "nomodel.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
    j["roc"][0]["store"] = "fits.nomodel";
    j["by_match"] = false;
    r = runby(j, dir_.string());
    ASSERT_EQ(r.restored.size(), 3u);
    EXPECT_FALSE(r.excluded[0]);
    expect_same(r.restored[0], fit_[0], "grp 1");
    EXPECT_TRUE(r.excluded[1]);
    EXPECT_FALSE(r.excluded[2]);
    expect_same(r.restored[2], fit_[2], "grp 3");
    EXPECT_EQ(r.msgs, (std::vector<std::vector<int>>{{}, {322, 313, 212}, {}}));
}

// Two stored groups with the same formatted BY values: a lookup finds the
// lower-numbered one (By.1 made to carry grp 2: scoring grp 2 takes By.1,
// grp 1 finds no group).
TEST_F(ByClass, EqualKeysFindTheLowerGroup)
{
    std::ifstream in(dir_ / "cls.kvstore", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sh::StoreWriter w("x");
    std::string why;
    ASSERT_TRUE(sh::StoreWriter::load(good, &w, &why)) << why;
    w.setdata(w.path("By.1/ByValues/grp/Values"), w.data(w.path("By.2/ByValues/grp/Values")));
    std::ofstream(dir_ / "twins.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
    json j = job("all.csv", false);
    j["roc"][0]["store"] = "fits.twins";
    ByRun r = runby(j, dir_.string());
    ASSERT_EQ(r.restored.size(), 3u);
    EXPECT_TRUE(r.excluded[0]);
    EXPECT_EQ(r.msgs[0], (std::vector<int>{322, 212}));
    ASSERT_FALSE(r.excluded[1]);
    expect_same(r.restored[1], fit_[0], "grp 2");
    ASSERT_FALSE(r.excluded[2]);
    expect_same(r.restored[2], fit_[2], "grp 3");
}

// A character BY variable of 3 bytes (grp a, bbb, cc): stored formatted
// values with and without trailing blanks match the data's (both are blank
// padded to the slot); each restored group is its fitted one.
TEST_F(ByClass, TrailingBlanksInStoredValuesMatch)
{
    const std::string csv = classcsv({1, 2, 3});
    const char *names[] = {"a", "bbb", "cc"};
    std::string chr = "t,status,grp$,c$,x\n";
    for (size_t s = csv.find('\n') + 1, e; (e = csv.find('\n', s)) != std::string::npos; s = e + 1) {
        std::string line = csv.substr(s, e - s);
        size_t a = line.find(',', line.find(',') + 1) + 1, b = line.find(',', a);
        chr += line.substr(0, a) + names[std::stoi(line.substr(a, b - a)) - 1] + line.substr(b) + "\n";
    }
    std::ofstream(dir_ / "chr.csv") << chr;
    json s = job("chr.csv", false);
    s["roc"] = json::array({{{"var", "x"}, {"label", "x"}}});
    s["store"] = "fits.chr";
    sh::Drive d;
    std::string why;
    ASSERT_TRUE(kv::prepjob(s, dir_.string(), &d, &why)) << why;
    ASSERT_EQ(sh::drive_run(&d), 0) << d.storeerr;
    std::ifstream in(dir_ / "chr.kvstore", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sh::StoreWriter w("x");
    ASSERT_TRUE(sh::StoreWriter::load(good, &w, &why)) << why;
    const char *stored[] = {"a  ", "bbb", "cc"};  // a padded to the slot, cc without its blank
    for (int g = 0; g < 3; ++g) {
        int v = w.path("By." + std::to_string(g + 1) + "/ByValues/grp/Values");
        w.setdata(v, text(names[g]) + text(stored[g]));
    }
    std::ofstream(dir_ / "chr.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
    json j = job("chr.csv", false);
    j["roc"][0]["store"] = "fits.chr";
    for (bool match : {true, false}) {
        j["by_match"] = match;
        ByRun r = runby(j, dir_.string());
        ASSERT_EQ(r.restored.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            ASSERT_FALSE(r.excluded[k]) << match << " " << k;
            EXPECT_EQ(r.msgs[k], std::vector<int>{}) << match << " " << k;
            expect_same(r.restored[k], r.fitted[k], std::string(names[k]) + (match ? " matched" : " in order"));
        }
        EXPECT_EQ(bylines(), "grp=a grp=bbb grp=cc");
    }
}

// Stored groups whose level texts differ in width (c's levels written 1
// byte wide in By.1, as the fit made them, and 6 bytes wide in By.2 and
// By.3): each group's values are read at its own width, so each restored
// group scores its rows as the fitted model does. The record map of the
// first group's width read By.2's values, and the slots after them, shifted.
TEST_F(ByClass, AGroupsLevelWidthIsItsOwn)
{
    std::ifstream in(dir_ / "cls.kvstore", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sh::StoreWriter w("x");
    std::string why;
    ASSERT_TRUE(sh::StoreWriter::load(good, &w, &why)) << why;
    const int32_t wide = 6;
    for (const std::string grp : {"By.2/", "By.3/"}) {
        const std::string d = kvs::clsdir(w, grp, "c");
        ASSERT_NE(d, "") << grp;
        std::string vi = w.data(w.path(d + "/VarInfo"));
        int32_t n = 0, was = 0;
        std::memcpy(&n, vi.data() + 4 + offsetof(VarInfo, nclasses), 4);
        std::memcpy(&was, vi.data() + 4 + offsetof(VarInfo, levwid), 4);
        ASSERT_EQ(was, 1) << grp;
        std::memcpy(vi.data() + 4 + offsetof(VarInfo, levwid), &wide, 4);
        w.setdata(w.path(d + "/VarInfo"), vi);
        const std::string lv = w.data(w.path(d + "/Levels"));
        std::string texts = kvs::ints({n});
        for (int32_t l = 0; l < n; ++l) texts += lv.substr(4 + size_t(l), 1) + std::string(size_t(wide - 1), ' ');
        w.setdata(w.path(d + "/Levels"), texts);
    }
    std::ofstream(dir_ / "wide.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
    json j = job("all.csv", false);
    j["roc"][0]["store"] = "fits.wide";
    ByRun r = runby(j, dir_.string());
    ASSERT_EQ(r.restored.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const std::string what = "grp " + std::to_string(k + 1);
        ASSERT_FALSE(r.excluded[k]) << what;
        EXPECT_EQ(r.msgs[k], std::vector<int>{}) << what;
        EXPECT_EQ(r.restored[k].est, fit_[k].est) << what;
        ASSERT_EQ(r.stored[k].size(), r.main[k].size()) << what;
        for (size_t v = 0; v + 1 < r.stored[k].size(); ++v) EXPECT_EQ(r.stored[k][v].d, r.main[k][v].d) << what << " col " << v;
    }
}

// Two and three stored BY sources of one store in one job, with a title
// line of the job's own: every Concordance table shows the job's title,
// then its group's BY line once (line 3: one title line set, so n + 2),
// and after onterm the titles are the job's alone. The BY line of grp=g in
// 132 columns, by hand: 62 dashes, a blank, the 5 characters, a blank, 63
// dashes.
TEST_F(ByClass, SeveralStoredSourcesShowTheByLineOnce)
{
    for (size_t k : {2u, 3u}) {
        for (bool match : {true, false}) {
            json j = job("all.csv", false);
            j["by_match"] = match;
            j["titles"] = json::array({"Study"});
            j["roc"] = json::array();
            const char *labels[] = {"S1", "S2", "S3"};
            for (size_t s = 0; s < k; ++s) j["roc"].push_back({{"store", "fits.cls"}, {"label", labels[s]}});
            const std::string what = std::to_string(k) + (match ? " stored sources, matched" : " stored sources, in order");
            sh::Drive d;
            std::string err;
            ASSERT_TRUE(kv::prepjob(j, dir_.string(), &d, &err)) << err;
            ASSERT_EQ(sh::drive_run(&d), 0) << what << "\n" << sh::out_text();
            std::vector<std::string> titles;
            for (const auto &t : sh::out_tables())
                if (t.name == "Concordance") {
                    EXPECT_EQ(t.rows.size(), k + 1) << what;
                    titles.push_back(t.titles);
                }
            ASSERT_EQ(titles.size(), 3u) << what;
            for (size_t g = 0; g < 3; ++g) {
                const std::string byl = std::string(62, '-') + " grp=" + std::to_string(g + 1) + " " + std::string(63, '-');
                EXPECT_EQ(titles[g], "Study\n\n" + byl + "\n\n") << what << ", group " << g + 1;
            }
            EXPECT_EQ(sh::titles_get(), std::vector<std::string>{"Study"}) << what << ": the titles after onterm";
            sh::out_reset();
        }
    }
}

}  // namespace
