// PipeWire's data thread allocates nothing in our code once it has delivered its first cycle:
// every operator new on the thread that calls the IO proc is counted while a real session plays
// into the capture node (a 48 kHz player, then, with the graph allowed to change rate, a 44.1 kHz
// one, so that the node's cycles change rate under the recorder and the core's converter follows),
// players come and go and the router relinks. PipeWire's own calls on the thread use malloc,
// which AddressSanitizer keeps to itself; they are real-time safe by PipeWire's design. Run inside
// `scripts/pw-session run --`.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_recorder.h"
#include "core/audio_tap_manager.h"
#include "platform/pipewire/pipewire_audio_hardware.h"
#include "support/capturing_logger.h"
#include "support/recording_output_handler.h"

extern char** environ;

namespace {

std::atomic<std::thread::id> watched{};
std::atomic<bool> watching{false};
std::atomic<long> allocations{0};

void* counted(std::size_t size, std::size_t alignment = 0) {
    if (watching.load(std::memory_order_relaxed) && std::this_thread::get_id() == watched.load())
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* memory = alignment > alignof(std::max_align_t)
                       ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                       : std::malloc(size);
    if (memory) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return counted(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return counted(size, static_cast<std::size_t>(alignment));
}
// The replacements allocate with malloc, so free is the matching release; GCC cannot see through
// the replacement and warns at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace brevlo {
namespace {

// Stands between the layer and the recorder's IO proc: the first call names the data thread and
// starts the count.
struct Watch {
    hw::AudioDeviceIOProc proc = nullptr;
    const hw::AudioHardware* hardware = nullptr;
    std::atomic<long> cycles{0};
    std::atomic<bool> sawOtherRate{false};  // a cycle at another rate than the first
};
Watch watch;

hw::OSStatus watchingProc(hw::AudioObjectID device, const hw::AudioBufferList* input, const hw::AudioTimeStamp* time,
                          void* data) noexcept {
    if (!watching.load(std::memory_order_relaxed)) {
        watched.store(std::this_thread::get_id());
        watching.store(true);
    }
    watch.cycles.fetch_add(1, std::memory_order_relaxed);
    if (watch.hardware->currentInputSampleRate(device) == 44100) watch.sawOtherRate.store(true);
    return watch.proc(device, input, time, data);
}

class WatchedHardware : public pw::PipeWireAudioHardware {
public:
    hw::OSStatus deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc, void* clientData,
                                      hw::AudioDeviceIOProcID* outProcID) override {
        watch.proc = proc;
        return PipeWireAudioHardware::deviceCreateIOProcID(device, watchingProc, clientData, outProcID);
    }
};

// A stereo float WAV of a tone, for pw-play.
std::string toneFile(const std::string& name, std::uint32_t rate, double seconds) {
    const std::string path = std::string(std::getenv("PW_SESSION_DIR") ? std::getenv("PW_SESSION_DIR") : "/tmp") +
                             "/" + name + ".wav";
    const auto frames = static_cast<std::uint32_t>(rate * seconds);
    const std::uint32_t dataBytes = frames * 2 * 4;
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(2);
    u32(rate);
    u32(rate * 8);
    u16(8);
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float v = 0.5F * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
        out.write(reinterpret_cast<const char*>(&v), 4);
        out.write(reinterpret_cast<const char*>(&v), 4);
    }
    return path;
}

pid_t play(const std::string& path) {
    const char* argv[] = {"pw-play", path.c_str(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, "pw-play", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

void settle(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
}

void allowRates(const char* rates) {
    const std::string command = std::string("pw-metadata -n settings 0 clock.allowed-rates '") + rates + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(PipeWireDataThread, AllocatesNothingAfterItsFirstCycle) {
    allowRates("[ 44100 48000 ]");
    const std::string at48k = toneFile("alloc48k", 48000, 1.0);
    const std::string at44k = toneFile("alloc44k", 44100, 1.5);
    test::ScopedLogger logger;
    {
        WatchedHardware hardware;
        watch.hardware = &hardware;
        hardware.setDeviceLostHandler([] {});
        AudioTapManager taps(hardware);
        taps.setupAudioTap(TapConfiguration({}, TapMuteBehavior::unmuted, true, true));
        auto output = std::make_shared<test::RecordingOutputHandler>();
        AudioRecorder recorder(hardware, *taps.getDeviceID(), output, std::nullopt, 0.1);
        recorder.startRecording();
        settle(play(at48k));
        // The graph is idle again: the next player's rate becomes the graph's.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        settle(play(at44k));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        recorder.stopRecording();
        watching.store(false);
        EXPECT_GT(output->bytes().size(), 0U);
    }
    allowRates("[ 48000 ]");
    EXPECT_GT(watch.cycles.load(), 20);
    EXPECT_TRUE(watch.sawOtherRate.load()) << "the graph never changed rate: the change went untested";
    EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace brevlo
