// A logger for tests: keeps every call in memory, in order, thread-safe. Install it with
// ScopedLogger so that the process-wide logger is restored afterwards.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/brevlo_logger.h"

namespace brevlo::test {

// One call the logger received.
struct LogEntry {
    MessageType type;
    std::string message;                // empty for typed messages
    std::optional<LogContext> context;  // as passed
    std::optional<Payload> payload;     // writeMessage only

    // The value of `key` in the context, or nullopt.
    std::optional<std::string> value(const std::string& key) const {
        if (!context) return std::nullopt;
        for (const auto& [k, v] : *context)
            if (k == key) return v;
        return std::nullopt;
    }
};

// Owns the entries, behind a mutex: any thread may log, the test reads them on its own.
class CapturingLogger : public BrevloLogger {
public:
    void debug(const std::string& m, const std::optional<LogContext>& c) override { add(MessageType::debug, m, c); }
    void info(const std::string& m, const std::optional<LogContext>& c) override { add(MessageType::info, m, c); }
    void error(const std::string& m, const std::optional<LogContext>& c) override { add(MessageType::error, m, c); }
    void writeMessage(MessageType type, const std::optional<Payload>& payload) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({type, {}, std::nullopt, payload});
    }
    using BrevloLogger::debug;
    using BrevloLogger::error;
    using BrevloLogger::info;

    std::vector<LogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Messages of debug/info/error entries, in order.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_)
            if (!e.message.empty()) out.push_back(e.message);
        return out;
    }
    // The first entry with this message, if any.
    std::optional<LogEntry> find(const std::string& message) const {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(entries_.begin(), entries_.end(), [&](const LogEntry& e) { return e.message == message; });
        if (it == entries_.end()) return std::nullopt;
        return *it;
    }
    std::size_t count(const std::string& message) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& e) { return e.message == message; }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    void add(MessageType type, const std::string& m, const std::optional<LogContext>& c) {
        std::lock_guard lock(mutex_);
        entries_.push_back({type, m, c, std::nullopt});
    }

    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// Installs a CapturingLogger for the lifetime of the object.
class ScopedLogger {
public:
    ScopedLogger() : previous_(BrevloLogging::logger()), logger_(std::make_shared<CapturingLogger>()) {
        BrevloLogging::setLogger(logger_);
    }
    ~ScopedLogger() { BrevloLogging::setLogger(previous_); }
    ScopedLogger(const ScopedLogger&) = delete;
    ScopedLogger& operator=(const ScopedLogger&) = delete;

    CapturingLogger& operator*() const { return *logger_; }
    CapturingLogger* operator->() const { return logger_.get(); }

private:
    std::shared_ptr<BrevloLogger> previous_;
    std::shared_ptr<CapturingLogger> logger_;
};

}  // namespace brevlo::test
