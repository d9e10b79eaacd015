// A check of a covariance matrix handed to the estimation functions, in one
// pass over it: whether every entry is finite, the largest entry in absolute
// value, and where the matrix and its transpose differ the most. R's own way,
// comparing S with t(S), copies the matrix and reads it three times, which at
// a few thousand variables costs more than the estimation itself.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

// Returns c(finite, i, j, gap, scale): finite is 1 when every entry is
// finite (0 otherwise, and then the rest is 0); (i, j) is the
// 1-based position, i > j, of the largest |S[i, j] - S[j, i]| and gap that
// difference ((0, 0) and 0 for a symmetric matrix); scale is max |S[i, j]|.
// [[Rcpp::export]]
Rcpp::NumericVector velmora_symmetry_check(SEXP S) {
    if (TYPEOF(S) != REALSXP || !Rf_isMatrix(S) || Rf_nrows(S) != Rf_ncols(S)) {
        throw std::invalid_argument("velmora_symmetry_check: S should be a square double matrix");
    }
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(S));
    const double* s = REAL(S);
    double scale = 0;
    double gap = 0;
    std::size_t gapI = 0, gapJ = 0;
    bool finite = true;
    // Tiles of kTile x kTile below the diagonal, each compared with its
    // mirror above it: both stay in the cache while they are read, so every
    // entry is fetched from memory once although one of the two is read
    // across its rows.
    constexpr std::size_t kTile = 64;
    for (std::size_t j0 = 0; j0 < n; j0 += kTile) {
        const std::size_t j1 = std::min(n, j0 + kTile);
        for (std::size_t i0 = j0; i0 < n; i0 += kTile) {
            const std::size_t i1 = std::min(n, i0 + kTile);
            for (std::size_t j = j0; j < j1; ++j) {
                for (std::size_t i = std::max(i0, j); i < i1; ++i) {
                    const double lower = s[i + j * n];
                    const double upper = s[j + i * n];
                    if (!std::isfinite(lower) || !std::isfinite(upper)) finite = false;
                    scale = std::max(scale, std::max(std::fabs(lower), std::fabs(upper)));
                    const double d = std::fabs(lower - upper);
                    if (d > gap) {
                        gap = d;
                        gapI = i + 1;
                        gapJ = j + 1;
                    }
                }
            }
        }
    }
    if (!finite) return Rcpp::NumericVector::create(0, 0, 0, 0, 0);
    return Rcpp::NumericVector::create(1, double(gapI), double(gapJ), gap, scale);
}
