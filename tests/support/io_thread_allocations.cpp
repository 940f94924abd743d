#include "support/io_thread_allocations.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<std::thread::id> watched{};
std::atomic<bool> watching{false};
std::atomic<long> allocations{0};
std::atomic<long> cycles{0};
std::atomic<brevlo::hw::AudioDeviceIOProc> inner{nullptr};
std::atomic<void (*)(brevlo::hw::AudioObjectID)> observer{nullptr};

void count() {
    if (watching.load(std::memory_order_relaxed) && std::this_thread::get_id() == watched.load())
        allocations.fetch_add(1, std::memory_order_relaxed);
}

void* counted(std::size_t size) {
    count();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// Over-aligned blocks by hand, with the block malloc gave just before them, since the C runtimes
// differ in how they hand out aligned memory (Windows's has no aligned_alloc). Only the aligned
// forms of delete receive them.
void* countedAligned(std::size_t size, std::align_val_t alignment) {
    count();
    const auto align = static_cast<std::size_t>(alignment);
    void* block = std::malloc(size + align + sizeof(void*));
    if (!block) throw std::bad_alloc();
    auto address = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
    address = (address + align - 1) / align * align;
    reinterpret_cast<void**>(address)[-1] = block;
    return reinterpret_cast<void*>(address);
}

void freeAligned(void* memory) noexcept {
    if (memory) std::free(static_cast<void**>(memory)[-1]);
}

void* countedNoThrow(std::size_t size) noexcept {
    try {
        return counted(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

namespace brevlo::test {

long ioThreadAllocations() { return allocations.load(); }
long ioThreadCycles() { return cycles.load(); }
void stopWatchingIOThread() { watching.store(false); }
void setIOCycleObserver(void (*callback)(hw::AudioObjectID)) { observer.store(callback); }
void setWatchedIOProc(hw::AudioDeviceIOProc proc) { inner.store(proc); }

hw::OSStatus watchingIOProc(hw::AudioObjectID device, const hw::AudioBufferList* input, const hw::AudioTimeStamp* time,
                            void* data) noexcept {
    if (cycles.fetch_add(1, std::memory_order_relaxed) == 0) {
        watched.store(std::this_thread::get_id());
        watching.store(true);
    }
    if (const auto look = observer.load(std::memory_order_relaxed)) look(device);
    return inner.load(std::memory_order_relaxed)(device, input, time, data);
}

}  // namespace brevlo::test

// Every form of the global allocation functions, so that nothing allocated here is freed by a
// sanitizer's own and nothing escapes the count.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedNoThrow(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return countedAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return countedAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return countedAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}
// The replacements allocate with malloc, so free is the matching release; GCC cannot see through
// the replacement and warns at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { freeAligned(memory); }
#pragma GCC diagnostic pop
