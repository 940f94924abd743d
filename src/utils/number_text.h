// Number-to-text forms shared by every log context, so that a value reads the same wherever it
// is logged. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brevlo {

// Shortest decimal text that reads back as the same double: plain, with ".0" on whole values,
// for magnitudes from 1e-4 up to below 1e16 and for zero ("100000.0", "0.2", "0.0001"), exponent
// form beyond ("1e+16", "1e-05"); "nan", "inf", "-inf".
std::string formatDouble(double value);

// "[1234, 5678]", "[]" when empty.
std::string formatList(std::span<const std::int32_t> values);

// "0x%08x".
std::string formatHex32(std::uint32_t value);

inline const char* formatBool(bool value) { return value ? "true" : "false"; }

}  // namespace brevlo
