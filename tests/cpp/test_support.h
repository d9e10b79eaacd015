// Helpers shared by the C++ tests: primes at the ends of the admissible
// range, an exact exception expectation, text forms for failure messages,
// replaying a run's random stream, a Miller-Rabin primality test to hand to
// identify, an observer that records everything a run reports, and the
// check that a count stops at every one of its checks.
#ifndef VELMORA_TEST_TEST_SUPPORT_H
#define VELMORA_TEST_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "control.h"
#include "field.h"
#include "generic.h"
#include "matrix.h"
#include "pipeline.h"

namespace velmora_test {

// The admissible primes lie in [2^58, 2^59).
constexpr int64_t kTwo58 = int64_t(1) << 58;
constexpr int64_t kTwo59 = int64_t(1) << 59;

// Primes at the two ends of the admissible range and one in its middle:
// 2^58 + 69 is the smallest prime above 2^58, 2^59 - 55 the largest below
// 2^59, 3 * 2^57 + 13 the smallest above 3 * 2^57.
constexpr int64_t kPrimeLow = 288230376151711813;
constexpr int64_t kPrimeHigh = 576460752303423433;
constexpr int64_t kPrimeMid = 432345564227567621;
const int64_t kPrimes[] = {kPrimeLow, kPrimeMid, kPrimeHigh};

// Expects f() to throw exactly E (not a subclass) with the message msg.
template <class E, class F>
void expectThrowExactly(F&& f, const std::string& msg) {
    try {
        f();
    } catch (const E& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << "thrown: " << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), msg);
        return;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return;
    }
    ADD_FAILURE() << "no exception thrown";
}

// What operator<< writes for a value; pairs as "(a, b)", vectors as
// "[x, y, ...]".
template <class T>
std::string text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}
template <class A, class B>
std::string text(const std::pair<A, B>& p) {
    return "(" + text(p.first) + ", " + text(p.second) + ")";
}
template <class T>
std::string text(const std::vector<T>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + text(v[i]);
    return s + "]";
}

// The first count draws of the stream that identify uses for this seed and
// prime.
inline std::vector<int64_t> replayDraws(uint64_t seed, int64_t p, uint64_t count) {
    velmora::RandomTool tool(seed, p, nullptr);
    std::vector<int64_t> draws;
    for (uint64_t i = 0; i < count; ++i) draws.push_back(tool.getRandomSmallerPrime());
    return draws;
}

// ---------------------------------------------------------------------------
// A primality test for identify runs without a given prime.

inline uint64_t mulMod64(uint64_t a, uint64_t b, uint64_t m) {
    return static_cast<uint64_t>(static_cast<velmora::UInt128>(a) * b % m);
}

inline uint64_t powMod64(uint64_t base, uint64_t e, uint64_t m) {
    uint64_t result = 1 % m;
    base %= m;
    for (; e != 0; e >>= 1) {
        if (e & 1U) result = mulMod64(result, base, m);
        base = mulMod64(base, base, m);
    }
    return result;
}

// Miller-Rabin with the twelve prime bases 2..37, which decides primality
// for every number below 3.18 * 10^23 and so for every 64-bit value. Has the
// signature of velmora::PrimalityTest. Test code only: the library itself
// gets its primality test from the R side.
inline bool millerRabin(int64_t candidate) {
    if (candidate < 2) return false;
    const uint64_t n = static_cast<uint64_t>(candidate);
    static const uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    for (uint64_t q : kBases) {
        if (n % q == 0) return n == q;
    }
    // n - 1 = d * 2^s with d odd.
    uint64_t d = n - 1;
    int s = 0;
    while ((d & 1U) == 0) {
        d >>= 1;
        ++s;
    }
    for (uint64_t a : kBases) {
        uint64_t x = powMod64(a, d, n);
        if (x == 1 || x == n - 1) continue;
        bool witness = true;
        for (int r = 1; r < s && witness; ++r) {
            x = mulMod64(x, x, n);
            if (x == n - 1) witness = false;
        }
        if (witness) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// A random mixed graph on 2 to 7 nodes: directed edges of random orientation
// (cycles and feedback loops included) and bidirected pairs, each edge at most
// once, every pair kept with probability 0.3.
inline velmora::MixedGraph randomMixedGraph(std::mt19937_64& g) {
    velmora::MixedGraph graph;
    graph.n = 2 + g() % 6;
    for (uint64_t u = 0; u < graph.n; ++u) {
        for (uint64_t v = 0; v < graph.n; ++v) {
            if (u != v && g() % 100 < 30) graph.directed.emplace_back(u, v);
            if (u < v && g() % 100 < 30) graph.bidirected.emplace_back(v, u);
        }
    }
    std::shuffle(graph.directed.begin(), graph.directed.end(), g);
    return graph;
}

// ---------------------------------------------------------------------------
// An observer that keeps everything a run reports.

// What the component stage reported about one component.
struct ComponentRecord {
    std::vector<uint64_t> nodes;
    velmora::ComponentAction action = velmora::ComponentAction::kPath;
    uint64_t firstDraw = 0;
    uint64_t drawCount = 0;
    std::vector<uint64_t> exponents;
    bool cycleFound = false;
    uint64_t length = 0;
    uint64_t startPosition = 0;
    std::vector<uint64_t> walk;
    velmora::FieldMatrix Q = velmora::kZeroBlock;
};

// Records every report, in order. A report that belongs to a component but
// comes with none open, or a second cycle for one component, counts as
// stray; it is still recorded (a cycle without a component opens an empty
// record, a later cycle replaces an earlier one), so that the stages can be
// observed when called on their own.
struct RecordingObserver : velmora::RunObserver {
    std::vector<uint64_t> rootList;
    std::vector<velmora::NodePair> kept;
    std::vector<ComponentRecord> components;
    std::vector<uint64_t> exponents;  // all, in order, also outside a component
    int linksFoundCalls = 0;
    int runFinishedCalls = 0;
    uint64_t drawCount = 0;  // as last reported by runFinished
    int strayReports = 0;

    void linksFound(const std::vector<uint64_t>& roots, const std::vector<velmora::NodePair>& links) override {
        ++linksFoundCalls;
        rootList = roots;
        kept = links;
    }
    void componentHandled(const std::vector<uint64_t>& component, velmora::ComponentAction action,
                          uint64_t firstDraw, uint64_t count) override {
        ComponentRecord r;
        r.nodes = component;
        r.action = action;
        r.firstDraw = firstDraw;
        r.drawCount = count;
        components.push_back(std::move(r));
    }
    void exponentExamined(uint64_t exponent) override {
        exponents.push_back(exponent);
        if (components.empty()) {
            ++strayReports;
            return;
        }
        components.back().exponents.push_back(exponent);
    }
    void cycleFound(uint64_t length, uint64_t startPosition, const std::vector<uint64_t>& walk, int64_t q00,
                    int64_t q01, int64_t q10, int64_t q11) override {
        if (components.empty() || components.back().cycleFound) ++strayReports;
        if (components.empty()) components.emplace_back();
        ComponentRecord& r = components.back();
        r.cycleFound = true;
        r.length = length;
        r.startPosition = startPosition;
        r.walk = walk;
        r.Q = {{{q00, q01}, {q10, q11}}};
    }
    void runFinished(uint64_t count) override {
        ++runFinishedCalls;
        drawCount = count;
    }
};

// Runs run(settings) once with a check at every step that counts its calls
// in the counting stage, then, for every k up to that count, with a check
// that throws RunInterrupted at its k-th call there: every such run must
// stop with that exception. Expects more than three calls (a count that
// checks no more would test little).
template <class Run>
void expectStopsAtEveryCountingCheck(Run&& run) {
    uint64_t calls = 0;
    velmora::RunSettings counting;
    counting.checkInterval = 1;
    counting.check = [&](velmora::RunStage stage) {
        if (stage == velmora::RunStage::kCounting) ++calls;
    };
    run(counting);
    ASSERT_GT(calls, 3U);
    for (uint64_t stop = 1; stop <= calls; ++stop) {
        uint64_t seen = 0;
        velmora::RunSettings settings;
        settings.checkInterval = 1;
        settings.check = [&](velmora::RunStage stage) {
            if (stage == velmora::RunStage::kCounting && ++seen == stop) throw velmora::RunInterrupted();
        };
        EXPECT_THROW(run(settings), velmora::RunInterrupted) << "stop at call " << stop;
    }
}

}  // namespace velmora_test

#endif  // VELMORA_TEST_TEST_SUPPORT_H
