/*
 * Refuses a run by exception. The text is composed in the constructor, so what() only hands out a
 * pointer.
 */
#include "platform/windows/windows_support.h"

namespace brevlo::windows {

WindowsRefusal::WindowsRefusal(Case c, std::uint32_t build) : case_(c) {
    switch (c) {
        case Case::muteUnsupported:
            text_ =
                "--mute is not available on Windows: a muted process is silenced before process loopback hears it, "
                "so its capture would be silent too";
            break;
        case Case::buildTooOld:
            text_ = "Capturing process audio needs Windows 10 version 2004 (build " +
                    std::to_string(kMinimumWindowsBuild) + ") or later; this is build " + std::to_string(build);
            break;
    }
}

void checkWindowsSupport(WasapiSystem& system, const hw::PlatformNeeds& needs) {
    // Checked first: a run that would mute on an old build hears about muting, not the build.
    if (needs.mutesProcesses) throw WindowsRefusal::muteUnsupported();
    // The real system reports build 0 when it cannot read the version, so an unknown build is
    // refused too.
    if (const std::uint32_t build = system.windowsBuild(); build < kMinimumWindowsBuild)
        throw WindowsRefusal::buildTooOld(build);
}

}  // namespace brevlo::windows
