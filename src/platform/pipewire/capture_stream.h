// The aggregate device's body: our capture node, a pw_filter with one mono float input port per
// channel of the layout it is given, kept for its whole life. No adapter stands in front of it
// (a pw_stream always gets one: PW_STREAM_FLAG_NO_CONVERT is read nowhere in 0.3.65's stream.c),
// so nothing converts in our process: the node runs at the graph's rate, whatever that is at the
// moment, and the core follows each change of it with its own converter. The node processes
// always, so silence flows at the real rate while nothing is linked. Created, queried and
// destroyed with the connection's lock held; the IO proc is called straight from PipeWire's
// real-time thread, with the ports folded to the stream's channels on the way.
//
// The session manager leaves such a node alone. WirePlumber 0.4.13 hands every Stream/* node to
// si-audio-adapter, which looks for a format on the node itself (module-si-audio-adapter.c:136-147)
// and, since a filter has its formats on its ports only, makes no session item of it ("no usable
// format found", :255-260); the policy handles only session items (policy-node.lua:816-822). So it
// never links into the node, never configures or resets its ports, and never honours a target that
// names it: every link into it is the tap router's own.
#pragma once

#include <atomic>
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

struct pw_filter;
struct spa_io_position;

namespace brevlo::pw {

class CaptureStream {
public:
    // What the stream hands on: stereo, folded from the node's layout.
    static constexpr std::uint32_t kGraphChannels = 2;

    // `layout`: the node's channels (TapSelection::captureLayout), e.g. {"FL", "FR", "FC", ...},
    // one input port each, named "input_<channel>".
    CaptureStream(PipeWireConnection& connection, std::string nodeName, std::string description,
                  std::vector<std::string> layout);
    ~CaptureStream();

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Makes the node with its ports. Returns 0 or a negative errno.
    int connect();

    const std::string& nodeName() const { return nodeName_; }
    const std::vector<std::string>& layout() const { return layout_; }
    // "Alive": streaming, at a rate that is known.
    bool isAlive() const { return streaming_ && rate().has_value(); }
    bool hasFailed() const { return failed_; }
    // Failed, or taken away by the server (its node destroyed, the connection gone): no audio
    // will come any more.
    bool isLost() const { return failed_ || removed_; }
    // Called on the loop thread after each change of state.
    void setStateObserver(std::function<void()> observer) { stateObserver_ = std::move(observer); }
    // The rate the stream announces: the graph's rate at the node's first cycle, or before that
    // the rate of the driver the node has joined. Loop thread, or with the connection's lock.
    std::optional<std::uint32_t> rate() const;
    // The rate of the cycle being delivered, on the real-time thread, from inside the IO proc:
    // the graph's rate now, which differs from rate() once the graph has changed rate.
    std::uint32_t cycleRate() const noexcept { return cycleRate_.load(std::memory_order_relaxed); }
    // How often our node's ports were configured anew under the links that feed them. No session
    // manager configures a filter, and the filter keeps its ports, so this stays 0; the router
    // still rebuilds its links should it ever change.
    std::uint32_t formatsSet() const { return 0; }
    // Our node as the registry announced it (ID, serial, client): absent until then.
    const NodeEntry* node() const { return connection_.graph().findNodeByName(nodeName_); }

    // Main thread. From the next cycle on, each cycle's frames go to `proc` on PipeWire's
    // real-time thread, as one interleaved buffer of `outputChannels` (1 or 2) channels.
    void startIO(hw::AudioDeviceIOProc proc, void* clientData, hw::AudioObjectID device, std::uint32_t outputChannels);
    // Main thread. Returns once no call of the IO proc is under way or can begin.
    void stopIO() noexcept;

private:
    // The frames folded at a time; a longer cycle is handed on in several buffers.
    static constexpr std::size_t kFoldFrames = 8192;

    void onStateChanged(int state, const char* error);
    void onIOChanged(void* portData, std::uint32_t id, void* area, std::uint32_t size);
    void onProcess(const spa_io_position* position) noexcept;
    void deliver(std::size_t frames, const hw::AudioTimeStamp& at, std::uint32_t rate) noexcept;

    PipeWireConnection& connection_;
    const std::string nodeName_;
    const std::string description_;
    const std::vector<std::string> layout_;
    // Set by startIO while no cycle is delivered, read on the real-time thread.
    hw::AudioDeviceIOProc proc_ = nullptr;
    void* clientData_ = nullptr;
    hw::AudioObjectID device_ = 0;
    std::unique_ptr<ChannelFold> fold_;
    // Real-time thread: each port's samples of the cycle (null: silent), and the folded frames.
    std::vector<const float*> inputs_;
    std::vector<const float*> pieces_;  // the same from a later piece of a long cycle on
    std::unique_ptr<float[]> folded_;
    std::uint64_t sampleTime_ = 0;  // real-time thread: frames handed to the IO proc
    // Open from startIO to stopIO; the data thread's cycles deliver only through it.
    CallbackGate delivering_{CallbackGate::Initially::closed};
    pw_filter* filter_ = nullptr;
    std::vector<void*> ports_;  // the filter's port handles, in the layout's order
    std::unique_ptr<struct FilterHook> hook_;
    std::atomic<std::uint32_t> firstRate_{0};  // written once on the real-time thread
    // The driver's position, which it writes every cycle: loop thread, under the lock.
    const spa_io_position* position_ = nullptr;
    std::atomic<std::uint32_t> cycleRate_{0};  // real-time thread
    bool streaming_ = false;                   // loop thread
    bool failed_ = false;                      // loop thread
    bool removed_ = false;                     // loop thread
    std::function<void()> stateObserver_;
};

}  // namespace brevlo::pw
