// The R interface of the counter: converts the graph as the generic test's
// interface does, runs countValues with R's interrupt check and memory limit,
// and returns the count per parameter as parallel vectors.
#include <Rcpp.h>

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge.h"
#include "control.h"
#include "count.h"

namespace {

const char* stopName(velmora::CountStop stop) {
    switch (stop) {
        case velmora::CountStop::kNone: return "none";
        case velmora::CountStop::kEdgeLimit: return "edge_limit";
        case velmora::CountStop::kSpuriousComponent: return "spurious_component";
        case velmora::CountStop::kDisagreement: return "disagreement";
        case velmora::CountStop::kSingularPoint: return "singular_point";
    }
    return "";
}

}  // namespace

// The number of values of every parameter of the mixed graph on the nodes
// 1..n (graph, seed and prime as for velmora_generic_bridge); edge_limit is
// the largest number of directed edges to count, a non-negative number (Inf
// for no limit). Returns a list with type, from, to, identified and values
// (integer, NA when not determined) per parameter in the generic test's
// order; solutions (double: NA when not determined, Inf for a fibre that is
// not finite), degree, determined, stop ("none", "edge_limit",
// "spurious_component", "disagreement", "singular_point"), edge_limit, free_directions, seed, prime and
// counting_primes (two decimal strings, none when nothing was counted).
// [[Rcpp::export]]
SEXP velmora_count_bridge(SEXP n, SEXP directed, SEXP bidirected, SEXP seed, SEXP prime, SEXP edge_limit) {
    const velmora::MixedGraph graph = velmora::readMixedGraph(n, directed, bidirected);
    const Rcpp::NumericVector limitValue(edge_limit);
    if (limitValue.size() != 1 || Rcpp::NumericVector::is_na(limitValue[0]) || limitValue[0] < 0) {
        throw std::invalid_argument("edge_limit should be a single non-negative number");
    }
    const uint64_t limit = limitValue[0] >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(limitValue[0]);
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<int64_t> runPrime = velmora::parsePrimeArgument(prime);
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    const velmora::CountResult result = velmora::withOutOfMemory(
        [&] { return velmora::countValues(graph, runSeed, runPrime, &velmora::gmpIsPrime, settings, limit); },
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
