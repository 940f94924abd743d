/*
 * Runs a program with its output on two pipes, each drained by its own thread so that a child
 * filling one pipe is not blocked while the other is being read. The buffers have no lock: they
 * may be read once a wait has returned an exit code, because that wait has joined both threads.
 * The child is started under a unique argv[0], and the interrupt searches for that name among the
 * Linux processes.
 */
#include "support/child_process_windows.h"

#include <cstdlib>
#include <optional>

namespace brevlo::test {

namespace {

// The first call only measures and the second converts. The length is passed explicitly, so no
// terminating null is counted, and empty text gives an empty string.
std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote. One backslash and a quote become three
        // backslashes and the quote, while a backslash before any other character stays single.
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result.push_back(c);
    }
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

}  // namespace

WindowsChildProcess::~WindowsChildProcess() {
    // A wait of 0 only asks whether the child has already exited, and if so it joins the readers
    // as well.
    if (process_ != nullptr && !wait(0)) {
        TerminateProcess(process_, 255);
        wait(INFINITE);
    }
    // The readers append to members of this object, and destroying a thread that is still joinable
    // ends the program.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    if (process_ != nullptr) CloseHandle(process_);
}

bool WindowsChildProcess::start(const std::string& binary, const Options& options,
                                std::function<void(const std::string&)> onErrLine) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 1 << 16) || !CreatePipe(&errRead, &errWrite, &inherit, 1 << 16)) {
        failure_ = "CreatePipe";
        return false;
    }
    // Both ends were created inheritable. Clearing the flag on the read ends leaves the child only
    // the write ends.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    // The child's argv[0] is a name of its own, by which interrupt() finds its Wine process.
    static int serial = 0;
    // The process id tells test programs apart and the serial tells the children of one program
    // apart. The name has no spaces or quotes, so it goes into the command line unquoted.
    token_ = "brevlo-test-child-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    std::wstring commandLine = wide(token_);
    for (const std::string& argument : options.arguments) commandLine += L" " + quoted(wide(argument));
    // The child inherits this process's environment, with the test's entries set for its start.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
    for (const auto& [name, value] : options.environment) {
        wchar_t old[32768];
        const DWORD length = GetEnvironmentVariableW(wide(name).c_str(), old, 32768);
        saved.emplace_back(wide(name), length > 0 ? std::optional<std::wstring>(old) : std::nullopt);
        // CreateProcessW gets no environment block below and so copies this process's variables,
        // which is why they are changed here and put back right after the call.
        SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    // The program is named separately, which leaves argv[0] free for the token. The command line
    // must be writable because CreateProcessW may modify it, and TRUE lets the child inherit the
    // pipe handles.
    const BOOL created = CreateProcessW(wide(binary).c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    for (const auto& [name, value] : saved) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    // As long as this process held a write end, the readers would never see the end of the pipe.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!created) {
        failure_ = "CreateProcess " + std::to_string(GetLastError());
        CloseHandle(outRead);
        CloseHandle(errRead);
        return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    // From here the thread owns the read handle and closes it when the pipe has ended.
    outReader_ = std::thread([this, outRead] {
        std::uint8_t buffer[1 << 16];
        DWORD got = 0;
        while (ReadFile(outRead, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            out_.insert(out_.end(), buffer, buffer + got);
        CloseHandle(outRead);
    });
    errReader_ = std::thread([this, errRead, onErrLine = std::move(onErrLine)] {
        char buffer[4096];
        DWORD got = 0;
        std::size_t lineStart = 0;
        while (ReadFile(errRead, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            err_.append(buffer, got);
            // `lineStart` outlives each read, so a line split between reads is reported once and
            // whole. After "ab" and then "c\nd", "abc" is reported and the start moves to 4. The
            // "d" stays in err_ and is not reported unless a line feed follows.
            for (std::size_t end; (end = err_.find('\n', lineStart)) != std::string::npos; lineStart = end + 1)
                if (onErrLine) onErrLine(err_.substr(lineStart, end - lineStart));
        }
        CloseHandle(errRead);
    });
    return true;
}

bool WindowsChildProcess::interrupt() const {
    if (process_ == nullptr) return false;
    // Wine runs a Linux program that CreateProcess is given as it is; this one finds the child's
    // Wine process by its argv[0], which Wine shows in the process's Linux command line.
    const std::string script = "for p in /proc/[0-9]*; do case \"$({ tr '\\0' ' ' < $p/cmdline; } 2>/dev/null)\" in '" +
                               token_ + " '*) kill -INT ${p#/proc/} ;; esac; done";
    // The pattern is anchored at the start, so this shell, which has the token only inside its
    // script, does not match itself. The space after the token keeps serial 1 from matching 12.
    std::wstring commandLine = L"Z:\\bin\\sh -c " + quoted(wide(script));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(L"Z:\\bin\\sh", commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return false;
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // True means that the shell was started, not that it found the child.
    return true;
}

std::optional<DWORD> WindowsChildProcess::wait(DWORD timeoutMs) {
    if (process_ == nullptr) return std::nullopt;
    // A timeout leaves the child and the readers running, so the call can be repeated.
    if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
    // Joining before returning the code makes the output complete for the caller, and the joinable
    // checks allow a later wait.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
}

}  // namespace brevlo::test
