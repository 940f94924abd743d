#include "support/wasapi_model/wasapi_model.h"

#include <audiopolicy.h>
#include <objbase.h>
#include <objidl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/windows/process_loopback_params.h"

namespace brevlo::wasapi_model {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The shared-mode engine's usual period: one packet per 10 ms (guess; GStreamer's wasapi2 notes
// that this client reports no device period at all).
constexpr double kPeriodSeconds = 0.01;
// What a discontinuity and a change of the default device lose (guesses).
constexpr double kDiscontinuityLoss = 0.02;
constexpr double kDeviceChangeLoss = 0.05;
// How long an activation takes to complete, on the model's thread (Wine completes its failing
// one on another thread after about 4 ms; Windows's time is unmeasured).
constexpr double kActivationSeconds = 0.003;
constexpr int kEndpoints = 2;
// winerror.h's, which mingw-w64 lacks.
constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000EL);

std::int64_t nowTicks() {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return counter.QuadPart / frequency.QuadPart * kTicksPerSecond +
           counter.QuadPart % frequency.QuadPart * kTicksPerSecond / frequency.QuadPart;
}

// The ledger of every fake object.
struct Ledger {
    std::mutex mutex;
    long created = 0;
    std::map<std::string, long> alive;
};
Ledger& ledger() {
    static auto* instance = new Ledger();
    return *instance;
}

[[noreturn]] void breach(const std::string& what) {
    std::fprintf(stderr, "{\"wasapi_model\":\"breach\",\"what\":\"%s\"}\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// A COM object of the model: reference counted, counted in the ledger, answering
// QueryInterface for IUnknown, its interface and the interfaces that one derives from.
template <class Interface>
class ModelObject : public Interface {
public:
    explicit ModelObject(const char* kind) : kind_(kind) {
        std::lock_guard lock(ledger().mutex);
        ++ledger().created;
        ++ledger().alive[kind_];
    }
    virtual ~ModelObject() {
        std::lock_guard lock(ledger().mutex);
        if (--ledger().alive[kind_] == 0) ledger().alive.erase(kind_);
    }
    ModelObject(const ModelObject&) = delete;
    ModelObject& operator=(const ModelObject&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const long left = --references_;
        if (left < 0) breach(std::string(kind_) + " released more often than referenced");
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
            *object = static_cast<Interface*>(this);
        } else {
            *object = alsoAnswers(riid);
        }
        if (*object == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

protected:
    // The base interfaces an interface derives from, which QueryInterface answers for too.
    virtual void* alsoAnswers(REFIID) { return nullptr; }

private:
    const char* kind_;
    std::atomic<long> references_{1};
};

template <class T>
T* attach(T* object, void** out) {
    *out = object;
    return object;
}

wchar_t* coTaskString(const std::wstring& text) {
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

std::wstring endpointID(int index) { return L"{0.0.0.00000000}.{model-render-" + std::to_wstring(index) + L"}"; }

struct Packet {
    std::vector<std::uint8_t> data;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 qpcPosition = 0;
};

}  // namespace

// One process-loopback client's state, shared by its IAudioClient and IAudioCaptureClient.
struct ClientState {
    int target = 0;
    bool exclude = false;
    bool initialized = false;
    bool isFloat = true;
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint64_t bufferFrames = 0;
    HANDLE event = nullptr;  // the layer's; not owned
    bool started = false;
    std::int64_t startTicks = 0;
    std::int64_t produced = 0;  // frames since startTicks, delivered or not
    std::deque<Packet> queue;
    std::uint64_t queuedFrames = 0;
    bool discontinuityPending = false;
    bool bufferOut = false;  // GetBuffer handed out the queue's front
    bool alive = true;       // its IAudioClient exists
};

struct ModelSystem::State : std::enable_shared_from_this<ModelSystem::State> {
    explicit State(Scenario s) : scenario(std::move(s)) {}

    Scenario scenario;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::optional<std::int64_t> originTicks;  // the first IAudioClient::Start
    std::vector<std::shared_ptr<ClientState>> clients;
    std::vector<Activation> activations;
    struct PendingCompletion {
        std::int64_t dueTicks = 0;
        IActivateAudioInterfaceCompletionHandler* handler = nullptr;  // referenced
        IActivateAudioInterfaceAsyncOperation* operation = nullptr;   // referenced
    };
    std::vector<PendingCompletion> completions;
    struct Registration {
        IAudioSessionNotification* notification = nullptr;  // referenced
        int endpoint = 0;
        const void* manager = nullptr;
    };
    std::vector<Registration> registrations;
    // The endpoint notification clients registered on any device enumerator. Not referenced:
    // the registration takes no reference, the client keeps its own until it has unregistered
    // (IMMDeviceEnumerator::RegisterEndpointNotificationCallback, Remarks).
    std::vector<IMMNotificationClient*> endpointCallbacks;
    std::size_t deviceChangesDone = 0;  // of scenario.deviceChanges, in order
    // The session managers that have enumerated their sessions: only those notify (Microsoft's
    // documentation of IAudioSessionManager2::RegisterSessionNotification, Remarks).
    std::vector<const void*> enumerated;
    std::vector<int> announced;  // PIDs whose session was announced
    int defaultEndpoint = 0;
    bool invalidated = false;
    // The model's side of each process's end: a manual-reset event per PID, set by the model's
    // thread once the process's EXIT_AFTER_S has passed; the layer gets duplicates.
    std::map<int, HANDLE> ends;
    std::thread thread;

    // Model time: seconds since the first start, 0 before it.
    double secondsAt(std::int64_t ticks) const {
        if (!originTicks) return 0;
        return static_cast<double>(ticks - *originTicks) / kTicksPerSecond;
    }

    const ScriptedProcess* process(int pid) const {
        for (const ScriptedProcess& p : scenario.processes)
            if (p.pid == pid) return &p;
        return nullptr;
    }
    std::optional<double> sessionStart(int pid) const {
        for (const SessionStart& start : scenario.sessionStarts)
            if (start.pid == pid) return start.at;
        if (const ScriptedProcess* p = process(pid)) return p->startAfter;
        return std::nullopt;
    }
    // A process with EXIT_AFTER_S has ended from then on.
    bool ended(int pid, double t) const {
        const ScriptedProcess* p = process(pid);
        return p != nullptr && p->exitAfter >= 0 && t >= p->exitAfter;
    }
    bool plays(const ScriptedProcess& p, double t) const {
        const double from = std::max(p.startAfter, sessionStart(p.pid).value_or(0));
        return t >= from && (p.exitAfter < 0 || t < p.exitAfter);
    }
    bool inTree(int pid, int ancestor) const {
        for (std::size_t steps = 0; steps <= scenario.parents.size(); ++steps) {
            if (pid == ancestor) return true;
            const auto link = std::find_if(scenario.parents.begin(), scenario.parents.end(),
                                           [&](const ParentLink& l) { return l.child == pid; });
            if (link == scenario.parents.end()) return false;
            pid = link->parent;
        }
        return false;
    }
    // The PIDs that have an audio session at `t`, ascending. All on the first render endpoint,
    // second_endpoint's twins on the second too (a guess: sessions belong to the endpoint their
    // stream plays to).
    std::vector<int> sessionsAt(double t) const {
        std::vector<int> pids;
        // The session of a process that ended has expired (AudioSessionStateExpired: no streams
        // are left in it) and is no longer listed (a guess: when Windows drops an expired session
        // from the enumeration is undocumented).
        for (const ScriptedProcess& p : scenario.processes)
            if (sessionStart(p.pid).value_or(0) <= t && !ended(p.pid, t)) pids.push_back(p.pid);
        for (const SessionStart& start : scenario.sessionStarts)
            if (start.at <= t && std::find(pids.begin(), pids.end(), start.pid) == pids.end())
                pids.push_back(start.pid);
        std::sort(pids.begin(), pids.end());
        return pids;
    }
    // Whether `pid` is a process now, at model time `t`.
    bool existsProcess(int pid, double t) const {
        if (ended(pid, t)) return false;
        if (process(pid)) return true;
        for (const ParentLink& link : scenario.parents)
            if (link.child == pid || link.parent == pid) return true;
        for (const SessionStart& start : scenario.sessionStarts)
            if (start.pid == pid) return true;
        return false;
    }

    void produce(ClientState& client, std::int64_t now);
    void run();
};

namespace {

// --- Activation ------------------------------------------------------------------------------

class ActivationOperation final : public ModelObject<IActivateAudioInterfaceAsyncOperation> {
public:
    ActivationOperation() : ModelObject("IActivateAudioInterfaceAsyncOperation") {}
    ~ActivationOperation() override {
        if (client_ != nullptr) client_->Release();
    }

    // Model thread, before the completion handler runs.
    void complete(HRESULT result, IUnknown* client) {
        std::lock_guard lock(mutex_);
        result_ = result;
        client_ = client;
        completed_ = true;
    }

    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* result, IUnknown** activated) override {
        if (result == nullptr || activated == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        // Asked before the completion (a guess at the error; the documentation only says to
        // call it from the completion handler).
        if (!completed_) return E_ILLEGAL_METHOD_CALL;
        *result = result_;
        *activated = client_;
        if (client_ != nullptr) client_->AddRef();
        return S_OK;
    }

private:
    std::mutex mutex_;
    bool completed_ = false;
    HRESULT result_ = E_FAIL;
    IUnknown* client_ = nullptr;
};

// --- IAudioClient and IAudioCaptureClient ----------------------------------------------------

class CaptureClient final : public ModelObject<IAudioCaptureClient> {
public:
    CaptureClient(std::shared_ptr<ModelSystem::State> state, std::shared_ptr<ClientState> client)
        : ModelObject("IAudioCaptureClient"), state_(std::move(state)), client_(std::move(client)) {}

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                        UINT64* qpcPosition) override {
        if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (state_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
        // A packet is given back before the next is taken (IAudioCaptureClient::GetBuffer).
        if (client_->bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
        if (client_->queue.empty()) {
            *data = nullptr;
            *frames = 0;
            *flags = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        Packet& packet = client_->queue.front();
        client_->bufferOut = true;
        *data = packet.data.data();
        *frames = packet.frames;
        *flags = packet.flags;
        // This client's device position is always 0 (Chromium, miniaudio); the QPC position is
        // in 100 ns units (IAudioCaptureClient::GetBuffer).
        if (devicePosition != nullptr) *devicePosition = 0;
        if (qpcPosition != nullptr) *qpcPosition = packet.qpcPosition;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
        std::lock_guard lock(state_->mutex);
        if (!client_->bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
        // All of the packet or none of it (IAudioCaptureClient::ReleaseBuffer).
        if (frames != 0 && frames != client_->queue.front().frames) return AUDCLNT_E_INVALID_SIZE;
        client_->bufferOut = false;
        if (frames != 0) {
            client_->queuedFrames -= client_->queue.front().frames;
            client_->queue.pop_front();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        if (frames == nullptr) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (state_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = client_->queue.empty() ? 0 : client_->queue.front().frames;
        return S_OK;
    }

private:
    std::shared_ptr<ModelSystem::State> state_;
    std::shared_ptr<ClientState> client_;
};

class AudioClient final : public ModelObject<IAudioClient> {
public:
    AudioClient(std::shared_ptr<ModelSystem::State> state, std::shared_ptr<ClientState> client)
        : ModelObject("IAudioClient"), state_(std::move(state)), client_(std::move(client)) {}
    ~AudioClient() override {
        std::lock_guard lock(state_->mutex);
        client_->alive = false;
        client_->started = false;
        client_->event = nullptr;
    }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD flags, REFERENCE_TIME bufferDuration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID) override {
        std::lock_guard lock(state_->mutex);
        if (client_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (format == nullptr) return E_POINTER;
        // Process loopback is a shared-mode loopback stream (the ApplicationLoopback sample);
        // the layer relies on events, so the model insists on them too (a guess that the
        // combination is the only one that delivers).
        if (shareMode != AUDCLNT_SHAREMODE_SHARED || (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) == 0 ||
            (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) == 0)
            return E_INVALIDARG;
        // Shared mode takes no periodicity (IAudioClient::Initialize).
        if (periodicity != 0) return E_INVALIDARG;
        const bool isFloat = format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && format->wBitsPerSample == 32;
        const bool isPCM = format->wFormatTag == WAVE_FORMAT_PCM && format->wBitsPerSample == 16;
        // Any rate and one or two channels, since the client takes the caller's format
        // (GetMixFormat answers E_NOTIMPL); the range is a guess.
        if (!(isFloat || isPCM) || format->nChannels < 1 || format->nChannels > 2 || format->nSamplesPerSec < 8000 ||
            format->nSamplesPerSec > 192000 || format->nBlockAlign != format->nChannels * format->wBitsPerSample / 8 ||
            format->nAvgBytesPerSec != format->nSamplesPerSec * format->nBlockAlign)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        client_->initialized = true;
        client_->isFloat = isFloat;
        client_->channels = format->nChannels;
        client_->rate = format->nSamplesPerSec;
        client_->bytesPerFrame = format->nBlockAlign;
        const double buffer = std::max(static_cast<double>(bufferDuration) / kTicksPerSecond, 2 * kPeriodSeconds);
        client_->bufferFrames = static_cast<std::uint64_t>(buffer * client_->rate);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        if (frames == nullptr) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (!client_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
        // Wrong until the first packet (GStreamer's wasapi2, NAudio PR 1225): the model says 0.
        *frames = client_->produced == 0 ? 0 : static_cast<UINT32>(client_->bufferFrames);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        if (latency == nullptr) return E_POINTER;
        *latency = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        if (frames == nullptr) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        if (!client_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
        *frames = static_cast<UINT32>(client_->queuedFrames);
        return S_OK;
    }
    // Neither is implemented by this client (Windows-classic-samples issues 196, 275, 343).
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    // No device period either (GStreamer's wasapi2): a guess at how that shows.
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override {
        std::lock_guard lock(state_->mutex);
        if (!client_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
        if (client_->started) return AUDCLNT_E_NOT_STOPPED;
        // An event-driven stream needs its event first (IAudioClient::Start).
        if (client_->event == nullptr) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        const std::int64_t now = nowTicks();
        if (!state_->originTicks) state_->originTicks = now;
        client_->started = true;
        client_->startTicks = now;
        client_->produced = 0;
        state_->wake.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        std::lock_guard lock(state_->mutex);
        if (!client_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
        if (!client_->started) return S_FALSE;
        client_->started = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        std::lock_guard lock(state_->mutex);
        if (client_->started) return AUDCLNT_E_NOT_STOPPED;
        if (client_->bufferOut) return AUDCLNT_E_BUFFER_OPERATION_PENDING;
        client_->queue.clear();
        client_->queuedFrames = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        std::lock_guard lock(state_->mutex);
        if (!client_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
        if (event == nullptr) return E_INVALIDARG;
        client_->event = event;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override {
        if (service == nullptr) return E_POINTER;
        *service = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            if (!client_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (riid == __uuidof(IAudioCaptureClient)) {
            attach(static_cast<IAudioCaptureClient*>(new CaptureClient(state_, client_)), service);
            return S_OK;
        }
        // No ISimpleAudioVolume, no IAudioClock on this client (NAudio PR 1348; Chromium).
        return E_NOINTERFACE;
    }

private:
    std::shared_ptr<ModelSystem::State> state_;
    std::shared_ptr<ClientState> client_;
};

// --- Sessions --------------------------------------------------------------------------------

class SessionControl final : public ModelObject<IAudioSessionControl2> {
public:
    SessionControl(std::shared_ptr<ModelSystem::State> state, int pid)
        : ModelObject("IAudioSessionControl2"), state_(std::move(state)), pid_(pid) {}

    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* sessionState) override {
        if (sessionState == nullptr) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        const double t = state_->secondsAt(nowTicks());
        const ScriptedProcess* process = state_->process(pid_);
        *sessionState = AudioSessionStateInactive;
        if (process != nullptr && process->exitAfter >= 0 && t >= process->exitAfter) {
            *sessionState = AudioSessionStateExpired;
        } else if (process != nullptr && state_->plays(*process, t)) {
            *sessionState = AudioSessionStateActive;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) override {
        if (name == nullptr) return E_POINTER;
        // Most applications set none (a guess from the sessions Windows's volume mixer names by
        // their executable).
        *name = coTaskString(L"");
        return *name == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override {
        if (pid == nullptr) return E_POINTER;
        *pid = static_cast<DWORD>(pid_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL) override { return E_NOTIMPL; }

protected:
    void* alsoAnswers(REFIID riid) override {
        return riid == __uuidof(IAudioSessionControl) ? static_cast<IAudioSessionControl*>(this) : nullptr;
    }

private:
    std::shared_ptr<ModelSystem::State> state_;
    const int pid_;
};

class SessionEnumerator final : public ModelObject<IAudioSessionEnumerator> {
public:
    SessionEnumerator(std::shared_ptr<ModelSystem::State> state, std::vector<int> pids)
        : ModelObject("IAudioSessionEnumerator"), state_(std::move(state)), pids_(std::move(pids)) {}

    HRESULT STDMETHODCALLTYPE GetCount(int* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<int>(pids_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
        if (session == nullptr) return E_POINTER;
        if (index < 0 || index >= static_cast<int>(pids_.size())) return E_INVALIDARG;
        *session = new SessionControl(state_, pids_[static_cast<std::size_t>(index)]);
        return S_OK;
    }

private:
    std::shared_ptr<ModelSystem::State> state_;
    const std::vector<int> pids_;  // a snapshot, as a real enumerator's list is
};

class SessionManager final : public ModelObject<IAudioSessionManager2> {
public:
    SessionManager(std::shared_ptr<ModelSystem::State> state, int endpoint)
        : ModelObject("IAudioSessionManager2"), state_(std::move(state)), endpoint_(endpoint) {}

    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
        if (sessions == nullptr) return E_POINTER;
        std::vector<int> pids;
        {
            std::lock_guard lock(state_->mutex);
            pids = state_->sessionsAt(state_->secondsAt(nowTicks()));
            if (endpoint_ != 0)
                std::erase_if(pids, [&](int pid) {
                    const std::vector<int>& twins = state_->scenario.secondEndpoint;
                    return std::find(twins.begin(), twins.end(), pid) == twins.end();
                });
            if (std::find(state_->enumerated.begin(), state_->enumerated.end(), this) == state_->enumerated.end())
                state_->enumerated.push_back(this);
        }
        *sessions = new SessionEnumerator(state_, std::move(pids));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) override {
        if (notification == nullptr) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        notification->AddRef();
        state_->registrations.push_back({notification, endpoint_, this});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) override {
        IAudioSessionNotification* released = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            auto& list = state_->registrations;
            const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) {
                return r.notification == notification && r.manager == this;
            });
            if (it == list.end()) return E_INVALIDARG;
            released = it->notification;
            list.erase(it);
        }
        released->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification*) override { return E_NOTIMPL; }

protected:
    void* alsoAnswers(REFIID riid) override {
        return riid == __uuidof(IAudioSessionManager) ? static_cast<IAudioSessionManager*>(this) : nullptr;
    }

private:
    std::shared_ptr<ModelSystem::State> state_;
    const int endpoint_;
};

// --- Endpoints -------------------------------------------------------------------------------

class Endpoint final : public ModelObject<IMMDevice> {
public:
    Endpoint(std::shared_ptr<ModelSystem::State> state, int index)
        : ModelObject("IMMDevice"), state_(std::move(state)), index_(index) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID riid, DWORD, PROPVARIANT*, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == __uuidof(IAudioSessionManager2)) {
            attach(static_cast<IAudioSessionManager2*>(new SessionManager(state_, index_)), object);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (id == nullptr) return E_POINTER;
        *id = coTaskString(endpointID(index_));
        return *id == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (state == nullptr) return E_POINTER;
        *state = DEVICE_STATE_ACTIVE;
        return S_OK;
    }

private:
    std::shared_ptr<ModelSystem::State> state_;
    const int index_;
};

class EndpointCollection final : public ModelObject<IMMDeviceCollection> {
public:
    explicit EndpointCollection(std::shared_ptr<ModelSystem::State> state, int count)
        : ModelObject("IMMDeviceCollection"), state_(std::move(state)), count_(count) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<UINT>(count_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (device == nullptr) return E_POINTER;
        if (index >= static_cast<UINT>(count_)) return E_INVALIDARG;
        *device = new Endpoint(state_, static_cast<int>(index));
        return S_OK;
    }

private:
    std::shared_ptr<ModelSystem::State> state_;
    const int count_;
};

class DeviceEnumerator final : public ModelObject<IMMDeviceEnumerator> {
public:
    explicit DeviceEnumerator(std::shared_ptr<ModelSystem::State> state)
        : ModelObject("IMMDeviceEnumerator"), state_(std::move(state)) {}

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** devices) override {
        if (devices == nullptr) return E_POINTER;
        const bool render = flow == eRender || flow == eAll;
        *devices = new EndpointCollection(state_, render && (mask & DEVICE_STATE_ACTIVE) != 0 ? kEndpoints : 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
        if (device == nullptr) return E_POINTER;
        if (flow != eRender) return E_NOTFOUND;
        std::lock_guard lock(state_->mutex);
        *device = new Endpoint(state_, state_->defaultEndpoint);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    // Registrations belong to the MMDevice API rather than to one enumerator object (a guess).
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (client == nullptr) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        state_->endpointCallbacks.push_back(client);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (client == nullptr) return E_POINTER;
        std::lock_guard lock(state_->mutex);
        auto& list = state_->endpointCallbacks;
        const auto it = std::find(list.begin(), list.end(), client);
        if (it == list.end()) return E_NOTFOUND;
        list.erase(it);
        return S_OK;
    }

private:
    std::shared_ptr<ModelSystem::State> state_;
};

}  // namespace

// --- The model's clock -----------------------------------------------------------------------

void ModelSystem::State::produce(ClientState& client, std::int64_t now) {
    const std::int64_t period = static_cast<std::int64_t>(client.rate * kPeriodSeconds);
    const auto frameTicks = [&](std::int64_t frame) {
        return client.startTicks + frame * kTicksPerSecond / static_cast<std::int64_t>(client.rate);
    };
    const std::int64_t due = (now - client.startTicks) * static_cast<std::int64_t>(client.rate) / kTicksPerSecond;
    while (due - client.produced >= period) {
        const std::int64_t first = client.produced;
        const double from = secondsAt(frameTicks(first));
        const double to = secondsAt(frameTicks(first + period));
        const auto within = [&](double at) { return at >= from && at < to; };
        // No packet, and no event, during a gap.
        if (std::any_of(scenario.gaps.begin(), scenario.gaps.end(),
                        [&](const TimedSpan& gap) { return from >= gap.at && from < gap.at + gap.seconds; })) {
            client.produced += period;
            continue;
        }
        // A changed default device and a discontinuity lose frames, and the next packet says so
        // (guesses: process loopback is said not to be tied to an endpoint, the ApplicationLoopback
        // README, but nobody has measured what a change does to its stream).
        if (std::any_of(scenario.deviceChanges.begin(), scenario.deviceChanges.end(), within)) {
            client.produced += static_cast<std::int64_t>(client.rate * kDeviceChangeLoss);
            client.discontinuityPending = true;
            continue;
        }
        if (std::any_of(scenario.discontinuities.begin(), scenario.discontinuities.end(), within)) {
            client.produced += static_cast<std::int64_t>(client.rate * kDiscontinuityLoss);
            client.discontinuityPending = true;
            continue;
        }
        // A target that has exited plays nothing, and its client goes on as for silence (a guess:
        // undocumented; win-capture-audio issue 4 only says to target a browser's parent).
        // Each heard process with the span it plays in, worked out once per packet: a table of
        // many processes must not cost the model its real time.
        struct Heard {
            const ScriptedProcess* process;
            double from;
            double to;
        };
        std::vector<Heard> heard;
        for (const ScriptedProcess& process : scenario.processes) {
            // A client hears its target and every descendant, or everything else
            // (PROCESS_LOOPBACK_MODE's documentation).
            const bool inTarget = inTree(process.pid, client.target);
            if (inTarget == client.exclude) continue;
            if (plays(process, from) || plays(process, to))
                heard.push_back({&process, std::max(process.startAfter, sessionStart(process.pid).value_or(0)),
                                 process.exitAfter < 0 ? std::numeric_limits<double>::infinity() : process.exitAfter});
        }
        Packet packet;
        packet.frames = static_cast<UINT32>(period);
        packet.qpcPosition = static_cast<UINT64>(frameTicks(first));
        packet.data.assign(static_cast<std::size_t>(period) * client.bytesPerFrame, 0);
        if (heard.empty()) {
            // Sources disagree: the ApplicationLoopback README says the client receives silence,
            // NAudio's documentation says no buffers arrive. The script says which.
            if (scenario.silence == SilenceScript::none) {
                client.produced += period;
                continue;
            }
            packet.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        } else {
            for (std::int64_t frame = 0; frame < period; ++frame) {
                const double t = secondsAt(frameTicks(first + frame));
                double sample = 0;
                for (const Heard& one : heard)
                    if (t >= one.from && t < one.to)
                        sample += one.process->amplitude * std::sin(2 * std::numbers::pi * one.process->frequency * t);
                std::uint8_t* at = packet.data.data() + static_cast<std::size_t>(frame) * client.bytesPerFrame;
                for (std::uint32_t channel = 0; channel < client.channels; ++channel) {
                    if (client.isFloat) {
                        const float value = static_cast<float>(sample);
                        std::memcpy(at + channel * 4, &value, 4);
                    } else {
                        const auto value = static_cast<std::int16_t>(std::clamp(sample, -1.0, 1.0) * 32767);
                        std::memcpy(at + channel * 2, &value, 2);
                    }
                }
            }
        }
        if (client.discontinuityPending) packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        client.discontinuityPending = false;
        client.produced += period;
        client.queuedFrames += packet.frames;
        client.queue.push_back(std::move(packet));
        // A reader that falls behind by more than the buffer loses the oldest packets, and the
        // next one it reads says so (a guess: what WASAPI capture does on an overrun).
        while (client.queuedFrames > client.bufferFrames && client.queue.size() > (client.bufferOut ? 2U : 1U)) {
            const std::size_t drop = client.bufferOut ? 1 : 0;
            client.queuedFrames -= client.queue[drop].frames;
            client.queue.erase(client.queue.begin() + static_cast<std::ptrdiff_t>(drop));
            client.queue[drop].flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        }
        if (client.event != nullptr) SetEvent(client.event);
    }
}

void ModelSystem::State::run() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock lock(mutex);
    while (!stopping) {
        const std::int64_t now = nowTicks();
        std::vector<PendingCompletion> due;
        for (auto it = completions.begin(); it != completions.end();) {
            if (it->dueTicks <= now) {
                due.push_back(*it);
                it = completions.erase(it);
            } else {
                ++it;
            }
        }
        for (const std::shared_ptr<ClientState>& client : clients)
            if (client->alive && client->started) produce(*client, now);
        for (const auto& [pid, end] : ends)
            if (ended(pid, secondsAt(now))) SetEvent(end);
        std::vector<std::pair<IAudioSessionNotification*, int>> announcements;
        if (originTicks) {
            for (const int pid : sessionsAt(secondsAt(now))) {
                if (std::find(announced.begin(), announced.end(), pid) != announced.end()) continue;
                announced.push_back(pid);
                // Sessions that existed at the start were listed, not announced.
                if (sessionStart(pid).value_or(0) <= 0) continue;
                for (const Registration& registration : registrations) {
                    const bool listening =
                        registration.endpoint == 0 &&
                        std::find(enumerated.begin(), enumerated.end(), registration.manager) != enumerated.end();
                    if (!listening) continue;
                    registration.notification->AddRef();
                    announcements.emplace_back(registration.notification, pid);
                }
            }
        }
        // A change of the default device: every registered client hears of it once per role,
        // as the system tells them when the user picks a new default (OnDefaultDeviceChanged,
        // Remarks), with the new endpoint's ID.
        std::vector<IMMNotificationClient*> told;
        std::wstring newDefault;
        if (originTicks && deviceChangesDone < scenario.deviceChanges.size()) {
            std::vector<double> changes = scenario.deviceChanges;
            std::sort(changes.begin(), changes.end());
            if (secondsAt(now) >= changes[deviceChangesDone]) {
                ++deviceChangesDone;
                defaultEndpoint = (defaultEndpoint + 1) % kEndpoints;
                newDefault = endpointID(defaultEndpoint);
                for (IMMNotificationClient* callback : endpointCallbacks) {
                    callback->AddRef();
                    told.push_back(callback);
                }
            }
        }
        if (!due.empty() || !announcements.empty() || !told.empty()) {
            // The layer's handlers may call back into the model.
            lock.unlock();
            for (const PendingCompletion& completion : due) {
                completion.handler->ActivateCompleted(completion.operation);
                completion.handler->Release();
                completion.operation->Release();
            }
            for (const auto& [notification, pid] : announcements) {
                auto* session = new SessionControl(shared_from_this(), pid);
                notification->OnSessionCreated(session);
                session->Release();
                notification->Release();
            }
            for (IMMNotificationClient* callback : told) {
                for (const ERole role : {eConsole, eMultimedia, eCommunications})
                    callback->OnDefaultDeviceChanged(eRender, role, newDefault.c_str());
                callback->Release();
            }
            lock.lock();
            continue;
        }
        wake.wait_for(lock, std::chrono::milliseconds(2));
    }
    lock.unlock();
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace brevlo::wasapi_model

namespace brevlo::wasapi_model {

ObjectCounts objectCounts() {
    std::lock_guard lock(ledger().mutex);
    ObjectCounts counts;
    counts.created = ledger().created;
    for (const auto& [kind, alive] : ledger().alive) {
        counts.alive += alive;
        counts.aliveKinds += (counts.aliveKinds.empty() ? "" : ", ") + kind + " x" + std::to_string(alive);
    }
    return counts;
}

void reportObjects() {
    const ObjectCounts counts = objectCounts();
    std::fprintf(stderr, "{\"wasapi_model\":\"objects\",\"created\":%ld,\"alive\":%ld,\"alive_kinds\":\"%s\"}\n",
                 counts.created, counts.alive, counts.aliveKinds.c_str());
    std::fflush(stderr);
}

ModelSystem::ModelSystem(Scenario scenario) : state_(std::make_shared<State>(std::move(scenario))) {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ModelSystem::~ModelSystem() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
    // What the layer left with the model: completions never delivered, notifications never
    // unregistered (the latter a fault the tests see through registeredNotifications()).
    for (const State::PendingCompletion& completion : state_->completions) {
        completion.handler->Release();
        completion.operation->Release();
    }
    state_->completions.clear();
    for (const State::Registration& registration : state_->registrations) registration.notification->Release();
    state_->registrations.clear();
    state_->endpointCallbacks.clear();
    for (const auto& [pid, end] : state_->ends) CloseHandle(end);
    state_->ends.clear();
}

HRESULT ModelSystem::activateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid,
                                                 PROPVARIANT* activationParams,
                                                 IActivateAudioInterfaceCompletionHandler* completionHandler,
                                                 IActivateAudioInterfaceAsyncOperation** operation) {
    if (operation == nullptr || completionHandler == nullptr || deviceInterfacePath == nullptr) return E_POINTER;
    *operation = nullptr;
    // The process-loopback client is activated on its virtual device, as an IAudioClient, with
    // the parameters in a blob (AUDIOCLIENT_ACTIVATION_PARAMS; the ApplicationLoopback sample).
    if (std::wcscmp(deviceInterfacePath, windows::VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK) != 0 ||
        riid != __uuidof(IAudioClient) || activationParams == nullptr || activationParams->vt != VT_BLOB ||
        activationParams->blob.cbSize != sizeof(windows::AUDIOCLIENT_ACTIVATION_PARAMS) ||
        activationParams->blob.pBlobData == nullptr)
        return E_INVALIDARG;
    windows::AUDIOCLIENT_ACTIVATION_PARAMS params{};
    std::memcpy(&params, activationParams->blob.pBlobData, sizeof(params));
    if (params.ActivationType != windows::AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK) return E_INVALIDARG;
    const int pid = static_cast<int>(params.ProcessLoopbackParams.TargetProcessId);
    const bool exclude =
        params.ProcessLoopbackParams.ProcessLoopbackMode == windows::PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;
    if (!exclude &&
        params.ProcessLoopbackParams.ProcessLoopbackMode != windows::PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE)
        return E_INVALIDARG;
    // The handler must be agile (IActivateAudioInterfaceCompletionHandler's documentation); the
    // error a handler that is not gets is a guess.
    IAgileObject* agile = nullptr;
    if (FAILED(completionHandler->QueryInterface(__uuidof(IAgileObject), reinterpret_cast<void**>(&agile))))
        return E_INVALIDARG;
    agile->Release();

    std::lock_guard lock(state_->mutex);
    state_->activations.push_back({pid, exclude});
    // The call returns at once, and the outcome arrives through the handler (documented);
    // Wine, which has no process loopback, completes with 0x80070002.
    HRESULT result = S_OK;
    if (state_->scenario.activateFailure) {
        result = *state_->scenario.activateFailure;
    } else if (state_->scenario.build < 19041) {
        // Process loopback does not exist before Windows 10 2004 (documented 20348, reported
        // working on 19041); what older builds answer is a guess.
        result = E_NOTIMPL;
    } else if (!exclude && !state_->existsProcess(pid, state_->secondsAt(nowTicks()))) {
        // A target that does not exist (a guess at the error).
        result = E_INVALIDARG;
    }
    auto* completion = new ActivationOperation();
    if (SUCCEEDED(result)) {
        auto client = std::make_shared<ClientState>();
        client->target = pid;
        client->exclude = exclude;
        state_->clients.push_back(client);
        completion->complete(S_OK, static_cast<IAudioClient*>(new AudioClient(state_, client)));
    } else {
        completion->complete(result, nullptr);
    }
    completionHandler->AddRef();
    completion->AddRef();
    const auto due = nowTicks() + static_cast<std::int64_t>(kActivationSeconds * kTicksPerSecond);
    state_->completions.push_back({due, completionHandler, completion});
    state_->wake.notify_all();
    *operation = completion;
    return S_OK;
}

HRESULT ModelSystem::createDeviceEnumerator(IMMDeviceEnumerator** enumerator) {
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = new DeviceEnumerator(state_);
    return S_OK;
}

std::vector<hw::ProcessInfo> ModelSystem::listProcesses() {
    std::lock_guard lock(state_->mutex);
    std::vector<int> pids;
    for (const ScriptedProcess& process : state_->scenario.processes) pids.push_back(process.pid);
    for (const ParentLink& link : state_->scenario.parents) {
        pids.push_back(link.child);
        pids.push_back(link.parent);
    }
    for (const SessionStart& start : state_->scenario.sessionStarts) pids.push_back(start.pid);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    const double t = state_->secondsAt(nowTicks());
    std::erase_if(pids, [&](int pid) { return state_->ended(pid, t); });
    std::vector<hw::ProcessInfo> table;
    for (const int pid : pids) {
        hw::ProcessInfo info;
        info.pid = pid;
        for (const ParentLink& link : state_->scenario.parents)
            if (link.child == pid) info.parentPID = link.parent;
        info.name = "app" + std::to_string(pid) + ".exe";
        table.push_back(std::move(info));
    }
    return table;
}

HANDLE ModelSystem::openProcessEnd(pid_t pid) {
    std::lock_guard lock(state_->mutex);
    if (!state_->existsProcess(pid, state_->secondsAt(nowTicks()))) {
        // What OpenProcess answers for a PID that names no process.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE& end = state_->ends[pid];
    if (end == nullptr) end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    if (end == nullptr || !DuplicateHandle(GetCurrentProcess(), end, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
        return nullptr;
    return copy;
}

std::string ModelSystem::executablePath(pid_t pid) {
    return "C:\\Program Files\\Model\\app" + std::to_string(pid) + ".exe";
}

std::uint32_t ModelSystem::windowsBuild() {
    std::lock_guard lock(state_->mutex);
    return state_->scenario.build;
}

std::vector<ModelSystem::Activation> ModelSystem::activations() const {
    std::lock_guard lock(state_->mutex);
    return state_->activations;
}

std::vector<ModelSystem::Activation> ModelSystem::liveClients() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Activation> live;
    for (const std::shared_ptr<ClientState>& client : state_->clients)
        if (client->alive) live.push_back({client->target, client->exclude});
    return live;
}

int ModelSystem::registeredNotifications() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->registrations.size() + state_->endpointCallbacks.size());
}

void ModelSystem::invalidateClients() {
    std::lock_guard lock(state_->mutex);
    state_->invalidated = true;
}

std::shared_ptr<ModelSystem> modelFromEnvironment() {
    const char* script = std::getenv("BREVLO_WASAPI_MODEL");
    try {
        return std::make_shared<ModelSystem>(Scenario::parse(script == nullptr ? "" : script));
    } catch (const ScenarioError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        std::fflush(stderr);
        std::exit(2);
    }
}

}  // namespace brevlo::wasapi_model
