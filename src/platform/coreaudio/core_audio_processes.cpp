/*
 * Answers which processes play audio and which processes exist at all, by querying the system
 * afresh on each call. The audio side walks the HAL's process objects and reads their properties
 * one by one; the process side asks libproc by PID. Nothing is kept between calls, and a process
 * may exit between any two queries, so a failed read about one process drops it or leaves a detail
 * empty instead of failing the whole list. Only an unreadable audio object list is reported as an
 * error.
 */
#include "platform/coreaudio/core_audio_processes.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <libproc.h>
#include <sys/proc_info.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/brevlo_logger.h"
#include "platform/coreaudio/cf_property_list.h"
#include "platform/coreaudio/cf_ref.h"

namespace brevlo::coreaudio {

namespace {

constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// A list property's objects; `outObjects` stays as it was when the list cannot be read.
OSStatus readObjectList(AudioObjectID object, const AudioObjectPropertyAddress& where,
                        std::vector<AudioObjectID>* outObjects) {
    UInt32 size = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size);
    if (status != hw::noErr) return status;
    std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID));
    // The size goes in as the buffer's capacity and comes back as the bytes written, which is what
    // the final resize relies on.
    size = static_cast<UInt32>(objects.size() * sizeof(AudioObjectID));
    status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, objects.data());
    if (status != hw::noErr) return status;
    // The list may have shrunk between the two calls.
    objects.resize(size / sizeof(AudioObjectID));
    *outObjects = std::move(objects);
    return hw::noErr;
}

// T must have exactly the property's type and size, since the HAL writes raw bytes into it.
template <typename T>
std::optional<T> readValue(AudioObjectID object, AudioObjectPropertySelector selector) {
    const auto where = address(selector);
    T value{};
    UInt32 size = sizeof(value);
    if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != hw::noErr) return std::nullopt;
    return value;
}

// The HAL hands over a reference that the caller must release, so it is wrapped before the status
// is looked at. A failed read and a missing bundle ID both give an empty string.
std::string readBundleID(AudioObjectID process) {
    const auto where = address(kAudioProcessPropertyBundleID);
    CFStringRef bundleID = nullptr;
    UInt32 size = sizeof(bundleID);
    const OSStatus status = AudioObjectGetPropertyData(process, &where, 0, nullptr, &size, &bundleID);
    const CFRef<CFStringRef> owned(bundleID);
    return status == hw::noErr && bundleID != nullptr ? utf8FromCFString(bundleID) : std::string();
}

std::optional<hw::ProcessInfo> shortInfo(pid_t pid) {
    proc_bsdshortinfo info{};
    constexpr int size = static_cast<int>(PROC_PIDT_SHORTBSDINFO_SIZE);
    // The call returns the bytes it filled in; anything but the full struct means that the process
    // is gone or cannot be inspected.
    if (proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, size) != size) return std::nullopt;
    hw::ProcessInfo result;
    result.pid = pid;
    result.parentPID = static_cast<pid_t>(info.pbsi_ppid);
    // Bounded by the array, so a name that fills it without a terminator is not read past its end.
    result.name.assign(info.pbsi_comm, strnlen(info.pbsi_comm, sizeof(info.pbsi_comm)));
    return result;
}

}  // namespace

// A process object exists for every process that has opened an audio client, also one that
// only records. Those with an output device, or audio going out, are the ones that play.
bool CoreAudioProcesses::listAudioProcesses(std::vector<hw::AudioProcess>* outProcesses) {
    std::vector<AudioObjectID> objects;
    if (const OSStatus status =
            readObjectList(kAudioObjectSystemObject, address(kAudioHardwarePropertyProcessObjectList), &objects);
        status != hw::noErr) {
        log()->error("Failed to read the audio process list", LogContext{{"status", std::to_string(status)}});
        return false;
    }
    std::vector<hw::AudioProcess> processes;
    for (const AudioObjectID object : objects) {
        const std::optional<pid_t> pid = readValue<pid_t>(object, kAudioProcessPropertyPID);
        if (!pid || *pid <= 0) continue;  // gone since the list was read
        std::vector<AudioObjectID> outputDevices;
        // The status is ignored on purpose: on failure the list stays empty, and the running flag
        // alone decides. A process with audio going out but no device listed is kept with a
        // streamCount of 0.
        readObjectList(object, address(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput), &outputDevices);
        const bool running = readValue<UInt32>(object, kAudioProcessPropertyIsRunningOutput).value_or(0) != 0;
        if (outputDevices.empty() && !running) continue;
        processes.push_back(hw::AudioProcess{.pid = *pid,
                                             .applicationName = readBundleID(object),
                                             .isRunningOutput = running,
                                             .streamCount = static_cast<std::uint32_t>(outputDevices.size())});
    }
    // Ordered by PID, so the result does not depend on the HAL's order.
    std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    *outProcesses = std::move(processes);
    return true;
}

std::optional<hw::ProcessInfo> CoreAudioProcesses::describeProcess(pid_t pid) {
    std::optional<hw::ProcessInfo> info = shortInfo(pid);
    if (!info) return std::nullopt;
    std::array<char, PROC_PIDPATHINFO_MAXSIZE> path{};
    // Without a readable path the process is still described, with `executable` left as it was.
    if (proc_pidpath(pid, path.data(), static_cast<uint32_t>(path.size())) > 0) info->executable = path.data();
    return info;
}

std::vector<hw::ProcessInfo> CoreAudioProcesses::listProcesses() {
    // The count can grow between the calls: leave room, and read again while it fills up.
    std::vector<pid_t> pids(static_cast<std::size_t>(std::max(proc_listallpids(nullptr, 0), 0)) + 64);
    int count = 0;
    for (;;) {
        count = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
        // A full buffer may have been cut short, so only a count below its size is accepted: with
        // 500 processes reported there are 564 slots, and 564 PIDs returned means another try with
        // 1128. A negative count, an error, also ends the loop and yields an empty list.
        if (count < static_cast<int>(pids.size())) break;
        pids.resize(pids.size() * 2);
    }
    std::vector<hw::ProcessInfo> result;
    // PIDs whose process has exited since the listing are skipped; no executable path is looked up
    // here.
    for (int i = 0; i < std::max(count, 0); ++i)
        if (std::optional<hw::ProcessInfo> info = shortInfo(pids[static_cast<std::size_t>(i)]))
            result.push_back(std::move(*info));
    return result;
}

}  // namespace brevlo::coreaudio
