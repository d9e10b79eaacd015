// The generic test for every linear structural equation model in RAM form:
// latent variables, fixed values, parameters shared within and across
// groups, mean structures, several groups, linear equality constraints,
// parameters defined explicitly by nonlinear ones, and defined functions of
// the parameters.
//
// The model. Group g has n_g variables (observed and latent); A_g holds the
// paths (A_g[r][c] is the coefficient of variable c in the equation of
// variable r, the edge c -> r), S_g the variances and covariances, m_g the
// intercepts, and F_g selects the observed variables in the order of the
// moments. With B_g = (I - A_g)^-1,
//
//     Σ_g = F_g B_g S_g B_gᵀ F_gᵀ,    μ_g = F_g B_g m_g.
//
// Every nonzero entry is a free parameter (several entries may share one,
// within or across groups), a fixed value (an exact rational, written as a
// decimal) or a constant fixed by the data at a value the model does not
// state (drawn at random). The unknowns are the q free parameters θ; the
// data are the moments of every group (vech Σ_g, and μ_g when the group has
// means). Equality constraints h(θ) = 0 restrict θ: linear ones, and
// nonlinear ones that define one parameter explicitly from the others.
//
// The criterion. At a generic point θ of the constraint set, parameter k is
// locally identified exactly when its unit vector lies in the row space of
// the stacked Jacobian [∂(moments)/∂θ; ∂h/∂θ]; a defined parameter f(θ)
// when its gradient does. The null space of the stacked Jacobian holds the
// free directions: its basis in reduced row echelon form (parameters in
// index order) says which parameters move together.
//
// Two paths, one answer. A model that is a plain mixed graph (one group,
// every variable observed, no means, every entry its own free parameter,
// every error variance free, no constraints and no defined parameters) is
// decided by the fast path of generic.h, whose smaller system has one
// column per path instead of one per parameter; its draws are those of
// genericIdentify with the directed edges (A entries) and the bidirected
// edges (S entries off the diagonal) each in the order of their parameter
// indices and the variances by variable. Every other model takes the
// general path below. RamRoute::kGeneral forces the general path (for tests
// and benchmarks).
//
// Draw order of the general path, every draw one getRandomSmallerPrime()
// of the run's RandomTool:
//   1. the point: every base parameter, in index order. The pivots of the
//      linear constraints are not drawn: the constraints are put in reduced
//      row echelon form with the parameters in reverse index order, so that
//      each row has as its pivot the last parameter it can be solved for,
//      and each row is solved for its pivot once the base parameters are
//      drawn. Nor are the targets of the definitions, which are evaluated
//      next, in the order given. Every other parameter is a base parameter;
//   2. the data constants: one per entry of kind "data", in entry order;
//   3. the projections: ramCompressedRows(model) times, for every group in
//      order, p_g values for the observed variables in the order of
//      `observed`, then, when the group has means, p_g more. In a model with
//      ordinal variables (ram_ordinal.cpp), the second set of a group draws,
//      for each observed variable in the order of `observed`, one value
//      for a continuous variable and one per threshold for an ordinal one;
//      nothing else is drawn (the residual variances of the latent
//      responses in the delta parameterization are solved, not drawn).
//      In the between block of a two-level group (RamLevels), the variables
//      of both levels draw no second value: their mean is one moment with
//      the within block's, and they take the within block's value, drawn
//      earlier in the same combination.
//
// Two levels. A group of a two-level model is two blocks, each a group of
// the engine with its own RAM matrices: the within block, whose moments are
// the within-cluster covariance matrix Σ_W, and the between block, whose
// moments are the covariance matrix Σ_B of the cluster-level parts. The
// means are those of the observed variables: a variable of the within
// level only has the mean μ_W of the within block, one of the between level
// only the mean μ_B of the between block, and one of both levels the sum
// μ_W + μ_B (lavaan's implied moments of a two-level model), so that its
// mean is one moment, not two.
//
// Control: as the fast path, the test calls the check of its RunSettings on
// entering each stage (kGenericSetUp, kConstraints, kMoments, kCompression,
// kElimination, kNullSpace) and every RunSettings::checkInterval products
// inside them, and refuses a model whose estimated memory exceeds the limit
// before it allocates anything for it.
#ifndef VELMORA_RAM_H
#define VELMORA_RAM_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "field.h"
#include "generic.h"

namespace velmora {

/// One group: n variables 0..n-1, the observed ones (0-based, in the order of
/// the moments) and whether its means are data. thresholds, empty or one
/// count per observed variable, marks the ordinal ones: an observed variable
/// with k >= 1 thresholds is the discretised latent response of k + 1
/// categories (ram_ordinal.cpp gives its moments); 0 is continuous.
struct RamGroup {
    uint64_t n = 0;
    std::vector<uint64_t> observed;
    bool means = false;
    std::vector<uint64_t> thresholds = {};
};

/// kT is threshold col (0-based) of the ordinal variable row, kD the scale
/// factor of the ordinal variable row (the delta parameterization).
enum class RamMatrix { kA, kS, kM, kT, kD };

/// How the scale of the latent responses of ordinal variables is fixed, as
/// lavaan's `parameterization`: by their total variances (delta: the scale
/// factors are parameters, the residual variances follow from them), or by
/// their residual variances (theta: the scale factors follow from them).
enum class RamScaling { kDelta, kTheta };
enum class RamKind { kFree, kFixed, kData };

/// A nonzero entry of a RAM matrix, 0-based: for kA the edge col -> row
/// (A[row][col]), for kS the unordered pair {row, col}, for kM the variable
/// row (col unused). param is the free parameter of a kFree entry; value the
/// decimal of a kFixed one.
struct RamEntry {
    uint64_t group = 0;
    RamMatrix matrix = RamMatrix::kA;
    uint64_t row = 0;
    uint64_t col = 0;
    RamKind kind = RamKind::kFree;
    uint64_t param = 0;
    std::string value;
};

/// An equality constraint program = 0 (see expression.h for programs). A
/// linear one is affine in the parameters; a nonlinear one defines its target
/// (0-based) explicitly: it is affine in the target with a coefficient that
/// does not vanish, the target appears in no linear constraint and in no
/// earlier definition, and every other parameter it uses is a base
/// parameter, a pivot or the target of an earlier definition.
struct RamConstraint {
    std::vector<std::string> program;
    bool linear = true;
    std::optional<uint64_t> target;
};

/// The two blocks of one group of a two-level model (0-based groups of the
/// model, within before between) and the variables observed at both levels,
/// each as the pair of its positions in the within block's and the between
/// block's `observed`. Both blocks have means.
struct RamLevels {
    uint64_t within = 0;
    uint64_t between = 0;
    std::vector<std::pair<uint64_t, uint64_t>> shared;
};

struct RamModel {
    std::vector<RamLevels> levels;  // empty in a model of one level
    std::vector<RamGroup> groups;
    std::vector<RamEntry> entries;
    uint64_t parameterCount = 0;
    std::vector<RamConstraint> constraints;
    std::vector<std::vector<std::string>> defined;  // programs of the defined parameters
    /// For ordinal variables: the parameterization, and whether their scale
    /// is that of the latent responses given the exogenous covariates (the
    /// data entries), as lavaan's conditional.x fixes it.
    RamScaling scaling = RamScaling::kDelta;
    bool conditional = false;
};

enum class RamRoute { kAuto, kGeneral };

struct RamResult {
    std::vector<bool> identified;         // per free parameter
    std::vector<bool> definedIdentified;  // per defined parameter
    uint64_t rank = 0;                    // of the stacked Jacobian [moments; constraints]
    uint64_t parameterCount = 0;          // q
    uint64_t freeDirections = 0;          // q - rank
    bool modelIdentified = false;         // every free parameter identified
    uint64_t moments = 0;                 // Σ_g p_g (p_g + 1) / 2 (+ p_g with means)
    uint64_t constraintRank = 0;          // rank of the constraint rows alone
    /// The basis of the null space in reduced echelon form (parameters in
    /// index order), each vector as the ascending 0-based parameters where it
    /// is nonzero; in the order of their leading parameters.
    std::vector<std::vector<uint64_t>> directions;
    bool mixedGraphPath = false;          // decided by the fast path of generic.h
    /// The bound on the probability of a wrong answer that the path's own
    /// derivation gives (generic.cpp for the fast path, ram.cpp for the
    /// general one).
    double errorBound = 0;
    uint64_t seed = 0;
    int64_t prime = 0;
};

/// The values of a point: theta, the q parameters; data, one constant per
/// entry of kind kData, in entry order.
struct RamPoint {
    std::vector<uint64_t> theta;
    std::vector<uint64_t> data;
};

/// Checks the model; throws std::invalid_argument with a message that names
/// the group, the row of the entries (1-based), the constraint or the
/// defined parameter.
void checkRamModel(const RamModel& model);

/// The part of checkRamModel that checks the levels: blocks in range, the
/// within block before the between one, every block in one pair at most,
/// both with means, and every shared position in range and once.
void checkRamLevels(const RamModel& model);

/// The model as a plain mixed graph when it is one (see above), with
/// parameterOf[t] the free parameter of the graph's t-th parameter in the
/// order of GenericResult::parameters; nothing otherwise. The model must
/// pass checkRamModel.
std::optional<MixedGraph> plainMixedGraph(const RamModel& model, std::vector<uint64_t>* parameterOf);

/// Number of moments: Σ_g p_g (p_g + 1) / 2, plus p_g for a group with means,
/// less one for each variable of both levels of a two-level group (its two
/// means are one moment). With ordinal variables, those of lavaan's
/// estimators of ordinal data: the variances of the ordinal variables are
/// none, each threshold is one, and the continuous variables have their
/// means.
uint64_t momentCount(const RamModel& model);

/// Whether some group has an ordinal variable.
bool hasOrdinal(const RamModel& model);

/// The ordinal variables of all groups, each with an auxiliary unknown of
/// the general path (ram_ordinal.cpp).
uint64_t ordinalCount(const RamModel& model);

/// Number of random combinations of the moment rows that the general path
/// forms: 0 without free parameters, otherwise min(q, moments) + 2; with o
/// ordinal variables, min(q + o, moments + o) + 2 (ram_ordinal.cpp).
uint64_t ramCompressedRows(const RamModel& model);

/// Bytes that the general path holds at its peak: the stacked matrix and the
/// upper factor of its elimination, the constraint rows, the gradients of the
/// defined parameters and the tables of the entries. The inverse of the block
/// of a feedback loop is measured when its size is known.
uint64_t estimateRamMemory(const RamModel& model);

/// The point of a run of the general path at the prime of the tool: draws 1
/// and 2 of the draw order above. The model must pass checkRamModel. Throws
/// std::invalid_argument when the linear constraints contradict one another
/// or a constraint does not define its target explicitly, and
/// std::runtime_error (DivisionByZero or a target whose coefficient
/// vanishes) for an unlucky draw.
RamPoint drawRamPoint(const RamModel& model, RandomTool& tool, RunControl* control = nullptr);

/// The decision of the general path at a point: draws 3 of the draw order,
/// fills everything of the result but seed and prime. Throws
/// std::runtime_error when some I - A_g is singular or a program divides by
/// zero at the point.
RamResult decideRamAt(const RamModel& model, const RamPoint& point, RandomTool& tool, RunControl* control = nullptr);

/// decideRamAt for a model with ordinal variables (ram_ordinal.cpp); also
/// throws std::runtime_error when the residual variances of the latent
/// responses cannot be solved at the point (an unlucky draw).
RamResult decideOrdinalAt(const RamModel& model, const RamPoint& point, RandomTool& tool,
                          RunControl* control = nullptr);

/// The whole test: measures the model's memory against the limit of the
/// settings (before anything is allocated), checks the model, fixes the seed
/// (given, or generateSeed()), creates the run's RandomTool (the prime given,
/// or searched with isPrime), checks that the prime lies in [2^58, 2^59),
/// and decides by the fast path or the general one. Throws
/// InsufficientMemory, std::invalid_argument (the model, the prime),
/// std::runtime_error (an unlucky draw: another seed decides), and whatever
/// the check of the settings throws.
RamResult ramIdentify(const RamModel& model, std::optional<uint64_t> seed, std::optional<int64_t> prime,
                      PrimalityTest isPrime, const RunSettings& settings = RunSettings(),
                      RamRoute route = RamRoute::kAuto);

}  // namespace velmora

#endif  // VELMORA_RAM_H
