// The audio path (IO proc -> ring -> writer -> chunker -> converter -> output handler) must not
// allocate from the first IO cycle on, on either thread: this binary replaces the global
// allocation functions to count. Nor may the audio thread take a page fault on memory the path
// owns (a first write to a page of the ring): the kernel's counts of the thread's minor faults
// tell.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <cmath>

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

// One cycle of a 440 Hz tone in the scenario's layout, made before anything is counted: the
// test's own buffers must not count against the audio path.
struct PreparedCycle {
    std::vector<std::vector<float>> channels;
    std::vector<hw::AudioBuffer> buffers;
    hw::AudioBufferList list;

    PreparedCycle(const SimulatedScenario& scenario, std::uint32_t frames) {
        const bool planar = !scenario.bufferChannels.empty();
        const std::uint32_t perBuffer = planar ? 1 : scenario.channels;
        channels.resize(planar ? scenario.channels : 1, std::vector<float>(std::size_t{frames} * perBuffer));
        for (auto& samples : channels)
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.5F * static_cast<float>(std::sin(2 * 3.14159265 * 440 * static_cast<double>(i / perBuffer) /
                                                                scenario.sampleRate));
        for (auto& samples : channels)
            buffers.push_back({perBuffer, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()});
        list = {static_cast<std::uint32_t>(buffers.size()), buffers.data()};
    }
};

// ThreadSanitizer keeps a shadow of every byte the program touches, faulted in on the first
// access whatever the program did before: its faults would say nothing about ours.
#if defined(__SANITIZE_THREAD__)
constexpr bool kFaultsTellUs = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kFaultsTellUs = false;
#else
constexpr bool kFaultsTellUs = true;
#endif
#else
constexpr bool kFaultsTellUs = true;
#endif

// Where the kernel counts per thread (Linux); elsewhere 0, and only the allocations are checked.
long minorFaultsOfThisThread() {
    if (!kFaultsTellUs) return 0;
#if defined(RUSAGE_THREAD)
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
#else
    return 0;
#endif
}

TEST(AudioPath, AllocatesNothingAndTouchesNoNewPageFromTheFirstCycleOn) {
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
        PreparedCycle cycle(scenario, c.cycleFrames);
        recorder.startRecording();
        const auto logLinesBefore = logger->entries().size();

        // Twelve seconds: more than the chunker holds, so chunks wrap around its end as well.
        // The writer is given time to keep up, as a device's pace would give it.
        const auto cyclesPerSecond = static_cast<int>(scenario.sampleRate / c.cycleFrames);
        const int cyclesPerChunk = cyclesPerSecond / 5;
        allocations = 0;
        counting = true;
        long faults = 0;
        for (int i = 0; i < cyclesPerSecond * 12; ++i) {
            // The audio thread is this one (the scenario has no IO thread of its own). A cycle that
            // first runs a branch (the first wake, the first wrap) may fault in a page of code;
            // the ring's pages (some 360 of them here, each faulted once if left untouched) must
            // all be there already.
            const long faultsBefore = minorFaultsOfThisThread();
            hardware.deliverRaw(cycle.list);
            if (i > 0) faults += minorFaultsOfThisThread() - faultsBefore;
            while (output->calls() < i / cyclesPerChunk - 2) std::this_thread::yield();
        }
        counting = false;

        EXPECT_EQ(allocations.load(), 0);
        EXPECT_LE(faults, 2);
        EXPECT_GT(output->bytes(), 0);
        EXPECT_EQ(logger->entries().size(), logLinesBefore);
        recorder.stopRecording();
    }
}

}  // namespace
}  // namespace brevlo
