// Time of finding every joint solution (solveFibre) at the moments that a
// random point implies, computed exactly from its doubles, as after a fit.
// Models of growing size with up to 10 solutions:
//   cfa k x m:  k correlated factors of m indicators, each factor's variance
//               fixed at 1 (2^k solutions, the sign patterns), free
//               intercepts for k = 2;
//   graph N:    mixed graphs of observed variables with N solutions (a
//               feedback model with two, one with four, one with ten,
//               found by the count), one of 30 free parameters with one,
//               the ten solutions' loop widened to 30 free parameters, and
//               an acyclic graph of 30;
//   latent loop: two factors in a feedback loop with instruments;
// and the same cfa 3 x 4 in two groups with shared loadings (27 + 15).
// Parameters: loadings and paths uniform in ±[0.3, 0.9], covariances in
// ±[0.05, 0.2], variances in [0.5, 1.5] (MT19937-64 seeded with kModelSeed):
// doubles with full mantissas, as a fit's are. Each run builds the equations
// from the model and the moments and solves them. Counters: free
// parameters, solutions found, primes used, bits of the largest reconstructed
// coefficient. Aim: at most 1 s per model of up to 30 free parameters and
// 10 solutions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "ram.h"
#include "solve.h"

namespace velmora {
namespace bench {
namespace {

RamEntry entry(uint64_t group, RamMatrix matrix, uint64_t row, uint64_t col, RamKind kind, uint64_t param,
               const std::string& value = "") {
    return {group, matrix, row, col, kind, param, value};
}

struct Case {
    RamModel model;
    std::vector<double> theta;
};

constexpr uint64_t kMaxPrimes = 600;

std::vector<Rational> exactTheta(const std::vector<double>& theta) {
    std::vector<Rational> out;
    for (double x : theta) out.push_back(exactRational(x));
    return out;
}

double uniform(std::mt19937_64& g, double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(g() >> 11) / 9007199254740992.0;
}
double signedUniform(std::mt19937_64& g, double lo, double hi) {
    const double v = uniform(g, lo, hi);
    return (g() & 1) ? v : -v;
}

// k factors (variables k m ..), m indicators each; groups share loadings.
Case cfa(uint64_t k, uint64_t m, bool means, uint64_t groups) {
    std::mt19937_64 g(kModelSeed + 100 * k + m + 1000 * groups);
    Case c;
    const uint64_t p = k * m, n = p + k;
    uint64_t q = 0;
    std::vector<uint64_t> loading(p);
    for (uint64_t i = 0; i < p; ++i) loading[i] = q++;
    for (uint64_t i = 0; i < p; ++i) c.theta.push_back(signedUniform(g, 0.3, 0.9));
    for (uint64_t grp = 0; grp < groups; ++grp) {
        RamGroup group{n, {}, means};
        for (uint64_t i = 0; i < p; ++i) group.observed.push_back(i);
        c.model.groups.push_back(group);
        for (uint64_t i = 0; i < p; ++i) c.model.entries.push_back(entry(grp, RamMatrix::kA, i, p + i / m, RamKind::kFree, loading[i]));
        for (uint64_t i = 0; i < p; ++i) {
            c.model.entries.push_back(entry(grp, RamMatrix::kS, i, i, RamKind::kFree, q++));
            c.theta.push_back(uniform(g, 0.5, 1.5));
        }
        for (uint64_t f = 0; f < k; ++f) c.model.entries.push_back(entry(grp, RamMatrix::kS, p + f, p + f, RamKind::kFixed, 0, "1"));
        for (uint64_t f = 0; f < k; ++f) {
            for (uint64_t h = f + 1; h < k; ++h) {
                c.model.entries.push_back(entry(grp, RamMatrix::kS, p + f, p + h, RamKind::kFree, q++));
                c.theta.push_back(signedUniform(g, 0.05, 0.4));
            }
        }
        if (means) {
            for (uint64_t i = 0; i < p; ++i) {
                c.model.entries.push_back(entry(grp, RamMatrix::kM, i, 0, RamKind::kFree, q++));
                c.theta.push_back(uniform(g, -1, 1));
            }
        }
    }
    c.model.parameterCount = q;
    return c;
}

// A mixed graph of observed variables: directed edges, bidirected ones, and
// every error variance.
Case graph(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& directed,
           const std::vector<std::pair<uint64_t, uint64_t>>& bidirected) {
    std::mt19937_64 g(kModelSeed + n + 10 * directed.size());
    Case c;
    RamGroup group{n, {}, false};
    for (uint64_t i = 0; i < n; ++i) group.observed.push_back(i);
    c.model.groups.push_back(group);
    uint64_t q = 0;
    for (const auto& e : directed) {
        c.model.entries.push_back(entry(0, RamMatrix::kA, e.second, e.first, RamKind::kFree, q++));
        c.theta.push_back(signedUniform(g, 0.3, 0.9));
    }
    for (const auto& e : bidirected) {
        c.model.entries.push_back(entry(0, RamMatrix::kS, e.first, e.second, RamKind::kFree, q++));
        c.theta.push_back(signedUniform(g, 0.05, 0.2));
    }
    for (uint64_t i = 0; i < n; ++i) {
        c.model.entries.push_back(entry(0, RamMatrix::kS, i, i, RamKind::kFree, q++));
        c.theta.push_back(uniform(g, 0.5, 1.5));
    }
    c.model.parameterCount = q;
    return c;
}

// Two solutions: X0 -> X1 <-> X2 feedback with one instrument each way... as
// the count finds them; four; ten.
Case graph2() { return graph(4, {{0, 3}, {0, 1}, {2, 0}, {3, 2}, {1, 0}}, {{1, 3}}); }
Case graph4() { return graph(5, {{3, 2}, {0, 1}, {3, 0}, {1, 0}, {1, 2}, {4, 3}, {1, 4}}, {{1, 3}, {1, 2}, {1, 4}}); }
Case graph10() {
    return graph(5, {{2, 3}, {4, 3}, {0, 2}, {2, 1}, {3, 0}, {1, 4}, {1, 0}, {4, 2}, {0, 1}}, {{1, 3}});
}
// 30 free parameters: a chain of 9 variables with a feedback pair, several
// instruments and correlated errors.
Case graph30() {
    return graph(9,
                 {{0, 1}, {1, 2}, {2, 1}, {3, 2}, {2, 4}, {4, 5}, {1, 5}, {5, 6}, {3, 6}, {6, 7}, {7, 8}, {4, 8},
                  {0, 3}},
                 {{1, 2}, {4, 5}, {6, 7}, {0, 8}, {3, 4}, {5, 7}, {2, 6}, {0, 5}});
}

// The solve as velmora_estimate() runs it: a nearby point of low height
// solved exactly, its solutions carried to the data by Newton's method.
// The ten solutions' loop with five more variables, each the child of two
// of the loop's (30 free parameters, over-identified: the parameters are
// rounded, not the moments).
Case graph10Wide() {
    return graph(10,
                 {{2, 3}, {4, 3}, {0, 2}, {2, 1}, {3, 0}, {1, 4}, {1, 0}, {4, 2}, {0, 1}, {0, 5}, {1, 5}, {1, 6},
                  {2, 6}, {2, 7}, {3, 7}, {3, 8}, {4, 8}, {4, 9}, {0, 9}},
                 {{1, 3}});
}
// An acyclic graph of 30 free parameters: a chain of instruments and
// mediators with confounded pairs.
Case acyclic30() {
    return graph(10,
                 {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {0, 3}, {1, 4}, {2, 6},
                  {5, 8}, {3, 9}},
                 {{1, 2}, {3, 4}, {6, 7}, {8, 9}, {2, 5}, {4, 7}});
}
// Two factors of three indicators (marker loadings) in a feedback loop,
// each with an observed instrument: 20 free parameters.
Case latentLoop() {
    std::mt19937_64 g(kModelSeed + 77);
    Case c;
    RamGroup group{10, {0, 1, 2, 3, 4, 5, 6, 7}, false};
    c.model.groups.push_back(group);
    uint64_t q = 0;
    auto free = [&](RamMatrix m, uint64_t row, uint64_t col, double value) {
        c.model.entries.push_back(entry(0, m, row, col, RamKind::kFree, q++));
        c.theta.push_back(value);
    };
    c.model.entries.push_back(entry(0, RamMatrix::kA, 0, 8, RamKind::kFixed, 0, "1"));
    c.model.entries.push_back(entry(0, RamMatrix::kA, 3, 9, RamKind::kFixed, 0, "1"));
    for (uint64_t i : {1, 2}) free(RamMatrix::kA, i, 8, signedUniform(g, 0.3, 0.9));
    for (uint64_t i : {4, 5}) free(RamMatrix::kA, i, 9, signedUniform(g, 0.3, 0.9));
    free(RamMatrix::kA, 8, 9, signedUniform(g, 0.3, 0.6));
    free(RamMatrix::kA, 9, 8, signedUniform(g, 0.3, 0.6));
    free(RamMatrix::kA, 8, 6, signedUniform(g, 0.3, 0.9));
    free(RamMatrix::kA, 9, 7, signedUniform(g, 0.3, 0.9));
    for (uint64_t i = 0; i < 8; ++i) free(RamMatrix::kS, i, i, uniform(g, 0.5, 1.5));
    free(RamMatrix::kS, 6, 7, signedUniform(g, 0.05, 0.2));
    free(RamMatrix::kS, 8, 8, uniform(g, 0.5, 1.5));
    free(RamMatrix::kS, 9, 9, uniform(g, 0.5, 1.5));
    free(RamMatrix::kS, 8, 9, signedUniform(g, 0.05, 0.2));
    c.model.parameterCount = q;
    return c;
}

void solveBench(benchmark::State& state, Case (*make)()) {
    const Case c = make();
    const std::vector<Rational> theta = constrainedPoint(c.model, exactTheta(c.theta));
    RamSolveResult result;
    RamSolveSettings settings;
    for (auto _ : state) {
        result = solveRam(c.model, theta, {}, RamMoments(), settings);
        benchmark::DoNotOptimize(result.solve.solutions);
    }
    state.counters["parameters"] = static_cast<double>(c.model.parameterCount);
    state.counters["solutions"] = static_cast<double>(result.solve.solutions);
    state.counters["primes"] = static_cast<double>(result.solve.primes);
    state.counters["bits"] = static_cast<double>(result.solve.bits);
    state.counters["nearby_bits"] = static_cast<double>(result.nearbyBits);
    state.counters["newton"] = static_cast<double>(result.iterations);
}

// The exact solve at the data's own moments, through the counter's
// equations (kMaxPrimes at most): what the nearby point saves.
void exactBench(benchmark::State& state, Case (*make)()) {
    const Case c = make();
    const std::vector<Rational> theta = constrainedPoint(c.model, exactTheta(c.theta));
    SolveSettings settings;
    settings.maxPrimes = kMaxPrimes;
    SolveResult result;
    for (auto _ : state) {
        result = solveRamExact(c.model, impliedMoments(c.model, theta, {}), settings);
        benchmark::DoNotOptimize(result.solutions);
    }
    state.counters["parameters"] = static_cast<double>(c.model.parameterCount);
    state.counters["solutions"] = static_cast<double>(result.solutions);
    state.counters["primes"] = static_cast<double>(result.primes);
    state.counters["bits"] = static_cast<double>(result.bits);
}

Case cfa1x4() { return cfa(1, 4, false, 1); }
Case cfa2x4() { return cfa(2, 4, true, 1); }
Case cfa3x3() { return cfa(3, 3, false, 1); }
Case cfa3x4() { return cfa(3, 4, false, 1); }
Case cfa3x4Groups() { return cfa(3, 4, false, 2); }

}  // namespace
}  // namespace bench
}  // namespace velmora

using velmora::bench::exactBench;
using velmora::bench::solveBench;
BENCHMARK_CAPTURE(solveBench, cfa_1x4, velmora::bench::cfa1x4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, cfa_2x4_means, velmora::bench::cfa2x4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, cfa_3x3, velmora::bench::cfa3x3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, cfa_3x4, velmora::bench::cfa3x4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, cfa_3x4_two_groups, velmora::bench::cfa3x4Groups)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, graph_2, velmora::bench::graph2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, graph_4, velmora::bench::graph4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, graph_10, velmora::bench::graph10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, graph_30_parameters, velmora::bench::graph30)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, graph_10_30_parameters, velmora::bench::graph10Wide)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, acyclic_30_parameters, velmora::bench::acyclic30)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(solveBench, latent_loop, velmora::bench::latentLoop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, cfa_1x4, velmora::bench::cfa1x4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, cfa_2x4_means, velmora::bench::cfa2x4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, cfa_3x3, velmora::bench::cfa3x3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, cfa_3x4, velmora::bench::cfa3x4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, cfa_3x4_two_groups, velmora::bench::cfa3x4Groups)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, graph_2, velmora::bench::graph2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, graph_4, velmora::bench::graph4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, graph_10, velmora::bench::graph10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, graph_30_parameters, velmora::bench::graph30)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, graph_10_30_parameters, velmora::bench::graph10Wide)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, acyclic_30_parameters, velmora::bench::acyclic30)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(exactBench, latent_loop, velmora::bench::latentLoop)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
