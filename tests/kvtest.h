// The tests' one harness: the module loaded as the host loads it, the
// handshake of the internal library, the raise recorder, the missing value,
// the allocation-failure loop and the test's temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "tests/kvtest.h"
#include "abi/rqmodule.h"
#include "base/zraise.h"
#include "numeric/zrandom.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shload.h"
#include "tests/kvseed.h"

// The entry point of the internal library the tests link (the shipped
// library is reached through kv::module()).
extern "C" const ImageInfo *mcn_main(RqHost *host, void *hostdata);

namespace kv {

// A whole file's bytes ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The shipped library, loaded through dlopen and the handshake once per
// process; a failed load fails the calling test.
inline sh::Module *module()
{
    static sh::Module *m = [] {
        std::string why;
        sh::Module *r = sh::load(nullptr, &why);
        if (!r) ADD_FAILURE() << "load failed: " << why;
        return r;
    }();
    return m;
}

// The handshake of the internal library's copy of the module: its host words
// point at the stand-in host, as mcn_main leaves them.
inline void handshake() { mcn_main(&sh::host().rq, &sh::host()); }

// The module's missing value (all exponent bits set, 0xFFFFD10000000000).
inline constexpr uint64_t MISSBITS = 0xFFFFD10000000000ull;
inline double missing() { return std::bit_cast<double>(MISSBITS); }
// Is x the module's missing value, bit for bit?
inline bool ismissbits(double x) { return std::bit_cast<uint64_t>(x) == MISSBITS; }

// Records every code the module raises while it lives (the internal
// library's raise hook); the codes in order are in codes().
class RaiseRecorder {
public:
    RaiseRecorder() { codes().clear(); zraisehook(&record); }
    ~RaiseRecorder() { zraisehook(nullptr); }
    RaiseRecorder(const RaiseRecorder &) = delete;
    RaiseRecorder &operator=(const RaiseRecorder &) = delete;
    static std::vector<uint32_t> &codes()
    {
        static std::vector<uint32_t> c;
        return c;
    }
    void clear() { codes().clear(); }

private:
    static void record(uint32_t code) { codes().push_back(code); }
};

// The allocation-failure loop: attempt n fails the n-th allocation (counted
// from the attempt's start, n = first, first + 1, ...) until an attempt makes
// fewer allocations than that and so completes. Every failed attempt must
//   F1 return one of failrc (when failrc is given),
//   F2 have sent one of msgs (when msgs is given),
//   F3 leave no more live blocks in the default allocator than before it
//      (when leaks is set), and
//   F4 leave every guard byte of every pool intact;
// then check(rc, n) runs, and reset() before the next attempt.
// Returns the allocation count of the complete attempt (-1 when none
// completed within last).
struct Fault {
    std::function<int()> run;                          // one attempt; its result code
    std::vector<int> failrc;                           // F1 (empty: any)
    std::vector<std::pair<int, int>> msgs;             // F2: (set, id)
    bool leaks = true;                                 // F3
    std::function<void(int rc, long n)> check;         // further checks of a failed attempt
    std::function<void()> reset;                       // before each attempt
    long first = 1, last = 100000;
};

inline long faultloop(const Fault &f)
{
    for (long n = f.first; n <= f.last; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        if (f.reset) f.reset();
        size_t live = sh::live_blocks(sh::host().defpool);
        long base = sh::alloc_count();
        sh::host().failnth = base + n;
        int rc = f.run();
        bool hit = sh::alloc_count() >= sh::host().failnth;
        sh::host().failnth = 0;
        std::string why;
        EXPECT_TRUE(sh::check_guards(&why)) << "guard bytes overwritten: " << why;  // F4
        if (!hit) return sh::alloc_count() - base;
        bool rcok = f.failrc.empty();
        for (int r : f.failrc) rcok = rcok || r == rc;
        EXPECT_TRUE(rcok) << "result " << rc;                                      // F1
        if (!f.msgs.empty()) {
            bool any = false;
            for (auto &m : f.msgs) any = any || sh::sent(m.first, m.second);
            EXPECT_TRUE(any) << "no failure message; last: " << sh::lastmsg();    // F2
        }
        if (f.leaks) {
            EXPECT_LE(sh::live_blocks(sh::host().defpool), live) << "default-allocator blocks left";  // F3
        }
        if (f.check) f.check(rc, n);
        if (::testing::Test::HasFatalFailure()) return -1;
    }
    ADD_FAILURE() << "no attempt completed up to allocation " << f.last;
    return -1;
}

// A temporary folder of this test process, made on first use and removed
// (with everything in it) when the process ends.
inline const std::filesystem::path &tmpdir()
{
    struct Dir {
        std::filesystem::path p;
        Dir()
        {
            p = std::filesystem::temp_directory_path() / ("kvtest_" + std::to_string(::getpid()));
            std::filesystem::create_directories(p);
        }
        ~Dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    };
    static Dir d;
    return d.p;
}

// Rows of a CSV file without quoted fields: header name -> field text, one
// map per row. A missing or empty file fails the calling test.
inline std::vector<std::map<std::string, std::string>> csvrows(const std::string &path)
{
    std::vector<std::map<std::string, std::string>> rows;
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> names;
    if (!std::getline(in, line)) {
        ADD_FAILURE() << "reference file missing or empty: " << path;
        return rows;
    }
    {
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, ',')) names.push_back(c);
    }
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::stringstream ss(line);
        std::string c;
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < names.size() && std::getline(ss, c, ','); ++i) row[names[i]] = c;
        rows.push_back(row);
    }
    return rows;
}

// The N uniforms of one lattice replicate, unit by unit, drawn from st one
// number at a time: the shift U, then the shuffle of 0 .. N-1 from the top
// (j = floor(v (i + 1)) for i = N-1 .. 1), unit q getting (perm[q] + 1 - U)/N.
inline std::vector<double> latticeuniforms(RandState *st, int64_t N)
{
    std::vector<int64_t> perm(static_cast<size_t>(N));
    for (int64_t i = 0; i < N; ++i) perm[size_t(i)] = i;
    double U = 0.0, v = 0.0;
    EXPECT_EQ(zranuni(st, 1, &U), 0);
    for (int64_t i = N - 1; i > 0; --i) {
        EXPECT_EQ(zranuni(st, 1, &v), 0);
        int64_t j = std::min<int64_t>(int64_t(v * double(i + 1)), i);
        std::swap(perm[size_t(i)], perm[size_t(j)]);
    }
    std::vector<double> u(static_cast<size_t>(N));
    for (int64_t q = 0; q < N; ++q) u[size_t(q)] = (double(perm[size_t(q)]) + 1.0 - U) / double(N);
    return u;
}

}  // namespace kv
