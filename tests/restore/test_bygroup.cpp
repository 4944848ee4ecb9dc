// Stored models with BY groups: a store of the lung model laid out in
// "By.%d" groups, scored by data without BY variables (1054/372: the stored
// groups are taken in order from group 1, in either mode), and damaged
// "ByVars" directories, each refused with its messages and step codes.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include "abi/rqmodule.h"
#include "abi/rqstore.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "restore/zby.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lungdir() { return std::string(KV_SOURCE_DIR) + "/examples/lung"; }

json lungjob(const char *file)
{
    std::ifstream in(lungdir() + "/" + file);
    return json::parse(in);
}

struct Scored {
    int rc = -1;
    std::vector<std::vector<sh::OutVal>> rows;  // "Concordance" rows
    std::vector<int> msgs;                      // set-1054 messages of 300 and up, in order
    std::string text;
};

// Runs a job; bymatch: the instance's BY-matching mode byte.
Scored score(const json &j, bool bymatch)
{
    Scored r;
    sh::reset();
    sh::out_reset();
    sh::Drive d;
    std::string err;
    if (!sh::drive_parse(j.dump(), lungdir(), &d, &err)) return r;
    d.dj.outdir.clear();
    if (sh::drive_prepare(&d, kv::module()->desc->handler) != 0) return r;
    d.mi().bymatch = bymatch ? 1 : 0;
    r.rc = sh::drive_run(&d);
    r.text = sh::out_text();
    for (const auto &t : sh::out_tables())
        if (t.name == "Concordance")
            for (const auto &row : t.rows) r.rows.push_back(row);
    for (const sh::Msg &m : sh::host().msgs)
        if (m.set == MSGSET_OWN && m.id >= 300) r.msgs.push_back(m.id);
    return r;
}

std::string dbl(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string ints(std::vector<int32_t> v) { return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 4); }
std::string text(const std::string &t) { return ints({int32_t(t.size())}) + t; }

// The lung store's group items, as paths under a group directory.
const char *kGroupItems[] = {
    "NPass", "DVKInfo", "ParmNames", "ParmLabels", "Model/ZLEVMOD", "Model/FitInfo/Parameters",
    "Model/FitInfo/Covariance",
    "Model/Effects/e.0/GLMEF", "Model/Effects/e.0/Sizes", "Model/Effects/e.0/varLists",
    "Model/Effects/e.0/EftVarInfo/BaseName", "Model/Effects/e.0/Levels",
    "Model/Effects/e.1/GLMEF", "Model/Effects/e.1/Sizes", "Model/Effects/e.1/varLists",
    "Model/Effects/e.1/EftVarInfo/BaseName", "Model/Effects/e.1/Levels",
    "Model/Effects/e.2/GLMEF", "Model/Effects/e.2/Sizes", "Model/Effects/e.2/varLists",
    "Model/Effects/e.2/EftVarInfo/BaseName", "Model/Effects/e.2/Levels",
};

// The directory at path p under parent, made where missing.
int mkpath(sh::StoreWriter &w, int parent, const std::string &p)
{
    size_t s = 0;
    int at = parent;
    while (s < p.size()) {
        size_t e = p.find('/', s);
        std::string name = p.substr(s, e == std::string::npos ? std::string::npos : e - s);
        int f = w.find(at, name);
        at = f >= 0 ? f : w.dir(at, name);
        if (e == std::string::npos) break;
        s = e + 1;
    }
    return at;
}

struct Group {
    double est_scale;   // the group's estimates: the fitted ones times this
    std::string byline; // "" none
};

// The lung store laid out in BY groups of the variable sex (numeric, stored
// format none), group g holding groups[g - 1].
std::string bystore(const std::string &good, const std::vector<Group> &groups,
                    const std::function<void(sh::StoreWriter &)> &edit = nullptr)
{
    sh::StoreWriter src("x"), w("x");
    EXPECT_TRUE(sh::StoreWriter::load(good, &src, nullptr));
    EXPECT_TRUE(sh::StoreWriter::load(good, &w, nullptr));
    for (const char *p : {"NPass", "DVKInfo", "ParmNames", "ParmLabels", "Model"}) w.drop(w.path(p));
    int byv = w.dir(0, "ByVars");
    int sex = w.dir(byv, "sex");
    w.item(sex, "Position", ints({0}));
    w.item(sex, "VarInfo", src.data(src.path("Contvars/sex/VarInfo")));
    w.item(sex, "Label", text("Sex"));
    for (size_t g = 0; g < groups.size(); ++g) {
        int gd = w.dir(0, "By." + std::to_string(g + 1));
        for (const char *p : kGroupItems) {
            std::string path(p);
            size_t cut = path.rfind('/');
            int parent = cut == std::string::npos ? gd : mkpath(w, gd, path.substr(0, cut));
            std::string bytes = src.data(src.path(p));
            if (path == "Model/FitInfo/Parameters") {
                for (size_t k = 8; k + 8 <= bytes.size(); k += 8) {
                    double v;
                    std::memcpy(&v, bytes.data() + k, 8);
                    v *= groups[g].est_scale;
                    std::memcpy(&bytes[k], &v, 8);
                }
            }
            w.item(parent, cut == std::string::npos ? path : path.substr(cut + 1), bytes);
        }
        int bv = mkpath(w, gd, "ByValues/sex");
        char f[16];
        std::snprintf(f, sizeof f, "%12d", int(g + 1));
        w.item(bv, "Values", text(dbl(double(g + 1))) + text(f));
        if (!groups[g].byline.empty()) w.item(gd, "Byline", text(groups[g].byline));
    }
    if (edit) edit(w);
    return w.bytes();
}

class ByStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        lib_ = kv::tmpdir() / "bystores";
        fs::remove_all(lib_);
        fs::create_directories(lib_);
        json s = lungjob("lung-store.json");
        s["libraries"] = {{"fits", lib_.string()}};
        s.erase("output");
        sh::reset();
        sh::out_reset();
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(sh::drive_parse(s.dump(), lungdir(), &d, &err)) << err;
        d.dj.outdir.clear();
        ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
        ASSERT_EQ(sh::drive_run(&d), 0);
        std::ifstream in(lib_ / "lungfit.kvstore", std::ios::binary);
        good_.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(good_.empty());
    }
    void TearDown() override
    {
        sh::out_setdir("");
        sh::out_reset();
        sh::store_libclear();
    }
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

// Damaged "ByVars" and group directories: each row the damage, the
// messages (set 1054, 300 and up, in order), the step codes and whether the
// stored source is scored.
TEST_F(ByStore, DamagedByVariablesAreRefused)
{
    using Edit = std::function<void(sh::StoreWriter &)>;
    auto set = [](const char *path, std::string bytes) {
        return Edit([=](sh::StoreWriter &w) { w.setdata(w.path(path), bytes); });
    };
    struct Case {
        const char *what;
        Edit edit;
        std::vector<int> msgs;
        std::vector<int> steps;
        size_t rows;
    } cases[] = {
        {"a Position out of range", set("ByVars/sex/Position", ints({1})), {372, 325, 302}, {1012}, 1},
        {"a negative Position", set("ByVars/sex/Position", ints({-1})), {372, 325, 302}, {1012}, 1},
        {"a Position given twice", Edit([](sh::StoreWriter &w) {
             int d = w.dir(w.path("ByVars"), "age");
             w.item(d, "Position", ints({0}));
             w.item(d, "VarInfo", w.data(w.path("Contvars/age/VarInfo")));
         }), {372, 325, 302}, {1012}, 1},
        {"a VarInfo of 111 bytes", set("ByVars/sex/VarInfo", ints({111}) + std::string(112, '\0')), {372, 305, 302}, {112}, 0},
        {"no Position", Edit([](sh::StoreWriter &w) { w.drop(w.path("ByVars/sex/Position")); }), {372, 302}, {}, 1},
        {"no By.1", Edit([](sh::StoreWriter &w) { w.rename(w.path("By.1"), "By.4"); }), {372, 306, 302}, {112}, 0},
        {"no group has a Model", Edit([](sh::StoreWriter &w) {
             for (const char *p : {"By.1/Model", "By.2/Model", "By.3/Model"}) w.drop(w.path(p));
         }), {372, 302}, {}, 1},
        {"a label longer than 256", set("ByVars/sex/Label", text(std::string(300, 'x'))), {372, 302}, {}, 1},
    };
    for (const Case &c : cases) {
        put("bad", bystore(good_, {{1.0, ""}, {1.0, ""}, {1.0, ""}}, c.edit));
        Scored r = score(scorejob("fits.bad"), false);
        EXPECT_EQ(r.msgs, c.msgs) << c.what << "\n" << r.text;
        EXPECT_EQ(sh::host().steprc, c.steps) << c.what;
        EXPECT_EQ(r.rows.size(), c.rows) << c.what << "\n" << r.text;
        EXPECT_EQ(sh::store_openhandles(), 0) << c.what;
    }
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

}  // namespace
