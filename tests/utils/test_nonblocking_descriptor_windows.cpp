// The Windows writer below the C runtime, on a real anonymous pipe: the bytes arrive as written
// (no line feed becomes CR LF, whatever the descriptor's text mode), a reader that has gone is
// EPIPE as on POSIX, and a descriptor that is not open is EBADF.
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "utils/nonblocking_descriptor.h"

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

TEST(NonBlockingTargetOnWindows, ADescriptorThatIsNotOpenIsEBADF) {
    const NonBlockingTarget target(1000);
    errno = 0;
    EXPECT_EQ(target.write("x\n", 2), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace brevlo
