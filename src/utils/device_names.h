// The names Brevlo gives the objects it creates on a platform. One source, because a platform
// recognises another run's leftovers by them: renaming the device here renames it everywhere.
#pragma once

#include <string_view>

namespace brevlo {

inline constexpr std::string_view kTapName = "brevlo-tap";
inline constexpr std::string_view kAggregateDeviceName = "brevlo-aggregate-device";

}  // namespace brevlo
