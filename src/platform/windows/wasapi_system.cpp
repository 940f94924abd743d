#include "platform/windows/wasapi_system.h"

#include <tlhelp32.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace brevlo::windows {

namespace {

// RtlGetVersion (ntdll, declared in the driver kit's wdm.h): unlike GetVersionEx it is not
// shimmed by the application's manifest.
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

class RealWasapiSystem final : public WasapiSystem {
public:
    HRESULT activateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid, PROPVARIANT* activationParams,
                                        IActivateAudioInterfaceCompletionHandler* completionHandler,
                                        IActivateAudioInterfaceAsyncOperation** operation) override {
        return ActivateAudioInterfaceAsync(deviceInterfacePath, riid, activationParams, completionHandler, operation);
    }

    HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
        return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(enumerator));
    }

    std::vector<hw::ProcessInfo> listProcesses() override {
        std::vector<hw::ProcessInfo> table;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return table;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            hw::ProcessInfo info;
            info.pid = static_cast<pid_t>(entry.th32ProcessID);
            // The System Idle Process (0) is its own parent, and PID 0 is nobody's real parent.
            if (entry.th32ParentProcessID != 0) info.parentPID = static_cast<pid_t>(entry.th32ParentProcessID);
            info.name = narrowText(entry.szExeFile);
            table.push_back(std::move(info));
        }
        CloseHandle(snapshot);
        return table;
    }

    std::string executablePath(pid_t pid) override {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
        if (process == nullptr) return {};
        wchar_t path[MAX_PATH * 4];
        DWORD size = static_cast<DWORD>(std::size(path));
        std::string result;
        if (QueryFullProcessImageNameW(process, 0, path, &size)) result = narrowText(std::wstring_view(path, size));
        CloseHandle(process);
        return result;
    }

    HANDLE openProcessEnd(pid_t pid) override {
        // A process object becomes signalled when the process ends (Microsoft's documentation:
        // Terminating a Process), and SYNCHRONIZE is the right to wait on it (Process Security and
        // Access Rights), the least a handle can ask for. A PID that
        // names no process fails with ERROR_INVALID_PARAMETER (OpenProcess documents it for the
        // idle process; for an ended one it is a guess).
        return OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    }

    std::uint32_t windowsBuild() override {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (ntdll == nullptr) return 0;
        FARPROC address = GetProcAddress(ntdll, "RtlGetVersion");
        if (address == nullptr) return 0;
        auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(address));
        OSVERSIONINFOW version{};
        version.dwOSVersionInfoSize = sizeof(version);
        if (rtlGetVersion(&version) != 0) return 0;
        return version.dwBuildNumber;
    }
};

}  // namespace

std::shared_ptr<WasapiSystem> realWasapiSystem() { return std::make_shared<RealWasapiSystem>(); }

}  // namespace brevlo::windows
