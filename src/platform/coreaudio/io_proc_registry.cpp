#include "platform/coreaudio/io_proc_registry.h"

#include <algorithm>
#include <utility>

namespace brevlo::coreaudio {

namespace {

// Never destroyed, so abandoned contexts outlive every static destructor too.
std::vector<std::unique_ptr<IOProcContext>>& abandonedContexts() {
    static auto* contexts = new std::vector<std::unique_ptr<IOProcContext>>();
    return *contexts;
}

}  // namespace

IOProcContext& IOProcRegistry::add(hw::AudioDeviceIOProc proc, void* clientData) {
    contexts_.push_back(std::make_unique<IOProcContext>(proc, clientData));
    return *contexts_.back();
}

hw::AudioDeviceIOProcID IOProcRegistry::handleOf(IOProcContext& context) {
    return reinterpret_cast<hw::AudioDeviceIOProcID>(&context);
}

IOProcContext* IOProcRegistry::find(hw::AudioDeviceIOProcID handle) const {
    const auto it = std::find_if(contexts_.begin(), contexts_.end(),
                                 [&](const auto& context) { return handleOf(*context) == handle; });
    return it == contexts_.end() ? nullptr : it->get();
}

void IOProcRegistry::remove(IOProcContext& context) { take(context).reset(); }

void IOProcRegistry::abandon(IOProcContext& context) {
    if (auto owned = take(context)) abandonedContexts().push_back(std::move(owned));
}

std::unique_ptr<IOProcContext> IOProcRegistry::take(IOProcContext& context) {
    const auto it =
        std::find_if(contexts_.begin(), contexts_.end(), [&](const auto& owned) { return owned.get() == &context; });
    if (it == contexts_.end()) return nullptr;
    auto owned = std::move(*it);
    contexts_.erase(it);
    return owned;
}

}  // namespace brevlo::coreaudio
