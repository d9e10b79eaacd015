// Component identification. The links of a run (missing bidirected edges of
// rank 2) group the nodes into components; within one, every link's
// missing-edge equation
//     σ[x][y] - λx σ[par(x)][y] - λy σ[x][par(y)] + λx λy σ[par(x)][par(y)] = 0
// ties λy to λx by a Möbius map. A component that already holds an identified
// node passes its identification on along paths of links. Otherwise the
// component matrix, a k x k matrix of 2 x 2 blocks (one randomly weighted
// block per link, a random scalar block on the diagonal), is searched for a
// closed walk whose block product is not scalar: an identifying cycle, which
// yields a quadratic equation for λ of its start node.
#ifndef VELMORA_COMPONENT_H
#define VELMORA_COMPONENT_H

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "control.h"
#include "matrix.h"
#include "model.h"
#include "tables.h"

namespace velmora {

/// Components of at least this many nodes are searched by bisection over
/// powers (findIdentifyingCycleFaster), smaller ones length by length.
constexpr uint64_t kFasterSearchSize = 50;

/// Work space of the component stage that a run allocates once, not once
/// per component or per path: the position of every component node, and the
/// search records of the breadth-first path search (reset after each search
/// through the list of the nodes it touched).
struct ComponentScratch {
    explicit ComponentScratch(uint64_t n) : position(n, 0), predecessor(n, 0), discovered(n, 0) {}
    std::vector<uint64_t> position;
    std::vector<uint64_t> predecessor;
    std::vector<unsigned char> discovered;
    std::vector<uint64_t> touched;
};

/// Handles the component of `start` (unvisited, never 0): marks its nodes
/// visited, then gives its nodes paths or searches it for a cycle. The
/// control (checks, threads, memory limit) and the scratch are optional.
void identifyComponent(uint64_t start, uint64_t n, std::vector<bool>& visited,
                       const std::shared_ptr<RandomTool>& tool, const MissingEdgeGraph& graph,
                       const std::vector<uint64_t>& parents, const SigmaTable& sigma,
                       std::vector<EdgeIdentification>& entries, RunObserver* observer = nullptr,
                       RunControl* control = nullptr, ComponentScratch* scratch = nullptr);

/// Appends the unvisited part of the component of `node` to `component` in
/// depth-first preorder (adjacency lists in their stored order).
void floodComponent(uint64_t node, std::vector<bool>& visited, std::vector<uint64_t>& component,
                    const MissingEdgeGraph& graph);

/// Gives an empty, non-root `start` a Path to its nearest node holding a
/// Fraction or a Cycle (breadth-first, first discovery wins). Throws
/// std::logic_error if its component holds none.
void bfsPropagate(uint64_t start, uint64_t n, const MissingEdgeGraph& graph, std::vector<EdgeIdentification>& entries);

/// bfsPropagate with the search records of `scratch` (sized for n nodes).
void bfsPropagate(uint64_t start, const MissingEdgeGraph& graph, std::vector<EdgeIdentification>& entries,
                  ComponentScratch& scratch, RunControl* control = nullptr);

/// (P + Q√S) / (R + T√S) in the field extended by a square root of S.
class FASTP {
public:
    FASTP() = default;
    FASTP(int64_t P, int64_t Q, int64_t R, int64_t S, int64_t T) : P_(P), Q_(Q), R_(R), S_(S), T_(T) {}
    int64_t getP() const { return P_; }
    int64_t getQ() const { return Q_; }
    int64_t getR() const { return R_; }
    int64_t getS() const { return S_; }
    int64_t getT() const { return T_; }
    void setP(int64_t v) { P_ = v; }
    void setQ(int64_t v) { Q_ = v; }
    void setR(int64_t v) { R_ = v; }
    void setS(int64_t v) { S_ = v; }
    void setT(int64_t v) { T_ = v; }

private:
    int64_t P_ = 0;
    int64_t Q_ = 0;
    int64_t R_ = 0;
    int64_t S_ = 0;
    int64_t T_ = 0;
};

std::ostream& operator<<(std::ostream& os, const FASTP& f);

/// The missing-edge equation of a link u - v with λu = x and λv = y,
/// multiplied by both denominators, is A + B√S; getA and getB return A and
/// B. e1 = σ[par(u)][par(v)], e2 = σ[u][par(v)], e3 = σ[par(u)][v],
/// e4 = σ[u][v].
int64_t getA(const FASTP& x, const FASTP& y, int64_t p, int64_t e1, int64_t e2, int64_t e3, int64_t e4);
int64_t getB(const FASTP& x, const FASTP& y, int64_t p, int64_t e1, int64_t e2, int64_t e3, int64_t e4);

/// Carries λs = ((b - c) + √d) / (2a) through the component of s and tests
/// both roots against the other links; makes the Cycle in entries[s]
/// one-identifiable where only one root fits. a and d must be nonzero.
void checkSolutions(int64_t a, int64_t b, int64_t c, int64_t d, int64_t p, uint64_t s, uint64_t n,
                    const std::vector<uint64_t>& component, const MissingEdgeGraph& graph,
                    const std::vector<uint64_t>& parents, const SigmaTable& sigma,
                    std::vector<EdgeIdentification>& entries, RunControl* control = nullptr);

/// Where an identifying cycle starts: its length and the component position
/// of its start node.
struct CycleStart {
    uint64_t length;
    uint64_t position;
};

/// The search of findIdentifyingCycle: the first length L = 2, 3, ..., k at
/// which a diagonal block of M^L is non-scalar, and the lowest such position.
std::optional<CycleStart> findCycleStart(const BlockMatrix& M, int64_t p, RunControl* control = nullptr);

/// The search of findIdentifyingCycleFaster: M^k first, then bisection on
/// the exponent in [2, k], then M^L once more. Reports every exponent it
/// examines to the observer, in order.
std::optional<CycleStart> findCycleStartFaster(const BlockMatrix& M, int64_t p, RunObserver* observer = nullptr,
                                               RunControl* control = nullptr);

/// The completion steps shared by both searches: trace the walk, store the
/// Cycle on its start node, give every other node of the component a Path,
/// and classify the cycle.
void completeIdentifyingCycle(CycleStart start, uint64_t n, int64_t p, const std::vector<uint64_t>& component,
                              const BlockMatrix& M, const MissingEdgeGraph& graph,
                              const std::vector<uint64_t>& parents, const SigmaTable& sigma,
                              std::vector<EdgeIdentification>& entries, RunObserver* observer = nullptr,
                              RunControl* control = nullptr, ComponentScratch* scratch = nullptr);

/// Cycle search length by length, for components of fewer than 50 nodes.
void findIdentifyingCycle(uint64_t n, int64_t p, const std::vector<uint64_t>& component, const BlockMatrix& M,
                          const MissingEdgeGraph& graph, const std::vector<uint64_t>& parents,
                          const SigmaTable& sigma, std::vector<EdgeIdentification>& entries,
                          RunObserver* observer = nullptr, RunControl* control = nullptr,
                          ComponentScratch* scratch = nullptr);

/// Cycle search by bisection on the exponent, for components of 50 nodes or more.
void findIdentifyingCycleFaster(uint64_t n, int64_t p, const std::vector<uint64_t>& component,
                                const BlockMatrix& M, const MissingEdgeGraph& graph,
                                const std::vector<uint64_t>& parents, const SigmaTable& sigma,
                                std::vector<EdgeIdentification>& entries, RunObserver* observer = nullptr,
                                RunControl* control = nullptr, ComponentScratch* scratch = nullptr);

/// A closed walk of L steps from `start` (positions of M) whose block product
/// is non-scalar, given that block [start][start] of M^L is non-scalar. Each
/// step takes the lowest position that keeps the rest of the walk possible.
std::vector<uint64_t> selfReducibility(uint64_t start, uint64_t k, uint64_t L, int64_t p, const BlockMatrix& M,
                                       RunControl* control = nullptr);

}  // namespace velmora

#endif  // VELMORA_COMPONENT_H
