/*
 * Checks how a process is told from a later one with the same PID: by the start time in its stat
 * line. The parser is tried on written-out lines, the lookup on this very process and on a PID
 * that cannot exist, and stillRuns on made-up identities, each paired with the start time its PID
 * has now.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/pipewire/process_identity.h"

namespace brevlo::pw {
namespace {

// The fields of a real stat line after the name, up to and past the start time (8421337).
constexpr std::string_view kAfterName =
    " S 1 4321 4321 0 -1 4194560 1403 0 0 0 12 3 0 0 20 0 4 0 8421337 255205376 4512 18446744073709551615\n";

// The start time is the 20th field after the name, counting the state letter S as the first. The
// line cut short has only 19 and gives nothing, as does the one whose 20th field is 84x: a number
// must fill its field.
TEST(ProcessStartTime, IsReadAfterTheLastParenthesisOfTheName) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::uint64_t> expected;
    };
    const std::string plain = "4321 (pw-play)" + std::string(kAfterName);
    const Case cases[] = {
        {"plain name", plain, 8421337},
        {"name with spaces", "4321 (Web Content)" + std::string(kAfterName), 8421337},
        // A name may fake the fields that follow it; only the last ')' ends it.
        {"name with parentheses and digits", "4321 (a) S 1 2 3 (b))" + std::string(kAfterName), 8421337},
        {"empty name", "4321 ()" + std::string(kAfterName), 8421337},
        {"no trailing newline", plain.substr(0, plain.size() - 1), 8421337},
        {"cut short before the start time", "4321 (x) S 1 4321 4321 0 -1 4194560 1403 0 0 0 12 3 0 0 20 0 4 0",
         std::nullopt},
        {"no name", "4321 S 1 4321 4321 0 -1 4194560 1403 0 0 0 12 3 0 0 20 0 4 0 8421337 1", std::nullopt},
        {"start time not a number", "4321 (x) S 1 4321 4321 0 -1 4194560 1403 0 0 0 12 3 0 0 20 0 4 0 84x 1",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseStartTime(c.line), c.expected) << c.name;
}

TEST(ProcessStartTime, IsKnownForARunningProcessAndNotForAFreePid) {
    const ProcessIdentity self = identifyProcess(::getpid());
    // Stops here if there is no value, since two missing start times would compare equal below and
    // prove nothing.
    ASSERT_TRUE(self.startTime.has_value());
    EXPECT_EQ(processStartTime(::getpid()), self.startTime);
    // Above any pid_max the kernel allows (4194304).
    EXPECT_EQ(processStartTime(1 << 23), std::nullopt);
}

TEST(ProcessStartTime, TellsAProcessFromTheOneThatTookItsPid) {
    ProcessIdentity named(4321);
    named.startTime = 1000;
    ProcessIdentity sandboxed(4321, 1, "pacat");
    sandboxed.startTime = 1000;
    struct Case {
        const char* name;
        ProcessIdentity process;
        std::optional<std::uint64_t> now;
        bool runs;
    };
    const Case cases[] = {
        {"same PID, same start", named, 1000, true},
        {"same PID, another start", named, 2000, false},
        {"gone", named, std::nullopt, false},
        {"sandboxed, same start of its host PID", sandboxed, 1000, true},
        {"sandboxed, its host PID taken", sandboxed, 2000, false},
        {"start never known", ProcessIdentity(4321), 2000, true},
    };
    // A missing time means something different on each side: none now means the process is gone,
    // while none recorded leaves nothing to compare, so the process counts as running.
    for (const Case& c : cases) EXPECT_EQ(stillRuns(c.process, c.now), c.runs) << c.name;
}

}  // namespace
}  // namespace brevlo::pw
