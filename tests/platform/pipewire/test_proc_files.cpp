#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/pipewire/proc_files.h"

namespace brevlo::pw {
namespace {

TEST(LastNumberOfLine, TakesTheLastNumberOfTheKeysFirstLine) {
    struct Case {
        std::string_view text;
        std::optional<pid_t> expected;
    };
    const Case cases[] = {
        {"Name:\tplayer\nNSpid:\t4242\n", 4242},
        // Host, container, nested sandbox: the innermost comes last.
        {"Pid:\t9\nNSpid:\t5120\t37\t2\nPPid:\t1\n", 2},
        {"NSpid:\t5120 37\n", 37},
        // The last line needs no newline; trailing blanks are not a number.
        {"Pid:\t9\nNSpid:\t8 \t", 8},
        // A key that starts another word's line is not the key.
        {"NSpidX:\t7\nNSpid:\t8\n", 8},
        // Only the first matching line counts.
        {"NSpid:\t3\nNSpid:\t4\n", 3},
        {"NSpid:\n", std::nullopt},
        {"NSpid:\t12 x 14\n", 12},
        {"Pid:\t9\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lastNumberOfLine(c.text, "NSpid:"), c.expected) << c.text;
}

TEST(ReadProcFile, ReadsTheWholeFileOrNothing) {
    const std::string status = readProcFile(::getpid(), "status");
    EXPECT_NE(status.find("Name:"), std::string::npos);
    EXPECT_NE(status.find("voluntary_ctxt_switches"), std::string::npos);
    EXPECT_EQ(lastNumberOfLine(status, "NSpid:"), ::getpid());
    EXPECT_EQ(readProcFile(::getpid(), "no-such-file"), "");
}

}  // namespace
}  // namespace brevlo::pw
