// End to end: the BY example of examples/by run by the stand-in's driver on
// the loaded module. Per sex, the "Concordance" table of the BY job must
// equal that of the same job (without "by") on that sex's rows alone: the
// pair counts exactly, C and its standard error to 1e-12 relative; the
// title line stands above each table, and the store holds one group per sex.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvjob.h"
#include "tests/kvtest.h"
#include "host/data/shoutds.h"
#include "host/kernel/shitem.h"
#include "host/kernel/shload.h"
#include "host/kernel/shopt.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"

namespace {

namespace fs = std::filesystem;

const std::string kDir = std::string(KV_SOURCE_DIR) + "/examples/by";

std::vector<sh::OutTab> concordance(const std::string &text, const std::string &dir)
{
    sh::Drive d;
    std::string err;
    EXPECT_TRUE(sh::drive_parse(text, dir, &d, &err)) << err;
    if (!d.run) return {};
    d.dj.outdir.clear();
    EXPECT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    EXPECT_EQ(sh::drive_run(&d), 0) << d.storeerr;
    std::vector<sh::OutTab> out;
    for (const sh::OutTab &t : sh::out_tables())
        if (t.name == "Concordance") out.push_back(t);
    return out;
}

// The example's rows of each sex alone (men, then women), with its header.
std::vector<std::string> bysex()
{
    std::ifstream csv(kDir + "/lung_by_sex.csv");
    std::string head, line;
    std::getline(csv, head);
    std::vector<std::string> part = {head + "\n", head + "\n"};
    while (std::getline(csv, line)) {
        std::stringstream ss(line);
        std::string cell;
        for (int k = 0; k <= 3; ++k) std::getline(ss, cell, ',');  // sex is the fourth column
        part[cell == "1" ? 0 : 1] += line + "\n";
    }
    return part;
}

TEST(ByE2E, EachGroupEqualsTheJobOnItsRowsAlone)
{
    ASSERT_NE(kv::module(), nullptr);
    sh::reset();
    sh::opt_reset();
    sh::out_setdir("");
    sh::out_reset();
    fs::path tmp = kv::tmpdir() / "by-e2e";
    fs::remove_all(tmp);
    fs::create_directories(tmp);

    std::ifstream jf(kDir + "/lung-by-store.json");
    nlohmann::json job = nlohmann::json::parse(jf);
    job["libraries"]["fits"] = tmp.string();
    job.erase("output");
    std::vector<sh::OutTab> by = concordance(job.dump(), kDir);
    ASSERT_EQ(by.size(), 2u) << sh::out_text();
    EXPECT_TRUE(fs::exists(tmp / "lungby.kvstore"));
    std::string dump, why;
    ASSERT_TRUE(sh::store_dump((tmp / "lungby.kvstore").string(), &dump, &why)) << why;
    EXPECT_NE(dump.find("\"By.2\"/"), std::string::npos);
    EXPECT_EQ(dump.find("\"By.3\"/"), std::string::npos);

    const std::vector<std::string> part = bysex();
    for (int g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        const std::string name = "sex" + std::to_string(g + 1) + ".csv";
        std::ofstream(tmp / name) << part[g];
        nlohmann::json alone = job;
        alone.erase("by");
        alone.erase("store");
        alone.erase("store_label");
        alone.erase("titles");
        alone["data"] = name;
        sh::out_reset();
        std::vector<sh::OutTab> a = concordance(alone.dump(), tmp.string());
        ASSERT_EQ(a.size(), 1u);
        const sh::OutTab &b = by[size_t(g)];
        EXPECT_EQ(b.titles, "Lung cancer survival by sex\n\n" + std::string(62, '-') + " sex=" + std::to_string(g + 1) + " " +
                                std::string(63, '-') + "\n\n")
            << "the title, then the group's BY line";
        ASSERT_EQ(b.rows.size(), a[0].rows.size());
        ASSERT_EQ(b.rows.size(), 2u);
        for (size_t r = 0; r < b.rows.size(); ++r)
            for (size_t c = 0; c < b.cols.size(); ++c) {
                const sh::OutVal &x = b.rows[r][c], &y = a[0].rows[r][c];
                if (x.type == 6) {
                    EXPECT_EQ(x.s, y.s) << "row " << r << " col " << c;
                } else if (b.cols[c].name == "Estimate" || b.cols[c].name == "StdErr") {
                    EXPECT_NEAR(x.d, y.d, 1e-12 * std::abs(y.d)) << b.cols[c].name << " row " << r;
                } else {
                    EXPECT_EQ(x.d, y.d) << b.cols[c].name << " row " << r << ": counts exact";
                }
            }
    }
    sh::out_reset();
}

}  // namespace

namespace {

// The stored BY model scores each group with that group's stored fit: per
// sex the stored source's row equals the fitted model's, in both modes,
// under the group's BY-line title; a scoring set of women alone takes the
// stored women's group when matched by value.
TEST(ByE2E, StoredGroupsScoreLikeTheFittedOnes)
{
    ASSERT_NE(kv::module(), nullptr);
    sh::reset();
    sh::opt_reset();
    sh::out_setdir("");
    sh::out_reset();
    fs::path tmp = kv::tmpdir() / "by-e2e-stored";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    nlohmann::json store = nlohmann::json::parse(std::ifstream(kDir + "/lung-by-store.json"));
    store["libraries"]["fits"] = tmp.string();
    store.erase("output");
    ASSERT_EQ(concordance(store.dump(), kDir).size(), 2u);
    nlohmann::json score = nlohmann::json::parse(std::ifstream(kDir + "/lung-by-score.json"));
    score["libraries"]["fits"] = tmp.string();
    score.erase("output");
    score["roc"][0].erase("storeinfo");  // the StoreInfo table is another test's
    auto same = [](const sh::OutTab &t, size_t stored, size_t fitted) {
        for (size_t c = 0; c + 1 < t.cols.size(); ++c) {
            const double x = t.rows[stored][c].d, y = t.rows[fitted][c].d;
            if (t.cols[c].name == "Estimate" || t.cols[c].name == "StdErr") EXPECT_NEAR(x, y, 1e-12 * std::abs(y)) << t.cols[c].name;
            else EXPECT_EQ(x, y) << t.cols[c].name << ": counts exact";
        }
    };
    for (bool match : {true, false}) {
        SCOPED_TRACE(match ? "matched by value" : "taken in order");
        score["by_match"] = match;
        sh::out_reset();
        std::vector<sh::OutTab> t = concordance(score.dump(), kDir);
        ASSERT_EQ(t.size(), 2u) << sh::out_text();
        for (int g = 0; g < 2; ++g) {
            ASSERT_EQ(t[size_t(g)].rows.size(), 2u) << sh::out_text();
            EXPECT_EQ(t[size_t(g)].rows[0][t[size_t(g)].cols.size() - 1].s, "Stored Cox model");
            same(t[size_t(g)], 0, 1);
            EXPECT_NE(t[size_t(g)].titles.find(" sex=" + std::to_string(g + 1) + " "), std::string::npos) << t[size_t(g)].titles;
        }
    }
    // Women alone, matched by value: stored group 2.
    std::ifstream csv(kDir + "/lung_by_sex.csv");
    std::string head, line, women;
    std::getline(csv, head);
    women = head + "\n";
    while (std::getline(csv, line)) {
        std::stringstream ss(line);
        std::string cell;
        for (int k = 0; k <= 3; ++k) std::getline(ss, cell, ',');
        if (cell == "2") women += line + "\n";
    }
    std::ofstream(tmp / "women.csv") << women;
    score["by_match"] = true;
    score["data"] = (tmp / "women.csv").string();
    sh::out_reset();
    std::vector<sh::OutTab> w = concordance(score.dump(), kDir);
    ASSERT_EQ(w.size(), 1u) << sh::out_text();
    ASSERT_EQ(w[0].rows.size(), 2u);
    same(w[0], 0, 1);
    sh::out_reset();
}

// A BY job gives back as many host thunks as the same job without groups:
// the data pass's context binds its fetch method in each group, and a thunk
// kept per group would grow the host's table with the number of groups.
// (The frees also count the method entries onterm gives back, which are
// plain routine addresses: the same in both jobs.)
TEST(ByE2E, NoThunkIsKeptPerGroup)
{
    ASSERT_NE(kv::module(), nullptr);
    sh::opt_reset();
    sh::out_setdir("");
    nlohmann::json job = nlohmann::json::parse(std::ifstream(kDir + "/lung-by-store.json"));
    for (const char *k : {"store", "output", "libraries"}) job.erase(k);
    long kept[2] = {0, 0};
    for (int by : {1, 0}) {
        if (!by) job.erase("by");
        sh::reset();
        sh::out_reset();
        EXPECT_EQ(concordance(job.dump(), kDir).size(), by ? 2u : 1u);
        long bound = 0, freed = 0;
        for (const sh::LogEntry &e : sh::host().log) {
            bound += e.op == "rqcbbind";
            freed += e.op == "rqcbfree";
        }
        EXPECT_GT(bound, 0) << by;
        kept[by] = bound - freed;
    }
    EXPECT_EQ(kept[1], kept[0]);
    sh::out_reset();
}

}  // namespace

namespace {

// The ROC-point and AUC data sets of a BY job start with the BY variable:
// every row carries its group's sex, and the rows of each sex are, value for
// value, those of the same job on that sex's rows alone.
TEST(ByE2E, OutputDataSetsCarryTheByVariables)
{
    ASSERT_NE(kv::module(), nullptr);
    sh::reset();
    sh::opt_reset();
    sh::out_setdir("");
    sh::out_reset();
    fs::path tmp = kv::tmpdir() / "by-e2e-outds";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    const std::vector<std::string> part = bysex();
    for (int g = 0; g < 2; ++g) std::ofstream(tmp / ("sex" + std::to_string(g + 1) + ".csv")) << part[g];
    // The rows of the one data set a job writes, as text, keyed by sex;
    // byjob: its first variable is sex, taken off the row.
    using Rows = std::map<std::string, std::vector<std::string>>;
    auto rowsof = [](bool byjob, const std::string &sex, Rows *out) {
        ASSERT_EQ(sh::outds_all().size(), 1u);
        const sh::OutDsState *d = sh::outds_all()[0];
        ASSERT_FALSE(d->vars.empty());
        EXPECT_EQ(d->vars[0].name == "sex", byjob);
        for (const sh::OutDsRow &r : d->rows) {
            std::string text;
            for (size_t v = byjob ? 1 : 0; v < d->vars.size(); ++v) {
                char b[40];
                std::snprintf(b, sizeof b, "%.17g,", r.num[v]);
                if (d->vars[v].type == 2) text.append(r.chr[v]).append(",");
                else text.append(b);
            }
            (*out)[byjob ? std::to_string(int(r.num[0])) : sex].push_back(text);
        }
    };
    auto run = [](const nlohmann::json &j, const std::string &dir) {
        sh::outds_reset();
        std::string err;
        sh::Drive d;
        ASSERT_TRUE(kv::prepjob(j, dir, &d, &err)) << err;
        ASSERT_EQ(sh::drive_run(&d), 0);
    };
    nlohmann::json job = nlohmann::json::parse(std::ifstream(kDir + "/lung-by-store.json"));
    for (const char *k : {"store", "store_label", "output", "libraries"}) job.erase(k);
    job["roc"] = nlohmann::json::array({{{"var", "ph_karno"}, {"label", "ph_karno"}}});
    const nlohmann::json options[] = {
        {{"label", "Cox model"}, {"method", "ipcw"}, {"times", {180, 365}}, {"curves", true}, {"roc_data", "pts"}},
        {{"label", "Cox model"}, {"method", "ipcw"}, {"auc_data", "aucs"}},
    };
    for (const nlohmann::json &o : options) {
        SCOPED_TRACE(o.dump());
        job["roc_options"] = o;
        Rows by, alone;
        run(job, kDir);
        rowsof(true, "", &by);
        for (int g = 0; g < 2; ++g) {
            nlohmann::json one = job;
            one.erase("by");
            one.erase("titles");
            one["data"] = "sex" + std::to_string(g + 1) + ".csv";
            run(one, tmp.string());
            rowsof(false, std::to_string(g + 1), &alone);
        }
        ASSERT_EQ(alone.size(), 2u);
        for (const auto &[sex, rows] : alone) {
            EXPECT_FALSE(rows.empty()) << sex;
            EXPECT_EQ(by[sex], rows) << "sex " << sex;
        }
        EXPECT_EQ(by.size(), 2u);
    }
    sh::out_reset();
}

}  // namespace

namespace {

// A table's CSV file over BY groups holds each group's rows under the
// earlier groups' rows: byte for byte what binding each group's own CSV
// under the file read back gives (out_csvbind, the literal form), for
// five groups of one header.
TEST(ByE2E, AGroupsCsvRowsGoUnderTheEarlierGroups)
{
    ASSERT_NE(kv::module(), nullptr);
    sh::reset();
    sh::opt_reset();
    sh::out_reset();
    fs::path tmp = kv::tmpdir() / "by-csv";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    std::string csv = "g,t,c,x\n";
    for (int g = 1; g <= 5; ++g)
        for (int i = 0; i < 9; ++i)
            csv += std::to_string(g) + "," + std::to_string(1 + (i * 7 + g) % 11) + "," + std::to_string((i + g) % 3 != 0) +
                   "," + std::to_string(double((i * 5 + 3 * g) % 13) / 4.0) + "\n";
    std::ofstream(tmp / "g.csv") << csv;
    const std::string job = R"({"procedure": "VELTA", "data": "g.csv", "response": {"time": "t", "censor": "c",
  "censor_values": [0]}, "by": ["g"], "roc": [{"var": "x"}], "concordance": {"type": "harrell", "se": true},
  "roc_options": {"method": "km", "times": [4, 8], "auc_table": true}})";
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(sh::drive_parse(job, tmp.string(), &d, &err)) << err;
    d.dj.outdir = (tmp / "out").string();
    sh::out_setdir(d.dj.outdir);
    ASSERT_EQ(sh::drive_prepare(&d, kv::module()->desc->handler), 0);
    ASSERT_EQ(sh::drive_run(&d), 0);
    for (const char *name : {"Concordance", "AUC"}) {
        SCOPED_TRACE(name);
        std::string want;
        int groups = 0;
        for (const sh::OutTab &t : sh::out_tables())
            if (t.name == name) {
                want = sh::out_csvbind(want, t.csv);
                ++groups;
            }
        EXPECT_EQ(groups, 5);
        std::ifstream in(tmp / "out" / (std::string(name) + ".csv"), std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, want);
        EXPECT_NE(got.find("\n5,"), std::string::npos) << got;
    }
    sh::out_setdir("");
    sh::out_reset();
}

}  // namespace
