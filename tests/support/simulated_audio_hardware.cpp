/*
 * Plays the part of the audio hardware in software, following a scenario that sets which calls
 * fail, what audio arrives and when the device dies. Taps, aggregates and IO procs are entries in
 * sets of live objects, and calls are logged and checked against those sets. After deviceStart a
 * thread of its own fills cycles and hands them to the IO proc until deviceStop joins it; without
 * that thread the test delivers cycles itself. mutex_ guards the log, the sets and the counters,
 * and it must be free when a report is written or the thread is joined, since both can need it.
 */
#include "support/simulated_audio_hardware.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <numbers>
#include <stdexcept>

#include "utils/number_text.h"

namespace brevlo::test {

namespace {

// 24-bit samples are packed in three bytes, not padded to four. format() and fillCycle both take
// their sizes from here, so the announced format and the data agree.
std::uint32_t sampleBytes(SampleType type) {
    switch (type) {
        case SampleType::s16: return 2;
        case SampleType::s24: return 3;
        default: return 4;
    }
}

// Keeps the low 24 bits and subtracts 2^24 when the top one is set: 0x7FFFFF stays 8388607,
// 0x800000 becomes -8388608 and 0xFFFFFF becomes -1.
std::int32_t signExtend24(std::uint32_t value) {
    value &= 0xFFFFFF;
    return static_cast<std::int32_t>(value) - ((value & 0x800000) ? 0x1000000 : 0);
}

// Needs more than one buffer, each of one channel: {1, 1} is planar, {2, 1} is not, and neither is
// a single mono buffer.
bool isPlanar(const SimulatedScenario& s) {
    return s.bufferChannels.size() > 1 &&
           std::all_of(s.bufferChannels.begin(), s.bufferChannels.end(), [](std::uint32_t c) { return c == 1; });
}

// Builds a log entry such as deviceStart(3). callNames cuts at the first parenthesis, so a name
// must not contain one.
std::string call(const char* name, long long argument) {
    return std::string(name) + "(" + std::to_string(argument) + ")";
}

// strtoll needs a terminated string, which a string_view does not promise, hence the copy. The
// test for empty text is needed because strtoll would stop at once on the terminator and the value
// would pass as 0; text after the digits, as in 12x, is refused.
long long parseInteger(std::string_view key, std::string_view value) {
    const std::string text(value);
    char* end = nullptr;
    const long long result = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') throw std::invalid_argument("scenario: bad number for " + std::string(key));
    return result;
}

double parseDouble(std::string_view key, std::string_view value) {
    const std::string text(value);
    char* end = nullptr;
    const double result = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') throw std::invalid_argument("scenario: bad number for " + std::string(key));
    return result;
}

// The parts are views into the text. An empty part in the middle is kept but one after a final
// separator is not: "480;;512" gives three parts, "480;" gives one and empty text gives none.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

hw::OSStatus parseStatus(std::string_view key, std::string_view value) {
    return static_cast<hw::OSStatus>(parseInteger(key, value));
}

// An empty part fails in parseInteger, so "480;;512" is refused here, whereas the scenario's own
// entries may be empty.
std::vector<std::uint32_t> parseList(std::string_view key, std::string_view value) {
    std::vector<std::uint32_t> out;
    for (const auto part : split(value, ';')) out.push_back(static_cast<std::uint32_t>(parseInteger(key, part)));
    return out;
}

// The one object whose report is written when the program exits, or null. The destructor clears it
// so that the exit handler does not reach a destroyed object.
SimulatedAudioHardware* gReporter = nullptr;

// Computed from the ID alone, tap 7 having "sim-tap-7", so setAggregateDeviceTapList can recognise
// a live tap's UID without a table of them.
std::string tapUID(hw::AudioObjectID tap) { return "sim-tap-" + std::to_string(tap); }

void pause(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

// The value fillCycle writes for this sample index when the signal counts, for comparison with
// what arrived. Integer types wrap: as s16, 32768 comes out as -32768 and 65536 as 0. A float
// holds each whole number only up to 2^24, so 16777217 comes out as 16777216.
double countingValue(SampleType type, std::int64_t index) {
    switch (type) {
        case SampleType::f32: return static_cast<float>(index);
        case SampleType::s16: return static_cast<std::int16_t>(static_cast<std::uint16_t>(index));
        case SampleType::s24: return signExtend24(static_cast<std::uint32_t>(index));
        case SampleType::s32: return static_cast<std::int32_t>(static_cast<std::uint32_t>(index));
    }
    return 0;
}

// T has to be named at the call, because it cannot be deduced from the nested braces of the list.
template <typename T>
T choose(std::string_view key, std::string_view value, std::initializer_list<std::pair<std::string_view, T>> names) {
    for (const auto& [name, result] : names)
        if (name == value) return result;
    throw std::invalid_argument("scenario: unknown value for " + std::string(key));
}

// Throws std::invalid_argument for an unknown key, a missing value or a bad number, so a misspelt
// scenario does not run as another one. When a key is repeated the last one counts.
SimulatedScenario SimulatedScenario::parse(std::string_view text) {
    using Setter = void (*)(SimulatedScenario&, std::string_view key, std::string_view value);
    // Built on the first call and kept for the later ones. The lambdas capture nothing, which is
    // what lets them convert to the plain function pointer Setter.
    static const std::map<std::string_view, Setter> setters = {
        {"tap_status", [](SimulatedScenario& s, auto k, auto v) { s.tapStatus = parseStatus(k, v); }},
        {"aggregate_status", [](SimulatedScenario& s, auto k, auto v) { s.aggregateStatus = parseStatus(k, v); }},
        {"tap_list_status", [](SimulatedScenario& s, auto k, auto v) { s.tapListStatus = parseStatus(k, v); }},
        {"tap_format_status", [](SimulatedScenario& s, auto k, auto v) { s.tapFormatStatus = parseStatus(k, v); }},
        {"tap_uid_status", [](SimulatedScenario& s, auto k, auto v) { s.tapUIDStatus = parseStatus(k, v); }},
        {"ioproc_status", [](SimulatedScenario& s, auto k, auto v) { s.ioProcStatus = parseStatus(k, v); }},
        {"start_status", [](SimulatedScenario& s, auto k, auto v) { s.startStatus = parseStatus(k, v); }},
        {"unknown_tap_uid_status",
         [](SimulatedScenario& s, auto k, auto v) { s.unknownTapUIDStatus = parseStatus(k, v); }},
        {"stop_status", [](SimulatedScenario& s, auto k, auto v) { s.stopStatus = parseStatus(k, v); }},
        {"destroy_ioproc_status",
         [](SimulatedScenario& s, auto k, auto v) { s.destroyIOProcStatus = parseStatus(k, v); }},
        {"destroy_tap_status", [](SimulatedScenario& s, auto k, auto v) { s.destroyTapStatus = parseStatus(k, v); }},
        {"destroy_device_status",
         [](SimulatedScenario& s, auto k, auto v) { s.destroyDeviceStatus = parseStatus(k, v); }},
        {"teardown_pause", [](SimulatedScenario& s, auto k, auto v) { s.teardownPause = parseDouble(k, v); }},
        {"sleeps",
         [](SimulatedScenario& s, auto k, auto v) {
             s.realSleeps = choose<bool>(k, v, {{"recorded", false}, {"real", true}});
         }},
        {"format_failures",
         [](SimulatedScenario& s, auto k, auto v) { s.formatFailures = static_cast<int>(parseInteger(k, v)); }},
        {"format_status", [](SimulatedScenario& s, auto k, auto v) { s.formatStatus = parseStatus(k, v); }},
        {"dead_checks", [](SimulatedScenario& s, auto k,
                           auto v) { s.deadChecks = v == "forever" ? -1 : static_cast<int>(parseInteger(k, v)); }},
        {"dead_status", [](SimulatedScenario& s, auto k, auto v) { s.deadStatus = parseStatus(k, v); }},
        {"alive_value",
         [](SimulatedScenario& s, auto k, auto v) { s.aliveValue = static_cast<std::uint32_t>(parseInteger(k, v)); }},
        {"pids",
         [](SimulatedScenario& s, auto k, auto v) {
             // Sets up an empty set before the value is read, so "none" leaves a set that knows no
             // process. Where knownPIDs holds no set, translatePIDToProcessObject accepts any
             // positive pid instead.
             s.knownPIDs.emplace();
             if (v == "none") return;
             for (const auto part : split(v, ';'))
                 s.knownPIDs->insert(static_cast<std::int32_t>(parseInteger(k, part)));
         }},
        {"pid_status", [](SimulatedScenario& s, auto k, auto v) { s.pidStatus = parseStatus(k, v); }},
        {"rate", [](SimulatedScenario& s, auto k, auto v) { s.sampleRate = parseDouble(k, v); }},
        {"channels",
         [](SimulatedScenario& s, auto k, auto v) { s.channels = static_cast<std::uint32_t>(parseInteger(k, v)); }},
        {"sample",
         [](SimulatedScenario& s, auto k, auto v) {
             s.sample = choose<SampleType>(k, v,
                                           {{"f32", SampleType::f32},
                                            {"s16", SampleType::s16},
                                            {"s24", SampleType::s24},
                                            {"s32", SampleType::s32}});
         }},
        // "planar" (one buffer per channel) is resolved once the channel count is known.
        {"buffers", [](SimulatedScenario& s, auto k,
                       auto v) { s.bufferChannels = v == "planar" ? std::vector<std::uint32_t>{0} : parseList(k, v); }},
        {"block", [](SimulatedScenario& s, auto k, auto v) { s.blockFrames = parseList(k, v); }},
        {"signal",
         [](SimulatedScenario& s, auto k, auto v) {
             s.signal = choose<Signal>(k, v, {{"count", Signal::counting}, {"sine", Signal::sine}});
         }},
        {"sine_hz", [](SimulatedScenario& s, auto k, auto v) { s.sineFrequency = parseDouble(k, v); }},
        {"frames", [](SimulatedScenario& s, auto k, auto v) { s.totalFrames = parseInteger(k, v); }},
        {"pace",
         [](SimulatedScenario& s, auto k, auto v) {
             s.realTime = choose<bool>(k, v, {{"fast", false}, {"realtime", true}});
         }},
        {"rate_change_after", [](SimulatedScenario& s, auto k, auto v) { s.rateChangeAfterFrames = parseInteger(k, v); }},
        {"changed_rate", [](SimulatedScenario& s, auto k, auto v) { s.changedRate = parseDouble(k, v); }},
        {"io_thread", [](SimulatedScenario& s, auto k, auto v) { s.ioThread = parseInteger(k, v) != 0; }},
        {"die_after", [](SimulatedScenario& s, auto k, auto v) { s.dieAfterFrames = parseInteger(k, v); }},
    };

    SimulatedScenario s;
    for (const std::string_view entry : split(text, ',')) {
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) throw std::invalid_argument("scenario: no value in " + std::string(entry));
        const auto setter = setters.find(entry.substr(0, eq));
        if (setter == setters.end()) throw std::invalid_argument("scenario: unknown key in " + std::string(entry));
        setter->second(s, entry.substr(0, eq), entry.substr(eq + 1));
    }
    // The single 0 is the mark left by "planar", resolved after the loop because channels may
    // follow buffers in the text: buffers=planar,channels=4 gives {1, 1, 1, 1}.
    if (s.bufferChannels == std::vector<std::uint32_t>{0}) s.bufferChannels.assign(s.channels, 1);
    // ioThreadMain takes the cycle number modulo the list's size, so the list must not be empty,
    // and it reads a block of 0 frames as the end of delivery.
    if (s.blockFrames.empty() || std::find(s.blockFrames.begin(), s.blockFrames.end(), 0U) != s.blockFrames.end())
        throw std::invalid_argument("scenario: block sizes must be positive");
    return s;
}

SimulatedAudioHardware::SimulatedAudioHardware(SimulatedScenario scenario) : scenario_(std::move(scenario)) {
    // With no layout given, all channels are interleaved in one buffer.
    if (scenario_.bufferChannels.empty()) scenario_.bufferChannels = {scenario_.channels};
    if (!scenario_.recorded.empty()) {
        // Whole frames only: 1002 bytes of s16 stereo, at 4 bytes a frame, make 250 frames and the
        // last 2 bytes are not counted.
        const auto frames =
            static_cast<std::int64_t>(scenario_.recorded.size() / (sampleBytes(scenario_.sample) * scenario_.channels));
        // A negative total means delivery without end, which a recording cannot give, so the
        // recording's length becomes the limit.
        if (scenario_.totalFrames < 0 || scenario_.totalFrames > frames) scenario_.totalFrames = frames;
    }
}

// The report goes first, so it shows what the test left alive or running, and reported_ then keeps
// later calls from overwriting it. The thread is joined last but still inside the destructor,
// because it uses members that are destroyed right after.
SimulatedAudioHardware::~SimulatedAudioHardware() {
    if (!reportPath_.empty()) {
        writeReport();
        reported_ = true;
    }
    if (gReporter == this) gReporter = nullptr;
    stopIOThread();
}

// The caller holds mutex_. The observer runs under it, before the entry is in calls_, and so must
// not call methods that take the lock.
void SimulatedAudioHardware::pushCall(std::string entry) {
    if (observer_) observer_(entry);
    calls_.push_back(std::move(entry));
}

void SimulatedAudioHardware::observeCalls(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Takes no lock, and the IO thread reads the handler when the device dies, so it must be set
// before deviceStart.
void SimulatedAudioHardware::setDeviceLostHandler(std::function<void()> handler) { deviceLost_ = std::move(handler); }

// For callers that do not hold mutex_; those that do use pushCall.
void SimulatedAudioHardware::record(std::string entry) {
    std::lock_guard lock(mutex_);
    pushCall(std::move(entry));
}

// Describes what fillCycle generates. For f32 stereo a frame is 8 bytes when interleaved, but 4
// when planar, where the size counts one channel's buffer. The rate stays the scenario's first one
// even after a rate change, which only currentInputSampleRate shows.
hw::AudioStreamBasicDescription SimulatedAudioHardware::format() const {
    hw::AudioStreamBasicDescription f;
    const std::uint32_t bytes = sampleBytes(scenario_.sample);
    f.mSampleRate = scenario_.sampleRate;
    f.mFormatID = hw::kAudioFormatLinearPCM;
    f.mFormatFlags =
        (scenario_.sample == SampleType::f32 ? hw::kAudioFormatFlagIsFloat : hw::kAudioFormatFlagIsSignedInteger) |
        hw::kAudioFormatFlagIsPacked;
    if (isPlanar(scenario_)) {
        f.mFormatFlags |= hw::kAudioFormatFlagIsNonInterleaved;
        f.mBytesPerFrame = bytes;
    } else {
        f.mBytesPerFrame = bytes * scenario_.channels;
    }
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = scenario_.channels;
    f.mBitsPerChannel = 8 * bytes;
    return f;
}

hw::OSStatus SimulatedAudioHardware::translatePIDToProcessObject(pid_t pid, hw::AudioObjectID* ioProcessObject) {
    record(call("translatePIDToProcessObject", pid));
    const bool known = scenario_.knownPIDs ? scenario_.knownPIDs->count(pid) > 0 : pid > 0;
    // The output is left untouched here, so a scripted pid_status of 0 makes a call that succeeds
    // without giving an object.
    if (!known) return scenario_.pidStatus;
    *ioProcessObject = static_cast<hw::AudioObjectID>(50000 + pid);
    return hw::noErr;
}

// Death comes before the scripted checks: once dead_ is set the call succeeds and answers 0,
// however many failing reads were still due.
hw::OSStatus SimulatedAudioHardware::getDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) {
    std::lock_guard lock(mutex_);
    pushCall(call("getDeviceIsAlive", device));
    if (devices_.count(device) == 0) {
        ++invalidCalls_;
        return hw::kAudioHardwareBadObjectError;
    }
    ++livenessReads_;
    if (dead_) {
        *ioIsAlive = 0;
        return hw::noErr;
    }
    // With deadChecks at 2 the first two reads return deadStatus and the third gives aliveValue; a
    // negative count never ends. A read that returns deadStatus leaves the output as the caller
    // set it.
    if (scenario_.deadChecks < 0 || livenessReads_ <= scenario_.deadChecks) return scenario_.deadStatus;
    *ioIsAlive = scenario_.aliveValue;
    return hw::noErr;
}

// The ID is only logged and not looked up among the live taps, so a wrong one does not show in
// invalidCalls().
hw::OSStatus SimulatedAudioHardware::getTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) {
    record(call("getTapFormat", tap));
    if (scenario_.tapFormatStatus != hw::noErr) return scenario_.tapFormatStatus;
    *ioFormat = format();
    return hw::noErr;
}

hw::OSStatus SimulatedAudioHardware::getTapUID(hw::AudioObjectID tap, std::string* ioUID) {
    record(call("getTapUID", tap));
    if (scenario_.tapUIDStatus != hw::noErr) return scenario_.tapUIDStatus;
    *ioUID = tapUID(tap);
    return hw::noErr;
}

hw::OSStatus SimulatedAudioHardware::getDeviceInputStreamFormat(hw::AudioObjectID device,
                                                                hw::AudioStreamBasicDescription* ioFormat) {
    std::lock_guard lock(mutex_);
    pushCall(call("getDeviceInputStreamFormat", device));
    if (devices_.count(device) == 0) {
        ++invalidCalls_;
        return hw::kAudioHardwareBadObjectError;
    }
    // Reads of a live device are counted, failed ones included: with formatFailures at 3 the
    // fourth read is the first to succeed.
    if (++formatReads_ <= scenario_.formatFailures) return scenario_.formatStatus;
    *ioFormat = format();
    return hw::noErr;
}

hw::OSStatus SimulatedAudioHardware::setAggregateDeviceTapList(hw::AudioObjectID device,
                                                               const std::vector<std::string>& tapUIDs) {
    std::lock_guard lock(mutex_);
    pushCall(call("setAggregateDeviceTapList", device));
    // Kept before the checks, so tapLists() also holds lists that were refused.
    tapLists_.push_back(tapUIDs);
    if (devices_.count(device) == 0) {
        ++invalidCalls_;
        return hw::kAudioHardwareBadObjectError;
    }
    // UIDs are compared with the live taps only when the scenario gives a status for unknown ones;
    // otherwise a list of made-up UIDs passes. An empty list has nothing to fail on.
    if (scenario_.unknownTapUIDStatus != hw::noErr)
        for (const auto& uid : tapUIDs)
            if (std::none_of(taps_.begin(), taps_.end(), [&](hw::AudioObjectID tap) { return uid == tapUID(tap); }))
                return scenario_.unknownTapUIDStatus;
    return scenario_.tapListStatus;
}

hw::OSStatus SimulatedAudioHardware::createProcessTap(const hw::CATapDescription& description,
                                                      hw::AudioObjectID* ioTapID) {
    // The lambda's end releases mutex_ before journal() runs, whose report takes the lock again
    // through the getters. The other calls that journal keep the same order.
    const hw::OSStatus status = [&] {
        std::lock_guard lock(mutex_);
        // Stored before the scripted status is looked at, so the description of a failed creation
        // can be examined too.
        tapDescriptions_.push_back(description);
        if (scenario_.tapStatus != hw::noErr) {
            pushCall(call("createProcessTap", scenario_.tapStatus));
            return scenario_.tapStatus;
        }
        *ioTapID = nextObjectID_++;
        taps_.insert(*ioTapID);
        pushCall(call("createProcessTap", 0));
        return hw::noErr;
    }();
    journal();
    return status;
}

hw::OSStatus SimulatedAudioHardware::destroyProcessTap(hw::AudioObjectID tap) {
    // Waits before the lock is taken, so a slow teardown does not hold up other threads that need
    // mutex_.
    pause(scenario_.teardownPause);
    const hw::OSStatus status = [&] {
        std::lock_guard lock(mutex_);
        pushCall(call("destroyProcessTap", tap));
        if (taps_.count(tap) == 0) {
            ++invalidCalls_;
            return hw::kAudioHardwareBadObjectError;
        }
        // A scripted failure leaves the tap alive: liveTaps() still counts it and it can be
        // destroyed again.
        if (scenario_.destroyTapStatus != hw::noErr) return scenario_.destroyTapStatus;
        taps_.erase(tap);
        return hw::noErr;
    }();
    journal();
    return status;
}

// Aggregates draw their IDs from the same counter as taps, so the two kinds never share one, and
// passing a tap where a device belongs counts as an invalid call.
hw::OSStatus SimulatedAudioHardware::createAggregateDevice(const hw::AggregateDeviceDescription& description,
                                                           hw::AudioObjectID* ioDeviceID) {
    const hw::OSStatus status = [&] {
        std::lock_guard lock(mutex_);
        aggregateDescriptions_.push_back(description);
        if (scenario_.aggregateStatus != hw::noErr) {
            pushCall(call("createAggregateDevice", scenario_.aggregateStatus));
            return scenario_.aggregateStatus;
        }
        *ioDeviceID = nextObjectID_++;
        devices_.insert(*ioDeviceID);
        pushCall(call("createAggregateDevice", 0));
        return hw::noErr;
    }();
    journal();
    return status;
}

hw::OSStatus SimulatedAudioHardware::destroyAggregateDevice(hw::AudioObjectID device) {
    pause(scenario_.teardownPause);
    const hw::OSStatus status = [&] {
        std::lock_guard lock(mutex_);
        pushCall(call("destroyAggregateDevice", device));
        if (devices_.count(device) == 0) {
            ++invalidCalls_;
            return hw::kAudioHardwareBadObjectError;
        }
        if (scenario_.destroyDeviceStatus != hw::noErr) return scenario_.destroyDeviceStatus;
        devices_.erase(device);
        // The device is gone all the same and the call succeeds; each IO proc left on it adds one
        // to the count. Those procs stay live and can still be stopped and destroyed, since these
        // calls check only the device stored in the proc.
        for (IOProc* p : liveProcs_)
            if (p->device == device) ++invalidCalls_;  // an IO proc outlived its device
        return hw::noErr;
    }();
    journal();
    return status;
}

// The ID is looked up as a bare address and is not followed before it is found, so null, made-up
// and already destroyed IDs all give nullptr. The caller holds mutex_.
SimulatedAudioHardware::IOProc* SimulatedAudioHardware::findProc(hw::AudioDeviceIOProcID procID) {
    auto* proc = reinterpret_cast<IOProc*>(procID);
    return liveProcs_.count(proc) ? proc : nullptr;
}

hw::OSStatus SimulatedAudioHardware::deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc,
                                                          void* clientData, hw::AudioDeviceIOProcID* outProcID) {
    const hw::OSStatus status = [&] {
        std::lock_guard lock(mutex_);
        pushCall(call("deviceCreateIOProcID", device));
        if (devices_.count(device) == 0) {
            ++invalidCalls_;
            return hw::kAudioHardwareBadDeviceError;
        }
        if (scenario_.ioProcStatus != hw::noErr) return scenario_.ioProcStatus;
        // The entry's address serves as the proc's ID, so procs_ must not move its elements when
        // it grows. Entries are not removed on destruction, only taken out of liveProcs_, so an
        // old ID is not handed out again.
        procs_.push_back({device, proc, clientData});
        liveProcs_.insert(&procs_.back());
        *outProcID = reinterpret_cast<hw::AudioDeviceIOProcID>(&procs_.back());
        return hw::noErr;
    }();
    journal();
    return status;
}

hw::OSStatus SimulatedAudioHardware::deviceStart(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    // The thread gets a copy made under the lock and does not touch the entry, whose running flag
    // other calls change.
    IOProc started{};
    {
        std::lock_guard lock(mutex_);
        pushCall(call("deviceStart", device));
        IOProc* proc = findProc(procID);
        if (proc == nullptr || proc->device != device) {
            ++invalidCalls_;
            return hw::kAudioHardwareBadObjectError;
        }
        if (scenario_.startStatus != hw::noErr) return scenario_.startStatus;
        // The search covers all devices and the proc itself, so starting a running proc again is
        // refused too. This is not counted as an invalid call.
        for (IOProc* p : liveProcs_)
            if (p->running) return hw::kAudioHardwareIllegalOperationError;  // one stream at a time
        proc->running = true;
        started = *proc;
    }
    if (scenario_.ioThread) {
        // The last stop left this flag set, so it is cleared before the thread exists; otherwise
        // the new loop could end at once. The former thread must have been joined by now, since
        // assigning to a joinable std::thread ends the program.
        stopRequested_ = false;
        deliveryDone_ = false;
        ioThread_ = std::thread([this, started] { ioThreadMain(started); });
    }
    journal();
    return hw::noErr;
}

hw::OSStatus SimulatedAudioHardware::deviceStop(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    pause(scenario_.teardownPause);
    // Carried out of the locked block because the join must not happen under mutex_: the IO thread
    // takes it to log the device's death, and the two would wait for each other.
    bool wasRunning = false;
    {
        std::lock_guard lock(mutex_);
        pushCall(call("deviceStop", device));
        IOProc* proc = findProc(procID);
        if (proc == nullptr || proc->device != device) {
            ++invalidCalls_;
            return hw::kAudioHardwareBadObjectError;
        }
        // A scripted failure leaves the proc marked as running and its thread delivering, as if
        // the stop had not been asked for.
        if (scenario_.stopStatus != hw::noErr) return scenario_.stopStatus;
        wasRunning = proc->running;
        proc->running = false;
    }
    // Like the real call, no cycle runs once this returns.
    if (wasRunning) stopIOThread();
    journal();
    return hw::noErr;
}

hw::OSStatus SimulatedAudioHardware::deviceDestroyIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    pause(scenario_.teardownPause);
    bool wasRunning = false;
    {
        std::lock_guard lock(mutex_);
        pushCall(call("deviceDestroyIOProcID", device));
        IOProc* proc = findProc(procID);
        if (proc == nullptr || proc->device != device) {
            ++invalidCalls_;
            return hw::kAudioHardwareBadObjectError;
        }
        if (scenario_.destroyIOProcStatus != hw::noErr) return scenario_.destroyIOProcStatus;
        wasRunning = proc->running;
        proc->running = false;
        // From here on the ID is invalid, although a last cycle may still be under way until the
        // join; that cycle uses the thread's own copy.
        liveProcs_.erase(proc);
    }
    if (wasRunning) stopIOThread();
    journal();
    return hw::noErr;
}

// Logs the wait and, unless the scenario asks for real sleeps, returns at once, so retry delays
// cost a test no time. A real wait happens after the lock is released.
void SimulatedAudioHardware::sleepFor(double seconds) {
    {
        std::lock_guard lock(mutex_);
        pushCall("sleepFor(" + formatDouble(seconds) + ")");
        sleeps_.push_back(seconds);
    }
    if (scenario_.realSleeps) pause(seconds);
}

// Adds the time before the rate change to the time after it, which keeps the sine's phase
// unbroken. At 48000 Hz changing to 24000 Hz at frame 48000, frame 72000 lies at 1 + 24000 / 24000
// = 2 seconds.
double SimulatedAudioHardware::secondsAt(std::int64_t frame) const {
    const std::int64_t change = scenario_.rateChangeAfterFrames;
    if (change < 0 || frame < change) return static_cast<double>(frame) / scenario_.sampleRate;
    return static_cast<double>(change) / scenario_.sampleRate +
           static_cast<double>(frame - change) / scenario_.changedRate;
}

// The acquire pairs with the release in fillCycle. An IO proc that asks during its cycle gets the
// rate at which that cycle was made.
double SimulatedAudioHardware::currentInputSampleRate(hw::AudioObjectID) const {
    return rateChanged_.load(std::memory_order_acquire) ? scenario_.changedRate : scenario_.sampleRate;
}

void SimulatedAudioHardware::fillCycle(std::uint32_t frames) {
    // A cycle is all at one rate: the change comes at the first cycle boundary past its frame,
    // and before the IO proc asks for the rate of the cycle.
    if (scenario_.rateChangeAfterFrames >= 0 && nextFrame_ >= scenario_.rateChangeAfterFrames &&
        !rateChanged_.load(std::memory_order_relaxed)) {
        // Moves the change to the cycle boundary where it really happens, as secondsAt reads this
        // field. With a change asked for at frame 1000 and blocks of 512, cycles begin at 0, 512
        // and 1024, and the field becomes 1024.
        scenario_.rateChangeAfterFrames = nextFrame_;
        rateChanged_.store(true, std::memory_order_release);
    }
    const std::uint32_t bytes = sampleBytes(scenario_.sample);
    if (!scenario_.recorded.empty()) {
        const std::size_t frameBytes = std::size_t{bytes} * scenario_.channels;
        const std::size_t size = scenario_.recorded.size();
        // Clamped to the recording's size, so a cycle past its end gets an empty buffer and not an
        // address beyond the data.
        const std::size_t offset = std::min(size, static_cast<std::size_t>(nextFrame_) * frameBytes);
        const std::size_t length = std::min(size - offset, std::size_t{frames} * frameBytes);
        cycleBuffers_.resize(1);
        // Points straight into the recording without copying; the cast only satisfies the buffer's
        // type, and the IO proc must not write through it.
        cycleBuffers_[0] = {scenario_.channels, static_cast<std::uint32_t>(length),
                            const_cast<std::uint8_t*>(scenario_.recorded.data() + offset)};
        nextFrame_ += frames;
        return;
    }
    const std::vector<std::uint32_t>& split = scenario_.bufferChannels;
    if (cycleData_.size() != split.size()) {
        cycleData_.resize(split.size());
        cycleBuffers_.resize(split.size());
    }
    const std::int64_t channels = scenario_.channels;
    std::uint32_t firstChannel = 0;
    for (std::size_t b = 0; b < split.size(); ++b) {
        auto& data = cycleData_[b];
        // Sized anew for each cycle. The buffer list points into this memory, so what an IO proc
        // is given holds only until the next cycle is filled.
        data.resize(static_cast<std::size_t>(frames) * split[b] * bytes);
        std::uint8_t* out = data.data();
        for (std::uint32_t f = 0; f < frames; ++f) {
            const std::int64_t frame = nextFrame_ + f;
            // One value per frame, the same in all channels, at half of full scale. In s16 a peak
            // of 0.5 becomes 16384, which is 16383.5 rounded away from zero.
            const double sine = 0.5 * std::sin(2 * std::numbers::pi * scenario_.sineFrequency * secondsAt(frame));
            for (std::uint32_t c = 0; c < split[b]; ++c, out += bytes) {
                // Numbers the samples across the whole stream whatever the buffer layout. With
                // three channels split {2, 1}, the second buffer starts at channel 2, so its
                // sample of frame 10 is 30 + 2 = 32.
                const std::int64_t index = frame * channels + firstChannel + c;
                const bool counting = scenario_.signal == Signal::counting;
                switch (scenario_.sample) {
                    case SampleType::f32: {
                        const float v = counting ? static_cast<float>(index) : static_cast<float>(sine);
                        std::memcpy(out, &v, 4);
                        break;
                    }
                    case SampleType::s16: {
                        // Passing through the unsigned type makes the count wrap: index 40000 is
                        // written as 40000 - 65536 = -25536.
                        const auto v = counting ? static_cast<std::int16_t>(static_cast<std::uint16_t>(index))
                                                : static_cast<std::int16_t>(std::lround(sine * 32767));
                        std::memcpy(out, &v, 2);
                        break;
                    }
                    case SampleType::s24: {
                        const std::int32_t v = counting ? signExtend24(static_cast<std::uint32_t>(index))
                                                        : static_cast<std::int32_t>(std::lround(sine * 8388607.0));
                        // The three bytes are laid out by hand, lowest first, as there is no
                        // 24-bit type to copy from: -2 is 0xFFFFFFFE and goes out as FE FF FF.
                        const auto u = static_cast<std::uint32_t>(v);
                        const std::uint8_t le[3] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                                    static_cast<std::uint8_t>(u >> 16)};
                        std::memcpy(out, le, 3);
                        break;
                    }
                    case SampleType::s32: {
                        const auto v = counting ? static_cast<std::int32_t>(static_cast<std::uint32_t>(index))
                                                : static_cast<std::int32_t>(std::lround(sine * 2147483647.0));
                        std::memcpy(out, &v, 4);
                        break;
                    }
                }
            }
        }
        cycleBuffers_[b] = {split[b], static_cast<std::uint32_t>(data.size()), data.data()};
        firstChannel += split[b];
    }
    nextFrame_ += frames;
}

// The pointer is used after the lock is released, which works because a destroyed proc's entry
// stays in procs_. deviceStart lets one proc run at a time, so the first match is the only one.
SimulatedAudioHardware::IOProc* SimulatedAudioHardware::startedProc() {
    std::lock_guard lock(mutex_);
    for (IOProc* p : liveProcs_)
        if (p->running) return p;
    return nullptr;
}

// Runs one cycle on the caller's thread, without regard to the scenario's block sizes, total or
// death. It uses the same buffers and frame count as the IO thread, without a lock, so it is for
// scenarios with ioThread off.
bool SimulatedAudioHardware::deliverCycle(std::uint32_t frames) {
    IOProc* proc = startedProc();
    if (proc == nullptr) return false;
    fillCycle(frames);
    const hw::AudioBufferList list{static_cast<std::uint32_t>(cycleBuffers_.size()), cycleBuffers_.data()};
    proc->proc(proc->device, &list, proc->clientData);
    framesDelivered_ += frames;
    return true;
}

// Passes the test's own list on as it is, so its shape can differ from the announced format. No
// frames are counted, and nullopt means that no proc was started, as opposed to a status the proc
// returned.
std::optional<hw::OSStatus> SimulatedAudioHardware::deliverRaw(const hw::AudioBufferList& list) {
    IOProc* proc = startedProc();
    if (proc == nullptr) return std::nullopt;
    return proc->proc(proc->device, &list, proc->clientData);
}

void SimulatedAudioHardware::ioThreadMain(IOProc proc) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::size_t cycle = 0;
    // Counts this run alone, so totalFrames applies afresh to each start, while nextFrame_ carries
    // on and the signal continues where the last run ended.
    std::int64_t delivered = 0;
    while (!stopRequested_) {
        std::uint32_t frames = scenario_.blockFrames[cycle++ % scenario_.blockFrames.size()];
        // Shortens the last block to what is left: 1000 frames in blocks of 512 arrive as 512 and
        // 488, after which frames is 0.
        if (scenario_.totalFrames >= 0)
            frames = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, scenario_.totalFrames - delivered));
        if (scenario_.dieAfterFrames >= 0)
            frames = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, scenario_.dieAfterFrames - delivered));
        // The exchange makes the death happen once, although this branch is reached on each idle
        // pass. dead_ is already set when the handler runs, so a liveness read from there answers
        // 0. The handler is called on this thread with mutex_ free.
        if (frames == 0 && scenario_.dieAfterFrames >= 0 && !dead_.exchange(true)) {
            record("deviceDied()");
            if (deviceLost_) deviceLost_();
        }
        // With nothing left to deliver the thread idles until it is told to stop, so the proc
        // still counts as running and the recorder has to stop it as usual.
        if (frames == 0) {
            deliveryDone_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        fillCycle(frames);
        const hw::AudioBufferList list{static_cast<std::uint32_t>(cycleBuffers_.size()), cycleBuffers_.data()};
        proc.proc(proc.device, &list, proc.clientData);
        delivered += frames;
        framesDelivered_ += frames;
        // Even "fast" keeps to a pace (kFastPace times real time): a device that delivered
        // without any would outrun any writer and only measure the ring's overflow.
        const double pace = scenario_.realTime ? 1.0 : kFastPace;
        // The deadline is reckoned from the start and not from the last cycle, so a late cycle
        // does not delay those after it. In real time at 48000 Hz, the wait after 480 frames ends
        // 10 ms after the start.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(delivered) / (scenario_.sampleRate * pace))));
    }
}

// The loop looks at the flag between cycles, so a cycle under way is finished before the join
// returns. Harmless when no thread was started or it was joined before. It must not run on the IO
// thread, which cannot join itself.
void SimulatedAudioHardware::stopIOThread() {
    stopRequested_ = true;
    if (ioThread_.joinable()) ioThread_.join();
}

// The flag is set on the pass after the last cycle, so on true the IO proc has returned from all
// of this run's frames. A scenario with neither a total nor a death never gets there, and the wait
// ends in false.
bool SimulatedAudioHardware::waitUntilDelivered(double timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!deliveryDone_) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// This and the getters below return copies made under the lock, so a test can read them while
// calls still arrive.
std::vector<std::string> SimulatedAudioHardware::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> SimulatedAudioHardware::callNames() const {
    std::vector<std::string> names = calls();
    for (auto& name : names) name = name.substr(0, name.find('('));
    return names;
}

std::vector<double> SimulatedAudioHardware::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::vector<hw::CATapDescription> SimulatedAudioHardware::tapDescriptions() const {
    std::lock_guard lock(mutex_);
    return tapDescriptions_;
}

std::vector<hw::AggregateDeviceDescription> SimulatedAudioHardware::aggregateDescriptions() const {
    std::lock_guard lock(mutex_);
    return aggregateDescriptions_;
}

std::vector<std::vector<std::string>> SimulatedAudioHardware::tapLists() const {
    std::lock_guard lock(mutex_);
    return tapLists_;
}

int SimulatedAudioHardware::liveTaps() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(taps_.size());
}

int SimulatedAudioHardware::liveDevices() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_.size());
}

int SimulatedAudioHardware::liveIOProcs() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(liveProcs_.size());
}

int SimulatedAudioHardware::runningIOProcs() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(liveProcs_.begin(), liveProcs_.end(), [](IOProc* p) { return p->running; }));
}

// Counts calls on objects that do not exist or do not belong together, and IO procs that outlive
// their device. Failures scripted by the scenario are not counted.
int SimulatedAudioHardware::invalidCalls() const {
    std::lock_guard lock(mutex_);
    return invalidCalls_;
}

// Writes nothing yet: the first report comes with the next call that journals. The latest object
// to call this becomes the one reported at exit, while earlier ones still report from their own
// calls and destructors.
void SimulatedAudioHardware::reportTo(std::string path) {
    reportPath_ = std::move(path);
    if (gReporter == nullptr) {
        // A static local, so the handler is registered once per process even when gReporter has
        // become null in between.
        static const bool registered = std::atexit(&SimulatedAudioHardware::reportAtExit) == 0;
        (void)registered;
    }
    gReporter = this;
}

// Covers a program that ends through exit() while the object still exists, where no destructor
// writes the report.
void SimulatedAudioHardware::reportAtExit() {
    if (gReporter != nullptr && !gReporter->reported_) gReporter->writeReport();
}

// Called after calls that change the objects, so a process that is killed still leaves the state
// of its last such change on disk. mutex_ must not be held.
void SimulatedAudioHardware::journal() const {
    if (!reportPath_.empty() && !reported_) writeReport();
}

void SimulatedAudioHardware::writeReport() const {
    // Written aside and renamed over the report, so that a reader never sees half of one;
    // std::filesystem's rename replaces one that exists on Windows too, where the C library's
    // does not.
    const std::string draft = reportPath_ + ".draft";
    std::FILE* file = std::fopen(draft.c_str(), "w");
    // Without a draft there is nothing to rename, and the previous report stays in place.
    if (file == nullptr) return;
    std::fprintf(file, "live_taps=%d\nlive_devices=%d\nlive_io_procs=%d\nrunning_io_procs=%d\ninvalid_calls=%d\n",
                 liveTaps(), liveDevices(), liveIOProcs(), runningIOProcs(), invalidCalls());
    for (const auto& c : calls()) std::fprintf(file, "call=%s\n", c.c_str());
    // Closing writes out what is still buffered, so it has to come before the rename; Windows also
    // refuses to rename a file that is open this way.
    std::fclose(file);
    std::error_code ignored;
    std::filesystem::rename(draft, reportPath_, ignored);
}

}  // namespace brevlo::test
