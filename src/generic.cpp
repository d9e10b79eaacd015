// Generic identifiability over the prime field.
//
// From the Jacobian to a smaller system. Write B = (I - Λ)^-1, so that
// Σ = Bᵀ Ω B. For fixed Λ the map Ω -> Σ is invertible, Ω = (I - Λ)ᵀ Σ (I - Λ),
// so a direction (dΛ, dΩ) leaves Σ fixed (lies in the Jacobian's null space)
// exactly when
//
//     dΩ = -(dΛᵀ W + Wᵀ dΛ),   W = Σ (I - Λ) = Bᵀ Ω,
//
// and dΩ is zero wherever Ω has no parameter: on every missing pair {k, l}
// (k != l, no bidirected edge). The null space of the Jacobian is therefore
// the image of the null space of the matrix K with one row per missing pair
// and one column per directed edge,
//
//     K[{k, l}][i -> j] = [k = j] W[i][l] + [l = j] W[i][k],
//
// under dΛ -> (dΛ, dΩ(dΛ)), and this map is injective. Hence
//   - the Jacobian has (number of parameters) - (directed edges - rank K)
//     as its rank, and directed edges - rank K free directions;
//   - λ_e is identified iff every null vector of K is zero at e;
//   - ω_kl (k != l) is identified iff dΩ_kl(dΛ) = -(Σ_{i->k} dλ_ik W[i][l]
//     + Σ_{i->l} dλ_il W[i][k]) vanishes on the null space of K, and the error
//     variance ω_kk iff -2 Σ_{i->k} dλ_ik W[i][k] does.
// This has as many columns as directed edges instead of all parameters; the
// elimination, which is cubic in the number of columns, is the dominant cost.
//
// Compression. K has up to n(n - 1)/2 rows, but its row space is spanned by
// few random combinations of them. For a vector a, the combination
// f_a(X) = Σ over missing {k, l} of a_k a_l X_kl takes on the column of
// i -> j the value
//
//     a_j Σ_{x : {j, x} missing} a_x W[i][x]
//       = a_j ((W a)_i - a_j W[i][j] - Σ_{x <-> j} a_x W[i][x]),
//
// so with W a = Bᵀ (Ω a) (two sparse products and one solve with I - Λ) a
// whole compressed row costs O(n + edges + Σ_{i->j} deg(j)). Since odd
// characteristic lets the functionals f_a span all linear functionals on the
// missing-pair coordinates (polarisation: f_{a+b} - f_a - f_b gives the mixed
// terms, a = e_k + e_l isolates one pair), the rows Kᵀ f_a span the row space
// of K, and edges + 2 random vectors give a matrix C with the row space of K
// unless the point is unlucky.
//
// Probability of a wrong answer. Multiply through by D = det(I - Λ), a
// polynomial of degree <= n that is not zero (its constant term is 1): the
// entries of D·W, of D·C and of D·dΩ are polynomials of degree <= n + 2 in the
// drawn values (λ, ω, the projection vectors). Let r be the rank of K over the
// field of rational functions. The answers are right when D != 0 at the
// point, when rank C = r (a nonzero r x r minor of C does not vanish), and
// when, for every parameter that is not identifiable, the matrix that shows
// it (C without the parameter's column for a λ, C with the row of dΩ_kl added
// for an ω) keeps its generic rank. Each is the non-vanishing of a nonzero
// polynomial of degree <= (r + 1)(n + 2); all values are drawn uniformly from
// the p - 1 nonzero residues, so by Schwartz-Zippel a wrong answer has
// probability at most (n + (parameters + 1)(r + 1)(n + 2)) / (p - 1), below
// 10^-9 for 200 nodes and 800 parameters. (As for the tree algorithm, this
// counts over the field modulo p; a polynomial over the integers that
// vanishes modulo p altogether needs p to divide all of its coefficients.)
// A singular I - Λ is reported, not redrawn: the draw order stays fixed.
#include "generic.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "linear.h"

namespace velmora {

namespace {

constexpr uint64_t kExtraRows = 2;

std::string rowText(uint64_t row) { return std::to_string(row + 1); }

}  // namespace

void checkMixedGraph(const MixedGraph& graph) {
    const uint64_t n = graph.n;
    if (n == 0) throw std::invalid_argument("n should be at least 1");
    auto check = [n](const std::vector<std::pair<uint64_t, uint64_t>>& edges, const char* name, bool ordered) {
        std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> keys;
        keys.reserve(edges.size());
        for (uint64_t r = 0; r < edges.size(); ++r) {
            const uint64_t u = edges[r].first, v = edges[r].second;
            if (u >= n || v >= n) {
                throw std::invalid_argument("row " + rowText(r) + " of " + name + " names a node outside 1..n");
            }
            if (u == v) throw std::invalid_argument("row " + rowText(r) + " of " + name + " joins a node to itself");
            keys.push_back({ordered ? std::make_pair(u, v) : std::make_pair(std::min(u, v), std::max(u, v)), r});
        }
        std::sort(keys.begin(), keys.end());
        for (uint64_t s = 1; s < keys.size(); ++s) {
            if (keys[s].first == keys[s - 1].first) {
                throw std::invalid_argument("row " + rowText(keys[s].second) + " of " + name + " repeats row " +
                                            rowText(keys[s - 1].second));
            }
        }
    };
    check(graph.directed, "directed", true);
    check(graph.bidirected, "bidirected", false);
}

uint64_t compressedRows(const MixedGraph& graph) {
    return graph.directed.empty() ? 0 : graph.directed.size() + kExtraRows;
}

uint64_t estimateGenericMemory(const MixedGraph& graph, bool withDirections) {
    return estimateGenericMemory(graph.n, graph.directed.size(), graph.bidirected.size(), withDirections);
}

uint64_t estimateGenericMemory(uint64_t nodes, uint64_t directed, uint64_t bidirected, bool withDirections) {
    const long double n = static_cast<long double>(nodes);
    const long double edges = static_cast<long double>(directed);
    const long double pairs = static_cast<long double>(bidirected);
    const uint64_t rows = directed == 0 ? 0 : directed + kExtraRows;
    // The entries of W that the test reads: per edge one, plus one per
    // bidirected neighbour of its head (at most n - 1 and at most 2 pairs).
    const long double reads = edges * (1.0L + std::min(std::max(n - 1.0L, 0.0L), 2.0L * pairs));
    // Per node, edge and pair the point, the adjacency of the solver and of
    // the bidirected pairs, the lists of edges by tail and head, the result,
    // and the scratch vectors: a few words each, rounded up.
    const long double linear = 160.0L * n + 160.0L * edges + 96.0L * pairs + 8.0L * reads + 4096.0L;
    long double bytes = linear + nullSpaceBytes(rows, directed);
    // The null vectors over every parameter, while the free directions are
    // put in reduced echelon form: at most one per directed edge.
    if (withDirections) bytes += 16.0L * edges * (edges + pairs + n);
    return saturatedBytes(bytes);
}

GenericPoint drawPoint(const MixedGraph& graph, RandomTool& tool) {
    GenericPoint point;
    for (uint64_t e = 0; e < graph.directed.size(); ++e) point.lambda.push_back(tool.getRandomSmallerPrime());
    for (uint64_t b = 0; b < graph.bidirected.size(); ++b) point.omega.push_back(tool.getRandomSmallerPrime());
    for (uint64_t k = 0; k < graph.n; ++k) point.variance.push_back(tool.getRandomSmallerPrime());
    return point;
}

GenericResult decideAt(const MixedGraph& graph, const GenericPoint& point, RandomTool& tool, RunControl* control,
                       std::vector<std::vector<uint64_t>>* nullVectors) {
    const uint64_t n = graph.n;
    const uint64_t p = static_cast<uint64_t>(tool.getPrime());
    const uint64_t edges = graph.directed.size();
    const uint64_t pairs = graph.bidirected.size();
    if (control) control->enter(RunStage::kMoments);
    std::vector<uint64_t> lambda(point.lambda.begin(), point.lambda.end());
    std::vector<uint64_t> variance(point.variance.begin(), point.variance.end());

    // Bidirected neighbours of every node, with ω; slotOf[b] gives the slot
    // of pair b in the lists of its first and of its second node.
    std::vector<uint64_t> neighbourStart(n + 1, 0);
    for (const auto& b : graph.bidirected) {
        ++neighbourStart[b.first + 1];
        ++neighbourStart[b.second + 1];
    }
    for (uint64_t v = 0; v < n; ++v) neighbourStart[v + 1] += neighbourStart[v];
    std::vector<uint64_t> neighbour(2 * pairs), neighbourOmega(2 * pairs);
    std::vector<std::pair<uint64_t, uint64_t>> slotOf(pairs);
    {
        std::vector<uint64_t> next(neighbourStart.begin(), neighbourStart.end() - 1);
        for (uint64_t b = 0; b < pairs; ++b) {
            const uint64_t k = graph.bidirected[b].first, l = graph.bidirected[b].second;
            const uint64_t omega = static_cast<uint64_t>(point.omega[b]);
            slotOf[b] = {next[k] - neighbourStart[k], next[l] - neighbourStart[l]};
            neighbour[next[k]] = l;
            neighbourOmega[next[k]++] = omega;
            neighbour[next[l]] = k;
            neighbourOmega[next[l]++] = omega;
        }
    }
    stepOf(control, n + pairs);
    // out = Ω x.
    auto omegaTimes = [&](const uint64_t* x, uint64_t* out) {
        for (uint64_t k = 0; k < n; ++k) {
            Accumulator acc(p);
            acc.add(variance[k], x[k]);
            for (uint64_t t = neighbourStart[k]; t < neighbourStart[k + 1]; ++t) {
                acc.add(neighbourOmega[t], x[neighbour[t]]);
            }
            out[k] = acc.value();
        }
    };

    const CycleSolver solver(n, graph.directed, lambda, p, control,
                             "I - Lambda is singular at the random point of this run (the lambda values along a "
                             "directed cycle multiply out to 1, an unlucky draw): run again with another seed");

    // For every edge e = i -> j the entries of W = Bᵀ Ω that the test reads:
    // W[i][j] at wStart[e], then W[i][x] for the bidirected neighbours x of j
    // in the order of j's list. Row i of W is Ω (B e_i), one solve per tail.
    std::vector<uint64_t> wStart(edges + 1, 0);
    for (uint64_t e = 0; e < edges; ++e) {
        const uint64_t j = graph.directed[e].second;
        wStart[e + 1] = wStart[e] + 1 + (neighbourStart[j + 1] - neighbourStart[j]);
    }
    std::vector<uint64_t> wValue(wStart[edges]);
    {
        std::vector<std::vector<uint64_t>> edgesFrom(n);
        for (uint64_t e = 0; e < edges; ++e) edgesFrom[graph.directed[e].first].push_back(e);
        std::vector<uint64_t> unit(n, 0), column(n), row(n);
        for (uint64_t i = 0; i < n; ++i) {
            if (edgesFrom[i].empty()) continue;
            unit[i] = 1;
            solver.solve(unit.data(), column.data());
            unit[i] = 0;
            omegaTimes(column.data(), row.data());
            stepOf(control, solver.work() + n + 2 * pairs);
            for (uint64_t e : edgesFrom[i]) {
                const uint64_t j = graph.directed[e].second;
                uint64_t* out = wValue.data() + wStart[e];
                out[0] = row[j];
                for (uint64_t t = neighbourStart[j]; t < neighbourStart[j + 1]; ++t) {
                    out[1 + t - neighbourStart[j]] = row[neighbour[t]];
                }
                stepOf(control, wStart[e + 1] - wStart[e] + kReductionSteps);
            }
        }
    }

    // The compressed matrix C: row r is f_a of every column of K for the r-th
    // random vector a (n draws, node by node).
    if (control) control->enter(RunStage::kCompression);
    const uint64_t rows = compressedRows(graph);
    std::vector<uint64_t> compressed(rows * edges);
    {
        std::vector<uint64_t> a(n), omegaA(n), wa(n);
        for (uint64_t r = 0; r < rows; ++r) {
            for (uint64_t k = 0; k < n; ++k) a[k] = static_cast<uint64_t>(tool.getRandomSmallerPrime());
            omegaTimes(a.data(), omegaA.data());
            solver.solveTransposed(omegaA.data(), wa.data());
            stepOf(control, solver.work() + n + 2 * pairs);
            uint64_t* out = compressed.data() + r * edges;
            for (uint64_t e = 0; e < edges; ++e) {
                const uint64_t i = graph.directed[e].first, j = graph.directed[e].second;
                const uint64_t* w = wValue.data() + wStart[e];
                Accumulator known(p);
                known.add(a[j], w[0]);
                for (uint64_t t = neighbourStart[j]; t < neighbourStart[j + 1]; ++t) {
                    known.add(a[neighbour[t]], w[1 + t - neighbourStart[j]]);
                }
                out[e] = mulMod(a[j], subMod(wa[i], known.value(), p), p);
                stepOf(control, wStart[e + 1] - wStart[e] + kReductionSteps);
            }
        }
    }

    const NullSpace null = nullSpace(std::move(compressed), rows, edges, p, control);
    const uint64_t free = null.basis.size();

    GenericResult result;
    result.parameterCount = edges + pairs + n;
    result.freeDirections = free;
    result.rank = result.parameterCount - free;
    result.modelIdentified = free == 0;
    // The bound above, with r = rank K = edges - free directions.
    const long double nodes = static_cast<long double>(n);
    result.errorBound = static_cast<double>(
        (nodes + (static_cast<long double>(result.parameterCount) + 1.0L) *
                     (static_cast<long double>(edges - free) + 1.0L) * (nodes + 2.0L)) /
        static_cast<long double>(p - 1));
    result.parameters.reserve(result.parameterCount);

    // λ_e: zero in every null vector.
    for (uint64_t e = 0; e < edges; ++e) {
        bool pinned = true;
        for (const auto& v : null.basis) pinned = pinned && v[e] == 0;
        result.parameters.push_back(
            {ParameterType::kDirected, graph.directed[e].first, graph.directed[e].second, pinned});
        stepOf(control, free + kReductionSteps);
    }

    // Edges into each node, for the dΩ functionals.
    std::vector<std::vector<uint64_t>> edgesInto(n);
    for (uint64_t e = 0; e < edges; ++e) edgesInto[graph.directed[e].second].push_back(e);
    // Σ_{e = i -> k} v_e W[i][x], where x is k itself (slot 0) or the
    // neighbour of k in slot s (slot 1 + s).
    auto moved = [&](const std::vector<uint64_t>& v, uint64_t k, uint64_t slot, Accumulator& acc) {
        for (uint64_t e : edgesInto[k]) acc.add(v[e], wValue[wStart[e] + slot]);
    };
    // The null vectors of the Jacobian over every parameter, when asked for:
    // (dλ, dΩ(dλ)) for each null vector dλ of K, with
    // dω_kl = -(Σ_{i->k} dλ_ik W[i][l] + Σ_{i->l} dλ_il W[i][k]) and
    // dω_kk = -2 Σ_{i->k} dλ_ik W[i][k].
    if (nullVectors) {
        nullVectors->assign(free, std::vector<uint64_t>(result.parameterCount, 0));
        for (uint64_t f = 0; f < free; ++f) {
            std::copy(null.basis[f].begin(), null.basis[f].end(), (*nullVectors)[f].begin());
        }
    }

    for (uint64_t b = 0; b < pairs; ++b) {
        const uint64_t k = graph.bidirected[b].first, l = graph.bidirected[b].second;
        bool pinned = true;
        for (uint64_t f = 0; f < free; ++f) {
            Accumulator acc(p);
            moved(null.basis[f], k, 1 + slotOf[b].first, acc);
            moved(null.basis[f], l, 1 + slotOf[b].second, acc);
            const uint64_t value = acc.value();
            pinned = pinned && value == 0;
            if (nullVectors) (*nullVectors)[f][edges + b] = negMod(value, p);
        }
        result.parameters.push_back({ParameterType::kBidirected, k, l, pinned});
        stepOf(control, free * (edgesInto[k].size() + edgesInto[l].size() + 1));
    }
    for (uint64_t k = 0; k < n; ++k) {
        bool pinned = true;
        for (uint64_t f = 0; f < free; ++f) {
            Accumulator acc(p);
            moved(null.basis[f], k, 0, acc);
            const uint64_t value = acc.value();
            pinned = pinned && value == 0;
            if (nullVectors) (*nullVectors)[f][edges + pairs + k] = negMod(addMod(value, value, p), p);
        }
        result.parameters.push_back({ParameterType::kVariance, k, k, pinned});
        stepOf(control, free * (edgesInto[k].size() + 1));
    }
    return result;
}

GenericResult genericIdentify(const MixedGraph& graph, std::optional<uint64_t> seed, std::optional<int64_t> prime,
                              PrimalityTest isPrime, const RunSettings& settings) {
    // Refused before anything of the model's size is allocated.
    RunStart start = startRun(seed, prime, isPrime, settings, estimateGenericMemory(graph, false), genericSubject(graph));
    start.control.enter(RunStage::kGenericSetUp);
    checkMixedGraph(graph);
    RandomTool& tool = *start.tool;
    const GenericPoint point = drawPoint(graph, tool);
    GenericResult result = decideAt(graph, point, tool, &start.control);
    result.seed = start.seed;
    result.prime = tool.getPrime();
    return result;
}

std::string genericSubject(const MixedGraph& graph) {
    return "The generic test of a model with " + std::to_string(graph.directed.size()) + " directed edges, " +
           std::to_string(graph.bidirected.size()) + " bidirected edges and n = " + std::to_string(graph.n) +
           " variables";
}

}  // namespace velmora
