/*
 * Runs StderrJSONLogger against a pipe and decodes what comes out, then checks how calls through
 * log() and through the BrevloLogger base reach a logger. In the pipe tests a PipeReader thread
 * collects the text while the logger writes, finish() ends the stream, lines() splits it, and
 * decodeMessage turns each line back into a Message. The logger lives in an inner scope, so it is
 * gone before finish() closes the descriptor it writes to.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/brevlo_logger.h"
#include "log/stderr_json_logger.h"
#include "support/capturing_logger.h"
#include "support/message_decoder.h"
#include "support/test_pipe.h"

namespace brevlo {
namespace {

using test::decodeMessage;

// Reads everything written to a pipe until its write end closes.
class PipeReader {
public:
    // The thread has to read while the test writes: a pipe holds a limited amount, and without a
    // reader a blocking write would wait forever once it is full.
    PipeReader() {
        int fds[2];
        EXPECT_TRUE(test::makePipe(fds));
        readFd_ = fds[0];
        writeFd = fds[1];
        thread_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(readFd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
        });
    }
    // The order matters. read() returns 0 only once the write end is closed, so closing first lets
    // the thread end, and joining before text_ is read avoids a data race. Call it exactly once,
    // since a std::thread that is destroyed while joinable terminates the program.
    std::string finish() {
        close(writeFd);
        thread_.join();
        close(readFd_);
        return text_;
    }
    int writeFd = -1;

private:
    int readFd_ = -1;
    std::string text_;
    std::thread thread_;
};

// For "a\nb\n" start moves 0, 2, 4 and ends equal to the size. An unfinished last line would leave
// start short of it and fail the check. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
    return out;
}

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
    // Six calls give five lines, because the metadata with the NaN rate is dropped without
    // disturbing the lines around it.
    ASSERT_EQ(out.size(), 5U);
    std::vector<Message> decoded;
    for (const auto& line : out) decoded.push_back(decodeMessage(line));
    EXPECT_EQ(std::get<LogData>(*decoded[0].data()).message, "first\nline");
    // An empty context must come back as an empty one, not as a missing one.
    EXPECT_EQ(std::get<LogData>(*decoded[1].data()).context, LogContext{});
    EXPECT_EQ(decoded[2].type(), MessageType::debug);
    EXPECT_EQ(decoded[3].type(), MessageType::streamStart);
    EXPECT_FALSE(decoded[3].data().has_value());
    EXPECT_EQ(decoded[4].type(), MessageType::error);
    // Equal neighbours are allowed, since several lines can be written within the same
    // millisecond.
    for (std::size_t i = 1; i < decoded.size(); ++i) EXPECT_LE(decoded[i - 1].timestamp(), decoded[i].timestamp());
}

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
    // Holds the number expected next from each writer, starting at 0. The threads may mix in any
    // order, but a lost, repeated or swapped line of one writer breaks its count.
    std::map<std::string, int> next;
    for (const auto& line : lines(reader.finish())) {
        const LogData data = std::get<LogData>(*decodeMessage(line).data());
        std::map<std::string, std::string> context(data.context->begin(), data.context->end());
        EXPECT_EQ(context["i"], std::to_string(next[context["who"]]++));
    }
    EXPECT_EQ(next["a"], kLinesPerThread);
    EXPECT_EQ(next["b"], kLinesPerThread);
}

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

TEST(BrevloLogging, ALoggerWithoutTypedMessagesDropsThem) {
    struct TextOnly : BrevloLogger {
        int calls = 0;
        void debug(const std::string&, const std::optional<LogContext>&) override { ++calls; }
        void info(const std::string&, const std::optional<LogContext>&) override { ++calls; }
        void error(const std::string&, const std::optional<LogContext>&) override { ++calls; }
    } logger;
    // The overrides in TextOnly take two arguments and hide the base's names, so the one-argument
    // info below is reachable through the base. writeMessage is not overridden, and its typed
    // message must not end up in a text call.
    BrevloLogger& base = logger;
    base.writeMessage(MessageType::metadata, AudioStreamMetadata(48000, 2, 32, true, "audio", {}, {}, "pcm_f32le"));
    base.info("counted");
    EXPECT_EQ(logger.calls, 1);
}

}  // namespace
}  // namespace brevlo
