// The IO procs of a platform layer and the handles the core knows them by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/audio_hardware.h"

namespace brevlo::hw {

// The IO procs a platform layer has created, each kept as the layer's own Record. The core holds
// them by AudioDeviceIOProcID: the address of the record, unique while the record lives and
// meaningless to anyone but the layer that gave it out. Main thread only; the records themselves
// may be read on IO threads while they live.
template <typename Record>
class IOProcRegistry {
public:
    template <typename... Args>
    Record& add(Args&&... args) {
        records_.push_back(std::make_unique<Record>(std::forward<Args>(args)...));
        return *records_.back();
    }

    static AudioDeviceIOProcID handleOf(Record& record) { return reinterpret_cast<AudioDeviceIOProcID>(&record); }

    // Null for a handle this registry never gave out or has already let go.
    Record* find(AudioDeviceIOProcID handle) const {
        const auto it = std::find_if(records_.begin(), records_.end(),
                                     [&](const auto& record) { return handleOf(*record) == handle; });
        return it == records_.end() ? nullptr : it->get();
    }

    // The platform will not call the record again: it is freed.
    void remove(Record& record) { take(record).reset(); }

    // The platform may still call the record (its IO proc could not be destroyed): it leaves the
    // registry but stays alive for the rest of the process, so that a late callback reads valid
    // memory instead of freed memory. The record is detached first: a late callback must not
    // reach the client data either, which its owner frees once this returns.
    void abandon(Record& record) {
        record.detach();
        // Never destroyed, so abandoned records outlive every static destructor too.
        static auto* abandoned = new std::vector<std::unique_ptr<Record>>();
        if (auto owned = take(record)) abandoned->push_back(std::move(owned));
    }

    std::size_t size() const { return records_.size(); }

private:
    std::unique_ptr<Record> take(Record& record) {
        const auto it = std::find_if(records_.begin(), records_.end(),
                                     [&](const auto& owned) { return owned.get() == &record; });
        if (it == records_.end()) return nullptr;
        auto owned = std::move(*it);
        records_.erase(it);
        return owned;
    }

    std::vector<std::unique_ptr<Record>> records_;
};

}  // namespace brevlo::hw
