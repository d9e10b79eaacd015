// Every solution of the fibre: round trips from known parameters through
// their exact moments to all solutions, against known numbers of solutions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "count.h"
#include "count_ram.h"
#include "ram.h"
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

// Sign of the largest distance of a solution to theta (nonreal solutions
// are never the truth).
double distanceTo(const velmora::SolveResult& r, uint64_t s, const std::vector<double>& theta) {
    double d = 0;
    for (std::size_t k = 0; k < theta.size(); ++k) {
        d = std::max(d, std::hypot(r.real[s][k] - theta[k], r.imaginary[s][k]));
    }
    return d;
}

// The count of solutions at generic moments, as velmora() finds it.
uint64_t countOf(const RamModel& model) {
    const velmora::RamResult generic = velmora::ramIdentify(model, 3, 288230376151711813LL, nullptr);
    const velmora::RamCountResult count = velmora::countRamValues(model, generic.identified, 3, 288230376151711813LL,
                                                                  velmora::RunSettings{}, velmora::CountLimits{});
    EXPECT_TRUE(count.solutions.has_value());
    return count.solutions.value_or(0);
}

velmora::MixedGraph mixedGraph(uint64_t n, std::vector<std::pair<uint64_t, uint64_t>> d,
                               std::vector<std::pair<uint64_t, uint64_t>> b) {
    velmora::MixedGraph g;
    g.n = n;
    g.directed = std::move(d);
    g.bidirected = std::move(b);
    return g;
}

// F1 <-> F2 feedback between two factors of three indicators each (marker
// loadings), each factor with an observed instrument z.
Case latentLoop() {
    RamModel m;
    m.groups.push_back({10, {0, 1, 2, 3, 4, 5, 6, 7}, false});
    uint64_t k = 0;
    m.entries.push_back(fixedPath(0, 8, 0, "1"));
    m.entries.push_back(path(0, 8, 1, k++));
    m.entries.push_back(path(0, 8, 2, k++));
    m.entries.push_back(fixedPath(0, 9, 3, "1"));
    m.entries.push_back(path(0, 9, 4, k++));
    m.entries.push_back(path(0, 9, 5, k++));
    m.entries.push_back(path(0, 9, 8, k++));
    m.entries.push_back(path(0, 8, 9, k++));
    m.entries.push_back(path(0, 6, 8, k++));
    m.entries.push_back(path(0, 7, 9, k++));
    for (uint64_t i = 0; i < 8; ++i) m.entries.push_back(cov(0, i, i, k++));
    m.entries.push_back(cov(0, 6, 7, k++));
    m.entries.push_back(cov(0, 8, 8, k++));
    m.entries.push_back(cov(0, 9, 9, k++));
    m.entries.push_back(cov(0, 8, 9, k++));
    m.parameterCount = k;
    return {"feedback between factors", m,
            {0.83, 0.71, 0.64, 0.92, 0.43, -0.31, 0.72, 0.55, 0.47, 0.61, 0.52, 0.38, 0.66, 0.49, 1.03, 1.21, 0.27,
             0.58, 0.69, 0.17},
            1};
}

// Graphs of observed variables with 2, 4 and 10 solutions, at parameters
// with full mantissas as a fit's are (loadings and paths in ±[0.3, 0.9],
// covariances small, variances near 1), and a latent model with a feedback
// loop. From θ: the solve at the moments θ implies, through a nearby point
// and Newton's method, which must find the truth, solutions that reproduce
// Σ, as many as the count, and the same solutions as the exact solve at Σ
// itself. From Σ (the just-identified graphs): the moments rounded to a
// nearby point.
TEST(Solve, RealisticRoundTripsThroughANearbyPoint) {
    struct RoundTrip {
        std::string name;
        RamModel model;
        std::vector<double> theta;
        uint64_t solutions;
        bool exactToo = true;  // the exact solve at Σ itself is affordable
    };
    const std::vector<RoundTrip> cases = {
        {"2 solutions", ramOfGraph(mixedGraph(4, {{0, 3}, {0, 1}, {2, 0}, {3, 2}, {1, 0}}, {{1, 3}})),
         {0.6132, -0.7391, 0.5217, 0.8444, 0.3829, 0.1473, 1.0912, 0.8236, 1.2187, 0.9354}, 2},
        {"4 solutions",
         ramOfGraph(mixedGraph(5, {{3, 2}, {0, 1}, {3, 0}, {1, 0}, {1, 2}, {4, 3}, {1, 4}}, {{1, 3}, {1, 2}, {1, 4}})),
         {0.7213, 0.4871, -0.6329, 0.4118, 0.8327, -0.5174, 0.6042, 0.1128, -0.1517, 0.1236, 1.0713, 1.1284, 0.9127,
          1.2391, 0.8149},
         4},
        {"10 solutions",
         ramOfGraph(mixedGraph(5, {{2, 3}, {4, 3}, {0, 2}, {2, 1}, {3, 0}, {1, 4}, {1, 0}, {4, 2}, {0, 1}}, {{1, 3}})),
         {0.5173, -0.3819, 0.6247, 0.7384, -0.3126, 0.4012, 0.5381, -0.6179, 0.3846, 0.1327, 1.0419, 1.1273, 0.8791,
          1.2418, 0.7623},
         10, false},
        // The ten solutions' loop with five outcomes, each regressed on two of
        // its variables: over-identified, the outcomes peeled off and their
        // paths found from the loop's solutions.
        {"10 solutions and five outcomes",
         ramOfGraph(mixedGraph(10, {{2, 3}, {4, 3}, {0, 2}, {2, 1}, {3, 0}, {1, 4}, {1, 0}, {4, 2}, {0, 1}, {0, 5},
                                    {1, 5}, {1, 6}, {2, 6}, {2, 7}, {3, 7}, {3, 8}, {4, 8}, {4, 9}, {0, 9}},
                               {{1, 3}})),
         {0.5173, -0.3819, 0.6247, 0.7384, -0.3126, 0.4012, 0.5381, -0.6179, 0.3846, 0.4413, -0.3627, 0.5319, 0.3378,
          -0.4726, 0.6132, 0.3904, -0.5521, 0.4718, 0.3312, 0.1327, 1.0419, 1.1273, 0.8791, 1.2418, 0.7623, 0.9135,
          1.1862, 0.8437, 1.0528, 0.9771},
         10, false},
        {latentLoop().name, latentLoop().model, latentLoop().theta, latentLoop().solutions},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(countOf(c.model), c.solutions);
        const std::vector<Rational> theta = velmora::constrainedPoint(c.model, exact(c.theta));
        const velmora::RamMoments moments = velmora::impliedMoments(c.model, theta, {});
        const velmora::RamSolveResult near = velmora::solveRam(c.model, theta, {}, {}, velmora::RamSolveSettings());
        const velmora::SolveResult& r = near.solve;
        ASSERT_EQ(r.status, velmora::SolveStatus::kSolved);
        EXPECT_GT(near.nearbyBits, 0);
        ASSERT_EQ(r.solutions, c.solutions);
        uint64_t truth = 0;
        for (uint64_t s = 0; s < r.solutions; ++s) {
            if (distanceTo(r, s, c.theta) < 1e-10) ++truth;
            if (!r.isReal[s]) continue;
            const velmora::RamMoments again = velmora::impliedMoments(c.model, exact(r.real[s]), {});
            for (std::size_t i = 0; i < again.sigma[0].size(); ++i) {
                EXPECT_NEAR(value(again.sigma[0][i]), value(moments.sigma[0][i]), 1e-10);
            }
        }
        EXPECT_EQ(truth, 1U);
        // The same solutions as the exact solve at Σ itself (beyond reach
        // for the 10 solutions: thousands of primes).
        if (!c.exactToo) continue;
        velmora::SolveSettings settings;
        const velmora::SolveResult exactly = velmora::solveRamExact(c.model, moments, settings);
        ASSERT_EQ(exactly.status, velmora::SolveStatus::kSolved);
        ASSERT_EQ(exactly.solutions, r.solutions);
        for (uint64_t s = 0; s < r.solutions; ++s) {
            double closest = INFINITY;
            for (uint64_t t = 0; t < r.solutions; ++t) {
                double d = 0;
                for (std::size_t k = 0; k < c.theta.size(); ++k) {
                    d = std::max(d, std::hypot(r.real[s][k] - exactly.real[t][k], r.imaginary[s][k] - exactly.imaginary[t][k]));
                }
                closest = std::min(closest, d);
            }
            EXPECT_LT(closest, 1e-9) << "solution " << s;
        }
    }
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Rational> theta = velmora::constrainedPoint(c.model, exact(c.theta));
        const velmora::RamMoments moments = velmora::impliedMoments(c.model, theta, {});
        if (c.model.groups[0].observed.size() == c.model.groups[0].n &&
            c.model.parameterCount == c.model.groups[0].n * (c.model.groups[0].n + 1) / 2) {
            // Just-identified: from the moments alone.
            const velmora::RamSolveResult fromSigma = velmora::solveRam(c.model, {}, {}, moments, velmora::RamSolveSettings());
            ASSERT_EQ(fromSigma.solve.solutions, c.solutions);
            uint64_t found = 0;
            for (uint64_t s = 0; s < c.solutions; ++s) found += distanceTo(fromSigma.solve, s, c.theta) < 1e-10;
            EXPECT_EQ(found, 1U);
        }
    }
}

// A defined parameter's value per solution, and the solutions repeat
// exactly from the same input.
TEST(Solve, DefinedParametersAndRepeats) {
    Case c = oneFactor();
    c.model.defined.push_back({"p1", "p2", "*"});    // the product of two loadings, flip-invariant
    c.model.defined.push_back({"p1", "p4", "/"});    // not a polynomial
    const std::vector<Rational> theta = exact(c.theta);
    const velmora::RamSolveResult a = velmora::solveRam(c.model, theta, {}, {}, velmora::RamSolveSettings());
    const velmora::RamSolveResult b = velmora::solveRam(c.model, theta, {}, {}, velmora::RamSolveSettings());
    ASSERT_EQ(a.solve.solutions, 2U);
    for (uint64_t s = 0; s < 2; ++s) {
        EXPECT_NEAR(a.definedReal[s][0], c.theta[0] * c.theta[1], 1e-12);
        EXPECT_NEAR(std::fabs(a.definedReal[s][1]), c.theta[0] / c.theta[3], 1e-12);
        EXPECT_EQ(a.solve.real[s], b.solve.real[s]);
    }
    EXPECT_NE(a.definedReal[0][1], a.definedReal[1][1]);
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
