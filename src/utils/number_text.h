// Number-to-text forms shared by every log context, so that a value reads the same wherever it
// is logged, and the one text-to-number form of the command line. Neither depends on the
// process's locale. Any thread.
#pragma once

#include <cstdint>
#include <optional>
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

// The whole of `text` as strtod reads it in the C locale (decimal and hexadecimal forms, "inf",
// "infinity" and "nan" in any case, out-of-range values as infinity or zero), or nothing when
// any of it is left over. strtod's skipping of leading white space is the caller's to refuse.
// One file per system: number_text_posix.cpp, number_text_windows.cpp.
std::optional<double> parseDouble(const std::string& text);

inline const char* formatBool(bool value) { return value ? "true" : "false"; }

}  // namespace brevlo
