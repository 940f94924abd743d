// Ownership of Core Foundation objects that this layer creates or is handed with a +1 count.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <type_traits>

namespace brevlo::coreaudio {

// The deleter of CFRef: releases the one reference the owner holds. Any thread.
struct CFReleaser {
    void operator()(CFTypeRef object) const noexcept {
        if (object != nullptr) CFRelease(object);
    }
};

template <typename Ref>
using CFRef = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

}  // namespace brevlo::coreaudio
