#include "platform/pipewire/capture_stream.h"

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include <algorithm>
#include <cerrno>

#include "log/brevlo_logger.h"
#include "utils/stop_signals_blocked.h"

namespace brevlo::pw {

namespace {
// The frames folded at a time; a longer cycle is handed on in several buffers.
constexpr std::size_t kFoldFrames = 8192;
}  // namespace

struct StreamHook {
    spa_hook listener{};
};

CaptureStream::CaptureStream(PipeWireConnection& connection, std::string nodeName, std::string description,
                             std::vector<std::string> layout)
    : connection_(connection),
      nodeName_(std::move(nodeName)),
      description_(std::move(description)),
      layout_(layout.empty() ? std::vector<std::string>{"FL", "FR"} : std::move(layout)),
      hook_(std::make_unique<StreamHook>()) {}

CaptureStream::~CaptureStream() {
    stopIO();
    if (stream_) {
        spa_hook_remove(&hook_->listener);
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
    }
}

int CaptureStream::connect(std::uint32_t rate) {
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
                          PW_KEY_MEDIA_CLASS, "Stream/Input/Audio", PW_KEY_NODE_NAME, nodeName_.c_str(),
                          PW_KEY_NODE_DESCRIPTION, description_.c_str(),
                          // The session manager leaves the node alone; the tap links and moves apps into it itself.
                          PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
                          // Without it a node that nothing feeds is never scheduled: no silence, no liveness.
                          PW_KEY_NODE_ALWAYS_PROCESS, "true",
                          // The session manager is not to remember our node's volume nor target for
                          // later runs (WirePlumber 0.5.8 node/state-stream.lua:58, :154). 0.4.13
                          // compares these to a boolean and never to the text a property holds
                          // (restore-stream.lua:142, :290): there the node's volume stays
                          // remembered once, under its media.role.
                          "state.restore-props", "false", "state.restore-target", "false", nullptr);
    stream_ = pw_stream_new(connection_.core(), "brevlo-tap", props);
    if (!stream_) return -errno;

    static const pw_stream_events events = {
        .version = PW_VERSION_STREAM_EVENTS,
        .state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                            const char* error) { static_cast<CaptureStream*>(data)->onStateChanged(state, error); },
        .param_changed = [](void* data, std::uint32_t id,
                            const spa_pod* param) { static_cast<CaptureStream*>(data)->onParamChanged(id, param); },
        .process = [](void* data) { static_cast<CaptureStream*>(data)->onProcess(); }};
    pw_stream_add_listener(stream_, &hook_->listener, &events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = static_cast<std::uint32_t>(std::min<std::size_t>(layout_.size(), SPA_AUDIO_MAX_CHANNELS));
    for (std::uint32_t c = 0; c < info.channels; ++c) {
        const std::uint32_t position = spa_debug_type_find_type_short(spa_type_audio_channel, layout_[c].c_str());
        info.position[c] = position == SPA_ID_INVALID ? std::uint32_t{SPA_AUDIO_CHANNEL_UNKNOWN} : position;
    }
    // A fixed rate: when the graph changes rate later (a 44.1 kHz player starts where several
    // rates are allowed), our adapter resamples and the stream keeps the rate it announced. An
    // open rate would follow the graph and relabel the stream under the consumer's feet.
    info.rate = rate;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const StopSignalsBlocked blocked;
    return pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                             params, 1);
}

void CaptureStream::onStateChanged(int state, const char* error) {
    streaming_ = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR) {
        failed_ = true;
        log()->error("Capture stream failed", LogContext{{"node_name", nodeName_}, {"error", error ? error : ""}});
    } else if (state == PW_STREAM_STATE_UNCONNECTED && !removed_) {
        // We only disconnect after removing this listener: the server has destroyed our node, or
        // is gone itself, which the connection reports.
        removed_ = true;
        if (connection_.isConnected()) log()->error("Capture stream was removed", LogContext{{"node_name", nodeName_}});
    }
    if (stateObserver_) stateObserver_();
    connection_.wakeWaiters();
}

void CaptureStream::onParamChanged(std::uint32_t id, const spa_pod* param) {
    CaptureStream* self = this;
    if (id != SPA_PARAM_Format) return;
    self->rate_.reset();
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    spa_audio_info_raw info{};
    if (param && spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 && mediaType == SPA_MEDIA_TYPE_audio &&
        mediaSubtype == SPA_MEDIA_SUBTYPE_raw && spa_format_audio_raw_parse(param, &info) >= 0) {
        if (info.format == SPA_AUDIO_FORMAT_F32 && info.channels == layout_.size() && info.rate > 0) {
            self->rate_ = info.rate;
            ++self->formatsSet_;
            log()->debug("Capture format negotiated", LogContext{{"sample_rate", std::to_string(info.rate)},
                                                                 {"channels", std::to_string(info.channels)},
                                                                 {"format", "f32le"}});
        } else {
            log()->error("Capture stream got an unexpected format",
                         LogContext{{"format", std::to_string(info.format)},
                                    {"channels", std::to_string(info.channels)},
                                    {"sample_rate", std::to_string(info.rate)}});
        }
    }
    self->connection_.wakeWaiters();
}

void CaptureStream::startIO(hw::AudioDeviceIOProc proc, void* clientData, hw::AudioObjectID device,
                            std::uint32_t outputChannels) {
    stopIO();
    proc_ = proc;
    clientData_ = clientData;
    device_ = device;
    fold_ = std::make_unique<ChannelFold>(layout_, outputChannels);
    if (!fold_->isIdentity()) folded_ = std::make_unique<float[]>(kFoldFrames * fold_->outputChannels());
    std::optional<std::uint32_t> rate;
    {
        const PipeWireConnection::Lock lock(connection_);  // rate_ belongs to the loop thread
        rate = rate_;
    }
    ioRate_ = rate.value_or(0);
    sampleTime_ = 0;
    delivering_.open();
}

void CaptureStream::stopIO() noexcept { delivering_.close(); }

// PipeWire's data thread (RT_PROCESS): hands each buffer to the IO proc, folded where the node's
// layout is not the stream's, stamped with the host time of its first frame. The IO proc only
// copies, so nothing here waits for the reader.
//
// The frames follow the graph's clock, not the count of cycles, and the core's stream clock
// keeps them so from these stamps. When our node changes driver (a
// player starts or stops with nothing else playing, the sink suspends), the server moves it to
// the new driver at once (impl-node.c:889-899, do_move_nodes at 813-832) but hands our client the new driver's position
// area as a message (client-node.c:381-417), which our main loop applies and our data loop takes
// up later (remote-node.c:457-489, stream.c:485-515). The new driver's first cycle therefore
// reaches us on the old driver's position: it repeats the last cycle's clock.nsec, and the
// adapter sizes it by the old quantum (audioconvert.c:2301), while the new driver's own cycle
// runs for its quantum from when it started (null-audio-sink.c:298-316). Measured with a lone
// pw-play starting: the repeat came 9-28 ms after the nsec it repeats, with the old 1024
// frames, all silent; the next cycle, already sound, came a 2048 quantum after that, 27-48 ms
// later than the frames before it covered. And a timer driver that starts begins its
// schedule at the current time, not at the old driver's next cycle (node-driver.c:97-104,
// null-audio-sink.c:203-210). So cycles bring audio for time already delivered or leave time
// without audio (as does a cycle the graph ran without us, a missed deadline), and the stamps
// say so. The cycle's start on CLOCK_MONOTONIC is the driver's clock.nsec (spa/node/io.h:139,
// null-audio-sink.c:311, node-driver.c:209), which the stream copies before each process call
// (stream.c:592-612, 1013) and pw_stream_get_time_n reads without a lock (stream.c:2217-2229) as
// pw_time.now. pw_time carries no rate_diff in the versions we support (pipewire/stream.h, 0.3.65),
// so the stamps hold no rate scalar.
void CaptureStream::onProcess() noexcept {
    const CallbackGate::Pass pass(delivering_);
    const bool delivering = pass.open();
    pw_time time{};
    const bool timed =
        delivering && ioRate_ > 0 && pw_stream_get_time_n(stream_, &time, sizeof time) == 0 && time.now > 0;
    // Frames of this cycle before the buffer at hand, for the time of its first frame.
    std::uint64_t offset = 0;
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
        const spa_buffer* buf = b->buffer;
        if (delivering && buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
            const spa_data& d = buf->datas[0];
            const std::uint32_t offsetBytes = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offsetBytes);
            const auto channels = static_cast<std::uint32_t>(layout_.size());
            const auto* samples = static_cast<const float*>(SPA_PTROFF(d.data, offsetBytes, void));
            const auto frames = static_cast<std::uint32_t>(size / (channels * sizeof(float)));
            hw::AudioTimeStamp stamp;
            stamp.mSampleTime = static_cast<double>(sampleTime_);
            stamp.mFlags = hw::kAudioTimeStampSampleTimeValid;
            if (timed) {
                stamp.mHostTime = static_cast<std::uint64_t>(time.now) + framesToNanos(offset);
                stamp.mFlags |= hw::kAudioTimeStampHostTimeValid;
            }
            deliver(samples, frames, stamp);
            offset += frames;
        }
        pw_stream_queue_buffer(stream_, b);
    }
}

std::uint64_t CaptureStream::framesToNanos(std::uint64_t frames) const noexcept {
    return ioRate_ == 0 ? 0 : frames * 1'000'000'000 / ioRate_;
}

// Each call's stamp is the time of its own first frame: the buffer's, and the frames before it
// at our rate for the later pieces of a buffer that is folded in several.
void CaptureStream::deliver(const float* samples, std::size_t frames, const hw::AudioTimeStamp& at) noexcept {
    if (frames == 0) return;
    const std::uint32_t channels = fold_->outputChannels();
    if (fold_->isIdentity()) {
        hw::AudioBuffer buffer{channels, static_cast<std::uint32_t>(frames * channels * sizeof(float)),
                               const_cast<float*>(samples)};
        const hw::AudioBufferList list{1, &buffer};
        proc_(device_, &list, &at, clientData_);
        sampleTime_ += frames;
        return;
    }
    for (std::size_t first = 0; first < frames; first += kFoldFrames) {
        const std::size_t count = std::min(kFoldFrames, frames - first);
        fold_->apply(samples + first * fold_->inputChannels(), folded_.get(), count);
        hw::AudioBuffer buffer{channels, static_cast<std::uint32_t>(count * channels * sizeof(float)), folded_.get()};
        const hw::AudioBufferList list{1, &buffer};
        hw::AudioTimeStamp stamp = at;
        stamp.mSampleTime += static_cast<double>(first);
        if (stamp.hasHostTime()) stamp.mHostTime += framesToNanos(first);
        proc_(device_, &list, &stamp, clientData_);
    }
    sampleTime_ += frames;
}

}  // namespace brevlo::pw
