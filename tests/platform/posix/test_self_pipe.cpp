#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/posix/self_pipe.h"

namespace brevlo::posix {
namespace {

// Generous: only a broken pipe ever waits this long.
constexpr int kReadableTimeoutMs = 10000;

bool readable(const SelfPipe& pipe, int timeoutMs) {
    pollfd pfd{pipe.readFd(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, timeoutMs);
    } while (ready == -1 && errno == EINTR);
    return ready == 1 && (pfd.revents & POLLIN) != 0;
}

TEST(SelfPipe, WakeUpStaysPendingUntilDrainedOnce) {
    SelfPipe pipe;
    EXPECT_FALSE(readable(pipe, 0));
    EXPECT_FALSE(pipe.drain());

    pipe.signal();
    pipe.signal();
    EXPECT_TRUE(readable(pipe, 0));
    EXPECT_TRUE(pipe.drain());

    EXPECT_FALSE(readable(pipe, 0));
    EXPECT_FALSE(pipe.drain());
}

TEST(SelfPipe, FullPipeNeverBlocksTheSignaller) {
    SelfPipe pipe;
    // Far beyond any pipe's capacity: a blocking write would hang here.
    for (int i = 0; i < 200000; ++i) pipe.signal();
    EXPECT_TRUE(pipe.drain());
    EXPECT_FALSE(pipe.drain());
}

SelfPipe* handlerPipe = nullptr;
void wakeFromHandler(int) { handlerPipe->signal(); }

TEST(SelfPipe, SignalHandlerWakesTheWaiterAndKeepsErrno) {
    SelfPipe pipe;
    handlerPipe = &pipe;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = wakeFromHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    ASSERT_EQ(std::raise(SIGUSR1), 0);
    EXPECT_TRUE(readable(pipe, kReadableTimeoutMs));

    // With the pipe full the handler's write fails; the interrupted code must not see its errno.
    for (int i = 0; i < 200000; ++i) pipe.signal();
    errno = EDOM;
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    EXPECT_EQ(errno, EDOM);

    ::sigaction(SIGUSR1, &previous, nullptr);
    handlerPipe = nullptr;
}

TEST(SelfPipe, WakeUpFromAnotherThreadEndsAWait) {
    SelfPipe pipe;
    std::thread waker([&] { pipe.signal(); });
    EXPECT_TRUE(readable(pipe, kReadableTimeoutMs));
    waker.join();
    EXPECT_TRUE(pipe.drain());
}

}  // namespace
}  // namespace brevlo::posix
