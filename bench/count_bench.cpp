// Time of counting the values of every parameter (countValues) on random
// mixed graphs, by number of directed edges m = 5, 10, 15, 20, 30, 40, in
// four shapes:
//   acyclic: every directed edge i -> j with i < j;
//   cyclic:  a directed 2- or 3-cycle, then random ordered pairs;
//   and each of them "free": a model that is not identified, whose
//   identified parameters are counted by elimination.
// n is the smallest number of nodes with n (n - 1) / 2 >= 2m, and the
// bidirected edges (bows allowed) leave exactly m pairs without one (m - 2
// for the free shapes): as many equations as unknown λ's, the models with
// the most solutions. Graphs come from MT19937-64 seeded with
// kModelSeed + 1000 m (+ 10^6 for cyclic, + 10^7 for free), drawn until the
// generic test identifies every parameter (finds a free direction, for the
// free shapes), kModels per size; each is counted once (seed kRunSeed, prime
// 2^58 + 69, no edge limit) in a fresh process (see common.h), which is
// ended after kCap seconds or when it reaches kMemoryCap bytes: MathicGB
// calls the run's check only between the steps of a Gröbner basis, and one
// step can take minutes and gigabytes. Per size: median and largest wall-clock
// time of the count, models given up, largest peak memory, median and
// largest number of solutions (identified shapes).
#include <sys/resource.h>
#include <unistd.h>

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
const char* const kShapes[] = {"acyclic", "cyclic", "acyclic-free", "cyclic-free"};
constexpr int kModels = 5;
constexpr unsigned kCap = 20;
constexpr rlim_t kMemoryCap = rlim_t(8) << 30;

MixedGraph randomGraph(uint64_t m, bool cyclic, bool free, std::mt19937_64& g) {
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
    while (graph.bidirected.size() < n * (n - 1) / 2 - m + (free ? 2 : 0)) {
        const uint64_t u = uniformBelow(g, n), v = uniformBelow(g, n);
        if (u == v || bidirected[u][v]) continue;
        bidirected[u][v] = bidirected[v][u] = true;
        graph.bidirected.emplace_back(u, v);
    }
    return graph;
}

std::vector<MixedGraph> randomGraphs(uint64_t m, const std::string& shape) {
    const bool cyclic = shape.rfind("cyclic", 0) == 0;
    const bool free = shape.find("free") != std::string::npos;
    std::mt19937_64 g(kModelSeed + 1000 * m + (cyclic ? 1000000 : 0) + (free ? 10000000 : 0));
    std::vector<MixedGraph> graphs;
    while (graphs.size() < kModels) {
        MixedGraph graph = randomGraph(m, cyclic, free, g);
        const uint64_t directions = genericIdentify(graph, kRunSeed, kPrime, nullptr).freeDirections;
        if ((directions > 0) == free) graphs.push_back(std::move(graph));
    }
    return graphs;
}

std::string benchName(const char* shape, uint64_t m) { return std::string("count/") + shape + "/m=" + std::to_string(m); }

double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x.empty() ? 0 : x[x.size() / 2];
}

std::string taskName(const std::string& shape, uint64_t m, int index) {
    return shape + ":" + std::to_string(m) + ":" + std::to_string(index);
}

// Task "shape:m:index": counts that graph; returns the seconds and the
// number of solutions (-1 when they are not finitely many).
std::vector<double> childWork(const std::string& task) {
    const std::size_t first = task.find(':'), second = task.find(':', first + 1);
    const std::string shape = task.substr(0, first);
    const uint64_t m = std::stoull(task.substr(first + 1, second - first - 1));
    const int index = std::stoi(task.substr(second + 1));
    const MixedGraph graph = randomGraphs(m, shape)[static_cast<std::size_t>(index)];
    const rlimit memory{kMemoryCap, kMemoryCap};
    setrlimit(RLIMIT_AS, &memory);
    alarm(kCap);
    const auto start = std::chrono::steady_clock::now();
    const CountResult r = countValues(graph, kRunSeed, kPrime, nullptr, RunSettings{}, UINT64_MAX);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, r.solutions ? static_cast<double>(*r.solutions) : -1.0};
}

void countBench(benchmark::State& state, const char* shape, uint64_t m) {
    std::vector<double> seconds, solutions;
    double givenUp = 0, peak = 0;
    for (auto _ : state) {
        for (int index = 0; index < kModels; ++index) {
            try {
                const std::vector<double> numbers = runInChild(taskName(shape, m, index));
                peak = std::max(peak, (numbers[1] - numbers[0]) / 1024.0);
                seconds.push_back(numbers[2]);
                if (numbers[3] >= 0) solutions.push_back(numbers[3]);
            } catch (const std::runtime_error&) {
                givenUp += 1;
            }
        }
    }
    state.counters["median_s"] = median(seconds);
    state.counters["max_s"] = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    state.counters["given_up"] = givenUp;
    state.counters["peak_MiB"] = peak;
    state.counters["median_solutions"] = median(solutions);
    state.counters["max_solutions"] = solutions.empty() ? 0 : *std::max_element(solutions.begin(), solutions.end());
}

void printSummary(const CollectingReporter& reporter) {
    std::printf("\n== summary of count_bench ==\n");
    std::printf("countValues on %d random graphs per size, m directed edges, as many equations as edges (two "
                "fewer for the free shapes); given up after %u s or 8 GiB\n", kModels, kCap);
    std::printf("%13s %4s %10s %10s %9s %12s %17s %14s\n", "shape", "m", "median", "largest", "given up",
                "peak memory", "median solutions", "most solutions");
    for (const char* shape : kShapes) {
        for (uint64_t m : kEdgeCounts) {
            const CollectingReporter::Entry* e = reporter.find(benchName(shape, m));
            if (!e) continue;
            std::printf("%13s %4llu %10s %10s %9.0f %8.0f MiB %17.0f %14.0f\n", shape,
                        static_cast<unsigned long long>(m), formatSeconds(e->counters.at("median_s")).c_str(),
                        formatSeconds(e->counters.at("max_s")).c_str(), e->counters.at("given_up"),
                        e->counters.at("peak_MiB"), e->counters.at("median_solutions"),
                        e->counters.at("max_solutions"));
        }
    }
}

}  // namespace
}  // namespace bench
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora::bench;
    if (const auto code = runMeasuringChildIfRequested(argc, argv, childWork)) return *code;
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
