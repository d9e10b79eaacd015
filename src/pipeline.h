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

#include "control.h"
#include "field.h"
#include "model.h"
#include "tables.h"

namespace velmora {

/// Runs one identification. parents[k - 1] is the parent of node k (with
/// parents[k - 1] < k); every pair holds two distinct nodes below n. Throws
/// std::invalid_argument for a prime outside [2^58, 2^59) or for no prime and
/// no test, InsufficientMemory (before anything is allocated) for a model
/// larger than the memory limit of the settings, whatever the settings'
/// check throws to stop the run, and std::logic_error for internal faults.
IdentificationResult identify(const std::vector<NodePair>& bidirected, const std::vector<uint64_t>& parents,
                              std::optional<uint64_t> seed, std::optional<int64_t> prime, PrimalityTest isPrime,
                              RunObserver* observer = nullptr, const RunSettings& settings = RunSettings());

/// Every unordered pair of distinct nodes that no bidirected edge joins, as
/// (smaller, larger) in lexicographic order; pairs with the root included.
/// identify visits the same pairs in the same order without storing them
/// (forEachMissingEdge).
std::vector<NodePair> missingEdges(uint64_t n, const std::vector<NodePair>& bidirected);

/// The bidirected partners of every node, each list ascending and without
/// repeats, in one array: the partners of i are
/// partners[offsets[i] .. offsets[i + 1]).
struct PartnerLists {
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> partners;
};
PartnerLists partnerLists(uint64_t n, const std::vector<NodePair>& bidirected);

/// Sets every Sigma of the table to σ(x, y) mod p, the covariance
/// (I - Λ)^-T Ω (I - Λ)^-1 evaluated at the symbols' values.
void generateTreks(const LambdaTable& lambda, const OmegaTable& omega, const SigmaTable& sigma,
                   const std::vector<uint64_t>& parents, int64_t p, RunControl* control = nullptr);

/// Rank (0, 1 or 2) over the field of the 2 x 2 matrix with rows a, c and
/// columns b, d of the covariance table.
int64_t computeRank(uint64_t a, uint64_t b, uint64_t c, uint64_t d, const std::shared_ptr<RandomTool>& tool,
                    const SigmaTable& sigma);

}  // namespace velmora

#endif  // VELMORA_PIPELINE_H
