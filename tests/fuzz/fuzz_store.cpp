// Fuzz target: an item-store file in, then the restore of the stored model
// it holds and one scoring run on 20 rows of the lung data (tests/fuzz/
// lung20.csv) by the stand-in's driver, as a score job does. One input in
// three is scored instead by the same rows in three BY groups (tests/fuzz/
// lung20by.csv, BY grp), the next by them with groups taken in order, so
// stores with and without BY groups meet data with and without them. Any crash,
// sanitizer report, leak or entry left open is a finding; a damaged store
// must only be refused with its messages.
//   make fuzz FUZZ_SECONDS=3600      by hand (new inputs go to build-fuzz/corpus)
//   make fuzz-ci                     60 s from the seeds, as CI runs it
// Seeds: tests/fuzz/corpus (stores the writer makes, findings minimised);
// dictionary: tests/fuzz/store.dict (the entry names of the layout).
// Opens skip the checksum (sh::store_skipsum) so that damaged bytes reach the
// readers; the seeds carry theirs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

// The module's entry point (the internal library, built with the fuzzer's
// instrumentation).
extern "C" const ImageInfo *mcn_main(RqHost *host, void *hostdata);

namespace {

struct Setup {
    int (*handler)(ModInstance *) = nullptr;
    fs::path lib;
    std::string job;
    std::string byjob[2];  // BY grp: matched by value, taken in order
    Setup()
    {
        const ImageInfo *ii = mcn_main(&sh::host().rq, &sh::host());
        handler = ii && ii->modlist && ii->modlist[0] ? ii->modlist[0]->handler : nullptr;
        if (!handler) {
            std::fprintf(stderr, "fuzz_store: the module gives no handler\n");
            std::abort();
        }
        lib = fs::temp_directory_path() / ("kvfuzz-" + std::to_string(getpid()));
        fs::create_directories(lib);
        job = R"({"procedure": "VELTA", "data": "lung20.csv",
                  "response": {"time": "time", "censor": "status", "censor_values": [0]},
                  "model": "age sex ph_ecog", "ties": "efron",
                  "fit": {"estimates": [0.0135, -0.572, 0.4565],
                          "covariance": [9.5e-05, 1.1e-05, 0.0306, -0.00023, -0.00137, 0.0141]},
                  "roc": [{"store": "fuzz.fz", "label": "stored"}],
                  "concordance": {"type": "harrell", "se": true},
                  "libraries": {"fuzz": ")" + lib.string() + R"("}})";
        for (int m = 0; m < 2; m++) {
            byjob[m] = job;
            byjob[m].replace(byjob[m].find("lung20.csv"), 10, "lung20by.csv");
            byjob[m].insert(1, std::string(R"("by": ["grp"], "by_match": )") + (m ? "false" : "true") + ", ");
            const std::string fit = R"("fit": {"estimates")";
            const size_t at = byjob[m].find(fit);
            const size_t end = byjob[m].find('}', at);
            const std::string g = "{" + byjob[m].substr(at + 8, end - at - 8) + "}";
            byjob[m].replace(at, end - at + 1, R"("fit": {"by_groups": [)" + g + ", " + g + ", " + g + "]}");
        }
        sh::host().interrhook = [](const std::string &) {};
        sh::store_skipsum(true);  // damaged bytes reach the readers past the checksum
    }
    ~Setup() { fs::remove_all(lib); }
};

Setup &setup()
{
    static Setup s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup &s = setup();
    {
        std::ofstream out(s.lib / "fz.kvstore", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    sh::reset();
    sh::out_reset();
    {
        sh::Drive d;
        std::string why;
        const std::string &job = size % 3 == 0 ? s.job : s.byjob[size % 3 - 1];
        if (!sh::drive_parse(job, KV_FUZZ_DIR, &d, &why)) {
            std::fprintf(stderr, "fuzz_store: the job is refused: %s\n", why.c_str());
            std::abort();
        }
        if (sh::drive_prepare(&d, s.handler) == 0) sh::drive_run(&d);
    }
    if (sh::store_openhandles() != 0) {
        std::fprintf(stderr, "fuzz_store: %d store entries left open\n", sh::store_openhandles());
        std::abort();
    }
    sh::out_reset();
    return 0;
}
