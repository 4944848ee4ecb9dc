// The command-line tests' helpers: the kovalder-run built beside the
// module, a text quoted for the shell (single quotes, a quote inside
// written '\''), one run of it with what it printed and logged, and the
// fixture of tests that run it in a folder of their own.
#pragma once
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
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

// A fixture whose tests run kovalder-run in a folder of their own,
// tmpdir()/<name>, made empty before each test; skipped when kovalder-run
// is not built.
class Folder : public ::testing::Test {
protected:
    explicit Folder(std::string name) : name_(std::move(name)) {}
    std::filesystem::path dir;
    void SetUp() override
    {
        if (!std::filesystem::exists(exe())) GTEST_SKIP() << "kovalder-run is not built";
        dir = kv::tmpdir() / name_;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    // Writes text, byte for byte, as dir/name.
    void put(const std::string &name, const std::string &text) const { std::ofstream(dir / name, std::ios::binary) << text; }

private:
    std::string name_;
};

}  // namespace kvcli
