// The component stage: collecting a component, propagating identifications
// along links, the solution check of an identifying cycle, the two cycle
// searches, the recovery of a cycle's walk and the classification of the
// cycle. Graphs, covariance tables and component matrices are built by hand
// (component_support.h) so that each rule is reached on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "component.h"
#include "component_support.h"
#include "field.h"
#include "matrix.h"
#include "model.h"
#include "pipeline.h"
#include "test_support.h"

namespace {

using velmora::BlockMatrix;
using velmora::ComponentAction;
using velmora::Cycle;
using velmora::CycleStart;
using velmora::EdgeIdentification;
using velmora::FASTP;
using velmora::FieldMatrix;
using velmora::Fraction;
using velmora::kIdentityBlock;
using velmora::kZeroBlock;
using velmora::MissingEdgeGraph;
using velmora::Path;
using velmora_test::ComponentShape;
using velmora_test::cycleOf;
using velmora_test::expectThrowExactly;
using velmora_test::graphOf;
using velmora_test::holds;
using velmora_test::kPrimeHigh;
using velmora_test::kPrimeLow;
using velmora_test::kPrimeMid;
using velmora_test::kPrimes;
using velmora_test::pathOf;
using velmora_test::RecordingObserver;
using velmora_test::scalarBlock;
using velmora_test::setSym;
using velmora_test::TestRng;

using Links = std::vector<std::pair<uint64_t, uint64_t>>;
using Nodes = std::vector<uint64_t>;

EdgeIdentification fractionEntry() { return Fraction(nullptr, nullptr); }
EdgeIdentification cycleEntry(Nodes nodes) { return Cycle(nodes); }
EdgeIdentification pathEntry(Nodes nodes) { return Path(nodes); }

// ---------------------------------------------------------------------------
// floodComponent

TEST(FloodComponentTest, DepthFirstPreorderOfUnvisitedNodes) {
    // 1 - 2 - 4 and 1 - 3: depth first gives 1, 2, 4, 3 (breadth first would
    // give 1, 2, 3, 4). Node 5 is linked to 3 but already visited.
    const MissingEdgeGraph graph = graphOf(7, {{1, 2}, {1, 3}, {2, 4}, {3, 5}, {5, 6}});
    std::vector<bool> visited(7, false);
    visited[5] = true;
    Nodes component;
    velmora::floodComponent(1, visited, component, graph);
    EXPECT_EQ(component, (Nodes{1, 2, 4, 3}));
    EXPECT_EQ(visited, (std::vector<bool>{false, true, true, true, true, true, false}));

    Nodes again;
    velmora::floodComponent(2, visited, again, graph);
    EXPECT_TRUE(again.empty());
}

TEST(FloodComponentTest, LongChainDoesNotExhaustTheStack) {
    const uint64_t n = 200001;
    Links links;
    for (uint64_t v = 1; v + 1 < n; ++v) links.emplace_back(v, v + 1);
    const MissingEdgeGraph graph = graphOf(n, links);
    std::vector<bool> visited(n, false);
    Nodes component;
    velmora::floodComponent(1, visited, component, graph);
    ASSERT_EQ(component.size(), n - 1);
    for (uint64_t i = 0; i < component.size(); ++i) ASSERT_EQ(component[i], i + 1);
}

// ---------------------------------------------------------------------------
// bfsPropagate

struct PropagateCase {
    const char* name;
    Links links;
    std::vector<std::pair<uint64_t, EdgeIdentification>> preset;
    uint64_t start;
    Nodes expected;  // the Path written to start; empty: start keeps its entry
};

TEST(BfsPropagateTest, PathToNearestFirstDiscoveredSource) {
    const PropagateCase cases[] = {
        {"direct source", {{1, 2}}, {{2, fractionEntry()}}, 1, {2}},
        {"chain a - b - s, from a", {{1, 2}, {2, 3}}, {{3, fractionEntry()}}, 1, {2, 3}},
        {"chain a - b - s, from b", {{1, 2}, {2, 3}}, {{3, fractionEntry()}}, 2, {3}},
        {"a Cycle is a source", {{1, 2}, {2, 3}}, {{3, cycleEntry({3, 4})}}, 1, {2, 3}},
        {"passes through a Path", {{1, 2}, {2, 3}, {3, 4}}, {{2, pathEntry({3, 4})}, {4, fractionEntry()}}, 1,
         {2, 3, 4}},
        {"two neighbours are sources: smaller index", {{1, 2}, {1, 3}}, {{2, fractionEntry()}, {3, fractionEntry()}},
         1, {2}},
        // 1 - 2 - 5 and 1 - 3 - 4: 5 is discovered (from 2) before 4 (from 3).
        {"same distance: first discovered, not smaller",
         {{1, 2}, {1, 3}, {2, 5}, {3, 4}},
         {{4, fractionEntry()}, {5, fractionEntry()}},
         1,
         {2, 5}},
        // The nearer source wins over a smaller-numbered one further away.
        {"nearest wins", {{1, 2}, {2, 3}, {1, 5}}, {{3, fractionEntry()}, {5, cycleEntry({5})}}, 1, {5}},
        // Among shortest chains, the chain of first discoveries: 1 - 2 - 4 - 6
        // although 1 - 3 - 4 - 6 is as short.
        {"chain of first discoveries", {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 6}}, {{6, fractionEntry()}}, 1,
         {2, 4, 6}},
        {"start 0", {{1, 2}}, {{2, fractionEntry()}}, 0, {}},
        {"start holds a Path", {{1, 2}}, {{1, pathEntry({9})}, {2, fractionEntry()}}, 1, {9}},
        {"start holds a Fraction", {{1, 2}}, {{1, fractionEntry()}, {2, fractionEntry()}}, 1, {}},
    };
    for (const PropagateCase& c : cases) {
        const uint64_t n = 8;
        const MissingEdgeGraph graph = graphOf(n, c.links);
        std::vector<EdgeIdentification> entries(n);
        for (const auto& [node, entry] : c.preset) entries[node] = entry;
        const std::vector<EdgeIdentification> before = entries;
        velmora::bfsPropagate(c.start, n, graph, entries);
        for (uint64_t v = 0; v < n; ++v) {
            if (v == c.start && !c.expected.empty()) {
                EXPECT_TRUE(holds(entries[v], velmora::kPath)) << c.name;
                EXPECT_EQ(pathOf(entries[v]), c.expected) << c.name;
            } else {
                EXPECT_EQ(entries[v].has_value(), before[v].has_value()) << c.name << ", node " << v;
                if (before[v]) {
                    EXPECT_EQ(entries[v]->index(), before[v]->index()) << c.name << ", node " << v;
                }
            }
        }
    }
}

TEST(BfsPropagateTest, ComponentWithoutSourceFails) {
    // 3 holds only a Path: it is passed through, never a source.
    const MissingEdgeGraph graph = graphOf(5, {{1, 2}, {2, 3}, {3, 4}});
    std::vector<EdgeIdentification> entries(5);
    entries[3] = pathEntry({4});
    expectThrowExactly<std::logic_error>([&] { velmora::bfsPropagate(1, 5, graph, entries); },
                                         "bfsPropagate: Failure to find a path. Please report this error.");
    EXPECT_FALSE(entries[1].has_value());
}

// ---------------------------------------------------------------------------
// selfReducibility

TEST(SelfReducibilityTest, LengthOneReturnsStartWithoutLookingAtM) {
    EXPECT_EQ(velmora::selfReducibility(5, 9, 1, kPrimeLow, BlockMatrix()), (Nodes{5}));
}

TEST(SelfReducibilityTest, ChoosesLowestPositionThatCanStillCloseTheWalk) {
    const int64_t p = kPrimeMid;
    const FieldMatrix A = {{{1, 2}, {3, 4}}};
    const FieldMatrix B = {{{5, 0}, {1, 7}}};  // A * B = [[7, 14], [19, 28]], non-scalar
    {
        // Diagonal r I and t I; the pause v = 0 gives r^2 I and is skipped.
        BlockMatrix M(2, 2);
        M[0][0] = scalarBlock(3);
        M[1][1] = scalarBlock(11);
        M[0][1] = A;
        M[1][0] = B;
        EXPECT_EQ(velmora::selfReducibility(0, 2, 2, p, M), (Nodes{0, 1}));
    }
    {
        // Positions 1 and 2 both close a non-scalar walk from 0: take 1.
        BlockMatrix M(3, 3);
        for (uint64_t i = 0; i < 3; ++i) M[i][i] = scalarBlock(2 + i);
        M[0][1] = A;
        M[1][0] = B;
        M[0][2] = B;
        M[2][0] = A;
        EXPECT_EQ(velmora::selfReducibility(0, 3, 2, p, M), (Nodes{0, 1}));
        // From 2, position 0 is the only way back.
        EXPECT_EQ(velmora::selfReducibility(2, 3, 2, p, M), (Nodes{2, 0}));
    }
}

TEST(SelfReducibilityTest, InternalFaults) {
    const int64_t p = kPrimeLow;
    BlockMatrix diagonalOnly(3, 3);
    for (uint64_t i = 0; i < 3; ++i) diagonalOnly[i][i] = scalarBlock(5 + i);
    expectThrowExactly<std::logic_error>(
        [&] { velmora::selfReducibility(0, 3, 2, p, diagonalOnly); },
        "selfReducibility: Identifying cycle not found. Please report this error.");

    // The pause at 0 gives [[1, 0], [1, 1]]^2 = [[1, 0], [2, 1]], the lower
    // form, before position 1 (whose walk is non-scalar) is looked at.
    BlockMatrix lower(2, 2);
    lower[0][0] = {{{1, 0}, {1, 1}}};
    lower[1][1] = scalarBlock(1);
    lower[0][1] = {{{1, 2}, {3, 4}}};
    lower[1][0] = {{{5, 0}, {1, 7}}};
    expectThrowExactly<std::logic_error>([&] { velmora::selfReducibility(0, 2, 2, p, lower); },
                                         "selfReducibility: Unexpected result. Please report this error.");
}

TEST(SelfReducibilityTest, WalkProductIsNonScalarOnRandomComponents) {
    int walks = 0;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        const int64_t p = kPrimes[seed % 3];
        TestRng rng(seed * 131);
        const uint64_t k = rng.uniform(3, 14);
        const BlockMatrix M = velmora_test::componentMatrix(velmora_test::randomShape(rng, k, 0.25), rng, p);
        // Every start position whose diagonal block in M^L is non-scalar, for
        // the first few lengths that have one.
        BlockMatrix power = M;
        for (uint64_t L = 2; L <= std::min<uint64_t>(k, 6); ++L) {
            power = velmora::matrixMultiply(power, M, p);
            for (uint64_t start = 0; start < k; ++start) {
                if (velmora_test::isScalar(power[start][start])) continue;
                SCOPED_TRACE("seed " + std::to_string(seed) + ", L = " + std::to_string(L) + ", start " +
                             std::to_string(start));
                const Nodes walk = velmora::selfReducibility(start, k, L, p, M);
                ASSERT_EQ(walk.size(), L);
                ASSERT_EQ(walk.front(), start);
                FieldMatrix product = kIdentityBlock;
                for (uint64_t j = 0; j < L; ++j) {
                    const FieldMatrix& step = M[walk[j]][walk[(j + 1) % L]];
                    ASSERT_NE(step, kZeroBlock) << "step " << j << " uses no link";
                    product = velmora::matrixMultiply(product, step, p);
                }
                EXPECT_FALSE(velmora_test::isScalar(product));
                ++walks;
            }
        }
    }
    EXPECT_GT(walks, 20);
}

// ---------------------------------------------------------------------------
// FASTP, getA, getB

TEST(FastpTest, TextForm) {
    std::ostringstream out;
    out << FASTP(5, 1, 2, 7, 0);
    EXPECT_EQ(out.str(), "(5 + 1 sqrt(7))/(2 + 0 sqrt(7))");
    std::ostringstream negative;
    negative << FASTP(-3, 0, 1, 4, -1);
    EXPECT_EQ(negative.str(), "(-3 + 0 sqrt(4))/(1 + -1 sqrt(4))");
}

TEST(GetABTest, ZeroValuesLeaveTheConstantTerm) {
    const int64_t p = kPrimeHigh;
    const FASTP zero(0, 0, 1, 4, 0);
    EXPECT_EQ(velmora::getA(zero, zero, p, 11, 12, 13, p - 14), p - 14);
    EXPECT_EQ(velmora::getB(zero, zero, p, 11, 12, 13, p - 14), 0);
}

TEST(GetABTest, AgreeWithTheEquationAtBothSquareRoots) {
    // With S = r^2, A + B√S is the missing-edge equation times both
    // denominators, evaluated at √S = r and at √S = -r; the two values fix A
    // and B.
    for (int64_t p : kPrimes) {
        TestRng rng(static_cast<uint64_t>(p) + 99);
        using velmora::addMod;
        using velmora::multiply;
        using velmora::subMod;
        for (int trial = 0; trial < 100; ++trial) {
            const int64_t r = rng.nonzero(p);
            const int64_t S = multiply(r, r, p);
            const FASTP x(rng.residue(p), rng.residue(p), rng.residue(p), S, rng.residue(p));
            const FASTP y(rng.residue(p), rng.residue(p), rng.residue(p), S, rng.residue(p));
            const int64_t e1 = rng.nearTop(p), e2 = rng.residue(p), e3 = rng.residue(p), e4 = rng.nearTop(p);
            const int64_t A = velmora::getA(x, y, p, e1, e2, e3, e4);
            const int64_t B = velmora::getB(x, y, p, e1, e2, e3, e4);
            ASSERT_TRUE(A >= 0 && A < p && B >= 0 && B < p);
            for (int64_t root : {r, p - r}) {
                auto at = [&](int64_t u, int64_t v) { return addMod(u, multiply(v, root, p), p); };
                const int64_t N1 = at(x.getP(), x.getQ()), D1 = at(x.getR(), x.getT());
                const int64_t N2 = at(y.getP(), y.getQ()), D2 = at(y.getR(), y.getT());
                // e4 - λu e3 - λv e2 + λu λv e1, times D1 D2.
                int64_t expected = multiply(e1, multiply(N1, N2, p), p);
                expected = subMod(expected, multiply(e3, multiply(N1, D2, p), p), p);
                expected = subMod(expected, multiply(e2, multiply(D1, N2, p), p), p);
                expected = addMod(expected, multiply(e4, multiply(D1, D2, p), p), p);
                ASSERT_EQ(at(A, B), expected) << "trial " << trial;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// checkSolutions on a hand-made component.
//
// Nodes 4, 5, 6 with parents 1, 2, 3 form the triangle of links 4 - 5 - 6;
// node 4 holds the Cycle. With a = 1, b = 2, c = 2 and d = 4 the value of 4
// is (0 + 1√4) / (2 + 0√4). Carrying it to y = 5 or 6 gives
//     (-2 σ[y][4], σ[y][1], -2 σ[par(y)][4], 4, σ[par(y)][1]),
// and the base table below makes both (0 + 1√4) / (2 + 0√4). For the link
// 5 - 6, which carried nothing, A = 4 (σ[2][3] + σ[5][6]) and
// B = -2 (σ[5][3] + σ[2][6]). Every entry used is distinct, so each row of the
// table below sets exactly the quantity it names.
struct CheckFixture {
    static constexpr uint64_t n = 7;
    int64_t p;
    std::vector<uint64_t> parents{0, 0, 0, 1, 2, 3};
    MissingEdgeGraph graph = graphOf(n, {{4, 5}, {4, 6}, {5, 6}});
    Nodes component{4, 5, 6};
    velmora::SigmaTable sigma = velmora_test::zeroSigma(n);
    std::vector<EdgeIdentification> entries = std::vector<EdgeIdentification>(n);

    explicit CheckFixture(int64_t prime) : p(prime) {
        for (uint64_t y : {5, 6}) {
            setSym(sigma, y, 1, 1);                 // Q = 1
            setSym(sigma, parents[y - 1], 4, p - 1);  // R = 2
        }
        entries[4] = cycleEntry({4, 5, 6});
    }
    int64_t half() const { return (p + 1) / 2; }
    // A = 2 needs σ[2][3] = 1/2; B = b needs σ[5][3] = -b/2.
    void setLink(int64_t A2, int64_t b) {
        setSym(sigma, 2, 3, A2 ? half() : 0);
        setSym(sigma, 5, 3, velmora::multiply((p - b) % p, half(), p));
    }
    void check() { velmora::checkSolutions(1, 2, 2, 4, p, 4, n, component, graph, parents, sigma, entries); }
};

struct CheckCase {
    const char* name;
    void (*setup)(CheckFixture&);
    int32_t code;
    std::pair<uint64_t, uint64_t> reasons;
    std::string error;
};

TEST(CheckSolutionsTest, DecidesByCarriedDenominatorsAndLinkEquations) {
    const std::string noSolution = "checkSolutions: No solution exists. Please report this error.";
    const std::string notEqual = "checkSolutions: FASTPs are not equal. Please report this error.";
    const CheckCase cases[] = {
        {"every equation holds for both roots", [](CheckFixture&) {}, 0, {}, ""},
        {"A = 2, B = 1: one option", [](CheckFixture& f) { f.setLink(1, 1); }, 3, {5, 6}, ""},
        {"A = 2, B = 0", [](CheckFixture& f) { f.setLink(1, 0); }, 0, {}, noSolution},
        {"A = 0, B = 1", [](CheckFixture& f) { f.setLink(0, 1); }, 0, {}, noSolution},
        {"A = 2, B = 3", [](CheckFixture& f) { f.setLink(1, 3); }, 0, {}, notEqual},
        // T = 1 for node 6: denominator 2 + √4 vanishes for √4 = p - 2. The
        // link 5 - 6 would fail, but it is never examined.
        {"carried R = 2, T = 1",
         [](CheckFixture& f) {
             setSym(f.sigma, 3, 1, 1);
             f.setLink(1, 3);
         },
         1,
         {3, 6},
         ""},
        {"carried R = 0, T = 1 is carried on",
         [](CheckFixture& f) {
             setSym(f.sigma, 3, 4, 0);
             setSym(f.sigma, 3, 1, 1);
         },
         0,
         {},
         ""},
        {"carried R = 0, T = 0", [](CheckFixture& f) { setSym(f.sigma, 3, 4, 0); }, 0, {},
         "checkSolutions: Divisor of FASTP is 0. Please report this error."},
    };
    for (const CheckCase& c : cases) {
        for (int64_t p : {kPrimeLow, kPrimeHigh}) {
            SCOPED_TRACE(std::string(c.name) + ", p = " + std::to_string(p));
            CheckFixture f(p);
            c.setup(f);
            if (c.error.empty()) {
                f.check();
            } else {
                expectThrowExactly<std::logic_error>([&] { f.check(); }, c.error);
            }
            const Cycle& cycle = cycleOf(f.entries[4]);
            EXPECT_EQ(cycle.getIdentifiability(), c.code);
            if (c.code == 1 || c.code == 3) {
                EXPECT_EQ(cycle.getReasonI(), c.reasons.first);
                EXPECT_EQ(cycle.getReasonJ(), c.reasons.second);
            }
            for (uint64_t v : {0, 1, 2, 3, 5, 6}) EXPECT_FALSE(f.entries[v].has_value());
        }
    }
}

// ---------------------------------------------------------------------------
// Completion steps: a chosen cycle product Q, reached with positions 0 and 1
// whose blocks are [0][1] = Q and [1][0] = I (position 2 apart), on the
// CheckFixture component, which is tuned so that checkSolutions with
// (1, 2, 2, 4) finds one option at the link 5 - 6.

TEST(CompleteIdentifyingCycleTest, ClassifiesTheCycleProduct) {
    struct Case {
        const char* name;
        FieldMatrix Q;
        int32_t code;
        std::pair<uint64_t, uint64_t> reasons;
    };
    for (int64_t p : {kPrimeLow, kPrimeHigh}) {
        const Case cases[] = {
            {"a = 0", {{{1, 0}, {5, 2}}}, 1, {1, 4}},
            {"zero discriminant", {{{3, 1}, {p - 1, 1}}}, 2, {}},
            {"solution check with (1, 2, 2, 4)", {{{2, 1}, {1, 2}}}, 3, {5, 6}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", p = " + std::to_string(p));
            CheckFixture f(p);
            f.entries[4].reset();
            f.setLink(1, 1);
            BlockMatrix M(3, 3);
            M[0][0] = scalarBlock(3);
            M[1][1] = scalarBlock(5);
            M[2][2] = scalarBlock(7);
            M[0][1] = c.Q;
            M[1][0] = kIdentityBlock;
            RecordingObserver observer;
            velmora::completeIdentifyingCycle(CycleStart{2, 0}, f.n, p, f.component, M, f.graph, f.parents,
                                              f.sigma, f.entries, &observer);
            ASSERT_EQ(observer.components.size(), 1U);
            EXPECT_EQ(observer.components[0].walk, (Nodes{0, 1}));
            EXPECT_EQ(observer.components[0].Q, c.Q);

            ASSERT_TRUE(holds(f.entries[4], velmora::kCycle));
            const Cycle& cycle = cycleOf(f.entries[4]);
            EXPECT_EQ(cycle.getNodes(), (Nodes{4, 5}));
            EXPECT_EQ(cycle.getIdentifiability(), c.code);
            if (c.code == 1 || c.code == 3) {
                EXPECT_EQ(cycle.getReasonI(), c.reasons.first);
                EXPECT_EQ(cycle.getReasonJ(), c.reasons.second);
            }
            EXPECT_EQ(pathOf(f.entries[5]), (Nodes{4}));
            EXPECT_EQ(pathOf(f.entries[6]), (Nodes{4}));
        }
    }
}

// ---------------------------------------------------------------------------
// identifyComponent on hand-built models: the covariance table is random but
// symmetric, as a real one is, so that a link's block times the block back is
// scalar and only cycles of links can identify.

struct ComponentRun {
    std::vector<EdgeIdentification> entries;
    RecordingObserver observer;
    uint64_t draws = 0;
};

ComponentRun runComponent(uint64_t n, const Links& links, uint64_t start, uint64_t seed,
                          std::vector<std::pair<uint64_t, EdgeIdentification>> preset = {}) {
    const int64_t p = kPrimeMid;
    TestRng rng(seed);
    std::vector<uint64_t> parents(n - 1);
    for (uint64_t k = 1; k < n; ++k) parents[k - 1] = rng.uniform(0, k - 1);
    const velmora::SigmaTable sigma = velmora_test::randomSymmetricSigma(n, rng, p);
    const MissingEdgeGraph graph = graphOf(n, links);
    auto tool = std::make_shared<velmora::RandomTool>(seed, p, nullptr);
    ComponentRun run;
    run.entries.resize(n);
    for (auto& [node, entry] : preset) run.entries[node] = entry;
    std::vector<bool> visited(n, false);
    velmora::identifyComponent(start, n, visited, tool, graph, parents, sigma, run.entries, &run.observer);
    run.draws = tool->getDrawCount();
    return run;
}

TEST(IdentifyComponentTest, TreeOfLinksHasNoIdentifyingCycle) {
    // 2 - 1 - 3 - 4 and an isolated node 5: every closed walk on a tree of
    // links retraces itself, so every power has scalar diagonal blocks.
    for (uint64_t seed : {1, 2, 3}) {
        const ComponentRun run = runComponent(7, {{1, 2}, {1, 3}, {3, 4}, {5, 6}}, 1, seed);
        for (const EdgeIdentification& e : run.entries) EXPECT_FALSE(e.has_value());
        ASSERT_EQ(run.observer.components.size(), 1U);
        const auto& c = run.observer.components[0];
        EXPECT_EQ(c.nodes, (Nodes{1, 2, 3, 4}));
        EXPECT_EQ(c.action, ComponentAction::kCycleSearch);
        // deg + 1 draws per node: 3 + 2 + 3 + 2.
        EXPECT_EQ(c.firstDraw, 0U);
        EXPECT_EQ(c.drawCount, 10U);
        EXPECT_EQ(run.draws, 10U);
        EXPECT_FALSE(c.cycleFound);
    }
    const ComponentRun single = runComponent(4, {}, 2, 9);
    EXPECT_EQ(single.draws, 1U);
    for (const EdgeIdentification& e : single.entries) EXPECT_FALSE(e.has_value());
}

TEST(IdentifyComponentTest, TriangleStaysTwoIdentifiable) {
    // Both roots of the triangle's quadratic satisfy the link that the
    // solution check examines: it is the cycle's own equation.
    for (uint64_t seed : {4, 5, 6}) {
        const ComponentRun run = runComponent(6, {{2, 3}, {2, 5}, {3, 5}}, 2, seed);
        ASSERT_TRUE(holds(run.entries[2], velmora::kCycle));
        const Cycle& cycle = cycleOf(run.entries[2]);
        EXPECT_EQ(cycle.getNodes(), (Nodes{2, 3, 5}));
        EXPECT_TRUE(cycle.isTwoIdentifiable());
        EXPECT_EQ(pathOf(run.entries[3]), (Nodes{2}));
        EXPECT_EQ(pathOf(run.entries[5]), (Nodes{2}));
        for (uint64_t v : {0, 1, 4}) EXPECT_FALSE(run.entries[v].has_value());
        ASSERT_EQ(run.observer.components.size(), 1U);
        const auto& c = run.observer.components[0];
        EXPECT_TRUE(c.cycleFound);
        EXPECT_EQ(c.length, 3U);
        EXPECT_EQ(c.startPosition, 0U);
        EXPECT_EQ(run.draws, 9U);
    }
}

TEST(IdentifyComponentTest, IdentifiedNodeGivesEveryOtherNodeAPath) {
    // 1 - 2 - 3 - 4 with a root Fraction on 3: no matrix, no draws.
    const ComponentRun run = runComponent(6, {{1, 2}, {2, 3}, {3, 4}}, 1, 7, {{3, fractionEntry()}});
    EXPECT_EQ(run.draws, 0U);
    ASSERT_EQ(run.observer.components.size(), 1U);
    EXPECT_EQ(run.observer.components[0].action, ComponentAction::kPath);
    EXPECT_EQ(run.observer.components[0].drawCount, 0U);
    EXPECT_EQ(pathOf(run.entries[1]), (Nodes{2, 3}));
    EXPECT_EQ(pathOf(run.entries[2]), (Nodes{3}));
    EXPECT_TRUE(holds(run.entries[3], velmora::kFraction));
    EXPECT_EQ(pathOf(run.entries[4]), (Nodes{3}));
    EXPECT_FALSE(run.entries[5].has_value());
}

TEST(IdentifyComponentTest, FasterSearchFromFiftyNodes) {
    // Chains of 49 and 50 linked nodes (no cycle): the search changes at 50.
    for (uint64_t k : {49, 50}) {
        Links chain;
        for (uint64_t v = 1; v < k; ++v) chain.emplace_back(v, v + 1);
        const ComponentRun run = runComponent(k + 1, chain, 1, k);
        ASSERT_EQ(run.observer.components.size(), 1U);
        const auto& c = run.observer.components[0];
        EXPECT_EQ(c.nodes.size(), k);
        EXPECT_EQ(c.action, k == 49 ? ComponentAction::kCycleSearch : ComponentAction::kFasterSearch);
        EXPECT_EQ(c.drawCount, 3 * k - 2);
        // The faster search gives up after M^k; the other examines no single power.
        EXPECT_EQ(c.exponents, k == 49 ? Nodes{} : Nodes{50});
        for (const EdgeIdentification& e : run.entries) EXPECT_FALSE(e.has_value());
    }
}

// ---------------------------------------------------------------------------
// The two searches.

TEST(CycleSearchTest, BisectionOnFiftyPositionsWithAShortestCycleOfThree) {
    // A triangle among positions 7, 19 and 42; every other position isolated.
    for (uint64_t seed : {1, 2}) {
        const int64_t p = kPrimes[seed];
        TestRng rng(seed);
        ComponentShape shape;
        shape.k = 50;
        shape.triangle(7, 19, 42);
        const BlockMatrix M = velmora_test::componentMatrix(shape, rng, p);
        RecordingObserver observer;
        const std::optional<CycleStart> faster = velmora::findCycleStartFaster(M, p, &observer);
        EXPECT_EQ(observer.exponents, (Nodes{50, 26, 14, 8, 5, 3, 2, 3}));
        ASSERT_TRUE(faster.has_value());
        EXPECT_EQ(faster->length, 3U);
        EXPECT_EQ(faster->position, 7U);
        const std::optional<CycleStart> plain = velmora::findCycleStart(M, p);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->length, 3U);
        EXPECT_EQ(plain->position, 7U);
    }
}

TEST(CycleSearchTest, OneAndTwoPositions) {
    const int64_t p = kPrimeLow;
    TestRng rng(3);
    struct Case {
        const char* name;
        BlockMatrix M;
        Nodes exponents;
        std::optional<uint64_t> length;  // of both searches
    };
    BlockMatrix one(1, 1);
    one[0][0] = scalarBlock(9);
    ComponentShape paired;
    paired.k = 2;
    paired.pairedLinks.emplace_back(0, 1);
    ComponentShape generic;
    generic.k = 2;
    generic.genericLinks.emplace_back(0, 1);
    const Case cases[] = {
        {"one position", one, {1}, std::nullopt},
        {"two positions, one real link", velmora_test::componentMatrix(paired, rng, p), {2}, std::nullopt},
        {"two positions, non-scalar two-step walk", velmora_test::componentMatrix(generic, rng, p), {2, 2}, 2},
    };
    for (const Case& c : cases) {
        RecordingObserver observer;
        const std::optional<CycleStart> faster = velmora::findCycleStartFaster(c.M, p, &observer);
        const std::optional<CycleStart> plain = velmora::findCycleStart(c.M, p);
        EXPECT_EQ(observer.exponents, c.exponents) << c.name;
        EXPECT_EQ(faster.has_value(), c.length.has_value()) << c.name;
        EXPECT_EQ(plain.has_value(), c.length.has_value()) << c.name;
        if (c.length && faster && plain) {
            EXPECT_EQ(faster->length, *c.length) << c.name;
            EXPECT_EQ(plain->length, *c.length) << c.name;
            EXPECT_EQ(faster->position, 0U) << c.name;
            EXPECT_EQ(plain->position, 0U) << c.name;
        }
    }
}

TEST(CycleSearchTest, FailuresNameTheirSearch) {
    const int64_t p = kPrimeHigh;
    TestRng rng(8);
    // A lower-form pair at positions 0 and 1: M^2 has [[x, 0], [c, x]] at 0.
    ComponentShape lower;
    lower.k = 4;
    lower.lowerLinks.emplace_back(0, 1);
    lower.triangle(1, 2, 3);
    const BlockMatrix M = velmora_test::componentMatrix(lower, rng, p);
    expectThrowExactly<std::logic_error>([&] { velmora::findCycleStart(M, p); },
                                         "findIdentifyingCycle: No solution. Please report this error.");
    expectThrowExactly<std::logic_error>([&] { velmora::findCycleStartFaster(M, p); },
                                         "hasNonIdentityEntry: No solution. Please report this error.");

    // A single non-scalar position whose square is scalar: M^1 passes the
    // existence test, the length found is 2, and M^2 has nothing.
    BlockMatrix swap(1, 1);
    swap[0][0] = {{{0, 1}, {1, 0}}};
    expectThrowExactly<std::logic_error>([&] { velmora::findCycleStartFaster(swap, p); },
                                         "findIdentifyingCycleFaster: No solution. Please report this error.");
}

TEST(CycleSearchTest, BothSearchesAgreeOnRandomComponents) {
    int found = 0, none = 0, longer = 0;
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        const int64_t p = kPrimes[seed % 3];
        TestRng rng(seed * 1000003);
        const uint64_t k = rng.uniform(2, 40);
        // From trees (no cycle) through sparse rings to dense link sets.
        const double density = seed % 4 == 0 ? 0.0 : (seed % 4 == 1 ? 1.2 / k : rng.uniform(1, 40) / 100.0);
        const BlockMatrix M = velmora_test::componentMatrix(velmora_test::randomShape(rng, k, density), rng, p);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", k = " + std::to_string(k));
        const std::optional<CycleStart> plain = velmora::findCycleStart(M, p);
        const std::optional<CycleStart> faster = velmora::findCycleStartFaster(M, p);
        ASSERT_EQ(plain.has_value(), faster.has_value());
        if (plain) {
            EXPECT_EQ(plain->length, faster->length);
            EXPECT_EQ(plain->position, faster->position);
            ++found;
            longer += plain->length > 3;
        } else {
            ++none;
        }
    }
    EXPECT_GT(found, 0);
    EXPECT_GT(none, 0);
    EXPECT_GT(longer, 0);
}

}  // namespace
