// Stand-in for the Core Audio HAL API used by Brevlo's macOS layer (type-checking only).
#pragma once

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// These four are plain aliases of UInt32, so the compiler accepts one in place of another, and
// swapped arguments or fields go unnoticed.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

// Selector, scope and element together name one property of an object. The functions below take it
// by pointer, and the object is passed separately.
typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

enum : AudioObjectID { kAudioObjectUnknown = 0, kAudioObjectSystemObject = 1 };

// The codes are multi-character constants. The compilers for this platform pack the four
// characters into 32 bits with the first one highest, so 'stop' is 0x73746F70. With ASCII
// characters the top bit stays clear and the value is positive in a signed OSStatus.
enum : OSStatus {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 'stop',
    kAudioHardwareUnspecifiedError = 'what',
    kAudioHardwareBadObjectError = '!obj',
    kAudioHardwareBadDeviceError = '!dev',
    kAudioHardwareIllegalOperationError = 'nope',
    kAudioDevicePermissionsError = '!hog',
    kAudioHardwareUnknownPropertyError = 'who?'
};

enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeGlobal = 'glob',
    kAudioObjectPropertyScopeInput = 'inpt',
    kAudioObjectPropertyScopeOutput = 'outp'
};
enum : AudioObjectPropertyElement { kAudioObjectPropertyElementMain = 0 };

enum : AudioObjectPropertySelector {
    kAudioHardwarePropertyServiceRestarted = 'srst',
    // The process ID goes in as the qualifier and the object ID comes back as the data. A process
    // unknown to Core Audio gives kAudioObjectUnknown, not an error.
    kAudioHardwarePropertyTranslatePIDToProcessObject = 'id2p',
    kAudioHardwarePropertyTapList = 'tps#',
    kAudioDevicePropertyDeviceIsAlive = 'livn',
    kAudioDevicePropertyNominalSampleRate = 'nsrt',
    kAudioHardwarePropertyDefaultOutputDevice = 'dOut',
    kAudioDevicePropertyStreams = 'stm#',
    // Has the same code as kAudioDevicePropertyStreamFormat in the deprecated header, so the
    // object asked, stream or device, decides which property is meant.
    kAudioStreamPropertyVirtualFormat = 'sfmt',
    kAudioAggregateDevicePropertyTapList = 'tap#',
    kAudioTapPropertyUID = 'tuid',
    kAudioTapPropertyDescription = 'tdsc',
    kAudioTapPropertyFormat = 'tfmt',
    kAudioHardwarePropertyProcessObjectList = 'prs#',
    kAudioProcessPropertyPID = 'ppid',
    kAudioProcessPropertyBundleID = 'pbid',
    kAudioProcessPropertyDevices = 'pdv#',
    kAudioProcessPropertyIsRunningOutput = 'piro'
};

// The keys are C string literals. A CFDictionary needs them as CFString, for example through
// CFSTR.
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
// The text of the key is still "master" although the macro says Main.
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
// Equal to the aggregate's own UID key. The two do not clash because this one belongs in the
// dictionaries inside the subdevice list.
#define kAudioSubDeviceUIDKey "uid"

// Gives a size in bytes, so for a property that is an array the number of elements is this size
// divided by the size of one element.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
// ioDataSize works both ways: the caller sets it to the size of outData, and on return it holds
// the number of bytes written.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);

typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses, void* inClientData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
// Address, function and client data must match those given when the listener was added, as
// together they identify it.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);

// On success the caller has to destroy the new device with AudioHardwareDestroyAggregateDevice.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

// Called on a real-time thread, so it must not block, and the buffers may be used only until it
// returns.
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;

// The ID received here is what start, stop and destroy take. The usual order is create, start,
// stop, destroy.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

#ifdef __cplusplus
}
#endif

// The real header ends by including the deprecated declarations too.
#include <CoreAudio/AudioHardwareDeprecated.h>
