// The message catalogue against the module's sources: every message the
// module sends by number has a text, so no user ever reads "(message S/N has
// no text)". The sources are scanned for rqmsgput calls whose set and id are
// written out (a named set or a number); ids taken from named constants are
// checked where those constants' messages are tested.
#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include "abi/rqhost.h"
#include "host/kernel/shhost.h"

namespace fs = std::filesystem;

TEST(MsgCatalogue, EveryMessageTheModuleSendsByNumberHasAText)
{
    const std::map<std::string, int> sets = {{"MSGSET_OWN", MSGSET_OWN}, {"MSGSET_LEV", MSGSET_LEV},
                                             {"MSGSET_EFF", MSGSET_EFF}, {"MSGSET_BIND", MSGSET_BIND},
                                             {"MSGSET_HOST", MSGSET_HOST}};
    const std::regex call(R"(rqmsgput\(\s*(MSGSET_[A-Z]+|[0-9]+)\s*,\s*([0-9]+)\s*[,)])");
    std::set<std::string> missing;
    int seen = 0;
    for (const char *dir : {"base", "numeric", "run", "modelspec", "design", "evaluate", "restore", "frame"}) {
        for (const auto &e : fs::recursive_directory_iterator(fs::path(KV_SOURCE_DIR) / dir)) {
            if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
                const std::string s = (*m)[1];
                const int set = sets.count(s) ? sets.at(s) : std::stoi(s);
                const int id = std::stoi((*m)[2]);
                ++seen;
                if (!sh::msgtext(set, id))
                    missing.insert(std::to_string(set) + "/" + std::to_string(id) + " (" +
                                   fs::relative(e.path(), KV_SOURCE_DIR).string() + ")");
            }
        }
    }
    EXPECT_GT(seen, 50);  // the scan found the module's calls
    std::string list;
    for (const auto &m : missing) list += "\n  " + m;
    EXPECT_TRUE(missing.empty()) << "messages without a catalogue text:" << list;
}

// A number given two texts keeps the later one: a call formatting the other's
// arguments with it reads what it was not given. Each number has one line.
TEST(MsgCatalogue, EveryNumberHasOneText)
{
    std::map<std::pair<int, int>, std::string> first;
    std::set<std::string> twice;
    for (const auto &e : fs::directory_iterator(fs::path(KV_SOURCE_DIR) / "host" / "messages")) {
        if (e.path().extension() != ".txt") continue;
        std::ifstream in(e.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            int set = 0, id = 0;
            if (line.empty() || line[0] == '#' || std::sscanf(line.c_str(), "%d %d", &set, &id) < 2) continue;
            const std::string where = e.path().filename().string() + ":" + std::to_string(n);
            auto [it, fresh] = first.emplace(std::make_pair(set, id), where);
            if (!fresh)
                twice.insert(std::to_string(set) + "/" + std::to_string(id) + " (" + it->second + " and " + where + ")");
        }
    }
    EXPECT_GT(first.size(), 100u);  // the files were found
    std::string list;
    for (const auto &m : twice) list += "\n  " + m;
    EXPECT_TRUE(twice.empty()) << "numbers with two texts:" << list;
}
