// The include rules of the whole tree, read from the layer diagram of the
// top README (between the "layers" markers), so that the diagram and the
// rule cannot drift apart.
//   L1 a module folder includes only its own layer and the layers below it;
//      subfolders count as their top folder (evaluate/conc is evaluate).
//   L2 folders of one layer include each other only where the diagram joins
//      them: "a/ <-> b/" both ways, "a/ -> b/" a includes b.
//   L3 host/ includes only host/ and the interface folder, except the one
//      header of the procedure drivers that says so (host/proc/modlink.h).
//   L4 every quoted include names a file of the tree (generated files aside).
//   L5 calls keep L1 and L2 as includes do: a symbol that a module folder's
//      object files leave undefined, when the module defines it at all, is
//      defined in that folder, a layer below, or a folder the diagram joins
//      it to (read with nm from the shipped library's objects).
//   tests/ and bench/ may include anything.
#include <gtest/gtest.h>
#include <cxxabi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = KV_SOURCE_DIR;

struct Layers {
    std::map<std::string, int> level;                       // top folder -> layer (0 the lowest)
    std::set<std::pair<std::string, std::string>> sideways;  // (from, to) allowed within a layer
    std::string interface;                                   // the lowest layer's folder
};

// Parses the diagram: one layer a line, the highest first.
Layers readlayers(const std::string &readme)
{
    std::ifstream in(readme);
    std::string line;
    bool inside = false;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        if (line.find("<!-- layers -->") != std::string::npos) { inside = true; continue; }
        if (line.find("<!-- /layers -->") != std::string::npos) break;
        if (!inside) continue;
        std::istringstream ws(line);
        std::string w;
        bool any = false;
        while (ws >> w) if (w.size() > 1 && w.back() == '/') any = true;
        if (any) lines.push_back(line);
    }
    Layers l;
    int n = int(lines.size());
    for (int i = 0; i < n; ++i) {
        std::istringstream ws(lines[i]);
        std::string w, prev, arrow;
        while (ws >> w) {
            if (w == "<->" || w == "->") { arrow = w; continue; }
            if (w.size() < 2 || w.back() != '/') break;  // the description begins
            std::string f = w.substr(0, w.size() - 1);
            l.level[f] = n - 1 - i;
            if (!prev.empty() && !arrow.empty()) {
                l.sideways.insert({prev, f});
                if (arrow == "<->") l.sideways.insert({f, prev});
            }
            prev = f;
            arrow.clear();
        }
    }
    for (auto &[f, v] : l.level)
        if (v == 0) l.interface = f;
    return l;
}

struct Include {
    std::string file;  // relative to the root
    int line;
    std::string target;
};

std::vector<Include> includes(const fs::path &dir)
{
    std::vector<Include> out;
    static const std::regex re(R"re(^\s*#\s*include\s+"([^"]+)")re");
    for (auto &e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        auto ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".def") continue;
        std::ifstream in(e.path());
        std::string s;
        int ln = 0;
        while (std::getline(in, s)) {
            ++ln;
            std::smatch m;
            if (std::regex_search(s, m, re))
                out.push_back({fs::relative(e.path(), kRoot).string(), ln, m[1].str()});
        }
    }
    return out;
}

std::string top(const std::string &path) { return path.substr(0, path.find('/')); }

// The violations of L1-L4 among incs; empty when the tree keeps the rules.
std::vector<std::string> violations(const Layers &l, const std::vector<Include> &incs)
{
    std::vector<std::string> bad;
    for (auto &i : incs) {
        std::string from = top(i.file), to = top(i.target);
        std::string where = i.file + ":" + std::to_string(i.line) + " includes " + i.target;
        bool generated = i.target.find('/') == std::string::npos && fs::path(i.target).extension() == ".inc";
        if (!generated && !fs::exists(kRoot / i.target) && !fs::exists(kRoot / fs::path(i.file).parent_path() / i.target))
            bad.push_back(where + ": no such file (L4)");
        if (from == "tests" || from == "bench" || generated) continue;
        if (from == "host") {
            if (i.file == "host/proc/modlink.h") continue;
            if (to != "host" && to != l.interface) bad.push_back(where + ": the stand-in reaches the module only through " + l.interface + "/ (L3)");
            continue;
        }
        auto a = l.level.find(from), b = l.level.find(to);
        if (a == l.level.end()) { bad.push_back(where + ": folder " + from + "/ is not in the diagram"); continue; }
        if (b == l.level.end()) { bad.push_back(where + ": " + to + "/ is not a module folder (L1)"); continue; }
        if (from == to) continue;
        if (b->second > a->second) bad.push_back(where + ": upward (L1)");
        else if (b->second == a->second && !l.sideways.count({from, to})) bad.push_back(where + ": sideways, not joined in the diagram (L2)");
    }
    return bad;
}

// ------------------------------------------------------------------ calls (L5)
struct ObjSyms {
    std::string source;                   // the source file, relative to the root
    std::set<std::string> defined, undefined;  // global symbols, mangled
};

std::string demangle(const std::string &s)
{
    int st = 0;
    char *d = abi::__cxa_demangle(s.c_str(), nullptr, nullptr, &st);
    std::string out = st == 0 && d ? d : s;
    std::free(d);
    return out;
}

// The symbols of each object file listed in KV_LAYER_OBJS (nm -P -A: one
// "file: name type ..." line a symbol). The source of an object is its path
// below its target's object directory ("<target>.dir/").
std::vector<ObjSyms> readobjects()
{
    std::vector<ObjSyms> out;
    std::ifstream list(KV_LAYER_OBJS);
    std::string obj, cmd = "nm -P -A";
    std::map<std::string, size_t> at;
    while (std::getline(list, obj)) {
        if (obj.empty()) continue;
        auto d = obj.find(".dir/");
        if (d == std::string::npos) continue;
        std::string src = obj.substr(d + 5);
        while (src.rfind("./", 0) == 0) src.erase(0, 2);
        if (src.size() > 2 && src.compare(src.size() - 2, 2, ".o") == 0) src.resize(src.size() - 2);
        at[obj] = out.size();
        out.push_back({src, {}, {}});
        cmd += " '" + obj + "'";
    }
    if (out.empty()) return out;
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return {};
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        auto c = line.find(": ");
        if (c == std::string::npos) continue;
        auto it = at.find(line.substr(0, c));
        if (it == at.end()) continue;
        std::istringstream ws(line.substr(c + 2));
        std::string name, type;
        if (!(ws >> name >> type) || type.size() != 1) continue;
        char t = type[0];
        if (t == 'U') out[it->second].undefined.insert(name);
        else if (std::isupper(static_cast<unsigned char>(t)) || t == 'w' || t == 'v') out[it->second].defined.insert(name);
    }
    pclose(p);
    return out;
}

// The violations of L5 among objs; empty when every call keeps the layers.
std::vector<std::string> callviolations(const Layers &l, const std::vector<ObjSyms> &objs)
{
    std::map<std::string, std::vector<const ObjSyms *>> definers;
    for (auto &o : objs)
        for (auto &s : o.defined) definers[s].push_back(&o);
    std::vector<std::string> bad;
    for (auto &o : objs) {
        std::string from = top(o.source);
        auto a = l.level.find(from);
        if (a == l.level.end()) { bad.push_back(o.source + ": folder " + from + "/ is not in the diagram"); continue; }
        for (auto &u : o.undefined) {
            auto d = definers.find(u);
            if (d == definers.end()) continue;  // the host's, the C++ library's, BLAS
            bool ok = false;
            std::string where;
            for (const ObjSyms *def : d->second) {
                std::string to = top(def->source);
                auto b = l.level.find(to);
                if (b == l.level.end()) continue;
                if (to == from || b->second < a->second || (b->second == a->second && l.sideways.count({from, to}))) ok = true;
                if (where.empty()) where = def->source;
            }
            if (!ok) bad.push_back(o.source + " calls " + demangle(u) + ", defined in " + where + ": upward (L5)");
        }
    }
    return bad;
}

}  // namespace

TEST(Layers, DiagramNamesEveryModuleFolder)
{
    Layers l = readlayers((kRoot / "README.md").string());
    ASSERT_FALSE(l.interface.empty()) << "no layer diagram in README.md";
    for (const char *f : {"abi", "base", "numeric", "run", "modelspec", "design", "evaluate", "restore", "frame"})
        EXPECT_TRUE(l.level.count(f)) << f;
    EXPECT_EQ(l.interface, "abi");
}

TEST(Layers, NoIncludeRunsUpward)
{
    Layers l = readlayers((kRoot / "README.md").string());
    std::vector<Include> incs;
    for (const char *d : {"abi", "base", "numeric", "run", "modelspec", "design", "evaluate", "restore", "frame", "host",
                          "tests", "bench"})
        if (fs::exists(kRoot / d)) {
            auto v = includes(kRoot / d);
            incs.insert(incs.end(), v.begin(), v.end());
        }
    ASSERT_GT(incs.size(), 100u);
    auto bad = violations(l, incs);
    for (auto &b : bad) ADD_FAILURE() << b;
}

// The checker itself, on planted includes.
TEST(Layers, CheckerCatchesPlantedIncludes)
{
    Layers l = readlayers((kRoot / "README.md").string());
    struct Case {
        Include inc;
        bool ok;
    } cases[] = {
        {{"numeric/zelem.cpp", 1, "base/zraise.h"}, true},
        {{"base/znumutil.cpp", 1, "numeric/zelem.h"}, false},       // upward
        {{"evaluate/conc/zconc.cpp", 1, "frame/zrun.h"}, false},    // upward from a subfolder
        {{"evaluate/zpredpass.cpp", 1, "restore/zstore.h"}, true},
        {{"restore/zstore.cpp", 1, "evaluate/zeval.h"}, false},      // upward
        {{"design/zdesrow.cpp", 1, "modelspec/zcefcols.h"}, true},  // joined both ways
        {{"host/proc/shdriver.cpp", 1, "base/zmem.h"}, false},      // the stand-in past the door
        {{"host/proc/shdriver.cpp", 1, "abi/rqhost.h"}, true},
        {{"tests/base/test_text.cpp", 1, "frame/zrun.h"}, true},
        {{"base/zmem.cpp", 1, "base/nosuchfile.h"}, false},         // L4
    };
    for (size_t k = 0; k < sizeof cases / sizeof *cases; ++k) {
        auto bad = violations(l, {cases[k].inc});
        EXPECT_EQ(bad.empty(), cases[k].ok) << "case " << k << ": " << (bad.empty() ? "" : bad[0]);
    }
}

TEST(Layers, NoCallRunsUpward)
{
    Layers l = readlayers((kRoot / "README.md").string());
    auto objs = readobjects();
    ASSERT_GT(objs.size(), 50u) << "no object files listed in " << KV_LAYER_OBJS << " (or nm is missing)";
    size_t undefined = 0;
    for (auto &o : objs) undefined += o.undefined.size();
    ASSERT_GT(undefined, 100u) << "nm gave no symbols";
    for (auto &b : callviolations(l, objs)) ADD_FAILURE() << b;
}

// The checker itself: calls planted into the real objects' symbols.
TEST(Layers, CheckerCatchesPlantedCalls)
{
    Layers l = readlayers((kRoot / "README.md").string());
    const auto objs = readobjects();
    ASSERT_FALSE(objs.empty());
    // A routine the source named defines and no other folder does.
    auto definedin = [&](const std::string &src) -> std::string {
        for (auto &o : objs) {
            if (o.source != src) continue;
            for (auto &s : o.defined) {
                if (s.rfind("_Z", 0) != 0 || demangle(s).find('(') == std::string::npos) continue;
                bool alone = true;
                for (auto &p : objs)
                    if (top(p.source) != top(src) && p.defined.count(s)) alone = false;
                if (alone) return s;
            }
        }
        return "";
    };
    struct Case {
        const char *caller, *callee;
        bool ok;
    } cases[] = {
        {"restore/zparms.cpp", "frame/zitem.cpp", false},     // the holders' marks where they once were
        {"restore/zparms.cpp", "evaluate/zeval.cpp", false},  // upward one layer
        {"evaluate/zeval.cpp", "restore/zhold.cpp", true},    // downward
        {"base/zmem.cpp", "numeric/zelem.cpp", false},        // upward from the bottom
        {"modelspec/zmoddef.cpp", "design/zlev.cpp", true},   // joined both ways
        {"design/zlev.cpp", "modelspec/zmoddef.cpp", true},
        {"frame/zrun.cpp", "base/zmem.cpp", true},
    };
    for (auto &c : cases) {
        std::string sym = definedin(c.callee);
        ASSERT_FALSE(sym.empty()) << c.callee << " defines nothing";
        auto planted = objs;
        bool found = false;
        for (auto &o : planted)
            if (o.source == c.caller) {
                o.undefined.insert(sym);
                found = true;
            }
        ASSERT_TRUE(found) << c.caller;
        auto before = callviolations(l, objs).size(), after = callviolations(l, planted).size();
        EXPECT_EQ(after == before, c.ok) << c.caller << " calling " << demangle(sym) << " of " << c.callee;
    }
}

// Every source file of the module's folders and of the stand-in is named
// in its top folder's README (by its name, or by its stem: zpack.h names
// zpack.cpp), so that a README cannot fall behind its files.
TEST(Folders, EverySourceFileIsNamedInItsFoldersReadme)
{
    const char *tops[] = {"abi", "base", "numeric", "run", "modelspec", "design", "evaluate", "restore", "frame", "host"};
    for (const char *t : tops) {
        std::ifstream in(kRoot / t / "README.md");
        ASSERT_TRUE(in) << t << "/README.md";
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string readme = ss.str();
        for (const auto &e : fs::recursive_directory_iterator(kRoot / t)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".def")) continue;
            const std::string name = e.path().filename().string(), stem = e.path().stem().string();
            EXPECT_TRUE(readme.find(name) != std::string::npos || readme.find(stem + ".") != std::string::npos ||
                        readme.find("`" + stem + "`") != std::string::npos)
                << fs::relative(e.path(), kRoot).string() << " is not named in " << t << "/README.md";
        }
    }
}
