// brevlo-ps's listing, and the walk from a PID to its descendants that play.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio_processes.h"
#include "ps/brevlo_ps.h"
#include "support/scripted_process_directory.h"

namespace brevlo {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(BrevloPs, RowsJoinTheAudioSystemsViewWithTheProcessTable) {
    test::ScriptedProcessDirectory directory({{1, 0, "init", "/sbin/init"},
                                              {40, 1, "sh", "/bin/sh"},
                                              {41, 40, "pw-play", "/usr/bin/pw-cat"},
                                              {50, 999, "orphan", ""}},
                                             {});
    const std::vector<ps::AudioProcessRow> rows =
        ps::describeRows({{41, "pw-cat", true, 1}, {50, "", false, 2}, {60, "gone", true, 1}}, directory);

    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].name, "pw-play");
    EXPECT_EQ(rows[0].executable, "/usr/bin/pw-cat");
    EXPECT_EQ(rows[0].parentPID, 40);
    EXPECT_EQ(rows[0].parentName, "sh");
    EXPECT_EQ(rows[1].parentPID, 999);  // a parent that has gone keeps its PID, not its name
    EXPECT_EQ(rows[1].parentName, "");
    // Ended since the audio system listed it: still shown, from what the audio system said.
    EXPECT_EQ(rows[2].pid, 60);
    EXPECT_EQ(rows[2].name, "");
    EXPECT_EQ(rows[2].applicationName, "gone");
    EXPECT_FALSE(rows[2].parentPID);
}

// One process the system tells everything about, one it tells nothing about.
std::vector<ps::AudioProcessRow> knownAndUnknown() {
    return {{7, "a", "/x/a", "App A", 1, "init", true, 2}, {12345, "", "", "", std::nullopt, "", false, 1}};
}

TEST(BrevloPs, TableAlignsColumnsAndMarksWhatIsUnknown) {
    EXPECT_EQ(linesOf(ps::formatTable(knownAndUnknown())),
              (std::vector<std::string>{
                  "PID    NAME  APPLICATION  PPID  PARENT  PLAYING  STREAMS  EXECUTABLE",
                  "7      a     App A        1     init    yes      2        /x/a",
                  "12345  -     -            -     -       no       1        -",
              }));
    EXPECT_EQ(linesOf(ps::formatTable({})).size(), 1U);  // the header alone
}

TEST(BrevloPs, JSONLinesCarryEveryFieldAndSurviveAnyName) {
    std::vector<ps::AudioProcessRow> rows = knownAndUnknown();
    rows[0].name = "a \"quoted\"\nname";
    rows[1].name = "bad \xff utf-8";
    const std::vector<std::string> lines = linesOf(ps::formatJSONLines(rows));
    ASSERT_EQ(lines.size(), 2U);
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first, nlohmann::json::parse(R"({"pid":7,"name":"a \"quoted\"\nname","executable":"/x/a",
        "application_name":"App A","parent_pid":1,"parent_name":"init","running":true,"streams":2})"));
    const auto second = nlohmann::json::parse(lines[1]);
    EXPECT_TRUE(second["parent_pid"].is_null());
    EXPECT_EQ(second["name"], "bad \xEF\xBF\xBD utf-8");
}

TEST(DescendantsAmong, FindsPlayingDescendantsAtAnyDepthOnly) {
    // 10 -> 11 -> 12 -> 13, 10 -> 14; 20 is a sibling tree; 30 and 31 are each other's parents.
    const std::vector<hw::ProcessInfo> table = {
        {10, 1, "", ""}, {11, 10, "", ""}, {12, 11, "", ""}, {13, 12, "", ""}, {14, 10, "", ""},
        {20, 1, "", ""}, {21, 20, "", ""}, {30, 31, "", ""}, {31, 30, "", ""}, {0, 0, "", ""},
    };
    const struct {
        pid_t ancestor;
        std::vector<pid_t> playing;
        std::vector<pid_t> expected;
    } cases[] = {
        {10, {13, 14, 21}, {13, 14}},  // not the other tree's player
        {10, {10}, {}},                // the process itself is no descendant
        {12, {11, 13}, {13}},          // nor is its parent
        {14, {13}, {}},
        {30, {31}, {31}},  // a table read while processes came and went may loop
        {0, {10}, {}},     // a process that is its own parent
        {99, {10}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ancestor);
        EXPECT_EQ(hw::descendantsAmong(c.ancestor, table, c.playing), c.expected);
    }
}

}  // namespace
}  // namespace brevlo
