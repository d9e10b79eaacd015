// The R interface of the generic test of a mixed graph: converts the graph
// from R's 1-based two-column matrices, runs genericIdentify under the run
// settings of R's options (interrupts, setTimeLimit, the memory limit) with
// the primality test through gmp, and returns the answer per parameter as
// parallel vectors.
#include <Rcpp.h>

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge.h"
#include "control.h"
#include "generic.h"

// The generic identifiability of every parameter of the mixed graph on the
// nodes 1..n. directed and bidirected are two-column integer matrices of
// 1-based nodes (one row per edge, each edge once); seed and prime NULL or
// decimal strings, read as for velmora_identify_bridge. Returns a list with
// type ("->", "<->", "var"), from, to (1-based) and identified per
// parameter, in the order λ by row of directed, ω by row of bidirected,
// error variances by node; then rank, parameters, free_directions,
// identified_model, error_bound, seed and prime.
// [[Rcpp::export]]
SEXP velmora_generic_bridge(SEXP n, SEXP directed, SEXP bidirected, SEXP seed, SEXP prime) {
    const velmora::MixedGraph graph = velmora::readMixedGraph(n, directed, bidirected);
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<int64_t> runPrime = velmora::parsePrimeArgument(prime);
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    const velmora::GenericResult result = velmora::withOutOfMemory(
        [&] { return velmora::genericIdentify(graph, runSeed, runPrime, &velmora::gmpIsPrime, settings); },
        [&] {
            return "Out of memory in the generic test of a model with " + std::to_string(graph.directed.size()) +
                   " directed edges: an allocation failed (std::bad_alloc). Free memory, or lower "
                   "options(velmora.max_memory = ) so that such models are refused at once";
        });

    const R_xlen_t count = static_cast<R_xlen_t>(result.parameters.size());
    Rcpp::CharacterVector type(count);
    Rcpp::IntegerVector from(count), to(count);
    Rcpp::LogicalVector identified(count);
    for (R_xlen_t k = 0; k < count; ++k) {
        const velmora::GenericParameter& parameter = result.parameters[k];
        type[k] = velmora::parameterTypeName(parameter.type);
        from[k] = static_cast<int>(parameter.from + 1);
        to[k] = static_cast<int>(parameter.to + 1);
        identified[k] = parameter.identified;
    }
    return Rcpp::List::create(
        Rcpp::Named("type") = type, Rcpp::Named("from") = from, Rcpp::Named("to") = to,
        Rcpp::Named("identified") = identified, Rcpp::Named("rank") = static_cast<int>(result.rank),
        Rcpp::Named("parameters") = static_cast<int>(result.parameterCount),
        Rcpp::Named("free_directions") = static_cast<int>(result.freeDirections),
        Rcpp::Named("identified_model") = result.modelIdentified, Rcpp::Named("error_bound") = result.errorBound,
        Rcpp::Named("seed") = std::to_string(result.seed),
        Rcpp::Named("prime") = std::to_string(result.prime));
}
