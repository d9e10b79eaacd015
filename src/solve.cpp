// Every solution of a zero-dimensional fibre (see solve.h): a rational
// univariate representation modulo many primes (MathicGB's Gröbner bases,
// FLINT's normal forms, matrices and polynomials), joined by the Chinese
// remainder theorem and rational reconstruction, and its roots isolated with
// arb.
//
// Why the result is right. Over Q the fibre has a Gröbner basis G with
// standard monomials B (|B| = D), and the linear form T a characteristic
// polynomial on A = Q[x] / I whose squarefree part f and representation G_k
// are unique. For all but finitely many primes p (those dividing a leading
// coefficient met on the way to G or a denominator of f, G_k) the basis
// modulo p has the same leading monomials and gives the reductions of f and
// G_k. A prime whose D, N or leading monomials differ from those of the
// first is set aside; should the first prime be unlucky, the structure seen
// most often takes over. Rational reconstruction returns the unique
// fraction n/d with |n|, d < sqrt(M / 2) congruent to the residue modulo the
// product M of the primes, and the representation is accepted only when a
// further prime, not used for it, agrees with it on every coefficient: a
// wrong reconstruction agrees with a random prime by chance with
// probability about 1/p per coefficient.
//
// Precision. arb's complex root isolation returns every root of f in a
// certified ball, real roots with an imaginary part exactly 0, to the
// precision asked; each θ_k = G_k(t) / g(t) is evaluated in ball arithmetic,
// and the precision doubled until every ball is within 2^-precision of its
// value (relative beyond 1).
#include "solve.h"

#include <arb_fmpz_poly.h>
#include <acb.h>
#include <acb_poly.h>
#include <mathicgb.h>
#include <flint/fmpq.h>
#include <flint/fmpz.h>
#include <flint/fmpz_poly.h>
#include <flint/nmod_mat.h>
#include <flint/nmod_mpoly.h>
#include <flint/nmod_poly.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "count.h"
#include "flint_detail.h"
#include "mathicgb_detail.h"

namespace velmora {

namespace {

using flint_detail::divides;
using flint_detail::Exponents;
using flint_detail::Matrix;
using flint_detail::Poly;
using flint_detail::PolyContext;
using flint_detail::UnivariatePoly;

struct ModularTerm {
    uint32_t coefficient;
    Exponents exponents;
};
using ModularPolynomial = std::vector<ModularTerm>;

ModularPolynomial modularTerms(const Polynomial& f) {
    ModularPolynomial out;
    out.reserve(f.terms.size());
    for (const auto& [c, e] : f.terms) {
        if (c != 0) out.push_back({static_cast<uint32_t>(c), e});
    }
    return out;
}

// A polynomial of the solver as MathicGB's basis gives it: its terms with
// coefficients below the prime, which is below 2^32.
struct SolveTerms {
    static void reserve(ModularPolynomial& poly, size_t n) { poly.reserve(n); }
    template <class Coefficient>
    static void add(ModularPolynomial& poly, Coefficient c, const Exponents& e) { poly.push_back({c, e}); }
};
using BasisCollector = mathicgb_detail::BasisCollector<ModularPolynomial, SolveTerms>;

// The Gröbner basis for the degree reverse lexicographic order with
// x_0 > x_1 > ..., FLINT's ORD_DEGREVLEX.
std::vector<ModularPolynomial> groebnerBasis(const std::vector<ModularPolynomial>& ideal, uint32_t p, uint64_t vars,
                                             RunControl* control) {
    mgb::GroebnerConfiguration configuration(p, static_cast<mgb::GroebnerConfiguration::VarIndex>(vars), 1);
    std::vector<mgb::GroebnerConfiguration::Exponent> gradings(vars, 1);
    configuration.setMonomialOrder(mgb::GroebnerConfiguration::RevLexDescendingBaseOrder, gradings);
    configuration.setMaxThreadCount(1);  // the check may only be called on this thread
    // The solver bounds its rings by settings.maxDegree, not by the memory
    // that the basis takes.
    mathicgb_detail::CheckCallback callback(control, false);
    configuration.setCallback(&callback);
    mgb::GroebnerInputIdealStream input(configuration);
    input.idealBegin(ideal.size());
    for (const ModularPolynomial& poly : ideal) {
        input.appendPolynomialBegin(poly.size());
        for (const ModularTerm& term : poly) {
            input.appendTermBegin(0);
            for (uint64_t v = 0; v < vars; ++v) {
                if (term.exponents[v] != 0) input.appendExponent(static_cast<mgb::GroebnerConfiguration::VarIndex>(v), static_cast<int>(term.exponents[v]));
            }
            input.appendTermDone(term.coefficient);
        }
        input.appendPolynomialDone();
    }
    input.idealDone();
    BasisCollector output(p, static_cast<mgb::GroebnerConfiguration::VarIndex>(vars));
    mgb::computeGroebnerBasis(input, output);
    callback.rethrow();
    return std::move(output.basis);
}

// The coefficients of the linear form T: a fixed sequence of small positive
// integers, the k-th attempt shifting it.
uint64_t formCoefficient(uint64_t variable, uint64_t attempt) {
    return 1 + (variable * 7919 + attempt * 104729 + (variable * variable) % 31) % 97;
}

// What one prime gives: the structure (D, N, leading monomials) and the
// residues of f (N coefficients below the leading 1), of g (N; only for an
// ideal that is not radical) and of G_k for every parameter (N each).
struct Modular {
    enum class Kind { kFinite, kInfinite, kEmpty, kNotSeparating } kind = Kind::kFinite;
    uint64_t degree = 0;
    uint64_t solutions = 0;
    std::vector<uint64_t> signature;  // the system's unknowns (ModularSystem::signature)
    std::vector<Exponents> leading;
    std::vector<uint64_t> residues;
};

// The integer system reduced modulo p; the equations that vanish dropped.
// Its values are the parameters themselves, and the linear form combines
// them.
ModularSystem reduce(const std::vector<std::vector<fmpz>>& coefficients,
                     const std::vector<std::vector<Exponents>>& exponents, uint64_t vars, uint64_t q, uint32_t p) {
    ModularSystem out;
    out.vars = vars;
    for (std::size_t e = 0; e < coefficients.size(); ++e) {
        Polynomial poly;
        for (std::size_t t = 0; t < coefficients[e].size(); ++t) {
            const ulong c = fmpz_fdiv_ui(&coefficients[e][t], p);
            if (c != 0) poly.terms.emplace_back(c, exponents[e][t]);
        }
        if (!poly.terms.empty()) out.equations.push_back(std::move(poly));
    }
    for (uint64_t k = 0; k < q; ++k) {
        Polynomial x;
        Exponents e(vars, 0);
        e[k] = 1;
        x.terms.emplace_back(1, std::move(e));
        out.values.push_back(std::move(x));
        out.coordinates.push_back(k);
    }
    return out;
}

void toNmod(const ModularPolynomial& terms, nmod_mpoly_struct* poly, nmod_mpoly_ctx_struct* ctx) {
    nmod_mpoly_zero(poly, ctx);
    for (const ModularTerm& term : terms) nmod_mpoly_push_term_ui_ui(poly, term.coefficient, term.exponents.data(), ctx);
    nmod_mpoly_sort_terms(poly, ctx);
    nmod_mpoly_combine_like_terms(poly, ctx);
}

Modular modularRepresentation(const ModularSystem& system, uint32_t p, uint64_t attempt,
                              const SolveSettings& settings, RunControl* control) {
    Modular out;
    const uint64_t vars = system.vars, q = system.values.size();
    out.signature = system.signature;
    out.signature.push_back(vars);
    std::vector<ModularPolynomial> ideal;
    for (const Polynomial& f : system.equations) {
        ModularPolynomial terms = modularTerms(f);
        if (!terms.empty()) ideal.push_back(std::move(terms));
    }
    if (vars == 0) {
        // No unknowns: one solution, each value a constant.
        out.degree = out.solutions = 1;
        out.residues.push_back(0);  // f = T
        for (const Polynomial& v : system.values) out.residues.push_back(v.terms.empty() ? 0 : v.terms[0].first % p);
        return out;
    }
    if (ideal.empty()) {
        out.kind = Modular::Kind::kInfinite;
        return out;
    }
    const std::vector<ModularPolynomial> basisTerms = groebnerBasis(ideal, p, vars, control);
    PolyContext context(static_cast<slong>(vars), p);
    nmod_mpoly_ctx_struct* ctx = context.get();
    std::vector<std::unique_ptr<Poly>> basis;
    for (const ModularPolynomial& terms : basisTerms) {
        if (terms.empty()) continue;
        basis.push_back(std::make_unique<Poly>(ctx));
        toNmod(terms, basis.back()->get(), ctx);
        Exponents lead(vars);
        nmod_mpoly_get_term_exp_ui(lead.data(), basis.back()->get(), 0, ctx);
        if (lead != terms.front().exponents) {
            throw std::logic_error("solve: the monomial orders of MathicGB and FLINT differ. Please report this error.");
        }
        out.leading.push_back(std::move(lead));
    }
    std::sort(out.leading.begin(), out.leading.end());
    for (const Exponents& lead : out.leading) {
        if (std::all_of(lead.begin(), lead.end(), [](ulong e) { return e == 0; })) {
            out.kind = Modular::Kind::kEmpty;
            return out;
        }
    }
    // Finite exactly when every variable has a pure power among the leading
    // monomials.
    if (!flint_detail::hasPurePowers(out.leading, vars)) {
        out.kind = Modular::Kind::kInfinite;
        return out;
    }
    // The standard monomials, from 1 up by multiplying with each variable.
    const flint_detail::StandardMonomials found =
        flint_detail::standardMonomials(out.leading, vars, nullptr, [&](uint64_t size) {
            if (size > settings.maxDegree) {
                throw std::runtime_error("the fibre has more than " + std::to_string(settings.maxDegree) +
                                         " solutions counted with multiplicity");
            }
        });
    const std::vector<Exponents>& standard = found.monomials;
    const std::map<Exponents, uint64_t>& indexOf = found.indexOf;
    const uint64_t d = standard.size();
    out.degree = d;
    if (d >= p) throw std::runtime_error("the fibre has too many solutions for the primes of the solver");

    std::vector<nmod_mpoly_struct*> divisors;
    std::vector<std::unique_ptr<Poly>> quotients;
    std::vector<nmod_mpoly_struct*> quotientPointers;
    for (const auto& g : basis) {
        divisors.push_back(g->get());
        quotients.push_back(std::make_unique<Poly>(ctx));
        quotientPointers.push_back(quotients.back()->get());
    }
    Poly product(ctx), remainder(ctx), monomial(ctx), form(ctx);
    Exponents exps(vars);
    // Column `column` of `matrix` := the normal form of poly.
    auto normalForm = [&](nmod_mpoly_struct* poly, nmod_mat_struct* matrix, slong column) {
        nmod_mpoly_divrem_ideal(quotientPointers.data(), remainder.get(), poly, divisors.data(),
                                static_cast<slong>(divisors.size()), ctx);
        for (slong i = 0; i < nmod_mpoly_length(remainder.get(), ctx); ++i) {
            nmod_mpoly_get_term_exp_ui(exps.data(), remainder.get(), i, ctx);
            const auto at = indexOf.find(exps);
            if (at == indexOf.end()) throw std::logic_error("solve: a normal form left the standard monomials. Please report this error.");
            nmod_mat_entry(matrix, at->second, column) = nmod_mpoly_get_term_coeff_ui(remainder.get(), i, ctx);
        }
        stepOf(control, d * divisors.size());
    };
    auto setMonomial = [&](const Exponents& e, nmod_mpoly_struct* poly) {
        nmod_mpoly_zero(poly, ctx);
        nmod_mpoly_set_coeff_ui_ui(poly, 1, e.data(), ctx);
    };
    // T = Σ c_k x_k over the parameters; M_T column s = NF(T b_s).
    nmod_mpoly_zero(form.get(), ctx);
    for (uint64_t k : system.coordinates) {
        Exponents e(vars, 0);
        e[k] = 1;
        nmod_mpoly_set_coeff_ui_ui(form.get(), formCoefficient(k, attempt) % p, e.data(), ctx);
    }
    Matrix MT(d, d, p);
    for (uint64_t s = 0; s < d; ++s) {
        setMonomial(standard[s], monomial.get());
        nmod_mpoly_mul(product.get(), form.get(), monomial.get(), ctx);
        normalForm(product.get(), MT.get(), static_cast<slong>(s));
    }
    UnivariatePoly chi(p), derivative(p), common(p), f(p), df(p);
    nmod_mat_charpoly(chi.get(), MT.get());
    nmod_poly_derivative(derivative.get(), chi.get());
    nmod_poly_gcd(common.get(), chi.get(), derivative.get());
    nmod_poly_div(f.get(), chi.get(), common.get());
    nmod_poly_make_monic(f.get(), f.get());
    const uint64_t n = static_cast<uint64_t>(nmod_poly_degree(f.get()));
    out.solutions = n;
    nmod_poly_derivative(df.get(), f.get());
    for (uint64_t i = 0; i < n; ++i) out.residues.push_back(nmod_poly_get_coeff_ui(f.get(), static_cast<slong>(i)));

    // The values as polynomials in the unknowns, and their images NF(v_k)
    // as the columns of X.
    std::vector<std::unique_ptr<Poly>> valuePolys;
    for (const Polynomial& v : system.values) {
        valuePolys.push_back(std::make_unique<Poly>(ctx));
        toNmod(modularTerms(v), valuePolys.back()->get(), ctx);
    }
    Matrix X(d, q, p);
    for (uint64_t k = 0; k < q; ++k) {
        nmod_mpoly_set(monomial.get(), valuePolys[k]->get(), ctx);
        normalForm(monomial.get(), X.get(), static_cast<slong>(k));
    }
    UnivariatePoly c(p), G(p);
    if (n == d) {
        // Radical, and T separates the D points: 1, T, ..., T^(D-1) is a basis
        // of A. Its coordinates of NF(x_k) give x_k = c_k(T) mod f, and
        // G_k = c_k f' mod f.
        Matrix K(d, d, p), column(d, 1, p), next(d, 1, p), C(d, q, p);
        nmod_mat_entry(column.get(), 0, 0) = 1;  // NF(1): the standard monomial 1
        for (uint64_t j = 0; j < d; ++j) {
            for (uint64_t r = 0; r < d; ++r) nmod_mat_entry(K.get(), r, j) = nmod_mat_entry(column.get(), r, 0);
            nmod_mat_mul(next.get(), MT.get(), column.get());
            nmod_mat_swap(next.get(), column.get());
        }
        if (!nmod_mat_solve(C.get(), K.get(), X.get())) {
            throw std::logic_error("solve: the powers of a separating form are dependent. Please report this error.");
        }
        for (uint64_t k = 0; k < q; ++k) {
            nmod_poly_zero(c.get());
            for (uint64_t j = 0; j < d; ++j) nmod_poly_set_coeff_ui(c.get(), static_cast<slong>(j), nmod_mat_entry(C.get(), j, k));
            nmod_poly_mulmod(G.get(), c.get(), df.get(), f.get());
            for (uint64_t i = 0; i < n; ++i) out.residues.push_back(nmod_poly_get_coeff_ui(G.get(), static_cast<slong>(i)));
        }
        stepOf(control, d * d * d);
        return out;
    }

    // Not radical, or T does not separate. A second form tells: if it takes
    // more distinct values, T does not separate the points.
    {
        Poly other(ctx);
        for (uint64_t k : system.coordinates) {
            Exponents e(vars, 0);
            e[k] = 1;
            nmod_mpoly_set_coeff_ui_ui(other.get(), formCoefficient(k, attempt + 1000) % p, e.data(), ctx);
        }
        Matrix M2(d, d, p);
        for (uint64_t s = 0; s < d; ++s) {
            setMonomial(standard[s], monomial.get());
            nmod_mpoly_mul(product.get(), other.get(), monomial.get(), ctx);
            normalForm(product.get(), M2.get(), static_cast<slong>(s));
        }
        UnivariatePoly chi2(p), d2(p), g2(p);
        nmod_mat_charpoly(chi2.get(), M2.get());
        nmod_poly_derivative(d2.get(), chi2.get());
        nmod_poly_gcd(g2.get(), chi2.get(), d2.get());
        if (static_cast<uint64_t>(nmod_poly_degree(chi2.get()) - nmod_poly_degree(g2.get())) > n) {
            out.kind = Modular::Kind::kNotSeparating;
            return out;
        }
    }
    // Rouillier's representation by traces: with f = Σ a_i T^i and the
    // Horner quotients H_j(T) = Σ_{i < N - j} a_{i + j + 1} T^i,
    //   g_v(T) = Σ_{j < N} Tr(M_v M_T^j) H_j(T),
    // so that g_v(t) = μ v Π_{t' != t} (t - t') at a root t of multiplicity μ.
    std::vector<std::unique_ptr<Matrix>> multiply;
    for (uint64_t k = 0; k < q; ++k) {
        multiply.push_back(std::make_unique<Matrix>(d, d, p));
        for (uint64_t s = 0; s < d; ++s) {
            setMonomial(standard[s], monomial.get());
            nmod_mpoly_mul(product.get(), valuePolys[k]->get(), monomial.get(), ctx);
            normalForm(product.get(), multiply.back()->get(), static_cast<slong>(s));
        }
    }
    std::vector<std::vector<uint64_t>> traces(q + 1, std::vector<uint64_t>(n, 0));
    Matrix power(d, d, p), next(d, d, p);
    nmod_mat_one(power.get());
    const nmod_t mod = MT.get()->mod;
    for (uint64_t j = 0; j < n; ++j) {
        ulong t1 = 0;
        for (uint64_t r = 0; r < d; ++r) t1 = nmod_add(t1, nmod_mat_entry(power.get(), r, r), mod);
        traces[0][j] = t1;
        for (uint64_t k = 0; k < q; ++k) {
            ulong t = 0;
            for (uint64_t r = 0; r < d; ++r) {
                for (uint64_t s = 0; s < d; ++s) {
                    t = nmod_add(t, nmod_mul(nmod_mat_entry(multiply[k]->get(), r, s), nmod_mat_entry(power.get(), s, r), mod), mod);
                }
            }
            traces[k + 1][j] = t;
        }
        nmod_mat_mul(next.get(), power.get(), MT.get());
        nmod_mat_swap(next.get(), power.get());
        stepOf(control, d * d * d);
    }
    auto horner = [&](const std::vector<uint64_t>& tr, nmod_poly_struct* out) {
        nmod_poly_zero(out);
        for (uint64_t i = 0; i < n; ++i) {
            ulong coefficient = 0;
            for (uint64_t j = 0; i + j + 1 <= n; ++j) {
                coefficient = nmod_add(coefficient, nmod_mul(tr[j], nmod_poly_get_coeff_ui(f.get(), static_cast<slong>(i + j + 1)), mod), mod);
            }
            nmod_poly_set_coeff_ui(out, static_cast<slong>(i), coefficient);
        }
    };
    out.residues.resize(n);
    horner(traces[0], G.get());
    for (uint64_t i = 0; i < n; ++i) out.residues.push_back(nmod_poly_get_coeff_ui(G.get(), static_cast<slong>(i)));
    for (uint64_t k = 0; k < q; ++k) {
        horner(traces[k + 1], G.get());
        for (uint64_t i = 0; i < n; ++i) out.residues.push_back(nmod_poly_get_coeff_ui(G.get(), static_cast<slong>(i)));
    }
    return out;
}

bool sameStructure(const Modular& a, const Modular& b) {
    return a.kind == b.kind && a.degree == b.degree && a.solutions == b.solutions && a.signature == b.signature &&
           a.leading == b.leading;
}

// Largest primes below 2^16, in decreasing order.
class PrimeSequence {
public:
    uint32_t next() {
        while (current_ > 2) {
            --current_;
            if (isPrime32(current_)) return current_;
        }
        throw std::runtime_error("solve: out of primes");
    }

private:
    uint32_t current_ = 65536;
};

// Residues joined by the Chinese remainder theorem, one per coefficient.
class CrtAccumulator {
public:
    explicit CrtAccumulator(std::size_t size) : values_(size) {
        for (fmpz& v : values_) fmpz_init(&v);
        fmpz_init_set_ui(modulus_, 1);
    }
    ~CrtAccumulator() {
        for (fmpz& v : values_) fmpz_clear(&v);
        fmpz_clear(modulus_);
    }
    CrtAccumulator(const CrtAccumulator&) = delete;
    CrtAccumulator& operator=(const CrtAccumulator&) = delete;
    void add(const std::vector<uint64_t>& residues, uint32_t p) {
        for (std::size_t i = 0; i < values_.size(); ++i) fmpz_CRT_ui(&values_[i], &values_[i], modulus_, residues[i], p, 0);
        fmpz_mul_ui(modulus_, modulus_, p);
    }
    // Reconstructs every coefficient; false when one has no fraction small
    // enough.
    bool reconstruct(std::vector<fmpq>& out) const {
        for (std::size_t i = 0; i < values_.size(); ++i) {
            if (!fmpq_reconstruct_fmpz(&out[i], &values_[i], modulus_)) return false;
        }
        return true;
    }

private:
    std::vector<fmpz> values_;
    fmpz_t modulus_;
};

bool agrees(const std::vector<fmpq>& rational, const std::vector<uint64_t>& residues, uint32_t p) {
    for (std::size_t i = 0; i < rational.size(); ++i) {
        const ulong den = fmpz_fdiv_ui(fmpq_denref(&rational[i]), p);
        if (den == 0) return false;
        const ulong num = fmpz_fdiv_ui(fmpq_numref(&rational[i]), p);
        nmod_t mod;
        nmod_init(&mod, p);
        if (nmod_mul(num, n_invmod(den, p), mod) != residues[i]) return false;
    }
    return true;
}

class RationalVector {
public:
    explicit RationalVector(std::size_t size) : v(size) {
        for (fmpq& x : v) fmpq_init(&x);
    }
    ~RationalVector() {
        for (fmpq& x : v) fmpq_clear(&x);
    }
    RationalVector(const RationalVector&) = delete;
    RationalVector& operator=(const RationalVector&) = delete;
    std::vector<fmpq> v;
};

// Roots of f and the values G_k(t) / g(t) at each; false when the balls are
// not yet as narrow as wanted.
bool isolate(const std::vector<fmpq>& coefficients, uint64_t n, uint64_t q, bool radical, slong prec, int64_t wanted,
             SolveResult& result) {
    // f = T^N + Σ_{i<N} f_i T^i, cleared of denominators.
    fmpz_t den, scale;
    fmpz_init_set_ui(den, 1);
    fmpz_init(scale);
    for (uint64_t i = 0; i < n; ++i) fmpz_lcm(den, den, fmpq_denref(&coefficients[i]));
    fmpz_poly_t F;
    fmpz_poly_init(F);
    for (uint64_t i = 0; i < n; ++i) {
        fmpz_divexact(scale, den, fmpq_denref(&coefficients[i]));
        fmpz_mul(scale, scale, fmpq_numref(&coefficients[i]));
        fmpz_poly_set_coeff_fmpz(F, static_cast<slong>(i), scale);
    }
    fmpz_poly_set_coeff_fmpz(F, static_cast<slong>(n), den);
    acb_ptr roots = _acb_vec_init(static_cast<slong>(n));
    arb_fmpz_poly_complex_roots(roots, F, 0, prec);
    const slong work = 2 * prec + 32;
    // The polynomials g (the derivative of f, or reconstructed) and G_k.
    auto ballPoly = [&](uint64_t offset, acb_poly_t out) {
        acb_poly_zero(out);
        acb_t c;
        acb_init(c);
        for (uint64_t i = 0; i < n; ++i) {
            acb_set_fmpq(c, &coefficients[offset + i], work);
            acb_poly_set_coeff_acb(out, static_cast<slong>(i), c);
        }
        acb_clear(c);
    };
    acb_poly_t g, Gk, fball;
    acb_poly_init(g);
    acb_poly_init(Gk);
    acb_poly_init(fball);
    {
        acb_poly_zero(fball);
        acb_t c;
        acb_init(c);
        for (uint64_t i = 0; i < n; ++i) {
            acb_set_fmpq(c, &coefficients[i], work);
            acb_poly_set_coeff_acb(fball, static_cast<slong>(i), c);
        }
        acb_one(c);
        acb_poly_set_coeff_acb(fball, static_cast<slong>(n), c);
        acb_clear(c);
    }
    acb_poly_t df;
    acb_poly_init(df);
    acb_poly_derivative(df, fball, work);
    const uint64_t firstG = radical ? n : 2 * n;
    if (radical) {
        acb_poly_set(g, df);
    } else {
        ballPoly(n, g);
    }
    bool narrow = true;
    result.real.assign(n, std::vector<double>(q));
    result.imaginary.assign(n, std::vector<double>(q));
    result.isReal.assign(n, false);
    result.multiplicity.assign(n, 1);
    result.radius.assign(n, 0);
    acb_t denominator, value, mult;
    acb_init(denominator);
    acb_init(value);
    acb_init(mult);
    mag_t r;
    mag_init(r);
    for (uint64_t s = 0; s < n && narrow; ++s) {
        result.isReal[s] = arb_is_zero(acb_imagref(roots + s));
        acb_poly_evaluate(denominator, g, roots + s, work);
        if (acb_contains_zero(denominator)) {
            narrow = false;
            break;
        }
        if (!radical) {
            acb_poly_evaluate(mult, df, roots + s, work);
            acb_div(mult, denominator, mult, work);
            result.multiplicity[s] = static_cast<uint64_t>(std::llround(arf_get_d(arb_midref(acb_realref(mult)), ARF_RND_NEAR)));
        }
        for (uint64_t k = 0; k < q; ++k) {
            ballPoly(firstG + k * n, Gk);
            acb_poly_evaluate(value, Gk, roots + s, work);
            acb_div(value, value, denominator, work);
            if (result.isReal[s]) arb_zero(acb_imagref(value));
            result.real[s][k] = arf_get_d(arb_midref(acb_realref(value)), ARF_RND_NEAR);
            result.imaginary[s][k] = arf_get_d(arb_midref(acb_imagref(value)), ARF_RND_NEAR);
            acb_get_mag(r, value);
            const double size = std::max(1.0, mag_get_d(r));
            const double radius = std::max(mag_get_d(arb_radref(acb_realref(value))), mag_get_d(arb_radref(acb_imagref(value))));
            result.radius[s] = std::max(result.radius[s], radius);
            if (radius > std::ldexp(size, static_cast<int>(-wanted))) narrow = false;
        }
    }
    mag_clear(r);
    acb_clear(denominator);
    acb_clear(value);
    acb_clear(mult);
    acb_poly_clear(g);
    acb_poly_clear(Gk);
    acb_poly_clear(fball);
    acb_poly_clear(df);
    _acb_vec_clear(roots, static_cast<slong>(n));
    fmpz_poly_clear(F);
    fmpz_clear(den);
    fmpz_clear(scale);
    return narrow;
}

}  // namespace

SolveResult solveModular(const std::function<std::optional<ModularSystem>(uint32_t)>& systemAt,
                         const SolveSettings& settings, RunControl* control) {
    SolveResult result;
    PrimeSequence primes;
    uint64_t attempt = 0;
    // The system modulo the next prime that is lucky for its coefficients.
    auto next = [&](uint32_t& p) {
        for (;;) {
            p = primes.next();
            std::optional<ModularSystem> system = systemAt(p);
            ++result.primes;
            if (system) return std::move(*system);
            if (result.primes >= settings.maxPrimes) throw std::runtime_error("solve: no prime reduces the equations");
        }
    };
    auto represent = [&](uint32_t& p) {
        const ModularSystem system = next(p);
        return modularRepresentation(system, p, attempt, settings, control);
    };
    Modular first;
    uint32_t firstPrime = 0;
    // The first prime fixes the structure and the separating form.
    for (;;) {
        const ModularSystem system = next(firstPrime);
        first = modularRepresentation(system, firstPrime, attempt, settings, control);
        if (first.kind != Modular::Kind::kNotSeparating) break;
        if (++attempt > 20) throw std::runtime_error("solve: no separating linear form found");
    }
    if (first.kind == Modular::Kind::kInfinite || first.kind == Modular::Kind::kEmpty) {
        // Confirmed by a second prime: a single unlucky prime could lose
        // solutions (or gain a curve), two independent ones do so together
        // with probability about 1/p².
        uint32_t p2 = 0;
        const Modular second = represent(p2);
        if (second.kind == first.kind) {
            result.status = first.kind == Modular::Kind::kInfinite ? SolveStatus::kInfinite : SolveStatus::kEmpty;
            return result;
        }
        first = second;
        firstPrime = p2;
        if (first.kind != Modular::Kind::kFinite) throw std::runtime_error("solve: the primes disagree on the fibre");
    }
    result.degree = first.degree;
    result.solutions = first.solutions;
    result.radical = first.degree == first.solutions;
    const std::size_t size = first.residues.size();
    const uint64_t q = first.solutions == 0 ? 0 : size / first.solutions - (result.radical ? 1 : 2);
    // Structures seen, with their residues joined.
    std::vector<std::pair<Modular, std::unique_ptr<CrtAccumulator>>> seen;
    seen.emplace_back(first, std::make_unique<CrtAccumulator>(size));
    seen.back().second->add(first.residues, firstPrime);
    std::vector<uint64_t> joined{1};
    uint64_t nextTry = 2;
    while (result.primes < settings.maxPrimes) {
        uint32_t p = 0;
        Modular m = represent(p);
        std::size_t at = seen.size();
        for (std::size_t s = 0; s < seen.size(); ++s) {
            if (sameStructure(seen[s].first, m)) at = s;
        }
        if (at == seen.size()) {
            if (m.kind != Modular::Kind::kFinite) continue;
            seen.emplace_back(m, std::make_unique<CrtAccumulator>(m.residues.size()));
            joined.push_back(0);
        }
        // The structure seen most often is the true one.
        std::size_t best = 0;
        for (std::size_t s = 1; s < seen.size(); ++s) {
            if (joined[s] > joined[best]) best = s;
        }
        if (at == best && joined[at] >= nextTry) {
            // Before joining this prime: does the reconstruction from the
            // others agree with it?
            RationalVector rational(seen[at].first.residues.size());
            if (seen[at].second->reconstruct(rational.v) && agrees(rational.v, m.residues, p)) {
                const Modular& s = seen[at].first;
                result.degree = s.degree;
                result.solutions = s.solutions;
                result.radical = s.degree == s.solutions;
                const uint64_t values = s.solutions == 0 ? 0 : s.residues.size() / s.solutions - (result.radical ? 1 : 2);
                uint64_t bits = 0;
                for (const fmpq& x : rational.v) {
                    bits = std::max<uint64_t>(bits, std::max(fmpz_bits(fmpq_numref(&x)), fmpz_bits(fmpq_denref(&x))));
                }
                result.bits = bits;
                result.signature = s.signature;
                for (slong prec = std::max<int64_t>(64, settings.precision);; prec *= 2) {
                    if (isolate(rational.v, s.solutions, values, result.radical, prec, settings.precision, result)) break;
                    if (prec > 1 << 16) throw std::runtime_error("solve: the values could not be isolated to the precision asked");
                }
                result.status = SolveStatus::kSolved;
                return result;
            }
            nextTry = joined[at] + std::max<uint64_t>(1, joined[at] / 4);
        }
        seen[at].second->add(m.residues, p);
        ++joined[at];
    }
    (void)q;
    result.status = SolveStatus::kPrimeLimit;
    return result;
}

SolveResult solveFibre(const FibreSystem& system, const SolveSettings& settings, RunControl* control) {
    const uint64_t vars = system.unknowns, q = system.parameters;
    if (q > vars) throw std::invalid_argument("solve: more parameters than unknowns");
    // The integer coefficients, read once.
    std::vector<std::vector<fmpz>> coefficients;
    std::vector<std::vector<Exponents>> exponents;
    struct Clear {
        std::vector<std::vector<fmpz>>& c;
        ~Clear() {
            for (auto& e : c) {
                for (fmpz& x : e) fmpz_clear(&x);
            }
        }
    } clear{coefficients};
    for (const IntegerPolynomial& e : system.equations) {
        if (e.coefficients.size() != e.exponents.size()) throw std::invalid_argument("solve: a ragged equation");
        coefficients.emplace_back(e.coefficients.size());
        for (fmpz& x : coefficients.back()) fmpz_init(&x);
        exponents.emplace_back();
        for (std::size_t t = 0; t < e.coefficients.size(); ++t) {
            fmpz_set_str(&coefficients.back()[t], e.coefficients[t].c_str(), 10);
            if (e.exponents[t].size() != vars) throw std::invalid_argument("solve: a term with the wrong number of exponents");
            exponents.back().emplace_back(e.exponents[t].begin(), e.exponents[t].end());
        }
    }
    if (vars == 0) return SolveResult();
    return solveModular([&](uint32_t p) { return std::optional<ModularSystem>(reduce(coefficients, exponents, vars, q, p)); },
                        settings, control);
}

}  // namespace velmora
