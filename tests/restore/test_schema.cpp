// The item store's records against their schema (restore/zschema.h). One
// table of damaged stores: each row a record of a store the project
// writes, an alteration of it and the messages that refuse it; the writer
// seals what it writes, so the checksum agrees and the restore's own
// checks are what refuse. Then every store of the fuzz corpus, read and
// scored: none is refused, and those of the job's own model score to its
// fitted numbers.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include "abi/rqdesign.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "restore/zschema.h"
#include "tests/kvjob.h"
#include "tests/kvstores.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Guard = kv::OutGuard;

// A run, with the set-1054 messages of 300 and up it gave.
struct Ran : kv::Ran {
    std::vector<int> msgs;  // in order
    std::string first;      // the first of them, verbatim
};

Ran runjob(const json &j, const std::string &dir)
{
    Ran r;
    static_cast<kv::Ran &>(r) = kv::runjob(j, dir);
    for (const sh::Msg &m : sh::host().msgs)
        if (m.set == MSGSET_OWN && m.id >= 300) {
            if (r.msgs.empty()) r.first = m.text;
            r.msgs.push_back(m.id);
        }
    return r;
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A store the project writes, in a folder of its own (its data, its store
// fits.good, and the damaged copy fits.bad): the store's bytes, the job
// that scores fits.bad (variant: another data set of the base), and how its
// runs are counted.
enum : int { ZM_212 = 1, ZM_BIND = 2 };  // messages counted beside those of set 1054 from 300
struct Base {
    const char *name;
    std::function<std::string(const fs::path &dir)> make;
    std::function<json(const fs::path &dir, int variant)> score;
    std::function<std::string(const fs::path &dir)> datadir;
    int bymatch = -1;  // the instance's BY-matching byte; -1: as the job sets it
    int count = 0;     // ZM bits
    bool peak = false; // the restore's memory is held to the store's size
};

// A message of the binding set (183) among those of the module's own set.
constexpr int bindmsg(int id) { return 183000 + id; }

// Runs the job j on the data of datadir; the store it writes, lib/good.kvstore.
std::string runstore(const json &j, const fs::path &datadir, const fs::path &lib)
{
    Ran r = runjob(j, datadir.string());
    EXPECT_EQ(r.rc, 0) << r.err << "\n" << r.text;
    return slurp(lib / "good.kvstore");
}

json lungscore(const fs::path &dir, int)
{
    json j = kv::lungjob("lung-score.json");
    j["libraries"] = {{"fits", dir.string()}};
    j["roc"][0]["store"] = "fits.bad";
    j.erase("output");
    return j;
}

// A model of constructed effects on the lung data: the EFFECT statements
// and the model; the job that stores it in lib, or scores lib's fits.bad.
std::function<json(const fs::path &)> cefjob(json effects, const char *model, bool score)
{
    return [=](const fs::path &lib) {
        json j = {{"procedure", "VELTA"}, {"data", "lung.csv"},
                  {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
                  {"class", json::array({{{"var", "ph_ecog"}}, {{"var", "sex"}}})}, {"effects", effects},
                  {"model", model}, {"ties", "efron"}, {"fit", {{"estimate", true}}},
                  {"concordance", {{"type", "harrell"}, {"se", true}}},
                  {"roc_options", {{"label", "Cox model"}}}, {"libraries", {{"fits", lib.string()}}}};
        if (score) j["roc"] = json::array({{{"store", "fits.bad"}, {"label", "Stored"}}});
        else j["store"] = "fits.good";
        return j;
    };
}

const kvs::Model &cefmodel(const char *what)
{
    static const std::vector<kvs::Model> all = kvs::models();
    for (const kvs::Model &m : all)
        if (std::strcmp(m.what, what) == 0) return m;
    return all[0];
}

// A model of constructed effects (kvs::models()), stored and scored.
Base cefbase(const char *name, const char *what)
{
    return {name,
            [=](const fs::path &dir) {
                json j = kvs::basejob(cefmodel(what), dir);
                j["store"] = "fits.good";
                return runstore(j, kvs::datadir(cefmodel(what)), dir);
            },
            [=](const fs::path &dir, int) {
                json j = kvs::basejob(cefmodel(what), dir);
                j["roc"] = json::array({{{"store", "fits.bad"}, {"label", "Stored"}}});
                return j;
            },
            [=](const fs::path &) { return kvs::datadir(cefmodel(what)); }};
}

// The nested CLASS model of the shapes, without and with BY groups.
const kvs::Shape &nested()
{
    static const kvs::Shape s{"nested", json::array({kvs::cls("sex", "reference", "first"), kvs::cls("ph_ecog", "orthpoly")}),
                              nullptr, "age ph_ecog(sex)"};
    return s;
}
Base shapebase(const char *name, bool by)
{
    return {name,
            [=](const fs::path &dir) {
                std::ofstream(dir / "shape.csv") << kvs::shapecsv(120);
                json j = kvs::shapejob(nested(), by, dir);
                j["roc"] = json::array({{{"var", "ph_karno"}, {"label", "ph_karno"}}});
                j["store"] = "fits.good";
                return runstore(j, dir, dir);
            },
            [=](const fs::path &dir, int) {
                json j = kvs::shapejob(nested(), by, dir);
                j["roc"] = json::array({{{"store", "fits.bad"}, {"label", "Stored"}}});
                return j;
            },
            [](const fs::path &dir) { return dir.string(); }, -1, ZM_212, true};
}

std::vector<Base> bases()
{
    const json bsp = json::array({{{"name", "sage"}, {"type", "spline"}, {"vars", {"age"}}, {"nknots", 3}}});
    const json tpf = json::array({{{"name", "ssp"}, {"type", "spline"}, {"vars", {"age", "wt_loss"}}, {"nknots", 2}, {"basis", "tpf"}}});
    auto lungmake = [](const fs::path &dir) { return kv::lungstore(dir); };
    auto lungdata = [](const fs::path &) { return kv::lungdir(); };
    return {
        // The lung model (examples/lung), scored by the lung data.
        {"lung", lungmake, lungscore, lungdata},
        // The same laid out in three BY groups of sex, scored by data
        // without BY variables (1054/372: the groups in order).
        {"lung by", [=](const fs::path &dir) { return kvs::bystore(lungmake(dir), {{1.0, ""}, {1.0, ""}, {1.0, ""}}); },
         lungscore, lungdata, 0},
        // A CLASS variable of other levels in each of three BY groups, scored
        // in matching mode (variant 1: data BY grp and a constant k; 2: BY k,
        // grp with a format of its own).
        {"class by",
         [](const fs::path &dir) {
             std::ofstream(dir / "all.csv") << kvs::classcsv({1, 2, 3});
             std::ofstream(dir / "allk.csv") << kvs::withk(kvs::classcsv({1, 2, 3}));
             std::string f = kvs::withk(kvs::classcsv({1, 2, 3}));
             f.replace(f.find("grp"), 3, "grp:3.0");
             std::ofstream(dir / "allkf.csv") << f;
             json s = kvs::classjob(dir, "all.csv", false);
             s["roc"] = json::array({{{"var", "x"}, {"label", "x"}}});
             s["store"] = "fits.good";
             return runstore(s, dir, dir);
         },
         [](const fs::path &dir, int v) {
             json j = kvs::classjob(dir, v == 1 ? "allk.csv" : v == 2 ? "allkf.csv" : "all.csv", false);
             if (v == 1) j["by"] = json::array({"grp", "k"});
             if (v == 2) j["by"] = json::array({"k"});
             j["roc"][0]["store"] = "fits.bad";
             return j;
         },
         [](const fs::path &dir) { return dir.string(); }, -1, ZM_BIND},
        shapebase("nested", false),
        shapebase("nested by", true),
        cefbase("bsp", "spline, B-spline basis"),
        cefbase("ssc", "spline split per column (shared values)"),
        cefbase("poly", "split polynomial, standardized"),
        cefbase("union", "union of two CLASS variables"),
        cefbase("lag tree", "lag with a subject tree"),
        cefbase("lag alt", "lag with an alternative table"),
        {"bsp2", [=](const fs::path &dir) { return runstore(cefjob(bsp, "sage sex", false)(dir), kv::lungdir(), dir); },
         [=](const fs::path &dir, int) { return cefjob(bsp, "sage sex", true)(dir); }, lungdata},
        {"tpf", [=](const fs::path &dir) { return runstore(cefjob(tpf, "ssp sex", false)(dir), kv::lungdir(), dir); },
         [=](const fs::path &dir, int) { return cefjob(tpf, "ssp sex", true)(dir); }, lungdata},
    };
}

using Edit = std::function<void(sh::StoreWriter &)>;
using kvs::ints;
using kvs::text;

Edit set(std::string path, std::string bytes)
{
    return [=](sh::StoreWriter &w) {
        ASSERT_GE(w.path(path), 0) << path;
        w.setdata(w.path(path), bytes);
    };
}
Edit drop(std::string path)
{
    return [=](sh::StoreWriter &w) {
        ASSERT_GE(w.path(path), 0) << path;
        w.drop(w.path(path));
    };
}
// The int at byte offset off of the item at path set to v.
Edit poke(std::string path, size_t off, int32_t v)
{
    return [=](sh::StoreWriter &w) {
        ASSERT_GE(w.path(path), 0) << path;
        std::string b = w.data(w.path(path));
        ASSERT_LE(off + 4, b.size()) << path;
        std::memcpy(&b[off], &v, 4);
        w.setdata(w.path(path), b);
    };
}
// The bytes of two items exchanged.
Edit swap(std::string a, std::string b)
{
    return [=](sh::StoreWriter &w) {
        ASSERT_GE(w.path(a), 0) << a;
        ASSERT_GE(w.path(b), 0) << b;
        const std::string x = w.data(w.path(a)), y = w.data(w.path(b));
        w.setdata(w.path(a), y);
        w.setdata(w.path(b), x);
    };
}
Edit rename(std::string path, std::string name)
{
    return [=](sh::StoreWriter &w) {
        ASSERT_GE(w.path(path), 0) << path;
        w.rename(w.path(path), name);
    };
}
// The effect directory's GLMEF (under grp) of effect name, altered by f.
Edit glmef(std::string grp, std::string name, std::function<void(kvs::Glmef &)> f)
{
    return [=](sh::StoreWriter &w) {
        const std::string d = kvs::effdir(w, grp, name);
        ASSERT_NE(d, "");
        kvs::Glmef g = kvs::Glmef::parse(w.data(w.path(d + "/GLMEF")));
        f(g);
        w.setdata(w.path(d + "/GLMEF"), g.bytes());
    };
}
// The "Sizes" words of effect name (the first eleven ints) altered by f.
Edit sizes(std::string name, std::function<void(std::vector<int32_t> &)> f)
{
    return [=](sh::StoreWriter &w) {
        const std::string d = kvs::effdir(w, "", name);
        ASSERT_NE(d, "");
        const int e = w.path(d + "/Sizes");
        const std::string b = w.data(e);
        std::vector<int32_t> v = kvs::words(b.substr(0, 44));
        f(v);
        w.setdata(e, ints(v) + b.substr(44));
    };
}
// The Label item of the continuous variable age, made where there is none.
Edit agelabel(std::string bytes)
{
    return [=](sh::StoreWriter &w) {
        const int e = w.path("Contvars/age/Label");
        if (e >= 0) w.setdata(e, bytes);
        else w.item(w.path("Contvars/age"), "Label", bytes);
    };
}
// The level count of ph_ecog's "Levels" under grp.
Edit ecoglevels(std::string grp, int32_t n)
{
    return [=](sh::StoreWriter &w) {
        const std::string d = kvs::clsdir(w, grp, "ph_ecog");
        ASSERT_NE(d, "");
        w.setdata(w.path(d + "/Levels"), ints({n}) + "0123");
    };
}
// Estimate k of a group's "Parameters" (k < 0 counts from the end) set to v.
Edit estimate(std::string grp, int k, double v)
{
    return [=](sh::StoreWriter &w) {
        const int e = w.path(grp + "Model/FitInfo/Parameters");
        ASSERT_GE(e, 0);
        std::string b = w.data(e);
        ASSERT_GE(b.size(), 16u);
        const size_t n = (b.size() - 8) / 8;
        std::memcpy(b.data() + 8 + 8 * (k < 0 ? n - size_t(-k) : size_t(k)), &v, 8);
        w.setdata(e, b);
    };
}
// n bytes at offset off of the item at path (after its "i" length word).
Edit patch(std::string path, int off, std::string bytes)
{
    return [=](sh::StoreWriter &w) {
        ASSERT_GE(w.path(path), 0) << path;
        std::string b = w.data(w.path(path));
        std::memcpy(&b[size_t(4 + off)], bytes.data(), bytes.size());
        w.setdata(w.path(path), b);
    };
}
Edit both(Edit a, Edit b)
{
    return [=](sh::StoreWriter &w) {
        a(w);
        b(w);
    };
}
std::string i16(int16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); }

class Schema : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        lib_ = kv::freshdir("schema");
    }
    // Base b's folder and the bytes of its store, made once.
    fs::path dir(const Base &b)
    {
        std::string n = b.name;
        for (char &c : n)
            if (c == ' ') c = '_';
        return lib_ / n;
    }
    const std::string &good(const Base &b)
    {
        if (!good_.count(b.name)) {
            fs::create_directories(dir(b));
            good_[b.name] = b.make(dir(b));
            EXPECT_FALSE(good_[b.name].empty()) << b.name;
        }
        return good_[b.name];
    }
    fs::path lib_;
    std::map<std::string, std::string> good_;
    Guard guard_;
};

// What one run of a damaged store gave.
struct Seen {
    std::vector<int> msgs;          // as the base counts them, in order
    std::string first;              // the first of them, verbatim
    std::vector<int> steps;
    int rows = 0;                   // Concordance rows over all tables
    std::vector<bool> scored;       // per Concordance table: the stored source has a row
    bool fitted = true;             // every table has the fitted model's row
    std::string bylines;            // the BY line above each table ("grp=..."), "-" none
    std::vector<std::string> unnamed;  // messages that say why and do not name the store
    size_t peak = 0;                // the run's allocation peak
};

Seen scorebad(const Base &b, const fs::path &dir, int variant)
{
    Seen s;
    sh::Drive d;
    std::string err;
    sh::alloc_peakreset();
    const size_t before = sh::alloc_peak();
    if (!kv::prepjob(b.score(dir, variant), b.datadir(dir), &d, &err)) {
        ADD_FAILURE() << err;
        return s;
    }
    if (b.bymatch >= 0) d.mi().bymatch = uint8_t(b.bymatch);
    sh::drive_run(&d);
    s.peak = sh::alloc_peak() - before;
    for (const sh::Msg &m : sh::host().msgs) {
        const bool own = m.set == MSGSET_OWN && (m.id >= 300 || (m.id == 212 && (b.count & ZM_212)));
        const bool bind = m.set == MSGSET_BIND && (b.count & ZM_BIND);
        if (!own && !bind) continue;
        if (s.msgs.empty()) s.first = m.text;
        s.msgs.push_back(bind ? bindmsg(m.id) : m.id);
        const bool why = m.id == 314 || (m.id >= 325 && m.id <= 329) || (m.id >= 337 && m.id <= 339);
        if (own && why && m.text.find("fits.bad") == std::string::npos) s.unnamed.push_back(m.text);
    }
    s.steps = sh::host().steprc;
    for (const auto &t : sh::out_tables()) {
        if (t.name != "Concordance") continue;
        bool stored = false, fitted = false;
        for (const auto &row : t.rows) {
            ++s.rows;
            (row.back().s == "Cox model" ? fitted : stored) = true;
        }
        s.scored.push_back(stored);
        s.fitted = s.fitted && fitted;
        const size_t at = t.titles.find("grp=");
        if (!s.bylines.empty()) s.bylines += ' ';
        if (at == std::string::npos) s.bylines += '-';
        else s.bylines.append(t.titles, at, t.titles.find(' ', at) - at);
    }
    return s;
}

// Damaged stores: each row a base store, the record altered, what the
// alteration breaks, the alteration, and what refuses it: the messages (in
// order; set 1054 from 300, and where the base counts them 212 and set
// 183), and where given the step codes, the Concordance rows over all
// tables, whether the stored source is scored in each table, the first
// message verbatim and the BY lines. In every run the fitted model's row
// stays in every table, the messages that say why name the store, nothing
// stays open, and (nested stores) the restore never holds more than four
// times the file (plus the job's own memory and one read chunk) whatever
// the store claims. Counts are 32-bit fields: 2^31 reads as -2^31, the
// largest claim is 2^31 - 1.
TEST_F(Schema, DamagedStoresAreRefusedByTheirRecordsChecks)
{
    const int32_t big = 2147483647, wrapped = int32_t(uint32_t(1) << 31);
    const std::string longtext(300, 'x');
    const std::vector<int> none;
    const std::vector<int> *any = nullptr;  // steps unchecked
    static const uint8_t badhdr[6] = {0xF0, 0x0D, 0x01, 0x05, 0x7A, 0x6C};
    // In By.2 of "class by", x's column count made 2 and c's columns moved after them.
    const Edit x2 = both(poke("By.2/Model/Effects/e.0/Sizes", 8, 2), poke("By.2/Model/Effects/e.1/Sizes", 4, 2));
    const Edit addzz = [](sh::StoreWriter &w) {  // a second stored BY variable zz at position 1, described as grp is
        int d = w.dir(w.path("ByVars"), "zz");
        w.item(d, "Position", ints({1}));
        w.item(d, "VarInfo", w.data(w.path("ByVars/grp/VarInfo")));
    };
    const std::vector<int> s1012{1012}, s112{112}, s3000{3000}, s112x2{112, 112};
    struct Case {
        const char *base;
        ZsRec rec;
        const char *what;  // what the alteration breaks
        Edit edit;
        std::vector<int> msgs;
        const std::vector<int> *steps = nullptr;  // null: unchecked
        int rows = -1;                             // -1: unchecked
        std::vector<bool> scored = {};             // empty: unchecked
        const char *text = nullptr;
        int variant = 0;
        const char *bylines = nullptr;
        const uint8_t *header = nullptr;
    } cases[] = {
        // ---- the lung model
        {"lung", ZSR_MODELDIR, "no Model: no group with a model", drop("Model"), {302}, &none, 1, {false},
         "The stored model fits.bad cannot be used: it holds no model; its ROC statement is ignored."},
        {"lung", ZSR_ZLEVMOD, "ZLEVMOD cut short", set("Model/ZLEVMOD", ints({3, 3})), {302}, &none, 1},
        {"lung", ZSR_ZLEVMOD, "a negative effect count",
         set("Model/ZLEVMOD", ints({3, -1, 77, 0, -2, 0, 0, 0, 0, 0, 0, 0, 20, 0}) + std::string(11, '\0')), {302}, &none, 1},
        {"lung", ZSR_EFFSIZES, "an effect index out of range",
         set("Model/Effects/e.1/Sizes", ints({7, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0}) + std::string(2, '\0')), {302}, &none, 1},
        {"lung", ZSR_EFFSIZES, "an effect given twice",
         set("Model/Effects/e.1/Sizes", ints({0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0}) + std::string(2, '\0')), {302}, &none, 1},
        {"lung", ZSR_EFFVARLISTS, "a member outside the continuous variables", set("Model/Effects/e.1/varLists", ints({1, 9, 0})),
         {325, 302}, &s1012, 1},
        {"lung", ZSR_EFFVARLISTS, "a huge member count", set("Model/Effects/e.1/varLists", ints({1000000000, 1, 0})), {302}, &none, 1},
        {"lung", ZSR_CONTVARINFO, "a VarInfo of the wrong length", set("Contvars/sex/VarInfo", ints({111}) + std::string(112, '\0')),
         {325, 302}, &s1012, 1},
        {"lung", ZSR_CONTVARINFO, "a listidx given twice", [](sh::StoreWriter &w) {
             w.setdata(w.path("Contvars/sex/VarInfo"), w.data(w.path("Contvars/age/VarInfo")));
         }, {325, 302}, &s1012, 1},
        {"lung", ZSR_PARAMETERS, "no estimates", drop("Model/FitInfo/Parameters"), {323, 313}, &none, 1},
        // The columns against the effects, the estimates and the covariance:
        // age's column count set to 0 with the later effects' columns moved
        // up to follow it, which dropped age's column and scored the first
        // two estimates for sex and ph_ecog; estimates or covariance cells
        // for other than the 3 columns of the effects.
        {"lung", ZSR_EFFSIZES, "an effect without its column",
         both(poke("Model/Effects/e.0/Sizes", 8, 0), both(poke("Model/Effects/e.1/Sizes", 4, 0), poke("Model/Effects/e.2/Sizes", 4, 1))),
         {327, 302}, &none, 1, {}, "The item store fits.bad is damaged: its effect age has 0 design columns where its levels give 1."},
        {"lung", ZSR_EFFSIZES, "an effect of two columns where its levels give one", poke("Model/Effects/e.2/Sizes", 8, 2),
         {327, 302}, &none, 1},
        {"lung", ZSR_PARAMETERS, "estimates for 4 columns", set("Model/FitInfo/Parameters", ints({8, 4}) + std::string(32, '\0')),
         {328, 302}, &none, 1, {}, "The item store fits.bad is damaged: it holds 4 estimates for the 3 design columns of its effects."},
        {"lung", ZSR_COVARIANCE, "a covariance of fewer cells than the design has",
         set("Model/FitInfo/Covariance", ints({8, 5}) + std::string(40, '\0')), {329, 302}, &none, 1, {},
         "The item store fits.bad is damaged: its covariance holds 5 cells where 3 design columns need 6."},
        {"lung", ZSR_COVARIANCE, "a covariance of more cells than the design has",
         set("Model/FitInfo/Covariance", ints({8, 10}) + std::string(80, '\0')), {329, 302}, &none, 1},
        {"lung", ZSR_PARAMETERS, "estimates counted past their item's end",
         set("Model/FitInfo/Parameters", ints({8, 3}) + std::string(16, '\0')), {323, 313}, &none, 1},
        {"lung", ZSR_PARAMETERS, "estimates of another element size", set("Model/FitInfo/Parameters", ints({4, 3}) + std::string(12, '\0')),
         {323, 313}, &none, 1},
        {"lung", ZSR_PARMNAMES, "a ParmNames text longer than its item", set("ParmNames", ints({500})), {}, &none, 2},
        {"lung", ZSR_DVKINFO, "no DVKInfo", drop("DVKInfo"), {302}, &none, 1},
        {"lung", ZSR_DVKINFO, "a response CLASS index out of range", set("DVKInfo", ints({5, 0, 0})), {302}, &none, 1},
        {"lung", ZSR_HEADER, "a header of another layout: read on", [](sh::StoreWriter &) {}, {370}, &s3000, -1, {}, nullptr, 0,
         nullptr, badhdr},
        // An effect's base columns against its levels (a design row writes
        // basecols values from the effect's first column: 0 wrote none).
        {"lung", ZSR_EFFSIZES, "an effect's base column count set to 0", poke("Model/Effects/e.0/Sizes", 12, 0), {337, 302}, &none, 1,
         {}, "The item store fits.bad is damaged: its item Model/Effects/e.0/Sizes gives the base column count as 0 where the "
             "effect's levels give 1."},
        {"lung", ZSR_EFFSIZES, "the last effect's base column count set to 0", poke("Model/Effects/e.2/Sizes", 12, 0), {337, 302},
         &none, 1},
        {"lung", ZSR_EFFSIZES, "a base column count past the effect's columns", poke("Model/Effects/e.2/Sizes", 12, 2), {302}, &none, 1},
        // Indices two records carry: "Sizes" and "GLMEF", a variable's
        // VarInfo and the effect named for it.
        {"lung", ZSR_EFFSIZES, "two effects' Sizes swapped", swap("Model/Effects/e.1/Sizes", "Model/Effects/e.2/Sizes"), {337, 302},
         &none, 1, {},
         "The item store fits.bad is damaged: its item Model/Effects/e.1/Sizes gives the effect index as 2 where "
         "Model/Effects/e.1/GLMEF gives 1."},
        {"lung", ZSR_GLMEF, "two variables' VarInfo swapped", swap("Contvars/age/VarInfo", "Contvars/sex/VarInfo"), {339, 302}, &none,
         1, {}, "The item store fits.bad is damaged: its effect age is made of sex."},
        {"lung", ZSR_GLMEF, "the other two variables' VarInfo swapped", swap("Contvars/sex/VarInfo", "Contvars/ph_ecog/VarInfo"),
         {339, 302}, &none, 1},
        // ---- the lung model in three BY groups, scored by data without BY variables
        {"lung by", ZSR_BYPOSITION, "a Position out of range", set("ByVars/sex/Position", ints({1})), {372, 325, 302}, &s1012, 1},
        {"lung by", ZSR_BYPOSITION, "a negative Position", set("ByVars/sex/Position", ints({-1})), {372, 325, 302}, &s1012, 1},
        {"lung by", ZSR_BYPOSITION, "a Position given twice", [](sh::StoreWriter &w) {
             int d = w.dir(w.path("ByVars"), "age");
             w.item(d, "Position", ints({0}));
             w.item(d, "VarInfo", w.data(w.path("Contvars/age/VarInfo")));
         }, {372, 325, 302}, &s1012, 1},
        {"lung by", ZSR_BYVARINFO, "a VarInfo of 111 bytes", set("ByVars/sex/VarInfo", ints({111}) + std::string(112, '\0')),
         {372, 305, 302}, &s112, 0},
        {"lung by", ZSR_BYPOSITION, "no Position", drop("ByVars/sex/Position"), {372, 302}, &none, 1},
        {"lung by", ZSR_GROUPDIR, "no By.1", rename("By.1", "By.4"), {372, 306, 302}, &s112, 0},
        {"lung by", ZSR_GROUPDIR, "a gap after By.1: group 1 still scores", rename("By.2", "By.5"), {372}, &none, 2},
        {"lung by", ZSR_MODELDIR, "By.1 without Model: the walk takes By.2", drop("By.1/Model"), {372}, &none, 2},
        {"lung by", ZSR_MODELDIR, "no group has a Model",
         both(drop("By.1/Model"), both(drop("By.2/Model"), drop("By.3/Model"))), {372, 302}, &none, 1},
        {"lung by", ZSR_BYLABEL, "a label longer than 256", set("ByVars/sex/Label", text(std::string(300, 'x'))), {372, 302}, &none, 1},
        // ---- a CLASS variable in three BY groups, matched by value
        {"class by", ZSR_GROUPDIR, "no damage", [](sh::StoreWriter &) {}, {}, &none, 6, {}, nullptr, 0, "grp=1 grp=2 grp=3"},
        {"class by", ZSR_GROUPDIR, "a gap in By.%d: the groups after it are not found", rename("By.2", "By.7"), {322, 322}, &none, 4,
         {}, nullptr, 0, "grp=1 grp=2 grp=3"},
        {"class by", ZSR_BYPOSITION, "a Position out of range", set("ByVars/grp/Position", ints({1})), {301}, &none, 0},
        {"class by", ZSR_BYPOSITION, "a Position given twice", [](sh::StoreWriter &w) {
             int d = w.dir(w.path("ByVars"), "x");
             w.item(d, "Position", ints({0}));
             w.item(d, "VarInfo", w.data(w.path("ByVars/grp/VarInfo")));
         }, {385, 301}, &s112, 0},
        {"class by", ZSR_BYVARDIR, "a BY variable of another name", rename("ByVars/grp", "grq"), {373, 308}, &s112, 0},
        {"class by", ZSR_BYVARINFO, "a BY variable of another type", patch("ByVars/grp/VarInfo", 12, ints({2})),
         {bindmsg(291), 309, 302}, &none, 3},
        {"class by", ZSR_BYVARDIR, "the data has more BY variables than the store", [](sh::StoreWriter &) {}, {374}, &s112, 0, {},
         nullptr, 1},
        {"class by", ZSR_BYVARDIR, "a stored BY variable the data lacks", addzz, {373, 307, 309, 302}, &s112, 0, {}, nullptr, 1},
        // Named apart from the data's BY variable, grp is bound as the data
        // has it: with a format the store's grp lacks.
        {"class by", ZSR_BYVARINFO, "a stored BY variable without the data's format", [](sh::StoreWriter &) {},
         {373, bindmsg(288), 309, 302}, &s112, 0, {}, nullptr, 2},
        // Both the check against the data and the reading of "ByVars" look
        // the format up: each gives 379 and step code 112.
        {"class by", ZSR_BYVARINFO, "a stored format the host lacks",
         both(both(patch("ByVars/grp/VarInfo", 2, i16(8)), patch("ByVars/grp/VarInfo", 8, ints({6}))),
              both(patch("ByVars/grp/VarInfo", 28, ints({6})), patch("ByVars/grp/VarInfo", 32, "NOSUCH"))),
         {379, 379, 302}, &s112x2, 0},
        {"class by", ZSR_BYLINE, "a BY line that differs: the group is still scored", set("By.2/Byline", text("grp=9")), {376}, &none,
         6, {}, nullptr, 0, "grp=1 grp=9 grp=3"},
        {"class by", ZSR_BYLINE, "a group without Byline: no message, no BY line", drop("By.2/Byline"), {}, &none, 6, {}, nullptr, 0,
         "grp=1 grp=2 grp=3"},
        {"class by", ZSR_BYVALUES, "unknown and surplus ByValues entries are passed over", [](sh::StoreWriter &w) {
             for (const char *g : {"By.1", "By.2", "By.3"})
                 for (const char *n : {"zz", "yy"}) {
                     int d = w.dir(w.path(std::string(g) + "/ByValues"), n);
                     w.item(d, "Values", text(std::string(8, '\0')) + text("junk"));
                 }
         }, {}, &none, 6},
        {"class by", ZSR_BYVALUES, "a value longer than its slot is cut to it", [](sh::StoreWriter &w) {
             int v = w.path("By.2/ByValues/grp/Values");
             std::string b = w.data(v);
             int32_t rl = 0, fl = 0;
             std::memcpy(&rl, b.data(), 4);
             std::memcpy(&fl, b.data() + 4 + rl, 4);
             std::string f = b.substr(size_t(8 + rl), size_t(fl));
             f.resize(12, ' ');
             w.setdata(v, b.substr(0, size_t(4 + rl)) + text(f + std::string(40, 'x')));
         }, {}, &none, 6},
        // Every group's records are checked at its load: in By.2, x's
        // column count made 2 and c's columns moved after them, so that only
        // the check against x's one column refuses the group.
        {"class by", ZSR_EFFSIZES, "a group's effect with a column count its levels do not give", x2, {327, 314}, &none, 5, {},
         nullptr, 0, "grp=1 grp=2 grp=3"},
        // The index build fails at group 3 (result 11: the first scoring
        // group is excluded); the groups indexed before it are still found.
        {"class by", ZSR_BYVALUES, "no ByValues in group 3", drop("By.3/ByValues"), {322}, &none, 4, {}, nullptr, 0,
         "grp=1 grp=2 grp=3"},
        // ---- the nested CLASS model, without and with BY groups
        {"nested", ZSR_GLMEF, "a nested member outside the CLASS variables", glmef("", "ph_ecog(sex)", [](kvs::Glmef &g) { g.nest[0] = 7; }),
         {302}, any, -1, {false}},
        {"nested", ZSR_GLMEF, "a negative crossed member", glmef("", "ph_ecog(sex)", [](kvs::Glmef &g) { g.cross[0] = -1; }), {302},
         any, -1, {false}},
        {"nested", ZSR_GLMEF, "a nested member that is a constructed code",
         glmef("", "ph_ecog(sex)", [](kvs::Glmef &g) { g.nest[0] = -10000000; }), {302}, any, -1, {false}},
        {"nested", ZSR_EFFSIZES, "basecols past effcols", sizes("ph_ecog(sex)", [](std::vector<int32_t> &v) { v[3] = v[2] + 1000; }),
         {302}, any, -1, {false}},
        {"nested", ZSR_EFFSIZES, "a negative basecols", sizes("ph_ecog(sex)", [](std::vector<int32_t> &v) { v[3] = -1; }), {302}, any,
         -1, {false}},
        {"nested", ZSR_EFFSIZES, "a base column count its levels do not give",
         sizes("ph_ecog(sex)", [](std::vector<int32_t> &v) { v[3] = v[2] - 1; }), {337, 302}, any, -1, {false}},
        {"nested", ZSR_CLSLEVELS, "a level count of 2^31 - 1", ecoglevels("", big), {302}, any, -1, {false}},
        {"nested", ZSR_CLSLEVELS, "a level count of 2^31", ecoglevels("", wrapped), {302}, any, -1, {false}},
        // A count that is not the design's is refused when the store is read.
        {"nested", ZSR_PARAMETERS, "estimates claimed 2^31 - 1", set("Model/FitInfo/Parameters", ints({8, big}) + std::string(24, '\0')),
         {328, 302}, any, -1, {false}},
        {"nested", ZSR_PARAMETERS, "estimates claimed 2^31", set("Model/FitInfo/Parameters", ints({8, wrapped}) + std::string(24, '\0')),
         {323, 313, 212}, any, -1, {false}},
        {"nested", ZSR_ZLEVMOD, "a ZLEVMOD effect count of 2^31 - 1", poke("Model/ZLEVMOD", 4, big), {302}, any, -1, {false}},
        {"nested", ZSR_ZLEVMOD, "a ZLEVMOD effect count of 2^24", poke("Model/ZLEVMOD", 4, 1 << 24), {302}, any, -1, {false}},
        {"nested", ZSR_PARMNAMES, "a ParmNames text of 2^31 - 1", set("ParmNames", ints({big}) + "age"), {}, any, -1, {true}},
        {"nested", ZSR_VARLABEL, "a label claimed 2^31 - 1", agelabel(ints({big}) + "age"), {325, 302}, any, -1, {false}},
        {"nested", ZSR_VARLABEL, "a label of 300 bytes: cut to 256", agelabel(ints({300}) + longtext), {}, any, -1, {true}},
        {"nested", ZSR_CREATEDBY, "a CreatedBy of 300 bytes: cut", set("CreatedBy", ints({300}) + longtext), {}, any, -1, {true}},
        {"nested", ZSR_PARAMETERS, "a NaN estimate", estimate("", 0, std::nan("")), {326, 313, 212}, any, -1, {false}},
        {"nested", ZSR_PARAMETERS, "an infinite last estimate", estimate("", -1, -HUGE_VAL), {326, 313, 212}, any, -1, {false}},
        {"nested", ZSR_CREATEDBY, "a CreatedBy that cannot be read", set("CreatedBy", ints({big}) + "x"), {325, 302}, any, -1, {false}},
        {"nested", ZSR_CREATEDBY, "a CreatedBy of a negative length", set("CreatedBy", ints({-1})), {325, 302}, any, -1, {false}},
        {"nested by", ZSR_PARAMETERS, "a NaN estimate in the second BY group", estimate("By.2/", 0, std::nan("")), {326, 313, 212}, any,
         -1, {true, false}},
        {"nested by", ZSR_GLMEF, "a damaged second BY group", glmef("By.2/", "ph_ecog(sex)", [](kvs::Glmef &g) { g.nest[0] = 7; }),
         {314, 212}, any, -1, {true, false}},
        {"nested by", ZSR_PARAMETERS, "a second BY group without estimates", drop("By.2/Model/FitInfo/Parameters"), {313, 212}, any, -1,
         {true, false}},
        {"nested by", ZSR_CLSORTHO, "a second BY group without OrthoColMat",
         [](sh::StoreWriter &w) { w.drop(w.path(kvs::clsdir(w, "By.2/", "ph_ecog") + "/OrthoColMat")); }, {}, any, -1, {true, true}},
        {"nested by", ZSR_CLSLEVELS, "a second BY group with a level count of 2^31 - 1", ecoglevels("By.2/", big), {314, 212}, any, -1,
         {true, false}},
        // ---- constructed effects
        {"bsp", ZSR_PARSEINFO, "no EftParseInfo", drop("Model/EftParseInfo"), {302}, any, 1},
        {"bsp", ZSR_EFTVARS, "no EftVars", drop("Model/EftVars"), {302}, any, 1},
        {"bsp", ZSR_CEFSIZES, "a record index outside the records", poke("Model/EftVars/sage.0/Sizes", 0, 5), {302}, any, 1},
        {"bsp", ZSR_CEFSIZES, "a negative member count", poke("Model/EftVars/sage.0/Sizes", 8, -1), {302}, any, 1},
        {"bsp", ZSR_CEFVARLISTS, "a member count the list does not hold", poke("Model/EftVars/sage.0/varLists", 0, 2), {302}, any, 1},
        {"bsp", ZSR_CEFVARLISTS, "a member outside the continuous variables", poke("Model/EftVars/sage.0/varLists", 4, 9), {325, 302},
         any, 1},
        {"bsp", ZSR_EFFCT, "a constructed member outside the records", set("Model/Effects/e.0/EftVarInfo/EfCt", ints({3})), {325, 302},
         any, 1},
        {"bsp", ZSR_SPLKNOTS, "a knot vector shorter than 2 x degree", poke("Model/EftVars/sage.0/KnotsForVar", 4, 5), {302}, any, 1},
        {"bsp", ZSR_SPLKNOTS, "a knot count past its item's end", poke("Model/EftVars/sage.0/KnotsForVar", 4, 1000000), {302}, any, 1},
        {"bsp", ZSR_SPLKNOTS, "no knot vectors", drop("Model/EftVars/sage.0/KnotsForVar"), {302}, any, 1},
        {"bsp", ZSR_SPLSIZES, "a spline of more columns than its values hold", poke("Model/EftVars/sage.0/SplineControl/Sizes", 20, 99),
         {302}, any, 1},
        {"bsp", ZSR_SPLSIZES, "a spline degree out of range", poke("Model/EftVars/sage.0/SplineControl/Sizes", 16, -2), {302}, any, 1},
        {"ssc", ZSR_CEFSIZES, "a sharing offset past the lead's values", poke("Model/EftVars/ssc_age:2.1/Sizes", 16, 40), {302}, any, 1},
        {"ssc", ZSR_CEFSIZES, "a sharing record whose lead is another", poke("Model/EftVars/ssc_age:2.1/Sizes", 36, 1), {302}, any, 1},
        {"poly", ZSR_POLYVECTORS, "a degstart past nterms", poke("Model/EftVars/s_wt_loss.0/PolyControl/Vectors", 8, 99), {302}, any, 1},
        {"poly", ZSR_POLYVECTORS, "a termnext past nterms", poke("Model/EftVars/s_wt_loss.0/PolyControl/Vectors", 20, 99), {302}, any, 1},
        {"poly", ZSR_POLYSIZES, "a term list shorter than the variables", poke("Model/EftVars/s_wt_loss.0/PolyControl/Sizes", 16, 1),
         {302}, any, 1},
        {"poly", ZSR_POLYCENTER, "no centres and scales", drop("Model/EftVars/s_wt_loss.0/PolyControl/CenterScale"), {302}, any, 1},
        {"poly", ZSR_POLYVECTORS, "a term variable outside the continuous variables",
         poke("Model/EftVars/s_wt_loss.0/PolyControl/Vectors", 36, 7), {325, 302}, any, 1},
        {"union", ZSR_LEVELMAP, "a level map entry outside the columns", poke("Model/EftVars/un.0/mmMap", 0, 50), {302}, any, 1},
        {"union", ZSR_LEVELMAP, "a level map shorter than the levels", set("Model/EftVars/un.0/mmMap", ints({0, 1})), {302}, any, 1},
        {"lag tree", ZSR_LAGTREE, "withinTree with fewer than S records", [](sh::StoreWriter &w) {
             std::string b = w.data(w.path("Model/EftVars/lg.0/LagControl/withinTree"));
             w.setdata(w.path("Model/EftVars/lg.0/LagControl/withinTree"), b.substr(0, b.size() / 2));
         }, {302}, any, 1},
        {"lag tree", ZSR_LAGTREE, "a subject number outside the table", poke("Model/EftVars/lg.0/LagControl/withinTree", 0, 999), {302},
         any, 1},
        {"lag tree", ZSR_LAGTREE, "a subject key given twice", [](sh::StoreWriter &w) {
             std::string b = w.data(w.path("Model/EftVars/lg.0/LagControl/withinTree"));
             std::memcpy(&b[16 + 8], &b[8], 8);  // record 1's key := record 0's
             w.setdata(w.path("Model/EftVars/lg.0/LagControl/withinTree"), b);
         }, {302}, any, 1},
        {"lag tree", ZSR_LAGVECTORS, "a subject variable outside the CLASS variables", poke("Model/EftVars/lg.0/LagControl/Vectors", 0, 12),
         {325, 302}, any, 1},
        {"lag tree", ZSR_LAGSUBJECTS, "a lagged level past the lagged variable's levels",
         poke("Model/EftVars/lg.0/LagControl/Subjects", 8, 77), {302}, any, 1},
        {"lag tree", ZSR_LAGSCALARS, "a negative lag distance", poke("Model/EftVars/lg.0/LagControl/Scalars", 0, -1), {302}, any, 1},
        {"lag tree", ZSR_LAGSUBJECTS, "no subject table", drop("Model/EftVars/lg.0/LagControl/Subjects"), {302}, any, 1},
        {"lag alt", ZSR_LAGSUBJECTS, "more alternative subjects than withinTree holds",
         poke("Model/EftVars/lg.0/LagControl/AltSubjects", 0, 31), {302}, any, 1},
        // A constructed effect of no members; a spline whose sizes disagree.
        {"bsp2", ZSR_EFFSIZES, "a spline effect's base column count set to 0", poke("Model/Effects/e.0/Sizes", 12, 0), {337, 302}, any, 1},
        {"bsp2", ZSR_CEFSIZES, "a constructed effect's index that its folder's name gives", poke("Model/EftVars/sage.0/Sizes", 0, 0),
         {}, any, 2},
        {"bsp2", ZSR_CEFSIZES, "a spline of no members", poke("Model/EftVars/sage.0/Sizes", 8, 0), {338, 302}, any, 1, {},
         "The item store fits.bad is damaged: its item Model/EftVars/sage.0/Sizes gives the member count as 0, outside 1 to "
         "16777216."},
        {"bsp2", ZSR_SPLSIZES, "the degree lowered", poke("Model/EftVars/sage.0/SplineControl/Sizes", 16, 2), {337, 302}, any, 1, {},
         "The item store fits.bad is damaged: its item Model/EftVars/sage.0/SplineControl/Sizes gives the total knot count as 9 "
         "where its degree, knot count and members give 7."},
        {"bsp2", ZSR_SPLSIZES, "the knot count raised", poke("Model/EftVars/sage.0/SplineControl/Sizes", 8, 4), {337, 302}, any, 1},
        {"bsp2", ZSR_SPLSIZES, "the total knots lowered", poke("Model/EftVars/sage.0/SplineControl/Sizes", 12, 8), {337, 302}, any, 1},
        {"bsp2", ZSR_SPLSIZES, "the columns per variable lowered", poke("Model/EftVars/sage.0/SplineControl/Sizes", 20, 6), {337, 302},
         any, 1, {},
         "The item store fits.bad is damaged: its item Model/EftVars/sage.0/SplineControl/Sizes gives the column count of a "
         "variable as 6 where its degree and knot count give 7."},
        {"bsp2", ZSR_SPLKNOTS, "a knot vector of 8 knots", poke("Model/EftVars/sage.0/KnotsForVar", 4, 8), {337, 302}, any, 1},
        {"tpf", ZSR_SPLSIZES, "a truncated power spline's columns lowered", poke("Model/EftVars/ssp.0/SplineControl/Sizes", 20, 5),
         {337, 302}, any, 1},
        {"tpf", ZSR_SPLSIZES, "a truncated power spline's knot count raised", poke("Model/EftVars/ssp.0/SplineControl/Sizes", 8, 3),
         {337, 302}, any, 1},
        {"tpf", ZSR_CEFLABELS, "a spline's columns against its labels", poke("Model/EftVars/ssp.0/Sizes", 16, 5), {302}, any, 1},
    };
    const std::vector<Base> all = bases();
    auto base = [&](const char *name) -> const Base * {
        for (const Base &b : all)
            if (std::strcmp(b.name, name) == 0) return &b;
        return nullptr;
    };
    // The peak of a good store's run: the job's own memory.
    std::map<std::string, size_t> basepeak;
    for (const Base &b : all) {
        if (!b.peak) continue;
        std::ofstream(dir(b) / "bad.kvstore", std::ios::binary | std::ios::trunc) << good(b);
        basepeak[b.name] = scorebad(b, dir(b), 0).peak;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + zsrecords[c.rec].path + ": " + c.what);
        const Base *b = base(c.base);
        ASSERT_NE(b, nullptr);
        sh::StoreWriter w("x");
        std::string why;
        ASSERT_TRUE(sh::StoreWriter::load(good(*b), &w, &why)) << why;
        c.edit(w);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string bytes = w.bytes(c.header);
        std::ofstream(dir(*b) / "bad.kvstore", std::ios::binary | std::ios::trunc) << bytes;
        const Seen s = scorebad(*b, dir(*b), c.variant);
        EXPECT_EQ(s.msgs, c.msgs) << sh::out_text();
        if (c.steps) {
            EXPECT_EQ(s.steps, *c.steps);
        }
        if (c.rows >= 0) {
            EXPECT_EQ(s.rows, c.rows) << sh::out_text();
        }
        if (!c.scored.empty()) {
            EXPECT_EQ(s.scored, c.scored) << sh::out_text();
        }
        if (c.text) {
            EXPECT_EQ(s.first, c.text);
        }
        if (c.bylines) {
            EXPECT_EQ(s.bylines, c.bylines);
        }
        EXPECT_TRUE(s.fitted) << "the fitted model's row is kept in every table\n" << sh::out_text();
        EXPECT_TRUE(s.unnamed.empty()) << (s.unnamed.empty() ? std::string() : s.unnamed[0]);
        if (b->peak) {
            EXPECT_LT(s.peak, basepeak[b->name] + 4 * bytes.size() + (size_t(256) << 10)) << "peak " << s.peak;
        }
        EXPECT_EQ(sh::store_openhandles(), 0);
    }
}

// One flipped bit in the stored estimates: the checksum refuses the store
// naming it (the file, not a record: the only row not sealed), and the
// fitted model alone is scored.
TEST_F(Schema, AFlippedBitIsRefusedByTheChecksum)
{
    const Base b = bases()[0];
    const std::string &g = good(b);
    sh::StoreWriter w("x");
    ASSERT_TRUE(sh::StoreWriter::load(g, &w, nullptr));
    const std::string est = w.data(w.path("Model/FitInfo/Parameters"));
    const size_t at = g.find(est);
    ASSERT_NE(at, std::string::npos);
    std::string flipped = g;
    flipped[at + 8 + 6] = char(flipped[at + 8 + 6] ^ 0x04);  // the first estimate's exponent
    std::ofstream(dir(b) / "bad.kvstore", std::ios::binary | std::ios::trunc) << flipped;
    const Seen s = scorebad(b, dir(b), 0);
    EXPECT_EQ(s.msgs, (std::vector<int>{302}));
    std::string all;
    for (const sh::Msg &m : sh::host().msgs) all += m.text + "\n";
    EXPECT_NE(all.find("bad.kvstore: damaged: its bytes give the checksum "), std::string::npos) << all;
    EXPECT_EQ(s.scored, std::vector<bool>{false});
    EXPECT_TRUE(s.fitted);
    EXPECT_EQ(sh::store_openhandles(), 0);
}

// The table names every record once, in the order of its ids, and every
// field's range is a range.
TEST(SchemaTable, RecordsAndFieldsAreInOrder)
{
    for (int k = 0; k < ZSR_N; ++k) {
        EXPECT_EQ(zsrecords[k].id, k);
        EXPECT_NE(zsrecords[k].path, nullptr);
    }
    for (int k = 0; k < ZSF_N; ++k) {
        EXPECT_EQ(zsfields[k].id, k);
        EXPECT_TRUE(zsfields[k].bound != ZSB_NUM || zsfields[k].lo <= zsfields[k].hi) << zsfields[k].name;
    }
    for (int k = 0; k < zsnrules; ++k) EXPECT_NE(zsrules[k].check, nullptr);
    EXPECT_TRUE(zsin(ZSF_CEFMEMBERS, 1));
    EXPECT_FALSE(zsin(ZSF_CEFMEMBERS, 0));
    EXPECT_FALSE(zsin(ZSF_EFFINDEX, 0));  // a bound without a design: out of range
    ModelDesign md{};
    md.neff = 3;
    EXPECT_TRUE(zsin(ZSF_EFFINDEX, 2, &md));
    EXPECT_FALSE(zsin(ZSF_EFFINDEX, 3, &md));
    EXPECT_FALSE(zsin(ZSF_EFFINDEX, -1, &md));
}

// Every store of the fuzz corpus (stores the writer made over the rounds)
// is read and scored on the fuzz target's rows, none refused; the lung
// model's, with the fitted estimates, scores to the fitted model's
// numbers, in one group and in three.
TEST_F(Schema, EveryCorpusStoreIsReadAndScored)
{
    const fs::path corpus = fs::path(KV_SOURCE_DIR) / "tests/fuzz/corpus";
    const json lung = kv::lungjob("lung-store.json");
    json job = {{"procedure", "VELTA"}, {"data", "lung20.csv"},
                {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
                {"model", "age sex ph_ecog"}, {"ties", "efron"}, {"fit", lung["fit"]},
                {"roc", json::array({{{"store", "corp.c"}, {"label", "stored"}}})},
                {"roc_options", {{"label", "fitted"}}},
                {"concordance", {{"type", "harrell"}, {"se", true}}}, {"libraries", {{"corp", lib_.string()}}}};
    json byjob = job;
    byjob["data"] = "lung20by.csv";
    byjob["by"] = {"grp"};
    byjob["by_match"] = false;
    const json g = {{"estimates", {0.0135, -0.572, 0.4565}},
                    {"covariance", {9.5e-05, 1.1e-05, 0.0306, -0.00023, -0.00137, 0.0141}}};
    byjob["fit"] = {{"by_groups", {g, g, g}}};
    json lagjob = {{"procedure", "VELTA"}, {"data", "lagsurv.csv"},
                   {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
                   {"model", "x"}, {"ties", "efron"}, {"fit", {{"estimates", {0.1}}, {"covariance", {0.01}}}},
                   {"roc", job["roc"]}, {"roc_options", {{"label", "fitted"}}},
                   {"concordance", {{"type", "harrell"}, {"se", true}}}, {"libraries", {{"corp", lib_.string()}}}};
    int n = 0;
    for (const auto &e : fs::directory_iterator(corpus)) {
        const std::string name = e.path().stem().string();
        SCOPED_TRACE(name);
        ++n;
        fs::copy_file(e.path(), lib_ / "c.kvstore", fs::copy_options::overwrite_existing);
        const bool by = name.size() > 2 && name.compare(name.size() - 2, 2, "by") == 0;
        const bool lag = name.rfind("lag", 0) == 0;
        Ran r = runjob(lag ? lagjob : by ? byjob : job,
                       lag ? std::string(KV_DATADIR) : std::string(KV_SOURCE_DIR) + "/tests/fuzz");
        ASSERT_EQ(r.rc, 0) << r.err << "\n" << r.text;
        // A store of two BY groups scored by three: the third has no stored group (313).
        for (int id : r.msgs) EXPECT_TRUE(id == 313 && by) << id << ": " << r.first;
        int stored = 0, fitted = 0;
        for (const auto &row : r.rows) (row.back().s == "stored" ? stored : fitted) += 1;
        EXPECT_EQ(stored, by ? fitted - int(r.msgs.size()) : fitted) << r.text;  // every other group scored by both
        EXPECT_GE(stored, 1) << r.text;
        if (name == "lung" || name == "lungby") {
            for (size_t k = 0; k + 1 < r.rows.size(); k += 2)
                for (size_t c = 0; c < 6; ++c) {
                    const double a = r.rows[k][c].d, b = r.rows[k + 1][c].d;
                    EXPECT_TRUE(a == b || (a != a && b != b)) << "row " << k << " cell " << c << ": " << a << " " << b;
                }
        }
        EXPECT_EQ(sh::store_openhandles(), 0);
    }
    EXPECT_GE(n, 9);
}


// The covariance's cells against a design of 65536 columns, which need
// 65536 x 65537 / 2 = 2147516416 cells, above 2^31 - 1: a store holding 5
// is refused with that figure as it is, not wrapped to 32 bits.
TEST_F(Schema, TheCellsAWideDesignNeedsAreSaidAsTheyAre)
{
    const int n = 65536;
    const fs::path d = lib_ / "wide";
    fs::create_directories(d);
    {
        std::ofstream f(d / "wide.csv");
        f << "t,c,g\n";
        for (int i = 0; i < n; ++i) f << (i + 1) << ',' << (i % 2) << ',' << (i + 1) << '\n';
    }
    json j = {{"procedure", "VELTA"}, {"data", "wide.csv"},
              {"response", {{"time", "t"}, {"censor", "c"}, {"censor_values", {0}}}},
              {"class", json::array({{{"var", "g"}, {"param", "glm"}}})}, {"model", "g"},
              {"fit", {{"estimates", std::vector<double>(size_t(n), 0.0)}}},
              {"libraries", {{"fits", d.string()}}}, {"store", "fits.good"}};
    const std::string good = runstore(j, d, d);
    ASSERT_FALSE(good.empty());
    sh::StoreWriter w("x");
    std::string why;
    ASSERT_TRUE(sh::StoreWriter::load(good, &w, &why)) << why;
    const int fit = w.path("Model/FitInfo");
    ASSERT_GE(fit, 0);
    const int cov = w.path("Model/FitInfo/Covariance");
    const std::string cells = ints({8, 5}) + std::string(40, '\0');
    if (cov >= 0) w.setdata(cov, cells);
    else w.item(fit, "Covariance", cells);
    std::ofstream(d / "bad.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
    j.erase("store");
    j["roc"] = json::array({{{"store", "fits.bad"}, {"label", "Stored"}}});
    const Ran r = runjob(j, d.string());
    EXPECT_EQ(r.first, "The item store fits.bad is damaged: its covariance holds 5 cells where 65536 design columns need "
                       "2147516416.")
        << r.text;
}

}  // namespace
