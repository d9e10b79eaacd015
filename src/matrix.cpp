#include "matrix.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

namespace velmora {

namespace {

// Delayed reduction. Entries are residues below p < 2^59, so one product is
// below 2^118, and an unsigned 128-bit accumulator that holds a residue takes
// 1022 further products before it could overflow 2^128. Every t step of a
// block product adds two products to each accumulator, so sums are folded
// back to a residue every 256 steps and reduced once at the end.
constexpr uint64_t kFoldSteps = 256;

inline uint64_t reduce(UInt128 x, uint64_t p) { return static_cast<uint64_t>(x % p); }

// Accumulates the 2 x 2 product a * b into acc[0..3] (row-major).
inline void accumulate(UInt128* acc, const FieldMatrix& a, const FieldMatrix& b) {
    const uint64_t a00 = a[0][0], a01 = a[0][1], a10 = a[1][0], a11 = a[1][1];
    const uint64_t b00 = b[0][0], b01 = b[0][1], b10 = b[1][0], b11 = b[1][1];
    acc[0] += static_cast<UInt128>(a00) * b00 + static_cast<UInt128>(a01) * b10;
    acc[1] += static_cast<UInt128>(a00) * b01 + static_cast<UInt128>(a01) * b11;
    acc[2] += static_cast<UInt128>(a10) * b00 + static_cast<UInt128>(a11) * b10;
    acc[3] += static_cast<UInt128>(a10) * b01 + static_cast<UInt128>(a11) * b11;
}

inline bool isZeroBlock(const FieldMatrix& a) {
    return (a[0][0] | a[0][1] | a[1][0] | a[1][1]) == 0;
}

// Columns [j0, j1) of rows [i0, i1) of c = a * b, where a is rows x inner
// blocks and b is inner x cols blocks, all stored contiguously row after
// row. c must not alias a or b. Every entry of c is the same sum, reduced at
// the same steps, whichever piece of c a call computes: the pieces of a
// product shared among threads add up to exactly the serial product.
//
// Loop order i, t, j: one block of a stays in registers while a row of b
// streams past and the accumulators of c's row i (4 * cols 128-bit sums) stay
// in the first-level cache. Zero blocks of a, frequent in component
// matrices, are skipped.
void blockProductPiece(const FieldMatrix* a, uint64_t inner, const FieldMatrix* b, uint64_t cols, FieldMatrix* c,
                       int64_t p, uint64_t i0, uint64_t i1, uint64_t j0, uint64_t j1) {
    const uint64_t up = static_cast<uint64_t>(p);
    const uint64_t width = j1 - j0;
    std::vector<UInt128> acc(4 * width);
    for (uint64_t i = i0; i < i1; ++i) {
        std::fill(acc.begin(), acc.end(), 0);
        const FieldMatrix* aRow = a + i * inner;
        uint64_t steps = 0;
        for (uint64_t t = 0; t < inner; ++t) {
            const FieldMatrix& blk = aRow[t];
            if (isZeroBlock(blk)) continue;
            const uint64_t a00 = blk[0][0], a01 = blk[0][1], a10 = blk[1][0], a11 = blk[1][1];
            const FieldMatrix* bRow = b + t * cols;
            UInt128* s = acc.data();
            for (uint64_t j = j0; j < j1; ++j, s += 4) {
                const uint64_t b00 = bRow[j][0][0], b01 = bRow[j][0][1];
                const uint64_t b10 = bRow[j][1][0], b11 = bRow[j][1][1];
                s[0] += static_cast<UInt128>(a00) * b00 + static_cast<UInt128>(a01) * b10;
                s[1] += static_cast<UInt128>(a00) * b01 + static_cast<UInt128>(a01) * b11;
                s[2] += static_cast<UInt128>(a10) * b00 + static_cast<UInt128>(a11) * b10;
                s[3] += static_cast<UInt128>(a10) * b01 + static_cast<UInt128>(a11) * b11;
            }
            if (++steps == kFoldSteps) {
                for (UInt128& x : acc) x = reduce(x, up);
                steps = 0;
            }
        }
        FieldMatrix* cRow = c + i * cols;
        for (uint64_t j = j0; j < j1; ++j) {
            const UInt128* s = acc.data() + 4 * (j - j0);
            cRow[j] = {{{int64_t(reduce(s[0], up)), int64_t(reduce(s[1], up))},
                        {int64_t(reduce(s[2], up)), int64_t(reduce(s[3], up))}}};
        }
    }
}

// Products below this many block products are not worth a thread.
constexpr uint64_t kThreadedWork = uint64_t(1) << 18;

// c = a * b, cut into pieces: rows of c, or column ranges when c has too
// few rows to share. The calling thread takes pieces too and calls the
// control's check after each; the other threads only compute. A check that
// throws (a stop) makes the other threads finish their current piece and
// take no more; they are joined before the exception leaves.
void blockProduct(const FieldMatrix* a, uint64_t rows, uint64_t inner, const FieldMatrix* b, uint64_t cols,
                  FieldMatrix* c, int64_t p, RunControl* control) {
    const uint64_t work = rows * inner * cols;
    const unsigned threads = work < kThreadedWork || !control ? 1 : control->threads();
    if (rows == 0 || cols == 0) return;
    const bool byRows = threads <= 1 || rows >= 4 * uint64_t(threads);
    // Pieces: single rows, or two column ranges per thread: wide ranges keep
    // each row of b read in long contiguous stretches.
    const uint64_t pieceCols = byRows ? cols : (cols + 2 * threads - 1) / (2 * threads);
    const uint64_t pieces = byRows ? rows : (cols + pieceCols - 1) / pieceCols;
    const uint64_t pieceWork = byRows ? inner * cols : rows * inner * pieceCols;
    auto compute = [=](uint64_t piece) {
        if (byRows) {
            blockProductPiece(a, inner, b, cols, c, p, piece, piece + 1, 0, cols);
        } else {
            const uint64_t j0 = piece * pieceCols;
            blockProductPiece(a, inner, b, cols, c, p, 0, rows, j0, std::min(cols, j0 + pieceCols));
        }
    };
    if (threads <= 1 || pieces < 2) {
        for (uint64_t piece = 0; piece < pieces; ++piece) {
            compute(piece);
            stepOf(control, 4 * pieceWork);
        }
        return;
    }

    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr workerFailure;
    std::atomic<bool> failed{false};
    auto worker = [&]() {
        try {
            for (uint64_t piece; !stop.load(std::memory_order_relaxed) && (piece = next.fetch_add(1)) < pieces;) {
                compute(piece);
            }
        } catch (...) {
            // Only an allocation can fail here; the first failure is kept.
            if (!failed.exchange(true)) workerFailure = std::current_exception();
            stop = true;
        }
    };
    struct Join {
        std::vector<std::thread>& pool;
        std::atomic<bool>& stop;
        ~Join() {
            stop = true;
            for (std::thread& t : pool) t.join();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    {
        Join join{pool, stop};
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
        for (uint64_t piece; !stop.load(std::memory_order_relaxed) && (piece = next.fetch_add(1)) < pieces;) {
            compute(piece);
            control->step(4 * pieceWork);  // may throw: join stops and joins the others
        }
    }
    if (workerFailure) std::rethrow_exception(workerFailure);
}

// Sum over t of row[t] * col[t * stride]: one block of a product of a block
// row and a block column.
FieldMatrix blockDot(const FieldMatrix* row, const FieldMatrix* col, uint64_t stride, uint64_t len, int64_t p) {
    const uint64_t up = static_cast<uint64_t>(p);
    UInt128 acc[4] = {0, 0, 0, 0};
    uint64_t steps = 0;
    for (uint64_t t = 0; t < len; ++t) {
        accumulate(acc, row[t], col[t * stride]);
        if (++steps == kFoldSteps) {
            for (UInt128& x : acc) x = reduce(x, up);
            steps = 0;
        }
    }
    return {{{int64_t(reduce(acc[0], up)), int64_t(reduce(acc[1], up))},
             {int64_t(reduce(acc[2], up)), int64_t(reduce(acc[3], up))}}};
}

unsigned highestBit(uint64_t e) { return 63U - static_cast<unsigned>(__builtin_clzll(e)); }

}  // namespace

FieldMatrix matrixMultiply(const FieldMatrix& a, const FieldMatrix& b, int64_t p) {
    FieldMatrix r = kZeroBlock;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            int64_t s = multiply(a[i][0], b[0][j], p) + multiply(a[i][1], b[1][j], p);
            if (s >= p) s -= p;
            r[i][j] = s;
        }
    }
    return r;
}

BlockMatrix matrixMultiply(const BlockMatrix& a, const BlockMatrix& b, int64_t p, RunControl* control) {
    BlockMatrix r(a.rows(), b.cols());
    blockProduct(a.data(), a.rows(), a.cols(), b.data(), b.cols(), r.data(), p, control);
    return r;
}

FieldMatrix productBlock(const BlockMatrix& a, const BlockMatrix& b, uint64_t i, uint64_t j, int64_t p) {
    return blockDot(a[i], b[0] + j, b.cols(), a.cols(), p);
}

BlockMatrix matrixExponentiate(const BlockMatrix& m, uint64_t e, int64_t p, RunControl* control) {
    if (e == 0) throw std::invalid_argument("matrixExponentiate: the exponent must be at least 1");
    if (e == 1) return m;
    const BlockMatrix h = matrixExponentiate(m, e / 2, p, control);
    BlockMatrix r = matrixMultiply(h, h, p, control);
    if (e % 2 == 1) r = matrixMultiply(r, m, p, control);
    return r;
}

bool hasNonIdentityEntry(const BlockMatrix& m, uint64_t& index) {
    for (uint64_t i = 0; i < m.rows(); ++i) {
        switch (classifyBlock(m[i][i])) {
            case BlockForm::kNonScalar:
                index = i;
                return true;
            case BlockForm::kLowerDefect:
                throw std::logic_error("hasNonIdentityEntry: No solution. Please report this error.");
            case BlockForm::kScalar:
                break;
        }
    }
    return false;
}

BlockMatrix multiplyComponentwise(const BlockMatrix& m, const std::shared_ptr<RandomTool>& tool) {
    BlockMatrix r = m;
    const int64_t p = tool->getPrime();
    for (uint64_t i = 0; i < r.rows(); ++i) {
        for (uint64_t j = 0; j < r.cols(); ++j) {
            const int64_t factor = tool->getRandomSmallerPrime();
            for (auto& row : r[i][j]) {
                for (int64_t& x : row) x = multiply(x, factor, p);
            }
        }
    }
    return r;
}

PowerScanner::PowerScanner(const BlockMatrix& m, int64_t p, RunControl* control)
    : m_(m), p_(p), control_(control), k_(m.rows()) {}

bool PowerScanner::hasNonIdentityEntry(uint64_t e, uint64_t& index) {
    const std::optional<uint64_t> found = scan(e);
    if (found) index = *found;
    return found.has_value();
}

std::optional<uint64_t> PowerScanner::scan(uint64_t e) {
    const auto known = scans_.find(e);
    if (known != scans_.end()) return known->second;
    std::optional<uint64_t> found;
    for (uint64_t i = 0; i < k_ && !found; ++i) {
        stepOf(control_, 4 * k_);
        switch (classifyBlock(diagonalBlock(e, i))) {
            case BlockForm::kNonScalar:
                found = i;
                break;
            case BlockForm::kLowerDefect:
                throw std::logic_error("hasNonIdentityEntry: No solution. Please report this error.");
            case BlockForm::kScalar:
                break;
        }
    }
    scans_.emplace(e, found);
    return found;
}

const BlockMatrix& PowerScanner::binaryPower(unsigned j) {
    if (j == 0) return m_;
    while (binaryPowers_.size() < j) {
        const BlockMatrix& last = binaryPowers_.empty() ? m_ : binaryPowers_.back();
        BlockMatrix square = matrixMultiply(last, last, p_, control_);
        binaryPowers_.push_back(std::move(square));
    }
    return binaryPowers_[j - 1];
}

FieldMatrix PowerScanner::diagonalBlock(uint64_t e, uint64_t i) {
    if (e == 1) return m_[i][i];
    if (i == 0) {
        // Row 0 of M^t for t = 1, 2, ...: one product of a block row with M per
        // step, k steps in all for the largest exponent, about the cost of a
        // single full product, after which block (0, 0) of every power is known.
        if (sweepDiagonal_.empty()) {
            sweepRow_ = BlockMatrix(1, k_);
            std::copy(m_[0], m_[0] + k_, sweepRow_[0]);
            sweepDiagonal_.push_back(m_[0][0]);
        }
        while (sweepDiagonal_.size() < e) {
            sweepRow_ = matrixMultiply(sweepRow_, m_, p_, control_);
            sweepDiagonal_.push_back(sweepRow_[0][0]);
        }
        return sweepDiagonal_[e - 1];
    }
    const unsigned top = highestBit(e);
    const uint64_t rest = e - (uint64_t(1) << top);
    if (rest == 0) {
        // M^e = M^(e/2) M^(e/2).
        const BlockMatrix& h = binaryPower(top - 1);
        return productBlock(h, h, i, i, p_);
    }
    if ((rest & (rest - 1)) == 0) {
        // M^e = M^(2^top) M^rest with both factors binary powers.
        const BlockMatrix& a = binaryPower(top);
        const BlockMatrix& b = binaryPower(highestBit(rest));
        return productBlock(a, b, i, i, p_);
    }
    if (batchExponent_ != e || i < batchFirst_ || i >= batchFirst_ + batch_.size()) fillRowBatch(e, i);
    return batch_[i - batchFirst_];
}

void PowerScanner::fillRowBatch(uint64_t e, uint64_t first) {
    // Rows are taken in batches that double in size, so that a scan that
    // stops early costs little and a scan of the whole diagonal costs at most
    // about twice the rows it needs, computed with the blocked product.
    const uint64_t size = std::min<uint64_t>(batchExponent_ == e ? 2 * batch_.size() : 1, k_ - first);
    const unsigned top = highestBit(e);
    const BlockMatrix& a = binaryPower(top);  // forms every lower binary power too
    BlockMatrix rowsOfPower(size, k_);
    std::copy(a[first], a[first] + size * k_, rowsOfPower[0]);
    uint64_t rest = e - (uint64_t(1) << top);
    unsigned bit = highestBit(rest);
    while (rest != (uint64_t(1) << bit)) {
        rowsOfPower = matrixMultiply(rowsOfPower, binaryPower(bit), p_, control_);
        rest -= uint64_t(1) << bit;
        bit = highestBit(rest);
    }
    const BlockMatrix& last = binaryPower(bit);
    batch_.resize(size);
    for (uint64_t r = 0; r < size; ++r) batch_[r] = productBlock(rowsOfPower, last, r, first + r, p_);
    batchExponent_ = e;
    batchFirst_ = first;
}

}  // namespace velmora
