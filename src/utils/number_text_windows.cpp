// Windows' C runtime has no strtod_l that reads C99's forms: std::from_chars, which no locale
// touches, reads the same texts once strtod's two extras are taken off by hand (a leading plus
// sign, the 0x of a hexadecimal number), and a value out of range becomes what strtod makes of it.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "utils/number_text.h"

namespace brevlo {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a number that from_chars found out of range lies above 1 (it overflowed to infinity)
// rather than below (it underflowed to zero): the place of its first nonzero digit and its
// exponent tell, since no value near 1 is ever out of range.
bool overflows(std::string_view number, bool hex) {
    const std::size_t mark = number.find_first_of(hex ? "pP" : "eE");
    const std::string_view mantissa = number.substr(0, mark);
    long long exponent = 0;
    if (mark != std::string_view::npos) {
        std::string_view digits = number.substr(mark + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;
    const long long digitsBefore =
        first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
    return digitsBefore * (hex ? 4 : 1) + exponent > 0;
}

}  // namespace

std::optional<double> parseDouble(const std::string& text) {
    std::string_view rest(text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
    if (hex) {
        rest.remove_prefix(2);
        // strtod would read only the "0" of "0x" followed by anything but a hexadecimal number.
        if (rest.empty() || !(isHexDigit(rest.front()) || rest.front() == '.')) return std::nullopt;
    }
    // from_chars takes a minus sign of its own, which strtod would not take after ours.
    if (rest.empty() || rest.front() == '-' || rest.front() == '+') return std::nullopt;
    double value = 0;
    const char* end = rest.data() + rest.size();
    const auto [stop, error] =
        std::from_chars(rest.data(), end, value, hex ? std::chars_format::hex : std::chars_format::general);
    if (stop != end) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        value = overflows(rest, hex) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace brevlo
