/*
 * Reads the page size through sysconf, whose -1 on failure becomes 4096.
 */
#include <unistd.h>

#include "utils/page_size.h"

namespace brevlo {

std::size_t systemPageSize() noexcept {
    const long bytes = ::sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : std::size_t{4096};
}

}  // namespace brevlo
