/*
 * Drives the binary output handler through its two injected calls, write and poll, and checks
 * which bytes arrive at the descriptor and in which pieces. The fixture's tests swap both calls
 * for functions that consume a queue of outcomes and record what the handler asked for; they reach
 * the script through one file-level pointer, set before a test and cleared after it. The last test
 * uses a real pipe and a reader thread instead, with a write wrapper that counts refusals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "cli/binary_output_handler.h"
#include "support/capturing_logger.h"

namespace brevlo {
namespace {

// Nothing is opened under this number: the scripted calls only compare it, which shows that the
// handler passes on the descriptor it was built with.
constexpr int kFd = 42;

// Accepting zero bytes is a success, not a failure: take(0) makes the write return 0, and the
// handler is expected to offer the same bytes again.
struct WriteStep {
    std::int64_t accept;  // >= 0: takes at most this many bytes; < 0: fails with `error`
    int error;
};
constexpr WriteStep take(std::int64_t bytes) { return {bytes, 0}; }
constexpr WriteStep fail(int error) { return {-1, error}; }

// Since zero marks a failure, a poll that times out cannot be scripted; with the unlimited timeout
// that scriptedPoll expects, none can occur.
struct PollStep {
    short revents;  // 0: fails with `error`
    int error;
};
constexpr PollStep ready(short revents = POLLOUT) { return {revents, 0}; }
constexpr PollStep pollFails(int error) { return {0, error}; }

struct WriteCall {
    std::ptrdiff_t offset;  // from the first byte of the chunk
    std::size_t length;
    friend bool operator==(const WriteCall&, const WriteCall&) = default;
};

// A scripted descriptor: plain function pointers cannot capture, so the fixture installs one.
struct ScriptedDescriptor {
    std::deque<WriteStep> writeSteps;  // once used up, every write takes all it is given
    std::deque<PollStep> pollSteps;    // once used up, the descriptor is writable
    const std::uint8_t* chunk = nullptr;
    std::vector<WriteCall> writes;
    int polls = 0;
    std::vector<std::uint8_t> received;
};
// Null outside the fixture's tests. The scripted functions dereference it unchecked, so they may
// run only between SetUp and TearDown.
ScriptedDescriptor* scripted = nullptr;

ssize_t scriptedWrite(int fd, const void* bytes, std::size_t length) {
    EXPECT_EQ(fd, kFd);
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    // The offset has a meaning only if the handler writes straight from the caller's buffer and
    // send() has set `chunk` first. With 3 of 16 bytes taken, the next call is recorded as {3,
    // 13}.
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
    // The cap stops a generous step from reading past the chunk: accept 5 with 2 bytes left takes
    // 2.
    const std::size_t taken = std::min(length, static_cast<std::size_t>(step.accept));
    scripted->received.insert(scripted->received.end(), first, first + taken);
    return static_cast<ssize_t>(taken);
}

int scriptedPoll(pollfd* fds, nfds_t count, int timeout) {
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(fds[0].fd, kFd);
    EXPECT_EQ(fds[0].events, POLLOUT);
    // A timeout of -1 waits without limit, so a slow reader delays a chunk and does not cut it
    // short.
    EXPECT_EQ(timeout, -1);
    ++scripted->polls;
    PollStep step = ready();
    if (!scripted->pollSteps.empty()) {
        step = scripted->pollSteps.front();
        scripted->pollSteps.pop_front();
    }
    if (step.revents == 0) {
        errno = step.error;
        return -1;
    }
    // POLLNVAL and POLLHUP also arrive with a return value of 1, as from the real poll, so the
    // handler has to look at the flags to tell them from POLLOUT.
    fds[0].revents = step.revents;
    return 1;
}

class BinaryAudioOutputHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { scripted = &descriptor; }
    void TearDown() override { scripted = nullptr; }

    void send(const std::vector<std::uint8_t>& chunk) {
        descriptor.chunk = chunk.data();
        handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    }

    test::ScopedLogger logger;
    ScriptedDescriptor descriptor;
    // One handler serves all the rows of a table test, so anything it kept from a chunk that
    // failed would show up in the next one.
    BinaryAudioOutputHandler handler{kFd, scriptedWrite, scriptedPoll};
};

// Consecutive values expose a lost, repeated or misplaced byte: counting(8, 100) gives 100 to 107.
std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Each row scripts the outcomes and lists the calls they must lead to. In the row that keeps the
// frame whole, take(5) leaves 11 bytes at offset 5, the two refusals each cost one poll and a
// repeat of {5, 11}, take(2) moves on to {7, 9}, and the write after the script takes the rest:
// five writes and two polls.
TEST_F(BinaryAudioOutputHandlerTest, ChunkReachesTheDescriptorWholeOrUpToAHardFailure) {
    const struct {
        const char* name;
        std::vector<WriteStep> writeSteps;
        std::vector<PollStep> pollSteps;
        std::vector<WriteCall> writes;
        int polls;
        std::size_t delivered;  // leading bytes of the 16-byte chunk that arrive
    } cases[] = {
        {"one write", {}, {}, {{0, 16}}, 0, 16},
        {"short writes continue at the first byte not taken",
         {take(3), take(0), take(5)},
         {},
         {{0, 16}, {3, 13}, {3, 13}, {8, 8}},
         0,
         16},
        {"EINTR repeats the same write",
         {fail(EINTR), take(6), fail(EINTR)},
         {},
         {{0, 16}, {0, 16}, {6, 10}, {6, 10}},
         0,
         16},
        {"EAGAIN first waits for the descriptor", {fail(EAGAIN)}, {}, {{0, 16}, {0, 16}}, 1, 16},
        {"EAGAIN after part of the chunk keeps the frame whole",
         {take(5), fail(EWOULDBLOCK), fail(EAGAIN), take(2)},
         {},
         {{0, 16}, {5, 11}, {5, 11}, {5, 11}, {7, 9}},
         2,
         16},
        {"an interrupted wait is repeated", {fail(EAGAIN)}, {pollFails(EINTR), ready()}, {{0, 16}, {0, 16}}, 2, 16},
        {"EBADF ends the chunk", {take(4), fail(EBADF)}, {}, {{0, 16}, {4, 12}}, 0, 4},
        {"EPIPE ends the chunk", {fail(EPIPE)}, {}, {{0, 16}}, 0, 0},
        {"a failed wait ends the chunk", {take(7), fail(EAGAIN)}, {pollFails(ENOMEM)}, {{0, 16}, {7, 9}}, 1, 7},
        {"an invalid descriptor ends the chunk", {fail(EAGAIN)}, {ready(POLLNVAL)}, {{0, 16}}, 1, 0},
        {"a hung-up descriptor is left to the next write",
         {fail(EAGAIN), fail(EPIPE)},
         {ready(POLLHUP)},
         {{0, 16}, {0, 16}},
         1,
         0},
    };
    const std::vector<std::uint8_t> chunk = counting(16, 0);
    // These values do not occur in the 16-byte chunk, so leftovers of a failed chunk could not
    // pass for part of this one.
    const std::vector<std::uint8_t> next = counting(8, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The assignment empties the scripts and the records but keeps the object's address, so
        // `scripted` stays valid.
        descriptor = {};
        descriptor.writeSteps.assign(c.writeSteps.begin(), c.writeSteps.end());
        descriptor.pollSteps.assign(c.pollSteps.begin(), c.pollSteps.end());

        send(chunk);
        EXPECT_EQ(descriptor.writes, c.writes);
        EXPECT_EQ(descriptor.polls, c.polls);
        std::vector<std::uint8_t> expected(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(c.delivered));
        EXPECT_EQ(descriptor.received, expected);

        // The next chunk starts afresh and arrives whole.
        descriptor.writes.clear();
        // The first chunk has used up the row's script, so this one meets a descriptor that takes
        // everything. `received` was not cleared, which is why `expected` grows by the new bytes
        // below.
        send(next);
        EXPECT_EQ(descriptor.writes, (std::vector<WriteCall>{{0, 8}}));
        expected.insert(expected.end(), next.begin(), next.end());
        EXPECT_EQ(descriptor.received, expected);
    }
    // The rows that end in a hard failure leave no log line either.
    EXPECT_TRUE(logger->entries().empty());
}

TEST_F(BinaryAudioOutputHandlerTest, EmptyOrNegativeCountWritesNothing) {
    const std::uint8_t byte = 7;
    handler.handleAudioData(&byte, 0);
    // The sign has to be checked before the count becomes a size: -1 converted to size_t would be
    // an enormous length.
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
        // The handler reads errno after this function returns to choose between waiting and giving
        // up, so the value is kept across the counter update.
        const int saved = errno;
        pipeEagains.fetch_add(1);
        errno = saved;
    }
    return written;
}

TEST(BinaryAudioOutputHandlerPipe, NonBlockingPipeReceivesEveryByteInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // The counter outlives a test run; a value left from an earlier repetition would let the
    // reader start before the pipe is full.
    pipeEagains = 0;

    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        while (pipeEagains.load() == 0) std::this_thread::yield();
        std::uint8_t buffer[1000];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) received.insert(received.end(), buffer, buffer + n);
            // Zero means that the write end is closed and the pipe drained. An interrupted read is
            // tried again; another error ends the thread.
            if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
    });

    // Odd sizes, so that a dropped or repeated byte shifts the pattern.
    std::vector<std::uint8_t> sent;
    {
        BinaryAudioOutputHandler handler(fds[1], countingWrite);
        for (std::size_t size : {std::size_t{300001}, std::size_t{77777}}) {
            std::vector<std::uint8_t> chunk(size);
            // The pattern runs 0, 2, 4, 7, 9 and so on, modulo 256. Adding sent.size() carries it
            // across the chunks, so the second starts at position 300001.
            for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<std::uint8_t>((sent.size() + i) * 7 / 3);
            handler.handleAudioData(chunk.data(), static_cast<std::int64_t>(chunk.size()));
            sent.insert(sent.end(), chunk.begin(), chunk.end());
        }
    }
    ::close(fds[1]);
    // The write end must be closed before this join: the read end still blocks, and the reader
    // leaves only at end of file, so joining first would hang.
    reader.join();
    ::close(fds[0]);

    EXPECT_GT(pipeEagains.load(), 0);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace brevlo
