// Stand-in for the process-tap functions (type-checking only). As in the SDK they exist only for
// Objective-C, and only from macOS 14.2 on.
#pragma once

#include <CoreAudio/AudioHardware.h>

#ifdef __OBJC__

@class CATapDescription;

#ifdef __cplusplus
extern "C" {
#endif

OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID)
    __attribute__((availability(macos, introduced = 14.2)));
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) __attribute__((availability(macos, introduced = 14.2)));

#ifdef __cplusplus
}
#endif

#endif
