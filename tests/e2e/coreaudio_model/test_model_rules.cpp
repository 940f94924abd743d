// The model's own teeth: the breaches it must refuse loudly, so that a row of the end-to-end table
// that passes means the layer kept the rules, not that the model looked away.
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>

#include "support/coreaudio_model/model.h"
#include "support/coreaudio_model/scenario.h"

namespace brevlo::coreaudio_model {
namespace {

// Drives the CoreAudio model's calls directly and checks its bookkeeping and its breach reports.
// One test compares the count of live CF objects before and after a dictionary takes and drops its
// references. The death tests run a faulty call sequence or a scenario text in a child process and
// match the message it dies with. Strings made here follow the Create rule: the caller owns one
// reference and releases it once.
CFStringRef makeString(const char* text) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text),
                                   static_cast<CFIndex>(std::char_traits<char>::length(text)), kCFStringEncodingUTF8,
                                   false);
}

TEST(CoreAudioModelRules, CountsEveryReferenceAnArrayOrDictionaryHolds) {
    // A baseline, so the checks hold whatever objects were alive before this test.
    const long before = liveCFObjects();
    CFStringRef key = makeString("uid");
    CFStringRef value = makeString("model");
    const void* keys[] = {key};
    const void* values[] = {value};
    CFDictionaryRef dictionary =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Gives up the creating references. The kCFType callbacks made the dictionary retain both
    // strings, so three objects stay alive: key, value and dictionary.
    CFRelease(key);
    CFRelease(value);
    // The dictionary keeps its key and value alive.
    EXPECT_EQ(liveCFObjects(), before + 3);
    // The last reference goes, and the release callbacks let go of both strings with it.
    CFRelease(dictionary);
    EXPECT_EQ(liveCFObjects(), before);
}

using CoreAudioModelRulesDeathTest = testing::Test;

TEST_F(CoreAudioModelRulesDeathTest, RefusesEveryBreachLoudly) {
    // Each death check runs the test binary afresh instead of going on from a bare fork, so locks
    // held by other threads of the parent cannot block the child.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const AudioObjectPropertyAddress format{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    EXPECT_DEATH(
        {
            CFStringRef string = makeString("x");
            CFRelease(string);
            CFRelease(string);
        },
        "BREACH: CFRelease was given a CFString after its last release");
    // The tap format is an AudioStreamBasicDescription: one Float64 and eight UInt32 fields, 8 +
    // 32 = 40 bytes, against the 4 of a UInt32.
    EXPECT_DEATH(
        {
            UInt32 tap = 0;
            createProcessTap(TapSpec{}, &tap);
            UInt32 small = 0;
            UInt32 size = sizeof(small);
            AudioObjectGetPropertyData(tap, &format, 0, nullptr, &size, &small);
        },
        "BREACH: AudioObjectGetPropertyData 'tfmt': buffer of 4 bytes for 40");
    // The output buffer has the right size; only the qualifier is left out, so that is what must
    // be refused.
    EXPECT_DEATH(
        {
            AudioObjectID process = 0;
            UInt32 size = sizeof(process);
            AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, 0, nullptr, &size, &process);
        },
        "BREACH: 'id2p' takes the PID as a pid_t qualifier");
    EXPECT_DEATH(
        {
            UInt32 tap = 0;
            createProcessTap(TapSpec{}, &tap);
            destroyProcessTap(tap);
            destroyProcessTap(tap);
        },
        "BREACH: AudioHardwareDestroyProcessTap: tap [0-9]+ destroyed twice");
}

// A script the model does not understand is a breach: a test's typo must not pass for a scenario.
TEST_F(CoreAudioModelRulesDeathTest, RefusesAScriptItCannotRead) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The breach texts are regular expressions, so the bars between alternatives are escaped to
    // match literally.
    const struct {
        const char* script;
        const char* breach;
    } cases[] = {
        {"permission=maybe", "permission=granted\\|refused\\|undetermined\\|refused_at_set\\|zeros"},
        {"output_switch=1.0:44100:loud", "output_switch=SECONDS:HZ:zeros\\|stall\\|mono"},
        {"output_switch=1.0:44100", "output_switch=SECONDS:HZ:zeros\\|stall\\|mono"},
        {"null_buffers=every:0", "null_buffers=every:N with N >= 1"},
        {"null_buffers=some:2", "null_buffers=every:N"},
        {"deliver_change=1.0", "deliver_change=SECONDS:HZ"},
        {"tap_in_use_destroy=later", "tap_in_use_destroy=notify\\|nope"},
        {"create_tap_result=none", "create_tap_result=unknown"},
        {"no_io=yes", "no_io=0\\|1"},
        {"proc=1:440:0.5:-1:1:9", "proc=PID:HZ:AMPLITUDE"},
        {"sfmt_ready_after=soon", "bad number 'soon' for sfmt_ready_after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The pattern is searched for in the child's stderr, so a row may give only the start of a
        // message.
        EXPECT_DEATH(Scenario::parse(c.script), std::string("BREACH: scenario: ") + c.breach);
    }
}

}  // namespace
}  // namespace brevlo::coreaudio_model
