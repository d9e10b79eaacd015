// Generic identifiability over the prime field.
//
// From the Jacobian to a smaller system. Write B = (I - Λ)^-1, so that
// Σ = Bᵀ Ω B. For fixed Λ the map Ω -> Σ is invertible, Ω = (I - Λ)ᵀ Σ (I - Λ),
// so a direction (dΛ, dΩ) leaves Σ fixed (lies in the Jacobian's null space)
// exactly when
//
//     dΩ = -(dΛᵀ W + Wᵀ dΛ),   W = Σ (I - Λ) = Bᵀ Ω,
//
// and dΩ is zero wherever Ω has no parameter: on every missing pair {k, l}
// (k != l, no bidirected edge). The null space of the Jacobian is therefore
// the image of the null space of the matrix K with one row per missing pair
// and one column per directed edge,
//
//     K[{k, l}][i -> j] = [k = j] W[i][l] + [l = j] W[i][k],
//
// under dΛ -> (dΛ, dΩ(dΛ)), and this map is injective. Hence
//   - the Jacobian has (number of parameters) - (directed edges - rank K)
//     as its rank, and directed edges - rank K free directions;
//   - λ_e is identified iff every null vector of K is zero at e;
//   - ω_kl (k != l) is identified iff dΩ_kl(dΛ) = -(Σ_{i->k} dλ_ik W[i][l]
//     + Σ_{i->l} dλ_il W[i][k]) vanishes on the null space of K, and the error
//     variance ω_kk iff -2 Σ_{i->k} dλ_ik W[i][k] does.
// This has as many columns as directed edges instead of all parameters; the
// elimination, which is cubic in the number of columns, is the dominant cost.
//
// Compression. K has up to n(n - 1)/2 rows, but its row space is spanned by
// few random combinations of them. For a vector a, the combination
// f_a(X) = Σ over missing {k, l} of a_k a_l X_kl takes on the column of
// i -> j the value
//
//     a_j Σ_{x : {j, x} missing} a_x W[i][x]
//       = a_j ((W a)_i - a_j W[i][j] - Σ_{x <-> j} a_x W[i][x]),
//
// so with W a = Bᵀ (Ω a) (two sparse products and one solve with I - Λ) a
// whole compressed row costs O(n + edges + Σ_{i->j} deg(j)). Since odd
// characteristic lets the functionals f_a span all linear functionals on the
// missing-pair coordinates (polarisation: f_{a+b} - f_a - f_b gives the mixed
// terms, a = e_k + e_l isolates one pair), the rows Kᵀ f_a span the row space
// of K, and edges + 2 random vectors give a matrix C with the row space of K
// unless the point is unlucky.
//
// Probability of a wrong answer. Multiply through by D = det(I - Λ), a
// polynomial of degree <= n that is not zero (its constant term is 1): the
// entries of D·W, of D·C and of D·dΩ are polynomials of degree <= n + 2 in the
// drawn values (λ, ω, the projection vectors). Let r be the rank of K over the
// field of rational functions. The answers are right when D != 0 at the
// point, when rank C = r (a nonzero r x r minor of C does not vanish), and
// when, for every parameter that is not identifiable, the matrix that shows
// it (C without the parameter's column for a λ, C with the row of dΩ_kl added
// for an ω) keeps its generic rank. Each is the non-vanishing of a nonzero
// polynomial of degree <= (r + 1)(n + 2); all values are drawn uniformly from
// the p - 1 nonzero residues, so by Schwartz-Zippel a wrong answer has
// probability at most (n + (parameters + 1)(r + 1)(n + 2)) / (p - 1), below
// 10^-9 for 200 nodes and 800 parameters. (As for the tree algorithm, this
// counts over the field modulo p; a polynomial over the integers that
// vanishes modulo p altogether needs p to divide all of its coefficients.)
// A singular I - Λ is reported, not redrawn: the draw order stays fixed.
#include "generic.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace velmora {

namespace {

// Delayed reduction: residues are below p < 2^59, a product of two below
// 2^118, so an unsigned 128-bit sum holding a residue takes 1022 more
// products before it could overflow. Sums are folded back to a residue every
// kFold terms and reduced once at the end.
constexpr uint64_t kFold = 1000;

constexpr uint64_t kExtraRows = 2;

inline UInt128 product(uint64_t a, uint64_t b) { return static_cast<UInt128>(a) * b; }

// Σ a[t] b[t] mod p over len terms of two contiguous arrays.
uint64_t dot(const uint64_t* a, const uint64_t* b, uint64_t len, uint64_t p) {
    UInt128 s = 0;
    uint64_t t = 0;
    while (t < len) {
        const uint64_t end = std::min(len, t + kFold);
        for (; t < end; ++t) s += product(a[t], b[t]);
        s %= p;
    }
    return static_cast<uint64_t>(s % p);
}

// A sum of products, reduced once per kFold terms.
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

inline uint64_t mulMod(uint64_t a, uint64_t b, uint64_t p) { return static_cast<uint64_t>(product(a, b) % p); }
inline uint64_t addM(uint64_t a, uint64_t b, uint64_t p) {
    const uint64_t s = a + b;
    return s >= p ? s - p : s;
}
inline uint64_t subM(uint64_t a, uint64_t b, uint64_t p) { return addM(a, b == 0 ? 0 : p - b, p); }
inline uint64_t negM(uint64_t a, uint64_t p) { return a == 0 ? 0 : p - a; }

// a^-1 mod p for a nonzero residue a (extended Euclid; p is prime).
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

[[noreturn]] void singular() {
    throw std::runtime_error(
        "I - Lambda is singular at the random point of this run (the lambda values along a directed cycle "
        "multiply out to 1, an unlucky draw): run again with another seed");
}

// Inverse of a dense s x s matrix (row-major) by Gauss-Jordan elimination on
// [A | I] with 128-bit rows: every step adds one product to each entry, so a
// row is reduced only when its pivot-column entry is read, the pivot row when
// it is used, and everything every kFold steps. Throws through singular().
std::vector<uint64_t> invertDense(const std::vector<uint64_t>& a, uint64_t s, uint64_t p) {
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
            m[r * w + k] %= p;
            if (found == s && m[r * w + k] != 0) found = r;
        }
        if (found == s) singular();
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
            const uint64_t f = negM(static_cast<uint64_t>(m[r * w + k] % p), p);
            if (f == 0) continue;
            UInt128* row = m.data() + r * w;
            for (uint64_t c = 0; c < w; ++c) row[c] += product(f, pivotRow[c]);
        }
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

// Solves (I - Λ) y = a and (I - Λ)ᵀ z = w. Row i of (I - Λ) y = a reads
// y_i = a_i + Σ_{i->j} λ_ij y_j, column j of the transposed system
// z_j = w_j + Σ_{i->j} λ_ij z_i. The strongly connected components of the
// directed graph are solved one at a time, in the order Tarjan's algorithm
// finds them (every component after all that it reaches: children first) for
// y and in reverse for z; a component on a directed cycle uses the inverse of
// its own block of I - Λ, a single node needs none (no self-loops).
class CycleSolver {
public:
    CycleSolver(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& directed,
                const std::vector<uint64_t>& lambda, uint64_t p)
        : n_(n), p_(p) {
        buildAdjacency(directed, lambda);
        findComponents();
        invertComponents();
    }

    void solve(const uint64_t* a, uint64_t* y) const {
        for (uint64_t c = 0; c < components_.size(); ++c) {
            const Component& comp = components_[c];
            for (uint64_t i : comp.nodes) {
                Accumulator acc(p_);
                acc.add(a[i], 1);
                for (uint64_t t = childStart_[i]; t < childStart_[i + 1]; ++t) {
                    if (componentOf_[childNode_[t]] != c) acc.add(childLambda_[t], y[childNode_[t]]);
                }
                y[i] = acc.value();
            }
            if (comp.nodes.size() > 1) applyInverse(comp, comp.inverse, y);
        }
    }

    void solveTransposed(const uint64_t* w, uint64_t* z) const {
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
            if (comp.nodes.size() > 1) applyInverse(comp, comp.inverseTransposed, z);
        }
    }

private:
    struct Component {
        std::vector<uint64_t> nodes;
        std::vector<uint64_t> inverse;            // (I - Λ_SS)^-1, row-major, nodes in the order above
        std::vector<uint64_t> inverseTransposed;  // its transpose, row-major
    };

    // x_S = M x_S for the component's nodes S.
    void applyInverse(const Component& comp, const std::vector<uint64_t>& m, uint64_t* x) const {
        const uint64_t s = comp.nodes.size();
        std::vector<uint64_t> in(s), out(s);
        for (uint64_t r = 0; r < s; ++r) in[r] = x[comp.nodes[r]];
        for (uint64_t r = 0; r < s; ++r) out[r] = dot(m.data() + r * s, in.data(), s, p_);
        for (uint64_t r = 0; r < s; ++r) x[comp.nodes[r]] = out[r];
    }

    void buildAdjacency(const std::vector<std::pair<uint64_t, uint64_t>>& directed,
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
    void findComponents() {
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
                    const uint64_t w = childNode_[slot++];
                    if (index[w] == kUnseen) {
                        index[w] = low[w] = counter++;
                        stack.push_back(w);
                        onStack[w] = true;
                        frames.emplace_back(w, childStart_[w]);
                    } else if (onStack[w]) {
                        low[v] = std::min(low[v], index[w]);
                    }
                    continue;
                }
                frames.pop_back();
                if (!frames.empty()) {
                    const uint64_t u = frames.back().first;
                    low[u] = std::min(low[u], low[v]);
                }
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

    void invertComponents() {
        std::vector<uint64_t> position(n_, 0);
        for (uint64_t c = 0; c < components_.size(); ++c) {
            Component& comp = components_[c];
            const uint64_t s = comp.nodes.size();
            if (s == 1) continue;
            for (uint64_t r = 0; r < s; ++r) position[comp.nodes[r]] = r;
            // Block of I - Λ on the component: 1 on the diagonal, -λ_ij at (i, j).
            std::vector<uint64_t> block(s * s, 0);
            for (uint64_t r = 0; r < s; ++r) {
                const uint64_t i = comp.nodes[r];
                block[r * s + r] = 1;
                for (uint64_t t = childStart_[i]; t < childStart_[i + 1]; ++t) {
                    const uint64_t j = childNode_[t];
                    if (componentOf_[j] != c) continue;
                    uint64_t& cell = block[r * s + position[j]];
                    cell = subM(cell, childLambda_[t], p_);
                }
            }
            comp.inverse = invertDense(block, s, p_);
            comp.inverseTransposed.resize(s * s);
            for (uint64_t r = 0; r < s; ++r) {
                for (uint64_t q = 0; q < s; ++q) comp.inverseTransposed[q * s + r] = comp.inverse[r * s + q];
            }
        }
    }

    uint64_t n_;
    uint64_t p_;
    std::vector<uint64_t> childStart_, childNode_, childLambda_;
    std::vector<uint64_t> parentStart_, parentNode_, parentLambda_;
    std::vector<uint64_t> componentOf_;
    std::vector<Component> components_;
};

// The null space of a dense rows x cols matrix (row-major), through a row
// echelon form computed left-looking (Crout): column k of the remaining rows
// and row t of U are each one dot product of earlier multipliers and U
// entries, accumulated in 128 bits and reduced once. The first remaining row
// (in row order) with a nonzero entry becomes the pivot; a column without one
// is free. Back substitution then gives, for every free column f, the null
// vector v with v_f = 1, zero at the other free columns, and -(U_P^-1 U_f)_q
// at pivot column q: the reduced row echelon form read column by column.
struct NullSpace {
    uint64_t rank = 0;
    std::vector<std::vector<uint64_t>> basis;  // one vector of length cols per free column
};

NullSpace nullSpace(const std::vector<uint64_t>& a, uint64_t rows, uint64_t cols, uint64_t p) {
    std::vector<uint64_t> lower(rows * cols, 0);  // lower[i * cols + q]: multiplier of row i for pivot q
    std::vector<uint64_t> upperT(cols * cols, 0);  // upperT[j * cols + q] = U[q][j]
    std::vector<uint64_t> remaining(rows);
    for (uint64_t i = 0; i < rows; ++i) remaining[i] = i;
    std::vector<uint64_t> pivotColumns;
    std::vector<bool> isPivot(cols, false);
    std::vector<uint64_t> column(rows);
    for (uint64_t k = 0; k < cols && !remaining.empty(); ++k) {
        const uint64_t t = pivotColumns.size();
        const uint64_t* u = upperT.data() + k * cols;
        uint64_t found = remaining.size();
        for (uint64_t s = 0; s < remaining.size(); ++s) {
            const uint64_t i = remaining[s];
            column[s] = subM(a[i * cols + k], dot(lower.data() + i * cols, u, t, p), p);
            if (found == remaining.size() && column[s] != 0) found = s;
        }
        if (found == remaining.size()) continue;  // free column
        const uint64_t pivot = remaining[found];
        const uint64_t inv = inverse(column[found], p);
        upperT[k * cols + t] = column[found];
        for (uint64_t s = 0; s < remaining.size(); ++s) {
            if (s != found) lower[remaining[s] * cols + t] = mulMod(column[s], inv, p);
        }
        const uint64_t* l = lower.data() + pivot * cols;
        for (uint64_t j = k + 1; j < cols; ++j) {
            upperT[j * cols + t] = subM(a[pivot * cols + j], dot(l, upperT.data() + j * cols, t, p), p);
        }
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(found));
        pivotColumns.push_back(k);
        isPivot[k] = true;
    }

    NullSpace result;
    const uint64_t r = pivotColumns.size();
    result.rank = r;
    // U restricted to the pivot columns, row-major, and its diagonal inverses.
    std::vector<uint64_t> up(r * r, 0), diagonalInverse(r);
    for (uint64_t q = 0; q < r; ++q) {
        for (uint64_t q2 = q; q2 < r; ++q2) up[q * r + q2] = upperT[pivotColumns[q2] * cols + q];
        diagonalInverse[q] = inverse(up[q * r + q], p);
    }
    std::vector<uint64_t> x(r);
    for (uint64_t f = 0; f < cols; ++f) {
        if (isPivot[f]) continue;
        const uint64_t* b = upperT.data() + f * cols;
        for (uint64_t q = r; q-- > 0;) {
            const uint64_t s = dot(up.data() + q * r + q + 1, x.data() + q + 1, r - q - 1, p);
            x[q] = mulMod(subM(b[q], s, p), diagonalInverse[q], p);
        }
        std::vector<uint64_t> v(cols, 0);
        v[f] = 1;
        for (uint64_t q = 0; q < r; ++q) v[pivotColumns[q]] = negM(x[q], p);
        result.basis.push_back(std::move(v));
    }
    return result;
}

std::string rowText(uint64_t row) { return std::to_string(row + 1); }

}  // namespace

void checkMixedGraph(const MixedGraph& graph) {
    const uint64_t n = graph.n;
    if (n == 0) throw std::invalid_argument("n should be at least 1");
    auto check = [n](const std::vector<std::pair<uint64_t, uint64_t>>& edges, const char* name, bool ordered) {
        std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> keys;
        keys.reserve(edges.size());
        for (uint64_t r = 0; r < edges.size(); ++r) {
            const uint64_t u = edges[r].first, v = edges[r].second;
            if (u >= n || v >= n) {
                throw std::invalid_argument("row " + rowText(r) + " of " + name + " names a node outside 1..n");
            }
            if (u == v) throw std::invalid_argument("row " + rowText(r) + " of " + name + " joins a node to itself");
            keys.push_back({ordered ? std::make_pair(u, v) : std::make_pair(std::min(u, v), std::max(u, v)), r});
        }
        std::sort(keys.begin(), keys.end());
        for (uint64_t s = 1; s < keys.size(); ++s) {
            if (keys[s].first == keys[s - 1].first) {
                throw std::invalid_argument("row " + rowText(keys[s].second) + " of " + name + " repeats row " +
                                            rowText(keys[s - 1].second));
            }
        }
    };
    check(graph.directed, "directed", true);
    check(graph.bidirected, "bidirected", false);
}

uint64_t compressedRows(const MixedGraph& graph) {
    return graph.directed.empty() ? 0 : graph.directed.size() + kExtraRows;
}

GenericPoint drawPoint(const MixedGraph& graph, RandomTool& tool) {
    GenericPoint point;
    for (uint64_t e = 0; e < graph.directed.size(); ++e) point.lambda.push_back(tool.getRandomSmallerPrime());
    for (uint64_t b = 0; b < graph.bidirected.size(); ++b) point.omega.push_back(tool.getRandomSmallerPrime());
    for (uint64_t k = 0; k < graph.n; ++k) point.variance.push_back(tool.getRandomSmallerPrime());
    return point;
}

GenericResult decideAt(const MixedGraph& graph, const GenericPoint& point, RandomTool& tool) {
    const uint64_t n = graph.n;
    const uint64_t p = static_cast<uint64_t>(tool.getPrime());
    const uint64_t edges = graph.directed.size();
    const uint64_t pairs = graph.bidirected.size();
    std::vector<uint64_t> lambda(point.lambda.begin(), point.lambda.end());
    std::vector<uint64_t> variance(point.variance.begin(), point.variance.end());

    // Bidirected neighbours of every node, with ω; slotOf[b] gives the slot
    // of pair b in the lists of its first and of its second node.
    std::vector<uint64_t> neighbourStart(n + 1, 0);
    for (const auto& b : graph.bidirected) {
        ++neighbourStart[b.first + 1];
        ++neighbourStart[b.second + 1];
    }
    for (uint64_t v = 0; v < n; ++v) neighbourStart[v + 1] += neighbourStart[v];
    std::vector<uint64_t> neighbour(2 * pairs), neighbourOmega(2 * pairs);
    std::vector<std::pair<uint64_t, uint64_t>> slotOf(pairs);
    {
        std::vector<uint64_t> next(neighbourStart.begin(), neighbourStart.end() - 1);
        for (uint64_t b = 0; b < pairs; ++b) {
            const uint64_t k = graph.bidirected[b].first, l = graph.bidirected[b].second;
            const uint64_t omega = static_cast<uint64_t>(point.omega[b]);
            slotOf[b] = {next[k] - neighbourStart[k], next[l] - neighbourStart[l]};
            neighbour[next[k]] = l;
            neighbourOmega[next[k]++] = omega;
            neighbour[next[l]] = k;
            neighbourOmega[next[l]++] = omega;
        }
    }
    // out = Ω x.
    auto omegaTimes = [&](const uint64_t* x, uint64_t* out) {
        for (uint64_t k = 0; k < n; ++k) {
            Accumulator acc(p);
            acc.add(variance[k], x[k]);
            for (uint64_t t = neighbourStart[k]; t < neighbourStart[k + 1]; ++t) {
                acc.add(neighbourOmega[t], x[neighbour[t]]);
            }
            out[k] = acc.value();
        }
    };

    const CycleSolver solver(n, graph.directed, lambda, p);

    // For every edge e = i -> j the entries of W = Bᵀ Ω that the test reads:
    // W[i][j] at wStart[e], then W[i][x] for the bidirected neighbours x of j
    // in the order of j's list. Row i of W is Ω (B e_i), one solve per tail.
    std::vector<uint64_t> wStart(edges + 1, 0);
    for (uint64_t e = 0; e < edges; ++e) {
        const uint64_t j = graph.directed[e].second;
        wStart[e + 1] = wStart[e] + 1 + (neighbourStart[j + 1] - neighbourStart[j]);
    }
    std::vector<uint64_t> wValue(wStart[edges]);
    {
        std::vector<std::vector<uint64_t>> edgesFrom(n);
        for (uint64_t e = 0; e < edges; ++e) edgesFrom[graph.directed[e].first].push_back(e);
        std::vector<uint64_t> unit(n, 0), column(n), row(n);
        for (uint64_t i = 0; i < n; ++i) {
            if (edgesFrom[i].empty()) continue;
            unit[i] = 1;
            solver.solve(unit.data(), column.data());
            unit[i] = 0;
            omegaTimes(column.data(), row.data());
            for (uint64_t e : edgesFrom[i]) {
                const uint64_t j = graph.directed[e].second;
                uint64_t* out = wValue.data() + wStart[e];
                out[0] = row[j];
                for (uint64_t t = neighbourStart[j]; t < neighbourStart[j + 1]; ++t) {
                    out[1 + t - neighbourStart[j]] = row[neighbour[t]];
                }
            }
        }
    }

    // The compressed matrix C: row r is f_a of every column of K for the r-th
    // random vector a (n draws, node by node).
    const uint64_t rows = compressedRows(graph);
    std::vector<uint64_t> compressed(rows * edges);
    {
        std::vector<uint64_t> a(n), omegaA(n), wa(n);
        for (uint64_t r = 0; r < rows; ++r) {
            for (uint64_t k = 0; k < n; ++k) a[k] = static_cast<uint64_t>(tool.getRandomSmallerPrime());
            omegaTimes(a.data(), omegaA.data());
            solver.solveTransposed(omegaA.data(), wa.data());
            uint64_t* out = compressed.data() + r * edges;
            for (uint64_t e = 0; e < edges; ++e) {
                const uint64_t i = graph.directed[e].first, j = graph.directed[e].second;
                const uint64_t* w = wValue.data() + wStart[e];
                Accumulator known(p);
                known.add(a[j], w[0]);
                for (uint64_t t = neighbourStart[j]; t < neighbourStart[j + 1]; ++t) {
                    known.add(a[neighbour[t]], w[1 + t - neighbourStart[j]]);
                }
                out[e] = mulMod(a[j], subM(wa[i], known.value(), p), p);
            }
        }
    }

    const NullSpace null = nullSpace(compressed, rows, edges, p);
    const uint64_t free = null.basis.size();

    GenericResult result;
    result.parameterCount = edges + pairs + n;
    result.freeDirections = free;
    result.rank = result.parameterCount - free;
    result.modelIdentified = free == 0;
    result.parameters.reserve(result.parameterCount);

    // λ_e: zero in every null vector.
    for (uint64_t e = 0; e < edges; ++e) {
        bool pinned = true;
        for (const auto& v : null.basis) pinned = pinned && v[e] == 0;
        result.parameters.push_back(
            {ParameterType::kDirected, graph.directed[e].first, graph.directed[e].second, pinned});
    }

    // Edges into each node, for the dΩ functionals.
    std::vector<std::vector<uint64_t>> edgesInto(n);
    for (uint64_t e = 0; e < edges; ++e) edgesInto[graph.directed[e].second].push_back(e);
    // Σ_{e = i -> k} v_e W[i][x], where x is k itself (slot 0) or the
    // neighbour of k in slot s (slot 1 + s).
    auto moved = [&](const std::vector<uint64_t>& v, uint64_t k, uint64_t slot, Accumulator& acc) {
        for (uint64_t e : edgesInto[k]) acc.add(v[e], wValue[wStart[e] + slot]);
    };

    for (uint64_t b = 0; b < pairs; ++b) {
        const uint64_t k = graph.bidirected[b].first, l = graph.bidirected[b].second;
        bool pinned = true;
        for (const auto& v : null.basis) {
            Accumulator acc(p);
            moved(v, k, 1 + slotOf[b].first, acc);
            moved(v, l, 1 + slotOf[b].second, acc);
            pinned = pinned && acc.value() == 0;
        }
        result.parameters.push_back({ParameterType::kBidirected, k, l, pinned});
    }
    for (uint64_t k = 0; k < n; ++k) {
        bool pinned = true;
        for (const auto& v : null.basis) {
            Accumulator acc(p);
            moved(v, k, 0, acc);
            pinned = pinned && acc.value() == 0;
        }
        result.parameters.push_back({ParameterType::kVariance, k, k, pinned});
    }
    return result;
}

GenericResult genericIdentify(const MixedGraph& graph, std::optional<uint64_t> seed, std::optional<int64_t> prime,
                              PrimalityTest isPrime) {
    checkMixedGraph(graph);
    const uint64_t runSeed = seed ? *seed : generateSeed();
    RandomTool tool(runSeed, prime, isPrime);
    const uint64_t p = static_cast<uint64_t>(tool.getPrime());
    if (p < static_cast<uint64_t>(kPrimeLow) || p >= static_cast<uint64_t>(kPrimeHigh)) {
        throw std::invalid_argument("The prime should be between 2^58 and 2^59");
    }
    const GenericPoint point = drawPoint(graph, tool);
    GenericResult result = decideAt(graph, point, tool);
    result.seed = runSeed;
    result.prime = tool.getPrime();
    return result;
}

}  // namespace velmora
