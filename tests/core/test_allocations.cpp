// The audio path (IO proc -> ring -> converter -> output handler) must not allocate once the
// first chunk has gone through: this binary replaces the global allocation functions to count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/audio_recorder.h"
#include "support/capturing_logger.h"
#include "support/recording_output_handler.h"
#include "support/simulated_audio_hardware.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t size, std::size_t alignment = 0) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate(size, static_cast<std::size_t>(alignment))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate(size, static_cast<std::size_t>(alignment))) return p;
    throw std::bad_alloc();
}
// The replacements above allocate with malloc, so free is the matching release; GCC cannot see
// through the replacement and warns at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brevlo {
namespace {

using test::NullOutputHandler;
using test::ScopedLogger;
using test::SimulatedAudioHardware;
using test::SimulatedScenario;

TEST(AudioPath, AllocatesNothingAfterTheFirstChunk) {
    const struct {
        const char* name;
        const char* scenario;
        std::optional<double> rate;
        std::uint32_t cycleFrames;
    } cases[] = {
        {"device format", "io_thread=0", std::nullopt, 480},
        {"downsampled", "io_thread=0", 16000, 480},
        {"non-interleaved, downsampled", "io_thread=0,buffers=planar", 16000, 480},
        {"upsampled", "io_thread=0,rate=44100", 48000, 441},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logger;
        const SimulatedScenario scenario = SimulatedScenario::parse(c.scenario);
        SimulatedAudioHardware hardware(scenario);
        hw::AudioObjectID device = 0;
        ASSERT_EQ(hardware.createAggregateDevice({}, &device), hw::noErr);
        const auto output = std::make_shared<NullOutputHandler>();
        AudioRecorder recorder(hardware, device, output, c.rate, 0.2);
        recorder.startRecording();

        // Half a second: the first chunks size the converter's buffers and the simulated cycle.
        const auto cyclesPerSecond = static_cast<int>(scenario.sampleRate / c.cycleFrames);
        for (int i = 0; i < cyclesPerSecond / 2; ++i) ASSERT_TRUE(hardware.deliverCycle(c.cycleFrames));
        ASSERT_GT(output->bytes(), 0);
        const std::int64_t bytesBefore = output->bytes();
        const auto logLinesBefore = logger->entries().size();

        // Twelve seconds: more than the ring holds, so chunks wrap around its end as well.
        allocations = 0;
        counting = true;
        for (int i = 0; i < cyclesPerSecond * 12; ++i) hardware.deliverCycle(c.cycleFrames);
        counting = false;

        EXPECT_EQ(allocations.load(), 0);
        EXPECT_GT(output->bytes() - bytesBefore, 0);
        EXPECT_EQ(logger->entries().size(), logLinesBefore);
        recorder.stopRecording();
    }
}

}  // namespace
}  // namespace brevlo
