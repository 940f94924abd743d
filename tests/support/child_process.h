// A binary run as a child with its stdout and stderr on pipes, read to their end while a hook
// called on every wake-up of the reader sends whatever signals a test needs, then reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brevlo::test {

// Owns the child and both pipes until it is reaped; one test thread drives it.
class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // What to run and in which environment.
    struct Options {
        std::vector<std::string> arguments;  // after argv[0], which is the binary's path
        // Put before the inherited environment, from which every entry starting with
        // `withoutInherited` is left out (nothing when it is empty).
        std::vector<std::string> environment;
        std::string withoutInherited;
        // SIGINT, SIGTERM and SIGPIPE unblocked and at their default action in the child, whatever
        // the test process does with them.
        bool defaultStopSignals = false;
        bool stdinFromNull = false;
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // a child never waited for is killed and reaped

    // False when the pipes or the child cannot be made; failure() then says which.
    bool start(const std::string& binary, const Options& options);
    const std::string& failure() const { return failure_; }

    pid_t pid() const { return pid_; }
    Clock::time_point startedAt() const { return startedAt_; }  // just before the spawn
    void signal(int signal) const;

    // Reads both pipes until both are closed, calling `onWake` before the first poll and after
    // every wake-up. A negative `pollMilliseconds` waits for data without a timeout.
    void readToEnd(const std::function<void()>& onWake, int pollMilliseconds);

    // From now on stdout is neither read nor closed, so the child's writes to it end up blocked.
    void pauseOut();
    std::size_t heldOut() const;  // the bytes a paused stdout holds unread
    // Reads a paused stdout to its end; meant for after wait().
    void drainOut();

    int wait();  // the raw waitpid status

    std::vector<std::uint8_t>& out() { return out_; }
    std::string& err() { return err_; }

private:
    void closeAll();

    pid_t pid_ = -1;
    bool waited_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
    bool outPaused_ = false;
    Clock::time_point startedAt_;
    std::string failure_;
    std::vector<std::uint8_t> out_;
    std::string err_;
};

// A child's output cut at its line feeds; a last line without one is kept.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace brevlo::test
