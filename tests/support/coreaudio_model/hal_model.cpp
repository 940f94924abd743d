// The HAL half of the model: the system object, scripted process objects, process taps, private
// aggregate devices, IO procs with an IO thread per running aggregate, property listeners called
// on a notification thread of the model's own, and the report.
//
// Sources, by behaviour (AudioHardware.h and AudioHardwareDeprecated.h of the macOS 14.2 SDK;
// "guess" where no source says):
// - Property reads and writes take an address, a qualifier and a data size (AudioHardware.h,
//   AudioObjectGetPropertyData: "ioDataSize ... on entry indicates the size of the buffer ... and
//   on exit indicates how much of the buffer was used"). A buffer smaller than the property's
//   data, a qualifier where none is used, a wrong scope or a value of the wrong CF type is a
//   breach here (the real HAL answers with an error status: guess which).
// - kAudioHardwarePropertyTranslatePIDToProcessObject: "The PID is passed in via the qualifier as
//   a pid_t ... Note that an error is not returned if the PID doesn't refer to any Process.
//   Rather, this property will return kAudioObjectUnknown".
// - kAudioTapPropertyUID: "A CFString ... The caller is responsible for releasing the returned
//   CFObject"; kAudioTapPropertyDescription likewise hands out a retained object (guess: the
//   header does not say; the layer releases it, as for every other CF value read).
// - kAudioTapPropertyFormat: "the format of that data that will be accessible in any aggregate
//   device that contains the tap"; the aggregate's input stream format is the tap's (guess:
//   interleaved Float32, the format reported for taps on the Apple Developer Forums, thread 825780).
// - AudioHardware.h overview: "If the format is a linear PCM format, the data will always be
//   presented as 32 bit, native endian floating point."
// - kAudioHardwarePropertyServiceRestarted: "When a reset happens, any state the client has, such
//   as cached data or added listeners, must be re-established by the client": the model drops
//   every tap, aggregate, IO proc and listener of the process after it calls the 'srst' listeners.
// - AudioObjectPropertyListenerProc: "the array of addresses will always have at least one
//   address in it for which the listener is signed up ... but may contain addresses for properties
//   for which the listener is not signed up": the model adds a foreign address to every call.
// - kAudioHardwarePropertyRunLoop (AudioHardwareDeprecated.h): notifications go to the main run
//   loop unless it is set to NULL, then to a thread the HAL creates. Both are modelled.
// - AudioObjectRemovePropertyListener promises nothing about a call already under way: a scenario
//   can deliver a call as a listener is removed, or just after (in_flight_listener).
// - AudioHardwareDestroyAggregateDevice: "The actual destruction of the device is asynchronous";
//   the model treats the ID as gone at once (guess).
// - The System Audio Recording permission: asked at the first AudioDeviceCreateIOProcID on an
//   aggregate that contains a tap (Chromium, catap_audio_input_stream.mm; Apple's process-tap
//   sample: "the first time you start recording from an aggregate device that contains a tap"),
//   which may block while the dialog is up (Chromium: up to 60 s). Refused: every call succeeds
//   and the IO proc gets zeros; reading and writing the tap's description fails with
//   kAudioDevicePermissionsError ('!hog', seen by iqualize #140 through Chromium's probe).
// - macOS 14: a tap does not follow a rate mismatch (Chromium, catap_audio_input_stream.mm: "On
//   macOS 14, CATap does not handle sample rate mismatches"): `deliver_rate` makes frames arrive
//   at another rate than 'tfmt', 'sfmt' and 'nsrt' announce.
// - IO procs: AudioDeviceStop returns once no call of the IO proc is under way, and an IO proc is
//   stopped before it is destroyed, a device's IO procs destroyed before the device, listeners
//   removed before their object is destroyed, each object destroyed once (guesses: the header
//   does not say; a breach of any of them is reported).
// - The IO cycle: 512 frames (guess: the HAL's usual buffer frame size), paced by the steady clock.
// What real Macs are reported to do beyond that, each scripted by one key:
// - nsrt_rate: an aggregate's nominal rate and its stream's rate may differ from the tap's format
//   (pasrom/meeting-transcriber issue #82: "the aggregate may run at an unexpected rate (44.1k,
//   24k) - always read it"); the stream's format is the device's, at its nominal rate
//   (AudioHardware.h, kAudioStreamPropertyVirtualFormat; a device's streams run at its rate).
// - deliver_change: the delivered rate changes with nothing notified (Chromium,
//   catap_audio_input_stream.mm: "On macOS 14, CATap does not handle sample rate mismatches";
//   frames come at the output device's rate, which can change under it: AirPods A2DP->HFP,
//   pasrom/meeting-transcriber issue #693).
// - sfmt_ready_after: AudioHardware.h, AudioObjectSetPropertyData: "the value of the property
//   should not be considered changed until the HAL has called the listeners as many properties
//   values are changed asynchronously": the aggregate's input stream ('stm#', input scope)
//   appears some time after a tap joins it, notified on 'stm#'.
// - permission=undetermined / prompt_timeout: the first AudioDeviceCreateIOProcID opens the
//   dialog and is held while it is up; unanswered, it gives up after about 60 s and Core Audio
//   fails until the process restarts (Chromium, catap_audio_input_stream.mm). Until answered the
//   description's read and write answer '!hog' (iqualize issue #140 for the write). Which status
//   the calls fail with after the timeout is a guess ('what'); destroying what the process made
//   still succeeds (guess: the HAL drops a process's objects anyway when it ends).
// - permission=refused_at_set: the probe's read succeeds and only the write answers '!hog'
//   (iqualize issue #140 saw the status on the set). permission=zeros: a terminal whose bundle
//   has no NSAudioCaptureUsageDescription is never asked, and every call succeeds on zeros
//   (pasrom/meeting-transcriber PR #547, umputun/agterm issue #431, karlstav/cava PR #765).
// - output_switch: the default output device changes (kAudioHardwarePropertyDefaultOutputDevice,
//   'dOut', notified on the system object); the live aggregate then gets exact zeros, no cycle
//   at all, or one channel (pasrom/meeting-transcriber issue #693 and PR #698; Bluetooth profile
//   switches change channel counts, Apple Developer Forums thread 825780); objects made after
//   the switch run at the new rate (Chromium rebuilds when the default device changes).
// - no_io: AudioDeviceStart succeeds and the IO proc is never called (yazinsai/OpenOats PR
//   #590/#591; pasrom/meeting-transcriber PR #698: "start != running").
// - tap_list_notify, tfmt_ready_after: 'tps#' changes when a tap is made (AudioHardware.h,
//   kAudioHardwarePropertyTapList), and a new tap's 'tfmt' may fail with '!obj' for a while
//   (yazinsai/OpenOats PR #664: 3 s were needed on USB and Bluetooth outputs).
// - private_listed: CATapDescription.h, privateTap: "True if this tap is only visible to the
//   client process that created the tap": its creator sees it in 'tps#'.
// - proc START_AFTER_S: processes come and go ('prs#', AudioHardware.h
//   kAudioHardwarePropertyProcessObjectList); a process that starts after a global tap is made
//   is routed into it only once the tap's description is set again (Chromium updates a live
//   tap's description when 'prs#' changes; kizuna-ai-lab/sokuji PR #395).
// - tap_in_use_destroy: destroying a tap that a live aggregate holds; Chromium and Apple's sample
//   destroy the aggregate first (Apple, CapturingSystemAudioWithCoreAudioTaps; Chromium,
//   catap_audio_input_stream.mm). What the HAL does otherwise is a guess: notify or 'nope'.
// - strict_aggregate: AudioHardware.h types kAudioAggregateDeviceMainSubDeviceKey as "a
//   CFString that contains the UID for the sub-device", "private" and "stacked" as CFNumbers
//   (a CFBoolean is accepted: toll-free NSNumber); the status of a refusal is a guess ('nope').
// - create_tap_result=unknown: tap creation may answer noErr with kAudioObjectUnknown (Chromium
//   checks `tap == kAudioObjectUnknown` after AudioHardwareCreateProcessTap).
// - null_buffers: AudioHardware.h, AudioDeviceIOProc: a disabled stream's buffer has mData NULL.
// - every cycle's inInputTime holds its sample time (frames since the device started) and the
//   host time its first frame was due (kAudioTimeStampSampleHostTimeValid, CoreAudioTypes.h). The
//   host clock ticks at 24 MHz, Apple silicon's timebase (mach_timebase_info 125/3), so that a
//   layer that took ticks for nanoseconds would be off by far; the rate scalar is left unset
//   (what a tap that delivers at another rate than it announces puts there is unknown).
#include <CoreAudio/CoreAudio.h>
#include <libproc.h>
#include <signal.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/self_pipe.h"
#include "support/coreaudio_model/model.h"
#include "support/coreaudio_model/scenario.h"

namespace brevlo::coreaudio_model {

namespace {

using Clock = std::chrono::steady_clock;

// Host ticks of 125/3 ns.
constexpr std::uint64_t kTickNumer = 125;
constexpr std::uint64_t kTickDenom = 3;

UInt64 hostTicks(Clock::time_point at) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return static_cast<UInt64>(nanos) * kTickDenom / kTickNumer;
}

std::string fourCC(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

constexpr std::uint32_t code(const char (&text)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

constexpr OSStatus kWhoError = static_cast<OSStatus>(code("who?"));  // kAudioHardwareUnknownPropertyError

struct Process {
    ScriptedProcess script;
    AudioObjectID object = 0;
    double phase = 0;
};

struct Tap {
    AudioObjectID id = 0;
    TapSpec spec;
    std::string uid;
    Clock::time_point createdAt;
    Clock::time_point describedAt;  // creation, or the last write of its description
};

struct IOProc {
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    bool started = false;
    std::uintptr_t handle = 0;
};

struct Aggregate {
    AudioObjectID id = 0;
    std::string uid;
    std::vector<AudioObjectID> taps;  // set through 'tap#'
    bool alive = true;
    std::vector<IOProc> procs;
    bool ioRunning = false;
    std::thread io;
    bool permissionAsked = false;
    AudioObjectID stream = 0;  // its input stream, once a tap has joined
    std::optional<Clock::time_point> streamReadyAt;
    bool streamNotified = false;
    bool broken = false;  // it was live when the default output device changed
};

struct Listener {
    AudioObjectID object = 0;
    AudioObjectPropertySelector selector = 0;
    AudioObjectPropertyListenerProc proc = nullptr;
    void* clientData = nullptr;
};

struct Notification {
    AudioObjectID object = 0;
    AudioObjectPropertySelector selector = 0;
    Clock::time_point at;
    std::optional<Listener> only;  // a call already under way for this listener alone
};

enum class Permission { unknown, granted, refused };

struct Model {
    std::recursive_mutex mutex;
    Scenario scenario;
    std::string reportPath;
    std::vector<Process> processes;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates;
    std::vector<AudioObjectID> gone;  // destroyed, or dropped by a restart
    std::vector<AudioObjectID> vanished;  // dropped by a restart: no breach to destroy them again
    std::vector<Listener> listeners;
    AudioObjectID nextID = 100;
    std::uintptr_t nextProcHandle = 1;
    bool runLoopIsNull = false;
    Permission permission = Permission::unknown;
    double tapRate = 48000;
    double deliverRate = 48000;
    double nsrtRate = 48000;
    bool dead = false;  // the permission dialog timed out: every later call fails
    bool switched = false;
    std::vector<bool> processAnnounced;
    std::optional<Clock::time_point> ioStarted;  // the first AudioDeviceStart: scripted times count from it
    std::map<std::string, int> callCounts;
    std::vector<std::string> events;
    std::vector<std::string> breaches;
    int tapsCreated = 0;
    int aggregatesCreated = 0;
    int ioProcsCreated = 0;
    bool permissionProbed = false;

    // The notification thread.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::vector<Notification> queue;
    bool stopping = false;
    std::thread notifier;
    std::atomic<int> callbacksUnderWay{0};

    // Notifications for the main run loop, while kAudioHardwarePropertyRunLoop is not NULL.
    posix::SelfPipe mainPipe;
    std::mutex mainMutex;
    std::vector<Notification> mainQueue;
    bool teardownNotified = false;
};

Model* theModel = nullptr;
std::once_flag modelOnce;

void writeReport(Model& model, bool leaks);
void atExit();
void notifierLoop();

Model& model() {
    std::call_once(modelOnce, [] {
        theModel = new Model();
        const char* script = std::getenv("BREVLO_CA_MODEL");
        theModel->scenario = Scenario::parse(script != nullptr ? script : "");
        if (const char* path = std::getenv("BREVLO_CA_MODEL_REPORT")) theModel->reportPath = path;
        theModel->tapRate = theModel->scenario.tapRate;
        theModel->deliverRate = theModel->scenario.deliverRate > 0 ? theModel->scenario.deliverRate : theModel->tapRate;
        theModel->nsrtRate = theModel->scenario.nsrtRate > 0 ? theModel->scenario.nsrtRate : theModel->tapRate;
        theModel->processAnnounced.assign(theModel->scenario.processes.size(), false);
        AudioObjectID object = 1000;
        for (const ScriptedProcess& process : theModel->scenario.processes)
            theModel->processes.push_back(Process{process, object++, 0});
        theModel->notifier = std::thread(notifierLoop);
        std::atexit(atExit);
    });
    return *theModel;
}

// The first call with this name that the scenario fails, with its status; 0 for none.
OSStatus injected(Model& model, const std::string& call) {
    const int count = ++model.callCounts[call];
    for (const InjectedFailure& failure : model.scenario.failures)
        if (failure.call == call && failure.nth == count) {
            model.events.push_back("failed " + call);
            return failure.status;
        }
    return 0;
}

double secondsSinceStart(const Model& model) {
    if (!model.ioStarted) return 0;
    return std::chrono::duration<double>(Clock::now() - *model.ioStarted).count();
}

bool processExists(const Model& model, const Process& process) {
    if (process.script.startAfter > 0 && (!model.ioStarted || secondsSinceStart(model) < process.script.startAfter))
        return false;
    return process.script.exitAfter < 0 || !model.ioStarted || secondsSinceStart(model) < process.script.exitAfter;
}

// Whether a tap hears a process: a global tap made (or described) before the process started
// does not, until its description is set again.
bool routedInto(const Model& model, const Process& process, const struct Tap& tap);

// The aggregate's input stream exists: a tap has joined and the stream has appeared.
bool streamReady(const Aggregate& aggregate) {
    return !aggregate.taps.empty() && (!aggregate.streamReadyAt || Clock::now() >= *aggregate.streamReadyAt);
}

constexpr OSStatus kDeadError = static_cast<OSStatus>(0x77686174);  // 'what', after the dialog timed out

const Process* processByPID(const Model& model, pid_t pid) {
    for (const Process& process : model.processes)
        if (process.script.pid == pid && processExists(model, process)) return &process;
    return nullptr;
}

bool isGone(const Model& model, AudioObjectID object) {
    return std::find(model.gone.begin(), model.gone.end(), object) != model.gone.end();
}

bool hasListeners(const Model& model, AudioObjectID object) {
    return std::any_of(model.listeners.begin(), model.listeners.end(),
                       [&](const Listener& listener) { return listener.object == object; });
}

bool routedInto(const Model& model, const Process& process, const Tap& tap) {
    if (!tap.spec.isExclusive || process.script.startAfter <= 0 || !model.ioStarted) return true;
    const auto started = *model.ioStarted + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(process.script.startAfter));
    return tap.describedAt >= started;
}

AudioStreamBasicDescription tapFormat(const Model& model, const Tap& tap) {
    const UInt32 channels = tap.spec.isMono ? 1 : 2;
    AudioStreamBasicDescription format{};
    format.mSampleRate = model.tapRate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = 4 * channels;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4 * channels;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = 32;
    return format;
}

// The aggregate's input stream: the tap's samples at the aggregate's nominal rate.
AudioStreamBasicDescription streamFormat(const Model& model, const Tap& tap) {
    AudioStreamBasicDescription format = tapFormat(model, tap);
    format.mSampleRate = model.nsrtRate;
    return format;
}

const Aggregate* aggregateOfStream(const Model& model, AudioObjectID stream) {
    for (const auto& [id, aggregate] : model.aggregates)
        if (aggregate->stream == stream && stream != 0 && streamReady(*aggregate)) return aggregate.get();
    return nullptr;
}

const Tap* firstTap(const Model& model, const Aggregate& aggregate) {
    for (const AudioObjectID id : aggregate.taps)
        if (auto tap = model.taps.find(id); tap != model.taps.end()) return &tap->second;
    return nullptr;
}

void enqueue(Model& model, AudioObjectID object, AudioObjectPropertySelector selector,
             std::optional<Listener> only = std::nullopt, double delaySeconds = 0) {
    const std::lock_guard lock(model.queueMutex);
    model.queue.push_back(Notification{
        object, selector,
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delaySeconds)),
        std::move(only)});
    model.queueChanged.notify_all();
}

// Calls the listeners of one notification. Never with the model's lock held: listeners read
// properties.
void deliver(Model& model, const Notification& notification) {
    std::vector<Listener> targets;
    {
        const std::lock_guard lock(model.mutex);
        if (notification.only) {
            targets.push_back(*notification.only);
        } else {
            for (const Listener& listener : model.listeners)
                if (listener.object == notification.object && listener.selector == notification.selector)
                    targets.push_back(listener);
        }
    }
    // One address the listener asked for, and one it did not.
    const AudioObjectPropertyAddress addresses[2] = {
        {notification.selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        {code("lisa"), kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}};
    for (const Listener& listener : targets) {
        model.callbacksUnderWay.fetch_add(1);
        listener.proc(notification.object, 2, addresses, listener.clientData);
        model.callbacksUnderWay.fetch_sub(1);
    }
}

void route(Model& model, Notification notification) {
    bool toMain = false;
    {
        const std::lock_guard lock(model.mutex);
        toMain = !model.runLoopIsNull;
    }
    if (!toMain) {
        deliver(model, notification);
        return;
    }
    {
        const std::lock_guard lock(model.mainMutex);
        model.mainQueue.push_back(std::move(notification));
    }
    model.mainPipe.signal();
}

void stopIO(Model& model, Aggregate& aggregate);

// What the scripted clock does at `seconds` after the first start: device death, a restart of
// the service, a change of the nominal rate. Each happens once.
void applyTimedEvents(Model& model) {
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> notify;
    std::vector<Listener> restartListeners;
    std::vector<std::thread> finished;
    std::vector<std::unique_ptr<Aggregate>> dropped;  // kept until their IO threads have ended
    {
        const std::lock_guard lock(model.mutex);
        // An input stream that appears: before any start, too.
        for (auto& [id, aggregate] : model.aggregates)
            if (aggregate->streamReadyAt && !aggregate->streamNotified && streamReady(*aggregate)) {
                aggregate->streamNotified = true;
                notify.emplace_back(id, kAudioDevicePropertyStreams);
                model.events.push_back("input stream appeared");
            }
        if (!model.ioStarted) {
            // fall through to the deliveries below
        } else {
        const double now = secondsSinceStart(model);
        Scenario& scenario = model.scenario;
        if (scenario.deliverChangeAfter >= 0 && now >= scenario.deliverChangeAfter) {
            scenario.deliverChangeAfter = -1;
            model.deliverRate = scenario.deliverChangeRate;
            model.events.push_back("delivered rate changed");
        }
        if (scenario.outputSwitchAfter >= 0 && now >= scenario.outputSwitchAfter) {
            scenario.outputSwitchAfter = -1;
            model.switched = true;
            for (auto& [id, aggregate] : model.aggregates) aggregate->broken = true;
            model.tapRate = scenario.outputSwitchRate;
            model.nsrtRate = scenario.outputSwitchRate;
            model.deliverRate = scenario.outputSwitchRate;
            notify.emplace_back(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
            model.events.push_back("default output device changed");
        }
        for (std::size_t i = 0; i < model.processes.size(); ++i) {
            if (model.processAnnounced[i] || model.processes[i].script.startAfter <= 0) continue;
            if (now < model.processes[i].script.startAfter) continue;
            model.processAnnounced[i] = true;
            notify.emplace_back(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
            model.events.push_back("process " + std::to_string(model.processes[i].script.pid) + " started");
        }
        if (scenario.dieAfter >= 0 && now >= scenario.dieAfter) {
            scenario.dieAfter = -1;
            for (auto& [id, aggregate] : model.aggregates) {
                aggregate->alive = false;
                notify.emplace_back(id, kAudioDevicePropertyDeviceIsAlive);
            }
            model.events.push_back("aggregate died");
        }
        if (scenario.rateChangeAfter >= 0 && now >= scenario.rateChangeAfter) {
            scenario.rateChangeAfter = -1;
            model.tapRate = scenario.newRate;
            model.nsrtRate = scenario.newRate;
            model.deliverRate = scenario.newRate;
            for (const auto& [id, aggregate] : model.aggregates) notify.emplace_back(id, kAudioDevicePropertyNominalSampleRate);
            for (const auto& [id, tap] : model.taps) notify.emplace_back(id, kAudioTapPropertyFormat);
            model.events.push_back("rate changed");
        }
        if (scenario.restartAfter >= 0 && now >= scenario.restartAfter) {
            scenario.restartAfter = -1;
            for (const Listener& listener : model.listeners)
                if (listener.object == kAudioObjectSystemObject && listener.selector == kAudioHardwarePropertyServiceRestarted)
                    restartListeners.push_back(listener);
            // Everything of this process is gone, listeners included.
            for (auto& [id, aggregate] : model.aggregates) {
                aggregate->ioRunning = false;
                if (aggregate->io.joinable()) finished.push_back(std::move(aggregate->io));
                model.gone.push_back(id);
                model.vanished.push_back(id);
            }
            for (const auto& [id, tap] : model.taps) {
                model.gone.push_back(id);
                model.vanished.push_back(id);
            }
            for (auto& [id, aggregate] : model.aggregates) dropped.push_back(std::move(aggregate));
            model.aggregates.clear();
            model.taps.clear();
            model.listeners.clear();
            model.events.push_back("service restarted");
        }
        }
    }
    for (std::thread& thread : finished) thread.join();
    for (const auto& [object, selector] : notify) route(model, Notification{object, selector, Clock::now(), std::nullopt});
    for (const Listener& listener : restartListeners)
        route(model, Notification{kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted, Clock::now(), listener});
}

void notifierLoop() {
    Model& m = *theModel;
    std::unique_lock lock(m.queueMutex);
    while (!m.stopping) {
        m.queueChanged.wait_for(lock, std::chrono::milliseconds(10));
        std::vector<Notification> due;
        const auto now = Clock::now();
        for (auto it = m.queue.begin(); it != m.queue.end();) {
            if (it->at <= now) {
                due.push_back(std::move(*it));
                it = m.queue.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        applyTimedEvents(m);
        for (Notification& notification : due) route(m, std::move(notification));
        lock.lock();
    }
    // Calls already under way are still made, at their time, however the process ends.
    std::vector<Notification> left;
    left.swap(m.queue);
    lock.unlock();
    for (Notification& notification : left) {
        std::this_thread::sleep_until(notification.at);
        route(m, std::move(notification));
    }
}

// The IO thread of one running aggregate: a cycle of interleaved Float32 frames at the delivered
// rate, the sum of the tones of the tapped processes that still play.
void ioLoop(Model& model, Aggregate& aggregate) {
    constexpr UInt32 kFrames = 512;
    std::vector<float> samples(kFrames * 2);
    std::uint64_t framesSinceAnchor = 0;
    Clock::time_point anchor = Clock::now();
    double anchorRate = 0;
    std::uint64_t cycle = 0;
    std::uint64_t sampleTime = 0;
    for (;;) {
        std::vector<IOProc> running;
        UInt32 channels = 2;
        UInt32 sentChannels = 2;
        bool silent = false;
        bool nullData = false;
        double rate = 0;
        {
            std::unique_lock lock(model.mutex);
            if (!aggregate.ioRunning) return;
            rate = model.deliverRate;
            if (rate != anchorRate) {
                anchor = Clock::now();
                framesSinceAnchor = 0;
                anchorRate = rate;
            }
        }
        const auto due = anchor + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(framesSinceAnchor) / rate));
        // A cycle more than two late is lost, as a device overruns; the clock starts again
        // (guess: the HAL does not deliver a late cycle's frames in a burst).
        Clock::time_point captured = due;
        if (Clock::now() > due + std::chrono::duration<double>(2.0 * kFrames / rate)) {
            anchor = Clock::now();
            framesSinceAnchor = 0;
            captured = anchor;
        } else {
            std::this_thread::sleep_until(due);
        }
        {
            std::unique_lock lock(model.mutex);
            if (!aggregate.ioRunning) return;
            if (!aggregate.alive) {
                framesSinceAnchor += kFrames;
                sampleTime += kFrames;
                continue;
            }
            // no_io, or a stall after an output switch: the device runs and calls nobody.
            const bool stalled =
                model.scenario.noIO || (aggregate.broken && model.scenario.outputSwitchMode == SwitchMode::stall);
            if (!stalled)
                for (const IOProc& proc : aggregate.procs)
                    if (proc.started) running.push_back(proc);
            const Tap* tap = nullptr;
            if (streamReady(aggregate))
                for (const AudioObjectID id : aggregate.taps)
                    if (auto it = model.taps.find(id); it != model.taps.end()) tap = &it->second;
            silent = tap == nullptr || model.permission != Permission::granted ||
                     (aggregate.broken && model.scenario.outputSwitchMode == SwitchMode::zeros);
            channels = tap == nullptr || !tap->spec.isMono ? 2 : 1;
            sentChannels = aggregate.broken && model.scenario.outputSwitchMode == SwitchMode::mono ? 1 : channels;
            ++cycle;
            nullData = model.scenario.nullBuffersEvery > 0 &&
                       cycle % static_cast<std::uint64_t>(model.scenario.nullBuffersEvery) == 0;
            std::fill(samples.begin(), samples.end(), 0.0F);
            for (Process& process : model.processes) {
                if (silent || tap == nullptr || !processExists(model, process) || !routedInto(model, process, *tap)) continue;
                const auto& listed = tap->spec.processes;
                const bool named = std::find(listed.begin(), listed.end(), process.object) != listed.end();
                if (named == tap->spec.isExclusive) continue;
                const double step = 2 * std::numbers::pi * process.script.frequency / rate;
                for (UInt32 frame = 0; frame < kFrames; ++frame) {
                    const auto value = static_cast<float>(process.script.amplitude * std::sin(process.phase));
                    process.phase = std::fmod(process.phase + step, 2 * std::numbers::pi);
                    for (UInt32 channel = 0; channel < sentChannels; ++channel)
                        samples[frame * sentChannels + channel] += value;
                }
            }
        }
        framesSinceAnchor += kFrames;
        AudioTimeStamp inputTime{};
        inputTime.mSampleTime = static_cast<Float64>(sampleTime);
        inputTime.mHostTime = hostTicks(captured);
        inputTime.mFlags = kAudioTimeStampSampleHostTimeValid;
        sampleTime += kFrames;
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = sentChannels;
        list.mBuffers[0].mDataByteSize = kFrames * sentChannels * static_cast<UInt32>(sizeof(float));
        list.mBuffers[0].mData = nullData ? nullptr : samples.data();
        for (const IOProc& proc : running)
            proc.proc(aggregate.id, nullptr, &list, &inputTime, nullptr, nullptr, proc.clientData);
    }
}

void stopIO(Model& model, Aggregate& aggregate) {
    std::thread io;
    {
        const std::lock_guard lock(model.mutex);
        aggregate.ioRunning = false;
        io = std::move(aggregate.io);
    }
    if (io.joinable()) io.join();
}

void writeReport(Model& model, bool leaks) {
    if (model.reportPath.empty()) return;
    std::ofstream out(model.reportPath, std::ios::trunc);
    std::size_t ioProcs = 0;
    for (const auto& [id, aggregate] : model.aggregates) ioProcs += aggregate->procs.size();
    out << "taps=" << model.taps.size() << '\n'
        << "aggregates=" << model.aggregates.size() << '\n'
        << "ioprocs=" << ioProcs << '\n'
        << "listeners=" << model.listeners.size() << '\n'
        << "cf_live=" << liveCFObjects() << '\n'
        << "taps_created=" << model.tapsCreated << '\n'
        << "aggregates_created=" << model.aggregatesCreated << '\n'
        << "ioprocs_created=" << model.ioProcsCreated << '\n'
        << "leaks=" << (leaks ? 1 : 0) << '\n';
    for (const std::string& breachLine : model.breaches) out << "breach=" << breachLine << '\n';
    for (const std::string& event : model.events) out << "event=" << event << '\n';
}

void atExit() {
    Model& m = *theModel;
    {
        const std::lock_guard lock(m.queueMutex);
        m.stopping = true;
        m.queueChanged.notify_all();
    }
    if (m.notifier.joinable()) m.notifier.join();
    std::vector<Aggregate*> running;
    {
        const std::lock_guard lock(m.mutex);
        for (auto& [id, aggregate] : m.aggregates) running.push_back(aggregate.get());
    }
    for (Aggregate* aggregate : running) stopIO(m, *aggregate);
    const std::lock_guard lock(m.mutex);
    std::size_t ioProcs = 0;
    for (const auto& [id, aggregate] : m.aggregates) ioProcs += aggregate->procs.size();
    const long cf = liveCFObjects();
    const bool leaks = cf != 0 || !m.taps.empty() || !m.aggregates.empty() || ioProcs != 0 || !m.listeners.empty();
    writeReport(m, leaks);
    if (!leaks) return;
    std::fprintf(stderr, "coreaudio-model: LEAK: taps=%zu aggregates=%zu ioprocs=%zu listeners=%zu cf=%ld%s\n",
                 m.taps.size(), m.aggregates.size(), ioProcs, m.listeners.size(), cf, describeLiveCFObjects().c_str());
    std::fflush(stderr);
    ::_exit(kLeakExitStatus);
}

// --- property access --------------------------------------------------------------------------

void checkAddress(const AudioObjectPropertyAddress* address, const char* function) {
    if (address == nullptr) breach(std::string(function) + " without an address");
    if (address->mElement != kAudioObjectPropertyElementMain)
        breach(std::string(function) + " '" + fourCC(address->mSelector) + "': element other than main");
    const bool streamFormat = address->mSelector == kAudioDevicePropertyStreamFormat;
    const bool streams = address->mSelector == kAudioDevicePropertyStreams;
    const bool processDevices = address->mSelector == kAudioProcessPropertyDevices;
    const AudioObjectPropertyScope expected = streamFormat || streams ? kAudioObjectPropertyScopeInput
                                              : processDevices        ? kAudioObjectPropertyScopeOutput
                                                                      : kAudioObjectPropertyScopeGlobal;
    // A stream's own format ('sfmt' on a stream object) and a listener on the stream list use the
    // global scope; the handlers check which object it is.
    const bool alsoGlobal = streamFormat || streams;
    if (address->mScope != expected && !(alsoGlobal && address->mScope == kAudioObjectPropertyScopeGlobal))
        breach(std::string(function) + " '" + fourCC(address->mSelector) + "': scope '" + fourCC(address->mScope) +
               "' where the model serves '" + fourCC(expected) + "'");
}

void checkNoQualifier(const AudioObjectPropertyAddress* address, UInt32 size, const void* data, const char* function) {
    if (size != 0 || data != nullptr)
        breach(std::string(function) + " '" + fourCC(address->mSelector) + "' takes no qualifier");
}

template <typename T>
OSStatus put(const T& value, UInt32* ioDataSize, void* outData, AudioObjectPropertySelector selector) {
    if (ioDataSize == nullptr || outData == nullptr) breach("AudioObjectGetPropertyData '" + fourCC(selector) + "' without a buffer");
    if (*ioDataSize < sizeof(T))
        breach("AudioObjectGetPropertyData '" + fourCC(selector) + "': buffer of " + std::to_string(*ioDataSize) +
               " bytes for " + std::to_string(sizeof(T)));
    std::memcpy(outData, &value, sizeof(T));
    *ioDataSize = sizeof(T);
    return kAudioHardwareNoError;
}

OSStatus putList(const std::vector<AudioObjectID>& list, UInt32* ioDataSize, void* outData) {
    if (ioDataSize == nullptr || (outData == nullptr && *ioDataSize != 0)) breach("AudioObjectGetPropertyData: list without a buffer");
    if (*ioDataSize % sizeof(AudioObjectID) != 0) breach("AudioObjectGetPropertyData: list buffer not a whole number of IDs");
    const std::size_t fits = std::min<std::size_t>(list.size(), *ioDataSize / sizeof(AudioObjectID));
    if (fits > 0) std::memcpy(outData, list.data(), fits * sizeof(AudioObjectID));
    *ioDataSize = static_cast<UInt32>(fits * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
}

std::vector<AudioObjectID> tapList(const Model& model) {
    std::vector<AudioObjectID> list;
    // Private taps are not in the system's list (guess), unless private_listed (CATapDescription.h:
    // a private tap is "only visible to the client process that created the tap").
    for (const auto& [id, tap] : model.taps)
        if (!tap.spec.isPrivate || model.scenario.privateListed) list.push_back(id);
    return list;
}

std::vector<AudioObjectID> processList(const Model& model) {
    std::vector<AudioObjectID> list;
    for (const Process& process : model.processes)
        if (processExists(model, process)) list.push_back(process.object);
    return list;
}

const Process* processObject(const Model& model, AudioObjectID object) {
    for (const Process& process : model.processes)
        if (process.object == object && processExists(model, process)) return &process;
    return nullptr;
}

// A CF value read out: the caller owns it.
CFStringRef makeString(const std::string& text) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// The tap description object handed out by 'tdsc': a dictionary that names its tap.
CFTypeRef makeDescription(AudioObjectID tap) {
    const std::int32_t id = static_cast<std::int32_t>(tap);
    CFStringRef key = makeString("tap");
    CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &id);
    const void* keys[] = {key};
    const void* values[] = {value};
    CFDictionaryRef description = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                     &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFRelease(key);
    CFRelease(value);
    return description;
}

std::string stringValue(CFTypeRef value, const char* what) {
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) breach(std::string(what) + " is not a CFString");
    const auto string = static_cast<CFStringRef>(value);
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::string text(static_cast<std::size_t>(size), '\0');
    CFStringGetCString(string, text.data(), size, kCFStringEncodingUTF8);
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

[[noreturn]] void breach(const std::string& what) {
    std::fprintf(stderr, "coreaudio-model: BREACH: %s\n", what.c_str());
    std::fflush(stderr);
    if (theModel != nullptr) {
        theModel->breaches.push_back(what);
        writeReport(*theModel, false);
    }
    std::abort();
}

void note(const std::string& line) {
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    m.events.push_back(line);
}

int mainNotificationFd() { return model().mainPipe.readFd(); }

void deliverMainNotifications() {
    Model& m = model();
    m.mainPipe.drain();
    std::vector<Notification> due;
    {
        const std::lock_guard lock(m.mainMutex);
        due.swap(m.mainQueue);
    }
    for (const Notification& notification : due) deliver(m, notification);
}

void mainRunLoopTornDown() {
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    m.events.push_back("main run loop torn down");
}

std::int32_t createProcessTap(const TapSpec& spec, std::uint32_t* outTapID) {
    Model& m = model();
    if (outTapID == nullptr) breach("AudioHardwareCreateProcessTap without outTapID");
    const std::lock_guard lock(m.mutex);
    if (const OSStatus status = injected(m, "create_tap")) return status;
    if (m.dead) return kDeadError;
    for (const AudioObjectID process : spec.processes)
        if (processObject(m, process) == nullptr) return kAudioHardwareBadObjectError;  // guess
    if (m.scenario.createTapUnknown) {
        *outTapID = kAudioObjectUnknown;
        m.events.push_back("tap creation answered no tap");
        return kAudioHardwareNoError;
    }
    Tap tap;
    tap.id = m.nextID++;
    tap.createdAt = Clock::now();
    tap.describedAt = tap.createdAt;
    tap.spec = spec;
    tap.uid = "model-tap-" + std::to_string(tap.id);
    *outTapID = tap.id;
    std::ostringstream line;
    line << "tap processes=";
    for (std::size_t i = 0; i < spec.processes.size(); ++i) {
        pid_t pid = 0;
        for (const Process& process : m.processes)
            if (process.object == spec.processes[i]) pid = process.script.pid;
        line << (i > 0 ? ";" : "") << pid;
    }
    line << " exclusive=" << spec.isExclusive << " mono=" << spec.isMono << " mixdown=" << spec.isMixdown
         << " private=" << spec.isPrivate << " mute=" << spec.muteBehavior << " stream=" << (spec.hasStream ? spec.stream : -1)
         << " device_uid=" << spec.hasDeviceUID;
    m.events.push_back(line.str());
    m.taps.emplace(tap.id, std::move(tap));
    ++m.tapsCreated;
    if (m.scenario.tapListNotify) enqueue(m, kAudioObjectSystemObject, kAudioHardwarePropertyTapList);
    return kAudioHardwareNoError;
}

std::int32_t destroyProcessTap(std::uint32_t tap) {
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    if (std::find(m.vanished.begin(), m.vanished.end(), tap) != m.vanished.end()) return kAudioHardwareBadObjectError;
    if (isGone(m, tap)) breach("AudioHardwareDestroyProcessTap: tap " + std::to_string(tap) + " destroyed twice");
    if (m.taps.count(tap) == 0) breach("AudioHardwareDestroyProcessTap: no tap " + std::to_string(tap));
    if (hasListeners(m, tap)) breach("AudioHardwareDestroyProcessTap: listeners still on tap " + std::to_string(tap));
    if (const OSStatus status = injected(m, "destroy_tap")) return status;
    for (auto& [id, aggregate] : m.aggregates) {
        auto& held = aggregate->taps;
        if (std::find(held.begin(), held.end(), tap) == held.end()) continue;
        if (m.scenario.tapInUseDestroy == TapInUseDestroy::nope) {
            m.events.push_back("tap destruction refused: an aggregate holds it");
            return kAudioHardwareIllegalOperationError;
        }
        m.events.push_back("tap destroyed while an aggregate holds it");
        if (m.scenario.tapInUseDestroy == TapInUseDestroy::notify) {
            std::erase(held, tap);
            for (const auto selector : {kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyDeviceIsAlive,
                                        kAudioDevicePropertyStreams})
                enqueue(m, id, selector);
        }
    }
    m.taps.erase(tap);
    m.gone.push_back(tap);
    m.events.push_back("tap destroyed");
    return kAudioHardwareNoError;
}

}  // namespace brevlo::coreaudio_model

using namespace brevlo::coreaudio_model;

extern "C" {

UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime) {
    return inHostTime / kTickDenom * kTickNumer + inHostTime % kTickDenom * kTickNumer / kTickDenom;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
    Model& m = model();
    checkAddress(inAddress, "AudioObjectGetPropertyDataSize");
    checkNoQualifier(inAddress, inQualifierDataSize, inQualifierData, "AudioObjectGetPropertyDataSize");
    if (outDataSize == nullptr) breach("AudioObjectGetPropertyDataSize without outDataSize");
    const std::lock_guard lock(m.mutex);
    if (const OSStatus status = injected(m, "size." + fourCC(inAddress->mSelector))) return status;
    if (m.dead) return kDeadError;
    std::size_t count = 0;
    if (auto it = m.aggregates.find(inObjectID); it != m.aggregates.end() && inAddress->mSelector == kAudioDevicePropertyStreams) {
        count = streamReady(*it->second) ? 1 : 0;
    } else if (inObjectID == kAudioObjectSystemObject && inAddress->mSelector == kAudioHardwarePropertyTapList) {
        count = tapList(m).size();
    } else if (inObjectID == kAudioObjectSystemObject && inAddress->mSelector == kAudioHardwarePropertyProcessObjectList) {
        count = processList(m).size();
    } else if (processObject(m, inObjectID) != nullptr && inAddress->mSelector == kAudioProcessPropertyDevices) {
        count = 1;
    } else {
        return kWhoError;
    }
    *outDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
    Model& m = model();
    checkAddress(inAddress, "AudioObjectGetPropertyData");
    const AudioObjectPropertySelector selector = inAddress->mSelector;
    if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
        if (inQualifierDataSize != sizeof(pid_t) || inQualifierData == nullptr)
            breach("'id2p' takes the PID as a pid_t qualifier");
    } else {
        checkNoQualifier(inAddress, inQualifierDataSize, inQualifierData, "AudioObjectGetPropertyData");
    }
    const std::lock_guard lock(m.mutex);
    if (const OSStatus status = injected(m, "get." + fourCC(selector))) return status;
    if (m.dead) return kDeadError;
    if (isGone(m, inObjectID)) return kAudioHardwareBadObjectError;

    if (const Aggregate* owner = aggregateOfStream(m, inObjectID)) {
        if (selector != kAudioStreamPropertyVirtualFormat || inAddress->mScope != kAudioObjectPropertyScopeGlobal)
            return kWhoError;
        const Tap* tap = firstTap(m, *owner);
        if (tap == nullptr) return kAudioHardwareBadObjectError;
        return put(streamFormat(m, *tap), ioDataSize, outData, selector);
    }
    if (inObjectID == kAudioObjectSystemObject) {
        switch (selector) {
            case kAudioHardwarePropertyTranslatePIDToProcessObject: {
                pid_t pid = 0;
                std::memcpy(&pid, inQualifierData, sizeof(pid));
                const Process* process = processByPID(m, pid);
                return put<AudioObjectID>(process != nullptr ? process->object : kAudioObjectUnknown, ioDataSize, outData,
                                          selector);
            }
            case kAudioHardwarePropertyTapList: return putList(tapList(m), ioDataSize, outData);
            case kAudioHardwarePropertyProcessObjectList: return putList(processList(m), ioDataSize, outData);
            default: return kWhoError;
        }
    }
    if (auto it = m.taps.find(inObjectID); it != m.taps.end()) {
        const Tap& tap = it->second;
        switch (selector) {
            case kAudioTapPropertyFormat:
                if (Clock::now() < tap.createdAt + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(m.scenario.tfmtReadyAfter)))
                    return kAudioHardwareBadObjectError;
                return put(tapFormat(m, tap), ioDataSize, outData, selector);
            case kAudioTapPropertyUID: return put(makeString(tap.uid), ioDataSize, outData, selector);
            case kAudioTapPropertyDescription:
                m.permissionProbed = true;
                if (m.permission == Permission::unknown && m.scenario.permission == PermissionScript::undetermined)
                    return kAudioDevicePermissionsError;
                if (m.permission == Permission::refused && m.scenario.permission != PermissionScript::refusedAtSet)
                    return kAudioDevicePermissionsError;
                return put(makeDescription(tap.id), ioDataSize, outData, selector);
            default: return kWhoError;
        }
    }
    if (auto it = m.aggregates.find(inObjectID); it != m.aggregates.end()) {
        const Aggregate& aggregate = *it->second;
        switch (selector) {
            case kAudioDevicePropertyDeviceIsAlive: return put<UInt32>(aggregate.alive ? 1 : 0, ioDataSize, outData, selector);
            case kAudioDevicePropertyNominalSampleRate: return put<Float64>(m.nsrtRate, ioDataSize, outData, selector);
            case kAudioDevicePropertyStreamFormat: {
                // The deprecated device-level format: the input stream's, once it exists.
                if (inAddress->mScope != kAudioObjectPropertyScopeInput) return kWhoError;
                if (streamReady(aggregate))
                    if (const Tap* tap = firstTap(m, aggregate)) return put(streamFormat(m, *tap), ioDataSize, outData, selector);
                // An aggregate with neither sub-devices nor taps has no input stream (guess).
                return kWhoError;
            }
            case kAudioDevicePropertyStreams: {
                if (inAddress->mScope != kAudioObjectPropertyScopeInput) return kWhoError;
                std::vector<AudioObjectID> list;
                if (streamReady(aggregate)) list.push_back(aggregate.stream);
                return putList(list, ioDataSize, outData);
            }
            default: return kWhoError;
        }
    }
    if (const Process* process = processObject(m, inObjectID)) {
        switch (selector) {
            case kAudioProcessPropertyPID: return put<pid_t>(process->script.pid, ioDataSize, outData, selector);
            case kAudioProcessPropertyBundleID: return put(makeString("com.example.player"), ioDataSize, outData, selector);
            case kAudioProcessPropertyDevices: return putList({50}, ioDataSize, outData);
            case kAudioProcessPropertyIsRunningOutput: return put<UInt32>(1, ioDataSize, outData, selector);
            default: return kWhoError;
        }
    }
    return kAudioHardwareBadObjectError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
    Model& m = model();
    checkAddress(inAddress, "AudioObjectSetPropertyData");
    checkNoQualifier(inAddress, inQualifierDataSize, inQualifierData, "AudioObjectSetPropertyData");
    const AudioObjectPropertySelector selector = inAddress->mSelector;
    if (inData == nullptr) breach("AudioObjectSetPropertyData '" + fourCC(selector) + "' without data");
    const std::lock_guard lock(m.mutex);
    if (const OSStatus status = injected(m, "set." + fourCC(selector))) return status;
    if (m.dead) return kDeadError;
    if (isGone(m, inObjectID)) return kAudioHardwareBadObjectError;

    if (inObjectID == kAudioObjectSystemObject && selector == kAudioHardwarePropertyRunLoop) {
        if (inDataSize != sizeof(CFRunLoopRef)) breach("'rnlp' takes a CFRunLoopRef");
        CFRunLoopRef loop = nullptr;
        std::memcpy(&loop, inData, sizeof(loop));
        m.runLoopIsNull = loop == nullptr;
        m.events.push_back(m.runLoopIsNull ? "notifications on the HAL's thread" : "notifications on a run loop");
        return kAudioHardwareNoError;
    }
    if (auto it = m.aggregates.find(inObjectID); it != m.aggregates.end() && selector == kAudioAggregateDevicePropertyTapList) {
        if (inDataSize != sizeof(CFArrayRef)) breach("'tap#' takes a CFArrayRef");
        CFArrayRef array = nullptr;
        std::memcpy(&array, inData, sizeof(array));
        if (array == nullptr || CFGetTypeID(array) != CFArrayGetTypeID()) breach("'tap#' value is not a CFArray");
        std::vector<AudioObjectID> taps;
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
            const std::string uid = stringValue(CFArrayGetValueAtIndex(array, i), "a 'tap#' entry");
            const auto tap = std::find_if(m.taps.begin(), m.taps.end(), [&](const auto& entry) { return entry.second.uid == uid; });
            if (tap == m.taps.end()) return kAudioHardwareBadObjectError;  // guess
            taps.push_back(tap->first);
        }
        it->second->taps = taps;
        if (!taps.empty() && it->second->stream == 0) it->second->stream = m.nextID++;
        if (m.scenario.sfmtReadyAfter > 0 && !taps.empty()) {
            it->second->streamReadyAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(m.scenario.sfmtReadyAfter));
            it->second->streamNotified = false;
        }
        m.events.push_back("tap list set");
        return kAudioHardwareNoError;
    }
    if (m.taps.count(inObjectID) != 0 && selector == kAudioTapPropertyDescription) {
        if (inDataSize != sizeof(CFTypeRef)) breach("'tdsc' takes an object reference");
        CFTypeRef description = nullptr;
        std::memcpy(&description, inData, sizeof(description));
        if (description == nullptr || CFGetTypeID(description) != CFDictionaryGetTypeID())
            breach("'tdsc' value is not a tap description");
        if (m.permission == Permission::refused) return kAudioDevicePermissionsError;
        if (m.permission == Permission::unknown && m.scenario.permission == PermissionScript::undetermined)
            return kAudioDevicePermissionsError;
        m.taps[inObjectID].describedAt = Clock::now();
        m.events.push_back("tap description written back");
        return kAudioHardwareNoError;
    }
    return kWhoError;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
    Model& m = model();
    checkAddress(inAddress, "AudioObjectAddPropertyListener");
    if (inListener == nullptr) breach("AudioObjectAddPropertyListener without a listener");
    const std::lock_guard lock(m.mutex);
    if (const OSStatus status = injected(m, "listen." + fourCC(inAddress->mSelector))) return status;
    if (m.dead) return kDeadError;
    if (isGone(m, inObjectID)) return kAudioHardwareBadObjectError;
    const bool known = inObjectID == kAudioObjectSystemObject || m.taps.count(inObjectID) != 0 ||
                       m.aggregates.count(inObjectID) != 0;
    if (!known) return kAudioHardwareBadObjectError;
    m.listeners.push_back(Listener{inObjectID, inAddress->mSelector, inListener, inClientData});
    return kAudioHardwareNoError;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
    Model& m = model();
    checkAddress(inAddress, "AudioObjectRemovePropertyListener");
    std::optional<Listener> removed;
    {
        const std::lock_guard lock(m.mutex);
        const auto it = std::find_if(m.listeners.begin(), m.listeners.end(), [&](const Listener& listener) {
            return listener.object == inObjectID && listener.selector == inAddress->mSelector &&
                   listener.proc == inListener && listener.clientData == inClientData;
        });
        if (it == m.listeners.end()) return isGone(m, inObjectID) ? kAudioHardwareBadObjectError : kWhoError;
        removed = *it;
        m.listeners.erase(it);
    }
    // A call the HAL had already begun for this listener: it comes while the removal is under way
    // (the removal waits for it), or just after the removal returned.
    const InFlight inFlight = m.scenario.inFlightListener;
    if (inObjectID == kAudioObjectSystemObject && inAddress->mSelector == kAudioHardwarePropertyServiceRestarted) {
        if (inFlight == InFlight::duringRemoval) {
            deliver(m, Notification{inObjectID, inAddress->mSelector, Clock::now(), removed});
        } else if (inFlight == InFlight::afterRemoval) {
            enqueue(m, inObjectID, inAddress->mSelector, removed, 0.05);
        }
    }
    return kAudioHardwareNoError;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID) {
    Model& m = model();
    if (inDescription == nullptr || outDeviceID == nullptr) breach("AudioHardwareCreateAggregateDevice without arguments");
    if (CFGetTypeID(inDescription) != CFDictionaryGetTypeID()) breach("aggregate description is not a CFDictionary");
    const std::lock_guard lock(m.mutex);
    if (const OSStatus status = injected(m, "create_aggregate")) return status;
    if (m.dead) return kDeadError;
    const auto value = [&](const char* key) {
        CFStringRef name = makeString(key);
        const void* found = CFDictionaryGetValue(inDescription, name);
        CFRelease(name);
        return found;
    };
    auto aggregate = std::make_unique<Aggregate>();
    aggregate->uid = stringValue(value(kAudioAggregateDeviceUIDKey), "the aggregate's uid");
    stringValue(value(kAudioAggregateDeviceNameKey), "the aggregate's name");
    const void* subdevices = value(kAudioAggregateDeviceSubDeviceListKey);
    if (subdevices != nullptr && CFGetTypeID(subdevices) != CFArrayGetTypeID()) breach("'subdevices' is not a CFArray");
    // AudioHardware.h: "private" takes a CFNumber; a CFBoolean reads as one through
    // CFNumberGetValue (guess: toll-free with NSNumber on macOS).
    const void* isPrivate = value(kAudioAggregateDeviceIsPrivateKey);
    std::int32_t privateFlag = 0;
    if (isPrivate == nullptr) breach("the aggregate is not marked private");
    CFNumberGetValue(static_cast<CFNumberRef>(isPrivate), kCFNumberSInt32Type, &privateFlag);
    if (privateFlag == 0) breach("the aggregate is not private");
    const void* master = value(kAudioAggregateDeviceMainSubDeviceKey);
    std::string masterType = "absent";
    if (master != nullptr) masterType = CFGetTypeID(master) == CFStringGetTypeID() ? "string" : "number";
    if (m.scenario.strictAggregate) {
        const auto isNumber = [](const void* v) {
            return v == nullptr || CFGetTypeID(v) == CFNumberGetTypeID() || CFGetTypeID(v) == CFBooleanGetTypeID();
        };
        if (master != nullptr && CFGetTypeID(master) != CFStringGetTypeID()) {
            m.events.push_back("aggregate refused: 'master' is no CFString");
            return kAudioHardwareIllegalOperationError;
        }
        if (!isNumber(isPrivate) || !isNumber(value(kAudioAggregateDeviceIsStackedKey))) {
            m.events.push_back("aggregate refused: 'private' or 'stacked' is no CFNumber");
            return kAudioHardwareIllegalOperationError;
        }
    }
    aggregate->id = m.nextID++;
    *outDeviceID = aggregate->id;
    m.events.push_back("aggregate master=" + masterType);
    m.aggregates.emplace(aggregate->id, std::move(aggregate));
    ++m.aggregatesCreated;
    return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    if (std::find(m.vanished.begin(), m.vanished.end(), inDeviceID) != m.vanished.end()) return kAudioHardwareBadObjectError;
    if (isGone(m, inDeviceID)) breach("AudioHardwareDestroyAggregateDevice: device destroyed twice");
    const auto it = m.aggregates.find(inDeviceID);
    if (it == m.aggregates.end()) breach("AudioHardwareDestroyAggregateDevice: no such device");
    if (!it->second->procs.empty()) breach("AudioHardwareDestroyAggregateDevice: IO procs still on the device");
    if (hasListeners(m, inDeviceID)) breach("AudioHardwareDestroyAggregateDevice: listeners still on the device");
    if (const OSStatus status = injected(m, "destroy_aggregate")) return status;
    m.aggregates.erase(it);
    m.gone.push_back(inDeviceID);
    m.events.push_back("aggregate destroyed");
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    Model& m = model();
    if (inProc == nullptr || outIOProcID == nullptr) breach("AudioDeviceCreateIOProcID without a proc or outIOProcID");
    double hold = 0;
    bool asked = false;
    bool timesOut = false;
    {
        const std::lock_guard lock(m.mutex);
        if (const OSStatus status = injected(m, "create_ioproc")) return status;
        if (m.dead) return kDeadError;
        const auto it = m.aggregates.find(inDevice);
        if (it == m.aggregates.end()) return kAudioHardwareBadDeviceError;
        // permission=zeros: never asked.
        if (!it->second->taps.empty() && m.permission == Permission::unknown &&
            m.scenario.permission != PermissionScript::zeros) {
            asked = true;
            hold = m.scenario.promptSeconds;
            const double timeout = m.scenario.promptTimeout;
            if (timeout >= 0 && (hold <= 0 || hold >= timeout)) {
                hold = timeout;
                timesOut = true;
            }
            m.events.push_back("permission asked");
        }
    }
    // The dialog holds the call until it is answered, or gives up.
    if (hold > 0) std::this_thread::sleep_for(std::chrono::duration<double>(hold));
    const std::lock_guard lock(m.mutex);
    if (asked && m.permission == Permission::unknown) {
        if (timesOut) {
            m.dead = true;
            m.events.push_back("permission dialog timed out");
        } else {
            const PermissionScript script = m.scenario.permission;
            m.permission = script == PermissionScript::granted || script == PermissionScript::undetermined
                               ? Permission::granted
                               : Permission::refused;
        }
    }
    const auto it = m.aggregates.find(inDevice);
    if (it == m.aggregates.end()) return kAudioHardwareBadDeviceError;
    IOProc proc;
    proc.proc = inProc;
    proc.clientData = inClientData;
    proc.handle = m.nextProcHandle++;
    it->second->procs.push_back(proc);
    // An opaque token, never called: the HAL's IDs are not the function itself.
    *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(proc.handle << 4);
    ++m.ioProcsCreated;
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    if (std::find(m.vanished.begin(), m.vanished.end(), inDevice) != m.vanished.end()) return kAudioHardwareBadObjectError;
    const auto it = m.aggregates.find(inDevice);
    if (it == m.aggregates.end()) breach("AudioDeviceDestroyIOProcID on a device that does not exist");
    auto& procs = it->second->procs;
    const auto proc = std::find_if(procs.begin(), procs.end(), [&](const IOProc& p) {
        return reinterpret_cast<AudioDeviceIOProcID>(p.handle << 4) == inIOProcID;
    });
    if (proc == procs.end()) breach("AudioDeviceDestroyIOProcID: no such IO proc on the device");
    if (proc->started) breach("AudioDeviceDestroyIOProcID: the IO proc still runs");
    if (const OSStatus status = injected(m, "destroy_ioproc")) return status;
    procs.erase(proc);
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    if (const OSStatus status = injected(m, "start")) return status;
    if (m.dead) return kDeadError;
    const auto it = m.aggregates.find(inDevice);
    if (it == m.aggregates.end()) return kAudioHardwareBadDeviceError;
    Aggregate& aggregate = *it->second;
    if (!aggregate.alive) return kAudioHardwareNotRunningError;
    auto proc = std::find_if(aggregate.procs.begin(), aggregate.procs.end(), [&](const IOProc& p) {
        return reinterpret_cast<AudioDeviceIOProcID>(p.handle << 4) == inProcID;
    });
    if (inProcID == nullptr) breach("AudioDeviceStart with a NULL IO proc: the model starts IO procs only");
    if (proc == aggregate.procs.end()) return kAudioHardwareBadObjectError;
    proc->started = true;
    if (!m.ioStarted) m.ioStarted = Clock::now();
    if (!aggregate.ioRunning) {
        aggregate.ioRunning = true;
        aggregate.io = std::thread(ioLoop, std::ref(m), std::ref(aggregate));
    }
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    Model& m = model();
    Aggregate* stopping = nullptr;
    {
        const std::lock_guard lock(m.mutex);
        if (const OSStatus status = injected(m, "stop")) return status;
        if (m.dead) return kDeadError;
        const auto it = m.aggregates.find(inDevice);
        if (it == m.aggregates.end()) return kAudioHardwareBadDeviceError;
        Aggregate& aggregate = *it->second;
        auto proc = std::find_if(aggregate.procs.begin(), aggregate.procs.end(), [&](const IOProc& p) {
            return reinterpret_cast<AudioDeviceIOProcID>(p.handle << 4) == inProcID;
        });
        if (proc == aggregate.procs.end()) return kAudioHardwareBadObjectError;
        proc->started = false;
        const bool anyStarted = std::any_of(aggregate.procs.begin(), aggregate.procs.end(), [](const IOProc& p) { return p.started; });
        if (!anyStarted) stopping = &aggregate;
    }
    // Returns once no call of the IO proc is under way.
    if (stopping != nullptr) stopIO(m, *stopping);
    return kAudioHardwareNoError;
}

// libproc, for the scripted processes only.
int proc_listallpids(void* buffer, int buffersize) {
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    std::vector<pid_t> pids;
    for (const Process& process : m.processes)
        if (processExists(m, process)) pids.push_back(process.script.pid);
    if (buffer == nullptr) return static_cast<int>(pids.size());
    const std::size_t fits = std::min<std::size_t>(pids.size(), static_cast<std::size_t>(buffersize) / sizeof(pid_t));
    std::memcpy(buffer, pids.data(), fits * sizeof(pid_t));
    return static_cast<int>(fits);
}

int proc_pidinfo(int pid, int flavor, uint64_t, void* buffer, int buffersize) {
    if (flavor != PROC_PIDT_SHORTBSDINFO || buffersize != static_cast<int>(PROC_PIDT_SHORTBSDINFO_SIZE))
        breach("proc_pidinfo: the model knows PROC_PIDT_SHORTBSDINFO only");
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    if (processByPID(m, pid) == nullptr) return 0;
    proc_bsdshortinfo info{};
    info.pbsi_pid = static_cast<uint32_t>(pid);
    info.pbsi_ppid = 1;
    std::snprintf(info.pbsi_comm, sizeof(info.pbsi_comm), "player");
    std::memcpy(buffer, &info, sizeof(info));
    return buffersize;
}

int proc_pidpath(int pid, void* buffer, uint32_t buffersize) {
    Model& m = model();
    const std::lock_guard lock(m.mutex);
    if (processByPID(m, pid) == nullptr) return 0;
    return std::snprintf(static_cast<char*>(buffer), buffersize, "/usr/bin/player");
}

}  // extern "C"
