// Time and peak memory of the generic test on random mixed graphs.
//
// Models on n nodes, n = 50, 100, 200, 400, with 2n directed and n
// bidirected edges (distinct, no self-loops), so that n = 200 is the model
// with 400 directed and 200 bidirected edges:
//   acyclic: every directed edge i -> j with i < j, a random pair; the usual
//            shape of applied models (several parents, several roots);
//   cyclic:  every directed edge a random ordered pair, so that most nodes
//            lie on directed cycles through one another: one large strongly
//            connected component, the worst case of the solves with I - Λ.
// Seed kRunSeed and the prime 2^58 + 69. Per run: parameters, free
// directions, CPU time, peak memory.
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "generic.h"

namespace velmora {
namespace bench {
namespace {

const std::vector<uint64_t> kGenericSizes = {50, 100, 200, 400};
const char* const kShapes[] = {"acyclic", "cyclic"};

MixedGraph randomMixedGraph(uint64_t n, bool cyclic) {
    std::mt19937_64 g(kModelSeed + n + (cyclic ? 1000000 : 0));
    MixedGraph m;
    m.n = n;
    std::vector<std::vector<bool>> directed(n, std::vector<bool>(n, false)), bidirected = directed;
    while (m.directed.size() < 2 * n) {
        uint64_t u = uniformBelow(g, n), v = uniformBelow(g, n);
        if (u == v) continue;
        if (!cyclic && u > v) std::swap(u, v);
        if (directed[u][v]) continue;
        directed[u][v] = true;
        m.directed.emplace_back(u, v);
    }
    while (m.bidirected.size() < n) {
        const uint64_t u = uniformBelow(g, n), v = uniformBelow(g, n);
        if (u == v || bidirected[u][v]) continue;
        bidirected[u][v] = bidirected[v][u] = true;
        m.bidirected.emplace_back(u, v);
    }
    return m;
}

std::string benchName(const char* shape, uint64_t n) { return std::string("generic/") + shape + "/n=" + std::to_string(n); }

// Task text "shape:n".
void childWork(const std::string& task) {
    const std::size_t colon = task.find(':');
    const bool cyclic = task.substr(0, colon) == "cyclic";
    const MixedGraph m = randomMixedGraph(std::stoull(task.substr(colon + 1)), cyclic);
    const GenericResult r = genericIdentify(m, kRunSeed, kPrime, nullptr);
    benchmark::DoNotOptimize(r.parameters.data());
}

void genericBench(benchmark::State& state, const char* shape, uint64_t n) {
    const bool cyclic = std::string(shape) == "cyclic";
    const MixedGraph m = randomMixedGraph(n, cyclic);
    try {
        state.counters["peak_MiB"] = peakMemoryOnce(std::string(shape) + ":" + std::to_string(n)).taskMiB();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    GenericResult last;
    for (auto _ : state) {
        last = genericIdentify(m, kRunSeed, kPrime, nullptr);
        benchmark::DoNotOptimize(last.parameters.data());
    }
    uint64_t identified = 0;
    for (const GenericParameter& q : last.parameters) identified += q.identified;
    state.counters["parameters"] = static_cast<double>(last.parameterCount);
    state.counters["free"] = static_cast<double>(last.freeDirections);
    state.counters["identified"] = static_cast<double>(identified);
}

void printSummary(const CollectingReporter& reporter) {
    std::printf("\n== summary of generic_bench ==\n");
    std::printf("generic test, n nodes, 2n directed and n bidirected edges (seed %llu, prime 2^58 + 69)\n",
                static_cast<unsigned long long>(kRunSeed));
    std::printf("%8s %6s %11s %6s %11s %12s %14s\n", "shape", "n", "parameters", "free", "identified", "CPU time",
                "peak memory");
    for (const char* shape : kShapes) {
        for (uint64_t n : kGenericSizes) {
            const CollectingReporter::Entry* e = reporter.find(benchName(shape, n));
            if (!e) continue;
            char peak[32];
            std::snprintf(peak, sizeof peak, "%.1f MiB", e->counters.at("peak_MiB"));
            std::printf("%8s %6llu %11.0f %6.0f %11.0f %12s %14s\n", shape, static_cast<unsigned long long>(n),
                        e->counters.at("parameters"), e->counters.at("free"), e->counters.at("identified"),
                        formatSeconds(e->seconds).c_str(), peak);
        }
    }
    std::printf("peak memory: growth of the resident set of a fresh process over one run\n");
}

}  // namespace
}  // namespace bench
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora::bench;
    if (const auto code = runChildIfRequested(argc, argv, childWork)) return *code;
    for (const char* shape : kShapes) {
        for (uint64_t n : kGenericSizes) {
            benchmark::RegisterBenchmark(benchName(shape, n).c_str(), genericBench, shape, n)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
    return runBenchmarks(argc, argv, [](const CollectingReporter& reporter) {
        printSummary(reporter);
        return true;
    });
}
