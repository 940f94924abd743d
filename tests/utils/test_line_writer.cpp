#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "utils/line_writer.h"
#include "utils/process_shutdown.h"

namespace brevlo {
namespace {

using std::chrono::milliseconds;
constexpr int kFd = 43;
constexpr int kSlice = static_cast<int>(kWritableWaitSlice.count());
constexpr int kLimit = static_cast<int>(ProcessShutdown::kStallLimit.count());

// One scripted answer of write(): takes up to `accept` bytes, or fails with `error`.
struct WriteStep {
    long accept;
    int error;
};
constexpr WriteStep take(long bytes) { return {bytes, 0}; }
constexpr WriteStep fail(int error) { return {-1, error}; }

// One scripted answer of poll(): ready after `elapses` ms, or (ready false) a timeout that uses
// the whole wait, or a failure with `error`.
struct PollStep {
    bool ready;
    int error;
    int elapses;
};
constexpr PollStep readyAfter(int elapses) { return {true, 0, elapses}; }
constexpr PollStep timesOut() { return {false, 0, -1}; }
constexpr PollStep pollFails(int error, int elapses) { return {false, error, elapses}; }

struct Script {
    std::deque<WriteStep> writes;  // once used up, every write takes all
    std::deque<PollStep> polls;    // once used up, ready at once
    std::vector<int> pollTimeouts;
    std::string received;
    SteadyClock::time_point now = SteadyClock::time_point(std::chrono::hours(1));
};
Script* script = nullptr;

SteadyClock::time_point fakeNow() noexcept { return script->now; }

ssize_t scriptedWrite(int fd, const void* bytes, std::size_t length) {
    EXPECT_EQ(fd, kFd);
    WriteStep step = take(static_cast<long>(length));
    if (!script->writes.empty()) {
        step = script->writes.front();
        script->writes.pop_front();
    }
    if (step.accept < 0) {
        errno = step.error;
        return -1;
    }
    const std::size_t taken = std::min(length, static_cast<std::size_t>(step.accept));
    script->received.append(static_cast<const char*>(bytes), taken);
    return static_cast<ssize_t>(taken);
}

int scriptedPoll(pollfd* fds, nfds_t, int timeout) {
    EXPECT_GT(timeout, 0);
    script->pollTimeouts.push_back(timeout);
    PollStep step = readyAfter(0);
    if (!script->polls.empty()) {
        step = script->polls.front();
        script->polls.pop_front();
    }
    script->now += milliseconds(step.elapses < 0 ? timeout : step.elapses);
    if (step.ready) {
        fds[0].revents = POLLOUT;
        return 1;
    }
    if (step.error == 0) return 0;
    errno = step.error;
    return -1;
}

class LineWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = &state;
        ProcessShutdown::reset();
    }
    void TearDown() override {
        script = nullptr;
        ProcessShutdown::reset();
    }
    void beginShutdownNow() { ProcessShutdown::beginAt(state.now); }

    Script state;
    LineWriter writer{kFd, scriptedWrite, scriptedPoll, fakeNow};
};

TEST_F(LineWriterTest, BeforeShutdownAFullDescriptorIsWaitedForWithoutLimit) {
    state.writes = {take(3), fail(EAGAIN), fail(EINTR)};
    state.polls = std::deque<PollStep>(600, timesOut());  // a minute without a reader
    state.polls.push_back(readyAfter(5));
    writer.writeLine("first line\n");
    EXPECT_EQ(state.received, "first line\n");
    EXPECT_EQ(state.pollTimeouts, std::vector<int>(601, kSlice));
    EXPECT_EQ(writer.linesDropped(), 0U);
}

TEST_F(LineWriterTest, AStallOlderThanTheShutdownGetsTheWholeLimitFromItsStart) {
    state.writes = {fail(EAGAIN)};
    state.polls = {timesOut(), timesOut()};
    ProcessShutdown::beginAt(state.now + milliseconds(2 * kSlice));
    writer.writeLine("x\n");
    EXPECT_EQ(state.pollTimeouts, (std::vector<int>{kLimit + 2 * kSlice}));
    EXPECT_EQ(writer.linesDropped(), 1U);
}

// Once shutdown has begun, a stall of the limit without progress gives up; the limit holds for
// all lines together, and an abandoned descriptor gets one attempt per line that does not wait.
TEST_F(LineWriterTest, AStallDuringShutdownDropsAndCountsLinesWithinOneLimitInAll) {
    beginShutdownNow();
    const SteadyClock::time_point start = state.now;

    // A failed wait drops the first line; the second waits only for what is left of the limit.
    state.writes = {take(0), fail(EAGAIN)};
    state.polls = {pollFails(ENOMEM, 1500)};
    writer.writeLine("one\n");
    state.writes = {fail(EAGAIN), fail(EAGAIN)};
    state.polls = {readyAfter(300), timesOut()};
    writer.writeLine("two\n");
    EXPECT_EQ(state.pollTimeouts, (std::vector<int>{kLimit, kLimit - 1500, kLimit - 1800}));
    EXPECT_EQ(state.now - start, ProcessShutdown::kStallLimit);
    EXPECT_EQ(writer.linesDropped(), 2U);

    // Abandoned: no more waiting. A line the descriptor refuses is dropped at once; one it
    // takes (the reader came back) goes out whole.
    state.pollTimeouts.clear();
    state.writes = {fail(EAGAIN)};
    writer.writeLine("three\n");
    writer.writeLine("four\n");
    writer.writeLine(std::string(PIPE_BUF + 1, 'x'));  // too long to go out whole without waiting
    EXPECT_TRUE(state.pollTimeouts.empty());
    EXPECT_EQ(state.received, "four\n");
    EXPECT_EQ(writer.linesDropped(), 4U);
}

TEST_F(LineWriterTest, ProgressRestartsTheStallAndHardErrorsDropOnlyTheirLine) {
    beginShutdownNow();
    state.writes = {take(2), fail(EAGAIN), take(2), fail(EAGAIN)};
    state.polls = {readyAfter(1900), readyAfter(1900)};
    writer.writeLine("abcdef\n");
    EXPECT_EQ(state.received, "abcdef\n");
    EXPECT_EQ(state.pollTimeouts, (std::vector<int>{kLimit, kLimit}));

    state.writes = {fail(EIO), take(3), fail(EPIPE)};
    writer.writeLine("lost\n");
    writer.writeLine("half\n");
    writer.writeLine("kept\n");
    EXPECT_EQ(state.received, "abcdef\nhalkept\n");
    EXPECT_EQ(writer.linesDropped(), 2U);
}

// A real pipe that is full and never read: before shutdown the writing thread waits; once
// shutdown begins every writer is free within the limit, and no line is split.
TEST(LineWriterPipe, AFullPipeHoldsWritersOnlyUntilTheShutdownsLimit) {
    ProcessShutdown::reset();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);  // as standard error usually is: blocking
    {
        LineWriter writer(fds[1]);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&writer] {
                for (int i = 0; i < 5; ++i) writer.writeLine("{\"line\":true}\n");
            });
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(writer.linesDropped(), 0U);
        const auto began = SteadyClock::now();
        ProcessShutdown::begin();
        for (auto& thread : threads) thread.join();
        EXPECT_LT(SteadyClock::now() - began, ProcessShutdown::kStallLimit + milliseconds(500));
        EXPECT_EQ(writer.linesDropped(), 15U);
    }
    // Only the filler is in the pipe: no line began to go out.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string content(1 << 20, '\0');
    const ssize_t n = ::read(fds[0], content.data(), content.size());
    ASSERT_GT(n, 0);
    content.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(content.find_first_not_of('f'), std::string::npos);
    ::close(fds[0]);
    ::close(fds[1]);
    ProcessShutdown::reset();
}

}  // namespace
}  // namespace brevlo
