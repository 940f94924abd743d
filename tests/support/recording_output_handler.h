// Output handlers for tests of the recorder.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "log/brevlo_logger.h"
#include "output/audio_output_handler.h"

namespace brevlo::test {

// Keeps every chunk and sends the stream events through the process-wide logger, as the real
// handler does, so that a CapturingLogger sees log lines and events in one order.
class RecordingOutputHandler : public AudioOutputHandler {
public:
    void handleAudioData(const std::uint8_t* bytes, std::int64_t count) noexcept override {
        std::lock_guard lock(mutex_);
        chunks_.emplace_back(bytes, bytes + count);
    }
    void handleMetadata(const AudioStreamMetadata& metadata) override {
        log()->writeMessage(MessageType::metadata, Payload(metadata));
    }
    void handleStreamStart() override { log()->writeMessage(MessageType::streamStart, std::nullopt); }
    void handleStreamStop() override {
        {
            std::lock_guard lock(mutex_);
            chunksAtStop_ = chunks_.size();
        }
        log()->writeMessage(MessageType::streamStop, std::nullopt);
    }

    std::vector<std::vector<std::uint8_t>> chunks() const {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    std::vector<std::uint8_t> bytes() const {
        std::lock_guard lock(mutex_);
        std::vector<std::uint8_t> all;
        for (const auto& c : chunks_) all.insert(all.end(), c.begin(), c.end());
        return all;
    }
    // Chunks that had arrived when the stream stop was announced.
    std::size_t chunksAtStop() const {
        std::lock_guard lock(mutex_);
        return chunksAtStop_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> chunks_;
    std::size_t chunksAtStop_ = 0;
};

// Takes everything and does nothing: the audio path with no cost of its own.
class NullOutputHandler : public AudioOutputHandler {
public:
    void handleAudioData(const std::uint8_t*, std::int64_t count) noexcept override { bytes_ += count; }
    void handleMetadata(const AudioStreamMetadata&) override {}
    void handleStreamStart() override {}
    void handleStreamStop() override {}
    std::int64_t bytes() const { return bytes_; }

private:
    std::int64_t bytes_ = 0;
};

}  // namespace brevlo::test
