// The identification pipeline: covariance evaluation, missing edges, the
// rank test, and identify's own behaviour (draw order, root fractions,
// links, argument checks, reproducibility).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "field.h"
#include "model.h"
#include "pipeline.h"
#include "test_support.h"

namespace {

using velmora::IdentificationResult;
using velmora::NodePair;
using velmora::RandomTool;
using velmora::UInt128;
using velmora_test::expectThrowExactly;
using velmora_test::kTwo58;
using velmora_test::kTwo59;
using velmora_test::RecordingObserver;
using velmora_test::replayDraws;

const int64_t kPrime = velmora_test::kPrimeHigh;  // the largest prime below 2^59

int64_t mulAdd(int64_t a, int64_t b, int64_t c, int64_t p) {
    return static_cast<int64_t>((static_cast<UInt128>(a) * static_cast<UInt128>(b) + static_cast<UInt128>(c)) %
                                static_cast<UInt128>(p));
}

// Everything a result says, one line per entry: Fractions with their values,
// Cycles and Paths through their text forms (which carry codes and reasons).
std::string describe(const IdentificationResult& r) {
    std::ostringstream os;
    os << "seed " << r.seed << ", prime " << r.prime << "\n";
    for (std::size_t k = 0; k < r.entries.size(); ++k) {
        os << k << ": ";
        const velmora::EdgeIdentification& e = r.entries[k];
        if (!e) {
            os << "none";
        } else if (const auto* f = std::get_if<velmora::Fraction>(&*e)) {
            os << "fraction " << *f << " = " << f->getP()->getInTermsOfLambdaAndOmega() << " / "
               << f->getQ()->getInTermsOfLambdaAndOmega();
        } else if (const auto* c = std::get_if<velmora::Cycle>(&*e)) {
            os << "cycle " << *c;
        } else {
            os << "path " << std::get<velmora::Path>(*e);
        }
        os << "\n";
    }
    return os.str();
}

std::string entryText(const IdentificationResult& r, std::size_t k) {
    const velmora::EdgeIdentification& e = r.entries.at(k);
    if (!e) return "none";
    std::ostringstream os;
    std::visit([&os](const auto& record) { os << record; }, *e);
    return os.str();
}

// ---------------------------------------------------------------------------
// Covariance evaluation

struct Tables {
    velmora::LambdaTable lambda;
    velmora::OmegaTable omega;
    velmora::SigmaTable sigma;
};

// The symbol tables of a model, created in identify's order from `tool`.
Tables buildTables(const std::vector<uint64_t>& parents, const std::vector<NodePair>& bidirected,
                   const std::shared_ptr<RandomTool>& tool) {
    const uint64_t n = parents.size() + 1;
    Tables t{velmora::LambdaTable(n), velmora::OmegaTable(n), velmora::SigmaTable(n)};
    for (uint64_t k = 1; k < n; ++k) {
        t.lambda[parents[k - 1]][k] = std::make_shared<velmora::Lambda>(tool, parents[k - 1], k);
    }
    for (const NodePair& e : bidirected) {
        auto w = std::make_shared<velmora::Omega>(tool, e.first, e.second);
        t.omega[e.first][e.second] = w;
        t.omega[e.second][e.first] = w;
    }
    for (uint64_t i = 0; i < n; ++i) t.omega[i][i] = std::make_shared<velmora::Omega>(tool, i, i);
    for (uint64_t x = 0; x < n; ++x) {
        for (uint64_t y = 0; y < n; ++y) t.sigma[x][y] = std::make_shared<velmora::Sigma>(x, y);
    }
    return t;
}

using Matrix = std::vector<std::vector<int64_t>>;

// Σ = (I - Λ)^-T Ω (I - Λ)^-1 modulo p, straight from the matrices. With
// T = (I - Λ)^-1, T (I - Λ) = I gives T[i][j] = δij + T[i][par(j)] λj
// (column 0 has no parent: T[i][0] = δi0); then Σ = T^T (Ω T).
Matrix directCovariance(const std::vector<uint64_t>& parents, const Tables& t, int64_t p) {
    const std::size_t n = parents.size() + 1;
    const UInt128 P = static_cast<UInt128>(p);
    Matrix T(n, std::vector<int64_t>(n, 0)), omega(n, std::vector<int64_t>(n, 0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (t.omega[i][j]) omega[i][j] = t.omega[i][j]->getValue();
            int64_t v = i == j ? 1 : 0;
            if (j > 0) {
                const uint64_t c = parents[j - 1];
                v = mulAdd(T[i][c], t.lambda[c][j]->getValue(), v, p);
            }
            T[i][j] = v;
        }
    }
    auto product = [&](const Matrix& A, bool transposeA, const Matrix& B) {
        Matrix C(n, std::vector<int64_t>(n, 0));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                UInt128 sum = 0;  // n products below 2^118 each: no overflow
                for (std::size_t m = 0; m < n; ++m) {
                    const int64_t a = transposeA ? A[m][i] : A[i][m];
                    sum += static_cast<UInt128>(a) * static_cast<UInt128>(B[m][j]);
                }
                C[i][j] = static_cast<int64_t>(sum % P);
            }
        }
        return C;
    };
    return product(T, true, product(omega, false, T));
}

int64_t largestPrimeBelow2To59() {
    int64_t p = kTwo59 - 1;
    while (!velmora_test::millerRabin(p)) p -= 2;
    return p;
}

TEST(GenerateTreksTest, EqualsTheMatrixFormulaOnRandomModels) {
    const int64_t p = largestPrimeBelow2To59();
    std::mt19937_64 rng(20240611);
    for (uint64_t n : {1, 2, 2, 3, 4, 6, 9, 14, 20, 31}) {
        for (int density : {0, 1, 3}) {  // bidirected pairs kept with probability density / 4
            std::vector<uint64_t> parents;
            for (uint64_t k = 1; k < n; ++k) parents.push_back(rng() % k);
            std::vector<NodePair> bidirected;
            for (uint64_t i = 0; i < n; ++i) {
                for (uint64_t j = i + 1; j < n; ++j) {
                    if (static_cast<int>(rng() % 4) < density) {
                        bidirected.push_back(rng() % 2 ? NodePair(i, j) : NodePair(j, i));
                    }
                }
            }
            const auto tool = std::make_shared<RandomTool>(rng(), p, nullptr);
            const Tables t = buildTables(parents, bidirected, tool);
            const uint64_t drawsBefore = tool->getDrawCount();
            velmora::generateTreks(t.lambda, t.omega, t.sigma, parents, p);
            EXPECT_EQ(tool->getDrawCount(), drawsBefore);

            const Matrix expected = directCovariance(parents, t, p);
            for (uint64_t x = 0; x < n; ++x) {
                for (uint64_t y = 0; y < n; ++y) {
                    ASSERT_EQ(t.sigma[x][y]->getInTermsOfLambdaAndOmega(), expected[x][y])
                        << "n " << n << ", density " << density << ", entry (" << x << ", " << y << ")";
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Missing edges and the rank test

TEST(MissingEdgesTest, ListsUnjoinedPairsInOrderAsSmallerLarger) {
    struct Case {
        uint64_t n;
        std::vector<NodePair> bidirected;
        std::vector<NodePair> expected;
    };
    const std::vector<Case> cases = {
        {1, {}, {}},
        {2, {{1, 0}}, {}},
        {3, {{2, 0}}, {{0, 1}, {1, 2}}},
        {4, {}, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        // Repeated pairs, in both orientations, count once.
        {4, {{3, 1}, {0, 2}, {1, 3}, {3, 1}}, {{0, 1}, {0, 3}, {1, 2}, {2, 3}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velmora::missingEdges(c.n, c.bidirected), c.expected) << "n " << c.n;
    }
}

TEST(ComputeRankTest, RankOfRowsACAndColumnsBD) {
    const int64_t p = kPrime;
    struct Case {
        uint64_t a, b, c, d;
        int64_t ab, ad, cb, cd;  // the matrix [[σ(a,b), σ(a,d)], [σ(c,b), σ(c,d)]]
        int64_t rank;
    };
    const Case cases[] = {
        {1, 3, 0, 2, 0, 0, 0, 0, 0},
        {1, 3, 0, 2, 0, 0, 0, 9, 1},          // one nonzero entry
        {1, 3, 0, 2, 2, 3, 4, 6, 1},          // proportional rows
        {1, 3, 0, 2, p - 1, 1, 1, p - 1, 1},  // determinant 1 - 1 modulo p
        {1, 3, 0, 2, 2, 3, 5, 7, 2},
        {1, 3, 0, 2, 0, 3, 5, 0, 2},
        {1, 2, 0, 0, 6, 3, 2, 1, 1},  // two children of the root: column d = row c
        {2, 3, 0, 2, 4, 6, 2, 3, 1},  // 2 is the parent of 3: columns 3 and 2
        {2, 3, 0, 2, 4, 6, 2, 5, 2},
    };
    std::mt19937_64 rng(7);
    for (const Case& k : cases) {
        // Fill a symmetric table with random values, then place the case's
        // four entries, so that reading any other entry shows.
        velmora::SigmaTable sigma(4);
        for (uint64_t x = 0; x < 4; ++x) {
            for (uint64_t y = 0; y < 4; ++y) sigma[x][y] = std::make_shared<velmora::Sigma>(x, y);
        }
        auto set = [&sigma](uint64_t x, uint64_t y, int64_t v) {
            sigma[x][y]->setInTermsOfLambdaAndOmega(v);
            sigma[y][x]->setInTermsOfLambdaAndOmega(v);
        };
        for (uint64_t x = 0; x < 4; ++x) {
            for (uint64_t y = x; y < 4; ++y) set(x, y, static_cast<int64_t>(rng() % static_cast<uint64_t>(p)));
        }
        set(k.a, k.b, k.ab);
        set(k.a, k.d, k.ad);
        set(k.c, k.b, k.cb);
        set(k.c, k.d, k.cd);
        const auto tool = std::make_shared<RandomTool>(1, p, nullptr);
        EXPECT_EQ(velmora::computeRank(k.a, k.b, k.c, k.d, tool, sigma), k.rank)
            << "(" << k.a << ", " << k.b << ", " << k.c << ", " << k.d << ") [[" << k.ab << ", " << k.ad << "], ["
            << k.cb << ", " << k.cd << "]]";
        EXPECT_EQ(tool->getDrawCount(), 0U);
    }
}

// ---------------------------------------------------------------------------
// identify

TEST(IdentifyTest, SingleNodeDrawsOnlyItsErrorVariance) {
    RecordingObserver obs;
    const IdentificationResult r = velmora::identify({}, {}, uint64_t(77), kPrime, nullptr, &obs);
    ASSERT_EQ(r.entries.size(), 1U);
    EXPECT_FALSE(r.entries[0].has_value());
    EXPECT_EQ(r.seed, 77U);
    EXPECT_EQ(r.prime, kPrime);
    EXPECT_EQ(obs.runFinishedCalls, 1);
    EXPECT_EQ(obs.drawCount, 1U);
    EXPECT_TRUE(obs.rootList.empty());
    EXPECT_TRUE(obs.components.empty());
}

TEST(IdentifyTest, TwoNodesGiveARootFraction) {
    RecordingObserver obs;
    const uint64_t seed = 31;
    const IdentificationResult r = velmora::identify({}, {0}, seed, kPrime, nullptr, &obs);
    ASSERT_EQ(r.entries.size(), 2U);
    EXPECT_FALSE(r.entries[0].has_value());
    ASSERT_TRUE(r.entries[1].has_value());
    ASSERT_EQ(r.entries[1]->index(), std::size_t(velmora::kFraction));
    EXPECT_EQ(entryText(r, 1), "(σ_0,1)/(σ_0,0)");

    // Draws: λ(0,1), ω(0,0), ω(1,1); σ(0,1) = λ ω(0,0) over σ(0,0) = ω(0,0).
    const std::vector<int64_t> v = replayDraws(seed, kPrime, 3);
    const velmora::Fraction& f = std::get<velmora::Fraction>(*r.entries[1]);
    EXPECT_EQ(f.getQ()->getInTermsOfLambdaAndOmega(), v[1]);
    EXPECT_EQ(f.getP()->getInTermsOfLambdaAndOmega(), mulAdd(v[0], v[1], 0, kPrime));
    EXPECT_EQ(obs.rootList, (std::vector<uint64_t>{1}));
    EXPECT_TRUE(obs.kept.empty());
    EXPECT_EQ(obs.drawCount, 3U);
}

TEST(IdentifyTest, ChainWithRootJoinedToItsEndInEitherOrientation) {
    // 0 -> 1 -> 2 with 0 <-> 2: node 1 is identified through the root, the
    // missing edge {1, 2} has rank 2 (its determinant is -ω(0,2) ω(1,1)) and
    // becomes a link, so node 2 borrows node 1's identification.
    const std::vector<uint64_t> parents = {0, 1};
    std::string first;
    for (const std::vector<NodePair>& bidirected : {std::vector<NodePair>{{0, 2}}, std::vector<NodePair>{{2, 0}}}) {
        RecordingObserver obs;
        const IdentificationResult r = velmora::identify(bidirected, parents, uint64_t(5), kPrime, nullptr, &obs);
        EXPECT_EQ(obs.rootList, (std::vector<uint64_t>{1}));
        EXPECT_EQ(obs.kept, (std::vector<NodePair>{{1, 2}}));
        EXPECT_FALSE(r.entries[0].has_value());
        EXPECT_EQ(entryText(r, 1), "(σ_0,1)/(σ_0,0)");
        EXPECT_EQ(entryText(r, 2), "->1");
        if (first.empty()) {
            first = describe(r);
        } else {
            EXPECT_EQ(describe(r), first);
        }
    }
}

TEST(IdentifyTest, TwoChildrenOfTheRootFailTheRankTest) {
    // Without bidirected edges the matrix of {1, 2} is
    // [[λ1 λ2 ω00, λ1 ω00], [λ2 ω00, ω00]], of determinant 0.
    RecordingObserver obs;
    const IdentificationResult r = velmora::identify({}, {0, 0}, uint64_t(3), kPrime, nullptr, &obs);
    EXPECT_EQ(obs.rootList, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(obs.kept.empty());
    EXPECT_EQ(entryText(r, 2), "(σ_0,2)/(σ_0,0)");
}

TEST(IdentifyTest, RepeatedPairDrawsAgainAndTheLaterOmegaWins) {
    // 0 -> 1, 0 -> 2 -> 3, with 0 <-> 2 given twice. Draws: λ1, λ2, λ3
    // (0..2), ω(0,2) twice (3, 4), ω(0,0) .. ω(3,3) (5..8), then the
    // component stage. Node 3's fraction has the denominator
    // σ(0,2) = λ2 ω(0,0) + ω(0,2), which shows which ω(0,2) was kept.
    const uint64_t seed = 11;
    const std::vector<int64_t> v = replayDraws(seed, kPrime, 9);
    RecordingObserver obs;
    const IdentificationResult r =
        velmora::identify({{0, 2}, {2, 0}}, {0, 0, 2}, seed, kPrime, nullptr, &obs);

    ASSERT_EQ(entryText(r, 1), "(σ_0,1)/(σ_0,0)");
    ASSERT_EQ(entryText(r, 3), "(σ_0,3)/(σ_0,2)");
    const velmora::Fraction& f1 = std::get<velmora::Fraction>(*r.entries[1]);
    const velmora::Fraction& f3 = std::get<velmora::Fraction>(*r.entries[3]);
    EXPECT_EQ(f1.getQ()->getInTermsOfLambdaAndOmega(), v[5]);
    const int64_t sigma02 = mulAdd(v[1], v[5], v[4], kPrime);
    EXPECT_EQ(f3.getQ()->getInTermsOfLambdaAndOmega(), sigma02);
    EXPECT_EQ(f3.getP()->getInTermsOfLambdaAndOmega(), mulAdd(v[2], sigma02, 0, kPrime));

    // Node 2 has no link and no root fraction: its one-node component makes
    // the first draw after the nine symbol draws.
    EXPECT_TRUE(obs.kept.empty());
    ASSERT_EQ(obs.components.size(), 3U);
    EXPECT_EQ(obs.components[1].nodes, (std::vector<uint64_t>{2}));
    EXPECT_EQ(obs.components[1].firstDraw, 9U);
    EXPECT_EQ(obs.components[1].drawCount, 1U);
    EXPECT_EQ(obs.drawCount, 10U);
    EXPECT_FALSE(r.entries[2].has_value());
}

TEST(IdentifyTest, PrimeMustLieInTheRange) {
    for (int64_t p : {kTwo58, kTwo59 - 1}) {
        const IdentificationResult r = velmora::identify({}, {0}, uint64_t(1), p, nullptr);
        EXPECT_EQ(r.prime, p);
    }
    for (int64_t p : {kTwo59, kTwo58 - 1, int64_t(-1), std::numeric_limits<int64_t>::min()}) {
        RecordingObserver obs;
        expectThrowExactly<std::invalid_argument>(
            [&] { velmora::identify({}, {0}, uint64_t(1), p, nullptr, &obs); },
            "The prime should be between 2^58 and 2^59");
        EXPECT_EQ(obs.linksFoundCalls, 0) << "prime " << p;
    }
    expectThrowExactly<std::invalid_argument>(
        [] { velmora::identify({}, {0}, uint64_t(1), std::nullopt, nullptr); },
        "No prime supplied and no primality-testing function provided");
}

TEST(IdentifyTest, SeedAndPrimeFixTheRun) {
    // A star whose children are all joined to the root, with bidirected edges
    // along the ring 1-2-3-4-5-1: the missing edges form the ring 1-3-5-2-4-1,
    // an odd cycle of links, so the run finds an identifying cycle.
    const std::vector<uint64_t> parents = {0, 0, 0, 0, 0};
    const std::vector<NodePair> bidirected = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5},
                                              {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 1}};
    const uint64_t seed = 424242;

    const IdentificationResult searched =
        velmora::identify(bidirected, parents, seed, std::nullopt, velmora_test::millerRabin);
    EXPECT_EQ(searched.seed, seed);
    EXPECT_EQ(searched.prime, velmora::generatePrime(velmora::derivePrimeSeed(seed), velmora_test::millerRabin));
    const std::string text = describe(searched);
    ASSERT_NE(text.find("cycle"), std::string::npos) << text;

    // The same seed with the prime given explicitly, and that run repeated.
    EXPECT_EQ(describe(velmora::identify(bidirected, parents, seed, searched.prime, nullptr)), text);
    EXPECT_EQ(describe(velmora::identify(bidirected, parents, seed, searched.prime, nullptr)), text);

    // Without a seed, the generated one comes back and repeats the run.
    const IdentificationResult fresh = velmora::identify(bidirected, parents, std::nullopt, kPrime, nullptr);
    EXPECT_EQ(describe(velmora::identify(bidirected, parents, fresh.seed, kPrime, nullptr)), describe(fresh));
}

}  // namespace
