#include "utils/stderr_json_logger.h"

#include "utils/write_all.h"

namespace brevlo {

void StderrJSONLogger::writeMessage(MessageType type, const std::optional<Payload>& payload) {
    write(Message(type, payload));
}

void StderrJSONLogger::info(const std::string& message, const std::optional<LogContext>& context) {
    write(Message(MessageType::info, LogData{message, context}));
}

void StderrJSONLogger::error(const std::string& message, const std::optional<LogContext>& context) {
    write(Message(MessageType::error, LogData{message, context}));
}

void StderrJSONLogger::debug(const std::string& message, const std::optional<LogContext>& context) {
    write(Message(MessageType::debug, LogData{message, context}));
}

void StderrJSONLogger::write(const Message& message) const {
    std::string line;
    try {
        encodeJSON(message, line);
    } catch (const EncodingError&) {
        return;  // a value without a JSON form drops the whole message
    }
    line += '\n';
    // One write for the whole line; a pipe takes it whole up to PIPE_BUF. Longer lines that the
    // kernel splits are continued under the lock, and a failed write has nowhere to be told.
    std::lock_guard lock(writeMutex_);
    writeAll(fd_, line);
}

}  // namespace brevlo
