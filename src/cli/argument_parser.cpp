/*
 * Turns command-line arguments into option values held as text, and converts them to numbers only
 * when a typed getter asks. Options have to be declared before parsing, because each option
 * argument is looked up in the table those declarations fill. Values are stored under the long
 * name whichever spelling was used, so the getters need only that name. Problems and requests for
 * help leave as thrown ArgumentParserError values, and the help text is built from the same table.
 */
#include "cli/argument_parser.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "utils/number_text.h"

namespace brevlo {

namespace {

// substr clamps its count, so a text shorter than the prefix compares unequal instead of throwing;
// an empty argument does not begin with "-".
bool beginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

}  // namespace

std::string ArgumentParserError::description() const {
    switch (case_) {
        case Case::unknownOption: return "Unknown option: " + subject_;
        case Case::missingValue: return "Missing value for option: " + subject_;
        case Case::invalidValue: return "Invalid value '" + value_ + "' for option: " + subject_;
        case Case::validationFailed: return subject_;
        case Case::helpRequested: return "";
    }
    // Each enumerator returns above; this covers a value outside the enumeration, since running
    // off the end would be undefined behaviour.
    return "";
}

SimpleArgumentParser::SimpleArgumentParser(std::string programName, std::string abstract, std::string discussion)
    : programName_(std::move(programName)), abstract_(std::move(abstract)), discussion_(std::move(discussion)) {}

void SimpleArgumentParser::addOption(std::string name, std::optional<std::string> shortName, std::string help,
                                     std::optional<std::string> defaultValue) {
    // The two booleans are isFlag and isArray by position; swapping those fields in ArgumentConfig
    // would still compile and change the meaning here.
    configs_.push_back({std::move(name), std::move(shortName), std::move(help), false, false, std::move(defaultValue)});
}

void SimpleArgumentParser::addArrayOption(std::string name, std::optional<std::string> shortName, std::string help) {
    configs_.push_back({std::move(name), std::move(shortName), std::move(help), false, true, std::nullopt});
}

void SimpleArgumentParser::addFlag(std::string name, std::optional<std::string> shortName, std::string help) {
    configs_.push_back({std::move(name), std::move(shortName), std::move(help), true, false, std::nullopt});
}

// The bare name is compared with both spellings, so the number of dashes does not matter, and the
// first declared match wins. The pointer refers into configs_ and may dangle once another option
// is added.
const ArgumentConfig* SimpleArgumentParser::findConfig(const std::string& optionName) const {
    for (const auto& config : configs_) {
        if (config.name == optionName || (config.shortName && *config.shortName == optionName)) return &config;
    }
    return nullptr;
}

// At the top of each round, i stands on an argument that begins with a dash. With {"--rate",
// "48000", "-v"}, where rate takes one value and v is a flag, the first round stores "48000" and
// moves i to 2; the second stores the flag, finds next at 3 and ends.
void SimpleArgumentParser::parse(const std::vector<std::string>& arguments) {
    const std::size_t count = arguments.size();
    std::size_t i = 0;
    if (count > 0) {
        if (isHelp(arguments[0])) throw ArgumentParserError::helpRequested();
        if (!beginsWith(arguments[0], "-")) throw ArgumentParserError::unknownOption(arguments[0]);
        for (;;) {
            const std::string& argument = arguments[i];
            const std::string optionName = argument.substr(beginsWith(argument, "--") ? 2 : 1);
            const ArgumentConfig* config = findConfig(optionName);
            if (config == nullptr) throw ArgumentParserError::unknownOption(argument);

            std::size_t next = i + 1;
            if (config->isFlag) {
                // Assignment replaces, here and for the other kinds, so the last occurrence of a
                // repeated option wins and lists do not accumulate.
                parsedValues_[config->name] = {"true"};
            } else {
                if (next >= count) throw ArgumentParserError::missingValue(argument);
                if (config->isArray) {
                    // A list needs at least one value and ends at the first argument with a
                    // leading dash, so it cannot hold a negative number.
                    if (beginsWith(arguments[next], "-")) throw ArgumentParserError::missingValue(argument);
                    std::vector<std::string> values;
                    while (next < count && !beginsWith(arguments[next], "-")) values.push_back(arguments[next++]);
                    parsedValues_[config->name] = std::move(values);
                } else {
                    // A single value is taken as it stands, dash or not: "--offset -5" stores
                    // "-5", and even "--help" in this place is a value.
                    parsedValues_[config->name] = {arguments[next]};
                    ++next;
                }
            }

            if (next >= count) break;
            if (isHelp(arguments[next])) throw ArgumentParserError::helpRequested();
            // This keeps the loop's rule that arguments[i] starts with a dash, on which the prefix
            // removal above relies.
            if (!beginsWith(arguments[next], "-")) throw ArgumentParserError::unknownOption(arguments[next]);
            i = next;
        }
    }
    for (const auto& config : configs_) {
        if (config.defaultValue && !parsedValues_.contains(config.name)) {
            parsedValues_[config.name] = {*config.defaultValue};
        }
    }
}

// Null means the name was neither given nor filled from a default. The pointer refers into
// parsedValues_, whose texts a later parse may replace.
const std::vector<std::string>* SimpleArgumentParser::valuesOf(const std::string& name) const {
    const auto found = parsedValues_.find(name);
    return found == parsedValues_.end() ? nullptr : &found->second;
}

template <>
std::int32_t SimpleArgumentParser::convertValue<std::int32_t>(const std::string& text, const std::string& optionName) {
    std::size_t position = 0;
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    // An empty text or a lone sign has no digits, and would otherwise come out as 0.
    if (position == text.size()) throw ArgumentParserError::invalidValue(optionName, text);
    // The magnitude saturates just above the largest one allowed, so any number of leading zeros
    // and any length of digits is handled without overflow.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        if (c < '0' || c > '9') throw ArgumentParserError::invalidValue(optionName, text);
        magnitude = std::min(magnitude * 10 + (c - '0'), kLimit + 1);
    }
    // The negative range reaches one further: 2147483648 passes only with a minus sign. The
    // negation below is done in 64 bits, where that magnitude still fits.
    if (magnitude > (negative ? kLimit : kLimit - 1)) throw ArgumentParserError::invalidValue(optionName, text);
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

template <>
double SimpleArgumentParser::convertValue<double>(const std::string& text, const std::string& optionName) {
    // strtod would skip leading white space and stop at an embedded NUL; both make the text invalid.
    if (text.empty() || std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) {
        throw ArgumentParserError::invalidValue(optionName, text);
    }
    const std::optional<double> value = parseDouble(text);
    if (!value) throw ArgumentParserError::invalidValue(optionName, text);
    return *value;
}

template <ArgumentValue T>
T SimpleArgumentParser::getValue(const std::string& name) const {
    const auto* values = valuesOf(name);
    if (values == nullptr || values->empty()) throw ArgumentParserError::missingValue(name);
    return convertValue<T>(values->front(), name);
}

template <ArgumentValue T>
std::optional<T> SimpleArgumentParser::getOptionalValue(const std::string& name) const {
    const auto* values = valuesOf(name);
    if (values == nullptr || values->empty()) return std::nullopt;
    // Only absence gives nullopt; a value that is present but malformed still throws.
    return convertValue<T>(values->front(), name);
}

template <ArgumentValue T>
std::vector<T> SimpleArgumentParser::getArrayValue(const std::string& name) const {
    const auto* values = valuesOf(name);
    std::vector<T> converted;
    if (values == nullptr) return converted;
    converted.reserve(values->size());
    // One bad text throws for the whole list, so no partial result is returned.
    for (const auto& text : *values) converted.push_back(convertValue<T>(text, name));
    return converted;
}

bool SimpleArgumentParser::getFlag(const std::string& name) const {
    const auto* values = valuesOf(name);
    return values != nullptr && !values->empty() && values->front() == "true";
}

// The template bodies live in this file, so other files can link only to the instantiations named
// here. A further ArgumentValue type needs its own convertValue specialisation and a line for each
// getter.
template std::int32_t SimpleArgumentParser::getValue<std::int32_t>(const std::string&) const;
template double SimpleArgumentParser::getValue<double>(const std::string&) const;
template std::optional<std::int32_t> SimpleArgumentParser::getOptionalValue<std::int32_t>(const std::string&) const;
template std::optional<double> SimpleArgumentParser::getOptionalValue<double>(const std::string&) const;
template std::vector<std::int32_t> SimpleArgumentParser::getArrayValue<std::int32_t>(const std::string&) const;
template std::vector<double> SimpleArgumentParser::getArrayValue<double>(const std::string&) const;

std::string SimpleArgumentParser::helpText() const {
    std::string text = abstract_ + "\n";
    if (!discussion_.empty()) text += "\n" + discussion_ + "\n";
    text += "\nUSAGE:\n";
    text += "    " + programName_ + " [OPTIONS]\n";

    const auto line = [](const ArgumentConfig& config) {
        std::string out = "    ";
        if (config.shortName) out += "-" + *config.shortName + ", ";
        return out + "--" + config.name + "    " + config.help;
    };
    // Two buffers put options before flags whatever the order of declaration, which is kept within
    // each group; a group without entries gets no heading.
    std::string options;
    std::string flags;
    for (const auto& config : configs_) {
        if (config.isFlag) {
            flags += line(config) + "\n";
        } else {
            options += line(config);
            if (config.defaultValue) options += " (default: " + *config.defaultValue + ")";
            options += "\n";
        }
    }
    if (!options.empty()) text += "\nOPTIONS:\n" + options;
    if (!flags.empty()) text += "\nFLAGS:\n" + flags;
    // Help is recognised by parse itself and needs no entry in configs_, so its line is written by
    // hand.
    text += "\n    -h, --help    Show this help message\n";
    return text;
}

void SimpleArgumentParser::printHelp() const {
    const std::string text = helpText();
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace brevlo
