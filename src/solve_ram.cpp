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

RamSolveResult solveRam(const RamModel& model, const std::vector<Rational>& theta, const std::vector<Rational>& data,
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
    for (std::size_t s = 0; s < out.solve.real.size(); ++s) {
        std::vector<double> re, im;
        definedValues(model, out.solve.real[s], out.solve.imaginary[s], re, im);
        out.definedReal.push_back(std::move(re));
        out.definedImaginary.push_back(std::move(im));
    }
    return out;
}

}  // namespace velmora
