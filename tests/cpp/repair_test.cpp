// Changed models of the repair search: a change made on the model read once
// gives the model that the change writes by hand, constraints and defined
// parameters renumbered, and the free directions of a batch of changes are
// those of separate runs, at the run's seed and prime.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ram.h"
#include "ram_support.h"
#include "repair.h"
#include "test_support.h"

namespace {

using velmora::RamChange;
using velmora::RamChangeStep;
using velmora_test::cov;
using velmora_test::fixedPath;
using velmora_test::kPrimeLow;
using velmora_test::path;
using velmora_test::RamEntry;
using velmora_test::RamModel;
using velmora_test::tok;

// F (variable 2) measured by x0 and x1: F -> x0 fixed at 1, F -> x1 = p0,
// residual variances p1, p2, the factor's variance p3. A defined parameter
// p0 * p3 and the constraint p1 - p2 = 0 read the numbers.
RamModel twoIndicators(bool programs) {
    RamModel m;
    m.groups.push_back({3, {0, 1}, false});
    m.entries = {fixedPath(0, 2, 0, "1"), path(0, 2, 1, 0), cov(0, 0, 0, 1), cov(0, 1, 1, 2), cov(0, 2, 2, 3)};
    m.parameterCount = 4;
    if (programs) {
        m.defined.push_back({tok(0), tok(3), "*"});
        m.constraints.push_back({{tok(1), tok(2), "-"}, true, std::nullopt});
    }
    return m;
}

RamChangeStep fix(uint64_t k, const std::string& value) { return {k, std::nullopt, value}; }
RamChangeStep equal(uint64_t k, uint64_t other) { return {k, other, ""}; }

TEST(RepairChange, AFixAndAnEqualityRenumberTheParametersAndTheirPrograms) {
    // Fix the loading at 1: its entry becomes a constant, the later
    // parameters move down, and the programs read 1 in its place.
    const RamModel tau = velmora::changedRamModel(twoIndicators(true), {fix(0, "1")});
    ASSERT_EQ(tau.parameterCount, 3u);
    EXPECT_EQ(tau.entries[1].kind, velmora::RamKind::kFixed);
    EXPECT_EQ(tau.entries[1].value, "1");
    EXPECT_EQ(tau.entries[4].param, 2u);
    EXPECT_EQ(tau.defined[0], (std::vector<std::string>{"1", tok(2), "*"}));
    EXPECT_EQ(tau.constraints[0].program, (std::vector<std::string>{tok(0), tok(1), "-"}));
    // At 0 an entry is left out. An equality binds the entries to the other
    // parameter, numbered after the shift; steps name the model's numbers.
    const RamModel both = velmora::changedRamModel(twoIndicators(true), {fix(0, "0"), equal(2, 1)});
    ASSERT_EQ(both.parameterCount, 2u);
    ASSERT_EQ(both.entries.size(), 4u);
    EXPECT_EQ(both.entries[1].param, 0u);
    EXPECT_EQ(both.entries[2].param, 0u);
    EXPECT_EQ(both.entries[3].param, 1u);
    EXPECT_EQ(both.constraints[0].program, (std::vector<std::string>{tok(0), tok(0), "-"}));
    EXPECT_EQ(both.defined[0], (std::vector<std::string>{"0", tok(1), "*"}));
}

TEST(RepairChange, AThresholdAtZeroKeepsItsPlace) {
    // A binary item's threshold (p4) is an entry of its own: at 0 it stays,
    // fixed, since an absent threshold is no threshold at 0.
    RamModel m = twoIndicators(false);
    m.groups[0].thresholds = {1, 0};
    RamEntry t;
    t.matrix = velmora::RamMatrix::kT;
    t.row = 0;
    t.col = 0;
    t.param = 4;
    m.entries.push_back(t);
    m.parameterCount = 5;
    const RamModel changed = velmora::changedRamModel(m, {fix(4, "0")});
    ASSERT_EQ(changed.entries.size(), m.entries.size());
    EXPECT_EQ(changed.entries.back().kind, velmora::RamKind::kFixed);
    EXPECT_EQ(changed.entries.back().value, "0");
    EXPECT_EQ(changed.parameterCount, 4u);
}

TEST(RepairChange, ABatchOnThreadsGivesWhatOneThreadGivesAndAStopEndsIt) {
    const RamModel m = twoIndicators(true);
    std::vector<RamChange> changes;
    for (uint64_t k = 0; k < 4; ++k) {
        changes.push_back({fix(k, "1")});
        changes.push_back({fix(k, "0")});
        for (uint64_t j = 0; j < 4; ++j) {
            if (j != k) changes.push_back({equal(k, j)});
        }
    }
    changes.push_back({fix(1, "0"), fix(1, "0")});  // refused
    velmora::RunSettings one;
    one.threads = 1;
    velmora::RunSettings four;
    four.threads = 4;
    const auto alone = velmora::changedFreeDirections(m, changes, 11, kPrimeLow, nullptr, one);
    const auto shared = velmora::changedFreeDirections(m, changes, 11, kPrimeLow, nullptr, four);
    EXPECT_EQ(alone, shared);
    EXPECT_FALSE(shared.back().has_value());
    // A stop requested by the caller's check, which only the calling thread
    // calls, ends the whole search after the other threads have finished.
    int calls = 0;
    four.check = [&](velmora::RunStage) {
        if (++calls > 3) throw velmora::RunInterrupted();
    };
    EXPECT_THROW(velmora::changedFreeDirections(m, changes, 11, kPrimeLow, nullptr, four), velmora::RunInterrupted);
}

TEST(RepairChange, ABatchStartedOnItsOwnThreadsGivesWhatTheSearchGivesAndStopsWhenDestroyed) {
    const RamModel m = twoIndicators(true);
    std::vector<RamChange> changes;
    for (uint64_t k = 0; k < 4; ++k) {
        changes.push_back({fix(k, "1")});
        for (uint64_t j = 0; j < 4; ++j) {
            if (j != k) changes.push_back({equal(k, j)});
        }
    }
    changes.push_back({fix(1, "0"), fix(1, "0")});  // refused
    velmora::RunSettings three;
    three.threads = 3;
    const auto searched = velmora::changedFreeDirections(m, changes, 11, kPrimeLow, nullptr, three);
    velmora::PendingChanges pending(m, changes, 11, kPrimeLow, three);
    EXPECT_EQ(pending.wait(), searched);
    EXPECT_TRUE(pending.ready());
    // No change: ready at once. A batch destroyed while it runs stops and
    // joins its threads.
    velmora::PendingChanges none(m, {}, 11, kPrimeLow, three);
    EXPECT_TRUE(none.ready());
    EXPECT_TRUE(none.wait().empty());
    std::vector<RamChange> many;
    for (int i = 0; i < 200; ++i) many.push_back(changes[static_cast<std::size_t>(i) % changes.size()]);
    { velmora::PendingChanges dropped(m, many, 11, kPrimeLow, three); }
}

TEST(RepairChange, AStepThatMeetsAnEarlierOneIsRefused) {
    const RamModel m = twoIndicators(false);
    EXPECT_THROW(velmora::changedRamModel(m, {fix(1, "0"), fix(1, "0")}), std::invalid_argument);
    EXPECT_THROW(velmora::changedRamModel(m, {equal(1, 2), equal(2, 1)}), std::invalid_argument);
    EXPECT_THROW(velmora::changedRamModel(m, {fix(4, "0")}), std::invalid_argument);
}

TEST(RepairChange, ABatchGivesTheFreeDirectionsOfSeparateRuns) {
    const RamModel m = twoIndicators(false);
    const std::vector<RamChange> changes = {
        {fix(0, "1")},              // tau-equivalent indicators: identified
        {equal(1, 2)},              // equal residual variances: identified
        {fix(3, "1")},              // a known factor variance: identified
        {fix(1, "0"), fix(1, "0")}, // refused
    };
    const auto free = velmora::changedFreeDirections(m, changes, 11, kPrimeLow, nullptr);
    ASSERT_EQ(free.size(), 4u);
    for (std::size_t c = 0; c + 1 < changes.size(); ++c) {
        const RamModel changed = velmora::changedRamModel(m, changes[c]);
        ASSERT_TRUE(free[c].has_value());
        EXPECT_EQ(*free[c], velmora::ramIdentify(changed, 11, kPrimeLow, nullptr).freeDirections) << c;
    }
    EXPECT_EQ(*free[0], 0u);
    EXPECT_EQ(*free[1], 0u);
    EXPECT_EQ(*free[2], 0u);
    EXPECT_FALSE(free[3].has_value());
}

}  // namespace
