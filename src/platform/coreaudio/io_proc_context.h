// What the Core Audio layer keeps for each IO proc it creates, and the registry that holds them.
#pragma once

#include "platform/audio_hardware.h"
#include "platform/coreaudio/io_buffer_list_bridge.h"
#include "platform/io_proc_registry.h"

namespace brevlo::coreaudio {

// What the platform's IO proc trampoline gets as its client data: the core's proc and client
// data, and the bridge that rebuilds each buffer list in the core's shape. Made and destroyed on
// the main thread; deliver() runs on the device's IO thread.
struct IOProcContext {
    IOProcContext(hw::AudioDeviceIOProc coreProc, void* coreClientData) : proc(coreProc), clientData(coreClientData) {}

    template <typename PlatformList>
    hw::OSStatus deliver(hw::AudioObjectID device, const PlatformList* input) noexcept {
        return proc(device, &bridge.convert(input), clientData);
    }

    hw::AudioDeviceIOProc proc;
    void* clientData;
    // Core Audio's AudioDeviceIOProcID (a function pointer) once created; main thread.
    using PlatformProcID = void (*)();
    PlatformProcID platformProcID = nullptr;
    IOBufferListBridge bridge;  // IO thread
};

// The contexts of the live IO procs, looked up by the handle the core holds. Main thread only.
using IOProcRegistry = hw::IOProcRegistry<IOProcContext>;

}  // namespace brevlo::coreaudio
