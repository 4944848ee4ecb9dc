// Benchmark data sets: records generated once per size, written as CSV text
// and read by the stand-in's reader (no file), kept for the process.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "host/data/shdata.h"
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

}  // namespace kvbench
