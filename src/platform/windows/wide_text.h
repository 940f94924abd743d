// UTF-16 from Windows to the UTF-8 that the log and brevlo-ps write, and back.
#pragma once

#include <string>
#include <string_view>

namespace brevlo::windows {

std::string narrowText(std::wstring_view text);
std::wstring wideText(std::string_view text);

}  // namespace brevlo::windows
