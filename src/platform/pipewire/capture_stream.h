// The aggregate device's body: our capture pw_stream, offered as F32 in the default sink's layout
// at the graph's rate when it is made, both kept for its whole life, and folded to stereo. The node processes always, so silence flows at the real rate while nothing is
// linked. Created, queried and destroyed with the connection's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/pipewire/io_proc_runner.h"
#include "platform/pipewire/pipewire_connection.h"

struct pw_stream;
struct spa_pod;

namespace brevlo::pw {

class CaptureStream {
public:
    // What the stream hands on: stereo, folded from the node's layout.
    static constexpr std::uint32_t kGraphChannels = 2;

    // `layout`: the node's channels (the default sink's), e.g. {"FL", "FR"}.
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

    IOProcRunner& runner() { return *runner_; }

private:
    void onStateChanged(int state, const char* error);
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    void onProcess() noexcept;

    PipeWireConnection& connection_;
    const std::string nodeName_;
    const std::string description_;
    const std::vector<std::string> layout_;
    std::unique_ptr<IOProcRunner> runner_;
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
