// The stores the restore's tests make and alter: the lung store laid out in
// BY groups, the data and job of a CLASS variable in three BY groups, the
// models of constructed effects and the shapes of the model grammar with
// their data, and the readers of a store's items that the alterations use.
#pragma once
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include "host/kernel/shitem.h"
#include "tests/kvjob.h"

namespace kvs {

namespace fs = std::filesystem;
using nlohmann::json;

// ------------------------------------------------------------------ item bytes
inline std::string dbl(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
inline std::string ints(std::vector<int32_t> v) { return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 4); }
inline std::string text(const std::string &t) { return ints({int32_t(t.size())}) + t; }

// The lung store's group items, as paths under a group directory.
inline const char *kGroupItems[] = {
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
inline int mkpath(sh::StoreWriter &w, int parent, const std::string &p)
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
inline std::string bystore(const std::string &good, const std::vector<Group> &groups,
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

// ------------------------------------------------------------------ a CLASS variable in three BY groups
// ------------------------------------------------------------------ round trip with a CLASS variable
// Three BY groups of grp with different levels of the CLASS variable c (a b;
// a b c; b c d), each fitted on its own rows; x a covariate.
inline std::string classcsv(const std::vector<int> &groups)
{
    const char *levels[] = {"ab", "abc", "bcd", "ab"};
    std::string out = "t,status,grp,c$,x\n";
    for (int g : groups)
        for (int i = 0; i < 24; ++i) {
            const char *lv = levels[g - 1];
            char c = lv[i % std::strlen(lv)];
            double x = double((i * 7 + g * 3) % 11) / 4.0;
            double t = 1.0 + double((i * 13 + g * 5 + (c - 'a') * 3) % 29) + x;
            int status = (i * 5 + g) % 4 != 0;
            out += std::to_string(t) + "," + std::to_string(status) + "," + std::to_string(g) + "," + c + "," +
                   std::to_string(x) + "\n";
        }
    return out;
}

// The same rows with a constant second BY variable k after grp.
inline std::string withk(const std::string &csv)
{
    std::string out;
    size_t s = 0;
    for (size_t e; (e = csv.find('\n', s)) != std::string::npos; s = e + 1)
        out += csv.substr(s, e - s) + (s == 0 ? ",k\n" : ",1\n");
    return out;
}

// The store job of classcsv data in folder dir (fits.cls, scored as "Stored"
// beside the fitted "Cox model"), BY grp (descending when asked).
inline json classjob(const fs::path &dir, const std::string &data, bool descending)
{
    json j = {{"procedure", "VELTA"}, {"data", data}, {"response", {{"time", "t"}, {"censor", "status"}, {"censor_values", {0}}}},
              {"model", "x c"}, {"class", json::array({{{"var", "c"}}})}, {"ties", "efron"},
              {"fit", {{"estimate", true}}}, {"libraries", {{"fits", dir.string()}}},
              {"roc", json::array({{{"store", "fits.cls"}, {"label", "Stored"}}})},
              {"roc_options", {{"label", "Cox model"}}}, {"concordance", {{"type", "harrell"}, {"se", true}}}};
    j["by"] = descending ? json::array({{{"var", "grp"}, {"descending", true}}}) : json::array({"grp"});
    return j;
}

// ------------------------------------------------------------------ constructed effects
// One model: its data (examples/lung/lung.csv or tests/data/lagsurv.csv),
// CLASS variables, EFFECT statements and effect list.
struct Model {
    const char *what;
    const char *data;
    json classes, effects;
    const char *model;
};

inline std::string datadir(const Model &m)
{
    return std::strcmp(m.data, "lung.csv") == 0 ? std::string(KV_SOURCE_DIR) + "/examples/lung" : std::string(KV_DATADIR);
}

inline json basejob(const Model &m, const fs::path &lib)
{
    json j = {{"procedure", "VELTA"}, {"data", m.data},
              {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
              {"class", m.classes}, {"effects", m.effects}, {"model", m.model}, {"ties", "efron"},
              {"fit", {{"estimate", true}}},
              {"concordance", {{"type", "harrell"}, {"se", true}}},
              {"roc_options", {{"label", "Cox model"}}},
              {"libraries", {{"fits", lib.string()}}}};
    return j;
}

inline std::vector<Model> models()
{
    json lungcls = json::array({{{"var", "ph_ecog"}}, {{"var", "sex"}}});
    json lagcls = json::array({{{"var", "grp"}}});
    auto lag = [](json extra) {
        json e = {{"name", "lg"}, {"type", "lag"}, {"vars", {"grp"}}, {"period", "per"}, {"within", {"subj"}}};
        for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = *it;
        return json::array({e});
    };
    return {
        {"spline, B-spline basis", "lung.csv", lungcls,
         json::array({{{"name", "sage"}, {"type", "spline"}, {"vars", {"age"}}, {"nknots", 3}}}), "sage sex"},
        {"spline, truncated power functions of two variables", "lung.csv", lungcls,
         json::array({{{"name", "ssp"}, {"type", "spline"}, {"vars", {"age", "wt_loss"}}, {"nknots", 2}, {"basis", "tpf"}}}), "ssp sex"},
        {"natural spline", "lung.csv", lungcls,
         json::array({{{"name", "nsp"}, {"type", "spline"}, {"vars", {"age"}}, {"nknots", 4}, {"natural", true}}}), "nsp ph_ecog"},
        {"spline split per column (shared values)", "lung.csv", lungcls,
         json::array({{{"name", "ssc"}, {"type", "spline"}, {"vars", {"age", "wt_loss"}}, {"nknots", 2}, {"splitcols", true}}}), "ssc sex"},
        {"spline split per variable", "lung.csv", lungcls,
         json::array({{{"name", "ssv"}, {"type", "spline"}, {"vars", {"age", "wt_loss"}}, {"nknots", 2}, {"splitvars", true}}}), "ssv sex"},
        {"split polynomial, standardized", "lung.csv", lungcls,
         json::array({{{"name", "pw"}, {"type", "poly"}, {"vars", {"wt_loss", "ph_karno"}}, {"degree", 2}, {"standardize", true}}}),
         "pw sex ph_ecog"},
        {"polynomial of degree 3", "lung.csv", lungcls,
         json::array({{{"name", "pa"}, {"type", "poly"}, {"vars", {"age"}}, {"degree", 3}}}), "pa sex"},
        {"union of two CLASS variables", "lung.csv", lungcls,
         json::array({{{"name", "un"}, {"type", "union"}, {"vars", {"sex", "ph_ecog"}}}}), "un age"},
        {"collection", "lung.csv", lungcls,
         json::array({{{"name", "co"}, {"type", "collection"}, {"vars", {"age", "ph_ecog"}}}}), "co sex"},
        {"lag keyed by one subject variable", "lagsurv.csv", lagcls, lag(json::object()), "lg x"},
        {"lag with a subject tree", "lagsurv.csv", lagcls, lag({{"within", {"site", "subj"}}}), "lg x"},
        {"lag with an alternative table", "lagsurv.csv", lagcls, lag({{"switch", "sw"}}), "lg x"},
    };
}

// ------------------------------------------------------------------ the shapes of the model grammar
// The first rows of the lung example with a BY variable grp (groups of
// equal size, two unless asked), a subject id and a period for lags, and sex again with a
// format of its own (fsex, 4.1), sex plus 0.2 or 0.4 with a format that
// shows both as sex (msex, 1.0), and grp again with a format (fgrp, 3.1).
inline std::string shapecsv(size_t rows, size_t groups = 2)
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

inline json cls(const char *var, const char *param = "reference", const char *ref = nullptr)
{
    json c = {{"var", var}, {"param", param}};
    if (ref) c["ref"] = ref;
    return c;
}

// The job of shape s on shape.csv in folder dir (BY grp when by).
inline json shapejob(const Shape &s, bool by, const fs::path &dir)
{
    json j = {{"procedure", s.dist ? "TORVEXA" : "VELTA"},
              {"data", "shape.csv"},
              {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
              {"class", s.classes},
              {"model", s.model},
              {"ties", "efron"},
              {"fit", {{"estimate", true}}},
              {"libraries", {{"fits", dir.string()}}},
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

// ------------------------------------------------------------------ reading items
// The int32 words of an item.
inline std::vector<int32_t> words(const std::string &b)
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
inline std::string effdir(const sh::StoreWriter &w, const std::string &grp, const std::string &name)
{
    for (int k = 0;; ++k) {
        std::string d = grp + "Model/Effects/e." + std::to_string(k);
        if (w.path(d) < 0) return "";
        int g = w.path(d + "/GLMEF");
        if (g >= 0 && Glmef::parse(w.data(g)).name == name) return d;
    }
}

// The CLASS variable directory of name under grp ("Classvars/<name>.<i>").
inline std::string clsdir(const sh::StoreWriter &w, const std::string &grp, const std::string &name)
{
    int c = w.path(grp + "Classvars");
    for (int k = 0; c >= 0 && k < 64; ++k)
        if (w.path(grp + "Classvars/" + name + "." + std::to_string(k)) >= 0)
            return grp + "Classvars/" + name + "." + std::to_string(k);
    return "";
}

}  // namespace kvs
