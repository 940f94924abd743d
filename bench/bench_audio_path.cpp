// The audio path from the IO callback to standard output: the ring's append and chunking plus the
// output handler's write of each chunk, against the least any implementation must do with the same
// bytes (copy them once, write them once).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "output/binary_output_handler.h"
#include "core/audio_buffer.h"
#include "core/spsc_ring.h"
#include "platform/audio_hardware.h"
#include "ratio_reporter.h"

namespace {

constexpr double kRate = 48000;
constexpr std::uint32_t kBytesPerFrame = 8;  // stereo float32
constexpr double kChunkDuration = 0.2;
constexpr std::int64_t kChunkBytes = 76800;

brevlo::hw::AudioStreamBasicDescription stereoFloat() {
    brevlo::hw::AudioStreamBasicDescription f;
    f.mSampleRate = kRate;
    f.mFormatID = brevlo::hw::kAudioFormatLinearPCM;
    f.mFormatFlags = brevlo::hw::kAudioFormatFlagIsFloat | brevlo::hw::kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = kBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = kBytesPerFrame;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    return f;
}

// Ten seconds of noise, so that no benchmark reads the same few cache lines over and over.
const std::vector<std::uint8_t>& deviceAudio() {
    static const std::vector<std::uint8_t> audio = [] {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(10 * kRate * kBytesPerFrame));
        std::mt19937 random(1);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        return bytes;
    }();
    return audio;
}

// A pipe whose reader empties it as fast as it can, as the consumer of standard output would.
class DrainedPipe {
public:
    DrainedPipe() {
        if (pipe(fds_) != 0) std::abort();
        reader_ = std::thread([fd = fds_[0]] {
            std::vector<char> sink(1 << 16);
            while (read(fd, sink.data(), sink.size()) > 0) {
            }
        });
    }
    ~DrainedPipe() {
        close(fds_[1]);
        reader_.join();
        close(fds_[0]);
    }
    int writeEnd() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
};

void writeAll(int fd, const std::uint8_t* bytes, std::int64_t count) {
    while (count > 0) {
        const ssize_t written = write(fd, bytes, static_cast<std::size_t>(count));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) std::abort();
        bytes += written;
        count -= written;
    }
}

// Cycles through the device audio in blocks of one IO cycle.
class DeviceCycles {
public:
    explicit DeviceCycles(std::int64_t blockBytes) : blockBytes_(blockBytes) {}
    const std::uint8_t* next() {
        const auto& audio = deviceAudio();
        if (offset_ + blockBytes_ > static_cast<std::int64_t>(audio.size())) offset_ = 0;
        const std::uint8_t* block = audio.data() + offset_;
        offset_ += blockBytes_;
        return block;
    }

private:
    std::int64_t blockBytes_;
    std::int64_t offset_ = 0;
};

void BM_MemcpyAndWrite(benchmark::State& state) {
    DrainedPipe pipe;
    DeviceCycles cycles(kChunkBytes);
    std::vector<std::uint8_t> staging(kChunkBytes);
    for (auto _ : state) {
        std::memcpy(staging.data(), cycles.next(), kChunkBytes);
        writeAll(pipe.writeEnd(), staging.data(), kChunkBytes);
    }
    state.SetBytesProcessed(state.iterations() * kChunkBytes);
}
BENCHMARK(BM_MemcpyAndWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One iteration moves one chunk's worth of bytes the way the pipeline does, on one thread: IO
// cycles of range(0) frames into the real-time ring, and each whole chunk from there to the
// output, in place unless it wraps around the ring's end (then through the chunker).
void BM_RingAndOutput(benchmark::State& state) {
    const std::int64_t blockBytes = state.range(0) * kBytesPerFrame;
    DrainedPipe pipe;
    brevlo::SpscRing handOver(static_cast<std::size_t>(3.5 * 48000) * kBytesPerFrame);
    brevlo::AudioBuffer chunker(stereoFloat(), kChunkDuration);
    brevlo::BinaryAudioOutputHandler output(pipe.writeEnd());
    const auto write = [&output](const std::uint8_t* chunk, std::int64_t count) { output.handleAudioData(chunk, count); };
    DeviceCycles cycles(blockBytes);
    std::int64_t pending = 0;
    for (auto _ : state) {
        for (pending += kChunkBytes; pending >= blockBytes; pending -= blockBytes) {
            handOver.tryWrite(cycles.next(), static_cast<std::size_t>(blockBytes));
            if (handOver.readable() < static_cast<std::size_t>(kChunkBytes)) continue;
            const brevlo::SpscRing::Readable piece = handOver.peek(static_cast<std::size_t>(kChunkBytes));
            if (piece.secondSize == 0) {
                write(reinterpret_cast<const std::uint8_t*>(piece.first), kChunkBytes);
            } else {
                chunker.append(reinterpret_cast<const std::uint8_t*>(piece.first),
                               static_cast<std::int64_t>(piece.firstSize));
                chunker.append(reinterpret_cast<const std::uint8_t*>(piece.second),
                               static_cast<std::int64_t>(piece.secondSize));
                chunker.processChunks(write);
            }
            handOver.consume(piece.size());
        }
    }
    state.SetBytesProcessed(state.iterations() * kChunkBytes);
}
BENCHMARK(BM_RingAndOutput)->Arg(9600)->Arg(1024)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The ring alone, with 0.3 s chunks so that a third of them wrap and go through the second buffer.
void BM_Ring(benchmark::State& state) {
    const std::int64_t blockBytes = state.range(0) * kBytesPerFrame;
    brevlo::AudioBuffer ring(stereoFloat(), 0.3);
    DeviceCycles cycles(blockBytes);
    std::int64_t pending = 0;
    for (auto _ : state) {
        for (pending += kChunkBytes; pending >= blockBytes; pending -= blockBytes) {
            ring.append(cycles.next(), blockBytes);
            ring.processChunks([](const std::uint8_t* chunk, std::int64_t count) {
                benchmark::DoNotOptimize(chunk);
                benchmark::DoNotOptimize(count);
            });
        }
    }
    state.SetBytesProcessed(state.iterations() * kChunkBytes);
}
BENCHMARK(BM_Ring)->Arg(9600)->Arg(1024)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return brevlo::bench::runWithRatios(argc, argv,
                                        {
                                            {"BM_RingAndOutput/9600/real_time", "BM_MemcpyAndWrite/real_time", 1.25},
                                            {"BM_RingAndOutput/1024/real_time", "BM_MemcpyAndWrite/real_time", 1.25},
                                            {"BM_RingAndOutput/256/real_time", "BM_MemcpyAndWrite/real_time", 1.25},
                                        });
}
