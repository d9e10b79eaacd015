/*
 * Measures the memory and time of a run and stops it by exception when either goes past its limit.
 * Estimates are worked out in long double, saturated at UINT64_MAX and compared with the caller's
 * limit or, without one, with what /proc/meminfo reports. startRun makes the first comparison and
 * hands the estimate to the RunControl, whose later refusals subtract it from a set limit. Once
 * the counting stage is entered, step and enter also compare the growth of the process and the
 * elapsed time with values recorded at that entry.
 */
#include "control.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora {

const char* stageName(RunStage stage) {
    switch (stage) {
        case RunStage::kSetUp:
            return "set-up";
        case RunStage::kCovariance:
            return "covariance";
        case RunStage::kRankTests:
            return "rank tests";
        case RunStage::kComponents:
            return "components";
        case RunStage::kBlockProducts:
            return "block products";
        case RunStage::kCycleSearch:
            return "cycle search";
        case RunStage::kSolutionCheck:
            return "solution check";
        case RunStage::kGenericSetUp:
            return "generic set-up";
        case RunStage::kConstraints:
            return "constraints";
        case RunStage::kMoments:
            return "moments";
        case RunStage::kCompression:
            return "compression";
        case RunStage::kElimination:
            return "elimination";
        case RunStage::kNullSpace:
            return "null space";
        case RunStage::kCounting:
            return "counting";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers that
    // warn about unhandled enumerators can point out a stage added later.
    return "unknown";
}

std::optional<uint64_t> availableMemory() {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        // "MemAvailable:   23456789 kB"
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        // 13 is the length of "MemAvailable:"; the extraction skips the padding before the number.
        std::istringstream fields(line.substr(13));
        uint64_t kib = 0;
        std::string unit;
        if (fields >> kib >> unit && unit == "kB") return kib * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

uint64_t estimateMemory(uint64_t n, uint64_t bidirectedCount) {
    // The covariance residues dominate: one signed 64-bit value per
    // unordered pair, n (n + 1) / 2 of them. Everything else is linear: per node the parent, the λ and the
    // error variance symbols, the result entry, the root fraction's shared
    // covariance symbols, the link lists and the flags and scratch of the
    // component stage (about 600 bytes in all, rounded up); per bidirected
    // pair its ω symbol and its two places in the adjacency lists.
    const long double pairs = static_cast<long double>(n) * static_cast<long double>(n);
    // 8 n (n + 1) / 2 is 4 n² + 4 n, so the linear factor is 1024 + 4. For n = 1000 and no
    // bidirected pair this gives 4,000,000 + 1,028,000 = 5,028,000 bytes.
    const long double bytes = 4.0L * pairs + 1028.0L * n + 256.0L * bidirectedCount;
    // 1.8e19 lies just below 2^64; converting a larger value to uint64_t would be undefined.
    if (bytes >= 1.8e19L) return UINT64_MAX;
    return static_cast<uint64_t>(bytes);
}

std::optional<uint64_t> memoryLimitOf(const RunSettings& settings) {
    // Tests whether a limit is present, not its value: a limit of 0 stays a limit.
    return settings.memoryLimit ? settings.memoryLimit : availableMemory();
}

void refuseMemory(uint64_t needed, std::optional<uint64_t> available, uint64_t floor, const std::string& subject,
                  const std::string& purpose) {
    // A need equal to the floor is measured, and one equal to the available memory passes.
    if (needed < floor || !available || needed <= *available) return;
    throw InsufficientMemory(subject + " needs about " + formatBytes(needed) + " of memory" + purpose +
                             ", but only " + formatBytes(*available) + " is available");
}

std::optional<uint64_t> residentMemory() {
    // "size resident shared text lib data dt", in pages.
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? std::optional<uint64_t>(resident * static_cast<uint64_t>(page)) : std::nullopt;
}

RunStart startRun(std::optional<uint64_t> seed, std::optional<int64_t> prime, PrimalityTest isPrime,
                  const RunSettings& settings, uint64_t needed, const std::string& subject) {
    RunStart start;
    start.seed = seed ? *seed : generateSeed();
    start.tool = std::make_shared<RandomTool>(start.seed, prime, isPrime);
    const uint64_t p = static_cast<uint64_t>(start.tool->getPrime());
    // A negative prime becomes a huge unsigned value here and fails the upper bound.
    if (p < static_cast<uint64_t>(kPrimeLow) || p >= static_cast<uint64_t>(kPrimeHigh)) {
        throw std::invalid_argument("The prime should be between 2^58 and 2^59");
    }
    refuseMemory(needed, memoryLimitOf(settings), settings.memoryFloor, subject);
    start.control = RunControl(settings);
    // Passes the limit as set, not the resolved one, so that without a limit later needs are
    // measured against MemAvailable at that moment.
    start.control.setMemory(settings.memoryLimit, needed);
    return start;
}

uint64_t saturatedBytes(long double bytes) {
    // The negated comparison also sends NaN to UINT64_MAX, which a plain >= would let through.
    if (!(bytes < 1.8e19L)) return UINT64_MAX;
    return bytes <= 0 ? 0 : static_cast<uint64_t>(bytes);
}

uint64_t estimateComponentMemory(uint64_t k) {
    // Becomes ceil(log2 k), with 0 for k of 0 or 1. For k = 5 it is 3, and the estimate is 32 · 25
    // · 6 = 4800 bytes.
    uint64_t logK = 0;
    while ((uint64_t(1) << logK) < k && logK < 63) ++logK;
    const long double bytes = 32.0L * static_cast<long double>(k) * static_cast<long double>(k) * (logK + 3);
    if (bytes >= 1.8e19L) return UINT64_MAX;
    return static_cast<uint64_t>(bytes);
}

void RunControl::refuseComponentIfTooLarge(uint64_t k) const {
    refuseIfNoRoom(estimateComponentMemory(k), "A component of k = " + std::to_string(k) + " linked nodes",
                   " for its cycle search");
}

std::optional<uint64_t> RunControl::memoryLeft() const {
    // Gives 0 when the run's own tables already fill the limit; the unsigned difference would wrap
    // around.
    if (memoryLimit_) return *memoryLimit_ > runBytes_ ? *memoryLimit_ - runBytes_ : 0;
    return availableMemory();
}

void RunControl::refuseIfNoRoom(uint64_t needed, const std::string& subject, const std::string& purpose) const {
    // Small needs pass before /proc/meminfo is read for them.
    if (needed < memoryFloor_) return;
    refuseMemory(needed, memoryLeft(), memoryFloor_, subject, purpose);
}

void RunControl::startWatch() {
    // Entering the counting stage again keeps the first baseline. If either reading is absent,
    // watching_ stays false and the next entry tries again.
    if (watching_) return;
    const std::optional<uint64_t> resident = residentMemory();
    leftAtStart_ = memoryLeft();
    watching_ = resident.has_value() && leftAtStart_.has_value();
    if (watching_) residentAtStart_ = *resident;
}

void RunControl::checkCountTime() const {
    // An infinite or NaN limit counts as none. Callers must have set countStart_, which is
    // dereferenced below.
    if (!countSeconds_ || !std::isfinite(*countSeconds_)) return;
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - *countStart_;
    if (taken.count() <= *countSeconds_) return;
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", *countSeconds_);
    throw CountTimeLimit(std::string("the count took longer than its limit of ") + limit + " s");
}

void RunControl::watchMemory() const {
    const std::optional<uint64_t> resident = residentMemory();
    // Memory at or below the baseline is no growth, and returning here keeps the subtraction below
    // from wrapping.
    if (!resident || *resident <= residentAtStart_) return;
    refuseMemory(*resident - residentAtStart_, leftAtStart_, memoryFloor_, std::string("The count of the values"),
                 " so far");
}

std::string formatBytes(uint64_t bytes) {
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    long double v = static_cast<long double>(bytes);
    int u = 0;
    // The bound on u keeps the index within the units: UINT64_MAX ends as "18.4 EB".
    while (v >= 1000.0L && u < 6) {
        v /= 1000.0L;
        ++u;
    }
    char buffer[32];
    if (u == 0) {
        std::snprintf(buffer, sizeof buffer, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1Lf %s", v, units[u]);
    }
    return buffer;
}

}  // namespace velmora
