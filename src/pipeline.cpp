#include "pipeline.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "component.h"

namespace velmora {

namespace {

// Rank (0, 1 or 2) of [[s4, s2], [s3, s1]]: the matrix with rows a, c and
// columns b, d when s1 = σ(c,d), s2 = σ(a,d), s3 = σ(c,b), s4 = σ(a,b).
inline int64_t rankOfValues(int64_t s1, int64_t s2, int64_t s3, int64_t s4, const FastModulus& mod) {
    if ((s1 | s2 | s3 | s4) == 0) return 0;
    return mod.multiply(s1, s4) == mod.multiply(s3, s2) ? 1 : 2;
}

// Calls f(i, j) for every missing pair (i, j), i < j, in lexicographic
// order, without storing them: row i runs over j = i + 1 .. n - 1 and skips
// the partners of i, which come ascending. rowDone(i) follows every row.
template <class F, class G>
void forEachMissingEdge(uint64_t n, const PartnerLists& lists, F&& f, G&& rowDone) {
    for (uint64_t i = 0; i + 1 < n; ++i) {
        const uint64_t* partner = lists.partners.data() + lists.offsets[i];
        const uint64_t* const partnersEnd = lists.partners.data() + lists.offsets[i + 1];
        while (partner != partnersEnd && *partner <= i) ++partner;
        uint64_t j = i + 1;
        while (j < n) {
            // Up to the next partner (or the end), every pair is missing.
            const uint64_t stop = partner == partnersEnd ? n : *partner;
            for (; j < stop; ++j) f(i, j);
            if (partner != partnersEnd) {
                j = stop + 1;
                ++partner;
            }
        }
        rowDone(i);
    }
}

// Whole rows σ[x][0 .. n) of the stored upper triangle for x = 1, 2, ... in
// increasing order. The part left of the diagonal is a column of the
// triangle, spread over all earlier rows; gathering it one row at a time
// would read one cache line per entry. The rows are taken in blocks of
// kBlock instead: for every earlier row, the kBlock entries of the block's
// columns lie side by side and are read together. Entries of rows inside
// the block (y in [x0, x)) are read when row x is asked for, so a row may
// be asked for while the rows before it in its block are still being
// written, as the covariance recurrence does.
class RowCursor {
public:
    static constexpr uint64_t kBlock = 16;

    explicit RowCursor(const SigmaTable& sigma) : sigma_(sigma), n_(sigma.size()), rows_(kBlock * sigma.size()) {}

    /// Row x with σ[x][y] filled for y < x only; the caller fills (or
    /// writes) the rest. Valid until the next call.
    int64_t* leftOfDiagonal(uint64_t x) {
        if (!loaded_ || x >= first_ + kBlock) load(x);
        int64_t* row = rows_.data() + (x - first_) * n_;
        for (uint64_t y = first_; y < x; ++y) row[y] = sigma_.upperRow(y)[x];
        return row;
    }

    /// The whole row x.
    const int64_t* whole(uint64_t x) {
        int64_t* row = leftOfDiagonal(x);
        const int64_t* upper = sigma_.upperRow(x);
        std::copy(upper + x, upper + n_, row + x);
        return row;
    }

private:
    void load(uint64_t x0) {
        loaded_ = true;
        first_ = x0;
        const uint64_t width = std::min(kBlock, n_ - x0);
        for (uint64_t y = 0; y < x0; ++y) {
            const int64_t* source = sigma_.upperRow(y) + x0;
            for (uint64_t b = 0; b < width; ++b) rows_[b * n_ + y] = source[b];
        }
    }

    const SigmaTable& sigma_;
    uint64_t n_;
    std::vector<int64_t> rows_;
    bool loaded_ = false;
    uint64_t first_ = 0;
};

}  // namespace

PartnerLists partnerLists(uint64_t n, const std::vector<NodePair>& bidirected) {
    PartnerLists lists;
    lists.offsets.assign(n + 1, 0);
    for (const NodePair& e : bidirected) {
        ++lists.offsets[e.first + 1];
        ++lists.offsets[e.second + 1];
    }
    for (uint64_t i = 0; i < n; ++i) lists.offsets[i + 1] += lists.offsets[i];
    lists.partners.resize(lists.offsets[n]);
    std::vector<uint64_t> fill(lists.offsets.begin(), lists.offsets.end() - 1);
    for (const NodePair& e : bidirected) {
        lists.partners[fill[e.first]++] = e.second;
        lists.partners[fill[e.second]++] = e.first;
    }
    // Sort every list and drop repeated pairs, closing the gaps.
    uint64_t out = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const auto first = lists.partners.begin() + static_cast<std::ptrdiff_t>(lists.offsets[i]);
        const auto last = lists.partners.begin() + static_cast<std::ptrdiff_t>(lists.offsets[i + 1]);
        std::sort(first, last);
        const auto unique = std::unique(first, last);
        lists.offsets[i] = out;
        for (auto it = first; it != unique; ++it) lists.partners[out++] = *it;
    }
    lists.offsets[n] = out;
    lists.partners.resize(out);
    return lists;
}

std::vector<NodePair> missingEdges(uint64_t n, const std::vector<NodePair>& bidirected) {
    std::vector<NodePair> missing;
    forEachMissingEdge(
        n, partnerLists(n, bidirected), [&missing](uint64_t i, uint64_t j) { missing.emplace_back(i, j); },
        [](uint64_t) {});
    return missing;
}

void generateTreks(const LambdaTable& lambda, const OmegaTable& omega, const SigmaTable& sigma,
                   const std::vector<uint64_t>& parents, int64_t p, RunControl* control) {
    const uint64_t n = parents.size() + 1;
    // The symbols' values, gathered once: λ of every child, and the ω of
    // the upper triangle ([j][k], j <= k) in row order, which the
    // recurrence below meets in exactly that order.
    std::vector<int64_t> lam(n, 0);
    for (uint64_t k = 1; k < n; ++k) lam[k] = lambda.get(parents[k - 1], k)->getValue();
    std::vector<std::pair<uint64_t, int64_t>> upper;  // (j * n + k, ω(j, k))
    omega.forEach([&upper, n](uint64_t j, uint64_t k, const Omega& w) {
        if (j <= k) upper.emplace_back(j * n + k, w.getValue());
    });
    std::sort(upper.begin(), upper.end());
    auto nextOmega = upper.begin();
    // ω(j, k) when present (advancing through `upper`), 0 otherwise.
    auto omegaAt = [&nextOmega, &upper](uint64_t key) -> int64_t {
        while (nextOmega != upper.end() && nextOmega->first < key) ++nextOmega;
        return nextOmega != upper.end() && nextOmega->first == key ? nextOmega->second : 0;
    };

    const FastModulus mod(p);
    // X(0) = ε(0), so σ(0, 0) = ω(0, 0); and for i >= 1 with parent c,
    // σ(0, i) = λ(c, i) σ(0, c) + ω(0, i).
    int64_t* const row0 = sigma.upperRow(0);
    row0[0] = omega.get(0, 0)->getValue();
    for (uint64_t i = 1; i < n; ++i) {
        int64_t v = mod.multiply(row0[parents[i - 1]], lam[i]);
        row0[i] = addMod(v, omegaAt(i), p);
    }
    if (control) control->step(n);

    // From X(j) = λ_j X(c) + ε(j) and X(k) = λ_k X(d) + ε(k):
    // σ(j, k) = λ_j σ(c, k) + λ_k σ(j, d) - λ_j λ_k σ(c, d) + ω(j, k).
    // With c < j <= k and d < k, all three σ on the right are already set:
    // the rows before j are complete, and row j is filled left to right.
    // Only the upper triangle is stored, so the rows of c and j are first
    // copied whole (rowC, and rowJ up to j), and the inner loop reads them
    // without asking which triangle holds an entry.
    std::vector<int64_t> rowC(n);
    RowCursor cursor(sigma);
    for (uint64_t j = 1; j < n; ++j) {
        const uint64_t c = parents[j - 1];
        const int64_t lj = lam[j];
        sigma.fullRow(c, rowC.data());
        int64_t* const rowJ = cursor.leftOfDiagonal(j);  // filled from k = j on below
        int64_t* const upperJ = sigma.upperRow(j);
        for (uint64_t k = j; k < n; ++k) {
            const uint64_t d = parents[k - 1];
            const int64_t lk = lam[k];
            const int64_t e = mod.multiply(rowC[k], lj);
            const int64_t f = mod.multiply(rowJ[d], lk);
            const int64_t g = mod.multiply(lj, lk);
            const int64_t h = mod.multiply(rowC[d], g);
            int64_t r = subMod(addMod(e, f, p), h, p);
            r = addMod(r, omegaAt(j * n + k), p);
            upperJ[k] = r;
            rowJ[k] = r;
        }
        if (control) control->step(4 * (n - j) + n);
    }
    sigma.syncHandles();
}

int64_t computeRank(uint64_t a, uint64_t b, uint64_t c, uint64_t d, const std::shared_ptr<RandomTool>& tool,
                    const SigmaTable& sigma) {
    // Rows a, c and columns b, d: the determinant σ(a,b) σ(c,d) - σ(a,d) σ(c,b).
    return rankOfValues(sigma.value(c, d), sigma.value(a, d), sigma.value(c, b), sigma.value(a, b),
                        FastModulus(tool->getPrime()));
}

IdentificationResult identify(const std::vector<NodePair>& bidirected, const std::vector<uint64_t>& parents,
                              std::optional<uint64_t> seed, std::optional<int64_t> prime, PrimalityTest isPrime,
                              RunObserver* observer, const RunSettings& settings) {
    // The start of the run: the seed, the RandomTool (which fixes the prime),
    // the range of the prime, and the refusal of a model that cannot fit,
    // before anything of size n is allocated.
    const uint64_t n = parents.size() + 1;
    RunStart start = startRun(seed, prime, isPrime, settings, estimateMemory(n, bidirected.size()),
                              "A model of n = " + std::to_string(n) + " nodes");
    const uint64_t runSeed = start.seed;
    const std::shared_ptr<RandomTool>& tool = start.tool;
    const int64_t p = tool->getPrime();
    RunControl& control = start.control;
    control.enter(RunStage::kSetUp);

    auto parentOf = [&parents](uint64_t k) { return parents[k - 1]; };
    LambdaTable lambda(n);
    OmegaTable omega(n);

    // The draws, in this order: λ by child, ω of the bidirected pairs in input
    // order (a repeated pair draws again and replaces the earlier one), the
    // error variances by node.
    for (uint64_t k = 1; k < n; ++k) {
        lambda[parentOf(k)][k] = std::make_shared<Lambda>(tool, parentOf(k), k);
        control.step(64);
    }
    for (const NodePair& e : bidirected) {
        auto w = std::make_shared<Omega>(tool, e.first, e.second);
        omega[e.second][e.first] = w;
        omega[e.first][e.second] = std::move(w);
        control.step(64);
    }
    for (uint64_t i = 0; i < n; ++i) {
        omega[i][i] = std::make_shared<Omega>(tool, i, i);
        control.step(64);
    }
    const PartnerLists partners = partnerLists(n, bidirected);
    // Every Sigma(x, y) of the table exists from here on as a value; its
    // object is made when a handle is taken (the root fractions below).
    const SigmaTable sigma(n);

    control.enter(RunStage::kCovariance);
    generateTreks(lambda, omega, sigma, parents, p, &control);

    // One pass over the missing pairs, in order: the root's make the root
    // list, every other one is kept as a link when its rank test gives 2.
    control.enter(RunStage::kRankTests);
    std::vector<uint64_t> rootList;
    std::vector<NodePair> kept;
    const FastModulus mod(p);
    // The rows of i and par(i), copied whole when a row of pairs begins.
    RowCursor cursor(sigma);
    const int64_t* rowI = nullptr;
    std::vector<int64_t> rowPi(n);
    uint64_t currentRow = 0;
    forEachMissingEdge(
        n, partners,
        [&](uint64_t i, uint64_t j) {
            if (i == 0) {
                rootList.push_back(j);
                return;
            }
            if (i != currentRow) {
                currentRow = i;
                rowI = cursor.whole(i);
                sigma.fullRow(parentOf(i), rowPi.data());
            }
            // computeRank(i, j, par(i), par(j)) on the rows of i and par(i).
            const uint64_t pj = parentOf(j);
            if (rankOfValues(rowPi[pj], rowI[pj], rowPi[j], rowI[j], mod) == 2) kept.emplace_back(i, j);
        },
        [&control, n](uint64_t i) { control.step(2 * (n - i)); });
    if (observer) observer->linksFound(rootList, kept);

    IdentificationResult result;
    result.entries.resize(n);
    result.seed = runSeed;
    result.prime = p;

    // The root is an instrument for every node it is not joined to:
    // λ(parent(j), j) = σ(0, j) / σ(0, parent(j)). Both handles are shared
    // with the table (and with the fractions of siblings).
    for (uint64_t j : rootList) {
        result.entries[j] = Fraction(sigma[0][j], sigma[0][parentOf(j)]);
        control.step(16);
    }

    // Kept pairs come in lexicographic order, so every list ends up ascending.
    MissingEdgeGraph graph(n);
    for (const NodePair& e : kept) {
        graph[e.first].push_back(e.second);
        graph[e.second].push_back(e.first);
    }
    kept = std::vector<NodePair>();

    control.enter(RunStage::kComponents);
    ComponentScratch scratch(n);
    std::vector<bool> visited(n, false);
    for (uint64_t k = 1; k < n; ++k) {
        if (!visited[k]) {
            identifyComponent(k, n, visited, tool, graph, parents, sigma, result.entries, observer, &control,
                              &scratch);
        }
        control.step(1);
    }
    if (observer) observer->runFinished(tool->getDrawCount());
    return result;
}

}  // namespace velmora
