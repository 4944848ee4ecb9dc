// The place of a ROC cell's AUC lines when the curves leave none free: the
// search tries every place of the grid (some 8,000) against every segment.
//
//   BM_labelbox_literal  the search as first written, every segment clipped
//                        (tests/host/out/kvgraph.h), the baseline;
//   BM_labelbox          roc_labelbox: a segment beyond one edge of the
//                        place is passed over unclipped.
//
// Arg: the steps of each of the 4 staircases (the points a curve keeps in
// a cell of some 400 pixels are at most about that many); 9 lines across
// each way crowd the cell. Before timing, both give the same place.
//
//   ninja -C build bench_graph && ./build/bench_graph
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
#include "host/out/shgraph.h"
#include "tests/host/out/kvgraph.h"

namespace {

std::vector<sh::Polyline> plot(int nsteps)
{
    std::mt19937_64 rng(2024u + uint64_t(nsteps));
    return kvgraph::edgeplot(rng, 4, 9, 0.3, 0.15, 0.02, nsteps);
}

void BM_labelbox_literal(benchmark::State &st)
{
    const std::vector<sh::Polyline> lines = plot(int(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(kvgraph::literal_labelbox(lines, 0.3, 0.15, 0.02));
}

void BM_labelbox(benchmark::State &st)
{
    const std::vector<sh::Polyline> lines = plot(int(st.range(0)));
    const sh::UnitBox a = sh::roc_labelbox(lines, 0.3, 0.15, 0.02), b = kvgraph::literal_labelbox(lines, 0.3, 0.15, 0.02);
    if (a.x != b.x || a.y != b.y || a.crossed != b.crossed) {
        std::fprintf(stderr, "roc_labelbox differs from the literal search\n");
        std::abort();
    }
    for (auto _ : st) benchmark::DoNotOptimize(sh::roc_labelbox(lines, 0.3, 0.15, 0.02));
}

BENCHMARK(BM_labelbox_literal)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_labelbox)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
