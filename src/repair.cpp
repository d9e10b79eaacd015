// Changed models for the verified repairs (see repair.h).
#include "repair.h"

#include <flint/ulong_extras.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velmora {

namespace {

// The token of parameter k (0-based) in a program: "p<k + 1>".
std::string token(uint64_t k) { return "p" + std::to_string(k + 1); }

// Reads "p12" as 11; nothing for any other token.
std::optional<uint64_t> parameterOf(const std::string& t) {
    if (t.size() < 2 || t[0] != 'p') return std::nullopt;
    uint64_t k = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        k = k * 10 + static_cast<uint64_t>(t[i] - '0');
    }
    if (k == 0) return std::nullopt;
    return k - 1;
}

// Parameter k (current numbering) fixed at `value` or made equal to `other`;
// the parameters after k move down by one.
void removeParameter(RamModel& model, uint64_t k, const std::optional<uint64_t>& other, const std::string& value) {
    const auto shift = [k](uint64_t j) { return j > k ? j - 1 : j; };
    std::vector<RamEntry> kept;
    kept.reserve(model.entries.size());
    for (RamEntry& e : model.entries) {
        if (e.kind == RamKind::kFree && e.param == k) {
            if (other) {
                e.param = *other;
            } else if (value == "0" && (e.matrix == RamMatrix::kA || e.matrix == RamMatrix::kS ||
                                        e.matrix == RamMatrix::kM)) {
                // A path, covariance or mean at 0 is no entry; a threshold
                // or scale factor keeps its place at the value.
                continue;
            } else {
                e.kind = RamKind::kFixed;
                e.value = value;
                e.param = 0;
            }
        }
        if (e.kind == RamKind::kFree) e.param = shift(e.param);
        kept.push_back(std::move(e));
    }
    model.entries = std::move(kept);
    // The replacement of an equality names the other parameter before the
    // shift, and is shifted with the rest.
    const std::string replacement = other ? token(*other) : value;
    const auto rewrite = [&](std::vector<std::string>& program) {
        for (std::string& t : program) {
            const std::optional<uint64_t> j = parameterOf(t);
            if (j && *j == k) t = replacement;
        }
        for (std::string& t : program) {
            const std::optional<uint64_t> j = parameterOf(t);
            if (j) t = token(shift(*j));
        }
    };
    for (RamConstraint& c : model.constraints) {
        rewrite(c.program);
        if (c.target) c.target = shift(*c.target);
    }
    for (std::vector<std::string>& program : model.defined) rewrite(program);
    model.parameterCount -= 1;
}

}  // namespace

RamModel changedRamModel(const RamModel& model, const RamChange& change) {
    RamModel out = model;
    // now[j]: the current number of the model's parameter j, or nothing once
    // a step removed it.
    std::vector<std::optional<uint64_t>> now(model.parameterCount);
    for (uint64_t j = 0; j < model.parameterCount; ++j) now[j] = j;
    const auto current = [&](uint64_t j) {
        if (j >= now.size() || !now[j]) throw std::invalid_argument("the change meets an earlier step of it");
        return *now[j];
    };
    for (const RamChangeStep& step : change) {
        const uint64_t k = current(step.parameter);
        std::optional<uint64_t> other;
        if (step.other) {
            other = current(*step.other);
            if (*other == k) throw std::invalid_argument("the change makes a parameter equal to itself");
        }
        removeParameter(out, k, other, step.value);
        for (std::optional<uint64_t>& j : now) {
            if (!j) continue;
            if (*j == k) {
                j = other;
                if (j && *j > k) *j -= 1;
            } else if (*j > k) {
                *j -= 1;
            }
        }
    }
    return out;
}

namespace {

// The free directions after one change, or nothing where its model is
// refused or meets an unlucky draw.
std::optional<uint64_t> oneChange(const RamModel& model, const RamChange& change, uint64_t seed, int64_t prime,
                                  PrimalityTest isPrime, const RunSettings& settings) {
    try {
        const RamModel changed = changedRamModel(model, change);
        return ramIdentify(changed, seed, prime, isPrime, settings).freeDirections;
    } catch (const RunInterrupted&) {
        throw;
    } catch (const InsufficientMemory&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// The primality test of the workers: the prime was accepted by the model's
// own run and by the first change, on the calling thread, with the caller's
// test (which may call back into a host that allows one thread only); FLINT's
// deterministic test of 64-bit numbers is safe on any thread and agrees.
bool workerIsPrime(int64_t candidate) { return candidate > 1 && n_is_prime(static_cast<ulong>(candidate)) != 0; }

// Whether the rest of a batch, at `each` a change, would take less than a
// quarter of a millisecond on one thread: starting and joining a thread costs
// tens of microseconds, more than the whole run of a small model, so such a
// batch stays on the thread that ran its first change. The results are the
// same either way.
bool smallBatch(std::chrono::steady_clock::duration each, std::size_t rest) {
    return each * rest < std::chrono::microseconds(250);
}

}  // namespace

std::vector<std::optional<uint64_t>> changedFreeDirections(const RamModel& model, const std::vector<RamChange>& changes,
                                                           uint64_t seed, int64_t prime, PrimalityTest isPrime,
                                                           const RunSettings& settings) {
    std::vector<std::optional<uint64_t>> out(changes.size());
    if (changes.empty()) return out;
    // The first change on the calling thread, with the caller's check and
    // primality test; its time tells whether threads pay (smallBatch).
    const auto begun = std::chrono::steady_clock::now();
    out[0] = oneChange(model, changes[0], seed, prime, isPrime, settings);
    const bool small = smallBatch(std::chrono::steady_clock::now() - begun, changes.size() - 1);
    const unsigned workers = small ? 0U
        : static_cast<unsigned>(std::min<std::size_t>(settings.threads > 1 ? settings.threads - 1 : 0, changes.size() - 1));
    if (workers == 0) {
        for (std::size_t i = 1; i < changes.size(); ++i) out[i] = oneChange(model, changes[i], seed, prime, isPrime, settings);
        return out;
    }
    // The other changes are independent runs at the same seed and prime, so
    // they are shared out among threads, the calling thread among them: the
    // results do not depend on the number of threads. Only the calling
    // thread calls the caller's check (between its own changes); a stop it
    // raises, or a failure of any run that is not a refusal, ends the search
    // once every thread has finished its current change.
    RunSettings quiet = settings;
    quiet.check = nullptr;
    quiet.threads = 1;
    std::atomic<std::size_t> next{1};
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> errors(workers + 1);
    const auto work = [&](std::size_t slot, bool calling) {
        try {
            for (std::size_t i = next++; i < changes.size() && !stop; i = next++) {
                if (calling && settings.check) settings.check(RunStage::kGenericSetUp);
                out[i] = oneChange(model, changes[i], seed, prime, &workerIsPrime, quiet);
            }
        } catch (...) {
            errors[slot] = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned t = 0; t < workers; ++t) threads.emplace_back(work, t + 1, false);
    work(0, true);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    return out;
}

PendingChanges::PendingChanges(RamModel model, std::vector<RamChange> changes, uint64_t seed, int64_t prime,
                               const RunSettings& settings)
    : model_(std::move(model)), changes_(std::move(changes)), seed_(seed), prime_(prime), settings_(settings),
      out_(changes_.size()) {
    settings_.check = nullptr;
    settings_.threads = 1;
    const std::size_t workers = std::min<std::size_t>(std::max(1U, settings.threads), changes_.size());
    errors_.resize(std::max<std::size_t>(1, workers));
    if (changes_.empty()) {
        done_ = true;
        return;
    }
    lead_ = std::thread(&PendingChanges::lead, this, workers);
}

PendingChanges::~PendingChanges() {
    stop();
    join();
}

// The first change on the lead thread, whose time tells whether the other
// workers pay (smallBatch); the lead then shares the rest with them and
// waits for them.
void PendingChanges::lead(std::size_t workers) {
    try {
        if (next_++ == 0 && !stop_) {
            const auto begun = std::chrono::steady_clock::now();
            out_[0] = oneChange(model_, changes_[0], seed_, prime_, &workerIsPrime, settings_);
            if (!smallBatch(std::chrono::steady_clock::now() - begun, changes_.size() - 1)) {
                for (std::size_t t = 1; t < workers; ++t) helpers_.emplace_back(&PendingChanges::work, this, t);
            }
        }
    } catch (...) {
        errors_[0] = std::current_exception();
        stop_ = true;
    }
    if (!errors_[0]) work(0);
    for (std::thread& t : helpers_) t.join();
    done_ = true;
}

void PendingChanges::work(std::size_t slot) {
    try {
        for (std::size_t i = next_++; i < changes_.size() && !stop_; i = next_++) {
            out_[i] = oneChange(model_, changes_[i], seed_, prime_, &workerIsPrime, settings_);
        }
    } catch (...) {
        errors_[slot] = std::current_exception();
        stop_ = true;
    }
}

bool PendingChanges::ready() const { return done_; }

void PendingChanges::stop() { stop_ = true; }

void PendingChanges::join() {
    if (lead_.joinable()) lead_.join();
}

std::vector<std::optional<uint64_t>> PendingChanges::wait() {
    join();
    for (const std::exception_ptr& e : errors_) {
        if (e) std::rethrow_exception(e);
    }
    return out_;
}

}  // namespace velmora
