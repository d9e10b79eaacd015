// Every joint solution of the moment equations of a model in RAM form at
// moments that the model reproduces exactly.
//
// The fibre. At moments (Σ_g, μ_g) in the image of the moment map, the
// solutions are the parameter values θ with Σ_g(θ) = Σ_g and μ_g(θ) = μ_g in
// every group and h(θ) = 0 for every equality constraint. For an identified
// model there are finitely many, N, and N is what the count of count.h finds
// at a generic point. The moments are exact rationals: the sample moments of
// a just-identified model (doubles are dyadic rationals), or the moments
// implied by a fitted θ̂, computed exactly from θ̂'s doubles, so that θ̂ is
// itself one of the solutions and the others fit exactly as well.
//
// The equations (solve_equations.cpp). Unknowns are the q free parameters,
// then one t_g per group whose paths close a cycle, with t_g det(I - A_g) = 1
// (solutions with a singular I - A_g are no solutions). A group of observed
// variables only gives the quadratic equations (I - A) Σ (I - A)ᵀ = S(θ) and
// (I - A) μ = m(θ); a group with latent variables and no cycle gives
// F B S Bᵀ Fᵀ = Σ and F B m = μ with B = I + A + A² + ... (A nilpotent).
// Equations are scaled to primitive integer polynomials.
//
// The solutions (solve.cpp). Modulo a prime p < 2^16 MathicGB gives a
// Gröbner basis, FLINT the normal forms and the multiplication matrix of a
// linear form T = Σ c_k θ_k; its characteristic polynomial's squarefree part
// f (degree N) and, for every parameter, the polynomial G_k of the rational
// univariate representation
//
//     f(T) = 0,   θ_k = G_k(T) / g(T),   g = f' for a radical ideal,
//
// G_k(T) = Σ_j Tr(M_θk M_T^j) H_j(T) with H_j the Horner quotients of f
// (Rouillier), or, when the ideal is radical, G_k = c_k(T) f'(T) mod f from
// the coordinates c_k of θ_k in the basis 1, T, ..., T^(N-1). These
// polynomials are canonical over Q, so their residues modulo many primes are
// joined by the Chinese remainder theorem and their rational coefficients
// found by rational reconstruction; the result is accepted when a further
// prime confirms it. arb then isolates the complex roots of f in certified
// balls and evaluates every θ_k = G_k(T) / g(T) at them, real roots to real
// values. Primes are the largest below 2^16 in decreasing order, and the form's
// coefficients a fixed sequence: a solve depends on its input only.
#ifndef VELMORA_SOLVE_H
#define VELMORA_SOLVE_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "control.h"
#include "ram.h"

namespace velmora {

/// An exact rational number as decimal strings of its numerator and its
/// (positive) denominator.
struct Rational {
    std::string numerator = "0";
    std::string denominator = "1";
};

/// The double d as the exact rational it is.
Rational exactRational(double d);

/// The double nearest to r.
double rationalValue(const Rational& r);

/// A polynomial with integer coefficients (decimal strings) as its terms.
struct IntegerPolynomial {
    std::vector<std::string> coefficients;
    std::vector<std::vector<uint32_t>> exponents;  // one exponent per unknown, per term
};

/// The equations of a fibre: `unknowns` variables, of which the first
/// `parameters` are the model's free parameters.
struct FibreSystem {
    uint64_t unknowns = 0;
    uint64_t parameters = 0;
    std::vector<IntegerPolynomial> equations;
};

/// The moments of the data in every group: Σ_g (p_g x p_g, row-major, in the
/// order of the group's observed variables) and μ_g (p_g, empty for a group
/// without means), and the value of every entry of kind kData, in entry
/// order.
struct RamMoments {
    std::vector<std::vector<Rational>> sigma;
    std::vector<std::vector<Rational>> mu;
    std::vector<Rational> data;
};

/// A model that the solver does not take (yet): a message that says why.
class UnsupportedModel : public std::invalid_argument {
public:
    explicit UnsupportedModel(const std::string& message) : std::invalid_argument(message) {}
};

/// The moments implied by θ (q exact values) and the data constants, exactly.
/// Throws std::invalid_argument when some I - A_g is singular at θ.
RamMoments impliedMoments(const RamModel& model, const std::vector<Rational>& theta,
                          const std::vector<Rational>& data);

/// θ made to satisfy the model's equality constraints exactly: the linear
/// ones solved for their pivots (the last parameter each can be solved for,
/// as the generic test chooses them), then each definition evaluated.
/// Throws UnsupportedModel for a constraint that is not polynomial.
std::vector<Rational> constrainedPoint(const RamModel& model, const std::vector<Rational>& theta);

/// The equations of the fibre at the moments. Throws UnsupportedModel for a
/// group with latent variables and a cycle, and for a constraint that is not
/// polynomial; std::invalid_argument when the moments do not fit the model.
FibreSystem fibreSystem(const RamModel& model, const RamMoments& moments);

enum class SolveStatus {
    kSolved,      // every solution, confirmed by a further prime
    kInfinite,    // the fibre is not finite at these moments
    kEmpty,       // no solution: the moments are not in the image of the model
    kPrimeLimit,  // the coefficients did not settle within the primes allowed
};

struct SolveSettings {
    /// At most this many primes for the rational reconstruction.
    uint64_t maxPrimes = 2000;
    /// Correct bits wanted in every value.
    int64_t precision = 64;
    /// Refuse a fibre with more solutions, counted with multiplicity.
    uint64_t maxDegree = 5000;
};

struct SolveResult {
    SolveStatus status = SolveStatus::kSolved;
    uint64_t degree = 0;     // solutions counted with multiplicity (dimension of the quotient ring)
    uint64_t solutions = 0;  // distinct solutions (degree of f)
    uint64_t primes = 0;     // primes used, the confirming one included
    uint64_t bits = 0;       // bits of the largest numerator or denominator reconstructed
    bool radical = true;     // every solution has multiplicity 1
    /// Per solution (real ones first, in increasing T): the parameters' real
    /// and imaginary parts, whether it is real, its multiplicity, and the
    /// largest radius of the balls of its values.
    std::vector<std::vector<double>> real;
    std::vector<std::vector<double>> imaginary;
    std::vector<bool> isReal;
    std::vector<uint64_t> multiplicity;
    std::vector<double> radius;
};

/// Every solution of the system's unknowns (the first `parameters` of them
/// reported). Steps the control (its check is called between primes and
/// between the Gröbner basis's matrices) and throws what its check throws.
SolveResult solveFibre(const FibreSystem& system, const SolveSettings& settings = SolveSettings(),
                       RunControl* control = nullptr);

}  // namespace velmora

#endif  // VELMORA_SOLVE_H
