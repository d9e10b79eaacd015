// Control of a run from outside: a check that the caller supplies and the
// core calls every so many steps (so that a run can be stopped), the number
// of threads that the block products of the component stage may use, and the
// memory limit against which a model is measured before anything is
// allocated for it. The start of every run (seed, generator, prime, memory
// refusal, control) is written once here, in startRun.
//
// The core knows nothing of the caller. A stop is whatever exception the
// check throws (RunInterrupted when the caller has none of its own); it
// unwinds the run like any other failure, and every structure of the run
// is released on the way.
#ifndef VELMORA_CONTROL_H
#define VELMORA_CONTROL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "field.h"

namespace velmora {

/// Where a run is when it calls its check.
enum class RunStage {
    kSetUp,            // creation of the symbols and of the covariance table
    kCovariance,       // the covariance recurrence
    kRankTests,        // the missing pairs: root fractions and rank tests
    kComponents,       // component search, paths, component matrices
    kBlockProducts,    // block products and power scans of a component matrix
    kCycleSearch,      // cycle searches and the recovery of a cycle's nodes
    kSolutionCheck,    // the check of a cycle's two solutions
    // The generic test (generic.h, ram.h):
    kGenericSetUp,     // checks of the model, the random point, the tables of the matrices
    kConstraints,      // the linear constraints solved, the explicit definitions and constraint rows
    kMoments,          // the solves with I - A: inverses of cyclic blocks, the covariance terms
    kCompression,      // the random combinations of the moment rows of the Jacobian
    kElimination,      // the echelon form of the compressed Jacobian
    kNullSpace,        // its null space, the verdicts and the free directions
    kCounting,         // the count of the values of every parameter (Gröbner basis, matrices)
};

const char* stageName(RunStage stage);

/// The check of a run. It returns normally to let the run go on and throws
/// to stop it; the exception leaves identify unchanged.
using RunCheck = std::function<void(RunStage)>;

/// A stop requested by a check that has no exception of its own.
class RunInterrupted : public std::runtime_error {
public:
    RunInterrupted() : std::runtime_error("The identification was interrupted") {}
};

/// A count of values stopped by the time it may take (RunSettings).
class CountTimeLimit : public std::runtime_error {
public:
    explicit CountTimeLimit(const std::string& message) : std::runtime_error(message) {}
};

/// A model refused before anything was allocated for it.
class InsufficientMemory : public std::runtime_error {
public:
    explicit InsufficientMemory(const std::string& message) : std::runtime_error(message) {}
};

/// An allocation that failed all the same, with a message that says where.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

/// Needs below this many bytes are never refused for memory: a run that
/// small cannot matter, and MemAvailable can read near zero for a moment
/// under memory pressure.
constexpr uint64_t kMemoryFloor = uint64_t(64) << 20;

/// How a caller controls a run. The defaults: no check, one thread, and
/// the memory that the machine reports as available as the limit.
struct RunSettings {
    RunCheck check;
    /// About how many elementary steps (products of field values) pass
    /// between two calls of the check inside a stage; every stage also calls
    /// it once on entry. A few million steps take a few milliseconds.
    uint64_t checkInterval = uint64_t(1) << 20;
    /// Threads for the block products of large components (1 = none started).
    unsigned threads = 1;
    /// Bytes that a run may use; when absent, MemAvailable of /proc/meminfo
    /// (no limit where that cannot be read).
    std::optional<uint64_t> memoryLimit;
    /// Needs below this are never refused (tests lower it to reach the
    /// refusals with small models).
    uint64_t memoryFloor = kMemoryFloor;
    /// Seconds that the count of values may take from its entry, after the
    /// verdict; none: no limit. The count then stops with CountTimeLimit,
    /// which leaves the values uncounted and the verdict as it is.
    std::optional<double> countSeconds;
};

/// The running form of RunSettings, handed down through the stages.
/// Counts steps and calls the check when enough have passed. Used on the
/// calling thread only.
class RunControl {
public:
    RunControl() = default;
    explicit RunControl(const RunSettings& settings)
        : memoryFloor_(settings.memoryFloor),
          check_(settings.check),
          interval_(settings.checkInterval == 0 ? 1 : settings.checkInterval),
          threads_(settings.threads == 0 ? 1 : settings.threads),
          countSeconds_(settings.countSeconds) {}

    /// Calls the check now (on entry into a stage).
    void enter(RunStage stage) {
        stage_ = stage;
        steps_ = 0;
        if (stage == RunStage::kCounting) {
            startWatch();
            if (!countStart_) countStart_ = std::chrono::steady_clock::now();
        }
        if (countStart_) checkCountTime();
        if (check_) check_(stage);
    }
    /// Names the stage that the following steps belong to, without a check
    /// (for the stages of the component stage, entered once per component).
    void setStage(RunStage stage) { stage_ = stage; }
    /// Records `work` steps and calls the check when the interval is full.
    void step(uint64_t work = 1) {
        steps_ += work;
        if (steps_ >= interval_) {
            steps_ = 0;
            if (watching_) watchMemory();
            if (countStart_) checkCountTime();
            if (check_) check_(stage_);
        }
    }
    RunStage stage() const { return stage_; }
    unsigned threads() const { return threads_; }

    /// The memory limit of the settings, and the estimate of the run's own
    /// tables, against which later allocations of the run are measured.
    void setMemory(std::optional<uint64_t> limit, uint64_t runBytes) {
        memoryLimit_ = limit;
        runBytes_ = runBytes;
    }
    /// The memory left for allocations made during the run: the limit less
    /// the run's tables, or MemAvailable now when no limit is set; nothing
    /// where neither is known.
    std::optional<uint64_t> memoryLeft() const;
    /// Needs below this are never refused.
    uint64_t memoryFloor() const { return memoryFloor_; }
    /// Throws InsufficientMemory when the matrices of the cycle search of a
    /// component of k nodes (the component matrix and its binary powers)
    /// exceed the memory left.
    void refuseComponentIfTooLarge(uint64_t k) const;
    /// The same measure for any allocation of `needed` bytes made during a
    /// run: throws InsufficientMemory("<subject> needs about X of memory
    /// <purpose>, but only Y is available") when it exceeds the memory left
    /// (refuseMemory).
    void refuseIfNoRoom(uint64_t needed, const std::string& subject, const std::string& purpose) const;

private:
    // The count's Gröbner bases allocate what no estimate made before can
    // foresee: from its entry on, the resident memory of the process is
    // read at every check and its growth since then measured against the
    // memory left at the start.
    void startWatch();
    void watchMemory() const;
    // Throws CountTimeLimit once the count has run longer than it may.
    void checkCountTime() const;

    std::optional<uint64_t> memoryLimit_;
    uint64_t runBytes_ = 0;
    uint64_t memoryFloor_ = kMemoryFloor;
    bool watching_ = false;
    uint64_t residentAtStart_ = 0;
    std::optional<uint64_t> leftAtStart_;
    RunCheck check_;
    uint64_t interval_ = uint64_t(1) << 20;
    unsigned threads_ = 1;
    RunStage stage_ = RunStage::kSetUp;
    uint64_t steps_ = 0;
    std::optional<double> countSeconds_;
    std::optional<std::chrono::steady_clock::time_point> countStart_;
};

/// Bytes of the matrices that the cycle search of a component of k nodes
/// holds at once: about ceil(log2 k) + 3 block matrices of 32 k² bytes.
uint64_t estimateComponentMemory(uint64_t k);

/// Steps a control when there is one (the core's functions take an optional
/// control so that they can be called on their own).
inline void stepOf(RunControl* control, uint64_t work = 1) {
    if (control) control->step(work);
}

/// MemAvailable of /proc/meminfo in bytes; nothing where it cannot be read.
std::optional<uint64_t> availableMemory();

/// The bytes that identify needs for a model of n nodes with the given
/// number of bidirected pairs before its component stage: the n x n
/// covariance residues, the symbols and lists that grow with n, and the
/// adjacency of the bidirected pairs.
uint64_t estimateMemory(uint64_t n, uint64_t bidirectedCount);

/// The memory limit of a run: the limit of the settings, else MemAvailable
/// now, else nothing (no limit).
std::optional<uint64_t> memoryLimitOf(const RunSettings& settings);

/// The one memory refusal of the library: throws InsufficientMemory
/// ("<subject> needs about X of memory<purpose>, but only Y is available")
/// when `needed` reaches `floor` and exceeds `available`. Nothing known
/// available is no limit. Allocates nothing unless it throws.
void refuseMemory(uint64_t needed, std::optional<uint64_t> available, uint64_t floor, const std::string& subject,
                  const std::string& purpose = "");

/// The resident memory of this process in bytes (/proc/self/statm); nothing
/// where it cannot be read.
std::optional<uint64_t> residentMemory();

/// What startRun returns: the seed of the run, its RandomTool (held through
/// a shared handle, as the tree algorithm passes it on) and its control.
struct RunStart {
    uint64_t seed = 0;
    std::shared_ptr<RandomTool> tool;
    RunControl control;
};

/// The start of every run, in this order: the seed (given, or
/// generateSeed()); the run's RandomTool, which fixes the prime (given, or
/// searched with isPrime, a std::invalid_argument when there is neither);
/// the check that the prime lies in [2^58, 2^59) (std::invalid_argument
/// "The prime should be between 2^58 and 2^59", raised before anything is
/// drawn); the refusal of a run whose estimated need, `needed` bytes,
/// exceeds the memory limit of the settings (refuseMemory with `subject`);
/// and the run's control, which measures every later allocation against the
/// limit less `needed`. Nothing of the model's size is allocated here.
RunStart startRun(std::optional<uint64_t> seed, std::optional<int64_t> prime, PrimalityTest isPrime,
                  const RunSettings& settings, uint64_t needed, const std::string& subject);

/// A byte count worked out in long double, as a whole number of bytes
/// saturated at UINT64_MAX (the estimate of a model too large for 64 bits
/// must still be refused, not wrap around).
uint64_t saturatedBytes(long double bytes);

/// A byte count for messages: "3.2 GB", "512 MB", "48 kB" (powers of 1000).
std::string formatBytes(uint64_t bytes);

}  // namespace velmora

#endif  // VELMORA_CONTROL_H
