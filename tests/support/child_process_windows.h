// A program run as a child on Windows with its stdout and stderr on pipes, both read to their end
// on threads of their own. The Windows counterpart of child_process.h, for the tests that run
// under Wine: there, a console's control events cannot be sent (GenerateConsoleCtrlEvent fails
// without a console), but Wine turns a SIGINT to a process into its CTRL_C_EVENT, which is how a
// test interrupts the child.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevlo::test {

// A path of the Linux file system as a program under Wine names it: Wine shows it as drive Z.
inline std::string windowsPathOf(std::string path) {
    if (!path.empty() && path[0] == '/') {
        std::replace(path.begin(), path.end(), '/', '\\');
        path = "Z:" + path;
    }
    return path;
}

class WindowsChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;                            // after the program's path
        std::vector<std::pair<std::string, std::string>> environment;  // set for the child alone
    };

    WindowsChildProcess() = default;
    WindowsChildProcess(const WindowsChildProcess&) = delete;
    WindowsChildProcess& operator=(const WindowsChildProcess&) = delete;
    ~WindowsChildProcess();  // a child never waited for is terminated

    // `onErrLine` is called on the stderr reader's thread with each whole line as it arrives.
    bool start(const std::string& binary, const Options& options,
               std::function<void(const std::string&)> onErrLine = nullptr);
    const std::string& failure() const { return failure_; }

    // Ctrl-C, as Wine delivers a SIGINT to the child's process (Windows-only tests run under Wine).
    bool interrupt() const;
    // Waits for the exit and for both pipes' end; the exit code, or nothing after the timeout.
    std::optional<DWORD> wait(DWORD timeoutMs);

    const std::vector<std::uint8_t>& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    std::thread outReader_;
    std::thread errReader_;
    std::vector<std::uint8_t> out_;
    std::string err_;
    std::string failure_;
    std::string token_;  // the child's argv[0]
};

}  // namespace brevlo::test
