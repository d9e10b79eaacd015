// Helpers for the tests that read the golden fixtures: where the fixtures
// are, reading them line by line, strict decimal conversions, a run observer
// that records what identify reports, and a primality test to hand to
// identify when a model comes without a prime.
#ifndef VELMORA_TEST_GOLDEN_H
#define VELMORA_TEST_GOLDEN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "field.h"
#include "pipeline.h"

#ifndef VELMORA_GOLDEN_DEFAULT
#define VELMORA_GOLDEN_DEFAULT ""
#endif

namespace velmora_test {

/// VELMORA_GOLDEN when set and non-empty, else the directory fixed at build time.
inline std::string goldenDirectory() {
    const char* env = std::getenv("VELMORA_GOLDEN");
    return (env != nullptr && *env != '\0') ? std::string(env) : std::string(VELMORA_GOLDEN_DEFAULT);
}

/// True when the test command demands the fixtures (VELMORA_REQUIRE_GOLDEN=1).
inline bool goldenRequired() {
    const char* env = std::getenv("VELMORA_REQUIRE_GOLDEN");
    return env != nullptr && std::string(env) == "1";
}

inline bool fileReadable(const std::string& path) { return std::ifstream(path).good(); }

/// The non-empty lines of a text file; throws if it cannot be opened.
inline std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

/// Declares `var` as the golden directory. When models.jsonl is not there,
/// the test fails if the fixtures are required and is skipped otherwise.
#define VELMORA_GOLDEN_DIR_OR_SKIP(var)                                                          \
    const std::string var = ::velmora_test::goldenDirectory();                                  \
    if (!::velmora_test::fileReadable(var + "/models.jsonl")) {                                 \
        if (::velmora_test::goldenRequired()) {                                                 \
            FAIL() << "golden fixtures required but not found in '" << var << "'";              \
        } else {                                                                                \
            GTEST_SKIP() << "golden fixtures not found in '" << var << "' (set VELMORA_GOLDEN)"; \
        }                                                                                       \
    }

/// Strict decimal reading: digits only (a leading '-' for the signed form),
/// no blanks, no overflow.
inline uint64_t parseUint64(const std::string& s) {
    if (s.empty()) throw std::invalid_argument("empty number");
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') throw std::invalid_argument("not a decimal number: " + s);
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        if (v > (UINT64_MAX - digit) / 10) throw std::out_of_range("number too large: " + s);
        v = v * 10 + digit;
    }
    return v;
}

inline int64_t parseInt64(const std::string& s) {
    const bool negative = !s.empty() && s[0] == '-';
    const uint64_t magnitude = parseUint64(negative ? s.substr(1) : s);
    if (magnitude > (negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1)) {
        throw std::out_of_range("number out of range: " + s);
    }
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

inline uint64_t mulMod64(uint64_t a, uint64_t b, uint64_t m) {
    return static_cast<uint64_t>(static_cast<velmora::UInt128>(a) * b % m);
}

inline uint64_t powMod64(uint64_t base, uint64_t e, uint64_t m) {
    uint64_t result = 1 % m;
    base %= m;
    for (; e != 0; e >>= 1) {
        if (e & 1U) result = mulMod64(result, base, m);
        base = mulMod64(base, base, m);
    }
    return result;
}

/// Miller-Rabin with the twelve prime bases 2..37, which decides primality
/// for every number below 3.18 * 10^23 and so for every 64-bit value. Has the
/// signature of velmora::PrimalityTest. Test code only: the library itself
/// gets its primality test from the R side.
inline bool millerRabin(int64_t candidate) {
    if (candidate < 2) return false;
    const uint64_t n = static_cast<uint64_t>(candidate);
    static const uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    for (uint64_t q : kBases) {
        if (n % q == 0) return n == q;
    }
    // n - 1 = d * 2^s with d odd.
    uint64_t d = n - 1;
    int s = 0;
    while ((d & 1U) == 0) {
        d >>= 1;
        ++s;
    }
    for (uint64_t a : kBases) {
        uint64_t x = powMod64(a, d, n);
        if (x == 1 || x == n - 1) continue;
        bool witness = true;
        for (int r = 1; r < s && witness; ++r) {
            x = mulMod64(x, x, n);
            if (x == n - 1) witness = false;
        }
        if (witness) return false;
    }
    return true;
}

/// What the component stage reported about one component.
struct ComponentRecord {
    std::vector<uint64_t> nodes;
    velmora::ComponentAction action = velmora::ComponentAction::kPath;
    uint64_t firstDraw = 0;
    uint64_t drawCount = 0;
    std::vector<uint64_t> exponents;
    bool cycleFound = false;
    uint64_t length = 0;
    uint64_t startPosition = 0;
    std::vector<uint64_t> walk;
    int64_t q[2][2] = {{0, 0}, {0, 0}};
};

/// Records every report of a run, in order.
class RecordingObserver : public velmora::RunObserver {
public:
    std::vector<uint64_t> rootList;
    std::vector<velmora::NodePair> kept;
    std::vector<ComponentRecord> components;
    int linksFoundCalls = 0;
    int runFinishedCalls = 0;
    uint64_t drawCount = 0;
    /// Reports that arrived when no component was open (should stay 0).
    int strayReports = 0;

    void linksFound(const std::vector<uint64_t>& roots, const std::vector<velmora::NodePair>& links) override {
        ++linksFoundCalls;
        rootList = roots;
        kept = links;
    }
    void componentHandled(const std::vector<uint64_t>& component, velmora::ComponentAction action,
                          uint64_t firstDraw, uint64_t count) override {
        ComponentRecord r;
        r.nodes = component;
        r.action = action;
        r.firstDraw = firstDraw;
        r.drawCount = count;
        components.push_back(r);
    }
    void exponentExamined(uint64_t exponent) override {
        if (components.empty()) {
            ++strayReports;
            return;
        }
        components.back().exponents.push_back(exponent);
    }
    void cycleFound(uint64_t length, uint64_t startPosition, const std::vector<uint64_t>& walk, int64_t q00,
                    int64_t q01, int64_t q10, int64_t q11) override {
        if (components.empty() || components.back().cycleFound) {
            ++strayReports;
            return;
        }
        ComponentRecord& r = components.back();
        r.cycleFound = true;
        r.length = length;
        r.startPosition = startPosition;
        r.walk = walk;
        r.q[0][0] = q00;
        r.q[0][1] = q01;
        r.q[1][0] = q10;
        r.q[1][1] = q11;
    }
    void runFinished(uint64_t count) override {
        ++runFinishedCalls;
        drawCount = count;
    }
};

}  // namespace velmora_test

#endif  // VELMORA_TEST_GOLDEN_H
