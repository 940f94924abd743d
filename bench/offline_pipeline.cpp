// Pushes a raw recording through Brevlo's real recording pipeline as fast as it goes: the
// simulated device's IO thread hands the file's frames to AudioRecorder, whose ring, converter
// and standard-output handler do what they do in a capture. For the offline comparison with
// other resamplers; a benchmark tool, never installed.
//
//   offline_pipeline INPUT.f32 [--sample-rate RATE] [--channels N] [--input-rate RATE]
//                    [--block-frames N] [--chunk-duration S] [--bare]
//
// INPUT is interleaved 32-bit float, little-endian. Without --sample-rate the audio passes
// through unconverted. The PCM goes to standard output, the JSON lines to standard error.
// --bare runs the resampler alone on the same chunks and writes what it releases, without
// device, recorder, ring or converter: the floor of the job, for comparison.
#include <fcntl.h>
#include <soxr.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "output/binary_output_handler.h"
#include "core/audio_recorder.h"
#include "core/resampler_settings.h"
#include "support/simulated_audio_hardware.h"

namespace {

struct Options {
    std::string input;
    std::optional<double> sampleRate;
    std::uint32_t channels = 2;
    double inputRate = 48000;
    std::uint32_t blockFrames = 1024;
    double chunkDuration = 0.2;
    bool bare = false;
};

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "offline_pipeline: %s\nusage: offline_pipeline INPUT.f32 [--sample-rate RATE] [--channels N] "
                 "[--input-rate RATE] [--block-frames N] [--chunk-duration S] [--bare]\n",
                 message);
    std::exit(2);
}

double number(std::string_view option, const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0)) usage(("bad value for " + std::string(option)).c_str());
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!arg.starts_with("--")) {
            if (!options.input.empty()) usage("more than one input");
            options.input = arg;
            continue;
        }
        if (arg == "--bare") {
            options.bare = true;
            continue;
        }
        if (i + 1 >= argc) usage("an option needs a value");
        const char* value = argv[++i];
        if (arg == "--sample-rate") {
            options.sampleRate = number(arg, value);
        } else if (arg == "--channels") {
            options.channels = static_cast<std::uint32_t>(number(arg, value));
        } else if (arg == "--input-rate") {
            options.inputRate = number(arg, value);
        } else if (arg == "--block-frames") {
            options.blockFrames = static_cast<std::uint32_t>(number(arg, value));
        } else if (arg == "--chunk-duration") {
            options.chunkDuration = number(arg, value);
        } else {
            usage("unknown option");
        }
    }
    if (options.input.empty()) usage("no input");
    return options;
}

// The whole file, mapped read-only.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0 || info.st_size == 0) usage("cannot read the input");
        size_ = static_cast<std::size_t>(info.st_size);
        void* data = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        close(fd);
        if (data == MAP_FAILED) usage("cannot map the input");
        data_ = static_cast<const std::uint8_t*>(data);
        madvise(data, size_, MADV_SEQUENTIAL);
    }
    ~MappedFile() { munmap(const_cast<std::uint8_t*>(data_), size_); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

int runBare(const Options& options, std::span<const std::uint8_t> input) {
    if (!options.sampleRate) usage("--bare needs --sample-rate");
    soxr_error_t error = nullptr;
    std::unique_ptr<soxr, decltype(&soxr_delete)> resampler(
        brevlo::createResampler(options.inputRate, *options.sampleRate, options.channels, SOXR_FLOAT32_I, SOXR_INT16_I,
                                &error),
        &soxr_delete);
    if (!resampler) return 1;
    const std::size_t frameBytes = std::size_t{4} * options.channels;
    const auto chunkFrames = static_cast<std::size_t>(options.chunkDuration * options.inputRate);
    std::vector<std::int16_t> output(options.channels * (2 * chunkFrames + 65536));
    const std::size_t outputFrames = output.size() / options.channels;
    const std::size_t inputFrames = input.size() / frameBytes;
    // Whole chunks, then the last frames that make none, then what the filter still holds: what
    // a stop hands out.
    for (std::size_t first = 0; first < inputFrames; first += chunkFrames) {
        const std::size_t frames = std::min(chunkFrames, inputFrames - first);
        std::size_t taken = 0;
        std::size_t released = 0;
        if (soxr_process(resampler.get(), input.data() + first * frameBytes, frames, &taken, output.data(),
                         outputFrames, &released) != nullptr) {
            return 1;
        }
        if (fwrite(output.data(), std::size_t{2} * options.channels, released, stdout) != released) return 1;
    }
    for (;;) {
        std::size_t released = 0;
        if (soxr_process(resampler.get(), nullptr, 0, nullptr, output.data(), outputFrames, &released) != nullptr)
            return 1;
        if (released == 0) return 0;
        if (fwrite(output.data(), std::size_t{2} * options.channels, released, stdout) != released) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const MappedFile input(options.input);
    if (options.bare) return runBare(options, input.bytes());

    brevlo::test::SimulatedScenario scenario;
    scenario.sampleRate = options.inputRate;
    scenario.channels = options.channels;
    scenario.sample = brevlo::test::SampleType::f32;
    scenario.blockFrames = {options.blockFrames};
    scenario.recorded = input.bytes();
    // Cycles are delivered here, as fast as the writer takes them: a device that outran it would
    // only measure the ring's overflow.
    scenario.ioThread = false;
    brevlo::test::SimulatedAudioHardware hardware(scenario);

    try {
        brevlo::hw::AudioObjectID device = 0;
        brevlo::hw::AggregateDeviceDescription description;
        description.name = "offline";
        if (hardware.createAggregateDevice(description, &device) != brevlo::hw::noErr) return 1;
        brevlo::AudioRecorder recorder(hardware, device, std::make_shared<brevlo::BinaryAudioOutputHandler>(),
                                       options.sampleRate, options.chunkDuration);
        recorder.startRecording();
        const std::size_t frameBytes = std::size_t{4} * options.channels;
        const std::size_t totalFrames = input.bytes().size() / frameBytes;
        const std::size_t busy = recorder.pipeline().ringCapacity() / 2;
        for (std::size_t delivered = 0; delivered < totalFrames; delivered += options.blockFrames) {
            while (recorder.pipeline().heldBytes() > busy) std::this_thread::yield();
            hardware.deliverCycle(static_cast<std::uint32_t>(std::min<std::size_t>(options.blockFrames,
                                                                                    totalFrames - delivered)));
        }
        recorder.stopRecording();
        if (recorder.pipeline().framesLost() > 0) {
            std::fprintf(stderr, "offline_pipeline: audio was lost\n");
            return 1;
        }
        hardware.destroyAggregateDevice(device);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "offline_pipeline: %s\n", error.what());
        return 1;
    }
    return 0;
}
