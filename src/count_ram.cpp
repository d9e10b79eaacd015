// Counting the values of the parameters of a model in RAM form (see
// count_ram.h): the fibre's equations, the sign flips, the count of a system
// at one point, and the whole count.
#include "count_ram.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "count_algebra.h"
#include "expression.h"

namespace velmora {

using namespace count_algebra;

namespace {

constexpr uint64_t kNone = UINT64_MAX;

bool isZeroDecimal(const std::string& text) {
    const std::optional<Decimal> d = parseDecimal(text);
    return d && std::all_of(d->digits.begin(), d->digits.end(), [](char c) { return c == '0'; });
}

// --- GF(2) elimination for the flips -----------------------------------------

// Rows over GF(2) in reduced echelon form; returns the pivot column of each
// row, rows reordered so that pivots ascend.
std::vector<uint64_t> echelonGF2(std::vector<std::vector<uint8_t>>& rows, uint64_t cols) {
    std::vector<uint64_t> pivots;
    uint64_t rank = 0;
    for (uint64_t c = 0; c < cols && rank < rows.size(); ++c) {
        uint64_t r = rank;
        while (r < rows.size() && rows[r][c] == 0) ++r;
        if (r == rows.size()) continue;
        std::swap(rows[rank], rows[r]);
        for (uint64_t s = 0; s < rows.size(); ++s) {
            if (s != rank && rows[s][c]) {
                for (uint64_t k = c; k < cols; ++k) rows[s][k] ^= rows[rank][k];
            }
        }
        pivots.push_back(c);
        ++rank;
    }
    rows.resize(rank);
    return pivots;
}

// --- programs as polynomials ---------------------------------------------------

// A rational function num / den of the unknowns.
struct Fraction {
    std::unique_ptr<Poly> num, den;
};

// The program's value as a polynomial in the unknowns, with theta[k] the
// polynomial of parameter k; throws NotCountable when it divides by a
// polynomial that is not constant.
void programPolynomial(const std::vector<std::string>& tokens, const std::vector<std::unique_ptr<Poly>>& theta,
                       uint64_t q, nmod_mpoly_ctx_struct* ctx, Poly& out, const std::string& what) {
    std::vector<Fraction> stack;
    auto fresh = [&]() {
        Fraction f;
        f.num = std::make_unique<Poly>(ctx);
        f.den = std::make_unique<Poly>(ctx);
        nmod_mpoly_one(f.den->get(), ctx);
        return f;
    };
    auto pop = [&]() {
        if (stack.empty()) throw std::invalid_argument(what + ": a malformed program");
        Fraction f = std::move(stack.back());
        stack.pop_back();
        return f;
    };
    for (const std::string& token : tokens) {
        if (token == "+" || token == "-" || token == "*" || token == "/") {
            Fraction b = pop(), a = pop(), r = fresh();
            if (token == "*") {
                nmod_mpoly_mul(r.num->get(), a.num->get(), b.num->get(), ctx);
                nmod_mpoly_mul(r.den->get(), a.den->get(), b.den->get(), ctx);
            } else if (token == "/") {
                nmod_mpoly_mul(r.num->get(), a.num->get(), b.den->get(), ctx);
                nmod_mpoly_mul(r.den->get(), a.den->get(), b.num->get(), ctx);
            } else {
                Poly x(ctx), y(ctx);
                nmod_mpoly_mul(x.get(), a.num->get(), b.den->get(), ctx);
                nmod_mpoly_mul(y.get(), b.num->get(), a.den->get(), ctx);
                if (token == "+") {
                    nmod_mpoly_add(r.num->get(), x.get(), y.get(), ctx);
                } else {
                    nmod_mpoly_sub(r.num->get(), x.get(), y.get(), ctx);
                }
                nmod_mpoly_mul(r.den->get(), a.den->get(), b.den->get(), ctx);
            }
            stack.push_back(std::move(r));
        } else if (token == "neg") {
            Fraction a = pop();
            nmod_mpoly_neg(a.num->get(), a.num->get(), ctx);
            stack.push_back(std::move(a));
        } else if (token.size() > 1 && token[0] == '^') {
            const long k = std::stol(token.substr(1));
            Fraction a = pop();
            if (k < 0) std::swap(a.num, a.den);
            const ulong e = static_cast<ulong>(k < 0 ? -k : k);
            nmod_mpoly_pow_ui(a.num->get(), a.num->get(), e, ctx);
            nmod_mpoly_pow_ui(a.den->get(), a.den->get(), e, ctx);
            stack.push_back(std::move(a));
        } else if (token.size() > 1 && token[0] == 'p' && token.find_first_not_of("0123456789", 1) == std::string::npos) {
            const uint64_t k = std::stoull(token.substr(1)) - 1;
            if (k >= theta.size()) throw std::invalid_argument(what + ": names a parameter outside the model");
            Fraction f = fresh();
            nmod_mpoly_set(f.num->get(), theta[k]->get(), ctx);
            stack.push_back(std::move(f));
        } else {
            const std::optional<Decimal> d = parseDecimal(token);
            if (!d) throw std::invalid_argument(what + ": the token '" + token + "' is not understood");
            Fraction f = fresh();
            nmod_mpoly_set_ui(f.num->get(), decimalResidue(*d, q), ctx);
            stack.push_back(std::move(f));
        }
        // Common constant denominators are folded in at once, so that they
        // stay constants.
        Fraction& top = stack.back();
        if (nmod_mpoly_is_ui(top.den->get(), ctx) && !nmod_mpoly_is_zero(top.den->get(), ctx)) {
            const uint64_t c = nmod_mpoly_get_ui(top.den->get(), ctx);
            if (c != 1) {
                nmod_mpoly_scalar_mul_ui(top.num->get(), top.num->get(), invQ(c, q), ctx);
                nmod_mpoly_one(top.den->get(), ctx);
            }
        }
    }
    if (stack.size() != 1) throw std::invalid_argument(what + ": a malformed program");
    Fraction& f = stack.back();
    if (!nmod_mpoly_is_ui(f.den->get(), ctx) || nmod_mpoly_is_zero(f.den->get(), ctx)) {
        throw NotCountable(what + " divides by a function of the parameters");
    }
    nmod_mpoly_set(out.get(), f.num->get(), ctx);
}

// A sparse polynomial matrix: cells keyed by (row, col).
using PolyCells = std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<Poly>>;

Poly& cellOf(PolyCells& cells, uint64_t r, uint64_t c, nmod_mpoly_ctx_struct* ctx) {
    auto& slot = cells[{r, c}];
    if (!slot) slot = std::make_unique<Poly>(ctx);
    return *slot;
}

// det of a dense polynomial matrix (Bareiss, exact divisions).
void polyDeterminant(std::vector<std::unique_ptr<Poly>>& cells, uint64_t n, Poly& det, nmod_mpoly_ctx_struct* ctx) {
    auto cell = [&](uint64_t r, uint64_t c) { return cells[r * n + c]->get(); };
    Poly previous(ctx), a(ctx), b(ctx);
    nmod_mpoly_one(previous.get(), ctx);
    int sign = 1;
    if (n == 0) {
        nmod_mpoly_one(det.get(), ctx);
        return;
    }
    for (uint64_t k = 0; k < n; ++k) {
        uint64_t pivot = k;
        while (pivot < n && nmod_mpoly_is_zero(cell(pivot, k), ctx)) ++pivot;
        if (pivot == n) {
            nmod_mpoly_zero(det.get(), ctx);
            return;
        }
        if (pivot != k) {
            for (uint64_t c = 0; c < n; ++c) std::swap(cells[k * n + c], cells[pivot * n + c]);
            sign = -sign;
        }
        for (uint64_t r = k + 1; r < n; ++r) {
            for (uint64_t c = k + 1; c < n; ++c) {
                nmod_mpoly_mul(a.get(), cell(k, k), cell(r, c), ctx);
                nmod_mpoly_mul(b.get(), cell(r, k), cell(k, c), ctx);
                nmod_mpoly_sub(a.get(), a.get(), b.get(), ctx);
                if (!nmod_mpoly_divides(cell(r, c), a.get(), previous.get(), ctx)) {
                    throw std::logic_error("determinant: an inexact division. Please report this error.");
                }
            }
            nmod_mpoly_zero(cell(r, k), ctx);
        }
        nmod_mpoly_set(previous.get(), cell(k, k), ctx);
    }
    nmod_mpoly_set(det.get(), cell(n - 1, n - 1), ctx);
    if (sign < 0) nmod_mpoly_neg(det.get(), det.get(), ctx);
}

// The order of the variables of a group along the paths (parents first), or
// nothing when the paths close a cycle.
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

// The linear constraints solved for their pivots: for each pivot parameter
// the affine function (constant, coefficients of the other parameters) that
// replaces it. The pivot of a row is the last parameter it can be solved for,
// as in drawRamPoint.
std::map<uint64_t, std::pair<uint64_t, std::map<uint64_t, uint64_t>>> solveLinearConstraints(const RamModel& model,
                                                                                           uint64_t q) {
    const uint64_t count = model.parameterCount;
    std::vector<std::vector<uint64_t>> rows;  // columns: parameters from the last, then the constant
    for (uint64_t i = 0; i < model.constraints.size(); ++i) {
        if (!model.constraints[i].linear) continue;
        Program program = Program::parse(model.constraints[i].program, count);
        program.prepare(q);
        const Affine a = program.affine();
        std::vector<uint64_t> row(count + 1, 0);
        for (const auto& [k, c] : a.coefficients) row[count - 1 - k] = c % q;
        row[count] = a.constant % q;
        rows.push_back(std::move(row));
    }
    uint64_t rank = 0;
    std::vector<uint64_t> pivotColumns;
    for (uint64_t c = 0; c < count && rank < rows.size(); ++c) {
        uint64_t r = rank;
        while (r < rows.size() && rows[r][c] == 0) ++r;
        if (r == rows.size()) continue;
        std::swap(rows[rank], rows[r]);
        const uint64_t inverse = invQ(rows[rank][c], q);
        for (uint64_t k = 0; k <= count; ++k) rows[rank][k] = mulQ(rows[rank][k], inverse, q);
        for (uint64_t s = 0; s < rows.size(); ++s) {
            if (s == rank || rows[s][c] == 0) continue;
            const uint64_t f = rows[s][c];
            for (uint64_t k = 0; k <= count; ++k) rows[s][k] = subQ(rows[s][k], mulQ(f, rows[rank][k], q), q);
        }
        pivotColumns.push_back(c);
        ++rank;
    }
    for (uint64_t r = rank; r < rows.size(); ++r) {
        if (rows[r][count] != 0) {
            throw std::invalid_argument("the linear constraints contradict one another: no parameter values satisfy them all");
        }
    }
    std::map<uint64_t, std::pair<uint64_t, std::map<uint64_t, uint64_t>>> solved;
    for (uint64_t r = 0; r < rank; ++r) {
        const uint64_t pivot = count - 1 - pivotColumns[r];
        std::map<uint64_t, uint64_t> coefficients;
        for (uint64_t c = 0; c < count; ++c) {
            if (c != pivotColumns[r] && rows[r][c] != 0) coefficients[count - 1 - c] = negQ(rows[r][c], q);
        }
        solved[pivot] = {negQ(rows[r][count], q), std::move(coefficients)};
    }
    return solved;
}

// Monomial exponents of a FLINT polynomial, term by term.
std::vector<std::pair<uint64_t, Exponents>> termsOf(const Poly& p, uint64_t vars, nmod_mpoly_ctx_struct* ctx) {
    return fromPoly(p.get(), vars, ctx).terms;
}

}  // namespace

bool FlipGroup::flipped(uint64_t k) const {
    return k < character.size() && std::any_of(character[k].begin(), character[k].end(), [](bool b) { return b; });
}

CountMoments ramMomentsAt(const RamModel& model, const RamPoint& point, uint64_t q) {
    CountMoments moments;
    std::vector<uint64_t> dataOf(model.entries.size(), 0);
    {
        uint64_t d = 0;
        for (uint64_t r = 0; r < model.entries.size(); ++r) {
            if (model.entries[r].kind == RamKind::kData) dataOf[r] = point.data[d++] % q;
        }
    }
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const RamGroup& group = model.groups[g];
        const uint64_t n = group.n;
        std::vector<uint64_t> a(n * n, 0), s(n * n, 0), m(n, 0);
        for (uint64_t r = 0; r < model.entries.size(); ++r) {
            const RamEntry& e = model.entries[r];
            if (e.group != g) continue;
            const uint64_t value = e.kind == RamKind::kFree    ? point.theta[e.param] % q
                                   : e.kind == RamKind::kFixed ? decimalResidue(*parseDecimal(e.value), q)
                                                               : dataOf[r];
            if (e.matrix == RamMatrix::kA) {
                a[e.row * n + e.col] = addQ(a[e.row * n + e.col], value, q);
            } else if (e.matrix == RamMatrix::kS) {
                s[e.row * n + e.col] = value;
                s[e.col * n + e.row] = value;
            } else {
                m[e.row] = value;
            }
        }
        // B = (I - A)^-1 by Gauss-Jordan elimination of [I - A | I].
        std::vector<uint64_t> work(n * 2 * n, 0);
        for (uint64_t r = 0; r < n; ++r) {
            for (uint64_t c = 0; c < n; ++c) work[r * 2 * n + c] = subQ(r == c ? 1 : 0, a[r * n + c], q);
            work[r * 2 * n + n + r] = 1;
        }
        for (uint64_t c = 0; c < n; ++c) {
            uint64_t r = c;
            while (r < n && work[r * 2 * n + c] == 0) ++r;
            if (r == n) throw SingularPoint();
            if (r != c) {
                for (uint64_t k = 0; k < 2 * n; ++k) std::swap(work[r * 2 * n + k], work[c * 2 * n + k]);
            }
            const uint64_t inverse = invQ(work[c * 2 * n + c], q);
            for (uint64_t k = 0; k < 2 * n; ++k) work[c * 2 * n + k] = mulQ(work[c * 2 * n + k], inverse, q);
            for (uint64_t s2 = 0; s2 < n; ++s2) {
                const uint64_t f = work[s2 * 2 * n + c];
                if (s2 == c || f == 0) continue;
                for (uint64_t k = 0; k < 2 * n; ++k) {
                    work[s2 * 2 * n + k] = subQ(work[s2 * 2 * n + k], mulQ(f, work[c * 2 * n + k], q), q);
                }
            }
        }
        auto b = [&](uint64_t r, uint64_t c) { return work[r * 2 * n + n + c]; };
        const uint64_t p = group.observed.size();
        // Rows of B for the observed variables, times S.
        std::vector<uint64_t> bs(p * n, 0);
        for (uint64_t i = 0; i < p; ++i) {
            const uint64_t oi = group.observed[i];
            for (uint64_t c = 0; c < n; ++c) {
                uint64_t acc = 0;
                for (uint64_t k = 0; k < n; ++k) acc = addQ(acc, mulQ(b(oi, k), s[k * n + c], q), q);
                bs[i * n + c] = acc;
            }
        }
        std::vector<uint64_t> sigma(p * p, 0);
        for (uint64_t i = 0; i < p; ++i) {
            for (uint64_t j = 0; j < p; ++j) {
                uint64_t acc = 0;
                for (uint64_t k = 0; k < n; ++k) acc = addQ(acc, mulQ(bs[i * n + k], b(group.observed[j], k), q), q);
                sigma[i * p + j] = acc;
            }
        }
        moments.sigma.push_back(std::move(sigma));
        std::vector<uint64_t> mu;
        if (group.means) {
            for (uint64_t i = 0; i < p; ++i) {
                uint64_t acc = 0;
                for (uint64_t k = 0; k < n; ++k) acc = addQ(acc, mulQ(b(group.observed[i], k), m[k], q), q);
                mu.push_back(acc);
            }
        }
        moments.mu.push_back(std::move(mu));
    }
    return moments;
}

FlipGroup signFlips(const RamModel& model) {
    const uint64_t count = model.parameterCount;
    // The latent variables, numbered in group and variable order.
    std::vector<std::vector<uint64_t>> latentIndex(model.groups.size());
    std::vector<std::pair<uint64_t, uint64_t>> latents;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const RamGroup& group = model.groups[g];
        std::vector<bool> observed(group.n, false);
        for (uint64_t v : group.observed) observed[v] = true;
        latentIndex[g].assign(group.n, kNone);
        for (uint64_t v = 0; v < group.n; ++v) {
            if (!observed[v]) {
                latentIndex[g][v] = latents.size();
                latents.emplace_back(g, v);
            }
        }
    }
    FlipGroup result;
    result.character.assign(count, {});
    const uint64_t l = latents.size();
    if (l == 0) return result;
    // Columns: the parity π_k of every parameter, then the flips x of the
    // latent variables, so that the π's are pivots wherever they can be.
    const uint64_t cols = count + l;
    std::vector<std::vector<uint8_t>> rows;
    auto parityRow = [&](const RamEntry& e) {
        std::vector<uint8_t> row(cols, 0);
        const uint64_t r = latentIndex[e.group][e.row];
        if (e.matrix == RamMatrix::kM) {
            if (r != kNone) row[count + r] ^= 1;
        } else if (e.row != e.col || e.matrix == RamMatrix::kA) {
            const uint64_t c = latentIndex[e.group][e.col];
            if (r != kNone) row[count + r] ^= 1;
            if (c != kNone) row[count + c] ^= 1;
        }
        return row;
    };
    for (const RamEntry& e : model.entries) {
        std::vector<uint8_t> row = parityRow(e);
        if (e.kind == RamKind::kFree) {
            row[e.param] ^= 1;
        } else if (e.kind == RamKind::kFixed && isZeroDecimal(e.value)) {
            continue;
        }
        if (std::any_of(row.begin(), row.end(), [](uint8_t b) { return b != 0; })) rows.push_back(std::move(row));
    }
    for (const RamConstraint& c : model.constraints) {
        Program program = Program::parse(c.program, count);
        const std::vector<uint64_t>& used = program.parameters();
        bool constant = !c.linear;
        if (c.linear) {
            // The affine form over a large prime tells whether it has a
            // constant term.
            program.prepare(static_cast<uint64_t>(kPrimeLow) + 27);
            constant = program.affine().constant != 0;
        }
        for (uint64_t i = 0; i < used.size(); ++i) {
            std::vector<uint8_t> row(cols, 0);
            row[used[i]] = 1;
            if (!constant) {
                if (i + 1 == used.size()) break;
                row[used[i + 1]] ^= 1;
            }
            rows.push_back(std::move(row));
        }
    }
    const std::vector<uint64_t> pivots = echelonGF2(rows, cols);
    std::vector<bool> isPivot(cols, false);
    for (uint64_t c : pivots) isPivot[c] = true;
    // One flip per free latent column: 1 there, the pivots' values from the
    // rows; the parities of the parameters follow.
    std::vector<std::vector<uint8_t>> actions;       // parities of the parameters
    std::vector<std::vector<uint8_t>> variables;     // the flip over the latents
    for (uint64_t f = count; f < cols; ++f) {
        if (isPivot[f]) continue;
        std::vector<uint8_t> x(l, 0), pi(count, 0);
        x[f - count] = 1;
        for (uint64_t r = 0; r < rows.size(); ++r) {
            if (!rows[r][f]) continue;
            if (pivots[r] < count) {
                pi[pivots[r]] = 1;
            } else {
                x[pivots[r] - count] = 1;
            }
        }
        actions.push_back(std::move(pi));
        variables.push_back(std::move(x));
    }
    // Keep the flips that act independently on the parameters.
    std::vector<std::vector<uint8_t>> basis;
    std::vector<uint64_t> basisPivot;
    for (uint64_t i = 0; i < actions.size(); ++i) {
        std::vector<uint8_t> v = actions[i];
        for (uint64_t b = 0; b < basis.size(); ++b) {
            if (v[basisPivot[b]]) {
                for (uint64_t k = 0; k < count; ++k) v[k] ^= basis[b][k];
            }
        }
        const auto first = std::find(v.begin(), v.end(), 1);
        if (first == v.end()) continue;
        basisPivot.push_back(static_cast<uint64_t>(first - v.begin()));
        basis.push_back(v);
        SignFlip flip;
        for (uint64_t j = 0; j < l; ++j) {
            if (variables[i][j]) flip.variables.push_back(latents[j]);
        }
        result.generators.push_back(std::move(flip));
        for (uint64_t k = 0; k < count; ++k) result.character[k].push_back(actions[i][k] != 0);
    }
    return result;
}

CountSystem ramFibreSystem(const RamModel& model, const CountMoments& moments, const std::vector<uint64_t>& data,
                           uint32_t q, const FlipGroup* flips, RunControl* control) {
    const uint64_t count = model.parameterCount;
    const uint64_t groups = model.groups.size();
    // Groups whose paths close a cycle get a saturation variable each.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> paths(groups);
    for (const RamEntry& e : model.entries) {
        if (e.matrix == RamMatrix::kA) paths[e.group].emplace_back(e.col, e.row);
    }
    std::vector<uint64_t> saturation(groups, kNone);
    uint64_t vars = count;
    for (uint64_t g = 0; g < groups; ++g) {
        if (topologicalOrder(model.groups[g].n, paths[g])) continue;
        if (model.groups[g].observed.size() != model.groups[g].n) {
            throw NotCountable("a directed cycle among the variables of a group with latent variables");
        }
        saturation[g] = vars++;
    }
    PolyContext context(static_cast<slong>(vars), q);
    nmod_mpoly_ctx_struct* ctx = context.get();

    // The parameters as polynomials: the unknowns themselves, or the affine
    // functions of the linear constraints.
    const auto solved = solveLinearConstraints(model, q);
    std::vector<std::unique_ptr<Poly>> theta;
    for (uint64_t k = 0; k < count; ++k) {
        theta.push_back(std::make_unique<Poly>(ctx));
        const auto found = solved.find(k);
        if (found == solved.end()) {
            nmod_mpoly_gen(theta[k]->get(), static_cast<slong>(k), ctx);
            continue;
        }
        Poly x(ctx);
        nmod_mpoly_set_ui(theta[k]->get(), found->second.first, ctx);
        for (const auto& [j, c] : found->second.second) {
            nmod_mpoly_gen(x.get(), static_cast<slong>(j), ctx);
            nmod_mpoly_scalar_addmul_ui(theta[k]->get(), theta[k]->get(), x.get(), c, ctx);
        }
    }

    std::vector<std::unique_ptr<Poly>> equations;
    auto addEquation = [&](std::unique_ptr<Poly> f) {
        if (!nmod_mpoly_is_zero(f->get(), ctx)) equations.push_back(std::move(f));
    };
    for (uint64_t i = 0; i < model.constraints.size(); ++i) {
        if (model.constraints[i].linear) continue;
        auto f = std::make_unique<Poly>(ctx);
        programPolynomial(model.constraints[i].program, theta, q, ctx, *f, "constraint " + std::to_string(i + 1));
        addEquation(std::move(f));
    }

    // The entries of every group as polynomials.
    std::vector<PolyCells> a(groups), s(groups);
    std::vector<std::map<uint64_t, std::unique_ptr<Poly>>> m(groups);
    {
        uint64_t d = 0;
        for (const RamEntry& e : model.entries) {
            Poly value(ctx);
            if (e.kind == RamKind::kFree) {
                nmod_mpoly_set(value.get(), theta[e.param]->get(), ctx);
            } else if (e.kind == RamKind::kFixed) {
                nmod_mpoly_set_ui(value.get(), decimalResidue(*parseDecimal(e.value), q), ctx);
            } else {
                nmod_mpoly_set_ui(value.get(), data.at(d++) % q, ctx);
            }
            Poly* target = nullptr;
            if (e.matrix == RamMatrix::kA) {
                target = &cellOf(a[e.group], e.row, e.col, ctx);
            } else if (e.matrix == RamMatrix::kS) {
                target = &cellOf(s[e.group], std::min(e.row, e.col), std::max(e.row, e.col), ctx);
            } else {
                auto& slot = m[e.group][e.row];
                if (!slot) slot = std::make_unique<Poly>(ctx);
                target = slot.get();
            }
            nmod_mpoly_add(target->get(), target->get(), value.get(), ctx);
        }
    }
    auto sCell = [&](uint64_t g, uint64_t r, uint64_t c) -> const Poly* {
        const auto found = s[g].find({std::min(r, c), std::max(r, c)});
        return found == s[g].end() ? nullptr : found->second.get();
    };

    for (uint64_t g = 0; g < groups; ++g) {
        const RamGroup& group = model.groups[g];
        const uint64_t n = group.n, p = group.observed.size();
        const std::vector<uint64_t>& sigma = moments.sigma[g];
        // Rows of I - A: (column, polynomial) with the unit first.
        std::vector<std::vector<std::pair<uint64_t, const Poly*>>> rowsOfA(n);
        std::vector<std::unique_ptr<Poly>> negated;
        for (uint64_t r = 0; r < n; ++r) rowsOfA[r].emplace_back(r, nullptr);
        for (auto& [rc, poly] : a[g]) {
            negated.push_back(std::make_unique<Poly>(ctx));
            nmod_mpoly_neg(negated.back()->get(), poly->get(), ctx);
            rowsOfA[rc.first].emplace_back(rc.second, negated.back().get());
        }
        if (p == n) {
            // The residual form, variables by their position in Σ.
            std::vector<uint64_t> position(n);
            for (uint64_t i = 0; i < p; ++i) position[group.observed[i]] = i;
            auto sig = [&](uint64_t u, uint64_t v) { return sigma[position[u] * p + position[v]]; };
            Poly term(ctx);
            for (uint64_t r = 0; r < n; ++r) {
                for (uint64_t c = r; c < n; ++c) {
                    auto f = std::make_unique<Poly>(ctx);
                    for (const auto& [u, pu] : rowsOfA[r]) {
                        for (const auto& [v, pv] : rowsOfA[c]) {
                            const uint64_t value = sig(u, v);
                            if (value == 0) continue;
                            if (pu && pv) {
                                nmod_mpoly_mul(term.get(), pu->get(), pv->get(), ctx);
                            } else if (pu || pv) {
                                nmod_mpoly_set(term.get(), (pu ? pu : pv)->get(), ctx);
                            } else {
                                nmod_mpoly_one(term.get(), ctx);
                            }
                            nmod_mpoly_scalar_addmul_ui(f->get(), f->get(), term.get(), value, ctx);
                        }
                    }
                    if (const Poly* sv = sCell(g, r, c)) nmod_mpoly_sub(f->get(), f->get(), sv->get(), ctx);
                    addEquation(std::move(f));
                }
                stepOf(control, n * (rowsOfA[r].size() + 1));
            }
            if (group.means) {
                const std::vector<uint64_t>& mu = moments.mu[g];
                for (uint64_t r = 0; r < n; ++r) {
                    auto f = std::make_unique<Poly>(ctx);
                    for (const auto& [u, pu] : rowsOfA[r]) {
                        const uint64_t value = mu[position[u]];
                        if (value == 0) continue;
                        if (pu) {
                            nmod_mpoly_scalar_addmul_ui(f->get(), f->get(), pu->get(), value, ctx);
                        } else {
                            nmod_mpoly_add_ui(f->get(), f->get(), value, ctx);
                        }
                    }
                    const auto found = m[g].find(r);
                    if (found != m[g].end()) nmod_mpoly_sub(f->get(), f->get(), found->second->get(), ctx);
                    addEquation(std::move(f));
                }
            }
            if (saturation[g] != kNone) {
                // t det(I - A) - 1.
                std::vector<std::unique_ptr<Poly>> cells;
                std::vector<uint64_t> touched;
                std::vector<uint64_t> index(n, kNone);
                for (const auto& [rc, poly] : a[g]) {
                    for (uint64_t v : {rc.first, rc.second}) {
                        if (index[v] == kNone) {
                            index[v] = touched.size();
                            touched.push_back(v);
                        }
                    }
                }
                const uint64_t k = touched.size();
                for (uint64_t i = 0; i < k * k; ++i) cells.push_back(std::make_unique<Poly>(ctx));
                for (uint64_t i = 0; i < k; ++i) nmod_mpoly_one(cells[i * k + i]->get(), ctx);
                for (const auto& [rc, poly] : a[g]) {
                    Poly& cell = *cells[index[rc.first] * k + index[rc.second]];
                    nmod_mpoly_sub(cell.get(), cell.get(), poly->get(), ctx);
                }
                auto f = std::make_unique<Poly>(ctx);
                polyDeterminant(cells, k, *f, ctx);
                Poly t(ctx);
                nmod_mpoly_gen(t.get(), static_cast<slong>(saturation[g]), ctx);
                nmod_mpoly_mul(f->get(), f->get(), t.get(), ctx);
                nmod_mpoly_sub_ui(f->get(), f->get(), 1, ctx);
                addEquation(std::move(f));
            }
            continue;
        }
        // The moment form: B = (I - A)^-1 row by row along the paths, B_r =
        // e_r + Σ_c A_rc B_c, parents first.
        const std::vector<uint64_t> order = *topologicalOrder(n, paths[g]);
        std::vector<std::map<uint64_t, std::unique_ptr<Poly>>> b(n);
        for (uint64_t r : order) {
            auto& row = b[r];
            row[r] = std::make_unique<Poly>(ctx);
            nmod_mpoly_one(row[r]->get(), ctx);
            Poly term(ctx);
            for (const auto& [c, pc] : rowsOfA[r]) {
                if (!pc) continue;
                for (const auto& [k, poly] : b[c]) {
                    nmod_mpoly_mul(term.get(), pc->get(), poly->get(), ctx);
                    auto& slot = row[k];
                    if (!slot) slot = std::make_unique<Poly>(ctx);
                    nmod_mpoly_sub(slot->get(), slot->get(), term.get(), ctx);  // pc is -A_rc
                }
            }
            stepOf(control, n);
        }
        // (B S) for the observed rows, then Σ_ij = Σ_k (B S)_ik B_jk.
        std::vector<std::map<uint64_t, std::unique_ptr<Poly>>> bs(p);
        Poly term(ctx);
        for (uint64_t i = 0; i < p; ++i) {
            for (const auto& [k, bik] : b[group.observed[i]]) {
                for (auto& [rc, sv] : s[g]) {
                    uint64_t other = kNone;
                    if (rc.first == k) other = rc.second;
                    if (rc.second == k) other = rc.first;
                    if (other == kNone) continue;
                    nmod_mpoly_mul(term.get(), bik->get(), sv->get(), ctx);
                    auto& slot = bs[i][other];
                    if (!slot) slot = std::make_unique<Poly>(ctx);
                    nmod_mpoly_add(slot->get(), slot->get(), term.get(), ctx);
                }
            }
            stepOf(control, n * n);
        }
        for (uint64_t i = 0; i < p; ++i) {
            for (uint64_t j = i; j < p; ++j) {
                auto f = std::make_unique<Poly>(ctx);
                const auto& bj = b[group.observed[j]];
                for (const auto& [k, bsik] : bs[i]) {
                    const auto found = bj.find(k);
                    if (found == bj.end()) continue;
                    nmod_mpoly_mul(term.get(), bsik->get(), found->second->get(), ctx);
                    nmod_mpoly_add(f->get(), f->get(), term.get(), ctx);
                }
                nmod_mpoly_sub_ui(f->get(), f->get(), sigma[i * p + j], ctx);
                addEquation(std::move(f));
            }
            stepOf(control, p * n);
        }
        if (group.means) {
            for (uint64_t i = 0; i < p; ++i) {
                auto f = std::make_unique<Poly>(ctx);
                for (const auto& [k, bik] : b[group.observed[i]]) {
                    const auto found = m[g].find(k);
                    if (found == m[g].end()) continue;
                    nmod_mpoly_mul(term.get(), bik->get(), found->second->get(), ctx);
                    nmod_mpoly_add(f->get(), f->get(), term.get(), ctx);
                }
                nmod_mpoly_sub_ui(f->get(), f->get(), moments.mu[g][i], ctx);
                addEquation(std::move(f));
            }
        }
    }

    // Elimination of the unknowns that enter one equation only, as a term c x
    // of their own; a parameter that a flip changes is kept.
    std::vector<bool> eliminated(vars, false), available(vars, false);
    for (uint64_t k = 0; k < count; ++k) {
        available[k] = solved.count(k) == 0 && !(flips && flips->flipped(k));
    }
    std::vector<bool> alive(equations.size(), true);
    std::vector<std::pair<uint64_t, std::unique_ptr<Poly>>> drops;  // unknown, its value
    for (bool again = true; again;) {
        again = false;
        // For every unknown: the equations it enters, and in the last one
        // whether it is a term c x of its own.
        std::vector<uint64_t> uses(vars, 0), where(vars, kNone), coefficient(vars, 0);
        std::vector<bool> alone(vars, false);
        for (uint64_t i = 0; i < equations.size(); ++i) {
            if (!alive[i]) continue;
            const auto terms = termsOf(*equations[i], vars, ctx);
            std::vector<uint64_t> termsWith(vars, 0);
            std::vector<bool> linear(vars, false);
            std::vector<uint64_t> c(vars, 0);
            for (const auto& [coeff, e] : terms) {
                uint64_t degree = 0, last = kNone;
                for (uint64_t v = 0; v < vars; ++v) {
                    if (e[v] == 0) continue;
                    ++termsWith[v];
                    degree += e[v];
                    last = v;
                }
                if (degree == 1) {
                    linear[last] = true;
                    c[last] = coeff;
                }
            }
            for (uint64_t v = 0; v < vars; ++v) {
                if (termsWith[v] == 0) continue;
                ++uses[v];
                where[v] = i;
                alone[v] = termsWith[v] == 1 && linear[v];
                coefficient[v] = c[v];
            }
        }
        for (uint64_t v = 0; v < vars; ++v) {
            if (!available[v] || eliminated[v] || uses[v] != 1 || !alone[v]) continue;
            const uint64_t i = where[v];
            if (!alive[i]) continue;
            // x = -(f - c x) / c.
            auto value = std::make_unique<Poly>(ctx);
            Poly x(ctx);
            nmod_mpoly_gen(x.get(), static_cast<slong>(v), ctx);
            nmod_mpoly_scalar_mul_ui(x.get(), x.get(), coefficient[v], ctx);
            nmod_mpoly_sub(value->get(), equations[i]->get(), x.get(), ctx);
            nmod_mpoly_scalar_mul_ui(value->get(), value->get(), negQ(invQ(coefficient[v], q), q), ctx);
            drops.emplace_back(v, std::move(value));
            alive[i] = false;
            eliminated[v] = true;
            again = true;
        }
        stepOf(control, equations.size() * vars);
    }
    // The values of the eliminated unknowns in the remaining ones, the last
    // eliminated first.
    std::vector<std::unique_ptr<Poly>> substitute(vars);
    for (uint64_t v = 0; v < vars; ++v) {
        substitute[v] = std::make_unique<Poly>(ctx);
        nmod_mpoly_gen(substitute[v]->get(), static_cast<slong>(v), ctx);
    }
    std::vector<nmod_mpoly_struct*> substitutePointers(vars);
    auto compose = [&](const Poly& in, Poly& out) {
        for (uint64_t v = 0; v < vars; ++v) substitutePointers[v] = substitute[v]->get();
        Poly result(ctx);
        if (!nmod_mpoly_compose_nmod_mpoly(result.get(), in.get(), substitutePointers.data(), ctx, ctx)) {
            throw std::logic_error("count: a substitution failed. Please report this error.");
        }
        nmod_mpoly_swap(out.get(), result.get(), ctx);
    };
    for (uint64_t d = drops.size(); d-- > 0;) {
        compose(*drops[d].second, *drops[d].second);
        nmod_mpoly_set(substitute[drops[d].first]->get(), drops[d].second->get(), ctx);
    }
    std::vector<std::unique_ptr<Poly>> values;
    for (uint64_t k = 0; k < count; ++k) {
        values.push_back(std::make_unique<Poly>(ctx));
        compose(*theta[k], *values.back());
    }

    // The unknowns that remain, and the system's variables.
    std::vector<uint64_t> kept;
    for (uint64_t v = 0; v < vars; ++v) {
        const bool parameter = v < count;
        if (parameter && (solved.count(v) || eliminated[v])) continue;
        kept.push_back(v);
    }
    CountSystem system;
    system.q = q;
    system.cyclic = std::any_of(saturation.begin(), saturation.end(), [](uint64_t t) { return t != kNone; });
    const bool quotient = flips && !flips->generators.empty();
    const uint64_t r = quotient ? flips->generators.size() : 0;
    // Pivots: the first kept parameters whose characters are independent;
    // the coordinates of every other character in their basis.
    std::vector<uint64_t> pivotOf;                // generator basis index -> parameter
    std::vector<std::vector<uint8_t>> inPivots(count);  // J_k over the pivots
    if (quotient) {
        std::vector<std::vector<uint8_t>> basis;  // reduced characters, with their combination of pivots
        std::vector<std::vector<uint8_t>> combination;
        std::vector<uint64_t> lead;
        auto reduce = [&](std::vector<uint8_t> v, std::vector<uint8_t>& how) {
            how.assign(r, 0);
            for (uint64_t b = 0; b < basis.size(); ++b) {
                if (!v[lead[b]]) continue;
                for (uint64_t j = 0; j < r; ++j) v[j] ^= basis[b][j];
                for (uint64_t j = 0; j < r; ++j) how[j] ^= combination[b][j];
            }
            return v;
        };
        for (uint64_t k : kept) {
            if (k >= count || !flips->flipped(k) || basis.size() == r) continue;
            std::vector<uint8_t> v(r), how;
            for (uint64_t j = 0; j < r; ++j) v[j] = flips->character[k][j];
            v = reduce(v, how);
            const auto first = std::find(v.begin(), v.end(), 1);
            if (first == v.end()) continue;
            how[pivotOf.size()] ^= 1;
            lead.push_back(static_cast<uint64_t>(first - v.begin()));
            basis.push_back(v);
            combination.push_back(how);
            pivotOf.push_back(k);
        }
        if (pivotOf.size() != r) throw std::logic_error("count: the flips have no pivots. Please report this error.");
        for (uint64_t k = 0; k < count; ++k) {
            if (!flips->flipped(k)) continue;
            std::vector<uint8_t> v(r), how;
            for (uint64_t j = 0; j < r; ++j) v[j] = flips->character[k][j];
            v = reduce(v, how);
            inPivots[k] = how;
        }
        system.pivots = pivotOf;
    }
    // Variable layout: v_1..v_r, the other kept unknowns, t_1..t_r.
    std::vector<uint64_t> newIndex(vars, kNone);
    uint64_t next = r;
    for (uint64_t j = 0; j < r; ++j) newIndex[pivotOf[j]] = j;
    for (uint64_t v : kept) {
        if (newIndex[v] == kNone) newIndex[v] = next++;
    }
    const uint64_t total = next + r;
    system.vars = total;
    system.flips = r;
    system.unknownParameter.assign(total, kNone);
    for (uint64_t v : kept) {
        if (v < count && !(quotient && newIndex[v] < r)) system.unknownParameter[newIndex[v]] = v;
        const bool isSaturation = v >= count;
        if (!isSaturation) system.coordinates.push_back(newIndex[v]);
    }
    std::sort(system.coordinates.begin(), system.coordinates.end());
    auto mapTerms = [&](const Poly& poly) {
        Polynomial out;
        for (auto& [c, e] : termsOf(poly, vars, ctx)) {
            Exponents mapped(total, 0);
            std::vector<ulong> u(r, 0);
            for (uint64_t v = 0; v < vars; ++v) {
                if (e[v] == 0) continue;
                if (newIndex[v] == kNone) throw std::logic_error("count: an eliminated unknown remains. Please report this error.");
                if (quotient && v < count && flips->flipped(v)) {
                    for (uint64_t j = 0; j < r; ++j) {
                        if (inPivots[v][j]) u[j] += e[v];
                    }
                    if (newIndex[v] >= r) mapped[newIndex[v]] += e[v];
                } else {
                    mapped[newIndex[v]] += e[v];
                }
            }
            for (uint64_t j = 0; j < r; ++j) {
                if (u[j] % 2 != 0) throw std::logic_error("count: an equation that a flip changes. Please report this error.");
                mapped[j] += u[j] / 2;
            }
            out.terms.emplace_back(c, std::move(mapped));
        }
        combineLikeTerms(out, q);
        return out;
    };
    for (uint64_t i = 0; i < equations.size(); ++i) {
        if (alive[i]) system.equations.push_back(mapTerms(*equations[i]));
    }
    for (uint64_t j = 0; j < r; ++j) {
        Polynomial f;
        Exponents e(total, 0);
        e[j] = 1;
        e[next + j] = 1;
        f.terms.emplace_back(1, e);
        f.terms.emplace_back(q - 1, Exponents(total, 0));
        system.equations.push_back(std::move(f));
    }
    for (uint64_t k = 0; k < count; ++k) {
        const bool square = quotient && flips->flipped(k);
        if (square) nmod_mpoly_mul(values[k]->get(), values[k]->get(), values[k]->get(), ctx);
        system.values.push_back(mapTerms(*values[k]));
        system.squared.push_back(square);
    }
    return system;
}

namespace {

// The quotient ring of a zero-dimensional ideal with its multiplication
// matrices, and minimal polynomials of its elements.
struct QuotientRing {
    uint64_t vars = 0;
    uint64_t q = 0;
    uint64_t d = 0;
    std::vector<std::unique_ptr<Matrix>> multiply;

    // out = M_x in.
    void apply(uint64_t x, const std::vector<uint64_t>& in, std::vector<uint64_t>& out) const {
        const nmod_mat_struct* mat = multiply[x]->get();
        std::fill(out.begin(), out.end(), 0);
        for (uint64_t c = 0; c < d; ++c) {
            const uint64_t a = in[c];
            if (a == 0) continue;
            for (uint64_t r = 0; r < d; ++r) {
                const uint64_t e = nmod_mat_entry(mat, r, c);
                if (e != 0) out[r] = (out[r] + e * a) % q;
            }
        }
    }
    // out = f · in.
    void applyPolynomial(const Polynomial& f, const std::vector<uint64_t>& in, std::vector<uint64_t>& out,
                         RunControl* control) const {
        std::vector<uint64_t> term(d), scratch(d);
        std::fill(out.begin(), out.end(), 0);
        for (const auto& [c, e] : f.terms) {
            term = in;
            for (uint64_t v = 0; v < vars; ++v) {
                for (ulong k = 0; k < e[v]; ++k) {
                    apply(v, term, scratch);
                    term.swap(scratch);
                    stepOf(control, d * d);
                }
            }
            for (uint64_t r = 0; r < d; ++r) out[r] = (out[r] + c * term[r]) % q;
        }
    }
    // The distinct roots of the minimal polynomial of f in the ring, and
    // whether 0 is one: the first linear dependency among 1, f, f², ... (the
    // ring is unital, so the minimal polynomial of f is that of M_f).
    std::pair<uint64_t, bool> minimalRoots(const Polynomial& f, RunControl* control) const {
        std::vector<std::vector<uint64_t>> reduced;      // echelon vectors
        std::vector<uint64_t> leads;
        std::vector<std::vector<uint64_t>> expressions;  // each as a polynomial in f
        std::vector<uint64_t> power(d, 0), next(d);
        power[0] = 1;  // the standard monomial 1 comes first
        for (uint64_t i = 0;; ++i) {
            std::vector<uint64_t> v = power, expression(i + 1, 0);
            expression[i] = 1;
            for (uint64_t b = 0; b < reduced.size(); ++b) {
                const uint64_t factor = v[leads[b]];
                if (factor == 0) continue;
                for (uint64_t r = 0; r < d; ++r) v[r] = subQ(v[r], mulQ(factor, reduced[b][r], q), q);
                for (uint64_t k = 0; k < expressions[b].size(); ++k) {
                    expression[k] = subQ(expression[k], mulQ(factor, expressions[b][k], q), q);
                }
            }
            stepOf(control, (reduced.size() + 1) * d);
            const auto lead = std::find_if(v.begin(), v.end(), [](uint64_t x) { return x != 0; });
            if (lead == v.end()) {
                nmod_poly_t poly;
                nmod_poly_init(poly, q);
                for (uint64_t k = 0; k < expression.size(); ++k) nmod_poly_set_coeff_ui(poly, static_cast<slong>(k), expression[k]);
                const uint64_t roots = distinctRoots(poly, q);
                const bool zero = nmod_poly_get_coeff_ui(poly, 0) == 0;
                nmod_poly_clear(poly);
                return {roots, zero};
            }
            const uint64_t inverse = invQ(*lead, q);
            for (uint64_t& x : v) x = mulQ(x, inverse, q);
            for (uint64_t& x : expression) x = mulQ(x, inverse, q);
            leads.push_back(static_cast<uint64_t>(lead - v.begin()));
            reduced.push_back(std::move(v));
            expressions.push_back(std::move(expression));
            applyPolynomial(f, power, next, control);
            power.swap(next);
        }
    }
};

// The quotient ring of the ideal when its variety is finite; nothing when it
// is not. Refuses (InsufficientMemory) a ring whose matrices would not fit.
std::optional<QuotientRing> quotientRing(const std::vector<Polynomial>& ideal, uint32_t q, uint64_t vars,
                                         RunControl* control, std::optional<uint64_t> memoryLimit) {
    PolyContext context(static_cast<slong>(vars), q);
    nmod_mpoly_ctx_struct* ctx = context.get();
    const std::vector<Polynomial> basisTerms = groebnerBasis(ideal, q, vars, control);
    std::vector<std::unique_ptr<Poly>> basis;
    std::vector<Exponents> leading;
    for (const Polynomial& terms : basisTerms) {
        if (terms.terms.empty()) continue;
        basis.push_back(std::make_unique<Poly>(ctx));
        toPoly(terms, *basis.back(), ctx);
        Exponents lead(vars);
        nmod_mpoly_get_term_exp_ui(lead.data(), basis.back()->get(), 0, ctx);
        if (lead != terms.terms.front().second) {
            throw std::logic_error("count: the monomial orders of MathicGB and FLINT differ. Please report this error.");
        }
        leading.push_back(std::move(lead));
    }
    if (leading.size() == 1 && std::all_of(leading[0].begin(), leading[0].end(), [](ulong e) { return e == 0; })) {
        throw std::logic_error("count: the fibre is empty although it holds the drawn point. Please report this error.");
    }
    for (uint64_t v = 0; v < vars; ++v) {
        bool pure = false;
        for (const Exponents& lead : leading) {
            bool only = lead[v] > 0;
            for (uint64_t w = 0; w < vars && only; ++w) only = w == v || lead[w] == 0;
            pure = pure || only;
        }
        if (!pure) return std::nullopt;
    }
    const uint64_t limit = memoryLimitOr(memoryLimit);
    const long double perSquare = 8.0L * static_cast<long double>(vars + 1);
    auto refuse = [&](uint64_t d, bool atLeast) {
        const long double need = perSquare * static_cast<long double>(d) * static_cast<long double>(d);
        throw InsufficientMemory("Counting the values needs " + std::string(atLeast ? "at least " : "") +
                                 formatBytes(need >= 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(need)) +
                                 " for its " + std::to_string(vars) + " matrices of " + std::to_string(d) + " x " +
                                 std::to_string(d) + " (the fibre has " + (atLeast ? "at least " : "") +
                                 std::to_string(d) + " solutions counted with multiplicity), more than the " +
                                 formatBytes(limit) + " available");
    };
    std::vector<Exponents> standard{Exponents(vars, 0)};
    std::map<Exponents, uint64_t> indexOf{{standard[0], 0}};
    for (uint64_t s = 0; s < standard.size(); ++s) {
        for (uint64_t v = 0; v < vars; ++v) {
            Exponents next = standard[s];
            ++next[v];
            if (indexOf.count(next)) continue;
            bool reducible = false;
            for (const Exponents& lead : leading) reducible = reducible || divides(lead, next);
            if (reducible) continue;
            indexOf.emplace(next, standard.size());
            standard.push_back(std::move(next));
            const long double need = perSquare * standard.size() * static_cast<long double>(standard.size());
            if (need > static_cast<long double>(limit)) refuse(standard.size(), true);
        }
        stepOf(control, vars * leading.size() * vars);
    }
    QuotientRing ring;
    ring.vars = vars;
    ring.q = q;
    ring.d = standard.size();
    if (ring.d >= q) refuse(ring.d, false);
    ring.multiply = multiplicationMatrices(basis, leading, standard, indexOf, vars, q, ctx, control);
    return ring;
}

}  // namespace

SystemCount countSystem(const CountSystem& system, const std::vector<bool>& wanted, bool finite,
                        const std::vector<uint64_t>& forms, RunControl* control, std::optional<uint64_t> memoryLimit) {
    const uint64_t count = system.values.size();
    const uint32_t q = system.q;
    SystemCount result;
    result.roots.assign(count, std::nullopt);
    result.zero.assign(count, false);
    if (system.equations.empty() && system.vars > 0) finite = false;
    if (system.vars == 0) {
        // No unknowns: one solution, every value a constant.
        result.finite = true;
        result.degree = result.solutions = 1;
        for (uint64_t k = 0; k < count; ++k) {
            if (!wanted[k]) continue;
            result.roots[k] = 1;
            result.zero[k] = system.values[k].terms.empty();
        }
        return result;
    }
    if (finite) {
        const std::optional<QuotientRing> ring = quotientRing(system.equations, q, system.vars, control, memoryLimit);
        if (ring) {
            result.finite = true;
            result.degree = ring->d;
            for (uint64_t k = 0; k < count; ++k) {
                if (!wanted[k]) continue;
                const auto [roots, zero] = ring->minimalRoots(system.values[k], control);
                result.roots[k] = roots;
                result.zero[k] = zero;
            }
            const uint64_t m = system.coordinates.size();
            for (uint64_t f = 0; f < kCountForms; ++f) {
                Polynomial form;
                for (uint64_t i = 0; i < m; ++i) {
                    Exponents e(system.vars, 0);
                    e[system.coordinates[i]] = 1;
                    form.terms.emplace_back(forms[f * m + i] % q, std::move(e));
                }
                result.solutions = std::max(result.solutions, ring->minimalRoots(form, control).first);
            }
            return result;
        }
    }
    // By elimination, each value through one more unknown y and y - value.
    std::vector<Polynomial> widened = system.equations;
    for (Polynomial& f : widened) {
        for (auto& term : f.terms) term.second.push_back(0);
    }
    for (uint64_t k = 0; k < count; ++k) {
        if (!wanted[k]) continue;
        const Polynomial& value = system.values[k];
        // A value that is one unknown is eliminated to directly.
        if (value.terms.size() == 1 && value.terms[0].first == 1) {
            const Exponents& e = value.terms[0].second;
            uint64_t degree = 0, last = 0;
            for (uint64_t v = 0; v < system.vars; ++v) {
                degree += e[v];
                if (e[v]) last = v;
            }
            if (degree == 1) {
                const std::optional<Eliminant> found = eliminant(system.equations, q, system.vars, last, control);
                if (found) {
                    result.roots[k] = found->roots;
                    result.zero[k] = found->zero;
                }
                continue;
            }
        }
        std::vector<Polynomial> ideal = widened;
        Polynomial f;
        for (const auto& [c, e] : value.terms) {
            Exponents x = e;
            x.push_back(0);
            f.terms.emplace_back(negQ(c, q), std::move(x));
        }
        Exponents y(system.vars + 1, 0);
        y[system.vars] = 1;
        f.terms.emplace_back(1, std::move(y));
        combineLikeTerms(f, q);
        ideal.push_back(std::move(f));
        const std::optional<Eliminant> found = eliminant(ideal, q, system.vars + 1, system.vars, control);
        if (found) {
            result.roots[k] = found->roots;
            result.zero[k] = found->zero;
        }
    }
    return result;
}

namespace {

// True when the system has no solution with unknown x equal to 0.
bool noZeroAt(const CountSystem& system, uint64_t x, RunControl* control) {
    std::vector<Polynomial> ideal;
    for (const Polynomial& f : system.equations) {
        Polynomial g;
        for (const auto& term : f.terms) {
            if (term.second[x] == 0) g.terms.push_back(term);
        }
        if (g.terms.empty()) continue;
        ideal.push_back(std::move(g));
    }
    return isUnitIdeal(ideal, system.q, system.vars, control);
}

}  // namespace

RamCountResult countRamValues(const RamModel& model, const std::vector<bool>& identified, uint64_t seed,
                              int64_t prime, const RunSettings& settings, const CountLimits& limits) {
    checkRamModel(model);
    const uint64_t count = model.parameterCount;
    if (identified.size() != count) {
        throw std::invalid_argument("identified should hold one verdict per free parameter of the model");
    }
    RamCountResult result;
    result.values.assign(count, std::nullopt);
    for (uint64_t k = 0; k < count; ++k) {
        if (!identified[k]) result.values[k] = 0;
    }
    result.valuesModulo = result.values;
    const bool allIdentified = std::all_of(identified.begin(), identified.end(), [](bool b) { return b; });
    result.infinite = !allIdentified;
    auto finish = [&](CountStop stop) {
        result.stop = stop;
        result.determined = std::all_of(result.values.begin(), result.values.end(),
                                        [](const std::optional<uint64_t>& v) { return v.has_value(); });
        return result;
    };

    // A plain mixed graph: its equations in the λ's alone.
    std::vector<uint64_t> parameterOf;
    if (const std::optional<MixedGraph> graph = plainMixedGraph(model, &parameterOf)) {
        std::vector<bool> verdicts;
        for (uint64_t t = 0; t < parameterOf.size(); ++t) verdicts.push_back(identified[parameterOf[t]]);
        const CountResult c = countGraphValues(*graph, verdicts, seed, prime, settings, limits.acyclic, limits.cyclic);
        for (uint64_t t = 0; t < parameterOf.size(); ++t) result.values[parameterOf[t]] = c.parameters[t].values;
        result.valuesModulo = result.values;
        result.solutions = c.solutions;
        result.solutionsModulo = c.solutions;
        result.infinite = c.infinite;
        result.unknowns = graph->directed.size();
        result.limit = c.edgeLimit;
        result.shape = hasDirectedCycle(*graph) ? "cyclic" : "acyclic";
        result.countingPrimes[0] = c.countingPrimes[0];
        result.countingPrimes[1] = c.countingPrimes[1];
        result.stop = c.stop;
        result.determined = c.determined;
        return result;
    }

    RunControl control(settings);
    control.setMemory(settings.memoryLimit, estimateRamMemory(model));
    control.enter(RunStage::kCounting);
    result.flips = signFlips(model);
    const FlipGroup& flips = result.flips;
    const uint64_t r = flips.generators.size();
    bool latent = false;
    for (const RamGroup& g : model.groups) latent = latent || g.observed.size() != g.n;

    // A model far beyond the limit is refused before its equations are
    // built: the parameters of the paths (less one per linear constraint)
    // nearly always remain unknowns, since each enters many equations.
    {
        std::vector<bool> onPath(count, false);
        for (const RamEntry& e : model.entries) {
            if (e.matrix == RamMatrix::kA && e.kind == RamKind::kFree) onPath[e.param] = true;
        }
        uint64_t paths = static_cast<uint64_t>(std::count(onPath.begin(), onPath.end(), true));
        for (const RamConstraint& c : model.constraints) paths -= c.linear && paths > 0 ? 1 : 0;
        const uint64_t limit = latent ? limits.latent : limits.acyclic;
        if (limit < UINT64_MAX / 2 && paths > 2 * limit) {
            result.unknowns = paths;
            result.unknownsEstimated = true;
            result.shape = latent ? "latent" : "acyclic";
            result.limit = limit;
            return finish(CountStop::kEdgeLimit);
        }
    }

    const CountingStream stream = drawCountingStream(seed, prime);
    struct CountingPoint {
        uint32_t q = 0;
        RamPoint point;
        CountMoments moments;
        CountSystem plain;
        std::vector<uint64_t> forms;
    };
    CountingPoint points[2];
    try {
        for (int i = 0; i < 2; ++i) {
            CountingPoint& c = points[i];
            c.q = stream.primes[i];
            RandomTool tool(stream.seeds[i], static_cast<int64_t>(c.q), nullptr);
            c.point = drawRamPoint(model, tool, &control);
            control.setStage(RunStage::kCounting);  // drawRamPoint names stages of its own
            c.moments = ramMomentsAt(model, c.point, c.q);
            c.plain = ramFibreSystem(model, c.moments, c.point.data, c.q, nullptr, &control);
            if (i == 0) {
                result.unknowns = c.plain.coordinates.size();
                result.shape = latent ? "latent" : c.plain.cyclic ? "cyclic" : "acyclic";
                result.limit = latent ? limits.latent : c.plain.cyclic ? limits.cyclic : limits.acyclic;
                if (result.unknowns > result.limit) return finish(CountStop::kEdgeLimit);
            }
            for (uint64_t f = 0; f < kCountForms * c.plain.coordinates.size(); ++f) {
                c.forms.push_back(static_cast<uint64_t>(tool.getRandomSmallerPrime()));
            }
        }
    } catch (const NotCountable& e) {
        result.reason = e.what();
        return finish(CountStop::kNotCountable);
    } catch (const SingularPoint&) {
        return finish(CountStop::kSingularPoint);
    } catch (const DivisionByZero&) {
        return finish(CountStop::kSingularPoint);
    }
    result.countingPrimes[0] = points[0].q;
    result.countingPrimes[1] = points[1].q;

    // Modulo the flips when no solution has a zero pivot, at both points.
    std::vector<CountSystem> systems;
    bool quotient = r > 0;
    if (quotient) {
        for (int i = 0; i < 2 && quotient; ++i) {
            CountSystem reduced = ramFibreSystem(model, points[i].moments, points[i].point.data, points[i].q, &flips,
                                                 &control);
            for (uint64_t k : reduced.pivots) {
                const auto at = std::find(points[i].plain.unknownParameter.begin(),
                                          points[i].plain.unknownParameter.end(), k);
                const uint64_t x = static_cast<uint64_t>(at - points[i].plain.unknownParameter.begin());
                if (at == points[i].plain.unknownParameter.end() || !noZeroAt(points[i].plain, x, &control)) {
                    quotient = false;
                    break;
                }
            }
            systems.push_back(std::move(reduced));
        }
    }
    if (!quotient) {
        systems.clear();
        systems.push_back(points[0].plain);
        systems.push_back(points[1].plain);
    }
    result.flipsChecked = quotient || r == 0;

    SystemCount counts[2];
    for (int i = 0; i < 2; ++i) {
        counts[i] = countSystem(systems[i], identified, allIdentified, points[i].forms, &control, settings.memoryLimit);
    }
    if (!(counts[0] == counts[1])) return finish(CountStop::kDisagreement);
    const SystemCount& c = counts[0];
    bool spurious = false;
    for (uint64_t k = 0; k < count; ++k) {
        if (!identified[k]) continue;
        if (!c.roots[k]) {
            spurious = true;
            continue;
        }
        const uint64_t roots = *c.roots[k];
        const uint64_t zero = c.zero[k] ? 1 : 0;
        if (systems[0].squared[k]) {
            // The values of θ_k are ± the square roots of those of θ_k².
            result.values[k] = 2 * (roots - zero) + zero;
            result.valuesModulo[k] = roots;
        } else if (flips.flipped(k)) {
            // Counted in full: its nonzero values come in pairs ± a.
            result.values[k] = roots;
            result.valuesModulo[k] = (roots - zero) / 2 + zero;
        } else {
            result.values[k] = roots;
            result.valuesModulo[k] = roots;
        }
    }
    if (c.finite) {
        result.infinite = false;
        if (quotient) {
            result.solutionsModulo = c.solutions;
            result.solutions = r < 64 ? std::optional<uint64_t>(c.solutions << r) : std::nullopt;
        } else {
            result.solutions = c.solutions;
            if (r == 0) result.solutionsModulo = c.solutions;
        }
    } else {
        result.infinite = true;
    }
    return finish(spurious ? CountStop::kSpuriousComponent : CountStop::kNone);
}

}  // namespace velmora
