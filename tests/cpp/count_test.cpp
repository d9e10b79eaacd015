// The counter of values: hand models with known counts, the equations at the
// drawn point, models that are not counted, reproducibility and the draws
// appended to the generic test's, interruption at every check, the memory
// refusal, and the 32-bit primality test.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "count.h"
#include "field.h"
#include "generic.h"
#include "test_support.h"

namespace {

using velmora::CountResult;
using velmora::CountStop;
using velmora::MixedGraph;
using velmora_test::kPrimeLow;

using Edges = std::vector<std::pair<uint64_t, uint64_t>>;

MixedGraph graphOf(uint64_t n, Edges directed, Edges bidirected) {
    MixedGraph g;
    g.n = n;
    g.directed = std::move(directed);
    g.bidirected = std::move(bidirected);
    return g;
}

// The two models of several values (nodes numbered from 0 here): every
// directed edge of the first takes two values, every one of the second four.
MixedGraph twoValues() {
    return graphOf(5, {{0, 1}, {0, 2}, {1, 3}, {4, 1}}, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {2, 4}, {3, 4}});
}
MixedGraph fourValues() {
    return graphOf(6, {{0, 2}, {0, 5}, {1, 5}, {2, 1}, {4, 2}, {4, 3}, {4, 5}, {5, 3}},
                   {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {2, 4}, {4, 5}});
}

CountResult count(const MixedGraph& g, uint64_t seed = 11, velmora::RunSettings settings = {},
                  uint64_t limit = velmora::kDefaultCountEdgeLimit) {
    return velmora::countValues(g, seed, kPrimeLow, nullptr, settings, limit);
}

std::vector<int64_t> valuesOf(const CountResult& r) {
    std::vector<int64_t> v;
    for (const auto& p : r.parameters) v.push_back(p.values ? static_cast<int64_t>(*p.values) : -1);
    return v;
}

struct HandCase {
    const char* name;
    MixedGraph graph;
    std::vector<int64_t> values;  // λ's, ω's, variances
    uint64_t solutions;
};

TEST(CountValues, HandModels) {
    const std::vector<HandCase> cases = {
        // λ's all two; ω_15 and the variances of the nodes 1 and 5 one.
        {"two values", twoValues(), {2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 1, 2, 2, 2, 1}, 2},
        {"four values", fourValues(), {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 1, 4, 4, 4, 1, 4}, 4},
        // Mediation with a direct effect: X -> M -> Y, X -> Y, no correlated errors.
        {"mediation", graphOf(3, {{0, 1}, {1, 2}, {0, 2}}, {}), {1, 1, 1, 1, 1, 1}, 1},
        // Instrument Z -> X -> Y with X <-> Y: λ_XY = σ_ZY / σ_ZX.
        {"instrument", graphOf(3, {{0, 1}, {1, 2}}, {{1, 2}}), {1, 1, 1, 1, 1, 1}, 1},
        // Feedback X <-> Y, X -> Y -> X with instruments Z1 -> X, Z2 -> Y. The
        // errors of Y are uncorrelated with Z1 and Z2: σ_{Z Y} - λ_XY σ_{Z X}
        // - λ_{Z2 Y} σ_{Z Z2} = 0 for Z = Z1, Z2, two linear equations with a
        // unique solution (λ_XY, λ_{Z2 Y}); likewise for X. One solution.
        {"feedback, two instruments", graphOf(4, {{0, 2}, {1, 3}, {2, 3}, {3, 2}}, {{2, 3}}),
         {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
        // No directed edge: Σ = Ω.
        {"no directed edge", graphOf(3, {}, {{0, 1}}), {1, 1, 1, 1}, 1},
    };
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CountResult r = count(c.graph);
        EXPECT_EQ(r.stop, CountStop::kNone);
        EXPECT_TRUE(r.determined);
        EXPECT_FALSE(r.infinite);
        EXPECT_EQ(valuesOf(r), c.values);
        ASSERT_TRUE(r.solutions.has_value());
        EXPECT_EQ(*r.solutions, c.solutions);
    }
}

// Every equation vanishes at the point from which Σ was made, with t the
// inverse of det(I - Λ): a wrong sign or a missed term of (I - Λ)ᵀ Σ (I - Λ)
// shows here.
TEST(CountValues, EquationsVanishAtTheDrawnPoint) {
    const uint32_t q = 65521;
    for (const MixedGraph& g : {fourValues(), graphOf(4, {{0, 2}, {1, 3}, {2, 3}, {3, 2}}, {{2, 3}}),
                                graphOf(4, {{0, 1}, {1, 2}, {2, 3}, {3, 1}}, {{0, 3}})}) {
        velmora::GenericPoint point;
        uint64_t value = 2;
        for (uint64_t e = 0; e < g.directed.size(); ++e) point.lambda.push_back(static_cast<int64_t>(value++ * 7));
        for (uint64_t b = 0; b < g.bidirected.size(); ++b) point.omega.push_back(static_cast<int64_t>(value++));
        for (uint64_t k = 0; k < g.n; ++k) point.variance.push_back(static_cast<int64_t>(value++ * 3));
        const velmora::FibreEquations system = velmora::fibreEquations(g, point, q);
        ASSERT_EQ(system.vars, g.directed.size() + (system.cyclic ? 1 : 0));
        std::vector<uint64_t> at(point.lambda.begin(), point.lambda.end());
        if (system.cyclic) {
            // t = 1 / det(I - Λ): the last equation is t det - 1, linear in t.
            const velmora::Polynomial& last = system.equations.back();
            uint64_t det = 0;
            for (const auto& term : last.terms) {
                if (term.second[g.directed.size()] == 0) continue;
                uint64_t v = term.first;
                for (uint64_t e = 0; e < g.directed.size(); ++e) {
                    for (unsigned long k = 0; k < term.second[e]; ++k) v = v * at[e] % q;
                }
                det = (det + v) % q;
            }
            ASSERT_NE(det, 0U);
            uint64_t inverse = 1;
            for (uint64_t k = 0; k < q - 2; ++k) inverse = inverse * det % q;
            at.push_back(inverse);
        }
        for (const velmora::Polynomial& f : system.equations) {
            uint64_t sum = 0;
            for (const auto& term : f.terms) {
                uint64_t v = term.first;
                for (uint64_t x = 0; x < at.size(); ++x) {
                    for (unsigned long k = 0; k < term.second[x]; ++k) v = v * at[x] % q;
                }
                sum = (sum + v) % q;
            }
            EXPECT_EQ(sum, 0U);
        }
    }
}

// Models with a free direction: the solutions are infinitely many, and the
// identified parameters are counted by elimination.
TEST(CountValues, ModelsThatAreNotIdentified) {
    const std::vector<HandCase> cases = {
        // X -> Y with X <-> Y: only the variance of X (σ_XX) is identified.
        {"X -> Y, X <-> Y", graphOf(2, {{0, 1}}, {{0, 1}}), {0, 0, 1, 0}, 0},
        // Mediation T -> M -> Y, T -> Y with T <-> Y: the missing pairs
        // {T, M} and {M, Y} pin λ_TM and λ_MY; λ_TY, ω_TY and the variance
        // of Y move together along the free direction.
        {"mediation, T <-> Y", graphOf(3, {{0, 1}, {1, 2}, {0, 2}}, {{0, 2}}), {1, 1, 0, 0, 1, 1, 0}, 0},
    };
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CountResult r = count(c.graph);
        EXPECT_EQ(r.stop, CountStop::kNone);
        EXPECT_TRUE(r.infinite);
        EXPECT_TRUE(r.determined);
        EXPECT_FALSE(r.solutions.has_value());
        EXPECT_EQ(valuesOf(r), c.values);
    }
}

TEST(CountValues, ModelsThatAreNotCounted) {

    // Beyond the edge limit nothing is drawn or counted.
    const CountResult limited = count(fourValues(), 11, {}, 7);
    EXPECT_EQ(limited.stop, CountStop::kEdgeLimit);
    EXPECT_EQ(limited.edgeLimit, 7U);
    EXPECT_FALSE(limited.determined);
    EXPECT_FALSE(limited.solutions.has_value());
    EXPECT_EQ(valuesOf(limited), std::vector<int64_t>(20, -1));
    EXPECT_EQ(limited.countingPrimes[0], 0U);
    EXPECT_EQ(count(fourValues(), 11, {}, 8).stop, CountStop::kNone);

    // Seed 36462 draws a counting point of the feedback loop at which
    // λ_XY λ_YX = 1 modulo its prime: reported, not counted.
    const CountResult singular = count(graphOf(4, {{0, 2}, {1, 3}, {2, 3}, {3, 2}}, {{2, 3}}), 36462);
    EXPECT_EQ(singular.stop, CountStop::kSingularPoint);
    EXPECT_FALSE(singular.determined);
    EXPECT_EQ(valuesOf(singular), std::vector<int64_t>(9, -1));
}

TEST(CountValues, RepeatsFromSeedAndPrimeAndDrawsFromTheCountingStream) {
    const MixedGraph g = twoValues();
    const CountResult a = count(g, 5), b = count(g, 5), c = count(g, 6);
    EXPECT_EQ(a.countingPrimes[0], b.countingPrimes[0]);
    EXPECT_EQ(a.countingPrimes[1], b.countingPrimes[1]);
    EXPECT_EQ(valuesOf(a), valuesOf(b));
    EXPECT_NE(a.countingPrimes[0], c.countingPrimes[0]);
    EXPECT_EQ(valuesOf(a), valuesOf(c));  // the counts do not depend on the draw
    // The generic answer is that of genericIdentify with the same seed and
    // prime; the counting primes come from the counting stream, and the
    // count from the verdicts alone is the same count.
    const velmora::GenericResult generic = velmora::genericIdentify(g, 5, kPrimeLow, nullptr);
    std::vector<bool> verdicts;
    for (uint64_t k = 0; k < generic.parameters.size(); ++k) {
        EXPECT_EQ(a.parameters[k].identified, generic.parameters[k].identified);
        verdicts.push_back(generic.parameters[k].identified);
    }
    const velmora::CountingStream stream = velmora::drawCountingStream(5, kPrimeLow);
    EXPECT_EQ(a.countingPrimes[0], stream.primes[0]);
    EXPECT_EQ(a.countingPrimes[1], stream.primes[1]);
    for (uint32_t q : stream.primes) {
        EXPECT_GE(q, velmora::kCountPrimeLow);
        EXPECT_LT(q, velmora::kCountPrimeHigh);
        EXPECT_TRUE(velmora::isPrime32(q));
    }
    const CountResult reused = velmora::countGraphValues(g, verdicts, 5, kPrimeLow, {}, velmora::kDefaultCountEdgeLimit,
                                                         velmora::kDefaultCyclicCountLimit);
    EXPECT_EQ(valuesOf(reused), valuesOf(a));
    EXPECT_EQ(reused.solutions, a.solutions);
    EXPECT_EQ(reused.countingPrimes[0], a.countingPrimes[0]);
}

// A check that throws at its k-th call in the counting stage stops the count
// with the check's exception, for every k up to the last call; a count
// afterwards gives the undisturbed answer.
TEST(CountValues, StopsAtEveryCheck) {
    const MixedGraph g = fourValues();
    const CountResult undisturbed = count(g);
    velmora_test::expectStopsAtEveryCountingCheck([&](const velmora::RunSettings& settings) { count(g, 11, settings); });
    EXPECT_EQ(valuesOf(count(g)), valuesOf(undisturbed));
    // With the default interval the small matrices of this model never fill
    // it: the checks after the stage's entry are those of the Gröbner basis.
    uint64_t seen = 0;
    velmora::RunSettings settings;
    settings.check = [&](velmora::RunStage stage) {
        if (stage == velmora::RunStage::kCounting && ++seen == 2) throw velmora::RunInterrupted();
    };
    EXPECT_THROW(count(g, 11, settings), velmora::RunInterrupted);
}

// A point of small distinct residues, as in the test above.
velmora::GenericPoint handPoint(const MixedGraph& g) {
    velmora::GenericPoint point;
    uint64_t value = 2;
    for (uint64_t e = 0; e < g.directed.size(); ++e) point.lambda.push_back(static_cast<int64_t>(value++ * 7));
    for (uint64_t b = 0; b < g.bidirected.size(); ++b) point.omega.push_back(static_cast<int64_t>(value++));
    for (uint64_t k = 0; k < g.n; ++k) point.variance.push_back(static_cast<int64_t>(value++ * 3));
    return point;
}

// The memory limit is met first by the generic test, as genericIdentify
// meets it, then by the matrices of the count.
TEST(CountValues, RefusesModelsAndMatricesBeyondTheMemoryLimit) {
    velmora::RunSettings settings;
    settings.memoryLimit = 1000;
    settings.memoryFloor = 0;  // small needs are refused only without the floor
    try {
        count(fourValues(), 11, settings);
        FAIL() << "no refusal";
    } catch (const velmora::InsufficientMemory& e) {
        EXPECT_NE(std::string(e.what()).find("The generic test of a model with 8 directed edges"), std::string::npos)
            << e.what();
    }
    settings.memoryFloor = velmora::kMemoryFloor;
    EXPECT_EQ(count(fourValues(), 11, settings).stop, CountStop::kNone);
    // Four solutions: 11 matrices of 4 x 4 need 1.4 kB.
    const MixedGraph g = fourValues();
    try {
        velmora::countAtPoint(g, handPoint(g), 65521, std::vector<uint64_t>(3 * 8, 5), nullptr, 1000);
        FAIL() << "no refusal";
    } catch (const velmora::InsufficientMemory& e) {
        EXPECT_NE(std::string(e.what()).find("more than the 1.0 kB available"), std::string::npos) << e.what();
    }
    settings.memoryLimit = 100000;
    EXPECT_EQ(count(fourValues(), 11, settings).stop, CountStop::kNone);
}

// Variables that no directed edge touches change no count, however many:
// Σ is formed by sparse solves and det(I - Λ) on the nodes of the edges, with
// the check called along the way and Σ measured against the memory left.
TEST(CountValues, VariablesOutsideTheEdgesChangeNothing) {
    const MixedGraph feedback = graphOf(4, {{0, 2}, {1, 3}, {2, 3}, {3, 2}}, {{2, 3}});
    for (const MixedGraph& small : {fourValues(), feedback}) {
        MixedGraph wide = small;
        wide.n += 300;
        wide.bidirected.emplace_back(small.n, small.n + 1);  // two of the new variables correlated
        std::vector<int64_t> expected = valuesOf(count(small));
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(small.directed.size() + small.bidirected.size()),
                        1);
        expected.insert(expected.end(), 300, 1);
        const CountResult r = count(wide);
        EXPECT_EQ(r.stop, CountStop::kNone);
        EXPECT_EQ(valuesOf(r), expected);
        EXPECT_EQ(r.solutions, count(small).solutions);

        uint64_t calls = 0;
        velmora::RunSettings settings;
        settings.checkInterval = 1;
        settings.check = [&](velmora::RunStage) { ++calls; };
        velmora::RunControl control(settings);
        velmora::fibreEquations(wide, handPoint(wide), 65521, &control);
        EXPECT_GE(calls, wide.n);
    }
    // Σ of 3000 variables needs 73 MB.
    velmora::RunControl control;
    control.setMemory(uint64_t(64) << 20, 0);
    const MixedGraph wide = graphOf(3000, {{0, 1}}, {});
    EXPECT_THROW(velmora::fibreEquations(wide, handPoint(wide), 65521, &control), velmora::InsufficientMemory);
}

TEST(CountValues, PrimalityOf32BitNumbers) {
    // Against trial division, strong pseudoprimes to small bases included.
    auto slow = [](uint32_t n) {
        if (n < 2) return false;
        for (uint64_t d = 2; d * d <= n; ++d) {
            if (n % d == 0) return false;
        }
        return true;
    };
    for (uint32_t n = 0; n < 70000; ++n) ASSERT_EQ(velmora::isPrime32(n), slow(n)) << n;
    for (uint32_t n : {2047U, 1373653U, 25326001U, 3215031751U, 4294967291U, 4294967295U}) {
        EXPECT_EQ(velmora::isPrime32(n), slow(n)) << n;
    }
}

}  // namespace
