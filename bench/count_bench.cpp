// Time and memory of counting the values of every parameter, by size and
// shape, for the default limits of the counter (kDefaultCountEdgeLimit and
// the others in count.h, options(velmora.count_limit) in R).
//
// Mixed graphs with m = 10, 15, 20, 25, 30, 40 directed edges, in four shapes:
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
// free shapes), kModels per size.
//
// Latent-variable models in RAM form, k factors of three indicators each:
//   cfa-std:    correlated factors scaled by their variances (std.lv), whose
//               2^k solutions differ in the signs of the factors;
//   cfa-marker: the same scaled by their first loadings (one solution);
//   chain:      F1 -> F2 -> ... -> Fk with markers, each factor's
//               indicators and one correlated error per factor.
//   ord-theta:  cfa-std over ordinal indicators of four categories (three
//               thresholds each), theta parameterization (residual variances
//               of the latent responses fixed at 1, one auxiliary scale each);
//   ord-delta:  the same in the delta parameterization (scale factors 1, the
//               residual variances of the responses derived);
//   two-level:  cfa-marker at both levels of the same indicators, the
//               between intercepts free but that of the first indicator,
//               whose within intercept is free instead (its mean is the sum).
// k = 2, 4, 6, 8, 10, 14 (the unknowns of the equations after the
// elimination of the residual variances: 9 to 133 for cfa-std).
//
// Each model is counted once from the generic verdicts (countGraphValues,
// countRamValues: the count that velmora() runs after the generic test;
// seed kRunSeed, prime 2^58 + 69, no limit) in a fresh process (see
// common.h), ended after kCap seconds or when it reaches kMemoryCap bytes.
// The generic test is timed beside it. Per size: median and largest
// wall-clock time of the count, models given up, largest peak memory,
// median and largest number of solutions (identified shapes), and the
// median ratio (generic test + count) / generic test.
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
#include "count_ram.h"
#include "generic.h"
#include "ram.h"

namespace velmora {
namespace bench {
namespace {

const std::vector<uint64_t> kEdgeCounts = {10, 15, 20, 25, 30, 40};
const char* const kShapes[] = {"acyclic", "cyclic", "acyclic-free", "cyclic-free"};
const std::vector<uint64_t> kFactorCounts = {2, 4, 6, 8, 10, 14};
const char* const kLatentShapes[] = {"cfa-std", "cfa-marker", "chain", "ord-theta", "ord-delta", "two-level"};
constexpr int kModels = 5;
constexpr unsigned kCap = 10;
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

// k factors with three indicators each (indicators 0..3k-1, factor j the
// variable 3k + j).
RamModel latentModel(const std::string& shape, uint64_t k) {
    RamModel model;
    const uint64_t p = 3 * k;
    const bool ordinal = shape.rfind("ord-", 0) == 0, levels = shape == "two-level";
    model.groups.push_back({p + k, {}, ordinal || levels});
    for (uint64_t i = 0; i < p; ++i) model.groups[0].observed.push_back(i);
    if (ordinal) model.groups[0].thresholds.assign(p, 3);
    model.scaling = shape == "ord-theta" ? RamScaling::kTheta : RamScaling::kDelta;
    uint64_t q = 0, group = 0;
    const bool marker = shape != "cfa-std" && !ordinal;
    auto entry = [&](RamMatrix matrix, uint64_t row, uint64_t col, const char* fixed) {
        RamEntry e;
        e.group = group;
        e.matrix = matrix;
        e.row = row;
        e.col = col;
        if (fixed) {
            e.kind = RamKind::kFixed;
            e.value = fixed;
        } else {
            e.param = q++;
        }
        model.entries.push_back(e);
    };
    for (uint64_t j = 0; j < k; ++j) {
        for (uint64_t i = 0; i < 3; ++i) entry(RamMatrix::kA, 3 * j + i, p + j, marker && i == 0 ? "1" : nullptr);
    }
    if (shape == "chain") {
        for (uint64_t j = 0; j + 1 < k; ++j) entry(RamMatrix::kA, p + j + 1, p + j, nullptr);
        for (uint64_t j = 0; j < k; ++j) entry(RamMatrix::kS, p + j, p + j, nullptr);
        for (uint64_t j = 0; j + 1 < k; ++j) entry(RamMatrix::kS, 3 * j + 1, 3 * (j + 1) + 1, nullptr);
    } else {
        for (uint64_t a = 0; a < k; ++a) {
            for (uint64_t b = a; b < k; ++b) entry(RamMatrix::kS, p + a, p + b, a == b && !marker ? "1" : nullptr);
        }
    }
    if (ordinal) {
        for (uint64_t i = 0; i < p; ++i) {
            for (uint64_t t = 0; t < 3; ++t) entry(RamMatrix::kT, i, t, nullptr);
            if (shape == "ord-theta") {
                entry(RamMatrix::kS, i, i, "1");
            } else {
                entry(RamMatrix::kD, i, 0, "1");
            }
        }
        model.parameterCount = q;
        return model;
    }
    for (uint64_t i = 0; i < p; ++i) entry(RamMatrix::kS, i, i, nullptr);
    if (levels) {
        // The within intercept of the first indicator; then the between
        // level, the same factors over the same indicators.
        entry(RamMatrix::kM, 0, 0, nullptr);
        group = 1;
        model.groups.push_back({p + k, model.groups[0].observed, true});
        for (uint64_t j = 0; j < k; ++j) {
            for (uint64_t i = 0; i < 3; ++i) entry(RamMatrix::kA, 3 * j + i, p + j, i == 0 ? "1" : nullptr);
        }
        for (uint64_t a = 0; a < k; ++a) {
            for (uint64_t b = a; b < k; ++b) entry(RamMatrix::kS, p + a, p + b, nullptr);
        }
        for (uint64_t i = 0; i < p; ++i) entry(RamMatrix::kS, i, i, nullptr);
        for (uint64_t i = 1; i < p; ++i) entry(RamMatrix::kM, i, 0, nullptr);
        RamLevels pair{0, 1, {}};
        for (uint64_t i = 0; i < p; ++i) pair.shared.emplace_back(i, i);
        model.levels.push_back(pair);
    }
    model.parameterCount = q;
    return model;
}

bool isLatentShape(const std::string& shape) {
    for (const char* s : kLatentShapes) {
        if (shape == s) return true;
    }
    return false;
}

std::string benchName(const char* shape, uint64_t m) { return std::string("count/") + shape + "/m=" + std::to_string(m); }

double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x.empty() ? 0 : x[x.size() / 2];
}

std::string taskName(const std::string& shape, uint64_t m, int index) {
    return shape + ":" + std::to_string(m) + ":" + std::to_string(index);
}

// Task "shape:m:index": counts that model; returns the seconds of the
// count, the number of solutions (-1 when they are not finitely many) and
// the seconds of the generic test.
std::vector<double> childWork(const std::string& task) {
    const std::size_t first = task.find(':'), second = task.find(':', first + 1);
    const std::string shape = task.substr(0, first);
    const uint64_t m = std::stoull(task.substr(first + 1, second - first - 1));
    const int index = std::stoi(task.substr(second + 1));
    const rlimit memory{kMemoryCap, kMemoryCap};
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    const CountLimits none{UINT64_MAX, UINT64_MAX, UINT64_MAX};
    if (isLatentShape(shape)) {
        const RamModel model = latentModel(shape, m);
        setrlimit(RLIMIT_AS, &memory);
        alarm(kCap);
        const auto a = Clock::now();
        const RamResult generic = ramIdentify(model, kRunSeed, kPrime, nullptr);
        const auto b = Clock::now();
        const RamCountResult r = countRamValues(model, generic.identified, kRunSeed, kPrime, RunSettings{}, none);
        const auto c = Clock::now();
        return {seconds(b, c), r.solutions ? static_cast<double>(*r.solutions) : -1.0, seconds(a, b)};
    }
    const MixedGraph graph = randomGraphs(m, shape)[static_cast<std::size_t>(index)];
    setrlimit(RLIMIT_AS, &memory);
    alarm(kCap);
    const auto a = Clock::now();
    const GenericResult generic = genericIdentify(graph, kRunSeed, kPrime, nullptr);
    const auto b = Clock::now();
    std::vector<bool> identified;
    for (const GenericParameter& g : generic.parameters) identified.push_back(g.identified);
    const CountResult r = countGraphValues(graph, identified, kRunSeed, kPrime, RunSettings{}, UINT64_MAX, UINT64_MAX);
    const auto c = Clock::now();
    return {seconds(b, c), r.solutions ? static_cast<double>(*r.solutions) : -1.0, seconds(a, b)};
}

void countBench(benchmark::State& state, const char* shape, uint64_t m) {
    std::vector<double> seconds, solutions, ratios;
    double givenUp = 0, peak = 0;
    const int models = isLatentShape(shape) ? 1 : kModels;
    for (auto _ : state) {
        for (int index = 0; index < models; ++index) {
            try {
                const std::vector<double> numbers = runInChild(taskName(shape, m, index));
                peak = std::max(peak, (numbers[1] - numbers[0]) / 1024.0);
                seconds.push_back(numbers[2]);
                if (numbers[3] >= 0) solutions.push_back(numbers[3]);
                if (numbers[4] > 0) ratios.push_back((numbers[4] + numbers[2]) / numbers[4]);
            } catch (const std::runtime_error&) {
                givenUp += 1;
            }
        }
    }
    state.counters["median_ratio"] = median(ratios);
    state.counters["median_s"] = median(seconds);
    state.counters["max_s"] = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    state.counters["given_up"] = givenUp;
    state.counters["peak_MiB"] = peak;
    state.counters["median_solutions"] = median(solutions);
    state.counters["max_solutions"] = solutions.empty() ? 0 : *std::max_element(solutions.begin(), solutions.end());
}

void printSummary(const CollectingReporter& reporter) {
    std::printf("\n== summary of count_bench ==\n");
    std::printf("the count from the generic verdicts on %d random graphs per size (m directed edges, as many "
                "equations as edges, two fewer for the free shapes) and one latent model per size (k factors); "
                "given up after %u s or 8 GiB\n", kModels, kCap);
    std::printf("%13s %4s %10s %10s %9s %12s %17s %14s %13s\n", "shape", "m or k", "median", "largest", "given up",
                "peak memory", "median solutions", "most solutions", "(test+count)/test");
    std::vector<std::pair<const char*, uint64_t>> rows;
    for (const char* shape : kShapes) {
        for (uint64_t m : kEdgeCounts) rows.emplace_back(shape, m);
    }
    for (const char* shape : kLatentShapes) {
        for (uint64_t k : kFactorCounts) rows.emplace_back(shape, k);
    }
    for (const auto& [shape, m] : rows) {
        {
            const CollectingReporter::Entry* e = reporter.find(benchName(shape, m));
            if (!e) continue;
            std::printf("%13s %4llu %10s %10s %9.0f %8.0f MiB %17.0f %14.0f %13.1f\n", shape,
                        static_cast<unsigned long long>(m), formatSeconds(e->counters.at("median_s")).c_str(),
                        formatSeconds(e->counters.at("max_s")).c_str(), e->counters.at("given_up"),
                        e->counters.at("peak_MiB"), e->counters.at("median_solutions"),
                        e->counters.at("max_solutions"), e->counters.at("median_ratio"));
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
    for (const char* shape : kLatentShapes) {
        for (uint64_t k : kFactorCounts) {
            benchmark::RegisterBenchmark(benchName(shape, k).c_str(), countBench, shape, k)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    return runBenchmarks(argc, argv, [](const CollectingReporter& reporter) {
        printSummary(reporter);
        return true;
    });
}
