// The job reader's check of the sources' names (job_sources) and the whole
// reading of a job (job_parse) for n = 10^3, 10^4 and 10^5 data-variable
// sources, each labelled, against std::sort of the same labels in the same
// run: a check that compares each name with every other grows as n^2, a
// linear one as the sort or slower by a constant.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <string>
#include <vector>
#include "host/proc/shjob.h"

namespace {

std::string label(int i) { return "source " + std::to_string(i); }

// A job of n ROC statements {"var": "x", "label": "source i"}.
const std::string &jobtext(int n)
{
    static std::string text;
    static int made = -1;
    if (made == n) return text;
    text = R"({"procedure": "VELTA", "data": "d.csv", "response": {"time": "t"}, "roc": [)";
    for (int i = 0; i < n; ++i) text += std::string(i ? ", " : "") + R"({"var": "x", "label": ")" + label(i) + "\"}";
    text += "]}";
    made = n;
    return text;
}

sh::Job parsed(int n)
{
    sh::Job j;
    std::string why;
    if (!sh::job_parse(jobtext(n), "", &j, &why)) std::fprintf(stderr, "bench_sources: %s\n", why.c_str());
    return j;
}

void BM_sources(benchmark::State &s)
{
    const int n = int(s.range(0));
    const sh::Job base = parsed(n);
    std::string why;
    {
        sh::Job j = base;
        if (!sh::job_sources(&j, true, false, &why)) s.SkipWithError(why.c_str());
        j.rocs.back().label = label(0);  // one name given twice: found, and named
        if (sh::job_sources(&j, true, false, &why) || why.find("is also the name of roc[0]") == std::string::npos)
            s.SkipWithError("the name given twice was not found");
    }
    for (auto _ : s) {
        s.PauseTiming();
        sh::Job j = base;
        s.ResumeTiming();
        benchmark::DoNotOptimize(sh::job_sources(&j, true, false, &why));
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * n);
}

void BM_parse(benchmark::State &s)
{
    const int n = int(s.range(0));
    jobtext(n);
    for (auto _ : s) {
        sh::Job j;
        std::string why;
        benchmark::DoNotOptimize(sh::job_parse(jobtext(n), "", &j, &why));
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * n);
}

// The baseline: std::sort of the n labels (a copy made before timing).
void BM_sortlabels(benchmark::State &s)
{
    const int n = int(s.range(0));
    std::vector<std::string> labels;
    for (int i = 0; i < n; ++i) labels.push_back(label(i));
    std::reverse(labels.begin(), labels.end());
    for (auto _ : s) {
        s.PauseTiming();
        std::vector<std::string> v = labels;
        s.ResumeTiming();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * n);
}

BENCHMARK(BM_sortlabels)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sources)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
