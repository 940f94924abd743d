// The Core Foundation glue and the main run loop on a real Mac. Nothing here needs an audio
// device or the System Audio Recording permission, so it runs on hosted runners too.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/coreaudio/cf_property_list.h"
#include "platform/coreaudio/core_audio_hardware.h"
#include "platform/coreaudio/main_run_loop.h"
#include "platform/coreaudio/property_list.h"

namespace brevlo::coreaudio {
namespace {

// Generous: a wait this long only ends by timing out when stop() is broken.
constexpr double kLongWaitSeconds = 30.0;

CFTypeRef valueFor(CFDictionaryRef dictionary, const char* key) {
    const auto cfKey = makeCFPropertyList(PropertyValue{std::string(key)});
    return CFDictionaryGetValue(dictionary, cfKey.get());
}

TEST(CoreAudioMacOSPropertyList, AggregateDictionaryHasTheTypesCoreAudioReads) {
    hw::AggregateDeviceDescription description;
    description.name = "brevlo-aggregate-device";
    description.uid = "6F1C2E7A-0B4D-4C1E-9A57-3D2B8E6F0A11";
    description.isPrivate = true;
    const auto object = makeCFPropertyList(PropertyValue{aggregateDeviceProperties(description)});
    ASSERT_TRUE(object);
    ASSERT_EQ(CFGetTypeID(object.get()), CFDictionaryGetTypeID());
    const auto dictionary = static_cast<CFDictionaryRef>(object.get());
    // No "master": without sub-devices there is no main sub-device UID to name.
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 5);

    const CFTypeRef name = valueFor(dictionary, "name");
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(CFGetTypeID(name), CFStringGetTypeID());
    EXPECT_EQ(utf8FromCFString(static_cast<CFStringRef>(name)), "brevlo-aggregate-device");

    EXPECT_EQ(valueFor(dictionary, "master"), nullptr);

    for (const auto& [key, expected] : {std::pair{"private", true}, std::pair{"stacked", false}}) {
        const CFTypeRef flag = valueFor(dictionary, key);
        ASSERT_NE(flag, nullptr) << key;
        ASSERT_EQ(CFGetTypeID(flag), CFBooleanGetTypeID()) << key;
        EXPECT_EQ(CFBooleanGetValue(static_cast<CFBooleanRef>(flag)) != 0, expected) << key;
    }

    const CFTypeRef subdevices = valueFor(dictionary, "subdevices");
    ASSERT_NE(subdevices, nullptr);
    ASSERT_EQ(CFGetTypeID(subdevices), CFArrayGetTypeID());
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(subdevices)), 0);
}

TEST(CoreAudioMacOSPropertyList, TapListIsAnArrayOfStrings) {
    const auto object = makeCFPropertyList(PropertyValue{tapListProperty({"tap-uid-1", "tap-uid-2"})});
    ASSERT_TRUE(object);
    ASSERT_EQ(CFGetTypeID(object.get()), CFArrayGetTypeID());
    const auto array = static_cast<CFArrayRef>(object.get());
    ASSERT_EQ(CFArrayGetCount(array), 2);
    EXPECT_EQ(utf8FromCFString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, 1))), "tap-uid-2");
}

TEST(CoreAudioMacOSPropertyList, StringsRoundTripAsUTF8AndInvalidUTF8IsRefused) {
    for (const std::string text : {"", "BuiltInSpeakerDevice", "Brevlo \xc3\xbc \xe9\x9f\xb3 \xf0\x9f\x8e\xa7"}) {
        const auto string = makeCFPropertyList(PropertyValue{text});
        ASSERT_TRUE(string);
        EXPECT_EQ(utf8FromCFString(static_cast<CFStringRef>(string.get())), text);
    }
    EXPECT_FALSE(makeCFPropertyList(PropertyValue{std::string("\xff\xfe")}));
    EXPECT_FALSE(makeCFPropertyList(PropertyValue{tapListProperty({"ok", "\xc3"})}));
}

TEST(CoreAudioMacOSRunLoop, SliceTimesOutInsteadOfFinishing) {
    // An empty run loop reports finished at once, which would end the capture as it starts.
    MainRunLoop loop;
    EXPECT_EQ(loop.runInMode(0.05), hw::RunLoopResult::timedOut);
}

TEST(CoreAudioMacOSRunLoop, StopBeforeTheWaitEndsTheNextSliceOnly) {
    MainRunLoop loop;
    loop.stop();
    loop.stop();
    EXPECT_EQ(loop.runInMode(kLongWaitSeconds), hw::RunLoopResult::stopped);
    EXPECT_EQ(loop.runInMode(0.05), hw::RunLoopResult::timedOut);
}

MainRunLoop* signalledLoop = nullptr;
void stopFromHandler(int) { signalledLoop->stop(); }

TEST(CoreAudioMacOSRunLoop, SignalHandlerEndsARunningWait) {
    MainRunLoop loop;
    signalledLoop = &loop;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = stopFromHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t mainThread = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        // Keep signalling until the wait has ended, so that a signal sent before the wait began
        // cannot make the test pass by accident or hang it.
        while (!done) {
            pthread_kill(mainThread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto result = loop.runInMode(kLongWaitSeconds);
    done = true;
    sender.join();

    EXPECT_EQ(result, hw::RunLoopResult::stopped);
    ::sigaction(SIGUSR1, &previous, nullptr);
    signalledLoop = nullptr;
}

TEST(CoreAudioMacOSHardware, UnknownObjectsAndHandlesAreRefused) {
    CoreAudioHardware hardware;
    std::uint32_t alive = 7;
    EXPECT_NE(hardware.getDeviceIsAlive(hw::kAudioObjectUnknown, &alive), hw::noErr);

    int unrelated = 0;
    const auto foreign = reinterpret_cast<hw::AudioDeviceIOProcID>(&unrelated);
    EXPECT_EQ(hardware.deviceStart(hw::kAudioObjectUnknown, foreign), hw::kAudioHardwareBadObjectError);
    EXPECT_EQ(hardware.deviceStop(hw::kAudioObjectUnknown, foreign), hw::kAudioHardwareBadObjectError);
    EXPECT_EQ(hardware.deviceDestroyIOProcID(hw::kAudioObjectUnknown, foreign), hw::kAudioHardwareBadObjectError);
}

}  // namespace
}  // namespace brevlo::coreaudio
