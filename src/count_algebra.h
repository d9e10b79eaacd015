// The algebra that the counts share: FLINT objects that clear themselves,
// MathicGB's Gröbner bases (with the run's check and memory limit called
// between its matrices), the quotient ring of a zero-dimensional ideal with
// its multiplication matrices, minimal polynomials and their distinct roots,
// determinants of polynomial matrices, and eliminants. Internal to the
// counter (count.cpp, count_ram.cpp).
//
// Every computation here is modulo a prime q below 2^16 (MathicGB reduces
// its matrices with 16-bit scalars): a product of two residues is below
// 2^32, so plain 64-bit arithmetic needs no reduction trick.
#ifndef VELMORA_COUNT_ALGEBRA_H
#define VELMORA_COUNT_ALGEBRA_H

#include <flint/nmod_mat.h>
#include <flint/nmod_mpoly.h>
#include <flint/nmod_poly.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "control.h"
#include "count.h"
#include "flint_detail.h"

namespace velmora {
namespace count_algebra {

// Residues modulo q < 2^16: a product of two is below 2^32.
inline uint64_t mulQ(uint64_t a, uint64_t b, uint64_t q) { return (a * b) % q; }
inline uint64_t addQ(uint64_t a, uint64_t b, uint64_t q) { return (a + b) % q; }
inline uint64_t negQ(uint64_t a, uint64_t q) { return a == 0 ? 0 : q - a; }
inline uint64_t subQ(uint64_t a, uint64_t b, uint64_t q) { return addQ(a, negQ(b, q), q); }

inline uint64_t powQ(uint64_t a, uint64_t e, uint64_t q) {
    uint64_t r = 1 % q;
    a %= q;
    while (e > 0) {
        if (e & 1) r = mulQ(r, a, q);
        a = mulQ(a, a, q);
        e >>= 1;
    }
    return r;
}

/// The inverse of a nonzero residue (Fermat).
inline uint64_t invQ(uint64_t a, uint64_t q) { return powQ(a, q - 2, q); }

// FLINT objects that clear themselves.
using flint_detail::Matrix;
using flint_detail::Poly;
using flint_detail::PolyContext;

using flint_detail::divides;
using flint_detail::Exponents;
using Terms = Polynomial;

/// The Gröbner basis of the ideal for the degree reverse lexicographic order
/// with x_0 > x_1 > ... (FLINT's ORD_DEGREVLEX), or, with keep < vars, for
/// an elimination order of every variable but x_keep (whose basis meets
/// F[x_keep] in a basis of the elimination ideal). Calls the control's check
/// on every matrix of F4, and refuses (InsufficientMemory) a basis whose
/// resident memory has grown past the memory left by then.
std::vector<Terms> groebnerBasis(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars, RunControl* control,
                                 uint64_t keep = UINT64_MAX);

void toPoly(const Terms& terms, Poly& poly, nmod_mpoly_ctx_struct* ctx);
/// The terms of a FLINT polynomial.
Terms fromPoly(const nmod_mpoly_struct* poly, uint64_t vars, nmod_mpoly_ctx_struct* ctx);
/// Sums the terms of equal monomials and drops those that vanish.
void combineLikeTerms(Terms& poly, uint64_t q);

/// The number of distinct roots of f: the degree of its squarefree part.
uint64_t distinctRoots(const nmod_poly_t f, uint64_t q);
/// Distinct roots of the minimal polynomial of a square matrix.
uint64_t distinctEigenvalues(nmod_mat_struct* m, uint64_t q);
bool grevlexLess(const Exponents& a, const Exponents& b);

/// The multiplication matrices of every variable on the standard monomials
/// (column s of M_v is the normal form of x_v b_s).
std::vector<std::unique_ptr<Matrix>> multiplicationMatrices(const std::vector<std::unique_ptr<Poly>>& basis,
                                                            const std::vector<Exponents>& leading,
                                                            const std::vector<Exponents>& standard,
                                                            const std::map<Exponents, uint64_t>& indexOf,
                                                            uint64_t vars, uint64_t q, nmod_mpoly_ctx_struct* ctx,
                                                            RunControl* control);

/// The quotient ring Q = F[x] / I of a zero-dimensional ideal: its
/// dimension d (the solutions counted with multiplicity) and the matrices
/// of multiplication by every variable on its standard monomials.
struct FiniteQuotient {
    uint64_t d = 0;
    std::vector<std::unique_ptr<Matrix>> multiply;
};
/// The quotient ring of the ideal from its Gröbner basis (degree reverse
/// lexicographic), or nothing when its variety is not finite (some variable
/// has no pure power among the leading monomials). The standard monomials
/// are found from 1 up; the caller will hold `squares` dense d x d matrices
/// of 8-byte residues, and a ring whose matrices would not fit in the memory
/// left (memoryLimitOr), or whose d reaches q, is refused with
/// InsufficientMemory, whose message speaks of `named` matrices. Throws
/// std::logic_error when the basis is the unit ideal (the fibre holds the
/// drawn point, so it cannot be empty), unless `empty` is kNothing (a slice
/// of the fibre may be empty), and when MathicGB's and FLINT's orders
/// disagree.
enum class EmptyQuotient { kError, kNothing };
std::optional<FiniteQuotient> finiteQuotient(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars,
                                             RunControl* control, std::optional<uint64_t> memoryLimit,
                                             uint64_t squares, uint64_t named,
                                             EmptyQuotient empty = EmptyQuotient::kError);

/// det of the dense n x n polynomial matrix whose cell (r, c) is
/// cells[r n + c], by fraction-free (Bareiss) elimination, whose divisions
/// are exact; a row swap changes the sign. The cells are used as scratch
/// (rows swapped, entries overwritten). 1 when n is 0.
void polyDeterminant(std::vector<std::unique_ptr<Poly>>& cells, uint64_t n, Poly& det, nmod_mpoly_ctx_struct* ctx);

/// The memory a count may take: what the run's control has left, else the
/// limit given, else MemAvailable, else no limit.
uint64_t memoryLimitOr(std::optional<uint64_t> limit, const RunControl* control);

/// The distinct roots of the generator of I ∩ F[x_keep], and whether 0 is
/// one of them; nothing when the elimination ideal is zero (x_keep takes
/// infinitely many values) or its generator's degree reaches q.
struct Eliminant {
    uint64_t roots = 0;
    bool zero = false;
};
std::optional<Eliminant> eliminant(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars, uint64_t keep,
                                   RunControl* control);
/// The number of distinct roots of that generator alone.
std::optional<uint64_t> eliminantRoots(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars, uint64_t keep,
                                       RunControl* control);

/// True when the ideal is the whole ring (its variety is empty): its basis
/// holds a nonzero constant.
bool isUnitIdeal(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars, RunControl* control);

}  // namespace count_algebra
}  // namespace velmora

#endif  // VELMORA_COUNT_ALGEBRA_H
