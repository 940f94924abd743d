// Makes a fresh allocation resident before a real-time thread uses it: the first write to a page
// costs a page fault (the kernel zero-fills it), which must not happen on the audio thread.
#pragma once

#include <cstddef>

#include "utils/page_size.h"

namespace brevlo {

// Writes one zero byte into every page of [data, data + size). Volatile, so that the compiler
// cannot drop the stores or turn the allocation into one of untouched, zero-mapped pages.
inline void prefault(void* data, std::size_t size) noexcept {
    if (size == 0) return;
    static const std::size_t page = systemPageSize();
    volatile auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t offset = 0; offset < size; offset += page) bytes[offset] = 0;
    bytes[size - 1] = 0;
}

}  // namespace brevlo
