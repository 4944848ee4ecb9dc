// The level pass and the combination pass, calling thread against 4 workers
// (CPUCOUNT 2), n = 10^5 and 10^6 records of CLASS A (10 numeric levels),
// B (100 character levels) and C (1,000 numeric levels) and x; in the same
// run:
//
//   BM_levpass/n/order/threads  zlevctx, zlevpool (threads 1), zlevpass:
//                               the level pass alone, orders D (0) and F (1);
//   BM_zlev/n/threads           zlev without full rank and without names for
//                               the effect A*B*C: both passes (the second
//                               collects up to 10^5 combinations);
//   BM_stdsort/n                std::sort of the same (A, B, C, x) records
//                               (the copy is not timed): the baseline.
//
// The number of processors is printed first; the threaded figures mean
// something only with 4 or more free cores.
//
//   ninja -C build bench_levels && ./build/bench_levels
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "tests/design/kvlev.h"
#include "tests/kvtest.h"
#include "bench/kvbench.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/levels/zlevpass.h"
#include "design/levels/zthrpool.h"
#include "design/zlev.h"
#include "design/zobs.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shopt.h"

namespace {

// One generated record: class values a, b and c and the quantity x; the same vector is written to
// the data set and copied for the std::sort baseline.
struct Rec {
    int a, b, c;
    double x;
};

// The seed is fixed, so each n draws the same stream: a in 0..9, b in 0..99, c in 0..999, and x
// with three decimals in 0..99.999 (a draw of 54321 gives 54.321).
std::vector<Rec> makedata(int64_t n)
{
    std::mt19937_64 g(20251215u);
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
    // The header declares B as character (B$), and the row writer prints b as L plus three digits
    // (7 becomes L007), so B keeps 100 distinct string values.
    return kvbench::dataset<Rec>("bench_levels", n, "A,B$,C,x\n", makedata, [](const Rec &r, char *b, size_t m) {
        std::snprintf(b, m, "%d,L%03d,%d,%.3f\n", r.a, r.b, r.c, r.x);
    });
}

// The descriptions that md and dc point into: cls, q and eff must not be resized after
// construction, since md holds their data pointers.
struct Design {
    sh::Pool *pool = nullptr;
    std::vector<ClassVar> cls = std::vector<ClassVar>(3);
    std::vector<QuantVar> q = std::vector<QuantVar>(1);
    std::vector<GlmEffect> eff;
    // A deque keeps each stored vector in place as more are added, so every pointer returned by
    // list stays valid for the Design's life.
    std::deque<std::vector<int32_t>> ints;
    std::vector<uint8_t> scratch;
    ModelDesign md{};
    ObsSource os{};
    DesignCtx dc{};

    // Takes ownership of v and returns a pointer to its storage, owned by ints.
    int32_t *list(std::vector<int32_t> v)
    {
        ints.push_back(std::move(v));
        return ints.back().data();
    }
    Design(sh::DataSet *ds, int order, bool threads)
    {
        const char *names[3] = {"A", "B", "C"};
        for (int k = 0; k < 3; ++k) {
            cls[size_t(k)].desc = sh::dataset_var(ds, sh::dataset_varnum(ds, names[k]));
            cls[size_t(k)].order = order;
            cls[size_t(k)].refidx = REFLEV_LAST;
            cls[size_t(k)].param = 6;
            cls[size_t(k)].dispw = -1;
        }
        q[0].desc = sh::dataset_var(ds, sh::dataset_varnum(ds, "x"));
        GlmEffect g{};
        g.nclassm = g.ncross = 3;
        // One list serves three roles: classm and crossm both read A, B, C from the first three
        // entries, and nestm points at the three trailing zeros.
        g.classm = g.crossm = list({0, 1, 2, 0, 0, 0});
        g.nestm = g.classm + 3;
        g.contm = list({});
        eff.push_back(g);
        md.nclass = 3;
        md.classvars = cls.data();
        md.nquant = 1;
        md.quantvars = q.data();
        md.neff = 1;
        md.effects = eff.data();
        scratch.assign(16, 0);
        md.effscratch = scratch.data();
        md.deforder = 'M';
        md.fmtwidth = -1;
        md.flags = uint8_t(MDFLAG_NONAMES | MDFLAG_NOSTD | MDFLAG_NOROLES);
        os.reader = static_cast<RqReader *>(sh::dataset_handle(ds));
        dc.obssrc = &os;
        dc.design = &md;
        dc.usethreads = threads ? 1 : 0;
    }
    ~Design()
    {
        kvlev::freedesign(dc, os);
        if (pool) sh::pooldel(pool);
    }
    // Rebuilds the design state before every run and clears levpool, so each pass starts from
    // nothing and repeated iterations do identical work.
    void fresh()
    {
        kvlev::freshdesign(dc, os, md, pool, "bench_levels");
        dc.levpool = nullptr;
    }
    // The level pass alone; the levels counted, or -1.
    int levpass(bool threads)
    {
        fresh();
        void *ds = os.reader;
        LevelizeCtx *lc = zlevctx(ds, &md);
        if (!lc) return -1;
        dc.usethreads = threads ? 1 : 0;
        // A worker pool is made only for the threaded case; if it cannot be made, the pass is
        // reported as failed.
        if (threads && !zlevpool(&dc, lc)) return -1;
        int rc = zlevpass(ds, lc, &md);
        // The level pool is freed only when one was created and holds a kpool.
        if (dc.levpool && dc.levpool->kpool) zlevfree(dc.levpool, &md, 1);
        // The counts of the three class variables; with this data 10 + 100 + 1000 = 1110, which
        // BM_levpass checks.
        int n = lc->levcount[0] + lc->levcount[1] + lc->levcount[2];
        // The three callbacks and then the level pool are released here, so nothing outlives the
        // call.
        for (RqThunk *t : {lc->lstart, lc->lnext, lc->lfetch})
            if (t) rqcbfree(t);
        rqpooldel(lc->lpool);
        // Any nonzero code from zlevpass turns the count into -1.
        return rc == 0 ? n : -1;
    }
    int zlevrun(bool threads)
    {
        fresh();
        dc.usethreads = threads ? 1 : 0;
        // Returns zlev's code; BM_zlev treats anything but 0 as failure.
        return zlev(&dc);
    }
};

// Sets the thread options before a Design is built, for both the threaded and the calling-thread
// runs.
void setcpu()
{
    sh::opt_set("THREADS", 1);
    sh::opt_set("CPUCOUNT", 2);
}

void BM_levpass(benchmark::State &st)
{
    const int64_t n = st.range(0);
    Data &d = data(n);
    if (!d.ds) return st.SkipWithError("no data");
    setcpu();
    const bool thr = st.range(2) != 0;
    // range(1) picks the order: 0 gives D, any other value F.
    Design D(d.ds, st.range(1) ? 'F' : 'D', thr);
    // An untimed first pass must find 1110 levels, or the case is skipped.
    if (D.levpass(thr) != 1110) return st.SkipWithError("wrong levels");
    for (auto _ : st) {
        int k = D.levpass(thr);
        benchmark::DoNotOptimize(k);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_zlev(benchmark::State &st)
{
    const int64_t n = st.range(0);
    Data &d = data(n);
    if (!d.ds) return st.SkipWithError("no data");
    setcpu();
    const bool thr = st.range(1) != 0;
    Design D(d.ds, 'D', thr);
    // An untimed first run must succeed and give C its 1000 classes before the loop is timed.
    if (D.zlevrun(thr) != 0 || D.cls[2].nclasses != 1000) return st.SkipWithError("zlev failed");
    st.counters["combos"] = D.eff[0].ncombos;
    for (auto _ : st) {
        int rc = D.zlevrun(thr);
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

// Sorts by a, then b, then c, then x; the copy back from d.recs is excluded by pausing the timer.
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

BENCHMARK(BM_stdsort)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
// ArgsProduct gives 2 x 2 x 2 = 8 cases; a fixed 3 iterations each, timed in real time since
// worker threads do the work.
BENCHMARK(BM_levpass)->ArgsProduct({{100000, 1000000}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_zlev)->ArgsProduct({{100000, 1000000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

// The processor count is printed before any benchmark runs, so threaded figures can be judged
// against it.
int main(int argc, char **argv)
{
    std::printf("processors: %u\n", std::thread::hardware_concurrency());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
