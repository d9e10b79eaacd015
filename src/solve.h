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
//
// At data (solve_ram.cpp, solve_newton.cpp). The equations modulo each prime
// are the counter's (count_ram.h): the unknowns that enter one equation alone
// (error variances and covariances, intercepts) are eliminated there, and
// only the unknowns that remain are represented; the others follow from
// them by Newton's method with those held. The moments of a fit carry the
// 53-bit mantissas of θ̂ through every product, and the representation's
// coefficients grow with them, so the exact solve is made at a nearby point
// of small height (the moments rounded, for a model with as many moments as
// free parameters; θ̂ rounded otherwise) and each solution is carried to the
// data by Newton's method on the data's own equations, accepted when all
// converge to as many distinct solutions as the model's count. Regression
// outcomes (observed sinks with observed parents and errors of their own)
// are peeled off first: their paths have one value whatever the rest.
#ifndef VELMORA_SOLVE_H
#define VELMORA_SOLVE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "control.h"
#include "count.h"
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
    /// The signature of the system whose representation was accepted
    /// (ModularSystem::signature, then its number of unknowns).
    std::vector<uint64_t> signature;
};

/// Every solution of the system's unknowns (the first `parameters` of them
/// reported). Steps the control (its check is called between primes and
/// between the Gröbner basis's matrices) and throws what its check throws.
SolveResult solveFibre(const FibreSystem& system, const SolveSettings& settings = SolveSettings(),
                       RunControl* control = nullptr);

/// The fibre's equations modulo one prime p: `vars` unknowns, the values
/// reported per solution as polynomials in them, the unknowns that the
/// separating linear form combines, and a signature of the system's shape
/// (which unknowns it kept), equal for every prime that reduces it well.
struct ModularSystem {
    uint64_t vars = 0;
    std::vector<Polynomial> equations;
    std::vector<Polynomial> values;
    std::vector<uint64_t> coordinates;
    std::vector<uint64_t> signature;
};

/// Every solution from the systems modulo the primes in turn (systemAt
/// returns nothing for a prime that divides a denominator of the
/// coefficients): the engine of solveFibre, with values[k] reported as
/// parameter k.
SolveResult solveModular(const std::function<std::optional<ModularSystem>(uint32_t)>& systemAt,
                         const SolveSettings& settings, RunControl* control);

/// Every solution at the given exact moments through the counter's
/// equations (count_ram.h) modulo each prime: the error variances and
/// covariances of observed groups, the intercepts and whatever else enters
/// one equation alone eliminated, so that the basis is taken in the
/// coefficients that remain. The values are the q free parameters. Throws
/// UnsupportedModel for a model outside the counter's equations.
SolveResult solveRamExact(const RamModel& model, const RamMoments& moments, const SolveSettings& settings,
                          RunControl* control = nullptr);

/// How a solve at data was done (solveRam).
struct RamSolveSettings {
    SolveSettings exact;
    /// Bits of the nearby points tried in turn, before the exact solve at
    /// the target itself; none: solve at the target only.
    std::vector<int> nearbyBits{10, 14, 20, 30, 40};
    /// Newton's method: at most this many iterations per solution.
    int maxIterations = 40;
    /// The number of solutions at generic moments (the model's count), or
    /// 0 when unknown: a nearby point with another number is not generic,
    /// and the next one is tried.
    uint64_t expected = 0;
};

/// The solutions at the target moments and how they were found: the exact
/// solve (at a nearby point of low height when `nearbyBits` > 0), and then,
/// from there, Newton's method on the target's equations.
struct RamSolveResult {
    SolveResult solve;
    int nearbyBits = 0;           // 0: solved exactly at the target
    uint64_t nearbyTries = 0;     // nearby points solved
    uint64_t iterations = 0;      // Newton iterations, all solutions
    double residual = 0;          // the largest relative residual of the moments at the solutions
    /// Per solution, the defined parameters' real and imaginary parts.
    std::vector<std::vector<double>> definedReal;
    std::vector<std::vector<double>> definedImaginary;
};

/// Every solution at the target moments. With a point (theta, exact and
/// satisfying the constraints; data the constants of kData entries, in entry
/// order): the moments that it implies, which the model reproduces; without
/// (theta empty): the moments given, of a model with as many moments as
/// free parameters, whose generic moments have solutions (over C).
///
/// Each nearby point in turn (θ' of `bits` bits after the binary point
/// relative to the scale of θ, or, without θ, the moments rounded alike) is
/// solved exactly; then each of its solutions is carried to the target by
/// Newton's method on the target's equations. The carried solutions are
/// accepted when every one converges, to distinct solutions, as many as at
/// the nearby point; otherwise the next nearby point, closer, is tried, and
/// after the last the target itself is solved exactly. The number of
/// solutions found is then the number of the nearby point's exact solve: its
/// agreement with the model's count certifies completeness. Regression
/// outcomes are peeled off before (see solve_ram.cpp) and their parameters
/// found from each solution of the rest by Newton's method at the target.
RamSolveResult solveRam(const RamModel& model, const std::vector<Rational>& theta, const std::vector<Rational>& data,
                        const RamMoments& target, const RamSolveSettings& settings, RunControl* control = nullptr);

/// Newton's method at the target moments (doubles) from a complex start
/// (re, im, one value per parameter), the parameters with fixed[k] held
/// where they are: the point reached, and whether it converged.
struct NewtonOutcome {
    bool converged = false;
    std::vector<double> re, im;
    int iterations = 0;
    double step = 0;       // the size of the last step, relative
    double residual = 0;   // relative residual of the moments
};
NewtonOutcome newtonRefine(const RamModel& model, const std::vector<double>& data, const std::vector<std::vector<double>>& sigma,
                           const std::vector<std::vector<double>>& mu, const std::vector<double>& re,
                           const std::vector<double>& im, int maxIterations, const std::vector<bool>& fixed = {});

/// The defined parameters' values at a complex point (real and imaginary
/// parts appended to re and im); NaN where a program divides by zero.
void definedValues(const RamModel& model, const std::vector<double>& re, const std::vector<double>& im,
                   std::vector<double>& definedRe, std::vector<double>& definedIm);

}  // namespace velmora

#endif  // VELMORA_SOLVE_H
