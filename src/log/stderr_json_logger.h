// The logger the process starts with.
#pragma once

#include <memory>

#include "log/brevlo_logger.h"
#include "utils/line_writer.h"

namespace brevlo {

// Writes each message as one JSON line on standard error, or on a descriptor of its own, through
// a LineWriter: lines from the main thread and the audio thread never interleave, and a reader
// that stops reading cannot hold up the shutdown. Owns its LineWriter only when given a descriptor;
// otherwise it shares the process-wide writer of standard error. Any thread.
class StderrJSONLogger : public BrevloLogger {
public:
    StderrJSONLogger() : writer_(LineWriter::standardError()) {}
    explicit StderrJSONLogger(int fd) : own_(std::make_unique<LineWriter>(fd)), writer_(*own_) {}

    void writeMessage(MessageType type, const std::optional<Payload>& payload) override;
    void info(const std::string& message, const std::optional<LogContext>& context) override;
    void error(const std::string& message, const std::optional<LogContext>& context) override;
    void debug(const std::string& message, const std::optional<LogContext>& context) override;

    using BrevloLogger::debug;
    using BrevloLogger::error;
    using BrevloLogger::info;

private:
    void write(const Message& message) const;

    const std::unique_ptr<LineWriter> own_;
    LineWriter& writer_;
};

}  // namespace brevlo
