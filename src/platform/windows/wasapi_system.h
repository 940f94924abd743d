// What the Windows layer asks of the system, in one replaceable place: the activation of
// process-loopback clients, the device enumerator whose render endpoints hold the audio sessions,
// the process table, the end of a process and the Windows build. realWasapiSystem() calls Windows itself; the tests'
// WASAPI model (tests/support/wasapi_model) answers with fake COM objects instead. Every call may
// come on any of the layer's threads, each in the multithreaded apartment.
#pragma once

#include <windows.h>
// After windows.h.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_processes.h"

namespace brevlo::windows {

class WasapiSystem {
public:
    virtual ~WasapiSystem() = default;

    // ActivateAudioInterfaceAsync (mmdeviceapi.h).
    virtual HRESULT activateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid, PROPVARIANT* activationParams,
                                                IActivateAudioInterfaceCompletionHandler* completionHandler,
                                                IActivateAudioInterfaceAsyncOperation** operation) = 0;
    // CoCreateInstance(MMDeviceEnumerator).
    virtual HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) = 0;
    // Every process's PID, parent and executable name (no path: describeProcess adds it).
    virtual std::vector<hw::ProcessInfo> listProcesses() = 0;
    // The executable's full path, or empty when the process cannot be opened.
    virtual std::string executablePath(pid_t pid) = 0;
    // A handle that is signalled once `pid` has ended, for the caller to wait on and close; null
    // with the last error set when the process cannot be opened: ERROR_INVALID_PARAMETER when no
    // such process exists (any more).
    virtual HANDLE openProcessEnd(pid_t pid) = 0;
    // The build number of the running Windows, as the kernel reports it (not the version that an
    // application's manifest makes GetVersionEx admit to).
    virtual std::uint32_t windowsBuild() = 0;
};

std::shared_ptr<WasapiSystem> realWasapiSystem();

}  // namespace brevlo::windows
