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
//
// Then models in RAM form with latent variables, decided by the general
// path of the generic test (ram.h), at about 10, 30, 100 and 300 free
// parameters:
//   cfa:    k correlated factors with m indicators each, the first loading
//           of each fixed at 1: k (m - 1) loadings, k m residual variances
//           and k (k + 1) / 2 factor (co)variances;
//   groups: the same in two groups with a mean structure, loadings and
//           intercepts shared across the groups (one parameter each),
//           residual variances and factor (co)variances per group, the
//           factor means fixed at 0 in the first group and free in the
//           second.
// And once the mixed graph of 200 nodes (acyclic) through the general path,
// to show what the fast path saves, and the elimination alone of a random
// matrix of the size of the full Jacobian of the largest cfa model
// (moments x parameters, 7260 x 306), to show what the compression saves.
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "generic.h"
#include "linear.h"
#include "ram.h"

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

// --- RAM models ---------------------------------------------------------

struct RamShape {
    const char* name;
    bool groups;
    uint64_t factors;
    uint64_t indicators;
};

// About 10, 30, 100 and 300 free parameters in each shape.
const std::vector<RamShape> kRamShapes = {
    {"cfa", false, 2, 3}, {"cfa", false, 3, 5}, {"cfa", false, 6, 7}, {"cfa", false, 12, 10},
    {"groups", true, 1, 4}, {"groups", true, 2, 5}, {"groups", true, 4, 7}, {"groups", true, 8, 10}};

RamModel ramModel(const RamShape& shape) {
    const uint64_t k = shape.factors, m = shape.indicators, p = k * m;
    const uint64_t groupCount = shape.groups ? 2 : 1;
    RamModel model;
    uint64_t q = 0;
    std::vector<uint64_t> loading(p, 0), intercept(p, 0);
    for (uint64_t i = 0; i < p; ++i) {
        if (i % m != 0) loading[i] = q++;
    }
    if (shape.groups) {
        for (uint64_t i = 0; i < p; ++i) intercept[i] = q++;
    }
    for (uint64_t g = 0; g < groupCount; ++g) {
        RamGroup group;
        group.n = p + k;
        group.means = shape.groups;
        for (uint64_t i = 0; i < p; ++i) group.observed.push_back(i);
        model.groups.push_back(group);
        for (uint64_t i = 0; i < p; ++i) {
            const uint64_t factor = p + i / m;
            if (i % m == 0) {
                model.entries.push_back({g, RamMatrix::kA, i, factor, RamKind::kFixed, 0, "1"});
            } else {
                model.entries.push_back({g, RamMatrix::kA, i, factor, RamKind::kFree, loading[i], ""});
            }
            model.entries.push_back({g, RamMatrix::kS, i, i, RamKind::kFree, q++, ""});
            if (shape.groups) model.entries.push_back({g, RamMatrix::kM, i, 0, RamKind::kFree, intercept[i], ""});
        }
        for (uint64_t a = 0; a < k; ++a) {
            for (uint64_t b = a; b < k; ++b) model.entries.push_back({g, RamMatrix::kS, p + a, p + b, RamKind::kFree, q++, ""});
            if (shape.groups && g == 1) model.entries.push_back({g, RamMatrix::kM, p + a, 0, RamKind::kFree, q++, ""});
        }
    }
    model.parameterCount = q;
    return model;
}

std::string ramName(const RamShape& shape) {
    return std::string("ram/") + shape.name + "/k=" + std::to_string(shape.factors) + ",m=" +
           std::to_string(shape.indicators);
}

// The acyclic mixed graph of 200 nodes as a RAM model, to be forced through
// the general path (RamRoute::kGeneral).
RamModel generalMixedGraph() {
    const MixedGraph graph = randomMixedGraph(200, false);
    RamModel model;
    model.groups.push_back({graph.n, {}, false});
    for (uint64_t v = 0; v < graph.n; ++v) model.groups[0].observed.push_back(v);
    uint64_t q = 0;
    for (const auto& e : graph.directed) model.entries.push_back({0, RamMatrix::kA, e.second, e.first, RamKind::kFree, q++, ""});
    for (const auto& b : graph.bidirected) model.entries.push_back({0, RamMatrix::kS, b.first, b.second, RamKind::kFree, q++, ""});
    for (uint64_t v = 0; v < graph.n; ++v) model.entries.push_back({0, RamMatrix::kS, v, v, RamKind::kFree, q++, ""});
    model.parameterCount = q;
    return model;
}

const char* const kGeneralMixedName = "ram/mixed-graph-general/n=200";
const char* const kUncompressedName = "ram/uncompressed-elimination/k=12,m=10";

// A random matrix of the size of the full Jacobian of the largest cfa model.
std::vector<uint64_t> fullSizeMatrix(uint64_t& rows, uint64_t& cols) {
    const RamModel model = ramModel(kRamShapes[3]);
    rows = momentCount(model);
    cols = model.parameterCount;
    std::mt19937_64 g(kModelSeed);
    std::vector<uint64_t> a(rows * cols);
    for (uint64_t& x : a) x = uniformBelow(g, static_cast<uint64_t>(kPrime));
    return a;
}

void uncompressedBench(benchmark::State& state) {
    uint64_t rows = 0, cols = 0;
    const std::vector<uint64_t> a = fullSizeMatrix(rows, cols);
    try {
        state.counters["peak_MiB"] = peakMemoryOnce(kUncompressedName).taskMiB();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto _ : state) {
        const NullSpace null = nullSpace(a, rows, cols, static_cast<uint64_t>(kPrime), nullptr);
        benchmark::DoNotOptimize(null.rank);
    }
}

void ramBench(benchmark::State& state, RamModel model, std::string task) {
    try {
        state.counters["peak_MiB"] = peakMemoryOnce(task).taskMiB();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    RamResult last;
    const RamRoute route = task == kGeneralMixedName ? RamRoute::kGeneral : RamRoute::kAuto;
    for (auto _ : state) {
        last = ramIdentify(model, kRunSeed, kPrime, nullptr, RunSettings(), route);
        benchmark::DoNotOptimize(last.rank);
    }
    state.counters["parameters"] = static_cast<double>(last.parameterCount);
    state.counters["moments"] = static_cast<double>(last.moments);
    state.counters["free"] = static_cast<double>(last.freeDirections);
}

// Task text "shape:n", or the name of a RAM benchmark.
void childWork(const std::string& task) {
    if (task == kUncompressedName) {
        uint64_t rows = 0, cols = 0;
        std::vector<uint64_t> a = fullSizeMatrix(rows, cols);
        const NullSpace null = nullSpace(std::move(a), rows, cols, static_cast<uint64_t>(kPrime), nullptr);
        benchmark::DoNotOptimize(null.rank);
        return;
    }
    if (task.rfind("ram/", 0) == 0) {
        RamModel model = generalMixedGraph();
        for (const RamShape& shape : kRamShapes) {
            if (ramName(shape) == task) model = ramModel(shape);
        }
        const RamRoute route = task == kGeneralMixedName ? RamRoute::kGeneral : RamRoute::kAuto;
        const RamResult r = ramIdentify(model, kRunSeed, kPrime, nullptr, RunSettings(), route);
        benchmark::DoNotOptimize(r.rank);
        return;
    }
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
    std::printf("\ngeneric test of models in RAM form (general path), k factors with m indicators each\n");
    std::printf("%8s %4s %4s %11s %8s %6s %12s %14s\n", "shape", "k", "m", "parameters", "moments", "free",
                "CPU time", "peak memory");
    for (const RamShape& shape : kRamShapes) {
        const CollectingReporter::Entry* e = reporter.find(ramName(shape));
        if (!e) continue;
        char peak[32];
        std::snprintf(peak, sizeof peak, "%.1f MiB", e->counters.at("peak_MiB"));
        std::printf("%8s %4llu %4llu %11.0f %8.0f %6.0f %12s %14s\n", shape.name,
                    static_cast<unsigned long long>(shape.factors), static_cast<unsigned long long>(shape.indicators),
                    e->counters.at("parameters"), e->counters.at("moments"), e->counters.at("free"),
                    formatSeconds(e->seconds).c_str(), peak);
    }
    if (const CollectingReporter::Entry* e = reporter.find(kGeneralMixedName)) {
        std::printf("acyclic mixed graph, n = 200, through the general path: %.0f parameters, %s, %.1f MiB\n",
                    e->counters.at("parameters"), formatSeconds(e->seconds).c_str(), e->counters.at("peak_MiB"));
    }
    if (const CollectingReporter::Entry* e = reporter.find(kUncompressedName)) {
        std::printf("elimination alone of a 7260 x 306 matrix (the full Jacobian of cfa k = 12, m = 10): %s, "
                    "%.1f MiB\n", formatSeconds(e->seconds).c_str(), e->counters.at("peak_MiB"));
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
    for (const RamShape& shape : kRamShapes) {
        benchmark::RegisterBenchmark(ramName(shape).c_str(), ramBench, ramModel(shape), ramName(shape))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    }
    benchmark::RegisterBenchmark(kGeneralMixedName, ramBench, generalMixedGraph(), std::string(kGeneralMixedName))
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    benchmark::RegisterBenchmark(kUncompressedName, uncompressedBench)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    return runBenchmarks(argc, argv, [](const CollectingReporter& reporter) {
        printSummary(reporter);
        return true;
    });
}
