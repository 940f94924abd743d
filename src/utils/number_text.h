// Number-to-text forms shared by every log context, so that a value reads the same wherever it
// is logged.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brevlo {

// Shortest decimal text that reads back as the same double, with ".0" on whole values
// ("16000.0", "0.2", "1e+300" stays as is) and "nan", "inf", "-inf".
std::string formatDouble(double value);

// "[1234, 5678]", "[]" when empty.
std::string formatList(std::span<const std::int32_t> values);

// "0x%08x".
std::string formatHex32(std::uint32_t value);

inline const char* formatBool(bool value) { return value ? "true" : "false"; }

}  // namespace brevlo
