// The size of a memory page, from the system (page_size_posix.cpp, page_size_windows.cpp).
#pragma once

#include <cstddef>

namespace brevlo {

// Any thread; asks the system on every call.
std::size_t systemPageSize() noexcept;

}  // namespace brevlo
