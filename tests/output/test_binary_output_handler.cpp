#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "output/binary_output_handler.h"
#include "support/capturing_logger.h"

namespace brevlo {
namespace {

constexpr int kFd = 42;

struct WriteStep {
    std::int64_t accept;  // >= 0: takes at most this many bytes; < 0: fails with `error`
    int error;
};
constexpr WriteStep take(std::int64_t bytes) { return {bytes, 0}; }
constexpr WriteStep fail(int error) { return {-1, error}; }

using Clock = BinaryAudioOutputHandler::Clock;
using std::chrono::milliseconds;
constexpr milliseconds kStallLimit{2000};
constexpr int kSlice = static_cast<int>(BinaryAudioOutputHandler::kWaitSlice.count());

struct PollStep {
    short revents;  // non-zero: ready; 0: fails with `error`, or times out when `error` is 0
    int error;
    int elapses;          // milliseconds of the fake clock the call takes; -1: its whole timeout
    bool beginsShutdown;  // beginShutdown(kStallLimit) is called while the wait is under way
};
constexpr PollStep ready(short revents = POLLOUT) { return {revents, 0, 0, false}; }
constexpr PollStep readyAfter(int elapses) { return {POLLOUT, 0, elapses, false}; }
constexpr PollStep pollFails(int error, int elapses = 0) { return {0, error, elapses, false}; }
constexpr PollStep timesOut() { return {0, 0, -1, false}; }
constexpr PollStep shutdownBegins() { return {0, 0, -1, true}; }

struct WriteCall {
    std::ptrdiff_t offset;  // from the first byte of the chunk
    std::size_t length;
    friend bool operator==(const WriteCall&, const WriteCall&) = default;
};

// A scripted descriptor and a fake clock: plain function pointers cannot capture, so the fixture
// installs one.
struct ScriptedDescriptor {
    std::deque<WriteStep> writeSteps;  // once used up, every write takes all it is given
    std::deque<PollStep> pollSteps;    // once used up, the descriptor is writable
    const std::uint8_t* chunk = nullptr;
    std::vector<WriteCall> writes;
    int polls = 0;
    std::vector<int> pollTimeouts;
    std::vector<std::uint8_t> received;
    Clock::time_point now{std::chrono::hours(1)};
    BinaryAudioOutputHandler* handler = nullptr;  // for beginsShutdown
};
ScriptedDescriptor* scripted = nullptr;

Clock::time_point fakeNow() noexcept { return scripted->now; }

ssize_t scriptedWrite(int fd, const void* bytes, std::size_t length) {
    EXPECT_EQ(fd, kFd);
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    scripted->writes.push_back({first - scripted->chunk, length});
    WriteStep step = take(static_cast<std::int64_t>(length));
    if (!scripted->writeSteps.empty()) {
        step = scripted->writeSteps.front();
        scripted->writeSteps.pop_front();
    }
    if (step.accept < 0) {
        errno = step.error;
        return -1;
    }
    const std::size_t taken = std::min(length, static_cast<std::size_t>(step.accept));
    scripted->received.insert(scripted->received.end(), first, first + taken);
    return static_cast<ssize_t>(taken);
}

int scriptedPoll(pollfd* fds, nfds_t count, int timeout) {
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(fds[0].fd, kFd);
    EXPECT_EQ(fds[0].events, POLLOUT);
    // Never unbounded: a wait must see shutdown begin. Never zero: no busy loop.
    EXPECT_GT(timeout, 0);
    ++scripted->polls;
    scripted->pollTimeouts.push_back(timeout);
    PollStep step = ready();
    if (!scripted->pollSteps.empty()) {
        step = scripted->pollSteps.front();
        scripted->pollSteps.pop_front();
    }
    if (step.beginsShutdown) scripted->handler->beginShutdown(kStallLimit);
    EXPECT_LE(step.elapses, timeout);
    scripted->now += milliseconds(step.elapses < 0 ? timeout : step.elapses);
    if (step.revents != 0) {
        fds[0].revents = step.revents;
        return 1;
    }
    if (step.error == 0) return 0;
    errno = step.error;
    return -1;
}

class BinaryAudioOutputHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted = &descriptor;
        descriptor.handler = &handler;
    }
    void TearDown() override { scripted = nullptr; }

    void send(const std::vector<std::uint8_t>& chunk, BinaryAudioOutputHandler* to = nullptr) {
        descriptor.chunk = chunk.data();
        (to != nullptr ? *to : handler).handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    }

    test::ScopedLogger logger;
    ScriptedDescriptor descriptor;
    BinaryAudioOutputHandler handler{kFd, scriptedWrite, scriptedPoll, fakeNow};
};

std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST_F(BinaryAudioOutputHandlerTest, ChunkReachesTheDescriptorWholeOrUpToAHardFailure) {
    const struct {
        const char* name;
        std::vector<WriteStep> writeSteps;
        std::vector<PollStep> pollSteps;
        std::vector<WriteCall> writes;
        int polls;
        std::size_t delivered;  // leading bytes of the 16-byte chunk that arrive
        int failure;            // 0, or the error that ends the stream for good
    } cases[] = {
        {"one write", {}, {}, {{0, 16}}, 0, 16, 0},
        {"short writes continue at the first byte not taken",
         {take(3), take(0), take(5)},
         {},
         {{0, 16}, {3, 13}, {3, 13}, {8, 8}},
         0,
         16,
         0},
        {"EINTR repeats the same write",
         {fail(EINTR), take(6), fail(EINTR)},
         {},
         {{0, 16}, {0, 16}, {6, 10}, {6, 10}},
         0,
         16,
         0},
        {"EAGAIN first waits for the descriptor", {fail(EAGAIN)}, {}, {{0, 16}, {0, 16}}, 1, 16, 0},
        {"EAGAIN after part of the chunk keeps the frame whole",
         {take(5), fail(EWOULDBLOCK), fail(EAGAIN), take(2)},
         {},
         {{0, 16}, {5, 11}, {5, 11}, {5, 11}, {7, 9}},
         2,
         16,
         0},
        {"an interrupted wait is repeated", {fail(EAGAIN)}, {pollFails(EINTR), ready()}, {{0, 16}, {0, 16}}, 2, 16, 0},
        {"EBADF ends the stream", {take(4), fail(EBADF)}, {}, {{0, 16}, {4, 12}}, 0, 4, EBADF},
        {"EPIPE ends the stream", {fail(EPIPE)}, {}, {{0, 16}}, 0, 0, EPIPE},
        {"EIO ends the stream", {take(8), fail(EIO)}, {}, {{0, 16}, {8, 8}}, 0, 8, EIO},
        {"ECONNRESET ends the stream", {fail(ECONNRESET)}, {}, {{0, 16}}, 0, 0, ECONNRESET},
        {"a failed wait ends the stream",
         {take(7), fail(EAGAIN)},
         {pollFails(ENOMEM)},
         {{0, 16}, {7, 9}},
         1,
         7,
         ENOMEM},
        {"an invalid descriptor ends the stream", {fail(EAGAIN)}, {ready(POLLNVAL)}, {{0, 16}}, 1, 0, EBADF},
        {"a hung-up descriptor is left to the next write",
         {fail(EAGAIN), fail(EPIPE)},
         {ready(POLLHUP)},
         {{0, 16}, {0, 16}},
         1,
         0,
         EPIPE},
    };
    const std::vector<std::uint8_t> chunk = counting(16, 0);
    const std::vector<std::uint8_t> next = counting(8, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        descriptor = {};
        BinaryAudioOutputHandler fresh(kFd, scriptedWrite, scriptedPoll, fakeNow);
        int failures = 0;
        fresh.setFailureHandler([&failures] { ++failures; });
        descriptor.writeSteps.assign(c.writeSteps.begin(), c.writeSteps.end());
        descriptor.pollSteps.assign(c.pollSteps.begin(), c.pollSteps.end());

        send(chunk, &fresh);
        EXPECT_EQ(descriptor.writes, c.writes);
        EXPECT_EQ(descriptor.polls, c.polls);
        std::vector<std::uint8_t> expected(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(c.delivered));
        EXPECT_EQ(descriptor.received, expected);
        EXPECT_EQ(fresh.writeFailed(), c.failure != 0);

        // The next chunk arrives whole, or, after a failure, not at all: a chunk that went on
        // after a cut would start in the middle of a frame.
        descriptor.writes.clear();
        send(next, &fresh);
        if (c.failure == 0) {
            EXPECT_EQ(descriptor.writes, (std::vector<WriteCall>{{0, 8}}));
            expected.insert(expected.end(), next.begin(), next.end());
        } else {
            EXPECT_TRUE(descriptor.writes.empty());
        }
        EXPECT_EQ(descriptor.received, expected);
        EXPECT_EQ(fresh.bytesWritten(), expected.size());
        EXPECT_EQ(failures, c.failure != 0 ? 1 : 0);
        EXPECT_EQ(fresh.bytesDropped(), 0U);
        EXPECT_TRUE(logger->entries().empty());

        // Reported once, by whichever caller comes first, and before stream_stop.
        fresh.reportWriteFailure();
        fresh.handleStreamStop();
        const auto entries = logger->entries();
        ASSERT_EQ(entries.size(), c.failure != 0 ? 2U : 1U);
        EXPECT_EQ(entries.back().type, MessageType::streamStop);
        if (c.failure != 0) {
            EXPECT_EQ(entries[0].type, MessageType::error);
            EXPECT_EQ(entries[0].message, "Failed to write audio data");
            EXPECT_EQ(entries[0].value("error"), std::string(std::strerror(c.failure)));
            EXPECT_EQ(entries[0].value("bytes_written"), std::to_string(c.delivered));
        }
        logger->clear();
    }
}

TEST_F(BinaryAudioOutputHandlerTest, AFailureIsReportedWithTheErrorsName) {
    const struct {
        int error;
        const char* name;
    } cases[] = {{EIO, "EIO"},     {ECONNRESET, "ECONNRESET"}, {ENOSPC, "ENOSPC"},
                 {EPIPE, "EPIPE"}, {EBADF, "EBADF"},           {EDQUOT, "EDQUOT"},
                 {EFBIG, "EFBIG"}, {ENOTCONN, "ENOTCONN"},     {ENOTDIR, "20"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        descriptor = {};
        descriptor.writeSteps = {take(12), fail(c.error)};
        BinaryAudioOutputHandler fresh(kFd, scriptedWrite, scriptedPoll, fakeNow);
        send(counting(16, 0), &fresh);
        fresh.reportWriteFailure();
        fresh.reportWriteFailure();
        const auto entries = logger->entries();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].context,
                  (LogContext{{"error", std::strerror(c.error)}, {"errno", c.name}, {"bytes_written", "12"}}));
        logger->clear();
    }
}

std::vector<PollStep> repeated(std::size_t times, PollStep step) { return std::vector<PollStep>(times, step); }

// A reader that stops reading: before shutdown the wait has no end; once shutdown has begun, the
// limit counted from its start abandons the stream, progress or not, and the count says what was
// dropped.
TEST_F(BinaryAudioOutputHandlerTest, AStallDuringShutdownAbandonsTheStreamAndCountsWhatItDrops) {
    const struct {
        const char* name;
        bool shutdownFirst;
        std::vector<WriteStep> writeSteps;
        std::vector<PollStep> pollSteps;
        std::vector<int> pollTimeouts;
        std::size_t delivered;  // leading bytes of the 16-byte chunk that arrive
        bool abandoned;         // the rest of the chunk and the next chunk are dropped
        bool failed = false;    // a hard failure ended the stream instead
    } cases[] = {
        {"before shutdown a minute of stall is waited out",
         false,
         {take(5), fail(EAGAIN)},
         [] {
             auto steps = repeated(600, timesOut());
             steps.push_back(ready());
             return steps;
         }(),
         std::vector<int>(601, kSlice),
         16,
         false},
        {"a stall of the limit abandons the stream", true, {take(5), fail(EAGAIN)}, {timesOut()}, {2000}, 5, true},
        {"a wake-up that brings no progress keeps the stall's start",
         true,
         {take(5), fail(EAGAIN), fail(EAGAIN)},
         {readyAfter(1500), timesOut()},
         {2000, 500},
         5,
         true},
        {"an interrupted wait keeps its deadline",
         true,
         {fail(EAGAIN)},
         {pollFails(EINTR, 800), timesOut()},
         {2000, 1200},
         0,
         true},
        // A reader slower than the stream must not stretch the shutdown to the length of
        // what is still held.
        {"progress does not extend the limit",
         true,
         {fail(EAGAIN), take(4), fail(EAGAIN)},
         {readyAfter(1900), timesOut()},
         {2000, 100},
         4,
         true},
        {"a stall older than the shutdown gets the whole limit from its start",
         false,
         {take(3), fail(EAGAIN)},
         {timesOut(), shutdownBegins(), timesOut()},
         {kSlice, kSlice, 2000 - kSlice},
         3,
         true},
        {"a hard failure during shutdown is no stall", true, {take(4), fail(EPIPE)}, {}, {}, 4, false, true},
    };
    const std::vector<std::uint8_t> chunk = counting(16, 0);
    const std::vector<std::uint8_t> next = counting(8, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        descriptor = {};
        BinaryAudioOutputHandler fresh(kFd, scriptedWrite, scriptedPoll, fakeNow);
        descriptor.handler = &fresh;
        descriptor.writeSteps.assign(c.writeSteps.begin(), c.writeSteps.end());
        descriptor.pollSteps.assign(c.pollSteps.begin(), c.pollSteps.end());
        if (c.shutdownFirst) fresh.beginShutdown(kStallLimit);

        send(chunk, &fresh);
        EXPECT_EQ(descriptor.pollTimeouts, c.pollTimeouts);
        EXPECT_TRUE(descriptor.pollSteps.empty());
        std::vector<std::uint8_t> expected(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(c.delivered));
        EXPECT_EQ(descriptor.received, expected);
        EXPECT_EQ(fresh.bytesDropped(), c.abandoned ? chunk.size() - c.delivered : 0U);

        descriptor.writes.clear();
        send(next, &fresh);
        if (c.abandoned) {
            EXPECT_TRUE(descriptor.writes.empty());
            EXPECT_EQ(fresh.bytesDropped(), chunk.size() - c.delivered + next.size());
        } else if (c.failed) {
            EXPECT_TRUE(descriptor.writes.empty());
            EXPECT_EQ(fresh.bytesDropped(), 0U);
        } else {
            EXPECT_EQ(descriptor.writes, (std::vector<WriteCall>{{0, 8}}));
            expected.insert(expected.end(), next.begin(), next.end());
            EXPECT_EQ(fresh.bytesDropped(), 0U);
        }
        EXPECT_EQ(descriptor.received, expected);
        EXPECT_EQ(fresh.writeFailed(), c.failed);

        // The count comes before stream_stop, where a reader may stop reading.
        EXPECT_TRUE(logger->entries().empty());
        fresh.handleStreamStop();
        const auto entries = logger->entries();
        ASSERT_EQ(entries.size(), c.abandoned || c.failed ? 2U : 1U);
        if (c.failed) {
            EXPECT_EQ(entries[0].message, "Failed to write audio data");
        }
        if (c.abandoned) {
            EXPECT_EQ(entries[0].type, MessageType::error);
            EXPECT_EQ(entries[0].value("bytes_dropped"), std::to_string(fresh.bytesDropped()));
        }
        EXPECT_EQ(entries.back().type, MessageType::streamStop);
        logger->clear();
    }
}

TEST_F(BinaryAudioOutputHandlerTest, EmptyOrNegativeCountWritesNothing) {
    const std::uint8_t byte = 7;
    handler.handleAudioData(&byte, 0);
    handler.handleAudioData(&byte, -1);
    handler.handleAudioData(nullptr, 0);
    EXPECT_TRUE(descriptor.writes.empty());
}

TEST_F(BinaryAudioOutputHandlerTest, StreamEventsGoToTheLoggerNotTheDescriptor) {
    const AudioStreamMetadata metadata(16000, 1, 16, false, "audio", std::nullopt, std::nullopt, "pcm_s16le");
    handler.handleMetadata(metadata);
    handler.handleStreamStart();
    handler.handleStreamStop();

    const auto entries = logger->entries();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].type, MessageType::metadata);
    EXPECT_EQ(entries[0].payload, std::optional<Payload>(metadata));
    EXPECT_EQ(entries[1].type, MessageType::streamStart);
    EXPECT_EQ(entries[1].payload, std::nullopt);
    EXPECT_EQ(entries[2].type, MessageType::streamStop);
    EXPECT_EQ(entries[2].payload, std::nullopt);
    EXPECT_TRUE(descriptor.writes.empty());
}

// A real non-blocking pipe far smaller than the chunk: the reader starts only once a write has
// met EAGAIN, so the wait is certain to be exercised.
std::atomic<int> pipeEagains{0};

ssize_t countingWrite(int fd, const void* bytes, std::size_t length) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int saved = errno;
        pipeEagains.fetch_add(1);
        errno = saved;
    }
    return written;
}

TEST(BinaryAudioOutputHandlerPipe, NonBlockingPipeReceivesEveryByteInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
#if defined(F_SETPIPE_SZ)
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);  // a small pipe fills sooner; elsewhere the default one fills too
#endif
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pipeEagains = 0;

    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        while (pipeEagains.load() == 0) std::this_thread::yield();
        std::uint8_t buffer[1000];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) received.insert(received.end(), buffer, buffer + n);
            if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
    });

    // Odd sizes, so that a dropped or repeated byte shifts the pattern.
    std::vector<std::uint8_t> sent;
    {
        BinaryAudioOutputHandler handler(fds[1], countingWrite);
        for (std::size_t size : {std::size_t{300001}, std::size_t{77777}}) {
            std::vector<std::uint8_t> chunk(size);
            for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<std::uint8_t>((sent.size() + i) * 7 / 3);
            handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
            sent.insert(sent.end(), chunk.begin(), chunk.end());
        }
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_GT(pipeEagains.load(), 0);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// The descriptors a consumer hands us for standard output, each through the constructor that the
// program uses. None may block inside a write, none may change the flags of the description that
// the reader's side shares, and a reader that has gone must still end us with SIGPIPE.
enum class Kind { pipe, socket };

struct Pair {
    int readEnd = -1;
    int writeEnd = -1;
};

Pair makePair(Kind kind) {
    int fds[2] = {-1, -1};
    if (kind == Kind::pipe) {
        EXPECT_EQ(::pipe(fds), 0);
    } else {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    return {fds[0], fds[1]};
}

bool isNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Everything the read end holds now (the read end is made non-blocking for it); true once the
// read end reports the end of the stream.
bool readAvailable(int fd, std::vector<std::uint8_t>& into) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

// Waits up to five seconds for `writing`; should it still block, reads the pipe dry until it ends
// so that the test fails instead of hanging.
bool endsWithoutTheReader(std::future<void>& writing, int readEnd, std::vector<std::uint8_t>& received) {
    if (writing.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    while (writing.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        readAvailable(readEnd, received);
    return false;
}

TEST(BinaryAudioOutputHandlerDescriptor, PipeAndSocketNeverBlockInsideAWriteAndStallOnlyDuringShutdown) {
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {
#if defined(__linux__)  // elsewhere a pipe cannot get a description of its own and is written as it is
        {"pipe", Kind::pipe},
#endif
        {"socketpair", Kind::socket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair pair = makePair(c.kind);
        ASSERT_FALSE(isNonBlocking(pair.writeEnd));
        // Far more than either holds, with a pattern that shows a lost or repeated byte.
        std::vector<std::uint8_t> chunk(4 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 / 3);
        std::vector<std::uint8_t> received;
        {
            BinaryAudioOutputHandler handler(pair.writeEnd);
            auto writing = std::async(std::launch::async, [&] {
                handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
            });
            // Before shutdown a stalled reader is waited for.
            EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
            EXPECT_EQ(handler.bytesDropped(), 0U);

            handler.beginShutdown(milliseconds(200));
            EXPECT_TRUE(endsWithoutTheReader(writing, pair.readEnd, received))
                << "the write blocked where the wait could not see shutdown begin";
            EXPECT_FALSE(isNonBlocking(pair.writeEnd));

            readAvailable(pair.readEnd, received);
            ASSERT_GT(handler.bytesDropped(), 0U);
            ASSERT_EQ(received.size() + handler.bytesDropped(), chunk.size());
            EXPECT_TRUE(std::equal(received.begin(), received.end(), chunk.begin()));

            // Abandoned: the next chunk is counted, not written.
            handler.handleAudioData(chunk.data(), 1000);
            EXPECT_EQ(received.size() + handler.bytesDropped(), chunk.size() + 1000);
            EXPECT_FALSE(readAvailable(pair.readEnd, received));
            EXPECT_EQ(received.size() + handler.bytesDropped(), chunk.size() + 1000);
        }
        // The handler keeps no descriptor of the pipe behind: once the caller's own is closed,
        // the reader sees the end.
        ::close(pair.writeEnd);
        EXPECT_TRUE(readAvailable(pair.readEnd, received));
        ::close(pair.readEnd);
    }
}

TEST(BinaryAudioOutputHandlerDescriptor, ASlowReaderDuringShutdownReceivesEverything) {
    const Pair pair = makePair(Kind::pipe);
    std::vector<std::uint8_t> chunk(300001);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 / 3);
    std::vector<std::uint8_t> received;
    std::atomic<bool> written{false};
    std::thread reader([&] {
        // 4 KiB every 5 ms: far below the writer's pace, never a pause near the limit.
        while (!written.load() || !readAvailable(pair.readEnd, received)) {
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(pair.readEnd, buffer, sizeof buffer);
            if (n > 0) received.insert(received.end(), buffer, buffer + n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    {
        BinaryAudioOutputHandler handler(pair.writeEnd);
        handler.beginShutdown(kStallLimit);
        handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
        EXPECT_EQ(handler.bytesDropped(), 0U);
    }
    ::close(pair.writeEnd);
    written = true;
    reader.join();
    ::close(pair.readEnd);
    EXPECT_TRUE(received == chunk);
}

TEST(BinaryAudioOutputHandlerDescriptor, ARegularFileIsWrittenThroughTheDescriptionItShares) {
    char path[] = "/tmp/brevlo-output-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    {
        BinaryAudioOutputHandler handler(fd);
        const std::string body = "body";
        handler.handleAudioData(reinterpret_cast<const std::uint8_t*>(body.data()), 4);
        EXPECT_EQ(handler.bytesDropped(), 0U);
    }
    // One file offset for both: a description of our own would have written over the head.
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    char content[13] = {};
    EXPECT_EQ(::pread(fd, content, 12, 0), 12);
    EXPECT_STREQ(content, "headbodytail");
    ::close(fd);
}

// A file system that fills up in the middle of a frame: the file keeps whole frames only.
std::size_t diskRoom = 0;

ssize_t writeUntilFull(int fd, const void* bytes, std::size_t length) {
    if (diskRoom == 0) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t written = ::write(fd, bytes, std::min(length, diskRoom));
    if (written > 0) diskRoom -= static_cast<std::size_t>(written);
    return written;
}

TEST(BinaryAudioOutputHandlerDescriptor, AFileThatFillsUpKeepsWholeFramesOnly) {
    const struct {
        std::size_t room;
        std::size_t kept;  // 8-byte frames (stereo float) after 4 bytes of another writer
    } cases[] = {{0, 0}, {7, 0}, {8, 8}, {13, 8}, {16, 16}, {23, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        test::ScopedLogger logger;
        char path[] = "/tmp/brevlo-output-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::unlink(path);
        ASSERT_EQ(::write(fd, "head", 4), 4);
        diskRoom = c.room;
        BinaryAudioOutputHandler handler(fd, writeUntilFull);
        handler.handleMetadata(
            AudioStreamMetadata(48000, 2, 32, true, "audio", std::nullopt, std::nullopt, "pcm_f32le"));
        const std::vector<std::uint8_t> chunk = counting(24, 1);
        handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));

        EXPECT_TRUE(handler.writeFailed());
        EXPECT_EQ(handler.bytesWritten(), c.kept);
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        EXPECT_EQ(static_cast<std::size_t>(status.st_size), 4 + c.kept);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(4 + c.kept));
        handler.reportWriteFailure();
        const auto failure = logger->find("Failed to write audio data");
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->value("errno"), "ENOSPC");
        EXPECT_EQ(failure->value("bytes_written"), std::to_string(c.kept));
        ::close(fd);
    }
}

TEST(BinaryAudioOutputHandlerDescriptorDeathTest, AReaderThatHasGoneEndsTheProcessWithSigpipe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        Kind kind;
        bool goneBeforeConstruction;
    } cases[] = {
        {"pipe, reader gone while writing", Kind::pipe, false},
        {"pipe, reader gone before", Kind::pipe, true},
        {"socketpair, reader gone while writing", Kind::socket, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                std::signal(SIGPIPE, SIG_DFL);
                const Pair pair = makePair(c.kind);
                if (c.goneBeforeConstruction) ::close(pair.readEnd);
                BinaryAudioOutputHandler handler(pair.writeEnd);
                if (!c.goneBeforeConstruction) ::close(pair.readEnd);
                const std::uint8_t bytes[64] = {};
                handler.handleAudioData(bytes, sizeof bytes);
                std::_Exit(0);
            },
            testing::KilledBySignal(SIGPIPE), "");
    }
}

}  // namespace
}  // namespace brevlo
