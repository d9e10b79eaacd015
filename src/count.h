// The number of values of every parameter of a mixed graph: over the complex
// solutions of Σ(θ) = Σ(θ₀) at a random point θ₀, how many distinct values
// does each λ and each ω take, and how many solutions are there in all?
//
// Eliminating Ω. For fixed Λ the map Ω -> Σ is invertible,
// Ω = (I - Λ)ᵀ Σ (I - Λ), so the solutions are the Λ that make this matrix
// zero wherever Ω has no parameter: one equation
//
//     f_kl(Λ) = [(I - Λ)ᵀ Σ (I - Λ)]_kl = 0
//
// of degree at most 2 per pair k != l without a bidirected edge, in the λ's
// alone. For a graph with a directed cycle, det(I - Λ) is not constant and
// the solutions with a singular I - Λ are removed by saturation: a further
// variable t and the equation t det(I - Λ) - 1 = 0. Every ω is then the
// polynomial [(I - Λ)ᵀ Σ (I - Λ)]_kl of the λ's.
//
// Counting. When the solution set (the fibre) is finite, the quotient ring
// A = F[λ, t] / I is a vector space of finite dimension D, with the standard
// monomials of a Gröbner basis as its basis. Multiplication by a polynomial
// f is a D x D matrix M_f whose eigenvalues are the values of f at the
// solutions (Stickelberger), so the number of distinct values of f is the
// number of distinct roots of the minimal polynomial of M_f: the degree of
// its squarefree part. The number of solutions is that of a random linear
// form of the λ's, which separates the solutions unless its coefficients are
// unlucky. When the fibre is not finite (some parameter is not identified),
// an identified parameter still takes finitely many values on it: the roots
// of the generator of the elimination ideal I ∩ F[parameter], whose distinct
// roots are counted instead. The Gröbner basis comes from MathicGB; the normal forms, the
// matrices and their minimal polynomials from FLINT.
//
// count.cpp bounds the probability of a wrong count. count_ram.h extends
// the counter to every model in RAM form.
//
// The counting stream. A count draws nothing from the run's generator: the
// generic test has already decided, and its verdicts are given to the count
// (countRamValues) or decided first by the same draws as genericIdentify
// (countValues). The counting points come from a stream of their own, fixed
// by the run's seed and prime: a RandomTool seeded with countingSeed(seed),
// the third output of an MT19937-64 seeded with the run's seed (the first
// two seed the run's generator and its prime search), and holding the run's
// prime. It draws, in this order,
//   1. the prime of each of the two counting points: getRandom(2^15,
//      2^16 - 1) until a candidate is prime;
//   2. the seed of each point: getRandom(0, 2^62 - 1).
// Each point then draws from a RandomTool of its own seed and its counting
// prime: for a mixed graph every λ in the order of graph.directed, every ω
// in the order of graph.bidirected, every error variance by node, then the m
// coefficients of each of the kCountForms linear forms, form after form; for
// a model in RAM form, see count_ram.h. Every value is getRandom(1, q - 1).
#ifndef VELMORA_COUNT_H
#define VELMORA_COUNT_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "control.h"
#include "field.h"
#include "generic.h"

namespace velmora {

/// Default of the largest number of directed edges whose values are counted
/// in a graph without a directed cycle (bench/count_bench.cpp measures why:
/// the median count of the hardest random graphs of 40 edges takes 80 ms, the
/// slowest 4 s; the R default of options(velmora.count_limit) is the same).
constexpr uint64_t kDefaultCountEdgeLimit = 40;
/// The same for a model with a directed cycle, whose equations carry the
/// saturation by det(I - Λ) (median 0.5 s, slowest 4.6 s at 25 edges; from 30
/// edges counts run out of 10 s or 8 GiB).
constexpr uint64_t kDefaultCyclicCountLimit = 25;
/// The largest number of unknowns of the fibre's system of a model with
/// latent variables (after the elimination of the variances, covariances and
/// intercepts that enter linearly): CFAs and chains of 14 factors, 133
/// unknowns, take at most 0.2 s.
constexpr uint64_t kDefaultLatentCountLimit = 150;

/// The counting primes are drawn in [2^15, 2^16): MathicGB reduces its
/// matrices with 16-bit scalars and accepts no larger modulus.
constexpr uint32_t kCountPrimeLow = uint32_t(1) << 15;
constexpr uint32_t kCountPrimeHigh = uint32_t(1) << 16;

/// Random linear forms per counting point; the number of solutions is the
/// largest number of distinct values among them.
constexpr uint64_t kCountForms = 3;

/// I - Λ is singular at a counting point (an unlucky draw).
class SingularPoint : public std::runtime_error {
public:
    SingularPoint() : std::runtime_error("I - Lambda is singular at a counting point of this run (an unlucky draw)") {}
};

/// Why a count is missing or partial.
enum class CountStop {
    kNone,                // every parameter counted
    kEdgeLimit,           // more directed edges than the limit: nothing counted
    kSpuriousComponent,   // a parameter that the generic test identifies takes infinitely many values on the
                          // fibre (a curve of solutions away from the drawn point): not counted
    kDisagreement,        // the two points gave different counts (an unlucky draw)
    kSingularPoint,       // I - Λ singular at a counting point (an unlucky draw)
    kNotCountable,        // a model outside the counter's reach (count_ram.h says which)
};

/// Number of values of one parameter, in the order of the generic test.
struct CountedParameter {
    ParameterType type = ParameterType::kDirected;
    uint64_t from = 0;
    uint64_t to = 0;
    bool identified = false;  // by the generic test
    /// Distinct values over the fibre; 0 when not identified; absent when
    /// not determined.
    std::optional<uint64_t> values;
};

struct CountResult {
    std::vector<CountedParameter> parameters;
    /// Number of solutions: absent when not determined (or infinite).
    std::optional<uint64_t> solutions;
    bool infinite = false;        // the fibre is not finite
    bool determined = false;      // every parameter has its count
    CountStop stop = CountStop::kNone;
    uint64_t edgeLimit = 0;       // the limit in force
    uint64_t freeDirections = 0;  // of the generic test
    uint64_t degree = 0;          // dimension D of the quotient ring (solutions with multiplicity)
    uint64_t seed = 0;
    int64_t prime = 0;
    /// The primes of the two counting points; 0 when no count was attempted.
    uint32_t countingPrimes[2] = {0, 0};
};

/// What the count at one point gives.
struct FibreCount {
    bool finite = false;
    uint64_t degree = 0;               // D
    uint64_t solutions = 0;            // distinct solutions
    std::vector<uint64_t> values;      // per parameter in the generic order
};

/// A polynomial modulo a prime as its terms: coefficient and exponent vector.
struct Polynomial {
    std::vector<std::pair<uint64_t, std::vector<unsigned long>>> terms;
};

/// The equations of the fibre at a point modulo q: variables λ_e (e in the
/// order of graph.directed) and, when the graph has a directed cycle, t
/// last; one equation per missing pair k < l (row by row, those that are not
/// identically zero) and then t det(I - Λ) - 1. sigma is Σ at the point,
/// row-major.
struct FibreEquations {
    uint64_t vars = 0;
    bool cyclic = false;
    std::vector<Polynomial> equations;
    std::vector<uint64_t> sigma;
};

/// Throws SingularPoint when I - Λ is singular at the point. With a control,
/// steps it and refuses (InsufficientMemory) a Σ that does not fit in the
/// memory left.
FibreEquations fibreEquations(const MixedGraph& graph, const GenericPoint& point, uint32_t q,
                              RunControl* control = nullptr);

/// The seed of the counting stream of a run: the third output of an
/// MT19937-64 seeded with the run's seed.
uint64_t countingSeed(uint64_t seed);

/// The two counting points of a run: their primes and the seeds of their
/// own generators, drawn from the counting stream (see above).
struct CountingStream {
    uint32_t primes[2] = {0, 0};
    uint64_t seeds[2] = {0, 0};
};
CountingStream drawCountingStream(uint64_t seed, int64_t prime);

/// Draws a counting prime: getRandom(2^15, 2^16 - 1) until a candidate is
/// prime (a deterministic Miller-Rabin test for 32-bit numbers).
uint32_t drawCountingPrime(RandomTool& tool);

/// True when the 32-bit number is prime (Miller-Rabin with bases 2, 7, 61,
/// exact below 2^32).
bool isPrime32(uint32_t n);

/// The count at one point over the prime q < 2^16. point holds residues
/// modulo q (λ, ω, variances as drawPoint orders them) and forms the
/// coefficients of kCountForms linear forms of the m λ's, form after form,
/// that count the solutions. Steps the
/// control (stage kCounting) and refuses, with InsufficientMemory, a fibre
/// whose multiplication matrices would exceed memoryLimit (MemAvailable
/// when absent). Throws SingularPoint when I - Λ is singular at the point.
FibreCount countAtPoint(const MixedGraph& graph, const GenericPoint& point, uint32_t q,
                        const std::vector<uint64_t>& forms, RunControl* control,
                        std::optional<uint64_t> memoryLimit);

/// The count at one point over the prime q < 2^16 for a fibre that need not
/// be finite: for every parameter k (generic order) with wanted[k], the
/// number of distinct roots of the generator of the elimination ideal of
/// the parameter (a Gröbner basis for an elimination order each); nothing
/// when that ideal is zero. Throws SingularPoint as countAtPoint does.
std::vector<std::optional<uint64_t>> countByElimination(const MixedGraph& graph, const GenericPoint& point,
                                                        uint32_t q, const std::vector<bool>& wanted,
                                                        RunControl* control);

/// The whole count: the generic test (same seed, prime and draws as
/// genericIdentify), then, when the graph has at most edgeLimit directed
/// edges (cyclicLimit for a graph with a directed cycle), two independent
/// counting points of the counting stream, each over its own prime, whose
/// counts must agree: by the multiplication matrices when every parameter
/// is identified (the fibre is finite), else by elimination for each
/// identified parameter.
CountResult countValues(const MixedGraph& graph, std::optional<uint64_t> seed, std::optional<int64_t> prime,
                        PrimalityTest isPrime, const RunSettings& settings, uint64_t edgeLimit,
                        std::optional<uint64_t> cyclicLimit = std::nullopt);

/// The count of a graph whose generic verdicts are known (identified, in
/// the order of GenericResult::parameters): the counting stream only.
/// result.parameters carries the verdicts; edgeLimit and cyclicLimit as
/// above.
CountResult countGraphValues(const MixedGraph& graph, const std::vector<bool>& identified, uint64_t seed,
                             int64_t prime, const RunSettings& settings, uint64_t edgeLimit, uint64_t cyclicLimit);

/// True when the directed edges close a cycle.
bool hasDirectedCycle(const MixedGraph& graph);

/// The n variables ordered along the paths (from, to), parents first, by
/// Kahn's algorithm taking the smallest ready variable first at the start;
/// nothing when the paths close a cycle.
std::optional<std::vector<uint64_t>> topologicalOrder(uint64_t n,
                                                      const std::vector<std::pair<uint64_t, uint64_t>>& paths);

}  // namespace velmora

#endif  // VELMORA_COUNT_H
