// kovalder-run as a child process of a benchmark: its wall time and its own
// peak resident memory, for the programs that time whole jobs.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kvbench {

// The program next to the module the benchmark was built with.
inline std::filesystem::path kovalder_run()
{
    return std::filesystem::path(KV_MODULE_PATH).parent_path() / "kovalder-run";
}

// The peak resident memory (VmHWM, KB) of a running child once it runs
// kovalder-run, read from /proc; -1 before that or once it cannot be read.
// The rusage of a forked child is no good here: its high-water mark keeps
// the resident size of the copy of this process it was before exec, which
// for the smaller jobs is larger than the job's own peak.
inline long child_hwm(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    std::FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    long kb = -1;
    bool job = false;  // before exec the child is still this program
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Name:", 5) == 0) job = std::strstr(line, "kovalder-run") != nullptr;
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return job ? kb : -1;
}

struct ChildRun {
    double seconds = 0;  // wall time from the fork to the child's exit
    long peakkb = 0;     // the child's own high-water mark
    bool ok = false;     // it exited with 0
};

// kovalder-run on job with --out out, its standard output (with quiet_stderr
// its standard error too) sent to /dev/null. The child's high-water mark is
// read every poll_us microseconds until it exits (it only rises, so the last
// reading misses at most the last interval).
inline ChildRun run_child(const std::filesystem::path &job, const std::filesystem::path &out, bool quiet_stderr,
                          unsigned poll_us)
{
    const std::filesystem::path exe = kovalder_run();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (quiet_stderr) dup2(null, 2);
        execl(exe.c_str(), "kovalder-run", job.c_str(), "--out", out.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ChildRun r;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        long kb = child_hwm(pid);
        if (kb > r.peakkb) r.peakkb = kb;
        ::usleep(poll_us);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

}  // namespace kvbench
