// Parameter symbols and identification records: their text forms, the
// identifiability codes of a Cycle with their reasons, handle sharing, and
// the one draw that each Lambda and Omega makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "field.h"
#include "model.h"
#include "test_support.h"

namespace {

using velmora::Cycle;
using velmora::Fraction;
using velmora::Lambda;
using velmora::Omega;
using velmora::Path;
using velmora::RandomTool;
using velmora::Sigma;
using velmora_test::expectThrowExactly;
using velmora_test::text;

// Pins down the exact strings, stored values and exceptions of the model classes by comparing them
// with literals. Where random values matter, a second RandomTool with the same seed and prime
// replays the sequence. Each test builds its own objects, so the tests do not depend on each
// other's order, but the steps inside the draw and cycle tests do build on one another.
const int64_t kPrime = velmora_test::kPrimeHigh;  // the largest prime below 2^59

TEST(SymbolTest, TextFormsAreUtf8NameAndNodes) {
    auto tool = std::make_shared<RandomTool>(1, kPrime, nullptr);
    const Lambda lambda(tool, 0, 3);
    const Omega omega(tool, 4, 4);
    const Sigma sigma(2, 7);
    // Through the base class, so that the output operator has to dispatch.
    const velmora::Variable& l = lambda;
    const velmora::Variable& w = omega;
    const velmora::Variable& s = sigma;
    EXPECT_EQ(text(l), "λ_0,3");
    EXPECT_EQ(text(w), "ω_4,4");
    EXPECT_EQ(text(s), "σ_2,7");
    // Spelling out the bytes keeps this check independent of how the compiler reads the source
    // file. The underscore ends the hex escape; a hex digit in its place would be absorbed into
    // it.
    EXPECT_EQ(text(l), "\xCE\xBB_0,3");  // λ is two bytes of UTF-8, not a Latin-1 byte
    // The node number is above 2^32, so cutting it to 32 bits anywhere on the way would change the
    // text.
    EXPECT_EQ(text(Sigma(12345678901234ULL, 0)), "σ_12345678901234,0");

    EXPECT_EQ(sigma.getX(), 2U);
    EXPECT_EQ(sigma.getY(), 7U);
    EXPECT_EQ(sigma.getInTermsOfLambdaAndOmega(), 0);
}

TEST(SymbolTest, EachLambdaAndOmegaDrawsExactlyOnce) {
    auto tool = std::make_shared<RandomTool>(99, kPrime, nullptr);
    // Has its own state, so drawing from it leaves the count in tool untouched.
    RandomTool twin(99, kPrime, nullptr);
    const Lambda first(tool, 0, 1);
    EXPECT_EQ(tool->getDrawCount(), 1U);
    const Omega second(tool, 1, 2);
    const Omega third(tool, 0, 0);
    const Lambda fourth(tool, 1, 5);
    EXPECT_EQ(tool->getDrawCount(), 4U);
    // Every call on twin advances it, so these checks must stay in the order in which the objects
    // were constructed.
    EXPECT_EQ(first.getValue(), twin.getRandomSmallerPrime());
    EXPECT_EQ(second.getValue(), twin.getRandomSmallerPrime());
    EXPECT_EQ(third.getValue(), twin.getRandomSmallerPrime());
    EXPECT_EQ(fourth.getValue(), twin.getRandomSmallerPrime());
}

TEST(FractionTest, PrintsAndSharesItsSigmaObjects) {
    auto p = std::make_shared<Sigma>(0, 5);
    auto q = std::make_shared<Sigma>(0, 2);
    const Fraction f(p, q);
    EXPECT_EQ(text(f), "(σ_0,5)/(σ_0,2)");
    // Compares addresses, so a fraction holding equal copies would print the same text but fail
    // here.
    EXPECT_EQ(f.getP().get(), p.get());
    EXPECT_EQ(f.getQ().get(), q.get());
    // Written through p and read back through f, which works only if both refer to one object.
    p->setInTermsOfLambdaAndOmega(17);
    EXPECT_EQ(f.getP()->getInTermsOfLambdaAndOmega(), 17);
    // The fraction keeps its symbols alive on its own.
    p.reset();
    q.reset();
    EXPECT_EQ(f.getP()->getInTermsOfLambdaAndOmega(), 17);
    EXPECT_EQ(text(f), "(σ_0,5)/(σ_0,2)");
}

TEST(CycleTest, TextFormForEveryCode) {
    struct Case {
        std::vector<uint64_t> nodes;
        std::function<void(Cycle&)> set;
        std::string expected;
    };
    // The text closes the cycle by repeating the first node, so a single node 5 reads "5-5". An
    // empty setter leaves the cycle as constructed.
    const std::vector<Case> cases = {
        {{2, 4, 7}, [](Cycle&) {}, "2-4-7-2"},
        {{5}, [](Cycle&) {}, "5-5"},
        {{4, 6}, [](Cycle& c) { c.setOneIdentifiableAZero(2, 4); }, "4-6-4. Reason: a = 0 for λ_2,4"},
        {{9, 8}, [](Cycle& c) { c.setOneIdentifiableDiscriminantZero(); }, "9-8-9. Reason: Δ = 0"},
        {{1, 3},
         [](Cycle& c) { c.setOneIdentifiableOneOption(1, 3); },
         "1-3-1. Reason: Equation for missing edge {1, 3} only satisfied by one of the options"},
        // Back to code 0: the stored reasons are not printed.
        {{3, 12},
         [](Cycle& c) {
             // Sets a reason first, so that the return to code 0 has something to suppress.
             c.setOneIdentifiableOneOption(3, 12);
             c.setTwoIdentifiable();
         },
         "3-12-3"},
    };
    for (const Case& c : cases) {
        Cycle cycle(c.nodes);
        c.set(cycle);
        EXPECT_EQ(text(cycle), c.expected);
    }
}

// One cycle passes through codes 0, 3, 2, 1 and 0. Codes 3 and 1 come just before codes that have
// no reasons, so a leftover pair would be noticed.
TEST(CycleTest, CodesAndReasonsFollowTheLastSetter) {
    const std::string msgI = "getReasonI: value not set";
    const std::string msgJ = "getReasonJ: value not set";
    Cycle cycle({2, 5});
    // Runs at several points, so the trace label is what tells the failing step apart.
    auto expectNoReasons = [&](const char* when) {
        SCOPED_TRACE(when);
        expectThrowExactly<std::logic_error>([&] { cycle.getReasonI(); }, msgI);
        expectThrowExactly<std::logic_error>([&] { cycle.getReasonJ(); }, msgJ);
    };

    EXPECT_EQ(cycle.getIdentifiability(), 0);
    EXPECT_TRUE(cycle.isTwoIdentifiable());
    expectNoReasons("new cycle");

    cycle.setOneIdentifiableOneOption(2, 5);
    EXPECT_EQ(cycle.getIdentifiability(), 3);
    EXPECT_FALSE(cycle.isTwoIdentifiable());
    EXPECT_EQ(cycle.getReasonI(), 2U);
    EXPECT_EQ(cycle.getReasonJ(), 5U);

    cycle.setOneIdentifiableDiscriminantZero();
    EXPECT_EQ(cycle.getIdentifiability(), 2);
    EXPECT_FALSE(cycle.isTwoIdentifiable());
    expectNoReasons("after code 2");

    // The pair 1, 4 differs from the earlier 2, 5, so stale values cannot pass. It also shows that
    // a reason need not name nodes of the cycle.
    cycle.setOneIdentifiableAZero(1, 4);
    EXPECT_EQ(cycle.getIdentifiability(), 1);
    EXPECT_EQ(cycle.getReasonI(), 1U);
    EXPECT_EQ(cycle.getReasonJ(), 4U);

    cycle.setTwoIdentifiable();
    EXPECT_TRUE(cycle.isTwoIdentifiable());
    expectNoReasons("back at code 0");

    // The setters must have left the node list as it was constructed.
    EXPECT_EQ(cycle.getNodes(), (std::vector<uint64_t>{2, 5}));
}

TEST(PathTest, TextFormStartsWithAnArrow) {
    const Path single({8});
    EXPECT_EQ(text(single), "->8");
    EXPECT_EQ(single.getBack(), 8U);
    const Path two({3, 6});
    EXPECT_EQ(text(two), "->3->6");
    EXPECT_EQ(two.getBack(), 6U);
    EXPECT_EQ(two.getNodes(), (std::vector<uint64_t>{3, 6}));
    // Each node brings its own arrow, so an empty path prints nothing at all.
    EXPECT_EQ(text(Path({})), "");
}

}  // namespace
