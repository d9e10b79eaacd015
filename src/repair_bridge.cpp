// The R interface of the changed models of the repair search (repair.h):
// reads the RAM form once, as the generic test's bridge reads it, and the
// changes as a list of lists with `parameter` (integer, 1-based, numbered as
// in the model given), `value` (character, NA for an equality) and `other`
// (integer, NA for a fix), one element per step; runs every changed model
// under the run settings of R's options at the run's seed and prime, and
// returns the free directions left by each (NA where the run refused it).
#include <Rcpp.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "control.h"
#include "ram.h"
#include "repair.h"

namespace {

std::vector<velmora::RamChange> readChanges(SEXP changes) {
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
    return all;
}

Rcpp::IntegerVector directionsVector(const std::vector<std::optional<uint64_t>>& free) {
    Rcpp::IntegerVector out(free.size());
    for (std::size_t i = 0; i < free.size(); ++i) out[i] = free[i] ? static_cast<int>(*free[i]) : NA_INTEGER;
    return out;
}

std::string outOfMemory(uint64_t parameters) {
    return "Out of memory in the repair search of a model with " + std::to_string(parameters) +
           " free parameters: an allocation failed (std::bad_alloc)";
}

}  // namespace

// [[Rcpp::export]]
SEXP velmora_ram_changes_bridge(SEXP spec, SEXP changes, SEXP seed, SEXP prime) {
    const velmora::RamModel model = velmora::readRamSpec(spec);
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<int64_t> runPrime = velmora::parsePrimeArgument(prime);
    if (!runSeed || !runPrime) throw std::invalid_argument("the changed models are run at the seed and prime of a run");
    const std::vector<velmora::RamChange> all = readChanges(changes);
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    const std::vector<std::optional<uint64_t>> free = velmora::withOutOfMemory(
        [&] { return velmora::changedFreeDirections(model, all, *runSeed, *runPrime, &velmora::gmpIsPrime, settings); },
        [&] { return outOfMemory(model.parameterCount); });
    return directionsVector(free);
}

// The same changes started on threads of their own: an external pointer to
// the running batch, whose results velmora_ram_changes_wait() returns. The
// caller works on in R meanwhile; the batch's threads touch no R object.
// The prime has been accepted by the model's own run (the search repeats
// it). A batch that is never waited for is stopped when it is collected.
// [[Rcpp::export]]
SEXP velmora_ram_changes_start(SEXP spec, SEXP changes, SEXP seed, SEXP prime) {
    velmora::RamModel model = velmora::readRamSpec(spec);
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<int64_t> runPrime = velmora::parsePrimeArgument(prime);
    if (!runSeed || !runPrime) throw std::invalid_argument("the changed models are run at the seed and prime of a run");
    std::vector<velmora::RamChange> all = readChanges(changes);
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    auto* batch = new velmora::PendingChanges(std::move(model), std::move(all), *runSeed, *runPrime, settings);
    return Rcpp::XPtr<velmora::PendingChanges>(batch, true);
}

// [[Rcpp::export]]
bool velmora_ram_changes_ready(SEXP batch) {
    const Rcpp::XPtr<velmora::PendingChanges> pending(batch);
    return pending->ready();
}

// The free directions after each change of a started batch, once all have
// run. An interrupt while waiting stops the batch.
// [[Rcpp::export]]
SEXP velmora_ram_changes_wait(SEXP batch, int parameters) {
    Rcpp::XPtr<velmora::PendingChanges> pending(batch);
    while (!pending->ready()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        try {
            Rcpp::checkUserInterrupt();
        } catch (...) {
            pending->stop();
            throw;
        }
    }
    const std::vector<std::optional<uint64_t>> free =
        velmora::withOutOfMemory([&] { return pending->wait(); }, [&] { return outOfMemory(static_cast<uint64_t>(parameters)); });
    return directionsVector(free);
}
