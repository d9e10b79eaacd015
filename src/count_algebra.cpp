// The algebra that the counts share (see count_algebra.h).
#include "count_algebra.h"

#include <mathicgb.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "mathicgb_detail.h"

namespace velmora {
namespace count_algebra {

namespace {

constexpr unsigned kSPairGroup = 100;

// A polynomial of the counts as MathicGB's basis gives it: its terms as
// (coefficient, exponents) pairs.
struct CountTerms {
    static void reserve(Terms& poly, size_t n) { poly.terms.reserve(n); }
    template <class Coefficient>
    static void add(Terms& poly, Coefficient c, const std::vector<unsigned long>& e) { poly.terms.emplace_back(c, e); }
};
using BasisCollector = mathicgb_detail::BasisCollector<Terms, CountTerms>;

}  // namespace

// The Gröbner basis of the ideal for the degree reverse lexicographic order
// with λ_0 > λ_1 > ... (> t), the order of FLINT's ORD_DEGREVLEX.
//
// With keep < vars the order is instead an elimination order for every
// variable but x_keep: monomials are compared first by their degree in the
// other variables, then by total degree, then as above. A basis element
// whose leading monomial is a power of x_keep then lies in F[x_keep], and
// the basis meets F[x_keep] in a basis of the elimination ideal.
std::vector<Terms> groebnerBasis(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars, RunControl* control,
                                 uint64_t keep) {
    mgb::GroebnerConfiguration configuration(q, vars, 1);
    std::vector<mgb::GroebnerConfiguration::Exponent> gradings(vars, 1);
    if (keep < vars) {
        gradings[keep] = 0;
        gradings.insert(gradings.end(), vars, 1);
    }
    configuration.setMonomialOrder(mgb::GroebnerConfiguration::RevLexDescendingBaseOrder, gradings);
    // The check may only be called on the calling thread.
    configuration.setMaxThreadCount(1);
    // F4 (MathicGB's matrix reducer, its default) calls back once per
    // matrix, that is per group of S-pairs. Groups of at most 100 keep the
    // time between two checks to a second or two on 30-edge models, at a
    // cost of about a third against the library's own choice; the classic
    // reducer calls back far more often but is several times slower there.
    configuration.setMaxSPairGroupSize(kSPairGroup);
    mathicgb_detail::CheckCallback callback(control, true);
    configuration.setCallback(&callback);
    mgb::GroebnerInputIdealStream input(configuration);
    input.idealBegin(ideal.size());
    for (const Terms& poly : ideal) {
        input.appendPolynomialBegin(poly.terms.size());
        for (const auto& term : poly.terms) {
            input.appendTermBegin(0);
            for (uint64_t v = 0; v < vars; ++v) {
                if (term.second[v] != 0) input.appendExponent(v, static_cast<int>(term.second[v]));
            }
            input.appendTermDone(static_cast<uint32_t>(term.first));
        }
        input.appendPolynomialDone();
    }
    input.idealDone();
    BasisCollector output(q, vars);
    mgb::computeGroebnerBasis(input, output);
    callback.rethrow();
    return std::move(output.basis);
}

void toPoly(const Terms& terms, Poly& poly, nmod_mpoly_ctx_struct* ctx) {
    nmod_mpoly_zero(poly.get(), ctx);
    for (const auto& term : terms.terms) {
        nmod_mpoly_push_term_ui_ui(poly.get(), term.first, term.second.data(), ctx);
    }
    nmod_mpoly_sort_terms(poly.get(), ctx);
    nmod_mpoly_combine_like_terms(poly.get(), ctx);
}


// Sums the terms of equal monomials and drops those that vanish. MathicGB
// takes its input as given: a monomial listed twice is kept as two terms of
// one polynomial, and its basis is then wrong (or its run does not end).
void combineLikeTerms(Terms& poly, uint64_t q) {
    std::sort(poly.terms.begin(), poly.terms.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::pair<uint64_t, Exponents>> combined;
    for (auto& term : poly.terms) {
        if (!combined.empty() && combined.back().second == term.second) {
            combined.back().first = addQ(combined.back().first, term.first, q);
        } else {
            if (!combined.empty() && combined.back().first == 0) combined.pop_back();
            combined.push_back(std::move(term));
        }
    }
    if (!combined.empty() && combined.back().first == 0) combined.pop_back();
    poly.terms = std::move(combined);
}

// The terms of [(I - Λ)ᵀ Σ (I - Λ)]_kl in the λ's (vars variables, edges


// The number of distinct roots of f: the degree of its squarefree part
// f / gcd(f, f'). f' is not zero when 0 < deg f < q.
uint64_t distinctRoots(const nmod_poly_t f, uint64_t q) {
    nmod_poly_t df, g;
    nmod_poly_init(df, q);
    nmod_poly_init(g, q);
    nmod_poly_derivative(df, f);
    nmod_poly_gcd(g, f, df);
    const uint64_t count = static_cast<uint64_t>(nmod_poly_degree(f) - nmod_poly_degree(g));
    nmod_poly_clear(df);
    nmod_poly_clear(g);
    return count;
}

// Distinct roots of the minimal polynomial of a square matrix.
uint64_t distinctEigenvalues(nmod_mat_struct* m, uint64_t q) {
    nmod_poly_t f;
    nmod_poly_init(f, q);
    nmod_mat_minpoly(f, m);
    const uint64_t count = distinctRoots(f, q);
    nmod_poly_clear(f);
    return count;
}

// Degree reverse lexicographic order, x_0 > x_1 > ...: a < b.
bool grevlexLess(const Exponents& a, const Exponents& b) {
    ulong da = 0, db = 0;
    for (uint64_t v = 0; v < a.size(); ++v) {
        da += a[v];
        db += b[v];
    }
    if (da != db) return da < db;
    for (uint64_t v = a.size(); v-- > 0;) {
        if (a[v] != b[v]) return a[v] > b[v];
    }
    return false;
}

// The multiplication matrices M_v of every variable on the standard
// monomials b_s: column s of M_v is the normal form of x_v b_s. A product
// x_v b_s that is not standard lies on the border of the standard set. With
// a reduced Gröbner basis the border is worked through in increasing order
// (as in FGLM): a border monomial u that leads a basis element g has the
// normal form u - g / lc(g); any other is u = x_j u' with u' on the border
// and smaller, so NF(u) = Σ_t NF(u')_t NF(x_j b_t), where every x_j b_t is
// smaller than u and its normal form (a column of M_j) is already known.
std::vector<std::unique_ptr<Matrix>> multiplicationMatrices(const std::vector<std::unique_ptr<Poly>>& basis,
                                                            const std::vector<Exponents>& leading,
                                                            const std::vector<Exponents>& standard,
                                                            const std::map<Exponents, uint64_t>& indexOf,
                                                            uint64_t vars, uint64_t q, nmod_mpoly_ctx_struct* ctx,
                                                            RunControl* control) {
    const uint64_t d = standard.size();
    std::vector<std::unique_ptr<Matrix>> multiply;
    for (uint64_t v = 0; v < vars; ++v) multiply.push_back(std::make_unique<Matrix>(d, d, q));

    // The border, each monomial with one place (v, s) where it occurs.
    std::map<Exponents, std::pair<uint64_t, uint64_t>> border;
    std::vector<std::pair<Exponents, std::vector<std::pair<uint64_t, uint64_t>>>> places;
    {
        std::map<Exponents, std::vector<std::pair<uint64_t, uint64_t>>> occurrences;
        for (uint64_t s = 0; s < d; ++s) {
            for (uint64_t v = 0; v < vars; ++v) {
                Exponents next = standard[s];
                ++next[v];
                const auto found = indexOf.find(next);
                if (found != indexOf.end()) {
                    nmod_mat_entry(multiply[v]->get(), found->second, s) = 1;
                } else {
                    occurrences[next].emplace_back(v, s);
                }
            }
        }
        for (auto& o : occurrences) places.emplace_back(o.first, std::move(o.second));
    }
    std::sort(places.begin(), places.end(),
              [](const auto& a, const auto& b) { return grevlexLess(a.first, b.first); });

    // The reduced basis: the elements whose leading monomials are minimal
    // (one per monomial), each tail divided by the others with FLINT, so
    // that every term but the leading one is standard.
    std::vector<std::unique_ptr<Poly>> reducedBasis;
    std::map<Exponents, uint64_t> leadOf;
    for (uint64_t g = 0; g < basis.size(); ++g) {
        bool minimal = leadOf.count(leading[g]) == 0;
        for (uint64_t h = 0; h < basis.size() && minimal; ++h) {
            minimal = h == g || leading[h] == leading[g] || !divides(leading[h], leading[g]);
        }
        if (!minimal) continue;
        leadOf.emplace(leading[g], reducedBasis.size());
        reducedBasis.push_back(std::make_unique<Poly>(ctx));
        nmod_mpoly_set(reducedBasis.back()->get(), basis[g]->get(), ctx);
    }
    Exponents exps(vars);
    {
        std::vector<std::unique_ptr<Poly>> quotients;
        std::vector<nmod_mpoly_struct*> quotientPointers, divisors;
        for (const auto& g : reducedBasis) {
            divisors.push_back(g->get());
            quotients.push_back(std::make_unique<Poly>(ctx));
            quotientPointers.push_back(quotients.back()->get());
        }
        Poly tail(ctx), remainder(ctx);
        for (auto& g : reducedBasis) {
            bool standardTail = true;
            for (slong i = 1; i < nmod_mpoly_length(g->get(), ctx) && standardTail; ++i) {
                nmod_mpoly_get_term_exp_ui(exps.data(), g->get(), i, ctx);
                standardTail = indexOf.count(exps) > 0;
            }
            if (standardTail) continue;
            // g = lt + tail; the leading term is no other element's multiple.
            nmod_mpoly_set(tail.get(), g->get(), ctx);
            nmod_mpoly_get_term_exp_ui(exps.data(), g->get(), 0, ctx);
            const ulong lc = nmod_mpoly_get_term_coeff_ui(g->get(), 0, ctx);
            nmod_mpoly_set_coeff_ui_ui(tail.get(), 0, exps.data(), ctx);
            nmod_mpoly_divrem_ideal(quotientPointers.data(), remainder.get(), tail.get(), divisors.data(),
                                    static_cast<slong>(divisors.size()), ctx);
            nmod_mpoly_set(g->get(), remainder.get(), ctx);
            nmod_mpoly_set_coeff_ui_ui(g->get(), lc, exps.data(), ctx);
            stepOf(control, d * vars);
        }
    }

    std::vector<uint64_t> normal(d);
    // Writes the terms of g from the given one on, times scale, into normal.
    auto readPoly = [&](const nmod_mpoly_struct* poly, slong from, uint64_t scale) {
        for (slong i = from; i < nmod_mpoly_length(poly, ctx); ++i) {
            nmod_mpoly_get_term_exp_ui(exps.data(), poly, i, ctx);
            const auto row = indexOf.find(exps);
            if (row == indexOf.end()) {
                throw std::logic_error("count: a normal form left the standard monomials. Please report this error.");
            }
            normal[row->second] = mulQ(nmod_mpoly_get_term_coeff_ui(poly, i, ctx), scale, q);
        }
    };
    for (const auto& place : places) {
        const Exponents& u = place.first;
        std::fill(normal.begin(), normal.end(), 0);
        const auto lead = leadOf.find(u);
        if (lead != leadOf.end()) {
            const nmod_mpoly_struct* g = reducedBasis[lead->second]->get();
            readPoly(g, 1, negQ(invQ(nmod_mpoly_get_term_coeff_ui(g, 0, ctx), q), q));
        } else {
            // u = x_j u' with u' on the border.
            uint64_t j = vars;
            std::pair<uint64_t, uint64_t> at{0, 0};
            for (uint64_t v = 0; v < vars && j == vars; ++v) {
                if (u[v] == 0) continue;
                Exponents smaller = u;
                --smaller[v];
                const auto found = border.find(smaller);
                if (found != border.end()) {
                    j = v;
                    at = found->second;
                }
            }
            if (j == vars) throw std::logic_error("count: a border monomial without a predecessor. Please report this error.");
            const nmod_mat_struct* previous = multiply[at.first]->get();
            const nmod_mat_struct* mj = multiply[j]->get();
            for (uint64_t t = 0; t < d; ++t) {
                const uint64_t c = nmod_mat_entry(previous, t, at.second);
                if (c == 0) continue;
                for (uint64_t r = 0; r < d; ++r) normal[r] = addQ(normal[r], mulQ(c, nmod_mat_entry(mj, r, t), q), q);
            }
            stepOf(control, d * d);
        }
        for (const auto& vs : place.second) {
            nmod_mat_struct* mat = multiply[vs.first]->get();
            for (uint64_t r = 0; r < d; ++r) nmod_mat_entry(mat, r, vs.second) = normal[r];
        }
        border.emplace(u, place.second.front());
        stepOf(control, d * vars);
    }
    return multiply;
}

// The memory that the matrices of a count may take: what the run's control
// has left (below its floor nothing is refused), else the limit given.
uint64_t memoryLimitOr(std::optional<uint64_t> limit, const RunControl* control) {
    const std::optional<uint64_t> left = control ? control->memoryLeft() : limit ? limit : availableMemory();
    return left ? *left : UINT64_MAX;
}

// The generator of I ∩ F[x_keep] is the lowest-degree basis element in
// x_keep alone under the elimination order.
std::optional<Eliminant> eliminant(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars, uint64_t keep,
                                   RunControl* control) {
    const std::vector<Terms> basis = groebnerBasis(ideal, q, vars, control, keep);
    const Terms* best = nullptr;
    ulong bestDegree = 0;
    for (const Terms& g : basis) {
        if (g.terms.empty()) continue;
        bool univariate = true;
        ulong degree = 0;
        for (const auto& term : g.terms) {
            for (uint64_t v = 0; v < vars && univariate; ++v) univariate = v == keep || term.second[v] == 0;
            degree = std::max(degree, term.second[keep]);
        }
        if (univariate && (best == nullptr || degree < bestDegree)) {
            best = &g;
            bestDegree = degree;
        }
    }
    if (best == nullptr || bestDegree >= q) return std::nullopt;
    nmod_poly_t f;
    nmod_poly_init(f, q);
    for (const auto& term : best->terms) {
        const slong k = static_cast<slong>(term.second[keep]);
        nmod_poly_set_coeff_ui(f, k, (nmod_poly_get_coeff_ui(f, k) + term.first) % q);
    }
    Eliminant out;
    out.roots = distinctRoots(f, q);
    out.zero = nmod_poly_get_coeff_ui(f, 0) == 0;
    nmod_poly_clear(f);
    return out;
}

std::optional<uint64_t> eliminantRoots(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars, uint64_t keep,
                                       RunControl* control) {
    const std::optional<Eliminant> e = eliminant(ideal, q, vars, keep, control);
    if (!e) return std::nullopt;
    return e->roots;
}

bool isUnitIdeal(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars, RunControl* control) {
    for (const Terms& f : ideal) {
        if (f.terms.size() == 1 && std::all_of(f.terms[0].second.begin(), f.terms[0].second.end(),
                                               [](ulong e) { return e == 0; })) {
            return true;
        }
    }
    for (const Terms& g : groebnerBasis(ideal, q, vars, control)) {
        if (g.terms.size() == 1 && std::all_of(g.terms[0].second.begin(), g.terms[0].second.end(),
                                               [](ulong e) { return e == 0; })) {
            return true;
        }
    }
    return false;
}

Terms fromPoly(const nmod_mpoly_struct* poly, uint64_t vars, nmod_mpoly_ctx_struct* ctx) {
    Terms out;
    const slong length = nmod_mpoly_length(poly, ctx);
    out.terms.reserve(static_cast<std::size_t>(length));
    for (slong i = 0; i < length; ++i) {
        Exponents e(vars);
        nmod_mpoly_get_term_exp_ui(e.data(), poly, i, ctx);
        out.terms.emplace_back(nmod_mpoly_get_term_coeff_ui(poly, i, ctx), std::move(e));
    }
    return out;
}

std::optional<FiniteQuotient> finiteQuotient(const std::vector<Terms>& ideal, uint32_t q, uint64_t vars,
                                             RunControl* control, std::optional<uint64_t> memoryLimit,
                                             uint64_t squares, uint64_t named, EmptyQuotient empty) {
    PolyContext context(static_cast<slong>(vars), q);
    nmod_mpoly_ctx_struct* ctx = context.get();
    const std::vector<Terms> basisTerms = groebnerBasis(ideal, q, vars, control);

    // The basis in FLINT, each polynomial's leading monomial checked against
    // the one MathicGB put first (the two orders must be the same).
    std::vector<std::unique_ptr<Poly>> basis;
    std::vector<Exponents> leading;
    for (const Terms& terms : basisTerms) {
        if (terms.terms.empty()) continue;
        basis.push_back(std::make_unique<Poly>(ctx));
        toPoly(terms, *basis.back(), ctx);
        Exponents lead(vars);
        nmod_mpoly_get_term_exp_ui(lead.data(), basis.back()->get(), 0, ctx);
        if (lead != terms.terms.front().second) {
            throw std::logic_error("count: the monomial orders of MathicGB and FLINT differ. Please report this error.");
        }
        leading.push_back(std::move(lead));
    }
    if (leading.size() == 1 && std::all_of(leading[0].begin(), leading[0].end(), [](ulong e) { return e == 0; })) {
        if (empty == EmptyQuotient::kNothing) return std::nullopt;
        throw std::logic_error("count: the fibre is empty although it holds the drawn point. Please report this error.");
    }

    // Finite exactly when every variable has a pure power among the leading
    // monomials.
    if (!flint_detail::hasPurePowers(leading, vars)) return std::nullopt;

    // The count's matrices hold `squares` dense D x D matrices of 8-byte
    // residues; the search for the standard monomials stops once D is too
    // large for them.
    const uint64_t limit = memoryLimitOr(memoryLimit, control);
    const uint64_t floor = control ? control->memoryFloor() : 0;
    const long double perSquare = 8.0L * static_cast<long double>(squares);
    auto refuse = [&](uint64_t d, bool atLeast) {
        const long double need = perSquare * static_cast<long double>(d) * static_cast<long double>(d);
        throw InsufficientMemory("Counting the values needs " + std::string(atLeast ? "at least " : "") +
                                 formatBytes(need >= 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(need)) +
                                 " for its " + std::to_string(named) + " matrices of " + std::to_string(d) + " x " +
                                 std::to_string(d) + " (the fibre has " + (atLeast ? "at least " : "") +
                                 std::to_string(d) + " solutions counted with multiplicity), more than the " +
                                 formatBytes(limit) + " available");
    };
    const flint_detail::StandardMonomials standard =
        flint_detail::standardMonomials(leading, vars, control, [&](uint64_t d) {
            const long double need = perSquare * d * static_cast<long double>(d);
            if (need > static_cast<long double>(limit) && need >= static_cast<long double>(floor)) refuse(d, true);
        });
    FiniteQuotient quotient;
    quotient.d = standard.monomials.size();
    if (quotient.d >= q) refuse(quotient.d, false);
    quotient.multiply =
        multiplicationMatrices(basis, leading, standard.monomials, standard.indexOf, vars, q, ctx, control);
    return quotient;
}

void polyDeterminant(std::vector<std::unique_ptr<Poly>>& cells, uint64_t n, Poly& det, nmod_mpoly_ctx_struct* ctx) {
    auto cell = [&](uint64_t r, uint64_t c) { return cells[r * n + c]->get(); };
    Poly previous(ctx), a(ctx), b(ctx);
    nmod_mpoly_one(previous.get(), ctx);
    int sign = 1;
    if (n == 0) {
        nmod_mpoly_one(det.get(), ctx);
        return;
    }
    for (uint64_t k = 0; k < n; ++k) {
        uint64_t pivot = k;
        while (pivot < n && nmod_mpoly_is_zero(cell(pivot, k), ctx)) ++pivot;
        if (pivot == n) {
            nmod_mpoly_zero(det.get(), ctx);
            return;
        }
        if (pivot != k) {
            for (uint64_t c = 0; c < n; ++c) std::swap(cells[k * n + c], cells[pivot * n + c]);
            sign = -sign;
        }
        for (uint64_t r = k + 1; r < n; ++r) {
            for (uint64_t c = k + 1; c < n; ++c) {
                nmod_mpoly_mul(a.get(), cell(k, k), cell(r, c), ctx);
                nmod_mpoly_mul(b.get(), cell(r, k), cell(k, c), ctx);
                nmod_mpoly_sub(a.get(), a.get(), b.get(), ctx);
                if (!nmod_mpoly_divides(cell(r, c), a.get(), previous.get(), ctx)) {
                    throw std::logic_error("determinant: an inexact division. Please report this error.");
                }
            }
            nmod_mpoly_zero(cell(r, k), ctx);
        }
        nmod_mpoly_set(previous.get(), cell(k, k), ctx);
    }
    nmod_mpoly_set(det.get(), cell(n - 1, n - 1), ctx);
    if (sign < 0) nmod_mpoly_neg(det.get(), det.get(), ctx);
}

}  // namespace count_algebra
}  // namespace velmora
