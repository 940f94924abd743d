#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "platform/pipewire/io_proc_runner.h"
#include "support/capturing_logger.h"

namespace brevlo::pw {
namespace {

// What the IO proc saw: every sample in order, the shape of each call, and the thread.
struct Sink {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<std::uint32_t> channelsPerCall;
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> calledAfterStop{false};
    // When set, the first call stalls (as a blocked stdout would) until `resume` is released.
    std::atomic<bool> stallFirstCall{false};
    std::atomic<bool> stalled{false};
    std::binary_semaphore resume{0};

    static hw::OSStatus proc(hw::AudioObjectID, const hw::AudioBufferList* list, void* data) noexcept {
        auto* self = static_cast<Sink*>(data);
        if (self->stopped) self->calledAfterStop = true;
        if (self->stallFirstCall.exchange(false)) {
            self->stalled = true;
            self->resume.acquire();
        }
        const hw::AudioBuffer& b = list->mBuffers[0];
        std::lock_guard lock(self->mutex);
        const auto* f = static_cast<const float*>(b.mData);
        self->samples.insert(self->samples.end(), f, f + b.mDataByteSize / sizeof(float));
        self->channelsPerCall.push_back(list->mNumberBuffers == 1 ? b.mNumberChannels : 0);
        ++self->calls;
        return hw::noErr;
    }
};

// Stereo frames (n, -n) for n = first, first + 1, ...
std::vector<float> frames(int first, int count) {
    std::vector<float> samples;
    for (int n = first; n < first + count; ++n) {
        samples.push_back(static_cast<float>(n));
        samples.push_back(static_cast<float>(-n));
    }
    return samples;
}

TEST(IOProcRunner, HandsEveryPushedFrameToTheIOProcInOrderAndNothingAfterStop) {
    IOProcRunner runner(4096, 2);
    Sink sink;
    runner.push(frames(-5, 5).data(), 5);  // before start: not for this IO proc
    runner.start(&Sink::proc, &sink, 7, 2);
    for (int block = 0; block < 40; ++block) runner.push(frames(block * 100, 100).data(), 100);
    runner.stop();
    sink.stopped = true;
    runner.push(frames(4000, 100).data(), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    EXPECT_FALSE(sink.calledAfterStop);
    EXPECT_EQ(sink.samples, frames(0, 4000));  // stop handed out what the ring held
    for (std::uint32_t channels : sink.channelsPerCall) EXPECT_EQ(channels, 2u);
}

TEST(IOProcRunner, MixesMonoAsTheMeanOfLeftAndRightWithoutClamping) {
    struct Case {
        float left, right, mono;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 0.5f}, {1.0f, -1.0f, 0.0f}, {0.25f, 0.75f, 0.5f}, {1.5f, 1.5f, 1.5f}, {-0.5f, 0.0f, -0.25f}};
    IOProcRunner runner(1024, 2);
    Sink sink;
    runner.start(&Sink::proc, &sink, 7, 1);
    for (const Case& c : cases) {
        const float frame[] = {c.left, c.right};
        runner.push(frame, 1);
    }
    runner.stop();
    ASSERT_EQ(sink.samples.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_FLOAT_EQ(sink.samples[i], cases[i].mono) << i;
    for (std::uint32_t channels : sink.channelsPerCall) EXPECT_EQ(channels, 1u);
}

TEST(IOProcRunner, DropsWholeBlocksWhenTheConsumerStallsAndReportsTheLoss) {
    test::ScopedLogger logger;
    IOProcRunner runner(256, 2);
    Sink sink;
    sink.stallFirstCall = true;
    runner.start(&Sink::proc, &sink, 7, 2);
    // The first block is taken out and held by the stalled IO proc; the ring (256 frames) then
    // takes two more blocks of 100 frames and must drop the other three whole.
    runner.push(frames(0, 100).data(), 100);
    while (!sink.stalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int block = 1; block < 6; ++block) runner.push(frames(block * 100, 100).data(), 100);
    sink.resume.release();
    runner.stop();

    EXPECT_EQ(sink.samples.size() % 2, 0u);
    for (std::size_t i = 0; i + 1 < sink.samples.size(); i += 2) EXPECT_EQ(sink.samples[i], -sink.samples[i + 1]);
    std::vector<float> expected = frames(0, 300);
    EXPECT_EQ(sink.samples, expected);
    const auto line = logger->find("Audio dropped: the capture ring was full");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->type, MessageType::error);
    EXPECT_EQ(line->value("frames_lost"), "300");
}

}  // namespace
}  // namespace brevlo::pw
