// Jobs of the stand-in's procedures in the tests: the lung example's jobs
// with a library of the test's own, and a job made ready for the module
// (the host and its output reset, the job parsed against its folder, tables
// kept in memory and the module's instance prepared).
#pragma once
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/data/shfile.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "host/kernel/shopt.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "tests/kvtest.h"

namespace kv {

inline std::string lungdir() { return std::string(KV_SOURCE_DIR) + "/examples/lung"; }

// A job file of examples/lung.
inline nlohmann::json lungjob(const char *file)
{
    std::ifstream in(lungdir() + "/" + file);
    return nlohmann::json::parse(in);
}

// The stand-in back to its start: host state, utility files, options and symbols.
inline void hostreset()
{
    sh::reset();
    sh::uf_reset();
    sh::opt_reset();
    sh::sym_reset();
}

// The test's folder name under its temporary folder, empty.
inline std::filesystem::path freshdir(const char *name)
{
    std::filesystem::path p = tmpdir() / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

inline bool prepjob(const nlohmann::json &j, const std::string &dir, sh::Drive *d, std::string *err)
{
    sh::reset();
    sh::out_reset();
    if (!sh::drive_parse(j.dump(), dir, d, err)) return false;
    d->dj.outdir.clear();
    return sh::drive_prepare(d, kv::module()->desc->handler) == 0;
}

// The output folder, the tables kept and the store libraries back to none:
// at a fixture's end, or by a member OutGuard as it goes.
inline void outclear()
{
    sh::out_setdir("");
    sh::out_reset();
    sh::store_libclear();
}
struct OutGuard {
    ~OutGuard() { outclear(); }
};

// A job run on the module: the drive's result, the "Concordance" rows, the
// printed text, and what stopped it (the parse, the preparation or the
// store; empty: nothing). before, when given, sees the prepared drive.
struct Ran {
    int rc = -1;
    std::vector<std::vector<sh::OutVal>> rows;
    std::string text, err;
};
inline Ran runjob(const nlohmann::json &j, const std::string &dir, const std::function<void(sh::Drive &)> &before = nullptr)
{
    Ran r;
    sh::Drive d;
    if (!prepjob(j, dir, &d, &r.err)) return r;
    if (before) before(d);
    r.rc = sh::drive_run(&d);
    if (r.err.empty()) r.err = d.storeerr;
    r.text = sh::out_text();
    for (const auto &t : sh::out_tables())
        if (t.name == "Concordance")
            for (const auto &row : t.rows) r.rows.push_back(row);
    return r;
}

// The lung model stored as fits.lungfit in library folder lib: the store's
// bytes, "" when the store job failed.
inline std::string lungstore(const std::filesystem::path &lib)
{
    nlohmann::json s = lungjob("lung-store.json");
    s["libraries"] = {{"fits", lib.string()}};
    s.erase("output");
    sh::Drive d;
    std::string err;
    if (!prepjob(s, lungdir(), &d, &err) || sh::drive_run(&d) != 0) return "";
    std::ifstream in(lib / "lungfit.kvstore", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kv
