// The stand-in's own threads, under ThreadSanitizer in make test: the sort
// of a utility file and the reading of a large plain data file, each on
// four threads, give what one thread gives. (Their full cases are in
// tests/base Sort.* and tests/host/data LoadParallel.*.)
#include <gtest/gtest.h>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "base/zsort.h"
#include "host/data/shdata.h"
#include "host/data/shfile.h"
#include "tests/kvtest.h"

namespace {

// n records of three doubles (a leading key of 3 values: long runs that
// cross the threads' chunks), sorted by all three keys on `threads`.
std::vector<double> sorted(const std::vector<double> &v, int threads)
{
    sh::sort_setthreads(threads);
    RqUfile *in = nullptr, *out = nullptr;
    rqufnew(&in, &RQ_UFSPEC, 0, 0);
    rqufseek(in, RQUF_REWRITE);
    rqufseek(in, 0);
    for (size_t i = 0; i < v.size(); i += 3) rqufwrite(in, &v[i], 24);
    rqufnew(&out, &RQ_UFSPEC, RQUF_SORTOUT_A, RQUF_SORTOUT_B);
    rqufseek(out, 0);
    RqSortKey keys[3] = {{0, 8, RQSORTK_DOUBLE, RQSORT_ASC}, {8, 8, RQSORTK_DOUBLE, RQSORT_DESC},
                         {16, 8, RQSORTK_DOUBLE, RQSORT_ASC}};
    double buf[3];
    RqSortIn sin{in, 24, {}, int64_t(v.size() / 3), buf};
    RqSortReq req;
    zsortfill(&req, &sin, out, 3, keys);
    EXPECT_EQ(zsortrun(&req), 0);
    const RqUfile *o = sh::ufopen(out);
    std::vector<double> r(v.size());
    if (o && o->data.size() == r.size() * 8) std::memcpy(r.data(), o->data.data(), o->data.size());
    rqufclose(in, RQUF_DISCARD);
    rqufclose(out, RQUF_DISCARD);
    sh::sort_setthreads(0);
    return r;
}

TEST(HostThreads, SortOnFourThreadsIsTheSortOnOne)
{
    kv::handshake();
    std::mt19937_64 g(7);
    // Leading keys of three values (the radix passes in chunks), and of
    // 40,000 in [1, 2) (the buckets, each with its runs of equal leading keys).
    for (uint64_t spread : {3, 40000}) {
        std::vector<double> v(3 * 100000);
        for (size_t i = 0; i < v.size(); i += 3) {
            v[i] = spread == 3 ? double(g() % 3) : 1 + double(g() % spread) / 65536;
            v[i + 1] = double(g() % 5);
            v[i + 2] = double(g() % 1000) / 7;
        }
        const std::vector<double> one = sorted(v, 1), four = sorted(v, 4);
        EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * 8), 0) << spread << " leading values";
    }
}

TEST(HostThreads, ReadingInPiecesIsTheReadingOnOne)
{
    const std::filesystem::path f = kv::tmpdir() / "hostpar.csv";
    {
        std::ofstream o(f, std::ios::binary);
        o << "t,s,x,g$\n";
        std::mt19937_64 g(11);
        char b[96];
        for (int i = 0; i < 200000; ++i) {
            std::snprintf(b, sizeof b, "%.3f,%d,%.6g,%s\n", double(g() % 100000) / 100, int(g() % 2),
                          double(int64_t(g() % 2000001) - 1000000) / 997, i % 3 ? "ab" : "xyz");
            o << b;
        }
    }
    auto read = [&](int threads, std::vector<uint64_t> *bits, std::vector<std::string> *txt) {
        sh::dataset_setthreads(threads);
        std::string err;
        sh::DataSet *d = sh::dataset_load(f.string(), &err);
        sh::dataset_setthreads(0);
        ASSERT_NE(d, nullptr) << err;
        for (int64_t i = 0; i < d->nobs; ++i) {
            for (int v = 1; v <= 3; ++v) bits->push_back(std::bit_cast<uint64_t>(sh::dataset_num(d, i, v)));
            txt->push_back(sh::dataset_chr(d, i, 4));
        }
        sh::dataset_free(d);
    };
    std::vector<uint64_t> b1, b4;
    std::vector<std::string> t1, t4;
    read(1, &b1, &t1);
    read(4, &b4, &t4);
    EXPECT_EQ(b1.size(), size_t(3 * 200000));
    EXPECT_TRUE(b1 == b4);
    EXPECT_TRUE(t1 == t4);
}

}  // namespace
