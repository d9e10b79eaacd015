// Time and peak memory of identifications dominated by one large component,
// each set beside the time of one textbook block product of that component's
// size, measured in the same run.
//
// Models (rootJoinedModel in common.h): a random tree on n nodes, every node
// joined to the root by a bidirected edge (so no edge is identified through
// the root), and every further pair of nodes joined with probability 1/2;
// n = 60, 120, 250 and 500, seed kRunSeed, prime 2^58 + 69. The unjoined
// pairs link almost all non-root nodes into one component of k <= n - 1
// nodes, which goes to the faster cycle search (k >= 50). A RunObserver
// records the size k of the largest component that was searched; the
// textbook product is then timed on two dense random k x k block matrices
// (dense, so that every `multiply` does its full 128-bit remainder). The aim
// is an identification costing at most 5 textbook products at n = 250.
//
// Threads: the same kind of model with n = 1001 (one component of k = 1000
// nodes) identified once with 1 thread and once with 2 threads for the block
// products and power scans, in the same run; wall-clock times (the CPU time
// of two threads is their sum), and the two results must be identical.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <variant>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common.h"

namespace velmora {
namespace bench {
namespace {

const std::vector<uint64_t> kSizes = {60, 120, 250, 500};
constexpr uint64_t kTargetSize = 250;
constexpr double kTargetRatio = 5.0;

std::string identifyName(uint64_t n) { return "identify/n=" + std::to_string(n); }
std::string textbookName(uint64_t n) { return "textbook_product/n=" + std::to_string(n); }

/// Records the largest component given to a cycle search and the length of
/// the identifying cycle found in it.
class SearchObserver : public RunObserver {
public:
    uint64_t largest = 0;
    uint64_t cycleLength = 0;
    uint64_t exponents = 0;

    void componentHandled(const std::vector<uint64_t>& component, ComponentAction action, uint64_t,
                          uint64_t) override {
        if (action == ComponentAction::kPath || component.size() < largest) return;
        largest = component.size();
        cycleLength = 0;
        exponents = 0;
        current_ = true;
    }
    void exponentExamined(uint64_t) override { exponents += current_ ? 1 : 0; }
    void cycleFound(uint64_t length, uint64_t, const std::vector<uint64_t>&, int64_t, int64_t, int64_t,
                    int64_t) override {
        if (current_) cycleLength = length;
        current_ = false;
    }

private:
    bool current_ = false;
};

/// What one observed run of the model of size n handled (run once per n).
const SearchObserver& probe(uint64_t n) {
    static std::map<uint64_t, SearchObserver> known;
    auto it = known.find(n);
    if (it == known.end()) {
        SearchObserver observer;
        identifyModel(rootJoinedModel(n), &observer);
        it = known.emplace(n, observer).first;
    }
    return it->second;
}

void childWork(const std::string& task) {
    const Model m = rootJoinedModel(std::stoull(task));
    const IdentificationResult r = identifyModel(m);
    benchmark::DoNotOptimize(r.entries.data());
}

void identifyBench(benchmark::State& state, uint64_t n) {
    const Model m = rootJoinedModel(n);
    const SearchObserver& seen = probe(n);
    try {
        state.counters["peak_MiB"] = peakMemoryOnce(std::to_string(n)).taskMiB();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["k"] = static_cast<double>(seen.largest);
    state.counters["L"] = static_cast<double>(seen.cycleLength);
    state.counters["powers"] = static_cast<double>(seen.exponents);
    for (auto _ : state) {
        IdentificationResult r = identifyModel(m);
        benchmark::DoNotOptimize(r.entries.data());
    }
}

void textbookBench(benchmark::State& state, uint64_t n) {
    const uint64_t k = probe(n).largest;
    if (k == 0) {
        state.SkipWithError("no component was searched");
        return;
    }
    std::mt19937_64 g(kModelSeed + k);
    const BlockMatrix a = randomBlockMatrix(k, kPrime, g);
    const BlockMatrix b = randomBlockMatrix(k, kPrime, g);
    state.counters["k"] = static_cast<double>(k);
    for (auto _ : state) {
        BlockMatrix r = textbookProduct(a, b, kPrime);
        benchmark::DoNotOptimize(r.data());
    }
}

constexpr uint64_t kThreadsModelSize = 1001;
const std::vector<unsigned> kThreadCounts = {1, 2};
std::string threadsName(unsigned threads) {
    return "threads/n=" + std::to_string(kThreadsModelSize) + "/t=" + std::to_string(threads);
}

/// Every entry of a result as text.
std::string resultText(const IdentificationResult& r) {
    std::ostringstream os;
    for (const auto& e : r.entries) {
        if (e) std::visit([&os](const auto& record) { os << record; }, *e);
        os << ";";
    }
    return os.str();
}

std::map<unsigned, std::string>& threadResults() {
    static std::map<unsigned, std::string> results;
    return results;
}

void threadsBench(benchmark::State& state, unsigned threads) {
    static const Model m = rootJoinedModel(kThreadsModelSize);
    RunSettings settings;
    settings.threads = threads;
    for (auto _ : state) {
        SearchObserver observer;
        const IdentificationResult r = identifyModel(m, &observer, settings);
        state.counters["k"] = static_cast<double>(observer.largest);
        state.counters["L"] = static_cast<double>(observer.cycleLength);
        threadResults()[threads] = resultText(r);
    }
}

void printSummary(const CollectingReporter& reporter) {
    std::printf("\n== summary of component_bench ==\n");
    std::printf("identify with one large component (all nodes joined to the root, other pairs joined with "
                "probability 1/2)\n");
    std::printf("%6s %6s %4s %8s %14s %14s %22s %14s\n", "n", "k", "L", "powers", "identify (CPU)", "peak memory",
                "textbook product at k", "ratio");
    bool targetMet = true;
    for (uint64_t n : kSizes) {
        const CollectingReporter::Entry* id = reporter.find(identifyName(n));
        const CollectingReporter::Entry* tb = reporter.find(textbookName(n));
        if (!id || !tb) continue;
        const double ratio = id->seconds / tb->seconds;
        char peak[32];
        std::snprintf(peak, sizeof peak, "%.1f MiB", id->counters.at("peak_MiB"));
        std::printf("%6llu %6.0f %4.0f %8.0f %14s %14s %22s %14.3f\n", static_cast<unsigned long long>(n),
                    id->counters.at("k"), id->counters.at("L"), id->counters.at("powers"),
                    formatSeconds(id->seconds).c_str(), peak, formatSeconds(tb->seconds).c_str(), ratio);
        if (n == kTargetSize && ratio > kTargetRatio) targetMet = false;
    }
    std::printf("k: size of the searched component; L: length of its identifying cycle (0: none found);\n"
                "powers: exponents examined by the search; ratio: identify / one textbook product at k\n");
    if (!targetMet) {
        std::printf("note: above the aim of %.0f textbook products at n = %llu\n", kTargetRatio,
                    static_cast<unsigned long long>(kTargetSize));
    }

    std::printf("\none component, threads for its block products and power scans (wall-clock time)\n");
    std::printf("%6s %6s %4s %8s %14s %10s\n", "n", "k", "L", "threads", "identify", "speed-up");
    double one = 0;
    for (unsigned t : kThreadCounts) {
        const CollectingReporter::Entry* e = reporter.find(threadsName(t));
        if (!e) continue;
        if (t == 1) one = e->realSeconds;
        std::printf("%6llu %6.0f %4.0f %8u %14s %10.2f\n", static_cast<unsigned long long>(kThreadsModelSize),
                    e->counters.at("k"), e->counters.at("L"), t, formatSeconds(e->realSeconds).c_str(),
                    one > 0 ? one / e->realSeconds : 0.0);
    }
}

/// True when every thread count gave the result of one thread.
bool threadResultsAgree() {
    const auto& results = threadResults();
    for (const auto& [threads, text] : results) {
        if (text != results.begin()->second) return false;
    }
    return true;
}

}  // namespace
}  // namespace bench
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora::bench;
    if (const auto code = runChildIfRequested(argc, argv, childWork)) return *code;
    for (uint64_t n : kSizes) {
        benchmark::RegisterBenchmark(identifyName(n).c_str(), identifyBench, n)->Unit(benchmark::kMillisecond);
        auto* textbook = benchmark::RegisterBenchmark(textbookName(n).c_str(), textbookBench, n);
        textbook->Unit(benchmark::kMillisecond);
        if (n >= 250) textbook->Iterations(1);  // several seconds each: measured once
    }
    for (unsigned t : kThreadCounts) {
        benchmark::RegisterBenchmark(threadsName(t).c_str(), threadsBench, t)
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseRealTime();
    }
    return runBenchmarks(argc, argv, [](const CollectingReporter& reporter) {
        printSummary(reporter);
        if (!threadResultsAgree()) {
            std::printf("FAILED: the results differ between thread counts\n");
            return false;
        }
        std::printf("results of %zu thread counts identical\n", threadResults().size());
        return true;
    });
}
