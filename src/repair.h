// Changed models for the verified repairs: a model in RAM form with free
// parameters fixed at values or made equal to others, and the free
// directions left after each of many such changes, every run at the seed and
// prime of the first. The model is read once and each change made on a copy
// of it, so that a search of many changes pays for the runs alone.
#ifndef VELMORA_REPAIR_H
#define VELMORA_REPAIR_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "ram.h"

namespace velmora {

/// One step of a change, with parameters numbered as in the model given
/// (0-based): fix `parameter` at the decimal `value` ("0" leaves its entries
/// out), or, with `other`, make it equal to that parameter.
struct RamChangeStep {
    uint64_t parameter = 0;
    std::optional<uint64_t> other;
    std::string value;
};

/// The steps of one change, made one after the other.
using RamChange = std::vector<RamChangeStep>;

/// The model with the change made. Each step removes one free parameter:
/// the parameters after it are renumbered, and the programs of the
/// constraints and defined parameters read the value (or the other
/// parameter) in its place. Throws std::invalid_argument for a step whose
/// parameter is out of range or was removed by an earlier step of the
/// change (or equals its other one by then).
RamModel changedRamModel(const RamModel& model, const RamChange& change);

/// The free directions of the model after each change, each run by
/// ramIdentify at `seed` and `prime` (a repeat of the model's own run);
/// nothing for a change whose model is refused or meets an unlucky draw.
/// An interrupt, the time limit and a failed allocation end the whole
/// search.
std::vector<std::optional<uint64_t>> changedFreeDirections(const RamModel& model, const std::vector<RamChange>& changes,
                                                           uint64_t seed, int64_t prime, PrimalityTest isPrime,
                                                           const RunSettings& settings = RunSettings());

}  // namespace velmora

#endif  // VELMORA_REPAIR_H
