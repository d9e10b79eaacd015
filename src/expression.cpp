/*
 * Parses a formula written as postfix tokens and evaluates and analyses it in arithmetic modulo p.
 * Program::parse checks the tokens and stores them as operations, so the later passes can walk
 * them with a stack and never test it for underflow. Program::prepare fixes the modulus and turns
 * the decimal constants into residues; value, gradient and affine read both and need it to have
 * run first, while mentions, degrees and affineIn work from the parsed form alone. Value and
 * gradient share the pass in forward, which records the operands of each operation so that
 * gradient can walk them backwards. Parameters are written from p1 in tokens but are indexed from
 * 0 everywhere else.
 */
#include "expression.h"

#include <algorithm>
#include <utility>

#include "linear.h"

namespace velmora {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number of at most 15 digits with an optional sign, from text[pos..).
std::optional<int64_t> parseWhole(const std::string& text, std::size_t pos) {
    // The sign is stepped over whether it is plus or minus, so the length test below counts digits
    // only. Fifteen digits stay far below the limit of int64_t, so neither the accumulation nor
    // the final negation can overflow. An empty remainder, as in "^" or "1e", gives nothing.
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos == text.size() || text.size() - pos > 15) return std::nullopt;
    int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        if (!isDigit(text[pos])) return std::nullopt;
        value = value * 10 + (text[pos] - '0');
    }
    return negative ? -value : value;
}

// The residue of a signed whole number.
uint64_t signedResidue(int64_t k, uint64_t p) {
    // Negating in unsigned arithmetic is defined even for the smallest int64_t, where -k would
    // overflow. For k = -3 and p = 7 the magnitude is 3 and the residue 7 - 3 = 4.
    const uint64_t magnitude = k < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
    return k < 0 ? negMod(magnitude % p, p) : magnitude % p;
}

// Positions in messages count from 1, although t counts from 0.
std::string tokenText(std::size_t t, const std::string& token) {
    return "token " + std::to_string(t + 1) + " ('" + token + "')";
}

}  // namespace

// Splits a decimal into its digits, without the point, and a power of ten, so that no rounding
// takes place. "1.25e3" gives the digits 125 with two after the point, hence the exponent 3 - 2 =
// 1, which is 125 * 10 = 1250. The whole text has to match: a second point, a trailing character
// or a bad exponent gives nothing.
std::optional<Decimal> parseDecimal(const std::string& text) {
    Decimal d;
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) d.negative = text[pos++] == '-';
    int64_t fraction = 0;
    bool point = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (isDigit(c)) {
            d.digits.push_back(c);
            if (point) ++fraction;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            // Whatever stops the scan has to be the exponent mark, which is tested after the loop;
            // a second point ends up there too and is rejected.
            break;
        }
    }
    // At least one digit is required on either side of the point, so "5." and ".5" pass while "."
    // and "e5" do not.
    if (d.digits.empty()) return std::nullopt;
    int64_t exponent = 0;
    if (pos < text.size()) {
        if (text[pos] != 'e' && text[pos] != 'E') return std::nullopt;
        const std::optional<int64_t> e = parseWhole(text, pos + 1);
        if (!e) return std::nullopt;
        exponent = *e;
    }
    d.exponent = exponent - fraction;
    return d;
}

// Maps the decimal to its exact value modulo p, a negative power of ten becoming a power of the
// inverse of 10. That case needs 10 to be invertible modulo p. For 1.25 and p = 7: 125 leaves 6,
// the inverse of 10 is 5, 5^2 leaves 4, and 6 * 4 = 24 leaves 3, which is also 5/4 modulo 7.
uint64_t decimalResidue(const Decimal& d, uint64_t p) {
    uint64_t mantissa = 0;
    // Reducing after each digit keeps the mantissa below p however many digits the text has.
    for (char c : d.digits) mantissa = addMod(mulMod(mantissa, 10, p), static_cast<uint64_t>(c - '0'), p);
    const uint64_t magnitude = d.exponent < 0 ? 0 - static_cast<uint64_t>(d.exponent) : static_cast<uint64_t>(d.exponent);
    const uint64_t scale = power(d.exponent < 0 ? inverse(10, p) : 10, magnitude, p);
    const uint64_t value = mulMod(mantissa, scale, p);
    return d.negative ? negMod(value, p) : value;
}

// Turns each token into one operation while tracking only how many values the stack would hold.
// The two depth checks here are what lets the other methods call back() and pop_back() unguarded,
// so a new kind of operation must state its needs correctly. Malformed input throws
// std::invalid_argument.
Program Program::parse(const std::vector<std::string>& tokens, uint64_t parameterCount) {
    Program program;
    if (tokens.empty()) throw std::invalid_argument("the program is empty");
    uint64_t depth = 0;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const std::string& token = tokens[t];
        Op op{Kind::kConstant};
        uint64_t needs = 0;
        // The comparison is with the whole token, so "-" is the subtraction while "-3" falls
        // through to parseDecimal and becomes a constant.
        if (token == "+" || token == "-" || token == "*" || token == "/") {
            op.kind = token == "+" ? Kind::kAdd : token == "-" ? Kind::kSubtract : token == "*" ? Kind::kMultiply
                                                                                                 : Kind::kDivide;
            needs = 2;
        } else if (token == "neg") {
            op.kind = Kind::kNegate;
            needs = 1;
        } else if (!token.empty() && token[0] == '^') {
            const std::optional<int64_t> k = parseWhole(token, 1);
            if (!k) throw std::invalid_argument(tokenText(t, token) + " is not a power ^k with a whole number k");
            op.kind = Kind::kPower;
            op.exponent = *k;
            needs = 1;
        } else if (token.size() > 1 && token[0] == 'p' && std::all_of(token.begin() + 1, token.end(), isDigit)) {
            // The length limit is the letter p and the 15 digits that parseWhole accepts. The test
            // for *k < 1 comes before the cast and rejects p0, whose index would otherwise wrap
            // around below.
            const std::optional<int64_t> k = token.size() <= 16 ? parseWhole(token, 1) : std::nullopt;
            if (!k || *k < 1 || static_cast<uint64_t>(*k) > parameterCount) {
                throw std::invalid_argument(tokenText(t, token) + " names a parameter outside p1..p" +
                                            std::to_string(parameterCount));
            }
            op.kind = Kind::kParameter;
            op.index = static_cast<uint64_t>(*k) - 1;
            program.parameters_.push_back(op.index);
        } else if (const std::optional<Decimal> d = parseDecimal(token)) {
            op.kind = Kind::kConstant;
            op.index = program.constants_.size();
            program.constants_.push_back(*d);
        } else {
            throw std::invalid_argument(tokenText(t, token) +
                                        " is neither a number, a parameter pK, an operator (+ - * / neg) nor a "
                                        "power ^k");
        }
        // This has to come before the subtraction below, since depth is unsigned and would wrap
        // around.
        if (depth < needs) {
            throw std::invalid_argument(tokenText(t, token) + " needs " + std::to_string(needs) +
                                        (needs == 1 ? " value" : " values") + " before it");
        }
        // Each operation takes its operands and leaves one value: "p1 p2 +" runs through the
        // depths 1, 2 and 2 - 2 + 1 = 1.
        depth = depth - needs + 1;
        program.ops_.push_back(op);
    }
    if (depth != 1) {
        throw std::invalid_argument("the program leaves " + std::to_string(depth) + " values instead of one");
    }
    // Sorted and without duplicates, as the binary search in mentions requires.
    std::sort(program.parameters_.begin(), program.parameters_.end());
    program.parameters_.erase(std::unique(program.parameters_.begin(), program.parameters_.end()),
                              program.parameters_.end());
    return program;
}

// Tells whether the parameter with this index, counted from 0, occurs in a token. It is about
// occurrence and not effect: "p1 p1 -" still mentions p1.
bool Program::mentions(uint64_t parameter) const {
    return std::binary_search(parameters_.begin(), parameters_.end(), parameter);
}

// Sets the modulus and the residues that forward and affine read, and has to be called again for
// another p. It then runs the program on constants only, throwing std::invalid_argument for a zero
// divisor or a zero raised to a negative power that no choice of parameters could avoid. Zero is
// judged on residues modulo p.
void Program::prepare(uint64_t p) {
    p_ = p;
    residues_.clear();
    for (const Decimal& d : constants_) residues_.push_back(decimalResidue(d, p));
    // Which values are constant, and their residues: a division by a
    // constant zero is the program's fault, not the draw's.
    std::vector<std::pair<bool, uint64_t>> stack;
    // In each pair the residue has a meaning only while the flag is true. A value that depends on
    // a parameter keeps a leftover number there, which no check or constant result uses; this is
    // why the negation need not look at the flag.
    for (std::size_t t = 0; t < ops_.size(); ++t) {
        const Op& op = ops_[t];
        switch (op.kind) {
            case Kind::kConstant:
                stack.push_back({true, residues_[op.index]});
                break;
            case Kind::kParameter:
                stack.push_back({false, 0});
                break;
            case Kind::kNegate:
                stack.back().second = negMod(stack.back().second, p);
                break;
            case Kind::kPower:
                if (stack.back().first && stack.back().second == 0 && op.exponent < 0) {
                    throw std::invalid_argument("token " + std::to_string(t + 1) +
                                                " raises a constant zero to a negative power");
                }
                if (stack.back().first) {
                    const uint64_t x = stack.back().second;
                    const uint64_t magnitude = op.exponent < 0 ? 0 - static_cast<uint64_t>(op.exponent)
                                                               : static_cast<uint64_t>(op.exponent);
                    stack.back().second = power(op.exponent < 0 ? inverse(x, p) : x, magnitude, p);
                }
                break;
            default: {
                const std::pair<bool, uint64_t> b = stack.back();
                stack.pop_back();
                std::pair<bool, uint64_t>& a = stack.back();
                // Tested before the flags are combined, because a constant zero divisor is an
                // error even when the dividend depends on parameters, as in "p1 0 /".
                if (op.kind == Kind::kDivide && b.first && b.second == 0) {
                    throw std::invalid_argument("token " + std::to_string(t + 1) + " divides by a constant zero");
                }
                const uint64_t x = a.second, y = b.second;
                a.first = a.first && b.first;
                // Leaves the switch, not the loop: the result depends on a parameter and its
                // residue is not needed.
                if (!a.first) break;
                if (op.kind == Kind::kAdd) a.second = addMod(x, y, p);
                if (op.kind == Kind::kSubtract) a.second = subMod(x, y, p);
                if (op.kind == Kind::kMultiply) a.second = mulMod(x, y, p);
                if (op.kind == Kind::kDivide) a.second = mulMod(x, inverse(y, p), p);
            }
        }
    }
}

// Evaluates the program at theta and keeps every intermediate value. The stack holds operation
// indices rather than values, so left[t] and right[t] name the operations that produced the
// operands, both smaller than t. For "p1 p2 * p1 +" with p1 = 3, p2 = 4 and p = 7 the values are
// 3, 4, 5, 3, 1, with left[2] = 0, right[2] = 1, left[4] = 2 and right[4] = 3. Entries that an
// operation has no operand for are not written and must not be read. Throws DivisionByZero when
// this theta makes a divisor zero.
void Program::forward(const std::vector<uint64_t>& theta, std::vector<uint64_t>& values, std::vector<uint64_t>& left,
                      std::vector<uint64_t>& right) const {
    const uint64_t p = p_;
    values.resize(ops_.size());
    left.resize(ops_.size());
    right.resize(ops_.size());
    std::vector<uint64_t> stack;
    for (uint64_t t = 0; t < ops_.size(); ++t) {
        const Op& op = ops_[t];
        uint64_t v = 0;
        switch (op.kind) {
            case Kind::kConstant:
                v = residues_[op.index];
                break;
            case Kind::kParameter:
                // Taken as it is, with no reduction modulo p here; theta needs an entry for every
                // parameter the program uses.
                v = theta[op.index];
                break;
            case Kind::kNegate:
                left[t] = stack.back();
                stack.pop_back();
                v = negMod(values[left[t]], p);
                break;
            case Kind::kPower: {
                left[t] = stack.back();
                stack.pop_back();
                const uint64_t x = values[left[t]];
                if (op.exponent < 0 && x == 0) throw DivisionByZero();
                const uint64_t base = op.exponent < 0 ? inverse(x, p) : x;
                const uint64_t magnitude =
                    op.exponent < 0 ? 0 - static_cast<uint64_t>(op.exponent) : static_cast<uint64_t>(op.exponent);
                v = power(base, magnitude, p);
                break;
            }
            default: {
                // The right operand was pushed last and so comes off first; the order matters for
                // subtraction and division.
                right[t] = stack.back();
                stack.pop_back();
                left[t] = stack.back();
                stack.pop_back();
                const uint64_t x = values[left[t]], y = values[right[t]];
                if (op.kind == Kind::kAdd) v = addMod(x, y, p);
                if (op.kind == Kind::kSubtract) v = subMod(x, y, p);
                if (op.kind == Kind::kMultiply) v = mulMod(x, y, p);
                if (op.kind == Kind::kDivide) {
                    if (y == 0) throw DivisionByZero();
                    v = mulMod(x, inverse(y, p), p);
                }
            }
        }
        values[t] = v;
        stack.push_back(t);
    }
}

uint64_t Program::value(const std::vector<uint64_t>& theta) const {
    std::vector<uint64_t> values, left, right;
    forward(theta, values, left, right);
    return values.back();
}

// Returns the value and fills in all partial derivatives with one forward and one backward pass,
// whatever the number of parameters. In the example at forward, the sum passes adjoint 1 to the
// product and to the second p1; the product then passes 4 to the first p1 and 3 to p2. The
// gradient is (1 + 4, 3) = (5, 3), matching p2 + 1 and p1.
uint64_t Program::gradient(const std::vector<uint64_t>& theta, std::vector<uint64_t>& gradient) const {
    const uint64_t p = p_;
    std::vector<uint64_t> values, left, right;
    forward(theta, values, left, right);
    gradient.assign(theta.size(), 0);
    // Adjoints, from the result (adjoint 1) back to the leaves.
    std::vector<uint64_t> adjoint(ops_.size(), 0);
    adjoint.back() = 1;
    // Operands have smaller indices than the operation using them, so going downwards an adjoint
    // is complete by the time it is read. The decrement inside the test lets the unsigned index
    // reach 0 and stop.
    for (uint64_t t = ops_.size(); t-- > 0;) {
        const uint64_t g = adjoint[t];
        if (g == 0) continue;
        const Op& op = ops_[t];
        switch (op.kind) {
            case Kind::kConstant:
                break;
            case Kind::kParameter:
                // Added rather than assigned, since a parameter may occur in several tokens and
                // each occurrence contributes its share.
                gradient[op.index] = addMod(gradient[op.index], g, p);
                break;
            case Kind::kNegate:
                adjoint[left[t]] = subMod(adjoint[left[t]], g, p);
                break;
            case Kind::kPower: {
                // d x^k = k x^(k-1) dx, with x^(k-1) = x^k / x when k < 0
                // (x != 0 there) and a plain power otherwise.
                if (op.exponent == 0) break;
                // For x = 2, k = -1 and p = 7, the value is 4 and so is the inverse of x, so lower
                // is 16 modulo 7 = 2. With k as 6 the factor is 12 modulo 7 = 5, which is -1/4
                // modulo 7.
                const uint64_t x = values[left[t]];
                const uint64_t k = signedResidue(op.exponent, p);
                const uint64_t lower = op.exponent < 0 ? mulMod(values[t], inverse(x, p), p)
                                                       : power(x, static_cast<uint64_t>(op.exponent - 1), p);
                adjoint[left[t]] = addMod(adjoint[left[t]], mulMod(g, mulMod(k, lower, p), p), p);
                break;
            }
            case Kind::kAdd:
                adjoint[left[t]] = addMod(adjoint[left[t]], g, p);
                adjoint[right[t]] = addMod(adjoint[right[t]], g, p);
                break;
            case Kind::kSubtract:
                adjoint[left[t]] = addMod(adjoint[left[t]], g, p);
                adjoint[right[t]] = subMod(adjoint[right[t]], g, p);
                break;
            case Kind::kMultiply:
                adjoint[left[t]] = addMod(adjoint[left[t]], mulMod(g, values[right[t]], p), p);
                adjoint[right[t]] = addMod(adjoint[right[t]], mulMod(g, values[left[t]], p), p);
                break;
            case Kind::kDivide: {
                // d(x / y) = dx / y - (x / y) dy / y.
                const uint64_t inv = inverse(values[right[t]], p);
                const uint64_t scaled = mulMod(g, inv, p);
                adjoint[left[t]] = addMod(adjoint[left[t]], scaled, p);
                adjoint[right[t]] = subMod(adjoint[right[t]], mulMod(scaled, values[t], p), p);
                break;
            }
        }
    }
    return values.back();
}

// Bounds the degrees of numerator and denominator of the result as a fraction, given such a pair
// for each parameter. Nothing is cancelled, so "p1 p1 -" still counts degree 1. With (1, 0) for
// both parameters, "p1 p2 /" gives (1, 1), and adding p1 gives (max(1 + 0, 1 + 1), 1 + 0) = (2,
// 1), as in (p1 + p1 p2) / p2.
std::pair<uint64_t, uint64_t> Program::degrees(const std::vector<std::pair<uint64_t, uint64_t>>& of) const {
    using Degrees = std::pair<uint64_t, uint64_t>;
    std::vector<Degrees> stack;
    for (const Op& op : ops_) {
        switch (op.kind) {
            case Kind::kConstant:
                stack.emplace_back(0, 0);
                break;
            case Kind::kParameter:
                stack.push_back(of[op.index]);
                break;
            case Kind::kNegate:
                break;
            case Kind::kPower: {
                Degrees& a = stack.back();
                const uint64_t k = static_cast<uint64_t>(op.exponent < 0 ? -op.exponent : op.exponent);
                // A negative power turns the fraction over, so the two degrees change places.
                a = op.exponent < 0 ? Degrees(k * a.second, k * a.first) : Degrees(k * a.first, k * a.second);
                break;
            }
            default: {
                const Degrees b = stack.back();
                stack.pop_back();
                Degrees& a = stack.back();
                if (op.kind == Kind::kMultiply) {
                    a = {a.first + b.first, a.second + b.second};
                } else if (op.kind == Kind::kDivide) {
                    a = {a.first + b.second, a.second + b.first};
                } else {
                    // Over the common denominator each numerator is multiplied by the other's
                    // denominator, and the larger product sets the degree.
                    a = {std::max(a.first + b.second, b.first + a.second), a.second + b.second};
                }
            }
        }
    }
    return stack.back();
}

// Judges by the form of the program, treating the other parameters as constants: "p1 p2 *" is
// affine in p1 and in p2, although affine refuses it. Cancellation is not seen, so true can be
// relied on while false may be given to a program that simplifies to an affine one, such as "p1 p1
// * p1 /".
bool Program::affineIn(uint64_t parameter) const {
    // The degree of every value in the parameter: 0, 1, or 2 for anything
    // that is not affine in it.
    std::vector<int> stack;
    for (const Op& op : ops_) {
        switch (op.kind) {
            case Kind::kConstant:
                stack.push_back(0);
                break;
            case Kind::kParameter:
                stack.push_back(op.index == parameter ? 1 : 0);
                break;
            case Kind::kNegate:
                break;
            case Kind::kPower:
                // The power 0 is handled first, so the next test sees degree 0 and leaves it
                // alone.
                if (op.exponent == 0) stack.back() = 0;
                if (op.exponent != 1 && stack.back() > 0) stack.back() = 2;
                break;
            default: {
                const int b = stack.back();
                stack.pop_back();
                int& a = stack.back();
                if (op.kind == Kind::kMultiply) a = std::min(a + b, 2);
                // Dividing by anything that holds the parameter counts as not affine; otherwise
                // the dividend keeps its degree.
                if (op.kind == Kind::kDivide) a = b > 0 ? 2 : a;
                if (op.kind == Kind::kAdd || op.kind == Kind::kSubtract) a = std::max(a, b);
            }
        }
    }
    return stack.back() <= 1;
}

// Computes the constant and the coefficient of each parameter, all modulo p, by carrying such a
// form for every value on the stack. A form stores no zero coefficient, so an empty map means a
// constant, and the checks on powers, products and divisors rely on that. Terms that cancel are
// therefore allowed: "p1 p1 - 3 + ^2" gives the constant 9 modulo p. Throws std::invalid_argument
// where a step is not affine or divides by zero.
Affine Program::affine() const {
    const uint64_t p = p_;
    std::vector<Affine> stack;
    auto notAffine = [](uint64_t t, const char* what) {
        return std::invalid_argument("token " + std::to_string(t + 1) + " " + what +
                                     ", so the program is not affine in the parameters");
    };
    auto scale = [p](Affine& a, uint64_t f) {
        a.constant = mulMod(a.constant, f, p);
        for (auto it = a.coefficients.begin(); it != a.coefficients.end();) {
            it->second = mulMod(it->second, f, p);
            // A coefficient that becomes zero is erased at once, and erase returns the next
            // position, so the loop must not advance a second time.
            it = it->second == 0 ? a.coefficients.erase(it) : std::next(it);
        }
    };
    for (uint64_t t = 0; t < ops_.size(); ++t) {
        const Op& op = ops_[t];
        switch (op.kind) {
            case Kind::kConstant: {
                Affine a;
                a.constant = residues_[op.index];
                stack.push_back(a);
                break;
            }
            case Kind::kParameter: {
                Affine a;
                a.coefficients[op.index] = 1;
                stack.push_back(a);
                break;
            }
            case Kind::kNegate:
                // Multiplying by p - 1 negates: for p = 7, 6 * 3 = 18 leaves 4, which is -3.
                scale(stack.back(), p - 1);
                break;
            case Kind::kPower: {
                Affine& a = stack.back();
                if (op.exponent == 0) {
                    a = Affine();
                    a.constant = 1;
                } else if (a.coefficients.empty()) {
                    if (op.exponent < 0 && a.constant == 0) {
                        throw std::invalid_argument("token " + std::to_string(t + 1) + " raises zero to a negative power");
                    }
                    const uint64_t magnitude = op.exponent < 0 ? 0 - static_cast<uint64_t>(op.exponent)
                                                               : static_cast<uint64_t>(op.exponent);
                    a.constant = power(op.exponent < 0 ? inverse(a.constant, p) : a.constant, magnitude, p);
                } else if (op.exponent != 1) {
                    throw notAffine(t, "raises a term that depends on parameters to a power other than 0 or 1");
                }
                break;
            }
            default: {
                Affine b = std::move(stack.back());
                stack.pop_back();
                Affine& a = stack.back();
                if (op.kind == Kind::kAdd || op.kind == Kind::kSubtract) {
                    if (op.kind == Kind::kSubtract) scale(b, p - 1);
                    a.constant = addMod(a.constant, b.constant, p);
                    for (const auto& [k, c] : b.coefficients) {
                        // The lookup inserts a zero for a parameter that a does not hold yet, so
                        // the sum is right in both cases; a sum of zero is erased again to keep
                        // the map free of zeros.
                        const uint64_t sum = addMod(a.coefficients[k], c, p);
                        if (sum == 0) {
                            a.coefficients.erase(k);
                        } else {
                            a.coefficients[k] = sum;
                        }
                    }
                } else if (op.kind == Kind::kMultiply) {
                    if (!a.coefficients.empty() && !b.coefficients.empty()) {
                        throw notAffine(t, "multiplies two terms that depend on parameters");
                    }
                    // Brings the factor that may hold parameters into a, leaving a constant in b.
                    // As a refers to the stack slot, the product ends up in its place.
                    if (a.coefficients.empty()) std::swap(a, b);
                    scale(a, b.constant);
                } else {
                    if (!b.coefficients.empty()) throw notAffine(t, "divides by a term that depends on parameters");
                    if (b.constant == 0) throw std::invalid_argument("token " + std::to_string(t + 1) + " divides by zero");
                    scale(a, inverse(b.constant, p));
                }
            }
        }
    }
    return stack.back();
}

}  // namespace velmora
