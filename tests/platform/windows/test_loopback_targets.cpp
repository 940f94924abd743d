/*
 * Checks the functions that choose which process trees to capture, all against one small process
 * table. The early tests cover the building blocks: whether a PID lies in a tree, how a list
 * shrinks to its outermost trees, and what remains of a tree whose root has ended. The last suite
 * combines such rules into an include list that stands in for an exclusion. Result vectors are
 * compared element by element, so their order is checked too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/windows/loopback_targets.h"

namespace brevlo::windows {
namespace {

// 10 -> 11 -> 12, 10 -> 13, 20 -> 21, 30 alone; 40 <-> 41 a loop that a reused PID can leave.
std::vector<hw::ProcessInfo> table() {
    const auto process = [](pid_t pid, std::optional<pid_t> parent) {
        hw::ProcessInfo info;
        info.pid = pid;
        info.parentPID = parent;
        return info;
    };
    // 20 and 99 name parents (1 and 7) that have no entry, so a walk upward must also end at a PID
    // the table lacks, not just at an empty parent.
    return {process(10, std::nullopt), process(11, 10),           process(12, 11), process(13, 10), process(20, 1),
            process(21, 20),           process(30, std::nullopt), process(40, 41), process(41, 40), process(99, 7)};
}

TEST(LoopbackTargets, TreeMembershipFollowsParentsAndSurvivesLoops) {
    EXPECT_TRUE(isInTree(12, 10, table()));
    EXPECT_TRUE(isInTree(10, 10, table()));
    EXPECT_FALSE(isInTree(10, 12, table()));
    EXPECT_FALSE(isInTree(21, 10, table()));
    // The parents of 40 run 41, 40, 41 and so on, meeting neither 30 nor a root, so this returns
    // only if the walk is bounded.
    EXPECT_FALSE(isInTree(40, 30, table()));
    EXPECT_TRUE(isInTree(40, 41, table()));
    EXPECT_FALSE(isInTree(5, 10, table())) << "a PID the table does not hold is in no one's tree";
}

struct TreesCase {
    const char* name;
    std::vector<pid_t> listed;
    std::vector<pid_t> clients;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the raw bytes
// of the case.
void PrintTo(const TreesCase& c, std::ostream* os) { *os << c.name; }

class OutermostTrees : public ::testing::TestWithParam<TreesCase> {};

TEST_P(OutermostTrees, CapturesEveryListedTreeOnce) {
    EXPECT_EQ(outermostTrees(GetParam().listed, table()), GetParam().clients);
}

// Survivors keep their place in the list: in {12, 21, 10} the later 10 removes 12, which leaves
// {21, 10}. In the loop each PID holds the other, so the first listed stays.
INSTANTIATE_TEST_SUITE_P(Cases, OutermostTrees,
                         ::testing::Values(TreesCase{"apart", {30, 20}, {30, 20}},
                                           TreesCase{"child_after_ancestor", {10, 12}, {10}},
                                           TreesCase{"child_before_ancestor", {12, 21, 10}, {21, 10}},
                                           TreesCase{"siblings", {11, 13}, {11, 13}},
                                           TreesCase{"twice", {30, 30}, {30}}, TreesCase{"loop", {40, 41}, {40}},
                                           TreesCase{"unknown_pid", {5, 10}, {5, 10}}),
                         [](const auto& param) { return std::string(param.param.name); });

// What lives on of an ended process's tree: its outermost living descendants, less those that
// another captured tree holds. 10 has ended in each case (its children still name it).
TEST(LoopbackTargets, WhatLivesOnOfAnEndedTreeIsItsOutermostDescendants) {
    std::vector<hw::ProcessInfo> living = table();
    std::erase_if(living, [](const hw::ProcessInfo& p) { return p.pid == 10; });
    // 12 descends from 10 as well, but through the living 11, so it is not outermost.
    EXPECT_EQ(survivingTrees(10, {}, living), (std::vector<pid_t>{11, 13}));
    EXPECT_EQ(survivingTrees(10, {13, 30}, living), (std::vector<pid_t>{11}));
    EXPECT_EQ(survivingTrees(11, {}, living), (std::vector<pid_t>{12})) << "a living process's tree too";
    EXPECT_TRUE(survivingTrees(30, {}, living).empty());
    EXPECT_TRUE(survivingTrees(5, {}, living).empty());
}

TEST(LoopbackTargets, FindsWhatATreeHoldsAndWhatHoldsAnExcludedOne) {
    // The root 10 is not inside its own tree, 21 belongs to 20, and 5 has no entry.
    EXPECT_EQ(insideTree(10, {12, 10, 21, 13, 5}, table()), (std::vector<pid_t>{12, 13}));
    EXPECT_TRUE(insideTree(12, {10, 11}, table()).empty());
    // 10 and 11 hold the excluded 12; 20 holds nothing excluded; 12's own tree is excluded, not above.
    EXPECT_EQ(aboveExcluded({20, 11, 10, 12, 0, 10}, {12, 99}, table()), (std::vector<pid_t>{10, 11}));
    EXPECT_TRUE(aboveExcluded({10, 30}, {20}, table()).empty());
}

struct ExclusionCase {
    const char* name;
    std::vector<pid_t> sessions;
    std::vector<pid_t> excluded;
    // Sessions in this PID's tree are left out: with own 20, both 20 and 21 go. The table has no
    // 1000, so that value switches the rule off.
    pid_t own;
    std::vector<pid_t> captured;
    std::vector<pid_t> clients;
};

void PrintTo(const ExclusionCase& c, std::ostream* os) { *os << c.name; }

class IncludeTargetsForExclusion : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(IncludeTargetsForExclusion, HearsEveryOtherSessionOnceAndNoExcludedOne) {
    const ExclusionCase& c = GetParam();
    EXPECT_EQ(includeTargetsForExclusion(c.sessions, c.excluded, c.own, c.captured, table()), c.clients);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncludeTargetsForExclusion,
    ::testing::Values(ExclusionCase{"others_captured", {12, 21, 30}, {21, 99}, 1000, {}, {12, 30}},
                      ExclusionCase{"excluded_tree_left_out", {11, 12, 30}, {11, 20}, 1000, {}, {30}},
                      // 10's client would hear the excluded 12 in its tree: its tree cannot be captured at all.
                      ExclusionCase{"session_above_an_excluded_one", {10, 13, 30}, {12, 20}, 1000, {}, {13, 30}},
                      ExclusionCase{"nested_sessions_once", {12, 11, 30}, {20, 99}, 1000, {}, {11, 30}},
                      ExclusionCase{"own_tree_and_system_sounds", {0, 20, 21, 30}, {10, 99}, 20, {}, {30}},
                      ExclusionCase{"already_captured", {12, 30}, {20, 99}, 1000, {11}, {30}},
                      ExclusionCase{"duplicates", {30, 30}, {20, 99}, 1000, {}, {30}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace brevlo::windows
