// Changed models for the verified repairs: a model in RAM form with free
// parameters fixed at values or made equal to others, and the free
// directions left after each of many such changes, every run at the seed and
// prime of the first. The model is read once and each change made on a copy
// of it, so that a search of many changes pays for the runs alone.
#ifndef VELMORA_REPAIR_H
#define VELMORA_REPAIR_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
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

/// A batch of changed models run on threads of their own while the caller
/// goes on with other work (the repair search writes the syntax of the
/// changes meanwhile). Every change runs at `seed` and `prime`, which the
/// model's own run has accepted, with FLINT's deterministic primality test
/// and without the caller's check, so that the results are those of
/// changedFreeDirections. Destroying a batch stops it and waits for its
/// threads.
class PendingChanges {
public:
    PendingChanges(RamModel model, std::vector<RamChange> changes, uint64_t seed, int64_t prime,
                   const RunSettings& settings);
    ~PendingChanges();
    PendingChanges(const PendingChanges&) = delete;
    PendingChanges& operator=(const PendingChanges&) = delete;

    /// Whether every change has been run.
    bool ready() const;
    /// The free directions after each change, once all have run; rethrows
    /// the first failure that was no refusal of a change.
    std::vector<std::optional<uint64_t>> wait();
    /// Stops the batch after the changes under way.
    void stop();

private:
    void lead(std::size_t workers);
    void work(std::size_t slot);
    void join();

    RamModel model_;
    std::vector<RamChange> changes_;
    uint64_t seed_;
    int64_t prime_;
    RunSettings settings_;
    std::vector<std::optional<uint64_t>> out_;
    std::vector<std::exception_ptr> errors_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread lead_;
    std::vector<std::thread> helpers_;  // started and joined by the lead thread alone
};

}  // namespace velmora

#endif  // VELMORA_REPAIR_H
