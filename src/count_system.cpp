// The count of a system of the fibre at one point (see count_ram.h): the
// quotient ring of a zero-dimensional ideal with its multiplication
// matrices, the minimal polynomial of an element there, and eliminants where
// the solutions are not finitely many.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "count_algebra.h"
#include "count_ram.h"

namespace velmora {

using namespace count_algebra;

namespace {

// The quotient ring of a zero-dimensional ideal with its multiplication
// matrices, and minimal polynomials of its elements.
struct QuotientRing {
    uint64_t vars = 0;
    uint64_t q = 0;
    uint64_t d = 0;
    std::vector<std::unique_ptr<Matrix>> multiply;

    // out = M_x in.
    void apply(uint64_t x, const std::vector<uint64_t>& in, std::vector<uint64_t>& out) const {
        const nmod_mat_struct* mat = multiply[x]->get();
        std::fill(out.begin(), out.end(), 0);
        for (uint64_t c = 0; c < d; ++c) {
            const uint64_t a = in[c];
            if (a == 0) continue;
            for (uint64_t r = 0; r < d; ++r) {
                const uint64_t e = nmod_mat_entry(mat, r, c);
                if (e != 0) out[r] = (out[r] + e * a) % q;
            }
        }
    }
    // out = f · in.
    void applyPolynomial(const Polynomial& f, const std::vector<uint64_t>& in, std::vector<uint64_t>& out,
                         RunControl* control) const {
        std::vector<uint64_t> term(d), scratch(d);
        std::fill(out.begin(), out.end(), 0);
        for (const auto& [c, e] : f.terms) {
            term = in;
            for (uint64_t v = 0; v < vars; ++v) {
                for (ulong k = 0; k < e[v]; ++k) {
                    apply(v, term, scratch);
                    term.swap(scratch);
                    stepOf(control, d * d);
                }
            }
            for (uint64_t r = 0; r < d; ++r) out[r] = (out[r] + c * term[r]) % q;
        }
    }
    // The distinct roots of the minimal polynomial of f in the ring, and
    // whether 0 is one: the first linear dependency among 1, f, f², ... (the
    // ring is unital, so the minimal polynomial of f is that of M_f).
    std::pair<uint64_t, bool> minimalRoots(const Polynomial& f, RunControl* control) const {
        std::vector<std::vector<uint64_t>> reduced;      // echelon vectors
        std::vector<uint64_t> leads;
        std::vector<std::vector<uint64_t>> expressions;  // each as a polynomial in f
        std::vector<uint64_t> power(d, 0), next(d);
        power[0] = 1;  // the standard monomial 1 comes first
        for (uint64_t i = 0;; ++i) {
            std::vector<uint64_t> v = power, expression(i + 1, 0);
            expression[i] = 1;
            for (uint64_t b = 0; b < reduced.size(); ++b) {
                const uint64_t factor = v[leads[b]];
                if (factor == 0) continue;
                for (uint64_t r = 0; r < d; ++r) v[r] = subQ(v[r], mulQ(factor, reduced[b][r], q), q);
                for (uint64_t k = 0; k < expressions[b].size(); ++k) {
                    expression[k] = subQ(expression[k], mulQ(factor, expressions[b][k], q), q);
                }
            }
            stepOf(control, (reduced.size() + 1) * d);
            const auto lead = std::find_if(v.begin(), v.end(), [](uint64_t x) { return x != 0; });
            if (lead == v.end()) {
                nmod_poly_t poly;
                nmod_poly_init(poly, q);
                for (uint64_t k = 0; k < expression.size(); ++k) nmod_poly_set_coeff_ui(poly, static_cast<slong>(k), expression[k]);
                const uint64_t roots = distinctRoots(poly, q);
                const bool zero = nmod_poly_get_coeff_ui(poly, 0) == 0;
                nmod_poly_clear(poly);
                return {roots, zero};
            }
            const uint64_t inverse = invQ(*lead, q);
            for (uint64_t& x : v) x = mulQ(x, inverse, q);
            for (uint64_t& x : expression) x = mulQ(x, inverse, q);
            leads.push_back(static_cast<uint64_t>(lead - v.begin()));
            reduced.push_back(std::move(v));
            expressions.push_back(std::move(expression));
            applyPolynomial(f, power, next, control);
            power.swap(next);
        }
    }
};

// The quotient ring of the ideal when its variety is finite; nothing when it
// is not. Refuses (InsufficientMemory) a ring whose matrices would not fit.
std::optional<QuotientRing> quotientRing(const std::vector<Polynomial>& ideal, uint32_t q, uint64_t vars,
                                         RunControl* control, std::optional<uint64_t> memoryLimit,
                                         EmptyQuotient empty = EmptyQuotient::kError) {
    // The ring keeps its vars multiplication matrices; the memory bound
    // leaves room for one more.
    std::optional<FiniteQuotient> quotient = finiteQuotient(ideal, q, vars, control, memoryLimit, vars + 1, vars, empty);
    if (!quotient) return std::nullopt;
    QuotientRing ring;
    ring.vars = vars;
    ring.q = q;
    ring.d = quotient->d;
    ring.multiply = std::move(quotient->multiply);
    return ring;
}

// Whether the unknowns of the equations and of the wanted values form one
// block: every two of them joined through a chain of polynomials that hold
// both.
bool connectedSystem(const CountSystem& system, const std::vector<bool>& wanted) {
    std::vector<uint64_t> parent(system.vars);
    for (uint64_t v = 0; v < system.vars; ++v) parent[v] = v;
    const auto root = [&](uint64_t v) {
        while (parent[v] != v) v = parent[v] = parent[parent[v]];
        return v;
    };
    std::vector<bool> seen(system.vars, false);
    const auto join = [&](const Polynomial& f) {
        uint64_t first = system.vars;
        for (const auto& term : f.terms) {
            for (uint64_t v = 0; v < system.vars; ++v) {
                if (term.second[v] == 0) continue;
                seen[v] = true;
                if (first == system.vars) {
                    first = root(v);
                } else {
                    parent[root(v)] = first;
                }
            }
        }
    };
    for (const Polynomial& f : system.equations) join(f);
    for (uint64_t k = 0; k < system.values.size() && k < wanted.size(); ++k) {
        if (wanted[k]) join(system.values[k]);
    }
    uint64_t blocks = 0;
    for (uint64_t v = 0; v < system.vars; ++v) blocks += seen[v] && root(v) == v;
    return blocks <= 1;
}

}  // namespace

SystemCount countSystem(const CountSystem& system, const std::vector<bool>& wanted, bool finite,
                        const std::vector<uint64_t>& forms, RunControl* control, std::optional<uint64_t> memoryLimit,
                        const std::vector<std::vector<uint64_t>>& slices) {
    const uint64_t count = system.values.size();
    const uint32_t q = system.q;
    SystemCount result;
    result.roots.assign(count, std::nullopt);
    result.zero.assign(count, false);
    if (system.equations.empty() && system.vars > 0) finite = false;
    if (system.vars == 0) {
        // No unknowns: one solution, every value a constant.
        result.finite = true;
        result.degree = result.solutions = 1;
        for (uint64_t k = 0; k < count; ++k) {
            if (!wanted[k]) continue;
            result.roots[k] = 1;
            result.zero[k] = system.values[k].terms.empty();
        }
        return result;
    }
    if (finite) {
        const std::optional<QuotientRing> ring = quotientRing(system.equations, q, system.vars, control, memoryLimit);
        if (ring) {
            result.finite = true;
            result.degree = ring->d;
            for (uint64_t k = 0; k < count; ++k) {
                if (!wanted[k]) continue;
                const auto [roots, zero] = ring->minimalRoots(system.values[k], control);
                result.roots[k] = roots;
                result.zero[k] = zero;
            }
            const uint64_t m = system.coordinates.size();
            for (uint64_t f = 0; f < kCountForms; ++f) {
                Polynomial form;
                for (uint64_t i = 0; i < m; ++i) {
                    Exponents e(system.vars, 0);
                    e[system.coordinates[i]] = 1;
                    form.terms.emplace_back(forms[f * m + i] % q, std::move(e));
                }
                result.solutions = std::max(result.solutions, ring->minimalRoots(form, control).first);
            }
            return result;
        }
    }
    // On a slice of the fibre, where the forms make it finite: for a system
    // of one block. Equations that fall into independent blocks (factors
    // that share nothing) have a fibre that is the product of the blocks'
    // fibres, whose degree is the product of theirs: a slice of the whole
    // would count the product's points, where each block's eliminants count
    // its own.
    if (!finite && !slices.empty() && connectedSystem(system, wanted)) {
        const uint64_t m = system.coordinates.size();
        std::vector<Polynomial> sliced = system.equations;
        bool usable = true;
        for (const std::vector<uint64_t>& slice : slices) {
            if (slice.size() < m + 1) {
                usable = false;
                break;
            }
            Polynomial form;
            for (uint64_t i = 0; i < m; ++i) {
                // An identified parameter is constant on every component of
                // the fibre, so the components are as many dimensions in the
                // other coordinates, and the forms need no term of it: a
                // sparser slice, whose basis is the cheaper. (With flips the
                // unknowns are squares and quotients of parameters, and every
                // coordinate takes part.)
                const uint64_t k = system.unknownParameter[system.coordinates[i]];
                if (system.flips == 0 && k < wanted.size() && wanted[k]) continue;
                Exponents e(system.vars, 0);
                e[system.coordinates[i]] = 1;
                form.terms.emplace_back(slice[i] % q, std::move(e));
            }
            form.terms.emplace_back(slice.back() % q, Exponents(system.vars, 0));
            combineLikeTerms(form, q);
            sliced.push_back(std::move(form));
        }
        // An empty slice: the system has fewer dimensions than the fibre (an
        // unknown that no equation holds is left out of it), and its
        // eliminants count it.
        // A slice whose ring would not fit in memory is left to the
        // eliminants too.
        std::optional<QuotientRing> ring;
        try {
            if (usable) ring = quotientRing(sliced, q, system.vars, control, memoryLimit, EmptyQuotient::kNothing);
        } catch (const InsufficientMemory&) {
            ring.reset();
        }
        if (ring) {
            for (uint64_t k = 0; k < count; ++k) {
                if (!wanted[k]) continue;
                const auto [roots, zero] = ring->minimalRoots(system.values[k], control);
                result.roots[k] = roots;
                result.zero[k] = zero;
            }
            return result;
        }
    }
    // By elimination, each value through one more unknown y and y - value.
    std::vector<Polynomial> widened = system.equations;
    for (Polynomial& f : widened) {
        for (auto& term : f.terms) term.second.push_back(0);
    }
    for (uint64_t k = 0; k < count; ++k) {
        if (!wanted[k]) continue;
        const Polynomial& value = system.values[k];
        // A value that is one unknown is eliminated to directly.
        if (value.terms.size() == 1 && value.terms[0].first == 1) {
            const Exponents& e = value.terms[0].second;
            uint64_t degree = 0, last = 0;
            for (uint64_t v = 0; v < system.vars; ++v) {
                degree += e[v];
                if (e[v]) last = v;
            }
            if (degree == 1) {
                const std::optional<Eliminant> found = eliminant(system.equations, q, system.vars, last, control);
                if (found) {
                    result.roots[k] = found->roots;
                    result.zero[k] = found->zero;
                }
                continue;
            }
        }
        std::vector<Polynomial> ideal = widened;
        Polynomial f;
        for (const auto& [c, e] : value.terms) {
            Exponents x = e;
            x.push_back(0);
            f.terms.emplace_back(negQ(c, q), std::move(x));
        }
        Exponents y(system.vars + 1, 0);
        y[system.vars] = 1;
        f.terms.emplace_back(1, std::move(y));
        combineLikeTerms(f, q);
        ideal.push_back(std::move(f));
        const std::optional<Eliminant> found = eliminant(ideal, q, system.vars + 1, system.vars, control);
        if (found) {
            result.roots[k] = found->roots;
            result.zero[k] = found->zero;
        }
    }
    return result;
}

}  // namespace velmora
