// Set-up failures travel as exceptions carrying small enumerations; nothing on the audio path
// throws. Every error that can reach the entry point derives from Error, whose text() is the
// case name with its value in parentheses: tapCreationFailed(-50), pidTranslationFailed([1, 2]).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevlo {

// The base of every error that can reach the entry point, which prints text() on its "Error: "
// line. what() keeps its own copy of the text, so an error is read by one thread at a time.
class Error : public std::exception {
public:
    virtual std::string text() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string whatText_;
};

// A failed step of the capture's set-up, with the status or the PIDs that made it fail. Thrown on
// the main thread by the core's set-up.
class BrevloError : public Error {
public:
    enum class Case {
        tapCreationFailed,
        aggregateDeviceCreationFailed,
        tapAssignmentFailed,
        pidTranslationFailed,
        deviceFormatUnavailable,
        ioProcCreationFailed,
        deviceStartFailed,
        setupFailed,
    };

    static BrevloError tapCreationFailed(std::int32_t status) { return {Case::tapCreationFailed, status}; }
    static BrevloError aggregateDeviceCreationFailed(std::int32_t status) {
        return {Case::aggregateDeviceCreationFailed, status};
    }
    static BrevloError tapAssignmentFailed(std::int32_t status) { return {Case::tapAssignmentFailed, status}; }
    static BrevloError pidTranslationFailed(std::vector<std::int32_t> pids);
    static BrevloError deviceFormatUnavailable(std::uint32_t deviceID) {
        return {Case::deviceFormatUnavailable, deviceID};
    }
    static BrevloError ioProcCreationFailed(std::int32_t status) { return {Case::ioProcCreationFailed, status}; }
    static BrevloError deviceStartFailed(std::int32_t status) { return {Case::deviceStartFailed, status}; }
    static BrevloError setupFailed() { return {Case::setupFailed, 0}; }

    Case kind() const { return case_; }
    // The status or device ID the case carries (0 for setupFailed and pidTranslationFailed).
    std::int64_t value() const { return value_; }
    // The process IDs of pidTranslationFailed.
    const std::vector<std::int32_t>& failedPIDs() const { return failedPIDs_; }

    std::string text() const override;

    friend bool operator==(const BrevloError& a, const BrevloError& b) {
        return a.case_ == b.case_ && a.value_ == b.value_ && a.failedPIDs_ == b.failedPIDs_;
    }

private:
    BrevloError(Case c, std::int64_t value) : case_(c), value_(value) {}

    Case case_;
    std::int64_t value_;
    std::vector<std::int32_t> failedPIDs_;
};

// Raised by the run sequence after it has logged what went wrong.
class ExitCode : public Error {
public:
    static ExitCode failure() { return {}; }
    std::string text() const override { return "failure"; }
};

}  // namespace brevlo
