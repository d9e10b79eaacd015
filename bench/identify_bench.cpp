// Time and peak memory of one identification of a sparse random model,
// beside a plain version of the same arithmetic measured in the same run.
//
// Models: a random tree on n nodes (each node's parent uniform among the
// earlier nodes) with n / 100 distinct random bidirected edges, for n =
// 2000, 4000, 8000, 10000 and 20000; seed kRunSeed and the prime 2^58 + 69.
// With so few bidirected edges almost every edge is identified through the
// root, so the run is the quadratic phase of the pipeline: the covariance
// recurrence over all n² entries and one rank test per missing pair.
//
// Every figure comes from a fresh process (fork and exec of this program),
// once per size: the CPU time of identify alone, and the growth of the
// resident set over it (VmHWM less the resident set before). The baseline,
// plainQuadraticPhase of common.h, runs in a fresh process of its own: the
// same draws, recurrence and determinants over one flat std::vector of n²
// residues. Both must find the same root list and the same number of links.
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"

namespace velmora {
namespace bench {
namespace {

const std::vector<uint64_t> kSizes = {2000, 4000, 8000, 10000, 20000};
constexpr uint64_t kTargetSize = 8000;
constexpr double kTargetRatio = 2.0;
constexpr double kTargetBytesPerPair = 16.0;

std::string benchName(uint64_t n) { return "identify/n=" + std::to_string(n); }

/// Counts the root list and the links that a run reports.
class CountingObserver : public RunObserver {
public:
    uint64_t rootList = 0;
    uint64_t links = 0;
    void linksFound(const std::vector<uint64_t>& roots, const std::vector<NodePair>& kept) override {
        rootList = roots.size();
        links = kept.size();
    }
};

// Child tasks: "identify:N" and "plain:N"; both print the CPU seconds of the
// work, the root list size and the number of links.
std::vector<double> childWork(const std::string& task) {
    const std::size_t colon = task.find(':');
    const std::string what = task.substr(0, colon);
    const Model m = sparseModel(std::stoull(task.substr(colon + 1)));
    if (what == "identify") {
        CountingObserver observer;
        const double t0 = processSeconds();
        const IdentificationResult r = identifyModel(m, &observer);
        const double t1 = processSeconds();
        benchmark::DoNotOptimize(r.entries.data());
        return {t1 - t0, double(observer.rootList), double(observer.links)};
    }
    const double t0 = processSeconds();
    const PlainCounts counts = plainQuadraticPhase(m, kRunSeed, kPrime);
    const double t1 = processSeconds();
    return {t1 - t0, double(counts.rootList), double(counts.links)};
}

void identifyBench(benchmark::State& state, uint64_t n) {
    for (auto _ : state) {
        try {
            const std::vector<double> id = runInChild("identify:" + std::to_string(n));
            const std::vector<double> plain = runInChild("plain:" + std::to_string(n));
            if (id.size() < 5 || plain.size() < 5) throw std::runtime_error("short report from a child");
            if (id[3] != plain[3] || id[4] != plain[4]) {
                state.SkipWithError("identify and the plain version disagree on the root list or the links");
                return;
            }
            const double pairs = double(n) * double(n);
            state.counters["cpu_s"] = id[2];
            state.counters["plain_cpu_s"] = plain[2];
            state.counters["ratio"] = id[2] / plain[2];
            state.counters["peak_MiB"] = (id[1] - id[0]) / 1024.0;
            state.counters["bytes_per_pair"] = (id[1] - id[0]) * 1024.0 / pairs;
            state.counters["plain_bytes_per_pair"] = (plain[1] - plain[0]) * 1024.0 / pairs;
            state.counters["links"] = id[4];
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
}

void printSummary(const CollectingReporter& reporter) {
    std::printf("\n== summary of identify_bench ==\n");
    std::printf("identify on a random tree with n/100 bidirected edges (seed %llu, prime 2^58 + 69), each figure "
                "from a fresh process\n",
                static_cast<unsigned long long>(kRunSeed));
    std::printf("%8s %12s %12s %8s %12s %14s %16s %14s\n", "n", "identify", "plain", "ratio", "peak", "bytes/pair",
                "plain bytes/pair", "ns per pair");
    bool met = true;
    bool measured = false;
    for (uint64_t n : kSizes) {
        const CollectingReporter::Entry* e = reporter.find(benchName(n));
        if (!e) continue;
        const auto& c = e->counters;
        char peak[32];
        std::snprintf(peak, sizeof peak, "%.1f MiB", c.at("peak_MiB"));
        std::printf("%8llu %12s %12s %8.2f %12s %14.2f %16.2f %14.1f\n", static_cast<unsigned long long>(n),
                    formatSeconds(c.at("cpu_s")).c_str(), formatSeconds(c.at("plain_cpu_s")).c_str(), c.at("ratio"),
                    peak, c.at("bytes_per_pair"), c.at("plain_bytes_per_pair"),
                    1e9 * c.at("cpu_s") / (double(n) * double(n)));
        if (n == kTargetSize) {
            measured = true;
            met = c.at("ratio") <= kTargetRatio && c.at("bytes_per_pair") <= kTargetBytesPerPair;
        }
    }
    std::printf("identify, plain: CPU time of one run; ratio: identify / plain; peak: growth of the resident set\n"
                "over one identify; bytes/pair: that peak per ordered pair of nodes (n²)\n");
    std::printf("aim at n = %llu: ratio at most %.0f and at most %.0f bytes per pair: %s\n",
                static_cast<unsigned long long>(kTargetSize), kTargetRatio, kTargetBytesPerPair,
                !measured ? "not measured" : met ? "met" : "NOT met");
}

}  // namespace
}  // namespace bench
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora::bench;
    if (const auto code = runMeasuringChildIfRequested(argc, argv, childWork)) return *code;
    for (uint64_t n : kSizes) {
        benchmark::RegisterBenchmark(benchName(n).c_str(), identifyBench, n)
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    }
    return runBenchmarks(argc, argv, [](const CollectingReporter& reporter) {
        printSummary(reporter);
        return true;
    });
}
