// The command-line tests' two helpers: the kovalder-run built beside the
// module, and a text quoted for the shell (single quotes, a quote inside
// written '\'').
#pragma once
#include <filesystem>
#include <string>

namespace kvcli {

inline std::filesystem::path exe() { return std::filesystem::path(KV_MODULE_PATH).parent_path() / "kovalder-run"; }

inline std::string quote(const std::string &s)
{
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

}  // namespace kvcli
