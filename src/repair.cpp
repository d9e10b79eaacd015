// Changed models for the verified repairs (see repair.h).
#include "repair.h"

#include <stdexcept>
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

std::vector<std::optional<uint64_t>> changedFreeDirections(const RamModel& model, const std::vector<RamChange>& changes,
                                                           uint64_t seed, int64_t prime, PrimalityTest isPrime,
                                                           const RunSettings& settings) {
    std::vector<std::optional<uint64_t>> out;
    out.reserve(changes.size());
    for (const RamChange& change : changes) {
        try {
            const RamModel changed = changedRamModel(model, change);
            out.push_back(ramIdentify(changed, seed, prime, isPrime, settings).freeDirections);
        } catch (const RunInterrupted&) {
            throw;
        } catch (const InsufficientMemory&) {
            out.push_back(std::nullopt);
        } catch (const std::invalid_argument&) {
            out.push_back(std::nullopt);
        } catch (const std::runtime_error&) {
            out.push_back(std::nullopt);
        }
    }
    return out;
}

}  // namespace velmora
