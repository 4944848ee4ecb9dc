// A job of the stand-in's procedures made ready for the module: the host
// and its output reset, the job parsed against its folder, tables kept in
// memory (no output folder) and the module's instance prepared.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "host/kernel/shhost.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "tests/kvtest.h"

namespace kv {

inline bool prepjob(const nlohmann::json &j, const std::string &dir, sh::Drive *d, std::string *err)
{
    sh::reset();
    sh::out_reset();
    if (!sh::drive_parse(j.dump(), dir, d, err)) return false;
    d->dj.outdir.clear();
    return sh::drive_prepare(d, kv::module()->desc->handler) == 0;
}

}  // namespace kv
