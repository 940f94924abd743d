/*
 * Checks the path of a log record from the text of its numbers, through its JSON form, to whole
 * lines on a descriptor. The encoder's output is compared byte for byte, then given to a general
 * JSON parser and to the tests' own decoder, so that an error in one is not hidden by the other.
 * The logger tests write into a pipe that a thread drains from the start, and look at the text
 * only after the write end is closed. The last tests cover the process-wide logger and the default
 * handling of typed messages.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "log/message.h"
#include "log/stderr_json_logger.h"
#include "support/capturing_logger.h"
#include "support/message_decoder.h"
#include "utils/number_text.h"

namespace brevlo {
namespace {

using namespace std::chrono;
using test::DecodingError;
using test::decodeAudioStreamMetadata;
using test::decodeLogData;
using test::decodeMessage;
using test::messageTypeFromText;

// The instant is 09:15:30.250 UTC, not midday. The expected lines below spell it out, so a change
// here has to be made there too. Its fraction is a whole number of milliseconds and so survives
// the round trip through text.
const Message::Clock::time_point kNoon = sys_days{year{2025} / 1 / 31} + 9h + 15min + 30s + 250ms;

// A name or uid left out has no key in the JSON at all; it is not written as null.
AudioStreamMetadata metadata48k(std::optional<std::string> name = {}, std::optional<std::string> uid = {}) {
    return AudioStreamMetadata(48000, 2, 32, true, "audio", std::move(name), std::move(uid), "pcm_f32le");
}

// The text holds just enough digits to read back the same double: one for 0.2, but seventeen for
// 0.1 + 0.2. Whole values get ".0", except where an exponent already shows that the value is a
// double, as in 1e+300.
TEST(NumberText, DoublesAreShortestRoundTripWithWholeValuesMarked) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {16000, "16000.0"},     {12345, "12345.0"},   {0.2, "0.2"},
        {5.000001, "5.000001"}, {-1, "-1.0"},         {0, "0.0"},
        {-0.0, "-0.0"},         {22050.5, "22050.5"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e300, "1e+300"},      {2.0, "2.0"},         {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {INFINITY, "inf"},      {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDouble(c.value), c.text);
        // NaN is unequal even to itself, so reading it back could not pass the comparison.
        if (std::isfinite(c.value)) {
            // The comparison treats -0.0 and 0.0 as equal; the sign of zero is checked by the text
            // alone.
            EXPECT_EQ(std::stod(formatDouble(c.value)), c.value) << c.text;
        }
    }
}

// The rows sit on both sides of each limit. 9999999999999998 is the largest double below 1e16 and
// is still written out, while 1e16 switches to an exponent; at the small end 0.0001 stays plain
// and 0.000099 becomes 9.9e-05. The exponent has at least two digits.
TEST(NumberText, DoublesArePlainDecimalsFromTenToTheMinusFourUpToBelowTenToTheSixteen) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100000, "100000.0"},
        {500000, "500000.0"},
        {-250000, "-250000.0"},
        {0.0001, "0.0001"},
        {0.00015, "0.00015"},
        {-0.0001, "-0.0001"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e17, "1.5e+17"},
        {1e-5, "1e-05"},
        {0.000099, "9.9e-05"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDouble(c.value), c.text);
        // std::stod may throw out_of_range for a subnormal value such as 5e-324, where strtod
        // still returns it.
        EXPECT_EQ(std::strtod(formatDouble(c.value).c_str(), nullptr), c.value) << c.text;
    }
}

// Lists keep their order, with a comma and a space between elements. Hexadecimal is padded to
// eight lowercase digits, so the width does not depend on the value.
TEST(NumberText, ListsAndFlags) {
    EXPECT_EQ(formatList(std::vector<std::int32_t>{}), "[]");
    EXPECT_EQ(formatList(std::vector<std::int32_t>{1234}), "[1234]");
    EXPECT_EQ(formatList(std::vector<std::int32_t>{1234, -5678, 0}), "[1234, -5678, 0]");
    EXPECT_EQ(formatHex32(9), "0x00000009");
    EXPECT_EQ(formatHex32(0xDEADBEEF), "0xdeadbeef");
}

// The comparison is exact, so the order of keys and the lack of spaces are part of the contract.
// Without a payload "data" is left out; without a context "context" is left out, but an empty
// context is written as {}. A whole sample rate is the number 48000 in metadata, unlike the string
// "16000.0" in a context. Control characters below 0x20 are escaped, while the slash, é and 0x7F
// pass as they are.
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
        // Readers split the stream at line feeds, so a raw one inside a record would break it in
        // two.
        EXPECT_EQ(json.find('\n'), std::string::npos);
        EXPECT_TRUE(nlohmann::json::accept(json)) << json;
    }
}

TEST(Envelope, EveryTextBecomesValidUTF8) {
    // One U+FFFD for each maximal subpart of an ill-formed sequence; well-formed text passes as it is.
    const std::string fffd = "\xEF\xBF\xBD";
    // What counts is whether the bytes so far could still begin a valid character. E2 82 could, so
    // together they give one replacement. E0 80 could not, because E0 must be followed by A0 to
    // BF; E0 is therefore replaced alone, and 80 and AF each after it. The surrogate and the value
    // above U+10FFFF fall apart in the same way, into three and four. The row with a zero byte
    // passes its length, since a plain literal would end there.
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
        // `out` is already in its escaped JSON form, so it can be placed between quotes without
        // further work.
        const std::string quoted = "\"" + c.out + "\"";
        EXPECT_EQ(json, R"({"timestamp":"2025-01-31T09:15:30.250Z","message_type":"debug","data":{"message":)" +
                            quoted + R"(,"context":{)" + quoted + ":" + quoted + "}}}")
            << json;
        ASSERT_TRUE(nlohmann::json::accept(json)) << json;

        std::string metadataJSON;
        encodeJSON(AudioStreamMetadata(48000, 2, 32, true, c.in, c.in, c.in, c.in), metadataJSON);
        ASSERT_TRUE(nlohmann::json::accept(metadataJSON)) << metadataJSON;
        // The decoder undoes escapes, so the expected text goes through a parser too: for the row
        // with a zero byte both sides hold that byte and not the six characters of its escape.
        EXPECT_EQ(decodeAudioStreamMetadata(metadataJSON).deviceName(),
                  nlohmann::json::parse(quoted).get<std::string>());
    }
}

// The leap-day row carries 999.9 ms and must be cut, not rounded: rounding would move it to
// midnight on 1 March.
TEST(Envelope, TimestampsAreTwentyFourCharactersOfUTCWithMilliseconds) {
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
        // The text already in the caller's string must survive the exception, so that a failed
        // record leaves no half-written JSON behind it.
        std::string out = "kept";
        const Message message(kNoon, MessageType::metadata,
                              AudioStreamMetadata(rate, 2, 32, true, "audio", {}, {}, "pcm_f32le"));
        EXPECT_THROW(encodeJSON(message, out), EncodingError);
        EXPECT_EQ(out, "kept");
    }
}

// Comparing the decoded payloads keeps "no context" apart from "empty context", a difference that
// a decoder could easily lose.
TEST(Envelope, RoundTripsThroughDecoding) {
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
    // A rate written with a decimal point is accepted as well, although the encoder itself writes
    // 48000.
    EXPECT_EQ(decodeAudioStreamMetadata(R"({"sample_rate":48000.0,"channels_per_frame":2,"bits_per_channel":32,)"
                                        R"("is_float":true,"capture_mode":"audio","encoding":"pcm_f32le"})")
                  .sampleRate(),
              48000);
}

TEST(Envelope, DecodingRefusesMalformedValues) {
    const std::string meta = R"("sample_rate":48000,"channels_per_frame":2,"bits_per_channel":32,"is_float":true,)"
                             R"("capture_mode":"audio","encoding":"pcm_f32le")";
    // Several rows have the right shape and fail only on the value: month 13 matches the digit
    // pattern, and "INFO" differs from a known type only in case. A missing required member, such
    // as the message beside a context, is an error too.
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
        // The old member ends at the next comma or closing brace, which works because no value in
        // `meta` contains either. For with("channels_per_frame", "-1") the piece from the key up
        // to the comma after 2 is replaced.
        const auto end = text.find_first_of(",}", at);
        return text.replace(at, end - at, "\"" + key + "\":" + value);
    };
    // 4294967296 is 2 to the power of 32, so a decoder that narrowed it to 32 bits without a check
    // would see 0. The last row shows that an optional member may be absent but not of the wrong
    // type.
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

    // Null does not stand in for the required message, whereas a context that is absent simply
    // decodes to no context.
    EXPECT_THROW(decodeLogData(R"({"message":null})"), DecodingError);
    EXPECT_EQ(decodeLogData(R"({"message":"m"})").context, std::nullopt);
}

// "streamStart" is the name of the enumerator, not its text, which is "stream_start"; accepting it
// would let two spellings into the stream.
TEST(Envelope, MessageTypesConvertOnlyFromTheirExactTexts) {
    for (auto type : {MessageType::metadata, MessageType::streamStart, MessageType::streamStop, MessageType::info,
                      MessageType::error, MessageType::debug}) {
        EXPECT_EQ(messageTypeFromText(messageTypeText(type)), type);
    }
    for (const char* text : {"Info", "warning", "streamStart", ""}) EXPECT_EQ(messageTypeFromText(text), std::nullopt);
}

// Reads everything written to a pipe until its write end closes.
class PipeReader {
public:
    // Draining begins in the constructor because a pipe holds a limited amount: if the text were
    // read only after the writing, a test with enough output would block in its own write.
    PipeReader() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        readFd_ = fds[0];
        writeFd = fds[1];
        // Both descriptors are stored before the thread starts, since it reads readFd_ at once.
        // From here until the join, text_ belongs to the thread.
        thread_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(readFd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
        });
    }
    // The order matters: closing the write end gives the thread its end of file, the join waits
    // for the last bytes, and only then may text_ be read. Call it exactly once, after the last
    // write: a second join would throw, and destroying the object with the thread still joinable
    // would end the process.
    std::string finish() {
        close(writeFd);
        thread_.join();
        close(readFd_);
        return text_;
    }
    // finish() closes this descriptor, so a logger that writes to it must be done by then.
    int writeFd = -1;

private:
    int readFd_ = -1;
    std::string text_;
    std::thread thread_;
};

// Returns the lines without their line feeds: "a\nb\n" gives "a" and "b". A last piece without a
// line feed is not returned but fails the test, since it means that a record was cut off.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
    return out;
}

// Six calls give five lines. The metadata with a NaN rate cannot be encoded and vanishes without
// an exception reaching the caller, so the stream start follows the debug line directly, at index
// 3.
TEST(StderrJSONLogger, WritesOneLineEachAndDropsWhatHasNoJSONForm) {
    PipeReader reader;
    {
        StderrJSONLogger logger(reader.writeFd);
        logger.info("first\nline");
        logger.info("ctx", LogContext{});
        logger.debug("debug is never filtered");
        logger.writeMessage(MessageType::metadata, AudioStreamMetadata(NAN, 2, 32, true, "audio", {}, {}, "pcm_f32le"));
        logger.writeMessage(MessageType::streamStart, std::nullopt);
        logger.error("last", LogContext{{"k", "v"}});
    }
    const auto out = lines(reader.finish());
    ASSERT_EQ(out.size(), 5U);
    std::vector<Message> decoded;
    for (const auto& line : out) decoded.push_back(decodeMessage(line));
    EXPECT_EQ(std::get<LogData>(*decoded[0].data()).message, "first\nline");
    EXPECT_EQ(std::get<LogData>(*decoded[1].data()).context, LogContext{});
    EXPECT_EQ(decoded[2].type(), MessageType::debug);
    EXPECT_EQ(decoded[3].type(), MessageType::streamStart);
    EXPECT_FALSE(decoded[3].data().has_value());
    EXPECT_EQ(decoded[4].type(), MessageType::error);
    // Equal timestamps are allowed, because lines written within the same millisecond carry the
    // same text.
    for (std::size_t i = 1; i < decoded.size(); ++i) EXPECT_LE(decoded[i - 1].timestamp(), decoded[i].timestamp());
}

// Thread "a" writes short lines and thread "b" lines of more than 9000 bytes. The system keeps a
// pipe write in one piece only up to PIPE_BUF, which is smaller than that, so keeping the long
// lines whole is up to the logger that both threads share.
TEST(StderrJSONLogger, LinesFromTwoThreadsNeverInterleave) {
    constexpr int kLinesPerThread = 2000;
    PipeReader reader;
    {
        StderrJSONLogger logger(reader.writeFd);
        auto writer = [&logger](const std::string& who) {
            // Some lines longer than a pipe takes in one piece.
            const std::string padding(who == "a" ? 10 : 9000, 'x');
            for (int i = 0; i < kLinesPerThread; ++i)
                logger.info("line", LogContext{{"who", who}, {"i", std::to_string(i)}, {"pad", padding}});
        };
        std::thread a(writer, "a");
        std::thread b(writer, "b");
        a.join();
        b.join();
    }
    std::map<std::string, int> next;
    for (const auto& line : lines(reader.finish())) {
        const LogData data = std::get<LogData>(*decodeMessage(line).data());
        std::map<std::string, std::string> context(data.context->begin(), data.context->end());
        // Each thread has its own counter, which the map starts at 0 on first use. The order
        // between the threads is left open, but a lost, repeated or overtaken line within one of
        // them breaks its count, and a mixed line already fails to decode.
        EXPECT_EQ(context["i"], std::to_string(next[context["who"]]++));
    }
    EXPECT_EQ(next["a"], kLinesPerThread);
    EXPECT_EQ(next["b"], kLinesPerThread);
}

// The calls go through log() and not through the local object, so the entries prove that the
// replacement is what callers of log() get while the ScopedLogger lives.
TEST(BrevloLogging, ReplacingTheLoggerRedirectsEveryCall) {
    test::ScopedLogger logger;
    log()->info("plain");
    log()->error("with context", LogContext{{"k", "v"}});
    log()->writeMessage(MessageType::streamStop, std::nullopt);
    const auto entries = logger->entries();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].context, std::nullopt);
    EXPECT_EQ(entries[1].value("k"), "v");
    EXPECT_EQ(entries[2].type, MessageType::streamStop);
}

// TextOnly overrides the three text methods and leaves writeMessage to the base class, whose
// version must not turn a typed message into text: only the info call is counted.
TEST(BrevloLogging, ALoggerWithoutTypedMessagesDropsThem) {
    struct TextOnly : BrevloLogger {
        int calls = 0;
        void debug(const std::string&, const std::optional<LogContext>&) override { ++calls; }
        void info(const std::string&, const std::optional<LogContext>&) override { ++calls; }
        void error(const std::string&, const std::optional<LogContext>&) override { ++calls; }
    } logger;
    // The call with a single argument needs the base type: the overrides hide the base's info and
    // take a second argument without a default.
    BrevloLogger& base = logger;
    base.writeMessage(MessageType::metadata, metadata48k());
    base.info("counted");
    EXPECT_EQ(logger.calls, 1);
}

}  // namespace
}  // namespace brevlo
