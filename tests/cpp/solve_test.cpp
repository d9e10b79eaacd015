// Every solution of the fibre: round trips from known parameters through
// their exact moments to all solutions, against known numbers of solutions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "count.h"
#include "ram_support.h"
#include "solve.h"

namespace {

using namespace velmora_test;
using velmora::Rational;

std::vector<Rational> exact(const std::vector<double>& v) {
    std::vector<Rational> out;
    for (double x : v) out.push_back(velmora::exactRational(x));
    return out;
}

double value(const Rational& r) { return std::stod(r.numerator) / std::stod(r.denominator); }

struct Case {
    std::string name;
    RamModel model;
    std::vector<double> theta;
    uint64_t solutions;
};

// One factor F (variable 3) with three indicators 0..2, its variance fixed
// at 1: loadings 0..2, error variances 3..5; the sign of F gives two.
Case oneFactor() {
    RamModel m;
    m.groups.push_back({4, {0, 1, 2}, false});
    for (uint64_t i = 0; i < 3; ++i) m.entries.push_back(path(0, 3, i, i));
    for (uint64_t i = 0; i < 3; ++i) m.entries.push_back(cov(0, i, i, 3 + i));
    m.entries.push_back(fixedCov(0, 3, 3, "1"));
    m.parameterCount = 6;
    return {"one factor, std.lv", m, {0.8, 0.7, -0.6, 0.36, 0.51, 0.64}, 2};
}

// Two correlated factors of three indicators each, their variances fixed
// at 1: 2^2 sign patterns. Means of the indicators free.
Case twoFactors() {
    RamModel m;
    m.groups.push_back({8, {0, 1, 2, 3, 4, 5}, true});
    uint64_t k = 0;
    for (uint64_t i = 0; i < 6; ++i) m.entries.push_back(path(0, i < 3 ? 6 : 7, i, k++));
    for (uint64_t i = 0; i < 6; ++i) m.entries.push_back(cov(0, i, i, k++));
    m.entries.push_back(fixedCov(0, 6, 6, "1"));
    m.entries.push_back(fixedCov(0, 7, 7, "1"));
    m.entries.push_back(cov(0, 6, 7, k++));
    for (uint64_t i = 0; i < 6; ++i) m.entries.push_back(mean(0, i, k++));
    m.parameterCount = k;
    std::vector<double> theta{0.9, 0.8, 0.7, 0.6, -0.5, 0.75, 0.3, 0.4, 0.5, 0.6, 0.7, 0.45, 0.35,
                              1.5, -0.5, 0.25, 2.0, 0.0, -1.0};
    return {"two factors with means", m, theta, 4};
}

// The instrumental chain 0 -> 1 -> 2 with 1 <-> 2: one value each.
Case instrument() {
    velmora::MixedGraph g;
    g.n = 3;
    g.directed = {{0, 1}, {1, 2}};
    g.bidirected = {{1, 2}};
    return {"instrument", ramOfGraph(g), {0.7, -1.2, 0.4, 1.0, 0.8, 0.9}, 1};
}

// A two-cycle 1 <-> 2 with instruments 0 -> 1 and 3 -> 2 and correlated
// errors: two solutions (the cycle's).
Case twoCycleFourNodes() {
    velmora::MixedGraph g;
    g.n = 4;
    g.directed = {{0, 1}, {1, 2}, {2, 1}, {3, 2}};
    g.bidirected = {{1, 2}};
    return {"feedback with instruments", ramOfGraph(g), {0.8, 0.4, -0.3, 0.6, 0.25, 1.0, 0.9, 0.8, 1.1}, 1};
}

TEST(Solve, RoundTripsFindTheTruthAndReproduceTheMoments) {
    for (const Case& c : {oneFactor(), twoFactors(), instrument(), twoCycleFourNodes()}) {
        SCOPED_TRACE(c.name);
        const std::vector<Rational> theta = exact(c.theta);
        const velmora::RamMoments moments = velmora::impliedMoments(c.model, theta, {});
        const velmora::FibreSystem system = velmora::fibreSystem(c.model, moments);
        const velmora::SolveResult result = velmora::solveFibre(system);
        ASSERT_EQ(result.status, velmora::SolveStatus::kSolved);
        EXPECT_EQ(result.solutions, c.solutions);
        EXPECT_TRUE(result.radical);
        ASSERT_EQ(result.real.size(), c.solutions);
        bool truth = false;
        for (uint64_t s = 0; s < result.solutions; ++s) {
            // Every real solution implies the same moments.
            if (!result.isReal[s]) continue;
            double distance = 0;
            for (std::size_t k = 0; k < c.theta.size(); ++k) distance = std::max(distance, std::fabs(result.real[s][k] - c.theta[k]));
            truth = truth || distance < 1e-12;
            const velmora::RamMoments again = velmora::impliedMoments(c.model, exact(result.real[s]), {});
            for (std::size_t g = 0; g < again.sigma.size(); ++g) {
                for (std::size_t i = 0; i < again.sigma[g].size(); ++i) {
                    EXPECT_NEAR(value(again.sigma[g][i]), value(moments.sigma[g][i]), 1e-12);
                }
            }
        }
        EXPECT_TRUE(truth);
    }
}

// Graphs of observed variables with 2, 4 and 10 solutions (as the count
// finds them), at parameters of small height (k/8) so that the exact
// representation needs few primes; every solution implies the same Σ and
// their number is the count's.
TEST(Solve, GraphsWithSeveralSolutionsGiveAsManyAsTheCount) {
    struct GraphCase {
        velmora::MixedGraph graph;
        std::vector<std::string> theta;
    };
    auto graph = [](uint64_t n, std::vector<std::pair<uint64_t, uint64_t>> d, std::vector<std::pair<uint64_t, uint64_t>> b) {
        velmora::MixedGraph g;
        g.n = n;
        g.directed = std::move(d);
        g.bidirected = std::move(b);
        return g;
    };
    const std::vector<GraphCase> cases = {
        {graph(4, {{0, 3}, {0, 1}, {2, 0}, {3, 2}, {1, 0}}, {{1, 3}}), {"5/8", "-3/4", "1/2", "7/8", "3/8", "1/8", "1", "7/8", "5/4", "9/8"}},
        {graph(5, {{3, 2}, {0, 1}, {3, 0}, {1, 0}, {1, 2}, {4, 3}, {1, 4}}, {{1, 3}, {1, 2}, {1, 4}}),
         {"3/4", "1/2", "-5/8", "3/8", "7/8", "-1/2", "5/8", "1/8", "-1/8", "1/8", "1", "9/8", "7/8", "5/4", "3/4"}},
        {graph(5, {{2, 3}, {4, 3}, {0, 2}, {2, 1}, {3, 0}, {1, 4}, {1, 0}, {4, 2}, {0, 1}}, {{1, 3}}),
         {"1/2", "-3/8", "5/8", "3/4", "-1/4", "3/8", "1/2", "-5/8", "3/8", "1/8", "1", "9/8", "7/8", "5/4", "3/4"}},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.graph.directed.size()) + " directed edges");
        const RamModel model = ramOfGraph(c.graph);
        std::vector<Rational> theta;
        for (const std::string& t : c.theta) {
            const std::size_t slash = t.find('/');
            theta.push_back(slash == std::string::npos ? Rational{t, "1"} : Rational{t.substr(0, slash), t.substr(slash + 1)});
        }
        const velmora::RamMoments moments = velmora::impliedMoments(model, theta, {});
        const velmora::SolveResult result = velmora::solveFibre(velmora::fibreSystem(model, moments));
        ASSERT_EQ(result.status, velmora::SolveStatus::kSolved);
        const velmora::CountResult count = velmora::countValues(c.graph, 1, 288230376151711813LL, nullptr,
                                                                velmora::RunSettings{}, 100);
        ASSERT_TRUE(count.solutions.has_value());
        EXPECT_EQ(result.solutions, *count.solutions);
        EXPECT_EQ(result.degree, result.solutions);
        bool truth = false;
        for (uint64_t s = 0; s < result.solutions; ++s) {
            if (!result.isReal[s]) continue;
            double distance = 0;
            for (std::size_t k = 0; k < theta.size(); ++k) distance = std::max(distance, std::fabs(result.real[s][k] - value(theta[k])));
            truth = truth || distance < 1e-12;
            const velmora::RamMoments again = velmora::impliedMoments(model, exact(result.real[s]), {});
            for (std::size_t i = 0; i < again.sigma[0].size(); ++i) {
                EXPECT_NEAR(value(again.sigma[0][i]), value(moments.sigma[0][i]), 1e-10);
            }
        }
        EXPECT_TRUE(truth);
    }
}

TEST(Solve, MomentsOutsideTheImageHaveNoSolution) {
    // One factor with four indicators reproduces only covariance matrices
    // whose tetrads vanish (σ_01 σ_23 = σ_02 σ_13 = σ_03 σ_12); this one's
    // do not.
    RamModel m;
    m.groups.push_back({5, {0, 1, 2, 3}, false});
    for (uint64_t i = 0; i < 4; ++i) m.entries.push_back(path(0, 4, i, i));
    for (uint64_t i = 0; i < 4; ++i) m.entries.push_back(cov(0, i, i, 4 + i));
    m.entries.push_back(fixedCov(0, 4, 4, "1"));
    m.parameterCount = 8;
    std::vector<double> sigma{1.0, 0.5, 0.4, 0.3, 0.5, 1.0, 0.35, 0.2, 0.4, 0.35, 1.0, 0.25, 0.3, 0.2, 0.25, 1.0};
    velmora::RamMoments broken;
    broken.sigma.push_back(exact(sigma));
    broken.mu.emplace_back();
    const velmora::SolveResult result = velmora::solveFibre(velmora::fibreSystem(m, broken));
    EXPECT_EQ(result.status, velmora::SolveStatus::kEmpty);
}

TEST(Solve, ModelsThatAreNotIdentifiedHaveInfinitelyMany) {
    velmora::MixedGraph g;
    g.n = 2;
    g.directed = {{0, 1}};
    g.bidirected = {{0, 1}};
    const RamModel m = ramOfGraph(g);
    const velmora::RamMoments moments = velmora::impliedMoments(m, exact({0.5, 0.2, 1.0, 1.0}), {});
    EXPECT_EQ(velmora::solveFibre(velmora::fibreSystem(m, moments)).status, velmora::SolveStatus::kInfinite);
}

TEST(Solve, ConstrainedPointsSatisfyTheConstraintsExactly) {
    // p1 == p2 (linear) and p3 == p1 * p2 (a definition): p2 is the pivot.
    RamModel m = oneFactor().model;
    m.constraints.push_back({{"p1", "p2", "-"}, true, std::nullopt});
    m.constraints.push_back({{"p3", "p1", "p2", "*", "-"}, false, 2});
    const std::vector<Rational> point = velmora::constrainedPoint(m, exact({0.8, 0.7, -0.6, 0.36, 0.51, 0.64}));
    EXPECT_DOUBLE_EQ(value(point[1]), 0.8);
    EXPECT_DOUBLE_EQ(value(point[2]), 0.64);
    EXPECT_DOUBLE_EQ(value(point[3]), 0.36);
}

}  // namespace
