#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cstdlib>

#include "utils/number_text.h"

namespace brevlo {

namespace {

// strtod reads numbers by the process's locale; a command line must not change meaning with it.
locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::optional<double> parseDouble(const std::string& text) {
    char* end = nullptr;
    const double value = ::strtod_l(text.c_str(), &end, cLocale());
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

}  // namespace brevlo
