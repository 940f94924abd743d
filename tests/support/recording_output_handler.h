// Output handlers for tests of the recorder. Chunks arrive on the recorder's writer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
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

    // Waits (up to five seconds) until at least `count` chunks have arrived; false if they did not.
    bool waitForChunks(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (chunks().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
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
    void handleAudioData(const std::uint8_t*, std::int64_t count) noexcept override {
        bytes_.fetch_add(count, std::memory_order_relaxed);
        calls_.fetch_add(1, std::memory_order_release);
    }
    void handleMetadata(const AudioStreamMetadata&) override {}
    void handleStreamStart() override {}
    void handleStreamStop() override {}
    std::int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    std::int64_t calls() const { return calls_.load(std::memory_order_acquire); }

private:
    std::atomic<std::int64_t> bytes_{0};
    std::atomic<std::int64_t> calls_{0};
};

}  // namespace brevlo::test
