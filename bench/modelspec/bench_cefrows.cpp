// Constructed effects at data time and per observation, on n = 10^5 and 10^6
// generated records (x, z continuous; CLASS A, B with 5 levels, C with 2),
// model x sp sp*C ns pl un co A A*B x*A with
//   sp  a cubic B-spline of x, 3 percentile knots (25, 50, 75);
//   ns  a natural spline of z, 5 equally spaced knots;
//   pl  a degree-2 polynomial of x and z (one record);
//   un  the union of A and B; co the collection of A and B.
// In the same run:
//   BM_cefprep/n   zcefprep of the levelized design (the percentile file,
//                  its sort and the knots; unions and collections);
//   BM_cefrows/n   one pass: zobsstat and zdesrow per observation, with a
//                  checksum of the rows;
//   BM_passparts/n/k  the same pass reading only (k = 0) and with zobsstat
//                  (k = 1): where the row pass spends its time;
//   BM_stdsort/n   std::sort of the same n (x, z, A, B, C) records by x (the
//                  copy is not timed): the baseline.
// Before timing, zlev must give 0 and the checksum is printed.
//
//   ninja -C build bench_cefrows && ./build/bench_cefrows
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "tests/design/kvlev.h"
#include "tests/kvtest.h"
#include "bench/kvbench.h"
#include "abi/rqbind.h"
#include "abi/rqeffstmt.h"
#include "base/zglobal.h"
#include "base/ztext.h"
#include "base/zmem.h"
#include "design/zdesrow.h"
#include "design/zlev.h"
#include "design/zobsstat.h"
#include "host/data/shdata.h"
#include "host/lang/shlang.h"
#include "modelspec/zcefprep.h"
#include "modelspec/zeffact.h"
#include "modelspec/zmoddef.h"

namespace {

struct Rec {
    double x, z;
    int a, b, c;
};

std::vector<Rec> makedata(int64_t n)
{
    std::mt19937_64 g(20261215u);
    std::vector<Rec> v(static_cast<size_t>(n));
    for (Rec &r : v) {
        r.x = double(g() % 100000) / 1000;
        r.z = double(g() % 50000) / 1000 - 10;
        r.a = int(g() % 5) + 1;
        r.b = int(g() % 5) + 1;
        r.c = int(g() % 2) + 1;
    }
    return v;
}

using Data = kvbench::Data<Rec>;

Data &data(int64_t n)
{
    return kvbench::dataset<Rec>("bench_cefrows", n, "x,z,A,B,C\n", makedata, [](const Rec &r, char *b, size_t m) {
        std::snprintf(b, m, "%.3f,%.3f,%d,%d,%d\n", r.x, r.z, r.a, r.b, r.c);
    });
}

// The procedure's statements: EFFECT statements, CLASS and MODEL.
struct Model {
    sh::DataSet *ds;
    std::deque<RqStmt> nodes;
    std::deque<RqStmtInfo> infos;
    std::deque<std::vector<uint8_t>> blocks;
    std::deque<std::vector<int32_t>> ints;
    std::vector<double> pctl = {25, 50, 75};
    RqStmtCtx ctx{};
    RqProcFrame frame{};
    RqProcLink link{};
    sh::Pool *pool = nullptr;
    ModelDesign md{};
    ObsSource os{};
    DesignCtx dc{};
    int rc = -1;

    RqStmt *add(const char *w)
    {
        nodes.emplace_back();
        infos.emplace_back();
        RqStmt *s = &nodes.back();
        std::memset(static_cast<void *>(s), 0, sizeof *s);
        std::memset(static_cast<void *>(&infos.back()), 0, sizeof(RqStmtInfo));
        std::snprintf(s->word, sizeof s->word, "%s", w);
        s->info = &infos.back();
        if (nodes.size() > 1) nodes[nodes.size() - 2].next = s;
        else ctx.first = s;
        return s;
    }
    int32_t *vars(const std::vector<std::string> &v, int32_t *count)
    {
        ints.emplace_back();
        for (const std::string &s : v) ints.back().push_back(sh::dataset_varnum(ds, s));
        *count = int32_t(ints.back().size());
        return ints.back().data();
    }
    RqEffStmtInfo *effect(const std::string &name, int type, const std::vector<std::string> &v)
    {
        RqStmt *s = add("EFFECT ");
        RqEffStmtInfo *in = rq_effinfo(s);
        blocks.emplace_back(ZSTRBLOCK_DATA, 0);
        std::vector<uint8_t> &b = blocks.back();
        b.push_back(uint8_t(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        auto *h = reinterpret_cast<ZStrBlock *>(b.data());
        h->last = 0;
        in->names = h;
        in->type = type;
        in->vars.items = vars(v, &in->vars.count);
        return in;
    }
    explicit Model(sh::DataSet *d) : ds(d)
    {
        link.frame = &frame;
        frame.stmtctx = &ctx;
        sh::host().task.stmtroot = &link;
        ctx.ds = sh::dataset_handle(ds);
        add("VELTA");
        zeffinstall(nullptr, nullptr, nullptr, nullptr);
        RqEffStmtInfo *sp = effect("sp", CEFTYPE_SPLINE, {"x"});
        sp->knotmethod = {1, {}, double(KNOTM_PERCENTILE)};
        sp->knotform = 1;
        sp->npctl = 3;
        sp->pctl = pctl.data();
        RqEffStmtInfo *ns = effect("ns", CEFTYPE_SPLINE, {"z"});
        ns->knotform = KNOTFORM_COUNT;
        ns->count = 5;
        nodes.back().flag28 = EFFSTF_NATURAL;
        RqEffStmtInfo *pl = effect("pl", CEFTYPE_POLY, {"x", "z"});
        pl->pdegree = {1, {}, 2};
        nodes.back().opt = EFFSTF_ONEPOLY;
        effect("un", CEFTYPE_UNION, {"A", "B"});
        effect("co", CEFTYPE_COLLECTION, {"A", "B"});
        std::string err;
        sh::LangOpts o;
        sh::LangOpts c = o;
        c.stmtkind = 2;
        c.dupstmt = true;
        if (!sh::lang_parse(&ctx, add("CLASS"), 3, c, "class", "A B C", &err)) return;
        RqStmt *m = add("MODEL");
        if (!sh::lang_parse(&ctx, m, 3, o, "model", "x sp sp*C ns pl un co A A*B x*A", &err)) {
            std::fprintf(stderr, "bench_cefrows: %s\n", err.c_str());
            return;
        }
        md.fmtwidth = -1;
        if (zmoddef(&md, ctx.ds, 1, 2, m, 3, 0, 0) != 0) return;
        md.flags |= MDFLAG_NOSTD | MDFLAG_NONAMES;
        pool = sh::poolnew("bench_cefrows", nullptr);
        os.reader = static_cast<RqReader *>(ctx.ds);
        os.alloc = sh::alloc_of(pool);
        dc.obssrc = &os;
        dc.design = &md;
        rc = zlev(&dc);
    }
    ~Model()
    {
        kvlev::freedesign(dc, os);
        if (pool) sh::pooldel(pool);
    }
    // One pass of rows; the checksum of every usable row. depth 0: reading
    // only, 1: with zobsstat, 2: with zdesrow as well.
    double rows(std::vector<double> &row, int64_t *nused, int depth = 2)
    {
        DcStartFn start = zmethod<DcStartFn>(dc.startpass);
        DcNextFn next = zmethod<DcNextFn>(dc.nextobs);
        double sum = 0;
        *nused = 0;
        if (start(&dc, &md, nullptr) != 0) return -1;
        while (next(&dc, &md)) {
            if (depth == 0) {
                ++*nused;
                continue;
            }
            if (zobsstat(&dc, nullptr, nullptr, nullptr) & OBS_NOTUSABLE) continue;
            if (depth == 1) {
                ++*nused;
                continue;
            }
            zdesrow(&dc, nullptr, nullptr, row.data());
            for (double v : row) sum += v;
            ++*nused;
        }
        return sum;
    }
};

Model &model(int64_t n)
{
    static std::map<int64_t, std::unique_ptr<Model>> all;
    auto &m = all[n];
    if (!m) m = std::make_unique<Model>(data(n).ds);
    return *m;
}

void BM_cefprep(benchmark::State &st)
{
    const int64_t n = st.range(0);
    if (!data(n).ds) return st.SkipWithError("no data");
    Model &m = model(n);
    if (m.rc != 0) return st.SkipWithError("zlev failed");
    for (auto _ : st) {
        int rc = zcefprep(&m.dc);
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_cefrows(benchmark::State &st)
{
    const int64_t n = st.range(0);
    if (!data(n).ds) return st.SkipWithError("no data");
    Model &m = model(n);
    if (m.rc != 0) return st.SkipWithError("zlev failed");
    std::vector<double> row(size_t(m.md.ncols));
    int64_t used = 0;
    const double check = m.rows(row, &used);
    std::fprintf(stderr, "bench_cefrows n=%lld: %d columns, %lld rows, checksum %.10g\n", (long long)n, m.md.ncols,
                 (long long)used, check);
    st.counters["ncols"] = m.md.ncols;
    for (auto _ : st) {
        double s = m.rows(row, &used);
        benchmark::DoNotOptimize(s);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

// The parts of the row pass: the host's reading alone (depth 0), and with
// zobsstat (depth 1), which fetches and classifies each observation.
void BM_passparts(benchmark::State &st)
{
    const int64_t n = st.range(0);
    if (!data(n).ds) return st.SkipWithError("no data");
    Model &m = model(n);
    if (m.rc != 0) return st.SkipWithError("zlev failed");
    std::vector<double> row(size_t(m.md.ncols));
    int64_t used = 0;
    for (auto _ : st) {
        double s = m.rows(row, &used, int(st.range(1)));
        benchmark::DoNotOptimize(s);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_stdsort(benchmark::State &st)
{
    const int64_t n = st.range(0);
    Data &d = data(n);
    std::vector<Rec> v;
    for (auto _ : st) {
        st.PauseTiming();
        v = d.recs;
        st.ResumeTiming();
        std::sort(v.begin(), v.end(), [](const Rec &a, const Rec &b) { return a.x < b.x; });
        benchmark::DoNotOptimize(v.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

}  // namespace

BENCHMARK(BM_stdsort)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cefprep)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cefrows)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_passparts)->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
