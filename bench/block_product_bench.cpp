// The block product matrixMultiply(BlockMatrix, BlockMatrix, p) against the
// textbook product (textbookProduct in common.h), for k x k block matrices,
// k = 50, 100, 200 and 400, dense with entries uniform in [0, p), p = 2^58 + 69.
// Both products get the same two matrices; their results must be equal, and
// the program fails (exit code 1) when they are not. The summary gives the
// ratio textbook time / fast time; the aim is at least 5 at k = 200.
//
// The textbook product costs 8k^3 calls of `multiply`, about half a minute
// of one core at k = 400, so from k = 200 on it runs exactly once.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common.h"

namespace velmora {
namespace bench {
namespace {

const std::vector<uint64_t> kSizes = {50, 100, 200, 400};
constexpr uint64_t kTargetSize = 200;
constexpr double kTargetRatio = 5.0;

std::string fastName(uint64_t k) { return "fast/k=" + std::to_string(k); }
std::string textbookName(uint64_t k) { return "textbook/k=" + std::to_string(k); }

/// The two factors of size k, drawn once.
const std::pair<BlockMatrix, BlockMatrix>& factors(uint64_t k) {
    static std::map<uint64_t, std::pair<BlockMatrix, BlockMatrix>> known;
    auto it = known.find(k);
    if (it == known.end()) {
        std::mt19937_64 g(kModelSeed + k);
        BlockMatrix a = randomBlockMatrix(k, kPrime, g);
        BlockMatrix b = randomBlockMatrix(k, kPrime, g);
        it = known.emplace(k, std::make_pair(std::move(a), std::move(b))).first;
    }
    return it->second;
}

/// The fast product of the factors of size k, kept for the comparison.
std::map<uint64_t, BlockMatrix>& fastResults() {
    static std::map<uint64_t, BlockMatrix> results;
    return results;
}

std::vector<uint64_t> mismatches;

void fastBench(benchmark::State& state, uint64_t k) {
    const auto& [a, b] = factors(k);
    BlockMatrix r;
    for (auto _ : state) {
        r = matrixMultiply(a, b, kPrime);
        benchmark::DoNotOptimize(r.data());
    }
    fastResults()[k] = std::move(r);
}

void textbookBench(benchmark::State& state, uint64_t k) {
    const auto& [a, b] = factors(k);
    BlockMatrix r;
    for (auto _ : state) {
        r = textbookProduct(a, b, kPrime);
        benchmark::DoNotOptimize(r.data());
    }
    auto& fast = fastResults();
    if (fast.find(k) == fast.end()) fast[k] = matrixMultiply(a, b, kPrime);
    if (r != fast[k]) {
        mismatches.push_back(k);
        state.SkipWithError("the fast and the textbook block products differ");
    }
}

bool printSummary(const CollectingReporter& reporter) {
    std::printf("\n== summary of block_product_bench ==\n");
    std::printf("block product of two dense k x k block matrices (2k x 2k over the field, p = 2^58 + 69)\n");
    std::printf("%6s %14s %14s %18s\n", "k", "fast (CPU)", "textbook (CPU)", "textbook / fast");
    bool targetMet = true;
    for (uint64_t k : kSizes) {
        const CollectingReporter::Entry* fast = reporter.find(fastName(k));
        const CollectingReporter::Entry* textbook = reporter.find(textbookName(k));
        if (!fast || !textbook) continue;
        const double ratio = textbook->seconds / fast->seconds;
        std::printf("%6llu %14s %14s %17.1fx\n", static_cast<unsigned long long>(k),
                    formatSeconds(fast->seconds).c_str(), formatSeconds(textbook->seconds).c_str(), ratio);
        if (k == kTargetSize && ratio < kTargetRatio) targetMet = false;
    }
    for (uint64_t k : mismatches) {
        std::printf("FAILED: at k = %llu the fast block product differs from the textbook product\n",
                    static_cast<unsigned long long>(k));
    }
    if (!targetMet) {
        std::printf("note: below the aim of %.0fx at k = %llu\n", kTargetRatio,
                    static_cast<unsigned long long>(kTargetSize));
    }
    return mismatches.empty();
}

}  // namespace
}  // namespace bench
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora::bench;
    for (uint64_t k : kSizes) {
        benchmark::RegisterBenchmark(fastName(k).c_str(), fastBench, k)->Unit(benchmark::kMillisecond);
        auto* textbook = benchmark::RegisterBenchmark(textbookName(k).c_str(), textbookBench, k);
        textbook->Unit(benchmark::kMillisecond);
        if (k >= 200) textbook->Iterations(1);
    }
    return runBenchmarks(argc, argv, printSummary);
}
