// Helpers for the tests that read the golden fixtures: where the fixtures
// are, reading them line by line, and the strict decimal conversions of the
// numbers they hold as text. The recording observer and the primality test
// are in test_support.h.
#ifndef VELMORA_TEST_GOLDEN_H
#define VELMORA_TEST_GOLDEN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace velmora_test

#endif  // VELMORA_TEST_GOLDEN_H
