// The generic test of RAM-form models: textbook models with known answers,
// agreement with the full Jacobian formed and eliminated directly on random
// models with every feature of the form, agreement of the mixed-graph fast
// path with the general one, the draw order, refused models, unlucky
// points, and exact numbers and programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expression.h"
#include "field.h"
#include "generic.h"
#include "linear.h"
#include "ram.h"
#include "ram_support.h"
#include "test_support.h"
#include "reference_field.h"

namespace {

using velmora::RamPoint;
using velmora::RamResult;
using velmora::RamRoute;
using velmora_test::cov;
using velmora_test::expectThrowExactly;
using velmora_test::fixedCov;
using velmora_test::fixedPath;
using velmora_test::kPrimeLow;
using velmora_test::kPrimeMid;
using velmora_test::mean;
using velmora_test::path;
using velmora_test::RamConstraint;
using velmora_test::RamEntry;
using velmora_test::RamModel;
using velmora_test::tok;

using Supports = std::vector<std::vector<uint64_t>>;

// Pins the route to the general one, so a test can set its answer beside what ramIdentify picks by
// itself. The prime is given outright here, and a null pointer stands where a search for a prime
// would take its primality test.
RamResult general(const RamModel& m, uint64_t seed, int64_t p = kPrimeLow) {
    return velmora::ramIdentify(m, seed, p, nullptr, velmora::RunSettings(), RamRoute::kGeneral);
}

// ---------------------------------------------------------------------------
// Textbook models.

// One factor F (variable `factor`) with indicators 0..k-1: the first loading
// fixed at 1, the others parameters 0..k-2, then the residual variances and
// the factor's variance.
RamModel oneFactor(uint64_t k) {
    // The order of the entries is relied on elsewhere: entry 0 is the fixed loading, entries
    // 1..k-1 the free loadings, and the variances follow. For k = 3 that makes 7 entries and 6
    // parameters, so an entry that a test appends is row 8 in the messages.
    RamModel m;
    m.groups.push_back({k + 1, {}, false});
    uint64_t q = 0;
    // Fixing one loading sets the factor's scale. With this loading free too, multiplying the
    // loadings by t and dividing the factor's variance by t² would leave the covariances
    // unchanged, and even three indicators would not identify the model.
    m.entries.push_back(fixedPath(0, k, 0, "1"));
    for (uint64_t i = 1; i < k; ++i) m.entries.push_back(path(0, k, i, q++));
    // The bound includes k, so the last variance is that of the factor itself; for k = 3 the
    // variances are p2..p5 and p5 belongs to the factor.
    for (uint64_t i = 0; i <= k; ++i) m.entries.push_back(cov(0, i, i, q++));
    for (uint64_t i = 0; i < k; ++i) m.groups[0].observed.push_back(i);
    m.parameterCount = q;
    return m;
}

// Two factors with two indicators each (x0, x1 on F4; x2, x3 on F5), first
// loadings fixed: λ1 = p0, λ3 = p1, residual variances p2..p5, factor
// variances p6, p7 and, when correlated, their covariance p8.
RamModel twoFactors(bool correlated) {
    RamModel m;
    // Variables 4 and 5 exist in the model but are left out of the observed list, so the moments
    // come from four variables: 4·5/2 = 10 in both variants.
    m.groups.push_back({6, {0, 1, 2, 3}, false});
    m.entries = {fixedPath(0, 4, 0, "1"), path(0, 4, 1, 0), fixedPath(0, 5, 2, "1"), path(0, 5, 3, 1),
                 cov(0, 0, 0, 2),         cov(0, 1, 1, 3),  cov(0, 2, 2, 4),         cov(0, 3, 3, 5),
                 cov(0, 4, 4, 6),         cov(0, 5, 5, 7)};
    if (correlated) m.entries.push_back(cov(0, 4, 5, 8));
    m.parameterCount = correlated ? 9 : 8;
    return m;
}

// Two groups, one factor (variable 3) with indicators 0, 1, 2 and a mean
// structure. Shared across groups: loadings p0, p1 (the first fixed at 1)
// and intercepts p2..p4. Per group: residual variances and the factor's
// variance (p5..p8, p9..p12). The factor's mean: p13 in group 1 unless
// fixed at 0 there, and the last parameter in group 2.
RamModel scalarInvariance(bool firstMeanFree) {
    RamModel m;
    // Parameters 0..12 are numbered by formula in the loop; the counter starts just above them and
    // hands out numbers to the free factor means alone.
    uint64_t q = 13;
    for (uint64_t g = 0; g < 2; ++g) {
        m.groups.push_back({4, {0, 1, 2}, true});
        m.entries.push_back(fixedPath(g, 3, 0, "1"));
        m.entries.push_back(path(g, 3, 1, 0));
        m.entries.push_back(path(g, 3, 2, 1));
        // The parameter number does not depend on g, so both groups add to the derivative of the
        // same intercept. The variances on the next line do depend on it: 5 + 4g + i gives 5..8
        // for the first group and 9..12 for the second.
        for (uint64_t i = 0; i < 3; ++i) m.entries.push_back(mean(g, i, 2 + i));
        for (uint64_t i = 0; i < 4; ++i) m.entries.push_back(cov(g, i, i, 5 + 4 * g + i));
        // With both means free the groups take p13 and p14, 15 parameters in all. With the first
        // one fixed there is no entry for it, which leaves it at 0, and p13 goes to the second
        // group, 14 in all.
        if (g == 1 || firstMeanFree) m.entries.push_back(mean(g, 3, q++));
    }
    m.parameterCount = q;
    return m;
}

// A model with its expected answer, worked out by hand. The flags follow the parameter numbers and
// the order of the defined parameters; each direction is the sorted list of 0-based parameters
// that move together, so an empty list of directions means that the whole model is identified.
struct HandCase {
    const char* name;
    RamModel model;
    std::vector<bool> identified;
    std::vector<bool> definedIdentified;
    Supports directions;
    uint64_t moments;
    uint64_t constraintRank;
};

std::vector<HandCase> handCases() {
    std::vector<HandCase> cases;
    const std::vector<bool> none(4, false);
    // The moments are λψ, ψ + θ0 and λ²ψ + θ1: three equations for four unknowns. Along the one
    // free direction a change of λ is made up by ψ and then by both residual variances, so all
    // four parameters are in its support.
    cases.push_back({"one factor, two indicators", oneFactor(2), none, {}, {{0, 1, 2, 3}}, 3, 0});
    // The covariances λ1ψ, λ2ψ and λ1λ2ψ give both loadings and ψ by ratios, and the three
    // variances then give the residuals: six moments for six parameters, with none to spare.
    cases.push_back({"one factor, three indicators", oneFactor(3), std::vector<bool>(6, true), {}, {}, 6, 0});
    // The covariance of the factors is what identifies the loadings: cov(x0, x2) = φ and cov(x1,
    // x2) = λ1φ, so their ratio is λ1, and λ3 follows in the same way.
    cases.push_back(
        {"two correlated factors", twoFactors(true), std::vector<bool>(9, true), {}, {}, 10, 0});
    // Without that covariance the four moments between the blocks are zero whatever the parameters
    // are. Each factor is then the two-indicator case by itself, with one free direction per
    // block, and the rank is 8 - 2 = 6 although there are 10 moments.
    cases.push_back({"two orthogonal factors", twoFactors(false), std::vector<bool>(8, false), {},
                     {{0, 2, 3, 6}, {1, 4, 5, 7}}, 10, 0});
    {
        // M ~ T; Y ~ M + 0.3*T; T ~~ Y (T = 0, M = 1, Y = 2).
        RamModel m;
        m.groups.push_back({3, {0, 1, 2}, false});
        // The order matters below: entry 2, the fixed effect of T on Y, is overwritten to make the
        // free variant.
        m.entries = {path(0, 0, 1, 0), path(0, 1, 2, 1), fixedPath(0, 0, 2, "0.3"), cov(0, 0, 0, 2),
                     cov(0, 1, 1, 3),  cov(0, 2, 2, 4),  cov(0, 0, 2, 5)};
        m.parameterCount = 6;
        cases.push_back({"a fixed direct effect", m, std::vector<bool>(6, true), {}, {}, 6, 0});
        // The same with the direct effect free: the mixed-graph case.
        m.entries[2] = path(0, 0, 2, 6);
        // The freed effect takes the next unused number, so the earlier numbers keep their
        // meaning. Seven parameters now face six moments, and the effect of T on Y trades off
        // against their covariance and the residual variance of Y, which is the support {4, 5, 6}.
        m.parameterCount = 7;
        cases.push_back({"a free direct effect", m, {true, true, true, true, false, false, false}, {},
                         {{4, 5, 6}}, 6, 0});
    }
    {
        // Tau-equivalence: x0 = F, x1 = a F, x2 = a F (a = p0).
        RamModel m = oneFactor(3);
        // Entry 2 is the loading of x2, which had p1; it now shares p0 with the loading of x1.
        m.entries[2] = path(0, 3, 2, 0);
        m.parameterCount = 5;
        // Sharing leaves p1 unused, so the variances, entries 3..6, move down from p2..p5 to
        // p1..p4. Without the shift the numbers would have a gap and the last one would lie
        // outside the count of 5.
        for (uint64_t r = 3; r < m.entries.size(); ++r) m.entries[r].param -= 1;
        cases.push_back({"tau-equivalence by a shared loading", m, std::vector<bool>(5, true), {}, {}, 6, 0});
    }
    {
        // M ~ a*X; Y ~ b*M + c*X; M ~~ Y (X = 0, M = 1, Y = 2): a and the
        // total effect a*b + c are identified, b, c and a*b are not.
        RamModel m;
        m.groups.push_back({3, {0, 1, 2}, false});
        // Along the free direction a rise of b by δ is met by a fall of c by aδ, so a·b + c stands
        // still while a·b moves by aδ. The residual variance of Y and the covariance of the
        // residuals make up the rest, hence the support {1, 2, 5, 6}.
        m.entries = {path(0, 0, 1, 0), path(0, 1, 2, 1), path(0, 0, 2, 2), cov(0, 0, 0, 3),
                     cov(0, 1, 1, 4),  cov(0, 2, 2, 5),  cov(0, 1, 2, 6)};
        m.parameterCount = 7;
        // The programs are a·b, a·b + c and a², in the order of the flags {false, true, true}. The
        // square is identified because a itself is.
        m.defined = {{tok(0), tok(1), "*"}, {tok(0), tok(1), "*", tok(2), "+"}, {tok(0), "^2"}};
        cases.push_back({"mediation with defined effects", m, {true, false, false, true, true, false, false},
                         {false, true, true}, {{1, 2, 5, 6}}, 6, 0});
    }
    // Each group gives 6 covariances and 3 means, 18 moments together. Raising both factor means
    // by δ and lowering the intercepts by δ, λ1δ and λ2δ changes no observed mean, which is the
    // one free direction.
    cases.push_back({"scalar invariance, both factor means free", scalarInvariance(true),
                     {true, true, false, false, false, true, true, true, true, true, true, true, true, false, false},
                     {},
                     {{2, 3, 4, 13, 14}},
                     18,
                     0});
    // Fixing one factor mean rules that shift out: the first group's means now give the intercepts
    // directly, and the second group's factor mean follows from them.
    cases.push_back({"scalar invariance, the first factor mean fixed", scalarInvariance(false),
                     std::vector<bool>(14, true), {}, {}, 18, 0});
    {
        // One factor, two indicators, equal residual variances as a
        // constraint row, and once more as an explicit definition ψ2 = λ².
        RamModel m = oneFactor(2);
        // The model alone has rank 3 for 4 parameters. The constraint's gradient is a fourth
        // independent row, so the parameters become identified while the moment count stays at 3.
        m.constraints = {{{tok(1), tok(2), "-"}, true, std::nullopt}};
        cases.push_back({"equal residual variances", m, std::vector<bool>(4, true), {}, {}, 3, 1});
        // The same list is replaced, not extended, so this case also has a single constraint. Here
        // the program is nonlinear, is marked so, and names its target by the 0-based number 2,
        // which the program writes as p3.
        m.constraints = {{{tok(2), tok(0), "^2", "-"}, false, 2}};
        cases.push_back({"a residual variance defined", m, std::vector<bool>(4, true), {}, {}, 3, 1});
    }
    return cases;
}

TEST(RamHand, TextbookModelsGetTheirKnownAnswers) {
    for (const HandCase& c : handCases()) {
        // The answers are properties of the model and not of the point at which it is examined, so
        // two different seeds have to give the same ones.
        for (uint64_t seed : {1ULL, 2ULL}) {
            // Here the route is left to ramIdentify, so the one case that is a plain mixed graph
            // passes through the fast path and the same expectations cover both routes.
            const RamResult auto_ = velmora::ramIdentify(c.model, seed, kPrimeLow, nullptr);
            const RamResult forced = general(c.model, seed);
            for (const RamResult* r : {&auto_, &forced}) {
                EXPECT_EQ(r->identified, c.identified) << c.name;
                EXPECT_EQ(r->definedIdentified, c.definedIdentified) << c.name;
                EXPECT_EQ(r->directions, c.directions) << c.name;
                EXPECT_EQ(r->moments, c.moments) << c.name;
                EXPECT_EQ(r->constraintRank, c.constraintRank) << c.name;
                EXPECT_EQ(r->freeDirections, c.directions.size()) << c.name;
                // Rank plus nullity: a parameter direction is either seen by the moments and
                // constraints or free. Together with the check above it ties the rank to the
                // number of expected directions.
                EXPECT_EQ(r->rank + r->freeDirections, r->parameterCount) << c.name;
                EXPECT_EQ(r->modelIdentified, c.directions.empty()) << c.name;
                EXPECT_EQ(r->parameterCount, c.identified.size()) << c.name;
            }
        }
    }
    // Only the free direct effect is a plain mixed graph.
    for (const HandCase& c : handCases()) {
        // The other cases each have something that the fast path does not take, such as a latent
        // variable or a fixed value. The mediation model is kept off it by its defined parameters
        // alone.
        EXPECT_EQ(velmora::ramIdentify(c.model, 1, kPrimeLow, nullptr).mixedGraphPath,
                  std::string(c.name) == "a free direct effect")
            << c.name;
    }
}

// The bound on a wrong answer is each path's own: for the fast path
// (n + (q + 1)(r + 1)(n + 2)) / (p - 1) with r the rank of its matrix of
// missing pairs (directed edges less free directions), for the general path
// (q + d + 1)(r + 1)(3Nδ + 2 + δ') / (p - 1).
TEST(RamRun, TheBoundIsThatOfThePathsOwnDerivation) {
    const long double p1 = static_cast<long double>(kPrimeLow) - 1.0L;
    // The mediation model with a confounded treatment and outcome: 3 edges,
    // 1 pair, 3 variances, one free direction.
    velmora::MixedGraph graph;
    graph.n = 3;
    graph.directed = {{0, 1}, {1, 2}, {0, 2}};
    graph.bidirected = {{0, 2}};
    const RamModel plain = velmora_test::ramOfGraph(graph);
    const RamResult fast = velmora::ramIdentify(plain, 1, kPrimeLow, nullptr);
    ASSERT_TRUE(fast.mixedGraphPath);
    ASSERT_EQ(fast.freeDirections, 1u);
    EXPECT_DOUBLE_EQ(fast.errorBound, static_cast<double>((3.0L + 8.0L * 3.0L * 5.0L) / p1));
    EXPECT_DOUBLE_EQ(velmora::genericIdentify(graph, 1, kPrimeLow, nullptr).errorBound, fast.errorBound);
    // The general path of the same model, rank 6, N = 3 variables.
    EXPECT_DOUBLE_EQ(general(plain, 1).errorBound, static_cast<double>(8.0L * 7.0L * 11.0L / p1));
    // A definition p2 = p1 * p3 (degree 2) and a defined parameter p1 / p3:
    // δ = 2; the gradients of p2 - p1 p3, of degrees (2, 0) in θ, and those
    // of p1 / p3, of degrees (1, 1), have degree at most 2 in θ, so
    // δ' = 2δ = 4.
    RamModel defined = plain;
    defined.constraints.push_back({{"p2", "p1", "p3", "*", "-"}, false, 1});
    defined.defined.push_back({"p1", "p3", "/"});
    const RamResult r = velmora::ramIdentify(defined, 1, kPrimeLow, nullptr);
    EXPECT_DOUBLE_EQ(r.errorBound, static_cast<double>((7.0L + 1.0L + 1.0L) * (r.rank + 1.0L) *
                                                       (3.0L * 3.0L * 2.0L + 2.0L + 4.0L) / p1));
}

// ---------------------------------------------------------------------------
// The full Jacobian, formed and eliminated directly.

using velmora_test::Field;
using velmora_test::inverse;
using velmora_test::Matrix;
using velmora_test::times;
using velmora_test::transpose;
using velmora_test::zeros;

// Reduced row echelon form by plain Gauss-Jordan elimination, pivots
// leftmost; the zero rows dropped.
Matrix rref(const Field& f, Matrix m, std::size_t cols) {
    // Rows 0..rank-1 are finished pivot rows. The number of columns is passed in because the
    // matrix may have no rows at all, as it does for a model without constraints or without a free
    // direction.
    std::size_t rank = 0;
    for (std::size_t c = 0; c < cols && rank < m.size(); ++c) {
        std::size_t piv = rank;
        while (piv < m.size() && m[piv][c] == 0) ++piv;
        // No pivot in this column: go on to the next one with the same rank, so that the row stays
        // open for a later column.
        if (piv == m.size()) continue;
        std::swap(m[piv], m[rank]);
        const int64_t inv = f.inv(m[rank][c]);
        for (int64_t& x : m[rank]) x = f.mul(x, inv);
        // Rows above the pivot are cleared as well as those below. That makes the result depend on
        // the row space alone, which lets null space bases found by different means be compared.
        for (std::size_t r = 0; r < m.size(); ++r) {
            if (r == rank || m[r][c] == 0) continue;
            // Copied before the row changes: the inner loop sets m[r][c] itself to zero, and the
            // columns after it still need the old value.
            const int64_t factor = m[r][c];
            for (std::size_t k = 0; k < cols; ++k) m[r][k] = f.sub(m[r][k], f.mul(factor, m[rank][k]));
        }
        ++rank;
    }
    m.resize(rank);
    return m;
}

// The value and gradient of a postfix program in forward mode, one dual
// number (value, gradient) per stack entry.
struct Dual {
    // Both parts are residues modulo the prime; d has one partial derivative for each parameter of
    // the model, including those that the program never mentions.
    int64_t v;
    std::vector<int64_t> d;
};

Dual evaluate(const Field& f, const std::vector<std::string>& program, const std::vector<int64_t>& theta) {
    const std::size_t q = theta.size();
    std::vector<Dual> stack;
    for (const std::string& t : program) {
        // The comparison is with the whole token, so a number such as "-2.5e-3" is not taken for
        // the minus operator and reaches the last branch.
        if (t == "+" || t == "-" || t == "*" || t == "/") {
            // The top of the stack is the right operand: "p2 p1 -" is p2 - p1. It is copied before
            // the pop, while the left operand is changed in place and becomes the result.
            Dual b = stack.back();
            stack.pop_back();
            Dual& a = stack.back();
            // The result is built apart from the operands, because the product and quotient rules
            // read the old values and gradients of both for every k.
            Dual r{0, std::vector<int64_t>(q, 0)};
            for (std::size_t k = 0; k < q; ++k) {
                if (t == "+") r.d[k] = f.add(a.d[k], b.d[k]);
                if (t == "-") r.d[k] = f.sub(a.d[k], b.d[k]);
                if (t == "*") r.d[k] = f.add(f.mul(a.d[k], b.v), f.mul(a.v, b.d[k]));
                if (t == "/") r.d[k] = f.mul(f.sub(f.mul(a.d[k], b.v), f.mul(a.v, b.d[k])), f.inv(f.mul(b.v, b.v)));
            }
            if (t == "+") r.v = f.add(a.v, b.v);
            if (t == "-") r.v = f.sub(a.v, b.v);
            if (t == "*") r.v = f.mul(a.v, b.v);
            if (t == "/") r.v = f.mul(a.v, f.inv(b.v));
            a = r;
        } else if (t == "neg") {
            Dual& a = stack.back();
            a.v = f.sub(0, a.v);
            for (int64_t& x : a.d) x = f.sub(0, x);
        } else if (t[0] == '^') {
            // The exponent may be negative: "^-2" gives k = -2, for which the power is built from
            // the inverse of the base by two multiplications.
            const int64_t k = std::stoll(t.substr(1));
            Dual& a = stack.back();
            const int64_t base = k < 0 ? f.inv(a.v) : a.v;
            int64_t value = 1;
            for (int64_t i = 0; i < (k < 0 ? -k : k); ++i) value = f.mul(value, base);
            // d(x^k) = k x^k / x dx
            const int64_t slope = f.mul(f.mul(static_cast<int64_t>((k % f.p + f.p) % f.p), value), f.inv(a.v));
            // At x = 3, "^3" has the value 27 and the slope 3·27/3 = 27, which is 3x². For "^0"
            // the slope is 0 while the value is 1. A negative k enters the slope as k + p. The
            // slope divides by x, so the base has to be nonzero.
            for (int64_t& x : a.d) x = f.mul(x, slope);
            a.v = value;
        } else if (t[0] == 'p') {
            // Tokens count from 1 and theta from 0: "p3" reads theta[2], and its gradient is the
            // unit vector with a 1 at index 2.
            Dual a{theta[std::stoull(t.substr(1)) - 1], std::vector<int64_t>(q, 0)};
            a.d[std::stoull(t.substr(1)) - 1] = 1;
            stack.push_back(a);
        } else {
            // A constant has a zero gradient. The parsed decimal is used without a check, so the
            // programs given here must be well formed already.
            stack.push_back({static_cast<int64_t>(velmora::decimalResidue(*velmora::parseDecimal(t),
                                                                          static_cast<uint64_t>(f.p))),
                             std::vector<int64_t>(q, 0)});
        }
    }
    return stack.back();
}

// The fields mirror those of RamResult, so the test can compare them one by one, directions
// included, without any conversion.
struct Reference {
    std::size_t rank = 0;
    std::size_t constraintRank = 0;
    std::vector<bool> identified;
    std::vector<bool> definedIdentified;
    Supports directions;
};

// The stacked Jacobian [∂(vech Σ_g, μ_g)/∂θ; constraint gradients] at the
// point, by matrix calculus on dense matrices: dB = B dA B,
// dΣ = F (dB S Bᵀ + B dS Bᵀ + B S dBᵀ) Fᵀ, dμ = F (dB m + B dm); the mean
// of a variable of both levels of a two-level group is one row, the sum of
// its two blocks' rows. Nothing is compressed; the verdicts come from ranks
// with a unit vector or a gradient appended, the directions from the
// reduced echelon form of a null space basis.
std::optional<Reference> directJacobian(const RamModel& model, const RamPoint& point, int64_t p) {
    const Field f{p};
    const std::size_t q = model.parameterCount;
    std::vector<int64_t> theta(point.theta.begin(), point.theta.end());
    Matrix jac;
    // The row of each mean of each group, and for a between block the
    // position in its within block of a variable of both levels.
    std::vector<std::vector<std::size_t>> meanRow(model.groups.size());
    std::vector<std::map<std::size_t, std::size_t>> sharedWith(model.groups.size());
    std::vector<std::size_t> withinOf(model.groups.size(), 0);
    for (const velmora::RamLevels& pair : model.levels) {
        withinOf[pair.between] = pair.within;
        for (const auto& [w, b] : pair.shared) sharedWith[pair.between][b] = w;
    }
    std::size_t dataIndex = 0;
    std::vector<std::vector<int64_t>> values(model.entries.size());
    std::vector<int64_t> entryValue(model.entries.size());
    for (std::size_t r = 0; r < model.entries.size(); ++r) {
        const RamEntry& e = model.entries[r];
        if (e.kind == velmora::RamKind::kFree) entryValue[r] = theta[e.param];
        if (e.kind == velmora::RamKind::kFixed) {
            entryValue[r] = static_cast<int64_t>(velmora::decimalResidue(*velmora::parseDecimal(e.value),
                                                                          static_cast<uint64_t>(p)));
        }
        if (e.kind == velmora::RamKind::kData) entryValue[r] = static_cast<int64_t>(point.data[dataIndex++]);
    }
    for (std::size_t g = 0; g < model.groups.size(); ++g) {
        const std::size_t n = model.groups[g].n;
        const std::vector<uint64_t>& obs = model.groups[g].observed;
        Matrix a = zeros(n, n), s = zeros(n, n), m = zeros(n, 1);  // a = I - A
        for (std::size_t i = 0; i < n; ++i) a[i][i] = 1;
        for (std::size_t r = 0; r < model.entries.size(); ++r) {
            const RamEntry& e = model.entries[r];
            if (e.group != g) continue;
            if (e.matrix == velmora::RamMatrix::kA) a[e.row][e.col] = f.sub(0, entryValue[r]);
            if (e.matrix == velmora::RamMatrix::kS) s[e.row][e.col] = s[e.col][e.row] = entryValue[r];
            if (e.matrix == velmora::RamMatrix::kM) m[e.row][0] = entryValue[r];
        }
        const std::optional<Matrix> inv = inverse(f, a);
        if (!inv) return std::nullopt;
        const Matrix& b = *inv;
        const Matrix bt = transpose(b);
        std::vector<Matrix> dSigma(q, zeros(n, n)), dMu(q, zeros(n, 1));
        for (std::size_t r = 0; r < model.entries.size(); ++r) {
            const RamEntry& e = model.entries[r];
            if (e.group != g || e.kind != velmora::RamKind::kFree) continue;
            Matrix unit = zeros(n, n);
            Matrix ds, dm;
            if (e.matrix == velmora::RamMatrix::kA) {
                unit[e.row][e.col] = 1;
                const Matrix db = times(f, times(f, b, unit), b);
                const Matrix left = times(f, times(f, db, s), bt);
                const Matrix right = times(f, times(f, b, s), transpose(db));
                ds = zeros(n, n);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = 0; j < n; ++j) ds[i][j] = f.add(left[i][j], right[i][j]);
                dm = times(f, db, m);
            } else if (e.matrix == velmora::RamMatrix::kS) {
                unit[e.row][e.col] = unit[e.col][e.row] = 1;
                ds = times(f, times(f, b, unit), bt);
                dm = zeros(n, 1);
            } else {
                ds = zeros(n, n);
                Matrix dmVector = zeros(n, 1);
                dmVector[e.row][0] = 1;
                dm = times(f, b, dmVector);
            }
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) dSigma[e.param][i][j] = f.add(dSigma[e.param][i][j], ds[i][j]);
                dMu[e.param][i][0] = f.add(dMu[e.param][i][0], dm[i][0]);
            }
        }
        for (std::size_t x = 0; x < obs.size(); ++x) {
            for (std::size_t y = x; y < obs.size(); ++y) {
                std::vector<int64_t> row(q);
                for (std::size_t k = 0; k < q; ++k) row[k] = dSigma[k][obs[x]][obs[y]];
                jac.push_back(row);
            }
        }
        if (model.groups[g].means) {
            for (std::size_t i = 0; i < obs.size(); ++i) {
                std::vector<int64_t> row(q);
                for (std::size_t k = 0; k < q; ++k) row[k] = dMu[k][obs[i]][0];
                const auto shared = sharedWith[g].find(i);
                if (shared != sharedWith[g].end()) {
                    std::vector<int64_t>& sum = jac[meanRow[withinOf[g]][shared->second]];
                    for (std::size_t k = 0; k < q; ++k) sum[k] = f.add(sum[k], row[k]);
                    continue;
                }
                meanRow[g].push_back(jac.size());
                jac.push_back(row);
            }
        }
    }
    Matrix constraints;
    for (const RamConstraint& c : model.constraints) {
        const Dual d = evaluate(f, c.program, theta);
        EXPECT_EQ(d.v, 0) << "the point is off the constraint set";
        constraints.push_back(d.d);
        jac.push_back(d.d);
    }
    Reference ref;
    ref.constraintRank = rref(f, constraints, q).size();
    const Matrix reduced = rref(f, jac, q);
    ref.rank = reduced.size();
    auto inRowSpace = [&](const std::vector<int64_t>& v) {
        Matrix extended = reduced;
        extended.push_back(v);
        return rref(f, extended, q).size() == ref.rank;
    };
    for (std::size_t k = 0; k < q; ++k) {
        std::vector<int64_t> unit(q, 0);
        unit[k] = 1;
        ref.identified.push_back(inRowSpace(unit));
    }
    for (const auto& program : model.defined) ref.definedIdentified.push_back(inRowSpace(evaluate(f, program, theta).d));
    // A null space basis from the free columns of the reduced form, then
    // that basis in reduced form.
    std::vector<bool> pivot(q, false);
    std::vector<std::size_t> pivotOf;
    for (const auto& row : reduced) {
        std::size_t c = 0;
        while (row[c] == 0) ++c;
        pivot[c] = true;
        pivotOf.push_back(c);
    }
    Matrix basis;
    for (std::size_t free = 0; free < q; ++free) {
        if (pivot[free]) continue;
        std::vector<int64_t> v(q, 0);
        v[free] = 1;
        for (std::size_t r = 0; r < reduced.size(); ++r) v[pivotOf[r]] = f.sub(0, reduced[r][free]);
        basis.push_back(v);
    }
    for (const auto& v : rref(f, basis, q)) {
        std::vector<uint64_t> support;
        for (std::size_t k = 0; k < q; ++k) {
            if (v[k] != 0) support.push_back(k);
        }
        ref.directions.push_back(support);
    }
    return ref;
}

TEST(RamJacobian, AgreesWithTheFullJacobianOnRandomModels) {
    std::mt19937_64 gen(77);
    int withDirections = 0, withConstraints = 0, withMeans = 0, withDefined = 0, singular = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const RamModel model = velmora_test::randomRamModel(gen);
        // The generator must give valid models only. A refusal here would otherwise look like a
        // failure of the comparison below.
        ASSERT_NO_THROW(velmora::checkRamModel(model)) << "trial " << trial;
        const uint64_t seed = 500 + static_cast<uint64_t>(trial);
        // One tool serves both calls, so the decision goes on with the stream where the point's
        // draws ended. The same order is needed for the match with ramIdentify further down.
        velmora::RandomTool tool(seed, kPrimeMid, nullptr);
        RamPoint point;
        RamResult r;
        try {
            point = velmora::drawRamPoint(model, tool);
            r = velmora::decideRamAt(model, point, tool);
        } catch (const std::runtime_error& e) {
            ++singular;  // a feedback loop of fixed values that multiply out to 1, or a zero divisor
            continue;
        }
        const std::optional<Reference> ref = directJacobian(model, point, kPrimeMid);
        // The computation under test got through this point without an exception, so the direct
        // inversion of I - A has to succeed as well.
        ASSERT_TRUE(ref) << "trial " << trial;
        // Ranks and supports are compared exactly, since both sides work at the same point modulo
        // the same prime and no rounding is involved.
        ASSERT_EQ(r.rank, ref->rank) << "trial " << trial;
        ASSERT_EQ(r.constraintRank, ref->constraintRank) << "trial " << trial;
        ASSERT_EQ(r.identified, ref->identified) << "trial " << trial;
        ASSERT_EQ(r.definedIdentified, ref->definedIdentified) << "trial " << trial;
        ASSERT_EQ(r.directions, ref->directions) << "trial " << trial;
        // ramIdentify is this sequence.
        const RamResult whole = velmora::ramIdentify(model, seed, kPrimeMid, nullptr, velmora::RunSettings(),
                                                     RamRoute::kGeneral);
        ASSERT_EQ(whole.identified, r.identified) << "trial " << trial;
        // Counts the models with a free direction whose rank is not zero, the ones where finding
        // the directions takes real elimination.
        withDirections += r.freeDirections > 0 && r.rank > 0;
        withConstraints += !model.constraints.empty();
        withDefined += !model.defined.empty();
        for (const auto& g : model.groups) withMeans += g.means;
    }
    // The draws cover every feature.
    EXPECT_GT(withDirections, 50);
    EXPECT_GT(withConstraints, 50);
    EXPECT_GT(withDefined, 50);
    EXPECT_GT(withMeans, 50);
    EXPECT_LT(singular, 40);
}

// ---------------------------------------------------------------------------
// Two levels.

// Random models of two blocks, both with means, whose observed variables
// share a random set of means: the within and between blocks of one group.
TEST(RamLevels, SharedMeansAgreeWithTheFullJacobianOnRandomModels) {
    std::mt19937_64 gen(91);
    int tried = 0, changed = 0;
    for (int trial = 0; tried < 150 && trial < 2000; ++trial) {
        RamModel model = velmora_test::randomRamModel(gen);
        if (model.groups.size() != 2) continue;
        for (auto& g : model.groups) g.means = true;
        velmora::RamLevels pair{0, 1, {}};
        const std::size_t pw = model.groups[0].observed.size(), pb = model.groups[1].observed.size();
        std::vector<std::size_t> w(pw), b(pb);
        std::iota(w.begin(), w.end(), 0);
        std::iota(b.begin(), b.end(), 0);
        std::shuffle(w.begin(), w.end(), gen);
        std::shuffle(b.begin(), b.end(), gen);
        const std::size_t shared = 1 + gen() % std::min(pw, pb);
        for (std::size_t i = 0; i < shared; ++i) pair.shared.emplace_back(w[i], b[i]);
        // Both blocks' intercepts of a shared variable free, now and then.
        if (gen() % 2 == 0 && model.parameterCount > 0) {
            model.entries.erase(std::remove_if(model.entries.begin(), model.entries.end(), [&](const RamEntry& e) {
                                    return e.matrix == velmora::RamMatrix::kM &&
                                           ((e.group == 0 && e.row == model.groups[0].observed[w[0]]) ||
                                            (e.group == 1 && e.row == model.groups[1].observed[b[0]]));
                                }),
                                model.entries.end());
            model.entries.push_back(mean(0, model.groups[0].observed[w[0]], model.parameterCount++));
            model.entries.push_back(mean(1, model.groups[1].observed[b[0]], model.parameterCount++));
        }
        RamModel separate = model;
        model.levels.push_back(pair);
        ASSERT_NO_THROW(velmora::checkRamModel(model)) << "trial " << trial;
        EXPECT_EQ(velmora::momentCount(model), velmora::momentCount(separate) - shared);
        const uint64_t seed = 900 + static_cast<uint64_t>(trial);
        RamPoint point;
        RamResult r, apart;
        try {
            velmora::RandomTool tool(seed, kPrimeMid, nullptr);
            point = velmora::drawRamPoint(model, tool);
            r = velmora::decideRamAt(model, point, tool);
            velmora::RandomTool again(seed, kPrimeMid, nullptr);
            apart = velmora::decideRamAt(separate, velmora::drawRamPoint(separate, again), again);
        } catch (const std::runtime_error&) {
            continue;
        }
        ++tried;
        const std::optional<Reference> ref = directJacobian(model, point, kPrimeMid);
        ASSERT_TRUE(ref) << "trial " << trial;
        ASSERT_EQ(r.rank, ref->rank) << "trial " << trial;
        ASSERT_EQ(r.identified, ref->identified) << "trial " << trial;
        ASSERT_EQ(r.directions, ref->directions) << "trial " << trial;
        changed += r.rank != apart.rank;
    }
    EXPECT_EQ(tried, 150);
    // Shared means lose rank often enough to tell the two readings apart.
    EXPECT_GT(changed, 10);
}

TEST(RamLevels, AWithinAndABetweenInterceptOfOneVariableAreOneMoment) {
    // Within: y (0) on x (1), both observed, x's mean free; between: y (0)
    // on w (1). y's intercepts are free at both levels: only their sum is
    // identified. Parameters: 0 y~x, 1 var y, 2 var x, 3 mean x, 4 mean y
    // (within), 5 y~w, 6 var y, 7 var w, 8 mean w, 9 mean y (between).
    RamModel m;
    m.groups = {{2, {0, 1}, true}, {2, {0, 1}, true}};
    m.entries = {path(0, 1, 0, 0), cov(0, 0, 0, 1), cov(0, 1, 1, 2), mean(0, 1, 3), mean(0, 0, 4),
                 path(1, 1, 0, 5), cov(1, 0, 0, 6), cov(1, 1, 1, 7), mean(1, 1, 8), mean(1, 0, 9)};
    m.parameterCount = 10;
    m.levels = {{0, 1, {{0, 0}}}};
    const RamResult r = general(m, 3);
    EXPECT_EQ(r.moments, 3u + 3u + 3u);
    EXPECT_EQ(r.freeDirections, 1u);
    EXPECT_EQ(r.directions, (Supports{{4, 9}}));
    // Per combination: within 2 + 2 draws, between 2 + 1 (y takes the
    // within block's).
    velmora::RandomTool tool(3, kPrimeMid, nullptr);
    const RamPoint point = velmora::drawRamPoint(m, tool);
    const uint64_t before = tool.getDrawCount();
    velmora::decideRamAt(m, point, tool);
    EXPECT_EQ(tool.getDrawCount() - before, velmora::ramCompressedRows(m) * 7u);

    const std::vector<std::pair<std::function<void(RamModel&)>, std::string>> refusals = {
        {[](RamModel& x) { x.levels[0].between = 2; }, "levels 1 names block 3, but the model has 2 groups"},
        {[](RamModel& x) { std::swap(x.levels[0].within, x.levels[0].between); },
         "levels 1 should name its within block (2) before its between block (1)"},
        {[](RamModel& x) { x.levels.push_back(x.levels[0]); }, "levels 2 names block 1, which another pair of levels names"},
        {[](RamModel& x) { x.groups[1].means = false; }, "levels 1 shares means, but block 2 has none"},
        {[](RamModel& x) { x.levels[0].shared = {{0, 2}}; },
         "levels 1 shares the observed variable 3 outside the observed variables of block 2"},
        {[](RamModel& x) { x.levels[0].shared = {{0, 0}, {0, 1}}; },
         "levels 1 shares the observed variable 1 of block 1 twice"},
    };
    for (const auto& c : refusals) {
        RamModel x = m;
        c.first(x);
        expectThrowExactly<std::invalid_argument>([&] { velmora::ramIdentify(x, 1, kPrimeLow, nullptr); }, c.second);
    }
}

// ---------------------------------------------------------------------------
// The mixed-graph fast path.

TEST(RamMixedGraph, TheFastPathGivesTheGeneralAnswersAndTodaysDraws) {
    std::mt19937_64 gen(31);
    int withDirections = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const velmora::MixedGraph graph = velmora_test::randomMixedGraph(gen);
        RamModel model = velmora_test::ramOfGraph(graph);
        const uint64_t seed = 40 + static_cast<uint64_t>(trial);
        // Entries listed in another order, parameters numbered as
        // genericIdentify lists them.
        std::shuffle(model.entries.begin(), model.entries.end(), gen);
        // The shuffle moves the entries but leaves their parameter numbers alone, so index k still
        // names the same parameter in both results.
        const RamResult fast = velmora::ramIdentify(model, seed, kPrimeLow, nullptr);
        const velmora::GenericResult today = velmora::genericIdentify(graph, seed, kPrimeLow, nullptr);
        ASSERT_TRUE(fast.mixedGraphPath);
        for (std::size_t k = 0; k < today.parameters.size(); ++k) {
            ASSERT_EQ(fast.identified[k], today.parameters[k].identified) << "trial " << trial;
        }
        ASSERT_EQ(fast.rank, today.rank);
        // The same model by the other route: fast and general answers must agree in full,
        // directions and moments included, which genericIdentify is not asked for here.
        const RamResult slow = general(model, seed);
        ASSERT_FALSE(slow.mixedGraphPath);
        ASSERT_EQ(fast.identified, slow.identified) << "trial " << trial;
        ASSERT_EQ(fast.rank, slow.rank) << "trial " << trial;
        ASSERT_EQ(fast.directions, slow.directions) << "trial " << trial;
        ASSERT_EQ(fast.moments, slow.moments);
        withDirections += fast.freeDirections > 0;
    }
    EXPECT_GT(withDirections, 50);
}

TEST(RamMixedGraph, OnlyPlainMixedGraphsTakeTheFastPath) {
    const velmora::MixedGraph graph{3, {{0, 1}, {1, 2}}, {{0, 2}}};
    const RamModel plain = velmora_test::ramOfGraph(graph);
    std::vector<uint64_t> order;
    // The graph has 2 directed edges, 1 bidirected edge and 3 variances, so six entries. They are
    // listed in the standard order already, which is why the order that comes back is 0..5.
    ASSERT_TRUE(velmora::plainMixedGraph(plain, &order));
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
    // Applies one change to a fresh copy of the plain model, so each line below tests a single
    // reason for leaving the fast path.
    auto variant = [&](auto change) {
        RamModel m = plain;
        change(m);
        return velmora::plainMixedGraph(m, &order).has_value();
    };
    EXPECT_FALSE(variant([](RamModel& m) { m.groups[0].means = true; }));
    EXPECT_FALSE(variant([](RamModel& m) { m.groups[0].observed.pop_back(); }));
    EXPECT_FALSE(variant([](RamModel& m) { m.entries[0] = fixedPath(0, 0, 1, "1"); }));
    EXPECT_FALSE(variant([](RamModel& m) { m.entries[1].param = 0; }));  // a shared parameter
    // The last entry is the variance of node 2 with parameter 5. Lowering the count along with it
    // keeps the numbering free of gaps, so the missing variance is the only thing that differs.
    EXPECT_FALSE(variant([](RamModel& m) { m.entries.pop_back(), m.parameterCount = 5; }));  // a variance missing
    EXPECT_FALSE(variant([](RamModel& m) { m.constraints.push_back({{tok(0), tok(1), "-"}, true, std::nullopt}); }));
    EXPECT_FALSE(variant([](RamModel& m) { m.defined.push_back({tok(0)}); }));
    EXPECT_FALSE(variant([](RamModel& m) { m.groups.push_back(m.groups[0]); }));
    // Observed in another order is still the same graph.
    EXPECT_TRUE(variant([](RamModel& m) { m.groups[0].observed = {2, 0, 1}; }));
}

// ---------------------------------------------------------------------------
// Draws, reproducibility, failures.

TEST(RamRun, DrawsBaseParametersThenDataThenProjections) {
    // Group 1: x0, x1 on F (variable 2), observed in the order x1, x0, with
    // means; group 2: two observed variables with a covariance of the data.
    RamModel m;
    m.groups = {{3, {1, 0}, true}, {2, {0, 1}, false}};
    m.entries = {fixedPath(0, 2, 0, "1"), path(0, 2, 1, 0), cov(0, 0, 0, 1), cov(0, 1, 1, 2), cov(0, 2, 2, 3),
                 mean(0, 0, 4),           mean(0, 1, 5),    cov(1, 0, 0, 6), velmora_test::dataCov(1, 0, 1),
                 cov(1, 1, 1, 7)};
    m.parameterCount = 8;
    // p3 is pinned by the linear constraint (its last parameter), p7 defined.
    m.constraints = {{{tok(1), tok(3), "-"}, true, std::nullopt}, {{tok(7), tok(6), tok(0), "*", "-"}, false, 7}};
    velmora::RandomTool tool(9, kPrimeMid, nullptr);
    const RamPoint point = velmora::drawRamPoint(m, tool);
    // Seven draws make up the point: six for the base parameters and one for the covariance of the
    // data. The two parameters that the constraints determine take none.
    const std::vector<int64_t> stream = velmora_test::replayDraws(9, kPrimeMid, 7);
    // p3 and p7 are skipped, so the fourth draw goes to p4; assigning the stream by plain
    // parameter number would go wrong from there on.
    const std::vector<uint64_t> base = {0, 1, 2, 4, 5, 6};
    for (std::size_t i = 0; i < base.size(); ++i) EXPECT_EQ(point.theta[base[i]], static_cast<uint64_t>(stream[i]));
    EXPECT_EQ(point.theta[3], point.theta[1]);
    const velmora::FastModulus mod(kPrimeMid);
    // The second constraint reads p7 - p6·p0 = 0 in 0-based numbers, so the target is the product
    // of two values that must be drawn before it.
    EXPECT_EQ(point.theta[7], static_cast<uint64_t>(mod.multiply(static_cast<int64_t>(point.theta[6]),
                                                                 static_cast<int64_t>(point.theta[0]))));
    // The data's constant comes from the seventh draw, after the last base parameter, although its
    // entry stands before that of p7.
    EXPECT_EQ(point.data, std::vector<uint64_t>{static_cast<uint64_t>(stream[6])});
    // Projections: per row, group 1's two values and two more for its means,
    // then group 2's two.
    const uint64_t before = tool.getDrawCount();
    const RamResult r = velmora::decideRamAt(m, point, tool);
    // The first group has 3 covariances and 2 means, the second 3 covariances.
    EXPECT_EQ(velmora::momentCount(m), 3u + 2u + 3u);
    EXPECT_EQ(velmora::ramCompressedRows(m), 8u + 2u);
    // Six draws for each of the ten rows: 2 + 2 for the first group and 2 for the second, 60 in
    // total.
    EXPECT_EQ(tool.getDrawCount() - before, 10u * 6u);
    // ramIdentify is this sequence, and repeats from its seed and prime.
    const RamResult whole = velmora::ramIdentify(m, 9, kPrimeMid, nullptr);
    EXPECT_EQ(whole.identified, r.identified);
    EXPECT_EQ(whole.seed, 9u);
    EXPECT_EQ(whole.prime, kPrimeMid);
    // Without a prime, one is searched for with the given primality test. Passing the found prime
    // back with the same seed must repeat the result, so a user can reproduce a run from the seed
    // and prime it reports.
    const RamResult searched = velmora::ramIdentify(m, 123, std::nullopt, &velmora_test::millerRabin);
    EXPECT_TRUE(velmora_test::millerRabin(searched.prime));
    EXPECT_EQ(velmora::ramIdentify(m, 123, searched.prime, nullptr).directions, searched.directions);
}

TEST(RamRun, RefusesInvalidModelsNamingWhereTheyFail) {
    // Four variables, seven entries and six parameters: the ranges 1..4 and 1..6 in the messages
    // come from here. The messages count from 1 while the changes below count from 0, so param = 9
    // is reported as parameter 10.
    auto base = [] { return oneFactor(3); };
    const std::vector<std::pair<std::function<void(RamModel&)>, std::string>> cases = {
        {[](RamModel& m) { m.groups.clear(); }, "the model should have at least one group"},
        {[](RamModel& m) { m.groups[0].n = 0; }, "group 1 has no variables (n should be at least 1)"},
        {[](RamModel& m) { m.groups[0].observed.push_back(7); }, "observed of group 1 names variable 8 outside 1..4"},
        {[](RamModel& m) { m.groups[0].observed.push_back(0); }, "observed of group 1 lists variable 1 twice"},
        {[](RamModel& m) { m.entries[1].group = 1; }, "row 2 of entries names group 2, but the model has 1 group"},
        {[](RamModel& m) { m.entries[1].row = 4; }, "row 2 of entries names variable 5 outside 1..4 of group 1"},
        {[](RamModel& m) { m.entries[1].col = m.entries[1].row; }, "row 2 of entries is a path from variable 2 to itself"},
        {[](RamModel& m) { m.entries[1].param = 9; }, "row 2 of entries names parameter 10 outside 1..6"},
        {[](RamModel& m) { m.entries[1].param = UINT64_MAX; }, "row 2 of entries is free but names no parameter"},
        {[](RamModel& m) { m.entries[0].value = "1,5"; },
         "row 1 of entries has the value '1,5', which is not a decimal number such as \"0.3\", \"1\" or \"-2.5e-3\""},
        {[](RamModel& m) { m.entries.push_back(cov(0, 3, 3, 0)); }, "row 8 of entries repeats the matrix entry of row 7"},
        {[](RamModel& m) { m.entries.push_back(cov(0, 1, 0, 0)), m.entries.push_back(cov(0, 0, 1, 1)); },
         "row 9 of entries repeats the matrix entry of row 8"},
        {[](RamModel& m) { m.constraints.push_back({{tok(0), "+"}, true, std::nullopt}); },
         "constraint 1: token 2 ('+') needs 2 values before it"},
        {[](RamModel& m) { m.constraints.push_back({{tok(0), "x"}, true, std::nullopt}); },
         "constraint 1: token 2 ('x') is neither a number, a parameter pK, an operator (+ - * / neg) nor a power ^k"},
        {[](RamModel& m) { m.constraints.push_back({{"p7"}, true, std::nullopt}); },
         "constraint 1: token 1 ('p7') names a parameter outside p1..p6"},
        {[](RamModel& m) { m.constraints.push_back({{tok(0), tok(1)}, true, std::nullopt}); },
         "constraint 1: the program leaves 2 values instead of one"},
        {[](RamModel& m) { m.constraints.push_back({{tok(0), tok(1), "*"}, false, std::nullopt}); },
         "constraint 1 is nonlinear, so it should name the parameter that it defines (its target)"},
        {[](RamModel& m) { m.constraints.push_back({{tok(0), tok(1), "*"}, false, 2}); },
         "constraint 1 does not mention its target p3"},
        {[](RamModel& m) { m.constraints.push_back({{tok(0), tok(1), "*"}, false, 6}); },
         "constraint 1 has the target 7 outside 1..6"},
        {[](RamModel& m) {
             // A parameter defined explicitly is computed from the others, so it may not also take
             // part in the linear system, which fixes its parameters separately.
             m.constraints.push_back({{tok(0), tok(1), "^2", "-"}, false, 0});
             m.constraints.push_back({{tok(0), tok(2), "-"}, true, std::nullopt});
         },
         "p1, which constraint 1 defines, also appears in the linear constraint 2"},
        {[](RamModel& m) {
             // Two programs for one target would give it two values, so the second is refused even
             // though each is valid alone.
             m.constraints.push_back({{tok(0), tok(1), "^2", "-"}, false, 0});
             m.constraints.push_back({{tok(0), tok(2), "^2", "-"}, false, 0});
         },
         "p1 is the target of constraints 1 and 2"},
        {[](RamModel& m) {
             // Definitions are carried out in the order listed, so one that needs p2 must come
             // after the one that defines it. The first constraint here reads p2 too early.
             m.constraints.push_back({{tok(0), tok(1), "^2", "-"}, false, 0});
             m.constraints.push_back({{tok(1), tok(2), "^2", "-"}, false, 1});
         },
         "constraint 1 uses p2 before constraint 2 defines it"},
        {[](RamModel& m) { m.constraints.push_back({{tok(0), "^2", tok(1), "-"}, false, 0}); },
         "constraint 1 is not affine in its target p1, so it does not define it explicitly"},
        {[](RamModel& m) { m.constraints.push_back({{tok(1), tok(0), tok(0), "*", "/"}, false, 0}); },
         "constraint 1 is not affine in its target p1, so it does not define it explicitly"},
        {[](RamModel& m) { m.defined.push_back({}); }, "defined parameter 1: the program is empty"},
        {[](RamModel& m) { m.defined.push_back({tok(0), "^x"}); },
         "defined parameter 1: token 2 ('^x') is not a power ^k with a whole number k"},
    };
    for (const auto& c : cases) {
        RamModel m = base();
        // The change is made to a fresh copy, so each fault stands alone and the expected message
        // cannot come from an earlier case.
        c.first(m);
        expectThrowExactly<std::invalid_argument>([&] { velmora::ramIdentify(m, 1, kPrimeLow, nullptr); }, c.second);
    }
    // Faults that show only with the prime's numbers.
    const std::vector<std::pair<std::vector<RamConstraint>, std::string>> programs = {
        {{{{tok(0), "1", "-"}, true, std::nullopt}, {{tok(0), "2", "-"}, true, std::nullopt}},
         "the linear constraints contradict one another: no parameter values satisfy them all"},
        {{{{tok(0), tok(1), "*"}, true, std::nullopt}},
         "constraint 1 is marked linear, but token 3 multiplies two terms that depend on parameters, so the "
         "program is not affine in the parameters"},
        {{{{tok(0), "1", "1", "-", "/"}, true, std::nullopt}}, "constraint 1: token 5 divides by a constant zero"},
    };
    // These programs are well formed as token lists. Their faults appear when constants are worked
    // out and the affine forms are taken, as with p1 = 1 together with p1 = 2.
    for (const auto& c : programs) {
        RamModel m = base();
        m.constraints = c.first;
        expectThrowExactly<std::invalid_argument>([&] { velmora::ramIdentify(m, 1, kPrimeLow, nullptr); }, c.second);
    }
    // The model is valid, so the refusal can come from the prime alone.
    const RamModel m = base();
    expectThrowExactly<std::invalid_argument>([&] { velmora::ramIdentify(m, 1, velmora_test::kTwo59, nullptr); },
                                              "The prime should be between 2^58 and 2^59");
}

TEST(RamRun, UnluckyPointsAreReportedWithTheirReason) {
    // A feedback loop x0 <-> x1 of fixed paths 2 and 0.5: I - A is singular.
    RamModel loop;
    loop.groups.push_back({2, {0, 1}, false});
    // The determinant of I - A is 1 - 2·0.5 = 0 whatever is drawn, since both paths are fixed. The
    // failure is therefore certain for this seed and any other, though the message speaks of luck.
    loop.entries = {fixedPath(0, 0, 1, "2"), fixedPath(0, 1, 0, "0.5"), cov(0, 0, 0, 0), cov(0, 1, 1, 1)};
    loop.parameterCount = 2;
    expectThrowExactly<std::runtime_error>(
        [&] { velmora::ramIdentify(loop, 1, kPrimeLow, nullptr); },
        "I - A of group 1 is singular at the random point of this run (the paths along a directed cycle multiply "
        "out to 1, an unlucky draw): run again with another seed");
    // A divisor that vanishes at the point.
    RamModel m = oneFactor(3);
    // The divisor p2 - p2 is zero at every point but is built from parameters, so it is not a
    // constant zero that would be refused as an invalid model. It is reported as a division by
    // zero at the point.
    m.defined.push_back({tok(0), tok(1), tok(1), "-", "/"});
    expectThrowExactly<velmora::DivisionByZero>(
        [&] { velmora::ramIdentify(m, 1, kPrimeLow, nullptr); },
        "a constraint or defined parameter divides by zero at the random point of this run (an unlucky draw): run "
        "again with another seed");
}

// ---------------------------------------------------------------------------
// Ordinal variables.

// One factor (variable k) over k ordinal items 0..k-1 with `thresholds`
// thresholds each, in `groups` groups, identified as semTools'
// Wu-Estabrook convention writes it for equal thresholds: loadings free per
// group, the factor's variance fixed at 1 and its mean at 0 in every group;
// the thresholds shared across groups (one parameter each); the
// intercepts of the latent responses fixed at 0 in the first group, free in
// the others when `interceptsFree`; the scale (the scale factors under
// delta, the residual variances under theta) fixed at 1 in the first group
// and free in the others when `scaleFree`.
RamModel ordinalFactor(uint64_t k, uint64_t thresholds, uint64_t groups, velmora::RamScaling scaling,
                       bool interceptsFree, bool scaleFree) {
    using velmora::RamKind;
    using velmora::RamMatrix;
    RamModel m;
    m.scaling = scaling;
    uint64_t q = 0;
    const uint64_t shared = q;
    q += k * thresholds;
    for (uint64_t g = 0; g < groups; ++g) {
        m.groups.push_back({k + 1, {}, true});
        for (uint64_t i = 0; i < k; ++i) {
            m.groups[g].observed.push_back(i);
            m.groups[g].thresholds.push_back(thresholds);
            m.entries.push_back(path(g, k, i, q++));
            for (uint64_t t = 0; t < thresholds; ++t) {
                m.entries.push_back({g, RamMatrix::kT, i, t, RamKind::kFree, shared + i * thresholds + t, ""});
            }
            if (g > 0 && interceptsFree) m.entries.push_back(mean(g, i, q++));
            const bool free = g > 0 && scaleFree;
            if (scaling == velmora::RamScaling::kDelta) {
                m.entries.push_back(free ? RamEntry{g, RamMatrix::kD, i, 0, RamKind::kFree, q++, ""}
                                         : RamEntry{g, RamMatrix::kD, i, 0, RamKind::kFixed, 0, "1"});
            } else {
                m.entries.push_back(free ? cov(g, i, i, q++) : fixedCov(g, i, i, "1"));
            }
        }
        m.entries.push_back(fixedCov(g, k, k, "1"));
    }
    m.parameterCount = q;
    return m;
}

TEST(RamOrdinal, TheCasesOfWuAndEstabrookInBothParameterizations) {
    // One group: three binary items are just identified, two are not. Two
    // groups with equal thresholds: the intercepts and the scale of group
    // 2 are free with three thresholds per item, but one threshold cannot
    // carry both.
    struct Case {
        const char* name;
        uint64_t items, thresholds, groups;
        bool interceptsFree, scaleFree, identified;
        uint64_t moments;
    };
    const std::vector<Case> cases = {
        {"three binary items", 3, 1, 1, false, false, true, 6},
        {"two binary items", 2, 1, 1, false, false, false, 3},
        {"four items of four categories", 4, 3, 1, false, false, true, 18},
        {"binary, equal thresholds, free intercepts", 4, 1, 2, true, false, true, 20},
        {"binary, equal thresholds, free intercepts and scales", 4, 1, 2, true, true, false, 20},
        {"four categories, equal thresholds, free intercepts and scales", 4, 3, 2, true, true, true, 36},
    };
    for (const Case& c : cases) {
        for (velmora::RamScaling scaling : {velmora::RamScaling::kDelta, velmora::RamScaling::kTheta}) {
            const RamModel m = ordinalFactor(c.items, c.thresholds, c.groups, scaling, c.interceptsFree, c.scaleFree);
            const std::string name = std::string(c.name) + (scaling == velmora::RamScaling::kDelta ? ", delta" : ", theta");
            for (uint64_t seed : {1ULL, 2ULL}) {
                const RamResult r = velmora::ramIdentify(m, seed, kPrimeLow, nullptr);
                EXPECT_EQ(r.modelIdentified, c.identified) << name;
                EXPECT_EQ(r.moments, c.moments) << name;
                EXPECT_EQ(r.rank + r.freeDirections, r.parameterCount) << name;
                EXPECT_FALSE(r.mixedGraphPath) << name;
                EXPECT_GT(r.errorBound, 0.0) << name;
                EXPECT_LT(r.errorBound, 1e-10) << name;
            }
        }
    }
    // The bound of ram_ordinal.cpp: (q + 1)(r + o + 1)(3N + 2 + extra) / (p - 1) for three binary items (q = 6
    // parameters of rank 6, o = 3 latent responses, N = 4 variables), extra = 4No + o under delta, 0 under theta.
    const double p1 = static_cast<double>(kPrimeLow - 1);
    for (velmora::RamScaling scaling : {velmora::RamScaling::kDelta, velmora::RamScaling::kTheta}) {
        const RamResult r = velmora::ramIdentify(ordinalFactor(3, 1, 1, scaling, false, false), 1, kPrimeLow, nullptr);
        const double extra = scaling == velmora::RamScaling::kDelta ? 4.0 * 4.0 * 3.0 + 3.0 : 0.0;
        EXPECT_DOUBLE_EQ(r.errorBound, 7.0 * 10.0 * (3.0 * 4.0 + 2.0 + extra) / p1);
    }
    // Two binary items, the factor's variance fixed: under delta the
    // thresholds are those of standardised responses and identified, the two
    // loadings move together; under theta the thresholds are in the metric
    // of the latent responses, whose variance the loadings set, so they move
    // with them.
    const RamModel delta = ordinalFactor(2, 1, 1, velmora::RamScaling::kDelta, false, false);
    const RamModel theta = ordinalFactor(2, 1, 1, velmora::RamScaling::kTheta, false, false);
    const RamResult d = velmora::ramIdentify(delta, 1, kPrimeLow, nullptr);
    const RamResult t = velmora::ramIdentify(theta, 1, kPrimeLow, nullptr);
    EXPECT_EQ(d.identified, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(d.directions, (Supports{{2, 3}}));
    EXPECT_EQ(t.identified, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(t.directions, (Supports{{0, 1, 2, 3}}));
}

TEST(RamOrdinal, DeltaSolvesTheResidualsAlongPathsBetweenOrdinalVariables) {
    // x (continuous) -> y0 -> y1, both ordinal and binary, with a residual
    // covariance of y0 and y1 that the instrument x identifies: under delta
    // the residual variance of y1 follows from that of y0 (W is not the
    // identity). The same model under theta fixes the residual variances.
    for (velmora::RamScaling scaling : {velmora::RamScaling::kDelta, velmora::RamScaling::kTheta}) {
        for (bool conditional : {false, true}) {
            RamModel m;
            m.scaling = scaling;
            m.conditional = conditional;
            m.groups.push_back({3, {0, 1, 2}, true, {0, 1, 1}});
            m.entries = {velmora_test::dataCov(0, 0, 0), path(0, 0, 1, 0), path(0, 1, 2, 1), cov(0, 1, 2, 2),
                         {0, velmora::RamMatrix::kT, 1, 0, velmora::RamKind::kFree, 3, ""},
                         {0, velmora::RamMatrix::kT, 2, 0, velmora::RamKind::kFree, 4, ""}};
            if (scaling == velmora::RamScaling::kTheta) {
                m.entries.push_back(fixedCov(0, 1, 1, "1"));
                m.entries.push_back(fixedCov(0, 2, 2, "1"));
            }
            m.parameterCount = 5;
            const RamResult r = velmora::ramIdentify(m, 3, kPrimeLow, nullptr);
            EXPECT_TRUE(r.modelIdentified) << (scaling == velmora::RamScaling::kDelta) << conditional;
            EXPECT_EQ(r.moments, 7u);  // the variance and mean of x, the thresholds, three correlations
        }
    }
}

TEST(RamOrdinal, RefusesOrdinalEntriesThatTheModelCannotHold) {
    using velmora::RamKind;
    using velmora::RamMatrix;
    auto base = [] { return ordinalFactor(3, 2, 1, velmora::RamScaling::kDelta, false, false); };
    const std::vector<std::pair<std::function<void(RamModel&)>, std::string>> cases = {
        {[](RamModel& m) { m.groups[0].thresholds.pop_back(); },
         "thresholds of group 1 should have one count per observed variable (3), not 2"},
        {[](RamModel& m) { m.groups[0].means = false; },
         "group 1 has ordinal variables, so its means should be data: the thresholds are moments of the means of "
         "the latent responses"},
        {[](RamModel& m) { m.entries.push_back({0, RamMatrix::kT, 3, 0, RamKind::kFree, 0, ""}); },
         "row 14 of entries is a threshold of variable 4, which is not ordinal"},
        {[](RamModel& m) { m.entries.push_back({0, RamMatrix::kT, 0, 2, RamKind::kFree, 0, ""}); },
         "row 14 of entries is threshold 3 of variable 1, which has 2 thresholds"},
        {[](RamModel& m) { m.entries[3].value = "0.0"; }, "row 4 of entries fixes a scale factor at 0, which leaves no "
                                                          "latent response"},
        {[](RamModel& m) { m.entries.push_back(cov(0, 0, 0, 0)); },
         "row 14 of entries is the residual variance of the ordinal variable 1, which the delta parameterization "
         "derives from its scale factor"},
        {[](RamModel& m) { m.scaling = velmora::RamScaling::kTheta; },
         "row 4 of entries is a scale factor, which the theta parameterization derives from the residual variance"},
    };
    for (const auto& c : cases) {
        RamModel m = base();
        c.first(m);
        expectThrowExactly<std::invalid_argument>([&] { velmora::ramIdentify(m, 1, kPrimeLow, nullptr); }, c.second);
    }
}

// ---------------------------------------------------------------------------
// Exact numbers and programs.

TEST(Expression, DecimalsAreTheRationalsTheyDenote) {
    const uint64_t p = static_cast<uint64_t>(kPrimeLow);
    const velmora::FastModulus mod(kPrimeLow);
    auto residue = [p](const char* text) { return velmora::decimalResidue(*velmora::parseDecimal(text), p); };
    // The expected residue of a/b. A negative numerator is first brought into 0..p-1, so -25
    // becomes p - 25 before the multiplication.
    auto ratio = [&](int64_t a, int64_t b) {
        const int64_t inv = static_cast<int64_t>(velmora::inverse(static_cast<uint64_t>(b), p));
        return static_cast<uint64_t>(mod.multiply((a % kPrimeLow + kPrimeLow) % kPrimeLow, inv));
    };
    // In the last case the divisor 10^18 is larger than 2^59 and so larger than the prime itself.
    const std::vector<std::pair<const char*, uint64_t>> cases = {
        {"0.3", ratio(3, 10)},       {"1", 1},        {"-2.5e-3", ratio(-25, 10000)}, {".5", ratio(1, 2)},
        {"+7.", 7},                  {"1E2", 100},    {"-0", 0},                       {"12.5e-1", ratio(5, 4)},
        {"1e-18", ratio(1, 1000000000000000000LL)}};
    for (const auto& c : cases) EXPECT_EQ(residue(c.first), c.second) << c.first;
    // 10^30 does not fit in 64 bits, so the expected value comes from modular powers and not from
    // ratio.
    EXPECT_EQ(residue("1e30"), velmora::power(10, 30, p));
    // Besides missing digits and dangling exponents, the list has forms that common number parsers
    // accept, such as "Inf" and "0x10", a trailing space, and an exponent with too many digits.
    for (const char* bad : {"", ".", "-", "1e", "e3", "1.2.3", "Inf", "NA", "0x10", "1e+", "1 ", "1e1234567890123456"}) {
        EXPECT_FALSE(velmora::parseDecimal(bad)) << bad;
    }
}

TEST(Expression, ValuesGradientsAndAffineForms) {
    const int64_t p = kPrimeLow;
    const Field f{p};
    const std::vector<uint64_t> theta = {3, 5, 7};
    const std::vector<int64_t> thetaSigned = {3, 5, 7};
    // Programs checked against the forward-mode evaluator above.
    const std::vector<std::vector<std::string>> programs = {
        {"p1", "p2", "*", "2", "+"},
        {"p1", "p2", "/", "p3", "^-2", "*"},
        {"p3", "neg", "p1", "^3", "-", "0.5", "*"},
        {"p1", "^0", "p2", "^1", "+"},
        {"p2", "p1", "-", "p2", "/"},
    };
    for (const auto& tokens : programs) {
        velmora::Program program = velmora::Program::parse(tokens, 3);
        program.prepare(static_cast<uint64_t>(p));
        std::vector<uint64_t> gradient;
        const uint64_t value = program.gradient(theta, gradient);
        const Dual want = evaluate(f, tokens, thetaSigned);
        EXPECT_EQ(value, static_cast<uint64_t>(want.v)) << tokens[0];
        EXPECT_EQ(program.value(theta), value);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(gradient[k], static_cast<uint64_t>(want.d[k])) << k;
    }
    // 2 (p1 - 0.5 p3) / 4 + 1 - p2 + p2 = 0.5 p1 - 0.25 p3 + 1.
    velmora::Program linear =
        velmora::Program::parse({"2", "p1", "0.5", "p3", "*", "-", "*", "4", "/", "1", "+", "p2", "-", "p2", "+"}, 3);
    linear.prepare(static_cast<uint64_t>(p));
    const velmora::Affine form = linear.affine();
    EXPECT_EQ(form.constant, 1u);
    const uint64_t half = velmora::inverse(2, static_cast<uint64_t>(p));
    const uint64_t quarter = velmora::inverse(4, static_cast<uint64_t>(p));
    EXPECT_EQ(form.coefficients, (std::map<uint64_t, uint64_t>{{0, half}, {2, static_cast<uint64_t>(p) - quarter}}));
    EXPECT_EQ(linear.parameters(), (std::vector<uint64_t>{0, 1, 2}));
    for (const auto& [tokens, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"p1", "p2", "/"}, "token 3 divides by a term that depends on parameters, so the program is not affine "
                                 "in the parameters"},
             {{"p1", "^2"}, "token 2 raises a term that depends on parameters to a power other than 0 or 1, so the "
                            "program is not affine in the parameters"}}) {
        velmora::Program program = velmora::Program::parse(tokens, 3);
        program.prepare(static_cast<uint64_t>(p));
        expectThrowExactly<std::invalid_argument>([&] { program.affine(); }, message);
    }
    // Degrees of numerator and denominator, given those of the parameters.
    const std::vector<std::pair<uint64_t, uint64_t>> plainDegrees(3, {1, 0}), rational = {{2, 1}, {1, 0}, {0, 1}};
    const std::vector<std::pair<std::vector<std::string>, std::pair<uint64_t, uint64_t>>> degreeCases = {
        {programs[0], {2, 0}}, {programs[1], {1, 3}}, {programs[2], {3, 0}}, {programs[4], {1, 1}}};
    for (const auto& [tokens, want] : degreeCases) {
        EXPECT_EQ(velmora::Program::parse(tokens, 3).degrees(plainDegrees), want) << tokens[0];
    }
    // (p1 / p3^-2 with p1 = N/D of degrees (2, 1), p3 = 1/D' of (0, 1)):
    // p3^-2 has degrees (2, 0), the quotient (2 + 0, 1 + 2).
    EXPECT_EQ(velmora::Program::parse({"p1", "p3", "^-2", "/"}, 3).degrees(rational),
              (std::pair<uint64_t, uint64_t>{2, 3}));
    velmora::Program zeroPower = velmora::Program::parse({"p1", "0", "^-1", "*"}, 3);
    expectThrowExactly<std::invalid_argument>([&] { zeroPower.prepare(static_cast<uint64_t>(p)); },
                                              "token 3 raises a constant zero to a negative power");
}

}  // namespace
