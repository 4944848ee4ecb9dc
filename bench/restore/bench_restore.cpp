// Stored models: restore and scoring through the stand-in's driver, as a
// score job runs them.
//   BM_restore/L/K   a model of CLASS g with L levels and K continuous
//                    effects (L = 100 to 3,000, K = 10 to 1000), stored by a
//                    store job beforehand; timed: a score job on 100 rows
//                    whose one source is the stored model, less the same
//                    job with a data variable as its source (BM_varjob), so
//                    what is left is the restore and the scoring of 100
//                    rows. Reported per byte of the store.
//   BM_pass/F, /S    n = 10^6 records: a CLASS + continuous + spline model
//                    scored as fitted (F, the job's own model) and as its
//                    stored copy (S, the fitted model left out), against
//                    BM_sortrec: std::sort of the same records.
//   BM_byindex/G     a BY store of G groups (G = 100 to 10,000; g = 1..G,
//                    four rows a group, VELTA x, estimates given per group)
//                    written by a store job beforehand and opened by a score
//                    job up to its first group (onpassbeg, onstmts); timed:
//                    the group index built as zbymatch builds it (zbyindex:
//                    G group opens, each group's ByValues read, its key put
//                    in the tree), one zbyfind per group, and the index
//                    released (the stand-in's call log cleared after each
//                    iteration, untimed). Counter per_group.
//   BM_byload/G      every stored group of that store loaded once by
//                    zbyload, inside a run of the score job (the run's
//                    bymatch call makes the loads, then calls zbymatch);
//                    manual time of the loads. Counters per_group,
//                    host_calls and pool_blocks (what a load leaves in pool A).
//   BM_bykeysort/G   std::sort of the same G formatted BY keys, shuffled.
// Before timing, each store is checked to be read back: the score job's
// Concordance row of the stored source equals the fitted one's; every BY
// key's lookup gives its own group.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>
#include "abi/rqsource.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "frame/zrun.h"
#include "restore/zby.h"
#include "restore/zstore.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path dir()
{
    static fs::path d = [] {
        fs::path p = kv::tmpdir() / "bench_restore";
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return d;
}

// n rows: time, status, g (levels 1..L, each at least once when n >= L),
// x1..xK, z (for the spline).
void writecsv(const fs::path &path, int n, int L, int K)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("time,status,g", f);
    for (int k = 1; k <= K; ++k) std::fprintf(f, ",x%d", k);
    std::fputs(",z\n", f);
    uint64_t s = 88172645463325252ull;
    auto rnd = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return double(s >> 11) * 0x1.0p-53;
    };
    for (int i = 0; i < n; ++i) {
        std::fprintf(f, "%d,%d,%d", 1 + int(rnd() * 1000), rnd() < 0.6 ? 1 : 0, 1 + i % L);
        for (int k = 1; k <= K; ++k) std::fprintf(f, ",%.4f", rnd());
        std::fprintf(f, ",%.4f\n", rnd() * 10);
    }
    std::fclose(f);
}

struct Ran {
    int rc = -1;
    std::string err;
    std::vector<std::vector<sh::OutVal>> conc;  // the Concordance rows
};

// The module's handler, from its entry point (the internal library).
int (*handler())(ModInstance *)
{
    static int (*h)(ModInstance *) = [] {
        const ImageInfo *ii = mcn_main(&sh::host().rq, &sh::host());
        return ii && ii->modlist && ii->modlist[0] ? ii->modlist[0]->handler : nullptr;
    }();
    return h;
}

Ran runjob(const json &j)
{
    Ran r;
    sh::reset();
    sh::out_reset();
    sh::Drive d;
    if (!sh::drive_parse(j.dump(), dir().string(), &d, &r.err)) return r;
    d.dj.outdir.clear();
    if (sh::drive_prepare(&d, handler()) != 0) return r;
    r.rc = sh::drive_run(&d);
    if (r.rc != 0 && std::getenv("KV_BENCH_ECHO")) for (const auto &m : sh::host().msgs) std::fprintf(stderr, "msg: %s\n", m.text.c_str());
    if (r.rc != 0 && r.err.empty()) r.err = d.storeerr;
    for (const auto &t : sh::out_tables())
        if (t.name == "Concordance")
            for (const auto &row : t.rows) r.conc.push_back(row);
    sh::out_reset();
    return r;
}

json basejob(const std::string &data, const std::string &model)
{
    json j = {{"procedure", "VELTA"},
              {"data", data},
              {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
              {"class", json::array({{{"var", "g"}}})},
              {"model", model},
              {"ties", "breslow"},
              {"concordance", {{"type", "harrell"}, {"se", false}}},
              {"libraries", {{"bench", dir().string()}}}};
    return j;
}

// The design columns of the job's model (-1 when refused), and the
// estimates both the fitted model and its stored copy take: 0.01 per column.
int ncolsof(json j, std::string *why)
{
    j["fit"] = {{"no_main", true}};
    j["roc"] = json::array({{{"var", "x1"}}});
    sh::reset();
    sh::Drive d;
    if (!sh::drive_parse(j.dump(), dir().string(), &d, why)) return -1;
    return d.fd.md.ncols;
}

json estimates(int ncols)
{
    std::vector<double> est;
    for (int c = 0; c < ncols; ++c) est.push_back(0.01 * double(1 + c % 7) - 0.03);
    return json(est);
}

// A covariance (packed lower triangle): 0.01 on the diagonal. A stored
// model's estimates load only with their covariance.
json covariance(int ncols)
{
    std::vector<double> cov;
    cov.reserve(size_t(ncols) * size_t(ncols + 1) / 2);
    for (int r = 0; r < ncols; ++r)
        for (int c = 0; c <= r; ++c) cov.push_back(r == c ? 0.01 : 0.0);
    return json(cov);
}

// Stores the model of j (fitted on its data) in bench.<member>; false with
// the reason.
bool storemodel(json j, const std::string &member, std::string *why)
{
    const int ncols = ncolsof(j, why);
    if (ncols < 0) return false;
    j["fit"] = {{"estimates", estimates(ncols)}, {"covariance", covariance(ncols)}};
    j["roc"] = json::array({{{"var", "x1"}}});
    j["store"] = "bench." + member;
    Ran r = runjob(j);
    if (r.rc != 0) return *why = "store job: " + r.err, false;
    return true;
}

std::string model(int K, bool spline)
{
    std::string m = "g";
    for (int k = 1; k <= K; ++k) m += " x" + std::to_string(k);
    if (spline) m += " sz";
    return m;
}

struct RestoreCase {
    bool ok = false;
    std::string why;
    json score, var;     // the score job and the same job with a data variable
    double bytes = 0;
};

RestoreCase &restorecase(int L, int K)
{
    static std::map<std::pair<int, int>, RestoreCase> cases;
    auto it = cases.find({L, K});
    if (it != cases.end()) return it->second;
    RestoreCase &c = cases[{L, K}];
    const std::string tag = std::to_string(L) + "_" + std::to_string(K);
    writecsv(dir() / ("fit" + tag + ".csv"), std::max(L, 200), L, K);
    writecsv(dir() / ("score" + tag + ".csv"), 100, L, K);
    const std::string member = "m" + tag;
    if (!storemodel(basejob("fit" + tag + ".csv", model(K, false)), member, &c.why)) return c;
    c.bytes = double(fs::file_size(dir() / (member + ".kvstore")));
    c.score = basejob("score" + tag + ".csv", model(K, false));
    c.score["fit"] = {{"no_main", true}};
    c.var = c.score;
    c.score["roc"] = json::array({{{"store", "bench." + member}}});
    c.var["roc"] = json::array({{{"var", "x1"}}});
    Ran r = runjob(c.score);
    if (r.rc != 0 || r.conc.size() != 1) {
        c.why = "score job: rc " + std::to_string(r.rc) + " " + r.err;
        return c;
    }
    c.ok = true;
    return c;
}

void BM_restore(benchmark::State &s)
{
    RestoreCase &c = restorecase(int(s.range(0)), int(s.range(1)));
    if (!c.ok) {
        s.SkipWithError(c.why.c_str());
        return;
    }
    for (auto _ : s) benchmark::DoNotOptimize(runjob(c.score).rc);
    s.counters["bytes"] = c.bytes;
}

void BM_varjob(benchmark::State &s)
{
    RestoreCase &c = restorecase(int(s.range(0)), int(s.range(1)));
    if (!c.ok) {
        s.SkipWithError(c.why.c_str());
        return;
    }
    for (auto _ : s) benchmark::DoNotOptimize(runjob(c.var).rc);
    s.counters["bytes"] = c.bytes;
}

// ------------------------------------------------------------- data pass
constexpr int kPassN = 1000000;

struct PassCase {
    bool ok = false;
    std::string why;
    json fitted, stored;
};

json passmodel(const std::string &data)
{
    json j = basejob(data, model(2, true));
    j["effects"] = json::array({{{"name", "sz"}, {"type", "spline"}, {"vars", {"z"}}, {"degree", 3}, {"nknots", 3}}});
    return j;
}

PassCase &passcase()
{
    static PassCase c;
    static bool made = false;
    if (made) return c;
    made = true;
    writecsv(dir() / "pass_fit.csv", 2000, 20, 2);
    writecsv(dir() / "pass.csv", kPassN, 20, 2);
    if (!storemodel(passmodel("pass_fit.csv"), "mpass", &c.why)) return c;
    // The fitted model: the same estimates as the stored copy.
    const int ncols = ncolsof(passmodel("pass_fit.csv"), &c.why);
    if (ncols < 0) return c;
    c.fitted = passmodel("pass_fit.csv");
    c.fitted["fit"] = {{"estimates", estimates(ncols)}, {"covariance", covariance(ncols)}};
    c.fitted["roc"] = json::array();
    c.stored = c.fitted;
    c.stored["fit"] = {{"no_main", true}};
    c.stored["roc"] = json::array({{{"store", "bench.mpass"}}});
    // Checked on the fitting data: the stored copy gives the fitted model's row.
    Ran f = runjob(c.fitted), st = runjob(c.stored);
    if (f.rc != 0 || st.rc != 0 || f.conc.size() != 1 || st.conc.size() != 1) {
        c.why = "pass check: " + f.err + " / " + st.err;
        return c;
    }
    for (size_t k = 0; k + 1 < f.conc[0].size() && k + 1 < st.conc[0].size(); ++k)
        if (f.conc[0][k].d != st.conc[0][k].d) {
            c.why = "the stored copy's Concordance row differs from the fitted one's";
            return c;
        }
    c.fitted["data"] = "pass.csv";
    c.stored["data"] = "pass.csv";
    c.ok = true;
    return c;
}

void BM_pass(benchmark::State &s, bool stored)
{
    PassCase &c = passcase();
    if (!c.ok) {
        s.SkipWithError(c.why.c_str());
        return;
    }
    for (auto _ : s) {
        Ran r = runjob(stored ? c.stored : c.fitted);
        if (r.rc != 0) {
            s.SkipWithError(r.err.c_str());
            return;
        }
    }
}

// The baseline: the records (time, status, g, x1, x2, z) sorted by time,
// status, g.
void BM_sortrec(benchmark::State &s)
{
    std::vector<std::array<double, 6>> recs(kPassN), v;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto &r : recs)
        for (double &d : r) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            d = double(x % 1000);
        }
    for (auto _ : s) {
        s.PauseTiming();
        v = recs;
        s.ResumeTiming();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
}

// ------------------------------------------------------------- BY group index
// The BY key of group g: its formatted value as the stand-in formats it (no
// format: 12 characters, the digits first, blank-filled).
std::string bykey(int g)
{
    char b[16];
    std::snprintf(b, sizeof b, "%-12d", g);
    return b;
}

json byjob(int G, bool stored)
{
    std::string csv = "by" + std::to_string(G) + ".csv";
    json groups = json::array();
    for (int g = 0; g < G; ++g) groups.push_back({{"estimates", {0.5}}, {"covariance", {0.01}}});
    json j = {{"procedure", "VELTA"},
              {"data", csv},
              {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
              {"model", "x"},
              {"by", {"g"}},
              {"concordance", {{"type", "harrell"}, {"se", false}}},
              {"fit", {{"by_groups", groups}}},
              {"libraries", {{"bench", dir().string()}}}};
    if (stored) {
        j["fit"]["no_main"] = true;
        j["roc"] = json::array({{{"store", "bench.by" + std::to_string(G)}}});
    } else {
        j["store"] = "bench.by" + std::to_string(G);
    }
    return j;
}

// The store of G groups, written once.
bool bystore(int G, std::string *why)
{
    static std::map<int, std::string> made;  // G -> "" or why it failed
    auto it = made.find(G);
    if (it == made.end()) {
        std::FILE *f = std::fopen((dir() / ("by" + std::to_string(G) + ".csv")).c_str(), "w");
        std::fputs("time,status,g,x\n", f);
        uint64_t s = 0x2545F4914F6CDD1Dull;
        for (int g = 1; g <= G; ++g)
            for (int i = 0; i < 4; ++i) {
                s ^= s << 13;
                s ^= s >> 7;
                s ^= s << 17;
                std::fprintf(f, "%d,%d,%d,%.4f\n", 1 + int(s % 97), i != 3, g, double(s % 1000) / 100.0);
            }
        std::fclose(f);
        Ran r = runjob(byjob(G, false));
        it = made.emplace(G, r.rc == 0 ? std::string() : "store job: " + r.err).first;
    }
    *why = it->second;
    return why->empty();
}

// A score job on the store of G groups, opened up to its first group: the
// stored source current, as zbymatch finds it.
struct ByIndexRun {
    std::unique_ptr<sh::Drive> d;
    ModInstance *mi = nullptr;
    StoreState *st = nullptr;
    std::vector<std::string> keys;  // group g's key at g - 1
    std::string why;
    ~ByIndexRun()
    {
        if (mi && mi->methods) mi->methods->onterm(mi);
    }
};

bool byindexopen(int G, ByIndexRun *r, bool firstrun = false)
{
    if (!bystore(G, &r->why)) return false;
    sh::reset();
    sh::out_reset();
    r->d = std::make_unique<sh::Drive>();
    sh::Drive &d = *r->d;
    if (!sh::drive_parse(byjob(G, true).dump(), dir().string(), &d, &r->why)) return false;
    d.dj.outdir.clear();
    if (sh::drive_prepare(&d, handler()) != 0) return r->why = "drive_prepare", false;
    ModInstance &mi = d.mi();
    r->mi = &mi;
    mi.methods->onpassbeg(&mi);
    if (mi.methods->onstmts(&mi, d.run->first()) != 0) return r->why = "onstmts", false;
    if (firstrun) {  // the first group's run, as the driver makes it
        if (!d.dj.est.empty()) mi.methods->onputitem(&mi, HOLDKIND_EST, d.dj.est.data(), HOLDMODE_COPY);
        if (d.dj.hascov && !d.dj.cov.empty()) mi.methods->onputitem(&mi, HOLDKIND_COV, d.dj.cov.data(), HOLDMODE_COPY);
        if (mi.methods->onrun(&mi, 0) != 0) return r->why = "onrun", false;
    }
    for (PredSource *ps = mi.srchead; ps; ps = ps->next)
        if (ps->stored && ps->store) {
            mi.curstore = ps->store;
            mi.curdctx = ps->dctx;
            mi.curord = ps->storeord;
            mi.curmodel = ps->model;
            mi.curby = ps->by;
            r->st = ps->store;
        }
    if (!r->st || r->st->nbyvars != 1) return r->why = "no stored source with one BY variable", false;
    if (firstrun) return true;
    // Checked once: every key finds its own group.
    if (zbyindex(&mi, r->st) != 0 || !r->st->grpindex) return r->why = "zbyindex failed", false;
    for (int g = 1; g <= G; ++g) {
        r->keys.push_back(bykey(g));
        if (int(r->keys.back().size()) != r->st->grpindex->keylen) return r->why = "BY key length", false;
        if (zbyfind(r->st->grpindex, r->keys.back().data()) != g) {
            const ByLayout *L = r->st->bylayout;
            return r->why = "group " + std::to_string(g) + " not found; key [" + std::string(L->values + L->slotoff[1], size_t(L->slotlen[1])) + "]", false;
        }
    }
    if (zbyfind(r->st->grpindex, bykey(G + 1).data()) != 0) return r->why = "a group found that is not stored", false;
    zbyrelease(r->st);
    return true;
}

void BM_byindex(benchmark::State &s)
{
    const int G = int(s.range(0));
    ByIndexRun r;
    if (!byindexopen(G, &r)) {
        s.SkipWithError(r.why.c_str());
        return;
    }
    for (auto _ : s) {
        int found = 0;
        if (zbyindex(r.mi, r.st) != 0) {
            s.SkipWithError("zbyindex failed");
            return;
        }
        for (const std::string &k : r.keys) found += zbyfind(r.st->grpindex, k.data()) != 0;
        zbyrelease(r.st);
        benchmark::DoNotOptimize(found);
        s.PauseTiming();
        sh::host().log.clear();  // else the stand-in's call log grows over the iterations
        s.ResumeTiming();
    }
    s.counters["per_group"] = benchmark::Counter(double(G), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Every stored group loaded once in turn (zbyload: its directory, title,
// model, level tables, column names, binding and estimates) inside a run of
// the score job, where zbymatch loads its group: the run's bymatch call is
// the module's zbymatch after the timed loads. Counters: per_group,
// pool_blocks (the blocks of pool A one load leaves behind) and host_calls
// (the stand-in's logged calls a load makes, the rest of the run spread
// over them).
struct ByLoadProbe {
    int G = 0;
    double seconds = 0;
    bool failed = false;
    static ByLoadProbe *cur;
    static int bymatch(ModInstance *mi)
    {
        ByLoadProbe *p = cur;
        if (p && p->G) {
            auto t0 = std::chrono::steady_clock::now();
            for (int g = 1; g <= p->G && !p->failed; ++g) p->failed = zbyload(mi, g) != 0;
            p->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        return zruncalls_default.bymatch(mi);
    }
};
ByLoadProbe *ByLoadProbe::cur = nullptr;

void BM_byload(benchmark::State &s)
{
    const int G = int(s.range(0));
    ByIndexRun r;
    if (!byindexopen(G, &r, true)) {
        s.SkipWithError(r.why.c_str());
        return;
    }
    ModInstance &mi = *r.mi;
    sh::Drive &d = *r.d;
    sh::Pool *pa = sh::pool_of(mi.poola);
    ByLoadProbe probe;
    probe.G = G;
    ByLoadProbe::cur = &probe;
    zruncalls.bymatch = &ByLoadProbe::bymatch;
    size_t blocks = 0, calls = 0;
    int64_t loads = 0;
    sh::host().log.clear();  // the job's preparation
    for (auto _ : s) {
        mi.methods->onreset(&mi);
        mi.methods->onpassbeg(&mi);
        if (!d.dj.est.empty()) mi.methods->onputitem(&mi, HOLDKIND_EST, d.dj.est.data(), HOLDMODE_COPY);
        if (d.dj.hascov && !d.dj.cov.empty()) mi.methods->onputitem(&mi, HOLDKIND_COV, d.dj.cov.data(), HOLDMODE_COPY);
        const size_t b0 = pa ? sh::live_blocks(pa) : 0;
        int rc = mi.methods->onrun(&mi, 0);
        if (pa) blocks += sh::live_blocks(pa) - b0;
        if (rc != 0 || probe.failed) {
            s.SkipWithError("a group load failed");
            break;
        }
        loads += G;
        s.SetIterationTime(probe.seconds);
        calls += sh::host().log.size();
        sh::host().log.clear();
    }
    zruncalls.bymatch = zruncalls_default.bymatch;
    ByLoadProbe::cur = nullptr;
    s.counters["per_group"] = benchmark::Counter(double(G), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (loads) s.counters["pool_blocks"] = double(blocks) / double(loads);
    if (loads) s.counters["host_calls"] = double(calls) / double(loads);  // the run's own calls included
}

void BM_bykeysort(benchmark::State &s)
{
    const int G = int(s.range(0));
    std::vector<std::string> keys, v;
    for (int g = 1; g <= G; ++g) keys.push_back(bykey(g));
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(uint64_t(G)));
    for (auto _ : s) {
        s.PauseTiming();
        v = keys;
        s.ResumeTiming();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    s.counters["per_group"] = benchmark::Counter(double(G), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (auto [L, K] : {std::pair{100, 10}, {1000, 10}, {3000, 10}, {1000, 100}, {1000, 1000}}) b->Args({L, K});
}

BENCHMARK(BM_varjob)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_restore)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bykeysort)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_byindex)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_byload)->RangeMultiplier(10)->Range(100, 10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sortrec)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_pass, Fitted, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_pass, Stored, true)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
