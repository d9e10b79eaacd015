// Matrix algebra over the prime field. The block product accumulates exact
// 128-bit sums and reduces them late, skips zero blocks, and PowerScanner
// answers the diagonal scan of a power without forming it; every one of these
// shortcuts must give exactly what the plain definitions give, results and
// failures alike. The references here are written straight from the
// definitions (component_support.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "component_support.h"
#include "field.h"
#include "matrix.h"
#include "test_support.h"

namespace {

using velmora::BlockMatrix;
using velmora::FieldMatrix;
using velmora::kIdentityBlock;
using velmora::kZeroBlock;
using velmora::matrixExponentiate;
using velmora::matrixMultiply;
using velmora_test::ComponentShape;
using velmora_test::Fill;
using velmora_test::kPrimeHigh;
using velmora_test::kPrimeLow;
using velmora_test::kPrimes;
using velmora_test::kUntouched;
using velmora_test::ScanOutcome;
using velmora_test::scanOutcome;
using velmora_test::TestRng;

const std::string kScanFailure = "hasNonIdentityEntry: No solution. Please report this error.";

void expectCanonical(const BlockMatrix& m, int64_t p) {
    for (uint64_t i = 0; i < m.rows(); ++i) {
        for (uint64_t j = 0; j < m.cols(); ++j) {
            for (const auto& row : m[i][j]) {
                for (int64_t x : row) ASSERT_TRUE(x >= 0 && x < p) << "block (" << i << ", " << j << "): " << x;
            }
        }
    }
}

TEST(FieldMatrixProductTest, IdentityAndLargestEntries) {
    for (int64_t p : kPrimes) {
        TestRng rng(static_cast<uint64_t>(p));
        const FieldMatrix b = velmora_test::randomBlock(rng, p);
        EXPECT_EQ(matrixMultiply(kIdentityBlock, b, p), b);
        EXPECT_EQ(matrixMultiply(b, kIdentityBlock, p), b);
        const FieldMatrix top = {{{p - 1, p - 1}, {p - 1, p - 1}}};
        // (p - 1)^2 + (p - 1)^2 = 2 mod p in every entry.
        EXPECT_EQ(matrixMultiply(top, top, p), (FieldMatrix{{{2, 2}, {2, 2}}}));
    }
}

TEST(FieldMatrixProductTest, MatchesDefinitionOnRandomBlocks) {
    for (int64_t p : kPrimes) {
        TestRng rng(7 + static_cast<uint64_t>(p));
        for (int trial = 0; trial < 200; ++trial) {
            const Fill fill = trial % 2 ? Fill::kNearTop : Fill::kUniform;
            const FieldMatrix a = velmora_test::randomBlock(rng, p, fill);
            const FieldMatrix b = velmora_test::randomBlock(rng, p, fill);
            ASSERT_EQ(matrixMultiply(a, b, p), velmora_test::slowProduct(a, b, p));
        }
    }
}

// Shapes (rows x inner times inner x cols). Inner dimensions above 256
// nonzero steps cross the point where the 128-bit sums are folded back to
// residues; entries at or near p - 1 make every product as large as it gets.
struct ProductCase {
    const char* name;
    uint64_t rows, inner, cols;
    Fill fill;
    double zeroShare;
};

const ProductCase kProductCases[] = {
    {"square", 6, 6, 6, Fill::kUniform, 0.0},
    {"square near top, sparse", 17, 17, 17, Fill::kNearTop, 0.5},
    {"rectangular", 3, 7, 4, Fill::kUniform, 0.2},
    {"row times column, long", 1, 600, 1, Fill::kNearTop, 0.0},
    {"row times column, all p - 1", 1, 1030, 1, Fill::kAllTop, 0.0},
    {"column times row", 300, 1, 300, Fill::kNearTop, 0.0},
    {"square times column", 280, 280, 1, Fill::kAllTop, 0.0},
    {"wide and sparse", 2, 700, 3, Fill::kNearTop, 0.4},
    {"mostly zero", 4, 900, 4, Fill::kAllTop, 0.9},
};

TEST(BlockProductTest, MatchesReference) {
    for (const ProductCase& c : kProductCases) {
        for (int64_t p : {kPrimeLow, kPrimeHigh}) {
            SCOPED_TRACE(std::string(c.name) + ", p = " + std::to_string(p));
            TestRng rng(c.rows * 1000003 + c.inner * 1009 + c.cols + static_cast<uint64_t>(p));
            const BlockMatrix a = velmora_test::randomBlockMatrix(rng, c.rows, c.inner, p, c.fill, c.zeroShare);
            const BlockMatrix b = velmora_test::randomBlockMatrix(rng, c.inner, c.cols, p, c.fill, c.zeroShare);
            const BlockMatrix r = matrixMultiply(a, b, p);
            ASSERT_EQ(r.rows(), c.rows);
            ASSERT_EQ(r.cols(), c.cols);
            expectCanonical(r, p);
            ASSERT_TRUE(r == velmora_test::slowProduct(a, b, p));
        }
    }
}

TEST(BlockProductTest, ProductBlockMatchesFullProduct) {
    TestRng rng(11);
    const int64_t p = kPrimeHigh;
    // 1030 inner steps: more than the 128-bit sums could take unfolded.
    const BlockMatrix a = velmora_test::randomBlockMatrix(rng, 5, 1030, p, Fill::kNearTop, 0.05);
    const BlockMatrix b = velmora_test::randomBlockMatrix(rng, 1030, 4, p, Fill::kNearTop, 0.05);
    const BlockMatrix full = velmora_test::slowProduct(a, b, p);
    for (uint64_t i = 0; i < 5; ++i) {
        for (uint64_t j = 0; j < 4; ++j) EXPECT_EQ(velmora::productBlock(a, b, i, j, p), full[i][j]);
    }
}

TEST(BlockProductTest, EmptyShapes) {
    const int64_t p = kPrimeLow;
    TestRng rng(3);
    const BlockMatrix b = velmora_test::randomBlockMatrix(rng, 3, 2, p, Fill::kUniform);
    const BlockMatrix none = matrixMultiply(BlockMatrix(0, 3), b, p);
    EXPECT_EQ(none.rows(), 0U);

    const BlockMatrix a = velmora_test::randomBlockMatrix(rng, 2, 3, p, Fill::kUniform);
    const BlockMatrix emptyRows = matrixMultiply(a, BlockMatrix(3, 0), p);
    EXPECT_EQ(emptyRows.rows(), 2U);
    EXPECT_EQ(emptyRows.cols(), 0U);
}

TEST(MatrixExponentiateTest, MatchesRepeatedProducts) {
    for (int64_t p : {kPrimeLow, kPrimeHigh}) {
        TestRng rng(static_cast<uint64_t>(p) ^ 0x5eed);
        const BlockMatrix dense = velmora_test::randomBlockMatrix(rng, 5, 5, p, Fill::kNearTop);
        const BlockMatrix component = velmora_test::componentMatrix(velmora_test::randomShape(rng, 7, 0.3), rng, p);
        for (const BlockMatrix* m : {&dense, &component}) {
            for (uint64_t e : {1, 2, 3, 4, 5, 37}) {
                SCOPED_TRACE("k = " + std::to_string(m->rows()) + ", e = " + std::to_string(e));
                ASSERT_TRUE(matrixExponentiate(*m, e, p) == velmora_test::slowPower(*m, e, p));
            }
        }
    }
}

TEST(MatrixExponentiateTest, ExponentZeroIsRejected) {
    TestRng rng(5);
    const BlockMatrix m = velmora_test::randomBlockMatrix(rng, 3, 3, kPrimeLow, Fill::kUniform);
    EXPECT_THROW(matrixExponentiate(m, 0, kPrimeLow), std::invalid_argument);
}

// Diagonal blocks by kind; off-diagonal blocks are filled with non-scalar
// blocks that the scan must never look at.
struct ScanCase {
    const char* name;
    std::vector<FieldMatrix> diagonal;
    ScanOutcome expected;
};

TEST(HasNonIdentityEntryTest, ScansDiagonalInOrder) {
    const FieldMatrix zero = kZeroBlock;
    const FieldMatrix scalar = {{{7, 0}, {0, 7}}};
    const FieldMatrix upper = {{{7, 3}, {0, 7}}};     // [[x, y], [0, x]]
    const FieldMatrix unequal = {{{7, 0}, {0, 9}}};   // [[x, 0], [0, z]]
    const FieldMatrix lower = {{{7, 0}, {5, 7}}};     // [[x, 0], [c, x]]
    const FieldMatrix lowerUpper = {{{7, 3}, {5, 7}}};  // [0][1] decides before [1][0]
    const FieldMatrix lowerUnequal = {{{7, 0}, {5, 9}}};  // so does [0][0] != [1][1]
    const std::string err = kScanFailure;
    const ScanCase cases[] = {
        {"no rows", {}, {false, kUntouched, ""}},
        {"scalar and zero only", {scalar, zero, scalar}, {false, kUntouched, ""}},
        {"[[x, y], [0, x]]", {scalar, upper, zero}, {true, 1, ""}},
        {"[[x, 0], [0, z]]", {zero, scalar, unequal}, {true, 2, ""}},
        {"two non-scalar: the lower row", {scalar, unequal, upper}, {true, 1, ""}},
        {"lower form first", {lower, upper}, {false, kUntouched, err}},
        {"lower form after a scalar", {scalar, lower, upper}, {false, kUntouched, err}},
        {"lower form after the non-scalar block", {upper, lower}, {true, 0, ""}},
        {"lower form with y != 0 is non-scalar", {lowerUpper}, {true, 0, ""}},
        {"lower form with x != z is non-scalar", {scalar, lowerUnequal}, {true, 1, ""}},
    };
    const FieldMatrix noise = {{{1, 2}, {3, 4}}};
    for (const ScanCase& c : cases) {
        BlockMatrix m(c.diagonal.size(), c.diagonal.size(), noise);
        for (uint64_t i = 0; i < c.diagonal.size(); ++i) m[i][i] = c.diagonal[i];
        const ScanOutcome got =
            scanOutcome([&](uint64_t& index) { return velmora::hasNonIdentityEntry(m, index); });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(MultiplyComponentwiseTest, OneDrawPerBlockInRowOrder) {
    const int64_t p = kPrimeHigh;
    TestRng rng(17);
    BlockMatrix m = velmora_test::randomBlockMatrix(rng, 2, 3, p, Fill::kNearTop);
    m[0][1] = kZeroBlock;
    m[1][2][0][1] = 0;
    m[1][0][1][1] = 0;
    auto tool = std::make_shared<velmora::RandomTool>(42, p, nullptr);
    velmora::RandomTool replay(42, p, nullptr);

    const BlockMatrix r = velmora::multiplyComponentwise(m, tool);
    EXPECT_EQ(tool->getDrawCount(), 6U);
    ASSERT_EQ(r.rows(), 2U);
    ASSERT_EQ(r.cols(), 3U);
    for (uint64_t i = 0; i < 2; ++i) {
        for (uint64_t j = 0; j < 3; ++j) {
            EXPECT_EQ(r[i][j], velmora_test::scaled(m[i][j], replay.getRandomSmallerPrime(), p))
                << "block (" << i << ", " << j << ")";
        }
    }
    EXPECT_EQ(r[0][1], kZeroBlock);
    EXPECT_EQ(r[1][2][0][1], 0);
    EXPECT_EQ(r[1][0][1][1], 0);
}

// PowerScanner against the scan of the full power, for every exponent
// 1..k. One scanner is asked in a scrambled order with repeats, another in
// descending order (so that a scan follows one of a larger exponent that
// stopped early), so that its caches and row batches are entered from
// different states.
using Builder = BlockMatrix (*)(TestRng&, uint64_t k, int64_t p);

struct ScannerCase {
    const char* name;
    uint64_t k;
    Builder build;
};

template <ComponentShape (*shape)(TestRng&, uint64_t)>
BlockMatrix fromShape(TestRng& rng, uint64_t k, int64_t p) {
    return velmora_test::componentMatrix(shape(rng, k), rng, p);
}

ComponentShape isolated(TestRng&, uint64_t k) {
    ComponentShape s;
    s.k = k;
    return s;
}

ComponentShape forest(TestRng& rng, uint64_t k) { return velmora_test::randomShape(rng, k, 0.0); }

ComponentShape denseCycles(TestRng& rng, uint64_t k) { return velmora_test::randomShape(rng, k, 0.4); }

ComponentShape sparseCycles(TestRng& rng, uint64_t k) { return velmora_test::randomShape(rng, k, 2.5 / k); }

// A triangle among the last positions, apart from a forest on the rest: the
// first non-scalar row is late for every exponent.
ComponentShape lateTriangle(TestRng& rng, uint64_t k) {
    ComponentShape s = velmora_test::randomShape(rng, k - 3, 0.0);
    s.k = k;
    s.triangle(k - 3, k - 2, k - 1);
    return s;
}

// A triangle at the end of a chain: the first non-scalar row moves towards
// the front as the exponent grows and walks reach the triangle and return.
ComponentShape chainToTriangle(TestRng&, uint64_t k) {
    ComponentShape s;
    s.k = k;
    for (uint64_t v = 1; v + 2 < k; ++v) s.pairedLinks.emplace_back(v - 1, v);
    s.triangle(k - 3, k - 2, k - 1);
    return s;
}

// Position 0 apart; 1 - 2 - ... - 6 and the triangle 6, 7, 8: row 1 turns
// non-scalar at 5 + 3 + 5 = 13 steps, so exponents on both sides of 13 stop
// at different rows.
ComponentShape rowOneAtThirteen(TestRng&, uint64_t k) {
    ComponentShape s;
    s.k = k;
    for (uint64_t v = 1; v < 6; ++v) s.pairedLinks.emplace_back(v, v + 1);
    s.triangle(6, 7, 8);
    return s;
}

// A lower-form pair somewhere, before or after a triangle.
ComponentShape lowerPair(TestRng& rng, uint64_t k) {
    ComponentShape s;
    s.k = k;
    std::vector<uint64_t> pos(k);
    for (uint64_t i = 0; i < k; ++i) pos[i] = i;
    for (uint64_t i = k - 1; i > 0; --i) std::swap(pos[i], pos[rng.uniform(0, i)]);
    s.lowerLinks.emplace_back(pos[0], pos[1]);
    s.triangle(pos[2], pos[3], pos[4]);
    for (uint64_t i = 6; i < k; ++i) s.pairedLinks.emplace_back(pos[i - 1], pos[i]);
    return s;
}

// The lower-form pair at row 0, where block (0, 0) of every power comes from
// the row sweep.
ComponentShape lowerAtRowZero(TestRng& rng, uint64_t k) {
    ComponentShape s = velmora_test::randomShape(rng, k, 0.3);
    s.pairedLinks.erase(std::remove_if(s.pairedLinks.begin(), s.pairedLinks.end(),
                                       [](const auto& l) { return l.first < 2 || l.second < 2; }),
                        s.pairedLinks.end());
    s.lowerLinks.emplace_back(0, 1);
    return s;
}

ComponentShape genericLinks(TestRng& rng, uint64_t k) {
    ComponentShape s;
    s.k = k;
    for (int i = 0; i < 3; ++i) {
        const uint64_t x = rng.uniform(0, k - 1), y = rng.uniform(0, k - 1);
        if (x != y) s.genericLinks.emplace_back(x, y);
    }
    return s;
}

// Scalar diagonal everywhere but in the last row, which holds [[d, 1], [0, d]]
// (non-scalar in every power) or [[d, 0], [1, d]] (the lower form in every
// power). With k - 1 a power of two the last row is a row batch of its own.
BlockMatrix lastRowUpper(TestRng& rng, uint64_t k, int64_t p) {
    BlockMatrix m = velmora_test::componentMatrix(isolated(rng, k), rng, p);
    m[k - 1][k - 1][0][1] = 1;
    return m;
}

BlockMatrix lastRowLower(TestRng& rng, uint64_t k, int64_t p) {
    BlockMatrix m = velmora_test::componentMatrix(isolated(rng, k), rng, p);
    m[k - 1][k - 1][1][0] = 1;
    return m;
}

TEST(PowerScannerTest, EqualsScanOfFullPower) {
    const ScannerCase cases[] = {
        {"isolated", 9, fromShape<isolated>},
        {"forest", 15, fromShape<forest>},
        {"dense cycles", 12, fromShape<denseCycles>},
        {"sparse cycles", 24, fromShape<sparseCycles>},
        {"late triangle", 21, fromShape<lateTriangle>},
        {"late triangle", 37, fromShape<lateTriangle>},
        {"chain to triangle", 23, fromShape<chainToTriangle>},
        {"row 1 at 13 steps", 24, fromShape<rowOneAtThirteen>},
        {"lower pair", 16, fromShape<lowerPair>},
        {"lower pair", 31, fromShape<lowerPair>},
        {"lower at row 0", 13, fromShape<lowerAtRowZero>},
        {"generic links", 19, fromShape<genericLinks>},
        {"single position", 1, fromShape<isolated>},
        {"last row upper", 17, lastRowUpper},
        {"last row upper", 33, lastRowUpper},
        {"last row lower", 17, lastRowLower},
    };
    int lateHits = 0, failures = 0, misses = 0;
    for (const ScannerCase& c : cases) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const int64_t p = kPrimes[seed % 3];
            TestRng rng(seed * 7919 + c.k);
            const BlockMatrix m = c.build(rng, c.k, p);
            std::vector<uint64_t> scrambled;
            for (uint64_t e = 1; e <= c.k; ++e) scrambled.push_back(e);
            for (uint64_t i = c.k - 1; i > 0; --i) std::swap(scrambled[i], scrambled[rng.uniform(0, i)]);
            for (uint64_t i = 0; i < c.k; i += 3) scrambled.push_back(scrambled[i]);
            std::vector<uint64_t> descending;
            for (uint64_t e = c.k; e >= 1; --e) descending.push_back(e);

            std::vector<ScanOutcome> plain(c.k + 1);
            for (uint64_t e = 1; e <= c.k; ++e) {
                const BlockMatrix power = matrixExponentiate(m, e, p);
                plain[e] = scanOutcome([&](uint64_t& index) { return velmora::hasNonIdentityEntry(power, index); });
                lateHits += plain[e].found && plain[e].index >= c.k / 2;
                failures += !plain[e].error.empty();
                misses += !plain[e].found && plain[e].error.empty();
            }
            for (const std::vector<uint64_t>* order : {&scrambled, &descending}) {
                velmora::PowerScanner scanner(m, p);
                for (uint64_t e : *order) {
                    const ScanOutcome fast =
                        scanOutcome([&](uint64_t& index) { return scanner.hasNonIdentityEntry(e, index); });
                    ASSERT_EQ(fast, plain[e]) << c.name << ", k = " << c.k << ", seed " << seed << ", e = " << e
                                              << (order == &scrambled ? " (scrambled)" : " (descending)");
                }
            }
        }
    }
    // The table must reach the cases it is meant for.
    EXPECT_GT(lateHits, 0);
    EXPECT_GT(failures, 0);
    EXPECT_GT(misses, 0);
}

}  // namespace
