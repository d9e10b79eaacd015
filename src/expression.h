// Exact numbers and postfix programs over the run's prime field: the fixed
// values of a model (decimal strings, read as the rationals they denote) and
// the programs of its constraints and defined parameters, with their values
// and gradients at a point.
#ifndef VELMORA_EXPRESSION_H
#define VELMORA_EXPRESSION_H

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

/// A decimal number (-1)^negative · digits · 10^exponent, exactly as written:
/// "0.3" is 3 · 10^-1, "-2.5e-3" is -25 · 10^-4.
struct Decimal {
    bool negative = false;
    std::string digits;  // the mantissa's digits without the point, at least one
    int64_t exponent = 0;
};

/// Reads [+-]digits[.digits][(e|E)[+-]digits] (digits on at least one side of
/// the point, at most 15 digits of exponent); nothing otherwise.
std::optional<Decimal> parseDecimal(const std::string& text);

/// The rational number d modulo p: the mantissa's residue times 10^exponent,
/// with 10^-1 the inverse of 10 (p is a prime above 10).
uint64_t decimalResidue(const Decimal& d, uint64_t p);

/// A division by a value that is zero at the drawn point (not by a constant
/// zero, which the program is refused for): an unlucky draw.
class DivisionByZero : public std::runtime_error {
public:
    DivisionByZero()
        : std::runtime_error(
              "a constraint or defined parameter divides by zero at the random point of this run (an unlucky "
              "draw): run again with another seed") {}
};

/// An affine function c + Σ coefficient_k θ_k over the field; coefficients
/// are nonzero residues keyed by 0-based parameter.
struct Affine {
    uint64_t constant = 0;
    std::map<uint64_t, uint64_t> coefficients;
};

/// A postfix program over the parameters θ_0..θ_{q-1}. Tokens: a decimal
/// constant ("2", "0.5", "-1e-2"), a parameter "pK" (1-based K), the binary
/// operators "+", "-", "*", "/" (the left operand is the one pushed first),
/// the unary "neg", and an integer power "^k" (k a whole number, possibly
/// negative or 0; x^0 = 1). A program must leave exactly one value.
class Program {
public:
    /// Parses the tokens; throws std::invalid_argument with a message that
    /// names the token (1-based) and what is wrong with it.
    static Program parse(const std::vector<std::string>& tokens, uint64_t parameterCount);

    /// The parameters the program mentions, 0-based, ascending, each once.
    const std::vector<uint64_t>& parameters() const { return parameters_; }
    bool mentions(uint64_t parameter) const;

    /// Turns the constants into residues modulo p; must come before any
    /// evaluation. Throws std::invalid_argument when the program divides by
    /// a constant zero or raises it to a negative power.
    void prepare(uint64_t p);

    /// The value at theta (q residues). Throws DivisionByZero when a divisor
    /// (or the base of a negative power) is zero there.
    uint64_t value(const std::vector<uint64_t>& theta) const;

    /// The value and the gradient (q residues) at theta, by one forward and
    /// one backward sweep over the program (reverse-mode differentiation).
    /// Throws as value() does.
    uint64_t gradient(const std::vector<uint64_t>& theta, std::vector<uint64_t>& gradient) const;

    /// Whether the program is affine in the parameter, read from its form:
    /// the parameter is never multiplied by a term that involves it, never in
    /// a divisor and never raised to a power other than 0 or 1.
    bool affineIn(uint64_t parameter) const;

    /// Bounds on the degrees of the numerator and the denominator of the
    /// program as a rational function, given such bounds for every
    /// parameter (`of[k]` for θ_k): a sum of N1/D1 and N2/D2 has degrees
    /// (max(n1 + d2, n2 + d1), d1 + d2), a product (n1 + n2, d1 + d2), a
    /// quotient (n1 + d2, d1 + n2), a power k (k n, k d) and for k < 0 the
    /// two exchanged; constants have (0, 0).
    std::pair<uint64_t, uint64_t> degrees(const std::vector<std::pair<uint64_t, uint64_t>>& of) const;

    /// The program as an affine function, computed exactly without a point.
    /// Throws std::invalid_argument (naming the token) when it is not affine:
    /// a product of two terms that depend on parameters, a division by such a
    /// term, or a power other than 0 or 1 of one.
    Affine affine() const;

private:
    enum class Kind { kConstant, kParameter, kAdd, kSubtract, kMultiply, kDivide, kNegate, kPower };
    struct Op {
        Kind kind;
        uint64_t index = 0;    // the constant's slot, or the parameter
        int64_t exponent = 0;  // of a power
    };
    // Forward sweep: the value of every op; throws DivisionByZero.
    void forward(const std::vector<uint64_t>& theta, std::vector<uint64_t>& values,
                 std::vector<uint64_t>& left, std::vector<uint64_t>& right) const;

    std::vector<Op> ops_;
    std::vector<Decimal> constants_;
    std::vector<uint64_t> residues_;
    std::vector<uint64_t> parameters_;
    uint64_t p_ = 0;
};

}  // namespace velmora

#endif  // VELMORA_EXPRESSION_H
