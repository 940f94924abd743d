// What the command line asks to tap: which processes (all, only the listed ones, or all but the
// listed ones), whether they are muted meanwhile, and mono or stereo. Plain values, built on the
// main thread and handed to the tap manager.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio_hardware.h"

namespace brevlo {

enum class TapMuteBehavior { unmuted, muted };

constexpr std::string_view rawValue(TapMuteBehavior behavior) {
    return behavior == TapMuteBehavior::muted ? "muted" : "unmuted";
}

constexpr hw::CATapMuteBehavior coreAudioValue(TapMuteBehavior behavior) {
    return behavior == TapMuteBehavior::muted ? hw::CATapMuteBehavior::CATapMuted
                                              : hw::CATapMuteBehavior::CATapUnmuted;
}

// The processes are PIDs as the user gave them; isExclusive says they are the ones left out.
class TapConfiguration {
public:
    TapConfiguration(std::vector<std::int32_t> processes, TapMuteBehavior muteBehavior, bool isExclusive,
                     bool isMono)
        : processes_(std::move(processes)), muteBehavior_(muteBehavior), isExclusive_(isExclusive), isMono_(isMono) {}

    const std::vector<std::int32_t>& processes() const { return processes_; }
    TapMuteBehavior muteBehavior() const { return muteBehavior_; }
    bool isExclusive() const { return isExclusive_; }
    bool isMono() const { return isMono_; }

    friend bool operator==(const TapConfiguration&, const TapConfiguration&) = default;

private:
    std::vector<std::int32_t> processes_;
    TapMuteBehavior muteBehavior_;
    bool isExclusive_;
    bool isMono_;
};

}  // namespace brevlo
