// LineWriter on a real Windows pipe whose reader has stopped reading: the writers' threads wait
// for the reader only until the shutdown's limit, as on POSIX (test_line_writer.cpp), although
// every write to the pipe blocks; and a line that the pipe never took does not come out split.
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "utils/line_writer.h"
#include "utils/process_shutdown.h"

namespace brevlo {
namespace {

using std::chrono::milliseconds;

TEST(LineWriterOnWindows, AFullPipeHoldsWritersOnlyUntilTheShutdownsLimit) {
    ProcessShutdown::reset();
    int fds[2];
    ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
    // A write of the test's own, larger than the pipe, keeps it full until the reader reads.
    const std::string filler(1 << 16, 'f');
    std::thread filling([&] { ::_write(fds[1], filler.data(), static_cast<unsigned>(filler.size())); });
    std::this_thread::sleep_for(milliseconds(200));
    const std::string line = "{\"line\":true}\n";
    {
        LineWriter writer(fds[1]);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) writer.writeLine(line);
            });
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(writer.linesDropped(), 0U);
        const auto began = SteadyClock::now();
        ProcessShutdown::begin();
        for (auto& thread : threads) thread.join();
        EXPECT_LT(SteadyClock::now() - began, ProcessShutdown::kStallLimit + milliseconds(500));
        // The first line went to the writer's thread, whose write waits behind the filler; every
        // other one was given up once the limit had passed.
        EXPECT_EQ(writer.linesDropped(), 14U);
    }
    // Giving the writer up, the limit long past, cancelled the line it still held.
    ProcessShutdown::reset();
    std::string content;
    std::thread reading([&] {
        char block[65536];
        for (int n; (n = ::_read(fds[0], block, sizeof block)) > 0;) content.append(block, static_cast<std::size_t>(n));
    });
    filling.join();
    ::_close(fds[1]);
    reading.join();
    ::_close(fds[0]);
    ASSERT_GE(content.size(), filler.size());
    EXPECT_EQ(content.substr(0, filler.size()), filler);
    const std::string rest = content.substr(filler.size());
    EXPECT_EQ(rest.size() % line.size(), 0U) << rest;
    for (std::size_t at = 0; at + line.size() <= rest.size(); at += line.size())
        EXPECT_EQ(rest.substr(at, line.size()), line);
}

}  // namespace
}  // namespace brevlo
