// Every golden model is run through identify with an observer, and what the
// run reports is compared, field by field, with the intermediate values
// recorded for the same model in traces.jsonl: the prime, the random stream,
// the root list and links, and per component its nodes, action, draws, the
// exponents of the faster search and the identifying cycle with its
// quadratic. A failure names the line and the first field that differs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "field.h"
#include "golden.h"
#include "model.h"
#include "pipeline.h"
#include "test_support.h"

namespace {

using Value = nlohmann::json;
using velmora::ComponentAction;
using velmora::NodePair;
using velmora::UInt128;
using velmora_test::ComponentRecord;
using velmora_test::millerRabin;
using velmora_test::parseInt64;
using velmora_test::parseUint64;
using velmora_test::RecordingObserver;
using velmora_test::replayDraws;
using velmora_test::text;

// Strict readers of the fixtures' values: a whole number within the signed
// 64-bit range (no fraction, no exponent), a string; anything else throws.
int64_t asInt(const Value& v) {
    // The parser stores non-negative integers as unsigned, so this branch sees them first. Without
    // the limit check a value such as 9223372036854775808 would turn negative in the conversion.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw std::out_of_range("json: integer out of range: " + v.dump());
        }
        return static_cast<int64_t>(u);
    }
    // Negative integers pass this test, while 1.5, strings and null are refused.
    if (!v.is_number_integer()) throw std::runtime_error("json: not an integer: " + v.dump());
    return v.get<int64_t>();
}

// Does no conversion: a number where the fixture should hold text is an error.
std::string asString(const Value& v) {
    if (!v.is_string()) throw std::runtime_error("json: not a string: " + v.dump());
    return v.get<std::string>();
}

// Keeps the first difference found, with where it was found.
class Comparison {
public:
    explicit Comparison(std::string where) : where_(std::move(where)) {}

    // An empty message is the state "no difference so far"; there is no separate flag.
    bool ok() const { return message_.empty(); }
    const std::string& message() const { return message_; }

    // Returns true only if nothing has differed yet and the two values match. After the first
    // difference it neither compares nor overwrites the message, so callers can return as soon as
    // it yields false. The fixture's value goes first, since the message labels it as expected.
    template <class A, class B>
    bool equal(const std::string& field, const A& expected, const B& actual) {
        if (!ok()) return false;
        if (expected == actual) return true;
        message_ = where_ + ", " + field + ": expected " + text(expected) + ", got " + text(actual);
        return false;
    }
    // For differences that are not a comparison of two values; like equal, it leaves an earlier
    // message in place.
    void fail(const std::string& field, const std::string& what) {
        if (ok()) message_ = where_ + ", " + field + ": " + what;
    }

private:
    std::string where_;
    std::string message_;
};

std::vector<uint64_t> intList(const Value& v) {
    std::vector<uint64_t> out;
    for (const Value& x : v) out.push_back(static_cast<uint64_t>(asInt(x)));
    return out;
}

// The fixtures count nodes from 1 and the library from 0. The shift is applied to the library's
// side, so that messages show the fixtures' numbering.
std::vector<uint64_t> plusOne(std::vector<uint64_t> v) {
    for (uint64_t& x : v) ++x;
    return v;
}

// The strings must match the fixtures letter for letter. A value outside the enumerators gives
// "?", which then appears in the reported difference.
const char* actionName(ComponentAction a) {
    switch (a) {
        case ComponentAction::kPath: return "path";
        case ComponentAction::kCycleSearch: return "cycle_search";
        case ComponentAction::kFasterSearch: return "faster_search";
    }
    return "?";
}

// Names of the identifiability codes of a Cycle, as the fixtures write them.
const char* codeName(int32_t code) {
    // Used both for the code stored in a Cycle and for the branch that compareComponent derives
    // from the quadratic, so the two can be compared as text.
    switch (code) {
        case 0: return "two_identifiable";
        case 1: return "a_is_zero";
        case 2: return "discriminant_is_zero";
        case 3: return "only_one_option";
    }
    return "?";
}

// The product of two residues below 2^59 can take up to 118 bits, hence the 128-bit step. Both
// factors must be non-negative, because a negative one would become a huge unsigned number.
int64_t mulMod(int64_t a, int64_t b, int64_t p) {
    return static_cast<int64_t>(static_cast<UInt128>(a) * static_cast<UInt128>(b) % static_cast<UInt128>(p));
}

// One component of the run against its trace record.
void compareComponent(Comparison& cmp, const Value& t, const ComponentRecord& rec, const std::string& at,
                      const std::vector<int64_t>& draws, const std::vector<uint64_t>& parents, int64_t p,
                      const velmora::IdentificationResult& result) {
    // Shifted by one, as with the node list below. An empty node list makes at throw, and the test
    // reports that as a failure of this line.
    if (!cmp.equal(at + "start", static_cast<uint64_t>(asInt(t.at("start"))), rec.nodes.at(0) + 1)) return;
    if (!cmp.equal(at + "nodes", intList(t.at("nodes")), plusOne(rec.nodes))) return;
    if (!cmp.equal(at + "size", static_cast<uint64_t>(asInt(t.at("size"))), uint64_t(rec.nodes.size()))) return;
    if (!cmp.equal(at + "action", asString(t.at("action")), std::string(actionName(rec.action)))) return;

    // Only components that draw random numbers carry these fields in the trace. For the others,
    // the final branch checks that nothing was drawn.
    if (t.contains("first_draw_index")) {
        if (!cmp.equal(at + "first_draw_index", static_cast<uint64_t>(asInt(t.at("first_draw_index"))), rec.firstDraw))
            return;
        if (!cmp.equal(at + "draw_count", static_cast<uint64_t>(asInt(t.at("draw_count"))), rec.drawCount)) return;
        const Value& first = t.at("first_draws");
        for (std::size_t i = 0; i < first.size(); ++i) {
            // Positions count from 0 in the stream of the whole run: with firstDraw 12, the third
            // entry is compared with draws[14].
            const uint64_t index = rec.firstDraw + i;
            if (index >= draws.size()) return cmp.fail(at + "first_draws", "past the end of the run's draws");
            if (!cmp.equal(at + "first_draws[" + text(i) + "]", parseInt64(asString(first.at(i))), draws[index]))
                return;
        }
    } else if (!cmp.equal(at + "draw_count (none in a path component)", uint64_t(0), rec.drawCount)) {
        return;
    }

    // A trace without exponents stands for an empty list, so a component that reports exponents
    // unexpectedly still fails.
    const std::vector<uint64_t> exponents = t.contains("exponents") ? intList(t.at("exponents")) : std::vector<uint64_t>{};
    if (!cmp.equal(at + "exponents", exponents, rec.exponents)) return;

    // Stops in two cases: the trace and the run disagree, which is recorded, or they agree that
    // there is no cycle, in which case there is nothing further to compare.
    if (!cmp.equal(at + "cycle found", t.contains("L"), rec.cycleFound) || !rec.cycleFound) return;
    if (!cmp.equal(at + "L", static_cast<uint64_t>(asInt(t.at("L"))), rec.length)) return;
    if (!cmp.equal(at + "start_pos", static_cast<uint64_t>(asInt(t.at("start_pos"))), rec.startPosition)) return;
    if (!cmp.equal(at + "walk", intList(t.at("walk")), rec.walk)) return;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const std::string field = at + "Q[" + text(r) + "][" + text(c) + "]";
            if (!cmp.equal(field, parseInt64(asString(t.at("Q").at(r).at(c))), rec.Q[r][c])) return;
        }
    }
    // The quadratic Q01 λ² + (Q11 - Q00) λ - Q10 = 0 and its discriminant.
    const int64_t a = rec.Q[0][1], b = rec.Q[0][0], c = rec.Q[1][1];
    // Brings the difference into 0..p-1, as mulMod requires. With p = 7, c = 2 and b = 5, the
    // remainder -3 becomes 4.
    const int64_t diff = ((c - b) % p + p) % p;
    // The minus sign of the constant term turns the usual -4ac into + 4 a Q10. Continuing with p =
    // 7, diff = 4, a = 1 and Q10 = 3: 16 gives 2, 12 gives 5, and their sum 7 gives D = 0, a
    // double root.
    const int64_t D = (mulMod(diff, diff, p) + mulMod(4, mulMod(a, rec.Q[1][0], p), p)) % p;
    if (!cmp.equal(at + "a", parseInt64(asString(t.at("a"))), a)) return;
    if (!cmp.equal(at + "b", parseInt64(asString(t.at("b"))), b)) return;
    if (!cmp.equal(at + "c", parseInt64(asString(t.at("c"))), c)) return;
    if (!cmp.equal(at + "D", parseInt64(asString(t.at("D"))), D)) return;

    // The Cycle stored at the cycle's start node.
    const uint64_t s = rec.nodes.at(rec.startPosition);
    const velmora::EdgeIdentification& entry = result.entries.at(s);
    // Checked before std::get, so that a missing or different entry is reported by name and not as
    // an exception.
    if (!entry || entry->index() != velmora::kCycle) return cmp.fail(at + "cycle", "no Cycle at its start node");
    const velmora::Cycle& cycle = std::get<velmora::Cycle>(*entry);
    if (!cmp.equal(at + "cycle", intList(t.at("cycle")), plusOne(cycle.getNodes()))) return;

    // The branch taken once the quadratic is known: a zero leading
    // coefficient or discriminant decides at once, otherwise the two roots
    // are checked against the other links.
    const std::string branch = a == 0 ? codeName(1) : D == 0 ? codeName(2) : "check_solutions";
    if (!cmp.equal(at + "classification", asString(t.at("classification")), branch)) return;
    const std::string code = codeName(cycle.getIdentifiability());
    // A recorded check is the outcome of testing the two roots, and the Cycle must store that
    // code. Without one, a branch that decided at once must itself be the stored code.
    if (t.contains("check")) {
        if (!cmp.equal(at + "check", asString(t.at("check")), code)) return;
    } else if (branch != "check_solutions") {
        if (!cmp.equal(at + "identifiability", branch, code)) return;
    }
    // For a zero leading coefficient the Cycle also names an edge as the reason, expected to be
    // the one into the start node. The parent of node s is at index s - 1 because the root has no
    // entry.
    if (cycle.getIdentifiability() == 1 && a == 0) {
        cmp.equal(at + "reason of a = 0", NodePair(parents.at(s - 1), s),
                  NodePair(cycle.getReasonI(), cycle.getReasonJ()));
    }
}

// Runs the model of one line and compares it with its trace; returns the
// first difference, or an empty text.
std::string compareLine(std::size_t lineNo, const Value& model, const Value& trace) {
    Comparison cmp("models.jsonl line " + text(lineNo));

    std::vector<NodePair> bidirected;
    for (const Value& e : model.at("bidirected")) {
        // Nodes go from the fixtures' numbering, which starts at 1, to the library's, which starts
        // at 0.
        bidirected.emplace_back(static_cast<uint64_t>(asInt(e.at(0)) - 1), static_cast<uint64_t>(asInt(e.at(1)) - 1));
    }
    std::vector<uint64_t> parents;
    for (const Value& v : model.at("directed")) parents.push_back(static_cast<uint64_t>(asInt(v) - 1));
    const uint64_t n = parents.size() + 1;
    const uint64_t seed = parseUint64(asString(model.at("seed")));
    std::optional<int64_t> prime;
    // A null prime means that the run has to search for one itself, which is why millerRabin is
    // passed only in that case.
    if (!model.at("prime").is_null()) prime = parseInt64(asString(model.at("prime")));

    RecordingObserver obs;
    const velmora::IdentificationResult result =
        velmora::identify(bidirected, parents, seed, prime, prime ? nullptr : millerRabin, &obs);

    if (!cmp.equal("seed", seed, result.seed)) return cmp.message();
    // Checked early, since the replayed stream and all the arithmetic below depend on the prime.
    if (!cmp.equal("prime", parseInt64(asString(trace.at("prime"))), result.prime)) return cmp.message();
    const int64_t p = result.prime;
    // Exactly one call of each of the two run-level reports and no stray one, compared as a single
    // text so that a failure shows all three counts.
    if (!cmp.equal("observer calls (linksFound, runFinished, stray)", text(std::vector<int>{1, 1, 0}),
                   text(std::vector<int>{obs.linksFoundCalls, obs.runFinishedCalls, obs.strayReports}))) {
        return cmp.message();
    }
    const uint64_t drawCount = static_cast<uint64_t>(asInt(trace.at("draw_count")));
    // Must hold before the replay, which produces exactly this many numbers and is then taken as
    // the run's own stream.
    if (!cmp.equal("draw_count", drawCount, obs.drawCount)) return cmp.message();

    // The run's stream, replayed from its seed and prime.
    const std::vector<int64_t> draws = replayDraws(seed, p, drawCount);

    const Value& first = trace.at("first_draws");
    // The trace keeps at most ten leading draws, fewer when the run made fewer: 4 draws give 4
    // entries. This check also keeps the loop below within the stream.
    if (!cmp.equal("first_draws length", uint64_t(first.size()), std::min<uint64_t>(10, drawCount)))
        return cmp.message();
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (!cmp.equal("first_draws[" + text(i) + "]", parseInt64(asString(first.at(i))), draws[i]))
            return cmp.message();
    }
    const Value& lambda = trace.at("lambda");
    if (!cmp.equal("lambda length", n, uint64_t(lambda.size()))) return cmp.message();
    if (!cmp.equal("lambda[1] (root)", true, lambda.at(0).is_null())) return cmp.message();
    // The run's first n - 1 draws are the λ values in node order. The root has none, so the node
    // at index k takes draw k - 1.
    for (uint64_t k = 1; k < n; ++k) {
        if (!cmp.equal("lambda[" + text(k + 1) + "]", parseInt64(asString(lambda.at(k))), draws.at(k - 1)))
            return cmp.message();
    }

    if (!cmp.equal("root_list", intList(trace.at("root_list")), plusOne(obs.rootList))) return cmp.message();
    std::vector<NodePair> links;
    // The trace's links are already counted from 1, so only the observer's are shifted. Their
    // order is compared too.
    for (const Value& e : trace.at("links")) links.emplace_back(asInt(e.at(0)), asInt(e.at(1)));
    std::vector<NodePair> kept;
    for (const NodePair& e : obs.kept) kept.emplace_back(e.first + 1, e.second + 1);
    if (!cmp.equal("links", links, kept)) return cmp.message();

    const Value& components = trace.at("components");
    // Equal counts are needed before the two lists are walked side by side.
    if (!cmp.equal("number of components", uint64_t(components.size()), uint64_t(obs.components.size())))
        return cmp.message();
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string at = "component " + text(i) + " (start " + text(asInt(components.at(i).at("start"))) + "), ";
        compareComponent(cmp, components.at(i), obs.components.at(i), at, draws, parents, p, result);
        // compareComponent returns nothing, so the shared Comparison is asked whether it found a
        // difference.
        if (!cmp.ok()) return cmp.message();
    }
    return "";
}

TEST(GoldenTest, EveryRunMatchesItsTrace) {
    VELMORA_GOLDEN_DIR_OR_SKIP(dir);
    const std::vector<std::string> models = velmora_test::readLines(dir + "/models.jsonl");
    const std::vector<std::string> traces = velmora_test::readLines(dir + "/traces.jsonl");
    ASSERT_FALSE(models.empty());
    // Traces are matched to models by line position alone, so unequal lengths would pair the wrong
    // ones.
    ASSERT_EQ(models.size(), traces.size()) << "models.jsonl and traces.jsonl differ in length";

    int failures = 0;
    for (std::size_t i = 0; i < models.size(); ++i) {
        std::string difference;
        // A malformed line or a run that throws becomes the difference for that line, and the
        // remaining models are still compared.
        try {
            difference = compareLine(i + 1, Value::parse(models[i]), Value::parse(traces[i]));
        } catch (const std::exception& e) {
            difference = "models.jsonl line " + text(i + 1) + ": exception: " + e.what();
        }
        if (!difference.empty()) {
            ++failures;
            // Not fatal, so one run of the test lists every model that differs.
            ADD_FAILURE() << difference;
        }
    }
    EXPECT_EQ(failures, 0) << "of " << models.size() << " golden models";
}

TEST(MillerRabinTest, AgreesWithTrialDivisionAndKnownValues) {
    // Starts below zero to cover the negative numbers, 0 and 1, none of which is prime.
    for (int64_t m = -3; m < 3000; ++m) {
        bool prime = m >= 2;
        // Stops at the first divisor or once d * d passes m: for 9, d = 2 leaves remainder 1 and d
        // = 3 divides, so it is composite.
        for (int64_t d = 2; d * d <= m && prime; ++d) prime = m % d != 0;
        ASSERT_EQ(millerRabin(m), prime) << m;
    }
    struct Case {
        int64_t value;
        bool prime;
    };
    // Inputs beyond the range of the loop above, chosen where a weak test goes wrong. 825265 = 5 *
    // 7 * 17 * 19 * 73, for example, passes Fermat's test for every base coprime to it, and the
    // strong pseudoprimes fool a test that uses only the listed bases.
    const Case cases[] = {
        {2305843009213693951, true},           // 2^61 - 1
        {9223372036854775783, true},           // the largest prime below 2^63
        {int64_t(1) << 58, false},
        {3215031751, false},                   // strong pseudoprime to the bases 2, 3, 5 and 7
        {3825123056546413051, false},          // strong pseudoprime to the bases 2 to 23
        {1000000007LL * 998244353LL, false},   // two primes of about 2^30
        {825265, false},                       // a Carmichael number
        {std::numeric_limits<int64_t>::min(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(millerRabin(c.value), c.prime) << c.value;
}

TEST(JsonTest, StrictReadersOfTheFixturesValues) {
    // The array holds both ends of the signed 64-bit range, a fraction and the first integer past
    // the upper end, so each branch of asInt is reached.
    const Value v = Value::parse(R"({"a": [1, -2, 9223372036854775807, -9223372036854775808, 1.5,)"
                                 R"( 9223372036854775808], "s": "x\"y\u0041", "n": null})");
    const Value& a = v.at("a");
    EXPECT_EQ(asInt(a.at(1)), -2);
    EXPECT_EQ(asInt(a.at(2)), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(asInt(a.at(3)), std::numeric_limits<int64_t>::min());
    EXPECT_THROW(asInt(a.at(4)), std::runtime_error);   // not a whole number
    EXPECT_THROW(asInt(a.at(5)), std::out_of_range);    // beyond signed 64 bits
    EXPECT_THROW(asInt(v.at("s")), std::runtime_error);
    EXPECT_EQ(asString(v.at("s")), "x\"yA");
    EXPECT_THROW(asString(v.at("n")), std::runtime_error);
    // A lookup with at throws on an absent key, so compareLine reports a field missing from a
    // fixture instead of reading it as null.
    EXPECT_THROW(v.at("missing"), std::exception);
    // In turn: an array cut short, a missing colon, text after a complete value, and an unclosed
    // string.
    for (const char* bad : {"[1, 2", "{\"a\" 1}", "[1] x", "\"open"}) {
        EXPECT_THROW(Value::parse(bad), std::exception) << bad;
    }
}

}  // namespace
