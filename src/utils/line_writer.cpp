#include "utils/line_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utils/process_shutdown.h"

namespace brevlo {

LineWriter::LineWriter(int fd) : target_(fd) {}

LineWriter::LineWriter(int fd, WriteFunction write, PollFunction poll, ClockFunction now)
    : target_(fd, write), poll_(poll), now_(now) {}

LineWriter& LineWriter::standardError() {
    // Never destroyed: threads of the audio library may still log while the process exits.
    static LineWriter* const instance = new LineWriter(STDERR_FILENO);
    return *instance;
}

void LineWriter::writeLine(std::string_view line) noexcept {
    std::lock_guard lock(mutex_);
    if (send(line) == Outcome::dropped) linesDropped_.fetch_add(1, std::memory_order_relaxed);
}

LineWriter::Outcome LineWriter::send(std::string_view line) noexcept {
    // An abandoned descriptor is only tried without waiting, with lines that a pipe takes whole
    // or not at all, so that a reader who comes back finds whole lines.
    if (abandoned_ && line.size() > kPipeWriteWhole) return Outcome::dropped;
    while (!line.empty()) {
        const ssize_t written = target_.write(line.data(), line.size());
        if (written >= 0) {
            line.remove_prefix(static_cast<std::size_t>(written));
            if (written > 0) stalledSince_.reset();
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Outcome::dropped;
        if (abandoned_) return Outcome::dropped;
        if (!stalledSince_) stalledSince_ = now_();
        const auto deadline = [this]() -> std::optional<SteadyClock::time_point> {
            const std::optional<SteadyClock::time_point> began = ProcessShutdown::began();
            if (!began) return std::nullopt;
            return std::max(*stalledSince_, *began) + ProcessShutdown::kStallLimit;
        };
        switch (waitUntilWritable(target_.fd(), poll_, now_, deadline)) {
            case WritableWait::writable: continue;
            case WritableWait::failed: return Outcome::dropped;
            case WritableWait::stalled: abandoned_ = true; return Outcome::dropped;
        }
    }
    return Outcome::written;
}

}  // namespace brevlo
