// The identification pipeline: one call of identify builds the run's symbols,
// evaluates the covariance matrix at a random point of the prime field, finds
// the edges identified through the root, links the other missing bidirected
// edges that pass the rank test, and hands each component of linked nodes to
// the component stage.
#ifndef VELMORA_PIPELINE_H
#define VELMORA_PIPELINE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "field.h"
#include "model.h"

namespace velmora {

using NodePair = std::pair<uint64_t, uint64_t>;

/// An n x n table of shared symbol handles, stored row after row in one block
/// and indexed table[row][column]. Empty handles stand for absent symbols.
template <class T>
class SymbolTable {
public:
    using Handle = std::shared_ptr<T>;

    explicit SymbolTable(uint64_t n = 0) : n_(n), cells_(n * n) {}

    uint64_t size() const { return n_; }
    Handle* operator[](uint64_t row) { return cells_.data() + row * n_; }
    const Handle* operator[](uint64_t row) const { return cells_.data() + row * n_; }

private:
    uint64_t n_;
    std::vector<Handle> cells_;
};

using LambdaTable = SymbolTable<Lambda>;
using OmegaTable = SymbolTable<Omega>;
using SigmaTable = SymbolTable<Sigma>;

/// Links of the run: one adjacency list per node, each in increasing node
/// order; every link is listed at both ends; node 0 never occurs.
using MissingEdgeGraph = std::vector<std::vector<uint64_t>>;

/// What the component stage does with a component.
enum class ComponentAction { kPath, kCycleSearch, kFasterSearch };

/// Optional window into a run, for tests and diagnostics. identify and the
/// component stage call it at fixed points; the default does nothing. It
/// cannot change a run.
class RunObserver {
public:
    virtual ~RunObserver();
    /// The root list and the kept links, once the rank tests are done.
    virtual void linksFound(const std::vector<uint64_t>& rootList, const std::vector<NodePair>& kept);
    /// A component handed to the component stage: its nodes in depth-first
    /// preorder, what happens to it, and its draws (the index of its first
    /// draw among all draws of the run, and how many it made).
    virtual void componentHandled(const std::vector<uint64_t>& component, ComponentAction action,
                                  uint64_t firstDraw, uint64_t drawCount);
    /// A power of the component matrix examined by the faster cycle search.
    virtual void exponentExamined(uint64_t exponent);
    /// A cycle found: its length, start position and walk (component
    /// positions), and the product of the blocks along the walk as
    /// [[q00, q01], [q10, q11]].
    virtual void cycleFound(uint64_t length, uint64_t startPosition, const std::vector<uint64_t>& walk,
                            int64_t q00, int64_t q01, int64_t q10, int64_t q11);
    /// The run is complete; drawCount random values were drawn in all.
    virtual void runFinished(uint64_t drawCount);
};

/// Runs one identification. parents[k - 1] is the parent of node k (with
/// parents[k - 1] < k); every pair holds two distinct nodes below n. Throws
/// std::invalid_argument for a prime outside [2^58, 2^59) or for no prime and
/// no test, std::logic_error for internal faults.
IdentificationResult identify(const std::vector<NodePair>& bidirected, const std::vector<uint64_t>& parents,
                              std::optional<uint64_t> seed, std::optional<int64_t> prime, PrimalityTest isPrime,
                              RunObserver* observer = nullptr);

/// Every unordered pair of distinct nodes that no bidirected edge joins, as
/// (smaller, larger) in lexicographic order; pairs with the root included.
std::vector<NodePair> missingEdges(uint64_t n, const std::vector<NodePair>& bidirected);

/// Sets every Sigma of the table to σ(x, y) mod p, the covariance
/// (I - Λ)^-T Ω (I - Λ)^-1 evaluated at the symbols' values.
void generateTreks(const LambdaTable& lambda, const OmegaTable& omega, const SigmaTable& sigma,
                   const std::vector<uint64_t>& parents, int64_t p);

/// Rank (0, 1 or 2) over the field of the 2 x 2 matrix with rows a, c and
/// columns b, d of the covariance table.
int64_t computeRank(uint64_t a, uint64_t b, uint64_t c, uint64_t d, const std::shared_ptr<RandomTool>& tool,
                    const SigmaTable& sigma);

}  // namespace velmora

#endif  // VELMORA_PIPELINE_H
