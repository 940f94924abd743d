// The aggregate device's body: our capture pw_stream, offered as F32 in the layout it is given
// at the graph's rate when it is made, both kept for its whole life. The node processes always,
// so silence flows at the real rate while nothing is linked. Created, queried and destroyed with
// the connection's lock held; the IO proc is called straight from PipeWire's real-time thread,
// with the node's layout folded to the stream's channels on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/pipewire/channel_fold.h"
#include "platform/pipewire/pipewire_connection.h"
#include "utils/callback_gate.h"

struct pw_stream;
struct spa_pod;

namespace brevlo::pw {

class CaptureStream {
public:
    // What the stream hands on: stereo, folded from the node's layout.
    static constexpr std::uint32_t kGraphChannels = 2;

    // `layout`: the node's channels (TapSelection::captureLayout), e.g. {"FL", "FR", "FC", ...}.
    CaptureStream(PipeWireConnection& connection, std::string nodeName, std::string description,
                  std::vector<std::string> layout);
    ~CaptureStream();

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Offers F32 stereo at `rate`. Returns 0 or a negative errno.
    int connect(std::uint32_t rate);

    const std::string& nodeName() const { return nodeName_; }
    const std::vector<std::string>& layout() const { return layout_; }
    // "Alive": streaming with a known format.
    bool isAlive() const { return streaming_ && rate_.has_value(); }
    bool hasFailed() const { return failed_; }
    // Failed, or taken away by the server (its node destroyed, the connection gone): no audio
    // will come any more.
    bool isLost() const { return failed_ || removed_; }
    // Called on the loop thread after each change of state.
    void setStateObserver(std::function<void()> observer) { stateObserver_ = std::move(observer); }
    std::optional<std::uint32_t> rate() const { return rate_; }
    // How often the session manager has set our format; more than once means it configured our
    // node again (it restarted), which resets our ports under the links that feed them.
    std::uint32_t formatsSet() const { return formatsSet_; }
    // Our node as the registry announced it (ID, serial, client): absent until then.
    const NodeEntry* node() const { return connection_.graph().findNodeByName(nodeName_); }

    // Main thread. From the next cycle on, each cycle's frames go to `proc` on PipeWire's
    // real-time thread, as one interleaved buffer of `outputChannels` (1 or 2) channels.
    void startIO(hw::AudioDeviceIOProc proc, void* clientData, hw::AudioObjectID device, std::uint32_t outputChannels);
    // Main thread. Returns once no call of the IO proc is under way or can begin.
    void stopIO() noexcept;

private:
    void onStateChanged(int state, const char* error);
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    void onProcess() noexcept;
    void deliver(const float* samples, std::size_t frames, const hw::AudioTimeStamp& at) noexcept;
    std::uint64_t framesToNanos(std::uint64_t frames) const noexcept;

    PipeWireConnection& connection_;
    const std::string nodeName_;
    const std::string description_;
    const std::vector<std::string> layout_;
    // Set by startIO while no cycle is delivered, read on the real-time thread.
    hw::AudioDeviceIOProc proc_ = nullptr;
    void* clientData_ = nullptr;
    hw::AudioObjectID device_ = 0;
    std::unique_ptr<ChannelFold> fold_;
    std::unique_ptr<float[]> folded_;  // real-time thread
    std::uint32_t ioRate_ = 0;         // the format's rate when startIO ran; 0: not known, no host times
    std::uint64_t sampleTime_ = 0;     // real-time thread: frames handed to the IO proc
    // Open from startIO to stopIO; the data thread's cycles deliver only through it.
    CallbackGate delivering_{CallbackGate::Initially::closed};
    pw_stream* stream_ = nullptr;
    std::unique_ptr<struct StreamHook> hook_;
    bool streaming_ = false;             // loop thread
    bool failed_ = false;                // loop thread
    bool removed_ = false;               // loop thread
    std::optional<std::uint32_t> rate_;  // loop thread
    std::uint32_t formatsSet_ = 0;       // loop thread
    std::function<void()> stateObserver_;
};

}  // namespace brevlo::pw
