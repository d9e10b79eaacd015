// The R interface: argument validation and conversion, the result list, and
// the primality test through R's gmp package. This is the only part of the
// library that speaks R; the core knows nothing of it.
#ifndef VELMORA_BRIDGE_H
#define VELMORA_BRIDGE_H

#include <Rcpp.h>

#include <cstdint>
#include <optional>

#include "model.h"

namespace velmora {

/// NULL gives no value; a character vector of length 1 is read as an
/// unsigned 64-bit decimal number. Throws std::invalid_argument otherwise.
std::optional<uint64_t> parseDecimalArgument(SEXP x);

/// The R value of a run: list(identification, seed, prime), node numbers 1-based.
Rcpp::List resultToList(IdentificationResult result);

/// Asks gmp (loaded through requireNamespace) whether the candidate is prime.
bool gmpIsPrime(int64_t candidate);

}  // namespace velmora

#endif  // VELMORA_BRIDGE_H
