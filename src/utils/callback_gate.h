// The hand-over between a real-time callback and the thread that takes away what the callback
// touches. The callback passes through the gate without waiting, locking or allocating; close()
// shuts it and returns only once no callback is inside, so that from then on no callback touches
// anything. It serves where a platform cannot promise that a stopped callback is not still
// running, or will not run once more (a device that refuses to stop, a stream whose data thread
// is between cycles).
//
//     const CallbackGate::Pass pass(gate);   // on the callback's thread
//     if (pass.open()) work();
//
// One counter does it all: the callback's increment and close()'s setting of the closed bit are
// read-modify-writes of the same atomic, so one of them comes first and the other sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace brevlo {

class CallbackGate {
public:
    enum class Initially { open, closed };
    explicit CallbackGate(Initially initially = Initially::open) noexcept
        : state_(initially == Initially::open ? 0 : kClosed) {}
    CallbackGate(const CallbackGate&) = delete;
    CallbackGate& operator=(const CallbackGate&) = delete;

    // The callback's passage, for the length of its scope. Any thread, the audio thread included.
    class Pass {
    public:
        explicit Pass(CallbackGate& gate) noexcept
            : gate_(gate), open_((gate.state_.fetch_add(1, std::memory_order_acquire) & kClosed) == 0) {}
        ~Pass() { gate_.state_.fetch_sub(1, std::memory_order_release); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // Whether the callback may do its work: the gate was open when it entered.
        bool open() const noexcept { return open_; }

    private:
        CallbackGate& gate_;
        const bool open_;
    };

    // Not on the callback's thread. Returns once every callback that found the gate open has
    // left; a callback inside takes microseconds, so the wait yields rather than sleeps.
    void close() noexcept {
        std::uint32_t state = state_.fetch_or(kClosed, std::memory_order_acq_rel);
        while ((state & ~kClosed) != 0) {
            std::this_thread::yield();
            state = state_.load(std::memory_order_acquire);
        }
    }

    // Lets callbacks do their work again.
    void open() noexcept { state_.fetch_and(~kClosed, std::memory_order_release); }

private:
    static constexpr std::uint32_t kClosed = 1U << 31;
    // The closed bit, and how many callbacks are inside.
    std::atomic<std::uint32_t> state_;
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
};

}  // namespace brevlo
