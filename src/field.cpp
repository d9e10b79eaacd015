/*
 * Turns one seed into a run's prime and its stream of random residues, and supplies modular
 * inverse and power. The seed first passes through short-lived generators that yield two derived
 * seeds: one starts the long-lived generator inside RandomTool, the other drives the prime search
 * unless a prime is given. Later draws all advance that one generator, so changing their order
 * changes every value that follows.
 */
#include "field.h"

#include <chrono>
#include <random>
#include <stdexcept>

namespace velmora {

namespace {

// MT19937-64 parameters.
constexpr std::size_t kShift = 156;
constexpr uint64_t kMatrixA = 0xB5026F5AA96619E9ULL;  // 13043109905998158313
constexpr uint64_t kUpperMask = 0xFFFFFFFF80000000ULL;  // the top 33 bits (mask bits 31)
constexpr uint64_t kLowerMask = 0x000000007FFFFFFFULL;
constexpr uint64_t kInitMultiplier = 6364136223846793005ULL;

}  // namespace

// Starting with index_ at kStateSize makes the first output call twist() before any word is read.
Mt19937_64::Mt19937_64(uint64_t seed) : index_(kStateSize) {
    state_[0] = seed;
    for (std::size_t i = 1; i < kStateSize; ++i) {
        const uint64_t prev = state_[i - 1];
        state_[i] = kInitMultiplier * (prev ^ (prev >> 62)) + i;
    }
}

// The update is in place and must run upwards: once i + kShift wraps past the end, it reads words
// already renewed in this pass.
void Mt19937_64::twist() {
    for (std::size_t i = 0; i < kStateSize; ++i) {
        const uint64_t x = (state_[i] & kUpperMask) | (state_[(i + 1) % kStateSize] & kLowerMask);
        uint64_t xA = x >> 1;
        if (x & 1U) xA ^= kMatrixA;
        state_[i] = state_[(i + kShift) % kStateSize] ^ xA;
    }
    index_ = 0;
}

uint64_t Mt19937_64::operator()() {
    if (index_ >= kStateSize) twist();
    uint64_t y = state_[index_++];
    y ^= (y >> 29) & 0x5555555555555555ULL;
    y ^= (y << 17) & 0x71D67FFFEDA60000ULL;
    y ^= (y << 37) & 0xFFF7EEE000000000ULL;
    y ^= y >> 43;
    return y;
}

uint64_t generateSeed() {
    std::random_device device("default");
    const uint64_t r1 = device();
    const uint64_t r2 = device();
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return ((r1 << 32) | r2) ^ static_cast<uint64_t>(t);
}

uint64_t deriveGeneralSeed(uint64_t seed) {
    Mt19937_64 g(seed);
    return g();
}

uint64_t derivePrimeSeed(uint64_t seed) {
    Mt19937_64 g(seed);
    // Discards the output that deriveGeneralSeed returns, so the two derived seeds come from
    // different draws.
    g();
    return g();
}

int64_t generateCandidate(Mt19937_64& g) {
    const uint64_t x = g();
    // x >> 6 is below 2^58, so the sum stays below 2^59, and setting the low bit of an even
    // maximum cannot carry.
    return static_cast<int64_t>(((x >> 6) + (uint64_t(1) << 58)) | 1U);
}

int64_t generatePrime(uint64_t seed, PrimalityTest isPrime) {
    if (isPrime == nullptr) {
        throw std::invalid_argument("No prime supplied and no primality-testing function provided");
    }
    Mt19937_64 g(seed);
    // There is no limit on attempts: a test that rejects every candidate never returns.
    for (;;) {
        const int64_t candidate = generateCandidate(g);
        if (isPrime(candidate)) return candidate;
    }
}

RandomTool::RandomTool(uint64_t seed, std::optional<int64_t> prime, PrimalityTest isPrime)
    : generator_(deriveGeneralSeed(seed)),
      prime_(prime ? *prime : generatePrime(derivePrimeSeed(seed), isPrime)) {}

int64_t RandomTool::getRandom(int64_t lo, int64_t hi) {
    if (lo > hi) {
        throw std::logic_error("getRandom: Call with invalid bounds. Please report this error.");
    }
    // Counts calls, not generator outputs; rejected products below add nothing.
    ++draws_;
    // Subtracting as unsigned avoids signed overflow when lo is negative and hi large.
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // Here range + 1 would wrap to 0 and the modulo below would divide by zero.
    if (range == UINT64_MAX) {
        return static_cast<int64_t>(static_cast<uint64_t>(lo) + generator_());
    }
    // Lemire: the high word of x * d is uniform on [0, d) once products whose
    // low word falls below 2^64 mod d are rejected. The threshold, which costs
    // a division, is only needed when the low word is below d.
    const uint64_t d = range + 1;
    UInt128 product = static_cast<UInt128>(generator_()) * d;
    uint64_t low = static_cast<uint64_t>(product);
    if (low < d) {
        // 0 - d wraps to 2^64 - d, which has the same remainder as 2^64. For d = 3 the threshold
        // is 1, so only a low word of 0 is redrawn.
        const uint64_t threshold = (0 - d) % d;
        while (low < threshold) {
            product = static_cast<UInt128>(generator_()) * d;
            low = static_cast<uint64_t>(product);
        }
    }
    return static_cast<int64_t>(static_cast<uint64_t>(lo) + static_cast<uint64_t>(product >> 64));
}

// Each step keeps s·a congruent to r modulo p for both pairs. For a = 3, p = 7 the remainders run
// 7, 3, 1, 0 and s0 ends at -2, returned as 5; 3 · 5 = 15 = 1 mod 7.
uint64_t inverse(uint64_t a, uint64_t p) {
    int64_t r0 = static_cast<int64_t>(p), r1 = static_cast<int64_t>(a);
    int64_t s0 = 0, s1 = 1;
    while (r1 != 0) {
        const int64_t q = r0 / r1;
        int64_t t = r0 - q * r1;
        r0 = r1;
        r1 = t;
        t = s0 - q * s1;
        s0 = s1;
        s1 = t;
    }
    if (r0 != 1) throw std::logic_error("inverse: the residue is not invertible. Please report this error.");
    return static_cast<uint64_t>(s0 < 0 ? s0 + static_cast<int64_t>(p) : s0);
}

uint64_t power(uint64_t a, uint64_t e, uint64_t p) {
    uint64_t result = 1 % p;
    // Square and multiply over the bits of e, lowest first: e = 5 multiplies in a and a^4.
    for (; e != 0; e >>= 1) {
        if (e & 1U) result = mulMod(result, a, p);
        a = mulMod(a, a, p);
    }
    return result;
}

int64_t RandomTool::getRandomSmallerPrime() { return getRandom(1, prime_ - 1); }

}  // namespace velmora
