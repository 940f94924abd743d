// The stop signals as Windows delivers them to the installed handler: the C runtime's raise()
// of SIGINT and SIGTERM, again and again (the runtime resets a handler before it calls it), and a
// console's Ctrl-Break, where the system will send one.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "cli/stop_signal_handlers.h"

namespace brevlo {
namespace {

std::atomic<int> lastSignal{0};
std::atomic<int> signalsSeen{0};

void record(int signal) {
    lastSignal.store(signal);
    signalsSeen.fetch_add(1);
}

TEST(StopSignalHandlersOnWindows, RaisedStopSignalsReachTheHandlerEveryTime) {
    installStopSignalHandlers(record);
    signalsSeen.store(0);
    for (const int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM}) {
        std::raise(signal);
        EXPECT_EQ(lastSignal.load(), signal);
    }
    EXPECT_EQ(signalsSeen.load(), 4);
}

TEST(StopSignalHandlersOnWindows, CtrlBreakIsSigint) {
    installStopSignalHandlers(record);
    lastSignal.store(0);
    // A console of this process's own, so that the event, which goes to every process on the
    // console, reaches no other (ctest's among them). Wine 8 refuses to send it (error 12): only
    // Windows runs this case.
    ::FreeConsole();
    ::AllocConsole();
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console event: " << ::GetLastError();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lastSignal.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lastSignal.load(), SIGINT);
}

}  // namespace
}  // namespace brevlo
