// The general path of the generic test.
//
// The Jacobian of the moments. For one group write B = (I - A)^-1,
// Σf = B S Bᵀ (the covariance matrix of all variables) and μf = B m. Then
// dB = B dA B and
//
//     dΣ = F (B dA Σf + Σf dAᵀ Bᵀ + B dS Bᵀ) Fᵀ,    dμ = F (B dA μf + B dm).
//
// Compression. Σ has p(p + 1)/2 entries and μ has p, but the row space of the
// Jacobian has dimension at most q, and it is spanned by a few random
// combinations of its rows. For vectors a and b (one pair per group) take
// the combination f(dΣ, dμ) = Σ_g (a_gᵀ dΣ_g a_g + b_gᵀ dμ_g). With
//
//     u = Bᵀ Fᵀ a,   w = B S u = Σf Fᵀ a,   v = Bᵀ Fᵀ b,
//
// the entries of the combined row are, per entry of the matrices,
//
//     A[r][c] (edge c -> r):   2 u_r w_c + v_r μf_c
//     S[r][c], r != c:         2 u_r u_c
//     S[r][r]:                 u_r²
//     m[r]:                    v_r
//
// summed over the entries that share a parameter (the chain rule). A row
// costs three solves with I - A per group (the sparse triangular or
// block-triangular solves of CycleSolver) and one pass over the entries,
// instead of the p(p + 1)/2 rows of the full Jacobian. Since the
// characteristic is odd, the functionals (X, y) -> aᵀ X a + bᵀ y span all
// linear functionals on the pairs (symmetric X, vector y), and those of
// several groups span them on the groups' moments together (a_g = 0, b_g = 0
// isolate a group; differences isolate Σ from μ; polarisation, a = e_k + e_l,
// isolates one entry of Σ). So min(q, moments) + 2 random combinations have
// the row space of the moment rows unless the draw is unlucky.
//
// Constraints. Below the combined rows come the constraint rows: the
// coefficients of each linear constraint and the gradient, at the point, of
// each nonlinear one. The point lies on the constraint set (ram.h says how it
// is drawn), which the base parameters parametrise rationally, so a random
// point of the base parameters is a random point of the set.
//
// Verdicts. The null space of the stacked matrix is found with the columns
// in reverse order of the parameters: the basis that nullSpace returns (one
// vector per free column, 1 there, 0 at the other free columns, nonzero only
// at pivot columns before it) is then, read in index order, the reduced row
// echelon form of the null space, whose supports are the free directions.
// Parameter k is identified iff every basis vector is 0 at k; a defined
// parameter iff its gradient is orthogonal to every basis vector (the row
// space of a matrix is the annihilator of its null space over any field).
//
// Probability of a wrong answer. Let N = Σ_g n_g, and let δ >= 1 bound the
// degrees of the numerators and denominators of the point's coordinates as
// rational functions of the base parameters (δ = 1 without definitions: the
// pivots are affine in the base parameters) and δ' those of the gradients of
// the constraint programs and of the defined parameters at the point
// (errorBoundNumerator computes both from the programs). Multiply the row of group g's terms
// by D_g³, D_g = det(I - A_g) (degree <= n_g δ); then every entry of the
// stacked matrix, scaled by Π D_g³ and the constraints' denominators, is a
// polynomial of degree at most 3Nδ + 2 + δ' in all the draws (base
// parameters, data constants, projections). The answers are right when the
// stacked matrix keeps its generic rank r at the point and, for every
// parameter and defined parameter that is not identified, the matrix with
// that unit vector or gradient appended keeps its generic rank r + 1 (rank
// only drops at special points, so an identified one stays identified once
// the rank is r). Each is the non-vanishing of a nonzero polynomial (nonzero
// because the combinations span, above) of degree at most
// (r + 1)(3Nδ + 2 + δ'); all draws are uniform on the p - 1 nonzero
// residues, so by Schwartz-Zippel a wrong answer has probability at most
// (q + d + 1)(r + 1)(3Nδ + 2 + δ') / (p - 1) for q parameters and d defined
// ones: below 3 · 10^-10 for 300 variables, 300 parameters and δ = 1. A
// point where a denominator vanishes (I - A_g singular, a division by zero in
// a program, a definition whose target's coefficient vanishes) is reported,
// not redrawn: the draw order stays fixed.
#include "ram.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "expression.h"
#include "linear.h"
#include "ram_detail.h"

namespace velmora {

namespace ram_detail {

std::string label(uint64_t k) { return k == kNone ? std::string("NA") : std::to_string(k + 1); }

std::string parameterName(uint64_t k) { return "p" + label(k); }

void invalid(const std::string& message) { throw std::invalid_argument(message); }

// The numerator of the bound above, (q + d + 1)(r + 1)(3Nδ + 2 + δ'). The
// base parameters and the pivots of the linear constraints are affine in the
// base parameters (degrees (1, 0)); the target t of a definition h = 0,
// h = N / D with N = N0 + N1 θ_t, is -N0 / N1, of degrees (a, a) when the
// numerator of h with θ_t held constant has degree a; δ is the largest of
// these. A gradient of a program of degrees (a, b) in θ has degrees at most
// (a + b, 2b) in θ, so at most δ max(a + b, 2b) in the base parameters: δ'
// is the largest over the nonlinear constraints and the defined parameters
// (0 for linear constraints, whose rows are constants).
long double errorBoundNumerator(const RamModel& model, const Programs& programs, uint64_t rank, uint64_t extra) {
    const uint64_t q = model.parameterCount;
    std::vector<std::pair<uint64_t, uint64_t>> point(q, {1, 0});
    const std::vector<std::pair<uint64_t, uint64_t>> inTheta(q, {1, 0});
    uint64_t delta = 1, gradient = 0;
    auto gradientDegree = [&](const Program& program) {
        const auto [a, b] = program.degrees(inTheta);
        return std::max(a + b, 2 * b);
    };
    for (uint64_t i = 0; i < model.constraints.size(); ++i) {
        const RamConstraint& c = model.constraints[i];
        if (c.linear) continue;
        point[*c.target] = {0, 0};
        const uint64_t a = std::max<uint64_t>(programs.constraints[i].degrees(point).first, 1);
        point[*c.target] = {a, a};
        delta = std::max(delta, a);
        gradient = std::max(gradient, gradientDegree(programs.constraints[i]));
    }
    for (const Program& program : programs.defined) gradient = std::max(gradient, gradientDegree(program));
    long double variables = 0;
    for (const RamGroup& g : model.groups) variables += static_cast<long double>(g.n);
    const long double d = static_cast<long double>(model.defined.size());
    return (static_cast<long double>(q) + d + 1.0L) * (static_cast<long double>(rank) + 1.0L) *
           (3.0L * variables * static_cast<long double>(delta) + 2.0L +
            static_cast<long double>(delta) * static_cast<long double>(gradient) +
            static_cast<long double>(extra) * static_cast<long double>(delta));
}

Programs parsePrograms(const RamModel& model, uint64_t p) {
    Programs programs;
    for (uint64_t i = 0; i < model.constraints.size(); ++i) {
        try {
            programs.constraints.push_back(Program::parse(model.constraints[i].program, model.parameterCount));
            if (p != 0) programs.constraints.back().prepare(p);
        } catch (const std::invalid_argument& e) {
            invalid("constraint " + label(i) + ": " + e.what());
        }
    }
    for (uint64_t i = 0; i < model.defined.size(); ++i) {
        try {
            programs.defined.push_back(Program::parse(model.defined[i], model.parameterCount));
            if (p != 0) programs.defined.back().prepare(p);
        } catch (const std::invalid_argument& e) {
            invalid("defined parameter " + label(i) + ": " + e.what());
        }
    }
    return programs;
}

// For every constraint that defines a target, the target; kNone for the
// linear ones.
std::vector<uint64_t> targetsOf(const RamModel& model) {
    std::vector<uint64_t> targets;
    for (const RamConstraint& c : model.constraints) targets.push_back(c.linear || !c.target ? kNone : *c.target);
    return targets;
}

uint64_t entryValue(const RamEntry& e, const RamPoint& point, uint64_t& dataIndex, uint64_t p) {
    switch (e.kind) {
        case RamKind::kFree:
            return point.theta[e.param];
        case RamKind::kFixed:
            return decimalResidue(*parseDecimal(e.value), p);
        case RamKind::kData:
            return point.data[dataIndex++];
    }
    return 0;
}

std::vector<uint64_t> constraintRows(const RamModel& model, const Programs& programs, const RamPoint& point,
                                     RunControl* control) {
    const uint64_t q = model.parameterCount;
    const uint64_t c = model.constraints.size();
    std::vector<uint64_t> rows(c * q, 0);
    std::vector<uint64_t> gradient;
    for (uint64_t i = 0; i < c; ++i) {
        if (model.constraints[i].linear) {
            for (const auto& [k, coefficient] : programs.constraints[i].affine().coefficients) {
                rows[i * q + k] = coefficient;
            }
        } else {
            programs.constraints[i].gradient(point.theta, gradient);
            std::copy(gradient.begin(), gradient.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * q));
        }
        stepOf(control, q + model.constraints[i].program.size());
    }
    return rows;
}

void addEntry(GroupTables& t, const RamEntry& e, uint64_t value, uint64_t param) {
    if (e.matrix == RamMatrix::kA) {
        t.edges.emplace_back(e.col, e.row);
        t.lambda.push_back(value);
        t.edgeParam.push_back(param);
    } else if (e.matrix == RamMatrix::kS) {
        t.symmetric.push_back({e.row, e.col, value, param});
    } else {
        t.intercepts.push_back({e.row, value, param});
    }
}

CycleSolver groupSolver(const RamModel& model, uint64_t g, const GroupTables& t, uint64_t p, RunControl* control,
                        std::vector<uint64_t>& mean) {
    const uint64_t n = model.groups[g].n;
    CycleSolver solver(n, t.edges, t.lambda, p, control,
                       "I - A of group " + label(g) +
                           " is singular at the random point of this run (the paths along a directed cycle "
                           "multiply out to 1, an unlucky draw): run again with another seed");
    if (model.groups[g].means) {
        std::vector<uint64_t> m(n, 0);
        for (const auto& i : t.intercepts) m[i.row] = addMod(m[i.row], i.value, p);
        mean.resize(n);
        solver.solveTransposed(m.data(), mean.data());
        stepOf(control, solver.work());
    }
    return solver;
}

void covarianceVectors(const CycleSolver& solver, const GroupTables& t, uint64_t n, const uint64_t* x, uint64_t* u,
                       uint64_t* s, uint64_t* w, uint64_t p, const FastModulus& mod) {
    solver.solve(x, u);
    std::fill(s, s + n, 0);
    for (const auto& e : t.symmetric) {
        s[e.row] = addMod(s[e.row], mulFast(mod, e.value, u[e.col]), p);
        if (e.row != e.col) s[e.col] = addMod(s[e.col], mulFast(mod, e.value, u[e.row]), p);
    }
    solver.solveTransposed(s, w);
}

void addRowTerms(const GroupTables& t, bool means, const uint64_t* u, const uint64_t* w, const uint64_t* v,
                 const std::vector<uint64_t>& mean, std::vector<uint64_t>& row, uint64_t p, const FastModulus& mod) {
    for (uint64_t e = 0; e < t.edges.size(); ++e) {
        const uint64_t k = t.edgeParam[e];
        if (k == kNone) continue;
        const uint64_t col = t.edges[e].first, rowVariable = t.edges[e].second;
        uint64_t term = mulFast(mod, addMod(u[rowVariable], u[rowVariable], p), w[col]);
        if (means) term = addMod(term, mulFast(mod, v[rowVariable], mean[col]), p);
        row[k] = addMod(row[k], term, p);
    }
    for (const auto& e : t.symmetric) {
        if (e.param == kNone) continue;
        const uint64_t product = mulFast(mod, u[e.row], u[e.col]);
        row[e.param] = addMod(row[e.param], e.row == e.col ? product : addMod(product, product, p), p);
    }
    if (means) {
        for (const auto& e : t.intercepts) {
            if (e.param != kNone) row[e.param] = addMod(row[e.param], v[e.row], p);
        }
    }
}

void stackConstraintRows(std::vector<uint64_t>& constraintRows, uint64_t c, uint64_t q, const Columns& column,
                         uint64_t first, std::vector<uint64_t>& stacked) {
    const uint64_t cols = q + column.aux;
    for (uint64_t i = 0; i < c; ++i) {
        uint64_t* out = stacked.data() + (first + i) * cols;
        for (uint64_t k = 0; k < q; ++k) out[column(k)] = constraintRows[i * q + k];
    }
    std::vector<uint64_t>().swap(constraintRows);
}

void readNullSpace(const std::vector<const std::vector<uint64_t>*>& moving, const Columns& column,
                   const Programs& programs, const RamPoint& point, uint64_t p, RunControl* control,
                   RamResult& result) {
    const uint64_t q = column.q;
    const uint64_t free = moving.size();
    result.freeDirections = free;
    result.identified.assign(q, true);
    for (const auto* vector : moving) {
        for (uint64_t k = 0; k < q; ++k) {
            if ((*vector)[column(k)] != 0) result.identified[k] = false;
        }
    }
    result.modelIdentified = free == 0;
    // The free directions in the order of their leading parameters: the
    // free columns from the last.
    for (uint64_t f = free; f-- > 0;) {
        std::vector<uint64_t> support;
        for (uint64_t k = 0; k < q; ++k) {
            if ((*moving[f])[column(k)] != 0) support.push_back(k);
        }
        result.directions.push_back(std::move(support));
        stepOf(control, q);
    }
    std::vector<uint64_t> gradient;
    for (const Program& program : programs.defined) {
        program.gradient(point.theta, gradient);
        bool pinned = true;
        for (const auto* vector : moving) {
            Accumulator acc(p);
            for (uint64_t k = 0; k < q; ++k) {
                if (gradient[k] != 0) acc.add(gradient[k], (*vector)[column(k)]);
            }
            pinned = pinned && acc.value() == 0;
        }
        result.definedIdentified.push_back(pinned);
        stepOf(control, (free + 1) * q);
    }
}

}  // namespace ram_detail

using namespace ram_detail;

void checkRamModel(const RamModel& model) {
    const uint64_t q = model.parameterCount;
    const uint64_t groups = model.groups.size();
    if (groups == 0) invalid("the model should have at least one group");
    for (uint64_t g = 0; g < groups; ++g) {
        const RamGroup& group = model.groups[g];
        if (group.n == 0) invalid("group " + label(g) + " has no variables (n should be at least 1)");
        std::vector<bool> seen(group.n, false);
        for (uint64_t v : group.observed) {
            if (v >= group.n) {
                invalid("observed of group " + label(g) + " names variable " + label(v) + " outside 1.." +
                        std::to_string(group.n));
            }
            if (seen[v]) invalid("observed of group " + label(g) + " lists variable " + label(v) + " twice");
            seen[v] = true;
        }
    }

    // Entries: in range, of their kind, each matrix entry once.
    std::vector<std::tuple<uint64_t, int, uint64_t, uint64_t, uint64_t>> keys;
    keys.reserve(model.entries.size());
    for (uint64_t r = 0; r < model.entries.size(); ++r) {
        const RamEntry& e = model.entries[r];
        const std::string where = "row " + label(r) + " of entries";
        if (e.group >= groups) {
            invalid(where + " names group " + label(e.group) + ", but the model has " + std::to_string(groups) +
                    (groups == 1 ? " group" : " groups"));
        }
        const uint64_t n = model.groups[e.group].n;
        const bool paired = e.matrix == RamMatrix::kA || e.matrix == RamMatrix::kS;
        for (uint64_t v : paired ? std::vector<uint64_t>{e.row, e.col} : std::vector<uint64_t>{e.row}) {
            if (v >= n) {
                invalid(where + " names variable " + label(v) + " outside 1.." + std::to_string(n) + " of group " +
                        label(e.group));
            }
        }
        if (e.matrix == RamMatrix::kA && e.row == e.col) {
            invalid(where + " is a path from variable " + label(e.row) + " to itself");
        }
        if (e.kind == RamKind::kFree && e.param == kNone) invalid(where + " is free but names no parameter");
        if (e.kind == RamKind::kFree && e.param >= q) {
            invalid(where + " names parameter " + label(e.param) + " outside 1.." + std::to_string(q));
        }
        if (e.kind == RamKind::kFixed && !parseDecimal(e.value)) {
            invalid(where + " has the value '" + e.value +
                    "', which is not a decimal number such as \"0.3\", \"1\" or \"-2.5e-3\"");
        }
        const uint64_t lo = paired ? std::min(e.row, e.col) : e.row;
        const uint64_t hi = paired ? std::max(e.row, e.col) : e.matrix == RamMatrix::kT ? e.col : 0;
        // A's entries are ordered pairs: (row, col) and (col, row) differ.
        const bool ordered = e.matrix == RamMatrix::kA;
        keys.emplace_back(e.group, static_cast<int>(e.matrix), ordered ? e.row : lo, ordered ? e.col : hi, r);
    }
    std::sort(keys.begin(), keys.end());
    for (uint64_t s = 1; s < keys.size(); ++s) {
        const auto& a = keys[s - 1];
        const auto& b = keys[s];
        if (std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b) && std::get<2>(a) == std::get<2>(b) &&
            std::get<3>(a) == std::get<3>(b)) {
            invalid("row " + label(std::get<4>(b)) + " of entries repeats the matrix entry of row " +
                    label(std::get<4>(a)));
        }
    }

    checkOrdinalModel(model);

    // Constraints and defined parameters: their programs, and the rules of
    // the explicit definitions.
    const Programs programs = parsePrograms(model, 0);
    const std::vector<uint64_t> targets = targetsOf(model);
    std::vector<uint64_t> definedBy(q, kNone);
    for (uint64_t i = 0; i < model.constraints.size(); ++i) {
        const RamConstraint& c = model.constraints[i];
        if (c.linear) continue;
        const std::string where = "constraint " + label(i);
        if (!c.target) invalid(where + " is nonlinear, so it should name the parameter that it defines (its target)");
        const uint64_t t = *c.target;
        if (t >= q) invalid(where + " has the target " + label(t) + " outside 1.." + std::to_string(q));
        if (!programs.constraints[i].mentions(t)) invalid(where + " does not mention its target " + parameterName(t));
        if (!programs.constraints[i].affineIn(t)) {
            invalid(where + " is not affine in its target " + parameterName(t) + ", so it does not define it explicitly");
        }
        if (definedBy[t] != kNone) {
            invalid(parameterName(t) + " is the target of constraints " + label(definedBy[t]) + " and " + label(i));
        }
        definedBy[t] = i;
    }
    for (uint64_t i = 0; i < model.constraints.size(); ++i) {
        for (uint64_t k : programs.constraints[i].parameters()) {
            const uint64_t j = definedBy[k];
            if (j == kNone || j == i) continue;
            if (model.constraints[i].linear) {
                invalid(parameterName(k) + ", which constraint " + label(j) + " defines, also appears in the linear "
                        "constraint " + label(i));
            }
            if (j > i) invalid("constraint " + label(i) + " uses " + parameterName(k) + " before constraint " +
                               label(j) + " defines it");
        }
    }
    checkRamLevels(model);
}

void checkRamLevels(const RamModel& model) {
    const uint64_t groups = model.groups.size();
    std::vector<bool> paired(groups, false);
    for (uint64_t l = 0; l < model.levels.size(); ++l) {
        const RamLevels& pair = model.levels[l];
        const std::string where = "levels " + label(l);
        if (pair.within >= groups || pair.between >= groups) {
            invalid(where + " names block " + label(std::max(pair.within, pair.between)) + ", but the model has " +
                    std::to_string(groups) + (groups == 1 ? " group" : " groups"));
        }
        if (pair.within >= pair.between) {
            invalid(where + " should name its within block (" + label(pair.within) +
                    ") before its between block (" + label(pair.between) + ")");
        }
        for (uint64_t g : {pair.within, pair.between}) {
            if (paired[g]) invalid(where + " names block " + label(g) + ", which another pair of levels names");
            paired[g] = true;
        }
        if (pair.shared.empty()) continue;
        const RamGroup& within = model.groups[pair.within];
        const RamGroup& between = model.groups[pair.between];
        if (!within.means || !between.means) {
            invalid(where + " shares means, but block " + label(within.means ? pair.between : pair.within) +
                    " has none");
        }
        std::vector<bool> seenWithin(within.observed.size(), false), seenBetween(between.observed.size(), false);
        for (const auto& [w, b] : pair.shared) {
            if (w >= within.observed.size() || b >= between.observed.size()) {
                invalid(where + " shares the observed variable " + label(w >= within.observed.size() ? w : b) +
                        " outside the observed variables of block " +
                        label(w >= within.observed.size() ? pair.within : pair.between));
            }
            if (seenWithin[w] || seenBetween[b]) {
                invalid(where + " shares the observed variable " + label(seenWithin[w] ? w : b) + " of block " +
                        label(seenWithin[w] ? pair.within : pair.between) + " twice");
            }
            seenWithin[w] = seenBetween[b] = true;
        }
    }
}

std::optional<MixedGraph> plainMixedGraph(const RamModel& model, std::vector<uint64_t>* parameterOf) {
    if (model.groups.size() != 1 || !model.constraints.empty() || !model.defined.empty()) return std::nullopt;
    const RamGroup& group = model.groups[0];
    const uint64_t n = group.n;
    const uint64_t q = model.parameterCount;
    if (group.means || group.observed.size() != n || model.entries.size() != q) return std::nullopt;
    std::vector<uint64_t> variance(n, kNone);
    std::vector<std::pair<uint64_t, uint64_t>> directed, bidirected;  // (param, entry)
    std::vector<bool> taken(q, false);
    for (uint64_t r = 0; r < model.entries.size(); ++r) {
        const RamEntry& e = model.entries[r];
        if (e.kind != RamKind::kFree || e.matrix == RamMatrix::kM || taken[e.param]) return std::nullopt;
        taken[e.param] = true;
        if (e.matrix == RamMatrix::kA) {
            directed.emplace_back(e.param, r);
        } else if (e.row == e.col) {
            variance[e.row] = e.param;
        } else {
            bidirected.emplace_back(e.param, r);
        }
    }
    // q entries with q distinct parameters: every parameter is one entry.
    if (std::count(variance.begin(), variance.end(), kNone) != 0) return std::nullopt;
    std::sort(directed.begin(), directed.end());
    std::sort(bidirected.begin(), bidirected.end());
    MixedGraph graph;
    graph.n = n;
    parameterOf->clear();
    for (const auto& [param, r] : directed) {
        graph.directed.emplace_back(model.entries[r].col, model.entries[r].row);
        parameterOf->push_back(param);
    }
    for (const auto& [param, r] : bidirected) {
        graph.bidirected.emplace_back(model.entries[r].row, model.entries[r].col);
        parameterOf->push_back(param);
    }
    for (uint64_t k = 0; k < n; ++k) parameterOf->push_back(variance[k]);
    return graph;
}

uint64_t momentCount(const RamModel& model) {
    uint64_t moments = 0;
    for (const RamGroup& g : model.groups) {
        const uint64_t p = g.observed.size();
        if (g.thresholds.empty()) {
            moments += p * (p + 1) / 2 + (g.means ? p : 0);
            continue;
        }
        // Each ordinal variable loses its variance and its mean, and gains
        // its thresholds.
        moments += p * (p + 1) / 2;
        for (uint64_t k : g.thresholds) moments += k == 0 ? (g.means ? 1 : 0) : k - 1;
    }
    // The two means of a variable of both levels are one moment.
    for (const RamLevels& pair : model.levels) moments -= pair.shared.size();
    return moments;
}

bool hasOrdinal(const RamModel& model) { return ordinalCount(model) > 0; }

uint64_t ordinalCount(const RamModel& model) {
    uint64_t count = 0;
    for (const RamGroup& g : model.groups) {
        for (uint64_t k : g.thresholds) count += k > 0;
    }
    return count;
}

uint64_t ramCompressedRows(const RamModel& model) {
    if (model.parameterCount == 0) return 0;
    // The ordinal variables add one auxiliary unknown each, and the
    // variances of their latent responses one row each (ram_ordinal.cpp).
    const uint64_t o = ordinalCount(model);
    return std::min(model.parameterCount + o, momentCount(model) + o) + kExtraRows;
}

uint64_t estimateRamMemory(const RamModel& model) {
    const long double q = static_cast<long double>(model.parameterCount);
    const long double c = static_cast<long double>(model.constraints.size());
    const long double d = static_cast<long double>(model.defined.size());
    long double variables = 0, observed = 0, tokens = 0;
    for (const RamGroup& g : model.groups) {
        variables += static_cast<long double>(g.n);
        observed += static_cast<long double>(g.observed.size());
    }
    for (const RamConstraint& k : model.constraints) tokens += static_cast<long double>(k.program.size());
    for (const auto& program : model.defined) tokens += static_cast<long double>(program.size());
    const uint64_t rows = ramCompressedRows(model) + model.constraints.size();
    const long double o = static_cast<long double>(ordinalCount(model));
    const long double bytes = nullSpaceBytes(rows, model.parameterCount + ordinalCount(model))  // stacked, basis
                              + 8.0L * c * q                             // constraint rows
                              + 8.0L * (c + 1.0L) * (q + 1.0L)           // the linear constraints solved
                              + 8.0L * (d + 1.0L) * q                    // gradients
                              + 8.0L * q * q                             // the supports of the free directions
                              + 160.0L * static_cast<long double>(model.entries.size()) + 160.0L * variables +
                              16.0L * observed + 96.0L * tokens + 4096.0L +
                              8.0L * o * (o + 2.0L);  // the residual variances of the latent responses solved
    return saturatedBytes(bytes);
}

RamPoint drawRamPoint(const RamModel& model, RandomTool& tool, RunControl* control) {
    const uint64_t p = static_cast<uint64_t>(tool.getPrime());
    const uint64_t q = model.parameterCount;
    if (control) control->enter(RunStage::kConstraints);
    const Programs programs = parsePrograms(model, p);

    // The linear constraints in reduced echelon form, the parameters taken
    // from the last (column q - 1 - k holds parameter k) and the constant in
    // column q: each row is then solved for its last parameter.
    std::vector<std::vector<uint64_t>> system;
    for (uint64_t i = 0; i < model.constraints.size(); ++i) {
        if (!model.constraints[i].linear) continue;
        Affine form;
        try {
            form = programs.constraints[i].affine();
        } catch (const std::invalid_argument& e) {
            invalid("constraint " + label(i) + " is marked linear, but " + e.what());
        }
        std::vector<uint64_t> row(q + 1, 0);
        for (const auto& [k, coefficient] : form.coefficients) row[q - 1 - k] = coefficient;
        row[q] = form.constant;
        system.push_back(std::move(row));
        stepOf(control, q);
    }
    system = reducedEchelon(std::move(system), q + 1, p, control);
    std::vector<bool> pinned(q, false);
    std::vector<uint64_t> pivots;
    for (const auto& row : system) {
        const uint64_t column = static_cast<uint64_t>(std::find_if(row.begin(), row.end(), [](uint64_t x) {
                                                          return x != 0;
                                                      }) - row.begin());
        if (column == q) invalid("the linear constraints contradict one another: no parameter values satisfy them all");
        pivots.push_back(q - 1 - column);
        pinned[q - 1 - column] = true;
    }
    for (const RamConstraint& c : model.constraints) {
        if (!c.linear) pinned[*c.target] = true;
    }

    RamPoint point;
    point.theta.assign(q, 0);
    for (uint64_t k = 0; k < q; ++k) {
        if (!pinned[k]) point.theta[k] = static_cast<uint64_t>(tool.getRandomSmallerPrime());
    }
    // θ_pivot = -(constant + Σ coefficient θ) over the row's other columns,
    // which hold base parameters only.
    for (uint64_t r = 0; r < system.size(); ++r) {
        const std::vector<uint64_t>& row = system[r];
        Accumulator acc(p);
        acc.add(row[q], 1);
        for (uint64_t column = 0; column < q; ++column) {
            if (row[column] != 0 && q - 1 - column != pivots[r]) acc.add(row[column], point.theta[q - 1 - column]);
        }
        point.theta[pivots[r]] = negMod(acc.value(), p);
        stepOf(control, q);
    }
    // The definitions, in order: a constraint h affine in its target t
    // (checkRamModel makes sure of it), h = h0 + c θ_t, gives θ_t = -h0 / c
    // from its value and slope at θ_t = 0.
    std::vector<uint64_t> gradient;
    for (uint64_t i = 0; i < model.constraints.size(); ++i) {
        const RamConstraint& c = model.constraints[i];
        if (c.linear) continue;
        const uint64_t t = *c.target;
        point.theta[t] = 0;
        const uint64_t h0 = programs.constraints[i].gradient(point.theta, gradient);
        if (gradient[t] == 0) {
            throw std::runtime_error("constraint " + label(i) + " does not depend on its target " + parameterName(t) +
                                     " at the random point of this run (an unlucky draw): run again with another "
                                     "seed");
        }
        point.theta[t] = mulMod(negMod(h0, p), inverse(gradient[t], p), p);
        stepOf(control, q + c.program.size());
    }
    for (const RamEntry& e : model.entries) {
        if (e.kind == RamKind::kData) point.data.push_back(static_cast<uint64_t>(tool.getRandomSmallerPrime()));
    }
    return point;
}

RamResult decideRamAt(const RamModel& model, const RamPoint& point, RandomTool& tool, RunControl* control) {
    if (hasOrdinal(model)) return decideOrdinalAt(model, point, tool, control);
    const uint64_t p = static_cast<uint64_t>(tool.getPrime());
    const FastModulus mod(static_cast<int64_t>(p));
    const uint64_t q = model.parameterCount;
    const uint64_t groupCount = model.groups.size();
    if (control) control->enter(RunStage::kConstraints);
    const Programs programs = parsePrograms(model, p);

    RamResult result;
    result.parameterCount = q;
    result.moments = momentCount(model);

    // The constraint rows: coefficients of the linear constraints, gradients
    // of the others at the point.
    const uint64_t c = model.constraints.size();
    std::vector<uint64_t> constraints = constraintRows(model, programs, point, control);
    if (c > 0 && q > 0) result.constraintRank = nullSpace(constraints, c, q, p, control, false).rank;

    // The matrices of every group at the point, its solver and μf = B m.
    if (control) control->enter(RunStage::kMoments);
    std::vector<GroupTables> tables(groupCount);
    {
        uint64_t dataIndex = 0;
        for (const RamEntry& e : model.entries) {
            const uint64_t value = entryValue(e, point, dataIndex, p);
            addEntry(tables[e.group], e, value, e.kind == RamKind::kFree ? e.param : kNone);
        }
        stepOf(control, model.entries.size());
    }
    std::vector<CycleSolver> solvers;
    std::vector<std::vector<uint64_t>> meanAll(groupCount);  // μf per group with means
    uint64_t largest = 0;
    for (uint64_t g = 0; g < groupCount; ++g) {
        largest = std::max(largest, model.groups[g].n);
        solvers.push_back(groupSolver(model, g, tables[g], p, control, meanAll[g]));
    }

    // The compressed rows, columns in reverse order of the parameters, then
    // the constraint rows.
    if (control) control->enter(RunStage::kCompression);
    const Columns column{q, 0};
    const uint64_t compressed = ramCompressedRows(model);
    const uint64_t rows = compressed + c;
    std::vector<uint64_t> stacked(rows * q, 0);
    // The between block of a two-level group takes, for a variable of both
    // levels, the mean coefficient b drawn for it in the within block: their
    // means are one moment, μ_W + μ_B, whose functional b (dμ_W + dμ_B) is
    // then the sum of the two blocks' terms.
    std::vector<uint64_t> partner(groupCount, kNone);
    std::vector<std::vector<uint64_t>> sharedAt(groupCount);
    for (const RamLevels& pair : model.levels) {
        partner[pair.between] = pair.within;
        sharedAt[pair.between].assign(model.groups[pair.between].observed.size(), kNone);
        for (const auto& [w, b] : pair.shared) sharedAt[pair.between][b] = w;
    }
    std::vector<std::vector<uint64_t>> meanDraws(groupCount);
    {
        std::vector<uint64_t> row(q), x(largest), u(largest), s(largest), w(largest), v(largest);
        for (uint64_t r = 0; r < compressed; ++r) {
            std::fill(row.begin(), row.end(), 0);
            for (uint64_t g = 0; g < groupCount; ++g) {
                const RamGroup& group = model.groups[g];
                const GroupTables& t = tables[g];
                const CycleSolver& solver = solvers[g];
                const uint64_t n = group.n;
                // u = Bᵀ Fᵀ a, w = B S u, v = Bᵀ Fᵀ b.
                std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), 0);
                for (uint64_t i : group.observed) x[i] = static_cast<uint64_t>(tool.getRandomSmallerPrime());
                covarianceVectors(solver, t, n, x.data(), u.data(), s.data(), w.data(), p, mod);
                if (group.means) {
                    std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), 0);
                    std::vector<uint64_t>& drawn = meanDraws[g];
                    drawn.resize(group.observed.size());
                    for (uint64_t i = 0; i < group.observed.size(); ++i) {
                        const uint64_t shared = sharedAt[g].empty() ? kNone : sharedAt[g][i];
                        drawn[i] = shared == kNone ? static_cast<uint64_t>(tool.getRandomSmallerPrime())
                                                   : meanDraws[partner[g]][shared];
                        x[group.observed[i]] = drawn[i];
                    }
                    solver.solve(x.data(), v.data());
                }
                addRowTerms(t, group.means, u.data(), w.data(), v.data(), meanAll[g], row, p, mod);
                stepOf(control, 3 * solver.work() + t.edges.size() + t.symmetric.size() + t.intercepts.size());
            }
            uint64_t* out = stacked.data() + r * q;
            for (uint64_t k = 0; k < q; ++k) out[column(k)] = row[k];
        }
    }
    stackConstraintRows(constraints, c, q, column, compressed, stacked);

    const NullSpace null = nullSpace(std::move(stacked), rows, q, p, control);
    result.rank = null.rank;
    std::vector<const std::vector<uint64_t>*> moving;  // every vector moves a parameter
    for (const auto& vector : null.basis) {
        moving.push_back(&vector);
        stepOf(control, q);
    }
    result.errorBound = static_cast<double>(errorBoundNumerator(model, programs, result.rank) /
                                            static_cast<long double>(p - 1));
    readNullSpace(moving, column, programs, point, p, control, result);
    return result;
}

RamResult ramIdentify(const RamModel& model, std::optional<uint64_t> seed, std::optional<int64_t> prime,
                      PrimalityTest isPrime, const RunSettings& settings, RamRoute route) {
    // Refused before anything of the model's size is allocated: measured by
    // the path that its counts point to (a plain mixed graph has one group,
    // every variable observed, no means, one free parameter per entry and no
    // constraints), and again by the general path should the full check
    // find that it is no plain mixed graph after all.
    const std::string subject = "The generic test of a model with " + std::to_string(model.parameterCount) +
                                " free parameters and " + std::to_string(momentCount(model)) + " moments";
    uint64_t paths = 0, pairs = 0;
    for (const RamEntry& e : model.entries) {
        paths += e.matrix == RamMatrix::kA;
        pairs += e.matrix == RamMatrix::kS && e.row != e.col;
    }
    const bool candidate = route == RamRoute::kAuto && model.groups.size() == 1 && model.constraints.empty() &&
                           model.defined.empty() && !model.groups[0].means &&
                           model.groups[0].observed.size() == model.groups[0].n &&
                           model.entries.size() == model.parameterCount;
    const uint64_t needed =
        candidate ? estimateGenericMemory(model.groups[0].n, paths, pairs, true) : estimateRamMemory(model);
    RunStart start = startRun(seed, prime, isPrime, settings, needed, subject);
    RunControl& control = start.control;
    control.enter(RunStage::kGenericSetUp);
    checkRamModel(model);
    std::vector<uint64_t> parameterOf;
    const std::optional<MixedGraph> graph = candidate ? plainMixedGraph(model, &parameterOf) : std::nullopt;
    if (candidate && !graph) {
        const uint64_t general = estimateRamMemory(model);
        refuseMemory(general, memoryLimitOf(settings), settings.memoryFloor, subject);
        control.setMemory(settings.memoryLimit, general);
    }
    RandomTool& tool = *start.tool;
    const uint64_t p = static_cast<uint64_t>(tool.getPrime());

    RamResult result;
    if (graph) {
        const GenericPoint point = drawPoint(*graph, tool);
        std::vector<std::vector<uint64_t>> nullVectors;
        const GenericResult answer = decideAt(*graph, point, tool, &control, &nullVectors);
        const uint64_t q = model.parameterCount;
        result.parameterCount = q;
        result.moments = momentCount(model);
        result.rank = answer.rank;
        result.freeDirections = answer.freeDirections;
        result.modelIdentified = answer.modelIdentified;
        result.identified.assign(q, true);
        for (uint64_t t = 0; t < answer.parameters.size(); ++t) {
            result.identified[parameterOf[t]] = answer.parameters[t].identified;
        }
        // The null vectors over the model's parameters, in reduced echelon
        // form in their index order.
        for (std::vector<uint64_t>& vector : nullVectors) {
            std::vector<uint64_t> mapped(q, 0);
            for (uint64_t t = 0; t < vector.size(); ++t) mapped[parameterOf[t]] = vector[t];
            vector.swap(mapped);
        }
        nullVectors = reducedEchelon(std::move(nullVectors), q, p, &control);
        for (const auto& vector : nullVectors) {
            std::vector<uint64_t> support;
            for (uint64_t k = 0; k < q; ++k) {
                if (vector[k] != 0) support.push_back(k);
            }
            result.directions.push_back(std::move(support));
        }
        result.mixedGraphPath = true;
        result.errorBound = answer.errorBound;
    } else {
        const RamPoint point = drawRamPoint(model, tool, &control);
        result = decideRamAt(model, point, tool, &control);
    }
    result.seed = start.seed;
    result.prime = tool.getPrime();
    return result;
}

}  // namespace velmora
