// The fibre's equations of a model in RAM form (see count_ram.h): the
// parameters with the linear constraints solved, the equations of every
// group in residual or moment form, the elimination of the unknowns that
// enter one equation alone, and the system modulo the sign flips.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "count_algebra.h"
#include "count_ram.h"
#include "expression.h"

namespace velmora {

using namespace count_algebra;

namespace {

constexpr uint64_t kNone = UINT64_MAX;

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

// The strongly connected blocks of the paths' graph in an order along the
// paths (every parent's block before its children's), each block's
// variables ascending.
std::vector<std::vector<uint64_t>> strongBlocks(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& paths) {
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    for (uint64_t v = 0; v < n; ++v) reach[v][v] = true;
    for (const auto& [from, to] : paths) reach[from][to] = true;
    for (uint64_t k = 0; k < n; ++k) {
        for (uint64_t i = 0; i < n; ++i) {
            if (!reach[i][k]) continue;
            for (uint64_t j = 0; j < n; ++j) {
                if (reach[k][j]) reach[i][j] = true;
            }
        }
    }
    std::vector<uint64_t> blockOf(n, kNone);
    std::vector<std::vector<uint64_t>> found;
    for (uint64_t v = 0; v < n; ++v) {
        if (blockOf[v] != kNone) continue;
        found.emplace_back();
        for (uint64_t u = v; u < n; ++u) {
            if (reach[v][u] && reach[u][v]) {
                blockOf[u] = found.size() - 1;
                found.back().push_back(u);
            }
        }
    }
    // Along the paths: a block after every block that reaches it.
    std::vector<uint64_t> ancestors(found.size(), 0);
    for (uint64_t a = 0; a < found.size(); ++a) {
        for (uint64_t c = 0; c < found.size(); ++c) {
            if (a != c && reach[found[a][0]][found[c][0]]) ++ancestors[c];
        }
    }
    std::vector<uint64_t> order(found.size());
    for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) { return ancestors[x] < ancestors[y]; });
    std::vector<std::vector<uint64_t>> out;
    for (uint64_t i : order) out.push_back(found[i]);
    return out;
}

// The rows of B = (I - A)^-1 of a group whose paths close cycles, block by
// block along the paths. With K a block and R_k = e_k + Σ_{c ∉ K} A_kc B_c
// for k in K (its parents outside K already done), B_K = (I - A_KK)^-1 R_K
// = t_K adj(I - A_KK) R_K with t_K det(I - A_KK) = 1, one equation added per
// cyclic block. rowsOfA[r] holds (c, -A_rc) for the parents c of r after its
// unit entry (r, nullptr).
template <typename AddEquation>
void cyclicRows(const std::vector<std::vector<uint64_t>>& blocks, const std::vector<uint64_t>& saturationOf,
                const std::vector<std::vector<std::pair<uint64_t, const Poly*>>>& rowsOfA, uint64_t n,
                std::vector<std::map<uint64_t, std::unique_ptr<Poly>>>& b, AddEquation& addEquation,
                nmod_mpoly_ctx_struct* ctx, RunControl* control) {
    std::vector<uint64_t> position(n, kNone);
    Poly term(ctx);
    for (uint64_t blockIndex = 0; blockIndex < blocks.size(); ++blockIndex) {
        const std::vector<uint64_t>& block = blocks[blockIndex];
        const uint64_t s = block.size();
        for (uint64_t i = 0; i < s; ++i) position[block[i]] = i;
        // R_k, and M = I - A_KK (cells of the block, row-major).
        std::vector<std::map<uint64_t, std::unique_ptr<Poly>>> rows(s);
        std::vector<std::unique_ptr<Poly>> M;
        for (uint64_t i = 0; i < s * s; ++i) {
            M.push_back(std::make_unique<Poly>(ctx));
            if (i % (s + 1) == 0) nmod_mpoly_one(M.back()->get(), ctx);
        }
        for (uint64_t i = 0; i < s; ++i) {
            const uint64_t r = block[i];
            rows[i][r] = std::make_unique<Poly>(ctx);
            nmod_mpoly_one(rows[i][r]->get(), ctx);
            for (const auto& [c, pc] : rowsOfA[r]) {
                if (!pc) continue;
                if (position[c] != kNone && std::find(block.begin(), block.end(), c) != block.end()) {
                    Poly& cell = *M[i * s + position[c]];
                    nmod_mpoly_add(cell.get(), cell.get(), pc->get(), ctx);  // pc is -A_rc
                    continue;
                }
                for (const auto& [k, poly] : b[c]) {
                    nmod_mpoly_mul(term.get(), pc->get(), poly->get(), ctx);
                    auto& slot = rows[i][k];
                    if (!slot) slot = std::make_unique<Poly>(ctx);
                    nmod_mpoly_sub(slot->get(), slot->get(), term.get(), ctx);
                }
            }
        }
        if (s == 1 && saturationOf[blockIndex] == kNone) {
            b[block[0]] = std::move(rows[0]);
            continue;
        }
        // adj(M)_ij = (-1)^(i+j) det(M without row j and column i).
        auto minor = [&](uint64_t skipRow, uint64_t skipCol, Poly& out) {
            std::vector<std::unique_ptr<Poly>> cells;
            for (uint64_t r = 0; r < s; ++r) {
                if (r == skipRow) continue;
                for (uint64_t c = 0; c < s; ++c) {
                    if (c == skipCol) continue;
                    cells.push_back(std::make_unique<Poly>(ctx));
                    nmod_mpoly_set(cells.back()->get(), M[r * s + c]->get(), ctx);
                }
            }
            polyDeterminant(cells, s - 1, out, ctx);
        };
        Poly t(ctx);
        nmod_mpoly_gen(t.get(), static_cast<slong>(saturationOf[blockIndex]), ctx);
        for (uint64_t i = 0; i < s; ++i) {
            auto& row = b[block[i]];
            for (uint64_t j = 0; j < s; ++j) {
                Poly adj(ctx);
                minor(j, i, adj);
                if (nmod_mpoly_is_zero(adj.get(), ctx)) continue;
                if ((i + j) % 2 == 1) nmod_mpoly_neg(adj.get(), adj.get(), ctx);
                nmod_mpoly_mul(adj.get(), adj.get(), t.get(), ctx);
                for (const auto& [k, poly] : rows[j]) {
                    nmod_mpoly_mul(term.get(), adj.get(), poly->get(), ctx);
                    auto& slot = row[k];
                    if (!slot) slot = std::make_unique<Poly>(ctx);
                    nmod_mpoly_add(slot->get(), slot->get(), term.get(), ctx);
                }
            }
            stepOf(control, s * s * n);
        }
        auto f = std::make_unique<Poly>(ctx);
        std::vector<std::unique_ptr<Poly>> cells;
        for (const auto& cell : M) {
            cells.push_back(std::make_unique<Poly>(ctx));
            nmod_mpoly_set(cells.back()->get(), cell->get(), ctx);
        }
        polyDeterminant(cells, s, *f, ctx);
        nmod_mpoly_mul(f->get(), f->get(), t.get(), ctx);
        nmod_mpoly_sub_ui(f->get(), f->get(), 1, ctx);
        addEquation(std::move(f));
        for (uint64_t v : block) position[v] = kNone;
    }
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

CountSystem ramFibreSystem(const RamModel& model, const CountMoments& moments, const std::vector<uint64_t>& data,
                           uint32_t q, const FlipGroup* flips, RunControl* control) {
    const uint64_t count = model.parameterCount;
    const uint64_t groups = model.groups.size();
    const bool delta = model.scaling == RamScaling::kDelta;
    // The ordinal variables of every group (by variable; kNone for the
    // others) and their auxiliary unknowns, right after the parameters: the
    // scale e_y (theta) or the residual variance r_y (delta) of each, in
    // group and observed order.
    std::vector<std::vector<uint64_t>> ordinalOf(groups);
    std::vector<bool> ordinalGroup(groups, false);
    uint64_t vars = count;
    for (uint64_t g = 0; g < groups; ++g) {
        const RamGroup& group = model.groups[g];
        ordinalOf[g].assign(group.n, kNone);
        for (uint64_t i = 0; i < group.thresholds.size(); ++i) {
            if (group.thresholds[i] == 0) continue;
            ordinalOf[g][group.observed[i]] = vars++;
            ordinalGroup[g] = true;
        }
    }
    const uint64_t flipSize = vars;  // the unknowns that flips act on
    if (flips && flips->character.size() != flipSize && !flips->generators.empty()) {
        throw std::logic_error("count: flips of another model. Please report this error.");
    }
    auto flippedUnknown = [&](uint64_t v) { return flips && v < flipSize && flips->flipped(v); };
    // Groups whose paths close a cycle get a saturation variable each.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> paths(groups);
    for (const RamEntry& e : model.entries) {
        if (e.matrix == RamMatrix::kA) paths[e.group].emplace_back(e.col, e.row);
    }
    std::vector<uint64_t> saturation(groups, kNone);
    // A group with latent variables (or ordinal ones, whose moments are not
    // covariances) whose paths close cycles: its blocks of variables along
    // the paths (parents first), each cyclic block with a saturation
    // variable of its own.
    std::vector<std::vector<std::vector<uint64_t>>> blocks(groups);
    std::vector<std::vector<uint64_t>> blockSaturation(groups);
    for (uint64_t g = 0; g < groups; ++g) {
        if (topologicalOrder(model.groups[g].n, paths[g])) continue;
        if (model.groups[g].observed.size() != model.groups[g].n || ordinalGroup[g]) {
            blocks[g] = strongBlocks(model.groups[g].n, paths[g]);
            for (const std::vector<uint64_t>& block : blocks[g]) {
                blockSaturation[g].push_back(block.size() > 1 ? vars++ : kNone);
            }
            continue;
        }
        saturation[g] = vars++;
    }
    // The mean of a variable of both levels of a two-level group is one
    // moment, μ_W + μ_B. When the within mean of such a variable vanishes
    // identically (no intercept, free, fixed or data, at it or at any of its
    // ancestors along the within block's paths), it is 0 and the between
    // block's mean is the sum. Otherwise the within mean is one more unknown
    // u, in both blocks' equations: μ_W = u in the within block and μ_B =
    // (μ_W + μ_B)₀ - u in the between block, so that only the sum is a
    // moment. u is the within mean of its variable at every solution, so it
    // is a function of the parameters: it adds no solutions.
    struct SharedMean {
        uint64_t within = 0, withinPosition = 0, between = 0, betweenPosition = 0;
        uint64_t unknown = kNone;  // u, or kNone when μ_W vanishes identically
    };
    std::vector<SharedMean> shared;
    for (const RamLevels& pair : model.levels) {
        const RamGroup& within = model.groups[pair.within];
        for (const auto& position : pair.shared) {
            const uint64_t v = within.observed[position.first];
            std::vector<bool> reached(within.n, false);
            std::vector<uint64_t> stack{v};
            reached[v] = true;
            while (!stack.empty()) {
                const uint64_t x = stack.back();
                stack.pop_back();
                for (const auto& [from, to] : paths[pair.within]) {
                    if (to == x && !reached[from]) {
                        reached[from] = true;
                        stack.push_back(from);
                    }
                }
            }
            bool mean = false;
            for (const RamEntry& e : model.entries) {
                mean = mean || (e.group == pair.within && e.matrix == RamMatrix::kM && reached[e.row]);
            }
            shared.push_back({pair.within, position.first, pair.between, position.second, mean ? vars++ : kNone});
        }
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

    // The entries of every group as polynomials; with ordinal variables also
    // their thresholds and scales, and (conditional.x) the covariances
    // without the exogenous covariates' data entries.
    std::vector<PolyCells> a(groups), s(groups), sOwn(groups);
    std::vector<std::map<uint64_t, std::unique_ptr<Poly>>> m(groups);
    std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::unique_ptr<Poly>> thresholdOf;
    std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<Poly>> scaleOf;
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
                if (model.conditional && e.kind != RamKind::kData) {
                    Poly& own = cellOf(sOwn[e.group], std::min(e.row, e.col), std::max(e.row, e.col), ctx);
                    nmod_mpoly_add(own.get(), own.get(), value.get(), ctx);
                }
            } else if (e.matrix == RamMatrix::kT) {
                auto& slot = thresholdOf[{e.group, e.row, e.col}];
                if (!slot) slot = std::make_unique<Poly>(ctx);
                target = slot.get();
            } else if (e.matrix == RamMatrix::kD) {
                auto& slot = scaleOf[{e.group, e.row}];
                if (!slot) slot = std::make_unique<Poly>(ctx);
                target = slot.get();
            } else {
                auto& slot = m[e.group][e.row];
                if (!slot) slot = std::make_unique<Poly>(ctx);
                target = slot.get();
            }
            nmod_mpoly_add(target->get(), target->get(), value.get(), ctx);
        }
    }
    // The scale of every ordinal variable: the auxiliary e_y (theta), or its
    // scale factor, 1 without an entry (delta), whose residual variance is
    // the auxiliary r_y.
    for (uint64_t g = 0; g < groups; ++g) {
        for (uint64_t v = 0; v < model.groups[g].n; ++v) {
            const uint64_t x = ordinalOf[g][v];
            if (x == kNone) continue;
            auto& scale = scaleOf[{g, v}];
            if (!delta) {
                scale = std::make_unique<Poly>(ctx);
                nmod_mpoly_gen(scale->get(), static_cast<slong>(x), ctx);
                continue;
            }
            if (!scale) {
                scale = std::make_unique<Poly>(ctx);
                nmod_mpoly_one(scale->get(), ctx);
            }
            Poly r(ctx);
            nmod_mpoly_gen(r.get(), static_cast<slong>(x), ctx);
            Poly& cell = cellOf(s[g], v, v, ctx);
            nmod_mpoly_add(cell.get(), cell.get(), r.get(), ctx);
            if (model.conditional) {
                Poly& own = cellOf(sOwn[g], v, v, ctx);
                nmod_mpoly_add(own.get(), own.get(), r.get(), ctx);
            }
        }
    }
    // The mean that each group's equations match, per observed variable: the
    // moment, or for a variable of both levels u, or the sum less u.
    std::vector<std::vector<std::unique_ptr<Poly>>> meanTarget(groups);
    for (uint64_t g = 0; g < groups; ++g) {
        if (!model.groups[g].means) continue;
        for (uint64_t i = 0; i < model.groups[g].observed.size(); ++i) {
            meanTarget[g].push_back(std::make_unique<Poly>(ctx));
            nmod_mpoly_set_ui(meanTarget[g][i]->get(), moments.mu[g][i] % q, ctx);
        }
    }
    for (const SharedMean& pair : shared) {
        const uint64_t sum = (moments.mu[pair.within][pair.withinPosition] + moments.mu[pair.between][pair.betweenPosition]) % q;
        Poly& w = *meanTarget[pair.within][pair.withinPosition];
        Poly& b = *meanTarget[pair.between][pair.betweenPosition];
        if (pair.unknown == kNone) {
            nmod_mpoly_zero(w.get(), ctx);
            nmod_mpoly_set_ui(b.get(), sum, ctx);
            continue;
        }
        nmod_mpoly_gen(w.get(), static_cast<slong>(pair.unknown), ctx);
        nmod_mpoly_set_ui(b.get(), sum, ctx);
        nmod_mpoly_sub(b.get(), b.get(), w.get(), ctx);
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
        if (p == n && !ordinalGroup[g]) {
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
                for (uint64_t r = 0; r < n; ++r) {
                    auto f = std::make_unique<Poly>(ctx);
                    for (const auto& [u, pu] : rowsOfA[r]) {
                        const Poly& value = *meanTarget[g][position[u]];
                        if (nmod_mpoly_is_zero(value.get(), ctx)) continue;
                        if (pu) {
                            nmod_mpoly_mul(term.get(), pu->get(), value.get(), ctx);
                            nmod_mpoly_add(f->get(), f->get(), term.get(), ctx);
                        } else {
                            nmod_mpoly_add(f->get(), f->get(), value.get(), ctx);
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
        std::vector<std::map<uint64_t, std::unique_ptr<Poly>>> b(n);
        if (!blocks[g].empty()) {
            cyclicRows(blocks[g], blockSaturation[g], rowsOfA, n, b, addEquation, ctx, control);
        }
        const std::vector<uint64_t> order = blocks[g].empty() ? *topologicalOrder(n, paths[g]) : std::vector<uint64_t>();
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
        // The scale of the observed variable i (nullptr: continuous).
        auto scale = [&](uint64_t i) -> const Poly* {
            const uint64_t v = group.observed[i];
            return ordinalOf[g][v] == kNone ? nullptr : scaleOf.at({g, v}).get();
        };
        // Σ*_ij from the rows of B S (or of B S without the data entries).
        auto covariance = [&](const std::vector<std::map<uint64_t, std::unique_ptr<Poly>>>& products, uint64_t i,
                              uint64_t j, Poly& out) {
            nmod_mpoly_zero(out.get(), ctx);
            const auto& bj = b[group.observed[j]];
            for (const auto& [k, bsik] : products[i]) {
                const auto found = bj.find(k);
                if (found == bj.end()) continue;
                nmod_mpoly_mul(term.get(), bsik->get(), found->second->get(), ctx);
                nmod_mpoly_add(out.get(), out.get(), term.get(), ctx);
            }
        };
        // Under conditional.x the variance that the scale fixes is that of
        // the latent response given the exogenous covariates: over the
        // entries that are not data.
        std::vector<std::map<uint64_t, std::unique_ptr<Poly>>> bsOwn;
        if (model.conditional && ordinalGroup[g]) {
            bsOwn.resize(p);
            for (uint64_t i = 0; i < p; ++i) {
                if (!scale(i)) continue;
                for (const auto& [k, bik] : b[group.observed[i]]) {
                    for (auto& [rc, sv] : sOwn[g]) {
                        uint64_t other = kNone;
                        if (rc.first == k) other = rc.second;
                        if (rc.second == k) other = rc.first;
                        if (other == kNone) continue;
                        nmod_mpoly_mul(term.get(), bik->get(), sv->get(), ctx);
                        auto& slot = bsOwn[i][other];
                        if (!slot) slot = std::make_unique<Poly>(ctx);
                        nmod_mpoly_add(slot->get(), slot->get(), term.get(), ctx);
                    }
                }
            }
        }
        for (uint64_t i = 0; i < p; ++i) {
            for (uint64_t j = i; j < p; ++j) {
                auto f = std::make_unique<Poly>(ctx);
                const Poly* si = scale(i);
                const Poly* sj = scale(j);
                if (i == j && si) {
                    // s_y² V_y = c_y.
                    covariance(bsOwn.empty() ? bs : bsOwn, i, i, *f);
                    nmod_mpoly_mul(f->get(), f->get(), si->get(), ctx);
                    nmod_mpoly_mul(f->get(), f->get(), si->get(), ctx);
                } else {
                    covariance(bs, i, j, *f);
                    if (si) nmod_mpoly_mul(f->get(), f->get(), si->get(), ctx);
                    if (sj) nmod_mpoly_mul(f->get(), f->get(), sj->get(), ctx);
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
                const Poly* si = scale(i);
                if (!si) {
                    nmod_mpoly_sub(f->get(), f->get(), meanTarget[g][i]->get(), ctx);
                    addEquation(std::move(f));
                    continue;
                }
                // The thresholds: s_y (τ_yt - μ*_y) = their moments.
                const uint64_t v = group.observed[i];
                for (uint64_t t = 0; t < group.thresholds[i]; ++t) {
                    auto h = std::make_unique<Poly>(ctx);
                    const auto found = thresholdOf.find({g, v, t});
                    if (found != thresholdOf.end()) nmod_mpoly_set(h->get(), found->second->get(), ctx);
                    nmod_mpoly_sub(h->get(), h->get(), f->get(), ctx);
                    nmod_mpoly_mul(h->get(), h->get(), si->get(), ctx);
                    nmod_mpoly_sub_ui(h->get(), h->get(), moments.thresholds.at(g).at(i).at(t) % q, ctx);
                    addEquation(std::move(h));
                }
            }
        }
    }

    // Elimination of the unknowns that enter one equation only, as a term c x
    // of their own; a parameter that a flip changes is kept.
    std::vector<bool> eliminated(vars, false), available(vars, false);
    for (uint64_t k = 0; k < flipSize; ++k) {
        available[k] = solved.count(k) == 0 && !flippedUnknown(k);
    }
    for (const SharedMean& pair : shared) {
        if (pair.unknown != kNone) available[pair.unknown] = true;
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
    // The defined parameters that are polynomials in the parameters.
    std::vector<bool> definedPolynomial;
    for (uint64_t i = 0; i < model.defined.size(); ++i) {
        values.push_back(std::make_unique<Poly>(ctx));
        try {
            Poly f(ctx);
            programPolynomial(model.defined[i], theta, q, ctx, f, "defined parameter " + std::to_string(i + 1));
            compose(f, *values.back());
            definedPolynomial.push_back(true);
        } catch (const NotCountable&) {
            definedPolynomial.push_back(false);
        }
    }

    // The unknowns that remain, and the system's variables.
    std::vector<uint64_t> kept;
    for (uint64_t v = 0; v < vars; ++v) {
        if ((v < count && solved.count(v)) || eliminated[v]) continue;
        kept.push_back(v);
    }
    CountSystem system;
    system.q = q;
    system.cyclic = std::any_of(saturation.begin(), saturation.end(), [](uint64_t t) { return t != kNone; }) ||
                    std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return !b.empty(); });
    const bool quotient = flips && !flips->generators.empty();
    const uint64_t r = quotient ? flips->generators.size() : 0;
    // Pivots: the first kept parameters whose characters are independent;
    // the coordinates of every other character in their basis.
    std::vector<uint64_t> pivotOf;                // generator basis index -> parameter
    std::vector<std::vector<uint8_t>> inPivots(flipSize);  // J_k over the pivots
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
            if (k >= flipSize || !flips->flipped(k) || basis.size() == r) continue;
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
        for (uint64_t k = 0; k < flipSize; ++k) {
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
    system.unknownFlipped.assign(total, kNone);
    for (uint64_t v : kept) {
        const bool pivot = quotient && newIndex[v] < r;
        if (v < count && !pivot) system.unknownParameter[newIndex[v]] = v;
        if (v < flipSize && !pivot) system.unknownFlipped[newIndex[v]] = v;
        // The auxiliary unknowns and the t's are functions of the
        // parameters at a solution: no coordinates.
        if (v < count) system.coordinates.push_back(newIndex[v]);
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
                if (quotient && flippedUnknown(v)) {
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
    // A defined parameter is counted when every term of it changes sign
    // under the same flips (its character): through itself when under none,
    // through its square otherwise.
    for (uint64_t i = 0; i < model.defined.size(); ++i) {
        Poly& f = *values[count + i];
        const uint64_t generators = flips ? flips->generators.size() : 0;
        std::optional<std::vector<bool>> character;
        bool alike = definedPolynomial[i];
        for (const auto& [c, e] : termsOf(f, vars, ctx)) {
            std::vector<bool> term(generators, false);
            for (uint64_t v = 0; v < count && generators > 0; ++v) {
                if (e[v] % 2 == 0 || !flips->flipped(v)) continue;
                for (uint64_t j = 0; j < generators; ++j) term[j] = term[j] != flips->character[v][j];
            }
            if (!character) character = term;
            alike = alike && *character == term;
        }
        const std::vector<bool> none(generators, false);
        system.definedCharacter.push_back(alike && character ? *character : none);
        system.definedCounted.push_back(alike);
        const bool square = alike && quotient && character && *character != none;
        if (!alike) nmod_mpoly_zero(f.get(), ctx);
        if (square) nmod_mpoly_mul(f.get(), f.get(), f.get(), ctx);
        system.values.push_back(alike ? mapTerms(f) : Polynomial());
        system.squared.push_back(square);
    }
    return system;
}

}  // namespace velmora
