// The real brevlo binary on command lines that end before any audio is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "unit/brevlo_help_text.h"

// Starts the built binary as a child process for one command line after another and compares its
// standard error, standard output and exit status with exact expected values. runBrevlo spawns the
// child, reads both pipes until they close and then reaps it, so both texts are whole before the
// status is read. The table in the test drives it, one row per run.
extern char** environ;

namespace brevlo {
namespace {

struct Outcome {
    // Stays -1 when the child could not be started; a real exit status is 0 to 255, so -1 matches
    // no row of the table.
    int exitStatus = -1;
    std::string out;
    std::string err;
};

Outcome runBrevlo(const std::vector<std::string>& arguments) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<std::string> argvTexts = {BREVLO_BINARY};
    argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into argvTexts, so it must be complete before this loop: a later
    // insertion could move the strings.
    for (auto& text : argvTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, BREVLO_BINARY, &actions, nullptr, argv.data(), environ);
    // The parent's write ends are closed before reading starts: read reports end of file once no
    // writer is left, and a copy held here would keep the loop below waiting forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    Outcome outcome;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << BREVLO_BINARY;
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return outcome;
    }

    // Both pipes are watched together, because a child blocked on one full pipe would never finish
    // while the parent read just the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips a negative descriptor and sets its revents to 0, so a finished pipe
                // drops out while the other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gets the shell's form: signal 11 becomes 139.
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

TEST(BrevloBinary, HelpAndInvalidCommandLines) {
    const std::string help(test::kBrevloHelpText);
    // An unknown option is reported even with --help after it, -5 counts as a missing value, and
    // 2147483648 is one more than a 32-bit int holds. In the last row the bad value is reported
    // ahead of the include and exclude conflict.
    const struct {
        std::vector<std::string> arguments;
        std::string err;
        bool helpFollows;
        int exitStatus;
    } cases[] = {
        {{"--help"}, "", true, 0},
        {{"-h"}, "", true, 0},
        {{"--mute", "--stereo", "-h"}, "", true, 0},
        {{"--bogus", "--help"}, "Error: Unknown option: --bogus\n", true, 1},
        {{"1234"}, "Error: Unknown option: 1234\n", true, 1},
        {{"--mute", "extra"}, "Error: Unknown option: extra\n", true, 1},
        {{"--"}, "Error: Unknown option: --\n", true, 1},
        {{"--sample-rate"}, "Error: Missing value for option: --sample-rate\n", true, 1},
        {{"--include-processes", "-5"}, "Error: Missing value for option: --include-processes\n", true, 1},
        {{"--include-processes", "abc"}, "Error: Invalid value 'abc' for option: include-processes\n", true, 1},
        {{"--exclude-processes", "2147483648"},
         "Error: Invalid value '2147483648' for option: exclude-processes\n",
         true,
         1},
        {{"--chunk-duration", " 0.5"}, "Error: Invalid value ' 0.5' for option: chunk-duration\n", true, 1},
        {{"--include-processes", "1", "--exclude-processes", "2"},
         "Error: Cannot specify both --include-processes and --exclude-processes\n",
         false,
         1},
        {{"--include-processes", "1", "--exclude-processes", "2", "--sample-rate", "abc"},
         "Error: Invalid value 'abc' for option: sample-rate\n",
         true,
         1},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& argument : c.arguments) trace += "[" + argument + "]";
        SCOPED_TRACE(trace);
        const Outcome outcome = runBrevlo(c.arguments);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, c.helpFollows ? help : "");
        EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    }
}

}  // namespace
}  // namespace brevlo
