// Benchmark data sets: records generated once per size, written as CSV text
// and read by the stand-in's reader (no file), kept for the process; and a
// job of the stand-in's driver timed in this process.
#pragma once
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "frame/zmodinit.h"
#include "host/data/shdata.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "tests/kvtest.h"

namespace kvbench {

template <class Rec> struct Data {
    std::vector<Rec> recs;
    sh::DataSet *ds = nullptr;
};

// make(n) gives the records; line(rec, buf, size) formats one CSV row.
template <class Rec, class Make, class Line>
Data<Rec> &dataset(const char *tag, int64_t n, const char *header, Make make, Line line)
{
    static std::map<int64_t, std::unique_ptr<Data<Rec>>> all;
    auto &d = all[n];
    if (d) return *d;
    kv::handshake();
    d = std::make_unique<Data<Rec>>();
    d->recs = make(n);
    std::string text = header;
    text.reserve(size_t(n) * 32);
    char buf[128];
    for (const Rec &r : d->recs) {
        line(r, buf, sizeof buf);
        text += buf;
    }
    std::string err;
    d->ds = sh::dataset_parse(text, tag, &err);
    if (!d->ds) std::fprintf(stderr, "%s: %s\n", tag, err.c_str());
    return *d;
}

// The job text (paths from dir) run once an iteration: the stand-in's host
// state and output reset (reset, when given, clears more: the graphs), the
// job parsed and prepared, then run, timed alone, and its drive freed.
inline void timedrives(benchmark::State &st, const std::string &text, const std::string &dir, void (*reset)() = nullptr)
{
    for (auto _ : st) {
        st.PauseTiming();
        sh::reset();  // the stand-in's call log and messages start empty
        sh::out_reset();
        if (reset) reset();
        auto d = std::make_unique<sh::Drive>();
        std::string err;
        bool ok = sh::drive_parse(text, dir, d.get(), &err) && sh::drive_prepare(d.get(), zmodinit) == 0;
        st.ResumeTiming();
        int rc = ok ? sh::drive_run(d.get()) : -1;
        benchmark::DoNotOptimize(rc);
        st.PauseTiming();
        d.reset();
        st.ResumeTiming();
    }
}

}  // namespace kvbench
