// The run sequence end to end: brevlo-sim is the real entry point over the simulated platform,
// scripted through BREVLO_SIM. Each run checks both pipes, the exit status and what the platform
// was left holding (BREVLO_SIM_REPORT).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// Drives the simulated binary through set-up, streaming and shutdown and judges each run from
// outside. runSim starts the child with a scenario in its environment, checks a Trigger while the
// pipes are read, sends the stop signal once it is due, and turns stderr, stdout and the report
// file into a SimRun. The tests then compare that record: message order through labels, contexts
// through find, samples against a counting sequence and leftovers through expectLeftBehind. The
// report's name holds the test's own process ID, so runs within one process must follow one
// another.
struct Line {
    std::string type;  // message_type, or "text" for a plain line
    // Empty for plain lines and for JSON lines without data.message; labels() then falls back to
    // the type.
    std::string message;
    std::map<std::string, std::string> context;
    // The raw line, kept for JSON lines too. The tests read it for the closing "Error: " line.
    std::string text;
};

// The defaults describe a child that never started: status -1, no lines, no counts. No test
// expects that status, so such a run cannot pass.
struct SimRun {
    int exitStatus = -1;  // -1 when ended by a signal
    bool timedOut = false;
    std::vector<std::uint8_t> out;
    std::vector<Line> lines;
    // A key that is missing here had no line in the report, which expectLeftBehind treats as a
    // failure and not as zero.
    std::map<std::string, int> counts;  // live objects at exit
    // Names only, in the order of the report, with the arguments cut off.
    std::vector<std::string> calls;
    double signalToExit = -1;  // seconds from the trigger's signal to the end of stderr

    // Puts all lines of stderr into one comparable list. A line with a message gives the message;
    // a stream_stop line without one gives "<stream_stop>", and a plain line gives "<text>"
    // whatever it says.
    std::vector<std::string> labels() const {
        std::vector<std::string> result;
        for (const auto& l : lines) result.push_back(l.message.empty() ? "<" + l.type + ">" : l.message);
        return result;
    }
    // Returns a copy of the first match. Later lines with the same message show only in a count
    // over labels().
    std::optional<Line> find(const std::string& message) const {
        for (const auto& l : lines)
            if (l.message == message) return l;
        return std::nullopt;
    }
    bool has(const std::string& message) const { return find(message).has_value(); }
};

// Sends `signal` once `ready` holds for what has arrived so far. With `stallOutput`, stdout is no
// longer read from then on (the pipe stays open), and the signal goes once the writer is stuck:
// the pipe has held the same bytes for 300 ms.
struct Trigger {
    // 0 means no trigger: `ready` is then not called and may be left empty, and the child has to
    // end on its own or be killed at the deadline.
    int signal = 0;
    // Given everything received so far, not just the newest bytes. It is asked again and again
    // until it first holds, and not after that.
    std::function<bool(const std::vector<std::uint8_t>& out, const std::string& err)> ready;
    bool stallOutput = false;
};

// Keeps one Line for every line of stderr, in order, so that the tests can check what comes last
// and what lies between two messages.
std::vector<Line> parseLines(const std::string& err) {
    std::vector<Line> lines;
    for (const std::string& text : brevlo::test::splitLines(err)) {
        Line line;
        line.text = text;
        // With exceptions turned off, text that is not JSON gives a discarded value. JSON that is
        // not an object, such as a bare number, is treated as plain text as well.
        const auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            line.type = "text";
        } else {
            line.type = json.value("message_type", "");
            if (json.contains("data") && json["data"].contains("message")) {
                line.message = json["data"]["message"];
                // Context values must be JSON strings, numbers included, since the conversion to
                // std::string throws for other types. That is why the tables expect "101" and not
                // 101.
                if (json["data"].contains("context"))
                    for (const auto& [k, v] : json["data"]["context"].items()) line.context[k] = v;
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// With `stdoutTo`, brevlo-sim's standard output is that file instead of the pipe.
SimRun runSim(const std::vector<std::string>& args, const std::string& scenario, const Trigger& trigger = {},
              const std::string& stdoutTo = {}) {
    const std::string reportPath = testing::TempDir() + "brevlo-sim-report-" + std::to_string(::getpid()) + ".txt";
    // Removes a report left by an earlier run, so that a child that writes none shows up as
    // missing counts and not as old ones.
    std::remove(reportPath.c_str());

    brevlo::test::ChildProcess::Options options;
    options.arguments = args;
    std::string binary = BREVLO_SIM_BINARY;
    if (!stdoutTo.empty()) {
        // The shell takes the argument after the script as $0, here the binary, and the rest as
        // "$@". With exec the binary replaces the shell, so signals and the exit status are
        // brevlo-sim's own. The path becomes part of the shell text as it stands, so it must hold
        // no blanks or shell characters.
        options.arguments = {"-c", "exec \"$0\" \"$@\" >" + stdoutTo, binary};
        options.arguments.insert(options.arguments.end(), args.begin(), args.end());
        binary = "/bin/sh";
    }
    options.environment = {"BREVLO_SIM=" + scenario, "BREVLO_SIM_REPORT=" + reportPath};
    options.withoutInherited = "BREVLO_SIM";
    options.defaultStopSignals = true;
    brevlo::test::ChildProcess child;
    SimRun run;
    if (!child.start(binary, options)) {
        ADD_FAILURE() << child.failure();
        return run;
    }

    // The callback runs many times, and these flags let each step happen once: reading, then
    // stalling if the trigger asks for it, then signalled. There is no way back.
    bool signalled = false;
    bool stalling = false;
    // Differs from any real byte count, so the first look at the stalled pipe records a value and
    // starts the clock.
    int heldBytes = -1;
    auto heldSince = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point signalledAt;
    // Bounds the whole run: a child that hangs is killed and marked as timed out instead of
    // blocking the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    child.readToEnd(
        [&] {
            // The test for 0 has to come first: the default Trigger holds an empty function, and
            // calling that would throw.
            if (trigger.signal != 0 && !signalled && !stalling && trigger.ready(child.out(), child.err())) {
                if (trigger.stallOutput) {
                    stalling = true;
                    child.pauseOut();  // left open, and left alone until brevlo-sim has ended
                } else {
                    child.signal(trigger.signal);
                    signalled = true;
                    signalledAt = std::chrono::steady_clock::now();
                }
            }
            const auto now = std::chrono::steady_clock::now();
            // The flag keeps SIGKILL from being sent again on later callbacks while the child is
            // being collected.
            if (now > deadline && !run.timedOut) {
                run.timedOut = true;
                child.signal(SIGKILL);
            }
            // Reached in the same pass that paused the output, so the first measurement is taken
            // at once.
            if (stalling && !signalled) {
                const int held = static_cast<int>(child.heldOut());
                // Any change restarts the 300 ms. If the pipe grows from 40000 to 60000 bytes, the
                // wait begins again at 60000. An empty pipe is never taken for a stuck writer,
                // hence the test for more than 0 below.
                if (held != heldBytes) {
                    heldBytes = held;
                    heldSince = now;
                } else if (held > 0 && now - heldSince > std::chrono::milliseconds(300)) {
                    child.signal(trigger.signal);
                    signalled = true;
                    signalledAt = now;
                }
            }
        },
        50);
    const int status = child.wait();
    // The clock is read after wait() has returned, so the figure covers the child's exit as well.
    // Without a trigger's signal it stays -1; the SIGKILL at the deadline does not count.
    if (signalled)
        run.signalToExit = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalledAt).count();
    // Bytes left in a paused pipe are still part of the stream, so they are fetched before the
    // buffer is moved into the result.
    child.drainOut();
    run.out = std::move(child.out());
    // A child ended by a signal gets -1, so neither the deadline's SIGKILL nor an unhandled
    // SIGTERM can pass for an expected 0 or 1.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.lines = parseLines(child.err());

    std::ifstream report(reportPath);
    for (std::string line; std::getline(report, line);) {
        const auto eq = line.find('=');
        // Call lines are sorted out first, so an equals sign among their arguments does no harm.
        // For "call=deviceStop(101)" the bracket is at index 15, and 15 - 5 = 10 characters from
        // index 5 give "deviceStop".
        if (line.rfind("call=", 0) == 0) {
            run.calls.push_back(line.substr(5, line.find('(') - 5));
        } else if (eq != std::string::npos) {
            // A line "live_taps=1" becomes the key live_taps with the value 1. The part after the
            // sign must begin with a number, or stoi throws.
            run.counts[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        }
    }
    std::remove(reportPath.c_str());
    return run;
}

using Context = std::map<std::string, std::string>;

// What the report shows left alive; every count not named must be zero.
void expectLeftBehind(const SimRun& run, const std::map<std::string, int>& expected = {}) {
    // Only these five keys are compared; an expected entry under another name would go unnoticed.
    for (const char* key : {"live_taps", "live_devices", "live_io_procs", "running_io_procs", "invalid_calls"}) {
        // Leaves this helper, not the calling test, and keeps at() below from throwing on a
        // missing key.
        ASSERT_TRUE(run.counts.count(key)) << "no report: " << key;
        const auto wanted = expected.find(key);
        EXPECT_EQ(run.counts.at(key), wanted == expected.end() ? 0 : wanted->second) << key;
    }
}

void expectNothingLive(const SimRun& run) { expectLeftBehind(run); }

// Copies the bytes because a byte buffer may not be read through a float pointer. The caller keeps
// index below size / 4; nothing is checked here.
float floatAt(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    float v;
    std::memcpy(&v, &bytes[index * 4], 4);
    return v;
}

// The same for 2-byte samples, with index below size / 2.
std::int16_t int16At(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    std::int16_t v;
    std::memcpy(&v, &bytes[index * 2], 2);
    return v;
}

// The number of 32-bit float samples of stdout that break the counting sequence 0, 1, 2, ...
std::size_t countingErrors(const std::vector<std::uint8_t>& out) {
    std::size_t wrong = 0;
    // The division drops a last incomplete sample, and empty output gives 0 errors, so callers
    // check the size separately. One lost sample shifts all that follow and counts them all as
    // wrong. Floats hold whole numbers exactly up to 16777216, about 174 s at 96000 samples a
    // second, well beyond the 60 s deadline.
    for (std::size_t k = 0; k < out.size() / 4; ++k)
        if (floatAt(out, k) != static_cast<float>(k)) ++wrong;
    return wrong;
}

// One row per platform status that can fail, at each step of set-up, start and stop. A failure
// that ends the run leaves its error lines, one "Error: " line and status 1; a failing status
// that is ignored by design lets the run go on, and SIGTERM then ends it with status 0. Either
// way the platform is left holding nothing, except an object whose own destroy call failed.
TEST(RunSequence, EveryFailingStatusEndsAsDesignedAndLeavesNothingBehind) {
    // An exact count for one message; 0 asserts that it never appears.
    struct Counted {
        std::string message;
        std::size_t count;
        Context context;  // of the first such line; empty: not compared
    };
    // Some numbers in the rows follow from one another. With dead_checks=4 there are four retry
    // lines and the device is ready at poll 5. A device that never comes alive is checked 20 times
    // with 19 retry lines, as no retry follows the last check. A chunk of 0.00001 s at 48000 Hz is
    // 0.48 frames, hence shorter than one.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* scenario;
        // An empty list is a check too: the run must then log no line of type error.
        std::vector<std::pair<std::string, Context>> errors;  // every error line, in order
        const char* errorLine;                                // nullptr: the run goes on until SIGTERM and exits with 0
        // True also for rows where creating the IO proc or starting the device fails, since
        // metadata and stream_start are written before those steps.
        bool streamAnnounced;
        // The defaults let a row stop early when it has nothing to add.
        std::vector<Counted> lines = {};
        std::map<std::string, int> leftBehind = {};
    } cases[] = {
        {"chunk duration out of range",
         {"--chunk-duration", "0"},
         "",
         {{"Invalid chunk duration", {{"chunk_duration", "0.0"}, {"valid_range", "0.0 < duration <= 5.0"}}}},
         "Error: failure",
         false},
        {"process IDs that do not translate",
         {"--include-processes", "1234", "5678"},
         "pids=none",
         {{"Failed to translate process IDs to audio objects",
           {{"failed_pids", "1234, 5678"}, {"suggestion", "Check that the process IDs exist and are running"}}}},
         "Error: failure",
         false,
         {{"Failed to translate PID to process object", 2, {{"pid", "1234"}, {"status", "0"}}},
          {"Tap description configured", 0, {}}}},
        {"one process ID refused with a status",
         {"--include-processes", "1234", "5678"},
         "pids=1234,pid_status=-7",
         {{"Failed to translate process IDs to audio objects",
           {{"failed_pids", "5678"}, {"suggestion", "Check that the process IDs exist and are running"}}}},
         "Error: failure",
         false,
         {{"Translated PID to process object", 1, {{"pid", "1234"}, {"process_object", "51234"}}},
          {"Failed to translate PID to process object", 1, {{"pid", "5678"}, {"status", "-7"}}}}},
        {"tap creation",
         {},
         "tap_status=-50",
         {{"Failed to create audio tap", {{"status", "-50"}}},
          {"Failed to setup audio tap", {{"error", "tapCreationFailed(-50)"}}}},
         "Error: failure",
         false},
        {"tap format unreadable: only its log line is missing",
         {},
         "tap_format_status=-12",
         {},
         nullptr,
         true,
         {{"Tap format retrieved", 0, {}}, {"Audio tap manager setup complete", 1, {}}}},
        {"aggregate device creation",
         {"--exclude-processes", "77"},
         "aggregate_status=-1",
         {{"Failed to create aggregate device", {{"status", "-1"}}},
          {"Failed to setup audio tap", {{"error", "aggregateDeviceCreationFailed(-1)"}}}},
         "Error: failure",
         false},
        {"tap UID unreadable",
         {},
         "tap_uid_status=-13",
         {{"Failed to add tap to aggregate device", {{"status", "-13"}}},
          {"Failed to setup audio tap", {{"error", "tapAssignmentFailed(-13)"}}}},
         "Error: failure",
         false},
        {"tap list naming no live tap refused",
         {},
         "unknown_tap_uid_status=560947818",
         {},
         nullptr,
         true,
         {{"Audio tap manager setup complete", 1, {}}}},
        {"tap assignment",
         {"--mute"},
         "tap_list_status=-2",
         {{"Failed to add tap to aggregate device", {{"status", "-2"}}},
          {"Failed to setup audio tap", {{"error", "tapAssignmentFailed(-2)"}}}},
         "Error: failure",
         false},
        {"device alive at the fifth check",
         {},
         "dead_checks=4",
         {},
         nullptr,
         true,
         {{"------- not ready; retrying...", 4, {}},
          {"Audio device is ready", 1, {{"device_id", "101"}, {"polls", "5"}}},
          {"Device did not become ready within timeout, proceeding anyway", 0, {}}}},
        {"liveness reads failing, then alive",
         {},
         "dead_checks=3,dead_status=-14",
         {},
         nullptr,
         true,
         {{"Checked device validity",
           4,
           {{"device_id", "101"}, {"status", "-14"}, {"is_alive", "0"}, {"valid", "false"}}},
          {"Audio device is ready", 1, {{"device_id", "101"}, {"polls", "4"}}}}},
        {"device never alive: the format is read all the same",
         {},
         "dead_checks=forever",
         {},
         nullptr,
         true,
         {{"Checked device validity", 20, {}},
          {"------- not ready; retrying...", 19, {}},
          {"Device did not become ready within timeout, proceeding anyway",
           1,
           {{"device_id", "101"}, {"timeout_seconds", "2.0"}}},
          {"Audio device is ready", 0, {}},
          {"Successfully retrieved device format", 1, {{"attempt", "1"}}}}},
        {"liveness value 2 is not alive",
         {},
         "alive_value=2",
         {},
         nullptr,
         true,
         {{"Checked device validity",
           20,
           {{"device_id", "101"}, {"status", "0"}, {"is_alive", "2"}, {"valid", "false"}}},
          {"Device did not become ready within timeout, proceeding anyway", 1, {}}}},
        {"format read failing once",
         {},
         "format_failures=1",
         {},
         nullptr,
         true,
         {{"------- Failed to get stream format after device ready check, retrying...",
           1,
           {{"attempt", "1"}, {"max_retries", "3"}, {"status", "1937010544"}, {"device_id", "101"}}},
          {"Successfully retrieved device format", 1, {{"attempt", "2"}}}}},
        {"format read failing twice",
         {},
         "format_failures=2,format_status=-15",
         {},
         nullptr,
         true,
         {{"------- Failed to get stream format after device ready check, retrying...",
           2,
           {{"attempt", "1"}, {"max_retries", "3"}, {"status", "-15"}, {"device_id", "101"}}},
          {"Successfully retrieved device format", 1, {{"attempt", "3"}}}}},
        {"device format unreadable",
         {},
         "format_failures=3",
         {{"Failed to get device format after device readiness check and retries",
           {{"device_id", "101"}, {"device_was_ready", "true"}}}},
         "Error: deviceFormatUnavailable(101)",
         false,
         {{"------- Failed to get stream format after device ready check, retrying...", 3, {}}}},
        {"device never alive, format unreadable",
         {},
         "dead_checks=forever,format_failures=3",
         {{"Failed to get device format after device readiness check and retries",
           {{"device_id", "101"}, {"device_was_ready", "false"}}}},
         "Error: deviceFormatUnavailable(101)",
         false},
        {"chunk shorter than one frame",
         {"--chunk-duration", "0.00001"},
         "",
         {{"Invalid audio buffer size",
           {{"chunk_duration", "1e-05"}, {"sample_rate", "48000.0"}, {"bytes_per_frame", "8"}}}},
         "Error: chunkShorterThanOneFrame",
         false},
        {"IO proc creation",
         {"--sample-rate", "16000"},
         "ioproc_status=-3",
         {},
         "Error: ioProcCreationFailed(-3)",
         true},
        {"device start", {"--stereo"}, "start_status=-4", {}, "Error: deviceStartFailed(-4)", true},
        {"device stop refused at shutdown", {}, "stop_status=-16", {}, nullptr, true},
        {"IO proc destroy refused at shutdown: the proc outlives its device",
         {},
         "destroy_ioproc_status=-17",
         {},
         nullptr,
         true,
         {},
         {{"live_io_procs", 1}, {"invalid_calls", 1}}},
        {"tap destroy refused at shutdown", {}, "destroy_tap_status=-18", {}, nullptr, true, {}, {{"live_taps", 1}}},
        {"aggregate device destroy refused at shutdown",
         {},
         "destroy_device_status=-19",
         {},
         nullptr,
         true,
         {},
         {{"live_devices", 1}}},
    };
    // 48 kHz stereo 32-bit float: 0.05 s is 2400 frames of 8 bytes.
    constexpr std::size_t kBytesPerChunk = 2400 * 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool ends = c.errorLine != nullptr;
        std::vector<std::string> args = c.args;
        // Only runs that go on get the short chunk, so that two chunks are there after 0.1 s of
        // audio. Rows that must fail keep their own arguments, some of which set the chunk
        // duration themselves.
        if (!ends) args.insert(args.end(), {"--chunk-duration", "0.05"});
        // A run that goes on is stopped once two chunks have come out.
        const Trigger stop{ends ? 0 : SIGTERM,
                           [](const auto& out, const auto&) { return out.size() >= 2 * kBytesPerChunk; }};
        // For an empty scenario this gives ",pace=realtime", so whatever reads BREVLO_SIM has to
        // accept an empty first entry.
        const SimRun run = runSim(args, std::string(c.scenario) + ",pace=realtime", stop);
        ASSERT_FALSE(run.timedOut);
        // Must hold before front() and back() are used below.
        ASSERT_FALSE(run.lines.empty());
        // Leaves out the last line, which is plain text when the run fails. Writing i + 1 on the
        // left avoids subtracting from an unsigned size.
        for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) EXPECT_NE(run.lines[i].type, "text") << i;
        const auto labels = run.labels();
        EXPECT_EQ(labels.front(), "Starting Brevlo...");

        std::vector<Line> errors;
        for (const auto& l : run.lines)
            if (l.type == "error") errors.push_back(l);
        // Ends the test on a mismatch, because the loop below uses the same index in both lists.
        ASSERT_EQ(errors.size(), c.errors.size());
        for (std::size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].message, c.errors[i].first);
            EXPECT_EQ(errors[i].context, c.errors[i].second);
        }
        for (const auto& expected : c.lines) {
            EXPECT_EQ(static_cast<std::size_t>(std::count(labels.begin(), labels.end(), expected.message)),
                      expected.count)
                << expected.message;
            // Compares the first such line only: in the row with two failed format reads, the
            // count is 2 but the context is that of attempt 1. The has() test guards the
            // dereference when the message is absent.
            if (!expected.context.empty() && run.has(expected.message)) {
                EXPECT_EQ(run.find(expected.message)->context, expected.context) << expected.message;
            }
        }
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "<metadata>"), c.streamAnnounced ? 1 : 0);
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "<stream_start>"), c.streamAnnounced ? 1 : 0);

        if (ends) {
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.lines.back().type, "text");
            EXPECT_EQ(run.lines.back().text, c.errorLine);
            // A run that fails in set-up or at the start does not go through the stop sequence: no
            // shutdown message, no stream_stop even if stream_start was written, and no audio.
            // What it had created must still be released, which expectLeftBehind checks at the
            // end.
            EXPECT_FALSE(run.has("Shutting down..."));
            EXPECT_EQ(std::count(labels.begin(), labels.end(), "<stream_stop>"), 0);
            EXPECT_TRUE(run.out.empty());
        } else {
            EXPECT_EQ(run.exitStatus, 0);
            const std::vector<std::string> shutdown = {"Received SIGTERM, initiating graceful shutdown...",
                                                       "Shutting down...", "<stream_stop>",
                                                       "Cleaning up audio tap manager"};
            // The range of the last four labels would start before the vector if there were fewer.
            ASSERT_GE(labels.size(), shutdown.size());
            EXPECT_EQ(std::vector<std::string>(labels.end() - 4, labels.end()), shutdown);
            EXPECT_EQ(run.out.size() % (kBytesPerChunk / 2400), 0U);  // whole frames
            // The trigger saw at least this much before it sent SIGTERM, so less here would mean
            // lost output.
            EXPECT_GE(run.out.size(), 2 * kBytesPerChunk);
            EXPECT_EQ(countingErrors(run.out), 0U);
            ASSERT_GE(run.calls.size(), 4U);
            // The same four calls in the same order even where one of them is refused: a failing
            // stop or destroy must not cut the clean-up short.
            EXPECT_EQ(std::vector<std::string>(run.calls.end() - 4, run.calls.end()),
                      (std::vector<std::string>{"deviceStop", "deviceDestroyIOProcID", "destroyProcessTap",
                                                "destroyAggregateDevice"}));
        }
        // Done for both kinds of row. Where destroying the IO proc is refused, one live proc and
        // one invalid call are expected, and everything else is zero.
        expectLeftBehind(run, c.leftBehind);
    }
}

// A stop signal while audio flows: its message, then "Shutting down...", the stream stop and the
// clean-up, exit 0, the counting sequence on stdout unbroken to its last whole frame (the last
// write may be shorter than a chunk), and nothing left.
TEST(RunSequence, StopSignalsShutDownInOrder) {
    const struct {
        const char* name;
        int signal;
        std::vector<std::string> args;
        std::string scenario;
        // Each row has 800 frames a chunk: 8000 Hz for 0.1 s with two 4-byte floats a frame, or
        // 16000 Hz for 0.05 s with two 2-byte integers.
        std::size_t bytesPerChunk;
        bool int16;
    } cases[] = {
        {"SIGINT", SIGINT, {"--chunk-duration", "0.1"}, "rate=8000,block=80;333", 800 * 8, false},
        {"SIGTERM", SIGTERM, {"--chunk-duration", "0.1"}, "rate=8000,block=80;333", 800 * 8, false},
        {"SIGINT, converted",
         SIGINT,
         {"--chunk-duration", "0.05", "--sample-rate", "16000"},
         "rate=16000,sample=s16,buffers=planar,block=160",
         800 * 4,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Five chunks: 32000 bytes for the float rows and 16000 for the converted one.
        const std::size_t wanted = 5 * c.bytesPerChunk;
        // The lambda refers to `wanted`, which is fine because runSim uses the trigger only until
        // it returns. At least, not exactly: a read may bring in more than the missing bytes.
        const SimRun run = runSim(c.args, c.scenario + ",pace=realtime",
                                  {c.signal, [&](const auto& out, const auto&) { return out.size() >= wanted; }});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 0);

        const auto labels = run.labels();
        const std::string received = std::string("Received ") + (c.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                     ", initiating graceful shutdown...";
        // Compared from the signal's message to the very end, so an extra line in between or after
        // the clean-up fails the row.
        const auto at = std::find(labels.begin(), labels.end(), received);
        ASSERT_NE(at, labels.end());
        EXPECT_EQ(
            std::vector<std::string>(at, labels.end()),
            (std::vector<std::string>{received, "Shutting down...", "<stream_stop>", "Cleaning up audio tap manager"}));
        EXPECT_EQ(run.find(received)->type, "info");

        ASSERT_GE(run.out.size(), wanted);
        // Dividing by the 800 frames gives the frame size, 8 or 4 bytes.
        EXPECT_EQ(run.out.size() % (c.bytesPerChunk / 800), 0U);  // whole frames
        const std::size_t samples = run.out.size() / (c.int16 ? 2 : 4);
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < samples; ++k) {
            // The expected 16-bit value wraps as the counter does: sample 40000 would be 40000 -
            // 65536 = -25536. The five chunks waited for hold 8000 samples, still below the first
            // wrap at 32768.
            const bool ok = c.int16 ? int16At(run.out, k) == static_cast<std::int16_t>(k)
                                    : floatAt(run.out, k) == static_cast<float>(k);
            if (!ok) ++wrong;
        }
        EXPECT_EQ(wrong, 0U);

        std::vector<std::string> tail(run.calls.end() - 4, run.calls.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"deviceStop", "deviceDestroyIOProcID", "destroyProcessTap",
                                                  "destroyAggregateDevice"}));
        expectNothingLive(run);
    }
}

// A reader that stops reading stdout (keeping the pipe open) and then sends the stop signal: the
// shutdown waits two seconds for the reader, then drops the rest of the stream, says how much,
// and finishes as usual instead of hanging in the stopped device's write.
TEST(RunSequence, AReaderThatStoppedReadingCannotHoldUpTheShutdown) {
    constexpr std::size_t kBytesPerChunk = 2400 * 8;  // 0.05 s of 48 kHz stereo f32
    // Four chunks, 76800 bytes or 0.2 s of audio, are read normally. The last member of the
    // trigger then stops the reading, and SIGTERM goes out only when the pipe has stopped filling.
    const SimRun run =
        runSim({"--stereo", "--chunk-duration", "0.05"}, "pace=realtime",
               {SIGTERM, [](const auto& out, const auto&) { return out.size() >= 4 * kBytesPerChunk; }, true});
    ASSERT_FALSE(run.timedOut) << "brevlo-sim hung in its shutdown";
    EXPECT_EQ(run.exitStatus, 0);
    // The lower bound shows that the reader was given its two seconds, the upper one that the
    // shutdown then went on. Both leave some room for timing.
    EXPECT_GT(run.signalToExit, 1.9);
    EXPECT_LT(run.signalToExit, 3.0);

    const auto labels = run.labels();
    const std::string dropped = "Standard output was not read during shutdown; the rest of the stream was dropped";
    ASSERT_GE(labels.size(), 5U);
    // The report of the dropped bytes has a fixed place: after the shutdown has begun and before
    // stream_stop.
    EXPECT_EQ(std::vector<std::string>(labels.end() - 5, labels.end()),
              (std::vector<std::string>{"Received SIGTERM, initiating graceful shutdown...", "Shutting down...",
                                        dropped, "<stream_stop>", "Cleaning up audio tap manager"}));
    const Line line = *run.find(dropped);
    EXPECT_EQ(line.type, "error");
    ASSERT_EQ(line.context.size(), 1U);
    const std::string count = line.context.at("bytes_dropped");
    ASSERT_FALSE(count.empty());
    // Checked before the conversion, because stoull would also take leading blanks, a sign or
    // trailing text.
    EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << count;
    const std::size_t bytesDropped = std::stoull(count);
    // The signal came while the pipe was stuck and nobody read on, so some of the stream must have
    // been dropped.
    EXPECT_GT(bytesDropped, 0U);

    // What came out is the stream's start, unbroken; with what was dropped it makes whole frames.
    EXPECT_GE(run.out.size(), 4 * kBytesPerChunk);
    // A cut in the middle of a sample is not counted here, as an incomplete last float is ignored;
    // the sum below covers it.
    EXPECT_EQ(countingErrors(run.out), 0U);
    // A write may end inside a frame, so neither figure has to be a multiple of 8 by itself. For
    // example, 76805 bytes read and 19195 dropped make 96000, which is 12000 frames.
    EXPECT_EQ((run.out.size() + bytesDropped) % 8, 0U);
    ASSERT_GE(run.calls.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(run.calls.end() - 4, run.calls.end()),
              (std::vector<std::string>{"deviceStop", "deviceDestroyIOProcID", "destroyProcessTap",
                                        "destroyAggregateDevice"}));
    expectNothingLive(run);
}

// A standard output that fails for good (/dev/full: ENOSPC on every write) ends the run as a lost
// device does: one error line, stream_stop, the usual clean-up and status 1.
TEST(RunSequence, AStandardOutputThatFailsForGoodEndsTheRunAfterTheUsualShutdown) {
    // No trigger is given, so the run has to end through the write error alone. The audio goes to
    // the device file and not to the pipe, so there is no output to compare.
    const SimRun run = runSim({"--stereo"}, "pace=realtime", {}, "/dev/full");
    ASSERT_FALSE(run.timedOut) << "brevlo-sim went on writing to a failed standard output";
    EXPECT_EQ(run.exitStatus, 1);

    const std::string failed = "Failed to write audio data";
    const auto labels = run.labels();
    const auto at = std::find(labels.begin(), labels.end(), failed);
    ASSERT_NE(at, labels.end());
    // Nothing may come between the error and stream_stop, not even "Shutting down...", which
    // belongs to a stop signal. The closing "<text>" stands for the plain line whose words are
    // compared next.
    EXPECT_EQ(std::vector<std::string>(at, labels.end()),
              (std::vector<std::string>{failed, "<stream_stop>", "Cleaning up audio tap manager", "<text>"}));
    EXPECT_EQ(run.lines.back().text, "Error: failure");
    const Line line = *run.find(failed);
    EXPECT_EQ(line.type, "error");
    // strerror supplies the wording of the C library in use. Zero bytes written means that the
    // very first write failed.
    EXPECT_EQ(line.context, (Context{{"error", std::strerror(ENOSPC)}, {"errno", "ENOSPC"}, {"bytes_written", "0"}}));
    // Guards the step back by four from the end in the comparison below.
    ASSERT_GE(run.calls.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(run.calls.end() - 4, run.calls.end()),
              (std::vector<std::string>{"deviceStop", "deviceDestroyIOProcID", "destroyProcessTap",
                                        "destroyAggregateDevice"}));
    // A failed output is no excuse for leftovers: all five counts must be zero, as after a stop
    // signal.
    expectNothingLive(run);
}

}  // namespace
