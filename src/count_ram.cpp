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
                              const std::vector<bool>& definedIdentified) {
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
    // The counter solves the equations of covariances and means; ordinal
    // moments (thresholds, correlations of latent responses) are not among
    // them.
    if (hasOrdinal(model)) {
        result.reason = "ordinal variables (thresholds and polychoric correlations as moments)";
        return finish(CountStop::kNotCountable);
    }
    result.flips = signFlips(model);
    const FlipGroup& flips = result.flips;
    const uint64_t r = flips.generators.size();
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
    CountSystem reducedFirst;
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
        result.definedCharacter[i] = withFlips.definedCharacter[i];
    }
    SystemCount counts[2];
    for (int i = 0; i < 2; ++i) {
        counts[i] = countSystem(systems[i], wanted, allIdentified, points[i].forms, &control, settings.memoryLimit);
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
    for (uint64_t i = 0; i < defined; ++i) {
        const uint64_t k = count + i;
        if (!wanted[k] || !c.roots[k]) continue;
        const uint64_t roots = *c.roots[k];
        const uint64_t zero = c.zero[k] ? 1 : 0;
        const bool flippedDefined = std::any_of(result.definedCharacter[i].begin(), result.definedCharacter[i].end(),
                                                [](bool b) { return b; });
        if (systems[0].squared[k]) {
            result.definedValues[i] = 2 * (roots - zero) + zero;
            result.definedValuesModulo[i] = roots;
        } else {
            result.definedValues[i] = roots;
            result.definedValuesModulo[i] = flippedDefined ? (roots - zero) / 2 + zero : roots;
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
