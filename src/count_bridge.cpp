// The R interface of the counter: converts the graph as the generic test's
// interface does, runs countValues with R's interrupt check and memory limit,
// and returns the count per parameter as parallel vectors.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge.h"
#include "control.h"
#include "count.h"
#include "count_ram.h"

namespace {

// A non-negative limit, Inf for none.
uint64_t limitArgument(double value, const char* name) {
    if (std::isnan(value) || value < 0) throw std::invalid_argument(std::string(name) + " should be a non-negative number");
    return value >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(value);
}

Rcpp::IntegerVector countsOf(const std::vector<std::optional<uint64_t>>& counts) {
    Rcpp::IntegerVector out(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) out[k] = counts[k] ? static_cast<int>(*counts[k]) : NA_INTEGER;
    return out;
}

const char* stopName(velmora::CountStop stop) {
    switch (stop) {
        case velmora::CountStop::kNone: return "none";
        case velmora::CountStop::kEdgeLimit: return "edge_limit";
        case velmora::CountStop::kSpuriousComponent: return "spurious_component";
        case velmora::CountStop::kDisagreement: return "disagreement";
        case velmora::CountStop::kSingularPoint: return "singular_point";
        case velmora::CountStop::kNotCountable: return "not_countable";
    }
    return "";
}

}  // namespace

// The number of values of every parameter of the mixed graph on the nodes
// 1..n (graph, seed and prime as for velmora_generic_bridge); edge_limit is
// the largest number of directed edges to count, a non-negative number (Inf
// for no limit), or two: for graphs without and with a directed cycle. Returns a list with type, from, to, identified and values
// (integer, NA when not determined) per parameter in the generic test's
// order; solutions (double: NA when not determined, Inf for a fibre that is
// not finite), degree, determined, stop ("none", "edge_limit",
// "spurious_component", "disagreement", "singular_point"), edge_limit, free_directions, seed, prime and
// counting_primes (two decimal strings, none when nothing was counted).
// [[Rcpp::export]]
SEXP velmora_count_bridge(SEXP n, SEXP directed, SEXP bidirected, SEXP seed, SEXP prime, SEXP edge_limit) {
    const velmora::MixedGraph graph = velmora::readMixedGraph(n, directed, bidirected);
    const Rcpp::NumericVector limitValue(edge_limit);
    if ((limitValue.size() != 1 && limitValue.size() != 2) || Rcpp::NumericVector::is_na(limitValue[0]) ||
        limitValue[0] < 0 || Rcpp::NumericVector::is_na(limitValue[limitValue.size() - 1]) ||
        limitValue[limitValue.size() - 1] < 0) {
        throw std::invalid_argument("edge_limit should be one or two non-negative numbers");
    }
    const uint64_t limit = limitArgument(limitValue[0], "edge_limit");
    const uint64_t cyclicLimit = limitArgument(limitValue[limitValue.size() - 1], "edge_limit");
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<int64_t> runPrime = velmora::parsePrimeArgument(prime);
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    const velmora::CountResult result = velmora::withOutOfMemory(
        [&] { return velmora::countValues(graph, runSeed, runPrime, &velmora::gmpIsPrime, settings, limit, cyclicLimit); },
        [&] {
            return "Out of memory while counting the values of a model of n = " + std::to_string(graph.n) +
                   " nodes: an allocation failed (std::bad_alloc). Free memory, or lower "
                   "options(velmora.count_limit = ) so that such models are not counted";
        });

    const R_xlen_t count = static_cast<R_xlen_t>(result.parameters.size());
    Rcpp::CharacterVector type(count);
    Rcpp::IntegerVector from(count), to(count), values(count);
    Rcpp::LogicalVector identified(count);
    for (R_xlen_t k = 0; k < count; ++k) {
        const velmora::CountedParameter& parameter = result.parameters[k];
        type[k] = velmora::parameterTypeName(parameter.type);
        from[k] = static_cast<int>(parameter.from + 1);
        to[k] = static_cast<int>(parameter.to + 1);
        identified[k] = parameter.identified;
        values[k] = parameter.values ? static_cast<int>(*parameter.values) : NA_INTEGER;
    }
    const double solutions = result.infinite ? R_PosInf
                             : result.solutions ? static_cast<double>(*result.solutions)
                                                : NA_REAL;
    Rcpp::CharacterVector countingPrimes;
    if (result.countingPrimes[0] != 0) {
        countingPrimes.push_back(std::to_string(result.countingPrimes[0]));
        countingPrimes.push_back(std::to_string(result.countingPrimes[1]));
    }
    return Rcpp::List::create(
        Rcpp::Named("type") = type, Rcpp::Named("from") = from, Rcpp::Named("to") = to,
        Rcpp::Named("identified") = identified, Rcpp::Named("values") = values,
        Rcpp::Named("solutions") = solutions, Rcpp::Named("degree") = static_cast<double>(result.degree),
        Rcpp::Named("determined") = result.determined, Rcpp::Named("stop") = stopName(result.stop),
        Rcpp::Named("edge_limit") = static_cast<double>(result.edgeLimit),
        Rcpp::Named("free_directions") = static_cast<int>(result.freeDirections),
        Rcpp::Named("seed") = std::to_string(result.seed), Rcpp::Named("prime") = std::to_string(result.prime),
        Rcpp::Named("counting_primes") = countingPrimes);
}

// The number of values of every free parameter of a model in RAM form (spec
// as for velmora_ram_bridge) whose generic verdicts are known: identified
// (logical, one per free parameter, from the generic test of the same seed
// and prime, which is not run again) and defined (one per defined
// parameter, or none). limits holds the largest numbers of
// unknowns for acyclic, cyclic and latent models (Inf for no limit);
// free_directions the free directions of that test (the fibre's dimension,
// which the count of a model that is not identified slices down to points).
// Returns values and values_modulo (integer per parameter, NA when not
// counted), defined_values, defined_values_modulo and defined_flipped_by
// (the same per defined parameter), solutions and solutions_modulo (double: NA when not
// determined, Inf when not finitely many), determined, stop, reason, shape,
// unknowns, limit, flips (a list of generators, each a list of group and
// variable, 1-based integer vectors), flipped_by (per parameter the
// generators that change its sign, 1-based), flips_checked and
// counting_primes.
// [[Rcpp::export]]
SEXP velmora_count_ram_bridge(SEXP spec, SEXP identified, SEXP defined, SEXP seed, SEXP prime, SEXP limits,
                              SEXP free_directions) {
    const velmora::RamModel model = velmora::readRamSpec(spec);
    auto flagsOf = [](SEXP x, const char* name) {
        const Rcpp::LogicalVector verdicts(x);
        std::vector<bool> flags;
        for (R_xlen_t k = 0; k < verdicts.size(); ++k) {
            if (verdicts[k] == NA_LOGICAL) throw std::invalid_argument(std::string(name) + " should hold no NA");
            flags.push_back(verdicts[k] != 0);
        }
        return flags;
    };
    const std::vector<bool> flags = flagsOf(identified, "identified");
    const std::vector<bool> definedFlags = flagsOf(defined, "defined");
    const Rcpp::NumericVector limitValues(limits);
    if (limitValues.size() != 3) throw std::invalid_argument("limits should hold three numbers");
    velmora::CountLimits countLimits;
    countLimits.acyclic = limitArgument(limitValues[0], "limits");
    countLimits.cyclic = limitArgument(limitValues[1], "limits");
    countLimits.latent = limitArgument(limitValues[2], "limits");
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<int64_t> runPrime = velmora::parsePrimeArgument(prime);
    if (!runSeed || !runPrime) throw std::invalid_argument("the count needs the seed and the prime of the generic test");
    const Rcpp::IntegerVector directions(free_directions);
    if (directions.size() != 1 || directions[0] == NA_INTEGER || directions[0] < 0) {
        throw std::invalid_argument("free_directions should be the number of free directions the generic test found");
    }
    const uint64_t freeDirections = static_cast<uint64_t>(directions[0]);
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    const velmora::RamCountResult result = velmora::withOutOfMemory(
        [&] {
            return velmora::countRamValues(model, flags, *runSeed, *runPrime, settings, countLimits, definedFlags,
                                           freeDirections);
        },
        [&] {
            return "Out of memory while counting the values of a model with " + std::to_string(model.parameterCount) +
                   " free parameters: an allocation failed (std::bad_alloc). Free memory, or lower "
                   "options(velmora.count_limit = ) so that such models are not counted";
        });
    Rcpp::List generators(result.flips.generators.size());
    for (std::size_t j = 0; j < result.flips.generators.size(); ++j) {
        Rcpp::IntegerVector group, variable;
        for (const auto& [g, v] : result.flips.generators[j].variables) {
            group.push_back(static_cast<int>(g + 1));
            variable.push_back(static_cast<int>(v + 1));
        }
        generators[j] = Rcpp::List::create(Rcpp::Named("group") = group, Rcpp::Named("variable") = variable);
    }
    Rcpp::List flippedBy(model.parameterCount);
    for (uint64_t k = 0; k < model.parameterCount; ++k) {
        Rcpp::IntegerVector by;
        if (k < result.flips.character.size()) {
            for (std::size_t j = 0; j < result.flips.character[k].size(); ++j) {
                if (result.flips.character[k][j]) by.push_back(static_cast<int>(j + 1));
            }
        }
        flippedBy[k] = by;
    }
    Rcpp::List definedBy(model.defined.size());
    for (std::size_t i = 0; i < model.defined.size(); ++i) {
        Rcpp::IntegerVector by;
        for (std::size_t j = 0; j < result.definedCharacter[i].size(); ++j) {
            if (result.definedCharacter[i][j]) by.push_back(static_cast<int>(j + 1));
        }
        definedBy[i] = by;
    }
    auto total = [&](const std::optional<uint64_t>& n) {
        return result.infinite ? R_PosInf : n ? static_cast<double>(*n) : NA_REAL;
    };
    Rcpp::CharacterVector countingPrimes;
    if (result.countingPrimes[0] != 0) {
        countingPrimes.push_back(std::to_string(result.countingPrimes[0]));
        countingPrimes.push_back(std::to_string(result.countingPrimes[1]));
    }
    return Rcpp::List::create(
        Rcpp::Named("values") = countsOf(result.values), Rcpp::Named("values_modulo") = countsOf(result.valuesModulo),
        Rcpp::Named("defined_values") = countsOf(result.definedValues),
        Rcpp::Named("defined_values_modulo") = countsOf(result.definedValuesModulo),
        Rcpp::Named("defined_flipped_by") = definedBy,
        Rcpp::Named("solutions") = total(result.solutions),
        Rcpp::Named("solutions_modulo") = total(result.solutionsModulo),
        Rcpp::Named("determined") = result.determined, Rcpp::Named("stop") = stopName(result.stop),
        Rcpp::Named("reason") = result.reason, Rcpp::Named("shape") = result.shape,
        Rcpp::Named("unknowns") = static_cast<double>(result.unknowns),
        Rcpp::Named("unknowns_estimated") = result.unknownsEstimated,
        Rcpp::Named("limit") = result.limit == UINT64_MAX ? R_PosInf : static_cast<double>(result.limit),
        Rcpp::Named("flips") = generators, Rcpp::Named("flipped_by") = flippedBy,
        Rcpp::Named("flips_checked") = result.flipsChecked, Rcpp::Named("counting_primes") = countingPrimes);
}
