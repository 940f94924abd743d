// PipeWire's data thread allocates nothing in our code once it has delivered its first cycle:
// every operator new on the thread that calls the IO proc is counted while a real session plays
// into the capture node (a 48 kHz player, then, with the graph allowed to change rate, a 44.1 kHz
// one, so that the node's cycles change rate under the recorder and the core's converter follows),
// players come and go and the router relinks. PipeWire's own calls on the thread use malloc,
// which AddressSanitizer keeps to itself; they are real-time safe by PipeWire's design. Run inside
// `scripts/pw-session run --`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/audio_recorder.h"
#include "core/audio_tap_manager.h"
#include "platform/pipewire/pipewire_audio_hardware.h"
#include "support/capturing_logger.h"
#include "support/io_thread_allocations.h"
#include "support/recording_output_handler.h"

namespace brevlo {
namespace {

const hw::AudioHardware* layer = nullptr;
std::atomic<bool> sawOtherRate{false};  // a cycle at another rate than the first

// On the data thread, inside the IO call: what the layer says of the cycle's rate.
void lookAtTheRate(hw::AudioObjectID device) {
    if (layer->currentInputSampleRate(device) == 44100) sawOtherRate.store(true);
}

// A file of a 440 Hz tone at `rate`, stereo float, for pw-play.
std::string toneFile(std::uint32_t rate, double seconds) {
    const char* folder = std::getenv("PW_SESSION_DIR");
    const std::string path = std::string(folder ? folder : "/tmp") + "/tone" + std::to_string(rate) + ".wav";
    const std::string command = "sox -n -r " + std::to_string(rate) + " -c 2 -b 32 -e float " + path + " synth " +
                                std::to_string(seconds) + " sine 440 vol 0.5";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
}

void playToTheEnd(const std::string& path) { EXPECT_EQ(std::system(("pw-play " + path).c_str()), 0); }

void allowRates(const char* rates) {
    const std::string command = std::string("pw-metadata -n settings 0 clock.allowed-rates '") + rates + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(PipeWireDataThread, AllocatesNothingAfterItsFirstCycle) {
    allowRates("[ 44100 48000 ]");
    const std::string at48k = toneFile(48000, 1.0);
    const std::string at44k = toneFile(44100, 1.5);
    test::ScopedLogger logger;
    {
        test::IOThreadWatch<pw::PipeWireAudioHardware> hardware;
        layer = &hardware;
        test::setIOCycleObserver(lookAtTheRate);
        hardware.setDeviceLostHandler([] {});
        AudioTapManager taps(hardware);
        taps.setupAudioTap(TapConfiguration({}, TapMuteBehavior::unmuted, true, true));
        auto output = std::make_shared<test::RecordingOutputHandler>();
        AudioRecorder recorder(hardware, *taps.getDeviceID(), output, std::nullopt, 0.1);
        recorder.startRecording();
        playToTheEnd(at48k);
        // The graph is idle again: the next player's rate becomes the graph's.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        playToTheEnd(at44k);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        recorder.stopRecording();
        test::stopWatchingIOThread();
        EXPECT_GT(output->bytes().size(), 0U);
    }
    allowRates("[ 48000 ]");
    EXPECT_GT(test::ioThreadCycles(), 20);
    EXPECT_TRUE(sawOtherRate.load()) << "the graph never changed rate: the change went untested";
    EXPECT_EQ(test::ioThreadAllocations(), 0);
}

}  // namespace
}  // namespace brevlo
