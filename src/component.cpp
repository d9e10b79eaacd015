#include "component.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

namespace velmora {

namespace {

Cycle& cycleOf(std::vector<EdgeIdentification>& entries, uint64_t s) { return std::get<Cycle>(*entries[s]); }

bool isSource(const EdgeIdentification& entry) {
    return entry.has_value() && (entry->index() == kFraction || entry->index() == kCycle);
}

}  // namespace

void floodComponent(uint64_t node, std::vector<bool>& visited, std::vector<uint64_t>& component,
                    const MissingEdgeGraph& graph) {
    // Depth-first preorder with an explicit stack of (node, next neighbour to
    // look at), so that long chains of links cannot exhaust the call stack.
    if (visited[node]) return;
    visited[node] = true;
    component.push_back(node);
    std::vector<std::pair<uint64_t, std::size_t>> stack{{node, 0}};
    while (!stack.empty()) {
        const uint64_t x = stack.back().first;
        const std::size_t next = stack.back().second;
        if (next == graph[x].size()) {
            stack.pop_back();
            continue;
        }
        ++stack.back().second;
        const uint64_t w = graph[x][next];
        if (!visited[w]) {
            visited[w] = true;
            component.push_back(w);
            stack.emplace_back(w, 0);
        }
    }
}

void bfsPropagate(uint64_t start, uint64_t n, const MissingEdgeGraph& graph,
                  std::vector<EdgeIdentification>& entries) {
    if (start == 0 || entries[start].has_value()) return;
    ComponentScratch scratch(n);
    bfsPropagate(start, graph, entries, scratch);
}

void bfsPropagate(uint64_t start, const MissingEdgeGraph& graph, std::vector<EdgeIdentification>& entries,
                  ComponentScratch& scratch, RunControl* control) {
    if (start == 0 || entries[start].has_value()) return;
    // The records of the nodes this search discovers are cleared when it
    // ends, however it ends, so that the next search finds them clear.
    struct Clear {
        ComponentScratch& s;
        ~Clear() {
            for (uint64_t x : s.touched) s.discovered[x] = 0;
            s.touched.clear();
        }
    } clear{scratch};
    std::vector<uint64_t>& predecessor = scratch.predecessor;
    std::vector<unsigned char>& discovered = scratch.discovered;
    std::vector<uint64_t> queue{start};
    std::size_t head = 0;
    // Breadth-first from start. The source is the first node holding a
    // Fraction or a Cycle to leave the queue; as the queue is first in, first
    // out, that is the first such node to be discovered, so the search can
    // stop at its discovery with the same source and the same chain of
    // predecessors. start itself is never a source (its entry is empty).
    uint64_t source = 0;
    bool found = false;
    while (!found) {
        if (head == queue.size()) {
            throw std::logic_error("bfsPropagate: Failure to find a path. Please report this error.");
        }
        const uint64_t x = queue[head++];
        for (uint64_t w : graph[x]) {
            if (discovered[w]) continue;
            discovered[w] = 1;
            scratch.touched.push_back(w);
            predecessor[w] = x;
            if (isSource(entries[w])) {
                source = w;
                found = true;
                break;
            }
            queue.push_back(w);
        }
        stepOf(control, graph[x].size() + 1);
    }
    std::vector<uint64_t> nodes{source};
    for (uint64_t x = source; predecessor[x] != start;) {
        x = predecessor[x];
        nodes.push_back(x);
    }
    std::reverse(nodes.begin(), nodes.end());
    entries[start] = Path(nodes);
}

void identifyComponent(uint64_t start, uint64_t n, std::vector<bool>& visited,
                       const std::shared_ptr<RandomTool>& tool, const MissingEdgeGraph& graph,
                       const std::vector<uint64_t>& parents, const SigmaTable& sigma,
                       std::vector<EdgeIdentification>& entries, RunObserver* observer, RunControl* control,
                       ComponentScratch* scratch) {
    const int64_t p = tool->getPrime();
    if (control) control->setStage(RunStage::kComponents);
    std::vector<uint64_t> component;
    floodComponent(start, visited, component, graph);
    stepOf(control, component.size());
    const uint64_t firstDraw = tool->getDrawCount();
    // The run's scratch, or one of this call's own.
    std::optional<ComponentScratch> ownScratch;
    auto work = [&]() -> ComponentScratch& { return scratch ? *scratch : ownScratch.emplace(n); };

    const bool holdsIdentified =
        std::any_of(component.begin(), component.end(), [&entries](uint64_t c) { return entries[c].has_value(); });
    if (holdsIdentified) {
        if (observer) observer->componentHandled(component, ComponentAction::kPath, firstDraw, 0);
        // Nothing to do for a lone identified node (the usual case: a node
        // identified through the root, with no links).
        if (component.size() == 1) return;
        ComponentScratch& records = work();
        for (uint64_t c : component) bfsPropagate(c, graph, entries, records, control);
        return;
    }

    const uint64_t k = component.size();
    if (control) control->refuseComponentIfTooLarge(k);
    ComponentScratch& records = work();
    std::vector<uint64_t>& position = records.position;
    for (uint64_t i = 0; i < k; ++i) position[component[i]] = i;
    auto sig = [&sigma](uint64_t x, uint64_t y) { return sigma.value(x, y); };
    auto par = [&parents](uint64_t x) { return parents[x - 1]; };

    // Block (i, j) of a link c - o: with λc = x / y, the row vector (x, y)
    // times the block is proportional to (λo, 1), by the link's missing-edge
    // equation. The random factor keeps sums of walk products from cancelling
    // by accident; the diagonal block d·I lets walks pause at a node. Draws:
    // per node in component order, one per link in list order, then one for
    // the diagonal.
    BlockMatrix M(k, k);
    for (uint64_t i = 0; i < k; ++i) {
        const uint64_t c = component[i];
        for (uint64_t o : graph[c]) {
            FieldMatrix& blk = M[i][position[o]];
            blk = {{{sig(par(c), o), sig(par(c), par(o))}, {negMod(sig(c, o), p), negMod(sig(c, par(o)), p)}}};
            const int64_t r = tool->getRandomSmallerPrime();
            for (auto& row : blk) {
                for (int64_t& e : row) e = multiply(e, r, p);
            }
        }
        const int64_t d = tool->getRandomSmallerPrime();
        M[i][i] = {{{d, 0}, {0, d}}};
        stepOf(control, 4 * (graph[c].size() + 1));
    }

    const bool faster = k >= kFasterSearchSize;
    if (observer) {
        observer->componentHandled(component, faster ? ComponentAction::kFasterSearch : ComponentAction::kCycleSearch,
                                   firstDraw, tool->getDrawCount() - firstDraw);
    }
    if (faster) {
        findIdentifyingCycleFaster(n, p, component, M, graph, parents, sigma, entries, observer, control, &records);
    } else {
        findIdentifyingCycle(n, p, component, M, graph, parents, sigma, entries, observer, control, &records);
    }
}

std::ostream& operator<<(std::ostream& os, const FASTP& f) {
    return os << "(" << f.getP() << " + " << f.getQ() << " sqrt(" << f.getS() << "))"
              << "/(" << f.getR() << " + " << f.getT() << " sqrt(" << f.getS() << "))";
}

// With x = (P1 + Q1√S)/(R1 + T1√S) and y = (P2 + Q2√S)/(R2 + T2√S), the
// equation e4 - x e3 - y e2 + x y e1 = 0 times both denominators is
//   e1 N1 N2 - e3 N1 D2 - e2 D1 N2 + e4 D1 D2 = A + B√S,
// where N1 N2 = (P1 P2 + Q1 Q2 S) + (P1 Q2 + Q1 P2)√S, and so on.
int64_t getA(const FASTP& x, const FASTP& y, int64_t p, int64_t e1, int64_t e2, int64_t e3, int64_t e4) {
    const int64_t S = x.getS();
    auto mul3 = [p](int64_t a, int64_t b, int64_t c) { return multiply(multiply(a, b, p), c, p); };
    auto mul4 = [p](int64_t a, int64_t b, int64_t c, int64_t d) {
        return multiply(multiply(multiply(a, b, p), c, p), d, p);
    };
    int64_t A = mul3(e1, x.getP(), y.getP());
    A = addMod(A, mul4(e1, x.getQ(), y.getQ(), S), p);
    A = subMod(A, mul3(e3, x.getP(), y.getR()), p);
    A = subMod(A, mul4(e3, x.getQ(), y.getT(), S), p);
    A = subMod(A, mul3(e2, x.getR(), y.getP()), p);
    A = subMod(A, mul4(e2, x.getT(), y.getQ(), S), p);
    A = addMod(A, mul3(e4, x.getR(), y.getR()), p);
    A = addMod(A, mul4(e4, x.getT(), y.getT(), S), p);
    return A;
}

int64_t getB(const FASTP& x, const FASTP& y, int64_t p, int64_t e1, int64_t e2, int64_t e3, int64_t e4) {
    auto mul3 = [p](int64_t a, int64_t b, int64_t c) { return multiply(multiply(a, b, p), c, p); };
    int64_t B = mul3(e1, x.getP(), y.getQ());
    B = addMod(B, mul3(e1, x.getQ(), y.getP()), p);
    B = subMod(B, mul3(e3, x.getP(), y.getT()), p);
    B = subMod(B, mul3(e3, x.getQ(), y.getR()), p);
    B = subMod(B, mul3(e2, x.getR(), y.getQ()), p);
    B = subMod(B, mul3(e2, x.getT(), y.getP()), p);
    B = addMod(B, mul3(e4, x.getR(), y.getT()), p);
    B = addMod(B, mul3(e4, x.getT(), y.getR()), p);
    return B;
}

void checkSolutions(int64_t a, int64_t b, int64_t c, int64_t d, int64_t p, uint64_t s, uint64_t n,
                    const std::vector<uint64_t>& component, const MissingEdgeGraph& graph,
                    const std::vector<uint64_t>& parents, const SigmaTable& sigma,
                    std::vector<EdgeIdentification>& entries, RunControl* control) {
    if (control) control->setStage(RunStage::kSolutionCheck);
    auto sig = [&sigma](uint64_t x, uint64_t y) { return sigma.value(x, y); };
    auto par = [&parents](uint64_t x) { return parents[x - 1]; };
    auto isZeroForOneRoot = [p](int64_t u, int64_t v, int64_t S) {
        // u + v√S vanishes for exactly one choice of √S iff u² = v² S (with
        // S nonzero and not both u, v zero).
        return multiply(u, u, p) == multiply(multiply(v, v, p), S, p);
    };

    // λs = ((b - c) + √d) / (2a); the conjugate stands for the other root.
    std::vector<std::optional<FASTP>> value(n);
    value[s] = FASTP(subMod(b, c, p), 1, addMod(a, a, p), d, 0);
    std::deque<uint64_t> queue{s};
    while (!queue.empty()) {
        const uint64_t x = queue.front();
        queue.pop_front();
        const FASTP vx = *value[x];
        for (uint64_t y : graph[x]) {
            if (value[y]) continue;
            // λy = (λx σ[y][par(x)] - σ[y][x]) / (λx σ[par(y)][par(x)] - σ[par(y)][x]),
            // numerator and denominator multiplied by Rx + Tx√S.
            const int64_t s1 = sig(par(y), par(x)), s2 = sig(y, par(x)), s3 = sig(par(y), x), s4 = sig(y, x);
            const FASTP vy(subMod(multiply(vx.getP(), s2, p), multiply(vx.getR(), s4, p), p),
                           subMod(multiply(vx.getQ(), s2, p), multiply(vx.getT(), s4, p), p),
                           subMod(multiply(vx.getP(), s1, p), multiply(vx.getR(), s3, p), p), vx.getS(),
                           subMod(multiply(vx.getQ(), s1, p), multiply(vx.getT(), s3, p), p));
            value[y] = vy;
            if (vy.getR() == 0 && vy.getT() == 0) {
                throw std::logic_error("checkSolutions: Divisor of FASTP is 0. Please report this error.");
            }
            if (isZeroForOneRoot(vy.getR(), vy.getT(), vy.getS())) {
                // One root would make λy infinite: it is not admissible.
                cycleOf(entries, s).setOneIdentifiableAZero(par(y), y);
                return;
            }
            queue.push_back(y);
        }
        stepOf(control, 16 * (graph[x].size() + 1));
    }

    for (uint64_t x : component) {
        for (uint64_t y : graph[x]) {
            const FASTP& vx = *value[x];
            const FASTP& vy = *value[y];
            const int64_t e1 = sig(par(x), par(y)), e2 = sig(x, par(y)), e3 = sig(par(x), y), e4 = sig(x, y);
            const int64_t A = getA(vx, vy, p, e1, e2, e3, e4);
            const int64_t B = getB(vx, vy, p, e1, e2, e3, e4);
            if (A == 0 && B == 0) continue;  // holds for both roots
            if (A == 0 || B == 0) {
                throw std::logic_error("checkSolutions: No solution exists. Please report this error.");
            }
            if (isZeroForOneRoot(A, B, vx.getS())) {
                cycleOf(entries, s).setOneIdentifiableOneOption(x, y);
                return;
            }
            throw std::logic_error("checkSolutions: FASTPs are not equal. Please report this error.");
        }
        stepOf(control, 64 * (graph[x].size() + 1));
    }
}

std::optional<CycleStart> findCycleStart(const BlockMatrix& M, int64_t p, RunControl* control) {
    const uint64_t k = M.rows();
    if (control) control->setStage(RunStage::kCycleSearch);
    if (k < 2) return std::nullopt;
    // P = M^(L-1) at the start of each round. The diagonal of M^L = P M is
    // read block by block from P and M; the full power is formed only when
    // the search has to go on to the next length.
    BlockMatrix P = M;
    for (uint64_t L = 2; L <= k; ++L) {
        for (uint64_t i = 0; i < k; ++i) {
            switch (classifyBlock(productBlock(P, M, i, i, p))) {
                case BlockForm::kNonScalar:
                    return CycleStart{L, i};
                case BlockForm::kLowerDefect:
                    throw std::logic_error("findIdentifyingCycle: No solution. Please report this error.");
                case BlockForm::kScalar:
                    break;
            }
            stepOf(control, 4 * k);
        }
        if (L < k) P = matrixMultiply(P, M, p, control);
    }
    return std::nullopt;
}

std::optional<CycleStart> findCycleStartFaster(const BlockMatrix& M, int64_t p, RunObserver* observer,
                                               RunControl* control) {
    const uint64_t k = M.rows();
    if (control) control->setStage(RunStage::kBlockProducts);
    if (k == 0) return std::nullopt;
    PowerScanner scanner(M, p, control);
    uint64_t index = 0;
    auto examine = [&](uint64_t e) {
        if (observer) observer->exponentExamined(e);
        return scanner.hasNonIdentityEntry(e, index);
    };
    // Walks of e steps pad to every greater length by pausing at a node (the
    // diagonal blocks are nonzero scalars), so "M^e has a non-scalar diagonal
    // block" holds from the shortest cycle's length up to k, barring an
    // unlucky random point; bisection finds that length.
    if (!examine(k)) return std::nullopt;
    uint64_t lo = 2, hi = k;
    if (k > 2) {
        while (lo < hi) {
            const uint64_t mid = (lo + hi) / 2;
            if (examine(mid)) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
    }
    if (!examine(lo)) {
        throw std::logic_error("findIdentifyingCycleFaster: No solution. Please report this error.");
    }
    return CycleStart{lo, index};
}

std::vector<uint64_t> selfReducibility(uint64_t start, uint64_t k, uint64_t L, int64_t p, const BlockMatrix& M,
                                       RunControl* control) {
    if (control) control->setStage(RunStage::kCycleSearch);
    if (L <= 1) return {start};
    // suffix[t] = column `start` of M^(L-1-t): block v sums the products of
    // all walks of L-1-t steps from v to start.
    std::vector<BlockMatrix> suffix(L);
    suffix[L - 1] = BlockMatrix(k, 1);
    suffix[L - 1][start][0] = kIdentityBlock;
    for (uint64_t t = L - 1; t-- > 0;) suffix[t] = matrixMultiply(M, suffix[t + 1], p, control);

    // Invariant: C (M^(L-t))[u][start] is non-scalar. It is a sum over v of
    // C M[u][v] suffix[t][v], so some v keeps it; take the lowest.
    std::vector<uint64_t> walk{start};
    FieldMatrix C = kIdentityBlock;
    uint64_t u = start;
    for (uint64_t t = 0; t + 1 < L; ++t) {
        bool chosen = false;
        for (uint64_t v = 0; v < k && !chosen; ++v) {
            const FieldMatrix& step = M[u][v];
            if ((step[0][0] | step[0][1] | step[1][0] | step[1][1]) == 0) continue;  // zero: scalar
            const FieldMatrix S = matrixMultiply(C, matrixMultiply(step, suffix[t][v][0], p), p);
            switch (classifyBlock(S)) {
                case BlockForm::kNonScalar:
                    C = matrixMultiply(C, step, p);
                    walk.push_back(v);
                    u = v;
                    chosen = true;
                    break;
                case BlockForm::kLowerDefect:
                    throw std::logic_error("selfReducibility: Unexpected result. Please report this error.");
                case BlockForm::kScalar:
                    break;
            }
            stepOf(control, 16);
        }
        if (!chosen) {
            throw std::logic_error("selfReducibility: Identifying cycle not found. Please report this error.");
        }
    }
    return walk;
}

void completeIdentifyingCycle(CycleStart start, uint64_t n, int64_t p, const std::vector<uint64_t>& component,
                              const BlockMatrix& M, const MissingEdgeGraph& graph,
                              const std::vector<uint64_t>& parents, const SigmaTable& sigma,
                              std::vector<EdgeIdentification>& entries, RunObserver* observer, RunControl* control,
                              ComponentScratch* scratch) {
    const uint64_t L = start.length;
    std::vector<uint64_t> walk = selfReducibility(start.position, component.size(), L, p, M, control);

    // Q maps (λs, 1) to a multiple of itself: λs (Q01 λs + Q11) = Q00 λs + Q10.
    FieldMatrix Q = kIdentityBlock;
    for (uint64_t j = 0; j < L; ++j) Q = matrixMultiply(Q, M[walk[j]][walk[(j + 1) % L]], p);
    if (observer) observer->cycleFound(L, start.position, walk, Q[0][0], Q[0][1], Q[1][0], Q[1][1]);

    for (uint64_t& x : walk) x = component[x];
    const uint64_t s = walk.front();
    entries[s] = Cycle(walk);
    std::optional<ComponentScratch> ownScratch;
    ComponentScratch& records = scratch ? *scratch : ownScratch.emplace(n);
    for (uint64_t x : component) bfsPropagate(x, graph, entries, records, control);

    // Q01 λ² + (Q11 - Q00) λ - Q10 = 0.
    const int64_t a = Q[0][1], b = Q[0][0], c = Q[1][1];
    Cycle& cycle = cycleOf(entries, s);
    if (a == 0) {
        cycle.setOneIdentifiableAZero(parents[s - 1], s);
        return;
    }
    const int64_t t = subMod(c, b, p);
    int64_t D = multiply(t, t, p);
    D = (D + (4 * multiply(a, Q[1][0], p)) % p) % p;
    if (D == 0) {
        cycle.setOneIdentifiableDiscriminantZero();
        return;
    }
    checkSolutions(a, b, c, D, p, s, n, component, graph, parents, sigma, entries, control);
}

void findIdentifyingCycle(uint64_t n, int64_t p, const std::vector<uint64_t>& component, const BlockMatrix& M,
                          const MissingEdgeGraph& graph, const std::vector<uint64_t>& parents,
                          const SigmaTable& sigma, std::vector<EdgeIdentification>& entries,
                          RunObserver* observer, RunControl* control, ComponentScratch* scratch) {
    if (const std::optional<CycleStart> start = findCycleStart(M, p, control)) {
        completeIdentifyingCycle(*start, n, p, component, M, graph, parents, sigma, entries, observer, control,
                                 scratch);
    }
}

void findIdentifyingCycleFaster(uint64_t n, int64_t p, const std::vector<uint64_t>& component,
                                const BlockMatrix& M, const MissingEdgeGraph& graph,
                                const std::vector<uint64_t>& parents, const SigmaTable& sigma,
                                std::vector<EdgeIdentification>& entries, RunObserver* observer,
                                RunControl* control, ComponentScratch* scratch) {
    if (const std::optional<CycleStart> start = findCycleStartFaster(M, p, observer, control)) {
        completeIdentifyingCycle(*start, n, p, component, M, graph, parents, sigma, entries, observer, control,
                                 scratch);
    }
}

}  // namespace velmora
