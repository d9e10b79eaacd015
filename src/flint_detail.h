// FLINT objects that clear themselves, for the counts (count_algebra.h) and
// the solver (solve.cpp): a context of multivariate polynomials in the
// degree reverse lexicographic order, such a polynomial, a dense matrix and
// a univariate polynomial, each modulo the prime it is made with.
#ifndef VELMORA_FLINT_DETAIL_H
#define VELMORA_FLINT_DETAIL_H

#include <flint/nmod_mat.h>
#include <flint/nmod_mpoly.h>
#include <flint/nmod_poly.h>

#include <cstdint>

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

}  // namespace flint_detail
}  // namespace velmora

#endif  // VELMORA_FLINT_DETAIL_H
