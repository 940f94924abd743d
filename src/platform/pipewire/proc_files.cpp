/*
 * Answers questions about processes straight from /proc, keeping no state between calls. One
 * function lists the PIDs, two read a link or a file of a single process, and a parser takes a
 * number out of text already read. Failure shows as an empty result, with no error code, so
 * callers test for emptiness.
 */
#include "platform/pipewire/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string_view>

namespace brevlo::pw {

std::vector<pid_t> procPIDs() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number: "12ab" parses as 12 but stops early, so it is skipped,
        // as are "self" and a value too large for pid_t.
        if (error == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

std::string executablePath(pid_t pid) {
    std::array<char, 4096> path{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating null, so its returned length alone bounds the string.
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size() - 1);
    return length > 0 ? std::string(path.data(), static_cast<std::size_t>(length)) : std::string();
}

std::string readProcFile(pid_t pid, std::string_view name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    std::array<char, 4096> block{};
    for (;;) {
        const ssize_t length = ::read(fd, block.data(), block.size());
        if (length <= 0) break;
        text.append(block.data(), static_cast<std::size_t>(length));
    }
    ::close(fd);
    return text;
}

std::optional<pid_t> lastNumberOfLine(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        // Each number overwrites the one before: "NSpid:\t4021\t7" gives 4021, then 7. Text that
        // is no number ends the scan, and later lines are not tried.
        std::optional<pid_t> last;
        for (;;) {
            const std::size_t start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            pid_t value = 0;
            const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (error != std::errc()) break;
            last = value;
            line.remove_prefix(static_cast<std::size_t>(next - line.data()));
        }
        return last;
    }
    return std::nullopt;
}

}  // namespace brevlo::pw
