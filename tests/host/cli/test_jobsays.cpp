// kovalder-run on jobs that mean less than they say: a censoring variable
// that censors nothing, covariates that are no effects of the model, source
// names that cannot be told apart, values that cannot be meant and fields
// that do nothing. Each case is a small job made here, run as a user runs
// it: its exit status, the first line on standard error, the tables and
// run.log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include "tests/kvcli.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

using kvcli::exe;
using kvcli::quote;

using kvcli::Result;

// Five records, censored at 2 and 5 (s 0). Harrell's C of x by hand: the
// event at 1 (x 5) is above the four later records, the event at 3 (x 4)
// above the records at 4 and 5, the event at 4 (x 1) below the record at
// 5: 6 concordant, 1 discordant, C = 6/7.
const char *const kData = "t,s,x,z,w,g\n1,1,5,0.2,1,a\n2,0,3,0.5,2,b\n3,1,4,0.1,1,a\n4,1,1,0.9,2,b\n5,0,2,0.4,1,a\n";
// The same records with s coded 1/2, 2 an event, as R's Surv codes it:
// with censor_values [0] every record is an event, and every pair (i < j)
// is concordant unless x_i < x_j, which holds for (2,3) and (4,5) only:
// 8 concordant, 2 discordant, C = 0.8.
const char *const kAllEvents = "t,s,x,z,w,g\n1,2,5,0.2,1,a\n2,1,3,0.5,2,b\n3,2,4,0.1,1,a\n4,2,1,0.9,2,b\n5,1,2,0.4,1,a\n";

class JobSays : public kvcli::Folder {
protected:
    JobSays() : Folder("jobsays") {}
    // Runs the job name.json with its output folder out-<name> (made first,
    // so that a refused job leaves its run.log there too); a run that waits
    // (for a FIFO's writer) is stopped after a minute (exit 124).
    Result run(const std::string &name) const
    {
        const fs::path out = dir / ("out-" + name);
        fs::create_directories(out);
        return kvcli::run(dir, quote(name + ".json") + " --out " + quote(out.string()), out, "timeout 60 ");
    }
};

// A row of Harrell's table: the estimate, the concordant and the discordant pairs.
struct Row {
    double est = -1, nconc = -1, ndisc = -1;
};

// Concordance.csv as source -> its row.
std::map<std::string, Row> conc_rows(const fs::path &csv)
{
    std::map<std::string, Row> rows;
    std::istringstream in(kv::slurp(csv));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
        if (f.size() >= 6) rows[f.back()] = {std::strtod(f[0].c_str(), nullptr), std::strtod(f[1].c_str(), nullptr),
                                             std::strtod(f[2].c_str(), nullptr)};
    }
    return rows;
}

TEST_F(JobSays, EveryCaseSaysWhatHappened)
{
    const nlohmann::json base = nlohmann::json::parse(R"({"procedure": "VELTA", "data": "d.csv",
        "response": {"time": "t", "censor": "s", "censor_values": [0]}, "model": "x",
        "fit": {"estimates": [1]}, "concordance": {"type": "harrell"}})");
    const std::string ok = "exit status: 0\n";
    struct Case {
        std::string name, patch;  // a merge patch of the base job (null takes a field out)
        const char *data;         // the data set (nullptr: a FIFO)
        int status;
        std::string first;        // the first line of standard error, whole ("" none)
        std::map<std::string, Row> conc = {};  // Concordance.csv rows expected (empty: no check)
    } cases[] = {
        // A censoring variable coded 1/2 with censor value 0: every record is an event, and said so.
        {"censor-none", "{}", kAllEvents, 0,
         "WARNING: response.censor_values: no record is censored: \"s\" takes the values 1, 2, and none is one of "
         "the censor values [0]; every record counts as an event",
         {{"Model", {0.8, 8, 2}}}},
        {"censor-right", R"({"response": {"censor_values": [1]}})", kAllEvents, 0, "", {{"Model", {6.0 / 7.0, 6, 1}}}},
        {"censor-usual", "{}", kData, 0, "", {{"Model", {6.0 / 7.0, 6, 1}}}},
        {"censor-one-value", R"({"response": {"censor_values": [7]}})",
         "t,s,x\n1,1,5\n2,1,3\n3,1,4\n4,1,1\n5,1,2\n", 0, "", {{"Model", {0.8, 8, 2}}}},
        // Covariates that are no effects of the model: named, each.
        {"subset-part", R"({"model": "x z", "fit": {"estimates": [1, 0]},
           "roc": [{"covariates": "x w", "label": "X", "fit": {"estimates": [1]}}]})", kData, 0,
         "WARNING: roc[0].covariates: \"w\" is not an effect of the model (x z); the subset \"X\" is evaluated "
         "without it",
         {{"X", {6.0 / 7.0, 6, 1}}, {"Model", {6.0 / 7.0, 6, 1}}}},
        {"subset-none", R"({"roc": [{"covariates": ["w", "z"], "fit": {"estimates": []}}]})", kData, 0,
         "WARNING: roc[0].covariates: \"w\", \"z\" are not effects of the model (x); nothing is left of the subset",
         {{"Model", {6.0 / 7.0, 6, 1}}}},
        {"subset-whole", R"({"model": "x z", "fit": {"estimates": [1, 0]},
           "roc": [{"covariates": "x", "label": "X", "fit": {"estimates": [1]}}]})", kData, 0, "",
         {{"X", {6.0 / 7.0, 6, 1}}, {"Model", {6.0 / 7.0, 6, 1}}}},
        // Names that the tables could not tell apart.
        {"label-thrice", R"({"roc": [{"var": "x", "label": "S"}, {"var": "z", "label": "S"}, {"var": "w", "label": "S"}]})",
         kData, 2, "kovalder-run: label-thrice.json: roc[1].label: \"S\" is also the name of roc[0]: each source needs a "
         "name of its own in the tables"},
        {"label-blank", R"({"roc": [{"var": "x", "label": "S"}, {"var": "z", "label": "S  "}]})", kData, 2,
         "kovalder-run: label-blank.json: roc[1].label: \"S  \" is also the name of roc[0]: each source needs a name "
         "of its own in the tables"},
        // An unlabelled data variable is named after its variable.
        {"label-var-twice", R"({"roc": [{"var": "x"}, {"var": "x"}]})", kData, 2,
         "kovalder-run: label-var-twice.json: roc[1].var: \"x\" is also the name of roc[0]: each source needs a name "
         "of its own in the tables"},
        {"label-main", R"({"roc": [{"var": "z", "label": "Model"}]})", kData, 2,
         "kovalder-run: label-main.json: roc[0].label: \"Model\" is also the name of the fitted model (\"Model\" when "
         "roc_options.label is not given): each source needs a name of its own in the tables"},
        {"label-main-given", R"({"roc_options": {"label": "Cox"}, "roc": [{"var": "z", "label": "Cox"}]})", kData, 2,
         "kovalder-run: label-main-given.json: roc[0].label: \"Cox\" is also the name of the fitted model "
         "(roc_options.label): each source needs a name of its own in the tables"},
        {"label-no-main", R"({"fit": {"no_main": true}, "roc": [{"var": "x", "label": "Model"}]})", kData, 0, "",
         {{"Model", {6.0 / 7.0, 6, 1}}}},
        {"label-31", R"({"roc": [{"var": "x", "label": "abcdefghijklmnopqrstuvwxyz01234"}]})", kData, 0, "",
         {{"abcdefghijklmnopqrstuvwxyz01234", {6.0 / 7.0, 6, 1}}, {"Model", {6.0 / 7.0, 6, 1}}}},
        {"label-32", R"({"roc": [{"var": "x", "label": "abcdefghijklmnopqrstuvwxyz012345"}]})", kData, 2,
         "kovalder-run: label-32.json: roc[0].label: at most 31 characters (bytes; a table keeps no more), "
         "\"abcdefghijklmnopqrstuvwxyz012345\" has 32"},
        {"label-main-32", R"({"roc_options": {"label": "The proportional hazards model 1"}})", kData, 2,
         "kovalder-run: label-main-32.json: roc_options.label: at most 31 characters (bytes; a table keeps no more), "
         "\"The proportional hazards model 1\" has 32"},
        // Values that cannot be meant.
        {"limit-zero", R"({"concordance": {"type": "uno"}, "roc_options": {"time_limit": 0}})", kData, 2,
         "kovalder-run: limit-zero.json: roc_options.time_limit: must be above 0 (leave it out for no limit)"},
        {"limit-negative", R"({"concordance": {"type": "uno"}, "roc_options": {"time_limit": -1}})", kData, 2,
         "kovalder-run: limit-negative.json: roc_options.time_limit: must be above 0 (leave it out for no limit)"},
        {"reps-one", R"({"concordance": {"type": "uno", "se": true, "replicates": 1}})", kData, 2,
         "kovalder-run: reps-one.json: concordance.replicates: smaller than 2"},
        {"roc-reps-one", R"({"roc_options": {"method": "ipcw", "clm": true, "replicates": 1}})", kData, 2,
         "kovalder-run: roc-reps-one.json: roc_options.replicates: smaller than 2"},
        {"diff-one", R"({"concordance": {"type": "uno", "diff": true}})", kData, 2,
         "kovalder-run: diff-one.json: concordance.diff: the differences need two or more sources, the job has 1"},
        {"diff-two", R"({"concordance": {"type": "uno", "diff": true}, "roc": [{"var": "z"}]})", kData, 0, ""},
        {"roc-character", R"({"roc": [{"var": "g"}]})", kData, 2,
         "kovalder-run: roc-character.json: roc[0].var: \"g\" is a character variable; it must be numeric"},
        // Refusals that say what would be accepted: the levels of a CLASS
        // variable, and the order BY groups must come in.
        {"class-ref-case", R"({"class": [{"var": "g", "ref": "A"}], "model": "x g", "fit": {"estimates": [1, 0]}})",
         kData, 2,
         "kovalder-run: class-ref-case.json: class[0].ref: no level \"A\" of \"g\" (its 2 levels, as formatted, "
         "compared with case: \"a\", \"b\")"},
        {"by-order", R"({"by": ["g"]})", kData, 2,
         "kovalder-run: by-order.json: by: observation 3 (line 4) is out of BY order: g=a after g=b; the data must be "
         "in ascending order of the BY variables (character values in byte order: \"B\" before \"a\"): sort them "
         "so, or give {\"var\": \"g\", \"descending\": true} for data in descending order of g"},
        // Fields that do nothing in the job given.
        {"ignored-limit", R"({"roc_options": {"time_limit": 3}})", kData, 0,
         "WARNING: roc_options.time_limit: ignored unless the concordance is Uno's or the IAUC table is asked (the "
         "other outputs use every time)",
         {{"Model", {6.0 / 7.0, 6, 1}}}},
        {"ignored-hz", R"({"roc_options": {"method": "km", "times": [3], "auc_table": true, "hz": [1, 2]}})", kData, 0,
         "WARNING: roc_options.hz: ignored unless the method is hz"},
        {"ignored-alpha", R"({"roc_options": {"method": "ipcw", "times": [3], "auc_table": true, "alpha": 0.1}})", kData,
         0, "WARNING: roc_options.alpha: ignored unless confidence limits are asked (the method ipcw with \"clm\": true)"},
        {"ignored-seed", R"({"roc_options": {"method": "ipcw", "times": [3], "auc_table": true, "seed": 5,
           "replicates": 20, "lattice": true}})", kData, 0,
         "WARNING: roc_options.seed: ignored unless \"clm\" is true (only the confidence limits resample)"},
        {"ignored-conc-seed", R"({"concordance": {"type": "uno", "seed": 5, "replicates": 20, "lattice": true}})", kData, 0,
         "WARNING: concordance.seed: ignored unless \"se\" is true (only the standard errors resample)"},
        {"ignored-curves", R"({"roc_options": {"method": "km", "times": [3], "auc_table": true, "curve_option": 1,
           "panel2": true}})", kData, 0, "WARNING: roc_options.curve_option: ignored unless \"curves\" is true"},
        // A NUL byte in a path would end it early: another file would be read or written.
        {"nul-output", R"({"output": "out\u0000x"})", kData, 2,
         "kovalder-run: nul-output.json: output: holds a NUL byte (\\u0000), which ends a path: no file is named so"},
        {"nul-data", R"({"data": "nul-data.csv\u0000x"})", kData, 2,
         "kovalder-run: nul-data.json: data: holds a NUL byte (\\u0000), which ends a path: no file is named so"},
        {"nul-library", R"({"libraries": {"fits": "lib\u0000x"}})", kData, 2,
         "kovalder-run: nul-library.json: libraries.fits: holds a NUL byte (\\u0000), which ends a path: no file is "
         "named so"},
        {"nul-store", R"({"store": "fit\u0000x"})", kData, 2,
         "kovalder-run: nul-store.json: store: holds a NUL byte (\\u0000), which ends a path: no file is named so"},
        {"nul-roc-store", R"({"roc": [{"store": "m\u0000x"}]})", kData, 2,
         "kovalder-run: nul-roc-store.json: roc[0].store: holds a NUL byte (\\u0000), which ends a path: no file is "
         "named so"},
        // A FIFO (data: nullptr) is refused at once: opened without waiting, it is no file.
        {"fifo-data", "{}", nullptr, 2,
         "kovalder-run: fifo-data.json: data: cannot open ./fifo-data.csv: a FIFO, not a file"},
        // An output that would replace one of the run's own inputs.
        {"clash-data", R"({"data": "out-clash-data/ROCCurve.csv", "roc_options": {"method": "km", "times": [3],
           "curves": true}})", kData, 2,
         "kovalder-run: clash-data.json: data: ./out-clash-data/ROCCurve.csv is also the table ROCCurve's ROCCurve.csv "
         "in the output folder " + (dir / "out-clash-data").string() + ", which the run writes: an output does not "
         "replace an input"},
        {"clash-member", R"({"data": "out-clash-member/pts.csv", "roc_options": {"method": "km", "times": [3],
           "roc_data": "pts"}})", kData, 2,
         "kovalder-run: clash-member.json: data: ./out-clash-member/pts.csv is also the ROC-point data set "
         "(roc_options.roc_data) in the output folder " + (dir / "out-clash-member").string() + ", which the run "
         "writes: an output does not replace an input"},
        {"clash-store", R"({"store": "m1", "roc": [{"store": "m1"}]})", kData, 2,
         "kovalder-run: clash-store.json: store: the store m1 (./m1.kvstore) is also the store roc[0].store reads: an "
         "output does not replace an input"},
        {"ignored-weight", R"({"weight": "w"})", kData, 0,
         "WARNING: weight: ignored unless the model is fitted here (\"fit\": {\"estimate\": true}); the evaluation "
         "uses frequencies only"},
    };
    put("d.csv", kData);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json j = base;
        j.merge_patch(nlohmann::json::parse(c.patch));
        if (!nlohmann::json::parse(c.patch).contains("data")) j["data"] = c.name + ".csv";
        put(c.name + ".json", j.dump(2));
        if (c.data) put(c.name + ".csv", c.data);
        else ASSERT_EQ(::mkfifo((dir / (c.name + ".csv")).c_str(), 0600), 0);
        if (const std::string data = j["data"]; c.data && data.find('\0') == std::string::npos) {
            fs::create_directories((dir / data).parent_path());  // a data set in the output folder
            put(data, c.data);
        }
        Result r = run(c.name);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.firsterr(), c.first) << r.err;
        const fs::path out = dir / ("out-" + c.name);
        const std::string log = kv::slurp(out / "run.log");
        EXPECT_NE(log.find("exit status: " + std::to_string(c.status) + "\n"), std::string::npos) << log;
        if (c.status == 2) {
            EXPECT_EQ(r.out, "") << "nothing runs";
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
            const std::string said = c.first.substr(std::string("kovalder-run: ").size());
            EXPECT_NE(log.find("  ERROR: the job was refused: " + said + "\n"), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(out / "Concordance.csv"));
            continue;
        }
        if (!c.first.empty()) {
            EXPECT_NE(log.find("  " + c.first + "\n"), std::string::npos) << log;
        }
        EXPECT_NE(r.out.find("Concordance"), std::string::npos) << r.out;
        if (!c.conc.empty()) {
            std::map<std::string, Row> rows = conc_rows(out / "Concordance.csv");
            EXPECT_EQ(rows.size(), c.conc.size()) << kv::slurp(out / "Concordance.csv");
            for (const auto &[src, v] : c.conc) {
                EXPECT_NEAR(rows[src].est, v.est, 1e-12) << src;
                EXPECT_EQ(rows[src].nconc, v.nconc) << src;
                EXPECT_EQ(rows[src].ndisc, v.ndisc) << src;
            }
        }
    }
}

// A job file that is a FIFO, run or shown: refused at once (a plain open
// would wait for a writer for ever), naming it; the run's folder holds the
// refusal's run.log alone.
TEST_F(JobSays, AFifoIsNoJobFile)
{
    ASSERT_EQ(::mkfifo((dir / "fifo-job.json").c_str(), 0600), 0);
    Result r = run("fifo-job");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kovalder-run: cannot open fifo-job.json: a FIFO, not a file\n");
    EXPECT_EQ(r.out, "");
    const fs::path out = dir / "out-fifo-job";
    EXPECT_NE(kv::slurp(out / "run.log").find("exit status: 2\n"), std::string::npos);
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(out)) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"run.log"});
    const Result show = kvcli::run(dir, "--show fifo-job.json", {}, "timeout 60 ");
    EXPECT_EQ(show.status, 2);
    EXPECT_EQ(show.err, "kovalder-run: cannot open fifo-job.json: a FIFO, not a file\n");
}

// The job file, or the data set kept as the folder's run.log, where the
// run would write: refused before any work, and the input left as it was
// (no run.log is written over a data set).
TEST_F(JobSays, AnOutputReplacesNoInput)
{
    const fs::path out = dir / "out-clash-job";
    fs::create_directories(out);
    const std::string job = R"({"procedure": "VELTA", "data": "../d.csv", "response": {"time": "t", "censor": "s",
        "censor_values": [0]}, "model": "x", "fit": {"estimates": [1]}, "concordance": {"type": "harrell"}})";
    put("d.csv", kData);
    put("out-clash-job/Concordance.csv", job);
    const fs::path e = dir / "clash-stderr.txt";
    auto runjob = [&](const std::string &file) {
        const std::string cmd = "cd " + quote(dir.string()) + " && timeout 60 " + quote(exe().string()) + " " + quote(file) +
                                " --out " + quote(out.string()) + " >/dev/null 2>" + quote(e.string()) + " </dev/null";
        const int st = std::system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    EXPECT_EQ(runjob("out-clash-job/Concordance.csv"), 2);
    EXPECT_EQ(kv::slurp(e), "kovalder-run: out-clash-job/Concordance.csv: the job file out-clash-job/Concordance.csv is "
                            "also the table Concordance's Concordance.csv in the output folder " + out.string() +
                            ", which the run writes: an output does not replace an input\n");
    EXPECT_EQ(kv::slurp(out / "Concordance.csv"), job);
    EXPECT_NE(kv::slurp(out / "run.log").find("exit status: 2\n"), std::string::npos);

    put("out-clash-job/run.log", kData);
    nlohmann::json j = nlohmann::json::parse(job);
    j["data"] = "out-clash-job/run.log";
    put("log.json", j.dump());
    EXPECT_EQ(runjob("log.json"), 2);
    EXPECT_EQ(kv::slurp(e).substr(0, 52), "kovalder-run: log.json: data: ./out-clash-job/run.lo");
    EXPECT_EQ(kv::slurp(out / "run.log"), kData) << "the data set is kept";
}

// The rest of what a case says: every field the job gives for nothing is
// named, once each, and a covariate subset that keeps nothing is also the
// module's to drop.
TEST_F(JobSays, EachIgnoredFieldIsNamed)
{
    put("d.csv", kData);
    put("j.json", R"({"procedure": "VELTA", "data": "d.csv",
        "response": {"time": "t", "censor": "s", "censor_values": [0]}, "model": "x", "weight": "w",
        "fit": {"estimates": [1]}, "roc": [{"var": "z"}],
        "roc_options": {"method": "ipcw", "times": [3], "auc_table": true, "seed": 5, "replicates": 20,
                        "lattice": true, "alpha": 0.1, "hz": [0, 0], "curve_option": 1, "panel2": false},
        "concordance": {"type": "uno", "seed": 5, "replicates": 20, "lattice": true}})");
    Result r = run("j");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "WARNING: roc_options.seed: ignored unless \"clm\" is true (only the confidence limits resample)\n"
              "WARNING: roc_options.replicates: ignored unless \"clm\" is true (only the confidence limits resample)\n"
              "WARNING: roc_options.lattice: ignored unless \"clm\" is true (only the confidence limits resample)\n"
              "WARNING: roc_options.alpha: ignored unless confidence limits are asked (the method ipcw with \"clm\": true)\n"
              "WARNING: roc_options.hz: ignored unless the method is hz\n"
              "WARNING: roc_options.curve_option: ignored unless \"curves\" is true\n"
              "WARNING: roc_options.panel2: ignored unless \"curves\" is true\n"
              "WARNING: concordance.seed: ignored unless \"se\" is true (only the standard errors resample)\n"
              "WARNING: concordance.replicates: ignored unless \"se\" is true (only the standard errors resample)\n"
              "WARNING: concordance.lattice: ignored unless \"se\" is true (only the standard errors resample)\n"
              "WARNING: weight: ignored unless the model is fitted here (\"fit\": {\"estimate\": true}); the "
              "evaluation uses frequencies only\n");
    // What resamples, and a weight the fit made here uses, say nothing (a
    // weight of 1 each: the influence of the estimates is that of the
    // unweighted likelihood, at its optimum only when the weights are alike).
    put("d1.csv", "t,s,x,z,w\n1,1,5,0.2,1\n2,0,3,0.5,1\n3,1,4,0.1,1\n4,1,1,0.9,1\n5,0,2,0.4,1\n");
    put("k.json", R"({"procedure": "VELTA", "data": "d1.csv",
        "response": {"time": "t", "censor": "s", "censor_values": [0]}, "model": "x", "weight": "w",
        "fit": {"estimate": true}, "roc": [{"var": "z"}],
        "roc_options": {"method": "iPcW", "times": [3], "auc_table": true, "clm": true, "seed": 5, "replicates": 20,
                        "lattice": true, "alpha": 0.1, "time_limit": 4, "iauc_table": true},
        "concordance": {"type": "uno", "se": true, "seed": 5, "replicates": 20, "lattice": true}})");
    r = run("k");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("ignored"), std::string::npos) << r.err;
}

// What the design does with a CLASS variable, said under the tables: a
// variable of one level adds nothing; the level of the missing values
// ("missing": true) is the parameter named by the variable alone
// (character) or with D (numeric, "." read as D).
TEST_F(JobSays, TheDesignSaysWhatItMadeOfAClassVariable)
{
    // Twelve records: g a/b/blank, h 1/2/missing, k one level.
    put("d.csv", "t,s,x,g$,h,k$\n1,1,0.5,a,1,u\n2,1,-1.2,b,2,u\n3,0,0.3,,,u\n4,1,1.1,a,1,u\n5,1,-0.4,b,,u\n"
                 "6,0,0.9,,2,u\n7,1,-0.8,a,2,u\n8,1,0.2,b,1,u\n9,1,0.7,,1,u\n10,0,-0.1,a,,u\n11,1,0.4,b,2,u\n12,1,-0.3,,1,u\n");
    struct Case {
        std::string name, job;
        std::vector<std::string> notes;   // lines of standard output, whole
        std::vector<std::string> absent;  // texts that must not be printed
    } cases[] = {
        {"one-level", R"("class": [{"var": "k"}], "model": "x k", "fit": {"estimates": [1]})",
         {"NOTE: class[0]: \"k\" has one level (\"u\") on the records used: it does not vary, so its effect adds "
          "nothing to the model"}, {}},
        {"two-levels", R"("class": [{"var": "g"}], "model": "x g", "fit": {"estimates": [1, 0]})", {}, {"has one level"}},
        {"missing-chr", R"("class": [{"var": "g", "missing": true, "param": "reference"}], "model": "x g",
           "fit": {"estimate": true})",
         {"Note: g is the level of the missing values of g (\"missing\": true)"}, {}},
        {"missing-num", R"("class": [{"var": "h", "missing": true, "param": "reference"}], "model": "x h",
           "fit": {"estimate": true})",
         {"Note: hD is the level of the missing values of h (\"missing\": true)"}, {}},
        {"missing-not-asked", R"("class": [{"var": "g", "param": "reference"}], "model": "x g", "fit": {"estimate": true})",
         {}, {"missing values of g"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.name + ".json", R"({"procedure": "VELTA", "data": "d.csv",
            "response": {"time": "t", "censor": "s", "censor_values": [0]}, "concordance": {"type": "harrell"}, )" +
                                  c.job + "}");
        Result r = run(c.name);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        for (const std::string &l : c.notes) EXPECT_NE(r.out.find("\n" + l + "\n"), std::string::npos) << l << "\n" << r.out;
        for (const std::string &t : c.absent) EXPECT_EQ(r.out.find(t), std::string::npos) << t << "\n" << r.out;
    }
}

}  // namespace
