// The hand-over between PipeWire's real-time thread and the backend's IO thread: one producer,
// one consumer, no lock, no allocation after construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace brevlo::pw {

class SpscRing {
public:
    // The capacity is rounded up to a power of two.
    explicit SpscRing(std::size_t capacityBytes);

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const { return mask_ + 1; }

    // Producer. Writes all `size` bytes or none, so a full ring drops whole blocks.
    bool tryWrite(const void* data, std::size_t size) noexcept;

    // Consumer.
    std::size_t readable() const noexcept;
    // Copies out min(size, readable()) bytes and returns that count.
    std::size_t read(void* out, std::size_t size) noexcept;
    // Forgets everything written so far; only the consumer may call it.
    void discardAll() noexcept;

private:
    std::unique_ptr<std::byte[]> storage_;
    std::size_t mask_;
    // Running totals; each is written by one side only.
    alignas(64) std::atomic<std::uint64_t> written_{0};  // producer
    alignas(64) std::atomic<std::uint64_t> read_{0};     // consumer
};

}  // namespace brevlo::pw
