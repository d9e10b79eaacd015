// Newton's method on the moment equations of a RAM-form model at target
// moments, in complex long double arithmetic, and the values of programs
// (constraints, defined parameters) at complex points.
//
// The equations. For every group, with B = (I - A)^-1 and C = B S Bᵀ,
//     Σ(θ) = F C Fᵀ,   μ(θ) = F B m,
// and each constraint h(θ) = 0. The residuals are vech(Σ(θ) - Σ̂) and
// μ(θ) - μ̂, each row scaled by sqrt(σ̂_ii σ̂_jj) (by sqrt(σ̂_ii) for a mean),
// then the constraints. Their derivatives are exact: a path θ_k = A_rc adds
// B_ir C_cj + C_ic B_jr to ∂Σ_ij (and B_ir (Bm)_c to ∂μ_i), a covariance
// θ_k = S_rc adds B_ir B_jc + B_ic B_jr (B_ir B_jr for a variance), an
// intercept θ_k = m_r adds B_ir to ∂μ_i; a constraint's gradient comes from
// forward differentiation of its program. The equations are holomorphic in
// θ, so the Gauss-Newton step δ = -(Jᴴ J)^-1 Jᴴ r (with the columns scaled to
// unit norm) is Newton's step of the over-determined but consistent system:
// it converges quadratically to a solution whose Jacobian has full column
// rank, which an identified model's solutions have at generic moments. In a
// two-level model the mean of a variable of both levels is one residual, the
// sum of its two blocks' means less the sum of their targets. A
// real start stays real: every operation on numbers with zero imaginary
// parts gives zero imaginary parts.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "solve.h"

namespace velmora {

namespace {

using C = std::complex<long double>;

// A value and its gradient over the q parameters.
struct Dual {
    C value;
    std::vector<C> gradient;
};

long double decimalValue(const std::string& text) { return std::strtold(text.c_str(), nullptr); }

// The program's value (and gradient, when wanted) at theta; nothing when it
// divides by zero there.
std::optional<Dual> evaluate(const std::vector<std::string>& tokens, const std::vector<C>& theta, bool gradient) {
    const std::size_t q = gradient ? theta.size() : 0;
    std::vector<Dual> stack;
    auto constant = [&](C v) { return Dual{v, std::vector<C>(q, C(0))}; };
    for (const std::string& token : tokens) {
        if (token == "+" || token == "-" || token == "*" || token == "/") {
            if (stack.size() < 2) throw std::invalid_argument("a malformed program");
            Dual b = std::move(stack.back());
            stack.pop_back();
            Dual& a = stack.back();
            if (token == "+" || token == "-") {
                const long double sign = token == "+" ? 1 : -1;
                a.value += sign * b.value;
                for (std::size_t k = 0; k < q; ++k) a.gradient[k] += sign * b.gradient[k];
            } else if (token == "*") {
                for (std::size_t k = 0; k < q; ++k) a.gradient[k] = a.gradient[k] * b.value + a.value * b.gradient[k];
                a.value *= b.value;
            } else {
                if (b.value == C(0)) return std::nullopt;
                for (std::size_t k = 0; k < q; ++k) {
                    a.gradient[k] = (a.gradient[k] * b.value - a.value * b.gradient[k]) / (b.value * b.value);
                }
                a.value /= b.value;
            }
        } else if (token == "neg") {
            Dual& a = stack.back();
            a.value = -a.value;
            for (C& g : a.gradient) g = -g;
        } else if (token.size() > 1 && token[0] == '^') {
            const long k = std::stol(token.substr(1));
            Dual& a = stack.back();
            if (k < 0 && a.value == C(0)) return std::nullopt;
            const C power = k == 0 ? C(1) : std::pow(a.value, static_cast<int>(k));
            const C derivative = k == 0 ? C(0) : static_cast<long double>(k) * std::pow(a.value, static_cast<int>(k - 1));
            for (C& g : a.gradient) g *= derivative;
            a.value = power;
        } else if (token.size() > 1 && token[0] == 'p' && token.find_first_not_of("0123456789", 1) == std::string::npos) {
            const std::size_t k = std::stoul(token.substr(1)) - 1;
            if (k >= theta.size()) throw std::invalid_argument("a program names a parameter outside the model");
            Dual d = constant(theta[k]);
            if (gradient) d.gradient[k] = 1;
            stack.push_back(std::move(d));
        } else {
            stack.push_back(constant(C(decimalValue(token))));
        }
    }
    if (stack.size() != 1) throw std::invalid_argument("a malformed program");
    return std::move(stack.back());
}

// x := M^-1 b for each column of b (n x cols, row-major), by Gaussian
// elimination with partial pivoting; false when M is singular.
bool solveLinear(std::vector<C> M, std::vector<C>& b, std::size_t n, std::size_t cols) {
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t pivot = k;
        for (std::size_t r = k + 1; r < n; ++r) {
            if (std::abs(M[r * n + k]) > std::abs(M[pivot * n + k])) pivot = r;
        }
        if (std::abs(M[pivot * n + k]) == 0) return false;
        if (pivot != k) {
            for (std::size_t c = 0; c < n; ++c) std::swap(M[k * n + c], M[pivot * n + c]);
            for (std::size_t c = 0; c < cols; ++c) std::swap(b[k * cols + c], b[pivot * cols + c]);
        }
        const C inverse = C(1) / M[k * n + k];
        for (std::size_t r = k + 1; r < n; ++r) {
            const C f = M[r * n + k] * inverse;
            if (f == C(0)) continue;
            for (std::size_t c = k; c < n; ++c) M[r * n + c] -= f * M[k * n + c];
            for (std::size_t c = 0; c < cols; ++c) b[r * cols + c] -= f * b[k * cols + c];
        }
    }
    for (std::size_t k = n; k-- > 0;) {
        for (std::size_t c = 0; c < cols; ++c) {
            C v = b[k * cols + c];
            for (std::size_t j = k + 1; j < n; ++j) v -= M[k * n + j] * b[j * cols + c];
            b[k * cols + c] = v / M[k * n + k];
        }
    }
    return true;
}

struct Target {
    std::vector<std::vector<long double>> sigma, mu;
    std::vector<long double> data;
};

// The residuals r and the Jacobian J (rows x q, row-major) at theta; false
// when some I - A is singular or a constraint divides by zero.
bool residuals(const RamModel& model, const Target& target, const std::vector<C>& theta, std::vector<C>& r,
               std::vector<C>& J) {
    const std::size_t q = model.parameterCount;
    r.clear();
    J.clear();
    std::vector<C> constants(model.entries.size());
    {
        std::size_t d = 0;
        for (std::size_t e = 0; e < model.entries.size(); ++e) {
            const RamEntry& entry = model.entries[e];
            if (entry.kind == RamKind::kFixed) constants[e] = decimalValue(entry.value);
            if (entry.kind == RamKind::kData) constants[e] = target.data.at(d++);
        }
    }
    // The first mean row of every group, and the scale of each of its rows.
    std::vector<std::size_t> meanRow(model.groups.size(), 0);
    std::vector<std::vector<long double>> meanScale(model.groups.size());
    for (std::size_t g = 0; g < model.groups.size(); ++g) {
        const RamGroup& group = model.groups[g];
        const std::size_t n = group.n, p = group.observed.size();
        std::vector<C> M(n * n, C(0)), S(n * n, C(0)), m(n, C(0));
        for (std::size_t i = 0; i < n; ++i) M[i * n + i] = 1;
        for (std::size_t e = 0; e < model.entries.size(); ++e) {
            const RamEntry& entry = model.entries[e];
            if (entry.group != g) continue;
            const C v = entry.kind == RamKind::kFree ? theta[entry.param] : constants[e];
            if (entry.matrix == RamMatrix::kA) {
                M[entry.row * n + entry.col] -= v;
            } else if (entry.matrix == RamMatrix::kS) {
                S[entry.row * n + entry.col] += v;
                if (entry.row != entry.col) S[entry.col * n + entry.row] += v;
            } else {
                m[entry.row] += v;
            }
        }
        std::vector<C> B(n * n, C(0));
        for (std::size_t i = 0; i < n; ++i) B[i * n + i] = 1;
        if (!solveLinear(M, B, n, n)) return false;
        std::vector<C> BS(n * n, C(0)), Cm(n * n, C(0)), mu(n, C(0));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < n; ++k) {
                if (B[i * n + k] == C(0)) continue;
                for (std::size_t j = 0; j < n; ++j) BS[i * n + j] += B[i * n + k] * S[k * n + j];
                mu[i] += B[i * n + k] * m[k];
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                C v = 0;
                for (std::size_t k = 0; k < n; ++k) v += BS[i * n + k] * B[j * n + k];
                Cm[i * n + j] = v;
            }
        }
        const std::vector<long double>& sig = target.sigma[g];
        auto scaleOf = [&](std::size_t i) {
            const long double v = sig[i * p + i];
            return v > 0 ? std::sqrt(v) : 1.0L;
        };
        const std::size_t first = r.size();
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (std::size_t i = 0; i < p; ++i) {
            for (std::size_t j = i; j < p; ++j) {
                const long double scale = scaleOf(i) * scaleOf(j);
                r.push_back((Cm[group.observed[i] * n + group.observed[j]] - sig[i * p + j]) / scale);
                pairs.emplace_back(i, j);
            }
        }
        if (group.means) {
            meanRow[g] = r.size();
            for (std::size_t i = 0; i < p; ++i) {
                r.push_back((mu[group.observed[i]] - target.mu[g][i]) / scaleOf(i));
                meanScale[g].push_back(scaleOf(i));
            }
        }
        J.resize(r.size() * q, C(0));
        auto Bo = [&](std::size_t i, std::size_t c) { return B[group.observed[i] * n + c]; };
        for (const RamEntry& entry : model.entries) {
            if (entry.group != g || entry.kind != RamKind::kFree) continue;
            const std::size_t k = entry.param, rr = entry.row, cc = entry.col;
            for (std::size_t t = 0; t < pairs.size(); ++t) {
                const auto [i, j] = pairs[t];
                const std::size_t oi = group.observed[i], oj = group.observed[j];
                C d = 0;
                if (entry.matrix == RamMatrix::kA) {
                    d = Bo(i, rr) * Cm[cc * n + oj] + Cm[oi * n + cc] * Bo(j, rr);
                } else if (entry.matrix == RamMatrix::kS) {
                    d = rr == cc ? Bo(i, rr) * Bo(j, rr) : Bo(i, rr) * Bo(j, cc) + Bo(i, cc) * Bo(j, rr);
                }
                J[(first + t) * q + k] += d / (scaleOf(i) * scaleOf(j));
            }
            if (group.means) {
                for (std::size_t i = 0; i < p; ++i) {
                    C d = 0;
                    if (entry.matrix == RamMatrix::kA) d = Bo(i, rr) * mu[cc];
                    if (entry.matrix == RamMatrix::kM) d = Bo(i, rr);
                    J[(first + pairs.size() + i) * q + k] += d / scaleOf(i);
                }
            }
        }
    }
    // A variable of both levels has one mean, the sum of its within and
    // between means: one residual, in the within block's row (the between
    // block's row left at zero, which changes no step).
    for (const RamLevels& pair : model.levels) {
        for (const auto& [i, j] : pair.shared) {
            const std::size_t w = meanRow[pair.within] + i, b = meanRow[pair.between] + j;
            const long double sw = meanScale[pair.within][i], sb = meanScale[pair.between][j];
            r[w] = (r[w] * sw + r[b] * sb) / sw;
            r[b] = 0;
            for (std::size_t k = 0; k < q; ++k) {
                J[w * q + k] = (J[w * q + k] * sw + J[b * q + k] * sb) / sw;
                J[b * q + k] = 0;
            }
        }
    }
    for (const RamConstraint& c : model.constraints) {
        const std::optional<Dual> h = evaluate(c.program, theta, true);
        if (!h) return false;
        r.push_back(h->value);
        J.insert(J.end(), h->gradient.begin(), h->gradient.end());
    }
    return true;
}

}  // namespace

NewtonOutcome newtonRefine(const RamModel& model, const std::vector<double>& data,
                           const std::vector<std::vector<double>>& sigma, const std::vector<std::vector<double>>& mu,
                           const std::vector<double>& re, const std::vector<double>& im, int maxIterations,
                           const std::vector<bool>& fixed) {
    const std::size_t q = model.parameterCount;
    Target target;
    for (const auto& s : sigma) target.sigma.emplace_back(s.begin(), s.end());
    for (const auto& m : mu) target.mu.emplace_back(m.begin(), m.end());
    target.data.assign(data.begin(), data.end());
    std::vector<C> theta(q);
    for (std::size_t k = 0; k < q; ++k) theta[k] = C(re[k], im[k]);
    NewtonOutcome out;
    std::vector<C> r, J;
    long double previous = INFINITY;
    int small = 0;
    for (int it = 0; it < maxIterations; ++it) {
        if (!residuals(model, target, theta, r, J)) return out;
        const std::size_t rows = r.size();
        if (!fixed.empty()) {
            for (std::size_t i = 0; i < rows; ++i) {
                for (std::size_t k = 0; k < q; ++k) {
                    if (fixed[k]) J[i * q + k] = 0;
                }
            }
        }
        // Normal equations with the columns scaled to unit norm.
        std::vector<long double> norm(q, 0);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t k = 0; k < q; ++k) norm[k] += std::norm(J[i * q + k]);
        }
        for (std::size_t k = 0; k < q; ++k) {
            if (!fixed.empty() && fixed[k]) {
                norm[k] = 0;
                continue;
            }
            if (norm[k] == 0) return out;  // a parameter that the equations do not see
            norm[k] = 1 / std::sqrt(norm[k]);
        }
        std::vector<C> N(q * q, C(0)), rhs(q, C(0));
        for (std::size_t k = 0; k < q; ++k) {
            if (norm[k] == 0) N[k * q + k] = 1;  // a fixed parameter: a zero step
        }
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t a = 0; a < q; ++a) {
                const C ja = std::conj(J[i * q + a]) * norm[a];
                if (ja == C(0)) continue;
                rhs[a] -= ja * r[i];
                for (std::size_t b = 0; b < q; ++b) N[a * q + b] += ja * J[i * q + b] * norm[b];
            }
        }
        if (!solveLinear(N, rhs, q, 1)) return out;
        long double step = 0, size = 1;
        for (std::size_t k = 0; k < q; ++k) {
            const C delta = rhs[k] * norm[k];
            theta[k] += delta;
            size = std::max(size, std::abs(theta[k]));
            step = std::max(step, std::abs(delta));
        }
        step /= size;
        out.iterations = it + 1;
        out.step = static_cast<double>(step);
        // Any step is allowed: a start that Newton's method carries to
        // another solution than its own is found out when two starts reach
        // the same one.
        if (!std::isfinite(static_cast<double>(step))) return out;
        // Converged once the steps reach the arithmetic's precision, or stop
        // shrinking after they are small.
        if (step < 1e-17L) break;
        if (step < 1e-11L && step >= previous / 4) {
            if (++small >= 2) break;
        }
        previous = step;
    }
    if (!residuals(model, target, theta, r, J)) return out;
    long double residual = 0;
    for (const C& x : r) residual = std::max(residual, std::abs(x));
    out.residual = static_cast<double>(residual);
    out.converged = out.step < 1e-11 && residual < 1e-9L;
    out.re.resize(q);
    out.im.resize(q);
    for (std::size_t k = 0; k < q; ++k) {
        out.re[k] = static_cast<double>(theta[k].real());
        out.im[k] = static_cast<double>(theta[k].imag());
    }
    return out;
}

void definedValues(const RamModel& model, const std::vector<double>& re, const std::vector<double>& im,
                   std::vector<double>& definedRe, std::vector<double>& definedIm) {
    std::vector<C> theta(re.size());
    for (std::size_t k = 0; k < re.size(); ++k) theta[k] = C(re[k], im[k]);
    for (const std::vector<std::string>& program : model.defined) {
        const std::optional<Dual> v = evaluate(program, theta, false);
        definedRe.push_back(v ? static_cast<double>(v->value.real()) : NAN);
        definedIm.push_back(v ? static_cast<double>(v->value.imag()) : NAN);
    }
}

}  // namespace velmora
