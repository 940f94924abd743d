#pragma once

#include <mutex>

#include "utils/brevlo_logger.h"

namespace brevlo {

// Writes each message as one JSON line on a file descriptor (standard error by default).
// Each line, text and line feed, goes out in one write call, so lines from the main thread and
// the audio thread never interleave.
class StderrJSONLogger : public BrevloLogger {
public:
    StderrJSONLogger() = default;
    explicit StderrJSONLogger(int fd) : fd_(fd) {}

    void writeMessage(MessageType type, const std::optional<Payload>& payload) override;
    void info(const std::string& message, const std::optional<LogContext>& context) override;
    void error(const std::string& message, const std::optional<LogContext>& context) override;
    void debug(const std::string& message, const std::optional<LogContext>& context) override;

    using BrevloLogger::debug;
    using BrevloLogger::error;
    using BrevloLogger::info;

private:
    void write(const Message& message) const;

    const int fd_ = 2;
    // Only keeps a line that the kernel splits (longer than a pipe takes at once) whole.
    mutable std::mutex writeMutex_;
};

}  // namespace brevlo
