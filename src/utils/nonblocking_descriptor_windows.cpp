// Windows: writes that never hold up the caller, through a writer thread per pipe or console.
//
// Why a thread. An anonymous pipe, which is what a parent gives its child's standard output and
// error, does not support overlapped writes: WriteFile ignores the OVERLAPPED argument on it, and
// a write "does not return until it has written the specified number of bytes to the pipe or an
// error occurs", waiting for the reader to make room (Microsoft's "Anonymous Pipe Operations").
// Nor can it be switched to non-blocking writes: SetNamedPipeHandleState's PIPE_NOWAIT, documented
// only for LAN Manager compatibility, failed with error 6 on an anonymous pipe under Wine 8
// (measured). So the blocking WriteFile runs on a thread of its own, where it may wait, and the
// callers see what a non-blocking descriptor gives them on POSIX:
//
// - write() copies up to kStagingBytes into the thread's buffer and hands them over, then waits at
//   most kPromptAnswer for the WriteFile to finish, so that a write that the pipe takes at once (a
//   reader that keeps up) or fails at once (a reader that has gone) answers as it would on POSIX.
//   Otherwise the bytes count as written, as bytes that a POSIX pipe has taken into its buffer do.
//   While a write is under way, write() answers EAGAIN at once; a failure is kept and answered to
//   every later write.
// - systemPoll() waits, up to its timeout, for the write under way to finish: that is where the
//   callers' deadlines, and with them the shutdown's stall limit, act.
// - When the last target on the descriptor goes, and when the process exits, a write still under
//   way gets until the shutdown's stall limit to finish (ProcessShutdown), as the callers' own
//   waits do; then CancelSynchronousIo ends it: it "marks pending synchronous I/O operations that
//   are issued by the specified thread as canceled", and the write then fails with
//   ERROR_OPERATION_ABORTED, or completes if the cancel came too late (Microsoft's
//   CancelSynchronousIo page, Windows Vista and later). A thread that a cancel cannot free is
//   left behind with its state, never freed, rather than wait on.
//
// Under Wine 8 a cancelled write leaves nothing of itself in the pipe, not even what fitted in
// the pipe's buffer (measured). Whether Windows keeps the part that the pipe has taken is not
// documented: a reader there may see a part of the last chunk or line.
//
// A file on disk never waits for a reader and is written directly. All of it goes below the C
// runtime, so the runtime's text mode (a line feed written as CR LF, the default for a console
// program's standard descriptors under Wine 8, measured) never touches these bytes.
#define WIN32_LEAN_AND_MEAN
#include "utils/nonblocking_descriptor_windows.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "utils/nonblocking_descriptor.h"
#include "utils/process_shutdown.h"

namespace brevlo {

namespace {

// As much as a Linux pipe holds by default, and more than any line of the log.
constexpr std::size_t kStagingBytes = 64 * 1024;
static_assert(kStagingBytes >= kPipeWriteWhole, "a line that is tried once must be taken whole or not at all");
// Far longer than a hand-over and a write that the pipe takes at once should last, under Wine too
// (tens of microseconds to a millisecond: a guess, which the tests of a gone reader would show
// wrong); short enough that a caller whose reader has stalled goes back to its own wait at once.
constexpr DWORD kPromptAnswer = 20;
// How long the last user waits for the thread to end once its write has been cancelled.
constexpr DWORD kCancelWait = 200;

HANDLE handleOf(int fd) {
    // msvcrt's _get_osfhandle answers INVALID_HANDLE_VALUE for a descriptor that is not open
    // (Microsoft's _get_osfhandle page); newer runtimes also call the invalid-parameter handler.
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

ssize_t writeBlocking(int fd, const void* bytes, std::size_t count) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    const DWORD length = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    DWORD written = 0;
    if (::WriteFile(handle, bytes, length, &written, nullptr)) return static_cast<ssize_t>(written);
    errno = errnoForWriteFailure(::GetLastError());
    return -1;
}

// The thread that owns one handle's blocking WriteFile, and the hand-off to it. Lock-free on the
// writing side: a caller claims the buffer by moving `state_` from idle to filling, and hands it
// over by moving it to pending; the thread moves it back to idle once the write has ended, after
// setting `idle_`, so that an `idle_` reset by the next claim can never be set again by a write
// that has already ended.
class PipeWriter {
public:
    // Nothing when the thread or its events cannot be made; the target then writes blocking.
    static PipeWriter* start(HANDLE handle) {
        auto writer = std::unique_ptr<PipeWriter>(new PipeWriter(handle));
        if (writer->request_ == nullptr || writer->idle_ == nullptr) return nullptr;
        writer->thread_ = ::CreateThread(nullptr, 0, &PipeWriter::threadMain, writer.get(), 0, nullptr);
        if (writer->thread_ == nullptr) return nullptr;
        return writer.release();
    }

    ssize_t write(const void* bytes, std::size_t count) noexcept {
        if (const DWORD failed = failure_.load(std::memory_order_acquire); failed != 0) return fail(failed);
        int expected = kIdle;
        if (!state_.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
            errno = EAGAIN;
            return -1;
        }
        // The thread records a failure before it gives the buffer back.
        if (const DWORD failed = failure_.load(std::memory_order_acquire); failed != 0) {
            state_.store(kIdle, std::memory_order_release);
            return fail(failed);
        }
        ::ResetEvent(idle_);
        const std::size_t taken = std::min(count, kStagingBytes);
        std::memcpy(buffer_.get(), bytes, taken);
        length_ = taken;
        state_.store(kPending, std::memory_order_release);
        ::SetEvent(request_);
        if (::WaitForSingleObject(idle_, kPromptAnswer) == WAIT_OBJECT_0) {
            if (const DWORD failed = failure_.load(std::memory_order_acquire); failed != 0) return fail(failed);
        }
        return static_cast<ssize_t>(taken);
    }

    // Only once the thread has ended, or before it started: stop() is the way out of a running one.
    ~PipeWriter() {
        if (thread_ != nullptr) ::CloseHandle(thread_);
        if (request_ != nullptr) ::CloseHandle(request_);
        if (idle_ != nullptr) ::CloseHandle(idle_);
    }

    // Signalled while no write is under way.
    HANDLE idleEvent() const noexcept { return idle_; }

    // The last user's end: the write under way gets until `deadline`, then is cancelled. Frees
    // the writer unless its thread could not be ended.
    void stop(SteadyClock::time_point deadline) noexcept {
        waitIdle(deadline);
        quit_.store(true, std::memory_order_release);
        ::SetEvent(request_);
        bool ended = false;
        for (DWORD waited = 0; waited < kCancelWait && !ended; waited += 10) {
            ::CancelSynchronousIo(thread_);
            ended = ::WaitForSingleObject(thread_, 10) == WAIT_OBJECT_0;
        }
        if (ended) delete this;
    }

    // Waits until no write is under way or `deadline` has passed.
    bool waitIdle(SteadyClock::time_point deadline) const noexcept {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        const auto timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
        return ::WaitForSingleObject(idle_, timeout) == WAIT_OBJECT_0;
    }

private:
    static constexpr int kIdle = 0;
    static constexpr int kFilling = 1;
    static constexpr int kPending = 2;

    explicit PipeWriter(HANDLE handle)
        : handle_(handle),
          request_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          idle_(::CreateEventW(nullptr, TRUE, TRUE, nullptr)),
          buffer_(new std::uint8_t[kStagingBytes]) {}

    static ssize_t fail(DWORD error) noexcept {
        errno = errnoForWriteFailure(error);
        return -1;
    }

    static DWORD WINAPI threadMain(void* context) {
        auto* self = static_cast<PipeWriter*>(context);
        for (;;) {
            ::WaitForSingleObject(self->request_, INFINITE);
            if (self->quit_.load(std::memory_order_acquire)) return 0;
            if (self->state_.load(std::memory_order_acquire) != kPending) continue;
            self->writeAll();
            ::SetEvent(self->idle_);
            self->state_.store(kIdle, std::memory_order_release);
        }
    }

    void writeAll() noexcept {
        const std::uint8_t* next = buffer_.get();
        std::size_t left = length_;
        while (left > 0) {
            DWORD written = 0;
            if (!::WriteFile(handle_, next, static_cast<DWORD>(left), &written, nullptr)) {
                failure_.store(::GetLastError(), std::memory_order_release);
                return;
            }
            if (written == 0) {
                failure_.store(ERROR_WRITE_FAULT, std::memory_order_release);
                return;
            }
            next += written;
            left -= written;
        }
    }

    const HANDLE handle_;  // the C runtime's, which stays open for as long as the descriptor
    HANDLE thread_ = nullptr;
    const HANDLE request_;  // auto-reset: a write has been handed over, or the thread must end
    const HANDLE idle_;     // manual-reset: no write is under way
    std::atomic<int> state_{kIdle};
    std::atomic<DWORD> failure_{0};  // the first failed write's error, kept
    std::atomic<bool> quit_{false};
    std::size_t length_ = 0;  // written by the caller that holds the buffer, read by the thread
    const std::unique_ptr<std::uint8_t[]> buffer_;
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<DWORD>::is_always_lock_free,
                  "the audio path takes no lock");
};

// The writers by descriptor, so that a write and a poll, which know only the descriptor, find
// theirs without a lock. Descriptors beyond the table are written blocking.
constexpr int kTrackedDescriptors = 64;
std::atomic<PipeWriter*> writers[kTrackedDescriptors];
// Guarded by registryMutex, which only targets being made and destroyed take.
int users[kTrackedDescriptors];
std::mutex registryMutex;

PipeWriter* writerOf(int fd) noexcept {
    return fd >= 0 && fd < kTrackedDescriptors ? writers[fd].load(std::memory_order_acquire) : nullptr;
}

// The shutdown's stall limit, for writes still under way when their descriptor is given up.
SteadyClock::time_point drainDeadline() noexcept {
    const std::optional<SteadyClock::time_point> began = ProcessShutdown::began();
    return (began ? *began : SteadyClock::now()) + ProcessShutdown::kStallLimit;
}

// At exit, what has been handed over still goes out within the stall limit: the process's end
// would otherwise cancel a write under way, the last log lines among them (the writer of
// standard error is never destroyed).
void drainAtExit() {
    const SteadyClock::time_point deadline = drainDeadline();
    for (auto& slot : writers)
        if (PipeWriter* writer = slot.load(std::memory_order_acquire)) writer->waitIdle(deadline);
}

ssize_t writeThroughWriter(int fd, const void* bytes, std::size_t count) {
    if (PipeWriter* writer = writerOf(fd)) return writer->write(bytes, count);
    return writeBlocking(fd, bytes, count);
}

bool waitsForAReader(HANDLE handle) {
    const DWORD type = ::GetFileType(handle);
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

}  // namespace

int errnoForWriteFailure(unsigned long error) {
    switch (error) {
        // The reader has gone. Windows answers ERROR_NO_DATA (232, "the pipe is being closed")
        // as users report it; Wine 8 answered ERROR_PIPE_NOT_CONNECTED (233), measured. Both, and
        // ERROR_BROKEN_PIPE, end the stream as EPIPE does on POSIX.
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_BROKEN_PIPE: return EPIPE;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        default: return EIO;
    }
}

int systemPoll(pollfd* fds, nfds_t count, int timeoutMilliseconds) {
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    nfds_t waiting = 0;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        PipeWriter* writer = writerOf(fds[i].fd);
        if (writer == nullptr || ::WaitForSingleObject(writer->idleEvent(), 0) == WAIT_OBJECT_0) {
            // A descriptor written blocking is always ready, as is a writer with nothing under way.
            fds[i].revents = static_cast<short>(fds[i].events & POLLOUT);
            ++ready;
        } else if (waiting < MAXIMUM_WAIT_OBJECTS) {
            events[waiting++] = writer->idleEvent();
        }
    }
    if (ready > 0 || waiting == 0) return ready;
    const DWORD timeout = timeoutMilliseconds < 0 ? INFINITE : static_cast<DWORD>(timeoutMilliseconds);
    if (::WaitForMultipleObjects(static_cast<DWORD>(waiting), events, FALSE, timeout) == WAIT_TIMEOUT) return 0;
    for (nfds_t i = 0; i < count; ++i) {
        PipeWriter* writer = writerOf(fds[i].fd);
        if (writer != nullptr && ::WaitForSingleObject(writer->idleEvent(), 0) == WAIT_OBJECT_0) {
            fds[i].revents = static_cast<short>(fds[i].events & POLLOUT);
            ++ready;
        }
    }
    return ready;
}

NonBlockingTarget::NonBlockingTarget(int fd) : fd_(fd), write_(writeBlocking) {
    const HANDLE handle = handleOf(fd);
    if (fd < 0 || fd >= kTrackedDescriptors || handle == INVALID_HANDLE_VALUE || !waitsForAReader(handle)) return;
    const std::lock_guard lock(registryMutex);
    if (users[fd] == 0) {
        PipeWriter* writer = PipeWriter::start(handle);
        if (writer == nullptr) return;
        writers[fd].store(writer, std::memory_order_release);
        static const bool drains = std::atexit(drainAtExit) == 0;
        (void)drains;
    }
    ++users[fd];
    write_ = writeThroughWriter;
    own_ = true;
}

NonBlockingTarget::~NonBlockingTarget() {
    if (!own_) return;
    PipeWriter* writer = nullptr;
    {
        const std::lock_guard lock(registryMutex);
        if (--users[fd_] > 0) return;
        writer = writers[fd_].exchange(nullptr, std::memory_order_acq_rel);
    }
    // Outside the lock: the wait for a stalled reader holds up no other target being made.
    writer->stop(drainDeadline());
}

}  // namespace brevlo
