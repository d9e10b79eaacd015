// The counter of models in RAM form: CFAs whose factors flip sign, the sign
// flips of a model, the fibre's equations at the drawn point, agreement with
// the counts of mixed graphs, models that are not identified, reproducibility,
// interruption, limits and the models the counter does not take.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "count.h"
#include "count_ram.h"
#include "field.h"
#include "generic.h"
#include "ram.h"
#include "ram_support.h"
#include "test_support.h"

namespace {

using velmora::CountStop;
using velmora::RamCountResult;
using velmora::RamEntry;
using velmora::RamModel;
using velmora_test::cov;
using velmora_test::fixedCov;
using velmora_test::fixedPath;
using velmora_test::kPrimeLow;
using velmora_test::mean;
using velmora_test::path;

// The system holds at the point its moments came from: every equation
// vanishes at the unknowns' values at, and every value gives back the
// point's parameter.
void expectSystemHoldsAt(const velmora::CountSystem& system, const std::vector<uint64_t>& at, const RamModel& model,
                         const velmora::RamPoint& point, uint64_t q) {
    auto evaluate = [&](const velmora::Polynomial& f) {
        uint64_t sum = 0;
        for (const auto& [c, e] : f.terms) {
            uint64_t t = c;
            for (uint64_t v = 0; v < system.vars; ++v) {
                for (unsigned long k = 0; k < e[v]; ++k) t = t * at[v] % q;
            }
            sum = (sum + t) % q;
        }
        return sum;
    };
    ASSERT_FALSE(system.equations.empty());
    for (const auto& f : system.equations) EXPECT_EQ(evaluate(f), 0U);
    for (uint64_t k = 0; k < model.parameterCount; ++k) EXPECT_EQ(evaluate(system.values[k]), point.theta[k]) << k;
}

// k correlated factors with m indicators each: indicators 0..km-1, factor j
// the variable km + j. Scaled by their variances (std.lv: variances fixed
// at 1, every loading free) or by their first loadings (fixed at 1). The
// parameters: loadings factor by factor, then the factor covariances (and
// variances, with markers), then the residual variances.
RamModel cfa(uint64_t k, uint64_t m, bool stdLv) {
    RamModel model;
    const uint64_t p = k * m;
    model.groups.push_back({p + k, {}, false});
    for (uint64_t i = 0; i < p; ++i) model.groups[0].observed.push_back(i);
    uint64_t q = 0;
    for (uint64_t j = 0; j < k; ++j) {
        for (uint64_t i = 0; i < m; ++i) {
            if (!stdLv && i == 0) {
                model.entries.push_back(fixedPath(0, p + j, j * m, "1"));
            } else {
                model.entries.push_back(path(0, p + j, j * m + i, q++));
            }
        }
    }
    for (uint64_t a = 0; a < k; ++a) {
        for (uint64_t b = a; b < k; ++b) {
            if (a == b && stdLv) {
                model.entries.push_back(fixedCov(0, p + a, p + a, "1"));
            } else {
                model.entries.push_back(cov(0, p + a, p + b, q++));
            }
        }
    }
    for (uint64_t i = 0; i < p; ++i) model.entries.push_back(cov(0, i, i, q++));
    model.parameterCount = q;
    return model;
}

std::vector<bool> verdicts(const RamModel& model, uint64_t seed = 3) {
    return velmora::ramIdentify(model, seed, kPrimeLow, nullptr).identified;
}

RamCountResult countOf(const RamModel& model, uint64_t seed = 3, velmora::RunSettings settings = {},
                       velmora::CountLimits limits = {}) {
    return velmora::countRamValues(model, verdicts(model, seed), seed, kPrimeLow, settings, limits);
}

std::vector<int64_t> valuesOf(const std::vector<std::optional<uint64_t>>& v) {
    std::vector<int64_t> out;
    for (const auto& x : v) out.push_back(x ? static_cast<int64_t>(*x) : -1);
    return out;
}

// std.lv: each factor's sign is a scale the moments leave open, so 2^k
// solutions, one up to the flips; each loading and factor covariance has two
// values that differ in sign, each residual variance one. With markers: one.
TEST(CountRamValues, FactorsScaledByTheirVariancesFlipSign) {
    for (uint64_t k : {1U, 2U, 3U, 10U}) {
        SCOPED_TRACE("k = " + std::to_string(k));
        const RamModel model = cfa(k, 3, true);
        const RamCountResult r = countOf(model);
        EXPECT_EQ(r.stop, CountStop::kNone);
        ASSERT_TRUE(r.determined);
        EXPECT_EQ(r.solutions, uint64_t(1) << k);
        EXPECT_EQ(r.solutionsModulo, 1U);
        EXPECT_TRUE(r.flipsChecked);
        ASSERT_EQ(r.flips.generators.size(), k);
        for (uint64_t j = 0; j < k; ++j) {
            ASSERT_EQ(r.flips.generators[j].variables.size(), 1U);
            EXPECT_EQ(r.flips.generators[j].variables[0].second, 3 * k + j);
        }
        const uint64_t loadings = 3 * k, covariances = k * (k - 1) / 2;
        std::vector<int64_t> values(loadings + covariances, 2), modulo(loadings + covariances, 1);
        values.insert(values.end(), 3 * k, 1);
        modulo.insert(modulo.end(), 3 * k, 1);
        EXPECT_EQ(valuesOf(r.values), values);
        EXPECT_EQ(valuesOf(r.valuesModulo), modulo);
        // The first loading of factor j is flipped by generator j alone; a
        // covariance of factors a, b by both.
        for (uint64_t j = 0; j < k; ++j) {
            for (uint64_t g = 0; g < k; ++g) EXPECT_EQ(r.flips.character[3 * j][g], g == j);
        }
        if (k >= 2) {
            EXPECT_TRUE(r.flips.character[loadings][0]);
            EXPECT_TRUE(r.flips.character[loadings][1]);
        }
    }
    for (uint64_t k : {1U, 3U}) {
        const RamCountResult r = countOf(cfa(k, 3, false));
        EXPECT_EQ(r.stop, CountStop::kNone);
        EXPECT_TRUE(r.flips.generators.empty());
        EXPECT_EQ(r.solutions, 1U);
        EXPECT_EQ(valuesOf(r.values), std::vector<int64_t>(r.values.size(), 1));
    }
}

// Defined parameters that are polynomials are counted, through their
// squares when a flip changes their sign: λ_1 λ_4 (loadings of F1 and F2)
// changes with both, λ_1 λ_2 with neither; λ_1 + λ_4 changes its terms
// unalike and is not counted, nor is a quotient.
TEST(CountRamValues, DefinedParameters) {
    RamModel model = cfa(2, 3, true);
    using velmora_test::tok;
    model.defined = {{tok(0), tok(3), "*"}, {tok(0), tok(1), "*"}, {tok(0), tok(3), "+"}, {tok(0), tok(1), "/"}};
    const velmora::RamResult generic = velmora::ramIdentify(model, 3, kPrimeLow, nullptr);
    const RamCountResult r = velmora::countRamValues(model, generic.identified, 3, kPrimeLow, {}, {},
                                                     generic.definedIdentified);
    EXPECT_EQ(r.stop, CountStop::kNone);
    EXPECT_EQ(valuesOf(r.definedValues), (std::vector<int64_t>{2, 1, -1, -1}));
    EXPECT_EQ(valuesOf(r.definedValuesModulo), (std::vector<int64_t>{1, 1, -1, -1}));
    EXPECT_EQ(r.definedCharacter[0], (std::vector<bool>{true, true}));
    EXPECT_EQ(r.definedCharacter[1], (std::vector<bool>{false, false}));
    // Without verdicts for them, none is counted.
    EXPECT_EQ(valuesOf(countOf(model).definedValues), (std::vector<int64_t>{-1, -1, -1, -1}));
}

// Which flips map solutions to solutions: a parameter shared by two factors
// ties their flips; a loading fixed at a nonzero value forbids its factor's;
// a constraint with a constant term forbids its parameters'; a mean flips
// with its factor.
TEST(SignFlips, OfTheModel) {
    // Shared loading: F1 -> x1 and F2 -> x4 one parameter.
    RamModel shared = cfa(2, 3, true);
    for (auto& e : shared.entries) {
        if (e.matrix == velmora::RamMatrix::kA && e.row == 3) e.param = 0;
    }
    velmora::FlipGroup flips = velmora::signFlips(shared);
    ASSERT_EQ(flips.generators.size(), 1U);
    EXPECT_EQ(flips.generators[0].variables.size(), 2U);
    EXPECT_FALSE(flips.flipped(6));  // F1 ~~ F2 changes sign twice

    RamModel fixedLoading = cfa(2, 3, true);
    fixedLoading.entries[0] = fixedPath(0, 6, 0, "0.5");
    flips = velmora::signFlips(fixedLoading);
    ASSERT_EQ(flips.generators.size(), 1U);
    EXPECT_EQ(flips.generators[0].variables[0].second, 7U);

    RamModel equal = cfa(1, 3, true);
    equal.constraints.push_back({{velmora_test::tok(0), velmora_test::tok(1), "-"}, true, std::nullopt});
    EXPECT_EQ(velmora::signFlips(equal).generators.size(), 1U);
    RamModel constant = cfa(1, 3, true);
    constant.constraints.push_back({{velmora_test::tok(0), "1", "-"}, true, std::nullopt});
    EXPECT_TRUE(velmora::signFlips(constant).generators.empty());

    RamModel means = cfa(1, 3, true);
    means.groups[0].means = true;
    const uint64_t q = means.parameterCount;
    for (uint64_t i = 0; i < 3; ++i) means.entries.push_back(mean(0, i, q + i));
    means.entries.push_back(mean(0, 3, q + 3));
    means.parameterCount = q + 4;
    flips = velmora::signFlips(means);
    ASSERT_EQ(flips.generators.size(), 1U);
    EXPECT_TRUE(flips.flipped(q + 3));
    EXPECT_FALSE(flips.flipped(q));
}

// Every equation of the fibre vanishes at the point the moments came from,
// and the values give back the point's parameters.
TEST(RamFibreSystem, VanishesAtTheDrawnPoint) {
    RamModel model = cfa(2, 3, true);
    // A regression of F2 on F1 in place of their covariance, with means.
    for (auto& e : model.entries) {
        if (e.matrix == velmora::RamMatrix::kS && e.row != e.col) e = path(0, 6, 7, e.param);
    }
    model.groups[0].means = true;
    const uint64_t q0 = model.parameterCount;
    for (uint64_t i = 0; i < 6; ++i) model.entries.push_back(mean(0, i, q0 + i));
    model.parameterCount = q0 + 6;
    const uint32_t q = 65521;
    velmora::RandomTool tool(9, q, nullptr);
    const velmora::RamPoint point = velmora::drawRamPoint(model, tool);
    const velmora::CountMoments moments = velmora::ramMomentsAt(model, point, q);
    const velmora::CountSystem system = velmora::ramFibreSystem(model, moments, point.data, q, nullptr);
    // The intercepts and residual variances are eliminated; the loadings and
    // the regression remain.
    EXPECT_EQ(system.coordinates.size(), 7U);
    std::vector<uint64_t> at(system.vars, 0);
    for (uint64_t v = 0; v < system.vars; ++v) at[v] = point.theta[system.unknownParameter[v]];
    expectSystemHoldsAt(system, at, model, point, q);
}

// A mixed graph with means is no plain mixed graph: it is counted through
// the RAM equations, and its paths and covariances have the graph's counts.
TEST(CountRamValues, AGraphWithMeansCountsAsTheGraph) {
    const velmora::MixedGraph twoValues{5, {{0, 1}, {0, 2}, {1, 3}, {4, 1}}, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {2, 4}, {3, 4}}};
    const velmora::MixedGraph mediation{3, {{0, 1}, {1, 2}, {0, 2}}, {{0, 2}}};
    for (const velmora::MixedGraph& g : {twoValues, mediation}) {
        const velmora::CountResult graph = velmora::countValues(g, 3, kPrimeLow, nullptr, {}, 40);
        RamModel model = velmora_test::ramOfGraph(g);
        model.groups[0].means = true;
        const uint64_t q = model.parameterCount;
        for (uint64_t v = 0; v < g.n; ++v) model.entries.push_back(mean(0, v, q + v));
        model.parameterCount = q + g.n;
        const RamCountResult r = countOf(model);
        EXPECT_EQ(r.stop, CountStop::kNone);
        EXPECT_EQ(r.shape, "acyclic");
        for (uint64_t k = 0; k < q; ++k) EXPECT_EQ(r.values[k], graph.parameters[k].values) << k;
        EXPECT_EQ(r.solutions, graph.solutions);
        EXPECT_EQ(r.infinite, graph.infinite);
    }
}

// A factor of two indicators, orthogonal to a factor of three: the first is
// not identified, the second is, with its loadings' signs open.
TEST(CountRamValues, ModelsThatAreNotIdentified) {
    RamModel smaller;
    smaller.groups.push_back({7, {0, 1, 2, 3, 4}, false});
    uint64_t q = 0;
    for (uint64_t i = 0; i < 3; ++i) smaller.entries.push_back(path(0, 5, i, q++));
    for (uint64_t i = 3; i < 5; ++i) smaller.entries.push_back(path(0, 6, i, q++));
    smaller.entries.push_back(fixedCov(0, 5, 5, "1"));
    smaller.entries.push_back(fixedCov(0, 6, 6, "1"));
    for (uint64_t i = 0; i < 5; ++i) smaller.entries.push_back(cov(0, i, i, q++));
    smaller.parameterCount = q;
    const RamCountResult r = countOf(smaller);
    EXPECT_EQ(r.stop, CountStop::kNone);
    EXPECT_TRUE(r.infinite);
    EXPECT_FALSE(r.solutions.has_value());
    EXPECT_EQ(valuesOf(r.values), (std::vector<int64_t>{2, 2, 2, 0, 0, 1, 1, 1, 0, 0}));
    EXPECT_EQ(valuesOf(r.valuesModulo), (std::vector<int64_t>{1, 1, 1, 0, 0, 1, 1, 1, 0, 0}));
}

// Runs repeat from seed and prime; a check that throws at its k-th call of
// the counting stage stops the count for every k; the limits refuse before
// anything is counted; a loop among latent variables is not taken.
TEST(CountRamValues, RepeatsStopsAndRefuses) {
    const RamModel model = cfa(2, 3, true);
    const RamCountResult a = countOf(model), b = countOf(model);
    EXPECT_EQ(valuesOf(a.values), valuesOf(b.values));
    EXPECT_EQ(a.countingPrimes[0], b.countingPrimes[0]);
    const velmora::CountingStream stream = velmora::drawCountingStream(3, kPrimeLow);
    EXPECT_EQ(a.countingPrimes[0], stream.primes[0]);
    EXPECT_EQ(a.countingPrimes[1], stream.primes[1]);

    velmora_test::expectStopsAtEveryCountingCheck(
        [&](const velmora::RunSettings& settings) { countOf(model, 3, settings); });

    velmora::CountLimits limits;
    limits.latent = 74;
    const RamCountResult limited = countOf(cfa(10, 3, true), 3, {}, limits);
    EXPECT_EQ(limited.stop, CountStop::kEdgeLimit);
    EXPECT_EQ(limited.unknowns, 75U);
    EXPECT_EQ(limited.shape, "latent");
    EXPECT_FALSE(limited.determined);
    EXPECT_EQ(limited.countingPrimes[0], 0U);
    // Far beyond the limit, refused from the paths and the factor
    // covariances alone (90 loadings, 435 covariances).
    limits.latent = 40;
    const RamCountResult far = countOf(cfa(30, 3, true), 3, {}, limits);
    EXPECT_EQ(far.stop, CountStop::kEdgeLimit);
    EXPECT_TRUE(far.unknownsEstimated);
    EXPECT_EQ(far.unknowns, 525U);

    // F1 -> F2 -> F1, each with three indicators: a feedback loop between
    // factors is counted, through the blocks of B = (I - A)^-1 (without
    // instruments the loop's paths are not identified).
    RamModel loop = cfa(2, 3, false);
    for (auto& e : loop.entries) {
        if (e.matrix == velmora::RamMatrix::kS && e.row != e.col) e = path(0, 6, 7, e.param);
    }
    loop.entries.push_back(path(0, 7, 6, loop.parameterCount++));
    const RamCountResult taken = countOf(loop);
    EXPECT_EQ(taken.stop, CountStop::kNone);
    EXPECT_TRUE(taken.determined);
}

// One factor (variable k) over k ordinal items 0..k-1 with `thresholds`
// thresholds each, in `groups` groups: scaled by its variance (std.lv, every
// loading free, the variance 1 in every group) or by the first loading (its
// variance free); the thresholds shared across groups; in the groups after
// the first the intercepts of the latent responses and their scale (the
// scale factors under delta, the residual variances under theta) free, fixed
// (at 0 and 1) in the first.
RamModel ordinalCfa(uint64_t k, uint64_t thresholds, uint64_t groups, velmora::RamScaling scaling, bool stdLv) {
    using velmora::RamKind;
    using velmora::RamMatrix;
    RamModel m;
    m.scaling = scaling;
    uint64_t q = k * thresholds;
    for (uint64_t g = 0; g < groups; ++g) {
        m.groups.push_back({k + 1, {}, true});
        for (uint64_t i = 0; i < k; ++i) {
            m.groups[g].observed.push_back(i);
            m.groups[g].thresholds.push_back(thresholds);
            m.entries.push_back(!stdLv && i == 0 ? fixedPath(g, k, i, "1") : path(g, k, i, q++));
            for (uint64_t t = 0; t < thresholds; ++t) {
                m.entries.push_back({g, RamMatrix::kT, i, t, RamKind::kFree, i * thresholds + t, ""});
            }
            if (g > 0) m.entries.push_back(mean(g, i, q++));
            if (scaling == velmora::RamScaling::kDelta) {
                m.entries.push_back(g > 0 ? RamEntry{g, RamMatrix::kD, i, 0, RamKind::kFree, q++, ""}
                                          : RamEntry{g, RamMatrix::kD, i, 0, RamKind::kFixed, 0, "1"});
            } else {
                m.entries.push_back(g > 0 ? cov(g, i, i, q++) : fixedCov(g, i, i, "1"));
            }
        }
        m.entries.push_back(stdLv ? fixedCov(g, k, k, "1") : cov(g, k, k, q++));
    }
    m.parameterCount = q;
    return m;
}

// The counts of ordinal models: the flips of the latent responses (a
// response's loadings, thresholds and scale change sign together) map each
// solution to one with a negative scale, which is no solution of the model,
// so that they are divided out; the factors' flips remain. std.lv: every
// loading has two values (the sign of F, one per group), everything else
// one. A marker: one solution.
TEST(CountRamValues, OrdinalModelsInBothParameterizations) {
    struct Case {
        const char* name;
        uint64_t items, thresholds, groups;
        bool stdLv;
        uint64_t solutions;
    };
    const std::vector<Case> cases = {
        {"three binary items, std.lv", 3, 1, 1, true, 2},
        {"four items of four categories, std.lv", 4, 3, 1, true, 2},
        {"four binary items, a marker", 4, 1, 1, false, 1},
        {"two groups, four categories, equal thresholds, std.lv", 4, 3, 2, true, 4},
    };
    for (const Case& c : cases) {
        for (velmora::RamScaling scaling : {velmora::RamScaling::kDelta, velmora::RamScaling::kTheta}) {
            SCOPED_TRACE(std::string(c.name) + (scaling == velmora::RamScaling::kDelta ? ", delta" : ", theta"));
            const RamModel model = ordinalCfa(c.items, c.thresholds, c.groups, scaling, c.stdLv);
            const RamCountResult r = countOf(model);
            ASSERT_EQ(r.stop, CountStop::kNone) << r.reason;
            ASSERT_TRUE(r.determined);
            EXPECT_EQ(r.solutions, c.solutions);
            EXPECT_EQ(r.solutionsModulo, 1U);
            // The model's flips only: one per group's factor with std.lv.
            EXPECT_EQ(r.flips.generators.size(), c.stdLv ? c.groups : 0U);
            std::vector<int64_t> values(model.parameterCount, 1), modulo(model.parameterCount, 1);
            for (const auto& e : model.entries) {
                if (e.matrix == velmora::RamMatrix::kA && e.kind == velmora::RamKind::kFree && c.stdLv) values[e.param] = 2;
            }
            EXPECT_EQ(valuesOf(r.values), values);
            EXPECT_EQ(valuesOf(r.valuesModulo), modulo);
            EXPECT_EQ(valuesOf(countOf(model).values), values);  // repeats
        }
    }
}

// The equations of an ordinal model vanish at the point its moments came
// from: under theta with every auxiliary scale e_y = 1 there, under delta
// with the residual variances of the responses that remain unknowns at
// 1/δ² - λ².
TEST(RamFibreSystem, OrdinalEquationsVanishAtTheDrawnPoint) {
    for (velmora::RamScaling scaling : {velmora::RamScaling::kDelta, velmora::RamScaling::kTheta}) {
        const RamModel model = ordinalCfa(4, 2, 2, scaling, true);
        const uint32_t q = 65521;
        velmora::RandomTool tool(5, q, nullptr);
        const velmora::RamPoint point = velmora::drawRamPoint(model, tool);
        const velmora::CountMoments moments = velmora::ramMomentsAt(model, point, q);
        ASSERT_EQ(moments.thresholds.size(), 2U);
        const velmora::CountSystem system = velmora::ramFibreSystem(model, moments, point.data, q, nullptr);
        std::vector<uint64_t> at(system.vars, 0);
        for (uint64_t v = 0; v < system.vars; ++v) {
            if (system.unknownParameter[v] != UINT64_MAX) {
                at[v] = point.theta[system.unknownParameter[v]];
            } else if (scaling == velmora::RamScaling::kTheta) {
                ASSERT_GE(system.unknownFlipped[v], model.parameterCount);
                at[v] = 1;
            } else {
                // The residual variance r of the response y: 1/δ² - λ².
                const uint64_t y = system.unknownFlipped[v] - model.parameterCount, g = y / 4, i = y % 4;
                uint64_t lambda = 0, delta = 1;
                for (const auto& e : model.entries) {
                    if (e.group != g || e.row != i) continue;
                    if (e.matrix == velmora::RamMatrix::kA) lambda = point.theta[e.param];
                    if (e.matrix == velmora::RamMatrix::kD && e.kind == velmora::RamKind::kFree) delta = point.theta[e.param];
                }
                uint64_t inverse = 1, base = delta * delta % q;
                for (uint64_t k = q - 2; k > 0; k >>= 1, base = base * base % q) {
                    if (k & 1) inverse = inverse * base % q;
                }
                at[v] = (inverse + q - lambda * lambda % q) % q;
            }
        }
        expectSystemHoldsAt(system, at, model, point, q);
    }
}

// Two levels: y (0) on x (1) within, y on w (1) between. With y's between
// intercept fixed at 0, its within intercept is the mean of y and one value
// each; free at both levels, only their sum is identified and the two have
// no finite count, while the rest keep one value.
TEST(CountRamValues, TwoLevelsWithAWithinInterceptOfASharedVariable) {
    RamModel m;
    m.groups = {{2, {0, 1}, true}, {2, {0, 1}, true}};
    m.entries = {path(0, 1, 0, 0), cov(0, 0, 0, 1), cov(0, 1, 1, 2), mean(0, 1, 3), mean(0, 0, 4),
                 path(1, 1, 0, 5), cov(1, 0, 0, 6), cov(1, 1, 1, 7), mean(1, 1, 8),
                 {1, velmora::RamMatrix::kM, 0, 0, velmora::RamKind::kFixed, 0, "0"}};
    m.parameterCount = 9;
    m.levels = {{0, 1, {{0, 0}}}};
    const RamCountResult fixed = countOf(m);
    ASSERT_EQ(fixed.stop, CountStop::kNone) << fixed.reason;
    EXPECT_EQ(fixed.solutions, 1U);
    EXPECT_EQ(valuesOf(fixed.values), std::vector<int64_t>(9, 1));

    m.entries.back() = mean(1, 0, 9);
    m.parameterCount = 10;
    const RamCountResult both = countOf(m);
    ASSERT_EQ(both.stop, CountStop::kNone) << both.reason;
    EXPECT_TRUE(both.infinite);
    EXPECT_EQ(valuesOf(both.values), (std::vector<int64_t>{1, 1, 1, 1, 0, 1, 1, 1, 1, 0}));
}

}  // namespace
