// BY groups in the stand-in's procedure driver: jobs refused for their BY
// fields or their data's order, one pass per group in the method order the
// module relies on, the per-group estimates, the title lines above every
// table, and the BY items of a store read back through the item-store services.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "abi/rqstore.h"
#include "host/data/shfile.h"
#include "host/kernel/shitem.h"
#include "host/kernel/shload.h"
#include "host/kernel/shopt.h"
#include "host/kernel/shtitle.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"

namespace {

namespace fs = std::filesystem;

// Two BY groups of sex. Group 1: times 1, 2, 3 all events, x 3, 2, 1: the
// three usable pairs are concordant (the earlier event has the larger x).
// Group 2: times 1, 2 events with x 1, 2: one discordant pair. Over both
// groups together the pairs across groups would count too.
const char *kCsv = "t,sex,x,z\n1,1,3,0.5\n2,1,2,1.5\n3,1,1,0.25\n1,2,1,2\n2,2,2,1\n";

class ByDriver : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        sh::reset();
        sh::uf_reset();
        sh::opt_reset();
        sh::out_setdir("");
        sh::out_reset();
        dir = kv::tmpdir() / "by-driver";
        fs::remove_all(dir);
        fs::create_directories(dir);
        write("by.csv", kCsv);
    }
    void TearDown() override
    {
        sh::out_setdir("");
        sh::out_reset();
        sh::opt_reset();
    }
    void write(const char *name, const std::string &text) { std::ofstream(dir / name) << text; }
    std::string head(const std::string &data = "by.csv")
    {
        return R"({"procedure": "VELTA", "data": ")" + data + R"(", "response": {"time": "t"}, "model": "z", )";
    }
};

// Refusals, each naming its field; the data out of order names the observation.
TEST_F(ByDriver, RefusedJobs)
{
    write("unsorted.csv", "t,sex,x,z\n1,1,3,0.5\n2,2,2,1.5\n3,1,1,0.25\n");
    struct Case {
        std::string body, error;
    };
    const Case cases[] = {
        {R"("by": ["sex"], "fit": {"estimates": [1]}, "data": "unsorted.csv"})", ""},
        {R"("by": ["nosuch"], "fit": {"estimates": [1]}})", "by: no variable \"nosuch\" in by"},
        {R"("by": [], "fit": {"estimates": [1]}})", "by: must be a list of variables (\"sex\" or {\"var\": \"sex\", \"descending\": true})"},
        {R"("by": [{"var": "sex", "up": true}], "fit": {"estimates": [1]}})", "by[0].up: unknown field (known: var descending)"},
        {R"("by": ["sex", "SEX"], "fit": {"estimates": [1]}})", "by[1]: \"SEX\" is given twice"},
        {R"("by": ["sex"], "passes": 2, "fit": {"estimates": [1]}})", "passes: not given with by (one pass per BY group)"},
        {R"("by": ["sex"], "fit": {"by_groups": [{"estimates": [1]}]}})", "fit.by_groups: 2 entries needed (one per BY group), 1 given"},
        {R"("fit": {"by_groups": [{"estimates": [1]}]}})", "fit.by_groups: given without by"},
        {R"("by": ["sex"], "fit": {"by_groups": [{"estimates": [1]}, {"estimates": [1, 2]}]}})",
         "by group 2 (sex=2): fit.by_groups[1].estimates: 1 values needed (one per design column: z), 2 given"},
        {R"("by": ["sex"], "by_match": 1, "fit": {"estimates": [1]}})", "by_match: must be true or false"},
        {R"("by": ["sex"], "fit": {"estimates": [1]}, "roc": [{"covariates": "z"}]})",
         "roc[0].covariates: not with by (a covariate subset is refit once, not per BY group)"},
        {R"("titles": "one", "fit": {"estimates": [1]}})", "titles: must be a list of at most 10 texts"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string body = cases[i].body, data = "by.csv";
        if (size_t at = body.find(R"(, "data": "unsorted.csv")"); at != std::string::npos) {
            body.erase(at, std::strlen(R"(, "data": "unsorted.csv")"));
            data = "unsorted.csv";
        }
        sh::Drive d;
        std::string err;
        EXPECT_FALSE(sh::drive_parse(head(data) + body, dir.string(), &d, &err)) << "case " << i;
        std::string want = cases[i].error.empty()
                               ? "by: observation 3 (line 4) is out of BY order: sex=1 after sex=2; the data must be in ascending order of the BY variables (missing values first): sort them so, or give {\"var\": \"sex\", \"descending\": true} for data in descending order of sex"
                               : cases[i].error;
        EXPECT_EQ(err, want) << "case " << i;
    }
}

// One pass per group: onpassbeg before onstmts and before every later group,
// never between onstmts and the first onrun; each group's estimates handed
// over; the reader and rqbyline see one group; the counts of each group are
// its own pairs only.
TEST_F(ByDriver, OnePassPerGroupInTheMethodOrder)
{
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(head() + R"("by": ["sex"], "by_match": false, "titles": ["Study", "", "Arm"],
        "fit": {"by_groups": [{"estimates": [0.5], "covariance": [0.25]}, {"estimates": [-1]}]},
        "roc": [{"var": "x"}], "concordance": {"type": "harrell"}})",
                                dir.string(), &d, &err))
        << err;
    ASSERT_EQ(d.groups.size(), 2u);
    EXPECT_EQ(d.groups[0].byline, "sex=1");
    EXPECT_EQ(d.groups[1].byline, "sex=2");
    EXPECT_EQ(d.groups[0].nobs, 3);
    EXPECT_EQ(d.groups[1].nobs, 2);
    EXPECT_EQ(d.groups[0].est, std::vector<double>{0.5});
    EXPECT_EQ(d.groups[1].est, std::vector<double>{-1});
    EXPECT_FALSE(d.groups[1].hascov);
    EXPECT_EQ(d.run->ds->curgrp, 0) << "the drive starts on group 1";
    EXPECT_EQ(d.dj.est, std::vector<double>{0.5});
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    EXPECT_EQ(d.mi().bymatch, 0) << "by_match false";
    EXPECT_EQ(sh::titles_get(), (std::vector<std::string>{"Study", "", "Arm"}));
    ASSERT_EQ(sh::drive_run(&d), 0);
    const std::vector<std::string> want = {"onpassbeg", "onstmts", "onbindsub", "onputitem", "onputitem", "onrun",
                                           "onreset", "onpassbeg", "onputitem", "onrun", "onreset", "onterm"};
    ASSERT_EQ(d.calls.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(d.calls[k].method, want[k]) << "call " << k;
    for (const sh::DriveGroup &g : d.groups) {
        EXPECT_FALSE(g.skip);
        EXPECT_EQ(g.rc, 0);
    }
    std::vector<sh::OutTab> conc;
    for (const sh::OutTab &t : sh::out_tables())
        if (t.name == "Concordance") conc.push_back(t);
    ASSERT_EQ(conc.size(), 2u) << sh::out_text();
    // Source x: group 1 three concordant pairs, group 2 one discordant. The
    // model: 0.5 z in group 1 gives 0.25, 0.75, 0.125 at times 1, 2, 3: the
    // pair (1, 2) discordant, (1, 3) and (2, 3) concordant; -z in group 2
    // gives -2, -1 at times 1, 2: one discordant pair.
    struct Want { double conc, disc; };
    const Want wx[2] = {{3, 0}, {0, 1}}, wm[2] = {{2, 1}, {0, 1}};
    for (int g = 0; g < 2; ++g) {
        const sh::OutTab &t = conc[size_t(g)];
        ASSERT_EQ(t.rows.size(), 2u) << g;
        size_t nc = 0, nd = 0;
        for (size_t c = 0; c < t.cols.size(); ++c) {
            if (t.cols[c].name == "NConc") nc = c;
            if (t.cols[c].name == "NDisc") nd = c;
        }
        ASSERT_TRUE(nc && nd);
        EXPECT_EQ(t.rows[0][nc].d, wx[g].conc) << "group " << g;
        EXPECT_EQ(t.rows[0][nd].d, wx[g].disc) << "group " << g;
        EXPECT_EQ(t.rows[1][nc].d, wm[g].conc) << "group " << g;
        EXPECT_EQ(t.rows[1][nd].d, wm[g].disc) << "group " << g;
        // "sex=1" centred in 132 columns of dashes: 62 before, 63 after.
        const std::string byl = std::string(62, '-') + " sex=" + std::to_string(g + 1) + " " + std::string(63, '-');
        EXPECT_EQ(conc[size_t(g)].titles, "Study\n\nArm\n\n" + byl + "\n\n")
            << "the job's titles above each table, then the group's BY line";
        EXPECT_EQ(conc[size_t(g)].text.rfind("Study\n\nArm\n\n", 0), 0u);
    }
}

// Fitted per group: each group's estimates are those of the same job on
// that group's observations alone.
TEST_F(ByDriver, FittedPerGroupEqualsTheGroupAlone)
{
    const std::string csv = "t,st,sex,z\n5,1,1,0.3\n8,0,1,1.2\n3,1,1,2.5\n9,1,1,0.1\n4,1,1,1.9\n"
                            "2,1,2,0.7\n7,1,2,0.2\n6,0,2,1.4\n1,1,2,2.2\n";
    write("fit.csv", csv);
    const char *groups[2] = {"t,st,sex,z\n5,1,1,0.3\n8,0,1,1.2\n3,1,1,2.5\n9,1,1,0.1\n4,1,1,1.9\n",
                             "t,st,sex,z\n2,1,2,0.7\n7,1,2,0.2\n6,0,2,1.4\n1,1,2,2.2\n"};
    const std::string tail = R"("response": {"time": "t", "censor": "st", "censor_values": [0]}, "model": "z",
        "fit": {"estimate": true})";
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(R"({"procedure": "VELTA", "data": "fit.csv", "by": ["sex"], )" + tail + "}", dir.string(), &d, &err)) << err;
    ASSERT_EQ(d.groups.size(), 2u);
    for (int g = 0; g < 2; ++g) {
        write("alone.csv", groups[g]);
        sh::Drive a;
        ASSERT_TRUE(sh::drive_parse(R"({"procedure": "VELTA", "data": "alone.csv", )" + tail + "}", dir.string(), &a, &err)) << err;
        ASSERT_EQ(a.dj.est.size(), 1u);
        EXPECT_EQ(d.groups[size_t(g)].est, a.dj.est) << "group " << g;
        EXPECT_EQ(d.groups[size_t(g)].cov, a.dj.cov) << "group " << g;
    }
}

// A location-scale model fitted per group: every group is evaluated with
// its own scale, as with its own estimates. Uno's standard error needs the
// influence rows, whose optimum check reads the group's score: with group
// 1's scale in group 2 (0.458 against 0.114) it was refused there. Each
// group's (b0, b1, scale) makes the extreme-value score of its records 0:
// z = (ln t - b0 - b1 x)/s, d/db = sum (e^z - d) x / s, d/d ln s =
// sum (z (e^z - d) - d), d the event indicator.
TEST_F(ByDriver, TorvexaFittedPerGroupKeepsEachGroupsScale)
{
    const double t[] = {5, 8, 3, 9, 4, 12, 2, 20, 21, 26, 19, 23, 22, 25};
    const double st[] = {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1};
    const double z[] = {0.3, 1.2, 2.5, 0.1, 1.9, 0.8, 1.1, 0.7, 0.2, 1.4, 2.2, 0.9, 1.6, 0.4};
    std::string csv = "t,st,sex,z\n";
    for (int i = 0; i < 14; ++i)
    {
        char b[64];
        std::snprintf(b, sizeof b, "%g,%g,%d,%g\n", t[i], st[i], i < 7 ? 1 : 2, z[i]);
        csv += b;
    }
    write("aft.csv", csv);
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(R"({"procedure": "TORVEXA", "dist": "weibull", "data": "aft.csv", "by": ["sex"],
        "response": {"time": "t", "censor": "st", "censor_values": [0]}, "model": "z", "fit": {"estimate": true},
        "concordance": {"type": "uno", "se": true, "seed": 777, "replicates": 20}})",
                                dir.string(), &d, &err))
        << err;
    ASSERT_EQ(d.groups.size(), 2u);
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    std::vector<double> scale;
    d.ongroup = [&](int) { scale.push_back(d.mi().fit->scale); };
    EXPECT_EQ(sh::drive_run(&d), 0) << sh::out_text();
    ASSERT_EQ(scale.size(), 2u);
    for (int g = 0; g < 2; ++g) {
        SCOPED_TRACE("group " + std::to_string(g + 1));
        EXPECT_EQ(d.groups[size_t(g)].rc, 0);
        const std::vector<double> &b = d.groups[size_t(g)].est;
        ASSERT_EQ(b.size(), 2u);
        const double s = scale[size_t(g)];
        double u0 = 0, u1 = 0, us = 0;
        for (int i = 7 * g; i < 7 * g + 7; ++i) {
            const double zi = (std::log(t[i]) - b[0] - b[1] * z[i]) / s, r = std::exp(zi) - st[i];
            u0 += r / s;
            u1 += r * z[i] / s;
            us += zi * r - st[i];
        }
        EXPECT_NEAR(u0, 0, 1e-6);
        EXPECT_NEAR(u1, 0, 1e-6);
        EXPECT_NEAR(us, 0, 1e-6);
    }
    EXPECT_EQ(sh::out_text().find("not at the optimum"), std::string::npos) << sh::out_text();
}

// A BY store: "ByVars" with Position, VarInfo and Label; "By.1", "By.2" in
// data order with "ByValues" (raw, formatted as the formatted slot holds
// it), "Byline", "NPass" and each group's own estimates; read back through
// rqitemopen and rqitemread.
TEST_F(ByDriver, StoreWritesTheByItems)
{
    write("lab.csv", "t,sex=Sex of the patient,g$,z\n1,1,b,0.5\n2,1,b,1.5\n3,1,a,0.25\n1,2,a,2\n2,2,a,1\n");
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(head("lab.csv") + R"("by": ["sex", {"var": "g", "descending": true}],
        "fit": {"by_groups": [{"estimates": [0.5], "covariance": [0.25]}, {"estimates": [2], "covariance": [1]},
                              {"estimates": [-1], "covariance": [4]}]},
        "store": "fits.bystore", "libraries": {"fits": "."}})",
                                dir.string(), &d, &err))
        << err;
    ASSERT_EQ(d.groups.size(), 3u);
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    ASSERT_EQ(sh::drive_run(&d), 0) << d.storeerr;
    const std::string file = (dir / "bystore.kvstore").string();
    ASSERT_TRUE(fs::exists(file));

    void *root = nullptr;
    RqItemHdr hdr{};
    ASSERT_EQ(rqitemopen(nullptr, &root, "fits.bystore", 12, nullptr, ISKIND_STORE, ISMODE_READ, &hdr), 0);
    auto open = [](void *parent, const std::string &name, int kind) {
        void *e = nullptr;
        int rc = rqitemopen(parent, &e, name.data(), int(name.size()), nullptr, kind, ISMODE_READ, nullptr);
        return rc == 0 ? e : nullptr;
    };
    auto text = [](void *item) {
        int32_t n = -1;
        EXPECT_EQ(rqitemread(item, "i", &n), 0);
        std::string s(size_t(n > 0 ? n : 0), '\0');
        if (n > 0) {
            EXPECT_EQ(rqitemread(item, "*c", n, s.data()), 0);
        }
        return s;
    };
    auto intof = [](void *item) {
        int32_t v = -1;
        EXPECT_EQ(rqitemread(item, "i", &v), 0);
        return v;
    };
    void *bv = open(root, "ByVars", ISKIND_DIR);
    ASSERT_NE(bv, nullptr);
    const char *names[2] = {"sex", "g"};
    for (int k = 0; k < 2; ++k) {
        void *e = open(bv, names[k], ISKIND_DIR);
        ASSERT_NE(e, nullptr) << names[k];
        void *pos = open(e, "Position", ISKIND_ITEM);
        ASSERT_NE(pos, nullptr);
        EXPECT_EQ(intof(pos), k) << names[k];
        void *vi = open(e, "VarInfo", ISKIND_ITEM);
        ASSERT_NE(vi, nullptr);
        EXPECT_EQ(intof(vi), 112);
        void *lab = open(e, "Label", ISKIND_ITEM);
        if (k == 0) {
            ASSERT_NE(lab, nullptr);
            EXPECT_EQ(text(lab), "Sex of the patient");
        } else {
            EXPECT_EQ(lab, nullptr) << "no label, no item";
        }
    }
    EXPECT_EQ(open(root, "By.4", ISKIND_DIR), nullptr) << "three groups";
    struct G { const char *byline, *graw; double sex, est; };
    const G want[3] = {{"sex=1 g=b", "b", 1, 0.5}, {"sex=1 g=a", "a", 1, 2}, {"sex=2 g=a", "a", 2, -1}};
    for (int g = 0; g < 3; ++g) {
        SCOPED_TRACE(g);
        void *gd = open(root, "By." + std::to_string(g + 1), ISKIND_DIR);
        ASSERT_NE(gd, nullptr);
        void *bl = open(gd, "Byline", ISKIND_ITEM);
        ASSERT_NE(bl, nullptr);
        EXPECT_EQ(text(bl), want[g].byline);
        void *np = open(gd, "NPass", ISKIND_ITEM);
        ASSERT_NE(np, nullptr);
        EXPECT_EQ(intof(np), 1);
        void *vals = open(gd, "ByValues", ISKIND_DIR);
        ASSERT_NE(vals, nullptr);
        void *sx = open(open(vals, "sex", ISKIND_DIR), "Values", ISKIND_ITEM);
        ASSERT_NE(sx, nullptr);
        std::string raw = text(sx), fmt = text(sx);
        ASSERT_EQ(raw.size(), 8u);
        double x = 0;
        std::memcpy(&x, raw.data(), 8);
        EXPECT_EQ(x, want[g].sex);
        EXPECT_EQ(fmt, (want[g].sex == 1 ? "1" : "2") + std::string(11, ' ')) << "the formatted slot of 12, blank-padded";
        void *gv = open(open(vals, "g", ISKIND_DIR), "Values", ISKIND_ITEM);
        ASSERT_NE(gv, nullptr);
        EXPECT_EQ(text(gv), want[g].graw);
        EXPECT_EQ(text(gv), want[g].graw);
        void *pm = open(open(open(gd, "Model", ISKIND_DIR), "FitInfo", ISKIND_DIR), "Parameters", ISKIND_ITEM);
        ASSERT_NE(pm, nullptr);
        int32_t size = 0, count = 0;
        ASSERT_EQ(rqitemread(pm, "ll", &size, &count), 0);
        ASSERT_EQ(count, 1);
        double est = 0;
        ASSERT_EQ(rqitemread(pm, "8b", &est), 0);
        EXPECT_EQ(est, want[g].est);
    }
    EXPECT_EQ(rqitemclose(root, 1), 0);
    EXPECT_EQ(sh::store_openhandles(), 0);
    std::string dump, why;
    ASSERT_TRUE(sh::store_dump(file, &dump, &why)) << why;
    EXPECT_NE(dump.find("\"Values\" = raw 2 formatted \"2           \""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"Byline\" = \"sex=2 g=a\""), std::string::npos);
}

}  // namespace

namespace {

// Each group's design is levelized on that group alone: a CLASS variable
// with two levels in one group and three in another gives each group's
// store its own level table and column count.
TEST_F(ByDriver, EachGroupHasItsOwnClassLevels)
{
    write("cls.csv", "t,sex,c$\n1,1,a\n2,1,b\n3,1,a\n4,1,b\n1,2,a\n2,2,b\n3,2,c\n4,2,c\n5,2,a\n");
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(R"({"procedure": "VELTA", "data": "cls.csv", "response": {"time": "t"}, "model": "c",
        "class": [{"var": "c"}], "by": ["sex"],
        "fit": {"by_groups": [{"estimates": [0.5]}, {"estimates": [0.25, -0.75]}]},
        "store": "fits.cls", "libraries": {"fits": "."}})",
                                dir.string(), &d, &err))
        << err;
    EXPECT_EQ(d.fd.md.ncols, 1) << "group 1: levels a b, one column";
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    ASSERT_EQ(sh::drive_run(&d), 0) << d.storeerr;
    EXPECT_EQ(d.fd.md.ncols, 2) << "group 2: levels a b c, two columns";
    std::string bytes, why;
    {
        std::ifstream f(dir / "cls.kvstore", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    sh::StoreWriter w("x");
    ASSERT_TRUE(sh::StoreWriter::load(bytes, &w, &why)) << why;
    for (int g = 0; g < 2; ++g) {
        const std::string p = "By." + std::to_string(g + 1);
        int lv = w.path(p + "/Classvars/c.0/Levels");
        ASSERT_GE(lv, 0) << p;
        int32_t n = 0;
        std::memcpy(&n, w.data(lv).data(), 4);
        EXPECT_EQ(n, g == 0 ? 2 : 3) << p;
        int pm = w.path(p + "/Model/FitInfo/Parameters");
        ASSERT_GE(pm, 0);
        int32_t count = 0;
        std::memcpy(&count, w.data(pm).data() + 4, 4);
        EXPECT_EQ(count, g == 0 ? 1 : 2) << p;
    }
    EXPECT_EQ(w.path("Classvars"), -1) << "no group items under the root of a BY store";
    EXPECT_EQ(w.path("NPass"), -1);
}

}  // namespace

namespace {

// --store-dump shows a BY value by its variable's type: eight bytes of a
// character variable as text, of a numeric one as the number.
TEST_F(ByDriver, DumpShowsByValuesByType)
{
    write("chr.csv", "t,arm$,z\n1,abcdefgh,0.5\n2,abcdefgh,1\n3,zzzzzzzz,2\n4,zzzzzzzz,1\n");
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(head("chr.csv") + R"("by": ["arm"], "fit": {"estimates": [1]},
        "store": "fits.chr", "libraries": {"fits": "."}})", dir.string(), &d, &err)) << err;
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    ASSERT_EQ(sh::drive_run(&d), 0) << d.storeerr;
    std::string dump, why;
    ASSERT_TRUE(sh::store_dump((dir / "chr.kvstore").string(), &dump, &why)) << why;
    EXPECT_NE(dump.find("\"Values\" = raw \"abcdefgh\" formatted \"abcdefgh\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"Values\" = raw \"zzzzzzzz\" formatted \"zzzzzzzz\""), std::string::npos);
    EXPECT_NE(dump.find("\"Byline\" = \"arm=zzzzzzzz\""), std::string::npos);
}

}  // namespace
