// The Windows layer: the platform interface over WASAPI process loopback. A process object stands
// for a PID that exists. A tap is a set of process-loopback clients chosen from its description:
//   all processes (exclusive, no process)  one client that leaves out Brevlo's own process tree;
//   only the listed ones                   one include client per listed tree, a PID inside
//                                          another listed one's tree dropped; a client whose
//                                          process ends is released, and what lives on of its
//                                          tree gets clients of its own;
//   all but one                            one exclude client;
//   all but several                        one include client for every other process that has an
//                                          audio session, and for each one that opens one later;
//                                          a client whose process ends is released.
// The aggregate device only joins a tap; its input stream is the tap's format, 32-bit float at
// 48 kHz, one channel or two. Starting it starts the clients and a capture thread that mixes
// their packets on one time line kept against the performance counter (LoopbackCapture,
// WallClockMix) and calls the IO proc.
//
// Threads: the interface's calls on the main thread (in the multithreaded apartment, which the
// constructor joins); one capture thread per started device, which calls the IO proc and, once,
// the device-lost handler; one follower per tap, which releases the clients of ended processes,
// follows new sessions for a tap that leaves out several processes, and logs changes of the
// default playback device.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/io_proc_registry.h"
#include "platform/windows/audio_sessions.h"
#include "platform/windows/loopback_capture.h"
#include "platform/windows/wasapi_system.h"

namespace brevlo::windows {

class WasapiHardware : public hw::AudioHardware {
public:
    static constexpr std::uint32_t kSampleRate = 48000;

    explicit WasapiHardware(std::shared_ptr<WasapiSystem> system);
    ~WasapiHardware() override;

    WasapiHardware(const WasapiHardware&) = delete;
    WasapiHardware& operator=(const WasapiHardware&) = delete;

    hw::OSStatus translatePIDToProcessObject(pid_t pid, hw::AudioObjectID* ioProcessObject) override;
    hw::OSStatus getDeviceIsAlive(hw::AudioObjectID device, std::uint32_t* ioIsAlive) override;
    hw::OSStatus getTapFormat(hw::AudioObjectID tap, hw::AudioStreamBasicDescription* ioFormat) override;
    hw::OSStatus getTapUID(hw::AudioObjectID tap, std::string* ioUID) override;
    hw::OSStatus getDeviceInputStreamFormat(hw::AudioObjectID device,
                                            hw::AudioStreamBasicDescription* ioFormat) override;
    hw::OSStatus setAggregateDeviceTapList(hw::AudioObjectID device, const std::vector<std::string>& tapUIDs) override;
    hw::OSStatus createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID* ioTapID) override;
    hw::OSStatus destroyProcessTap(hw::AudioObjectID tap) override;
    hw::OSStatus createAggregateDevice(const hw::AggregateDeviceDescription& description,
                                       hw::AudioObjectID* ioDeviceID) override;
    hw::OSStatus destroyAggregateDevice(hw::AudioObjectID device) override;
    hw::OSStatus deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc, void* clientData,
                                      hw::AudioDeviceIOProcID* outProcID) override;
    hw::OSStatus deviceStart(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus deviceStop(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus deviceDestroyIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProcID procID) override;
    void sleepFor(double seconds) override;
    void setDeviceLostHandler(std::function<void()> handler) override;

private:
    struct Tap;
    struct Device;
    struct IOProc {
        hw::AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
        void detach() { proc = nullptr; }
    };

    Tap* findTap(hw::AudioObjectID tap) const;
    Device* findDevice(hw::AudioObjectID device) const;
    // Starts the thread that releases the clients of ended processes, following new sessions
    // too when `sessions`. E_FAIL (logged) when it cannot start.
    HRESULT followTap(Tap& tap, bool sessions);
    // The include clients that a tap leaving out several processes gains for `pids`. Main
    // thread or the tap's session follower.
    void addSessionClients(Tap& tap, const std::vector<DWORD>& pids);
    // One include client for `pid`'s tree, watching its process's end, started when the tap runs.
    // S_FALSE when the process has ended already or every slot is taken (said once per PID); the
    // caller holds the tap's lock or is the tap's only user.
    // `takesOver`: the slots of the clients it replaces (ClientSet::add).
    HRESULT addWatchedClient(Tap& tap, pid_t pid, std::uint64_t takesOver = 0);
    // The slots of the tap's live include clients whose targets lie inside `ancestor`'s tree
    // (itself apart), their PIDs added to `pids`. Under the tap's lock.
    static std::uint64_t liveClientsInTree(const Tap& tap, pid_t ancestor, const std::vector<hw::ProcessInfo>& table,
                                           std::vector<pid_t>* pids);
    // The tap's follower, now and then: clients whose process ended leave, and those let go of
    // are destroyed. Leaving out several processes, every process with a session is looked at
    // again then, since one that the ended one's tree held, or one that found no free slot, may
    // need a client now; of listed processes, what lives on of an ended one's tree gets clients.
    void releaseEndedClients(Tap& tap);
    // The outermost living descendants of the listed process `ended` that no other captured tree
    // holds, each an include client of its own that takes over the slots of `takesOver`; how many
    // were added. Under the tap's lock.
    std::size_t addSurvivingClients(Tap& tap, pid_t ended, std::uint64_t takesOver);
    void stopDevice(Device& device);

    std::shared_ptr<WasapiSystem> system_;
    const bool comJoined_;
    std::map<hw::AudioObjectID, pid_t> processes_;
    std::map<hw::AudioObjectID, std::unique_ptr<Tap>> taps_;
    std::map<hw::AudioObjectID, std::unique_ptr<Device>> devices_;
    hw::IOProcRegistry<IOProc> ioProcs_;
    hw::AudioObjectID nextObject_ = 100;
    std::function<void()> deviceLost_;  // set before the first device; read on capture threads
};

}  // namespace brevlo::windows
