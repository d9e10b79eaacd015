// Prime field arithmetic and the run's source of randomness.
//
// Every computation of a run happens modulo one prime p in [2^58, 2^59).
// Residues are signed 64-bit values kept in [0, p - 1]; because p < 2^59, a
// sum of two (indeed of up to sixteen) residues never overflows, and a product
// of two residues stays below 2^118.
//
// A run is reproducible from its seed and prime: the generator (MT19937-64),
// its seeding, the mapping of outputs to ranges and the order of the draws
// are all fixed here, written out rather than taken from a standard library
// distribution whose algorithm is implementation-defined.
#ifndef VELMORA_FIELD_H
#define VELMORA_FIELD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

/// Lower bound (inclusive) and upper bound (exclusive) of the run's prime.
constexpr int64_t kPrimeLow = int64_t(1) << 58;
constexpr int64_t kPrimeHigh = int64_t(1) << 59;

/// a * b mod p from the exact signed 128-bit product. The remainder truncates
/// towards zero, so it carries the sign of the product; for canonical a, b the
/// result is canonical. p must not be 0.
inline int64_t multiply(int64_t a, int64_t b, int64_t p) {
    return static_cast<int64_t>((static_cast<Int128>(a) * b) % p);
}

/// a * b mod p for canonical a, b, with the remainder of the 128-bit product
/// found by Barrett reduction instead of a 128-bit division: the same
/// results as multiply, at a fraction of its cost, for the hot loops of the
/// quadratic phase. Falls back to multiply for a p outside [2^58, 2^59).
///
/// With m = floor(2^121 / p) and x = a b < 2^118, the estimate
/// q = floor(floor(x / 2^57) m / 2^64) never exceeds floor(x / p) and falls
/// short of it by less than 5/8 + 1, so x - q p lies in [0, 2p) and one
/// conditional subtraction of p makes it canonical.
class FastModulus {
public:
    explicit FastModulus(int64_t p)
        : p_(static_cast<uint64_t>(p)),
          inRange_(p >= kPrimeLow && p < kPrimeHigh),
          m_(inRange_ ? static_cast<uint64_t>((UInt128(1) << 121) / static_cast<uint64_t>(p)) : 0) {}

    int64_t prime() const { return static_cast<int64_t>(p_); }

    int64_t multiply(int64_t a, int64_t b) const {
        if (!inRange_) return velmora::multiply(a, b, static_cast<int64_t>(p_));
        const UInt128 x = static_cast<UInt128>(static_cast<uint64_t>(a)) * static_cast<uint64_t>(b);
        const uint64_t q = static_cast<uint64_t>((static_cast<UInt128>(static_cast<uint64_t>(x >> 57)) * m_) >> 64);
        uint64_t r = static_cast<uint64_t>(x) - q * p_;
        if (r >= p_) r -= p_;
        return static_cast<int64_t>(r);
    }

private:
    uint64_t p_;
    bool inRange_;
    uint64_t m_;
};

// The residue vocabulary of every computation modulo the run's prime: the
// same five operations for the signed residues of the tree algorithm and the
// unsigned ones of the generic test, all on canonical inputs (in [0, p - 1])
// with canonical results. p < 2^62 is assumed throughout, so that a + b
// cannot overflow; the run's prime is below 2^59.

/// (a + b) mod p for canonical a, b (assumes p < 2^62, so a + b cannot overflow).
inline int64_t addMod(int64_t a, int64_t b, int64_t p) {
    const int64_t s = a + b;
    return s >= p ? s - p : s;
}
inline uint64_t addMod(uint64_t a, uint64_t b, uint64_t p) {
    const uint64_t s = a + b;
    return s >= p ? s - p : s;
}

/// (a - b) mod p for canonical a, b, formed as a + (p - b) and reduced once:
/// p - b lies in [1, p], so the sum lies in [1, 2p - 1].
inline int64_t subMod(int64_t a, int64_t b, int64_t p) { return addMod(a, p - b, p); }
inline uint64_t subMod(uint64_t a, uint64_t b, uint64_t p) { return addMod(a, p - b, p); }

/// -a mod p for a canonical a (0 stays 0).
inline int64_t negMod(int64_t a, int64_t p) { return a == 0 ? 0 : p - a; }
inline uint64_t negMod(uint64_t a, uint64_t p) { return a == 0 ? 0 : p - a; }

/// The exact product of two residues, below (p - 1)^2 < 2^118.
inline UInt128 product(uint64_t a, uint64_t b) { return static_cast<UInt128>(a) * b; }

/// a * b mod p for canonical a, b, from the exact 128-bit product (the
/// unsigned counterpart of multiply; FastModulus gives the same residue
/// without a 128-bit division).
inline uint64_t mulMod(uint64_t a, uint64_t b, uint64_t p) { return static_cast<uint64_t>(product(a, b) % p); }

/// a^-1 mod p for a nonzero residue a (extended Euclid; p is prime). Throws
/// std::logic_error for a = 0.
uint64_t inverse(uint64_t a, uint64_t p);

/// a^e mod p (a^0 = 1).
uint64_t power(uint64_t a, uint64_t e, uint64_t p);

/// Delayed reduction: a product of two residues is below (p - 1)^2 < 2^118,
/// so an unsigned 128-bit sum holding a residue takes 1022 more products
/// before it could overflow. Sums are folded back to a residue every kFold
/// terms and reduced once at the end.
constexpr uint64_t kFold = 1000;

/// A sum of products of canonical residues, reduced once per kFold terms.
class Accumulator {
public:
    explicit Accumulator(uint64_t p) : p_(p) {}
    void add(uint64_t a, uint64_t b) {
        s_ += product(a, b);
        if (++terms_ == kFold) {
            s_ %= p_;
            terms_ = 0;
        }
    }
    uint64_t value() const { return static_cast<uint64_t>(s_ % p_); }

private:
    uint64_t p_;
    UInt128 s_ = 0;
    uint64_t terms_ = 0;
};

/// The 64-bit Mersenne Twister MT19937-64 with its published parameters; the
/// output stream is that of the standard library's std::mt19937_64.
class Mt19937_64 {
public:
    static constexpr std::size_t kStateSize = 312;

    /// Standard initialisation: word 0 is the seed, word i is
    /// f * (w[i-1] ^ (w[i-1] >> 62)) + i modulo 2^64.
    explicit Mt19937_64(uint64_t seed);

    /// Next tempered output.
    uint64_t operator()();

private:
    void twist();

    std::array<uint64_t, kStateSize> state_;
    std::size_t index_;
};

/// Primality test supplied by the caller: true when the candidate is prime.
/// May be null, meaning that no test is available.
using PrimalityTest = bool (*)(int64_t);

/// A fresh seed from the platform's random device and the wall clock.
uint64_t generateSeed();

/// The general generator is seeded with the first output of an MT19937-64
/// seeded with the run's seed, the prime search with its second output.
uint64_t deriveGeneralSeed(uint64_t seed);
uint64_t derivePrimeSeed(uint64_t seed);

/// One output x of g mapped to an odd number in [2^58 + 1, 2^59 - 1]:
/// ((x >> 6) + 2^58) | 1. The shift is the multiply-and-shift downscaling of
/// x to a range of exactly 2^58, which needs no rejection.
int64_t generateCandidate(Mt19937_64& g);

/// The first candidate, drawn from a generator seeded with `seed`, that the
/// test accepts. Throws std::invalid_argument when isPrime is null.
int64_t generatePrime(uint64_t seed, PrimalityTest isPrime);

/// The run's prime and its general generator. Every random field value of a
/// run is one getRandomSmallerPrime() draw from the run's single RandomTool.
class RandomTool {
public:
    /// Seeds the general generator with deriveGeneralSeed(seed) and keeps the
    /// given prime unchanged, or searches one with isPrime. Draws nothing from
    /// the general generator, so its stream does not depend on where the
    /// prime came from.
    RandomTool(uint64_t seed, std::optional<int64_t> prime, PrimalityTest isPrime);

    int64_t getPrime() const { return prime_; }

    /// Uniform value in [lo, hi] (both inclusive) by Lemire's nearly
    /// divisionless multiply-and-shift with rejection of the low word.
    /// lo == hi still consumes one output. Throws std::logic_error if lo > hi.
    int64_t getRandom(int64_t lo, int64_t hi);

    /// Uniform nonzero field value: getRandom(1, p - 1).
    int64_t getRandomSmallerPrime();

    /// Number of getRandom calls made so far (diagnostics and tests).
    uint64_t getDrawCount() const { return draws_; }

private:
    Mt19937_64 generator_;
    int64_t prime_;
    uint64_t draws_ = 0;
};

}  // namespace velmora

#endif  // VELMORA_FIELD_H
