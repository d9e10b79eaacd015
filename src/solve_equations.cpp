// The equations of the fibre of a RAM-form model at exact moments, and the
// exact moments that a point implies (see solve.h). Polynomials over Q are
// FLINT's fmpq_mpoly; numbers fmpq.
#include <flint/fmpq.h>
#include <flint/fmpq_mat.h>
#include <flint/fmpq_mpoly.h>
#include <flint/fmpz.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expression.h"
#include "solve.h"

namespace velmora {

namespace {

// FLINT objects that clear themselves.
class Q {
public:
    Q() { fmpq_init(v_); }
    // The copy is deep: both objects end up with a value of their own to clear. As the copy
    // operations are declared, no move is generated, so a growing or swapped vector element of
    // this type is copied as well.
    Q(const Q& other) {
        fmpq_init(v_);
        fmpq_set(v_, other.v_);
    }
    Q& operator=(const Q& other) {
        fmpq_set(v_, other.v_);
        return *this;
    }
    ~Q() { fmpq_clear(v_); }
    fmpq* get() { return v_; }
    const fmpq* get() const { return v_; }

private:
    // Starts as 0 from fmpq_init; the code counts on that for entries, rows and sums that are
    // never set.
    fmpq_t v_;
};

// The polynomial ring over Q that a computation works in. It cannot be copied because every P made
// from it keeps a bare pointer to it; it has to be declared before those polynomials so that it is
// destroyed after them.
class Context {
public:
    // A model without free parameters and without cycles would ask for no variables; the ring then
    // still gets one, which no equation uses.
    explicit Context(slong vars) { fmpq_mpoly_ctx_init(ctx_, vars < 1 ? 1 : vars, ORD_LEX); }
    ~Context() { fmpq_mpoly_ctx_clear(ctx_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    fmpq_mpoly_ctx_struct* get() { return ctx_; }

private:
    fmpq_mpoly_ctx_t ctx_;
};

// A polynomial that clears itself, tied to the ring it was made in. The ring is borrowed, not
// owned.
class P {
public:
    explicit P(fmpq_mpoly_ctx_struct* ctx) : ctx_(ctx) { fmpq_mpoly_init(p_, ctx_); }
    P(const P& other) : ctx_(other.ctx_) {
        fmpq_mpoly_init(p_, ctx_);
        fmpq_mpoly_set(p_, other.p_, ctx_);
    }
    // Only the terms are copied, the ring pointer stays: both sides must belong to the same ring.
    P& operator=(const P& other) {
        fmpq_mpoly_set(p_, other.p_, ctx_);
        return *this;
    }
    ~P() { fmpq_mpoly_clear(p_, ctx_); }
    fmpq_mpoly_struct* get() { return p_; }
    const fmpq_mpoly_struct* get() const { return p_; }
    bool zero() const { return fmpq_mpoly_is_zero(p_, ctx_); }

private:
    fmpq_mpoly_ctx_struct* ctx_;
    fmpq_mpoly_t p_;
};

// Reads both strings as decimal integers and stores the reduced fraction, so 6/4 becomes 3/2. The
// output must be initialised by the caller, and is left untouched when the text is refused.
void setRational(fmpq* out, const Rational& r) {
    fmpz_t num, den;
    fmpz_init(num);
    fmpz_init(den);
    // fmpz_set_str returns 0 on success. The outcome is kept in a flag, not thrown at once, so
    // that both integers are cleared before the exception leaves.
    const bool ok = fmpz_set_str(num, r.numerator.c_str(), 10) == 0 && fmpz_set_str(den, r.denominator.c_str(), 10) == 0 &&
                    !fmpz_is_zero(den);
    if (ok) fmpq_set_fmpz_frac(out, num, den);
    fmpz_clear(num);
    fmpz_clear(den);
    if (!ok) throw std::invalid_argument("not a rational number: " + r.numerator + "/" + r.denominator);
}

// FLINT allocates the digits, so they are copied into a string and then given back with flint_free
// rather than free or delete.
std::string fmpzString(const fmpz_t z) {
    char* s = fmpz_get_str(nullptr, 10, z);
    std::string out(s);
    flint_free(s);
    return out;
}

Rational toRational(const fmpq* q) {
    return Rational{fmpzString(fmpq_numref(q)), fmpzString(fmpq_denref(q))};
}

// A decimal as written, exactly: digits · 10^exponent.
void setDecimal(fmpq* out, const std::string& text) {
    const std::optional<Decimal> d = parseDecimal(text);
    if (!d) throw std::invalid_argument("not a decimal number: " + text);
    fmpz_t m, ten;
    fmpz_init(m);
    fmpz_init_set_ui(ten, 10);
    fmpz_set_str(m, d->digits.c_str(), 10);
    if (d->negative) fmpz_neg(m, m);
    fmpz_t power;
    fmpz_init(power);
    // The power is taken of the exponent's absolute value; its sign then decides between
    // multiplying and dividing. With digits 125 and exponent -2 the value is 125/100, stored
    // reduced as 5/4.
    fmpz_pow_ui(power, ten, static_cast<ulong>(d->exponent < 0 ? -d->exponent : d->exponent));
    if (d->exponent >= 0) {
        fmpz_mul(m, m, power);
        fmpq_set_fmpz(out, m);
    } else {
        fmpq_set_fmpz_frac(out, m, power);
    }
    fmpz_clear(m);
    fmpz_clear(ten);
    fmpz_clear(power);
}

// The value of every entry that is not a parameter: a fixed decimal or a
// constant of the data, by entry (zero for the free ones).
struct EntryValues {
    std::vector<Q> fixed;
};

// The constants in `data` carry no index: they are handed out one by one to the kData entries in
// the order of model.entries. A count that differs in either direction is therefore an error,
// since the values could not be matched to their entries.
EntryValues entryConstants(const RamModel& model, const std::vector<Rational>& data) {
    EntryValues out;
    // One slot per entry, free ones included, so that an entry's own index finds its value without
    // a second map.
    out.fixed.resize(model.entries.size());
    uint64_t next = 0;
    for (std::size_t e = 0; e < model.entries.size(); ++e) {
        const RamEntry& entry = model.entries[e];
        if (entry.kind == RamKind::kFixed) {
            setDecimal(out.fixed[e].get(), entry.value);
        } else if (entry.kind == RamKind::kData) {
            if (next >= data.size()) throw std::invalid_argument("fewer data constants than entries of kind data");
            setRational(out.fixed[e].get(), data[next++]);
        }
    }
    if (next != data.size()) throw std::invalid_argument("more data constants than entries of kind data");
    return out;
}

// An entry A[row, col] is a path from col to row. The test looks at the structure alone: an entry
// of A counts as a path even if its fixed value is zero.
bool hasCycle(const RamModel& model, uint64_t g) {
    std::vector<std::pair<uint64_t, uint64_t>> paths;
    for (const RamEntry& e : model.entries) {
        if (e.group == g && e.matrix == RamMatrix::kA) paths.emplace_back(e.col, e.row);
    }
    return !topologicalOrder(model.groups[g].n, paths);
}

// A program's value as a polynomial of the parameters. Division only by a
// constant, powers of a nonconstant only nonnegative: anything else is not a
// polynomial equation.
P programPolynomial(const std::vector<std::string>& tokens, uint64_t q, fmpq_mpoly_ctx_struct* ctx) {
    // The result is dropped; the call matters for what it throws. The loop below takes operands
    // off the stack without testing that they are there.
    Program::parse(tokens, q);  // the same checks as the generic test
    std::vector<P> stack;
    auto unsupported = [&](const std::string& why) {
        throw UnsupportedModel("a constraint or defined parameter " + why +
                               ": the solutions are found for polynomial constraints only");
    };
    for (const std::string& token : tokens) {
        if (token == "+" || token == "-" || token == "*" || token == "/") {
            // The right operand was pushed last. It is copied before the pop, which destroys the
            // element, while the left one is overwritten in place and becomes the result: the
            // tokens p1 2 - leave θ_1 - 2.
            P right = stack.back();
            stack.pop_back();
            P& left = stack.back();
            if (token == "+") {
                fmpq_mpoly_add(left.get(), left.get(), right.get(), ctx);
            } else if (token == "-") {
                fmpq_mpoly_sub(left.get(), left.get(), right.get(), ctx);
            } else if (token == "*") {
                fmpq_mpoly_mul(left.get(), left.get(), right.get(), ctx);
            } else {
                // The test is made on the collected polynomial, not on the tokens: a divisor such
                // as p1 - p1 + 2, in which the parameter cancels, is the constant 2 and is
                // accepted.
                if (!fmpq_mpoly_is_fmpq(right.get(), ctx)) unsupported("divides by a parameter");
                Q c;
                fmpq_mpoly_get_fmpq(c.get(), right.get(), ctx);
                if (fmpq_is_zero(c.get())) throw std::invalid_argument("a constraint divides by zero");
                fmpq_mpoly_scalar_div_fmpq(left.get(), left.get(), c.get(), ctx);
            }
        } else if (token == "neg") {
            fmpq_mpoly_neg(stack.back().get(), stack.back().get(), ctx);
        } else if (token[0] == '^') {
            // The exponent is part of the token, as in ^2 or ^-1. A nonnegative power keeps the
            // polynomial a polynomial; a negative one is possible for a constant base only.
            const long k = std::stol(token.substr(1));
            P& base = stack.back();
            if (k >= 0) {
                fmpq_mpoly_pow_ui(base.get(), base.get(), static_cast<ulong>(k), ctx);
            } else {
                if (!fmpq_mpoly_is_fmpq(base.get(), ctx)) unsupported("raises a parameter to a negative power");
                Q c;
                fmpq_mpoly_get_fmpq(c.get(), base.get(), ctx);
                // Inverting first leaves a positive exponent: ^-2 applied to 4 gives 1/4 and then
                // 1/16.
                fmpq_inv(c.get(), c.get());
                fmpz_t e;
                fmpz_init_set_si(e, -k);
                fmpq_pow_fmpz(c.get(), c.get(), e);
                fmpz_clear(e);
                fmpq_mpoly_set_fmpq(base.get(), c.get(), ctx);
            }
        } else if (token[0] == 'p' && token.size() > 1 && token[1] >= '0' && token[1] <= '9') {
            stack.emplace_back(ctx);
            // Parameters are numbered from 1 in the program and from 0 in the ring, so p1 is
            // generator 0. The ring may have further generators after the q parameters, as in
            // fibreSystem.
            fmpq_mpoly_gen(stack.back().get(), std::stoul(token.substr(1)) - 1, ctx);
        } else {
            // Whatever is left is taken for a number and kept exactly, never through a double;
            // setDecimal throws if it cannot be read as one.
            stack.emplace_back(ctx);
            Q c;
            setDecimal(c.get(), token);
            fmpq_mpoly_set_fmpq(stack.back().get(), c.get(), ctx);
        }
    }
    return stack.back();
}

// det(M) of a square matrix of polynomials by fraction-free (Bareiss)
// elimination, whose divisions are exact.
P determinant(std::vector<P> cells, uint64_t n, fmpq_mpoly_ctx_struct* ctx) {
    // The pivot of the step before, by which each step divides. It starts at 1 because the first
    // step has nothing to divide out.
    P previous(ctx), a(ctx), b(ctx);
    fmpq_mpoly_one(previous.get(), ctx);
    bool negate = false;
    auto cell = [&](uint64_t r, uint64_t c) { return cells[r * n + c].get(); };
    for (uint64_t k = 0; k < n; ++k) {
        // The first nonzero polynomial at or below the diagonal serves as pivot. If the column has
        // none, the matrix is singular as a matrix of polynomials and the determinant is the zero
        // polynomial.
        uint64_t pivot = k;
        while (pivot < n && fmpq_mpoly_is_zero(cell(pivot, k), ctx)) ++pivot;
        if (pivot == n) {
            P zero(ctx);
            return zero;
        }
        // Exchanging two rows changes the determinant's sign, which is remembered here and put
        // right at the end.
        if (pivot != k) {
            for (uint64_t c = 0; c < n; ++c) std::swap(cells[k * n + c], cells[pivot * n + c]);
            negate = !negate;
        }
        // Each cell becomes (pivot · cell - row head · column head) / previous pivot. The cells
        // stay polynomials, being minors of M, so no rational functions arise. For the rows (1,
        // -a) and (-b, 1) the only step gives 1 · 1 - (-b)(-a) = 1 - ab.
        for (uint64_t r = k + 1; r < n; ++r) {
            for (uint64_t c = k + 1; c < n; ++c) {
                fmpq_mpoly_mul(a.get(), cell(k, k), cell(r, c), ctx);
                fmpq_mpoly_mul(b.get(), cell(r, k), cell(k, c), ctx);
                fmpq_mpoly_sub(a.get(), a.get(), b.get(), ctx);
                // The quotient is written to the cell by the test itself. A remainder would mean
                // that the elimination's invariant is broken, so the computation stops instead of
                // going on with a wrong cell.
                if (!fmpq_mpoly_divides(cell(r, c), a.get(), previous.get(), ctx)) {
                    throw std::logic_error("determinant: an inexact division. Please report this error.");
                }
            }
            fmpq_mpoly_zero(cell(r, k), ctx);
        }
        previous = cells[k * n + k];
    }
    // After the last step the bottom right cell holds the whole determinant, up to the sign of the
    // row exchanges.
    P det = cells[n * n - 1];
    if (negate) fmpq_mpoly_neg(det.get(), det.get(), ctx);
    return det;
}

// Multiplying by the denominators' lcm and dividing by the gcd of the numerators changes the
// equation by a nonzero factor only, so its zeros stay the same. For 2x/3 + 4/3 the lcm is 3, the
// scaled coefficients are 2 and 4, their gcd is 2, and the result is x + 2. A zero polynomial
// gives no terms.
IntegerPolynomial integerEquation(const fmpq_mpoly_struct* poly, uint64_t vars, fmpq_mpoly_ctx_struct* ctx) {
    // Clear the denominators and the content: a primitive integer polynomial.
    fmpz_t den, c;
    fmpz_init_set_ui(den, 1);
    fmpz_init(c);
    Q coefficient;
    const slong length = fmpq_mpoly_length(poly, ctx);
    for (slong i = 0; i < length; ++i) {
        fmpq_mpoly_get_term_coeff_fmpq(coefficient.get(), poly, i, ctx);
        fmpz_lcm(den, den, fmpq_denref(coefficient.get()));
    }
    fmpz_t content;
    fmpz_init(content);
    // Bare FLINT integers, which the vector does not manage: the first loop below initialises each
    // one and the last loop clears it.
    std::vector<fmpz> scaled(static_cast<std::size_t>(length));
    for (slong i = 0; i < length; ++i) {
        fmpz_init(&scaled[i]);
        fmpq_mpoly_get_term_coeff_fmpq(coefficient.get(), poly, i, ctx);
        // Exact because `den` is a multiple of every term's denominator.
        fmpz_divexact(c, den, fmpq_denref(coefficient.get()));
        fmpz_mul(&scaled[i], c, fmpq_numref(coefficient.get()));
        // The content starts at 0 and gcd(0, x) = |x|, so it ends up positive and the division
        // below keeps each coefficient's sign.
        fmpz_gcd(content, content, &scaled[i]);
    }
    IntegerPolynomial result;
    std::vector<ulong> exps(vars);
    for (slong i = 0; i < length; ++i) {
        // The content is known only after all terms have been scaled, hence the separate loop.
        fmpz_divexact(&scaled[i], &scaled[i], content);
        result.coefficients.push_back(fmpzString(&scaled[i]));
        fmpq_mpoly_get_term_exp_ui(exps.data(), poly, i, ctx);
        result.exponents.emplace_back(exps.begin(), exps.end());
        fmpz_clear(&scaled[i]);
    }
    fmpz_clear(content);
    fmpz_clear(den);
    fmpz_clear(c);
    return result;
}

}  // namespace

// Takes the double apart into a 53-bit integer and a power of two, without rounding. For 0.75 the
// fraction is 0.75 and e = 0, so the value is (0.75 · 2^53) / 2^53, which reduces to 3/4. Zero
// gives 0/1; infinities and NaN are refused.
Rational exactRational(double d) {
    if (!std::isfinite(d)) throw std::invalid_argument("a value is not a finite number");
    int e = 0;
    const double m = std::frexp(d, &e);  // d = m 2^e, 0.5 <= |m| < 1
    // A double has at most 53 significant bits, so m · 2^53 is a whole number, below 2^53 in size,
    // and the cast loses nothing.
    const int64_t mantissa = static_cast<int64_t>(std::ldexp(m, 53));
    Q out;
    fmpz_t num, den;
    fmpz_init_set_si(num, mantissa);
    fmpz_init_set_ui(den, 1);
    const int shift = e - 53;
    // This branch is taken from |d| = 2^52 on, where doubles are integers; below, the power of two
    // goes to the denominator and reducing the fraction removes what is superfluous.
    if (shift >= 0) {
        fmpz_mul_2exp(num, num, static_cast<ulong>(shift));
    } else {
        fmpz_mul_2exp(den, den, static_cast<ulong>(-shift));
    }
    fmpq_set_fmpz_frac(out.get(), num, den);
    fmpz_clear(num);
    fmpz_clear(den);
    return toRational(out.get());
}

double rationalValue(const Rational& r) {
    Q q;
    setRational(q.get(), r);
    return fmpq_get_d(q.get());
}

// Fills A, S and m of each group from the entries and computes B = (I - A)^-1 in exact arithmetic.
// With one path of coefficient 2 from x to y, variance 1 of x and error variance 3 of y, B has the
// rows (1, 0) and (2, 1), and Σ the rows (1, 2) and (2, 7).
RamMoments impliedMoments(const RamModel& model, const std::vector<Rational>& theta, const std::vector<Rational>& data) {
    if (theta.size() != model.parameterCount) throw std::invalid_argument("theta should have one value per parameter");
    std::vector<Q> values(theta.size());
    for (std::size_t k = 0; k < theta.size(); ++k) setRational(values[k].get(), theta[k]);
    const EntryValues constants = entryConstants(model, data);
    RamMoments out;
    out.data = data;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const RamGroup& group = model.groups[g];
        const slong n = static_cast<slong>(group.n);
        fmpq_mat_t A, S, B, T, m, mu;
        fmpq_mat_init(A, n, n);
        fmpq_mat_init(S, n, n);
        fmpq_mat_init(B, n, n);
        fmpq_mat_init(T, n, n);
        fmpq_mat_init(m, n, 1);
        fmpq_mat_init(mu, n, 1);
        for (std::size_t e = 0; e < model.entries.size(); ++e) {
            const RamEntry& entry = model.entries[e];
            if (entry.group != g) continue;
            // The pointer refers into `values` or `constants`; both outlive the loop and are not
            // changed in it. Entries of free parameters that share an index get the same value.
            const fmpq* v = entry.kind == RamKind::kFree ? values[entry.param].get() : constants.fixed[e].get();
            if (entry.matrix == RamMatrix::kA) {
                fmpq_set(fmpq_mat_entry(A, entry.row, entry.col), v);
            } else if (entry.matrix == RamMatrix::kS) {
                // An entry of S is written to both triangles, so the model needs to list a
                // covariance once only. Cells without an entry keep the zero that fmpq_mat_init
                // gave them.
                fmpq_set(fmpq_mat_entry(S, entry.row, entry.col), v);
                fmpq_set(fmpq_mat_entry(S, entry.col, entry.row), v);
            } else {
                fmpq_set(fmpq_mat_entry(m, entry.row, 0), v);
            }
        }
        // B = (I - A)^-1, Σ = B S Bᵀ, μ = B m.
        fmpq_mat_neg(A, A);
        // A was negated just before, so adding 1 on the diagonal makes it I - A; a diagonal entry
        // a of A becomes 1 - a.
        for (slong i = 0; i < n; ++i) fmpq_add_si(fmpq_mat_entry(A, i, i), fmpq_mat_entry(A, i, i), 1);
        // Over Q the test for singularity is exact and needs no tolerance. B must not be read when
        // it fails.
        const bool invertible = fmpq_mat_inv(B, A);
        if (invertible) {
            fmpq_mat_mul(T, B, S);
            // A and S are no longer needed as inputs, so A is reused for Bᵀ and S for Σ; T holds B
            // S in between.
            fmpq_mat_transpose(A, B);
            fmpq_mat_mul(S, T, A);
            fmpq_mat_mul(mu, B, m);
            const std::size_t p = group.observed.size();
            std::vector<Rational> sigma(p * p), means;
            for (std::size_t i = 0; i < p; ++i) {
                for (std::size_t j = 0; j < p; ++j) {
                    // The observed variables are picked in the order of group.observed, which
                    // fixes the order of the rows and columns of the result.
                    sigma[i * p + j] = toRational(fmpq_mat_entry(S, group.observed[i], group.observed[j]));
                }
                if (group.means) means.push_back(toRational(fmpq_mat_entry(mu, group.observed[i], 0)));
            }
            out.sigma.push_back(std::move(sigma));
            // Pushed for a group without means too, as an empty vector, so that sigma and mu keep
            // one element per group.
            out.mu.push_back(std::move(means));
        }
        fmpq_mat_clear(A);
        fmpq_mat_clear(S);
        fmpq_mat_clear(B);
        fmpq_mat_clear(T);
        fmpq_mat_clear(m);
        fmpq_mat_clear(mu);
        // Thrown only now, after the matrices have been cleared, since they do not clear
        // themselves.
        if (!invertible) throw std::invalid_argument("I - A is singular at this point");
    }
    return out;
}

// Works in two passes. The linear constraints are solved together first, changing only their pivot
// parameters; the definitions follow in the model's order, each one seeing the values set before
// it. Parameters that are neither pivot nor target keep their value.
std::vector<Rational> constrainedPoint(const RamModel& model, const std::vector<Rational>& theta) {
    const uint64_t q = model.parameterCount;
    if (theta.size() != q) throw std::invalid_argument("theta should have one value per parameter");
    std::vector<Q> values(q);
    for (uint64_t k = 0; k < q; ++k) setRational(values[k].get(), theta[k]);
    if (model.constraints.empty()) return theta;
    Context context(static_cast<slong>(q));
    fmpq_mpoly_ctx_struct* ctx = context.get();
    // The linear constraints as rows [a_0 .. a_{q-1} | c] of a c + a·θ = 0.
    std::vector<std::vector<Q>> rows;
    for (const RamConstraint& c : model.constraints) {
        if (!c.linear) continue;
        P h = programPolynomial(c.program, q, ctx);
        // The rows below have room for a constant and first powers only, so a constraint marked
        // linear is checked on its actual polynomial.
        if (fmpq_mpoly_total_degree_si(h.get(), ctx) > 1) throw std::invalid_argument("a linear constraint is not affine");
        std::vector<Q> row(q + 1);
        std::vector<ulong> exps(q);
        Q coefficient;
        for (slong i = 0; i < fmpq_mpoly_length(h.get(), ctx); ++i) {
            fmpq_mpoly_get_term_coeff_fmpq(coefficient.get(), h.get(), i, ctx);
            fmpq_mpoly_get_term_exp_ui(exps.data(), h.get(), i, ctx);
            // With a degree of at most 1, a term holds one parameter or none; a term without one
            // goes to the last column, the constant. For q = 3, θ_1 - 2θ_3 + 5 becomes the row [1,
            // 0, -2 | 5].
            uint64_t at = q;
            for (uint64_t k = 0; k < q; ++k) {
                if (exps[k]) at = k;
            }
            fmpq_set(row[at].get(), coefficient.get());
        }
        rows.push_back(std::move(row));
    }
    // Reduced echelon form with the parameters in reverse order: each row's
    // pivot is the last parameter it can be solved for.
    std::vector<uint64_t> pivotOf;
    std::size_t next = 0;
    Q factor, product;
    // The decrement inside the condition makes the unsigned index run from q - 1 down to 0 without
    // wrapping. The loop ends early once every row has its pivot.
    for (uint64_t col = q; col-- > 0 && next < rows.size();) {
        std::size_t r = next;
        while (r < rows.size() && fmpq_is_zero(rows[r][col].get())) ++r;
        // No remaining row contains this parameter, so it gets no pivot here.
        if (r == rows.size()) continue;
        std::swap(rows[r], rows[next]);
        Q inverse;
        fmpq_inv(inverse.get(), rows[next][col].get());
        for (Q& x : rows[next]) fmpq_mul(x.get(), x.get(), inverse.get());
        // Rows above are cleared as well as rows below, so that a pivot parameter occurs in its
        // own row only and the values can be read off without back substitution.
        for (std::size_t other = 0; other < rows.size(); ++other) {
            if (other == next || fmpq_is_zero(rows[other][col].get())) continue;
            // The factor is copied first because the loop overwrites the very cell it comes from
            // when k reaches col.
            fmpq_set(factor.get(), rows[other][col].get());
            for (uint64_t k = 0; k <= q; ++k) {
                fmpq_mul(product.get(), factor.get(), rows[next][k].get());
                fmpq_sub(rows[other][k].get(), rows[other][k].get(), product.get());
            }
        }
        pivotOf.push_back(col);
        ++next;
    }
    // Rows without a pivot have only zeros before the constant. A zero constant means that the
    // constraint repeats others; any other one says 0 = c, which no point satisfies.
    for (std::size_t r = next; r < rows.size(); ++r) {
        if (!fmpq_is_zero(rows[r][q].get())) throw std::invalid_argument("the linear constraints contradict one another");
    }
    for (std::size_t r = 0; r < pivotOf.size(); ++r) {
        const uint64_t pivot = pivotOf[r];
        Q value;
        // The parameter is -c minus the other terms. The row [1, 0, -2 | 5] was scaled to [-1/2,
        // 0, 1 | -5/2], so θ_3 = 5/2 + θ_1/2; at θ_1 = 1 this is 3, and 1 - 6 + 5 = 0.
        fmpq_neg(value.get(), rows[r][q].get());
        for (uint64_t k = 0; k < q; ++k) {
            // The other pivots have coefficient 0 in this row, so only unchanged parameters are
            // read and the order of the rows does not matter.
            if (k == pivot || fmpq_is_zero(rows[r][k].get())) continue;
            fmpq_mul(product.get(), rows[r][k].get(), values[k].get());
            fmpq_sub(value.get(), value.get(), product.get());
        }
        fmpq_set(values[pivot].get(), value.get());
    }
    // Each definition h(θ) = a θ_t + b = 0, solved for its target.
    for (const RamConstraint& c : model.constraints) {
        if (c.linear || !c.target) continue;
        P h = programPolynomial(c.program, q, ctx);
        std::vector<fmpq*> point(q);
        Q b, ab;
        // These are pointers into `values`, not copies: setting the target to 0 and then to 1
        // below changes the point of the next evaluation.
        for (uint64_t k = 0; k < q; ++k) point[k] = values[k].get();
        // Evaluating at target 0 gives b and at target 1 gives a + b, whose difference is a; the
        // target is then -b / a. For h = θ_3 - θ_1 θ_2 at θ_1 = 2, θ_2 = 3 the two values are -6
        // and -5, so a = 1 and θ_3 = 6. This relies on h having degree 1 in its target.
        fmpq_zero(values[*c.target].get());
        fmpq_mpoly_evaluate_all_fmpq(b.get(), h.get(), point.data(), ctx);
        fmpq_one(values[*c.target].get());
        fmpq_mpoly_evaluate_all_fmpq(ab.get(), h.get(), point.data(), ctx);
        fmpq_sub(ab.get(), ab.get(), b.get());
        // With a = 0 the target drops out of the definition at this point and cannot be solved
        // for.
        if (fmpq_is_zero(ab.get())) throw std::invalid_argument("a definition's coefficient vanishes at this point");
        fmpq_div(values[*c.target].get(), b.get(), ab.get());
        fmpq_neg(values[*c.target].get(), values[*c.target].get());
    }
    std::vector<Rational> out;
    for (const Q& v : values) out.push_back(toRational(v.get()));
    return out;
}

// Goes over the groups twice: first to learn which have cycles, since the ring's number of
// variables must be fixed before any polynomial is made, then to write the equations. These come
// group by group, covariances and means before the determinant equation, and the constraints last.
FibreSystem fibreSystem(const RamModel& model, const RamMoments& moments) {
    const uint64_t q = model.parameterCount;
    if (moments.sigma.size() != model.groups.size() || moments.mu.size() != model.groups.size()) {
        throw std::invalid_argument("the moments should have one covariance matrix and one mean vector per group");
    }
    std::vector<bool> cyclic;
    uint64_t extra = 0;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        cyclic.push_back(hasCycle(model, g));
        if (cyclic.back()) {
            // The power series used for groups with latent variables ends only if A is nilpotent,
            // which a cycle rules out; such a group is refused here, before any work is done.
            if (model.groups[g].observed.size() != model.groups[g].n) {
                throw UnsupportedModel("the paths of a group with latent variables close a cycle: its solutions are "
                                       "not found yet");
            }
            ++extra;
        }
    }
    const uint64_t vars = q + extra;
    Context context(static_cast<slong>(vars));
    fmpq_mpoly_ctx_struct* ctx = context.get();
    const EntryValues constants = entryConstants(model, moments.data);
    std::vector<P> equations;
    // The auxiliary unknowns follow the parameters and are given out in group order, so the first
    // group with a cycle gets generator q.
    uint64_t nextAuxiliary = q;
    for (uint64_t g = 0; g < model.groups.size(); ++g) {
        const RamGroup& group = model.groups[g];
        const uint64_t n = group.n, p = group.observed.size();
        // A group without means must come with an empty mean vector; values that would be ignored
        // count as a mismatch.
        if (moments.sigma[g].size() != p * p || moments.mu[g].size() != (group.means ? p : 0)) {
            throw std::invalid_argument("the moments of group " + std::to_string(g + 1) + " do not fit its variables");
        }
        // The prototypes are zero polynomials, so a cell that no entry sets stands for a zero.
        std::vector<P> A(n * n, P(ctx)), S(n * n, P(ctx)), m(n, P(ctx));
        for (std::size_t e = 0; e < model.entries.size(); ++e) {
            const RamEntry& entry = model.entries[e];
            if (entry.group != g) continue;
            P value(ctx);
            if (entry.kind == RamKind::kFree) {
                // Entries with the same parameter index become the same generator, in whichever
                // group they are, so equal labels need no equations of their own.
                fmpq_mpoly_gen(value.get(), static_cast<slong>(entry.param), ctx);
            } else {
                fmpq_mpoly_set_fmpq(value.get(), constants.fixed[e].get(), ctx);
            }
            if (entry.matrix == RamMatrix::kA) {
                A[entry.row * n + entry.col] = value;
            } else if (entry.matrix == RamMatrix::kS) {
                S[entry.row * n + entry.col] = value;
                S[entry.col * n + entry.row] = value;
            } else {
                m[entry.row] = value;
            }
        }
        std::vector<Q> sigma(p * p), mu(p);
        for (uint64_t i = 0; i < p * p; ++i) setRational(sigma[i].get(), moments.sigma[g][i]);
        if (group.means) {
            for (uint64_t i = 0; i < p; ++i) setRational(mu[i].get(), moments.mu[g][i]);
        }
        P term(ctx), sum(ctx);
        // With all variables observed no inverse is needed: the equations are taken on the side of
        // (I - A), where they stay quadratic. Otherwise the inverse is expanded, at the price of
        // higher degrees.
        if (p == n) {
            // (I - A) Σ (I - A)ᵀ = S and (I - A) μ = m, Σ over the variables.
            std::vector<int64_t> position(n, -1);
            // The moments are in the order of group.observed and the equations in that of the
            // variables; this map leads from a variable to its row in Σ and μ.
            for (uint64_t i = 0; i < p; ++i) position[group.observed[i]] = static_cast<int64_t>(i);
            // Row r of I - A: (column, polynomial).
            std::vector<std::vector<std::pair<uint64_t, P>>> rowsOf(n);
            for (uint64_t r = 0; r < n; ++r) {
                P one(ctx);
                fmpq_mpoly_one(one.get(), ctx);
                rowsOf[r].emplace_back(r, one);
                for (uint64_t c = 0; c < n; ++c) {
                    // Only nonzero cells are kept, so the products below run over a variable's
                    // parents instead of all n variables.
                    if (A[r * n + c].zero()) continue;
                    P negative(ctx);
                    fmpq_mpoly_neg(negative.get(), A[r * n + c].get(), ctx);
                    rowsOf[r].emplace_back(c, negative);
                }
            }
            auto sig = [&](uint64_t a, uint64_t b) {
                return sigma[static_cast<uint64_t>(position[a]) * p + static_cast<uint64_t>(position[b])].get();
            };
            for (uint64_t r = 0; r < n; ++r) {
                // Both sides are symmetric, so the upper triangle with the diagonal gives all the
                // equations there are: n(n + 1)/2.
                for (uint64_t c = r; c < n; ++c) {
                    P e(ctx);
                    // The inner sum is Σ times row c of I - A, the outer one multiplies it by row
                    // r. For a path a from x to y and Σ with rows (1, 2) and (2, 7), the pair (x,
                    // y) gives 2 - a and the pair (y, y) gives 7 - 4a + a² - s, hence a = 2 and s
                    // = 3.
                    for (const auto& ra : rowsOf[r]) {
                        fmpq_mpoly_zero(sum.get(), ctx);
                        for (const auto& cb : rowsOf[c]) {
                            fmpq_mpoly_scalar_mul_fmpq(term.get(), cb.second.get(), sig(ra.first, cb.first), ctx);
                            fmpq_mpoly_add(sum.get(), sum.get(), term.get(), ctx);
                        }
                        fmpq_mpoly_mul(term.get(), ra.second.get(), sum.get(), ctx);
                        fmpq_mpoly_add(e.get(), e.get(), term.get(), ctx);
                    }
                    fmpq_mpoly_sub(e.get(), e.get(), S[r * n + c].get(), ctx);
                    equations.push_back(e);
                }
                if (group.means) {
                    P e(ctx);
                    for (const auto& ra : rowsOf[r]) {
                        fmpq_mpoly_scalar_mul_fmpq(term.get(), ra.second.get(), mu[static_cast<uint64_t>(position[ra.first])].get(), ctx);
                        fmpq_mpoly_add(e.get(), e.get(), term.get(), ctx);
                    }
                    fmpq_mpoly_sub(e.get(), e.get(), m[r].get(), ctx);
                    equations.push_back(e);
                }
            }
        } else {
            // B = I + A + A² + ..., the rows of the observed variables only:
            // R = F B, then Σ = R S Rᵀ and μ = R m.
            std::vector<P> R(p * n, P(ctx)), power(p * n, P(ctx)), nextPower(p * n, P(ctx));
            // Both start as F, the selection of the observed rows: R collects the sum F + F A + F
            // A² + ..., and `power` holds its latest term.
            for (uint64_t i = 0; i < p; ++i) {
                fmpq_mpoly_one(R[i * n + group.observed[i]].get(), ctx);
                fmpq_mpoly_one(power[i * n + group.observed[i]].get(), ctx);
            }
            // Without a cycle a path has fewer than n steps, so F Aⁿ is zero and n rounds suffice;
            // the loop stops sooner when a round yields nothing but zeros.
            for (uint64_t step = 0; step < n; ++step) {
                bool any = false;
                for (uint64_t i = 0; i < p; ++i) {
                    for (uint64_t c = 0; c < n; ++c) {
                        fmpq_mpoly_zero(sum.get(), ctx);
                        for (uint64_t k = 0; k < n; ++k) {
                            if (power[i * n + k].zero() || A[k * n + c].zero()) continue;
                            fmpq_mpoly_mul(term.get(), power[i * n + k].get(), A[k * n + c].get(), ctx);
                            fmpq_mpoly_add(sum.get(), sum.get(), term.get(), ctx);
                        }
                        // Written even when the sum is zero: after the swap this buffer still
                        // holds an older power, whose cells would otherwise survive.
                        nextPower[i * n + c] = sum;
                        if (!sum.zero()) {
                            any = true;
                            fmpq_mpoly_add(R[i * n + c].get(), R[i * n + c].get(), sum.get(), ctx);
                        }
                    }
                }
                // Swapping the vectors exchanges their buffers and copies no polynomials.
                std::swap(power, nextPower);
                if (!any) break;
            }
            // R S is formed once and used for every pair of observed variables, instead of being
            // expanded anew inside each equation.
            std::vector<P> RS(p * n, P(ctx));
            for (uint64_t i = 0; i < p; ++i) {
                for (uint64_t c = 0; c < n; ++c) {
                    for (uint64_t k = 0; k < n; ++k) {
                        if (R[i * n + k].zero() || S[k * n + c].zero()) continue;
                        fmpq_mpoly_mul(term.get(), R[i * n + k].get(), S[k * n + c].get(), ctx);
                        fmpq_mpoly_add(RS[i * n + c].get(), RS[i * n + c].get(), term.get(), ctx);
                    }
                }
            }
            // Row i of R S times row j of R, for j >= i because Σ is symmetric. An indicator with
            // loading l on a factor of variance v and error variance s gives l² v + s minus its
            // observed variance.
            for (uint64_t i = 0; i < p; ++i) {
                for (uint64_t j = i; j < p; ++j) {
                    P e(ctx);
                    for (uint64_t k = 0; k < n; ++k) {
                        if (RS[i * n + k].zero() || R[j * n + k].zero()) continue;
                        fmpq_mpoly_mul(term.get(), RS[i * n + k].get(), R[j * n + k].get(), ctx);
                        fmpq_mpoly_add(e.get(), e.get(), term.get(), ctx);
                    }
                    fmpq_mpoly_sub_fmpq(e.get(), e.get(), sigma[i * p + j].get(), ctx);
                    equations.push_back(e);
                }
                if (group.means) {
                    P e(ctx);
                    for (uint64_t k = 0; k < n; ++k) {
                        if (R[i * n + k].zero() || m[k].zero()) continue;
                        fmpq_mpoly_mul(term.get(), R[i * n + k].get(), m[k].get(), ctx);
                        fmpq_mpoly_add(e.get(), e.get(), term.get(), ctx);
                    }
                    fmpq_mpoly_sub_fmpq(e.get(), e.get(), mu[i].get(), ctx);
                    equations.push_back(e);
                }
            }
        }
        // A zero determinant would leave the equation -1 = 0, so solutions with a singular I - A
        // are excluded, and for every other one t has exactly one value, 1 / det. The equation
        // therefore adds no solutions.
        if (cyclic[g]) {
            // t det(I - A) - 1: I - A over the variables that touch a path.
            std::vector<uint64_t> touched;
            std::vector<bool> on(n, false);
            for (const RamEntry& e : model.entries) {
                // A variable on no path has a row and a column of the identity in I - A and
                // contributes a factor 1. Leaving it out gives the same determinant from a smaller
                // matrix.
                if (e.group == g && e.matrix == RamMatrix::kA) on[e.row] = on[e.col] = true;
            }
            for (uint64_t v = 0; v < n; ++v) {
                if (on[v]) touched.push_back(v);
            }
            const uint64_t k = touched.size();
            std::vector<P> cells(k * k, P(ctx));
            for (uint64_t r = 0; r < k; ++r) {
                for (uint64_t c = 0; c < k; ++c) {
                    fmpq_mpoly_neg(cells[r * k + c].get(), A[touched[r] * n + touched[c]].get(), ctx);
                    if (r == c) fmpq_mpoly_add_si(cells[r * k + c].get(), cells[r * k + c].get(), 1, ctx);
                }
            }
            // For two variables with paths a and b to each other this is 1 - ab, and the equation
            // becomes t (1 - ab) - 1 = 0.
            P det = determinant(std::move(cells), k, ctx);
            P t(ctx);
            fmpq_mpoly_gen(t.get(), static_cast<slong>(nextAuxiliary++), ctx);
            fmpq_mpoly_mul(det.get(), det.get(), t.get(), ctx);
            fmpq_mpoly_sub_si(det.get(), det.get(), 1, ctx);
            equations.push_back(det);
        }
    }
    // Linear constraints and definitions alike enter as h(θ) = 0; no parameter is eliminated by
    // them here.
    for (const RamConstraint& c : model.constraints) equations.push_back(programPolynomial(c.program, q, ctx));

    FibreSystem system;
    system.unknowns = vars;
    system.parameters = q;
    for (const P& e : equations) {
        // A zero polynomial holds everywhere and says nothing. A nonzero constant is kept on
        // purpose: it is an equation without solutions, as when a moment fixed by the model
        // differs from the one given, and -3/2 is passed on as -1.
        if (e.zero()) continue;
        system.equations.push_back(integerEquation(e.get(), vars, ctx));
    }
    return system;
}

}  // namespace velmora
