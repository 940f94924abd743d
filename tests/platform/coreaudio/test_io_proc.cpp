#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/io_buffer_list_bridge.h"
#include "platform/coreaudio/io_proc_context.h"
#include "support/capturing_logger.h"

namespace brevlo::coreaudio {
namespace {

// Core Audio's buffer and list shapes (own fields, same names), with room for N buffers.
struct PlatformBuffer {
    std::uint32_t mNumberChannels;
    std::uint32_t mDataByteSize;
    void* mData;
};

template <std::size_t N>
struct PlatformList {
    std::uint32_t mNumberBuffers;
    PlatformBuffer mBuffers[N];
};

struct BufferShape {
    std::uint32_t channels;
    std::uint32_t bytes;
    bool disabled;  // Core Audio passes a null mData for a disabled stream
};

struct ListCase {
    const char* label;
    std::vector<BufferShape> buffers;
};

class CoreAudioBufferListBridge : public testing::TestWithParam<ListCase> {};

TEST_P(CoreAudioBufferListBridge, PassesEveryBufferOnUnchanged) {
    const auto& shapes = GetParam().buffers;
    std::array<std::array<float, 16>, 4> storage{};
    PlatformList<4> input{};
    input.mNumberBuffers = static_cast<std::uint32_t>(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i)
        input.mBuffers[i] = {shapes[i].channels, shapes[i].bytes, shapes[i].disabled ? nullptr : storage[i].data()};

    IOBufferListBridge bridge;
    const hw::AudioBufferList& list = bridge.convert(&input);

    ASSERT_EQ(list.mNumberBuffers, shapes.size());
    ASSERT_NE(list.mBuffers, nullptr);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list.mBuffers[i].mNumberChannels, input.mBuffers[i].mNumberChannels);
        EXPECT_EQ(list.mBuffers[i].mDataByteSize, input.mBuffers[i].mDataByteSize);
        EXPECT_EQ(list.mBuffers[i].mData, input.mBuffers[i].mData);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , CoreAudioBufferListBridge,
    testing::Values(ListCase{"InterleavedStereo", {{2, 64, false}}},
                    ListCase{"NonInterleavedStereo", {{1, 32, false}, {1, 32, false}}},
                    ListCase{"MixedChannelCounts", {{2, 64, false}, {1, 32, false}, {4, 16, false}}},
                    ListCase{"DisabledStream", {{2, 64, false}, {1, 0, true}}}, ListCase{"NoBuffers", {}}),
    [](const testing::TestParamInfo<ListCase>& param) { return std::string(param.param.label); });

TEST(CoreAudioBufferListBridgeLimits, NullListBecomesAnEmptyList) {
    IOBufferListBridge bridge;
    const hw::AudioBufferList& list = bridge.convert(static_cast<const PlatformList<1>*>(nullptr));
    EXPECT_EQ(list.mNumberBuffers, 0U);
}

TEST(CoreAudioBufferListBridgeLimits, LongListIsCutToCapacityWithoutOverrun) {
    constexpr std::size_t kCount = IOBufferListBridge::kCapacity + 3;
    PlatformList<kCount> input{};
    input.mNumberBuffers = kCount;
    for (std::uint32_t i = 0; i < kCount; ++i) input.mBuffers[i] = {1, i, nullptr};

    IOBufferListBridge bridge;
    const hw::AudioBufferList& list = bridge.convert(&input);

    ASSERT_EQ(list.mNumberBuffers, IOBufferListBridge::kCapacity);
    EXPECT_EQ(list.mBuffers[IOBufferListBridge::kCapacity - 1].mDataByteSize, IOBufferListBridge::kCapacity - 1);
}

TEST(CoreAudioBufferListBridgeLimits, ShorterCycleAfterLongerOneReportsItsOwnCount) {
    int sample = 0;
    PlatformList<3> three{3, {{1, 4, &sample}, {1, 4, &sample}, {1, 4, &sample}}};
    PlatformList<1> one{1, {{2, 8, &sample}}};

    IOBufferListBridge bridge;
    bridge.convert(&three);
    const hw::AudioBufferList& list = bridge.convert(&one);

    ASSERT_EQ(list.mNumberBuffers, 1U);
    EXPECT_EQ(list.mBuffers[0].mNumberChannels, 2U);
}

// What the core's IO proc saw, through its client data.
struct Delivery {
    int calls = 0;
    hw::AudioObjectID device = 0;
    std::uint32_t buffers = 0;
    std::uint32_t firstChannels = 0;
    const void* firstData = nullptr;
    hw::AudioTimeStamp time{};
};

// A cycle's input time as the trampoline passes it on.
hw::AudioTimeStamp stampOf(double sampleTime, std::uint64_t hostNanos) {
    hw::AudioTimeStamp stamp;
    stamp.mSampleTime = sampleTime;
    stamp.mHostTime = hostNanos;
    stamp.mFlags = hw::kAudioTimeStampSampleHostTimeValid;
    return stamp;
}

hw::OSStatus recordDelivery(hw::AudioObjectID device, const hw::AudioBufferList* input, const hw::AudioTimeStamp* time,
                            void* clientData) noexcept {
    auto* delivery = static_cast<Delivery*>(clientData);
    ++delivery->calls;
    delivery->time = *time;
    delivery->device = device;
    delivery->buffers = input->mNumberBuffers;
    delivery->firstChannels = input->mNumberBuffers > 0 ? input->mBuffers[0].mNumberChannels : 0;
    delivery->firstData = input->mNumberBuffers > 0 ? input->mBuffers[0].mData : nullptr;
    return 7;
}

TEST(CoreAudioIOProcContext, DeliversTheConvertedListAndClientDataToTheCoresProc) {
    Delivery delivery;
    IOProcRegistry registry;
    IOProcContext& context = registry.add(&recordDelivery, &delivery);
    float samples[4] = {};
    PlatformList<2> input{2, {{1, 8, samples}, {1, 8, samples + 2}}};

    EXPECT_EQ(context.deliver(42, &input, stampOf(1024, 5'000'000'000)), 7);

    EXPECT_EQ(delivery.calls, 1);
    EXPECT_EQ(delivery.device, 42U);
    EXPECT_EQ(delivery.buffers, 2U);
    EXPECT_EQ(delivery.firstChannels, 1U);
    EXPECT_EQ(delivery.firstData, samples);
    EXPECT_EQ(delivery.time.mSampleTime, 1024);
    EXPECT_EQ(delivery.time.mHostTime, 5'000'000'000U);
    EXPECT_EQ(delivery.time.mFlags, hw::kAudioTimeStampSampleHostTimeValid);
}

TEST(CoreAudioIOProcRegistry, FindsOnlyTheHandlesItGaveOutAndStillHolds) {
    Delivery a;
    Delivery b;
    IOProcRegistry registry;
    IOProcContext& first = registry.add(&recordDelivery, &a);
    IOProcContext& second = registry.add(&recordDelivery, &b);
    const auto firstHandle = IOProcRegistry::handleOf(first);
    const auto secondHandle = IOProcRegistry::handleOf(second);

    EXPECT_NE(firstHandle, secondHandle);
    EXPECT_EQ(registry.find(firstHandle), &first);
    EXPECT_EQ(registry.find(secondHandle), &second);
    EXPECT_EQ(registry.find(nullptr), nullptr);
    int unrelated = 0;
    EXPECT_EQ(registry.find(reinterpret_cast<hw::AudioDeviceIOProcID>(&unrelated)), nullptr);

    registry.remove(first);
    EXPECT_EQ(registry.find(firstHandle), nullptr);
    EXPECT_EQ(registry.find(secondHandle), &second);
    EXPECT_EQ(registry.size(), 1U);
}

TEST(CoreAudioIOProcRegistry, ALateCallbackOfAnAbandonedContextReachesNeitherItNorTheFreedClientData) {
    auto delivery = std::make_unique<Delivery>();
    IOProcRegistry registry;
    IOProcContext& context = registry.add(&recordDelivery, delivery.get());
    const auto handle = IOProcRegistry::handleOf(context);

    registry.abandon(context);
    EXPECT_EQ(registry.find(handle), nullptr);
    EXPECT_EQ(registry.size(), 0U);
    // Its owner frees the client data once the IO proc is given up.
    delivery.reset();

    // Core Audio could not destroy the IO proc, so it may still call in: the context must still
    // be valid memory, and the call must stop there (AddressSanitizer reports either otherwise).
    PlatformList<1> input{1, {{2, 8, nullptr}}};
    EXPECT_EQ(context.deliver(9, &input, stampOf(0, 1)), hw::noErr);
}

// The first cycles are held until their rate is known, then handed on in order with that rate in
// place; NULL data reaches the core as zeros of the same size.
struct Seen {
    int calls = 0;
    std::uint32_t bytes = 0;
    bool zerosWhereNull = true;
    bool timesInOrder = true;  // each cycle's sample time is the last one's plus its frames
    double lastSampleTime = -512;
};

hw::OSStatus recordSeen(hw::AudioObjectID, const hw::AudioBufferList* input, const hw::AudioTimeStamp* time,
                        void* clientData) noexcept {
    auto* seen = static_cast<Seen*>(clientData);
    ++seen->calls;
    if (time->mSampleTime != seen->lastSampleTime + 512) seen->timesInOrder = false;
    seen->lastSampleTime = time->mSampleTime;
    seen->bytes += input->mBuffers[0].mDataByteSize;
    const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
    if (samples == nullptr) seen->zerosWhereNull = false;
    return hw::noErr;
}

TEST(CoreAudioIOProcContext, HoldsTheFirstCyclesUntilTheirRateIsMeasured) {
    test::ScopedLogger logger;
    CaptureWatch watch;
    watch.setInputRate(7, 48000);
    Seen seen;
    IOProcRegistry registry;
    IOProcContext& context = registry.add(&recordSeen, &seen, &watch, 7);
    std::vector<float> samples(512, 0.25F);
    PlatformList<1> input{1, {{1, 512 * 4, samples.data()}}};
    // Real cycles at 44.1 kHz: 0.3 s of them are held.
    const auto start = std::chrono::steady_clock::now();
    int cycles = 0;
    while (seen.calls == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        context.deliver(99, &input, stampOf(cycles * 512.0, static_cast<std::uint64_t>(cycles) * 11'609'977));
        ++cycles;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(cycles * 512 / 44100.0)));
    }
    EXPECT_GE(cycles, 20) << "held for the first 0.3 s";
    EXPECT_EQ(seen.calls, cycles) << "every held cycle handed on, in one go";
    EXPECT_EQ(watch.inputRate(7), 44100) << "with the measured rate in place before the first";
    EXPECT_TRUE(seen.timesInOrder) << "each with the time it came with";
    // A NULL buffer keeps its time: zeros of its size.
    PlatformList<1> empty{1, {{1, 512 * 4, nullptr}}};
    context.deliver(99, &empty, stampOf(cycles * 512.0, 0));
    EXPECT_EQ(seen.calls, cycles + 1);
    EXPECT_TRUE(seen.zerosWhereNull);
}

TEST(CoreAudioDeliveredRate, ReplacesTheAnnouncedRateOnlyWhenItDiffersAndUntilThatChanges) {
    const struct {
        double measured;
        double expected;  // what the core is told, announced 48 kHz
    } cases[] = {
        {44093.0, 44100},  // macOS 14: the output device's rate under the tap's 48 kHz
        {96310.0, 96000},
        {47200.0, 48000},  // within 2 %: jitter, not another rate
        {33000.0, 33000},  // no common rate near it: taken as measured
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.measured);
        test::ScopedLogger logger;
        CaptureWatch watch;
        watch.setInputRate(7, 48000);
        watch.noteDeliveredRate(8, c.measured);
        EXPECT_EQ(watch.inputRate(7), 48000) << "another device's frames say nothing";
        watch.noteDeliveredRate(7, c.measured);
        EXPECT_EQ(watch.inputRate(7), c.expected);
        // The stream's rate changes: the old measurement no longer stands.
        watch.setInputRate(7, 32000);
        EXPECT_EQ(watch.inputRate(7), 32000);
    }
}

}  // namespace
}  // namespace brevlo::coreaudio
