/*
 * Spawns a program with its stdout and stderr on pipes, collects both outputs in memory and reaps
 * the child. The start stores the read ends and the pid, the read loop polls both pipes and
 * appends what arrives, and the wait collects the status. Reading normally comes before waiting,
 * because a child that fills a pipe nobody reads blocks and does not exit. The pid and the waited
 * flag together decide whether there is still a child to signal or kill.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace brevlo::test {

namespace {

// The pointers lead into the strings of `texts`, so that vector must outlive the result and stay
// unchanged. The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Appends what one read brings; false once the pipe has ended.
template <typename Sink>
bool readInto(int fd, Sink& sink) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) sink.insert(sink.end(), buffer, buffer + n);
    // An interrupted read adds nothing but counts as not ended, so callers simply try again. Any
    // other error is treated like the end of the pipe.
    return n > 0 || (n < 0 && errno == EINTR);
}

// Close-on-exec, so that a child started meanwhile by another thread holds no end of the pipe.
// macOS has no pipe2: there the flag comes a moment after the pipe, which only matters to a test
// that starts children from two threads at once.
bool makeCloseOnExecPipe(int (&fds)[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) return false;
    for (const int fd : fds) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
    }
    return true;
#endif
}

}  // namespace

ChildProcess::~ChildProcess() {
    // SIGKILL cannot be caught or ignored, so the wait that follows is not held up by the child's
    // own handlers.
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    closeAll();
}

void ChildProcess::closeAll() {
    // Setting each descriptor to -1 makes a second call harmless, as when a failed start is
    // followed by the destructor.
    for (int* fd : {&outFd_, &errFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool ChildProcess::start(const std::string& binary, const Options& options) {
    int outPipe[2];
    int errPipe[2];
    if (!makeCloseOnExecPipe(outPipe)) {
        failure_ = "cannot make pipes";
        return false;
    }
    // The first pipe is not yet in the members, so closeAll() would miss it and it is closed by
    // hand.
    if (!makeCloseOnExecPipe(errPipe)) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        failure_ = "cannot make pipes";
        return false;
    }
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFromNull) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry close-on-exec, so the child keeps descriptors 1 and 2
    // while the original pipe ends disappear at exec.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.defaultStopSignals) {
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // Blocked and ignored signals survive an exec, so the child would otherwise inherit them
        // from the test process.
        for (const int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The mask and the default set take effect only with these flags.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    std::vector<std::string> environment = options.environment;
    const std::string& without = options.withoutInherited;
    // This is a plain prefix match: "FOO=" drops just that variable, while "FOO" would drop
    // "FOOBAR=1" too.
    for (char** e = environ; *e != nullptr; ++e)
        if (without.empty() || std::strncmp(*e, without.c_str(), without.size()) != 0) environment.emplace_back(*e);
    std::vector<std::string> arguments = {binary};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    // Taken only once both vectors are complete, since a later insertion could move the strings.
    const std::vector<char*> envp = pointers(environment);
    const std::vector<char*> argv = pointers(arguments);

    startedAt_ = Clock::now();
    const int spawned = posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
    // The parent's write ends are closed along with these on both outcomes. A pipe ends only when
    // its last write end is closed, so readToEnd() would otherwise never finish.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        // With -1, signal(), wait() and the destructor all see that there is no child.
        pid_ = -1;
        closeAll();
        failure_ = "cannot start " + binary;
        return false;
    }
    return true;
}

void ChildProcess::signal(int signal) const {
    // Once reaped, the pid may belong to another process, so nothing is sent to it.
    if (pid_ > 0 && !waited_) ::kill(pid_, signal);
}

void ChildProcess::readToEnd(const std::function<void()>& onWake, int pollMilliseconds) {
    for (;;) {
        if ((outPaused_ || outFd_ < 0) && errFd_ < 0) return;
        if (onWake) onWake();
        // poll skips an entry with a negative descriptor, which is how a paused or closed stdout
        // is left out.
        pollfd fds[2] = {{outPaused_ ? -1 : outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        // Checked again because `onWake` may just have called pauseOut().
        if (fds[0].fd < 0 && fds[1].fd < 0) return;
        if (::poll(fds, 2, pollMilliseconds) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A hang-up also sets revents, so data still in the pipe is read before a read of 0 closes
        // it. After a timeout revents is 0 and the loop only calls the hook again.
        if (fds[0].fd >= 0 && fds[0].revents != 0 && !readInto(outFd_, out_)) {
            ::close(outFd_);
            outFd_ = -1;
        }
        if (fds[1].fd >= 0 && fds[1].revents != 0 && !readInto(errFd_, err_)) {
            ::close(errFd_);
            errFd_ = -1;
        }
    }
}

void ChildProcess::pauseOut() { outPaused_ = true; }

std::size_t ChildProcess::heldOut() const {
    int held = 0;
    if (outFd_ >= 0) ::ioctl(outFd_, FIONREAD, &held);
    return static_cast<std::size_t>(held);
}

void ChildProcess::drainOut() {
    if (outFd_ < 0) return;
    while (readInto(outFd_, out_)) {
    }
    ::close(outFd_);
    outFd_ = -1;
}

int ChildProcess::wait() {
    int status = 0;
    if (pid_ <= 0) return status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return status;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        // For "a\nb" the ends are 1 and then 3, the clipped npos, giving "a" and "b". Text ending
        // in a line feed yields no extra empty line, but an empty line in between is kept.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace brevlo::test
