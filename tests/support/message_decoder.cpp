/*
 * Turns one JSON line into a Message, or a bare data object into LogData or AudioStreamMetadata,
 * and throws DecodingError when the text does not fit. parseObject yields the JSON object,
 * required and optional look up its keys, and the typed readers check each value before converting
 * it. decodeMessage reads the timestamp and then the type, because the type decides how the data
 * is read. The functions share no state, so calls do not affect one another.
 */
#include "support/message_decoder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace brevlo::test {

namespace {

using nlohmann::json;

// Text left over after the object is a parse error too, so two objects on one line are refused.
// The library's own exception is turned into DecodingError, which leaves callers one type to
// catch.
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

// A key that holds null counts as present here and fails later in the type check of its value. The
// reference points into the object, which must outlive it.
const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(std::string("missing key \"") + key + "\"");
    return *it;
}

// Null and a missing key give the same result, nullptr.
const json* optional(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string stringValue(const json& value, const char* key) {
    if (!value.is_string()) throw DecodingError(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

// Whole numbers written as floats pass: 2.0 gives 2, while 2.5, -1 and 4294967296 all reach the
// out-of-range error at the end.
std::uint32_t uint32Value(const json& value, const char* key) {
    // The unsigned test has to come first, since is_number_integer is also true for unsigned
    // values.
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
        // The library keeps object keys sorted, so the entries come out in key order and not in
        // the order of the text. An empty object gives a context with no entries, which differs
        // from no context.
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
    // The order in which these arguments are evaluated is unspecified: with two bad fields among
    // them, either one may be the one named in the error.
    return AudioStreamMetadata(
        rate.get<double>(), uint32Value(required(object, "channels_per_frame"), "channels_per_frame"),
        uint32Value(required(object, "bits_per_channel"), "bits_per_channel"), isFloat.get<bool>(),
        stringValue(required(object, "capture_mode"), "capture_mode"), std::move(deviceName), std::move(deviceUID),
        stringValue(required(object, "encoding"), "encoding"));
}

// Reads the 24-character form, and also tolerates missing or longer fractions.
Message::Clock::time_point parseTimestamp(const std::string& text) {
    // Used as plain storage: tm_year holds the full year and tm_mon counts from 1, unlike what the
    // C library's functions expect of a tm.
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
            // Digits past the third are read but dropped, so .1239 gives 123; the loop after this
            // one pads short fractions, so .5 gives 500.
            if (digits < 3) millis = millis * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) throw DecodingError("\"timestamp\" has an empty fraction");
        for (; digits < 3; ++digits) millis *= 10;
    }
    if (pos + 1 != text.size() || text[pos] != 'Z') throw DecodingError("\"timestamp\" is not in UTC (Z)");
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        throw DecodingError("\"timestamp\" has a field out of range");
    }
    // As timegm reads it (which Windows lacks): a day past the month's end runs into the next.
    using namespace std::chrono;
    // Counting on from the first of the month keeps the date valid: 30 February 2023 is 1 February
    // plus 29 days, 2 March.
    const sys_days date =
        sys_days{year{tm.tm_year} / month{static_cast<unsigned>(tm.tm_mon)} / 1} + days{tm.tm_mday - 1};
    const auto seconds = duration_cast<std::chrono::seconds>(date.time_since_epoch() + hours{tm.tm_hour} +
                                                             minutes{tm.tm_min} + std::chrono::seconds{tm.tm_sec})
                             .count();
    // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
    constexpr auto kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(Message::Clock::duration::max()).count() - 1;
    // The limit is a second short of the clock's range, which leaves room for the up to 999
    // milliseconds added below.
    if (seconds > kLimit || seconds < -kLimit) throw DecodingError("\"timestamp\" is out of the clock's range");
    return Message::Clock::time_point(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
}

}  // namespace

// Compares with the text messageTypeText gives, so spellings are not repeated here; a new type
// must be added to this list or it decodes as unknown.
std::optional<MessageType> messageTypeFromText(std::string_view text) {
    for (const MessageType type : {MessageType::metadata, MessageType::streamStart, MessageType::streamStop,
                                   MessageType::info, MessageType::error, MessageType::debug}) {
        if (messageTypeText(type) == text) return type;
    }
    return std::nullopt;
}

Message decodeMessage(std::string_view text) {
    const json object = parseObject(text);
    const auto timestamp = parseTimestamp(stringValue(required(object, "timestamp"), "timestamp"));
    const std::string typeText = stringValue(required(object, "message_type"), "message_type");
    const auto type = messageTypeFromText(typeText);
    if (!type) throw DecodingError("unknown message_type \"" + typeText + "\"");
    // Stays empty when data is missing or null, whatever the type; a stream event is refused only
    // for data that is not null.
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

// Takes the data object alone, without the timestamp and type around it.
LogData decodeLogData(std::string_view text) { return logDataFrom(parseObject(text)); }

AudioStreamMetadata decodeAudioStreamMetadata(std::string_view text) { return metadataFrom(parseObject(text)); }

}  // namespace brevlo::test
