// Dense matrices over the run's prime field, done the slow and obvious way:
// the reference against which the tests check the compiled linear algebra.
#ifndef VELMORA_TESTS_REFERENCE_FIELD_H
#define VELMORA_TESTS_REFERENCE_FIELD_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "field.h"

namespace velmora_test {

// Arithmetic modulo p, and the matrix routines built on it. Products and inverses go through the
// operations of Field, while zeros and transpose need no modulus. Each routine leaves its
// arguments alone and returns a new matrix. Row 0 supplies the column count in times and
// transpose, so the matrix read there needs at least one row.
struct Field {
    int64_t p;
    int64_t mul(int64_t a, int64_t b) const { return velmora::multiply(a, b, p); }
    int64_t add(int64_t a, int64_t b) const { return velmora::addMod(a, b, p); }
    int64_t sub(int64_t a, int64_t b) const { return velmora::subMod(a, b, p); }
    // Fermat's little theorem: for prime p and nonzero a, a^(p-2) is the inverse, found by
    // square-and-multiply. With p = 7 and a = 3, e = 5 gives r = 3, then 3 * 4 = 5 mod 7, and 3 *
    // 5 = 1.
    int64_t inv(int64_t a) const {
        int64_t r = 1, base = a;
        for (int64_t e = p - 2; e > 0; e >>= 1, base = mul(base, base)) {
            if (e & 1) r = mul(r, base);
        }
        return r;
    }
};

using Matrix = std::vector<std::vector<int64_t>>;

inline Matrix zeros(std::size_t r, std::size_t c) { return Matrix(r, std::vector<int64_t>(c, 0)); }

inline Matrix times(const Field& f, const Matrix& a, const Matrix& b) {
    Matrix r = zeros(a.size(), b[0].size());
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t t = 0; t < b.size(); ++t)
            for (std::size_t j = 0; j < b[0].size(); ++j) r[i][j] = f.add(r[i][j], f.mul(a[i][t], b[t][j]));
    return r;
}

inline Matrix transpose(const Matrix& a) {
    Matrix r = zeros(a[0].size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < a[0].size(); ++j) r[j][i] = a[i][j];
    return r;
}

// The inverse of a square matrix by Gauss-Jordan elimination on [a | I];
// nothing when a is singular.
inline std::optional<Matrix> inverse(const Field& f, const Matrix& a) {
    const std::size_t n = a.size();
    Matrix w = zeros(n, 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) w[i][j] = a[i][j];
        w[i][n + i] = 1;
    }
    for (std::size_t c = 0; c < n; ++c) {
        // Rows above c already hold their pivots, so the search starts at c. Arithmetic is exact,
        // so any nonzero pivot will do.
        std::size_t piv = c;
        while (piv < n && w[piv][c] == 0) ++piv;
        if (piv == n) return std::nullopt;
        std::swap(w[piv], w[c]);
        const int64_t inv = f.inv(w[c][c]);
        for (int64_t& x : w[c]) x = f.mul(x, inv);
        for (std::size_t r = 0; r < n; ++r) {
            // Copied because the loop over k zeroes w[r][c] when k reaches c.
            const int64_t factor = w[r][c];
            if (r == c || factor == 0) continue;
            for (std::size_t k = 0; k < 2 * n; ++k) w[r][k] = f.sub(w[r][k], f.mul(factor, w[c][k]));
        }
    }
    Matrix b = zeros(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) b[i][j] = w[i][n + j];
    return b;
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_REFERENCE_FIELD_H
