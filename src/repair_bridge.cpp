// The R interface of the changed models of the repair search (repair.h):
// reads the RAM form once, as the generic test's bridge reads it, and the
// changes as a list of lists with `parameter` (integer, 1-based, numbered as
// in the model given), `value` (character, NA for an equality) and `other`
// (integer, NA for a fix), one element per step; runs every changed model
// under the run settings of R's options at the run's seed and prime, and
// returns the free directions left by each (NA where the run refused it).
#include <Rcpp.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "control.h"
#include "ram.h"
#include "repair.h"

// [[Rcpp::export]]
SEXP velmora_ram_changes_bridge(SEXP spec, SEXP changes, SEXP seed, SEXP prime) {
    const velmora::RamModel model = velmora::readRamSpec(spec);
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<int64_t> runPrime = velmora::parsePrimeArgument(prime);
    if (!runSeed || !runPrime) throw std::invalid_argument("the changed models are run at the seed and prime of a run");
    const Rcpp::List list(changes);
    std::vector<velmora::RamChange> all;
    all.reserve(static_cast<std::size_t>(list.size()));
    for (R_xlen_t c = 0; c < list.size(); ++c) {
        const Rcpp::List change(list[c]);
        const Rcpp::IntegerVector parameter(change["parameter"]), other(change["other"]);
        const Rcpp::CharacterVector value(change["value"]);
        if (other.size() != parameter.size() || value.size() != parameter.size()) {
            throw std::invalid_argument("change " + std::to_string(c + 1) +
                                        " should give parameter, value and other for each step");
        }
        velmora::RamChange steps;
        for (R_xlen_t i = 0; i < parameter.size(); ++i) {
            if (parameter[i] == NA_INTEGER || parameter[i] < 1) {
                throw std::invalid_argument("change " + std::to_string(c + 1) + " names no parameter");
            }
            velmora::RamChangeStep step;
            step.parameter = static_cast<uint64_t>(parameter[i] - 1);
            if (other[i] != NA_INTEGER) {
                if (other[i] < 1) {
                    throw std::invalid_argument("change " + std::to_string(c + 1) + " names no parameter");
                }
                step.other = static_cast<uint64_t>(other[i] - 1);
            } else if (Rcpp::CharacterVector::is_na(value[i])) {
                throw std::invalid_argument("change " + std::to_string(c + 1) + " fixes a parameter at no value");
            } else {
                step.value = Rcpp::as<std::string>(value[i]);
            }
            steps.push_back(std::move(step));
        }
        all.push_back(std::move(steps));
    }
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    const std::vector<std::optional<uint64_t>> free = velmora::withOutOfMemory(
        [&] { return velmora::changedFreeDirections(model, all, *runSeed, *runPrime, &velmora::gmpIsPrime, settings); },
        [&] {
            return "Out of memory in the repair search of a model with " + std::to_string(model.parameterCount) +
                   " free parameters: an allocation failed (std::bad_alloc)";
        });
    Rcpp::IntegerVector out(free.size());
    for (std::size_t i = 0; i < free.size(); ++i) out[i] = free[i] ? static_cast<int>(*free[i]) : NA_INTEGER;
    return out;
}
