// The command-line tests' helpers: the kovalder-run built beside the
// module, a text quoted for the shell (single quotes, a quote inside
// written '\''), and one run of it with what it printed and logged.
#pragma once
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "tests/kvtest.h"

namespace kvcli {

inline std::filesystem::path exe() { return std::filesystem::path(KV_MODULE_PATH).parent_path() / "kovalder-run"; }

inline std::string quote(const std::string &s)
{
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// What a run did: its exit status (128 + the signal when one ended it),
// what it wrote to standard output and error, and its output folder's
// run.log (empty when no folder was named or it holds none).
struct Result {
    int status = -1;
    std::string out, err, log;
    std::string firsterr() const { return err.substr(0, err.find('\n')); }
};

// Runs `prefix kovalder-run args` in folder dir, standard input
// /dev/null, standard output and error caught in dir/stdout.txt and
// dir/stderr.txt. args are already quoted for the shell; prefix is shell
// text before the program ("timeout 60 " ends a run that waits with 124,
// "ulimit -v N; " or "NAME=value " change what it runs in). outdir (from
// dir, or absolute) is the folder whose run.log the result holds.
inline Result run(const std::filesystem::path &dir, const std::string &args, const std::filesystem::path &outdir = {},
                  const std::string &prefix = "")
{
    const std::filesystem::path o = dir / "stdout.txt", e = dir / "stderr.txt";
    const std::string cmd = "cd " + quote(dir.string()) + " && " + prefix + quote(exe().string()) + " " + args + " >" +
                            quote(o.string()) + " 2>" + quote(e.string()) + " </dev/null";
    const int st = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    r.out = kv::slurp(o);
    r.err = kv::slurp(e);
    if (!outdir.empty()) r.log = kv::slurp(dir / outdir / "run.log");
    return r;
}

}  // namespace kvcli
