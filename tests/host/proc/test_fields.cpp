// The job reader against --help: every field the reader knows is in the help
// with its default, every field the help names is one the reader reads, and
// the "known:" list of an unknown field is the help's list of that object.
#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvjob.h"
#include "tests/kvtest.h"
#include "host/proc/shdriver.h"
#include "host/proc/shfields.h"

namespace {

using nlohmann::json;

// The fields --help lists: path -> the text in brackets after it.
std::map<std::string, std::string> help_fields()
{
    std::map<std::string, std::string> out;
    std::istringstream in(sh::job_help());
    std::string line;
    bool fields = false;
    while (std::getline(in, line)) {
        if (line == "Required fields:" || line == "Optional fields (default):") fields = true;
        else if (!line.empty() && line[0] != ' ') fields = false;
        if (!fields || line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
        size_t sp = line.find(' ', 2);
        std::string path = line.substr(2, sp == std::string::npos ? std::string::npos : sp - 2);
        std::string def = sp == std::string::npos ? "" : line.substr(sp + 1);
        out[path] = def;
    }
    return out;
}

std::string parent_of(const std::string &path)
{
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? "" : path.substr(0, dot);
}

// An item of each list of objects that the reader takes up to its own fields.
json seed_item(const std::string &list)
{
    if (list == "class") return {{"var", "sex"}};
    if (list == "effects") return {{"name", "e"}, {"type", "spline"}, {"vars", {"age"}}};
    if (list == "roc") return {{"covariates", "age"}};
    if (list == "by") return {{"var", "sex"}};
    if (list == "fit.by_groups") return {{"estimates", {1}}};
    return json::object();
}

json base_job()
{
    return {{"procedure", "VELTA"},
            {"data", "lung.csv"},
            {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
            {"model", "age"}};
}

// The job with value at path ("class[].var" -> "class": [{"var": value}]),
// and the path as the reader names it ("class[0].var").
json with_field(const std::string &path, const json &value, std::string *named)
{
    json job = base_job();
    json *at = &job;
    std::string done, name;
    std::istringstream parts(path);
    std::vector<std::string> segs;
    for (std::string s; std::getline(parts, s, '.');) segs.push_back(s);
    for (size_t i = 0; i < segs.size(); ++i) {
        std::string seg = segs[i];
        bool list = seg.size() > 2 && seg.compare(seg.size() - 2, 2, "[]") == 0;
        if (list) seg.resize(seg.size() - 2);
        std::string listpath = done.empty() ? seg : done + "." + seg;
        name += (name.empty() ? "" : ".") + seg;
        done = listpath;
        if (i + 1 == segs.size()) {
            (*at)[seg] = value;
            break;
        }
        if (list) {
            (*at)[seg] = json::array({seed_item(listpath)});
            at = &(*at)[seg][0];
            name += "[0]";
        } else {
            if (!at->contains(seg) || !(*at)[seg].is_object()) (*at)[seg] = json::object();
            at = &(*at)[seg];
        }
    }
    *named = name;
    return job;
}

std::string parse_error(const json &job)
{
    kv::hostreset();
    sh::Drive d;
    std::string err;
    if (sh::drive_parse(job.dump(), kv::lungdir(), &d, &err)) return "";
    return err;
}

class Fields : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(kv::module(), nullptr); }
    void TearDown() override { kv::hostreset(); }
};

TEST_F(Fields, HelpListsEveryFieldWithItsDefault)
{
    size_t n = 0;
    const sh::JobField *f = sh::job_fields(&n);
    std::map<std::string, std::string> help = help_fields();
    EXPECT_EQ(help.size(), n) << "every field once";
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(f[i].path);
        ASSERT_TRUE(help.count(f[i].path));
        EXPECT_FALSE(std::string(f[i].help).empty());
    }
    for (const auto &[path, def] : help) {
        SCOPED_TRACE(path);
        bool optional = sh::job_help().find("Optional fields (default):\n") <
                        sh::job_help().find("\n  " + path + (def.empty() ? "\n" : " "));
        if (optional) EXPECT_TRUE(def.size() > 2 && def.front() == '(' && def.back() == ')') << def;
        else EXPECT_EQ(def, "");
    }
    for (const char *k : {"store", "store_label", "libraries", "roc[].storeinfo", "roc_options.aucdiff_table",
                          "effects[].knotmethod", "roc_options.clm", "roc_options.time_limit"})
        EXPECT_TRUE(help.count(k)) << k;
    EXPECT_NE(help["roc_options.time_limit"].find("none"), std::string::npos);
}

// The reader refuses an unknown field of every object with the help's list of
// that object's fields, and reads every field the help names.
TEST_F(Fields, ReaderKnowsWhatTheHelpLists)
{
    std::map<std::string, std::set<std::string>> byparent;
    for (const auto &[path, def] : help_fields()) {
        std::string p = parent_of(path);
        byparent[p].insert(path.substr(p.empty() ? 0 : p.size() + 1));
    }
    ASSERT_GE(byparent.size(), 10u);
    for (const auto &[parent, names] : byparent) {
        SCOPED_TRACE("object \"" + parent + "\"");
        std::string named;
        json job = with_field(parent.empty() ? "zz_probe" : parent + ".zz_probe", 1, &named);
        std::string err = parse_error(job);
        const std::string head = named + ": unknown field (known: ";
        ASSERT_EQ(err.substr(0, head.size()), head) << err;
        ASSERT_EQ(err.back(), ')') << err;
        std::istringstream words(err.substr(head.size(), err.size() - head.size() - 1));
        std::set<std::string> known;
        for (std::string w; words >> w;) EXPECT_TRUE(known.insert(w).second) << "given twice: " << w;
        EXPECT_EQ(known, names);
    }
    // Each field, given a value of the wrong shape, is read (refused for its
    // value or taken), never called unknown.
    for (const auto &[path, def] : help_fields()) {
        SCOPED_TRACE(path);
        std::string named;
        json job = with_field(path, json{{"zz_probe", 1}}, &named);
        std::string err = parse_error(job);
        EXPECT_EQ(err.find(named + ": unknown field"), std::string::npos) << err;
    }
}

}  // namespace

namespace {

// The default --help shows is the one the reader takes: stored BY groups are
// matched by value unless "by_match" is false.
TEST_F(Fields, HelpSaysTheReadersDefault)
{
    EXPECT_EQ(help_fields()["by_match"], "(true)");
    json job = base_job();
    job["fit"] = {{"estimates", {0.01}}};
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(job.dump(), kv::lungdir(), &d, &err)) << err;
    EXPECT_TRUE(d.dj.bymatch);
    // --show --verbose says the same, field by field: given, else its default.
    const std::string said = sh::job_fields_said(d.run->job);
    EXPECT_NE(said.find("\n  by_match (true)\n"), std::string::npos) << said;
    EXPECT_NE(said.find("\n  model \"age\"\n"), std::string::npos) << said;
    job["by_match"] = false;
    sh::Drive e;
    ASSERT_TRUE(sh::drive_parse(job.dump(), kv::lungdir(), &e, &err)) << err;
    EXPECT_FALSE(e.dj.bymatch);
    EXPECT_NE(sh::job_fields_said(e.run->job).find("\n  by_match false\n"), std::string::npos);
}

// README.md's table of exit statuses is the program's, row for row, and
// --help names every status with its meaning.
TEST(Exits, ReadmeAndHelpSayTheProgramsStatuses)
{
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/README.md");
    std::string line;
    while (std::getline(in, line) && line != "| exit status | meaning |") {}
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "|---|---|");
    size_t n = 0;
    const sh::ExitMeaning *e = sh::job_exits(&n);
    std::vector<std::string> rows, want;
    while (std::getline(in, line) && !line.empty()) rows.push_back(line);
    for (size_t i = 0; i < n; ++i) want.push_back(std::string("| ") + e[i].codes + " | " + e[i].meaning + " |");
    EXPECT_EQ(rows, want);
    std::string flat;  // the help is wrapped: words joined by single blanks
    for (char c : sh::job_help()) {
        if (c == '\n') c = ' ';
        if (c != ' ' || flat.empty() || flat.back() != ' ') flat += c;
    }
    for (size_t i = 0; i < n; ++i)
        EXPECT_NE(flat.find(std::string(" ") + e[i].codes + " " + e[i].meaning), std::string::npos) << e[i].codes;
    const std::set<int> codes = {sh::EXIT_DONE, sh::EXIT_RUNFAIL, sh::EXIT_REFUSED, sh::EXIT_INTERNAL, sh::EXIT_INTERRUPTED};
    for (int c : codes) {
        bool named = false;
        for (size_t i = 0; i < n; ++i) named = named || std::to_string(c) == e[i].codes;
        EXPECT_TRUE(named) << c;
    }
}

}  // namespace
