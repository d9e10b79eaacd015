// The general path for models with ordinal variables, read as lavaan's
// estimators of ordinal data (WLSMV and its kin) read them.
//
// The model. An ordinal variable y with k + 1 categories is the
// discretisation of a continuous latent response y* at thresholds
// τ_1 < ... < τ_k. The latent responses and the continuous variables follow
// the RAM model of ram.h: Σ* = F B S Bᵀ Fᵀ and μ* = F B m, with B = (I - A)^-1.
// A latent response has no scale of its own: scale factors δ_y turn it into
// the standardised response δ_y y*, so that Δ = diag(δ) (δ = 1 for a
// continuous variable) gives the moments that the data estimate, per group:
//
//     the thresholds          δ_y (τ_yt - μ*_y),
//     the correlations        δ_y δ_z Σ*_yz   (polychoric; polyserial δ_y Σ*_yx),
//     the continuous moments  Σ*_xx', μ*_x,
//
// that is, Δ Σ* Δ without the ordinal diagonal, the thresholds and the means
// of the continuous variables (lavaan's WLS.est, with the means of the
// continuous variables as the negated "thresholds" of lavaan's th vector).
// The diagonal of Δ Σ* Δ is no moment: it is 1 by definition.
//
// The two parameterizations fix the scale differently.
//  - delta: δ_y is a parameter (fixed at 1 in lavaan's first group, free in
//    others when the thresholds are equal), and the residual variance
//    r_y = S[y][y] follows from δ_y² Var(y*) = 1 (Var(y* | x) under
//    conditional.x: the variances given the exogenous covariates, whose
//    entries are the data). lavaan computes r_y this way.
//  - theta: the residual variance is a parameter (fixed at 1 in the first
//    group), and δ_y = Var(y*)^-1/2 follows from it.
//
// Rational rows. The theta moments contain square roots: ρ_yz =
// Σ*_yz / sqrt(Σ*_yy Σ*_zz). But every moment is m = δ^e R(θ), a product of
// scale factors δ^e = Π_y δ_y^(e_y), e_y in {0, 1, 2}, and a rational
// function R of the parameters (R = Σ*_yz, τ_yt - μ*_y, ...). Its gradient
// is δ^e (∂R + R Σ_y e_y ∂ log δ_y); multiplied by δ^-e, the scale factors
// that it contains, the row becomes
//
//     ∂R + R Σ_y e_y ∂λ_y,      λ_y = log δ_y,
//
// and a nonzero factor per row does not change the row space. With λ_y an
// unknown of its own (an auxiliary column), every entry is rational in the
// parameters and the scale factors, and the exact test over the prime field
// applies unchanged:
//  - theta: λ_y is an auxiliary unknown, free, with the diagonal δ_y² Σ*_yy
//    added as a moment. This changes no answer: given the other moments,
//    the diagonal only fixes λ_y (it is e^(2 λ_y) Σ*_yy with λ_y free), so the
//    fibres of the moments through a point, projected on the parameters,
//    are those of the theta model; and the scaled rows do not depend on λ,
//    so any point will do.
//  - delta: the column of a free δ_y holds R e_y / δ_y (the chain rule:
//    ∂λ_y = ∂δ_y / δ_y). The residual variance r_y is an auxiliary unknown,
//    and δ_y² Var(y*) = 1 a constraint; its scaled gradient is the scaled row
//    of the diagonal moment δ_y² Σ*_yy (with Var(y* | x) under conditional.x,
//    whose row differs from that of Σ*_yy by a combination of the moment
//    rows of the covariances with x and the variances of x, both moments).
//    So again the diagonal is added to the moments, and the point must lie
//    on the constraint set: r is solved from δ_y² Var(y*) = 1 at the drawn
//    parameters (a linear system W r = δ^-2 - rest, W_yz = B_yz², the
//    identity when no ordinal variable has a path to another).
// A parameter is identified when its unit vector lies in the row space of
// the stacked matrix over the parameters and the auxiliary unknowns; the
// null space is taken with the auxiliary columns first, so that a basis
// vector whose free column is a parameter, read on the parameters, is the
// reduced echelon form of ram.cpp (a basis vector with an auxiliary free
// column and zero on the parameters moves no parameter, and is dropped).
//
// Compression. As in ram.cpp, a random combination of the scaled rows with
// coefficients aᵀ (·) a on Δ Σ* Δ (in the scaled coordinates a = Δ a'), c_yt on
// the thresholds and b_x on the continuous means has, per column:
//
//     A[r][c]:            2 u_r w_c + v_r μf_c
//     S[r][c], m[r]:      as in ram.cpp
//     τ_yt:               c_yt
//     λ_y (or δ_y / δ_y): ζ_y = 2 a_y (Σ* a)_y + Σ_t c_yt (τ_yt - μ*_y)
//
// with u = Bᵀ Fᵀ a, w = B S u = Σf Fᵀ a, and v = Bᵀ Fᵀ b where b_y = -Σ_t c_yt
// for an ordinal y (the thresholds hold -μ*_y). The functionals span all
// those on the moments with the diagonal, so min(q + o, moments + o) + 2
// combinations have their row space unless the draw is unlucky.
//
// Probability of a wrong answer. The bound of ram.cpp holds with the rank of
// the stacked matrix over the q + o unknowns in place of its rank, and the
// degree of its entries raised as follows. theta: the threshold columns
// (c_yt D³, degree <= 3Nδ + 1) and ζ_y (2 a_y w_y D², degree <= 2nδ + 2, and
// c (τ - μf) D, degree <= nδ + 1, times D³) stay within 3Nδ + 2. delta: with
// W and the right side multiplied row by row by D_g² δ_y², W has entries of
// degree <= 2nδ and the right side <= (2n + 1)δ, so by Cramer's rule r has a
// numerator of degree <= (2n o_g + 1)δ over det W of degree <= 2n o_g δ;
// clearing det W_g from every group and the o scale factors δ_y of the
// columns R / δ_y raises the degree by at most 2NOδ + 2NOδ + Oδ, with O the
// ordinal variables of all groups: extra (4NO + O)δ in the bound's
// numerator.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "expression.h"
#include "linear.h"
#include "ram.h"
#include "ram_detail.h"

namespace velmora {

namespace ram_detail {

void checkOrdinalModel(const RamModel& model) {
    const uint64_t groups = model.groups.size();
    std::vector<std::vector<uint64_t>> thresholdsOf(groups);
    for (uint64_t g = 0; g < groups; ++g) {
        const RamGroup& group = model.groups[g];
        thresholdsOf[g].assign(group.n, 0);
        if (group.thresholds.empty()) continue;
        if (group.thresholds.size() != group.observed.size()) {
            invalid("thresholds of group " + label(g) + " should have one count per observed variable (" +
                    std::to_string(group.observed.size()) + "), not " + std::to_string(group.thresholds.size()));
        }
        bool ordinal = false;
        for (uint64_t i = 0; i < group.observed.size(); ++i) {
            if (group.observed[i] < group.n) thresholdsOf[g][group.observed[i]] = group.thresholds[i];
            ordinal = ordinal || group.thresholds[i] > 0;
        }
        if (ordinal && !group.means) {
            invalid("group " + label(g) + " has ordinal variables, so its means should be data: the thresholds " +
                    "are moments of the means of the latent responses");
        }
    }
    const bool delta = model.scaling == RamScaling::kDelta;
    for (uint64_t r = 0; r < model.entries.size(); ++r) {
        const RamEntry& e = model.entries[r];
        if (e.group >= groups || e.row >= model.groups[e.group].n) continue;  // checkRamModel says so
        const std::string where = "row " + label(r) + " of entries";
        const uint64_t k = thresholdsOf[e.group][e.row];
        if (e.matrix == RamMatrix::kT || e.matrix == RamMatrix::kD) {
            const std::string what = e.matrix == RamMatrix::kT ? "a threshold" : "a scale factor";
            if (k == 0) invalid(where + " is " + what + " of variable " + label(e.row) + ", which is not ordinal");
            if (e.matrix == RamMatrix::kT && e.col >= k) {
                invalid(where + " is threshold " + label(e.col) + " of variable " + label(e.row) + ", which has " +
                        std::to_string(k) + (k == 1 ? " threshold" : " thresholds"));
            }
            if (e.matrix == RamMatrix::kD && !delta) {
                invalid(where + " is a scale factor, which the theta parameterization derives from the residual "
                                "variance");
            }
            if (e.matrix == RamMatrix::kD && e.kind == RamKind::kFixed) {
                const std::optional<Decimal> d = parseDecimal(e.value);
                if (d && d->digits.find_first_not_of('0') == std::string::npos) {
                    invalid(where + " fixes a scale factor at 0, which leaves no latent response");
                }
            }
        }
        if (delta && k > 0 && e.matrix == RamMatrix::kS && e.row == e.col) {
            invalid(where + " is the residual variance of the ordinal variable " + label(e.row) +
                    ", which the delta parameterization derives from its scale factor");
        }
    }
}

}  // namespace ram_detail

using namespace ram_detail;

namespace {

// One ordinal variable of a group: its variable, its position among the
// observed ones, its auxiliary unknown (q + index), its thresholds' values
// (0 for a threshold fixed at 0, which has no entry) and parameters, and its
// scale factor (delta).
struct Ordinal {
    uint64_t variable = 0;
    uint64_t position = 0;
    uint64_t auxiliary = 0;
    std::vector<uint64_t> tau;
    std::vector<uint64_t> tauParam;
    uint64_t scale = 1;
    uint64_t scaleParam = kNone;
};

// The residual variances r of the ordinal variables of one group in the
// delta parameterization, from δ_y² (Σ_z W_yz r_z + rest_y) = 1: u = Bᵀ e_y is
// row y of B, rest_y = uᵀ S0 u over the symmetric entries (those of the
// exogenous covariates left out under conditional.x), W_yz = u_z².
std::vector<uint64_t> solveResiduals(const std::vector<Ordinal>& ordinals, const GroupTables& t,
                                     const std::vector<bool>& dataEntry, bool conditional, const CycleSolver& solver,
                                     uint64_t n, uint64_t p, const FastModulus& mod, RunControl* control,
                                     uint64_t group) {
    auto mul = [&mod](uint64_t a, uint64_t b) {
        return static_cast<uint64_t>(mod.multiply(static_cast<int64_t>(a), static_cast<int64_t>(b)));
    };
    const uint64_t o = ordinals.size();
    std::vector<std::vector<uint64_t>> system;
    std::vector<uint64_t> e(n, 0), u(n);
    for (const Ordinal& y : ordinals) {
        std::fill(e.begin(), e.end(), 0);
        e[y.variable] = 1;
        solver.solve(e.data(), u.data());
        Accumulator rest(p);
        for (uint64_t s = 0; s < t.symmetric.size(); ++s) {
            const auto& entry = t.symmetric[s];
            if (conditional && dataEntry[s]) continue;
            const uint64_t product = mul(u[entry.row], u[entry.col]);
            rest.add(entry.value, entry.row == entry.col ? product : addMod(product, product, p));
        }
        std::vector<uint64_t> row(o + 1);
        for (uint64_t z = 0; z < o; ++z) row[z] = mul(u[ordinals[z].variable], u[ordinals[z].variable]);
        row[o] = subMod(inverse(mul(y.scale, y.scale), p), rest.value(), p);
        system.push_back(std::move(row));
        stepOf(control, solver.work() + t.symmetric.size() + o);
    }
    const std::vector<std::vector<uint64_t>> echelon = reducedEchelon(std::move(system), o + 1, p, control);
    std::vector<uint64_t> r(o);
    for (uint64_t z = 0; z < o; ++z) {
        if (echelon.size() != o || echelon[z][z] != 1) {
            throw std::runtime_error("the residual variances of the latent responses of group " + label(group) +
                                     " cannot be solved at the random point of this run (an unlucky draw): run "
                                     "again with another seed");
        }
        r[z] = echelon[z][o];
    }
    return r;
}

}  // namespace

RamResult decideOrdinalAt(const RamModel& model, const RamPoint& point, RandomTool& tool, RunControl* control) {
    const uint64_t p = static_cast<uint64_t>(tool.getPrime());
    const FastModulus mod(static_cast<int64_t>(p));
    auto mul = [&mod](uint64_t a, uint64_t b) { return mulFast(mod, a, b); };
    auto draw = [&tool] { return static_cast<uint64_t>(tool.getRandomSmallerPrime()); };
    const uint64_t q = model.parameterCount;
    const uint64_t groupCount = model.groups.size();
    const uint64_t aux = ordinalCount(model);
    const uint64_t cols = q + aux;
    const bool delta = model.scaling == RamScaling::kDelta;
    if (control) control->enter(RunStage::kConstraints);
    const Programs programs = parsePrograms(model, p);

    RamResult result;
    result.parameterCount = q;
    result.moments = momentCount(model);

    // The constraint rows over the parameters.
    const uint64_t c = model.constraints.size();
    std::vector<uint64_t> constraints = constraintRows(model, programs, point, control);
    if (c > 0 && q > 0) result.constraintRank = nullSpace(constraints, c, q, p, control, false).rank;

    // The matrices of every group at the point, its ordinal variables, its
    // solver and μf = B m.
    if (control) control->enter(RunStage::kMoments);
    std::vector<GroupTables> tables(groupCount);
    std::vector<std::vector<bool>> dataEntry(groupCount);
    std::vector<std::vector<Ordinal>> ordinals(groupCount);
    {
        std::vector<std::vector<uint64_t>> ordinalOf(groupCount);
        uint64_t next = q;
        for (uint64_t g = 0; g < groupCount; ++g) {
            const RamGroup& group = model.groups[g];
            ordinalOf[g].assign(group.n, kNone);
            for (uint64_t i = 0; i < group.thresholds.size(); ++i) {
                if (group.thresholds[i] == 0) continue;
                Ordinal y;
                y.variable = group.observed[i];
                y.position = i;
                y.auxiliary = next++;
                y.tau.assign(group.thresholds[i], 0);
                y.tauParam.assign(group.thresholds[i], kNone);
                ordinalOf[g][y.variable] = ordinals[g].size();
                ordinals[g].push_back(std::move(y));
            }
        }
        uint64_t dataIndex = 0;
        for (const RamEntry& e : model.entries) {
            GroupTables& t = tables[e.group];
            const uint64_t value = entryValue(e, point, dataIndex, p);
            const uint64_t param = e.kind == RamKind::kFree ? e.param : kNone;
            switch (e.matrix) {
                case RamMatrix::kA:
                case RamMatrix::kM:
                    addEntry(t, e, value, param);
                    break;
                case RamMatrix::kS:
                    addEntry(t, e, value, param);
                    dataEntry[e.group].push_back(e.kind == RamKind::kData);
                    break;
                case RamMatrix::kT: {
                    Ordinal& y = ordinals[e.group][ordinalOf[e.group][e.row]];
                    y.tau[e.col] = value;
                    y.tauParam[e.col] = param;
                    break;
                }
                case RamMatrix::kD: {
                    Ordinal& y = ordinals[e.group][ordinalOf[e.group][e.row]];
                    y.scale = value;
                    y.scaleParam = param;
                    break;
                }
            }
        }
        stepOf(control, model.entries.size());
    }
    std::vector<CycleSolver> solvers;
    std::vector<std::vector<uint64_t>> meanAll(groupCount);
    uint64_t largest = 0;
    for (uint64_t g = 0; g < groupCount; ++g) {
        const uint64_t n = model.groups[g].n;
        largest = std::max(largest, n);
        solvers.push_back(groupSolver(model, g, tables[g], p, control, meanAll[g]));
        if (!delta || ordinals[g].empty()) continue;
        for (const Ordinal& y : ordinals[g]) {
            if (y.scale == 0) {
                throw std::runtime_error("a scale factor of group " + label(g) +
                                         " is 0 at the random point of this run (an unlucky draw): run again with "
                                         "another seed");
            }
        }
        const std::vector<uint64_t> r =
            solveResiduals(ordinals[g], tables[g], dataEntry[g], model.conditional, solvers[g], n, p, mod, control, g);
        for (uint64_t z = 0; z < ordinals[g].size(); ++z) {
            const Ordinal& y = ordinals[g][z];
            tables[g].symmetric.push_back({y.variable, y.variable, r[z], y.auxiliary});
            dataEntry[g].push_back(false);
        }
    }

    // The compressed rows over the unknowns (the parameters, then the
    // auxiliary unknowns), stored with the auxiliary columns first and the
    // parameters in reverse order; then the constraint rows.
    if (control) control->enter(RunStage::kCompression);
    const Columns column{q, aux};
    const uint64_t compressed = ramCompressedRows(model);
    const uint64_t rows = compressed + c;
    std::vector<uint64_t> stacked(rows * cols, 0);
    {
        std::vector<uint64_t> row(cols), x(largest), u(largest), s(largest), w(largest), v(largest), a;
        std::vector<std::vector<uint64_t>> coefficients;
        for (uint64_t r = 0; r < compressed; ++r) {
            std::fill(row.begin(), row.end(), 0);
            for (uint64_t g = 0; g < groupCount; ++g) {
                const RamGroup& group = model.groups[g];
                const GroupTables& t = tables[g];
                const CycleSolver& solver = solvers[g];
                const uint64_t n = group.n;
                const uint64_t observed = group.observed.size();
                // u = Bᵀ Fᵀ a, w = B S u, v = Bᵀ Fᵀ b.
                std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), 0);
                a.assign(observed, 0);
                for (uint64_t i = 0; i < observed; ++i) x[group.observed[i]] = a[i] = draw();
                covarianceVectors(solver, t, n, x.data(), u.data(), s.data(), w.data(), p, mod);
                // b: a draw per continuous variable, and per threshold of an
                // ordinal one (b_y = -Σ_t c_yt).
                coefficients.assign(observed, {});
                if (group.means) {
                    std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), 0);
                    for (uint64_t i = 0; i < observed; ++i) {
                        const uint64_t k = group.thresholds.empty() ? 0 : group.thresholds[i];
                        if (k == 0) {
                            x[group.observed[i]] = draw();
                            continue;
                        }
                        uint64_t sum = 0;
                        for (uint64_t l = 0; l < k; ++l) {
                            coefficients[i].push_back(draw());
                            sum = addMod(sum, coefficients[i].back(), p);
                        }
                        x[group.observed[i]] = negMod(sum, p);
                    }
                    solver.solve(x.data(), v.data());
                }
                const std::vector<uint64_t>& mean = meanAll[g];
                addRowTerms(t, group.means, u.data(), w.data(), v.data(), mean, row, p, mod);
                for (const Ordinal& y : ordinals[g]) {
                    const std::vector<uint64_t>& cy = coefficients[y.position];
                    Accumulator zeta(p);
                    zeta.add(addMod(a[y.position], a[y.position], p), w[y.variable]);
                    for (uint64_t l = 0; l < y.tau.size(); ++l) {
                        if (y.tauParam[l] != kNone) row[y.tauParam[l]] = addMod(row[y.tauParam[l]], cy[l], p);
                        zeta.add(cy[l], subMod(y.tau[l], mean[y.variable], p));
                    }
                    if (!delta) {
                        row[y.auxiliary] = addMod(row[y.auxiliary], zeta.value(), p);
                    } else if (y.scaleParam != kNone) {
                        row[y.scaleParam] = addMod(row[y.scaleParam], mul(zeta.value(), inverse(y.scale, p)), p);
                    }
                }
                stepOf(control, 3 * solver.work() + t.edges.size() + t.symmetric.size() + t.intercepts.size() +
                                    2 * observed);
            }
            uint64_t* out = stacked.data() + r * cols;
            for (uint64_t k = 0; k < cols; ++k) out[column(k)] = row[k];
        }
    }
    stackConstraintRows(constraints, c, q, column, compressed, stacked);

    // The null space over the unknowns, read on the parameters.
    const NullSpace null = nullSpace(std::move(stacked), rows, cols, p, control);
    std::vector<const std::vector<uint64_t>*> moving;  // in the order of their free columns
    for (const auto& vector : null.basis) {
        bool moves = false;
        for (uint64_t k = 0; k < q && !moves; ++k) moves = vector[column(k)] != 0;
        if (moves) moving.push_back(&vector);
        stepOf(control, q);
    }
    result.rank = q - moving.size();
    long double variables = 0;
    for (const RamGroup& g : model.groups) variables += static_cast<long double>(g.n);
    const uint64_t extra =
        delta ? static_cast<uint64_t>(4.0L * variables * static_cast<long double>(aux) + static_cast<long double>(aux))
              : 0;
    result.errorBound = static_cast<double>(errorBoundNumerator(model, programs, null.rank, extra) /
                                            static_cast<long double>(p - 1));
    readNullSpace(moving, column, programs, point, p, control, result);
    return result;
}

}  // namespace velmora
