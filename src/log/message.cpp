#include "log/message.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <chrono>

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

}  // namespace

std::string_view messageTypeText(MessageType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }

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
    // The calendar of <chrono> rather than gmtime_r, which Windows lacks: the system clock counts
    // UTC without leap seconds on every platform, as gmtime_r reads it.
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(timestamp);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss time{millis - day};
    std::array<char, 96> text{};  // room for any int the compiler can imagine
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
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

}  // namespace brevlo
