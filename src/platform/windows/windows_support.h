// What a run needs of Windows before any audio object is made: process-loopback capture exists
// from Windows 10 version 2004 (build 19041; Microsoft documents 20348, and captures are
// reported to work on an updated 19041), and muting is refused, since users report that a
// session's mute applies before process loopback: a muted process is silent in its capture too.
// Main thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/audio_hardware.h"
#include "platform/windows/wasapi_system.h"

namespace brevlo::windows {

constexpr std::uint32_t kMinimumWindowsBuild = 19041;

// Its what() is the whole "Error: " line's text.
class WindowsRefusal : public std::exception {
public:
    enum class Case { muteUnsupported, buildTooOld };

    static WindowsRefusal muteUnsupported() { return WindowsRefusal(Case::muteUnsupported, 0); }
    static WindowsRefusal buildTooOld(std::uint32_t build) { return WindowsRefusal(Case::buildTooOld, build); }

    Case kind() const { return case_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    WindowsRefusal(Case c, std::uint32_t build);

    Case case_;
    std::string text_;
};

// Throws WindowsRefusal when the run cannot be made here.
void checkWindowsSupport(WasapiSystem& system, const hw::PlatformNeeds& needs);

}  // namespace brevlo::windows
