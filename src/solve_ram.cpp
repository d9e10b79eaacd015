// Every solution of a RAM-form model at data (see solve.h): the exact solve
// through the counter's equations modulo each prime, and the route through
// a nearby point of low height.
//
// Why a nearby point. The coefficients of the rational univariate
// representation grow with the height of the moments: about the degree of
// the fibre times their bits. The moments that a fit's θ̂ implies carry its
// 53-bit mantissas through every product of Σ(θ) = F B S Bᵀ Fᵀ, and for a
// feedback model through the denominator det(I - A)², so that the
// representation of a few solutions reaches thousands of bits and as many
// primes. At θ' with θ̂ rounded to b bits, Σ(θ') = Σ' is exact and of small
// height, its solutions found with a few dozen primes; each is then carried
// to Σ̂ by Newton's method on Σ̂'s own equations. When every one converges,
// to as many distinct solutions of Σ̂'s equations as Σ' has, they are all of
// them: the fibres of Σ' and Σ̂ have the same number of solutions (the count
// of generic moments, which the caller compares), and distinct solutions of
// Σ̂'s equations that number are every one. When some do not (θ' too far for
// Newton's basin, or two carried to the same solution), a closer θ' is
// tried, and last Σ̂ itself is solved exactly.
#include <flint/fmpq.h>
#include <flint/fmpz.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "count_ram.h"
#include "expression.h"
#include "solve.h"

namespace velmora {

namespace {

class Fraction {
public:
    explicit Fraction(const Rational& r) {
        fmpq_init(v_);
        fmpz_t num, den;
        fmpz_init(num);
        fmpz_init(den);
        const bool ok = fmpz_set_str(num, r.numerator.c_str(), 10) == 0 && fmpz_set_str(den, r.denominator.c_str(), 10) == 0 &&
                        !fmpz_is_zero(den);
        if (ok) fmpq_set_fmpz_frac(v_, num, den);
        fmpz_clear(num);
        fmpz_clear(den);
        if (!ok) {
            fmpq_clear(v_);
            throw std::invalid_argument("not a rational number: " + r.numerator + "/" + r.denominator);
        }
    }
    ~Fraction() { fmpq_clear(v_); }
    Fraction(const Fraction&) = delete;
    Fraction& operator=(const Fraction&) = delete;
    // The residue modulo p; nothing when p divides the denominator.
    std::optional<uint64_t> residue(uint32_t p) const {
        const ulong den = fmpz_fdiv_ui(fmpq_denref(v_), p);
        if (den == 0) return std::nullopt;
        const ulong num = fmpz_fdiv_ui(fmpq_numref(v_), p);
        nmod_t mod;
        nmod_init(&mod, p);
        return nmod_mul(num, n_invmod(den, p), mod);
    }

private:
    fmpq_t v_;
};

using Fractions = std::vector<std::unique_ptr<Fraction>>;

Fractions fractions(const std::vector<Rational>& values) {
    Fractions out;
    for (const Rational& r : values) out.push_back(std::make_unique<Fraction>(r));
    return out;
}

bool residues(const Fractions& values, uint32_t p, std::vector<uint64_t>& out) {
    out.clear();
    for (const auto& v : values) {
        const std::optional<uint64_t> r = v->residue(p);
        if (!r) return false;
        out.push_back(*r);
    }
    return true;
}

// x rounded to `bits` bits after its leading one: the dyadic rational of
// small height nearest to it at that relative precision.
Rational rounded(const Rational& x, int bits) {
    const double v = rationalValue(x);
    if (v == 0 || !std::isfinite(v)) return Rational{"0", "1"};
    int e = 0;
    std::frexp(v, &e);
    const double scaled = std::nearbyint(std::ldexp(v, bits - e));
    return exactRational(std::ldexp(scaled, e - bits));
}

std::vector<Rational> roundedAll(const std::vector<Rational>& x, int bits) {
    std::vector<Rational> out;
    for (const Rational& r : x) out.push_back(rounded(r, bits));
    return out;
}

std::vector<double> doubles(const std::vector<Rational>& x) {
    std::vector<double> out;
    for (const Rational& r : x) out.push_back(rationalValue(r));
    return out;
}

// Distinct: every pair differs by far more than Newton's last steps, and by
// a relative 1e-7 at least.
bool distinct(const std::vector<NewtonOutcome>& points) {
    for (std::size_t a = 0; a < points.size(); ++a) {
        for (std::size_t b = a + 1; b < points.size(); ++b) {
            double d = 0, size = 1;
            for (std::size_t k = 0; k < points[a].re.size(); ++k) {
                d = std::max(d, std::hypot(points[a].re[k] - points[b].re[k], points[a].im[k] - points[b].im[k]));
                size = std::max({size, std::fabs(points[a].re[k]), std::fabs(points[a].im[k])});
            }
            if (d < 1e-7 * size || d < 1e4 * std::max(points[a].step, points[b].step) * size) return false;
        }
    }
    return true;
}

}  // namespace

SolveResult solveRamExact(const RamModel& model, const RamMoments& moments, const SolveSettings& settings,
                          RunControl* control) {
    if (moments.sigma.size() != model.groups.size() || moments.mu.size() != model.groups.size()) {
        throw std::invalid_argument("the moments should have one covariance matrix and one mean vector per group");
    }
    std::vector<Fractions> sigma, mu;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const uint64_t p = model.groups[g].observed.size();
        if (moments.sigma[g].size() != p * p || moments.mu[g].size() != (model.groups[g].means ? p : 0)) {
            throw std::invalid_argument("the moments of group " + std::to_string(g + 1) + " do not fit its variables");
        }
        sigma.push_back(fractions(moments.sigma[g]));
        mu.push_back(fractions(moments.mu[g]));
    }
    const Fractions data = fractions(moments.data);
    const uint64_t q = model.parameterCount;
    // The values reported: the unknowns that the linear form combines (the
    // parameters that remain after the elimination), or every parameter.
    auto systemFor = [&](bool all) {
        return [&, all](uint32_t p) -> std::optional<ModularSystem> {
            CountMoments reduced;
            reduced.sigma.resize(sigma.size());
            reduced.mu.resize(mu.size());
            std::vector<uint64_t> constants;
            for (std::size_t g = 0; g < sigma.size(); ++g) {
                if (!residues(sigma[g], p, reduced.sigma[g]) || !residues(mu[g], p, reduced.mu[g])) return std::nullopt;
            }
            if (!residues(data, p, constants)) return std::nullopt;
            CountSystem system;
            try {
                system = ramFibreSystem(model, reduced, constants, p, nullptr, control);
            } catch (const NotCountable& e) {
                throw UnsupportedModel(std::string("its solutions are not found: ") + e.what());
            }
            ModularSystem out;
            out.vars = system.vars;
            out.equations = std::move(system.equations);
            out.coordinates = std::move(system.coordinates);
            if (all) {
                out.values.assign(system.values.begin(), system.values.begin() + static_cast<std::ptrdiff_t>(q));
            } else {
                for (uint64_t c : out.coordinates) {
                    Polynomial x;
                    std::vector<unsigned long> e(out.vars, 0);
                    e[c] = 1;
                    x.terms.emplace_back(1, std::move(e));
                    out.values.push_back(std::move(x));
                }
            }
            out.signature = std::move(system.unknownParameter);
            return out;
        };
    };
    SolveResult result = solveModular(systemFor(false), settings, control);
    if (result.status != SolveStatus::kSolved || result.real.empty()) return result;
    // The parameters of the coordinates, and the others from them: each
    // eliminated one is a polynomial in those that remain, found by Newton's
    // method on the moment equations with the coordinates held (a system
    // that is triangular in the eliminated parameters, each linear in its
    // own equation, so that it converges in a few steps from any start).
    std::vector<uint64_t> parameterOf;
    for (std::size_t u = 0; u + 1 < result.signature.size(); ++u) {
        if (result.signature[u] != UINT64_MAX) parameterOf.push_back(result.signature[u]);
    }
    if (parameterOf.size() != result.real[0].size()) throw std::logic_error("solve: coordinates without parameters. Please report this error.");
    std::vector<bool> fixed(q, false);
    for (uint64_t k : parameterOf) fixed[k] = true;
    std::vector<std::vector<double>> sigmaD, muD;
    for (const auto& s : moments.sigma) sigmaD.push_back(doubles(s));
    for (const auto& m : moments.mu) muD.push_back(doubles(m));
    const std::vector<double> dataD = doubles(moments.data);
    bool complete = true;
    for (std::size_t s = 0; s < result.real.size() && complete; ++s) {
        std::vector<double> re(q, 0), im(q, 0);
        for (std::size_t i = 0; i < parameterOf.size(); ++i) {
            re[parameterOf[i]] = result.real[s][i];
            im[parameterOf[i]] = result.imaginary[s][i];
        }
        if (std::find(fixed.begin(), fixed.end(), false) != fixed.end()) {
            const NewtonOutcome n = newtonRefine(model, dataD, sigmaD, muD, re, im, 40, fixed);
            complete = n.converged;
            re = n.re;
            im = n.im;
            if (result.isReal[s]) std::fill(im.begin(), im.end(), 0.0);
            result.radius[s] = std::max(result.radius[s], n.step);
        }
        result.real[s] = std::move(re);
        result.imaginary[s] = std::move(im);
    }
    if (complete) return result;
    // Not found so: the representation of every parameter.
    return solveModular(systemFor(true), settings, control);
}

namespace {

// The solve of the whole model through its nearby points (see the top of
// this file).
RamSolveResult solveWhole(const RamModel& model, const std::vector<Rational>& theta, const std::vector<Rational>& data,
                          const RamMoments& target, const RamSolveSettings& settings, RunControl* control) {
    const bool fromPoint = !theta.empty();
    const RamMoments goal = fromPoint ? impliedMoments(model, theta, data) : target;
    std::vector<std::vector<double>> sigma, mu;
    for (const auto& s : goal.sigma) sigma.push_back(doubles(s));
    for (const auto& m : goal.mu) mu.push_back(doubles(m));
    const std::vector<double> constants = doubles(goal.data);
    RamSolveResult out;
    // The moments rounded first: a model whose moments are as many as its
    // free parameters reaches (over C) every generic moment, so that the
    // rounded moments themselves are a nearby point, of the smallest height;
    // a model with fewer parameters reaches none of them (the fibre there is
    // empty), and its parameters are rounded instead.
    bool roundMoments = true;
    for (int bits : settings.nearbyBits) {
        SolveResult solved;
        for (;;) {
            RamMoments near;
            try {
                if (roundMoments || !fromPoint) {
                    for (const auto& s : goal.sigma) near.sigma.push_back(roundedAll(s, bits));
                    for (const auto& m : goal.mu) near.mu.push_back(roundedAll(m, bits));
                    near.data = roundedAll(goal.data, bits);
                } else {
                    const std::vector<Rational> point = constrainedPoint(model, roundedAll(theta, bits));
                    near = impliedMoments(model, point, roundedAll(data, bits));
                }
            } catch (const UnsupportedModel&) {
                throw;
            } catch (const std::invalid_argument&) {
                break;  // a singular I - A or a vanishing definition at the nearby point
            }
            ++out.nearbyTries;
            solved = solveRamExact(model, near, settings.exact, control);
            if (solved.status == SolveStatus::kEmpty && roundMoments && fromPoint) {
                roundMoments = false;
                continue;
            }
            break;
        }
        if (solved.status == SolveStatus::kPrimeLimit) {
            // A closer point, and the data's moments, have larger heights
            // still: none would settle within the primes allowed either.
            out.solve = solved;
            return out;
        }
        if (solved.status != SolveStatus::kSolved || !solved.radical || solved.solutions == 0) continue;
        if (settings.expected != 0 && solved.solutions != settings.expected) continue;
        std::vector<NewtonOutcome> carried;
        uint64_t iterations = 0;
        for (uint64_t s = 0; s < solved.solutions; ++s) {
            stepOf(control, model.parameterCount * model.parameterCount * 64);
            NewtonOutcome n = newtonRefine(model, constants, sigma, mu, solved.real[s], solved.imaginary[s],
                                           settings.maxIterations);
            iterations += static_cast<uint64_t>(n.iterations);
            if (!n.converged) break;
            carried.push_back(std::move(n));
        }
        out.iterations += iterations;
        if (carried.size() != solved.solutions || !distinct(carried)) continue;
        out.solve = solved;
        out.nearbyBits = bits;
        out.residual = 0;
        for (uint64_t s = 0; s < solved.solutions; ++s) {
            out.solve.real[s] = carried[s].re;
            out.solve.imaginary[s] = carried[s].im;
            if (out.solve.isReal[s]) std::fill(out.solve.imaginary[s].begin(), out.solve.imaginary[s].end(), 0.0);
            out.solve.radius[s] = carried[s].step;
            out.residual = std::max(out.residual, carried[s].residual);
        }
        break;
    }
    if (out.nearbyBits == 0) out.solve = solveRamExact(model, goal, settings.exact, control);
    return out;
}

// The model without its regression sinks: observed variables without
// children whose parents are all observed, whose error is correlated with
// no other, that carry no data constant, and whose parameters (the paths
// into them, their variance and intercept) belong to them alone and to no
// constraint. Such a variable's error is independent of its parents, so
// that its paths are the regression Σ_PP^-1 Σ_PY, one value whatever the
// rest, and its variance and intercept follow: the fibre of the model is the
// fibre of the model without it, each solution extended by those values.
// Peeled repeatedly, for the parents of a sink may become sinks.
struct Peeled {
    RamModel core;
    std::vector<uint64_t> parameterOf;                 // core parameter -> the model's
    std::vector<std::vector<uint64_t>> keptObserved;   // per group: the positions kept among its observed
    bool any = false;
};

Peeled peelSinks(const RamModel& model) {
    Peeled out;
    const uint64_t q = model.parameterCount;
    std::vector<bool> mentioned(q, false);
    for (const RamConstraint& c : model.constraints) {
        const Program program = Program::parse(c.program, q);
        for (uint64_t k : program.parameters()) mentioned[k] = true;
        if (c.target) mentioned[*c.target] = true;
    }
    std::vector<std::vector<bool>> peeled;
    for (const RamGroup& group : model.groups) peeled.emplace_back(group.n, false);
    for (bool again = true; again;) {
        again = false;
        for (uint64_t g = 0; g < model.groups.size(); ++g) {
            const RamGroup& group = model.groups[g];
            std::vector<bool> observed(group.n, false);
            for (uint64_t v : group.observed) observed[v] = true;
            for (uint64_t y : group.observed) {
                if (peeled[g][y]) continue;
                bool sink = true;
                std::vector<uint64_t> own;
                for (const RamEntry& e : model.entries) {
                    if (e.group != g) continue;
                    const bool touches = (e.matrix == RamMatrix::kA && (e.row == y || e.col == y)) ||
                                         (e.matrix == RamMatrix::kS && (e.row == y || e.col == y)) ||
                                         (e.matrix == RamMatrix::kM && e.row == y);
                    if (!touches) continue;
                    if (e.kind == RamKind::kData) sink = false;
                    if (e.matrix == RamMatrix::kA && e.col == y && !peeled[g][e.row]) sink = false;  // a child
                    if (e.matrix == RamMatrix::kA && e.row == y && !observed[e.col]) sink = false;   // a latent parent
                    if (e.matrix == RamMatrix::kA && e.row == y && e.col == y) sink = false;
                    if (e.matrix == RamMatrix::kS && !(e.row == y && e.col == y)) sink = false;      // a correlated error
                    if (e.matrix == RamMatrix::kS && e.kind != RamKind::kFree) sink = false;
                    if (e.kind == RamKind::kFree && !(e.matrix == RamMatrix::kA && e.col == y)) own.push_back(e.param);
                }
                for (uint64_t k : own) {
                    if (mentioned[k]) sink = false;
                }
                if (!sink) continue;
                // Its parameters in its own entries only.
                for (const RamEntry& e : model.entries) {
                    if (e.kind != RamKind::kFree || std::find(own.begin(), own.end(), e.param) == own.end()) continue;
                    const bool mine = e.group == g && ((e.matrix == RamMatrix::kA && e.row == y) ||
                                                       (e.matrix == RamMatrix::kS && e.row == y && e.col == y) ||
                                                       (e.matrix == RamMatrix::kM && e.row == y));
                    if (!mine) sink = false;
                }
                if (!sink) continue;
                peeled[g][y] = true;
                out.any = true;
                again = true;
            }
        }
    }
    if (!out.any) return out;
    // The core: the variables that remain, renumbered, and their parameters.
    std::vector<uint64_t> newParameter(q, UINT64_MAX);
    std::vector<std::vector<uint64_t>> newVariable;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const RamGroup& group = model.groups[g];
        newVariable.emplace_back(group.n, UINT64_MAX);
        RamGroup core{0, {}, group.means};
        for (uint64_t v = 0; v < group.n; ++v) {
            if (!peeled[g][v]) newVariable[g][v] = core.n++;
        }
        out.keptObserved.emplace_back();
        for (uint64_t i = 0; i < group.observed.size(); ++i) {
            if (peeled[g][group.observed[i]]) continue;
            core.observed.push_back(newVariable[g][group.observed[i]]);
            out.keptObserved.back().push_back(i);
        }
        out.core.groups.push_back(core);
    }
    for (const RamEntry& e : model.entries) {
        const bool gone = peeled[e.group][e.row] || (e.matrix != RamMatrix::kM && peeled[e.group][e.col]);
        if (!gone && e.kind == RamKind::kFree && newParameter[e.param] == UINT64_MAX) newParameter[e.param] = 0;
    }
    for (uint64_t k = 0; k < q; ++k) {
        if (newParameter[k] == UINT64_MAX) continue;
        newParameter[k] = out.parameterOf.size();
        out.parameterOf.push_back(k);
    }
    for (const RamEntry& e : model.entries) {
        if (peeled[e.group][e.row] || (e.matrix != RamMatrix::kM && peeled[e.group][e.col])) continue;
        RamEntry c = e;
        c.row = newVariable[e.group][e.row];
        if (e.matrix != RamMatrix::kM) c.col = newVariable[e.group][e.col];
        if (e.kind == RamKind::kFree) c.param = newParameter[e.param];
        out.core.entries.push_back(c);
    }
    out.core.parameterCount = out.parameterOf.size();
    for (const RamConstraint& c : model.constraints) {
        RamConstraint r = c;
        for (std::string& token : r.program) {
            if (token.size() > 1 && token[0] == 'p' && token.find_first_not_of("0123456789", 1) == std::string::npos) {
                token = "p" + std::to_string(newParameter[std::stoull(token.substr(1)) - 1] + 1);
            }
        }
        if (r.target) r.target = newParameter[*r.target];
        out.core.constraints.push_back(std::move(r));
    }
    return out;
}

// The solve through the core of a model with regression sinks: the core's
// solutions, each extended to the whole model by Newton's method (the
// sinks' parameters with the core's held, then every parameter), at the
// target. Nothing when some solution does not extend cleanly.
std::optional<RamSolveResult> solvePeeled(const RamModel& model, const Peeled& peeled,
                                          const std::vector<Rational>& theta, const std::vector<Rational>& data,
                                          const RamMoments& goal, const RamSolveSettings& settings,
                                          RunControl* control) {
    std::vector<Rational> coreTheta;
    if (!theta.empty()) {
        for (uint64_t k : peeled.parameterOf) coreTheta.push_back(theta[k]);
    }
    RamMoments coreGoal;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const uint64_t p = model.groups[g].observed.size();
        std::vector<Rational> sigma, mu;
        for (uint64_t i : peeled.keptObserved[g]) {
            for (uint64_t j : peeled.keptObserved[g]) sigma.push_back(goal.sigma[g][i * p + j]);
            if (!goal.mu[g].empty()) mu.push_back(goal.mu[g][i]);
        }
        coreGoal.sigma.push_back(std::move(sigma));
        coreGoal.mu.push_back(std::move(mu));
    }
    coreGoal.data = goal.data;
    RamSolveResult core = solveWhole(peeled.core, coreTheta, data, coreGoal, settings, control);
    if (core.solve.status != SolveStatus::kSolved) return core;
    std::vector<std::vector<double>> sigma, mu;
    for (const auto& s : goal.sigma) sigma.push_back(doubles(s));
    for (const auto& m : goal.mu) mu.push_back(doubles(m));
    const std::vector<double> constants = doubles(goal.data);
    const uint64_t q = model.parameterCount;
    std::vector<bool> fixed(q, false);
    for (uint64_t k : peeled.parameterOf) fixed[k] = true;
    std::vector<NewtonOutcome> extended;
    for (std::size_t s = 0; s < core.solve.real.size(); ++s) {
        std::vector<double> re(q, 0), im(q, 0);
        for (std::size_t i = 0; i < peeled.parameterOf.size(); ++i) {
            re[peeled.parameterOf[i]] = core.solve.real[s][i];
            im[peeled.parameterOf[i]] = core.solve.imaginary[s][i];
        }
        const NewtonOutcome sinks = newtonRefine(model, constants, sigma, mu, re, im, settings.maxIterations, fixed);
        if (!sinks.converged) return std::nullopt;
        NewtonOutcome all = newtonRefine(model, constants, sigma, mu, sinks.re, sinks.im, settings.maxIterations);
        if (!all.converged) return std::nullopt;
        core.iterations += static_cast<uint64_t>(sinks.iterations + all.iterations);
        if (core.solve.isReal[s]) std::fill(all.im.begin(), all.im.end(), 0.0);
        extended.push_back(std::move(all));
    }
    if (!distinct(extended)) return std::nullopt;
    for (std::size_t s = 0; s < extended.size(); ++s) {
        core.solve.real[s] = extended[s].re;
        core.solve.imaginary[s] = extended[s].im;
        core.solve.radius[s] = std::max(core.solve.radius[s], extended[s].step);
        core.residual = std::max(core.residual, extended[s].residual);
    }
    core.solve.signature.clear();
    return core;
}

}  // namespace

RamSolveResult solveRam(const RamModel& model, const std::vector<Rational>& theta, const std::vector<Rational>& data,
                        const RamMoments& target, const RamSolveSettings& settings, RunControl* control) {
    const RamMoments goal = theta.empty() ? target : impliedMoments(model, theta, data);
    std::optional<RamSolveResult> out;
    // A two-level model keeps its blocks whole: a sink of one level may be a
    // variable of both, whose mean is shared with the other.
    const Peeled peeled = model.levels.empty() ? peelSinks(model) : Peeled();
    if (peeled.any && peeled.core.parameterCount > 0) out = solvePeeled(model, peeled, theta, data, goal, settings, control);
    if (!out) out = solveWhole(model, theta, data, goal, settings, control);
    for (std::size_t s = 0; s < out->solve.real.size(); ++s) {
        std::vector<double> re, im;
        definedValues(model, out->solve.real[s], out->solve.imaginary[s], re, im);
        out->definedReal.push_back(std::move(re));
        out->definedImaginary.push_back(std::move(im));
    }
    return *out;
}

}  // namespace velmora
