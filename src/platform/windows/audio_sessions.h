// The audio sessions on the render endpoints: which processes have one now (brevlo-ps, and the
// taps that leave several processes out), and a follower that hears of each new one
// (IAudioSessionNotification) and, now and then, has the tap look for processes that ended (a tap
// that needs no sessions has one too, following none). Every follower also says, in one info
// line, when the default playback device changes while its tap lives (IMMNotificationClient):
// process loopback is not tied to an endpoint, so the capture goes on, but what it hears may
// change with the device, and the line says why.
// Listing runs on the calling thread; the follower has a thread of its own, in the multithreaded
// apartment, on which it registers, waits and calls back.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/wasapi_system.h"

namespace brevlo::windows {

struct AudioSession {
    DWORD pid = 0;
    std::string displayName;
    bool active = false;  // AudioSessionStateActive: the session is playing now
};

// Every session of every active render endpoint. S_OK, or the first failure (logged).
HRESULT listAudioSessions(WasapiSystem& system, std::vector<AudioSession>* sessions);

class SessionFollower {
public:
    // Called on the follower's thread with the PIDs of sessions that may be new: every session
    // once the notifications are registered (one made meanwhile would be missed otherwise), then
    // each one that opens. Empty: no session is followed, and only `check` runs.
    using NewSessions = std::function<void(const std::vector<DWORD>& pids)>;
    // Called on the follower's thread every kCheckMs, and after each batch of new sessions: the
    // tap looks for clients whose process has ended.
    using Check = std::function<void()>;
    static constexpr DWORD kCheckMs = 200;

    SessionFollower(std::shared_ptr<WasapiSystem> system, NewSessions newSessions, Check check);
    // Unregisters and ends the thread.
    ~SessionFollower();

    SessionFollower(const SessionFollower&) = delete;
    SessionFollower& operator=(const SessionFollower&) = delete;

    // False (logged) when its thread could not be started.
    bool start();

    // Shared with the notification object, which may outlive the follower by a late call.
    struct Queue {
        Queue() : wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
        ~Queue() {
            if (wake != nullptr) CloseHandle(wake);
        }
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;
        std::mutex mutex;
        std::vector<DWORD> pids;
        // Changes of the default render endpoint for the console role, counted by the
        // notification client, which may take no lock (IMMNotificationClient, Remarks).
        std::atomic<std::uint32_t> defaultChanges{0};
        const HANDLE wake;
    };

private:
    void run() noexcept;

    std::shared_ptr<WasapiSystem> system_;
    NewSessions newSessions_;
    Check check_;
    std::shared_ptr<Queue> queue_;
    HANDLE stop_ = nullptr;
    std::thread thread_;
};

}  // namespace brevlo::windows
