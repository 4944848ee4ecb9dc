// The command-line tests' helpers: the kovalder-run built beside the
// module, a text quoted for the shell (single quotes, a quote inside
// written '\''), and a run of it with what it said.
#pragma once
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvcli {

inline std::filesystem::path exe() { return std::filesystem::path(KV_MODULE_PATH).parent_path() / "kovalder-run"; }

inline std::string quote(const std::string &s)
{
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// What a run of kovalder-run did: its exit status (128 + the signal that
// ended it), standard output and standard error.
struct Result {
    int status = -1;
    std::string out, err;
    std::string firsterr() const { return err.substr(0, err.find('\n')); }
};

// kovalder-run with the arguments args (quoted for the shell), run in the
// folder dir with no input; its output goes through dir/stdout.txt and
// dir/stderr.txt.
inline Result run(const std::filesystem::path &dir, const std::string &args)
{
    const std::filesystem::path o = dir / "stdout.txt", e = dir / "stderr.txt";
    const std::string cmd = "cd " + quote(dir.string()) + " && " + quote(exe().string()) + " " + args + " >" +
                            quote(o.string()) + " 2>" + quote(e.string()) + " </dev/null";
    const int st = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    auto slurp = [](const std::filesystem::path &p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream b;
        b << in.rdbuf();
        return b.str();
    };
    r.out = slurp(o);
    r.err = slurp(e);
    return r;
}

}  // namespace kvcli
