// The Windows writer below the C runtime, on a real anonymous pipe: the bytes arrive as written
// (no line feed becomes CR LF, whatever the descriptor's text mode), a reader that has gone is
// EPIPE as on POSIX, and a descriptor that is not open is EBADF. A reader that stops reading holds
// up no caller: the write under way is its thread's, the caller's wait is poll's, and once the
// shutdown has begun, giving the descriptor up cancels the write after the stall limit.
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "utils/nonblocking_descriptor.h"
#include "utils/nonblocking_descriptor_windows.h"
#include "utils/process_shutdown.h"

namespace brevlo {
namespace {

struct Pipe {
    Pipe() { EXPECT_EQ(::_pipe(fds, 4096, _O_TEXT), 0); }
    ~Pipe() {
        for (const int fd : fds)
            if (fd >= 0) ::_close(fd);
    }
    void closeEnd(int end) {
        ::_close(fds[end]);
        fds[end] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST(NonBlockingTargetOnWindows, WritesTheBytesAsTheyAreWhateverTheTextMode) {
    Pipe pipe;
    const NonBlockingTarget target(pipe.fds[1]);
    static constexpr char kBytes[] = "{\"a\":1}\n\r\n\0\xff\n";
    const std::string sent(kBytes, sizeof kBytes - 1);
    ASSERT_EQ(target.write(sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    pipe.closeEnd(1);
    ::_setmode(pipe.fds[0], _O_BINARY);
    std::string received(64, '\0');
    const int n = ::_read(pipe.fds[0], received.data(), static_cast<unsigned>(received.size()));
    ASSERT_GE(n, 0);
    received.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(received, sent);
}

TEST(NonBlockingTargetOnWindows, AReaderThatHasGoneIsEPIPE) {
    Pipe pipe;
    const NonBlockingTarget target(pipe.fds[1]);
    pipe.closeEnd(0);
    errno = 0;
    EXPECT_EQ(target.write("x\n", 2), -1);
    EXPECT_EQ(errno, EPIPE);
}

// Every byte value, line feeds and carriage returns among them, in a sequence that shows a byte
// lost, repeated or moved.
std::string countingBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

bool writable(int fd, int timeoutMilliseconds) {
    pollfd descriptor{fd, POLLOUT, 0};
    return systemPoll(&descriptor, 1, timeoutMilliseconds) == 1 && (descriptor.revents & POLLOUT) != 0;
}

// Hands the pipe more than it and the writer's buffer hold; true once a write is under way that
// the pipe cannot take, which write() answers with EAGAIN.
bool fillUntilItWouldBlock(const NonBlockingTarget& target, const std::string& bytes) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        errno = 0;
        if (target.write(bytes.data(), bytes.size()) < 0) return errno == EAGAIN;
    }
    return false;
}

TEST(NonBlockingTargetOnWindows, AReaderThatStopsReadingHoldsUpNoWriteAndLosesNoByte) {
    Pipe pipe;
    const NonBlockingTarget target(pipe.fds[1]);
    const std::string sent = countingBytes(1 << 20);
    std::size_t handed = 0;
    const ssize_t first = target.write(sent.data(), sent.size());
    ASSERT_GT(first, 0);
    handed += static_cast<std::size_t>(first);
    // The pipe holds 4 kB and nobody reads: the write goes on in the writer's thread, and the
    // caller is told to wait, which poll bounds.
    errno = 0;
    EXPECT_EQ(target.write(sent.data() + handed, sent.size() - handed), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(writable(pipe.fds[1], 50));

    std::string received;
    std::thread reader([&] {
        ::_setmode(pipe.fds[0], _O_BINARY);
        std::string block(65536, '\0');
        while (received.size() < sent.size()) {
            const int n = ::_read(pipe.fds[0], block.data(), static_cast<unsigned>(block.size()));
            if (n <= 0) return;
            received.append(block.data(), static_cast<std::size_t>(n));
        }
    });
    while (handed < sent.size()) {
        const ssize_t n = target.write(sent.data() + handed, sent.size() - handed);
        if (n > 0) {
            handed += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_TRUE(writable(pipe.fds[1], 10000)) << "the reader reads, yet the write never ends";
    }
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(NonBlockingTargetOnWindows, AReaderThatGoesWhileAWriteWaitsForItIsEPIPE) {
    Pipe pipe;
    const NonBlockingTarget target(pipe.fds[1]);
    ASSERT_TRUE(fillUntilItWouldBlock(target, countingBytes(65536)));
    pipe.closeEnd(0);
    ASSERT_TRUE(writable(pipe.fds[1], 10000)) << "the write under way outlived its reader";
    errno = 0;
    EXPECT_EQ(target.write("x\n", 2), -1);
    EXPECT_EQ(errno, EPIPE);
    // Kept: every later write is told the same.
    errno = 0;
    EXPECT_EQ(target.write("x\n", 2), -1);
    EXPECT_EQ(errno, EPIPE);
}

// Giving up a descriptor waits for the write under way until the stall limit after the shutdown
// began, not from the moment it is given up: a shutdown that began a limit ago cancels at once.
TEST(NonBlockingTargetOnWindows, OnceTheShutdownsLimitHasPassedAStalledWriteIsCancelled) {
    Pipe pipe;
    auto target = std::make_unique<NonBlockingTarget>(pipe.fds[1]);
    ASSERT_TRUE(fillUntilItWouldBlock(*target, countingBytes(65536)));
    ProcessShutdown::reset();
    ProcessShutdown::beginAt(ProcessShutdown::Clock::now() - ProcessShutdown::kStallLimit);
    const auto before = std::chrono::steady_clock::now();
    target.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    ProcessShutdown::reset();
    EXPECT_LT(took, ProcessShutdown::kStallLimit);
    // The pipe is free for the next writer, whose bytes come after whatever the cancelled write
    // left (Wine 8 leaves nothing of a write it cancels).
    {
        const NonBlockingTarget next(pipe.fds[1]);
        EXPECT_EQ(next.write("end\n", 4), 4);
    }
    pipe.closeEnd(1);
    ::_setmode(pipe.fds[0], _O_BINARY);
    std::string received;
    char block[4096];
    for (int n; (n = ::_read(pipe.fds[0], block, sizeof block)) > 0;)
        received.append(block, static_cast<std::size_t>(n));
    ASSERT_GE(received.size(), 4U);
    EXPECT_EQ(received.substr(received.size() - 4), "end\n");
}

// WriteFile's errors as POSIX's write() would report them; the reader gone is EPIPE whichever of
// its three errors Windows or Wine gives.
TEST(NonBlockingTargetOnWindows, WriteFileErrorsBecomeTheirErrno) {
    const struct {
        unsigned long error;
        int expected;
    } cases[] = {
        {ERROR_NO_DATA, EPIPE},        {ERROR_PIPE_NOT_CONNECTED, EPIPE}, {ERROR_BROKEN_PIPE, EPIPE},
        {ERROR_DISK_FULL, ENOSPC},     {ERROR_HANDLE_DISK_FULL, ENOSPC},  {ERROR_INVALID_HANDLE, EBADF},
        {ERROR_ACCESS_DENIED, EACCES}, {ERROR_OUTOFMEMORY, ENOMEM},       {ERROR_OPERATION_ABORTED, EIO},
    };
    for (const auto& c : cases) EXPECT_EQ(errnoForWriteFailure(c.error), c.expected) << c.error;
}

TEST(NonBlockingTargetOnWindows, ADescriptorThatIsNotOpenIsEBADF) {
    const NonBlockingTarget target(1000);
    errno = 0;
    EXPECT_EQ(target.write("x\n", 2), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace brevlo
