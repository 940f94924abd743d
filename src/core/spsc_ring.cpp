#include "core/spsc_ring.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "utils/prefault.h"

namespace brevlo {

#ifndef NDEBUG
SpscRing::SideGuard::SideGuard(std::atomic<bool>& busy) noexcept : busy_(busy) {
    // Not assert(): the check must run exactly once, and a failure must stop the process even
    // where assertions are compiled in but ignored.
    if (busy_.exchange(true, std::memory_order_acquire)) std::abort();
}
SpscRing::SideGuard::~SideGuard() { busy_.store(false, std::memory_order_release); }
#define BREVLO_RING_SIDE(busy) const SideGuard sideGuard(busy)
#else
#define BREVLO_RING_SIDE(busy) static_cast<void>(0)
#endif

SpscRing::SpscRing(std::size_t capacityBytes)
    : storage_(std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(capacityBytes, 1))),
      capacity_(std::max<std::size_t>(capacityBytes, 1)) {
    // Every page is written here, on the thread that builds the ring, so that the audio thread
    // never takes a page fault (a zero-filled page from the kernel) the first time audio reaches
    // one. The whole ring is resident from now on: the price of a stall tolerance that costs the
    // audio thread nothing.
    prefault(storage_.get(), capacity_);
}

bool SpscRing::tryWrite(const void* data, std::size_t size) noexcept {
    BREVLO_RING_SIDE(producerBusy_);
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    if (size > capacity() - static_cast<std::size_t>(w - r)) return false;
    const std::size_t start = static_cast<std::size_t>(w % capacity_);
    const std::size_t first = std::min(size, capacity() - start);
    std::memcpy(storage_.get() + start, data, first);
    std::memcpy(storage_.get(), static_cast<const std::byte*>(data) + first, size - first);
    written_.store(w + size, std::memory_order_release);
    return true;
}

std::size_t SpscRing::readable() const noexcept {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

SpscRing::Readable SpscRing::peek(std::size_t limit) const noexcept {
    BREVLO_RING_SIDE(consumerBusy_);
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(limit, static_cast<std::size_t>(written_.load(std::memory_order_acquire) - r));
    const std::size_t start = static_cast<std::size_t>(r % capacity_);
    const std::size_t first = std::min(n, capacity() - start);
    return Readable{storage_.get() + start, first, storage_.get(), n - first};
}

void SpscRing::consume(std::size_t size) noexcept {
    BREVLO_RING_SIDE(consumerBusy_);
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    assert(size <= static_cast<std::size_t>(written_.load(std::memory_order_acquire) - r));
    read_.store(r + size, std::memory_order_release);
}

std::size_t SpscRing::read(void* out, std::size_t size) noexcept {
    const Readable piece = peek(size);
    std::memcpy(out, piece.first, piece.firstSize);
    std::memcpy(static_cast<std::byte*>(out) + piece.firstSize, piece.second, piece.secondSize);
    consume(piece.size());
    return piece.size();
}

void SpscRing::discardAll() noexcept {
    BREVLO_RING_SIDE(consumerBusy_);
    read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace brevlo
