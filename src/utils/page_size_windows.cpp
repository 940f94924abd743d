/*
 * Takes the page size from GetSystemInfo's dwPageSize, with 4096 in place of a zero.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "utils/page_size.h"

namespace brevlo {

std::size_t systemPageSize() noexcept {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwPageSize > 0 ? std::size_t{info.dwPageSize} : std::size_t{4096};
}

}  // namespace brevlo
