// The command line as the program reads it: the input, split at NUL bytes (which no argument can
// hold), is parsed with the real option table, every typed getter is called on every option, and
// the record is built. Only ArgumentParserError may escape; anything else ends the run as a crash.
// The stored values, the getters and the record must agree with one another and with a plain
// reading of the two number forms.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/argument_parser.h"
#include "cli/brevlo.h"

namespace {

using namespace brevlo;

void check(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string> splitArguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    if (size == 0) return arguments;
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || text[i] == '\0') {
            arguments.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    return arguments;
}

// Whole text: an optional sign and one or more ASCII digits, within the 32-bit range.
std::optional<std::int32_t> plainInt32(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > 2147483648LL) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Whole text read by strtod (the process never leaves the C locale), with no leading space.
std::optional<double> plainDouble(const std::string& text) {
    if (text.empty() || std::strchr(" \t\n\v\f\r", text.front()) != nullptr) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

template <typename T>
bool sameValue(T a, T b) {
    if constexpr (std::is_same_v<T, double>) {
        return same(a, b);
    } else {
        return a == b;
    }
}

template <typename T>
std::optional<T> plain(const std::string& text) {
    if constexpr (std::is_same_v<T, double>) {
        return plainDouble(text);
    } else {
        return plainInt32(text);
    }
}

// Runs a getter; a failure must be invalidValue for `name` and the first text that does not
// convert, or (getValue only) missingValue for `name`.
template <typename T, typename Getter>
void expectGetter(const std::vector<std::string>* values, const std::string& name, Getter getter, bool wantsAll) {
    std::optional<std::string> firstBad;
    if (values != nullptr) {
        for (const auto& text : *values) {
            if (!plain<T>(text)) {
                firstBad = text;
                break;
            }
            if (!wantsAll) break;
        }
    }
    try {
        getter();
        check(!firstBad);
    } catch (const ArgumentParserError& error) {
        if (error.kind() == ArgumentParserError::Case::missingValue) {
            check(error.subject() == name);
            check(values == nullptr || values->empty());
            return;
        }
        check(error.kind() == ArgumentParserError::Case::invalidValue);
        check(firstBad && error.subject() == name && error.value() == *firstBad);
    }
}

template <typename T>
void exerciseGetters(const SimpleArgumentParser& parser, const std::string& name) {
    const auto found = parser.parsedValues().find(name);
    const std::vector<std::string>* values = found == parser.parsedValues().end() ? nullptr : &found->second;
    const bool hasValue = values != nullptr && !values->empty();

    expectGetter<T>(
        values, name,
        [&] {
            const T value = parser.getValue<T>(name);
            check(hasValue && sameValue(value, *plain<T>(values->front())));
        },
        false);
    expectGetter<T>(
        values, name,
        [&] {
            const std::optional<T> value = parser.getOptionalValue<T>(name);
            check(value.has_value() == hasValue);
            if (value) check(sameValue(*value, *plain<T>(values->front())));
        },
        false);
    expectGetter<T>(
        values, name,
        [&] {
            const std::vector<T> converted = parser.getArrayValue<T>(name);
            check(converted.size() == (values != nullptr ? values->size() : 0));
            for (std::size_t i = 0; i < converted.size(); ++i) check(sameValue(converted[i], *plain<T>((*values)[i])));
        },
        true);
    check(parser.getFlag(name) == (hasValue && values->front() == "true"));
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    for (const auto& item : list)
        if (item == text) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> arguments = splitArguments(data, size);

    SimpleArgumentParser parser = Brevlo::makeArgumentParser();
    bool parsed = true;
    try {
        parser.parse(arguments);
    } catch (const ArgumentParserError& error) {
        parsed = false;
        switch (error.kind()) {
            case ArgumentParserError::Case::unknownOption:
            case ArgumentParserError::Case::missingValue: check(contains(arguments, error.subject())); break;
            case ArgumentParserError::Case::helpRequested:
                check(contains(arguments, "--help") || contains(arguments, "-h"));
                break;
            case ArgumentParserError::Case::invalidValue:
            case ArgumentParserError::Case::validationFailed: check(false); break;
        }
    }

    // What parse stored, even when it stopped early, keeps the table's shape.
    for (const auto& [name, values] : parser.parsedValues()) {
        const ArgumentConfig* config = nullptr;
        for (const auto& c : parser.configs())
            if (c.name == name) config = &c;
        check(config != nullptr);
        if (config->isFlag) {
            check(values == std::vector<std::string>{"true"});
        } else if (config->isArray) {
            check(!values.empty());
            for (const auto& value : values) check(value.empty() || value.front() != '-');
        } else {
            check(values.size() == 1);
        }
    }
    if (parsed) check(parser.parsedValues().count("chunk-duration") == 1);

    // Each option through every getter, in the type the program reads it as (flags too: their
    // "true" must fail to convert like any other text).
    bool allRead = parsed;
    for (const auto& config : parser.configs()) {
        if (config.isArray || config.isFlag) {
            exerciseGetters<std::int32_t>(parser, config.name);
        } else {
            exerciseGetters<double>(parser, config.name);
        }
    }

    // The record as the entry point reads it, from a parser of its own.
    std::vector<std::int32_t> include;
    std::vector<std::int32_t> exclude;
    std::optional<double> sampleRate;
    double chunkDuration = 0;
    if (parsed) {
        try {
            include = parser.getArrayValue<std::int32_t>("include-processes");
            exclude = parser.getArrayValue<std::int32_t>("exclude-processes");
            sampleRate = parser.getOptionalValue<double>("sample-rate");
            chunkDuration = parser.getValue<double>("chunk-duration");
        } catch (const ArgumentParserError&) {
            allRead = false;
        }
    }
    SimpleArgumentParser fresh = Brevlo::makeArgumentParser();
    try {
        const Brevlo brevlo = Brevlo::fromArguments(fresh, arguments);
        check(allRead && (include.empty() || exclude.empty()));
        check(brevlo.includeProcesses == include && brevlo.excludeProcesses == exclude);
        check(brevlo.mute == parser.getFlag("mute") && brevlo.stereo == parser.getFlag("stereo"));
        check(brevlo.sampleRate.has_value() == sampleRate.has_value());
        if (sampleRate) check(same(*brevlo.sampleRate, *sampleRate));
        check(same(brevlo.chunkDuration, chunkDuration));
    } catch (const ArgumentParserError& error) {
        if (error.kind() == ArgumentParserError::Case::validationFailed) {
            check(allRead && !include.empty() && !exclude.empty());
            check(error.description() == "Cannot specify both --include-processes and --exclude-processes");
        } else {
            check(!allRead);
        }
    }
    return 0;
}
