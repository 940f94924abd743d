/*
 * Pins down the JSON form of a Message in both directions. Encoding is compared with exact texts,
 * including escapes, replaced bytes and timestamps, and the support decoders then have to give
 * back equal values or throw DecodingError for malformed input. Most tests are tables of cases run
 * through one loop, with the fixed time kNoon in place of the current one so that whole lines can
 * be compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "log/message.h"
#include "support/message_decoder.h"

namespace brevlo {
namespace {

using namespace std::chrono;
using test::DecodingError;
using test::decodeAudioStreamMetadata;
using test::decodeLogData;
using test::decodeMessage;
using test::messageTypeFromText;

// A whole number of milliseconds, so the time survives encoding and decoding without loss and can
// be compared for equality.
const Message::Clock::time_point kNoon = sys_days{year{2025} / 1 / 31} + 9h + 15min + 30s + 250ms;

// Without arguments both device texts are absent, and their keys are then left out of the JSON
// instead of being written as null.
AudioStreamMetadata metadata48k(std::optional<std::string> name = {}, std::optional<std::string> uid = {}) {
    return AudioStreamMetadata(48000, 2, 32, true, "audio", std::move(name), std::move(uid), "pcm_f32le");
}

// Comparing whole texts also fixes the order of the keys and the lack of spaces. The error case
// shows what is escaped: quotes, backslash and control characters below 0x20 are, while '/', é and
// 0x7F pass unchanged. Its expected text is put together from three literals because \x7f is no
// escape inside a raw string.
TEST(Envelope, EncodesTheLinesConsumersRead) {
    const struct {
        Message message;
        const char* json;
    } cases[] = {
        {Message(kNoon, MessageType::streamStart, std::nullopt),
         R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"stream_start"})"},
        {Message(kNoon, MessageType::streamStop, std::nullopt),
         R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"stream_stop"})"},
        {Message(kNoon, MessageType::info, LogData{"Audio device started successfully", std::nullopt}),
         R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"info","data":{"message":"Audio device started successfully"}})"},
        {Message(kNoon, MessageType::debug, LogData{"m", LogContext{}}),
         R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"debug","data":{"message":"m","context":{}}})"},
        {Message(kNoon, MessageType::info,
                 LogData{"Audio conversion enabled", LogContext{{"target_sample_rate", "16000.0"}}}),
         R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"info","data":{"message":"Audio conversion enabled","context":{"target_sample_rate":"16000.0"}}})"},
        {Message(kNoon, MessageType::error, LogData{"a \"q\" \\ \t\n\r\x01\x1f/é", LogContext{{"k\n", "v\x7f"}}}),
         R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"error","data":{"message":"a \"q\" \\ \t\n\r\u0001\u001f/é","context":{"k\n":"v)"
         "\x7f"
         R"("}}})"},
        {Message(kNoon, MessageType::metadata, metadata48k()),
         R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"metadata","data":{"sample_rate":48000,"channels_per_frame":2,"bits_per_channel":32,"is_float":true,"capture_mode":"audio","encoding":"pcm_f32le"}})"},
        {Message(kNoon, MessageType::metadata, metadata48k("Speakers", "uid-1")),
         R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"metadata","data":{"sample_rate":48000,"channels_per_frame":2,"bits_per_channel":32,"is_float":true,"capture_mode":"audio","device_name":"Speakers","device_uid":"uid-1","encoding":"pcm_f32le"}})"},
    };
    for (const auto& c : cases) {
        const std::string json = encodeJSON(c.message);
        EXPECT_EQ(json, c.json);
        // A line feed ends a record in the log stream, so one inside a text may appear only in its
        // escaped form.
        EXPECT_EQ(json.find('\n'), std::string::npos);
        EXPECT_TRUE(nlohmann::json::accept(json)) << json;
    }
}

TEST(Envelope, EveryTextBecomesValidUTF8) {
    // One U+FFFD for each maximal subpart of an ill-formed sequence; well-formed text passes as it is.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 \xEF\xBF\xBD",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 \xEF\xBF\xBD"},
        {"\xFF\xFE", fffd + fffd},                        // bytes that never occur
        {"name\xC3", "name" + fffd},                      // truncated at the end
        {"\xC3(", fffd + "("},                            // lead without continuation
        {"\x80\xBF", fffd + fffd},                        // lone continuation bytes
        {"\xC0\xAF", fffd + fffd},                        // overlong '/'
        {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong, three bytes
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate (U+D800)
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x82", fffd},                               // one subpart, one U+FFFD
        {"\xF0\x9F\x8E", fffd},                           // three of four bytes
        {"\xF0\x9F\x8Ex", fffd + "x"},
        {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},  // a new lead ends the subpart
        {"\xF5\x80", fffd + fffd},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\x7F\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\x7F\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Every text of a line: the message, a context key and a context value, metadata strings.
        const Message message(kNoon, MessageType::debug, LogData{c.in, LogContext{{c.in, c.in}}});
        const std::string json = encodeJSON(message);
        // The same input serves as message, key and value, so one expected text is used three
        // times, and a place that skips the replacement shows up in the comparison.
        const std::string quoted = "\"" + c.out + "\"";
        EXPECT_EQ(json, R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"debug","data":{"message":)" +
                            quoted + R"(,"context":{)" + quoted + ":" + quoted + "}}}")
            << json;
        ASSERT_TRUE(nlohmann::json::accept(json)) << json;

        std::string metadataJSON;
        encodeJSON(AudioStreamMetadata(48000, 2, 32, true, c.in, c.in, c.in, c.in), metadataJSON);
        ASSERT_TRUE(nlohmann::json::accept(metadataJSON)) << metadataJSON;
        EXPECT_EQ(decodeAudioStreamMetadata(metadataJSON).deviceName(),
                  nlohmann::json::parse(quoted).get<std::string>());
    }
}

TEST(Envelope, TimestampsAreTwentyFourCharactersOfUTCWithMilliseconds) {
    // The last case has 900 microseconds beyond its 999 ms. They are cut off, since rounding would
    // carry through the seconds and the day to 2024-03-01T00:00:00.000Z.
    const struct {
        Message::Clock::time_point time;
        const char* text;
    } cases[] = {
        {sys_days{year{2026} / 1 / 1}, "2026-01-01T00:00:00.000Z"},
        {kNoon, "2025-01-31T09:15:30.250Z"},
        {sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms + 900us, "2024-02-29T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTimestamp(c.time), c.text);
        EXPECT_EQ(formatTimestamp(c.time).size(), 24U);
    }
}

TEST(Envelope, ANonFiniteSampleRateHasNoJSONForm) {
    for (double rate : {NAN, INFINITY, -INFINITY}) {
        // Starts with some text to show that a failed encoding leaves the caller's string as it
        // was, with no half-written line in it.
        std::string out = "kept";
        const Message message(kNoon, MessageType::metadata,
                              AudioStreamMetadata(rate, 2, 32, true, "audio", {}, {}, "pcm_f32le"));
        EXPECT_THROW(encodeJSON(message, out), EncodingError);
        EXPECT_EQ(out, "kept");
    }
}

TEST(Envelope, RoundTripsThroughDecoding) {
    // The cases keep a missing context, an empty one and a filled one apart, because these compare
    // as different values. The rate 22050.5 checks that a fraction survives as well.
    const std::vector<Message> messages = {
        Message(kNoon, MessageType::streamStart, std::nullopt),
        Message(kNoon, MessageType::info, LogData{"no context", std::nullopt}),
        Message(kNoon, MessageType::error, LogData{"empty context", LogContext{}}),
        Message(kNoon, MessageType::debug, LogData{"tab\there \"quoted\"", LogContext{{"a", "1"}, {"b", "\n"}}}),
        Message(kNoon, MessageType::metadata,
                AudioStreamMetadata(22050.5, 1, 16, false, "audio", std::nullopt, std::nullopt, "pcm_s16le")),
        Message(kNoon, MessageType::metadata, metadata48k("n", "u")),
    };
    for (const auto& original : messages) {
        const Message decoded = decodeMessage(encodeJSON(original));
        EXPECT_EQ(decoded.timestamp(), original.timestamp());
        EXPECT_EQ(decoded.type(), original.type());
        EXPECT_EQ(decoded.data(), original.data());
    }
    // The encoder writes this rate as 48000, but a number with a fraction part of zero has to
    // decode to the same value.
    EXPECT_EQ(decodeAudioStreamMetadata(R"({"sample_rate":48000.0,"channels_per_frame":2,"bits_per_channel":32,)"
                                        R"("is_float":true,"capture_mode":"audio","encoding":"pcm_f32le"})")
                  .sampleRate(),
              48000);
}

TEST(Envelope, DecodingRefusesMalformedValues) {
    // The members without the enclosing braces, so that a case can cut off the first one or put
    // another in front.
    const std::string meta = R"("sample_rate":48000,"channels_per_frame":2,"bits_per_channel":32,"is_float":true,)"
                             R"("capture_mode":"audio","encoding":"pcm_f32le")";
    // The cases run from text that is no object, through missing or wrong type and timestamp, to
    // data that does not fit its message type.
    const char* badMessages[] = {
        "",
        "[]",
        "{",
        R"({"message_type":"info"})",
        R"({"timestamp":"2025-01-31T09:15:30.250Z"})",
        R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"warning"})",
        R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"INFO"})",
        R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":7})",
        R"({"timestamp":"yesterday","message_type":"info"})",
        R"({"timestamp":"2025-13-31T09:15:30.250Z","message_type":"info"})",
        R"({"timestamp":"1012-01-31T09:15:30.250Z","message_type":"info"})",  // beyond the clock
        R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"info","data":{"context":{}}})",
        R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"info","data":{"message":"m","context":{"a":1}}})",
        R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"info","data":"m"})",
        R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"metadata","data":{"sample_rate":48000}})",
    };
    for (const char* text : badMessages) EXPECT_THROW(decodeMessage(text), DecodingError) << text;

    // Each case replaces one member of a valid object.
    auto with = [&meta](const std::string& key, const std::string& value) {
        std::string text = "{" + meta + "}";
        const auto at = text.find("\"" + key + "\"");
        const auto end = text.find_first_of(",}", at);
        return text.replace(at, end - at, "\"" + key + "\":" + value);
    };
    // A count has to be a whole number from 0 to 4294967295: the cases try -1, a fraction, and
    // 4294967296, which is one more than 32 bits hold. The last case shows that an optional member
    // must still have the right type when present.
    const std::string badMetadata[] = {
        "{" + meta.substr(meta.find(',') + 1) + "}",  // no sample_rate
        with("sample_rate", "\"48000\""),
        with("channels_per_frame", "-1"),
        with("channels_per_frame", "4294967296"),
        with("channels_per_frame", "2.5"),
        with("bits_per_channel", "null"),
        with("is_float", "\"true\""),
        with("encoding", "1"),
        R"({"device_name":5,)" + meta + "}",
    };
    for (const auto& text : badMetadata) EXPECT_THROW(decodeAudioStreamMetadata(text), DecodingError) << text;

    // The message member is required and null does not stand in for a text, whereas a missing
    // context is accepted and decodes to std::nullopt.
    EXPECT_THROW(decodeLogData(R"({"message":null})"), DecodingError);
    EXPECT_EQ(decodeLogData(R"({"message":"m"})").context, std::nullopt);
}

TEST(Envelope, MessageTypesConvertOnlyFromTheirExactTexts) {
    for (auto type : {MessageType::metadata, MessageType::streamStart, MessageType::streamStop, MessageType::info,
                      MessageType::error, MessageType::debug}) {
        EXPECT_EQ(messageTypeFromText(messageTypeText(type)), type);
    }
    // The match is exact in case and spelling. "streamStart" is the name of the enumerator, while
    // the text in the JSON is "stream_start".
    for (const char* text : {"Info", "warning", "streamStart", ""}) EXPECT_EQ(messageTypeFromText(text), std::nullopt);
}

}  // namespace
}  // namespace brevlo
