/*
 * Offers taps, aggregate devices and IO procs, addressed by object numbers, on top of
 * process-loopback clients. A pid becomes a process object, createProcessTap opens clients for a
 * list of those, setAggregateDeviceTapList joins a tap to a device, and deviceStart runs a
 * LoopbackCapture that is given the tap's clients and the registered proc. Beside these calls, a
 * tap's SessionFollower adds clients and releases those of ended processes, with Tap::mutex
 * keeping the two sides apart. Devices, taps and procs are linked by raw pointers, so capture is
 * stopped before something it uses is removed.
 */
#include "platform/windows/wasapi_hardware.h"

#include <objbase.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "log/brevlo_logger.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/loopback_targets.h"

namespace brevlo::windows {

namespace {

std::string pidText(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
    return text;
}

// The format every client is asked for. 32-bit float, because the shared-mode engine mixes in
// float and nothing is lost on the way; 48 kHz, the rate Windows gives new endpoints; the
// process-loopback client has no format of its own to offer (GetMixFormat and IsFormatSupported
// answer E_NOTIMPL: Windows-classic-samples issues 196, 275, 343).
WAVEFORMATEX clientFormat(std::uint32_t channels) {
    // Zero initialisation also sets cbSize to 0, which says that no extension follows the
    // structure. Stereo gives a block of 2 * 4 = 8 bytes and mono one of 4.
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = WasapiHardware::kSampleRate;
    format.wBitsPerSample = 32;
    format.nBlockAlign = static_cast<WORD>(channels * 4);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    return format;
}

// Describes the same samples as clientFormat in the terms of the hw layer: interleaved 32-bit
// float, 8 bytes a frame for stereo. The two have to change together, since callers are told this
// format while the clients are opened with the other.
hw::AudioStreamBasicDescription streamDescription(std::uint32_t channels) {
    hw::AudioStreamBasicDescription description;
    description.mSampleRate = WasapiHardware::kSampleRate;
    description.mFormatID = hw::kAudioFormatLinearPCM;
    description.mFormatFlags = hw::kAudioFormatFlagIsFloat | hw::kAudioFormatFlagIsPacked;
    description.mBytesPerPacket = channels * 4;
    description.mFramesPerPacket = 1;
    description.mBytesPerFrame = channels * 4;
    description.mChannelsPerFrame = channels;
    description.mBitsPerChannel = 32;
    return description;
}

// HRESULTs pass through as statuses: the core logs them, and the layer has logged their meaning.
hw::OSStatus statusOf(HRESULT result) { return static_cast<hw::OSStatus>(result); }

}  // namespace

// What one tap owns. The follower's callbacks hold a raw pointer to it, so a Tap has to stay at
// one address from followTap until its follower is gone; it therefore lives behind a unique_ptr in
// taps_.
struct WasapiHardware::Tap {
    hw::AudioObjectID id = 0;
    std::string uid;
    std::uint32_t channels = 2;
    WAVEFORMATEX format{};
    std::vector<pid_t> excluded;  // a tap that leaves out several processes
    // Guards `running`, `captured` and the clients' start and stop against the session follower.
    std::mutex mutex;
    // Tells addWatchedClient whether a new client must be started at once or is left for
    // deviceStart to start.
    bool running = false;
    std::vector<pid_t> captured;  // the include clients' targets
    std::vector<pid_t> leftOut;   // processes that found no free slot, said so once
    std::vector<pid_t> unheard;   // processes above an excluded one, said so once
    ClientSet clients;
    // Last: stopped, and its thread ended, before the clients it adds to go.
    std::unique_ptr<SessionFollower> follower;

    ~Tap() { follower.reset(); }
};

// A device borrows its tap and proc: destroyProcessTap clears the one, deviceDestroyIOProcID the
// other. The lost fields are written by the callback deviceStart installs and read by
// getDeviceIsAlive. Nothing resets them, so a lost device stays lost until it is destroyed, even
// across a stop and a new start.
struct WasapiHardware::Device {
    hw::AudioObjectID id = 0;
    std::string uid;
    Tap* tap = nullptr;
    IOProc* ioProc = nullptr;
    std::unique_ptr<LoopbackCapture> capture;
    std::atomic<bool> lost{false};
    std::atomic<HRESULT> lostResult{S_OK};
    bool lossLogged = false;
};

WasapiHardware::WasapiHardware(std::shared_ptr<WasapiSystem> system)
    : system_(std::move(system)), comJoined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    if (!comJoined_) log()->debug("The main thread is already in another COM apartment");
}

WasapiHardware::~WasapiHardware() {
    // The order matters: stopDevice still uses the device's tap, so the devices go before the
    // taps, and the taps release their clients before this object's hold on COM is given up.
    for (auto& [id, device] : devices_) stopDevice(*device);
    devices_.clear();
    taps_.clear();
    if (comJoined_) CoUninitialize();
}

WasapiHardware::Tap* WasapiHardware::findTap(hw::AudioObjectID tap) const {
    const auto it = taps_.find(tap);
    return it == taps_.end() ? nullptr : it->second.get();
}

WasapiHardware::Device* WasapiHardware::findDevice(hw::AudioObjectID device) const {
    const auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : it->second.get();
}

hw::OSStatus WasapiHardware::translatePIDToProcessObject(pid_t pid, hw::AudioObjectID* ioProcessObject) {
    *ioProcessObject = hw::kAudioObjectUnknown;
    // A pid that names no process is not an error here: the status is noErr and the object stays
    // kAudioObjectUnknown, which is what callers have to test.
    if (pid <= 0) return hw::noErr;
    // A pid translated before gets its earlier number back, so repeated lookups neither add
    // entries nor list the processes again.
    for (const auto& [object, known] : processes_)
        if (known == pid) {
            *ioProcessObject = object;
            return hw::noErr;
        }
    // Any process that exists can be a target: its tree is captured, and a parent that plays
    // nothing itself is what a browser's tabs need (they play from child processes).
    const std::vector<hw::ProcessInfo> table = system_->listProcesses();
    if (std::none_of(table.begin(), table.end(), [&](const hw::ProcessInfo& p) { return p.pid == pid; }))
        return hw::noErr;
    const hw::AudioObjectID object = nextObject_++;
    processes_.emplace(object, pid);
    *ioProcessObject = object;
    return hw::noErr;
}

// Picks one of three ways to capture. An including tap gets an include client per outermost tree.
// An excluding tap of at most one process gets a single exclude client. One that excludes several
// gets an include client per target worked out from the audio sessions, because the activation
// parameters name just one process. The tap enters taps_ at the very end, so a failure on the way
// destroys it together with the clients opened so far.
hw::OSStatus WasapiHardware::createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID* ioTapID) {
    if (description.muteBehavior == hw::CATapMuteBehavior::CATapMuted) return hw::kAudioHardwareIllegalOperationError;
    std::vector<pid_t> pids;
    for (const hw::AudioObjectID object : description.processes) {
        const auto it = processes_.find(object);
        if (it == processes_.end()) return hw::kAudioHardwareBadObjectError;
        pids.push_back(it->second);
    }

    // No other thread knows this tap until followTap starts the follower, so the clients below are
    // added without taking its mutex.
    auto tap = std::make_unique<Tap>();
    tap->id = nextObject_++;
    tap->uid = "brevlo-loopback-tap-" + std::to_string(tap->id);
    tap->channels = description.isMono ? 1 : 2;
    tap->format = clientFormat(tap->channels);
    // Opens in exclude mode (the true), where addWatchedClient passes false, and attaches no
    // process end to the client. A client the set does not accept is reported as E_OUTOFMEMORY.
    const auto openExclusion = [&](pid_t pid) -> HRESULT {
        std::unique_ptr<LoopbackClient> client;
        const HRESULT result = LoopbackClient::open(*system_, static_cast<DWORD>(pid), true, tap->format, &client);
        if (FAILED(result)) return result;
        return tap->clients.add(std::move(client)) ? S_OK : E_OUTOFMEMORY;
    };

    HRESULT result = S_OK;
    const pid_t ownPID = static_cast<pid_t>(GetCurrentProcessId());
    if (!description.isExclusive) {
        const std::vector<pid_t> trees = outermostTrees(pids, system_->listProcesses());
        if (trees.size() != pids.size())
            log()->info("Processes inside another listed process's tree are captured with it",
                        LogContext{{"listed", pidText(pids)}, {"clients", pidText(trees)}});
        // Every listed tree was asked for: more than a capture thread can wait on is refused
        // whole rather than heard in part.
        if (trees.size() > ClientSet::kMaxClients) {
            log()->error(
                "More processes listed than can be captured at once",
                LogContext{{"trees", std::to_string(trees.size())}, {"limit", std::to_string(ClientSet::kMaxClients)}});
            return hw::kAudioHardwareIllegalOperationError;
        }
        // Each listed tree's process is watched as a session's is, so that its client goes once
        // it ends; one that ended already has nothing left to hear.
        for (const pid_t pid : trees)
            if (result = addWatchedClient(*tap, pid); FAILED(result)) break;
        // S_FALSE from addWatchedClient counts as success in both macros, so a listed process that
        // has already ended does not fail the tap; the tap may even start out with no client.
        if (SUCCEEDED(result)) result = followTap(*tap, false);
    } else if (pids.size() <= 1) {
        // Brevlo plays nothing, but a tap of everything must not hear what its own children
        // might play either.
        result = openExclusion(pids.empty() ? ownPID : pids.front());
        if (SUCCEEDED(result)) result = followTap(*tap, false);
    } else {
        // This is the one branch that fills the list. releaseEndedClients takes an empty list to
        // mean that no sessions are followed, and then looks for survivors of an ended tree
        // instead of listing sessions again.
        tap->excluded = pids;
        std::vector<AudioSession> sessions;
        result = listAudioSessions(*system_, &sessions);
        if (SUCCEEDED(result)) {
            std::vector<pid_t> sessionPIDs;
            for (const AudioSession& session : sessions) sessionPIDs.push_back(static_cast<pid_t>(session.pid));
            const std::vector<pid_t> targets =
                includeTargetsForExclusion(sessionPIDs, pids, ownPID, {}, system_->listProcesses());
            log()->debug("Processes with audio sessions, captured one by one",
                         LogContext{{"excluded", pidText(pids)}, {"clients", pidText(targets)}});
            for (const pid_t pid : targets)
                if (result = addWatchedClient(*tap, pid); FAILED(result)) break;
        }
        if (SUCCEEDED(result)) result = followTap(*tap, true);
    }
    // Returning here destroys the local tap, which ends its follower first if there is one and
    // then lets the clients go. The caller's ioTapID has not been written.
    if (FAILED(result)) {
        log()->error("Failed to create the process-loopback clients of a tap",
                     LogContext{{"hresult", hresultText(result)}});
        return statusOf(result);
    }
    std::uint32_t opened = 0;
    for (std::uint32_t slot = 0; slot < ClientSet::kMaxClients; ++slot)
        if (tap->clients.owned(slot) != nullptr) ++opened;
    log()->debug("Process-loopback clients opened", LogContext{{"tap_id", std::to_string(tap->id)},
                                                               {"clients", std::to_string(opened)},
                                                               {"mode", !description.isExclusive ? "include"
                                                                        : pids.size() <= 1       ? "exclude"
                                                                                                 : "sessions"}});
    *ioTapID = tap->id;
    // Moving the unique_ptr leaves the Tap itself where it is, so the pointer the follower's
    // callbacks captured stays valid.
    taps_.emplace(tap->id, std::move(tap));
    return hw::noErr;
}

// Starts the tap's follower, and has to come after the first clients are added, since from then on
// its callbacks may change the tap. Without sessions the first callback stays empty, and just the
// release of ended clients is installed.
HRESULT WasapiHardware::followTap(Tap& tap, bool sessions) {
    Tap* followed = &tap;
    SessionFollower::NewSessions newSessions;
    if (sessions)
        newSessions = [this, followed](const std::vector<DWORD>& newPIDs) { addSessionClients(*followed, newPIDs); };
    tap.follower = std::make_unique<SessionFollower>(system_, std::move(newSessions),
                                                     [this, followed] { releaseEndedClients(*followed); });
    return tap.follower->start() ? S_OK : E_FAIL;
}

// Takes the tap's mutex itself. The mutex is not recursive, so a caller must not hold it, which is
// why releaseEndedClients calls this after its locked block. One process table serves the choice
// of targets, the handover and the check for excluded descendants, so that they agree on who is
// whose child.
void WasapiHardware::addSessionClients(Tap& tap, const std::vector<DWORD>& pids) {
    std::vector<pid_t> sessionPIDs;
    for (const DWORD pid : pids) sessionPIDs.push_back(static_cast<pid_t>(pid));
    std::lock_guard lock(tap.mutex);
    const std::vector<hw::ProcessInfo> table = system_->listProcesses();
    const std::vector<pid_t> targets = includeTargetsForExclusion(
        sessionPIDs, tap.excluded, static_cast<pid_t>(GetCurrentProcessId()), tap.captured, table);
    for (const pid_t pid : targets) {
        // A process whose tree holds captured ones (a browser's parent, after its children):
        // one client on its tree replaces theirs, since it hears them too.
        std::vector<pid_t> held;
        const std::uint64_t takesOver = liveClientsInTree(tap, pid, table, &held);
        // Both S_FALSE and a failure skip just this process. Unlike in createProcessTap, one
        // client that cannot be opened does not undo the others.
        if (addWatchedClient(tap, pid, takesOver) != S_OK) continue;
        log()->info("Capturing a process that opened an audio session", LogContext{{"pid", std::to_string(pid)}});
        if (!held.empty())
            log()->info("A new session's process holds captured processes in its tree; its client takes theirs over",
                        LogContext{{"pid", std::to_string(pid)}, {"taken_over", pidText(held)}});
    }
    // A process whose tree holds an excluded one cannot be captured at all: a client on its tree
    // would hear the excluded one too, and none hears a process without its descendants. What
    // its descendants play is captured through their own clients; its own audio is not.
    for (const pid_t pid : aboveExcluded(sessionPIDs, tap.excluded, table)) {
        if (std::find(tap.unheard.begin(), tap.unheard.end(), pid) != tap.unheard.end()) continue;
        tap.unheard.push_back(pid);
        log()->info(
            "A process with an audio session holds an excluded process in its tree; its own audio is not captured",
            LogContext{{"pid", std::to_string(pid)}});
    }
}

// Finds the live include clients whose process lies in the tree of ancestor, and returns their
// slots as a mask, with their pids appended to pids. Clients in slots 0 and 3 give 1 + 8 = 9. live
// and slotOf run in parallel, entry i of one belonging to entry i of the other. An exclude client
// is passed over because its pid names what it leaves out, not what it hears.
std::uint64_t WasapiHardware::liveClientsInTree(const Tap& tap, pid_t ancestor,
                                                const std::vector<hw::ProcessInfo>& table, std::vector<pid_t>* pids) {
    std::vector<pid_t> live;
    std::vector<std::uint32_t> slotOf;
    for (std::uint32_t slot = 0; slot < ClientSet::kMaxClients; ++slot) {
        const LoopbackClient* client = tap.clients.owned(slot);
        if (client == nullptr || client->excludes() || tap.clients.state(slot) != ClientSet::Slot::live) continue;
        live.push_back(static_cast<pid_t>(client->pid()));
        slotOf.push_back(slot);
    }
    const std::vector<pid_t> inside = insideTree(ancestor, live, table);
    std::uint64_t slots = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (std::find(inside.begin(), inside.end(), live[i]) == inside.end()) continue;
        slots |= std::uint64_t{1} << slotOf[i];
        pids->push_back(live[i]);
    }
    return slots;
}

// Opens an include client for pid and adds it, with takesOver naming the slots it replaces. S_OK
// means it was added; S_FALSE that there was nothing to capture or no room, which callers treat as
// no error; a failure code that opening or starting went wrong. Once the follower runs, the caller
// must hold the tap's mutex. Until watchEnd takes the handle, the early returns here close it.
HRESULT WasapiHardware::addWatchedClient(Tap& tap, pid_t pid, std::uint64_t takesOver) {
    // Watched from before its client opens, so that an end in between is not missed. A process
    // that cannot be opened for waiting but exists keeps its client for the tap's life.
    HANDLE end = system_->openProcessEnd(pid);
    // Read straight away, before another call can overwrite the thread's last error.
    const DWORD error = end == nullptr ? GetLastError() : ERROR_SUCCESS;
    // Windows reports ERROR_INVALID_PARAMETER when no process has this pid, while an error such as
    // access denied means that it exists. An opened handle can still belong to a process that has
    // exited; the wait with a timeout of 0 finds that without blocking.
    if ((end == nullptr && error == ERROR_INVALID_PARAMETER) ||
        (end != nullptr && WaitForSingleObject(end, 0) == WAIT_OBJECT_0)) {
        if (end != nullptr) CloseHandle(end);
        log()->debug("A process with an audio session has ended already", LogContext{{"pid", std::to_string(pid)}});
        return S_FALSE;
    }
    if (end == nullptr)
        log()->debug("The end of a captured process cannot be watched",
                     LogContext{{"pid", std::to_string(pid)}, {"error", std::to_string(error)}});
    // Asked before opening, so that no client is activated just to be thrown away.
    if (!tap.clients.hasRoom()) {
        if (end != nullptr) CloseHandle(end);
        if (std::find(tap.leftOut.begin(), tap.leftOut.end(), pid) == tap.leftOut.end()) {
            tap.leftOut.push_back(pid);
            log()->info(
                "More processes have audio sessions than can be captured one by one; this one is not heard "
                "until a captured one ends",
                LogContext{{"pid", std::to_string(pid)}, {"limit", std::to_string(ClientSet::kMaxClients)}});
        }
        return S_FALSE;
    }
    std::unique_ptr<LoopbackClient> client;
    if (const HRESULT result = LoopbackClient::open(*system_, static_cast<DWORD>(pid), false, tap.format, &client);
        FAILED(result)) {
        if (end != nullptr) CloseHandle(end);
        return result;
    }
    client->watchEnd(end);
    // A client joining a running capture is started before it enters the set, so the capture
    // thread does not meet one that is not started. If the start fails, the client is destroyed on
    // return and neither the set nor captured has changed.
    if (tap.running) {
        if (const HRESULT result = client->start(); FAILED(result)) {
            log()->error("Failed to start the capture of a new audio session",
                         LogContext{{"pid", std::to_string(pid)}, {"hresult", hresultText(result)}});
            return result;
        }
    }
    tap.clients.add(std::move(client), takesOver);
    tap.captured.push_back(pid);
    // With its entry gone, the process is reported again should it later come back and find no
    // free slot.
    std::erase(tap.leftOut, pid);
    return S_OK;
}

// Works in two steps. Under the mutex, slots whose process ended are handed to survivors or marked
// as leaving, and what can be let go is reclaimed. Then, for a tap that follows sessions, the lock
// is dropped and the sessions are listed again, so that a process left out for want of a slot gets
// its chance.
void WasapiHardware::releaseEndedClients(Tap& tap) {
    std::vector<DWORD> ended;
    {
        std::lock_guard lock(tap.mutex);
        bool leaving = false;
        for (std::uint32_t slot = 0; slot < ClientSet::kMaxClients; ++slot) {
            const LoopbackClient* client = tap.clients.owned(slot);
            // A slot already leaving is passed over, so it is not marked or handed over twice.
            if (client == nullptr || tap.clients.state(slot) != ClientSet::Slot::live || !client->ended()) continue;
            // What lives on of a listed process's tree takes its client over, so that it is heard
            // without a hole; the client goes once it is retired, or else at the next check.
            if (tap.excluded.empty() && tap.running &&
                addSurvivingClients(tap, static_cast<pid_t>(client->pid()), std::uint64_t{1} << slot) > 0)
                continue;
            tap.clients.leave(slot);
            leaving = true;
        }
        // A running capture thread lets go within a wake or two; one that does not yet (a late
        // wake) is reclaimed from at the next check. The capture thread takes no lock, so holding
        // the tap's here holds up only the main thread's calls.
        if (leaving && tap.running) Sleep(3 * LoopbackCapture::kWakeMs);
        // Runs even when nothing was marked this time, because it also returns clients that were
        // taken over, and those that an earlier check could not reclaim yet.
        for (const ClientSet::Released& released : tap.clients.reclaim(tap.running)) {
            std::erase(tap.captured, static_cast<pid_t>(released.pid));
            // A client released after a handover, while its process lives on, frees its pid in
            // captured but is not put in ended, so no survivors are looked for on its account.
            if (!released.ended) {
                log()->debug("A client taken over by its ancestor's is released",
                             LogContext{{"pid", std::to_string(released.pid)}});
                continue;
            }
            ended.push_back(released.pid);
            log()->info("A captured process ended; its capture is released",
                        LogContext{{"pid", std::to_string(released.pid)}});
        }
        // Covers listed processes whose clients left without a handover, for example while the
        // capture was not running. The old client is already gone, so the mask is 0.
        // addSurvivingClients relies on the mutex, hence the call inside the block.
        if (!ended.empty() && tap.excluded.empty()) {
            for (const DWORD gone : ended) addSurvivingClients(tap, static_cast<pid_t>(gone), 0);
            return;
        }
    }
    if (ended.empty()) return;
    std::vector<AudioSession> sessions;
    if (FAILED(listAudioSessions(*system_, &sessions))) return;
    std::vector<DWORD> pids;
    for (const AudioSession& session : sessions) pids.push_back(session.pid);
    // The whole session list goes in, not just new sessions; the choice of targets is given
    // tap.captured as well, under the lock this call takes for itself.
    addSessionClients(tap, pids);
}

// Gives clients to what lives on of the tree of ended, and returns how many were really added; 0
// tells releaseEndedClients to let the old client leave without a handover. The caller holds the
// tap's mutex. When several processes survive, they are given the same mask, so one old client can
// be handed to more than one new one.
std::size_t WasapiHardware::addSurvivingClients(Tap& tap, pid_t ended, std::uint64_t takesOver) {
    std::vector<pid_t> others = tap.captured;
    // During a handover the ended process is still in captured, since its client has not been
    // released, so it is taken out of this copy first.
    std::erase(others, ended);
    std::size_t added = 0;
    for (const pid_t pid : survivingTrees(ended, others, system_->listProcesses())) {
        if (addWatchedClient(tap, pid, takesOver) != S_OK) continue;
        ++added;
        log()->info("A listed process ended; a process of its tree that lives on is captured on its own",
                    LogContext{{"pid", std::to_string(pid)}, {"ended", std::to_string(ended)}});
    }
    return added;
}

hw::OSStatus WasapiHardware::destroyProcessTap(hw::AudioObjectID tap) {
    Tap* record = findTap(tap);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    // A running capture was built on this tap's client set, so it has to stop before the tap goes.
    // The device itself stays, but without a tap getDeviceIsAlive reports it as not alive and
    // deviceStart refuses it.
    for (auto& [id, device] : devices_)
        if (device->tap == record) {
            stopDevice(*device);
            device->tap = nullptr;
        }
    // Ends the tap's follower as part of destroying it, so no callback is left with a pointer to
    // the tap.
    taps_.erase(tap);
    return hw::noErr;
}

hw::OSStatus WasapiHardware::getTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) {
    const Tap* record = findTap(tap);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    *ioFormat = streamDescription(record->channels);
    return hw::noErr;
}

hw::OSStatus WasapiHardware::getTapUID(hw::AudioObjectID tap, std::string* ioUID) {
    const Tap* record = findTap(tap);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    *ioUID = record->uid;
    return hw::noErr;
}

// Takes just the uid from the description. The device has no tap until setAggregateDeviceTapList
// joins one, and until then it cannot be started.
hw::OSStatus WasapiHardware::createAggregateDevice(const hw::AggregateDeviceDescription& description,
                                                   hw::AudioObjectID* ioDeviceID) {
    auto device = std::make_unique<Device>();
    device->id = nextObject_++;
    device->uid = description.uid;
    *ioDeviceID = device->id;
    devices_.emplace(device->id, std::move(device));
    return hw::noErr;
}

hw::OSStatus WasapiHardware::destroyAggregateDevice(hw::AudioObjectID device) {
    Device* record = findDevice(device);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    // The capture's loss callback holds a raw pointer to this record, so the capture has to end
    // before the record is erased.
    stopDevice(*record);
    devices_.erase(device);
    return hw::noErr;
}

hw::OSStatus WasapiHardware::setAggregateDeviceTapList(hw::AudioObjectID device,
                                                       const std::vector<std::string>& tapUIDs) {
    Device* record = findDevice(device);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    // One tap per device: its clients are the device's whole input.
    if (tapUIDs.size() > 1) return hw::kAudioHardwareIllegalOperationError;
    // A capture keeps the client set it was built with, so the tap can change just while the
    // device is stopped.
    if (record->capture) return hw::kAudioHardwareIllegalOperationError;
    Tap* joined = nullptr;
    // An empty list is valid and detaches the device from its tap.
    if (!tapUIDs.empty()) {
        for (const auto& [id, tap] : taps_)
            if (tap->uid == tapUIDs.front()) joined = tap.get();
        if (joined == nullptr) return hw::kAudioHardwareBadObjectError;
    }
    record->tap = joined;
    return hw::noErr;
}

hw::OSStatus WasapiHardware::getDeviceInputStreamFormat(hw::AudioObjectID device,
                                                        hw::AudioStreamBasicDescription* ioFormat) {
    const Device* record = findDevice(device);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    if (record->tap == nullptr) return hw::kAudioHardwareBadDeviceError;
    *ioFormat = streamDescription(record->tap->channels);
    return hw::noErr;
}

hw::OSStatus WasapiHardware::getDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) {
    Device* record = findDevice(device);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    // The acquire pairs with the exchange in deviceStart's callback: once lost reads true, the
    // result stored before it is visible too, although it is read relaxed. The loss is logged
    // once, by the first query that sees it.
    const bool lost = record->lost.load(std::memory_order_acquire);
    if (lost && !record->lossLogged) {
        record->lossLogged = true;
        log()->error("A process-loopback client stopped delivering",
                     LogContext{{"device_id", std::to_string(device)},
                                {"hresult", hresultText(record->lostResult.load(std::memory_order_relaxed))}});
    }
    *ioIsAlive = (record->tap != nullptr && !lost) ? 1 : 0;
    return hw::noErr;
}

hw::OSStatus WasapiHardware::deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc,
                                                  void* clientData, hw::AudioDeviceIOProcID* outProcID) {
    Device* record = findDevice(device);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    if (proc == nullptr || outProcID == nullptr) return hw::kAudio_ParamError;
    // The capture thread calls one proc; a second would need a cycle of its own.
    if (record->ioProc != nullptr) return hw::kAudioHardwareIllegalOperationError;
    IOProc& registered = ioProcs_.add(IOProc{proc, clientData});
    // The device keeps the entry's address, so the entry has to stay in the registry until
    // deviceDestroyIOProcID clears this pointer and removes it.
    record->ioProc = &registered;
    *outProcID = hw::IOProcRegistry<IOProc>::handleOf(registered);
    return hw::noErr;
}

// Builds the capture, starts the clients already in the set, and starts the capture thread last,
// so that it finds them running. Starting a device that is already capturing succeeds and changes
// nothing.
hw::OSStatus WasapiHardware::deviceStart(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    Device* record = findDevice(device);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    // The null test comes first because find gives null for an unknown id, which would otherwise
    // match a device without a proc.
    if (record->ioProc == nullptr || ioProcs_.find(procID) != record->ioProc) return hw::kAudioHardwareBadObjectError;
    if (record->tap == nullptr) return hw::kAudioHardwareNotRunningError;
    if (record->capture) return hw::noErr;
    Tap& tap = *record->tap;
    record->capture = std::make_unique<LoopbackCapture>(
        record->id, tap.clients, tap.channels, kSampleRate, [this, record](HRESULT result) {
            // The result is stored before the flag that announces it. Since exchange returns the
            // old value, the handler is called for the first loss alone, however many clients
            // fail.
            record->lostResult.store(result, std::memory_order_relaxed);
            if (!record->lost.exchange(true, std::memory_order_acq_rel) && deviceLost_) deviceLost_();
        });
    {
        // Starting the clients and setting running happen under one lock. A client the follower
        // adds before it is started by this loop; one added after it finds running true and is
        // started by addWatchedClient.
        std::lock_guard lock(tap.mutex);
        for (std::uint32_t slot = 0; slot < ClientSet::kMaxClients; ++slot) {
            LoopbackClient* client = tap.clients.owned(slot);
            if (client == nullptr) continue;
            if (const HRESULT result = client->start(); FAILED(result)) {
                log()->error("Failed to start a process-loopback client",
                             LogContext{{"pid", std::to_string(client->pid())}, {"hresult", hresultText(result)}});
                // Undoes the starts made so far: if slot 3 fails, the clients in slots 0 to 2 are
                // stopped. running is still false, so the tap is as it was.
                for (std::uint32_t started = 0; started < slot; ++started)
                    if (LoopbackClient* other = tap.clients.owned(started)) other->stop();
                record->capture.reset();
                return statusOf(result);
            }
        }
        tap.running = true;
    }
    if (!record->capture->start(record->ioProc->proc, record->ioProc->clientData)) {
        // By now the clients are started and running is true, so the full stop is needed, not just
        // dropping the capture.
        stopDevice(*record);
        return hw::kAudioHardwareUnspecifiedError;
    }
    return hw::noErr;
}

// Does nothing when no capture exists, so the callers need not check. The capture thread ends
// first, and the clients it reads from are stopped afterwards. running is cleared under the same
// lock as the stops, so that the follower does not start a client in between.
void WasapiHardware::stopDevice(Device& device) {
    if (!device.capture) return;
    device.capture->stop();
    if (device.tap != nullptr) {
        std::lock_guard lock(device.tap->mutex);
        device.tap->running = false;
        for (std::uint32_t slot = 0; slot < ClientSet::kMaxClients; ++slot)
            if (LoopbackClient* client = device.tap->clients.owned(slot)) client->stop();
    }
    // The counters belong to the capture, so they are read and logged before the reset at the end.
    const CaptureCounters& counters = device.capture->counters();
    log()->debug("Capture thread ended",
                 LogContext{{"device_id", std::to_string(device.id)},
                            {"frames", std::to_string(device.capture->framesHandedOut())},
                            {"packets", std::to_string(counters.packets.load())},
                            {"silent_packets", std::to_string(counters.silentPackets.load())},
                            {"discontinuities", std::to_string(counters.discontinuities.load())},
                            {"positions_ignored", std::to_string(counters.positionsIgnored.load())}});
    if (const std::uint64_t late = counters.lateFrames.load(); late > 0)
        log()->info("Audio arrived later than the stream could wait for it and was dropped",
                    LogContext{{"frames", std::to_string(late)}});
    device.capture.reset();
}

hw::OSStatus WasapiHardware::deviceStop(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    Device* record = findDevice(device);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    if (record->ioProc == nullptr || ioProcs_.find(procID) != record->ioProc) return hw::kAudioHardwareBadObjectError;
    // The proc stays registered, so the same procID can start the device again.
    stopDevice(*record);
    return hw::noErr;
}

hw::OSStatus WasapiHardware::deviceDestroyIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) {
    Device* record = findDevice(device);
    if (record == nullptr) return hw::kAudioHardwareBadObjectError;
    IOProc* registered = ioProcs_.find(procID);
    if (registered == nullptr || registered != record->ioProc) return hw::kAudioHardwareBadObjectError;
    // The capture was started with this proc and its client data, so it has to stop before the
    // entry is removed. Clearing ioProc then lets another proc be registered.
    stopDevice(*record);
    record->ioProc = nullptr;
    ioProcs_.remove(*registered);
    return hw::noErr;
}

void WasapiHardware::sleepFor(double seconds) {
    // Rounded up so that a short wait does not become Sleep(0): 0.0004 s is 0.4 ms and sleeps 1
    // ms, 0.0015 s sleeps 2.
    if (seconds > 0) Sleep(static_cast<DWORD>(std::ceil(seconds * 1000)));
}

// The callback in deviceStart reads this handler at the moment of a loss, without a lock, so it
// should be set before a device is started. An empty handler is allowed and is skipped there.
void WasapiHardware::setDeviceLostHandler(std::function<void()> handler) { deviceLost_ = std::move(handler); }

}  // namespace brevlo::windows
