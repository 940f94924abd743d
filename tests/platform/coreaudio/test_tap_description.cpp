/*
 * Checks applyTapDescription by letting it write into a sink that turns each setter call into a
 * line of text. A case pairs a description with the nine lines expected from it. Since the
 * complete lists are compared, a missing, repeated or reordered call fails just as a wrong value
 * does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/coreaudio/tap_description_writer.h"

namespace brevlo::coreaudio {
namespace {

// Records each setter call as text, in order.
class RecordingSink final : public TapDescriptionSink {
public:
    // Shared by the setters, so the position of an entry is the position of its call.
    std::vector<std::string> calls;

    void setName(const char* utf8) override { calls.push_back("name=" + text(utf8)); }
    void setProcesses(const uint32_t* processObjects, size_t count) override {
        std::string list;
        // The numbers are turned into text during the call, so no pointer to the caller's array is
        // kept. The separator goes before each element but the first: 77 and 12 give "77,12", and
        // a count of 0 gives "[]" without reading the pointer.
        for (size_t i = 0; i < count; ++i) list += (i == 0 ? "" : ",") + std::to_string(processObjects[i]);
        calls.push_back("processes=[" + list + "]");
    }
    void setPrivate(bool value) override { calls.push_back("private=" + flag(value)); }
    void setMuteBehavior(int64_t behavior) override { calls.push_back("mute=" + std::to_string(behavior)); }
    void setMixdown(bool value) override { calls.push_back("mixdown=" + flag(value)); }
    void setMono(bool value) override { calls.push_back("mono=" + flag(value)); }
    void setExclusive(bool value) override { calls.push_back("exclusive=" + flag(value)); }
    void setDeviceUID(const char* utf8OrNull) override { calls.push_back("deviceUID=" + text(utf8OrNull)); }
    // Takes a pointer so that stream 0 and no stream stay distinct: they are recorded as
    // "stream=0" and "stream=nil".
    void setStream(const int64_t* streamOrNull) override {
        calls.push_back("stream=" + (streamOrNull ? std::to_string(*streamOrNull) : std::string("nil")));
    }

private:
    // The quotes keep an empty text, recorded as '', apart from a null pointer, recorded as nil.
    static std::string text(const char* utf8) { return utf8 ? std::string("'") + utf8 + "'" : "nil"; }
    static std::string flag(bool value) { return value ? "YES" : "NO"; }
};

struct DescriptionCase {
    const char* label;
    // The rows fill this by position: name, processes, private, mute behavior, mixdown, mono,
    // exclusive, device UID, stream. Several neighbours are booleans, so swapping two of them in a
    // row still compiles.
    hw::CATapDescription description;
    std::vector<std::string> calls;
};

class CoreAudioTapDescription : public testing::TestWithParam<DescriptionCase> {};

TEST_P(CoreAudioTapDescription, SetsEveryFieldOnceInTheTapManagersOrder) {
    RecordingSink sink;
    applyTapDescription(GetParam().description, sink);
    EXPECT_EQ(sink.calls, GetParam().calls);
}

// Process object 4000000000 is above 2147483647, the largest signed 32-bit value; if it passed
// through a signed type it would come out as -294967296. The rows also cover an empty and a filled
// process list, and an optional device UID and stream both present and absent.
INSTANTIATE_TEST_SUITE_P(
    , CoreAudioTapDescription,
    testing::Values(
        DescriptionCase{
            "AllProcessesMono",
            {"brevlo-tap", {}, true, hw::CATapMuteBehavior::CATapUnmuted, true, true, true, std::nullopt, 0},
            {"name='brevlo-tap'", "processes=[]", "private=YES", "mute=0", "mixdown=YES", "mono=YES", "exclusive=YES",
             "deviceUID=nil", "stream=0"}},
        // Process objects keep their order: the core lines them up with the PIDs it logged.
        DescriptionCase{"IncludeListMutedStereo",
                        {"brevlo-tap",
                         {77, 12, 4000000000U},
                         true,
                         hw::CATapMuteBehavior::CATapMuted,
                         true,
                         false,
                         false,
                         std::nullopt,
                         0},
                        {"name='brevlo-tap'", "processes=[77,12,4000000000]", "private=YES", "mute=1", "mixdown=YES",
                         "mono=NO", "exclusive=NO", "deviceUID=nil", "stream=0"}},
        // Absent optionals must reach the description as nil, not as an empty text or 0.
        DescriptionCase{"DeviceBoundWithoutStream",
                        {"t",
                         {5},
                         false,
                         hw::CATapMuteBehavior::CATapUnmuted,
                         false,
                         false,
                         true,
                         std::string("BuiltInSpeakerDevice"),
                         std::nullopt},
                        {"name='t'", "processes=[5]", "private=NO", "mute=0", "mixdown=NO", "mono=NO", "exclusive=YES",
                         "deviceUID='BuiltInSpeakerDevice'", "stream=nil"}}),
    [](const testing::TestParamInfo<DescriptionCase>& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace brevlo::coreaudio
