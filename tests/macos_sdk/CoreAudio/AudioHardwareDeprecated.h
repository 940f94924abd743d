// Stand-in for the deprecated HAL declarations used by Brevlo's macOS layer (type-checking only).
// AudioHardware.h includes it, as the real one does.
#pragma once

#include <CoreAudio/AudioHardware.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : AudioObjectPropertySelector {
    kAudioHardwarePropertyRunLoop = 'rnlp',
    // Deprecated at the device level; the stream's kAudioStreamPropertyVirtualFormat replaces it.
    kAudioDevicePropertyStreamFormat = 'sfmt'
};

#ifdef __cplusplus
}
#endif
