/*
 * Exact linear algebra modulo a prime p, arranged so that 128-bit sums of products are reduced as
 * seldom as their width allows. A solver for systems in I - Λ and its transpose indexes the edges
 * by child and by parent, groups the nodes into strongly connected components and inverts the
 * block of each feedback loop once, on construction; a solve is then one sweep over the
 * components, in opposite directions for the two systems. Separately, an LU elimination gives the
 * rank, the free columns and, on request, a null space basis, and a Gauss-Jordan pass reduces a
 * set of vectors to echelon form. Inputs are residues in 0..p-1, and so are the results.
 */
#include "linear.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velmora {

// Needs kFold small enough that a residue plus kFold products stays below 2^128; with p < 2^59 a
// product is below 2^118. A length of 0 returns 0 without reading a or b, which nullSpace uses at
// its first pivot and at the last row of its back substitution.
uint64_t dot(const uint64_t* a, const uint64_t* b, uint64_t len, uint64_t p) {
    // One 128-bit reduction per kFold terms, the last one at the end: the
    // elimination takes most of its dot products short, so a reduction
    // between folds and another at the end would double its divisions.
    UInt128 s = 0;
    uint64_t t = 0;
    for (;;) {
        const uint64_t end = std::min(len, t + kFold);
        for (; t < end; ++t) s += product(a[t], b[t]);
        if (t >= len) break;
        s %= p;
    }
    return static_cast<uint64_t>(s % p);
}

namespace {

// Inverse of a dense s x s matrix (row-major) by Gauss-Jordan elimination on
// [A | I] with 128-bit rows: every step adds one product to each entry, so a
// row is reduced only when its pivot-column entry is read, the pivot row when
// it is used, and everything every kFold steps. Throws
// std::runtime_error(singularMessage) for a singular matrix.
std::vector<uint64_t> invertDense(const std::vector<uint64_t>& a, uint64_t s, uint64_t p, RunControl* control,
                                  const std::string& singularMessage) {
    const uint64_t w = 2 * s;
    std::vector<UInt128> m(s * w, 0);
    for (uint64_t r = 0; r < s; ++r) {
        for (uint64_t c = 0; c < s; ++c) m[r * w + c] = a[r * s + c];
        m[r * w + s + r] = 1;
    }
    std::vector<uint64_t> pivotRow(w);
    uint64_t steps = 0;
    for (uint64_t k = 0; k < s; ++k) {
        uint64_t found = s;
        for (uint64_t r = k; r < s; ++r) {
            // The reduction must precede the zero test: an unreduced entry can be a nonzero
            // multiple of p and would pass for a pivot.
            m[r * w + k] %= p;
            if (found == s && m[r * w + k] != 0) found = r;
        }
        if (found == s) throw std::runtime_error(singularMessage);
        if (found != k) {
            for (uint64_t c = 0; c < w; ++c) std::swap(m[k * w + c], m[found * w + c]);
        }
        const uint64_t inv = inverse(static_cast<uint64_t>(m[k * w + k]), p);
        for (uint64_t c = 0; c < w; ++c) {
            pivotRow[c] = mulMod(static_cast<uint64_t>(m[k * w + c] % p), inv, p);
            m[k * w + c] = pivotRow[c];
        }
        for (uint64_t r = 0; r < s; ++r) {
            if (r == k) continue;
            // The pivot row has 1 in column k, so adding f times it makes this entry a multiple of
            // p, not the number 0. With p = 7 and entry 3, f = 4 and the sum is 7.
            const uint64_t f = negMod(static_cast<uint64_t>(m[r * w + k] % p), p);
            stepOf(control, w + kReductionSteps);
            if (f == 0) continue;
            UInt128* row = m.data() + r * w;
            for (uint64_t c = 0; c < w; ++c) row[c] += product(f, pivotRow[c]);
        }
        // A reduced entry is below p, so with kFold - 1 further products it still fits wherever
        // kFold products and a residue do.
        if (++steps == kFold - 1) {
            for (UInt128& x : m) x %= p;
            steps = 0;
        }
    }
    std::vector<uint64_t> inv(s * s);
    for (uint64_t r = 0; r < s; ++r) {
        for (uint64_t c = 0; c < s; ++c) inv[r * s + c] = static_cast<uint64_t>(m[r * w + s + c] % p);
    }
    return inv;
}

}  // namespace

// The three steps depend on each other: the component search walks the child lists, and the
// inversion needs both the lists and the component of every node. Throws
// std::runtime_error(singularMessage) when the block of a loop is singular.
CycleSolver::CycleSolver(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& directed,
                         const std::vector<uint64_t>& lambda, uint64_t p, RunControl* control,
                         std::string singularMessage)
    : n_(n), p_(p) {
    buildAdjacency(directed, lambda);
    stepOf(control, n + directed.size());
    findComponents();
    stepOf(control, n + directed.size());
    invertComponents(control, singularMessage);
    // The cost of one solve in products: each node and edge once, plus s * s for each loop of s
    // nodes. Three nodes with three edges, two of them forming a loop, give 3 + 3 + 4 = 10.
    work_ = n + directed.size();
    uint64_t largest = 0;
    for (const Component& comp : components_) {
        if (comp.nodes.size() > 1) work_ += comp.nodes.size() * comp.nodes.size();
        largest = std::max<uint64_t>(largest, comp.nodes.size());
    }
    // Scratch space sized for the largest component and shared by solve and solveTransposed, so
    // one solver serves one call at a time, although both are const.
    in_.resize(largest);
    out_.resize(largest);
    wide_.resize(largest);
}

// Computed in long double so that s * s cannot wrap for a huge loop; s = 1000 gives 40,000,000
// bytes.
uint64_t CycleSolver::inverseBytes(uint64_t s) {
    return saturatedBytes(40.0L * static_cast<long double>(s) * static_cast<long double>(s));
}

// Solves (I - Λ) y = a, that is y_i = a_i + the sum of λ_ij y_j over the children j of i.
// Components are stored children first, so every y read from outside the current component is
// already final. Each a[i] is read before y[i] is written, so a and y may be the same array.
void CycleSolver::solve(const uint64_t* a, uint64_t* y) const {
    for (uint64_t c = 0; c < components_.size(); ++c) {
        const Component& comp = components_[c];
        for (uint64_t i : comp.nodes) {
            Accumulator acc(p_);
            acc.add(a[i], 1);
            for (uint64_t t = childStart_[i]; t < childStart_[i + 1]; ++t) {
                // Edges inside the component are left out here because the inverse of its block
                // accounts for them; adding them too would count them twice.
                if (componentOf_[childNode_[t]] != c) acc.add(childLambda_[t], y[childNode_[t]]);
            }
            y[i] = acc.value();
        }
        if (comp.nodes.size() > 1) {
            // y_S = M y_S, row by row.
            const uint64_t s = comp.nodes.size();
            // The product needs all the old values of the component, so they are copied out before
            // any y of it is overwritten.
            for (uint64_t r = 0; r < s; ++r) in_[r] = y[comp.nodes[r]];
            for (uint64_t r = 0; r < s; ++r) out_[r] = dot(comp.inverse.data() + r * s, in_.data(), s, p_);
            for (uint64_t r = 0; r < s; ++r) y[comp.nodes[r]] = out_[r];
        }
    }
}

// Solves (I - Λ)ᵀ z = w, that is z_j = w_j + the sum of λ_ij z_i over the parents i of j. The
// components run backwards, so parents outside the current one are final before their children
// read them.
void CycleSolver::solveTransposed(const uint64_t* w, uint64_t* z) const {
    for (uint64_t c = components_.size(); c-- > 0;) {
        const Component& comp = components_[c];
        for (uint64_t j : comp.nodes) {
            Accumulator acc(p_);
            acc.add(w[j], 1);
            for (uint64_t t = parentStart_[j]; t < parentStart_[j + 1]; ++t) {
                if (componentOf_[parentNode_[t]] != c) acc.add(parentLambda_[t], z[parentNode_[t]]);
            }
            z[j] = acc.value();
        }
        if (comp.nodes.size() > 1) {
            // z_S = Mᵀ z_S: the rows of M, each scaled by its entry of z_S,
            // summed in 128 bits so that M is read row by row.
            const uint64_t s = comp.nodes.size();
            std::fill(wide_.begin(), wide_.begin() + static_cast<std::ptrdiff_t>(s), UInt128(0));
            for (uint64_t r = 0; r < s; ++r) {
                const uint64_t x = z[comp.nodes[r]];
                const uint64_t* row = comp.inverse.data() + r * s;
                for (uint64_t q = 0; q < s; ++q) wide_[q] += product(x, row[q]);
                // Each row adds one product to each sum, so the bound is that of dot: a residue
                // plus at most kFold products.
                if ((r + 1) % kFold == 0) {
                    for (uint64_t q = 0; q < s; ++q) wide_[q] %= p_;
                }
            }
            for (uint64_t q = 0; q < s; ++q) z[comp.nodes[q]] = static_cast<uint64_t>(wide_[q] % p_);
        }
    }
}

// Builds both edge lists by counting: the neighbours of v fill the slots start[v]..start[v + 1] -
// 1. For n = 3 and edges 0->1, 0->2, 1->2, childStart_ becomes 0, 2, 3, 3 with childNode_ 1, 2, 2,
// and parentStart_ becomes 0, 0, 1, 3 with parentNode_ 0, 0, 1.
void CycleSolver::buildAdjacency(const std::vector<std::pair<uint64_t, uint64_t>>& directed,
                                 const std::vector<uint64_t>& lambda) {
    childStart_.assign(n_ + 1, 0);
    parentStart_.assign(n_ + 1, 0);
    for (const auto& e : directed) {
        ++childStart_[e.first + 1];
        ++parentStart_[e.second + 1];
    }
    for (uint64_t v = 0; v < n_; ++v) {
        childStart_[v + 1] += childStart_[v];
        parentStart_[v + 1] += parentStart_[v];
    }
    childNode_.resize(directed.size());
    childLambda_.resize(directed.size());
    parentNode_.resize(directed.size());
    parentLambda_.resize(directed.size());
    // Running write positions, copied so that the start arrays themselves stay intact while the
    // slots are filled.
    std::vector<uint64_t> nextChild(childStart_.begin(), childStart_.end() - 1);
    std::vector<uint64_t> nextParent(parentStart_.begin(), parentStart_.end() - 1);
    for (uint64_t e = 0; e < directed.size(); ++e) {
        const uint64_t i = directed[e].first, j = directed[e].second;
        childNode_[nextChild[i]] = j;
        childLambda_[nextChild[i]++] = lambda[e];
        parentNode_[nextParent[j]] = i;
        parentLambda_[nextParent[j]++] = lambda[e];
    }
}

// Tarjan's algorithm without recursion; components in the order found.
void CycleSolver::findComponents() {
    // A component is completed only after all components reachable from it, which gives the
    // children-first order that solve relies on. For 0->1, 1->0, 1->2 the order is {2}, then {0,
    // 1}.
    constexpr uint64_t kUnseen = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> index(n_, kUnseen), low(n_, 0), stack;
    std::vector<bool> onStack(n_, false);
    componentOf_.assign(n_, 0);
    uint64_t counter = 0;
    std::vector<std::pair<uint64_t, uint64_t>> frames;  // node, next child slot
    for (uint64_t root = 0; root < n_; ++root) {
        if (index[root] != kUnseen) continue;
        frames.emplace_back(root, childStart_[root]);
        index[root] = low[root] = counter++;
        stack.push_back(root);
        onStack[root] = true;
        while (!frames.empty()) {
            const uint64_t v = frames.back().first;
            uint64_t& slot = frames.back().second;
            if (slot < childStart_[v + 1]) {
                // The slot must advance before frames grows below: emplace_back may move the
                // frames and leave the reference dangling.
                const uint64_t w = childNode_[slot++];
                if (index[w] == kUnseen) {
                    index[w] = low[w] = counter++;
                    stack.push_back(w);
                    onStack[w] = true;
                    frames.emplace_back(w, childStart_[w]);
                } else if (onStack[w]) {
                    // Only nodes still on the stack count. Any other visited node belongs to a
                    // finished component, and its index would wrongly merge the two.
                    low[v] = std::min(low[v], index[w]);
                }
                continue;
            }
            frames.pop_back();
            if (!frames.empty()) {
                const uint64_t u = frames.back().first;
                low[u] = std::min(low[u], low[v]);
            }
            // No node below v reaches an older one on the stack, so v and everything above it on
            // the stack form one component.
            if (low[v] == index[v]) {
                Component comp;
                uint64_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[w] = false;
                    componentOf_[w] = components_.size();
                    comp.nodes.push_back(w);
                } while (w != v);
                std::sort(comp.nodes.begin(), comp.nodes.end());
                components_.push_back(std::move(comp));
            }
        }
    }
}

void CycleSolver::invertComponents(RunControl* control, const std::string& singularMessage) {
    std::vector<uint64_t> position(n_, 0);
    for (uint64_t c = 0; c < components_.size(); ++c) {
        Component& comp = components_[c];
        const uint64_t s = comp.nodes.size();
        // The block of a single node is the number 1, which needs no inverse. This presumes a
        // graph without self-loops, whose λ the solves would skip as well.
        if (s == 1) continue;
        if (control) {
            control->refuseIfNoRoom(inverseBytes(s), "A feedback loop through " + std::to_string(s) + " variables",
                                    " for the inverse of its block of I - A");
        }
        for (uint64_t r = 0; r < s; ++r) position[comp.nodes[r]] = r;
        // Block of I - Λ on the component: 1 on the diagonal, -λ_ij at (i, j).
        std::vector<uint64_t> block(s * s, 0);
        for (uint64_t r = 0; r < s; ++r) {
            const uint64_t i = comp.nodes[r];
            block[r * s + r] = 1;
            for (uint64_t t = childStart_[i]; t < childStart_[i + 1]; ++t) {
                const uint64_t j = childNode_[t];
                // This test also protects position, which is valid only for the current component
                // and holds stale or zero entries for other nodes.
                if (componentOf_[j] != c) continue;
                uint64_t& cell = block[r * s + position[j]];
                cell = subMod(cell, childLambda_[t], p_);
            }
        }
        comp.inverse = invertDense(block, s, p_, control, singularMessage);
    }
}

// Stays in long double so that large counts cannot wrap. For 3 rows and 2 columns: 8 * (2 * 2 +
// max(6, 4)) + 64 * 5 = 400.
long double nullSpaceBytes(uint64_t rows, uint64_t cols) {
    const long double r = static_cast<long double>(rows), c = static_cast<long double>(cols);
    const long double m = static_cast<long double>(std::min(rows, cols));
    // The matrix (multipliers in place) and U by columns; then U, its
    // pivot block and the basis, at most c^2 entries besides U.
    return 8.0L * (c * m + std::max(r * c, c * c)) + 64.0L * (r + c);
}

// Factors the matrix column by column, updating an entry only when it is read. For rows (1, 2) and
// (2, 4), column 0 gives the pivot 1 and the multiplier 2; column 1 leaves 4 - 2 * 2 = 0 and is
// free. The rank is 1 and the basis vector is (-2 mod p, 1).
NullSpace nullSpace(std::vector<uint64_t> a, uint64_t rows, uint64_t cols, uint64_t p, RunControl* control,
                    bool wantBasis) {
    if (control) control->enter(RunStage::kElimination);
    // The multipliers of row i for the pivots 0..t-1 overwrite a[i][0..t):
    // by the time pivot t is found (in column k >= t), every remaining row
    // has had its column k' <= k read, and a pivot row's entries right of
    // its pivot column are read only then.
    const uint64_t width = std::min(rows, cols);
    // Stored by columns so that dot reads a column of U contiguously. The zero fill matters: rows
    // of U found after a free column never write to it, yet the back substitution reads them
    // there.
    std::vector<uint64_t> upperT(cols * width, 0);  // upperT[j * width + t] = U[t][j]
    std::vector<uint64_t> remaining(rows);
    for (uint64_t i = 0; i < rows; ++i) remaining[i] = i;
    std::vector<uint64_t> pivotColumns;
    std::vector<bool> isPivot(cols, false);
    std::vector<uint64_t> column(rows);
    for (uint64_t k = 0; k < cols && !remaining.empty(); ++k) {
        const uint64_t t = pivotColumns.size();
        const uint64_t* u = upperT.data() + k * width;
        uint64_t found = remaining.size();
        for (uint64_t s = 0; s < remaining.size(); ++s) {
            const uint64_t i = remaining[s];
            // The current value of the entry: the original minus the multipliers of row i times
            // column k of U, for the t pivots found so far.
            column[s] = subMod(a[i * cols + k], dot(a.data() + i * cols, u, t, p), p);
            if (found == remaining.size() && column[s] != 0) found = s;
            stepOf(control, t + kReductionSteps);
        }
        // Arithmetic is exact, so any nonzero entry serves as pivot, and a column without one
        // depends on the pivot columns before it.
        if (found == remaining.size()) continue;  // free column
        const uint64_t pivot = remaining[found];
        const uint64_t inv = inverse(column[found], p);
        upperT[k * width + t] = column[found];
        for (uint64_t s = 0; s < remaining.size(); ++s) {
            // When t == k this overwrites the entry just eliminated, whose value survives in
            // column.
            if (s != found) a[remaining[s] * cols + t] = mulMod(column[s], inv, p);
        }
        const uint64_t* l = a.data() + pivot * cols;
        for (uint64_t j = k + 1; j < cols; ++j) {
            upperT[j * width + t] = subMod(a[pivot * cols + j], dot(l, upperT.data() + j * width, t, p), p);
            stepOf(control, t + kReductionSteps);
        }
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(found));
        pivotColumns.push_back(k);
        isPivot[k] = true;
    }
    // Swapping with an empty vector releases the memory, as nullSpaceBytes assumes; clear() would
    // keep the capacity.
    std::vector<uint64_t>().swap(a);
    std::vector<uint64_t>().swap(column);

    NullSpace result;
    const uint64_t r = pivotColumns.size();
    result.rank = r;
    for (uint64_t f = 0; f < cols; ++f) {
        if (!isPivot[f]) result.freeColumns.push_back(f);
    }
    if (!wantBasis) return result;
    if (control) control->enter(RunStage::kNullSpace);
    // U restricted to the pivot columns, row-major, and its diagonal inverses.
    std::vector<uint64_t> up(r * r, 0), diagonalInverse(r);
    for (uint64_t q = 0; q < r; ++q) {
        for (uint64_t q2 = q; q2 < r; ++q2) up[q * r + q2] = upperT[pivotColumns[q2] * width + q];
        diagonalInverse[q] = inverse(up[q * r + q], p);
        stepOf(control, r);
    }
    std::vector<uint64_t> x(r);
    result.basis.reserve(result.freeColumns.size());
    for (uint64_t f : result.freeColumns) {
        const uint64_t* b = upperT.data() + f * width;
        // Solves U_P x = U_f from the last pivot up, with U_P the pivot columns and U_f the free
        // column. Setting entry f to 1 and the pivot entries to -x then gives a vector that the
        // matrix maps to 0. Every other free entry stays 0, so the basis vectors are independent.
        for (uint64_t q = r; q-- > 0;) {
            const uint64_t s = dot(up.data() + q * r + q + 1, x.data() + q + 1, r - q - 1, p);
            x[q] = mulMod(subMod(b[q], s, p), diagonalInverse[q], p);
            stepOf(control, r - q + kReductionSteps);
        }
        std::vector<uint64_t> v(cols, 0);
        v[f] = 1;
        for (uint64_t q = 0; q < r; ++q) v[pivotColumns[q]] = negMod(x[q], p);
        result.basis.push_back(std::move(v));
    }
    return result;
}

// Gauss-Jordan elimination: each kept row leads with 1, and its leading column is 0 in every other
// row. (2, 4) and (1, 2) reduce to the single row (1, 2).
std::vector<std::vector<uint64_t>> reducedEchelon(std::vector<std::vector<uint64_t>> vectors, uint64_t cols,
                                                  uint64_t p, RunControl* control) {
    const FastModulus mod(static_cast<int64_t>(p));
    const uint64_t count = vectors.size();
    uint64_t rank = 0;
    for (uint64_t c = 0; c < cols && rank < count; ++c) {
        uint64_t found = rank;
        while (found < count && vectors[found][c] == 0) ++found;
        stepOf(control, count - rank);
        if (found == count) continue;
        std::swap(vectors[found], vectors[rank]);
        std::vector<uint64_t>& pivot = vectors[rank];
        const int64_t inv = static_cast<int64_t>(inverse(pivot[c], p));
        // Starting at c suffices: earlier columns were either cleared by their pivot or zero in
        // every row from rank on.
        for (uint64_t j = c; j < cols; ++j) {
            if (pivot[j] != 0) pivot[j] = static_cast<uint64_t>(mod.multiply(static_cast<int64_t>(pivot[j]), inv));
        }
        // Rows above the pivot are cleared too, which makes the form reduced and thus dependent
        // only on the span of the vectors, not on their order.
        for (uint64_t i = 0; i < count; ++i) {
            if (i == rank || vectors[i][c] == 0) continue;
            const int64_t f = static_cast<int64_t>(negMod(vectors[i][c], p));
            std::vector<uint64_t>& row = vectors[i];
            for (uint64_t j = c; j < cols; ++j) {
                if (pivot[j] != 0) row[j] = addMod(row[j], static_cast<uint64_t>(mod.multiply(f, static_cast<int64_t>(pivot[j]))), p);
            }
            stepOf(control, cols - c);
        }
        ++rank;
    }
    // The rows from rank on are zero by now, so dropping them keeps the span and leaves a basis of
    // it.
    vectors.resize(rank);
    return vectors;
}

}  // namespace velmora
