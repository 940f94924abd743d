// The layer's capture thread allocates nothing once it has delivered its first cycle: every
// operator new on the thread that calls the IO proc is counted, while the model delivers packets,
// a gap, a discontinuity, a session that opens mid-run gets a client of its own (made on the
// session follower's thread, picked up by the capture thread), its process ends and its client
// leaves (let go of by the capture thread, destroyed on the follower's), and a later session's
// client takes the slot it left. The model's own calls on that thread allocate nothing either;
// they stand for Windows's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "core/audio_recorder.h"
#include "core/audio_tap_manager.h"
#include "platform/windows/wasapi_hardware.h"
#include "support/capturing_logger.h"
#include "support/recording_output_handler.h"
#include "support/wasapi_model/wasapi_model.h"

namespace {

std::atomic<std::thread::id> watched{};
std::atomic<bool> watching{false};
std::atomic<long> allocations{0};

void* counted(std::size_t size) {
    if (watching.load(std::memory_order_relaxed) && std::this_thread::get_id() == watched.load())
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace brevlo {
namespace {

// Stands between the layer and the recorder's IO proc: the first call names the capture thread
// and starts the count.
struct Watch {
    hw::AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
};
Watch watch;

hw::OSStatus watchingProc(hw::AudioObjectID device, const hw::AudioBufferList* input, const hw::AudioTimeStamp* time,
                          void* data) noexcept {
    if (!watching.load(std::memory_order_relaxed)) {
        watched.store(std::this_thread::get_id());
        watching.store(true);
    }
    return watch.proc(device, input, time, data);
}

// The recorder's calls, with its IO proc wrapped.
class WatchedHardware : public windows::WasapiHardware {
public:
    using WasapiHardware::WasapiHardware;
    hw::OSStatus deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc, void* clientData,
                                      hw::AudioDeviceIOProcID* outProcID) override {
        watch.proc = proc;
        return WasapiHardware::deviceCreateIOProcID(device, watchingProc, clientData, outProcID);
    }
};

TEST(WasapiCaptureThread, AllocatesNothingAfterItsFirstCycle) {
    test::ScopedLogger logger;
    auto model = std::make_shared<wasapi_model::ModelSystem>(wasapi_model::Scenario::parse(
        "proc=100:440:0.5,proc=200:660:0.5,proc=300:880:0.3:0.6,session_start=300:0.3,gap=0.5:0.1,"
        "discontinuity=0.8,proc=500:990:0.2:-1:1.1,parent=401:400"));
    {
        WatchedHardware hardware(model);
        hardware.setDeviceLostHandler([] {});
        AudioTapManager taps(hardware);
        taps.setupAudioTap(TapConfiguration({200, 400}, TapMuteBehavior::unmuted, true, false));
        auto output = std::make_shared<test::RecordingOutputHandler>();
        AudioRecorder recorder(hardware, *taps.getDeviceID(), output, std::nullopt, 0.1);
        recorder.startRecording();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        recorder.stopRecording();
        watching.store(false);
        EXPECT_TRUE(output->bytes().size() > 0);
    }
    const auto activations = model->activations();
    ASSERT_EQ(activations.size(), 3U) << "100 at the start, 300 and 500 once their sessions opened";
    EXPECT_EQ(activations[1].pid, 300);
    EXPECT_EQ(activations[2].pid, 500);
    const auto released = logger->find("A captured process ended; its capture is released");
    ASSERT_TRUE(released) << "300's client never left";
    EXPECT_EQ(released->value("pid"), "300");
    EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace brevlo
