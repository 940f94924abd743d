// What audioclientactivationparams.h declares and mingw-w64 lacks: the activation parameters that
// ask ActivateAudioInterfaceAsync for a process-loopback client. Written from Microsoft's pages
// of the same names: AUDIOCLIENT_ACTIVATION_PARAMS, AUDIOCLIENT_ACTIVATION_TYPE,
// AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS and PROCESS_LOOPBACK_MODE (learn.microsoft.com,
// windows/win32/api/audioclientactivationparams/), and VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK from
// the ApplicationLoopback sample's use of it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace brevlo::windows {

enum AUDIOCLIENT_ACTIVATION_TYPE : std::int32_t {
    AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
    AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
};

enum PROCESS_LOOPBACK_MODE : std::int32_t {
    PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
    PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
};

struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
    DWORD TargetProcessId;
    PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
};

struct AUDIOCLIENT_ACTIVATION_PARAMS {
    AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
    union {
        AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
    };
};
static_assert(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) == 12, "the layout the activation reads");

// The virtual device that ActivateAudioInterfaceAsync activates a process-loopback client on.
inline constexpr const wchar_t* VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK = L"VAD\\Process_Loopback";

}  // namespace brevlo::windows
