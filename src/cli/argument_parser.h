// A small parser for long options: flags, single-value options and list options. It reports
// every problem, and a request for help, as an ArgumentParserError and prints nothing but the
// help text. Used on the main thread, before anything else starts.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/brevlo_error.h"

namespace brevlo {

// One declared option as the help text shows it.
struct ArgumentConfig {
    std::string name;
    std::optional<std::string> shortName;
    std::string help;
    bool isFlag = false;
    bool isArray = false;
    std::optional<std::string> defaultValue;

    friend bool operator==(const ArgumentConfig&, const ArgumentConfig&) = default;
};

// What a command line did wrong, or a request for help: the entry point prints the help after it
// and ends with status 1 (0 for help). A value, copied freely between threads.
class ArgumentParserError : public Error {
public:
    enum class Case { unknownOption, missingValue, invalidValue, validationFailed, helpRequested };

    // The argument exactly as it appeared, dashes included.
    static ArgumentParserError unknownOption(std::string argument) { return {Case::unknownOption, argument, {}}; }
    // The option's argument as it appeared (from parse) or its bare name (from getValue).
    static ArgumentParserError missingValue(std::string option) { return {Case::missingValue, option, {}}; }
    static ArgumentParserError invalidValue(std::string optionName, std::string value) {
        return {Case::invalidValue, optionName, value};
    }
    static ArgumentParserError validationFailed(std::string message) { return {Case::validationFailed, message, {}}; }
    static ArgumentParserError helpRequested() { return {Case::helpRequested, {}, {}}; }

    Case kind() const { return case_; }
    // The argument, option or message the case carries; empty for helpRequested.
    const std::string& subject() const { return subject_; }
    // The value text of invalidValue; empty otherwise.
    const std::string& value() const { return value_; }

    // "Unknown option: --bogus", "Invalid value 'abc' for option: sample-rate", the message of
    // validationFailed, and the empty text for helpRequested.
    std::string description() const;
    std::string text() const override { return description(); }

    friend bool operator==(const ArgumentParserError& a, const ArgumentParserError& b) {
        return a.case_ == b.case_ && a.subject_ == b.subject_ && a.value_ == b.value_;
    }

private:
    ArgumentParserError(Case c, std::string subject, std::string value)
        : case_(c), subject_(std::move(subject)), value_(std::move(value)) {}

    Case case_;
    std::string subject_;
    std::string value_;
};

// The target types the typed getters convert to.
template <typename T>
concept ArgumentValue = std::same_as<T, std::int32_t> || std::same_as<T, double>;

// Owns the option table and the values of the last parse, as texts; the typed getters convert on
// request. One thread at a time.
class SimpleArgumentParser {
public:
    SimpleArgumentParser(std::string programName, std::string abstract, std::string discussion);

    void addOption(std::string name, std::optional<std::string> shortName, std::string help,
                   std::optional<std::string> defaultValue = std::nullopt);
    void addArrayOption(std::string name, std::optional<std::string> shortName, std::string help);
    void addFlag(std::string name, std::optional<std::string> shortName, std::string help);

    // Stops at the first error, keeping what it stored before it; defaults are applied only
    // after a complete parse. Does not clear values stored by an earlier call.
    void parse(const std::vector<std::string>& arguments);

    // Names are bare, without dashes. Conversion failures surface here, never in parse.
    template <ArgumentValue T>
    T getValue(const std::string& name) const;
    template <ArgumentValue T>
    std::optional<T> getOptionalValue(const std::string& name) const;
    template <ArgumentValue T>
    std::vector<T> getArrayValue(const std::string& name) const;
    bool getFlag(const std::string& name) const;

    std::string helpText() const;
    // Writes helpText() to standard output.
    void printHelp() const;

    const std::vector<ArgumentConfig>& configs() const { return configs_; }
    const std::map<std::string, std::vector<std::string>>& parsedValues() const { return parsedValues_; }

private:
    template <ArgumentValue T>
    static T convertValue(const std::string& text, const std::string& optionName);
    const ArgumentConfig* findConfig(const std::string& optionName) const;
    const std::vector<std::string>* valuesOf(const std::string& name) const;

    std::string programName_;
    std::string abstract_;
    std::string discussion_;
    std::vector<ArgumentConfig> configs_;
    std::map<std::string, std::vector<std::string>> parsedValues_;
};

}  // namespace brevlo
