// Stored models of every shape the model grammar writes: each shape is
// fitted and stored by one job, then restored and scored on its own data by
// another, without and with BY groups. In every group the stored source's
// Concordance row equals the fitted model's bit for bit (the counts exactly,
// C and its standard error as the same doubles), and so does every
// observation's design row of the restored design. (The damaged stores of
// a nested CLASS model are rows of the one table of
// tests/restore/test_schema.cpp.)
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "abi/rqstore.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "tests/kvdesign.h"
#include "tests/kvjob.h"
#include "tests/kvstores.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kvs::cls;
using kvs::clsdir;
using kvs::Shape;
using kvs::shapecsv;

std::vector<Shape> shapes()
{
    std::vector<Shape> s;
    const char *params[] = {"effect", "orthef", "reference", "orthref", "poly",  "orthpoly",
                            "glm",    "ordinal", "orthordinal", "bath", "orthbath"};
    for (const char *p : params)
        s.push_back({p, json::array({cls("sex", p), cls("ph_ecog", p)}), nullptr, "age sex ph_ecog"});
    s.push_back({"reference first", json::array({cls("sex", "reference", "first"), cls("ph_ecog", "reference", "first")}),
                 nullptr, "age sex ph_ecog"});
    s.push_back({"reference last", json::array({cls("sex", "reference", "last"), cls("ph_ecog", "reference", "last")}),
                 nullptr, "age sex ph_ecog"});
    const json two = json::array({cls("sex", "reference", "first"), cls("ph_ecog", "reference", "first")});
    s.push_back({"nested CLASS", two, nullptr, "age ph_ecog(sex)"});
    s.push_back({"nested continuous", two, nullptr, "ph_ecog age(sex)"});
    s.push_back({"CLASS x CLASS", two, nullptr, "age sex*ph_ecog"});
    s.push_back({"CLASS x continuous", two, nullptr, "age*sex ph_ecog"});
    s.push_back({"bar", two, nullptr, "age sex|ph_ecog"});
    s.push_back({"bar with a limit", two, nullptr, "age sex|ph_ecog@2"});
    s.push_back({"bar of continuous and CLASS", two, nullptr, "age|sex@2 ph_ecog"});
    s.push_back({"effect coding crossed", json::array({cls("sex", "effect"), cls("ph_ecog", "effect")}), nullptr,
                 "age sex*ph_ecog"});
    s.push_back({"glm crossed and nested", json::array({cls("sex", "glm"), cls("ph_ecog", "glm")}), nullptr,
                 "age sex*ph_ecog ph_karno(sex)"});
    auto spline = [](json extra) {
        json e = {{"name", "sage"}, {"type", "spline"}, {"vars", {"age"}}};
        e.update(extra);
        return json::array({e});
    };
    s.push_back({"spline, default basis", two, spline({{"degree", 3}, {"nknots", 3}}), "sage sex"});
    s.push_back({"spline, B-spline, equal knots", two,
                 spline({{"basis", "bspline"}, {"knotmethod", "equal"}, {"nknots", 4}}), "sage sex"});
    s.push_back({"spline, truncated power", two, spline({{"basis", "tpf"}, {"degree", 2}, {"nknots", 2}}), "sage sex"});
    s.push_back({"spline, natural", two, spline({{"basis", "tpf"}, {"natural", true}, {"nknots", 3}}), "sage sex"});
    s.push_back({"spline, a knot list", two, spline({{"knotmethod", "list"}, {"knots", {50, 60, 70}}}), "sage sex"});
    s.push_back({"spline, range fractions", two, spline({{"knotmethod", "rangefrac"}, {"knots", {0.25, 0.5, 0.75}}}),
                 "sage sex"});
    s.push_back({"spline, percentile knots", two, spline({{"knotmethod", "percentile"}, {"nknots", 3}}), "sage sex"});
    s.push_back({"spline, a percentile list", two, spline({{"knotmethod", "percentile"}, {"knots", {80, 20, 50, 65}}}),
                 "sage sex"});
    s.push_back({"spline, a full knot vector", two,
                 spline({{"knotmethod", "fulllist"}, {"degree", 3}, {"knots", {20, 30, 40, 50, 58, 65, 85, 90, 100}}}),
                 "sage sex"});
    s.push_back({"spline split per column", two, spline({{"degree", 2}, {"nknots", 2}, {"splitcols", true}}),
                 "sage sex"});
    s.push_back({"spline split per variable", two,
                 spline({{"vars", {"age", "ph_karno"}}, {"degree", 2}, {"nknots", 2}, {"splitvars", true}}), "sage sex"});
    s.push_back({"spline crossed with CLASS", two, spline({{"degree", 2}, {"nknots", 2}}), "sage*sex ph_ecog"});
    s.push_back({"spline, multilevel knots", two,
                 spline({{"degree", 1}, {"knotmethod", "multilevel"}, {"scalefirst", 0}, {"scalelast", 2}}), "sage sex",
                 nullptr, {"sage_S0", "sage_S1", "sage_S2"}});
    auto poly = [](json extra) {
        json e = {{"name", "page"}, {"type", "poly"}, {"vars", {"age", "ph_karno"}}};
        e.update(extra);
        return json::array({e});
    };
    s.push_back({"polynomial, one effect per term", two, poly({{"degree", 2}}), "page sex", nullptr,
                 {"age", "ph_karno", "age^2", "age*ph_karno", "ph_karno^2"}});
    s.push_back({"polynomial in one effect", two, poly({{"degree", 2}, {"onepoly", true}}), "page sex", nullptr, {"page"}});
    s.push_back({"polynomial, standardized, max power", two,
                 poly({{"degree", 3}, {"standardize", true}, {"maxpower", 2}}), "page sex"});
    s.push_back({"union", two, json::array({{{"name", "u"}, {"type", "union"}, {"vars", {"sex", "ph_ecog"}}}}), "age u"});
    s.push_back({"union with weights", two,
                 json::array({{{"name", "u"}, {"type", "union"}, {"vars", {"sex", "ph_ecog"}},
                               {"weights", {"age", "ph_karno"}}}}),
                 "age u"});
    s.push_back({"collection", two,
                 json::array({{{"name", "both"}, {"type", "collection"}, {"vars", {"age", "ph_karno"}}}}), "both sex"});
    s.push_back({"lag", json::array({cls("sex", "reference", "first"), cls("ph_ecog", "reference", "first"), cls("subj")}),
                 json::array({{{"name", "lecog"}, {"type", "lag"}, {"vars", {"ph_ecog"}}, {"period", "per"},
                               {"within", {"subj"}}, {"nlag", 1}}}),
                 "age sex lecog"});
    s.push_back({"a formatted CLASS variable",
                 json::array({cls("fsex", "reference", "first"), cls("ph_ecog", "reference", "first")}), nullptr,
                 "age fsex ph_ecog"});
    s.push_back({"the demonstration's design", two,
                 json::array({{{"name", "sage"}, {"type", "spline"}, {"vars", {"age"}}, {"degree", 3}, {"nknots", 3}}}),
                 "sage sex|ph_ecog@1 ph_karno(sex)"});
    s.push_back({"a parametric fit", two, nullptr, "age sex ph_ecog", "weibull"});
    s.push_back({"a parametric fit with a spline and a nesting", two, spline({{"degree", 2}, {"nknots", 2}}),
                 "sage ph_ecog(sex)", "lognormal"});
    return s;
}

class Shapes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        dir_ = kv::freshdir("shapes");
        std::string csv = shapecsv(120);
        std::ofstream(dir_ / "shape.csv") << csv;
        csv.replace(csv.find("fsex:4.1"), 8, "fsex");
        csv.replace(csv.find("msex:1.0"), 8, "msex");
        csv.replace(csv.find("fgrp:3.1"), 8, "fgrp");
        std::ofstream(dir_ / "plain.csv") << csv;
        std::ofstream(dir_ / "three.csv") << shapecsv(90, 3);
    }
    void TearDown() override { kv::outclear(); }
    json job(const Shape &s, bool by) { return kvs::shapejob(s, by, dir_); }
    // Runs a job; the text of a failure in *err.
    bool run(const json &j, std::string *err)
    {
        sh::Drive d;
        if (!kv::prepjob(j, dir_.string(), &d, err)) return false;
        int rc = sh::drive_run(&d);
        if (rc != 0) *err = "rc " + std::to_string(rc) + " " + d.storeerr + "\n" + sh::out_text();
        return rc == 0;
    }
    // Runs a score job in the driver's method order and compares, in every
    // group, the stored source's design rows with the fitted design's.
    void samerows(const json &j, const std::vector<std::string> &cefs)
    {
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(kv::prepjob(j, dir_.string(), &d, &err)) << err;
        ModInstance &mi = d.mi();
        const ModMethods *m = mi.methods;
        m->onpassbeg(&mi);
        ASSERT_EQ(m->onstmts(&mi, d.run->first()), 0);
        const size_t groups = d.groups.empty() ? 1 : d.groups.size();
        for (size_t g = 0; g < groups; ++g) {
            if (g > 0) {
                ASSERT_TRUE(sh::drive_group(&d, int(g), false, &err)) << err;
                m->onpassbeg(&mi);
            }
            m->onputitem(&mi, HOLDKIND_EST, d.dj.est.data(), HOLDMODE_COPY);
            m->onputitem(&mi, HOLDKIND_COV, d.dj.cov.data(), HOLDMODE_COPY);
            mi.fit->est = d.dj.est.data();
            mi.fit->cov = d.dj.cov.data();
            EXPECT_EQ(m->onrun(&mi, 0), 0);  // a BY group's stored design is loaded in its run
            const PredSource *ps = nullptr;
            for (const PredSource *p = mi.srchead; p; p = p->next)
                if (p->stored) ps = p;
            ASSERT_TRUE(ps && !ps->excluded && ps->dctx) << "group " << g + 1;
            std::vector<std::string> a = kv::designrows(ps->dctx), b = kv::designrows(&d.fd.dc);
            EXPECT_EQ(ps->dctx->design->ncols, d.fd.md.ncols) << "group " << g + 1;
            if (!cefs.empty()) {
                for (const ModelDesign *md : {ps->dctx->design, &d.fd.md}) {
                    std::vector<std::string> names;
                    for (int k = 0; k < md->ncef; ++k) names.emplace_back(md->cefs[k].ename, size_t(md->cefs[k].enamelen));
                    EXPECT_EQ(names, cefs) << "group " << g + 1;
                }
            }
            ASSERT_EQ(a.size(), b.size()) << "group " << g + 1;
            EXPECT_FALSE(a.empty()) << "group " << g + 1;
            size_t differ = 0;
            for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
            EXPECT_EQ(differ, 0u) << "group " << g + 1 << ": rows that differ";
            m->onreset(&mi);
        }
        m->onterm(&mi);
    }
    fs::path dir_;
};

// Every shape, without and with BY groups: stored by one job, scored by the
// next; the stored source's row and design rows equal the fitted ones in
// every group.
TEST_F(Shapes, StoredEqualsFittedForEveryShape)
{
    for (const Shape &s : shapes()) {
        for (bool by : {false, true}) {
            std::string what = std::string(s.what) + (by ? " (BY)" : "");
            SCOPED_TRACE(what);
            json st = job(s, by);
            st["roc"] = json::array({{{"var", "ph_karno"}, {"label", "ph_karno"}}});
            st["store"] = "fits.shape";
            std::string err;
            fs::remove(dir_ / "shape.kvstore");
            if (!run(st, &err)) {
                ADD_FAILURE() << "store job: " << err;
                continue;
            }
            json sc = job(s, by);
            sc["roc"] = json::array({{{"store", "fits.shape"}, {"label", "Stored"}}});
            if (!run(sc, &err)) {
                ADD_FAILURE() << "score job: " << err;
                continue;
            }
            std::vector<sh::OutTab> tabs;
            for (const auto &t : sh::out_tables())
                if (t.name == "Concordance") tabs.push_back(t);
            EXPECT_EQ(tabs.size(), by ? 2u : 1u) << sh::out_text();
            for (size_t g = 0; g < tabs.size(); ++g) {
                const std::vector<sh::OutVal> *stored = nullptr, *fitted = nullptr;
                for (const auto &row : tabs[g].rows) (row.back().s == "Stored" ? stored : fitted) = &row;
                ASSERT_TRUE(stored && fitted) << "group " << g + 1 << "\n" << sh::out_text();
                ASSERT_EQ(stored->size(), fitted->size());
                for (size_t v = 0; v + 1 < stored->size(); ++v)
                    EXPECT_EQ((*stored)[v].d, (*fitted)[v].d) << "group " << g + 1 << " column " << v;
            }
            for (const sh::Msg &m : sh::host().msgs)
                EXPECT_FALSE(m.set == MSGSET_OWN && m.id >= 300) << "message " << m.id << ": " << sh::lastmsg();
            samerows(sc, s.cefs);
        }
    }
    EXPECT_EQ(sh::store_openhandles(), 0);
}

}  // namespace

// The Concordance rows of the last run labelled label, one per group.
static std::vector<std::vector<sh::OutVal>> rowsof(const std::string &label)
{
    std::vector<std::vector<sh::OutVal>> r;
    for (const auto &t : sh::out_tables())
        if (t.name == "Concordance")
            for (const auto &row : t.rows)
                if (row.back().s == label) r.push_back(row);
    return r;
}

static void samevalues(const std::vector<std::vector<sh::OutVal>> &a, const std::vector<std::vector<sh::OutVal>> &b,
                const char *what)
{
    ASSERT_EQ(a.size(), b.size()) << what << "\n" << sh::out_text();
    for (size_t g = 0; g < a.size(); ++g) {
        ASSERT_EQ(a[g].size(), b[g].size()) << what;
        for (size_t v = 0; v + 1 < a[g].size(); ++v)
            EXPECT_EQ(a[g][v].d, b[g][v].d) << what << ": group " << g + 1 << " column " << v;
    }
}

// A model fitted on a formatted CLASS variable (fsex, 4.1: levels "1.0" and
// "2.0"; msex, 1.0: 1.2 and 1.4 both "1") scores data where the variable has
// no format. The stored format is attached to the variable as the stored
// source's scoring handle sees it (an open of the data of its own), so the
// stored row equals the row the model had when it was fitted (the same
// values, formatted alike: for msex the formatted levels, not the values),
// while the scoring job's own model, whether it uses the variable or not,
// keeps its unformatted levels and the row it has without the stored source,
// and so does a covariate subset of it (read as the fitted model reads).
// A formatted BY variable (fgrp, 3.1) finds its stored groups the same way.
TEST_F(Shapes, AFormattedClassVariableScoresDataWithoutTheFormat)
{
    const json ecog = cls("ph_ecog", "reference", "first");
    struct Case {
        const char *what;
        const char *var;      // the formatted CLASS variable of the stored model
        json ownclasses;      // the scoring job's own model
        const char *ownmodel;
        const char *byvar;    // the BY variable (null: grp, and without BY as well)
        bool subset = false;  // the job also scores a covariate subset of its own model (not BY)
    } cases[] = {
        {"own model without the variable", "fsex", json::array({ecog}), "age ph_ecog", nullptr},
        {"own model with the variable", "fsex", json::array({cls("fsex", "reference", "first"), ecog}), "age fsex ph_ecog",
         nullptr},
        {"a format that merges values", "msex", json::array({cls("msex", "reference", "first"), ecog}), "age msex ph_ecog",
         nullptr},
        {"a formatted BY variable", "fsex", json::array({cls("fsex", "reference", "first"), ecog}), "age fsex ph_ecog",
         "fgrp"},
        {"a covariate subset of the own model", "msex", json::array({cls("msex", "reference", "first"), ecog}),
         "age msex ph_ecog", nullptr, true},
    };
    for (const Case &c : cases) {
        for (bool by : {false, true}) {
            if ((c.byvar && !by) || (c.subset && by)) continue;
            auto setby = [&](json &j) {
                if (c.byvar) j["by"] = json::array({c.byvar});
            };
            SCOPED_TRACE(std::string(c.what) + (by ? " (BY)" : ""));
            const std::string model = std::string("age ") + c.var + " ph_ecog";
            const Shape f{"formatted", json::array({cls(c.var, "reference", "first"), ecog}), nullptr, model.c_str()};
            json st = job(f, by);
            st["roc_options"]["label"] = "Fitted";
            st["roc"] = json::array({{{"var", "ph_karno"}, {"label", "ph_karno"}}});
            st["store"] = "fits.shape";
            setby(st);
            std::string err;
            ASSERT_TRUE(run(st, &err)) << err;
            const auto fitted = rowsof("Fitted");
            ASSERT_EQ(fitted.size(), by ? 2u : 1u);
            json own = job(Shape{"own", c.ownclasses, nullptr, c.ownmodel}, by);
            own["data"] = "plain.csv";
            own["roc_options"]["label"] = "Own";
            own["roc"] = json::array({{{"var", "ph_karno"}, {"label", "ph_karno"}}});
            if (c.subset) own["roc"].push_back({{"covariates", {"age", "msex"}}, {"label", "Subset"}});
            setby(own);
            ASSERT_TRUE(run(own, &err)) << err;
            const auto alone = rowsof("Own"), subalone = rowsof("Subset");
            json sc = own;
            sc["roc"] = json::array({{{"store", "fits.shape"}, {"label", "Stored"}}});
            if (c.subset) sc["roc"].push_back(own["roc"][1]);
            ASSERT_TRUE(run(sc, &err)) << err;
            samevalues(rowsof("Stored"), fitted, "the stored row and the fitted one");
            samevalues(rowsof("Own"), alone, "the job's own row with and without the stored source");
            samevalues(rowsof("Subset"), subalone, "the subset's row with and without the stored source");
            EXPECT_FALSE(sh::sent(MSGSET_BIND, 292));
            for (const sh::Msg &m : sh::host().msgs)
                EXPECT_FALSE(m.set == MSGSET_OWN && m.id >= 300) << "message " << m.id << ": " << sh::lastmsg();
        }
    }
}

// A stored format that the scoring host cannot attach (DATETIME: known to
// the host by name, but not as a format of data values) is said (183/292,
// in every group that binds) and does not stop the binding: the source is
// not passed over (no 302, no 309).
TEST_F(Shapes, AStoredFormatTheHostCannotAttachIsSaid)
{
    const json two = json::array({cls("fsex", "reference", "first"), cls("ph_ecog", "reference", "first")});
    const Shape f{"formatted", two, nullptr, "age fsex ph_ecog"};
    for (bool by : {false, true}) {
        SCOPED_TRACE(by ? "BY" : "not BY");
        json st = job(f, by);
        st["roc"] = json::array({{{"var", "ph_karno"}, {"label", "ph_karno"}}});
        st["store"] = "fits.shape";
        std::string err;
        ASSERT_TRUE(run(st, &err)) << err;
        std::ifstream in(dir_ / "shape.kvstore", std::ios::binary);
        const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sh::StoreWriter w("x");
        ASSERT_TRUE(sh::StoreWriter::load(good, &w, &err)) << err;
        int edited = 0;
        for (const char *grp : {"", "By.1/", "By.2/"}) {
            std::string d = clsdir(w, grp, "fsex");
            if (d.empty()) continue;
            int e = w.path(d + "/VarInfo");
            ASSERT_GE(e, 0);
            std::string b = w.data(e);
            ASSERT_EQ(b.size(), 4 + sizeof(VarInfo));
            VarInfo v;
            std::memcpy(&v, b.data() + 4, sizeof v);
            v.fmtnml = 8;
            v.fmtlen = 8;
            std::memset(v.fmtname, ' ', sizeof v.fmtname);
            std::memcpy(v.fmtname, "DATETIME", 8);
            std::memcpy(b.data() + 4, &v, sizeof v);
            w.setdata(e, b);
            ++edited;
        }
        ASSERT_GT(edited, 0);
        std::ofstream(dir_ / "dt.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
        json sc = job(f, by);
        sc["data"] = "plain.csv";
        sc["roc_options"]["label"] = "Own";
        sc["roc"] = json::array({{{"store", "fits.dt"}, {"label", "Stored"}}});
        sh::Drive d;
        ASSERT_TRUE(kv::prepjob(sc, dir_.string(), &d, &err)) << err;
        sh::drive_run(&d);
        int n292 = 0;
        for (const sh::Msg &m : sh::host().msgs) n292 += m.set == MSGSET_BIND && m.id == 292;
        // With BY: at the restore, then in each group's run (a group that
        // fails does not stop the next one).
        EXPECT_EQ(n292, by ? 3 : 1) << sh::out_text();
        EXPECT_FALSE(sh::sent(MSGSET_OWN, 302)) << "the source is bound";
        EXPECT_FALSE(sh::sent(MSGSET_OWN, 309)) << "the source is bound";
    }
}

// Host thunks kept by a job: those bound less those given back (the frees
// also count the method entries onterm gives back: the same in every job).
long keptthunks(const json &j, const std::string &dir, size_t tables)
{
    sh::Drive d;
    std::string err;
    EXPECT_TRUE(kv::prepjob(j, dir, &d, &err)) << err;
    sh::host().log.clear();
    EXPECT_EQ(sh::drive_run(&d), 0) << sh::out_text();
    size_t n = 0;
    for (const auto &t : sh::out_tables()) n += t.name == "Concordance";
    EXPECT_EQ(n, tables);
    long bound = 0, freed = 0;
    for (const sh::LogEntry &e : sh::host().log) {
        bound += e.op == "rqcbbind";
        freed += e.op == "rqcbfree";
    }
    EXPECT_GT(bound, 0);
    return bound - freed;
}

// A BY job of three groups (three passes) with a stored source keeps no
// more host thunks than the same job without groups, and a covariate
// subset (refit once, without BY groups) none more than the job without
// it: the subset's design context binds eleven in its run (its pass
// methods and its design-access methods), given back when the context is
// cleared.
TEST_F(Shapes, NoThunkIsKeptPerGroupOrSubset)
{
    const json two = json::array({cls("sex", "reference", "first"), cls("ph_ecog", "reference", "first")});
    const Shape s{"nested", two, nullptr, "age ph_ecog(sex)"};
    json st = job(s, true);
    st["data"] = "three.csv";
    st["roc"] = json::array({{{"var", "ph_karno"}, {"label", "ph_karno"}}});
    st["store"] = "fits.three";
    std::string err;
    ASSERT_TRUE(run(st, &err)) << err;
    const json stored = {{"store", "fits.three"}, {"label", "Stored"}};
    long kept[2];
    for (int by : {1, 0}) {
        json j = job(s, by);
        j["data"] = "three.csv";
        j["roc"] = json::array({stored});
        kept[by] = keptthunks(j, dir_.string(), by ? 3u : 1u);
    }
    EXPECT_EQ(kept[1], kept[0]) << "kept per BY group";
    json j = job(s, false);
    j["data"] = "three.csv";
    j["roc"] = json::array({stored, {{"covariates", "age"}, {"label", "Age"}}});
    EXPECT_EQ(keptthunks(j, dir_.string(), 1u), kept[0]) << "kept per covariate subset";
}
