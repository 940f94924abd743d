// Counts every operator new on the thread that calls a layer's IO proc, from the proc's first
// call on: the proof that a platform layer's audio thread allocates nothing once it delivers.
// io_thread_allocations.cpp replaces the global allocation functions, so it goes into a test
// program of its own (add it to the program's sources; no library carries it).
#pragma once

#include <atomic>

#include "platform/audio_hardware.h"

namespace brevlo::test {

// What the watch has seen since the program started.
long ioThreadAllocations();
long ioThreadCycles();
// Ends the count (before the test's own teardown allocates on other threads; the IO thread may
// still run).
void stopWatchingIOThread();
// Called inside each watched IO call, before the layer's proc, with the call's device: for a test
// that looks at the layer from its audio thread. Set before the first cycle.
void setIOCycleObserver(void (*observer)(hw::AudioObjectID device));

// The proc that stands between a layer and the recorder's IO proc.
hw::OSStatus watchingIOProc(hw::AudioObjectID device, const hw::AudioBufferList* input, const hw::AudioTimeStamp* time,
                            void* data) noexcept;
void setWatchedIOProc(hw::AudioDeviceIOProc proc);

// A layer whose IO procs are watched: the recorder's calls, with its IO proc wrapped.
template <class Hardware>
class IOThreadWatch : public Hardware {
public:
    using Hardware::Hardware;
    hw::OSStatus deviceCreateIOProcID(hw::AudioObjectID device, hw::AudioDeviceIOProc proc, void* clientData,
                                      hw::AudioDeviceIOProcID* outProcID) override {
        setWatchedIOProc(proc);
        return Hardware::deviceCreateIOProcID(device, watchingIOProc, clientData, outProcID);
    }
};

}  // namespace brevlo::test
