// The real brevlo binary on command lines that end before any audio is touched.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/brevlo_help_text.h"

namespace brevlo {
namespace {

// Runs the built binary once per table row and compares stdout, stderr and exit status exactly.
// runBrevlo starts the child, reads both pipes to their end, waits for it and returns the three
// results as one value.
struct Outcome {
    // Stays -1 if the child never started, which no row expects.
    int exitStatus = -1;
    std::string out;
    std::string err;
};

Outcome runBrevlo(const std::vector<std::string>& arguments) {
    test::ChildProcess child;
    Outcome outcome;
    test::ChildProcess::Options options;
    options.arguments = arguments;
    options.stdinFromNull = true;
    if (!child.start(BREVLO_BINARY, options)) {
        ADD_FAILURE() << child.failure();
        return outcome;
    }
    // Reading comes before waiting: a child blocked on a full pipe would never exit.
    child.readToEnd({}, -1);
    const int status = child.wait();
    outcome.out.assign(child.out().begin(), child.out().end());
    outcome.err = child.err();
    // A death by signal is mapped as shells do it: signal 6 gives 134, which cannot pass for the
    // expected 0 or 1.
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

TEST(BrevloBinary, HelpAndInvalidCommandLines) {
    const std::string help(test::kBrevloHelpText);
    // The rows also fix precedence: a bad value is reported before the include/exclude conflict,
    // and that conflict alone prints no help. "-5" counts as an option, not as a value, and
    // 2147483648 is one more than a signed 32-bit integer holds.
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
        // Brackets keep blanks visible in the trace, as in [ 0.5].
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
