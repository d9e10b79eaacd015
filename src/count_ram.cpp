// Counting the values of the parameters of a model in RAM form (see
// count_ram.h): the moments at a point, the sign flips, and the whole count.
// The fibre's equations are built in count_equations.cpp, a system is
// counted in count_system.cpp.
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
        // With ordinal variables: their thresholds and scales, and the
        // covariances without the data entries (conditional.x).
        std::vector<uint64_t> own(n * n, 0), scale(n, 1);
        std::map<std::pair<uint64_t, uint64_t>, uint64_t> tau;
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
                if (e.kind != RamKind::kData) {
                    own[e.row * n + e.col] = value;
                    own[e.col * n + e.row] = value;
                }
            } else if (e.matrix == RamMatrix::kT) {
                tau[{e.row, e.col}] = value;
            } else if (e.matrix == RamMatrix::kD) {
                scale[e.row] = value;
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
        // The ordinal variables, and the variance that fixes the scale of
        // each: uᵀ S u with u row y of B (over the entries that are not data
        // under conditional.x).
        std::vector<uint64_t> ordinal;
        for (uint64_t i = 0; i < group.thresholds.size(); ++i) {
            if (group.thresholds[i] > 0) ordinal.push_back(i);
        }
        auto variance = [&](const std::vector<uint64_t>& cells, uint64_t y) {
            uint64_t acc = 0;
            for (uint64_t k = 0; k < n; ++k) {
                if (b(y, k) == 0) continue;
                uint64_t row = 0;
                for (uint64_t c = 0; c < n; ++c) row = addQ(row, mulQ(cells[k * n + c], b(y, c), q), q);
                acc = addQ(acc, mulQ(b(y, k), row, q), q);
            }
            return acc;
        };
        const std::vector<uint64_t>& scaleCells = model.conditional ? own : s;
        if (model.scaling == RamScaling::kDelta && !ordinal.empty()) {
            // The residual variances r from δ_y² (Σ_z B_yz² r_z + rest_y) = 1.
            const uint64_t o = ordinal.size();
            std::vector<uint64_t> system(o * (o + 1), 0);
            for (uint64_t i = 0; i < o; ++i) {
                const uint64_t y = group.observed[ordinal[i]];
                if (scale[y] == 0) throw SingularPoint();
                for (uint64_t j = 0; j < o; ++j) {
                    const uint64_t z = group.observed[ordinal[j]];
                    system[i * (o + 1) + j] = mulQ(b(y, z), b(y, z), q);
                }
                system[i * (o + 1) + o] = subQ(invQ(mulQ(scale[y], scale[y], q), q), variance(scaleCells, y), q);
            }
            for (uint64_t c = 0; c < o; ++c) {
                uint64_t r = c;
                while (r < o && system[r * (o + 1) + c] == 0) ++r;
                if (r == o) throw SingularPoint();
                for (uint64_t k = 0; k <= o; ++k) std::swap(system[r * (o + 1) + k], system[c * (o + 1) + k]);
                const uint64_t inverse = invQ(system[c * (o + 1) + c], q);
                for (uint64_t k = 0; k <= o; ++k) system[c * (o + 1) + k] = mulQ(system[c * (o + 1) + k], inverse, q);
                for (uint64_t r2 = 0; r2 < o; ++r2) {
                    const uint64_t f = system[r2 * (o + 1) + c];
                    if (r2 == c || f == 0) continue;
                    for (uint64_t k = 0; k <= o; ++k) {
                        system[r2 * (o + 1) + k] = subQ(system[r2 * (o + 1) + k], mulQ(f, system[c * (o + 1) + k], q), q);
                    }
                }
            }
            for (uint64_t i = 0; i < o; ++i) {
                const uint64_t y = group.observed[ordinal[i]];
                s[y * n + y] = addQ(s[y * n + y], system[i * (o + 1) + o], q);
                own[y * n + y] = addQ(own[y * n + y], system[i * (o + 1) + o], q);
            }
        }
        // The scales at the point: δ_y (delta), the ratio e_y = 1 (theta).
        std::vector<uint64_t> at(p, 1);
        std::vector<bool> isOrdinal(p, false);
        for (uint64_t i : ordinal) {
            isOrdinal[i] = true;
            if (model.scaling == RamScaling::kDelta) at[i] = scale[group.observed[i]];
        }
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
                sigma[i * p + j] = mulQ(mulQ(acc, at[i], q), at[j], q);
            }
            if (isOrdinal[i]) {
                // c_y: 1 for a scale factor, V_y(θ₀) for the ratio e_y.
                sigma[i * p + i] = model.scaling == RamScaling::kDelta ? 1 : variance(scaleCells, group.observed[i]);
            }
        }
        moments.sigma.push_back(std::move(sigma));
        std::vector<uint64_t> mu;
        std::vector<std::vector<uint64_t>> thresholds(ordinal.empty() ? 0 : p);
        if (group.means) {
            for (uint64_t i = 0; i < p; ++i) {
                uint64_t acc = 0;
                for (uint64_t k = 0; k < n; ++k) acc = addQ(acc, mulQ(b(group.observed[i], k), m[k], q), q);
                mu.push_back(acc);
                if (!isOrdinal[i]) continue;
                for (uint64_t t = 0; t < group.thresholds[i]; ++t) {
                    const auto found = tau.find({group.observed[i], t});
                    const uint64_t value = found == tau.end() ? 0 : found->second;
                    thresholds[i].push_back(mulQ(at[i], subQ(value, acc, q), q));
                }
            }
        }
        moments.mu.push_back(std::move(mu));
        if (hasOrdinal(model)) moments.thresholds.push_back(std::move(thresholds));
    }
    return moments;
}

namespace {

// The flips over the latent variables and, with responses, the ordinal
// variables too (their latent responses), whose characters then run over
// the parameters and the auxiliary scales (count + y).
FlipGroup flipsOver(const RamModel& model, bool responses) {
    const uint64_t parameters = model.parameterCount;
    const uint64_t count = parameters + (responses ? ordinalCount(model) : 0);
    // The latent variables, numbered in group and variable order.
    std::vector<std::vector<uint64_t>> latentIndex(model.groups.size());
    std::vector<std::pair<uint64_t, uint64_t>> latents;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const RamGroup& group = model.groups[g];
        std::vector<bool> observed(group.n, false);
        for (uint64_t i = 0; i < group.observed.size(); ++i) {
            observed[group.observed[i]] = !responses || group.thresholds.empty() || group.thresholds[i] == 0;
        }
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
        if (e.matrix == RamMatrix::kM || e.matrix == RamMatrix::kT || e.matrix == RamMatrix::kD) {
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
    // The auxiliary scale e_y of the theta parameterization changes sign
    // with its response.
    if (responses && model.scaling == RamScaling::kTheta) {
        uint64_t y = parameters;
        for (uint64_t g = 0; g < model.groups.size(); ++g) {
            const RamGroup& group = model.groups[g];
            for (uint64_t i = 0; i < group.thresholds.size(); ++i) {
                if (group.thresholds[i] == 0) continue;
                std::vector<uint8_t> row(cols, 0);
                row[y++] = 1;
                row[count + latentIndex[g][group.observed[i]]] = 1;
                rows.push_back(std::move(row));
            }
        }
    }
    for (const RamConstraint& c : model.constraints) {
        Program program = Program::parse(c.program, parameters);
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

}  // namespace

FlipGroup signFlips(const RamModel& model) { return flipsOver(model, false); }

FlipGroup countingFlips(const RamModel& model) {
    FlipGroup all = flipsOver(model, true);
    const uint64_t r = all.generators.size();
    if (r == 0) return all;
    // Each generator as a row over GF(2): the responses it flips, then its
    // latent variables, then its character. In echelon form with the
    // responses first, the rows whose leading one is not a response flip no
    // response: they span the flips of the latent variables alone, and the
    // others complete the basis.
    std::vector<std::pair<uint64_t, uint64_t>> responses, latents;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const RamGroup& group = model.groups[g];
        std::vector<bool> ordinal(group.n, false), observed(group.n, false);
        for (uint64_t i = 0; i < group.observed.size(); ++i) {
            observed[group.observed[i]] = true;
            ordinal[group.observed[i]] = !group.thresholds.empty() && group.thresholds[i] > 0;
        }
        for (uint64_t v = 0; v < group.n; ++v) {
            if (ordinal[v]) responses.emplace_back(g, v);
            if (!observed[v]) latents.emplace_back(g, v);
        }
    }
    const uint64_t o = responses.size(), l = latents.size(), count = all.character.size();
    const uint64_t cols = o + l + count;
    std::vector<std::vector<uint8_t>> rows(r, std::vector<uint8_t>(cols, 0));
    for (uint64_t j = 0; j < r; ++j) {
        for (const auto& v : all.generators[j].variables) {
            const auto at = std::find(responses.begin(), responses.end(), v);
            if (at != responses.end()) {
                rows[j][static_cast<uint64_t>(at - responses.begin())] = 1;
            } else {
                rows[j][o + static_cast<uint64_t>(std::find(latents.begin(), latents.end(), v) - latents.begin())] = 1;
            }
        }
        for (uint64_t k = 0; k < count; ++k) rows[j][o + l + k] = all.character[k][j] ? 1 : 0;
    }
    const std::vector<uint64_t> pivots = echelonGF2(rows, cols);
    FlipGroup out;
    out.character.assign(count, {});
    for (bool response : {false, true}) {
        for (uint64_t j = 0; j < rows.size(); ++j) {
            if ((pivots[j] < o) != response) continue;
            SignFlip flip;
            for (uint64_t i = 0; i < o; ++i) {
                if (rows[j][i]) flip.variables.push_back(responses[i]);
            }
            for (uint64_t i = 0; i < l; ++i) {
                if (rows[j][o + i]) flip.variables.push_back(latents[i]);
            }
            std::sort(flip.variables.begin(), flip.variables.end());
            out.generators.push_back(std::move(flip));
            out.response.push_back(response);
            for (uint64_t k = 0; k < count; ++k) out.character[k].push_back(rows[j][o + l + k] != 0);
        }
    }
    return out;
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
                              int64_t prime, const RunSettings& settings, const CountLimits& limits,
                              const std::vector<bool>& definedIdentified, uint64_t freeDirections) {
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
    const uint64_t defined = model.defined.size();
    result.definedValues.assign(defined, std::nullopt);
    result.definedValuesModulo.assign(defined, std::nullopt);
    result.definedCharacter.assign(defined, {});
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
    // With ordinal variables the flips of the equations include those of
    // the latent responses, which are no flips of the model (its scales are
    // positive): the model's own flips, reported, are the first rL.
    const bool ordinal = hasOrdinal(model);
    const FlipGroup flips = ordinal ? countingFlips(model) : signFlips(model);
    const uint64_t r = flips.generators.size();
    const uint64_t rL = static_cast<uint64_t>(std::count(flips.response.begin(), flips.response.end(), false)) +
                        (flips.response.empty() ? r : 0);
    const uint64_t rH = r - rL;
    result.flips.character.assign(count, {});
    for (uint64_t j = 0; j < rL; ++j) {
        result.flips.generators.push_back(flips.generators[j]);
        for (uint64_t k = 0; k < count; ++k) result.flips.character[k].push_back(flips.character[k][j]);
    }
    // Whether the model's flips, and the responses' flips, change parameter k.
    auto flippedBy = [&](const std::vector<bool>& character, bool response) {
        for (uint64_t j = 0; j < character.size(); ++j) {
            if (character[j] && (j >= rL) == response) return true;
        }
        return false;
    };
    bool latent = false;
    for (const RamGroup& g : model.groups) latent = latent || g.observed.size() != g.n;

    // A model far beyond the limit is refused before its equations are
    // built: the parameters of the paths and of the covariances of latent
    // variables (less one per linear constraint) nearly always remain
    // unknowns, since each enters many equations.
    {
        std::vector<std::vector<bool>> observed(model.groups.size());
        for (uint64_t g = 0; g < model.groups.size(); ++g) {
            observed[g].assign(model.groups[g].n, false);
            for (uint64_t v : model.groups[g].observed) observed[g][v] = true;
        }
        std::vector<bool> onPath(count, false);
        for (const RamEntry& e : model.entries) {
            if (e.kind != RamKind::kFree) continue;
            const bool latentPair = e.matrix == RamMatrix::kS && e.row != e.col && !observed[e.group][e.row] &&
                                    !observed[e.group][e.col];
            if (e.matrix == RamMatrix::kA || latentPair) onPath[e.param] = true;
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
        std::vector<std::vector<uint64_t>> slices;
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
            if (!allIdentified) {
                c.slices.resize(freeDirections);
                for (std::vector<uint64_t>& slice : c.slices) {
                    for (uint64_t f = 0; f <= c.plain.coordinates.size(); ++f) {
                        slice.push_back(static_cast<uint64_t>(tool.getRandomSmallerPrime()));
                    }
                }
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
    CountSystem reducedFirst;
    bool quotient = r > 0;
    if (quotient) {
        for (int i = 0; i < 2 && quotient; ++i) {
            CountSystem reduced = ramFibreSystem(model, points[i].moments, points[i].point.data, points[i].q, &flips,
                                                 &control);
            for (uint64_t k : reduced.pivots) {
                const auto at = std::find(points[i].plain.unknownFlipped.begin(),
                                          points[i].plain.unknownFlipped.end(), k);
                const uint64_t x = static_cast<uint64_t>(at - points[i].plain.unknownFlipped.begin());
                if (at == points[i].plain.unknownFlipped.end() || !noZeroAt(points[i].plain, x, &control)) {
                    quotient = false;
                    break;
                }
            }
            if (i == 0) reducedFirst = reduced;
            systems.push_back(std::move(reduced));
        }
    }
    if (!quotient) {
        systems.clear();
        systems.push_back(points[0].plain);
        systems.push_back(points[1].plain);
    }
    result.flipsChecked = quotient || r == 0;

    // The defined parameters that are identified and polynomials, after the
    // free ones; their characters from a system built with the flips.
    std::vector<bool> wanted = identified;
    const CountSystem& withFlips = r > 0 && !reducedFirst.values.empty() ? reducedFirst : systems[0];
    for (uint64_t i = 0; i < defined; ++i) {
        const bool counted = i < definedIdentified.size() && definedIdentified[i] && systems[0].definedCounted[i] &&
                             systems[1].definedCounted[i];
        wanted.push_back(counted);
        const std::vector<bool>& character = withFlips.definedCharacter[i];
        result.definedCharacter[i].assign(character.begin(),
                                          character.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(rL, character.size())));
    }
    SystemCount counts[2];
    for (int i = 0; i < 2; ++i) {
        counts[i] = countSystem(systems[i], wanted, allIdentified, points[i].forms, &control, settings.memoryLimit,
                                points[i].slices);
    }
    if (!(counts[0] == counts[1])) return finish(CountStop::kDisagreement);
    const SystemCount& c = counts[0];
    bool spurious = false;
    // The values of a parameter from the distinct values `roots` of what was
    // counted (θ_k, or θ_k² when squared) and whether 0 is one of them. A
    // flip of the model maps its solutions to solutions, so that the values
    // of a parameter it changes come in pairs ± a: twice the nonzero values
    // of the square, and up to the flips their number. A flip of the
    // responses maps them to solutions with a negative scale, which are no
    // solutions of the model: every solution of the equations is the image
    // of exactly one of the model's (its orbit holds one whose scales are
    // positive), so that the model's solutions are the orbits times the
    // model's flips. A parameter that only flips of responses change has
    // one of ± a at the solutions of the model: the nonzero values of its
    // square, and 0 when 0 is one.
    auto valuesOf = [&](uint64_t roots, bool zero, bool squared, bool model, bool response) {
        const uint64_t z = zero ? 1 : 0;
        std::pair<uint64_t, uint64_t> out{roots, roots};  // in all, up to the model's flips
        if (squared) {
            if (model) out.first = 2 * (roots - z) + z;
        } else if (model) {
            out.second = (roots - z) / 2 + z;
        } else if (response) {
            out.first = out.second = (roots - z) / 2 + z;
        }
        return out;
    };
    for (uint64_t k = 0; k < count; ++k) {
        if (!identified[k]) continue;
        if (!c.roots[k]) {
            spurious = true;
            continue;
        }
        const auto [all, modulo] = valuesOf(*c.roots[k], c.zero[k], systems[0].squared[k],
                                            flippedBy(flips.character[k], false), flippedBy(flips.character[k], true));
        result.values[k] = all;
        result.valuesModulo[k] = modulo;
    }
    for (uint64_t i = 0; i < defined; ++i) {
        const uint64_t k = count + i;
        if (!wanted[k] || !c.roots[k]) continue;
        const std::vector<bool>& character = withFlips.definedCharacter[i];
        const auto [all, modulo] = valuesOf(*c.roots[k], c.zero[k], systems[0].squared[k], flippedBy(character, false),
                                            flippedBy(character, true));
        result.definedValues[i] = all;
        result.definedValuesModulo[i] = modulo;
    }
    if (c.finite) {
        result.infinite = false;
        if (quotient) {
            result.solutionsModulo = c.solutions;
            result.solutions = rL < 64 ? std::optional<uint64_t>(c.solutions << rL) : std::nullopt;
        } else {
            // The solutions of the equations, each of the model's with its
            // 2^rH images under the flips of the responses.
            result.solutions = c.solutions >> rH;
            if (rL == 0) result.solutionsModulo = c.solutions >> rH;
        }
    } else {
        result.infinite = true;
    }
    return finish(spurious ? CountStop::kSpuriousComponent : CountStop::kNone);
}

}  // namespace velmora
