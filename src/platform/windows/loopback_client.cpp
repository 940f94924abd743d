#include "platform/windows/loopback_client.h"

#include <objidl.h>

#include <cstdio>
#include <string>

#include "log/brevlo_logger.h"
#include "platform/windows/agile_callback.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/process_loopback_params.h"

namespace brevlo::windows {

namespace {

// The activation's completion comes on a thread of the system's choosing; the handler must be
// agile (IAgileObject), or the activation fails (Microsoft's documentation:
// IActivateAudioInterfaceCompletionHandler, ActivateAudioInterfaceAsync). It only wakes the
// thread that waits for it.
class ActivationHandler final : public AgileCallback<IActivateAudioInterfaceCompletionHandler> {
public:
    ActivationHandler() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~ActivationHandler() {
        if (done_ != nullptr) CloseHandle(done_);
    }
    ActivationHandler(const ActivationHandler&) = delete;
    ActivationHandler& operator=(const ActivationHandler&) = delete;

    HANDLE done() const { return done_; }

    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
        SetEvent(done_);
        return S_OK;
    }

private:
    HANDLE done_;
};

HRESULT activate(WasapiSystem& system, DWORD pid, bool exclude, ComPtr<IAudioClient>* client) {
    AUDIOCLIENT_ACTIVATION_PARAMS params{};
    params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params.ProcessLoopbackParams.TargetProcessId = pid;
    params.ProcessLoopbackParams.ProcessLoopbackMode =
        exclude ? PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE : PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
    // The parameters travel as a blob (the ApplicationLoopback sample, and the documentation of
    // AUDIOCLIENT_ACTIVATION_PARAMS).
    PROPVARIANT variant{};
    variant.vt = VT_BLOB;
    variant.blob.cbSize = sizeof(params);
    variant.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

    ComPtr<ActivationHandler> handler = ComPtr<ActivationHandler>::adopt(new ActivationHandler());
    if (handler->done() == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
    HRESULT result = system.activateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient),
                                                        &variant, handler.get(), operation.put());
    if (FAILED(result)) return result;
    if (WaitForSingleObject(handler->done(), LoopbackClient::kActivationTimeoutMs) != WAIT_OBJECT_0)
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    HRESULT activated = E_FAIL;
    ComPtr<IUnknown> unknown;
    result = operation->GetActivateResult(&activated, unknown.put());
    if (FAILED(result)) return result;
    if (FAILED(activated)) return activated;
    if (!unknown) return E_NOINTERFACE;
    return unknown.as(client);
}

}  // namespace

HRESULT LoopbackClient::open(WasapiSystem& system, DWORD pid, bool exclude, const WAVEFORMATEX& format,
                             std::unique_ptr<LoopbackClient>* client) {
    std::unique_ptr<LoopbackClient> opened(new LoopbackClient(pid, exclude));
    const auto failed = [&](const char* step, HRESULT result) {
        log()->error("Failed to open a process-loopback client", LogContext{{"step", step},
                                                                            {"hresult", hresultText(result)},
                                                                            {"pid", std::to_string(pid)},
                                                                            {"mode", exclude ? "exclude" : "include"}});
        return result;
    };
    if (HRESULT result = activate(system, pid, exclude, &opened->audioClient_); FAILED(result))
        return failed("ActivateAudioInterfaceAsync", result);

    // This client has no mix format to ask for (GetMixFormat answers E_NOTIMPL): it takes the
    // format it is given. Whether it converts on its own or needs AUTOCONVERTPCM, sources
    // disagree (GStreamer's wasapi2 passes it, NAudio calls it unsupported), so the flag is
    // added only when the format is refused without it.
    const DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    HRESULT result =
        opened->audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &format, nullptr);
    if (result == AUDCLNT_E_UNSUPPORTED_FORMAT) {
        log()->debug("Process-loopback client refused the format; asking it to convert",
                     LogContext{{"pid", std::to_string(pid)}});
        result = opened->audioClient_->Initialize(
            AUDCLNT_SHAREMODE_SHARED,
            flags | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, kBufferDuration, 0,
            &format, nullptr);
    }
    if (FAILED(result)) return failed("IAudioClient::Initialize", result);

    opened->event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (opened->event_ == nullptr) return failed("CreateEvent", HRESULT_FROM_WIN32(GetLastError()));
    if (result = opened->audioClient_->SetEventHandle(opened->event_); FAILED(result))
        return failed("IAudioClient::SetEventHandle", result);
    if (result = opened->audioClient_->GetService(__uuidof(IAudioCaptureClient), opened->captureClient_.putVoid());
        FAILED(result))
        return failed("IAudioClient::GetService(IAudioCaptureClient)", result);
    *client = std::move(opened);
    return S_OK;
}

LoopbackClient::~LoopbackClient() {
    if (started_) stop();
    captureClient_.reset();
    audioClient_.reset();
    if (event_ != nullptr) CloseHandle(event_);
    if (end_ != nullptr) CloseHandle(end_);
}

HRESULT LoopbackClient::start() {
    const HRESULT result = audioClient_->Start();
    if (SUCCEEDED(result)) started_ = true;
    return result;
}

HRESULT LoopbackClient::stop() {
    started_ = false;
    return audioClient_->Stop();
}

HRESULT LoopbackClient::readPackets(WallClockMix& mix, std::uint32_t source, std::int64_t nowTicks,
                                    CaptureCounters& counters) noexcept {
    for (;;) {
        UINT32 waiting = 0;
        HRESULT result = captureClient_->GetNextPacketSize(&waiting);
        if (FAILED(result)) return result;
        if (waiting == 0) return S_OK;
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 devicePosition = 0;
        UINT64 qpcPosition = 0;
        result = captureClient_->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition);
        if (FAILED(result)) return result;
        if (result == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
        counters.packets.fetch_add(1, std::memory_order_relaxed);
        // A discontinuity only says that frames went missing before this packet; its position
        // still says where it lies, so the time line puts it there and leaves zeros before it.
        if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0)
            counters.discontinuities.fetch_add(1, std::memory_order_relaxed);
        // A silent packet's data is to be read as zeros, whatever it holds (_AUDCLNT_BUFFERFLAGS).
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        if (silent) counters.silentPackets.fetch_add(1, std::memory_order_relaxed);
        // Whether this client's QPC positions are always valid is unmeasured; one that is marked
        // invalid, or lies nowhere near now, continues the client instead.
        const std::int64_t position =
            (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0
                ? WallClockMix::kNoPosition
                : WallClockMix::plausiblePosition(static_cast<std::int64_t>(qpcPosition), nowTicks);
        if (position == WallClockMix::kNoPosition) counters.positionsIgnored.fetch_add(1, std::memory_order_relaxed);
        const WallClockMix::Placed placed =
            mix.addPacket(source, silent ? nullptr : reinterpret_cast<const float*>(data), frames, position);
        if (placed.late > 0)
            counters.lateFrames.fetch_add(static_cast<std::uint64_t>(placed.late), std::memory_order_relaxed);
        if (placed.early > 0)
            counters.earlyFrames.fetch_add(static_cast<std::uint64_t>(placed.early), std::memory_order_relaxed);
        result = captureClient_->ReleaseBuffer(frames);
        if (FAILED(result)) return result;
    }
}

}  // namespace brevlo::windows
