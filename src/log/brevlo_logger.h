// The logging interface every component reports through, and the process-wide holder, which
// brevlo_logging.cpp defines.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "log/message.h"

namespace brevlo {

// Where log lines and the stream's typed messages go. Implementations are called from any thread
// at once (the main thread, the platform's threads, the recorder's writer thread; never the audio
// thread, which only counts what goes wrong) and keep their lines whole.
class BrevloLogger {
public:
    virtual ~BrevloLogger() = default;

    virtual void debug(const std::string& message, const std::optional<LogContext>& context) = 0;
    virtual void info(const std::string& message, const std::optional<LogContext>& context) = 0;
    virtual void error(const std::string& message, const std::optional<LogContext>& context) = 0;
    // A logger that does not write typed messages keeps this default and drops them.
    virtual void writeMessage(MessageType type, const std::optional<Payload>& payload);

    void debug(const std::string& message) { debug(message, std::nullopt); }
    void info(const std::string& message) { info(message, std::nullopt); }
    void error(const std::string& message) { error(message, std::nullopt); }
};

// Starts with a StderrJSONLogger made on first access (thread-safe). Replacing the logger is
// meant for tests; callers hold the shared reference only for the duration of a call.
class BrevloLogging {
public:
    static std::shared_ptr<BrevloLogger> logger();
    static void setLogger(std::shared_ptr<BrevloLogger> logger);
};

// Shorthand for BrevloLogging::logger().
inline std::shared_ptr<BrevloLogger> log() { return BrevloLogging::logger(); }

}  // namespace brevlo
