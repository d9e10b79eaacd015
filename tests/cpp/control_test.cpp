// Control of a run: the check is called in every stage and a stop requested
// from any call unwinds the whole run (the sanitizer build shows that
// nothing is left allocated); results do not depend on the number of
// threads; a model larger than the memory limit is refused before anything
// is allocated for it. The same for both paths of the generic test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "component.h"
#include "control.h"
#include "generic.h"
#include "linear.h"
#include "pipeline.h"
#include "ram.h"
#include "ram_support.h"
#include "test_support.h"

// Every allocation through operator new is counted, so that a test can tell
// how much a call allocated.
namespace {
std::atomic<uint64_t> allocatedBytes{0};
}  // namespace

// The replacements pair malloc with free; GCC, seeing the standard operator
// new inlined against them, would warn of a mismatch that is none.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    allocatedBytes += size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using velmora::IdentificationResult;
using velmora::NodePair;
using velmora::RunSettings;
using velmora::RunStage;
using velmora_test::kPrimeLow;
using velmora_test::RecordingObserver;

struct Model {
    std::vector<NodePair> bidirected;
    std::vector<uint64_t> parents;
};

// A random tree on n nodes in which nodes 1 .. n - 2 are joined to the root
// (node n - 1 is identified through it) and every further pair of them with
// probability 1/2: one large component of n - 2 linked nodes, searched by
// powers, whose cycle goes through the check of its two solutions.
Model largeComponentModel(uint64_t n) {
    std::mt19937_64 g(4242 + n);
    Model m;
    for (uint64_t k = 1; k < n; ++k) m.parents.push_back(g() % k);
    for (uint64_t v = 1; v + 1 < n; ++v) m.bidirected.emplace_back(0, v);
    for (uint64_t u = 1; u + 1 < n; ++u) {
        for (uint64_t v = u + 1; v + 1 < n; ++v) {
            if (g() >> 63) m.bidirected.emplace_back(u, v);
        }
    }
    return m;
}

// Everything a run returns and reports, as text.
std::string runText(const IdentificationResult& r, const RecordingObserver& obs) {
    std::ostringstream os;
    for (const auto& e : r.entries) {
        if (e) std::visit([&os](const auto& record) { os << record; }, *e);
        os << ";";
    }
    os << " draws " << obs.drawCount << " links " << velmora_test::text(obs.kept) << " exponents "
       << velmora_test::text(obs.exponents);
    for (const auto& c : obs.components) os << " walk " << velmora_test::text(c.walk);
    return os.str();
}

std::string identifyText(const Model& m, const RunSettings& settings) {
    RecordingObserver obs;
    const IdentificationResult r = velmora::identify(m.bidirected, m.parents, 7, kPrimeLow, nullptr, &obs, settings);
    return runText(r, obs);
}

struct StopRequested {};

TEST(RunControlTest, EveryStageCallsTheCheckAndTheRunStaysTheSame) {
    const Model m = largeComponentModel(90);
    const std::string plain = identifyText(m, RunSettings());

    std::map<RunStage, int> calls;
    RunSettings settings;
    settings.checkInterval = 1;
    settings.check = [&calls](RunStage stage) { ++calls[stage]; };
    EXPECT_EQ(identifyText(m, settings), plain);
    for (RunStage stage : {RunStage::kSetUp, RunStage::kCovariance, RunStage::kRankTests, RunStage::kComponents,
                           RunStage::kBlockProducts, RunStage::kCycleSearch, RunStage::kSolutionCheck}) {
        EXPECT_GT(calls[stage], 0) << velmora::stageName(stage);
    }
}

TEST(RunControlTest, AStopUnwindsFromEveryStage) {
    const Model m = largeComponentModel(90);
    const std::string plain = identifyText(m, RunSettings());
    for (unsigned threads : {1U, 2U}) {
        // The calls of a whole run, by stage.
        std::vector<RunStage> stages;
        RunSettings settings;
        settings.checkInterval = 1;
        settings.threads = threads;
        settings.check = [&stages](RunStage stage) { stages.push_back(stage); };
        identifyText(m, settings);

        // Stop at the first and the last call of every stage and at every
        // 50th call.
        std::set<std::size_t> stops;
        for (std::size_t i = 0; i < stages.size(); ++i) {
            const bool first = i == 0 || stages[i - 1] != stages[i];
            const bool last = i + 1 == stages.size() || stages[i + 1] != stages[i];
            if (first || last || i % 50 == 0) stops.insert(i);
        }
        for (std::size_t stop : stops) {
            std::size_t call = 0;
            settings.check = [&call, stop](RunStage) {
                if (call++ == stop) throw StopRequested();
            };
            EXPECT_THROW(identifyText(m, settings), StopRequested)
                << "stop at call " << stop << " (" << velmora::stageName(stages[stop]) << "), threads " << threads;
        }
        // Nothing of a stopped run remains to disturb the next one.
        settings.check = nullptr;
        EXPECT_EQ(identifyText(m, settings), plain) << "threads " << threads;
    }
    // The stop that the core offers to callers without an exception of
    // their own.
    RunSettings settings;
    settings.check = [](RunStage stage) {
        if (stage == RunStage::kCovariance) throw velmora::RunInterrupted();
    };
    velmora_test::expectThrowExactly<velmora::RunInterrupted>([&] { identifyText(m, settings); },
                                                             "The identification was interrupted");
}

TEST(RunControlTest, ResultsAreTheSameForEveryThreadCount) {
    // One component of 150 nodes: its products are large enough to be shared.
    const Model m = largeComponentModel(152);
    RunSettings settings;
    const std::string one = identifyText(m, settings);
    for (unsigned threads : {2U, 3U, 5U}) {
        settings.threads = threads;
        EXPECT_EQ(identifyText(m, settings), one) << threads << " threads";
    }
    // The block product itself, shared by rows and by columns.
    std::mt19937_64 g(99);
    for (uint64_t rows : {1, 3, 40}) {
        velmora::BlockMatrix a(rows, 520), b(520, 520);
        for (velmora::BlockMatrix* x : {&a, &b}) {
            for (uint64_t i = 0; i < x->rows() * x->cols(); ++i) {
                for (auto& row : x->data()[i]) {
                    for (int64_t& e : row) e = static_cast<int64_t>(g() % static_cast<uint64_t>(kPrimeLow));
                }
            }
        }
        const velmora::BlockMatrix serial = velmora::matrixMultiply(a, b, kPrimeLow);
        for (unsigned threads : {2U, 3U}) {
            RunSettings s;
            s.threads = threads;
            velmora::RunControl control(s);
            EXPECT_TRUE(velmora::matrixMultiply(a, b, kPrimeLow, &control) == serial) << rows << " rows";
        }
    }
}

TEST(MemoryLimitTest, AModelThatCannotFitIsRefusedBeforeAllocating) {
    const std::vector<uint64_t> parents(199999, 0);  // n = 200,000, all children of the root
    const std::vector<NodePair> bidirected = {{0, 1}};
    RunSettings settings;
    settings.memoryLimit = uint64_t(1) << 30;
    const uint64_t before = allocatedBytes;
    velmora_test::expectThrowExactly<velmora::InsufficientMemory>(
        [&] { velmora::identify(bidirected, parents, 7, kPrimeLow, nullptr, nullptr, settings); },
        "A model of n = 200000 nodes needs about 160.2 GB of memory, but only 1.1 GB is available");
    // The random tool and the message: nothing of size n.
    EXPECT_LT(allocatedBytes - before, uint64_t(16) << 10);

    // Without a limit of its own, the run is measured against the machine.
    const std::vector<uint64_t> huge(2999999, 0);
    try {
        velmora::identify(bidirected, huge, 7, kPrimeLow, nullptr, nullptr, RunSettings());
        ADD_FAILURE() << "a model of 36 TB was not refused";
    } catch (const velmora::InsufficientMemory& e) {
        EXPECT_NE(std::string(e.what()).find("n = 3000000 nodes needs about 36.0 TB"), std::string::npos) << e.what();
    }

    // A small need is never refused, whatever the limit: not before the run,
    // nor by the checks inside it.
    const std::vector<uint64_t> small = {0, 0, 1};
    settings.memoryLimit = 1;
    EXPECT_NO_THROW(velmora::identify(bidirected, small, 7, kPrimeLow, nullptr, nullptr, settings));
    settings.memoryFloor = 0;
    EXPECT_THROW(velmora::identify(bidirected, small, 7, kPrimeLow, nullptr, nullptr, settings),
                 velmora::InsufficientMemory);
}

TEST(RunControlTest, TheCountStopsAtItsTimeLimitAndNoStageBeforeItDoes) {
    velmora::RunSettings settings;
    settings.countSeconds = 0.001;
    velmora::RunControl control(settings);
    // The stages of the verdict have no time limit, however long they run.
    control.enter(velmora::RunStage::kNullSpace);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NO_THROW(control.step(uint64_t(1) << 62));
    control.enter(velmora::RunStage::kCounting);
    EXPECT_NO_THROW(control.step(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    velmora_test::expectThrowExactly<velmora::CountTimeLimit>(
        [&] { control.step(uint64_t(1) << 62); }, "the count took longer than its limit of 0.001 s");
    // Without a limit the count runs on.
    velmora::RunControl unlimited{velmora::RunSettings{}};
    unlimited.enter(velmora::RunStage::kCounting);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NO_THROW(unlimited.step(uint64_t(1) << 62));
}

TEST(MemoryLimitTest, TheOneRefusalHasAFloorAndAnInclusiveLimit) {
    const uint64_t floor = velmora::kMemoryFloor;
    EXPECT_NO_THROW(velmora::refuseMemory(floor - 1, 0, floor, "A run"));
    EXPECT_NO_THROW(velmora::refuseMemory(floor, floor, floor, "A run"));
    EXPECT_NO_THROW(velmora::refuseMemory(uint64_t(1) << 62, std::nullopt, floor, "A run"));  // no limit known
    velmora_test::expectThrowExactly<velmora::InsufficientMemory>(
        [&] { velmora::refuseMemory(floor + 1, floor, floor, "A run", " for its tables"); },
        "A run needs about 67.1 MB of memory for its tables, but only 67.1 MB is available");
    EXPECT_THROW(velmora::refuseMemory(2, 1, 0, "A run"), velmora::InsufficientMemory);
}

TEST(MemoryLimitTest, AComponentWhoseSearchCannotFitIsRefused) {
    const Model m = largeComponentModel(452);  // one component of 450 nodes
    RunSettings settings;
    settings.memoryLimit = velmora::estimateMemory(452, m.bidirected.size()) + (uint64_t(10) << 20);
    try {
        velmora::identify(m.bidirected, m.parents, 7, kPrimeLow, nullptr, nullptr, settings);
        ADD_FAILURE() << "the component was not refused";
    } catch (const velmora::InsufficientMemory& e) {
        EXPECT_EQ(std::string(e.what()),
                  "A component of k = 450 linked nodes needs about 77.8 MB of memory for its cycle search, but "
                  "only 10.5 MB is available");
    }
}

// ---------------------------------------------------------------------------
// The generic test.

using velmora::RamModel;
using velmora::RamResult;
using velmora_test::cov;
using velmora_test::fixedPath;
using velmora_test::mean;
using velmora_test::path;
using velmora_test::tok;

// A mixed graph on 30 nodes with 60 directed edges in random directions
// (feedback loops, so that the solves invert a block) and 20 bidirected ones.
velmora::MixedGraph controlGraph() {
    std::mt19937_64 g(808);
    velmora::MixedGraph graph;
    graph.n = 30;
    std::set<std::pair<uint64_t, uint64_t>> directed, bidirected;
    while (directed.size() < 60) {
        const uint64_t u = g() % 30, v = g() % 30;
        if (u != v && directed.insert({u, v}).second) graph.directed.emplace_back(u, v);
    }
    while (bidirected.size() < 20) {
        const uint64_t u = g() % 30, v = g() % 30;
        if (u < v && bidirected.insert({u, v}).second) graph.bidirected.emplace_back(u, v);
    }
    return graph;
}

// Two groups of two factors (variables 6, 7) with three indicators each and a
// feedback loop between the factors; loadings equal across groups by a
// linear constraint, a factor variance defined from two others, means in the
// second group, and a defined product of the loop's paths.
RamModel controlModel() {
    RamModel m;
    uint64_t q = 0;
    for (uint64_t g = 0; g < 2; ++g) {
        m.groups.push_back({8, {0, 1, 2, 3, 4, 5}, g == 1});
        for (uint64_t f = 0; f < 2; ++f) {
            m.entries.push_back(fixedPath(g, 6 + f, 3 * f, "1"));
            m.entries.push_back(path(g, 6 + f, 3 * f + 1, q++));
            m.entries.push_back(path(g, 6 + f, 3 * f + 2, q++));
        }
        m.entries.push_back(path(g, 6, 7, q++));
        m.entries.push_back(path(g, 7, 6, q++));
        for (uint64_t v = 0; v < 8; ++v) m.entries.push_back(cov(g, v, v, q++));
        if (g == 1) {
            for (uint64_t v = 0; v < 6; ++v) m.entries.push_back(mean(g, v, q++));
        }
    }
    m.parameterCount = q;
    // Group 2's loadings (parameters 14..17) equal group 1's (0..3).
    for (uint64_t k = 0; k < 4; ++k) m.constraints.push_back({{tok(k), tok(14 + k), "-"}, true, std::nullopt});
    // The first factor's variance in group 2 (parameter 26) is the product
    // of group 1's factor variances (parameters 12 and 13).
    m.constraints.push_back({{tok(26), tok(12), tok(13), "*", "-"}, false, 26});
    m.defined = {{tok(4), tok(5), "*"}};
    return m;
}

// Every answer of a run, as text.
std::string genericText(const velmora::GenericResult& r) {
    std::string s = std::to_string(r.rank) + ":";
    for (const auto& q : r.parameters) s += q.identified ? "1" : "0";
    return s;
}
std::string ramText(const RamResult& r) {
    std::string s = std::to_string(r.rank) + "/" + std::to_string(r.constraintRank) + ":";
    for (bool b : r.identified) s += b ? "1" : "0";
    for (bool b : r.definedIdentified) s += b ? "1" : "0";
    for (const auto& d : r.directions) s += velmora_test::text(d);
    return s;
}

// The calls of the check during one run, then the run stopped at the first
// and the last call of every stage and at about 200 calls in between; every
// stop must unwind, and a run afterwards must give the same answer.
void expectStopsFromEveryStage(const std::function<std::string(const RunSettings&)>& run,
                               const std::vector<RunStage>& expectedStages) {
    RunSettings settings;
    const std::string plain = run(settings);
    std::vector<RunStage> stages;
    settings.checkInterval = 1;
    settings.check = [&stages](RunStage stage) { stages.push_back(stage); };
    EXPECT_EQ(run(settings), plain);
    for (RunStage stage : expectedStages) {
        EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << velmora::stageName(stage);
    }
    std::set<std::size_t> stops;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const bool first = i == 0 || stages[i - 1] != stages[i];
        const bool last = i + 1 == stages.size() || stages[i + 1] != stages[i];
        if (first || last || i % (stages.size() / 200 + 1) == 0) stops.insert(i);
    }
    for (std::size_t stop : stops) {
        std::size_t call = 0;
        settings.check = [&call, stop](RunStage) {
            if (call++ == stop) throw StopRequested();
        };
        EXPECT_THROW(run(settings), StopRequested) << "stop at call " << stop << " (" << velmora::stageName(stages[stop])
                                                   << ")";
    }
    settings.check = nullptr;
    EXPECT_EQ(run(settings), plain);
}

TEST(GenericControlTest, AStopUnwindsFromEveryStageOfTheFastPath) {
    const velmora::MixedGraph graph = controlGraph();
    expectStopsFromEveryStage(
        [&](const RunSettings& s) { return genericText(velmora::genericIdentify(graph, 3, kPrimeLow, nullptr, s)); },
        {RunStage::kGenericSetUp, RunStage::kMoments, RunStage::kCompression, RunStage::kElimination,
         RunStage::kNullSpace});
    // Through the RAM entry, with the directions in reduced echelon form.
    const RamModel model = velmora_test::ramOfGraph(graph);
    expectStopsFromEveryStage(
        [&](const RunSettings& s) { return ramText(velmora::ramIdentify(model, 3, kPrimeLow, nullptr, s)); },
        {RunStage::kGenericSetUp, RunStage::kMoments, RunStage::kCompression, RunStage::kElimination,
         RunStage::kNullSpace});
}

TEST(GenericControlTest, AStopUnwindsFromEveryStageOfTheGeneralPath) {
    const RamModel model = controlModel();
    const RamResult r = velmora::ramIdentify(model, 3, kPrimeLow, nullptr);
    ASSERT_FALSE(r.mixedGraphPath);
    ASSERT_EQ(r.constraintRank, 5u);
    expectStopsFromEveryStage(
        [&](const RunSettings& s) { return ramText(velmora::ramIdentify(model, 3, kPrimeLow, nullptr, s)); },
        {RunStage::kGenericSetUp, RunStage::kConstraints, RunStage::kMoments, RunStage::kCompression,
         RunStage::kElimination, RunStage::kNullSpace});
}

TEST(GenericMemoryTest, AModelThatCannotFitIsRefusedBeforeAllocating) {
    RunSettings settings;
    settings.memoryLimit = uint64_t(1) << 30;
    // The fast path: 20,000 directed edges need about 16 bytes per pair.
    velmora::MixedGraph graph;
    graph.n = 201;
    for (uint64_t u = 0; u < 200 && graph.directed.size() < 20000; ++u) {
        for (uint64_t v = u + 1; v <= 200 && graph.directed.size() < 20000; ++v) graph.directed.emplace_back(u, v);
    }
    uint64_t before = allocatedBytes;
    velmora_test::expectThrowExactly<velmora::InsufficientMemory>(
        [&] { velmora::genericIdentify(graph, 7, kPrimeLow, nullptr, settings); },
        "The generic test of a model with 20000 directed edges, 0 bidirected edges and n = 201 variables needs "
        "about 6.4 GB of memory, but only 1.1 GB is available");
    EXPECT_LT(allocatedBytes - before, uint64_t(16) << 10);

    // The general path: 3,000 observed variables with free variances and
    // means, 6,000 parameters.
    RamModel m;
    m.groups.push_back({3000, {}, true});
    for (uint64_t v = 0; v < 3000; ++v) {
        m.groups[0].observed.push_back(v);
        m.entries.push_back(cov(0, v, v, 2 * v));
        m.entries.push_back(mean(0, v, 2 * v + 1));
    }
    m.parameterCount = 6000;
    settings.memoryLimit = uint64_t(100) << 20;
    before = allocatedBytes;
    velmora_test::expectThrowExactly<velmora::InsufficientMemory>(
        [&] { velmora::ramIdentify(m, 7, kPrimeLow, nullptr, settings); },
        "The generic test of a model with 6000 free parameters and 4504500 moments needs about " +
            velmora::formatBytes(velmora::estimateRamMemory(m)) + " of memory, but only 104.9 MB is available");
    EXPECT_LT(allocatedBytes - before, uint64_t(16) << 10);
    EXPECT_GT(velmora::estimateRamMemory(m), uint64_t(800) << 20);  // two 6,000 x 6,000 matrices and more

    // A small need is never refused; below the floor (lowered here) the
    // model is measured by its estimate.
    const RamModel small = controlModel();
    settings.memoryLimit = 1;
    EXPECT_NO_THROW(velmora::ramIdentify(small, 7, kPrimeLow, nullptr, settings));
    settings.memoryFloor = 0;
    settings.memoryLimit = velmora::estimateRamMemory(small) - 1;
    velmora_test::expectThrowExactly<velmora::InsufficientMemory>(
        [&] { velmora::ramIdentify(small, 7, kPrimeLow, nullptr, settings); },
        "The generic test of a model with " + std::to_string(small.parameterCount) + " free parameters and " +
            std::to_string(velmora::momentCount(small)) + " moments needs about " +
            velmora::formatBytes(velmora::estimateRamMemory(small)) + " of memory, but only " +
            velmora::formatBytes(velmora::estimateRamMemory(small) - 1) + " is available");
}

TEST(GenericMemoryTest, AFeedbackLoopWhoseInverseCannotFitIsRefused) {
    // One directed cycle through 3,000 variables: its block of I - A needs
    // an inverse of 40 bytes per pair of its variables.
    velmora::MixedGraph graph;
    graph.n = 3000;
    for (uint64_t v = 0; v < 3000; ++v) graph.directed.emplace_back(v, (v + 1) % 3000);
    RunSettings settings;
    settings.memoryLimit = velmora::estimateGenericMemory(graph, false) + (uint64_t(10) << 20);
    const std::string message = "A feedback loop through 3000 variables needs about 360.0 MB of memory for the "
                                "inverse of its block of I - A, but only 10.5 MB is available";
    velmora_test::expectThrowExactly<velmora::InsufficientMemory>(
        [&] { velmora::genericIdentify(graph, 7, kPrimeLow, nullptr, settings); }, message);
    RamModel m = velmora_test::ramOfGraph(graph);
    m.groups[0].means = true;  // the general path
    settings.memoryLimit = velmora::estimateRamMemory(m) + (uint64_t(10) << 20);
    velmora_test::expectThrowExactly<velmora::InsufficientMemory>(
        [&] { velmora::ramIdentify(m, 7, kPrimeLow, nullptr, settings); }, message);
}

}  // namespace
