#include "platform/windows/audio_sessions.h"

#include <audiopolicy.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>

#include "log/brevlo_logger.h"
#include "platform/windows/agile_callback.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/wide_text.h"

namespace brevlo::windows {

namespace {

HRESULT logged(const char* step, HRESULT result) {
    log()->error("Failed to read the audio sessions", LogContext{{"step", step}, {"hresult", hresultText(result)}});
    return result;
}

// The session manager of every active render endpoint.
HRESULT sessionManagers(WasapiSystem& system, std::vector<ComPtr<IAudioSessionManager2>>* managers) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (HRESULT result = system.createDeviceEnumerator(enumerator.put()); FAILED(result))
        return logged("CoCreateInstance(MMDeviceEnumerator)", result);
    ComPtr<IMMDeviceCollection> endpoints;
    if (HRESULT result = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.put()); FAILED(result))
        return logged("IMMDeviceEnumerator::EnumAudioEndpoints", result);
    UINT count = 0;
    if (HRESULT result = endpoints->GetCount(&count); FAILED(result))
        return logged("IMMDeviceCollection::GetCount", result);
    for (UINT index = 0; index < count; ++index) {
        ComPtr<IMMDevice> endpoint;
        if (HRESULT result = endpoints->Item(index, endpoint.put()); FAILED(result))
            return logged("IMMDeviceCollection::Item", result);
        ComPtr<IAudioSessionManager2> manager;
        if (HRESULT result =
                endpoint->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, manager.putVoid());
            FAILED(result))
            return logged("IMMDevice::Activate(IAudioSessionManager2)", result);
        managers->push_back(std::move(manager));
    }
    return S_OK;
}

HRESULT sessionsOf(IAudioSessionManager2& manager, std::vector<AudioSession>* sessions) {
    ComPtr<IAudioSessionEnumerator> list;
    if (HRESULT result = manager.GetSessionEnumerator(list.put()); FAILED(result))
        return logged("IAudioSessionManager2::GetSessionEnumerator", result);
    int count = 0;
    if (HRESULT result = list->GetCount(&count); FAILED(result))
        return logged("IAudioSessionEnumerator::GetCount", result);
    for (int index = 0; index < count; ++index) {
        ComPtr<IAudioSessionControl> control;
        if (HRESULT result = list->GetSession(index, control.put()); FAILED(result))
            return logged("IAudioSessionEnumerator::GetSession", result);
        ComPtr<IAudioSessionControl2> control2;
        if (HRESULT result = control.as(&control2); FAILED(result))
            return logged("IAudioSessionControl::QueryInterface(IAudioSessionControl2)", result);
        AudioSession session;
        // A session that spans processes answers AUDCLNT_S_NO_SINGLE_PROCESS with some PID
        // (IAudioSessionControl2::GetProcessId); it still names one that plays.
        if (FAILED(control2->GetProcessId(&session.pid))) continue;
        AudioSessionState state = AudioSessionStateInactive;
        if (SUCCEEDED(control->GetState(&state))) session.active = state == AudioSessionStateActive;
        LPWSTR name = nullptr;
        if (SUCCEEDED(control->GetDisplayName(&name)) && name != nullptr) {
            session.displayName = narrowText(name);
            CoTaskMemFree(name);
        }
        sessions->push_back(std::move(session));
    }
    return S_OK;
}

// Told of each new session on whichever thread the session manager picks; it only queues the
// PID and wakes the follower. Agile, since it is called from outside the apartment it was made in.
class SessionNotification final : public AgileCallback<IAudioSessionNotification> {
public:
    explicit SessionNotification(std::shared_ptr<SessionFollower::Queue> queue) : queue_(std::move(queue)) {}

    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* session) override {
        if (session == nullptr) return S_OK;
        IAudioSessionControl2* control2 = nullptr;
        if (FAILED(session->QueryInterface(__uuidof(IAudioSessionControl2), reinterpret_cast<void**>(&control2))))
            return S_OK;
        DWORD pid = 0;
        const HRESULT result = control2->GetProcessId(&pid);
        control2->Release();
        if (FAILED(result)) return S_OK;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->pids.push_back(pid);
        }
        SetEvent(queue_->wake);
        return S_OK;
    }

private:
    std::shared_ptr<SessionFollower::Queue> queue_;
};

// Told of changes of the default endpoints on a thread of the system's. Its methods must not
// block nor wait on a synchronization object (IMMNotificationClient, Remarks): it counts a change
// of the default render endpoint for the console role, the one a user picks as the default device
// (the system calls it once for each role: OnDefaultDeviceChanged, Remarks), and wakes the
// follower, which logs it. Agile, as the session notification is.
class EndpointNotification final : public AgileCallback<IMMNotificationClient> {
public:
    explicit EndpointNotification(std::shared_ptr<SessionFollower::Queue> queue) : queue_(std::move(queue)) {}

    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        if (flow != eRender || role != eConsole) return S_OK;
        queue_->defaultChanges.fetch_add(1, std::memory_order_release);
        SetEvent(queue_->wake);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    std::shared_ptr<SessionFollower::Queue> queue_;
};

// The endpoint ID of the default render endpoint, opaque (IMMNotificationClient's documentation
// says not to parse it), or "none" when there is none.
std::string defaultRenderEndpoint(IMMDeviceEnumerator& enumerator) {
    ComPtr<IMMDevice> endpoint;
    if (FAILED(enumerator.GetDefaultAudioEndpoint(eRender, eConsole, endpoint.put())) || !endpoint) return "none";
    LPWSTR id = nullptr;
    if (FAILED(endpoint->GetId(&id)) || id == nullptr) return "none";
    std::string text = narrowText(id);
    CoTaskMemFree(id);
    return text;
}

}  // namespace

HRESULT listAudioSessions(WasapiSystem& system, std::vector<AudioSession>* sessions) {
    std::vector<ComPtr<IAudioSessionManager2>> managers;
    if (HRESULT result = sessionManagers(system, &managers); FAILED(result)) return result;
    for (const ComPtr<IAudioSessionManager2>& manager : managers)
        if (HRESULT result = sessionsOf(*manager.get(), sessions); FAILED(result)) return result;
    return S_OK;
}

SessionFollower::SessionFollower(std::shared_ptr<WasapiSystem> system, NewSessions newSessions, Check check)
    : system_(std::move(system)),
      newSessions_(std::move(newSessions)),
      check_(std::move(check)),
      queue_(std::make_shared<Queue>()) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

SessionFollower::~SessionFollower() {
    if (thread_.joinable()) {
        SetEvent(stop_);
        thread_.join();
    }
    if (stop_ != nullptr) CloseHandle(stop_);
}

bool SessionFollower::start() {
    if (queue_->wake == nullptr || stop_ == nullptr) {
        log()->error("Failed to create the session follower's events");
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        log()->error("Failed to start the session follower", LogContext{{"error", error.what()}});
        return false;
    }
    return true;
}

void SessionFollower::run() noexcept {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<ComPtr<IAudioSessionManager2>> managers;
    ComPtr<SessionNotification> notification = ComPtr<SessionNotification>::adopt(new SessionNotification(queue_));
    std::vector<IAudioSessionManager2*> registered;
    std::vector<DWORD> pending;
    if (newSessions_ && SUCCEEDED(sessionManagers(*system_, &managers))) {
        for (const ComPtr<IAudioSessionManager2>& manager : managers) {
            // The manager sends no notifications until its sessions have been enumerated once
            // (IAudioSessionManager2::RegisterSessionNotification, Remarks); those sessions are
            // the first ones handed on.
            std::vector<AudioSession> sessions;
            if (FAILED(sessionsOf(*manager.get(), &sessions))) continue;
            for (const AudioSession& session : sessions) pending.push_back(session.pid);
            const HRESULT result = manager->RegisterSessionNotification(notification.get());
            if (FAILED(result)) {
                log()->error("Failed to follow new audio sessions", LogContext{{"hresult", hresultText(result)}});
                continue;
            }
            registered.push_back(manager.get());
        }
    }
    // Registered here and unregistered below, never from within a callback (IMMNotificationClient,
    // Remarks: a deadlock). The registration takes no reference: ours is kept until it is
    // unregistered (IMMDeviceEnumerator::RegisterEndpointNotificationCallback, Remarks).
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<EndpointNotification> endpoints = ComPtr<EndpointNotification>::adopt(new EndpointNotification(queue_));
    bool endpointsRegistered = false;
    if (SUCCEEDED(system_->createDeviceEnumerator(enumerator.put()))) {
        const HRESULT result = enumerator->RegisterEndpointNotificationCallback(endpoints.get());
        endpointsRegistered = SUCCEEDED(result);
        if (!endpointsRegistered)
            log()->debug("Changes of the default playback device cannot be followed",
                         LogContext{{"hresult", hresultText(result)}});
    }
    std::uint32_t defaultChanges = 0;
    HANDLE handles[2] = {stop_, queue_->wake};
    for (;;) {
        if (!pending.empty()) {
            newSessions_(pending);
            pending.clear();
        }
        if (const std::uint32_t changes = queue_->defaultChanges.load(std::memory_order_acquire);
            changes != defaultChanges) {
            defaultChanges = changes;
            log()->info("The default playback device changed; the capture goes on",
                        LogContext{{"device", defaultRenderEndpoint(*enumerator.get())}});
        }
        check_();
        const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, kCheckMs);
        if (woken == WAIT_TIMEOUT) continue;
        if (woken != WAIT_OBJECT_0 + 1) break;
        std::lock_guard lock(queue_->mutex);
        pending.swap(queue_->pids);
    }
    for (IAudioSessionManager2* manager : registered) manager->UnregisterSessionNotification(notification.get());
    notification.reset();
    if (endpointsRegistered) enumerator->UnregisterEndpointNotificationCallback(endpoints.get());
    endpoints.reset();
    enumerator.reset();
    managers.clear();
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace brevlo::windows
