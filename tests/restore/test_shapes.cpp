// Stored models of every shape the model grammar writes: each shape is
// fitted and stored by one job, then restored and scored on its own data by
// another, without and with BY groups. In every group the stored source's
// Concordance row equals the fitted model's bit for bit (the counts exactly,
// C and its standard error as the same doubles), and so does every
// observation's design row of the restored design.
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
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first rows of the lung example with a BY variable grp (groups of
// equal size, two unless asked), a subject id and a period for lags, and sex again with a
// format of its own (fsex, 4.1), sex plus 0.2 or 0.4 with a format that
// shows both as sex (msex, 1.0), and grp again with a format (fgrp, 3.1).
std::string shapecsv(size_t rows, size_t groups = 2)
{
    std::ifstream in(kv::lungdir() + "/lung.csv");
    std::string line, out;
    std::getline(in, line);
    out = line + ",grp,subj,per,fsex:4.1,msex:1.0,fgrp:3.1\n";
    for (size_t i = 0; i < rows && std::getline(in, line); ++i) {
        std::stringstream ss(line);
        std::string f, sex;
        for (int k = 0; k < 4 && std::getline(ss, f, ','); ++k) sex = f;
        out += line + "," + std::to_string(groups * i / rows + 1) + "," + std::to_string(i / 3) + "," + std::to_string(i % 3) +
               "," + sex + "," + sex + (i % 2 ? ".2" : ".4") + "," + std::to_string(groups * i / rows + 1) + "\n";
    }
    return out;
}

struct Shape {
    const char *what;
    json classes;  // the "class" list
    json effects;  // the "effects" list (null: none)
    const char *model;
    const char *dist = nullptr;  // a TORVEXA model of this distribution (null: VELTA)
    std::vector<std::string> cefs = {};  // the constructed effects' records the fit makes (empty: not checked)
};

json cls(const char *var, const char *param = "reference", const char *ref = nullptr)
{
    json c = {{"var", var}, {"param", param}};
    if (ref) c["ref"] = ref;
    return c;
}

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
    void TearDown() override
    {
        sh::out_setdir("");
        sh::out_reset();
        sh::store_libclear();
    }
    json job(const Shape &s, bool by)
    {
        json j = {{"procedure", s.dist ? "TORVEXA" : "VELTA"},
                  {"data", "shape.csv"},
                  {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
                  {"class", s.classes},
                  {"model", s.model},
                  {"ties", "efron"},
                  {"fit", {{"estimate", true}}},
                  {"libraries", {{"fits", dir_.string()}}},
                  {"roc_options", {{"label", "Cox model"}}},
                  {"concordance", {{"type", "harrell"}, {"se", true}}}};
        if (!s.effects.is_null()) j["effects"] = s.effects;
        if (by) j["by"] = json::array({"grp"});
        if (s.dist) {
            j.erase("ties");
            j["dist"] = s.dist;
        }
        return j;
    }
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

namespace {

std::string ints(std::vector<int32_t> v) { return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 4); }

// The int32 words of an item.
std::vector<int32_t> words(const std::string &b)
{
    std::vector<int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// A GLMEF item's member lists: k, name, contvars, crossvars, nestvars, then the rest.
struct Glmef {
    int32_t k = 0;
    std::string name, rest;
    std::vector<int32_t> cont, cross, nest;
    static Glmef parse(const std::string &b)
    {
        Glmef g;
        size_t at = 0;
        auto word = [&] {
            int32_t v = 0;
            std::memcpy(&v, b.data() + at, 4);
            at += 4;
            return v;
        };
        auto list = [&](std::vector<int32_t> &out) {
            int32_t n = word();
            for (int32_t i = 0; i < n; ++i) out.push_back(word());
        };
        g.k = word();
        int32_t nl = word();
        g.name = b.substr(at, size_t(nl));
        at += size_t(nl);
        list(g.cont);
        list(g.cross);
        list(g.nest);
        g.rest = b.substr(at);
        return g;
    }
    std::string bytes() const
    {
        std::string b = ints({k, int32_t(name.size())}) + name;
        for (const auto *l : {&cont, &cross, &nest}) b += ints({int32_t(l->size())}) + ints(*l);
        return b + rest;
    }
};

// The effect directory (under grp, "" or "By.2/") whose GLMEF names effect name.
std::string effdir(const sh::StoreWriter &w, const std::string &grp, const std::string &name)
{
    for (int k = 0;; ++k) {
        std::string d = grp + "Model/Effects/e." + std::to_string(k);
        if (w.path(d) < 0) return "";
        int g = w.path(d + "/GLMEF");
        if (g >= 0 && Glmef::parse(w.data(g)).name == name) return d;
    }
}

// The CLASS variable directory of name under grp ("Classvars/<name>.<i>").
std::string clsdir(const sh::StoreWriter &w, const std::string &grp, const std::string &name)
{
    int c = w.path(grp + "Classvars");
    for (int k = 0; c >= 0 && k < 64; ++k)
        if (w.path(grp + "Classvars/" + name + "." + std::to_string(k)) >= 0)
            return grp + "Classvars/" + name + "." + std::to_string(k);
    return "";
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

// Damaged stores of a nested CLASS model, without and with BY groups: each
// is refused with its messages (or, for texts past their limits, cut and
// scored), the fitted model's rows stay in every group, nothing stays open,
// and the restore never holds more than four times the file (plus the
// job's own memory and one read chunk) whatever the store claims. Counts
// are 32-bit fields: 2^31 reads as -2^31, the largest claim is 2^31 - 1.
TEST_F(Shapes, DamagedStoresAreRefusedWithTheirMessages)
{
    const json two = json::array({cls("sex", "reference", "first"), cls("ph_ecog", "orthpoly")});
    const Shape nested{"nested", two, nullptr, "age ph_ecog(sex)"};
    std::string good[2];  // without and with BY groups
    for (bool by : {false, true}) {
        json st = job(nested, by);
        st["roc"] = json::array({{{"var", "ph_karno"}, {"label", "ph_karno"}}});
        st["store"] = "fits.shape";
        std::string err;
        ASSERT_TRUE(run(st, &err)) << err;
        std::ifstream in(dir_ / "shape.kvstore", std::ios::binary);
        good[by] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(good[by].empty());
    }
    using Edit = std::function<void(sh::StoreWriter &)>;
    auto glmef = [](const char *grp, std::function<void(Glmef &)> f) {
        return Edit([=](sh::StoreWriter &w) {
            std::string d = effdir(w, grp, "ph_ecog(sex)");
            ASSERT_NE(d, "");
            Glmef g = Glmef::parse(w.data(w.path(d + "/GLMEF")));
            f(g);
            w.setdata(w.path(d + "/GLMEF"), g.bytes());
        });
    };
    auto sizes = [](std::function<void(std::vector<int32_t> &)> f) {
        return Edit([=](sh::StoreWriter &w) {
            std::string d = effdir(w, "", "ph_ecog(sex)");
            ASSERT_NE(d, "");
            int e = w.path(d + "/Sizes");
            std::string b = w.data(e);
            std::vector<int32_t> v = words(b.substr(0, 44));
            f(v);
            w.setdata(e, ints(v) + b.substr(44));
        });
    };
    auto set = [](const std::string &path, std::string bytes) {
        return Edit([=](sh::StoreWriter &w) {
            ASSERT_GE(w.path(path), 0) << path;
            w.setdata(w.path(path), bytes);
        });
    };
    auto label = [](std::string bytes) {  // the Label item of age, made where there is none
        return Edit([=](sh::StoreWriter &w) {
            int e = w.path("Contvars/age/Label");
            if (e >= 0) w.setdata(e, bytes);
            else w.item(w.path("Contvars/age"), "Label", bytes);
        });
    };
    auto levels = [](const char *grp, int32_t n) {
        return Edit([=](sh::StoreWriter &w) {
            std::string d = clsdir(w, grp, "ph_ecog");
            ASSERT_NE(d, "");
            w.setdata(w.path(d + "/Levels"), ints({n}) + "0123");
        });
    };
    auto drop = [](std::function<std::string(const sh::StoreWriter &)> path) {
        return Edit([=](sh::StoreWriter &w) {
            std::string p = path(w);
            ASSERT_GE(w.path(p), 0) << p;
            w.drop(w.path(p));
        });
    };
    // Estimate k of a group's "Parameters" (k < 0 counts from the end) set to v.
    auto estimate = [](const char *grp, int k, double v) {
        return Edit([=](sh::StoreWriter &w) {
            const int e = w.path(std::string(grp) + "Model/FitInfo/Parameters");
            ASSERT_GE(e, 0);
            std::string b = w.data(e);
            ASSERT_GE(b.size(), 16u);
            const size_t n = (b.size() - 8) / 8;
            std::memcpy(b.data() + 8 + 8 * (k < 0 ? n - size_t(-k) : size_t(k)), &v, 8);
            w.setdata(e, b);
        });
    };
    const int32_t big = 2147483647, wrapped = int32_t(uint32_t(1) << 31);
    const std::string longtext(300, 'x');
    struct Case {
        const char *what;
        bool by;
        Edit edit;
        std::vector<int> msgs;       // set-1054 messages of 212 and of 300 and up
        std::vector<bool> scored;    // per group: the stored source is scored
    } cases[] = {
        {"a nested member outside the CLASS variables", false, glmef("", [](Glmef &g) { g.nest[0] = 7; }), {302}, {false}},
        {"a negative crossed member", false, glmef("", [](Glmef &g) { g.cross[0] = -1; }), {302}, {false}},
        {"a nested member that is a constructed code", false, glmef("", [](Glmef &g) { g.nest[0] = -10000000; }), {302}, {false}},
        {"basecols past effcols", false, sizes([](std::vector<int32_t> &v) { v[3] = v[2] + 1000; }), {302}, {false}},
        {"a negative basecols", false, sizes([](std::vector<int32_t> &v) { v[3] = -1; }), {302}, {false}},
        {"a level count of 2^31 - 1", false, levels("", big), {302}, {false}},
        {"a level count of 2^31", false, levels("", wrapped), {302}, {false}},
        // A count that is not the design's is refused when the store is read.
        {"estimates claimed 2^31 - 1", false, set("Model/FitInfo/Parameters", ints({8, big}) + std::string(24, '\0')), {328, 302}, {false}},
        {"estimates claimed 2^31", false, set("Model/FitInfo/Parameters", ints({8, wrapped}) + std::string(24, '\0')), {323, 313, 212}, {false}},
        {"a ZLEVMOD effect count of 2^31 - 1", false, Edit([&](sh::StoreWriter &w) {
             std::string b = w.data(w.path("Model/ZLEVMOD"));
             std::memcpy(b.data() + 4, &big, 4);
             w.setdata(w.path("Model/ZLEVMOD"), b);
         }), {302}, {false}},
        {"a ZLEVMOD effect count of 2^24", false, Edit([&](sh::StoreWriter &w) {
             std::string b = w.data(w.path("Model/ZLEVMOD"));
             int32_t n = 1 << 24;
             std::memcpy(b.data() + 4, &n, 4);
             w.setdata(w.path("Model/ZLEVMOD"), b);
         }), {302}, {false}},
        {"a ParmNames text of 2^31 - 1", false, set("ParmNames", ints({big}) + "age"), {}, {true}},
        {"a label claimed 2^31 - 1", false, label(ints({big}) + "age"), {325, 302}, {false}},
        {"a label of 300 bytes: cut to 256", false, label(ints({300}) + longtext), {}, {true}},
        {"a CreatedBy of 300 bytes: cut", false, set("CreatedBy", ints({300}) + longtext), {}, {true}},
        {"a NaN estimate", false, estimate("", 0, std::nan("")), {326, 313, 212}, {false}},
        {"an infinite last estimate", false, estimate("", -1, -HUGE_VAL), {326, 313, 212}, {false}},
        {"a NaN estimate in the second BY group", true, estimate("By.2/", 0, std::nan("")), {326, 313, 212}, {true, false}},
        {"a CreatedBy that cannot be read", false, set("CreatedBy", ints({big}) + "x"), {325, 302}, {false}},
        {"a CreatedBy of a negative length", false, set("CreatedBy", ints({-1})), {325, 302}, {false}},
        {"a damaged second BY group", true, glmef("By.2/", [](Glmef &g) { g.nest[0] = 7; }), {314, 212}, {true, false}},
        {"a second BY group without estimates", true, drop([](const sh::StoreWriter &) { return std::string("By.2/Model/FitInfo/Parameters"); }),
         {313, 212}, {true, false}},
        {"a second BY group without OrthoColMat", true,
         drop([](const sh::StoreWriter &w) { return clsdir(w, "By.2/", "ph_ecog") + "/OrthoColMat"; }), {}, {true, true}},
        {"a second BY group with a level count of 2^31 - 1", true, levels("By.2/", big), {314, 212}, {true, false}},
    };
    // The peak of a good store's run: the job's own memory.
    size_t basepeak[2] = {0, 0};
    for (bool by : {false, true}) {
        std::ofstream(dir_ / "bad.kvstore", std::ios::binary | std::ios::trunc) << good[by];
        json sc = job(nested, by);
        sc["roc"] = json::array({{{"store", "fits.bad"}, {"label", "Stored"}}});
        sh::alloc_peakreset();
        size_t before = sh::alloc_peak();
        std::string err;
        ASSERT_TRUE(run(sc, &err)) << err;
        basepeak[by] = sh::alloc_peak() - before;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh::StoreWriter w("x");
        std::string why;
        ASSERT_TRUE(sh::StoreWriter::load(good[c.by], &w, &why)) << why;
        c.edit(w);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string bytes = w.bytes();
        std::ofstream(dir_ / "bad.kvstore", std::ios::binary | std::ios::trunc) << bytes;
        json sc = job(nested, c.by);
        sc["roc"] = json::array({{{"store", "fits.bad"}, {"label", "Stored"}}});
        sh::alloc_peakreset();
        size_t before = sh::alloc_peak();
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(kv::prepjob(sc, dir_.string(), &d, &err)) << err;
        sh::drive_run(&d);
        size_t peak = sh::alloc_peak() - before;
        EXPECT_LT(peak, basepeak[c.by] + 4 * bytes.size() + (size_t(256) << 10)) << "peak " << peak << " bytes";
        std::vector<int> got;
        for (const sh::Msg &m : sh::host().msgs)
            if (m.set == MSGSET_OWN && (m.id >= 300 || m.id == 212)) got.push_back(m.id);
        EXPECT_EQ(got, c.msgs) << sh::out_text();
        for (const sh::Msg &m : sh::host().msgs) {  // the messages that say why name the store
            if (m.set != MSGSET_OWN || (m.id != 314 && (m.id < 325 || m.id > 329))) continue;
            EXPECT_NE(m.text.find(m.id == 314 ? "stored model fits.bad" : "item store fits.bad is damaged"), std::string::npos) << m.text;
        }
        std::vector<bool> scored;
        for (const auto &t : sh::out_tables()) {
            if (t.name != "Concordance") continue;
            bool stored = false, fitted = false;
            for (const auto &row : t.rows) (row.back().s == "Stored" ? stored : fitted) = true;
            EXPECT_TRUE(fitted) << "the fitted model's row is kept";
            scored.push_back(stored);
        }
        EXPECT_EQ(scored, c.scored) << sh::out_text();
        EXPECT_EQ(sh::store_openhandles(), 0);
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
