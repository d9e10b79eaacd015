// The pieces of the general path that ram.cpp and ram_ordinal.cpp share:
// the parsed programs of a model, the values of its entries at a point, the
// tables of one group, the constraint rows, the solver of a group, the terms
// of a compressed row, the reading of the null space and the numerator of
// the bound on the probability of a wrong answer (derived in ram.cpp).
#ifndef VELMORA_RAM_DETAIL_H
#define VELMORA_RAM_DETAIL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "expression.h"
#include "field.h"
#include "linear.h"
#include "ram.h"

namespace velmora {
namespace ram_detail {

constexpr uint64_t kExtraRows = 2;
constexpr uint64_t kNone = UINT64_MAX;

/// A 0-based index as the caller writes it (1-based), or NA.
std::string label(uint64_t k);
std::string parameterName(uint64_t k);
[[noreturn]] void invalid(const std::string& message);

/// The programs of the model, parsed, in the order of model.constraints and
/// model.defined; prepared for p when p is not 0.
struct Programs {
    std::vector<Program> constraints;
    std::vector<Program> defined;
};
Programs parsePrograms(const RamModel& model, uint64_t p);

/// (q + d + 1)(rank + 1)(3Nδ + 2 + δ δ' + extra δ): ram.cpp derives the
/// bound with extra = 0, ram_ordinal.cpp says what an ordinal model adds.
long double errorBoundNumerator(const RamModel& model, const Programs& programs, uint64_t rank, uint64_t extra = 0);

/// The value of an entry at the point; dataIndex counts the data entries
/// read so far (entries are read in order).
uint64_t entryValue(const RamEntry& e, const RamPoint& point, uint64_t& dataIndex, uint64_t p);

/// The matrices of one group at the point: the paths as the edges (c, r) of
/// CycleSolver with their values, the symmetric entries and the intercepts,
/// each with its free parameter (kNone when fixed or data).
struct GroupTables {
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    std::vector<uint64_t> lambda;
    std::vector<uint64_t> edgeParam;
    struct Symmetric {
        uint64_t row, col, value, param;
    };
    std::vector<Symmetric> symmetric;
    struct Intercept {
        uint64_t row, value, param;
    };
    std::vector<Intercept> intercepts;
};

/// a b mod p through the run's precomputed modulus.
inline uint64_t mulFast(const FastModulus& mod, uint64_t a, uint64_t b) {
    return static_cast<uint64_t>(mod.multiply(static_cast<int64_t>(a), static_cast<int64_t>(b)));
}

/// The rows of the constraints over the q parameters at the point, row i at
/// i q: the coefficients of a linear constraint, the gradient of another.
std::vector<uint64_t> constraintRows(const RamModel& model, const Programs& programs, const RamPoint& point,
                                     RunControl* control);

/// Files an entry of A, S or M (any other matrix as M) in its group's table.
void addEntry(GroupTables& t, const RamEntry& e, uint64_t value, uint64_t param);

/// The solver of I - A of group g at the point; for a group with means also
/// μf = B m in mean (resized to n).
CycleSolver groupSolver(const RamModel& model, uint64_t g, const GroupTables& t, uint64_t p, RunControl* control,
                        std::vector<uint64_t>& mean);

/// For the draws x on the variables of one group (n of them): u = Bᵀ x,
/// s = S u and w = B s, each an array of n residues (none overlapping x).
void covarianceVectors(const CycleSolver& solver, const GroupTables& t, uint64_t n, const uint64_t* x, uint64_t* u,
                       uint64_t* s, uint64_t* w, uint64_t p, const FastModulus& mod);

/// Adds a group's terms to a compressed row over the unknowns: 2 u_r w_c
/// (plus v_r μ_c with means) per free path c -> r, u_r u_c (twice off the
/// diagonal) per free symmetric entry and, with means, v_r per free
/// intercept; v = Bᵀ b for the mean draws b.
void addRowTerms(const GroupTables& t, bool means, const uint64_t* u, const uint64_t* w, const uint64_t* v,
                 const std::vector<uint64_t>& mean, std::vector<uint64_t>& row, uint64_t p, const FastModulus& mod);

/// Where the stacked rows keep an unknown: the aux auxiliary unknowns
/// (q, q + 1, ...) first, then the q parameters in reverse order, so that
/// the null space's vectors read in parameter order lead with their
/// earliest parameter.
struct Columns {
    uint64_t q = 0;
    uint64_t aux = 0;
    uint64_t operator()(uint64_t unknown) const { return unknown >= q ? unknown - q : aux + q - 1 - unknown; }
};

/// Writes the c constraint rows (over the parameters, from constraintRows)
/// into the stacked rows from row first on, and frees them.
void stackConstraintRows(std::vector<uint64_t>& constraintRows, uint64_t c, uint64_t q, const Columns& column,
                         uint64_t first, std::vector<uint64_t>& stacked);

/// The verdicts that the null space gives, from its vectors that move a
/// parameter (in the order of their free columns): the free directions, the
/// parameters and defined parameters that no direction moves.
void readNullSpace(const std::vector<const std::vector<uint64_t>*>& moving, const Columns& column,
                   const Programs& programs, const RamPoint& point, uint64_t p, RunControl* control,
                   RamResult& result);

/// The ordinal part of checkRamModel (ram_ordinal.cpp): thresholds of the
/// right length, means in every group with ordinal variables, thresholds
/// and scale factors only of ordinal variables and within their counts,
/// scale factors only in the delta parameterization, and no residual
/// variance of an ordinal variable there (it follows from the scale factor).
void checkOrdinalModel(const RamModel& model);

}  // namespace ram_detail
}  // namespace velmora

#endif  // VELMORA_RAM_DETAIL_H
