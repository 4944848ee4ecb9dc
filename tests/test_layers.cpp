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
//   tests/ and bench/ may include anything.
#include <gtest/gtest.h>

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
        {{"evaluate/zpredpass.cpp", 1, "restore/zbygroup.h"}, true},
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
