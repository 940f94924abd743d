/*
 * Builds log text for doubles, integer lists and 32-bit values, with std::to_chars choosing the
 * shortest digits for doubles.
 */
#include "utils/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace brevlo {

std::string formatDouble(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Plain decimal where people read it at a glance, exponent form only for the far ends.
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    // The longest texts, such as "-1.2345678901234567e-300", take 24 characters, so to_chars has
    // room and ec goes unread.
    std::array<char, 64> text{};
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value,
                                         plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string out(text.data(), end);
    // Fixed form gives a whole value no point: 5 arrives as "5" and leaves as "5.0".
    if (plain && out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string formatList(std::span<const std::int32_t> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(values[i]);
    }
    out += "]";
    return out;
}

std::string formatHex32(std::uint32_t value) {
    // Ten characters and the terminating null.
    std::array<char, 11> text{};
    std::snprintf(text.data(), text.size(), "0x%08x", value);
    return text.data();
}

}  // namespace brevlo
