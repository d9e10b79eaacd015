// Time and peak memory of one identification of a sparse random model.
//
// Models: a random tree on n nodes (each node's parent uniform among the
// earlier nodes) with n / 100 distinct random bidirected edges, for n = 500,
// 1000 and 2000; seed kRunSeed and the prime 2^58 + 69. With so few
// bidirected edges almost every edge is identified through the root, so the
// run is dominated by the quadratic part of the pipeline: the n x n symbol
// tables, the covariance evaluation, the list of missing edges and one rank
// test per missing edge.
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"

namespace velmora {
namespace bench {
namespace {

const std::vector<uint64_t> kSizes = {500, 1000, 2000};

std::string benchName(uint64_t n) { return "identify/n=" + std::to_string(n); }

void childWork(const std::string& task) {
    const uint64_t n = std::stoull(task);
    const Model m = sparseModel(n);
    const IdentificationResult r = identifyModel(m);
    benchmark::DoNotOptimize(r.entries.data());
}

void identifyBench(benchmark::State& state, uint64_t n) {
    const Model m = sparseModel(n);
    try {
        const PeakMemory mem = peakMemoryOnce(std::to_string(n));
        state.counters["peak_MiB"] = mem.taskMiB();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["bidirected"] = static_cast<double>(m.bidirected.size());
    for (auto _ : state) {
        IdentificationResult r = identifyModel(m);
        benchmark::DoNotOptimize(r.entries.data());
    }
}

void printSummary(const CollectingReporter& reporter) {
    std::printf("\n== summary of identify_bench ==\n");
    std::printf("identify on a random tree with n/100 bidirected edges (seed %llu, prime 2^58 + 69)\n",
                static_cast<unsigned long long>(kRunSeed));
    std::printf("%8s %12s %14s %16s %12s\n", "n", "bidirected", "CPU time", "peak memory", "iterations");
    for (uint64_t n : kSizes) {
        const CollectingReporter::Entry* e = reporter.find(benchName(n));
        if (!e) continue;
        char peak[32];
        std::snprintf(peak, sizeof peak, "%.1f MiB", e->counters.at("peak_MiB"));
        std::printf("%8llu %12.0f %14s %16s %12lld\n", static_cast<unsigned long long>(n),
                    e->counters.at("bidirected"), formatSeconds(e->seconds).c_str(), peak,
                    static_cast<long long>(e->iterations));
    }
    std::printf("peak memory: growth of the resident set of a fresh process over one identification\n");
}

}  // namespace
}  // namespace bench
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora::bench;
    if (const auto code = runChildIfRequested(argc, argv, childWork)) return *code;
    for (uint64_t n : kSizes) {
        benchmark::RegisterBenchmark(benchName(n).c_str(), identifyBench, n)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(n >= 2000 ? 2.0 : 1.0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    benchmark::Shutdown();
    return 0;
}
