// Randomised whole-run properties. Each model is identified with a fixed seed
// and prime; the run's RandomTool is then replayed from the same seed and
// prime to recover the drawn λ and ω, the covariance matrix is computed
// directly as G^T Ω G (G = (I - Λ)^-1, the sums of path products), and every
// identification the run reports is checked against this true point:
//
// - a Fraction σ(0, k) / σ(0, par(k)) equals λk;
// - the links are exactly the missing non-root pairs whose rank test gives
//   2, and the true λ satisfy the missing-edge equation of each;
// - a Path leads from a neighbour of its node along links to the nearest
//   node holding a Fraction or a Cycle;
// - a Cycle's walk follows links, its block product has the true λ of its
//   start node as a root of its quadratic, and its classification is what
//   the other root does when carried through the component numerically;
// - the component stage draws deg + 1 values per node of every searched
//   component, and nothing for a component that holds a Fraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "component_support.h"
#include "field.h"
#include "model.h"
#include "pipeline.h"
#include "test_support.h"

namespace {

using velmora::addMod;
using velmora::ComponentAction;
using velmora::EdgeIdentification;
using velmora::FieldMatrix;
using velmora::multiply;
using velmora::NodePair;
using velmora::subMod;
using velmora_test::ComponentRecord;
using velmora_test::holds;
using velmora_test::RecordingObserver;
using velmora_test::TestRng;

using Matrix = std::vector<std::vector<int64_t>>;

struct Model {
    std::string kind;
    std::vector<uint64_t> parents;
    std::vector<NodePair> bidirected;
    uint64_t n() const { return parents.size() + 1; }
    uint64_t par(uint64_t x) const { return parents[x - 1]; }
};

// ---------------------------------------------------------------------------
// Models.

enum class Tree { kUniform, kPath, kStar };

std::vector<uint64_t> randomParents(TestRng& rng, uint64_t n, Tree tree) {
    std::vector<uint64_t> parents(n - 1);
    for (uint64_t k = 1; k < n; ++k) {
        switch (tree) {
            case Tree::kUniform:
                parents[k - 1] = rng.uniform(0, k - 1);
                break;
            case Tree::kPath:
                parents[k - 1] = k - 1;
                break;
            case Tree::kStar:
                parents[k - 1] = 0;
                break;
        }
    }
    return parents;
}

// Each pair joined with the given probability; every node joined to the root
// when rootJoined (so that no Fraction exists and components are searched).
// Pairs come in random order and orientation, sometimes repeated.
std::vector<NodePair> randomBidirected(TestRng& rng, uint64_t n, double density, bool rootJoined) {
    std::vector<NodePair> pairs;
    for (uint64_t u = 0; u < n; ++u) {
        for (uint64_t v = u + 1; v < n; ++v) {
            if ((u == 0 && rootJoined) || rng.chance(density)) {
                pairs.push_back(rng.chance(0.5) ? NodePair{u, v} : NodePair{v, u});
            }
        }
    }
    const uint64_t repeats = pairs.empty() ? 0 : rng.uniform(0, 2);
    for (uint64_t r = 0; r < repeats; ++r) {
        const NodePair e = pairs[rng.uniform(0, pairs.size() - 1)];
        pairs.emplace_back(e.second, e.first);
    }
    for (uint64_t i = pairs.size(); i > 1; --i) std::swap(pairs[i - 1], pairs[rng.uniform(0, i - 1)]);
    return pairs;
}

// Every node joined to the root and every pair of non-root nodes joined,
// except the m pairs of a ring 1 - 2 - ... - m - 1: the links form one cycle
// of length m.
Model ringModel(uint64_t m, TestRng& rng) {
    Model model;
    model.kind = "ring of " + std::to_string(m);
    model.parents = randomParents(rng, m + 1, Tree::kUniform);
    for (uint64_t u = 0; u <= m; ++u) {
        for (uint64_t v = u + 1; v <= m; ++v) {
            const bool ring = u >= 1 && (v == u + 1 || (u == 1 && v == m));
            if (!ring) model.bidirected.emplace_back(u, v);
        }
    }
    return model;
}

std::vector<Model> models() {
    std::vector<Model> all;
    TestRng rng(20240601);
    const Tree trees[] = {Tree::kUniform, Tree::kPath, Tree::kStar};
    const double densities[] = {0.0, 0.15, 0.4, 0.7, 0.95};
    for (int i = 0; i < 150; ++i) {
        const uint64_t n = rng.uniform(2, 16);
        const Tree tree = trees[i % 3];
        all.push_back({"uniform", randomParents(rng, n, tree), randomBidirected(rng, n, densities[i % 5], false)});
    }
    const double rootDensities[] = {0.0, 0.1, 0.3, 0.5, 0.7};
    for (int i = 0; i < 150; ++i) {
        const uint64_t n = rng.uniform(3, 24);
        const Tree tree = trees[(i / 5) % 3];
        all.push_back(
            {"root-joined", randomParents(rng, n, tree), randomBidirected(rng, n, rootDensities[i % 5], true)});
    }
    // Components of 50 nodes and more, for the faster search.
    for (uint64_t n : {53, 61, 70}) {
        all.push_back({"big", randomParents(rng, n, Tree::kUniform), randomBidirected(rng, n, 0.03, true)});
    }
    // Rings of links, short ones (of four nodes especially) often leaving
    // only one admissible root, and one long enough for the faster search.
    for (int i = 0; i < 60; ++i) all.push_back(ringModel(i % 2 == 0 ? 4 : rng.uniform(3, 12), rng));
    for (uint64_t m : {17, 52}) all.push_back(ringModel(m, rng));
    return all;
}

// ---------------------------------------------------------------------------
// The true point of a run.

int64_t inverse(int64_t x, int64_t p) {
    int64_t result = 1, base = x;
    for (int64_t e = p - 2; e > 0; e >>= 1) {
        if (e & 1) result = multiply(result, base, p);
        base = multiply(base, base, p);
    }
    return result;
}

struct TruePoint {
    std::vector<int64_t> lambda;  // lambda[k]: the edge par(k) -> k
    Matrix sigma;
    uint64_t draws = 0;
};

TruePoint replay(const Model& model, uint64_t seed, int64_t p) {
    const uint64_t n = model.n();
    velmora::RandomTool tool(seed, p, nullptr);
    TruePoint t;
    t.lambda.assign(n, 0);
    for (uint64_t k = 1; k < n; ++k) t.lambda[k] = tool.getRandomSmallerPrime();
    Matrix omega(n, std::vector<int64_t>(n, 0));
    for (const auto& [u, v] : model.bidirected) omega[u][v] = omega[v][u] = tool.getRandomSmallerPrime();
    for (uint64_t i = 0; i < n; ++i) omega[i][i] = tool.getRandomSmallerPrime();
    t.draws = tool.getDrawCount();

    // G[a][b]: product of λ along the directed path from a down to b.
    Matrix G(n, std::vector<int64_t>(n, 0));
    for (uint64_t b = 0; b < n; ++b) {
        G[b][b] = 1;
        if (b == 0) continue;
        for (uint64_t a = 0; a < b; ++a) G[a][b] = multiply(G[a][model.par(b)], t.lambda[b], p);
    }
    Matrix omegaG(n, std::vector<int64_t>(n, 0));
    for (uint64_t a = 0; a < n; ++a) {
        for (uint64_t b = 0; b < n; ++b) {
            if (omega[a][b] == 0) continue;
            for (uint64_t y = 0; y < n; ++y) omegaG[a][y] = addMod(omegaG[a][y], multiply(omega[a][b], G[b][y], p), p);
        }
    }
    t.sigma.assign(n, std::vector<int64_t>(n, 0));
    for (uint64_t x = 0; x < n; ++x) {
        for (uint64_t a = 0; a < n; ++a) {
            if (G[a][x] == 0) continue;
            for (uint64_t y = 0; y < n; ++y) {
                t.sigma[x][y] = addMod(t.sigma[x][y], multiply(G[a][x], omegaG[a][y], p), p);
            }
        }
    }
    return t;
}

// ---------------------------------------------------------------------------
// Checking one run.

class RunChecker {
public:
    RunChecker(const Model& model, uint64_t seed, int64_t p, const velmora::IdentificationResult& result,
               const RecordingObserver& observer)
        : m_(model), n_(model.n()), p_(p), result_(result), obs_(observer), t_(replay(model, seed, p)) {
        joined_.assign(n_, std::vector<bool>(n_, false));
        for (const auto& [u, v] : m_.bidirected) joined_[u][v] = joined_[v][u] = true;
        graph_.assign(n_, {});
        for (uint64_t i = 1; i < n_; ++i) {
            for (uint64_t j = i + 1; j < n_; ++j) {
                if (!joined_[i][j] && rank(i, j) == 2) {
                    links_.emplace_back(i, j);
                    graph_[i].push_back(j);
                    graph_[j].push_back(i);
                }
            }
        }
    }

    // Statistics over all runs, so that the test can tell that it reached
    // every kind of result.
    std::map<std::string, int> tally;

    void check() {
        ASSERT_EQ(result_.prime, p_);
        ASSERT_EQ(result_.entries.size(), n_);
        EXPECT_FALSE(result_.entries[0].has_value());
        checkFractions();
        checkLinks();
        checkComponents();
        for (uint64_t v = 1; v < n_; ++v) {
            if (holds(result_.entries[v], velmora::kPath)) checkPath(v);
        }
    }

private:
    int64_t sig(uint64_t x, uint64_t y) const { return t_.sigma[x][y]; }
    uint64_t par(uint64_t x) const { return m_.par(x); }
    bool linked(uint64_t x, uint64_t y) const {
        return std::binary_search(graph_[x].begin(), graph_[x].end(), y);
    }
    bool isSource(uint64_t v) const {
        return holds(result_.entries[v], velmora::kFraction) || holds(result_.entries[v], velmora::kCycle);
    }

    // Rank of the coefficient matrix of the missing-edge equation of {i, j}.
    int rank(uint64_t i, uint64_t j) const {
        const int64_t a = sig(i, j), b = sig(i, par(j)), c = sig(par(i), j), d = sig(par(i), par(j));
        if (a == 0 && b == 0 && c == 0 && d == 0) return 0;
        return multiply(a, d, p_) == multiply(b, c, p_) ? 1 : 2;
    }

    // σ[x][y] - λx σ[par(x)][y] - λy σ[x][par(y)] + λx λy σ[par(x)][par(y)].
    int64_t equation(uint64_t x, uint64_t y, int64_t lx, int64_t ly) const {
        int64_t r = sig(x, y);
        r = subMod(r, multiply(lx, sig(par(x), y), p_), p_);
        r = subMod(r, multiply(ly, sig(x, par(y)), p_), p_);
        return addMod(r, multiply(multiply(lx, ly, p_), sig(par(x), par(y)), p_), p_);
    }

    void checkFractions() {
        for (uint64_t k = 1; k < n_; ++k) {
            const EdgeIdentification& e = result_.entries[k];
            if (joined_[0][k]) {
                EXPECT_FALSE(holds(e, velmora::kFraction)) << "node " << k << " is joined to the root";
                continue;
            }
            ASSERT_TRUE(holds(e, velmora::kFraction)) << "node " << k;
            const velmora::Fraction& f = std::get<velmora::Fraction>(*e);
            EXPECT_EQ(f.getP()->getX(), 0U);
            EXPECT_EQ(f.getP()->getY(), k);
            EXPECT_EQ(f.getQ()->getX(), 0U);
            EXPECT_EQ(f.getQ()->getY(), par(k));
            EXPECT_EQ(f.getP()->getInTermsOfLambdaAndOmega(), sig(0, k));
            EXPECT_EQ(f.getQ()->getInTermsOfLambdaAndOmega(), sig(0, par(k)));
            EXPECT_EQ(sig(0, k), multiply(t_.lambda[k], sig(0, par(k)), p_)) << "node " << k;
            ++tally["fraction"];
        }
    }

    void checkLinks() {
        std::vector<uint64_t> roots;
        for (uint64_t k = 1; k < n_; ++k) {
            if (!joined_[0][k]) roots.push_back(k);
        }
        EXPECT_EQ(obs_.rootList, roots);
        EXPECT_EQ(obs_.kept, links_);
        for (const auto& [x, y] : links_) {
            EXPECT_EQ(equation(x, y, t_.lambda[x], t_.lambda[y]), 0) << "link " << x << " - " << y;
        }
    }

    void checkComponents() {
        std::vector<bool> seen(n_, false);
        uint64_t draws = t_.draws;
        std::size_t handled = 0;
        for (uint64_t start = 1; start < n_; ++start) {
            if (seen[start]) continue;
            std::vector<uint64_t> nodes;
            std::deque<uint64_t> queue{start};
            seen[start] = true;
            while (!queue.empty()) {
                const uint64_t x = queue.front();
                queue.pop_front();
                nodes.push_back(x);
                for (uint64_t y : graph_[x]) {
                    if (!seen[y]) {
                        seen[y] = true;
                        queue.push_back(y);
                    }
                }
            }
            ASSERT_LT(handled, obs_.components.size());
            const ComponentRecord& c = obs_.components[handled++];
            ASSERT_EQ(c.nodes.front(), start);
            std::vector<uint64_t> sorted = c.nodes;
            std::sort(sorted.begin(), sorted.end());
            std::sort(nodes.begin(), nodes.end());
            ASSERT_EQ(sorted, nodes) << "component of " << start;
            SCOPED_TRACE("component of " + std::to_string(start) + " (" + std::to_string(nodes.size()) + " nodes)");

            const bool identified = std::any_of(nodes.begin(), nodes.end(), [this](uint64_t v) {
                return holds(result_.entries[v], velmora::kFraction);
            });
            EXPECT_EQ(c.firstDraw, draws);
            if (identified) {
                EXPECT_EQ(c.action, ComponentAction::kPath);
                EXPECT_EQ(c.drawCount, 0U);
                for (uint64_t v : nodes) {
                    if (!holds(result_.entries[v], velmora::kFraction)) {
                        EXPECT_TRUE(holds(result_.entries[v], velmora::kPath)) << "node " << v;
                    }
                }
                continue;
            }
            uint64_t expectedDraws = 0;
            for (uint64_t v : nodes) expectedDraws += graph_[v].size() + 1;
            EXPECT_EQ(c.drawCount, expectedDraws);
            draws += expectedDraws;
            const bool faster = nodes.size() >= 50;
            EXPECT_EQ(c.action, faster ? ComponentAction::kFasterSearch : ComponentAction::kCycleSearch);
            if (faster) {
                ++tally["faster search"];
                ASSERT_FALSE(c.exponents.empty());
                EXPECT_EQ(c.exponents.front(), nodes.size());
            }
            if (!c.cycleFound) {
                for (uint64_t v : nodes) EXPECT_FALSE(result_.entries[v].has_value()) << "node " << v;
                ++tally["no cycle"];
                continue;
            }
            const uint64_t s = c.nodes[c.startPosition];
            for (uint64_t v : nodes) {
                EXPECT_TRUE(holds(result_.entries[v], v == s ? velmora::kCycle : velmora::kPath)) << "node " << v;
            }
            if (holds(result_.entries[s], velmora::kCycle)) checkCycle(c, s);
        }
        EXPECT_EQ(handled, obs_.components.size());
        ASSERT_GE(obs_.runFinishedCalls, 1) << "runFinished not reported";
        EXPECT_EQ(obs_.drawCount, draws);
    }

    void checkPath(uint64_t v) {
        const std::vector<uint64_t> nodes = velmora_test::pathOf(result_.entries[v]);
        ASSERT_FALSE(nodes.empty());
        uint64_t prev = v;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_TRUE(linked(prev, nodes[i])) << "path of " << v << ": " << prev << " - " << nodes[i];
            if (i + 1 < nodes.size()) {
                EXPECT_FALSE(isSource(nodes[i])) << "path of " << v << " passes a source";
            }
            prev = nodes[i];
        }
        EXPECT_TRUE(isSource(nodes.back())) << "path of " << v;
        // Breadth-first distance to the nearest source.
        std::vector<int> dist(n_, -1);
        std::deque<uint64_t> queue{v};
        dist[v] = 0;
        int nearest = -1;
        while (!queue.empty() && nearest < 0) {
            const uint64_t x = queue.front();
            queue.pop_front();
            for (uint64_t y : graph_[x]) {
                if (dist[y] >= 0) continue;
                dist[y] = dist[x] + 1;
                if (isSource(y)) {
                    nearest = dist[y];
                    break;
                }
                queue.push_back(y);
            }
        }
        EXPECT_EQ(static_cast<int>(nodes.size()), nearest) << "path of " << v << " is not shortest";
        ++tally["path"];
    }

    // The Möbius map of the link x - y, applied to λx.
    struct Step {
        int64_t num, den;
    };
    Step carryStep(uint64_t x, uint64_t y, int64_t lx) const {
        return {subMod(multiply(lx, sig(y, par(x)), p_), sig(y, x), p_),
                subMod(multiply(lx, sig(par(y), par(x)), p_), sig(par(y), x), p_)};
    }

    void checkCycle(const ComponentRecord& c, uint64_t s) {
        const velmora::Cycle& cycle = velmora_test::cycleOf(result_.entries[s]);
        const std::vector<uint64_t> nodes = cycle.getNodes();
        ASSERT_EQ(nodes.size(), c.length);
        ASSERT_EQ(c.walk.size(), c.length);
        for (std::size_t j = 0; j < nodes.size(); ++j) EXPECT_EQ(nodes[j], c.nodes[c.walk[j]]);
        EXPECT_EQ(nodes.front(), s);

        // The unweighted blocks along the walk (a pause is the identity): the
        // random weights only scale the product.
        FieldMatrix U = velmora::kIdentityBlock;
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            const uint64_t x = nodes[j], y = nodes[(j + 1) % nodes.size()];
            if (x == y) continue;
            ASSERT_TRUE(linked(x, y)) << "cycle step " << x << " - " << y;
            const FieldMatrix block = {{{sig(par(x), y), sig(par(x), par(y))},
                                        {subMod(0, sig(x, y), p_), subMod(0, sig(x, par(y)), p_)}}};
            U = velmora::matrixMultiply(U, block, p_);
        }
        const FieldMatrix& Q = c.Q;
        EXPECT_FALSE(velmora_test::isScalar(Q));
        for (int a = 0; a < 4; ++a) {
            for (int b = a + 1; b < 4; ++b) {
                const int64_t ua = U[a / 2][a % 2], ub = U[b / 2][b % 2];
                const int64_t qa = Q[a / 2][a % 2], qb = Q[b / 2][b % 2];
                EXPECT_EQ(multiply(ua, qb, p_), multiply(ub, qa, p_))
                    << "the walk's product is not a multiple of its unweighted blocks";
            }
        }

        // Q01 λ² + (Q11 - Q00) λ - Q10 = 0 at the true λ of s.
        const int64_t ls = t_.lambda[s];
        const int64_t a = Q[0][1], bMinusC = subMod(Q[0][0], Q[1][1], p_);
        int64_t value = multiply(a, multiply(ls, ls, p_), p_);
        value = subMod(value, multiply(bMinusC, ls, p_), p_);
        value = subMod(value, Q[1][0], p_);
        ASSERT_EQ(value, 0) << "the true λ is not a root of the cycle's quadratic";

        // What the other root does decides the classification.
        const int32_t code = cycle.getIdentifiability();
        ++tally["cycle code " + std::to_string(code)];
        if (a == 0) {
            ++tally["leading coefficient 0"];
            EXPECT_EQ(code, 1);
            if (code == 1) {
                EXPECT_EQ(cycle.getReasonI(), par(s));
                EXPECT_EQ(cycle.getReasonJ(), s);
            }
            return;
        }
        const int64_t other = subMod(multiply(bMinusC, inverse(a, p_), p_), ls, p_);
        if (other == ls) {
            EXPECT_EQ(code, 2) << "double root";
            return;
        }
        // Carry both roots breadth first from s, as the solution check does;
        // the first node whose denominator vanishes for the other root makes
        // it inadmissible.
        std::vector<std::optional<int64_t>> truth(n_), alt(n_);
        truth[s] = ls;
        alt[s] = other;
        std::deque<uint64_t> queue{s};
        while (!queue.empty()) {
            const uint64_t x = queue.front();
            queue.pop_front();
            for (uint64_t y : graph_[x]) {
                if (truth[y]) continue;
                const Step st = carryStep(x, y, *truth[x]);
                const Step sa = carryStep(x, y, *alt[x]);
                ASSERT_NE(st.den, 0) << "the true λ of " << y << " would be infinite";
                truth[y] = multiply(st.num, inverse(st.den, p_), p_);
                EXPECT_EQ(*truth[y], t_.lambda[y]) << "carrying the true λ of " << s << " to " << y;
                if (sa.den == 0) {
                    ++tally["carried denominator 0"];
                    EXPECT_EQ(code, 1);
                    if (code == 1) {
                        EXPECT_EQ(cycle.getReasonI(), par(y));
                        EXPECT_EQ(cycle.getReasonJ(), y);
                    }
                    return;
                }
                alt[y] = multiply(sa.num, inverse(sa.den, p_), p_);
                queue.push_back(y);
            }
        }
        // Otherwise the first link, in component order, whose equation the
        // other root's values violate.
        for (uint64_t x : c.nodes) {
            for (uint64_t y : graph_[x]) {
                if (equation(x, y, *alt[x], *alt[y]) == 0) continue;
                EXPECT_EQ(code, 3);
                if (code == 3) {
                    EXPECT_EQ(cycle.getReasonI(), x);
                    EXPECT_EQ(cycle.getReasonJ(), y);
                }
                return;
            }
        }
        EXPECT_EQ(code, 0) << "both roots satisfy every link";
    }

    const Model& m_;
    uint64_t n_;
    int64_t p_;
    const velmora::IdentificationResult& result_;
    const RecordingObserver& obs_;
    TruePoint t_;
    std::vector<std::vector<bool>> joined_;
    std::vector<NodePair> links_;
    std::vector<std::vector<uint64_t>> graph_;
};

TEST(PropertyTest, RandomModelsAgreeWithTheirTruePoint) {
    std::map<std::string, int> tally;
    uint64_t index = 0;
    for (const Model& model : models()) {
        const uint64_t seed = 0x9E3779B97F4A7C15ULL * (index + 1);
        const int64_t p = velmora_test::kPrimes[index % 3];
        ++index;
        SCOPED_TRACE(model.kind + " model #" + std::to_string(index) + ", n = " + std::to_string(model.n()) +
                     ", seed " + std::to_string(seed) + ", prime " + std::to_string(p));
        RecordingObserver observer;
        const velmora::IdentificationResult result =
            velmora::identify(model.bidirected, model.parents, seed, p, nullptr, &observer);
        EXPECT_EQ(result.seed, seed);
        RunChecker checker(model, seed, p, result, observer);
        checker.check();
        for (const auto& [key, count] : checker.tally) tally[key] += count;
        if (HasFatalFailure()) return;
    }
    std::string summary;
    for (const auto& [key, count] : tally) summary += key + ": " + std::to_string(count) + "; ";
    RecordProperty("tally", summary);
    // The model mix must reach every kind of result it is meant to check.
    for (const char* kind : {"fraction", "path", "no cycle", "faster search", "cycle code 0",
                             "leading coefficient 0", "carried denominator 0", "cycle code 3"}) {
        EXPECT_GT(tally[kind], 0) << kind << " never occurred; " << summary;
    }
}

}  // namespace
