// Fixtures for the matrix, component and property tests: a small
// deterministic generator for test data, reference block products written
// straight from the definition, component-like block matrices, and hand-built
// covariance tables and graphs. Helpers shared with the other tests (primes,
// exception expectation, recording observer) are in test_support.h.
#ifndef VELMORA_TEST_COMPONENT_SUPPORT_H
#define VELMORA_TEST_COMPONENT_SUPPORT_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "component.h"
#include "field.h"
#include "matrix.h"
#include "model.h"
#include "pipeline.h"
#include "test_support.h"

namespace velmora_test {

using velmora::BlockMatrix;
using velmora::FieldMatrix;

// Test data generator on the library's own MT19937-64, so that the data do not
// depend on a standard library's distributions. Slight modulo bias is of no
// concern here.
class TestRng {
public:
    explicit TestRng(uint64_t seed) : g_(seed) {}
    uint64_t next() { return g_(); }
    // Uniform in [lo, hi].
    uint64_t uniform(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
    int64_t residue(int64_t p) { return static_cast<int64_t>(next() % static_cast<uint64_t>(p)); }
    int64_t nonzero(int64_t p) { return 1 + static_cast<int64_t>(next() % static_cast<uint64_t>(p - 1)); }
    // One of the largest residues, p - 1 - [0, 63].
    int64_t nearTop(int64_t p) { return p - 1 - static_cast<int64_t>(next() % 64); }
    bool chance(double probability) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability; }

private:
    velmora::Mt19937_64 g_;
};

enum class Fill { kUniform, kNearTop, kAllTop };

inline int64_t entry(TestRng& rng, int64_t p, Fill fill) {
    switch (fill) {
        case Fill::kUniform:
            return rng.residue(p);
        case Fill::kNearTop:
            return rng.nearTop(p);
        case Fill::kAllTop:
            break;
    }
    return p - 1;
}

inline FieldMatrix randomBlock(TestRng& rng, int64_t p, Fill fill = Fill::kUniform) {
    FieldMatrix b;
    for (auto& row : b) {
        for (int64_t& x : row) x = entry(rng, p, fill);
    }
    return b;
}

// rows x cols blocks; each block is zero with probability zeroShare.
inline BlockMatrix randomBlockMatrix(TestRng& rng, uint64_t rows, uint64_t cols, int64_t p, Fill fill,
                                     double zeroShare = 0.0) {
    BlockMatrix m(rows, cols);
    for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = 0; j < cols; ++j) {
            if (!rng.chance(zeroShare)) m[i][j] = randomBlock(rng, p, fill);
        }
    }
    return m;
}

inline FieldMatrix scalarBlock(int64_t x) { return {{{x, 0}, {0, x}}}; }

inline FieldMatrix scaled(const FieldMatrix& b, int64_t w, int64_t p) {
    FieldMatrix r;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) r[i][j] = velmora::multiply(b[i][j], w, p);
    }
    return r;
}

// adj([[a, b], [c, d]]) = [[d, -b], [-c, a]]; b * adj(b) = det(b) I.
inline FieldMatrix adjugate(const FieldMatrix& b, int64_t p) {
    auto neg = [p](int64_t x) { return x == 0 ? 0 : p - x; };
    return {{{b[1][1], neg(b[0][1])}, {neg(b[1][0]), b[0][0]}}};
}

inline bool isScalar(const FieldMatrix& b) { return b[0][1] == 0 && b[1][0] == 0 && b[0][0] == b[1][1]; }

// The 2 x 2 product from its definition.
inline FieldMatrix slowProduct(const FieldMatrix& a, const FieldMatrix& b, int64_t p) {
    FieldMatrix r;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const int64_t left = velmora::multiply(a[i][0], b[0][j], p);
            const int64_t right = velmora::multiply(a[i][1], b[1][j], p);
            r[i][j] = velmora::addMod(left, right, p);
        }
    }
    return r;
}

// The block product from its definition: one call of multiply per term, each
// sum reduced as it is formed, zero blocks not skipped.
inline BlockMatrix slowProduct(const BlockMatrix& a, const BlockMatrix& b, int64_t p) {
    BlockMatrix r(a.rows(), b.cols());
    for (uint64_t i = 0; i < a.rows(); ++i) {
        for (uint64_t j = 0; j < b.cols(); ++j) {
            FieldMatrix s = velmora::kZeroBlock;
            for (uint64_t t = 0; t < a.cols(); ++t) {
                const FieldMatrix term = slowProduct(a[i][t], b[t][j], p);
                for (int x = 0; x < 2; ++x) {
                    for (int y = 0; y < 2; ++y) s[x][y] = velmora::addMod(s[x][y], term[x][y], p);
                }
            }
            r[i][j] = s;
        }
    }
    return r;
}

// m^e as e - 1 products of the reference.
inline BlockMatrix slowPower(const BlockMatrix& m, uint64_t e, int64_t p) {
    BlockMatrix r = m;
    for (uint64_t i = 1; i < e; ++i) r = slowProduct(r, m, p);
    return r;
}

// A block matrix shaped like a component matrix: a random nonzero scalar
// block on the diagonal, and for every paired link {x, y} a random block B at
// [x][y] and a random multiple of adj(B) at [y][x], so that B times the block
// back is scalar, as it is for the blocks of a real link: walks that only go
// back and forth give scalar products, and only walks around a cycle of links
// can give a non-scalar one. A generic link instead has two independent
// random blocks, whose two-step product is non-scalar. A lower link puts
// blocks of the form [[x, 0], [c, x]] in both directions; such blocks form a
// commutative algebra, so powers get diagonal blocks [[x, 0], [c, x]], the
// form that the scans reject.
struct ComponentShape {
    uint64_t k = 0;
    std::vector<std::pair<uint64_t, uint64_t>> pairedLinks;
    std::vector<std::pair<uint64_t, uint64_t>> genericLinks;
    std::vector<std::pair<uint64_t, uint64_t>> lowerLinks;

    void triangle(uint64_t a, uint64_t b, uint64_t c) {
        pairedLinks.emplace_back(a, b);
        pairedLinks.emplace_back(b, c);
        pairedLinks.emplace_back(a, c);
    }
};

inline BlockMatrix componentMatrix(const ComponentShape& shape, TestRng& rng, int64_t p) {
    BlockMatrix m(shape.k, shape.k);
    for (uint64_t i = 0; i < shape.k; ++i) m[i][i] = scalarBlock(rng.nonzero(p));
    for (const auto& [x, y] : shape.pairedLinks) {
        const FieldMatrix b = randomBlock(rng, p);
        m[x][y] = b;
        m[y][x] = scaled(adjugate(b, p), rng.nonzero(p), p);
    }
    for (const auto& [x, y] : shape.genericLinks) {
        m[x][y] = randomBlock(rng, p);
        m[y][x] = randomBlock(rng, p);
    }
    for (const auto& [x, y] : shape.lowerLinks) {
        const int64_t a = rng.nonzero(p), b = rng.nonzero(p);
        m[x][y] = {{{a, 0}, {rng.nonzero(p), a}}};
        m[y][x] = {{{b, 0}, {rng.nonzero(p), b}}};
    }
    return m;
}

// Paired links on positions [0, k): a random tree joining all of them, plus
// each further pair with the given probability.
inline ComponentShape randomShape(TestRng& rng, uint64_t k, double density) {
    ComponentShape shape;
    shape.k = k;
    std::vector<std::vector<bool>> linked(k, std::vector<bool>(k, false));
    auto add = [&](uint64_t x, uint64_t y) {
        if (x == y || linked[x][y]) return;
        linked[x][y] = linked[y][x] = true;
        shape.pairedLinks.emplace_back(x, y);
    };
    for (uint64_t v = 1; v < k; ++v) add(v, rng.uniform(0, v - 1));
    for (uint64_t x = 0; x < k; ++x) {
        for (uint64_t y = x + 1; y < k; ++y) {
            if (rng.chance(density)) add(x, y);
        }
    }
    return shape;
}

// Runs f and describes its outcome, so that two computations can be compared
// result, index and failure alike.
struct ScanOutcome {
    bool found = false;
    uint64_t index = 0;
    std::string error;  // what() of a thrown logic_error, empty otherwise

    friend bool operator==(const ScanOutcome& a, const ScanOutcome& b) {
        return a.found == b.found && a.index == b.index && a.error == b.error;
    }
};

inline std::ostream& operator<<(std::ostream& os, const ScanOutcome& o) {
    if (!o.error.empty()) return os << "throws \"" << o.error << "\"";
    return os << (o.found ? "found at " : "none, index ") << o.index;
}

constexpr uint64_t kUntouched = 0xDEADBEEF;

template <class F>
ScanOutcome scanOutcome(F&& scan) {
    ScanOutcome o;
    o.index = kUntouched;
    try {
        o.found = scan(o.index);
    } catch (const std::logic_error& e) {
        o.error = e.what();
    }
    return o;
}

// ---------------------------------------------------------------------------
// Hand-built covariance tables and link graphs.

// An n x n SigmaTable with every value 0.
inline velmora::SigmaTable zeroSigma(uint64_t n) {
    velmora::SigmaTable sigma(n);
    for (uint64_t x = 0; x < n; ++x) {
        for (uint64_t y = 0; y < n; ++y) sigma[x][y] = std::make_shared<velmora::Sigma>(x, y);
    }
    return sigma;
}

// Sets σ[x][y] and σ[y][x], as a covariance table always holds them.
inline void setSym(velmora::SigmaTable& sigma, uint64_t x, uint64_t y, int64_t v) {
    sigma[x][y]->setInTermsOfLambdaAndOmega(v);
    sigma[y][x]->setInTermsOfLambdaAndOmega(v);
}

inline velmora::SigmaTable randomSymmetricSigma(uint64_t n, TestRng& rng, int64_t p) {
    velmora::SigmaTable sigma = zeroSigma(n);
    for (uint64_t x = 0; x < n; ++x) {
        for (uint64_t y = x; y < n; ++y) setSym(sigma, x, y, rng.nonzero(p));
    }
    return sigma;
}

// Adjacency lists of the given links, each list ascending.
inline velmora::MissingEdgeGraph graphOf(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& links) {
    velmora::MissingEdgeGraph graph(n);
    for (const auto& [x, y] : links) {
        graph[x].push_back(y);
        graph[y].push_back(x);
    }
    for (auto& list : graph) std::sort(list.begin(), list.end());
    return graph;
}

// ---------------------------------------------------------------------------
// Reading result entries.

inline bool holds(const velmora::EdgeIdentification& e, velmora::EdgeKind kind) {
    return e.has_value() && e->index() == static_cast<std::size_t>(kind);
}

inline std::vector<uint64_t> pathOf(const velmora::EdgeIdentification& e) {
    return holds(e, velmora::kPath) ? std::get<velmora::Path>(*e).getNodes() : std::vector<uint64_t>{};
}

inline const velmora::Cycle& cycleOf(const velmora::EdgeIdentification& e) { return std::get<velmora::Cycle>(*e); }

}  // namespace velmora_test

#endif  // VELMORA_TEST_COMPONENT_SUPPORT_H
