// The item store's records against their schema (restore/zschema.h). One
// table of damaged stores: each row a record of a store the project
// writes, an alteration of it and the messages that refuse it; the writer
// seals what it writes, so the checksum agrees and the restore's own
// checks are what refuse. Then every store of the fuzz corpus, read and
// scored: none is refused, and those of the job's own model score to its
// fitted numbers.
#include <gtest/gtest.h>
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
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Guard {
    ~Guard()
    {
        sh::out_setdir("");
        sh::out_reset();
        sh::store_libclear();
    }
};

struct Ran {
    int rc = -1;
    std::vector<std::vector<sh::OutVal>> rows;  // "Concordance", the source's label last
    std::string text, err;
    std::vector<int> msgs;                     // set 1054, 300 and up, in order
    std::string first;                         // the first of them, verbatim
};

Ran runjob(const json &j, const std::string &dir)
{
    Ran r;
    sh::Drive d;
    if (!kv::prepjob(j, dir, &d, &r.err)) return r;
    r.rc = sh::drive_run(&d);
    if (r.err.empty()) r.err = d.storeerr;
    r.text = sh::out_text();
    for (const auto &t : sh::out_tables())
        if (t.name == "Concordance")
            for (const auto &row : t.rows) r.rows.push_back(row);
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

// A store the project writes: the job that fits and stores it (as
// fits.MEMBER), the job that scores it, and the folder of their data.
struct Base {
    const char *name;
    std::function<json(const fs::path &lib)> fit;  // stores fits.good
    std::function<json(const fs::path &lib)> score;  // scores fits.bad
    std::string dir;
};

json lungfit(const fs::path &lib)
{
    json s = kv::lungjob("lung-store.json");
    s["libraries"] = {{"fits", lib.string()}};
    s["store"] = "fits.good";
    s.erase("output");
    return s;
}
json lungscore(const fs::path &lib)
{
    json j = kv::lungjob("lung-score.json");
    j["libraries"] = {{"fits", lib.string()}};
    j["roc"][0]["store"] = "fits.bad";
    j.erase("output");
    return j;
}

// A model of constructed effects on the lung data: the EFFECT statements
// and the model.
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

std::vector<Base> bases()
{
    const json bsp = json::array({{{"name", "sage"}, {"type", "spline"}, {"vars", {"age"}}, {"nknots", 3}}});
    const json tpf = json::array({{{"name", "ssp"}, {"type", "spline"}, {"vars", {"age", "wt_loss"}}, {"nknots", 2}, {"basis", "tpf"}}});
    return {
        {"lung", lungfit, lungscore, kv::lungdir()},
        {"bsp", cefjob(bsp, "sage sex", false), cefjob(bsp, "sage sex", true), kv::lungdir()},
        {"tpf", cefjob(tpf, "ssp sex", false), cefjob(tpf, "ssp sex", true), kv::lungdir()},
    };
}

using Edit = std::function<void(sh::StoreWriter &)>;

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

class Schema : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        lib_ = kv::freshdir("schema");
    }
    // The bytes of base b's store, written once.
    const std::string &good(const Base &b)
    {
        if (!good_.count(b.name)) {
            Ran s = runjob(b.fit(lib_), b.dir);
            EXPECT_EQ(s.rc, 0) << b.name << ": " << s.err;
            good_[b.name] = slurp(lib_ / "good.kvstore");
        }
        return good_[b.name];
    }
    fs::path lib_;
    std::map<std::string, std::string> good_;
    Guard guard_;
};

// Damaged stores: the record, the alteration, and the messages (set 1054,
// 300 and up, in order); the first verbatim where given. The run goes on
// with the fitted model, and nothing stays open.
TEST_F(Schema, DamagedStoresAreRefusedByTheirRecordsChecks)
{
    struct Case {
        const char *base;
        ZsRec rec;
        const char *what;  // the alteration
        Edit edit;
        std::vector<int> msgs;
        const char *text = nullptr;
    } cases[] = {
        // An effect's base columns against its levels (a design row writes
        // basecols values from the effect's first column: 0 wrote none).
        {"lung", ZSR_EFFSIZES, "an effect's base column count set to 0", poke("Model/Effects/e.0/Sizes", 12, 0), {337, 302},
         "The item store fits.bad is damaged: its item Model/Effects/e.0/Sizes gives the base column count as 0 where the "
         "effect's levels give 1."},
        {"lung", ZSR_EFFSIZES, "the last effect's base column count set to 0", poke("Model/Effects/e.2/Sizes", 12, 0), {337, 302}},
        {"lung", ZSR_EFFSIZES, "a base column count past the effect's columns", poke("Model/Effects/e.2/Sizes", 12, 2), {302}},
        {"bsp", ZSR_EFFSIZES, "a spline effect's base column count set to 0", poke("Model/Effects/e.0/Sizes", 12, 0), {337, 302}},
        // Indices two records carry: "Sizes" and "GLMEF", a variable's
        // VarInfo and the effect named for it.
        {"lung", ZSR_EFFSIZES, "two effects' Sizes swapped", swap("Model/Effects/e.1/Sizes", "Model/Effects/e.2/Sizes"), {337, 302},
         "The item store fits.bad is damaged: its item Model/Effects/e.1/Sizes gives the effect index as 2 where "
         "Model/Effects/e.1/GLMEF gives 1."},
        {"lung", ZSR_GLMEF, "two variables' VarInfo swapped", swap("Contvars/age/VarInfo", "Contvars/sex/VarInfo"), {339, 302},
         "The item store fits.bad is damaged: its effect age is made of sex."},
        {"lung", ZSR_GLMEF, "the other two variables' VarInfo swapped", swap("Contvars/sex/VarInfo", "Contvars/ph_ecog/VarInfo"),
         {339, 302}},
        {"bsp", ZSR_CEFSIZES, "a constructed effect's index against its folder's name", poke("Model/EftVars/sage.0/Sizes", 0, 0),
         {}},  // the same index: nothing to refuse
        // A constructed effect of no members; a spline whose sizes disagree.
        {"bsp", ZSR_CEFSIZES, "a spline of no members", poke("Model/EftVars/sage.0/Sizes", 8, 0), {338, 302},
         "The item store fits.bad is damaged: its item Model/EftVars/sage.0/Sizes gives the member count as 0, outside 1 to "
         "16777216."},
        {"bsp", ZSR_SPLSIZES, "the degree lowered", poke("Model/EftVars/sage.0/SplineControl/Sizes", 16, 2), {337, 302},
         "The item store fits.bad is damaged: its item Model/EftVars/sage.0/SplineControl/Sizes gives the total knot count as 9 "
         "where its degree, knot count and members give 7."},
        {"bsp", ZSR_SPLSIZES, "the knot count raised", poke("Model/EftVars/sage.0/SplineControl/Sizes", 8, 4), {337, 302}},
        {"bsp", ZSR_SPLSIZES, "the total knots lowered", poke("Model/EftVars/sage.0/SplineControl/Sizes", 12, 8), {337, 302}},
        {"bsp", ZSR_SPLSIZES, "the columns per variable lowered", poke("Model/EftVars/sage.0/SplineControl/Sizes", 20, 6),
         {337, 302},
         "The item store fits.bad is damaged: its item Model/EftVars/sage.0/SplineControl/Sizes gives the column count of a "
         "variable as 6 where its degree and knot count give 7."},
        {"bsp", ZSR_SPLKNOTS, "a knot vector of 8 knots", poke("Model/EftVars/sage.0/KnotsForVar", 4, 8), {337, 302}},
        {"tpf", ZSR_SPLSIZES, "a truncated power spline's columns lowered", poke("Model/EftVars/ssp.0/SplineControl/Sizes", 20, 5),
         {337, 302}},
        {"tpf", ZSR_SPLSIZES, "a truncated power spline's knot count raised", poke("Model/EftVars/ssp.0/SplineControl/Sizes", 8, 3),
         {337, 302}},
        {"tpf", ZSR_CEFLABELS, "a spline's columns against its labels", poke("Model/EftVars/ssp.0/Sizes", 16, 5), {302}},
    };
    const std::vector<Base> all = bases();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + zsrecords[c.rec].path + ": " + c.what);
        const Base *b = nullptr;
        for (const Base &x : all)
            if (std::strcmp(x.name, c.base) == 0) b = &x;
        ASSERT_NE(b, nullptr);
        sh::StoreWriter w("x");
        std::string why;
        ASSERT_TRUE(sh::StoreWriter::load(good(*b), &w, &why)) << why;
        c.edit(w);
        std::ofstream(lib_ / "bad.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
        Ran r = runjob(b->score(lib_), b->dir);
        EXPECT_EQ(r.msgs, c.msgs) << r.text;
        if (c.text) {
            EXPECT_EQ(r.first, c.text);
        }
        ASSERT_FALSE(r.rows.empty()) << r.text;
        EXPECT_EQ(r.rows.back().back().s, "Cox model") << r.text;
        EXPECT_EQ(r.rows.size(), c.msgs.empty() ? 2u : 1u) << r.text;
        EXPECT_EQ(sh::store_openhandles(), 0);
    }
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

}  // namespace
