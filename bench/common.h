// Shared pieces of the benchmarks: deterministic model and matrix generators,
// the textbook block product used as the baseline, a measurement of the peak
// resident memory of one identification in a fresh process, and a reporter
// that keeps every timing so that a benchmark can print a summary at the end.
#ifndef VELMORA_BENCH_COMMON_H
#define VELMORA_BENCH_COMMON_H

#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "field.h"
#include "matrix.h"
#include "pipeline.h"

namespace velmora {
namespace bench {

/// The prime of every benchmark run: 2^58 + 69, the smallest prime above 2^58.
constexpr int64_t kPrime = 288230376151711813;
/// Seed of every identification.
constexpr uint64_t kRunSeed = 20240601;
/// Models and matrices of size n are drawn from MT19937-64 seeded with
/// kModelSeed + n, so that a parent process and its measuring child build the
/// same ones.
constexpr uint64_t kModelSeed = 7001;

/// Uniform value in [0, m) by the multiply-and-shift mapping of one 64-bit
/// output (bias below m / 2^64, irrelevant here). Written out so that the
/// generated models do not depend on the standard library's distributions.
inline uint64_t uniformBelow(std::mt19937_64& g, uint64_t m) {
    return static_cast<uint64_t>((static_cast<UInt128>(g()) * m) >> 64);
}

struct Model {
    std::vector<NodePair> bidirected;
    std::vector<uint64_t> parents;  // parents[k - 1] is the parent of node k
};

/// A random tree on n nodes: each node's parent uniform among the earlier nodes.
inline std::vector<uint64_t> randomTree(uint64_t n, std::mt19937_64& g) {
    std::vector<uint64_t> parents;
    for (uint64_t k = 1; k < n; ++k) parents.push_back(uniformBelow(g, k));
    return parents;
}

/// A random tree with n / 100 distinct bidirected edges, each pair {u, v}
/// (u != v, the root included) uniform among the pairs not yet chosen.
inline Model sparseModel(uint64_t n) {
    std::mt19937_64 g(kModelSeed + n);
    Model m;
    m.parents = randomTree(n, g);
    std::set<NodePair> taken;  // as {smaller, larger}; no n x n matrix, so as not to weigh on peak memory
    while (m.bidirected.size() < n / 100) {
        const uint64_t u = uniformBelow(g, n);
        const uint64_t v = uniformBelow(g, n);
        if (u == v || !taken.emplace(std::min(u, v), std::max(u, v)).second) continue;
        m.bidirected.emplace_back(u, v);
    }
    return m;
}

/// A random tree whose every node is joined to the root by a bidirected edge,
/// so that no edge is identified through the root, and every further pair of
/// nodes joined with probability 1/2. The pairs left unjoined link almost all
/// non-root nodes into one component.
inline Model rootJoinedModel(uint64_t n) {
    std::mt19937_64 g(kModelSeed + n);
    Model m;
    m.parents = randomTree(n, g);
    for (uint64_t v = 1; v < n; ++v) m.bidirected.emplace_back(0, v);
    for (uint64_t u = 1; u < n; ++u) {
        for (uint64_t v = u + 1; v < n; ++v) {
            if (g() >> 63) m.bidirected.emplace_back(u, v);
        }
    }
    return m;
}

inline IdentificationResult identifyModel(const Model& m, RunObserver* observer = nullptr,
                                          const RunSettings& settings = RunSettings()) {
    return identify(m.bidirected, m.parents, kRunSeed, kPrime, nullptr, observer, settings);
}

/// CPU time of this process (all its threads) in seconds.
inline double processSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/// What the plain version of the quadratic phase found: the size of the
/// root list and the number of links.
struct PlainCounts {
    uint64_t rootList = 0;
    uint64_t links = 0;
};

/// The arithmetic of the quadratic phase of identify written plainly over
/// one flat n x n array of residues, the baseline of the lean phase: the
/// same draws (λ by child, ω of the pairs, the error variances), the same
/// covariance recurrence with the same four products per entry (the
/// FastModulus products of identify) written to both triangles, and the
/// same missing pairs in the same order, each with its 2 x 2 determinant
/// (or, for the root's, an entry of the root list). No symbols, no handles,
/// no component stage.
inline PlainCounts plainQuadraticPhase(const Model& m, uint64_t seed, int64_t p) {
    const uint64_t n = m.parents.size() + 1;
    const FastModulus mod(p);  // the same products as identify's: multiply, by Barrett reduction
    auto multiply = [&mod](int64_t a, int64_t b, int64_t) { return mod.multiply(a, b); };
    RandomTool tool(seed, p, nullptr);
    std::vector<int64_t> lambda(n, 0);
    for (uint64_t k = 1; k < n; ++k) lambda[k] = tool.getRandomSmallerPrime();
    std::map<NodePair, int64_t> omega;  // off the diagonal, as {smaller, larger}; the later of repeats wins
    for (const NodePair& e : m.bidirected) {
        omega[{std::min(e.first, e.second), std::max(e.first, e.second)}] = tool.getRandomSmallerPrime();
    }
    std::vector<int64_t> variance(n);
    for (uint64_t i = 0; i < n; ++i) variance[i] = tool.getRandomSmallerPrime();
    std::vector<std::vector<uint64_t>> partners(n);
    for (const auto& [pair, value] : omega) {
        partners[pair.first].push_back(pair.second);
        partners[pair.second].push_back(pair.first);
    }
    for (auto& list : partners) std::sort(list.begin(), list.end());
    auto omegaOf = [&](uint64_t j, uint64_t k) -> int64_t {
        if (j == k) return variance[j];
        const auto it = omega.find({j, k});
        return it == omega.end() ? 0 : it->second;
    };
    auto par = [&m](uint64_t k) { return m.parents[k - 1]; };

    std::vector<int64_t> sigma(n * n);
    sigma[0] = variance[0];
    for (uint64_t i = 1; i < n; ++i) {
        const int64_t v = addMod(multiply(sigma[par(i)], lambda[i], p), omegaOf(0, i), p);
        sigma[i] = sigma[i * n] = v;
    }
    for (uint64_t j = 1; j < n; ++j) {
        const uint64_t c = par(j);
        const std::vector<uint64_t>& joined = partners[j];
        auto next = std::upper_bound(joined.begin(), joined.end(), j - 1);  // partners k >= j
        for (uint64_t k = j; k < n; ++k) {
            const uint64_t d = par(k);
            const int64_t e = multiply(sigma[c * n + k], lambda[j], p);
            const int64_t f = multiply(sigma[j * n + d], lambda[k], p);
            const int64_t h = multiply(sigma[c * n + d], multiply(lambda[j], lambda[k], p), p);
            int64_t r = subMod(addMod(e, f, p), h, p);
            if (k == j) {
                r = addMod(r, variance[j], p);
            } else if (next != joined.end() && *next == k) {
                r = addMod(r, omegaOf(j, k), p);
                ++next;
            }
            sigma[j * n + k] = sigma[k * n + j] = r;
        }
    }

    PlainCounts counts;
    for (uint64_t i = 0; i + 1 < n; ++i) {
        const std::vector<uint64_t>& joined = partners[i];
        auto next = std::upper_bound(joined.begin(), joined.end(), i);
        for (uint64_t j = i + 1; j < n; ++j) {
            if (next != joined.end() && *next == j) {
                ++next;
                continue;
            }
            if (i == 0) {
                ++counts.rootList;
                continue;
            }
            const uint64_t pi = par(i), pj = par(j);
            const int64_t s1 = sigma[pi * n + pj], s2 = sigma[i * n + pj], s3 = sigma[pi * n + j];
            const int64_t s4 = sigma[i * n + j];
            if ((s1 | s2 | s3 | s4) != 0 && multiply(s1, s4, p) != multiply(s3, s2, p)) ++counts.links;
        }
    }
    return counts;
}

/// A dense k x k block matrix with entries uniform in [0, p).
inline BlockMatrix randomBlockMatrix(uint64_t k, int64_t p, std::mt19937_64& g) {
    BlockMatrix m(k, k);
    for (uint64_t i = 0; i < k; ++i) {
        for (uint64_t j = 0; j < k; ++j) {
            for (auto& row : m[i][j]) {
                for (int64_t& x : row) x = static_cast<int64_t>(uniformBelow(g, static_cast<uint64_t>(p)));
            }
        }
    }
    return m;
}

/// The textbook block product, the baseline of the fast one: loops i, j, t;
/// each entry of block (i, j) receives two products, each its own `multiply`
/// (a signed 128-bit product and remainder), and after the four additions of
/// a t step every entry is brought back below p by at most two subtractions
/// (an entry below p plus two residues stays below 3p).
inline BlockMatrix textbookProduct(const BlockMatrix& a, const BlockMatrix& b, int64_t p) {
    BlockMatrix r(a.rows(), b.cols());
    for (uint64_t i = 0; i < a.rows(); ++i) {
        for (uint64_t j = 0; j < b.cols(); ++j) {
            FieldMatrix& s = r[i][j];
            for (uint64_t t = 0; t < a.cols(); ++t) {
                const FieldMatrix& x = a[i][t];
                const FieldMatrix& y = b[t][j];
                for (int row = 0; row < 2; ++row) {
                    for (int col = 0; col < 2; ++col) {
                        s[row][col] += multiply(x[row][0], y[0][col], p) + multiply(x[row][1], y[1][col], p);
                    }
                }
                for (auto& row : s) {
                    for (int64_t& e : row) {
                        for (int twice = 0; twice < 2 && e >= p; ++twice) e -= p;
                    }
                }
            }
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// Peak memory of one identification.
//
// The benchmark process itself holds the matrices and the freed-but-resident
// heap of earlier iterations, so its own high-water mark says little. Each
// measurement therefore starts a fresh copy of the benchmark executable
// (fork, then exec of /proc/self/exe) with the argument --velmora-child=TASK;
// that process notes its resident set, does the task (build the model, run
// identify once), and prints its resident set at the start and its
// high-water mark (VmHWM), in KiB. The difference is what the task needed.

constexpr const char* kChildFlag = "--velmora-child=";

/// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 if absent.
inline long statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

struct PeakMemory {
    double startMiB;  // resident set of the fresh process before the task
    double peakMiB;   // its high-water mark after the task
    double taskMiB() const { return peakMiB - startMiB; }
};

/// In main(), before anything else: if this process is a measuring child,
/// run `work` on its task, print "start peak" in KiB and return the exit code.
inline std::optional<int> runChildIfRequested(int argc, char** argv,
                                              const std::function<void(const std::string&)>& work) {
    const std::size_t flagLength = std::strlen(kChildFlag);
    if (argc != 2 || std::strncmp(argv[1], kChildFlag, flagLength) != 0) return std::nullopt;
    try {
        const long start = statusKiB("VmRSS");
        work(std::string(argv[1] + flagLength));
        const long peak = statusKiB("VmHWM");
        std::printf("%ld %ld\n", start, peak);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "measuring child failed: %s\n", e.what());
        return 2;
    }
}

/// As runChildIfRequested, for a task that returns further numbers (times,
/// counts); the child prints them after "start peak", and runInChild
/// returns them all.
inline std::optional<int> runMeasuringChildIfRequested(
    int argc, char** argv, const std::function<std::vector<double>(const std::string&)>& work) {
    const std::size_t flagLength = std::strlen(kChildFlag);
    if (argc != 2 || std::strncmp(argv[1], kChildFlag, flagLength) != 0) return std::nullopt;
    try {
        const long start = statusKiB("VmRSS");
        const std::vector<double> numbers = work(std::string(argv[1] + flagLength));
        const long peak = statusKiB("VmHWM");
        std::printf("%ld %ld", start, peak);
        for (double x : numbers) std::printf(" %.17g", x);
        std::printf("\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "measuring child failed: %s\n", e.what());
        return 2;
    }
}

/// Runs `task` in a fresh copy of this executable and returns the numbers
/// that it printed. Throws std::runtime_error when the child cannot start
/// or fails.
inline std::vector<double> runInChild(const std::string& task) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const std::string flag = kChildFlag + task;
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        char name[] = "velmora-bench-child";
        char* args[] = {name, const_cast<char*>(flag.c_str()), nullptr};
        execv("/proc/self/exe", args);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("measuring child for '" + task + "' failed");
    }
    std::istringstream in(out);
    std::vector<double> numbers;
    for (double x; in >> x;) numbers.push_back(x);
    if (numbers.size() < 2 || numbers[0] < 0 || numbers[1] < 0) {
        throw std::runtime_error("measuring child for '" + task + "' reported '" + out + "'");
    }
    return numbers;
}

/// Runs `task` in a fresh copy of this executable and returns its memory.
inline PeakMemory measureInChild(const std::string& task) {
    const std::vector<double> numbers = runInChild(task);
    return {numbers[0] / 1024.0, numbers[1] / 1024.0};
}

/// measureInChild, once per task for the whole process (Google Benchmark may
/// call a benchmark function several times while it settles on a count).
inline PeakMemory peakMemoryOnce(const std::string& task) {
    static std::map<std::string, PeakMemory> known;
    const auto it = known.find(task);
    if (it != known.end()) return it->second;
    const PeakMemory m = measureInChild(task);
    known.emplace(task, m);
    return m;
}

// ---------------------------------------------------------------------------
// Results for the summary.

/// The console reporter, which also keeps, per registered benchmark name, the
/// mean time per iteration and the counters of its (last) run. The summaries
/// use CPU time: on a shared machine the wall clock also counts the time the
/// benchmark waits for a core, while the CPU time of a single-threaded run
/// is the work itself (page faults of fresh memory included).
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    /// Colours only on a terminal.
    CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    struct Entry {
        double seconds = 0;     // CPU time of the benchmark thread per iteration
        double realSeconds = 0; // wall-clock time per iteration
        int64_t iterations = 0;
        std::map<std::string, double> counters;
        bool failed = false;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            Entry& e = entries_[run.run_name.function_name];
            e.failed = run.error_occurred;
            e.iterations = run.iterations;
            const double iterations = run.iterations > 0 ? static_cast<double>(run.iterations) : 1.0;
            e.seconds = run.cpu_accumulated_time / iterations;
            e.realSeconds = run.real_accumulated_time / iterations;
            for (const auto& c : run.counters) e.counters[c.first] = c.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const Entry* find(const std::string& name) const {
        const auto it = entries_.find(name);
        return it == entries_.end() || it->second.failed ? nullptr : &it->second;
    }

private:
    std::map<std::string, Entry> entries_;
};

/// Runs the registered benchmarks through a CollectingReporter, then the
/// program's summary of it; returns main's exit code: 1 for unrecognised
/// flags or when the summary reports a failure by returning false.
template <class Summary>
int runBenchmarks(int argc, char** argv, Summary summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool ok = summary(reporter);
    benchmark::Shutdown();
    return ok ? 0 : 1;
}

/// Seconds as a short text in a fitting unit.
inline std::string formatSeconds(double s) {
    char text[32];
    if (s >= 1) {
        std::snprintf(text, sizeof text, "%.2f s", s);
    } else if (s >= 1e-3) {
        std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f us", s * 1e6);
    }
    return text;
}

}  // namespace bench
}  // namespace velmora

#endif  // VELMORA_BENCH_COMMON_H
