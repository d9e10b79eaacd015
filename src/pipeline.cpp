#include "pipeline.h"

#include <stdexcept>

#include "component.h"

namespace velmora {

RunObserver::~RunObserver() = default;
void RunObserver::linksFound(const std::vector<uint64_t>&, const std::vector<NodePair>&) {}
void RunObserver::componentHandled(const std::vector<uint64_t>&, ComponentAction, uint64_t, uint64_t) {}
void RunObserver::exponentExamined(uint64_t) {}
void RunObserver::cycleFound(uint64_t, uint64_t, const std::vector<uint64_t>&, int64_t, int64_t, int64_t,
                             int64_t) {}
void RunObserver::runFinished(uint64_t) {}

std::vector<NodePair> missingEdges(uint64_t n, const std::vector<NodePair>& bidirected) {
    std::vector<bool> joined(n * n, false);
    for (const NodePair& e : bidirected) {
        joined[e.first * n + e.second] = true;
        joined[e.second * n + e.first] = true;
    }
    std::vector<NodePair> missing;
    for (uint64_t i = 0; i + 1 < n; ++i) {
        for (uint64_t j = i + 1; j < n; ++j) {
            if (!joined[i * n + j]) missing.emplace_back(i, j);
        }
    }
    return missing;
}

void generateTreks(const LambdaTable& lambda, const OmegaTable& omega, const SigmaTable& sigma,
                   const std::vector<uint64_t>& parents, int64_t p) {
    const uint64_t n = parents.size() + 1;
    auto sig = [&sigma](uint64_t x, uint64_t y) { return sigma[x][y]->getInTermsOfLambdaAndOmega(); };
    auto set = [&sigma](uint64_t x, uint64_t y, int64_t v) {
        sigma[x][y]->setInTermsOfLambdaAndOmega(v);
        sigma[y][x]->setInTermsOfLambdaAndOmega(v);
    };

    // X(0) = ε(0), so σ(0, 0) = ω(0, 0); and for i >= 1 with parent c,
    // σ(0, i) = λ(c, i) σ(0, c) + ω(0, i).
    sigma[0][0]->setInTermsOfLambdaAndOmega(omega[0][0]->getValue());
    for (uint64_t i = 1; i < n; ++i) {
        const uint64_t c = parents[i - 1];
        int64_t v = multiply(sig(0, c), lambda[c][i]->getValue(), p);
        if (omega[0][i]) v = addMod(v, omega[0][i]->getValue(), p);
        set(0, i, v);
    }

    // From X(j) = λ_j X(c) + ε(j) and X(k) = λ_k X(d) + ε(k):
    // σ(j, k) = λ_j σ(c, k) + λ_k σ(j, d) - λ_j λ_k σ(c, d) + ω(j, k).
    // With c < j <= k and d < k, all three σ on the right are already set.
    for (uint64_t j = 1; j < n; ++j) {
        const uint64_t c = parents[j - 1];
        const int64_t lj = lambda[c][j]->getValue();
        for (uint64_t k = j; k < n; ++k) {
            const uint64_t d = parents[k - 1];
            const int64_t lk = lambda[d][k]->getValue();
            const int64_t e = multiply(sig(c, k), lj, p);
            const int64_t f = multiply(sig(j, d), lk, p);
            const int64_t g = multiply(lj, lk, p);
            const int64_t h = multiply(sig(c, d), g, p);
            int64_t r = subMod(addMod(e, f, p), h, p);
            if (omega[j][k]) r = addMod(r, omega[j][k]->getValue(), p);
            set(j, k, r);
        }
    }
}

int64_t computeRank(uint64_t a, uint64_t b, uint64_t c, uint64_t d, const std::shared_ptr<RandomTool>& tool,
                    const SigmaTable& sigma) {
    const int64_t p = tool->getPrime();
    const int64_t s1 = sigma[c][d]->getInTermsOfLambdaAndOmega();
    const int64_t s2 = sigma[a][d]->getInTermsOfLambdaAndOmega();
    const int64_t s3 = sigma[c][b]->getInTermsOfLambdaAndOmega();
    const int64_t s4 = sigma[a][b]->getInTermsOfLambdaAndOmega();
    if (s1 == 0 && s2 == 0 && s3 == 0 && s4 == 0) return 0;
    // Rows a, c and columns b, d: the determinant σ(a,b) σ(c,d) - σ(a,d) σ(c,b).
    const int64_t x = multiply(s1, s4, p);
    const int64_t y = multiply(s3, s2, p);
    return x == y ? 1 : 2;
}

IdentificationResult identify(const std::vector<NodePair>& bidirected, const std::vector<uint64_t>& parents,
                              std::optional<uint64_t> seed, std::optional<int64_t> prime, PrimalityTest isPrime,
                              RunObserver* observer) {
    const uint64_t runSeed = seed ? *seed : generateSeed();
    const auto tool = std::make_shared<RandomTool>(runSeed, prime, isPrime);
    const int64_t p = tool->getPrime();
    const uint64_t up = static_cast<uint64_t>(p);
    if (up < static_cast<uint64_t>(kPrimeLow) || up >= static_cast<uint64_t>(kPrimeHigh)) {
        throw std::invalid_argument("The prime should be between 2^58 and 2^59");
    }

    const uint64_t n = parents.size() + 1;
    auto parentOf = [&parents](uint64_t k) { return parents[k - 1]; };
    LambdaTable lambda(n);
    OmegaTable omega(n);
    SigmaTable sigma(n);

    // The draws, in this order: λ by child, ω of the bidirected pairs in input
    // order (a repeated pair draws again and replaces the earlier one), the
    // error variances by node.
    for (uint64_t k = 1; k < n; ++k) {
        lambda[parentOf(k)][k] = std::make_shared<Lambda>(tool, parentOf(k), k);
    }
    for (const NodePair& e : bidirected) {
        auto w = std::make_shared<Omega>(tool, e.first, e.second);
        omega[e.second][e.first] = w;
        omega[e.first][e.second] = std::move(w);
    }
    for (uint64_t i = 0; i < n; ++i) omega[i][i] = std::make_shared<Omega>(tool, i, i);
    // The n² Sigma objects are made in one allocation, row after row; every
    // handle shares ownership of the whole block (the aliasing form of
    // shared_ptr), so the block lives while any handle, such as a Fraction
    // of the result, still refers to one of its objects.
    auto sigmaBlock = std::make_shared<std::vector<Sigma>>();
    sigmaBlock->reserve(n * n);
    for (uint64_t x = 0; x < n; ++x) {
        for (uint64_t y = 0; y < n; ++y) {
            sigmaBlock->emplace_back(x, y);
            sigma[x][y] = std::shared_ptr<Sigma>(sigmaBlock, &sigmaBlock->back());
        }
    }

    generateTreks(lambda, omega, sigma, parents, p);

    std::vector<uint64_t> rootList;
    std::vector<NodePair> kept;
    for (const NodePair& e : missingEdges(n, bidirected)) {
        if (e.first == 0) {
            rootList.push_back(e.second);
        } else if (computeRank(e.first, e.second, parentOf(e.first), parentOf(e.second), tool, sigma) == 2) {
            kept.push_back(e);
        }
    }
    if (observer) observer->linksFound(rootList, kept);

    IdentificationResult result;
    result.entries.resize(n);
    result.seed = runSeed;
    result.prime = p;

    // The root is an instrument for every node it is not joined to:
    // λ(parent(j), j) = σ(0, j) / σ(0, parent(j)).
    for (uint64_t j : rootList) {
        result.entries[j] = Fraction(sigma[0][j], sigma[0][parentOf(j)]);
    }

    // Kept pairs come in lexicographic order, so every list ends up ascending.
    MissingEdgeGraph graph(n);
    for (const NodePair& e : kept) {
        graph[e.first].push_back(e.second);
        graph[e.second].push_back(e.first);
    }

    std::vector<bool> visited(n, false);
    for (uint64_t k = 1; k < n; ++k) {
        if (!visited[k]) identifyComponent(k, n, visited, tool, graph, parents, sigma, result.entries, observer);
    }
    if (observer) observer->runFinished(tool->getDrawCount());
    return result;
}

}  // namespace velmora
