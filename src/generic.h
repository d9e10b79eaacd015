// Generic identifiability of every parameter of a linear structural equation
// model on any mixed graph: several parents, several roots, directed cycles,
// any bidirected edges. This is the fast path of the generic test for plain
// mixed graphs; ram.h decides every other model (latent variables, fixed
// values, shared parameters, means, groups, constraints) and sends the
// models that are plain mixed graphs here.
//
// The model. Nodes 0..n-1; a directed edge i -> j carries λ_ij = Λ[i][j]; a
// bidirected edge {k, l} carries ω_kl = Ω[k][l] = Ω[l][k]; node k carries
// its error variance ω_kk. With B = (I - Λ)^-1 the covariance matrix is
// Σ = Bᵀ Ω B. A parameter is generically identifiable when, at a generic
// point, finitely many parameter values give the same Σ; it is not when a
// whole curve of values does. By the Jacobian criterion (characteristic 0)
// parameter k is generically identifiable exactly when its unit vector lies
// in the row space of the Jacobian of (Λ, Ω) -> Σ at a generic point, that is
// when no direction of the Jacobian's null space moves it.
//
// The test evaluates all of this exactly over the run's prime field at a
// random point, drawn from the run's RandomTool in a fixed order, so that a
// run is repeatable from its seed and prime. The draws: every λ in the order
// of graph.directed, every ω in the order of graph.bidirected, every error
// variance by node (drawPoint), then compressedRows(graph) projection
// vectors of n values each, vector after vector, node by node (decideAt).
// generic.cpp explains the computation and bounds the probability of a
// wrong answer.
//
// Control: the whole test calls the check of its RunSettings on entering
// each of its stages (kGenericSetUp, kMoments, kCompression, kElimination,
// kNullSpace) and every RunSettings::checkInterval products inside them, and
// refuses a model whose estimated memory exceeds the limit before it
// allocates anything for it.
#ifndef VELMORA_GENERIC_H
#define VELMORA_GENERIC_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "field.h"

namespace velmora {

/// A mixed graph on the nodes 0..n-1. directed holds the edges (i, j) for
/// i -> j; bidirected the pairs (k, l) for k <-> l (orientation carries no
/// meaning). Neither may hold a node outside 0..n-1, a self-loop or an edge
/// twice (a bidirected pair counts once in either orientation).
struct MixedGraph {
    uint64_t n = 0;
    std::vector<std::pair<uint64_t, uint64_t>> directed;
    std::vector<std::pair<uint64_t, uint64_t>> bidirected;
};

/// The three kinds of parameters.
enum class ParameterType { kDirected, kBidirected, kVariance };

/// One parameter and its answer. from and to are the edge's nodes (from ->
/// to, or the pair as given); for an error variance both are the node.
struct GenericParameter {
    ParameterType type = ParameterType::kDirected;
    uint64_t from = 0;
    uint64_t to = 0;
    bool identified = false;
};

/// What genericIdentify returns. The parameters come in the order of the
/// draws: every λ in the order of graph.directed, every bidirected ω in the
/// order of graph.bidirected, then the error variances by node.
struct GenericResult {
    std::vector<GenericParameter> parameters;
    uint64_t rank = 0;             // rank of the Jacobian of (Λ, Ω) -> Σ
    uint64_t parameterCount = 0;   // its number of columns
    uint64_t freeDirections = 0;   // parameterCount - rank: dimension of its null space
    bool modelIdentified = false;  // full column rank: every parameter identified
    /// The bound of generic.cpp on the probability of a wrong answer:
    /// (n + (parameters + 1)(r + 1)(n + 2)) / (p - 1), r the rank of K.
    double errorBound = 0;
    uint64_t seed = 0;
    int64_t prime = 0;
};

/// The parameter values of a point, in draw order: lambda[e] for
/// graph.directed[e], omega[b] for graph.bidirected[b], variance[k] for node
/// k. Canonical residues.
struct GenericPoint {
    std::vector<int64_t> lambda;
    std::vector<int64_t> omega;
    std::vector<int64_t> variance;
};

/// Checks the graph: n >= 1, every node below n, no self-loop, no edge listed
/// twice. Throws std::invalid_argument with a message that names the row
/// (1-based, as the caller's matrices count them).
void checkMixedGraph(const MixedGraph& graph);

/// The whole test. Measures the model's memory (estimateGenericMemory)
/// against the limit of the settings first, then checks the graph, fixes the
/// seed (given, or generateSeed()), creates the run's RandomTool (the prime
/// given, or searched with isPrime), checks that the prime lies in
/// [2^58, 2^59), draws the point (drawPoint) and decides at it (decideAt),
/// which draws the projection vectors.
///
/// Throws InsufficientMemory for a model that cannot fit,
/// std::invalid_argument for an invalid graph, a prime out of range or no
/// prime and no test, std::runtime_error when I - Λ is singular at the drawn
/// point (an unlucky draw: another seed decides), and whatever the check of
/// the settings throws.
GenericResult genericIdentify(const MixedGraph& graph, std::optional<uint64_t> seed, std::optional<int64_t> prime,
                              PrimalityTest isPrime, const RunSettings& settings = RunSettings());

/// The point of a run, one getRandomSmallerPrime() draw each: every λ in
/// the order of graph.directed, every ω in the order of graph.bidirected,
/// every error variance by node.
GenericPoint drawPoint(const MixedGraph& graph, RandomTool& tool);

/// The decision at a given point. Draws the projection vectors from tool
/// (compressedRows(graph) vectors of n values, vector after vector, node by
/// node) and fills everything of the result but seed and prime. The graph
/// must pass checkMixedGraph. Throws std::runtime_error when I - Λ is
/// singular at the point. With a control, calls its check as genericIdentify
/// says; with nullVectors, fills it with a basis of the Jacobian's null space
/// (one vector per free direction, over the parameters in result order).
GenericResult decideAt(const MixedGraph& graph, const GenericPoint& point, RandomTool& tool,
                       RunControl* control = nullptr, std::vector<std::vector<uint64_t>>* nullVectors = nullptr);

/// Number of random projection vectors that decideAt draws: 0 without
/// directed edges, otherwise the number of directed edges plus 2.
uint64_t compressedRows(const MixedGraph& graph);

/// Bytes that the test of the graph holds at its peak, about 16 per pair of
/// directed edges (the compressed matrix and the upper factor of its
/// elimination); withDirections adds the null vectors over every parameter.
/// The inverse of the block of a feedback loop is measured when its size is
/// known (CycleSolver).
uint64_t estimateGenericMemory(const MixedGraph& graph, bool withDirections);
/// The same from the counts alone: n nodes, so many directed and bidirected
/// edges.
uint64_t estimateGenericMemory(uint64_t n, uint64_t directed, uint64_t bidirected, bool withDirections);

/// "The generic test of a model with E directed edges, P bidirected edges
/// and n = N variables", the subject of a refusal.
std::string genericSubject(const MixedGraph& graph);

}  // namespace velmora

#endif  // VELMORA_GENERIC_H
