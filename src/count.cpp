// Counting the values of every parameter over the fibre (see count.h).
//
// Draw order. countValues first makes exactly the draws of genericIdentify
// (the point, then the projection vectors), so that its generic answer is
// that of the same seed and prime; the counting points come from the
// counting stream of count.h, which is the same whether the generic test ran
// just before or long before (countGraphValues, countRamValues). Nothing is
// drawn for a graph beyond the edge limit.
//
// Probability of a wrong count. Over the field of rational functions of the
// parameters θ (characteristic 0) the fibre has some number N of points (or
// infinitely many) and each identified parameter some number of distinct
// values on it. Reducing modulo q and
// specialising θ to the drawn θ₀ keeps these numbers unless θ₀ lies on a
// proper algebraic subset (two distinct values of a parameter, algebraic
// functions of θ, coincide; a solution runs off to infinity or onto
// det(I - Λ) = 0; a coefficient that the Gröbner basis divides by vanishes;
// a leading coefficient of an eliminant vanishes, or q divides an integer
// that such a polynomial needs to be nonzero). Its
// degree is not known in advance, but is fixed by the model: call it d(G).
// Each point, drawn uniformly, is bad with probability at most d(G) / (q - 1)
// (Schwartz-Zippel). MathicGB works only modulo primes below 2^16, so this
// is not small enough on its own: a count is returned only when two points,
// each with its own prime, give the same counts, and a wrong count needs both
// of two independent draws to go wrong in the same way, probability at most
// (d(G) / 2^15)², about 10^-7 for d(G) = 10. A linear form l = Σ c_e λ_e
// separates the N points unless one of the N(N - 1)/2 differences of points
// vanishes on it, probability at most N² / (2 (q - 1)); the largest count
// of kCountForms = 3 independent forms is short of N with probability at
// most (N² / 2^16)³ per point, squared for two points: about 10^-12 for
// N = 20. Disagreement is reported, never resolved by a further draw, so
// that the draw order stays fixed. Multiplicities stay below q (D < q is
// checked), so f' != 0 and the squarefree part is f / gcd(f, f').
#include "count.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "count_algebra.h"
#include "linear.h"

namespace velmora {

namespace {

using namespace count_algebra;


// The parents of every node with the index of the edge.
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> parentsOf(const MixedGraph& graph) {
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> parents(graph.n);
    for (uint64_t e = 0; e < graph.directed.size(); ++e) {
        parents[graph.directed[e].second].emplace_back(graph.directed[e].first, e);
    }
    return parents;
}

//   σ_kl - Σ_{b -> l} σ_kb λ_bl - Σ_{a -> k} σ_al λ_ak + Σ Σ σ_ab λ_ak λ_bl.
// For k = l the products λ_ak λ_bk and λ_bk λ_ak, and the two linear terms
// of each parent, are one monomial: the terms are combined.
Terms omegaTerms(uint64_t k, uint64_t l, const std::vector<std::vector<std::pair<uint64_t, uint64_t>>>& parents,
                 const std::vector<uint64_t>& sigma, uint64_t n, uint64_t vars, uint64_t q) {
    // Column k of I - Λ as (node, edge or none, sign).
    struct Entry {
        uint64_t node;
        int64_t edge;  // -1 for the unit entry
    };
    auto column = [&](uint64_t v) {
        std::vector<Entry> c{{v, -1}};
        for (const auto& pe : parents[v]) c.push_back({pe.first, static_cast<int64_t>(pe.second)});
        return c;
    };
    Terms out;
    for (const Entry& a : column(k)) {
        for (const Entry& b : column(l)) {
            uint64_t c = sigma[a.node * n + b.node];
            if (c == 0) continue;
            // Each λ carries the sign -1 of I - Λ.
            if ((a.edge >= 0) != (b.edge >= 0)) c = negQ(c, q);
            Exponents exps(vars, 0);
            if (a.edge >= 0) ++exps[static_cast<uint64_t>(a.edge)];
            if (b.edge >= 0) ++exps[static_cast<uint64_t>(b.edge)];
            out.terms.emplace_back(c, std::move(exps));
        }
    }
    combineLikeTerms(out, q);
    return out;
}

// det(I - Λ) as a polynomial in the λ's (polyDeterminant). A node that
// touches no directed edge has a unit row and column, so the
// determinant is that of the principal block of the other nodes, at most
// twice the number of edges, whatever the size of the graph.
void determinant(const MixedGraph& graph, uint64_t vars, uint64_t q, Poly& det, nmod_mpoly_ctx_struct* ctx) {
    std::vector<uint64_t> position(graph.n, UINT64_MAX);
    uint64_t n = 0;
    for (const auto& e : graph.directed) {
        for (uint64_t v : {e.first, e.second}) {
            if (position[v] == UINT64_MAX) position[v] = n++;
        }
    }
    std::vector<std::unique_ptr<Poly>> cells;
    for (uint64_t c = 0; c < n * n; ++c) cells.push_back(std::make_unique<Poly>(ctx));
    auto cell = [&](uint64_t r, uint64_t c) { return cells[r * n + c]->get(); };
    for (uint64_t i = 0; i < n; ++i) nmod_mpoly_one(cell(i, i), ctx);
    Exponents exps(vars, 0);
    for (uint64_t e = 0; e < graph.directed.size(); ++e) {
        exps.assign(vars, 0);
        exps[e] = 1;
        nmod_mpoly_set_coeff_ui_ui(cell(position[graph.directed[e].first], position[graph.directed[e].second]), q - 1,
                                   exps.data(), ctx);
    }
    polyDeterminant(cells, n, det, ctx);
}

}  // namespace

bool hasDirectedCycle(const MixedGraph& graph) { return !topologicalOrder(graph.n, graph.directed); }

std::optional<std::vector<uint64_t>> topologicalOrder(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& paths) {
    std::vector<uint64_t> indegree(n, 0);
    std::vector<std::vector<uint64_t>> children(n);
    for (const auto& [from, to] : paths) {
        ++indegree[to];
        children[from].push_back(to);
    }
    std::vector<uint64_t> ready, order;
    for (uint64_t v = n; v-- > 0;) {
        if (indegree[v] == 0) ready.push_back(v);
    }
    while (!ready.empty()) {
        const uint64_t v = ready.back();
        ready.pop_back();
        order.push_back(v);
        for (uint64_t c : children[v]) {
            if (--indegree[c] == 0) ready.push_back(c);
        }
    }
    if (order.size() != n) return std::nullopt;
    return order;
}

std::vector<std::optional<uint64_t>> countByElimination(const MixedGraph& graph, const GenericPoint& point,
                                                        uint32_t q, const std::vector<bool>& wanted,
                                                        RunControl* control) {
    const uint64_t n = graph.n, m = graph.directed.size();
    std::vector<std::optional<uint64_t>> values(wanted.size());
    if (m == 0) {
        for (uint64_t k = 0; k < wanted.size(); ++k) {
            if (wanted[k]) values[k] = 1;
        }
        return values;
    }
    const FibreEquations system = fibreEquations(graph, point, q, control);
    const auto parents = parentsOf(graph);
    // The ω's need one more variable y, last: the equations with their
    // exponent vectors lengthened, and y - ω(Λ).
    std::vector<Terms> widened = system.equations;
    for (Terms& f : widened) {
        for (auto& term : f.terms) term.second.push_back(0);
    }
    const uint64_t vars = system.vars;
    for (uint64_t k = 0; k < wanted.size(); ++k) {
        if (!wanted[k]) continue;
        if (k < m) {
            values[k] = eliminantRoots(system.equations, q, vars, k, control);
            continue;
        }
        const uint64_t b = k - m;
        const uint64_t from = b < graph.bidirected.size() ? graph.bidirected[b].first : b - graph.bidirected.size();
        const uint64_t to = b < graph.bidirected.size() ? graph.bidirected[b].second : from;
        Terms omega = omegaTerms(from, to, parents, system.sigma, n, vars + 1, q);
        for (auto& term : omega.terms) term.first = negQ(term.first, q);
        Exponents y(vars + 1, 0);
        y[vars] = 1;
        omega.terms.emplace_back(1, y);
        std::vector<Terms> ideal = widened;
        ideal.push_back(std::move(omega));
        values[k] = eliminantRoots(ideal, q, vars + 1, vars, control);
    }
    return values;
}

bool isPrime32(uint32_t n) {
    if (n < 2) return false;
    for (uint32_t small : {2U, 3U, 5U, 7U, 11U, 13U, 61U}) {
        if (n % small == 0) return n == small;
    }
    uint64_t d = n - 1;
    int s = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    for (uint64_t a : {2ULL, 7ULL, 61ULL}) {
        uint64_t x = powQ(a, d, n);
        if (x == 1 || x == n - 1) continue;
        bool composite = true;
        for (int r = 1; r < s && composite; ++r) {
            x = mulQ(x, x, n);
            if (x == n - 1) composite = false;
        }
        if (composite) return false;
    }
    return true;
}

uint32_t drawCountingPrime(RandomTool& tool) {
    for (;;) {
        const auto candidate = static_cast<uint32_t>(tool.getRandom(kCountPrimeLow, kCountPrimeHigh - 1));
        if (isPrime32(candidate)) return candidate;
    }
}

FibreEquations fibreEquations(const MixedGraph& graph, const GenericPoint& point, uint32_t q, RunControl* control) {
    const uint64_t n = graph.n, m = graph.directed.size(), pairs = graph.bidirected.size();
    if (control) {
        control->refuseIfNoRoom(saturatedBytes(8.125L * static_cast<long double>(n) * static_cast<long double>(n)),
                                "Counting the values of a model of n = " + std::to_string(n) + " variables",
                                " for its covariance matrix");
    }
    // Σ = Bᵀ Ω B at the point, B = (I - Λ)^-1, column by column: column j
    // is Bᵀ (Ω (B e_j)), two sparse solves and a sparse product, so that Σ
    // costs O(n (n + edges)) however many variables no edge touches.
    const std::vector<uint64_t> lambda(point.lambda.begin(), point.lambda.end());
    std::optional<CycleSolver> solver;
    try {
        solver.emplace(n, graph.directed, lambda, q, nullptr, "singular");
    } catch (const std::runtime_error&) {
        throw SingularPoint();
    }
    FibreEquations system;
    // Σ is symmetric, so column j is row j: the rows are appended in turn,
    // each written once and in place, the checks called between them.
    std::vector<uint64_t>& sigma = system.sigma;
    sigma.reserve(n * n);
    {
        std::vector<uint64_t> unit(n, 0), column(n), omegaColumn(n), sigmaColumn(n);
        for (uint64_t j = 0; j < n; ++j) {
            unit[j] = 1;
            solver->solve(unit.data(), column.data());
            unit[j] = 0;
            for (uint64_t k = 0; k < n; ++k) omegaColumn[k] = mulQ(static_cast<uint64_t>(point.variance[k]), column[k], q);
            for (uint64_t e = 0; e < pairs; ++e) {
                const uint64_t k = graph.bidirected[e].first, l = graph.bidirected[e].second;
                const uint64_t w = static_cast<uint64_t>(point.omega[e]);
                omegaColumn[k] = addQ(omegaColumn[k], mulQ(w, column[l], q), q);
                omegaColumn[l] = addQ(omegaColumn[l], mulQ(w, column[k], q), q);
            }
            solver->solveTransposed(omegaColumn.data(), sigmaColumn.data());
            sigma.insert(sigma.end(), sigmaColumn.begin(), sigmaColumn.end());
            stepOf(control, 2 * solver->work() + n + pairs);
        }
    }

    // The equations: f_kl for every missing pair, and t det(I - Λ) - 1 for a
    // graph with a directed cycle.
    const bool cyclic = hasDirectedCycle(graph);
    const uint64_t vars = m + (cyclic ? 1 : 0);
    system.vars = vars;
    system.cyclic = cyclic;
    const auto parents = parentsOf(graph);
    std::vector<bool> joined(n * n, false);
    for (const auto& e : graph.bidirected) joined[e.first * n + e.second] = joined[e.second * n + e.first] = true;
    for (uint64_t k = 0; k < n; ++k) {
        for (uint64_t l = k + 1; l < n; ++l) {
            if (joined[k * n + l]) continue;
            // Between two variables without parents f_kl is the constant
            // σ_kl, nearly always zero: most pairs of a wide model.
            if (parents[k].empty() && parents[l].empty() && sigma[k * n + l] == 0) continue;
            Terms f = omegaTerms(k, l, parents, sigma, n, vars, q);
            if (!f.terms.empty()) system.equations.push_back(std::move(f));
        }
        stepOf(control, n - k);
    }
    if (cyclic) {
        PolyContext context(static_cast<slong>(vars), q);
        nmod_mpoly_ctx_struct* ctx = context.get();
        Poly det(ctx), t(ctx);
        determinant(graph, vars, q, det, ctx);
        Exponents exps(vars, 0);
        exps[m] = 1;
        nmod_mpoly_set_coeff_ui_ui(t.get(), 1, exps.data(), ctx);
        nmod_mpoly_mul(det.get(), det.get(), t.get(), ctx);
        nmod_mpoly_sub_ui(det.get(), det.get(), 1, ctx);
        Terms f;
        for (slong i = 0; i < nmod_mpoly_length(det.get(), ctx); ++i) {
            Exponents e(vars);
            nmod_mpoly_get_term_exp_ui(e.data(), det.get(), i, ctx);
            f.terms.emplace_back(nmod_mpoly_get_term_coeff_ui(det.get(), i, ctx), std::move(e));
        }
        system.equations.push_back(std::move(f));
    }

    return system;
}

FibreCount countAtPoint(const MixedGraph& graph, const GenericPoint& point, uint32_t q,
                        const std::vector<uint64_t>& forms, RunControl* control,
                        std::optional<uint64_t> memoryLimit) {
    const uint64_t n = graph.n, m = graph.directed.size(), pairs = graph.bidirected.size();
    FibreCount result;
    if (m == 0) {
        // Σ = Ω: one solution, every ω one value.
        result.finite = true;
        result.degree = result.solutions = 1;
        result.values.assign(pairs + n, 1);
        return result;
    }

    const FibreEquations system = fibreEquations(graph, point, q, control);
    const uint64_t vars = system.vars;
    const std::vector<uint64_t>& sigma = system.sigma;
    const std::vector<Terms>& ideal = system.equations;
    const auto parents = parentsOf(graph);
    // With no equation at all every Λ is a solution.
    if (ideal.empty()) return result;
    // Room for vars + 3 dense D x D matrices: the multiplication matrices
    // and the products that give the ω's values.
    std::optional<FiniteQuotient> quotient = finiteQuotient(ideal, q, vars, control, memoryLimit, vars + 3, vars + 3);
    if (!quotient) return result;
    result.finite = true;
    const uint64_t d = quotient->d;
    result.degree = d;
    // Multiplication by every variable: column s of M_v holds the normal form
    // of x_v b_s, b_s the s-th standard monomial.
    const std::vector<std::unique_ptr<Matrix>> multiply = std::move(quotient->multiply);
    // λ's, then the ω's as polynomials in the multiplication matrices: with
    // U_k(a) = I for a = k and -M_{a -> k} for a parent a of k,
    // M_{ω_kl} = Σ_a U_k(a) Σ_b σ_ab U_l(b).
    const uint64_t cube = d * d * d;
    for (uint64_t e = 0; e < m; ++e) {
        result.values.push_back(distinctEigenvalues(multiply[e]->get(), q));
        stepOf(control, cube);
    }
    Matrix total(d, d, q), right(d, d, q), product(d, d, q);
    auto unitOrEdge = [&](int64_t edge, Matrix& out) {
        if (edge < 0) {
            nmod_mat_one(out.get());
        } else {
            nmod_mat_neg(out.get(), multiply[static_cast<uint64_t>(edge)]->get());
        }
    };
    Matrix scratch(d, d, q);
    auto omegaValues = [&](uint64_t k, uint64_t l) {
        std::vector<std::pair<uint64_t, int64_t>> colK{{k, -1}}, colL{{l, -1}};
        for (const auto& pe : parents[k]) colK.emplace_back(pe.first, static_cast<int64_t>(pe.second));
        for (const auto& pe : parents[l]) colL.emplace_back(pe.first, static_cast<int64_t>(pe.second));
        nmod_mat_zero(total.get());
        for (const auto& a : colK) {
            nmod_mat_zero(right.get());
            for (const auto& bb : colL) {
                const uint64_t c = sigma[a.first * n + bb.first];
                if (c == 0) continue;
                unitOrEdge(bb.second, scratch);
                nmod_mat_scalar_addmul_ui(right.get(), right.get(), scratch.get(), c);
            }
            if (a.second < 0) {
                nmod_mat_add(total.get(), total.get(), right.get());
            } else {
                nmod_mat_mul(product.get(), multiply[static_cast<uint64_t>(a.second)]->get(), right.get());
                nmod_mat_sub(total.get(), total.get(), product.get());
                stepOf(control, cube);
            }
        }
        result.values.push_back(distinctEigenvalues(total.get(), q));
        stepOf(control, cube);
    };
    for (const auto& pair : graph.bidirected) omegaValues(pair.first, pair.second);
    for (uint64_t k = 0; k < n; ++k) omegaValues(k, k);

    // The solutions: the most distinct values of the linear forms Σ c_e λ_e.
    for (uint64_t f = 0; f < kCountForms; ++f) {
        nmod_mat_zero(total.get());
        for (uint64_t e = 0; e < m; ++e) {
            nmod_mat_scalar_addmul_ui(total.get(), total.get(), multiply[e]->get(), forms[f * m + e] % q);
        }
        result.solutions = std::max(result.solutions, distinctEigenvalues(total.get(), q));
        stepOf(control, cube);
    }
    return result;
}

uint64_t countingSeed(uint64_t seed) {
    Mt19937_64 g(seed);
    g();
    g();
    return g();
}

CountingStream drawCountingStream(uint64_t seed, int64_t prime) {
    RandomTool tool(countingSeed(seed), prime, nullptr);
    CountingStream stream;
    stream.primes[0] = drawCountingPrime(tool);
    stream.primes[1] = drawCountingPrime(tool);
    const int64_t top = (int64_t(1) << 62) - 1;
    stream.seeds[0] = static_cast<uint64_t>(tool.getRandom(0, top));
    stream.seeds[1] = static_cast<uint64_t>(tool.getRandom(0, top));
    return stream;
}

CountResult countValues(const MixedGraph& graph, std::optional<uint64_t> seed, std::optional<int64_t> prime,
                        PrimalityTest isPrime, const RunSettings& settings, uint64_t edgeLimit,
                        std::optional<uint64_t> cyclicLimit) {
    // The generic test as genericIdentify runs it: the same start of the
    // run, measured against the limit before anything of the model's size
    // is allocated, and stoppable.
    RunStart start = startRun(seed, prime, isPrime, settings, estimateGenericMemory(graph, false), genericSubject(graph));
    RunControl& control = start.control;
    control.enter(RunStage::kGenericSetUp);
    checkMixedGraph(graph);
    const uint64_t runSeed = start.seed;
    RandomTool& tool = *start.tool;
    const int64_t p = tool.getPrime();
    const GenericPoint genericPoint = drawPoint(graph, tool);
    const GenericResult generic = decideAt(graph, genericPoint, tool, &control);
    std::vector<bool> identified;
    for (const GenericParameter& g : generic.parameters) identified.push_back(g.identified);
    CountResult result =
        countGraphValues(graph, identified, runSeed, p, settings, edgeLimit, cyclicLimit ? *cyclicLimit : edgeLimit);
    result.freeDirections = generic.freeDirections;
    return result;
}

CountResult countGraphValues(const MixedGraph& graph, const std::vector<bool>& identified, uint64_t seed,
                             int64_t prime, const RunSettings& settings, uint64_t edgeLimit, uint64_t cyclicLimit) {
    checkMixedGraph(graph);
    const uint64_t m = graph.directed.size(), pairs = graph.bidirected.size();
    if (identified.size() != m + pairs + graph.n) {
        throw std::invalid_argument("identified should hold one verdict per parameter of the graph");
    }
    RunControl control(settings);
    control.setMemory(settings.memoryLimit, estimateGenericMemory(graph, false));
    CountResult result;
    result.seed = seed;
    result.prime = prime;
    const bool cyclic = hasDirectedCycle(graph);
    result.edgeLimit = cyclic ? cyclicLimit : edgeLimit;
    uint64_t k = 0;
    for (uint64_t e = 0; e < m; ++e) {
        result.parameters.push_back({ParameterType::kDirected, graph.directed[e].first, graph.directed[e].second,
                                     identified[k++], std::nullopt});
    }
    for (uint64_t b = 0; b < pairs; ++b) {
        result.parameters.push_back({ParameterType::kBidirected, graph.bidirected[b].first,
                                     graph.bidirected[b].second, identified[k++], std::nullopt});
    }
    for (uint64_t v = 0; v < graph.n; ++v) {
        result.parameters.push_back({ParameterType::kVariance, v, v, identified[k++], std::nullopt});
    }
    for (CountedParameter& c : result.parameters) {
        if (!c.identified) c.values = 0;
    }
    const bool allIdentified = std::all_of(identified.begin(), identified.end(), [](bool b) { return b; });
    result.freeDirections = allIdentified ? 0 : 1;
    auto finish = [&](CountStop stop) {
        result.stop = stop;
        result.determined = std::all_of(result.parameters.begin(), result.parameters.end(),
                                        [](const CountedParameter& c) { return c.values.has_value(); });
        return result;
    };
    result.infinite = !allIdentified;
    if (m > result.edgeLimit) return finish(CountStop::kEdgeLimit);

    control.enter(RunStage::kCounting);
    struct CountingPoint {
        uint32_t q = 0;
        GenericPoint point;
        std::vector<uint64_t> forms;
    };
    const CountingStream stream = drawCountingStream(seed, prime);
    CountingPoint points[2];
    for (int i = 0; i < 2; ++i) {
        CountingPoint& c = points[i];
        c.q = stream.primes[i];
        RandomTool tool(stream.seeds[i], static_cast<int64_t>(c.q), nullptr);
        c.point = drawPoint(graph, tool);
        for (uint64_t f = 0; f < kCountForms * m; ++f) c.forms.push_back(static_cast<uint64_t>(tool.getRandomSmallerPrime()));
    }
    result.countingPrimes[0] = points[0].q;
    result.countingPrimes[1] = points[1].q;
    if (!allIdentified) {
        // The solutions are not finitely many: each identified parameter is
        // counted on its own, by elimination.
        std::vector<std::optional<uint64_t>> eliminated[2];
        try {
            for (int i = 0; i < 2; ++i) {
                eliminated[i] = countByElimination(graph, points[i].point, points[i].q, identified, &control);
            }
        } catch (const SingularPoint&) {
            return finish(CountStop::kSingularPoint);
        }
        if (eliminated[0] != eliminated[1]) return finish(CountStop::kDisagreement);
        bool spurious = false;
        for (uint64_t j = 0; j < result.parameters.size(); ++j) {
            if (!identified[j]) continue;
            result.parameters[j].values = eliminated[0][j];
            spurious = spurious || !eliminated[0][j];
        }
        return finish(spurious ? CountStop::kSpuriousComponent : CountStop::kNone);
    }
    FibreCount counts[2];
    try {
        for (int i = 0; i < 2; ++i) {
            counts[i] = countAtPoint(graph, points[i].point, points[i].q, points[i].forms, &control,
                                     settings.memoryLimit);
        }
    } catch (const SingularPoint&) {
        return finish(CountStop::kSingularPoint);
    }
    if (counts[0].finite != counts[1].finite || counts[0].values != counts[1].values ||
        counts[0].solutions != counts[1].solutions) {
        return finish(CountStop::kDisagreement);
    }
    if (!counts[0].finite) {
        // The generic test found the true solution isolated, but the fibre
        // holds a curve of other solutions as well.
        result.infinite = true;
        return finish(CountStop::kSpuriousComponent);
    }
    for (uint64_t j = 0; j < result.parameters.size(); ++j) result.parameters[j].values = counts[0].values[j];
    result.solutions = counts[0].solutions;
    result.degree = counts[0].degree;
    return finish(CountStop::kNone);
}

}  // namespace velmora
