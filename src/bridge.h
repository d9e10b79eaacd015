// The R interface: argument validation and conversion, the result list, and
// the primality test through R's gmp package. This is the only part of the
// library that speaks R; the core knows nothing of it.
#ifndef VELMORA_BRIDGE_H
#define VELMORA_BRIDGE_H

#include <Rcpp.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "control.h"
#include "generic.h"
#include "model.h"
#include "ram.h"

namespace velmora {

/// NULL gives no value; a character vector of length 1 is read as an
/// unsigned 64-bit decimal number. Throws std::invalid_argument otherwise.
std::optional<uint64_t> parseDecimalArgument(SEXP x);

/// Rows of a two-column integer matrix of 1-based nodes as 0-based pairs.
/// NA and values below 1 become a node number that checkMixedGraph rejects as
/// outside 1..n, so that every fault of a row is reported by one check, with
/// its row.
std::vector<std::pair<uint64_t, uint64_t>> readEdgeMatrix(SEXP x, const char* name);

/// The mixed graph of the generic entries: n a single positive integer, the
/// edges as readEdgeMatrix reads them. Throws std::invalid_argument.
MixedGraph readMixedGraph(SEXP n, SEXP directed, SEXP bidirected);

/// The optional prime of a run, read as parseDecimalArgument reads it (the
/// core checks its range and primality).
std::optional<int64_t> parsePrimeArgument(SEXP prime);

/// Runs `run` and returns its result; a std::bad_alloc that is not yet an
/// OutOfMemory becomes one whose message is `failure()` (called only then).
/// Whatever the run held is released by the time the message is formed.
template <class Run, class Failure>
auto withOutOfMemory(Run&& run, Failure&& failure) -> decltype(run()) {
    try {
        return run();
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(failure());
    }
}

/// The RAM-form model of the list that ram_identify() checks and normalises.
/// Throws std::invalid_argument for a list of the wrong shape.
RamModel readRamSpec(SEXP spec);

/// "->", "<->" or "var".
const char* parameterTypeName(ParameterType type);

/// The R value of a run: list(identification, seed, prime), node numbers 1-based.
Rcpp::List resultToList(IdentificationResult result);

/// Asks gmp (loaded through requireNamespace) whether the candidate is prime.
bool gmpIsPrime(int64_t candidate);

/// The cores of the machine (std::thread::hardware_concurrency()), at least 1.
unsigned machineCores();

/// The default of options(velmora.threads): the cores of the machine, at
/// most this many.
constexpr unsigned kMaxDefaultThreads = 4;
unsigned defaultThreads();

/// The default of options(velmora.count_seconds): the seconds that the
/// count of values may take after the verdict.
constexpr double kDefaultCountSeconds = 10;

/// The settings of a run from R: R's interrupt and time-limit check,
/// options(velmora.max_memory) in bytes (else the machine's available
/// memory; Inf for no limit), options(velmora.threads), capped at the
/// cores of the machine (Inf for all of them), and
/// options(velmora.count_seconds) (else kDefaultCountSeconds). Throws
/// std::invalid_argument for an option that is not a single number of at
/// least 1 (seconds: above 0), or a number of threads that is not whole.
RunSettings runSettingsFromOptions();

}  // namespace velmora

#endif  // VELMORA_BRIDGE_H
