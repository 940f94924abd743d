#include "log/message.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

namespace brevlo {

namespace {

constexpr std::array<std::string_view, 6> kTypeTexts = {"metadata", "stream_start", "stream_stop",
                                                        "info",     "error",        "debug"};

// The UTF-8 sequence at the start of `text` (which starts with a byte of 0x80 or more): a whole,
// well-formed character, or the maximal subpart of an ill-formed one, which is replaced by one
// U+FFFD as Unicode recommends.
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence leadingSequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    // The second byte's range narrows for the leads that could start an overlong form, a
    // surrogate or a value above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t i = 1;
    for (; i < length && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < low || c > high) break;
        low = 0x80;
        high = 0xBF;
    }
    return {i, i == length};
}

// A JSON string of `text`, whatever bytes it holds: names come from other processes and may be
// any bytes, and one line that is not UTF-8 breaks every reader of the stream.
void appendEscaped(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const Sequence sequence = leadingSequence(text.substr(i));
            if (sequence.valid)
                out.append(text.substr(i, sequence.length));
            else
                out += kReplacement;
            i += sequence.length;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[(u >> 4) & 0xF];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void appendKey(std::string_view key, std::string& out) {
    appendEscaped(key, out);
    out += ':';
}

void appendNumber(double value, std::string& out) {
    std::array<char, 32> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
    out.append(text.data(), end);
}

void appendNumber(std::uint32_t value, std::string& out) {
    std::array<char, 16> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
    out.append(text.data(), end);
}

void encodeInto(const LogData& data, std::string& out) {
    out += '{';
    appendKey("message", out);
    appendEscaped(data.message, out);
    if (data.context) {
        out += ',';
        appendKey("context", out);
        out += '{';
        bool first = true;
        for (const auto& [key, value] : *data.context) {
            if (!first) out += ',';
            first = false;
            appendKey(key, out);
            appendEscaped(value, out);
        }
        out += '}';
    }
    out += '}';
}

void encodeInto(const AudioStreamMetadata& metadata, std::string& out) {
    if (!std::isfinite(metadata.sampleRate())) throw EncodingError("sample_rate is not a finite number");
    out += '{';
    appendKey("sample_rate", out);
    appendNumber(metadata.sampleRate(), out);
    out += ',';
    appendKey("channels_per_frame", out);
    appendNumber(metadata.channelsPerFrame(), out);
    out += ',';
    appendKey("bits_per_channel", out);
    appendNumber(metadata.bitsPerChannel(), out);
    out += ',';
    appendKey("is_float", out);
    out += metadata.isFloat() ? "true" : "false";
    out += ',';
    appendKey("capture_mode", out);
    appendEscaped(metadata.captureMode(), out);
    if (metadata.deviceName()) {
        out += ',';
        appendKey("device_name", out);
        appendEscaped(*metadata.deviceName(), out);
    }
    if (metadata.deviceUID()) {
        out += ',';
        appendKey("device_uid", out);
        appendEscaped(*metadata.deviceUID(), out);
    }
    out += ',';
    appendKey("encoding", out);
    appendEscaped(metadata.encoding(), out);
    out += '}';
}

// Restores `out` when encoding throws, so that nothing half-written survives.
template <typename Value>
void encodeAtomically(const Value& value, std::string& out) {
    const std::size_t start = out.size();
    try {
        encodeInto(value, out);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

using nlohmann::json;

json parseObject(std::string_view text) {
    json value;
    try {
        value = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        throw DecodingError(std::string("invalid JSON: ") + e.what());
    }
    if (!value.is_object()) throw DecodingError("expected a JSON object");
    return value;
}

const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(std::string("missing key \"") + key + "\"");
    return *it;
}

const json* optional(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string stringValue(const json& value, const char* key) {
    if (!value.is_string()) throw DecodingError(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

std::uint32_t uint32Value(const json& value, const char* key) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    } else if (value.is_number_integer()) {
        // Negative: out of range.
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        if (d >= 0 && d <= std::numeric_limits<std::uint32_t>::max() && std::trunc(d) == d)
            return static_cast<std::uint32_t>(d);
    } else {
        throw DecodingError(std::string("\"") + key + "\" is not a number");
    }
    throw DecodingError(std::string("\"") + key + "\" is out of range for an unsigned 32-bit integer");
}

LogData logDataFrom(const json& object) {
    if (!object.is_object()) throw DecodingError("\"data\" is not an object");
    LogData data{stringValue(required(object, "message"), "message"), std::nullopt};
    if (const json* context = optional(object, "context")) {
        if (!context->is_object()) throw DecodingError("\"context\" is not an object");
        LogContext entries;
        for (const auto& [key, value] : context->items()) {
            if (!value.is_string()) throw DecodingError("context value of \"" + key + "\" is not a string");
            entries.emplace_back(key, value.get<std::string>());
        }
        data.context = std::move(entries);
    }
    return data;
}

AudioStreamMetadata metadataFrom(const json& object) {
    if (!object.is_object()) throw DecodingError("\"data\" is not an object");
    const json& rate = required(object, "sample_rate");
    if (!rate.is_number()) throw DecodingError("\"sample_rate\" is not a number");
    const json& isFloat = required(object, "is_float");
    if (!isFloat.is_boolean()) throw DecodingError("\"is_float\" is not a boolean");
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceUID;
    if (const json* name = optional(object, "device_name")) deviceName = stringValue(*name, "device_name");
    if (const json* uid = optional(object, "device_uid")) deviceUID = stringValue(*uid, "device_uid");
    return AudioStreamMetadata(
        rate.get<double>(), uint32Value(required(object, "channels_per_frame"), "channels_per_frame"),
        uint32Value(required(object, "bits_per_channel"), "bits_per_channel"), isFloat.get<bool>(),
        stringValue(required(object, "capture_mode"), "capture_mode"), std::move(deviceName), std::move(deviceUID),
        stringValue(required(object, "encoding"), "encoding"));
}

// Reads the 24-character form, and also tolerates missing or longer fractions.
Message::Clock::time_point parseTimestamp(const std::string& text) {
    std::tm tm{};
    int millis = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        consumed != 19) {
        throw DecodingError("\"timestamp\" is not an ISO 8601 date and time");
    }
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 3) millis = millis * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) throw DecodingError("\"timestamp\" has an empty fraction");
        for (; digits < 3; ++digits) millis *= 10;
    }
    if (pos + 1 != text.size() || text[pos] != 'Z') throw DecodingError("\"timestamp\" is not in UTC (Z)");
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        throw DecodingError("\"timestamp\" has a field out of range");
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::time_t seconds = timegm(&tm);
    // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
    constexpr auto kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(Message::Clock::duration::max()).count() - 1;
    if (seconds > kLimit || seconds < -kLimit) throw DecodingError("\"timestamp\" is out of the clock's range");
    return Message::Clock::time_point(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
}

}  // namespace

std::string_view messageTypeText(MessageType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }

std::optional<MessageType> messageTypeFromText(std::string_view text) {
    for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
        if (kTypeTexts[i] == text) return static_cast<MessageType>(i);
    }
    return std::nullopt;
}

AudioStreamMetadata::AudioStreamMetadata(double sampleRate, std::uint32_t channelsPerFrame,
                                         std::uint32_t bitsPerChannel, bool isFloat, std::string captureMode,
                                         std::optional<std::string> deviceName, std::optional<std::string> deviceUID,
                                         std::string encoding)
    : sampleRate_(sampleRate),
      channelsPerFrame_(channelsPerFrame),
      bitsPerChannel_(bitsPerChannel),
      isFloat_(isFloat),
      captureMode_(std::move(captureMode)),
      deviceName_(std::move(deviceName)),
      deviceUID_(std::move(deviceUID)),
      encoding_(std::move(encoding)) {}

Message::Message(MessageType type, std::optional<Payload> data) : Message(Clock::now(), type, std::move(data)) {}

Message::Message(Clock::time_point timestamp, MessageType type, std::optional<Payload> data)
    : timestamp_(timestamp), type_(type), data_(std::move(data)) {}

std::string formatTimestamp(Message::Clock::time_point timestamp) {
    using namespace std::chrono;
    const auto millisSinceEpoch = floor<milliseconds>(timestamp).time_since_epoch().count();
    const std::time_t seconds =
        static_cast<std::time_t>(millisSinceEpoch >= 0 ? millisSinceEpoch / 1000 : (millisSinceEpoch - 999) / 1000);
    const int millis = static_cast<int>(millisSinceEpoch - static_cast<long long>(seconds) * 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    std::array<char, 96> text{};  // room for any int the compiler can imagine
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text.data();
}

void encodeJSON(const LogData& data, std::string& out) { encodeAtomically(data, out); }

void encodeJSON(const AudioStreamMetadata& metadata, std::string& out) { encodeAtomically(metadata, out); }

void encodeJSON(const Message& message, std::string& out) {
    const std::size_t start = out.size();
    try {
        out += '{';
        appendKey("timestamp", out);
        appendEscaped(formatTimestamp(message.timestamp()), out);
        out += ',';
        appendKey("message_type", out);
        appendEscaped(messageTypeText(message.type()), out);
        if (message.data()) {
            out += ',';
            appendKey("data", out);
            std::visit([&out](const auto& payload) { encodeInto(payload, out); }, *message.data());
        }
        out += '}';
    } catch (...) {
        out.resize(start);
        throw;
    }
}

std::string encodeJSON(const Message& message) {
    std::string out;
    encodeJSON(message, out);
    return out;
}

Message decodeMessage(std::string_view text) {
    const json object = parseObject(text);
    const auto timestamp = parseTimestamp(stringValue(required(object, "timestamp"), "timestamp"));
    const std::string typeText = stringValue(required(object, "message_type"), "message_type");
    const auto type = messageTypeFromText(typeText);
    if (!type) throw DecodingError("unknown message_type \"" + typeText + "\"");
    std::optional<Payload> payload;
    if (const json* data = optional(object, "data")) {
        switch (*type) {
            case MessageType::metadata: payload = metadataFrom(*data); break;
            case MessageType::info:
            case MessageType::error:
            case MessageType::debug: payload = logDataFrom(*data); break;
            case MessageType::streamStart:
            case MessageType::streamStop: throw DecodingError("\"" + typeText + "\" carries no data");
        }
    }
    return Message(timestamp, *type, std::move(payload));
}

LogData decodeLogData(std::string_view text) { return logDataFrom(parseObject(text)); }

AudioStreamMetadata decodeAudioStreamMetadata(std::string_view text) { return metadataFrom(parseObject(text)); }

}  // namespace brevlo
