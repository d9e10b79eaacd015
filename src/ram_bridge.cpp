// The R interface of the generic test for RAM-form models: converts the
// model from the list that the model layer builds (the RAM view of its
// parameter table), refusing what cannot be read (columns of different
// lengths, unknown matrices or kinds, a count of parameters that is no
// whole number; the core checks the rest: ranges, repeated entries, the
// programs), runs
// ramIdentify under the run settings of R's options (interrupts,
// setTimeLimit, the memory limit) with the primality test through gmp, and
// returns the answer as a list.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge.h"
#include "control.h"
#include "ram.h"

namespace {

constexpr uint64_t kNone = UINT64_MAX;

// A 1-based R integer as a 0-based index; NA and values below 1 as kNone,
// which the core reports as NA.
uint64_t index(int value) { return value == NA_INTEGER || value < 1 ? kNone : static_cast<uint64_t>(value) - 1; }

SEXP element(const Rcpp::List& list, const char* name) {
    if (!list.containsElementNamed(name)) throw std::invalid_argument(std::string("spec lacks its element ") + name);
    return list[name];
}

std::vector<std::string> strings(SEXP x) {
    const Rcpp::CharacterVector v(x);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (R_xlen_t i = 0; i < v.size(); ++i) {
        const SEXP element = STRING_ELT(v, i);
        out.push_back(element == NA_STRING ? std::string("NA") : std::string(CHAR(element)));
    }
    return out;
}

velmora::RamModel readModel(SEXP spec) {
    const Rcpp::List list(spec);
    velmora::RamModel model;
    const Rcpp::List groups(element(list, "groups"));
    for (R_xlen_t g = 0; g < groups.size(); ++g) {
        const Rcpp::List group(groups[g]);
        velmora::RamGroup out;
        const Rcpp::IntegerVector n(element(group, "n"));
        out.n = n.size() == 1 && n[0] != NA_INTEGER && n[0] > 0 ? static_cast<uint64_t>(n[0]) : 0;
        const Rcpp::IntegerVector observed(element(group, "observed"));
        for (R_xlen_t i = 0; i < observed.size(); ++i) out.observed.push_back(index(observed[i]));
        const Rcpp::LogicalVector means(element(group, "means"));
        if (means.size() != 1 || means[0] == NA_LOGICAL) {
            throw std::invalid_argument("group " + std::to_string(g + 1) +
                                        " of spec should say TRUE or FALSE for means");
        }
        out.means = means[0] != 0;
        // Ordinal variables: one count of thresholds per observed variable.
        if (group.containsElementNamed("thresholds")) {
            const Rcpp::IntegerVector thresholds(group["thresholds"]);
            for (R_xlen_t i = 0; i < thresholds.size(); ++i) {
                if (thresholds[i] == NA_INTEGER || thresholds[i] < 0) {
                    throw std::invalid_argument("the thresholds of group " + std::to_string(g + 1) +
                                                " of spec should be counts, at least 0");
                }
                out.thresholds.push_back(static_cast<uint64_t>(thresholds[i]));
            }
        }
        model.groups.push_back(std::move(out));
    }
    const Rcpp::List entries(element(list, "entries"));
    const Rcpp::IntegerVector group(element(entries, "group")), row(element(entries, "row")),
        col(element(entries, "col")), param(element(entries, "param"));
    const std::vector<std::string> matrix = strings(element(entries, "matrix")), kind = strings(element(entries, "kind")),
                                   value = strings(element(entries, "value"));
    // The columns are read by row below: one of another length would be
    // read out of its bounds.
    const std::size_t rows = static_cast<std::size_t>(group.size());
    if (static_cast<std::size_t>(row.size()) != rows || static_cast<std::size_t>(col.size()) != rows ||
        static_cast<std::size_t>(param.size()) != rows || matrix.size() != rows || kind.size() != rows ||
        value.size() != rows) {
        throw std::invalid_argument("spec$entries should have columns of one length, one row per entry");
    }
    for (R_xlen_t r = 0; r < group.size(); ++r) {
        velmora::RamEntry e;
        e.group = index(group[r]);
        const std::string at = "row " + std::to_string(r + 1) + " of entries";
        if (matrix[r] == "A") {
            e.matrix = velmora::RamMatrix::kA;
        } else if (matrix[r] == "S") {
            e.matrix = velmora::RamMatrix::kS;
        } else if (matrix[r] == "M") {
            e.matrix = velmora::RamMatrix::kM;
        } else if (matrix[r] == "T") {
            e.matrix = velmora::RamMatrix::kT;
        } else if (matrix[r] == "D") {
            e.matrix = velmora::RamMatrix::kD;
        } else {
            throw std::invalid_argument(at + " has the matrix '" + matrix[r] + "', not A, S, M, T or D");
        }
        e.row = index(row[r]);
        e.col = e.matrix == velmora::RamMatrix::kM || e.matrix == velmora::RamMatrix::kD ? 0 : index(col[r]);
        if (kind[r] != "free" && kind[r] != "fixed" && kind[r] != "data") {
            throw std::invalid_argument(at + " has the kind '" + kind[r] + "', not free, fixed or data");
        }
        e.kind = kind[r] == "free" ? velmora::RamKind::kFree
                                   : kind[r] == "fixed" ? velmora::RamKind::kFixed : velmora::RamKind::kData;
        e.param = e.kind == velmora::RamKind::kFree ? index(param[r]) : 0;
        if (e.kind == velmora::RamKind::kFixed) e.value = value[r];
        model.entries.push_back(std::move(e));
    }
    // A double outside 0..2^53 (NaN included) has no uint64_t value.
    const double parameters = Rcpp::as<double>(element(list, "n_parameters"));
    if (!(parameters >= 0 && parameters <= 9007199254740992.0) || parameters != std::floor(parameters)) {
        throw std::invalid_argument("spec$n_parameters should be a single whole number, at least 0");
    }
    model.parameterCount = static_cast<uint64_t>(parameters);
    // A model without constraints or defined parameters may leave them out.
    const Rcpp::List constraints(list.containsElementNamed("constraints") ? SEXP(list["constraints"]) : R_NilValue);
    for (R_xlen_t i = 0; i < constraints.size(); ++i) {
        const Rcpp::List c(constraints[i]);
        velmora::RamConstraint out;
        out.program = strings(element(c, "program"));
        const Rcpp::LogicalVector linear(element(c, "linear"));
        if (linear.size() != 1 || linear[0] == NA_LOGICAL) {
            throw std::invalid_argument("constraint " + std::to_string(i + 1) +
                                        " of spec should say TRUE or FALSE for linear");
        }
        out.linear = linear[0] != 0;
        const Rcpp::IntegerVector target =
            c.containsElementNamed("target") ? Rcpp::IntegerVector(c["target"]) : Rcpp::IntegerVector(0);
        if (!out.linear) out.target = target.size() == 1 ? index(target[0]) : kNone;
        if (out.target && *out.target == kNone) out.target.reset();
        model.constraints.push_back(std::move(out));
    }
    const Rcpp::List defined(list.containsElementNamed("defined") ? SEXP(list["defined"]) : R_NilValue);
    for (R_xlen_t i = 0; i < defined.size(); ++i) model.defined.push_back(strings(defined[i]));
    // A model of one level may leave out its levels; each pair of a
    // two-level model names its within and between blocks (1-based) and the
    // positions in their observed variables of the variables of both levels.
    const Rcpp::List levels(list.containsElementNamed("levels") ? SEXP(list["levels"]) : R_NilValue);
    for (R_xlen_t l = 0; l < levels.size(); ++l) {
        const Rcpp::List pair(levels[l]);
        const Rcpp::IntegerVector within(element(pair, "within")), between(element(pair, "between")),
            atWithin(element(pair, "within_position")), atBetween(element(pair, "between_position"));
        if (within.size() != 1 || between.size() != 1 || atWithin.size() != atBetween.size()) {
            throw std::invalid_argument("levels " + std::to_string(l + 1) +
                                        " of spec should name one within and one between block, and as many "
                                        "within as between positions");
        }
        velmora::RamLevels out;
        out.within = index(within[0]);
        out.between = index(between[0]);
        for (R_xlen_t i = 0; i < atWithin.size(); ++i) out.shared.emplace_back(index(atWithin[i]), index(atBetween[i]));
        model.levels.push_back(std::move(out));
    }
    // The scaling of ordinal variables; a model without them may leave it out.
    if (list.containsElementNamed("parameterization")) {
        const std::vector<std::string> scaling = strings(list["parameterization"]);
        if (scaling.size() != 1 || (scaling[0] != "delta" && scaling[0] != "theta")) {
            throw std::invalid_argument("spec$parameterization should be \"delta\" or \"theta\"");
        }
        model.scaling = scaling[0] == "theta" ? velmora::RamScaling::kTheta : velmora::RamScaling::kDelta;
    }
    if (list.containsElementNamed("conditional")) {
        const Rcpp::LogicalVector conditional(list["conditional"]);
        if (conditional.size() != 1 || conditional[0] == NA_LOGICAL) {
            throw std::invalid_argument("spec$conditional should be TRUE or FALSE");
        }
        model.conditional = conditional[0] != 0;
    }
    return model;
}

}  // namespace

velmora::RamModel velmora::readRamSpec(SEXP spec) { return readModel(spec); }

// The generic identifiability of every free parameter of a model in RAM form
// (see ram.h). spec is the list that ram_identify() builds: groups (each
// with n, observed, means and, with ordinal variables, thresholds), entries
// (columns group, matrix, row, col, kind, param, value), n_parameters,
// constraints (each with program, linear, target), defined and, with ordinal
// variables, parameterization and conditional; seed and prime NULL or
// decimal strings. Returns
// identified, defined, rank, n_parameters, free_directions,
// identified_model, moments, constraint_rank, directions (1-based supports),
// error_bound (the path's bound on the probability of a wrong answer), seed
// and prime.
// [[Rcpp::export]]
SEXP velmora_ram_bridge(SEXP spec, SEXP seed, SEXP prime) {
    const velmora::RamModel model = readModel(spec);
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<int64_t> runPrime = velmora::parsePrimeArgument(prime);
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    const velmora::RamResult result = velmora::withOutOfMemory(
        [&] { return velmora::ramIdentify(model, runSeed, runPrime, &velmora::gmpIsPrime, settings); },
        [&] {
            return "Out of memory in the generic test of a model with " + std::to_string(model.parameterCount) +
                   " free parameters: an allocation failed (std::bad_alloc). Free memory, or lower "
                   "options(velmora.max_memory = ) so that such models are refused at once";
        });
    Rcpp::List directions(result.directions.size());
    for (std::size_t d = 0; d < result.directions.size(); ++d) {
        Rcpp::IntegerVector support(result.directions[d].size());
        for (std::size_t i = 0; i < result.directions[d].size(); ++i) {
            support[i] = static_cast<int>(result.directions[d][i] + 1);
        }
        directions[d] = support;
    }
    return Rcpp::List::create(
        Rcpp::Named("identified") = Rcpp::wrap(result.identified),
        Rcpp::Named("defined") = Rcpp::wrap(result.definedIdentified),
        Rcpp::Named("rank") = static_cast<int>(result.rank),
        Rcpp::Named("n_parameters") = static_cast<int>(result.parameterCount),
        Rcpp::Named("free_directions") = static_cast<int>(result.freeDirections),
        Rcpp::Named("identified_model") = result.modelIdentified,
        Rcpp::Named("moments") = static_cast<double>(result.moments),
        Rcpp::Named("constraint_rank") = static_cast<int>(result.constraintRank),
        Rcpp::Named("directions") = directions, Rcpp::Named("error_bound") = result.errorBound,
        Rcpp::Named("seed") = std::to_string(result.seed),
        Rcpp::Named("prime") = std::to_string(result.prime));
}
