// The setters of a CATapDescription, in C types only: the Objective-C++ file that owns the real
// object includes nothing from the C++ library, which keeps it checkable against a bare SDK.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace brevlo::coreaudio {

// Receives the fields of one tap description as the tap manager set them; process_tap.mm's sink
// writes them into a CATapDescription, the tests' sink records them. Used for the length of one
// tap creation, on the main thread.
class TapDescriptionSink {
public:
    virtual void setName(const char* utf8) = 0;
    virtual void setProcesses(const uint32_t* processObjects, size_t count) = 0;
    virtual void setPrivate(bool isPrivate) = 0;
    virtual void setMuteBehavior(int64_t behavior) = 0;
    virtual void setMixdown(bool isMixdown) = 0;
    virtual void setMono(bool isMono) = 0;
    virtual void setExclusive(bool isExclusive) = 0;
    virtual void setDeviceUID(const char* utf8OrNull) = 0;
    virtual void setStream(const int64_t* streamOrNull) = 0;

protected:
    ~TapDescriptionSink() = default;
};

}  // namespace brevlo::coreaudio
