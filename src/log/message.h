// The envelope of every line on standard error, its two payloads and their one-line JSON form.
// Plain values, made on whichever thread logs; the encoder keeps no state, so any thread may call
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brevlo {

enum class MessageType { metadata, streamStart, streamStop, info, error, debug };

std::string_view messageTypeText(MessageType type);

// Keys and values as the caller made them; order is kept but carries no meaning.
using LogContext = std::vector<std::pair<std::string, std::string>>;

// The payload of an info, error or debug line.
struct LogData {
    std::string message;
    std::optional<LogContext> context;

    friend bool operator==(const LogData&, const LogData&) = default;
};

// The payload of the metadata line: how to read standard output. The recorder makes it once it
// knows the stream's final format.
class AudioStreamMetadata {
public:
    AudioStreamMetadata(double sampleRate, std::uint32_t channelsPerFrame, std::uint32_t bitsPerChannel, bool isFloat,
                        std::string captureMode, std::optional<std::string> deviceName,
                        std::optional<std::string> deviceUID, std::string encoding);

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelsPerFrame() const { return channelsPerFrame_; }
    std::uint32_t bitsPerChannel() const { return bitsPerChannel_; }
    bool isFloat() const { return isFloat_; }
    const std::string& captureMode() const { return captureMode_; }
    const std::optional<std::string>& deviceName() const { return deviceName_; }
    const std::optional<std::string>& deviceUID() const { return deviceUID_; }
    const std::string& encoding() const { return encoding_; }

    friend bool operator==(const AudioStreamMetadata&, const AudioStreamMetadata&) = default;

private:
    double sampleRate_;
    std::uint32_t channelsPerFrame_;
    std::uint32_t bitsPerChannel_;
    bool isFloat_;
    std::string captureMode_;
    std::optional<std::string> deviceName_;
    std::optional<std::string> deviceUID_;
    std::string encoding_;
};

using Payload = std::variant<LogData, AudioStreamMetadata>;

// One line: when, what kind, and its payload (none for stream_start and stream_stop).
class Message {
public:
    using Clock = std::chrono::system_clock;

    // Stamps the current time, read once.
    Message(MessageType type, std::optional<Payload> data);
    Message(Clock::time_point timestamp, MessageType type, std::optional<Payload> data);

    Clock::time_point timestamp() const { return timestamp_; }
    MessageType type() const { return type_; }
    const std::optional<Payload>& data() const { return data_; }

private:
    Clock::time_point timestamp_;
    MessageType type_;
    std::optional<Payload> data_;
};

// A value without a JSON form (a sample rate that is not finite).
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Compact JSON, no line end. Each appends to `out` and throws EncodingError, leaving `out`
// as it was, when a value has no JSON form.
void encodeJSON(const Message& message, std::string& out);
void encodeJSON(const LogData& data, std::string& out);
void encodeJSON(const AudioStreamMetadata& metadata, std::string& out);

std::string encodeJSON(const Message& message);

// "2025-01-31T09:15:30.250Z": UTC, milliseconds cut off, always 24 characters.
std::string formatTimestamp(Message::Clock::time_point timestamp);

}  // namespace brevlo
