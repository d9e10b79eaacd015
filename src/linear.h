// Linear algebra over the run's prime field for the generic test: sums of
// products with delayed reduction, the solves with I - Λ of a directed graph
// (cycles allowed), and the null space of a dense matrix.
//
// Residues are unsigned 64-bit values below p < 2^59. Every routine here
// assumes canonical inputs and returns canonical residues. The routines that
// take a RunControl call its check every so many products (RunControl::step)
// and so can be stopped at any point; everything they hold is released on
// the way out.
#ifndef VELMORA_LINEAR_H
#define VELMORA_LINEAR_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "field.h"

namespace velmora {

/// The steps (products) that one reduction of a 128-bit sum counts for in
/// RunControl::step: its remainder costs about as much as 32 products, so a
/// loop of short dot products still calls the check every few milliseconds.
constexpr uint64_t kReductionSteps = 32;

/// Σ a[t] b[t] mod p over len terms of two contiguous arrays.
uint64_t dot(const uint64_t* a, const uint64_t* b, uint64_t len, uint64_t p);

/// Solves (I - Λ) y = a and (I - Λ)ᵀ z = w for the matrix Λ of a directed
/// graph on nodes 0..n-1 with Λ[i][j] = lambda[e] for its edge e = (i, j),
/// i != j, each ordered pair at most once; cycles are allowed. Row i of
/// (I - Λ) y = a reads y_i = a_i + Σ_{i->j} λ_ij y_j, column j of the
/// transposed system z_j = w_j + Σ_{i->j} λ_ij z_i. The strongly connected
/// components are solved one at a time, in the order Tarjan's algorithm finds
/// them (every component after all that it reaches: children first) for y
/// and in reverse for z; a component on a directed cycle uses the inverse of
/// its own block of I - Λ, formed once, a single node needs none.
///
/// The constructor throws std::runtime_error(singularMessage) when a block
/// is singular, and InsufficientMemory (through the control) when the
/// inverse of a block would not fit in the memory left.
class CycleSolver {
public:
    CycleSolver(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& directed,
                const std::vector<uint64_t>& lambda, uint64_t p, RunControl* control, std::string singularMessage);

    /// y = (I - Λ)^-1 a; a and y hold n residues and must not overlap.
    void solve(const uint64_t* a, uint64_t* y) const;
    /// z = (I - Λ)^-ᵀ w; w and z hold n residues and must not overlap.
    void solveTransposed(const uint64_t* w, uint64_t* z) const;

    /// Products of one solve, for the run's step count.
    uint64_t work() const { return work_; }
    /// Bytes that the inverse of a block of s nodes needs while it is formed.
    static uint64_t inverseBytes(uint64_t s);

private:
    struct Component {
        std::vector<uint64_t> nodes;
        std::vector<uint64_t> inverse;  // (I - Λ_SS)^-1, row-major, nodes in the order above
    };

    void buildAdjacency(const std::vector<std::pair<uint64_t, uint64_t>>& directed,
                        const std::vector<uint64_t>& lambda);
    void findComponents();
    void invertComponents(RunControl* control, const std::string& singularMessage);

    uint64_t n_;
    uint64_t p_;
    uint64_t work_ = 0;
    std::vector<uint64_t> childStart_, childNode_, childLambda_;
    std::vector<uint64_t> parentStart_, parentNode_, parentLambda_;
    std::vector<uint64_t> componentOf_;
    std::vector<Component> components_;
    mutable std::vector<uint64_t> in_, out_;   // scratch of the block products
    mutable std::vector<UInt128> wide_;        // scratch of the transposed block products
};

/// The null space of a dense rows x cols matrix (row-major), through a row
/// echelon form computed left-looking (Crout). Column k of the remaining rows
/// and row t of U are each one dot product of earlier multipliers and U
/// entries, accumulated in 128 bits and reduced once. The first remaining row
/// (in row order) with a nonzero entry becomes the pivot; a column without
/// one is free, so the pivot columns are exactly the columns that are not
/// combinations of the columns before them, whatever the elimination.
/// Back substitution then gives, for every free column f, the null vector v
/// with v_f = 1, zero at the other free columns and -(U_P^-1 U_f)_q at pivot
/// column q: the reduced row echelon form of the null space read with the
/// columns in reverse order (the leading entry of each vector, in reverse
/// order, is its free column).
struct NullSpace {
    uint64_t rank = 0;
    std::vector<uint64_t> freeColumns;              // ascending
    std::vector<std::vector<uint64_t>> basis;       // one vector of length cols per free column
};

/// Takes the matrix by value and keeps the multipliers of the elimination in
/// its place (the matrix is released before the back substitution), so that
/// at its peak it holds the matrix and one cols x min(rows, cols) array.
/// Enters RunStage::kElimination and, when wantBasis, kNullSpace; without
/// wantBasis only rank and freeColumns are filled.
NullSpace nullSpace(std::vector<uint64_t> a, uint64_t rows, uint64_t cols, uint64_t p, RunControl* control,
                    bool wantBasis = true);

/// Bytes that nullSpace holds at its peak for a rows x cols matrix,
/// the matrix itself included.
long double nullSpaceBytes(uint64_t rows, uint64_t cols);

/// The reduced row echelon form of the span of the given vectors (all of
/// length cols), pivots leftmost: one vector per pivot, in the order of their
/// pivot columns, each with 1 at its pivot and 0 at the other pivots. Steps
/// the control (no stage of its own).
std::vector<std::vector<uint64_t>> reducedEchelon(std::vector<std::vector<uint64_t>> vectors, uint64_t cols,
                                                  uint64_t p, RunControl* control);

}  // namespace velmora

#endif  // VELMORA_LINEAR_H
