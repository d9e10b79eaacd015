// What the counts (count_algebra.h) and the solver (solve.cpp) share of
// FLINT: objects that clear themselves (a context of multivariate
// polynomials in the degree reverse lexicographic order, such a polynomial,
// a dense matrix and a univariate polynomial, each modulo the prime it is
// made with), and the monomials of a Gröbner basis read as exponent
// vectors: divisibility, the test of a finite variety and the standard
// monomials.
#ifndef VELMORA_FLINT_DETAIL_H
#define VELMORA_FLINT_DETAIL_H

#include <flint/nmod_mat.h>
#include <flint/nmod_mpoly.h>
#include <flint/nmod_poly.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "control.h"

namespace velmora {
namespace flint_detail {

class PolyContext {
public:
    PolyContext(slong vars, uint64_t q) { nmod_mpoly_ctx_init(ctx_, vars, ORD_DEGREVLEX, q); }
    ~PolyContext() { nmod_mpoly_ctx_clear(ctx_); }
    PolyContext(const PolyContext&) = delete;
    PolyContext& operator=(const PolyContext&) = delete;
    nmod_mpoly_ctx_struct* get() { return ctx_; }

private:
    nmod_mpoly_ctx_t ctx_;
};

class Poly {
public:
    explicit Poly(nmod_mpoly_ctx_struct* ctx) : ctx_(ctx) { nmod_mpoly_init(p_, ctx_); }
    ~Poly() { nmod_mpoly_clear(p_, ctx_); }
    Poly(const Poly&) = delete;
    Poly& operator=(const Poly&) = delete;
    nmod_mpoly_struct* get() { return p_; }
    const nmod_mpoly_struct* get() const { return p_; }

private:
    nmod_mpoly_ctx_struct* ctx_;
    nmod_mpoly_t p_;
};

class Matrix {
public:
    Matrix(slong rows, slong cols, uint64_t q) { nmod_mat_init(m_, rows, cols, q); }
    ~Matrix() { nmod_mat_clear(m_); }
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
    nmod_mat_struct* get() { return m_; }

private:
    nmod_mat_t m_;
};

class UnivariatePoly {
public:
    explicit UnivariatePoly(uint64_t q) { nmod_poly_init(f_, q); }
    ~UnivariatePoly() { nmod_poly_clear(f_); }
    UnivariatePoly(const UnivariatePoly&) = delete;
    UnivariatePoly& operator=(const UnivariatePoly&) = delete;
    nmod_poly_struct* get() { return f_; }

private:
    nmod_poly_t f_;
};

using Exponents = std::vector<ulong>;

/// True when the monomial a divides b (a and b of the same length).
inline bool divides(const Exponents& a, const Exponents& b) {
    for (std::size_t v = 0; v < a.size(); ++v) {
        if (a[v] > b[v]) return false;
    }
    return true;
}

/// True when every one of the vars variables has a pure power among the
/// leading monomials of a Gröbner basis: exactly when its variety is finite.
inline bool hasPurePowers(const std::vector<Exponents>& leading, uint64_t vars) {
    for (uint64_t v = 0; v < vars; ++v) {
        bool pure = false;
        for (const Exponents& lead : leading) {
            bool only = lead[v] > 0;
            for (uint64_t w = 0; w < vars && only; ++w) only = w == v || lead[w] == 0;
            pure = pure || only;
        }
        if (!pure) return false;
    }
    return true;
}

/// The standard monomials of a finite variety (those that no leading
/// monomial divides), found from 1 up by multiplying with each variable,
/// and the index of each. grown(D) is called whenever the D-th is found (to
/// stop a search that has grown too large); the control is stepped after the
/// products of each.
struct StandardMonomials {
    std::vector<Exponents> monomials;
    std::map<Exponents, uint64_t> indexOf;
};
template <class Grown>
StandardMonomials standardMonomials(const std::vector<Exponents>& leading, uint64_t vars, RunControl* control,
                                    Grown&& grown) {
    StandardMonomials out;
    std::vector<Exponents>& standard = out.monomials;
    standard.emplace_back(vars, 0);
    out.indexOf.emplace(standard[0], 0);
    for (uint64_t s = 0; s < standard.size(); ++s) {
        for (uint64_t v = 0; v < vars; ++v) {
            Exponents next = standard[s];
            ++next[v];
            if (out.indexOf.count(next)) continue;
            bool reducible = false;
            for (const Exponents& lead : leading) reducible = reducible || divides(lead, next);
            if (reducible) continue;
            out.indexOf.emplace(next, standard.size());
            standard.push_back(std::move(next));
            grown(static_cast<uint64_t>(standard.size()));
        }
        stepOf(control, vars * leading.size() * vars);
    }
    return out;
}

}  // namespace flint_detail
}  // namespace velmora

#endif  // VELMORA_FLINT_DETAIL_H
