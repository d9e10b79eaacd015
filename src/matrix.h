// Matrix algebra over the prime field: 2 x 2 matrices (blocks), matrices of
// such blocks, their products and powers, and the scan of a power's diagonal
// for a block that is not a multiple of the identity.
//
// A k x k block matrix is a 2k x 2k matrix over the field; it is stored as one
// contiguous array of 2 x 2 blocks, row after row, so that M[i][j] is the
// block in row i, column j, and M[i][j][r][c] its entry.
#ifndef VELMORA_MATRIX_H
#define VELMORA_MATRIX_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "control.h"
#include "field.h"

namespace velmora {

/// A 2 x 2 matrix over the field; m[r][c] is row r, column c. Entries are
/// canonical residues.
using FieldMatrix = std::array<std::array<int64_t, 2>, 2>;

constexpr FieldMatrix kZeroBlock = {{{0, 0}, {0, 0}}};
constexpr FieldMatrix kIdentityBlock = {{{1, 0}, {0, 1}}};

/// A rows x cols grid of FieldMatrix blocks in one contiguous array.
class BlockMatrix {
public:
    BlockMatrix() = default;
    BlockMatrix(uint64_t rows, uint64_t cols, const FieldMatrix& fill = kZeroBlock)
        : rows_(rows), cols_(cols), blocks_(rows * cols, fill) {}

    uint64_t rows() const { return rows_; }
    uint64_t cols() const { return cols_; }
    FieldMatrix* operator[](uint64_t row) { return blocks_.data() + row * cols_; }
    const FieldMatrix* operator[](uint64_t row) const { return blocks_.data() + row * cols_; }
    FieldMatrix* data() { return blocks_.data(); }
    const FieldMatrix* data() const { return blocks_.data(); }

    friend bool operator==(const BlockMatrix& a, const BlockMatrix& b) {
        return a.rows_ == b.rows_ && a.cols_ == b.cols_ && a.blocks_ == b.blocks_;
    }
    friend bool operator!=(const BlockMatrix& a, const BlockMatrix& b) { return !(a == b); }

private:
    uint64_t rows_ = 0;
    uint64_t cols_ = 0;
    std::vector<FieldMatrix> blocks_;
};

/// The scalar-block test, in its fixed order: a nonzero [0][1], then
/// [0][0] != [1][1], make a block non-scalar; otherwise a nonzero [1][0] is
/// the form [[x, 0], [c, x]] that an identity-weighted sum of products of
/// component blocks cannot take (an internal fault); otherwise it is scalar.
enum class BlockForm { kScalar, kNonScalar, kLowerDefect };

inline BlockForm classifyBlock(const FieldMatrix& m) {
    if (m[0][1] != 0) return BlockForm::kNonScalar;
    if (m[0][0] != m[1][1]) return BlockForm::kNonScalar;
    if (m[1][0] != 0) return BlockForm::kLowerDefect;
    return BlockForm::kScalar;
}

/// a * b for 2 x 2 blocks (entries canonical).
FieldMatrix matrixMultiply(const FieldMatrix& a, const FieldMatrix& b, int64_t p);

/// a * b for block matrices: a.rows() x b.cols() blocks; a.cols() must equal
/// b.rows(). Exact, with one reduction per accumulated sum. With a control,
/// large products are shared among its threads (by rows, or by columns for
/// a product of few rows), with the same result for every thread count, and
/// the calling thread calls the control's check between its pieces.
BlockMatrix matrixMultiply(const BlockMatrix& a, const BlockMatrix& b, int64_t p, RunControl* control = nullptr);

/// Block (i, j) of a * b, without forming the product.
FieldMatrix productBlock(const BlockMatrix& a, const BlockMatrix& b, uint64_t i, uint64_t j, int64_t p);

/// m^e for a square m and e >= 1 (throws std::invalid_argument for e = 0).
BlockMatrix matrixExponentiate(const BlockMatrix& m, uint64_t e, int64_t p, RunControl* control = nullptr);

/// Scans the diagonal blocks of a square m in increasing order. At the first
/// non-scalar block sets index to its row and returns true; returns false,
/// leaving index alone, when all are scalar. Throws std::logic_error when a
/// block [[x, 0], [c, x]] with c != 0 comes first.
bool hasNonIdentityEntry(const BlockMatrix& m, uint64_t& index);

/// A copy of m with every block multiplied by its own random nonzero factor,
/// one draw per block, row by row, left to right.
BlockMatrix multiplyComponentwise(const BlockMatrix& m, const std::shared_ptr<RandomTool>& tool);

/// Answers hasNonIdentityEntry for powers of one square block matrix M
/// without forming the powers: a scan reads the diagonal blocks of M^e one at
/// a time and stops at the first decisive one, so only those blocks are
/// computed. Block (0, 0) of every power comes from one sweep of the unit row
/// through M (row 0 of M^t for t = 1, 2, ...); other blocks come from the
/// binary powers M^(2^j), formed once by squaring, as a row of one binary
/// power times further binary powers times a column of the last. Every
/// answer, and every failure, is exactly that of the scan of the full power.
class PowerScanner {
public:
    PowerScanner(const BlockMatrix& m, int64_t p, RunControl* control = nullptr);

    /// hasNonIdentityEntry(M^e, index) for e >= 1.
    bool hasNonIdentityEntry(uint64_t e, uint64_t& index);

private:
    std::optional<uint64_t> scan(uint64_t e);
    FieldMatrix diagonalBlock(uint64_t e, uint64_t i);
    const BlockMatrix& binaryPower(unsigned j);
    void fillRowBatch(uint64_t e, uint64_t first);

    const BlockMatrix& m_;
    int64_t p_;
    RunControl* control_;
    uint64_t k_;
    std::deque<BlockMatrix> binaryPowers_;   // M^(2^j) at [j - 1]; a deque keeps references valid
    BlockMatrix sweepRow_;                   // row 0 of M^sweepLength_
    std::vector<FieldMatrix> sweepDiagonal_;  // [t - 1]: block (0, 0) of M^t
    std::map<uint64_t, std::optional<uint64_t>> scans_;
    // Diagonal blocks of the power being scanned, computed a batch of rows
    // at a time (rows [batchFirst_, batchFirst_ + batch_.size())).
    uint64_t batchExponent_ = 0;
    uint64_t batchFirst_ = 0;
    std::vector<FieldMatrix> batch_;
};

}  // namespace velmora

#endif  // VELMORA_MATRIX_H
