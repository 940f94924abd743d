#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/coreaudio/io_buffer_list_bridge.h"

namespace brevlo::coreaudio {

// What the platform's IO proc trampoline gets as its client data: the core's proc and client
// data, and the bridge that rebuilds each buffer list in the core's shape.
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
class IOProcRegistry {
public:
    IOProcContext& add(hw::AudioDeviceIOProc proc, void* clientData);
    static hw::AudioDeviceIOProcID handleOf(IOProcContext& context);
    // Null for a handle this registry never gave out or has already let go.
    IOProcContext* find(hw::AudioDeviceIOProcID handle) const;
    // The platform will not call the context again: it is freed.
    void remove(IOProcContext& context);
    // The platform may still call the context (its IO proc could not be destroyed): it leaves
    // the registry but stays alive for the rest of the process, so a late callback reads valid
    // memory instead of freed memory.
    void abandon(IOProcContext& context);
    std::size_t size() const { return contexts_.size(); }

private:
    std::unique_ptr<IOProcContext> take(IOProcContext& context);

    std::vector<std::unique_ptr<IOProcContext>> contexts_;
};

}  // namespace brevlo::coreaudio
