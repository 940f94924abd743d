#pragma once

#include <string_view>

namespace brevlo {

// Hands every byte to the descriptor, continuing short and interrupted writes; gives up silently
// on any other failure (there is nowhere left to report a failed write to standard error).
void writeAll(int fd, std::string_view bytes) noexcept;

}  // namespace brevlo
