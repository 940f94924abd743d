/*
 * Checks two pure conversions of Core Audio and run loop integers with tables of codes: one to
 * optional text, the other to an enum that has a fallback for unknown values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/coreaudio/core_audio_codes.h"

namespace brevlo::coreaudio {
namespace {

// The printable range is tested at its edges: space and ~ pass, while 0x1f and 0x7f, just outside
// it, give no text. As unsigned, -50 is 0xffffffce, so its first byte already fails.
TEST(CoreAudioCodes, FourCharCodeTextOnlyForFourPrintableCharacters) {
    const struct {
        std::uint32_t code;
        std::optional<std::string> text;
    } cases[] = {
        {static_cast<std::uint32_t>(hw::kAudioDevicePermissionsError), "!hog"},
        {static_cast<std::uint32_t>(hw::kAudioHardwareIllegalOperationError), "nope"},
        {hw::fourCharCode("tap#"), "tap#"},
        {hw::fourCharCode("a b~"), "a b~"},
        {0, std::nullopt},
        {static_cast<std::uint32_t>(hw::kAudio_ParamError), std::nullopt},  // -50
        {0x7f616263, std::nullopt},                                         // DEL first
        {0x61626300, std::nullopt},                                         // NUL last
        {0x1f616263, std::nullopt},
        {0xe9616263, std::nullopt},  // not ASCII
    };
    // A failure prints the code in hex, where each pair of digits is one character.
    for (const auto& c : cases) EXPECT_EQ(fourCharCodeText(c.code), c.text) << std::hex << c.code;
}

// Codes 0 and 5 sit directly on either side of the known range.
TEST(CoreAudioCodes, RunLoopResultsMapAndUnknownOnesOnlyEndASlice) {
    const struct {
        std::int32_t code;
        hw::RunLoopResult result;
    } cases[] = {
        {1, hw::RunLoopResult::finished},
        {2, hw::RunLoopResult::stopped},
        {3, hw::RunLoopResult::timedOut},
        {4, hw::RunLoopResult::handledSource},
        // Anything else must not end the wait the way finished or stopped do.
        {0, hw::RunLoopResult::timedOut},
        {5, hw::RunLoopResult::timedOut},
        {-1, hw::RunLoopResult::timedOut},
    };
    for (const auto& c : cases) EXPECT_EQ(runLoopResultFromCode(c.code), c.result) << c.code;
}

}  // namespace
}  // namespace brevlo::coreaudio
