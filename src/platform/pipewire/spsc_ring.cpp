/*
 * Passes bytes from one producer to one consumer through two running totals: each side copies
 * first, then publishes its own total with release, which the other side acquires before touching
 * those bytes.
 */
#include "platform/pipewire/spsc_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace brevlo::pw {

// A power of two lets mask_ wrap the totals: 1000 gives 1024 bytes and mask 1023.
SpscRing::SpscRing(std::size_t capacityBytes)
    : storage_(std::make_unique<std::byte[]>(std::bit_ceil(std::max<std::size_t>(capacityBytes, 1)))),
      mask_(std::bit_ceil(std::max<std::size_t>(capacityBytes, 1)) - 1) {}

bool SpscRing::tryWrite(const void* data, std::size_t size) noexcept {
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // An outdated r only understates the free space, so unread bytes are not overwritten.
    if (size > capacity() - static_cast<std::size_t>(w - r)) return false;
    const std::size_t start = static_cast<std::size_t>(w) & mask_;
    // With capacity 8, w 14 and size 5, start is 6: two bytes go there, three at the front.
    const std::size_t first = std::min(size, capacity() - start);
    std::memcpy(storage_.get() + start, data, first);
    std::memcpy(storage_.get(), static_cast<const std::byte*>(data) + first, size - first);
    written_.store(w + size, std::memory_order_release);
    return true;
}

std::size_t SpscRing::readable() const noexcept {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

std::size_t SpscRing::read(void* out, std::size_t size) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::size_t n = std::min(size, static_cast<std::size_t>(w - r));
    const std::size_t start = static_cast<std::size_t>(r) & mask_;
    const std::size_t first = std::min(n, capacity() - start);
    std::memcpy(out, storage_.get() + start, first);
    std::memcpy(static_cast<std::byte*>(out) + first, storage_.get(), n - first);
    read_.store(r + n, std::memory_order_release);
    return n;
}

void SpscRing::discardAll() noexcept {
    // Bytes published after this load of written_ stay readable.
    read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace brevlo::pw
