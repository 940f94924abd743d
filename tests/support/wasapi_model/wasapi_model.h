// A behavioural model of the WASAPI that the Windows layer uses, answering the layer's seam
// (WasapiSystem) with fake COM objects: the process-loopback activation and its asynchronous
// completion, IAudioClient and IAudioCaptureClient, the device enumerator with two render
// endpoints, their session managers, session enumerators and session controls, and the session
// notifications. It plays the processes of a Scenario (scenario.h) into every started client in
// real time: a packet per 10 ms engine period, stamped with the performance counter's time of its
// first frame, and the tone of each process the client's target tree (or all but it) holds at
// that time. Every fake object counts itself in a process-wide ledger, so that a run can prove it
// released every one.
//
// Which behaviours rest on a source and which are guesses is written beside each; the sources
// are Microsoft's documentation of each interface, the ApplicationLoopback sample, and the
// reports of others who use process loopback (Chromium, GStreamer's wasapi2, NAudio, OBS's
// win-capture-audio). Threads: the layer's calls on any of its threads; one model thread
// completes activations, produces packets and announces new sessions, calling into the layer
// with no lock of the model held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/windows/wasapi_system.h"
#include "support/wasapi_model/scenario.h"

namespace brevlo::wasapi_model {

// The model's COM objects made so far and alive now, in this process, with the kinds of the
// living ones ("IAudioClient x2").
struct ObjectCounts {
    long created = 0;
    long alive = 0;
    std::string aliveKinds;
};
ObjectCounts objectCounts();

class ModelSystem final : public windows::WasapiSystem {
public:
    explicit ModelSystem(Scenario scenario);
    // Stops the model thread and gives back the layer's objects that it still holds (a
    // notification never unregistered is counted in layerReferencesLeft first).
    ~ModelSystem() override;

    ModelSystem(const ModelSystem&) = delete;
    ModelSystem& operator=(const ModelSystem&) = delete;

    HRESULT activateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid, PROPVARIANT* activationParams,
                                        IActivateAudioInterfaceCompletionHandler* completionHandler,
                                        IActivateAudioInterfaceAsyncOperation** operation) override;
    HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) override;
    std::vector<hw::ProcessInfo> listProcesses() override;
    HANDLE openProcessEnd(pid_t pid) override;
    std::string executablePath(pid_t pid) override;
    std::uint32_t windowsBuild() override;

    // What the layer asked for, for tests: every activation's target and mode, in order.
    struct Activation {
        int pid = 0;
        bool exclude = false;
    };
    std::vector<Activation> activations() const;
    // The clients whose IAudioClient the layer still holds, in the order they were activated.
    std::vector<Activation> liveClients() const;
    // Session and endpoint notifications the layer registered and has not unregistered.
    int registeredNotifications() const;
    // From now on every capture client answers AUDCLNT_E_DEVICE_INVALIDATED, as one whose
    // endpoint went away does (IAudioCaptureClient's documented errors; whether a process-loopback
    // client ever does is unknown). Not a script key: for the tests of a lost device.
    void invalidateClients();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The model of BREVLO_WASAPI_MODEL. A script it cannot read is written to standard error and
// ends the process with status 2.
std::shared_ptr<ModelSystem> modelFromEnvironment();

// Writes the ledger as one JSON line on standard error, {"wasapi_model":"objects","created":N,
// "alive":N,"alive_kinds":"..."}: what brevlo-wasapi-model says as it ends.
void reportObjects();

}  // namespace brevlo::wasapi_model
