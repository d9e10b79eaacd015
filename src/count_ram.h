// The number of values of every identified parameter of a model in RAM form
// (latent variables, fixed values, shared parameters, linear and explicit
// constraints, means, several groups), and of the solutions, over the
// complex solutions of moments(θ) = moments(θ₀) at a random point θ₀.
//
// The fibre's equations. The unknowns are the free parameters θ; the pivots
// of the linear constraints are replaced by the affine functions of the other
// parameters that the constraints give, and each explicit (nonlinear)
// constraint is one more equation. Each group adds its moment equations, in
// one of two forms:
//   - every variable observed (F = I): the residual form
//         [(I - A) Σ (I - A)ᵀ - S(θ)]_rc = 0  (r <= c),  [(I - A) μ - m(θ)]_r = 0,
//     of degree at most 2, as Ω is eliminated for mixed graphs; when A has a
//     directed cycle, the solutions with a singular I - A are removed by one
//     more unknown t and the equation t det(I - A) - 1 = 0;
//   - with latent variables: the moments themselves,
//         [F B S Bᵀ Fᵀ](θ) - Σ = 0,  [F B m](θ) - μ = 0,  B = (I - A)^-1,
//     where B is a polynomial matrix (A acyclic; a model with a directed
//     cycle among the variables of a group with latent variables is not
//     counted).
// Then every unknown that enters one equation only, and there as a term of
// its own (c θ_k, c a constant), is eliminated with that equation: the free
// variances and covariances of the errors, the intercepts, and whatever that
// frees in turn. Its value is a polynomial in the unknowns that remain.
//
// Sign flips. Changing the sign of a latent variable F (D = diag(±1), -1 at
// F, in every group) maps A to D A D, S to D S D and m to D m, and leaves the
// moments unchanged, since F D = F. When every entry it changes is free and
// its parameter changes sign in every entry and constraint alike, the flip
// maps solutions to solutions: a CFA whose factors are scaled by their
// variances (std.lv) has 2^k solutions for one. signFlips() finds the group
// of such flips (a vector space over GF(2), each generator a set of latent
// variables that change sign together) and, for every parameter, the
// generators that change its sign. The fibre is counted modulo the flips: r
// pivots θ_{p_j} whose characters form a basis become u_j, every other
// parameter that a flip changes becomes (Π_{j ∈ J_k} u_j) w_k, and since the
// equations are invariant every monomial then holds even powers of the u_j,
// which become v_j = u_j² (with t_j v_j = 1, so that v_j != 0). The
// solutions of this system are the orbits of the fibre's solutions whose
// pivots are not zero; a check that no solution has a zero pivot (the ideal
// with θ_p = 0 added is the unit ideal) makes them all of them, and every
// orbit then has 2^r solutions. A parameter that a flip changes is counted
// through its square: it has twice as many distinct values as its square has
// nonzero ones, and one more when zero is among them.
//
// Ordinal variables. The moments of an ordinal y are those of its latent
// response y* standardized: the thresholds δ_y (τ_yt - μ*_y) and the
// correlations δ_y δ_z Σ*_yz, with δ_y = V_y^(-1/2), V_y = Σ*_yy. In the
// delta parameterization δ_y is a parameter (fixed at 1, or free) and V_y =
// 1/δ_y² fixes the residual variance r_y of y*, which is one more unknown
// with the equation δ_y² V_y(θ, r) = 1, linear in r: no square root at all.
// In the theta parameterization δ_y is a function of the parameters with a
// square root. The equations take it as the unknown e_y = δ_y(θ) / δ_y(θ₀),
// whose square is rational: e_y² V_y(θ) = V_y(θ₀). The moments at θ₀ are
// then e_y = 1 times Σ*(θ₀) and τ(θ₀) - μ*(θ₀), all rational, and every
// equation is a polynomial in (θ, e): e_y e_z Σ*_yz(θ) = Σ*_yz(θ₀),
// e_y (τ_yt - μ*_y)(θ) = (τ_yt - μ*_y)(θ₀).
//
// Which of the equations' solutions are the model's. A solution (θ, e)
// carries one e for its θ: e_y enters its thresholds' equations linearly,
// with a nonzero right side at a generic point, so that (θ, -e_y) is no
// solution. What the equations do admit is the flip of a latent response:
// y* -> -y* changes the sign of the paths into y, of its covariances, of
// its thresholds, and of e_y (or of δ_y). When every entry it changes is
// free and changes alike, it maps solutions to solutions (countingFlips()
// finds the group of such flips, with the latent variables' own), but the
// image has a negative scale, and the real model's scales are positive:
// the image is a sign branch of the auxiliary, no solution of the model.
// Let H be the flips of the responses, of rank rH; each of its nonzero
// elements changes the sign of some scale, so it acts freely and every
// orbit of H has 2^rH solutions, of which at most one has positive scales
// (no element of H fixes every scale's sign). The model's solutions are
// therefore counted as the orbits of H: the solutions of the equations over
// 2^rH, and for a parameter that only H changes, its values up to sign (the
// distinct values of its square). When H reaches every sign pattern of the
// scales (rH = the number of scales with an open sign: every e_y, every free
// δ_y), every real orbit holds exactly one solution with positive scales,
// so that the count is that of the real model. When a shared parameter ties
// a response across groups (equal thresholds or loadings), H flips it in
// every group at once; a solution whose scales differ in sign between the
// groups would then be the model's solution at moments with the signs of
// that response's correlations and thresholds changed in some groups. Over
// the complex numbers these are not told apart from the model's, just as
// complex solutions are not told from real ones: they are counted, as every
// inadmissible solution is, and velmora_estimate() reports each solution's
// admissibility. The fixtures of tools/count_truths.R compare these counts
// with the real solutions with positive scales that Singular finds.
//
// Two levels. A variable of both levels has one mean, μ_W + μ_B. When the
// within mean vanishes identically it is 0 and the between block matches the
// sum; otherwise the within mean is an unknown u of its own, with μ_W = u
// and μ_B = (μ_W + μ_B)(θ₀) - u, a function of the parameters at every
// solution, so that it adds none.
//
// Draws. See count.h for the counting stream; a count of a RAM model draws,
// at each counting point, the point of the general path (drawRamPoint over
// the counting prime: the base parameters, then the data constants) and
// then the coefficients of the linear forms, each getRandom(1, q - 1).
#ifndef VELMORA_COUNT_RAM_H
#define VELMORA_COUNT_RAM_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "count.h"
#include "ram.h"

namespace velmora {

/// A model that the counter does not take (a feedback loop among the
/// variables of a group with latent variables, a constraint that divides by
/// a parameter); what() says why, in a clause that follows "not counted: ".
class NotCountable : public std::runtime_error {
public:
    explicit NotCountable(const std::string& why) : std::runtime_error(why) {}
};

/// The moments of every group modulo q: sigma, p_g x p_g row-major over the
/// observed variables in the order of RamGroup::observed, and mu, p_g values
/// (empty for a group without means). With ordinal variables, sigma holds
/// s_y s_z Σ*_yz for the scales s of the latent responses (1 for a
/// continuous variable), its ordinal diagonal c_y the value of s_y² V_y, and
/// thresholds, per group and observed variable, s_y (τ_yt - μ*_y) for every
/// threshold of an ordinal y (empty for a continuous one); mu of an ordinal
/// variable is unused. The scales are the scale factors δ_y in data and in
/// the delta parameterization (c_y = 1); at a counting point of the theta
/// parameterization they are the ratios e_y = δ_y / δ_y(θ₀), 1 at the point,
/// so that c_y = V_y(θ₀) and no square root is taken (see the top of this file).
struct CountMoments {
    std::vector<std::vector<uint64_t>> sigma;
    std::vector<std::vector<uint64_t>> mu;
    std::vector<std::vector<std::vector<uint64_t>>> thresholds = {};
};

/// The moments at a point modulo the prime q < 2^32 (theta and data as
/// drawRamPoint gives them). Throws SingularPoint when some I - A_g is
/// singular there, or when the residual variances of the latent responses
/// (delta parameterization) cannot be solved at it.
CountMoments ramMomentsAt(const RamModel& model, const RamPoint& point, uint64_t q);

/// One generator of the sign flips: the latent variables (group, variable,
/// 0-based) whose signs change together.
struct SignFlip {
    std::vector<std::pair<uint64_t, uint64_t>> variables;
};

/// The group of the sign flips that map solutions to solutions, and for
/// every free parameter the generators that change its sign (character[k][j]
/// is true when generator j does).
struct FlipGroup {
    std::vector<SignFlip> generators;
    std::vector<std::vector<bool>> character;
    /// Per generator, whether it flips a latent response of an ordinal
    /// variable (countingFlips): such a flip maps the model's solutions,
    /// whose scale factors are positive, to solutions of the equations with
    /// negative ones, which are no solutions of the model. Empty: none does.
    std::vector<bool> response = {};
    /// Whether a flip changes the sign of parameter k.
    bool flipped(uint64_t k) const;
};

/// The sign flips of a model (which must pass checkRamModel): the latent
/// variables whose flips change no fixed value and no data constant, change
/// every parameter alike in all of its entries, and leave every constraint
/// as it is (a linear one has all its parameters changed alike and, with a
/// constant term, none; a nonlinear one none). The generators are the
/// reduced echelon basis of those flips over the latent variables in group
/// and variable order, less the flips that change no parameter.
FlipGroup signFlips(const RamModel& model);

/// The flips that map solutions of the fibre's equations to solutions of a
/// model with ordinal variables: those of signFlips, and the flips of the
/// latent responses, each changing the sign of the response, of its
/// thresholds and of its scale (a scale factor of the delta
/// parameterization, the auxiliary scale e_y of the theta one, whose
/// character is at count + y, y the ordinal variables in group and
/// observed order). The generators whose flips change no latent response
/// come first; every later one flips a response (FlipGroup::response).
FlipGroup countingFlips(const RamModel& model);

/// The fibre's equations modulo q < 2^16 (see the top of this file).
///
/// For a solver: with quotient null, the unknowns are the free parameters
/// that are neither pivots of the linear constraints nor eliminated (in
/// parameter order; unknownParameter names them), then one t per group with
/// a directed cycle; values[k] gives every free parameter (and after them
/// every defined parameter that is a polynomial) as a polynomial in them, so
/// each solution of the equations is a parameter vector (squared[k] is
/// false). With a flip group, the unknowns are v_1..v_r, then
/// the other unknowns, then t_1..t_r and the t's of the cycles; values[k] is
/// θ_k when no flip changes it and θ_k² otherwise (squared[k]), and each
/// solution stands for an orbit of 2^r parameter vectors.
struct CountSystem {
    uint32_t q = 0;
    uint64_t vars = 0;
    std::vector<Polynomial> equations;
    /// Per free parameter, then per defined parameter: its value (or its
    /// square) as a polynomial in the unknowns.
    std::vector<Polynomial> values;
    std::vector<bool> squared;
    /// Per defined parameter: whether it is a polynomial in the parameters
    /// whose terms the flips change alike (otherwise its value is left
    /// empty), and the generators that change its sign.
    std::vector<bool> definedCounted;
    std::vector<std::vector<bool>> definedCharacter;
    /// The unknowns that are coordinates of the solutions (no saturation
    /// variable t), which the linear forms that separate solutions combine.
    std::vector<uint64_t> coordinates;
    /// The free parameter of each unknown (UINT64_MAX for a v, a w's own
    /// parameter for a w, UINT64_MAX for a t and for an auxiliary unknown).
    std::vector<uint64_t> unknownParameter;
    /// The index of each unknown among those that flips act on: its
    /// parameter, or count + y for the auxiliary scale of the ordinal
    /// variable y (theta parameterization); UINT64_MAX for the others.
    std::vector<uint64_t> unknownFlipped;
    /// r: each solution of the system stands for 2^r solutions of the fibre.
    uint64_t flips = 0;
    /// The parameters that are the pivots u_j of the flips.
    std::vector<uint64_t> pivots;
    bool cyclic = false;
};

/// The equations of the fibre at the moments, with data the values of the
/// model's data constants (entries of kind kData, in entry order). With
/// flips, the system modulo those flips, its pivots the first unknowns (in
/// parameter order) whose characters are independent, or `pivots` when
/// given. Throws NotCountable for a model outside the counter's reach and
/// std::invalid_argument for linear constraints that contradict one another.
CountSystem ramFibreSystem(const RamModel& model, const CountMoments& moments, const std::vector<uint64_t>& data,
                           uint32_t q, const FlipGroup* flips, RunControl* control = nullptr);

/// The count of a system at one point: for every parameter k with
/// wanted[k], the distinct values of values[k] over the solutions (its
/// square's, when squared[k]) and whether zero is one of them. When finite
/// is true, by the multiplication matrices of the quotient ring (and the
/// number of solutions by the kCountForms linear forms whose coefficients
/// forms holds, form after form, one per coordinate); otherwise, or when the
/// solutions turn out not finitely many, by the eliminant of each.
struct SystemCount {
    bool finite = false;
    uint64_t degree = 0;
    uint64_t solutions = 0;
    std::vector<std::optional<uint64_t>> roots;
    std::vector<bool> zero;
    bool operator==(const SystemCount& o) const {
        return finite == o.finite && degree == o.degree && solutions == o.solutions && roots == o.roots &&
               zero == o.zero;
    }
};
///
/// A fibre that is not finite (a model that is not identified) is counted
/// first on a slice when `slices` holds affine forms (each the coefficients
/// of the coordinates, in order, and the constant last; a form may hold more
/// coefficients than the system has coordinates, the rest unused): the
/// solutions of the equations with every form set to 0. The generic fibre is
/// equidimensional, of the dimension d of its free directions (every
/// component of a fibre of a dominant map has at least that dimension, and a
/// component of more would lie in the closed set where the fibre is larger
/// than generic, whose fibres over a generic point are smaller); an
/// identified parameter is constant on each component (each meets the open
/// set where the fibre is smooth and the parameter locally constant along
/// it); and d generic affine forms meet every component of dimension d in
/// finitely many points, none at infinity. So the distinct values of an
/// identified parameter on the slice are those on the fibre, and one
/// zero-dimensional quotient ring counts them all, where the eliminant of
/// each would need a basis of its own. Only a system of one block is
/// sliced (the fibre of independent blocks is their product, of the product
/// of their degrees); a slice that is empty (a system that leaves out an
/// unknown no equation holds), not zero-dimensional (a component of more
/// dimensions, or an unlucky slice) or too large for memory falls back to
/// the eliminants.
SystemCount countSystem(const CountSystem& system, const std::vector<bool>& wanted, bool finite,
                        const std::vector<uint64_t>& forms, RunControl* control, std::optional<uint64_t> memoryLimit,
                        const std::vector<std::vector<uint64_t>>& slices = {});

/// Sizes beyond which the counter does not try: the unknowns of the fibre's
/// system (the directed edges of a mixed graph), for models without a
/// directed cycle, with one, and with latent variables.
struct CountLimits {
    uint64_t acyclic = kDefaultCountEdgeLimit;
    uint64_t cyclic = kDefaultCyclicCountLimit;
    uint64_t latent = kDefaultLatentCountLimit;
};

/// The count of a RAM model.
struct RamCountResult {
    /// Per free parameter: the distinct values over the fibre (0 when not
    /// identified), and up to the sign flips (the distinct values of its
    /// square, for a parameter that a flip changes); absent when not counted.
    std::vector<std::optional<uint64_t>> values;
    std::vector<std::optional<uint64_t>> valuesModulo;
    /// The same per defined parameter (absent for one that is no polynomial
    /// in the parameters, or not identified), and the generators of the flips
    /// that change its sign.
    std::vector<std::optional<uint64_t>> definedValues;
    std::vector<std::optional<uint64_t>> definedValuesModulo;
    std::vector<std::vector<bool>> definedCharacter;
    std::optional<uint64_t> solutions;         // of the fibre, when finite
    std::optional<uint64_t> solutionsModulo;   // orbits under the sign flips
    bool infinite = false;
    bool determined = false;
    CountStop stop = CountStop::kNone;
    std::string reason;             // for kNotCountable
    FlipGroup flips;
    bool flipsChecked = false;      // the counts modulo the flips hold (no zero pivot)
    uint64_t unknowns = 0;          // of the fibre's system, flips not divided out
    bool unknownsEstimated = false; // refused before the equations: unknowns counts the parameters of the
                                    // paths and of the covariances of latent variables
    uint64_t limit = 0;             // the limit that applied
    std::string shape;              // "acyclic", "cyclic" or "latent"
    uint32_t countingPrimes[2] = {0, 0};
};

/// The whole count of a model whose generic verdicts are known (identified,
/// per free parameter, as ramIdentify gave them for this seed and prime, and
/// definedIdentified per defined parameter, or none): the generic test is
/// not run again. Counts at two points of the counting
/// stream (count.h), which must agree: a plain mixed graph through its
/// equations in the λ's, every other model through ramFibreSystem. Refuses
/// a model beyond the limits (CountStop::kEdgeLimit, nothing drawn).
///
/// freeDirections, when the generic test gave it for a model that is not
/// identified, is the dimension of the fibre: each counting point then draws
/// that many affine forms after its linear forms (each the coefficients of the
/// plain system's coordinates and a constant, getRandomSmallerPrime() each),
/// and the identified parameters are counted on the slice (countSystem). 0
/// counts them by their eliminants.
RamCountResult countRamValues(const RamModel& model, const std::vector<bool>& identified, uint64_t seed,
                              int64_t prime, const RunSettings& settings, const CountLimits& limits,
                              const std::vector<bool>& definedIdentified = {}, uint64_t freeDirections = 0);

}  // namespace velmora

#endif  // VELMORA_COUNT_RAM_H
