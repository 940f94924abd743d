#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio_hardware.h"

namespace brevlo {

enum class TapMuteBehavior { unmuted, muted };

inline constexpr TapMuteBehavior kAllTapMuteBehaviors[] = {TapMuteBehavior::unmuted, TapMuteBehavior::muted};

constexpr std::string_view rawValue(TapMuteBehavior behavior) {
    return behavior == TapMuteBehavior::muted ? "muted" : "unmuted";
}

constexpr std::string_view description(TapMuteBehavior behavior) {
    return behavior == TapMuteBehavior::muted ? "Mute processes being tapped" : "Don't mute processes (default)";
}

constexpr hw::CATapMuteBehavior coreAudioValue(TapMuteBehavior behavior) {
    return behavior == TapMuteBehavior::muted ? hw::CATapMuteBehavior::CATapMuted
                                              : hw::CATapMuteBehavior::CATapUnmuted;
}

constexpr std::optional<TapMuteBehavior> tapMuteBehaviorFromRawValue(std::string_view text) {
    if (text == "unmuted") return TapMuteBehavior::unmuted;
    if (text == "muted") return TapMuteBehavior::muted;
    return std::nullopt;
}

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
