#include "platform/pipewire/capture_stream.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <algorithm>
#include <cerrno>

#include "log/brevlo_logger.h"
#include "utils/stop_signals_blocked.h"

namespace brevlo::pw {

struct FilterHook {
    spa_hook listener{};
};

CaptureStream::CaptureStream(PipeWireConnection& connection, std::string nodeName, std::string description,
                             std::vector<std::string> layout)
    : connection_(connection),
      nodeName_(std::move(nodeName)),
      description_(std::move(description)),
      layout_(layout.empty() ? std::vector<std::string>{"FL", "FR"} : std::move(layout)),
      inputs_(layout_.size(), nullptr),
      pieces_(layout_.size(), nullptr),
      hook_(std::make_unique<FilterHook>()) {}

CaptureStream::~CaptureStream() {
    stopIO();
    if (filter_) {
        spa_hook_remove(&hook_->listener);
        pw_filter_disconnect(filter_);
        pw_filter_destroy(filter_);
    }
}

int CaptureStream::connect() {
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
                          PW_KEY_MEDIA_CLASS, "Stream/Input/Audio", PW_KEY_NODE_NAME, nodeName_.c_str(),
                          PW_KEY_NODE_DESCRIPTION, description_.c_str(),
                          // Nothing is to link or move it; the tap links and moves apps into it itself.
                          PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
                          // Without it a node that nothing feeds is never scheduled: no silence, no
                          // liveness. With node.want-driver (which pw_filter_connect sets,
                          // filter.c:1550-1551) the server gives such a node a driver of its own.
                          PW_KEY_NODE_ALWAYS_PROCESS, "true",
                          // A session manager is not to remember our node's volume nor target for
                          // later runs (WirePlumber 0.5.8 node/state-stream.lua:58, :154); a filter
                          // has no volume to restore anyway (filter.c:450-459 takes only Props).
                          "state.restore-props", "false", "state.restore-target", "false", nullptr);
    filter_ = pw_filter_new(connection_.core(), "brevlo-tap", props);
    if (!filter_) return -errno;

    static const pw_filter_events events = {
        .version = PW_VERSION_FILTER_EVENTS,
        .state_changed = [](void* data, pw_filter_state, pw_filter_state state,
                            const char* error) { static_cast<CaptureStream*>(data)->onStateChanged(state, error); },
        .io_changed = [](void* data, void* portData, std::uint32_t id, void* area,
                         std::uint32_t size) { static_cast<CaptureStream*>(data)->onIOChanged(portData, id, area, size); },
        .process = [](void* data, spa_io_position* position) {
            static_cast<CaptureStream*>(data)->onProcess(position);
        }};
    pw_filter_add_listener(filter_, &hook_->listener, &events, this);

    for (const std::string& channel : layout_) {
        const std::string portName = "input_" + channel;
        // One mono float port per channel, as a sink's adapter offers in its DSP mode: apps' ports
        // link to it the same way, and the port's own mixer sums every app linked to it.
        pw_properties* portProps = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                     portName.c_str(), PW_KEY_AUDIO_CHANNEL, channel.c_str(), nullptr);
        void* port = pw_filter_add_port(filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, portProps,
                                        nullptr, 0);
        if (!port) return -errno;
        ports_.push_back(port);
    }
    const StopSignalsBlocked blocked;
    return pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
}

void CaptureStream::onStateChanged(int state, const char* error) {
    streaming_ = state == PW_FILTER_STATE_STREAMING;
    if (state == PW_FILTER_STATE_ERROR) {
        failed_ = true;
        log()->error("Capture stream failed", LogContext{{"node_name", nodeName_}, {"error", error ? error : ""}});
    } else if (state == PW_FILTER_STATE_UNCONNECTED && !removed_) {
        // We only disconnect after removing this listener: the server has destroyed our node, or
        // is gone itself, which the connection reports.
        removed_ = true;
        if (connection_.isConnected()) log()->error("Capture stream was removed", LogContext{{"node_name", nodeName_}});
    }
    if (stateObserver_) stateObserver_();
    connection_.wakeWaiters();
}

// The server hands the node its driver's position before it starts it (filter.c:471-487); the
// driver writes the clock there every cycle. So the rate is known once the node streams, without
// waiting up to a graph cycle for the first process call, which at the default quantum would add
// tens of milliseconds to every start. Should the first cycle come at another rate (the driver
// changed in between), the core converts from it as from any later change.
void CaptureStream::onIOChanged(void* portData, std::uint32_t id, void* area, std::uint32_t size) {
    if (portData != nullptr || id != SPA_IO_Position) return;
    position_ = area && size >= sizeof(spa_io_position) ? static_cast<const spa_io_position*>(area) : nullptr;
    connection_.wakeWaiters();
}

namespace {
std::uint32_t rateOf(const spa_fraction& rate) {
    if (rate.num == 0) return 0;
    return rate.num == 1 ? rate.denom : rate.denom / rate.num;
}
}  // namespace

std::optional<std::uint32_t> CaptureStream::rate() const {
    if (const std::uint32_t first = firstRate_.load(std::memory_order_acquire); first != 0) return first;
    // A word the driver writes as we read it: any value it held is a rate the graph ran at.
    if (streaming_ && position_)
        if (const std::uint32_t driver = rateOf(position_->clock.rate); driver != 0) return driver;
    return std::nullopt;
}

void CaptureStream::startIO(hw::AudioDeviceIOProc proc, void* clientData, hw::AudioObjectID device,
                            std::uint32_t outputChannels) {
    stopIO();
    proc_ = proc;
    clientData_ = clientData;
    device_ = device;
    fold_ = std::make_unique<ChannelFold>(layout_, outputChannels);
    folded_ = std::make_unique<float[]>(kFoldFrames * fold_->outputChannels());
    sampleTime_ = 0;
    delivering_.open();
}

void CaptureStream::stopIO() noexcept { delivering_.close(); }

// PipeWire's data thread (RT_PROCESS): folds each cycle's port buffers into the stream's
// channels and hands them to the IO proc, stamped with the host time of their first frame. The
// IO proc only copies, so nothing here waits for the reader.
//
// The cycle is the position's: its clock.duration frames at clock.rate, the first of them at
// clock.nsec on CLOCK_MONOTONIC (spa/node/io.h:139-146; the driver's time,
// null-audio-sink.c:311, node-driver.c:209). A port's buffer comes from the port's mixer in our
// process: with one app linked it is that app's buffer, with several their sum, and with none a
// buffer flagged SPA_CHUNK_FLAG_EMPTY whose size is the buffer's whole capacity, not the cycle
// (0.3.65 mixer-dsp.c:700-763). So the cycle's length is the position's, an empty or missing
// buffer is silence, and a port that holds less than the cycle is silent for the rest of it.
// pw_filter leaves the chunk's offset and size to us (filter.c:1901-1920 sets them only for
// outputs).
//
// The frames follow the graph's clock, not the count of cycles, and the core's stream clock
// keeps them so from these stamps. When our node changes driver (a player starts or stops with
// nothing else playing, the sink suspends), the server moves it to the new driver at once
// (impl-node.c:889-899, do_move_nodes at 813-832) but hands our client the new driver's position
// area as a message (client-node.c:381-417), which our data loop takes up later (filter.c:463-485).
// The new driver's first cycle therefore reaches us on the old driver's position: it repeats the
// last cycle's clock.nsec with the old quantum, while the new driver's own cycle runs for its
// quantum from when it started (null-audio-sink.c:298-316). And a timer driver that starts begins
// its schedule at the current time, not at the old driver's next cycle (node-driver.c:97-104,
// null-audio-sink.c:203-210). So cycles bring audio for time already delivered or leave time
// without audio (as does a cycle the graph ran without us, a missed deadline), and the stamps say
// so. The position carries no rate difference in the versions we support, so the stamps hold no
// rate scalar.
void CaptureStream::onProcess(const spa_io_position* position) noexcept {
    std::uint32_t rate = 0;
    std::uint64_t frames = 0;
    std::uint64_t nsec = 0;
    if (position) {
        rate = rateOf(position->clock.rate);
        frames = position->clock.duration;
        nsec = position->clock.nsec;
    }
    if (rate > 0) {
        std::uint32_t unset = 0;
        firstRate_.compare_exchange_strong(unset, rate, std::memory_order_release, std::memory_order_relaxed);
    }
    const CallbackGate::Pass pass(delivering_);
    const bool delivering = pass.open() && rate > 0 && frames > 0;
    for (std::size_t c = 0; c < ports_.size(); ++c) {
        inputs_[c] = nullptr;
        pw_buffer* b = pw_filter_dequeue_buffer(ports_[c]);
        if (!b) continue;
        const spa_buffer* buf = b->buffer;
        if (delivering && buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk &&
            !SPA_FLAG_IS_SET(buf->datas[0].chunk->flags, SPA_CHUNK_FLAG_EMPTY)) {
            const spa_data& d = buf->datas[0];
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            // A port short of the cycle would leave the fold reading past its samples: the
            // cycle is cut to the shortest port that sounds. Mixers size every port alike, so
            // this is a guard, not a case seen.
            frames = std::min<std::uint64_t>(frames, size / sizeof(float));
            inputs_[c] = static_cast<const float*>(SPA_PTROFF(d.data, offset, void));
        }
        // Given back at once: the port holds the buffer until the next cycle, and we read it
        // before this call returns.
        pw_filter_queue_buffer(ports_[c], b);
    }
    if (!delivering || frames == 0) return;
    cycleRate_.store(rate, std::memory_order_relaxed);
    hw::AudioTimeStamp stamp;
    stamp.mSampleTime = static_cast<double>(sampleTime_);
    stamp.mFlags = hw::kAudioTimeStampSampleTimeValid;
    if (nsec > 0) {
        stamp.mHostTime = nsec;
        stamp.mFlags |= hw::kAudioTimeStampHostTimeValid;
    }
    deliver(static_cast<std::size_t>(frames), stamp, rate);
}

// Each call's stamp is the time of its own first frame: the cycle's, and the frames before it at
// the cycle's rate for the later pieces of a cycle longer than the fold's buffer.
void CaptureStream::deliver(std::size_t frames, const hw::AudioTimeStamp& at, std::uint32_t rate) noexcept {
    const std::uint32_t channels = fold_->outputChannels();
    for (std::size_t first = 0; first < frames; first += kFoldFrames) {
        const std::size_t count = std::min(kFoldFrames, frames - first);
        for (std::size_t c = 0; c < inputs_.size(); ++c) pieces_[c] = inputs_[c] ? inputs_[c] + first : nullptr;
        fold_->applyPlanar(pieces_.data(), folded_.get(), count);
        hw::AudioBuffer buffer{channels, static_cast<std::uint32_t>(count * channels * sizeof(float)), folded_.get()};
        const hw::AudioBufferList list{1, &buffer};
        hw::AudioTimeStamp stamp = at;
        stamp.mSampleTime += static_cast<double>(first);
        if (stamp.hasHostTime()) stamp.mHostTime += first * 1'000'000'000 / rate;
        proc_(device_, &list, &stamp, clientData_);
    }
    sampleTime_ += frames;
}

}  // namespace brevlo::pw
