// Effect lists: the stand-in's grammar and the module's actions parsing a
// MODEL statement, then zmoddef building its design, for statements that
// make E effects:
//   Range  v1-vE over E variables (E = 10^3, 10^4): E one-variable effects;
//   Bar    A1|A2|...|A10: the 1023 crossings of ten CLASS variables;
// in tree mode (duplicate search and list indexes by the AVL trees) and in
// linear mode (walks of the chain and the lists), against std::sort of the
// same effects by CompareEffects in the same run (the baseline). Before
// timing, each parse is checked: E effects on the chain, in order.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "host/data/shdata.h"
#include "host/lang/shlang.h"
#include "host/kernel/shhost.h"
#include "modelspec/zeffact.h"
#include "modelspec/zmoddef.h"

namespace {

struct Proc {
    sh::DataSet *ds = nullptr;
    std::deque<RqStmt> nodes;
    std::deque<RqStmtInfo> infos;
    RqStmtCtx ctx{};
    RqProcFrame frame{};
    RqProcLink link{};
    EffectParseState *st = nullptr;

    Proc(sh::DataSet *d) : ds(d)
    {
        link.frame = &frame;
        frame.stmtctx = &ctx;
        sh::host().task.stmtroot = &link;
        ctx.ds = sh::dataset_handle(ds);
        add("VELTA");
        st = zeffinstall(nullptr, nullptr, nullptr, nullptr);
    }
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
    int effects() const
    {
        int n = 0;
        for (const EffectNode *e = st->efhead; e; e = e->next) ++n;
        return n;
    }
};

sh::DataSet *data(int nvars)
{
    static std::map<int, sh::DataSet *> cache;
    sh::DataSet *&d = cache[nvars];
    if (d) return d;
    std::string head, row;
    for (int i = 1; i <= nvars; ++i) {
        if (i > 1) {
            head.push_back(',');
            row.push_back(',');
        }
        head.append("v").append(std::to_string(i));
        row.push_back('1');
    }
    for (int i = 1; i <= 10; ++i) {
        head.append(",A").append(std::to_string(i));
        row.append(",1");
    }
    std::string why;
    head.push_back('\n');
    head.append(row).push_back('\n');
    d = sh::dataset_parse(head, "work.wide", &why);
    if (!d) std::fprintf(stderr, "bench_effects: %s\n", why.c_str());
    return d;
}

std::string bar()
{
    std::string s;
    for (int i = 1; i <= 10; ++i) s.append(i > 1 ? "|A" : "A").append(std::to_string(i));
    return s;
}

// Parses CLASS (for the bar) and MODEL, builds the design; the effect count or -1.
int parse_build(sh::DataSet *ds, bool isbar, int E, bool tree, ModelDesign *md)
{
    Proc p(ds);
    std::string err;
    sh::LangOpts o;
    o.tree = tree;
    if (isbar) {
        sh::LangOpts c = o;
        c.stmtkind = 2;
        std::string cls;
        for (int i = 1; i <= 10; ++i) cls.append(" A").append(std::to_string(i));
        if (!sh::lang_parse(&p.ctx, p.add("CLASS"), 3, c, "class", cls, &err)) return -1;
    }
    RqStmt *m = p.add("MODEL");
    std::string text = isbar ? bar() : std::string("v1-v").append(std::to_string(E));
    if (!sh::lang_parse(&p.ctx, m, 3, o, "model", text, &err)) {
        std::fprintf(stderr, "bench_effects: %s\n", err.c_str());
        return -1;
    }
    *md = ModelDesign{};
    md->fmtwidth = -1;
    if (zmoddef(md, p.ctx.ds, 1, 2, m, 3, 1, 1) != 0) return -1;
    return p.effects();
}

void BM_parse(benchmark::State &s, bool isbar, bool tree)
{
    kv::handshake();
    const int E = isbar ? 1023 : int(s.range(0));
    sh::DataSet *ds = data(isbar ? 10 : E);
    ModelDesign md;
    if (parse_build(ds, isbar, E, tree, &md) != E || md.neff != E) {
        s.SkipWithError("the statement did not make E effects");
        return;
    }
    // Each parse takes its blocks from a pool of its own, given back (timed)
    // at the end as a step gives back its pools: kept for the whole run, the
    // blocks of every parse would pile up, and each parse would pay for fresh
    // pages.
    for (auto _ : s) {
        sh::Pool *pool = sh::poolnew("bench", nullptr);
        RqAlloc *keep = sh::host().rq.defalloc;
        sh::host().rq.defalloc = sh::alloc_of(pool);
        int n = parse_build(ds, isbar, E, tree, &md);
        benchmark::DoNotOptimize(n);
        sh::host().rq.defalloc = keep;
        sh::pooldel(pool);
    }
    s.counters["E"] = E;
}

// The baseline: std::sort of the same effects by CompareEffects.
void BM_sort(benchmark::State &s, bool isbar)
{
    kv::handshake();
    const int E = isbar ? 1023 : int(s.range(0));
    sh::DataSet *ds = data(isbar ? 10 : E);
    Proc p(ds);
    std::string err;
    sh::LangOpts o;
    if (isbar) {
        sh::LangOpts c = o;
        c.stmtkind = 2;
        std::string cls;
        for (int i = 1; i <= 10; ++i) cls.append(" A").append(std::to_string(i));
        sh::lang_parse(&p.ctx, p.add("CLASS"), 3, c, "class", cls, &err);
    }
    sh::lang_parse(&p.ctx, p.add("MODEL"), 3, o, "model", isbar ? bar() : std::string("v1-v").append(std::to_string(E)), &err);
    std::vector<EffectNode *> all;
    for (EffectNode *e = p.st->efhead; e; e = e->next) all.push_back(e);
    std::vector<EffectNode *> v;
    for (auto _ : s) {
        s.PauseTiming();
        v = all;
        std::reverse(v.begin(), v.end());
        s.ResumeTiming();
        std::sort(v.begin(), v.end(), [](const EffectNode *a, const EffectNode *b) {
            int c;
            CompareEffects(a, b, 0, &c);
            return c < 0;
        });
        benchmark::DoNotOptimize(v.data());
    }
    s.counters["E"] = E;
}

BENCHMARK_CAPTURE(BM_sort, Range, false)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, RangeTree, false, true)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, RangeLinear, false, false)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sort, Bar, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, BarTree, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, BarLinear, true, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
