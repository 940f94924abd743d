// Stop signals at random moments: runs brevlo-sim (the real entry point over the simulated
// platform) again and again and sends SIGINT or SIGTERM during set-up, while it waits, during
// its shutdown, or twice in a row. Every run must end within 2 s of its first signal, with
// status 0 once the handlers are installed (or by the signal's default action before that,
// having created nothing), leave no tap, device or IO proc alive, and write only whole frames of
// the counting sequence. Prints the figures; exits 1 when any run broke a rule.
//
//   signal_storm [--runs N] [--seed S] [--jobs J] [--only I] [--verbose] [--dead-device]
//
// --dead-device makes every run a set-up whose device never comes alive, with two failed format
// reads: the longest set-up there is (1.94 s of designed pauses), hit near its start.
//
// The plan of run I depends only on the seed and I, so `--seed S --only I` repeats one run's plan.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kExitLimitSeconds = 2.0;
constexpr double kHangSeconds = 10.0;  // then the run is killed and counted as a hang

// Picks the clock that the first signal is timed by and whether a second follows: setUp and
// waiting send one signal, shutdown and twice send two.
enum class Moment { setUp, waiting, shutdown, twice };

const char* momentName(Moment m) {
    switch (m) {
        case Moment::setUp: return "set-up";
        case Moment::waiting: return "waiting";
        case Moment::shutdown: return "shutdown";
        case Moment::twice: return "twice in a row";
    }
    return "?";
}

const char* signalName(int s) { return s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : "?"; }

// A signals[1] of 0 means that one signal is sent; runOnce takes the number of signals from it.
struct Plan {
    Moment moment = Moment::waiting;
    std::string scenario;
    double chunkDuration = 0.2;
    int signals[2] = {0, 0};
    // The first signal goes this long after the start of the process (set-up) or after the
    // device has started (the others); the second this long after the first.
    double firstDelay = 0;
    double secondDelay = 0;
};

// A small generator of our own over mt19937_64, so that a plan reads the same everywhere.
class Draw {
public:
    // The multiplier keeps neighbouring seeds from sharing plans. With a plain seed + run, run 2
    // of seed 1 would equal run 1 of seed 2. The arithmetic is unsigned, so overflow wraps and is
    // well defined.
    Draw(std::uint64_t seed, std::uint64_t run) : engine_(seed * 0x9E3779B97F4A7C15ULL + run) {}
    // The standard fixes the output of mt19937_64 but not that of its distributions, hence a plain
    // modulo. n must not be 0; for the small n used here the bias is negligible.
    std::uint64_t below(std::uint64_t n) { return engine_() % n; }
    double between(double low, double high) {
        // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, which
        // gives a fraction from 0 to just under 1 to scale into the range.
        return low + (high - low) * static_cast<double>(engine_() >> 11) / static_cast<double>(1ULL << 53);
    }
    int stopSignal() { return below(2) == 0 ? SIGINT : SIGTERM; }

private:
    std::mt19937_64 engine_;
};

// All draws advance one engine, so their order is part of the plan: adding, removing or moving a
// draw changes what a given seed and run number repeat.
Plan makePlan(std::uint64_t seed, std::uint64_t run, bool deadDevice) {
    Draw draw(seed, run);
    Plan plan;
    // Of ten equally likely kinds, 0 to 2 become set-up, 3 to 5 waiting, 6 and 7 shutdown, 8 and 9
    // twice. A dead device skips this draw, which shifts the later ones, so repeating such a run
    // needs --dead-device as well as the seed and index.
    const std::uint64_t kind = deadDevice ? 0 : draw.below(10);
    plan.moment = kind < 3 ? Moment::setUp : kind < 6 ? Moment::waiting : kind < 8 ? Moment::shutdown : Moment::twice;
    const double durations[] = {0.01, 0.05, 0.2};
    plan.chunkDuration = durations[draw.below(3)];
    const unsigned blocks[] = {64, 441, 512, 1024};
    plan.scenario = "pace=realtime,block=" + std::to_string(blocks[draw.below(4)]);
    plan.signals[0] = draw.stopSignal();
    switch (plan.moment) {
        case Moment::setUp: {
            if (deadDevice) {
                plan.scenario += ",sleeps=real,dead_checks=forever,format_failures=2";
                plan.firstDelay = draw.between(0, 0.2);
                break;
            }
            // Readiness waits that really sleep: up to 0.6 s of liveness polls and 0.04 s of
            // format retries. The signal may come before the handlers are installed.
            const auto deadChecks = draw.below(7);
            const auto formatFailures = draw.below(3);
            plan.scenario += ",sleeps=real,dead_checks=" + std::to_string(deadChecks) +
                             ",format_failures=" + std::to_string(formatFailures);
            // The window grows with the liveness polls and runs 0.15 s past them: with 6 dead
            // checks it is 0.75 s against 0.6 s of polls. A signal can thus land early, in the
            // middle of the polls or after them.
            plan.firstDelay = draw.between(0, 0.1 * static_cast<double>(deadChecks) + 0.15);
            break;
        }
        case Moment::waiting: plan.firstDelay = draw.between(0, 0.3); break;
        case Moment::shutdown: {
            const double pause = draw.between(0.02, 0.1);
            plan.scenario += ",teardown_pause=" + std::to_string(pause);
            plan.firstDelay = draw.between(0, 0.1);
            // Scaled by the pause, so that the second signal is spread over a teardown slowed by
            // the same amount: a pause of 0.05 s puts it up to 0.2 s after the first.
            plan.secondDelay = draw.between(0, 4 * pause);
            plan.signals[1] = draw.stopSignal();
            break;
        }
        // secondDelay keeps its 0, which makes the second signal due the moment the first has
        // gone.
        case Moment::twice:
            plan.firstDelay = draw.between(0, 0.2);
            plan.signals[1] = draw.stopSignal();
            break;
    }
    return plan;
}

// Where the process was, as its standard error showed it, when a signal went out.
enum class Seen { beforeStart, setUp, waiting, shutdown, exited };
const char* seenName(Seen s) {
    switch (s) {
        case Seen::beforeStart: return "before \"Starting Brevlo...\"";
        case Seen::setUp: return "during set-up";
        case Seen::waiting: return "while waiting";
        case Seen::shutdown: return "during shutdown";
        case Seen::exited: return "after the end";
    }
    return "?";
}

// Outcome of one run. An empty faults list means that it passed; secondsToExit stays 0 when no
// signal was sent.
struct Result {
    std::uint64_t run = 0;
    Plan plan;
    std::string ending;  // "exit 0", "killed by SIGINT", ...
    double secondsToExit = 0;
    std::vector<Seen> landed;
    std::size_t chunks = 0;
    int liveLeft = 0;  // taps, devices and IO procs the platform still held at the end
    std::vector<std::string> faults;
};

// Splits standard error into JSON objects, which are returned, and all other lines, which are
// appended to plain. The false argument makes parse return a discarded value instead of throwing;
// valid JSON that is not an object, such as a bare number, counts as plain too.
std::vector<nlohmann::json> jsonLines(const std::string& err, std::vector<std::string>& plain) {
    std::vector<nlohmann::json> lines;
    for (const std::string& text : brevlo::test::splitLines(err)) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            plain.push_back(text);
        } else {
            lines.push_back(std::move(json));
        }
    }
    return lines;
}

// Gives a line one string to count by: its message where it has one, else its type in angle
// brackets, such as <stream_start>. The brackets keep a type from being taken for a message of the
// same text.
std::string labelOf(const nlohmann::json& line) {
    if (line.contains("data") && line["data"].is_object() && line["data"].contains("message"))
        return line["data"]["message"].get<std::string>();
    return "<" + line.value("message_type", std::string()) + ">";
}

// Starts the simulator, sends the planned signals while reading its output, then judges the wait
// status, the stderr lines, the platform's report and the samples on stdout. Faults are collected
// rather than ending the checks, so one run can list several; only a failed start returns early.
Result runOnce(const std::string& binary, std::uint64_t seed, std::uint64_t index, bool deadDevice,
               const std::string& scratch) {
    Result result;
    result.run = index;
    result.plan = makePlan(seed, index, deadDevice);
    const Plan& plan = result.plan;
    const auto fault = [&](std::string text) { result.faults.push_back(std::move(text)); };

    // The process ID and run index keep parallel workers and parallel storms apart. Removing the
    // path first stops a leftover file from passing for this run's report.
    const std::string report = scratch + "/storm-" + std::to_string(::getpid()) + "-" + std::to_string(index);
    std::remove(report.c_str());

    char duration[32];
    std::snprintf(duration, sizeof duration, "%g", plan.chunkDuration);
    brevlo::test::ChildProcess child;
    brevlo::test::ChildProcess::Options options;
    options.arguments = {"--chunk-duration", duration};
    options.environment = {"BREVLO_SIM=" + plan.scenario, "BREVLO_SIM_REPORT=" + report};
    options.withoutInherited = "BREVLO_SIM";
    options.defaultStopSignals = true;
    if (!child.start(binary, options)) {
        fault(child.failure());
        return result;
    }
    const auto spawnedAt = child.startedAt();
    // Held by reference, so that the lambdas below search what has been read so far; a copy would
    // stay as it is now and the start of the device would go unnoticed.
    const std::string& err = child.err();

    std::optional<Clock::time_point> startedAt;  // "Audio device started successfully" seen
    std::optional<Clock::time_point> firstSentAt;
    int sent = 0;
    const int wanted = plan.signals[1] != 0 ? 2 : 1;
    bool hung = false;

    // Tests the latest stage first, because the lines of earlier stages remain in the text: during
    // shutdown "Starting Brevlo..." is still found.
    const auto seenNow = [&] {
        if (err.find("Shutting down...") != std::string::npos) return Seen::shutdown;
        if (startedAt) return Seen::waiting;
        if (err.find("Starting Brevlo...") != std::string::npos) return Seen::setUp;
        return Seen::beforeStart;
    };

    const auto after = [](Clock::time_point from, double seconds) {
        return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    // When the next signal is due, or nothing if that cannot be told yet: outside set-up runs the
    // first must wait for the device to start. With sent at 1, firstSentAt is always set, since
    // both change in the same pass of the loop below.
    const auto nextDue = [&]() -> std::optional<Clock::time_point> {
        if (sent == 0 && plan.moment == Moment::setUp) return after(spawnedAt, plan.firstDelay);
        if (sent == 0 && startedAt) return after(*startedAt, plan.firstDelay);
        if (sent == 1) return after(*firstSentAt, plan.secondDelay);
        return std::nullopt;
    };

    child.readToEnd(
        [&] {
            // Takes the time at which the line was noticed, not written, and stops searching once
            // it has been found.
            if (!startedAt && err.find("Audio device started successfully") != std::string::npos)
                startedAt = Clock::now();
            // The loop reads the clock again after each signal. With a secondDelay of 0 the second
            // is due at firstSentAt, which has already passed, so the same call sends both.
            auto now = Clock::now();
            // "Twice in a row": the second goes at once.
            for (std::optional<Clock::time_point> due; sent < wanted && (due = nextDue()) && now >= *due;
                 now = Clock::now()) {
                // Noted before sending, from the output read so far; the process itself may
                // already be a little further on.
                result.landed.push_back(seenNow());
                child.signal(plan.signals[sent]);
                if (sent == 0) firstSentAt = now;
                ++sent;
            }
            // Counts from the first signal, or from the spawn while none has gone. The limit is 10
            // s after a signal but 30 s before one, so a run that never reaches its moment ends as
            // well. The hung flag makes sure the kill is sent once.
            const double waited = std::chrono::duration<double>(now - (firstSentAt ? *firstSentAt : spawnedAt)).count();
            if (!hung && waited > (firstSentAt ? kHangSeconds : 3 * kHangSeconds)) {
                hung = true;
                child.signal(SIGKILL);
            }
        },
        2);
    const int status = child.wait();
    const std::vector<std::uint8_t>& out = child.out();
    // Read after wait has returned, so the measured time covers the whole life of the process and
    // not just its last output.
    const auto endedAt = Clock::now();
    // A signal whose moment never came (the process ended first) is not sent.
    for (int s = sent; s < wanted; ++s) result.landed.push_back(Seen::exited);
    if (firstSentAt) result.secondsToExit = std::chrono::duration<double>(endedAt - *firstSentAt).count();

    if (hung) fault("no end within " + std::to_string(kHangSeconds) + " s of the signal: killed");
    if (sent == 0) fault("ended before any signal was sent");
    if (result.secondsToExit > kExitLimitSeconds)
        fault("ended " + std::to_string(result.secondsToExit) + " s after its signal");

    std::vector<std::string> plain;
    const std::vector<nlohmann::json> lines = jsonLines(err, plain);
    std::vector<std::string> labels;
    for (const auto& line : lines) labels.push_back(labelOf(line));
    const auto count = [&](const std::string& label) { return std::count(labels.begin(), labels.end(), label); };
    const bool started = count("Starting Brevlo...") > 0;

    std::map<std::string, int> live;
    std::vector<std::string> calls;
    bool reported = false;
    {
        // The report holds key=value lines. Those starting with "call=" are collected in order;
        // the rest become numbers in live, where a repeated key keeps its last value. The
        // enclosing block closes the file before it is removed.
        std::ifstream file(report);
        for (std::string line; std::getline(file, line);) {
            reported = true;
            const auto eq = line.find('=');
            if (line.rfind("call=", 0) == 0) {
                calls.push_back(line.substr(5));
            } else if (eq != std::string::npos) {
                live[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            }
        }
    }
    std::remove(report.c_str());
    // Any key left non-zero is a fault, but just the three kinds of platform object add to the
    // total in the summary.
    for (const auto& [key, value] : live) {
        if (value != 0) fault(key + "=" + std::to_string(value));
        if (key == "live_taps" || key == "live_devices" || key == "live_io_procs") result.liveLeft += value;
    }

    if (WIFSIGNALED(status)) {
        const int by = WTERMSIG(status);
        result.ending = std::string("killed by ") + (by == SIGKILL ? "SIGKILL" : signalName(by));
        // In a run with one signal signals[1] is 0, which no terminating signal equals. A run
        // killed as hung fails here too, besides its own fault.
        if (by != plan.signals[0] && by != plan.signals[1]) fault("killed by a signal it was not sent");
        // Acceptable only before the handlers were installed, when nothing can exist yet.
        if (started) fault("killed by its signal after \"Starting Brevlo...\"");
        for (const auto& call : calls)
            if (call == "createProcessTap(0)" || call == "createAggregateDevice(0)") fault("killed after " + call);
    } else {
        const int code = WEXITSTATUS(status);
        result.ending = "exit " + std::to_string(code);
        if (code != 0) fault("exit status " + std::to_string(code));
        if (!started) fault("no \"Starting Brevlo...\"");
        if (!plain.empty()) fault("plain line on stderr: " + plain.front());
        if (!reported) fault("no report of the platform");
        // One line is expected even when two signals were sent: the second must not start another
        // shutdown.
        const auto received = count("Received SIGINT, initiating graceful shutdown...") +
                              count("Received SIGTERM, initiating graceful shutdown...");
        if (received != 1) fault(std::to_string(received) + " \"Received\" lines");
        const std::string first =
            std::string("Received ") + signalName(plan.signals[0]) + ", initiating graceful shutdown...";
        const std::string second =
            std::string("Received ") + signalName(plan.signals[1]) + ", initiating graceful shutdown...";
        // The line may name either signal that was sent. If both are the same, the text is counted
        // once: for SIGTERM twice, adding both counts would make 2 out of a single line.
        if (count(first) + (plan.signals[1] != 0 && second != first ? count(second) : 0) != 1)
            fault("the \"Received\" line names no signal that was sent");
        if (count("Shutting down...") != 1) fault("\"Shutting down...\" not once");
        if (count("<stream_start>") != 1 || count("<stream_stop>") != 1) fault("stream start and stop not once each");
        if (!labels.empty() && labels.back() != "Cleaning up audio tap manager")
            fault("last line is not the clean-up: " + labels.back());
    }

    // 48 kHz stereo 32-bit float, the simulator's default: whole frames of the counting sequence
    // (the last write of a stop may be shorter than a chunk).
    const std::size_t bytesPerChunk = static_cast<std::size_t>(48000 * plan.chunkDuration) * 8;
    if (out.size() % 8 != 0) fault("stdout holds " + std::to_string(out.size()) + " bytes: not whole frames");
    // Whole chunks only, as the division drops the rest. At 0.2 s a chunk is 9600 frames or 76800
    // bytes, so 100000 bytes count as 1.
    result.chunks = out.size() / bytesPerChunk;
    // Sample k must hold the value k, so stereo frame f holds 2f and 2f + 1, and a lost, repeated
    // or swapped sample shows at once. Floats hold each integer exactly up to 2^24, about 175 s of
    // this sound, far longer than a run lasts.
    for (std::size_t k = 0; k < out.size() / 4; ++k) {
        float value;
        // Copied because the bytes may not be read through a float pointer under the aliasing
        // rules.
        std::memcpy(&value, &out[k * 4], 4);
        if (value != static_cast<float>(k)) {
            fault("stdout breaks the counting sequence at sample " + std::to_string(k));
            // One shift makes the samples after it wrong as well, so the first mismatch is enough.
            break;
        }
    }
    return result;
}

// Accepts a number only if it uses up the whole text: "12x" leaves end at the x and is rejected,
// as is an empty text. Exit status 2 marks bad usage, apart from the 1 of a failed run.
std::uint64_t parseNumber(const char* text, const char* option) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*text == '\0' || *end != '\0') {
        std::fprintf(stderr, "signal_storm: bad number for %s: %s\n", option, text);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 200;
    // Drawn afresh unless --seed is given; it is printed at the start and at the end, so that a
    // random storm can be repeated.
    std::uint64_t seed = std::random_device{}();
    std::uint64_t jobs = 2;
    std::optional<std::uint64_t> only;
    bool verbose = false;
    bool deadDevice = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Moves i on to the value, so that the loop does not read it as an option next.
        const auto value = [&] {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "signal_storm: %s needs a value\n", option.c_str());
                std::exit(2);
            }
            return parseNumber(argv[++i], option.c_str());
        };
        if (option == "--runs") {
            runs = value();
        } else if (option == "--seed") {
            seed = value();
        } else if (option == "--jobs") {
            // With 0 jobs no thread would start, and the untouched results, having no faults,
            // would count as passed.
            jobs = std::max<std::uint64_t>(1, value());
        } else if (option == "--only") {
            only = value();
        } else if (option == "--verbose") {
            verbose = true;
        } else if (option == "--dead-device") {
            deadDevice = true;
        } else {
            std::fprintf(
                stderr,
                "usage: signal_storm [--runs N] [--seed S] [--jobs J] [--only I] [--verbose] [--dead-device]\n");
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string scratch = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::printf("signal storm: seed %llu, %llu runs, %llu at a time\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(only ? 1 : runs), static_cast<unsigned long long>(jobs));
    std::fflush(stdout);

    std::vector<std::uint64_t> indices;
    if (only) {
        // The index keeps its number from the full storm, so the run gets the same plan; --runs
        // has no effect then.
        indices.push_back(*only);
    } else {
        for (std::uint64_t i = 0; i < runs; ++i) indices.push_back(i);
    }
    // Sized before the threads start and never resized: each worker writes to its own slot, so the
    // results need no lock.
    std::vector<Result> results(indices.size());
    std::atomic<std::size_t> next{0};
    std::mutex printing;
    // fetch_add hands each slot to exactly one worker, and a worker ends when the slots run out.
    // Runs are therefore printed in the order they finish, not by index.
    const auto worker = [&] {
        for (std::size_t slot; (slot = next.fetch_add(1)) < indices.size();) {
            results[slot] = runOnce(BREVLO_SIM_BINARY, seed, indices[slot], deadDevice, scratch);
            const Result& r = results[slot];
            if (!verbose && r.faults.empty()) continue;
            // Held for the run's line and its faults together, so that another worker's output
            // cannot come between them.
            std::lock_guard lock(printing);
            std::printf("run %llu (%s, %s%s%s, \"%s\", chunk %g s): %s after %.3f s, %zu chunks%s\n",
                        static_cast<unsigned long long>(r.run), momentName(r.plan.moment),
                        signalName(r.plan.signals[0]), r.plan.signals[1] != 0 ? " then " : "",
                        r.plan.signals[1] != 0 ? signalName(r.plan.signals[1]) : "", r.plan.scenario.c_str(),
                        r.plan.chunkDuration, r.ending.c_str(), r.secondsToExit, r.chunks,
                        r.faults.empty() ? "" : ": FAILED");
            for (const auto& f : r.faults) std::printf("    %s\n", f.c_str());
            std::fflush(stdout);
        }
    };
    const auto began = Clock::now();
    std::vector<std::thread> threads;
    for (std::uint64_t j = 0; j < std::min<std::uint64_t>(jobs, indices.size()); ++j) threads.emplace_back(worker);
    // After the joins no worker touches results, so the summary reads them without a lock.
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();

    std::map<std::string, int> endings;
    std::map<std::string, int> moments;
    std::map<std::string, int> landings;
    std::vector<double> times;
    std::size_t failed = 0;
    std::size_t chunks = 0;
    int liveLeft = 0;
    for (const auto& r : results) {
        liveLeft += r.liveLeft;
        ++endings[r.ending];
        ++moments[momentName(r.plan.moment)];
        for (std::size_t s = 0; s < r.landed.size(); ++s)
            ++landings[std::string(s == 0 ? "first" : "second") + " signal " + seenName(r.landed[s])];
        // Leaves out runs that were never sent a signal, whose 0 would pull the median down.
        if (r.secondsToExit > 0) times.push_back(r.secondsToExit);
        chunks += r.chunks;
        if (!r.faults.empty()) ++failed;
    }
    std::sort(times.begin(), times.end());
    // Needs times sorted. Rounds the position down: for 200 times and q = 0.95 it is 0.95 * 199 =
    // 189.05, so element 189. Without any times it gives 0 rather than index an empty vector.
    const auto quantile = [&](double q) {
        return times.empty() ? 0.0 : times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))];
    };

    std::printf("runs: %zu in %.1f s; failed: %zu\n", results.size(), elapsed, failed);
    std::printf("planned moments:");
    for (const auto& [name, n] : moments) std::printf(" %s %d;", name.c_str(), n);
    std::printf("\nsignals landed (as stderr showed when sent):\n");
    for (const auto& [name, n] : landings) std::printf("  %s: %d\n", name.c_str(), n);
    std::printf("endings:");
    for (const auto& [name, n] : endings) std::printf(" %s: %d;", name.c_str(), n);
    std::printf("\nseconds from first signal to exit: median %.3f, 95th percentile %.3f, max %.3f (limit %.1f)\n",
                quantile(0.5), quantile(0.95), times.empty() ? 0.0 : times.back(), kExitLimitSeconds);
    std::printf("chunks' worth written: %zu; taps, devices and IO procs left alive: %d\n", chunks, liveLeft);
    std::printf("repeat with: --seed %llu\n", static_cast<unsigned long long>(seed));
    return failed == 0 ? 0 : 1;
}
