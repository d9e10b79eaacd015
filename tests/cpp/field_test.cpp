// Prime field arithmetic, the run's generator and its mapping of outputs to
// ranges, seeds and the prime search. The standard library's std::mt19937_64
// serves as the reference generator; libstdc++'s uniform_int_distribution
// downscales 64-bit ranges by the same multiply-and-shift with rejection, so
// it is an independent reference for getRandom.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "field.h"
#include "test_support.h"

namespace {

using velmora::Int128;
using velmora::RandomTool;
using velmora::UInt128;
using velmora_test::expectThrowExactly;
using velmora_test::kTwo58;
using velmora_test::kTwo59;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kTwo62 = int64_t(1) << 62;

// The list holds both ends of the 64-bit range and 5489, the default seed of std::mt19937_64.
const uint64_t kSeeds[] = {0, 1, 5489, 0x0123456789ABCDEFULL, UINT64_MAX};

TEST(Mt19937_64Test, MatchesStandardEngineWellPastOneBlock) {
    for (uint64_t seed : kSeeds) {
        velmora::Mt19937_64 ours(seed);
        std::mt19937_64 reference(seed);
        // The twister regenerates its state of 312 words each time they are used up, so 1567
        // outputs run through five full blocks and seven outputs into the sixth. A mistake in the
        // regeneration step would not show within the first block.
        for (int i = 0; i < 5 * 312 + 7; ++i) {
            ASSERT_EQ(ours(), reference()) << "seed " << seed << ", output " << i;
        }
    }
}

// The order of the two outputs matters to the tests below: they seed a reference engine with
// deriveGeneralSeed and repeat the prime search from derivePrimeSeed.
TEST(SeedTest, DerivedSeedsAreFirstAndSecondOutputs) {
    for (uint64_t seed : kSeeds) {
        std::mt19937_64 reference(seed);
        const uint64_t first = reference();
        const uint64_t second = reference();
        EXPECT_EQ(velmora::deriveGeneralSeed(seed), first) << "seed " << seed;
        EXPECT_EQ(velmora::derivePrimeSeed(seed), second) << "seed " << seed;
    }
}

TEST(GenerateCandidateTest, MapsEachOutputToAnOddNumberInRange) {
    for (uint64_t seed : kSeeds) {
        velmora::Mt19937_64 g(seed);
        std::mt19937_64 reference(seed);
        for (int i = 0; i < 1000; ++i) {
            const uint64_t x = reference();
            // The shift leaves 58 bits, the sum moves them to [2^58, 2^59 - 1] and the last bit is
            // set to make the number odd. So x = 0 gives 2^58 + 1 and x = 2^64 - 1 gives 2^59 - 1,
            // the two bounds asserted below.
            const int64_t expected = static_cast<int64_t>(((x >> 6) + (uint64_t(1) << 58)) | 1U);
            const int64_t c = velmora::generateCandidate(g);
            ASSERT_EQ(c, expected) << "seed " << seed << ", candidate " << i;
            ASSERT_EQ(c & 1, 1);
            ASSERT_GE(c, kTwo58 + 1);
            ASSERT_LE(c, kTwo59 - 1);
        }
    }
}

TEST(MultiplyTest, ReducesTheExactProduct) {
    const int64_t bigP = kTwo59 - 1;  // need not be prime for the arithmetic
    // The square of 2^32 is 2^64, which a 64-bit product would truncate to 0. Its true remainders
    // are 2^5 = 32 modulo 2^59 - 1 and 2 modulo 7.
    const int64_t two32 = int64_t(1) << 32;
    struct Case {
        int64_t a, b, p, expected;
    };
    const Case cases[] = {
        {6, 6, 7, 1},                        // (p - 1)^2 = 1
        {bigP - 1, bigP - 1, bigP, 1},       // the same near 2^59: needs the 128-bit product
        {kTwo58 - 1, kTwo58 - 2, kTwo58 + 1, 6},  // (-2)(-3) = 6 modulo 2^58 + 1
        {0, bigP - 1, bigP, 0},
        {two32, two32, bigP, static_cast<int64_t>((UInt128(1) << 64) % UInt128(bigP))},
        {two32, two32, 7, static_cast<int64_t>((UInt128(1) << 64) % 7)},
        {-3, 5, 7, -1},                      // the remainder keeps the sign of the product
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velmora::multiply(c.a, c.b, c.p), c.expected) << c.a << " * " << c.b << " mod " << c.p;
    }
}

TEST(FastModulusTest, AgreesWithMultiplyOnCanonicalValues) {
    // The moduli at the ends of the range (prime or not), the ends of every
    // residue range, and random residues; a modulus outside the range falls
    // back to multiply.
    std::mt19937_64 g(314);
    for (int64_t p : {kTwo58, kTwo58 + 1, velmora_test::kPrimeLow, velmora_test::kPrimeMid,
                      velmora_test::kPrimeHigh, kTwo59 - 1, int64_t(7), kTwo59 + 1}) {
        const velmora::FastModulus mod(p);
        std::vector<int64_t> values = {0, 1, 2, p / 2, p - 2, p - 1};
        // The remainder keeps each operand in [0, p - 1], the canonical values this comparison is
        // about.
        for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int64_t>(g() % static_cast<uint64_t>(p)));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // There are 2006 values, and 7 has no common factor with 2006, so b runs through all
            // of them once, in another order. No index is paired with itself, which is why squares
            // get their own check below.
            const int64_t a = values[i], b = values[(i * 7 + 3) % values.size()];
            ASSERT_EQ(mod.multiply(a, b), velmora::multiply(a, b, p)) << a << " * " << b << " mod " << p;
            ASSERT_EQ(mod.multiply(a, a), velmora::multiply(a, a, p)) << a << "^2 mod " << p;
        }
    }
}

TEST(GetRandomTest, MatchesStandardDistributionForEveryKindOfRange) {
#if !defined(__GLIBCXX__) || _GLIBCXX_RELEASE < 11
    GTEST_SKIP() << "the reference needs libstdc++'s multiply-and-shift uniform_int_distribution";
#else
    const int64_t p = 576460752303423433;  // a prime just below 2^59
    struct Bounds {
        int64_t lo, hi;
    };
    // In these notes d = hi - lo + 1 is the number of values in the range. An output is rejected
    // when the low half of its product with d is below 2^64 mod d; for d = 2^63 + 1 that threshold
    // is 2^63 - 1, hence about half.
    const Bounds bounds[] = {
        {0, 1},
        {1, 6},
        {-10, -3},
        {5, 5},                           // a single value still consumes one output
        {1, p - 1},                       // getRandomSmallerPrime's range
        {-1, kMax},                       // d = 2^63 + 1: about half of all outputs rejected
        {kMin, 5},                        // d = 2^63 + 6
        {-kTwo62, kTwo62 + 3},            // d = 2^63 + 4
        {kMin, kMax - 1},                 // d = 2^64 - 1: threshold 1
        {kMin + 1, kMax},                 // the same range, shifted
        {kMin, kMax},                     // the full range: no downscaling
    };
    for (uint64_t seed : {uint64_t(0), uint64_t(42), UINT64_MAX}) {
        for (const Bounds& b : bounds) {
            // Tool and engine start afresh for each range, so a range that leaves them out of step
            // cannot disturb the next one.
            RandomTool tool(seed, p, nullptr);
            // The tool draws from a generator seeded with the derived seed, not with the seed
            // itself, so the reference must start there too.
            std::mt19937_64 engine(velmora::deriveGeneralSeed(seed));
            std::uniform_int_distribution<int64_t> dist(b.lo, b.hi);
            const int calls = 2000;
            for (int i = 0; i < calls; ++i) {
                ASSERT_EQ(tool.getRandom(b.lo, b.hi), dist(engine))
                    << "seed " << seed << ", [" << b.lo << ", " << b.hi << "], draw " << i;
            }
            // The count is of calls, not of generator outputs: ranges with rejection consume more
            // than 2000 outputs but still count 2000 draws.
            EXPECT_EQ(tool.getDrawCount(), uint64_t(calls));
            // Both consumed the same number of outputs: the next raw output agrees.
            const uint64_t raw = engine();
            // The full range maps an output to kMin + raw, so it exposes the generator's next
            // output directly. The sum is taken unsigned because it may wrap: raw = 2^63 gives 0.
            EXPECT_EQ(tool.getRandom(kMin, kMax), static_cast<int64_t>(static_cast<uint64_t>(kMin) + raw))
                << "out of step after [" << b.lo << ", " << b.hi << "], seed " << seed;
        }
    }
#endif
}

TEST(GetRandomTest, SingleValueRangeConsumesExactlyOneOutput) {
    const uint64_t seed = 7;
    RandomTool tool(seed, int64_t(1000003), nullptr);
    std::mt19937_64 engine(velmora::deriveGeneralSeed(seed));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tool.getRandom(5, 5), 5);
        // The reference discards one output for each single-value draw; the full-range draw below
        // then differs if the tool consumed none or several.
        engine();
        EXPECT_EQ(tool.getRandom(-9, -9), -9);
        engine();
        EXPECT_EQ(tool.getRandom(kMin, kMax), static_cast<int64_t>(static_cast<uint64_t>(kMin) + engine()));
    }
    // Five rounds of three calls, the single-value ones counted like the others.
    EXPECT_EQ(tool.getDrawCount(), 15U);
}

TEST(GetRandomTest, InvertedBoundsThrow) {
    const std::string msg = "getRandom: Call with invalid bounds. Please report this error.";
    RandomTool tool(1, int64_t(1000003), nullptr);
    expectThrowExactly<std::logic_error>([&] { tool.getRandom(6, 5); }, msg);
    // Bounds compare as signed numbers: [0, -1] is empty, not the whole range.
    expectThrowExactly<std::logic_error>([&] { tool.getRandom(0, -1); }, msg);
    // Computed modulo 2^64, hi - lo + 1 would be 2 here and 0 for the pairs above, so the width
    // alone does not reveal inverted bounds.
    expectThrowExactly<std::logic_error>([&] { tool.getRandom(kMax, kMin); }, msg);
}

// Accepts the third candidate it is shown and records every candidate.
std::vector<int64_t> gCandidates;
// The decision depends on the size of the shared vector, so gCandidates must be cleared before
// each search. With three entries left over, the size would start at 4 and no candidate would be
// accepted.
bool acceptThird(int64_t candidate) {
    gCandidates.push_back(candidate);
    return gCandidates.size() == 3;
}

TEST(GeneratePrimeTest, ReturnsTheFirstAcceptedCandidateTestingEachOnce) {
    const uint64_t seed = 12345;
    gCandidates.clear();
    const int64_t prime = velmora::generatePrime(seed, acceptThird);

    // Replaying the candidates from the same seed shows that the search seeds its generator with
    // the seed it is given and skips or repeats none of them.
    velmora::Mt19937_64 g(seed);
    std::vector<int64_t> expected;
    for (int i = 0; i < 3; ++i) expected.push_back(velmora::generateCandidate(g));
    EXPECT_EQ(gCandidates, expected);
    EXPECT_EQ(prime, expected[2]);
}

TEST(GeneratePrimeTest, NullTestThrows) {
    const std::string msg = "No prime supplied and no primality-testing function provided";
    expectThrowExactly<std::invalid_argument>([] { velmora::generatePrime(3, nullptr); }, msg);
    // Without a given prime the constructor has to search, so a null test fails here with the same
    // message as in generatePrime.
    expectThrowExactly<std::invalid_argument>([] { RandomTool(3, std::nullopt, nullptr); }, msg);
}

TEST(RandomToolTest, KeepsAGivenPrimeWithoutTestingIt) {
    // None of these would pass a primality test: 100 and the powers of two are even, and -1 is
    // negative. They are kept unchanged all the same.
    for (int64_t given : {int64_t(100), kTwo58, kTwo59, int64_t(-1)}) {
        gCandidates.clear();
        RandomTool tool(9, given, acceptThird);
        EXPECT_EQ(tool.getPrime(), given);
        EXPECT_TRUE(gCandidates.empty()) << "the test was called for a given prime";
    }
}

TEST(RandomToolTest, StreamDoesNotDependOnWhereThePrimeCameFrom) {
    for (uint64_t seed : {uint64_t(0), uint64_t(2024), UINT64_MAX}) {
        gCandidates.clear();
        RandomTool searched(seed, std::nullopt, acceptThird);
        EXPECT_EQ(searched.getPrime(), gCandidates.at(2));
        // The search in the constructor left three candidates behind; the repeated search needs an
        // empty list to stop at its third again.
        gCandidates.clear();
        EXPECT_EQ(searched.getPrime(), velmora::generatePrime(velmora::derivePrimeSeed(seed), acceptThird));

        const int64_t p = searched.getPrime();
        // This tool performs no search, so equal draws below show that searching for a prime takes
        // nothing from the stream of random numbers. The null test is allowed because the prime is
        // given.
        RandomTool given(seed, p, nullptr);
        for (int i = 0; i < 200; ++i) {
            const int64_t x = searched.getRandomSmallerPrime();
            ASSERT_EQ(given.getRandomSmallerPrime(), x) << "seed " << seed << ", draw " << i;
            ASSERT_GE(x, 1);
            ASSERT_LE(x, p - 1);
            // Mixing a second range into the sequence checks that the two tools stay in step
            // across different kinds of draws.
            ASSERT_EQ(searched.getRandom(-3, 3), given.getRandom(-3, 3));
        }
    }
}

}  // namespace
