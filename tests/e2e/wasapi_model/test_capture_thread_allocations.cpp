// The layer's capture thread allocates nothing once it has delivered its first cycle: every
// operator new on the thread that calls the IO proc is counted, while the model delivers packets,
// a gap, a discontinuity, a session that opens mid-run gets a client of its own (made on the
// session follower's thread, picked up by the capture thread), its process ends and its client
// leaves (let go of by the capture thread, destroyed on the follower's), and a later session's
// client takes the slot it left. The model's own calls on that thread allocate nothing either;
// they stand for Windows's.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/audio_recorder.h"
#include "core/audio_tap_manager.h"
#include "platform/windows/wasapi_hardware.h"
#include "support/capturing_logger.h"
#include "support/io_thread_allocations.h"
#include "support/recording_output_handler.h"
#include "support/wasapi_model/wasapi_model.h"

namespace brevlo {
namespace {

TEST(WasapiCaptureThread, AllocatesNothingAfterItsFirstCycle) {
    test::ScopedLogger logger;
    auto model = std::make_shared<wasapi_model::ModelSystem>(wasapi_model::Scenario::parse(
        "proc=100:440:0.5,proc=200:660:0.5,proc=300:880:0.3:0.6,session_start=300:0.3,gap=0.5:0.1,"
        "discontinuity=0.8,proc=500:990:0.2:-1:1.1,parent=401:400"));
    {
        test::IOThreadWatch<windows::WasapiHardware> hardware(model);
        hardware.setDeviceLostHandler([] {});
        AudioTapManager taps(hardware);
        taps.setupAudioTap(TapConfiguration({200, 400}, TapMuteBehavior::unmuted, true, false));
        auto output = std::make_shared<test::RecordingOutputHandler>();
        AudioRecorder recorder(hardware, *taps.getDeviceID(), output, std::nullopt, 0.1);
        recorder.startRecording();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        recorder.stopRecording();
        test::stopWatchingIOThread();
        EXPECT_TRUE(output->bytes().size() > 0);
    }
    const auto activations = model->activations();
    ASSERT_EQ(activations.size(), 3U) << "100 at the start, 300 and 500 once their sessions opened";
    EXPECT_EQ(activations[1].pid, 300);
    EXPECT_EQ(activations[2].pid, 500);
    const auto released = logger->find("A captured process ended; its capture is released");
    ASSERT_TRUE(released) << "300's client never left";
    EXPECT_EQ(released->value("pid"), "300");
    EXPECT_EQ(test::ioThreadAllocations(), 0);
}

}  // namespace
}  // namespace brevlo
