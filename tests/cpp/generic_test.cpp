// The generic test: hand models with known answers, the draw order and
// reproducibility, refused graphs and singular points, agreement with the
// full Jacobian formed and eliminated directly on random mixed graphs, and
// agreement with the tree algorithm's answers on the golden fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "field.h"
#include "generic.h"
#include "golden.h"
#include "test_support.h"
#include "reference_field.h"

namespace {

using velmora::GenericParameter;
using velmora::GenericResult;
using velmora::MixedGraph;
using velmora::ParameterType;
using velmora_test::expectThrowExactly;
using velmora_test::kPrimeLow;
using velmora_test::kPrimeMid;

using Edges = std::vector<std::pair<uint64_t, uint64_t>>;

// Flags keep the result's order: edges in input order, then bidirected pairs, then variances by
// node. Tests compare whole vectors by position, so any reordering of the parameters shows up as a
// mismatch.
std::vector<bool> identifiedFlags(const GenericResult& r) {
    std::vector<bool> flags;
    for (const GenericParameter& q : r.parameters) flags.push_back(q.identified);
    return flags;
}

// ---------------------------------------------------------------------------
// Hand models.

struct HandCase {
    const char* name;
    // Initialised in the order n, directed, bidirected, with nodes counted from 0.
    MixedGraph graph;
    // Per parameter in result order: λ by edge, ω by pair, variances by node.
    std::vector<bool> identified;
    // Parameters minus rank, so 0 exactly when every parameter is identified.
    uint64_t freeDirections;
};

// The expected flags can be worked out by counting. For X -> Y with X <-> Y there are four
// parameters (λ, ω and two variances) but Σ on two nodes has only three distinct entries, so at
// least one direction is free. Only the variance of X, which equals σ_XX, stays fixed, giving
// false, false, true, false.
TEST(GenericHand, KnownAnswers) {
    // Z = 0, X = 1, Y = 2 | T = 0, M = 1, Y = 2 | Z1 = 0, Z2 = 1, X = 2, Y = 3.
    const std::vector<HandCase> cases = {
        {"instrument Z -> X -> Y, X <-> Y", {3, {{0, 1}, {1, 2}}, {{1, 2}}}, {true, true, true, true, true, true}, 0},
        {"X -> Y, X <-> Y", {2, {{0, 1}}, {{0, 1}}}, {false, false, true, false}, 1},
        {"mediation T -> M -> Y, T -> Y", {3, {{0, 1}, {1, 2}, {0, 2}}, {}}, {true, true, true, true, true, true}, 0},
        // λ_TY moves ω_TY by -σ_TT and the variance of Y by -2 ω_TY.
        {"mediation with T <-> Y",
         {3, {{0, 1}, {1, 2}, {0, 2}}, {{0, 2}}},
         {true, true, false, false, true, true, false},
         1},
        {"feedback X <-> Y with two instruments",
         {4, {{0, 2}, {1, 3}, {2, 3}, {3, 2}}, {{2, 3}}},
         {true, true, true, true, true, true, true, true, true},
         0},
        {"single node", {1, {}, {}}, {true}, 0},
        {"two nodes, no edge", {2, {}, {}}, {true, true}, 0},
        // Nothing is missing: Ω = Σ for every Λ.
        {"X -> Y -> Z with every bidirected pair",
         {3, {{0, 1}, {1, 2}}, {{0, 1}, {0, 2}, {1, 2}}},
         {false, false, false, false, false, true, false, false},
         2},
    };
    for (const HandCase& c : cases) {
        // The answer belongs to the graph and not to the random point, so several seeds must give
        // the same flags.
        for (uint64_t seed : {1ULL, 2ULL, 3ULL}) {
            // No primality test is needed when the prime is supplied, hence the null pointer.
            const GenericResult r = velmora::genericIdentify(c.graph, seed, kPrimeLow, nullptr);
            EXPECT_EQ(identifiedFlags(r), c.identified) << c.name << ", seed " << seed;
            EXPECT_EQ(r.freeDirections, c.freeDirections) << c.name;
            EXPECT_EQ(r.parameterCount, c.identified.size()) << c.name;
            // For mediation with T <-> Y this reads 6 + 1 = 7: three edges, one pair and three
            // variances against the six distinct entries of a 3 by 3 Σ.
            EXPECT_EQ(r.rank + r.freeDirections, r.parameterCount) << c.name;
            EXPECT_EQ(r.modelIdentified, c.freeDirections == 0) << c.name;
        }
    }
}

// The edges are deliberately unsorted and the pair is written as {2, 1}, so the test fails if the
// result sorts the parameters or normalises the ends of a bidirected pair.
TEST(GenericHand, ParametersComeInDrawOrderWithTheirNodes) {
    const MixedGraph g{3, {{2, 0}, {0, 1}}, {{2, 1}}};
    const GenericResult r = velmora::genericIdentify(g, 5, kPrimeLow, nullptr);
    // Must be a fatal check, because the loop below indexes the parameters: two edges, one pair
    // and three variances make 6.
    ASSERT_EQ(r.parameters.size(), 6u);
    const std::vector<std::pair<ParameterType, std::pair<uint64_t, uint64_t>>> want = {
        {ParameterType::kDirected, {2, 0}},   {ParameterType::kDirected, {0, 1}}, {ParameterType::kBidirected, {2, 1}},
        {ParameterType::kVariance, {0, 0}},   {ParameterType::kVariance, {1, 1}}, {ParameterType::kVariance, {2, 2}}};
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(r.parameters[k].type, want[k].first) << k;
        EXPECT_EQ(r.parameters[k].from, want[k].second.first) << k;
        EXPECT_EQ(r.parameters[k].to, want[k].second.second) << k;
    }
}

// ---------------------------------------------------------------------------
// Draws, reproducibility, failures.

TEST(GenericRun, DrawsThePointThenTheProjectionsFromTheRunsStream) {
    const MixedGraph g{4, {{0, 2}, {1, 3}, {2, 3}, {3, 2}}, {{2, 3}, {0, 1}}};
    velmora::RandomTool tool(77, kPrimeMid, nullptr);
    const velmora::GenericPoint point = velmora::drawPoint(g, tool);
    // The point takes 4 λ, 2 ω and 4 variances, which is 10 draws. They are replayed independently
    // from the same seed and prime, and the slices below (0 to 3, 4 to 5, 6 to 9) pin down the
    // order in which drawPoint consumes them.
    const std::vector<int64_t> stream = velmora_test::replayDraws(77, kPrimeMid, 10);
    EXPECT_EQ(point.lambda, std::vector<int64_t>(stream.begin(), stream.begin() + 4));
    EXPECT_EQ(point.omega, std::vector<int64_t>(stream.begin() + 4, stream.begin() + 6));
    EXPECT_EQ(point.variance, std::vector<int64_t>(stream.begin() + 6, stream.begin() + 10));
    // Read after drawPoint, so that the difference below counts only what decideAt draws itself.
    const uint64_t before = tool.getDrawCount();
    const GenericResult atPoint = velmora::decideAt(g, point, tool);
    EXPECT_EQ(velmora::compressedRows(g), 6u);
    // Each of the 6 compressed rows costs 4 draws on this graph, 24 in all. A change in how many
    // numbers are drawn shifts everything that follows in the stream and breaks the replay of a
    // seed.
    EXPECT_EQ(tool.getDrawCount() - before, 6u * 4u);
    // genericIdentify is exactly this sequence.
    const GenericResult whole = velmora::genericIdentify(g, 77, kPrimeMid, nullptr);
    EXPECT_EQ(identifiedFlags(whole), identifiedFlags(atPoint));
    EXPECT_EQ(whole.rank, atPoint.rank);
    EXPECT_EQ(whole.seed, 77u);
    EXPECT_EQ(whole.prime, kPrimeMid);
    // Without directed edges Σ equals Ω, so there is no λ to eliminate and no row to draw.
    EXPECT_EQ(velmora::compressedRows(MixedGraph{3, {}, {{0, 1}}}), 0u);
}

TEST(GenericRun, SeedAndPrimeRepeatARunAndASearchedPrimeIsTheGivenOne) {
    const MixedGraph g{5, {{0, 1}, {1, 2}, {2, 3}, {3, 1}, {0, 4}}, {{1, 4}, {2, 4}}};
    // With no prime given, one is searched for using the supplied primality test, and the result
    // reports which one was used. The graph contains the cycle 1 -> 2 -> 3 -> 1, so the run also
    // covers feedback.
    const GenericResult searched = velmora::genericIdentify(g, 123, std::nullopt, &velmora_test::millerRabin);
    EXPECT_TRUE(velmora_test::millerRabin(searched.prime));
    EXPECT_EQ(searched.seed, 123u);
    // Feeding back the reported seed and prime needs no primality test and must repeat the
    // searched run's findings.
    const GenericResult given = velmora::genericIdentify(g, searched.seed, searched.prime, nullptr);
    EXPECT_EQ(identifiedFlags(given), identifiedFlags(searched));
    EXPECT_EQ(given.rank, searched.rank);
    EXPECT_EQ(given.prime, searched.prime);
    // Without a seed the run picks its own and reports it in the result, which is what makes the
    // second call repeatable.
    const GenericResult fresh = velmora::genericIdentify(g, std::nullopt, kPrimeLow, nullptr);
    const GenericResult again = velmora::genericIdentify(g, fresh.seed, kPrimeLow, nullptr);
    EXPECT_EQ(identifiedFlags(again), identifiedFlags(fresh));
}

// The messages count rows and nodes from 1 although the graphs count nodes from 0. With n = 2, the
// edge {0, 2} therefore names node 3 in the message's numbering. Bidirected pairs have no
// direction, so {1, 0} repeats {0, 1}, and UINT64_MAX checks that the range test does not wrap
// round when shifting by one.
TEST(GenericRun, RefusesInvalidGraphsAndPrimes) {
    const std::vector<std::pair<MixedGraph, std::string>> cases = {
        {{0, {}, {}}, "n should be at least 1"},
        {{2, {{0, 2}}, {}}, "row 1 of directed names a node outside 1..n"},
        {{3, {{0, 1}, {1, 1}}, {}}, "row 2 of directed joins a node to itself"},
        {{3, {{0, 1}, {1, 2}, {0, 1}}, {}}, "row 3 of directed repeats row 1"},
        {{3, {}, {{0, 1}, {1, 2}, {1, 0}}}, "row 3 of bidirected repeats row 1"},
        {{3, {}, {{2, 2}}}, "row 1 of bidirected joins a node to itself"},
        {{3, {}, {{UINT64_MAX, 1}}}, "row 1 of bidirected names a node outside 1..n"},
    };
    for (const auto& c : cases) {
        expectThrowExactly<std::invalid_argument>([&] { velmora::genericIdentify(c.first, 1, kPrimeLow, nullptr); },
                                                  c.second);
    }
    // Opposite directed edges are a feedback loop, not a repetition.
    EXPECT_NO_THROW(velmora::checkMixedGraph(MixedGraph{2, {{0, 1}, {1, 0}}, {}}));
    const MixedGraph g{2, {{0, 1}}, {}};
    // The values lie just below the range, at its excluded upper end, and below zero.
    for (int64_t p : {velmora_test::kTwo58 - 1, velmora_test::kTwo59, int64_t(-1)}) {
        expectThrowExactly<std::invalid_argument>([&] { velmora::genericIdentify(g, 1, p, nullptr); },
                                                  "The prime should be between 2^58 and 2^59");
    }
    // A null primality test is accepted only together with a given prime.
    expectThrowExactly<std::invalid_argument>([&] { velmora::genericIdentify(g, 1, std::nullopt, nullptr); },
                                              "No prime supplied and no primality-testing function provided");
}

TEST(GenericRun, ASingularPointFailsWithItsReason) {
    // X -> Y -> X with λ_XY λ_YX = 1: I - Λ is singular; inside a larger
    // graph the cycle is one component among others.
    const int64_t p = kPrimeLow;
    // p is odd, so (p + 1) / 2 is a whole number, and twice it is p + 1, which is 1 modulo p.
    const int64_t half = (p + 1) / 2;  // the inverse of 2
    const std::string message =
        "I - Lambda is singular at the random point of this run (the lambda values along a directed cycle "
        "multiply out to 1, an unlucky draw): run again with another seed";
    const MixedGraph g{4, {{0, 1}, {1, 2}, {2, 1}, {2, 3}}, {{1, 2}}};
    // The λ values follow the order of the directed edges: 2 on 1 -> 2 and its inverse on 2 -> 1.
    // The determinant of I - Λ is 1 - 2 * half = 0. The values 5 and 7 sit on edges outside the
    // cycle and do not affect it.
    velmora::GenericPoint point{{5, 2, half, 7}, {3}, {1, 1, 1, 1}};
    velmora::RandomTool tool(1, p, nullptr);
    expectThrowExactly<std::runtime_error>([&] { velmora::decideAt(g, point, tool); }, message);
    // Now the product along the cycle is 2 * (half + 1) = p + 3, or 3 modulo p, and the
    // determinant is 1 - 3 = -2. It is no longer zero, so the same graph goes through.
    point.lambda[2] = half + 1;
    EXPECT_NO_THROW(velmora::decideAt(g, point, tool));
}

// ---------------------------------------------------------------------------
// The full Jacobian, formed and eliminated directly.

using velmora_test::Field;
using velmora_test::inverse;
using velmora_test::Matrix;
using velmora_test::times;
using velmora_test::transpose;
using velmora_test::zeros;

// Rank by plain Gaussian elimination.
std::size_t rankOf(const Field& f, Matrix m) {
    // Doubles as the index of the row that receives the next pivot, so rows above it already hold
    // one.
    std::size_t rank = 0;
    // Ends when either columns or rows run out; an empty matrix has rank 0.
    for (std::size_t c = 0; c < (m.empty() ? 0 : m[0].size()) && rank < m.size(); ++c) {
        std::size_t piv = rank;
        while (piv < m.size() && m[piv][c] == 0) ++piv;
        // A column with no pivot left adds nothing to the rank, so the next column is tried with
        // the same pivot row.
        if (piv == m.size()) continue;
        std::swap(m[piv], m[rank]);
        const int64_t inv = f.inv(m[rank][c]);
        // Clears the column above the pivot as well as below it.
        for (std::size_t r = 0; r < m.size(); ++r) {
            if (r == rank || m[r][c] == 0) continue;
            // Taken before the inner loop, which overwrites m[r][c]. With pivot 2 and entry 6 the
            // factor is 3, and 6 - 3 * 2 leaves 0.
            const int64_t factor = f.mul(m[r][c], inv);
            for (std::size_t k = 0; k < m[0].size(); ++k) m[r][k] = f.sub(m[r][k], f.mul(factor, m[rank][k]));
        }
        ++rank;
    }
    return rank;
}

// The rank of the Jacobian of (Λ, Ω) -> Σ at the point and, per parameter,
// whether its unit vector lies in the Jacobian's row space. Columns by
// matrix calculus: with A = I - Λ, B = A^-1 and dB = B dΛ B,
// dΣ = dBᵀ Ω B + Bᵀ dΩ B + Bᵀ Ω dB; rows are the entries (x, y), x <= y.
std::pair<std::size_t, std::vector<bool>> directJacobian(const MixedGraph& g, const velmora::GenericPoint& pt,
                                                         int64_t p) {
    const Field f{p};
    const std::size_t n = g.n;
    Matrix a = zeros(n, n);  // I - Λ
    for (std::size_t i = 0; i < n; ++i) a[i][i] = 1;
    // Subtracting from 0 in the field gives -λ as a residue, where a plain minus would give a
    // negative number.
    for (std::size_t e = 0; e < g.directed.size(); ++e)
        a[g.directed[e].first][g.directed[e].second] = f.sub(0, pt.lambda[e]);
    // Requires I - Λ to be invertible. The caller has already run genericIdentify with the same
    // seed and prime, which throws at a singular point before this is reached.
    const Matrix b = *inverse(f, a);
    Matrix omega = zeros(n, n);
    for (std::size_t k = 0; k < n; ++k) omega[k][k] = pt.variance[k];
    // Ω is symmetric, so each pair fills both of its entries.
    for (std::size_t q = 0; q < g.bidirected.size(); ++q) {
        omega[g.bidirected[q].first][g.bidirected[q].second] = pt.omega[q];
        omega[g.bidirected[q].second][g.bidirected[q].first] = pt.omega[q];
    }
    const Matrix bt = transpose(b);
    std::vector<Matrix> columns;
    for (const auto& e : g.directed) {
        Matrix dl = zeros(n, n);
        // The unit change of this one λ. Everything computed from it below is the derivative of Σ
        // with respect to that parameter.
        dl[e.first][e.second] = 1;
        // The sign is positive because A = I - Λ gives dA = -dΛ, and dB = -B dA B.
        const Matrix db = times(f, times(f, b, dl), b);
        const Matrix left = times(f, times(f, transpose(db), omega), b);
        const Matrix right = times(f, times(f, bt, omega), db);
        Matrix d = zeros(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) d[i][j] = f.add(left[i][j], right[i][j]);
        columns.push_back(d);
    }
    // Serves both covariances and variances. For k != l it sets both symmetric entries, since one
    // ω appears twice in Ω; for k == l the two assignments hit the same diagonal entry, leaving a
    // single 1.
    auto omegaColumn = [&](std::size_t k, std::size_t l) {
        Matrix dw = zeros(n, n);
        dw[k][l] = dw[l][k] = 1;
        return times(f, times(f, bt, dw), b);
    };
    // Columns must follow the order of GenericResult's parameters (edges, pairs, variances),
    // because the flags are compared by position.
    for (const auto& q : g.bidirected) columns.push_back(omegaColumn(q.first, q.second));
    for (std::size_t k = 0; k < n; ++k) columns.push_back(omegaColumn(k, k));

    const std::size_t m = columns.size();
    Matrix jac;
    for (std::size_t x = 0; x < n; ++x) {
        // Σ is symmetric, so only the upper triangle is used: for n = 3 the six rows are (0,0),
        // (0,1), (0,2), (1,1), (1,2), (2,2).
        for (std::size_t y = x; y < n; ++y) {
            std::vector<int64_t> row(m);
            for (std::size_t k = 0; k < m; ++k) row[k] = columns[k][x][y];
            jac.push_back(row);
        }
    }
    const std::size_t rank = rankOf(f, jac);
    std::vector<bool> identified;
    // Parameter k is fixed exactly when no null vector of the Jacobian moves it, which means that
    // its unit vector already lies in the row space and appending it leaves the rank unchanged.
    // For a Jacobian with the single row (1, 1), adding (1, 0) raises the rank from 1 to 2, so
    // that parameter is not identified.
    for (std::size_t k = 0; k < m; ++k) {
        // A fresh copy each time, so that the unit rows of earlier parameters do not pile up.
        Matrix extended = jac;
        std::vector<int64_t> unit(m, 0);
        unit[k] = 1;
        extended.push_back(unit);
        identified.push_back(rankOf(f, extended) == rank);
    }
    return {rank, identified};
}

TEST(GenericJacobian, AgreesWithTheFullJacobianOnRandomMixedGraphs) {
    // The fixed seed makes every run of the test see the same 300 graphs, so a reported trial
    // number can be reproduced.
    std::mt19937_64 gen(2024);
    int mixed = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const MixedGraph graph = velmora_test::randomMixedGraph(gen);
        const uint64_t seed = 1000 + static_cast<uint64_t>(trial);
        const GenericResult r = velmora::genericIdentify(graph, seed, kPrimeMid, nullptr);
        // A second tool with the same seed and prime yields the very point genericIdentify used,
        // so both methods judge the same Jacobian.
        velmora::RandomTool tool(seed, kPrimeMid, nullptr);
        const velmora::GenericPoint point = velmora::drawPoint(graph, tool);
        const auto direct = directJacobian(graph, point, kPrimeMid);
        const std::vector<bool> flags = identifiedFlags(r);
        // Fatal, so the loop stops at the first trial on which the two methods disagree.
        ASSERT_EQ(r.rank, direct.first) << "trial " << trial;
        ASSERT_EQ(flags, direct.second) << "trial " << trial;
        if (r.freeDirections > 0 && r.rank > 0) ++mixed;
    }
    EXPECT_GT(mixed, 50);  // the draws cover models with and without free directions
}

// ---------------------------------------------------------------------------
// Agreement with the tree algorithm.

MixedGraph treeGraph(const nlohmann::json& model) {
    MixedGraph graph;
    const auto& parents = model.at("directed");
    // The list holds one parent for each node but the root, hence one more node than entries.
    graph.n = parents.size() + 1;
    for (std::size_t k = 0; k < parents.size(); ++k) {
        // Entry k is the parent, counted from 1, of node k + 1 counted from 0. The list [1, 1, 2]
        // gives 0 -> 1, 0 -> 2 and 1 -> 3. The edge into node k is therefore always at index k -
        // 1, which the tests below rely on.
        graph.directed.emplace_back(static_cast<uint64_t>(parents[k].get<int64_t>() - 1), k + 1);
    }
    for (const auto& row : model.at("bidirected")) {
        graph.bidirected.emplace_back(static_cast<uint64_t>(row[0].get<int64_t>() - 1),
                                      static_cast<uint64_t>(row[1].get<int64_t>() - 1));
    }
    return graph;
}

// The golden models list some bidirected pairs twice; the generic test takes
// each pair once (a repeated pair only adds a parameter for the same entry
// of Ω, which the tree algorithm does not count).
MixedGraph withoutRepeatedPairs(MixedGraph graph) {
    std::vector<std::vector<bool>> seen(graph.n, std::vector<bool>(graph.n, false));
    Edges kept;
    for (const auto& b : graph.bidirected) {
        if (seen[b.first][b.second]) continue;
        // Both orientations are marked, so {2, 1} after {1, 2} is dropped as well. The first
        // occurrence survives and the order of the rest is kept.
        seen[b.first][b.second] = seen[b.second][b.first] = true;
        kept.push_back(b);
    }
    graph.bidirected = kept;
    return graph;
}

TEST(GenericTree, IdentifiedExactlyWhereTheTreeAlgorithmFindsOneOrTwoValues) {
    VELMORA_GOLDEN_DIR_OR_SKIP(dir);
    const std::vector<std::string> models = velmora_test::readLines(dir + "/models.jsonl");
    const std::vector<std::string> expected = velmora_test::readLines(dir + "/expected.jsonl");
    ASSERT_EQ(models.size(), expected.size());
    for (std::size_t line = 0; line < models.size(); ++line) {
        const nlohmann::json model = nlohmann::json::parse(models[line]);
        const nlohmann::json want = nlohmann::json::parse(expected[line]);
        const MixedGraph graph = withoutRepeatedPairs(treeGraph(model));
        // Each model gets its own seed, derived from its line so that a failure can be repeated.
        const GenericResult r = velmora::genericIdentify(graph, 99 + line, kPrimeLow, nullptr);
        const auto& entries = want.at("result").at("identification");
        ASSERT_EQ(entries.size(), graph.n) << "line " << line + 1;
        // Starts at 1 because node 0 is the root and has no incoming edge. Directed parameters
        // come first in the result, so index k - 1 is the edge into node k.
        for (std::size_t k = 1; k < graph.n; ++k) {
            // Two possible values count as identified here: the rank of the Jacobian tells whether
            // a parameter can move continuously, not how many separate solutions there are.
            const bool tree = entries[k].at("identifiability").get<int64_t>() > 0;
            EXPECT_EQ(r.parameters[k - 1].identified, tree)
                << "models.jsonl line " << line + 1 << " (" << model.at("regime").get<std::string>() << "), node " << k + 1;
        }
    }
}

// Same comparison as above, against the classes stored with each model; they are indexed by node
// with the root at 0, and a one-node model has nothing to compare.
TEST(GenericTree, SmallTreesAgreeWithTheExactClasses) {
    VELMORA_GOLDEN_DIR_OR_SKIP(dir);
    for (const std::string& text : velmora_test::readLines(dir + "/classes_n1-4.jsonl")) {
        const nlohmann::json model = nlohmann::json::parse(text);
        const MixedGraph graph = withoutRepeatedPairs(treeGraph(model));
        const GenericResult r = velmora::genericIdentify(graph, 7, kPrimeMid, nullptr);
        for (std::size_t k = 1; k < graph.n; ++k) {
            EXPECT_EQ(r.parameters[k - 1].identified, model.at("classes").at(k).get<int64_t>() > 0) << text << ", node " << k + 1;
        }
    }
}

}  // namespace
