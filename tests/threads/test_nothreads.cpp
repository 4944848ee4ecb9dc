// A run has the threads its job asks for and no others: the BLAS the
// process links is the serial one (no worker pool of its own), and while the
// lung CLASS job runs with THREADS 1 and CPUCOUNT 2 every thread other than
// the stand-in's named workers is the calling thread alone; with THREADS 0
// no worker starts at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include "tests/kvjob.h"
#include "host/kernel/shthread.h"

extern "C" int openblas_get_parallel(void);  // 0: the serial build

namespace {

long run_lung_class(int threads, long *started)
{
    kv::hostreset();
    sh::out_reset();
    sh::opt_set("THREADS", threads);
    sh::opt_set("CPUCOUNT", 2);
    nlohmann::json j = kv::lungjob("lung_class.json");
    j.erase("output");
    sh::task_watch(true);
    long before = sh::threads_started();
    sh::Drive d;
    std::string err;
    EXPECT_TRUE(kv::prepjob(j, kv::lungdir(), &d, &err)) << err;
    EXPECT_EQ(sh::drive_run(&d), 0);
    *started = sh::threads_started() - before;
    long foreign = sh::foreign_threads();
    sh::task_watch(false);
    sh::out_reset();
    sh::opt_reset();
    return foreign;
}

// ThreadSanitizer runs a background thread of its own beside the calling
// thread, started with the process's first other thread (the test starts
// one first); no other sanitizer the tests are built with does.
#if defined(__SANITIZE_THREAD__)
constexpr long kOwnThreads = 2;
#else
constexpr long kOwnThreads = 1;
#endif

long task_count()
{
    long n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

TEST(NoThreads, SerialBlasAndOnlyTheJobsWorkers)
{
    ASSERT_NE(kv::module(), nullptr);
    std::thread([] {}).join();
    // A joined thread may still be listed in /proc/self/task for a moment
    // (its end is seen by join before the kernel removes it); on a loaded
    // machine long enough to be counted as foreign. Wait until it is gone.
    for (int i = 0; i < 5000 && task_count() > kOwnThreads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(openblas_get_parallel(), 0) << "the threaded OpenBLAS is linked";
    long started = 0;
    EXPECT_EQ(run_lung_class(0, &started), kOwnThreads);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(run_lung_class(1, &started), kOwnThreads) << "a thread that is not the job's";
    EXPECT_GE(started, 4) << "2 x CPUCOUNT workers for the level pass";
    EXPECT_EQ(sh::live_threads(), 0);
}
