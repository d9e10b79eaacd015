// Time of counting the values of every parameter (countValues) on random
// identified mixed graphs, by number of directed edges m = 5, 10, 15, 20,
// 30, 40, in two shapes:
//   acyclic: every directed edge i -> j with i < j;
//   cyclic:  a directed 2- or 3-cycle, then random ordered pairs.
// n is the smallest number of nodes with n (n - 1) / 2 >= 2m, and the
// bidirected edges (bows allowed) leave exactly m pairs without one: as many
// equations as unknown λ's, the models with the most solutions. Graphs come
// from MT19937-64 seeded with kModelSeed + 1000 m (+ 10^6 for cyclic), drawn
// until the generic test identifies every parameter, kModels per size; each
// is counted once (seed kRunSeed, prime 2^58 + 69, no edge limit) and given
// up after kCap seconds. Per size: median and largest time, models given up,
// median and largest number of solutions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "control.h"
#include "count.h"
#include "generic.h"

namespace velmora {
namespace bench {
namespace {

const std::vector<uint64_t> kEdgeCounts = {5, 10, 15, 20, 30, 40};
const char* const kShapes[] = {"acyclic", "cyclic"};
constexpr int kModels = 5;
constexpr double kCap = 20.0;

MixedGraph randomGraph(uint64_t m, bool cyclic, std::mt19937_64& g) {
    uint64_t n = 3;
    while (n * (n - 1) / 2 < 2 * m) ++n;
    MixedGraph graph;
    graph.n = n;
    std::vector<std::vector<bool>> directed(n, std::vector<bool>(n, false)), bidirected = directed;
    auto add = [&](uint64_t u, uint64_t v) {
        directed[u][v] = true;
        graph.directed.emplace_back(u, v);
    };
    if (cyclic) {
        const uint64_t a = uniformBelow(g, n), b = (a + 1) % n, c = (a + 2) % n;
        add(a, b);
        if (uniformBelow(g, 2) == 0) {
            add(b, a);
        } else {
            add(b, c);
            add(c, a);
        }
    }
    while (graph.directed.size() < m) {
        uint64_t u = uniformBelow(g, n), v = uniformBelow(g, n);
        if (u == v) continue;
        if (!cyclic && u > v) std::swap(u, v);
        if (directed[u][v]) continue;
        add(u, v);
    }
    while (graph.bidirected.size() < n * (n - 1) / 2 - m) {
        const uint64_t u = uniformBelow(g, n), v = uniformBelow(g, n);
        if (u == v || bidirected[u][v]) continue;
        bidirected[u][v] = bidirected[v][u] = true;
        graph.bidirected.emplace_back(u, v);
    }
    return graph;
}

std::vector<MixedGraph> identifiedGraphs(uint64_t m, bool cyclic) {
    std::mt19937_64 g(kModelSeed + 1000 * m + (cyclic ? 1000000 : 0));
    std::vector<MixedGraph> graphs;
    while (graphs.size() < kModels) {
        MixedGraph graph = randomGraph(m, cyclic, g);
        if (genericIdentify(graph, kRunSeed, kPrime, nullptr).freeDirections == 0) graphs.push_back(std::move(graph));
    }
    return graphs;
}

std::string benchName(const char* shape, uint64_t m) { return std::string("count/") + shape + "/m=" + std::to_string(m); }

double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x.empty() ? 0 : x[x.size() / 2];
}

void countBench(benchmark::State& state, const char* shape, uint64_t m) {
    const std::vector<MixedGraph> graphs = identifiedGraphs(m, std::string(shape) == "cyclic");
    std::vector<double> seconds, solutions;
    double givenUp = 0;
    for (auto _ : state) {
        for (const MixedGraph& graph : graphs) {
            RunSettings settings;
            const auto start = std::chrono::steady_clock::now();
            auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
            settings.check = [&](RunStage) {
                if (elapsed() > kCap) throw RunInterrupted();
            };
            try {
                const CountResult r = countValues(graph, kRunSeed, kPrime, nullptr, settings, UINT64_MAX);
                seconds.push_back(elapsed());
                if (r.solutions) solutions.push_back(static_cast<double>(*r.solutions));
            } catch (const RunInterrupted&) {
                givenUp += 1;
            }
        }
    }
    state.counters["median_s"] = median(seconds);
    state.counters["max_s"] = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    state.counters["given_up"] = givenUp;
    state.counters["median_solutions"] = median(solutions);
    state.counters["max_solutions"] = solutions.empty() ? 0 : *std::max_element(solutions.begin(), solutions.end());
}

void printSummary(const CollectingReporter& reporter) {
    std::printf("\n== summary of count_bench ==\n");
    std::printf("countValues on %d random identified graphs per size, m directed edges, as many equations as "
                "edges; given up after %.0f s\n", kModels, kCap);
    std::printf("%8s %4s %10s %10s %9s %17s %14s\n", "shape", "m", "median", "largest", "given up",
                "median solutions", "most solutions");
    for (const char* shape : kShapes) {
        for (uint64_t m : kEdgeCounts) {
            const CollectingReporter::Entry* e = reporter.find(benchName(shape, m));
            if (!e) continue;
            std::printf("%8s %4llu %10s %10s %9.0f %17.0f %14.0f\n", shape, static_cast<unsigned long long>(m),
                        formatSeconds(e->counters.at("median_s")).c_str(),
                        formatSeconds(e->counters.at("max_s")).c_str(), e->counters.at("given_up"),
                        e->counters.at("median_solutions"), e->counters.at("max_solutions"));
        }
    }
}

}  // namespace
}  // namespace bench
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora::bench;
    for (const char* shape : kShapes) {
        for (uint64_t m : kEdgeCounts) {
            benchmark::RegisterBenchmark(benchName(shape, m).c_str(), countBench, shape, m)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    return runBenchmarks(argc, argv, [](const CollectingReporter& reporter) {
        printSummary(reporter);
        return true;
    });
}
