// Brevlo::run: set-up, the wait for a stop signal, and the shutdown.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "output/binary_output_handler.h"
#include "cli/brevlo.h"
#include "cli/stop_signal_handlers.h"
#include "core/audio_recorder.h"
#include "core/audio_tap_manager.h"
#include "core/capture_pipeline.h"
#include "core/brevlo_error.h"
#include "core/device_liveness.h"
#include "core/tap_configuration.h"
#include "log/brevlo_logger.h"
#include "utils/number_text.h"
#include "utils/process_shutdown.h"

namespace brevlo {

namespace {

// Shared with the signal handlers, which may run on any thread: the first stop signal that
// arrived (0 for none) and the wait that it ends.
std::atomic<int> stopSignal{0};
std::atomic<hw::RunLoop*> waitToEnd{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<hw::RunLoop*>::is_always_lock_free,
              "signal handlers may only touch lock-free atomics");

// After the stall limit, how much longer the main thread waits for a writer stuck in a write
// that cannot be interrupted before it goes on with the clean-up without it.
constexpr std::chrono::milliseconds kWriterGrace{500};

void handleStopSignal(int signal) {
    const int savedErrno = errno;
    int none = 0;
    stopSignal.compare_exchange_strong(none, signal);
    // Before anything else, so that a log write stuck on a full standard error gives up in time.
    ProcessShutdown::begin();
    if (hw::RunLoop* runLoop = waitToEnd.load()) runLoop->stop();
    errno = savedErrno;
}

// The handlers stay installed after run() returns; the run loop they stop may not outlive it.
class WaitTarget {
public:
    explicit WaitTarget(hw::RunLoop* runLoop) { waitToEnd.store(runLoop); }
    ~WaitTarget() { waitToEnd.store(nullptr); }
    WaitTarget(const WaitTarget&) = delete;
    WaitTarget& operator=(const WaitTarget&) = delete;
};

// What run() creates, in the order it creates it: destroyed in reverse, so the recorder (and the
// IO proc that holds its address) goes before the output it writes to, and the tap goes last.
struct Capture {
    std::unique_ptr<AudioTapManager> tapManager;
    std::shared_ptr<BinaryAudioOutputHandler> outputHandler;
    std::unique_ptr<AudioRecorder> recorder;
};

// Sleeps until a stop signal, a failed write, a lost device or lost audio wakes it; lost audio is
// reported here, while it happens (the writer may be the one stuck), and the wait goes on.
// Returns the stop signal, or 0 for any other end. A signal recorded during set-up ends it at once.
int waitForStop(hw::RunLoop& runLoop, Capture& capture, hw::AudioHardware& hardware, hw::AudioObjectID deviceID) {
    CapturePipeline& pipeline = capture.recorder->pipeline();
    for (;;) {
        if (const int signal = stopSignal.load(); signal != 0) return signal;
        const std::optional<CapturePipeline::Clock::duration> nextReport = pipeline.reportLoss();
        const double seconds =
            nextReport ? std::chrono::duration<double>(*nextReport).count() : hw::kRunLoopForever;
        const hw::RunLoopResult result = runLoop.runInMode(seconds);
        if (result != hw::RunLoopResult::finished && result != hw::RunLoopResult::stopped) continue;
        if (const int signal = stopSignal.load(); signal != 0) return signal;
        // One wake may carry several causes: lost audio only continues the wait when nothing
        // else has happened.
        const bool onlyLoss = pipeline.takeLossWake() && !capture.outputHandler->writeFailed() &&
                              isAudioDeviceValid(hardware, deviceID);
        if (!onlyLoss) return 0;
    }
}

// "1234, 5678": a list of PIDs in a context value.
std::string pidList(const std::vector<std::int32_t>& pids) {
    const std::string list = formatList(pids);
    return list.substr(1, list.size() - 2);
}

// Apps often play from a helper process: a PID that exists but has no audio of its own may have
// descendants that do. Their PIDs, in the form of "failed_pids"; empty when there are none.
std::string descendantsWithAudio(const std::vector<std::int32_t>& failedPIDs, hw::AudioProcessDirectory* directory) {
    if (directory == nullptr) return {};
    std::vector<pid_t> existing;
    for (const std::int32_t pid : failedPIDs)
        if (directory->describeProcess(pid)) existing.push_back(pid);
    std::vector<hw::AudioProcess> playing;
    if (existing.empty() || !directory->listAudioProcesses(&playing)) return {};
    std::vector<pid_t> playingPIDs;
    for (const hw::AudioProcess& process : playing) playingPIDs.push_back(process.pid);
    const std::vector<hw::ProcessInfo> table = directory->listProcesses();
    std::vector<std::int32_t> found;
    for (const pid_t pid : existing)
        for (const pid_t descendant : hw::descendantsAmong(pid, table, playingPIDs))
            if (std::find(found.begin(), found.end(), descendant) == found.end()) found.push_back(descendant);
    return found.empty() ? std::string() : pidList(found);
}

void logTapSetupFailure(const std::exception& failure, hw::AudioProcessDirectory* directory) {
    const auto* error = dynamic_cast<const BrevloError*>(&failure);
    if (error != nullptr && error->kind() == BrevloError::Case::pidTranslationFailed) {
        LogContext context{{"failed_pids", pidList(error->failedPIDs())},
                           {"suggestion", "Check that the process IDs exist and are running"}};
        if (std::string descendants = descendantsWithAudio(error->failedPIDs(), directory); !descendants.empty())
            context.emplace_back("descendants_with_audio", std::move(descendants));
        log()->error("Failed to translate process IDs to audio objects", context);
        return;
    }
    const auto* described = dynamic_cast<const Error*>(&failure);
    log()->error("Failed to setup audio tap",
                 LogContext{{"error", described != nullptr ? described->text() : std::string(failure.what())}});
}

}  // namespace

void Brevlo::run(hw::Platform& platform) const {
    stopSignal.store(0);
    const WaitTarget waitTarget(platform.runLoop.get());
    installStopSignalHandlers(handleStopSignal);

    log()->info("Starting Brevlo...");

    if (!(chunkDuration > 0.0 && chunkDuration <= 5.0)) {
        ProcessShutdown::begin();
        log()->error("Invalid chunk duration", LogContext{{"chunk_duration", formatDouble(chunkDuration)},
                                                          {"valid_range", "0.0 < duration <= 5.0"}});
        throw ExitCode::failure();
    }

    const bool includes = !includeProcesses.empty();
    const TapConfiguration configuration(includes ? includeProcesses : excludeProcesses,
                                         mute ? TapMuteBehavior::muted : TapMuteBehavior::unmuted, !includes, !stereo);

    // Every way out of here, thrown or returned, releases what exists through `capture`; a
    // failure first starts the shutdown clock, so that a stalled stderr cannot hold up the
    // release of the tap and a muted app's way back to its device.
    Capture capture;
    capture.tapManager = std::make_unique<AudioTapManager>(*platform.hardware);
    try {
        capture.tapManager->setupAudioTap(configuration);
    } catch (const std::exception& failure) {
        ProcessShutdown::begin();
        logTapSetupFailure(failure, platform.processes.get());
        throw ExitCode::failure();
    }

    const std::optional<hw::AudioObjectID> deviceID = capture.tapManager->getDeviceID();
    if (!deviceID) {
        ProcessShutdown::begin();
        log()->error("Failed to get device ID from audio tap manager");
        throw ExitCode::failure();
    }

    capture.outputHandler = std::make_shared<BinaryAudioOutputHandler>();
    // A stream that can no longer be written ends the wait, as a stop signal does.
    capture.outputHandler->setFailureHandler([runLoop = platform.runLoop.get()] { runLoop->stop(); });
    try {
        capture.recorder = std::make_unique<AudioRecorder>(*platform.hardware, *deviceID, capture.outputHandler,
                                                           sampleRate, chunkDuration);
        // Lost audio wakes the main thread, which reports it even while the writer is stuck.
        capture.recorder->setLossObserver([runLoop = platform.runLoop.get()] { runLoop->stop(); });
        capture.recorder->startRecording();
    } catch (...) {
        ProcessShutdown::begin();
        throw;
    }

    // Returns whether writing the stream failed, also during the final drain.
    const auto shutDown = [&] {
        // A reader that has stopped reading must not keep the device, and a muted app's routing,
        // from being stopped and released: what is still held goes out within the stall limit,
        // and the wait for a writer stuck beyond it is bounded too.
        ProcessShutdown::begin();
        capture.outputHandler->beginShutdown(ProcessShutdown::kStallLimit);
        const auto deadline = *ProcessShutdown::began() + ProcessShutdown::kStallLimit + kWriterGrace;
        capture.recorder->stopRecording(deadline);
        return capture.outputHandler->writeFailed();
    };
    bool deviceLost = false;
    try {
        const int signal = waitForStop(*platform.runLoop, capture, *platform.hardware, *deviceID);
        // Both pipes' stall limits start now, before anything is logged: a reader who has stopped
        // reading both costs the shutdown one limit, not two.
        ProcessShutdown::begin();
        capture.outputHandler->beginShutdown(ProcessShutdown::kStallLimit);
        if (signal == 0 && capture.outputHandler->writeFailed()) {
            capture.outputHandler->reportWriteFailure();
        } else {
            // The platform also ends the wait when the device dies: a run that can get no more
            // audio must not pass for a finished one.
            deviceLost = signal == 0 && !isAudioDeviceValid(*platform.hardware, *deviceID);
            if (deviceLost) {
                log()->error("Audio device is no longer available",
                             LogContext{{"device_id", std::to_string(*deviceID)}});
            } else {
                if (signal == SIGINT) log()->info("Received SIGINT, initiating graceful shutdown...");
                if (signal == SIGTERM) log()->info("Received SIGTERM, initiating graceful shutdown...");
                if (signal == kStandardInputClosed)
                    log()->info("Standard input closed, initiating graceful shutdown...");
                log()->info("Shutting down...");
            }
        }
    } catch (...) {
        shutDown();
        throw;
    }
    const bool writeFailed = shutDown();
    if (deviceLost || writeFailed) throw ExitCode::failure();
}

}  // namespace brevlo
