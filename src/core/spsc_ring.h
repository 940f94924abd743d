// The hand-over between the audio thread and the writer thread: one producer, one consumer, no
// lock, no allocation after construction. The producer writes whole blocks or nothing; the
// consumer reads in place (peek, then consume) so that audio is copied once on its way out.
// Debug builds assert that no two threads ever act as the same side at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace brevlo {

class SpscRing {
public:
    // Exactly `capacityBytes` (at least 1): every byte of it may become resident, so it is not
    // rounded up.
    explicit SpscRing(std::size_t capacityBytes);

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Producer. Writes all `size` bytes or none, so a full ring drops whole blocks.
    bool tryWrite(const void* data, std::size_t size) noexcept;
    // Producer: bytes written since construction (the producer's own running total).
    std::uint64_t totalWritten() const noexcept { return written_.load(std::memory_order_relaxed); }

    // The readable bytes as at most two contiguous pieces, oldest first.
    struct Readable {
        const std::byte* first = nullptr;
        std::size_t firstSize = 0;
        const std::byte* second = nullptr;
        std::size_t secondSize = 0;
        std::size_t size() const { return firstSize + secondSize; }
    };

    // Consumer.
    std::size_t readable() const noexcept;
    // Up to `limit` of the readable bytes, in place; they stay valid until consume().
    Readable peek(std::size_t limit) const noexcept;
    // Releases the oldest `size` bytes (at most what peek offered) to the producer.
    void consume(std::size_t size) noexcept;
    // Copies out min(size, readable()) bytes and returns that count.
    std::size_t read(void* out, std::size_t size) noexcept;
    // Forgets everything written so far.
    void discardAll() noexcept;

private:
#ifndef NDEBUG
    // Marks one side busy for the length of a call; a second thread entering the same side
    // at the same time breaks the ring's only rule and aborts a debug build.
    class SideGuard {
    public:
        explicit SideGuard(std::atomic<bool>& busy) noexcept;
        ~SideGuard();
        SideGuard(const SideGuard&) = delete;
        SideGuard& operator=(const SideGuard&) = delete;

    private:
        std::atomic<bool>& busy_;
    };
    mutable std::atomic<bool> producerBusy_{false};
    mutable std::atomic<bool> consumerBusy_{false};
#endif

    std::unique_ptr<std::byte[]> storage_;
    std::size_t capacity_;
    // Running totals; each is written by one side only.
    alignas(64) std::atomic<std::uint64_t> written_{0};  // producer
    alignas(64) std::atomic<std::uint64_t> read_{0};     // consumer
};

}  // namespace brevlo
