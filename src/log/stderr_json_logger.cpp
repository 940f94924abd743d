#include "log/stderr_json_logger.h"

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
    writer_.writeLine(line);
}

}  // namespace brevlo
