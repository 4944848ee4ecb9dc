// The levelization driver and the SSCP accumulation, n = 10^5 and 10^6
// records of CLASS A, B, C (10, 100 and 1,000 levels, numeric), x and y;
// effects Intercept A B C A*B (1 + 10 + 100 + 1,000 + up to 1,000 columns
// without full rank). In the same run:
//
//   BM_zlev/n/full     zlev on the calling thread (level pass, level tables,
//                      combination pass without full rank, column counts)
//                      of a design whose levels are forgotten each time;
//   BM_stdsort/n       std::sort of the same (A, B, C, x) records by tuple
//                      (the copy is not timed): the baseline;
//   BM_sscp/n/dense    sscpacc over the data: the sparse step (not full
//                      rank) and the dense step (full rank, 1 + 9 + 99 + 999
//                      + 891 columns, with y: order 2,000);
//   BM_coding/L/code   zlev of one CLASS variable of L = 8,000 and 20,000
//                      levels (10 L records), full rank, under GLM coding (6)
//                      against reference coding (2), its baseline;
//
// Before timing, zlev's levels are checked (10, 100, 1,000) and the SSCP's
// first element equals n.
//
//   ninja -C build bench_zlev && ./build/bench_zlev
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <sys/resource.h>
#include "tests/design/kvlev.h"
#include "tests/kvtest.h"
#include "bench/kvbench.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zlev.h"
#include "design/zobs.h"
#include "design/zsscp.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"

namespace {

struct Rec {
    int a, b, c;
    double x;
};

std::vector<Rec> makedata(int64_t n)
{
    std::mt19937_64 g(20240707u);
    std::vector<Rec> v(static_cast<size_t>(n));
    for (auto &r : v) {
        r.a = int(g() % 10);
        r.b = int(g() % 100);
        r.c = int(g() % 1000);
        r.x = double(g() % 100000) / 1000;
    }
    return v;
}

using Data = kvbench::Data<Rec>;

Data &data(int64_t n)
{
    return kvbench::dataset<Rec>("bench_zlev", n, "A,B,C,x,y\n", makedata, [](const Rec &r, char *b, size_t m) {
        std::snprintf(b, m, "%d,%d,%d,%.3f,%.3f\n", r.a, r.b, r.c, r.x, r.x * 0.5 + r.a);
    });
}

// The design of Intercept A B C A*B over the data set, prepared anew.
struct Design {
    sh::Pool *pool = nullptr;
    std::vector<ClassVar> cls = std::vector<ClassVar>(3);
    std::vector<QuantVar> q = std::vector<QuantVar>(1);
    std::vector<GlmEffect> eff;
    std::deque<std::vector<int32_t>> ints;
    std::vector<uint8_t> scratch;
    ClassVar resp{};
    ModelDesign md{};
    ObsSource os{};
    DesignCtx dc{};

    int32_t *list(std::vector<int32_t> v)
    {
        ints.push_back(std::move(v));
        return ints.back().data();
    }
    void effect(std::vector<int32_t> cm)
    {
        GlmEffect g{};
        g.nclassm = g.ncross = int(cm.size());
        std::vector<int32_t> block = cm;
        block.resize(2 * cm.size(), 0);
        g.classm = g.crossm = list(block);
        g.nestm = g.classm + g.ncross;
        g.contm = list({});
        eff.push_back(g);
    }
    Design(sh::DataSet *ds, bool full)
    {
        const char *names[3] = {"A", "B", "C"};
        for (int k = 0; k < 3; ++k) {
            cls[size_t(k)].desc = sh::dataset_var(ds, sh::dataset_varnum(ds, names[k]));
            cls[size_t(k)].order = 'M';
            cls[size_t(k)].refidx = REFLEV_LAST;
            cls[size_t(k)].param = 2;
            cls[size_t(k)].dispw = -1;
        }
        q[0].desc = sh::dataset_var(ds, sh::dataset_varnum(ds, "x"));
        effect({});
        effect({0});
        effect({1});
        effect({2});
        effect({0, 1});
        md.nclass = 3;
        md.classvars = cls.data();
        md.nquant = 1;
        md.quantvars = q.data();
        md.neff = int(eff.size());
        md.effects = eff.data();
        scratch.assign(16 * eff.size(), 0);
        md.effscratch = scratch.data();
        md.deforder = 'M';
        md.fmtwidth = -1;
        md.flags = uint8_t(MDFLAG_NONAMES | MDFLAG_NOSTD | (full ? MDFLAG_FULLRANK : 0));
        resp.desc = sh::dataset_var(ds, sh::dataset_varnum(ds, "y"));
        dc.nresp = 1;
        dc.resp = &resp;
        os.reader = static_cast<RqReader *>(sh::dataset_handle(ds));
        dc.obssrc = &os;
        dc.design = &md;
    }
    ~Design()
    {
        kvlev::freedesign(dc, os);
        if (pool) sh::pooldel(pool);
    }
    // A new pool and no levels: zlev does everything again.
    int run()
    {
        kvlev::freshdesign(dc, os, md, pool, "bench_zlev");
        return zlev(&dc);
    }
};

void BM_zlev(benchmark::State &st)
{
    const int64_t n = st.range(0);
    Data &d = data(n);
    if (!d.ds) return st.SkipWithError("no data");
    Design D(d.ds, st.range(1) != 0);
    if (D.run() != 0) return st.SkipWithError("zlev failed");
    if (D.cls[0].nclasses != 10 || D.cls[1].nclasses != 100 || D.cls[2].nclasses != 1000)
        return st.SkipWithError("wrong levels");
    st.counters["ncols"] = D.md.ncols;
    for (auto _ : st) {
        int rc = D.run();
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_stdsort(benchmark::State &st)
{
    const int64_t n = st.range(0);
    Data &d = data(n);
    std::vector<Rec> work;
    auto less = [](const Rec &p, const Rec &q) {
        if (p.a != q.a) return p.a < q.a;
        if (p.b != q.b) return p.b < q.b;
        if (p.c != q.c) return p.c < q.c;
        return p.x < q.x;
    };
    for (auto _ : st) {
        st.PauseTiming();
        work = d.recs;
        st.ResumeTiming();
        std::sort(work.begin(), work.end(), less);
        benchmark::DoNotOptimize(work.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_sscp(benchmark::State &st)
{
    const int64_t n = st.range(0);
    Data &d = data(n);
    if (!d.ds) return st.SkipWithError("no data");
    Design D(d.ds, st.range(1) != 0);
    if (D.run() != 0) return st.SkipWithError("zlev failed");
    DaMatFn acc = zmethod<DaMatFn>(D.dc.access.sscpacc);
    RqAlloc *a = D.os.alloc;
    double *s = acc(&D.dc);
    if (!s || s[0] != double(n)) return st.SkipWithError("the SSCP does not count every record");
    zfree(a, s);
    st.counters["order"] = D.dc.access.nsscprow + 1;
    for (auto _ : st) {
        s = acc(&D.dc);
        benchmark::DoNotOptimize(s);
        zfree(a, s);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

// ------------------------------------------------------------------ codings of many levels
// One CLASS variable G of L levels (10 records a level, in a shuffled
// order) and x; effects Intercept G, full rank, without names: zlev under
// GLM coding (6) and under reference coding (2), the baseline, in the same
// run. ru_maxrss (the process's peak) is reported; run one case per process
// (--benchmark_filter) for the peak of that case.
struct GRec {
    int g;
    double x;
};

using GData = kvbench::Data<GRec>;

GData &gdata(int64_t L)
{
    return kvbench::dataset<GRec>("bench_zlev_coding", L, "G,x\n",
                                  [](int64_t nl) {
                                      std::vector<GRec> v(size_t(nl) * 10);
                                      for (size_t i = 0; i < v.size(); ++i) v[i] = {int(i % size_t(nl)), double(i % 97)};
                                      std::shuffle(v.begin(), v.end(), std::mt19937_64(20240708u));
                                      return v;
                                  },
                                  [](const GRec &r, char *b, size_t m) { std::snprintf(b, m, "%d,%.1f\n", r.g, r.x); });
}

struct CodingDesign {
    sh::Pool *pool = nullptr;
    ClassVar cls{};
    QuantVar q{};
    std::vector<GlmEffect> eff = std::vector<GlmEffect>(2);
    int32_t gm[2] = {0, 0};
    std::vector<uint8_t> scratch = std::vector<uint8_t>(32, 0);
    ModelDesign md{};
    ObsSource os{};
    DesignCtx dc{};
    CodingDesign(sh::DataSet *ds, int param)
    {
        cls.desc = sh::dataset_var(ds, sh::dataset_varnum(ds, "G"));
        cls.order = 'M';
        cls.refidx = REFLEV_LAST;
        cls.param = param;
        cls.dispw = -1;
        q.desc = sh::dataset_var(ds, sh::dataset_varnum(ds, "x"));
        eff[1].nclassm = eff[1].ncross = 1;
        eff[1].classm = eff[1].crossm = gm;
        eff[1].nestm = gm + 1;
        md.nclass = 1;
        md.classvars = &cls;
        md.nquant = 1;
        md.quantvars = &q;
        md.neff = 2;
        md.effects = eff.data();
        md.effscratch = scratch.data();
        md.deforder = 'M';
        md.fmtwidth = -1;
        md.flags = uint8_t(MDFLAG_NONAMES | MDFLAG_NOSTD | MDFLAG_FULLRANK);
        os.reader = static_cast<RqReader *>(sh::dataset_handle(ds));
        dc.obssrc = &os;
        dc.design = &md;
    }
    ~CodingDesign()
    {
        kvlev::freedesign(dc, os);
        if (pool) sh::pooldel(pool);
    }
    int run()
    {
        kvlev::freshdesign(dc, os, md, pool, "bench_zlev_coding");
        return zlev(&dc);
    }
};

void BM_coding(benchmark::State &st)
{
    const int64_t L = st.range(0);
    GData &d = gdata(L);
    if (!d.ds) return st.SkipWithError("no data");
    CodingDesign D(d.ds, int(st.range(1)));
    if (D.run() != 0) return st.SkipWithError("zlev failed");
    if (D.cls.nclasses != L || D.md.ncols != L) return st.SkipWithError("wrong levels or columns");
    for (auto _ : st) {
        int rc = D.run();
        benchmark::DoNotOptimize(rc);
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    st.counters["maxrss_MB"] = double(ru.ru_maxrss) / 1024.0;
    st.counters["matrix"] = D.cls.codemat ? 1 : 0;
    st.SetItemsProcessed(st.iterations() * L * 10);
}

BENCHMARK(BM_zlev)->ArgsProduct({{100000, 1000000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stdsort)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sscp)->ArgsProduct({{100000, 1000000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(2);
// Levels 8,000 and 20,000; codes 2 (reference, the baseline) and 6 (GLM).
BENCHMARK(BM_coding)->ArgsProduct({{8000, 20000}, {2, 6}})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
