/*
 * Carries out the audio hardware calls on a PipeWire graph: a process ID becomes a process object,
 * process objects go into a tap, and a device that takes the tap's UID gets a router that feeds
 * its capture stream. Creating a tap only records a request; routing begins in
 * setAggregateDeviceTapList, and samples reach the caller after deviceCreateIOProcID and
 * deviceStart. A tap and its device point at each other by ID, and detachTap is the one place that
 * undoes both ends. IO is stopped without the connection's lock, while routing changes hold it and
 * then wait for a round trip to the server.
 */
#include "platform/pipewire/pipewire_audio_hardware.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "log/brevlo_logger.h"
#include "platform/pipewire/tap_selection.h"
#include "utils/device_names.h"
#include "utils/number_text.h"
#include "utils/random_uuid.h"

namespace brevlo::pw {

namespace {

// What both the tap and the capture stream carry: 32-bit float, interleaved, native byte order.
hw::AudioStreamBasicDescription float32Interleaved(std::uint32_t rate, std::uint32_t channels) {
    // In linear PCM a packet is one frame, so both sizes are the same: 2 channels of 4 bytes give
    // 8, mono gives 4.
    return hw::AudioStreamBasicDescription{
        .mSampleRate = static_cast<double>(rate),
        .mFormatID = hw::kAudioFormatLinearPCM,
        .mFormatFlags = hw::kAudioFormatFlagIsFloat | hw::kAudioFormatFlagIsPacked,
        .mBytesPerPacket = channels * 4,
        .mFramesPerPacket = 1,
        .mBytesPerFrame = channels * 4,
        .mChannelsPerFrame = channels,
        .mBitsPerChannel = 32,
    };
}

// PipeWire's own default graph rate, for a server that publishes none.
constexpr std::uint32_t kDefaultRate = 48000;
// The capture node is normally streaming with its ports configured ~15 ms after creation.
constexpr double kDeviceReadyTimeout = 1.0;
// Seconds between two looks; with the timeout above, a device that never becomes ready is looked
// at about 200 times.
constexpr double kDeviceReadyPoll = 0.005;

// Compares channel names as a set: the order of the ports and surplus ports do not matter, but a
// single missing channel makes it false. While the registry has shown only the first of two ports,
// a stereo layout is therefore not satisfied yet.
bool hasInputsFor(const GraphModel& graph, const NodeEntry& node, const std::vector<std::string>& layout) {
    std::vector<std::string> inputs;
    for (const PortEntry* port : graph.portsOf(node.id, false)) inputs.push_back(port->channel);
    return std::all_of(layout.begin(), layout.end(), [&](const std::string& channel) {
        return std::find(inputs.begin(), inputs.end(), channel) != inputs.end();
    });
}

}  // namespace

// Does not connect: the calls that need the server run ensureConnected themselves, so a missing
// server shows up as their status and not here.
PipeWireAudioHardware::PipeWireAudioHardware(std::unique_ptr<RoutingGuardian> guardian)
    : guardian_(std::move(guardian)) {
    connection_.setGraphObserver([this] { onGraphChanged(); });
}

// Takes things down in the order of their dependencies: the handler, the IO, the routing, the
// streams, and last the observer that reads the maps.
PipeWireAudioHardware::~PipeWireAudioHardware() {
    {
        // The loop thread calls the handler with this lock held, so once the block ends no call to
        // it is under way and none can follow.
        PipeWireConnection::Lock lock(connection_);
        deviceLost_ = nullptr;
    }
    // Without the lock, because an IO proc may be blocked on its output and stopIO waits for it;
    // the loop thread would be held up for as long.
    for (auto& [id, device] : devices_) stopIO(device);
    PipeWireConnection::Lock lock(connection_);
    for (auto& [id, device] : devices_) detachTap(device);
    // Gives the server the chance to handle what the routers asked for on stopping before the
    // streams go away. With no devices nothing was detached and there is nothing to wait for.
    if (!devices_.empty()) connection_.roundTrip(PipeWireConnection::kServerTimeout);
    devices_.clear();
    // The observer holds `this`, and connection_ is destroyed after the maps that the observer
    // walks, so it must not be left in place.
    connection_.setGraphObserver(nullptr);
}

// A device without a tap has no router and is skipped, but it can still be reported as lost.
void PipeWireAudioHardware::onGraphChanged() {
    for (auto& [id, device] : devices_)
        if (device.router) device.router->reconcile();
    reportLostDevices();
}

// Reached both from a graph change and from a stream's state observer, so one death may bring it
// here several times; lostReported keeps the handler to one call per device. The flag is set even
// when no handler is installed, and a handler set later does not hear of that device.
void PipeWireAudioHardware::reportLostDevices() {
    for (auto& [id, device] : devices_) {
        // A lost connection counts for every device at once, whatever state its stream shows.
        if (device.lostReported || (connection_.isConnected() && !device.stream->isLost())) continue;
        device.lostReported = true;
        if (deviceLost_) deviceLost_();
    }
}

// The pointer goes into a std::map node: adding or erasing other devices leaves it valid, erasing
// this one does not.
PipeWireAudioHardware::Device* PipeWireAudioHardware::findDevice(hw::AudioObjectID device) {
    const auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : &it->second;
}

// Writes `outDevice` only on success, so callers must check the status before they use it.
hw::OSStatus PipeWireAudioHardware::findIOProc(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                               Device** outDevice) {
    Device* device = findDevice(deviceID);
    if (!device) return hw::kAudioHardwareBadDeviceError;
    // The null test comes first: a device without an IO proc is refused before the handle is
    // looked up, so a lookup that finds nothing can never count as a match.
    if (!device->ioProc || ioProcs_.find(procID) != device->ioProc) return hw::kAudioHardwareBadObjectError;
    *outDevice = device;
    return hw::noErr;
}

// One channel only while a mono tap is attached. A device with no tap, or whose tap has been
// destroyed, falls back to the graph's channel count, so the answer can change with
// setAggregateDeviceTapList.
std::uint32_t PipeWireAudioHardware::deviceChannels(const Device& device) const {
    if (device.tap)
        if (const auto tap = taps_.find(*device.tap); tap != taps_.end() && tap->second.request.mono) return 1;
    return CaptureStream::kGraphChannels;
}

// A process that PipeWire does not know is no error: the call returns noErr and leaves the output
// untouched, so the caller must set it to a value it can recognise beforehand.
hw::OSStatus PipeWireAudioHardware::translatePIDToProcessObject(pid_t pid, hw::AudioObjectID* ioProcessObject) {
    if (!ioProcessObject) return hw::kAudio_ParamError;
    if (const hw::OSStatus status = connection_.ensureConnected(); status != hw::noErr) return status;
    const ProcessIdentity process = identifyProcess(pid);  // reads /proc: outside the lock
    PipeWireConnection::Lock lock(connection_);
    // A process that is connected but not playing yet counts: its streams are tapped when they come.
    if (!connection_.graph().hasClientWithProcess(process)) return hw::noErr;
    // The same process gets the same ID on each call. The start time is compared too because the
    // system reuses PIDs: if 4242 exits and a new program receives that number, the start times
    // differ and the new program gets an object of its own.
    for (const auto& [id, known] : processObjects_)
        if (known.pid == pid && known.startTime == process.startTime) {
            *ioProcessObject = id;
            return hw::noErr;
        }
    // Process objects, taps and devices draw from one counter, so an ID of one kind is never found
    // in the map of another. Process objects are not removed again, which keeps an ID usable for
    // later taps after its process has ended.
    const hw::AudioObjectID id = nextID();
    processObjects_.emplace(id, process);
    *ioProcessObject = id;
    return hw::noErr;
}

// Nothing is routed or muted yet; the request waits in taps_ until a device takes the tap by its
// UID.
hw::OSStatus PipeWireAudioHardware::createProcessTap(const hw::CATapDescription& description,
                                                     hw::AudioObjectID* ioTapID) {
    if (!ioTapID) return hw::kAudio_ParamError;
    if (const hw::OSStatus status = connection_.ensureConnected(); status != hw::noErr) return status;
    Tap tap{.name = description.name,
            .uid = randomUUID(),
            .request = {.processes = {},
                        .exclusive = description.isExclusive,
                        .muted = description.muteBehavior == hw::CATapMuteBehavior::CATapMuted,
                        .mono = description.isMono},
            .device = std::nullopt};
    for (const hw::AudioObjectID object : description.processes) {
        const auto it = processObjects_.find(object);
        // One unknown object refuses the whole tap. The tap is still a local value here, so there
        // is nothing to undo.
        if (it == processObjects_.end()) return hw::kAudioHardwareBadObjectError;
        tap.request.processes.push_back(it->second);
    }
    const hw::AudioObjectID id = nextID();
    PipeWireConnection::Lock lock(connection_);
    taps_[id] = std::move(tap);
    *ioTapID = id;
    return hw::noErr;
}

// Can be asked before the tap has a device, so the answer may change once it joins one. With a
// clock rate of 48000 and a joined stream that runs at 44100, it goes from 48000 to 44100.
hw::OSStatus PipeWireAudioHardware::getTapFormat(hw::AudioObjectID tapID, hw::AudioStreamBasicDescription* ioFormat) {
    if (!ioFormat) return hw::kAudio_ParamError;
    PipeWireConnection::Lock lock(connection_);
    const auto tap = taps_.find(tapID);
    if (tap == taps_.end()) return hw::kAudioHardwareBadObjectError;
    // Before a device has negotiated, the graph's clock rate is what it will get.
    std::uint32_t rate = connection_.clockRate().value_or(kDefaultRate);
    if (tap->second.device)
        if (const Device* device = findDevice(*tap->second.device); device && device->stream->rate())
            rate = *device->stream->rate();
    // The same rule as deviceChannels, so that a joined tap and its device report the same channel
    // count.
    const std::uint32_t channels = tap->second.request.mono ? 1 : CaptureStream::kGraphChannels;
    *ioFormat = float32Interleaved(rate, channels);
    return hw::noErr;
}

hw::OSStatus PipeWireAudioHardware::getTapUID(hw::AudioObjectID tapID, std::string* ioUID) {
    if (!ioUID) return hw::kAudio_ParamError;
    const auto tap = taps_.find(tapID);
    if (tap == taps_.end()) return hw::kAudioHardwareBadObjectError;
    *ioUID = tap->second.uid;
    return hw::noErr;
}

// The device that carried the tap stays, without a router, and can be given another tap.
hw::OSStatus PipeWireAudioHardware::destroyProcessTap(hw::AudioObjectID tapID) {
    PipeWireConnection::Lock lock(connection_);
    const auto tap = taps_.find(tapID);
    if (tap == taps_.end()) return hw::kAudioHardwareBadObjectError;
    if (tap->second.device)
        if (Device* device = findDevice(*tap->second.device)) {
            detachTap(*device);
            connection_.roundTrip(PipeWireConnection::kServerTimeout);
        }
    // Erased last, since detachTap still looks the tap up to clear its link to the device.
    taps_.erase(tap);
    return hw::noErr;
}

// Blocks the caller until the node is usable or the timeout has passed. Running into the timeout
// is not a failure by itself: the device is returned all the same, and getDeviceIsAlive and the
// format calls tell whether it has come up. Only a failed stream or a lost connection ends in an
// error here.
hw::OSStatus PipeWireAudioHardware::createAggregateDevice(const hw::AggregateDeviceDescription& description,
                                                          hw::AudioObjectID* ioDeviceID) {
    if (!ioDeviceID) return hw::kAudio_ParamError;
    if (const hw::OSStatus status = connection_.ensureConnected(); status != hw::noErr) return status;
    // Taken after the connection is up, so that the timeout covers making the stream but not
    // connecting to the server.
    const auto started = std::chrono::steady_clock::now();
    const std::string name = description.name.empty() ? std::string(kAggregateDeviceName) : description.name;
    // The session manager remembers routing targets by node name, and a remembered target must
    // never find a later run's node: the name is unique to this device.
    const std::string nodeName = name + "." + (description.uid.empty() ? randomUUID() : description.uid);

    PipeWireConnection::Lock lock(connection_);
    auto stream = std::make_unique<CaptureStream>(
        connection_, nodeName, name,
        TapSelection::captureLayout(connection_.graph().inputLayoutOf(connection_.graph().defaultSinkName)));
    // On failure the stream is still owned by this function and not yet in devices_, so returning
    // is all the cleanup needed.
    if (const int res = stream->connect(); res < 0) {
        log()->error("Failed to create the capture stream",
                     LogContext{{"node_name", nodeName}, {"error", std::to_string(res)}});
        return hw::kAudioHardwareUnspecifiedError;
    }
    // Refers to the object on the heap, which stays where it is when the unique_ptr moves into
    // devices_ below.
    CaptureStream& created = *stream;
    created.setStateObserver([this] { reportLostDevices(); });
    const hw::AudioObjectID id = nextID();
    // Entered before the wait, so that a state change during it finds the device in
    // reportLostDevices.
    devices_[id] = Device{.stream = std::move(stream), .tap = std::nullopt, .router = nullptr, .ioProc = nullptr};

    // Like an aggregate device, ours is usable when creation returns: wait for the node to run its
    // first cycle (its rate is known then) and for the registry to show its input ports. The first
    // cycle is seen on the real-time thread, which may not wake us, so the wait looks again every
    // few milliseconds.
    const auto ready = [&] {
        // A failed stream counts as ready too, only to end the wait at once; the check after the
        // loop tells the two apart.
        const NodeEntry* node = created.node();
        return created.hasFailed() ||
               (created.isAlive() && node && hasInputsFor(connection_.graph(), *node, created.layout()) &&
                connection_.defaultMetadata());
    };
    const auto deadline = started + std::chrono::duration<double>(kDeviceReadyTimeout);
    while (!ready() && connection_.isConnected() && std::chrono::steady_clock::now() < deadline)
        connection_.waitUntil(ready, kDeviceReadyPoll);
    if (created.hasFailed() || !connection_.isConnected()) {
        // No tap or IO can be attached yet, so erasing the entry is enough.
        devices_.erase(id);
        return hw::kAudioHardwareNotRunningError;
    }
    // Without a session manager no app's stream is configured, so none can play into our node,
    // and the "default" metadata that a session manager keeps is missing too: the device never
    // becomes usable. The format read that follows fails after a few seconds; say why before it
    // does.
    devices_[id].sessionManagerSeen = connection_.defaultMetadata() != nullptr;
    // The flag is set only here: a session manager that starts later does not revive this device,
    // and a new one has to be created.
    if (!devices_[id].sessionManagerSeen)
        log()->error("Capture stream never started",
                     LogContext{{"node_name", nodeName},
                                {"waited_seconds", formatDouble(kDeviceReadyTimeout)},
                                {"reason", "no session manager runs to configure the apps' streams"},
                                {"suggestion", "Check that a session manager such as wireplumber is running"}});
    // Null when the wait ran out before the registry showed the node, hence the "none" in the log.
    const NodeEntry* node = created.node();
    // Rounded to whole milliseconds for the log: 0.01537 becomes 15.37, then 15, then 0.015.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log()->debug("Capture stream created",
                 LogContext{{"device_id", std::to_string(id)},
                            {"node_name", nodeName},
                            {"node_id", node ? std::to_string(node->id) : "none"},
                            {"alive", formatBool(created.isAlive())},
                            {"sample_rate", created.rate() ? std::to_string(*created.rate()) : "unknown"},
                            {"channels", std::to_string(created.layout().size())},
                            {"seconds", formatDouble(std::round(elapsed * 1000) / 1000)}});
    *ioDeviceID = id;
    return hw::noErr;
}

hw::OSStatus PipeWireAudioHardware::destroyAggregateDevice(hw::AudioObjectID deviceID) {
    Device* device = findDevice(deviceID);
    if (!device) return hw::kAudioHardwareBadDeviceError;
    // Outside the lock: the IO proc may be blocked on its output.
    stopIO(*device);
    PipeWireConnection::Lock lock(connection_);
    if (device->tap) {
        detachTap(*device);
        connection_.roundTrip(PipeWireConnection::kServerTimeout);
    }
    // Only after stopIO, when no call can still be using the entry. The caller's handle for it is
    // dead from here on, so deviceDestroyIOProcID need not be called first.
    if (device->ioProc) ioProcs_.remove(*device->ioProc);
    // Leaves `device` dangling, so it comes last.
    devices_.erase(deviceID);
    return hw::noErr;
}

// Replaces the device's tap; an empty list just removes it.
hw::OSStatus PipeWireAudioHardware::setAggregateDeviceTapList(hw::AudioObjectID deviceID,
                                                              const std::vector<std::string>& tapUIDs) {
    PipeWireConnection::Lock lock(connection_);
    Device* device = findDevice(deviceID);
    if (!device) return hw::kAudioHardwareBadDeviceError;
    // Checked before the detach, so a list that is too long leaves the present tap running. The
    // errors further down come after it and leave the device without a tap.
    if (tapUIDs.size() > 1) return hw::kAudioHardwareIllegalOperationError;
    // Detaching first also frees the tap for its own device: naming the tap that is already
    // attached joins it anew and is not refused as taken.
    detachTap(*device);
    if (tapUIDs.empty()) return hw::noErr;

    auto tap = taps_.begin();
    while (tap != taps_.end() && tap->second.uid != tapUIDs.front()) ++tap;
    if (tap == taps_.end()) return hw::kAudioHardwareBadObjectError;
    // A tap feeds one device at a time; it must be removed from the other device first.
    if (tap->second.device) return hw::kAudioHardwareIllegalOperationError;
    if (!connection_.isConnected()) return hw::kAudioHardwareNotRunningError;

    // Both directions of the link are set together: the tap needs the device for its rate, the
    // device needs the tap for its channel count.
    tap->second.device = deviceID;
    device->tap = tap->first;
    device->router =
        std::make_unique<TapRouter>(connection_, *device->stream, TapSelection(tap->second.request, ::getpid()),
                                    guardian_.get());
    // The links are in place before routing starts, still under the same lock, so the loop thread
    // does not see a half-attached tap.
    device->router->start();
    // Every link and move asked for so far has reached the server when this returns.
    connection_.roundTrip(PipeWireConnection::kServerTimeout);
    const TapRequest& request = tap->second.request;
    std::vector<std::int32_t> pids;
    for (const ProcessIdentity& process : request.processes) pids.push_back(process.pid);
    log()->debug("Tap joined the capture stream", LogContext{{"tap_uid", tap->second.uid},
                                                             {"device_id", std::to_string(deviceID)},
                                                             {"processes", formatList(pids)},
                                                             {"exclusive", formatBool(request.exclusive)},
                                                             {"muted", formatBool(request.muted)},
                                                             {"mono", formatBool(request.mono)}});
    return hw::noErr;
}

// Does nothing on a device without a tap, so callers need not check. It does not wait for the
// server; a caller that goes on to destroy something makes the round trip itself.
void PipeWireAudioHardware::detachTap(Device& device) {
    // The router is stopped while its stream still exists, and only then destroyed.
    if (device.router) device.router->stop();
    device.router.reset();
    if (device.tap)
        if (const auto tap = taps_.find(*device.tap); tap != taps_.end()) tap->second.device.reset();
    device.tap.reset();
}

// A dead device is a valid answer, 0 with noErr; an error status means that the question itself
// was wrong.
hw::OSStatus PipeWireAudioHardware::getDeviceIsAlive(hw::AudioObjectID deviceID, std::uint32_t* ioIsAlive) {
    if (!ioIsAlive) return hw::kAudio_ParamError;
    PipeWireConnection::Lock lock(connection_);
    const Device* device = findDevice(deviceID);
    if (!device) return hw::kAudioHardwareBadDeviceError;
    *ioIsAlive = connection_.isConnected() && device->stream->isAlive() && device->sessionManagerSeen ? 1 : 0;
    return hw::noErr;
}

hw::OSStatus PipeWireAudioHardware::getDeviceInputStreamFormat(hw::AudioObjectID deviceID,
                                                               hw::AudioStreamBasicDescription* ioFormat) {
    if (!ioFormat) return hw::kAudio_ParamError;
    PipeWireConnection::Lock lock(connection_);
    const Device* device = findDevice(deviceID);
    if (!device) return hw::kAudioHardwareBadDeviceError;
    // Unlike getTapFormat, there is no fallback to the clock rate: until the stream has a rate of
    // its own, the caller gets an error and can ask again.
    if (!device->stream->rate() || !device->sessionManagerSeen) return hw::kAudioHardwareNotRunningError;
    const std::uint32_t channels = deviceChannels(*device);
    *ioFormat = float32Interleaved(*device->stream->rate(), channels);
    return hw::noErr;
}

hw::OSStatus PipeWireAudioHardware::deviceCreateIOProcID(hw::AudioObjectID deviceID, hw::AudioDeviceIOProc proc,
                                                         void* clientData, hw::AudioDeviceIOProcID* outProcID) {
    if (!proc || !outProcID) return hw::kAudio_ParamError;
    Device* device = findDevice(deviceID);
    if (!device) return hw::kAudioHardwareBadDeviceError;
    // One IO proc per device; the old one must be destroyed before another is accepted.
    if (device->ioProc) return hw::kAudioHardwareIllegalOperationError;
    // The registry keeps the entry and the device only points to it, so removing it from ioProcs_
    // must go together with clearing or erasing the device's pointer.
    device->ioProc = &ioProcs_.add(IOProc{proc, clientData});
    *outProcID = ioProcs_.handleOf(*device->ioProc);
    return hw::noErr;
}

hw::OSStatus PipeWireAudioHardware::deviceStart(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    Device* device = nullptr;
    if (const hw::OSStatus status = findIOProc(deviceID, procID, &device); status != hw::noErr) return status;
    std::uint32_t channels = 0;
    {
        // Held just to read the state and the channel count, and released before IO starts. The
        // count is fixed for this run: a tap of another width set later takes effect at the next
        // start.
        PipeWireConnection::Lock lock(connection_);
        if (!connection_.isConnected() || device->stream->hasFailed()) return hw::kAudioHardwareNotRunningError;
        channels = deviceChannels(*device);
    }
    device->stream->startIO(device->ioProc->proc, device->ioProc->clientData, deviceID, channels);
    // The ID is stored first and the stream with release order, so a thread that sees the new
    // stream also sees its ID. There is a single slot: starting a second device takes it over, and
    // the first one then reads a rate of 0.
    ioDevice_.store(deviceID, std::memory_order_relaxed);
    ioStream_.store(device->stream.get(), std::memory_order_release);
    return hw::noErr;
}

double PipeWireAudioHardware::currentInputSampleRate(hw::AudioObjectID deviceID) const {
    // Asked from inside the IO proc, while the stream's gate keeps the stream alive.
    const CaptureStream* stream = ioStream_.load(std::memory_order_acquire);
    // The acquire load above pairs with the release store in deviceStart, which is why a relaxed
    // load is enough for the ID.
    if (!stream || ioDevice_.load(std::memory_order_relaxed) != deviceID) return 0;
    return stream->cycleRate();
}

// Shared by stop, destroy and the destructor, and called without the lock in each of them.
void PipeWireAudioHardware::stopIO(Device& device) noexcept {
    device.stream->stopIO();
    // A copy, because a failed compare_exchange overwrites its expected value.
    const CaptureStream* running = device.stream.get();
    // Clears the slot only if it still holds this stream. When A was started and then B, stopping
    // A leaves B's entry alone.
    ioStream_.compare_exchange_strong(running, nullptr, std::memory_order_acq_rel);
}

// The IO proc stays registered, so the same handle can be passed to deviceStart again.
hw::OSStatus PipeWireAudioHardware::deviceStop(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    Device* device = nullptr;
    if (const hw::OSStatus status = findIOProc(deviceID, procID, &device); status != hw::noErr) return status;
    stopIO(*device);
    return hw::noErr;
}

hw::OSStatus PipeWireAudioHardware::deviceDestroyIOProcID(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    Device* device = nullptr;
    if (const hw::OSStatus status = findIOProc(deviceID, procID, &device); status != hw::noErr) return status;
    // Stopping comes first, so a running device may be passed in, and the entry is removed only
    // when no call can use it.
    stopIO(*device);
    ioProcs_.remove(*device->ioProc);
    device->ioProc = nullptr;
    return hw::noErr;
}

// Zero and negative times return at once, so a caller may pass the remainder of a deadline that
// has already passed.
void PipeWireAudioHardware::sleepFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace brevlo::pw
