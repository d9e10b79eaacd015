// Models in RAM form for the tests: entries written as in a path diagram,
// and random models with every feature of the form (latent variables,
// fixed values, constants of the data, shared parameters, means, groups,
// feedback loops, linear constraints, explicit definitions and defined
// parameters). Parameters and variables are 0-based here.
#ifndef VELMORA_TEST_RAM_SUPPORT_H
#define VELMORA_TEST_RAM_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "generic.h"
#include "ram.h"

namespace velmora_test {

using velmora::RamConstraint;
using velmora::RamEntry;
using velmora::RamKind;
using velmora::RamMatrix;
using velmora::RamModel;

/// The free path from -> to (A[to][from]) with parameter k.
inline RamEntry path(uint64_t group, uint64_t from, uint64_t to, uint64_t k) {
    return {group, RamMatrix::kA, to, from, RamKind::kFree, k, ""};
}
inline RamEntry fixedPath(uint64_t group, uint64_t from, uint64_t to, const std::string& value) {
    return {group, RamMatrix::kA, to, from, RamKind::kFixed, 0, value};
}
/// The free (co)variance of a and b with parameter k.
inline RamEntry cov(uint64_t group, uint64_t a, uint64_t b, uint64_t k) {
    return {group, RamMatrix::kS, a, b, RamKind::kFree, k, ""};
}
inline RamEntry fixedCov(uint64_t group, uint64_t a, uint64_t b, const std::string& value) {
    return {group, RamMatrix::kS, a, b, RamKind::kFixed, 0, value};
}
inline RamEntry dataCov(uint64_t group, uint64_t a, uint64_t b) {
    return {group, RamMatrix::kS, a, b, RamKind::kData, 0, ""};
}
inline RamEntry mean(uint64_t group, uint64_t v, uint64_t k) {
    return {group, RamMatrix::kM, v, 0, RamKind::kFree, k, ""};
}

/// "p<k+1>": the token of 0-based parameter k.
inline std::string tok(uint64_t k) { return "p" + std::to_string(k + 1); }

/// The mixed graph as a RAM model: variables = nodes, all observed, the
/// parameters numbered as genericIdentify lists them (directed edges,
/// bidirected edges, variances by node).
inline RamModel ramOfGraph(const velmora::MixedGraph& graph) {
    RamModel m;
    m.groups.push_back({graph.n, {}, false});
    m.groups[0].observed.resize(graph.n);
    std::iota(m.groups[0].observed.begin(), m.groups[0].observed.end(), 0);
    uint64_t k = 0;
    for (const auto& e : graph.directed) m.entries.push_back(path(0, e.first, e.second, k++));
    for (const auto& b : graph.bidirected) m.entries.push_back(cov(0, b.first, b.second, k++));
    for (uint64_t v = 0; v < graph.n; ++v) m.entries.push_back(cov(0, v, v, k++));
    m.parameterCount = k;
    return m;
}

/// A random RAM model: one or two groups of 2..7 variables, a random subset
/// observed in random order, paths (cycles allowed), variances and
/// covariances, means; each entry free (a new parameter, or one already in
/// use with probability 1/5), fixed or a constant of the data; sometimes
/// linear constraints, explicit definitions (one may use another's target)
/// and defined parameters.
inline RamModel randomRamModel(std::mt19937_64& g) {
    static const char* const kValues[] = {"1", "0.3", "-2.5e-3", "2", "-0.75", "1e1"};
    RamModel m;
    uint64_t q = 0;
    auto parameter = [&]() -> uint64_t {
        if (q > 0 && g() % 100 < 20) return g() % q;
        return q++;
    };
    auto entry = [&](uint64_t group, RamMatrix matrix, uint64_t row, uint64_t col, int fixedPercent, int dataPercent) {
        const uint64_t roll = g() % 100;
        RamEntry e{group, matrix, row, col, RamKind::kFree, 0, ""};
        if (roll < static_cast<uint64_t>(fixedPercent)) {
            e.kind = RamKind::kFixed;
            e.value = kValues[g() % 6];
        } else if (roll < static_cast<uint64_t>(fixedPercent + dataPercent)) {
            e.kind = RamKind::kData;
        } else {
            e.param = parameter();
        }
        m.entries.push_back(e);
    };
    const uint64_t groups = 1 + g() % 2;
    for (uint64_t group = 0; group < groups; ++group) {
        const uint64_t n = 2 + g() % 6;
        std::vector<uint64_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), g);
        order.resize(1 + g() % n);
        const bool means = g() % 3 == 0;
        m.groups.push_back({n, order, means});
        for (uint64_t r = 0; r < n; ++r) {
            for (uint64_t c = 0; c < n; ++c) {
                if (r != c && g() % 100 < 22) entry(group, RamMatrix::kA, r, c, 20, 10);
            }
        }
        for (uint64_t v = 0; v < n; ++v) {
            if (g() % 100 < 90) entry(group, RamMatrix::kS, v, v, 15, 5);
            for (uint64_t w = v + 1; w < n; ++w) {
                if (g() % 100 < 15) entry(group, RamMatrix::kS, v, w, 10, 5);
            }
            if (means && g() % 100 < 60) entry(group, RamMatrix::kM, v, 0, 20, 0);
        }
    }
    m.parameterCount = q;
    if (q >= 4) {
        std::vector<bool> inLinear(q, false);
        auto other = [&](uint64_t not1, uint64_t not2) {
            uint64_t k;
            do k = g() % q;
            while (k == not1 || k == not2);
            return k;
        };
        if (g() % 100 < 35) {
            const uint64_t i = g() % q, j = other(i, i);
            m.constraints.push_back({{tok(i), tok(j), "-"}, true, std::nullopt});
            inLinear[i] = inLinear[j] = true;
        }
        if (g() % 100 < 15) {
            const uint64_t i = g() % q, j = other(i, i);
            m.constraints.push_back({{"2", tok(i), "*", tok(j), "+", "0.5", "-"}, true, std::nullopt});
            inLinear[i] = inLinear[j] = true;
        }
        if (g() % 100 < 35) {
            std::vector<uint64_t> open;
            for (uint64_t k = 0; k < q; ++k) {
                if (!inLinear[k]) open.push_back(k);
            }
            if (open.size() >= 2) {
                const uint64_t t = open[g() % open.size()];
                const uint64_t a = other(t, t), b = other(t, a);
                const std::vector<std::vector<std::string>> forms = {
                    {tok(t), tok(a), tok(b), "*", "-"},
                    {tok(a), tok(b), "/", tok(t), "-"},
                    {tok(t), tok(a), "^2", "0.5", "*", "-"},
                    {tok(t), "neg", tok(a), "^-1", "+"}};
                m.constraints.push_back({forms[g() % forms.size()], false, t});
                // A second definition through the first one's target.
                uint64_t t2 = open[g() % open.size()];
                if (t2 != t && t2 != a && t2 != b && g() % 2 == 0) {
                    m.constraints.push_back({{tok(t2), tok(t), tok(a), "+", "-"}, false, t2});
                }
            }
        }
        const uint64_t defined = g() % 3;
        for (uint64_t d = 0; d < defined; ++d) {
            const uint64_t a = g() % q, b = g() % q;
            const std::vector<std::vector<std::string>> forms = {
                {tok(a), tok(b), "*"}, {tok(a), "2", tok(b), "*", "+"}, {tok(a), tok(b), "/"}, {tok(a), "^3"}};
            m.defined.push_back(forms[g() % forms.size()]);
        }
    }
    return m;
}

}  // namespace velmora_test

#endif  // VELMORA_TEST_RAM_SUPPORT_H
