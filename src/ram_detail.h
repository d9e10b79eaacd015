// The pieces of the general path that ram.cpp and ram_ordinal.cpp share:
// the parsed programs of a model, the values of its entries at a point, the
// tables of one group and the numerator of the bound on the probability of
// a wrong answer (derived in ram.cpp).
#ifndef VELMORA_RAM_DETAIL_H
#define VELMORA_RAM_DETAIL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "expression.h"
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

/// The ordinal part of checkRamModel (ram_ordinal.cpp): thresholds of the
/// right length, means in every group with ordinal variables, thresholds
/// and scale factors only of ordinal variables and within their counts,
/// scale factors only in the delta parameterization, and no residual
/// variance of an ordinal variable there (it follows from the scale factor).
void checkOrdinalModel(const RamModel& model);

}  // namespace ram_detail
}  // namespace velmora

#endif  // VELMORA_RAM_DETAIL_H
