/*
 * Runs checkWindowsSupport against a model system built from a short script. Each case expects
 * either a normal return, marked by an empty refusal, or a WindowsRefusal of a given kind whose
 * text contains a given phrase.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/windows_support.h"
#include "support/wasapi_model/wasapi_model.h"

namespace brevlo::windows {
namespace {

using wasapi_model::ModelSystem;
using wasapi_model::Scenario;

struct SupportCase {
    const char* name;
    std::string script;
    bool mutes;
    std::optional<WindowsRefusal::Case> refusal;
    const char* mentions;
};

void PrintTo(const SupportCase& c, std::ostream* os) { *os << c.name; }

class WindowsSupport : public ::testing::TestWithParam<SupportCase> {};

TEST_P(WindowsSupport, RefusesWhatWindowsCannotDoInOneClearLine) {
    const SupportCase& c = GetParam();
    ModelSystem model(Scenario::parse(c.script));
    try {
        checkWindowsSupport(model, {.mutesProcesses = c.mutes});
        // Reached only when nothing was thrown, so a case that names a refusal fails here.
        EXPECT_FALSE(c.refusal) << "no refusal";
    } catch (const WindowsRefusal& refusal) {
        // An ASSERT, since it must leave the test before the next line dereferences an empty
        // optional.
        ASSERT_TRUE(c.refusal) << refusal.what();
        EXPECT_EQ(refusal.kind(), *c.refusal);
        EXPECT_NE(std::string(refusal.what()).find(c.mentions), std::string::npos) << refusal.what();
    }
}

// The builds lie on both sides of the limit: 19041 itself passes, while 18363 is refused with a
// text that names both numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsSupport,
    ::testing::Values(SupportCase{"windows_11", "", false, std::nullopt, ""},
                      SupportCase{"windows_10_2004", "build=19041", false, std::nullopt, ""},
                      SupportCase{"windows_10_1909", "build=18363", false, WindowsRefusal::Case::buildTooOld,
                                  "build 19041) or later; this is build 18363"},
                      // Muting is refused before the build is even asked.
                      SupportCase{"mute", "build=18363", true, WindowsRefusal::Case::muteUnsupported, "--mute"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace brevlo::windows
